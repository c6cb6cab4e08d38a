/*
 * Checks how a model-call failure is classified, worded, read from an HTTP answer and carried
 * through a kernel error. Most tests run a table of rows through one function and stream a label
 * or the raw input into the expectation, so a failing row names itself. The rows matter most where
 * two rules meet, such as a quota code on a status that would otherwise be retried. Adding a
 * phrase or code to the classifiers can shift rows that expect false, so read those as limits too.
 */
#include "llm/error.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"

namespace norvel::llm {
namespace {

using std::chrono::system_clock;

// Sets only the three fields the classifiers are tested on; Err stays empty and RetryAfter zero,
// so a row's outcome rests on status, code and message alone.
Error rec(int status, std::string code, std::string message) {
  Error e;
  e.Status = status;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return e;
}

// The rows fix which rule wins. A quota or spend limit beats a retryable status: 429 with
// "insufficient_quota" is not retryable, while a plain 429 is. A context phrase counts on 400 and
// 413 but not on 500 or on status 0, where the same kind of text stays retryable. Codes match as
// whole words whatever their case, so "INVALID_REQUEST_ERROR" stops a retry and "xnot_found" does
// not.
TEST(ModelError, Classification) {
  struct Case {
    const char* name;
    Error e;
    bool retryable, quota, context;
    // Expected in lower case even when the record's code is not: "Project_Spend_Limit_Exceeded"
    // must come back as "project_spend_limit_exceeded".
    std::string spend;
  } cases[] = {
      {"quota code twice beats 429", rec(429, "insufficient_quota insufficient_quota", "x"), false,
       true, false, ""},
      {"plain 429", rec(429, "", "slow down"), true, false, false, ""},
      {"permanent code in capitals", rec(500, "INVALID_REQUEST_ERROR", "x"), false, false, false,
       ""},
      {"whole words only", rec(500, "xnot_found", "x"), true, false, false, ""},
      {"model_not_found", rec(0, "model_not_found", "x"), false, false, false, ""},
      {"prefixed spend code is only a quota phrase",
       rec(429, "my_api_key_spend_limit_exceeded", "x"), false, true, false, ""},
      {"spend code", rec(429, "api_key_spend_limit_exceeded insufficient_quota", "x"), false, true,
       false, "api_key_spend_limit_exceeded"},
      {"project spend code", rec(400, "Project_Spend_Limit_Exceeded", ""), false, true, false,
       "project_spend_limit_exceeded"},
      {"quota phrase in message", rec(403, "", "You exceeded your current quota, please"), false,
       true, false, ""},
      {"chinese balance phrase", rec(0, "", "账户余额不足"), false, true, false, ""},
      {"context on 400", rec(400, "", "This exceeds the Maximum Context length"), false, false,
       true, ""},
      {"same text on 500 is retryable", rec(500, "", "maximum context"), true, false, false, ""},
      {"context on 413", rec(413, "", "请求上下文过长"), false, false, true, ""},
      {"context phrase only in code", rec(400, "context_length_exceeded", "bad"), false, false,
       false, ""},
      {"gemini input token count",
       rec(400, "400",
           "The input token count (1240163) exceeds the maximum number of tokens allowed (1048576)."),
       false, false, true, ""},
      {"dashscope input length range",
       rec(400, "invalid_parameter_error invalid_request_error",
           "<400> InternalError.Algo.InvalidParameter: Range of input length should be [1, 30720]"),
       false, false, true, ""},
      {"dashscope range on 500 is retryable",
       rec(500, "", "Range of input length should be [1, 30720]"), true, false, false, ""},
      {"stream failure never a context failure", rec(0, "", "prompt is too long"), true, false,
       false, ""},
      {"read failure", rec(0, "", "Failed to read"), true, false, false, ""},
      {"redirect", rec(302, "", "moved"), false, false, false, ""},
      {"408", rec(408, "", ""), true, false, false, ""},
      {"409", rec(409, "", ""), true, false, false, ""},
      {"422", rec(422, "", ""), false, false, false, ""},
      {"503", rec(503, "", ""), true, false, false, ""},
      {"incomplete", Incomplete("cut"), false, false, false, ""},
      {"configuration", rec(400, "invalid_configuration", "bad url"), false, false, false, ""},
  };
  // Each row is put to all four classifiers, so it also fixes the answers that must stay false or
  // empty.
  for (const Case& tc : cases) {
    EXPECT_EQ(tc.e.Retryable(), tc.retryable) << tc.name;
    EXPECT_EQ(tc.e.QuotaExhausted(), tc.quota) << tc.name;
    EXPECT_EQ(tc.e.ContextWindowExceeded(), tc.context) << tc.name;
    EXPECT_EQ(tc.e.SpendLimitCode(), tc.spend) << tc.name;
  }
}

// Covers the user's text in two locales, then the way from a record to a kernel error and back.
TEST(ModelError, TextAndKernelError) {
  // The text depends on the current locale, so it is set before the comparisons rather than left
  // to whatever ran earlier.
  i18n::SetLocale("en");
  // With status 0 the message stands alone; an error status puts it into a sentence with the
  // number; a spend-limit code replaces it altogether, so "boom" is gone from the third text.
  EXPECT_EQ(rec(0, "x", "stream broke").Text(), "stream broke");
  EXPECT_EQ(rec(500, "x", "boom").Text(), "The model returned an error (HTTP 500): boom");
  EXPECT_EQ(rec(429, "organization_spend_limit_exceeded", "boom").Text(),
            "The API organization reached its spending limit. Check the organization's limit with "
            "your provider.");
  i18n::SetLocale("zh-CN");
  EXPECT_EQ(rec(500, "x", "boom").Text(), "模型返回错误（HTTP 500）：boom");
  // Still under zh-CN: the incomplete-response message is fixed English and does not follow the
  // locale.
  EXPECT_EQ(Incomplete("bad").Message,
            "Model response incomplete (bad); no tool calls were executed");

  ::norvel::Error cause = ::norvel::Error::New("connection reset");
  Error e = rec(0, "", "Failed to read");
  e.Err = cause;
  ::norvel::Error k = e.ToError();
  // The cause must not leak into the message, yet Is has to find it through the kernel error.
  EXPECT_EQ(k.Message(), "Failed to read");
  EXPECT_TRUE(k.Is(cause));
  ASSERT_NE(AsError(k), nullptr);
  EXPECT_TRUE(AsError(k)->Unwrap().Is(cause));
  // The record is found through an outer wrapper as well, with its own message free of the "outer:
  // " prefix; an error that carries no record gives null.
  EXPECT_EQ(AsError(::norvel::Error::Wrap("outer: ", k))->Message, "Failed to read");
  EXPECT_EQ(AsError(cause), nullptr);
}

// The raw value is JSON, so a text arrives with its quotes. Numbers lose their spelling ("429.0"
// becomes 429, "1e3" becomes 1000), equal code and type are both kept, and blanks at the ends are
// trimmed.
TEST(ModelError, ServiceCode) {
  struct Case {
    std::string raw, type, want;
  } cases[] = {
      {R"("rate_limit")", "rate_limit", "rate_limit rate_limit"},
      {"429", "", "429"},
      {"429.0", "", "429"},
      {"1.5", "t", "1.5 t"},
      {"1e3", "", "1000"},
      {"", "invalid_request_error", "invalid_request_error"},
      {"null", "", ""},
      {R"(" padded ")", " ", "padded"},
  };
  for (const Case& tc : cases) EXPECT_EQ(ServiceCode(tc.raw, tc.type), tc.want) << tc.raw;
}

TEST(ModelError, ReadErrorBody) {
  auto now = system_clock::now();
  // 6 + 1994 = 2000 characters that are not JSON: the expected message is the first 400 of them
  // and an ellipsis.
  std::string html = "<html>" + std::string(1994, 'x');
  struct Case {
    const char* name;
    std::string body;
    std::string code, message;
  } cases[] = {
      {"openai shape",
       R"({"error":{"message":"Rate limit","type":"requests","code":"rate_limit_exceeded"}})",
       "rate_limit_exceeded requests", "Rate limit"},
      {"html page", html, "", html.substr(0, 400) + "…"},
      {"numeric code only", R"({"error":{"code":429}})", "429", R"({"error":{"code":429}})"},
      {"top-level message and code", R"({"message":"bad key","code":"unauthenticated"})",
       "unauthenticated", "bad key"},
      {"nested code wins", R"({"error":{"message":"m","code":"a"},"code":"b"})", "a", "m"},
      {"wrong member type", R"({"error":{"message":5}})", "", R"({"error":{"message":5}})"},
      {"error as text", R"({"error":"nope"})", "", R"({"error":"nope"})"},
      {"members in other case", R"({"Error":{"Message":"m","Type":"t"}})", "t", "m"},
      {"blank body", "  \n", "", ""},
      {"trimmed text", "  upstream down \n", "", "upstream down"},
  };
  for (const Case& tc : cases) {
    // Status and headers are the same for all rows, so only the body decides code and message. A
    // body without a usable message text becomes the message itself, as with
    // {"error":{"message":5}}.
    Error e = ReadErrorBody(503, http::Headers(), tc.body, now);
    EXPECT_EQ(e.Status, 503) << tc.name;
    EXPECT_EQ(e.Code, tc.code) << tc.name;
    EXPECT_EQ(e.Message, tc.message) << tc.name;
    // The service did answer, so there is no underlying cause to record.
    EXPECT_FALSE(e.Err) << tc.name;
    EXPECT_EQ(e.RetryAfter, Duration::zero()) << tc.name;
  }
  // The delay comes from the header, not the body, and the name is found though it is written in
  // lower case.
  http::Headers h;
  h.Add("retry-after", "7");
  EXPECT_EQ(ReadErrorBody(429, h, "{}", now).RetryAfter, Seconds(7));
}

TEST(ModelError, ParseRetryAfter) {
  // 1994-11-06 08:49:37 UTC is a Sunday.
  auto base = system_clock::time_point(std::chrono::seconds(784111777));
  // The dated rows name the moment of base, so seen from here the delay is 30 seconds; seen from
  // base itself or 5 seconds later it is zero, never negative.
  auto before = base - std::chrono::seconds(30);
  struct Case {
    std::string value;
    system_clock::time_point now;
    Duration want;
  } cases[] = {
      {"1.5", base, Millis(1500)},
      {" 2 ", base, Seconds(2)},
      {"0", base, Duration::zero()},
      {"-4", base, Duration::zero()},
      {"", base, Duration::zero()},
      {"soon", base, Duration::zero()},
      {"inf", base, Duration::zero()},
      {"Sun, 06 Nov 1994 08:49:37 GMT", before, Seconds(30)},
      {"sun, 06 nov 1994 08:49:37 GMT", before, Seconds(30)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", before, Seconds(30)},
      {"Sun Nov  6 08:49:37 1994", before, Seconds(30)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", base, Duration::zero()},
      {"Sun, 06 Nov 1994 08:49:37 GMT", base + Seconds(5), Duration::zero()},
      {"Sun, 31 Feb 1994 08:49:37 GMT", before, Duration::zero()},
      {"Sun, 06 Nov 1994 08:49:37 PST", before, Duration::zero()},
  };
  // An impossible day (31 Feb), a zone other than GMT, "inf" and negative seconds all have to give
  // zero, not an error.
  for (const Case& tc : cases) EXPECT_EQ(ParseRetryAfter(tc.value, tc.now), tc.want) << tc.value;
}

}  // namespace
}  // namespace norvel::llm

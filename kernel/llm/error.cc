/*
 * Turns failed model replies into an Error and decides what callers may do with it. ReadErrorBody
 * takes the status, code, message and waiting time from an HTTP reply, and ServiceCode joins the
 * code and type into one string separated by a space. The checks for spend limits and retries
 * split that string again and compare whole words, while the quota and context checks search for
 * phrases in lower-cased text. ToError wraps the result in the general error type, and AsError
 * gets it back. The last part reads Retry-After as seconds or as one of three date forms.
 */
#include "llm/error.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json_record.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "llm/client.h"

namespace norvel::llm {

namespace {

// The order is fixed: Text picks its message by index 0, 1 and 2.
constexpr std::array<std::string_view, 3> kSpendLimitCodes = {"api_key_spend_limit_exceeded",
                                                              "project_spend_limit_exceeded",
                                                              "organization_spend_limit_exceeded"};

// Any of these words stops a retry even when the status alone would allow it, such as a 500 with
// permission_error. They are compared with lower-cased words, so entries must be in lower case and
// without spaces.
constexpr std::array<std::string_view, 19> kPermanentCodes = {
    "not_found",
    "model_not_found",
    "workspace_not_found",
    "invalid_request",
    "invalid_request_error",
    "invalid_argument",
    "invalid_workspace",
    "invalid_access_program",
    "unauthenticated",
    "authentication_error",
    "permission_error",
    "permission_denied",
    "access_program_denied",
    "inference_hook_denied",
    "workspace_access_denied",
    "content_filter",
    "content_policy_violation",
    "safety_violation",
    "response_incomplete",
};

// Searched for inside the lower-cased code and message, so a new entry must be in lower case or it
// will never match.
constexpr std::array<std::string_view, 11> kQuotaPhrases = {
    "insufficient_quota",
    "exceeded your current quota",
    "credit_balance_exhausted",
    "spend_limit_exceeded",
    "billing_hard_limit",
    "insufficient balance",
    "insufficient_balance",
    "arrearage",
    "余额不足",
    "欠费",
    "额度已用完",
};

constexpr std::array<std::string_view, 14> kContextPhrases = {
    "context_length_exceeded", "context length",     "contextlength",   "maximum context",
    "context window",          "prompt is too long", "too many tokens", "reduce the length",
    "input is too long",       "上下文长度",         "上下文过长",      "输入过长",
    // Gemini: "The input token count (N) exceeds the maximum number of tokens allowed (M)."
    "exceeds the maximum number of tokens allowed",
    // DashScope: "Range of input length should be [1, N]"
    "range of input length should be",
};

// "model_not_found invalid_request_error" gives two words, so either half of a joined code can
// match a list.
std::vector<std::string> codeWords(std::string_view code) {
  return str::Fields(utf8::ToLower(code));
}

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases) {
    if (str::Contains(text, p)) return true;
  }
  return false;
}

}  // namespace

// Returns the matching word in lower case, or "" when there is none, so the result can be compared
// directly with the table.
std::string Error::SpendLimitCode() const {
  for (const std::string& w : codeWords(Code)) {
    for (std::string_view c : kSpendLimitCodes) {
      if (w == c) return w;
    }
  }
  return "";
}

std::string Error::Text() const {
  std::string spend = SpendLimitCode();
  if (spend == kSpendLimitCodes[0]) {
    return i18n::D("API Key 已达到费用上限，请检查供应商的 API Key 额度设置。");
  }
  if (spend == kSpendLimitCodes[1]) {
    return i18n::D("API 项目已达到费用上限，请检查供应商的项目额度设置。");
  }
  if (spend == kSpendLimitCodes[2]) {
    return i18n::D("API 组织已达到费用上限，请检查供应商的组织额度设置。");
  }
  // Status 0 means there is no HTTP status to show, so the message stands alone.
  if (Status == 0) return Message;
  return i18n::D("模型返回错误（HTTP {status}）：{message}",
                 {"status", Status, "message", Message});
}

bool Error::QuotaExhausted() const {
  if (!SpendLimitCode().empty()) return true;
  std::string text = utf8::ToLower(Code + " " + Message);
  return containsAny(text, kQuotaPhrases);
}

// The order matters: permanent codes and used-up quota are ruled out before the status is
// considered. A 429 with insufficient_quota is therefore final, while a 429 with neither is worth
// another try. Status 0 counts as temporary.
bool Error::Retryable() const {
  for (const std::string& w : codeWords(Code)) {
    for (std::string_view c : kPermanentCodes) {
      if (w == c) return false;
    }
  }
  if (QuotaExhausted()) return false;
  return Status == 0 || Status == 408 || Status == 409 || Status == 429 || Status >= 500;
}

bool Error::ContextWindowExceeded() const {
  // Only statuses that blame the request qualify. A 500 that happens to mention the context window
  // stays an ordinary server error.
  if (Status != 400 && Status != 413 && Status != 422) return false;
  return containsAny(utf8::ToLower(Message), kContextPhrases);
}

::norvel::Error Error::ToError() const {
  // The detail is a shared copy, so it outlives this object. The text is built at this moment and
  // does not follow later changes to the fields.
  return ::norvel::Error::WithDetail(Text(), std::make_shared<Error>(*this), Err);
}

const Error* AsError(const ::norvel::Error& err) { return err.As<Error>(); }

Error AnswerTooLarge() {
  Error e;
  e.Code = std::string(kCodeResponseIncomplete);
  // Shifting right by 20 divides by 1048576, which turns bytes into whole MiB: 33554432 would read
  // as 32.
  e.Message = i18n::D("模型回答超过 {n} MiB，已停止接收，未执行工具调用。",
                      {"n", static_cast<int64_t>(kMaxAnswerBytes >> 20)});
  return e;
}

Error Incomplete(std::string_view reason) {
  Error e;
  e.Code = std::string(kCodeResponseIncomplete);
  e.Message =
      "Model response incomplete (" + std::string(reason) + "); no tool calls were executed";
  return e;
}

// The raw code is a JSON token and may be a string, a number or null. A quoted "bad_key" with type
// "auth" gives "bad_key auth"; null with the same type gives "auth".
std::string ServiceCode(std::string_view rawCode, std::string_view type) {
  std::string code;
  rawCode = str::TrimSpace(rawCode);
  if (!rawCode.empty() && rawCode != "null") {
    if (rawCode[0] == '"') {
      code = json::Unquote(rawCode);
    } else if (rawCode[0] == '-' || (rawCode[0] >= '0' && rawCode[0] <= '9')) {
      // Numbers are rewritten in plain decimal form, so 429 and 4.29e2 both become "429". The copy
      // into a string supplies the terminating zero that strtod needs and a string_view does not
      // promise.
      double v = std::strtod(std::string(rawCode).c_str(), nullptr);
      char buf[400];
      auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
      code = res.ec == std::errc() ? std::string(buf, res.ptr) : std::string(rawCode);
    } else {
      code = std::string(rawCode);
    }
  }
  code += ' ';
  code += type;
  // Trimming removes the joining space when the code or the type is missing.
  return std::string(str::TrimSpace(code));
}

namespace {

// The code stays raw because services send it as a string or as a number; ServiceCode sorts that
// out.
struct errorObject {
  std::string message;
  json::Raw code;
  std::string type;
  NORVEL_JSON_FIELDS(json::Field("message", &errorObject::message),
                     json::Field("code", &errorObject::code),
                     json::Field("type", &errorObject::type));
};

// Accepts two layouts: the details nested under "error", or message and code at the top level.
struct errorBody {
  errorObject error;
  std::string message;
  json::Raw code;
  NORVEL_JSON_FIELDS(json::Field("error", &errorBody::error),
                     json::Field("message", &errorBody::message),
                     json::Field("code", &errorBody::code));
};

bool present(const json::Raw& r) { return !r.empty() && r.text != "null"; }

}  // namespace

Error ReadErrorBody(int status, const http::Headers& headers, std::string_view body,
                    std::chrono::system_clock::time_point now) {
  Error e;
  e.Status = status;
  e.RetryAfter = ParseRetryAfter(headers.Get("Retry-After"), now);
  errorBody parsed;
  bool decoded = !json::Unmarshal(body, parsed);
  if (decoded) {
    // The nested code wins, and a missing or null one falls back to the top level. The message
    // follows the same order, but the type is read from the nested object only.
    const json::Raw& code = present(parsed.error.code) ? parsed.error.code : parsed.code;
    e.Code = ServiceCode(code.text, parsed.error.type);
    e.Message = !parsed.error.message.empty() ? parsed.error.message : parsed.message;
  }
  // Also reached when the JSON was valid but held no message. The body then serves as the message,
  // so the phrase checks still have text to search.
  if (e.Message.empty()) {
    std::string_view text = str::TrimSpace(body);
    if (text.size() > 400) {
      e.Message = std::string(text.substr(0, 400)) + "…";
    } else {
      e.Message = std::string(text);
    }
  }
  return e;
}

// ---- Retry-After ------------------------------------------------------------

namespace {

// A cursor over an HTTP date.
struct DateScanner {
  std::string_view s;
  // Once false it stays false, and later steps consume nothing. The parsers can therefore run all
  // their steps in a row and test it once at the end.
  bool ok = true;

  bool lit(std::string_view want) {
    if (!ok || s.substr(0, want.size()) != want) return ok = false;
    s.remove_prefix(want.size());
    return true;
  }
  // Exactly `min`..`max` digits.
  int num(int min, int max) {
    int v = 0, n = 0;
    while (ok && n < max && !s.empty() && s[0] >= '0' && s[0] <= '9') {
      v = v * 10 + (s[0] - '0');
      s.remove_prefix(1);
      n++;
    }
    // num(2, 2) on "6 " finds one digit and fails. num(1, 2) on "123" returns 12 and leaves the
    // "3" for the next step to reject.
    if (n < min) ok = false;
    return v;
  }
  // One of names, without regard to ASCII case; its index.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!ok) return -1;
    for (size_t i = 0; i < N; i++) {
      if (s.size() >= names[i].size() &&
          str::EqualFoldASCII(s.substr(0, names[i].size()), names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    // Callers add 1 to get a month, so a failure gives 0; they drop it because ok is false.
    return -1;
  }
  // Only the digit counts are checked here; toTime checks the ranges. All three outputs are
  // written even after a failure, so the callers' uninitialised variables never stay unset.
  bool clock(int* h, int* m, int* sec) {
    *h = num(1, 2);
    lit(":");
    *m = num(2, 2);
    lit(":");
    *sec = num(2, 2);
    return ok;
  }
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
// Must stay in calendar order, as the index plus 1 is the month number. The indexes of the day
// tables are not used.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<std::chrono::system_clock::time_point> toTime(int y, int mon, int d, int h, int mi,
                                                            int sec) {
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mon)), day(static_cast<unsigned>(d))};
  // ymd.ok() refuses days that do not exist, such as 31 February. A seconds value of 60 is refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return system_clock::time_point(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::system_clock::time_point> imfFixdate(std::string_view v) {
  DateScanner p{v};
  int h, mi, sec;
  p.name(kDays);
  p.lit(", ");
  int d = p.num(2, 2);
  p.lit(" ");
  int mon = p.name(kMonths) + 1;
  p.lit(" ");
  int y = p.num(4, 4);
  p.lit(" ");
  p.clock(&h, &mi, &sec);
  p.lit(" GMT");
  // Text left over after the zone makes the date invalid.
  if (!p.ok || !p.s.empty()) return std::nullopt;
  return toTime(y, mon, d, h, mi, sec);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::chrono::system_clock::time_point> rfc850(std::string_view v) {
  DateScanner p{v};
  int h, mi, sec;
  p.name(kLongDays);
  p.lit(", ");
  int d = p.num(2, 2);
  p.lit("-");
  int mon = p.name(kMonths) + 1;
  p.lit("-");
  int yy = p.num(2, 2);
  p.lit(" ");
  p.clock(&h, &mi, &sec);
  p.lit(" ");
  // A zone abbreviation; only its name is checked (offsets read as zero).
  size_t n = 0;
  while (n < p.s.size() && p.s[n] >= 'A' && p.s[n] <= 'Z') n++;
  if (!p.ok || n < 3 || n > 5 || n != p.s.size()) return std::nullopt;
  // Two-digit years turn over at 69: 94 becomes 1994, 69 becomes 1969 and 68 becomes 2068.
  return toTime(yy >= 69 ? 1900 + yy : 2000 + yy, mon, d, h, mi, sec);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::chrono::system_clock::time_point> asctime(std::string_view v) {
  DateScanner p{v};
  int h, mi, sec;
  p.name(kDays);
  p.lit(" ");
  int mon = p.name(kMonths) + 1;
  p.lit(" ");
  // A one-digit day is padded with a space, so "Nov  6" has two spaces where "Nov 16" has one.
  // This takes the optional second one.
  if (p.ok && !p.s.empty() && p.s[0] == ' ') p.s.remove_prefix(1);
  int d = p.num(1, 2);
  p.lit(" ");
  p.clock(&h, &mi, &sec);
  p.lit(" ");
  int y = p.num(4, 4);
  if (!p.ok || !p.s.empty()) return std::nullopt;
  return toTime(y, mon, d, h, mi, sec);
}

bool decimalSeconds(std::string_view v, double* out) {
  // Digits with an optional sign, fraction and exponent; no "inf" or "nan".
  if (v.empty()) return false;
  std::string s(v);
  for (char c : s) {
    // This checks characters, not their order, so "1-2" gets through. strtod then stops at the
    // "-", and the end check below refuses it.
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E')) {
      return false;
    }
  }
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return false;
  *out = d;
  return true;
}

}  // namespace

// Zero stands for no usable wait: an empty or unreadable value, a number that is not positive, or
// a date that is not after now.
Duration ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = str::TrimSpace(value);
  if (value.empty()) return Duration::zero();
  double secs = 0;
  if (decimalSeconds(value, &secs)) {
    if (!(secs > 0)) return Duration::zero();
    double ns = secs * 1e9;
    // The cap must come before the cast, since converting a double that does not fit into int64_t
    // is undefined. "1e300" thus gives the longest Duration, and "0.5" gives 500000000 ns.
    if (ns >= static_cast<double>(std::numeric_limits<Duration::rep>::max()))
      return Duration::max();
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
  }
  std::optional<std::chrono::system_clock::time_point> t = imfFixdate(value);
  // At most one form can match, because they differ right after the weekday: "Sun,", "Sunday," or
  // "Sun " with a space.
  if (!t) t = rfc850(value);
  if (!t) t = asctime(value);
  if (!t || *t <= now) return Duration::zero();
  // A date of 08:49:37 read at 08:49:07 gives a wait of 30 seconds.
  return std::chrono::duration_cast<Duration>(*t - now);
}

}  // namespace norvel::llm

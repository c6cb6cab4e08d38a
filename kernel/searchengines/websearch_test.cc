/*
 * Checks web search from both ends: a test queues a raw answer on a local fake server, calls
 * Search, then compares the mapped result or error with what the server recorded as the request.
 * An answer has to be queued before the Search that consumes it, and the recorded request can be
 * read only afterwards. The endpoint, authorization and snippet helpers are also called directly,
 * where a table of inputs says more than a round trip.
 */
#include "searchengines/websearch.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/url.h"
#include "testing/fake_model.h"

namespace norvel::searchengines {
namespace {

// GoogleTest builds a new fixture object for each test, so queued answers and request counts start
// empty and do not leak from one test into the next.
class WebSearchTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }
  void TearDown() override { server_.Stop(); }

  // Needs the started server, because the row's base URL is taken from it. The tests look for the
  // key "secret-key" both where it must arrive and where it must not appear.
  model::SearchEngineConfig engine(std::string type, std::string path = "") {
    model::SearchEngineConfig e;
    e.ID = 1;
    e.Provider = std::move(type);
    e.BaseURL = server_.BaseURL(path);
    e.APIKey = "secret-key";
    e.Enabled = true;
    return e;
  }
  // Replies are served in the order they were queued. The redirect test relies on this when it
  // queues a 307 first and the final answer second.
  void answer(std::string body, int status = 200) {
    fake::Reply r;
    r.status = status;
    r.headers.Set("Content-Type", "application/json");
    r.body = std::move(body);
    server_.Enqueue(std::move(r));
  }
  // The JSON member of the last request's body.
  std::string member(std::string_view key) {
    // At least one request must have been recorded, otherwise back() has no element. The value is
    // returned as raw JSON text, so the number 5 is compared with the string "5".
    auto reqs = server_.Requests();
    auto doc = json::Document::Parse(reqs.back().body).value();
    return std::string(doc.Root().Find(key).raw());
  }

  Context ctx_ = Context::Background();
  fake::ModelServer server_;
};

TEST_F(WebSearchTest, RefusalsBeforeAnyRequest) {
  auto e = engine("tavily");
  struct Case {
    std::optional<model::SearchEngineConfig> row;
    std::string query;
    std::string err;
  };
  // The altered copies differ from the working row in one field, so the expected message can only
  // come from that field.
  auto disabled = e;
  disabled.Enabled = false;
  auto keyless = e;
  keyless.APIKey = "  ";
  auto other = e;
  other.Provider = "bing";
  // The first row breaks two rules at once, a blank query and no engine. Its message fixes the
  // order of the checks: the query comes first.
  const Case cases[] = {
      {std::nullopt, "  ", "query is required"},
      {e, "", "query is required"},
      {std::nullopt, "q", "web_search is not enabled"},
      {disabled, "q", "web_search is not enabled"},
      {keyless, "q", "web_search api_key is not configured"},
      {other, "q", "unsupported search engine provider: bing"},
  };
  for (const Case& c : cases) {
    auto r = Search(ctx_, c.row, c.query, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // No answer was queued for these cases. A count of zero shows that they were refused before
  // anything was sent.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(WebSearchTest, TavilyRequestAndAnswer) {
  struct Case {
    int64_t limit;
    std::string want;
  };
  // Zero and negative limits become 5, 11 is capped to 10, and 7 passes unchanged. Keep 7 as the
  // last case: the exact body checked after the loop belongs to that request.
  for (const Case& c : {Case{0, "5"}, Case{-3, "5"}, Case{11, "10"}, Case{7, "7"}}) {
    answer(R"({"results":[]})");
    auto r = Search(ctx_, engine("tavily"), " q ", c.limit);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(member("max_results"), c.want);
  }
  auto req = server_.Requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/search");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.headers.Get("Accept"), "application/json");
  // The whole text is compared, which also fixes the member order, the trimming of " q " to "q",
  // and the key travelling in the body.
  EXPECT_EQ(
      req.body,
      R"({"api_key":"secret-key","query":"q","max_results":7,"search_depth":"basic","include_answer":false})");

  // The first result has text only in content and the second only in snippet, so either member can
  // supply the snippet. With 5000 characters against a limit of 4000, the second is cut to 4000
  // and gets the marker.
  std::string long5000(5000, 'x');
  answer(R"({"results":[{"title":" T ","url":" https://a ","content":" from content ","snippet":""},
    {"title":"L","url":"u","snippet":")" +
         long5000 + R"("}]})");
  auto r = Search(ctx_, engine("tavily"), "q", 5);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Results.size(), 2u);
  EXPECT_EQ(r->Query, "q");
  EXPECT_EQ(r->Provider, "tavily");
  EXPECT_EQ(r->Results[0], (SearchResult{"T", "https://a", "from content"}));
  EXPECT_EQ(r->Results[1].Snippet, std::string(4000, 'x') + "...[truncated]");

  answer(R"({"results":null})");
  auto none = Search(ctx_, engine("tavily"), "q", 5);
  ASSERT_TRUE(none.ok());
  // A null list from the engine is not a parse error, and having no results is written as null
  // rather than [].
  EXPECT_EQ(json::Marshal(*none).value(), R"({"query":"q","provider":"tavily","results":null})");
}

TEST_F(WebSearchTest, EndpointPaths) {
  struct Case {
    std::string base, suffix, want;
  };
  // The suffix is added only when the path does not already end with it, and a trailing slash does
  // not count. The test is on the text, so "mysearch.json" already satisfies "search.json" and its
  // query string stays in place. An empty base takes the default, which gets the suffix as well.
  const Case cases[] = {
      {"https://h/v1", "search", "https://h/v1/search"},
      {"https://h/search/", "search", "https://h/search"},
      {" https://h ", "search", "https://h/search"},
      {"https://h/", "search.json", "https://h/search.json"},
      {"https://h/x/mysearch.json?engine=bing", "search.json",
       "https://h/x/mysearch.json?engine=bing"},
      {"", "search", "https://default.example/search"},
  };
  for (const Case& c : cases) {
    auto r = endpointWithPath(c.base, "https://default.example", c.suffix);
    ASSERT_TRUE(r.ok()) << c.base;
    EXPECT_EQ(*r, c.want) << c.base;
  }
  // The first has no scheme and the last no host. "localhost:8080" has the form of a scheme
  // followed by a colon, yet it names no host either.
  for (std::string bad : {"h/v1", "localhost:8080", "https://"}) {
    auto r = endpointWithPath(bad, "https://d", "search");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "invalid search engine base_url: " + bad);
  }
  // Unlike the other helper, this one adds no suffix: a configured address is trimmed and
  // otherwise used as written.
  EXPECT_EQ(aliyunIQSEndpoint(" https://iqs.example/v2/go ").value(), "https://iqs.example/v2/go");
  EXPECT_EQ(aliyunIQSEndpoint("iqs").error().Message(), "invalid aliyun iqs base_url: iqs");
  EXPECT_EQ(aliyunIQSEndpoint("").value(), DefaultEndpoint(kAliyunIQS));
  EXPECT_EQ(DefaultEndpoint(kSerpAPI),
            "https://" + CurrentEndpoints().serpAPIHost + "/search.json");

  // The same path rules once more, this time seen from the server after a complete Search.
  answer(R"({"results":[]})");
  ASSERT_TRUE(Search(ctx_, engine("tavily", "/v1"), "q", 1).ok());
  EXPECT_EQ(server_.Requests().back().path, "/v1/search");
  answer(R"({"results":[]})");
  ASSERT_TRUE(Search(ctx_, engine("tavily", "/search/"), "q", 1).ok());
  EXPECT_EQ(server_.Requests().back().path, "/search");
}

TEST_F(WebSearchTest, SerpAPIQuery) {
  struct Case {
    std::string path;
    std::string wantEngine;
  };
  // The first address brings its own engine, an outdated key and an extra parameter. The second
  // has an empty engine, which falls back to google, and the third has no path, so /search.json
  // must be added.
  const Case cases[] = {{"/search.json?engine=bing&api_key=old&hl=fr", "bing"},
                        {"/search.json?engine=", "google"},
                        {"", "google"}};
  for (const Case& c : cases) {
    answer(R"({"organic_results":[{"title":" A ","link":" https://a ","snippet":" s "}]})");
    auto r = Search(ctx_, engine("serpapi", c.path), "two words", 4);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Results, (std::vector<SearchResult>{{"A", "https://a", "s"}}));
    auto req = server_.Requests().back();
    EXPECT_EQ(req.method, "GET");
    // The recorded path still includes the query string. A placeholder host in front makes it a
    // full URL that can be parsed.
    auto u = url::Parse("http://x" + req.path).value();
    EXPECT_EQ(u.path, "/search.json");
    url::Values q = url::ParseQuery(u.rawQuery);
    // Comparing whole lists also catches duplicates: if api_key=old were kept beside the
    // configured key, the list would have two entries.
    EXPECT_EQ(q["engine"], std::vector<std::string>{c.wantEngine});
    EXPECT_EQ(q["q"], std::vector<std::string>{"two words"});
    EXPECT_EQ(q["api_key"], std::vector<std::string>{"secret-key"});
    EXPECT_EQ(q["num"], std::vector<std::string>{"4"});
    // Only the first case carries hl=fr, a parameter the search does not set itself, and it has to
    // survive.
    if (!c.path.empty() && c.wantEngine == "bing") {
      EXPECT_EQ(q["hl"], std::vector<std::string>{"fr"});
    }
  }
}

TEST_F(WebSearchTest, AliyunIQS) {
  auto e = engine("aliyun-iqs", "/search/unified");
  // The snippet is the first text that is not empty: in the first item mainText wins over
  // markdownText, in the second only markdownText is there.
  answer(
      R"({"pageItems":[{"title":"t1","link":"l1","snippet":"","summary":"","mainText":" main ","markdownText":"md"},
    {"title":"t2","link":"l2","markdownText":"md only"}]})");
  auto r = Search(ctx_, e, "q", 20);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Results[0].Snippet, "main");
  EXPECT_EQ(r->Results[1].Snippet, "md only");
  auto req = server_.Requests().back();
  EXPECT_EQ(req.path, "/search/unified");
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer secret-key");
  // The requested limit of 20 arrives as numResults 10.
  EXPECT_EQ(
      req.body,
      R"({"query":"q","engineType":"LiteAdvanced","contents":{"mainText":true,"markdownText":false,"summary":false,"rerankScore":true},"advancedParams":{"numResults":10}})");

  // An existing scheme is recognized in any letter case and kept as typed. "Bearer" alone has no
  // key after it, so it is taken as the key itself and gets the prefix.
  EXPECT_EQ(aliyunAuthorization(" bEaReR abc "), "bEaReR abc");
  EXPECT_EQ(aliyunAuthorization("Bearer"), "Bearer Bearer");
  EXPECT_EQ(aliyunAuthorization("sk-1"), "Bearer sk-1");
}

TEST_F(WebSearchTest, FailedAnswers) {
  // An error body of 2048 bytes is quoted only up to 500 characters, followed by dots.
  std::string big(2048, 'e');
  answer(big, 429);
  auto r = Search(ctx_, engine("tavily"), "q", 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "search engine returned HTTP 429: " + std::string(500, 'e') + "...");

  answer(" short ", 500);
  EXPECT_EQ(Search(ctx_, engine("tavily"), "q", 5).error().Message(),
            "search engine returned HTTP 500: short");

  // 5 << 20 is 5242880 bytes, above the limit of 4194304. Blanks are not valid JSON either, so the
  // message shows that the size is judged before parsing.
  answer(std::string(5 << 20, ' '));
  EXPECT_EQ(Search(ctx_, engine("tavily"), "q", 5).error().Message(),
            "search engine response exceeds 4194304 bytes");

  answer("<html>");
  // Only the prefix is compared, since the rest of the message is the parser's own wording.
  auto parse = Search(ctx_, engine("serpapi"), "q", 5);
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().Message().rfind("parse serpapi response: ", 0), 0u);
  // Well-formed JSON with a member of the wrong type has to fail the same way as text that is no
  // JSON.
  answer(R"({"pageItems":"no"})");
  EXPECT_EQ(Search(ctx_, engine("aliyun-iqs"), "q", 5)
                .error()
                .Message()
                .rfind("parse aliyun iqs response: ", 0),
            0u);
}

TEST_F(WebSearchTest, TransportFailuresNeverShowTheKey) {
  // SerpAPI takes its key in the query string, so an error that quotes the full URL would reveal
  // it. The expected text ends the URL before the query.
  auto e = engine("serpapi");
  e.BaseURL = "http://127.0.0.1:1/search.json";
  auto r = Search(ctx_, e, "q", 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().find("secret-key"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().rfind(R"(Get "http://127.0.0.1:1/search.json": )", 0), 0u)
      << r.error().Message();
}

TEST_F(WebSearchTest, KeysStayOnTheEngineHost) {
  // A redirect within the engine's host keeps method and body.
  fake::Reply moved;
  // Status 307 obliges the client to repeat the method and body, so the second request must equal
  // the first, key included.
  moved.status = 307;
  moved.headers.Set("Location", "/v2/search");
  server_.Enqueue(moved);
  answer(R"({"results":[{"title":"ok","url":"u","content":"c"}]})");
  auto r = Search(ctx_, engine("tavily"), "q", 5);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v2/search");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, reqs[0].body);

  // Another host (here another port) never receives the key.
  fake::ModelServer other;
  other.Start();
  // Clients commonly turn a POST into a GET after 301, but not after 307 or 308. The refusal must
  // not depend on that difference.
  for (int status : {301, 307, 308}) {
    fake::Reply away;
    away.status = status;
    // The query string in this Location also holds the key. The expected message stops at /steal,
    // so the query must be dropped from it.
    away.headers.Set("Location", other.BaseURL("/steal?api_key=secret-key"));
    server_.Enqueue(away);
    auto refused = Search(ctx_, engine("tavily"), "q", 5);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(),
              "search engine redirected to another host: " + other.BaseURL("/steal"));
  }
  EXPECT_EQ(other.RequestCount(), 0u);
  other.Stop();

  // Plain http is for this device and the local network only.
  auto e = engine("tavily");
  e.BaseURL = "http://search.example.com/search";
  auto plain = Search(ctx_, e, "q", 5);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message(),
            "search engine address must use https unless it is on this device or the local "
            "network: http://search.example.com/search");
}

TEST_F(WebSearchTest, CleanSnippet) {
  EXPECT_EQ(cleanSnippet("  x  "), "x");
  std::string cjk;
  // The character takes three bytes in UTF-8. Keeping 4000 of them shows that the limit counts
  // characters, not bytes, and that a cut never splits one.
  for (int i = 0; i < 4001; i++) cjk += "字";
  std::string want;
  for (int i = 0; i < 4000; i++) want += "字";
  EXPECT_EQ(cleanSnippet(cjk), want + "...[truncated]");
  // Exactly 4000 characters are within the limit and get no marker.
  EXPECT_EQ(cleanSnippet(want), want);
}

}  // namespace
}  // namespace norvel::searchengines

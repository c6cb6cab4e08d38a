// The streamable HTTP transport against a scripted loopback server, and the
// connection redactor.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "mcpclient/client.h"
#include "mcpclient/transport.h"
#include "testing/fake_model.h"

namespace norvel::mcpclient {
namespace {

// The JSON-RPC method and id of a recorded POST.
struct Sent {
  // Empty when the body is not JSON or has no method.
  std::string method;
  // Stays -1 for messages without an id, such as notifications. The transport numbers its requests
  // from 1, so the two can't be confused.
  int64_t id = -1;
};
// Parses a view of body, but what it returns is copied, so the result may outlive the recorded
// request.
Sent sentOf(const std::string& body) {
  Sent s;
  auto doc = json::Document::ParseView(body);
  if (!doc.ok()) return s;
  if (auto m = doc->Root().Find("method"); m.valid()) s.method = m.GetString();
  if (auto i = doc->Root().Find("id"); i.valid()) i.GetInt64(&s.id);
  return s;
}

fake::Reply jsonReply(std::string body) { return fake::Body(std::move(body)); }

// The body is given in pieces so that a test can cut it where it likes, even in the middle of an
// event.
fake::Reply sseReply(std::vector<std::string> pieces) {
  fake::Reply r;
  r.headers.Set("Content-Type", "text/event-stream");
  r.pieces = std::move(pieces);
  return r;
}

// res is inserted as raw JSON, so a string has to bring its own quotes: result(3, "\"done\"") ends
// in "id":3,"result":"done"}.
std::string result(int64_t id, std::string_view res) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":" + std::string(res) + "}";
}

// Each test gets a fixture and a server of its own, so its record of requests starts empty. Within
// one test the record goes on growing across all transports the test creates.
class HTTP : public ::testing::Test {
 protected:
  void SetUp() override { server.Start(); }
  void TearDown() override { server.Stop(); }
  std::string url() { return server.BaseURL("/mcp"); }

  // Answers every POST by method; other requests get 405.
  void script(std::function<fake::Reply(const Sent&, const fake::RecordedRequest&)> fn) {
    // fn is copied into the check, which is called long after script has returned.
    server.SetCheck([fn](const fake::RecordedRequest& r) -> std::optional<fake::Reply> {
      if (r.method != "POST") return fake::ErrorReply(405, "");
      return fn(sentOf(r.body), r);
    });
  }
  // Goes through the whole record again at each call, so it can be polled while the transport is
  // still sending.
  std::vector<fake::RecordedRequest> posts(std::string_view method) {
    std::vector<fake::RecordedRequest> out;
    for (auto& r : server.Requests()) {
      if (r.method == "POST" && sentOf(r.body).method == method) out.push_back(r);
    }
    return out;
  }

  fake::ModelServer server;
};

TEST_F(HTTP, AddressRules) {
  struct Case {
    std::string url;
    std::string err;
  } cases[] = {
      {"  http://127.0.0.1:9/mcp  ", ""},
      {"https://example.com/mcp", ""},
      {"", "MCP server 地址为空"},
      {"ftp://example.com/mcp", "MCP server 地址必须是 http(s)：ftp://example.com/mcp"},
      {"HTTP://example.com/mcp", "MCP server 地址必须是 http(s)：HTTP://example.com/mcp"},
  };
  for (const auto& c : cases) {
    auto t = startHTTP(nullptr, nullptr, c.url, {});
    if (c.err.empty()) {
      EXPECT_TRUE(t.ok()) << c.url;
    } else {
      ASSERT_FALSE(t.ok()) << c.url;
      EXPECT_EQ(t.error().Message(), c.err);
    }
  }
}

TEST_F(HTTP, HeadersSessionAndStatusErrors) {
  script([](const Sent& s, const fake::RecordedRequest&) {
    if (s.method == "initialize") {
      fake::Reply r = jsonReply(result(s.id, "{}"));
      r.headers.Set("Mcp-Session-Id", "sess-1");
      return r;
    }
    // The blanks around the body must be gone in both the message and the diagnostics.
    if (s.method == "tools/call") return fake::ErrorReply(500, "  boom \n");
    return jsonReply(result(s.id, "{\"tools\":[]}"));
  });
  // The lower-case name must replace the transport's own Accept header, since header names ignore
  // case.
  auto t = startHTTP(nullptr, nullptr, url(), {{"X-Key", "v"}, {"accept", "application/json"}});
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE((*t)->Call(Context::Background(), "initialize", "{}").ok());
  (*t)->Notify("notifications/initialized", "");
  ASSERT_TRUE((*t)->Call(Context::Background(), "tools/list", "{}").ok());
  // The status is recorded only when an exchange fails, so three good ones leave it empty.
  EXPECT_EQ((*t)->Diagnostics(), "");
  auto r = (*t)->Call(Context::Background(), "tools/call", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "MCP server 返回 HTTP 500：boom");
  // The code travels with the error as its detail; the transport itself uses it to recognise a
  // lost session.
  ASSERT_NE(r.error().As<HTTPStatus>(), nullptr);
  EXPECT_EQ(r.error().As<HTTPStatus>()->code, 500);
  EXPECT_EQ((*t)->Diagnostics(), "\nHTTP 500 boom");

  auto reqs = server.Requests();
  // The handshake, the notification, the listing and the failed call; the 500 was not tried again.
  ASSERT_EQ(reqs.size(), 4u);
  const auto& first = reqs[0];
  EXPECT_EQ(first.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(first.headers.Get("Accept"), "application/json");  // the configured one wins
  EXPECT_EQ(first.headers.Get("MCP-Protocol-Version"), "2025-03-26");
  EXPECT_EQ(first.headers.Get("X-Key"), "v");
  // The handshake is what obtains the session id, so it is sent without one; every later message,
  // the notification included, must carry it.
  EXPECT_FALSE(first.headers.Has("Mcp-Session-Id"));
  EXPECT_FALSE(first.headers.Has("Authorization"));
  for (size_t i = 1; i < reqs.size(); i++) EXPECT_EQ(reqs[i].headers.Get("Mcp-Session-Id"), "sess-1");
  // Empty params are left out of the message and not sent as an empty value.
  EXPECT_EQ(reqs[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  (*t)->Close();
  // Refused before anything is sent, with an error of its own and not a connection failure.
  auto closed = (*t)->Call(Context::Background(), "tools/list", "{}");
  EXPECT_EQ(closed.error().Message(), "MCP server 已关闭");
}

TEST_F(HTTP, JSONAnswers) {
  // Changed by the test between calls and read by the script while the server answers.
  std::atomic<int> mode{0};
  script([&](const Sent& s, const fake::RecordedRequest&) {
    switch (mode.load()) {
      case 0:  // a batch holding an older answer first
        return jsonReply("[" + result(s.id - 1, "\"old\"") + "," + result(s.id, "\"mine\"") + "]");
      case 1:  // one object is taken whatever its id
        return jsonReply(result(999, "\"any\""));
      case 2:
        return jsonReply("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(s.id) +
                         ",\"error\":{\"code\":-32601,\"message\":\"no such tool\"}}");
      default:
        // Neither an object nor an array of answers; the error then comes from the attempt to read
        // one object.
        return jsonReply("not json");
    }
  });
  auto t = startHTTP(nullptr, nullptr, url(), {});
  ASSERT_TRUE(t.ok());
  // These use up ids 1 to 7, so the next request has id 8 and the batch holds ids 7 and 8. The
  // transport must pick by id and not take the first element.
  for (int i = 0; i < 7; i++) (void)(*t)->Call(Context::Background(), "ping", "{}");
  auto r = (*t)->Call(Context::Background(), "ping", "{}");  // request 8
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "\"mine\"");
  mode = 1;
  EXPECT_EQ(*(*t)->Call(Context::Background(), "ping", "{}"), "\"any\"");
  mode = 2;
  EXPECT_EQ((*t)->Call(Context::Background(), "ping", "{}").error().Message(), "no such tool（code -32601）");
  mode = 3;
  auto bad = (*t)->Call(Context::Background(), "ping", "{}");
  EXPECT_TRUE(str::HasPrefix(bad.error().Message(), "MCP server 响应不是合法 JSON-RPC：")) << bad.error().Message();
}

TEST_F(HTTP, EventStreamAnswers) {
  std::atomic<int> mode{0};
  script([&](const Sent& s, const fake::RecordedRequest&) {
    std::string answer = result(s.id, "\"done\"");
    switch (mode.load()) {
      case 0:
        // Everything before the last piece has to be passed over: a comment, a notification of no
        // interest and a tool list change. The answer itself comes with an id line and CRLF line
        // ends.
        return sseReply({": comment\n\n", "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n",
                         "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n",
                         "id: 4\ndata: " + answer + "\r\n\r\n"});
      case 1: {  // one object split over two data lines
        // This is request 2, whose answer has 40 characters. The cut at 20 falls inside the "id"
        // key, so the halves form valid JSON only when joined with nothing between them. The
        // second line also lacks the space after the colon, which is optional.
        std::string half = answer.substr(0, answer.size() / 2);
        return sseReply({"data: " + half + "\n", "data:" + answer.substr(half.size()) + "\n\n"});
      }
      case 2:
        // An answer to some other request doesn't count, so the stream ends with nothing found.
        return sseReply({"data: " + result(s.id + 100, "1") + "\n\n"});
      case 4: {  // one event of 17 MiB in 1 MiB data lines, then the answer
        std::vector<std::string> pieces(17, "data: " + std::string(1 << 20, 'x') + "\n");
        pieces.push_back("\ndata: " + answer + "\n\n");
        return sseReply(std::move(pieces));
      }
      default:  // the answer without a closing blank line
        // The end of the stream has to close the last line and the event.
        return sseReply({"data: " + answer});
    }
  });
  std::atomic<int> changes{0};
  auto t = startHTTP([&] { changes++; }, nullptr, url(), {});
  ASSERT_TRUE(t.ok());
  auto r = (*t)->Call(Context::Background(), "tools/call", "{}");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "\"done\"");
  // Only the list_changed notification counts; the progress one must not call the function.
  EXPECT_EQ(changes, 1);
  mode = 1;
  EXPECT_EQ(*(*t)->Call(Context::Background(), "tools/call", "{}"), "\"done\"");
  mode = 2;
  EXPECT_EQ((*t)->Call(Context::Background(), "tools/call", "{}").error().Message(),
            "MCP 事件流结束但没有收到对应的响应");
  mode = 3;
  EXPECT_EQ(*(*t)->Call(Context::Background(), "tools/call", "{}"), "\"done\"");
  mode = 4;
  auto big = (*t)->Call(Context::Background(), "tools/call", "{}");
  ASSERT_FALSE(big.ok());
  // The stream is given up while the oversized event is still being gathered, so the valid answer
  // behind it is not reached.
  EXPECT_TRUE(str::HasPrefix(big.error().Message(), "读取 MCP 事件流失败：")) << big.error().Message();
}

TEST_F(HTTP, UnauthorizedIsRetriedOnlyForHandshakeAndListing) {
  script([&](const Sent& s, const fake::RecordedRequest& r) {
    if (r.headers.Get("Authorization") == "Bearer fresh") return jsonReply(result(s.id, "{}"));
    return fake::ErrorReply(401, "expired");
  });
  std::mutex mu;
  std::vector<std::string> rejected;
  TokenFunc token = [&](const Context&, const std::string& rej) -> Result<std::string> {
    std::lock_guard<std::mutex> g(mu);
    rejected.push_back(rej);
    // An empty argument means a first request for a token; otherwise it is the token the server
    // has just refused.
    return std::string(rej.empty() ? "stale" : "fresh");
  };
  // The configured Authorization header must lose to the token function, as the recorded request
  // shows below.
  auto t = startHTTP(nullptr, token, url(), {{"Authorization", "Bearer configured"}});
  ASSERT_TRUE(t.ok());
  auto call = (*t)->Call(Context::Background(), "tools/call", "{}");
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().As<HTTPStatus>()->code, 401);
  // The token function was asked once and never told of a refusal: a tools/call that gets 401 goes
  // back to the caller as it is.
  EXPECT_EQ(rejected, std::vector<std::string>({""}));
  auto list = (*t)->Call(Context::Background(), "tools/list", "{}");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // The first entry is from the call above. The listing adds two: its first request for a token,
  // then the one that names the refused "stale".
  EXPECT_EQ(rejected, std::vector<std::string>({"", "", "stale"}));
  EXPECT_EQ(posts("tools/call").size(), 1u);
  EXPECT_EQ(posts("tools/list").size(), 2u);
  EXPECT_EQ(posts("tools/call")[0].headers.Get("Authorization"), "Bearer stale");

  // A token source that fails sends nothing.
  TokenFunc none = [](const Context&, const std::string&) -> Result<std::string> {
    return Error::New("MCP OAuth login required");
  };
  auto t2 = startHTTP(nullptr, none, url(), {});
  size_t before = server.RequestCount();
  auto e = (*t2)->Call(Context::Background(), "initialize", "{}");
  EXPECT_EQ(e.error().Message(), "连接 MCP server 失败：MCP OAuth login required");
  // Without a token the request must not go out unauthenticated.
  EXPECT_EQ(server.RequestCount(), before);
}

TEST_F(HTTP, NotificationStreamGivesUpOn405AndRetries503) {
  std::atomic<int> getStatus{405};
  // Set directly and not through script, which would answer the GET with 405 itself.
  server.SetCheck([&](const fake::RecordedRequest& r) -> std::optional<fake::Reply> {
    if (r.method == "GET") {
      if (getStatus == 200) {
        return sseReply({"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n"});
      }
      return fake::ErrorReply(getStatus, "");
    }
    return jsonReply(result(sentOf(r.body).id, "{}"));
  });
  auto gets = [&] {
    size_t n = 0;
    for (auto& r : server.Requests()) n += r.method == "GET";
    return n;
  };
  {
    // startNotifications copies reopenDelay, so the delay must be set before that call; a later
    // change would have no effect.
    auto t = startHTTP(nullptr, nullptr, url(), {});
    (*t)->reopenDelay = Millis(20);
    (*t)->startNotifications();
    ASSERT_TRUE(server.WaitForRequests(1, Seconds(30)));
    // Ten times the reopen delay, enough for a wrong second GET to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(gets(), 1u);
    (*t)->Close();
  }
  getStatus = 503;
  {
    auto t = startHTTP(nullptr, nullptr, url(), {});
    (*t)->reopenDelay = Millis(20);
    (*t)->startNotifications();
    // The record still holds the GET answered with 405, so four requests mean that the stream was
    // tried three times here.
    ASSERT_TRUE(server.WaitForRequests(4, Seconds(30)));
    (*t)->Close();
  }
  getStatus = 200;
  std::atomic<int> changes{0};
  auto t = startHTTP([&] { changes++; }, nullptr, url(), {});
  (*t)->reopenDelay = Millis(20);
  (*t)->startNotifications();
  auto until = Clock::now() + Seconds(30);
  while (changes < 2 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Each stream carries one notification and then ends, so a second change proves that the stream
  // was reopened after a normal end.
  EXPECT_GE(changes, 2);
  auto get = server.Requests().back();
  EXPECT_EQ(get.headers.Get("Accept"), "text/event-stream");
  (*t)->Close();
}

TEST_F(HTTP, CancelledCallIsAnnounced) {
  script([](const Sent& s, const fake::RecordedRequest&) {
    if (s.method == "tools/call") {
      fake::Reply r = jsonReply(result(s.id, "{}"));
      // The server takes the request but holds back its answer, so the call ends by its deadline
      // with the request fully sent. That is the case in which a cancellation is announced.
      r.stallBeforeHead = true;
      return r;
    }
    return jsonReply(result(s.id, "{}"));
  });
  auto t = startHTTP(nullptr, nullptr, url(), {});
  auto [ctx, cancel] = WithTimeout(Context::Background(), Millis(200));
  auto r = (*t)->Call(ctx, "tools/call", "{}");
  cancel();
  EXPECT_TRUE(r.error().Is(DeadlineExceeded())) << r.error().Message();
  // The announcement is sent by a background task after Call has returned, so it has to be waited
  // for.
  auto until = Clock::now() + Seconds(30);
  while (posts("notifications/cancelled").empty() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto c = posts("notifications/cancelled");
  ASSERT_EQ(c.size(), 1u);
  // The requestId is that of the abandoned call, which was this transport's first request.
  EXPECT_EQ(c[0].body,
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"client cancelled"}})");
  server.Release();
  (*t)->Close();
}

TEST(Redactor, SecretsOfTheConnection) {
  // Secrets are taken from the address as a whole, its long path segments and query values, and
  // from header values, both whole and without their scheme word. The cases also show that a whole
  // address or header value becomes one mark, and that short values stay, as masking them would
  // spoil ordinary text.
  auto mask = ConnectionRedactor("https://h.example/aaaaaaaaaaaaaaaa/short/bbbbbbbbbbb?key=sekrit",
                                 {{"Authorization", "Bearer tok12345"}, {"X-Small", "abc"}});
  struct Case {
    std::string in, want;
  } cases[] = {
      {"url https://h.example/aaaaaaaaaaaaaaaa/short/bbbbbbbbbbb?key=sekrit end", "url [REDACTED] end"},
      {"seg aaaaaaaaaaaaaaaa", "seg [REDACTED]"},
      {"eleven bbbbbbbbbbb stays", "eleven bbbbbbbbbbb stays"},
      {"value sekrit", "value [REDACTED]"},
      {"hdr Bearer tok12345", "hdr [REDACTED]"},
      {"cred tok12345!", "cred [REDACTED]!"},
      {"abc is too short", "abc is too short"},
      {"no secrets", "no secrets"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask(c.in), c.want) << c.in;
  // An address that can't be taken apart must not stop the header values from being masked; the
  // scheme word is split off in upper case too.
  auto basic = ConnectionRedactor("not a url", {{"X", "BASIC dXNlcjpwYXNz"}});
  EXPECT_EQ(basic("x dXNlcjpwYXNz"), "x [REDACTED]");
}

}  // namespace
}  // namespace norvel::mcpclient

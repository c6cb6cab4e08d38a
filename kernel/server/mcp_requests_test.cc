// The MCP requests of the settings: probe, sign-in, mobile connections and
// catalogs, and the network diagnosis. One reference MCP server (behind a
// TLS front for the mobile connections) serves the whole suite.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/strings.h"
#include "server/diagnostics.h"
#include "server/mobile_mcp.h"
#include "server/test_host.h"
#include "testing/fake_model.h"
#include "testing/fake_oauth.h"
#include "testing/mcp_peers.h"
#include "testing/service_fixture.h"

namespace norvel::server {
namespace {

using nlohmann::json;

// Member order matters: front is built from ca and from the port of everything, so both must be
// declared above it. Destruction runs in reverse, so the front goes before the server it forwards
// to.
struct Peers {
  testing::EverythingHTTP everything;
  testing::TestCA ca;
  testing::TLSFront front{ca, everything.Port()};
  std::string httpsURL() const { return "https://127.0.0.1:" + std::to_string(front.Port()) + "/mcp"; }
};
Peers* gPeers = nullptr;

// googletest calls SetUp once before the first test and TearDown once after the last, so the peers
// are not started during static initialisation and every test may read gPeers without a null
// check.
class PeerEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    gPeers = new Peers();
    // The TLS front's certificate comes from a private test CA, so HTTPS clients in this process
    // need that CA added before they can connect to httpsURL().
    ASSERT_FALSE(http::SetExtraCAFile(gPeers->ca.caFile));
  }
  void TearDown() override {
    (void)http::SetExtraCAFile("");
    // The extra CA file is unset before this, because its path comes from the ca object that is
    // destroyed here.
    delete gPeers;
  }
};
// googletest takes ownership of the environment and deletes it itself, so nothing here may delete
// it. The variable exists so that the registration runs during static initialisation, before the
// tests start.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PeerEnv);

// Gives an empty string for a successful reply as well as for an error without a message, so
// comparing it with a non-empty text also proves that the call failed. The contains check has to
// come first: indexing a const json with a missing key is undefined.
std::string errorText(const json& r) { return r.contains("error") ? r["error"].value("message", "") : ""; }

// A streamable HTTP MCP server on server that lists tools.
void scriptMCP(fake::ModelServer& server, json tools) {
  // The list is captured by value because the handler outlives this call and runs whenever a
  // request arrives.
  server.SetCheck([tools](const fake::RecordedRequest& r) -> std::optional<fake::Reply> {
    // A streamable HTTP client may open a GET stream for server messages; 405 is how a server says
    // that it offers none.
    if (r.method != "POST") return fake::ErrorReply(405, "");
    auto doc = json::parse(r.body);
    // A JSON-RPC message without an id is a notification, which is acknowledged with an empty 202
    // and gets no result.
    if (!doc.contains("id")) return fake::ErrorReply(202, "");
    // Methods other than tools/list, initialize included, get an empty object as their result.
    json result = doc["method"] == "tools/list" ? json({{"tools", tools}}) : json::object();
    // The id is echoed with its original type, since the client matches answers to requests by it.
    return fake::Body(json({{"jsonrpc", "2.0"}, {"id", doc["id"]}, {"result", result}}).dump());
  });
}

// --- mcp/probe and sign-in ------------------------------------------------------------------

// What a failed probe says after the start's short text.
const std::string kRefused =
    "MCP 握手失败 · 无法连接到 127.0.0.1:1：服务器拒绝了连接，或者无法到达 · ";
// Compared as a whole text, unlike kRefused, which ends in a separator because the system's own
// reason follows it. The 20 seconds named here are the limit that
// AnsweredWithinTheLimitHoweverManyWait measures against.
const std::string kSilent = "MCP 启动超时 · 20 秒内没有得到回答";

TEST(MCPProbe, WorkingUnreachableAndBadParams) {
  // The argument selects the mobile mode: with false the mobile/mcp requests are refused, as
  // SaveToggleResolveAndDelete checks at its end.
  Harness h(false);
  json ok = h.Call("mcp/probe", {{"server", {{"url", gPeers->everything.URL()}, {"trusted", true}}}});
  ASSERT_TRUE(ok.contains("result")) << ok.dump();
  EXPECT_TRUE(ok["result"]["ok"].get<bool>());
  EXPECT_TRUE(ok["result"].contains("durationMs"));
  // The checks inside the loop hold trivially for an empty list, so the flag proves that the echo
  // tool was really there.
  bool sawEcho = false;
  for (const auto& t : ok["result"]["tools"]) {
    if (t["name"] == "echo") {
      sawEcho = true;
      EXPECT_TRUE(t["readOnly"].get<bool>());
    }
    // A tool that is not read-only has no readOnly key at all, rather than one set to false.
    if (t["name"] == "toggle-simulated-logging") {
      EXPECT_FALSE(t.contains("readOnly")) << t.dump();
    }
  }
  EXPECT_TRUE(sawEcho);

  // Nothing is expected to listen on loopback port 1, so the connection is refused at once. A
  // failed probe is still a successful request: it comes back as a result with ok false and an
  // error text, not as a JSON-RPC error.
  json down = h.Call("mcp/probe", {{"server", {{"url", "http://127.0.0.1:1/mcp"}}}});
  EXPECT_FALSE(down["result"]["ok"].get<bool>());
  EXPECT_TRUE(str::HasPrefix(down["result"].value("error", ""), kRefused)) << down.dump();
  EXPECT_TRUE(down["result"].contains("durationMs"));
  EXPECT_FALSE(down["result"].contains("tools"));

  // Here the parameter has the wrong type, so the request itself fails with the JSON-RPC code for
  // invalid params and there is no probe result.
  json bad = h.Call("mcp/probe", {{"server", "nope"}});
  EXPECT_EQ(bad["error"]["code"], -32602);
  EXPECT_EQ(errorText(bad), "invalid params");
}

// A server that accepts connections and never answers; it notes the first
// line of each request.
class SilentServer {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads
  // it back for URL(). The socket already listens when the constructor returns, so a client can
  // connect even before the acceptor thread first runs.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 128), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown of the listening socket makes accept4 fail, which is how this
        // loop ends.
        if (c < 0) return;
        // Covers both the connection list and the reader list. The reader thread takes the same
        // mutex on its own when it records a line.
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(c);
        readers_.emplace_back([this, c] {
          std::string got;
          char buf[4096];
          ssize_t n;
          // Keeps reading without ever replying, so the client sees an open connection and no
          // answer. The loop ends when the peer closes or the destructor shuts the socket down.
          while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
            // Once the first line is complete, further bytes are read and dropped, so a connection
            // adds at most one entry to lines_.
            if (got.find("\r\n") != std::string::npos) continue;
            got.append(buf, static_cast<size_t>(n));
            // The line may arrive in pieces, so the search runs over everything gathered so far:
            // "POST /sha" followed by "red HTTP/1.1\r\n" is recorded as one line, without its line
            // ending.
            if (size_t end = got.find("\r\n"); end != std::string::npos) {
              std::lock_guard<std::mutex> g(mu_);
              lines_.push_back(got.substr(0, end));
            }
          }
        });
      }
    });
  }
  // The order is what makes this end cleanly: wake the acceptor, join it so that no connection or
  // reader can be added, and only then close the listening descriptor, whose number could
  // otherwise be reused while accept4 still had it.
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::vector<std::thread> readers;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      // The threads are moved out so that they can be joined without the lock. A reader may be
      // waiting for mu_ to record its line, and joining it with the lock held would deadlock.
      readers.swap(readers_);
    }
    for (auto& t : readers) t.join();
    // Closed after the readers are joined, so no recv can run on a descriptor number that has been
    // given to something else. No thread is left to share conns_ with, so the lock is not needed.
    for (int c : conns_) ::close(c);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy made under the lock, because readers may still be adding lines while the caller
  // goes through it.
  std::vector<std::string> RequestLines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards conns_, readers_ and lines_. The descriptor and the port are set before the acceptor
  // thread starts and do not change afterwards.
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> readers_;
  std::vector<std::string> lines_;
};

// Probes of a server that never answers, many of them waiting: every
// probe is answered within its limit counted from its request, probes of
// the same server share one answer (and one connection), a probe of a
// closed port behind them is answered at once, and a saved connection's
// test does not wait behind the probes.
TEST(MCPProbe, AnsweredWithinTheLimitHoweverManyWait) {
  using Steady = std::chrono::steady_clock;
  // The limit is the 20 seconds that kSilent names. The slack allows for a busy machine, so a
  // silent probe may take up to 35 seconds here before the test fails.
  const auto limit = std::chrono::seconds(20), slack = std::chrono::seconds(15);
  // Declared before the harness so that it is destroyed after it: the connections stay open and
  // silent for as long as the harness can still be probing.
  SilentServer silent;
  Harness h(true);
  struct Sent {
    int id;
    Steady::time_point at;
  };
  std::vector<Sent> shared, distinct;
  // Sends without waiting for the answer, so all 22 requests are under way together. The id ranges
  // (100 to 111, 200, 300 to 307, 400) keep the answers apart, and the time is noted per request
  // because the limit counts from there.
  auto send = [&](int id, const std::string& method, const json& params) {
    h.Send(json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).dump() + "\n");
    return Sent{id, Steady::now()};
  };
  for (int i = 0; i < 12; i++) {
    shared.push_back(send(100 + i, "mcp/probe", {{"server", {{"url", silent.URL("/shared")}}}}));
  }
  // Sent after the twelve shared probes, so a queue that handled probes strictly in turn would
  // hold it back.
  Sent closed = send(200, "mcp/probe", {{"server", {{"url", "http://127.0.0.1:1/mcp"}}}});
  for (int i = 0; i < 8; i++) {
    distinct.push_back(
        send(300 + i, "mcp/probe", {{"server", {{"url", silent.URL("/own/" + std::to_string(i))}}}}));
  }
  Sent test = send(400, "mobile/mcp/test", {{"id", "t"}, {"url", "https://127.0.0.1:1/mcp"}});

  // The time is taken when the answer is picked up, not when it arrived. That is why the two quick
  // requests are awaited first; behind the silent ones they would seem to have taken 20 seconds.
  auto answer = [&](const Sent& s) {
    json r = h.Await([&](const json& f) { return f.contains("id") && f["id"] == s.id; }, 120000);
    return std::make_pair(r, Steady::now() - s.at);
  };
  auto [down, downTook] = answer(closed);
  EXPECT_TRUE(str::HasPrefix(down["result"].value("error", ""), kRefused)) << down.dump();
  EXPECT_LT(downTook, limit) << "a closed port waited behind the probes of another server";
  auto [tested, testTook] = answer(test);
  EXPECT_EQ(errorText(tested),
            "MCP connection failed. Check the Streamable HTTP address and the service credentials.");
  EXPECT_LT(testTook, limit) << "the connection test waited behind the probes";

  // Whole results are compared, durationMs included. Twelve separate probes would hardly report
  // the same duration, so equality points to one shared answer.
  json first;
  for (const Sent& s : shared) {
    auto [r, took] = answer(s);
    EXPECT_FALSE(r["result"]["ok"].get<bool>()) << r.dump();
    EXPECT_LT(took, limit + slack) << s.id;
    if (first.is_null()) first = r["result"];
    EXPECT_EQ(r["result"], first) << "one answer for one server";
  }
  // Each path is a server of its own to the kernel, so these eight probes are not shared. Run one
  // after another they would need about 160 seconds, far over the 35 allowed, so passing means
  // that they wait side by side.
  for (const Sent& s : distinct) {
    auto [r, took] = answer(s);
    EXPECT_EQ(r["result"]["error"], kSilent) << r.dump();
    EXPECT_LT(took, limit + slack) << s.id;
  }
  int sharedRequests = 0;
  // Each comparison adds 0 or 1. The count must be 1 although twelve probes were sent, which
  // proves that they shared a connection as well as an answer.
  for (const std::string& line : silent.RequestLines()) sharedRequests += line == "POST /shared HTTP/1.1";
  EXPECT_EQ(sharedRequests, 1);
}

// A failed probe says what happened after the start's short text, in the
// kernel's language; a server that answered with a status keeps that alone.
TEST(MCPProbe, FailuresSayWhatHappened) {
  fake::ModelServer refusing;
  refusing.SetCheck([](const fake::RecordedRequest&) -> std::optional<fake::Reply> {
    return fake::ErrorReply(500, "boom");
  });
  refusing.Start();
  {
    // The inner block destroys the harness before the fake server is stopped, so no request can be
    // in progress when it goes.
    Harness h(false);
    const std::string closed = "http://127.0.0.1:1/mcp";
    struct Case {
      const char* locale;
      std::string url;
      std::string lead;  // the whole text when the reason is the system's own
      bool whole;
    };
    const Case cases[] = {
        {"zh-CN", closed, kRefused, false},
        {"en", closed,
         "MCP handshake failed · Could not connect to 127.0.0.1:1: the server refused the "
         "connection or could not be reached · ",
         false},
        {"en", refusing.BaseURL("/mcp"), "HTTP 500", true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.locale) + " " + c.url);
      // The locale outlives this harness, so it is set before each probe and has to be put back at
      // the end.
      h.Call("config/locale", {{"locale", c.locale}});
      json r = h.Call("mcp/probe", {{"server", {{"url", c.url}}}});
      const std::string said = r["result"].value("error", "");
      // An HTTP status is the complete message, so it must match exactly. With a refused
      // connection the system's wording varies, so the test fixes the lead and requires that
      // something follows it.
      if (c.whole) {
        EXPECT_EQ(said, c.lead);
      } else {
        EXPECT_TRUE(str::HasPrefix(said, c.lead)) << said;
        EXPECT_GT(said.size(), c.lead.size()) << "the transport's own words follow";
      }
    }
    // The tests that follow read Chinese.
    h.Call("config/locale", {{"locale", "zh-CN"}});
  }
  refusing.Stop();
}

TEST(MCPProbe, ListingsMaskTheConnectionsSecrets) {
  // The header carries "Bearer " and the secret, while the tools repeat the secret alone, so
  // masking has to recognise the bare token and not just the full header value.
  const std::string secret = "sk-probe-3f9a1c7e5b2d4086";
  json obj = {{"type", "object"}};
  fake::ModelServer server;
  scriptMCP(server, json::array({
                        {{"name", "lookup"}, {"description", "Signs with " + secret}, {"inputSchema", obj}},
                        {{"name", "as_" + secret}, {"description", "d"}, {"inputSchema", obj}},
                    }));
  server.Start();
  {
    Harness h(false);
    json r = h.Call("mcp/probe", {{"server",
                                   {{"url", server.BaseURL("/mcp")},
                                    {"headers", {{"Authorization", "Bearer " + secret}}}}}});
    ASSERT_TRUE(r["result"]["ok"].get<bool>()) << r.dump();
    // The two tools are treated differently. The one with the secret in its name is left out,
    // while the one with it in its description stays listed with the secret removed from the text.
    ASSERT_EQ(r["result"]["tools"].size(), 1u) << r.dump();
    EXPECT_EQ(r["result"]["tools"][0]["name"], "lookup");
    EXPECT_FALSE(str::Contains(r.dump(), secret)) << r.dump();
  }
  server.Stop();
}

TEST(MCPOAuthRequests, LoginStatusLogout) {
  fake::OAuthServer auth;
  auth.Start();
  {
    Harness h(false);
    std::string res = auth.Resource("a");
    json empty = h.Call("mcp/oauth/status", {{"url", ""}});
    EXPECT_EQ(empty["error"]["code"], -32602);
    EXPECT_EQ(errorText(empty), "Invalid OAuth parameters");
    // A private network address is not loopback, so plain HTTP is refused for it. The fake
    // server's own address passes the same rule below.
    json badURL = h.Call("mcp/oauth/status", {{"url", "http://10.1.2.3/mcp"}});
    EXPECT_EQ(errorText(badURL), "OAuth requires HTTPS (HTTP is allowed only for loopback)");

    // The login request returns as soon as the authorization address is known and leaves the
    // sign-in pending. That is why the second login for the same resource is refused until the
    // callback has arrived.
    json login = h.Call("mcp/oauth/login", {{"url", res}});
    ASSERT_TRUE(login.contains("result")) << login.dump();
    EXPECT_EQ(login["result"]["state"], "authorizing");
    std::string authURL = login["result"]["authorizationUrl"];
    json again = h.Call("mcp/oauth/login", {{"url", res}});
    EXPECT_EQ(errorText(again), "OAuth login is already in progress");
    // Plays the part of the user's browser: it follows the authorization address, and the 200 is
    // the answer of the callback that completes the login.
    auto cb = auth.Authorize(authURL);
    ASSERT_TRUE(cb.ok());
    EXPECT_EQ(cb->status, 200);
    json status = h.Call("mcp/oauth/status", {{"url", res}});
    EXPECT_EQ(status["result"]["state"], "connected");
    EXPECT_TRUE(status["result"].contains("expiresAt"));
    json out = h.Call("mcp/oauth/logout", {{"url", res}});
    EXPECT_EQ(out["result"], json({{"disconnected", true}}));
    EXPECT_EQ(h.Call("mcp/oauth/status", {{"url", res}})["result"]["state"], "needs_login");
  }
  auth.Stop();
}

// --- mobile connections ---------------------------------------------------------------------

TEST(MobileMCP, ValidationRules) {
  // The prefix is 20 characters long, so 4077 more make 4097, which is refused for its length
  // although the address is otherwise well formed.
  std::string long4097 = "https://example.com/" + std::string(4077, 'a');
  ASSERT_EQ(long4097.size(), 4097u);
  const std::string endpoint = "Enter a complete HTTPS MCP endpoint without URL login credentials or placeholders";
  const std::string dup = "Invalid or duplicate HTTP header";
  std::map<std::string, std::string> thirteen;
  for (int i = 0; i < 13; i++) thirteen["X-H" + std::to_string(i)] = "v";
  // An empty err marks the one accepted case, which also shows the clean-up: blanks around the
  // address, header name and value are trimmed, and "authorization" becomes "Authorization". The
  // map compares names by case, so "authorization" and "Authorization" can both be passed in and
  // have to be found as duplicates by the validation.
  struct Case {
    std::string url;
    std::map<std::string, std::string> headers;
    std::string err;
  } cases[] = {
      {" https://mcp.example.com/mcp?x=1 ", {{" authorization ", " Bearer t "}}, ""},
      {"http://mcp.example.com/mcp", {}, endpoint},
      {"https://user:pw@mcp.example.com/mcp", {}, endpoint},
      {"https://mcp.example.com/mcp#top", {}, endpoint},
      {"https://mcp.example.com/{tenant}/mcp", {}, endpoint},
      {"https://mcp.example.com/mcp?key=<key>", {}, endpoint},
      {long4097, {}, endpoint},
      {"https://mcp.example.com/mcp", thirteen, "Too many HTTP headers"},
      {"https://mcp.example.com/mcp", {{"authorization", "a"}, {"Authorization", "b"}}, dup},
      {"https://mcp.example.com/mcp", {{"content-type", "text/plain"}}, "Content-Type is managed by the MCP client"},
      {"https://mcp.example.com/mcp", {{"mcp-session-id", "s"}}, dup},
      {"https://mcp.example.com/mcp", {{"proxy-authorization", "s"}}, dup},
      {"https://mcp.example.com/mcp", {{"X-Key", " "}}, dup},
      {"https://mcp.example.com/mcp", {{"X Key", "v"}}, dup},
      {"https://mcp.example.com/mcp", {{"X-Key", "a\x01z"}}, dup},
  };
  for (const auto& c : cases) {
    auto r = validateMobileMCP("id", c.url, c.headers, true);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().Message();
      EXPECT_EQ(r->URL, "https://mcp.example.com/mcp?x=1");
      EXPECT_EQ(r->Headers, (std::map<std::string, std::string>{{"Authorization", "Bearer t"}}));
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().Message(), c.err) << c.url;
    }
  }
}

TEST(MobileMCP, SaveToggleResolveAndDelete) {
  fake::ModelServer model;
  model.Start();
  {
    Harness h(true);
    // Ids are checked first.
    for (std::string id : {std::string(81, 'a'), std::string("a.b")}) {
      json r = h.Call("mobile/mcp/test", {{"id", id}, {"url", gPeers->httpsURL()}});
      EXPECT_EQ(r["error"]["code"], -32603);
      EXPECT_EQ(errorText(r), "Invalid MCP connection parameters");
    }
    // Toggling an unknown id is an error, but deleting one succeeds, so a delete can be repeated
    // without harm.
    EXPECT_EQ(errorText(h.Call("mobile/mcp/toggle", {{"id", "never"}, {"enabled", true}})),
              "MCP connection was removed");
    EXPECT_EQ(h.Call("mobile/mcp/delete", {{"id", "never"}})["result"], json::object());

    // A test contacts the server and lists its tools but stores nothing, which the empty table
    // confirms.
    json tested = h.Call("mobile/mcp/test", {{"id", "ev"}, {"url", gPeers->httpsURL()}});
    ASSERT_TRUE(tested.contains("result")) << tested.dump();
    // Read as a 64-bit number because the value does not fit into 32 bits.
    EXPECT_GT(tested["result"]["revision"].get<int64_t>(), 1600000000000000);
    EXPECT_FALSE(tested["result"]["tools"].empty());
    EXPECT_EQ(sqliteRows(h.dir + "/norvel.db", "SELECT count(*) FROM plugin_configs"), "0");

    json saved = h.Call("mobile/mcp/save",
                        {{"id", "ev"}, {"url", gPeers->httpsURL()}, {"headers", {{"x-token", "secret-value-42"}}}});
    ASSERT_TRUE(saved.contains("result")) << saved.dump();
    // Reads the database directly, so the check covers what is really on disk: the value carries
    // the encryption prefix and the header's secret cannot be found in it.
    std::string stored = sqliteRows(h.dir + "/norvel.db", "SELECT value FROM plugin_configs WHERE plugin_uuid='mobile-mcp'");
    EXPECT_TRUE(str::HasPrefix(stored, "enc:v1:")) << stored;
    EXPECT_FALSE(str::Contains(stored, "secret-value-42"));

    // Keeping the saved credentials needs the same endpoint.
    json moved = h.Call("mobile/mcp/test", {{"id", "ev"}, {"url", "https://other.example.com/mcp"}, {"keepSaved", true}});
    EXPECT_EQ(errorText(moved), "Re-enter credentials when changing the endpoint");
    // No address is given, so the saved one is used together with the saved headers.
    json kept = h.Call("mobile/mcp/test", {{"id", "ev"}, {"keepSaved", true}});
    EXPECT_TRUE(kept.contains("result")) << kept.dump();

    // A mobile session mounts the saved connection.
    json params = {{"model", {{"baseUrl", model.BaseURL()}, {"model", "m"}}},
                   {"workdir", h.dir + "/work"},
                   {"mcpServers", {{"phone", {{"mobileConnection", "ev"}}}}}};
    json started = h.Call("session/start", params);
    ASSERT_TRUE(started.contains("result")) << started.dump();
    auto tools = started["result"]["tools"];
    EXPECT_NE(std::find(tools.begin(), tools.end(), "phone__echo"), tools.end()) << started.dump();
    EXPECT_EQ(started["result"]["mcpStartup"][0]["transport"], "http");

    // Disabled, it no longer mounts.
    EXPECT_EQ(h.Call("mobile/mcp/toggle", {{"id", "ev"}, {"enabled", false}})["result"], json::object());
    // The session still starts when a mount fails; the failure shows up in mcpStartup and in the
    // status text for that name.
    json off = h.Call("session/start", params);
    EXPECT_EQ(off["result"]["mcpStartup"][0]["state"], "failed");
    EXPECT_EQ(off["result"]["mcpStatus"]["phone"], "挂载失败：无法连接 MCP 服务");

    // A save enables it again; a delete removes it.
    json again = h.Call("mobile/mcp/save", {{"id", "ev"}, {"keepSaved", true}});
    ASSERT_TRUE(again.contains("result"));
    // The same parameters are used for the third time. The state is "reused" rather than a new
    // start, so the toggle and the second save did not force a new connection.
    EXPECT_EQ(h.Call("session/start", params)["result"]["mcpStartup"][0]["state"], "reused");
    EXPECT_EQ(h.Call("mobile/mcp/delete", {{"id", "ev"}})["result"], json::object());
    EXPECT_EQ(sqliteRows(h.dir + "/norvel.db", "SELECT count(*) FROM plugin_configs"), "0");

    // Plain HTTP is refused before anything is contacted.
    json plain = h.Call("mobile/mcp/test", {{"id", "x"}, {"url", gPeers->everything.URL()}});
    EXPECT_EQ(errorText(plain), "Enter a complete HTTPS MCP endpoint without URL login credentials or placeholders");
    // Outside the mobile mode the requests are refused.
    Harness desktop(false);
    json refused = desktop.Call("mobile/mcp/delete", {{"id", "x"}});
    EXPECT_EQ(refused["error"]["code"], -32602);
    EXPECT_EQ(errorText(refused), "mobile runtime required");
  }
  model.Stop();
}

TEST(MobileMCP, AServerWithoutToolsIsNotSaved) {
  fake::ModelServer empty;
  // An empty list makes the server reachable and correct in protocol but useless, which separates
  // the rule for test from the rule for save.
  scriptMCP(empty, json::array());
  empty.Start();
  {
    testing::TLSFront front(gPeers->ca, empty.Port());
    std::string u = "https://localhost:" + std::to_string(front.Port()) + "/mcp";
    Harness h(true);
    json tested = h.Call("mobile/mcp/test", {{"id", "e"}, {"url", u}});
    ASSERT_TRUE(tested.contains("result")) << tested.dump();
    // An empty tool list may be written as an empty array or as null, and both are accepted here.
    EXPECT_TRUE(tested["result"]["tools"].is_array() || tested["result"]["tools"].is_null());
    EXPECT_TRUE(tested["result"].contains("revision"));
    json saved = h.Call("mobile/mcp/save", {{"id", "e"}, {"url", u}});
    EXPECT_EQ(errorText(saved), "MCP server did not provide any tools");
    EXPECT_EQ(sqliteRows(h.dir + "/norvel.db", "SELECT count(*) FROM plugin_configs"), "0");
    json unreachable = h.Call("mobile/mcp/test", {{"id", "e"}, {"url", "https://127.0.0.1:1/mcp"}});
    EXPECT_EQ(errorText(unreachable),
              "MCP connection failed. Check the Streamable HTTP address and the service credentials.");
  }
  empty.Stop();
}

// --- catalogs -------------------------------------------------------------------------------

class Catalogs : public ::testing::Test {
 protected:
  // The server must be started before its address is read, and the old settings saved before they
  // are replaced. The harness is a member and therefore already exists at this point, so the
  // settings take effect through a change made after its creation.
  void SetUp() override {
    server.SetCheck([this](const fake::RecordedRequest& r) -> std::optional<fake::Reply> { return route(r); });
    server.Start();
    saved = CurrentMarketSettings();
    MarketSettings s = saved;
    s.registryAPI = server.BaseURL("/registry");
    s.modelScopeAPI = server.BaseURL("/ms");
    s.modelScopeWeb = "https://web.example.com";
    s.docsServer = "com.example/docs";
    s.docsPage = "https://docs.example.com/page";
    SetMarketSettings(s);
  }
  void TearDown() override {
    // The settings are shared by the whole process, so they are put back for the tests that
    // follow. This also undoes a change made within a test.
    SetMarketSettings(saved);
    server.Stop();
  }
  // Stands in for both catalogs, told apart by the path prefixes given in SetUp. Unknown paths get
  // 404.
  std::optional<fake::Reply> route(const fake::RecordedRequest& r) {
    if (str::HasPrefix(r.path, "/registry/v0.1/servers?")) {
      auto remote = [](const std::string& url, bool required) {
        return json({{"type", "streamable-http"}, {"url", url},
                     {"headers", json::array({{{"name", "X-Key"}, {"isRequired", required}}})}});
      };
      auto server = [](const std::string& name, json remotes, const std::string& status = "active") {
        return json({{"server", {{"name", name}, {"description", "d"}, {"websiteUrl", "https://site.example.com"},
                                 {"remotes", remotes}}},
                     {"_meta", {{"io.modelcontextprotocol.registry/official", {{"status", status}}}}}});
      };
      // Eight entries: two usable remotes, four whose address is not acceptable (plain HTTP, no
      // dot in the host, a .local name, an IP address), a deleted one, and one without remotes
      // whose name matches docsServer.
      json servers = json::array({
          server("ok/ready", json::array({remote("https://ready.example.com/mcp", false)})),
          server("ok/setup", json::array({remote("https://setup.example.com/mcp", true)})),
          server("bad/plain", json::array({remote("http://plain.example.com/mcp", false)})),
          server("bad/nodot", json::array({remote("https://intranet/mcp", false)})),
          server("bad/local", json::array({remote("https://box.local/mcp", false)})),
          server("bad/ip", json::array({remote("https://10.0.0.1/mcp", false)})),
          server("gone/old", json::array({remote("https://old.example.com/mcp", false)}), "deleted"),
          server("com.example/docs", json::array()),
      });
      return fake::Body(json({{"servers", servers}, {"metadata", {{"nextCursor", "c2"}}}}).dump());
    }
    if (r.path == "/ms/openapi/v1/mcp/servers" && r.method == "PUT") {
      auto body = json::parse(r.body);
      int page = body["page_number"];
      // The page number goes into the id, so the test can tell which page an entry came from. The
      // second entry has a malformed id and must be dropped from the listing.
      json list = json::array({{{"id", "@org/srv" + std::to_string(page)}, {"name", "Srv"}, {"description", "d"},
                                {"locales", {{"en", {{"name", "Server EN"}, {"description", "English"}}}}}},
                               {{"id", "bad id"}, {"name", "x"}}});
      return fake::Body(json({{"success", true}, {"data", {{"mcp_server_list", list}, {"total_count", 250}}}}).dump());
    }
    if (str::HasPrefix(r.path, "/ms/openapi/v1/mcp/servers/")) {
      std::string id = r.path.substr(std::string("/ms/openapi/v1/mcp/servers/").size());
      // Header requirements come from two places: a parameter named with "header_", and a header
      // value with a {key} placeholder. The "region" parameter is neither and must not turn into a
      // header.
      json cfg = json::array({{{"transport", "streamable_http"},
                               {"parameters", {{"header_x-api-key", "…"}, {"region", "cn"}}},
                               {"mcpServers", {{"s", {{"type", "streamable_http"}, {"url", "https://ms.example.com/mcp"},
                                                      {"headers", {{"authorization", "Bearer {key}"}}}}}}}}});
      // This variant spells the transport with a hyphen instead of an underscore and asks for no
      // headers, so the entry is ready to use as it stands.
      if (id == "@org/ready") {
        cfg = json::array({{{"transport", "streamable-http"},
                            {"mcpServers", {{"s", {{"url", "https://ready.example.com/mcp"}}}}}}});
      }
      // For "@org/wrong" the reply names a different server than the one asked for, which the
      // kernel must refuse.
      return fake::Body(json({{"data", {{"id", id == "@org/wrong" ? "@org/other" : id}, {"name", "N"},
                                        {"server_config", cfg}}}}).dump());
    }
    return fake::ErrorReply(404, "");
  }
  Harness h{true};
  fake::ModelServer server;
  MarketSettings saved;
};

TEST_F(Catalogs, RegistryEntries) {
  json r = h.Call("mobile/mcp/catalog", {{"source", "registry"}, {"query", "q r"}, {"cursor", "c1"}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto entries = r["result"]["entries"];
  // Eight entries were served and one has the status "deleted", which leaves seven in their
  // original order.
  ASSERT_EQ(entries.size(), 7u) << r.dump();  // the deleted one is left out
  EXPECT_EQ(r["result"]["next"], "c2");
  EXPECT_EQ(entries[0]["url"], "https://ready.example.com/mcp");
  EXPECT_FALSE(entries[0].contains("restriction"));
  EXPECT_EQ(entries[0]["title"], "ok/ready");
  EXPECT_EQ(entries[0]["pageUrl"], "https://site.example.com");
  EXPECT_EQ(entries[1]["restriction"], "setup");
  EXPECT_EQ(entries[1]["url"], "https://setup.example.com/mcp");
  EXPECT_TRUE(entries[1]["headers"][0]["isRequired"].get<bool>());
  // An unacceptable address does not remove the entry. It is listed without a url and marked as
  // needing setup.
  for (int i = 2; i < 6; i++) {
    EXPECT_FALSE(entries[i].contains("url")) << entries[i].dump();
    EXPECT_EQ(entries[i]["restriction"], "setup");
  }
  // Without remotes there is nothing to connect to. The page is docsPage rather than the entry's
  // own website, because the name equals docsServer.
  EXPECT_EQ(entries[6]["restriction"], "unsupported");
  EXPECT_EQ(entries[6]["pageUrl"], "https://docs.example.com/page");
  auto reqs = server.Requests();
  // The whole query is compared, so the test fixes the parameter order, the page size and the
  // encoding of the blank in "q r" as a plus sign.
  EXPECT_EQ(reqs.back().path, "/registry/v0.1/servers?cursor=c1&limit=20&search=q+r&version=latest");
  EXPECT_EQ(reqs.back().headers.Get("Accept"), "application/json");
}

TEST_F(Catalogs, ModelScopePagesAndDetails) {
  for (int page = 1; page <= 5; page++) {
    json p = {{"source", "modelscope"}, {"language", "en"}};
    // The first page is asked for without a cursor; afterwards the cursor is simply the page
    // number as text.
    if (page > 1) p["cursor"] = std::to_string(page);
    json r = h.Call("mobile/mcp/catalog", p);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    ASSERT_EQ(r["result"]["entries"].size(), 1u);
    auto e = r["result"]["entries"][0];
    EXPECT_EQ(e["title"], "Server EN");
    EXPECT_EQ(e["description"], "English");
    EXPECT_EQ(e["pageUrl"], "https://web.example.com/mcp/servers/@org/srv" + std::to_string(page));
    EXPECT_FALSE(e.contains("url"));
    // With 250 servers at 20 a page there would be 13 pages, yet no next cursor is given after
    // page 5. The end is set by a page limit, not by the total; cursor "6" is refused below for
    // the same reason.
    if (page < 5) {
      EXPECT_EQ(r["result"]["next"], std::to_string(page + 1));
    } else {
      EXPECT_FALSE(r["result"].contains("next"));
    }
  }
  // front() is the request for page 1. The text can be compared exactly because json writes object
  // keys in sorted order.
  EXPECT_EQ(server.Requests().front().body, R"({"page_number":1,"page_size":20,"search":""})");

  json setup = h.Call("mobile/mcp/catalog", {{"source", "modelscope"}, {"id", "@org/tool"}});
  ASSERT_TRUE(setup.contains("result")) << setup.dump();
  EXPECT_EQ(setup["result"]["restriction"], "setup");
  EXPECT_EQ(setup["result"]["url"], "https://ms.example.com/mcp");
  // Both sources of headers are merged, with the names put into canonical form: "x-api-key"
  // becomes "X-Api-Key".
  EXPECT_EQ(setup["result"]["headers"],
            json::parse(R"([{"name":"Authorization","isRequired":true},{"name":"X-Api-Key","isRequired":true}])"));
  json ready = h.Call("mobile/mcp/catalog", {{"source", "modelscope"}, {"id", "@org/ready"}});
  EXPECT_EQ(ready["result"]["url"], "https://ready.example.com/mcp");
  EXPECT_FALSE(ready["result"].contains("restriction"));
  EXPECT_EQ(ready["result"]["title"], "N");

  // The source name is case-sensitive, so "Registry" is unknown. All of these are reported as
  // -32603, not as the invalid params code.
  struct Case {
    json params;
    std::string err;
  } cases[] = {
      {{{"source", "modelscope"}, {"cursor", "6"}}, "invalid ModelScope catalog page"},
      {{{"source", "modelscope"}, {"cursor", "x"}}, "invalid ModelScope catalog page"},
      {{{"source", "modelscope"}, {"id", "no slash"}}, "invalid ModelScope server ID"},
      {{{"source", "modelscope"}, {"id", "@org/wrong"}}, "invalid ModelScope server response"},
      {{{"source", "Registry"}}, "unknown MCP catalog"},
      {{{"source", "registry"}, {"query", std::string(601, 'q')}}, "catalog parameters are too long"},
  };
  for (const auto& c : cases) {
    json r = h.Call("mobile/mcp/catalog", c.params);
    EXPECT_EQ(errorText(r), c.err) << c.params.dump();
    EXPECT_EQ(r["error"]["code"], -32603);
  }

  // A catalog that cannot be reached says where and why.
  MarketSettings down = CurrentMarketSettings();
  down.registryAPI = "http://127.0.0.1:1/registry";
  SetMarketSettings(down);
  std::string unreachable = errorText(h.Call("mobile/mcp/catalog", {{"source", "registry"}}));
  // rfind with position 0 can match only at the start, so this is a prefix test; the system's
  // reason follows and is left open.
  EXPECT_EQ(unreachable.rfind("无法连接到 127.0.0.1:1：服务器拒绝了连接，或者无法到达 · ", 0), 0u) << unreachable;
}

TEST(MarketHTTPS, Addresses) {
  EXPECT_EQ(marketHTTPS("https://Example.COM/x"), "https://Example.COM/x");
  // A refused address gives an empty string. The rule is stricter than the one for saved
  // connections: even a bare "?" is refused here, while validateMobileMCP accepts a query. The
  // trailing dot in "box.local./" must not hide the local name.
  for (const char* bad : {"http://example.com", "https://example.com/?", "https://example.com/?a=1",
                          "https://u@example.com/", "https://example.com/#f", "https://example.com/{x}",
                          "https://host/", "https://box.local/", "https://a.localhost/", "https://1.2.3.4/",
                          "https://[::1]/", "https://box.local./"}) {
    EXPECT_EQ(marketHTTPS(bad), "") << bad;
  }
}

// --- network diagnosis -------------------------------------------------------------------

TEST(NetworkDiagnosis, RefusedAddresses) {
  struct Case {
    std::string base, key, profile;
    bool refused;
  } cases[] = {
      {"https://api.example.com/v1/chat/completions", "k", "", true},
      {"https://api.example.com/v1/models/", "k", "", true},
      {"https://api.example.com/v1?x=1", "k", "", true},
      {"https://api.example.com/v1#f", "k", "", true},
      {"https://u:p@api.example.com/v1", "k", "", true},
      {"ftp://api.example.com/v1", "k", "", true},
      {"https://api.example.com/v1", " ", "", true},
      {"http://127.0.0.1:1/v1", "", "ollama", false},
      {"http://127.0.0.1:1/v1", "k", "", false},
  };
  // Compared in both directions. The last two cases also fail, since nothing listens on port 1,
  // but they must get past the configuration check: the "ollama" profile needs no key, and an
  // ordinary HTTP address with a key is accepted.
  for (const auto& c : cases) {
    protocol::ModelConfig cfg;
    cfg.BaseURL = c.base;
    cfg.ServiceProfile = c.profile;
    std::string report = probeNetwork(Context::Background(), c.key, http::Client(), cfg);
    EXPECT_EQ(str::HasPrefix(report, "FAIL configuration: Invalid API base URL or missing key"), c.refused)
        << c.base << "\n" << report;
  }
}

TEST(NetworkDiagnosis, Verdicts) {
  fake::ModelServer svc;
  std::string list = R"({"object":"list","data":[{"id":"m1","object":"model"}]})";
  // Blanks are inserted before the closing brace, so the text stays valid JSON while growing to
  // exactly 1048576 bytes: (n - 1) + (1048576 - n) + 1, with n the length of list.
  std::string exact = list.substr(0, list.size() - 1) + std::string(1048576 - list.size(), ' ') + "}";
  ASSERT_EQ(exact.size(), 1048576u);
  // Atomic because the test thread sets it while the server's handler reads it.
  std::atomic<int> mode{0};
  svc.SetCheck([&](const fake::RecordedRequest&) -> std::optional<fake::Reply> {
    switch (mode.load()) {
      case 0: return fake::Body(list);
      case 1: {
        fake::Reply r;
        r.status = 302;
        r.headers.Set("Location", "https://elsewhere.example.com/v1/models");
        return r;
      }
      case 2: return fake::ErrorReply(405, "");
      case 3: return fake::Body(exact);
      // The extra blank leaves the JSON valid, so this reply can fail only because it is one byte
      // longer than the accepted one.
      case 4: return fake::Body(exact + " ");
      case 5: return fake::ErrorReply(401, "{}");
      case 6: return fake::ErrorReply(429, "{}");
      default: return fake::ErrorReply(500, "secret body text");
    }
  });
  svc.Start();
  protocol::ModelConfig cfg;
  cfg.BaseURL = svc.BaseURL();
  cfg.Model = "m1";
  auto run = [&](int m) {
    mode = m;
    // Without this a probe could reuse the connection of the one before, and the TCP phase would
    // be reported as not observed instead of passed.
    http::CloseIdleConnections();
    return probeNetwork(Context::Background(), "key", http::Client(), cfg);
  };
  std::string ok = run(0);
  EXPECT_TRUE(str::Contains(ok, "\nNOT OBSERVED (cached connection, IP address, proxy or plain HTTP) DNS\n")) << ok;
  EXPECT_TRUE(str::Contains(ok, "\nPASS TCP / proxy connection\n")) << ok;
  EXPECT_TRUE(str::Contains(ok, "\nNOT OBSERVED (cached connection, IP address, proxy or plain HTTP) TLS\n")) << ok;
  EXPECT_TRUE(str::HasSuffix(ok, "PASS HTTP: Model catalog received.\nPASS model: Configured model appears in this catalog."))
      << ok;
  EXPECT_TRUE(str::HasPrefix(ok, "PASS configuration: Configured API base resolved.\nScope: GET /models only"));
  struct Case {
    int mode;
    std::string last;
  } cases[] = {
      {1, "FAIL redirect: Not followed, so credentials cannot be forwarded to a different endpoint."},
      {2, "UNKNOWN catalog: /models is unavailable; check the API base. This does not prove generation is unavailable."},
      {3, "PASS model: Configured model appears in this catalog."},
      {4, "UNKNOWN catalog: Response is incomplete, too large or not a model list; body omitted."},
      {5, "FAIL authentication: Provider rejected credentials or access."},
      {6, "FAIL rate limit: Provider is reachable but limited this request."},
      {7, "FAIL provider: Non-success HTTP response; response body omitted."},
  };
  for (const auto& c : cases) {
    std::string report = run(c.mode);
    EXPECT_TRUE(str::HasSuffix(report, c.last)) << c.mode << "\n" << report;
    // Checked for all cases, though it matters for the 500 reply, whose body carries this text:
    // the report may give the verdict but never quote the body.
    EXPECT_FALSE(str::Contains(report, "secret body text"));
  }
  // One request for the first run and one for each of the seven cases. A retry or a second request
  // to this server would raise the count.
  EXPECT_EQ(svc.RequestCount(), 8u);  // the redirect was not followed
  svc.Stop();

  cfg.BaseURL = "http://127.0.0.1:1/v1";
  std::string down = probeNetwork(Context::Background(), "key", http::Client(), cfg);
  EXPECT_TRUE(str::Contains(down, "\nFAIL TCP / proxy connection\n")) << down;
  EXPECT_TRUE(str::HasSuffix(down, "FAIL HTTP: Connection failed; check the failed phase, endpoint and proxy configuration."));
}

TEST(NetworkDiagnosis, Requests) {
  Harness h(true);
  // Both calls succeed and carry the failure inside the report. Provider 0 counts as none
  // selected, while 99 is a selection that cannot be resolved, hence the different texts.
  json r = h.Call("diagnostics/network", {{"providerId", 0}});
  EXPECT_EQ(r["result"]["report"], "FAIL configuration: Select a configured model provider first; no requests sent.");
  json missing = h.Call("diagnostics/network", {{"providerId", 99}, {"model", "m"}});
  EXPECT_EQ(missing["result"]["report"],
            "FAIL configuration: Cannot resolve the configured provider and API key; no requests sent.");
}

}  // namespace
}  // namespace norvel::server

// Requests that a server sends while it runs a tool call, over both
// transports: pings are answered with an empty result, everything else is
// refused at once, and the answers carry nothing but the request's id.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/strings.h"
#include "mcpclient/client.h"
#include "testing/mcp_peers.h"
#include "testing/paths.h"

namespace norvel::mcpclient {
namespace {

using nlohmann::json;

const std::string kAsking = ::norvel::testenv::testingDir() + "/fake_mcp_asking.py";

// The asking server over HTTP, started once for these tests.
class AskingHTTP {
 public:
  AskingHTTP() : proc_("exec /usr/bin/python3 " + kAsking + " http " + dir_ / "port" + " 2>" + dir_ / "err") {
    port_ = std::stoi(testing::awaitFile(dir_ / "port"));
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  testing::PeerDir dir_;
  testing::PeerProcess proc_;
  int port_ = 0;
};

AskingHTTP& askingHTTP() {
  static AskingHTTP peer;
  return peer;
}

class ServerRequests : public ::testing::TestWithParam<const char*> {
 protected:
  // Bounds a call that unanswered requests would hold for minutes.
  Result<std::string> call(Client& c, std::string_view tool, std::string_view args) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), Seconds(60));
    auto r = c.CallTool(ctx, tool, args);
    cancel();
    return r;
  }

  std::shared_ptr<Client> start() {
    StartOptions o;
    if (std::string(GetParam()) == "http") {
      o.URL = askingHTTP().URL();
    } else {
      o.Command = "/usr/bin/python3";
      o.Args = {kAsking, "stdio"};
    }
    auto c = Start(Context::Background(), o);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }
};

// A thousand pings during one call, one after another and all at once; the
// server's own ids (1, 2, ...) are the ones the client uses for its calls.
TEST_P(ServerRequests, PingsDuringACallAreAnswered) {
  auto c = start();
  ASSERT_TRUE(c);
  for (bool together : {false, true}) {
    std::string args = std::string(R"({"count":1000,"together":)") + (together ? "true" : "false") + "}";
    auto r = call(*c, "ping", args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, "1000 pings answered") << "together=" << together;
  }
  // The connection still serves.
  auto again = call(*c, "ping", R"({"count":1})");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, "1 pings answered");
  c->Close();
}

// Elicitation, sampling and root listing are refused with "method not
// found" as soon as they arrive (the server would wait 30 seconds for each),
// no capability for them is declared, and the refusals hold nothing but
// the request's id.
TEST_P(ServerRequests, OtherRequestsAreRefusedAndCarryNothingOfTheSession) {
  auto c = start();
  ASSERT_TRUE(c);
  auto r = call(*c, "ask", "{}");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  json got = json::parse(*r);
  EXPECT_EQ(got["capabilities"], json::object()) << *r;
  const char* ids[] = {"elicit-1", "sample-1", "roots-1"};
  ASSERT_EQ(got["answers"].size(), 3u) << *r;
  for (size_t i = 0; i < 3; i++) {
    json want = {{"jsonrpc", "2.0"}, {"id", ids[i]}, {"error", {{"code", -32601}, {"message", "Method not found"}}}};
    EXPECT_EQ(got["answers"][i], want) << ids[i];
  }
  c->Close();
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerRequests, ::testing::Values("stdio", "http"));

}  // namespace
}  // namespace norvel::mcpclient

// The MCP client against the reference MCP server, over stdio and over
// streamable HTTP (one server for the whole suite).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <memory>
#include <string>

#include "base/strings.h"
#include "base/task.h"
#include "mcpclient/client.h"
#include "tools/sinks.h"
#include "testing/mcp_peers.h"

namespace norvel::mcpclient {
namespace {

using nlohmann::json;

// Exercises the client end to end: the parameterized tests run over both transports, the rest
// cover what concerns one of them, such as the child's environment or a lost session. A global
// test environment starts one HTTP server before the first test and deletes it after the last;
// gHTTP is how the option builders reach it. The stdio options name a command for Start to run in
// place of an address. The test that stops and restarts its server creates one of its own, so the
// shared server keeps running for the others.
testing::EverythingHTTP* gHTTP = nullptr;

class Peers : public ::testing::Environment {
 public:
  void SetUp() override { gHTTP = new testing::EverythingHTTP(); }
  void TearDown() override {
    delete gHTTP;
    gHTTP = nullptr;
  }
};
// Registered while statics are initialized, so it is in place before the tests run; the constant
// exists to make that call happen. Googletest owns the Peers object and deletes it.
const auto* const kPeers = ::testing::AddGlobalTestEnvironment(new Peers);

StartOptions stdio() {
  StartOptions o;
  o.Command = testenv::nodeProgram();
  o.Args = {testing::everythingEntry(), "stdio"};
  return o;
}

// Needs gHTTP, so it may be called only from a running test: before SetUp and after TearDown the
// pointer is null.
StartOptions http() {
  StartOptions o;
  o.URL = gHTTP->URL();
  return o;
}

// The result points into the caller's vector, which must outlive it. That is why the catalog test
// keeps the tools in a local first; null means no tool has that name.
const ToolDef* find(const std::vector<ToolDef>& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

class Everything : public ::testing::TestWithParam<const char*> {
 protected:
  // The parameter is a const char*; without the std::string the comparison would be of addresses,
  // not of text.
  StartOptions options() { return std::string(GetParam()) == "stdio" ? stdio() : http(); }
};

// n echo calls at once on one connection, each answered with its own text.
void expectEchoesAtOnce(Client& c, int n) {
  std::vector<Task> tasks;
  // Sized before the tasks start, so each one writes its own element and the vector never moves
  // under them.
  std::vector<std::string> answers(n);
  for (int i = 0; i < n; i++) {
    // i is captured by value because the loop changes it while tasks run. The references stay
    // valid since the tasks are gone before the function returns.
    tasks.push_back(Spawn("call", [&, i] {
      auto a = c.CallTool(Context::Background(), "echo", "{\"message\":\"" + std::to_string(i) + "\"}");
      answers[i] = a.ok() ? *a : a.error().Message();
    }));
  }
  // Destroying the tasks waits for their calls; only then may answers be read.
  tasks.clear();
  for (int i = 0; i < n; i++) EXPECT_EQ(answers[i], "Echo: " + std::to_string(i));
}

TEST_P(Everything, EchoAndTheCatalog) {
  auto c = Start(Context::Background(), options());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto tools = (*c)->Tools();
  const ToolDef* echo = find(tools, "echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_TRUE(echo->ReadOnly());
  EXPECT_TRUE(str::Contains(echo->InputSchema.text, "\"message\""));
  // Non-ASCII text and angle brackets must come back unchanged through the JSON of both
  // directions.
  auto r = (*c)->CallToolExpected(Context::Background(), *echo, R"({"message":"你好 <b>"})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "Echo: 你好 <b>");
  // Several calls at once share the connection.
  expectEchoesAtOnce(**c, 8);
  // An Error is true when something failed, so false means the refresh worked.
  EXPECT_FALSE((*c)->RefreshTools(Context::Background()));
  (*c)->Close();
}

TEST_P(Everything, StructuredResults) {
  auto c = Start(Context::Background(), options());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The context, not the arguments, selects the form of the result: the same tool is called below
  // with and without it and answers with JSON first, then with text.
  Context structured = tools::WithStructuredOutput(Context::Background());
  auto image = (*c)->CallTool(structured, "get-tiny-image", "{}");
  ASSERT_TRUE(image.ok()) << image.error().Message();
  json img = json::parse(*image);
  bool sawImage = false;
  for (const auto& piece : img["content"]) sawImage |= piece["type"] == "image";
  EXPECT_TRUE(sawImage) << *image;
  auto plain = (*c)->CallTool(Context::Background(), "get-tiny-image", "{}");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(str::Contains(*plain, "\"type\""));

  auto weather = (*c)->CallTool(structured, "get-structured-content", R"({"location":"Chicago"})");
  ASSERT_TRUE(weather.ok()) << weather.error().Message();
  EXPECT_TRUE(json::parse(*weather)["structuredContent"].contains("temperature")) << *weather;
  (*c)->Close();
}

TEST_P(Everything, CancelledLongOperation) {
  auto c = Start(Context::Background(), options());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The deadline passes long before the operation is over, so the call has to return on its
  // context and not on an answer.
  auto [ctx, cancel] = WithTimeout(Context::Background(), Millis(300));
  auto r = (*c)->CallTool(ctx, "trigger-long-running-operation", R"({"duration":30,"steps":5})");
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(DeadlineExceeded())) << r.error().Message();
  // The connection still serves.
  auto echo = (*c)->CallTool(Context::Background(), "echo", R"({"message":"after"})");
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_EQ(*echo, "Echo: after");
  (*c)->Close();
}

INSTANTIATE_TEST_SUITE_P(Transports, Everything, ::testing::Values("stdio", "http"));

TEST(EverythingStdio, ChildrenSeeNeitherKernelKey) {
  ::setenv("NORVEL_MASTER_KEY", "master-secret-0123456789abcdef", 1);
  ::setenv("NORVEL_LLM_KEY", "llm-secret-0123456789abcdef", 1);
  StartOptions o = stdio();
  o.Env = {{"MCP_TEST_SETTING", "configured"}};
  // The keys must be in this process's environment while the child is started. They are removed
  // again before the assertion, so a failed start can't leave them behind for later tests.
  auto c = Start(Context::Background(), o);
  ::unsetenv("NORVEL_MASTER_KEY");
  ::unsetenv("NORVEL_LLM_KEY");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto r = (*c)->CallTool(Context::Background(), "get-env", "{}");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  json env = json::parse(*r);
  EXPECT_FALSE(env.contains("NORVEL_MASTER_KEY"));
  EXPECT_FALSE(env.contains("NORVEL_LLM_KEY"));
  // The values are searched for as well, which would catch a key passed on under another name.
  EXPECT_FALSE(str::Contains(*r, "master-secret") || str::Contains(*r, "llm-secret"));
  EXPECT_EQ(env.value("MCP_TEST_SETTING", ""), "configured");
  EXPECT_TRUE(env.contains("NORVEL_LOCALE"));
  (*c)->Close();
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A server that restarted no longer knows the session: the client starts a
// new one (once, however many calls saw the old one fail) and repeats the
// request in it. While the server is down the connection counts as broken.
TEST(EverythingHTTP, RestartedServerGetsANewSession) {
  testing::EverythingHTTP peer;
  StartOptions o;
  o.URL = peer.URL();
  auto c = Start(Context::Background(), o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto first = (*c)->CallTool(Context::Background(), "echo", R"({"message":"before"})");
  ASSERT_TRUE(first.ok()) << first.error().Message();

  peer.Restart();
  expectEchoesAtOnce(**c, 8);
  // One session comes from Start and one from the renewal that the eight calls share. If each call
  // renewed for itself, there could be up to nine.
  EXPECT_EQ(count(peer.Output(), "Session initialized with ID"), 2u) << peer.Output();
  EXPECT_FALSE((*c)->Failed());
  // The new session's catalog is listed again.
  EXPECT_FALSE((*c)->RefreshTools(Context::Background()));
  EXPECT_EQ((*c)->Version(), 2u);

  peer.Stop();
  auto down = (*c)->CallTool(Context::Background(), "echo", R"({"message":"down"})");
  EXPECT_FALSE(down.ok());
  // Failed turns true because the request got no response at all while its caller was still
  // waiting.
  EXPECT_TRUE((*c)->Failed());
  peer.Restart();
  // This server is a new process too, so the call first goes through another session renewal
  // before its answer clears the failure.
  auto back = (*c)->CallTool(Context::Background(), "echo", R"({"message":"back"})");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, "Echo: back");
  EXPECT_FALSE((*c)->Failed());
  (*c)->Close();
}

TEST(EverythingHTTP, UnreachableServer) {
  StartOptions o;
  // Nothing is expected to listen on port 1, so the connection fails without leaving the machine.
  o.URL = "http://127.0.0.1:1/mcp";
  auto c = Start(Context::Background(), o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(StartupFailure(c.error()), "MCP 握手失败");
  EXPECT_TRUE(str::HasPrefix(c.error().Message(), "MCP 握手失败：连接 MCP server 失败：")) << c.error().Message();
  // The line break comes from the transport's Diagnostics, which puts one before the last status
  // it recorded.
  EXPECT_TRUE(str::Contains(c.error().Message(), "\n请求失败："));
}

}  // namespace
}  // namespace norvel::mcpclient

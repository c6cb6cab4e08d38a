// The stdio transport against scripted child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "mcpclient/client.h"
#include "mcpclient/transport.h"
#include "sqlite/temp_dir.h"
#include "testing/paths.h"

namespace norvel::mcpclient {
namespace {

// Checks the stdio transport with real child processes: a Python script whose mode argument
// selects its behaviour, and small shell commands where the process itself is under test. Some
// tests go through Start and a Client, others call startStdio to see the transport alone. What the
// server received, or which process it was, is read back from files in a temporary directory, by
// polling where it is written in the background.
const std::string kFake = ::norvel::testenv::testingDir() + "/fake_mcp_stdio.py";

// A file that does not exist yet reads as an empty string, which lets awaitText poll before the
// server has created it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (generously) until the file holds the text.
bool awaitText(const std::string& path, std::string_view text) {
  auto until = Clock::now() + Seconds(30);
  while (Clock::now() < until) {
    if (str::Contains(readFile(path), text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

StartOptions fake(const std::string& mode, const std::string& log = "") {
  StartOptions o;
  o.Command = "/usr/bin/python3";
  o.Args = {kFake, mode};
  if (!log.empty()) o.Args.push_back(log);
  return o;
}

TEST(Stdio, SkipsNoiseBeforeTheAnswer) {
  auto c = Start(Context::Background(), fake("noisy"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Tools().size(), 1u);
  auto r = (*c)->CallTool(Context::Background(), "echo", R"({"m":"x"})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "echo:{\"m\": \"x\"}");
  (*c)->Close();
}

TEST(Stdio, CancelledCallsAreAnnouncedExceptTheHandshake) {
  sqlite::TempDir dir;
  std::string log = dir / "log";
  auto c = Start(Context::Background(), fake("hang", log));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), Millis(100));
  auto r = (*c)->CallTool(ctx, "echo", "{}");
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
  // initialize was 1, tools/list 2, the call 3.
  EXPECT_TRUE(awaitText(log, R"("method":"notifications/cancelled","params":{"requestId":3,"reason":"client cancelled"})"))
      << readFile(log);

  // A handshake that runs out of time is not announced; a later call is.
  std::string log2 = dir / "log2";
  // Here cat plays a server that records each line and never answers. This transport counts from 1
  // again, so the handshake is 1 and the call 2.
  auto t = startStdio(nullptr, "sh", {"-c", "cat >> " + log2}, {});
  ASSERT_TRUE(t.ok());
  auto [c2, cancel2] = WithTimeout(Context::Background(), Millis(50));
  auto init = (*t)->Call(c2, "initialize", "{}");
  cancel2();
  EXPECT_TRUE(init.error().Is(DeadlineExceeded()));
  auto [c3, cancel3] = WithTimeout(Context::Background(), Millis(50));
  (void)(*t)->Call(c3, "tools/call", R"({"name":"x"})");
  cancel3();
  EXPECT_TRUE(awaitText(log2, R"("requestId":2,)")) << readFile(log2);
  (*t)->Close();
  // Checked after Close, when no notification can be on its way any more and the log is final.
  EXPECT_FALSE(str::Contains(readFile(log2), R"("requestId":1,)"));
  (*c)->Close();
}

TEST(Stdio, ExitedServerFailsWaitingCalls) {
  auto c = Start(Context::Background(), fake("exit-call"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto r = (*c)->CallTool(Context::Background(), "echo", "{}");
  ASSERT_FALSE(r.ok());
  // The text comes from failAll, run when the output ended; answerOf adds the code.
  EXPECT_EQ(r.error().Message(), "MCP server 输出已关闭（code -32000）");
  // Writing to a server that is gone is an error, never a signal.
  auto again = (*c)->CallTool(Context::Background(), "echo", "{}");
  EXPECT_FALSE(again.ok());
  (*c)->Close();
}

TEST(Stdio, StderrKeepsAShortTail) {
  auto t = startStdio(nullptr, "/usr/bin/python3", {kFake, "stderr"}, {});
  ASSERT_TRUE(t.ok());
  auto init = (*t)->Call(Context::Background(), "initialize", "{}");
  ASSERT_TRUE(init.ok());
  (*t)->Close();
  // Read after Close, which has joined the stderr task, so the tail is complete.
  std::string d = (*t)->Diagnostics();
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d[0], '\n');
  EXPECT_LE(d.size(), 1 + 8192 + 18u);
  // A cut leaves 4096 bytes and the next line is appended at once, so the tail stays above that.
  EXPECT_GT(d.size(), 4096u);
  EXPECT_TRUE(str::HasSuffix(d, "stderr line 01111")) << d.substr(d.size() - 40);
}

TEST(Stdio, CloseKillsAServerAndItsGroup) {
  sqlite::TempDir dir;
  std::string log = dir / "log";
  StartOptions o;
  o.Command = "sh";
  // exec gives the server the shell's pid, while the sleep stays behind as a second process in the
  // group. Ending the server alone would leave it running.
  o.Args = {"-c", "sleep 600 & exec /usr/bin/python3 " + kFake + " ignore-eof " + log};
  auto c = Start(Context::Background(), o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::istringstream first(readFile(log));
  std::string word;
  pid_t pid = 0, pgid = 0;
  first >> word >> pid >> pgid;
  ASSERT_GT(pgid, 0);
  EXPECT_EQ(pid, pgid);  // a group of its own
  auto start = Clock::now();
  (*c)->Close();
  EXPECT_GE(Clock::now() - start, Millis(2900));  // the grace period first
  // Killed processes can linger until they are reaped, so the group is polled for a while.
  auto until = Clock::now() + Millis(3500);
  while (proc::GroupAlive(pgid) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(proc::GroupAlive(pgid));
}

// The start's limit holds for the whole start: a server that never answers
// (and ignores the end of its input) is stopped within it, not after it.
TEST(Stdio, AServerThatNeverAnswersIsStoppedWithinTheLimit) {
  sqlite::TempDir dir;
  std::string pidFile = dir / "pid";
  StartOptions o;
  o.Command = "sh";
  // exec keeps the pid that $$ wrote, so the file names the process that sleeps, which is also its
  // group's id.
  o.Args = {"-c", "echo $$ > " + pidFile + "; exec sleep 1000"};
  o.Timeout = Seconds(4);
  auto start = Clock::now();
  auto c = Start(Context::Background(), o);
  Duration took = Clock::now() - start;
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(StartupFailure(c.error()), "MCP 启动超时");
  // A plain close's grace period alone would add three seconds; two are
  // left for a loaded machine.
  EXPECT_LT(took, Seconds(6)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  pid_t pgid = std::stoi(readFile(pidFile));
  EXPECT_FALSE(proc::GroupAlive(pgid));
}

TEST(Stdio, UnstartableCommand) {
  auto c = Start(Context::Background(), [] {
    StartOptions o;
    o.Command = "/nonexistent/mcp-server";
    return o;
  }());
  ASSERT_FALSE(c.ok());
  // The full message keeps the cause behind the prefix; StartupFailure reduces it to a short text.
  EXPECT_TRUE(str::HasPrefix(c.error().Message(), "启动 MCP server 失败：")) << c.error().Message();
  EXPECT_EQ(StartupFailure(c.error()), "无法连接 MCP 服务");
}

}  // namespace
}  // namespace norvel::mcpclient

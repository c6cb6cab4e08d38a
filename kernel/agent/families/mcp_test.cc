// MCP servers in sessions: the shared pool, mounting, approvals, remounts.
#include <sys/stat.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/families/mcp_pool.h"
#include "agent/test_support.h"
#include "base/process.h"
#include "i18n/i18n.h"
#include "testing/mcp_peers.h"
#include "testing/paths.h"

namespace norvel::agent {
namespace {

const std::string kFake = ::norvel::testenv::testingDir() + "/fake_mcp_stdio.py";

protocol::MCPServerConfig fakeServer(const std::string& mode = "noisy") {
  protocol::MCPServerConfig c;
  c.Command = "/usr/bin/python3";
  c.Args = {kFake, mode};
  return c;
}

protocol::MCPServerConfig everything() {
  protocol::MCPServerConfig c;
  c.Command = testenv::nodeProgram();
  c.Args = {testing::everythingEntry(), "stdio"};
  return c;
}

protocol::MCPServerConfig httpServer(const std::string& url) {
  protocol::MCPServerConfig c;
  c.URL = url;
  return c;
}

// The texts of the session's tool results, in order.
std::vector<std::string> toolResults(Session& s) {
  std::vector<std::string> out;
  for (const auto& m : s.Messages()) {
    if (m.Role == "tool") out.push_back(m.Content);
  }
  return out;
}

const protocol::MCPStartup* startup(Session& s, const std::string& name) {
  static std::vector<protocol::MCPStartup> keep;
  keep = s.MCPStartup();
  for (const auto& d : keep) {
    if (d.Name == name) return &d;
  }
  return nullptr;
}

TEST(MCPPool, FingerprintIgnoresSharingNeutralFieldsAndSeesNewExecutables) {
  TempDir dir;
  std::string exe = dir / "server.sh";
  sqlite::WriteFile(exe, "#!/bin/sh\nexit 0\n");
  ::chmod(exe.c_str(), 0755);
  protocol::MCPServerConfig a;
  a.Command = exe;
  a.Args = {"--flag"};
  protocol::MCPServerConfig b = a;
  b.EnabledTools = {"one"};
  b.Trusted = true;
  std::string key = fingerprint("s", a);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key, fingerprint("s", b));
  EXPECT_NE(key, fingerprint("t", a));
  protocol::MCPServerConfig c = a;
  c.Env = {{"K", "v"}};
  EXPECT_NE(key, fingerprint("s", c));
  // A replaced executable gives a new key.
  sqlite::WriteFile(exe, "#!/bin/sh\nexit 1 # longer\n");
  EXPECT_NE(key, fingerprint("s", a));
  // A command found on the search path is identified by its file.
  protocol::MCPServerConfig sh;
  sh.Command = "sh";
  EXPECT_NE(fingerprint("s", sh), fingerprint("s", [] {
              protocol::MCPServerConfig x;
              x.Command = "sh-that-does-not-exist";
              return x;
            }()));
}

TEST(MCPPool, SharesReleasesAndCachesCatalogs) {
  TimePoint now = Clock::now();
  std::mutex mu;
  auto pool = std::make_shared<MCPPool>([&] {
    std::lock_guard<std::mutex> g(mu);
    return now;
  });
  protocol::MCPServerConfig cfg = fakeServer();
  auto first = pool->acquireWithReuse(Context::Background(), "f", nullptr, cfg);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_FALSE(first->reused);
  protocol::MCPServerConfig other = cfg;
  other.Trusted = true;
  other.EnabledTools = {"echo"};
  auto second = pool->acquireWithReuse(Context::Background(), "f", nullptr, other);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(first->client, second->client);
  EXPECT_EQ(pool->Catalogs(), 1u);
  pool->release(first->key);
  EXPECT_EQ(pool->Entries(), 1u);
  EXPECT_TRUE(second->client->CallTool(Context::Background(), "echo", "{}").ok());
  pool->release(second->key);
  EXPECT_EQ(pool->Entries(), 0u);

  // A fresh catalog makes a deferred client; an old one does not.
  auto d = pool->deferred("f", nullptr, cfg);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Tools().size(), 1u);
  auto r = d->CallTool(Context::Background(), "echo", "{}");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(pool->Entries(), 1u);
  d->Close();
  EXPECT_EQ(pool->Entries(), 0u);
  {
    std::lock_guard<std::mutex> g(mu);
    now += std::chrono::seconds(301);
  }
  EXPECT_EQ(pool->deferred("f", nullptr, cfg), nullptr);

  // A failed start is not kept.
  protocol::MCPServerConfig broken;
  broken.Command = "/nonexistent/server";
  EXPECT_FALSE(pool->acquireWithReuse(Context::Background(), "b", nullptr, broken).ok());
  EXPECT_EQ(pool->Entries(), 0u);
  // An OAuth server without a token source cannot start.
  protocol::MCPServerConfig oauth;
  oauth.URL = "http://127.0.0.1:1/mcp";
  oauth.OAuth = true;
  auto o = pool->acquireWithReuse(Context::Background(), "o", nullptr, oauth);
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(str::Contains(o.error().Message(), "MCP OAuth login unavailable")) << o.error().Message();
  pool->Close();
}

// A harness with its start parameters, and a pool for the sessions of a
// test to share, closed after them.
class MCPSession : public ::testing::Test {
 protected:
  void TearDown() override {
    if (h.session) h.session->Close();
    pool->Close();
  }
  TempDir dir;
  AgentHarness h;
  protocol::SessionStartParams p = h.Params();
  std::shared_ptr<MCPPool> pool = std::make_shared<MCPPool>();
};

TEST_F(MCPSession, MountsSharesAndReleases) {
  // A stopped clock: no dial reads as slow however loaded the machine is.
  pool = std::make_shared<MCPPool>([at = Clock::now()] { return at; });
  p.MCPServers["fake"] = fakeServer();
  p.MCPServers["only"] = fakeServer();
  p.MCPServers["only"].Env = {{"OTHER", "1"}};  // another process
  p.MCPServers["only"].EnabledTools = {"nothing-like-this"};
  p.MCPServers["gone"].MobileConnection = "phone";
  auto s1 = h.Open(p, {WithMCPPool(pool)});
  ASSERT_TRUE(s1);
  auto names = s1->Tools();
  EXPECT_TRUE(std::count(names.begin(), names.end(), "fake__echo"));
  EXPECT_FALSE(std::count(names.begin(), names.end(), "only__echo"));
  auto st = s1->MCPStatus();
  EXPECT_TRUE(str::HasPrefix(st["fake"], "已挂载 1 个工具（约占 ")) << st["fake"];
  EXPECT_EQ(st["only"], "已挂载 0 个工具（约占 0 token 上下文）");
  EXPECT_EQ(st["gone"], "挂载失败：无法连接 MCP 服务");
  const auto* ready = startup(*s1, "fake");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->State, "ready");
  EXPECT_EQ(ready->Transport, "stdio");
  EXPECT_TRUE(ready->DurationMS.has_value());
  const auto* gone = startup(*s1, "gone");
  EXPECT_EQ(gone->State, "failed");
  EXPECT_EQ(gone->Transport, "http");
  EXPECT_EQ(gone->Reason, "无法连接 MCP 服务");

  // A second session mounts the cached catalog without a start, and its
  // first call reuses the running server.
  auto s2r = Session::New(Context::Background(), "s_second", p, StaticKey("k"), {WithMCPPool(pool)});
  ASSERT_TRUE(s2r.ok());
  auto s2 = *s2r;
  const auto* cached = startup(*s2, "fake");
  EXPECT_EQ(cached->State, "cached");
  EXPECT_FALSE(cached->DurationMS.has_value());
  EXPECT_EQ(pool->Entries(), 2u);
  s1->Close();
  EXPECT_EQ(pool->Entries(), 0u);  // s2 has not used its deferred clients yet
  s2->Close();
  EXPECT_EQ(pool->Entries(), 0u);
}

TEST_F(MCPSession, UntrustedReadOnlyToolsAskUnderOnWrite) {
  p.ApprovalPolicy = "on-write";
  p.MCPServers["ev"] = everything();
  p.MCPServers["trusted"] = fakeServer();
  p.MCPServers["trusted"].Trusted = true;
  auto s = h.Open(p);
  ASSERT_TRUE(s);
  h.server.Enqueue(ToolCallReply("c1", "ev__echo", R"({"message":"hi"})"));
  h.server.Enqueue(fake::chat::Text({"done"}));
  auto em = std::make_shared<FakeEmitter>();
  em->SetApprove([](const Context&, const protocol::ApprovalRequestParams&) -> Result<protocol::ApprovalResponse> {
    return protocol::ApprovalResponse{true, "once"};
  });
  h.Run("go", "", em);
  auto asked = em->Approvals();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "tool");
  EXPECT_EQ(asked[0].Title, "调用工具 echo");
  EXPECT_EQ(asked[0].Detail, R"({"message":"hi"})");
  auto history = s->Messages();
  bool answered = false;
  for (const auto& m : history) answered |= m.Content == "Echo: hi";
  EXPECT_TRUE(answered);

  h.server.Enqueue(ToolCallReply("c2", "trusted__echo", "{}"));
  h.server.Enqueue(fake::chat::Text({"done"}));
  auto em2 = h.Run("again");
  EXPECT_TRUE(em2->Approvals().empty());
}

TEST_F(MCPSession, RemountsAfterACatalogChange) {
  p.ApprovalPolicy = "bypass";
  p.MCPServers["c"] = fakeServer("changing");
  auto s = h.Open(p);
  ASSERT_TRUE(s);
  h.server.Enqueue(ToolCallReply("g", "c__grow", "{}"));
  h.server.Enqueue(fake::chat::Text({"ok"}));
  auto em = h.Run("grow");
  auto updates = [&] {
    std::vector<std::string> out;
    for (auto& f : em->Frames()) {
      if (f.method == "session/toolsUpdated") out.push_back(f.params);
    }
    return out;
  };
  ASSERT_EQ(updates().size(), 1u);
  auto u = json::Parse<protocol::SessionToolsUpdated>(updates()[0]);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->SessionID, s->ID());
  EXPECT_TRUE(std::count(u->Tools.begin(), u->Tools.end(), "c__extra"));
  EXPECT_TRUE(std::is_sorted(u->Tools.begin(), u->Tools.end()));
  EXPECT_EQ(u->MCPStatus["c"].rfind("已挂载 3 个工具", 0), 0u) << u->MCPStatus["c"];
  auto names = s->Tools();
  EXPECT_TRUE(std::count(names.begin(), names.end(), "c__extra"));
  // The model's next request carries the new tool.
  auto reqs = h.server.Requests();
  EXPECT_TRUE(str::Contains(reqs.back().body, "c__extra"));
  // Nothing changed since: no more updates.
  h.server.Enqueue(fake::chat::Text({"again"}));
  auto em2 = h.Run("again");
  for (auto& f : em2->Frames()) EXPECT_NE(f.method, "session/toolsUpdated");
}

// In code mode the servers' tools are folded, and a remount folds the new
// ones while the tools kept beside exec stay visible.
TEST_F(MCPSession, CodeModeFoldsRemountedTools) {
  auto folded = [](int64_t n) {
    return i18n::D("已挂载 {n} 个工具（已收进 exec，不单独占用上下文）", {"n", n});
  };
  p.ApprovalPolicy = "bypass";
  p.CodeMode = true;
  p.MCPServers["c"] = fakeServer("changing");
  auto s = h.Open(p);
  ASSERT_TRUE(s);
  auto names = s->FoldedTools();
  EXPECT_TRUE(std::count(names.begin(), names.end(), "c__grow"));
  EXPECT_EQ(s->MCPStatus()["c"], folded(2));
  h.server.Enqueue(ToolCallReply(
      "g", "exec", R"j({"title":"t","code":"return await tools.c__grow({})"})j"));
  h.server.Enqueue(fake::chat::Text({"ok"}));
  auto em = h.Run("grow");
  EXPECT_TRUE(em->Turns("turn/completed").back().Error.empty());
  protocol::SessionToolsUpdated u;
  for (auto& f : em->Frames()) {
    if (f.method == "session/toolsUpdated") u = *json::Parse<protocol::SessionToolsUpdated>(f.params);
  }
  EXPECT_TRUE(std::count(u.FoldedTools.begin(), u.FoldedTools.end(), "c__extra"));
  EXPECT_TRUE(std::count(u.FoldedTools.begin(), u.FoldedTools.end(), "c__grow"));
  for (const char* name : {"exec", "wait", "ask_user", "read_tool_output"}) {
    EXPECT_TRUE(std::count(u.Tools.begin(), u.Tools.end(), name)) << name;
  }
  EXPECT_FALSE(std::count(u.Tools.begin(), u.Tools.end(), "c__extra"));
  EXPECT_EQ(u.MCPStatus["c"], folded(3));
  // The next script reaches the new tool.
  h.server.Enqueue(ToolCallReply(
      "x", "exec", R"j({"title":"t","code":"return typeof tools.c__extra"})j"));
  h.server.Enqueue(fake::chat::Text({"ok"}));
  h.Run("use it");
  auto msgs = RequestMessages(h.server.Requests().back());
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().second, "function");
}

TEST_F(MCPSession, SlowDialIsReported) {
  p.MCPServers["slow"] = fakeServer("slow");
  auto s = h.Open(p);
  ASSERT_TRUE(s);
  std::string line = s->MCPStatus()["slow"];
  // At least the server's delay; a loaded machine may add to it.
  const std::string head = "连接用了 ", tail = "s（慢）";
  ASSERT_TRUE(str::HasPrefix(line, head) && str::HasSuffix(line, tail)) << line;
  EXPECT_GE(std::stod(line.substr(head.size(), line.size() - head.size() - tail.size())), 2.5)
      << line;
  auto names = s->Tools();
  EXPECT_TRUE(std::count(names.begin(), names.end(), "slow__echo"));
  EXPECT_GE(*startup(*s, "slow")->DurationMS, 2500);
}

// Tool names that model services refuse get names they accept: stable
// (the same in every session and in code mode), unique also where names
// differ only in "." and "_" or share their first 64 characters, and the
// call still reaches the server's own tool.
TEST_F(MCPSession, ToolNamesModelServicesAccept) {
  const std::regex valid("^[a-zA-Z0-9_-]{1,64}$");
  const std::vector<std::string> own = {"echo",
                                        "echo_say_87da6830",
                                        "echo.say",
                                        "echo_say",
                                        std::string(200, 'a'),
                                        std::string(199, 'a') + "b",
                                        "天气 查询"};
  p.ApprovalPolicy = "bypass";
  p.MCPServers["srv"] = fakeServer("names");
  p.MCPServers["my tools"] = fakeServer("names");
  auto s = h.Open(p);
  ASSERT_TRUE(s);
  std::vector<std::string> names;
  for (const auto& n : s->Tools()) {
    if (str::Contains(n, "__")) names.push_back(n);
  }
  ASSERT_EQ(names.size(), 2 * own.size()) << str::Join(names, " ");
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size()) << str::Join(names, " ");
  for (const auto& n : names) {
    EXPECT_TRUE(std::regex_match(n, valid)) << n;
    EXPECT_TRUE(str::HasPrefix(n, "srv__") || str::HasPrefix(n, "my_tools__")) << n;
  }
  // Valid names stay as they are; the others keep what they can of theirs.
  // Stored sessions name these tools, so the mapping never changes: "srv"
  // registered "echo_say_87da6830" first, so "echo.say" takes its second
  // hash.
  const std::string a45(45, 'a'), a50(50, 'a');
  const std::set<std::string> want = {
      "srv__echo",
      "srv__echo_say_87da6830",
      "srv__echo_say_3c69d3e8",
      "srv__echo_say",
      "srv__" + a50 + "_14b698f0",
      "srv__" + a50 + "_14b69e09",
      "srv________fd0b0119",
      "my_tools__echo_23605acf",
      "my_tools__echo_say_87da6830_29cb3fa7",
      "my_tools__echo_say_379bd43e",
      "my_tools__echo_say_48bdefa3",
      "my_tools__" + a45 + "_8c36c326",
      "my_tools__" + a45 + "_8c36c173",
      "my_tools________a4885c47",
  };
  EXPECT_EQ(unique, want);

  // The model calls every one of them; each reaches the server's own name.
  int i = 0;
  for (const auto& n : names) h.server.Enqueue(ToolCallReply("c" + std::to_string(i++), n, "{}"));
  h.server.Enqueue(fake::chat::Text({"done"}));
  h.Run("call them all");
  std::multiset<std::string> reached;
  for (const auto& r : toolResults(*s)) {
    if (str::HasPrefix(r, "called ")) reached.insert(r.substr(7, r.find(": ") - 7));
  }
  for (const auto& name : own) EXPECT_EQ(reached.count(name), 2u) << name;

  // Another session, in code mode, folds the very same names, and scripts
  // reach the servers' tools through them.
  AgentHarness h2;
  protocol::SessionStartParams p2 = h2.Params();
  p2.MCPServers = p.MCPServers;
  p2.ApprovalPolicy = "bypass";
  p2.CodeMode = true;
  auto s2 = h2.Open(p2);
  ASSERT_TRUE(s2);
  auto folded = s2->FoldedTools();
  std::string list;
  for (const auto& n : names) {
    EXPECT_TRUE(std::count(folded.begin(), folded.end(), n)) << n;
    list += (list.empty() ? "" : ",") + json::Quote(n);
  }
  std::string code = "const out = []; for (const n of [" + list +
                     "]) out.push(String(await tools[n]({}))); return out.join('\\n')";
  h2.server.Enqueue(ToolCallReply("x", "exec", "{\"title\":\"t\",\"code\":" + json::Quote(code) + "}"));
  h2.server.Enqueue(fake::chat::Text({"ok"}));
  h2.Run("all");
  auto msgs = RequestMessages(h2.server.Requests().back());
  ASSERT_FALSE(msgs.empty());
  for (const auto& name : own) {
    EXPECT_TRUE(str::Contains(msgs.back().second, "called " + name + ": {}")) << name << "\n" << msgs.back().second;
  }
}

// A server that restarted keeps serving the session that mounted it (a new
// session of the server is made for it); a connection found broken is no
// longer shared, so the next session connects afresh.
TEST_F(MCPSession, RestartedHTTPServerAndBrokenConnections) {
  testing::EverythingHTTP peer;
  p.ApprovalPolicy = "bypass";
  p.MCPServers["ev"] = httpServer(peer.URL());
  auto s1 = h.Open(p, {WithMCPPool(pool)});
  ASSERT_TRUE(s1);
  EXPECT_EQ(startup(*s1, "ev")->State, "ready");

  peer.Restart();
  h.server.Enqueue(ToolCallReply("c1", "ev__echo", R"({"message":"after restart"})"));
  h.server.Enqueue(fake::chat::Text({"done"}));
  h.Run("echo");
  EXPECT_EQ(toolResults(*s1).back(), "Echo: after restart");

  peer.Stop();
  h.server.Enqueue(ToolCallReply("c2", "ev__echo", R"({"message":"down"})"));
  h.server.Enqueue(fake::chat::Text({"done"}));
  h.Run("echo");
  EXPECT_NE(toolResults(*s1).back(), "Echo: down");
  peer.Restart();

  auto s2r = Session::New(Context::Background(), "s_second", p, StaticKey("k"), {WithMCPPool(pool)});
  ASSERT_TRUE(s2r.ok());
  auto s2 = *s2r;
  EXPECT_EQ(startup(*s2, "ev")->State, "ready");
  EXPECT_EQ(pool->Entries(), 2u);
  s1->Close();
  EXPECT_EQ(pool->Entries(), 1u);
  s2->Close();
  EXPECT_EQ(pool->Entries(), 0u);
}

// A command-line server that died leaves the pool too: the session that
// offers its cached catalog starts it anew on its first call.
TEST_F(MCPSession, ADeadServerIsStartedAnew) {
  std::string log = dir / "log";
  p.ApprovalPolicy = "bypass";
  protocol::MCPServerConfig c = fakeServer("noisy");
  c.Env = {{"FAKE_MCP_LOG", log}};  // an argument's file would be part of the server's identity
  p.MCPServers["f"] = c;
  auto s1 = h.Open(p, {WithMCPPool(pool)});
  ASSERT_TRUE(s1);
  std::istringstream first(sqlite::ReadFile(log));
  std::string word;
  pid_t pid = 0;
  first >> word >> pid;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  h.server.Enqueue(ToolCallReply("c1", "f__echo", "{}"));
  h.server.Enqueue(fake::chat::Text({"done"}));
  h.Run("echo");
  EXPECT_FALSE(str::HasPrefix(toolResults(*s1).back(), "echo:")) << toolResults(*s1).back();

  AgentHarness h2;
  protocol::SessionStartParams p2 = h2.Params();
  p2.ApprovalPolicy = "bypass";
  p2.MCPServers = p.MCPServers;
  auto s2 = h2.Open(p2, {WithMCPPool(pool)});
  ASSERT_TRUE(s2);
  EXPECT_EQ(startup(*s2, "f")->State, "cached");
  h2.server.Enqueue(ToolCallReply("c2", "f__echo", "{}"));
  h2.server.Enqueue(fake::chat::Text({"done"}));
  h2.Run("echo");
  EXPECT_EQ(toolResults(*s2).back(), "echo:{}");
  h2.session->Close();
}

// The start limit holds for the whole dial: a server that never answers is
// stopped within it, so the session is built in time.
TEST_F(MCPSession, AServerThatNeverAnswersIsStoppedWithinTheLimit) {
  std::string pidFile = dir / "pid";
  pool->startLimit = Seconds(4);
  protocol::MCPServerConfig mute;
  mute.Command = "sh";
  mute.Args = {"-c", "echo $$ > " + pidFile + "; exec sleep 1000"};
  p.MCPServers["mute"] = mute;
  auto start = Clock::now();
  auto s = h.Open(p, {WithMCPPool(pool)});
  Duration took = Clock::now() - start;
  ASSERT_TRUE(s);
  EXPECT_EQ(s->MCPStatus()["mute"], "挂载失败：MCP 启动超时");
  // A plain close's grace period alone would add three seconds; two are
  // left for a loaded machine.
  EXPECT_LT(took, Seconds(6)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(proc::GroupAlive(std::stoi(sqlite::ReadFile(pidFile))));
}

}  // namespace
}  // namespace norvel::agent

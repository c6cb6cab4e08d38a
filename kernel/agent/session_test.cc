// Construction, the system prompt, configuration and the small operations of
// an open session.
#include <filesystem>

#include "agent/test_support.h"
#include "base/path.h"
#include "base/strings.h"
#include "i18n/i18n.h"

namespace norvel::agent {
namespace {

// Every test gets its own harness, so the temporary directory, the fake model server and the
// session are never shared between tests.
class SessionTest : public ::testing::Test {
 protected:
  // The listener in test_support.h sets the locale to zh-CN before the fixture is built. This runs
  // after it and so wins, which the English texts compared below depend on.
  void SetUp() override { i18n::SetLocale("en"); }
  AgentHarness h;
};

// The three cases pin how the list is read. A list that names tools still mounts the goal, memory,
// ask_user and read_tool_output tools beside them. web_search appears only when it is both named
// and given a handler. An empty list stands for the wide set of built-ins, yet leaves web_search
// out even with a handler.
TEST_F(SessionTest, BuiltinsFollowEnabledList) {
  tools::Handler search = [](const Context&, std::string_view, tools::Env&) {
    return tools::ToolOutput("[]");
  };
  struct Case {
    std::vector<std::string> enabled;
    bool withSearch;
    std::vector<std::string> want;
  } cases[] = {
      {{"read_file", "web_search"},
       true,
       {"ask_user", "create_goal", "get_goal", "read_file", "read_tool_output", "remember",
        "update_goal", "web_search"}},
      {{"read_file", "web_search"},
       false,
       {"ask_user", "create_goal", "get_goal", "read_file", "read_tool_output", "remember",
        "update_goal"}},
      {{},
       true,
       {"ask_user", "create_goal", "current_time", "edit_docx", "edit_file", "get_goal", "list_dir",
        "read_file", "read_office", "read_tool_output", "remember", "run_command",
        "search_files", "update_goal", "view_image", "write_docx", "write_file", "write_pptx",
        "write_xlsx"}},
  };
  for (const auto& c : cases) {
    auto p = h.Params();
    p.EnabledBuiltins = c.enabled;
    std::vector<Option> opts;
    if (c.withSearch) opts.push_back(WithWebSearch(search));
    auto s = h.Open(p, opts);
    ASSERT_TRUE(s);
    // The vectors are compared in order, so this also pins that Tools() returns the names sorted.
    EXPECT_EQ(s->Tools(), c.want);
    // Closed by hand, because the next Open replaces the one session that the harness destructor
    // would close.
    s->Close();
  }
}

TEST_F(SessionTest, ConstructionFailures) {
  auto p = h.Params();
  p.Workdir = (h.dir / "file");
  // A plain file stands where a parent directory is needed, so creating "file/sub" must fail and
  // Session::New has to report it.
  sqlite::WriteFile(p.Workdir, "x");
  p.Workdir += "/sub";
  auto s = Session::New(Context::Background(), "s_1", p, StaticKey("k"));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(str::HasPrefix(s.error().Message(), "Failed to create the workspace: "))
      << s.error().Message();

  auto bad = h.Params();
  bad.Model.BaseURL = "ftp://x";
  EXPECT_FALSE(Session::New(Context::Background(), "s_2", bad, nullptr).ok());

  // The parameters are good here and only the resolver fails. Its message must come out of
  // Session::New unchanged, with no prefix, which also shows that the key is resolved during
  // construction.
  auto keyFails = h.Params();
  auto r = Session::New(
      Context::Background(), "s_3", keyFails,
      [](protocol::ModelConfig&) -> Result<std::string> { return Error::New("no key here"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no key here");
}

TEST_F(SessionTest, SystemPrompt) {
  auto p = h.Params();
  // The padding must be gone both from the directory that is created and from the path named in
  // the prompt. The ". Relative" matched right after the path below would not fit if trailing
  // blanks were left.
  p.Workdir = "  " + h.workdir + "  ";
  p.ApprovalPolicy = "never";
  p.Instructions = "  Be brief.  ";
  p.MemoryFile = h.dir / "memory.md";
  sqlite::WriteFile(p.MemoryFile, "- (2024-01-01) likes tea\n");
  auto s = h.Open(p);
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::filesystem::is_directory(h.workdir));
  std::string prompt = SessionTestPeer::SystemPrompt(*s);
  EXPECT_NE(prompt.find("Reply in English by default"), std::string::npos);
  EXPECT_NE(prompt.find("Session workspace: " + h.workdir + ". Relative"), std::string::npos);
  EXPECT_NE(prompt.find("Running unattended"), std::string::npos);
  // The list begins at create_goal. ask_user, which heads the mounted tools in the first test, is
  // absent under the "never" policy.
  EXPECT_NE(prompt.find("Available tools: create_goal, current_time, edit_docx, edit_file"), std::string::npos);
  // A suffix check fixes the order at the end of the prompt: the memory block, one blank line,
  // then the trimmed instructions as the very last text.
  EXPECT_TRUE(str::HasSuffix(prompt,
                             "\nLong-term memory about the user and the current work (saved in "
                             "earlier chats):\n- (2024-01-01) likes tea\n\nBe brief."))
      << prompt.substr(prompt.size() - 200);
  EXPECT_EQ(s->Config().ApprovalPolicy, "never");

  // Only the exact tag "en" selects English. A region suffix, capitals or an empty locale all lead
  // to the Chinese reply rule. The same sessions have an empty workspace and the default approval
  // policy, so those two prompt passages are checked along the way.
  for (std::string locale : {"en-US", "EN", "zh-CN", ""}) {
    auto q = h.Params();
    q.Locale = locale;
    q.Workdir = "";
    auto t = h.Open(q);
    std::string pr = SessionTestPeer::SystemPrompt(*t);
    EXPECT_NE(pr.find("Reply in Simplified Chinese by default"), std::string::npos) << locale;
    EXPECT_NE(pr.find("This chat **has no workspace set**"), std::string::npos);
    EXPECT_NE(pr.find("Ordinary commands don't need confirmation"), std::string::npos);
    t->Close();
  }
}

TEST_F(SessionTest, GrantsGuardsAndWakes) {
  auto s = h.Open();
  // Three calls leave one grant: the first is trimmed to "/a", the second repeats it and the third
  // is blank.
  s->Grant("  /a  ");
  s->Grant("/a");
  s->Grant("   ");
  EXPECT_EQ(s->Grants(), std::vector<std::string>{"/a"});

  // The configuration may already hold protected paths, so the checks count from the present size.
  // Of the four entries passed, the empty one and the repeated "/p1" are dropped, and two are
  // appended in order.
  size_t before = s->Config().ProtectedPaths.size();
  s->Guard({" /p1 ", "", "/p1", "/p2"});
  auto prot = s->Config().ProtectedPaths;
  ASSERT_EQ(prot.size(), before + 2);
  EXPECT_EQ(prot[before], "/p1");
  EXPECT_EQ(prot[before + 1], "/p2");

  EXPECT_FALSE(s->Busy());
  EXPECT_EQ(s->ActiveTurn(), "");
  // The pair is a generation number and whether a wake is allowed. Reserving does not raise the
  // number, as the repeated call below shows.
  auto [g0, allowed0] = s->ReserveWake();
  EXPECT_TRUE(allowed0);
  // An id that is not the active turn's is refused and must leave the generation as it was.
  EXPECT_FALSE(s->InterruptTurn("t_stale"));
  EXPECT_EQ(s->ReserveWake().first, g0);
  // An empty id names no particular turn and succeeds even while the session is idle. It raises
  // the generation by one and blocks wakes until a follow-up is reserved.
  EXPECT_TRUE(s->InterruptTurn(""));
  auto [g1, allowed1] = s->ReserveWake();
  EXPECT_EQ(g1, g0 + 1);
  EXPECT_FALSE(allowed1);
  // A follow-up reports the current generation without raising it and lifts the block, so the next
  // wake is allowed again.
  EXPECT_EQ(s->ReserveFollowup(), g1);
  EXPECT_TRUE(s->ReserveWake().second);
}

TEST_F(SessionTest, MountsMatch) {
  auto p = h.Params();
  p.EnabledBuiltins = {"read_file"};
  p.ApprovalPolicy = "auto";
  auto s = h.Open(p);
  // One refresh object is changed field by field, and each change is undone before the next, so a
  // mismatch can come only from the field just set.
  protocol::SessionRefresh r;
  r.ApprovalPolicy = "auto";
  r.Locale = "en";
  EXPECT_TRUE(s->MountsMatch(r));  // absent builtins take the list in force
  r.EnabledBuiltins = {"read_file"};
  EXPECT_TRUE(s->MountsMatch(r));
  r.EnabledBuiltins = {"write_file"};
  EXPECT_FALSE(s->MountsMatch(r));
  r.EnabledBuiltins = std::vector<std::string>{};  // every built-in: other mounts
  EXPECT_FALSE(s->MountsMatch(r));
  // Back to absent, which matches the list in force, so that the server entry added next is the
  // sole difference.
  r.EnabledBuiltins.reset();
  r.MCPServers["x"] = protocol::MCPServerConfig{};
  EXPECT_FALSE(s->MountsMatch(r));
  r.MCPServers.clear();
  // A default-constructed model still counts as a recovery model being present, and the session
  // was opened without one.
  r.RecoveryModel = protocol::ModelConfig{};
  EXPECT_FALSE(s->MountsMatch(r));
}

// A resolver takes the model by non-const reference and so could change it. The whole struct is
// compared to pin that the static one does not.
TEST_F(SessionTest, StaticKeyLeavesModelAlone) {
  KeyResolver k = StaticKey("abc");
  protocol::ModelConfig m;
  m.Model = "x";
  protocol::ModelConfig before = m;
  auto got = k(m);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "abc");
  EXPECT_EQ(m, before);
}

TEST_F(SessionTest, Configure) {
  auto p = h.Params();
  p.Model.ProviderID = 7;
  p.Model.ReasoningEffort = "high";
  p.Model.ReasoningExplicit = true;
  auto s = h.Open(p);
  // Configure returns an Error that converts to false on success, hence the ASSERT_FALSE on the
  // accepted call below.
  EXPECT_EQ(s->Configure(protocol::ModelConfig{}).Message(), "The model name is empty");
  // This model names no provider and no base URL. The session must keep 7 and the server's address
  // from the model in force, and the explicit reasoning flag must survive while the effort stays
  // "high".
  protocol::ModelConfig next;
  next.Model = "other";
  next.ReasoningEffort = "high";
  ASSERT_FALSE(s->Configure(next));
  auto m = s->Model();
  EXPECT_EQ(m.Model, "other");
  EXPECT_EQ(m.ProviderID, 7);
  EXPECT_EQ(m.BaseURL, h.server.BaseURL());
  EXPECT_TRUE(m.ReasoningExplicit);

  // A refused change must not be applied in part, so the model name is read again after the
  // failure.
  next.BaseURL = "ftp://bad";
  next.ProviderID = 3;
  EXPECT_TRUE(s->Configure(next));
  EXPECT_EQ(s->Model().Model, "other");

  EXPECT_EQ(s->ConfigureReasoning(Context::Background(), "huge").Message(),
            "unsupported reasoning effort: huge");
}

TEST_F(SessionTest, ConfigureApproval) {
  // The store has to be open before the session, because Open attaches persistence only when a
  // store exists by then.
  h.OpenStore();
  auto s = h.Open();
  // "never" is valid when a session starts, as the prompt test shows, but cannot be switched to
  // here. The comparison is case-sensitive, so "AUTO" fails too.
  for (std::string bad : {"on-write", "never", "", "AUTO"}) {
    EXPECT_EQ(s->ConfigureApproval(Context::Background(), bad).Message(),
              "invalid desktop approval policy")
        << bad;
  }
  ASSERT_FALSE(s->ConfigureApproval(Context::Background(), "auto"));
  EXPECT_EQ(s->Config().ApprovalPolicy, "auto");
  protocol::SessionRefresh r;
  r.ApprovalPolicy = "auto";
  r.Locale = "en";
  // The policy is one of the values MountsMatch compares, so a refresh carrying the new one must
  // match at once.
  EXPECT_TRUE(s->MountsMatch(r));
  // The change was saved.
  auto row = h.db->Load(Context::Background(), s->ID());
  ASSERT_TRUE(row.ok());
  EXPECT_NE(row->Config.find("\"approvalPolicy\":\"auto\""), std::string::npos);
}

TEST_F(SessionTest, WorkspaceAndMediaRoles) {
  auto s = h.Open();
  EXPECT_TRUE(
      str::HasPrefix(s->SetWorkspace(h.dir / "missing").Message(), "Workspace unavailable: "));
  // The path exists but is no directory, which has an error of its own, apart from the missing
  // path above.
  sqlite::WriteFile(h.dir / "plain", "x");
  EXPECT_EQ(s->SetWorkspace(h.dir / "plain").Message(),
            "The workspace must be a directory: " + (h.dir / "plain"));
  std::string other = h.dir / "other";
  std::filesystem::create_directories(other + "/.norvel");
  sqlite::WriteFile(other + "/.norvel/memory.md", "- (2024-01-02) uses tabs\n");
  // Success must trim the path, load the memory file found under the new workspace and rebuild the
  // prompt straight away, with no turn in between.
  ASSERT_FALSE(s->SetWorkspace("  " + other + " "));
  EXPECT_EQ(s->Workspace(), other);
  std::string prompt = SessionTestPeer::SystemPrompt(*s);
  EXPECT_NE(prompt.find("Session workspace: " + other), std::string::npos);
  EXPECT_NE(prompt.find("[Workspace memory]\n- (2024-01-02) uses tabs"), std::string::npos);
  // An empty path is no error: it removes the workspace.
  ASSERT_FALSE(s->SetWorkspace(""));
  EXPECT_EQ(s->Workspace(), "");

  protocol::RoleModel vision{3, "eyes"};
  s->SetMediaRoles(vision, {}, false);
  EXPECT_NE(SessionTestPeer::SystemPrompt(*s).find("You cannot see images yourself"),
            std::string::npos);
  // Unchanged values leave the prompt alone.
  SessionTestPeer::SetMessages(*s, {hiddenNote("x")});
  s->SetMediaRoles(vision, {}, false);
  // The system prompt lives in message 0, so a rebuild would have replaced the note placed there.
  EXPECT_EQ(s->Messages()[0].Content, "x");
}

TEST_F(SessionTest, UsageRecording) {
  auto s = h.Open();
  std::vector<store::UsageEvent> got;
  std::mutex mu;
  // The sink and the checks take the same mutex, so the vector is never read while an event is
  // being appended.
  s->SetUsageSink([&](store::UsageEvent ev) {
    std::lock_guard<std::mutex> g(mu);
    got.push_back(std::move(ev));
  });
  // The first reply asks for a tool, so the session calls the model again and the second reply
  // ends the turn. That gives at least three events: model, tool, model.
  h.server.Enqueue(ToolCallReply("c1", "load_skill", R"({"name":"  pdf "})"));
  h.server.Enqueue(fake::chat::Text({"done"}));
  h.Run("go");
  std::lock_guard<std::mutex> g(mu);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].Kind, "model");
  EXPECT_EQ(got[0].SessionID, s->ID());
  // The 20 comes from the usage chunk that ToolCallReply puts at the end of its stream.
  EXPECT_EQ(got[0].Input, 20);
  EXPECT_EQ(got[1].Kind, "tool");
  EXPECT_EQ(got[1].Tool, "load_skill");
  EXPECT_EQ(got[1].Source, "builtin");
  // The detail is the skill name from the arguments, trimmed from "  pdf ".
  EXPECT_EQ(got[1].Detail, "pdf");
  EXPECT_TRUE(got[1].Failed);  // no such tool in this session
}

TEST_F(SessionTest, ScratchDirectoryLifecycle) {
  auto s = h.Open();
  h.server.Enqueue(fake::chat::Text({"ok"}));
  h.Run("hello");
  std::string dir = SessionTestPeer::ScratchDir(*s);
  // An assertion, because the checks below would otherwise look at an empty path.
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(str::HasPrefix(path::Base(dir), "norvel-session-"));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_NE(
      SessionTestPeer::SystemPrompt(*s).find("Temporary directory for this session: \"" + dir),
      std::string::npos);
  s->Close();
  EXPECT_FALSE(std::filesystem::exists(dir));
  // A closed session runs no more turns and makes no new directory.
  auto em = h.Run("again");
  // The harness still holds the closed session, so the request reaches it. A refused turn must
  // still send exactly one completion, or a client would wait for the end of the turn for ever.
  auto done = em->Turns("turn/completed");
  ASSERT_EQ(done.size(), 1u);
  // The refused scratch directory is a cancellation: reported as such.
  EXPECT_EQ(done[0].Error, "Interrupted");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(SessionTest, CloseDuringTurnDefersScratchRemoval) {
  auto s = h.Open();
  fake::Reply stall = fake::chat::Text({"slow"});
  // The server holds back its answer, which keeps the turn inside the model call while the session
  // is closed.
  stall.stallBeforeHead = true;
  h.server.Enqueue(stall);
  auto em = std::make_shared<FakeEmitter>();
  Task turn = Spawn("turn", [&] { h.Run("hi", "", em); });
  // Once the request has arrived, the turn is under way and its scratch directory exists, so the
  // path can be read from this thread.
  ASSERT_TRUE(h.server.WaitForRequests(1, std::chrono::seconds(30)));
  std::string dir = SessionTestPeer::ScratchDir(*s);
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  std::function<void()> late;
  s->CloseWithCleanup([&](std::function<void()> fn) { late = std::move(fn); });
  // The close interrupts the turn first; when the turn still held its run
  // lock the removal is handed over, else it happened at once.
  if (late) {
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // The turn uses h.session, so it has to end before that pointer is reset below.
    turn.Join();
    // the handed-over removal keeps the session alive after its owner let go
    std::weak_ptr<Session> weak = s;
    s.reset();
    h.session.reset();
    EXPECT_FALSE(weak.expired());
    late();
    // The closure owns the last reference. Running it removes the directory, but only dropping it
    // lets the session go.
    late = nullptr;
    EXPECT_TRUE(weak.expired());
  } else {
    turn.Join();
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(em->Turns("turn/completed").back().Error, "Interrupted");
  h.server.Release();
}

}  // namespace
}  // namespace norvel::agent

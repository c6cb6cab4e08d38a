// Code mode in the session: folding, exec and wait, the bridge with its
// recording and approvals, media, traces, and stored values across objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent/families/host_fake.h"
#include "agent/text.h"
#include "base/base64.h"
#include "base/strings.h"
#include "codemode/cells.h"
#include "codemode/runtime.h"
#include "i18n/i18n.h"
#include "sqlite/sqlite.h"
#include "store/store.h"
#include "testing/paths.h"
#include "tools/sinks.h"

namespace norvel::agent {
namespace {

namespace fs = std::filesystem;
using fake::chat::Text;

// extra is spliced in raw after the code value, so it has to begin with a comma:
// ",\"yield_time_ms\":0" gives {"title":"t","code":"...","yield_time_ms":0}. The script itself
// goes through json::Quote and may hold quotes and newlines.
std::string execArgs(std::string_view code, std::string extra = "") {
  return "{\"title\":\"t\",\"code\":" + json::Quote(code) + extra + "}";
}

// Tests drive code mode in two ways. h.Run plays a whole turn against queued model replies, and
// the results are read from the emitter and from the next request to the server. call() skips the
// model and runs a tool on h.session with the environment from env().
class CodeModeTest : public ::testing::Test {
 protected:
  // The expected messages are in English, so the locale is switched around each test. TearDown
  // sets zh-CN outright instead of restoring whatever was in force before.
  void SetUp() override { i18n::SetLocale("en"); }
  void TearDown() override { i18n::SetLocale("zh-CN"); }

  // The store, when wanted, is opened before Params and Open. The harness keeps the session as
  // h.session too, which is why tests may drop the returned pointer and go on with call().
  std::shared_ptr<Session> open(bool store = false) {
    if (store) h.OpenStore();
    auto p = h.Params();
    p.EnabledBuiltins = {"read_file", "write_file"};
    p.CodeMode = true;
    return h.Open(p);
  }
  // An environment for calling exec and wait directly.
  std::unique_ptr<tools::Env> env() {
    auto e = std::make_unique<tools::Env>();
    e->Workspace = h.workdir;
    e->Policy = "on-write";
    // approve is read when a request comes in, not when the environment is made, so a test can
    // flip it halfway. The callback holds a raw pointer to the fixture, and the environment must
    // not outlive the test.
    e->Approve = [this](const Context&, const protocol::ApprovalRequestParams& p)
        -> Result<protocol::ApprovalResponse> {
      asked.push_back(p);
      return protocol::ApprovalResponse{approve, "once"};
    };
    return e;
  }
  // Runs on h.session, so open() or h.Open has to come first. Nothing passes through the fake
  // model server here, and approvals go to the environment's callback instead of an emitter.
  tools::ToolOutput call(const std::string& tool, const std::string& args, tools::Env& e,
                         const Context& ctx = Context::Background()) {
    return SessionTestPeer::Call(*h.session, tool, args, e, ctx);
  }
  // Returns the first tool message of the given request, counted from 0. In a turn that starts
  // with one exec, request 0 brings the call and request 1 carries its result back, hence the many
  // uses of toolMessage(1).
  std::string toolMessage(size_t request) {
    auto reqs = h.server.Requests();
    EXPECT_GT(reqs.size(), request);
    // EXPECT_GT does not stop the function, so the bound is tested again before indexing; a
    // missing request then yields an empty text instead of an out-of-range read.
    if (reqs.size() <= request) return "";
    for (auto& [role, text] : RequestMessages(reqs[request])) {
      if (role == "tool") return text;
    }
    return "";
  }

  AgentHarness h;
  // Filled only by the callback of env(). Turns played through h.Run record their requests in the
  // emitter, where Approvals() returns them.
  std::vector<protocol::ApprovalRequestParams> asked;
  bool approve = true;
};

// Checks both sides of folding: what the model still sees directly and what has moved behind exec.
// The second half installs code mode again and expects the visible list to stay exactly the same.
TEST_F(CodeModeTest, FoldsTheToolsBehindExecAndWait) {
  auto s = open();
  auto tools = s->Tools();
  for (const char* name : {"exec", "wait", "read_tool_output", "ask_user"}) {
    EXPECT_NE(std::find(tools.begin(), tools.end(), name), tools.end()) << name;
  }
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "read_file"), tools.end());
  auto folded = s->FoldedTools();
  // An ASSERT, because the next lines index into the list and would read past its end if folding
  // had failed.
  ASSERT_GE(folded.size(), 3u);
  EXPECT_EQ(folded[0], "read_file");
  EXPECT_EQ(folded[1], "write_file");
  // read_tool_output is in both lists: it stays visible to the model and can also be called from a
  // script. Being folded therefore does not imply being hidden.
  EXPECT_NE(std::find(folded.begin(), folded.end(), "read_tool_output"), folded.end());
  std::string status = s->MCPStatus()["Code mode"];
  EXPECT_TRUE(str::HasPrefix(status, "Folded " + std::to_string(folded.size()) +
                                         " tools into exec (tool list "))
      << status;
  auto [exec, found] = SessionTestPeer::Registry(*s).Get("exec");
  ASSERT_TRUE(found);
  EXPECT_EQ(exec.Effect, "read");
  EXPECT_TRUE(str::Contains(exec.Description, "- tools.read_file({ "));
  EXPECT_TRUE(str::Contains(exec.Description, "- tools.tool_search({ limit?: number; query: string })"));
  // The schema is compared as text at both ends. Object keys are expected in alphabetical order
  // (additionalProperties, properties, required, type), while the required array keeps title
  // before code.
  EXPECT_TRUE(str::HasPrefix(exec.Schema, R"({"additionalProperties":false,"properties":{"code":)"))
      << exec.Schema;
  EXPECT_TRUE(str::HasSuffix(exec.Schema, R"("required":["title","code"],"type":"object"})"))
      << exec.Schema;
  EXPECT_TRUE(str::Contains(SessionTestPeer::SystemPrompt(*s), "live inside exec"));

  // A re-installation (after an MCP refresh) folds what joined the base and
  // keeps tools registered after the first installation visible.
  tools::Tool late;
  late.Name = "mcp__srv__late";
  late.Schema = "{}";
  late.Effect = "read";
  late.Handler = [](const Context&, std::string_view, tools::Env&) { return tools::ToolOutput("l"); };
  // The tool goes into the base registry, the source of folding, and not into the visible one.
  // Error converts to true on failure, so ASSERT_FALSE here and in the other tests means the call
  // succeeded.
  ASSERT_FALSE(SessionTestPeer::CodeModeBase(*s)->Register(late));
  int n = SessionTestPeer::InstallCodeMode(*s);
  // The return value is the total now folded, not the number newly added: with five tools folded
  // before, it is 6 and not 1.
  EXPECT_EQ(n, static_cast<int>(folded.size()) + 1);
  EXPECT_EQ(s->FoldedTools().back(), "mcp__srv__late");
  EXPECT_EQ(s->Tools(), tools);
  auto runtime = SessionTestPeer::CodeRuntime(*s);
  // The runtime has to offer the late tool as well, otherwise it would be listed as folded while
  // scripts could not call it.
  bool seen = false;
  for (const auto& t : runtime->Tools()) seen = seen || t.Ident == "mcp__srv__late";
  EXPECT_TRUE(seen);
}

// ASCII characters count a quarter token each, rounded down per field, and the Chinese characters
// count one each. Tool a gives 0 + 3 + 4 = 7 and b gives 2, so 9. Adding up the 28 ASCII
// characters before dividing would give 7 + 3 = 10, so the expected 9 pins the rounding per field.
TEST(CodeModeSavingsTest, EstimatesNameDescriptionAndSchemaApart) {
  tools::Tool a;
  a.Name = "abc";           // 3 / 4 = 0
  a.Description = "读文件";  // 3
  a.Schema = "{\"type\":\"object\"}";  // 17 / 4 = 4
  tools::Tool b;
  b.Name = "abcdefgh";  // 2
  auto [before, after] = codeModeSavings({a, b}, "exec 说明");  // 5 / 4 + 2
  EXPECT_EQ(before, 9);
  EXPECT_EQ(after, 3);
}

// The registry is emptied by hand before code mode is installed. With nothing to fold, exec and
// wait must not appear either, and no base registry may be left behind.
TEST_F(CodeModeTest, AnEmptyBaseFoldsNothing) {
  auto p = h.Params();
  auto s = h.Open(p);
  ASSERT_FALSE(SessionTestPeer::Registry(*s).Replace({}));
  EXPECT_EQ(SessionTestPeer::InstallCodeMode(*s), 0);
  EXPECT_TRUE(s->FoldedTools().empty());
  EXPECT_TRUE(s->Tools().empty());
  EXPECT_FALSE(SessionTestPeer::CodeModeBase(*s));
}

// The Chinese status has to read as English with its count of 2 by the end, so appending a suffix
// to the stored text would not be enough. The failed server, with 0 tools, keeps its message
// unchanged.
TEST_F(CodeModeTest, StatusOfMountedServers) {
  auto s = open();
  SessionTestPeer::SetMCPStatus(*s, "srv", "Mounted 3 tools", 3);
  SessionTestPeer::SetMCPStatus(*s, "cn", "已挂载 2 个工具", 2);
  SessionTestPeer::SetMCPStatus(*s, "bad", "Failed to connect: refused", 0);
  SessionTestPeer::FoldStatusIntoExec(*s);
  auto st = s->MCPStatus();
  EXPECT_EQ(st["srv"], "Mounted 3 tools (folded into exec, no separate context cost)");
  EXPECT_EQ(st["cn"], "Mounted 2 tools (folded into exec, no separate context cost)");
  EXPECT_EQ(st["bad"], "Failed to connect: refused");
}

// Two replies are queued because the turn makes two model requests: the first reply calls exec,
// the second ends the turn after seeing the result. The script makes two inner calls, one to a
// file tool and one to the tool search.
TEST_F(CodeModeTest, ScriptReadsAFileThroughTheBridge) {
  auto s = open(true);
  spit(h.workdir + "/notes.txt", "kiwi\n");
  h.server.Enqueue(ToolCallReply(
      "call_x", "exec",
      execArgs("const r = await tools.read_file({path: 'notes.txt'}); "
               "const found = await tools.tool_search({query: 'read'}); "
               "return r + '|' + found.tools[0].name")));
  h.server.Enqueue(Text({"It says kiwi."}));
  auto em = h.Run("What do my notes say?");
  EXPECT_TRUE(em->Turns("turn/completed").back().Error.empty());
  std::string result = toolMessage(1);
  EXPECT_TRUE(str::Contains(result, "kiwi")) << result;
  EXPECT_TRUE(str::HasSuffix(result, "|read_file")) << result;

  auto started = em->Items("item/started", protocol::kItemKindToolCall);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].ToolName, "exec");
  EXPECT_EQ(started[1].ToolName, "read_file");
  EXPECT_EQ(started[1].ParentID, started[0].ID);
  EXPECT_EQ(started[2].ToolName, "tool_search");
  EXPECT_EQ(started[2].ParentID, started[0].ID);
  // Completion order differs from start order. exec starts first but can only complete after its
  // inner calls, so done[0] is read_file while started[0] is exec.
  auto done = em->Items("item/completed", protocol::kItemKindToolCall);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_TRUE(str::Contains(done[0].ToolResult, "kiwi"));
  EXPECT_FALSE(done[0].ToolFailed);

  // The history shows the inner calls right after the exec call, numbered
  // in order, for the open session and for the stored one.
  auto check = [&](const std::vector<protocol::Item>& items) {
    // at starts at the list size to mean "not found", so the one ASSERT_LT below catches both a
    // missing exec and too few items after it. A failed ASSERT leaves only this lambda, not the
    // whole test.
    size_t at = items.size();
    for (size_t i = 0; i < items.size(); i++) {
      if (items[i].ToolName == "exec") at = i;
    }
    ASSERT_LT(at + 2, items.size());
    EXPECT_EQ(items[at + 1].ToolName, "read_file");
    EXPECT_EQ(items[at + 1].ParentID, items[at].ID);
    EXPECT_EQ(items[at + 2].ToolName, "tool_search");
    EXPECT_EQ(items[at + 1].Seq, items[at].Seq + 1);
    EXPECT_EQ(items[at + 2].Seq, items[at].Seq + 2);
    EXPECT_TRUE(str::Contains(items[at + 1].ToolResult, "kiwi"));
    EXPECT_FALSE(items[at + 1].ToolFailed);
    // Seq counts model and tool items without gaps and restarts after each user message; other
    // kinds are skipped. If exec has 2, its inner calls must have 3 and 4, and the next model item
    // 5.
    int64_t last = 0;
    for (const auto& it : items) {
      if (it.Kind == protocol::kItemKindUserMessage) last = 0;
      if (it.Kind == protocol::kItemKindLLM || it.Kind == protocol::kItemKindToolCall) {
        EXPECT_EQ(it.Seq, ++last);
      }
    }
  };
  check(s->History());
  // The checkpoint has to come before the stored history is read, since StoredHistory works from
  // the database alone and knows nothing of the open session.
  ASSERT_FALSE(s->Checkpoint());
  auto stored = Session::StoredHistory(Context::Background(), *h.db, s->ID());
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  check(*stored);
  // Saving into another store copies the traces too.
  TempDir elsewhere;
  auto otherDB = store::Store::Open(elsewhere.path());
  ASSERT_TRUE(otherDB.ok()) << otherDB.error().Message();
  // The check below reads from the second store only, so it fails if Save writes the messages but
  // leaves the inner calls behind.
  ASSERT_FALSE(s->Save(Context::Background(), **otherDB));
  auto copied = Session::StoredHistory(Context::Background(), **otherDB, s->ID());
  ASSERT_TRUE(copied.ok()) << copied.error().Message();
  check(*copied);
}

// The refusal has to reach the script as an exception whose tool property names the refused tool.
// The script catches it and returns normally, so exec succeeds although the inner call failed.
TEST_F(CodeModeTest, ADeclinedApprovalRejectsInTheScript) {
  auto s = open();
  TempDir outside;
  std::string target = outside / "x.txt";
  h.server.Enqueue(ToolCallReply(
      "call_w", "exec",
      execArgs("try { await tools.write_file({path: " + json::Quote(target) +
               ", content: 'x'}) } catch (e) { return 'refused: ' + e.tool }")));
  h.server.Enqueue(Text({"ok"}));
  auto em = std::make_shared<FakeEmitter>();
  // The callback is set before the emitter is handed to h.Run, so it is in place when the script's
  // write asks. It takes the place of the callback from env(), which a played turn does not use.
  em->SetApprove([](const Context&, const protocol::ApprovalRequestParams&)
                     -> Result<protocol::ApprovalResponse> {
    return protocol::ApprovalResponse{false, ""};
  });
  h.Run("write outside", "", em);
  auto approvals = em->Approvals();
  ASSERT_EQ(approvals.size(), 1u);
  // The answer given to the script is not proof enough, so the disk is checked as well: a declined
  // write must not have created the file.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(toolMessage(1), "refused: write_file");
  auto done = em->Items("item/completed", protocol::kItemKindToolCall);
  ASSERT_EQ(done.size(), 2u);
  // Only two items complete, with the inner call first. It carries the failure and the approval
  // outcome, so the history can tell a refusal from an ordinary error.
  EXPECT_EQ(done[0].ToolName, "write_file");
  EXPECT_TRUE(done[0].ToolFailed);
  EXPECT_FALSE(done[0].ApprovalOutcome.empty());
}

// A script's call goes through the same checks as a direct one: the
// session's protected files stay unreadable and nobody is asked.
TEST_F(CodeModeTest, ScriptsMeetTheSessionsProtectedPaths) {
  h.OpenStore();
  auto p = h.Params();
  p.EnabledBuiltins = {"read_file"};
  p.CodeMode = true;
  std::string data = h.dir / "data";
  p.ProtectedPaths = {data};
  ASSERT_TRUE(h.Open(p));
  // The directory is created only after the session is open, so the protection has to hold for
  // files that appear later under the path.
  fs::create_directories(data);
  for (const char* name : {"secret.key", "mcp-oauth.enc", "sessions.db"}) spit(data + "/" + name, "s3cret");
  // Each read has its own try, so one refusal does not end the loop and hide the others. The
  // result has exactly three entries, and a successful read would show up as s3cret in its place.
  std::string code = "const out = []; for (const n of ['secret.key', 'mcp-oauth.enc', 'sessions.db']) {"
                     " try { out.push(await tools.read_file({path: " + json::Quote(data) +
                     " + '/' + n})) } catch (e) { out.push('refused') } } return out.join(',')";
  h.server.Enqueue(ToolCallReply("call_p", "exec", execArgs(code)));
  h.server.Enqueue(Text({"ok"}));
  auto em = h.Run("read the keys");
  EXPECT_EQ(toolMessage(1), "refused,refused,refused");
  // An empty list shows that the reads were refused outright and not put to the user as a question
  // that happened to be declined.
  EXPECT_TRUE(em->Approvals().empty());
  for (const auto& it : em->Items("item/completed", protocol::kItemKindToolCall)) {
    EXPECT_FALSE(str::Contains(it.ToolResult, "s3cret")) << it.ToolName;
  }
}

TEST_F(CodeModeTest, ExecAndWaitArguments) {
  open();
  auto e = env();
  // The limits are probed one step outside their range: 0 and 6145 tokens, -1 and 60001
  // milliseconds. The last case names an unknown cell as well and still expects the limit message,
  // so the limits are checked before the cell is looked up.
  struct Case {
    std::string tool, args, error;
  } cases[] = {
      {"exec", execArgs("1", ",\"max_output_tokens\":6145"),
       "yield_time_ms must be 0..60000 and max_output_tokens 1..6144"},
      {"exec", execArgs("1", ",\"max_output_tokens\":0"),
       "yield_time_ms must be 0..60000 and max_output_tokens 1..6144"},
      {"exec", execArgs("1", ",\"yield_time_ms\":-1"),
       "yield_time_ms must be 0..60000 and max_output_tokens 1..6144"},
      {"exec", execArgs(""), "code must not be empty"},
      {"wait", R"({"cell_id":"cell_9"})",
       "cell_id is unknown, already collected, or belongs to another session"},
      {"wait", R"({"cell_id":"cell_9","yield_time_ms":60001})",
       "yield_time_ms must be 0..60000 and max_output_tokens 1..6144"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.args, *e).error.Message(), c.error) << c.args;
  // For values of the wrong JSON type only the presence of an error is checked, since its wording
  // comes from decoding and not from the tool.
  EXPECT_TRUE(call("exec", "{\"code\": 5}", *e).error);
  EXPECT_TRUE(call("wait", "{\"cell_id\": [1]}", *e).error);
  // The defaults and the token rule.
  auto d = codeObservationLimits(std::nullopt, std::nullopt, 30000);
  // The third argument is the yield time used when the caller gives none. The default text budget
  // of 24000 bytes corresponds to 6000 tokens at 4 bytes each.
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first, 30000);
  EXPECT_EQ(d->second, 24000u);
  auto m = codeObservationLimits(0, 6144, 10000);
  ASSERT_TRUE(m.ok());
  // The upper end of the range is accepted: 6144 tokens * 4 = 24576 bytes. The explicit yield time
  // of 0 is valid too and does not count as absent.
  EXPECT_EQ(m->second, 24576u);
  EXPECT_EQ(codeObservationLimits(std::nullopt, std::nullopt, 10000)->first, 10000);
  // max_output_tokens 1 gives 4 bytes of text.
  auto r = call("exec", execArgs("text('abcdefgh')", ",\"max_output_tokens\":1"), *e);
  // Of the eight letters four fit the budget. The truncation marker comes on top of it, so the
  // whole text is longer than 4 bytes.
  EXPECT_TRUE(str::HasPrefix(r.text, "abcd\n[output truncated]")) << r.text;
}

TEST_F(CodeModeTest, WaitCollectsARunningCell) {
  open();
  auto e = env();
  // The cell runs until a later cell stores its signal, however slow the
  // machine.
  auto r = call("exec",
                execArgs("notify('first'); while (load('go') === undefined) "
                         "await new Promise(r => setTimeout(r, 10)); return 'late'"),
                *e);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.text, "first\nScript running with cell ID cell_1; use wait with cell_id to "
                    "continue. Do not rerun this script.");
  // This second cell runs while the first is still polling. Stored values are shared between the
  // cells of a session, which lets the test release the first one without relying on timing.
  ASSERT_FALSE(call("exec", execArgs("store('go', true)"), *e).error);
  r = call("wait", R"({"cell_id":"cell_1"})", *e);
  EXPECT_FALSE(r.error) << r.error.Message();
  // wait returns only what is new: "first" was already handed out by exec and must not come again.
  EXPECT_EQ(r.text, "late");
  r = call("exec", execArgs("throw new Error('x')"), *e);
  EXPECT_EQ(r.error.Message(), "The script threw an exception: Error: x");
}

// A yield time of 0 makes exec return while the cell still sleeps, and the 60 second timer keeps
// it from finishing by itself. The model then ends the turn without calling wait, which has to be
// reported as a turn error.
TEST_F(CodeModeTest, ATurnEndingWithARunningCellFails) {
  open();
  h.server.Enqueue(ToolCallReply(
      "call_l", "exec",
      execArgs("await new Promise(r => setTimeout(r, 60000))", ",\"yield_time_ms\":0")));
  h.server.Enqueue(Text({"stopping"}));
  auto em = h.Run("start something long");
  auto turns = em->Turns("turn/completed");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].Error,
            "The turn ended with uncollected running code-mode cells. They were canceled; inspect "
            "current state before repeating side effects.");
  // The next turn starts clean.
  h.server.Enqueue(Text({"fine"}));
  em = h.Run("again");
  EXPECT_EQ(em->Turns("turn/completed").back().Error, "");
}

// Stored values live with the session object and not in the database, so saving and loading alone
// loses them. KeepCodeModeState is what hands them from the old object to the new one.
TEST_F(CodeModeTest, StoredValuesFollowTheSessionToANewObject) {
  auto s = open(true);
  auto e = env();
  EXPECT_EQ(call("exec", execArgs("store('k', {v: 1}); return 'kept'"), *e).text, "kept");
  ASSERT_FALSE(s->Save(Context::Background(), *h.db));
  auto loaded = Session::Load(Context::Background(), *h.db, s->ID(), StaticKey("test-key"),
                              std::nullopt, {WithScratchRoot(h.scratch)});
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  std::shared_ptr<Session> next = *loaded;
  // The handler is fetched from the new session, because call() would run on h.session, the old
  // object.
  auto [exec, found] = SessionTestPeer::Registry(*next).Get("exec");
  ASSERT_TRUE(found);
  // Asked before the state is handed over, to show that Load did not bring the value along.
  // Without this step the check after KeepCodeModeState could pass for the wrong reason.
  EXPECT_EQ(exec.Handler(Context::Background(), execArgs("return load('k') === undefined"), *e).text,
            "true");
  // The same handler, fetched before the hand-over, must now see the value, so it has to look the
  // state up on each call and not hold on to what it had at registration.
  next->KeepCodeModeState(s);
  EXPECT_EQ(exec.Handler(Context::Background(), execArgs("return load('k')"), *e).text,
            "{\"v\":1}");
  // The harness knows only the first session, so this one is closed by hand.
  next->Close();
}

TEST_F(CodeModeTest, MediaOfAnObservation) {
  auto s = open();
  auto e = env();
  // The sink travels in the context, not in the environment, and collects the saved paths and the
  // shown content of this one call.
  auto sink = std::make_shared<tools::ArtifactSink>();
  Context ctx = tools::WithArtifactSink(Context::Background(), sink);
  // The eight signature bytes are given with an explicit length and followed by filler. The test
  // compares bytes and never decodes a real picture.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  // The two calls differ in what they leave behind: generatedImage is saved to a file and prints
  // its path and hint, while image is shown without a file or a line of text.
  std::string script = "generatedImage({data: '" + base64::StdEncode(png) +
                       "', mimeType: 'image/png', output_hint: 'a chart'}); image('data:image/jpeg;base64," +
                       base64::StdEncode("\xFF\xD8\xFF") + "')";
  auto r = call("exec", execArgs(script), *e, ctx);
  ASSERT_FALSE(r.error) << r.error.Message();
  // Inside the workspace a write asks nobody under the default policy.
  EXPECT_TRUE(asked.empty());
  // Media count as output: no no-output text.
  auto lines = str::Split(r.text, "\n");
  // The blank entry shifts the indexes to start at 1. A size of 3 therefore means two lines of
  // text, both from generatedImage; image must add none.
  lines.insert(lines.begin(), "");
  ASSERT_EQ(lines.size(), 3u) << r.text;
  ASSERT_TRUE(str::HasPrefix(lines[1], "image output: generated/image-media_")) << lines[1];
  EXPECT_TRUE(str::HasSuffix(lines[1], ".png"));
  EXPECT_EQ(lines[2], "a chart");
  std::string saved = lines[1].substr(strlen("image output: "));
  EXPECT_EQ(slurp(h.workdir + "/" + saved), png);
  // One path but two content entries: just the generated picture became a file, while both were
  // shown, in the order of the calls.
  EXPECT_EQ(sink->Paths(), std::vector<std::string>{saved});
  ASSERT_EQ(sink->Content().size(), 2u);
  EXPECT_EQ(sink->Content()[0].Type, "generatedImage");
  EXPECT_EQ(sink->Content()[1].Type, "image");
  // Taking the attachments also empties the environment, which the audio check further down relies
  // on when it expects none.
  EXPECT_EQ(e->TakeAttachments().size(), 2u);

  // Audio from a local file is read, saved with its kind's extension and
  // not attached.
  spit(h.workdir + "/clip.ogg", "OggS-audio");
  r = call("exec", execArgs("audio({path: 'clip.ogg', mimeType: 'audio/ogg'})"), *e);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_TRUE(str::Contains(r.text, "audio output: generated/audio-media_")) << r.text;
  EXPECT_TRUE(str::HasSuffix(r.text, ".ogg")) << r.text;
  EXPECT_TRUE(e->TakeAttachments().empty());
  // A missing file gets the same message as an irregular, empty or oversized one.
  r = call("exec", execArgs("audio({path: 'missing.ogg', mimeType: 'audio/ogg'})"), *e);
  EXPECT_EQ(r.error.Message(), "audio file must be regular, nonempty and at most 8 MiB");

  // A refused save ends the walk with the refusal.
  TempDir elsewhere;
  // With a fresh workspace, the policy "always" and approve turned off, the save has to ask and is
  // refused.
  e->Workspace = elsewhere.path();
  approve = false;
  e->Policy = "always";
  r = call("exec", execArgs("text('before'); generatedImage('data:image/png;base64," +
                            base64::StdEncode(png) + "')"),
           *e);
  EXPECT_TRUE(r.error);
  // Text printed before the refusal is returned together with the error, so the model still sees
  // what the script had done up to then.
  EXPECT_EQ(r.text, "before");
  // asked was never cleared, so a count of one also shows that the earlier saves, the audio one
  // included, asked for nothing.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Title, "Save code-mode media");
}

TEST_F(CodeModeTest, ObservationMediaLimits) {
  open();
  auto e = env();
  codemode::Observation obs;
  obs.ID = "cell_1";
  obs.Text = " text ";
  // Two of these are 18 MiB of base64 text but only 13.5 MiB once decoded. Since the 16 MiB limit
  // must trip, it is measured on the encoded text.
  std::string big = "data:image/png;base64," + std::string(9 << 20, 'A');
  obs.Media = {codemode::OutputItem{"image", "", big, "", "", ""},
               codemode::OutputItem{"image", "", big, "", "", ""}};
  auto r = SessionTestPeer::CodeObservation(*h.session, Context::Background(), e.get(), obs);
  EXPECT_EQ(r.error.Message(), "media output exceeds 16 MiB");
  EXPECT_EQ(r.text, "text");
  // The items are handled in order, so the first picture is already attached when the second
  // exceeds the limit, and it stays attached beside the error.
  EXPECT_EQ(e->TakeAttachments().size(), 1u);
  // Without an environment there is nowhere to attach media, so this is an error. The next case
  // has no media and may pass nullptr.
  r = SessionTestPeer::CodeObservation(*h.session, Context::Background(), nullptr, obs);
  EXPECT_EQ(r.error.Message(), "media output requires a tool environment");
  obs.Media.clear();
  obs.Running = true;
  obs.Error = Error::New("late failure");
  r = SessionTestPeer::CodeObservation(*h.session, Context::Background(), nullptr, obs);
  // The space after "text" survives here because trimming applies to the ends of the whole text,
  // and the running note now follows it. The late error is returned beside the text, not in its
  // place.
  EXPECT_EQ(r.text, "text \nScript running with cell ID cell_1; use wait with cell_id to continue. "
                    "Do not rerun this script.");
  EXPECT_EQ(r.error.Message(), "late failure");
}

TEST_F(CodeModeTest, TheBridgeNeedsTheExecEnvironment) {
  open();
  auto runtime = SessionTestPeer::CodeRuntime(*h.session);
  ASSERT_TRUE(runtime);
  auto catalog = runtime->Tools();
  ASSERT_FALSE(catalog.empty());
  // Called with a bare context from outside any script, the entry has no environment to pass to
  // the real tool. It must answer with an error instead of running the tool or crashing.
  auto r = catalog[0].Call(Context::Background(), "{}");
  EXPECT_EQ(r.error.Message(), "Internal error: the script has no execution environment");
}

// --- what a script's calls leave behind ---------------------------------------------

// A session in code mode whose MCP server "fake" answers each call of big
// with as many bytes as asked.
class CodeFloodTest : public CodeModeTest {
 protected:
  // A stored session in code mode that asks for no approval.
  protocol::SessionStartParams storedParams() {
    // The store is opened before the parameters are built. The bypass policy keeps approval
    // requests out of these tests, which look only at what gets stored.
    h.OpenStore();
    auto p = h.Params();
    p.EnabledBuiltins = {"read_file"};
    p.CodeMode = true;
    p.ApprovalPolicy = "bypass";
    return p;
  }
  std::shared_ptr<Session> openWithBig() {
    auto p = storedParams();
    protocol::MCPServerConfig big;
    big.Command = "/usr/bin/python3";
    // The server is a Python script started over stdio, so these tests need /usr/bin/python3 on
    // the machine. Its tool big appears to scripts as fake__big, the server name joined to the
    // tool name.
    big.Args = {testenv::testingDir() + "/fake_mcp_stdio.py", "big"};
    p.MCPServers["fake"] = big;
    return h.Open(p);
  }
  // The script adds up the lengths of the results and returns only the total, so its own output
  // stays small however long the results are. bigCalls(3, 100) makes three calls in sequence.
  static std::string bigCalls(int n, size_t bytes) {
    return "let n = 0; for (let i = 0; i < " + std::to_string(n) +
           "; i++) n += String(await tools.fake__big({bytes: " + std::to_string(bytes) +
           "})).length; return n + ' bytes';";
  }
  // One turn whose exec "call_x" runs script.
  std::shared_ptr<FakeEmitter> runExec(const std::string& script) {
    // The fixed id call_x matters: stored trace rows carry the id of the exec call in their kind,
    // and the tests look them up by it.
    h.server.Enqueue(ToolCallReply("call_x", "exec", execArgs(script)));
    h.server.Enqueue(Text({"Done."}));
    auto em = h.Run("go");
    EXPECT_TRUE(em->Turns("turn/completed").back().Error.empty());
    return em;
  }
  // Returns (kind, body) pairs of this session's state. A failed read is reported and gives an
  // empty list, so the size checks of the callers fail too.
  std::vector<std::pair<std::string, std::string>> rows(const std::string& prefix) {
    auto r = h.db->StatesWithPrefix(Context::Background(), h.session->ID(), prefix);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : std::vector<std::pair<std::string, std::string>>();
  }
  // The output ids a text names.
  static std::vector<std::string> outputIDs(const std::string& text) {
    std::vector<std::string> ids;
    // An id may be written quoted or bare. The bare mark matches quoted ids as well, but its 32
    // characters then begin with the quote and the filter drops them. Sorting and removing
    // duplicates lets callers compare whole lists even if a text names an id twice.
    for (std::string_view mark : {"output_id=\"", "output_id="}) {
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        std::string id = text.substr(at + mark.size(), 32);
        if (id.size() == 32 && id.find('"') == std::string::npos) ids.push_back(id);
      }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }
};

// Each inner call is stored once as it comes (its provisional entry replaced
// in place), never the whole list again; a session stored before, with the
// list in one row, reads back the same.
TEST_F(CodeFloodTest, TracesAreStoredItemByItemAndOldListsStillRead) {
  auto s = openWithBig();
  runExec(bigCalls(3, 100));
  ASSERT_FALSE(s->Checkpoint());

  // The slash ends the call id, so a call whose id merely starts with call_x would not match.
  // Three rows for three calls show that the provisional entries were replaced and not added to.
  auto items = rows("code-trace-item:call_x/");
  ASSERT_EQ(items.size(), 3u);
  std::vector<protocol::Item> trace;
  for (const auto& [kind, body] : items) {
    protocol::Item it;
    ASSERT_FALSE(json::Unmarshal(body, it)) << body;
    EXPECT_EQ(it.ToolName, "fake__big");
    EXPECT_FALSE(it.ToolFailed) << it.ToolResult;
    trace.push_back(it);
  }
  // This prefix does not match "code-trace-item:", so it finds only rows in the single-list form.
  EXPECT_TRUE(rows("code-trace:").empty());
  auto before = Session::StoredHistory(Context::Background(), *h.db, s->ID());
  ASSERT_TRUE(before.ok()) << before.error().Message();

  // The same trace in the form of a store written before: one list.
  std::string id = s->ID();
  // The session is closed and both pointers to it are dropped before the rows are changed by hand,
  // so no later save can write the new form back. The id was copied first because the session is
  // gone afterwards.
  h.session->Close();
  h.session.reset();
  s.reset();
  {
    auto db = sqlite::Db::Open(store::Store::PathIn(h.dir.path()));
    ASSERT_TRUE(db.ok()) << db.error().Message();
    std::string list = json::Marshal(trace).value();
    // The item rows are deleted before the list is inserted, so the history read next can only
    // come from the list.
    ASSERT_FALSE((*db)->Exec(Context::Background(),
                             "DELETE FROM work_state WHERE kind LIKE 'code-trace-item:%'"));
    auto st = (*db)->Prepare("INSERT INTO work_state VALUES (?, 'code-trace:call_x', ?)");
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_FALSE(st->BindAll(id, list));
    ASSERT_FALSE(st->Exec(Context::Background()));
  }
  auto after = Session::StoredHistory(Context::Background(), *h.db, id);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(*after, *before);
}

// A result too long for the history is kept once, for the trace and for the
// script's note alike, and the item the host is shown holds what the history
// holds.
TEST_F(CodeFloodTest, ALongResultIsKeptOnceAndShownHistorySized) {
  auto s = openWithBig();
  auto em = runExec(bigCalls(3, 100000));

  std::vector<std::string> shown;
  for (const auto& it : em->Items("item/completed", protocol::kItemKindToolCall)) {
    if (it.ToolName != "fake__big") continue;
    // The allowance of 1024 bytes is for the note that names the retained copy, which is added to
    // the shortened result.
    EXPECT_LE(it.ToolResult.size(), kHistoryOutputLimit + 1024);
    auto ids = outputIDs(it.ToolResult);
    ASSERT_EQ(ids.size(), 1u) << it.ToolResult.substr(it.ToolResult.size() - 400);
    shown.push_back(ids[0]);
  }
  ASSERT_EQ(shown.size(), 3u);
  std::sort(shown.begin(), shown.end());
  std::vector<std::string> kept;
  // "tool-output:" is 12 characters long, and the rest of the kind is the output id.
  for (const auto& [kind, body] : rows("tool-output:")) kept.push_back(kind.substr(12));
  // shown was sorted but kept was not, so this comparison relies on the rows coming back in order
  // of their kind.
  EXPECT_EQ(kept, shown);
  // The exec result names the same three ids as the inner items. A separate copy made for the
  // script's note would bring ids of its own.
  EXPECT_EQ(outputIDs(toolMessage(1)), shown);
}

// One run keeps at most 32 MiB of long results; past that each call says it
// could not be kept, and the next run has its own room.
TEST_F(CodeFloodTest, WhatOneRunKeepsIsCapped) {
  auto s = openWithBig();
  // Five results of 8 MiB make 40 MiB: the first four fill the 32 MiB exactly and the fifth finds
  // no room. The second exec needs to keep a single result of 100000 bytes.
  h.server.Enqueue(ToolCallReply("call_x", "exec", execArgs(bigCalls(5, 8 << 20))));
  h.server.Enqueue(ToolCallReply("call_y", "exec", execArgs(bigCalls(1, 100000))));
  h.server.Enqueue(Text({"Done."}));
  auto em = h.Run("go");
  EXPECT_TRUE(em->Turns("turn/completed").back().Error.empty());
  std::string first = toolMessage(1);
  // 5 << 23 is 41943040, five times 8 MiB. The cap limits what is stored, not what the script
  // receives, so the total must still be complete.
  EXPECT_TRUE(str::Contains(first, std::to_string(5 << 23) + " bytes")) << first.substr(0, 2000);
  EXPECT_EQ(outputIDs(first).size(), 4u) << first.substr(0, 4000);
  EXPECT_TRUE(str::Contains(first,
                            "Partial evidence: oversized tool result could not be retained: "
                            "this script's retained outputs reached their limit of 32 MiB"))
      << first.substr(0, 4000);
  auto done = em->Items("item/completed", protocol::kItemKindToolCall);
  size_t unkept = 0;
  for (const auto& it : done) {
    if (str::Contains(it.ToolResult, "Full output could not be saved")) unkept++;
  }
  EXPECT_EQ(unkept, 1u);
  // Four rows from the first run and one from the second. If the runs shared one allowance, the
  // second result would find it used up and the count would be 4.
  EXPECT_EQ(rows("tool-output:").size(), 5u);
}

// A command that keeps its own long output (its preview names the copy) is
// not kept a second time by the script's call of it.
TEST_F(CodeFloodTest, ACommandsOwnCopyIsNotKeptAgain) {
  h.OpenStore();
  auto p = h.Params();
  p.EnabledBuiltins = {"run_command"};
  p.CodeMode = true;
  p.ApprovalPolicy = "bypass";
  auto s = h.Open(p);
  // The four backslashes before 0 become two in the script and one in the shell command, where tr
  // reads \0 as the zero byte. The script returns only the last 600 characters, the part of the
  // preview where the copy is named.
  runExec(
      "const t = await tools.run_command({command: \"head -c 1100000 /dev/zero | tr '\\\\0' a\"}); "
      "return t.slice(-600)");
  auto kept = rows("tool-output:");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].second.find(std::string(1100000, 'a')), std::string::npos);
  std::string result = toolMessage(1);
  EXPECT_TRUE(str::Contains(result, "output_id=" + kept[0].first.substr(12))) << result;
  // This wording belongs to the note added when the script's call keeps a result itself, so its
  // absence shows that the command's own copy was reused.
  EXPECT_FALSE(str::Contains(result, "Retained oversized result")) << result;
}

// What one script prints and shows is stored once: its long text in one
// retained copy, which its observation names, and a picture it shows in
// one copy in the data directory, whichever messages and tables show it,
// read back whole when the session is.
class WhatAScriptKeepsTest : public CodeFloodTest {
 protected:
  // Unlike openWithBig, this starts no MCP server; these scripts only print and show.
  std::shared_ptr<Session> openStored() { return h.Open(storedParams()); }
  // How often needle occurs in the files of the data directory, the
  // workspace left out.
  size_t copiesInDataDir(std::string_view needle) {
    // Files are searched as raw bytes, the database included. Needles should be short pieces,
    // because SQLite spreads a long value over several pages and the whole would not be found in
    // one run. The search resumes one byte after each hit, so a needle that overlaps itself would
    // be counted too often.
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(h.dir.path())) {
      if (!e.is_regular_file() || str::HasPrefix(e.path().string(), h.workdir + "/")) continue;
      std::string bytes = slurp(e.path().string());
      for (size_t at = bytes.find(needle); at != std::string::npos;
           at = bytes.find(needle, at + 1)) {
        n++;
      }
    }
    return n;
  }
};

TEST_F(WhatAScriptKeepsTest, OneLongPrintLeavesOneRetainedCopy) {
  auto s = openStored();
  runExec("text('x'.repeat(1 << 20))");
  auto kept = rows("tool-output:");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].second.find(std::string(1 << 20, 'x')), std::string::npos);
  // Comparing the whole list shows that the observation names this copy and no other.
  EXPECT_EQ(outputIDs(toolMessage(1)), std::vector<std::string>{kept[0].first.substr(12)});
}

TEST_F(WhatAScriptKeepsTest, OneLargePictureLeavesOneCopyInTheDataDirectory) {
  auto s = openStored();
  // Close to 8 MiB of bytes no other picture holds, made by the script:
  // the script's text stays small.
  const size_t size = (size_t(8) << 20) / 3 * 3;
  // size is 8388606, the largest multiple of 3 within 8 MiB, so the base64 needs no padding and
  // the loop no tail case. It encodes to 11184808 characters, below the 16 MiB media limit. The
  // bytes come from a fixed seed and are the same in each run. The string is built in pieces of
  // 8192 because apply takes only a limited number of arguments.
  auto em = runExec(
      "let x = 2463534242; const a = new Uint8Array(" + std::to_string(size) +
      ");\n"
      "for (let i = 0; i < a.length; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; a[i] = x; }\n"
      "a.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);\n"
      "const T = Uint8Array.from(\n"
      "  'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/', c => "
      "c.charCodeAt(0));\n"
      "const out = new Uint8Array(a.length / 3 * 4);\n"
      "for (let j = 0, k = 0; j < a.length; j += 3, k += 4) {\n"
      "  const n = (a[j] << 16) | (a[j + 1] << 8) | a[j + 2];\n"
      "  out[k] = T[(n >> 18) & 63]; out[k + 1] = T[(n >> 12) & 63];\n"
      "  out[k + 2] = T[(n >> 6) & 63]; out[k + 3] = T[n & 63];\n"
      "}\n"
      "const parts = [];\n"
      "for (let i = 0; i < out.length; i += 8192) {\n"
      "  parts.push(String.fromCharCode.apply(null, out.subarray(i, i + 8192)));\n"
      "}\n"
      "image('data:image/png;base64,' + parts.join('')); text('shown')");
  std::string url, result;
  // The picture is taken from the completed exec item as the host received it, and the later
  // checks on disk and after loading compare against this one URL.
  for (const auto& it : em->Items("item/completed", protocol::kItemKindToolCall)) {
    if (it.ToolName != "exec") continue;
    result = it.ToolResult;
    if (!it.Content.empty()) url = it.Content[0].URL;
  }
  ASSERT_TRUE(str::HasPrefix(url, "data:image/png;base64,")) << result;
  std::string payload(str::Cut(url, ",").after);
  auto bytes = base64::StdDecode(payload);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), size);
  // The model was sent the picture.
  EXPECT_NE(h.server.Requests().back().body.find(payload.substr(1 << 20, 4096)), std::string::npos);

  std::string id = s->ID();
  auto before = Session::StoredHistory(Context::Background(), *h.db, id);
  ASSERT_TRUE(before.ok()) << before.error().Message();
  // Session and store are closed before the directory is scanned, so nothing is still being
  // written while copies are counted.
  h.session->Close();
  h.session.reset();
  s.reset();
  ASSERT_FALSE(h.db->Close());
  // The two needles below are the same piece of the picture: 4 << 20 base64 characters stand for 3
  // << 20 bytes, and 256 characters for 192 bytes. Their counts are added, so one copy in either
  // form gives 1, and one in each form gives 2.
  h.db.reset();
  // A piece from the middle, in either form it could be stored in.
  EXPECT_EQ(
      copiesInDataDir(payload.substr(4 << 20, 256)) + copiesInDataDir(bytes->substr(3 << 20, 192)),
      1u);

  // Read back, the session holds the picture where it was shown.
  h.OpenStore();
  auto after = Session::StoredHistory(Context::Background(), *h.db, id);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(*after, *before);
  bool shown = false;
  for (const auto& it : *after) {
    for (const auto& c : it.Content) shown = shown || c.URL == url;
  }
  EXPECT_TRUE(shown);
  auto loaded = Session::Load(Context::Background(), *h.db, id, StaticKey("test-key"), std::nullopt,
                              {WithScratchRoot(h.scratch)});
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  // The loaded messages hold the picture in two roles: decoded bytes in Images and the data URL in
  // OutputContent. Each has to appear once, so a picture repeated in a second message would fail
  // the test.
  size_t seen = 0, inContent = 0;
  for (const auto& m : (*loaded)->Messages()) {
    for (const auto& image : m.Images) seen += image.data == *bytes;
    for (const auto& c : m.OutputContent) inContent += c.URL == url;
  }
  (*loaded)->Close();
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(inContent, 1u);
}

}  // namespace
}  // namespace norvel::agent

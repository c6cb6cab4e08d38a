// Skills and memory in a running session: what "$name" attaches to a turn,
// the skill records a host's logger gets, and where "remember" writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/test_support.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "telemetry/telemetry.h"

namespace norvel::agent {
namespace {

namespace fs = std::filesystem;

class RecordingLogger : public telemetry::Logger {
 public:
  void Emit(const Context& ctx, const telemetry::LogRecord& r) override {
    std::lock_guard<std::mutex> g(mu_);
    EXPECT_FALSE(ctx.Deadline().has_value());
    records_.push_back(r);
  }
  std::vector<telemetry::LogRecord> Records() {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
  }
  // (skill, type) of every record, in order.
  std::vector<std::pair<std::string, std::string>> Uses() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : Records()) {
      std::string name, type;
      for (const auto& [k, v] : r.Attributes) {
        if (k == "skill.name") name = v;
        if (k == "skill.invocation_type") type = v;
      }
      out.emplace_back(name, type);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<telemetry::LogRecord> records_;
};

class SkillsInSession : public ::testing::Test {
 protected:
  std::string makeSkill(const std::string& name, const std::string& body) {
    fs::path dir = fs::path(h.dir.path()) / "skills" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "SKILL.md", std::ios::binary)
        << "---\nname: " << name << "\ndescription: the " << name << " skill\n---\n"
        << body;
    return dir.string();
  }

  // The text the turn's user message carried past what the user wrote.
  static std::string attached(const fake::RecordedRequest& r, const std::string& typed) {
    auto msgs = RequestMessages(r);
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      if (it->first != "user") continue;
      size_t at = it->second.find(typed);
      if (at == std::string::npos) continue;
      return it->second.substr(at + typed.size());
    }
    return "";
  }

  AgentHarness h;
};

constexpr std::string_view kTruncated =
    "\n[Skill excerpt truncated. Use load_skill with the exact name if more instructions are "
    "needed.]";

TEST_F(SkillsInSession, SelectedSkillsAreCutAtCharactersAndBoundedInTotal) {
  // "é" is two bytes: the cut at 8,192 - 95 bytes falls inside one.
  std::string big;
  while (big.size() < 20000) big += "é";
  auto p = h.Params();
  for (std::string n : {"a1", "a2", "a3", "a4", "a5"}) p.SkillDirs.push_back(makeSkill(n, big));
  p.SkillDirs.push_back(makeSkill("small", "short body"));
  h.Open(p);

  struct Case {
    std::string typed;
    std::vector<std::string> attached;  // skills whose text came along, in order
    size_t total;                       // bytes attached at most; 0 = not checked
  };
  std::vector<Case> cases = {
      {"use $a1 please", {"a1"}, 0},
      {"do ($small)", {"small"}, 0},
      // Four fill the 32,768 bytes; the fifth is selected but gets no room.
      {"$a1 $a2 $a3 $a4 $a5", {"a1", "a2", "a3", "a4"}, 32768},
      {"$a1_x 用$a1处理", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    size_t before = h.server.Requests().size();
    h.server.Enqueue(fake::chat::Text({"ok"}));
    h.Run(c.typed);
    auto reqs = h.server.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    std::string got = attached(reqs.back(), c.typed);
    // Cuts fall back to whole characters: at most one byte short.
    if (c.total) {
      EXPECT_LE(got.size(), c.total);
      EXPECT_GE(got.size(), c.total - 1);
    }
    if (c.attached.empty()) {
      EXPECT_EQ(got.find("Selected skill"), std::string::npos);
      continue;
    }
    // Split at the headers; each excerpt is valid text of at most 8,192 bytes.
    size_t at = 0;
    for (const auto& name : c.attached) {
      std::string header = "\n\nSelected skill \"" + name + "\" (skill directory: " +
                           (fs::path(h.dir.path()) / "skills" / name).string() + "):\n\n";
      ASSERT_EQ(got.compare(at, header.size(), header), 0) << got.substr(at, 200);
      size_t next = got.find("\n\nSelected skill \"", at + header.size());
      if (next == std::string::npos) next = got.size();
      std::string body = got.substr(at + header.size(), next - at - header.size());
      if (name == "small") {
        EXPECT_EQ(body, "short body");
      } else {
        ASSERT_GE(body.size(), kTruncated.size());
        EXPECT_LE(body.size(), 8192u);
        std::string excerpt = body.substr(0, body.size() - kTruncated.size());
        EXPECT_EQ(body.substr(excerpt.size()), kTruncated);
        EXPECT_TRUE(utf8::Valid(excerpt));
        EXPECT_EQ(big.compare(0, excerpt.size(), excerpt), 0);
        // The first excerpt has the whole 8,192 bytes, less one for the
        // character the cut fell in.
        if (at == 0) {
          EXPECT_EQ(excerpt.size(), 8192u - 95 - 1);
        }
      }
      at = next;
    }
    EXPECT_EQ(at, got.size());
  }
  // Nothing attached is kept in the history.
  for (const auto& m : h.session->Messages()) {
    EXPECT_EQ(m.Content.find("Selected skill"), std::string::npos);
  }
}

TEST_F(SkillsInSession, EachUseIsRecordedOncePerTurnAndType) {
  auto logger = std::make_shared<RecordingLogger>();
  auto p = h.Params();
  p.SkillDirs = {makeSkill("pdf", "read pdfs"), makeSkill("xls", "read sheets")};
  p.EnabledBuiltins = {"read_file"};
  fs::create_directories(h.workdir);
  fs::create_symlink(fs::path(h.dir.path()) / "skills" / "xls" / "SKILL.md",
                     fs::path(h.workdir) / "sheet-notes.md");
  h.Open(p, {WithSkillLogger(logger)});

  // Mentioned and attached (explicit), then loaded again (still explicit,
  // not repeated); xls loaded unmentioned (implicit), then read through a
  // link to its file (implicit again: not repeated).
  h.server.Enqueue(ToolCallReply("c1", "load_skill", R"({"name":"pdf"})"));
  h.server.Enqueue(ToolCallReply("c2", "load_skill", R"({"name":"xls"})"));
  h.server.Enqueue(ToolCallReply("c3", "read_file", R"({"path":"sheet-notes.md"})"));
  h.server.Enqueue(fake::chat::Text({"done"}));
  h.Run("try $pdf");
  std::string firstTurn = h.lastTurn;
  using Uses = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(logger->Uses(), (Uses{{"pdf", "explicit"}, {"xls", "implicit"}}));

  // A new turn reports afresh: reading the file alone is an implicit use;
  // loading pdf unmentioned is implicit too.
  h.server.Enqueue(ToolCallReply("c4", "read_file", R"({"path":"sheet-notes.md"})"));
  h.server.Enqueue(ToolCallReply("c5", "load_skill", R"({"name":"pdf"})"));
  h.server.Enqueue(fake::chat::Text({"done"}));
  h.Run("again");
  EXPECT_EQ(logger->Uses(), (Uses{{"pdf", "explicit"},
                                  {"xls", "implicit"},
                                  {"xls", "implicit"},
                                  {"pdf", "implicit"}}));

  auto recs = logger->Records();
  ASSERT_EQ(recs.size(), 4u);
  const auto& r = recs[0];
  EXPECT_EQ(r.EventName, "norvel.skill_invocation");
  EXPECT_EQ(r.SeverityNumber, 9);
  EXPECT_EQ(r.Body, "norvel.skill_invocation");
  EXPECT_NE(r.Timestamp.time_since_epoch().count(), 0);
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r.Attributes, (Attrs{{"event.name", "norvel.skill_invocation"},
                                 {"conversation.id", h.session->ID()},
                                 {"turn.id", firstTurn},
                                 {"model", "test-model"},
                                 {"skill.name", "pdf"},
                                 {"skill.invocation_type", "explicit"}}));
  EXPECT_EQ(recs[3].Attributes[2].second, h.lastTurn);
}

TEST(SkillRecord, OnlyTheTwoTypesWithALogger) {
  RecordingLogger logger;
  telemetry::EmitSkill(nullptr, "s", "t", "m", "pdf", "explicit");
  for (std::string type : {"Explicit", "", "implicit ", "other"}) {
    telemetry::EmitSkill(&logger, "s", "t", "m", "pdf", type);
  }
  EXPECT_TRUE(logger.Records().empty());
  telemetry::EmitSkill(&logger, "s", "t", "m", "pdf", "implicit");
  EXPECT_EQ(logger.Records().size(), 1u);
}

TEST_F(SkillsInSession, RememberWritesWhereTheScopeSays) {
  i18n::SetLocale("zh-CN");
  fs::path global = fs::path(h.dir.path()) / "global-memory.md";
  std::string wsFile = workspaceMemoryPath(h.workdir);
  struct Case {
    std::string name;
    bool workspace;      // the session has a workspace
    bool globalFile;     // the host names a global memory file
    std::string args;
    std::string sentence;
    std::string answer;  // text or error
    std::string file;    // the file that now holds the sentence; empty = none written
  };
  std::vector<Case> cases = {
      {"default is the workspace", true, true, R"({"text":"uses tabs"})", "uses tabs", "已记进这个工作区的记忆。",
       wsFile},
      {"global by name", true, true, R"({"text":"likes tea","scope":" GLOBAL "})", "likes tea", "已记住（全局）。",
       global.string()},
      {"default without a workspace is global", false, true, R"({"text":"short answers"})",
       "short answers", "已记住（全局）。", global.string()},
      {"no global file", true, false, R"({"text":"x","scope":"GLOBAL"})", "x", "宿主没有配置全局记忆文件",
       ""},
      {"no workspace", false, true, R"({"text":"x","scope":"workspace"})", "x",
       "这个会话没有设置工作区，没有地方放工作区记忆；跟项目无关的话用 scope=global", ""},
      {"unknown scope", true, true, R"({"text":"x","scope":"project"})", "x",
       "scope 只能是 workspace 或 global，给的是 \"project\"", ""},
      {"bad arguments", true, true, R"(["x"])", "x", "参数不是合法 JSON 对象", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(global);
    fs::remove(wsFile);
    fs::create_directories(h.workdir);
    auto p = h.Params();
    if (!c.workspace) p.Workdir = "";
    if (c.globalFile) p.MemoryFile = global.string();
    auto s = h.Open(p);
    ASSERT_TRUE(s);
    std::vector<protocol::ApprovalRequestParams> asked;
    tools::Env env;
    env.SessionID = s->ID();
    env.TurnID = "t_1";
    env.Workspace = p.Workdir;
    env.Policy = "always";
    env.Approve = [&](const Context&, const protocol::ApprovalRequestParams& a)
        -> Result<protocol::ApprovalResponse> {
      asked.push_back(a);
      return protocol::ApprovalResponse{true, "once"};
    };
    auto out = SessionTestPeer::Call(*s, "remember", c.args, env);
    EXPECT_EQ(out.error ? out.error.Message() : out.text, c.answer);
    EXPECT_EQ(asked.size(), c.file.empty() ? 0u : 1u);
    for (const auto& f : {global.string(), wsFile}) {
      bool written = fs::exists(f);
      EXPECT_EQ(written, f == c.file) << f;
    }
    if (!c.file.empty()) {
      std::ifstream in(c.file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string& sentence = c.sentence;
      EXPECT_NE(text.find(sentence), std::string::npos) << text;
      // The next system prompt carries it.
      SessionTestPeer::RefreshPrompt(*s);
      EXPECT_NE(SessionTestPeer::SystemPrompt(*s).find(sentence), std::string::npos);
    }
    s->Close();
    h.session.reset();
  }
}

}  // namespace
}  // namespace norvel::agent

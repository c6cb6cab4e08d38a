// The settings, question and attachment tools: argument shaping, which
// session gets them, and what reaches the host.
#include <gtest/gtest.h>

#include "agent/families/families.h"
#include "agent/families/host_fake.h"
#include "i18n/i18n.h"

namespace norvel::agent {
namespace {

// Checks the host tools at two levels: parseAsk and describeAnswer are called directly with tables
// of cases, and whole sessions are opened to see which tools they register and what their calls
// send. The session tests share a fixture with a harness and a tool environment; useEnv must run
// before a call whose ids matter. Scripted emitters are installed through SessionTestPeer in place
// of a running turn, and their recorded JSON is compared with the expected requests. Many expected
// texts are localized, so the tests set the locale themselves.
std::vector<std::string> names(Session& s) {
  std::vector<std::string> out;
  for (const auto& t : SessionTestPeer::Registry(s).List()) out.push_back(t.Name);
  return out;
}

// Get returns a pair whose second part tells whether the tool was found.
bool hasTool(Session& s, const std::string& name) { return SessionTestPeer::Registry(s).Get(name).second; }

TEST(HostTools, ParseAskCases) {
  // The expected error texts below are Chinese, so the locale is fixed first.
  i18n::SetLocale("zh-CN");
  std::string long501(501, 'q'), long500(500, 'q');
  std::string wide501;
  // This character takes three bytes in UTF-8, so 501 of them are 1503 bytes. The cut case expects
  // the first 1500 bytes, which is 500 characters; a limit counted in bytes would fail it.
  for (int i = 0; i < 501; i++) wide501 += "问";
  // An empty err means the parse must succeed, and the other fields are then compared. With err
  // set, just the message is checked.
  struct Case {
    const char* name;
    std::string args;
    std::string question;
    std::vector<protocol::UserInputOption> options;
    bool multi = false;
    std::string err;
  } cases[] = {
      {"trimmed, duplicates and blanks dropped",
       R"({"question":"  Which?  ","options":[{"label":" A "},{"label":"A"},{"label":"  "},{"label":"B","description":" d "}],"multiSelect":true})",
       "Which?",
       {{"A", ""}, {"B", "d"}},
       true,
       ""},
      {"one option keeps no multi-select", R"({"question":"q","options":[{"label":"A"}],"multiSelect":true})",
       "q", {{"A", ""}}, false, ""},
      {"seven options keep six",
       R"({"question":"q","options":[{"label":"1"},{"label":"2"},{"label":"3"},{"label":"4"},{"label":"5"},{"label":"6"},{"label":"7"}]})",
       "q",
       {{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}, {"5", ""}, {"6", ""}},
       false,
       ""},
      {"keys match without case", R"({"Question":"q","OPTIONS":[{"Label":"x"}]})", "q", {{"x", ""}}, false, ""},
      {"500 characters stay", R"({"question":")" + long500 + R"("})", long500, {}, false, ""},
      {"501 are cut", R"({"question":")" + long501 + R"("})", long500 + "…", {}, false, ""},
      {"characters, not bytes", R"({"question":")" + wide501 + R"("})",
       wide501.substr(0, 1500) + "…", {}, false, ""},
      {"blank question", R"({"question":"  \n "})", "", {}, false, "问题（question）不能为空"},
      {"no question", "", "", {}, false, "问题（question）不能为空"},
      {"not an object", "[1]", "", {}, false, "提问的参数不是合法 JSON 对象"},
      {"wrong type", R"({"question":3})", "", {}, false, "提问的参数不是合法 JSON 对象"},
  };
  for (const auto& c : cases) {
    auto r = parseAsk(c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
      // A failed result has no parsed value, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->question, c.question) << c.name;
    EXPECT_EQ(r->options, c.options) << c.name;
    EXPECT_EQ(r->multiSelect, c.multi) << c.name;
  }
}

TEST(HostTools, DescribeAnswerInBothLocales) {
  // The fourth case has a selection and text as well as the skipped flag, and expects the skip
  // message alone. The last is a default answer: not skipped, but with nothing in it.
  struct Case {
    protocol::UserInputResponse answer;
    const char* en;
    const char* zh;
  } cases[] = {
      {{{"x", "y"}, " note \n", false}, "The user chose: x, y\nThe user wrote: note",
       "用户选了：x、y\n用户写道：note"},
      {{{}, "free", false}, "The user wrote: free", "用户写道：free"},
      {{{"x"}, "  ", false}, "The user chose: x", "用户选了：x"},
      {{{"x"}, "text", true},
       "The user skipped this question without answering. Continue with your best judgment and "
       "state in your reply what you assumed.",
       "用户跳过了这个问题，没有回答。按你的最佳判断继续，并在回复里说明你做了什么假设。"},
      {{}, "The user didn't answer. Continue with your best judgment and state your assumptions.",
       "用户没有给出回答。按你的最佳判断继续，并说明你的假设。"},
  };
  for (const auto& c : cases) {
    // Each answer is worded in both languages, which also covers the separator between options: a
    // comma in English, "、" in Chinese. The loop ends with zh-CN set.
    i18n::SetLocale("en");
    EXPECT_EQ(describeAnswer({}, c.answer), c.en);
    i18n::SetLocale("zh-CN");
    EXPECT_EQ(describeAnswer({}, c.answer), c.zh);
  }
}

class HostToolSessions : public ::testing::Test {
 protected:
  void SetUp() override { i18n::SetLocale("zh-CN"); }
  // Puts the locale back even if a test that switched to English stops at a failed assertion.
  void TearDown() override { i18n::SetLocale("zh-CN"); }

  // Narrowing the builtins to read_file keeps the expected tool lists short. The edit runs after
  // that, so a test can still override these parameters before the session opens.
  std::shared_ptr<Session> open(const std::function<void(protocol::SessionStartParams&)>& edit,
                                std::vector<Option> opts = {}) {
    auto p = h.Params();
    p.EnabledBuiltins = {"read_file"};
    edit(p);
    return h.Open(p, std::move(opts));
  }
  // Passes the fixture's env by its current state, so ids set by useEnv apply to later calls.
  tools::ToolOutput call(Session& s, const std::string& name, std::string_view args) {
    return SessionTestPeer::Call(s, name, args, env);
  }
  // The session id is real and the turn id is a fixed value, so a test can write out the exact
  // JSON it expects the host to receive.
  void useEnv(Session& s) {
    env.SessionID = s.ID();
    env.TurnID = "t_1";
    env.Workspace = h.workdir;
    env.Policy = "on-write";
  }

  AgentHarness h;
  tools::Env env;
};

TEST_F(HostToolSessions, WhichSessionsGetTheTools) {
  auto plain = open([](auto&) {});
  // The whole list is compared, order included, so adding a tool or changing the order of
  // registration means updating these expectations. With no options set, ask_user is still there
  // but the settings and attachment tools are not.
  EXPECT_EQ(names(*plain), (std::vector<std::string>{"read_file", "create_goal", "get_goal", "update_goal", "read_tool_output", "remember", "ask_user"}));
  plain->Close();

  auto all = open([](auto& p) {
    p.EnableAppConfig = true;
    p.EnableAttachments = true;
    p.EnableSchedule = true;
  });
  EXPECT_EQ(names(*all), (std::vector<std::string>{"read_file", "create_goal", "get_goal", "update_goal", "app_config_list", "app_configure",
                                                   "read_attachment", "schedule_create", "schedule_list",
                                                   "schedule_report", "schedule_delete", "read_tool_output",
                                                   "remember", "ask_user"}));
  for (const char* n : {"app_config_list", "app_configure", "read_attachment", "ask_user"}) {
    // app_configure is expected to count as "read" too, although the card it opens can change
    // settings.
    EXPECT_EQ(SessionTestPeer::Registry(*all).Get(n).first.Effect, "read") << n;
  }
  all->Close();

  // The three flags say which tools must be present after the edit and options are applied; both
  // settings tools share one flag, since they are registered together.
  struct Case {
    const char* name;
    std::function<void(protocol::SessionStartParams&)> edit;
    std::vector<Option> opts;
    bool appConfig, attachment, ask;
  } cases[] = {
      {"sub-agent", [](auto& p) { p.EnableAppConfig = p.EnableAttachments = true; p.ParentID = "s_parent"; }, {},
       false, true, true},
      {"unattended", [](auto& p) { p.ApprovalPolicy = "never"; }, {}, false, false, false},
      {"empty policy", [](auto& p) { p.ApprovalPolicy = ""; }, {}, false, false, true},
      {"bypass", [](auto& p) { p.ApprovalPolicy = "bypass"; }, {}, false, false, true},
      {"host answers no questions", [](auto&) {}, {WithoutAskUser()}, false, false, false},
  };
  for (auto& c : cases) {
    auto s = open(c.edit, c.opts);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(hasTool(*s, "app_configure"), c.appConfig) << c.name;
    EXPECT_EQ(hasTool(*s, "app_config_list"), c.appConfig) << c.name;
    EXPECT_EQ(hasTool(*s, "read_attachment"), c.attachment) << c.name;
    EXPECT_EQ(hasTool(*s, "ask_user"), c.ask) << c.name;
    s->Close();
  }
}

TEST_F(HostToolSessions, SettingsAndAttachmentsReachOnlyAHostThatOffersThem) {
  auto s = open([](auto& p) {
    p.EnableAppConfig = true;
    p.EnableAttachments = true;
  });
  useEnv(*s);
  // No turn runs, then a turn whose emitter lacks both operations.
  auto plain = std::make_shared<ScriptedEmitter>();
  // Round 0 has no emitter and round 1 has one without the two interfaces. Both must give the same
  // errors, as the handlers' cast yields null either way.
  for (int round = 0; round < 2; round++) {
    if (round == 1) SessionTestPeer::SetEmitter(*s, plain);
    auto r = call(*s, "app_config_list", R"({"category":"mcp"})");
    EXPECT_EQ(r.error.Message(), "application configuration requires the interactive desktop host");
    r = call(*s, "read_attachment", "{}");
    EXPECT_EQ(r.error.Message(), "attachment reading requires the desktop host");
  }
  // The handlers return before sending anything, so the emitter installed in round 1 has recorded
  // nothing.
  EXPECT_TRUE(plain->Requests().empty());

  auto desk = std::make_shared<DesktopEmitter>();
  SessionTestPeer::SetEmitter(*s, desk);
  // The arguments try to set the session, turn and action. The recorded request below must carry
  // the session's own id, t_1 and "configure" instead, with the category, operation and values
  // unchanged.
  auto r = call(*s, "app_configure",
                R"({"category":"search","operation":"save","sessionId":"s_evil","turnId":"t_evil","action":"list","values":{"name":"X","port":9}})");
  EXPECT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.text, "config: configure");
  // The key is written "Category" on purpose: it must match without regard to case.
  r = call(*s, "app_config_list", R"({"Category":"email"})");
  EXPECT_EQ(r.text, "config: list");
  // A decoding error is the decoder's and asks nothing.
  r = call(*s, "app_config_list", R"({"category":5})");
  EXPECT_TRUE(r.error);
  // Empty arguments are accepted and must reach the host as a request with mode "index".
  r = call(*s, "read_attachment", "");
  EXPECT_EQ(r.text, "attachment text");
  // Section, offset and limit are zero here and are missing from the expected JSON below, so zero
  // values are left out when the request is encoded.
  r = call(*s, "read_attachment", R"({"attachmentId":"a1","mode":"read","section":0,"offset":0,"limit":0,"member":"x/y.txt"})");
  // Set after the earlier attachment calls, so just the next one fails. The host's text and error
  // must then both come back.
  desk->attachmentErr = Error::New("host attachment/request (-32602): 此会话中找不到附件");
  r = call(*s, "read_attachment", R"({"attachmentId":"a2","section":3})");
  EXPECT_EQ(r.text, "attachment text");
  EXPECT_EQ(r.error.Message(), "host attachment/request (-32602): 此会话中找不到附件");
  std::string sid = s->ID();
  // Six calls were made to this emitter's session but five requests are expected: the one with
  // category 5 failed while decoding and was not sent.
  EXPECT_EQ(desk->Requests(),
            (std::vector<std::string>{
                R"({"sessionId":")" + sid +
                    R"(","turnId":"t_1","action":"configure","category":"search","operation":"save","values":{"name":"X","port":9}})",
                R"({"sessionId":")" + sid + R"(","turnId":"t_1","action":"list","category":"email"})",
                R"({"sessionId":")" + sid + R"(","mode":"index"})",
                R"({"sessionId":")" + sid + R"(","attachmentId":"a1","mode":"read","member":"x/y.txt"})",
                R"({"sessionId":")" + sid + R"(","attachmentId":"a2","mode":"index","section":3})",
            }));
  s->Close();
}

TEST_F(HostToolSessions, AskUserSendsTheShapedQuestion) {
  auto s = open([](auto&) {});
  useEnv(*s);
  // No emitter is installed yet, so a valid question gets as far as the turn check and fails
  // there.
  auto r = call(*s, "ask_user", R"({"question":"Which?"})");
  EXPECT_EQ(r.error.Message(), "没有进行中的轮次，无法提问");
  // Argument errors come before the turn check.
  r = call(*s, "ask_user", R"({"question":" "})");
  EXPECT_EQ(r.error.Message(), "问题（question）不能为空");

  auto em = std::make_shared<ScriptedEmitter>();
  SessionTestPeer::SetEmitter(*s, em);
  // Without a callback the base emitter refuses the question, and its error must reach the caller
  // unchanged. The request is recorded all the same and is the first of the three expected below.
  r = call(*s, "ask_user", R"({"question":"Which?"})");
  EXPECT_EQ(r.error.Message(), "host userInput/request (-32601): not supported");
  em->ask = [](const protocol::UserInputRequestParams&) -> Result<protocol::UserInputResponse> {
    return protocol::UserInputResponse{{"A", "B"}, " fine ", false};
  };
  // From here on the answer is worded in English; TearDown restores the locale.
  i18n::SetLocale("en");
  // The title and the first description have spaces around them and "A" appears twice. The request
  // must hold the trimmed texts and two options, and two are enough to keep multiSelect.
  r = call(*s, "ask_user",
           R"({"question":" Which? ","options":[{"label":"A","description":" first "},{"label":"B"},{"label":"A"}],"multiSelect":true})");
  EXPECT_EQ(r.text, "The user chose: A, B\nThe user wrote: fine");
  // With one option multiSelect becomes false, and the expected JSON has no such field, as a false
  // value is left out. The reply is not checked; the recorded request is what matters.
  r = call(*s, "ask_user", R"({"question":"One?","options":[{"label":"A"}],"multiSelect":true})");
  std::string head = R"({"sessionId":")" + s->ID() + R"(","turnId":"t_1",)";
  EXPECT_EQ(em->Requests(),
            (std::vector<std::string>{
                head + R"("question":"Which?"})",
                head + R"("question":"Which?","options":[{"label":"A","description":"first"},{"label":"B"}],"multiSelect":true})",
                head + R"("question":"One?","options":[{"label":"A"}]})",
            }));
  s->Close();
}

}  // namespace
}  // namespace norvel::agent

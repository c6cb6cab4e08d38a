// The schedule tools' registration, arguments, approvals and texts. Their
// host requests are tested through the frame server.
#include <gtest/gtest.h>

#include "agent/test_support.h"
#include "i18n/i18n.h"

namespace norvel::agent {
namespace {

// Pins down what the user and the model see of the schedule tools. The first test calls
// describeTaskTime directly; the fixture tests take tools straight from a session's registry, so
// no model reply is involved. The fixture's env records each approval request in asked and grants
// it. No turn is running, so a call whose arguments and approval pass still ends in the no-turn
// error, which here marks success up to that point. The locale outlives a test, so each one that
// compares translated text depends on it being set first.
TEST(Schedule, DescribeTaskTimeInBothLocales) {
  // Days outside 0 to 6 are dropped from the text: {1, 3, 9} reads Mon, Wed. The rest keep the
  // order given, and an unknown kind is shown as it stands.
  struct Case {
    protocol::ScheduleTaskInput task;
    const char* zh;
    const char* en;
  } cases[] = {
      {{.Kind = "weekly", .Time = "09:00", .Days = {1, 3, 9}}, "每周一、周三 09:00",
       "Every Mon, Wed 09:00"},
      {{.Kind = "weekly", .Time = "09:00", .Days = {-1, 7}}, "每 09:00", "Every  09:00"},
      {{.Kind = "weekly", .Time = "18:30", .Days = {0, 6}}, "每周日、周六 18:30",
       "Every Sun, Sat 18:30"},
      {{.Kind = "daily", .Time = "07:15"}, "每天 07:15", "Every day 07:15"},
      {{.Kind = "weekdays", .Time = "08:00"}, "每个工作日 08:00", "Every weekday 08:00"},
      {{.Kind = "interval", .EveryMinutes = 15}, "每 15 分钟", "Every 15 minutes"},
      {{.Kind = "once", .At = "2026-10-01T09:00:00+08:00"}, "2026-10-01T09:00:00+08:00（一次）",
       "2026-10-01T09:00:00+08:00 (once)"},
      {{.Kind = "fortnightly"}, "fortnightly", "fortnightly"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    // describeTaskTime takes only the task, so the language has to be switched before each
    // comparison.
    i18n::SetLocale("zh-CN");
    EXPECT_EQ(describeTaskTime(c.task), c.zh);
    i18n::SetLocale("en");
    EXPECT_EQ(describeTaskTime(c.task), c.en);
  }
  // Put back, because the setting would otherwise stay English for whatever runs next.
  i18n::SetLocale("zh-CN");
}

class ScheduleTools : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale("zh-CN");
    auto p = h.Params();
    // A single builtin keeps the registry small enough to compare its whole list.
    p.EnabledBuiltins = {"read_file"};
    p.EnableSchedule = true;
    s = h.Open(p);
    ASSERT_TRUE(s);
    env.SessionID = s->ID();
    env.Workspace = h.workdir;
    env.Policy = "on-write";
    env.Approve = [this](const Context&, const protocol::ApprovalRequestParams& p)
        -> Result<protocol::ApprovalResponse> {
      // Recorded before the answer is given, so a test can check both how often the user was asked
      // and what was shown.
      asked.push_back(p);
      return protocol::ApprovalResponse{true, "once"};
    };
  }
  tools::ToolOutput call(const std::string& name, std::string_view args) {
    auto [tool, found] = SessionTestPeer::Registry(*s).Get(name);
    // ASSERT_TRUE needs a function returning void, so a missing tool is reported here and then
    // turned into an error instead of calling an empty handler.
    EXPECT_TRUE(found) << name;
    if (!found) return Error::New("missing");
    return tool.Handler(Context::Background(), args, env);
  }

  AgentHarness h;
  std::shared_ptr<Session> s;
  tools::Env env;
  std::vector<protocol::ApprovalRequestParams> asked;
};

TEST_F(ScheduleTools, RegisteredOnlyWhenEnabledInTheirOrder) {
  std::vector<std::string> names;
  for (const auto& t : SessionTestPeer::Registry(*s).List()) names.push_back(t.Name);
  // The comparison is ordered, so moving a registration breaks it even when the set of tools is
  // the same.
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "create_goal", "get_goal", "update_goal",
                                             "schedule_create", "schedule_list",
                                             "schedule_report", "schedule_delete",
                                             "read_tool_output", "remember", "ask_user"}));
  auto [report, found] = SessionTestPeer::Registry(*s).Get("schedule_report");
  ASSERT_TRUE(found);
  EXPECT_EQ(report.Effect, "read");
  // Compared as one string, so the order of properties counts too; "complete" is the one property
  // not required.
  EXPECT_EQ(report.Schema,
            R"({"additionalProperties":false,"properties":{"complete":{"type":"boolean"},)"
            R"("id":{"type":"string"},"result":{"type":"string"},"result_key":{"type":"string"},)"
            R"("run_id":{"type":"string"}},"required":["id","run_id","result","result_key"],)"
            R"("type":"object"})");
  auto [create, ok] = SessionTestPeer::Registry(*s).Get("schedule_create");
  ASSERT_TRUE(ok);
  EXPECT_EQ(create.Effect, "external");
  EXPECT_TRUE(str::Contains(create.Schema, R"("enum":["followup","cron"])")) << create.Schema;
  EXPECT_TRUE(str::Contains(create.Schema, R"("days":{"description":"For weekly: days of the week, 0 = Sunday, 1 = Monday … 6 = Saturday","items":{"type":"integer"},"type":"array"})"))
      << create.Schema;

  // Same parameters but without EnableSchedule: none of the schedule tools may appear.
  auto p = h.Params();
  p.EnabledBuiltins = {"read_file"};
  auto plain = Session::New(Context::Background(), "s_plain", p, StaticKey("test-key"));
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  // Tools() gives the names sorted, unlike List() above, so this checks the set and not the
  // registration order.
  EXPECT_EQ((*plain)->Tools(),
            (std::vector<std::string>{"ask_user", "create_goal", "get_goal", "read_file",
                                      "read_tool_output", "remember", "update_goal"}));
  (*plain)->Close();
}

TEST_F(ScheduleTools, ChecksApprovalsAndTheNoTurnText) {
  const std::string noTurn = "没有进行中的轮次，无法管理定时任务";
  // The rows show that name and prompt are trimmed, a blank one is refused, the mode falls back to
  // followup, and use_workspace false puts a dash where the workdir would be. Deleting shows the
  // id untrimmed, yet refuses one made of spaces.
  struct Case {
    const char* tool;
    const char* args;
    std::string err;
    std::string title;   // of the approval asked; "" = none
    std::string detail;
  } cases[] = {
      {"schedule_create", R"({"name":"  ","prompt":"p","kind":"daily"})", "name 与 prompt 都要给",
       "", ""},
      {"schedule_create", R"({"name":"n","kind":"daily"})", "name 与 prompt 都要给", "", ""},
      {"schedule_create",
       R"({"name":" Digest ","prompt":" Sum up ","kind":"weekly","time":"09:00","days":[1,3,9],"use_workspace":false})",
       noTurn, "新建定时任务",
       "名称：Digest\n运行时间：每周一、周三 09:00\n工作区：—\n\n到点时执行：\nSum up\nMode: "
       "followup\nStop when: "},
      {"schedule_create",
       R"({"name":"n","prompt":"p","kind":"hourly","mode":"cron","stop_when":"done"})", noTurn,
       "新建定时任务",
       "名称：n\n运行时间：hourly\n工作区：" + std::string() + "WS" +
           "\n\n到点时执行：\np\nMode: cron\nStop when: done"},
      {"schedule_delete", R"({"id":"  task-7  "})", noTurn, "删除定时任务", "  task-7  "},
      {"schedule_delete", R"({"id":"   "})", "必须给出定时任务的 id", "", ""},
      {"schedule_list", "", noTurn, "", ""},
      {"schedule_report", R"({"id":"t","run_id":"r","result":"x","result_key":"k"})", noTurn, "",
       ""},
  };
  // Copied by value because the expected detail is edited below.
  for (auto c : cases) {
    asked.clear();
    // WS in the table stands for the harness's workdir.
    c.detail = str::ReplaceAll(c.detail, "WS", h.workdir);
    tools::ToolOutput out = call(c.tool, c.args);
    EXPECT_EQ(out.error.Message(), c.err) << c.tool << " " << c.args;
    // Zero requests on the rows with bad arguments shows that they are refused before the user is
    // bothered.
    ASSERT_EQ(asked.size(), c.title.empty() ? 0u : 1u) << c.tool << " " << c.args;
    if (c.title.empty()) continue;
    EXPECT_EQ(asked[0].Kind, "tool");
    EXPECT_EQ(asked[0].Title, c.title);
    EXPECT_EQ(asked[0].Detail, c.detail);
    // The std::string makes this compare text; two const char* would compare addresses.
    EXPECT_EQ(asked[0].Reason, c.tool == std::string("schedule_create")
                                   ? "到点时会在你不在场的情况下自动执行这条指令（执行中遇到要确认的操作仍会问你）"
                                   : "");
  }
  // A decoding failure of a report is the decoder's own text; the others
  // share the family's wrapping.
  std::string reportErr = call("schedule_report", R"({"complete":"yes"})").error.Message();
  // "complete" is a boolean in the schema, so the string "yes" fails to decode.
  EXPECT_FALSE(reportErr.empty());
  EXPECT_FALSE(str::HasPrefix(reportErr, "邮件工具的参数不是合法 JSON 对象")) << reportErr;
  EXPECT_TRUE(str::HasPrefix(call("schedule_delete", "[1]").error.Message(),
                             "邮件工具的参数不是合法 JSON 对象"));

  // A declined approval sends nothing and says so.
  env.Approve = [](const Context&, const protocol::ApprovalRequestParams&)
      -> Result<protocol::ApprovalResponse> { return protocol::ApprovalResponse{false, ""}; };
  // With approval granted the same tool gives the no-turn error, so the approval is settled before
  // a turn is looked for.
  EXPECT_EQ(call("schedule_delete", R"({"id":"x"})").error.Message(), "用户拒绝了这次操作");
}

}  // namespace
}  // namespace norvel::agent

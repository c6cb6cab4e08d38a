// Schedule tools: the host keeps scheduled tasks, their timing and runs; the
// session only asks it to create, list, report on and delete them.
#include <optional>

#include "agent/families/tool_args.h"
#include "agent/internal.h"
#include "agent/session.h"
#include "base/json.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "tools/env.h"

namespace norvel::agent {

namespace {

// Writes one property of a tool's argument schema as JSON text. For example, type "string" with
// choices a and b and no description gives {"type":"string","enum":["a","b"]}. Type, description
// and choices are quoted through json::Quote, so quotation marks inside a description keep the
// JSON valid.
std::string prop(std::string_view type, std::string_view description,
                 std::initializer_list<std::string_view> choices = {}) {
  std::string s = "{\"type\":" + json::Quote(type);
  // Arrays are always lists of integers, which fits the one array used here, the days of the week.
  // An array of another type would need a change at this point.
  if (type == "array") s += ",\"items\":{\"type\":\"integer\"}";
  // An empty description is left out entirely; the properties of schedule_report rely on this.
  if (!description.empty()) s += ",\"description\":" + json::Quote(description);
  if (choices.size() > 0) {
    s += ",\"enum\":[";
    bool first = true;
    for (auto c : choices) {
      if (!first) s += ",";
      s += json::Quote(c);
      first = false;
    }
    s += "]";
  }
  return s + "}";
}

// The arguments of schedule_create as the model sends them, before defaults and trimming. The
// handler copies them into a protocol::ScheduleTaskInput, so a new argument needs a member, a JSON
// field, a schema entry and a line in that copy.
struct CreateArgs {
  std::string mode;
  std::string notification_policy;
  std::string stop_when;
  std::string name;
  std::string prompt;
  std::string kind;
  std::string time;
  std::vector<int64_t> days;
  int64_t every_minutes = 0;
  std::string at;
  // Optional so that an absent value can be told from an explicit false; absent counts as true.
  std::optional<bool> use_workspace;
  NORVEL_JSON_FIELDS(json::Field("mode", &CreateArgs::mode),
                     json::Field("notification_policy", &CreateArgs::notification_policy),
                     json::Field("stop_when", &CreateArgs::stop_when),
                     json::Field("name", &CreateArgs::name),
                     json::Field("prompt", &CreateArgs::prompt),
                     json::Field("kind", &CreateArgs::kind), json::Field("time", &CreateArgs::time),
                     json::Field("days", &CreateArgs::days),
                     json::Field("every_minutes", &CreateArgs::every_minutes),
                     json::Field("at", &CreateArgs::at),
                     json::Field("use_workspace", &CreateArgs::use_workspace, json::Optional));
};

// The arguments of schedule_report, copied unchanged into the request to the host.
struct ReportArgs {
  std::string id;
  std::string run_id;
  std::string result;
  std::string result_key;
  // Stays false when the model leaves it out, so a report marks the task complete only when it
  // says so.
  bool complete = false;
  NORVEL_JSON_FIELDS(json::Field("id", &ReportArgs::id), json::Field("run_id", &ReportArgs::run_id),
                     json::Field("result", &ReportArgs::result),
                     json::Field("result_key", &ReportArgs::result_key),
                     json::Field("complete", &ReportArgs::complete));
};

struct DeleteArgs {
  std::string id;
  NORVEL_JSON_FIELDS(json::Field("id", &DeleteArgs::id));
};

// Passes everything on to familyTool, which takes the effect before the description; here the
// effect sits next to the handler instead.
tools::Tool scheduleTool(std::string_view name, std::string_view description, std::string schema,
                         const char* effect, tools::Handler handler) {
  return familyTool(name, effect, description, std::move(schema), std::move(handler));
}

}  // namespace

// Puts a task's timing into words for the approval dialog. The Chinese strings are the keys that
// i18n::D translates. In Chinese, a weekly task with days {1, 3} at 09:00 reads "每周一、周三 09:00".
std::string describeTaskTime(const protocol::ScheduleTaskInput& task) {
  if (task.Kind == "once") return i18n::D("{when}（一次）", {"when", task.At});
  if (task.Kind == "daily") return i18n::D("每天 {time}", {"time", task.Time});
  if (task.Kind == "weekdays") return i18n::D("每个工作日 {time}", {"time", task.Time});
  if (task.Kind == "weekly") {
    // Index 0 is Sunday; the English rows are "Sun" ... "Sat", joined by ", ".
    static const char* const kDays[] = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
    std::vector<std::string> names;
    for (int64_t d : task.Days) {
      // The range check guards the index into kDays, which has seven entries; a number from the
      // model outside 0 to 6 would read past the array. Names appear in the order given, and a
      // repeated day is repeated.
      if (d >= 0 && d <= 6) names.push_back(i18n::D(kDays[d]));
    }
    return i18n::D("每{days} {time}", {"days", str::Join(names, i18n::D("、")), "time", task.Time});
  }
  if (task.Kind == "interval") return i18n::D("每 {minutes} 分钟", {"minutes", task.EveryMinutes});
  // An unlisted kind is shown as it was given; nothing is rejected here.
  return task.Kind;
}

// The single way from the four tools to the host. It takes the request by value because it fills
// in the session id itself, from the tool's environment, so handlers leave that field alone.
Result<std::string> Session::requestSchedule(const Context& ctx, const tools::Env& env,
                                             protocol::ScheduleRequestParams p) {
  // The emitter exists only while a turn is in progress, so without one the request fails with an
  // error. The local shared_ptr keeps it alive until the host has answered.
  std::shared_ptr<Emitter> em = currentEmitter();
  if (!em) return i18n::E("没有进行中的轮次，无法管理定时任务");
  p.SessionID = env.SessionID;
  return em->RequestSchedule(ctx, p);
}

// Adds the schedule tools to the registry. Their handlers capture this as a plain pointer, so the
// session must outlive any use of the registered tools.
Error Session::registerScheduleTools(tools::Registry& reg) {
  {
    // The lock covers only the reading of the configuration and is released before the tools are
    // built and registered.
    MutexLock g(mu);
    // Having the feature switched off is not an error: the registry is simply left as it was.
    if (!config_.EnableSchedule) return Error();
  }
  // Turns the host's answer into a tool result, the text on success or the error otherwise. It
  // captures nothing, so each handler can keep its own copy after this function has returned.
  auto toOutput = [](Result<std::string> r) -> tools::ToolOutput {
    if (!r.ok()) return r.error();
    return std::move(r).value();
  };

  // Creation runs in a fixed order: decode, trim and check, describe the task to the user, ask for
  // approval, and only then contact the host. The schema requires just name, prompt and kind,
  // because the timing arguments depend on the kind.
  tools::Tool create = scheduleTool(
      "schedule_create",
      "Create a scheduled task. Default followup continues the current chat; mode cron creates a "
      "dedicated task chat on its first run and reuses it thereafter. Use it when the user says "
      "things like \"every day\", \"every week\", \"remind me\", \"on a schedule\" or \"in an "
      "hour\". Tasks only run while the app is open; the user is asked to confirm before the task "
      "is created. Times are in the user's local time zone.",
      schemaOf(
          {
              {"mode", prop("string",
                            "Default followup continues this chat; cron reuses a dedicated chat "
                            "for this task",
                            {"followup", "cron"})},
              {"notification_policy",
               prop("string",
                    "Followup defaults to notifying only changed results, errors, or completion",
                    {"changes", "all"})},
              {"stop_when", prop("string",
                                 "User-requested completion condition. Leave empty for ongoing "
                                 "monitoring")},
              {"name", prop("string", "Task name, kept short, e.g. \"Daily email digest\"")},
              {"prompt",
               prop("string",
                    "The complete instruction to run when the task fires, treated as a message "
                    "the user sends at that time. Spell out what to do and how to deliver the "
                    "result (e.g. \"Summarize today's unread emails and list the ones I need to "
                    "reply to\"). Followup keeps the current chat context; cron keeps its own "
                    "task chat")},
              {"kind", prop("string",
                            "daily: every day; weekdays: every weekday (Monday to Friday); "
                            "weekly: on chosen days each week; interval: every N minutes; once: "
                            "run a single time",
                            {"daily", "weekdays", "weekly", "interval", "once"})},
              {"time", prop("string",
                            "For daily / weekdays / weekly: time of day, 24-hour HH:MM, in the "
                            "user's local time")},
              {"days", prop("array",
                            "For weekly: days of the week, 0 = Sunday, 1 = Monday … 6 = Saturday")},
              {"every_minutes",
               prop("integer", "For interval: number of minutes between runs, at least 5")},
              {"at", prop("string",
                          "For once: when to run, ISO 8601 with a time zone (e.g. "
                          "2026-10-01T09:00:00+08:00)")},
              {"use_workspace",
               prop("boolean",
                    "Whether the task runs in the current chat's workspace (set true if it needs "
                    "to read or write files there). Default true")},
          },
          {"name", "prompt", "kind"}),
      tools::kEffectExternal,
      [this, toOutput](const Context& ctx, std::string_view args,
                       tools::Env& env) -> tools::ToolOutput {
        CreateArgs a;
        if (Error e = decodeEmailArgs(args, a)) return e;
        protocol::ScheduleTaskInput task;
        // Trimmed before the check below, so a name or prompt of nothing but spaces counts as
        // missing.
        task.Name = std::string(str::TrimSpace(a.name));
        task.Prompt = std::string(str::TrimSpace(a.prompt));
        if (task.Name.empty() || task.Prompt.empty()) return i18n::E("name 与 prompt 都要给");
        // The default is filled in here, so both the approval text and the host see "followup"
        // instead of an empty mode. The notification policy gets no such default and may reach the
        // host empty.
        task.Mode = a.mode.empty() ? "followup" : a.mode;
        task.NotificationPolicy = a.notification_policy;
        task.StopWhen = a.stop_when;
        task.Kind = a.kind;
        task.Time = a.time;
        task.Days = a.days;
        task.EveryMinutes = a.every_minutes;
        task.At = a.at;
        // When the model sends false, the workspace stays empty in the task.
        if (a.use_workspace.value_or(true)) task.Workspace = env.Workspace;
        // The dash is for display only; the task sent to the host keeps its empty workspace.
        std::string workspace =
            str::TrimSpace(task.Workspace).empty() ? std::string("—") : task.Workspace;
        // Shows the user the full instruction along with name, timing, workspace, mode and stop
        // condition, because the task will later run without them present.
        std::string detail = i18n::D("名称：{value}", {"value", task.Name}) + "\n" +
                             i18n::D("运行时间：{value}", {"value", describeTaskTime(task)}) +
                             "\n" + i18n::D("工作区：{value}", {"value", workspace}) + "\n\n" +
                             i18n::D("到点时执行：") + "\n" + task.Prompt + "\nMode: " +
                             task.Mode + "\nStop when: " + task.StopWhen;
        // A refusal comes back as an error and ends the call here, so the host never hears of a
        // task the user did not approve.
        if (Error e = env.RequestApproval(
                ctx, tools::kEffectExternal, tools::ApprovalKind(tools::kApprovalKindTool),
                i18n::D("新建定时任务"), detail,
                i18n::D("到点时会在你不在场的情况下自动执行这条指令（执行中遇到要确认的操作仍会问你）"))) {
          return e;
        }
        protocol::ScheduleRequestParams p;
        p.Action = "create";
        // Moving is fine only at this point, since the approval text above was built from the same
        // task.
        p.Task = std::move(task);
        return toOutput(requestSchedule(ctx, env, std::move(p)));
      });

  // Takes no arguments and ignores any that are sent. Its effect is read, and it asks for no
  // approval.
  tools::Tool list = scheduleTool(
      "schedule_list",
      "List the user's scheduled tasks: id, name, schedule, next run and last result.",
      schemaOf({}), tools::kEffectRead,
      [this, toOutput](const Context& ctx, std::string_view, tools::Env& env) {
        protocol::ScheduleRequestParams p;
        p.Action = "list";
        return toOutput(requestSchedule(ctx, env, std::move(p)));
      });

  // Used from inside a scheduled run to hand its outcome to the host. It asks for no approval, so
  // a run can report while the user is away.
  tools::Tool report = scheduleTool(
      "schedule_report",
      "Report a scheduled follow-up check for the current run ONLY. Use task id and run_id "
      "supplied in its instruction. result_key must be a stable description of observed state, "
      "without timestamps or wording changes. Set complete only after verifying its explicit "
      "stop condition. The host compares state across runs and sends notifications only when "
      "appropriate.",
      schemaOf(
          {
              {"id", prop("string", "")},
              {"run_id", prop("string", "")},
              {"result", prop("string", "")},
              {"result_key", prop("string", "")},
              {"complete", prop("boolean", "")},
          },
          {"id", "run_id", "result", "result_key"}),
      tools::kEffectRead,
      [this, toOutput](const Context& ctx, std::string_view args,
                       tools::Env& env) -> tools::ToolOutput {
        ReportArgs a;
        // Empty argument text is read as an empty object, because an empty string is not valid
        // JSON and would fail to decode.
        if (Error e = json::Unmarshal(args.empty() ? std::string_view("{}") : args, a)) return e;
        protocol::ScheduleRequestParams p;
        p.Action = "report";
        p.ID = a.id;
        p.RunID = a.run_id;
        p.Result = a.result;
        p.ResultKey = a.result_key;
        p.Complete = a.complete;
        return toOutput(requestSchedule(ctx, env, std::move(p)));
      });

  // Follows the same order as creation: decode, check, ask the user, then contact the host. Its
  // effect is external, unlike that of the list and report tools.
  tools::Tool remove = scheduleTool(
      "schedule_delete",
      "Delete a scheduled task (id from schedule_list). The user is asked to confirm before it is "
      "deleted.",
      schemaOf({{"id", prop("string", "Task id from schedule_list")}}, {"id"}),
      tools::kEffectExternal,
      [this, toOutput](const Context& ctx, std::string_view args,
                       tools::Env& env) -> tools::ToolOutput {
        DeleteArgs a;
        if (Error e = decodeEmailArgs(args, a)) return e;
        // The trimmed copy is what gets checked and sent, so spaces around an id do not keep it
        // from matching.
        std::string id(str::TrimSpace(a.id));
        if (id.empty()) return i18n::E("必须给出定时任务的 id");
        // Must stay ahead of the request below, since deletion happens on the host and this
        // handler has no way to undo it.
        if (Error e = env.RequestApproval(ctx, tools::kEffectExternal,
                                          tools::ApprovalKind(tools::kApprovalKindTool),
                                          i18n::D("删除定时任务"), a.id, "")) {
          return e;
        }
        protocol::ScheduleRequestParams p;
        p.Action = "delete";
        p.ID = std::move(id);
        return toOutput(requestSchedule(ctx, env, std::move(p)));
      });

  // The loop variable is a copy because elements of an initializer list are const; that copy can
  // then be moved into the registry. The first failure ends the loop and is returned, so the tools
  // after it are not registered.
  for (tools::Tool t : {create, list, report, remove}) {
    NORVEL_RETURN_IF_ERROR(reg.Register(std::move(t)));
  }
  return Error();
}

}  // namespace norvel::agent

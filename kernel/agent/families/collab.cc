// Sub-agent tools and agent mail: the seven tools that hand work to the
// sub-agent hub, the wait for mail, and the copy of a parent's recent history
// into a new sub-agent.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "agent/families/tool_args.h"
#include "agent/internal.h"
#include "agent/session.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"

namespace norvel::agent {

namespace {

// Two minutes by default, within a range from ten seconds to thirty minutes. waitAgent treats the
// two ends differently: a shorter time is raised to the minimum, a longer one is refused.
constexpr int64_t kDefaultWaitMs = 120000;
constexpr int64_t kMinWaitMs = 10000;
constexpr int64_t kMaxWaitMs = 1800000;
// The largest number of routes in one list_agent_models answer; further ones are reached through
// nextOffset.
constexpr size_t kModelPage = 50;

constexpr std::string_view kListModelsDescription =
    "List currently configured model routes for sub-agents. Call before giving spawn_agent an "
    "explicit model or reasoning effort. If nextOffset is present, pass it as offset to see more "
    "models.";
constexpr std::string_view kSpawnDescription =
    "Spawn a sub-agent to handle a well-scoped task. Returns immediately; the agent runs in the "
    "background. Omit model to inherit the parent route, or call list_agent_models before "
    "selecting an explicit providerId/model pair or reasoning_effort. Its canonical name is your "
    "path plus task_name (if you are /root, a sub-agent with task_name research is "
    "/root/research); within your subtree you can refer to it simply as research. It has the same "
    "tools as you, can message you and other agents, and its final answer is delivered to your "
    "mailbox when it finishes. fork_turns defaults to all (carry the full context); none carries "
    "nothing, in which case the task message must spell out all the background.\nWhen to use: "
    "only spawn when the user or a skill explicitly asks for delegation or parallel work; being "
    "asked to be \"thorough\" or to \"investigate in depth\" is not by itself permission. Think "
    "through the critical path first: do the work whose result you need right away yourself, and "
    "hand off only side tasks that can run in parallel without blocking your next step. Tasks "
    "must be concrete, self-contained and non-overlapping; when changing code, give each "
    "sub-agent a non-overlapping write scope (everyone shares the same workspace), and have it "
    "list the files it changed in its final answer. After handing off, work on something that "
    "doesn't overlap — don't redo the task yourself, and don't wait on it repeatedly.";
constexpr std::string_view kSendDescription =
    "Send a message to an existing agent. The message is delivered as soon as possible but does "
    "not start a new turn for it.";
constexpr std::string_view kFollowupDescription =
    "Give an existing non-root agent a follow-up task: if it is idle, it starts a new turn; if it "
    "is running, the task is delivered before its next sampling step (or after the tool call in "
    "progress finishes).";
constexpr std::string_view kWaitDescription =
    "Wait until any live agent puts something in your mailbox (a queued message or a completion "
    "notification); new input from the user also ends the wait early. Returns no content: "
    "whatever arrives shows up as messages in your context. Only wait when your next step really "
    "needs the result and there is nothing else you can do, and wait long (minutes), rather than "
    "polling repeatedly with short timeouts.";
constexpr std::string_view kListAgentsDescription =
    "List the live agents in the current tree, optionally filtered by path prefix.";
constexpr std::string_view kInterruptDescription =
    "Interrupt an agent's current turn (if it is running) and return its previous status. The "
    "agent stays alive; you can keep messaging it and giving it tasks afterwards.";
constexpr std::string_view kEmptyMessage = "Empty message can't be sent to an agent";

// One route as list_agent_models reports it. providerId and model have the names that
// spawn_agent's model argument requires, so the model can copy the pair over.
struct Choice {
  int64_t providerId = 0;
  std::string model;
  std::string reasoningEfforts;
  NORVEL_JSON_FIELDS(json::Field("providerId", &Choice::providerId),
                     json::Field("model", &Choice::model),
                     json::Field("reasoningEfforts", &Choice::reasoningEfforts, json::IfSet));
};

struct ModelsArgs {
  int64_t offset = 0;
  NORVEL_JSON_FIELDS(json::Field("offset", &ModelsArgs::offset));
};

// nextOffset is set only while routes remain after this page, so its absence marks the end of the
// list.
struct ModelsPage {
  std::vector<Choice> models;
  std::optional<int64_t> nextOffset;
  NORVEL_JSON_FIELDS(json::Field("models", &ModelsPage::models),
                     json::Field("nextOffset", &ModelsPage::nextOffset, json::Optional));
};

// model and reasoning_effort are optional so that "not given" reaches the hub as such. fork_turns
// is a plain string: when it is left out it stays empty, which parseForkTurns reads as all.
struct SpawnArgs {
  std::optional<protocol::RoleModel> model;
  std::optional<std::string> reasoning_effort;
  std::string task_name;
  std::string message;
  std::string fork_turns;
  NORVEL_JSON_FIELDS(json::Field("model", &SpawnArgs::model, json::Optional),
                     json::Field("reasoning_effort", &SpawnArgs::reasoning_effort, json::Optional),
                     json::Field("task_name", &SpawnArgs::task_name),
                     json::Field("message", &SpawnArgs::message),
                     json::Field("fork_turns", &SpawnArgs::fork_turns));
};

struct SendArgs {
  std::string target;
  std::string message;
  NORVEL_JSON_FIELDS(json::Field("target", &SendArgs::target),
                     json::Field("message", &SendArgs::message));
};

// Optional, so that a missing value can be told from 0: missing means the default of two minutes,
// while 0 is raised to the minimum and mentioned in the answer.
struct WaitArgs {
  std::optional<int64_t> timeout_ms;
  NORVEL_JSON_FIELDS(json::Field("timeout_ms", &WaitArgs::timeout_ms, json::Optional));
};

struct WaitResult {
  std::string message;
  bool timed_out = false;
  NORVEL_JSON_FIELDS(json::Field("message", &WaitResult::message),
                     json::Field("timed_out", &WaitResult::timed_out));
};

struct ListArgs {
  std::string path_prefix;
  NORVEL_JSON_FIELDS(json::Field("path_prefix", &ListArgs::path_prefix));
};

struct AgentList {
  std::vector<AgentInfo> agents;
  NORVEL_JSON_FIELDS(json::Field("agents", &AgentList::agents));
};

struct TargetArgs {
  std::string target;
  NORVEL_JSON_FIELDS(json::Field("target", &TargetArgs::target));
};

struct PreviousStatus {
  std::string previous_status;
  NORVEL_JSON_FIELDS(json::Field("previous_status", &PreviousStatus::previous_status));
};

std::string trimmed(std::string_view s) { return std::string(str::TrimSpace(s)); }

}  // namespace

// Returns an empty Error when the name is valid. The name becomes one segment of an agent path
// such as /root/research, so a slash must not get through. "research_2" passes; "", "Research" and
// "a/b" do not. The pattern is static and thus compiled once.
Error CheckTaskName(std::string_view name) {
  static const RE2 re("^[a-z0-9_]{1,40}$");
  if (RE2::FullMatch(name, re)) return Error();
  return i18n::E("task_name 只能用小写字母、数字、下划线，最长 40 个字符");
}

// Maps the text to -1 for the full history, 0 for none, or n for the last n turns, the values
// ForkFrom expects. Blanks around the text and letter case do not matter: " ALL " gives -1, as
// does an empty text.
Result<int64_t> parseForkTurns(std::string_view text) {
  std::string t = trimmed(text);
  std::string lower = utf8::ToLower(t);
  if (lower.empty() || lower == "all") return int64_t{-1};
  if (lower == "none") return int64_t{0};
  int64_t n = 0;
  // from_chars skips no blanks, takes no plus sign and reports overflow through ec. As the number
  // must also reach the end of the text and be positive, "3x", "+3", "0", "-2" and values beyond
  // 64 bits all end in the error below.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec == std::errc() && end == t.data() + t.size() && n > 0) return n;
  return Error::New("fork_turns must be `none`, `all`, or a positive integer string");
}

// --- agent mail -----------------------------------------------------------------------------

void Session::signalPending() { pendingSignal_.Notify(); }

// Looks at the queue without taking anything from it. One input that is not mail decides for
// "steered", wherever it stands among the mail. The method takes mu itself, so callers must not
// hold it.
std::string Session::pendingKind() {
  MutexLock g(mu);
  if (pending_.empty()) return "";
  for (const auto& in : pending_) {
    if (!in.mail) return "steered";
  }
  return "mailbox";
}

// Returns "steered", "mailbox", "canceled" or "timeout". The queue is read before waiting, so
// input that arrived earlier ends the call at once even if its signal has already been used up.
std::string Session::waitPending(const Context& ctx, int64_t timeoutMs) {
  if (std::string kind = pendingKind(); !kind.empty()) return kind;
  // One deadline for the whole wait: a stale signal (input already taken by
  // the turn) only makes the queue be read again.
  auto [waitCtx, stop] = WithTimeout(ctx, std::chrono::milliseconds(timeoutMs));
  for (;;) {
    if (!pendingSignal_.Wait(waitCtx)) {
      stop();
      // waitCtx is over in both cases, whether the time ran out or the caller gave up. Only the
      // caller's own ctx tells the two apart.
      return ctx.Done() ? "canceled" : "timeout";
    }
    if (std::string kind = pendingKind(); !kind.empty()) {
      stop();
      return kind;
    }
  }
}

// --- history for a new sub-agent -------------------------------------------------------------

void Session::ForkFrom(Session& parent, int64_t forkTurns) {
  // 0 carries nothing, a positive number the last turns and a negative one everything. The
  // parent's history is trimmed on a private copy, and this session's lock is taken only when the
  // result is adapted and appended.
  if (forkTurns == 0) return;
  std::vector<llm::Message> copy = parent.Messages();
  // The longest prefix in which every tool call has its answer.
  auto get = [&copy](size_t i) -> const llm::Message& { return copy[i]; };
  // True while some call in the copy lacks an answer. The loop below drops messages from the end
  // until none does. If a message made calls A and B and only A is answered, first the answer and
  // then the calling message go. A parent in the middle of a tool call has such a tail.
  auto open = [&] {
    for (size_t i = 0; i < copy.size(); i++) {
      if (!llm::UnansweredCalls(copy.size(), i, get).empty()) return true;
    }
    return false;
  };
  while (!copy.empty() && open()) copy.pop_back();
  // The parent's system messages are not carried over. They are removed before turns are counted,
  // so the indexes collected below stay valid for the erase that uses them.
  copy.erase(std::remove_if(copy.begin(), copy.end(),
                            [](const llm::Message& m) { return m.Role == llm::kRoleSystem; }),
             copy.end());
  // A turn starts at a user message that is not hidden. With starts at 0, 4 and 9 and forkTurns 2,
  // from is starts[1] = 4 and messages 0 to 3 are dropped. If there are no more turns than asked
  // for, the whole copy stays, including anything before the first user message.
  if (forkTurns > 0) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < copy.size(); i++) {
      if (copy[i].Role == llm::kRoleUser && !isHidden(copy[i])) starts.push_back(i);
    }
    if (starts.size() > static_cast<size_t>(forkTurns)) {
      size_t from = starts[starts.size() - static_cast<size_t>(forkTurns)];
      copy.erase(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(from));
    }
  }
  MutexLock g(mu);
  // Only the exact value "unsupported" strips the images; any other value leaves them in place.
  if (config_.Model.Capabilities.Vision == "unsupported") {
    for (auto& m : copy) {
      if (m.Images.empty()) continue;
      // The original text and images are saved for display before the note is added to Content. A
      // message that already has a Shown keeps it, since that is what the user saw.
      if (m.Role == llm::kRoleUser && !m.Shown) {
        llm::Shown sh;
        sh.Text = m.Content;
        sh.Images = m.Images;
        m.Shown = std::move(sh);
      }
      // The note counts the images, so it has to be written before they are cleared.
      m.Content += str::Sprintf(
          "\n\n[%zu inherited image(s) omitted because the selected model does not support "
          "images.]",
          m.Images.size());
      m.Images.clear();
    }
  }
  // Appends to whatever this session already holds; nothing is replaced.
  for (auto& m : copy) messages_.push_back(std::move(m));
}

// --- the tools --------------------------------------------------------------------------------

Error Session::registerCollabTools() {
  // Without a hub no tools are registered, and that is not an error. The handlers use collab_
  // without checking it and depend on this early return. They also capture this, so they may run
  // only while the session exists.
  if (!collab_) return Error();
  auto add = [this](std::string_view name, std::string_view description, std::string schema,
                    tools::Handler handler) {
    return registry_->Register(
        familyTool(name, tools::kEffectRead, description, std::move(schema), std::move(handler)));
  };
  // Shared by send_message and followup_task, which take the same arguments and differ only in the
  // flag passed to sendAgentMessage.
  const std::string sendSchema = schemaOf(
      {{"target", tools::StringProp("Target agent: canonical name (/root/research) or a task name "
                                    "within your subtree (research); /root is the root")},
       {"message", tools::StringProp("Message content (plain text)")}},
      {"target", "message"});

  NORVEL_RETURN_IF_ERROR(add(
      "list_agent_models", kListModelsDescription, schemaOf({{"offset", tools::IntegerProp("", 0)}}),
      [this](const Context& ctx, std::string_view args, tools::Env&) { return listAgentModels(ctx, args); }));
  NORVEL_RETURN_IF_ERROR(add(
      "spawn_agent", kSpawnDescription,
      schemaOf(
          {{"model",
            R"j({"type":"object","properties":{"providerId":{"type":"integer","minimum":1},"model":{"type":"string"}},"required":["providerId","model"]})j"},
           {"reasoning_effort", tools::StringProp("")},
           {"task_name",
            tools::StringProp("Task name for the sub-agent: lowercase letters, digits and underscores")},
           {"message", tools::StringProp("The task description for it (plain text)")},
           {"fork_turns",
            tools::StringProp("How much context to carry: all (default), none, or a positive "
                              "integer string (e.g. \"3\" carries only the last few turns)")}},
          {"task_name", "message"}),
      [this](const Context& ctx, std::string_view args, tools::Env&) { return spawnAgent(ctx, args); }));
  NORVEL_RETURN_IF_ERROR(add("send_message", kSendDescription, sendSchema,
                             [this](const Context& ctx, std::string_view args, tools::Env&) {
                               return sendAgentMessage(ctx, args, /*followup=*/false);
                             }));
  NORVEL_RETURN_IF_ERROR(add("followup_task", kFollowupDescription, sendSchema,
                             [this](const Context& ctx, std::string_view args, tools::Env&) {
                               return sendAgentMessage(ctx, args, /*followup=*/true);
                             }));
  // The limits in the description come from the constants waitAgent enforces, so the two cannot
  // drift apart. The casts match %d, and the largest value, 1800000, fits an int.
  NORVEL_RETURN_IF_ERROR(add(
      "wait_agent", kWaitDescription,
      schemaOf({{"timeout_ms",
                 tools::IntegerProp(str::Sprintf("Maximum wait in milliseconds; default %d, range %d–%d",
                                                 static_cast<int>(kDefaultWaitMs),
                                                 static_cast<int>(kMinWaitMs),
                                                 static_cast<int>(kMaxWaitMs)))}}),
      [this](const Context& ctx, std::string_view args, tools::Env&) { return waitAgent(ctx, args); }));
  NORVEL_RETURN_IF_ERROR(add(
      "list_agents", kListAgentsDescription,
      schemaOf({{"path_prefix", tools::StringProp("Path prefix, without a trailing slash; omit to list all")}}),
      [this](const Context&, std::string_view args, tools::Env&) -> tools::ToolOutput {
        ListArgs a;
        if (Error e = decodeEmailArgs(args, a)) return e;
        // A missing prefix arrives as an empty string, which the schema describes as listing all
        // agents.
        Result<std::vector<AgentInfo>> got = collab_->List(*this, trimmed(a.path_prefix));
        if (!got.ok()) return got.error();
        return jsonText(AgentList{std::move(*got)});
      }));
  return add("interrupt_agent", kInterruptDescription,
             schemaOf({{"target", tools::StringProp("Canonical name or task name of the target agent")}},
                      {"target"}),
             [this](const Context&, std::string_view args, tools::Env&) -> tools::ToolOutput {
               TargetArgs a;
               if (Error e = decodeEmailArgs(args, a)) return e;
               Result<std::string> prev = collab_->Interrupt(*this, trimmed(a.target));
               if (!prev.ok()) return prev.error();
               return jsonText(PreviousStatus{*prev});
             });
}

tools::ToolOutput Session::listAgentModels(const Context& ctx, std::string_view args) {
  ModelsArgs a;
  if (Error e = decodeEmailArgs(args, a)) return e;
  if (a.offset < 0) return Error::New("offset must be non-negative");
  // Without a source of child models the list stays empty and the answer is an empty page, not an
  // error. The routes are fetched anew for each page, so an offset refers to the list as it is
  // now.
  std::vector<protocol::ModelConfig> routes;
  if (childModels_) {
    Result<std::vector<protocol::ModelConfig>> got = childModels_(ctx);
    if (!got.ok()) return got.error();
    routes = std::move(*got);
  }
  // Clamping keeps the subtraction below from wrapping around. With 120 routes, offset 50 returns
  // 50 to 99 and nextOffset 100, offset 100 returns the last 20 without nextOffset, and offset 500
  // returns an empty page.
  size_t start = std::min(static_cast<size_t>(a.offset), routes.size());
  size_t count = std::min(routes.size() - start, kModelPage);
  ModelsPage page;
  for (size_t i = start; i < start + count; i++) {
    page.models.push_back(
        {routes[i].ProviderID, routes[i].Model, routes[i].Capabilities.ReasoningEfforts});
  }
  if (start + count < routes.size()) page.nextOffset = static_cast<int64_t>(start + count);
  return jsonText(page);
}

// The arguments are checked before the hub is called, so a bad name, an empty message or a
// malformed fork_turns starts no agent.
tools::ToolOutput Session::spawnAgent(const Context& ctx, std::string_view args) {
  SpawnArgs a;
  if (Error e = decodeEmailArgs(args, a)) return e;
  SpawnRequest req;
  req.TaskName = trimmed(a.task_name);
  if (Error e = CheckTaskName(req.TaskName)) return e;
  if (str::TrimSpace(a.message).empty()) return Error::New(std::string(kEmptyMessage));
  NORVEL_ASSIGN_OR_RETURN(req.ForkTurns, parseForkTurns(a.fork_turns));
  req.Model = a.model;
  req.ReasoningEffort = a.reasoning_effort;
  // Only the emptiness test trims; the message goes to the sub-agent with its blanks and line
  // breaks as written.
  req.Message = a.message;
  Result<SpawnResult> r = collab_->Spawn(ctx, *this, req);
  if (!r.ok()) return r.error();
  return jsonText(*r);
}

// followup is handed to the hub, which makes the difference between leaving a message and giving a
// task. The target is trimmed, the message is not.
tools::ToolOutput Session::sendAgentMessage(const Context& ctx, std::string_view args, bool followup) {
  SendArgs a;
  if (Error e = decodeEmailArgs(args, a)) return e;
  if (str::TrimSpace(a.message).empty()) return Error::New(std::string(kEmptyMessage));
  if (Error e = collab_->Send(ctx, *this, trimmed(a.target), a.message, followup)) return e;
  // Success is an empty text; there is nothing to report back.
  return std::string();
}

tools::ToolOutput Session::waitAgent(const Context& ctx, std::string_view args) {
  WaitArgs a;
  if (Error e = decodeEmailArgs(args, a)) return e;
  int64_t timeout = kDefaultWaitMs;
  std::string note;
  // 5000 waits 10000 ms and the answer says so, 0 and negative values likewise, while 1800001 is
  // an error. The note is composed before timeout is overwritten, because it quotes the requested
  // value.
  if (a.timeout_ms) {
    if (*a.timeout_ms > kMaxWaitMs) {
      return Error::New(str::Sprintf("timeout_ms must be at most %d", static_cast<int>(kMaxWaitMs)));
    }
    timeout = *a.timeout_ms;
    if (timeout < kMinWaitMs) {
      note = str::Sprintf("\n\nRequested timeout of %lldms was clamped to the minimum of %dms.",
                          static_cast<long long>(timeout), static_cast<int>(kMinWaitMs));
      timeout = kMinWaitMs;
    }
  }
  std::string kind = waitPending(ctx, timeout);
  // Cancellation is returned as an error and not as a wait result. Canceled() stands in if the
  // context has no error, since an empty Error would not be reported as a failure.
  if (kind == "canceled") {
    Error e = ctx.Err();
    return e ? e : Canceled();
  }
  WaitResult r;
  // Being cut short by user input does not count as a timeout; only the message tells it from the
  // arrival of mail. The clamping note is appended whatever ended the wait.
  r.timed_out = kind == "timeout";
  r.message = kind == "mailbox"   ? "Wait completed."
              : kind == "steered" ? "Wait interrupted by new input."
                                  : "Wait timed out.";
  r.message += note;
  return jsonText(r);
}

}  // namespace norvel::agent

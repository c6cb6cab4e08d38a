// The session's persistent goal: the rules for creating and changing it,
// budget accounting, the goal clock of a running turn with its time-budget
// timer, the hidden goal context, the goal tools and "session/workUpdated".
// The goal is never cached: every operation reads it from the store and
// writes it back under goalMu.
#include "agent/families/goal.h"

#include <algorithm>

#include "agent/families/tool_args.h"
#include "agent/internal.h"
#include "agent/session.h"
#include "base/json.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "sqlite/sqlite.h"
#include "store/store.h"

namespace norvel::agent {

namespace {

// Keeps a session's goal in the store and applies the rules for the user, the model's tools and
// the running turn. Changes take goalMu, load the goal through storedGoal, check a copy and write
// it back with putGoal. During a turn, startGoalClock sets a cancel hook, a start tick and a
// charging flag; accountGoal and the timer then add tokens and time until a budget runs out and
// the turn is ended. Elapsed time is the stored elapsedMs plus the open span since goalTick_.
// stopGoalClock discards that span, so the last charge of a turn has to come before it.
constexpr std::string_view kActive = "active";
constexpr std::string_view kPaused = "paused";
constexpr std::string_view kBlocked = "blocked";
constexpr std::string_view kComplete = "complete";
// updateGoal does not accept this as a requested status; accountGoal and goalTimerFired set it
// when a budget runs out.
constexpr std::string_view kExhausted = "budget_exhausted";
// The refusal text in validateSteps spells out 100 too, so both have to change together.
constexpr size_t kMaxSteps = 100;

// Replaces the goal's evidence when unknownGoalUsage pauses it; goal_test.cc compares it word for
// word.
constexpr std::string_view kUsageUnknownEvidence =
    "The provider did not report token usage. Review usage before continuing without a token "
    "budget.";
constexpr std::string_view kActiveGoalNote =
    "\nWork toward the acceptance criteria. Update the plan using update_goal. Mark complete only "
    "after verification and record evidence. If user input is required, mark blocked. Do not "
    "repeat actions whose execution outcome is unknown.";
constexpr std::string_view kInactiveGoalNote =
    "\nThis goal is not active. Do not continue it automatically. Follow the current user "
    "request; only the user can resume the goal.";

constexpr std::string_view kCreateGoalDescription =
    "Create a persistent goal ONLY when the user explicitly asks for a goal. Include acceptance "
    "criteria and a plan. Set token/time budgets only if requested. A goal continues within the "
    "active turn until complete, blocked, paused or budget-limited; it does not run while the app "
    "is closed.";
constexpr std::string_view kGetGoalDescription =
    "Read the persistent goal, plan, budgets and verification evidence.";
// updateGoal enforces the evidence, step, resume and budget rules itself; a paused status from the
// model is accepted there.
constexpr std::string_view kUpdateGoalDescription =
    "Update goal steps and verification evidence. Complete only with evidence and all steps "
    "completed. Pause only at the user's request. Mark blocked when meaningful progress needs user "
    "input. Only the user can resume or change budgets.";
// The three states must match the ones validateSteps accepts. The limit of 100 steps and the
// single running step are not in the schema and are checked in code.
constexpr std::string_view kPlanSchema =
    R"j({"type":"array","items":{"type":"object","properties":{"text":{"type":"string"},"status":{"type":"string","enum":["pending","in_progress","completed"]}},"required":["text","status"]}})j";

// goalBudgetError wraps this one object as its cause, so the error can be recognised whatever
// language its text is in.
const Error& budgetSentinel() {
  static const Error e = Error::New("goal budget exhausted");
  return e;
}

bool blank(std::string_view s) { return str::TrimSpace(s).empty(); }

// An empty plan counts as completed, so a goal without steps needs only evidence.
bool allCompleted(const std::vector<GoalStep>& steps) {
  return std::all_of(steps.begin(), steps.end(),
                     [](const GoalStep& s) { return s.status == "completed"; });
}

// Cuts toward zero: 1.9 ms gives 1. accountGoal relies on this when it moves the tick by the same
// whole number.
int64_t wholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A budget of 0 is no limit.
bool budgetSpent(const agent::Goal& g) {
  // Reaching a limit already counts as spent: 100 tokens used of 100 is true, 99 is false.
  return (g.tokenBudget > 0 && g.tokensUsed >= g.tokenBudget) ||
         (g.timeBudgetMs > 0 && g.elapsedMs >= g.timeBudgetMs);
}

// A completed goal needs evidence and every step done.
Error completionRefused(const agent::Goal& g) {
  if (blank(g.evidence)) return i18n::E("完成目标需要提供对应验收条件的验证记录");
  if (!allCompleted(g.steps)) return i18n::E("必须完成全部计划步骤");
  return Error();
}

struct WorkUpdated {
  std::string SessionID;
  agent::Goal Goal;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &WorkUpdated::SessionID),
                     json::Field("goal", &WorkUpdated::Goal));
};

// Decodes a goal tool's arguments; an empty text reads as {}.
template <class T>
Error decodeGoalArgs(std::string_view raw, T& out) {
  // An empty text is not valid JSON, so without the swap a call without arguments would fail on
  // syntax instead of on the rule it breaks.
  return json::Unmarshal(raw.empty() ? std::string_view("{}") : raw, out);
}

}  // namespace

Error goalBudgetError() {
  return Error::WithCause(i18n::D("目标预算已用尽，请调整预算后继续"), budgetSentinel());
}

// Looks for the sentinel among the causes; an error that merely carries the same text is not
// recognised.
bool IsGoalBudgetError(const Error& e) { return e.Is(budgetSentinel()); }

// The first broken rule decides the message: the size, then each step's text before its state, and
// the running count last. States are matched exactly, so "Pending" is refused, while an empty plan
// passes.
Error validateSteps(const std::vector<GoalStep>& steps) {
  if (steps.size() > kMaxSteps) return i18n::E("计划最多包含 100 个步骤");
  int running = 0;
  for (const GoalStep& s : steps) {
    if (blank(s.text)) return i18n::E("计划步骤不能为空");
    if (s.status != "pending" && s.status != "in_progress" && s.status != "completed") {
      return i18n::E("计划步骤状态无效");
    }
    running += s.status == "in_progress";
  }
  if (running > 1) return i18n::E("同一时刻只能有一个进行中的计划步骤");
  return Error();
}

// The option keeps its own copy of the clock and copies it into the session, so it can be applied
// more than once.
Option WithGoalClock(GoalClock clock) {
  return [clock = std::move(clock)](Session& s) { s.goalClock_ = clock; };
}

// --- reading and storing ----------------------------------------------------------------

Result<std::optional<agent::Goal>> Session::storedGoal() {
  // Having no database reads as having no goal, not as an error. setGoal therefore checks db_
  // itself, and updateGoal stops at the missing goal before it could reach putGoal.
  if (!db_) return std::optional<agent::Goal>();
  // Read before the goal: a write that lands meanwhile is counted after.
  const uint64_t writes = db_->GoalWrites();
  // The remembered copy serves only while the database's write count is unchanged. goalKnown_ has
  // two layers: the outer one says that a read succeeded, the inner one whether a goal exists.
  if (goalKnown_ && goalKnownAt_ == writes) return *goalKnown_;
  agent::Goal g;
  if (Error e = db_->State(Context::Background(), id_, store::kStateGoal, g)) {
    goalKnown_.reset();
    // A missing row is remembered as "no goal"; after another error nothing is remembered, so the
    // next call reads again.
    if (!e.Is(sqlite::NoRows())) return e;
    goalKnown_.emplace();
  } else {
    goalKnown_.emplace(std::move(g));
  }
  goalKnownAt_ = writes;
  return *goalKnown_;
}

// Needs goalMu held and db_ set; callers have found a stored goal or checked db_ before.
Error Session::putGoal(const agent::Goal& g) {
  const uint64_t writes = db_->GoalWrites();
  Error e = db_->PutState(Context::Background(), id_, store::kStateGoal, g);
  // Dropped whatever the outcome, so that after a failed write the next read takes the goal from
  // the database and not from the refused change.
  goalKnown_.reset();
  // Only this write since: what it stored is the goal. Any other, from
  // another session object of this chat say, makes the next read look.
  if (!e) {
    goalKnown_.emplace(g);
    // With a count of 7 before the write, the copy is good at 8; a second writer makes it 9 and
    // storedGoal reads again.
    goalKnownAt_ = writes + 1;
  }
  return e;
}

TimePoint Session::goalNow() { return goalClock_.Now ? goalClock_.Now() : Clock::now(); }

// Adds the open span to the returned copy only. Neither the tick nor the store changes, so reading
// charges nothing: 59 s into a first turn it reports 59000 while the store may still hold 0.
Result<std::optional<agent::Goal>> Session::Goal() {
  MutexLock gl(goalMu);
  NORVEL_ASSIGN_OR_RETURN(std::optional<agent::Goal> g, storedGoal());
  if (g && g->status == kActive && goalTick_) g->elapsedMs += wholeMillis(goalNow() - *goalTick_);
  return g;
}

Result<std::string> Session::GoalStatus() {
  NORVEL_ASSIGN_OR_RETURN(std::optional<agent::Goal> g, Goal());
  return g ? g->status : std::string();
}

// Without a goal the view keeps its defaults, so callers test exists before using the other
// members.
Result<Session::GoalView> Session::readGoal() {
  NORVEL_ASSIGN_OR_RETURN(std::optional<agent::Goal> g, Goal());
  GoalView v;
  if (g) {
    v.exists = true;
    v.status = g->status;
    v.revision = g->revision;
  }
  return v;
}

void Session::notifyGoal(const std::shared_ptr<Emitter>& em, const agent::Goal& g) {
  if (!em) return;
  Notify(*em, "session/workUpdated", WorkUpdated{id_, g});
}

// --- creating and changing ------------------------------------------------------------------

// The emitter of a notice is read under goalMu but called after it is let
// go: an emitter takes locks of its own, ranked below the goal's.
Result<agent::Goal> Session::SetGoal(agent::Goal goal) {
  std::shared_ptr<Emitter> em;
  Result<agent::Goal> r = setGoal(std::move(goal), em);
  // setGoal fills em as its last step, so a refused or failed change sends no notice.
  if (r.ok()) notifyGoal(em, *r);
  return r;
}

// byUser picks the rules: the update_goal tool passes false, which limits the change to an active
// goal and excludes budgets and resuming.
Result<agent::Goal> Session::UpdateGoal(const GoalUpdate& u, bool byUser) {
  std::shared_ptr<Emitter> em;
  Result<agent::Goal> r = updateGoal(u, byUser, em);
  if (r.ok()) notifyGoal(em, *r);
  return r;
}

Result<agent::Goal> Session::setGoal(agent::Goal goal, std::shared_ptr<Emitter>& notice) {
  MutexLock gl(goalMu);
  if (!db_) return i18n::E("目标持久化不可用");
  NORVEL_ASSIGN_OR_RETURN(std::optional<agent::Goal> stored, storedGoal());
  // Only a completed goal may be replaced; a paused, blocked or exhausted one still stands in the
  // way.
  if (stored && stored->status != kComplete) return i18n::E("请先完成或更新现有目标");
  if (blank(goal.objective) || blank(goal.acceptance)) return i18n::E("必须填写目标与验收条件");
  if (goal.tokenBudget < 0 || goal.timeBudgetMs < 0) return i18n::E("预算不能为负数");
  NORVEL_RETURN_IF_ERROR(validateSteps(goal.steps));
  // The tool decodes its arguments into a whole Goal, so a caller can send these members too. They
  // are overwritten: tokensUsed 500 and revision 9 become 0 and 1.
  goal.status = std::string(kActive);
  goal.tokensUsed = 0;
  goal.elapsedMs = 0;
  goal.usageIncomplete = false;
  goal.revision = 1;
  goal.evidence.clear();
  Error putErr = putGoal(goal);
  // A set hook means that a turn is running. The goal is then charged from this moment, and what
  // the turn used before is left out.
  if (goalCancel_) {
    goalTick_ = goalNow();
    goalCharging_ = true;
  }
  scheduleGoalTimerLocked(goal);
  if (putErr) return putErr;
  notice = currentEmitter();
  return goal;
}

// Works on a copy, so a refusal leaves the stored goal and the clock as they were. Budgets, steps
// and evidence are applied before the status is judged; one update can therefore raise a spent
// budget and resume, or hand in evidence and complete.
Result<agent::Goal> Session::updateGoal(const GoalUpdate& u, bool byUser, std::shared_ptr<Emitter>& notice) {
  MutexLock gl(goalMu);
  NORVEL_ASSIGN_OR_RETURN(std::optional<agent::Goal> stored, storedGoal());
  if (!stored) return i18n::E("还没有设置目标");
  agent::Goal g = std::move(*stored);
  if (!byUser && g.status != kActive) return i18n::E("模型只能更新进行中的目标");
  TimePoint now = goalNow();
  // Folded in before budgetSpent is asked, so the check sees the time up to now. The same clock
  // reading becomes the new tick below.
  if (g.status == kActive && goalTick_) g.elapsedMs += wholeMillis(now - *goalTick_);
  // Being present is what counts, not the value: a budget of 0, or "active" on a goal that is
  // already active, is refused as well.
  if (!byUser && (u.tokenBudget || u.timeBudgetMs || u.status == kActive)) {
    return i18n::E("只有用户可以恢复目标或调整预算");
  }
  if (u.tokenBudget) {
    if (*u.tokenBudget < 0) return i18n::E("Token 预算无效");
    g.tokenBudget = *u.tokenBudget;
  }
  if (u.timeBudgetMs) {
    if (*u.timeBudgetMs < 0) return i18n::E("时间预算无效");
    g.timeBudgetMs = *u.timeBudgetMs;
  }
  if (u.steps) {
    NORVEL_RETURN_IF_ERROR(validateSteps(*u.steps));
    g.steps = *u.steps;
  }
  if (u.evidence) g.evidence = std::string(str::TrimSpace(*u.evidence));
  // An empty status keeps the current one.
  if (!u.status.empty()) {
    if (u.status != kActive && u.status != kPaused && u.status != kBlocked &&
        u.status != kComplete) {
      return i18n::E("目标状态无效");
    }
    if (u.status == kComplete) NORVEL_RETURN_IF_ERROR(completionRefused(g));
    if (u.status == kActive) {
      // The count is too low to hold against a limit once a sample went unreported. Sending
      // tokenBudget 0 in the same update gets past this; the mark itself stays until setGoal makes
      // a new goal.
      if (g.tokenBudget > 0 && g.usageIncomplete) {
        return i18n::E("上游 Token 用量不完整，无法执行 Token 预算限制");
      }
      if (budgetSpent(g)) {
        return i18n::E("请先增加已用尽的预算再继续");
      }
    }
    g.status = u.status;
  }
  // Also covers an update without a status: the user cannot blank the evidence of a completed goal
  // or give it an open step.
  if (g.status == kComplete) NORVEL_RETURN_IF_ERROR(completionRefused(g));
  // Counts accepted updates; charges in accountGoal leave it alone.
  g.revision++;
  Error putErr = putGoal(g);
  if (goalCancel_ && g.status == kActive) {
    goalTick_ = now;
    goalCharging_ = true;
  } else {
    // Tokens of the rest of a running turn are still charged.
    goalTick_.reset();
  }
  // Budget, elapsed time or status may have changed, so the old timer no longer fits.
  scheduleGoalTimerLocked(g);
  if (putErr) return putErr;
  notice = currentEmitter();
  return g;
}

// --- accounting -------------------------------------------------------------------------------

Error Session::accountGoal(int64_t tokens) {
  // Charges one amount of tokens plus the time since the tick, and returns the budget error when
  // that exhausts the goal. The overshoot is kept: with a budget of 40, two charges of 25 leave 50
  // used.
  MutexLock gl(goalMu);
  NORVEL_ASSIGN_OR_RETURN(std::optional<agent::Goal> stored, storedGoal());
  if (!stored) return Error();
  agent::Goal g = *stored;
  if (g.status == kActive && goalTick_) {
    // The tick moves by the whole milliseconds charged, so no remainder is
    // lost however often the goal is charged.
    int64_t ms = wholeMillis(goalNow() - *goalTick_);
    g.elapsedMs += ms;
    *goalTick_ += std::chrono::milliseconds(ms);
  }
  // Goes by the flag, not the status, so a goal completed during a turn still pays for the answer
  // that follows.
  if (goalCharging_) g.tokensUsed += tokens;
  bool exhausted = g.status == kActive && budgetSpent(g);
  if (exhausted) {
    // Set before the timer call, which then sees an inactive goal and only cancels.
    g.status = std::string(kExhausted);
    scheduleGoalTimerLocked(g);
  }
  // An unchanged goal needs no write.
  if (!(g == *stored)) NORVEL_RETURN_IF_ERROR(putGoal(g));
  if (exhausted) return goalBudgetError();
  return Error();
}

// Without a token budget the goal is only marked and runs on. With one the limit cannot be kept,
// so an active goal is paused and the turn cancelled.
void Session::unknownGoalUsage() {
  MutexLock gl(goalMu);
  Result<std::optional<agent::Goal>> stored = storedGoal();
  if (!stored.ok() || !*stored || !goalCharging_) return;
  agent::Goal g = std::move(**stored);
  g.usageIncomplete = true;
  bool pause = g.status == kActive && g.tokenBudget > 0;
  if (pause) {
    g.status = std::string(kPaused);
    g.evidence = std::string(kUsageUnknownEvidence);
    scheduleGoalTimerLocked(g);
  }
  // There is no return value to carry a failed write, so it is left with the session.
  if (Error e = putGoal(g)) setPersistenceErr(e);
  // The hook takes no goal lock.
  if (pause && goalCancel_) goalCancel_();
}

// --- the goal clock -------------------------------------------------------------------------------

void Session::scheduleGoalTimerLocked(const agent::Goal& g) {
  // The caller holds goalMu. Cancelling does not wait for a timer that is already firing; the
  // raised number makes such a late one return at the check in goalTimerFired.
  uint64_t gen = ++goalTimerGeneration_;
  if (goalTimer_) {
    goalTimer_();
    goalTimer_ = nullptr;
  }
  if (!goalCancel_ || g.status != kActive || g.timeBudgetMs < 1) return;
  // Right only if elapsedMs already includes the running span. A budget of 60000 with 59000 used
  // leaves 1000 ms; an overspent one gives 0 and fires at once.
  Duration left = std::chrono::milliseconds(std::max<int64_t>(0, g.timeBudgetMs - g.elapsedMs));
  auto fire = [this, gen] { goalTimerFired(gen); };
  if (goalClock_.After) {
    goalTimer_ = goalClock_.After(left, std::move(fire));
    return;
  }
  auto [waitCtx, stop] = WithTimeout(Context::Background(), left);
  goalTimers_.Spawn("goal-timer", [waitCtx = waitCtx, fire = std::move(fire)] {
    waitCtx.Wait();
    // The wait also ends when stop is called, so only a passed deadline may fire.
    if (waitCtx.Err().Is(DeadlineExceeded())) fire();
  });
  goalTimer_ = [stop = stop] { stop(); };
}

void Session::goalTimerFired(uint64_t gen) {
  std::function<void()> cancel;
  {
    MutexLock gl(goalMu);
    // This timer was replaced or stopped while it waited for the lock.
    if (gen != goalTimerGeneration_) return;
    Result<std::optional<agent::Goal>> stored = storedGoal();
    if (!stored.ok() || !*stored || (*stored)->status != kActive) return;
    agent::Goal g = std::move(**stored);
    if (goalTick_) g.elapsedMs += wholeMillis(goalNow() - *goalTick_);
    // The span is now in elapsedMs; clearing the tick keeps it from being added again.
    goalTick_.reset();
    g.status = std::string(kExhausted);
    if (Error e = putGoal(g)) setPersistenceErr(e);
    // Copied under the lock and called after it, since stopGoalClock may clear the member in
    // between.
    cancel = goalCancel_;
  }
  if (cancel) cancel();
}

void Session::startGoalClock(CancelFunc cancel) {
  MutexLock gl(goalMu);
  std::function<void()> stop = goalStop_;
  // Runs under goalMu (unknownGoalUsage) and without it (the timer, usage):
  // neither the cancel nor the stop hook may take it.
  goalCancel_ = [cancel = std::move(cancel), stop = std::move(stop)] {
    cancel();
    if (stop) stop();
  };
  goalCharging_ = false;
  goalTick_.reset();
  Result<std::optional<agent::Goal>> stored = storedGoal();
  // The hook has to be set by now, because scheduleGoalTimerLocked arms nothing without it. If the
  // goal is not active, only the hook is set, and a resume during the turn starts the clock
  // through updateGoal.
  if (stored.ok() && *stored && (*stored)->status == kActive) {
    goalTick_ = goalNow();
    goalCharging_ = true;
    scheduleGoalTimerLocked(**stored);
  }
}

// Clearing the hook is what marks the end of the turn: later changes then start neither tick nor
// timer.
void Session::stopGoalClock() {
  MutexLock gl(goalMu);
  ++goalTimerGeneration_;
  if (goalTimer_) {
    goalTimer_();
    goalTimer_ = nullptr;
  }
  goalTick_.reset();
  goalCancel_ = nullptr;
  goalCharging_ = false;
}

// --- the hidden goal context -----------------------------------------------------------------

std::string Session::goalPrompt() {
  // Takes goalMu through Goal, so the caller must not hold it. A missing goal or a failed read
  // gives an empty text, and addGoalContext then adds nothing.
  Result<std::optional<agent::Goal>> g = Goal();
  if (!g.ok() || !*g) return "";
  Result<std::string> state = json::Marshal(**g);
  if (!state.ok()) return "";
  return std::string(kGoalContextPrefix) + *state +
         std::string((*g)->status == kActive ? kActiveGoalNote : kInactiveGoalNote);
}

void Session::addGoalContext() {
  std::string prompt = goalPrompt();
  if (!prompt.empty()) appendMessage(hiddenNote(std::move(prompt)));
}

// --- tools ----------------------------------------------------------------------------------------

Error Session::registerGoalTools() {
  // Registration stops at the first failure. The handlers reach the goal through the locking
  // methods, so they must run without goalMu held.
  NORVEL_RETURN_IF_ERROR(registry_->Register(familyTool(
      "create_goal", tools::kEffectWrite, kCreateGoalDescription,
      schemaOf({{"objective", R"j({"type":"string"})j"},
                {"acceptance", R"j({"type":"string"})j"},
                {"steps", std::string(kPlanSchema)},
                {"tokenBudget", R"j({"type":"integer","minimum":0})j"},
                {"timeBudgetMs", R"j({"type":"integer","minimum":0})j"}},
               {"objective", "acceptance"}),
      [this](const Context&, std::string_view args, tools::Env&) -> tools::ToolOutput {
        agent::Goal g;
        if (Error e = decodeGoalArgs(args, g)) return e;
        Result<agent::Goal> r = SetGoal(std::move(g));
        if (!r.ok()) return r.error();
        return jsonText(*r);
      })));
  NORVEL_RETURN_IF_ERROR(registry_->Register(familyTool(
      "get_goal", tools::kEffectRead, kGetGoalDescription, schemaOf({}),
      [this](const Context&, std::string_view, tools::Env&) -> tools::ToolOutput {
        Result<std::optional<agent::Goal>> r = Goal();
        if (!r.ok()) return r.error();
        // With no goal stored the text is "null".
        return jsonText(*r);
      })));
  return registry_->Register(familyTool(
      "update_goal", tools::kEffectWrite, kUpdateGoalDescription,
      schemaOf({{"status", R"j({"type":"string","enum":["paused","blocked","complete"]})j"},
                {"steps", std::string(kPlanSchema)},
                {"evidence", R"j({"type":"string"})j"}}),
      [this](const Context&, std::string_view args, tools::Env&) -> tools::ToolOutput {
        GoalUpdate u;
        if (Error e = decodeGoalArgs(args, u)) return e;
        Result<agent::Goal> r = UpdateGoal(u, /*byUser=*/false);
        if (!r.ok()) return r.error();
        return jsonText(*r);
      }));
}

// The codecs of the records of goal.h.
NORVEL_JSON_CODEC_DEFINE(GoalStep);
NORVEL_JSON_CODEC_DEFINE(Goal);
NORVEL_JSON_CODEC_DEFINE(GoalUpdate);

}  // namespace norvel::agent

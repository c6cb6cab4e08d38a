// What the turn loop needs of the session's persistent goal: reading it,
// charging tokens, the hidden goal context and the forced status changes at
// a turn's end. The goal tools and the time budget belong to the goal family.
#include "agent/goal.h"
#include "agent/internal.h"
#include "agent/session.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "sqlite/sqlite.h"
#include "store/store.h"

namespace norvel::agent {

namespace {

// The stored goal; nullopt when there is none.
Result<std::optional<agent::Goal>> loadGoal(store::Store* db, const std::string& sid) {
  // A null store reads as having no goal, which also makes the two charging functions and
  // updateGoalForced return before they would call PutState through db_.
  if (!db) return std::optional<agent::Goal>();
  agent::Goal g;
  if (Error e = db->State(Context::Background(), sid, store::kStateGoal, g)) {
    // A missing row is the normal state of a session without a goal; only other database errors
    // reach the caller.
    if (e.Is(sqlite::NoRows())) return std::optional<agent::Goal>();
    return e;
  }
  return std::optional<agent::Goal>(std::move(g));
}

}  // namespace

// Without a goal the view keeps its defaults, so GoalStatus() hands out the default status instead
// of an error.
Result<Session::GoalView> Session::readGoal() {
  NORVEL_ASSIGN_OR_RETURN(std::optional<agent::Goal> g, loadGoal(db_, id_));
  GoalView v;
  if (g) {
    v.exists = true;
    v.status = g->status;
    v.revision = g->revision;
  }
  return v;
}

Result<std::optional<agent::Goal>> Session::Goal() { return loadGoal(db_, id_); }

Result<std::string> Session::GoalStatus() {
  NORVEL_ASSIGN_OR_RETURN(GoalView g, readGoal());
  return g.status;
}

// Sets the status whatever the current one is. goalMu is held from the load to the store, since a
// charge from accountGoal in between would be overwritten by the older copy.
Error Session::updateGoalForced(const std::string& status, const std::string& evidence) {
  MutexLock gl(goalMu);
  NORVEL_ASSIGN_OR_RETURN(std::optional<agent::Goal> g, loadGoal(db_, id_));
  if (!g) return i18n::E("还没有设置目标");
  g->status = status;
  g->evidence = evidence;
  g->revision++;
  return db_->PutState(Context::Background(), id_, store::kStateGoal, *g);
}

// Charges only an active goal and leaves its revision alone. A tokenBudget of 0 means no limit.
Error Session::accountGoal(int64_t tokens) {
  if (tokens <= 0) return Error();
  MutexLock gl(goalMu);
  NORVEL_ASSIGN_OR_RETURN(std::optional<agent::Goal> g, loadGoal(db_, id_));
  if (!g || g->status != "active") return Error();
  g->tokensUsed += tokens;
  // The charge is stored before the budget is tested, so the tokens that cross the limit are
  // counted too: with 900 of 1000 used, a charge of 150 stores 1050 and then returns the error.
  NORVEL_RETURN_IF_ERROR(db_->PutState(Context::Background(), id_, store::kStateGoal, *g));
  if (g->tokenBudget > 0 && g->tokensUsed >= g->tokenBudget) {
    return i18n::E("目标预算已用尽，请调整预算后继续");
  }
  return Error();
}

void Session::unknownGoalUsage() {
  MutexLock gl(goalMu);
  auto g = loadGoal(db_, id_);
  // A flag already set is not written again.
  if (!g.ok() || !*g || (*g)->status != "active" || (*g)->usageIncomplete) return;
  (*g)->usageIncomplete = true;
  if (Error e = db_->PutState(Context::Background(), id_, store::kStateGoal, **g)) {
    setPersistenceErr(e);
  }
}

// The goal goes into the history as JSON inside a hidden message; when it cannot be read or
// encoded, the turn goes on without it.
void Session::addGoalContext() {
  auto g = loadGoal(db_, id_);
  if (!g.ok() || !*g || (*g)->status != "active") return;
  Result<std::string> state = json::Marshal(**g);
  if (!state.ok()) return;
  appendMessage(hiddenNote(std::string(kGoalContextPrefix) + *state));
}

void Session::startGoalClock(CancelFunc cancel) {
  MutexLock gl(goalMu);
  goalCancel_ = std::move(cancel);
}

void Session::stopGoalClock() {
  MutexLock gl(goalMu);
  goalCancel_ = CancelFunc();
}

}  // namespace norvel::agent

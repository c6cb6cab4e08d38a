// The session's persistent goal as it is stored (work state "goal") and as
// the host reads and changes it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"

namespace norvel::agent {

struct GoalStep {
  std::string text;
  std::string status;

  bool operator==(const GoalStep&) const = default;
  NORVEL_JSON_FIELDS(json::Field("text", &GoalStep::text),
                     json::Field("status", &GoalStep::status));
};
NORVEL_JSON_CODEC(GoalStep);

struct Goal {
  std::string objective;
  std::string acceptance;
  std::string status;  // "active", "paused", "blocked", "complete" or "budget_exhausted"
  std::vector<GoalStep> steps;
  std::string evidence;
  int64_t tokenBudget = 0;   // 0 = none
  int64_t timeBudgetMs = 0;  // 0 = none
  bool usageIncomplete = false;
  int64_t tokensUsed = 0;
  int64_t elapsedMs = 0;
  int64_t revision = 0;

  bool operator==(const Goal&) const = default;
  NORVEL_JSON_FIELDS(json::Field("objective", &Goal::objective),
                     json::Field("acceptance", &Goal::acceptance),
                     json::Field("status", &Goal::status), json::Field("steps", &Goal::steps),
                     json::Field("evidence", &Goal::evidence),
                     json::Field("tokenBudget", &Goal::tokenBudget),
                     json::Field("timeBudgetMs", &Goal::timeBudgetMs),
                     json::Field("usageIncomplete", &Goal::usageIncomplete),
                     json::Field("tokensUsed", &Goal::tokensUsed),
                     json::Field("elapsedMs", &Goal::elapsedMs),
                     json::Field("revision", &Goal::revision));
};
NORVEL_JSON_CODEC(Goal);

// A change of the goal's status; the other members change only when given.
struct GoalUpdate {
  std::string status;
  std::optional<std::vector<GoalStep>> steps;
  std::optional<std::string> evidence;
  std::optional<int64_t> tokenBudget;
  std::optional<int64_t> timeBudgetMs;

  bool operator==(const GoalUpdate&) const = default;
  NORVEL_JSON_FIELDS(json::Field("status", &GoalUpdate::status),
                     json::Field("steps", &GoalUpdate::steps, json::Optional),
                     json::Field("evidence", &GoalUpdate::evidence, json::Optional),
                     json::Field("tokenBudget", &GoalUpdate::tokenBudget, json::Optional),
                     json::Field("timeBudgetMs", &GoalUpdate::timeBudgetMs, json::Optional));
};
NORVEL_JSON_CODEC(GoalUpdate);

// The error that reports an exhausted goal budget. Its text is looked up
// when it is made; callers recognise it with IsGoalBudgetError.
Error goalBudgetError();
bool IsGoalBudgetError(const Error& e);

// Refuses a plan of more than 100 steps, blank steps, unknown step states and
// more than one step in progress.
Error validateSteps(const std::vector<GoalStep>& steps);

// The clock that times goals. Tests move it by hand; by default it is the
// steady clock with timers on tasks of their own.
struct GoalClock {
  std::function<TimePoint()> Now;
  // Calls fire once after d on a task of its own, unless the returned
  // function cancels it first; cancelling never waits for a firing timer.
  std::function<std::function<void()>(Duration d, std::function<void()> fire)> After;
};

}  // namespace norvel::agent

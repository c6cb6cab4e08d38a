// Linked into norvel-kernel-short-budget: norvel-kernel as it is, but with a
// script budget of a second and a half, for the tests that run scripts into
// it. A script that grows its memory without end must meet that budget
// before any memory limit, whatever the machine's speed: 8 GiB is far past
// what a second and a half of script can reach.
#include "agent/families/code_budget.h"

namespace {

[[maybe_unused]] const bool kShortBudget = [] {
  norvel::agent::SetCodeModeBudget(std::chrono::milliseconds(1500));
  norvel::agent::SetCodeModeMemoryGrowth(size_t(8) << 30);
  return true;
}();

}  // namespace

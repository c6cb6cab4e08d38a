// Linked into norvel-kernel-short-budget: norvel-kernel as it is, but with a
// script budget of a second and a half, for the tests that run scripts into
// it.
#include "agent/code_budget.h"

namespace {

[[maybe_unused]] const bool kShortBudget = [] {
  norvel::agent::SetCodeModeBudget(std::chrono::milliseconds(1500));
  return true;
}();

}  // namespace

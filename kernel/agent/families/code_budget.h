// The interpreter time one script of a session may use (30 s). Test builds
// of the kernel's programs shorten it, so that the tests that run scripts
// into it finish in time; those builds also raise the memory a script may
// grow by (512 MiB), so that a script that grows without end still meets
// the budget first, however fast the machine.
#pragma once

#include <cstddef>

#include "base/context.h"

namespace norvel::agent {

void SetCodeModeBudget(Duration budget);
void SetCodeModeMemoryGrowth(size_t bytes);

}  // namespace norvel::agent

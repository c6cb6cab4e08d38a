// The interpreter time one script of a session may use (30 s). Test builds
// of the kernel's programs shorten it, so that the tests that run scripts
// into it finish in time.
#pragma once

#include "base/context.h"

namespace norvel::agent {

void SetCodeModeBudget(Duration budget);

}  // namespace norvel::agent

// What the script worker may still do once its engine is loaded: no new
// privileges, and only the system calls a running script needs (threads,
// memory, time, signals within the process, and the descriptors it holds
// already). Files, sockets and processes are refused, so that whatever
// takes over the engine gets no further than the worker's pipe.
#pragma once

#include "base/error.h"

namespace norvel::codemode {

// For the calling process, from now on and for good.
Error LockDown();

}  // namespace norvel::codemode

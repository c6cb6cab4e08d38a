// What the script worker may still do once its engine is loaded: no
// capabilities, no new privileges, and only the system calls a running
// script needs (threads, memory, time, signals within the process, and the
// descriptors it holds already). Files, sockets and processes are refused,
// so that whatever takes over the engine gets no further than the worker's
// pipe.
#pragma once

#include "base/error.h"

namespace norvel::codemode {

// Every capability of the calling thread, and of the threads it starts
// from now on, for good: its effective, permitted, inheritable and ambient
// sets and its bounding set, so that not even a program it ran as root
// would get one back. Call it before the process has other threads.
Error DropCapabilities();

// For the calling process, from now on and for good.
Error LockDown();

}  // namespace norvel::codemode

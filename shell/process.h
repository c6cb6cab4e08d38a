// Runs a helper program of the desktop (URL opener, save dialog) and waits
// for it. The program gets none of the shell's descriptors beyond the
// standard three, so it never holds the listening socket, the page's socket
// or the kernel's files after the shell is gone.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace norvel::shell {

struct ProgramExit {
  bool exited = false;  // ended normally (not by a signal)
  int status = 0;       // its exit status when it did, else the signal that ended it
};

// The cause of RunProgram's failure when argv[0] is not installed.
const Error& ProgramNotFound();

// Starts argv[0] (looked up in PATH) with argv and waits for it. With out
// set, the program's standard output is collected there; with err set, the
// first 64 KiB of its standard error.
Result<ProgramExit> RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr,
                               std::string* err = nullptr);

}  // namespace norvel::shell

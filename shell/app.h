// Start-up and lifecycle of the shell.
#pragma once

namespace norvel::shell {

// Parses the flags, builds the generated context, serves the page until
// SIGINT or SIGTERM, then stops the kernel. Returns the exit status.
int run(int argc, char** argv);

}  // namespace norvel::shell

extern "C" int start_app(int argc, char** argv);

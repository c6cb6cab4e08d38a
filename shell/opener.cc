/*
 * Opens a URL by running an external program, reporting both a failed launch and an unsuccessful
 * exit as errors.
 */
#include "opener.h"

#include <cstdlib>
#include <string>

#include "process.h"

namespace norvel::shell {

Error OpenWithSystem(std::string_view url) {
  const char* env = std::getenv("NORVEL_URL_OPENER");
  // An empty variable counts as unset, so xdg-open still applies.
  std::string program = env != nullptr && *env != '\0' ? env : "xdg-open";
  std::string arg(url);
  auto run = RunProgram({program, arg});
  if (!run.ok()) return Error::New("unable to open " + arg + ": " + run.error().Message());
  if (!run->exited || run->status != 0) {
    return Error::New("unable to open " + arg + ": " + program + " failed");
  }
  return Error();
}

}  // namespace norvel::shell

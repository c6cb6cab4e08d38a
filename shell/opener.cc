#include "opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace norvel::shell {

Error OpenWithSystem(std::string_view url) {
  const char* env = std::getenv("NORVEL_URL_OPENER");
  std::string program = env != nullptr && *env != '\0' ? env : "xdg-open";
  std::string arg(url);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return Error::New("unable to open " + arg + ": " + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return Error::New(std::string("unable to open URL: ") + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error::New("unable to open " + arg + ": " + program + " failed");
  }
  return Error();
}

}  // namespace norvel::shell

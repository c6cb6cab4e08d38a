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
  // A browser started by the opener outlives the shell: it must not keep
  // the shell's listening socket, the page's socket or the kernel's files.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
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

#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace norvel::shell {

const Error& ProgramNotFound() {
  static const Error e = Error::New("program not found");
  return e;
}

Result<ProgramExit> RunProgram(const std::vector<std::string>& argv, std::string* out) {
  if (argv.empty()) return Error::New("no program given");
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  if (out != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return Error::New(std::string("unable to start ") + args[0] + ": " + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out != nullptr) posix_spawn_file_actions_adddup2(&fa, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out != nullptr) ::close(pipeFds[1]);
  if (rc != 0) {
    if (out != nullptr) ::close(pipeFds[0]);
    std::string text = "unable to start " + args[0] + ": " + std::strerror(rc);
    if (rc == ENOENT) return Error::WithCause(std::move(text), ProgramNotFound());
    return Error::New(std::move(text));
  }
  if (out != nullptr) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n > 0) {
        out->append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(pipeFds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::New(std::string("waiting for ") + args[0] + ": " +
                                          std::strerror(errno));
  }
  ProgramExit e;
  e.exited = WIFEXITED(status);
  e.status = e.exited ? WEXITSTATUS(status) : 0;
  return e;
}

}  // namespace norvel::shell

/*
 * Starts a program by posix_spawnp, collects its output through pipes and waits for it to end.
 * RunProgram sets up the descriptors, drain reads until both pipes are closed, and only then is
 * the exit status fetched. The call blocks for as long as the program runs.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace norvel::shell {

const Error& ProgramNotFound() {
  static const Error e = Error::New("program not found");
  return e;
}

namespace {

constexpr size_t kErrLimit = 64 << 10;

// Reads both pipes until the program closes them; a pipe of -1 is not there.
void drain(int outFd, std::string* out, int errFd, std::string* err) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      std::string& sink = *sinks[i];
      size_t keep = static_cast<size_t>(n);
      // With 65000 bytes kept and 4096 read, 536 more are stored. The rest is read and dropped, so
      // the program never blocks on a full pipe.
      if (i == 1) keep = std::min(keep, kErrLimit - std::min(kErrLimit, sink.size()));
      sink.append(buf, keep);
    }
  }
}

}  // namespace

Result<ProgramExit> RunProgram(const std::vector<std::string>& argv, std::string* out,
                               std::string* err) {
  if (argv.empty()) return Error::New("no program given");
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);

  int outFds[2] = {-1, -1};
  int errFds[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {outFds[0], outFds[1], errFds[0], errFds[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if ((out != nullptr && ::pipe2(outFds, O_CLOEXEC) != 0) ||
      (err != nullptr && ::pipe2(errFds, O_CLOEXEC) != 0)) {
    // Built before closeAll, whose close calls may change errno.
    std::string text = std::string("unable to start ") + args[0] + ": " + std::strerror(errno);
    closeAll();
    return Error::New(std::move(text));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out != nullptr) posix_spawn_file_actions_adddup2(&fa, outFds[1], STDOUT_FILENO);
  if (err != nullptr) posix_spawn_file_actions_adddup2(&fa, errFds[1], STDERR_FILENO);
  // Must follow the two dup2 actions, as the actions run in order and the pipe ends are above 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the shell held a write end itself, drain would never see the end of the pipe.
  for (int* w : {&outFds[1], &errFds[1]}) {
    if (*w >= 0) ::close(*w);
    *w = -1;
  }
  if (rc != 0) {
    closeAll();
    std::string text = "unable to start " + args[0] + ": " + std::strerror(rc);
    // The cause lets a caller tell a program that is not installed from other failures.
    if (rc == ENOENT) return Error::WithCause(std::move(text), ProgramNotFound());
    return Error::New(std::move(text));
  }
  std::string ignored;
  drain(outFds[0], out != nullptr ? out : &ignored, errFds[0], err != nullptr ? err : &ignored);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::New(std::string("waiting for ") + args[0] + ": " +
                                          std::strerror(errno));
  }
  ProgramExit e;
  e.exited = WIFEXITED(status);
  e.status = e.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return e;
}

}  // namespace norvel::shell

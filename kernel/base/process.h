// Child processes. Every child runs in a process group of its own, reads
// /dev/null or a pipe, inherits no descriptor above 2, never sees the
// kernel's own secrets, and starts with default signal handling. Nothing
// that waits on a child's pipes can hang on a descendant that keeps them
// open (Wake, and the delay of Drain), and writing to a child that is gone
// fails instead of raising SIGPIPE.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"

namespace norvel::proc {

// True for the variables no child receives: NORVEL_LLM_KEY and
// NORVEL_MASTER_KEY, in any letter case.
bool Withheld(std::string_view name);

// The environment of a child: this process's environment without the
// withheld variables, then NORVEL_LOCALE=locale, then extra. Start keeps
// the last entry of each name.
std::vector<std::string> ChildEnvironment(std::string_view locale,
                                          const std::vector<std::string>& extra = {});

// Overwrites the values of the withheld variables in the environment block
// the process started with, which /proc/<pid>/environ shows to whoever may
// read it; getenv keeps answering from private copies. The first call does
// the work, later calls nothing.
void HideInitialSecrets();

struct Spec {
  std::string program;            // a path, or a name looked up on PATH
  std::vector<std::string> args;  // the arguments after the program name
  std::string dir;                // working directory; empty keeps ours
  std::vector<std::string> env;   // the whole environment, "name=value"
  bool pipeStdin = false;         // a pipe for Write; else /dev/null
  bool mergeStderr = false;       // standard error into standard output's pipe
};

struct Status {
  bool exited = false;  // false: a signal ended the child
  int code = 0;
  int signal = 0;

  // The exit code, or -1 when a signal ended the child.
  int Code() const { return exited ? code : -1; }
  bool Success() const { return exited && code == 0; }
};

// One started child. Every operation may be called from any task.
class Child {
 public:
  enum Stream { kStdout = 0, kStderr = 1 };

  // Starts the child; the error names the program and the cause.
  static Result<std::unique_ptr<Child>> Start(const Spec& spec);
  // Kills the group of a child not yet reaped, then reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child's id, which is also its process group's.
  pid_t Pid() const { return pid_; }

  // Writes all of data to standard input. Fails with the cause when the
  // child closed it, when ctx ends first, after CloseStdin and after Wake.
  Error Write(const Context& ctx, std::string_view data);
  // Ends standard input; a Write in progress fails first.
  void CloseStdin();

  // Up to n bytes of one stream, waiting for some: 0 at its end and once
  // Wake was called.
  Result<size_t> Read(Stream s, char* buf, size_t n);

  // Ends every Read and Write that waits, now and later.
  void Wake();

  // SIGKILL to the whole group, or to the child alone when the group cannot
  // be signalled. Once the child was reaped, only a group that still holds
  // a live process of this session is signalled.
  void KillGroup();

  // Copies both output streams to sink until they end and then waits for
  // the exit. When a descendant keeps them open, reading stops delay after
  // the child exited and cutShort is set.
  struct Drained {
    Status status;
    bool cutShort = false;
  };
  Drained Drain(const std::function<void(Stream, std::string_view)>& sink, Duration delay);

  // Waits for the exit and reaps the child (once; later calls answer the
  // same status).
  Status Wait();
  // Waits up to d for the exit without reaping; true when it happened.
  bool WaitFor(Duration d);

 private:
  Child() = default;
  bool waitExit(int timeoutMs);
  void closeFd(int& fd);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int out_[2] = {-1, -1};
  int exitFd_ = -1;     // readable once the child exited (pidfd or eventfd)
  int wake_ = -1;       // eventfd, set by Wake
  int stdinWake_ = -1;  // eventfd, set by CloseStdin and by a Write's context
  Task waiter_;         // only where pidfds are unavailable

  Mutex writeMu_;  // one Write at a time; CloseStdin waits for it
  std::atomic<bool> stdinClosing_{false};
  std::atomic<bool> woken_{false};  // Wake was called
  Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
  Status status_ GUARDED_BY(mu_);
};

// Whether a live (not zombie) process of this session is in group pgid.
bool GroupAlive(pid_t pgid);
// True while any process, a zombie included, is in group pgid.
bool GroupHasMembers(pid_t pgid);
// SIGKILL to group pgid when GroupAlive.
void KillGroupIfAlive(pid_t pgid);

}  // namespace norvel::proc

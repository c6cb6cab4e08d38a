// Persistent shells of one session: up to four /bin/sh processes that keep
// their working directory, variables and sourced files from one
// run_command call to the next. A command is written to the shell's input
// followed by a line that prints a random end marker and the exit status.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/task.h"
#include "tools/env.h"

namespace norvel::tools {

inline constexpr size_t kMaxShells = 4;
inline constexpr Duration kShellIdle = std::chrono::minutes(30);

// One persistent shell.
struct shellSession {
  ~shellSession();

  std::string id;        // "sh_" + 8 hexadecimal digits
  std::string sentinel;  // "__NORVEL_DONE_" + 16 hexadecimal digits + "__"
  std::unique_ptr<proc::Child> cmd;
  Mutex mu;  // held for the whole of one command
  std::atomic<Clock::rep> lastUsed{0};
  Task reader GUARDED_BY(mu);

  // One command: (text, error).
  std::pair<std::string, Error> run(const Context& ctx, const std::string& command,
                                    Duration timeout, const OutputSaver& saver,
                                    const std::function<std::string(std::string_view, bool)>& scrub)
      REQUIRES(mu);
  // Ends the shell and everything it started; a command that runs fails.
  void close() EXCLUDES(mu);
};

Result<std::shared_ptr<shellSession>> startShellSession(const Env& env, TimePoint now);

class ShellPool {
 public:
  ShellPool();
  ~ShellPool();
  ShellPool(const ShellPool&) = delete;
  ShellPool& operator=(const ShellPool&) = delete;

  struct Ran {
    std::string text;
    std::string id;
    Error err;
  };
  // Runs command in the shell id; "new" (or an empty id) opens one.
  Ran Run(const Context& ctx, const std::string& id, const std::string& command, const Env& env,
          Duration timeout);
  // Closes every shell, and ends the groups of one-off commands whose
  // background processes outlived their call.
  void Close() EXCLUDES(mu);
  // Remembers the group of a one-off command that left processes behind.
  void Track(pid_t pgid) EXCLUDES(mu);
  size_t Len() EXCLUDES(mu);
  // The clock idle time is measured with.
  void SetClock(std::function<TimePoint()> now) EXCLUDES(mu);

 private:
  Result<std::shared_ptr<shellSession>> acquire(const std::string& id, const Env& env)
      EXCLUDES(mu);
  void reapLocked() REQUIRES(mu);
  void drop(const std::string& id) EXCLUDES(mu);

  Mutex mu;
  std::map<std::string, std::shared_ptr<shellSession>> sessions GUARDED_BY(mu);
  std::vector<pid_t> leftovers GUARDED_BY(mu);
  std::function<TimePoint()> clock GUARDED_BY(mu);
  TaskGroup closers;
};

}  // namespace norvel::tools

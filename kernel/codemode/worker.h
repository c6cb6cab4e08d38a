// The kernel's side of the script workers: starting one, speaking to it,
// timing it and ending it, and the pool that keeps one started ahead.
//
// A worker is the program beside the kernel (beside libnorvelkernel.so, or
// beside the program the kernel is built into). It runs with an empty
// environment and only its three standard streams, and it dies with the
// thread that started it: every worker is therefore started on the pool's
// own thread, which outlives the workers it starts.
#pragma once

#include <sys/types.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/task.h"

namespace norvel::codemode {

// The worker program this process starts.
std::string WorkerProgram();
// Test seam: another program (empty: the one beside the kernel again).
void SetWorkerProgram(std::string path);

class Worker {
 public:
  // Starts program and waits (at most wait, and not past ctx) until it is
  // ready for a script.
  static Result<std::unique_ptr<Worker>> Start(const std::string& program, Duration wait,
                                               const Context& ctx);
  // Ends the process if it still runs, and reaps it.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Writes whole lines; fails once the worker is gone or ctx ended.
  Error Send(const Context& ctx, std::string_view lines);
  // The next line; none at the end of its output. A line over the limit
  // is an error.
  Result<std::optional<std::string>> ReadLine();
  // SIGTERM, then SIGKILL when it has not exited after grace.
  void End(Duration grace);
  // Whether it has exited (or was ended).
  bool Exited();
  // Waits for its exit and reaps it.
  proc::Status Wait();
  // CPU time its main thread has used, which is the interpreter's.
  Duration CPU() const;
  pid_t Pid() const { return child_->Pid(); }
  const std::string& Program() const { return program_; }

 private:
  Worker() = default;
  struct Output : io::Reader {
    proc::Child* child = nullptr;
    Result<size_t> Read(char* buf, size_t n) override;
  };
  std::string program_;
  std::unique_ptr<proc::Child> child_;
  Output output_;
  std::unique_ptr<io::LineScanner> lines_;
};

// The workers of this process. While any holder keeps it, one worker is
// started ahead and kept ready, so that a run does not wait for the
// interpreter to start.
class WorkerPool {
 public:
  // The process's pool, made when the first holder asks.
  static std::shared_ptr<WorkerPool> Shared();
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A worker ready for a script: the one kept ready, else a fresh one. An
  // error when none starts, or ctx's when it ends first.
  Result<std::unique_ptr<Worker>> Take(const Context& ctx) EXCLUDES(mu_);

 private:
  WorkerPool();
  struct Waiter;
  void loop() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::unique_ptr<Worker> ready_ GUARDED_BY(mu_);
  // The last start for the ready slot failed: no new one until a run asks.
  bool failed_ GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // Ends a start in progress when the pool goes.
  Context life_;
  CancelFunc end_;
  Task thread_;
};

}  // namespace norvel::codemode

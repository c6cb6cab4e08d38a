// Tasks: every task runs on a thread of its own (blocking I/O is everywhere,
// so there is no fixed pool). Idle threads are kept for a while and reused,
// which keeps spawning cheap. Tasks are never detached: a TaskGroup or a
// WaitGroup joins them before what they use is destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"

namespace norvel {

// Counts running work; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // False when ctx ended first.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// A handle to one running task; Join waits for it to finish.
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept;
  ~Task();  // joins
  void Join();
  bool Joinable() const { return state_ != nullptr; }
  bool Finished() const;

 private:
  friend Task Spawn(std::string name, std::function<void()> fn);
  struct State;
  std::shared_ptr<State> state_;
};

// Runs fn on a thread of its own. The name shows in debuggers (first 15
// bytes).
Task Spawn(std::string name, std::function<void()> fn);

// Tasks that are joined together.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Spawn(std::string name, std::function<void()> fn);
  // Waits for every task spawned so far (and any they spawn meanwhile).
  void Wait();
  size_t Running();

 private:
  WaitGroup wg_;
};

}  // namespace norvel

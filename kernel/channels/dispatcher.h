// Runs the jobs of a connection's conversations on a fixed number of worker
// slots, one job at a time per conversation, with a short queue each, so a
// slow conversation holds up no other and a connection runs a bounded number
// of agent turns at once.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <semaphore>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/task.h"

namespace norvel::channels {

using Job = std::function<void(const Context&)>;

class Dispatcher {
 public:
  // At most `slots` jobs run at once, and at most `slots` wait per key.
  explicit Dispatcher(int slots);
  ~Dispatcher();  // waits for the workers
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs job for key, or queues it behind the key's running job; false when
  // the key's queue is full or every slot is taken. A queued job runs with
  // the context of the submission that started the key's worker; a refused
  // job is forgotten.
  bool Submit(const Context& ctx, const std::string& key, Job job) EXCLUDES(mu_);
  // Returns when no worker is running.
  void Wait();

  // Called after a key's worker gave its slot back (tests).
  void SetIdleHookForTesting(std::function<void(const std::string& key)> hook) EXCLUDES(mu_);

 private:
  void work(Context ctx, std::string key, Job job) EXCLUDES(mu_);

  const int limit_;
  std::counting_semaphore<> slots_;
  Mutex mu_;
  std::map<std::string, std::deque<Job>> queue_ GUARDED_BY(mu_);  // present while the key is busy
  std::function<void(const std::string&)> idleHook_ GUARDED_BY(mu_);
  TaskGroup workers_;
};

}  // namespace norvel::channels

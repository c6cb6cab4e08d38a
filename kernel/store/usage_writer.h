// The usage writer: a bounded queue that never makes a recorder wait, and one
// task that writes the events in batches.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"
#include "store/records.h"

namespace norvel::store {

class UsageWriter {
 public:
  using Sink = std::function<void(const std::vector<UsageEvent>&)>;
  static constexpr size_t kCapacity = 4096;
  static constexpr size_t kBatch = 64;

  // Starts the writer task; `sink` receives each batch (its outcome is not
  // looked at).
  explicit UsageWriter(Sink sink, Duration tick = Seconds(1));
  ~UsageWriter();  // Flush()

  // Queues ev; drops it when the queue is full or the writer is closed.
  void Record(UsageEvent ev);
  // Once: stops accepting, then waits until everything accepted is written.
  void Flush();

 private:
  void run();

  Sink sink_;
  Duration tick_;
  BoundedQueue<UsageEvent> queue_{kCapacity};
  SharedMutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  Event done_;
  std::once_flag flushOnce_;
  Task task_;
};

}  // namespace norvel::store

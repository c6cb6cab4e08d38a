// One process-wide timer thread fires deadlines and timers.
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"

namespace norvel {

namespace timers {
// Schedules fn on the timer thread at `when`; returns an id for Cancel.
uint64_t Schedule(TimePoint when, std::function<void()> fn);
// Cancels a scheduled callback; true when it had not started. When it is
// running on the timer thread and this is another thread, waits for it.
bool Cancel(uint64_t id);
}  // namespace timers

// A resettable one-shot timer. Callbacks run on the timer thread and must be
// short. Stop and the destructor wait for a running callback (unless called
// from inside it).
class Timer {
 public:
  Timer() = default;
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Start(Duration after, std::function<void()> fn);
  // True when a pending callback was prevented from running.
  bool Stop();

 private:
  uint64_t id_ = 0;
};

}  // namespace norvel

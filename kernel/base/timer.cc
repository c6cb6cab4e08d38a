/*
 * Keeps pending callbacks sorted by time and fires them one after another on a single thread,
 * started by the first Schedule. Schedule and Cancel change two maps under one lock, and a
 * callback runs with that lock released, so it may schedule or cancel timers itself. Timer is a
 * handle that tracks one id at a time.
 */
#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace norvel {

namespace {

class TimerThread {
 public:
  static TimerThread& Get() {
    // Leaked on purpose: timers may be cancelled from static destructors.
    static TimerThread* t = new TimerThread();
    return *t;
  }

  uint64_t Schedule(TimePoint when, std::function<void()> fn) {
    std::unique_lock<std::mutex> lk(mu_);
    uint64_t id = ++nextId_;
    auto at = byTime_.emplace(std::make_pair(when, id), std::move(fn)).first;
    index_.emplace(id, when);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();  // lives for the whole process
    }
    // The thread sleeps until the earliest timer: only a new earliest one
    // changes when it must wake (most deadlines are cancelled long before).
    if (at == byTime_.begin()) cv_.notify_one();
    return id;
  }

  bool Cancel(uint64_t id) {
    std::unique_lock<std::mutex> lk(mu_);
    auto it = index_.find(id);
    if (it != index_.end()) {
      byTime_.erase(std::make_pair(it->second, id));
      index_.erase(it);
      return true;
    }
    if (running_ == id && std::this_thread::get_id() != threadId_) {
      // Once this returns, the caller may free what the callback uses. The timer thread itself
      // must not wait here, as it would wait for its own callback to return.
      doneCv_.wait(lk, [&] { return running_ != id; });
    }
    return false;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    threadId_ = std::this_thread::get_id();
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = byTime_.begin();
      // A copy, because Cancel may erase the entry while wait_until has released the lock.
      TimePoint when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      uint64_t id = first->first.second;
      auto fn = std::move(first->second);
      byTime_.erase(first);
      index_.erase(id);
      running_ = id;
      lk.unlock();
      fn();
      // Drops the captures with the lock released and before running_ is cleared, so a waiting
      // Cancel returns only after they are gone.
      fn = nullptr;
      lk.lock();
      running_ = 0;
      doneCv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable doneCv_;
  // The id keeps keys unique and makes equal times fire in the order they were scheduled.
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> byTime_;
  std::map<uint64_t, TimePoint> index_;
  uint64_t nextId_ = 0;
  uint64_t running_ = 0;
  bool started_ = false;
  std::thread::id threadId_;
};

}  // namespace

namespace timers {
uint64_t Schedule(TimePoint when, std::function<void()> fn) {
  return TimerThread::Get().Schedule(when, std::move(fn));
}
bool Cancel(uint64_t id) { return TimerThread::Get().Cancel(id); }
}  // namespace timers

void Timer::Start(Duration after, std::function<void()> fn) {
  Stop();
  id_ = timers::Schedule(Clock::now() + after, std::move(fn));
}

bool Timer::Stop() {
  if (id_ == 0) return false;
  bool stopped = timers::Cancel(id_);
  id_ = 0;
  return stopped;
}

}  // namespace norvel

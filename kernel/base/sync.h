// Waitable primitives: Event (one-shot broadcast), Signal (capacity-one
// notification) and BoundedQueue<T>. Every wait can end with a Context.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace norvel {

// Raised once; every waiter wakes.
class Event {
 public:
  void Set() {
    std::lock_guard<std::mutex> g(mu_);
    if (set_) return;
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> g(mu_);
    return set_;
  }
  void Wait() const {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return set_; });
  }
  // True when set; false when the context ended first.
  bool Wait(const Context& ctx) const {
    Registration reg = ctx.OnDone([this] { wake(); });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return set_ || ctx.Done(); });
    return set_;
  }
  bool WaitFor(Duration d) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [&] { return set_; });
  }

 private:
  void wake() const {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// A notification that holds at most one pending wake-up.
class Signal {
 public:
  void Notify() {
    std::lock_guard<std::mutex> g(mu_);
    pending_ = true;
    cv_.notify_one();
  }
  // Consumes a pending notification without waiting.
  bool TryTake() {
    std::lock_guard<std::mutex> g(mu_);
    bool p = pending_;
    pending_ = false;
    return p;
  }
  // True when a notification was taken; false when ctx ended first.
  bool Wait(const Context& ctx) {
    Registration reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return pending_ || ctx.Done(); });
    if (!pending_) return false;
    pending_ = false;
    return true;
  }
  bool WaitFor(Duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// A FIFO queue with a capacity. Capacity 0 is a hand-off: Push returns once a
// Pop has taken the element.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  // False when the queue is closed or ctx ended before the element was
  // accepted (then it is dropped).
  bool Push(const Context& ctx, T v) {
    Registration reg = ctx.OnDone([this] { wakeAll(); });
    std::unique_lock<std::mutex> lk(mu_);
    size_t limit = cap_ == 0 ? 1 : cap_;
    cv_.wait(lk, [&] { return closed_ || ctx.Done() || items_.size() < limit; });
    if (closed_ || ctx.Done()) return false;
    items_.push_back(std::move(v));
    uint64_t ticket = ++pushed_;
    cv_.notify_all();
    if (cap_ == 0) {
      cv_.wait(lk, [&] { return taken_ >= ticket || closed_ || ctx.Done(); });
      if (taken_ < ticket) {
        // Not taken: withdraw it if it is still there.
        if (!items_.empty() && pushed_ == ticket) {
          items_.pop_back();
          --pushed_;
        }
        return false;
      }
    }
    return true;
  }

  // Never waits; false when full or closed.
  bool TryPush(T v) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || cap_ == 0 || items_.size() >= cap_) return false;
    items_.push_back(std::move(v));
    ++pushed_;
    cv_.notify_all();
    return true;
  }

  // The next element; nullopt when the queue is closed and drained, or ctx
  // ended first.
  std::optional<T> Pop(const Context& ctx) {
    Registration reg = ctx.OnDone([this] { wakeAll(); });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (items_.empty() || (ctx.Done() && cap_ == 0)) return std::nullopt;
    return take();
  }

  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> g(mu_);
    if (items_.empty()) return std::nullopt;
    return take();
  }

  // Waits up to d; nullopt on time-out, close or drain.
  std::optional<T> PopFor(Duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, d, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    return take();
  }

  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }

 private:
  T take() {
    T v = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    cv_.notify_all();
    return v;
  }
  void wakeAll() {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t cap_;
  bool closed_ = false;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace norvel

// Cancellation contexts: a tree of cancellation with deadlines and values.
//
// A Context is a cheap handle (copy freely). Cancelling a context cancels all
// contexts derived from it. Blocking work registers an OnDone callback to be
// interrupted (SQLite, curl, child processes, waits).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace norvel {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The two context errors. Compare with Is().
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

template <class T>
struct ContextKey {
  const char* name;
};

class Context;

// Removes an OnDone callback when destroyed. If the callback is running on
// another thread at that moment, the destructor waits for it to finish.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept;
  Registration& operator=(Registration&& o) noexcept;
  ~Registration();
  // Forget without removing (the callback may still run later).
  void Release();
  // Removes the callback; true when it had not run (and now never will).
  bool Stop();

 private:
  friend class Context;
  struct State;
  std::weak_ptr<void> owner_;
  uint64_t id_ = 0;
};

class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend class Context;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  std::shared_ptr<void> impl_;
};

class Context {
 public:
  // Background is never cancelled and holds no values.
  static Context Background();
  Context() : Context(Background()) {}

  bool Done() const;
  // Empty while running; Canceled() or DeadlineExceeded() once done.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;
  // Time left until the deadline (nullopt without one).
  std::optional<Duration> Remaining() const;

  // Runs fn once when the context is done; at once (on this thread) when it
  // already is. The callback must not block for long.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or the duration passed; true when done.
  bool WaitFor(Duration d) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(lookup(&key));
  }

  struct Impl;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  friend Context WithoutCancel(const Context&);
  static Context withValue(const Context& parent, const void* key, std::shared_ptr<const void> v);

  explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const void* lookup(const void* key) const;
  std::shared_ptr<Impl> impl_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// Keeps the parent's values but is never cancelled.
Context WithoutCancel(const Context& parent);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::withValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Sleeps for d or until ctx is done; true when the full time passed.
bool Sleep(const Context& ctx, Duration d);

// Milliseconds as a Duration.
inline Duration Millis(int64_t ms) { return std::chrono::milliseconds(ms); }
inline Duration Seconds(int64_t s) { return std::chrono::seconds(s); }

}  // namespace norvel

// Annotated mutexes and a lock-order check.
//
// clang's -Wthread-safety checks GUARDED_BY/REQUIRES against these types.
// A Mutex may carry a rank from base/lock_ranks.h: in builds with
// NORVEL_LOCK_ORDER_CHECKS a thread that takes a ranked mutex while it holds
// one of an equal or higher rank reports a lock-order violation.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/lock_ranks.h"

#if defined(__clang__)
#define NORVEL_TSA(x) __attribute__((x))
#else
#define NORVEL_TSA(x)
#endif

#define CAPABILITY(x) NORVEL_TSA(capability(x))
#define SCOPED_CAPABILITY NORVEL_TSA(scoped_lockable)
#define GUARDED_BY(x) NORVEL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) NORVEL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) NORVEL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) NORVEL_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) NORVEL_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NORVEL_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) NORVEL_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NORVEL_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NORVEL_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NORVEL_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) NORVEL_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NORVEL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) NORVEL_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS NORVEL_TSA(no_thread_safety_analysis)

// Set in thread-sanitizer builds, which report lock inversions themselves.
#if defined(__SANITIZE_THREAD__)
#define NORVEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORVEL_TSAN 1
#endif
#endif

namespace norvel {

namespace lockorder {
// Called with a description when a thread breaks the rank order. The default
// handler prints it and aborts; tests install their own.
using Handler = std::function<void(const std::string&)>;
void SetHandler(Handler h);
void Acquire(int rank, const char* name);
// Records a lock taken by a successful try: a try never waits, so it
// cannot close a cycle and is not checked.
void AcquireUnchecked(int rank, const char* name);
void Release(int rank, const char* name);
}  // namespace lockorder

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  // A ranked mutex joins the lock-order check; name is used in reports.
  Mutex(LockRank rank, const char* name) : rank_(rank), name_(name) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    Check();
    mu_.lock();
  }
  void unlock() RELEASE() {
    mu_.unlock();
    Uncheck();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
#if NORVEL_LOCK_ORDER_CHECKS
    if (rank_ > 0) lockorder::AcquireUnchecked(rank_, name_);
#endif
    return true;
  }

  std::mutex& native() { return mu_; }

 private:
  void Check() {
#if NORVEL_LOCK_ORDER_CHECKS
    if (rank_ > 0) lockorder::Acquire(rank_, name_);
#endif
  }
  void Uncheck() {
#if NORVEL_LOCK_ORDER_CHECKS
    if (rank_ > 0) lockorder::Release(rank_, name_);
#endif
  }
  std::mutex mu_;
  int rank_ = 0;
  const char* name_ = "";
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (locked_) mu_.unlock();
  }
  void Unlock() RELEASE() {
    mu_.unlock();
    locked_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    locked_ = true;
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
  bool locked_ = true;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }

 private:
  SharedMutex& mu_;
};

// Condition variable over Mutex.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.native(), std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  template <class Clock, class Dur>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> t) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.native(), std::adopt_lock);
    bool timeout = cv_.wait_until(lk, t) == std::cv_status::timeout;
    lk.release();
    return !timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace norvel

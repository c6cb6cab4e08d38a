/*
 * Runs each task on a thread from an elastic pool and lets callers join it. Spawn wraps the
 * function so that its end marks a shared state, which the Task handle waits on; a TaskGroup
 * counts its tasks in a WaitGroup instead. Both hand the wrapped function to Workers, which wakes
 * an idle thread or starts a new one.
 */
#include "base/task.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <list>
#include <thread>

namespace norvel {

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> g(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
  // Without this callback the wait below would sleep through the end of the context. Taking mu_
  // keeps the notify from falling between the waiter's check and its sleep.
  Registration reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0 || ctx.Done(); });
  return count_ <= 0;
}

namespace {

// Elastic worker pool: a thread that finished its task waits a little for
// another one before it exits. A thread detaches itself only once it holds
// no work and has left the pool, so an idle spell before the process ends
// leaves no exited thread behind unjoined.
class Workers {
 public:
  static Workers& Get() {
    static Workers* w = new Workers();  // outlives static destructors
    return *w;
  }

  void Run(std::string name, std::function<void()> fn) {
    std::unique_lock<std::mutex> lk(mu_);
    if (idle_ > 0) {
      work_.push_back(Job{std::move(name), std::move(fn)});
      // The caller claims the worker here, before it wakes, so idle_ is the number of waiting
      // threads less the queued jobs. A second Run in between then starts a thread instead of
      // queueing behind a busy one.
      --idle_;
      cv_.notify_one();
      return;
    }
    auto job = std::make_shared<Job>(Job{std::move(name), std::move(fn)});
    threads_.emplace_back();
    auto slot = std::prev(threads_.end());
    *slot = std::thread([this, job, slot] { loop(std::move(*job), slot); });
  }

 private:
  struct Job {
    std::string name;
    std::function<void()> fn;
  };

  void loop(Job job, std::list<std::thread>::iterator self) {
    for (;;) {
      setName(job.name);
      job.fn();
      job.fn = nullptr;
      std::unique_lock<std::mutex> lk(mu_);
      ++idle_;
      bool got = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !work_.empty(); });
      if (!got) {
        --idle_;
        // Run fills the slot while holding mu_, so self is assigned by the time this lock is held.
        // Detaching must precede the erase, because destroying a joinable std::thread ends the
        // process.
        self->detach();
        threads_.erase(self);
        return;
      }
      job = std::move(work_.front());
      work_.pop_front();
    }
  }

  static void setName(const std::string& name) {
    std::string n = name.substr(0, 15);
    pthread_setname_np(pthread_self(), n.c_str());
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> work_;
  std::list<std::thread> threads_;
  int idle_ = 0;
};

}  // namespace

struct Task::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    Join();
    state_ = std::move(o.state_);
  }
  return *this;
}

Task::~Task() { Join(); }

void Task::Join() {
  if (!state_) return;
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
  lk.unlock();
  state_.reset();
}

bool Task::Finished() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->done;
}

Task Spawn(std::string name, std::function<void()> fn) {
  Task t;
  auto st = std::make_shared<Task::State>();
  t.state_ = st;
  Workers::Get().Run(std::move(name), [st, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // release captures before the joiner wakes
    std::lock_guard<std::mutex> g(st->mu);
    st->done = true;
    st->cv.notify_all();
  });
  return t;
}

void TaskGroup::Spawn(std::string name, std::function<void()> fn) {
  // Counted before the hand-over, so a Wait that follows cannot see zero while the task is still
  // on its way.
  wg_.Add(1);
  Workers::Get().Run(std::move(name), [this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    wg_.Done();
  });
}

void TaskGroup::Wait() { wg_.Wait(); }

}  // namespace norvel

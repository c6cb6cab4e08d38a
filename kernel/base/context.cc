/*
 * Implements cancellation as a tree of immutable-looking nodes over shared CancelState objects. A
 * cancellable child gets its own state and registers a callback on its parent's state, so a cancel
 * runs down the tree through the same callbacks that OnDone hands out; value contexts reuse the
 * state above them. Deadlines are a timer that cancels the state. A state's mutex guards its
 * error, callbacks and timer id, and is released while callbacks run, so they may call back into
 * the context.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/timer.h"

namespace norvel {

const Error& Canceled() {
  // One object for the whole process: Error::Is compares identity, so a second error with the same
  // text would not match.
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

// The cancellation state shared by a cancellable context and the value
// contexts below it.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  // Written under mu; read without it by Done, which loops test per row.
  std::atomic<bool> done{false};
  Error err;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Incremented before use, so the first id is 1 and 0 can mean "no registration" and, in
  // runningId, "nothing running".
  uint64_t nextId = 0;
  uint64_t runningId = 0;
  std::thread::id runningThread;
  std::optional<TimePoint> deadline;
  // Hooks on the parent and the deadline timer, released once done.
  Registration parentReg;
  uint64_t timerId = 0;

  ~CancelState() {
    if (timerId != 0) timers::Cancel(timerId);
  }

  // The first call fixes the error and later ones return at once. Callbacks run on the calling
  // thread in order of registration, since the map is sorted by id.
  void Cancel(const Error& why) {
    std::unique_lock<std::mutex> lk(mu);
    if (done) return;
    err = why;
    // Set before the callbacks run: from here OnDone runs new functions itself instead of adding
    // them to the map being drained.
    done.store(true, std::memory_order_release);
    uint64_t tid = timerId;
    timerId = 0;
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      auto fn = std::move(it->second);
      callbacks.erase(it);
      runningId = id;
      runningThread = std::this_thread::get_id();
      lk.unlock();
      fn();
      // Destroys the captures before taking mu again, as their destructors may need it, and before
      // runningId is cleared, so a waiting Stop returns after they are gone.
      fn = nullptr;
      lk.lock();
      runningId = 0;
      cv.notify_all();
    }
    cv.notify_all();
    Registration reg = std::move(parentReg);
    // Stop takes the parent's mutex and may wait there for the callback that is about to cancel
    // this state. Holding mu meanwhile would deadlock the two.
    lk.unlock();
    reg.Stop();
    if (tid != 0) timers::Cancel(tid);
  }
};

struct Context::Impl {
  std::shared_ptr<Impl> parent;
  // Nearest cancellation state up the tree; null when never cancelled.
  std::shared_ptr<CancelState> cancel;
  std::optional<TimePoint> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

struct Registration::State {};

Registration::Registration(Registration&& o) noexcept
    : owner_(std::move(o.owner_)), id_(o.id_) {
  // A zero id makes Stop on the moved-from object a no-op, so the callback stays registered under
  // its new holder.
  o.id_ = 0;
}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Stop();
    owner_ = std::move(o.owner_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Registration::~Registration() { Stop(); }

void Registration::Release() {
  owner_.reset();
  id_ = 0;
}

bool Registration::Stop() {
  if (id_ == 0) return false;
  // Declared before the lock so that it is released after it: this may be the last reference, and
  // the mutex lives inside the state.
  auto owner = std::static_pointer_cast<CancelState>(owner_.lock());
  uint64_t id = id_;
  id_ = 0;
  owner_.reset();
  if (!owner) return false;
  std::unique_lock<std::mutex> lk(owner->mu);
  if (owner->callbacks.erase(id) > 0) return true;
  // A callback that stops its own registration must not wait for itself, hence the thread check.
  if (owner->runningId == id && owner->runningThread != std::this_thread::get_id()) {
    // Wait until the callback has returned; Cancel notifies after each run.
    owner->cv.wait(lk, [&] { return owner->runningId != id; });
  }
  return false;
}

void CancelFunc::operator()() const {
  // Keep the state alive for the whole call: a callback may drop every
  // other reference to it.
  if (auto st = std::static_pointer_cast<CancelState>(impl_)) st->Cancel(Canceled());
}

Context Context::Background() {
  static const std::shared_ptr<Impl> bg = std::make_shared<Impl>();
  return Context(bg);
}

bool Context::Done() const {
  auto& c = impl_->cancel;
  if (!c) return false;
  return c->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  auto& c = impl_->cancel;
  if (!c) return Error();
  std::lock_guard<std::mutex> g(c->mu);
  return c->err;
}

std::optional<TimePoint> Context::Deadline() const { return impl_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!impl_->deadline) return std::nullopt;
  // Negative once the deadline has passed.
  return *impl_->deadline - Clock::now();
}

// A context without a cancellation state drops fn and returns an empty registration.
Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  auto& c = impl_->cancel;
  if (!c) return reg;
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (!c->done) {
      uint64_t id = ++c->nextId;
      c->callbacks.emplace(id, std::move(fn));
      reg.owner_ = c;
      reg.id_ = id;
      return reg;
    }
  }
  // Runs outside the lock, because fn may use this same context, for example to call Err.
  fn();
  return reg;
}

void Context::Wait() const {
  auto& c = impl_->cancel;
  if (!c) {
    // Never cancelled: block for good.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> lk(c->mu);
  c->cv.wait(lk, [&] { return c->done.load(); });
}

bool Context::WaitFor(Duration d) const {
  auto& c = impl_->cancel;
  if (!c) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock<std::mutex> lk(c->mu);
  return c->cv.wait_for(lk, d, [&] { return c->done.load(); });
}

// Walks from the innermost node outwards, so a nearer value hides an outer one with the same key.
// Keys are compared by address, not by name.
const void* Context::lookup(const void* key) const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->parent.get()) {
    if (p->key == key) return p->value.get();
  }
  return nullptr;
}

Context Context::withValue(const Context& parent, const void* key,
                           std::shared_ptr<const void> v) {
  auto impl = std::make_shared<Impl>();
  impl->parent = parent.impl_;
  impl->cancel = parent.impl_->cancel;
  impl->deadline = parent.impl_->deadline;
  impl->key = key;
  impl->value = std::move(v);
  return Context(impl);
}

namespace {

std::pair<std::shared_ptr<Context::Impl>, std::shared_ptr<CancelState>> newChild(
    const std::shared_ptr<Context::Impl>& parent) {
  auto impl = std::make_shared<Context::Impl>();
  auto state = std::make_shared<CancelState>();
  impl->parent = parent;
  impl->cancel = state;
  impl->deadline = parent->deadline;
  return {impl, state};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [impl, state] = newChild(parent.impl_);
  if (parent.impl_->cancel) {
    // Weak, so that the parent's callback list does not keep an abandoned child alive. When the
    // child's state dies, its parentReg removes the callback.
    std::weak_ptr<CancelState> weak = state;
    auto pc = parent.impl_->cancel;
    Registration reg = parent.OnDone([weak, pc] {
      if (auto s = weak.lock()) {
        Error why;
        {
          std::lock_guard<std::mutex> g(pc->mu);
          why = pc->err;
        }
        s->Cancel(why ? why : Canceled());
      }
    });
    std::lock_guard<std::mutex> g(state->mu);
    // If the parent was already done, the state may be cancelled by now and nothing would release
    // the hook. It then stays in reg, which is destroyed after the guard has unlocked.
    if (!state->done) state->parentReg = std::move(reg);
  }
  CancelFunc cf;
  cf.impl_ = state;
  return {Context(impl), cf};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto res = WithCancel(parent);
  auto& impl = res.first.impl_;
  // The earlier deadline wins. With a parent due in 5 s, asking for 10 s sets no timer; the
  // parent's cancellation arrives first.
  if (!impl->deadline || deadline < *impl->deadline) {
    impl->deadline = deadline;
    auto state = impl->cancel;
    std::weak_ptr<CancelState> weak = state;
    if (deadline <= Clock::now()) {
      state->Cancel(DeadlineExceeded());
    } else {
      uint64_t id = timers::Schedule(deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(DeadlineExceeded());
      });
      bool cancelTimer = false;
      {
        std::lock_guard<std::mutex> g(state->mu);
        // The timer or the parent may have cancelled the state before the id could be stored.
        // Cancel then saw no timer id, so the timer is removed here instead.
        if (!state->done) {
          state->timerId = id;
        } else {
          cancelTimer = true;
        }
      }
      if (cancelTimer) timers::Cancel(id);
    }
  }
  return res;
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  // Both the cancellation state and the deadline stay unset; the parent link remains for value
  // lookups alone.
  auto impl = std::make_shared<Context::Impl>();
  impl->parent = parent.impl_;
  return Context(impl);
}

// The second test catches a cancellation that lands just after the wait timed out.
bool Sleep(const Context& ctx, Duration d) { return !ctx.WaitFor(d) && !ctx.Done(); }

}  // namespace norvel

#include "channels/dispatcher.h"

namespace norvel::channels {

Dispatcher::Dispatcher(int slots) : limit_(slots), slots_(slots) {}

Dispatcher::~Dispatcher() { Wait(); }

void Dispatcher::Wait() { workers_.Wait(); }

void Dispatcher::SetIdleHookForTesting(std::function<void(const std::string&)> hook) {
  MutexLock g(mu_);
  idleHook_ = std::move(hook);
}

bool Dispatcher::Submit(const Context& ctx, const std::string& key, Job job) {
  MutexLock g(mu_);
  if (auto it = queue_.find(key); it != queue_.end()) {
    if (static_cast<int>(it->second.size()) >= limit_) return false;
    it->second.push_back(std::move(job));
    return true;
  }
  if (!slots_.try_acquire()) return false;
  queue_[key];
  // Spawned under the lock, so Wait after a Submit always sees the worker.
  workers_.Spawn("channel-job", [this, ctx, key, job = std::move(job)]() mutable {
    work(std::move(ctx), std::move(key), std::move(job));
  });
  return true;
}

void Dispatcher::work(Context ctx, std::string key, Job job) {
  std::function<void(const std::string&)> hook;
  for (;;) {
    try {
      job(ctx);
    } catch (...) {
      // One failing message must not take its conversation's queue with it.
    }
    job = nullptr;
    MutexLock g(mu_);
    auto it = queue_.find(key);
    if (it->second.empty() || ctx.Done()) {
      // Waiting jobs of an ended context are dropped unrun.
      queue_.erase(it);
      hook = idleHook_;
      break;
    }
    job = std::move(it->second.front());
    it->second.pop_front();
  }
  slots_.release();
  if (hook) hook(key);
}

}  // namespace norvel::channels

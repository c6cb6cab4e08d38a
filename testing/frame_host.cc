/*
 * Connects the kernel's C callback to a FrameHost object and lets a test talk to the kernel in
 * blocking calls. Each delivered frame is stored and parsed under the host's mutex, and the
 * waiting methods are woken to search the stored frames. Requests from the kernel are also queued
 * for the answering thread, which runs the script and sends the reply. Calls into the kernel are
 * made without the host's mutex, because a frame delivered meanwhile needs it.
 */
#include "testing/frame_host.h"

#include <cstdlib>

#include "norvel/mobile.h"

namespace norvel::fake {

namespace {

// Taken before a host's own mutex, in that order. Holding it through a delivery keeps the
// destructor from finishing while a frame is still being stored.
std::mutex gHostMu;
FrameHost* gHost = nullptr;

void onFrame(char* frame) {
  std::lock_guard<std::mutex> g(gHostMu);
  if (gHost) gHost->deliver(frame);
}

// Takes over the malloc'd error text, frees it and returns a copy; null means success and becomes
// "".
std::string take(char* err) {
  if (!err) return "";
  std::string s(err);
  std::free(err);
  return s;
}

}  // namespace

FrameHost::FrameHost() { answerer_ = std::thread([this] { answerLoop(); }); }

FrameHost::~FrameHost() {
  Stop();
  {
    std::lock_guard<std::mutex> g(gHostMu);
    if (gHost == this) gHost = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under the mutex so that the answering thread cannot miss it between testing its
    // condition and going to sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  answerer_.join();
}

std::string FrameHost::Start(const std::string& dataDir, const std::string& cacheDir) {
  {
    std::lock_guard<std::mutex> g(gHostMu);
    // Registered before MobileStart, so frames delivered during the start are kept.
    gHost = this;
  }
  // The C interface takes mutable char pointers, so it gets local copies.
  std::string data = dataDir, cache = cacheDir, version = "9.9.9";
  std::string err = take(MobileStart(data.data(), cache.data(), version.data(), onFrame));
  std::lock_guard<std::mutex> g(mu_);
  started_ = err.empty();
  return err;
}

void FrameHost::Stop() {
  bool was;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The flag is read and cleared in one step, so the destructor after an explicit Stop does not
    // call MobileStop again.
    was = started_;
    started_ = false;
  }
  if (was) MobileStop();
}

void FrameHost::SetScript(HostScript script) {
  std::lock_guard<std::mutex> g(mu_);
  script_ = std::move(script);
}

void FrameHost::deliver(const char* frame) {
  std::string text(frame);
  // Parsing without exceptions turns invalid JSON into a discarded value. It is stored all the
  // same, so an index means the same frame in frames_, parsed_ and taken_.
  json parsed = json::parse(text, nullptr, false);
  std::lock_guard<std::mutex> g(mu_);
  frames_.push_back(text);
  parsed_.push_back(parsed);
  taken_.push_back(false);
  if (parsed.is_object() && parsed.contains("id") && parsed.contains("method")) {
    HostRequest r{parsed["method"].get<std::string>(), parsed["id"], parsed.value("params", json()), text};
    hostRequests_.push_back(r);
    toAnswer_.push_back(std::move(r));
  }
  cv_.notify_all();
}

void FrameHost::answerLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !toAnswer_.empty(); });
    // Stopping comes first: requests still queued are dropped unanswered.
    if (stopping_) return;
    HostRequest r = std::move(toAnswer_.front());
    toAnswer_.pop_front();
    // Copied under the lock, so SetScript can replace the script while this one runs.
    HostScript script = script_;
    lk.unlock();
    HostAnswer a = script ? script(r) : HostAnswer::Silence();
    std::string frame;
    if (a.kind == HostAnswer::kResult) {
      // The result is spliced in as raw text, so its bytes reach the kernel exactly as scripted.
      frame = R"({"jsonrpc":"2.0","id":)" + r.id.dump() + R"(,"result":)" + a.result + "}";
    } else if (a.kind == HostAnswer::kError) {
      frame = json({{"jsonrpc", "2.0"}, {"id", r.id}, {"error", {{"code", a.code}, {"message", a.message}}}}).dump();
    }
    if (!frame.empty()) Send(frame);
    lk.lock();
  }
}

std::string FrameHost::Send(const std::string& frame) {
  std::string copy = frame;
  return take(MobileSend(copy.data()));
}

FrameHost::json FrameHost::Call(const std::string& method, const json& params,
                                std::chrono::milliseconds wait) {
  int id;
  {
    std::lock_guard<std::mutex> g(mu_);
    id = ++nextID_;
  }
  json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  if (!Send(req.dump()).empty()) return json();
  std::unique_lock<std::mutex> lk(mu_);
  json out;
  // Searches all stored frames on each wake-up, so a response that came before the wait began is
  // found. Frames with a method are passed over, since a request of the kernel's may carry the
  // same id.
  cv_.wait_for(lk, wait, [&] {
    for (size_t i = 0; i < parsed_.size(); i++) {
      const json& f = parsed_[i];
      if (!taken_[i] && f.is_object() && !f.contains("method") && f.value("id", json()) == id) {
        taken_[i] = true;
        out = f;
        return true;
      }
    }
    return false;
  });
  return out;
}

FrameHost::json FrameHost::AwaitNotice(const std::string& method,
                                       const std::function<bool(const json&)>& match,
                                       std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lk(mu_);
  json out;
  // Takes the oldest match not yet taken, even one delivered before this call; a second call gets
  // the next one. match runs with the mutex held, so it must not call back into this host.
  cv_.wait_for(lk, wait, [&] {
    for (size_t i = 0; i < parsed_.size(); i++) {
      const json& f = parsed_[i];
      if (taken_[i] || !f.is_object() || f.contains("id") || f.value("method", "") != method) continue;
      if (match && !match(f.value("params", json()))) continue;
      taken_[i] = true;
      out = f;
      return true;
    }
    return false;
  });
  return out;
}

bool FrameHost::WaitForHostRequests(size_t n, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lk(mu_);
  // Counts requests since construction, not since this call.
  return cv_.wait_for(lk, wait, [&] { return hostRequests_.size() >= n; });
}

std::vector<HostRequest> FrameHost::HostRequests() {
  std::lock_guard<std::mutex> g(mu_);
  return hostRequests_;
}

std::vector<std::string> FrameHost::Frames() {
  std::lock_guard<std::mutex> g(mu_);
  return frames_;
}

}  // namespace norvel::fake

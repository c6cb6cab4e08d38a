/*
 * Carries text frames between the shell and the kernel's C interface. Outgoing text is checked for
 * zero bytes and handed to MobileSend; incoming frames enter through receive, which offers them
 * first to the shell's own waiting requests and otherwise emits them to the page through the
 * handle in APP. The waiting requests sit in one map behind a mutex, shared by the senders and the
 * thread that delivers frames. kernel_start publishes the handle before it starts the kernel, so
 * that the first frames already find it.
 */
#include "bridge.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/utf8.h"
#include "config.h"
#include "norvel/mobile.h"

namespace norvel::shell {

std::atomic<AppHandle*> APP{nullptr};

Error CheckNoNul(std::string_view text) {
  // Positions count from zero: "ab", a zero byte and "c" fail with position 2.
  size_t at = text.find('\0');
  if (at == std::string_view::npos) return Error();
  return Error::New("nul byte found in provided data at position: " + std::to_string(at));
}

Error result(char* text) {
  if (text == nullptr) return Error();
  std::string copy = utf8::Sanitize(text);
  std::free(text);
  return Error::New(std::move(copy));
}

Result<std::string> workspace_dir(const AppHandle& app) {
  NORVEL_ASSIGN_OR_RETURN(std::string data, app.DataDir());
  return (std::filesystem::path(data) / "workspace").string();
}

Result<std::string> kernel_start(AppHandle* app) {
  NORVEL_ASSIGN_OR_RETURN(std::string data, app->DataDir());
  std::filesystem::path base(data);
  std::string kernelData = (base / "private").string();
  std::string workspace = (base / "workspace").string();
  std::error_code ec;
  // The error_code form reports failure as a value instead of throwing, and a directory that
  // already exists is no error. Only the workspace is created here; the "private" path is just
  // passed on.
  std::filesystem::create_directories(workspace, ec);
  if (ec) return Error::New(ec.message());
  kernelData = utf8::Sanitize(kernelData);
  NORVEL_RETURN_IF_ERROR(CheckNoNul(kernelData));
  NORVEL_ASSIGN_OR_RETURN(std::string cacheRaw, app->CacheDir());
  std::string cache = utf8::Sanitize(cacheRaw);
  NORVEL_RETURN_IF_ERROR(CheckNoNul(cache));
  std::string version(kVersion);
  AppHandle* expected = nullptr;
  // Succeeds only while APP is null, so a later start keeps the first handle. The release order
  // pairs with the acquire load in receive: a thread that sees the pointer also sees what was
  // written to the handle before.
  APP.compare_exchange_strong(expected, app, std::memory_order_release, std::memory_order_relaxed);
  NORVEL_RETURN_IF_ERROR(
      result(MobileStart(kernelData.data(), cache.data(), version.data(), &receive)));
  return utf8::Sanitize(workspace);
}

Error kernel_send(std::string_view frame) {
  NORVEL_RETURN_IF_ERROR(CheckNoNul(frame));
  // A string_view need not end in a zero byte, so the frame is copied into a string that does.
  std::string text(frame);
  return result(MobileSend(text.data()));
}

namespace {

// mu guards waiting and last. count follows the size of waiting and changes only while mu is held.
struct ShellRequests {
  std::mutex mu;
  std::map<int64_t, std::function<void(std::string_view)>> waiting;
  int64_t last = 0;
  // Checked without the lock on every frame: most of the time no request of
  // the shell's own waits.
  std::atomic<int> count{0};
};

ShellRequests& shellRequests() {
  // Created on first use and never deleted, so a frame delivered while the process exits still
  // finds the mutex and the map.
  static ShellRequests* r = new ShellRequests;
  return *r;
}

// The kernel writes a response's members as {"jsonrpc":"2.0","id":…}; the id
// is echoed as it was sent.
constexpr std::string_view kResponseHead = "{\"jsonrpc\":\"2.0\",\"id\":\"";

// Hands a response to one of the shell's own requests to its waiter; false
// for every other frame.
bool takeShellResponse(std::string_view frame) {
  ShellRequests& r = shellRequests();
  if (r.count.load(std::memory_order_acquire) == 0) return false;
  if (frame.substr(0, kResponseHead.size()) != kResponseHead) return false;
  std::string_view rest = frame.substr(kResponseHead.size());
  if (rest.substr(0, kShellRequestPrefix.size()) != kShellRequestPrefix) return false;
  rest.remove_prefix(kShellRequestPrefix.size());
  int64_t id = 0;
  size_t i = 0;
  // Reads at most 18 digits, which keeps id below 10^18 and inside int64_t. For "42" it becomes 4,
  // then 4 * 10 + 2 = 42. A longer number stops at a digit and fails the closing-quote test below.
  while (i < rest.size() && i < 18 && rest[i] >= '0' && rest[i] <= '9') {
    id = id * 10 + (rest[i] - '0');
    i++;
  }
  if (i == 0 || i >= rest.size() || rest[i] != '"') return false;
  std::function<void(std::string_view)> done;
  {
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.waiting.find(id);
    if (it != r.waiting.end()) {
      done = std::move(it->second);
      r.waiting.erase(it);
      r.count.fetch_sub(1, std::memory_order_release);
    }
  }
  // Called after the lock is released, so the callback may itself send or forget a request without
  // deadlocking on mu.
  if (done) done(frame);
  // A late answer to a forgotten request is the shell's too.
  return true;
}

}  // namespace

Result<int64_t> SendShellRequest(std::string_view method, std::string_view paramsJSON,
                                 std::function<void(std::string_view frame)> done) {
  ShellRequests& r = shellRequests();
  int64_t id;
  {
    std::lock_guard<std::mutex> g(r.mu);
    id = ++r.last;
    // Registered before sending, because the response can arrive on another thread before
    // kernel_send returns.
    r.waiting[id] = std::move(done);
    r.count.fetch_add(1, std::memory_order_release);
  }
  std::string frame = "{\"jsonrpc\":\"2.0\",\"id\":\"" + std::string(kShellRequestPrefix) +
                      std::to_string(id) + "\",\"method\":";
  json::AppendQuoted(frame, method);
  frame += ",\"params\":";
  // Inserted as it is, so the caller must pass valid JSON; an empty text would break the frame.
  frame += paramsJSON;
  frame += "}";
  if (Error e = kernel_send(frame)) {
    ForgetShellRequest(id);
    return e;
  }
  return id;
}

void ForgetShellRequest(int64_t id) {
  ShellRequests& r = shellRequests();
  std::lock_guard<std::mutex> g(r.mu);
  // erase gives 0 when the response has already taken the entry, so count drops once per request
  // whichever side comes first.
  if (r.waiting.erase(id) > 0) r.count.fetch_sub(1, std::memory_order_release);
}

void receive(char* frame) noexcept {
  if (frame == nullptr) return;
  if (takeShellResponse(frame)) return;
  AppHandle* app = APP.load(std::memory_order_acquire);
  if (app == nullptr) return;
  // Invalid UTF-8 becomes U+FFFD when the event's payload is written.
  app->Emit(kWindowLabel, kFrameEvent, std::string(frame));
}

}  // namespace norvel::shell

// The C interface of the kernel.
#include "norvel/mobile.h"

#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mobile/kernel.h"
#include "mobile/release.h"

namespace {

char* cstring(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

std::string arg(const char* s) { return s ? std::string(s) : std::string(); }

class CallbackReceiver : public norvel::mobile::Receiver {
 public:
  explicit CallbackReceiver(frame_callback cb) : cb_(cb) {}
  void OnFrame(std::string_view frame) override {
    // Streamed frames are small and many: theirs is a copy on the stack.
    char small[4096];
    if (frame.size() < sizeof small) {
      std::memcpy(small, frame.data(), frame.size());
      small[frame.size()] = '\0';
      deliver(cb_, small);
      return;
    }
    char* copy = cstring(frame);
    if (copy == nullptr) return;
    deliver(cb_, copy);
    std::free(copy);
  }

 private:
  frame_callback cb_;
};

// The kernel slot.
std::mutex gKernelMu;
std::unique_ptr<norvel::mobile::Kernel> gKernel;

}  // namespace

extern "C" {

char* MobileStart(char* dataDir, char* cacheDir, char* version, frame_callback callback) {
  std::lock_guard<std::mutex> g(gKernelMu);
  if (gKernel) return nullptr;
  // The kernel holds model and mail keys: neither a child of this process
  // nor any other program of the user may read its memory or environment
  // through /proc (this also keeps it from dumping core).
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::shared_ptr<norvel::mobile::Receiver> receiver;
  if (callback != nullptr) receiver = std::make_shared<CallbackReceiver>(callback);
  auto k = norvel::mobile::OpenWithCache(arg(dataDir), arg(cacheDir), arg(version), receiver);
  if (!k.ok()) return cstring(k.error().Message());
  gKernel = std::move(*k);
  return nullptr;
}

char* MobileSend(char* frameText) {
  std::lock_guard<std::mutex> g(gKernelMu);
  if (!gKernel) return cstring("kernel unavailable");
  if (norvel::Error e = gKernel->Send(arg(frameText))) return cstring(e.Message());
  return nullptr;
}

void MobileStop(void) {
  std::unique_ptr<norvel::mobile::Kernel> k;
  std::lock_guard<std::mutex> g(gKernelMu);
  if (!gKernel) return;
  gKernel->Close();
  k = std::move(gKernel);
  k.reset();
}

char* MobileReleaseTag(char** out) {
  auto r = norvel::mobile::LatestReleaseTag();
  if (!r.ok()) return cstring(r.error().Message());
  if (out != nullptr) *out = cstring(*r);
  return nullptr;
}

char* MobileReleaseURL(char* tag, int skipSite, char** out) {
  auto r = norvel::mobile::ReleaseDownloadURL(arg(tag), "ios", skipSite != 0);
  if (!r.ok()) return cstring(r.error().Message());
  if (out != nullptr) *out = cstring(*r);
  return nullptr;
}

void deliver(frame_callback callback, char* frame) {
  if (callback != nullptr) callback(frame);
}

}  // extern "C"

// A test program: the kernel on stdio, as norvel-kernel runs it without
// --app-db, that holds the submission of every turn it starts at the commit
// point. NORVEL_HELD_FDS="held,goOn" names two inherited pipe ends: one byte
// is written to `held` per held submission, which goes on after one byte is
// read from `goOn`.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "mobile/kernel.h"
#include "server/server.h"

namespace {

int gHeld = -1, gGoOn = -1;

void hold(std::string_view) {
  char b = 1;
  if (::write(gHeld, &b, 1) != 1) _exit(2);
  if (::read(gGoOn, &b, 1) != 1) _exit(3);
}

class Out : public norvel::mobile::Receiver {
 public:
  void OnFrame(std::string_view frame) override {
    std::lock_guard<std::mutex> g(mu_);
    while (!frame.empty()) {
      ssize_t n = ::write(1, frame.data(), frame.size());
      if (n <= 0) return;
      frame.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string data, cache;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--data-dir") == 0) data = argv[i + 1];
    if (std::strcmp(argv[i], "--cache-dir") == 0) cache = argv[i + 1];
  }
  const char* fds = std::getenv("NORVEL_HELD_FDS");
  if (data.empty() || cache.empty() || fds == nullptr ||
      std::sscanf(fds, "%d,%d", &gHeld, &gGoOn) != 2) {
    std::fprintf(stderr, "usage: NORVEL_HELD_FDS=held,goOn held_kernel --data-dir DIR --cache-dir DIR\n");
    return 2;
  }
  norvel::server::SetSubmissionHook(hold);
  auto k = norvel::mobile::OpenWithCache(data, cache, "test", std::make_shared<Out>());
  if (!k.ok()) {
    std::fprintf(stderr, "%s\n", k.error().Message().c_str());
    return 1;
  }
  std::string buf;
  char tmp[4096];
  for (ssize_t n; (n = ::read(0, tmp, sizeof tmp)) > 0;) {
    buf.append(tmp, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      (void)(*k)->Send(std::string_view(buf).substr(0, nl));
    }
  }
  (*k)->Close();
  return 0;
}

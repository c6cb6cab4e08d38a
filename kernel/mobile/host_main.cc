// norvel-kernel: drives the kernel through its C interface from standard
// input and output, for scripting and tests. Every kernel frame goes to
// standard output (one per line); every input line is sent with MobileSend;
// a failed send's error text goes to standard error. A line that is not one
// JSON value is answered as the kernel's read loop answers it.
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "base/json.h"
#include "norvel/mobile.h"

namespace {

std::mutex gOutMu;

constexpr const char* kInvalidJSON =
    "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"invalid JSON\"}}\n";

void onFrame(char* frame) {
  std::lock_guard<std::mutex> g(gOutMu);
  std::fputs(frame, stdout);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: norvel-kernel --data-dir DIR --cache-dir DIR [--version V]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is read: keys must not be readable through /proc.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::string data, cache, version = "dev";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (a == "--data-dir") {
      if (!next(&data)) return usage();
    } else if (a == "--cache-dir") {
      if (!next(&cache)) return usage();
    } else if (a == "--version") {
      if (!next(&version)) return usage();
    } else {
      return usage();
    }
  }
  if (data.empty() || cache.empty()) return usage();
  if (char* err = MobileStart(data.data(), cache.data(), version.data(), onFrame)) {
    std::fprintf(stderr, "%s\n", err);
    std::free(err);
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // MobileSend refuses such text without handing it on.
    if (norvel::Error e = norvel::json::Validate(line)) {
      std::lock_guard<std::mutex> g(gOutMu);
      std::fputs(kInvalidJSON, stdout);
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", e.Message().c_str());
      std::fflush(stderr);
      continue;
    }
    if (char* err = MobileSend(line.data())) {
      std::lock_guard<std::mutex> g(gOutMu);
      std::fprintf(stderr, "%s\n", err);
      std::fflush(stderr);
      std::free(err);
    }
  }
  MobileStop();
  return 0;
}

// norvel-kernel: drives the kernel through its C interface from standard
// input and output, for scripting and tests. Every kernel frame goes to
// standard output (one per line); every input line is sent with MobileSend;
// a failed send's error text goes to standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "norvel/mobile.h"

namespace {

std::mutex gOutMu;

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
    if (line.empty()) continue;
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

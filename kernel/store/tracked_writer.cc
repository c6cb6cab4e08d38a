// A tracked writer for the kill tests: writes one file through the session
// store of a data directory, session "s", either once, killing itself right
// after the named step of the file's replacement, or over and over with two
// alternating contents until it is killed.
//
//   store_tracked_writer DATA_DIR PATH STEP CONTENT
//   store_tracked_writer DATA_DIR PATH loop CONTENT_A CONTENT_B
//
// A content is written "C:N": N bytes C. In the loop it prints a line after
// its first write.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fs.h"
#include "store/store.h"

namespace {

const char* stopAt = nullptr;

void stopHere(const char* step) {
  if (std::strcmp(step, stopAt) == 0) ::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norvel;
  if (argc < 5) return 2;
  auto st = store::Store::Open(argv[1]);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  const Context ctx = Context::Background();
  const std::string path = argv[2];
  auto write = [&](const char* spec) {
    std::string content(std::strtoul(spec + 2, nullptr, 10), spec[0]);
    if (Error e = (*st)->WriteTracked(ctx, "s", "t", path, content, std::nullopt)) {
      std::fprintf(stderr, "%s\n", e.Message().c_str());
      std::exit(1);
    }
  };
  if (std::strcmp(argv[3], "loop") != 0) {
    stopAt = argv[3];
    fs::SetReplaceStepHook(stopHere);
    write(argv[4]);
    return 3;  // the step never came
  }
  if (argc < 6) return 2;
  for (long i = 0;; i++) {
    write(argv[4 + (i % 2)]);
    if (i == 0) {
      std::puts("ready");
      std::fflush(stdout);
    }
  }
}

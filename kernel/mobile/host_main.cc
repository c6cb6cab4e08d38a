// norvel-kernel: drives the kernel from standard input and output, for
// scripting, tests and as the plugin host. Every kernel frame goes to
// standard output (one per line); every input line is sent to the kernel; a
// failed send's error text goes to standard error. A line that is not one
// JSON value is answered as the kernel's read loop answers it. The kernel
// is closed, and the program exits 0 once every frame is out (or a few
// seconds later, when the host has stopped reading), at the end of the
// input, once "shutdown" is answered, or on SIGINT or SIGTERM.
//
// Without --app-db the kernel runs in the app's models-only mode. With
// --app-db PATH it runs with its plugin host: plugins install and their
// messaging channels run. The frames on standard input then install plugins
// that start processes, so standard input is the trust boundary. The
// kernel's lock on its data directory and databases keeps a second kernel
// off the same bots. --keep-running serves on after the end of the input
// until SIGINT or SIGTERM, for a service manager. --channel-settings FILE
// points the channels at other service addresses (tests).
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "channels/settings.h"
#include "mobile/frame_writer.h"
#include "mobile/kernel.h"
#include "server/mcp_search.h"

namespace {

std::mutex gErrMu;
// Standard output; made before the kernel starts, after the signal mask its
// threads inherit is set.
norvel::mobile::FrameWriter* gOut = nullptr;

class StdoutReceiver : public norvel::mobile::Receiver {
 public:
  void OnFrame(std::string_view frame) override { gOut->Write(frame); }
};

// Everything written is out before the process ends, unless the host has
// stopped reading: then it ends all the same once the frames had their
// time. The first of the ways to end does it; any other waits here for the
// end.
[[noreturn]] void finish() {
  static std::mutex mu;
  mu.lock();
  if (gOut->Flush(std::chrono::seconds(5))) gOut->Close();
  std::_Exit(0);
}

// The kernel closes without waiting for a host that is not reading.
void closeKernel(norvel::mobile::Kernel& kernel) {
  gOut->Unblock();
  kernel.Close();
}

int usage() {
  std::fprintf(stderr,
               "usage: norvel-kernel --data-dir DIR --cache-dir DIR [--version V] [--app-db PATH] "
               "[--keep-running] [--channel-settings FILE]\n"
               "       norvel-kernel mcp-search --app-db=PATH\n");
  return 2;
}

void sendError(const char* err) {
  std::lock_guard<std::mutex> g(gErrMu);
  std::fprintf(stderr, "%s\n", err);
  std::fflush(stderr);
}

// Readies an input line for sending: false for one to skip, which is empty
// (a carriage return before the line feed does not count) or is no JSON
// value, refused before it reaches the kernel and answered here as the
// kernel's read loop answers such a line.
bool sendable(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return false;
  norvel::Error e = norvel::json::Validate(line);
  if (!e) return true;
  gOut->Write("{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"invalid JSON\"}}\n");
  sendError(e.Message().c_str());
  return false;
}

// Calls fn with each line of standard input, without its line feed, until
// the input ends. A line longer than a frame may be is not kept: the rest of
// it is read past and refused as the kernel refuses such a frame.
template <class F>
void forEachLine(F fn) {
  // A carriage return may end the longest frame.
  constexpr size_t kLongest = norvel::mobile::kMaxFrame + 1;
  std::string line;
  bool tooLong = false;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl ? nl : end;
      if (!tooLong) {
        if (line.size() + static_cast<size_t>(stop - p) > kLongest) {
          tooLong = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(p, stop);
        }
      }
      if (!nl) break;
      if (tooLong) {
        sendError("frame too large");
        tooLong = false;
      } else {
        fn(line);
        line.clear();
      }
      p = nl + 1;
    }
  }
  // The last line may end with the input instead of a line feed.
  if (tooLong) {
    sendError("frame too large");
  } else if (!line.empty()) {
    fn(line);
  }
}

// Signals are taken by one thread of our own; every other thread (the
// kernel's included) inherits the blocked mask.
sigset_t blockEndSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Serves the kernel from standard input until one of the ways to end.
[[noreturn]] void serve(std::shared_ptr<norvel::mobile::Kernel> kernel, sigset_t signals,
                        bool keepRunning) {
  std::thread([kernel, signals] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    closeKernel(*kernel);
    finish();
  }).detach();
  // After "shutdown" nothing more is answered: the program ends with its
  // answer written.
  std::thread([kernel] {
    kernel->WaitStopped();
    closeKernel(*kernel);
    finish();
  }).detach();
  forEachLine([&](std::string& line) {
    if (!sendable(line)) return;
    if (norvel::Error e = kernel->Send(line)) sendError(e.Message().c_str());
  });
  if (keepRunning) {
    for (;;) ::pause();
  }
  closeKernel(*kernel);
  finish();
}

// The plugin host: the kernel with the application database.
int runPluginHost(const std::string& data, const std::string& cache, const std::string& version,
                  std::string appDB, bool keepRunning) {
  appDB = std::filesystem::absolute(appDB).lexically_normal().string();
  sigset_t signals = blockEndSignals();
  gOut = new norvel::mobile::FrameWriter(STDOUT_FILENO);
  auto k = norvel::mobile::OpenPluginHost(data, cache, version, appDB, std::make_shared<StdoutReceiver>());
  if (!k.ok()) {
    std::fprintf(stderr, "%s\n", k.error().Message().c_str());
    return 1;
  }
  serve(std::move(*k), signals, keepRunning);
}

// The app's kernel, in its models-only mode.
int runModelsOnly(const std::string& data, const std::string& cache, const std::string& version) {
  sigset_t signals = blockEndSignals();
  gOut = new norvel::mobile::FrameWriter(STDOUT_FILENO);
  auto k = norvel::mobile::OpenWithCache(data, cache, version, std::make_shared<StdoutReceiver>());
  if (!k.ok()) {
    std::fprintf(stderr, "%s\n", k.error().Message().c_str());
    return 1;
  }
  serve(std::move(*k), signals, false);
}

}  // namespace

// "mcp-search --app-db=PATH": the web search server of channel sessions.
int searchServer(int argc, char** argv) {
  std::string appDB;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--app-db=", 0) != 0) return usage();
    appDB = a.substr(9);
  }
  if (appDB.empty()) return usage();
  return norvel::server::ServeSearchMCP(appDB, std::cin, std::cout, std::cerr);
}

int main(int argc, char** argv) {
  // Before anything is read: the keys the kernel loads must not be readable
  // through /proc, in either mode.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Turns run on pooled threads, and glibc gives each thread an arena of its
  // own: what one turn freed then sits in an arena the next turn's thread
  // does not use, and a kernel that runs for months keeps every arena's
  // peak. One arena keeps that memory in reuse, and it is the only one whose
  // free top the idle trim gives back: another arena keeps up to the trim
  // threshold of it for good.
  mallopt(M_ARENA_MAX, 1);
  // A turn copies its chat's history whole a few times (the request body,
  // the saved row). Those copies grow with the chat, so glibc's sliding
  // mapping threshold never catches up: each was mapped afresh and every
  // page faulted in, on the turn's path. A fixed threshold serves them from
  // the heap, where the last turn's pages are reused. The free top is kept
  // up to the same size, or a long chat's turn gives its pages back at every
  // turn and faults them in again at the next; the idle trim returns it.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  if (argc >= 2 && std::string(argv[1]) == "mcp-search") return searchServer(argc, argv);
  std::string data, cache, version = "dev", appDB, channelSettings;
  bool keepRunning = false;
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
    } else if (a == "--app-db") {
      if (!next(&appDB) || appDB.empty()) return usage();
    } else if (a == "--keep-running") {
      keepRunning = true;
    } else if (a == "--channel-settings") {
      if (!next(&channelSettings) || channelSettings.empty()) return usage();
    } else {
      return usage();
    }
  }
  if (data.empty() || cache.empty()) return usage();
  if (!channelSettings.empty()) {
    if (appDB.empty()) {
      std::fprintf(stderr, "norvel-kernel: --channel-settings serves the plugin host; give --app-db\n");
      return 2;
    }
    auto s = norvel::channels::LoadSettingsFile(channelSettings);
    if (!s.ok()) {
      std::fprintf(stderr, "norvel-kernel: %s\n", s.error().Message().c_str());
      return 2;
    }
    if (norvel::Error e = norvel::channels::ApplyTestTransport(*s)) {
      std::fprintf(stderr, "norvel-kernel: %s\n", e.Message().c_str());
      return 2;
    }
    norvel::channels::SetSettings(std::move(*s));
  }
  if (!appDB.empty()) return runPluginHost(data, cache, version, appDB, keepRunning);
  if (keepRunning) {
    std::fprintf(stderr, "norvel-kernel: --keep-running serves the plugin host; give --app-db\n");
    return 2;
  }

  return runModelsOnly(data, cache, version);
}

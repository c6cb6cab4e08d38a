// Test support for code that starts child processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/process.h"

namespace norvel::proc {

// Waits (generously, for loaded machines) until no live process of this
// session is left in group pgid.
inline bool GroupGoneWithin(pid_t pgid, Duration limit = std::chrono::seconds(20)) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!GroupAlive(pgid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A named pipe a command writes a line to once it has begun: a wait for
// that line waits for the command itself, not for a file to appear.
class BeganSignal {
 public:
  explicit BeganSignal(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    // Opened before the command runs, so its write finds a reader; never
    // having had a writer, it waits in poll instead of reading end of file.
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~BeganSignal() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  BeganSignal(const BeganSignal&) = delete;
  BeganSignal& operator=(const BeganSignal&) = delete;

  // What the command runs to say it has begun.
  std::string Command() const { return "echo on > '" + path_ + "'"; }
  // Whether the line arrives within the bound, which only keeps a broken
  // command from hanging the test.
  bool Await(std::chrono::milliseconds bound = std::chrono::seconds(120)) const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return false;
    char buf[64];
    return ::read(fd_, buf, sizeof buf) > 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace norvel::proc

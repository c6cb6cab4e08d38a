#include "mobile/frame_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace norvel::mobile {

namespace {

// Past this many unwritten bytes a writer waits; one frame larger than it
// still goes whole.
constexpr size_t kMaxPending = 1 << 20;

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor left non-blocking by whoever gave it to us.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

}  // namespace

FrameWriter::FrameWriter(int fd) : fd_(fd) {
  task_ = Spawn("frame-writer", [this] { run(); });
}

FrameWriter::~FrameWriter() { Close(); }

void FrameWriter::Write(std::string_view lines) {
  if (lines.empty()) return;
  MutexLock g(mu_);
  while (pending_.size() >= kMaxPending && !failed_ && !closing_) progress_.Wait(mu_);
  if (failed_ || closing_) return;
  pending_.append(lines);
  queued_ += lines.size();
  // While the task writes, what comes meanwhile waits for its next round
  // without a wake-up. It is woken after the lock is let go, so it does not
  // wake only to block on the lock again.
  if (!asleep_) return;
  asleep_ = false;
  g.Unlock();
  work_.NotifyOne();
}

void FrameWriter::Flush() {
  MutexLock g(mu_);
  const uint64_t target = queued_;
  while (written_ < target && !failed_) progress_.Wait(mu_);
}

void FrameWriter::Close() {
  {
    MutexLock g(mu_);
    if (closing_) return;
    closing_ = true;
    work_.NotifyOne();
    progress_.NotifyAll();
  }
  task_.Join();
}

void FrameWriter::SetWriteHook(std::function<void(std::string_view)> hook) {
  MutexLock g(mu_);
  hook_ = std::move(hook);
}

void FrameWriter::run() {
  MutexLock g(mu_);
  for (;;) {
    while (pending_.empty() && !closing_) {
      asleep_ = true;
      work_.Wait(mu_);
    }
    asleep_ = false;
    if (pending_.empty()) return;
    writing_.clear();
    writing_.swap(pending_);
    std::function<void(std::string_view)> hook;
    if (hook_) hook = hook_;
    progress_.NotifyAll();
    g.Unlock();
    if (hook) hook(writing_);
    bool ok = writeAll(fd_, writing_);
    g.Lock();
    written_ += writing_.size();
    // One huge frame does not keep its buffer for the life of the process.
    if (writing_.capacity() > 4 * kMaxPending) std::string().swap(writing_);
    if (!ok) {
      // Like a failed write to a closed pipe: what follows is dropped.
      failed_ = true;
      pending_.clear();
    }
    progress_.NotifyAll();
  }
}

}  // namespace norvel::mobile

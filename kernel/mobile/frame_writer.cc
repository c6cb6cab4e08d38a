#include "mobile/frame_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace norvel::mobile {

namespace {

// Past this many unwritten bytes a writer waits; one frame larger than it
// still goes whole. A script's hundreds of calls each report their items:
// those wait here for a slow reader, not the calls' threads with their
// results.
constexpr size_t kMaxPending = 16 << 20;
// A frame that comes sooner than this after the last write is taken for
// part of a burst: the task gathers it with what follows.
constexpr auto kBurstGap = std::chrono::microseconds(50);
// A write buffer grown past this is let go once written.
constexpr size_t kKeptBuffer = 4 << 20;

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
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISFIFO(st.st_mode)) {
      pipeSize_ = std::max(0, ::fcntl(fd, F_GETPIPE_SZ));
    } else if (S_ISREG(st.st_mode)) {
      pipeSize_ = -1;
    }
  }
  task_ = Spawn("frame-writer", [this] { run(); });
}

FrameWriter::~FrameWriter() { Close(); }

bool FrameWriter::fitsNow(size_t n) const {
  if (pipeSize_ < 0) return true;
  if (pipeSize_ == 0) return false;
  // The pipe holds its bytes in pages: the partly read first page and the
  // partly filled last one are slack.
  int unread = 0;
  if (::ioctl(fd_, FIONREAD, &unread) != 0 || unread < 0) return false;
  return static_cast<size_t>(unread) + n + 2 * 4096 <= static_cast<size_t>(pipeSize_);
}

void FrameWriter::Write(std::string_view lines) {
  if (lines.empty()) return;
  MutexLock g(mu_);
  while (pending_.size() >= kMaxPending && !failed_ && !closing_ && !unblocked_)
    progress_.Wait(mu_);
  if (failed_ || closing_) return;
  queued_ += lines.size();
  if (!busy_ && pending_.empty() && std::chrono::steady_clock::now() - lastWrite_ >= kBurstGap && fitsNow(lines.size())) {
    busy_ = true;
    std::function<void(std::string_view)> hook;
    if (hook_) hook = hook_;
    g.Unlock();
    if (hook) hook(lines);
    bool ok = writeAll(fd_, lines);
    g.Lock();
    written(lines.size(), ok);
    // What came meanwhile is the task's; this caller writes only its own.
    bool wake = asleep_ && (!pending_.empty() || closing_);
    if (wake) asleep_ = false;
    g.Unlock();
    if (wake) work_.NotifyOne();
    return;
  }
  pending_.append(lines);
  // While a write is under way, what comes meanwhile waits for the task's
  // next round without a wake-up. It is woken after the lock is let go, so
  // it does not wake only to block on the lock again.
  if (!asleep_ || busy_) return;
  asleep_ = false;
  g.Unlock();
  work_.NotifyOne();
}

void FrameWriter::Unblock() {
  MutexLock g(mu_);
  unblocked_ = true;
  progress_.NotifyAll();
}

void FrameWriter::Flush() {
  MutexLock g(mu_);
  const uint64_t target = queued_;
  while (written_ < target && !failed_) progress_.Wait(mu_);
}

bool FrameWriter::Flush(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  MutexLock g(mu_);
  const uint64_t target = queued_;
  while (written_ < target && !failed_) {
    if (!progress_.WaitUntil(mu_, deadline)) return written_ >= target || failed_;
  }
  return true;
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

void FrameWriter::written(size_t n, bool ok) {
  busy_ = false;
  lastWrite_ = std::chrono::steady_clock::now();
  written_ += n;
  if (!ok) {
    // Like a failed write to a closed pipe: what follows is dropped.
    failed_ = true;
    pending_.clear();
  }
  progress_.NotifyAll();
}

void FrameWriter::run() {
  MutexLock g(mu_);
  for (;;) {
    while ((pending_.empty() || busy_) && !(closing_ && !busy_)) {
      asleep_ = true;
      work_.Wait(mu_);
    }
    asleep_ = false;
    if (pending_.empty()) return;
    busy_ = true;
    writing_.clear();
    writing_.swap(pending_);
    std::function<void(std::string_view)> hook;
    if (hook_) hook = hook_;
    progress_.NotifyAll();
    g.Unlock();
    if (hook) hook(writing_);
    bool ok = writeAll(fd_, writing_);
    g.Lock();
    written(writing_.size(), ok);
    // One huge frame does not keep its buffer for the life of the process.
    if (writing_.capacity() > kKeptBuffer) std::string().swap(writing_);
  }
}

}  // namespace norvel::mobile

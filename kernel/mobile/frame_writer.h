// Frames to a file descriptor. A lone frame (nothing being written, none
// written just before it) that fits in the pipe at once is written by its
// caller: it costs one write and wakes nobody but the reader. The frames of
// a burst gather for a task of its own, which writes them together, so a
// burst costs a few system calls rather than one per frame and no caller
// waits for another's writes. No timer holds any frame back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/task.h"

namespace norvel::mobile {

class FrameWriter {
 public:
  // The writer does not own fd.
  explicit FrameWriter(int fd);
  ~FrameWriter();  // Close
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Hands over whole lines, in the order of the calls. Waits while a lot is
  // still unwritten, so a reader that stops reading holds the writers back
  // as a blocking write would. Dropped once a write failed or after Close.
  void Write(std::string_view lines) EXCLUDES(mu_);
  // From now on no writer waits: the program is ending, and its reader may
  // never read again.
  void Unblock() EXCLUDES(mu_);
  // Returns once everything handed over before the call is written, or a
  // write failed.
  void Flush() EXCLUDES(mu_);
  // The same, giving up after within; false then. What is unwritten stays
  // with the task, which a reader that never reads again holds for good.
  bool Flush(std::chrono::milliseconds within) EXCLUDES(mu_);
  // Writes what is pending and ends the task.
  void Close() EXCLUDES(mu_);

  // Runs before each write(2) with the bytes it writes (tests).
  void SetWriteHook(std::function<void(std::string_view)> hook) EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  // Whether n more bytes go into the descriptor without blocking.
  bool fitsNow(size_t n) const;
  // What follows a write: counted, and on failure what waits is dropped.
  void written(size_t n, bool ok) REQUIRES(mu_);

  const int fd_;
  // The pipe's capacity in bytes; -1 for a file, which takes every write
  // at once; 0 for anything else (a socket, a terminal): the task writes.
  long pipeSize_ = 0;
  Mutex mu_;
  CondVar work_;      // the task waits for pending bytes
  CondVar progress_;  // writers wait for room, Flush for the written count
  std::string pending_ GUARDED_BY(mu_);
  std::string writing_;  // the task's own
  uint64_t queued_ GUARDED_BY(mu_) = 0;
  uint64_t written_ GUARDED_BY(mu_) = 0;
  bool failed_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  bool unblocked_ GUARDED_BY(mu_) = false;
  bool asleep_ GUARDED_BY(mu_) = false;                              // the task waits on work_
  bool busy_ GUARDED_BY(mu_) = false;                                // a write is under way
  std::chrono::steady_clock::time_point lastWrite_ GUARDED_BY(mu_);  // the last write's end
  std::function<void(std::string_view)> hook_ GUARDED_BY(mu_);
  Task task_;
};

}  // namespace norvel::mobile

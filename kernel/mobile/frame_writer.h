// Frames to a file descriptor, written by a task of its own: frames handed
// over while it writes go out together in its next write, so a burst costs
// a few system calls (and wake-ups of the reader) rather than one per
// frame, and a lone frame leaves at once, with no timer.
#pragma once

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
  // Returns once everything handed over before the call is written, or a
  // write failed.
  void Flush() EXCLUDES(mu_);
  // Writes what is pending and ends the task.
  void Close() EXCLUDES(mu_);

  // Runs before each write(2) with the bytes it writes (tests).
  void SetWriteHook(std::function<void(std::string_view)> hook) EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  const int fd_;
  Mutex mu_;
  CondVar work_;      // the task waits for pending bytes
  CondVar progress_;  // writers wait for room, Flush for the written count
  std::string pending_ GUARDED_BY(mu_);
  std::string writing_;  // the task's own
  uint64_t queued_ GUARDED_BY(mu_) = 0;
  uint64_t written_ GUARDED_BY(mu_) = 0;
  bool failed_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  bool asleep_ GUARDED_BY(mu_) = false;  // the task waits on work_
  std::function<void(std::string_view)> hook_ GUARDED_BY(mu_);
  Task task_;
};

}  // namespace norvel::mobile

// The worker's side of one run: its lines to and from the kernel, and the
// interpreter that runs the script with the code-mode globals.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "codemode/worker_protocol.h"

namespace norvel::codemode {

// The time the interpreter has spent running script code. It runs while
// the thread that made it is busy with the script, its synchronous calls
// of the kernel included, and stands only while the script waits for a
// tool's answer or a timer.
class ScriptClock {
 public:
  ScriptClock() : owner_(std::this_thread::get_id()) {}
  // Whether the time counts from now on; only the owning thread changes
  // it (others are ignored). Gives the state before.
  bool Set(bool running);
  // From any thread.
  Duration Used() const;

  // The state for a scope.
  class Scope {
   public:
    Scope(ScriptClock* c, bool running) : c_(c), before_(c ? c->Set(running) : false) {}
    ~Scope() {
      if (c_) c_->Set(before_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ScriptClock* c_;
    bool before_;
  };

 private:
  const std::thread::id owner_;
  mutable std::mutex mu_;
  bool running_ = false;
  TimePoint since_{};
  Duration total_{};
};

// Lines on standard input and output. When the kernel is gone (its end of
// either closed) the process ends: there is nobody left to answer.
class Channel {
 public:
  Channel();
  // From any thread.
  void Send(const WorkerRecord& r);
  // Sends the last line and ends the process; from any thread, the first
  // one wins and nothing is sent after it.
  [[noreturn]] void End(const std::string& line);
  // The next line, waiting until the time (none: as long as it takes);
  // none when the time passed.
  std::optional<std::string> Next(std::optional<TimePoint> until);
  // The reply to request id; replies to others that come first are kept
  // for NextReply.
  Reply Await(int64_t id);
  // A reply that came while another was awaited, or one read before the
  // time; none when the time passed.
  std::optional<Reply> NextReply(std::optional<TimePoint> until);

 private:
  // The reply a line completes; none for a piece of one.
  std::optional<Reply> take(const std::string& line);
  void write(std::string_view line);

  struct Input : io::Reader {
    Result<size_t> Read(char* buf, size_t n) override;
  };
  std::mutex sendMu_;  // the script's thread and the one sending its calls
  std::atomic<bool> ending_{false};
  Input in_;
  io::LineScanner lines_;
  std::map<int64_t, std::string> pieces_;
  std::deque<Reply> early_;
};

class ScriptRun;

// A fresh interpreter, made before the script arrives.
class Script {
 public:
  explicit Script(Channel& io);
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // The interpreter with its fixed globals; an error when it cannot be made.
  Error Prepare();
  // Runs the script to its end and gives the done record.
  WorkerRecord Run(const StartRecord& start);

 private:
  std::unique_ptr<ScriptRun> run_;
};

}  // namespace norvel::codemode

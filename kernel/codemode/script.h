// The worker's side of one run: its lines to and from the kernel, and the
// interpreter that runs the script with the code-mode globals.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "codemode/worker_protocol.h"

namespace norvel::codemode {

// Lines on standard input and output. When the kernel is gone (its end of
// either closed) the process ends: there is nobody left to answer.
class Channel {
 public:
  Channel();
  // From any thread.
  void Send(const WorkerRecord& r);
  // The next line, waiting at most timeoutMs (-1: as long as it takes);
  // none when the time passed.
  std::optional<std::string> Next(int timeoutMs);
  // The reply to request id; replies to others that come first are kept
  // for Early.
  Reply Await(int64_t id);
  // A reply that came while another was awaited, or one read within
  // timeoutMs; none when the time passed.
  std::optional<Reply> NextReply(int timeoutMs);

 private:
  // The reply a line completes; none for a piece of one.
  std::optional<Reply> take(const std::string& line);

  struct Input : io::Reader {
    Result<size_t> Read(char* buf, size_t n) override;
  };
  std::mutex sendMu_;  // the script's thread and the one sending its calls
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

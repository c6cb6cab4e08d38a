// The stdio transport: an MCP server as a child process, one JSON-RPC
// message per line on its standard input and output.
#include <algorithm>
#include <map>
#include <mutex>

#include "base/process.h"
#include "base/sse.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "i18n/i18n.h"
#include "mcpclient/transport.h"

namespace norvel::mcpclient {

namespace {

// Runs a server process and matches the answers on its output to the calls waiting for them. Call
// registers a slot under a new id, writes the request and sleeps; the reader task decodes each
// line, fills the slot with that id and wakes the callers. A second task drains standard error
// into a short tail for Diagnostics. pendMu_ guards the slots and the closed and ended flags,
// writeMu_ keeps written lines whole. Closing shuts the input, waits, kills the process group and
// then joins the tasks.
constexpr size_t kStderrLine = 64 << 10;
constexpr size_t kStderrKeep = 8192;
constexpr size_t kStderrTail = 4096;
constexpr int64_t kFailCode = -32000;
const Duration kDrainDelay = Seconds(1);
const Duration kGrace = Seconds(3);
// A server that does not take an answer within this does not read.
const Duration kAnswerWrite = Seconds(5);

class StdioTransport : public Transport {
 public:
  StdioTransport(ChangeFunc change, std::unique_ptr<proc::Child> child)
      : onToolsChanged_(std::move(change)),
        cmd_(std::move(child)),
        replies_([this](const std::string& answer) {
          // The fresh context ends a blocked write after five seconds, so one unread answer cannot
          // hold up the queue for good.
          auto [ctx, cancel] = WithTimeout(Context::Background(), kAnswerWrite);
          (void)write(ctx, answer);
          cancel();
        }) {
    // The tasks start in the constructor's body, when all members they use exist.
    reader_ = Spawn("mcp-stdout", [this] { readLoop(); });
    drain_ = Spawn("mcp-stderr", [this] { drainLoop(); });
  }
  ~StdioTransport() override { Close(); }

  Result<std::string> Call(const Context& ctx, std::string_view method, std::string_view params) override {
    if (Error e = ctx.Err()) return e;
    auto slot = std::make_shared<Slot>();
    int64_t id = 0;
    {
      MutexLock g(pendMu_);
      if (closed_) return i18n::E("MCP server 已关闭");
      if (outputEnded_) return failText(i18n::D("MCP server 输出已关闭"));
      id = ++nextID_;
      // Registered before the request is written, so that even an immediate answer finds its slot.
      pending_[id] = slot;
    }
    if (Error e = write(ctx, encodeRequest(id, method, params))) {
      forget(id);
      return e;
    }
    Registration reg = ctx.OnDone([this] {
      // Taking the lock keeps the wake-up from falling between a waiter's check of ctx and its
      // wait, where it would be lost.
      MutexLock g(pendMu_);
      cv_.NotifyAll();
    });
    std::optional<rpcResponse> answer;
    bool closed = false;
    {
      MutexLock g(pendMu_);
      while (!slot->answer && !closed_ && !ctx.Done()) cv_.Wait(pendMu_);
      // An answer that is already there wins over a close or a cancellation that came at the same
      // time.
      if (slot->answer) {
        answer = std::move(slot->answer);
      } else {
        closed = closed_;
        // deliver ignores an answer that comes after this.
        pending_.erase(id);
      }
    }
    reg.Stop();
    if (answer) return answerOf(std::move(*answer));
    if (closed) return i18n::E("MCP server 已关闭");
    if (method != "initialize") {
      // Notify has no time limit, so it runs on a task of its own and the cancelled caller returns
      // at once.
      background_.Spawn("mcp-cancel", [this, id] {
        Notify("notifications/cancelled",
               "{\"requestId\":" + std::to_string(id) + ",\"reason\":\"client cancelled\"}");
      });
    }
    return ctx.Err();
  }

  void Notify(std::string_view method, std::string_view params) override {
    (void)write(Context::Background(), encodeRequest(std::nullopt, method, params));
  }

  std::string Diagnostics() override {
    MutexLock g(stderrM_);
    std::string_view t = str::TrimSpace(stderr_);
    if (t.empty()) return "";
    return "\n" + std::string(t);
  }

  void Close() override { stop(Clock::now() + kGrace + kDrainDelay); }

  void CloseBy(TimePoint until) override { stop(until); }

  bool Failed() override {
    MutexLock g(pendMu_);
    return outputEnded_ || closed_;
  }

 private:
  struct Slot {
    std::optional<rpcResponse> answer;
  };

  // Runs once, done by until. The server gets a grace period to exit on its
  // own (at most 3 seconds, leaving time for the pipes to drain); then its
  // whole group goes, so wrappers (sh, npx) leave nothing behind.
  void stop(TimePoint until) {
    // A second caller waits here until the first has finished; its own until has no effect.
    std::call_once(closeOnce_, [this, until] {
      {
        MutexLock g(pendMu_);
        closed_ = true;
        cv_.NotifyAll();
      }
      cmd_->CloseStdin();
      Duration left = std::max<Duration>(until - Clock::now(), Duration::zero());
      // With 4 seconds left, as from Close, 1 is held back for draining and the server gets 3.
      // With 1 second left, half is held back and it gets 0.5.
      cmd_->WaitFor(std::min<Duration>(kGrace, left - std::min<Duration>(kDrainDelay, left / 2)));
      cmd_->KillGroup();
      cmd_->Wait();
      // What the server wrote before it ended is still in the pipes; only a
      // descendant that keeps them open makes the readers stop early.
      TimePoint drained = std::min(Clock::now() + kDrainDelay, std::max(until, Clock::now()));
      (void)readDone_.WaitFor(std::max<Duration>(drained - Clock::now(), Duration::zero()));
      (void)drainDone_.WaitFor(std::max<Duration>(drained - Clock::now(), Duration::zero()));
      cmd_->Wake();
      failAll(i18n::D("MCP server 已关闭"));
      reader_.Join();
      drain_.Join();
      replies_.Close();
      background_.Wait();
    });
  }

  // Gives a local failure the same form as an error from the server: the text, then the code
  // -32000.
  static Error failText(const std::string& msg) { return Error::New(rpcErrorText(msg, kFailCode)); }

  Error write(const Context& ctx, std::string line) {
    line += '\n';
    MutexLock g(writeMu_);
    return cmd_->Write(ctx, line);
  }

  void forget(int64_t id) {
    MutexLock g(pendMu_);
    pending_.erase(id);
  }

  void failAll(const std::string& msg) {
    MutexLock g(pendMu_);
    for (auto& [id, slot] : pending_) {
      rpcResponse r;
      r.ID = id;
      r.Err = rpcError{kFailCode, msg};
      slot->answer = std::move(r);
    }
    pending_.clear();
    cv_.NotifyAll();
  }

  void deliver(std::string_view line) {
    if (str::TrimSpace(line).empty()) return;
    if (toolsChanged(line, onToolsChanged_)) return;
    // Tested before the line is read as a response: the server numbers its own requests too, so
    // its ping with id 1 could otherwise be taken for the answer to call 1.
    if (auto answer = answerServerRequest(line)) {
      replies_.Push(std::move(*answer));
      return;
    }
    rpcResponse r;
    // Lines that are no JSON response, such as stray log output, are skipped and the reading goes
    // on.
    if (json::Unmarshal(line, r) || !r.ID) return;
    MutexLock g(pendMu_);
    auto it = pending_.find(*r.ID);
    if (it == pending_.end()) return;
    it->second->answer = std::move(r);
    // Removed once answered, so a second answer with the same id finds nothing.
    pending_.erase(it);
    cv_.NotifyAll();
  }

  void readLoop() {
    sse::LineSplitter lines(kFirstLineBuffer, kMaxLine);
    char buf[65536];
    for (;;) {
      Result<size_t> n = cmd_->Read(proc::Child::kStdout, buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      Error e = lines.Feed(std::string_view(buf, *n), [&](std::string_view line) {
        deliver(line);
        return Error();
      });
      if (e) break;
    }
    (void)lines.Finish([&](std::string_view line) {
      deliver(line);
      return Error();
    });
    {
      MutexLock g(pendMu_);
      // Set before failAll: a call that registers earlier is failed there, a later one is refused
      // in Call. The other way round, a call between the two would wait for an answer that cannot
      // come.
      outputEnded_ = true;
    }
    failAll(i18n::D("MCP server 输出已关闭"));
    readDone_.Set();
  }

  void addStderr(std::string_view line) {
    MutexLock g(stderrM_);
    // Cutting only above 8192 bytes, and then down to 4096, spares a shift of the buffer for each
    // line. The check precedes the append, so the newest line may exceed the limit.
    if (stderr_.size() > kStderrKeep) stderr_.erase(0, stderr_.size() - kStderrTail);
    stderr_.append(line);
    stderr_ += '\n';
  }

  void drainLoop() {
    std::string pending;
    char buf[16384];
    for (;;) {
      Result<size_t> n = cmd_->Read(proc::Child::kStderr, buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      std::string_view data(buf, *n);
      while (!data.empty()) {
        size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
          pending.append(data);
          // An endless line is kept in pieces so reading never stops.
          if (pending.size() >= kStderrLine) {
            addStderr(pending);
            pending.clear();
          }
          break;
        }
        pending.append(data.substr(0, nl));
        data.remove_prefix(nl + 1);
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        addStderr(pending);
        pending.clear();
      }
    }
    if (!pending.empty()) addStderr(pending);
    drainDone_.Set();
  }

  ChangeFunc onToolsChanged_;
  std::unique_ptr<proc::Child> cmd_;
  Mutex writeMu_;
  Mutex pendMu_;
  CondVar cv_;
  int64_t nextID_ GUARDED_BY(pendMu_) = 0;
  std::map<int64_t, std::shared_ptr<Slot>> pending_ GUARDED_BY(pendMu_);
  bool closed_ GUARDED_BY(pendMu_) = false;
  bool outputEnded_ GUARDED_BY(pendMu_) = false;
  Event readDone_;
  Event drainDone_;
  Mutex stderrM_;
  std::string stderr_ GUARDED_BY(stderrM_);
  std::once_flag closeOnce_;
  ReplyQueue replies_;
  Task reader_;
  Task drain_;
  TaskGroup background_;
};

}  // namespace

// The child is started first; the transport then owns it and begins reading at once. A command
// that is blank or cannot be started gives an error and no transport.
Result<std::unique_ptr<Transport>> startStdio(ChangeFunc change, const std::string& command,
                                              const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env) {
  if (str::TrimSpace(command).empty()) return i18n::E("MCP server 命令为空");
  std::vector<std::string> extra;
  for (const auto& [k, v] : env) extra.push_back(k + "=" + v);
  proc::Spec spec;
  spec.program = command;
  spec.args = args;
  spec.env = proc::ChildEnvironment(i18n::Locale(), extra);
  spec.pipeStdin = true;
  auto child = proc::Child::Start(spec);
  if (!child.ok()) return Error::Wrap(i18n::D("启动 MCP server 失败："), child.error());
  return std::unique_ptr<Transport>(new StdioTransport(std::move(change), std::move(child).value()));
}

}  // namespace norvel::mcpclient

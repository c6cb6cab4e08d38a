// One run of a script, on the kernel's side: a worker takes the script, the
// catalog's names and descriptions and the limits; its requests are
// answered here (tool calls through the runtime's gate, output to the
// hooks, stored values); and a watch ends the worker once the run context
// ends, whatever the script is doing. The worker ends a script that used its
// time itself; the watch does so only for a worker whose own watchdog never
// did.
// The printed text the run returns is kept here, so it is whole also when
// the worker was ended.
// The worker runs code the model wrote, in an engine such code may take
// over: nothing it sends is trusted. Its calls are counted here, a worker
// with as many calls unanswered as the protocol allows is not read from
// until one is answered, and one that breaks the protocol is ended.
#include <atomic>
#include <deque>
#include <map>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/utf8.h"
#include "codemode/internal.h"
#include "codemode/runtime.h"
#include "codemode/worker.h"
#include "i18n/i18n.h"
#include "tools/output.h"
#include "tools/retention.h"

namespace norvel::codemode {

namespace {

constexpr size_t kMaxScript = 1 << 20;
constexpr size_t kPreviewCap = 24576;
constexpr auto kWatchTick = std::chrono::milliseconds(100);
// The interpreter's thread uses no more CPU than the interpreter's running
// time, which the worker stops at the budget: this far past it, the worker
// stopped counting.
constexpr auto kBackstop = std::chrono::seconds(1);
// How long a worker asked to end may take before it is killed.
constexpr auto kGrace = std::chrono::milliseconds(200);
// Calls of a run past this many at once wait for one to end: each holds its
// whole result until the worker has it. The others the worker may have
// unanswered wait in the queue.
constexpr size_t kCallsAtOnce = 8;
static_assert(kCallsAtOnce <= kCallsInFlight);
// What one run keeps in all of the results too long to show.
constexpr size_t kRunRetention = 32u << 20;

class WorkerRun {
 public:
  WorkerRun(Runtime& rt, WorkerPool& pool, const Context& ctx)
      : rt_(rt), pool_(pool), outer_(ctx), catalog_(rt.toolsFor(ctx)), hooks_(hooksFrom(ctx)) {
    auto [c, cancel] = WithCancel(ctx);
    runCtx_ =
        tools::WithRetentionBudget(c, std::make_shared<tools::RetentionBudget>(kRunRetention));
    cancelRun_ = cancel;
    auto [w, cancelWatch] = WithCancel(runCtx_);
    watchCtx_ = w;
    cancelWatch_ = cancelWatch;
    out_.Complete = true;
  }
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;
  ~WorkerRun() { cleanUp(); }

  tools::ToolOutput execute(std::string_view code);

 private:
  void watch();
  // Ends the worker, the first reason standing.
  void stop(Error why) EXCLUDES(stopMu_);
  Error stopped() EXCLUDES(stopMu_);
  void cleanUp();

  // A record that breaks the protocol gives the reason.
  Error handle(const WorkerRecord& r);
  Error call(const WorkerRecord& r);
  // An error unless id comes after the last one of its kind, which it
  // then is.
  Error nextID(int64_t id, int64_t& last, std::string_view kind);
  // Answers r, then the calls queued meanwhile.
  void calls(const Tool* tool, WorkerRecord r) EXCLUDES(callMu_);
  Reply runTool(const Tool& tool, const WorkerRecord& r);
  void output(const WorkerRecord& r);
  void send(Reply r);

  std::string preview();
  tools::ToolOutput finish(int64_t calls);
  tools::ToolOutput ended();

  Runtime& rt_;
  WorkerPool& pool_;
  Context outer_;
  Context runCtx_;
  CancelFunc cancelRun_;
  Context watchCtx_;
  CancelFunc cancelWatch_;
  std::shared_ptr<const Catalog> catalog_;
  Hooks hooks_;
  tools::OutputBuffer out_;
  std::map<std::string, const Tool*> entries_;

  std::unique_ptr<Worker> worker_;
  Duration cpu0_{};
  std::string budgetText_;
  TaskGroup tasks_;
  Mutex callMu_;
  CondVar callRoom_;
  std::deque<std::pair<const Tool*, WorkerRecord>> queued_ GUARDED_BY(callMu_);
  size_t running_ GUARDED_BY(callMu_) = 0;
  // Read by the loop alone: the calls it took, and the last ids.
  int64_t calls_ = 0;
  int64_t lastCall_ = 0;
  int64_t lastRequest_ = 0;
  Task watchdog_;
  std::atomic<bool> finished_{false};
  Mutex stopMu_;
  Error stopErr_ GUARDED_BY(stopMu_);
  bool cleaned_ = false;
};

tools::ToolOutput WorkerRun::execute(std::string_view code) {
  auto w = pool_.Take(runCtx_);
  if (!w.ok()) {
    if (runCtx_.Done()) return runCtx_.Err();
    return i18n::E("脚本引擎无法载入：{error}", {"error", w.error().Message()});
  }
  worker_ = std::move(*w);
  cpu0_ = worker_->CPU();
  budgetText_ = budgetText(rt_.limits().Budget);

  StartRecord start;
  start.code = std::string(code);
  for (const Tool& t : *catalog_) {
    if (t.Ident.empty() || entries_.count(t.Ident)) continue;
    entries_[t.Ident] = &t;
    start.tools.push_back(WorkerTool{t.Ident, t.Description});
  }
  start.maxCalls = rt_.limits().MaxCalls;
  start.budget = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(rt_.limits().Budget).count());
  start.memory = static_cast<int64_t>(rt_.limits().MaxMemoryGrowth);
  start.media = static_cast<bool>(hooks_.Output);
  start.locale = std::string(i18n::Locale());
  // A worker that took no start has nothing to say either: what it ends
  // with is read below.
  worker_->Send(runCtx_, json::Marshal(start).value() + "\n");
  watchdog_ = Spawn("codemode-watch", [this] { watch(); });

  std::optional<WorkerRecord> done;
  for (;;) {
    auto line = worker_->ReadLine();
    if (!line.ok()) {
      stop(Error::New(i18n::D("脚本无法执行") + ": the script worker sent a line over 24 MiB"));
      break;
    }
    if (!*line) break;
    WorkerRecord r;
    if (Error e = json::Unmarshal(**line, r)) {
      stop(Error::New(i18n::D("脚本无法执行") + ": the script worker sent " + clip(**line, 80)));
      break;
    }
    if (r.type == "done") {
      done = std::move(r);
      break;
    }
    if (Error e = handle(r)) {
      stop(Error::New(i18n::D("脚本无法执行") + ": " + e.Message()));
      break;
    }
  }
  finished_ = true;
  cancelWatch_();
  watchdog_.Join();

  if (Error e = stopped()) return {preview(), e};
  if (done) {
    if (done->error) return {preview(), Error::New(*done->error)};
    if (done->finished) return finish(done->calls);
    return preview();
  }
  return ended();
}

// The worker went without its done record, and nobody ended it.
tools::ToolOutput WorkerRun::ended() {
  proc::Status st = worker_->Wait();
  if (st.exited && st.code == kWorkerOutOfMemory) {
    return {preview(), i18n::E("脚本占用内存超过 {limit}，已中断",
                               {"limit", formatBytes(rt_.limits().MaxMemoryGrowth)})};
  }
  std::string how = st.exited ? "exited with status " + std::to_string(st.code)
                              : "was ended by signal " + std::to_string(st.signal);
  return {preview(), Error::New(i18n::D("脚本无法执行") + ": the script worker " + how)};
}

void WorkerRun::watch() {
  for (;;) {
    bool ended = watchCtx_.WaitFor(kWatchTick);
    if (finished_.load()) return;
    if (ended) {
      stop(runCtx_.Err());
      return;
    }
    if (worker_->Exited()) {
      // Gone by itself: a call that runs meanwhile is not waited for.
      cancelRun_();
      return;
    }
    if (worker_->CPU() - cpu0_ > rt_.limits().Budget + kBackstop) {
      stop(Error::New(budgetText_));
      return;
    }
  }
}

void WorkerRun::stop(Error why) {
  {
    MutexLock g(stopMu_);
    if (stopErr_) return;
    stopErr_ = std::move(why);
  }
  worker_->End(kGrace);
}

Error WorkerRun::stopped() {
  MutexLock g(stopMu_);
  return stopErr_;
}

void WorkerRun::cleanUp() {
  if (cleaned_) return;
  cleaned_ = true;
  finished_ = true;
  cancelWatch_();
  watchdog_.Join();
  // Tool calls still in flight see a cancelled context.
  cancelRun_();
  tasks_.Wait();
  worker_.reset();
}

// --- requests -----------------------------------------------------------------------

Error WorkerRun::nextID(int64_t id, int64_t& last, std::string_view kind) {
  if (id <= last) {
    return Error::New("the script worker sent " + std::string(kind) + " id " + std::to_string(id) +
                      " after id " + std::to_string(last));
  }
  last = id;
  return Error();
}

Error WorkerRun::handle(const WorkerRecord& r) {
  if (r.type == "call") {
    NORVEL_RETURN_IF_ERROR(call(r));
  } else if (r.type == "output") {
    if (r.item && r.item->Type != "text") {
      NORVEL_RETURN_IF_ERROR(nextID(r.id, lastRequest_, "request"));
    }
    output(r);
  } else if (r.type == "yield") {
    if (hooks_.Yield) hooks_.Yield();
  } else if (r.type == "store" || r.type == "load") {
    NORVEL_RETURN_IF_ERROR(nextID(r.id, lastRequest_, "request"));
  } else {
    return Error::New("the script worker sent a record of type " + clip(r.type, 40));
  }
  if (r.type == "store") {
    Reply rep;
    rep.id = r.id;
    Error err = hooks_.Store ? hooks_.Store(r.key, r.value) : rt_.put(r.key, r.value);
    if (err) rep.error = err.Message();
    send(std::move(rep));
  } else if (r.type == "load") {
    Reply rep;
    rep.id = r.id;
    if (hooks_.Load) {
      auto v = hooks_.Load(r.key);
      if (!v.ok()) {
        rep.error = v.error().Message();
      } else {
        rep.value = *v;
      }
    } else {
      rep.value = rt_.get(r.key);
    }
    send(std::move(rep));
  }
  return Error();
}

Error WorkerRun::call(const WorkerRecord& r) {
  NORVEL_RETURN_IF_ERROR(nextID(r.id, lastCall_, "call"));
  // The worker refuses calls past the limit itself: one that makes them
  // has been taken over.
  if (++calls_ > rt_.limits().MaxCalls) {
    return i18n::E("工具调用次数超过上限 {max}", {"max", rt_.limits().MaxCalls});
  }
  auto it = entries_.find(r.tool);
  if (it == entries_.end()) {
    return Error::New("the script worker called " + clip(r.tool, 80) + ", a tool it was not given");
  }
  if (r.args.size() > kMaxCallArguments) {
    return Error::New("the script worker sent tool arguments over 1 MiB");
  }
  const Tool* tool = it->second;
  // A call the worker waits for with nothing else to do runs here: two
  // thread switches are most of a short call's cost.
  if (r.alone) {
    send(runTool(*tool, r));
    return Error();
  }
  {
    // A worker past its calls in flight is read from again once one is
    // answered (or the run ends): what waits here is bounded.
    Registration reg = runCtx_.OnDone([this] {
      MutexLock g(callMu_);
      callRoom_.NotifyAll();
    });
    MutexLock g(callMu_);
    while (running_ + queued_.size() >= kCallsInFlight && !runCtx_.Done()) callRoom_.Wait(callMu_);
    if (runCtx_.Done()) return Error();
    if (running_ >= kCallsAtOnce) {
      queued_.emplace_back(tool, r);
      return Error();
    }
    running_++;
  }
  tasks_.Spawn("codemode-tool", [this, tool, r] { calls(tool, r); });
  return Error();
}

void WorkerRun::calls(const Tool* tool, WorkerRecord r) {
  for (;;) {
    send(runTool(*tool, r));
    MutexLock g(callMu_);
    callRoom_.NotifyAll();
    if (queued_.empty()) {
      running_--;
      return;
    }
    tool = queued_.front().first;
    r = std::move(queued_.front().second);
    queued_.pop_front();
  }
}

Reply WorkerRun::runTool(const Tool& tool, const WorkerRecord& r) {
  tools::ToolOutput out;
  auto kept = std::make_shared<std::atomic<bool>>(false);
  Gate& gate = rt_.gate();
  if (!gate.Lock(runCtx_, tool.ParallelSafe)) {
    out = runCtx_.Err();
  } else {
    if (runCtx_.Done()) {
      out = runCtx_.Err();
    } else if (!tool.Call) {
      out = Error::New("tool " + r.tool + " cannot be called");
    } else {
      try {
        out = tool.Call(tools::WithKeptMark(runCtx_, kept), r.args);
      } catch (const std::exception& e) {
        out = Error::New(e.what());
      }
    }
    gate.Unlock(tool.ParallelSafe);
  }
  Reply rep;
  rep.id = r.id;
  if (out.error) {
    rep.error = out.error.Message();
    // The script sees this much of a failed call's text.
    rep.text = std::string(utf8::PrefixBytes(out.text, kPreviewCap));
    return rep;
  }
  if (out.text.size() > kPreviewCap && rt_.SaveOutput && !kept->load()) {
    auto id = rt_.SaveOutput(runCtx_, out.text, true);
    if (id.ok()) {
      rep.note = str::Sprintf(
          "Retained oversized result from tools.%s: output_id=%s; use read_tool_output to "
          "inspect omitted fields. Retention is capped at 8 MiB; inspect complete before "
          "assuming this is the whole source.\n",
          r.tool.c_str(), id->c_str());
    } else {
      rep.note = "Partial evidence: oversized tool result could not be retained: " +
                 id.error().Message() + "\n";
    }
  }
  rep.text = std::move(out.text);
  return rep;
}

void WorkerRun::output(const WorkerRecord& r) {
  if (!r.item) return;
  const OutputItem& item = *r.item;
  if (item.Type == "text") {
    out_.Write(item.Text);
    if (hooks_.Output) hooks_.Output(item);
    return;
  }
  Reply rep;
  rep.id = r.id;
  Error err = hooks_.Output ? hooks_.Output(item)
                            : Error::New("media output is unavailable in this execution");
  if (err) rep.error = err.Message();
  send(std::move(rep));
}

void WorkerRun::send(Reply r) {
  // A worker that is gone or being ended takes no more.
  worker_->Send(runCtx_, ReplyLines(std::move(r)));
}

// --- results --------------------------------------------------------------------------

std::string WorkerRun::preview() {
  // Printed text went to the Output hook as well, whose owner shows it and
  // keeps it whole: kept here too, it would be a second copy nobody names.
  const tools::OutputSaver& saver = hooks_.Output ? tools::OutputSaver() : rt_.SaveOutput;
  auto [c, cancel] = WithTimeout(WithoutCancel(outer_), std::chrono::seconds(10));
  std::string p = tools::OutputPreview(
      c, out_.String(), std::min(rt_.limits().MaxOutput, kPreviewCap), out_.Complete, saver);
  cancel();
  return p;
}

tools::ToolOutput WorkerRun::finish(int64_t calls) {
  std::string text = preview();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) return text;
  return i18n::D("（脚本执行完成，没有输出；调用了 {calls} 次工具）", {"calls", calls});
}

}  // namespace

tools::ToolOutput Runtime::Run(const Context& ctx, std::string_view code) {
  Context pinned = snapshot(ctx);
  if (code.size() > kMaxScript) return Error::New("script exceeds 1 MiB");
  WorkerRun run(*this, *pool_, pinned);
  return run.execute(code);
}

}  // namespace norvel::codemode

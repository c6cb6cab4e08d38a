/*
 * Runs scripts on background tasks and hands their output to callers in slices. Start enters a
 * Cell in the table and spawns runCell, whose hooks collect text and media in the cell; observe
 * waits for the end, a yield or the deadline and then takes what has gathered. A cell keeps its
 * place in the table until a look finds it ended, or until FinishTurn or Close removes it. Where
 * locks nest, observeMu comes first, then the table's mu, then the cell's mu, and nobody waits for
 * a cell while holding the table's mu.
 */
#include "codemode/cells.h"

#include "tools/output.h"

namespace norvel::codemode {

namespace {

constexpr size_t kMaxScript = 1 << 20;
constexpr int64_t kMaxYield = 60000;
constexpr int64_t kMaxLimit = 24576;
constexpr size_t kMaxCells = 8;
constexpr auto kCellLifetime = std::chrono::minutes(10);
constexpr size_t kMaxMediaItems = 16;
constexpr size_t kMaxMediaBytes = 16u << 20;

Error checkBounds(int64_t yieldMs, int64_t limit) {
  if (yieldMs < 0 || yieldMs > kMaxYield) {
    return Error::New("yield_time_ms must be between 0 and 60000");
  }
  if (limit < 1 || limit > kMaxLimit) return Error::New("max_output_bytes must be between 1 and 24576");
  return Error();
}

}  // namespace

// Shared by the table, the running task and its observers, so a cell erased from the table lives
// on until the last of them lets go.
struct Cells::Cell {
  std::string id;
  Context ctx;
  CancelFunc cancel;
  Registration fromRun;  // cancels the cell when the run context ends

  Mutex observeMu;  // observers take turns
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  // Stays set until a look consumes it, so a yield made while nobody waits ends the next look at
  // once. Several yields between two looks count as one.
  bool token GUARDED_BY(mu) = false;
  tools::OutputBuffer output GUARDED_BY(mu);
  std::vector<OutputItem> media GUARDED_BY(mu);
  size_t mediaBytes GUARDED_BY(mu) = 0;
  // Not reset by a look: it covers the whole run, and runCell relies on that.
  bool hadOutput GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);

  bool ended() {
    MutexLock g(mu);
    return done;
  }
  // True when the cell ended; false when ctx ended first.
  bool waitEnded(const Context& ctx) {
    // The callback locks mu before notifying, so the wake-up cannot slip in between the loop's
    // check and its wait. It is registered before this thread takes mu.
    Registration reg = ctx.OnDone([this] {
      MutexLock g(mu);
      cv.NotifyAll();
    });
    MutexLock g(mu);
    while (!done && !ctx.Done()) cv.Wait(mu);
    return done;
  }

  Error append(const OutputItem& item) {
    MutexLock g(mu);
    hadOutput = true;
    if (item.Type == "text") {
      output.Write(item.Text);
      return Error();
    }
    // Both limits count since the last look and are inclusive: a sixteenth item or exactly 16 MiB
    // still fits. A refused item is dropped and the earlier ones stay.
    if (media.size() >= kMaxMediaItems || mediaBytes + item.URL.size() > kMaxMediaBytes) {
      return Error::New("cell media output exceeds 16 items or 16 MiB");
    }
    media.push_back(item);
    mediaBytes += item.URL.size();
    return Error();
  }
  void yield() {
    MutexLock g(mu);
    token = true;
    cv.NotifyAll();
  }
};

Cells::Cells(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

Cells::~Cells() {
  Close();
  // A cell is marked done shortly before its task returns, and the task uses this object, so the
  // tasks themselves must be waited for too.
  tasks_.Wait();
}

Result<Observation> Cells::Start(const Context& ctx, const Context& runCtx, std::string_view code,
                                 int64_t yieldMs, int64_t limit) {
  if (code.size() > kMaxScript) return Error::New("script exceeds 1 MiB");
  NORVEL_RETURN_IF_ERROR(checkBounds(yieldMs, limit));
  if (ctx.Done()) return ctx.Err();
  if (runCtx.Done()) return runCtx.Err();
  Context pinned = runtime_->snapshot(ctx);
  auto c = std::make_shared<Cell>();
  {
    MutexLock g(mu);
    // Checked under the same lock as the insertion below, so concurrent calls cannot exceed eight.
    // Cells that have ended but were not collected count as well.
    if (closed || cells.size() >= kMaxCells) {
      return Error::New(
          "code mode is closed or has 8 uncollected cells; wait or terminate existing cells");
    }
    c->id = "cell_" + std::to_string(++next);
    // Detached from the caller's cancellation, because the cell outlives the call that started it.
    // It keeps the caller's values and the pinned catalog.
    auto lifetime = WithTimeout(WithoutCancel(pinned), kCellLifetime);
    c->ctx = lifetime.first;
    c->cancel = lifetime.second;
    // Captures only the cancel function; capturing c would let a registration stored in the cell
    // keep that cell alive.
    c->fromRun = runCtx.OnDone([cancel = lifetime.second] { cancel(); });
    {
      MutexLock cg(c->mu);
      c->output.Complete = true;
    }
    cells[c->id] = c;
  }
  // The code is copied because the view may not outlive this call, while the task does.
  tasks_.Spawn("codemode-cell", [this, c, code = std::string(code)]() mutable {
    runCell(c, std::move(code));
  });
  return observe(c, ctx, yieldMs, static_cast<size_t>(limit));
}

void Cells::runCell(const std::shared_ptr<Cell>& c, std::string code) {
  Hooks hooks;
  Cell* cell = c.get();
  hooks.Output = [cell](const OutputItem& item) { return cell->append(item); };
  hooks.Yield = [cell] { cell->yield(); };
  tools::ToolOutput out = runtime_->Run(WithHooks(c->ctx, hooks), code);
  {
    MutexLock g(c->mu);
    // The run's own text is used only when the script emitted nothing itself: "return 'ninth'"
    // shows "ninth", but after a text() call the returned text is left out.
    if (!c->hadOutput && !out.text.empty()) c->output.Write(out.text);
    c->err = out.error;
  }
  c->fromRun.Stop();
  c->cancel();
  MutexLock g(c->mu);
  // Set last, so whoever sees done also finds the final output and the error in place.
  c->done = true;
  c->cv.NotifyAll();
}

Result<Observation> Cells::observe(const std::shared_ptr<Cell>& c, const Context& ctx,
                                   int64_t yieldMs, size_t limit) {
  // Held for the whole look, so two observers cannot split one stretch of output. The table is
  // checked afterwards, since the previous observer may have collected the cell.
  MutexLock turn(c->observeMu);
  {
    MutexLock g(mu);
    auto it = cells.find(c->id);
    if (it == cells.end() || it->second != c) return Error::New("cell has already been collected");
  }
  TimePoint deadline = Clock::now() + Millis(yieldMs);
  Registration reg = ctx.OnDone([cell = c.get()] {
    MutexLock g(cell->mu);
    cell->cv.NotifyAll();
  });
  std::string text;
  bool complete = true;
  Observation obs;
  obs.ID = c->id;
  bool ended = false;
  {
    MutexLock g(c->mu);
    while (!c->done && !c->token && !ctx.Done() && Clock::now() < deadline) {
      c->cv.WaitUntil(c->mu, deadline);
    }
    // A cell that has ended is still reported even if ctx ended too, so its output is not lost.
    if (!c->done && ctx.Done()) {
      g.Unlock();
      // The cell stays in the table, ended, until it is collected or the
      // turn finishes.
      c->cancel();
      return ctx.Err();
    }
    ended = c->done;
    if (!ended) c->token = false;
    text = c->output.String();
    complete = c->output.Complete;
    obs.Media = std::move(c->media);
    c->media.clear();
    c->mediaBytes = 0;
    c->output = tools::OutputBuffer();
    c->output.Complete = true;
    if (ended) obs.Error = c->err;
  }
  if (ended) {
    MutexLock g(mu);
    auto it = cells.find(c->id);
    if (it != cells.end() && it->second == c) cells.erase(it);
  }
  obs.Running = !ended;
  obs.Text = tools::OutputPreview(ctx, text, limit, complete, runtime_->SaveOutput);
  while (!obs.Text.empty() && obs.Text.back() == '\n') obs.Text.pop_back();
  return obs;
}

Result<Observation> Cells::Wait(const Context& ctx, const std::string& id, int64_t yieldMs,
                                int64_t limit, bool terminate) {
  NORVEL_RETURN_IF_ERROR(checkBounds(yieldMs, limit));
  std::shared_ptr<Cell> c;
  {
    MutexLock g(mu);
    auto it = cells.find(id);
    if (it == cells.end()) {
      return Error::New("cell_id is unknown, already collected, or belongs to another session");
    }
    c = it->second;
  }
  if (terminate) {
    c->cancel();
    // Once the cell is done, the look below returns at once with the final output, even with a
    // yield of 0.
    if (!c->waitEnded(ctx)) return ctx.Err();
  }
  return observe(c, ctx, yieldMs, static_cast<size_t>(limit));
}

void Cells::CancelAll() {
  MutexLock g(mu);
  for (auto& [id, c] : cells) c->cancel();
}

void Cells::endAll(const std::vector<std::shared_ptr<Cell>>& list) {
  for (const auto& c : list) c->waitEnded(Context::Background());
}

void Cells::waitEnded(const std::string& id) {
  std::shared_ptr<Cell> c;
  {
    MutexLock g(mu);
    auto it = cells.find(id);
    if (it == cells.end()) return;
    c = it->second;
  }
  c->waitEnded(Context::Background());
}

int Cells::FinishTurn() {
  std::vector<std::shared_ptr<Cell>> taken;
  int running = 0;
  {
    MutexLock g(mu);
    for (auto& [id, c] : cells) {
      // Asked before cancelling, so a cell stopped by this very call still counts as running.
      if (!c->ended()) running++;
      c->cancel();
      taken.push_back(c);
    }
  }
  endAll(taken);
  MutexLock g(mu);
  for (const auto& c : taken) {
    // An observer may have collected the cell during the wait, so each entry is checked again.
    // Cells started meanwhile are not in the taken list and stay.
    auto it = cells.find(c->id);
    if (it != cells.end() && it->second == c) cells.erase(it);
  }
  return running;
}

void Cells::Close() {
  std::vector<std::shared_ptr<Cell>> taken;
  {
    MutexLock g(mu);
    // Set in the same locked section that gathers the cells, so no cell can be added afterwards
    // and the table can simply be cleared. A second call, such as the destructor's, finds it
    // empty.
    closed = true;
    for (auto& [id, c] : cells) {
      c->cancel();
      taken.push_back(c);
    }
  }
  endAll(taken);
  MutexLock g(mu);
  cells.clear();
}

}  // namespace norvel::codemode

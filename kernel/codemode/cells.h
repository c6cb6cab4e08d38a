// Cells: every exec call starts a script run on a task of its own; exec
// returns after a short yield with what the script printed so far, and wait
// calls collect more of it, or its end. A turn's end and interruptions
// cancel cells.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "codemode/runtime.h"

namespace norvel::codemode {

// One look at a cell.
struct Observation {
  std::string ID;
  bool Running = false;
  // Printed since the previous look, as a preview.
  std::string Text;
  std::vector<OutputItem> Media;
  // The run's error, once the cell has ended.
  norvel::Error Error;
};

class Cells {
 public:
  explicit Cells(std::shared_ptr<Runtime> runtime);
  ~Cells();
  Cells(const Cells&) = delete;
  Cells& operator=(const Cells&) = delete;

  // ctx carries the values the script's tool calls need; runCtx's end
  // cancels the cell.
  Result<Observation> Start(const Context& ctx, const Context& runCtx, std::string_view code,
                            int64_t yieldMs, int64_t limit) EXCLUDES(mu);
  Result<Observation> Wait(const Context& ctx, const std::string& id, int64_t yieldMs,
                           int64_t limit, bool terminate) EXCLUDES(mu);
  // Cancels every cell; nothing is waited for or removed.
  void CancelAll() EXCLUDES(mu);
  // Cancels and removes every cell; the number that were still running.
  int FinishTurn() EXCLUDES(mu);
  void Close() EXCLUDES(mu);

  const std::shared_ptr<Runtime>& runtime() const { return runtime_; }

 private:
  friend struct CellsTestPeer;
  struct Cell;
  Result<Observation> observe(const std::shared_ptr<Cell>& c, const Context& ctx,
                              int64_t yieldMs, size_t limit) EXCLUDES(mu);
  void runCell(const std::shared_ptr<Cell>& c, std::string code);
  // Cancels and waits for the given cells (mu not held).
  static void endAll(const std::vector<std::shared_ptr<Cell>>& cells);
  // Waits for a cell in the table to end, without looking at it.
  void waitEnded(const std::string& id) EXCLUDES(mu);

  std::shared_ptr<Runtime> runtime_;
  Mutex mu;
  std::map<std::string, std::shared_ptr<Cell>> cells GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  std::atomic<int64_t> next{0};
  TaskGroup tasks_;
};

}  // namespace norvel::codemode

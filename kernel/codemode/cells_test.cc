// Cells: starting, observing, collecting, cancelling and their limits.
#include "codemode/cells.h"

#include "base/strings.h"
#include "base/sync.h"
#include "codemode/test_util.h"
#include "i18n/i18n.h"

namespace norvel::codemode {

struct CellsTestPeer {
  // Waits for a cell's end without looking at it.
  static void WaitEnded(Cells& cells, const std::string& id) { cells.waitEnded(id); }
};

namespace {

constexpr int64_t kLong = 20000;  // a yield that only the cell's end cuts short

class CellsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale("en");
    rt = std::make_shared<Runtime>(TestLimits());
    cells = std::make_unique<Cells>(rt);
  }

  Observation start(std::string_view code, int64_t yieldMs = kLong, int64_t limit = 24576,
                    const Context& ctx = Context::Background(),
                    const Context& run = Context::Background()) {
    auto r = cells->Start(ctx, run, code, yieldMs, limit);
    EXPECT_TRUE(r.ok()) << code << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : Observation();
  }
  Observation wait(const std::string& id, int64_t yieldMs = kLong, bool terminate = false) {
    auto r = cells->Wait(Context::Background(), id, yieldMs, 24576, terminate);
    EXPECT_TRUE(r.ok()) << id << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : Observation();
  }

  // A tool whose calls return once the test opens the gate (or their run
  // ends): a cell that awaits it is running until then, however slow the
  // machine.
  Tool gateTool() {
    return FakeTool("gate", true, nullptr, [this](const Context& ctx, std::string_view) {
      gate.Wait(ctx);
      return tools::ToolOutput("open");
    });
  }

  std::shared_ptr<Runtime> rt;
  std::unique_ptr<Cells> cells;
  Event gate;
};

TEST_F(CellsTest, EndedCellsReportTheirOutput) {
  rt->UpdateTools({FakeTool("t", true, nullptr, nullptr)});
  auto o = start("await tools.t({})");
  EXPECT_EQ(o.ID, "cell_1");
  EXPECT_FALSE(o.Running);
  EXPECT_EQ(o.Text, "(Script finished with no output; made 1 tool calls)");
  EXPECT_FALSE(o.Error);
  o = start("await tools.t({}); text('only this')");
  EXPECT_EQ(o.ID, "cell_2");
  EXPECT_EQ(o.Text, "only this");
  o = start("text('partial'); throw new Error('bad')");
  EXPECT_EQ(o.Text, "partial");
  EXPECT_EQ(o.Error.Message(), "The script threw an exception: Error: bad");
  // Collected cells are gone.
  EXPECT_EQ(cells->Wait(Context::Background(), "cell_1", 0, 10, false).error().Message(),
            "cell_id is unknown, already collected, or belongs to another session");
}

TEST_F(CellsTest, LooksTakeWhatWasPrintedSince) {
  rt->UpdateTools({gateTool()});
  auto o = start("text('a'); yield_control(); await tools.gate({}); text('b')");
  EXPECT_EQ(o.Text, "a");
  EXPECT_TRUE(o.Running);
  gate.Set();
  o = wait(o.ID);
  EXPECT_EQ(o.Text, "b");
  EXPECT_FALSE(o.Running);
  EXPECT_EQ(cells->Wait(Context::Background(), o.ID, 0, 10, false).error().Message(),
            "cell_id is unknown, already collected, or belongs to another session");
  // A yield of 0 returns at once with what is there.
  o = start("await new Promise(r => setTimeout(r, 60000))", 0);
  EXPECT_TRUE(o.Running);
  EXPECT_EQ(o.Text, "");
  EXPECT_EQ(cells->FinishTurn(), 1);
}

TEST_F(CellsTest, TerminateAndCancelledObservers) {
  auto o = start(
      "text('so far'); yield_control(); for (;;) { await new Promise(r => setTimeout(r, 10)) }");
  ASSERT_TRUE(o.Running);
  EXPECT_EQ(o.Text, "so far");
  // A look whose yield runs out sees the cell still running.
  o = wait(o.ID, 100);
  ASSERT_TRUE(o.Running);
  EXPECT_EQ(o.Text, "");
  o = wait(o.ID, kLong, true);
  EXPECT_FALSE(o.Running);
  EXPECT_TRUE(o.Error.Is(Canceled())) << o.Error.Message();

  // An observer whose context ends cancels the cell, which stays until the
  // turn finishes.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  o = start("for (;;) { await new Promise(r => setTimeout(r, 10)) }", 0);
  auto r = cells->Wait(ctx, o.ID, kLong, 100, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Canceled()));
  auto again = cells->Wait(Context::Background(), o.ID, kLong, 100, false);
  ASSERT_TRUE(again.ok());  // it ended; this look collects it
  EXPECT_FALSE(again->Running);
}

TEST_F(CellsTest, TheRunContextCancelsTheCell) {
  auto [run, cancel] = WithCancel(Context::Background());
  auto o = start("for (;;) {}", 100, 24576, Context::Background(), run);
  ASSERT_TRUE(o.Running);
  cancel();
  o = wait(o.ID);
  EXPECT_FALSE(o.Running);
  EXPECT_TRUE(o.Error.Is(Canceled()));
  EXPECT_EQ(cells->Start(Context::Background(), run, "1", 0, 10).error(), Canceled());
}

// On a machine with more to run than it has cores, a script that never
// ends is stopped at its budget on the clock, long before the longest yield
// of its exec, having had less CPU than the budget.
TEST_F(CellsTest, ABusyScriptStopsAtItsBudgetOnABusyMachine) {
  rt = std::make_shared<Runtime>(ShortBudget());
  cells = std::make_unique<Cells>(rt);
  Duration cpu0 = ReapedCPU();
  Observation o;
  {
    BusyLoops load(2);
    o = start("for (;;) {}", 60000);
  }
  EXPECT_FALSE(o.Running);
  EXPECT_EQ(o.Error.Message(), "The script ran longer than 1s and was stopped");
  Duration cpu = ReapedCPU() - cpu0;
  EXPECT_LT(cpu, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count() << " ms";
}

TEST_F(CellsTest, EightCellsAtMost) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; i++) ids.push_back(start("await new Promise(r => setTimeout(r, 60000))", 0).ID);
  auto r = cells->Start(Context::Background(), Context::Background(), "1", 0, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "code mode is closed or has 8 uncollected cells; wait or terminate existing cells");
  // Terminating one collects it and makes room.
  wait(ids[0], kLong, true);
  EXPECT_EQ(start("return 'ninth'").Text, "ninth");
  EXPECT_EQ(cells->FinishTurn(), 7);
  EXPECT_EQ(start("return 1").ID, "cell_10");
}

TEST_F(CellsTest, FinishTurnCountsOnlyRunningCells) {
  rt->UpdateTools({gateTool()});
  start("await new Promise(r => setTimeout(r, 60000))", 0);
  auto ended = start("text('x'); yield_control(); await tools.gate({})");
  ASSERT_TRUE(ended.Running);
  gate.Set();
  CellsTestPeer::WaitEnded(*cells, ended.ID);
  EXPECT_EQ(cells->FinishTurn(), 1);
  EXPECT_EQ(cells->Wait(Context::Background(), ended.ID, 0, 10, false).error().Message(),
            "cell_id is unknown, already collected, or belongs to another session");
  EXPECT_EQ(cells->FinishTurn(), 0);
}

TEST_F(CellsTest, BoundsAndClosing) {
  struct Case {
    std::string code;
    int64_t yield, limit;
    std::string error;
  } cases[] = {
      {std::string((1 << 20) + 1, ' '), 0, 10, "script exceeds 1 MiB"},
      {"1", -1, 10, "yield_time_ms must be between 0 and 60000"},
      {"1", 60001, 10, "yield_time_ms must be between 0 and 60000"},
      {"1", 0, 0, "max_output_bytes must be between 1 and 24576"},
      {"1", 0, 24577, "max_output_bytes must be between 1 and 24576"},
  };
  for (const auto& c : cases) {
    auto r = cells->Start(Context::Background(), Context::Background(), c.code, c.yield, c.limit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(cells->Wait(Context::Background(), "cell_1", 60001, 10, false).error().Message(),
            "yield_time_ms must be between 0 and 60000");
  start("await new Promise(r => setTimeout(r, 60000))", 0);
  cells->Close();
  EXPECT_EQ(cells->Start(Context::Background(), Context::Background(), "1", 0, 10).error().Message(),
            "code mode is closed or has 8 uncollected cells; wait or terminate existing cells");
}

// A long text is kept once, by the look that shows it, never again by the
// run that printed it.
TEST_F(CellsTest, TextPreviewAndItsCap) {
  std::vector<size_t> kept;
  rt->SaveOutput = [&](const Context&, std::string_view text, bool complete) -> Result<std::string> {
    kept.push_back(text.size());
    return std::string(complete ? "whole" : "cut") + std::to_string(text.size());
  };
  auto o = start("text('y'.repeat(100))", kLong, 10);
  EXPECT_TRUE(str::HasPrefix(o.Text, "yyyyyyyyyy\n[output truncated]\nPartial output")) << o.Text;
  EXPECT_TRUE(str::Contains(o.Text, "output_id=whole101; retained_complete=true")) << o.Text;
  // More than 8 MiB in one observation period: the rest is dropped and the
  // copy is marked incomplete.
  o = start("for (let i = 0; i < 9; i++) text('z'.repeat(1 << 20))", kLong, 100);
  // A run stopped early (by its budget, say) would keep less than the cap.
  EXPECT_FALSE(o.Error) << o.Error.Message();
  EXPECT_TRUE(str::Contains(o.Text, "output_id=cut8388608; retained_complete=false")) << o.Text;
  EXPECT_EQ(kept, (std::vector<size_t>{101, 8388608}));
}

TEST_F(CellsTest, MediaPerObservation) {
  // Checking megabytes of media takes a slow build past the usual budget.
  Limits l = TestLimits();
  l.Budget = std::chrono::seconds(60);
  rt = std::make_shared<Runtime>(l);
  rt->UpdateTools({gateTool()});
  cells = std::make_unique<Cells>(rt);
  // A 512 KiB image fits sixteen times; the seventeenth is refused and the
  // count starts again after the look.
  std::string script =
      "const url = 'data:image/png;base64,' + 'A'.repeat(1 << 19);\n"
      "let refused = '';\n"
      "for (let i = 0; i < 17; i++) { try { image(url) } catch (e) { refused = e.message } }\n"
      "text(refused); yield_control(); await tools.gate({});\n"
      "image(url); generatedImage({data: 'AAAA', mimeType: 'image/png'})";
  auto o = start(script);
  EXPECT_FALSE(o.Error) << o.Error.Message();
  EXPECT_EQ(o.Text, "cell media output exceeds 16 items or 16 MiB");
  EXPECT_EQ(o.Media.size(), 16u);
  gate.Set();
  o = wait(o.ID);
  EXPECT_FALSE(o.Error) << o.Error.Message();
  ASSERT_EQ(o.Media.size(), 2u);
  EXPECT_EQ(o.Media[1].Type, "generatedImage");
  EXPECT_EQ(o.Media[1].URL, "data:image/png;base64,AAAA");
  // 16 MiB of URLs in fewer items.
  o = start(
      "const url = 'data:image/png;base64,' + 'A'.repeat(6 << 20); image(url); image(url); "
      "try { image(url) } catch (e) { return e.message }");
  EXPECT_FALSE(o.Error) << o.Error.Message();
  EXPECT_EQ(o.Text, "cell media output exceeds 16 items or 16 MiB");
  EXPECT_EQ(o.Media.size(), 2u);
}

TEST_F(CellsTest, ACellKeepsTheCatalogItStartedWith) {
  rt->UpdateTools({FakeTool("first", true, nullptr, nullptr)});
  auto o = start("text(Object.keys(tools)); yield_control(); await new Promise(r => setTimeout(r, 200)); "
                 "return Object.keys(tools)");
  rt->UpdateTools({FakeTool("second", true, nullptr, nullptr)});
  o = wait(o.ID);
  EXPECT_EQ(o.Text, "[\"first\"]");
  EXPECT_EQ(start("return Object.keys(tools)").Text, "[\"second\"]");
}

}  // namespace
}  // namespace norvel::codemode

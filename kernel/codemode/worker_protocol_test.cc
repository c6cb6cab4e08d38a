// The kernel against a worker that does not keep to the protocol, as one
// taken over through its engine would not: whatever it sends, the kernel's
// memory stays bounded, no more tool calls run than a run may make, and the
// run ends with a clear error.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/sanitized.h"
#include "base/sync.h"
#include "base/task.h"
#include "codemode/runtime.h"
#include "codemode/test_util.h"
#include "codemode/worker.h"
#include "i18n/i18n.h"
#include "sqlite/temp_dir.h"
#include "testing/paths.h"

namespace norvel::codemode {
namespace {

// A sanitized kernel keeps freed memory in its quarantine: its resident size
// says nothing of what the kernel holds.
#ifdef NORVEL_SANITIZED
constexpr bool kPeakShowsTheKernel = false;
#else
constexpr bool kPeakShowsTheKernel = true;
#endif

// Far below what holding every call of a flood takes (hundreds of MiB), far
// above what the calls in flight take.
constexpr size_t kPeakGrowthBound = size_t(96) << 20;

size_t peakResident() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
// The peak from now on starts at what is resident now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class WorkerProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale("en");
    SetWorkerProgram(testenv::programPath("stand_in_worker"));
  }
  void TearDown() override { SetWorkerProgram(""); }

  // A runtime whose one tool counts its calls and answers body's text.
  std::shared_ptr<Runtime> runtime(std::function<tools::ToolOutput(const Context&)> body = {}) {
    auto rt = std::make_shared<Runtime>(TestLimits());
    rt->UpdateTools(
        {FakeTool("t", true, nullptr, [this, body](const Context& ctx, std::string_view) {
          calls++;
          return body ? body(ctx) : tools::ToolOutput("ok");
        })});
    return rt;
  }

  std::atomic<int> calls{0};
};

TEST_F(WorkerProtocolTest, ABrokenProtocolEndsTheRun) {
  struct Case {
    std::string name;
    std::string code;
    std::string error;
    int maxCalls;
    int minCalls;
  } cases[] = {
      {"a flood of calls that never reads a reply", "flood 3000000 0",
       "The script couldn't run: Tool calls exceeded the limit of 200", 200, 0},
      {"the 201st call", "calls 201",
       "The script couldn't run: Tool calls exceeded the limit of 200", 200, 200},
      {"an unknown tool", "unknown",
       "The script couldn't run: the script worker called not_given, a tool it was not given", 0,
       0},
      {"an id used twice", "twice",
       "The script couldn't run: the script worker sent call id 1 after id 1", 1, 1},
      {"garbage", "garbage", "The script couldn't run: the script worker sent this is no record", 0,
       0},
      {"a record of no known type", "record",
       "The script couldn't run: the script worker sent a record of type exec", 0, 0},
  };
  for (const auto& c : cases) {
    calls = 0;
    auto rt = runtime();
    size_t before = ResidentBytes();
    resetPeak();
    auto out = rt->Run(Context::Background(), c.code);
    EXPECT_EQ(out.error.Message(), c.error) << c.name;
    EXPECT_LE(calls.load(), c.maxCalls) << c.name;
    EXPECT_GE(calls.load(), c.minCalls) << c.name;
    if (kPeakShowsTheKernel) {
      EXPECT_LT(peakResident(), before + kPeakGrowthBound) << c.name;
    }
  }
  // A worker that keeps to the protocol runs as before.
  SetWorkerProgram("");
  calls = 0;
  auto rt = runtime();
  auto out =
      rt->Run(Context::Background(),
              "let n = 0; for (let i = 0; i < 200; i++) { await tools.t({}); n++ } "
              "await Promise.all(Array.from({length: 40}, () => tools.t({}).catch(e => n++))); "
              "return n");
  EXPECT_EQ(out.text, "240") << out.error.Message();
  EXPECT_EQ(calls.load(), 200);
}

// Status of the stand-in's flood: the calls it wrote whole and whether a
// write of the next one waits.
struct FloodStatus {
  size_t written = 0;
  bool waiting = false;
};
FloodStatus floodStatus(const std::string& path) {
  std::ifstream f(path);
  FloodStatus s;
  int w = 0;
  f >> s.written >> w;
  s.waiting = w == 1;
  return s;
}

// While the calls in flight wait, the kernel takes no more from the worker,
// whose writes then wait; once they are answered the flood goes on to its
// end. The worker follows each call with a yield, which the kernel hands
// on as it reads it: it has then taken no more calls than have ended and
// those it may hold unanswered.
TEST_F(WorkerProtocolTest, AWorkerWithAllItsCallsInFlightIsNotRead) {
  Event release;
  Probe probe;
  std::atomic<int> ended{0};
  auto rt = runtime([&](const Context& ctx) {
    probe.enter(false);
    release.Wait(ctx);
    probe.leave(false);
    ended++;
    return tools::ToolOutput("ok");
  });
  std::atomic<int> read{0};
  std::atomic<int> readAhead{0};
  Hooks hooks;
  hooks.Yield = [&] {
    int n = ++read;
    if (n > ended.load() + static_cast<int>(kCallsInFlight)) readAhead = n;
  };
  sqlite::TempDir dir;
  const std::string status = dir / "status";
  const int flood = 150;
  size_t before = ResidentBytes();
  resetPeak();
  tools::ToolOutput out;
  auto [running, done] = WithCancel(Context::Background());
  Task t = Spawn("flood", [&, done = done] {
    out = rt->Run(WithHooks(Context::Background(), hooks),
                  "flood " + std::to_string(flood) + " 1000000 " + status);
    done();
  });
  // Eight calls run and the queue behind them is full; the worker's write
  // of a call after the next one then waits for good.
  ASSERT_TRUE(probe.waitActive(8)) << out.error.Message();
  FloodStatus s;
  // The bound only keeps a broken kernel from hanging the test.
  for (TimePoint give = Clock::now() + std::chrono::seconds(60); Clock::now() < give;) {
    s = floodStatus(status);
    if ((s.waiting && s.written > kCallsInFlight &&
         read.load() >= static_cast<int>(kCallsInFlight)) ||
        running.Done() || readAhead.load() != 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(running.Done()) << out.error.Message();
  EXPECT_EQ(readAhead.load(), 0);
  EXPECT_LE(s.written, kCallsInFlight + 2);
  release.Set();
  t.Join();
  EXPECT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.text, "(Script finished with no output; made 150 tool calls)");
  EXPECT_EQ(calls.load(), flood);
  EXPECT_EQ(read.load(), flood);
  EXPECT_EQ(probe.maxActive, 8);
  EXPECT_EQ(readAhead.load(), 0);
  if (kPeakShowsTheKernel) {
    EXPECT_LT(peakResident(), before + kPeakGrowthBound);
  }
}

}  // namespace
}  // namespace norvel::codemode

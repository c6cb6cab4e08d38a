// What a user feels of the agent core: the kernel's cost per turn and per
// streamed delta, and many sessions streaming at once, against the loopback
// fake model service.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/session.h"
#include "base/ids.h"
#include "base/task.h"
#include "store/store.h"
#include "testing/fake_model.h"

namespace norvel::agent {
namespace {

// Counts what a host would receive; answers no request.
class CountingEmitter : public Emitter {
 public:
  void Notify(std::string_view, const std::string& params) override {
    frames++;
    bytes += params.size();
  }
  Result<protocol::ApprovalResponse> RequestApproval(
      const Context&, const protocol::ApprovalRequestParams&) override {
    return protocol::ApprovalResponse{true, ""};
  }
  Result<protocol::BrowserResult> RequestBrowser(const Context&,
                                                 const protocol::BrowserRequestParams&) override {
    return Error::New("unsupported");
  }
  Result<protocol::ComputerResult> RequestComputer(
      const Context&, const protocol::ComputerRequestParams&) override {
    return Error::New("unsupported");
  }
  Result<std::string> RequestSchedule(const Context&,
                                      const protocol::ScheduleRequestParams&) override {
    return Error::New("unsupported");
  }
  Result<protocol::UserInputResponse> RequestUserInput(
      const Context&, const protocol::UserInputRequestParams&) override {
    return Error::New("unsupported");
  }
  std::atomic<int64_t> frames{0}, bytes{0};
};

struct Fixture {
  Fixture() {
    root = std::filesystem::temp_directory_path() / ("norvel-bench-" + ids::WithNanos(""));
    std::filesystem::create_directories(root);
    server.Start();
  }
  ~Fixture() {
    server.Stop();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::shared_ptr<Session> open(bool persistent) {
    if (persistent && !db) db = std::move(store::Store::Open(root.string())).value();
    protocol::SessionStartParams p;
    p.Model.BaseURL = server.BaseURL();
    p.Model.Model = "bench-model";
    p.Locale = "en";
    auto s = Session::New(Context::Background(), ids::WithNanos("s_"), p, StaticKey("k"),
                          {WithScratchRoot((root / "scratch").string())});
    if (persistent) (*s)->SetPersistence(db.get());
    return *s;
  }
  void turn(Session& s, Emitter& em, const std::string& text) {
    protocol::TurnStartParams tp;
    tp.SessionID = s.ID();
    tp.Text = text;
    auto shared = std::shared_ptr<Emitter>(&em, [](Emitter*) {});
    s.RunRequest(Context::Background(), ids::WithNanos("t_"), tp, shared);
  }
  std::filesystem::path root;
  fake::ModelServer server;
  std::unique_ptr<store::Store> db;
};

fake::Reply answer(int deltas) {
  std::vector<std::string> pieces(static_cast<size_t>(deltas), "tok ");
  return fake::chat::Text(pieces);
}

// One short turn: user input, one model call, the answer, the checkpoint.
void BM_TurnOverhead(benchmark::State& state) {
  Fixture f;
  bool persistent = state.range(0) != 0;
  f.server.SetDefault(answer(3));
  CountingEmitter em;
  std::shared_ptr<Session> s;
  for (auto _ : state) {
    // A fresh session each time, so the history does not grow.
    state.PauseTiming();
    if (s) s->Close();
    s = f.open(persistent);
    state.ResumeTiming();
    f.turn(*s, em, "hello");
  }
  state.counters["frames/turn"] =
      benchmark::Counter(static_cast<double>(em.frames.load()), benchmark::Counter::kAvgIterations);
  s->Close();
}
BENCHMARK(BM_TurnOverhead)->Arg(0)->Arg(1)->ArgNames({"store"})->Unit(benchmark::kMillisecond);

// A long streamed answer: the cost per delta, items and notifications
// included.
void BM_StreamedDelta(benchmark::State& state) {
  Fixture f;
  auto s = f.open(false);
  int deltas = static_cast<int>(state.range(0));
  f.server.SetDefault(answer(deltas));
  CountingEmitter em;
  for (auto _ : state) f.turn(*s, em, "stream please");
  state.SetItemsProcessed(state.iterations() * deltas);
  s->Close();
}
BENCHMARK(BM_StreamedDelta)->Arg(1000)->Unit(benchmark::kMillisecond);

// Fifty sessions, each streaming a turn at the same time.
void BM_FiftySessionsStreaming(benchmark::State& state) {
  Fixture f;
  constexpr int kSessions = 50;
  constexpr int kDeltas = 200;
  f.server.SetDefault(answer(kDeltas));
  bool persistent = state.range(0) != 0;
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < kSessions; i++) sessions.push_back(f.open(persistent));
  CountingEmitter em;
  for (auto _ : state) {
    TaskGroup g;
    for (auto& s : sessions) {
      g.Spawn("bench-turn", [&f, &em, s] { f.turn(*s, em, "go"); });
    }
    g.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kSessions * kDeltas);
  for (auto& s : sessions) s->Close();
}
BENCHMARK(BM_FiftySessionsStreaming)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"store"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// An answer that runs past the cap: how much memory the turn takes beyond
// the capped text it keeps (the peak resident size grows by that much).
void BM_OversizedAnswer(benchmark::State& state) {
  Fixture f;
  auto s = f.open(true);
  const std::string piece(4 << 20, 'x');
  CountingEmitter em;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> pieces;
    for (int i = 0; i < 20; i++) pieces.push_back(fake::chat::TextChunk(piece));
    f.server.Enqueue(fake::chat::Stream(std::move(pieces)));
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    state.ResumeTiming();
    f.turn(*s, em, "say a lot");
    state.PauseTiming();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    state.counters["peakGrowthMiB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024;
    state.ResumeTiming();
  }
  state.counters["keptMiB"] = 64;
  s->Close();
}
BENCHMARK(BM_OversizedAnswer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvel::agent

BENCHMARK_MAIN();

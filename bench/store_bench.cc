// Session store on large files: listing, loading, searching and recording
// usage.
//
//   store_bench --benchmark_filter=List    listing 5,000 sessions (no bodies read)
//   Load10k                                 loading a session of 10,000 messages
//   SearchFirstBatch / SearchWhole          a search over 5,000 sessions, 100 MB of messages
//   RecordUsage                             one RecordUsage call while the writer is busy
//   SaveLongChat/grow:0|1                   saving a 600 KB history unchanged but for its time,
//                                           or one message longer (a turn's checkpoints)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <random>

#include "base/json.h"
#include "sqlite/sqlite.h"
#include "sqlite/temp_dir.h"
#include "store/store.h"

namespace norvel::store {
namespace {

constexpr int kSessions = 5000;
constexpr int kMessagesPerSession = 20;
constexpr size_t kMessageBytes = 1000;  // 5,000 x 20 x ~1 KB = ~100 MB
// Multiples of 166 from 0 to 4980. Session 166 also has a message match (166 % 333 == 166), and it
// is the only overlap, so 31 + 15 - 1 = 45 different sessions contain the needle, fewer than the
// 50 passed to the searches.
constexpr int kTitleEvery = 166;        // 31 title matches
constexpr int kBodyEvery = 333;         // 15 message matches

const Context bg = Context::Background();

// Some words are multi-byte UTF-8, so byte counts and character counts differ in the generated
// text.
const char* kWords[] = {
    "the",     "agent",   "reads",    "files", "and",      "writes", "a",       "summary",
    "of",      "every",   "change",   "model", "tool",     "call",   "result",  "in",
    "project", "folder",  "config",   "build", "test",     "run",    "output",  "error",
    "Straße",  "日本語",  "Ελληνικά", "naïve", "café",     "über",   "review",  "plan",
    "step",    "context", "window",   "token", "response", "user",   "request", "queue",
};

// Joins random words until the text has at least the given number of bytes. The size is checked
// before a word is added, so the result can run over by part of a separator and word. About one
// separator in 17 ends a sentence and a line.
std::string Text(std::mt19937& rng, size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out += rng() % 17 == 0 ? ".\n" : " ";
    out += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
  }
  return out;
}

// Builds the JSON array stored as a session's messages, with roles alternating from "user". With
// withNeedle, just the message at index count / 2 gets the search word: index 10 of 20.
std::string Messages(std::mt19937& rng, int count, size_t bytes, bool withNeedle) {
  json::Writer w;
  w.BeginArray();
  for (int i = 0; i < count; i++) {
    std::string content = Text(rng, bytes);
    if (withNeedle && i == count / 2) content.insert(content.size() / 2, " Zephyrine ");
    w.BeginObject();
    w.Key("ID").String("m_" + std::to_string(i));
    w.Key("Role").String(i % 2 == 0 ? "user" : "assistant");
    w.Key("Content").String(content);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// One data directory for the whole run, filled once.
struct Fixture {
  // Declared before the store, so it is destroyed after it and the directory outlives the open
  // database.
  sqlite::TempDir dir;
  std::unique_ptr<Store> st;
  // Size of the messages JSON of the kSessions generated sessions; the "big" row is not added.
  size_t bodyBytes = 0;

  // Opening and closing a Store first leaves a sessions.db with its tables, which the INSERT below
  // relies on. The rows then go in through plain SQLite, without Store::Save.
  Fixture() {
    { auto created = Store::Open(dir.path()); }
    auto db = sqlite::Db::Open(dir.path() + "/sessions.db");
    // The fixed seed gives the same text on every run, which keeps results comparable.
    std::mt19937 rng(42);
    {
      // One transaction spans all the inserts; otherwise SQLite would commit each of the 5,001
      // rows separately.
      auto tx = sqlite::Tx::Begin(bg, **db);
      auto ins = (*db)->Prepare(
          "INSERT INTO sessions (id, title, created_at, updated_at, workdir, model, turn_count, "
          "config, messages) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      for (int i = 0; i < kSessions; i++) {
        std::string title = i % kTitleEvery == 0 ? "Notes on Zephyrine " + std::to_string(i)
                                                 : "Session " + std::to_string(i);
        std::string messages =
            Messages(rng, kMessagesPerSession, kMessageBytes, i % kBodyEvery == kBodyEvery / 2);
        bodyBytes += messages.size();
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        ins->Reset();
        (void)ins->BindAll("s_" + std::to_string(i), title, int64_t{1700000000000} + i,
                           int64_t{1700000000000} + i, "/home/user/project" + std::to_string(i),
                           "model-a", int64_t{10}, "{}", messages);
        (void)ins->Exec(bg);
      }
      ins->Reset();
      (void)ins->BindAll("big", "Big", int64_t{1}, int64_t{1}, "/big", "model-a", int64_t{5000},
                         "{}", Messages(rng, 10000, 300, false));
      (void)ins->Exec(bg);
      (void)tx->Commit(bg);
    }
    // The statement and the transaction ended with the scope above, so the connection closes with
    // nothing pending before the Store opens the file.
    db->reset();
    st = std::move(Store::Open(dir.path())).value();
  }
};

// Filled on the first call. The benchmarks call it ahead of their timed loops, so the setup is not
// measured, and a run filtered to others skips it.
Fixture& Data() {
  static Fixture f;
  return f;
}

void BM_List(benchmark::State& state) {
  Store& st = *Data().st;
  size_t n = 0;
  for (auto _ : state) {
    auto list = st.List(bg);
    n = list->size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["sessions"] = static_cast<double>(n);
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

void BM_Load10k(benchmark::State& state) {
  Store& st = *Data().st;
  size_t bytes = 0;
  for (auto _ : state) {
    auto s = st.Load(bg, "big");
    bytes = s->Messages.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_Load10k)->Unit(benchmark::kMillisecond);

// Time until the first partial batch arrives; the search is cancelled then.
void BM_SearchFirstBatch(benchmark::State& state) {
  Store& st = *Data().st;
  for (auto _ : state) {
    // Each iteration needs a new context, since the previous one was cancelled.
    auto [ctx, stop] = WithCancel(bg);
    // Before C++20 a lambda cannot capture a structured binding, so the callback uses this
    // ordinary variable.
    CancelFunc cancel = stop;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration first{};
    (void)st.SearchStream(ctx, "ZEPHYRINE", 50, [&](const std::vector<Summary>&) {
      // Zero means that no batch has come yet. Batches that still arrive after the cancel leave
      // the first time unchanged.
      if (first.count() == 0) first = std::chrono::steady_clock::now() - start;
      cancel();
    });
    // Reports just the time to the first batch, leaving out what SearchStream spends returning
    // after the cancel.
    state.SetIterationTime(std::chrono::duration<double>(first).count());
  }
}
BENCHMARK(BM_SearchFirstBatch)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SearchWhole(benchmark::State& state) {
  Fixture& f = Data();
  size_t found = 0, batches = 0;
  for (auto _ : state) {
    // Reset per search, so the counter shows the batches of the last search and not a sum over
    // iterations.
    batches = 0;
    auto r =
        f.st->SearchStream(bg, "ZEPHYRINE", 50, [&](const std::vector<Summary>&) { batches++; });
    found = r->size();
  }
  state.counters["found"] = static_cast<double>(found);
  state.counters["batches"] = static_cast<double>(batches);
  state.counters["bodyMB"] = static_cast<double>(f.bodyBytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bodyBytes));
}
BENCHMARK(BM_SearchWhole)->Unit(benchmark::kMillisecond);

// RecordUsage from several threads while the writer keeps inserting.
void BM_RecordUsage(benchmark::State& state) {
  // Static because all the benchmark's threads share one store. Thread 0 creates it before the
  // loop and frees it after; the library holds threads at the loop's start until all arrive and at
  // its end until all finish, so none sees it missing.
  static std::unique_ptr<sqlite::TempDir> dir;
  static std::unique_ptr<Store> st;
  if (state.thread_index() == 0) {
    dir = std::make_unique<sqlite::TempDir>();
    st = std::move(Store::Open(dir->path())).value();
  }
  UsageEvent ev;
  ev.SessionID = "s_1";
  ev.Kind = "tool";
  ev.Tool = "read_file";
  ev.Source = "builtin";
  ev.DurationMS = 12;
  for (auto _ : state) st->RecordUsage(ev);
  if (state.thread_index() == 0) {
    // The store closes before its directory is removed.
    st.reset();
    dir.reset();
  }
}
BENCHMARK(BM_RecordUsage)->Threads(1)->Threads(4)->Threads(8)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace norvel::store

namespace norvel::store {
namespace {

void BM_SaveLongChat(benchmark::State& state) {
  const bool grow = state.range(0) != 0;
  sqlite::TempDir dir;
  auto st = std::move(Store::Open(dir.path())).value();
  std::mt19937 rng(7);
  // 200 messages of about 3,000 bytes give the 600 KB history.
  std::string messages = Messages(rng, 200, 3000, false);
  Session row;
  row.ID = "long";
  row.Title = "Long";
  row.CreatedAt = Time::Millis(1700000000000);
  row.Config = "{}";
  row.Messages = messages;
  (void)st->Save(bg, row);
  // The ids m_0 to m_199 are the ones Messages() wrote into the row, so each message in the
  // history also has a recorded body.
  for (int i = 0; i < 200; i++) {
    (void)st->RecordMessageJSON(bg, "long", "m_" + std::to_string(i), "{\"Content\":\"x\"}");
  }
  int64_t n = 0;
  for (auto _ : state) {
    // Changes on every save, so even with grow:0 no two saves get an identical row.
    row.UpdatedAt = Time::Millis(1700000000000 + ++n);
    if (grow) {
      // Drops the closing bracket so that the next line can append a message and close the array
      // again. This relies on the array being non-empty, because the appended text starts with a
      // comma. Each iteration adds 33 bytes net, and the row keeps growing through the run.
      row.Messages.pop_back();
      row.Messages += ",{\"Role\":\"user\",\"Content\":\"more\"}]";
    }
    if (Error e = st->Save(bg, row)) state.SkipWithError(e.Message().c_str());
  }
  // Taken after the loop, so with grow:1 it depends on how many iterations ran.
  state.counters["row_kib"] = static_cast<double>(row.Messages.size()) / 1024;
}
BENCHMARK(BM_SaveLongChat)->ArgName("grow")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvel::store

BENCHMARK_MAIN();

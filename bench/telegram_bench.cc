// The Telegram channel through norvel-kernel as the plugin host, against
// the fake Bot API and the fake model:
//   - InboundToTurnStart/Bound: the fake answering a held getUpdates with a
//     message of an allowed chat whose session is open, to the fake model
//     receiving the turn's request (p50/p99);
//   - InboundToTurnStart/FirstAllowed: the same for the first message after
//     a chat was allowed, which creates its session;
//   - CPUPerTurn: 50 connections x 4 chats, one turn each streaming 500
//     deltas, kernel CPU per turn, against the same number of turns of 500
//     deltas started by "turn/start" on sessions of their own;
//   - IdleConnections: RSS and threads per idle connection, over 100
//     connections holding their polls;
//   - RSSOverTurns: the kernel's RSS at rest after message 1,000 (early) and
//     after message 10,000 (end) of one chat, the growth per message between them and
//     that growth against the history the chat stored meanwhile.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.h"
#include "testing/channel_e2e.h"
#include "testing/fake_telegram.h"

namespace {

using namespace norvel::bench::names;

std::string token(int i) { return std::to_string(100000 + i) + ":bench-token"; }

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream in(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Bench {
  fake::TelegramServer tg;
  fake::ChannelE2E e2e;
  int64_t provider = 0;
  std::string plugin;
  std::vector<std::string> conns;
  bool ok = false;
  std::vector<double> polled;  // push to the next poll, in milliseconds

  explicit Bench(int bots) {
    tg.Start();
    for (int i = 0; i < bots; i++) tg.AddBot(token(i), 5000 + i, "bench_bot_" + std::to_string(i));
    if (!e2e.Start({{"telegramApiBase", tg.BaseURL()}}).empty()) return;
    provider = e2e.AddProvider();
    plugin = e2e.PluginUUID("Telegram");
    ok = provider != 0 && !plugin.empty();
  }
  bool add(int i) {
    std::string c = e2e.CreateConnection(plugin, "bot " + std::to_string(i));
    if (c.empty() || !e2e.SetConfig(plugin, c, "bot_token", token(i)).empty()) return false;
    conns.push_back(c);
    return true;
  }
  bool connect(int bots) {
    for (int i = 0; i < bots; i++) {
      if (!add(i)) return false;
      if (i == 0 && !e2e.EnablePlugin(plugin).empty()) return false;
    }
    return tg.WaitForHeldPolls(static_cast<size_t>(bots), 120s);
  }
  // A chat of bot i told to wait, then allowed.
  bool allow(int bot, int64_t chat, int64_t& update) {
    size_t sent = tg.Calls("sendMessage").size();
    tg.Push(token(bot), fake::TextUpdate({.update = ++update, .chat = chat, .text = "hello"}));
    std::string key = std::to_string(chat);
    json b = e2e.AwaitBinding([&](const json& b) { return b["externalKey"] == key; }, 120s);
    return b.is_object() && tg.WaitForCalls("sendMessage", sent + 1, 120s) && e2e.Authorize(b, provider).empty();
  }
  // One message and its answer; the time from the push to the model's
  // request, in milliseconds.
  double turn(int bot, int64_t chat, int64_t& update) {
    size_t sent = tg.Calls("sendMessage").size(), asked = e2e.model.RequestCount();
    e2e.model.Enqueue(fake::chat::Text({"ok"}));
    auto t0 = std::chrono::steady_clock::now();
    tg.Push(token(bot), fake::TextUpdate({.update = ++update, .chat = chat, .text = "ping"}));
    e2e.model.WaitForRequests(asked + 1, 60s);
    auto at = e2e.model.Requests()[asked].at;
    tg.WaitForCalls("sendMessage", sent + 1, 60s);
    for (const auto& c : tg.Calls("getUpdates")) {
      if (c.at > t0) {
        polled.push_back(std::chrono::duration<double, std::milli>(c.at - t0).count());
        break;
      }
    }
    return std::chrono::duration<double, std::milli>(at - t0).count();
  }
};

void BM_InboundToTurnStart_Bound(benchmark::State& st) {
  Bench b(1);
  int64_t update = 0;
  if (!b.ok || !b.connect(1) || !b.allow(0, 7, update)) return st.SkipWithError("setup failed");
  b.turn(0, 7, update);  // opens the session
  std::vector<double> ms;
  for (auto _ : st) ms.push_back(b.turn(0, 7, update));
  percentiles(st, ms, "inbound");
  percentiles(st, b.polled, "next_poll");
}
BENCHMARK(BM_InboundToTurnStart_Bound)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InboundToTurnStart_FirstAllowed(benchmark::State& st) {
  Bench b(1);
  int64_t update = 0, chat = 100;
  if (!b.ok || !b.connect(1)) return st.SkipWithError("setup failed");
  std::vector<double> ms;
  for (auto _ : st) {
    st.PauseTiming();
    ++chat;
    if (!b.allow(0, chat, update)) return st.SkipWithError("allow failed");
    st.ResumeTiming();
    ms.push_back(b.turn(0, chat, update));
  }
  percentiles(st, ms, "first");
}
BENCHMARK(BM_InboundToTurnStart_FirstAllowed)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

fake::Reply deltas500() {
  std::vector<std::string> pieces;
  for (int i = 0; i < 500; i++) pieces.push_back("d" + std::to_string(i) + " ");
  return fake::chat::Text(pieces);
}

void BM_CPUPerTurn(benchmark::State& st) {
  const int kBots = 50, kChats = 4, kTurns = kBots * kChats;
  Bench b(kBots);
  int64_t update = 0;
  if (!b.ok || !b.connect(kBots)) return st.SkipWithError("setup failed");
  for (int i = 0; i < kBots; i++) {
    for (int c = 0; c < kChats; c++) {
      if (!b.allow(i, 1000 * (i + 1) + c, update)) return st.SkipWithError("allow failed");
    }
  }
  // Channel turns: a first round opens the sessions, the second is measured.
  auto round = [&] {
    size_t sent = b.tg.Calls("sendMessage").size();
    b.e2e.model.SetDefault(deltas500());
    for (int i = 0; i < kBots; i++) {
      for (int c = 0; c < kChats; c++) {
        b.tg.Push(token(i), fake::TextUpdate({.update = ++update, .chat = 1000 * (i + 1) + c, .text = "go"}));
      }
    }
    return b.tg.WaitForCalls("sendMessage", sent + kTurns, 600s);
  };
  double channelCPU = 0, frameCPU = 0;
  for (auto _ : st) {
    if (!round()) return st.SkipWithError("first round failed");
    double before = cpuSeconds(b.e2e.Pid());
    if (!round()) return st.SkipWithError("second round failed");
    channelCPU = (cpuSeconds(b.e2e.Pid()) - before) / kTurns;

    // The same turns started by frames, on sessions opened beforehand.
    std::vector<std::string> sessions;
    for (int i = 0; i < kTurns; i++) {
      json r = b.e2e.Call("session/start",
                          {{"model", {{"providerId", b.provider}, {"model", "fake-model"}, {"baseUrl", ""}}},
                           {"approvalPolicy", "never"}});
      sessions.push_back(r["result"].value("sessionId", ""));
    }
    auto frameRound = [&](size_t& completed) {
      for (const auto& s : sessions) b.e2e.Call("turn/start", {{"sessionId", s}, {"text", "go"}});
      completed += sessions.size();
      return b.e2e.AwaitNoticeCount("turn/completed", completed, 600s);
    };
    size_t completed = 0;
    if (!frameRound(completed)) return st.SkipWithError("frame round failed");
    before = cpuSeconds(b.e2e.Pid());
    if (!frameRound(completed)) return st.SkipWithError("frame round failed");
    frameCPU = (cpuSeconds(b.e2e.Pid()) - before) / kTurns;
  }
  st.counters["channel_cpu_ms_per_turn"] = channelCPU * 1000;
  st.counters["frames_cpu_ms_per_turn"] = frameCPU * 1000;
  st.counters["ratio"] = frameCPU > 0 ? channelCPU / frameCPU : 0;
}
BENCHMARK(BM_CPUPerTurn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleConnections(benchmark::State& st) {
  const int kBots = 100;
  Bench b(kBots);
  if (!b.ok) return st.SkipWithError("setup failed");
  for (auto _ : st) {
    idleConnections(
        st, b.e2e.Pid(), kBots, [&] { return b.connect(1); }, [&](int i) { return b.add(i); },
        [&] { return b.tg.WaitForHeldPolls(kBots, 120s); });
  }
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bytes of a session database's history rows: what the chats keep.
double historyBytes(const std::string& dataDir) {
  std::string cmd = "sqlite3 -readonly '" + dataDir + "/sessions.db' 'SELECT coalesce(sum(length(body)),0) FROM history'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  double v = 0;
  if (std::fscanf(p, "%lf", &v) != 1) v = 0;
  ::pclose(p);
  return v;
}

// NORVEL_BENCH_MESSAGES runs this many messages instead, the first point
// at a tenth of them.
void BM_RSSOverTurns(benchmark::State& st) {
  const char* count = std::getenv("NORVEL_BENCH_MESSAGES");
  const int kTurns = count ? std::max(10, std::atoi(count)) : 10000, kEarly = kTurns / 10;
  Bench b(1);
  int64_t update = 0;
  if (!b.ok || !b.connect(1) || !b.allow(0, 7, update)) return st.SkipWithError("setup failed");
  // One message and its answer. The fakes forget what they recorded first,
  // so that the run's last turns cost the bench what its first ones did.
  auto turn = [&] {
    b.tg.Forget();
    b.e2e.model.Forget();
    b.e2e.model.Enqueue(fake::chat::Text({"ok"}));
    b.tg.Push(token(0), fake::TextUpdate({.update = ++update, .chat = 7, .text = "ping"}));
    return b.e2e.model.WaitForRequests(1, 60s) && b.tg.WaitForCalls("sendMessage", 1, 60s);
  };
  // At rest: the answer sent, the next poll held and the kernel idle for a
  // moment (it gives back what its turns freed).
  auto rss = [&] {
    b.tg.WaitForHeldPolls(1, 60s);
    std::this_thread::sleep_for(1500ms);
    return statusValue(b.e2e.Pid(), "VmRSS");
  };
  for (auto _ : st) {
    double early = 0, earlyHistory = 0;
    for (int i = 1; i <= kTurns; i++) {
      if (!turn()) return st.SkipWithError("turn failed");
      if (i == kEarly) {
        early = rss();
        earlyHistory = historyBytes(b.e2e.DataDir());
      }
    }
    double end = rss(), history = historyBytes(b.e2e.DataDir());
    const double growth = (end - early) * 1024, stored = history - earlyHistory;
    st.counters["rss_mib_early"] = early / 1024;
    st.counters["rss_mib_end"] = end / 1024;
    st.counters["rss_b_per_message"] = growth / (kTurns - kEarly);
    st.counters["history_b_per_message"] = stored / (kTurns - kEarly);
    st.counters["growth_over_history"] = stored > 0 ? growth / stored : 0;
  }
}
BENCHMARK(BM_RSSOverTurns)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

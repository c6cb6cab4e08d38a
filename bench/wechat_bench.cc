// The WeChat channel through norvel-kernel as the plugin host, against the
// fake link relay and the fake model:
//   - TextToTurnStart/Bound: the relay answering a held getupdates with a
//     text of an allowed user whose session is open, to the fake model
//     receiving the turn's request (p50/p99);
//   - IdleConnections: RSS and threads per idle connection, over 100
//     connections holding their polls.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.h"
#include "testing/channel_e2e.h"
#include "testing/fake_wechat_relay.h"

namespace {

using namespace norvel::bench::names;

std::string token(int i) { return "bench-token-" + std::to_string(i); }
std::string bot(int i) { return "bench" + std::to_string(i) + "@im.bot"; }

struct Bench {
  fake::WeChatRelay relay;
  fake::ChannelE2E e2e;
  int64_t provider = 0;
  std::string plugin;
  bool ok = false;

  explicit Bench(int bots) {
    relay.Start();
    for (int i = 0; i < bots; i++) relay.AddBot(token(i), bot(i));
    if (!e2e.Start({{"wechatRelayBase", relay.BaseURL()}, {"wechatCdnBase", relay.CDNBaseURL()}}).empty()) return;
    provider = e2e.AddProvider();
    plugin = e2e.PluginUUID("微信");
    ok = provider != 0 && !plugin.empty();
  }
  bool add(int i) {
    std::string c = e2e.CreateConnection(plugin, "bot " + std::to_string(i));
    return !c.empty() && e2e.SetConfig(plugin, c, "bot_token", token(i)).empty() &&
           e2e.SetConfig(plugin, c, "ilink_bot_id", bot(i)).empty();
  }
  bool connect(int bots) {
    for (int i = 0; i < bots; i++) {
      if (!add(i)) return false;
      if (i == 0 && !e2e.EnablePlugin(plugin).empty()) return false;
    }
    return relay.WaitForHeldPolls(static_cast<size_t>(bots), 120s);
  }
  // A user told to wait, then allowed.
  bool allow(const std::string& user) {
    size_t sent = relay.Calls("sendmessage").size();
    relay.Push(token(0), fake::WeChatText(user, "hello", "ctx-hello"));
    json b = e2e.AwaitBinding([&](const json& b) { return b["externalKey"] == user; }, 120s);
    return b.is_object() && relay.WaitForCalls("sendmessage", sent + 1, 120s) && e2e.Authorize(b, provider).empty();
  }
  // One text and its answer; the time from the push to the model's
  // request, in milliseconds.
  double turn(const std::string& user) {
    size_t sent = relay.Calls("sendmessage").size(), asked = e2e.model.RequestCount();
    e2e.model.Enqueue(fake::chat::Text({"ok"}));
    relay.WaitForHeldPolls(1, 60s);
    auto t0 = std::chrono::steady_clock::now();
    relay.Push(token(0), fake::WeChatText(user, "ping", "ctx-ping"));
    e2e.model.WaitForRequests(asked + 1, 60s);
    auto at = e2e.model.Requests()[asked].at;
    relay.WaitForCalls("sendmessage", sent + 1, 60s);
    return std::chrono::duration<double, std::milli>(at - t0).count();
  }
};

void BM_TextToTurnStart_Bound(benchmark::State& st) {
  Bench b(1);
  const std::string user = "u1@im.wechat";
  if (!b.ok || !b.connect(1) || !b.allow(user)) return st.SkipWithError("setup failed");
  b.turn(user);  // opens the session
  std::vector<double> ms;
  for (auto _ : st) ms.push_back(b.turn(user));
  percentiles(st, ms, "text_to_turn");
}
BENCHMARK(BM_TextToTurnStart_Bound)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleConnections(benchmark::State& st) {
  const int kBots = 100;
  Bench b(kBots);
  if (!b.ok) return st.SkipWithError("setup failed");
  for (auto _ : st) {
    idleConnections(
        st, b.e2e.Pid(), kBots, [&] { return b.connect(1); }, [&](int i) { return b.add(i); },
        [&] { return b.relay.WaitForHeldPolls(kBots, 120s); });
  }
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

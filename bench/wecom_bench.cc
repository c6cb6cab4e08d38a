// The WeCom channel through norvel-kernel as the plugin host, against the
// fake AI-bot service and the fake model:
//   - DeltaToPartialFrame: each model delta of 40 code points carries the
//     moment the fake model wrote it; the time until the partial frame that
//     holds it reached the fake service (p50/p99);
//   - SlowAcknowledgements/<ms>: a 4,000-code-point answer in 100 deltas,
//     from the pushed message to its finishing frame at the fake, with the
//     service acknowledging every reply after <ms>; the slowdown is the
//     difference between the two runs;
//   - IdleConnections: RSS and threads per idle connection, over 100
//     connections holding their websockets.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.h"
#include "testing/channel_e2e.h"
#include "testing/fake_wecom.h"

namespace {

using namespace norvel::bench::names;

using Clock = std::chrono::steady_clock;

std::string callback(const std::string& reqID, const std::string& user, const std::string& text) {
  fake::WeComText m;
  m.msgID = "msg-" + reqID;
  m.userID = user;
  m.content = text;
  return fake::WeComTextCallback(reqID, m);
}

// The content and finish flag of a stream reply's body.
std::pair<std::string, bool> streamOf(const std::string& body) {
  json b = json::parse(body, nullptr, false);
  if (!b.is_object() || !b["stream"].is_object()) return {"", false};
  return {b["stream"].value("content", ""), b["stream"].value("finish", false)};
}

// A kernel with one WeCom connection whose conversation "zhangsan" is
// allowed and has its session.
struct Bench {
  fake::FakeWeCom service{fake::WeComOptions{}};
  fake::ChannelE2E e2e;
  int64_t provider = 0;
  std::string plugin;
  bool ok = false;
  int next = 0;

  Bench() {
    service.Start();
    if (!e2e.Start({{"wecomWebSocketUrl", service.URL()}}).empty()) return;
    provider = e2e.AddProvider();
    auto c = e2e.Connect("企业微信", {{"bot_id", "aib_test_bot"}, {"bot_secret", "wecom-test-secret-4f2a"}}, "bench 0");
    plugin = c.plugin;
    if (c.connection.empty() || !service.WaitFor("aibot_subscribe", 1)) return;
    service.Push(callback("req-first", "zhangsan", "hello"));
    if (!waitFinished("req-first")) return;
    json b = e2e.AwaitBinding([](const json& b) { return b["externalKey"] == "zhangsan"; });
    if (!b.is_object() || !e2e.Authorize(b, provider).empty()) return;
    e2e.model.Enqueue(fake::chat::Text({"ready"}));
    service.Push(callback("req-ready", "zhangsan", "warm up"));
    ok = waitFinished("req-ready");
  }
  // Waits for the finishing frame of reqID.
  bool waitFinished(const std::string& reqID) {
    for (;;) {
      auto got = service.Received("aibot_respond_msg");
      for (const auto& r : got) {
        if (r.reqID == reqID && streamOf(r.body).second) return true;
      }
      if (!service.WaitFor("aibot_respond_msg", got.size() + 1)) return false;
    }
  }
  std::string nextReq() { return "req-" + std::to_string(next++); }
};

void BM_DeltaToPartialFrame(benchmark::State& st) {
  Bench b;
  if (!b.ok) return st.SkipWithError("setup failed");
  // "@NOW@" becomes the nanoseconds; each delta is over 40 code points.
  const std::string piece = "@NOW@|" + std::string(40, 'p');
  const int kDeltas = 100;
  std::vector<double> latencies;
  for (auto _ : st) {
    std::vector<std::string> pieces(kDeltas, piece);
    fake::Reply r = fake::chat::Text(pieces);
    r.stampPieces = true;
    r.pieceInterval = 10ms;
    b.e2e.model.Enqueue(r);
    std::string req = b.nextReq();
    size_t seen = b.service.Received("aibot_respond_msg").size();
    b.service.Push(callback(req, "zhangsan", "stamp " + req));
    for (bool done = false; !done;) {
      if (!b.service.WaitFor("aibot_respond_msg", seen + 1)) return st.SkipWithError("no frame");
      auto at = Clock::now();
      auto got = b.service.Received("aibot_respond_msg");
      for (; seen < got.size(); seen++) {
        if (got[seen].reqID != req) continue;
        auto [content, finish] = streamOf(got[seen].body);
        if (finish) {
          done = true;
          break;
        }
        size_t bar = content.rfind('|');
        if (bar == std::string::npos) continue;
        size_t from = content.find_last_not_of("0123456789", bar - 1);
        from = from == std::string::npos ? 0 : from + 1;
        if (from == bar) continue;
        auto stamp = Clock::time_point(std::chrono::nanoseconds(std::stoll(content.substr(from, bar - from))));
        latencies.push_back(std::chrono::duration<double, std::milli>(at - stamp).count());
      }
    }
  }
  percentiles(st, latencies, "delta_to_frame");
  st.counters["frames"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_DeltaToPartialFrame)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SlowAcknowledgements(benchmark::State& st) {
  Bench b;
  if (!b.ok) return st.SkipWithError("setup failed");
  fake::WeComAnswer ack;
  ack.delayMs = st.range(0);
  b.service.SetReplyRule(ack);
  std::vector<std::string> pieces(100, std::string(40, 'w'));
  std::vector<double> turns;
  double frames = 0;
  for (auto _ : st) {
    b.e2e.model.Enqueue(fake::chat::Text(pieces));
    std::string req = b.nextReq();
    auto start = Clock::now();
    b.service.Push(callback(req, "zhangsan", "long " + req));
    if (!b.waitFinished(req)) return st.SkipWithError("no finishing frame");
    turns.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    for (const auto& r : b.service.Received("aibot_respond_msg")) {
      frames += r.reqID == req;
    }
  }
  percentiles(st, turns, "message_to_finish");
  st.counters["frames_per_answer"] = frames / static_cast<double>(turns.size());
}
BENCHMARK(BM_SlowAcknowledgements)->Arg(0)->Arg(200)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleConnections(benchmark::State& st) {
  const int kConnections = 100;
  fake::FakeWeCom service{fake::WeComOptions{}};
  service.Start();
  fake::ChannelE2E e2e;
  if (!e2e.Start({{"wecomWebSocketUrl", service.URL()}}).empty()) return st.SkipWithError("kernel did not start");
  const std::map<std::string, std::string> config = {{"bot_id", "aib_test_bot"},
                                                     {"bot_secret", "wecom-test-secret-4f2a"}};
  for (auto _ : st) {
    std::string plugin;
    auto first = [&] {
      plugin = e2e.Connect("企业微信", config, "bot 0").plugin;
      return !plugin.empty() && service.WaitFor("aibot_subscribe", 1);
    };
    auto add = [&](int i) {
      std::string c = e2e.CreateConnection(plugin, "bot " + std::to_string(i));
      return !c.empty() && e2e.SetConfig(plugin, c, "bot_id", config.at("bot_id")).empty() &&
             e2e.SetConfig(plugin, c, "bot_secret", config.at("bot_secret")).empty();
    };
    if (!idleConnections(st, e2e.Pid(), kConnections, first, add,
                         [&] { return service.WaitFor("aibot_subscribe", kConnections); })) {
      return;
    }
    st.counters["open_sockets"] = service.Connections() - service.Ended();
  }
  e2e.Stop();
  service.Stop();
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// WeCom AI-bot connection manager benchmarks against the loopback fake of
// the service.
//
//   - Replies: 1,000 replies over 100 request ids on one connection, the
//     service acknowledging each at once (10 callers' worth per id, every
//     id on a task of its own).
//   - IdleConnections: RSS and threads per idle, subscribed connection,
//     over 100 managers in this process.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "testing/fake_wecom.h"
#include "wecomaibot/conn_manager.h"

namespace {

namespace fake = norvel::fake;
namespace wecom = norvel::wecomaibot;

double statusValue(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1);
  }
  return 0;
}

std::unique_ptr<wecom::WsConnectionManager> connected(const fake::FakeWeCom& service, int n) {
  wecom::WsConnectionOptions o;
  o.wsURL = service.URL();
  o.allowLoopback = true;
  auto m = std::make_unique<wecom::WsConnectionManager>(o);
  m->SetCredentials(service.Options().botID, service.Options().secret);
  m->Connect();
  while (service.Accepted() < n || !m->IsAuthenticated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return m;
}

void BM_Replies(benchmark::State& st) {
  const int kIDs = 100, kPerID = 10;
  fake::FakeWeCom service({});
  service.Start();
  auto m = connected(service, 1);
  int64_t failed = 0;
  for (auto _ : st) {
    std::vector<std::thread> callers;
    std::atomic<int64_t> bad{0};
    for (int id = 0; id < kIDs; id++) {
      callers.emplace_back([&, id] {
        std::string reqID = "bench-" + std::to_string(id);
        for (int i = 0; i < kPerID; i++) {
          auto r = m->SendReply(reqID, R"({"msgtype":"stream","stream":{"id":"s","content":"partial answer text"}})");
          if (!r.ok()) bad++;
        }
      });
    }
    for (auto& t : callers) t.join();
    failed += bad;
  }
  st.counters["failed"] = static_cast<double>(failed);
  st.counters["replies_per_s"] =
      benchmark::Counter(static_cast<double>(kIDs * kPerID), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Replies)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_IdleConnections(benchmark::State& st) {
  const int kConnections = 100;
  fake::FakeWeCom service({});
  service.Start();
  for (auto _ : st) {
    // The first connection brings the process-wide timer thread and the
    // TLS and resolver set-up along; the others are what one more costs.
    std::vector<std::unique_ptr<wecom::WsConnectionManager>> ms;
    ms.push_back(connected(service, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double rss0 = statusValue("VmRSS"), threads0 = statusValue("Threads");
    for (int i = 1; i < kConnections; i++) ms.push_back(connected(service, i + 1));
    // Dial tasks end and their threads go idle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double rss1 = statusValue("VmRSS"), threads1 = statusValue("Threads");
    st.counters["rss_kib_per_conn"] = (rss1 - rss0) / (kConnections - 1);
    st.counters["threads_per_conn"] = (threads1 - threads0) / (kConnections - 1);
    st.PauseTiming();
    ms.clear();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_IdleConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

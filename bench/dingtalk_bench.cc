// DingTalk channel benchmarks through norvel-kernel as the plugin host,
// against the loopback fake reached under the services' names on 443.
//
//   - IdleConnections: RSS and threads per idle connection, over 100
//     connections holding their Stream websockets.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "testing/channel_e2e.h"
#include "testing/fake_dingtalk.h"

namespace {

using namespace std::chrono_literals;
namespace fake = norvel::fake;

// A number from /proc/<pid>/status ("VmRSS" in KiB, "Threads").
double statusValue(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // Keeping the colon in the match stops a key from matching a longer name that begins with it.
    // atof skips the blanks after the colon and stops at the unit, so "VmRSS:   1234 kB" gives
    // 1234.
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1);
  }
  return 0;
}

void BM_IdleConnections(benchmark::State& st) {
  const size_t kConnections = 100;
  char tmpl[] = "/tmp/dingtalk-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
  std::string dir = mkdtemp(tmpl);
  fake::Certs certs(dir);
  fake::FakeDingTalk dt(certs.Issue("dingtalk", {"DNS:api.dingtalk.test", "DNS:oapi.dingtalk.test", "DNS:*.dingtalk.test"}));
  dt.Start();
  fake::ChannelE2E e2e;
  nlohmann::json settings = {{"dingtalkApiBase", dt.APIBase()},
                             {"dingtalkStreamDomain", "dingtalk.test"},
                             {"dingtalkWebhookHost", "oapi.dingtalk.test"},
                             {"testCaFile", certs.caFile()},
                             {"testConnectTo", dt.ConnectTo()}};
  if (!e2e.Start(settings).empty()) return st.SkipWithError("kernel did not start");
  for (auto _ : st) {
    // The baseline is read with one connection already held, so what the kernel loads once for the
    // plugin stays out of the per-connection figures.
    auto first = e2e.Connect("钉钉", {{"client_id", "bench-0"}, {"client_secret", "bench-secret"}}, "robot 0");
    if (first.connection.empty() || !dt.WaitConnections(1)) return st.SkipWithError("connect failed");
    std::this_thread::sleep_for(1s);
    double rss0 = statusValue(e2e.Pid(), "VmRSS"), threads0 = statusValue(e2e.Pid(), "Threads");
    for (size_t i = 1; i < kConnections; i++) {
      std::string c = e2e.CreateConnection(first.plugin, "robot " + std::to_string(i));
      // SetConfig answers with an empty string on success, while an empty id from CreateConnection
      // means failure.
      if (c.empty() || !e2e.SetConfig(first.plugin, c, "client_id", "bench-" + std::to_string(i)).empty() ||
          !e2e.SetConfig(first.plugin, c, "client_secret", "bench-secret").empty()) {
        return st.SkipWithError("connect failed");
      }
    }
    if (!dt.WaitConnections(kConnections)) return st.SkipWithError("connections not held");
    std::this_thread::sleep_for(1s);
    double rss1 = statusValue(e2e.Pid(), "VmRSS"), threads1 = statusValue(e2e.Pid(), "Threads");
    // Only the 99 connections added after the baseline are divided over: growth from 50,000 to
    // 59,900 KiB gives 100 KiB each.
    st.counters["rss_kib_per_connection"] = (rss1 - rss0) / (kConnections - 1);
    st.counters["threads_per_connection"] = (threads1 - threads0) / (kConnections - 1);
    st.counters["rss_mib_total"] = rss1 / 1024;
    st.counters["threads_total"] = threads1;
  }
  e2e.Stop();
  dt.Stop();
  std::system(("rm -rf '" + dir + "'").c_str());
}
// One iteration only, since a second pass would take its baseline with the first pass's
// connections still open. The reported time includes both one-second pauses, so the counters are
// the result to read.
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

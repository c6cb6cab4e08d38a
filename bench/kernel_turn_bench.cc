// The kernel's cost per turn and per streamed delta, through the C
// interface, against the loopback fake model service:
//   - per turn: MobileSend of "turn/start" to the request at the fake service;
//   - per delta: the fake service writing a chunk to the "item/delta" frame at
//     the host callback (each chunk carries its send time);
//   - 50 sessions streaming at once, every delta accounted for.
// p50 and p99 go to the counters.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "norvel/mobile.h"
#include "testing/fake_model.h"

namespace {

using nlohmann::json;
using SteadyNs = std::chrono::nanoseconds;

int64_t nowNs() {
  return std::chrono::duration_cast<SteadyNs>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Host {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int64_t, json> replies;
  std::map<std::string, int> completed;       // turn id -> count
  std::map<std::string, int> deltas;          // session id -> deltas seen
  std::vector<double> deltaLatencyUs;
};
Host gHost;

void onFrame(char* text) {
  int64_t at = nowNs();
  json f = json::parse(text, nullptr, false);
  if (f.is_discarded()) return;
  std::lock_guard<std::mutex> g(gHost.mu);
  std::string method = f.value("method", "");
  if (method.empty() && f.contains("id") && f["id"].is_number_integer()) {
    gHost.replies[f["id"].get<int64_t>()] = f;
  } else if (method == "item/delta") {
    const json& p = f["params"];
    gHost.deltas[p.value("sessionId", "")]++;
    std::string d = p.value("delta", "");
    if (d.rfind("@", 0) == 0) {
      int64_t sent = std::atoll(d.c_str() + 1);
      if (sent > 0) gHost.deltaLatencyUs.push_back((at - sent) / 1000.0);
    }
  } else if (method == "turn/completed") {
    gHost.completed[f["params"].value("turnId", "")]++;
  }
  gHost.cv.notify_all();
}

int64_t gNextID = 0;

json call(const std::string& method, const json& params) {
  int64_t id = ++gNextID;
  std::string frame = json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).dump();
  if (char* e = MobileSend(frame.data())) std::free(e);
  std::unique_lock<std::mutex> lk(gHost.mu);
  gHost.cv.wait_for(lk, std::chrono::seconds(30), [&] { return gHost.replies.count(id) > 0; });
  json r = gHost.replies[id];
  gHost.replies.erase(id);
  return r;
}

void waitCompleted(const std::string& turn) {
  std::unique_lock<std::mutex> lk(gHost.mu);
  gHost.cv.wait_for(lk, std::chrono::seconds(60), [&] { return gHost.completed[turn] > 0; });
}

// A streamed answer of n pieces.
norvel::fake::Reply timedAnswer(int n) {
  std::vector<std::string> pieces;
  pieces.reserve(n + 3);
  for (int i = 0; i < n; i++) pieces.push_back(norvel::fake::chat::TextChunk("@0"));
  pieces.push_back(norvel::fake::chat::FinishChunk("stop"));
  pieces.push_back(norvel::fake::chat::UsageChunk(10, n, 10 + n));
  return norvel::fake::chat::Stream(std::move(pieces));
}

struct Kernel {
  norvel::fake::ModelServer model;
  std::filesystem::path root;
  int64_t provider = 0;

  Kernel() {
    model.Start();
    root = std::filesystem::temp_directory_path() / ("norvel-turn-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::string data = (root / "data").string(), cache = (root / "cache").string();
    if (char* e = MobileStart(data.data(), cache.data(), const_cast<char*>("bench"), onFrame)) std::free(e);
    json p = call("provider/create", {{"name", "Loopback"},
                                      {"baseUrl", model.BaseURL()},
                                      {"apiKey", "k"},
                                      {"models", {"fake"}}});
    provider = p["result"].value("id", 0);
    std::filesystem::create_directories(root / "workspace");
  }
  ~Kernel() {
    MobileStop();
    model.Stop();
    std::filesystem::remove_all(root);
  }
  std::string session() {
    json r = call("session/start", {{"model", {{"providerId", provider}, {"model", "fake"}, {"baseUrl", ""}}},
                                    {"workdir", (root / "workspace").string()},
                                    {"approvalPolicy", "bypass"}});
    return r["result"].value("sessionId", "");
  }
};

void percentiles(benchmark::State& st, std::vector<double> v, const char* name) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  st.counters[std::string(name) + "_p50_us"] = v[v.size() / 2];
  st.counters[std::string(name) + "_p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_TurnStartToModelRequest(benchmark::State& st) {
  Kernel k;
  std::string s = k.session();
  std::vector<double> us;
  for (auto _ : st) {
    k.model.Enqueue(norvel::fake::chat::Text({"ok"}));
    size_t before = k.model.RequestCount();
    auto t0 = std::chrono::steady_clock::now();
    json r = call("turn/start", {{"sessionId", s}, {"text", "hello"}});
    k.model.WaitForRequests(before + 1, std::chrono::seconds(30));
    auto reqs = k.model.Requests();
    us.push_back(std::chrono::duration<double, std::micro>(reqs.back().at - t0).count());
    waitCompleted(r["result"].value("turnId", ""));
  }
  percentiles(st, us, "turn");
}

void BM_DeltaLatency(benchmark::State& st) {
  Kernel k;
  std::string s = k.session();
  const int n = 1000;
  {
    std::lock_guard<std::mutex> g(gHost.mu);
    gHost.deltaLatencyUs.clear();
  }
  for (auto _ : st) {
    std::vector<std::string> pieces;
    for (int i = 0; i < n; i++) pieces.push_back(norvel::fake::chat::TextChunk("@NOW@"));
    pieces.push_back(norvel::fake::chat::FinishChunk("stop"));
    norvel::fake::Reply reply = norvel::fake::chat::Stream(std::move(pieces));
    reply.stampPieces = true;
    reply.pieceInterval = std::chrono::microseconds(200);  // no backlog: each delta's own cost
    k.model.Enqueue(std::move(reply));
    json r = call("turn/start", {{"sessionId", s}, {"text", "stream"}});
    waitCompleted(r["result"].value("turnId", ""));
  }
  std::vector<double> v;
  {
    std::lock_guard<std::mutex> g(gHost.mu);
    v = gHost.deltaLatencyUs;
  }
  percentiles(st, v, "delta");
  st.counters["deltas"] = static_cast<double>(v.size());
}

void BM_FiftySessionsAtOnce(benchmark::State& st) {
  Kernel k;
  const int sessions = 50, pieces = 200;
  std::vector<std::string> ids;
  for (int i = 0; i < sessions; i++) ids.push_back(k.session());
  int64_t lost = 0;
  for (auto _ : st) {
    {
      std::lock_guard<std::mutex> g(gHost.mu);
      gHost.deltas.clear();
    }
    k.model.SetDefault(timedAnswer(pieces));
    std::vector<std::string> turns;
    for (const auto& s : ids) turns.push_back(call("turn/start", {{"sessionId", s}, {"text", "go"}})["result"].value("turnId", ""));
    for (const auto& t : turns) waitCompleted(t);
    std::lock_guard<std::mutex> g(gHost.mu);
    for (const auto& s : ids) lost += pieces - gHost.deltas[s];
  }
  st.counters["lost_deltas"] = static_cast<double>(lost);
}

BENCHMARK(BM_TurnStartToModelRequest)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaLatency)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiftySessionsAtOnce)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

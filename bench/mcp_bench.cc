// The MCP client: echo round trips against the reference server over stdio
// and HTTP next to the protocol's TypeScript client in the same run, a call
// that checks its definition against a plain call, and listing 10,000 tools.
// After the runs it prints the ratios the client aims at (echo: ours over
// theirs at most 1; expected over plain call at most 1.05; listing under
// 200 ms).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "mcpclient/client.h"
#include "mcpclient/transport.h"
#include "testing/mcp_peers.h"

namespace norvel::mcpclient {
namespace {

// Echo calls per benchmark iteration on both clients, so that the line
// that asks the TypeScript client for a batch costs little.
constexpr int kBatch = 50;

// One HTTP server shared by both clients, started on first use, so a run limited to the stdio
// benchmarks never starts it.
testing::EverythingHTTP& httpPeer() {
  static auto* peer = new testing::EverythingHTTP();
  return *peer;
}

// For "stdio" the client is given a command to run as its server; any other kind connects to the
// shared HTTP server. A failed start ends the program, since there is no benchmark state here to
// report it to.
std::shared_ptr<Client> started(const std::string& kind) {
  StartOptions o;
  if (kind == "stdio") {
    o.Command = testenv::nodeProgram();
    o.Args = {testing::everythingEntry(), "stdio"};
  } else {
    o.URL = httpPeer().URL();
  }
  auto c = Start(Context::Background(), o);
  if (!c.ok()) {
    std::fprintf(stderr, "MCP start failed: %s\n", c.error().Message().c_str());
    std::abort();
  }
  return *c;
}

void BM_EchoNorvel(benchmark::State& state, const std::string& kind) {
  // Connected before the loop, so starting the server and the handshake are not timed.
  auto c = started(kind);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      auto r = c->CallTool(Context::Background(), "echo", R"({"message":"ping"})");
      if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    }
  }
  // One iteration is 50 calls, so the time shown is for the batch and the item rate is for single
  // calls: 5000 us per iteration means 100 us per call.
  state.SetItemsProcessed(state.iterations() * kBatch);
  c->Close();
}

// The TypeScript client in a node process, timing batches it is asked for.
class SDKClient {
 public:
  // Talks to the script in lines: it prints "ready" once, then answers each number written to it
  // with the nanoseconds that batch took.
  explicit SDKClient(const std::string& kind) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    // The strings are built before the fork, because a child of a threaded process should not
    // allocate memory before exec. The HTTP server, too, has to be started by the parent and not
    // by the child.
    std::string target = kind == "stdio" ? testing::everythingEntry() : httpPeer().URL();
    std::string script = testing::mcpPeersDir() + "/sdk_echo.mjs";
    std::string node = testenv::nodeProgram();
    pid_ = ::fork();
    // The child takes the pipes as its stdin and stdout and closes every other descriptor. If it
    // kept the write end of its own input, it would never see the end of that input. If exec fails
    // it exits, and the parent aborts at the missing "ready" line.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close_range(3, ~0U, 0);
      ::execlp(node.c_str(), node.c_str(), script.c_str(), kind.c_str(), target.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    // Waits out the start of node, so that it does not fall into the first batch.
    if (readLine() != "ready") std::abort();
  }
  ~SDKClient() {
    // Closing the script's input tells it to finish. This has to come before waitpid, which could
    // otherwise wait forever for a script that is still reading.
    std::fclose(to_);
    std::fclose(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  // Seconds the batch of n calls took.
  double batch(int n) {
    std::fprintf(to_, "%d\n", n);
    // Without the flush the number would stay in the buffer, and both sides would wait for each
    // other.
    std::fflush(to_);
    // Nanoseconds to seconds: "2500000000" gives 2.5.
    return std::stod(readLine()) / 1e9;
  }

 private:
  std::string readLine() {
    char buf[256];
    // End of file here means that the script has exited, and there is no result to go on with.
    if (std::fgets(buf, sizeof buf, from_) == nullptr) std::abort();
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

void BM_EchoTypeScript(benchmark::State& state, const std::string& kind) {
  SDKClient sdk(kind);
  // The time is the one the script measured itself, so the exchange over the pipes is not charged
  // to the TypeScript client.
  for (auto _ : state) state.SetIterationTime(sdk.batch(kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// An in-process server: the cost of the client itself.
class Local : public Transport {
 public:
  explicit Local(std::string listing) : listing_(std::move(listing)) {}
  // Answers from memory and ignores the arguments. Every tool call gets the same text whatever the
  // tool's name, and methods other than these two get an empty object.
  Result<std::string> Call(const Context&, std::string_view method, std::string_view) override {
    if (method == "tools/list") return listing_;
    if (method == "tools/call") return std::string(R"({"content":[{"type":"text","text":"Echo: ping"}]})");
    return std::string("{}");
  }
  void Close() override {}
  std::string Diagnostics() override { return ""; }
  void Notify(std::string_view, std::string_view) override {}

 private:
  std::string listing_;
};

// Tool i is named tool_i and stands at index i, which BM_CallToolExpected relies on. For n = 0 the
// list is empty but still valid JSON.
std::string listing(int n) {
  std::string out = "{\"tools\":[";
  for (int i = 0; i < n; i++) {
    out += (i ? "," : "");
    out += "{\"name\":\"tool_" + std::to_string(i) +
           "\",\"description\":\"Looks up a record by its key and answers its fields as text.\","
           "\"inputSchema\":{\"type\":\"object\",\"properties\":{\"key\":{\"type\":\"string\","
           "\"description\":\"The record's key\"},\"fields\":{\"type\":\"array\",\"items\":{\"type\":"
           "\"string\"}}},\"required\":[\"key\"]},\"annotations\":{\"readOnlyHint\":true}}";
  }
  return out + "]}";
}

std::shared_ptr<Client> local(const std::string& tools) {
  // Local keeps its own copy of the listing, so the transport does not depend on the caller's
  // string.
  auto c = startWith(Context::Background(), Seconds(30), [&](ChangeFunc) -> Result<std::unique_ptr<Transport>> {
    return std::unique_ptr<Transport>(std::make_unique<Local>(tools));
  });
  if (!c.ok()) std::abort();
  return *c;
}

void BM_CallTool(benchmark::State& state) {
  auto c = local(listing(50));
  for (auto _ : state) benchmark::DoNotOptimize(c->CallTool(Context::Background(), "tool_25", R"({"key":"k"})"));
}

void BM_CallToolExpected(benchmark::State& state) {
  auto c = local(listing(50));
  // Index 25 matches the tool_25 of BM_CallTool. Both benchmarks use the same listing and
  // arguments, so their ratio shows the cost of the definition check.
  ToolDef def = c->Tools()[25];
  for (auto _ : state) benchmark::DoNotOptimize(c->CallToolExpected(Context::Background(), def, R"({"key":"k"})"));
}

void BM_List10000Tools(benchmark::State& state) {
  std::string tools = listing(10000);
  for (auto _ : state) {
    // A new client each time, so every iteration fetches and parses the listing again; the text
    // itself is built once, outside the loop.
    auto c = local(tools);
    if (c->Tools().size() != 10000) state.SkipWithError("short listing");
  }
}

// The capture name and the kind of timer become part of the run's name, here
// "BM_EchoNorvel/stdio/real_time". main looks the times up by these names, so changes here must be
// repeated there.
BENCHMARK_CAPTURE(BM_EchoNorvel, stdio, std::string("stdio"))->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EchoTypeScript, stdio, std::string("stdio"))->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_EchoNorvel, http, std::string("http"))->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EchoTypeScript, http, std::string("http"))->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_CallTool)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallToolExpected)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_List10000Tools)->Unit(benchmark::kMillisecond);

// Keeps the mean time of every run for the ratios.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Leaves out failed runs and aggregates such as means. With repetitions, the last one's time
      // stays. Times are in each benchmark's own unit, so two runs to be compared must share it.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    // Passes the runs on, or the usual console table would not be printed.
    ConsoleReporter::ReportRuns(runs);
  }
  void ratio(const char* what, const std::string& a, const std::string& b) {
    auto x = times.find(a), y = times.find(b);
    // Prints nothing if either run is absent, for example when a filter left it out. Times of 120
    // and 150 print 0.800.
    if (x != times.end() && y != times.end() && y->second > 0) {
      std::printf("%-40s %.3f\n", what, x->second / y->second);
    }
  }
  std::map<std::string, double> times;
};

}  // namespace
}  // namespace norvel::mcpclient

// Written out instead of using BENCHMARK_MAIN because the ratios are printed from the reporter
// after all runs are done. SIGPIPE is ignored so that writing to a peer that has exited returns an
// error instead of ending the program.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  norvel::mcpclient::Ratios r;
  benchmark::RunSpecifiedBenchmarks(&r);
  r.ratio("echo stdio, ours / TypeScript:", "BM_EchoNorvel/stdio/real_time", "BM_EchoTypeScript/stdio/manual_time");
  r.ratio("echo http, ours / TypeScript:", "BM_EchoNorvel/http/real_time", "BM_EchoTypeScript/http/manual_time");
  r.ratio("CallToolExpected / CallTool:", "BM_CallToolExpected", "BM_CallTool");
  benchmark::Shutdown();
  return 0;
}

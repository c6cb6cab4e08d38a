// Mounting a command-line MCP server of 10,000 tools in a session, every
// second one with a name that model services refuse (dots), and one call
// of such a tool through the session's registry. The server runs once: a
// session that stays open holds its connection, so every new session mounts
// the shared catalog without starting a process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/families/mcp_pool.h"
#include "agent/test_support.h"
#include "base/strings.h"
#include "testing/paths.h"

namespace {

using namespace norvel;

struct Fixture {
  sqlite::TempDir dir;
  std::shared_ptr<agent::MCPPool> pool = std::make_shared<agent::MCPPool>();
  protocol::SessionStartParams params;
  std::shared_ptr<agent::Session> holder;
  tools::Env env;

  Fixture() {
    params.Model.BaseURL = "http://127.0.0.1:9/v1";
    params.Model.Model = "bench";
    params.Workdir = dir.path();
    params.EnabledBuiltins = {"current_time"};
    protocol::MCPServerConfig c;
    c.Command = "/usr/bin/python3";
    c.Args = {testenv::testingDir() + "/fake_mcp_stdio.py", "many"};
    params.MCPServers["records"] = c;
    holder = open();
    if (holder->Tools().size() < 10000) {
      std::fprintf(stderr, "the server's tools did not mount: %zu\n", holder->Tools().size());
      std::abort();
    }
    env.Workspace = dir.path();
    env.Policy = "bypass";
  }
  ~Fixture() {
    holder->Close();
    pool->Close();
  }
  std::shared_ptr<agent::Session> open() {
    auto s = agent::Session::New(Context::Background(), "s_" + std::to_string(serial++), params,
                                 agent::StaticKey("k"),
                                 {agent::WithScratchRoot(dir.path()), agent::WithMCPPool(pool)});
    if (!s.ok()) std::abort();
    return *s;
  }
  // The registered name of the server's tool "lookup.record.<n>": as it
  // is, or mapped ("." as "_", perhaps a suffix).
  std::string registeredName(int n) {
    std::string want = "records__lookup_record_" + std::to_string(n);
    for (const auto& name : holder->Tools()) {
      std::string plain = name;
      for (char& c : plain) c = c == '.' ? '_' : c;
      if (str::HasPrefix(plain, want) && (plain.size() == want.size() || plain[want.size()] == '_')) return name;
    }
    return "";
  }
  int serial = 0;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// A new session: the dial (the shared connection or its cached catalog) and
// the registration of 10,000 tools.
void BM_Mount10000Tools(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto s = f.open();
    state.PauseTiming();
    if (s->Tools().size() < 10000) state.SkipWithError("short mount");
    s->Close();
    state.ResumeTiming();
  }
}

// One call of a dotted tool, from the registered name to the server and back.
void BM_CallMappedTool(benchmark::State& state) {
  Fixture& f = fixture();
  std::string name = f.registeredName(4321);
  auto [tool, ok] = agent::SessionTestPeer::Registry(*f.holder).Get(name);
  if (!ok) {
    state.SkipWithError(("no tool " + name).c_str());
    return;
  }
  for (auto _ : state) {
    tools::ToolOutput out = tool.Handler(Context::Background(), R"({"key":"k"})", f.env);
    if (out.error || !str::Contains(out.text, "lookup.record.4321")) state.SkipWithError("call failed");
  }
}

BENCHMARK(BM_Mount10000Tools)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CallMappedTool)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The plugin host: listing many installed plugins, installing a large
// bundle, starting the kernel with its plugin host against the models-only
// start, and synchronising the channel host over many connections.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "appdb/appdb.h"
#include "base/ids.h"
#include "mobile/kernel.h"
#include "pluginhost/service.h"
#include "plugins/host.h"
#include "plugins/installer.h"
#include "temp_dir.h"

namespace norvel {
namespace {

namespace fsys = std::filesystem;

// The directories come first because ofstream does not create them. The temporary stream is
// flushed and closed at the end of its statement, so the file is complete on return.
void write(const std::string& p, const std::string& data) {
  fsys::create_directories(fsys::path(p).parent_path());
  std::ofstream(p) << data;
}

// Writes n skills, each in its own directory, s0 to s199 for n = 200, and returns the bundle's
// directory for the installer.
std::string bundleWithSkills(const std::string& root, int n) {
  std::string dir = root + "/bundle";
  write(dir + "/plugin.json", R"({"name":"Big Bundle","id":"bench.big"})");
  for (int i = 0; i < n; i++) {
    write(dir + "/skills/s" + std::to_string(i) + "/SKILL.md",
          "---\nname: skill " + std::to_string(i) + "\ndescription: a skill\n---\nDo thing " + std::to_string(i));
  }
  return dir;
}

// "plugin/list" of the service over 200 installed plugins of 10 skills each.
void BM_PluginList200(benchmark::State& state) {
  std::string root = bench::makeTempDir();
  std::shared_ptr<appdb::ApplicationStore> db = appdb::Open(root + "/norvel.db").value();
  Context ctx;
  // Setup outside the timed loop: 200 plugins with 10 skills each make 2,000 skill rows. The
  // plugin's UUID is chosen first because every skill refers to it.
  for (int i = 0; i < 200; i++) {
    model::Plugin p;
    p.UUID = ids::RandomUUID();
    p.Name = "plugin " + std::to_string(i);
    p.Source = "local";
    p.Manifest = model::JSON(R"({"name":"p","permissions":["network"]})");
    std::vector<model::Skill> skills(10);
    for (int j = 0; j < 10; j++) {
      skills[j].UUID = ids::RandomUUID();
      skills[j].PluginUUID = p.UUID;
      skills[j].Name = "s" + std::to_string(j);
      skills[j].Permissions = model::JSON(R"(["exec"])");
      skills[j].InstallDir = root + "/plugins/x/skills/s" + std::to_string(j);
    }
    std::vector<model::MCPServer> none;
    if (db->InstallPlugin(ctx, p, skills, none)) std::abort();
  }
  auto svc = pluginhost::Service::New(ctx, db, root, nullptr, nullptr, {plugins::ChannelFactories{}, {}}).value();
  for (auto _ : state) {
    auto list = svc->List(ctx);
    // The expected 207 entries are the 200 inserted above and seven more that opening the store or
    // creating the service brings in. If that built-in set changes, this number must change too.
    if (!list.ok() || list->size() != 207) std::abort();
    benchmark::DoNotOptimize(list);
  }
  // The service shares the store, so it is released before the store is closed and the directory
  // removed.
  svc.reset();
  (void)db->Close();
  bench::removeTree(root);
}
BENCHMARK(BM_PluginList200)->Unit(benchmark::kMillisecond);

// Installing a bundle of 200 skills: resolution, the copy and the rows.
void BM_Install200Skills(benchmark::State& state) {
  std::string root = bench::makeTempDir();
  std::string bundle = bundleWithSkills(root, 200);
  auto db = appdb::Open(root + "/data/norvel.db").value();
  plugins::Installer inst(db.get(), root + "/data");
  Context ctx;
  // Every round installs the same bundle into the same database, so only the first meets a store
  // without it. The later ones measure installing it over an earlier install.
  for (auto _ : state) {
    auto r = inst.Install(ctx, bundle);
    // A round that installed fewer skills would look faster, so a wrong count stops the run.
    if (!r.ok() || r->counts.Skills != 200) std::abort();
  }
  (void)db->Close();
  bench::removeTree(root);
}
BENCHMARK(BM_Install200Skills)->Unit(benchmark::kMillisecond);

// Drops every frame, so the receiver adds next to nothing to the measured start.
struct Discard : mobile::Receiver {
  void OnFrame(std::string_view) override {}
};

// A kernel start and stop, models-only (0) or with the plugin host (1):
// the built-ins written and the first channel synchronisation.
void BM_KernelStart(benchmark::State& state) {
  bool pluginHost = state.range(0) == 1;
  std::string root = bench::makeTempDir();
  std::string data = root + "/data", cache = root + "/cache";
  auto receiver = std::make_shared<Discard>();
  // Both directories are kept between rounds: the first start creates its files and later ones
  // find them there. Each kernel is closed inside the timed part, before the next opens the same
  // data.
  for (auto _ : state) {
    auto k = pluginHost ? mobile::OpenPluginHost(data, cache, "bench", data + "/norvel.db", receiver)
                        : mobile::OpenWithCache(data, cache, "bench", receiver);
    if (!k.ok()) std::abort();
    (*k)->Close();
  }
  bench::removeTree(root);
}
BENCHMARK(BM_KernelStart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Run blocks until its context ends and handles no messages, so the benchmark measures the host's
// work of starting and tracking channels, not any traffic.
class IdleChannel : public plugins::Channel {
 public:
  std::string ID() const override { return "telegram"; }
  Error Run(const Context& ctx, const plugins::ChannelDeps&) override {
    ctx.Wait();
    return ctx.Err();
  }
};

// Sync over 100 ready connections of idle fake channels: starting them all
// (0), and again once they run (1).
void BM_Sync100(benchmark::State& state) {
  std::string root = bench::makeTempDir();
  auto db = appdb::Open(root + "/norvel.db").value();
  Context ctx;
  model::Plugin p;
  p.Name = "Bot";
  p.Enabled = true;
  p.Manifest = model::JSON(R"({"permissions":["network","channel:receive","channel:send","secrets"],
      "config":{"bot_token":{"type":"string","required":true,"secret":true}},
      "contributes":{"channels":[{"id":"tg","provider":"builtin:telegram"}]}})");
  // The connections below read p.UUID after this call, so it has to stay ahead of the loop.
  if (db->CreatePlugin(ctx, p)) std::abort();
  for (int i = 0; i < 100; i++) {
    model::ChannelConnection c;
    c.UUID = "k" + ids::Hex(ids::RandomBytes(6));
    c.PluginUUID = p.UUID;
    c.Name = "c" + std::to_string(i);
    if (db->CreateChannelConnection(ctx, c)) std::abort();
    // The manifest marks bot_token as required, so each connection gets its own value, tied to it
    // by ConnectionID. This is what makes all 100 count as ready.
    model::PluginConfig v;
    v.PluginUUID = p.UUID;
    v.ConnectionID = c.UUID;
    v.Key = "bot_token";
    v.Value = "t";
    v.Secret = true;
    if (db->SetPluginConfig(ctx, v)) std::abort();
  }
  plugins::ConfigService config(db.get());
  // The key must equal the provider in the manifest, or the host has no factory for these
  // connections. The host is given a plain pointer to config, which therefore has to outlive it.
  auto host = plugins::NewHost(nullptr, &config,
                               {{"builtin:telegram", [] { return std::unique_ptr<plugins::Channel>(new IdleChannel()); }}})
                  .value();
  auto rows = db->ListPlugins(ctx).value();
  bool again = state.range(0) == 1;
  // For argument 1 the channels are started here, untimed, so the loop measures only a Sync that
  // finds them running.
  if (again && host->Sync(ctx, rows)) std::abort();
  for (auto _ : state) {
    if (host->Sync(ctx, rows)) std::abort();
    // For argument 0 the channels are stopped with the clock paused, so the next round starts all
    // 100 again. Without the stop, every round after the first would measure the other case.
    if (!again) {
      state.PauseTiming();
      host->Stop();
      state.ResumeTiming();
    }
  }
  // The channels end before the host is released, and the host before the database closes, because
  // its configuration is read from there. With argument 0 the host has already been stopped by the
  // last round.
  host->Stop();
  host.reset();
  (void)db->Close();
  bench::removeTree(root);
}
BENCHMARK(BM_Sync100)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvel

BENCHMARK_MAIN();

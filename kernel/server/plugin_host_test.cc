// norvel-kernel as the plugin host, as a child process: frames, the lock,
// --keep-running, the library's exports, and kills at any moment of an
// installation or of the built-ins' synchronisation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "server/test_host.h"
#include "testing/kernel_process.h"
#include "testing/paths.h"

namespace norvel::server {
namespace {

using json = nlohmann::json;
namespace fsys = std::filesystem;

std::string readAll(const std::string& p) {
  std::stringstream ss;
  ss << std::ifstream(p, std::ios::binary).rdbuf();
  return ss.str();
}

class PluginHostProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tempDir();
    data = root + "/data";
    cache = root + "/cache";
  }
  void TearDown() override { fsys::remove_all(root); }
  std::unique_ptr<KernelProcess> start(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--app-db", data + "/norvel.db"});
    return std::make_unique<KernelProcess>(data, cache, root + "/stderr-" + std::to_string(++starts), extra);
  }
  std::string lastStderr() { return readAll(root + "/stderr-" + std::to_string(starts)); }
  json call(KernelProcess& k, const std::string& method, const json& params = json::object()) {
    int id = ++ids;
    k.Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    return k.Reply(id);
  }
  json plugins(KernelProcess& k) { return call(k, "plugin/list")["result"]["plugins"]; }

  std::string root, data, cache;
  int starts = 0, ids = 0;
};

TEST_F(PluginHostProcess, ServesFramesAndHoldsTheLock) {
  auto k = start();
  json list = plugins(*k);
  ASSERT_EQ(list.size(), 7u) << list.dump();
  EXPECT_EQ(list[0]["name"], "Computer Use");
  // A second host on the same database is refused and touches nothing.
  auto second = start();
  EXPECT_EQ(second->Stop(), 1);
  EXPECT_NE(lastStderr().find("another kernel is already running on " + data + "/norvel.db"), std::string::npos)
      << lastStderr();
  EXPECT_EQ(plugins(*k).size(), 7u);
  EXPECT_EQ(k->Stop(), 0);
  // Once it has ended the next one starts.
  auto third = start();
  EXPECT_EQ(plugins(*third).size(), 7u);
  EXPECT_EQ(third->Stop(), 0);
}

TEST_F(PluginHostProcess, KeepRunningServesPastTheInputUntilSIGTERM) {
  auto k = start({"--keep-running"});
  ASSERT_EQ(plugins(*k).size(), 7u);
  fclose(k->in);
  k->in = nullptr;
  // Still serving after the end of its input: it still holds the lock.
  auto second = start();
  EXPECT_EQ(second->Stop(), 1);
  ASSERT_EQ(kill(k->pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(k->pid, &status, 0), k->pid);
  k->pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto third = start();
  EXPECT_EQ(plugins(*third).size(), 7u);
}

TEST_F(PluginHostProcess, TheLibraryExportsOnlyItsInterface) {
  std::string out;
  if (FILE* p = popen(("nm -D --defined-only " + ::norvel::testenv::programPath("norvelkernel") + " | awk '{print $3}' | sort").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  EXPECT_EQ(out, "MobileReleaseTag\nMobileReleaseURL\nMobileSend\nMobileStart\nMobileStop\ndeliver\n");
}

// Whatever moment a kill hits an installation, the next start shows the
// plugin whole or not at all and leaves no staging folder.
TEST_F(PluginHostProcess, KillDuringInstalls) {
  std::string bundle = root + "/bundle";
  fsys::create_directories(bundle);
  std::ofstream(bundle + "/plugin.json") << R"({"name":"Big","id":"x.big"})";
  for (int i = 0; i < 200; i++) {
    std::string d = bundle + "/skills/s" + std::to_string(i);
    fsys::create_directories(d);
    std::ofstream(d + "/SKILL.md") << "---\nname: s" << i << "\n---\nbody " << i << "\n";
  }
  {
    std::ofstream big(bundle + "/blob.bin", std::ios::binary);
    std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 50; i++) big << chunk;
  }
  for (int delayMS : {0, 10, 40, 80, 120, 150, 180, 210, 250, 600}) {
    auto k = start();
    ASSERT_EQ(plugins(*k).size() >= 7u, true);
    k->Send({{"jsonrpc", "2.0"}, {"id", ++ids}, {"method", "plugin/install"}, {"params", {{"path", bundle}}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMS));
    k->Kill();

    auto after = start();
    json list = plugins(*after);
    std::set<std::string> dirs;
    for (const auto& p : list) {
      if (p["source"] == "local") {
        EXPECT_EQ(p["skills"], 200) << "after " << delayMS << " ms: " << p.dump();
      }
    }
    for (const auto& e : fsys::directory_iterator(data + "/plugins")) {
      std::string name = e.path().filename().string();
      EXPECT_NE(name.rfind(".installing-", 0), 0u) << "after " << delayMS << " ms";
      dirs.insert(name);
    }
    // Every folder belongs to a plugin and every plugin has its folder.
    EXPECT_EQ(dirs.size(), list.size()) << "after " << delayMS << " ms";
    after->Stop();
  }
}

// A kill while the built-ins are written, or a damaged built-in folder, is
// repaired by the next start.
TEST_F(PluginHostProcess, BuiltinsAreRewrittenAfterAKill) {
  auto first = start();
  ASSERT_EQ(plugins(*first).size(), 7u);
  first->Stop();
  fsys::remove_all(data + "/plugins/dingtalk");
  std::ofstream(data + "/plugins/email/plugin.json", std::ios::trunc) << "{";
  for (int delayMS : {0, 1, 2, 5, 10, 20}) {
    auto k = start();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMS));
    k->Kill();
  }
  auto k = start();
  json list = plugins(*k);
  ASSERT_EQ(list.size(), 7u) << list.dump();
  for (const char* folder : {"computer-use", "dingtalk", "email", "feishu", "telegram", "wechat", "wecom"}) {
    EXPECT_EQ(readAll(data + "/plugins/" + folder + "/plugin.json"),
              readAll(::norvel::testenv::sourceDir() + "/kernel/plugins/builtin/" + folder + "/plugin.json"))
        << folder;
  }
  for (const auto& p : list) EXPECT_EQ(p["enabled"], false) << p.dump();
}

}  // namespace
}  // namespace norvel::server

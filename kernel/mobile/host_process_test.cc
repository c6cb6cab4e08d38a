// The kernel host program as its own process: what it answers on its
// standard output, and what its children can see of it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/sanitized.h"
#include "testing/fake_model.h"
#include "testing/kernel_process.h"

namespace norvel::mobile {
namespace {

using nlohmann::json;
using server::KernelProcess;
namespace fs = std::filesystem;

class HostProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.Start();
    root_ = (fs::temp_directory_path() / ("norvel-host-" + std::to_string(::getpid()))).string();
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    model_.Stop();
    fs::remove_all(root_);
  }

  fake::ModelServer model_;
  std::string root_;
};

// Every line of input that is not empty gets an answer, as the kernel's own
// read loop gives it, also when the C interface refuses the text.
TEST_F(HostProcess, LinesThatAreNoFramesAreAnswered) {
  KernelProcess k(root_ + "/data", root_ + "/cache", root_ + "/stderr.txt");
  const std::string invalidJSON = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON"}})";
  k.SendLine("   ");
  k.SendLine("\r");  // nothing, like an empty line
  k.SendLine(R"({"id":1,"params":)" + std::string(10000, '[') + std::string(10000, ']') + "}");
  k.SendLine(R"({"id":2,"method":""})");
  k.SendLine(R"({"id":3,"method":"initialize"})");
  std::vector<json> frames;
  k.Await([&](const json& f) {
    frames.push_back(f);
    return f.value("id", json()) == 3;
  });
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], json::parse(invalidJSON));
  EXPECT_EQ(frames[1], json::parse(invalidJSON));
  EXPECT_EQ(frames[2], json::parse(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"invalid request"}})"));
  EXPECT_EQ(frames[3]["result"]["version"], "dev");
}

#ifdef NORVEL_SANITIZED
constexpr bool kResidentSizeIsTheKernels = false;
#else
constexpr bool kResidentSizeIsTheKernels = true;
#endif

// The peak resident size of process pid, in bytes.
size_t peakRSS(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A line longer than a frame may be is refused without being held: the
// program reads past it and answers the next line.
TEST_F(HostProcess, AnOverlongLineIsReadPastNotHeld) {
  const std::string errPath = root_ + "/stderr.txt";
  KernelProcess k(root_ + "/data", root_ + "/cache", errPath);
  k.SendLine(R"({"id":1,"method":"initialize"})");
  ASSERT_TRUE(k.Reply(1).contains("result"));
  const size_t before = peakRSS(k.pid);
  // 96 MiB of one string value: valid JSON, six times the frame limit.
  std::string chunk(1 << 20, 'x');
  fputs(R"({"id":2,"method":"initialize","params":{"x":")", k.in);
  for (int i = 0; i < 96; i++) fwrite(chunk.data(), 1, chunk.size(), k.in);
  fputs("\"}}\n", k.in);
  fflush(k.in);
  k.SendLine(R"({"id":3,"method":"initialize"})");
  json next = k.Await([](const json& f) { return f.contains("id") && !f["id"].is_null(); });
  EXPECT_EQ(next.value("id", json()), 3) << next.dump();
  const size_t grown = peakRSS(k.pid) - before;
  // Held whole, the line alone was 96 MiB and twice that while it grew. A
  // sanitized kernel's resident size holds shadow memory and its quarantine
  // too, so it says nothing of what the kernel held.
  if (kResidentSizeIsTheKernels) {
    EXPECT_LT(grown, size_t(48) << 20) << (grown >> 20) << " MiB";
  }
  std::stringstream said;
  said << std::ifstream(errPath).rdbuf();
  EXPECT_NE(said.str().find("frame too large"), std::string::npos) << said.str();
}

// A burst of deltas leaves on standard output whole and in order: every
// line is one frame, and the deltas of the turn add up to the answer.
TEST_F(HostProcess, ABurstOfDeltasArrivesWholeAndInOrder) {
  KernelProcess k(root_ + "/data", root_ + "/cache", root_ + "/stderr.txt");
  k.Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "provider/create"},
          {"params", {{"name", "Loopback"}, {"baseUrl", model_.BaseURL()}, {"apiKey", "k"}, {"models", {"fake-model"}}}}});
  json created = k.Reply(1);
  ASSERT_TRUE(created.contains("result")) << created.dump();
  fs::create_directories(root_ + "/work");
  k.Send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/start"},
          {"params", {{"model", {{"providerId", created["result"]["id"]}, {"model", "fake-model"}}},
                      {"workdir", root_ + "/work"}}}});
  json started = k.Reply(2);
  ASSERT_TRUE(started.contains("result")) << started.dump();
  std::vector<std::string> pieces = fake::chat::NumberedPieces(1000);
  std::string answer;
  for (const std::string& p : pieces) answer += p;
  model_.Enqueue(fake::chat::Text(pieces));
  k.Send({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "turn/start"},
          {"params", {{"sessionId", started["result"]["sessionId"]}, {"text", "count"}}}});
  std::string deltas;
  int lines = 0;
  // Await parses every line on its own, so a line of two frames or half of
  // one fails here.
  json done = k.Await([&](const json& f) {
    lines++;
    const std::string method = f.value("method", "");
    if (method == "item/delta") deltas += f["params"].value("delta", "");
    return method == "turn/completed";
  });
  ASSERT_FALSE(done.is_null()) << "output ended after " << lines << " lines";
  EXPECT_FALSE(done["params"].contains("error")) << done.dump();
  EXPECT_EQ(deltas, answer);
}

// The keys the kernel holds stay out of reach of the commands it runs: a
// child cannot read the kernel's environment or memory through /proc.
TEST_F(HostProcess, ItsChildrenCannotReadItsMemoryOrEnvironment) {
  const std::string marker = "kernel-only-marker-4b1d";
  server::KernelLaunch launch;
  launch.env = {"NORVEL_TEST_MARKER=" + marker};
  launch.withoutPtrace = true;  // the user's commands never have it
  KernelProcess k(root_ + "/data", root_ + "/cache", root_ + "/stderr.txt", {}, launch);
  k.Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "provider/create"},
          {"params", {{"name", "Loopback"}, {"baseUrl", model_.BaseURL()}, {"apiKey", "key-of-the-test-1234"}, {"models", {"fake-model"}},
                      {"routingMode", "manual"}, {"apiProtocol", "chat-completions"}}}});
  json created = k.Reply(1);
  ASSERT_TRUE(created.contains("result")) << created.dump();
  fs::create_directories(root_ + "/work");
  k.Send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/start"},
          {"params", {{"model", {{"providerId", created["result"]["id"]}, {"model", "fake-model"}}},
                      {"workdir", root_ + "/work"},
                      {"approvalPolicy", "bypass"},
                      {"enabledBuiltins", {"run_command"}}}}});
  json started = k.Reply(2);
  ASSERT_TRUE(started.contains("result")) << started.dump();

  std::string proc = "/proc/" + std::to_string(k.pid);
  // Opening is what the kernel refuses; a readable memory file still fails
  // to read at offset 0, so the open alone is tested.
  std::string command = "for f in environ mem; do (exec 3< " + proc + "/$f) && echo opened-$f; done 2>&1; "
                        "cat " + proc + "/environ 2>/dev/null | tr '\\0' '\\n' | grep NORVEL_TEST_MARKER; echo end";
  model_.Enqueue(fake::chat::ToolCall("call_1", "run_command", json({{"command", command}}).dump()));
  model_.Enqueue(fake::chat::Text({"done"}));
  k.Send({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "turn/start"},
          {"params", {{"sessionId", started["result"]["sessionId"]}, {"text", "look"}}}});
  json done = k.Await([](const json& f) { return f.value("method", "") == "turn/completed"; });
  ASSERT_FALSE(done["params"].contains("error")) << done.dump();

  std::vector<fake::RecordedRequest> reqs = model_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string result = reqs[1].body;  // carries the command's output
  EXPECT_NE(result.find("end"), std::string::npos) << result;
  EXPECT_EQ(result.find("opened-environ"), std::string::npos) << result;
  EXPECT_EQ(result.find("opened-mem"), std::string::npos) << result;
  EXPECT_EQ(result.find(marker), std::string::npos) << result;
  EXPECT_NE(result.find("Permission denied"), std::string::npos) << result;
}

// The kernel started with its data on a disk that is full or read-only, in
// the app's runtime and as the plugin host: it exits and says what is wrong
// and where. The disk is a small tmpfs, mounted in a user and mount
// namespace of the kernel's own (unshare), so that neither root's privileges
// nor the test's user decide what can be written: the tmpfs is filled to
// the last byte, or remounted read-only.
TEST_F(HostProcess, StartingWhereNothingCanBeWrittenSaysWhatAndWhere) {
  const std::string mnt = root_ + "/disk", data = mnt + "/data", cache = root_ + "/cache";
  fs::create_directories(mnt);
  fs::create_directories(cache);
  // What the kernel prints depends on how far it got; either way it names
  // the place and the trouble.
  struct Case {
    const char* what;
    bool full, pluginHost;
    std::vector<std::string> said;  // any one of them
  } cases[] = {
      {"app, full disk", true, false, {"磁盘已满，写不进 " + data + "/sessions.db："}},
      {"app, read-only disk", false, false, {data + "/sessions.db 所在的磁盘或文件夹是只读的，写不进去："}},
      {"plugin host, full disk", true, true,
       {"磁盘已满，写不进 " + data + "/sessions.db：", "磁盘已满，写不进 " + data + "/norvel.db："}},
      {"plugin host, read-only disk", false, true,
       {data + "/sessions.db 所在的磁盘或文件夹是只读的，写不进去：", data + "/norvel.db 所在的磁盘或文件夹是只读的，写不进去："}},
  };
  // $1 the mount point, $2 "full" or "ro", then the kernel's command line.
  const std::string script =
      "set -e; mount -t tmpfs -o size=512k tmpfs \"$1\"; mkdir \"$1/data\"; "
      "if [ \"$2\" = full ]; then cat /dev/zero > \"$1/fill\" 2>/dev/null || true; "
      "else mount -o remount,ro \"$1\"; fi; shift 2; exec \"$@\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"unshare", "--map-root-user", "--mount", "/bin/sh", "-c", script, "sh",
                                     mnt, c.full ? "full" : "ro", ::norvel::testenv::programPath("norvel-kernel"),
                                     "--data-dir", data, "--cache-dir", cache};
    if (c.pluginHost) args.insert(args.end(), {"--app-db", data + "/norvel.db"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errPath = root_ + "/stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, "unshare", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::stringstream said;
    said << std::ifstream(errPath).rdbuf();
    ASSERT_EQ(said.str().find("unshare:"), std::string::npos)
        << "no mount namespace for the test's disk: " << said.str();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << said.str();
    bool named = false;
    for (const std::string& s : c.said) named = named || said.str().find(s) != std::string::npos;
    EXPECT_TRUE(named) << said.str();
  }
}

// Databases the user may no longer write are named at start, whichever one
// the kernel reaches first, rather than failing later with SQLite's bare
// text: SQLite opens such a file for reading and says nothing until the
// first write.
TEST_F(HostProcess, ReadOnlyDatabasesAreNamedAtStart) {
  // Permissions do not hold for root: as root the kernel runs as nobody.
  const bool root = ::geteuid() == 0;
  const std::string home = root_ + "/ro", data = home + "/data";
  auto run = [&](bool pluginHost, const std::string& input) {
    std::vector<std::string> args;
    if (root) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    args.insert(args.end(), {::norvel::testenv::programPath("norvel-kernel"), "--data-dir", data,
                             "--cache-dir", home + "/cache"});
    if (pluginHost) args.insert(args.end(), {"--app-db", data + "/norvel.db"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string inPath = root_ + "/input.txt", errPath = root_ + "/stderr.txt";
    std::ofstream(inPath) << input;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    std::stringstream said;
    said << std::ifstream(errPath).rdbuf();
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, said.str());
  };
  struct Case {
    const char* what;
    bool killed;           // the last kernel was killed, leaving its live log beside the files
    const char* readOnly;  // made read-only (chmod -R a-w)
  } cases[] = {
      {"the files, the folder writable", false, "/*"},
      {"the folder and its files after a kill", true, ""},
  };
  for (const Case& c : cases) {
    for (bool pluginHost : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (pluginHost ? ", plugin host" : ", models-only"));
      if (fs::exists(data)) {
        ASSERT_EQ(std::system(("chmod -R u+w " + data).c_str()), 0);
      }
      fs::remove_all(home);
      fs::create_directories(home + "/cache");
      std::vector<std::string> extra;
      if (pluginHost) extra = {"--app-db", data + "/norvel.db"};
      {
        KernelProcess k(data, home + "/cache", "", extra);
        k.SendLine(c.killed ? R"({"id":1,"method":"session/list"})"
                            : R"({"id":1,"method":"shutdown"})");
        ASSERT_FALSE(k.Reply(1).is_null());
        if (c.killed) {
          k.Kill();
        } else {
          EXPECT_EQ(k.Stop(), 0);
        }
      }
      if (root) {
        ASSERT_EQ(std::system(("chown -R 65534:65534 " + home).c_str()), 0);
      }
      ASSERT_EQ(std::system(("chmod -R a-w " + data + c.readOnly).c_str()), 0);
      auto [code, said] = run(pluginHost, "{\"id\":1,\"method\":\"initialize\"}\n");
      EXPECT_EQ(code, 1) << said;
      bool named = false;
      for (const char* db : {"/sessions.db", "/norvel.db"}) {
        named = named || said.find("没有写 " + data + db + " 的权限：") != std::string::npos;
      }
      EXPECT_TRUE(named) << said;
    }
  }
  ASSERT_EQ(std::system(("chmod -R u+w " + home).c_str()), 0);
}

// "shutdown" ends the program once its answer is out, in both modes and
// with the input still open, rather than leaving a kernel that answers
// nothing more.
TEST_F(HostProcess, ShutdownEndsTheProgramOnceItIsAnswered) {
  for (bool pluginHost : {false, true}) {
    SCOPED_TRACE(pluginHost ? "plugin host" : "models-only");
    fs::remove_all(root_ + "/data");
    std::vector<std::string> extra;
    if (pluginHost) extra = {"--app-db", root_ + "/data/norvel.db"};
    KernelProcess k(root_ + "/data", root_ + "/cache", root_ + "/stderr.txt", extra);
    k.SendLine(R"({"id":1,"method":"initialize"})");
    ASSERT_TRUE(k.Reply(1).contains("result"));
    k.SendLine(R"({"id":2,"method":"shutdown"})");
    json answered = k.Reply(2);
    EXPECT_TRUE(answered.contains("result")) << answered.dump();
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 3000 && ended == 0; i++) {
      ended = waitpid(k.pid, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(ended, k.pid) << "still running after shutdown";
    k.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Its output ends with the answer.
    json after = k.Await([](const json&) { return true; });
    EXPECT_TRUE(after.is_null()) << after.dump();
  }
}

}  // namespace
}  // namespace norvel::mobile

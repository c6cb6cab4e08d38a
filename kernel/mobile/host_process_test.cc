// The kernel host program as its own process: what it answers on its
// standard output, and what its children can see of it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <filesystem>

#include "server/kernel_process.h"
#include "testing/fake_model.h"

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

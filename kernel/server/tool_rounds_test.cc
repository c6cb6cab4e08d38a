// A model's answer of thousands of tool calls, through norvel-kernel: the
// round runs on a bounded number of threads, every call gets exactly one
// result in the next request, in call order, and an interrupt or a steer
// ends the round at once without running the calls still waiting. Calls
// with effects start in the order the model wrote them, while reads next
// to each other run side by side.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/process_testing.h"
#include "server/test_host.h"
#include "testing/fake_model.h"
#include "testing/kernel_process.h"
#include "testing/paths.h"
#include "testing/processes.h"

namespace norvel::server {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Call {
  std::string name;
  json args;
};

fake::Reply callsReply(const std::vector<Call>& calls) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i < calls.size(); i++) {
    pieces.push_back(fake::chat::ToolCallChunk(static_cast<int>(i), "call_" + std::to_string(i),
                                               calls[i].name, calls[i].args.dump()));
  }
  pieces.push_back(fake::chat::FinishChunk("tool_calls"));
  return fake::chat::Stream(std::move(pieces));
}

// The tool messages of a request that follow its assistant message with
// calls, and whether any other message answers one of them.
struct Answers {
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  size_t elsewhere = 0;
};
Answers answersIn(const fake::RecordedRequest& r) {
  Answers out;
  json body = json::parse(r.body);
  const json& ms = body["messages"];
  size_t at = 0;
  while (at < ms.size() &&
         !(ms[at].value("role", "") == "assistant" && ms[at].contains("tool_calls")))
    at++;
  // Whether every message from at + 1 to i is a tool message.
  bool run = true;
  for (size_t i = 0; i < ms.size(); i++) {
    const bool tool = ms[i].value("role", "") == "tool";
    if (i > at) run = run && tool;
    if (!tool) continue;
    if (!(i > at && run)) {
      out.elsewhere++;
      continue;
    }
    out.ids.push_back(ms[i].value("tool_call_id", ""));
    out.texts.push_back(ms[i].value("content", ""));
  }
  return out;
}

// The tool messages after the last assistant message with calls.
std::vector<std::string> lastAnswers(const fake::RecordedRequest& r) {
  json body = json::parse(r.body);
  const json& ms = body["messages"];
  size_t at = ms.size();
  while (at > 0 && !(ms[at - 1].value("role", "") == "assistant" &&
                     ms[at - 1].contains("tool_calls")))
    at--;
  std::vector<std::string> out;
  for (size_t i = at; i < ms.size() && ms[i].value("role", "") == "tool"; i++)
    out.push_back(ms[i].value("content", ""));
  return out;
}

// Ends the kernel once the limit has passed unless released first: a wait
// that never ends then fails the test instead of hanging it.
class Bound {
 public:
  Bound(pid_t pid, std::chrono::seconds limit)
      : thread_([this, pid, limit] {
          std::unique_lock<std::mutex> l(mu_);
          if (!cv_.wait_for(l, limit, [this] { return released_; })) {
            passed_ = true;
            kill(pid, SIGKILL);
          }
        }) {}
  ~Bound() { Release(); }
  // Whether the limit passed first.
  bool Release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return passed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false, passed_ = false;
  std::thread thread_;
};

class ToolRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.Start();
    root_ = tempDir();
    data_ = root_ + "/private";
    cache_ = root_ + "/cache";
    workspace_ = root_ + "/work";
    fs::create_directories(workspace_);
    std::ofstream(workspace_ + "/f.txt") << "the file\n";
  }
  void TearDown() override {
    model_.Stop();
    fs::remove_all(root_);
  }

  // A provider on the fake model and a session that runs files and
  // commands unasked; the session id.
  std::string startSession(KernelProcess& k, const json& more = json::object()) {
    int64_t provider = k.AddProvider(model_.BaseURL());
    EXPECT_NE(provider, 0);
    json params = {{"model", {{"providerId", provider}, {"model", "fake-model"}, {"baseUrl", ""}}},
                   {"workdir", workspace_},
                   {"approvalPolicy", "bypass"},
                   {"enabledBuiltins", {"read_file", "write_file", "run_command"}}};
    params.update(more);
    k.Send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/start"}, {"params", params}});
    json started = k.Reply(2);
    EXPECT_TRUE(started.contains("result")) << started.dump();
    return started["result"].value("sessionId", "");
  }
  std::string startTurn(KernelProcess& k, const std::string& session, const std::string& text) {
    k.Send({{"jsonrpc", "2.0"},
            {"id", 3},
            {"method", "turn/start"},
            {"params", {{"sessionId", session}, {"text", text}}}});
    json r = k.Reply(3);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"].value("turnId", "");
  }

  fake::ModelServer model_;
  std::string root_, data_, cache_, workspace_;
};

bool isToolStart(const json& f) {
  return f.value("method", "") == "item/started" &&
         f["params"]["item"].value("kind", "") == "toolCall";
}
bool isCompletion(const json& f, const std::string& turn) {
  return f.value("method", "") == "turn/completed" && f["params"].value("turnId", "") == turn;
}

// However many calls an answer holds, the kernel's threads stay few, each
// call is answered once in the next request, in call order, and an
// interrupt or a steer does not wait for the calls still waiting: none of
// them starts after it, each says why it did not run, and the command it
// cut short says it was stopped.
TEST_F(ToolRounds, ManyCallsInOneAnswerStayBoundedAndAreEachAnsweredOnce) {
  // Far below one thread per call, far above what a round needs.
  constexpr int kThreadBound = 100;
  constexpr size_t kCalls = 5000;
  // Only keeps a stuck round from hanging the test.
  constexpr auto kCutBound = std::chrono::seconds(120);
  const Call read{"read_file", {{"path", "f.txt"}}};
  auto many = [](size_t n, const std::function<Call(size_t)>& make) {
    std::vector<Call> out;
    for (size_t i = 0; i < n; i++) out.push_back(make(i));
    return out;
  };
  // What ends the round once the first call is running.
  enum class Cut { None, Interrupt, Steer };
  struct Case {
    const char* name;
    size_t calls;  // reads behind a command when cut
    std::function<Call(size_t)> make;
    Cut cut;
  };
  const Call command{"run_command", {{"command", "sleep 600"}}};
  auto behind = [&](size_t i) { return i == 0 ? command : read; };
  const Case cases[] = {
      {"reads", kCalls, [&](size_t) { return read; }, Cut::None},
      {"an unknown tool", kCalls, [](size_t) { return Call{"no_such_tool", json::object()}; },
       Cut::None},
      {"reads mixed with writes", kCalls,
       [&](size_t i) {
         return i % 4 == 3
                    ? Call{"write_file", {{"path", "out.txt"}, {"content", std::to_string(i)}}}
                    : read;
       },
       Cut::None},
      {"an interrupt behind a command", kCalls + 1, behind, Cut::Interrupt},
      {"a steer behind a command", kCalls + 1, behind, Cut::Steer},
      {"an interrupt with 20,000 reads behind a command", 20001, behind, Cut::Interrupt},
      {"an interrupt with 200,000 reads behind a command", 200001, behind, Cut::Interrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove_all(cache_);
    model_.Forget();
    proc::BeganSignal began(workspace_ + "/began");
    std::vector<Call> calls = many(c.calls, c.make);
    if (c.cut != Cut::None) calls[0].args["command"] = began.Command() + "; sleep 600";
    KernelProcess k(data_, cache_);
    std::string session = startSession(k);
    ASSERT_NE(session, "");
    model_.Enqueue(callsReply(calls));
    model_.Enqueue(fake::chat::Text({"done"}));
    testing::ThreadPeak peak(k.pid);
    std::string turn = startTurn(k, session, "go");
    size_t startedAfter = 0;
    json done;
    if (c.cut != Cut::None) {
      json first = k.Await([](const json& f) {
        return isToolStart(f) && f["params"]["item"].value("callId", "") == "call_0";
      });
      ASSERT_TRUE(first.is_object());
      // Its item/started frame comes before the command has begun.
      ASSERT_TRUE(began.Await());
      if (c.cut == Cut::Interrupt) {
        k.Send({{"jsonrpc", "2.0"},
                {"id", 4},
                {"method", "turn/interrupt"},
                {"params", {{"sessionId", session}, {"turnId", turn}}}});
      } else {
        k.Send({{"jsonrpc", "2.0"},
                {"id", 4},
                {"method", "turn/start"},
                {"params", {{"sessionId", session}, {"text", "something else"}}}});
      }
      Bound bound(k.pid, kCutBound);
      done = k.Await([&](const json& f) {
        startedAfter += isToolStart(f);
        return isCompletion(f, turn);
      });
      EXPECT_FALSE(bound.Release()) << "no turn/completed within the bound";
    } else {
      done = k.Await([&](const json& f) { return isCompletion(f, turn); });
    }
    ASSERT_TRUE(done.is_object());
    EXPECT_LT(peak.Stop(), kThreadBound);
    if (c.cut != Cut::None) {
      EXPECT_EQ(startedAfter, 0u);
    }
    if (c.cut == Cut::Interrupt) {
      EXPECT_EQ(done["params"].value("error", ""), "已中断") << done.dump();
      // The next turn's request shows what the model is told.
      std::string next = startTurn(k, session, "again");
      ASSERT_TRUE(k.Await([&](const json& f) { return isCompletion(f, next); }).is_object());
    } else {
      EXPECT_FALSE(done["params"].contains("error")) << done.dump();
    }
    ASSERT_EQ(model_.RequestCount(), 2u);
    Answers a = answersIn(model_.Requests()[1]);
    ASSERT_EQ(a.ids.size(), calls.size());
    for (size_t i = 0; i < calls.size(); i++) {
      ASSERT_EQ(a.ids[i], "call_" + std::to_string(i));
    }
    EXPECT_EQ(a.elsewhere, 0u);
    if (c.cut != Cut::None) {
      // It printed nothing: it was stopped, nothing of it was cut.
      EXPECT_EQ(a.texts[0], "错误：命令没有执行完就被停止了");
      const std::string notRun = c.cut == Cut::Interrupt ? "错误：用户中断，这次调用未执行"
                                                         : "错误：用户改变了方向，这次调用未执行";
      size_t others = 0;
      for (size_t i = 1; i < a.texts.size(); i++) others += a.texts[i] != notRun;
      EXPECT_EQ(others, 0u) << a.texts[1];
    }
    EXPECT_EQ(k.Stop(), 0);
  }
}

// One answer holding calls with effects among reads, each row run many
// times in one kernel: a call with effects starts only once every call
// before it has ended, and nothing after it starts before it has ended, so
// the files end as the model wrote the calls and a read after a write reads
// what it wrote; reads next to each other still run at the same time.
TEST_F(ToolRounds, CallsWithEffectsRunInTheOrderTheModelWroteThem) {
  constexpr int kRuns = 20;
  constexpr auto kRunBound = std::chrono::seconds(120);
  {
    std::ofstream big(workspace_ + "/big.txt");
    for (int i = 0; i < 4000; i++) big << "line " << i << " of a file worth reading slowly\n";
  }
  const Call bigRead{"read_file", {{"path", "big.txt"}}};
  const Call writeOne{"write_file", {{"path", "a.txt"}, {"content", "one\n"}}};
  const Call appendTwo{"run_command", {{"command", "echo two >> a.txt"}}};
  const Call writeFresh{"write_file", {{"path", "b.txt"}, {"content", "fresh\n"}}};
  const Call readFresh{"read_file", {{"path", "b.txt"}}};
  // A trusted server's tools only read. It answers its calls two at a
  // time: calls it sees one after the other never end.
  const Call pairFirst{"s__echo", {{"n", 1}}};
  const Call pairSecond{"s__echo", {{"n", 2}}};
  const json paired = {
      {"mcpServers",
       {{"s",
         {{"command", "/usr/bin/python3"},
          {"args", {::norvel::testenv::testingDir() + "/fake_mcp_stdio.py", "pair"}},
          {"trusted", true}}}}}};
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::string written;  // a.txt afterwards; empty: never written
    int readsFresh;       // the call that must read b.txt as written; -1: none
    bool paired;          // the first two calls end only together
  };
  const Case cases[] = {
      {"read, write, append to the same file", {bigRead, writeOne, appendTwo}, "one\ntwo\n", -1,
       false},
      {"read, write, read of it", {bigRead, writeFresh, readFresh}, "", 2, false},
      {"write, append", {writeOne, appendTwo}, "one\ntwo\n", -1, false},
      {"reads only", {pairFirst, pairSecond, bigRead}, "", -1, true},
  };
  auto effect = [](const Call& call) { return call.name == "write_file" || call.name == "run_command"; };
  KernelProcess k(data_, cache_);
  std::string session = startSession(k, paired);
  ASSERT_NE(session, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int outOfOrder = 0, wrongFile = 0, staleRead = 0;
    std::string example;
    for (int run = 0; run < kRuns; run++) {
      fs::remove(workspace_ + "/a.txt");
      fs::remove(workspace_ + "/b.txt");
      model_.Enqueue(callsReply(c.calls));
      model_.Enqueue(fake::chat::Text({"done"}));
      std::string turn = startTurn(k, session, "go");
      // Where each call started and ended among the turn's frames.
      struct Span {
        int start = -1, end = -1;
      };
      std::map<std::string, Span> spans;
      int at = 0;
      Bound bound(k.pid, kRunBound);
      json done = k.Await([&](const json& f) {
        at++;
        const std::string method = f.value("method", "");
        if (f.contains("params") && f["params"].contains("item") &&
            f["params"]["item"].value("kind", "") == "toolCall") {
          Span& sp = spans[f["params"]["item"].value("callId", "")];
          if (method == "item/started") sp.start = at;
          if (method == "item/completed") sp.end = at;
        }
        return isCompletion(f, turn);
      });
      ASSERT_FALSE(bound.Release()) << "run " << run << " did not end within the bound";
      ASSERT_TRUE(done.is_object());
      EXPECT_FALSE(done["params"].contains("error")) << done.dump();
      bool ordered = true;
      for (size_t i = 0; i < c.calls.size(); i++) {
        const Span e = spans["call_" + std::to_string(i)];
        ASSERT_TRUE(e.start > 0 && e.end > e.start) << "call_" << i;
        if (!effect(c.calls[i])) continue;
        for (size_t j = 0; j < c.calls.size(); j++) {
          const Span o = spans["call_" + std::to_string(j)];
          if (j < i && o.end > e.start) ordered = false;
          if (j > i && o.start < e.end) ordered = false;
        }
      }
      if (!ordered && example.empty()) {
        for (const auto& [id, sp] : spans)
          example += id + " " + std::to_string(sp.start) + "-" + std::to_string(sp.end) + "; ";
      }
      outOfOrder += !ordered;
      if (!c.written.empty()) {
        std::ifstream in(workspace_ + "/a.txt");
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        wrongFile += got != c.written;
      }
      if (c.readsFresh >= 0) {
        std::vector<std::string> answers = lastAnswers(model_.Requests().back());
        ASSERT_EQ(answers.size(), c.calls.size());
        staleRead += answers[c.readsFresh].find("fresh") == std::string::npos;
      }
      if (c.paired) {
        const Span a = spans["call_0"], b = spans["call_1"];
        EXPECT_TRUE(a.start < b.end && b.start < a.end);
        std::vector<std::string> answers = lastAnswers(model_.Requests().back());
        ASSERT_EQ(answers.size(), c.calls.size());
        EXPECT_EQ(answers[0], R"(echo:{"n": 1})");
      }
    }
    EXPECT_EQ(outOfOrder, 0) << "of " << kRuns << " rounds, e.g. " << example;
    EXPECT_EQ(wrongFile, 0) << "of " << kRuns << " rounds";
    EXPECT_EQ(staleRead, 0) << "of " << kRuns << " rounds";
  }
  EXPECT_EQ(k.Stop(), 0);
}

}  // namespace
}  // namespace norvel::server

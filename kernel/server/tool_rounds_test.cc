// A model's answer of thousands of tool calls, through norvel-kernel: the
// round runs on a bounded number of threads, every call gets exactly one
// result in the next request, in call order, and an interrupt ends the
// round without running the calls still waiting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/process_testing.h"
#include "server/test_host.h"
#include "testing/fake_model.h"
#include "testing/kernel_process.h"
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
  for (size_t i = 0; i < ms.size(); i++) {
    if (ms[i].value("role", "") != "tool") continue;
    bool after = i > at;
    for (size_t j = at + 1; after && j < i; j++) after = ms[j].value("role", "") == "tool";
    if (!after) {
      out.elsewhere++;
      continue;
    }
    out.ids.push_back(ms[i].value("tool_call_id", ""));
    out.texts.push_back(ms[i].value("content", ""));
  }
  return out;
}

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
  std::string startSession(KernelProcess& k) {
    int64_t provider = k.AddProvider(model_.BaseURL());
    EXPECT_NE(provider, 0);
    json params = {{"model", {{"providerId", provider}, {"model", "fake-model"}, {"baseUrl", ""}}},
                   {"workdir", workspace_},
                   {"approvalPolicy", "bypass"},
                   {"enabledBuiltins", {"read_file", "write_file", "run_command"}}};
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
// interrupt does not wait for the calls still waiting: none of them starts
// after it.
TEST_F(ToolRounds, ManyCallsInOneAnswerStayBoundedAndAreEachAnsweredOnce) {
  // Far below one thread per call, far above what a round needs.
  constexpr int kThreadBound = 100;
  constexpr size_t kCalls = 5000;
  const Call read{"read_file", {{"path", "f.txt"}}};
  proc::BeganSignal began(workspace_ + "/began");
  auto many = [](size_t n, const std::function<Call(size_t)>& make) {
    std::vector<Call> out;
    for (size_t i = 0; i < n; i++) out.push_back(make(i));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    bool interrupt;  // once the first call is running
  };
  const Case cases[] = {
      {"reads", many(kCalls, [&](size_t) { return read; }), false},
      {"an unknown tool",
       many(kCalls,
            [](size_t) {
              return Call{"no_such_tool", json::object()};
            }),
       false},
      {"reads mixed with writes",
       many(kCalls,
            [&](size_t i) {
              return i % 4 == 3
                         ? Call{"write_file", {{"path", "out.txt"}, {"content", std::to_string(i)}}}
                         : read;
            }),
       false},
      {"an interrupt behind a command",
       many(kCalls + 1,
            [&](size_t i) {
              return i == 0 ? Call{"run_command", {{"command", began.Command() + "; sleep 600"}}}
                            : read;
            }),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove_all(cache_);
    model_.Forget();
    KernelProcess k(data_, cache_);
    std::string session = startSession(k);
    ASSERT_NE(session, "");
    model_.Enqueue(callsReply(c.calls));
    model_.Enqueue(fake::chat::Text({"done"}));
    testing::ThreadPeak peak(k.pid);
    std::string turn = startTurn(k, session, "go");
    size_t startedAfter = 0;
    json done;
    if (c.interrupt) {
      json first = k.Await([](const json& f) {
        return isToolStart(f) && f["params"]["item"].value("callId", "") == "call_0";
      });
      ASSERT_TRUE(first.is_object());
      // Its item/started frame comes before the command has begun.
      ASSERT_TRUE(began.Await());
      k.Send({{"jsonrpc", "2.0"},
              {"id", 4},
              {"method", "turn/interrupt"},
              {"params", {{"sessionId", session}, {"turnId", turn}}}});
      done = k.Await([&](const json& f) {
        startedAfter += isToolStart(f);
        return isCompletion(f, turn);
      });
    } else {
      done = k.Await([&](const json& f) { return isCompletion(f, turn); });
    }
    ASSERT_TRUE(done.is_object());
    EXPECT_LT(peak.Stop(), kThreadBound);
    if (c.interrupt) {
      EXPECT_EQ(done["params"].value("error", ""), "已中断") << done.dump();
      EXPECT_EQ(startedAfter, 0u);
      // The next turn's request shows what the model is told.
      std::string next = startTurn(k, session, "again");
      ASSERT_TRUE(k.Await([&](const json& f) { return isCompletion(f, next); }).is_object());
    } else {
      EXPECT_FALSE(done["params"].contains("error")) << done.dump();
    }
    ASSERT_EQ(model_.RequestCount(), 2u);
    Answers a = answersIn(model_.Requests()[1]);
    ASSERT_EQ(a.ids.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); i++) {
      ASSERT_EQ(a.ids[i], "call_" + std::to_string(i));
    }
    EXPECT_EQ(a.elsewhere, 0u);
    if (c.interrupt) {
      EXPECT_EQ(a.texts[0].find("用户中断，这次调用未执行"), std::string::npos) << a.texts[0];
      size_t notRun = 0;
      for (const auto& t : a.texts)
        notRun += t.find("用户中断，这次调用未执行") != std::string::npos;
      EXPECT_GT(notRun, kCalls / 2);
    }
    EXPECT_EQ(k.Stop(), 0);
  }
}

}  // namespace
}  // namespace norvel::server

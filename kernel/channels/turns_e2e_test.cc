// Channel turns through norvel-kernel as the plugin host, against the
// channel fakes and the fake model: every tool a channel session offers run
// in a channel turn, turns that outlive a platform failure of their
// attempt, and turns cut off by a killed kernel.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/channel_e2e.h"
#include "testing/fake_telegram.h"

namespace norvel::channels {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "123456:AAH-x_yZ";

// The text of a chat-completions message.
std::string contentOf(const json& m) {
  if (m.contains("content") && m["content"].is_string()) return m["content"];
  std::string text;
  if (m.contains("content") && m["content"].is_array()) {
    for (const json& part : m["content"]) text += part.value("text", "");
  }
  return text;
}

// The messages of a request, without the notes the agent adds on its own
// (the goal restated).
std::vector<json> spokenMessages(const fake::RecordedRequest& r) {
  std::vector<json> out;
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages")) return out;
  for (const json& m : body["messages"]) {
    if (contentOf(m).find("Persistent user-authorized goal") != std::string::npos) continue;
    out.push_back(m);
  }
  return out;
}

// The result the agent sent for a tool call, or none.
std::optional<std::string> toolResult(const std::vector<fake::RecordedRequest>& requests, const std::string& callID) {
  for (const auto& r : requests) {
    for (const json& m : spokenMessages(r)) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == callID) return contentOf(m);
    }
  }
  return std::nullopt;
}

// The kernel's log file.
std::string kernelLog(const fake::ChannelE2E& e2e) {
  std::stringstream body;
  body << std::ifstream(e2e.CacheDir() + "/kernel.log").rdbuf();
  return body.str();
}

// ---- Every tool of a channel session, in a channel turn.

// A model that plays the tool table: asked "use <tool>" it calls that tool
// with the row's arguments, given a tool's result it answers "<tool> done",
// and when the loop asks again after its answer (a goal still active) it
// completes the goal.
class ToolModel {
 public:
  using Args = std::function<json(const std::vector<fake::RecordedRequest>& earlier)>;

  void Set(const std::string& tool, Args args) {
    std::lock_guard<std::mutex> g(mu_);
    args_[tool] = std::move(args);
  }
  std::optional<fake::Reply> Answer(const fake::RecordedRequest& r, const std::vector<fake::RecordedRequest>& earlier) {
    std::vector<json> msgs = spokenMessages(r);
    if (msgs.empty()) return std::nullopt;
    const json& last = msgs.back();
    std::string role = last.value("role", "");
    std::lock_guard<std::mutex> g(mu_);
    if (role == "tool") {
      std::string call = last.value("tool_call_id", "");
      std::string tool = call.substr(0, call.rfind('#'));
      return fake::chat::Text({tool + " done"});
    }
    if (role == "assistant") {
      return fake::chat::ToolCall("update_goal#" + std::to_string(++calls_), "update_goal",
                                  json{{"status", "complete"}, {"evidence", "checked"}}.dump());
    }
    static const std::regex use("use ([a-z_]+)$");
    std::smatch m;
    std::string text = contentOf(last);
    if (role != "user" || !std::regex_search(text, m, use) || !args_.count(m[1])) return std::nullopt;
    std::string tool = m[1];
    return fake::chat::ToolCall(tool + "#" + std::to_string(++calls_), tool, args_[tool](earlier).dump());
  }
  // The call id of the last call of tool.
  std::string LastCall(const std::vector<fake::RecordedRequest>& requests, const std::string& tool) {
    std::string found;
    for (const auto& r : requests) {
      for (const json& m : spokenMessages(r)) {
        if (m.value("role", "") != "tool") continue;
        std::string call = m.value("tool_call_id", "");
        if (call.rfind(tool + "#", 0) == 0) found = call;
      }
    }
    return found;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Args> args_;
  int calls_ = 0;
};

class ChannelSessionTools : public ::testing::Test {
 protected:
  void SetUp() override {
    tg.Start();
    tg.AddBot(kToken, 42, "desk_bot");
    ASSERT_EQ(e2e.Start({{"telegramApiBase", tg.BaseURL()}}), "");
    ASSERT_TRUE(e2e.Call("config/locale", {{"locale", "en"}}).contains("result"));
    provider = e2e.AddProvider();
    ASSERT_NE(provider, 0) << e2e.LastError();
    e2e.model.SetCheck([this](const fake::RecordedRequest& r) {
      return tools.Answer(r, e2e.model.Requests());
    });
  }
  std::vector<std::string> sentTo(int64_t chat) {
    std::vector<std::string> out;
    for (const auto& c : tg.Calls("sendMessage")) {
      if (c.body.value("chat_id", int64_t{0}) == chat) out.push_back(c.body.value("text", ""));
    }
    return out;
  }

  fake::TelegramServer tg;
  fake::ChannelE2E e2e;
  ToolModel tools;
  int64_t provider = 0;
};

// The goal tools notify the host while a goal changes, and a channel turn's
// emitter has a lock of its own: with the lock order checked, each tool
// runs, its answer reaches the chat and the host serves on.
TEST_F(ChannelSessionTools, EveryToolRunsInAChannelTurnAndTheHostServesOn) {
  auto c = e2e.Connect("Telegram", {{"bot_token", kToken}}, "Desk");
  ASSERT_NE(c.connection, "") << e2e.LastError();
  tg.Push(kToken, fake::TextUpdate({.update = 1, .chat = 7, .text = "hello"}));
  json b = e2e.AwaitBinding([](const json& b) { return b["externalKey"] == "7"; });
  ASSERT_TRUE(b.is_object()) << e2e.Stderr();
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 1, 60s));
  // Asking the user is offered only where commands may run unasked.
  ASSERT_EQ(e2e.Authorize(b, provider, "fake-model", {{"approvalPolicy", "bypass"}}), "");

  // A goal long enough that reading it back is cut, with its copy kept.
  const std::string objective = "reach the summit " + std::string(40000, 'g');
  tools.Set("ask_user", [](auto&) { return json{{"question", "Which one?"}, {"options", {{{"label", "a"}}, {{"label", "b"}}}}}; });
  tools.Set("create_goal", [&](auto&) {
    return json{{"objective", objective}, {"acceptance", "at the top"}, {"steps", {{{"text", "climb"}, {"status", "completed"}}}}};
  });
  tools.Set("get_goal", [](auto&) { return json::object(); });
  tools.Set("read_tool_output", [](const std::vector<fake::RecordedRequest>& earlier) {
    static const std::regex kept("output_id=\"([0-9a-f]{32})\"");
    std::string id;
    for (const auto& r : earlier) {
      for (const json& m : spokenMessages(r)) {
        std::smatch found;
        std::string text = contentOf(m);
        if (std::regex_search(text, found, kept)) id = found[1];
      }
    }
    return json{{"output_id", id}, {"limit", 64}};
  });
  tools.Set("update_goal", [](auto&) { return json{{"evidence", "again"}}; });
  tools.Set("exec", [](auto&) { return json{{"title", "t"}, {"code", "return 'six times seven is ' + 6 * 7"}}; });

  struct Row {
    const char* tool;
    bool codeMode;                   // the session resumed with code mode first
    std::string answer;              // what the chat is told
    std::vector<std::string> calls;  // tools whose results are checked, with a part of each
    std::vector<std::string> seen;
  };
  const Row rows[] = {
      {"ask_user", false, "ask_user done", {"ask_user"}, {"No one here can click option cards"}},
      // The model stops with the goal active; the loop asks again and the
      // model completes it.
      {"create_goal", false, "update_goal done", {"create_goal", "update_goal"},
       {"reach the summit", "\"status\":\"complete\""}},
      {"get_goal", false, "get_goal done", {"get_goal"}, {"read_tool_output(output_id="}},
      {"read_tool_output", false, "read_tool_output done", {"read_tool_output"}, {"reach the summit"}},
      {"update_goal", false, "update_goal done", {"update_goal"}, {"active"}},
      {"exec", true, "exec done", {"exec"}, {"six times seven is 42"}},
  };
  int64_t update = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool);
    if (row.codeMode) {
      json bound = e2e.AwaitBinding([](const json& b) { return b.value("sessionId", "") != ""; });
      ASSERT_TRUE(bound.is_object());
      json resumed = e2e.Call("session/resume", {{"sessionId", bound["sessionId"]}, {"refresh", {{"codeMode", true}}}});
      ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
    }
    size_t sent = tg.Calls("sendMessage").size();
    tg.Push(kToken, fake::TextUpdate({.update = ++update, .chat = 7, .text = std::string("use ") + row.tool}));
    ASSERT_TRUE(tg.WaitForCalls("sendMessage", sent + 1, 60s)) << kernelLog(e2e) << e2e.Stderr();
    EXPECT_EQ(sentTo(7).back(), row.answer);
    auto requests = e2e.model.Requests();
    for (size_t i = 0; i < row.calls.size(); i++) {
      std::optional<std::string> result = toolResult(requests, tools.LastCall(requests, row.calls[i]));
      ASSERT_TRUE(result) << row.calls[i];
      EXPECT_NE(result->find(row.seen[i]), std::string::npos) << row.calls[i] << ": " << result->substr(0, 300);
    }
    ASSERT_TRUE(e2e.Running()) << e2e.Stderr();
  }
  // Still serving: the host answers a frame and the chat a plain message.
  EXPECT_TRUE(e2e.Call("channel/status").contains("result"));
  EXPECT_EQ(e2e.Stderr().find("lock order violation"), std::string::npos) << e2e.Stderr();
}

}  // namespace
}  // namespace norvel::channels

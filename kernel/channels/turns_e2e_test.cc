// Channel turns through norvel-kernel as the plugin host, against the
// channel fakes and the fake model: every tool a channel session offers run
// in a channel turn, turns that outlive a platform failure of their
// attempt, and turns cut off by a killed kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "testing/channel_e2e.h"
#include "testing/fake_dingtalk.h"
#include "testing/fake_feishu.h"
#include "testing/fake_telegram.h"
#include "testing/fake_wechat_relay.h"
#include "testing/fake_wecom.h"
#include "testing/fake_wecom_api.h"
#include "testing/mail_peers.h"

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

// The user messages of a request, without the time note the agent puts in
// front of the current one.
std::vector<std::string> userTexts(const fake::RecordedRequest& r) {
  static const std::regex timeNote(R"(^\[Current local time for this request: [^\]]*\]\n\n)");
  std::vector<std::string> out;
  for (const json& m : spokenMessages(r)) {
    if (m.value("role", "") == "user") out.push_back(std::regex_replace(contentOf(m), timeNote, ""));
  }
  return out;
}

std::string lastUserText(const fake::RecordedRequest& r) {
  auto texts = userTexts(r);
  return texts.empty() ? "" : texts.back();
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
  // Chat 7 allowed after its first message (told to wait), where commands
  // run unasked: asking the user is offered only there.
  void allowChat() {
    auto c = e2e.Connect("Telegram", {{"bot_token", kToken}}, "Desk");
    ASSERT_NE(c.connection, "") << e2e.LastError();
    tg.Push(kToken, fake::TextUpdate({.update = 1, .chat = 7, .text = "hello"}));
    json b = e2e.AwaitBinding([](const json& b) { return b["externalKey"] == "7"; });
    ASSERT_TRUE(b.is_object()) << e2e.Stderr();
    ASSERT_TRUE(tg.WaitForCalls("sendMessage", 1, 60s));
    ASSERT_EQ(e2e.Authorize(b, provider, "fake-model", {{"approvalPolicy", "bypass"}}), "");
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
  ASSERT_NO_FATAL_FAILURE(allowChat());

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

// With scripts cut at a second and a half.
class ChannelCodeBudget : public ChannelSessionTools {
 protected:
  void SetUp() override {
    e2e.UseProgram("norvel-kernel-short-budget");
    ChannelSessionTools::SetUp();
  }
};

// A script still running when exec hands back, or ended by its time limit,
// does not keep the model's later text answer from the chat.
TEST_F(ChannelCodeBudget, TheAnswerAfterAScriptPastItsTimeReachesTheChat) {
  ASSERT_NO_FATAL_FAILURE(allowChat());
  // The first turn makes the session that code mode is turned on in.
  e2e.model.Enqueue(fake::chat::Text({"hi"}));
  tg.Push(kToken, fake::TextUpdate({.update = 2, .chat = 7, .text = "hi"}));
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 2, 60s)) << kernelLog(e2e);
  json bound = e2e.AwaitBinding([](const json& b) { return b.value("sessionId", "") != ""; });
  ASSERT_TRUE(bound.is_object());
  json resumed = e2e.Call("session/resume",
                          {{"sessionId", bound["sessionId"]}, {"refresh", {{"codeMode", true}}}});
  ASSERT_TRUE(resumed.contains("result")) << resumed.dump();

  struct Row {
    const char* name;
    json args;
    const char* seen;  // in exec's result
  };
  const Row rows[] = {
      {"handed back while it runs",
       {{"title", "t"}, {"code", "for (;;) {}"}, {"yield_time_ms", 100}},
       "cell"},
      {"ended by its time limit",
       {{"title", "t"}, {"code", "for (;;) {}"}, {"yield_time_ms", 60000}},
       "stopped"},
  };
  int64_t update = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tools.Set("exec", [&](auto&) { return row.args; });
    size_t sent = tg.Calls("sendMessage").size();
    tg.Push(kToken, fake::TextUpdate({.update = ++update, .chat = 7, .text = "use exec"}));
    ASSERT_TRUE(tg.WaitForCalls("sendMessage", sent + 1, 60s)) << kernelLog(e2e) << e2e.Stderr();
    EXPECT_EQ(sentTo(7).back(), "exec done");
    auto requests = e2e.model.Requests();
    std::optional<std::string> result = toolResult(requests, tools.LastCall(requests, "exec"));
    ASSERT_TRUE(result);
    EXPECT_NE(result->find(row.seen), std::string::npos) << result->substr(0, 300);
    ASSERT_TRUE(e2e.Running()) << e2e.Stderr();
  }
}

// ---- One conversation on each channel, as the tests below drive it.

// A channel's fake service with one conversation on it: what the kernel is
// pointed at, the connection, the conversation's messages and answers, and
// the failure that ends an attempt.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual json Settings() = 0;
  virtual std::string PluginName() = 0;
  virtual std::map<std::string, std::string> Config() = 0;
  // The conversation's binding key.
  virtual std::string Key() = 0;
  // A message of the conversation; id is its id on the service.
  virtual void Send(const std::string& id, const std::string& text) = 0;
  // What the conversation was sent, in order.
  virtual std::vector<std::string> Answers() = 0;
  // Waits until the conversation was sent n texts.
  virtual bool WaitAnswers(size_t n) = 0;
  // Connections (attempts) made so far, and waiting for the n-th.
  virtual size_t Attempts() = 0;
  virtual bool WaitAttempts(size_t n) = 0;
  // The platform failure that ends the current attempt.
  virtual void Fail() = 0;
  // Waits until the kernel took the latest delivery of message id (and
  // told the service so).
  virtual bool WaitTaken(const std::string& id) = 0;
  // Waits for the first attempt after the kernel started.
  virtual bool WaitConnected() { return WaitAttempts(Attempts() + 1); }
  // The service holds the next reply, to message id, until ReleaseHeld; it
  // is not among the answers.
  virtual void HoldReply(const std::string&) { ADD_FAILURE() << "this peer holds no replies"; }
  // Waits until the held reply arrived.
  virtual bool WaitHeld() { return false; }
  virtual void ReleaseHeld() {}
  // The service keeps the message sent next until a later start of the
  // kernel (where it would confirm it, the poll fails); Heal ends that.
  virtual void KeepNext() {}
  virtual void Heal() {}

  // The kernel the peer serves, once it started.
  fake::ChannelE2E* e2e = nullptr;
};

// Waits until pred holds, checking it on each change a fake reports
// through wait (at most 60 s of waiting per change).
template <class Pred, class Wait>
bool until(Pred pred, Wait wait) {
  for (int changes = 0; changes < 100000; changes++) {
    if (pred()) return true;
    if (!wait()) return pred();
  }
  return false;
}

class TelegramPeer : public Peer {
 public:
  TelegramPeer() {
    tg.Start();
    tg.AddBot(kToken, 42, "desk_bot");
  }
  json Settings() override { return {{"telegramApiBase", tg.BaseURL()}}; }
  std::string PluginName() override { return "Telegram"; }
  std::map<std::string, std::string> Config() override { return {{"bot_token", kToken}}; }
  std::string Key() override { return "7"; }
  // Each message id is one update, numbered in the order first sent.
  void Send(const std::string& id, const std::string& text) override {
    auto [it, fresh] = updates.try_emplace(id, next + 1);
    if (fresh) next++;
    tg.Push(kToken, fake::TextUpdate({.update = it->second, .chat = 7, .text = text, .messageID = it->second}));
  }
  std::vector<std::string> Answers() override {
    std::vector<std::string> out;
    auto calls = tg.Calls("sendMessage");
    for (size_t i = 0; i < calls.size(); i++) {
      if (!held || i != *held) out.push_back(calls[i].body.value("text", ""));
    }
    return out;
  }
  bool WaitAnswers(size_t n) override {
    return until(
        [&] { return Answers().size() >= n; },
        [&] { return tg.WaitForCalls("sendMessage", tg.Calls("sendMessage").size() + 1, 60s); });
  }
  void HoldReply(const std::string&) override {
    held = tg.Calls("sendMessage").size();
    tg.Script("sendMessage", fake::TelegramAnswer::Stall());
  }
  bool WaitHeld() override { return tg.WaitForCalls("sendMessage", *held + 1, 60s); }
  void ReleaseHeld() override { tg.Release(); }
  // The next message's update stays until a poll past it succeeds.
  void KeepNext() override { tg.FailPollsFrom(next + 2); }
  void Heal() override { tg.FailPollsFrom(0); }
  size_t Attempts() override { return tg.Calls("getMe").size(); }
  bool WaitAttempts(size_t n) override { return tg.WaitForCalls("getMe", n, 60s); }
  bool WaitTaken(const std::string& id) override {
    int64_t update = updates.at(id);
    auto confirmed = [&] {
      auto polls = tg.Calls("getUpdates");
      return !polls.empty() && polls.back().offset > update;
    };
    return until(confirmed, [&] { return tg.WaitForCalls("getUpdates", tg.Calls("getUpdates").size() + 1, 60s); });
  }
  // One poll answered 502: the held poll ends with an update of no
  // message, the next one fails.
  void Fail() override {
    tg.Script("getUpdates", fake::TelegramAnswer::Status(502, "bad gateway"));
    tg.Push(kToken, json{{"update_id", ++next}});
  }

  fake::TelegramServer tg;
  std::map<std::string, int64_t> updates;
  int64_t next = 0;
  std::optional<size_t> held;  // the sendMessage call the service holds
};

class DingTalkPeer : public Peer {
 public:
  explicit DingTalkPeer(const fake::Certs& certs, const fake::Certs::Pair& cert) : certs_(certs), dt(cert) {
    dt.Start();
  }
  json Settings() override {
    return {{"dingtalkApiBase", dt.APIBase()},
            {"dingtalkStreamDomain", "dingtalk.test"},
            {"dingtalkWebhookHost", "oapi.dingtalk.test"},
            {"testCaFile", certs_.caFile()},
            {"testConnectTo", dt.ConnectTo()}};
  }
  std::string PluginName() override { return "钉钉"; }
  std::map<std::string, std::string> Config() override {
    return {{"client_id", "ding-client"}, {"client_secret", "s3cret-client-value"}};
  }
  std::string Key() override { return "c1"; }
  void Send(const std::string& id, const std::string& text) override { send(id, text, "s-c1"); }
  // A message answered through this session's webhook.
  void send(const std::string& id, const std::string& text, const std::string& session) {
    fake::FakeDingTalk::Robot r;
    r.msgId = id;
    r.conversationId = "c1";
    r.content = text;
    r.webhook = dt.WebhookURL(session);
    dt.Push(fake::FakeDingTalk::CallbackFrame("e-" + id + "-" + std::to_string(++frames), fake::FakeDingTalk::RobotMessage(r)));
  }
  // The session's webhook refuses posts from now on.
  void expire(const std::string& session) {
    dt.ExpireSession(session);
    expired.insert("session=" + session);
  }
  // The posts the webhook took.
  std::vector<std::string> Answers() override {
    std::vector<std::string> out;
    auto posts = dt.WebhookPosts();
    for (size_t i = 0; i < posts.size(); i++) {
      std::string session = posts[i].target.substr(posts[i].target.find('?') + 1);
      if ((held && i == *held) || expired.count(session)) continue;
      out.push_back(json::parse(posts[i].body)["text"]["content"]);
    }
    return out;
  }
  bool WaitAnswers(size_t n) override {
    return until([&] { return Answers().size() >= n; },
                 [&] { return dt.WaitWebhookPosts(dt.WebhookPosts().size() + 1); });
  }
  void HoldReply(const std::string&) override {
    held = dt.WebhookPosts().size();
    dt.ScriptWebhook({200, R"({"errcode":0,"errmsg":"ok"})", true});
  }
  bool WaitHeld() override { return dt.WaitWebhookPosts(*held + 1); }
  void ReleaseHeld() override { dt.Release(); }
  size_t Attempts() override { return dt.Tickets().size(); }
  bool WaitAttempts(size_t n) override { return dt.WaitConnections(n); }
  bool WaitTaken(const std::string& id) override {
    auto acked = [&] {
      for (const auto& a : dt.Acks()) {
        if (a.find("\"messageId\":\"e-" + id + "-" + std::to_string(frames) + "\"") != std::string::npos) return true;
      }
      return false;
    };
    return until(acked, [&] { return dt.WaitAck(dt.Acks().size()).has_value(); });
  }
  void Fail() override { dt.Disconnect("bye-" + std::to_string(++frames)); }

  const fake::Certs& certs_;
  fake::FakeDingTalk dt;
  int frames = 0;
  std::optional<size_t> held;     // the post the webhook holds
  std::set<std::string> expired;  // "session=<s>" of the sessions refused
};

class FeishuPeer : public Peer {
 public:
  FeishuPeer() { platform.Start(); }
  json Settings() override { return {{"feishuOpenBase", platform.BaseURL()}}; }
  std::string PluginName() override { return "飞书"; }
  std::map<std::string, std::string> Config() override {
    return {{"app_id", "cli_a5f3c2b1d4e6f708"}, {"app_secret", "secret-test"}};
  }
  std::string Key() override { return "oc_p2p"; }
  void Send(const std::string& id, const std::string& text) override {
    fake::FeishuMessage m;
    m.messageID = id;
    m.chatID = "oc_p2p";
    m.text = text;
    platform.PushEvent(fake::FeishuEvent(m), id);
    delivered[id]++;
  }
  std::vector<std::string> Answers() override {
    std::vector<std::string> out;
    for (const auto& r : platform.Replies()) out.push_back(r.text);
    return out;
  }
  // The message each answer replied to.
  std::vector<std::string> RepliedTo() {
    std::vector<std::string> out;
    for (const auto& r : platform.Replies()) out.push_back(r.messageID);
    return out;
  }
  bool WaitAnswers(size_t n) override { return platform.WaitForReplies(n); }
  size_t Attempts() override { return platform.Connections().size(); }
  bool WaitAttempts(size_t n) override { return platform.WaitForConnections(n); }
  // Each delivery of an event is answered.
  bool WaitTaken(const std::string& id) override {
    size_t before = delivered[id];
    auto answered = [&] {
      size_t n = 0;
      for (const auto& a : platform.Answers()) n += a.messageID == id;
      return n >= before;
    };
    return until(answered, [&] { return platform.WaitForAnswers(platform.Answers().size() + 1); });
  }
  // The long connection dropped without a close.
  void Fail() override { platform.PushCut(); }
  // A held reply is not recorded among the replies.
  void HoldReply(const std::string& id) override {
    heldPath = "/open-apis/im/v1/messages/" + id + "/reply";
    platform.Script(heldPath, {200, R"({"code":0,"msg":"success","data":{}})", true});
  }
  bool WaitHeld() override { return platform.WaitForRequestsTo(heldPath, 1); }
  void ReleaseHeld() override { platform.Release(); }

  fake::FakeFeishu platform{fake::FeishuOptions{}};
  std::map<std::string, size_t> delivered;
  std::string heldPath;
};

class WeComPeer : public Peer {
 public:
  WeComPeer() {
    service.Start();
    api.Start();
  }
  json Settings() override { return {{"wecomWebSocketUrl", service.URL()}, {"wecomApiBase", api.BaseURL()}}; }
  std::string PluginName() override { return "企业微信"; }
  std::map<std::string, std::string> Config() override {
    return {{"bot_id", "aib_test_bot"}, {"bot_secret", "wecom-test-secret-4f2a"}};
  }
  std::string Key() override { return "user:zhangsan"; }
  void Send(const std::string& id, const std::string& text) override {
    json body = {{"msgid", id},           {"aibotid", "aib_test_bot"}, {"chattype", "single"},
                 {"from", {{"userid", "zhangsan"}}}, {"msgtype", "text"}, {"text", {{"content", text}}}};
    service.Push(fake::WeComFrame("aibot_msg_callback", "req-" + id, body.dump()));
  }
  // The finished answers: the last frame of each stream.
  std::vector<std::string> Answers() override {
    std::vector<std::string> out;
    for (const auto& r : service.Received("aibot_respond_msg")) {
      json b = json::parse(r.body, nullptr, false);
      if (b.is_object() && b["stream"].value("finish", false)) out.push_back(b["stream"].value("content", ""));
    }
    return out;
  }
  bool WaitAnswers(size_t n) override {
    return until([&] { return Answers().size() >= n; },
                 [&] { return service.WaitFor("aibot_respond_msg", service.Received("aibot_respond_msg").size() + 1); });
  }
  size_t Attempts() override { return service.Received("aibot_subscribe").size(); }
  bool WaitAttempts(size_t n) override { return service.WaitFor("aibot_subscribe", n); }
  // The service hears nothing of a message taken: the kernel keeps it, as
  // open or handled, in its application database.
  bool WaitTaken(const std::string& id) override {
    return e2e->AwaitAppRows(
        "SELECT (SELECT COUNT(*) FROM channel_open_turns WHERE message_id = '" + id +
            "') + (SELECT COUNT(*) FROM channel_handled_messages WHERE message_id = '" + id +
            "') > 0",
        "1");
  }
  // The socket dropped; the client dials again within its run.
  void Fail() override { service.Cut(); }

  fake::FakeWeCom service{fake::WeComOptions{}};
  fake::WeComAPIServer api;
};

class WeChatPeer : public Peer {
 public:
  static constexpr const char* kBotToken = "tok-wx-5f2c9e1a";
  // The relay confirms a message once a poll past it was answered, and a
  // client that starts without a cursor gets what is left in its second
  // poll.
  WeChatPeer() {
    relay.Start();
    relay.AddBot(kBotToken, "b0f1e2d3@im.bot");
    relay.SetResume(true, true);
  }
  json Settings() override {
    return {{"wechatRelayBase", relay.BaseURL()}, {"wechatCdnBase", relay.CDNBaseURL()}};
  }
  std::string PluginName() override { return "微信"; }
  std::map<std::string, std::string> Config() override {
    return {{"bot_token", kBotToken}, {"ilink_bot_id", "b0f1e2d3@im.bot"}};
  }
  std::string Key() override { return "u1@im.wechat"; }
  // The same id is the same message: the relay hands it out again by
  // itself, when it must.
  void Send(const std::string& id, const std::string& text) override {
    if (seq.count(id)) return;
    relay.Push(kBotToken, fake::WeChatText("u1@im.wechat", text, "ctx-" + id));
    seq[id] = relay.Pushed(kBotToken);
  }
  std::vector<std::string> Answers() override {
    std::vector<std::string> out;
    for (const json& m : relay.Sent(kBotToken)) {
      out.push_back(m["item_list"][0]["text_item"].value("text", ""));
    }
    return out;
  }
  bool WaitAnswers(size_t n) override { return relay.WaitForSent(kBotToken, n, 60s); }
  // Each attempt polls with a client of its own.
  size_t Attempts() override {
    std::set<std::string> uins;
    for (const auto& c : relay.Calls("getupdates")) uins.insert(c.uin);
    return uins.size();
  }
  bool WaitAttempts(size_t n) override {
    return until([&] { return Attempts() >= n; },
                 [&] {
                   return relay.WaitForCalls("getupdates", relay.Calls("getupdates").size() + 1,
                                             60s);
                 });
  }
  // Its next poll carries a cursor past it.
  bool WaitTaken(const std::string& id) override {
    return relay.WaitForCursorPast(kBotToken, seq.at(id), 60s);
  }
  void Fail() override { relay.Script("getupdates", fake::RelayAnswer::Status(500, "relay down")); }

  fake::WeChatRelay relay;
  std::map<std::string, size_t> seq;  // of each message in the relay's log
};

// One test authority for the DingTalk fakes of the suite.
class ChannelTurns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fake::TempDir("norvel-turns-test");
    certs_ = new fake::Certs(dir_->path());
    cert_ = new fake::Certs::Pair(certs_->Issue(
        "dingtalk", {"DNS:api.dingtalk.test", "DNS:oapi.dingtalk.test", "DNS:*.dingtalk.test", "DNS:dingtalk.test"}));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete certs_;
    delete dir_;
  }

  using MakePeer = std::function<std::unique_ptr<Peer>()>;
  struct Channel {
    const char* name;
    MakePeer make;
  };
  static std::vector<Channel> channels() {
    return {
        {"telegram", [] { return std::make_unique<TelegramPeer>(); }},
        {"dingtalk", [] { return std::make_unique<DingTalkPeer>(*certs_, *cert_); }},
        {"feishu", [] { return std::make_unique<FeishuPeer>(); }},
        {"wecom", [] { return std::make_unique<WeComPeer>(); }},
    };
  }

  // The kernel started on the peer, with a provider and an English
  // locale; the peer's conversation allowed after its first message (told
  // to wait). "" or what failed.
  std::string allowed(fake::ChannelE2E& e2e, Peer& peer, const std::string& firstID) {
    peer.e2e = &e2e;
    std::string started = e2e.Start(peer.Settings());
    if (!started.empty()) return started;
    if (!e2e.Call("config/locale", {{"locale", "en"}}).contains("result")) return "no locale";
    provider_ = e2e.AddProvider();
    if (provider_ == 0) return "provider: " + e2e.LastError();
    auto c = e2e.Connect(peer.PluginName(), peer.Config(), "Desk");
    if (c.connection.empty()) return "connect: " + e2e.LastError();
    connected_ = c;
    if (!peer.WaitAttempts(1)) return "never connected";
    peer.Send(firstID, "let me in");
    json b = e2e.AwaitBinding([&](const json& b) { return b["externalKey"] == peer.Key(); });
    if (!b.is_object()) return "no binding";
    if (!peer.WaitAnswers(1)) return "the stranger was not told";
    std::string err = e2e.Authorize(b, provider_);
    return err.empty() ? "" : "authorize: " + err;
  }
  // A reply of the model that waits for Release().
  static fake::Reply held(const std::string& text) {
    fake::Reply r = fake::chat::Text({text});
    r.stallBeforeHead = true;
    return r;
  }

  static fake::TempDir* dir_;
  static fake::Certs* certs_;
  static fake::Certs::Pair* cert_;
  int64_t provider_ = 0;
  fake::ChannelE2E::Connected connected_;
};
fake::TempDir* ChannelTurns::dir_;
fake::Certs* ChannelTurns::certs_;
fake::Certs::Pair* ChannelTurns::cert_;

// A platform failure while a turn runs ends the attempt, not the turn: the
// host connects again, the turn's answer is delivered once, and the
// conversation goes on in the same session. Saving a connection's setting
// with the value it has (or an absent one as empty) changes nothing: the
// connection is not made again.
TEST_F(ChannelTurns, ATurnOutlivesAPlatformFailureOfItsAttemptAndAnUnchangedSetting) {
  struct Case {
    const char* name;
    bool failure;  // else the saves
  };
  std::vector<std::pair<Channel, Case>> rows;
  for (const Channel& ch : channels()) rows.push_back({ch, {"a platform failure", true}});
  std::vector<Channel> all = channels();
  all.push_back({"wechat", [] { return std::make_unique<WeChatPeer>(); }});
  for (const Channel& ch : all) rows.push_back({ch, {"its settings saved as they are", false}});
  for (const auto& [ch, c] : rows) {
    SCOPED_TRACE(std::string(ch.name) + ", " + c.name);
    std::unique_ptr<Peer> peer = ch.make();
    fake::ChannelE2E e2e;
    ASSERT_EQ(allowed(e2e, *peer, "1"), "") << e2e.Stderr();
    e2e.model.Enqueue(held("the held answer"));
    peer->Send("2", "hold on");
    ASSERT_TRUE(e2e.model.WaitForRequests(1, 60s)) << e2e.Stderr();

    size_t attempts = peer->Attempts();
    if (c.failure) {
      peer->Fail();
      ASSERT_TRUE(peer->WaitAttempts(attempts + 1)) << e2e.Stderr();
    } else {
      std::vector<std::pair<std::string, std::string>> saves;
      for (const auto& [key, value] : peer->Config()) saves.emplace_back(key, value);
      saves.emplace_back(saves.front().first, "  " + saves.front().second + "\t");
      if (ch.name == std::string("wechat")) saves.emplace_back("base_url", "");
      for (const auto& [key, value] : saves) {
        EXPECT_EQ(e2e.SetConfig(connected_.plugin, connected_.connection, key, value), "") << key;
      }
    }
    e2e.model.Release();
    ASSERT_TRUE(peer->WaitAnswers(2)) << kernelLog(e2e) << e2e.Stderr();

    e2e.model.Enqueue(fake::chat::Text({"the next answer"}));
    peer->Send("3", "and then");
    ASSERT_TRUE(peer->WaitAnswers(3)) << kernelLog(e2e);
    std::vector<std::string> answers = peer->Answers();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(answers.begin() + 1, answers.end()),
              (std::vector<std::string>{"the held answer", "the next answer"}));
    EXPECT_EQ(e2e.model.RequestsWith("hold on").size(), 2u);  // its turn, then the next one's history
    EXPECT_EQ(e2e.model.RequestCount(), 2u);
    json bindings = e2e.Bindings();
    ASSERT_EQ(bindings.size(), 1u) << bindings.dump();
    if (!c.failure) {
      EXPECT_EQ(peer->Attempts(), attempts);
      json st = e2e.AwaitStatus(connected_.connection, [](const json&) { return true; });
      EXPECT_EQ(st.value("state", ""), "running") << st.dump();
      EXPECT_EQ(st.value("attempts", int64_t{0}), 0) << st.dump();
    }
  }
}

// Withdrawing a conversation ends its running turn: it is told that it is
// not allowed, as its later messages are, and the model hears no more.
TEST_F(ChannelTurns, ARevokedConversationsRunningTurnEnds) {
  const std::string notAllowed =
      "This conversation isn't allowed to use the assistant yet. Approve it in Connections settings on the desktop "
      "app, then try again.";
  TelegramPeer peer;
  fake::ChannelE2E e2e;
  ASSERT_EQ(allowed(e2e, peer, "1"), "") << e2e.Stderr();
  e2e.model.Enqueue(held("never sent"));
  peer.Send("2", "hold on");
  ASSERT_TRUE(e2e.model.WaitForRequests(1, 60s)) << e2e.Stderr();
  json b = e2e.AwaitBinding([](const json& b) { return b["externalKey"] == "7"; });
  ASSERT_TRUE(b.is_object());
  json revoked = e2e.Call("channel/revoke", {{"pluginUuid", b["pluginUuid"]},
                                             {"channelId", b["channelId"]},
                                             {"connectionId", b["connectionId"]},
                                             {"externalKey", "7"}});
  ASSERT_TRUE(revoked.contains("result")) << revoked.dump();
  ASSERT_TRUE(peer.WaitAnswers(2)) << kernelLog(e2e);
  peer.Send("3", "still there?");
  ASSERT_TRUE(peer.WaitAnswers(3)) << kernelLog(e2e);
  e2e.model.Release();
  EXPECT_EQ(peer.Answers(), (std::vector<std::string>{notAllowed, notAllowed, notAllowed}));
  EXPECT_EQ(e2e.model.RequestCount(), 1u);
}

// A kernel killed (or shut down) while a turn runs, or while the service
// holds its answer's request, does not run it again after the restart,
// also when the service delivers the message again: where the
// conversation can still be reached it is told once that a restart
// interrupted the answer (a WeCom message when it is pushed again, as only
// its own request can be answered), also when the first try of the notice
// fails, and of the messages that waited behind the turn in the same
// notice; the message stays in the session's history, and the
// conversation goes on.
TEST_F(ChannelTurns, AnInterruptedTurnIsToldOnceAfterTheRestartAndNotRunAgain) {
  auto noticeOf = [](int n) -> std::string {
    if (n == 1) {
      return "重启打断了对这条消息的回复，请重新发送。\nA restart interrupted the reply to this "
             "message. Please send it "
             "again.";
    }
    std::string k = std::to_string(n);
    return "重启打断了回复：最近 " + k +
           " 条消息都没有得到回答，请重新发送。\nA restart interrupted the replies: your last " +
           k + " messages were not answered. Please send them again.";
  };
  struct Case {
    const char* name;
    MakePeer make;
    bool kill;     // kill -9, else SIGTERM
    bool expired;  // the message's DingTalk webhook expired before the restart
    bool told;
    int queued = 0;            // messages waiting behind the turn
    bool noticeFails = false;  // the notice's first send is answered 502
    bool replyHangs = false;   // the turn ended; the service holds its answer's request
  };
  auto telegram = [] { return std::make_unique<TelegramPeer>(); };
  auto feishu = [] { return std::make_unique<FeishuPeer>(); };
  auto dingtalk = [] { return std::make_unique<DingTalkPeer>(*certs_, *cert_); };
  auto wecom = [] { return std::make_unique<WeComPeer>(); };
  auto wechat = [] { return std::make_unique<WeChatPeer>(); };
  const Case cases[] = {
      {"telegram, by chat", telegram, true, false, true},
      {"telegram, shut down", telegram, false, false, true},
      {"telegram, a message waiting behind", telegram, true, false, true, 1},
      {"telegram, shut down with a message waiting", telegram, false, false, true, 1},
      {"telegram, the notice's first send fails", telegram, true, false, true, 0, true},
      {"telegram, shut down while the answer's request hangs", telegram, false, false, true, 0,
       false, true},
      {"telegram, killed while the answer's request hangs", telegram, true, false, true, 0, false,
       true},
      {"feishu, by message", feishu, true, false, true},
      {"feishu, shut down while the answer's request hangs", feishu, false, false, true, 0, false,
       true},
      {"dingtalk, by webhook", dingtalk, true, false, true},
      {"dingtalk, webhook expired", dingtalk, true, true, false},
      {"dingtalk, shut down while the answer's request hangs", dingtalk, false, false, true, 0,
       false, true},
      {"wecom, msgid pushed again", wecom, true, false, true},
      {"wecom, shut down", wecom, false, false, true},
      {"wecom, three messages waiting behind", wecom, true, false, true, 3},
      {"wechat, the relay's second poll hands it out again", wechat, true, false, true},
      {"wechat, a message waiting behind", wechat, true, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Peer> peer = c.make();
    fake::ChannelE2E e2e;
    ASSERT_EQ(allowed(e2e, *peer, "1"), "") << e2e.Stderr();
    auto send = [&](const std::string& id, const std::string& text) {
      if (c.expired) {
        static_cast<DingTalkPeer&>(*peer).send(id, text, "s-old");
      } else {
        peer->Send(id, text);
      }
    };
    std::vector<std::string> waiting;
    for (int i = 0; i < c.queued; i++)
      waiting.push_back("2" + std::string(1, static_cast<char>('b' + i)));
    if (c.replyHangs) {
      peer->HoldReply("2");
      e2e.model.Enqueue(fake::chat::Text({"never sent"}));
    } else {
      e2e.model.Enqueue(held("never sent"));
    }
    send("2", "hold on");
    ASSERT_TRUE(e2e.model.WaitForRequests(1, 60s)) << e2e.Stderr();
    if (c.replyHangs) {
      ASSERT_TRUE(peer->WaitHeld()) << kernelLog(e2e);
    }
    for (const std::string& id : waiting) {
      send(id, "and this");
      ASSERT_TRUE(peer->WaitTaken(id)) << kernelLog(e2e);
    }

    if (c.kill) {
      e2e.Kill();
    } else {
      EXPECT_EQ(e2e.Stop(), 0);
    }
    e2e.model.Release();
    if (c.replyHangs) peer->ReleaseHeld();
    if (c.expired) static_cast<DingTalkPeer&>(*peer).expire("s-old");
    if (c.noticeFails) {
      static_cast<TelegramPeer&>(*peer).tg.Script("sendMessage",
                                                  fake::TelegramAnswer::Status(502, "bad gateway"));
    }
    size_t attempts = peer->Attempts();
    ASSERT_EQ(e2e.Start(peer->Settings()), "");
    ASSERT_TRUE(peer->WaitAttempts(attempts + 1)) << e2e.Stderr();
    // The service hands the messages out again.
    send("2", "hold on");
    for (const std::string& id : waiting) send(id, "and this");
    ASSERT_TRUE(peer->WaitTaken("2")) << kernelLog(e2e);
    size_t told = (c.told ? 1 : 0) + (c.noticeFails ? 1 : 0);
    if (c.told) {
      ASSERT_TRUE(peer->WaitAnswers(1 + told)) << kernelLog(e2e) << e2e.Stderr();
    }
    e2e.model.Enqueue(fake::chat::Text({"the next answer"}));
    peer->Send("3", "and then");
    ASSERT_TRUE(peer->WaitAnswers(2 + told)) << kernelLog(e2e) << e2e.Stderr();

    // Told once: the next start tells nothing more.
    EXPECT_EQ(e2e.Stop(), 0);
    attempts = peer->Attempts();
    ASSERT_EQ(e2e.Start(peer->Settings()), "");
    ASSERT_TRUE(peer->WaitAttempts(attempts + 1)) << e2e.Stderr();
    e2e.model.Enqueue(fake::chat::Text({"one more"}));
    peer->Send("4", "once more");
    ASSERT_TRUE(peer->WaitAnswers(3 + told)) << kernelLog(e2e) << e2e.Stderr();

    std::vector<std::string> answers = peer->Answers();
    std::vector<std::string> want = {"the next answer", "one more"};
    if (c.told) want.insert(want.begin(), noticeOf(1 + c.queued));
    if (c.noticeFails) want.insert(want.begin(), noticeOf(1));
    ASSERT_EQ(answers.size(), want.size() + 1) << ::testing::PrintToString(answers);
    EXPECT_EQ(std::vector<std::string>(answers.begin() + 1, answers.end()), want);
    if (auto* feishu = dynamic_cast<FeishuPeer*>(peer.get())) {
      EXPECT_EQ(feishu->RepliedTo()[1], "2");
    }
    if (auto* dingtalk = dynamic_cast<DingTalkPeer*>(peer.get()); dingtalk && c.told) {
      for (const auto& p : dingtalk->dt.WebhookPosts()) {
        if (json::parse(p.body)["text"]["content"] == noticeOf(1)) {
          EXPECT_EQ(p.target, "/robot/sendBySession?session=s-c1");
        }
      }
    }
    // Asked once for the interrupted message, which the later turns carry
    // in their history.
    std::vector<std::string> asked;
    for (const auto& r : e2e.model.Requests()) asked.push_back(lastUserText(r));
    EXPECT_EQ(asked, (std::vector<std::string>{"hold on", "and then", "once more"}));
    std::vector<std::string> history;
    for (const std::string& t : userTexts(e2e.model.Requests().back())) {
      if (t == "hold on" || t == "and then" || t == "once more") history.push_back(t);
    }
    EXPECT_EQ(history, (std::vector<std::string>{"hold on", "and then", "once more"}));
    EXPECT_EQ(e2e.Bindings().size(), 1u);
  }
}

// A message answered before the kernel restarts is not run again when the
// service hands it out once more afterwards: Telegram keeps an update
// until a poll past it succeeds (here every such poll fails until the last
// start), the others deliver or push it again. Neither a shutdown, a kill
// -9 nor two restarts make it run twice or be told anything.
TEST_F(ChannelTurns, AnAnsweredMessageHandedOutAgainAfterARestartRunsOnce) {
  struct Case {
    const char* name;
    MakePeer make;
    bool kill;  // kill -9, else SIGTERM
    int restarts;
  };
  auto telegram = [] { return std::make_unique<TelegramPeer>(); };
  const Case cases[] = {
      {"telegram, the confirming poll failing, shut down", telegram, false, 1},
      {"telegram, the confirming poll failing, killed", telegram, true, 1},
      {"telegram, restarted twice", telegram, true, 2},
      {"wecom, its msgid pushed again", [] { return std::make_unique<WeComPeer>(); }, true, 1},
      {"feishu, delivered again", [] { return std::make_unique<FeishuPeer>(); }, true, 1},
      {"dingtalk, delivered again", [] { return std::make_unique<DingTalkPeer>(*certs_, *cert_); },
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Peer> peer = c.make();
    fake::ChannelE2E e2e;
    ASSERT_EQ(allowed(e2e, *peer, "1"), "") << e2e.Stderr();
    peer->KeepNext();
    e2e.model.Enqueue(fake::chat::Text({"the answer"}));
    peer->Send("2", "hold on");
    ASSERT_TRUE(peer->WaitAnswers(2)) << kernelLog(e2e);
    // Nothing is left open once the answer went out.
    ASSERT_TRUE(e2e.AwaitAppRows("SELECT COUNT(*) FROM channel_open_turns", "0")) << kernelLog(e2e);
    for (int r = 0; r < c.restarts; r++) {
      ASSERT_TRUE(peer->WaitTaken("2")) << kernelLog(e2e);
      if (c.kill) {
        e2e.Kill();
      } else {
        EXPECT_EQ(e2e.Stop(), 0);
      }
      if (r + 1 == c.restarts) peer->Heal();
      size_t attempts = peer->Attempts();
      ASSERT_EQ(e2e.Start(peer->Settings()), "");
      ASSERT_TRUE(peer->WaitAttempts(attempts + 1)) << e2e.Stderr();
      peer->Send("2", "hold on");
    }
    ASSERT_TRUE(peer->WaitTaken("2")) << kernelLog(e2e);
    e2e.model.Enqueue(fake::chat::Text({"the next answer"}));
    peer->Send("3", "and then");
    ASSERT_TRUE(peer->WaitAnswers(3)) << kernelLog(e2e);

    std::vector<std::string> answers = peer->Answers();
    ASSERT_EQ(answers.size(), 3u) << ::testing::PrintToString(answers);
    EXPECT_EQ(std::vector<std::string>(answers.begin() + 1, answers.end()),
              (std::vector<std::string>{"the answer", "the next answer"}));
    std::vector<std::string> asked;
    for (const auto& r : e2e.model.Requests()) asked.push_back(lastUserText(r));
    EXPECT_EQ(asked, (std::vector<std::string>{"hold on", "and then"}));
    // The session holds the message once.
    std::vector<std::string> texts = userTexts(e2e.model.Requests().back());
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "hold on"), 1)
        << ::testing::PrintToString(texts);
  }
}

// Nobody in a chat can press stop: a turn that goes nowhere ends with a
// text that says so, whether the model repeats a call that fails or calls
// on without end, and the chat's next message is served.
TEST_F(ChannelTurns, ATurnGoingNowhereEndsWithItsTextAndTheNextMessageIsServed) {
  struct Case {
    const char* name;
    std::function<fake::Reply(int)> answer;  // to the model's n-th request of the turn
    std::string told;
    int requests;
  };
  const Case cases[] = {
      {"the same call with arguments that are not JSON",
       [](int) { return fake::chat::ToolCall("c", "get_goal", "{\"oops"); },
       "Stopped: the model repeated the same failing call (\"get_goal\") 5 times. Add details "
       "or rephrase, then send a message.",
       5},
      {"calls without end",
       [](int n) {
         return fake::chat::ToolCall("c" + std::to_string(n), "no_such_tool",
                                     json{{"n", n}}.dump());
       },
       "Stopped after 200 model iterations in a row. Progress is saved; send a message to "
       "continue.",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TelegramPeer peer;
    fake::ChannelE2E e2e;
    ASSERT_EQ(allowed(e2e, peer, "1"), "") << e2e.Stderr();
    auto asked = std::make_shared<std::atomic<int>>(0);
    e2e.model.SetCheck([&c, asked](const fake::RecordedRequest& r) -> std::optional<fake::Reply> {
      if (r.body.find("and then") != std::string::npos) return std::nullopt;
      return c.answer(++*asked);
    });
    e2e.model.Enqueue(fake::chat::Text({"the next answer"}));
    peer.Send("2", "go round");
    ASSERT_TRUE(e2e.model.WaitForRequests(c.requests, 300s)) << kernelLog(e2e);
    ASSERT_TRUE(peer.WaitAnswers(2)) << kernelLog(e2e);
    EXPECT_EQ(peer.Answers().back(), c.told);
    EXPECT_EQ(asked->load(), c.requests);
    peer.Send("3", "and then");
    ASSERT_TRUE(peer.WaitAnswers(3)) << kernelLog(e2e);
    EXPECT_EQ(peer.Answers().back(), "the next answer");
    EXPECT_EQ(peer.Answers().size(), 3u);
  }
}

// A WeChat message has no id: after the restart's notice, the user sending
// the same text again is a new message, and it runs.
TEST_F(ChannelTurns, AWeChatMessageSentAgainAfterTheNoticeRuns) {
  const std::string notice =
      "重启打断了对这条消息的回复，请重新发送。\nA restart interrupted the reply to this message. "
      "Please send it again.";
  WeChatPeer peer;
  peer.relay.SetPollLimit(200ms);  // polls with nothing to hand out answer soon
  fake::ChannelE2E e2e;
  ASSERT_EQ(allowed(e2e, peer, "1"), "") << e2e.Stderr();
  e2e.model.Enqueue(held("never sent"));
  peer.Send("2", "hold on");
  ASSERT_TRUE(e2e.model.WaitForRequests(1, 60s)) << e2e.Stderr();
  ASSERT_TRUE(peer.WaitTaken("2"));  // the relay was told: it does not hand it out again
  e2e.Kill();
  e2e.model.Release();

  size_t polls = peer.relay.Calls("getupdates").size();
  ASSERT_EQ(e2e.Start(peer.Settings()), "");
  ASSERT_TRUE(peer.WaitAnswers(2)) << kernelLog(e2e);
  // The first poll of the new run answered; the next one waits.
  ASSERT_TRUE(peer.relay.WaitForCalls("getupdates", polls + 2, 60s));
  e2e.model.Enqueue(fake::chat::Text({"sent again"}));
  peer.relay.Push(WeChatPeer::kBotToken, fake::WeChatText("u1@im.wechat", "hold on", "ctx-2"));
  ASSERT_TRUE(peer.WaitAnswers(3)) << kernelLog(e2e);
  std::vector<std::string> answers = peer.Answers();
  EXPECT_EQ(std::vector<std::string>(answers.begin() + 1, answers.end()),
            (std::vector<std::string>{notice, "sent again"}));
  EXPECT_EQ(e2e.model.RequestCount(), 2u);
}

// A connection whose service stops answering as it should shows as not
// working, with what failed and how often it tried, within a bound: also
// while a later attempt or the adapter's own retries wait on the service
// again. Once the service answers it is running again.
TEST_F(ChannelTurns, AConnectionShowsNotWorkingWhileItsServiceDoesNot) {
  struct Case {
    const char* name;
    MakePeer make;
    json settings;                        // on top of the peer's
    std::function<void(Peer&)> fail;      // before the connection is made
    std::string error;                    // a part of lastError
    int64_t attempts;                     // of the status that shows it (the first)
    std::function<bool(Peer&)> tryAgain;  // waits for a next try that fails too; none
    std::function<void(Peer&)> heal;
    int64_t upTo = 0;  // tries that count on while the test looks: attempts up to this
  };
  auto telegram = [](Peer& p) -> fake::TelegramServer& { return static_cast<TelegramPeer&>(p).tg; };
  const Case cases[] = {
      {"telegram, a poll that never answers",
       [] { return std::make_unique<TelegramPeer>(); },
       {{"telegramRequestLimitMs", 3000}},
       [&](Peer& p) {
         telegram(p).SetPollLimit(200ms);
         telegram(p).Script("getUpdates", fake::TelegramAnswer::Stall());
         telegram(p).Script("getUpdates", fake::TelegramAnswer::Stall());
       },
       "could not reach messaging service",
       1,
       // The next attempt's poll is held too: it shows the failure meanwhile.
       [&](Peer& p) { return telegram(p).WaitForCalls("getUpdates", 2, 60s); },
       [&](Peer& p) { telegram(p).Release(); }},
      {"wecom, a subscribe never acknowledged", [] { return std::make_unique<WeComPeer>(); },
       json::object(),
       [](Peer& p) {
         static_cast<WeComPeer&>(p).service.ScriptSubscribe({.kind = fake::WeComAnswer::Ignore});
       },
       "authentication not acknowledged within 10000ms", 1, nullptr, [](Peer&) {}},
      {"wechat, polls refused while it tries again", [] { return std::make_unique<WeChatPeer>(); },
       json::object(),
       [](Peer& p) {
         fake::WeChatRelay& relay = static_cast<WeChatPeer&>(p).relay;
         relay.SetPollLimit(200ms);  // the poll that works answers soon
         for (int i = 0; i < 3; i++) {
           relay.Script("getupdates", fake::RelayAnswer::Status(500, "relay down"));
         }
       },
       "500", 1, nullptr, [](Peer&) {}, 3},
      {"feishu, the long connection's endpoint answering 503",
       [] { return std::make_unique<FeishuPeer>(); }, json::object(),
       [](Peer& p) {
         static_cast<FeishuPeer&>(p).platform.Script("/callback/ws/endpoint",
                                                     {503, "Service Unavailable"});
       },
       "Feishu long connection endpoint unavailable: messaging service returned HTTP 503", 1,
       nullptr, [](Peer&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Peer> peer = c.make();
    fake::ChannelE2E e2e;
    json settings = peer->Settings();
    settings.update(c.settings);
    ASSERT_EQ(e2e.Start(settings), "");
    c.fail(*peer);
    auto conn = e2e.Connect(peer->PluginName(), peer->Config(), "Desk");
    ASSERT_NE(conn.connection, "") << e2e.LastError();
    auto failing = [&](const json& s) {
      return s.value("state", "") == "retrying" &&
             s.value("lastError", "").find(c.error) != std::string::npos;
    };
    json st = e2e.AwaitStatus(conn.connection, failing);
    ASSERT_TRUE(st.is_object()) << e2e.Status().dump() << kernelLog(e2e);
    EXPECT_GE(st.value("attempts", int64_t{0}), c.attempts) << st.dump();
    EXPECT_LE(st.value("attempts", int64_t{0}), std::max(c.attempts, c.upTo)) << st.dump();
    if (c.tryAgain) {
      ASSERT_TRUE(c.tryAgain(*peer));
      json now = e2e.AwaitStatus(conn.connection, [](const json&) { return true; });
      EXPECT_TRUE(failing(now)) << now.dump();
    }
    c.heal(*peer);
    st = e2e.AwaitStatus(conn.connection, [](const json& s) {
      return s.value("state", "") == "running" && s.value("lastError", "") == "";
    });
    ASSERT_TRUE(st.is_object()) << e2e.Status().dump() << kernelLog(e2e);
  }
}

}  // namespace
}  // namespace norvel::channels

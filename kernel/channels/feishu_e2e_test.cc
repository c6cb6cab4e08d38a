// The Feishu channel end to end: norvel-kernel as the plugin host against
// the fake open platform and the fake model.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "channels/feishu_client.h"
#include "testing/channel_e2e.h"
#include "testing/fake_feishu.h"

namespace norvel::channels::feishu {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAppID = "cli_a5f3c2b1d4e6f708";

class FeishuE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.Start();
    ASSERT_EQ(e2e.Start({{"feishuOpenBase", platform.BaseURL()}}), "");
    provider = e2e.AddProvider();
    ASSERT_NE(provider, 0) << e2e.LastError();
  }
  void connect(const std::string& secret = "secret-test") {
    auto c = e2e.Connect("飞书", {{"app_id", kAppID}, {"app_secret", secret}}, "Desk");
    ASSERT_NE(c.connection, "") << e2e.LastError();
    conn = c.connection;
  }
  void push(const fake::FeishuMessage& m, size_t partBytes = 0) {
    platform.PushEvent(fake::FeishuEvent(m), m.messageID, partBytes);
  }
  static fake::FeishuMessage text(std::string id, std::string chat, std::string body) {
    fake::FeishuMessage m;
    m.messageID = std::move(id);
    m.chatID = std::move(chat);
    m.text = std::move(body);
    return m;
  }
  // The texts of the replies to a message.
  std::vector<std::string> repliesTo(const std::string& messageID) {
    std::vector<std::string> out;
    for (const auto& r : platform.Replies()) {
      if (r.messageID == messageID) out.push_back(r.text);
    }
    return out;
  }
  json bindingOf(const std::string& key) {
    return e2e.AwaitBinding([&](const json& b) { return b["externalKey"] == key; });
  }
  std::map<std::string, int64_t> answerCodes() {
    std::map<std::string, int64_t> codes;
    for (const auto& a : platform.Answers()) codes[a.messageID] = a.code;
    return codes;
  }

  fake::FakeFeishu platform{fake::FeishuOptions{}};
  fake::ChannelE2E e2e;
  int64_t provider = 0;
  std::string conn;
};

// Which events become conversations, what reaches the model and how the
// answer is sent back.
TEST_F(FeishuE2E, MessagesForTheBotBecomeConversationsAndAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(platform.WaitForConnections(1)) << e2e.Stderr();

  // Events that are no text for the bot, all in one chat; the marker after
  // them in the same chat runs after any of them would have.
  std::vector<fake::FeishuMessage> quiet;
  auto add = [&](auto change) {
    fake::FeishuMessage m = text("om_q" + std::to_string(quiet.size()), "oc_quiet", "hello");
    change(m);
    quiet.push_back(m);
  };
  add([](auto& m) {
    m.chatType = "group";
    m.text = "@_user_1 hi";
    m.mentions = {{"@_user_1", "ou_other"}};
  });
  add([](auto& m) {
    m.chatType = "group";
    m.text = "hi";
    m.mentions = {{"", "ou_bot"}};
  });
  add([](auto& m) {
    m.messageType = "image";
    m.content = R"({"image_key":"img_v2_1"})";
  });
  add([](auto& m) { m.messageType = "file"; });
  add([](auto& m) { m.senderType = "app"; });
  add([](auto& m) { m.content = "plain words"; });
  add([](auto& m) { m.content = "{}"; });
  add([](auto& m) { m.content = R"({"text":["a"]})"; });
  for (const auto& m : quiet) push(m);
  platform.PushEvent(R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1"},"event":{"sender":{"sender_id":{"open_id":"ou_user"},"sender_type":"user"},"message":{"message_id":"om_types","chat_id":7,"chat_type":"p2p","message_type":"text","content":"{\"text\":\"x\"}"}}})",
                     "om_types");
  push(text("om_marker", "oc_quiet", "marker"));

  fake::FeishuMessage group = text("om_group", "oc_group", "@_user_1  hello there");
  group.chatType = "group";
  group.mentions = {{"@_user_1", "ou_bot"}, {"@_user_2", "ou_other"}};
  push(group);
  fake::FeishuMessage thread = text("om_thread", "oc_chat", "in a topic");
  thread.threadID = "omt_9";
  push(thread);
  push(text("om_p2p", "oc_p2p", "  first  "), 40);

  // Strangers are told to wait; nothing reached the model.
  for (const char* key : {"oc_quiet", "oc_group", "oc_chat/omt_9", "oc_p2p"}) {
    json b = bindingOf(key);
    ASSERT_TRUE(b.is_object()) << key << e2e.Stderr();
    EXPECT_EQ(b["allowed"], false) << key;
  }
  ASSERT_TRUE(platform.WaitForReplies(4));
  EXPECT_EQ(repliesTo("om_marker").size(), 1u);
  for (const auto& m : quiet) EXPECT_TRUE(repliesTo(m.messageID).empty()) << m.messageID;
  EXPECT_TRUE(repliesTo("om_types").empty());
  EXPECT_EQ(e2e.model.RequestCount(), 0u);
  ASSERT_TRUE(platform.WaitForAnswers(quiet.size() + 5));
  for (const auto& [id, code] : answerCodes()) EXPECT_EQ(code, 200) << id;

  // Once allowed, the text reaches the model and the answer comes back in
  // pieces of 4000 code points, each a reply to the message.
  ASSERT_EQ(e2e.Authorize(bindingOf("oc_p2p"), provider), "");
  std::string long8001;
  for (int i = 0; i < 8001; i++) long8001 += i % 2 ? "é" : "a";
  // Two deltas, cut between code points.
  e2e.model.Enqueue(fake::chat::Text({long8001.substr(0, 4998), long8001.substr(4998)}));
  push(text("om_p2p2", "oc_p2p", "  what now  "));
  ASSERT_TRUE(platform.WaitForReplies(7));
  auto pieces = repliesTo("om_p2p2");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(utf8::RuneCount(pieces[0]), 4000u);
  EXPECT_EQ(utf8::RuneCount(pieces[1]), 4000u);
  EXPECT_EQ(pieces[2], "a");
  EXPECT_TRUE(pieces[0] + pieces[1] + pieces[2] == long8001);
  EXPECT_EQ(e2e.model.RequestsWith("what now").size(), 1u);

  ASSERT_EQ(e2e.Authorize(bindingOf("oc_group"), provider), "");
  e2e.model.Enqueue(fake::chat::Text({"group answer"}));
  fake::FeishuMessage again = group;
  again.messageID = "om_group2";
  again.text = "@_user_1 and @_user_2 too";
  push(again);
  ASSERT_TRUE(platform.WaitForReplies(8));
  EXPECT_EQ(repliesTo("om_group2"), std::vector<std::string>{"group answer"});
  // The bot's placeholder went, the other user's stayed.
  EXPECT_EQ(e2e.model.RequestsWith("and @_user_2 too").size(), 1u);
  EXPECT_EQ(e2e.model.RequestsWith("@_user_1").size(), 0u);
  // One identity check and token for the whole run.
  EXPECT_EQ(platform.RequestsTo("/open-apis/bot/v3/info").size(), 1u);
  EXPECT_EQ(platform.RequestsTo("/open-apis/auth/v3/tenant_access_token/internal").size(), 1u);
  for (const auto& r : platform.Requests()) {
    if (r.path.find("/reply") != std::string::npos) {
      EXPECT_EQ(r.authorization, "Bearer t-fake1");
    }
  }
  std::string err = e2e.Stderr();
  EXPECT_EQ(err.find("secret-test"), std::string::npos);
  EXPECT_EQ(err.find("t-fake"), std::string::npos);
  EXPECT_EQ(err.find("ak-test"), std::string::npos);
}

TEST_F(FeishuE2E, WrongCredentialsFailBeforeAnyLongConnection) {
  ASSERT_NO_FATAL_FAILURE(connect("not-the-secret"));
  json s = e2e.AwaitStatus(conn, [](const json& s) { return s.value("state", "") == "retrying"; });
  ASSERT_TRUE(s.is_object()) << e2e.Stderr();
  EXPECT_EQ(s["lastError"], "Feishu bot information unavailable; verify credentials and enable the bot");
  EXPECT_TRUE(platform.RequestsTo("/callback/ws/endpoint").empty());
  EXPECT_TRUE(platform.Connections().empty());
  for (const auto& frame : e2e.Frames()) EXPECT_EQ(frame.find("not-the-secret"), std::string::npos) << frame;
  EXPECT_EQ(e2e.Stderr().find("not-the-secret"), std::string::npos);
}

// A close by the platform and frames over the limit end the attempt; the
// host connects again and messages flow as before.
TEST_F(FeishuE2E, ClosedAndBrokenConnectionsAreRetried) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(platform.WaitForConnections(1)) << e2e.Stderr();
  platform.PushClose();
  json s = e2e.AwaitStatus(conn, [](const json& s) { return s.value("lastError", "") != ""; });
  ASSERT_TRUE(s.is_object()) << e2e.Stderr();
  EXPECT_EQ(s["lastError"], "Feishu long connection closed");
  EXPECT_NE(s["state"], "stopped");
  ASSERT_TRUE(platform.WaitForConnections(2)) << e2e.Stderr();

  platform.PushRaw(std::string(kMaxFrameBytes + 1, '\0'));
  s = e2e.AwaitStatus(conn, [](const json& s) {
    return s.value("lastError", "") == "Feishu long connection stopped; verify long-connection event subscription";
  });
  ASSERT_TRUE(s.is_object()) << e2e.Stderr();
  ASSERT_TRUE(platform.WaitForConnections(3)) << e2e.Stderr();
  push(text("om_after", "oc_p2p", "still there"));
  ASSERT_TRUE(platform.WaitForReplies(1)) << e2e.Stderr();
  EXPECT_EQ(repliesTo("om_after").size(), 1u);
  s = e2e.AwaitStatus(conn, [](const json& s) { return s.value("state", "") == "running"; });
  EXPECT_TRUE(s.is_object()) << e2e.Stderr();
}

// While the model is stalled one turn runs and four wait; the next message
// of the chat is answered 500 and tried again later; repeated ids run once;
// events past the reassembly limits are answered 500.
TEST_F(FeishuE2E, ABusyChatIsAnswered500AndRepeatsRunOnce) {
  ASSERT_NO_FATAL_FAILURE(connect());
  push(text("om_0", "oc_busy", "knock"));
  json b = bindingOf("oc_busy");
  ASSERT_TRUE(b.is_object()) << e2e.Stderr();
  ASSERT_EQ(e2e.Authorize(b, provider), "");
  ASSERT_TRUE(platform.WaitForReplies(1));

  fake::Reply stalled = fake::chat::Text({"late answer"});
  stalled.stallBeforeHead = true;
  e2e.model.Enqueue(stalled);
  for (int i = 2; i <= 5; i++) e2e.model.Enqueue(fake::chat::Text({"answer " + std::to_string(i)}));
  push(text("om_1", "oc_busy", "turn 1"));
  ASSERT_TRUE(e2e.model.WaitForRequests(1, 60s));
  for (int i = 2; i <= 6; i++) push(text("om_" + std::to_string(i), "oc_busy", "turn " + std::to_string(i)));
  push(text("om_2", "oc_busy", "turn 2"));  // a repeat of a waiting one
  Frame tooMany;
  tooMany.method = kMethodData;
  tooMany.headers = {{"type", "event"}, {"message_id", "om_parts"}, {"sum", "65"}, {"seq", "0"}};
  tooMany.payload = "{";
  platform.PushFrame(tooMany);
  ASSERT_TRUE(platform.WaitForAnswers(9));
  auto codes = answerCodes();
  for (int i = 1; i <= 5; i++) EXPECT_EQ(codes["om_" + std::to_string(i)], 200) << i;
  EXPECT_EQ(codes["om_6"], 500);
  EXPECT_EQ(codes["om_parts"], 500);

  e2e.model.Release();
  ASSERT_TRUE(platform.WaitForReplies(6)) << [&] {
    std::string s = "model requests " + std::to_string(e2e.model.RequestCount()) + "; replies:";
    for (const auto& r : platform.Replies()) s += " " + r.messageID + "=" + r.text.substr(0, 40);
    return s + "\n" + e2e.Stderr().substr(0, 4000);
  }();
  // The refused message, delivered again, runs now.
  e2e.model.Enqueue(fake::chat::Text({"sixth"}));
  push(text("om_6", "oc_busy", "turn 6"));
  ASSERT_TRUE(platform.WaitForReplies(7));
  EXPECT_EQ(repliesTo("om_6"), std::vector<std::string>{"sixth"});
  EXPECT_EQ(repliesTo("om_2"), std::vector<std::string>{"answer 2"});
  // Turns 1 to 6, each once.
  EXPECT_EQ(e2e.model.RequestCount(), 6u);
}

}  // namespace
}  // namespace norvel::channels::feishu

// The Telegram channel: its message reading as tables, and end to end
// through norvel-kernel against the fake Bot API and the fake model.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "channels/telegram.h"
#include "testing/channel_e2e.h"
#include "testing/fake_telegram.h"

namespace norvel::channels::telegram {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "123456:AAH-x_yZ";

class TelegramE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tg.Start();
    tg.AddBot(kToken, 42, "desk_bot");
    ASSERT_EQ(e2e.Start({{"telegramApiBase", tg.BaseURL()}}), "");
    provider = e2e.AddProvider();
    ASSERT_NE(provider, 0) << e2e.LastError();
  }
  // The bot's connection, configured and enabled.
  void connect(const std::string& token = kToken) {
    auto c = e2e.Connect("Telegram", {{"bot_token", token}}, "Desk");
    ASSERT_NE(c.connection, "") << e2e.LastError();
    plugin = c.plugin;
    conn = c.connection;
  }

  // The texts sent to a chat so far.
  std::vector<std::string> sentTo(int64_t chat) {
    std::vector<std::string> out;
    for (const auto& c : tg.Calls("sendMessage")) {
      if (c.body.value("chat_id", int64_t{0}) == chat) out.push_back(c.body.value("text", ""));
    }
    return out;
  }

  fake::TelegramServer tg;
  fake::ChannelE2E e2e;
  int64_t provider = 0;
  std::string plugin, conn;
};

TEST_F(TelegramE2E, APrivateChatIsAnsweredOnceAllowed) {
  ASSERT_NO_FATAL_FAILURE(connect());
  tg.Push(kToken, fake::TextUpdate({.update = 10, .chat = 7, .text = "hello", .messageID = 1}));
  json b = e2e.AwaitBinding([](const json& b) { return b["externalKey"] == "7"; });
  ASSERT_TRUE(b.is_object()) << e2e.Stderr();
  EXPECT_EQ(b["allowed"], false);
  // The stranger is told to wait; the model saw nothing.
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 1, 60s));
  EXPECT_EQ(e2e.model.RequestCount(), 0u);

  ASSERT_EQ(e2e.Authorize(b, provider), "");
  e2e.model.Enqueue(fake::chat::Text({"Hi ", "there"}));
  tg.Push(kToken, fake::TextUpdate({.update = 11, .chat = 7, .text = "  what time is it  ", .messageID = 2}));
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 2, 60s));
  ASSERT_EQ(e2e.model.RequestsWith("what time is it").size(), 1u);
  EXPECT_EQ(sentTo(7).back(), "Hi there");
  // Both updates were confirmed by the polls after them.
  EXPECT_EQ(tg.Calls("getUpdates").back().offset, 12);
  EXPECT_EQ(tg.Calls("getMe").size(), 1u);
}

}  // namespace
}  // namespace norvel::channels::telegram

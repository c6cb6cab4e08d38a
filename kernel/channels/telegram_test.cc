// The Telegram channel: its message reading as tables, and end to end
// through norvel-kernel against the fake Bot API and the fake model.
#include "channels/telegram.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/connect_to.h"
#include "base/http.h"
#include "base/utf8.h"
#include "channels/post.h"
#include "channels/settings.h"
#include "channels/test_gateway.h"
#include "i18n/i18n.h"
#include "testing/channel_e2e.h"
#include "testing/fake_telegram.h"
#include "testing/mail_peers.h"
#include "testing/paths.h"

namespace norvel::channels::telegram {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "123456:AAH-x_yZ";

TEST(TelegramToken, OnlyDigitsAColonAndTheTokenAlphabetPass) {
  struct Case {
    const char* token;
    bool valid;
  };
  const Case cases[] = {
      {"123456:AAH-x_yZ09", true}, {"1:a", true},           {"123456AAHxyz", false}, {"123456:AA H", false},
      {"a123:AAH", false},         {"12a3:AAH", false},     {":AAH", false},         {"123:", false},
      {"123:AA:H", false},         {"123:AA/H", false},     {"123:AAé", false},      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidToken(c.token), c.valid) << c.token;
}

// A message of the fake's wire form, read as the adapter reads it.
Message parse(const fake::TextMessage& m) {
  Message out;
  auto doc = norvel::json::Document::Parse(fake::TextUpdate(m)["message"].dump());
  EXPECT_TRUE(doc.ok());
  EXPECT_FALSE(norvel::json::Decode(doc->Root(), out));
  return out;
}

TEST(TelegramNormalize, ReadsPrivateAndAddressedGroupMessages) {
  const User bot{42, true, "desk_bot"};
  using E = std::vector<std::tuple<std::string, int64_t, int64_t>>;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    fake::TextMessage m;
    std::optional<std::string> text;  // none: no record
    std::string key = "";
  };
  auto group = [](std::string text, E entities = {}, int64_t replyTo = 0) {
    return fake::TextMessage{.chat = -555, .chatType = "group", .title = "Team", .text = std::move(text),
                             .messageID = 9, .replyToFrom = replyTo, .entities = std::move(entities)};
  };
  const Case cases[] = {
      {"private", {.chat = 7, .text = "  hello \n"}, "hello", "7"},
      {"from a bot", {.chat = 7, .fromBot = true, .text = "hello"}, std::nullopt},
      {"blank", {.chat = 7, .text = " \t "}, std::nullopt},
      {"chat id 0", {.chat = 0, .text = "hello"}, std::nullopt},
      {"message id 0", {.chat = 7, .text = "hello", .messageID = 0}, std::nullopt},
      {"channel post", {.chat = -9, .chatType = "channel", .text = "hello"}, std::nullopt},
      {"mention in other case", group("@Desk_Bot  what time is it", {{"mention", 0, 9}}), "what time is it", "-555"},
      {"mention after an emoji", group("🙂 @DESK_BOT hi", {{"mention", 3, 9}}), "🙂  hi"},
      {"no entity", group("@desk_bot what time is it"), std::nullopt},
      {"no entity, reply to the bot", group(" @desk_bot what time is it ", {}, 42), "@desk_bot what time is it"},
      {"reply to someone else", group("what time is it", {}, 43), std::nullopt},
      {"another user", group("@other_bot hi", {{"mention", 0, 10}}), std::nullopt},
      {"second mention stays", group("@desk_bot ask @desk_bot", {{"mention", 0, 9}, {"mention", 14, 9}}),
       "ask @desk_bot"},
      {"other type first", group("@desk_bot hi", {{"bot_command", 0, 9}, {"mention", 0, 9}}), "hi"},
      {"mention only", group("  @desk_bot ", {{"mention", 2, 9}}), std::nullopt},
      {"supergroup topic", {.chat = -100123, .chatType = "supergroup", .title = "Forum", .text = "@desk_bot hi",
                            .thread = 7, .entities = {{"mention", 0, 9}}}, "hi", "-100123/7"},
      // Entities that point outside the text, or into a surrogate pair.
      {"negative offset", group("@desk_bot hi", {{"mention", -1, 9}}), std::nullopt},
      {"zero length", group("@desk_bot hi", {{"mention", 0, 0}}), std::nullopt},
      {"past the end", group("@desk_bot", {{"mention", 0, 10}}), std::nullopt},
      {"offset past the end", group("@desk_bot", {{"mention", 10, 1}}), std::nullopt},
      {"huge length", group("@desk_bot hi", {{"mention", 1, kMax}}), std::nullopt},
      {"huge offset", group("@desk_bot hi", {{"mention", kMax, kMax}}), std::nullopt},
      {"inside a pair", group("🙂@desk_bot", {{"mention", 1, 10}}), std::nullopt},
      {"bytes, not units", group("🙂 @desk_bot hi", {{"mention", 5, 9}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Normalize(parse(c.m), bot);
    ASSERT_EQ(in.has_value(), c.text.has_value());
    if (!in) continue;
    EXPECT_EQ(in->Text, *c.text);
    if (!c.key.empty()) {
      EXPECT_EQ(in->ExternalKey, c.key);
    }
    EXPECT_EQ(in->DisplayName, c.m.chatType == "private" ? "" : c.m.title);
    EXPECT_EQ(in->SenderID, "1001");
  }
  // A photo with a caption has no text.
  Message photo;
  auto doc = norvel::json::Document::Parse(
      R"({"message_id":3,"chat":{"id":7,"type":"private"},"from":{"id":5,"is_bot":false},"caption":"look","photo":[]})");
  ASSERT_FALSE(norvel::json::Decode(doc->Root(), photo));
  EXPECT_FALSE(Normalize(photo, bot).has_value());
}

TEST(TelegramPieces, SplitsByCodePoints) {
  std::string longText;
  for (int i = 0; i < 4500; i++) longText += i % 3 == 0 ? "é" : i % 3 == 1 ? "字" : "🙂";
  struct Case {
    std::string text;
    std::vector<size_t> runes;
  };
  const Case cases[] = {{"", {}}, {"hi", {2}}, {std::string(2000, 'a'), {2000}}, {longText, {2000, 2000, 500}}};
  for (const Case& c : cases) {
    auto pieces = Pieces(c.text);
    std::vector<size_t> runes;
    std::string joined;
    for (const auto& p : pieces) {
      runes.push_back(utf8::RuneCount(p));
      EXPECT_TRUE(utf8::Valid(p));
      joined += p;
    }
    EXPECT_EQ(runes, c.runes);
    EXPECT_EQ(joined, c.text);
  }
}

// The fake speaks the Bot API as the service's mainstream client expects:
// grammy long-polls it, gets a message and answers it through it.
TEST(TelegramPeer, GrammyLongPollsAndAnswersThroughTheFake) {
  fake::TelegramServer tg;
  tg.Start();
  tg.AddBot(kToken, 42, "desk_bot");
  tg.Push(kToken, fake::TextUpdate({.update = 500, .chat = 7, .text = "hello", .messageID = 3}));
  std::string peers = testenv::testingDir() + "/channel_peers";
  std::string out = (std::filesystem::temp_directory_path() / ("grammy-" + std::to_string(::getpid()) + ".txt")).string();
  std::string cmd = "cd '" + peers + "' && timeout 120 '" + testenv::nodeProgram() +
                    "' grammy_echo.mjs '" + tg.BaseURL() + "' '" + kToken + "' > '" + out +
                    "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  std::remove(out.c_str());
  ASSERT_EQ(rc, 0) << text.str();
  EXPECT_NE(text.str().find("started as desk_bot"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("in 7"), std::string::npos) << text.str();
  auto sent = tg.Calls("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body["chat_id"], 7);
  EXPECT_EQ(sent[0].body["text"], "echo: hello");
  // It confirmed the update before it stopped.
  EXPECT_EQ(tg.Pending(kToken), 0u);
  auto polls = tg.Calls("getUpdates");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.back().offset, 501);
}

// One adapter run in this process against the fake, over a scripted
// gateway.
class TelegramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale("en");
    ResetOffsetsForTesting();
    tg.Start();
    tg.AddBot(kToken, 42, "desk_bot");
    saved = CurrentSettings();
    Settings s = saved;
    s.telegramAPIBase = tg.BaseURL();
    s.allowLoopback = true;
    SetSettings(s);
    gateway.echo = true;
  }
  void TearDown() override {
    if (running.valid()) stop();
    SetSettings(saved);
    ResetOffsetsForTesting();
  }
  plugins::ChannelDeps deps(const std::string& token = kToken, const std::string& conn = "conn-1") {
    plugins::ChannelDeps d;
    d.PluginUUID = "plugin-1";
    d.ConnectionID = conn;
    d.Config = std::make_shared<plugins::Values>(std::map<std::string, std::string>{{"bot_token", token}});
    d.Gateway = &gated;
    d.Log = plugins::ChannelLog("Desk", [this](const std::string& line) { log.Add(line); });
    d.Keep = keep;
    return d;
  }
  // A new connection's first attempt.
  void start(const std::string& token = kToken, const std::string& conn = "conn-1") {
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    attempt(token, conn);
  }
  // The connection's next attempt.
  void attempt(const std::string& token = kToken, const std::string& conn = "conn-1") {
    running = std::async(std::launch::async, [this, d = deps(token, conn)] { return New()->Run(ctx, d); });
  }
  // The error of a run that ends by itself.
  Error ended() {
    EXPECT_EQ(running.wait_for(60s), std::future_status::ready);
    Error e = running.get();
    cancel();
    return e;
  }
  Error stop() {
    cancel();
    return running.get();
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& in : gateway.Calls()) out.push_back(in.Text);
    return out;
  }

  fake::TelegramServer tg;
  GatedGateway gated;
  FakeGateway& gateway = gated;
  // The connection's keep, for the tests that run several attempts of one.
  std::shared_ptr<plugins::ConnectionKeep> keep;
  Trace log;
  Settings saved;
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::future<Error> running;
};

TEST_F(TelegramRun, FailsEachAttemptAsTheServiceAnswers) {
  struct Case {
    const char* name;
    std::string method;
    fake::TelegramAnswer answer;
    std::string err;
    std::string token = kToken;
    int times = 1;  // the answer to this many calls in a row
  };
  const std::vector<Case> cases = {
      {"token without colon", "", {}, "Telegram requires a valid bot token", "123456AAH"},
      {"token with a blank", "", {}, "Telegram requires a valid bot token", "123456:AA H"},
      {"letter before the colon", "", {}, "Telegram requires a valid bot token", "12a:AAH"},
      {"unknown bot", "", {}, "messaging service returned HTTP 401", "999:nope"},
      {"getMe not ok", "getMe", fake::TelegramAnswer::NotOK("Unauthorized"),
       "Telegram rejected the bot token"},
      {"getMe id 0", "getMe",
       fake::TelegramAnswer::Raw(R"({"ok":true,"result":{"id":0,"username":"desk_bot"}})"),
       "Telegram rejected the bot token"},
      {"getMe no user name", "getMe",
       fake::TelegramAnswer::Raw(R"({"ok":true,"result":{"id":42}})"),
       "Telegram rejected the bot token"},
      {"getMe ok as text", "getMe",
       fake::TelegramAnswer::Raw(R"({"ok":"true","result":{"id":42,"username":"b"}})"),
       "messaging service returned invalid JSON"},
      {"poll not ok", "getUpdates", fake::TelegramAnswer::NotOK(),
       "Telegram rejected polling; check the bot connection"},
      {"poll conflict", "getUpdates",
       fake::TelegramAnswer::Status(409, R"({"ok":false,"error_code":409})"),
       "messaging service returned HTTP 409"},
      {"poll redirected", "getUpdates",
       fake::TelegramAnswer::Redirect(tg.BaseURL() + "/bot" + kToken + "/redirected"),
       "messaging service returned HTTP 302"},
      // Asked for fewer updates each time, down to one.
      {"poll of 2 MiB + 1 however few are asked for", "getUpdates",
       fake::TelegramAnswer::Oversize(kAnswerLimit + 1), "messaging service returned invalid JSON",
       kToken, 5},
      {"poll cut", "getUpdates", fake::TelegramAnswer::Cut(), "could not reach messaging service"},
      {"poll not JSON", "getUpdates", fake::TelegramAnswer::Raw("<html>"),
       "messaging service returned invalid JSON"},
      {"update id as text", "getUpdates",
       fake::TelegramAnswer::Raw(R"({"ok":true,"result":[{"update_id":"10"}]})"),
       "messaging service returned invalid JSON"},
      {"update id as fraction", "getUpdates",
       fake::TelegramAnswer::Raw(R"({"ok":true,"result":[{"update_id":1.5}]})"),
       "messaging service returned invalid JSON"},
      {"update id past 64 bits", "getUpdates",
       fake::TelegramAnswer::Raw(R"({"ok":true,"result":[{"update_id":9223372036854775808}]})"),
       "messaging service returned invalid JSON"},
      {"result not a list", "getUpdates", fake::TelegramAnswer::Raw(R"({"ok":true,"result":{}})"),
       "messaging service returned invalid JSON"},
      {"message not an object", "getUpdates",
       fake::TelegramAnswer::Raw(R"({"ok":true,"result":[{"update_id":3,"message":"hi"}]})"),
       "messaging service returned invalid JSON"},
      {"entities not a list", "getUpdates",
       fake::TelegramAnswer::Raw(
           R"({"ok":true,"result":[{"update_id":3,"message":{"message_id":1,"chat":{"id":7,"type":"private"},"text":"x","entities":{}}}]})"),
       "messaging service returned invalid JSON"},
      {"chat id as text", "getUpdates",
       fake::TelegramAnswer::Raw(
           R"({"ok":true,"result":[{"update_id":3,"message":{"message_id":1,"chat":{"id":"7","type":"private"},"text":"x"}}]})"),
       "messaging service returned invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = tg.Calls().size();
    for (int i = 0; i < c.times && !c.method.empty(); i++) tg.Script(c.method, c.answer);
    start(c.token);
    Error e = ended();
    EXPECT_EQ(e.Message(), c.err);
    // Neither the token nor the address reaches the error.
    EXPECT_EQ(e.Message().find(c.token), std::string::npos);
    EXPECT_EQ(e.Message().find("127.0.0.1"), std::string::npos);
    auto calls = tg.Calls();
    if (c.err == "Telegram requires a valid bot token") {
      EXPECT_EQ(calls.size(), before);
    }
    for (size_t i = before; i < calls.size(); i++) EXPECT_NE(calls[i].method, "redirected");
  }
  EXPECT_TRUE(gateway.Calls().empty());
}

TEST_F(TelegramRun, TakesEachUpdateOnceAcrossBatchesAndAttempts) {
  start();
  for (int64_t id : {10, 11, 12}) {
    tg.Push(kToken, fake::TextUpdate({.update = id, .chat = 7, .text = "m" + std::to_string(id)}));
  }
  gateway.entered.WaitFor(3);
  ASSERT_TRUE(tg.WaitForHeldPolls(1, 60s));
  EXPECT_EQ(tg.Calls("getUpdates").back().offset, 13);
  // The batch after the next repeats 12, brings a lower id and one id twice.
  auto batch = [](std::vector<json> updates) {
    return fake::TelegramAnswer::Raw(json{{"ok", true}, {"result", updates}}.dump());
  };
  tg.Script("getUpdates", batch({fake::TextUpdate({.update = 12, .chat = 7, .text = "again"}),
                                 fake::TextUpdate({.update = 5, .chat = 7, .text = "old"}),
                                 fake::TextUpdate({.update = 15, .chat = 7, .text = "m15"}),
                                 fake::TextUpdate({.update = 15, .chat = 7, .text = "twice"})}));
  tg.Push(kToken, fake::TextUpdate({.update = 14, .chat = 7, .text = "m14"}));
  gateway.entered.WaitFor(5);
  ASSERT_TRUE(tg.WaitForHeldPolls(1, 60s));
  EXPECT_EQ(tg.Calls("getUpdates").back().offset, 16);

  // A failed poll ends the attempt before confirming 16; the next attempt
  // confirms it instead of running it again. (The failure waits for 16's
  // turn to begin.)
  tg.Script("getUpdates", fake::TelegramAnswer::Status(502, "bad gateway").Stalled());
  size_t asked = tg.Calls("getUpdates").size();
  tg.Push(kToken, fake::TextUpdate({.update = 16, .chat = 8, .text = "m16"}));
  gateway.entered.WaitFor(6);
  ASSERT_TRUE(tg.WaitForCalls("getUpdates", asked + 1, 60s));
  tg.Release();
  EXPECT_EQ(ended().Message(), "messaging service returned HTTP 502");
  size_t polls = tg.Calls("getUpdates").size();
  start();
  ASSERT_TRUE(tg.WaitForHeldPolls(1, 60s));
  EXPECT_EQ(tg.Calls("getUpdates")[polls].offset, 17);
  EXPECT_EQ(tg.Pending(kToken), 0u);
  EXPECT_EQ(tg.Calls("getMe").size(), 2u);

  // An id far past the last one, the 64-bit maximum here, is not taken as
  // the offset: it is skipped (the fake hands it out again and again) and
  // the updates that follow the last one still run.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  tg.Push(kToken, fake::TextUpdate({.update = kMax, .chat = 8, .text = "far"}));
  tg.Push(kToken, fake::TextUpdate({.update = 17, .chat = 8, .text = "m17"}));
  gateway.entered.WaitFor(7);
  ASSERT_TRUE(tg.WaitForCalls("getUpdates", tg.Calls("getUpdates").size() + 2, 60s));
  EXPECT_EQ(tg.Calls("getUpdates").back().offset, 18);
  tg.Push(kToken, fake::TextUpdate({.update = 18, .chat = 8, .text = "m18"}));
  gateway.entered.WaitFor(8);
  ASSERT_TRUE(tg.WaitForCalls("getUpdates", tg.Calls("getUpdates").size() + 1, 60s));
  EXPECT_EQ(tg.Calls("getUpdates").back().offset, 19);
  stop();
  EXPECT_EQ(texts(), (std::vector<std::string>{"m10", "m11", "m12", "m14", "m15", "m16", "m17", "m18"}));
  auto lines = log.Items();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[Desk] telegram connector skipped update 9223372036854775807, far past 16"),
            1)
      << ::testing::PrintToString(lines);

  // Another token of the same connection is another bot: it starts afresh.
  tg.AddBot("777:other", 77, "other_bot");
  polls = tg.Calls("getUpdates").size();
  start("777:other");
  ASSERT_TRUE(tg.WaitForCalls("getUpdates", polls + 1, 60s));
  for (const auto& c : tg.Calls("getUpdates")) {
    if (c.token == "777:other") {
      EXPECT_EQ(c.offset, 0);
      break;
    }
  }
}

// A backlog that no single answer can hold, as the service escapes its
// text (every Chinese character six bytes), is read a few updates at a
// time, fewer after an answer past the limit: it drains, and the message
// after it is answered.
TEST_F(TelegramRun, ABacklogPastTheAnswerLimitDrainsAndTheNextMessageIsAnswered) {
  const std::string chinese = [] {
    std::string t;
    for (int i = 0; i < 4090; i++) t += "长";
    return t;
  }();
  // A group message that replies to another member, so not to the bot.
  auto quoting = [&](int64_t update, const json& quoted) {
    json u = fake::TextUpdate({.update = update,
                               .chat = -100,
                               .chatType = "group",
                               .title = "Team",
                               .text = chinese,
                               .messageID = update,
                               .replyToFrom = 2002});
    u["message"]["reply_to_message"] = quoted;
    u["message"]["reply_to_message"]["from"] = {
        {"id", 2002}, {"is_bot", false}, {"first_name", "Bo"}};
    return u;
  };
  // A long message linked character by character: its entities outweigh
  // it (over 300 KB each), so ten of them are past the limit and five are
  // not.
  json entities = json::array();
  for (int i = 0; i < 4090; i++) {
    entities.push_back(
        {{"type", "text_link"}, {"offset", i}, {"length", 1}, {"url", "https://t.me/x"}});
  }
  json formatted = {{"message_id", 1},
                    {"date", 1700000000},
                    {"chat", {{"id", -100}, {"type", "group"}}},
                    {"text", chinese},
                    {"entities", entities}};
  json plain = {{"message_id", 1},
                {"date", 1700000000},
                {"chat", {{"id", -100}, {"type", "group"}}},
                {"text", chinese}};
  struct Case {
    const char* name;
    int updates;
    std::function<json(int64_t)> update;
    size_t tooLarge;  // answers past the limit on the way
  };
  const Case cases[] = {
      {"long Chinese texts to another member", 100,
       [&](int64_t id) {
         return fake::TextUpdate({.update = id,
                                  .chat = -100,
                                  .chatType = "group",
                                  .title = "Team",
                                  .text = chinese,
                                  .messageID = id});
       },
       0},
      {"replies quoting long messages", 60, [&](int64_t id) { return quoting(id, plain); }, 0},
      {"replies quoting long formatted messages", 30,
       [&](int64_t id) { return quoting(id, formatted); }, 2},
  };
  int64_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t polls = tg.Calls("getUpdates").size();
    for (int i = 0; i < c.updates; i++) tg.Push(kToken, c.update(++next));
    const int64_t after = ++next;
    tg.Push(kToken,
            fake::TextUpdate(
                {.update = after, .chat = 9, .text = "after the backlog", .messageID = after}));
    size_t answered = tg.Calls("sendMessage").size();
    start();
    ASSERT_TRUE(tg.WaitForCalls("sendMessage", answered + 1, 60s));
    EXPECT_EQ(tg.Calls("sendMessage").back().body["text"], "re: after the backlog");
    ASSERT_TRUE(tg.WaitForHeldPolls(1, 60s));
    EXPECT_EQ(tg.Pending(kToken), 0u);
    EXPECT_NE(running.wait_for(0s), std::future_status::ready);
    auto asked = tg.Calls("getUpdates");
    size_t big = 0;
    for (size_t i = polls; i < asked.size(); i++) {
      int64_t limit = asked[i].body.value("limit", int64_t{0});
      EXPECT_GE(limit, 1);
      EXPECT_LE(limit, 20);
      // The same offset asked for again: the answer before was too large.
      big += i > polls && asked[i].offset == asked[i - 1].offset &&
             limit < asked[i - 1].body.value("limit", 0);
    }
    EXPECT_EQ(big, c.tooLarge);
    stop();
  }
  EXPECT_EQ(gateway.Calls().size(), 3u);
}

// A failed poll ends the attempt, not the turns it started: kept for the
// connection, they answer beside the next attempt, and the messages that
// waited behind them follow. Only the end of the connection ends them,
// without an answer.
TEST_F(TelegramRun, AFailedPollLeavesItsTurnsRunningBesideTheNextAttempt) {
  keep = std::make_shared<plugins::ConnectionKeep>();
  auto held = gated.Gate("hold");
  start();
  tg.Push(kToken, fake::TextUpdate({.update = 1, .chat = 7, .text = "hold"}));
  gated.entered.WaitFor(1);
  ASSERT_TRUE(tg.WaitForHeldPolls(1, 60s));
  // The next poll brings a message that waits behind the held one; the
  // poll after it fails.
  tg.Script("getUpdates", fake::TelegramAnswer::Status(502, "bad gateway").Stalled());
  size_t asked = tg.Calls("getUpdates").size();
  tg.Push(kToken, fake::TextUpdate({.update = 2, .chat = 7, .text = "waiting"}));
  ASSERT_TRUE(tg.WaitForCalls("getUpdates", asked + 1, 60s));
  tg.Release();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(running.get().Message(), "messaging service returned HTTP 502");
  EXPECT_TRUE(tg.Calls("sendMessage").empty());

  auto sentTexts = [&] {
    std::vector<std::string> out;
    for (const auto& c : tg.Calls("sendMessage")) {
      out.push_back(std::to_string(c.body["chat_id"].get<int64_t>()) + " " + c.body["text"].get<std::string>());
    }
    return out;
  };
  // The next attempt of the connection serves another chat meanwhile.
  attempt();
  tg.Push(kToken, fake::TextUpdate({.update = 3, .chat = 9, .text = "other"}));
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 1, 60s));
  held->Set();
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 3, 60s));
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"9 re: other", "7 re: hold", "7 re: waiting"}));

  // The connection stopped while a turn runs: it ends unanswered.
  gated.Gate("stopped");
  tg.Push(kToken, fake::TextUpdate({.update = 4, .chat = 7, .text = "stopped"}));
  gated.entered.WaitFor(5);
  EXPECT_TRUE(stop().Is(Canceled()));
  keep.reset();
  EXPECT_EQ(tg.Calls("sendMessage").size(), 3u);
  EXPECT_EQ(texts(), (std::vector<std::string>{"other", "hold", "waiting", "stopped"}));
}

// The service's own address over TLS, answered by the fake through the
// connect-to table: only a certificate the client trusts is accepted.
TEST_F(TelegramRun, SpeaksOnlyVerifiedTLSToTheServiceAddress) {
  char tmpl[] = "/tmp/norvel-telegram-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fake::Certs certs(tmpl);
  auto pair = certs.Issue("api.telegram.org", {"DNS:api.telegram.org"});
  fake::TelegramServer tls;
  tls.StartTLS(pair.cert, pair.key);
  tls.AddBot(kToken, 42, "desk_bot");
  http::SetConnectToForTesting({{"api.telegram.org:443", tls.Port()}});
  SetSettings(Settings{});
  start();
  EXPECT_EQ(ended().Message(), "could not reach messaging service");
  EXPECT_TRUE(tls.Calls().empty());

  ASSERT_FALSE(http::SetExtraCAFile(certs.caFile()));
  start();
  tls.Push(kToken, fake::TextUpdate({.update = 1, .chat = 7, .text = "over tls"}));
  ASSERT_TRUE(tls.WaitForCalls("sendMessage", 1, 60s));
  EXPECT_EQ(tls.Calls("sendMessage")[0].body["text"], "re: over tls");
  stop();
  http::SetConnectToForTesting({});
  ASSERT_FALSE(http::SetExtraCAFile(""));
  std::filesystem::remove_all(tmpl);
}

// Two pollers of one bot (a second host on the same token): the service
// ends the older poll with 409, which fails that attempt.
TEST_F(TelegramRun, ASecondPollerOfTheBotEndsTheFirstsAttempt) {
  start();
  ASSERT_TRUE(tg.WaitForHeldPolls(1, 60s));
  auto [otherCtx, otherCancel] = WithCancel(Context::Background());
  auto other = std::async(std::launch::async,
                          [&, c = otherCtx, d = deps(kToken, "conn-2")] { return New()->Run(c, d); });
  EXPECT_EQ(ended().Message(), "messaging service returned HTTP 409");
  otherCancel();
  EXPECT_TRUE(other.get().Is(Canceled()));
}

TEST_F(TelegramRun, RepliesInPiecesToTheTopicAndTellsWhenBusy) {
  std::string longText;
  for (int i = 0; i < 4500; i++) longText += i % 2 ? "字" : "a";
  plugins::Event done;
  done.Kind = plugins::kEventTurnCompleted;
  done.Output = longText;
  gateway.Set("long", {{done}, Error(), false});
  gateway.Set("hold", {{}, Error(), true});
  start();
  tg.Push(kToken, fake::TextUpdate({.update = 1, .chat = -100123, .chatType = "supergroup", .title = "Forum",
                                    .text = "@desk_bot long", .thread = 7, .entities = {{"mention", 0, 9}}}));
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 3, 60s));
  std::vector<size_t> runes;
  std::string joined;
  for (const auto& c : tg.Calls("sendMessage")) {
    EXPECT_EQ(c.body["chat_id"], -100123);
    EXPECT_EQ(c.body["message_thread_id"], 7);
    runes.push_back(utf8::RuneCount(c.body["text"].get<std::string>()));
    joined += c.body["text"].get<std::string>();
  }
  EXPECT_EQ(runes, (std::vector<size_t>{2000, 2000, 500}));
  EXPECT_EQ(joined, longText);

  // One turn running and four waiting fill the conversation: the sixth
  // message is told, in the same words in every locale, and polling goes
  // on.
  i18n::SetLocale("zh-CN");
  tg.Push(kToken, fake::TextUpdate({.update = 2, .chat = 7, .text = "hold"}));
  gateway.entered.WaitFor(2);
  for (int64_t id = 3; id <= 7; id++) {
    tg.Push(kToken, fake::TextUpdate({.update = id, .chat = 7, .text = "q" + std::to_string(id)}));
  }
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 4, 60s));
  auto busy = tg.Calls("sendMessage")[3].body;
  EXPECT_EQ(busy["text"], "The assistant is busy. Please try again.");
  EXPECT_EQ(busy["chat_id"], 7);
  EXPECT_FALSE(busy.contains("message_thread_id"));
  i18n::SetLocale("en");
  tg.Push(kToken, fake::TextUpdate({.update = 8, .chat = 9, .text = "other chat"}));
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 5, 60s));
  EXPECT_EQ(tg.Calls("sendMessage")[4].body["text"], "re: other chat");

  // A rejected reply is logged without the token or the address.
  tg.Script("sendMessage", fake::TelegramAnswer::NotOK());
  tg.Push(kToken, fake::TextUpdate({.update = 9, .chat = 10, .text = "rejected"}));
  log.WaitFor(1);
  stop();
  for (const auto& line : log.Items()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
  }
}

}  // namespace

namespace {

// The user messages of a chat-completions request, without the time note
// the kernel puts before the newest.
std::vector<std::string> userTexts(const fake::RecordedRequest& r) {
  static const std::regex timeNote(R"(^\[Current local time for this request: [^\]]*\]\n\n)");
  std::vector<std::string> out;
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages")) return out;
  for (const json& m : body["messages"]) {
    if (m.value("role", "") != "user") continue;
    std::string text;
    if (m["content"].is_string()) {
      text = m["content"];
    } else if (m["content"].is_array()) {
      for (const json& part : m["content"]) text += part.value("text", "");
    }
    out.push_back(std::regex_replace(text, timeNote, ""));
  }
  return out;
}

// The text of the last user message of a chat-completions request.
std::string lastUserText(const fake::RecordedRequest& r) {
  auto texts = userTexts(r);
  return texts.empty() ? "" : texts.back();
}

class TelegramE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tg.Start();
    tg.AddBot(kToken, 42, "desk_bot");
    ASSERT_EQ(e2e.Start({{"telegramApiBase", tg.BaseURL()}}), "");
    ASSERT_TRUE(e2e.Call("config/locale", {{"locale", "en"}}).contains("result"));
    provider = e2e.AddProvider();
    ASSERT_NE(provider, 0) << e2e.LastError();
  }
  void TearDown() override {
    // The token is in every request path; it must show nowhere else.
    for (const auto& f : e2e.Frames()) EXPECT_EQ(f.find(kToken), std::string::npos) << f;
    EXPECT_EQ(e2e.Stderr().find(kToken), std::string::npos);
    std::stringstream log;
    log << std::ifstream(e2e.CacheDir() + "/kernel.log").rdbuf();
    EXPECT_EQ(log.str().find(kToken), std::string::npos);
    EXPECT_EQ(log.str().find("/bot"), std::string::npos);
  }
  // The bot's connection, configured and enabled.
  void connect(const std::string& token = kToken) {
    auto c = e2e.Connect("Telegram", {{"bot_token", token}}, "Desk");
    ASSERT_NE(c.connection, "") << e2e.LastError();
    plugin = c.plugin;
    conn = c.connection;
  }
  // A first message from a conversation, which is told to wait, and the
  // conversation then allowed; its binding.
  json allow(const fake::TextMessage& first, const std::string& key) {
    size_t sent = tg.Calls("sendMessage").size();
    tg.Push(kToken, fake::TextUpdate(first));
    json b = e2e.AwaitBinding([&](const json& b) { return b["externalKey"] == key; });
    EXPECT_TRUE(b.is_object()) << e2e.Stderr();
    if (!b.is_object()) return b;
    EXPECT_EQ(b["allowed"], false);
    EXPECT_TRUE(tg.WaitForCalls("sendMessage", sent + 1, 60s));
    EXPECT_EQ(e2e.Authorize(b, provider), "");
    return b;
  }
  // The texts sent to a chat so far.
  std::vector<std::string> sentTo(int64_t chat) {
    std::vector<std::string> out;
    for (const auto& c : tg.Calls("sendMessage")) {
      if (c.body.value("chat_id", int64_t{0}) == chat) out.push_back(c.body.value("text", ""));
    }
    return out;
  }
  fake::Reply stalled(std::string text) {
    fake::Reply r = fake::chat::Text({std::move(text)});
    r.stallBeforeHead = true;
    return r;
  }

  fake::TelegramServer tg;
  fake::ChannelE2E e2e;
  int64_t provider = 0;
  std::string plugin, conn;
};

TEST_F(TelegramE2E, APrivateChatIsAnsweredOnceAllowed) {
  ASSERT_NO_FATAL_FAILURE(connect());
  allow({.update = 10, .chat = 7, .text = "hello", .messageID = 1}, "7");
  EXPECT_EQ(e2e.model.RequestCount(), 0u);
  e2e.model.Enqueue(fake::chat::Text({"Hi ", "there"}));
  tg.Push(kToken, fake::TextUpdate({.update = 11, .chat = 7, .text = "  what time is it  ", .messageID = 2}));
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 2, 60s));
  ASSERT_EQ(e2e.model.RequestCount(), 1u);
  EXPECT_EQ(lastUserText(e2e.model.Requests()[0]), "what time is it");
  EXPECT_EQ(sentTo(7).back(), "Hi there");
  EXPECT_EQ(tg.Calls("getUpdates").back().offset, 12);
  EXPECT_EQ(tg.Calls("getMe").size(), 1u);
}

TEST_F(TelegramE2E, MalformedTokensSendNothing) {
  struct Case {
    std::string token;
    std::string lastError;  // "": running
  };
  const Case cases[] = {
      {"123456AAH", "Telegram requires a valid bot token"},
      {"123456:AA H", "Telegram requires a valid bot token"},
      {"x123456:AAH", "Telegram requires a valid bot token"},
      {"  " + std::string(kToken) + " ", ""},
  };
  std::string plugin = e2e.PluginUUID("Telegram");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    std::string conn = e2e.CreateConnection(plugin);
    ASSERT_EQ(e2e.SetConfig(plugin, conn, "bot_token", c.token), "");
    if (&c == &cases[0]) {
      ASSERT_EQ(e2e.EnablePlugin(plugin), "");
    }
    json st = e2e.AwaitStatus(conn, [&](const json& s) {
      return c.lastError.empty() ? s["state"] == "running" : s.value("lastError", "") == c.lastError;
    });
    EXPECT_TRUE(st.is_object()) << e2e.Status().dump();
  }
  ASSERT_TRUE(tg.WaitForCalls("getMe", 1, 60s));
  for (const auto& call : tg.Calls()) EXPECT_EQ(call.token, kToken);
}

TEST_F(TelegramE2E, GroupsAnswerWhatIsAddressedToTheBot) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto group = [](int64_t update, std::string text, std::vector<std::tuple<std::string, int64_t, int64_t>> entities,
                  int64_t replyTo = 0) {
    return fake::TextMessage{.update = update, .chat = -555, .chatType = "group", .title = "Team",
                             .text = std::move(text), .messageID = update, .replyToFrom = replyTo,
                             .entities = std::move(entities)};
  };
  json b = allow(group(1, "@desk_bot hi", {{"mention", 0, 9}}), "-555");
  EXPECT_EQ(b["displayName"], "Team");
  struct Case {
    const char* name;
    fake::TextMessage m;
    std::optional<std::string> seen;  // what the model gets; none: no turn
  };
  const Case cases[] = {
      {"mention in other case after an emoji", group(2, "🙂 @Desk_Bot  what time is it", {{"mention", 3, 9}}),
       "🙂   what time is it"},
      {"no mention", group(3, "@desk_bot no entity", {}), std::nullopt},
      {"reply to the bot", group(4, "  thanks @desk_bot ", {}, 42), "thanks @desk_bot"},
      {"mention only", group(5, " @desk_bot ", {{"mention", 1, 9}}), std::nullopt},
      {"someone else", group(6, "@other hi", {{"mention", 0, 6}}), std::nullopt},
      {"past the end", group(7, "@desk_bot", {{"mention", 0, 99}}), std::nullopt},
      {"last", group(8, "@desk_bot done", {{"mention", 0, 9}}), "done"},
  };
  size_t turns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tg.Push(kToken, fake::TextUpdate(c.m));
    if (!c.seen) continue;
    // Turns run in order, so one that was not wanted would come first.
    ASSERT_TRUE(e2e.model.WaitForRequests(++turns, 60s));
    EXPECT_EQ(lastUserText(e2e.model.Requests()[turns - 1]), *c.seen);
  }
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 1 + turns, 60s));
  EXPECT_EQ(e2e.model.RequestCount(), turns);

  // A forum topic is a conversation of its own, answered in the topic, here
  // with a reply of 4500 code points in three pieces.
  fake::TextMessage topic{.update = 20, .chat = -100123, .chatType = "supergroup", .title = "Forum",
                          .text = "@desk_bot first", .messageID = 20, .thread = 7, .entities = {{"mention", 0, 9}}};
  json tb = allow(topic, "-100123/7");
  std::string longText;
  for (int i = 0; i < 4500; i++) longText += i % 2 ? "字" : "b";
  e2e.model.Enqueue(fake::chat::Text({longText.substr(0, 3000), longText.substr(3000)}));
  topic.update = 21;
  topic.text = "@desk_bot long please";
  size_t sent = tg.Calls("sendMessage").size();
  tg.Push(kToken, fake::TextUpdate(topic));
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", sent + 3, 60s));
  auto calls = tg.Calls("sendMessage");
  std::string joined;
  for (size_t i = sent; i < sent + 3; i++) {
    EXPECT_EQ(calls[i].body["chat_id"], -100123);
    EXPECT_EQ(calls[i].body["message_thread_id"], 7);
    EXPECT_EQ(utf8::RuneCount(calls[i].body["text"].get<std::string>()), i < sent + 2 ? 2000u : 500u);
    joined += calls[i].body["text"].get<std::string>();
  }
  EXPECT_EQ(joined, longText);
  // The refusal of the topic's first message went to the topic as well.
  EXPECT_EQ(calls[sent - 1].body["message_thread_id"], 7);
}

TEST_F(TelegramE2E, AFullConversationIsToldItIsBusy) {
  ASSERT_NO_FATAL_FAILURE(connect());
  allow({.update = 1, .chat = 7, .text = "hello"}, "7");
  e2e.model.Enqueue(stalled("held"));
  tg.Push(kToken, fake::TextUpdate({.update = 2, .chat = 7, .text = "hold"}));
  ASSERT_TRUE(e2e.model.WaitForRequests(1, 60s));
  for (int64_t id = 3; id <= 7; id++) {
    tg.Push(kToken, fake::TextUpdate({.update = id, .chat = 7, .text = "q" + std::to_string(id)}));
  }
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 2, 60s));
  EXPECT_EQ(sentTo(7).back(), "The assistant is busy. Please try again.");
  e2e.model.Release();
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 7, 60s));
  EXPECT_EQ(sentTo(7)[2], "held");
  std::vector<std::string> asked;
  for (const auto& r : e2e.model.Requests()) asked.push_back(lastUserText(r));
  EXPECT_EQ(asked, (std::vector<std::string>{"hold", "q3", "q4", "q5", "q6"}));
}

TEST_F(TelegramE2E, EachUpdateRunsOnceThroughReplaysAndAFailedPoll) {
  ASSERT_NO_FATAL_FAILURE(connect());
  allow({.update = 1, .chat = 7, .text = "hello"}, "7");
  for (int64_t id : {10, 11, 12}) {
    tg.Push(kToken, fake::TextUpdate({.update = id, .chat = 7, .text = "m" + std::to_string(id)}));
  }
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 4, 60s));
  ASSERT_TRUE(tg.WaitForHeldPolls(1, 60s));
  EXPECT_EQ(tg.Calls("getUpdates").back().offset, 13);
  // The poll after the next brings 12 again.
  tg.Script("getUpdates", fake::TelegramAnswer::Raw(
                              json{{"ok", true},
                                   {"result",
                                    {fake::TextUpdate({.update = 12, .chat = 7, .text = "m12 again"}),
                                     fake::TextUpdate({.update = 14, .chat = 7, .text = "m14"})}}}
                                  .dump()));
  tg.Push(kToken, fake::TextUpdate({.update = 13, .chat = 7, .text = "m13"}));
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 6, 60s));
  // A poll fails after 15 was taken but before it was confirmed: the next
  // attempt confirms it rather than running it again. (The failure waits
  // for 15's answer.)
  ASSERT_TRUE(tg.WaitForHeldPolls(1, 60s));
  tg.Script("getUpdates", fake::TelegramAnswer::Status(502, "bad gateway").Stalled());
  size_t polls = tg.Calls("getUpdates").size();
  tg.Push(kToken, fake::TextUpdate({.update = 15, .chat = 7, .text = "m15"}));
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 7, 60s));
  ASSERT_TRUE(tg.WaitForCalls("getUpdates", polls + 1, 60s));
  tg.Release();
  ASSERT_TRUE(tg.WaitForCalls("getMe", 2, 60s));
  ASSERT_TRUE(tg.WaitForHeldPolls(1, 60s));
  tg.Push(kToken, fake::TextUpdate({.update = 16, .chat = 7, .text = "m16"}));
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 8, 60s));
  std::vector<std::string> asked;
  for (const auto& r : e2e.model.Requests()) asked.push_back(lastUserText(r));
  EXPECT_EQ(asked, (std::vector<std::string>{"m10", "m11", "m12", "m13", "m14", "m15", "m16"}));
  // The poll after 16's answer confirms everything.
  EXPECT_TRUE(tg.WaitForPendingAtMost(kToken, 0, 60s)) << tg.Pending(kToken);
}

// Killed during a turn, the kernel does not run the update again when the
// service hands it out once more: the chat is told once to send it again,
// and the conversation goes on in its session, the message in its history.
TEST_F(TelegramE2E, AKilledKernelTellsTheChatOnceAndRunsTheUpdateOnce) {
  ASSERT_NO_FATAL_FAILURE(connect());
  allow({.update = 1, .chat = 7, .text = "hello"}, "7");
  e2e.model.Enqueue(stalled("never seen"));
  const json turn = fake::TextUpdate({.update = 20, .chat = 7, .text = "turn one", .messageID = 20});
  tg.Push(kToken, turn);
  ASSERT_TRUE(e2e.model.WaitForRequests(1, 60s));
  json bound = e2e.AwaitBinding([](const json& b) { return b.value("sessionId", "") != ""; });
  ASSERT_TRUE(bound.is_object());
  const std::string session = bound["sessionId"];

  e2e.Kill();
  e2e.model.Release();
  // The service hands the update out again: the poll that confirmed it may
  // never have reached it.
  tg.Push(kToken, turn);
  e2e.model.Enqueue(fake::chat::Text({"answered"}));
  ASSERT_EQ(e2e.Start({{"telegramApiBase", tg.BaseURL()}}), "");
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 2, 60s)) << e2e.Stderr();
  tg.Push(kToken, fake::TextUpdate({.update = 21, .chat = 7, .text = "after", .messageID = 21}));
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 3, 60s));
  auto sent = sentTo(7);
  EXPECT_EQ(sent[1], "重启打断了对这条消息的回复，请重新发送。\nA restart interrupted the reply to this message. Please send it again.");
  EXPECT_EQ(sent[2], "answered");
  json bindings = e2e.Bindings();
  ASSERT_EQ(bindings.size(), 1u) << bindings.dump();
  EXPECT_EQ(bindings[0]["sessionId"], session);
  // The interrupted turn's message was kept in the session, before the one
  // of the new turn.
  ASSERT_EQ(e2e.model.RequestCount(), 2u);
  EXPECT_EQ(userTexts(e2e.model.Requests()[1]), (std::vector<std::string>{"turn one", "after"}));
  EXPECT_EQ(tg.Pending(kToken), 0u);
}

}  // namespace
}  // namespace norvel::channels::telegram

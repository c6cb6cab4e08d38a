// The WeChat channel and its sign-in end to end: norvel-kernel as the
// plugin host against the fake link relay (with its CDN) and the fake model.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <map>
#include <algorithm>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "base/base64.h"
#include "testing/channel_e2e.h"
#include "testing/fake_wechat_relay.h"

namespace norvel::channels::wechat {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The tests search frames, the log and standard error for this exact string, so it has to be
// distinctive enough not to turn up there by chance.
constexpr const char* kToken = "tok-wx-5f2c9e1a";
constexpr const char* kBot = "b0f1e2d3@im.bot";
// AddMedia gets the raw 16 bytes while media() puts their Base64 form into the message, so both
// must come from this one constant for a download to give back the plain body.
constexpr const char* kKey = "0123456789abcdef";  // a media key, 16 bytes

// Compared in full with what the bot sends, which is why start() fixes the locale to English. A
// change to the wording in the product needs the same change here.
const std::string kNotAllowed =
    "This conversation isn't allowed to use the assistant yet. Approve it in Connections settings on the desktop "
    "app, then try again.";
const std::string kBusy = "Busy with another conversation right now. Please send your message again in a moment.";
const std::string kNoReply = "No usable reply this time. Please rephrase and try again.";

// The text of the last user message of a chat-completions request, without
// the time note the kernel puts before it.
std::string lastUserText(const fake::RecordedRequest& r) {
  // Strips a leading "[Current local time for this request: ...]" and the blank line after it, so
  // a request holding that note and then "hello" compares as plain "hello". It is static so that
  // the pattern is compiled once.
  static const std::regex timeNote(R"(^\[Current local time for this request: [^\]]*\]\n\n)");
  // Parsing with exceptions off turns a malformed body into a discarded value. That is not an
  // object, so the caller gets "" and a failed comparison instead of a thrown exception.
  json body = json::parse(r.body, nullptr, false);
  std::string text;
  if (!body.is_object() || !body.contains("messages")) return text;
  for (const json& m : body["messages"]) {
    if (m.value("role", "") != "user") continue;
    // Each user message replaces the text of the one before it, so after the loop only the last
    // one is left. Content that is neither a string nor an array leaves the text empty.
    text.clear();
    if (m["content"].is_string()) {
      text = m["content"];
    } else if (m["content"].is_array()) {
      // A part without a text, such as a picture, adds nothing. The texts of the others are joined
      // without a separator.
      for (const json& part : m["content"]) text += part.value("text", "");
    }
  }
  return std::regex_replace(text, timeNote, "");
}

// A file that can't be opened reads as "", the same as an empty one. logs() relies on this when
// there is no kernel.log yet.
std::string readFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

// What zbarimg reads from a PNG data URL.
std::string scanDataURL(const std::string& url) {
  // Failures come back as words instead of being asserted here, so the caller's comparison with
  // the expected payload prints what went wrong.
  const std::string prefix = "data:image/png;base64,";
  if (url.rfind(prefix, 0) != 0) return "not a PNG data URL";
  auto png = base64::StdDecode(url.substr(prefix.size()));
  if (!png) return "not Base64";
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's picture.
  std::string path = std::filesystem::temp_directory_path() / ("wechat-login-" + std::to_string(::getpid()) + ".png");
  // The stream is a temporary, destroyed at the end of this statement. The picture is therefore
  // flushed and closed before zbarimg opens it.
  std::ofstream(path, std::ios::binary) << *png;
  std::string out;
  FILE* p = ::popen(("zbarimg --raw -q '" + path + "' 2>/dev/null").c_str(), "r");
  char buf[4096];
  // If popen failed, p is null, the loop body doesn't run and the result stays empty. A missing
  // zbarimg ends the same way, because its shell error goes to /dev/null.
  for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) ::pclose(p);
  std::filesystem::remove(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The item's type number and the name of its member go together: 1 with text_item here, 2 with
// image_item and 4 with file_item in the media tests.
json textItem(const std::string& text) { return {{"type", 1}, {"text_item", {{"text", text}}}}; }
json media(const std::string& param) {
  return {{"encrypt_query_param", param}, {"aes_key", base64::StdEncode(kKey)}, {"encrypt_type", 1}};
}

class WeChatE2E : public ::testing::Test {
 protected:
  // The relay has to be up first because start() puts its addresses into the kernel's settings. A
  // fatal failure here makes gtest skip the test's body.
  void SetUp() override {
    relay.Start();
    relay.AddBot(kToken, kBot);
    ASSERT_EQ(start(), "");
    provider = e2e.AddProvider();
    ASSERT_NE(provider, 0) << e2e.LastError();
  }
  // Returns "" on success and otherwise the error text. The entries of extra are merged over the
  // two relay addresses, which is how the kill test adds its hold setting and later starts the
  // kernel again without it.
  std::string start(json extra = json::object()) {
    json s = {{"wechatRelayBase", relay.BaseURL()}, {"wechatCdnBase", relay.CDNBaseURL()}};
    s.update(extra);
    std::string err = e2e.Start(s);
    // The locale is set on every start, since the expected answers are the English ones.
    if (err.empty() && !e2e.Call("config/locale", {{"locale", "en"}}).contains("result")) err = "no locale";
    return err;
  }
  // The ASSERT macros leave only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  void connect() {
    auto c = e2e.Connect("微信", {{"bot_token", kToken}, {"ilink_bot_id", kBot}});
    ASSERT_NE(c.connection, "") << e2e.LastError();
    plugin = c.plugin;
    conn = c.connection;
    // A poll held at the relay shows that the channel's loop is listening, so a test can push
    // messages as soon as this returns.
    ASSERT_TRUE(relay.WaitForHeldPolls(1, 60s)) << e2e.Stderr();
  }
  // The texts the bot sent to a user, in order.
  std::vector<std::string> sentTo(const std::string& user, const std::string& token = kToken) {
    std::vector<std::string> out;
    for (const auto& c : relay.Calls("sendmessage")) {
      // Messages sent with another bot's token are left out, so the result speaks for one bot even
      // when the relay knows several.
      if (c.token != token) continue;
      const json& m = c.body["msg"];
      if (m.value("to_user_id", "") != user) continue;
      // Only the first item of a message is read. A first item without a text gives "" and still
      // takes its place in the order.
      out.push_back(m["item_list"][0]["text_item"].value("text", ""));
    }
    return out;
  }
  // Counts the messages to all users. WaitForCalls takes a total and not an increase, so tests
  // read this before a push and then wait for that number plus the answers they expect.
  size_t sent() { return relay.Calls("sendmessage").size(); }
  // The kernel's standard error and its log.
  std::string logs() { return e2e.Stderr() + readFile(e2e.CacheDir() + "/kernel.log"); }
  // A user's first message: the binding appears, not allowed, and is then
  // allowed.
  json allow(const std::string& user) {
    // Taken before the push, because the refusal may go out at any moment after it.
    size_t before = sent();
    relay.Push(kToken, fake::WeChatText(user, "hello", "ctx-hello-" + user));
    json b = e2e.AwaitBinding([&](const json& b) { return b["externalKey"] == user; });
    EXPECT_TRUE(b.is_object()) << e2e.Stderr();
    // The function returns a value, so it can't use ASSERT. It reports the failure through EXPECT
    // and leaves by hand before the fields are read.
    if (!b.is_object()) return b;
    EXPECT_EQ(b["allowed"], false);
    EXPECT_EQ(b["displayName"], "WeChat " + user);
    // Waiting for the refusal here keeps it from arriving later and upsetting the counts the
    // caller takes with sent().
    EXPECT_TRUE(relay.WaitForCalls("sendmessage", before + 1, 60s));
    EXPECT_EQ(sentTo(user).back(), kNotAllowed);
    EXPECT_EQ(e2e.Authorize(b, provider), "");
    return b;
  }
  // The model holds this reply back until the test calls Release(), which keeps the turn running
  // and its slot taken in the meantime.
  static fake::Reply stalled(std::string text) {
    fake::Reply r = fake::chat::Text({std::move(text)});
    r.stallBeforeHead = true;
    return r;
  }
  // The user texts in the order the model received the requests. A message that was refused or
  // dropped shows by its absence.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const auto& r : e2e.model.Requests()) out.push_back(lastUserText(r));
    return out;
  }
  // The connectionId is left out of the request when empty. The kernel then finds the connection
  // by the bot that signed in or makes a new one, as the sign-in test shows. An empty uuid stands
  // for the WeChat plugin's.
  json poll(const std::string& token, const std::string& connectionID = "", const std::string& uuid = "") {
    json p = {{"uuid", uuid.empty() ? e2e.PluginUUID("微信") : uuid}, {"token", token}};
    if (!connectionID.empty()) p["connectionId"] = connectionID;
    return e2e.Call("wechat/loginPoll", p);
  }
  // A connection's non-secret values and which secrets are set.
  std::map<std::string, std::string> config(const std::string& connectionID) {
    std::map<std::string, std::string> out;
    json r = e2e.Call("plugin/config", {{"uuid", e2e.PluginUUID("微信")}, {"connectionId", connectionID}});
    for (const json& f : r["result"]["fields"]) {
      // Fields that aren't set are skipped, so comparing the whole map also proves that nothing
      // else was stored. A secret appears as "(set)", which shows that it exists but not which
      // value it has.
      if (!f.value("isSet", false)) continue;
      out[f["key"]] = f.value("secret", false) ? "(set)" : f.value("value", "");
    }
    return out;
  }
  // The tokens of the polls since the n-th.
  std::set<std::string> pollTokens(size_t from = 0) {
    std::set<std::string> out;
    auto calls = relay.Calls("getupdates");
    // With 7 as the start, the first call looked at is calls[7], the eighth. Repeated polls
    // collapse in the set, so a result of one token means no other token polled in that span.
    for (size_t i = from; i < calls.size(); i++) out.insert(calls[i].token);
    return out;
  }

  // Members are destroyed in reverse order, so with the relay declared first, e2e goes away while
  // the relay still exists.
  fake::WeChatRelay relay;
  fake::ChannelE2E e2e;
  int64_t provider = 0;
  std::string plugin, conn;
};

// What reaches the model and what each kind of turn answers.
TEST_F(WeChatE2E, MessagesBecomeTurnsAndEveryTurnIsAnswered) {
  // Without its credentials a connection is not ready and nothing runs.
  std::string wx = e2e.PluginUUID("微信");
  // This connection has no values at all. Enabling the plugin must return an error, and the relay
  // must not have been called even once.
  std::string bare = e2e.CreateConnection(wx);
  ASSERT_NE(bare, "");
  EXPECT_NE(e2e.EnablePlugin(wx), "");
  EXPECT_TRUE(relay.Calls().empty());
  // Deleted again, so that connect() doesn't enable the plugin with an unready connection beside
  // its own.
  ASSERT_EQ(e2e.Call("channel/connectionDelete", {{"uuid", bare}})["result"], json::object());

  ASSERT_NO_FATAL_FAILURE(connect());
  // A blank message is dropped: the binding of the next user is the only one.
  relay.Push(kToken, fake::WeChatText("blank@im.wechat", " \n\t ", "ctx-blank"));
  // This message follows the blank one through the same bot, so by the time its binding and
  // refusal are there the blank one has had its turn.
  allow("u1@im.wechat");
  EXPECT_EQ(e2e.Bindings().size(), 1u) << e2e.Bindings().dump();
  EXPECT_TRUE(sentTo("blank@im.wechat").empty());

  struct Case {
    const char* name;
    fake::Reply reply;
    std::string answer;
  };
  const Case cases[] = {
      {"an answer", fake::chat::Text({"Hi ", "there"}), "Hi there"},
      {"an empty answer", fake::chat::Text({"  "}), kNoReply},
      {"a failed turn", fake::ErrorReply(400, R"({"error":{"message":"bad request"}})"), kNoReply},
  };
  // Each name serves as the message text, padded with two spaces on both sides, and as part of the
  // context token. The model must get the trimmed name, and the answer must carry this message's
  // token and not the one of the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e.model.Enqueue(c.reply);
    // The getconfig count is taken too, so the check below can tell this message's typing request
    // from those of earlier cases.
    size_t before = sent(), typing = relay.Calls("getconfig").size();
    std::string token = std::string("ctx-") + c.name;
    relay.Push(kToken, fake::WeChatText("u1@im.wechat", std::string("  ") + c.name + "  ", token));
    ASSERT_TRUE(relay.WaitForCalls("sendmessage", before + 1, 60s)) << e2e.Stderr();
    EXPECT_EQ(lastUserText(e2e.model.Requests().back()), c.name);
    json msg = relay.Calls("sendmessage").back().body["msg"];
    EXPECT_EQ(msg["item_list"][0]["text_item"]["text"], c.answer);
    EXPECT_EQ(msg["context_token"], token);
    EXPECT_EQ(msg["from_user_id"], kBot);
    // The typing state was asked for first, for this message.
    auto configs = relay.Calls("getconfig");
    ASSERT_GT(configs.size(), typing);
    EXPECT_EQ(configs.back().body["ilink_user_id"], "u1@im.wechat");
    EXPECT_EQ(configs.back().body["context_token"], token);
  }
  // Every call carried the bot's token and one UIN.
  std::set<std::string> uins;
  // The set collects the UIN of each POST. A size of one at the end means it stayed the same over
  // all of them.
  for (const auto& c : relay.Calls()) {
    if (c.method != "POST") continue;
    EXPECT_EQ(c.fault, "") << c.endpoint;
    EXPECT_EQ(c.token, kToken);
    uins.insert(c.uin);
  }
  EXPECT_EQ(uins.size(), 1u);
  // The token never reaches a frame or the log.
  for (const auto& f : e2e.Frames()) EXPECT_EQ(f.find(kToken), std::string::npos) << f;
  EXPECT_EQ(logs().find(kToken), std::string::npos);
}

TEST_F(WeChatE2E, BusyConnectionsAndConversationsAreToldSo) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::vector<std::string> users;
  for (int i = 1; i <= 5; i++) users.push_back("u" + std::to_string(i) + "@im.wechat");
  for (const auto& u : users) allow(u);
  // The default serves requests that have no reply of their own queued, which here are q1 to q4.
  e2e.model.SetDefault(fake::chat::Text({"later"}));
  for (int i = 0; i < 4; i++) {
    // The four turns run side by side and their requests may come in any order, so each reply is
    // tied to its message's text.
    e2e.model.EnqueueFor("hold " + users[i], stalled("held " + users[i]));
    relay.Push(kToken, fake::WeChatText(users[i], "hold " + users[i], "ctx-hold"));
  }
  // Only when all four requests are at the model is every slot surely taken. Sent earlier, "extra"
  // could still find a free one.
  ASSERT_TRUE(e2e.model.WaitForRequests(4, 60s)) << e2e.Stderr();
  // A fifth user finds every slot taken.
  size_t before = sent();
  relay.Push(kToken, fake::WeChatText(users[4], "extra", "ctx-extra"));
  ASSERT_TRUE(relay.WaitForCalls("sendmessage", before + 1, 60s));
  EXPECT_EQ(sentTo(users[4]).back(), kBusy);
  EXPECT_EQ(relay.Calls("sendmessage").back().body["msg"]["context_token"], "ctx-extra");
  // One user's running turn and four waiting: the sixth is refused.
  for (int i = 1; i <= 5; i++) relay.Push(kToken, fake::WeChatText(users[0], "q" + std::to_string(i), "ctx-q"));
  // The running "hold" turn and q1 to q4 fill the five places of this user. Only q5 is answered
  // now, so the count rises by one on top of the refusal to the fifth user.
  ASSERT_TRUE(relay.WaitForCalls("sendmessage", before + 2, 60s));
  EXPECT_EQ(sentTo(users[0]).back(), kBusy);
  e2e.model.Release();
  // Ten messages in all: the two refusals, the four held answers and the four answers to q1 to q4.
  ASSERT_TRUE(relay.WaitForCalls("sendmessage", before + 2 + 4 + 4, 60s));
  // The last five texts show that one conversation's turns run singly and in order: the held
  // answer first, then one answer for each waiting message.
  std::vector<std::string> u1 = sentTo(users[0]);
  EXPECT_EQ(std::vector<std::string>(u1.end() - 5, u1.end()),
            (std::vector<std::string>{"held " + users[0], "later", "later", "later", "later"}));
  std::vector<std::string> got = asked();
  // A refused message is gone for good. It must not reach the model later, when slots are free
  // again.
  EXPECT_EQ(std::count(got.begin(), got.end(), "extra"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "q5"), 0);
  // The four held requests reached the model before Release(), so the last four are the waiting
  // messages, in the order they were sent.
  EXPECT_EQ(std::vector<std::string>(got.end() - 4, got.end()), (std::vector<std::string>{"q1", "q2", "q3", "q4"}));
}

TEST_F(WeChatE2E, PicturesAndFilesComeFromTheCDN) {
  ASSERT_NO_FATAL_FAILURE(connect());
  allow("u1@im.wechat");
  // Only "file-1" is stocked. The picture's "missing-picture" is not, so its download ends in the
  // 404 that the log check expects.
  relay.AddMedia("file-1", kKey, "the file's body");
  json items = json::array({textItem(" see these "),
                            {{"type", 2}, {"image_item", {{"media", media("missing-picture")}}}},
                            {{"type", 4}, {"file_item", {{"media", media("file-1")}, {"file_name", "  "}}}}});
  e2e.model.Enqueue(fake::chat::Text({"seen"}));
  relay.Push(kToken, fake::WeChatMessage("u1@im.wechat", items, "ctx-media"));
  // The total of 2 is the refusal from allow() and this turn's answer.
  ASSERT_TRUE(relay.WaitForCalls("sendmessage", 2, 60s)) << e2e.Stderr();
  EXPECT_EQ(sentTo("u1@im.wechat").back(), "seen");
  std::string text = lastUserText(e2e.model.Requests().back());
  // A failed picture doesn't stop the turn. Its note stands on a line of its own after the trimmed
  // text.
  EXPECT_NE(text.find("see these\n[The user sent an image, but downloading it failed]"), std::string::npos) << text;
  // The nameless file was saved as "file" (after the time of saving) in the
  // conversation's inbox.
  std::vector<std::string> saved;
  static const std::regex named(R"(^\d{8}-\d{6}-file$)");
  // The whole root is searched for a name of eight digits, a dash, six digits and "-file". That
  // the file lies in an inbox is checked separately below.
  for (const auto& f : std::filesystem::recursive_directory_iterator(e2e.Root())) {
    if (f.is_regular_file() && std::regex_match(f.path().filename().string(), named)) saved.push_back(f.path().string());
  }
  // The lambda runs only when the assertion fails, and then lists the files that are there.
  ASSERT_EQ(saved.size(), 1u) << [&] {
    std::string all;
    for (const auto& f : std::filesystem::recursive_directory_iterator(e2e.Root())) all += f.path().string() + "\n";
    return all;
  }();
  EXPECT_EQ(readFile(saved[0]), "the file's body");
  EXPECT_NE(saved[0].find("/inbox/"), std::string::npos) << saved[0];
  EXPECT_NE(logs().find("wechat image download failed for u1@im.wechat: CDN download HTTP 404"),
            std::string::npos)
      << logs();
}

// A stranger's pictures and files are not fetched: the message is refused
// first, without a model call; once allowed, the same message brings them.
TEST_F(WeChatE2E, StrangersMediaIsNotDownloaded) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // allow() isn't used in this test, because the user's very first message has to be the one with
  // the media.
  relay.AddMedia("s-pic", kKey, "picture bytes");
  relay.AddMedia("s-file", kKey, "a stranger's file");
  json items = json::array({textItem("look"), {{"type", 2}, {"image_item", {{"media", media("s-pic")}}}},
                            {{"type", 4}, {"file_item", {{"media", media("s-file")}, {"file_name", "s.txt"}}}}});
  const std::string user = "stranger@im.wechat";
  relay.Push(kToken, fake::WeChatMessage(user, items, "ctx-s1"));
  ASSERT_TRUE(relay.WaitForCalls("sendmessage", 1, 60s)) << e2e.Stderr();
  EXPECT_EQ(sentTo(user).back(), kNotAllowed);
  // The refusal is already out at this point, so a download made before deciding on the message
  // would show here.
  EXPECT_TRUE(relay.Calls("download").empty());
  EXPECT_EQ(e2e.model.RequestCount(), 0u);

  json b = e2e.AwaitBinding([&](const json& b) { return b["externalKey"] == user; });
  ASSERT_TRUE(b.is_object());
  ASSERT_EQ(e2e.Authorize(b, provider), "");
  e2e.model.Enqueue(fake::chat::Text({"got them"}));
  relay.Push(kToken, fake::WeChatMessage(user, items, "ctx-s2"));
  ASSERT_TRUE(relay.WaitForCalls("sendmessage", 2, 60s)) << e2e.Stderr();
  EXPECT_EQ(sentTo(user).back(), "got them");
  EXPECT_EQ(relay.Calls("download").size(), 2u);
  // The text file's content reached the model as part of the user's text, so the download was also
  // decrypted.
  EXPECT_NE(lastUserText(e2e.model.Requests().back()).find("a stranger's file"), std::string::npos);
}

TEST_F(WeChatE2E, StoppingDuringATurnDropsTheWaitingMessages) {
  ASSERT_NO_FATAL_FAILURE(connect());
  allow("u1@im.wechat");
  e2e.model.Enqueue(stalled("never"));
  relay.Push(kToken, fake::WeChatText("u1@im.wechat", "first", "c1"));
  // "first" must be running before the others are pushed, so that they have to wait behind it.
  ASSERT_TRUE(e2e.model.WaitForRequests(1, 60s));
  relay.Push(kToken, fake::WeChatText("u1@im.wechat", "second", "c2"));
  relay.Push(kToken, fake::WeChatText("u1@im.wechat", "third", "c3"));
  // Both were taken (a later poll confirmed them) before the stop.
  ASSERT_TRUE(relay.WaitForConfirmed(kToken, 60s)) << relay.Pending(kToken) << " pending";
  // The toggle comes only after the relay has seen both messages confirmed. An unconfirmed one
  // could be delivered again after the restart, and its absence below would then no longer show
  // that it was dropped.
  ASSERT_EQ(e2e.Call("plugin/toggle", {{"uuid", plugin}, {"enabled", false}})["result"], json::object());
  e2e.model.Release();
  // Started again, the next message is served; the waiting ones never were.
  e2e.model.SetDefault(fake::chat::Text({"back"}));
  ASSERT_EQ(e2e.EnablePlugin(plugin), "");
  size_t before = sent();
  relay.Push(kToken, fake::WeChatText("u1@im.wechat", "fourth", "c4"));
  ASSERT_TRUE(relay.WaitForCalls("sendmessage", before + 1, 60s)) << e2e.Stderr();
  EXPECT_EQ(sentTo("u1@im.wechat").back(), "back");
  std::vector<std::string> got = asked();
  EXPECT_EQ(std::count(got.begin(), got.end(), "second"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "third"), 0);
  EXPECT_EQ(got.back(), "fourth");
}

// The sign-in through frames: the code, the polls, the stored credentials
// and the channel that runs on them.
TEST_F(WeChatE2E, SignInStoresTheBotInItsConnection) {
  const std::string payload = "https://liteapp.weixin.qq.com/q/7GiQu1?qrcode=qr-1&bot_type=3";
  relay.SetQRCode("qr-1", payload);
  json start = e2e.Call("wechat/loginStart");
  ASSERT_TRUE(start.contains("result")) << start.dump();
  EXPECT_EQ(start["result"]["token"], "qr-1");
  EXPECT_EQ(scanDataURL(start["result"]["image"]), payload);

  // Another plugin is refused before the relay is asked.
  json other = poll("qr-1", "", e2e.PluginUUID("Telegram"));
  EXPECT_EQ(other["error"]["code"], -32603);
  EXPECT_EQ(other["error"]["message"], "\"Telegram\" isn't a WeChat plugin");
  EXPECT_TRUE(relay.Calls("get_qrcode_status").empty());

  // A and B belong to the same bot and C to another, so the later sign-ins cover both updating a
  // connection and adding one.
  const std::string tokenA = "tok-a-91d3", tokenB = "tok-b-7e20", tokenC = "tok-c-33aa";
  relay.AddBot(tokenA, kBot);
  relay.AddBot(tokenB, kBot);
  relay.AddBot(tokenC, "other@im.bot");
  // Each poll gets the next state. The third says CONFIRMED but brings no credentials, so nothing
  // may be saved until the fourth.
  relay.ScriptQRStates({{.status = "wait"},
                        {.status = "scaned"},
                        {.status = "CONFIRMED"},
                        {.status = "CONFIRMED", .botToken = tokenA, .botID = kBot,
                         .baseURL = "http://relay.example.test", .userID = "owner@im.wechat"}});
  struct Step {
    std::string status;
    bool saved;
  };
  const Step steps[] = {{"wait", false}, {"scaned", false}, {"CONFIRMED", false}, {"CONFIRMED", true}};
  std::string first;
  for (const Step& s : steps) {
    json r = poll("qr-1");
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["status"], s.status);
    EXPECT_EQ(r["result"]["saved"], s.saved);
    // The connection's id is in the answer only once the values are stored, and the token isn't in
    // any of the answers.
    EXPECT_EQ(r["result"].contains("connectionId"), s.saved);
    EXPECT_EQ(r.dump().find(tokenA), std::string::npos);
    if (s.saved) first = r["result"]["connectionId"];
  }
  ASSERT_NE(first, "");
  // The plain http relay of the answer was not kept.
  EXPECT_EQ(config(first), (std::map<std::string, std::string>{
                               {"bot_token", "(set)"}, {"ilink_bot_id", kBot}, {"ilink_user_id", "owner@im.wechat"}}));

  // Enabled, the channel runs on the stored token against the relay.
  ASSERT_EQ(e2e.EnablePlugin(e2e.PluginUUID("微信")), "");
  json st = e2e.AwaitStatus(first, [](const json& s) { return s["state"] == "running"; });
  ASSERT_TRUE(st.is_object()) << e2e.Status().dump();
  EXPECT_EQ(st["channelId"], "wechat");
  EXPECT_EQ(st["connectionName"], "微信 1") << st.dump();
  ASSERT_TRUE(relay.WaitForHeldPolls(1, 60s));
  // connect() isn't called in this test, so every poll so far must come from the signed-in
  // connection.
  EXPECT_EQ(pollTokens(), std::set<std::string>{tokenA});

  // The same bot signs in again: its connection is updated and restarted.
  relay.SetQRCode("qr-2", payload + "2");
  ASSERT_TRUE(e2e.Call("wechat/loginStart").contains("result"));
  relay.ScriptQRStates({{.status = "confirmed", .botToken = tokenB, .botID = kBot, .baseURL = relay.BaseURL() + "/"}});
  // Read before the sign-in, so the token check below covers the polls from here on. One more poll
  // with the old token in that span would fail it.
  size_t polls = relay.Calls("getupdates").size();
  json again = poll("qr-2");
  ASSERT_TRUE(again.contains("result")) << again.dump();
  // No connectionId was passed. The connection was found by its bot id, and the owner's id, which
  // this answer lacks, kept its stored value.
  EXPECT_EQ(again["result"]["connectionId"], first);
  EXPECT_EQ(config(first)["base_url"], relay.BaseURL() + "/");
  EXPECT_EQ(config(first)["ilink_user_id"], "owner@im.wechat");
  ASSERT_TRUE(relay.WaitForCalls("getupdates", polls + 1, 60s));
  EXPECT_EQ(pollTokens(polls), std::set<std::string>{tokenB});

  // A sign-in that names a plain http relay leaves the stored relay.
  relay.SetQRCode("qr-2b", payload + "2b");
  ASSERT_TRUE(e2e.Call("wechat/loginStart").contains("result"));
  relay.ScriptQRStates(
      {{.status = "confirmed", .botToken = tokenB, .botID = kBot, .baseURL = "http://relay.example.test"}});
  json plain = poll("qr-2b");
  ASSERT_TRUE(plain.contains("result")) << plain.dump();
  EXPECT_EQ(plain["result"]["connectionId"], first);
  EXPECT_EQ(config(first)["base_url"], relay.BaseURL() + "/");

  // Another bot gets a connection of its own.
  relay.SetQRCode("qr-3", payload + "3");
  ASSERT_TRUE(e2e.Call("wechat/loginStart").contains("result"));
  relay.ScriptQRStates({{.status = "confirmed", .botToken = tokenC, .botID = "other@im.bot"}});
  json third = poll("qr-3");
  ASSERT_TRUE(third.contains("result")) << third.dump();
  EXPECT_NE(third["result"]["connectionId"], first);
  EXPECT_EQ(e2e.Status().size(), 2u) << e2e.Status().dump();

  // The tokens are sealed at rest and were never written out.
  std::string stored;
  // The database's whole folder is read and not just its main file, so whatever is kept beside it
  // is searched for the tokens too.
  for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(e2e.AppDB()).parent_path())) {
    if (f.is_regular_file()) stored += readFile(f.path().string());
  }
  for (const std::string& t : {tokenA, tokenB, tokenC}) {
    EXPECT_EQ(stored.find(t), std::string::npos) << t;
    for (const auto& f : e2e.Frames()) EXPECT_EQ(f.find(t), std::string::npos) << f;
    EXPECT_EQ(logs().find(t), std::string::npos) << t;
  }

  // A code without its parts is refused.
  relay.SetQRCode("", payload);
  json incomplete = e2e.Call("wechat/loginStart");
  EXPECT_EQ(incomplete["error"]["code"], -32603);
  EXPECT_EQ(incomplete["error"]["message"], "the relay returned an incomplete login code");
}

// The kernel killed while a sign-in stores its values: after the restart
// the connection holds the old bot and token, or the new ones, never a mix.
TEST_F(WeChatE2E, AKillDuringTheStoreLeavesTheOldPairOrTheNew) {
  const std::string tokenB = "tok-b-0c4d", botB = "newbot@im.bot";
  relay.AddBot(tokenB, botB);
  relay.SetQRCode("qr-1", "https://liteapp.weixin.qq.com/q/1");
  relay.ScriptQRStates({{.status = "confirmed", .botToken = kToken, .botID = kBot}});
  // loginPoll works on the code's token alone, so no loginStart is needed before it. This first
  // sign-in stores the old pair.
  json r = poll("qr-1");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  std::string id = r["result"]["connectionId"];

  std::string fifo = e2e.Root() + "/hold-login";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The kernel is started again with a setting that names the FIFO at which it stops in the middle
  // of the store.
  ASSERT_EQ(start({{"testHoldLoginStore", fifo}}), "");
  relay.SetQRCode("qr-2", "https://liteapp.weixin.qq.com/q/2");
  relay.ScriptQRStates({{.status = "confirmed", .botToken = tokenB, .botID = botB}});
  // The call can't return while the store is held, so it runs on a thread of its own.
  auto pending = std::async(std::launch::async, [&] { return poll("qr-2", id); });
  // Opening a FIFO for reading blocks until the other end is opened for writing, so the test waits
  // here until the kernel gets to the hold point.
  int fd = ::open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char b = 0;
  ASSERT_EQ(::read(fd, &b, 1), 1);  // the new token is written, the bot id not yet
  ::close(fd);
  e2e.Kill();
  // The killed kernel gave no answer, so the call yields null. Getting the future here also ends
  // the thread before the next start.
  EXPECT_TRUE(pending.get().is_null());

  ASSERT_EQ(start(), "");
  // The map shows the old bot id but only "(set)" for the token. Which token survived is seen from
  // the polls below.
  EXPECT_EQ(config(id), (std::map<std::string, std::string>{{"bot_token", "(set)"}, {"ilink_bot_id", kBot}}));
  ASSERT_EQ(e2e.EnablePlugin(e2e.PluginUUID("微信")), "");
  ASSERT_TRUE(relay.WaitForHeldPolls(1, 60s)) << e2e.Stderr();
  EXPECT_EQ(pollTokens(), std::set<std::string>{kToken});

  // Uninterrupted, the new pair replaces the old one.
  relay.ScriptQRStates({{.status = "confirmed", .botToken = tokenB, .botID = botB}});
  size_t polls = relay.Calls("getupdates").size();
  // With the connection named, a sign-in by a different bot replaces the pair in it instead of
  // making a new connection.
  json done = poll("qr-2", id);
  ASSERT_TRUE(done.contains("result")) << done.dump();
  EXPECT_EQ(config(id)["ilink_bot_id"], botB);
  ASSERT_TRUE(relay.WaitForCalls("getupdates", polls + 1, 60s));
  EXPECT_EQ(pollTokens(polls), std::set<std::string>{tokenB});
}

}  // namespace
}  // namespace norvel::channels::wechat

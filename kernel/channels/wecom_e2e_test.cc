// The WeCom channel end to end: norvel-kernel as the plugin host against the
// fake AI-bot service, the fake media host and the fake model.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"
#include "testing/channel_e2e.h"
#include "testing/fake_wecom.h"
#include "testing/fake_wecom_api.h"

namespace norvel::channels::wecom {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNotAuthorized =
    "This conversation isn't allowed to use the assistant yet. Approve it in Connections settings on the desktop "
    "app, then try again.";
constexpr const char* kBusy = "Busy with another conversation right now. Please send your message again in a moment.";

// One stream frame the fake received.
struct Frame {
  std::string id, content;
  bool finish = false;
};

std::string repeated(size_t n, std::string_view r) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += r;
  return s;
}

// A message callback of this body, from zhangsan unless the body says
// otherwise.
struct Msg {
  std::string reqID, msgID, user = "zhangsan", chatID;
  std::string kind = "text";
  json content;  // the kind's object
  std::string bot = "aib_test_bot";
};

std::string callback(const Msg& m) {
  json body = {{"msgid", m.msgID}, {"aibotid", m.bot}, {"chattype", m.chatID.empty() ? "single" : "group"},
               {"from", {{"userid", m.user}}}, {"msgtype", m.kind}};
  if (!m.chatID.empty()) body["chatid"] = m.chatID;
  body[m.kind] = m.content;
  return fake::WeComFrame("aibot_msg_callback", m.reqID, body.dump());
}

class WeComE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    service.Start();
    api.Start();
    settings = {{"wecomWebSocketUrl", service.URL()}, {"wecomApiBase", api.BaseURL()}};
    ASSERT_EQ(e2e.Start(settings), "");
    provider = e2e.AddProvider();
    ASSERT_NE(provider, 0) << e2e.LastError();
    ASSERT_TRUE(e2e.Call("config/locale", {{"locale", "en"}}).contains("result"));
  }
  void connect(const std::string& secret = "wecom-test-secret-4f2a") {
    auto c = e2e.Connect("企业微信", {{"bot_id", " aib_test_bot "}, {"bot_secret", secret}}, "Desk");
    ASSERT_NE(c.connection, "") << e2e.LastError();
    conn = c.connection;
  }
  // Connects, lets zhangsan's first message make the binding and allows it.
  void allowed() {
    ASSERT_NO_FATAL_FAILURE(connect());
    service.Push(callback({"req-hello", "msg-hello", "zhangsan", "", "text", {{"content", "hello"}}}));
    auto first = finished("req-hello");
    ASSERT_FALSE(first.empty()) << e2e.Stderr();
    EXPECT_EQ(first.back().content, kNotAuthorized);
    binding = e2e.AwaitBinding([](const json& b) { return b["externalKey"] == "user:zhangsan"; });
    ASSERT_TRUE(binding.is_object()) << e2e.Stderr();
    ASSERT_EQ(e2e.Authorize(binding, provider), "");
  }
  // Allows the conversation of key, sends m and waits for the model's
  // answer to it; the conversation's session.
  std::string allowAndAsk(const std::string& key, const Msg& m) {
    json b = e2e.AwaitBinding([&](const json& b) { return b["externalKey"] == key; });
    EXPECT_TRUE(b.is_object()) << key;
    EXPECT_EQ(e2e.Authorize(b, provider), "") << key;
    const std::string answer = "answer to " + m.msgID;
    e2e.model.Enqueue(fake::chat::Text({answer}));
    service.Push(callback(m));
    auto frames = finished(m.reqID);
    EXPECT_FALSE(frames.empty()) << key << e2e.Stderr();
    if (!frames.empty()) {
      EXPECT_EQ(frames.back().content, answer) << key;
    }
    return sessionOf(key);
  }
  std::string sessionOf(const std::string& key) {
    for (const auto& b : e2e.Bindings()) {
      if (b["externalKey"] == key) return b.value("sessionId", "");
    }
    return "";
  }
  // The stream frames of one req_id among these frames (all received so
  // far by default).
  std::vector<Frame> framesOf(const std::string& reqID,
                              std::optional<std::vector<fake::WeComReceived>> among = std::nullopt) {
    std::vector<Frame> out;
    for (const auto& r : among ? *among : service.Received("aibot_respond_msg")) {
      if (r.reqID != reqID) continue;
      json b = json::parse(r.body, nullptr, false);
      EXPECT_EQ(b.value("msgtype", ""), "stream") << r.body;
      const json& s = b["stream"];
      out.push_back({s.value("id", ""), s.value("content", ""), s.value("finish", false)});
    }
    return out;
  }
  // Waits for the finishing frame of a req_id; its frames (empty after the
  // wait).
  std::vector<Frame> finished(const std::string& reqID) {
    for (;;) {
      auto all = service.Received("aibot_respond_msg");
      auto frames = framesOf(reqID, all);
      if (!frames.empty() && frames.back().finish) return frames;
      if (!service.WaitFor("aibot_respond_msg", all.size() + 1)) return {};
    }
  }
  // The kernel's log file (where channel lines go).
  std::string kernelLog() {
    std::ifstream f(e2e.CacheDir() + "/kernel.log");
    std::stringstream body;
    body << f.rdbuf();
    return body.str();
  }
  // Whether a model request carried the text (as UTF-8 or escaped).
  bool modelSaw(const std::string& text) {
    std::string escaped = json(text).dump(-1, ' ', true);
    escaped = escaped.substr(1, escaped.size() - 2);
    return !e2e.model.RequestsWith(text).empty() || !e2e.model.RequestsWith(escaped).empty();
  }

  fake::FakeWeCom service{fake::WeComOptions{}};
  fake::WeComAPIServer api;
  fake::ChannelE2E e2e;
  json settings;
  int64_t provider = 0;
  std::string conn;
  json binding;
};

// Strangers are told to wait; once allowed, answers grow as partial frames
// of the whole text so far and end with one finishing frame; media that
// cannot be passed on becomes notes; conversations carry English names.
TEST_F(WeComE2E, AnswersStreamIntoTheConversation) {
  ASSERT_NO_FATAL_FAILURE(allowed());
  EXPECT_EQ(binding["displayName"], "WeCom zhangsan");
  service.Push(callback({"req-group", "msg-group", "lisi", "wrkgrp-1", "text", {{"content", "hi all"}}}));
  auto group = finished("req-group");
  ASSERT_FALSE(group.empty());
  EXPECT_EQ(group.back().content, kNotAuthorized);
  json g = e2e.AwaitBinding([](const json& b) { return b["externalKey"] == "group:wrkgrp-1"; });
  ASSERT_TRUE(g.is_object());
  EXPECT_EQ(g["displayName"], "WeCom group wrkgrp-1");
  EXPECT_EQ(g["allowed"], false);

  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> partials;
  };
  const std::string r30 = repeated(30, "字"), r39 = repeated(39, "é"), r40 = repeated(40, "x"), a100 = repeated(100, "a");
  std::vector<Case> cases = {
      {"39", {r39}, {}},
      {"40", {r40}, {r40}},
      {"100 after 30", {r30, a100}, {r30 + a100}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string req = "req-s" + std::to_string(n), id = "msg-s" + std::to_string(n);
    n++;
    e2e.model.Enqueue(fake::chat::Text(c.pieces));
    service.Push(callback({req, id, "zhangsan", "", "text", {{"content", "stream " + c.name}}}));
    auto frames = finished(req);
    ASSERT_FALSE(frames.empty()) << c.name << e2e.Stderr();
    std::string whole;
    for (const auto& p : c.pieces) whole += p;
    EXPECT_EQ(frames.back().content, whole) << c.name;
    frames.pop_back();
    std::vector<std::string> partials;
    for (const auto& f : frames) {
      EXPECT_FALSE(f.finish);
      partials.push_back(f.content);
    }
    EXPECT_EQ(partials, c.partials) << c.name;
    for (const auto& f : framesOf(req)) EXPECT_EQ(f.id, id) << c.name;
  }

  // A video is served by its note.
  service.Push(callback({"req-video", "msg-video", "zhangsan", "", "video", {{"url", api.MediaURL("v.mp4")}}}));
  ASSERT_FALSE(finished("req-video").empty());
  EXPECT_TRUE(modelSaw("[用户发来一段视频，暂不支持查看]"));
  EXPECT_TRUE(api.Calls("media/v.mp4").empty());

  // An image that cannot be fetched becomes a note, the message still runs.
  api.AddMediaStatus("gone.jpg", 404, std::string(2000, 'n'));
  service.Push(callback({"req-img", "msg-img", "zhangsan", "", "image", {{"url", api.MediaURL("gone.jpg")}}}));
  ASSERT_FALSE(finished("req-img").empty());
  EXPECT_TRUE(modelSaw("[The user sent an image, but downloading it failed]"));
  EXPECT_NE(kernelLog().find("wecom image download failed for user:zhangsan: 下载失败 HTTP 404："), std::string::npos)
      << kernelLog();

  // A file without a name arrives decrypted as "file" in the session's inbox.
  std::string key = repeated(32, "k");
  api.AddMedia("blob", fake::WeComEncrypt(key, "the file's words"));
  service.Push(callback({"req-file", "msg-file", "zhangsan", "", "file",
                         {{"url", api.MediaURL("blob")}, {"aeskey", base64::StdEncode(key)}}}));
  ASSERT_FALSE(finished("req-file").empty());
  std::string inbox = e2e.DataDir() + "/inbox/" + sessionOf("user:zhangsan");
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
    std::string name = entry.path().filename();
    if (name.size() > 5 && name.substr(name.size() - 5) == "-file") {
      std::ifstream f(entry.path());
      std::stringstream body;
      body << f.rdbuf();
      EXPECT_EQ(body.str(), "the file's words");
      found = true;
    }
  }
  EXPECT_TRUE(found) << inbox;
  EXPECT_TRUE(modelSaw("saved to " + inbox + "/"));
}

// A message the service pushes again under its msgid runs once: the
// model is asked once for it, and only its first push is answered.
TEST_F(WeComE2E, AMessagePushedAgainRunsOnce) {
  ASSERT_NO_FATAL_FAILURE(allowed());
  for (int pushes : {2, 3}) {
    SCOPED_TRACE(pushes);
    const std::string id = "msg-dup-" + std::to_string(pushes), text = "pushed " + std::to_string(pushes);
    e2e.model.Enqueue(fake::chat::Text({"answered once"}));
    e2e.model.Enqueue(fake::chat::Text({"and the next"}));
    size_t asked = e2e.model.RequestCount();
    for (int i = 0; i < pushes; i++) {
      service.Push(callback({id + "-req-" + std::to_string(i), id, "zhangsan", "", "text", {{"content", text}}}));
    }
    // Its conversation's next message is answered after every push of it
    // was taken or dropped.
    const std::string next = id + "-next";
    service.Push(callback({next, next, "zhangsan", "", "text", {{"content", "next after " + text}}}));
    auto frames = finished(next);
    ASSERT_FALSE(frames.empty()) << e2e.Stderr();
    EXPECT_EQ(frames.back().content, "and the next");
    EXPECT_EQ(e2e.model.RequestCount(), asked + 2);
    auto first = finished(id + "-req-0");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().content, "answered once");
    for (int i = 1; i < pushes; i++) EXPECT_TRUE(framesOf(id + "-req-" + std::to_string(i)).empty()) << i;
  }
}

// Strangers' pictures and files are never fetched: they are refused first,
// without a model call, and the media host sees no request.
TEST_F(WeComE2E, StrangersMediaIsNotDownloaded) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string key = repeated(32, "k");
  for (int i = 0; i < 10; i++) api.AddMedia("s-img-" + std::to_string(i), fake::WeComEncrypt(key, std::string(4096, 'p')));
  api.AddMedia("s-file", fake::WeComEncrypt(key, "a stranger's file"));
  std::vector<std::string> reqs;
  for (int s = 0; s < 4; s++) {
    const std::string user = "stranger-" + std::to_string(s), req = "req-stranger-" + std::to_string(s);
    json items = json::array();
    for (int i = 0; i < 10; i++) {
      items.push_back({{"msgtype", "image"},
                       {"image", {{"url", api.MediaURL("s-img-" + std::to_string(i))}, {"aeskey", base64::StdEncode(key)}}}});
    }
    service.Push(callback({req, "msg-" + req, user, "", "mixed", {{"msg_item", items}}}));
    service.Push(callback({req + "-file", "msg-" + req + "-file", user, "", "file",
                           {{"url", api.MediaURL("s-file")}, {"aeskey", base64::StdEncode(key)}}}));
    reqs.push_back(req);
    reqs.push_back(req + "-file");
  }
  for (const auto& req : reqs) {
    auto frames = finished(req);
    ASSERT_FALSE(frames.empty()) << req << e2e.Stderr();
    EXPECT_EQ(frames.back().content, kNotAuthorized) << req;
  }
  for (const auto& call : api.Calls()) ADD_FAILURE() << "fetched " << call.path;
  EXPECT_EQ(e2e.model.RequestCount(), 0u);
  for (int s = 0; s < 4; s++) {
    json b = e2e.AwaitBinding([&](const json& b) { return b["externalKey"] == "user:stranger-" + std::to_string(s); });
    ASSERT_TRUE(b.is_object()) << s;
    EXPECT_EQ(b["allowed"], false);
  }
}

// Conversation keys: a group whose chat id is an allowed user's id, and a
// user id with blanks around it, are conversations of their own, refused
// until allowed, never the user's session; a frame for another bot is not
// served at all.
TEST_F(WeComE2E, GroupsUsersAndBotsKeepToTheirOwnConversations) {
  ASSERT_NO_FATAL_FAILURE(connect());
  service.Push(callback({"req-boss-0", "msg-boss-0", "boss", "", "text", {{"content", "hello"}}}));
  ASSERT_FALSE(finished("req-boss-0").empty()) << e2e.Stderr();
  const std::string session =
      allowAndAsk("user:boss", {"req-boss-1", "msg-boss-1", "boss", "", "text", {{"content", "my private plan"}}});
  ASSERT_NE(session, "");

  struct Case {
    std::string name;
    Msg msg;
    std::string key;  // the new conversation's key; empty: not served
  };
  const std::vector<Case> cases = {
      {"a group named like the user", {"req-k1", "msg-k1", "lisi", "boss", "text", {{"content", "group hi"}}},
       "group:boss"},
      {"the user's id with blanks", {"req-k2", "msg-k2", " boss ", "", "text", {{"content", "spaced hi"}}}, "user: boss "},
      {"the user's id with a blank after it", {"req-k6", "msg-k6", "boss ", "", "text", {{"content", "trailing hi"}}},
       "user:boss "},
      {"a group id with blanks", {"req-k3", "msg-k3", "boss", " boss ", "text", {{"content", "spaced group"}}},
       "group: boss "},
      {"another bot", {"req-k4", "msg-k4", "boss", "", "text", {{"content", "other bot"}}, "aib_other_bot"}, ""},
      {"the bot's id with blanks", {"req-k5", "msg-k5", "boss", "", "text", {{"content", "spaced bot"}}, " aib_test_bot "},
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t asked = e2e.model.RequestCount();
    service.Push(callback(c.msg));
    if (c.key.empty()) {
      // Not served: the user's next message is answered, this one never.
      e2e.model.Enqueue(fake::chat::Text({"still yours"}));
      const std::string next = "req-next-" + std::to_string(n++);
      service.Push(callback({next, "msg-" + next, "boss", "", "text", {{"content", "still there?"}}}));
      ASSERT_EQ(finished(next).back().content, "still yours");
      EXPECT_TRUE(framesOf(c.msg.reqID).empty());
      EXPECT_EQ(e2e.model.RequestCount(), asked + 1);
      EXPECT_FALSE(modelSaw(c.msg.content["content"].get<std::string>()));
      continue;
    }
    auto frames = finished(c.msg.reqID);
    ASSERT_FALSE(frames.empty()) << e2e.Stderr();
    EXPECT_EQ(frames.back().content, kNotAuthorized);
    EXPECT_EQ(e2e.model.RequestCount(), asked);
    json b = e2e.AwaitBinding([&](const json& b) { return b["externalKey"] == c.key; });
    ASSERT_TRUE(b.is_object());
    EXPECT_EQ(b["allowed"], false);
    EXPECT_EQ(b.value("sessionId", ""), "");
  }
  // Allowed, the group runs in a session of its own that never saw the
  // user's history.
  const std::string groupSession =
      allowAndAsk("group:boss", {"req-g", "msg-g", "lisi", "boss", "text", {{"content", "group again"}}});
  EXPECT_NE(groupSession, "");
  EXPECT_NE(groupSession, session);
  EXPECT_EQ(e2e.model.Requests().back().body.find("my private plan"), std::string::npos);
  EXPECT_EQ(sessionOf("user:boss"), session);
  // Frames of other bots are said once in the log, not per frame.
  const std::string log = kernelLog();
  const std::string said = "wecom message for another bot (aib_other_bot) left unanswered";
  EXPECT_NE(log.find(said), std::string::npos) << log;
  EXPECT_EQ(log.find("wecom message for another bot", log.find(said) + 1), std::string::npos) << log;
}

// File names from the media host that try to leave the inbox end up in it.
TEST_F(WeComE2E, InboundFileNamesStayInTheSessionInbox) {
  ASSERT_NO_FATAL_FAILURE(allowed());
  std::vector<std::string> dispositions = {
      "attachment; filename=\"../../escape-1.txt\"",
      "attachment; filename*=UTF-8''..%2F..%2F..%2Fescape-2.txt",
      "attachment; filename=\"%2e%2e%2fescape-3.txt\"",
      "attachment; filename=\"..\\\\..\\\\escape-4.txt\"",
      "attachment; filename=\"/tmp/escape-5.txt\"",
      "attachment; filename=\"..\"",
      "attachment; filename=\".\"",
  };
  for (size_t i = 0; i < dispositions.size(); i++) {
    std::string name = "trick-" + std::to_string(i), req = "req-t" + std::to_string(i);
    api.AddMedia(name, "payload " + std::to_string(i), dispositions[i]);
    service.Push(callback({req, "msg-t" + std::to_string(i), "zhangsan", "", "file", {{"url", api.MediaURL(name)}}}));
    ASSERT_FALSE(finished(req).empty()) << dispositions[i] << e2e.Stderr();
  }
  const std::string inbox = e2e.DataDir() + "/inbox/" + sessionOf("user:zhangsan") + "/";
  namespace fs = std::filesystem;
  size_t saved = 0;
  for (auto it = fs::recursive_directory_iterator(e2e.Root()); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::ifstream f(it->path());
    std::string head(8, '\0');
    f.read(head.data(), 8);
    if (head != "payload ") continue;
    EXPECT_EQ(it->path().parent_path().string() + "/", inbox) << it->path();
    saved++;
  }
  EXPECT_EQ(saved, dispositions.size());
  // Nothing beside the test's root or at the absolute name.
  for (int i = 1; i <= 5; i++) {
    std::string name = "escape-" + std::to_string(i) + ".txt";
    EXPECT_FALSE(fs::exists(fs::path(e2e.Root()).parent_path() / name)) << name;
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / name)) << name;
  }
}

// One conversation with a turn running and four waiting gets the busy
// answer for its sixth message at once; the others are answered in order.
TEST_F(WeComE2E, ABusyConversationIsToldToWait) {
  ASSERT_NO_FATAL_FAILURE(allowed());
  fake::Reply stalled = fake::chat::Text({"first answer"});
  stalled.stallBeforeHead = true;
  e2e.model.Enqueue(stalled);
  for (int i = 2; i <= 5; i++) e2e.model.Enqueue(fake::chat::Text({"answer " + std::to_string(i)}));
  service.Push(callback({"req-b1", "msg-b1", "zhangsan", "", "text", {{"content", "turn 1"}}}));
  ASSERT_TRUE(e2e.model.WaitForRequests(1, 60s));
  for (int i = 2; i <= 6; i++) {
    service.Push(callback({"req-b" + std::to_string(i), "msg-b" + std::to_string(i), "zhangsan", "", "text",
                           {{"content", "turn " + std::to_string(i)}}}));
  }
  auto busy = finished("req-b6");
  ASSERT_EQ(busy.size(), 1u) << e2e.Stderr();
  EXPECT_EQ(busy[0].content, kBusy);
  EXPECT_EQ(busy[0].id, "msg-b6");
  EXPECT_TRUE(framesOf("req-b1").empty());

  e2e.model.Release();
  EXPECT_EQ(finished("req-b1").back().content, "first answer");
  for (int i = 2; i <= 5; i++) {
    auto frames = finished("req-b" + std::to_string(i));
    ASSERT_FALSE(frames.empty()) << i;
    EXPECT_EQ(frames.back().content, "answer " + std::to_string(i));
  }
  EXPECT_FALSE(modelSaw("turn 6"));
}

// The socket cut in the middle of an answer, and the service refusing the
// bot when it dials again, end the run with that error; the host starts a
// new one, the turn that ran meanwhile answers through it, and the
// conversation goes on in its session.
TEST_F(WeComE2E, ACutMidAnswerEndsTheRunAndTheHostConnectsAgain) {
  ASSERT_NO_FATAL_FAILURE(allowed());
  fake::Reply slow = fake::chat::Stream({fake::chat::TextChunk(repeated(45, "w")), fake::chat::TextChunk(" and more"),
                                         fake::chat::FinishChunk("stop"), fake::chat::Done()});
  slow.stallAfter = 1;
  e2e.model.Enqueue(slow);
  size_t before = service.Received("aibot_respond_msg").size();
  service.Push(callback({"req-cut", "msg-cut", "zhangsan", "", "text", {{"content", "a long story"}}}));
  ASSERT_TRUE(service.WaitFor("aibot_respond_msg", before + 1));
  auto partial = framesOf("req-cut");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].content, repeated(45, "w"));
  const std::string session = sessionOf("user:zhangsan");
  ASSERT_NE(session, "");

  fake::WeComAnswer refuse;
  refuse.errcode = 40058;
  refuse.errmsg = "invalid bot_id or secret";
  service.ScriptSubscribe(refuse);
  service.Cut();
  ASSERT_TRUE(service.WaitFor("aibot_subscribe", 2)) << e2e.Stderr();
  ASSERT_TRUE(service.WaitForEnded(2)) << e2e.Stderr();
  json s = e2e.AwaitStatus(conn, [](const json& s) {
    return s.value("lastError", "") == "authentication failed: invalid bot_id or secret (code: 40058)";
  });
  ASSERT_TRUE(s.is_object()) << e2e.Stderr();
  ASSERT_TRUE(service.WaitFor("aibot_subscribe", 3)) << e2e.Stderr();
  s = e2e.AwaitStatus(conn, [](const json& s) { return s.value("state", "") == "running"; });
  ASSERT_TRUE(s.is_object());
  // The turn outlived its run and answers through the new one, once.
  e2e.model.Release();
  auto answered = finished("req-cut");
  ASSERT_FALSE(answered.empty()) << e2e.Stderr();
  EXPECT_EQ(answered.back().content, repeated(45, "w") + " and more");
  EXPECT_EQ(answered.back().id, partial[0].id);
  EXPECT_EQ(std::count_if(answered.begin(), answered.end(), [](const Frame& f) { return f.finish; }), 1);
  EXPECT_EQ(kernelLog().find("wecom reply failed"), std::string::npos) << kernelLog();

  e2e.model.Enqueue(fake::chat::Text({"still here"}));
  service.Push(callback({"req-after", "msg-after", "zhangsan", "", "text", {{"content", "are you there"}}}));
  auto after = finished("req-after");
  ASSERT_FALSE(after.empty()) << e2e.Stderr();
  EXPECT_EQ(after.back().content, "still here");
  EXPECT_EQ(sessionOf("user:zhangsan"), session);
}

// A bot the service refuses keeps retrying, and its secret shows nowhere.
TEST_F(WeComE2E, ARefusedSubscribeShowsRetrying) {
  ASSERT_NO_FATAL_FAILURE(connect("not-the-secret-9c1d"));
  json s = e2e.AwaitStatus(conn, [](const json& s) { return s.value("state", "") == "retrying"; });
  ASSERT_TRUE(s.is_object()) << e2e.Stderr();
  EXPECT_EQ(s["lastError"], "authentication failed: invalid bot_id or secret (code: 40058)");
  ASSERT_TRUE(service.WaitFor("aibot_subscribe", 2));
  EXPECT_EQ(service.Accepted(), 0);
  for (const auto& frame : e2e.Frames()) EXPECT_EQ(frame.find("not-the-secret-9c1d"), std::string::npos) << frame;
  EXPECT_EQ(e2e.Stderr().find("not-the-secret-9c1d"), std::string::npos);
  EXPECT_EQ(kernelLog().find("not-the-secret-9c1d"), std::string::npos);
  EXPECT_NE(kernelLog().find("authentication failed"), std::string::npos) << kernelLog();
}

// Killed while an answer streams, the kernel comes back, subscribes again
// and serves the next message in the same channel session.
TEST_F(WeComE2E, KilledDuringAStreamedAnswer) {
  ASSERT_NO_FATAL_FAILURE(allowed());
  fake::Reply slow = fake::chat::Stream({fake::chat::TextChunk(repeated(50, "z")), fake::chat::TextChunk("never"),
                                         fake::chat::FinishChunk("stop"), fake::chat::Done()});
  slow.stallAfter = 1;
  e2e.model.Enqueue(slow);
  size_t before = service.Received("aibot_respond_msg").size();
  service.Push(callback({"req-k", "msg-k", "zhangsan", "", "text", {{"content", "tell me"}}}));
  ASSERT_TRUE(service.WaitFor("aibot_respond_msg", before + 1));
  ASSERT_EQ(framesOf("req-k").size(), 1u);
  const std::string session = sessionOf("user:zhangsan");
  ASSERT_NE(session, "");
  const size_t subscribes = service.Received("aibot_subscribe").size();

  e2e.Kill();
  e2e.model.Release();
  ASSERT_EQ(e2e.Start(settings), "");
  ASSERT_TRUE(service.WaitFor("aibot_subscribe", subscribes + 1)) << e2e.Stderr();
  e2e.model.Enqueue(fake::chat::Text({"back again"}));
  service.Push(callback({"req-k2", "msg-k2", "zhangsan", "", "text", {{"content", "and now"}}}));
  auto frames = finished("req-k2");
  ASSERT_FALSE(frames.empty()) << e2e.Stderr();
  EXPECT_EQ(frames.back().content, "back again");
  EXPECT_EQ(sessionOf("user:zhangsan"), session);
  // The interrupted answer never finished.
  for (const auto& f : framesOf("req-k")) EXPECT_FALSE(f.finish);
}

}  // namespace
}  // namespace norvel::channels::wecom

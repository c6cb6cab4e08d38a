/*
 * Tests the DingTalk channel at three levels: the address and message checks alone, one adapter
 * attempt against a fake DingTalk server, and the whole kernel process against the same fake. The
 * base fixture starts the fake, points the process-wide settings and host redirection at it, and
 * runs the attempt on a thread whose log and result come back under one mutex. A test usually
 * pushes frames, waits for the acknowledgements by index, then looks at the webhook posts and the
 * turns run. Two more tests bring in a Python Stream server and DingTalk's own Node client, to
 * check both sides of the protocol against other implementations. The kernel fixture builds on the
 * first one and replaces its in-process attempt with a child process.
 */
#include "channels/dingtalk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "base/connect_to.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "base/process.h"
#include "channels/settings.h"
#include "channels/test_gateway.h"
#include "testing/channel_e2e.h"
#include "testing/fake_dingtalk.h"
#include "testing/paths.h"

namespace norvel::channels::dingtalk {
namespace {

// Distinctive enough to search for: several tests look for it in logs, errors and kernel output,
// where it must not appear.
constexpr const char* kSecret = "s3cret-client-value";

// A completed turn whose whole output is the given text, for scripting the fake gateway.
plugins::Event answer(std::string text) {
  plugins::Event e;
  e.Kind = std::string(plugins::kEventTurnCompleted);
  e.Output = std::move(text);
  return e;
}

// Holds what one attempt needs. The mutex covers the log, the result and the done flag, which the
// attempt's side writes and the test thread reads.
class DingTalkTest : public ::testing::Test {
 protected:
  // The certificates are issued once and shared by the tests, while each test gets a fake server
  // of its own.
  static void SetUpTestSuite() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/dingtalk-test-XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    certs_ = new fake::Certs(*dir_);
    // The wildcard does not cover the bare domain, so that is listed as well. The last name is the
    // real service's, which DingTalk's own client calls in a later test.
    cert_ = new fake::Certs::Pair(certs_->Issue(
        "dingtalk", {"DNS:api.dingtalk.test", "DNS:oapi.dingtalk.test", "DNS:*.dingtalk.test", "DNS:dingtalk.test",
                     "DNS:api.dingtalk.com"}));
    // Its name fits the hosts under the test domain, so a refused connection cannot be put down to
    // a host name mismatch.
    untrusted_ = new fake::Certs::Pair(certs_->Issue("untrusted", {"DNS:*.dingtalk.test"}, true));
    ASSERT_FALSE(http::SetExtraCAFile(certs_->caFile()));
  }
  static void TearDownTestSuite() {
    http::SetExtraCAFile("");
    std::system(("rm -rf '" + *dir_ + "'").c_str());
    delete untrusted_;
    delete cert_;
    delete certs_;
    delete dir_;
  }

  void SetUp() override {
    // Turns that are not scripted answer with "re: " and the message text.
    gateway_.echo = true;
    fake_ = std::make_unique<fake::FakeDingTalk>(*cert_);
    fake_->Start();
    // Redirects the test's host names to the fake's local ports. The addresses themselves keep the
    // default port, so the channel's address checks apply unchanged.
    http::SetConnectToForTesting(fake_->ConnectTo());
    Settings s;
    s.dingtalkAPIBase = fake_->APIBase();
    s.dingtalkStreamDomain = "dingtalk.test";
    s.dingtalkWebhookHost = "oapi.dingtalk.test";
    SetSettings(s);
  }
  // The attempt has to be stopped and joined first: its thread uses the fake, the global settings
  // and this fixture's members.
  void TearDown() override {
    stop();
    fake_.reset();
    http::SetConnectToForTesting({});
    SetSettings(Settings());
  }

  // Starts one attempt on a thread of its own.
  void start(std::string id = "client-1", std::string secret = kSecret) {
    auto [runCtx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // A plain copy: lambdas may not capture a structured binding in C++20.
    Context ctx = runCtx;
    plugins::ChannelDeps deps;
    deps.PluginUUID = "plugin-1";
    deps.ConnectionID = "conn-1";
    deps.Config = std::make_shared<plugins::Values>(
        std::map<std::string, std::string>{{"client_id", id}, {"client_secret", secret}});
    // The gateway is a member of the fixture and outlives the attempt, which TearDown joins.
    deps.Gateway = &gateway_;
    deps.Log = plugins::ChannelLog("Robot", [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu_);
      log_.push_back(line);
      cv_.notify_all();
    });
    // The channel is created, run and destroyed on this thread, which has its own copies of the
    // context and the dependencies. The lock is taken only after Run returns; held during Run, it
    // would deadlock with the log callback, which takes the same mutex.
    runner_ = std::thread([this, ctx, deps] {
      auto ch = New();
      Error e = ch->Run(ctx, deps);
      std::lock_guard<std::mutex> g(mu_);
      // An empty result stands for a Run that ended without an error.
      result_ = e ? e.Message() : "";
      done_ = true;
      cv_.notify_all();
    });
  }
  // Run's error text once it returned.
  std::string result() {
    // The done flag stays set, so a test may ask for the result more than once. The time limit
    // turns an attempt that hangs into a failure.
    std::unique_lock<std::mutex> lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, std::chrono::seconds(60), [&] { return done_; })) << "Run did not return";
    return result_;
  }
  void stop() {
    if (cancel_) cancel_();
    // The joinable test lets a test call stop itself and TearDown call it again.
    if (runner_.joinable()) runner_.join();
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  bool waitLog(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    // At least n lines, so a line too many does not hang here; tests that care compare the whole
    // log.
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return log_.size() >= n; });
  }
  std::string webhook(const std::string& session = "s1") const { return fake_->WebhookURL(session); }
  // The data of a callback frame, not the frame itself: a single-chat message with the webhook of
  // session s1 and the fake's defaults for the rest.
  std::string text(const std::string& msgId, const std::string& content) const {
    fake::FakeDingTalk::Robot r;
    r.msgId = msgId;
    r.content = content;
    r.webhook = webhook();
    return fake::FakeDingTalk::RobotMessage(r);
  }
  // The ack's code and message, checking its fixed parts.
  std::string ackOf(size_t i, const std::string& messageID) {
    // Acknowledgements are counted from 0 over the whole life of the fake, pings included.
    auto a = fake_->WaitAck(i);
    if (!a) return "no ack";
    Ack ack;
    EXPECT_FALSE(json::Unmarshal(*a, ack)) << *a;
    EXPECT_EQ(ack.Headers.MessageID, messageID) << *a;
    EXPECT_EQ(ack.Headers.ContentType, "application/json");
    return std::to_string(ack.Code) + " " + ack.Message;
  }

  // Pointers, so that the suite's set-up and tear-down decide when these are made and destroyed.
  static std::string* dir_;
  static fake::Certs* certs_;
  static fake::Certs::Pair* cert_;
  static fake::Certs::Pair* untrusted_;
  std::unique_ptr<fake::FakeDingTalk> fake_;
  FakeGateway gateway_;
  CancelFunc cancel_;
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // SetUp does not reset this; a test that runs several attempts has to do it.
  bool done_ = false;
  std::string result_;
  std::vector<std::string> log_;
};
std::string* DingTalkTest::dir_;
fake::Certs* DingTalkTest::certs_;
fake::Certs::Pair* DingTalkTest::cert_;
fake::Certs::Pair* DingTalkTest::untrusted_;

// Every address goes through both checks, so each good Stream address is also shown to be no
// webhook, and the other way round.
TEST_F(DingTalkTest, StreamEndpointAndWebhookChecks) {
  struct Case {
    std::string address;
    bool stream, webhook;
  };
  // Most bad entries differ from a good one in a single part, such as the scheme, port, user
  // information, fragment, host or path, so that a failure points to the rule concerned.
  std::vector<Case> cases = {
      {"wss://wss-open-connection.dingtalk.test/connect", true, false},
      {"wss://WSS.DingTalk.Test:443/connect?x=1", true, false},
      {"wss://a.b.dingtalk.test/", true, false},
      {"wss://dingtalk.test/connect", false, false},            // the bare domain
      {"wss://.dingtalk.test/connect", false, false},           // nothing before the dot
      {"ws://wss-open-connection.dingtalk.test/connect", false, false},
      {"wss://wss-open-connection.dingtalk.test:8443/connect", false, false},
      {"wss://user@wss-open-connection.dingtalk.test/connect", false, false},
      {"wss://wss-open-connection.dingtalk.test/connect#x", false, false},
      {"wss://evil-dingtalk.test/connect", false, false},
      {"wss://dingtalk.test.evil.test/connect", false, false},
      {"https://wss-open-connection.dingtalk.test/connect", false, false},
      {"https://oapi.dingtalk.test/robot/sendBySession?session=abc", false, true},
      {"https://OAPI.dingtalk.test:443/robot/sendBySession", false, true},
      {"http://oapi.dingtalk.test/robot/sendBySession", false, false},
      {"https://api.dingtalk.test/robot/sendBySession", false, false},
      {"https://oapi.dingtalk.test/robot/send", false, false},
      {"https://oapi.dingtalk.test/robot/sendBySession/x", false, false},
      {"https://user:pw@oapi.dingtalk.test/robot/sendBySession", false, false},
      {"https://oapi.dingtalk.test:8443/robot/sendBySession", false, false},
      {"https://oapi.dingtalk.test/robot/sendBySession#frag", false, false},
      {"https://oapi.dingtalk.test.evil.test/robot/sendBySession", false, false},
  };
  for (const Case& c : cases) {
    auto u = url::Parse(c.address);
    // All of these parse; the refusals below therefore come from the checks and not from the
    // parser.
    ASSERT_TRUE(u) << c.address;
    EXPECT_EQ(StreamEndpointAllowed(*u), c.stream) << c.address;
    EXPECT_EQ(WebhookAllowed(*u), c.webhook) << c.address;
  }
  // The old ticket is replaced, not joined by a second one. Encoding the query again sorts the
  // keys, writes the space of b as a plus sign, and escapes the plus sign in the new ticket as
  // %2B.
  EXPECT_EQ(StreamAddress("wss://w.dingtalk.test/connect?ticket=old&b=x%20y", "new+1").value_or(""),
            "wss://w.dingtalk.test/connect?b=x+y&ticket=new%2B1");
  // An empty ticket, a refused host and a text that is no address each give no result.
  EXPECT_FALSE(StreamAddress("wss://w.dingtalk.test/connect", ""));
  EXPECT_FALSE(StreamAddress("wss://dingtalk.test/connect", "t"));
  EXPECT_FALSE(StreamAddress("not a url", "t"));
}

TEST_F(DingTalkTest, NormalizesRobotTextsAndIgnoresTheRest) {
  const std::string hook = webhook();
  // Builds a valid single-chat message and lets the case change it, so each case differs from an
  // accepted one only where it says so. The blanks around the content show the trimming.
  auto robot = [&](auto change) {
    fake::FakeDingTalk::Robot r;
    r.msgId = "m1";
    r.content = "  hello @Robot ";
    r.webhook = hook;
    change(r);
    return fake::FakeDingTalk::RobotMessage(r);
  };
  using R = fake::FakeDingTalk::Robot;
  struct Case {
    const char* name;
    std::string data;
    std::string want;  // "key|name|sender|text", or "" for nothing
  };
  // The conversation, name and sender in the expected values are the fake's defaults. A group
  // shows its title in place of the sender's nickname.
  std::vector<Case> cases = {
      {"single chat", robot([](R&) {}), "cid-1|Ada|user-1|hello @Robot"},
      {"group, mentioned", robot([](R& r) { r.conversationType = "2", r.conversationTitle = "Team", r.isInAtList = true; }),
       "cid-1|Team|user-1|hello @Robot"},
      {"group, not mentioned", robot([](R& r) { r.conversationType = "2", r.conversationTitle = "Team"; }), ""},
      {"other conversation type", robot([](R& r) { r.conversationType = "3"; }), ""},
      {"picture", robot([](R& r) { r.msgtype = "picture"; }), ""},
      {"blank", robot([](R& r) { r.content = " \n\t "; }), ""},
      {"no msgId", robot([](R& r) { r.msgId = ""; }), ""},
      {"no conversation", robot([](R& r) { r.conversationId = ""; }), ""},
      {"no sender", robot([](R& r) { r.senderId = ""; }), ""},
      {"webhook over http", robot([](R& r) { r.webhook = "http://oapi.dingtalk.test/robot/sendBySession"; }), ""},
      {"webhook on another host", robot([](R& r) { r.webhook = "https://evil.test/robot/sendBySession"; }), ""},
      {"webhook with another path", robot([](R& r) { r.webhook = "https://oapi.dingtalk.test/robot/other"; }), ""},
      {"webhook with user info", robot([](R& r) { r.webhook = "https://u@oapi.dingtalk.test/robot/sendBySession"; }),
       ""},
      {"webhook on port 8443", robot([](R& r) { r.webhook = "https://oapi.dingtalk.test:8443/robot/sendBySession"; }),
       ""},
      {"keys in another case",
       R"({"MSGID":"m2","ConversationID":"c9","CONVERSATIONTYPE":"1","SenderId":"u9","SENDERNICK":"Bo",)"
       R"("MsgType":"text","SessionWebhook":")" + hook + R"(","Text":{"Content":"hi"}})",
       "c9|Bo|u9|hi"},
  };
  for (const Case& c : cases) {
    Callback cb;
    // Every case must decode; the ones that expect nothing are turned down by Normalize, not by
    // the JSON reader.
    ASSERT_FALSE(json::Unmarshal(c.data, cb)) << c.name;
    auto in = Normalize(cb);
    // Joins the four fields into one string, so a case compares in one step and a mismatch shows
    // them all.
    std::string got = in ? in->ExternalKey + "|" + in->DisplayName + "|" + in->SenderID + "|" + in->Text : "";
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A value of the wrong type is an error and is not converted, so "1" is no expiry time. One
  // Callback serves all the inputs, as only the error matters here.
  Callback cb;
  for (const char* bad : {R"({"msgId":5})", R"({"isInAtList":"yes"})", R"({"sessionWebhookExpiredTime":"1"})",
                          R"({"text":"hi"})", "not json"}) {
    EXPECT_TRUE(json::Unmarshal(bad, cb)) << bad;
  }
}

TEST_F(DingTalkTest, SplitsRepliesByCodePoints) {
  std::string long9000;
  // Alternates characters of three bytes and one byte, 18000 bytes in all, so that splitting by
  // bytes would give other pieces than splitting by code points.
  for (int i = 0; i < 9000; i++) long9000 += i % 2 ? "a" : "钉";
  auto pieces = SplitRunes(long9000, kPieceRunes);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(utf8::RuneCount(pieces[0]), 4000u);
  EXPECT_EQ(utf8::RuneCount(pieces[1]), 4000u);
  EXPECT_EQ(utf8::RuneCount(pieces[2]), 1000u);
  // Joined again, the pieces give the text back: nothing is lost or added at the cuts.
  EXPECT_EQ(pieces[0] + pieces[1] + pieces[2], long9000);
  EXPECT_TRUE(SplitRunes("", kPieceRunes).empty());
  EXPECT_EQ(SplitRunes("abc", 4000), std::vector<std::string>{"abc"});
}

// One connection taken through its whole life: registration, keep-alive, ignored and malformed
// events, a repeated message, a long reply and the final disconnect.
TEST_F(DingTalkTest, AnswersKeepAliveAcknowledgesEventsAndRepliesThroughTheWebhook) {
  using F = fake::FakeDingTalk;
  std::string long9000;
  for (int i = 0; i < 9000; i++) long9000 += "話";
  // A scripted answer of 9000 code points for the message "long", which has to arrive as three
  // posts.
  gateway_.Set("long", {{answer(long9000)}, Error(), false});
  // The blanks around the ID must be gone in the request the fake receives.
  start(" client-1 ");
  ASSERT_TRUE(fake_->WaitConnections(1));
  EXPECT_EQ(fake_->Tickets()[0], "ticket-1");
  auto open = json::Document::Parse(fake_->OpenBodies()[0]);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->Root().Find("clientId").GetString(), "client-1");
  EXPECT_EQ(open->Root().Find("clientSecret").GetString(), kSecret);
  EXPECT_EQ(open->Root().Find("ua").GetString(), "Norvel");
  // Compares the raw JSON, so an extra subscription or field would fail too.
  EXPECT_EQ(json::Writer().RawValue(open->Root().Find("subscriptions").raw()).Take(),
            R"([{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"}])");

  fake_->Push(F::PingFrame("p1", R"({"opaque":"xyz"})"));
  auto ping = fake_->WaitAck(0);
  ASSERT_TRUE(ping);
  // Compared as text, which fixes the field order as well. The ping's data comes back as an
  // escaped string, not as a nested object.
  EXPECT_EQ(*ping, R"({"code":200,"headers":{"contentType":"application/json","messageId":"p1"},)"
                   R"("message":"ok","data":"{\"opaque\":\"xyz\"}"})");

  // No messageId: no answer, so the next answer belongs to the next frame.
  std::string noID = F::PingFrame("", "{}");
  fake_->Push(noID, F::After::Nothing);
  fake_->Push(F::CallbackFrame("", text("m0", "dropped")), F::After::Nothing);

  // Not mentioned in its group, so it is acknowledged but never run.
  fake::FakeDingTalk::Robot group;
  group.msgId = "m-group";
  group.conversationType = "2";
  group.conversationTitle = "Team";
  group.content = "not for the robot";
  group.webhook = webhook();
  // Made a single chat, so that its message type is the only reason left to ignore it.
  fake::FakeDingTalk::Robot picture = group;
  picture.msgId = "m-pic";
  picture.conversationType = "1";
  picture.msgtype = "picture";
  struct Step {
    std::string frame, messageID, ack;
  };
  // Malformed data gets 400, whether it is no JSON at all or has a number for msgId. What is
  // merely not for the robot gets 200, like the messages that are run.
  std::vector<Step> steps = {
      {F::CallbackFrame("e1", F::RobotMessage(group)), "e1", "200 ok"},
      {F::CallbackFrame("e2", F::RobotMessage(picture)), "e2", "200 ok"},
      {F::CallbackFrame("e3", text("m-blank", "   ")), "e3", "200 ok"},
      {F::CallbackFrame("e4", "{not json"), "e4", "400 invalid callback"},
      {F::CallbackFrame("e5", R"({"msgId":17})"), "e5", "400 invalid callback"},
      {R"({"type":"EVENT","headers":{"messageId":"e6","topic":"/v1.0/other"},"data":"{}"})", "e6", "200 ok"},
      {F::CallbackFrame("e7", text("m1", "hello")), "e7", "200 ok"},
      {F::CallbackFrame("e8", text("m1", "hello")), "e8", "200 ok"},  // redelivered
      {F::CallbackFrame("e9", text("m2", "long")), "e9", "200 ok"},
  };
  for (const Step& s : steps) fake_->Push(s.frame);
  // Index 0 belongs to the ping, so step i is answered at i + 1. The two frames without a message
  // ID must not have taken a place.
  for (size_t i = 0; i < steps.size(); i++) EXPECT_EQ(ackOf(i + 1, steps[i].messageID), steps[i].ack) << i;

  // One post for "hello" and three for the long reply; the repeated m1 adds none.
  ASSERT_TRUE(fake_->WaitWebhookPosts(4));
  auto posts = fake_->WebhookPosts();
  std::vector<std::string> contents;
  for (const auto& p : posts) {
    EXPECT_EQ(p.target, "/robot/sendBySession?session=s1");
    auto d = json::Document::Parse(p.body);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->Root().Find("msgtype").GetString(), "text");
    contents.push_back(d->Root().Find("text").Find("content").GetString());
  }
  ASSERT_EQ(contents.size(), 4u);
  // Ordering by length, then by text, frees the checks below from the order in which the posts
  // arrived.
  std::sort(contents.begin(), contents.end(), [](const std::string& a, const std::string& b) {
    return utf8::RuneCount(a) > utf8::RuneCount(b) || (utf8::RuneCount(a) == utf8::RuneCount(b) && a < b);
  });
  EXPECT_EQ(utf8::RuneCount(contents[0]), 4000u);
  EXPECT_EQ(utf8::RuneCount(contents[1]), 4000u);
  EXPECT_EQ(utf8::RuneCount(contents[2]), 1000u);
  EXPECT_EQ(contents[3], "re: hello");

  auto calls = gateway_.Calls();
  ASSERT_EQ(calls.size(), 2u);  // the repeated msgId ran once
  EXPECT_EQ(calls[0].ChannelID, "dingtalk");
  EXPECT_EQ(calls[0].ConnectionID, "conn-1");
  EXPECT_EQ(calls[0].ExternalKey, "cid-1");
  EXPECT_EQ(calls[0].DisplayName, "Ada");

  // DingTalk asks to reconnect: the attempt ends without an answer.
  fake_->Disconnect("d1");
  EXPECT_EQ(result(), "DingTalk requested reconnection");
  ASSERT_TRUE(fake_->WaitEnded(1));
  // Nine steps and the ping make ten; neither the disconnect nor the frames without an ID add one.
  EXPECT_EQ(fake_->Acks().size(), steps.size() + 1);
  for (const auto& line : log()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

// Two ways a reply can fail: the webhook has expired before the message is run, or DingTalk turns
// the post down.
TEST_F(DingTalkTest, AnExpiredOrRefusingWebhookGetsNothingMore) {
  using F = fake::FakeDingTalk;
  F::Robot expired;
  expired.msgId = "old";
  expired.content = "late";
  expired.webhook = webhook("expired");
  // One second in the past, so it has expired however fast the test runs.
  expired.expiresAt = timeutil::UnixMillis() - 1000;
  // HTTP 200 with an errcode other than 0: the refusal shows only in the body, which reply has to
  // read.
  fake_->ScriptWebhook({200, R"({"errcode":310000,"errmsg":"bad"})"});
  start();
  fake_->Push(F::CallbackFrame("e1", F::RobotMessage(expired)));
  fake_->Push(F::CallbackFrame("e2", text("refused", "first")));
  EXPECT_EQ(ackOf(0, "e1"), "200 ok");
  EXPECT_EQ(ackOf(1, "e2"), "200 ok");
  // The message whose reply address had expired is dropped before it
  // runs; the refused one runs and its reply is posted once.
  ASSERT_TRUE(waitLog(2));
  // Both log lines are in by now, so the cancellation cannot cut off the turn under test.
  stop();
  auto posts = fake_->WebhookPosts();
  // A single post means that the refused reply was not tried again and the expired webhook was
  // never called.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/robot/sendBySession?session=s1");
  auto calls = gateway_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Text, "first");
  EXPECT_EQ(log(),
            (std::vector<std::string>{
                "[Robot] dingtalk connector dropped a message whose reply address had expired",
                "[Robot] dingtalk connector could not deliver a reply"}));
  // Neither failure ended the attempt; it ran until the test stopped it.
  EXPECT_EQ(result(), "context canceled");
}

// Fills one conversation to its limit and checks that the next message is refused in its
// acknowledgement instead of waiting.
TEST_F(DingTalkTest, ABusyConnectionAnswers503AssistantBusy) {
  using F = fake::FakeDingTalk;
  // Scripts six turns that do not finish by themselves, so none makes room in the queue while the
  // frames arrive.
  for (int i = 0; i < 6; i++) gateway_.Set("busy " + std::to_string(i), {{}, Error(), true});
  start();
  // One turn runs and four wait per conversation; the next is refused.
  for (int i = 0; i < 6; i++) {
    fake_->Push(F::CallbackFrame("e" + std::to_string(i), text("m" + std::to_string(i), "busy " + std::to_string(i))));
  }
  // The running turn and the four waiting ones make five accepted messages; the sixth gets 503.
  for (int i = 0; i < 5; i++) EXPECT_EQ(ackOf(i, "e" + std::to_string(i)), "200 ok") << i;
  EXPECT_EQ(ackOf(5, "e5"), "503 assistant busy");
  // A turn is still running here, and stopping must end the attempt all the same.
  stop();
  EXPECT_EQ(result(), "context canceled");
}

// Every way an attempt ends in error, from missing credentials to a closed stream, with the exact
// text Run returns for it.
TEST_F(DingTalkTest, FailedAttempts) {
  using F = fake::FakeDingTalk;
  // A second server with the other certificate. It stays up for all the cases, while the main fake
  // is made anew for each.
  fake::FakeDingTalk untrusted(*untrusted_);
  untrusted.Start();
  struct Case {
    const char* name;
    std::string id, secret;
    std::vector<F::OpenAnswer> open;
    std::function<void(F&)> stream;  // what the Stream server does
    std::string want;
  };
  // An answer to the opening request that hands out the given endpoint. The ticket is valid unless
  // the case passes another.
  auto endpoint = [](std::string e, std::string ticket = "t") {
    return F::OpenAnswer{200, R"({"endpoint":")" + e + R"(","ticket":")" + ticket + R"("})"};
  };
  // The frame around the data takes 27 bytes, so 1048550 filler bytes make it 1048577, one more
  // than the limit.
  std::string big(kFrameLimit + 1 - std::string(R"({"type":"SYSTEM","data":""})").size(), 'x');
  std::string bigFrame = R"({"type":"SYSTEM","data":")" + big + R"("})";
  ASSERT_EQ(bigFrame.size(), kFrameLimit + 1);
  // Cases without a scripted opening answer get the fake's own, which leads to a working stream.
  // The later ones rely on that and then break the stream.
  std::vector<Case> cases = {
      {"no id", " ", kSecret, {}, nullptr, "DingTalk requires Client ID and Client Secret"},
      {"no secret", "client", "  ", {}, nullptr, "DingTalk requires Client ID and Client Secret"},
      {"open refused", "client", kSecret, {{401, R"({"code":"invalidClient"})"}}, nullptr,
       "messaging service returned HTTP 401"},
      {"open not JSON", "client", kSecret, {{200, "<html>"}}, nullptr, "messaging service returned invalid JSON"},
      {"bare domain", "client", kSecret, {endpoint("wss://dingtalk.test/connect")}, nullptr,
       "DingTalk returned an invalid Stream endpoint"},
      {"plain ws", "client", kSecret, {endpoint("ws://wss-open-connection.dingtalk.test/connect")}, nullptr,
       "DingTalk returned an invalid Stream endpoint"},
      {"port 8443", "client", kSecret, {endpoint("wss://wss-open-connection.dingtalk.test:8443/connect")}, nullptr,
       "DingTalk returned an invalid Stream endpoint"},
      {"another domain", "client", kSecret, {endpoint("wss://stream.example.test/connect")}, nullptr,
       "DingTalk returned an invalid Stream endpoint"},
      {"no ticket", "client", kSecret, {endpoint("wss://wss-open-connection.dingtalk.test/connect", "")}, nullptr,
       "DingTalk returned an invalid Stream endpoint"},
      {"untrusted certificate", "client", kSecret, {endpoint("wss://untrusted.dingtalk.test/connect")}, nullptr,
       "could not open DingTalk Stream connection"},
      {"frame over 1 MiB", "client", kSecret, {}, [&](F& f) { f.Push(bigFrame, F::After::UntilClosed); },
       "DingTalk Stream connection closed"},
      {"not JSON", "client", kSecret, {}, [](F& f) { f.Push("[1,2", F::After::UntilClosed); },
       "DingTalk Stream connection closed"},
      {"server closed", "client", kSecret, {}, [](F& f) { f.CloseConnection(); }, "DingTalk Stream connection closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a new fake and fresh settings. SetUp has already run once for the first
    // case, which is then simply set up again.
    TearDown();
    SetUp();
    auto table = fake_->ConnectTo();
    // TearDown and SetUp have reset the redirections, so the second server's name has to be added
    // in each round.
    table["untrusted.dingtalk.test:443"] = untrusted.StreamPort();
    http::SetConnectToForTesting(table);
    for (const auto& a : c.open) fake_->ScriptOpen(a);
    // Still true from the case before; left so, result would return that case's text at once.
    done_ = false;
    start(c.id, c.secret);
    if (c.stream) {
      // The stream can be disturbed only once it exists. Cases without such a step fail before or
      // while connecting.
      ASSERT_TRUE(fake_->WaitConnections(1));
      c.stream(*fake_);
    }
    EXPECT_EQ(result(), c.want);
    EXPECT_EQ(result().find(kSecret), std::string::npos);
  }
  // The second server never saw a ticket: the connection failed in the TLS handshake, before the
  // request that carries it.
  EXPECT_EQ(untrusted.Tickets().size(), 0u);
}

// Counterpart of the oversized frame in the failed attempts: together they place the limit exactly
// at 1 MiB.
TEST_F(DingTalkTest, AFrameOfExactlyTheLimitIsRead) {
  std::string head = R"({"type":"SYSTEM","headers":{"messageId":"p","topic":"ping"},"data":")";
  // The 2 taken off is for the closing quote and brace added at the end.
  std::string frame = head + std::string(kFrameLimit - head.size() - 2, 'y') + "\"}";
  ASSERT_EQ(frame.size(), kFrameLimit);
  start();
  fake_->Push(frame);
  EXPECT_EQ(ackOf(0, "p"), "200 ok");
}

TEST_F(DingTalkTest, SilencePastTheReadDeadlineEndsTheAttempt) {
  // Changed before the attempt starts, because Run takes its copy of the settings once, at the
  // beginning.
  Settings s = CurrentSettings();
  s.dingtalkReadDeadline = std::chrono::milliseconds(300);
  SetSettings(s);
  start();
  ASSERT_TRUE(fake_->WaitConnections(1));
  // The fake sends nothing.
  EXPECT_EQ(result(), "DingTalk Stream connection closed");
}

// The attempt sits in a read with no frame on the way; cancelling has to wake it, or stop would
// hang in the join.
TEST_F(DingTalkTest, StoppingEndsAWaitingRead) {
  start();
  ASSERT_TRUE(fake_->WaitConnections(1));
  stop();
  EXPECT_EQ(result(), "context canceled");
}

// One line of a child's standard output, without its newline.
std::string readLine(proc::Child& c) {
  std::string line;
  char ch;
  // Reads one byte at a time, so nothing of the next line is taken from the pipe and lost. An
  // empty line looks the same as the end of the output; a last line without a newline is returned
  // as it is.
  for (;;) {
    auto n = c.Read(proc::Child::kStdout, &ch, 1);
    if (!n.ok() || *n == 0 || ch == '\n') return line;
    line += ch;
  }
}

// The server is a Python script with its own websocket code, so the handshake, the framing and the
// acknowledgements are checked by something other than the project's fake.
TEST_F(DingTalkTest, AStreamServerOnAnotherWebSocketStackDeliversAMessage) {
  fake::TempDir t("dingtalk-peer");
  std::string message = t.path() + "/message.json";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the script starts.
  std::ofstream(message) << text("py-1", "from python");
  proc::Spec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {testenv::testingDir() + "/dingtalk_stream_peer.py", cert_->cert, cert_->key, message};
  spec.env = proc::ChildEnvironment("");
  // The pipe is the test's way to tell the script to finish: it is closed near the end.
  spec.pipeStdin = true;
  auto peer = proc::Child::Start(spec);
  ASSERT_TRUE(peer.ok()) << peer.error().Message();
  // The script prints its port first. If it fails to start, the line is empty, atoi gives 0 and
  // the next check stops the test.
  int port = std::atoi(readLine(**peer).c_str());
  ASSERT_GT(port, 0);
  auto table = fake_->ConnectTo();
  // Only the Stream goes to the script; the opening request and the webhook posts still go to the
  // fake.
  table["py.dingtalk.test:443"] = port;
  http::SetConnectToForTesting(table);
  fake_->ScriptOpen({200, R"({"endpoint":"wss://py.dingtalk.test/connect?from=py","ticket":"py-ticket"})"});
  start();

  auto seen = json::Document::Parse(readLine(**peer));
  ASSERT_TRUE(seen.ok());
  json::ValueRef r = seen->Root();
  // The endpoint's own parameter is kept and the ticket joins it.
  EXPECT_EQ(r.Find("path").GetString(), "/connect?from=py&ticket=py-ticket");
  ASSERT_EQ(r.Find("acks").Size(), 2u);
  // The blank after the colon inside data is the script's. It must come back as sent, which shows
  // that the data is echoed as text and not parsed and written again.
  EXPECT_EQ(json::Writer().RawValue(r.Find("acks").At(0).raw()).Take(),
            R"({"code":200,"headers":{"contentType":"application/json","messageId":"py-ping"},)"
            R"("message":"ok","data":"{\"opaque\": \"py\"}"})");
  // A callback's acknowledgement has empty data: the answer itself goes to the webhook.
  EXPECT_EQ(json::Writer().RawValue(r.Find("acks").At(1).raw()).Take(),
            R"({"code":200,"headers":{"contentType":"application/json","messageId":"py-msg"},)"
            R"("message":"ok","data":""})");
  ASSERT_TRUE(fake_->WaitWebhookPosts(1));
  EXPECT_EQ(fake_->WebhookPosts()[0].body, R"({"msgtype":"text","text":{"content":"re: from python"}})");
  (*peer)->CloseStdin();
  // Closing its input made the script end the stream, which the attempt reports like any other
  // closed connection.
  EXPECT_EQ(result(), "DingTalk Stream connection closed");
  EXPECT_TRUE((*peer)->Wait().Success());
}

// The next line the peer script printed itself ("PEER <json>"), past the
// client library's own log lines.
std::string peerLine(proc::Child& c) {
  // Skips other lines until one has the prefix, whose 5 characters are cut off. An empty line ends
  // the search as well, so the end of the output cannot loop forever.
  for (;;) {
    std::string line = readLine(c);
    if (line.empty() || str::HasPrefix(line, "PEER ")) return line.empty() ? line : line.substr(5);
  }
}

// DingTalk's own Stream-mode client must be able to talk to the fake: the
// fake is then not merely our own reading of the protocol.
TEST_F(DingTalkTest, DingTalksOwnStreamClientTalksToTheFake) {
  using F = fake::FakeDingTalk;
  std::string peers = testenv::testingDir() + "/channel_peers";
  // Fails with a hint when the Node packages have not been installed, where the child would fail
  // less clearly.
  ASSERT_TRUE(std::filesystem::exists(peers + "/node_modules/dingtalk-stream")) << "run npm ci in " << peers;
  // Its opening request goes to the service's own name, which the test
  // authority vouches for here.
  auto names = fake_->ConnectTo();
  names["api.dingtalk.com:443"] = fake_->HTTPSPort();
  // Written by hand as a JSON object of host to port, such as {"a:443":5001,"b:443":5002}. The
  // size is above 1 once an entry is in, which puts the comma before every entry but the first.
  std::string table = "{";
  for (const auto& [host, port] : names) {
    table += (table.size() > 1 ? "," : "") + std::string("\"") + host + "\":" + std::to_string(port);
  }
  table += "}";
  proc::Spec spec;
  spec.program = testenv::nodeProgram();
  spec.args = {"dingtalk_stream_sdk.mjs", "sdk-client", kSecret};
  spec.dir = peers;
  // NODE_EXTRA_CA_CERTS makes Node trust the test authority in addition to its own list. The table
  // is passed on for the script to redirect its connections.
  spec.env = proc::ChildEnvironment("", {"CONNECT_TO=" + table, "NODE_EXTRA_CA_CERTS=" + certs_->caFile()});
  auto sdk = proc::Child::Start(spec);
  ASSERT_TRUE(sdk.ok()) << sdk.error().Message();
  // The client must report its connection before the test pushes anything.
  EXPECT_EQ(peerLine(**sdk), R"({"connected":true})");
  ASSERT_TRUE(fake_->WaitConnections(1));
  EXPECT_EQ(fake_->Tickets()[0], "ticket-1");
  auto open = json::Document::Parse(fake_->OpenBodies()[0]);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->Root().Find("clientId").GetString(), "sdk-client");
  EXPECT_EQ(open->Root().Find("clientSecret").GetString(), kSecret);

  fake_->Push(F::PingFrame("sdk-ping", R"({"opaque":"o1"})"));
  fake_->Push(F::CallbackFrame("sdk-msg", text("sdk-1", "hello sdk")));
  // The client understood the fake's callback frame: it found both the message ID in the headers
  // and the text in the data.
  EXPECT_EQ(peerLine(**sdk), R"({"messageId":"sdk-msg","text":"hello sdk"})");
  // The ping was pushed first and must be answered first. Only the code and the ID are compared,
  // as the client may word the rest in its own way.
  for (size_t i = 0; i < 2; i++) {
    auto a = fake_->WaitAck(i);
    ASSERT_TRUE(a);
    auto d = json::Document::Parse(*a);
    ASSERT_TRUE(d.ok()) << *a;
    int64_t code = 0;
    EXPECT_TRUE(d->Root().Find("code").GetInt64(&code)) << *a;
    EXPECT_EQ(code, 200) << *a;
    EXPECT_EQ(d->Root().Find("headers").Find("messageId").GetString(), i == 0 ? "sdk-ping" : "sdk-msg") << *a;
  }
  // Its own answer to the keep-alive carries the data back, as ours does.
  auto d = json::Document::Parse(*fake_->WaitAck(0));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Root().Find("data").GetString(), R"({"opaque":"o1"})");

  // Moved by the server, it registers afresh.
  fake_->Disconnect("sdk-bye");
  // A second connection with a second ticket shows that the client registered again instead of
  // using the old address.
  ASSERT_TRUE(fake_->WaitConnections(2));
  EXPECT_EQ(fake_->Tickets()[1], "ticket-2");
  // Still the ping and the message: this client does not acknowledge a disconnect either.
  EXPECT_EQ(fake_->Acks().size(), 2u);
}

// The text of the last user message of a chat-completions request, without
// the time note the agent puts in front.
std::string lastUserText(const fake::RecordedRequest& r) {
  // Anchored at the start, so the same words further on in a message would stay.
  static const std::regex timeNote(R"(^\[Current local time for this request: [^\]]*\]\n\n)");
  // With exceptions switched off, a body that is not JSON gives a discarded value, which the
  // object test below turns into an empty text.
  nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  std::string text;
  if (!body.is_object() || !body.contains("messages")) return text;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") != "user") continue;
    // Cleared at each user message, so the last one is what remains; earlier turns in the request
    // are overwritten.
    text.clear();
    // The content may be a plain string or a list of parts. Parts without text, such as images,
    // add nothing.
    if (m["content"].is_string()) {
      text = m["content"];
    } else if (m["content"].is_array()) {
      for (const auto& part : m["content"]) text += part.value("text", "");
    }
  }
  return std::regex_replace(text, timeNote, "");
}

// norvel-kernel as the plugin host against the fake, under the services'
// names on 443: the address checks stay on.
class DingTalkE2E : public DingTalkTest {
 protected:
  using json = nlohmann::json;
  using F = fake::FakeDingTalk;

  void SetUp() override {
    DingTalkTest::SetUp();
    // A failed assertion in a helper leaves only the helper; this wrapper makes it end SetUp as
    // well.
    ASSERT_NO_FATAL_FAILURE(startKernel());
  }
  void TearDown() override {
    // The secret check covers every test of this class: neither the frames exchanged with the
    // kernel nor its error output may contain it.
    for (const auto& f : e2e.Frames()) EXPECT_EQ(f.find(kSecret), std::string::npos) << f;
    EXPECT_EQ(e2e.Stderr().find(kSecret), std::string::npos);
    // The kernel is stopped before the base class takes away the fake it is connected to.
    e2e.Stop();
    DingTalkTest::TearDown();
  }
  void startKernel(json extra = json::object()) {
    // The kernel is a process of its own and sees nothing of the settings and redirections made in
    // this one, so they are handed over here.
    json settings = {{"dingtalkApiBase", fake_->APIBase()},
                     {"dingtalkStreamDomain", "dingtalk.test"},
                     {"dingtalkWebhookHost", "oapi.dingtalk.test"},
                     {"testCaFile", certs_->caFile()},
                     {"testConnectTo", fake_->ConnectTo()}};
    // Applied last, so a test can add a setting or override one of those above.
    settings.update(extra);
    ASSERT_EQ(e2e.Start(settings), "");
    ASSERT_TRUE(e2e.Call("config/locale", {{"locale", "en"}}).contains("result"));
    provider = e2e.AddProvider();
    ASSERT_NE(provider, 0) << e2e.LastError();
    auto c = e2e.Connect("钉钉", {{"client_id", "ding-client"}, {"client_secret", kSecret}}, "Desk");
    ASSERT_NE(c.connection, "") << e2e.LastError();
    conn = c.connection;
    // Returns with the stream open, so a test can push frames at once.
    ASSERT_TRUE(fake_->WaitConnections(1)) << e2e.Stderr();
  }
  // The first message of a conversation, told to wait, then the
  // conversation allowed.
  void allow(const std::string& conversation) {
    // Counted before the push, so this is the index of the post the message causes, whatever was
    // posted before.
    size_t posts = fake_->WebhookPosts().size();
    F::Robot r;
    r.msgId = "first-" + conversation;
    r.conversationId = conversation;
    r.content = "let me in";
    r.webhook = webhook("s-" + conversation);
    fake_->Push(F::CallbackFrame("a-" + conversation, F::RobotMessage(r)));
    // The first message creates the binding, still not allowed, and is answered with a notice
    // instead of a turn.
    json b = e2e.AwaitBinding([&](const json& b) { return b["externalKey"] == conversation; });
    ASSERT_TRUE(b.is_object()) << e2e.Stderr();
    EXPECT_EQ(b["allowed"], false);
    EXPECT_EQ(b["displayName"], "Ada");
    ASSERT_TRUE(fake_->WaitWebhookPosts(posts + 1));
    EXPECT_NE(fake_->WebhookPosts()[posts].body.find("isn't allowed"), std::string::npos);
    EXPECT_EQ(e2e.Authorize(b, provider), "");
  }
  // Contents posted to a session's webhook, in order.
  std::vector<std::string> postedTo(const std::string& session) {
    std::vector<std::string> out;
    for (const auto& p : fake_->WebhookPosts()) {
      // Each conversation in these tests has its own session, so the address tells whose reply a
      // post is.
      if (p.target != "/robot/sendBySession?session=" + session) continue;
      out.push_back(json::parse(p.body)["text"]["content"]);
    }
    return out;
  }
  // Always conversation c1. The default session is the one allow("c1") uses, so the notice sent
  // there comes first among its posts.
  std::string message(const std::string& msgId, const std::string& content, const std::string& session = "s-c1") {
    F::Robot r;
    r.msgId = msgId;
    r.conversationId = "c1";
    r.content = content;
    r.webhook = webhook(session);
    return F::RobotMessage(r);
  }

  fake::ChannelE2E e2e;
  int64_t provider = 0;
  std::string conn;
};

// Follows one allowed conversation through the whole kernel, between events that must be
// acknowledged and lead to nothing.
TEST_F(DingTalkE2E, AnAllowedSingleChatIsAnsweredAndEverythingElseIsAcknowledged) {
  fake_->Push(F::PingFrame("ping-1", R"({"opaque":"k"})"));
  ASSERT_TRUE(fake_->WaitAck(0));
  EXPECT_EQ(fake_->Acks()[0],
            R"({"code":200,"headers":{"contentType":"application/json","messageId":"ping-1"},)"
            R"("message":"ok","data":"{\"opaque\":\"k\"}"})");
  ASSERT_NO_FATAL_FAILURE(allow("c1"));
  // Later acknowledgements are counted from here, after those of the ping and of the first
  // message.
  size_t acks = fake_->Acks().size();

  // Dropped without a word, or acknowledged and gone no further.
  fake_->Push(F::CallbackFrame("", message("no-id", "not answered")), F::After::Nothing);
  F::Robot group;
  group.msgId = "g1";
  group.conversationId = "g-team";
  group.conversationType = "2";
  group.conversationTitle = "Team";
  group.content = "chatter";
  group.webhook = webhook("s-team");
  F::Robot picture = group;
  picture.msgId = "pic";
  picture.conversationType = "1";
  picture.msgtype = "picture";
  fake_->Push(F::CallbackFrame("e-group", F::RobotMessage(group)));
  fake_->Push(F::CallbackFrame("e-pic", F::RobotMessage(picture)));
  fake_->Push(F::CallbackFrame("e-blank", message("blank", "  \n ")));

  std::string long9000;
  // Each group of three characters takes 3 + 1 + 1 = 5 bytes, so the cut at byte 5000 below falls
  // between two characters.
  for (int i = 0; i < 9000; i++) long9000 += i % 3 ? "x" : "钉";
  // Three answers for the three messages that may reach the model: m1, m2 and m4. Were the
  // repeated m1 or the expired m3 run too, it would use up an answer and the replies checked below
  // would shift.
  e2e.model.Enqueue(fake::chat::Text({"Hi ", "there"}));
  e2e.model.Enqueue(fake::chat::Text({long9000.substr(0, 5000), long9000.substr(5000)}));
  e2e.model.Enqueue(fake::chat::Text({"on time"}));
  fake_->Push(F::CallbackFrame("e-1", message("m1", "  what time is it ")));
  fake_->Push(F::CallbackFrame("e-1b", message("m1", "  what time is it ")));  // redelivered
  fake_->Push(F::CallbackFrame("e-2", message("m2", "write a lot")));
  F::Robot expired;
  expired.msgId = "m3";
  expired.conversationId = "c1";
  expired.content = "answer me later";
  expired.webhook = webhook("s-expired");
  // A minute past its expiry, with a session of its own, so that a reply sent all the same would
  // show up there.
  expired.expiresAt = timeutil::UnixMillis() - 60 * 1000;
  fake_->Push(F::CallbackFrame("e-3", F::RobotMessage(expired)));
  fake_->Push(F::CallbackFrame("e-4", message("m4", "and now")));

  std::vector<std::string> ids = {"e-group", "e-pic", "e-blank", "e-1", "e-1b", "e-2", "e-3", "e-4"};
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(ackOf(acks + i, ids[i]), "200 ok") << ids[i];

  // One conversation runs in order: when the last answer arrives, the
  // one whose reply address had expired was acknowledged and never run.
  ASSERT_TRUE(fake_->WaitWebhookPosts(1 + 1 + 3 + 1));
  auto sent = postedTo("s-c1");
  ASSERT_EQ(sent.size(), 6u);
  // Starts at 1, as entry 0 is the notice sent before the conversation was allowed.
  EXPECT_EQ(sent[1], "Hi there");
  EXPECT_EQ(utf8::RuneCount(sent[2]), 4000u);
  EXPECT_EQ(utf8::RuneCount(sent[3]), 4000u);
  EXPECT_EQ(utf8::RuneCount(sent[4]), 1000u);
  EXPECT_EQ(sent[2] + sent[3] + sent[4], long9000);
  EXPECT_EQ(sent[5], "on time");
  EXPECT_TRUE(postedTo("s-expired").empty());
  EXPECT_TRUE(postedTo("s-team").empty());

  std::vector<std::string> asked;
  for (const auto& r : e2e.model.Requests()) asked.push_back(lastUserText(r));
  // The texts arrive trimmed, each once and in order, without the expired one.
  EXPECT_EQ(asked, (std::vector<std::string>{"what time is it", "write a lot", "and now"}));
  json bindings = e2e.Bindings();
  ASSERT_TRUE(bindings.is_array()) << bindings.dump();
  // The group message was ignored before it could create a binding, so c1 is the only conversation
  // known.
  for (const auto& b : bindings) EXPECT_EQ(b["externalKey"], "c1") << bindings.dump();
}

// Where the tests above see a single attempt end, this one checks that the kernel starts the next.
TEST_F(DingTalkE2E, DisconnectsAndOversizedFramesEndTheAttemptWhichIsRetried) {
  fake_->Disconnect("bye");
  ASSERT_TRUE(fake_->WaitConnections(2)) << e2e.Stderr();
  EXPECT_TRUE(fake_->Acks().empty());  // a disconnect is not acknowledged

  std::string head = R"({"type":"SYSTEM","headers":{"messageId":"big","topic":"ping"},"data":")";
  // A well-formed ping but for its size of one byte over the limit; were it read, it would be
  // acknowledged.
  fake_->Push(head + std::string(kFrameLimit + 1 - head.size() - 2, 'z') + "\"}", F::After::UntilClosed);
  ASSERT_TRUE(fake_->WaitConnections(3)) << e2e.Stderr();
  EXPECT_TRUE(fake_->Acks().empty());

  // Each attempt registered afresh; the third connection works.
  EXPECT_EQ(fake_->Tickets(), (std::vector<std::string>{"ticket-1", "ticket-2", "ticket-3"}));
  fake_->Push(F::PingFrame("after", "{}"));
  // Index 0, since nothing on the first two connections was acknowledged.
  EXPECT_EQ(ackOf(0, "after"), "200 ok");
  for (const auto& body : fake_->OpenBodies()) {
    json b = json::parse(body);
    EXPECT_EQ(b["clientId"], "ding-client");
    EXPECT_EQ(b["ua"], "Norvel");
  }
}

TEST_F(DingTalkE2E, SilencePastTheReadDeadlineEndsTheAttempt) {
  // A kernel whose Stream connections give up after a quarter second.
  e2e.Stop();
  fake_.reset();
  // The base class's SetUp makes only the fake; this class's own would start a kernel without the
  // short deadline.
  DingTalkTest::SetUp();
  ASSERT_NO_FATAL_FAILURE(startKernel({{"dingtalkReadDeadlineMs", 250}}));
  // The fake stays silent, so a second connection can only follow from the first one running into
  // its deadline.
  ASSERT_TRUE(fake_->WaitConnections(2)) << e2e.Stderr();
  // The status must name the reason as well; it is awaited because the kernel reports it in its
  // own time.
  json st = e2e.AwaitStatus(conn, [](const json& s) {
    return s.value("lastError", "") == "DingTalk Stream connection closed";
  });
  EXPECT_TRUE(st.is_object()) << e2e.Status().dump();
}

}  // namespace
}  // namespace norvel::channels::dingtalk

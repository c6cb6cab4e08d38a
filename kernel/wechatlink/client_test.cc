/*
 * Tests the WeChat link client from its JSON records up to the polling loop, mostly against a
 * scripted fake relay that records the requests it gets. Tests without the fixture check pure
 * steps: records, base URLs, log lines, keys and padding. The Relay fixture starts the fake and
 * registers one bot; MonitorTest adds a cancellable context, captured log lines and recorded
 * waits, and Media adds builders for media records. A test queues answers, makes the call, then
 * compares the result with the calls the fake saw. The loopback allowance and the extra CA file
 * are process-wide, so whoever changes them has to set them back.
 */
#include "wechatlink/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/connect_to.h"
#include "base/http.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/task.h"
#include "testing/fake_wechat_relay.h"
#include "testing/mail_peers.h"

namespace norvel::wechatlink {
namespace {

using namespace std::chrono_literals;
using JSON = nlohmann::json;

// Error texts and log lines are searched for this exact string, so it has to stay distinctive and
// must not appear in an answer that a test scripts.
constexpr const char* kToken = "tok-Secret-7f3a9c";
constexpr const char* kBot = "bot@im.bot";

// Every line a logger received, as "LEVEL text".
class Lines {
 public:
  // The logger handed out captures this object by pointer, so a Lines must outlive the clients and
  // monitors that log to it. The lock lets lines arrive from one task while another reads them.
  std::shared_ptr<Logger> logger() {
    return std::make_shared<LoggerFunc>(
        [this](std::string_view level, std::string_view format, const LogValues& values) {
          std::lock_guard<std::mutex> g(mu_);
          lines_.push_back(std::string(level) + " " + FormatLine(format, values));
        });
  }
  // Returns a copy made under the lock, so a caller can walk the lines while more are being added.
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Goes through all(), which takes the lock; holding mu_ here as well would deadlock, since
  // std::mutex is not recursive. For "INFO" the prefix tested is "INFO " and five characters are
  // cut, so "INFO x" gives "x".
  std::vector<std::string> at(std::string_view level) const {
    std::vector<std::string> out;
    for (const auto& l : all()) {
      if (str::HasPrefix(l, std::string(level) + " ")) out.push_back(l.substr(level.size() + 1));
    }
    return out;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sixteen bytes, the key size of AES-128; written as hex it has 32 digits, the other form that
// parseAESKey accepts.
std::string key16() { return std::string("0123456789abcdef"); }

// ---- Records -----------------------------------------------------------------

TEST(WireRecords, WrittenKeysFollowTheirRules) {
  MessageItem quoted;
  quoted.Type = kItemText;
  quoted.Text = TextItem{"old"};
  MessageItem item;
  item.Type = kItemImage;
  item.Image = ImageItem{};
  item.RefMsg = RefMessage{std::make_shared<MessageItem>(quoted), ""};
  getConfigReq config;
  config.ILinkUserID = "u";
  // Of the records here just the getupdates request gets a channel version. The others keep an
  // empty base info, which must still be written as "base_info":{} and not be left out.
  getUpdatesReq updates;
  updates.BaseInfo.ChannelVersion = kChannelVersion;
  // Left at its defaults on purpose: message type 2, state 2, an empty item list written as [] and
  // blank strings written out all have to come from the record itself.
  sendMessageReq send;
  sendTypingReq typing;
  MediaInfo media;

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // The comparison is on the exact text, so the order of the keys counts as well as which ones are
  // present. The quoted item also shows that an empty title drops out of "ref_msg".
  const Case cases[] = {
      {"first cursor is written empty", *json::Marshal(updates),
       R"({"get_updates_buf":"","base_info":{"channel_version":"1.0.3"}})"},
      {"all seven message keys", *json::Marshal(send),
       R"({"msg":{"from_user_id":"","to_user_id":"","client_id":"","message_type":2,"message_state":2,"item_list":[],"context_token":""},"base_info":{}})"},
      {"config without context token", *json::Marshal(config), R"({"ilink_user_id":"u","base_info":{}})"},
      {"typing status", *json::Marshal(typing),
       R"({"ilink_user_id":"","typing_ticket":"","status":1,"base_info":{}})"},
      {"absent items and empty image fields left out", *json::Marshal(item),
       R"({"type":2,"image_item":{},"ref_msg":{"message_item":{"type":1,"text_item":{"text":"old"}}}})"},
      {"media without full url", *json::Marshal(media),
       R"({"encrypt_query_param":"","aes_key":"","encrypt_type":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(WireRecords, ReadingIgnoresCaseAndAWrongTypeFailsTheAnswer) {
  getUpdatesResp r;
  // Unmarshal returns an error, which is true on failure, so ASSERT_FALSE means the text was read.
  // Keys come in mixed case, and the unknown "extra" must be passed over without failing the
  // answer.
  ASSERT_FALSE(json::Unmarshal(
      R"({"RET":0,"Msgs":[{"From_User_ID":"u1","MESSAGE_TYPE":1,"item_list":[{"TYPE":1,"Text_Item":{"TEXT":"hi"}}],"extra":5}],"Get_Updates_Buf":"c9"})",
      r));
  ASSERT_EQ(r.Msgs.size(), 1u);
  EXPECT_EQ(r.Msgs[0].FromUserID, "u1");
  EXPECT_EQ(r.Msgs[0].MessageType, 1);
  ASSERT_TRUE(r.Msgs[0].ItemList[0].Text);
  EXPECT_EQ(r.Msgs[0].ItemList[0].Text->Text, "hi");
  EXPECT_EQ(r.GetUpdatesBuf, "c9");

  // The wrong value sits at a different depth each time: the top level, a message, an item's text.
  // 1.5 fails because "ret" is an integer and is not rounded. A new record per round keeps one
  // text from leaning on what another left behind.
  for (const char* bad : {R"({"ret":"0"})", R"({"msgs":{}})", R"({"msgs":[{"message_type":"1"}]})",
                          R"({"msgs":[{"item_list":[{"type":1,"text_item":{"text":5}}]}]})",
                          R"({"ret":1.5})", "not json"}) {
    getUpdatesResp x;
    EXPECT_TRUE(json::Unmarshal(bad, x)) << bad;
  }
}

// ---- Construction and identifiers ---------------------------------------------

TEST(LinkClient, BaseURLs) {
  struct Case {
    std::string base;
    bool loopbackAllowed;
    std::string want;
  };
  const Case cases[] = {
      {"https://relay.example", false, "https://relay.example"},
      {"https://relay.example/", false, "https://relay.example"},
      {"https://relay.example///", false, "https://relay.example"},
      {"", false, kDefaultBaseURL},
      {"/", false, kDefaultBaseURL},
      // The bot token must not travel in the clear.
      {"http://relay.example", false, kDefaultBaseURL},
      {"http://127.0.0.1:9/", false, kDefaultBaseURL},
      {"http://127.0.0.1:9/", true, "http://127.0.0.1:9"},
      {"http://localhost:9", true, kDefaultBaseURL},
      {"ftp://relay.example", false, kDefaultBaseURL},
      {"https://user:pw@relay.example", false, kDefaultBaseURL},
      {" https://relay.example", false, kDefaultBaseURL},
  };
  for (const Case& c : cases) {
    // Has to be set before NewClient, because the credentials' base URL is accepted or dropped at
    // construction.
    http::SetAllowLoopbackForTesting(c.loopbackAllowed);
    Client client = NewClient({kToken, kBot, c.base, ""});
    EXPECT_EQ(client.BaseURL(), c.want) << c.base;
    EXPECT_EQ(client.BotID(), kBot);
    // SecureBaseURL gets the base as written, slashes included, and has to agree with what the
    // client kept. No accepted row names the default relay, so a result different from the default
    // means that the base was taken.
    EXPECT_EQ(SecureBaseURL(c.base), c.want != kDefaultBaseURL) << c.base;
  }
  http::SetAllowLoopbackForTesting(false);
  // The default given through an option loses its trailing slash too, like a base URL from the
  // credentials.
  Client other = NewClient({kToken, kBot, "", ""}, {WithDefaultBaseURL("https://other.example/")});
  EXPECT_EQ(other.BaseURL(), "https://other.example");
}

TEST(LinkClient, IdentifiersHaveTheirForms) {
  // Both identifiers are random, so their form is checked over twenty rounds. A UIN is the Base64
  // of a decimal number without leading zeros, where a lone "0" is allowed, and at most
  // 4294967295, the largest 32-bit value.
  for (int i = 0; i < 20; i++) {
    std::string uin = generateUIN();
    auto decimal = base64::StdDecode(uin);
    ASSERT_TRUE(decimal) << uin;
    ASSERT_FALSE(decimal->empty());
    EXPECT_TRUE(decimal->size() == 1 || (*decimal)[0] != '0') << *decimal;
    EXPECT_LE(std::stoull(*decimal), 0xffffffffull) << *decimal;

    std::string id = newClientID();
    ASSERT_TRUE(str::HasPrefix(id, "norvel-")) << id;
    // Seven is the length of "norvel-"; the 32 hex digits after it make 39 characters, the length
    // SendMessageBodiesAndClientIDs expects of a fresh id.
    std::string hex = id.substr(7);
    EXPECT_EQ(hex.size(), 32u) << id;
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(newClientID(), newClientID());
  // The UIN is part of the client's state and is not drawn again per request, so two reads give
  // the same text. Empty credentials are enough to build a client.
  Client c = NewClient({});
  EXPECT_EQ(c.UIN(), c.UIN());
}

// ---- Against the relay ----------------------------------------------------------

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake speaks plain http on 127.0.0.1. Without the allowance its base URL would be dropped
    // from the credentials and the calls refused before they were sent, so it is turned on before
    // a test builds its client.
    http::SetAllowLoopbackForTesting(true);
    relay.Start();
    relay.AddBot(kToken, kBot);
  }
  void TearDown() override {
    relay.Release();
    relay.Stop();
    http::SetAllowLoopbackForTesting(false);
  }
  // Points both the relay and the media CDN at the fake. The same options serve the calls that
  // have no client, such as FetchQRCode and DownloadImage. Without a logger the option is left
  // out, and the default that discards lines stays.
  Options options(std::shared_ptr<Logger> logger = nullptr) {
    Options o = {WithDefaultBaseURL(relay.BaseURL()), WithCDNBaseURL(relay.CDNBaseURL())};
    if (logger) o.push_back(WithLogger(logger));
    return o;
  }
  // Each use builds a new client with a UIN of its own, so a test that compares UINs has to keep
  // one client for its calls.
  Client client() { return NewClient({kToken, kBot, relay.BaseURL(), "owner"}, options()); }

  fake::WeChatRelay relay;
};

TEST_F(Relay, PostsCarryTheFourHeadersAndOneUINPerClient) {
  Client c = client();
  relay.Push(kToken, fake::WeChatText("u1", "hi", "ctx-1"));
  // Without a ticket SendTyping would stop after getconfig, and the sendtyping request would be
  // missing from the calls checked below.
  relay.SetTypingTicket("u1", "ticket-1");
  Updates u = c.GetUpdates(Context::Background(), "");
  ASSERT_FALSE(u.Err) << u.Err.Message();
  ASSERT_FALSE(c.SendMessage(Context::Background(), "u1", "ctx-1", "", "hello"));
  ASSERT_FALSE(c.SendTyping(Context::Background(), "u1", "ctx-1"));

  auto calls = relay.Calls();
  // Three client calls make four requests, because SendTyping first asks getconfig for a ticket
  // and then posts sendtyping.
  ASSERT_EQ(calls.size(), 4u);
  for (auto call : calls) {
    EXPECT_EQ(call.method, "POST") << call.endpoint;
    EXPECT_EQ(call.fault, "") << call.endpoint;
    EXPECT_EQ(call.headers["content-type"], "application/json");
    EXPECT_EQ(call.headers["authorizationtype"], "ilink_bot_token");
    EXPECT_EQ(call.headers["authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ(call.uin, c.UIN()) << call.endpoint;
    EXPECT_EQ(call.body["base_info"], JSON({{"channel_version", "1.0.3"}})) << call.endpoint;
  }
  EXPECT_EQ(calls[0].endpoint, "getupdates");
  EXPECT_EQ(calls[1].endpoint, "sendmessage");
  EXPECT_EQ(calls[2].endpoint, "getconfig");
  EXPECT_EQ(calls[3].endpoint, "sendtyping");
}

TEST_F(Relay, SendMessageBodiesAndClientIDs) {
  Client c = client();
  struct Case {
    std::string given;
    bool fresh;  // a new "norvel-" id expected
  };
  // A blank id counts as missing and is replaced, but an id with other characters goes out exactly
  // as given: " mine-2 " keeps its spaces.
  const Case cases[] = {{"", true}, {"  \t", true}, {"mine-1", false}, {" mine-2 ", false}};
  for (const Case& k : cases) {
    ASSERT_FALSE(c.SendMessage(Context::Background(), "u1", "ctx-9", k.given, "hello")) << k.given;
  }
  auto sent = relay.Sent(kToken);
  ASSERT_EQ(sent.size(), std::size(cases));
  // The messages come back in the order they were sent, which is what lets sent[i] be held against
  // cases[i].
  for (size_t i = 0; i < sent.size(); i++) {
    const JSON& m = sent[i];
    EXPECT_EQ(m.size(), 7u) << m.dump();
    EXPECT_EQ(m["from_user_id"], kBot);
    EXPECT_EQ(m["to_user_id"], "u1");
    EXPECT_EQ(m["message_type"], 2);
    EXPECT_EQ(m["message_state"], 2);
    EXPECT_EQ(m["context_token"], "ctx-9");
    EXPECT_EQ(m["item_list"], JSON::parse(R"([{"type":1,"text_item":{"text":"hello"}}])"));
    std::string id = m["client_id"];
    if (cases[i].fresh) {
      EXPECT_TRUE(str::HasPrefix(id, "norvel-") && id.size() == 39) << id;
    } else {
      EXPECT_EQ(id, cases[i].given);
    }
  }
  // The answer arrives with a good HTTP status, so the failure can be seen only in "ret". The
  // error must name the endpoint, the code and the relay's own words.
  relay.Script("sendmessage", fake::RelayAnswer::JSON({{"ret", -2}, {"errmsg", "too fast"}}));
  EXPECT_EQ(c.SendMessage(Context::Background(), "u1", "ctx-9", "", "x").Message(),
            "sendmessage ret=-2 errmsg=too fast");
}

TEST_F(Relay, SendTypingAsksForATicketFirst) {
  Client c = client();
  using A = fake::RelayAnswer;
  struct Case {
    const char* name;
    std::string ticket;                     // the relay's ticket for the user
    std::vector<std::pair<std::string, A>> script;
    std::string err;
    size_t typingCalls;
  };
  // The ticket decides, not the "ret" of getconfig: a refusal with ret 5 that still carries "tk-2"
  // leads to a sendtyping call, while an answer without a ticket ends the call quietly with no
  // error. An HTTP failure of getconfig stops before sendtyping, and the endpoint's name in front
  // of the error tells the two steps apart.
  const std::vector<Case> cases = {
      {"no ticket", "", {}, "", 0},
      {"ticket", "tk-1", {}, "", 1},
      {"config refused but ticket given", "",
       {{"getconfig", A::JSON({{"ret", 5}, {"typing_ticket", "tk-2"}})}}, "", 1},
      {"config failed", "tk-1", {{"getconfig", A::Status(500, "down")}}, "getconfig: HTTP 500: down", 0},
      {"typing failed", "tk-1", {{"sendtyping", A::Status(503, "busy")}}, "sendtyping: HTTP 503: busy", 1},
      {"typing refused", "tk-1", {{"sendtyping", A::JSON({{"ret", 2}, {"errmsg", "no"}})}},
       "sendtyping ret=2 errmsg=no", 1},
  };
  for (const Case& k : cases) {
    // Set in each round, also to empty, because the fake is shared by all cases and would
    // otherwise go on with the ticket of the round before.
    relay.SetTypingTicket("u1", k.ticket);
    for (const auto& [endpoint, answer] : k.script) relay.Script(endpoint, answer);
    // The recorded calls pile up over the cases, so the counts are taken before the call and
    // compared as differences.
    size_t before = relay.Calls("sendtyping").size();
    size_t configs = relay.Calls("getconfig").size();
    // The first case alone sends an empty context token. The two checks after the loop depend on
    // that order: getconfig call 0 must lack the key, call 1 must carry "ctx-1".
    Error e = c.SendTyping(Context::Background(), "u1", k.name == std::string("no ticket") ? "" : "ctx-1");
    EXPECT_EQ(e.Message(), k.err) << k.name;
    auto typing = relay.Calls("sendtyping");
    ASSERT_EQ(typing.size() - before, k.typingCalls) << k.name;
    auto config = relay.Calls("getconfig");
    ASSERT_EQ(config.size(), configs + 1) << k.name;
    EXPECT_EQ(config.back().body["ilink_user_id"], "u1");
    if (k.typingCalls == 1 && k.err.empty()) {
      EXPECT_EQ(typing.back().body["status"], 1) << k.name;
      EXPECT_EQ(typing.back().body["ilink_user_id"], "u1") << k.name;
      // Checked just for being present, since the ticket differs by case: "tk-1" from the fake's
      // setting, "tk-2" from the scripted refusal.
      EXPECT_FALSE(typing.back().body["typing_ticket"].get<std::string>().empty()) << k.name;
    }
  }
  // An empty context token is left out of getconfig.
  EXPECT_FALSE(relay.Calls("getconfig")[0].body.contains("context_token"));
  EXPECT_EQ(relay.Calls("getconfig")[1].body["context_token"], "ctx-1");
}

TEST_F(Relay, HostileAndFailingPollAnswers) {
  Client c = client();
  using A = fake::RelayAnswer;
  struct Case {
    const char* name;
    A answer;
    std::string errPrefix;  // empty: success
    int64_t timeoutMs;
    std::string cursor;  // the cursor returned
  };
  // The answer is read up to 1048576 bytes. One byte more is cut off and shows up as JSON that
  // ends too early, not as an error about size. A failed poll gives back the cursor it was called
  // with, and a refusal also passes on the relay's time-out. A success without a cursor gives an
  // empty one; keeping the older cursor is then the monitor's work.
  const std::vector<Case> cases = {
      {"exactly 1 MiB", A::Oversize(1 << 20), "", 0, ""},
      {"one byte over 1 MiB", A::Oversize((1 << 20) + 1), "unexpected end of JSON input", 0, "given"},
      {"not JSON", A::Raw("<html>gateway</html>"), "invalid character", 0, "given"},
      {"wrong type", A::JSON({{"ret", "0"}}), "json: cannot unmarshal", 0, "given"},
      {"wrong nested type", A::JSON({{"msgs", {{{"item_list", "x"}}}}}), "json: cannot unmarshal", 0, "given"},
      {"error status", A::Status(500, "relay down"), "HTTP 500: relay down", 0, "given"},
      {"refused", A::JSON({{"ret", -14}, {"errmsg", "session timeout"}, {"longpolling_timeout_ms", 35000}}),
       "getupdates ret=-14 errmsg=session timeout", 35000, "given"},
      {"cut", A::Cut(), "read response: ", 0, "given"},
      {"redirect not followed", A::Redirect("/ilink/bot/getupdates"), "HTTP 302: ", 0, "given"},
      {"no ret is success", A::JSON({{"msgs", JSON::array()}, {"longpolling_timeout_ms", 100}}), "", 100, ""},
  };
  for (const Case& k : cases) {
    relay.Script("getupdates", k.answer);
    size_t before = relay.Calls("getupdates").size();
    Updates u = c.GetUpdates(Context::Background(), "given");
    // The scripted redirect points at getupdates itself, so following it would count as a second
    // call. The same check shows that GetUpdates does not try again by itself.
    EXPECT_EQ(relay.Calls("getupdates").size(), before + 1) << k.name;
    if (k.errPrefix.empty()) {
      EXPECT_FALSE(u.Err) << k.name << ": " << u.Err.Message();
    } else {
      ASSERT_TRUE(u.Err) << k.name;
      EXPECT_TRUE(str::HasPrefix(u.Err.Message(), k.errPrefix)) << k.name << ": " << u.Err.Message();
      EXPECT_TRUE(u.Msgs.empty()) << k.name;
      EXPECT_EQ(u.Err.Message().find(kToken), std::string::npos) << k.name;
    }
    EXPECT_EQ(u.TimeoutMs, k.timeoutMs) << k.name;
    EXPECT_EQ(u.Cursor, k.cursor) << k.name;
  }
}

TEST_F(Relay, CancellingTheCallerEndsAStalledCall) {
  Client c = client();
  // This answer does not complete, so the send can end early only through the cancellation.
  relay.Script("sendmessage", fake::RelayAnswer::Stall());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling waits until the relay has the request, so that a running call is interrupted and
  // not one still to start. The cancel function is captured by an initializer because a structured
  // binding could not be captured directly before C++20. The 60 seconds only bound a run that goes
  // wrong.
  Task t = Spawn("cancel", [&, cancel = cancel] {
    relay.WaitForCalls("sendmessage", 1, 60s);
    cancel();
  });
  Error e = c.SendMessage(ctx, "u1", "ctx", "", "x");
  t.Join();
  // The error must still be recognisable as the caller's cancellation, apart from the deadline
  // that the call sets for itself.
  EXPECT_TRUE(e.Is(Canceled())) << e.Message();
}

TEST_F(Relay, TheTokenTravelsOnlyOverHTTPS) {
  http::SetAllowLoopbackForTesting(false);
  // Even when the default relay itself is plain http, nothing is sent.
  Client c = NewClient({kToken, kBot, relay.BaseURL(), ""}, options());
  // The credentials' http address is dropped, but the default relay from the options is the same
  // address and is taken unchecked. The base URL therefore looks accepted, and the refusal has to
  // come from the call itself.
  EXPECT_EQ(c.BaseURL(), relay.BaseURL());
  Updates u = c.GetUpdates(Context::Background(), "");
  EXPECT_EQ(u.Err.Message(), "wechatlink: the relay address must be https");
  EXPECT_TRUE(c.SendMessage(Context::Background(), "u", "c", "", "x"));
  EXPECT_TRUE(FetchQRCode(Context::Background(), options()).error());
  EXPECT_TRUE(relay.Calls().empty());
}

TEST(LinkClientTLS, SpeaksVerifiedTLSToTheRelay) {
  fake::TempDir dir("norvel-wechat-tls");
  fake::Certs certs(dir.path());
  auto pair = certs.Issue("127.0.0.1", {"IP:127.0.0.1"});
  fake::WeChatRelay relay;
  relay.StartTLS(pair.cert, pair.key);
  relay.AddBot(kToken, kBot);
  Client c = NewClient({kToken, kBot, relay.BaseURL(), ""});
  EXPECT_EQ(c.BaseURL(), relay.BaseURL());
  relay.Push(kToken, fake::WeChatText("u1", "over tls", "ctx"));
  // The test CA is not trusted yet, so the handshake must fail; the phase below shows that it was
  // TLS and not the connection that failed. The message pushed before stays at the relay for the
  // second poll.
  Updates refused = c.GetUpdates(Context::Background(), "");
  ASSERT_TRUE(refused.Err);
  const auto* d = refused.Err.As<http::TransportError>();
  ASSERT_NE(d, nullptr) << refused.Err.Message();
  EXPECT_EQ(d->phase, http::TransportError::Phase::TLS);

  // The client built before this line succeeds afterwards, so trust is looked up when a call is
  // made and not fixed at construction.
  ASSERT_FALSE(http::SetExtraCAFile(certs.caFile()));
  Updates u = c.GetUpdates(Context::Background(), "");
  ASSERT_FALSE(u.Err) << u.Err.Message();
  ASSERT_EQ(u.Msgs.size(), 1u);
  relay.Stop();
  // The extra CA holds for the whole process, so it is taken out again for the tests that follow.
  ASSERT_FALSE(http::SetExtraCAFile(""));
}

TEST_F(Relay, SignInWalksTheScriptedStates) {
  // The space and the "&" make the value need escaping: pasted raw into the query, it would be
  // split into two parameters.
  relay.SetQRCode("qr 1&x", "https://liteapp.weixin.qq.com/q/abc");
  // One state is given out per poll, in this order. The upper-case "CONFIRMED" has to arrive
  // unchanged, since the client passes the state on as written and leaves the comparing to its
  // caller.
  relay.ScriptQRStates({{"wait"},
                        {"scaned"},
                        {"CONFIRMED", "tok-new", "bot-new", "https://relay2.example", "owner@im"}});
  auto qr = FetchQRCode(Context::Background(), options());
  ASSERT_TRUE(qr.ok()) << qr.error().Message();
  EXPECT_EQ(qr->QRCode, "qr 1&x");
  EXPECT_EQ(qr->QRCodeURL, "https://liteapp.weixin.qq.com/q/abc");
  auto get = relay.Calls("get_bot_qrcode");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].query["bot_type"], "3");
  // There is no bot token yet during a sign-in, so the request must go out without an
  // authorization header.
  EXPECT_TRUE(get[0].headers.find("authorization") == get[0].headers.end());

  std::vector<std::string> states;
  QRStatusResult last;
  for (int i = 0; i < 3; i++) {
    auto st = PollQRStatus(Context::Background(), qr->QRCode, options());
    ASSERT_TRUE(st.ok()) << st.error().Message();
    states.push_back(st->Status);
    last = *st;
  }
  EXPECT_EQ(states, (std::vector<std::string>{"wait", "scaned", "CONFIRMED"}));
  EXPECT_EQ(last.BotToken, "tok-new");
  EXPECT_EQ(last.ILinkBotID, "bot-new");
  EXPECT_EQ(last.BaseURL, "https://relay2.example");
  EXPECT_EQ(last.ILinkUserID, "owner@im");
  // The qrcode went as one escaped query value.
  for (auto call : relay.Calls("get_qrcode_status")) EXPECT_EQ(call.query["qrcode"], "qr 1&x");

  using A = fake::RelayAnswer;
  struct Case {
    const char* endpoint;
    A answer;
    std::string err;
  };
  // Fetching puts "fetch QR code: " before a status error, while polling gives the bare "HTTP 404:
  // gone". Only the prefix is compared, which leaves the parser's own wording after "parse status:
  // " open.
  const std::vector<Case> failures = {
      {"get_bot_qrcode", A::Status(500, "no"), "fetch QR code: HTTP 500: no"},
      {"get_bot_qrcode", A::Raw("{"), "parse QR response: "},
      {"get_bot_qrcode", A::JSON({{"qrcode", 5}}), "parse QR response: "},
      {"get_qrcode_status", A::Status(404, "gone"), "HTTP 404: gone"},
      {"get_qrcode_status", A::Raw("[oops"), "parse status: "},
  };
  for (const Case& k : failures) {
    relay.Script(k.endpoint, k.answer);
    Error e = std::string(k.endpoint) == "get_bot_qrcode"
                  ? FetchQRCode(Context::Background(), options()).error()
                  : PollQRStatus(Context::Background(), "qr", options()).error();
    EXPECT_TRUE(str::HasPrefix(e.Message(), k.err)) << k.endpoint << ": " << e.Message();
  }
  // Empty values are passed on.
  relay.Script("get_bot_qrcode", A::JSON(JSON::object()));
  // An answer without any fields still counts as success, so it is the caller who has to look
  // whether a code came.
  auto empty = FetchQRCode(Context::Background(), options());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->QRCode, "");
}

// ---- Monitor -----------------------------------------------------------------

class MonitorTest : public Relay {
 protected:
  // Runs the monitor on a task of its own until it ends.
  void run(MessageHandler handler, std::function<bool(const Context&, Duration)> wait = nullptr,
           std::function<void(Monitor&)> setup = nullptr) {
    // Run is called directly below, so this function returns only once the loop has ended. A test
    // must have arranged that end: eight scripted failures, or a cancel from the handler, a hook,
    // the wait or another task. By then result holds the error, and waits and lines are complete.
    Monitor m = NewMonitor(client(), std::move(handler), {WithLogger(lines.logger())});
    if (setup) setup(m);
    if (!wait) {
      // Records the wait without sleeping and reports the time as passed unless the context has
      // ended. The back-off of a full run of failures, 1+2+4+8+16+30+30 = 91 seconds, thus costs
      // no time.
      wait = [this](const Context& c, Duration d) {
        waits.push_back(d);
        return !c.Done();
      };
    }
    m.SetWaitForTesting(std::move(wait));
    result = m.Run(ctx);
  }
  // The waits as whole seconds.
  std::vector<int64_t> seconds() const {
    std::vector<int64_t> s;
    for (Duration d : waits) s.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return s;
  }
  // Queues n answers of HTTP 500. Scripted answers are used up one per poll and go before the
  // relay's own, so a test can line up failures first and real messages after them.
  void fail(int n) {
    for (int i = 0; i < n; i++) relay.Script("getupdates", fake::RelayAnswer::Status(500, "down"));
  }

  // Read by run() when it starts the loop. Tests with several cases put a new context and cancel
  // function here for each, because a cancelled context cannot be used again.
  Context ctx;
  CancelFunc cancel;
  Lines lines;
  // One entry for each failed poll that is followed by another try; the failure that ends the run
  // adds none.
  std::vector<Duration> waits;
  Error result;

  void SetUp() override {
    // The override hides the base version, so the relay has to be started by this explicit call.
    Relay::SetUp();
    auto [c, f] = WithCancel(Context::Background());
    ctx = c;
    cancel = f;
  }
};

TEST_F(MonitorTest, EightFailuresInARowEndTheRun) {
  fail(8);
  run(nullptr);
  EXPECT_EQ(result.Message(), "长轮询连续失败 8 次：HTTP 500: down");
  // The wait doubles from 1 second; after 16 the next would be 32 and is capped at 30. Eight
  // failures give only seven waits, because the eighth ends the run at once, and its log line says
  // that it gives up instead of naming a next try.
  EXPECT_EQ(seconds(), (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30}));
  auto errors = lines.at("ERROR");
  ASSERT_EQ(errors.size(), 8u);
  EXPECT_EQ(errors[0], "getUpdates 失败（第 1 次）: HTTP 500: down, 1s 后重试");
  EXPECT_EQ(errors[6], "getUpdates 失败（第 7 次）: HTTP 500: down, 30s 后重试");
  EXPECT_EQ(errors[7], "getUpdates 连续失败 8 次，放弃：HTTP 500: down");
  auto all = lines.all();
  EXPECT_EQ(all.front(), "INFO 长轮询监听启动");
  EXPECT_EQ(all.back(), "INFO 长轮询监听已退出");
  for (const auto& l : all) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST_F(MonitorTest, SevenFailuresThenASuccessStartOver) {
  fail(7);
  relay.Script("getupdates", fake::RelayAnswer::JSON({{"ret", 0}, {"longpolling_timeout_ms", 35000}}));
  fail(1);
  // Seven waits belong to the first failures and the eighth to the failure after the success.
  // Cancelling there and then sleeping on the ended context returns false at once, which ends the
  // run without an error.
  run(nullptr, [this](const Context& c, Duration d) {
    waits.push_back(d);
    if (waits.size() == 8) {
      cancel();
      return Sleep(c, d);
    }
    return true;
  });
  EXPECT_FALSE(result) << result.Message();
  // The last wait is 1 second again and not 30: one answered poll resets both the count of
  // failures and the back-off.
  EXPECT_EQ(seconds(), (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 1}));
  auto info = lines.at("INFO");
  EXPECT_NE(std::find(info.begin(), info.end(), "长轮询已恢复（失败 7 次之后）"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "长轮询握手成功 (timeout_ms=35000, msgs=0)"), info.end());
  EXPECT_EQ(info.back(), "长轮询监听已退出");
}

TEST_F(MonitorTest, CursorsSurviveEmptyAndFailedPolls) {
  relay.Push(kToken, fake::WeChatText("u1", "first", "ctx-1"));
  std::vector<std::string> texts;
  // The handler runs on the loop's own task between two polls, so what it scripts here is what the
  // next polls meet. The first poll gives "first" and "cur-1", the second an empty cursor, the
  // third fails, and the fourth brings "second".
  run([&](const Message& m) {
    texts.push_back(m.Text);
    if (texts.size() == 1) {
      // The next polls: an empty cursor, then a failure, then the relay.
      relay.Script("getupdates", fake::RelayAnswer::JSON({{"ret", 0}, {"get_updates_buf", ""}}));
      fail(1);
      relay.Push(kToken, fake::WeChatText("u1", "second", "ctx-2"));
    } else {
      cancel();
    }
  });
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
  auto polls = relay.Calls("getupdates");
  ASSERT_EQ(polls.size(), 4u);
  ASSERT_TRUE(polls[0].body.contains("get_updates_buf"));
  EXPECT_EQ(polls[0].body["get_updates_buf"], "");
  // Neither the empty cursor nor the failure may replace "cur-1". A failure drops a cursor only
  // when it was handed in through Resume and the first poll with it fails; this one was gained
  // during the run.
  for (size_t i = 1; i < polls.size(); i++) EXPECT_EQ(polls[i].body["get_updates_buf"], "cur-1") << i;
  EXPECT_EQ(seconds(), (std::vector<int64_t>{1}));
  for (auto call : polls) EXPECT_EQ(call.uin, polls[0].uin);
}

// A cursor kept from an earlier run is carried by the first poll, and each
// poll that moves the cursor or brings messages says where the next one
// starts; a kept cursor whose first poll fails is dropped.
TEST_F(MonitorTest, AKeptCursorStartsThePollsAndEveryMoveIsReported) {
  using Kept = std::vector<std::pair<std::string, bool>>;
  // Both cases use this relay and run in order. In the second case the empty cursor brings "new"
  // alone and not the older message, which rests on the polls that the first case already made.
  relay.Push(kToken, fake::WeChatText("u1", "handled before", "c1"));
  relay.Push(kToken, fake::WeChatText("u1", "new", "c2"));
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string kept;
    std::vector<std::string> carried;  // by the polls in turn
    std::vector<std::string> texts;
    Kept reported;
  };
  // In the first case the scripted answer moves "cur-0" to "cur-1" without messages, so the move
  // is reported with false; the next poll carries "cur-1", brings "new" and reports "cur-2" with
  // true. In the second the failed poll reports nothing, and the next one starts over with an
  // empty cursor.
  const Case cases[] = {
      {"taken",
       [&] {
         relay.Script("getupdates",
                      fake::RelayAnswer::JSON({{"ret", 0}, {"get_updates_buf", "cur-1"}}));
       },
       "cur-0",
       {"cur-0", "cur-1"},
       {"new"},
       {{"cur-1", false}, {"cur-2", true}}},
      {"its first poll failing",
       [&] { fail(1); },
       "cur-2",
       {"cur-2", ""},
       {"new"},
       {{"cur-2", true}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto [c, f] = WithCancel(Context::Background());
    ctx = c;
    cancel = f;
    size_t polls = relay.Calls("getupdates").size();
    k.script();
    std::vector<std::string> texts;
    Kept reported;
    run([&](const Message& m) { texts.push_back(m.Text); }, nullptr,
        [&](Monitor& m) {
          m.Resume(k.kept);
          // The run is cancelled from this hook and not from the handler, so that the report of
          // the last poll is certain to be recorded. It comes after that poll's messages were
          // handed on, and no further poll may follow.
          m.OnCursor([&](const std::string& cursor, bool delivered) {
            reported.emplace_back(cursor, delivered);
            if (delivered) cancel();
          });
        });
    EXPECT_FALSE(result) << result.Message();
    EXPECT_EQ(texts, k.texts);
    EXPECT_EQ(reported, k.reported);
    auto calls = relay.Calls("getupdates");
    std::vector<std::string> carried;
    // Starts behind the polls of earlier cases. The "?" stands for a request without the key,
    // which would otherwise look like an empty cursor.
    for (size_t i = polls; i < calls.size(); i++)
      carried.push_back(calls[i].body.value("get_updates_buf", "?"));
    EXPECT_EQ(carried, k.carried);
  }
}

TEST_F(MonitorTest, CancellationEndsTheRunWithoutAnError) {
  struct Case {
    const char* name;
    bool duringWait;
  };
  // The wait first: a poll cancelled on the client side stays held at the
  // relay until it stops.
  for (const Case& k : {Case{"during a wait", true}, Case{"during a poll", false}}) {
    auto [c, f] = WithCancel(Context::Background());
    ctx = c;
    cancel = f;
    // The captured lines run on through both cases, so the errors are counted from here; the waits
    // are cleared instead.
    size_t errorsBefore = lines.at("ERROR").size();
    waits.clear();
    Task canceller;
    if (k.duringWait) {
      fail(1);
    } else {
      // Cancels only when the relay is holding a poll, which puts the cancellation in the middle
      // of a request. The function goes in as a copy, so the task does not touch the member
      // cancel.
      canceller = Spawn("cancel", [this, stop = f] {
        relay.WaitForHeldPolls(1, 60s);
        stop();
      });
    }
    run(nullptr, [this](const Context& c, Duration d) {
      waits.push_back(d);
      cancel();
      return Sleep(c, d);
    });
    if (canceller.Joinable()) canceller.Join();
    EXPECT_FALSE(result) << k.name << ": " << result.Message();
    // A poll ended by the caller is not a failure: it leads to no wait and no ERROR line. The case
    // that cancels during a wait has one of each, from the scripted failure before it.
    EXPECT_EQ(waits.size(), k.duringWait ? 1u : 0u) << k.name;
    EXPECT_EQ(lines.at("ERROR").size() - errorsBefore, k.duringWait ? 1u : 0u) << k.name;
    EXPECT_EQ(lines.all().back(), "INFO 长轮询监听已退出") << k.name;
  }
}

TEST_F(MonitorTest, UserMessagesWithContentReachTheHandlerInOrder) {
  // Builds one text item in its wire form. The quoting items below take such an item and add a
  // "ref_msg" to it.
  auto text = [](const std::string& t) { return JSON{{"type", 1}, {"text_item", {{"text", t}}}}; };
  JSON quote = text("reply");
  quote["ref_msg"] = {{"message_item", text("original")}, {"title", "t"}};
  JSON voiceQuote = text("listen");
  voiceQuote["ref_msg"] = {{"message_item", {{"type", 3}, {"voice_item", {{"playtime", 3}}}}}};
  JSON image = {{"type", 2}, {"image_item", {{"url", "https://img.example/a.jpg"}}}};
  JSON imageQuote = text("see this");
  imageQuote["ref_msg"] = {{"message_item", image}};
  // Seven messages are pushed and five reach the handler. The first is not a user message and the
  // third holds only white space, so each leaves a DEBUG line instead; the video, the three quotes
  // and "last" become got[0] to got[4].
  relay.Push(kToken, fake::WeChatMessage("bot", JSON::array({text("from the bot")}), "c0", 2));
  relay.Push(kToken, fake::WeChatMessage("u1", JSON::array({{{"type", 5}, {"video_item", JSON::object()}}}), "c1"));
  relay.Push(kToken, fake::WeChatMessage("u1", JSON::array({text("  \n ")}), "c2"));
  relay.Push(kToken, fake::WeChatMessage("u2", JSON::array({quote}), "c3"));
  relay.Push(kToken, fake::WeChatMessage("u2", JSON::array({voiceQuote}), "c4"));
  relay.Push(kToken, fake::WeChatMessage("u3", JSON::array({imageQuote}), "c5"));
  relay.Push(kToken, fake::WeChatText("u3", "last", "c6"));

  std::vector<Message> got;
  run([&](const Message& m) {
    got.push_back(m);
    if (m.Text == "last") cancel();
  });
  EXPECT_FALSE(result) << result.Message();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].FromUserID, "u1");
  EXPECT_EQ(got[0].Text, "[一段视频，暂不支持查看]");
  EXPECT_EQ(got[0].ContextToken, "c1");
  // A quoted text follows on a line of its own behind a quote mark, and its title "t" is not
  // shown. A quoted voice message without text gives only its placeholder line, and a quoted
  // picture joins the message's own pictures.
  EXPECT_EQ(got[1].Text, "reply\n（引用）original");
  EXPECT_EQ(got[2].Text, "listen\n[一段语音，微信没有转出文字]");
  EXPECT_EQ(got[3].Text, "see this");
  ASSERT_EQ(got[3].Images.size(), 1u);
  EXPECT_EQ(got[3].Images[0].URL, "https://img.example/a.jpg");
  EXPECT_EQ(got[4].ContextToken, "c6");
  auto info = lines.at("INFO");
  EXPECT_NE(std::find(info.begin(), info.end(), "长轮询握手成功 (timeout_ms=35000, msgs=7)"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "收到 7 条消息"), info.end());
  EXPECT_EQ(lines.at("DEBUG"), (std::vector<std::string>{"跳过非用户消息 type=2", "跳过没有内容的消息"}));
}

TEST(Content, ItemsBecomeLinesPicturesAndFiles) {
  // Uses EXPECT and not ASSERT, because GoogleTest's ASSERT macros work only in functions that
  // return void.
  auto items = [](const char* text) {
    std::vector<MessageItem> v;
    EXPECT_FALSE(json::Unmarshal(text, v)) << text;
    return v;
  };
  struct Case {
    const char* name;
    const char* items;
    std::string text;
    size_t images, files;
  };
  // Text keeps its outer spaces, voice text is trimmed, and blank text gives no line. A voice or
  // image item without its record is skipped together with its quote, yet an item of the unlisted
  // type 9 still has its quote read. A file counts as soon as "media" is there, even when empty;
  // whether it has an address is for the download to find out.
  const Case cases[] = {
      {"text kept as sent", R"([{"type":1,"text_item":{"text":"  hi  "}}])", "  hi  ", 0, 0},
      {"blank text", R"([{"type":1,"text_item":{"text":" "}},{"type":1}])", "", 0, 0},
      {"voice trimmed", R"([{"type":3,"voice_item":{"text":" said \n"}}])", "said", 0, 0},
      {"voice without record skipped with its quote",
       R"([{"type":3,"ref_msg":{"message_item":{"type":1,"text_item":{"text":"q"}}}}])", "", 0, 0},
      {"image without record skipped with its quote",
       R"([{"type":2,"ref_msg":{"message_item":{"type":1,"text_item":{"text":"q"}}}}])", "", 0, 0},
      {"image without address", R"([{"type":2,"image_item":{"aeskey":"00"}}])", "", 0, 0},
      {"image on the CDN", R"([{"type":2,"image_item":{"media":{"encrypt_query_param":"p"}}}])", "", 1, 0},
      {"file without media", R"([{"type":4,"file_item":{"file_name":"a.txt"}}])", "", 0, 0},
      {"quoted file", R"([{"type":1,"text_item":{"text":"t"},"ref_msg":{"message_item":{"type":4,"file_item":{"file_name":"a.txt","media":{}}}}}])",
       "t", 0, 1},
      {"quoted video", R"([{"type":9,"ref_msg":{"message_item":{"type":5}}}])", "[一段视频，暂不支持查看]", 0, 0},
      {"two lines", R"([{"type":1,"text_item":{"text":"a"}},{"type":3,"voice_item":{}}])",
       "a\n[一段语音，微信没有转出文字]", 0, 0},
  };
  for (const Case& c : cases) {
    Content got = extractContent(items(c.items));
    EXPECT_EQ(got.Text, c.text) << c.name;
    EXPECT_EQ(got.Images.size(), c.images) << c.name;
    EXPECT_EQ(got.Files.size(), c.files) << c.name;
  }
  Content file = extractContent(items(
      R"([{"type":4,"file_item":{"file_name":"r.pdf","media":{"encrypt_query_param":"q","aes_key":"k"}}}])"));
  ASSERT_EQ(file.Files.size(), 1u);
  EXPECT_EQ(file.Files[0].Name, "r.pdf");
  EXPECT_EQ(file.Files[0].Media->EncryptQueryParam, "q");
}

TEST(LogLines, FormatsValuesInOrder) {
  // A value already holds its text, so the verb only marks the place: 30 seconds prints as "30s"
  // under "%v". A verb left without a value gives "%!d(MISSING)" and does not fail, as the third
  // line checks.
  EXPECT_EQ(FormatLine("a %d b %v c %s %%", {1, Seconds(30), "x"}), "a 1 b 30s c x %");
  EXPECT_EQ(FormatLine("%v %v %v", {Millis(1500), Millis(250), Error::New("boom")}), "1.5s 250ms boom");
  EXPECT_EQ(FormatLine("%d %d", {7}), "7 %!d(MISSING)");
  // The default logger takes anything.
  nopLogger()->Error("x %d", {1});
}

// ---- Media -------------------------------------------------------------------

TEST(MediaKeys, ParseAESKeyTakesBothForms) {
  const std::string k = key16();
  const std::string hex = ids::Hex(k);
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // empty: gives k
  };
  // After Base64 the length decides: 16 bytes are the key itself, 32 must be hex digits that
  // decode to 16, and 24 fit neither. White space around the text and missing or surplus "=" are
  // tolerated. Thirty-two "z" have the right length but are not hex, and get the same message with
  // their own count.
  const Case cases[] = {
      {"16 bytes padded", base64::StdEncode(k), ""},
      {"16 bytes unpadded", base64::RawStdEncode(k), ""},
      {"32 hex digits padded", base64::StdEncode(hex), ""},
      {"32 hex digits unpadded", base64::RawStdEncode(hex), ""},
      {"upper-case hex", base64::StdEncode(str::ToUpperASCII(hex)), ""},
      {"surrounding white space", "  " + base64::StdEncode(k) + "\n", ""},
      {"extra padding", base64::StdEncode(k) + "=", ""},
      {"24 bytes", base64::StdEncode(std::string(24, 'k')),
       "aes_key 解出来是 24 字节，既不是 16 字节密钥也不是 32 位 hex"},
      {"32 bytes that are not hex", base64::StdEncode(std::string(32, 'z')),
       "aes_key 解出来是 32 字节，既不是 16 字节密钥也不是 32 位 hex"},
      {"not base64", "no*base64", "aes_key 不是 base64：illegal base64 data"},
      {"empty", "", "aes_key 解出来是 0 字节，既不是 16 字节密钥也不是 32 位 hex"},
  };
  for (const Case& c : cases) {
    auto got = parseAESKey(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, k) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

TEST(MediaDecrypt, EveryPaddingByteIsChecked) {
  const std::string k = key16();
  // Padded by the oracle, and whole blocks encrypted as they are.
  auto padded = fake::WeChatEncryptAll(k, {"hello", std::string(16, 'x'), std::string(33, 'y')});
  std::string block(12, 'b');
  // Encrypted without added padding, so the last bytes are exactly those written here. The
  // explicit lengths matter because a string literal would otherwise end at its zero byte. The
  // final bytes 0 and 17 lie outside the valid range of 1 to 16, and the third text ends in 4 but
  // has a 7 among its last four bytes.
  auto raw = fake::WeChatEncryptAll(
      k, {block + std::string("\x04\x04\x04\x00", 4), block + std::string("\x04\x04\x04\x11", 4),
          block + std::string("\x04\x07\x04\x04", 4), std::string(11, 'b') + std::string("\x09\x04\x04\x04\x04", 5),
          std::string(16, '\x10')},
      true);
  ASSERT_FALSE(padded[0].empty() || raw[0].empty()) << "python3-cryptography failed";
  struct Case {
    const char* name;
    std::string data;
    std::string key;
    std::string want;  // or the error
    bool ok;
  };
  const std::string bad = "invalid PKCS7 padding（密钥可能不对）";
  // In "four bytes of four" the last byte is 4, so four bytes go and the 9 before them stays as
  // text. A block of sixteen 16s is padding throughout and leaves nothing. The wrong-key case is
  // steady from run to run because ECB with a fixed key and text always gives the same bytes.
  const Case cases[] = {
      {"short text", padded[0], k, "hello", true},
      {"a whole padding block", padded[1], k, std::string(16, 'x'), true},
      {"three blocks", padded[2], k, std::string(33, 'y'), true},
      {"only padding", raw[4], k, "", true},
      {"four bytes of four", raw[3], k, std::string(11, 'b') + "\x09", true},
      {"last byte 0", raw[0], k, bad, false},
      {"last byte 17", raw[1], k, bad, false},
      {"a wrong middle padding byte", raw[2], k, bad, false},
      {"wrong key", padded[0], "fedcba9876543210", bad, false},
      {"no ciphertext", "", k, "密文长度 0 不是 16 的倍数", false},
      {"17 bytes", padded[1].substr(0, 17), k, "密文长度 17 不是 16 的倍数", false},
      {"15-byte key", padded[0], k.substr(0, 15), "crypto/aes: invalid key size 15", false},
  };
  for (const Case& c : cases) {
    auto got = decryptAESECB(c.data, c.key);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

class Media : public Relay {
 protected:
  // A medium named by its parameter, fetched from the CDN base URL of the options. An empty aesKey
  // means that the media record brings no key.
  MediaInfo onCDN(const std::string& param, const std::string& aesKey = "") {
    MediaInfo m;
    m.EncryptQueryParam = param;
    m.AESKey = aesKey;
    return m;
  }
  // A medium with a complete address of its own and no CDN parameter.
  MediaInfo at(const std::string& fullURL) {
    MediaInfo m;
    m.FullURL = fullURL;
    return m;
  }
};

TEST_F(Media, PicturesAndFilesFromTheCDN) {
  const std::string k = key16();
  const std::string hexKey = ids::Hex(k);
  const std::string cipher = fake::WeChatEncrypt(k, "picture bytes");
  ASSERT_FALSE(cipher.empty());
  // The space, the slash and the plus sign all need escaping in a query; a plus sent as it is
  // would be read back as a space.
  relay.AddMediaBytes("p 1/+x", cipher);
  relay.AddRaw("full", cipher);
  const std::string wrongKey = base64::StdEncode("0000000000000000");

  struct Case {
    const char* name;
    std::function<Result<std::string>()> call;
    std::string want;  // bytes or the error
    bool ok;
  };
  Options o = options();
  // The closures keep copies of the source and the options, because they run later in the loop,
  // when the parameter s is long gone.
  auto img = [&](ImageSource s) { return [s, o] { return DownloadImage(Context::Background(), s, o); }; };
  auto file = [&](FileSource s) { return [s, o] { return DownloadFile(Context::Background(), s, o); }; };
  // The parameter "missing" was not stored at the CDN, so that case passes only if the full URL is
  // trimmed and used first. The image's own hex key goes before the key in its media record. A
  // picture without a key comes back as fetched, whereas a file without one is refused. A
  // malformed key or address fails before anything is decrypted.
  const std::vector<Case> cases = {
      {"media key as Base64 of hex", img({"", onCDN("p 1/+x", base64::StdEncode(hexKey)), ""}), "picture bytes", true},
      {"image key wins", img({"", onCDN("p 1/+x", wrongKey), "  " + hexKey + " "}), "picture bytes", true},
      {"full url first", img({"", MediaInfo{"missing", base64::StdEncode(k), 0, " " + relay.RawURL("full") + " "}, ""}),
       "picture bytes", true},
      {"no key: as fetched", img({"", onCDN("p 1/+x"), ""}), cipher, true},
      {"plain address", img({relay.RawURL("full"), std::nullopt, ""}), cipher, true},
      {"image key not hex", img({"", onCDN("p 1/+x"), "zz" + hexKey.substr(2)}),
       "image_item.aeskey is not a 16-byte hex key", false},
      {"image key too short", img({"", onCDN("p 1/+x"), hexKey.substr(2)}),
       "image_item.aeskey is not a 16-byte hex key", false},
      {"no address", img({"ftp://x/y", std::nullopt, ""}), "图片没有下载地址", false},
      {"upper-case scheme", img({"HTTP://x/y", std::nullopt, ""}), "图片没有下载地址", false},
      {"media without address", img({"", onCDN(""), ""}), "媒体没有下载地址", false},
      {"bad media key", img({"", onCDN("p 1/+x", base64::StdEncode("short")), ""}),
       "aes_key 解出来是 5 字节，既不是 16 字节密钥也不是 32 位 hex", false},
      {"file", file({"a.txt", onCDN("p 1/+x", base64::RawStdEncode(k))}), "picture bytes", true},
      {"file without media", file({"a.txt", std::nullopt}), "文件没有下载地址", false},
      {"file without key", file({"a.txt", onCDN("p 1/+x")}), "文件没有密钥", false},
      {"file with the wrong key", file({"", onCDN("p 1/+x", wrongKey)}), "invalid PKCS7 padding（密钥可能不对）", false},
      {"not an address", img({"", at("http://[::1"), ""}), "create download request: ", false},
  };
  for (const Case& c : cases) {
    auto got = c.call();
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(str::HasPrefix(got.error().Message(), c.want)) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got.error().Message().find(hexKey), std::string::npos) << c.name;
    }
  }
  // The CDN must see the parameter as one value, unescaped back to its original form, and must not
  // get the bot token.
  for (auto call : relay.Calls("download")) {
    EXPECT_EQ(call.query["encrypted_query_param"], "p 1/+x");
    EXPECT_TRUE(call.headers.find("authorization") == call.headers.end());
  }
}

TEST_F(Media, SizeLimitsAndErrorBodies) {
  // 52428800 bytes. A download of exactly this size passes and one byte more is an error of its
  // own, unlike a relay answer, which is cut at its limit and then fails as JSON.
  constexpr size_t kLimit = 50u << 20;
  relay.AddRaw("exact", std::string(kLimit, 'a'));
  relay.AddRaw("over", std::string(kLimit + 1, 'a'));
  auto exact = fetch(Context::Background(), relay.RawURL("exact"));
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(exact->size(), kLimit);
  auto over = fetch(Context::Background(), relay.RawURL("over"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "文件超过 50 MB");

  auto missing = fetch(Context::Background(), relay.RawURL("missing"));
  ASSERT_FALSE(missing.ok());
  std::string prefix = "CDN download HTTP 404: ";
  ASSERT_TRUE(str::HasPrefix(missing.error().Message(), prefix)) << missing.error().Message();
  // The prefix has 23 characters, so the whole message has 535. This needs the fake's 404 body to
  // be at least 512 bytes long.
  EXPECT_EQ(missing.error().Message().size(), prefix.size() + 512);

  relay.Script("raw/cut", fake::RelayAnswer::Cut());
  auto cut = fetch(Context::Background(), relay.RawURL("cut"));
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(str::HasPrefix(cut.error().Message(), "read CDN response: ")) << cut.error().Message();
}

TEST_F(Media, AddressesOfTheUsersOwnNetworkAreRefused) {
  // The target that no case may reach; the last loop looks for "raw/a" among the recorded calls.
  relay.AddRaw("a", "inside");
  relay.AddRedirect("to-loopback", relay.RawURL("a"));
  relay.AddRedirect("to-private", "http://10.0.0.1/x");
  relay.AddRedirect("to-metadata", "http://169.254.169.254/latest/meta-data/");
  std::string port = std::to_string(relay.Port());
  struct Case {
    std::string url;
    bool loopbackAllowed;
    std::string err;
  };
  const Case cases[] = {
      {relay.RawURL("a"), false, "download from CDN: http: refusing"},
      {"http://localhost:" + port + "/c2c/raw/a", false, "download from CDN: http: refusing"},
      {"http://[::ffff:127.0.0.1]:" + port + "/c2c/raw/a", false, "download from CDN: http: refusing"},
      {"http://10.0.0.1/x", false, "download from CDN: http: refusing"},
      {"http://10.0.0.1/x", true, "download from CDN: http: refusing"},
      {"https://169.254.169.254/latest/meta-data/", true, "download from CDN: http: refusing"},
      {"http://[fe80::1]/x", true, "download from CDN: http: refusing"},
      {relay.RawURL("to-loopback"), true, "CDN download HTTP 302: "},
      {relay.RawURL("to-private"), true, "CDN download HTTP 302: "},
      {relay.RawURL("to-metadata"), true, "CDN download HTTP 302: "},
      {relay.RawURL("to-metadata"), false, "download from CDN: http: refusing"},
  };
  for (const Case& c : cases) {
    http::SetAllowLoopbackForTesting(c.loopbackAllowed);
    size_t before = relay.Calls().size();
    auto got = DownloadImage(Context::Background(), {c.url, std::nullopt, ""}, options());
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_TRUE(str::HasPrefix(got.error().Message(), c.err)) << c.url << ": " << got.error().Message();
    EXPECT_EQ(got.error().Message().find("/c2c/raw"), std::string::npos) << got.error().Message();
    auto calls = relay.Calls();
    // Nothing reached, or the first hop only: the redirect is not followed.
    EXPECT_EQ(calls.size() - before, c.err == "CDN download HTTP 302: " ? 1u : 0u) << c.url;
  }
  for (auto call : relay.Calls()) EXPECT_NE(call.endpoint, "raw/a");
}

TEST_F(Relay, NoTokenOrAddressInErrorsOrLogs) {
  Lines log;
  Client c = NewClient({kToken, kBot, relay.BaseURL(), ""}, options(log.logger()));
  using A = fake::RelayAnswer;
  std::vector<std::string> texts;
  // The failures come from different stages, because each builds its text elsewhere: an error
  // status, an answer cut short, a body that is not JSON, and a download the CDN does not have.
  relay.Script("getupdates", A::Status(401, "token rejected"));
  texts.push_back(c.GetUpdates(Context::Background(), "cur").Err.Message());
  relay.Script("sendmessage", A::Cut());
  texts.push_back(c.SendMessage(Context::Background(), "u", "ctx", "", "x").Message());
  relay.Script("getconfig", A::Raw("nope"));
  texts.push_back(c.SendTyping(Context::Background(), "u", "ctx").Message());
  texts.push_back(DownloadFile(Context::Background(), {"f", MediaInfo{"sec ret=param", base64::StdEncode(key16()), 0, ""}},
                               options())
                      .error()
                      .Message());

  // A relay that is gone: the monitor's eight failures and its lines.
  fake::WeChatRelay gone;
  // Started just to obtain an address and then stopped, so the monitor polls a port where the
  // relay no longer answers. The base URL is read before the stop.
  gone.Start();
  std::string goneBase = gone.BaseURL();
  gone.Stop();
  Client dead = NewClient({kToken, kBot, goneBase, ""}, {WithLogger(log.logger())});
  Monitor m = NewMonitor(dead, nullptr, {WithLogger(log.logger())});
  // Claims at once that the time has passed, so the eight failures follow each other without the
  // real back-off. The null handler is not called, since no poll is answered.
  m.SetWaitForTesting([](const Context&, Duration) { return true; });
  texts.push_back(m.Run(Context::Background()).Message());
  for (const auto& l : log.all()) texts.push_back(l);

  for (const auto& t : texts) {
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t.find(kToken), std::string::npos) << t;
    EXPECT_EQ(t.find("/ilink/bot"), std::string::npos) << t;
    EXPECT_EQ(t.find("encrypted_query_param"), std::string::npos) << t;
    // The CDN parameter "sec ret=param" would read "sec+ret" in a form-encoded query, so this
    // finds an address that slipped into a text even without the parameter's name.
    EXPECT_EQ(t.find("sec+ret"), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace norvel::wechatlink

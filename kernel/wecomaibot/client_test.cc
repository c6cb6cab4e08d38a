// The AI-bot client: dispatch of callback frames, the normalised messages,
// and the client's lifecycle and replies.
#include "wecomaibot/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/mail_peers.h"

namespace norvel::wecomaibot {
namespace {

// Every log line as "<Level> <text>".
class RecordingLogger final : public Logger {
 public:
  void Debug(std::string_view msg, const LogValues& v = {}) override { add("Debug", msg, v); }
  void Info(std::string_view msg, const LogValues& v = {}) override { add("Info", msg, v); }
  void Warn(std::string_view msg, const LogValues& v = {}) override { add("Warn", msg, v); }
  void Error(std::string_view msg, const LogValues& v = {}) override { add("Error", msg, v); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }
  size_t Count(const std::string& line) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l == line;
    return n;
  }
  size_t CountPrefix(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  void add(const char* level, std::string_view msg, const LogValues& v) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(std::string(level) + " " + FormatLog(msg, v));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records the name of each emit operation called.
class RecordingEmitter final : public FrameEmitter {
 public:
  std::vector<std::string> calls;
  void EmitEvent(const WsFrame&) override { calls.push_back("Event"); }
  void EmitEventEnterChat(const WsFrame&) override { calls.push_back("EventEnterChat"); }
  void EmitEventFeedbackEvent(const WsFrame&) override { calls.push_back("EventFeedbackEvent"); }
  void EmitEventTemplateCardEvent(const WsFrame&) override { calls.push_back("EventTemplateCardEvent"); }
  void EmitMessage(const WsFrame&) override { calls.push_back("Message"); }
  void EmitMessageFile(const WsFrame&) override { calls.push_back("MessageFile"); }
  void EmitMessageImage(const WsFrame&) override { calls.push_back("MessageImage"); }
  void EmitMessageMixed(const WsFrame&) override { calls.push_back("MessageMixed"); }
  void EmitMessageStream(const WsFrame&) override { calls.push_back("MessageStream"); }
  void EmitMessageText(const WsFrame&) override { calls.push_back("MessageText"); }
  void EmitMessageVideo(const WsFrame&) override { calls.push_back("MessageVideo"); }
  void EmitMessageVoice(const WsFrame&) override { calls.push_back("MessageVoice"); }
};

WsFrame callback(std::string cmd, std::string body, std::string reqID = "req-1") {
  WsFrame f;
  f.Cmd = std::move(cmd);
  f.Headers.ReqID = std::move(reqID);
  f.Body = json::Raw(std::move(body));
  return f;
}

WsFrame message(const std::string& body) { return callback(std::string(kCmdMsgCallback), body); }
WsFrame event(const std::string& body) { return callback(std::string(kCmdEventCallback), body); }

TEST(HandleFrame, DispatchesByCommandAndTypeAndLogsWhatItDrops) {
  struct Case {
    const char* name;
    std::optional<WsFrame> frame;
    std::vector<std::string> emitted;
    std::string log;  // the one line expected (a prefix), or none
  };
  const std::string ev = R"({"msgtype":"event","event":)";
  const Case cases[] = {
      {"no frame", std::nullopt, {}, "Warn Received invalid message format: frame is nil or body is empty"},
      {"no body", message(""), {}, "Warn Received invalid message format: frame is nil or body is empty"},
      {"body not JSON", message("{nope"), {}, "Warn Failed to parse message body: "},
      {"body a list", message("[1]"), {}, "Warn Failed to parse message body: "},
      {"numeric msgtype", message(R"({"msgtype":5,"text":{"content":"x"}})"), {}, "Warn Received message without msgtype"},
      {"empty msgtype", message(R"({"msgtype":""})"), {}, "Warn Received message without msgtype"},
      {"null body", message("null"), {}, "Warn Received message without msgtype"},
      {"event without msgtype", event(R"({"event":{"eventtype":"enter_chat"}})"), {},
       "Warn Received message without msgtype"},
      {"text", message(R"({"msgtype":"text"})"), {"Message", "MessageText"}, ""},
      {"image", message(R"({"msgtype":"image"})"), {"Message", "MessageImage"}, ""},
      {"mixed", message(R"({"msgtype":"mixed"})"), {"Message", "MessageMixed"}, ""},
      {"voice", message(R"({"msgtype":"voice"})"), {"Message", "MessageVoice"}, ""},
      {"file", message(R"({"msgtype":"file"})"), {"Message", "MessageFile"}, ""},
      {"video", message(R"({"msgtype":"video"})"), {"Message", "MessageVideo"}, ""},
      {"stream", message(R"({"msgtype":"stream"})"), {"Message", "MessageStream"}, ""},
      {"Text", message(R"({"msgtype":"Text"})"), {"Message"}, "Debug Received unhandled message type: Text"},
      {"unknown kind", message(R"({"msgtype":"location"})"), {"Message"},
       "Debug Received unhandled message type: location"},
      {"unknown command", callback("", R"({"msgtype":"text"})"), {"Message", "MessageText"}, ""},
      {"event object", event(ev + R"({"eventtype":"enter_chat"}})"), {"Event", "EventEnterChat"}, ""},
      {"event as JSON text", event(ev + R"("{\"eventtype\":\"enter_chat\"}"})"), {"Event", "EventEnterChat"}, ""},
      {"event as bad text", event(ev + R"("{eventtype"})"), {}, "Error Failed to parse event JSON: "},
      {"event text of a list", event(ev + R"("[1]"})"), {}, "Error Failed to parse event JSON: "},
      {"template card", event(ev + R"({"eventtype":"template_card_event"}})"), {"Event", "EventTemplateCardEvent"},
       ""},
      {"feedback", event(ev + R"({"eventtype":"feedback_event"}})"), {"Event", "EventFeedbackEvent"}, ""},
      {"unknown event", event(ev + R"({"eventtype":"quit_chat"}})"), {"Event"},
       "Debug Received unhandled event type: quit_chat"},
      {"no event", event(R"({"msgtype":"event"})"), {}, "Debug Received event callback without event field"},
      {"event a number", event(ev + "7}"), {}, "Debug Received event callback with invalid event format"},
      {"event null", event(ev + "null}"), {}, "Debug Received event callback with invalid event format"},
      {"event a list", event(ev + "[]}"), {}, "Debug Received event callback with invalid event format"},
      {"no eventtype", event(ev + R"({"x":1}})"), {}, "Debug Received event callback without eventtype"},
      {"numeric eventtype", event(ev + R"({"eventtype":3}})"), {}, "Debug Received event callback with empty eventtype"},
      {"empty eventtype", event(ev + R"({"eventtype":""}})"), {}, "Debug Received event callback with empty eventtype"},
  };
  for (const Case& c : cases) {
    auto logger = std::make_shared<RecordingLogger>();
    MessageHandler h(logger);
    RecordingEmitter em;
    h.HandleFrame(c.frame ? &*c.frame : nullptr, em);
    EXPECT_EQ(em.calls, c.emitted) << c.name;
    auto lines = logger->Lines();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << c.name << ": " << lines[0];
      EXPECT_GT(lines[0].size(), c.log.back() == ' ' ? c.log.size() : 0) << c.name << ": the error is named";
    }
  }
}

TEST(HandleFrame, AHandlerThatThrowsEndsOnlyItsFrame) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string log;
  };
  const Case cases[] = {
      {"exception", [] { throw std::runtime_error("index out of range"); },
       "Error Panic in HandleFrame: index out of range"},
      {"text", [] { throw std::string("plain text"); }, "Error Panic in HandleFrame: plain text"},
      {"C text", [] { throw "C text"; }, "Error Panic in HandleFrame: C text"},
      {"error", [] { throw Error::New("an error value"); }, "Error Panic in HandleFrame: an error value"},
      {"anything else", [] { throw 42; }, "Error Panic in HandleFrame: unknown exception"},
  };
  for (const Case& c : cases) {
    auto logger = std::make_shared<RecordingLogger>();
    WSClientOptions o;
    o.Logger = logger;
    WSClient client(o);
    int texts = 0;
    client.OnMessageText([&](const WsFrame& f) {
      texts++;
      if (f.Headers.ReqID == "bad") c.raise();
    });
    MessageHandler h(logger);
    WsFrame bad = callback(std::string(kCmdMsgCallback), R"({"msgtype":"text"})", "bad");
    WsFrame good = callback(std::string(kCmdMsgCallback), R"({"msgtype":"text"})", "good");
    h.HandleFrame(&bad, client);
    h.HandleFrame(&good, client);
    EXPECT_EQ(texts, 2) << c.name;
    EXPECT_EQ(logger->Lines(), std::vector<std::string>{c.log}) << c.name;
  }
}

// The normalised message of one callback body, or none when the callback
// was not called.
std::optional<NormalizedMessage> normalize(const std::string& body, RecordingLogger* logger = nullptr) {
  WSClient client({});
  std::optional<NormalizedMessage> got;
  int calls = 0;
  client.OnNormalizedMessage([&](const NormalizedMessage& m) {
    calls++;
    got = m;
  });
  std::shared_ptr<Logger> l = NopLogger();
  if (logger) l = std::shared_ptr<Logger>(logger, [](Logger*) {});
  MessageHandler h(l);
  WsFrame f = message(body);
  h.HandleFrame(&f, client);
  EXPECT_LE(calls, 1);
  return got;
}

std::string from(const std::string& user) { return R"("from":{"userid":")" + user + R"("})"; }

TEST(Normalize, ThreadKeysTextsAndQuotes) {
  using Refs = std::vector<MediaRef>;
  struct Case {
    const char* name;
    std::string body;
    std::string thread, sender, text;
    Refs images, files;
    std::string note;
  };
  const std::string img = R"({"url":" https://m.example/i.png ","aeskey":" key= "})";
  const MediaRef imgRef{"https://m.example/i.png", "key="};
  const Case cases[] = {
      {"group id with blanks", R"({"msgtype":"text","chatid":"  grp 1 \t",)" + from("u1") + R"(,"text":{"content":" hi "}})",
       "grp 1", "u1", "hi", {}, {}, ""},
      {"no chat id", R"({"msgtype":"text",)" + from(" u2 ") + R"(,"text":{"content":"hi"}})", "u2", " u2 ", "hi", {}, {},
       ""},
      {"blank chat id", R"({"msgtype":"text","chatid":"  ",)" + from("u3") + R"(,"text":{"content":"hi"}})", "u3", "u3",
       "hi", {}, {}, ""},
      {"quoting text",
       R"({"msgtype":"text",)" + from("u") +
           R"(,"text":{"content":"mine"},"quote":{"msgtype":"text","text":{"content":" theirs "}}})",
       "u", "u", "mine\n（引用）theirs", {}, {}, ""},
      {"empty text quoting text",
       R"({"msgtype":"text",)" + from("u") +
           R"(,"text":{"content":"  "},"quote":{"msgtype":" TEXT ","text":{"content":"theirs"}}})",
       "u", "u", "（引用）theirs", {}, {}, ""},
      {"quoting an image",
       R"({"msgtype":"text",)" + from("u") + R"(,"text":{"content":"look"},"quote":{"msgtype":"image","image":)" + img +
           "}}",
       "u", "u", "look", {imgRef}, {}, ""},
      {"quoting a blank image",
       R"({"msgtype":"text",)" + from("u") +
           R"(,"text":{"content":"look"},"quote":{"msgtype":"image","image":{"url":"  "}}})",
       "u", "u", "look", {}, {}, ""},
      {"quoting a video",
       R"({"msgtype":"text",)" + from("u") +
           R"(,"text":{"content":"look"},"quote":{"msgtype":"video","video":{"url":"https://v"}}})",
       "u", "u", "look", {}, {}, ""},
      {"quoting a voice",
       R"({"msgtype":"text",)" + from("u") +
           R"(,"text":{"content":"ok"},"quote":{"msgtype":"voice","voice":{"content":" said "}}})",
       "u", "u", "ok\n（引用）said", {}, {}, ""},
      {"quoting a file",
       R"({"msgtype":"text",)" + from("u") +
           R"(,"text":{"content":"ok"},"quote":{"msgtype":"file","file":{"url":" https://f ","aeskey":" k "}}})",
       "u", "u", "ok", {}, {{"https://f", "k"}}, ""},
      {"quoting a mixed message",
       R"({"msgtype":"text",)" + from("u") +
           R"(,"text":{"content":"ok"},"quote":{"msgtype":"mixed","mixed":{"msg_item":[{"msgtype":"text","text":{"content":"a"}},{"msgtype":"image","image":)" +
           img + "}]}}}",
       "u", "u", "ok\n（引用）a", {imgRef}, {}, ""},
      {"the mixed items",
       R"({"msgtype":"mixed",)" + from("u") + R"(,"mixed":{"msg_item":[)" +
           R"({"msgtype":"text","text":{"content":" first "}},)" + R"({"msgtype":"image","image":)" + img + "}," +
           R"({"msgtype":"text","text":{"content":"   "}},)" + R"({"text":{"content":"second"}},)" +
           R"({"msgtype":"TEXT","text":{"content":"third"}}]}})",
       "u", "u", "first\nsecond\nthird", {imgRef}, {}, ""},
      {"mixed quoting an image",
       R"({"msgtype":"mixed",)" + from("u") + R"(,"mixed":{"msg_item":[{"msgtype":" Image ","image":{"url":"https://own"}}]},)" +
           R"("quote":{"msgtype":"image","image":)" + img + "}}",
       "u", "u", "", {{"https://own", ""}, imgRef}, {}, ""},
      {"image", R"({"msgtype":"image",)" + from("u") + R"(,"image":)" + img + "}", "u", "u", "", {imgRef}, {}, ""},
      {"blank image url", R"({"msgtype":"image",)" + from("u") + R"(,"image":{"url":" "}})", "u", "u", "", {}, {}, ""},
      {"voice", R"({"msgtype":"voice",)" + from("u") + R"(,"voice":{"content":" spoken "}})", "u", "u", "spoken", {}, {},
       ""},
      {"file", R"({"msgtype":"file",)" + from("u") + R"(,"file":{"url":" https://f/x ","aeskey":" k2 "}})", "u", "u", "",
       {}, {{"https://f/x", "k2"}}, ""},
      {"blank file url", R"({"msgtype":"file",)" + from("u") + R"(,"file":{"url":""}})", "u", "u", "", {}, {}, ""},
      {"video", R"({"msgtype":"video",)" + from("u") + R"(,"video":{"url":"https://v","aeskey":"k"}})", "u", "u", "", {},
       {}, std::string(kVideoNote)},
  };
  for (const Case& c : cases) {
    auto m = normalize(c.body);
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(m->ThreadKey, c.thread) << c.name;
    EXPECT_EQ(m->SenderID, c.sender) << c.name;
    EXPECT_EQ(m->Text, c.text) << c.name;
    EXPECT_EQ(m->Images, c.images) << c.name;
    EXPECT_EQ(m->Files, c.files) << c.name;
    EXPECT_EQ(m->Note, c.note) << c.name;
    EXPECT_EQ(m->Frame.Headers.ReqID, "req-1") << c.name;
    EXPECT_EQ(m->Base.MsgType, json::Parse<BaseMessage>(c.body)->MsgType) << c.name;
  }
}

TEST(Normalize, UndecodableBodiesAreDroppedSilentlyAndOtherKindsLeftAlone) {
  for (const std::string body : {R"({"msgtype":"text","text":"not an object"})",
                                 R"({"msgtype":"image","image":{"url":5}})",
                                 R"({"msgtype":"mixed","mixed":{"msg_item":{}}})",
                                 R"({"msgtype":"file","from":"someone"})"}) {
    RecordingLogger logger;
    EXPECT_FALSE(normalize(body, &logger).has_value()) << body;
    EXPECT_TRUE(logger.Lines().empty()) << body;
  }
  // Stream messages, the generic handler and events stay as registered.
  WSClient client({});
  std::vector<std::string> seen;
  client.OnMessage([&](const WsFrame&) { seen.push_back("message"); });
  client.OnMessageStream([&](const WsFrame&) { seen.push_back("stream"); });
  client.OnEventEnterChat([&](const WsFrame&) { seen.push_back("enter"); });
  client.OnNormalizedMessage([&](const NormalizedMessage&) { seen.push_back("normalized"); });
  MessageHandler h(NopLogger());
  for (const WsFrame& f : {message(R"({"msgtype":"stream"})"), message(R"({"msgtype":"text"})"),
                           event(R"({"msgtype":"event","event":{"eventtype":"enter_chat"}})")}) {
    h.HandleFrame(&f, client);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"message", "stream", "message", "normalized", "enter"}));
}

TEST(Mixed, AbsentMessagesGiveNothing) {
  EXPECT_EQ(MixedToUserVisibleText(nullptr), "");
  EXPECT_TRUE(CollectImagesFromMixed(nullptr).empty());
  MixedMessage m;
  m.Mixed.MsgItem.push_back({"image", std::nullopt, std::nullopt});
  m.Mixed.MsgItem.push_back({"text", std::nullopt, std::nullopt});
  m.Mixed.MsgItem.push_back({"", TextContent{"  a  "}, std::nullopt});
  m.Mixed.MsgItem.push_back({"image", std::nullopt, ImageContent{"  ", "k"}});
  EXPECT_EQ(MixedToUserVisibleText(&m), "a");
  EXPECT_TRUE(CollectImagesFromMixed(&m).empty());
}

TEST(ParseMessageBody, NeedsAFrameWithABody) {
  TextMessage m;
  EXPECT_EQ(ParseMessageBody(nullptr, m).Message(), "frame or body is nil");
  WsFrame empty;
  EXPECT_EQ(ParseMessageBody(&empty, m).Message(), "frame or body is nil");
  WsFrame f = message(R"({"msgid":"m1","aibotid":"b","chattype":"single",)" + from("u") +
                      R"(,"msgtype":"text","text":{"content":"x"}})");
  ASSERT_FALSE(ParseMessageBody(&f, m));
  EXPECT_EQ(m.MsgID, "m1");
  EXPECT_EQ(m.ChatType, "single");
  EXPECT_EQ(m.Text.Content, "x");
  WsFrame bad = message(R"({"msgid":7})");
  EXPECT_TRUE(ParseMessageBody(&bad, m));
}

TEST(WSClient, LifecycleWithoutAService) {
  auto logger = std::make_shared<RecordingLogger>();
  WSClientOptions o;
  o.Logger = logger;
  o.BotID = "bot";
  o.Secret = "s3cret";
  // A closed loopback port: dials fail, the client stays started.
  o.WsURL = "ws://127.0.0.1:" + std::to_string(fake::FreePort()) + "/";
  o.AllowLoopback = true;
  o.MaxReconnectAttempts = 1;
  auto c = NewWSClient(o);
  EXPECT_FALSE(c->IsAuthenticated());
  c->Disconnect();
  EXPECT_EQ(logger->Lines(), std::vector<std::string>{"Warn Client not connected"});
  logger->Clear();
  EXPECT_EQ(&c->Connect(), c.get());
  EXPECT_EQ(&c->Connect(), c.get());
  EXPECT_EQ(logger->Count("Warn Client already connected"), 1u);
  EXPECT_EQ(logger->Count("Info Establishing WebSocket connection..."), 1u);
  EXPECT_EQ(logger->CountPrefix("Info Connecting to WebSocket: "), 1u);
  c->Disconnect();
  EXPECT_FALSE(c->IsAuthenticated());
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(logger->Count("Info Disconnecting..."), 1u);
  EXPECT_EQ(logger->Count("Info Disconnected"), 1u);
  for (const auto& line : logger->Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

}  // namespace
}  // namespace norvel::wecomaibot

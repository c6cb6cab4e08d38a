// The AI-bot client: dispatch of callback frames and the normalised
// messages as tables, then the client against the loopback fake of the
// WebSocket service (and of the server API for image replies): lifecycle,
// callbacks and the frames of every reply operation.
#include "wecomaibot/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/http.h"
#include "testing/fake_wecom.h"
#include "testing/fake_wecom_api.h"
#include "testing/mail_peers.h"

namespace norvel::wecomaibot {
namespace {

// Every log line as "<Level> <text>", and what the client reported.
class ClientLog final : public Logger {
 public:
  // The four levels differ only in the word that add puts before the text, so a test checks level
  // and text together with one string such as "Warn Client not connected".
  void Debug(std::string_view msg, const LogValues& v = {}) override { add("Debug", msg, v); }
  void Info(std::string_view msg, const LogValues& v = {}) override { add("Info", msg, v); }
  void Warn(std::string_view msg, const LogValues& v = {}) override { add("Warn", msg, v); }
  void Error(std::string_view msg, const LogValues& v = {}) override { add("Error", msg, v); }

  // Hands out a copy made under the lock, so a test can walk the lines while the client's own
  // threads go on logging.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }
  // Counts whole-line matches. It reads through Lines(), which locks mu_ itself; locking here as
  // well would hang, since std::mutex is not recursive.
  size_t Count(const std::string& line) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l == line;
    return n;
  }
  // For lines whose tail varies, such as "Info Connecting to WebSocket: " followed by an address.
  // rfind with position 0 tries the match at the start of the line alone, so the result is 0
  // exactly when the line begins with prefix.
  size_t CountPrefix(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  // Called from the client's hooks on its threads. Events are appended and never removed, and
  // WaitFor relies on that.
  void Note(std::string what) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(std::move(what));
    cv_.notify_all();
  }
  // Waits until n events equal to what were noted.
  bool WaitFor(const std::string& what, size_t n) {
    // The count runs over the whole history, so an event noted before the wait began still counts,
    // and a second login is awaited with n = 2 rather than 1. After 60 seconds without enough
    // matches the result is false, and the test fails instead of hanging.
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] {
      size_t k = 0;
      for (const auto& e : events_) k += e == what;
      return k >= n;
    });
  }
  // Queues the message for NextMessage, which takes it on the test's thread; this is how a
  // callback leaves the connection's reader.
  void PushMessage(NormalizedMessage m) {
    std::lock_guard<std::mutex> g(mu_);
    messages_.push_back(std::move(m));
    cv_.notify_all();
  }
  std::optional<NormalizedMessage> NextMessage() {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate is checked before sleeping, so a message queued earlier is returned at once. A
    // timeout gives nullopt, which callers must test before they use the message.
    if (!cv_.wait_for(lk, std::chrono::seconds(60), [&] { return !messages_.empty(); })) return std::nullopt;
    NormalizedMessage m = messages_.front();
    messages_.pop_front();
    return m;
  }

 private:
  // The text is formatted into a string of its own here, because msg is a view that need not
  // outlive the call. No waiter is woken: tests wait for an event or a message and look at the log
  // afterwards.
  void add(const char* level, std::string_view msg, const LogValues& v) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(std::string(level) + " " + FormatLog(msg, v));
  }
  // Guards the three containers below. The condition variable is signalled for events_ and
  // messages_, not for lines_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
  std::deque<NormalizedMessage> messages_;
};

// Records the name of each emit operation called.
class RecordingEmitter final : public FrameEmitter {
 public:
  // Kept in call order, so comparing the whole vector also checks that the general operation comes
  // before the one for the kind.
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

// Takes the body as raw text, which lets the tables below pass malformed JSON through to the
// handler. The default id "req-1" is the one the normalisation test expects to find in the
// message's frame.
WsFrame callback(std::string cmd, std::string body, std::string reqID = "req-1") {
  WsFrame f;
  f.Cmd = std::move(cmd);
  f.Headers.ReqID = std::move(reqID);
  f.Body = json::Raw(std::move(body));
  return f;
}

WsFrame message(const std::string& body) { return callback(std::string(kCmdMsgCallback), body); }
WsFrame event(const std::string& body) { return callback(std::string(kCmdEventCallback), body); }

// For a message, the general operation is emitted as soon as a msgtype is known, so an unknown
// kind still gives "Message". For an event, nothing is emitted until a usable eventtype has been
// found.
TEST(HandleFrame, DispatchesByCommandAndTypeAndLogsWhatItDrops) {
  struct Case {
    const char* name;
    // nullopt stands for a null frame pointer, which differs from a frame whose body is empty;
    // both give the same warning.
    std::optional<WsFrame> frame;
    std::vector<std::string> emitted;
    std::string log;  // the one line expected (a prefix), or none
  };
  // Left open on purpose: each case adds the event's value and the closing brace, so ev + "7}"
  // becomes {"msgtype":"event","event":7}.
  const std::string ev = R"({"msgtype":"event","event":)";
  // The kinds are matched exactly, so "Text" is unhandled where "text" is not. An empty command is
  // treated as a message callback. The event may be an object or a string holding the JSON of one;
  // a string that holds a list counts as a parse failure, while a bare list counts as an invalid
  // format.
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
    // A new logger and emitter for each case, so that the lines and calls compared below belong to
    // this case alone.
    auto logger = std::make_shared<ClientLog>();
    MessageHandler h(logger);
    RecordingEmitter em;
    h.HandleFrame(c.frame ? &*c.frame : nullptr, em);
    EXPECT_EQ(em.calls, c.emitted) << c.name;
    auto lines = logger->Lines();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      // Exactly one line is wanted, and ASSERT leaves the test here when there is none, before
      // lines[0] is read.
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << c.name << ": " << lines[0];
      // An expected text ending in a blank, such as "Warn Failed to parse message body: ", must be
      // followed by the error itself, so the line has to be longer than the prefix. For the other
      // texts the bound is 0 and the check adds nothing.
      EXPECT_GT(lines[0].size(), c.log.back() == ' ' ? c.log.size() : 0) << c.name << ": the error is named";
    }
  }
}

// The client serves as the emitter here, so the exception starts in a user handler, passes through
// EmitMessageText and must be caught in HandleFrame.
TEST(HandleFrame, AHandlerThatThrowsEndsOnlyItsFrame) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string log;
  };
  // Each thrown type must yield its own text: a standard exception, a std::string, a C string and
  // an Error. Anything else, here an int, has no text to show and becomes "unknown exception".
  const Case cases[] = {
      {"exception", [] { throw std::runtime_error("index out of range"); },
       "Error Panic in HandleFrame: index out of range"},
      {"text", [] { throw std::string("plain text"); }, "Error Panic in HandleFrame: plain text"},
      {"C text", [] { throw "C text"; }, "Error Panic in HandleFrame: C text"},
      {"error", [] { throw Error::New("an error value"); }, "Error Panic in HandleFrame: an error value"},
      {"anything else", [] { throw 42; }, "Error Panic in HandleFrame: unknown exception"},
  };
  for (const Case& c : cases) {
    auto logger = std::make_shared<ClientLog>();
    WSClientOptions o;
    o.Logger = logger;
    // Never connected: handlers can be registered and frames emitted without a connection.
    WSClient client(o);
    int texts = 0;
    client.OnMessageText([&](const WsFrame& f) {
      // Counted before the throw, so the bad frame and the good one together make 2. A count of 1
      // would mean that the good frame was lost after the exception.
      texts++;
      if (f.Headers.ReqID == "bad") c.raise();
    });
    MessageHandler h(logger);
    WsFrame bad = callback(std::string(kCmdMsgCallback), R"({"msgtype":"text"})", "bad");
    WsFrame good = callback(std::string(kCmdMsgCallback), R"({"msgtype":"text"})", "good");
    h.HandleFrame(&bad, client);
    h.HandleFrame(&good, client);
    EXPECT_EQ(texts, 2) << c.name;
    // The client and the handler share this logger, so the single line also shows that neither
    // constructing the client nor delivering the good frame logs anything.
    EXPECT_EQ(logger->Lines(), std::vector<std::string>{c.log}) << c.name;
  }
}

// The normalised message of one callback body, or none when the callback
// was not called.
std::optional<NormalizedMessage> normalize(const std::string& body, ClientLog* logger = nullptr) {
  // Empty options and no Connect: the frame is fed through a MessageHandler directly, so
  // normalisation is tested without a socket.
  WSClient client({});
  std::optional<NormalizedMessage> got;
  int calls = 0;
  client.OnNormalizedMessage([&](const NormalizedMessage& m) {
    calls++;
    // Copied, because m is a reference lent for the length of the callback while got is returned
    // to the caller.
    got = m;
  });
  std::shared_ptr<Logger> l = NopLogger();
  // The caller's logger lives on its stack, so the shared pointer gets a deleter that does
  // nothing; the default one would delete an object that was not allocated with new. The logger
  // must outlive this call.
  if (logger) l = std::shared_ptr<Logger>(logger, [](Logger*) {});
  MessageHandler h(l);
  WsFrame f = message(body);
  h.HandleFrame(&f, client);
  EXPECT_LE(calls, 1);
  return got;
}

// Gives a fragment, "from":{"userid":"u1"}, without surrounding braces or commas. The id is
// inserted unescaped, so it must hold no quotes or backslashes.
std::string from(const std::string& user) { return R"("from":{"userid":")" + user + R"("})"; }

// An id of blanks alone counts as absent when the key is chosen, yet an id that is used keeps its
// blanks. So chat id "  " falls back to "user:u3", " u2 " gives "user: u2 ", and a blank sender
// without a chat id leaves the key empty while SenderID stays " ".
TEST(Normalize, ThreadKeysTextsAndQuotes) {
  using Refs = std::vector<MediaRef>;
  struct Case {
    const char* name;
    std::string body;
    std::string thread, sender, text;
    Refs images, files;
    std::string note;
  };
  // Blanks surround both the address and the key; imgRef below holds the trimmed values that must
  // come out, wherever the image was found.
  const std::string img = R"({"url":" https://m.example/i.png ","aeskey":" key= "})";
  const MediaRef imgRef{"https://m.example/i.png", "key="};
  // No body sets chattype, so the chat id alone makes the key a group's. A quote's text follows
  // the own text on a new line after the marker; with no own text the newline is left out too.
  // Quoted images come after the message's own. A quoted video adds nothing, not even the note
  // that a direct video gets. The kinds of quotes and mixed items match despite blanks and case,
  // as " TEXT " and " Image " show.
  const Case cases[] = {
      {"group id with blanks", R"({"msgtype":"text","chatid":"  grp 1 \t",)" + from("u1") + R"(,"text":{"content":" hi "}})",
       "group:  grp 1 \t", "u1", "hi", {}, {}, ""},
      {"no chat id", R"({"msgtype":"text",)" + from(" u2 ") + R"(,"text":{"content":"hi"}})", "user: u2 ", " u2 ", "hi", {},
       {},
       ""},
      {"blank chat id", R"({"msgtype":"text","chatid":"  ",)" + from("u3") + R"(,"text":{"content":"hi"}})", "user:u3",
       "u3", "hi", {}, {}, ""},
      // A group whose id is its sender's is still not the sender's chat.
      {"group named as a user", R"({"msgtype":"text","chatid":"boss",)" + from("boss") + R"(,"text":{"content":"hi"}})",
       "group:boss", "boss", "hi", {}, {}, ""},
      {"no chat id and a blank sender", R"({"msgtype":"text",)" + from(" ") + R"(,"text":{"content":"hi"}})", "", " ",
       "hi", {}, {}, ""},
      {"quoting text",
       R"({"msgtype":"text",)" + from("u") +
           R"(,"text":{"content":"mine"},"quote":{"msgtype":"text","text":{"content":" theirs "}}})",
       "user:u", "u", "mine\n（引用）theirs", {}, {}, ""},
      {"empty text quoting text",
       R"({"msgtype":"text",)" + from("u") +
           R"(,"text":{"content":"  "},"quote":{"msgtype":" TEXT ","text":{"content":"theirs"}}})",
       "user:u", "u", "（引用）theirs", {}, {}, ""},
      {"quoting an image",
       R"({"msgtype":"text",)" + from("u") + R"(,"text":{"content":"look"},"quote":{"msgtype":"image","image":)" + img +
           "}}",
       "user:u", "u", "look", {imgRef}, {}, ""},
      {"quoting a blank image",
       R"({"msgtype":"text",)" + from("u") +
           R"(,"text":{"content":"look"},"quote":{"msgtype":"image","image":{"url":"  "}}})",
       "user:u", "u", "look", {}, {}, ""},
      {"quoting a video",
       R"({"msgtype":"text",)" + from("u") +
           R"(,"text":{"content":"look"},"quote":{"msgtype":"video","video":{"url":"https://v"}}})",
       "user:u", "u", "look", {}, {}, ""},
      {"quoting a voice",
       R"({"msgtype":"text",)" + from("u") +
           R"(,"text":{"content":"ok"},"quote":{"msgtype":"voice","voice":{"content":" said "}}})",
       "user:u", "u", "ok\n（引用）said", {}, {}, ""},
      {"quoting a file",
       R"({"msgtype":"text",)" + from("u") +
           R"(,"text":{"content":"ok"},"quote":{"msgtype":"file","file":{"url":" https://f ","aeskey":" k "}}})",
       "user:u", "u", "ok", {}, {{"https://f", "k"}}, ""},
      {"quoting a mixed message",
       R"({"msgtype":"text",)" + from("u") +
           R"(,"text":{"content":"ok"},"quote":{"msgtype":"mixed","mixed":{"msg_item":[{"msgtype":"text","text":{"content":"a"}},{"msgtype":"image","image":)" +
           img + "}]}}}",
       "user:u", "u", "ok\n（引用）a", {imgRef}, {}, ""},
      {"the mixed items",
       R"({"msgtype":"mixed",)" + from("u") + R"(,"mixed":{"msg_item":[)" +
           R"({"msgtype":"text","text":{"content":" first "}},)" + R"({"msgtype":"image","image":)" + img + "}," +
           R"({"msgtype":"text","text":{"content":"   "}},)" + R"({"text":{"content":"second"}},)" +
           R"({"msgtype":"TEXT","text":{"content":"third"}}]}})",
       "user:u", "u", "first\nsecond\nthird", {imgRef}, {}, ""},
      {"mixed quoting an image",
       R"({"msgtype":"mixed",)" + from("u") + R"(,"mixed":{"msg_item":[{"msgtype":" Image ","image":{"url":"https://own"}}]},)" +
           R"("quote":{"msgtype":"image","image":)" + img + "}}",
       "user:u", "u", "", {{"https://own", ""}, imgRef}, {}, ""},
      {"image", R"({"msgtype":"image",)" + from("u") + R"(,"image":)" + img + "}", "user:u", "u", "", {imgRef}, {}, ""},
      {"blank image url", R"({"msgtype":"image",)" + from("u") + R"(,"image":{"url":" "}})", "user:u", "u", "", {}, {}, ""},
      {"voice", R"({"msgtype":"voice",)" + from("u") + R"(,"voice":{"content":" spoken "}})", "user:u", "u", "spoken", {}, {},
       ""},
      {"file", R"({"msgtype":"file",)" + from("u") + R"(,"file":{"url":" https://f/x ","aeskey":" k2 "}})", "user:u", "u", "",
       {}, {{"https://f/x", "k2"}}, ""},
      {"blank file url", R"({"msgtype":"file",)" + from("u") + R"(,"file":{"url":""}})", "user:u", "u", "", {}, {}, ""},
      {"video", R"({"msgtype":"video",)" + from("u") + R"(,"video":{"url":"https://v","aeskey":"k"}})", "user:u", "u", "", {},
       {}, std::string(kVideoNote)},
  };
  for (const Case& c : cases) {
    auto m = normalize(c.body);
    // Stops the test when the callback was not called, since m is dereferenced in each check that
    // follows.
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(m->ThreadKey, c.thread) << c.name;
    EXPECT_EQ(m->SenderID, c.sender) << c.name;
    EXPECT_EQ(m->Text, c.text) << c.name;
    EXPECT_EQ(m->Images, c.images) << c.name;
    EXPECT_EQ(m->Files, c.files) << c.name;
    EXPECT_EQ(m->Note, c.note) << c.name;
    // The id given by callback() must survive in the carried frame, because a reply takes its
    // req_id from there.
    EXPECT_EQ(m->Frame.Headers.ReqID, "req-1") << c.name;
    // Compares with a separate decoding of the same body, so Base must have been filled from the
    // common keys whichever kind the message is.
    EXPECT_EQ(m->Base.MsgType, json::Parse<BaseMessage>(c.body)->MsgType) << c.name;
  }
}

TEST(Normalize, UndecodableBodiesAreDroppedSilentlyAndOtherKindsLeftAlone) {
  // Each msgtype is valid, so the frame is dispatched and decoding fails later, in the normalising
  // handler: a string for an object, a number for an address, an object for a list. The last body
  // fails on "from", which shows that the common keys are decoded and checked as well.
  for (const std::string body : {R"({"msgtype":"text","text":"not an object"})",
                                 R"({"msgtype":"image","image":{"url":5}})",
                                 R"({"msgtype":"mixed","mixed":{"msg_item":{}}})",
                                 R"({"msgtype":"file","from":"someone"})"}) {
    ClientLog logger;
    // The handler's own log must stay empty too: dispatch reads the msgtype and succeeds, and the
    // drop happens after it.
    EXPECT_FALSE(normalize(body, &logger).has_value()) << body;
    EXPECT_TRUE(logger.Lines().empty()) << body;
  }
  // Stream messages, the generic handler and events stay as registered.
  WSClient client({});
  std::vector<std::string> seen;
  client.OnMessage([&](const WsFrame&) { seen.push_back("message"); });
  client.OnMessageStream([&](const WsFrame&) { seen.push_back("stream"); });
  client.OnEventEnterChat([&](const WsFrame&) { seen.push_back("enter"); });
  // Registered last on purpose: if it replaced more than the handlers of the six kinds it
  // normalises, the three set above would be missing from seen.
  client.OnNormalizedMessage([&](const NormalizedMessage&) { seen.push_back("normalized"); });
  MessageHandler h(NopLogger());
  for (const WsFrame& f : {message(R"({"msgtype":"stream"})"), message(R"({"msgtype":"text"})"),
                           event(R"({"msgtype":"event","event":{"eventtype":"enter_chat"}})")}) {
    h.HandleFrame(&f, client);
  }
  // The stream frame gives "message" and "stream", the text frame "message" and "normalized". The
  // event gives just "enter", as no general event handler was set.
  EXPECT_EQ(seen, (std::vector<std::string>{"message", "stream", "message", "normalized", "enter"}));
}

TEST(Mixed, AbsentMessagesGiveNothing) {
  EXPECT_EQ(MixedToUserVisibleText(nullptr), "");
  EXPECT_TRUE(CollectImagesFromMixed(nullptr).empty());
  // Four items of which one counts: an image and a text item without content are skipped, the item
  // with no type is read as text and trimmed to "a", and an image with a blank address is left out
  // although it has a key.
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
  // A null frame and a frame with an empty body give the same error, before any JSON is parsed.
  EXPECT_EQ(ParseMessageBody(nullptr, m).Message(), "frame or body is nil");
  WsFrame empty;
  EXPECT_EQ(ParseMessageBody(&empty, m).Message(), "frame or body is nil");
  WsFrame f = message(R"({"msgid":"m1","aibotid":"b","chattype":"single",)" + from("u") +
                      R"(,"msgtype":"text","text":{"content":"x"}})");
  ASSERT_FALSE(ParseMessageBody(&f, m));
  // MsgID and ChatType come from the decoding of the BaseMessage part and Text from that of
  // TextMessage itself, so these checks cover both passes over the one document.
  EXPECT_EQ(m.MsgID, "m1");
  EXPECT_EQ(m.ChatType, "single");
  EXPECT_EQ(m.Text.Content, "x");
  WsFrame bad = message(R"({"msgid":7})");
  // An Error converts to true when it holds one. Here the number given for msgid already fails the
  // pass over the common keys.
  EXPECT_TRUE(ParseMessageBody(&bad, m));
}

TEST(WSClient, LifecycleWithoutAService) {
  auto logger = std::make_shared<ClientLog>();
  WSClientOptions o;
  o.Logger = logger;
  o.BotID = "bot";
  o.Secret = "s3cret";
  // A closed loopback port: dials fail, the client stays started.
  o.WsURL = "ws://127.0.0.1:" + std::to_string(fake::FreePort()) + "/";
  o.AllowLoopback = true;
  // One attempt keeps the failing run short; 0 would not mean none but select the default of 10.
  o.MaxReconnectAttempts = 1;
  auto c = NewWSClient(o);
  EXPECT_FALSE(c->IsAuthenticated());
  // Disconnecting a client that was never started warns and does nothing else, which the exact
  // comparison of the log shows.
  c->Disconnect();
  EXPECT_EQ(logger->Lines(), std::vector<std::string>{"Warn Client not connected"});
  logger->Clear();
  EXPECT_EQ(&c->Connect(), c.get());
  // The second call returns the same client but must not dial again: below, one warning is
  // expected and each connecting line appears once.
  EXPECT_EQ(&c->Connect(), c.get());
  // Single lines are counted from here on instead of comparing the whole log, because the dial
  // runs on a task of the manager's and may add lines of its own at any moment.
  EXPECT_EQ(logger->Count("Warn Client already connected"), 1u);
  EXPECT_EQ(logger->Count("Info Establishing WebSocket connection..."), 1u);
  EXPECT_EQ(logger->CountPrefix("Info Connecting to WebSocket: "), 1u);
  // Both disconnect lines are expected though no dial succeeded: what counts is that the client
  // was started, not that a connection exists.
  c->Disconnect();
  EXPECT_FALSE(c->IsAuthenticated());
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(logger->Count("Info Disconnecting..."), 1u);
  EXPECT_EQ(logger->Count("Info Disconnected"), 1u);
  // The secret must not turn up in any line, including those about the failed dial.
  for (const auto& line : logger->Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

class ClientService : public ::testing::Test {
 protected:
  // The servers start first because the media options need the API's address. The previous options
  // are saved before they are replaced, since they are shared beyond this test and TearDown puts
  // them back.
  void SetUp() override {
    wecom.Start();
    api.Start();
    api.AddCorp("corp1", "corp-secret", "tok-1");
    saved = CurrentMediaOptions();
    http::SetAllowLoopbackForTesting(true);
    SetMediaOptions({api.BaseURL()});
  }
  void TearDown() override {
    // The client goes first: its hooks use this fixture and its connection uses the fake, so both
    // must end before the options are restored and the servers stop.
    client.reset();
    SetMediaOptions(saved);
    http::SetAllowLoopbackForTesting(false);
    wecom.Stop();
    api.Stop();
  }

  // An empty secret selects the one the fake accepts; any other text makes the subscribe fail. All
  // handlers are set before Connect, because the setters take no lock and the reader may call a
  // handler as soon as the connection is up.
  WSClient& start(const std::string& secret = "") {
    WSClientOptions o;
    o.BotID = wecom.Options().botID;
    o.Secret = secret.empty() ? wecom.Options().secret : secret;
    o.WsURL = wecom.URL();
    o.AllowLoopback = true;
    o.Logger = rec;
    client = NewWSClient(o);
    client->OnAuthenticated([this] { rec->Note("authenticated"); });
    client->OnError([this](const Error& e) { rec->Note("error: " + e.Message()); });
    client->OnDisconnected([this](const std::string&) { rec->Note("disconnected"); });
    // Only queues the message. A reply sent from inside this hook would wait for an
    // acknowledgement that the same reader has to deliver.
    client->OnNormalizedMessage([this](const NormalizedMessage& m) { rec->PushMessage(m); });
    return client->Connect();
  }

  // A callback frame to answer.
  static WsFrame pushed(const std::string& reqID) {
    // Built by hand rather than pushed by the fake: a reply needs the frame's req_id, so an empty
    // reqID gives a frame that cannot be answered.
    WsFrame f;
    f.Cmd = std::string(kCmdMsgCallback);
    f.Headers.ReqID = reqID;
    f.Body = json::Raw(R"({"msgtype":"text"})");
    return f;
  }

  fake::FakeWeCom wecom{fake::WeComOptions{}};
  fake::WeComAPIServer api;
  MediaOptions saved;
  std::shared_ptr<ClientLog> rec = std::make_shared<ClientLog>();
  // Declared last and so destroyed first, before the log and the fakes that it works with.
  std::unique_ptr<WSClient> client;
};

TEST_F(ClientService, ConnectTwiceDialsOnceAndDisconnectEndsAuthentication) {
  WSClient& c = start();
  c.Connect();
  // Login happens on the manager's threads, so the checks below hold only after this wait.
  ASSERT_TRUE(rec->WaitFor("authenticated", 1));
  EXPECT_TRUE(c.IsConnected());
  EXPECT_TRUE(c.IsAuthenticated());
  EXPECT_EQ(rec->Count("Warn Client already connected"), 1u);
  EXPECT_EQ(rec->CountPrefix("Info Connecting to WebSocket: "), 1u);
  EXPECT_EQ(rec->Count("Info Authenticated"), 1u);
  EXPECT_EQ(wecom.Connections(), 1);

  c.Disconnect();
  EXPECT_FALSE(c.IsAuthenticated());
  EXPECT_FALSE(c.IsConnected());
  // The fake notices the closed connection in its own time; waiting for it keeps the first
  // connection's end apart from the second one's start.
  ASSERT_TRUE(wecom.WaitForEnded(1));

  // Started again, it subscribes on a new connection.
  c.Connect();
  // The first login is still in the event list, so 2 asks for a new one.
  ASSERT_TRUE(rec->WaitFor("authenticated", 2));
  EXPECT_TRUE(c.IsAuthenticated());
  // One subscribe for each connection: the repeated Connect at the start added none.
  EXPECT_EQ(wecom.Received("aibot_subscribe").size(), 2u);
  for (const auto& line : rec->Lines()) EXPECT_EQ(line.find(wecom.Options().secret), std::string::npos) << line;
}

TEST_F(ClientService, ARefusedSubscribeReachesOnError) {
  WSClient& c = start("not-the-secret");
  // The leading "error: " is added by the fixture's hook; the rest is the message as OnError
  // receives it.
  ASSERT_TRUE(rec->WaitFor("error: authentication failed: invalid bot_id or secret (code: 40058)", 1));
  EXPECT_FALSE(c.IsAuthenticated());
  // A refused subscribe does not close the socket, so the client is connected without being
  // authenticated. The two states have to be asked separately.
  EXPECT_TRUE(c.IsConnected());
  c.Disconnect();
  for (const auto& line : rec->Lines()) EXPECT_EQ(line.find("not-the-secret"), std::string::npos) << line;
}

TEST_F(ClientService, ReplyOperationsSendTheFramesOfTheirBodies) {
  WSClient& c = start();
  ASSERT_TRUE(rec->WaitFor("authenticated", 1));
  fake::TempDir dir("norvel-wecom-client");
  const std::string image = dir.path() + "/render.png";
  // The length is given explicitly: 8 bytes of PNG signature and 6 of "-bytes" make 14. Binary
  // mode keeps the line ends as they are, and the temporary stream closes at the end of the
  // statement, so the file is complete before it is uploaded.
  std::ofstream(image, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n-bytes", 14);
  const WsFrame f = pushed("req-7");
  Context ctx;

  struct Case {
    const char* name;
    std::function<Error()> op;
    std::string cmd;
    std::string body;
  };
  const Case cases[] = {
      {"text", [&] { return c.ReplyText(f, "你好 <b>"); }, "aibot_respond_msg",
       R"({"msgtype":"stream","stream":{"id":"stream_req-7","finish":true,"content":"你好 \u003cb\u003e"}})"},
      {"empty stream part", [&] { return c.ReplyStream(f, "s-1", "", false).error(); }, "aibot_respond_msg",
       R"({"msgtype":"stream","stream":{"id":"s-1"}})"},
      {"stream part", [&] { return c.ReplyStream(f, "s-1", "partial", false).error(); }, "aibot_respond_msg",
       R"({"msgtype":"stream","stream":{"id":"s-1","content":"partial"}})"},
      {"empty finishing part", [&] { return c.ReplyStream(f, "s-1", "", true).error(); }, "aibot_respond_msg",
       R"({"msgtype":"stream","stream":{"id":"s-1","finish":true}})"},
      {"stream with items and feedback",
       [&] {
         return c.ReplyStream(f, "s-2", "done", true, {ReplyMsgItem{"image", ReplyImage{"aGk=", "49f68a5c"}}},
                              ReplyFeedback{"fb-1"})
             .error();
       },
       "aibot_respond_msg",
       R"({"msgtype":"stream","stream":{"id":"s-2","finish":true,"content":"done",)"
       R"("msg_item":[{"msgtype":"image","image":{"base64":"aGk=","md5":"49f68a5c"}}],"feedback":{"id":"fb-1"}}})"},
      {"news card", [&] { return c.ReplyNewsCard(f, "A cat", "https://img.example/cat.png"); }, "aibot_respond_msg",
       R"({"msgtype":"news","news":{"articles":[{"title":"A cat","description":"AI 生成的图片",)"
       R"("url":"https://img.example/cat.png","picurl":"https://img.example/cat.png"}]}})"},
      {"image by media id", [&] { return c.ReplyImageByMediaID(ctx, f, "corp1", "corp-secret", image, "cat.png"); },
       "aibot_respond_msg", R"({"msgtype":"image","image":{"media_id":"media-1"}})"},
      {"another command",
       [&] { return c.Reply(f, R"({"msgtype":"markdown","markdown":{"content":"x"}})", "aibot_send_msg").error(); },
       "aibot_send_msg", R"({"msgtype":"markdown","markdown":{"content":"x"}})"},
  };
  // Each operation returns after its acknowledgement, so the frames reach the fake in the order of
  // the table and can be matched by index below.
  for (const Case& k : cases) {
    Error e = k.op();
    EXPECT_FALSE(e) << k.name << ": " << e.Message();
  }
  std::vector<fake::WeComReceived> sent;
  for (const auto& r : wecom.Received()) {
    // Subscribes and pings come from the connection manager by itself; a ping may fall between any
    // two replies.
    if (r.cmd != "aibot_subscribe" && r.cmd != "ping") sent.push_back(r);
  }
  std::string all;
  for (const auto& r : sent) all += r.cmd + " " + r.reqID + " " + r.body + "\n";
  // Stops here on a different count, since the loop below uses one index for both lists; all then
  // prints what was sent.
  ASSERT_EQ(sent.size(), std::size(cases)) << all;
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(sent[i].cmd, cases[i].cmd) << cases[i].name;
    EXPECT_EQ(sent[i].reqID, "req-7") << cases[i].name;
    EXPECT_EQ(sent[i].body, cases[i].body) << cases[i].name;
  }
  // Replies that follow each other under one req_id go out once each.
  const size_t before = wecom.Received("aibot_respond_msg").size();
  // Every reply is awaited before the next is sent, though all forty share the id "req-7", so each
  // acknowledgement must be matched to its own reply.
  for (int i = 0; i < 40; i++) ASSERT_FALSE(c.ReplyStream(f, "s-3", std::to_string(i), false).error()) << i;
  auto run = wecom.Received("aibot_respond_msg");
  // The exact count catches a reply sent twice as well as one lost; the loop then checks the
  // order, with "0" first and "39" last.
  ASSERT_EQ(run.size(), before + 40);
  for (int i = 0; i < 40; i++) {
    EXPECT_EQ(run[before + i].body, R"({"msgtype":"stream","stream":{"id":"s-3","content":")" + std::to_string(i) + "\"}}");
  }

  auto uploads = api.Calls("media/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].query.at("type"), "image");
  ASSERT_EQ(uploads[0].files.size(), 1u);
  // The upload carries the name passed as an argument, not that of the file on disk, which is
  // render.png.
  EXPECT_EQ(uploads[0].files[0].fileName, "cat.png");
  EXPECT_EQ(uploads[0].files[0].content, std::string("\x89PNG\r\n\x1a\n-bytes", 14));
}

TEST_F(ClientService, FailedRepliesSayWhyAndSendNothingBeforeTheirTurn) {
  WSClient& c = start();
  ASSERT_TRUE(rec->WaitFor("authenticated", 1));
  const WsFrame anonymous = pushed("");
  const WsFrame f = pushed("req-9");
  Context ctx;
  // Scripted now but used by the last case: the two image cases before it end at the token and at
  // reading the file, so neither reaches the upload.
  api.Script("media/upload", {200, R"({"errcode":40005,"errmsg":"invalid file type"})"});

  struct Case {
    const char* name;
    std::function<Error()> op;
    std::string want;
  };
  // The image cases stop one step further each time: token, file, upload. The wrong secret is
  // reported although the path does not exist either, so the token is fetched before the file is
  // read.
  const Case cases[] = {
      {"text without req_id", [&] { return c.ReplyText(anonymous, "x"); }, "req_id is empty"},
      {"stream without req_id", [&] { return c.ReplyStream(anonymous, "s", "x", false).error(); }, "req_id is empty"},
      {"news without req_id", [&] { return c.ReplyNewsCard(anonymous, "t", "https://x"); }, "req_id is empty"},
      {"no token", [&] { return c.ReplyImageByMediaID(ctx, f, "corp1", "wrong", "/nonexistent", "a.png"); },
       "get access_token: gettoken errcode=40001 errmsg=invalid credential"},
      {"no file", [&] { return c.ReplyImageByMediaID(ctx, f, "corp1", "corp-secret", "/nonexistent/a.png", "a.png"); },
       "read image a.png: open /nonexistent/a.png: no such file or directory"},
      {"upload refused",
       [&] {
         std::string path = ::testing::TempDir() + "/wecom-upload.png";
         std::ofstream(path) << "png";
         return c.ReplyImageByMediaID(ctx, f, "corp1", "corp-secret", path, "a.png");
       },
       "upload temp media a.png: upload media errcode=40005 errmsg=invalid file type"},
  };
  for (const Case& k : cases) EXPECT_EQ(k.op().Message(), k.want) << k.name;
  // None of these failures may leave a reply on the connection; the image reply is sent only once
  // its upload has succeeded.
  EXPECT_TRUE(wecom.Received("aibot_respond_msg").empty());

  // The service's refusal comes back as the manager reports it.
  wecom.ScriptReply({fake::WeComAnswer::Answer, 40008, "invalid message type"});
  // Unlike the cases above, this reply does go out; the error is made from the code and text of
  // the service's answer.
  EXPECT_EQ(c.ReplyText(f, "x").Message(), "reply ack error: invalid message type (code: 40008)");
}

TEST_F(ClientService, CallbacksArriveNormalisedAndAreAnsweredFromAnotherTask) {
  WSClient& c = start();
  ASSERT_TRUE(rec->WaitFor("authenticated", 1));
  fake::WeComText t;
  // Blanks on both sides show that the id enters the thread key unchanged, while the content below
  // arrives trimmed.
  t.chatID = " wrkSFfCgAA ";
  t.content = "  what is 2+2? ";
  wecom.Push(fake::WeComTextCallback("req-push-1", t));
  // Takes the message over to the test's thread, which leaves the reader free to deliver the
  // acknowledgement that ReplyText waits for.
  auto m = rec->NextMessage();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->ThreadKey, "group: wrkSFfCgAA ");
  EXPECT_EQ(m->SenderID, t.userID);
  EXPECT_EQ(m->Text, "what is 2+2?");
  EXPECT_EQ(m->Frame.Headers.ReqID, "req-push-1");
  EXPECT_EQ(m->Base.MsgID, t.msgID);
  ASSERT_FALSE(c.ReplyText(m->Frame, "4"));
  // No wait is needed: ReplyText came back after the acknowledgement, so the fake has already
  // recorded the reply.
  auto replies = wecom.Received("aibot_respond_msg");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].reqID, "req-push-1");
}

}  // namespace
}  // namespace norvel::wecomaibot

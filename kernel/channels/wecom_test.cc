#include "channels/wecom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/sync.h"
#include "base/utf8.h"
#include "channels/settings.h"
#include "channels/test_gateway.h"
#include "i18n/i18n.h"
#include "plugins/manifest.h"

namespace norvel::channels::wecom {
namespace {

using namespace std::chrono_literals;

// One stream frame as the fake transport received it.
struct Sent {
  std::string reqID, streamID, content;
  bool finish = false;
  bool onReader = false;  // sent from the task that delivers messages
};

// The far side of the fake transport: delivers messages on the calling
// thread, as the client's reading task does, and records what is sent.
class Peer {
 public:
  // The answer to each send (no error by default); called outside the lock.
  void SetAnswer(std::function<Error(const Sent&)> a) {
    std::lock_guard<std::mutex> g(mu_);
    answer_ = std::move(a);
  }

  void Deliver(const wecomaibot::NormalizedMessage& m) {
    std::function<void(const wecomaibot::NormalizedMessage&)> h;
    {
      std::lock_guard<std::mutex> g(mu_);
      h = onMessage_;
      reader_ = std::this_thread::get_id();
    }
    h(m);
  }
  void Report(const Error& e) {
    std::function<void(const Error&)> h;
    {
      std::lock_guard<std::mutex> g(mu_);
      h = onError_;
    }
    h(e);
  }
  std::vector<Sent> SentFrames() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  bool WaitSent(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return sent_.size() >= n; });
  }
  int MaxInFlight() {
    std::lock_guard<std::mutex> g(mu_);
    return maxInFlight_;
  }

  Trace trace;  // "connect", "disconnect"

  // transport side
  void setError(std::function<void(const Error&)> h) {
    std::lock_guard<std::mutex> g(mu_);
    onError_ = std::move(h);
  }
  void setMessage(std::function<void(const wecomaibot::NormalizedMessage&)> h) {
    std::lock_guard<std::mutex> g(mu_);
    onMessage_ = std::move(h);
  }
  Error send(const wecomaibot::WsFrame& frame, const std::string& streamID, const std::string& content, bool finish) {
    Sent s{frame.Headers.ReqID, streamID, content, finish, false};
    std::function<Error(const Sent&)> a;
    {
      std::lock_guard<std::mutex> g(mu_);
      s.onReader = std::this_thread::get_id() == reader_;
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      a = answer_;
    }
    Error e = a ? a(s) : Error();
    std::lock_guard<std::mutex> g(mu_);
    inFlight_--;
    sent_.push_back(s);
    cv_.notify_all();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<Error(const Sent&)> answer_;
  std::function<void(const Error&)> onError_;
  std::function<void(const wecomaibot::NormalizedMessage&)> onMessage_;
  std::thread::id reader_;
  std::vector<Sent> sent_;
  int inFlight_ = 0, maxInFlight_ = 0;
};

class FakeTransport : public transport {
 public:
  explicit FakeTransport(std::shared_ptr<Peer> p) : peer_(std::move(p)) {}
  void Connect() override { peer_->trace.Add("connect"); }
  void Disconnect() override { peer_->trace.Add("disconnect"); }
  void OnError(std::function<void(const Error&)> h) override { peer_->setError(std::move(h)); }
  void OnNormalizedMessage(std::function<void(const wecomaibot::NormalizedMessage&)> h) override {
    peer_->setMessage(std::move(h));
  }
  Error ReplyStream(const wecomaibot::WsFrame& frame, const std::string& streamID, const std::string& content,
                    bool finish) override {
    return peer_->send(frame, streamID, content, finish);
  }

 private:
  std::shared_ptr<Peer> peer_;
};

wecomaibot::NormalizedMessage message(const std::string& threadKey, const std::string& text,
                                      const std::string& msgID = "", const std::string& chatID = "") {
  wecomaibot::NormalizedMessage m;
  m.ThreadKey = threadKey;
  m.SenderID = chatID.empty() ? threadKey : "zhangsan";
  m.Text = text;
  wecomaibot::WsFrame f;
  f.Cmd = "aibot_msg_callback";
  f.Headers.ReqID = "req-" + (msgID.empty() ? threadKey : msgID);
  m.Frame = f;
  wecomaibot::BaseMessage b;
  b.MsgID = msgID;
  b.AibotID = "aib-1";
  b.ChatID = chatID;
  b.From.UserID = m.SenderID;
  b.MsgType = "text";
  m.Base = b;
  return m;
}

plugins::Event delta(std::string d) {
  plugins::Event e;
  e.Kind = plugins::kEventAssistantDelta;
  e.Delta = std::move(d);
  return e;
}

plugins::Event completed(std::string output) {
  plugins::Event e;
  e.Kind = plugins::kEventTurnCompleted;
  e.Output = std::move(output);
  return e;
}

std::string runes(size_t n, std::string_view r = "字") {
  std::string s;
  for (size_t i = 0; i < n; i++) s += r;
  return s;
}

std::string busyText() { return "Busy with another conversation right now. Please send your message again in a moment."; }

// One run of the channel on a thread of its own, over a fake transport.
class Harness {
 public:
  explicit Harness(std::map<std::string, std::string> config = {{"bot_id", "aib-1"}, {"bot_secret", "sec-1"}},
                   Downloader download = nullptr, Error connectErr = Error()) {
    i18n::SetLocale("en");
    auto [runCtx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    Context ctx = runCtx;
    deps_.PluginUUID = "plugin-1";
    deps_.ConnectionID = "conn-1";
    deps_.Config = std::make_shared<plugins::Values>(std::move(config));
    deps_.Gateway = &gateway;
    deps_.Log = plugins::ChannelLog("Bot", [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu_);
      log_.push_back(line);
      logged_.notify_all();
    });
    Connector connect = [this, connectErr](const std::string& id,
                                           const std::string& secret) -> Result<std::unique_ptr<transport>> {
      {
        std::lock_guard<std::mutex> g(mu_);
        dialed_.push_back(id + "/" + secret);
      }
      if (connectErr) return connectErr;
      return std::unique_ptr<transport>(std::make_unique<FakeTransport>(peer));
    };
    runner_ = std::thread([this, ctx, connect, download] {
      auto ch = NewWith(connect, download);
      EXPECT_EQ(ch->ID(), "wecom");
      Error e = ch->Run(ctx, deps_);
      std::lock_guard<std::mutex> g(mu_);
      result_ = e ? e.Message() : "";
      done.Set();
    });
  }
  ~Harness() { Stop(); }

  // Waits until the transport was connected.
  void Connected() { peer->trace.WaitFor(1); }
  void Stop() {
    cancel_();
    if (runner_.joinable()) runner_.join();
  }
  // Run's error text once it returned.
  std::string Outcome() {
    EXPECT_TRUE(done.WaitFor(60s)) << "Run did not return";
    std::lock_guard<std::mutex> g(mu_);
    return result_;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  bool Logged(const std::string& line) {
    auto l = Log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // Waits until the line was logged (false after the wait).
  bool AwaitLogged(const std::string& line) {
    std::unique_lock<std::mutex> lk(mu_);
    return logged_.wait_for(lk, 60s, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
  }
  std::vector<std::string> Dialed() {
    std::lock_guard<std::mutex> g(mu_);
    return dialed_;
  }
  // The frames of one request id among these (all of them by default).
  std::vector<Sent> FramesOf(const std::string& reqID, std::optional<std::vector<Sent>> among = std::nullopt) {
    std::vector<Sent> out;
    for (const auto& s : among ? *among : peer->SentFrames()) {
      if (s.reqID == reqID) out.push_back(s);
    }
    return out;
  }
  // Waits for the finishing frame of a request id; its frames so far.
  std::vector<Sent> Finished(const std::string& reqID) {
    for (;;) {
      auto all = peer->SentFrames();
      auto frames = FramesOf(reqID, all);
      if (!frames.empty() && frames.back().finish) return frames;
      if (!peer->WaitSent(all.size() + 1)) return frames;
    }
  }
  // Delivers a message and waits for its finishing frame.
  std::vector<Sent> Served(const wecomaibot::NormalizedMessage& m) {
    peer->Deliver(m);
    return Finished(m.Frame.Headers.ReqID);
  }

  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  GatedGateway gateway;
  norvel::Event done;

 private:
  plugins::ChannelDeps deps_;
  CancelFunc cancel_;
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable logged_;
  std::string result_;
  std::vector<std::string> log_;
  std::vector<std::string> dialed_;
};

TEST(WeComRun, CredentialsAreRequiredTrimmedAndHandedToTheConnector) {
  struct Case {
    std::map<std::string, std::string> config;
    std::string dialed;  // empty: refused before dialing
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{{"bot_id", "aib-1"}}, ""},
      {{{"bot_secret", "sec-1"}}, ""},
      {{{"bot_id", "  \t"}, {"bot_secret", "sec-1"}}, ""},
      {{{"bot_id", "aib-1"}, {"bot_secret", " \n "}}, ""},
      {{{"bot_id", " aib-1 "}, {"bot_secret", "\tsec-1\n"}}, "aib-1/sec-1"},
  };
  for (const auto& c : cases) {
    Harness h(c.config);
    if (c.dialed.empty()) {
      EXPECT_EQ(h.Outcome(), "wecom connector needs bot_id and bot_secret");
      EXPECT_TRUE(h.Dialed().empty());
      EXPECT_TRUE(h.peer->trace.Items().empty());
      continue;
    }
    h.Connected();
    h.Stop();
    EXPECT_EQ(h.Outcome(), "context canceled");
    EXPECT_EQ(h.Dialed(), std::vector<std::string>{c.dialed});
    EXPECT_EQ(h.peer->trace.Items(), (std::vector<std::string>{"connect", "disconnect"}));
  }

  // The connector's own error ends the run unchanged, before any connect.
  Harness refused({{"bot_id", "aib-1"}, {"bot_secret", "sec-1"}}, nullptr, Error::New("dial: no route"));
  EXPECT_EQ(refused.Outcome(), "dial: no route");
  EXPECT_TRUE(refused.peer->trace.Items().empty());
}

// The first error the client reports ends the run: it stops taking
// messages, disconnects, and returns only after the turn in progress has
// finished, whose lost answer is logged.
TEST(WeComRun, AReportedErrorEndsTheRunAfterDisconnectAndTheRunningTurns) {
  Harness h;
  h.Connected();
  auto gate = h.gateway.Gate("slow");
  h.gateway.echo = true;
  h.peer->SetAnswer([&h](const Sent&) {
    auto t = h.peer->trace.Items();
    return t.size() > 1 ? Error::New("not connected") : Error();
  });
  h.peer->Deliver(message("k1", "slow", "m1"));
  h.gateway.entered.WaitFor(1);

  h.peer->Report(Error::New("authentication failed: invalid secret (code: 40058)"));
  // A second report finds the mailbox full and is dropped without waiting.
  h.peer->Report(Error::New("a later error"));
  h.peer->trace.WaitFor(2);
  EXPECT_EQ(h.peer->trace.Items(), (std::vector<std::string>{"connect", "disconnect"}));
  // Disconnected, but the run waits for the turn.
  EXPECT_FALSE(h.done.IsSet());
  h.peer->Deliver(message("k2", "late", "m2"));

  gate->Set();
  EXPECT_EQ(h.Outcome(), "authentication failed: invalid secret (code: 40058)");
  auto frames = h.FramesOf("req-m1");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].content, "re: slow");
  EXPECT_TRUE(h.Logged("[Bot] wecom reply failed for k1: not connected")) << ::testing::PrintToString(h.Log());
  // The message after the error was not taken.
  EXPECT_TRUE(h.FramesOf("req-m2").empty());
  for (const auto& in : h.gateway.Calls()) EXPECT_NE(in.Text, "late");
}

// A stop ends the turns still running: they send no finishing frame and
// log nothing, while a reply that failed before the stop is still logged.
TEST(WeComRun, AStopEndsTheRunningTurnsWithoutFailedReplies) {
  Harness h;
  h.Connected();
  h.gateway.echo = true;
  h.gateway.Set("held", {{}, Error(), true});
  h.peer->SetAnswer([&h](const Sent& s) {
    if (s.content == "re: lost") return Error::New("ack timeout");
    return h.peer->trace.Items().size() > 1 ? Error::New("not connected") : Error();
  });
  h.Served(message("k0", "lost", "m0"));
  ASSERT_TRUE(h.AwaitLogged("[Bot] wecom reply failed for k0: ack timeout")) << ::testing::PrintToString(h.Log());
  h.peer->Deliver(message("k1", "held", "m1"));
  h.peer->Deliver(message("k2", "held", "m2"));
  h.gateway.entered.WaitFor(3);

  h.Stop();
  EXPECT_EQ(h.Outcome(), "context canceled");
  EXPECT_TRUE(h.FramesOf("req-m1").empty());
  EXPECT_TRUE(h.FramesOf("req-m2").empty());
  EXPECT_EQ(h.Log(), std::vector<std::string>{"[Bot] wecom reply failed for k0: ack timeout"});
}

// Partial frames carry the whole answer so far, one per 40 new code points;
// the finishing frame comes last, once, with the final text.
TEST(WeComRun, AnswersStreamAsGrowingFramesThenOneFinishingFrame) {
  struct Case {
    std::string name;
    std::vector<std::string> deltas;
    std::string final;                  // the completed turn's output
    std::vector<std::string> partials;  // expected, in order
    std::string finished;
  };
  const std::string r30 = runes(30), r39 = runes(39), r40 = runes(40), a100 = runes(100, "a");
  std::vector<Case> cases = {
      {"39 code points send nothing early", {r39}, "", {}, r39},
      {"40 in one delta send one at once", {r40}, "", {r40}, r40},
      {"100 after 30 send the whole text once", {r30, a100}, "", {r30 + a100}, r30 + a100},
      {"the final content replaces the streamed text", {runes(45, "x")}, "the final word", {runes(45, "x")},
       "the final word"},
  };
  // A long answer in small deltas: what the frames are can depend on how
  // fast the service acknowledges, so only their form is checked.
  std::vector<std::string> small;
  std::string whole;
  for (int i = 0; i < 300; i++) {
    small.push_back(std::to_string(i % 10) + "字é");
    whole += small.back();
  }
  cases.push_back({"many small deltas", small, "", {}, whole});

  Harness h;
  h.Connected();
  // One conversation: a job ends a little after its finishing frame, and
  // four other conversations still ending would make the next one busy.
  int n = 0;
  for (const auto& c : cases) {
    std::string key = "conv", id = "msg-" + std::to_string(n), text = "q" + std::to_string(n);
    n++;
    FakeGateway::Script s;
    for (const auto& d : c.deltas) s.events.push_back(delta(d));
    s.events.push_back(completed(c.final));
    h.gateway.Set(text, s);
    auto frames = h.Served(message(key, text, id));
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_TRUE(frames.back().finish) << c.name;
    EXPECT_EQ(frames.back().content, c.finished) << c.name;
    frames.pop_back();
    for (const auto& f : frames) EXPECT_FALSE(f.finish) << c.name;
    for (const auto& f : h.FramesOf("req-" + id)) {
      EXPECT_EQ(f.streamID, id) << c.name;
      EXPECT_FALSE(f.onReader) << c.name;
    }
    if (c.name != "many small deltas") {
      std::vector<std::string> partials;
      for (const auto& f : frames) partials.push_back(f.content);
      EXPECT_EQ(partials, c.partials) << c.name;
      continue;
    }
    // Each partial is the whole text up to a point at least 40 code points
    // past the one before.
    ASSERT_FALSE(frames.empty());
    size_t last = 0;
    for (const auto& f : frames) {
      EXPECT_EQ(whole.substr(0, f.content.size()), f.content);
      size_t count = utf8::RuneCount(f.content);
      EXPECT_GE(count, last + kFlushRunes);
      last = count;
    }
  }
  EXPECT_EQ(h.peer->MaxInFlight(), 1);
  EXPECT_EQ(h.FramesOf("req-msg-0").size(), 1u);
}

// A partial frame waiting for its acknowledgement holds up neither the turn
// nor the frames' order: what becomes due meanwhile goes next, as one frame
// of the whole text, and the finishing frame comes after it, once.
TEST(WeComStreamer, OneFrameInFlightAndNothingAfterTheFinishingFrame) {
  auto peer = std::make_shared<Peer>();
  FakeTransport t(peer);
  auto m = message("k", "hi", "m9");
  std::vector<std::string> failures;
  auto logFailure = [&](const std::string& key, const Error& e) { failures.push_back(key + ": " + e.Message()); };
  streamer s(&t, m, "m9", logFailure);

  norvel::Event entered, release;
  int sends = 0;
  peer->SetAnswer([&](const Sent&) {
    if (++sends > 1) return Error();
    entered.Set();
    release.Wait();
    return Error::New("ack timeout");
  });
  EXPECT_FALSE(s.push(runes(40)));
  entered.Wait();
  // The first frame waits for its answer; the pushes go on meanwhile.
  EXPECT_FALSE(s.push(runes(30, "b")));
  EXPECT_FALSE(s.push(runes(10, "c")));
  EXPECT_FALSE(s.push(runes(45, "d")));
  EXPECT_FALSE(s.push("e"));
  EXPECT_EQ(peer->SentFrames().size(), 0u);
  release.Set();
  s.finish("done");
  s.finish("again");
  EXPECT_FALSE(s.push(runes(80, "z")));

  auto sent = peer->SentFrames();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].content, runes(40));
  // The frame due at 80 was replaced by the one due at 125 before it went.
  EXPECT_EQ(sent[1].content, runes(40) + runes(30, "b") + runes(10, "c") + runes(45, "d"));
  EXPECT_FALSE(sent[1].finish);
  EXPECT_EQ(sent[2].content, "done");
  EXPECT_TRUE(sent[2].finish);
  for (const auto& f : sent) {
    EXPECT_EQ(f.reqID, "req-m9");
    EXPECT_EQ(f.streamID, "m9");
  }
  EXPECT_EQ(peer->MaxInFlight(), 1);
  // A failed partial frame is not a lost answer.
  EXPECT_TRUE(failures.empty());

  // A finishing frame that fails is reported, once; a stream that ends
  // without finishing sends nothing more.
  {
    streamer lost(&t, m, "m9", logFailure);
    peer->SetAnswer([](const Sent&) { return Error::New("connection closed"); });
    lost.finish("final answer");
    lost.finish("final answer");
    streamer dropped(&t, m, "m9", logFailure);
    EXPECT_FALSE(dropped.push(runes(39)));
  }
  EXPECT_EQ(failures, std::vector<std::string>{"k: connection closed"});
  EXPECT_EQ(peer->SentFrames().size(), 4u);
}

// While four conversations are served, a fifth is told to wait; so is a
// sixth message of a conversation with one served and four waiting. The
// busy answer leaves from a task of its own, never the reading task.
TEST(WeComRun, BusyConnectionsAnswerAtOnceFromTheirOwnTask) {
  Harness h;
  h.Connected();
  h.gateway.echo = true;
  auto hold = h.gateway.Gate("hold");
  for (int i = 1; i <= 4; i++) h.peer->Deliver(message("c" + std::to_string(i), "hold", "m" + std::to_string(i)));
  h.gateway.entered.WaitFor(4);
  for (int i = 1; i <= 4; i++) h.peer->Deliver(message("c1", "wait " + std::to_string(i), "w" + std::to_string(i)));

  struct Busy {
    wecomaibot::NormalizedMessage m;
    std::string streamID;
  };
  std::vector<Busy> busy = {
      {message("c5", "a fifth conversation", "m5"), "m5"},
      {message("c6", "without a message id"), "c6"},
      {message("c1", "a sixth of c1", "w5"), "w5"},
  };
  for (const auto& b : busy) {
    auto frames = h.Served(b.m);
    ASSERT_EQ(frames.size(), 1u) << b.m.Text;
    EXPECT_EQ(frames[0].content, busyText());
    EXPECT_EQ(frames[0].streamID, b.streamID);
    EXPECT_TRUE(frames[0].finish);
    EXPECT_FALSE(frames[0].onReader) << b.m.Text;
  }

  hold->Set();
  for (int i = 1; i <= 4; i++) {
    auto frames = h.Finished("req-w" + std::to_string(i));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].content, "re: wait " + std::to_string(i));
  }
  for (const auto& in : h.gateway.Calls()) {
    for (const auto& b : busy) EXPECT_NE(in.Text, b.m.Text);
  }
}

// What the agent receives: the conversation, the sender, the text with the
// notes of media that could not be passed on, and the media itself.
TEST(WeComRun, MessagesBecomeInboundsWithTheirMediaAndNotes) {
  std::map<std::string, std::pair<std::string, std::string>> media = {
      {"https://media.test/img-1", {"PNG-1", ""}},
      {"https://media.test/img-2", {"PNG-2", "b.png"}},
      {"https://media.test/file-blank", {"F", "  "}},
      {"https://media.test/file-named", {"G", " report.pdf"}},
  };
  std::vector<std::string> asked;
  std::mutex askedMu;
  Downloader download = [&](const Context&, const wecomaibot::MediaRef& ref, std::string* data, std::string* name) {
    {
      std::lock_guard<std::mutex> g(askedMu);
      asked.push_back(ref.URL + "|" + ref.AESKey);
    }
    auto it = media.find(ref.URL);
    if (it == media.end()) return Error::New("下载失败 HTTP 404：gone");
    *data = it->second.first;
    *name = it->second.second;
    return Error();
  };
  Harness h({{"bot_id", "aib-1"}, {"bot_secret", "sec-1"}}, download);
  h.Connected();
  h.gateway.echo = true;

  struct Case {
    std::string name;
    wecomaibot::NormalizedMessage m;
    std::string text;
    std::vector<std::string> images;
    std::vector<std::pair<std::string, std::string>> files;
    std::string logged;
  };
  auto ref = [](std::string url, std::string key = "") { return wecomaibot::MediaRef{std::move(url), std::move(key)}; };
  // One conversation, for the reason given above.
  std::vector<Case> cases;
  {
    auto m = message("u", "", "mv");
    m.Note = "[用户发来一段视频，暂不支持查看]";
    cases.push_back({"a video is served by its note", m, "[用户发来一段视频，暂不支持查看]", {}, {}, ""});
  }
  {
    auto m = message("u", " look ", "mi");
    m.Images = {ref("https://media.test/img-1", "k1"), ref("https://media.test/img-bad"),
                ref("https://media.test/img-2")};
    cases.push_back({"a failed image becomes a note, the others arrive", m,
                     "look\n[The user sent an image, but downloading it failed]", {"PNG-1", "PNG-2"}, {},
                     "[Bot] wecom image download failed for u: 下载失败 HTTP 404：gone"});
  }
  {
    auto m = message("u", "", "mf");
    m.Files = {ref("https://media.test/file-blank"), ref("https://media.test/file-named"),
               ref("https://media.test/file-bad")};
    cases.push_back({"a nameless file is \"file\", a failed one a note", m,
                     "[The user sent a file, but downloading it failed]", {}, {{"file", "F"}, {" report.pdf", "G"}},
                     "[Bot] wecom file download failed for u: 下载失败 HTTP 404：gone"});
  }
  {
    auto m = message("u", "see", "mn");
    m.Note = "note first";
    m.Images = {ref("https://media.test/img-bad")};
    cases.push_back({"the message's note leads the notes", m,
                     "see\nnote first\n[The user sent an image, but downloading it failed]", {}, {}, ""});
  }
  for (const auto& c : cases) {
    size_t before = h.gateway.Calls().size();
    auto frames = h.Served(c.m);
    ASSERT_FALSE(frames.empty()) << c.name;
    auto calls = h.gateway.Calls();
    ASSERT_EQ(calls.size(), before + 1) << c.name;
    const plugins::Inbound& in = calls.back();
    EXPECT_EQ(in.Text, c.text) << c.name;
    EXPECT_EQ(in.Images, c.images) << c.name;
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& f : in.Files) files.push_back({f.Name, f.Data});
    EXPECT_EQ(files, c.files) << c.name;
    EXPECT_EQ(in.ChannelID, "wecom");
    EXPECT_EQ(in.ConnectionID, "conn-1");
    EXPECT_EQ(in.ExternalKey, c.m.ThreadKey);
    EXPECT_EQ(in.SenderID, c.m.SenderID);
    EXPECT_EQ(in.DisplayName, "WeCom " + c.m.SenderID);
    if (!c.logged.empty()) {
      EXPECT_TRUE(h.Logged(c.logged)) << c.name << ::testing::PrintToString(h.Log());
    }
  }
  EXPECT_EQ(asked[0], "https://media.test/img-1|k1");
  for (const auto& id : h.gateway.PluginUUIDs()) EXPECT_EQ(id, "plugin-1");

  // A message of blanks without media gets no answer: the next one of its
  // conversation is answered and nothing came before it.
  // Nor does one that came without a callback frame.
  size_t calls = h.gateway.Calls().size();
  h.peer->Deliver(message("b", " \n\t ", "blank"));
  auto frameless = message("b", "no frame", "nf");
  frameless.Frame = wecomaibot::WsFrame();
  h.peer->Deliver(frameless);
  auto after = h.Served(message("b", "after", "after"));
  EXPECT_TRUE(h.FramesOf("req-blank").empty());
  ASSERT_EQ(h.gateway.Calls().size(), calls + 1);
  EXPECT_EQ(h.gateway.Calls().back().Text, "after");
  EXPECT_EQ(h.peer->SentFrames().size(), calls + 1);
}

// Each message id runs once however often the service pushes it, only
// messages to the connection's own bot run, and media is fetched only for a
// conversation the gateway lets through.
TEST(WeComRun, OneRunPerMessageForItsOwnBotAndNoDownloadForStrangers) {
  std::atomic<int> downloads{0};
  Downloader download = [&](const Context&, const wecomaibot::MediaRef&, std::string* data, std::string*) {
    downloads++;
    *data = "BYTES";
    return Error();
  };
  Harness h({{"bot_id", "aib-1"}, {"bot_secret", "sec-1"}}, download);
  h.Connected();
  h.gateway.echo = true;
  h.gateway.Set("from a stranger", {{}, plugins::ErrNotAuthorized()});
  auto withMedia = [](wecomaibot::NormalizedMessage m) {
    m.Images = {{"https://media.test/a", ""}};
    m.Files = {{"https://media.test/b", ""}};
    return m;
  };
  auto pushedAs = [](wecomaibot::NormalizedMessage m, const std::string& reqID) {
    m.Frame.Headers.ReqID = reqID;
    return m;
  };
  auto forBot = [](wecomaibot::NormalizedMessage m, const std::string& bot) {
    m.Base.AibotID = bot;
    return m;
  };
  struct Case {
    std::string name;
    std::vector<wecomaibot::NormalizedMessage> pushed;
    int runs;       // gateway calls
    int downloads;  // media fetched
  };
  auto twice = message("c", "twice", "m-2");
  auto thrice = message("c", "thrice", "m-3");
  std::vector<Case> cases = {
      {"pushed twice", {pushedAs(twice, "r2a"), pushedAs(twice, "r2b")}, 1, 0},
      {"pushed three times", {pushedAs(thrice, "r3a"), pushedAs(thrice, "r3b"), pushedAs(thrice, "r3c")}, 1, 0},
      {"for another bot", {forBot(message("c", "other bot", "m-o"), "aib-2")}, 0, 0},
      {"for no bot", {forBot(message("c", "no bot", "m-n"), "")}, 0, 0},
      {"for a bot id with blanks", {forBot(message("c", "spaced bot", "m-s"), " aib-1 ")}, 0, 0},
      {"a stranger with media", {withMedia(message("c", "from a stranger", "m-x"))}, 1, 0},
      {"allowed with media", {withMedia(message("c", "with media", "m-y"))}, 1, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    size_t calls = h.gateway.Calls().size();
    int fetched = downloads;
    for (const auto& m : c.pushed) h.peer->Deliver(m);
    // The conversation's jobs run in order: once this one is answered, the
    // pushes before it are done with.
    auto after = h.Served(message("c", "after " + c.name, "m-after-" + std::to_string(n++)));
    ASSERT_FALSE(after.empty()) << c.name;
    EXPECT_EQ(h.gateway.Calls().size(), calls + c.runs + 1) << c.name;
    EXPECT_EQ(downloads - fetched, c.downloads) << c.name;
    size_t answered = 0;
    for (const auto& m : c.pushed) answered += h.FramesOf(m.Frame.Headers.ReqID).empty() ? 0 : 1;
    EXPECT_EQ(answered, static_cast<size_t>(c.runs)) << c.name;
  }
}

TEST(WeComNames, GroupsByChatAndDirectChatsBySender) {
  struct Case {
    std::string chatID, locale, name;
  };
  std::vector<Case> cases = {
      {"wrkgrp-1", "en", "WeCom group wrkgrp-1"},
      {" wrkgrp-2", "en", "WeCom group  wrkgrp-2"},
      {"", "en", "WeCom zhangsan"},
      {" \t", "en", "WeCom zhangsan"},
      {"wrkgrp-1", "zh-CN", "企业微信群 wrkgrp-1"},
      {"", "zh-CN", "企业微信 zhangsan"},
  };
  for (const auto& c : cases) {
    i18n::SetLocale(c.locale);
    auto m = message("key", "hi", "m", c.chatID);
    m.SenderID = "zhangsan";
    EXPECT_EQ(displayName(m), c.name) << c.chatID << " " << c.locale;
  }
  i18n::SetLocale("en");
}

TEST(WeComDial, MakesAClientThatIsNotConnectedWithTheSettingsAddresses) {
  Settings saved = CurrentSettings();
  Settings s = saved;
  s.wecomWebSocketURL = "wss://openws.wecom.test";
  s.wecomAPIBase = "https://qyapi.wecom.test";
  SetSettings(s);
  auto t = dial("aib-1", "sec-1");
  SetSettings(saved);
  ASSERT_TRUE(t.ok());
  auto* live = dynamic_cast<liveTransport*>(t->get());
  ASSERT_NE(live, nullptr);
  ASSERT_NE(live->client, nullptr);
  EXPECT_FALSE(live->client->IsConnected());
  EXPECT_FALSE(live->client->IsAuthenticated());
  EXPECT_EQ(wecomaibot::CurrentMediaOptions().apiBase, "https://qyapi.wecom.test");
  wecomaibot::SetMediaOptions({});
}

// The finishing frame tells how the turn ended.
TEST(WeComRun, TheFinishingFrameTellsHowTheTurnEnded) {
  Harness h;
  h.Connected();
  struct Case {
    std::string text;
    FakeGateway::Script script;
    std::string finished, logged;
  };
  plugins::Event failed;
  failed.Kind = plugins::kEventTurnFailed;
  failed.Error = "model unavailable";
  std::vector<Case> cases = {
      {"unauthorised", {{}, Error::Wrap("binding: ", plugins::ErrNotAuthorized())},
       "This conversation isn't allowed to use the assistant yet. Approve it in Connections settings on the desktop "
       "app, then try again.",
       ""},
      {"refused", {{}, Error::New("no model for this conversation")},
       "Something went wrong while handling this message. Please try again later.",
       "[Bot] wecom turn failed for k: no model for this conversation"},
      {"failed", {{delta("partial words"), failed}, Error()},
       "No usable reply this time. Please rephrase and try again.", ""},
      {"blank", {{completed(" \n ")}, Error()}, "No usable reply this time. Please rephrase and try again.", ""},
      {"fine", {{delta("hel"), delta("lo"), completed("")}, Error()}, "hello", ""},
  };
  for (const auto& c : cases) {
    h.gateway.Set(c.text, c.script);
    auto frames = h.Served(message("k", c.text, "m-" + c.text));
    ASSERT_EQ(frames.size(), 1u) << c.text;
    EXPECT_EQ(frames[0].content, c.finished) << c.text;
    if (!c.logged.empty()) {
      EXPECT_TRUE(h.Logged(c.logged)) << ::testing::PrintToString(h.Log());
    }
  }
  // Only the refusal was a failure worth a line.
  EXPECT_EQ(h.Log().size(), 1u) << ::testing::PrintToString(h.Log());

  // Lost finishing frames and busy answers are logged.
  h.peer->SetAnswer([](const Sent& s) { return s.finish ? Error::New("ack timeout") : Error(); });
  h.gateway.Set("lost", {{completed("an answer")}, Error()});
  h.Served(message("k", "lost", "m-lost"));
  // Logged once the send returned, which may be after the fake recorded it.
  EXPECT_TRUE(h.AwaitLogged("[Bot] wecom reply failed for k: ack timeout")) << ::testing::PrintToString(h.Log());
}

}  // namespace
}  // namespace norvel::channels::wecom

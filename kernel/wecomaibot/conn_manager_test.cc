/*
 * Drives the connection manager against a fake service in the same process and checks what reaches
 * the service, the log and the callbacks. The manager arms its heartbeats, back-offs and time-outs
 * on a scheduler that runs a step only when a test picks it by its delay. Env ties the pieces
 * together and turns log lines and callbacks into strings that tests await by prefix, since the
 * manager works on tasks of its own. A test sets how the fake answers, connects, waits for the
 * event that proves a step done, and only then fires the next timer or checks counts. One test
 * speaks to the fake through an independent client instead.
 */
#include "wecomaibot/conn_manager.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "base/connect_to.h"
#include "base/http.h"
#include "testing/fake_wecom.h"
#include "testing/mail_peers.h"
#include "testing/python_oracle.h"

namespace norvel::wecomaibot {
namespace {

// Bounds the waits of a test that is about to fail; a wait whose condition comes true returns at
// once, so a generous limit costs a passing run nothing.
constexpr auto kWaitLimit = std::chrono::seconds(60);
// Distinct from the acknowledgement and reconnect delays, so each kind of
// timer is known by its delay.
constexpr int64_t kHeartbeat = 7777;

// Timers that fire only when the test says so.
class ManualScheduler final : public Scheduler {
 public:
  // Ids start at 1 and are not reused, so 0 is never a timer's id. The notification wakes a Fire
  // or WaitPending that came before the manager armed the timer.
  uint64_t After(Duration delay, std::function<void()> fn) override {
    MutexLock l(mu_);
    entries_.push_back({++next_, delay, std::move(fn), false});
    cv_.NotifyAll();
    return next_;
  }
  // False also for a timer that Fire has picked, because Fire marks it done before running its
  // step.
  bool Cancel(uint64_t id) override {
    MutexLock l(mu_);
    for (auto& e : entries_) {
      if (e.id == id && !e.done) {
        e.done = true;
        return true;
      }
    }
    return false;
  }
  // Waits for a pending timer of this delay and fires it on this thread.
  bool Fire(int64_t ms) {
    // The step is copied out under the lock and run after the lock is released, since a step may
    // itself arm or cancel timers here. Marking the entry done first keeps a second Fire from
    // running the same timer again.
    std::function<void()> fn;
    {
      MutexLock l(mu_);
      TimePoint end = Clock::now() + kWaitLimit;
      for (;;) {
        if (Entry* e = pending(ms)) {
          e->done = true;
          fn = e->fn;
          break;
        }
        // Each wake-up looks through the list again, because the timer just armed may be one of
        // another delay.
        if (!cv_.WaitUntil(mu_, end)) return false;
      }
    }
    fn();
    return true;
  }
  bool Pending(int64_t ms) {
    MutexLock l(mu_);
    return pending(ms) != nullptr;
  }
  bool WaitPending(int64_t ms) {
    MutexLock l(mu_);
    TimePoint end = Clock::now() + kWaitLimit;
    while (!pending(ms)) {
      if (!cv_.WaitUntil(mu_, end)) return false;
    }
    return true;
  }
  // Every delay armed so far, in order, except those of skip and the waits
  // for subscribe answers.
  std::vector<int64_t> Delays(int64_t skip) {
    // Fired and cancelled timers count as well, since entries are only marked done and stay in the
    // list. An empty result therefore means that no such timer was armed at all, not just that
    // none is pending.
    MutexLock l(mu_);
    std::vector<int64_t> out;
    for (auto& e : entries_) {
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.delay).count();
      if (ms != skip && ms != kSubscribeAckTimeout) out.push_back(ms);
    }
    return out;
  }

 private:
  struct Entry {
    uint64_t id;
    Duration delay;
    std::function<void()> fn;
    bool done;
  };
  // Gives the oldest pending timer of that delay. The pointer is good only while mu_ stays held: a
  // later After may grow the vector and move its entries.
  Entry* pending(int64_t ms) REQUIRES(mu_) {
    for (auto& e : entries_) {
      if (!e.done && e.delay == Millis(ms)) return &e;
    }
    return nullptr;
  }
  Mutex mu_;
  CondVar cv_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
};

// Lines and events in arrival order, waited for by their beginnings.
class Recorder {
 public:
  void Add(std::string s) {
    MutexLock l(mu_);
    items_.push_back(std::move(s));
    cv_.NotifyAll();
  }
  size_t Count(const std::string& prefix) {
    MutexLock l(mu_);
    return count(prefix);
  }
  // n counts from the start of the recording, not from this call. A test that expects a second
  // "auth" must ask for n = 2, as n = 1 is met by the first one at once.
  bool Wait(const std::string& prefix, size_t n = 1) {
    MutexLock l(mu_);
    TimePoint end = Clock::now() + kWaitLimit;
    while (count(prefix) < n) {
      if (!cv_.WaitUntil(mu_, end)) return false;
    }
    return true;
  }
  std::vector<std::string> All() {
    MutexLock l(mu_);
    return items_;
  }

 private:
  size_t count(const std::string& prefix) REQUIRES(mu_) {
    size_t n = 0;
    // rfind from position 0 matches only at the beginning of the string, and the comparison adds 1
    // or 0. A prefix can cover more than it seems to: "reconnecting:1" also counts
    // "reconnecting:10".
    for (auto& s : items_) n += s.rfind(prefix, 0) == 0;
    return n;
  }
  Mutex mu_;
  CondVar cv_;
  std::vector<std::string> items_ GUARDED_BY(mu_);
};

// Puts the level in front of the text, so that one prefix checks both. It keeps a reference, so
// the Recorder must outlive the manager that logs through it.
class RecordingLogger final : public Logger {
 public:
  explicit RecordingLogger(Recorder& r) : r_(r) {}
  void Debug(std::string_view msg, const LogValues& v = {}) override { r_.Add("DEBUG " + FormatLog(msg, v)); }
  void Info(std::string_view msg, const LogValues& v = {}) override { r_.Add("INFO " + FormatLog(msg, v)); }
  void Warn(std::string_view msg, const LogValues& v = {}) override { r_.Add("WARN " + FormatLog(msg, v)); }
  void Error(std::string_view msg, const LogValues& v = {}) override { r_.Add("ERROR " + FormatLog(msg, v)); }

 private:
  Recorder& r_;
};

// The fake service, a manager on hand-fired timers and what both report.
struct Env {
  fake::FakeWeCom wecom;
  std::shared_ptr<ManualScheduler> timers = std::make_shared<ManualScheduler>();
  Recorder log;     // "LEVEL text"
  Recorder events;  // "auth", "disconnected:<reason>", "reconnecting:<n>", "error:<text>", "message:<req_id>"
  // Written on the connection's reader and read by the test's thread, hence the mutex; tests take
  // a copy through Messages.
  std::vector<WsFrame> messages;
  Mutex messagesMu;
  std::unique_ptr<WsConnectionManager> mgr;

  explicit Env(const std::function<void(WsConnectionOptions&)>& tweak = nullptr, fake::WeComOptions service = {})
      : wecom(std::move(service)) {
    wecom.Start();
    WsConnectionOptions o;
    o.logger = std::make_shared<RecordingLogger>(log);
    o.scheduler = timers;
    o.wsURL = wecom.URL();
    o.allowLoopback = true;
    o.heartbeatInterval = kHeartbeat;
    // Runs after the defaults are set, so a test can replace any of them, the URL and the
    // scheduler included, before the manager copies the options.
    if (tweak) tweak(o);
    mgr = std::make_unique<WsConnectionManager>(o);
    mgr->SetCredentials(wecom.Options().botID, wecom.Options().secret);
    mgr->OnAuthenticated = [this] { events.Add("auth"); };
    mgr->OnDisconnected = [this](const std::string& reason) { events.Add("disconnected:" + reason); };
    mgr->OnReconnecting = [this](int64_t n) { events.Add("reconnecting:" + std::to_string(n)); };
    mgr->OnError = [this](const norvel::Error& e) { events.Add("error:" + e.Message()); };
    // The frame is stored before its event is added. A test that has waited for "message:<id>"
    // will therefore find the frame in Messages.
    mgr->OnMessage = [this](const WsFrame& f) {
      {
        MutexLock l(messagesMu);
        messages.push_back(f);
      }
      events.Add("message:" + f.Headers.ReqID);
    };
  }

  ~Env() {
    // The manager goes first: its logger and callbacks point into this Env, and once it is gone
    // nothing more is recorded, so the searches below see the complete lists.
    mgr.reset();
    // The secret travels only in the subscribe frame.
    const std::string& secret = wecom.Options().secret;
    for (auto& line : log.All()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (auto& e : events.All()) EXPECT_EQ(e.find(secret), std::string::npos) << e;
  }

  void ConnectAndAuth(size_t nth = 1) {
    // A failed ASSERT leaves only this helper, not the test that called it. On a repeated connect,
    // nth must be the total number of authentications expected so far.
    mgr->Connect();
    ASSERT_TRUE(events.Wait("auth", nth));
  }

  // A reply on a task of its own; the future holds its result.
  std::future<Result<WsFrame>> Reply(const std::string& reqID, std::string body = R"({"msgtype":"stream"})") {
    // SendReply blocks until its reply is settled, so it needs a thread of its own. The destructor
    // of a future from std::async waits for that thread, so a test has to let each reply end by an
    // answer, a time-out or a disconnect.
    return std::async(std::launch::async, [this, reqID, body] { return mgr->SendReply(reqID, body); });
  }

  // Waits until reqID holds n queued replies.
  bool WaitQueued(const std::string& reqID, size_t n) {
    TimePoint end = Clock::now() + kWaitLimit;
    // The manager does not signal a change of queue length, so this polls. It waits for exactly n,
    // so use it only where the length stays at n once reached, as when the fake holds its answers.
    while (mgr->QueuedReplies(reqID) != n) {
      if (Clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::vector<WsFrame> Messages() {
    MutexLock l(messagesMu);
    return messages;
  }
};

// Takes the result out of the future, so it can be called only once for each reply.
std::string errorOf(std::future<Result<WsFrame>>& f) {
  auto r = f.get();
  return r.ok() ? "ok" : r.error().Message();
}

TEST(WsConnectionManager, SubscribesWithTheBotCredentialsAndDisconnectsQuietly) {
  Env env;
  EXPECT_FALSE(env.mgr->IsConnected());
  env.ConnectAndAuth();
  EXPECT_TRUE(env.mgr->IsConnected());
  EXPECT_TRUE(env.mgr->IsAuthenticated());
  auto subs = env.wecom.Received("aibot_subscribe");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_TRUE(subs[0].reqID.rfind("aibot_subscribe_", 0) == 0) << subs[0].reqID;
  EXPECT_EQ(subs[0].body, R"({"bot_id":"aib_test_bot","secret":"wecom-test-secret-4f2a"})");
  EXPECT_EQ(env.log.Count("INFO Connecting to WebSocket: " + env.wecom.URL() + "..."), 1u);
  // Waited for rather than counted, because nothing here orders this line before the "auth" event,
  // which comes from the reader.
  EXPECT_TRUE(env.log.Wait("INFO Auth frame sent"));
  EXPECT_EQ(env.log.Count("INFO Authentication successful"), 1u);
  EXPECT_TRUE(env.timers->Pending(kHeartbeat));

  env.mgr->Disconnect();
  EXPECT_FALSE(env.mgr->IsConnected());
  EXPECT_FALSE(env.mgr->IsAuthenticated());
  ASSERT_TRUE(env.wecom.WaitForEnded(1));
  // Disconnect has cancelled the heartbeat timer; left pending, it would tick for a connection
  // that is gone.
  EXPECT_FALSE(env.timers->Pending(kHeartbeat));
  EXPECT_EQ(env.log.Count("INFO WebSocket connection manually closed"), 1u);

  // A Connect right after: a new lifetime, and the old reader neither
  // takes the new socket nor reports a drop.
  env.ConnectAndAuth(2);
  EXPECT_EQ(env.wecom.Accepted(), 2);
  env.mgr->Disconnect();
  ASSERT_TRUE(env.wecom.WaitForEnded(2));
  EXPECT_EQ(env.events.Count("disconnected:"), 0u);
  EXPECT_EQ(env.events.Count("reconnecting:"), 0u);
  // Heartbeats and subscribe waits are left out of the list, so an empty one shows that neither a
  // reconnect nor a reply time-out was armed.
  EXPECT_EQ(env.timers->Delays(kHeartbeat), std::vector<int64_t>{});
}

// Each ping sent adds one to the unanswered count, an answer with errcode 0 sets it back to 0, and
// a tick that finds 2 closes instead of pinging. For ignore, answer, ignore, ignore the count goes
// 1, 2 and back to 0, 1, 2, so the fifth tick closes after four pings. Answers with errcode 500
// leave the count alone, so there the third tick closes.
TEST(WsConnectionManager, HeartbeatClosesAtTheTickThatFindsTwoPingsUnanswered) {
  using A = fake::WeComAnswer;
  struct Case {
    const char* name;
    std::vector<A::Kind> pings;  // how the fake answers each ping before the closing tick
    int64_t errcode = 0;         // of the answers
  };
  Case cases[] = {
      {"no answers", {A::Ignore, A::Ignore}},
      {"an answered ping resets the count", {A::Answer, A::Ignore, A::Ignore}},
      {"an answer in between resets it again", {A::Ignore, A::Answer, A::Ignore, A::Ignore}},
      {"errcode answers do not reset", {A::Answer, A::Answer}, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.wecom.SetPingRule({A::Ignore});
    for (auto k : c.pings) env.wecom.ScriptPing({k, c.errcode, c.errcode ? "heartbeat failed" : "ok"});
    env.ConnectAndAuth();
    size_t acks = 0, errors = 0;
    for (size_t i = 0; i < c.pings.size(); i++) {
      // Fire waits until the previous tick has armed its successor, so ticks cannot overlap.
      ASSERT_TRUE(env.timers->Fire(kHeartbeat));
      ASSERT_TRUE(env.wecom.WaitFor("ping", i + 1));
      if (c.pings[i] != A::Answer) continue;
      // The answer must have been handled before the next tick. In the case ignore, answer,
      // ignore, ignore, a third tick that came before the answer would still find 2 and close too
      // early. The counters are raised each time because Wait counts from the start.
      if (c.errcode) {
        ASSERT_TRUE(env.log.Wait("WARN Heartbeat ack error: errcode=500, errmsg=heartbeat failed", ++errors));
      } else {
        ASSERT_TRUE(env.log.Wait("DEBUG Received heartbeat ack", ++acks));
      }
    }
    EXPECT_EQ(env.events.Count("disconnected:"), 0u);
    ASSERT_TRUE(env.timers->Fire(kHeartbeat));
    ASSERT_TRUE(env.events.Wait("disconnected:"));
    // The closing tick sends no ping of its own, so the service has received exactly the scripted
    // number.
    EXPECT_EQ(env.wecom.Received("ping").size(), c.pings.size());
    EXPECT_EQ(env.log.Count("WARN No heartbeat ack for 2 consecutive pings, closing"), 1u);
    for (auto& p : env.wecom.Received("ping")) {
      EXPECT_TRUE(p.reqID.rfind("ping_", 0) == 0) << p.reqID;
      EXPECT_EQ(p.body, "");
    }
    // The drop handling follows: a reconnect at the base delay.
    ASSERT_TRUE(env.events.Wait("reconnecting:1"));
    EXPECT_FALSE(env.timers->Pending(kHeartbeat));
    EXPECT_FALSE(env.mgr->IsAuthenticated());
  }
}

TEST(WsConnectionManager, RoutesPushesAcknowledgementsAndStrayFrames) {
  Env env;
  // Holding the acknowledgement keeps req-1 in flight while the other frames arrive, so a frame
  // wrongly taken for its answer would settle the reply and show up below.
  env.wecom.SetReplyRule({fake::WeComAnswer::Hold, 0, "ok"});
  env.ConnectAndAuth();
  auto reply = env.Reply("req-1");
  ASSERT_TRUE(env.wecom.WaitFor("aibot_respond_msg", 1));

  // A callback under the req_id that waits for its acknowledgement is
  // still a push; so are frames the manager does not know.
  env.wecom.Push(fake::WeComTextCallback("req-1", {}));
  ASSERT_TRUE(env.events.Wait("message:req-1"));
  env.wecom.SendRaw(fake::WeComFrame("aibot_event_callback", "ev-1", R"({"msgtype":"event"})"));
  ASSERT_TRUE(env.events.Wait("message:ev-1"));
  env.wecom.SendRaw(R"({"headers":{"req_id":"stranger"},"errcode":0})");
  ASSERT_TRUE(env.events.Wait("message:stranger"));
  // Without a req_id a frame settles nothing.
  env.wecom.SendRaw(R"({"errcode":0,"errmsg":"ok"})");
  // Four in total: req-1, ev-1, stranger and the frame without an id, whose event is just
  // "message:".
  ASSERT_TRUE(env.events.Wait("message:", 4));
  // A zero wait only asks whether the result is there. None of the four frames may have settled
  // the reply, though one of them carried its request id.
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(env.mgr->QueuedReplies("req-1"), 1u);

  EXPECT_EQ(env.wecom.ReleaseHeld(), 1u);
  auto ack = reply.get();
  ASSERT_TRUE(ack.ok()) << ack.error().Message();
  EXPECT_EQ(ack->Headers.ReqID, "req-1");
  EXPECT_EQ(env.mgr->QueuedReplies("req-1"), 0u);

  auto msgs = env.Messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].Cmd, "aibot_msg_callback");
  EXPECT_EQ(msgs[1].Body.text, R"({"msgtype":"event"})");
  // The two frames with a callback command are logged as pushes, the two without a command as
  // unknown; all four still reached OnMessage.
  EXPECT_EQ(env.log.Count("DEBUG Received push message: "), 2u);
  EXPECT_EQ(env.log.Count("WARN Received unknown frame: "), 2u);
  EXPECT_EQ(env.log.Count("DEBUG Reply ack received for reqId: req-1"), 1u);

  auto sent = env.wecom.Received("aibot_respond_msg");
  ASSERT_EQ(sent.size(), 1u);
  // Compares the whole text on the wire: the order of the members, the body placed as JSON rather
  // than as a quoted string, and no errcode or errmsg in a request.
  EXPECT_EQ(sent[0].text, R"({"cmd":"aibot_respond_msg","headers":{"req_id":"req-1"},"body":{"msgtype":"stream"}})");
}

TEST(WsConnectionManager, HostileFrames) {
  struct Case {
    const char* name;
    std::string text;
    bool binary = false;
    bool drops;       // the read fails and the drop handling runs
    const char* log;  // the line it leaves
  };
  // A push of exactly n bytes.
  auto pushOf = [](size_t n) {
    std::string head = R"({"cmd":"aibot_msg_callback","headers":{"req_id":"big"},"body":{"pad":")";
    std::string tail = R"("}})";
    // The filler makes up what the frame around it leaves. Head and tail are 70 and 3 bytes, so
    // pushOf(100) gets 27 filler characters. n must be at least 73, or the unsigned subtraction
    // wraps round.
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  Case cases[] = {
      {"not JSON", "this is not json", false, false, "ERROR Failed to parse WebSocket message: "},
      {"JSON that is not an object", "[1,2,3]", false, false, "ERROR Failed to parse WebSocket message: "},
      {"a wrong type", R"({"headers":{"req_id":"x"},"errcode":"zero"})", false, false,
       "ERROR Failed to parse WebSocket message: "},
      {"exactly 1 MiB", pushOf(kMaxMessageBytes), false, false, "DEBUG Received push message: "},
      {"a binary message is read as well", pushOf(100), true, false, "DEBUG Received push message: "},
      {"one byte over 1 MiB", pushOf(kMaxMessageBytes + 1), false, true, "ERROR WebSocket read error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.ConnectAndAuth();
    env.wecom.SendRaw(c.text, !c.binary);
    ASSERT_TRUE(env.log.Wait(c.log));
    if (c.drops) {
      ASSERT_TRUE(env.events.Wait("disconnected:"));
      // Index 0 is "auth", so the drop has to be the second event, with nothing reported between
      // them.
      EXPECT_EQ(env.events.All()[1], "disconnected:websocket: message too long");
      ASSERT_TRUE(env.events.Wait("reconnecting:1"));
      // This connection is gone, so the check below that it carries on does not apply.
      continue;
    }
    // The connection goes on: the next push arrives.
    env.wecom.Push(fake::WeComTextCallback("after", {}));
    ASSERT_TRUE(env.events.Wait("message:after"));
    EXPECT_EQ(env.events.Count("disconnected:"), 0u);
  }
}

TEST(WsConnectionManager, ReplyQueuesAndAcknowledgements) {
  using A = fake::WeComAnswer;
  Env env;
  env.wecom.SetReplyRule({A::Hold});
  env.ConnectAndAuth();

  // A late acknowledgement still settles its reply.
  env.wecom.ScriptReply({A::Answer, 0, "after a while", 20});
  auto delayed = env.Reply("r-delay");
  auto d = delayed.get();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->ErrMsg, "after a while");

  // Refused acknowledgements settle their reply with the service's answer.
  env.wecom.ScriptReply({A::Answer, 6000, "busy"});
  auto refused = env.Reply("r-err");
  EXPECT_EQ(errorOf(refused), "reply ack error: busy (code: 6000)");
  EXPECT_EQ(env.log.Count("WARN Reply ack error: reqId=r-err, errcode=6000, errmsg=busy"), 1u);

  // Bodies that are not JSON are refused before anything is queued, and so
  // is a reply to nothing.
  auto bad = env.mgr->SendReply("r-bad", "{oops");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(env.mgr->SendReply("", "{}").error().Message(), "req_id is empty");
  // Only r-delay and r-err reached the service; the two refused calls wrote nothing.
  EXPECT_EQ(env.wecom.Received("aibot_respond_msg").size(), 2u);

  // A caller may name the command.
  auto custom = std::async(std::launch::async, [&] { return env.mgr->SendReply("r-cmd", "{}", "aibot_send_msg"); });
  ASSERT_TRUE(env.wecom.WaitFor("aibot_send_msg", 1));
  EXPECT_EQ(env.wecom.ReleaseHeld(), 1u);
  EXPECT_EQ(errorOf(custom), "ok");

  // One at a time per request id; other ids go on meanwhile.
  auto a1 = env.Reply("r-a", R"({"n":1})");
  ASSERT_TRUE(env.WaitQueued("r-a", 1));
  // The third frame of this command, after r-delay and r-err. The reply for r-cmd went out under
  // another command and does not count.
  ASSERT_TRUE(env.wecom.WaitFor("aibot_respond_msg", 3));
  auto a2 = env.Reply("r-a", R"({"n":2})");
  // The second reply for r-a must be in its queue before the one for r-b is made. Otherwise the
  // order seen below could just mean that it had not been queued yet.
  ASSERT_TRUE(env.WaitQueued("r-a", 2));
  auto b1 = env.Reply("r-b", R"({"n":3})");
  ASSERT_TRUE(env.wecom.WaitFor("aibot_respond_msg", 4));
  auto sent = env.wecom.Received("aibot_respond_msg");
  EXPECT_EQ(sent[2].body, R"({"n":1})");
  // The fourth frame is r-b's, although r-a's second reply was queued earlier: it waits behind its
  // own id only.
  EXPECT_EQ(sent[3].body, R"({"n":3})");
  EXPECT_EQ(env.wecom.ReleaseHeld(), 2u);
  EXPECT_EQ(errorOf(a1), "ok");
  EXPECT_EQ(errorOf(b1), "ok");
  // The acknowledgement of r-a's first reply sends the second one, which makes it the fifth frame.
  ASSERT_TRUE(env.wecom.WaitFor("aibot_respond_msg", 5));
  EXPECT_EQ(env.wecom.Received("aibot_respond_msg")[4].body, R"({"n":2})");
  EXPECT_EQ(env.wecom.ReleaseHeld(), 1u);
  EXPECT_EQ(errorOf(a2), "ok");
}

TEST(WsConnectionManager, RepliesOneAfterAnotherAreEachWrittenOnce) {
  // Each acknowledgement empties the queue just as the caller queues the
  // next reply: the reader going on with the queue and the task the new
  // reply starts must not both write it.
  Env env;
  env.ConnectAndAuth();
  const int kReplies = 300;
  for (int i = 0; i < kReplies; i++) {
    auto r = env.mgr->SendReply("seq", "{\"n\":" + std::to_string(i) + "}");
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().Message();
  }
  auto sent = env.wecom.Received("aibot_respond_msg");
  ASSERT_EQ(sent.size(), static_cast<size_t>(kReplies));
  for (int i = 0; i < kReplies; i++) EXPECT_EQ(sent[i].body, "{\"n\":" + std::to_string(i) + "}");
  // A reply written twice would be answered twice, and an answer that finds no waiting reply is
  // handed on as an unknown frame.
  EXPECT_EQ(env.log.Count("WARN Received unknown frame: "), 0u);
}

TEST(WsConnectionManager, TheHundredAndFirstReplyIsRefused) {
  Env env;
  env.wecom.SetReplyRule({fake::WeComAnswer::Hold});
  env.ConnectAndAuth();
  std::vector<std::future<Result<WsFrame>>> queued;
  for (size_t i = 0; i < kMaxReplyQueue; i++) {
    queued.push_back(env.Reply("full", "{\"n\":" + std::to_string(i) + "}"));
    // The replies start on separate threads, so each has to be seen in the queue before the next
    // one starts; only this fixes the order checked at the end.
    ASSERT_TRUE(env.WaitQueued("full", i + 1));
  }
  // Safe to call on the test's own thread because a refusal returns at once. The reply in flight
  // counts towards the limit, so 1 in flight and 99 behind it already fill the queue.
  auto over = env.mgr->SendReply("full", "{}");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "reply queue for reqId full exceeds max size");
  EXPECT_EQ(env.log.Count("WARN Reply queue for reqId full exceeds max size (100)"), 1u);
  EXPECT_EQ(env.mgr->QueuedReplies("full"), kMaxReplyQueue);

  // The hundred before it stay queued and go out in order.
  env.wecom.SetReplyRule({fake::WeComAnswer::Answer});
  // Only the first reply has been written, so one answer is held. Its release starts a chain in
  // which each acknowledgement sends the next reply; the rule had to change beforehand, or the
  // second reply's answer would be held too.
  ASSERT_EQ(env.wecom.ReleaseHeld(), 1u);
  for (auto& f : queued) EXPECT_EQ(errorOf(f), "ok");
  auto sent = env.wecom.Received("aibot_respond_msg");
  ASSERT_EQ(sent.size(), kMaxReplyQueue);
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(sent[i].body, "{\"n\":" + std::to_string(i) + "}");
}

TEST(WsConnectionManager, TimeoutsAndLateAcknowledgements) {
  using A = fake::WeComAnswer;
  Env env;
  // The two answers differ only in their text, which is how the test tells later which of them
  // settled which reply.
  env.wecom.ScriptReply({A::Hold, 0, "late answer to the first"});
  env.wecom.ScriptReply({A::Hold, 0, "answer to the second"});
  env.ConnectAndAuth();
  auto first = env.Reply("r");
  ASSERT_TRUE(env.wecom.WaitFor("aibot_respond_msg", 1));
  auto second = env.Reply("r");
  ASSERT_TRUE(env.WaitQueued("r", 2));

  // Just one such timer is pending, since a reply gets its time-out when it is written and the
  // second one is still queued.
  ASSERT_TRUE(env.timers->Fire(kReplyAckTimeout));
  EXPECT_EQ(errorOf(first), "reply ack timeout (5000ms) for reqId: r");
  EXPECT_EQ(env.log.Count("WARN Reply ack timeout (5000ms) for reqId: r"), 1u);
  // The next reply of the id goes out at once and takes the late answer
  // (answers are matched by request id alone); the answer meant for it then
  // matches nothing and is handed on as an unknown frame.
  ASSERT_TRUE(env.wecom.WaitFor("aibot_respond_msg", 2));
  EXPECT_EQ(env.wecom.ReleaseHeld(), 2u);
  auto ack = second.get();
  ASSERT_TRUE(ack.ok()) << ack.error().Message();
  EXPECT_EQ(ack->ErrMsg, "late answer to the first");
  ASSERT_TRUE(env.events.Wait("message:r"));
  EXPECT_EQ(env.Messages()[0].ErrMsg, "answer to the second");
  EXPECT_EQ(env.log.Count("WARN Received unknown frame: "), 1u);
  // Settled replies leave no timer behind.
  EXPECT_FALSE(env.timers->Pending(kReplyAckTimeout));
}

TEST(WsConnectionManager, AFailedWriteMovesOnToTheNextReply) {
  // These locals are declared before env because the hook refers to them from the dial task, and
  // the manager has to end before they do. The shared_future is there because the hook is a
  // std::function, which must be copyable; a plain future is not.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> dials{0};
  std::promise<void> second;
  Env env([&](WsConnectionOptions& o) {
    o.afterDial = [&, released] {
      // The first dial passes. The second reports that it got here and then blocks before its
      // socket is taken, which leaves the manager without one for as long as the test wants.
      if (++dials == 2) {
        second.set_value();
        released.wait();
      }
    };
  });
  env.wecom.SetReplyRule({fake::WeComAnswer::Hold});
  env.ConnectAndAuth();
  auto r1 = env.Reply("w");
  ASSERT_TRUE(env.wecom.WaitFor("aibot_respond_msg", 1));
  auto r2 = env.Reply("w");
  auto r3 = env.Reply("w");
  ASSERT_TRUE(env.WaitQueued("w", 3));

  // A new Connect drops the socket; its dial is held, so no socket is held.
  env.mgr->Connect();
  second.get_future().wait();
  EXPECT_FALSE(env.mgr->IsConnected());
  // Connect leaves the queue alone, unlike Disconnect, so the first reply still waits for its
  // answer. Its time-out moves on to the second, whose write fails without a socket, and that
  // failure moves on to the third.
  ASSERT_TRUE(env.timers->Fire(kReplyAckTimeout));
  EXPECT_EQ(errorOf(r1), "reply ack timeout (5000ms) for reqId: w");
  EXPECT_EQ(errorOf(r2), "WebSocket not connected, unable to send data");
  EXPECT_EQ(errorOf(r3), "WebSocket not connected, unable to send data");
  EXPECT_EQ(env.log.Count("ERROR Failed to send reply for reqId w: WebSocket not connected, unable to send data"), 2u);
  EXPECT_EQ(env.mgr->QueuedReplies("w"), 0u);
  release.set_value();
  ASSERT_TRUE(env.events.Wait("auth", 2));
  // A socket replaced by Connect is not reported as a drop.
  EXPECT_EQ(env.events.Count("disconnected:"), 0u);
}

TEST(WsConnectionManager, DisconnectAndDropsRejectQueuedReplies) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "the service cuts the connection" : "Disconnect");
    Env env;
    env.wecom.SetReplyRule({fake::WeComAnswer::Hold});
    // A value the queues cannot have here, so a 0 later proves that the callback ran and found
    // both queues empty.
    size_t queuedAtDisconnect = 99;
    // Replaces Env's callback before Connect, as the manager requires. The count is written before
    // the event is added, so the test may read it once it has seen the event.
    env.mgr->OnDisconnected = [&](const std::string& reason) {
      queuedAtDisconnect = env.mgr->QueuedReplies("a") + env.mgr->QueuedReplies("b");
      env.events.Add("disconnected:" + reason);
    };
    env.ConnectAndAuth();
    auto a1 = env.Reply("a");
    ASSERT_TRUE(env.wecom.WaitFor("aibot_respond_msg", 1));
    auto a2 = env.Reply("a");
    ASSERT_TRUE(env.WaitQueued("a", 2));
    auto b1 = env.Reply("b");
    // Now one reply is in flight and one queued under "a", and one is in flight under "b"; the
    // same rejection has to reach all three.
    ASSERT_TRUE(env.wecom.WaitFor("aibot_respond_msg", 2));

    std::string reason = "Connection manually closed";
    if (drop) {
      env.wecom.Cut();
      ASSERT_TRUE(env.events.Wait("disconnected:"));
      // The wording of a cut depends on how the read failed, so it is taken from the event and
      // used to build the text expected in the rejections.
      std::string said = env.events.All()[1].substr(std::string("disconnected:").size());
      EXPECT_EQ(queuedAtDisconnect, 0u);
      reason = "WebSocket connection closed (" + said + ")";
      // Still held until the reconnect's Connect.
      EXPECT_TRUE(env.mgr->IsConnected());
      EXPECT_FALSE(env.mgr->IsAuthenticated());
    } else {
      env.mgr->Disconnect();
      EXPECT_FALSE(env.mgr->IsConnected());
    }
    EXPECT_EQ(errorOf(a1), reason + ", reply for reqId: a cancelled");
    EXPECT_EQ(errorOf(a2), reason + ", reply for reqId: a cancelled");
    EXPECT_EQ(errorOf(b1), reason + ", reply for reqId: b cancelled");
    EXPECT_FALSE(env.timers->Pending(kReplyAckTimeout));
    if (!drop) {
      EXPECT_EQ(env.events.Count("disconnected:"), 0u);
      EXPECT_EQ(env.events.Count("reconnecting:"), 0u);
      continue;
    }
    ASSERT_TRUE(env.events.Wait("reconnecting:1"));
    ASSERT_TRUE(env.timers->Fire(1000));
    ASSERT_TRUE(env.events.Wait("auth", 2));
    EXPECT_TRUE(env.mgr->IsConnected());
    EXPECT_EQ(env.wecom.Connections(), 2);
    // Answers held for the old connection are gone with it.
    EXPECT_EQ(env.wecom.ReleaseHeld(), 0u);
  }
}

TEST(WsConnectionManager, ReconnectDelaysAndGivingUp) {
  int closedPort;
  {
    // Borrows a port and gives it up when the block ends, so that dials to it fail because nothing
    // listens there.
    fake::FakeWeCom gone({});
    gone.Start();
    closedPort = gone.Port();
  }
  struct Case {
    const char* name;
    int64_t base, max;
    size_t fires;                 // reconnects fired
    std::vector<int64_t> delays;  // every delay armed
    bool givesUp;
  };
  // Five rising delays and then nine at the cap. The temporary vector copied from lives until the
  // end of that statement, so its iterator stays good for the copy.
  std::vector<int64_t> capped(14, 30000);
  std::copy_n(std::vector<int64_t>{1000, 2000, 4000, 8000, 16000}.begin(), 5, capped.begin());
  Case cases[] = {
      {"the defaults", 0, 0, 10, {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000}, true},
      {"a small limit and base", 250, 3, 3, {250, 500, 1000}, true},
      {"a doubling past the cap", 20000, 2, 2, {20000, 30000}, true},
      {"a negative limit never gives up", 1000, -1, 13, capped, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env([&](WsConnectionOptions& o) {
      o.wsURL = "ws://127.0.0.1:" + std::to_string(closedPort);
      o.reconnectBaseDelay = c.base;
      o.maxReconnectAttempts = c.max;
    });
    env.mgr->Connect();
    for (size_t i = 0; i < c.fires; i++) {
      ASSERT_TRUE(env.events.Wait("reconnecting:" + std::to_string(i + 1)));
      // Fire finds only a timer of exactly this delay, so a wrong back-off fails here once the
      // wait limit is reached.
      ASSERT_TRUE(env.timers->Fire(c.delays[i]));
    }
    // The first dial fails as well as each fired reconnect: with the defaults, 10 reconnects make
    // 11 errors.
    ASSERT_TRUE(env.events.Wait("error:", c.fires + 1));
    if (c.givesUp) {
      ASSERT_TRUE(env.events.Wait("error:max reconnect attempts exceeded"));
      EXPECT_EQ(env.log.Count("ERROR Max reconnect attempts reached (" + std::to_string(c.max ? c.max : 10) +
                              "), giving up"),
                1u);
    } else {
      // Thirteen reconnects have been fired and the fourteenth must be armed. It is waited for
      // because it may be armed only after the last error was reported.
      ASSERT_TRUE(env.timers->WaitPending(c.delays.back()));
    }
    EXPECT_EQ(env.timers->Delays(kHeartbeat), c.delays);
    EXPECT_EQ(env.log.Count("ERROR Failed to create WebSocket connection: websocket: could not connect"), c.fires + 1);
    EXPECT_EQ(env.log.Count("INFO Reconnecting in " + std::to_string(c.delays[0]) + "ms (attempt 1)..."), 1u);
    EXPECT_FALSE(env.mgr->IsConnected());
  }
}

TEST(WsConnectionManager, ARefusedSubscribeStaysConnectedAndACloseCyclesAtTheBaseDelay) {
  Env env;
  env.mgr->SetCredentials("aib_test_bot", "the-wrong-secret");
  env.mgr->Connect();
  for (int cycle = 1; cycle <= 3; cycle++) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(env.events.Wait("error:", cycle));
    EXPECT_EQ(env.events.All().back(), "error:authentication failed: invalid bot_id or secret (code: 40058)");
    EXPECT_EQ(env.log.Count("ERROR Authentication failed: errcode=40058, errmsg=invalid bot_id or secret"),
              static_cast<size_t>(cycle));
    // A refusal keeps the socket and starts neither heartbeat nor reconnect; only the service's
    // close below brings on the next dial.
    EXPECT_TRUE(env.mgr->IsConnected());
    EXPECT_FALSE(env.mgr->IsAuthenticated());
    EXPECT_FALSE(env.timers->Pending(kHeartbeat));
    EXPECT_FALSE(env.timers->Pending(1000));
    env.wecom.Close(1000);
    // Each successful dial started the count again: always attempt 1.
    ASSERT_TRUE(env.events.Wait("reconnecting:1", cycle));
    ASSERT_TRUE(env.timers->Fire(1000));
  }
  // The first connection and one for each of the three reconnects.
  ASSERT_TRUE(env.wecom.WaitForConnections(4));
  ASSERT_TRUE(env.events.Wait("error:", 4));
  env.mgr->Disconnect();
  EXPECT_EQ(env.events.Count("reconnecting:2"), 0u);
  EXPECT_EQ(env.events.Count("auth"), 0u);
  // Three times the base delay, with no doubling, because each dial succeeded although each
  // subscribe was refused.
  EXPECT_EQ(env.timers->Delays(kHeartbeat), std::vector<int64_t>(3, 1000));
  // Env's destructor searches for the service's own secret, so the one set in this test has to be
  // searched for here.
  for (auto& line : env.log.All()) EXPECT_EQ(line.find("the-wrong-secret"), std::string::npos) << line;
  for (auto& e : env.events.All()) EXPECT_EQ(e.find("the-wrong-secret"), std::string::npos) << e;
}

// A service that takes the socket and never answers the subscribe fails it
// at the time limit, as a dropped one: the connection dials again. The wait
// of an answered subscribe ends nothing.
TEST(WsConnectionManager, AnUnansweredSubscribeFailsTheConnectionAtItsTimeLimit) {
  Env env;
  env.wecom.ScriptSubscribe({fake::WeComAnswer::Ignore});
  env.mgr->Connect();
  ASSERT_TRUE(env.wecom.WaitFor("aibot_subscribe", 1));
  EXPECT_FALSE(env.mgr->IsAuthenticated());
  ASSERT_TRUE(env.timers->Fire(kSubscribeAckTimeout));
  ASSERT_TRUE(env.events.Wait("error:"));
  // The dial again may already have followed it.
  EXPECT_EQ(env.events.Count("error:authentication not acknowledged within 10000ms"), 1u);
  EXPECT_EQ(env.log.Count("ERROR Authentication timed out after 10000ms"), 1u);
  ASSERT_TRUE(env.wecom.WaitForEnded(1));
  ASSERT_TRUE(env.events.Wait("reconnecting:1"));
  ASSERT_TRUE(env.timers->Fire(1000));
  ASSERT_TRUE(env.events.Wait("auth"));
  // The timer of the answered subscribe is still armed, or Fire would fail here. Its step must
  // notice that this wait is over and leave the connection alone.
  ASSERT_TRUE(env.timers->Fire(kSubscribeAckTimeout));
  EXPECT_TRUE(env.mgr->IsAuthenticated());
  EXPECT_EQ(env.events.Count("error:"), 1u);
  EXPECT_EQ(env.wecom.Ended(), 1);
  env.mgr->Disconnect();
}

TEST(WsConnectionManager, ADialThatFinishesAfterDisconnectClosesItsSocket) {
  std::promise<void> dialed, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{true};
  Env env([&](WsConnectionOptions& o) {
    o.afterDial = [&, released] {
      // exchange returns the old value, so only the first dial is held and the later
      // ConnectAndAuth passes. Setting the promise a second time would throw.
      if (!hold.exchange(false)) return;
      dialed.set_value();
      released.wait();
    };
  });
  env.mgr->Connect();
  dialed.get_future().wait();
  // The service has the connection while the manager has not taken the socket yet, so Disconnect
  // finds nothing to close. The dial must see on its release that its generation is over and close
  // the socket itself.
  ASSERT_TRUE(env.wecom.WaitForConnections(1));
  env.mgr->Disconnect();
  release.set_value();
  ASSERT_TRUE(env.wecom.WaitForEnded(1));
  EXPECT_FALSE(env.mgr->IsConnected());
  EXPECT_EQ(env.wecom.Received().size(), 0u);  // not even the subscribe
  env.ConnectAndAuth();
  EXPECT_EQ(env.events.Count("disconnected:"), 0u);
  EXPECT_EQ(env.events.Count("error:"), 0u);
}

TEST(WsConnectionManager, SubscribesOverWssUnderTheServiceName) {
  fake::TempDir dir("norvel-wecom");
  fake::Certs certs(dir.path());
  auto pair = certs.Issue("wecom", {"DNS:openws.wecom.test"});
  // Makes the test's own certificate authority known to the client, so that the handshake can
  // verify the certificate issued for this name.
  ASSERT_FALSE(http::SetExtraCAFile(certs.caFile()));
  {
    Env env(nullptr, {pair.cert, pair.key, "openws.wecom.test"});
    EXPECT_EQ(env.wecom.URL(), "wss://openws.wecom.test");
    // Sends connections for the service name to the fake's port while the URL, and with it the
    // name checked against the certificate, stays the same. It must be set before the dial.
    http::SetConnectToForTesting({{"openws.wecom.test:443", env.wecom.Port()}});
    env.ConnectAndAuth();
    env.wecom.Push(fake::WeComTextCallback("over-tls", {}));
    ASSERT_TRUE(env.events.Wait("message:over-tls"));
    // This setting and the extra authority belong to the process, not to the Env, and would
    // otherwise reach later tests.
    http::SetConnectToForTesting({});
  }
  ASSERT_FALSE(http::SetExtraCAFile(""));
}

// Debian's python3-websockets, a WebSocket stack that is not Beast, speaks
// to the fake as a bot would.
TEST(FakeWeCom, AnswersAnIndependentClient) {
  fake::FakeWeCom wecom({});
  wecom.Start();
  // Queued before any client exists. The fake must keep it until a subscribe is accepted, or the
  // client would read it as the answer to its first request.
  wecom.Push(fake::WeComTextCallback("push-1", {}));
  std::string out = mail::testing::python(R"(
import asyncio, json, sys
import websockets

async def main(url):
    async with websockets.connect(url) as ws:
        async def ask(frame):
            await ws.send(json.dumps(frame))
            return json.loads(await ws.recv())
        bad = await ask({"cmd": "aibot_subscribe", "headers": {"req_id": "aibot_subscribe_1"},
                         "body": {"bot_id": "aib_test_bot", "secret": "nope"}})
        print("refused", bad["headers"]["req_id"], bad["errcode"])
        ok = await ask({"cmd": "aibot_subscribe", "headers": {"req_id": "aibot_subscribe_2"},
                        "body": {"bot_id": "aib_test_bot", "secret": "wecom-test-secret-4f2a"}})
        print("accepted", ok["headers"]["req_id"], ok["errcode"])
        push = json.loads(await ws.recv())
        print("push", push["cmd"], push["headers"]["req_id"], push["body"]["text"]["content"])
        pong = await ask({"cmd": "ping", "headers": {"req_id": "ping_1"}})
        print("ping", pong["headers"]["req_id"], pong["errcode"])
        ack = await ask({"cmd": "aibot_respond_msg", "headers": {"req_id": "push-1"},
                         "body": {"msgtype": "stream", "stream": {"id": "s1", "finish": True, "content": "hi"}}})
        print("ack", ack["headers"]["req_id"], ack["errcode"], "cmd" in ack)

asyncio.run(main(open(sys.argv[1]).read()))
)",
                                         wecom.URL());
  // The final False says that the acknowledgement carries no "cmd" member, so a client has to
  // match it by its request id.
  EXPECT_EQ(out,
            "refused aibot_subscribe_1 40058\n"
            "accepted aibot_subscribe_2 0\n"
            "push aibot_msg_callback push-1 hello\n"
            "ping ping_1 0\n"
            "ack push-1 0 False\n");
  auto got = wecom.Received();
  // Two subscribes, the ping and the reply, so the ping is at index 2.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].cmd, "ping");
  EXPECT_EQ(got[3].cmd, "aibot_respond_msg");
  EXPECT_EQ(got[3].reqID, "push-1");
  // The fake keeps the body as it was written, including the spaces that json.dumps puts after
  // colons and commas.
  EXPECT_EQ(got[3].body, R"({"msgtype": "stream", "stream": {"id": "s1", "finish": true, "content": "hi"}})");
  // Counts accepted subscribes, so the refused one is not in it.
  EXPECT_EQ(wecom.Accepted(), 1);
}

TEST(WsConnectionManager, SendsTheSecretOnlyOverWss) {
  fake::FakeWeCom wecom({});
  wecom.Start();
  std::string loopback = wecom.URL();
  struct Case {
    std::string url;
    bool allowLoopback;
  };
  Case cases[] = {
      {loopback, false},
      {"ws://example.com/", true},
      {"ws://localhost:" + std::to_string(wecom.Port()), true},
      {"http://127.0.0.1:" + std::to_string(wecom.Port()), true},
      {"wss://user:pw@example.com/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Env env([&](WsConnectionOptions& o) {
      o.wsURL = c.url;
      o.allowLoopback = c.allowLoopback;
    });
    env.mgr->Connect();
    ASSERT_TRUE(env.events.Wait("error:"));
    EXPECT_EQ(env.events.All()[0], "error:WebSocket address refused: only wss:// is allowed");
    // A refused address takes the same path as a failed dial and is tried again after the
    // back-off.
    ASSERT_TRUE(env.events.Wait("reconnecting:1"));
  }
  // No socket was even opened to the fake, so the address is checked before dialling and not just
  // before the subscribe.
  EXPECT_EQ(wecom.Connections(), 0);
}

}  // namespace
}  // namespace norvel::wecomaibot

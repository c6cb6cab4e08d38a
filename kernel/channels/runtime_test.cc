/*
 * Tests the channel runtime from the dispatcher up to the JSON calls. The inbox tests run on a
 * FakeGateway that picks its script by message text, so the text of a message decides what its
 * turn does. Jobs run on other threads; the tests therefore hold them with an Event or a held
 * script, and wait on a Trace or the idle hook before looking at results. Checks that something
 * did not happen mostly come after Wait or Close, when no job is left that could still do it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "appdb/appdb.h"
#include "appdb/store.h"
#include "base/sync.h"
#include "channels/dispatcher.h"
#include "channels/inbox.h"
#include "channels/post.h"
#include "channels/reply.h"
#include "i18n/i18n.h"
#include "plugins/manifest.h"
#include "channels/test_gateway.h"
#include "testing/fake_model.h"
#include "testing/mail_peers.h"

namespace norvel::channels {
namespace {

// Waits for the idle hook to report a key.
class IdleKeys {
 public:
  // The hook keeps a pointer to this object, so it must not fire after the object is gone. The
  // tests that use it drain the dispatcher with Wait before they leave the scope.
  explicit IdleKeys(Dispatcher& d) {
    d.SetIdleHookForTesting([this](const std::string& key) {
      std::lock_guard<std::mutex> g(mu_);
      keys_.insert(key);
      cv_.notify_all();
    });
  }
  // Reported keys stay in the set, so a key that went idle before the call returns at once. A
  // second idle period of the same key cannot be told from the first.
  void WaitFor(const std::string& key) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return keys_.count(key) > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> keys_;
};

// The limit is one running job plus four waiting ones for a key.
TEST(Dispatcher, FiveMessagesOfOneKeyRunInOrderAndTheSixthIsRefused) {
  Dispatcher d(4);
  Trace trace;
  Event first;
  ASSERT_TRUE(d.Submit(Context::Background(), "chat", [&](const Context& ctx) {
    trace.Add("started");
    first.Wait(ctx);
    trace.Add("m1");
  }));
  // Makes sure m1 is running and not waiting, so that m2 to m5 are the four that fill the queue.
  trace.WaitFor(1);
  for (int i = 2; i <= 5; i++) {
    std::string name = "m" + std::to_string(i);
    // The job copies name, because the loop's string is gone by the time it runs.
    ASSERT_TRUE(d.Submit(Context::Background(), "chat", [&trace, name](const Context&) { trace.Add(name); }))
        << name;
  }
  // Refused although three of the four slots are free: the limit hit here is the key's queue, not
  // the slots.
  EXPECT_FALSE(d.Submit(Context::Background(), "chat", [&](const Context&) { trace.Add("m6"); }));
  first.Set();
  d.Wait();
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"started", "m1", "m2", "m3", "m4", "m5"}));
}

// A slot belongs to a key's worker until that key's queue is empty, so finishing one job does not
// by itself make room for a new key.
TEST(Dispatcher, AFifthKeyWaitsUntilAnotherKeyFinishedItsWholeQueue) {
  Dispatcher d(4);
  IdleKeys idle(d);
  Trace started;
  std::map<std::string, Event> gates;
  // Creates every gate before the first job starts. The jobs look gates up from several threads,
  // and an insertion there would be a data race on the map.
  for (const char* k : {"a", "b", "c", "d", "a2"}) gates[k];
  for (std::string k : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(d.Submit(Context::Background(), k, [&, k](const Context& ctx) {
      started.Add(k);
      gates[k].Wait(ctx);
    }));
  }
  started.WaitFor(4);
  // Taken although all four slots are in use, since it joins the queue of a worker that already
  // runs.
  ASSERT_TRUE(d.Submit(Context::Background(), "a", [&](const Context& ctx) {
    started.Add("a2");
    gates["a2"].Wait(ctx);
  }));
  EXPECT_FALSE(d.Submit(Context::Background(), "e", [](const Context&) {}));
  // a's first job ends, but its worker keeps the slot for the queued one.
  gates["a"].Set();
  // The fifth entry is a2, so a's worker has moved on to its second job and still holds the slot.
  started.WaitFor(5);
  EXPECT_FALSE(d.Submit(Context::Background(), "e", [](const Context&) {}));
  gates["a2"].Set();
  // Seeing a2's job end would not be enough, because the slot comes free when the worker goes
  // idle, a moment later.
  idle.WaitFor("a");
  std::atomic<bool> ran{false};
  EXPECT_TRUE(d.Submit(Context::Background(), "e", [&](const Context&) { ran = true; }));
  // Lets the remaining jobs return; without this Wait would block on them.
  for (const char* k : {"b", "c", "d"}) gates[k].Set();
  d.Wait();
  EXPECT_TRUE(ran);
}

// The gate keeps the first job running until both others are queued, so all three go through the
// same worker.
TEST(Dispatcher, AJobThatThrowsDoesNotStopTheJobsBehindIt) {
  Dispatcher d(4);
  Trace trace;
  Event gate;
  ASSERT_TRUE(d.Submit(Context::Background(), "k", [&](const Context& ctx) {
    trace.Add("first");
    gate.Wait(ctx);
    throw std::runtime_error("boom");
  }));
  trace.WaitFor(1);
  // Throws an int, which a handler for std::exception alone would let through.
  ASSERT_TRUE(d.Submit(Context::Background(), "k", [&](const Context&) { throw 7; }));
  ASSERT_TRUE(d.Submit(Context::Background(), "k", [&](const Context&) { trace.Add("third"); }));
  gate.Set();
  d.Wait();
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"first", "third"}));
}

// The first job's context becomes the worker's, so cancelling it also discards what was queued
// behind that job.
TEST(Dispatcher, AfterTheContextEndsWaitingJobsNeverRunAndTheKeyIsIdle) {
  Dispatcher d(4);
  IdleKeys idle(d);
  Trace trace;
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(d.Submit(ctx, "k", [&](const Context& c) {
    trace.Add("running");
    // Blocks until cancel is called, which keeps the worker busy while the two other jobs are
    // queued.
    c.Wait();
    trace.Add("interrupted");
  }));
  trace.WaitFor(1);
  // The queued jobs would run with the worker's context even though their
  // own is fresh.
  ASSERT_TRUE(d.Submit(Context::Background(), "k", [&](const Context&) { trace.Add("queued1"); }));
  ASSERT_TRUE(d.Submit(Context::Background(), "k", [&](const Context&) { trace.Add("queued2"); }));
  cancel();
  // Needed before k is used again: a job submitted earlier could join the worker whose context has
  // ended and be dropped with the rest.
  idle.WaitFor("k");
  d.Wait();
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"running", "interrupted"}));
  // Idle again: a new submission starts a worker of its own, and all four
  // slots are free.
  for (std::string k : {"k", "x", "y", "z"}) {
    EXPECT_TRUE(d.Submit(Context::Background(), k, [&trace, k](const Context&) { trace.Add("again-" + k); }));
  }
  d.Wait();
  // Two entries from the interrupted job and one from each of the four new keys. The order of the
  // last four is not fixed, so only the number is checked.
  EXPECT_EQ(trace.Items().size(), 6u);
}

plugins::Event ev(std::string_view kind) {
  plugins::Event e;
  e.Kind = std::string(kind);
  return e;
}

plugins::Event delta(std::string text) {
  plugins::Event e = ev(plugins::kEventAssistantDelta);
  e.Delta = std::move(text);
  return e;
}

// Without a payload the event has no Item, and Reply has to use Output. With one, the payload's
// content is tried first.
plugins::Event completed(std::string output, std::optional<std::string> payload = std::nullopt) {
  plugins::Event e = ev(plugins::kEventTurnCompleted);
  e.Output = std::move(output);
  if (payload) {
    e.Item = std::make_shared<model::RolloutItem>();
    e.Item->Payload = model::JSON(*payload);
  }
  return e;
}

plugins::Event failed(std::string error) {
  plugins::Event e = ev(plugins::kEventTurnFailed);
  e.Error = std::move(error);
  return e;
}

// Events go straight into a Reply, with no gateway or thread involved.
TEST(Reply, CollectsTheFinalTextOrFallsBackToTheDeltas) {
  struct Case {
    const char* name;
    std::vector<plugins::Event> events;
    std::string text;
    bool failed;
  };
  // Deltas are trimmed but a final text is kept as it is, so " final " keeps its spaces while "
  // Hel" and "lo \n" become "Hello". A failed turn still gives its partial text here; holding that
  // back is left to AnswerText.
  std::vector<Case> cases = {
      {"deltas only, trimmed", {delta("  Hel"), delta(""), delta("lo \n")}, "Hello", false},
      {"item content wins over the output", {delta("x"), completed("out", R"({"content":" final "})")}, " final ", false},
      {"blank content falls back to the output", {completed("out", R"({"content":""})")}, "out", false},
      {"payload not an object", {completed("out", "[1]")}, "out", false},
      {"content not a string", {completed("", R"({"content":5})"), delta("d")}, "d", false},
      {"white-space final falls back to the deltas", {delta(" ab "), completed(" \n ")}, "ab", false},
      {"failed with deltas", {delta("partial"), failed("model down")}, "partial", true},
      {"failed without error text does not count", {failed("")}, "", false},
      {"other kinds are ignored", {ev("tool.started"), delta("ok")}, "ok", false},
  };
  for (const Case& c : cases) {
    Reply r;
    // Observe returns an empty Error for every kind of event, even a failed turn.
    for (const auto& e : c.events) EXPECT_FALSE(r.Observe(e)) << c.name;
    EXPECT_EQ(r.Text(), c.text) << c.name;
    EXPECT_EQ(r.Failed(), c.failed) << c.name;
  }
}

TEST(Reply, ADeltaHandlerSeesEveryNonEmptyDeltaAndItsFailureStopsNothing) {
  std::vector<std::string> seen;
  Reply r([&](const std::string& d) {
    seen.push_back(d);
    // Fails on every delta. That "b" still arrives and Text gives "ab" shows that the error
    // neither ends the turn nor loses text.
    return Error::New("send failed");
  });
  EXPECT_FALSE(r.Observe(delta("a")));
  EXPECT_FALSE(r.Observe(delta("")));
  EXPECT_FALSE(r.Observe(delta("b")));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Text(), "ab");
}

// An inbox over the fake gateway, recording answers and log lines.
struct InboxFixture {
  FakeGateway gateway;
  Trace answers;
  Trace log;
  std::atomic<bool> failDelivery{false};
  // Declared after the gateway and the traces, so it is destroyed before them. Its destructor
  // waits for the workers, which may still be using them.
  std::unique_ptr<TextInbox> inbox;
  Context ctx = Context::Background();

  InboxFixture() {
    plugins::ChannelDeps deps;
    deps.PluginUUID = "plugin-1";
    deps.ConnectionID = "conn-1";
    deps.Gateway = &gateway;
    deps.Log = plugins::ChannelLog("Bot", [this](const std::string& line) { log.Add(line); });
    inbox = std::make_unique<TextInbox>(ctx, deps, "telegram");
  }
  // The tag in front of each recorded answer shows which message's reply function was called.
  ReplyFunc replyTo(std::string tag) {
    return [this, tag](const Context& c, const std::string& text) {
      // The context given to a delivery must still be live and must carry a deadline, which limits
      // how long a send may take.
      EXPECT_FALSE(c.Done());
      EXPECT_TRUE(c.Deadline().has_value());
      answers.Add(tag + ": " + text);
      // The answer is recorded before the failure is returned, so a failed delivery shows up in
      // answers as well. The error text is a marker that must not turn up in the log.
      return failDelivery ? Error::New("secret-token-in-url") : Error();
    };
  }
  static plugins::Inbound msg(std::string key, std::string text) {
    plugins::Inbound in;
    in.ExternalKey = std::move(key);
    in.Text = std::move(text);
    return in;
  }
};

TEST(TextInbox, AnswersEachTurnWithItsTextOrTheStandardTexts) {
  // AnswerText passes its texts through i18n, so the locale has to be fixed before they can be
  // compared with the English ones.
  i18n::SetLocale("en");
  const std::string notAllowed =
      "This conversation isn't allowed to use the assistant yet. Approve it in Connections settings on the desktop app, then try again.";
  const std::string wentWrong = "Something went wrong while handling this message. Please try again later.";
  const std::string unusable = "No usable reply this time. Please rephrase and try again.";
  struct Case {
    const char* text;
    // The events to emit, the error the gateway returns, and whether the turn is held open until
    // its context ends.
    FakeGateway::Script script;
    std::string answer;
  };
  // The last two cases fail in Submit itself. In "error" the delta "x" was already collected, but
  // the submit error wins, and the path in its message must not reach the conversation. "refused"
  // wraps the error, so AnswerText has to find it with Is and not by comparing texts.
  std::vector<Case> cases = {
      {"final", {{delta("d"), completed("", R"({"content":"Hi there"})")}, Error(), false}, "Hi there"},
      {"deltas", {{delta(" par"), delta("tial ")}, Error(), false}, "partial"},
      {"blank-final", {{delta("from deltas"), completed("  ")}, Error(), false}, "from deltas"},
      {"failed", {{delta("partial"), failed("model down")}, Error(), false}, unusable},
      {"empty", {{}, Error(), false}, unusable},
      {"refused", {{}, Error::Wrap("binding: ", plugins::ErrNotAuthorized()), false}, notAllowed},
      {"error", {{delta("x")}, Error::New("store is locked at /secret/path"), false}, wentWrong},
  };
  InboxFixture f;
  for (size_t i = 0; i < cases.size(); i++) {
    f.gateway.Set(cases[i].text, cases[i].script);
    // Spreads seven messages over three conversations: chat0 gets cases 0, 3 and 6, chat1 gets 1
    // and 4, chat2 gets 2 and 5. That stays within four slots and four waiting messages per key,
    // so no Submit is refused.
    ASSERT_TRUE(f.inbox->Submit("id" + std::to_string(i), f.replyTo(cases[i].text),
                                InboxFixture::msg("chat" + std::to_string(i % 3), cases[i].text)));
  }
  f.answers.WaitFor(cases.size());
  // Conversations run side by side, so the order of the answers is not fixed and they are compared
  // as a set.
  std::set<std::string> got;
  for (const auto& a : f.answers.Items()) got.insert(a);
  for (const Case& c : cases) EXPECT_TRUE(got.count(std::string(c.text) + ": " + c.answer)) << c.text;
  // The messages were built without these two ids; Submit fills them in from the inbox's channel
  // name and deps.
  for (const auto& in : f.gateway.Calls()) {
    EXPECT_EQ(in.ChannelID, "telegram");
    EXPECT_EQ(in.ConnectionID, "conn-1");
  }
  for (const auto& p : f.gateway.PluginUUIDs()) EXPECT_EQ(p, "plugin-1");
  f.inbox->Close();
  // Checked after Close, when no job is left that could still log.
  EXPECT_TRUE(f.log.Items().empty());
}

TEST(TextInbox, AnUndeliveredAnswerIsLoggedWithoutItsErrorAndNotRetried) {
  InboxFixture f;
  f.failDelivery = true;
  f.gateway.Set("q", {{completed("a")}, Error(), false});
  ASSERT_TRUE(f.inbox->Submit("m", f.replyTo("q"), InboxFixture::msg("chat", "q")));
  // The log line is the last step of a job, after the answer was recorded, so waiting for it
  // covers both.
  f.log.WaitFor(1);
  f.inbox->Close();
  // A single entry shows that the failed delivery was not tried a second time.
  EXPECT_EQ(f.answers.Items(), (std::vector<std::string>{"q: a"}));
  EXPECT_EQ(f.log.Items(), (std::vector<std::string>{"[Bot] telegram connector could not deliver a reply"}));
}

TEST(TextInbox, DropsMessagesWithoutIdKeyOrText) {
  InboxFixture f;
  struct Case {
    std::string id;
    plugins::Inbound in;
  };
  // An image without text counts as empty for a text channel and is dropped too.
  plugins::Inbound picture = InboxFixture::msg("chat", "");
  picture.Images = {"\x89PNG"};
  // The m3 text is an ideographic space and a no-break space, so trimming has to know Unicode
  // white space and not just ASCII.
  std::vector<Case> cases = {
      {"", InboxFixture::msg("chat", "hello")},
      {"m1", InboxFixture::msg("", "hello")},
      {"m2", InboxFixture::msg("chat", " \t\n ")},
      {"m3", InboxFixture::msg("chat", "\u3000\u00a0")},
      {"m4", picture},
  };
  // The result is true although nothing runs: these messages are accepted and dropped, whereas
  // false would invite a redelivery.
  for (const auto& c : cases) EXPECT_TRUE(f.inbox->Submit(c.id, f.replyTo("x"), c.in)) << c.id;
  // Dropped ids are not remembered: the same id with text runs.
  ASSERT_TRUE(f.inbox->Submit("m2", f.replyTo("after"), InboxFixture::msg("chat", "now with text")));
  f.answers.WaitFor(1);
  // Close comes before the count, so a dropped message that ran after all would have reached the
  // gateway by now.
  f.inbox->Close();
  ASSERT_EQ(f.gateway.Calls().size(), 1u);
  EXPECT_EQ(f.gateway.Calls()[0].Text, "now with text");
  EXPECT_EQ(f.answers.Items().size(), 1u);
}

TEST(TextInbox, RemembersTheLast1024AcceptedIds) {
  InboxFixture f;
  size_t answered = 0;
  // Waits for each answer before the next message, because all of them share one conversation and
  // its queue holds only four.
  auto run = [&](const std::string& id) {
    ASSERT_TRUE(f.inbox->Submit(id, f.replyTo(id), InboxFixture::msg("chat", "text " + id)));
    f.answers.WaitFor(++answered);
  };
  run("dup");
  // Sent under another conversation key, since ids are remembered for the whole connection and not
  // per conversation.
  ASSERT_TRUE(f.inbox->Submit("dup", f.replyTo("dup"), InboxFixture::msg("other", "again")));
  for (size_t i = 1; i < kRememberedIDs; i++) run("n" + std::to_string(i));
  // 1023 later ids: "dup" is still among the last 1024.
  ASSERT_TRUE(f.inbox->Submit("dup", f.replyTo("dup"), InboxFixture::msg("chat", "again")));
  // The 1025th id, which takes the ring slot that "dup" held.
  run("n1024");
  // Pushed out now: a redelivery runs.
  run("dup");
  f.inbox->Close();
  auto calls = f.gateway.Calls();
  // One call for "dup", 1023 for n1 to n1023, one for n1024 and one for "dup" again make 1026.
  ASSERT_EQ(calls.size(), kRememberedIDs + 2);
  EXPECT_EQ(calls.front().Text, "text dup");
  EXPECT_EQ(calls.back().Text, "text dup");
  // The redeliveries that had to be dropped carry the text "again", so none of them may have
  // reached the gateway.
  for (const auto& c : calls) EXPECT_NE(c.Text, "again");
}

TEST(TextInbox, AMessageRefusedWhileBusyIsNotRememberedAndItsRedeliveryRuns) {
  InboxFixture f;
  Event gate;
  // One conversation: the first answer is held, four messages wait.
  for (int i = 0; i < 5; i++) {
    std::string t = "m" + std::to_string(i);
    f.gateway.Set(t, {{completed("done " + t)}, Error(), false});
    ASSERT_TRUE(f.inbox->Submit(t,
                                [&, i](const Context& c, const std::string& text) {
                                  // Recorded before the wait at the gate, so the first entry in
                                  // answers means that m0 is inside its delivery and keeps the
                                  // worker busy.
                                  f.answers.Add(text);
                                  if (i == 0) gate.Wait(c);
                                  return Error();
                                },
                                InboxFixture::msg("chat", t)));
  }
  f.answers.WaitFor(1);
  f.gateway.Set("late", {{completed("done late")}, Error(), false});
  // With m0 held and m1 to m4 waiting, the queue is full.
  EXPECT_FALSE(f.inbox->Submit("late", f.replyTo("late"), InboxFixture::msg("chat", "late")));
  gate.Set();
  // By the fifth answer m4 has left the queue, so there is room for "late".
  f.answers.WaitFor(5);
  // The refusal left no trace: the same id is taken now and runs.
  ASSERT_TRUE(f.inbox->Submit("late", f.replyTo("late"), InboxFixture::msg("chat", "late")));
  f.answers.WaitFor(6);
  f.inbox->Close();
  // One conversation runs in order, so here the exact sequence can be compared.
  EXPECT_EQ(f.answers.Items(),
            (std::vector<std::string>{"done m0", "done m1", "done m2", "done m3", "done m4", "late: done late"}));
}

TEST(TextInbox, ClosedMidTurnSendsNoAnswerAndTakesNothingMore) {
  InboxFixture f;
  // Held open, so the turn can end only through its context, which Close cancels.
  f.gateway.Set("slow", {{}, Error(), true});
  ASSERT_TRUE(f.inbox->Submit("a", f.replyTo("slow"), InboxFixture::msg("chat", "slow")));
  ASSERT_TRUE(f.inbox->Submit("b", f.replyTo("queued"), InboxFixture::msg("chat", "queued")));
  // Without this, Close could come before the turn began, and the test would not cover an
  // interrupted turn.
  f.gateway.entered.WaitFor(1);
  f.inbox->Close();
  EXPECT_TRUE(f.answers.Items().empty());
  // The one call is "slow"; the queued message was dropped before it got to the gateway.
  EXPECT_EQ(f.gateway.Calls().size(), 1u);
  EXPECT_FALSE(f.inbox->Submit("c", f.replyTo("c"), InboxFixture::msg("chat", "after close")));
}

TEST(TextInbox, EndsWithTheContextItWasMadeFrom) {
  FakeGateway gateway;
  auto [ctx, cancel] = WithCancel(Context::Background());
  plugins::ChannelDeps deps;
  deps.Gateway = &gateway;
  TextInbox inbox(ctx, deps, "feishu");
  // Cancels the caller's context without calling Close. The inbox's own context derives from it
  // and ends too, so Submit finds it done and returns false.
  cancel();
  EXPECT_FALSE(inbox.Submit("m", [](const Context&, const std::string&) { return Error(); },
                            InboxFixture::msg("chat", "hi")));
  EXPECT_TRUE(gateway.Calls().empty());
}

// While a turn runs its message is kept with the connection's open turns,
// and whatever ends it removes it, except a shutdown; an open turn a kernel
// before left is told once through the adapter's way back, and that
// message, delivered again, is not run again.
TEST(TextInbox, KeepsItsOpenTurnsAndTellsThoseAnEarlierKernelLeft) {
  i18n::SetLocale("en");
  fake::TempDir dir("norvel-inbox-test");
  auto store = appdb::Open(dir.path() + "/norvel.db");
  ASSERT_TRUE(store.ok()) << store.error().Message();
  // Gives each open turn as "id=target". Marking comes first because the store's read returns
  // interrupted turns, and a running one is not yet marked.
  auto open = [&] {
    // Marked as a restart would, then read back and left as they were.
    EXPECT_FALSE((*store)->MarkChannelTurnsInterrupted(Context::Background()));
    std::vector<std::string> ids;
    auto left = (*store)->InterruptedChannelTurns(Context::Background(), "conn-1");
    EXPECT_TRUE(left.ok());
    if (left.ok()) {
      for (const auto& t : *left) ids.push_back(t.MessageID + "=" + t.Target);
    }
    return ids;
  };
  InboxFixture f;
  // A text without a script is answered with "re: " and the text itself.
  f.gateway.echo = true;
  plugins::ChannelDeps deps;
  deps.PluginUUID = "plugin-1";
  deps.ConnectionID = "conn-1";
  deps.Gateway = &f.gateway;
  // The store that holds the open turns. The same deps serve both inboxes, so the second one finds
  // what is stored for conn-1.
  deps.OpenTurns = store->get();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto inbox = std::make_unique<TextInbox>(ctx, deps, "telegram");

  f.gateway.Set("held", {{}, Error(), true});
  f.gateway.Set("refused", {{}, plugins::ErrNotAuthorized(), false});
  // One conversation's messages run in order: once the last has begun,
  // the jobs before it are over.
  ASSERT_TRUE(inbox->Submit("a", f.replyTo("answered"), InboxFixture::msg("c1", "answered"), "to c1"));
  // Refused by the gateway, which still counts as answered: the standard text goes out and the
  // turn is over.
  ASSERT_TRUE(inbox->Submit("r", f.replyTo("refused"), InboxFixture::msg("c1", "refused"), "to c1"));
  ASSERT_TRUE(inbox->Submit("n", f.replyTo("no way back"), InboxFixture::msg("c1", "no way back")));
  ASSERT_TRUE(inbox->Submit("m", f.replyTo("marker"), InboxFixture::msg("c1", "marker")));
  // The fifth message of c1, just within one running and four waiting. Its turn stays open until
  // the context is cancelled.
  ASSERT_TRUE(inbox->Submit("h", f.replyTo("held"), InboxFixture::msg("c1", "held"), "to c1"));
  f.gateway.entered.WaitFor(5);
  EXPECT_EQ(open(), (std::vector<std::string>{"h=to c1"}));
  // Stopped on purpose, it is over.
  cancel();
  // The destructor closes the inbox and waits for its worker, so the store can be read safely
  // afterwards.
  inbox.reset();
  // The job ended "h" as interrupted, and still nothing is left to tell after a stop on purpose.
  EXPECT_TRUE(open().empty());
  // The messages a, r, n and m were answered; the interrupted "h" was not.
  EXPECT_EQ(f.answers.Items().size(), 4u);

  // Written straight into the store to stand for turns that an earlier kernel took and did not
  // finish. Marking them is what makes them visible to TellInterrupted.
  ASSERT_FALSE((*store)->OpenChannelTurn(Context::Background(), "conn-1", "x", "c5", "to c5"));
  ASSERT_FALSE(
      (*store)->OpenChannelTurn(Context::Background(), "conn-1", "gone", "c6", "to nowhere"));
  ASSERT_FALSE((*store)->MarkChannelTurnsInterrupted(Context::Background()));
  TextInbox next(Context::Background(), deps, "telegram");
  std::vector<std::string> asked;
  next.TellInterrupted([&](const std::string& target) -> ReplyFunc {
    asked.push_back(target);
    // No reply function means the conversation cannot be reached any more.
    if (target == "to nowhere") return nullptr;
    return f.replyTo(target);
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"to c5", "to nowhere"}));
  // The notice is the same in every locale, as it carries both languages.
  EXPECT_EQ(f.answers.Items().back(), "to c5: 重启打断了对这条消息的回复，请重新发送。\nA restart interrupted the reply to this message. Please send it again.");
  // The unreachable turn is gone as well, so it is not tried again at each start.
  EXPECT_TRUE(open().empty());
  next.TellInterrupted([&](const std::string& target) -> ReplyFunc {
    ADD_FAILURE() << "told twice: " << target;
    return nullptr;
  });
  // Accepted but not run, as "x" is one of the turns that was just told.
  ASSERT_TRUE(next.Submit("x", f.replyTo("again"), InboxFixture::msg("c5", "again"), "to c5"));
  // Goes to the same conversation after "x". Had "x" been run, its answer would have come first
  // and been the sixth.
  ASSERT_TRUE(next.Submit("y", f.replyTo("fresh"), InboxFixture::msg("c5", "fresh"), "to c5"));
  // Four answers from the first inbox, the restart notice and the one for "fresh".
  f.answers.WaitFor(6);
  EXPECT_EQ(f.answers.Items().back(), "fresh: re: fresh");
  EXPECT_EQ(f.gateway.Calls().back().Text, "fresh");
  // Five turns entered through the first inbox and "fresh" through the second; "again" is not
  // among them.
  EXPECT_EQ(f.gateway.Calls().size(), 6u);
}

struct Answer {
  bool ok = false;
  std::string result;
  NORVEL_JSON_FIELDS(json::Field("ok", &Answer::ok), json::Field("result", &Answer::result));
};

// The score is there so that encoding can be made to fail, since JSON has no way to write NaN.
struct Request {
  std::string chat_id;
  double score = 0;
  NORVEL_JSON_FIELDS(json::Field("chat_id", &Request::chat_id), json::Field("score", &Request::score));
};

TEST(PostJSON, AnswersAndFailuresOfTheMessagingService) {
  fake::ModelServer server;
  server.Start();
  http::Client client = ChannelHTTPClient(Seconds(10));
  // The text around the filler takes 13 bytes, so kAnswerLimit - 12 filler bytes give one byte
  // more than the limit and kAnswerLimit - 13 give exactly the limit.
  std::string big = "{\"result\":\"" + std::string(kAnswerLimit - 12, 'x') + "\"}";
  ASSERT_EQ(big.size(), kAnswerLimit + 1);
  std::string exact = "{\"result\":\"" + std::string(kAnswerLimit - 13, 'y') + "\"}";
  ASSERT_EQ(exact.size(), kAnswerLimit);
  auto reply = [](int status, std::string body, http::Headers h = {}) {
    fake::Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(h);
    r.headers.Set("Content-Type", "application/json");
    return r;
  };
  http::Headers redirect;
  // Points back at the same server, so a followed redirect would show up as an extra request with
  // another path.
  redirect.Set("Location", server.BaseURL("/elsewhere"));
  struct Case {
    const char* name;
    fake::Reply reply;
    std::string err;
    std::string result;
  };
  // The oversized body loses its closing brace at the cut, so no complete value is found. The one
  // of exactly 2 MiB ends at the limit without being cut and passes.
  std::vector<Case> cases = {
      {"ok", reply(200, R"({"ok":true,"result":"sent","extra":[1,2]})"), "", "sent"},
      {"members matched without case", reply(200, R"({"OK":true,"Result":"folded"})"), "", "folded"},
      {"after the first value nothing is read", reply(200, R"({"ok":true,"result":"one"} {"ok":false} garbage)"), "", "one"},
      {"302 is not followed", reply(302, "", redirect), "messaging service returned HTTP 302", ""},
      {"500", reply(500, R"({"ok":true})"), "messaging service returned HTTP 500", ""},
      {"201 is not 200", reply(201, R"({"ok":true})"), "messaging service returned HTTP 201", ""},
      {"empty 200", reply(200, ""), "messaging service returned invalid JSON", ""},
      {"not JSON", reply(200, "<html>"), "messaging service returned invalid JSON", ""},
      {"wrong type", reply(200, R"({"ok":"yes"})"), "messaging service returned invalid JSON", ""},
      {"2 MiB + 1", reply(200, big), "messaging service returned invalid JSON", ""},
      {"exactly 2 MiB", reply(200, exact), "", std::string(kAnswerLimit - 13, 'y')},
  };
  for (const Case& c : cases) {
    server.Enqueue(c.reply);
    Answer a;
    Error e = PostJSON(Context::Background(), client, server.BaseURL("/bot/sendMessage"),
                       Request{"42", 1.5}, &a);
    // An empty message stands for success here.
    EXPECT_EQ(e.Message(), c.err) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(a.result, c.result) << c.name;
    }
  }
  auto reqs = server.Requests();
  // One request per case: nothing was retried and no redirect was followed.
  ASSERT_EQ(reqs.size(), cases.size());
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/bot/sendMessage");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"chat_id":"42","score":1.5})");
  }
}

TEST(PostJSON, FailuresBeforeAnAnswer) {
  fake::ModelServer server;
  server.Start();
  std::string url = server.BaseURL("/send");
  http::Client client = ChannelHTTPClient(Seconds(10));
  Answer a;
  // Fails in Marshal, before a request exists.
  EXPECT_EQ(PostJSON(Context::Background(), client, url, Request{"x", std::nan("")}, &a).Message(),
            "could not encode request");
  EXPECT_EQ(PostJSON(Context::Background(), client, "not a url", Request{}, &a).Message(),
            "invalid request endpoint");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Must come back as the context's own error and not as an unreachable service, so that callers
  // can tell a stop from an outage.
  EXPECT_TRUE(PostJSON(ctx, client, url, Request{}, &a).Is(Canceled()));
  // None of the three calls above reached the server.
  EXPECT_EQ(server.RequestCount(), 0u);
  // With the server stopped the connection fails while the context is still live, which gives the
  // unavailable text.
  server.Stop();
  EXPECT_EQ(PostJSON(Context::Background(), client, url, Request{}, &a).Message(),
            "could not reach messaging service");
}

TEST(PostJSON, TheClientsTimeLimitEndsAStalledAnswer) {
  fake::ModelServer server;
  server.Start();
  fake::Reply stalled;
  // The server holds back even the status line, so the client's 200 ms limit is what ends the
  // call.
  stalled.stallBeforeHead = true;
  server.Enqueue(stalled);
  Answer a;
  Error e = PostJSON(Context::Background(), ChannelHTTPClient(Millis(200)), server.BaseURL("/send"), Request{}, &a);
  // The limit belongs to the client and not to the context, so ctx.Done() is false and the failure
  // reads as an unreachable service.
  EXPECT_EQ(e.Message(), "could not reach messaging service");
  server.Release();
}

}  // namespace
}  // namespace norvel::channels

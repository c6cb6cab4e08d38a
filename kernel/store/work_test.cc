/*
 * Exercises the store's work state, submissions and transcript through the public calls of an open
 * store, with SQLite underneath. The first tests take the state changes one by one; later ones
 * bring in threads, where a write hook or a search callback holds a write or a read open until the
 * others are in place. An Error is true when it carries a failure, so ASSERT_FALSE around a call
 * means that it succeeded. Some tests close the store and open it again on the same directory to
 * see what was kept.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "i18n/i18n.h"
#include "sqlite/sqlite.h"
#include "store/test_util.h"

namespace norvel::store {
namespace {

// Two sessions with the same title, so a test can check that rows of one do not show up in the
// other. They are saved first because the store refuses a message whose session has no row.
class Work : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Save(MakeSession("s", "T", 1));
    Save(MakeSession("other", "T", 1));
  }
  // A failed ASSERT here returns from the helper only, so the test that called it carries on.
  void Accept(const std::string& session, const std::string& req, std::string payload = "{}",
              std::string state = "") {
    Submission sub;
    sub.RequestID = req;
    sub.Fingerprint = "fp-" + req;
    sub.Payload = json::Raw(std::move(payload));
    sub.State = std::move(state);  // none: queued
    sub.CreatedAt = 5;             // ignored: stored as now
    ASSERT_FALSE(st->AcceptSubmission(bg(), session, sub)) << req;
  }
  // Looks in session s only and does not check the result, so the request has to exist there.
  std::string StateOf(const std::string& req) { return st->GetSubmission(bg(), "s", req)->State; }
  std::vector<std::string> Pending(const std::string& session = "s") {
    std::vector<std::string> out;
    auto pending = st->PendingSubmissions(bg(), session);
    for (const auto& p : *pending) out.push_back(p.RequestID);
    return out;
  }
};

TEST_F(Work, StateBodies) {
  ASSERT_FALSE(st->PutState(bg(), "s", "execution", Execution{"t1", "running", 10}));
  // Same session and kind, so this replaces t1 instead of adding a row.
  ASSERT_FALSE(st->PutState(bg(), "s", "execution", Execution{"t2", "completed", 20}));
  Execution e;
  ASSERT_FALSE(st->State(bg(), "s", "execution", e));
  EXPECT_EQ(e, (Execution{"t2", "completed", 20}));
  EXPECT_EQ(*st->StateJSON(bg(), "s", "execution"),
            R"({"turnId":"t2","state":"completed","startedAt":20})");
  EXPECT_TRUE(st->State(bg(), "s", "goal", e).Is(sqlite::NoRows()));
  EXPECT_TRUE(st->State(bg(), "other", "execution", e).Is(sqlite::NoRows()));
}

// The rows of a kind prefix, in byte order of their kinds: a prefix is taken
// literally (no wildcards), and rows of other sessions and other prefixes
// stay out.
TEST_F(Work, StatesWithPrefix) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // Listed out of order, so the query has to sort. p0 is the first string past the p/ range, and
  // with LIKE the prefixes p% and p_ would match other kinds as well. The last literal is split
  // because a hex escape takes in every hex digit that follows, so the a would join the \xff
  // before it.
  const std::vector<std::string> kinds = {"p/2",
                                          "p/10",
                                          "p/1",
                                          "p",
                                          "p0",
                                          "q/1",
                                          "p%/x",
                                          "p_/x",
                                          "\xff\xff",
                                          "\xff\xff"
                                          "a"};
  // The body is the kind's index in kinds, so p/2 holds 0 and p/10 holds 1, and a row paired with
  // the wrong body shows.
  auto body = [&](const std::string& kind) {
    return std::to_string(std::find(kinds.begin(), kinds.end(), kind) - kinds.begin());
  };
  for (const std::string& k : kinds) ASSERT_FALSE(st->PutStateJSON(bg(), "s", k, body(k)));
  // p/3 falls inside the p/ range, so only the session test keeps it out.
  ASSERT_FALSE(st->PutStateJSON(bg(), "other", "p/3", "3"));
  struct Case {
    std::string prefix;
    std::vector<std::string> kinds;
  };
  // Byte order puts p/10 before p/2. The prefix \xff has no upper bound, so both of its rows come
  // from the query without one. For r the range ends at s, which keeps the \xff kinds out.
  const Case cases[] = {
      {"p/", {"p/1", "p/10", "p/2"}},
      {"p%", {"p%/x"}},
      {"p_", {"p_/x"}},
      {"\xff",
       {"\xff\xff",
        "\xff\xff"
        "a"}},
      {"r", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto rows = st->StatesWithPrefix(bg(), "s", c.prefix);
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    Rows want;
    for (const std::string& k : c.kinds) want.emplace_back(k, body(k));
    EXPECT_EQ(*rows, want);
  }
}

TEST_F(Work, SubmissionLifecycle) {
  // Accept sets CreatedAt to 5, so a stored time at or after this one shows that the store used
  // its own clock.
  int64_t before = timeutil::UnixMillis();
  Accept("s", "r1", R"({"text":"one"})");
  Accept("s", "r2");
  Accept("s", "r3");
  Accept("other", "r1");
  Submission dup;
  dup.RequestID = "r1";
  EXPECT_TRUE(st->AcceptSubmission(bg(), "s", dup));

  auto r1 = st->GetSubmission(bg(), "s", "r1");
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->State, "queued");
  EXPECT_EQ(r1->Fingerprint, "fp-r1");
  EXPECT_EQ(r1->Payload.text, R"({"text":"one"})");
  EXPECT_GE(r1->CreatedAt, before);
  EXPECT_TRUE(st->GetSubmission(bg(), "s", "nope").error().Is(sqlite::NoRows()));
  // The fingerprint is never serialised; the payload is raw JSON.
  EXPECT_EQ(*json::Marshal(*r1), R"({"requestId":"r1","turnId":"","state":"queued","payload":)"
                                 R"({"text":"one"},"createdAt":)" +
                                     std::to_string(r1->CreatedAt) + "}");

  // The three may share a millisecond, in which case the insertion order decides.
  EXPECT_EQ(Pending(), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_FALSE(*st->HasRunningSubmission(bg(), "s"));
  ASSERT_FALSE(st->SetSubmission(bg(), "s", "r1", "t1", "running"));
  ASSERT_FALSE(st->SetSubmission(bg(), "s", "r2", "t1", "running"));
  EXPECT_TRUE(*st->HasRunningSubmission(bg(), "s"));
  EXPECT_FALSE(*st->HasRunningSubmission(bg(), "other"));
  EXPECT_EQ(Pending(), std::vector<std::string>{"r3"});

  // Resolving a running request fails; a queued one resolves once.
  Error running = st->ResolveSubmission(bg(), "s", "r1");
  EXPECT_EQ(running.Message(), i18n::D("这条输入已不在待恢复状态"));
  EXPECT_FALSE(st->ResolveSubmission(bg(), "s", "r3"));
  EXPECT_TRUE(st->ResolveSubmission(bg(), "s", "r3"));
  EXPECT_EQ(StateOf("r3"), "dismissed");

  // r2 leaves t1 while running, so the end of t1 below reaches r1 alone.
  ASSERT_FALSE(st->RelinkSubmission(bg(), "s", "r2", "t9"));
  EXPECT_EQ(st->GetSubmission(bg(), "s", "r2")->TurnID, "t9");
  EXPECT_EQ(StateOf("r2"), "running");

  ASSERT_FALSE(st->FinishSubmissions(bg(), "s", "t1", "completed"));
  EXPECT_EQ(StateOf("r1"), "completed");
  EXPECT_EQ(StateOf("r2"), "running");  // another turn now
  // Ending a turn as uncertain puts its submission back among the pending ones.
  ASSERT_FALSE(st->FinishSubmissions(bg(), "s", "t9", "uncertain"));
  EXPECT_EQ(StateOf("r2"), "uncertain");
  EXPECT_EQ(Pending(), std::vector<std::string>{"r2"});
  EXPECT_FALSE(st->ResolveSubmission(bg(), "s", "r2"));  // uncertain resolves too
  EXPECT_TRUE(st->ResolveSubmission(bg(), "s", "r2"));
  EXPECT_TRUE(st->ResolveSubmission(bg(), "s", "ghost"));
}

// Writes that queue while the connection is busy run as one transaction:
// each lands once, and one that fails or was given up takes none of the
// others with it.
TEST_F(Work, WritesThatWaitTogetherLandOnceAndFailAlone) {
  Accept("s", "taken", R"({"text":"first"})");
  auto [gone, cancel] = WithCancel(bg());
  cancel();
  const Context* given = &gone;  // clang 14 cannot capture a structured binding
  std::vector<std::string> fresh = {"a1", "a2", "a3", "a4", "a5", "a6"};
  // Slots 0 to 5 are the fresh requests, 6 the taken key, 7 the cancelled write and 8 the
  // StartExecution. Each thread writes to its own slot, so no lock is needed.
  std::vector<Error> results(fresh.size() + 3);
  std::vector<std::thread> writers;
  bool held = false;
  // The others arrive while the writer holds the connection for the first.
  st->SetWriteHook([&] {
    if (held) return;
    held = true;
    auto accept = [&](size_t i, std::string session, std::string req, std::string payload, const Context* ctx) {
      // The arguments are captured by value because accept may have returned by the time the
      // thread reads them; results is reached by reference and outlives the join.
      writers.emplace_back([&, i, session, req, payload, ctx] {
        Submission sub;
        sub.RequestID = req;
        sub.Fingerprint = "fp-" + req;
        sub.Payload = json::Raw(payload);
        results[i] = st->AcceptSubmission(*ctx, session, sub);
      });
    };
    for (size_t i = 0; i < fresh.size(); i++)
      accept(i, i % 2 ? "other" : "s", fresh[i], "{}", &bg());
    accept(fresh.size(), "s", "taken", R"({"text":"again"})", &bg());  // the key is taken
    accept(fresh.size() + 1, "s", "late", "{}", given);
    writers.emplace_back([&] {
      results[fresh.size() + 2] = st->StartExecution(bg(), "s", "taken", Execution{"t1", "running", 3});
    });
    while (st->WaitingWrites() < results.size()) std::this_thread::yield();
  });
  // This write sets off the hook, which returns only when all nine others are waiting behind it.
  ASSERT_FALSE(st->PutStateJSON(bg(), "s", "goal", "{}"));
  for (auto& w : writers) w.join();
  st->SetWriteHook(nullptr);
  for (size_t i = 0; i < fresh.size(); i++) {
    EXPECT_FALSE(results[i]) << fresh[i] << ": " << results[i].Message();
    auto got = st->GetSubmission(bg(), i % 2 ? "other" : "s", fresh[i]);
    ASSERT_TRUE(got.ok()) << fresh[i];
    EXPECT_EQ(got->State, "queued");
  }
  // The taken key fails in its own slot only, and the first payload stays.
  EXPECT_TRUE(results[fresh.size()]);
  EXPECT_EQ(st->GetSubmission(bg(), "s", "taken")->Payload.text, R"({"text":"first"})");
  EXPECT_TRUE(results[fresh.size() + 1].Is(Canceled()));
  EXPECT_TRUE(st->GetSubmission(bg(), "s", "late").error().Is(sqlite::NoRows()));
  // StartExecution finds the row accepted at the top, so it succeeds wherever it stood in the
  // queue.
  EXPECT_FALSE(results[fresh.size() + 2]);
  EXPECT_EQ(StateOf("taken"), "running");
  // Written at the same moment, in whichever order they queued.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Even indexes went to s, giving a1, a3 and a5. The request taken is missing because it is
  // running.
  EXPECT_EQ(sorted(Pending("s")), (std::vector<std::string>{"a1", "a3", "a5"}));
  EXPECT_EQ(sorted(Pending("other")), (std::vector<std::string>{"a2", "a4", "a6"}));
  // What they wrote is there after a restart.
  ASSERT_FALSE(st->Close());
  st = MustOpen(dir.path());
  EXPECT_EQ(sorted(Pending("s")), (std::vector<std::string>{"a1", "a3", "a5"}));
  EXPECT_EQ(StateOf("taken"), "running");
}

TEST_F(Work, EditQueuedSubmission) {
  Accept("s", "r1", R"({"text":"a"})");
  const std::string refused = i18n::D("消息已离开队列或已被修改，无法保存");
  EXPECT_EQ(
      st->EditQueuedSubmission(bg(), "s", "r1", R"({"text": "a"})", R"({"text":"b"})").Message(),
      refused);  // byte for byte
  EXPECT_EQ(st->GetSubmission(bg(), "s", "r1")->Payload.text, R"({"text":"a"})");
  EXPECT_FALSE(st->EditQueuedSubmission(bg(), "s", "r1", R"({"text":"a"})", R"({"text":"b"})"));
  EXPECT_EQ(st->GetSubmission(bg(), "s", "r1")->Payload.text, R"({"text":"b"})");
  ASSERT_FALSE(st->SetSubmission(bg(), "s", "r1", "t", "running"));
  // The expected payload matches here; the running state alone is what refuses the edit.
  EXPECT_EQ(st->EditQueuedSubmission(bg(), "s", "r1", R"({"text":"b"})", "{}").Message(), refused);
}

TEST_F(Work, RecoveryAfterRestart) {
  Accept("s", "r1");
  Accept("s", "r2");
  // Accepted already running, as input for an idle session is.
  Accept("s", "r3", "{}", "running");
  // Puts r1 under t1 as running, so only r2 is still queued when the store closes; r3 runs without
  // a turn.
  ASSERT_FALSE(st->StartExecution(bg(), "s", "r1", Execution{"t1", "running", 7}));
  EXPECT_EQ(st->GetSubmission(bg(), "s", "r1")->TurnID, "t1");
  EXPECT_EQ(Pending(), std::vector<std::string>{"r2"});
  ASSERT_FALSE(st->PutState(bg(), "other", "execution", Execution{"t0", "completed", 3}));
  ASSERT_FALSE(st->PutStateJSON(bg(), "s", "goal", R"({"status":"active","text":"ship it"})"));
  ASSERT_FALSE(st->PutStateJSON(bg(), "other", "goal", R"({"status":"done"})"));
  ASSERT_FALSE(st->Close());

  st = MustOpen(dir.path());
  ASSERT_FALSE(st->RecoverSubmissions(bg()));
  EXPECT_FALSE(*st->HasRunningSubmission(bg(), "s"));
  // r2 was still queued, and r1 and r3 went from running to uncertain, so all three are pending
  // again.
  EXPECT_EQ(Pending(), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(StateOf("r1"), "uncertain");
  EXPECT_EQ(StateOf("r3"), "uncertain");
  Execution e;
  ASSERT_FALSE(st->State(bg(), "s", "execution", e));
  // Just the state was changed; the turn and the start time 7 came through.
  EXPECT_EQ(e, (Execution{"t1", "uncertain", 7}));
  ASSERT_FALSE(st->State(bg(), "other", "execution", e));
  EXPECT_EQ(e.State, "completed");
  EXPECT_EQ(*st->StateJSON(bg(), "s", "goal"), R"({"status":"paused","text":"ship it"})");
  EXPECT_EQ(*st->StateJSON(bg(), "other", "goal"), R"({"status":"done"})");
}

TEST_F(Work, ReviewExecution) {
  ASSERT_FALSE(st->PutState(bg(), "s", "execution", Execution{"t1", "uncertain", 7}));
  EXPECT_FALSE(*st->ReviewExecution(bg(), "s", "t2"));
  Execution e;
  ASSERT_FALSE(st->State(bg(), "s", "execution", e));
  EXPECT_EQ(e.State, "uncertain");
  // An empty turn accepts whichever turn is stored. The second review below finds the state
  // already reviewed and returns false.
  EXPECT_TRUE(*st->ReviewExecution(bg(), "s", ""));
  ASSERT_FALSE(st->State(bg(), "s", "execution", e));
  EXPECT_EQ(e.State, "reviewed");
  EXPECT_FALSE(*st->ReviewExecution(bg(), "s", ""));

  ASSERT_FALSE(st->PutState(bg(), "other", "execution", Execution{"t5", "uncertain", 7}));
  EXPECT_TRUE(*st->ReviewExecution(bg(), "other", "t5"));
  // An execution still running cannot be reviewed, even without naming a turn.
  ASSERT_FALSE(st->PutState(bg(), "other", "execution", Execution{"t6", "running", 7}));
  EXPECT_FALSE(*st->ReviewExecution(bg(), "other", ""));
}

TEST_F(Work, Transcript) {
  ASSERT_FALSE(st->RecordMessageJSON(bg(), "s", "m1", R"({"v":1})"));
  // Message ids count per session, so this m1 does not clash with the first one.
  ASSERT_FALSE(st->RecordMessageJSON(bg(), "other", "m1", R"({"o":1})"));
  ASSERT_FALSE(st->RecordMessageJSON(bg(), "s", "m2", R"({"v":2})"));
  // A repeated id succeeds without effect: the first body and its place in the order stay.
  ASSERT_FALSE(st->RecordMessageJSON(bg(), "s", "m1", R"({"v":"again"})"));
  struct Msg {
    std::string ID;
    NORVEL_JSON_FIELDS(json::Field("ID", &Msg::ID));
  };
  ASSERT_FALSE(st->RecordMessage(bg(), "s", "m3", Msg{"m3"}));
  EXPECT_EQ(*st->Transcript(bg(), "s"),
            (std::vector<std::string>{R"({"v":1})", R"({"v":2})", R"({"ID":"m3"})"}));
  EXPECT_TRUE(st->Transcript(bg(), "nobody")->empty());
  EXPECT_TRUE(st->RecordMessageJSON(bg(), "nobody", "m1", "{}"));  // no session row
}

// The journal entries and the execution commit with the save, or with it
// fail: nothing of the save stays then, and the error is theirs.
TEST_F(Work, WritesAlongASaveCommitWithIt) {
  Accept("s", "r1", "{}", "running");
  const Execution ex{"t1", "running", 7};
  SaveAlong along;
  along.journal = {{"m1", R"({"v":1})"}, {"m2", R"({"v":2})"}};
  along.started = &ex;
  along.requestID = "r1";
  Session s = MakeSession("s", "Saved", 2);
  // One more commit for the save, the two messages and the execution means that they shared a
  // transaction.
  const uint64_t before = st->CommitCount();
  ASSERT_FALSE(st->Save(bg(), s, {}, along));
  EXPECT_EQ(st->CommitCount(), before + 1);
  EXPECT_EQ(st->Load(bg(), "s")->Title, "Saved");
  EXPECT_EQ(*st->Transcript(bg(), "s"), (std::vector<std::string>{R"({"v":1})", R"({"v":2})"}));
  Execution stored;
  ASSERT_FALSE(st->State(bg(), "s", kStateExecution, stored));
  EXPECT_EQ(stored, ex);
  EXPECT_EQ(st->GetSubmission(bg(), "s", "r1")->TurnID, "t1");

  // The turn's end: its execution and only its running submissions.
  Accept("s", "r2", "{}", "running");
  // r2 runs under t2, so the end of t1 must leave it alone.
  ASSERT_FALSE(st->SetSubmission(bg(), "s", "r2", "t2", kSubmissionRunning));
  const Execution ended{"t1", "uncertain", 7};
  SaveAlong end;
  end.finished = &ended;
  s.Title = "Ended";
  const uint64_t beforeEnd = st->CommitCount();
  ASSERT_FALSE(st->Save(bg(), s, {}, end));
  EXPECT_EQ(st->CommitCount(), beforeEnd + 1);
  EXPECT_EQ(st->Load(bg(), "s")->Title, "Ended");
  ASSERT_FALSE(st->State(bg(), "s", kStateExecution, stored));
  EXPECT_EQ(stored, ended);
  EXPECT_EQ(StateOf("r1"), "uncertain");
  EXPECT_EQ(StateOf("r2"), "running");

  auto other = sqlite::Db::Open(st->Path());
  ASSERT_TRUE(other.ok());
  // Every update of work_state now aborts, whichever connection makes it. The execution row
  // already exists, so storing it again takes the update path of the upsert and sets off the
  // trigger.
  ASSERT_FALSE((*other)->Exec(bg(), "CREATE TRIGGER refuse BEFORE UPDATE ON work_state "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  s.Title = "Lost";
  along.journal = {{"m3", R"({"v":3})"}};
  Error e = st->Save(bg(), s, {}, along);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("refused"), std::string::npos) << e.Message();
  // The prefix for a failed save must be absent, as the save itself was not what failed.
  EXPECT_EQ(e.Message().find(i18n::D("保存会话失败：")), std::string::npos) << e.Message();
  EXPECT_EQ(st->Load(bg(), "s")->Title, "Ended");
  // m3 went back with the rest, leaving the two messages of the first save.
  EXPECT_EQ(st->Transcript(bg(), "s")->size(), 2u);
  // A refused end leaves the turn as it was.
  const Execution again{"t2", "completed", 8};
  end.finished = &again;
  ASSERT_TRUE(st->Save(bg(), s, {}, end));
  EXPECT_EQ(StateOf("r2"), "running");
  ASSERT_FALSE(st->State(bg(), "s", kStateExecution, stored));
  EXPECT_EQ(stored, ended);
}

// While the writer holds the connection, reads of every kind go on and see
// what was committed before; once the write commits they see it.
TEST_F(Work, ReadsGoOnWhileTheWriterHoldsTheConnection) {
  Accept("s", "r1");
  ASSERT_FALSE(st->PutStateJSON(bg(), "s", "goal", R"({"v":1})"));
  ASSERT_FALSE(st->RecordMessageJSON(bg(), "s", "m1", R"({"v":1})"));
  bool held = false;
  norvel::Event readsDone;
  std::thread reader;
  // The hook runs inside the write of v 2 and keeps it from committing until the reads are done,
  // so each of them has to see v 1.
  st->SetWriteHook([&] {
    if (held) return;
    held = true;
    reader = std::thread([&] {
      // Two readers at a time at least: each read holds its own here.
      std::thread second([&] { EXPECT_EQ(*st->StateJSON(bg(), "s", "goal"), R"({"v":1})"); });
      EXPECT_EQ(*st->StateJSON(bg(), "s", "goal"), R"({"v":1})");
      EXPECT_EQ(st->GetSubmission(bg(), "s", "r1")->State, "queued");
      EXPECT_EQ(Pending(), std::vector<std::string>{"r1"});
      EXPECT_FALSE(*st->HasRunningSubmission(bg(), "s"));
      EXPECT_FALSE(*st->IsArchived(bg(), "s"));
      EXPECT_EQ(st->Load(bg(), "s")->Title, "T");
      EXPECT_EQ(st->List(bg())->size(), 2u);
      EXPECT_EQ(st->Search(bg(), "T", 0)->size(), 2u);
      EXPECT_EQ(st->Transcript(bg(), "s")->size(), 1u);
      EXPECT_TRUE(st->Usage(bg(), Time::Millis(0)).ok());
      EXPECT_TRUE(st->Changes(bg(), "s").ok());
      second.join();
      readsDone.Set();
    });
    // Reads that queued for the connection would never end here.
    EXPECT_TRUE(readsDone.WaitFor(std::chrono::seconds(20)));
  });
  // If the reads queued behind this write, the wait in the hook would end after 20 seconds and let
  // it finish, so the test would fail and not hang.
  ASSERT_FALSE(st->PutStateJSON(bg(), "s", "goal", R"({"v":2})"));
  reader.join();
  st->SetWriteHook(nullptr);
  EXPECT_TRUE(held);
  EXPECT_EQ(*st->StateJSON(bg(), "s", "goal"), R"({"v":2})");
  // The readers close first: the writer's close leaves no log behind.
  ASSERT_FALSE(st->Close());
  EXPECT_FALSE(std::filesystem::exists(dir / "sessions.db-wal"));
}

// Closing waits for a read under way on a reader of its own, and then
// leaves no log behind.
TEST_F(Work, CloseWaitsForAReadUnderWay) {
  norvel::Event inside, release;
  std::thread search([&] {
    // The callback keeps the search open until release is set, which stands for a long read.
    auto found = st->SearchStream(bg(), "T", 0, [&](const std::vector<Summary>&) {
      inside.Set();
      release.Wait();
    });
    EXPECT_TRUE(found.ok());
  });
  ASSERT_TRUE(inside.WaitFor(std::chrono::seconds(20)));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_FALSE(st->Close());
    closed = true;
  });
  // Time for a Close that does not wait to return. On a slow machine the check below can miss such
  // an early return, but it cannot fail by mistake.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed);
  release.Set();
  search.join();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(std::filesystem::exists(dir / "sessions.db-wal"));
}

// A short read that finds every reader lent to long ones waits for the
// writer's batch, not for them.
TEST_F(Work, AShortReadDoesNotWaitForLongReads) {
  norvel::Event release;
  std::atomic<int> inside{0};
  std::vector<std::thread> searches;
  for (int i = 0; i < 4; i++) {
    searches.emplace_back([&] {
      auto found = st->SearchStream(bg(), "T", 0, [&](const std::vector<Summary>&) {
        inside++;
        release.Wait();
      });
      EXPECT_TRUE(found.ok());
    });
  }
  // Waits up to 20 seconds, 4000 rounds of 5 milliseconds, for all four to be inside.
  for (int i = 0; i < 4000 && inside.load() < 4; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(inside.load(), 4);
  norvel::Event readDone;
  std::thread reader;
  bool held = false;
  st->SetWriteHook([&] {
    if (held) return;
    held = true;
    reader = std::thread([&] {
      // No goal exists until the held write commits, so a result that is ok shows that the read
      // came after it.
      EXPECT_TRUE(st->StateJSON(bg(), "s", "goal").ok());
      readDone.Set();
    });
    // Gives the read time to arrive while the write still holds the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  ASSERT_FALSE(st->PutStateJSON(bg(), "s", "goal", "{}"));
  // The searches are still held here, so the read finished without any of them ending.
  EXPECT_TRUE(readDone.WaitFor(std::chrono::seconds(20)));
  release.Set();
  for (auto& t : searches) t.join();
  reader.join();
  st->SetWriteHook(nullptr);
}

}  // namespace
}  // namespace norvel::store

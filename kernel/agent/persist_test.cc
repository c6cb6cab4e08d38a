// Persistence: checkpoints and the journal, save and load, the repair of a
// turn cut short, deletion and renaming.
#include <set>

#include "agent/test_support.h"
#include "base/strings.h"
#include "base/task.h"
#include "i18n/i18n.h"
#include "sqlite/sqlite.h"
#include "store/test_util.h"

namespace norvel::agent {
namespace {

using fake::chat::Text;

// Counts overlapping matches as well, because the search resumes one character past the start of
// the last hit: "aa" occurs twice in "aaa". An empty piece matches at each position and at the
// end, giving the length plus one.
int occurrences(std::string_view text, std::string_view piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) n++;
  return n;
}

// Googletest builds a new fixture for each test, so every test has its own harness `h` with its
// own store. The helpers act on `h.session`, the session that `h.Run` drives. A test that switches
// to a loaded or forked session has to update that field too, as `Resume` and `Fork` do.
class PersistTest : public ::testing::Test {
 protected:
  // Several tests compare whole English error messages, so the locale is fixed first. The store
  // has to be open before any helper runs, since they dereference `h.db`.
  void SetUp() override {
    i18n::SetLocale("en");
    h.OpenStore();
  }

  // Loads a second object from the stored row of `h.session`. It neither closes the live session
  // nor replaces `h.session`, so the caller decides when the old one goes. A failed load is handed
  // back as it is, for the tests that inspect the error.
  Result<std::shared_ptr<Session>> Reload(const std::optional<protocol::SessionRefresh>& r = {}) {
    auto s = Session::Load(Context::Background(), *h.db, h.session->ID(), StaticKey("test-key"), r,
                           {WithScratchRoot(h.scratch)});
    // Load only reads from the store it is given. The store is attached here so that later
    // checkpoints of the loaded session have somewhere to write.
    if (s.ok()) (*s)->SetPersistence(h.db.get());
    return s;
  }

  // Reads the journal of one session, which is kept apart from the history in the session row: a
  // message edited or dropped in the history can still be found here. Messages come in the order
  // the store returns them, and each body has to decode.
  std::vector<llm::Message> Transcript(const std::string& id) {
    auto bodies = h.db->Transcript(Context::Background(), id);
    EXPECT_TRUE(bodies.ok());
    std::vector<llm::Message> out;
    for (auto& b : *bodies) {
      llm::Message m;
      EXPECT_FALSE(json::Unmarshal(b, m));
      out.push_back(m);
    }
    return out;
  }

  // The session's history changed as f changes a copy of it.
  static void Change(Session& s, const std::function<void(std::vector<llm::Message>&)>& f) {
    // The edited list replaces the session's list as a whole. Tests follow this with a checkpoint
    // before they look at the store, and it is that checkpoint which has to find out what changed.
    std::vector<llm::Message> ms = s.Messages();
    f(ms);
    SessionTestPeer::SetMessages(s, ms);
  }
  // Compaction asks the model for a summary, so the reply is queued before the call. With another
  // reply already waiting in the queue, that one would be taken as the summary instead.
  void Compact(Session& s) {
    h.server.Enqueue(Text({"the summary"}));
    ASSERT_FALSE(SessionTestPeer::Compact(s, std::make_shared<FakeEmitter>()));
  }
  // live closed and loaded again, or forked at an item (all with none), as
  // the session the harness runs; a fork keeps the store.
  void Resume(std::shared_ptr<Session>& live) {
    // `Reload` finds the row by the id of `h.session`, so `live` must be that same session on
    // entry. Both are set to the new object at the end, otherwise `h.Run` would go on driving the
    // closed one.
    live->Close();
    auto again = Reload();
    ASSERT_TRUE(again.ok()) << again.error().Message();
    live = h.session = *again;
  }
  // The fork is taken while the source is still open, and only then is the source closed. The id
  // is fixed, so a test can use this once per store.
  void Fork(std::shared_ptr<Session>& live, const std::string& itemID) {
    auto fork = live->ForkAt(Context::Background(), "s_fork", itemID, std::nullopt);
    ASSERT_TRUE(fork.ok()) << fork.error().Message();
    live->Close();
    live = h.session = *fork;
    live->SetPersistence(h.db.get());
  }

  AgentHarness h;
};

// Follows one request from its acceptance to its end and then reads every place that records it:
// the submission, the execution state, the journal and the session row.
TEST_F(PersistTest, TurnIsJournalledAndSettled) {
  auto s = h.Open();
  ASSERT_FALSE(s->Checkpoint());  // submissions belong to a stored session
  store::Submission sub;
  sub.RequestID = "req-1";
  // A turn id that the run must replace: the check below expects the submission to carry
  // `h.lastTurn` instead.
  sub.TurnID = "t_old";
  sub.State = "queued";
  sub.Payload = json::Raw("{}");
  ASSERT_FALSE(h.db->AcceptSubmission(Context::Background(), s->ID(), sub));
  h.server.Enqueue(Text({"stored answer"}));
  auto em = h.Run("remember me", "req-1");
  EXPECT_EQ(em->Turns("turn/completed").back().Error, "");

  auto stored = h.db->GetSubmission(Context::Background(), s->ID(), "req-1");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->State, "completed");
  EXPECT_EQ(stored->TurnID, h.lastTurn);
  store::Execution ex;
  // The execution state is stored under the session and not under the request, so it describes the
  // latest turn. It has to agree with the submission once the turn has ended.
  ASSERT_FALSE(h.db->State(Context::Background(), s->ID(), "execution", ex));
  EXPECT_EQ(ex.State, "completed");

  auto journal = Transcript(s->ID());
  // Two entries for one exchange: the question and the answer. The system prompt is part of the
  // history but does not go into the journal.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].Content, "remember me");
  // The request id travels with the user message into the journal, which ties a stored question to
  // its submission.
  EXPECT_EQ(journal[0].RequestID, "req-1");
  EXPECT_EQ(journal[1].Content, "stored answer");

  auto row = h.db->Load(Context::Background(), s->ID());
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Title, "remember me");
  EXPECT_EQ(row->TurnCount, 1);
  EXPECT_EQ(row->Model, "test-model");
  // The 10 input tokens are what the fake server reported for the call. They are kept inside the
  // config, which is how a loaded session knows its context size before it has asked anything.
  EXPECT_NE(row->Config.find("\"contextUsage\":{\"input\":10,"), std::string::npos) << row->Config;
  // The save notice is a phase trace of the turn.
  auto timeline = s->History();
  EXPECT_EQ(timeline.back().Phase, "save");
}

// What the model is asked with is stored before it, with the title that
// the session list shows, in one commit: the turn's start, its input and
// the session row. A request whose turn stores it (as a launched turn
// does) goes into that commit too, and is made durable before the turn
// shows anything.
TEST_F(PersistTest, ATurnStoresItsStartWithItsInputInOneCommitBeforeItsRequest) {
  auto s = h.Open();
  ASSERT_FALSE(s->Checkpoint());
  h.server.Enqueue(Text({"first"}));
  // This first turn fixes the title and brings the turn count to 1. The two rounds below therefore
  // expect counts of 2 and 3 and still the title "hello there".
  h.Run("hello there");
  // What the store holds at the moment the model is asked. It is copied inside the server's check,
  // since by the time the run returns the turn's end has overwritten most of it.
  struct AtRequest {
    uint64_t commits = 0;
    std::vector<llm::Message> journal;
    std::string title, submission, execution, executionTurn;
    int64_t updatedAt = 0, turns = 0;
  };
  for (bool admitted : {false, true}) {
    SCOPED_TRACE(admitted ? "stored by its turn" : "stored before");
    const std::string request = admitted ? "req-2" : "req-1";
    if (!admitted) {
      store::Submission sub;
      sub.RequestID = request;
      sub.State = "queued";
      sub.Payload = json::Raw("{}");
      ASSERT_FALSE(h.db->AcceptSubmission(Context::Background(), s->ID(), sub));
    }
    // Taken after the submission was accepted, so in the first round the commit that stored the
    // request is not counted. In the second round the turn stores the request itself, and the
    // limit of one commit then covers it too.
    const uint64_t before = h.db->CommitCount();
    const size_t journalled = Transcript(s->ID()).size();
    std::optional<AtRequest> seen;
    // The check runs when the request reaches the server, with the turn still waiting for its
    // reply. Returning nothing leaves the queued reply to answer it, and the guard on `seen` keeps
    // the snapshot of the first request if more follow.
    h.server.SetCheck([&](const fake::RecordedRequest&) -> std::optional<fake::Reply> {
      if (seen) return std::nullopt;
      AtRequest a;
      a.commits = h.db->CommitCount() - before;
      a.journal = Transcript(s->ID());
      auto row = h.db->Load(Context::Background(), s->ID());
      if (row.ok()) {
        a.title = row->Title;
        a.updatedAt = row->UpdatedAt.ms;
        a.turns = row->TurnCount;
      }
      auto stored = h.db->GetSubmission(Context::Background(), s->ID(), request);
      // State and turn id are joined so that one comparison covers both: a submission marked
      // running under the wrong turn fails as well.
      if (stored.ok()) a.submission = stored->State + " " + stored->TurnID;
      store::Execution ex;
      if (!h.db->State(Context::Background(), s->ID(), "execution", ex)) {
        a.execution = ex.State;
        a.executionTurn = ex.TurnID;
      }
      seen = std::move(a);
      return std::nullopt;
    });
    h.server.Enqueue(Text({"answer"}));
    AgentHarness::Admitted settled;
    // `RunAdmitted` leaves the storing of the request to the turn and reports in `settled` what
    // could be seen when that was decided. `Run` expects the request to be in the store already.
    auto em = admitted ? h.RunAdmitted("once more", request, settled) : h.Run("once more", request);
    // The check captures locals of this round by reference, so it has to be removed before they go
    // out of scope.
    h.server.SetCheck(nullptr);
    EXPECT_EQ(em->Turns("turn/completed").back().Error, "");
    if (admitted) {
      EXPECT_TRUE(settled.settled);
      EXPECT_FALSE(settled.err);
      // Nothing had been shown to the client when the request was settled, yet the execution was
      // already stored as running: the outcome of the write is known before the first frame.
      EXPECT_EQ(settled.framesShown, 0u);
      EXPECT_EQ(settled.execution, "running");
    }
    ASSERT_TRUE(seen);
    // One commit for everything read above. Two would leave a moment in which a crash keeps a
    // turn's start without its input, or the input without the session row.
    EXPECT_EQ(seen->commits, 1u);
    EXPECT_EQ(seen->turns, admitted ? 3 : 2);
    // Only the new question has been added at this point. The answer cannot be there yet, as the
    // server has not sent it.
    ASSERT_EQ(seen->journal.size(), journalled + 1);
    EXPECT_EQ(seen->journal.back().Content, "once more");
    EXPECT_EQ(seen->journal.back().RequestID, request);
    // The row is stamped no earlier than the message it contains, so a session list sorted by
    // update time does not lag behind the question.
    EXPECT_GE(seen->updatedAt, seen->journal.back().At);
    EXPECT_EQ(seen->title, "hello there");
    EXPECT_EQ(seen->submission, "running " + h.lastTurn);
    EXPECT_EQ(seen->execution, "running");
    EXPECT_EQ(seen->executionTurn, h.lastTurn);
  }
}

// A request whose turn cannot store it together with its start and input
// (any of the three refused) is answered with the failure: the turn shows
// nothing, asks no model and keeps nothing of the input, and the same
// request later runs as if it were new. A turn that has input waiting for
// it stores the request alone, durable before its start is stored.
TEST_F(PersistTest, ARequestItsTurnCannotStoreLeavesNothingOfItsTurn) {
  auto s = h.Open();
  ASSERT_FALSE(s->Checkpoint());
  // A second connection to the same file. It plants and removes the triggers that make writes
  // fail, without going through the store under test.
  auto other = sqlite::Db::Open(h.db->Path());
  ASSERT_TRUE(other.ok());
  struct Case {
    const char* name;
    // Each table receives one of the three parts of the commit. Refusing them one at a time shows
    // that the failure of any one part takes the other two with it.
    const char* table;
  } cases[] = {{"the request", "submissions"}, {"its start", "work_state"}, {"its input", "transcript"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = std::string("refused-") + c.table;
    const std::string question = std::string("a refused question about ") + c.name;
    // ABORT makes the insert fail with the given text, which the test later looks for in the
    // error. The trigger belongs to the database file, so it also stops inserts made through the
    // store's own connection.
    ASSERT_FALSE((*other)->Exec(Context::Background(), std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") +
                                                           c.table + " BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
    // Request count and session row are noted before the attempt, and both are compared with their
    // values after the refusal.
    const size_t asked = h.server.RequestCount();
    const auto row = h.db->Load(Context::Background(), s->ID());
    ASSERT_TRUE(row.ok());
    AgentHarness::Admitted settled;
    auto em = h.RunAdmitted(question, request, settled);
    EXPECT_TRUE(settled.settled);
    // The store's own message reaches the caller, so the cause of the refusal is not replaced by a
    // general one.
    EXPECT_NE(settled.err.Message().find("disk is full"), std::string::npos) << settled.err.Message();
    EXPECT_TRUE(em->Frames().empty());
    EXPECT_EQ(h.server.RequestCount(), asked);
    // The input must be gone from memory too. If it stayed in the history, the next checkpoint
    // would store a question whose request had been answered with a failure.
    for (const auto& m : s->Messages()) EXPECT_NE(m.Content, question);
    EXPECT_EQ(s->Title(), row->Title);
    EXPECT_FALSE(h.db->GetSubmission(Context::Background(), s->ID(), request).ok());
    // From here on writes succeed. The same request id and text are sent again, and since the
    // refused attempt left no submission behind, they are accepted as new.
    ASSERT_FALSE((*other)->Exec(Context::Background(), "DROP TRIGGER refuse"));

    // Queued only now, because the refused attempt must not ask the model. A reply queued earlier
    // would hide a request that should not have been made.
    h.server.Enqueue(Text({"answered"}));
    AgentHarness::Admitted again;
    em = h.RunAdmitted(question, request, again);
    EXPECT_FALSE(again.err);
    EXPECT_EQ(em->Turns("turn/completed").back().Error, "");
    auto stored = h.db->Load(Context::Background(), s->ID());
    ASSERT_TRUE(stored.ok());
    // One more than before the refusal, so the refused attempt did not count as a turn.
    EXPECT_EQ(stored->TurnCount, row->TurnCount + 1);
    // Exactly one copy in the stored history. A leftover of the refused attempt would make it two.
    EXPECT_EQ(occurrences(stored->Messages, question), 1);
  }

  // Input waiting for the turn goes before the turn's own: the request is
  // stored and made durable first, before anything of its turn.
  s->DeliverAgentMail("/root/peer", "a note from a peer", "");
  h.server.Enqueue(Text({"noted"}));
  AgentHarness::Admitted alone;
  auto em = h.RunAdmitted("after the note", "req-after-note", alone);
  EXPECT_FALSE(alone.err);
  EXPECT_EQ(alone.framesShown, 0u);
  // When the turn stores its request together with its start, this reads "running". Here it is
  // empty, which shows that the request was settled before the turn's start was stored.
  EXPECT_EQ(alone.execution, "");
  EXPECT_EQ(em->Turns("turn/completed").back().Error, "");
  auto stored = h.db->GetSubmission(Context::Background(), s->ID(), "req-after-note");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->State, "completed");
}

// A turn that met a failed write during its model call reports it, and its
// end is stored as uncertain with its submission, whether the failure is
// still recorded at the end or another checkpoint met and repaired it first.
TEST_F(PersistTest, ATurnThatMetAFailedWriteEndsUncertain) {
  auto s = h.Open();
  ASSERT_FALSE(s->Checkpoint());
  // Both orders must end the same way. In the second one the checkpoint has already consumed the
  // error, so a turn that looked only for a recorded error at its end would wrongly report
  // success.
  for (bool repairedFirst : {false, true}) {
    SCOPED_TRACE(repairedFirst ? "repaired by another checkpoint" : "still recorded at the end");
    const std::string request = repairedFirst ? "req-repaired" : "req-recorded";
    store::Submission sub;
    sub.RequestID = request;
    sub.State = "queued";
    sub.Payload = json::Raw("{}");
    ASSERT_FALSE(h.db->AcceptSubmission(Context::Background(), s->ID(), sub));
    fake::Reply slow = Text({"slow ", "answer"});
    // The reply stops after its first piece until `Release`. That holds the turn inside its model
    // call while the failure is planted.
    slow.stallAfter = 1;
    h.server.Enqueue(slow);
    const size_t before = h.server.RequestCount();
    // Set by the turn's task and read only after `Join`, which orders the two threads.
    std::shared_ptr<FakeEmitter> em;
    Task turn = Spawn("turn", [&] { em = h.Run("hiccup", request); });
    // Waiting for the request makes sure the turn has passed its first writes. An error planted
    // earlier would hit the start of the turn, which is a different case with a different outcome.
    ASSERT_TRUE(h.server.WaitForRequests(before + 1, std::chrono::seconds(30)));
    SessionTestPeer::SetPersistenceErr(*s, Error::New("disk hiccup"));
    if (repairedFirst) {
      // The checkpoint returns the recorded failure once, although it repairs it. The turn still
      // has to learn of it from elsewhere.
      EXPECT_EQ(s->Checkpoint().Message(), "disk hiccup");
    }
    h.server.Release();
    turn.Join();
    EXPECT_EQ(em->Turns("turn/completed").back().Error, "disk hiccup");
    auto stored = h.db->GetSubmission(Context::Background(), s->ID(), request);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->State, "uncertain");
    store::Execution ex;
    ASSERT_FALSE(h.db->State(Context::Background(), s->ID(), store::kStateExecution, ex));
    EXPECT_EQ(ex.TurnID, h.lastTurn);
    EXPECT_EQ(ex.State, "uncertain");
    // The answer is kept whole. Uncertain describes what is known about the stored record and does
    // not discard what the model said.
    EXPECT_EQ(s->Messages().back().Content, "slow answer");
  }
  // The next turn is whole again.
  h.server.Enqueue(Text({"fine"}));
  EXPECT_EQ(h.Run("again")->Turns("turn/completed").back().Error, "");
  store::Execution ex;
  ASSERT_FALSE(h.db->State(Context::Background(), s->ID(), store::kStateExecution, ex));
  EXPECT_EQ(ex.State, "completed");
}

TEST_F(PersistTest, LoadRestoresHistoryWithFreshPrompt) {
  auto s = h.Open();
  h.server.Enqueue(Text({"a1"}));
  h.Run("q1");
  ASSERT_FALSE(s->Checkpoint());
  // `s` is still open, so two objects stand on the same row here. The new one is built from what
  // the checkpoint stored and takes nothing from the memory of the first.
  auto loaded = Reload();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  auto& l = *loaded;
  auto msgs = l->Messages();
  // System prompt, question and answer. The journal leaves the prompt out, so finding it first
  // shows that loading puts one in front.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].Role, "system");
  EXPECT_EQ(msgs[1].Content, "q1");
  EXPECT_EQ(msgs[2].Content, "a1");
  EXPECT_EQ(l->Title(), "q1");
  EXPECT_EQ(l->TurnCount(), 1);
  // The size the server reported before the session was stored. It survives the load because the
  // model is still the same.
  EXPECT_EQ(SessionTestPeer::LastInputTokens(*l), 10);
  // Another model forgets the reported context size.
  protocol::SessionRefresh r;
  // The refresh starts from the stored model and changes provider and name. A size counted by one
  // model says nothing about another, so the loaded session starts again from 0.
  r.RecoveryModel = h.Params().Model;
  r.RecoveryModel->ProviderID = 2;
  r.RecoveryModel->Model = "other";
  auto other = Reload(r);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_EQ(SessionTestPeer::LastInputTokens(**other), 0);
  EXPECT_EQ((*other)->Model().Model, "other");
  (*other)->Close();
  l->Close();

  // The model name is still filled in, so the provider id of 0 alone causes the refusal. It comes
  // back as an error of the load, and no session is made.
  r.RecoveryModel->ProviderID = 0;
  auto refused = Reload(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Choose a valid provider and model to recover the chat");
}

TEST_F(PersistTest, ARefreshTellsAnAbsentBuiltinListFromAnEmptyOne) {
  auto p = h.Params();
  // With only `read_file` stored, the presence of `write_file` tells whether the stored list, the
  // full set or the new list was used.
  p.EnabledBuiltins = {"read_file"};
  auto s = h.Open(p);
  ASSERT_FALSE(s->Save(Context::Background(), *h.db));
  struct Case {
    const char* name;
    // Absent and empty mean opposite things: no value keeps the one stored tool, while an empty
    // list lifts the restriction. Code that treats the two alike would turn a refresh that says
    // nothing about tools into one that enables them all.
    std::optional<std::vector<std::string>> builtins;
    bool writeFile;  // every built-in is offered
  };
  const Case cases[] = {
      {"absent keeps the stored list", std::nullopt, false},
      {"empty offers every built-in", std::vector<std::string>{}, true},
      {"a list replaces it", std::vector<std::string>{"write_file"}, true},
  };
  for (const Case& c : cases) {
    protocol::SessionRefresh r;
    r.EnabledBuiltins = c.builtins;
    auto l = Reload(r);
    ASSERT_TRUE(l.ok()) << c.name << ": " << l.error().Message();
    auto tools = (*l)->Tools();
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "write_file"), c.writeFile ? 1 : 0) << c.name;
    (*l)->Close();
  }
  s->Close();
  // two empty lists mount the same tools
  auto q = h.Params();
  auto all = h.Open(q);
  protocol::SessionRefresh r;
  // Locale and approval policy are taken from the session, so that the list of built-ins is the
  // only thing left to differ.
  r.Locale = q.Locale;
  r.ApprovalPolicy = all->Config().ApprovalPolicy;
  r.EnabledBuiltins = std::vector<std::string>{};
  EXPECT_TRUE(all->MountsMatch(r));
  r.EnabledBuiltins = std::vector<std::string>{"read_file"};
  EXPECT_FALSE(all->MountsMatch(r));
}

TEST_F(PersistTest, LoadRejectsDamagedRows) {
  auto s = h.Open();
  ASSERT_FALSE(s->Save(Context::Background(), *h.db));
  store::Session row = *h.db->Load(Context::Background(), s->ID());
  // Valid JSON with the wrong type, a number where the role should be a string. The damage is
  // therefore met when the messages are decoded, and the row itself can still be saved and read.
  row.Messages = "[{\"Role\": 5}]";
  ASSERT_FALSE(h.db->Save(Context::Background(), row));
  auto bad = Reload();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(str::HasPrefix(bad.error().Message(), "The session history is corrupted: "));
  // The messages are still damaged from the step above, yet the config is what the error names.
  // The config is thus decoded first, and a change of that order would break this check.
  row.Config = "[1]";
  ASSERT_FALSE(h.db->Save(Context::Background(), row));
  bad = Reload();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(str::HasPrefix(bad.error().Message(), "The session config is corrupted: "));
  auto missing = Session::Load(Context::Background(), *h.db, "s_none", nullptr, {});
  ASSERT_FALSE(missing.ok());
  // The error keeps its identity through Load, so callers can tell a session that does not exist
  // from one that cannot be read.
  EXPECT_TRUE(missing.error().Is(store::NotFound()));
}

TEST_F(PersistTest, RecoveryAfterCrashInTurn) {
  auto s = h.Open();
  h.server.Enqueue(Text({"first answer"}));
  h.Run("first", "req-1");
  // A second turn that the process lost in the middle of a tool call: the
  // user message and the assistant call are journalled, nothing else.
  llm::Message user;
  user.Role = "user";
  user.Content = "second";
  user.RequestID = "req-2";
  SessionTestPeer::AppendMessage(*s, user);
  llm::Message call;
  call.Role = "assistant";
  call.ToolCalls = {{"call_x", "write_file", "{}"}};
  SessionTestPeer::AppendMessage(*s, call);
  // An execution still marked running with no turn behind it is the sign of a lost turn. Without
  // it the open call would be the only trace of the crash.
  store::Execution ex{"t_lost", "running", 1};
  ASSERT_FALSE(h.db->PutState(Context::Background(), s->ID(), "execution", ex));
  // The store's own recovery runs before any session is loaded, and the session's repair comes
  // after it. The test of repeated call ids keeps the same order.
  ASSERT_FALSE(h.db->RecoverSubmissions(Context::Background()));
  s->Close();

  auto loaded = Reload();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  auto& l = *loaded;
  ASSERT_FALSE(l->RecoverInterrupted());
  auto msgs = l->Messages();
  std::vector<std::string> users;
  // Hidden messages are skipped, so that only what the user typed is compared. "second" must
  // appear once: the repair neither drops the question nor adds it again.
  for (auto& m : msgs) {
    if (m.Role == "user" && !isHidden(m)) users.push_back(m.Content);
  }
  EXPECT_EQ(users, (std::vector<std::string>{"first", "second"}));
  ASSERT_GE(msgs.size(), 3u);
  // The repair adds two messages at the end, first the missing tool result and then the stop note.
  // The result therefore stands second from last, directly after the call it answers.
  const auto& result = msgs[msgs.size() - 2];
  EXPECT_EQ(result.Role, "tool");
  EXPECT_EQ(result.ToolCallID, "call_x");
  // The text leaves open whether the write took place, because the journal cannot tell. An answer
  // that claimed plain failure could lead the model to repeat an operation that had already been
  // done.
  EXPECT_EQ(result.Content,
            "Error: No execution result was recorded; the operation may have completed. Inspect "
            "current state before retrying.");
  EXPECT_EQ(msgs.back().Content, kStopNoteFailed);
  // A second resume before the host reviewed it adds nothing.
  l->Close();
  auto again = Reload();
  ASSERT_TRUE(again.ok());
  ASSERT_FALSE((*again)->RecoverInterrupted());
  // The second repair finds the call answered and the note in place, so the message count stays
  // the same.
  EXPECT_EQ((*again)->Messages().size(), msgs.size());
  // Reviewed: left alone.
  ASSERT_TRUE(h.db->ReviewExecution(Context::Background(), l->ID(), "").ok());
  (*again)->Close();
}

// Where a call's answers are not right after its own assistant message, or
// answer it twice: empty when every call is answered exactly once there.
std::string misPaired(const std::vector<llm::Message>& ms) {
  // Ids are collected in multisets, so an answer given twice fails as well as a missing one, while
  // the order of parallel answers does not matter. Calls {call_0, call_1} followed by a result for
  // call_1 alone do not match, and the index of the assistant message is returned.
  for (size_t i = 0; i < ms.size(); i++) {
    if (ms[i].ToolCalls.empty()) continue;
    std::multiset<std::string> want, got;
    for (const auto& c : ms[i].ToolCalls) want.insert(c.ID);
    // The scan stops at the first message that is not a tool result. An answer with the same id in
    // another round is therefore not counted, which is the mistake this helper exists to catch.
    for (size_t j = i + 1; j < ms.size() && ms[j].Role == "tool"; j++) got.insert(ms[j].ToolCallID);
    if (want != got) return "the calls of message " + std::to_string(i);
  }
  return "";
}

// Only hidden messages count, so a user who typed the same words would not be taken for a note.
int stopNotes(const std::vector<llm::Message>& ms) {
  int n = 0;
  for (const auto& m : ms)
    n += isHidden(m) && (m.Content == kStopNoteFailed || m.Content == kStopNoteInterrupted);
  return n;
}

// Services that send calls without ids get the same ones every round: an
// answer in an earlier round answers nothing of a later one, when the
// repair after a crash closes the calls and when a fork trims them.
TEST_F(PersistTest, EachCallIsAnsweredRightAfterItsOwnRound) {
  auto user = [](std::string text) {
    llm::Message m;
    m.Role = "user";
    m.Content = std::move(text);
    return m;
  };
  auto calls = [](std::vector<std::string> ids) {
    llm::Message m;
    m.Role = "assistant";
    for (auto& id : ids) m.ToolCalls.push_back({id, "read_file", "{}"});
    return m;
  };
  auto result = [](std::string id) {
    llm::Message m;
    m.Role = "tool";
    m.ToolCallID = std::move(id);
    m.Content = "read";
    return m;
  };
  auto note = [] { return hiddenNote(std::string(kStopNoteFailed)); };
  // The fork is made from the damaged history before any repair, and the repair then works on the
  // original. The two counts belong to these two separate paths.
  struct Case {
    std::string name;
    std::vector<llm::Message> history;  // after the system prompt
    int notes;                          // after the repair
    size_t forkKeeps;                   // messages a fork of it all copies
  };
  // A fork cuts at the open round. In the first case one, call, result and two remain, so 4. In
  // the second the half answered round goes with its result, so 1. In the third the second call_0
  // is open, and what follows it goes too, so 4 again. The third already holds both its notes, and
  // the repair must not add another.
  std::vector<Case> cases = {
      {"cut in a round that reuses the ids",
       {user("one"), calls({"call_0"}), result("call_0"), user("two"), calls({"call_0"})},
       1,
       4},
      {"cut with one of two parallel calls answered",
       {user("one"), calls({"call_0", "call_1"}), result("call_1")},
       1,
       1},
      {"left open by an earlier repair, under its note",
       {user("one"), calls({"call_0"}), result("call_0"), user("two"), calls({"call_0"}), note(),
        user("three"), note()},
       2,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = h.Open();
    Change(*s, [&](std::vector<llm::Message>& ms) {
      ms.insert(ms.end(), c.history.begin(), c.history.end());
    });
    ASSERT_FALSE(s->Checkpoint());
    // An empty item id asks for a fork of the whole history. What the fork leaves out here is thus
    // due to the open calls and not to a chosen cut.
    auto fork = s->ForkAt(Context::Background(), s->ID() + "_fork", "", std::nullopt);
    ASSERT_TRUE(fork.ok()) << fork.error().Message();
    auto forked = (*fork)->Messages();
    EXPECT_EQ(misPaired(forked), "");
    EXPECT_EQ(forked.size(), 1 + c.forkKeeps + 1);  // the prompt, what it keeps, its notice
    (*fork)->Close();

    // Marks the session as cut in a turn, which the edited history alone does not say.
    ASSERT_FALSE(h.db->PutState(Context::Background(), s->ID(), store::kStateExecution,
                                store::Execution{"t_cut", "running", 1}));
    ASSERT_FALSE(h.db->RecoverSubmissions(Context::Background()));
    // The second pass loads what the first one stored. Both must give the same counts, so the
    // repair has to recognise its own work.
    for (int resume = 1; resume <= 2; resume++) {
      SCOPED_TRACE(resume);
      Resume(s);
      ASSERT_FALSE(s->RecoverInterrupted());
      auto ms = s->Messages();
      EXPECT_EQ(misPaired(ms), "");
      EXPECT_EQ(stopNotes(ms), c.notes);
      std::vector<llm::Message> stored;
      // Read straight after the repair with no checkpoint in between, so the repair itself has to
      // store what it added.
      auto row = h.db->Load(Context::Background(), s->ID());
      ASSERT_TRUE(row.ok());
      ASSERT_FALSE(json::Unmarshal(row->Messages, stored));
      EXPECT_EQ(misPaired(stored), "");
      EXPECT_EQ(stored.size(), ms.size());
    }
    s->Close();
  }
}

TEST_F(PersistTest, CleanSessionNeedsNoRepair) {
  auto s = h.Open();
  h.server.Enqueue(Text({"a"}));
  h.Run("q");
  auto before = s->Messages();
  // The execution of a finished turn is not running and the history has no open call. The repair
  // then succeeds without adding a note.
  ASSERT_FALSE(s->RecoverInterrupted());
  EXPECT_EQ(s->Messages().size(), before.size());
}

TEST_F(PersistTest, DeletedSessionIsNotSaved) {
  auto s = h.Open();
  ASSERT_FALSE(s->Save(Context::Background(), *h.db));
  // The spaces around the name are cut off, and the result returns the name as it was stored.
  auto renamed = s->Rename(Context::Background(), *h.db, "  New name ");
  ASSERT_TRUE(renamed.ok()) << renamed.error().Message();
  EXPECT_EQ(*renamed, "New name");
  EXPECT_EQ(s->Title(), "New name");
  // The row is still in the store at this point, so the mark alone makes the next two calls answer
  // NotFound. It keeps a late save from writing back a chat that the user has removed.
  s->MarkDeleted();
  EXPECT_TRUE(s->Save(Context::Background(), *h.db).Is(store::NotFound()));
  EXPECT_TRUE(s->Rename(Context::Background(), *h.db, "x").error().Is(store::NotFound()));
}

// The stored history is the whole history, however it changed between
// saves (pieces of unchanged messages are reused), and a save that would
// write the same row writes nothing.
TEST_F(PersistTest, StoredHistoryIsTheWholeHistoryAfterEveryChange) {
  auto s = h.Open();
  auto stored = [&] {
    auto row = h.db->Load(Context::Background(), s->ID());
    EXPECT_TRUE(row.ok());
    return row.ok() ? row->Messages : std::string();
  };
  auto expectRowIsHistory = [&](const char* step) {
    // The checkpoint comes before the comparison because it can change the session too: a message
    // without an id gets one while it is stored. Comparing against a copy taken earlier would fail
    // on that message.
    ASSERT_FALSE(s->Checkpoint()) << step;
    // Compared as text and not as decoded messages. Pieces reused from earlier saves must be byte
    // for byte what a fresh encoding of the history gives.
    EXPECT_EQ(stored(), json::Marshal(s->Messages()).value()) << step;
  };
  expectRowIsHistory("fresh");
  h.server.Enqueue(Text({"first answer"}));
  h.Run("first question");
  expectRowIsHistory("after a turn");

  std::vector<llm::Message> ms = s->Messages();
  llm::Message img;
  img.Role = std::string(llm::kRoleUser);
  img.ID = "user_img";
  // Quotes, angle brackets, an ampersand and a line break each put the escaping to the test. A
  // piece joined into the row without it would differ here or not decode.
  img.Content = "see <this> & \"that\"\n";
  // The length is given because the data contains a zero byte, at which a plain C string would
  // end. The 7 bytes are the six written in the literal and its closing zero.
  img.Images = {json::Bytes(std::string("\x89PNG\0\x01", 7))};
  ms.push_back(img);
  llm::Message noID;
  noID.Role = std::string(llm::kRoleAssistant);
  noID.Content = "no id yet";
  ms.push_back(noID);
  SessionTestPeer::SetMessages(*s, ms);
  expectRowIsHistory("an image and a message without id");

  ms = s->Messages();
  // An edit and a removal in one step. Each message after the removed one moves up by one, so a
  // piece reused by its old position would put the wrong text in the row.
  ms[1].Content += " (edited in place)";
  ms.erase(ms.begin() + 2);
  SessionTestPeer::SetMessages(*s, ms);
  expectRowIsHistory("one edited, one removed");
  SessionTestPeer::RefreshPrompt(*s);
  expectRowIsHistory("a fresh prompt");

  // Unchanged: nothing is written again, so a history row removed behind
  // the session's back stays removed until its message changes.
  auto db = sqlite::Db::Open(h.db->Path());
  ASSERT_TRUE(db.ok());
  // The position in the history table is the index in the message list, counted from the system
  // prompt at 0.
  const size_t last = s->Messages().size() - 1;
  ASSERT_FALSE((*db)->Exec(Context::Background(),
                           "DELETE FROM history WHERE position = " + std::to_string(last)));
  // The checkpoint succeeds and leaves the gap, since it compares with what the session last wrote
  // and not with the file. The mismatch checked next is the proof that nothing was written.
  ASSERT_FALSE(s->Checkpoint());
  EXPECT_NE(stored(), json::Marshal(s->Messages()).value());
  ms = s->Messages();
  // A changed message is written again, which fills the removed row and makes the stored history
  // whole.
  ms[last].Content = "changed again";
  SessionTestPeer::SetMessages(*s, ms);
  expectRowIsHistory("changed again");
}

// What the session's saves write to the history rows, noted by triggers in
// the file: a save writes the rows of the messages that changed and no
// other, and the stored history reads back as the session's whatever the
// change (compaction, edits, a resumed session included).
TEST_F(PersistTest, ASaveWritesTheHistoryRowsOfWhatChanged) {
  auto p = h.Params();
  // Small enough that the long question in a later step forces a compaction.
  p.Model.ContextWindow = 100;
  auto s = h.Open(p);
  const Context bg = Context::Background();
  ASSERT_FALSE(s->Checkpoint());
  // Created after the first checkpoint, so the rows of the fresh session are not noted.
  store::HistoryWrites history(h.db->Path());
  auto written = [&] { return history.Take(); };
  std::shared_ptr<Session> live = s;
  // The configuration is stored as it is now, encoded afresh or not.
  auto storedIsHistory = [&] {
    // Holds only if both halves of the row match: the messages as text and the config as a decoded
    // value. A step that changes just one of them still checks the other.
    auto row = h.db->Load(bg, live->ID());
    protocol::SessionStartParams stored;
    return row.ok() && row->Messages == json::Marshal(live->Messages()).value() &&
           !json::Unmarshal(row->Config, stored) && stored == live->Config();
  };
  auto message = [](std::string id, size_t bytes) {
    llm::Message m;
    m.Role = std::string(llm::kRoleUser);
    m.ID = std::move(id);
    m.Content = std::string(bytes, 'x');
    return m;
  };
  std::vector<llm::Message> ms = s->Messages();
  // These take positions 1 to 10 behind the system prompt at 0. The message appended in the first
  // step is then 11, and the numbers in the table of steps follow from that.
  for (int i = 0; i < 10; i++) ms.push_back(message("m" + std::to_string(i), 5000));
  SessionTestPeer::SetMessages(*s, ms);
  ASSERT_FALSE(s->Checkpoint());
  // Throws away the writes of the setup, so the first step is judged only by its own.
  written();

  struct Step {
    const char* name;
    std::function<void()> change;
    // "*": any rows, as long as the history reads back; "prompt?": none or
    // the system prompt's; "put last": the last message's.
    std::string written;
  };
  // The steps build on each other and cannot be reordered. Eleven is the last position until the
  // history is cut to three messages, which leaves 0 to 2 and drops 3 to 11.
  const Step steps[] = {
      {"a message appended", [&] { SessionTestPeer::AppendMessage(*s, message("small", 100)); },
       "put 11"},
      {"only the config changed",
       [&] { ASSERT_FALSE(s->ConfigureReasoning(bg, "low")); }, ""},
      {"a message edited in place",
       [&] {
         ms = s->Messages();
         ms[3].Content = "shorter now";
         SessionTestPeer::SetMessages(*s, ms);
       },
       "put 3"},
      {"edited to the same length",
       [&] {
         ms = s->Messages();
         // The length stays at 5000 and only one character in the middle differs. A check by
         // length, or by the start and end of the text, would miss it.
         ms[5].Content[2500] = 'y';
         SessionTestPeer::SetMessages(*s, ms);
       },
       "put 5"},
      {"a field besides the text changed",
       [&] {
         ms = s->Messages();
         // The text of messages 6 and 7 is untouched, so both rows are written only if the
         // comparison covers the other fields as well.
         ms[6].Shown.emplace().Text = "shown apart";
         protocol::Item sampled;
         sampled.Text = "sampled";
         ms[7].Sampling = sampled;
         SessionTestPeer::SetMessages(*s, ms);
       },
       "put 6,put 7"},
      {"a fresh prompt", [&] { SessionTestPeer::RefreshPrompt(*s); }, "prompt?"},
      {"most of the history dropped",
       [&] {
         ms = s->Messages();
         ms.resize(3);
         SessionTestPeer::SetMessages(*s, ms);
       },
       "drop 3,drop 4,drop 5,drop 6,drop 7,drop 8,drop 9,drop 10,drop 11"},
      {"a turn that compacts the history",
       [&] {
         // Two replies, because the turn asks twice: the first is used as the summary, the second
         // answers the question.
         h.server.Enqueue(Text({"summary"}));
         h.server.Enqueue(Text({"answer"}));
         h.Run(std::string(400, 'q'));
         EXPECT_EQ(s->ContextStatus()->Compactions, 1);
       },
       "*"},
      {"resumed: the first save compares and writes nothing but the prompt",
       [&] {
         // A loaded session does not know what its row was written from, so its first save has to
         // compare. The steps after this one act on `live`, since `s` is the older object.
         auto again = Reload();
         ASSERT_TRUE(again.ok()) << again.error().Message();
         live = *again;
       },
       "prompt?"},
      {"and then appends", [&] { SessionTestPeer::AppendMessage(*live, message("later", 10)); },
       "put last"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    ASSERT_FALSE(live->Checkpoint());
    // Taken once per step, after the checkpoint. It also holds what a turn wrote on its own during
    // the step, and emptying it keeps those rows out of the next one.
    std::string w = written();
    if (step.written == "prompt?") {
      EXPECT_TRUE(w.empty() || w == "put 0") << w;
    } else if (step.written == "put last") {
      // Computed from the live history, because the compaction decides how long that is and the
      // number cannot be written down beforehand.
      EXPECT_EQ(w, "put " + std::to_string(live->Messages().size() - 1));
    } else if (step.written != "*") {
      EXPECT_EQ(w, step.written);
    }
    EXPECT_TRUE(storedIsHistory());
  }
  live->Close();
}

// The journal is told of each message once. Whatever changed in the
// history, and wherever (an append that made no entry, an edit under the
// same id or under a new one, a message without id, the oldest removed and
// a stop noted after it, a compaction, a write that failed and was repaired, a resume, a fork), a
// checkpoint tries to journal the messages the transcript does not hold and
// no other, and the transcript then holds every message of the history.
TEST_F(PersistTest, ACheckpointJournalsWhatIsNewWhereverTheHistoryChanged) {
  auto s = h.Open();
  const Context bg = Context::Background();
  auto file = sqlite::Db::Open(h.db->Path());
  ASSERT_TRUE(file.ok());
  sqlite::Db& db = **file;
  // The trigger runs before the insert, so an attempt is noted even where the row turns out to be
  // there already. The transcript alone could not show such needless attempts.
  ASSERT_FALSE(db.Exec(bg, R"sql(
    CREATE TABLE journal_tries (session_id TEXT, message_id TEXT);
    CREATE TRIGGER journal_try BEFORE INSERT ON transcript
      BEGIN INSERT INTO journal_tries VALUES (new.session_id, new.message_id); END;)sql"));
  std::shared_ptr<Session> live = s;
  // Returns the attempts of the live session since the last call. A multiset is used so that a
  // message tried twice differs from one tried once. The deletion empties the table for all
  // sessions, which gives each step a clean start.
  auto tries = [&] {
    std::multiset<std::string> out;
    auto st = db.Prepare("SELECT message_id FROM journal_tries WHERE session_id = ?");
    EXPECT_TRUE(st.ok());
    EXPECT_FALSE(st->Bind(1, live->ID()));
    while (*st->Step(bg)) out.insert(std::string(st->ColumnText(0)));
    EXPECT_FALSE(db.Exec(bg, "DELETE FROM journal_tries"));
    return out;
  };
  auto journalled = [&] {
    std::set<std::string> ids;
    for (const auto& m : Transcript(live->ID())) ids.insert(m.ID);
    return ids;
  };
  auto message = [](std::string id, std::string text) {
    llm::Message m;
    m.Role = std::string(llm::kRoleUser);
    m.ID = std::move(id);
    m.Content = std::move(text);
    return m;
  };
  // Takes `live` by reference, so after a resume or a fork the same steps act on the new session.
  auto change = [&](const std::function<void(std::vector<llm::Message>&)>& f) { Change(*live, f); };
  struct Step {
    const char* name;
    std::function<void()> apply;
    bool all = false;  // a session object new to the store tries every message
  } steps[] = {
      {"a turn",
       [&] {
         h.server.Enqueue(Text({"first answer"}));
         h.Run("first");
       }},
      {"a message appended that made no entry",
       [&] { change([&](auto& ms) { ms.push_back(message("m_set", "set")); }); }},
      {"an earlier message edited under its id",
       [&] { change([](auto& ms) { ms[1].Content += " (edited)"; }); }},
      {"an earlier message under a new id",
       [&] { change([](auto& ms) { ms[2].ID = "m_renamed"; }); }},
      {"a message without id in the middle",
       [&] { change([&](auto& ms) { ms.insert(ms.begin() + 2, message("", "no id")); }); }},
      {"the oldest message dropped, then a stop recorded",
       [&] {
         // A message leaves at the front and another arrives at the end, so the length of the
         // history hardly tells what is new. A checkpoint that trusted a count of messages already
         // journalled would pass over the note.
         ASSERT_TRUE(SessionTestPeer::DropOldest(*live));
         SessionTestPeer::RecordStopped(*live, kStopNoteFailed);
       }},
      {"a turn after them",
       [&] {
         h.server.Enqueue(Text({"second answer"}));
         h.Run("second");
       }},
      {"a compaction", [&] { Compact(*live); }},
      {"a write that failed, then repaired",
       [&] {
         // Refuses this one message only, so other journal entries can still be written. The
         // checkpoint in between must report the error, and the one after the step must try the
         // message again.
         ASSERT_FALSE(
             db.Exec(bg,
                     "CREATE TRIGGER refuse BEFORE INSERT ON transcript "
                     "WHEN new.message_id = 'm_fail' BEGIN SELECT RAISE(FAIL, 'refused'); END"));
         change([&](auto& ms) { ms.push_back(message("m_fail", "fails once")); });
         EXPECT_TRUE(live->Checkpoint());
         EXPECT_EQ(journalled().count("m_fail"), 0u);
         ASSERT_FALSE(db.Exec(bg, "DROP TRIGGER refuse"));
       }},
      {"resumed", [&] { Resume(live); }, true},
      {"a turn of the resumed session",
       [&] {
         h.server.Enqueue(Text({"third answer"}));
         h.Run("third");
       }},
      {"a fork of it", [&] { Fork(live, ""); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Read before the step is applied, because a turn writes its own journal entries while it
    // runs. Taken afterwards, those messages would look old and not be expected among the
    // attempts.
    const std::set<std::string> before = journalled();
    step.apply();
    ASSERT_FALSE(live->Checkpoint());
    std::multiset<std::string> want;
    for (const auto& m : live->Messages()) {
      if (m.Role == llm::kRoleSystem) continue;
      // Checked after the checkpoint, which has given an id to the message that was added without
      // one. The journal needs it to tell messages apart.
      EXPECT_FALSE(m.ID.empty());
      // A resumed or forked object has no memory of what was journalled, so each of its messages
      // is expected. Otherwise only ids missing from the earlier journal are.
      if (step.all || !before.count(m.ID)) want.insert(m.ID);
    }
    EXPECT_EQ(tries(), want);
    const std::set<std::string> after = journalled();
    for (const auto& m : live->Messages()) {
      if (m.Role != llm::kRoleSystem) {
        // Being tried is not enough: each message of the history must also be found in the
        // journal, including the one whose first write was refused.
        EXPECT_EQ(after.count(m.ID), 1u) << m.ID;
      }
    }
  }
  live->Close();
}

// A request carries the history as it is, whatever changed in it since the
// last one, and wherever: what the session's client kept of earlier
// requests never stands in for a message that changed or went.
TEST_F(PersistTest, ARequestCarriesTheHistoryAsItIsAfterEveryChange) {
  auto s = h.Open();
  std::shared_ptr<Session> live = s;
  auto change = [&](const std::function<void(std::vector<llm::Message>&)>& f) { Change(*live, f); };
  // Long, with characters that need escaping, so a piece of an old request reused at the wrong
  // place shows up as a difference. The number added to each answer keeps the answers apart.
  const std::string longText = "a long answer \"quoted\"\n" + std::string(3000, 'x');
  // The first two turns put the answers at positions 2 and 4, which the edits rely on. The edit to
  // the same length flips the lowest bit of one character: "a long" becomes "a lonf", so nothing
  // but the content reveals it.
  struct Step {
    const char* name;
    std::function<void()> apply;
  } steps[] = {
      {"a turn", [] {}},
      {"another", [] {}},
      {"an earlier message edited",
       [&] { change([](auto& ms) { ms[2].Content = "an answer edited"; }); }},
      {"an earlier message edited to the same length",
       [&] { change([](auto& ms) { ms[4].Content[5] ^= 1; }); }},
      {"the oldest message dropped", [&] { ASSERT_TRUE(SessionTestPeer::DropOldest(*live)); }},
      {"the history cut back", [&] { change([](auto& ms) { ms.resize(3); }); }},
      {"a compaction", [&] { Compact(*live); }},
      {"another model",
       [&] {
         protocol::ModelConfig m = live->Model();
         m.Model = "other-model";
         ASSERT_FALSE(live->Configure(m));
       }},
      {"resumed", [&] { Resume(live); }},
      {"forked at its second message", [&] { Fork(live, live->Messages()[2].ID); }},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply();
    // Copied after the step and before the turn, which adds messages of its own.
    std::vector<llm::Message> history = live->Messages();
    const size_t asked = h.server.RequestCount();
    h.server.Enqueue(Text({longText + std::to_string(n)}));
    h.Run("question " + std::to_string(n++));
    ASSERT_GT(h.server.RequestCount(), asked);
    // The count before the run is the index of the first request made by it.
    auto sent = RequestMessages(h.server.Requests()[asked]);
    // The history before the turn, the system prompt and the turn's own
    // input (with the time noted) aside.
    ASSERT_EQ(sent.size(), history.size() + 1);
    // Starts at 1, since the prompt at 0 may be written anew for a turn. The last message sent is
    // the new question, which this copy of the history does not hold, so it is checked apart.
    for (size_t i = 1; i < history.size(); i++) {
      EXPECT_EQ(sent[i].first, history[i].Role) << i;
      EXPECT_EQ(sent[i].second, history[i].Content) << i;
    }
    // `n` was raised when the question was sent, hence the 1 taken off. Only the end is compared,
    // because the time stands before the text.
    EXPECT_TRUE(str::HasSuffix(sent.back().second, "question " + std::to_string(n - 1)));
  }
  live->Close();
}

TEST_F(PersistTest, SaveToAnotherStoreCarriesPhaseTraces) {
  auto s = h.Open();
  h.server.Enqueue(Text({"a"}));
  h.Run("q");
  TempDir other;
  auto st = store::Store::Open(other.path());
  ASSERT_TRUE(st.ok());
  // This store has seen nothing of the session before. The save therefore has to bring along what
  // the session's own store received bit by bit during the turn.
  ASSERT_FALSE(s->Save(Context::Background(), **st));
  auto msgs = s->Messages();
  std::vector<protocol::Item> traces;
  // Phase traces are kept as state under the id of the message they follow, here the last answer,
  // and not in the history itself. A save that copied the session row alone would lose them.
  ASSERT_FALSE((*st)->State(Context::Background(), s->ID(), "ui-phase:" + msgs.back().ID, traces));
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].Phase, "save");
  auto list = Session::List(Context::Background(), **st);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, s->ID());
}

TEST_F(PersistTest, ContextStatusCountsCompactions) {
  auto p = h.Params();
  p.Model.ContextWindow = 100;
  auto s = h.Open(p);
  h.server.Enqueue(Text({"summary"}));
  h.server.Enqueue(Text({"answer"}));
  // 400 characters against a window of 100 make the turn compact first, which uses up the reply
  // "summary" and leaves "answer" for the question.
  h.Run(std::string(400, 'q'));
  auto st = s->ContextStatus();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->Compactions, 1);
  ASSERT_EQ(st->Records.size(), 1u);
  EXPECT_GT(st->Records[0].Before, 0);
  EXPECT_EQ(st->Window, 100);
  EXPECT_EQ(st->Model, "test-model");
  auto encoded = json::Marshal(*st);
  ASSERT_TRUE(encoded.ok());
  // The names in the encoded form are checked as well, since whoever reads the JSON depends on
  // them and not on the C++ fields.
  EXPECT_NE(encoded->find("\"records\":[{\"at\":"), std::string::npos);
}

TEST_F(PersistTest, ForkCopiesUpToItem) {
  auto s = h.Open();
  sqlite::WriteFile(h.workdir + "/a.txt", "alpha");
  h.server.Enqueue(ToolCallReply("c1", "read_file", R"({"path":"a.txt"})"));
  h.server.Enqueue(Text({"read it"}));
  h.Run("first");
  h.server.Enqueue(Text({"second answer"}));
  h.Run("second");
  auto history = s->Messages();
  // The prompt, then first, the call, its result and the answer to it, then second and its answer.
  // Index 2 below is the message with the call.
  ASSERT_EQ(history.size(), 7u);
  // At the assistant message with the call: its result comes along.
  auto fork = s->ForkAt(Context::Background(), "s_fork1", history[2].ID, std::nullopt);
  ASSERT_TRUE(fork.ok()) << fork.error().Message();
  auto fm = (*fork)->Messages();
  // The prompt, first, the call, its result and the fork notice. Cutting right behind the call
  // would leave it without an answer.
  ASSERT_EQ(fm.size(), 5u);
  EXPECT_EQ(fm[1].Content, "first");
  EXPECT_EQ(fm[3].Role, "tool");
  EXPECT_TRUE(isHidden(fm[4]));
  EXPECT_TRUE(str::HasPrefix(fm[4].Content, "This is a new chat forked"));
  EXPECT_EQ((*fork)->TurnCount(), 1);
  EXPECT_EQ((*fork)->Title(), "first (fork)");
  // The origin names both the session and the message, so the fork can be traced to the exact
  // place it left.
  EXPECT_EQ((*fork)->ForkOrigin(), std::make_pair(s->ID(), history[2].ID));
  (*fork)->Close();
  // The ids the history view gives messages without one.
  auto byIndex = s->ForkAt(Context::Background(), "s_fork2", "user_h0", std::nullopt);
  ASSERT_TRUE(byIndex.ok());
  EXPECT_EQ((*byIndex)->Messages().size(), 3u);  // system, first, notice
  (*byIndex)->Close();
  auto gone = s->ForkAt(Context::Background(), "s_fork3", "msg_nope", std::nullopt);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "fork message no longer exists");
}

TEST_F(PersistTest, UndoAndForkRefuseDuringTurn) {
  auto s = h.Open();
  fake::Reply stall = Text({"x"});
  // The server holds back even the start of its answer, so the turn stays in progress until
  // `Release`.
  stall.stallBeforeHead = true;
  h.server.Enqueue(stall);
  auto em = std::make_shared<FakeEmitter>();
  Task turn = Spawn("turn", [&] { h.Run("hi", "", em); });
  ASSERT_TRUE(h.server.WaitForRequests(1, std::chrono::seconds(30)));
  // No change with this id exists, yet the reply speaks of the running turn. The turn is thus
  // checked before the id is looked up.
  EXPECT_EQ(s->UndoChange(Context::Background(), "change_1").Message(),
            "wait for the current turn to finish");
  EXPECT_EQ(s->ForkAt(Context::Background(), "s_f", "", std::nullopt).error().Message(),
            "wait for the current turn to finish");
  h.server.Release();
  // The task uses the fixture and the emitter by reference, so it has to end before the test does.
  turn.Join();
}

TEST_F(PersistTest, UndoTrackedWrite) {
  auto s = h.Open();
  std::string file = h.workdir + "/b.txt";
  sqlite::WriteFile(file, "before");
  h.server.Enqueue(ToolCallReply("w", "write_file", R"({"path":"b.txt","content":"after"})"));
  h.server.Enqueue(Text({"written"}));
  h.Run("change it");
  EXPECT_EQ(sqlite::ReadFile(file), "after");
  auto changes = h.db->Changes(Context::Background(), s->ID());
  ASSERT_TRUE(changes.ok());
  ASSERT_EQ(changes->size(), 1u);
  // The write was recorded with enough to bring back the old content, and the id of that record is
  // all that undoing needs.
  ASSERT_FALSE(s->UndoChange(Context::Background(), (*changes)[0].ID));
  EXPECT_EQ(sqlite::ReadFile(file), "before");
}

TEST_F(PersistTest, StalledGoalBecomesBlocked) {
  // The same story for two revisions, each in a session of its own. The one with revision 0 ends a
  // request earlier, and both end as blocked.
  for (int revision : {3, 0}) {
    auto s = h.Open();
    ASSERT_FALSE(s->Checkpoint());
    std::string goal =
        "{\"objective\":\"o\",\"acceptance\":\"a\",\"status\":\"active\","
        "\"revision\":" +
        std::to_string(revision) + "}";
    ASSERT_FALSE(h.db->PutStateJSON(Context::Background(), s->ID(), "goal", goal));
    // The server lives through both rounds, so its requests are counted from here.
    size_t before = h.server.RequestCount();
    // A default reply answers however many requests come. The number is what this test measures,
    // so queuing a fixed amount would prejudge it.
    h.server.SetDefault(Text({"still working"}));
    auto em = h.Run("pursue the goal");
    EXPECT_EQ(h.server.RequestCount() - before, revision ? 3u : 2u) << revision;
    EXPECT_EQ(em->Turns("turn/completed").back().Error, "");
    auto status = s->GoalStatus();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, "blocked");
    size_t contexts = 0;
    for (auto& m : s->Messages()) {
      // Hidden messages that carry the goal, one for each request made. A turn that asked again
      // without repeating the goal would come out short.
      contexts += isHidden(m) && str::HasPrefix(m.Content, kGoalContextPrefix);
    }
    EXPECT_EQ(contexts, revision ? 3u : 2u);
    s->Close();
  }
}

TEST_F(PersistTest, StoredHistoryOfClosedSession) {
  auto s = h.Open();
  h.server.Enqueue(Text({"kept"}));
  h.Run("question");
  std::string id = s->ID();
  s->Close();
  // Read by id from the store with no session object loaded, so the items have to be built from
  // stored data alone.
  auto items = Session::StoredHistory(Context::Background(), *h.db, id);
  ASSERT_TRUE(items.ok()) << items.error().Message();
  std::vector<std::string> kinds;
  for (auto& it : *items) kinds.push_back(it.Kind);
  // Two messages give four items: the model call is shown between question and answer, and the
  // save notice at the end comes from the stored phase traces.
  EXPECT_EQ(kinds, (std::vector<std::string>{"userMessage", "llm", "agentMessage", "notice"}));
  EXPECT_EQ(items->back().Phase, "save");
  EXPECT_FALSE(Session::StoredHistory(Context::Background(), *h.db, "s_missing").ok());
}

}  // namespace
}  // namespace norvel::agent

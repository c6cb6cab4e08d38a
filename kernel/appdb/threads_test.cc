/*
 * Tests a thread store end to end through the StoreTest fixture: model structs go in, and the
 * results are read back through the store or with raw SQL. Create calls fill identifiers into the
 * struct they are given, and later calls use those to append, rewind, archive, link or delete. A
 * bare Error is true when something failed, so ASSERT_FALSE around a call means it must succeed,
 * while calls that return a value are checked with ok() or unwrapped by value(). Several tests
 * build up state step by step, so their later counts depend on the earlier calls.
 */
#include <atomic>
#include <thread>

#include "appdb/testing.h"
#include "base/json.h"
#include "base/strings.h"

namespace norvel::appdb {
namespace {

using testing::StoreTest;

// Leaves Ordinal and CreatedAt unset; the ordinal is assigned by the append. Items made here are
// marked visible to the model.
model::RolloutItem item(std::string kind, std::string turn, std::string payload) {
  model::RolloutItem it;
  it.Kind = std::move(kind);
  it.TurnID = std::move(turn);
  it.ModelVisible = true;
  it.Payload = model::JSON(std::move(payload));
  return it;
}

// Renders items as "ordinal:kind" joined by spaces, so one string comparison checks the count,
// order, numbering and kinds together.
std::string kinds(const std::vector<model::RolloutItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(std::to_string(i.Ordinal) + ":" + i.Kind);
  return str::Join(out, " ");
}

TEST_F(StoreTest, ThreadStartsWithItsFirstItem) {
  model::Thread t;
  ASSERT_FALSE(Store().CreateThread(ctx_, t));
  EXPECT_EQ(t.Status, "active");
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(t.UUID.size(), 36u);
  EXPECT_EQ(t.SessionID.size(), 36u);
  EXPECT_NE(t.UUID, t.SessionID);
  auto items = Store().LoadRollout(ctx_, t.ID).value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Ordinal, 1);
  EXPECT_EQ(items[0].Kind, "thread.started");
  EXPECT_FALSE(items[0].ModelVisible);
  EXPECT_EQ(items[0].TurnID, "");
  // The payload is compared as exact text, so spacing counts as well as content.
  EXPECT_EQ(items[0].Payload.data, "{\"thread_id\":\"" + t.UUID + "\"}");

  // Appending gives the next ordinals and moves the thread's update time.
  auto before = Store().GetThreadByUUID(ctx_, t.UUID, false).value();
  // The fixed past date cannot be mistaken for the time of the append, so finding it again below
  // shows that a caller's CreatedAt is kept.
  model::RolloutItem dated = item("tool.completed", "t1", "{}");
  dated.CreatedAt = model::Time(*timeutil::ParseRFC3339("2021-05-06T07:08:09Z"));
  auto added = Store()
                   .AppendRollout(ctx_, t.ID,
                                  {item("turn.started", "t1", "{}"),
                                   item("input.user_message", "t1", "{\"content\":\"hi\"}"), dated})
                   .value();
  // The returned items carry their assigned ordinals, which continue after the 1 taken by
  // thread.started.
  EXPECT_EQ(kinds(added), "2:turn.started 3:input.user_message 4:tool.completed");
  EXPECT_GT(added[2].ID, added[1].ID);
  auto after = Store().GetThreadByUUID(ctx_, t.UUID, false).value();
  EXPECT_NE(after.UpdatedAt, before.UpdatedAt);
  auto loaded = Store().LoadRollout(ctx_, t.ID).value();
  // Index 0 is thread.started, so loaded[i + 1] matches added[i]: loaded[3] is the dated item and
  // loaded[2] is added[1].
  ASSERT_EQ(loaded.size(), 4u);
  EXPECT_EQ(loaded[3].CreatedAt, dated.CreatedAt);
  EXPECT_EQ(loaded[2].ID, added[1].ID);
  // Appending an empty list is a success that returns an empty list, not an error.
  EXPECT_TRUE(Store().AppendRollout(ctx_, t.ID, {}).value().empty());
}

// Appends from two connections at once are ordered by the write lock that
// each append takes first: no ordinal is lost, repeated or refused.
TEST_F(StoreTest, ConcurrentAppendsKeepOrdinalsDense) {
  model::Thread t;
  ASSERT_FALSE(Store().CreateThread(ctx_, t));
  auto other = NewStore();
  // Atomic because both threads may count a failure at the same time.
  std::atomic<int> failures{0};
  // Captures the locals by reference, so both threads must be joined before this test's scope
  // ends.
  auto append = [&](ApplicationStore* s) {
    for (int i = 0; i < 30; i++) {
      auto r = s->AppendRollout(
          ctx_, t.ID, {item("tool.completed", "x", "{}"), item("tool.completed", "x", "{}")});
      if (!r.ok()) failures++;
    }
  };
  std::thread a(append, &Store());
  std::thread b(append, other.get());
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  auto items = Store().LoadRollout(ctx_, t.ID).value();
  // One thread.started plus 2 writers x 30 appends x 2 items makes 121.
  ASSERT_EQ(items.size(), 121u);
  for (size_t i = 0; i < items.size(); i++)
    EXPECT_EQ(items[i].Ordinal, static_cast<int64_t>(i + 1));
}

// Turn "a" takes ordinals 2 to 5 and turn "b" 6 to 8. Each rewind removes every item of the last
// turn and hands back that turn's user input, so it could be sent again.
TEST_F(StoreTest, RewindTakesBackTheLastTurn) {
  model::Thread t;
  ASSERT_FALSE(Store().CreateThread(ctx_, t));
  ASSERT_TRUE(
      Store()
          .AppendRollout(ctx_, t.ID,
                         {item("turn.started", "a", "{}"),
                          item("input.user_message", "a",
                               "{\"content\":\"first\",\"attachments\":[\"/w/x.png\"]}"),
                          item("output.assistant_final", "a", "{\"content\":\"ok\"}"),
                          item("turn.completed", "a", "{}"), item("turn.started", "b", "{}"),
                          item("input.user_message", "b", "{\"content\":\"second\"}"),
                          item("tool.completed", "b", "{}")})
          .ok());
  // Turn "b" has no turn.completed, which shows that an unfinished turn can be rewound too.
  auto r = Store().RewindLastTurnWithAttachments(ctx_, t.ID);
  // The streamed message is evaluated only when the assertion fails, so error() is called only on
  // a failed result.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Content, "second");
  EXPECT_TRUE(r->Attachments.empty());
  EXPECT_EQ(kinds(Store().LoadRollout(ctx_, t.ID).value()),
            "1:thread.started 2:turn.started 3:input.user_message 4:output.assistant_final "
            "5:turn.completed");
  auto r2 = Store().RewindLastTurnWithAttachments(ctx_, t.ID);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->Content, "first");
  EXPECT_EQ(r2->Attachments, std::vector<std::string>{"/w/x.png"});
  // Two rewinds leave only thread.started, whose TurnID is empty, so there is no turn left to take
  // back.
  auto none = Store().RewindLastTurn(ctx_, t.ID);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "thread has no turn to retry");

  // The item is appended right after thread.started, and want is the start of the expected error
  // message.
  struct Case {
    model::RolloutItem last;
    std::string want;
  };
  // In order: an input that belongs to no turn, a payload that is valid JSON but an array instead
  // of an object, and an input with neither text nor attachments.
  const Case cases[] = {
      {item("input.user_message", "", "{\"content\":\"x\"}"), "latest turn cannot be retried"},
      {item("input.user_message", "c", "[1]"), "decode latest turn input: "},
      {item("input.user_message", "c", "{\"content\":\"\",\"attachments\":[]}"),
       "latest turn input is empty"},
  };
  for (const Case& c : cases) {
    model::Thread other;
    ASSERT_FALSE(Store().CreateThread(ctx_, other));
    ASSERT_TRUE(Store().AppendRollout(ctx_, other.ID, {c.last}).ok());
    auto got = Store().RewindLastTurn(ctx_, other.ID);
    ASSERT_FALSE(got.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test. It is needed
    // because the decode error goes on with further detail after the colon.
    EXPECT_EQ(got.error().Message().rfind(c.want, 0), 0u) << got.error().Message();
    // A refused rewind deletes nothing: thread.started and the appended item both remain.
    EXPECT_EQ(Store().LoadRollout(ctx_, other.ID).value().size(), 2u);
  }
}

TEST_F(StoreTest, LegacyConversationBecomesOneThread) {
  Store();
  // The ids count up from 1, so messages 1 to 5 belong to conv-1 and message 6 to conv-2. conv-3
  // names an agent that has no row, which drives the failure cases below.
  Exec(R"sql(
CREATE TABLE conversations (id integer PRIMARY KEY AUTOINCREMENT, uuid text, user_id text,
  agent_uuid text, title text, created_at datetime, updated_at datetime);
CREATE TABLE agents (id integer PRIMARY KEY AUTOINCREMENT, uuid text, provider_id integer,
  model_name text, search_engine_id integer, working_dir text);
CREATE TABLE messages (id integer PRIMARY KEY AUTOINCREMENT, conversation_id integer, role text,
  content text, created_at datetime);
INSERT INTO agents (uuid, provider_id, model_name, search_engine_id, working_dir)
  VALUES ('agent-1', 3, 'gpt', 2, '/w');
INSERT INTO conversations (uuid, user_id, agent_uuid, title) VALUES
  ('conv-1', 'u1', 'agent-1', 'Hello'), ('conv-2', 'u2', 'agent-1', 'Other'),
  ('conv-3', 'u1', 'missing-agent', 'Orphan');
INSERT INTO messages (conversation_id, role, content) VALUES
  (1, 'user', 'q1'), (1, 'assistant', 'a1'), (1, 'tool', 't'), (1, 'user', 'q2'),
  (1, 'assistant', 'a2'), (2, 'assistant', 'only');
)sql");
  auto t = Store().MigrateConversation(ctx_, "conv-1");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->LegacyConversationUUID, "conv-1");
  EXPECT_EQ(t->UserID, "u1");
  EXPECT_EQ(t->Title, "Hello");
  EXPECT_EQ(t->AgentUUID, "agent-1");
  EXPECT_EQ(t->ProviderID, 3);
  EXPECT_EQ(t->SearchEngineID, 2);
  EXPECT_EQ(t->WorkingDir, "/w");
  EXPECT_EQ(t->Status, "active");
  auto items = Store().LoadRollout(ctx_, t->ID).value();
  // Each user message becomes turn.started plus the input, each assistant message the output plus
  // turn.completed, and a tool message a single item. With thread.started that gives 1 + 2 + 2 + 1
  // + 2 + 2 = 10.
  EXPECT_EQ(kinds(items),
            "1:thread.started 2:turn.started 3:input.user_message 4:output.assistant_final "
            "5:turn.completed 6:tool.completed 7:turn.started 8:input.user_message "
            "9:output.assistant_final 10:turn.completed");
  EXPECT_EQ(items[0].Payload.data,
            "{\"legacy_conversation_id\":\"conv-1\",\"thread_id\":\"" + t->UUID + "\"}");
  EXPECT_EQ(items[2].Payload.data,
            "{\"content\":\"q1\",\"legacy_message_id\":1,\"role\":\"user\"}");
  // Turns: 2-5 share one, 6 has its own, 7-10 a third.
  EXPECT_EQ(items[1].TurnID, items[4].TurnID);
  // The tool message comes after the assistant's answer has closed the first turn, so it gets a
  // turn ID of its own.
  EXPECT_NE(items[5].TurnID, items[4].TurnID);
  EXPECT_NE(items[6].TurnID, items[5].TurnID);
  EXPECT_EQ(items[6].TurnID, items[9].TurnID);
  EXPECT_EQ(items[0].TurnID, "");
  EXPECT_FALSE(items[1].ModelVisible);
  EXPECT_TRUE(items[2].ModelVisible);

  // Migration can be repeated: a second run returns the existing thread and adds no items.
  auto again = Store().MigrateConversation(ctx_, "conv-1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID, t->ID);
  EXPECT_EQ(Store().LoadRollout(ctx_, t->ID).value().size(), 10u);

  // A conversation without its agent fails and leaves nothing behind.
  auto orphan = Store().MigrateConversation(ctx_, "conv-3");
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().Message(), "record not found");
  // The one row is conv-1's thread.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM threads"), 1);

  // Migrating all of a user's: conv-1 is already there, conv-3 fails.
  Error err = Store().MigrateLegacyConversations(ctx_, "u1");
  // The message names the conversation that failed, so a caller can tell which one of the user's
  // conversations it was.
  EXPECT_EQ(err.Message(), "migrate conversation conv-3: record not found");
  ASSERT_FALSE(Store().MigrateLegacyConversations(ctx_, "u2"));
  auto listed = Store().ListThreads(ctx_, "u2", false, 0, 0).value();
  ASSERT_EQ(listed.Total, 1);
  auto items2 = Store().LoadRollout(ctx_, listed.Rows[0].ID).value();
  // An assistant message with no user message before it gets no turn.started, yet its items still
  // carry a turn ID.
  EXPECT_EQ(kinds(items2), "1:thread.started 2:output.assistant_final 3:turn.completed");
  EXPECT_FALSE(items2[1].TurnID.empty());
}

TEST_F(StoreTest, LegacyMigrationWithoutLegacyTablesDoesNothing) {
  ASSERT_FALSE(Store().MigrateLegacyConversations(ctx_, ""));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM threads"), 0);
}

// The three threads in ts share a user, a project and a provider, then drift apart: ts[0] is
// archived directly, ts[1] is archived by deleting the project, and ts[2] is moved out of the
// project and stays active.
TEST_F(StoreTest, ThreadListingArchivingAndProjects) {
  model::Project p;
  p.UserID = "u";
  p.Name = "proj";
  ASSERT_FALSE(Store().CreateProject(ctx_, p));
  std::vector<model::Thread> ts(3);
  // Iterates by reference so that the IDs and UUIDs set by CreateThread stay in ts for the steps
  // below.
  for (auto& t : ts) {
    t.UserID = "u";
    t.ProjectUUID = p.UUID;
    t.ProviderID = 7;
    ASSERT_FALSE(Store().CreateThread(ctx_, t));
  }
  model::Thread stranger;
  stranger.UserID = "v";
  ASSERT_FALSE(Store().CreateThread(ctx_, stranger));
  EXPECT_EQ(Store().CountThreadsUsingProvider(ctx_, 7).value(), 3);

  ASSERT_FALSE(Store().ArchiveThread(ctx_, ts[0].ID));
  // Archiving an ID that does not exist is not an error.
  ASSERT_FALSE(Store().ArchiveThread(ctx_, 9999));
  // The flag adds archived threads, giving 2 without and 3 with ts[0]. An empty user lists
  // everybody's threads, which brings in the stranger's for 4.
  EXPECT_EQ(Store().ListThreads(ctx_, "u", false, 0, 0).value().Total, 2);
  EXPECT_EQ(Store().ListThreads(ctx_, "u", true, 0, 0).value().Total, 3);
  EXPECT_EQ(Store().ListThreads(ctx_, "", true, 0, 0).value().Total, 4);
  // Of three matching threads the first two are passed over, leaving one row.
  auto page = Store().ListThreads(ctx_, "u", true, 2, 2).value();
  ASSERT_EQ(page.Rows.size(), 1u);
  // Without the flag an archived thread is reported as not found, just like an unknown one.
  EXPECT_TRUE(Store().GetThreadByUUID(ctx_, ts[0].UUID, false).error().Is(ErrNotFound()));
  auto archived = Store().GetThreadByUUID(ctx_, ts[0].UUID, true).value();
  EXPECT_EQ(archived.Status, "archived");
  EXPECT_TRUE(archived.ArchivedAt.has_value());
  // Archived threads still count as using their provider.
  EXPECT_EQ(Store().CountThreadsUsingProvider(ctx_, 7).value(), 3);

  // Archived threads keep their profile and project.
  ASSERT_FALSE(Store().UpdateThreadProfile(ctx_, ts[0].UUID, 9, "m", 4));
  EXPECT_EQ(Store().GetThreadByUUID(ctx_, ts[0].UUID, true).value().ProviderID, 7);
  ASSERT_FALSE(Store().UpdateThreadProfile(ctx_, ts[1].UUID, 9, "m", 4));
  EXPECT_EQ(Store().CountThreadsUsingSearchEngine(ctx_, 4).value(), 1);
  ASSERT_FALSE(Store().UpdateThreadProfile(ctx_, "nope", 9, "m", 4));
  EXPECT_TRUE(Store().UpdateThreadProject(ctx_, ts[0].UUID, "x").Is(ErrNotFound()));
  EXPECT_TRUE(Store().UpdateThreadProject(ctx_, "nope", "x").Is(ErrNotFound()));
  // The project UUID is stored without checking that such a project exists. It also takes ts[2]
  // out of p, which spares it from the deletion below.
  ASSERT_FALSE(Store().UpdateThreadProject(ctx_, ts[2].UUID, "unchecked-project"));

  // Deleting a project archives its threads; an unknown one archives
  // nothing.
  EXPECT_TRUE(Store().DeleteProject(ctx_, "unknown").Is(ErrNotFound()));
  ASSERT_FALSE(Store().DeleteProject(ctx_, p.UUID));
  auto t1 = Store().GetThreadByUUID(ctx_, ts[1].UUID, true).value();
  EXPECT_EQ(t1.Status, "archived");
  EXPECT_EQ(t1.ProjectUUID, "");
  EXPECT_EQ(Store().GetThreadByUUID(ctx_, ts[2].UUID, true).value().Status, "active");
  EXPECT_TRUE(Store().ListProjects(ctx_, "u").value().empty());
}

TEST_F(StoreTest, FilesLinkToThreadsAndMessages) {
  // Uses EXPECT_FALSE because a fatal assertion needs a function that returns void, and this
  // lambda returns the file.
  auto file = [&](std::string name, int64_t thread) {
    model::File f;
    f.Filename = std::move(name);
    f.FileType = "image";
    f.ThreadID = thread;
    EXPECT_FALSE(Store().CreateFile(ctx_, f));
    return f;
  };
  model::File a = file("a.png", 0);
  model::File b = file("b \"quoted\".png", 5);
  model::File c = file("c.png", 7);
  // In SQL, joining text with NULL yields NULL, so "|0" shows that both columns hold real values.
  EXPECT_EQ(Text("SELECT turn_id || '|' || message_id FROM files WHERE id = 1"), "|0");

  Error missing = Store().LinkFilesToThread(ctx_, 7, {a.UUID, "no-such"});
  EXPECT_EQ(missing.Message(), "one or more attachments are missing");
  Error other = Store().LinkFilesToThread(ctx_, 7, {a.UUID, b.UUID});
  EXPECT_EQ(other.Message(), "attachment \"b \\\"quoted\\\".png\" belongs to another conversation");
  // Linking is all or nothing: a.UUID was valid in both failed calls, yet it is still linked to no
  // thread.
  EXPECT_EQ(Store().GetFileByUUID(ctx_, a.UUID).value().ThreadID, 0);
  // UUIDs are trimmed, blanks are skipped, repeats are harmless, and a file already in thread 7 is
  // accepted. The result is two files, a and c.
  ASSERT_FALSE(Store().LinkFilesToThread(ctx_, 7, {" " + a.UUID + " ", a.UUID, c.UUID, ""}));
  EXPECT_EQ(Store().ListFilesByThread(ctx_, 7).value().size(), 2u);
  ASSERT_FALSE(Store().LinkFilesToThread(ctx_, 7, {"", "  "}));

  // This call sets both the conversation (3) and the message (4), while UpdateFileMessageID sets
  // only the message. Hence two files for message 4 but one for conversation 3.
  ASSERT_FALSE(Store().LinkFileToMessage(ctx_, a.ID, 3, 4));
  ASSERT_FALSE(Store().UpdateFileMessageID(ctx_, c.ID, 4));
  EXPECT_EQ(Store().ListFilesByMessage(ctx_, 4).value().size(), 2u);
  EXPECT_EQ(Store().ListFilesByConversation(ctx_, 3).value().size(), 1u);

  model::File pending = file("p.txt", 0);
  auto later = model::Time(std::chrono::system_clock::now() + std::chrono::hours(1));
  auto earlier = model::Time(std::chrono::system_clock::now() - std::chrono::hours(1));
  // All four files were created before this cutoff, but only p.txt is pending: b belongs to thread
  // 5, and a and c are linked.
  auto found = Store().ListPendingFilesBefore(ctx_, later).value();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].UUID, pending.UUID);
  EXPECT_TRUE(Store().ListPendingFilesBefore(ctx_, earlier).value().empty());
  ASSERT_FALSE(Store().DeleteFile(ctx_, pending.ID));
  // Deleting a file that is already gone succeeds.
  ASSERT_FALSE(Store().DeleteFile(ctx_, pending.ID));
  EXPECT_TRUE(Store().GetFileByUUID(ctx_, pending.UUID).error().Is(ErrNotFound()));
}

TEST_F(StoreTest, AppSettings) {
  // A key with no stored value yields the caller's fallback.
  EXPECT_EQ(Store().GetAppSetting(ctx_, "theme", "light").value(), "light");
  ASSERT_FALSE(Store().SetAppSetting(ctx_, "theme", "dark"));
  ASSERT_FALSE(Store().SetAppSetting(ctx_, "theme", "sepia"));
  EXPECT_EQ(Store().GetAppSetting(ctx_, "theme", "light").value(), "sepia");
  // Setting a key again replaces its value in place instead of adding a row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM app_settings"), 1);
}

}  // namespace
}  // namespace norvel::appdb

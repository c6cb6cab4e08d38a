/*
 * Exercises the store's rows for providers, search engines, MCP servers, skills, plugins, plugin
 * settings and chat channels against a real SQLite file. Each test writes through Store() and then
 * reads back two ways: through the store's own calls, and as raw column text or counts through
 * SQL, which shows sealing and defaults the typed reads hide. Further connections, extra stores
 * and a forked child act as rival writers, while a lock watch tells when an operation was refused
 * the file. An Error counts as true when something failed, so a successful call is written as
 * ASSERT_FALSE or EXPECT_FALSE. Many later checks in a test rely on rows and revisions left by its
 * earlier steps, so statements can't be reordered freely.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "appdb/testing.h"
#include "base/strings.h"
#include "sqlite/lock_watch.h"

namespace norvel::appdb {
namespace {

using testing::StoreTest;

using testing::NewProvider;

// Runs sql on a connection of a child process: a writer with its own locks
// and its own view of the file.
void ExecInChild(const std::string& path, const std::string& sql) {
  // The child must open its own connection after the fork, because an SQLite connection can't be
  // carried across one. A separate process also takes file locks of its own.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Starting at 1 makes a failed open and a failed statement both end in a nonzero exit status.
    // The inner block closes the connection before _exit, which runs no destructors for what is
    // still on the stack.
    int rc = 1;
    {
      sqlite::OpenOptions o;
      // Lets the child wait up to five seconds for a lock held by the parent's connections before
      // its statement fails.
      o.busyTimeoutMs = 5000;
      auto db = sqlite::Db::Open(path, o);
      if (db.ok() && !(*db)->Exec(Context::Background(), sql)) rc = 0;
    }
    ::_exit(rc);
  }
  // Waiting here means the child's commit is complete when the function returns, so the caller's
  // next read must already see it. A failed ASSERT leaves only this helper and not the test that
  // called it.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql;
}

// Builds 25 rows whose names split into two groups, then checks paging and keyword matching by
// counting. Multiples of five give Team_5, Team_10, Team_15, Team_20 and Team_25; the other 20
// rows are named p plus their number.
TEST_F(StoreTest, ProviderListingPagesAndKeyword) {
  for (int i = 1; i <= 25; i++) {
    model::Provider p =
        NewProvider(i % 5 == 0 ? str::Sprintf("Team_%d", i) : str::Sprintf("p%d", i));
    ASSERT_FALSE(Store().CreateProvider(ctx_, p));
  }
  // An empty query still pages: Total counts all 25 matches, while Rows holds the first 20 of
  // them.
  auto all = Store().ListProviders(ctx_, {}).value();
  EXPECT_EQ(all.Total, 25);
  ASSERT_EQ(all.Rows.size(), 20u);
  EXPECT_EQ(all.Rows.front().ID, 25);  // newest first
  // Page 2 of size 20 holds what is left of 25 rows. With newest first these are ids 5 down to 1,
  // so the last row has id 1.
  auto second = Store().ListProviders(ctx_, {2, 20, ""}).value();
  ASSERT_EQ(second.Rows.size(), 5u);
  EXPECT_EQ(second.Rows.back().ID, 1);

  // Zero for page and size falls back to defaults, and the keyword matches whatever its letter
  // case, so "tEAm" finds the five Team_ rows.
  auto team = Store().ListProviders(ctx_, {0, 0, "tEAm"}).value();
  EXPECT_EQ(team.Total, 5);
  // "_" and "%" in the keyword act as wildcards.
  auto underscore = Store().ListProviders(ctx_, {0, 0, "m_1"}).value();
  EXPECT_EQ(underscore.Total, 2);  // Team_10, Team_15
  auto percent = Store().ListProviders(ctx_, {0, 0, "p%1"}).value();
  EXPECT_EQ(percent.Total, 10);  // p1, p11-p14, p16-p19, p21
}

// Follows one provider through creation and three updates. An update request tells fields that
// were set from fields left alone, and only a request that sets something raises the revision and
// moves UpdatedAt.
TEST_F(StoreTest, ProviderCreateAndPartialUpdate) {
  model::Provider p = NewProvider("a");
  p.Enabled = false;
  p.APIKey = "sk-1";
  ASSERT_FALSE(Store().CreateProvider(ctx_, p));
  EXPECT_EQ(p.Revision, 1);
  EXPECT_EQ(p.APIKey, "sk-1");
  EXPECT_FALSE(p.CreatedAt.IsZero());
  EXPECT_EQ(p.APIProtocol, "");  // only id, times and revision come back
  auto stored = Store().GetProvider(ctx_, p.ID).value();
  EXPECT_EQ(stored.APIProtocol, "chat-completions");
  EXPECT_FALSE(stored.Enabled);
  EXPECT_EQ(stored.APIKey, "sk-1");

  // With no field set the update succeeds but writes nothing: the revision stays 1 and UpdatedAt
  // keeps its value.
  model::UpdateProviderReq none;
  ASSERT_FALSE(Store().UpdateProvider(ctx_, p.ID, none));
  EXPECT_EQ(Store().GetProvider(ctx_, p.ID).value().Revision, 1);
  EXPECT_EQ(Store().GetProvider(ctx_, p.ID).value().UpdatedAt, stored.UpdatedAt);

  // The row was created disabled, so setting this one field is a real change. The revision goes
  // from 1 to 2, and the name, which was not set, survives.
  model::UpdateProviderReq flip;
  flip.Enabled = true;
  ASSERT_FALSE(Store().UpdateProvider(ctx_, p.ID, flip));
  auto after = Store().GetProvider(ctx_, p.ID).value();
  EXPECT_TRUE(after.Enabled);
  EXPECT_EQ(after.Revision, 2);
  EXPECT_NE(after.UpdatedAt, stored.UpdatedAt);
  EXPECT_EQ(after.Name, "a");

  model::UpdateProviderReq more;
  more.APIProtocol = "";
  more.APIKey = "";
  more.Models = model::JSON();
  more.ModelOverrides = model::JSON("{\"m\":1}");
  ASSERT_FALSE(Store().UpdateProvider(ctx_, p.ID, more));
  // The columns are read raw and joined into one text. In SQL, joining a NULL makes the whole
  // result NULL, so models goes in as typeof(models), which yields the word null for the empty
  // JSON that was written.
  EXPECT_EQ(Text("SELECT api_protocol || '|' || api_key || '|' || typeof(models) || '|' || "
                 "model_overrides FROM providers"),
            "chat-completions||null|{\"m\":1}");
  // An unknown id changes nothing and is no error.
  EXPECT_FALSE(Store().UpdateProvider(ctx_, 999, flip));
  EXPECT_FALSE(Store().DeleteProvider(ctx_, 999));
}

// Both catalog writes are compare-and-set: they take the revision the caller last saw and answer
// with a bool. False means the row no longer matched and nothing was written, which is separate
// from an Error.
TEST_F(StoreTest, ProviderCatalogWritesAreConditional) {
  model::Provider p = NewProvider("a");
  ASSERT_FALSE(Store().CreateProvider(ctx_, p));
  const model::JSON meta("{\"m\":{\"ctx\":1}}");
  // The new provider is at revision 1, so this write goes through. Caching metadata does not raise
  // the revision, which is why 1 is still read afterwards; the later call naming revision 7 is
  // turned down.
  auto cached = Store().CacheProviderModelMetadata(ctx_, p.ID, 1, meta);
  ASSERT_TRUE(cached.ok());
  EXPECT_TRUE(*cached);
  EXPECT_EQ(Store().GetProvider(ctx_, p.ID).value().Revision, 1);
  EXPECT_FALSE(Store().CacheProviderModelMetadata(ctx_, p.ID, 7, meta).value());

  // Expected metadata must match; NULL reads as empty.
  model::Provider q = NewProvider("b");
  ASSERT_FALSE(Store().CreateProvider(ctx_, q));
  // The arguments after the revision are the expected metadata, the new metadata and the new
  // models. Unlike caching, this write raises the revision, here from 1 to 2.
  EXPECT_TRUE(Store()
                  .UpdateProviderCatalog(ctx_, q.ID, 1, model::JSON(), meta, model::JSON("[1]"))
                  .value());
  auto row = Store().GetProvider(ctx_, q.ID).value();
  EXPECT_EQ(row.Revision, 2);
  EXPECT_EQ(row.Models.data, "[1]");
  // The expected metadata is right here but revision 1 is stale, so the write is refused. The next
  // call has the right revision 2 and the wrong metadata, which shows that each condition is
  // enough to refuse on its own.
  EXPECT_FALSE(
      Store().UpdateProviderCatalog(ctx_, q.ID, 1, meta, meta, model::JSON("[2]")).value());
  EXPECT_FALSE(
      Store()
          .UpdateProviderCatalog(ctx_, q.ID, 2, model::JSON("{}"), meta, model::JSON("[2]"))
          .value());
  EXPECT_EQ(Store().GetProvider(ctx_, q.ID).value().Models.data, "[1]");
  // Revision 2 and the stored metadata both match, so the same kind of write that was refused
  // twice now succeeds.
  EXPECT_TRUE(Store().UpdateProviderCatalog(ctx_, q.ID, 2, meta, meta, model::JSON("[3]")).value());
}

// A provider row is read for every model request; once read, the next
// read still sees whatever changed it since: a write of this store, a
// commit of another connection or process to the file (one that leaves the
// row's size alone included), a deletion.
TEST_F(StoreTest, AProviderReadAgainSeesEveryChange) {
  // Writers on connections of their own: of this process, of a child.
  auto connection = [&](const std::string& sql) { Exec(sql); };
  auto child = [&](const std::string& sql) { ExecInChild(path_, sql); };
  // Builds a change that runs an SQL update through the given writer. Both parameters are captured
  // by value because the returned function outlives this call and is run later from the case
  // table.
  auto elsewhere = [](std::function<void(const std::string&)> run, std::string set) {
    return [run, set](int64_t id) {
      run("UPDATE providers SET " + set + " WHERE id = " + std::to_string(id));
    };
  };
  // Builds a check on the name alone. The wanted text is copied into the returned function for the
  // same reason as above.
  auto named = [](std::string want) {
    return [want](const Result<model::Provider>& row) {
      ASSERT_TRUE(row.ok());
      EXPECT_EQ(row->Name, want);
    };
  };
  // Pairs a way of changing a row with what the very next read must show. A failed ASSERT inside
  // one of these functions leaves only that function, so the loop goes on to the next case.
  struct Case {
    const char* name;
    std::function<void(int64_t id)> change;
    std::function<void(const Result<model::Provider>& row)> check;
  } cases[] = {
      {"update",
       [&](int64_t id) {
         model::UpdateProviderReq r;
         r.BaseURL = "http://changed.example/v1";
         ASSERT_FALSE(Store().UpdateProvider(ctx_, id, r));
       },
       [](const Result<model::Provider>& row) {
         ASSERT_TRUE(row.ok());
         EXPECT_EQ(row->BaseURL, "http://changed.example/v1");
       }},
      {"catalog kept",
       [&](int64_t id) {
         // The expected revision 1 fits because the loop creates a fresh provider for each case.
         // This write leaves the revision as it was, so a kept row can't be judged current by its
         // revision alone.
         auto kept = Store().CacheProviderModelMetadata(ctx_, id, 1, model::JSON("{\"m\":1}"));
         ASSERT_TRUE(kept.ok() && *kept);
       },
       [](const Result<model::Provider>& row) {
         ASSERT_TRUE(row.ok());
         EXPECT_EQ(row->ModelMetadata.data, "{\"m\":1}");
       }},
      {"another connection", elsewhere(connection, "name = 'renamed elsewhere'"),
       named("renamed elsewhere")},
      // Neither the row nor the file grows, and the revision stays.
      {"same size elsewhere", elsewhere(connection, "name = upper(name)"),
       named("SAME SIZE ELSEWHERE")},
      {"another process", elsewhere(child, "name = 'renamed by a child'"),
       named("renamed by a child")},
      {"same size in another process", elsewhere(child, "name = upper(name)"),
       named("SAME SIZE IN ANOTHER PROCESS")},
      {"delete", [&](int64_t id) { ASSERT_FALSE(Store().DeleteProvider(ctx_, id)); },
       [](const Result<model::Provider>& row) { EXPECT_FALSE(row.ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's own name becomes the provider's name, and the upper(name) cases depend on that:
    // "same size elsewhere" turns into "SAME SIZE ELSEWHERE", equal in length. Renaming such a
    // case means changing its expected text too.
    model::Provider p = NewProvider(c.name);
    p.APIKey = "sk-kept";
    ASSERT_FALSE(Store().CreateProvider(ctx_, p));
    // Read twice: the second read may be served from what the first kept.
    ASSERT_TRUE(Store().GetProvider(ctx_, p.ID).ok());
    auto again = Store().GetProvider(ctx_, p.ID);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->APIKey, "sk-kept");
    EXPECT_EQ(again->Name, c.name);
    // The change must come after the two reads above; otherwise there would be no earlier read for
    // it to outdate, and the check would prove nothing about reading again.
    c.change(p.ID);
    c.check(Store().GetProvider(ctx_, p.ID));
  }
}

// Another connection switches the file to a write-ahead log, whose commits
// leave the file's change counter alone: they are seen all the same.
TEST_F(StoreTest, AProviderReadAgainSeesCommitsInWALMode) {
  model::Provider p = NewProvider("wal");
  p.APIKey = "sk-kept";
  ASSERT_FALSE(Store().CreateProvider(ctx_, p));
  const std::string where = " WHERE id = " + std::to_string(p.ID);
  // One raw connection stays open through all the steps. It first switches the journal mode and
  // then commits by plain SQL, past the store's own calls.
  auto other = Raw();
  // The steps form a chain on one row: each starts from the name the step before it left. The
  // upper(name) step expects "IN THE LOG" only because "in the log" was committed just before it.
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* expected;  // the name read after it
  } steps[] = {
      {"switched",
       [&] { ASSERT_EQ(other->QueryText(ctx_, "PRAGMA journal_mode = WAL").value(), "wal"); },
       "wal"},
      {"committed in the log",
       [&] { ASSERT_FALSE(other->Exec(ctx_, "UPDATE providers SET name = 'in the log'" + where)); },
       "in the log"},
      {"same size in the log",
       [&] { ASSERT_FALSE(other->Exec(ctx_, "UPDATE providers SET name = upper(name)" + where)); },
       "IN THE LOG"},
      {"written here",
       [&] {
         // A write by the store itself sits between two foreign commits, so the last step also
         // shows that a foreign change is noticed after the store has written to the log.
         model::UpdateProviderReq r;
         r.Name = "written here";
         ASSERT_FALSE(Store().UpdateProvider(ctx_, p.ID, r));
       },
       "written here"},
      {"committed again",
       [&] { ASSERT_FALSE(other->Exec(ctx_, "UPDATE providers SET name = 'again'" + where)); },
       "again"},
  };
  // Carries the last expected name into the next round, where the double read must still give it
  // before the next change is made.
  const char* before = "wal";
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Read twice: the second read may be served from what the first kept.
    ASSERT_TRUE(Store().GetProvider(ctx_, p.ID).ok());
    auto again = Store().GetProvider(ctx_, p.ID);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Name, before);
    EXPECT_EQ(again->APIKey, "sk-kept");
    s.change();
    auto row = Store().GetProvider(ctx_, p.ID);
    ASSERT_TRUE(row.ok()) << row.error().Message();
    EXPECT_EQ(row->Name, s.expected);
    before = s.expected;
  }
  // The mode is still the log at the end, so the store's own write and reads did not switch the
  // file back.
  EXPECT_EQ(Text("PRAGMA journal_mode"), "wal");
}

// A kept row is answered without taking the file's lock while nothing was
// committed: another connection holding the file exclusively delays no
// such read (one that took the lock would fail on the busy timeout), and
// what it has not committed yet is not seen.
TEST_F(StoreTest, AKeptProviderRowIsReadWithoutTheFilesLock) {
  sqlite::LockWatch watch;
  model::Provider p = NewProvider("kept");
  p.APIKey = "sk-kept";
  ASSERT_FALSE(Store().CreateProvider(ctx_, p));
  // This read comes before the lock is taken, so that the store has a row to answer from while the
  // file is closed to readers.
  ASSERT_TRUE(Store().GetProvider(ctx_, p.ID).ok());
  auto holder = Raw();
  const std::string update =
      "UPDATE providers SET name = 'committed' WHERE id = " + std::to_string(p.ID);
  // The exclusive transaction keeps other connections from getting a shared lock, and the update
  // inside it stays uncommitted until COMMIT below. Both halves of the claim are tested at once:
  // no lock is needed, and "committed" is not visible yet.
  ASSERT_FALSE(holder->Exec(ctx_, "BEGIN EXCLUSIVE; " + update));
  // The count is taken once the holder has its lock and before the reads, so refusals during the
  // setup are left out. If it is unchanged after the loop, none of the three reads asked for the
  // shared lock and was turned away.
  const int refused = watch.Refused(SQLITE_LOCK_SHARED);
  for (int i = 0; i < 3; i++) {
    auto again = Store().GetProvider(ctx_, p.ID);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(again->Name, "kept");
    EXPECT_EQ(again->APIKey, "sk-kept");
  }
  EXPECT_EQ(watch.Refused(SQLITE_LOCK_SHARED), refused);
  ASSERT_FALSE(holder->Exec(ctx_, "COMMIT"));
  // With the commit done, the kept row is out of date, and the very next read must go back to the
  // file and return the new name.
  auto row = Store().GetProvider(ctx_, p.ID);
  ASSERT_TRUE(row.ok()) << row.error().Message();
  EXPECT_EQ(row->Name, "committed");
}

// Two writers, each on its own connection to the file, race to write the
// catalog of the same revision: exactly one wins every round, and neither
// fails on a locked database.
TEST_F(StoreTest, RevisionCompareAndSetUnderConcurrentWriters) {
  model::Provider p = NewProvider("a");
  ASSERT_FALSE(Store().CreateProvider(ctx_, p));
  // These two stores and the fixture's own Store() give three writing threads, each working
  // through a different store on the same file.
  auto a = NewStore();
  auto b = NewStore();
  constexpr int kRounds = 40;
  std::atomic<int> errors{0};
  std::atomic<int> wins{0};
  Mutex mu;
  std::string firstError;
  // Runs on any of the writer threads. The counter is atomic, and the mutex guards the text, of
  // which only the first message is kept. The test's own thread reads that text only after the
  // joins.
  auto note = [&](const Error& e) {
    errors++;
    MutexLock lock(mu);
    if (firstError.empty()) firstError = e.Message();
  };
  for (int round = 0; round < kRounds; round++) {
    // A new provider starts at revision 1 and each round has one successful write, so round 0
    // competes for revision 1 and round 39 for revision 40.
    int64_t revision = round + 1;
    // Holds the threads back until all three have been started, so that their writes overlap
    // instead of running one after the other.
    std::atomic<bool> go{false};
    auto writer = [&](ApplicationStore* s, const char* models) {
      while (!go.load()) std::this_thread::yield();
      // A slow thread may already read the winner's row here. That does no harm, because it passes
      // the round's fixed revision rather than the one it read, and the winner has moved the row
      // past it.
      auto current = s->GetProvider(ctx_, p.ID);
      if (!current.ok()) {
        note(current.error());
        return;
      }
      // Three outcomes are kept apart: an error is noted, true is a win, and false is an ordinary
      // loss that needs no record.
      auto r = s->UpdateProviderCatalog(ctx_, p.ID, revision, current->ModelMetadata,
                                        model::JSON("{}"), model::JSON(models));
      if (!r.ok()) {
        note(r.error());
      } else if (*r) {
        wins++;
      }
    };
    std::thread t1(writer, a.get(), "[\"a\"]");
    std::thread t2(writer, b.get(), "[\"b\"]");
    std::thread t3(writer, &Store(), "[\"c\"]");
    go = true;
    t1.join();
    t2.join();
    t3.join();
    // The win count runs on over the rounds, so after round r it must be r + 1; no winner or two
    // winners in one round both break it. The joins have to come first, since the threads use this
    // round's go flag and writer by reference.
    ASSERT_EQ(wins.load(), round + 1) << "round " << round << ", first error: " << firstError;
  }
  EXPECT_EQ(errors.load(), 0) << firstError;
  // Forty wins starting from revision 1 end at 41, so no lost race raised the revision.
  EXPECT_EQ(Store().GetProvider(ctx_, p.ID).value().Revision, kRounds + 1);
}

// Another connection holds the file's lock: each kind of operation (a
// transaction, a single statement, a read, opening the store) waits for it
// instead of failing. The lock is given up only once the operation has been
// refused it, so the wait is what is tested.
TEST_F(StoreTest, OperationsWaitForAnotherConnectionsLock) {
  sqlite::LockWatch watch;
  model::PluginConfig seed;
  seed.PluginUUID = "p";
  seed.Key = "k0";
  seed.Value = "v0";
  // This is the first of the three settings the read case counts later; k1 and k2 come from the
  // two statement cases. The cases therefore depend on their order in the table.
  ASSERT_FALSE(Store().SetPluginConfig(ctx_, seed));
  model::Provider provider = NewProvider("waited for");
  ASSERT_FALSE(Store().CreateProvider(ctx_, provider));
  auto memory = [](const std::string& key) {
    model::MemoryItem m;
    m.UserID = "u";
    m.Scope = "user";
    m.Kind = "fact";
    m.MemoryKey = key;
    m.Content = "c-" + key;
    m.Summary = "s";
    return m;
  };
  auto config = [](const std::string& key, bool secret) {
    model::PluginConfig c;
    c.PluginUUID = "p";
    c.Key = key;
    c.Value = "v-" + key;
    c.Secret = secret;
    return c;
  };
  // What the other connection holds: a write transaction, an exclusive one,
  // or a read that keeps a shared lock (a writer must wait to commit).
  const std::string writing = "BEGIN IMMEDIATE";
  const std::string exclusive = "BEGIN EXCLUSIVE";
  // A plain BEGIN takes no lock; the SELECT takes a shared one, and the open transaction keeps it.
  // A writer can still reserve the file beside it but is refused the exclusive lock at commit,
  // which is why these cases name SQLITE_LOCK_EXCLUSIVE.
  const std::string reading = "BEGIN; SELECT COUNT(*) FROM plugin_configs";
  struct Case {
    const char* name;
    std::string holds;
    int refused;  // the lock level the operation is refused
    std::function<Error(ApplicationStore&)> op;
  } cases[] = {
      {"transaction behind a writer", writing, SQLITE_LOCK_RESERVED,
       [&](ApplicationStore& s) { auto r = s.UpsertMemory(ctx_, memory("a"), std::nullopt, "w"); return r.ok() ? Error() : r.error(); }},
      {"transaction behind a reader", reading, SQLITE_LOCK_EXCLUSIVE,
       [&](ApplicationStore& s) { auto r = s.UpsertMemory(ctx_, memory("b"), std::nullopt, "w"); return r.ok() ? Error() : r.error(); }},
      {"statement behind a writer", writing, SQLITE_LOCK_RESERVED,
       [&](ApplicationStore& s) { return s.SetPluginConfig(ctx_, config("k1", true)); }},
      {"statement behind a reader", reading, SQLITE_LOCK_EXCLUSIVE,
       [&](ApplicationStore& s) { return s.SetPluginConfig(ctx_, config("k2", false)); }},
      {"read behind an exclusive writer", exclusive, SQLITE_LOCK_SHARED,
       [&](ApplicationStore& s) {
         auto l = s.ListPluginConfig(ctx_, "p", "");
         if (!l.ok()) return l.error();
         // The settings are k0 from the setup, then k1 and k2 from the statement cases, which have
         // already run by now.
         EXPECT_EQ(l->size(), 3u);
         return Error();
       }},
      // Never read on this store: nothing kept to answer from.
      {"provider read behind an exclusive writer", exclusive, SQLITE_LOCK_SHARED,
       [&](ApplicationStore& s) {
         auto r = s.GetProvider(ctx_, provider.ID);
         if (!r.ok()) return r.error();
         EXPECT_EQ(r->Name, "waited for");
         return Error();
       }},
      // Without its stamp the file is migrated, which writes.
      {"opening behind a writer", "PRAGMA user_version = 0; " + writing, SQLITE_LOCK_RESERVED,
       [&](ApplicationStore&) {
         // Opens a separate store instead of using the one passed in. The holder has reset
         // user_version before its BEGIN, so the reset is already committed and this open has
         // something to write.
         auto s = ApplicationStore::New("sqlite", path_);
         return s.ok() ? Error() : s.error();
       }},
  };
  auto other = NewStore();
  ASSERT_NE(other, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = Raw();
    ASSERT_FALSE(holder->Exec(ctx_, c.holds));
    // The count has to be read before the thread starts. Read later, it could already include the
    // refusal, and the wait below would look for one more that never comes.
    int seen = watch.Refused(c.refused);
    // Starts out as an error, so an operation that never ran can't pass for one that succeeded.
    Error result = Error::New("not run");
    std::thread t([&] { result = c.op(*other); });
    // Returns once a refusal beyond the earlier count has been seen, so the lock is given up only
    // after the operation has met it. The result is checked with EXPECT, because the lock must
    // still be released and the thread joined.
    bool refused = watch.AwaitRefusedAfter(c.refused, seen);
    EXPECT_TRUE(refused);
    ASSERT_FALSE(holder->Exec(ctx_, "COMMIT"));
    t.join();
    EXPECT_FALSE(result) << result.Message();
  }
  // Two transaction cases wrote memories "a" and "b", once each, so waiting neither lost a write
  // nor repeated it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM memory_items"), 2);
  auto configs = Store().ListPluginConfig(ctx_, "p", "");
  ASSERT_TRUE(configs.ok());
  ASSERT_EQ(configs->size(), 3u);
  // k1 was written as a secret, and the listing gives its readable value again.
  EXPECT_EQ((*configs)[1].Value, "v-k1");
}

// Covers a search engine's row from creation to deletion. The API key is sealed in its column but
// reads back as plain text, and updates and deletes report an unknown id as ErrNotFound, where the
// provider calls report no error.
TEST_F(StoreTest, SearchEngineRows) {
  model::SearchEngineConfig e;
  e.Provider = "tavily";
  e.Name = "Tavily";
  e.BaseURL = "https://api.tavily.com";
  e.APIKey = "tvly-1";
  ASSERT_FALSE(Store().CreateSearchEngineConfig(ctx_, e));
  EXPECT_GT(e.ID, 0);
  EXPECT_TRUE(str::HasPrefix(Text("SELECT api_key FROM search_engine_configs"), "enc:v1:"));
  model::SearchEngineConfig s2 = e;
  // The copy carries the first row's id; clearing it makes this a second row. The keyword "SERP"
  // then finds it through its provider, as its name is "Other".
  s2.ID = 0;
  s2.Provider = "serpapi";
  s2.Name = "Other";
  ASSERT_FALSE(Store().CreateSearchEngineConfig(ctx_, s2));
  EXPECT_EQ(Store().ListSearchEngineConfigs(ctx_, {0, 0, "SERP"}).value().Total, 1);
  auto listed = Store().ListSearchEngineConfigs(ctx_, {}).value();
  ASSERT_EQ(listed.Rows.size(), 2u);
  EXPECT_EQ(listed.Rows[0].ID, e.ID);  // oldest first
  EXPECT_EQ(listed.Rows[0].APIKey, "tvly-1");

  model::SearchEngineConfig upd;
  upd.Provider = "tavily";
  upd.Name = "Renamed";
  upd.BaseURL = "https://x";
  upd.APIKey = "tvly-2";
  ASSERT_FALSE(Store().UpdateSearchEngineConfig(ctx_, e.ID, upd));
  // The record was passed without an id or times. The call fills in the id it was given and the
  // new update time.
  EXPECT_EQ(upd.ID, e.ID);
  EXPECT_FALSE(upd.UpdatedAt.IsZero());
  auto got = Store().GetSearchEngineConfig(ctx_, e.ID).value();
  EXPECT_EQ(got.Name, "Renamed");
  EXPECT_EQ(got.APIKey, "tvly-2");
  EXPECT_FALSE(got.Enabled);

  EXPECT_TRUE(Store().UpdateSearchEngineConfig(ctx_, 999, upd).Is(ErrNotFound()));
  EXPECT_TRUE(Store().DeleteSearchEngineConfig(ctx_, 999).Is(ErrNotFound()));
  EXPECT_FALSE(Store().DeleteSearchEngineConfig(ctx_, e.ID));
  EXPECT_TRUE(Store().GetSearchEngineConfig(ctx_, e.ID).error().Is(ErrNotFound()));
}

// Builds an enabled server whose header holds a token, so that the test can look for that token in
// the stored text. Without a plugin the server counts as the user's own.
model::MCPServer server(std::string name, std::string plugin = "") {
  model::MCPServer s;
  s.Name = std::move(name);
  s.PluginUUID = std::move(plugin);
  s.Transport = "streamable_http";
  s.Endpoint = "https://mcp.example.com";
  s.Headers = model::JSON("{\"Authorization\":\"Bearer tok-123\"}");
  s.Enabled = true;
  return s;
}

// Covers replacing the whole list, updating one row by its UUID, and the switches and deletes by
// plugin. The store fills in the caller's records, and it stores the headers in a form that does
// not show the token.
TEST_F(StoreTest, MCPServerRows) {
  std::vector<model::MCPServer> list{server("a"), server("b", "plug")};
  ASSERT_FALSE(Store().ReplaceMCPServers(ctx_, list));
  // The caller's list has received generated UUIDs, 32 hex digits and 4 hyphens, while its headers
  // are still readable after the call.
  EXPECT_EQ(list[0].UUID.size(), 36u);
  EXPECT_EQ(list[0].Headers.data, "{\"Authorization\":\"Bearer tok-123\"}");
  EXPECT_EQ(Text("SELECT headers FROM mcp_servers WHERE id = 1").find("tok-123"),
            std::string::npos);
  auto rows = Store().ListMCPServers(ctx_).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].GetHeaders().at("Authorization"), "Bearer tok-123");

  // A failing insert leaves the table as it was.
  std::vector<model::MCPServer> dup{server("c"), server("d")};
  // Giving both servers the same UUID lets the first insert pass and makes the second fail. The
  // two old rows must still be there, so the replacement is undone as a whole.
  dup[1].UUID = dup[0].UUID = "11111111-1111-1111-1111-111111111111";
  EXPECT_TRUE(Store().ReplaceMCPServers(ctx_, dup));
  EXPECT_EQ(Store().ListMCPServers(ctx_).value().size(), 2u);

  // Upsert keeps id and created_at of the row.
  Exec("UPDATE mcp_servers SET created_at = '2020-01-01 00:00:00+00:00' WHERE id = 1");
  // The record has no id of its own; sharing the UUID of the first row is what makes this an
  // update of it. The year 2020 set just above is how the test tells a kept creation time from a
  // new one.
  model::MCPServer up = server("renamed");
  up.UUID = rows[0].UUID;
  up.Description = "d";
  ASSERT_FALSE(Store().UpsertMCPServer(ctx_, up));
  EXPECT_EQ(up.ID, rows[0].ID);
  auto after = Store().ListMCPServers(ctx_).value();
  EXPECT_EQ(after[0].Name, "renamed");
  EXPECT_EQ(after[0].Description, "d");
  EXPECT_EQ(model::FormatDateTime(after[0].CreatedAt).substr(0, 4), "2020");

  // The user's own servers can be deleted, a plugin's cannot.
  EXPECT_TRUE(Store().DeleteMCPServer(ctx_, rows[1].UUID).Is(ErrNotFound()));
  EXPECT_EQ(Store().ListMCPServers(ctx_).value().size(), 2u);
  EXPECT_FALSE(Store().DeleteMCPServer(ctx_, rows[0].UUID));
  // Only the plugin's server is left after the delete above, so index 0 is now that row, and the
  // switch by plugin must have turned it off.
  ASSERT_FALSE(Store().SetPluginMCPEnabled(ctx_, "plug", false));
  EXPECT_FALSE(Store().ListMCPServers(ctx_).value()[0].Enabled);
  // Switching a server that doesn't exist is no error, unlike deleting one.
  ASSERT_FALSE(Store().SetMCPServerEnabled(ctx_, "no-such", true));
  ASSERT_FALSE(Store().DeletePluginMCP(ctx_, "plug"));
  std::vector<model::MCPServer> empty;
  ASSERT_FALSE(Store().ReplaceMCPServers(ctx_, empty));
  EXPECT_TRUE(Store().ListMCPServers(ctx_).value().empty());
}

// Follows plugins and then skills through create, upsert, switch and delete. Both lists come back
// ordered by name, so the indexes used here follow the alphabet and not the order of insertion.
TEST_F(StoreTest, SkillAndPluginRows) {
  model::Plugin p;
  p.Name = "zeta";
  p.InstallDir = "/p";
  ASSERT_FALSE(Store().CreatePlugin(ctx_, p));
  EXPECT_EQ(Text("SELECT source FROM plugins"), "local");
  model::Plugin again = p;
  // Clearing the id leaves the UUID, which the first create filled in, as the value that collides.
  again.ID = 0;
  EXPECT_TRUE(Store().CreatePlugin(ctx_, again));  // duplicate uuid
  model::Plugin a;
  a.Name = "alpha";
  a.InstallDir = "/a";
  ASSERT_FALSE(Store().UpsertPlugin(ctx_, a));
  auto plugins = Store().ListPlugins(ctx_).value();
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0].Name, "alpha");
  // The record kept the UUID from its first upsert, so this one changes the same row: the version
  // is new and the id stays.
  a.Version = "2";
  ASSERT_FALSE(Store().UpsertPlugin(ctx_, a));
  EXPECT_EQ(Store().ListPlugins(ctx_).value()[0].Version, "2");
  EXPECT_EQ(Store().ListPlugins(ctx_).value()[0].ID, a.ID);
  ASSERT_FALSE(Store().SetPluginEnabled(ctx_, a.UUID, true));
  EXPECT_TRUE(Store().ListPlugins(ctx_).value()[0].Enabled);
  EXPECT_TRUE(Store().DeletePlugin(ctx_, "missing").Is(ErrNotFound()));
  ASSERT_FALSE(Store().DeletePlugin(ctx_, a.UUID));

  model::Skill s;
  s.Name = "b-skill";
  s.PluginUUID = p.UUID;
  // A tool is attached on purpose: the listing below must return the skill with no tools, so they
  // don't come back from the row.
  s.Tools.push_back(model::Tool{});
  ASSERT_FALSE(Store().UpsertSkill(ctx_, s));
  model::Skill t;
  t.Name = "a-skill";
  ASSERT_FALSE(Store().UpsertSkill(ctx_, t));
  auto skills = Store().ListSkills(ctx_).value();
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].Name, "a-skill");
  EXPECT_EQ(skills[0].Source, "custom");
  EXPECT_TRUE(skills[1].Tools.empty());
  // Reaches the skill through its plugin, which is at index 1, as "a-skill" sorts before
  // "b-skill". The delete by plugin below likewise spares the skill that has no plugin.
  ASSERT_FALSE(Store().SetPluginSkillsEnabled(ctx_, p.UUID, true));
  EXPECT_TRUE(Store().ListSkills(ctx_).value()[1].Enabled);
  ASSERT_FALSE(Store().SetSkillEnabled(ctx_, t.UUID, true));
  ASSERT_FALSE(Store().DeletePluginSkills(ctx_, p.UUID));
  EXPECT_EQ(Store().ListSkills(ctx_).value().size(), 1u);
}

// Settings are keyed by plugin, connection and key together. The test writes one key twice, checks
// how it is stored, and then shows how channel connections and the settings of their plugin go
// together.
TEST_F(StoreTest, PluginSettingsAndConnections) {
  model::PluginConfig c;
  c.PluginUUID = "mobile-mcp";
  c.ConnectionID = "conn1";
  c.Key = "connection";
  c.Value = "first";
  c.Secret = true;
  ASSERT_FALSE(Store().SetPluginConfig(ctx_, c));
  // The same three key parts with a new value overwrite the row, so the count stays at 1 and
  // "second" is what is read.
  c.Value = "second";
  ASSERT_FALSE(Store().SetPluginConfig(ctx_, c));
  EXPECT_EQ(c.Value, "second");  // the caller's record is not changed
  EXPECT_EQ(Int("SELECT COUNT(*) FROM plugin_configs"), 1);
  EXPECT_TRUE(str::HasPrefix(Text("SELECT value FROM plugin_configs"), "enc:v1:"));
  auto rows = Store().ListPluginConfig(ctx_, "mobile-mcp", "conn1").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Value, "second");
  EXPECT_TRUE(Store().ListPluginConfig(ctx_, "mobile-mcp", "").value().empty());

  // A sealed value that no longer opens is listed as empty.
  Exec("UPDATE plugin_configs SET value = 'enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=='");
  EXPECT_EQ(Store().ListPluginConfig(ctx_, "mobile-mcp", "conn1").value()[0].Value, "");

  model::ChannelConnection cc;
  cc.UUID = "conn1";
  cc.PluginUUID = "mobile-mcp";
  cc.Name = "one";
  ASSERT_FALSE(Store().CreateChannelConnection(ctx_, cc));
  EXPECT_TRUE(Store().CreateChannelConnection(ctx_, cc));  // duplicate uuid
  ASSERT_FALSE(Store().RenameChannelConnection(ctx_, "conn1", "renamed"));
  // Renaming an unknown connection is no error and changes nothing, and so is deleting a key that
  // doesn't exist, a few lines below.
  ASSERT_FALSE(Store().RenameChannelConnection(ctx_, "none", "x"));
  EXPECT_EQ(Store().ListChannelConnections(ctx_, "").value()[0].Name, "renamed");
  ASSERT_FALSE(Store().DeletePluginConfig(ctx_, "mobile-mcp", "conn1", "nothing"));
  // Removing a plugin's settings also removes its channel connections: "conn1" was still listed
  // under its new name before this call and is gone after it.
  ASSERT_FALSE(Store().DeletePluginConfigs(ctx_, "mobile-mcp"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM plugin_configs"), 0);
  EXPECT_TRUE(Store().ListChannelConnections(ctx_, "mobile-mcp").value().empty());
}

// Several values of one connection go in together or not at all, sealed
// where they are secret; an empty value deletes its key.
TEST_F(StoreTest, PluginConfigBatchIsOneTransaction) {
  auto row = [](std::string key, std::string value, bool secret = false) {
    model::PluginConfig c;
    c.PluginUUID = "wx";
    c.ConnectionID = "k1";
    c.Key = std::move(key);
    c.Value = std::move(value);
    c.Secret = secret;
    return c;
  };
  // Collects the settings into a map, so comparisons don't depend on the order of the listing.
  // Values come back unsealed, so secret and plain ones compare alike.
  auto stored = [&] {
    std::map<std::string, std::string> m;
    auto rows = Store().ListPluginConfig(ctx_, "wx", "k1");
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (auto& r : *rows) m[r.Key] = r.Value;
    }
    return m;
  };
  const std::map<std::string, std::string> old = {{"base_url", "https://a.test"}, {"bot_token", "tok-a"}, {"ilink_bot_id", "bot-a"}};
  ASSERT_FALSE(Store().SetPluginConfigs(ctx_, {row("bot_token", "tok-a", true), row("ilink_bot_id", "bot-a"),
                                               row("base_url", "https://a.test")}));
  EXPECT_EQ(stored(), old);
  EXPECT_TRUE(str::HasPrefix(Text("SELECT value FROM plugin_configs WHERE key = 'bot_token'"), "enc:v1:"));
  EXPECT_EQ(Text("SELECT value FROM plugin_configs WHERE key = 'ilink_bot_id'"), "bot-a");

  // Failing after the first value leaves the old ones, all of them.
  auto [ctx, cancel] = WithCancel(ctx_);
  bool midway = false;
  // The callback runs between the first value and the rest and cancels the context there, so
  // "tok-b" has already been written when the batch fails. It must not survive, which the
  // comparison with the old map shows.
  Error e = Store().SetPluginConfigs(ctx, {row("bot_token", "tok-b", true), row("ilink_bot_id", "bot-b")},
                                     [&, cancel = cancel]() mutable {
                                       midway = true;
                                       cancel();
                                     });
  // Proves that the callback ran. Without it, a batch that failed before writing anything would
  // pass the same checks.
  EXPECT_TRUE(midway);
  EXPECT_TRUE(e) << "a cancelled batch reported success";
  EXPECT_EQ(stored(), old);

  // The same two values now go in without being cancelled, and base_url is dropped, leaving two of
  // the three keys.
  ASSERT_FALSE(Store().SetPluginConfigs(ctx_, {row("bot_token", "tok-b", true), row("ilink_bot_id", "bot-b"),
                                               row("base_url", "")}));
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"bot_token", "tok-b"}, {"ilink_bot_id", "bot-b"}}));
}

// Saving a binding a second time for the same plugin, channel, connection and external key updates
// the row: the new fields win, while the creation time stays.
TEST_F(StoreTest, ChannelBindingSaveKeepsFirstCreation) {
  model::ChannelBinding b;
  b.PluginUUID = "p";
  b.ChannelID = "telegram";
  b.ConnectionID = "c";
  b.ExternalKey = "chat-9";
  b.DisplayName = "first";
  b.ThreadUUID = "t1";
  ASSERT_FALSE(Store().SaveChannelBinding(ctx_, b));
  EXPECT_EQ(Text("SELECT approval_policy FROM channel_bindings"), "never");
  // Moves the creation time far back. Two saves within the same moment could not otherwise be told
  // apart by it.
  Exec("UPDATE channel_bindings SET created_at = '2020-01-01 00:00:00+00:00'");
  model::ChannelBinding b2 = b;
  // Without an id, the copy can only find its row by the four key fields, which it shares with the
  // first binding.
  b2.ID = 0;
  b2.DisplayName = "second";
  b2.ThreadUUID = "t2";
  b2.Allowed = true;
  b2.ApprovalPolicy = "always";
  b2.LastMessage = model::Time::Now();
  ASSERT_FALSE(Store().SaveChannelBinding(ctx_, b2));
  auto all = Store().ListChannelBindings(ctx_).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].DisplayName, "second");
  EXPECT_EQ(all[0].ApprovalPolicy, "always");
  EXPECT_TRUE(all[0].Allowed);
  EXPECT_TRUE(all[0].LastMessage.has_value());
  EXPECT_EQ(model::FormatDateTime(all[0].CreatedAt).substr(0, 4), "2020");

  auto got = Store().GetChannelBinding(ctx_, "p", "telegram", "c", "chat-9").value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ThreadUUID, "t2");
  // Another connection is another key, so nothing is found. That is an empty optional inside a
  // successful result, not an error.
  EXPECT_FALSE(Store().GetChannelBinding(ctx_, "p", "telegram", "", "chat-9").value().has_value());
  EXPECT_TRUE(Store().GetChannelBindingByThread(ctx_, "t2").value().has_value());
  // The binding moved from t1 to t2 with the second save, so the old thread no longer leads to it.
  EXPECT_FALSE(Store().GetChannelBindingByThread(ctx_, "t1").value().has_value());
  ASSERT_FALSE(Store().DeleteConnectionBindings(ctx_, "p", "other"));
  EXPECT_EQ(Store().ListChannelBindings(ctx_).value().size(), 1u);
  ASSERT_FALSE(Store().DeleteChannelBindings(ctx_, "p"));
  EXPECT_TRUE(Store().ListChannelBindings(ctx_).value().empty());
}

// An open turn is one row per connection and message, its target sealed;
// only the rows an earlier run left (marked) are listed as interrupted, and
// a turn opened again after the mark is live once more.
TEST_F(StoreTest, OpenChannelTurnsSealTheirTargetAndAreMarkedInterrupted) {
  const std::string hook = R"({"webhook":"https://oapi.example/robot/sendBySession?session=s3cr3t"})";
  ASSERT_FALSE(Store().OpenChannelTurn(ctx_, "c1", "m1", "k1", hook));
  ASSERT_FALSE(Store().OpenChannelTurn(ctx_, "c1", "m2", "k7", "chat 7"));
  ASSERT_FALSE(Store().OpenChannelTurn(ctx_, "c2", "m1", "k9", "chat 9"));
  // Searches the raw column for the secret part of the target; a count of 0 shows it was not
  // stored as readable text.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM channel_open_turns WHERE target LIKE '%s3cr3t%'"), 0);
  EXPECT_TRUE(Store().InterruptedChannelTurns(ctx_, "c1").value().empty());

  // Marks all three turns open so far, over both connections. Opening m2 again then clears its
  // mark, and m3 is opened too late to be marked, so m1 alone is left for c1.
  ASSERT_FALSE(Store().MarkChannelTurnsInterrupted(ctx_));
  ASSERT_FALSE(Store().OpenChannelTurn(ctx_, "c1", "m2", "k7", "chat 7 again"));
  ASSERT_FALSE(Store().OpenChannelTurn(ctx_, "c1", "m3", "k8", "chat 8"));
  auto left = Store().InterruptedChannelTurns(ctx_, "c1").value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].MessageID, "m1");
  EXPECT_EQ(left[0].Conversation, "k1");
  EXPECT_EQ(left[0].Target, hook);
  EXPECT_TRUE(left[0].Interrupted);

  ASSERT_FALSE(Store().CloseChannelTurn(ctx_, "c1", "m1"));
  EXPECT_TRUE(Store().InterruptedChannelTurns(ctx_, "c1").value().empty());
  // Closing m1 removed its row, leaving m2 and m3 open.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM channel_open_turns WHERE connection_id = 'c1'"), 2);
  ASSERT_FALSE(Store().DeleteChannelTurns(ctx_, "c1"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM channel_open_turns"), 1);
  // The turn of c2 was marked by the same call as the others and has kept its mark while the turns
  // of c1 were deleted.
  EXPECT_EQ(Store().InterruptedChannelTurns(ctx_, "c2").value().size(), 1u);
}

// A handled message stays known to its connection, among the latest
// kKeptHandledMessages; a notice still due is claimed once for all of its
// conversation's messages, and due again when restored.
TEST_F(StoreTest, HandledChannelMessagesAreKeptBoundedAndTheirNoticeClaimedOnce) {
  ASSERT_FALSE(Store().OpenChannelTurn(ctx_, "c1", "m1", "k1", "chat 1"));
  ASSERT_FALSE(Store().OpenChannelTurn(ctx_, "c1", "m2", "k1", "chat 1"));
  ASSERT_FALSE(Store().OpenChannelTurn(ctx_, "c2", "m9", "k9", "chat 9"));
  // The last argument says whether a notice is still due. It is false for m1, which is done with,
  // and true for the messages of the next two calls.
  ASSERT_FALSE(Store().HandleChannelMessages(ctx_, "c1", {{"m1", "k1"}}, false));
  ASSERT_FALSE(Store().HandleChannelMessages(ctx_, "c1", {{"m2", "k1"}, {"m3", "k1"}}, true));
  ASSERT_FALSE(
      Store().HandleChannelMessages(ctx_, "c1", {{"m4", "k2"}, {"m5", ""}, {"m6", ""}}, true));
  // Handling a message also closes its open turn, so m1 and m2 have no row left here.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM channel_open_turns WHERE connection_id = 'c1'"), 0);

  struct Known {
    const char* connection;
    const char* message;
    bool known;
  };
  // A message is known if it was handled, as m3 was without ever being opened, or if its turn is
  // merely open, as with m9. The same id under another connection is a different message.
  for (const Known& k : {Known{"c1", "m1", true}, Known{"c1", "m3", true}, Known{"c1", "m7", false},
                         Known{"c2", "m9", true}, Known{"c2", "m1", false}}) {
    EXPECT_EQ(Store().ChannelMessageKnown(ctx_, k.connection, k.message).value(), k.known)
        << k.connection << " " << k.message;
  }

  using Ids = std::vector<std::string>;
  struct Claim {
    const char* message;
    Ids ids;
  };
  const Claim claims[] = {
      {"m3", {"m2", "m3"}},  // the conversation's due messages, in order
      {"m2", {}},            // claimed already
      {"m1", {}},            // answered: nothing due
      {"m5", {"m5"}},        // without conversation it stands alone
      {"m7", {}},            // unknown
  };
  // The claims run in order and change what is due: claiming through m3 takes m2 along, as both
  // belong to k1, so the claim for m2 then finds nothing.
  for (const Claim& c : claims)
    EXPECT_EQ(Store().ClaimChannelNotice(ctx_, "c1", c.message).value(), c.ids) << c.message;
  // Restoring takes the ids a claim returned. Afterwards either of them can claim the pair again,
  // here m2 where the first claim used m3.
  ASSERT_FALSE(Store().RestoreChannelNotice(ctx_, "c1", {"m2", "m3"}));
  EXPECT_EQ(Store().ClaimChannelNotice(ctx_, "c1", "m2").value(), (Ids{"m2", "m3"}));
  EXPECT_EQ(Store().ClaimChannelNotice(ctx_, "c1", "m4").value(), (Ids{"m4"}));

  // Past the bound the oldest of the connection go, whatever their batch.
  std::vector<std::pair<std::string, std::string>> many;
  // Ten messages more than the bound are handled in one batch, so n0 to n9 are dropped and n10
  // becomes the oldest one kept.
  for (int64_t i = 0; i < kKeptHandledMessages + 10; i++)
    many.emplace_back("n" + std::to_string(i), "k9");
  ASSERT_FALSE(Store().HandleChannelMessages(ctx_, "c2", many, false));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM channel_handled_messages WHERE connection_id = 'c2'"),
            kKeptHandledMessages);
  EXPECT_FALSE(Store().ChannelMessageKnown(ctx_, "c2", "n9").value());
  EXPECT_TRUE(Store().ChannelMessageKnown(ctx_, "c2", "n10").value());
  EXPECT_TRUE(Store().ChannelMessageKnown(ctx_, "c2", many.back().first).value());
  // The bound applies to each connection by itself: the six messages m1 to m6 of c1 are untouched
  // by the flood on c2.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM channel_handled_messages WHERE connection_id = 'c1'"), 6);
  // Handled again, a message counts as the latest.
  ASSERT_FALSE(Store().HandleChannelMessages(ctx_, "c2", {{"n10", "k9"}}, false));
  // The table is full, so one new message pushes out the oldest. As n10 has just been handled
  // again, that is now n11.
  ASSERT_FALSE(Store().HandleChannelMessages(ctx_, "c2", {{"extra", "k9"}}, false));
  EXPECT_TRUE(Store().ChannelMessageKnown(ctx_, "c2", "n10").value());
  EXPECT_FALSE(Store().ChannelMessageKnown(ctx_, "c2", "n11").value());
}

// A cursor is one value per connection and name; saved with confirmTurns it
// marks the connection's open turns confirmed until they are opened again.
// Deleting a connection's turns takes its handled messages and cursors too.
TEST_F(StoreTest, ChannelCursorsConfirmOpenTurnsAndGoWithTheConnection) {
  EXPECT_EQ(Store().GetChannelCursor(ctx_, "c1", "offset:1").value(), std::nullopt);
  ASSERT_FALSE(Store().OpenChannelTurn(ctx_, "c1", "m1", "k1", "chat 1"));
  ASSERT_FALSE(Store().OpenChannelTurn(ctx_, "c2", "m1", "k1", "chat 1"));
  ASSERT_FALSE(Store().SaveChannelCursor(ctx_, "c1", "offset:1", "5", false));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM channel_open_turns WHERE confirmed = 1"), 0);
  // Replaces the value 5 and confirms the open turns in the same call. The turn of c2 stays
  // unconfirmed, although it has the same message id.
  ASSERT_FALSE(Store().SaveChannelCursor(ctx_, "c1", "offset:1", "7", true));
  ASSERT_FALSE(Store().SaveChannelCursor(ctx_, "c1", "offset:2", "1", false));
  ASSERT_FALSE(Store().SaveChannelCursor(ctx_, "c2", "offset:1", "99", false));
  EXPECT_EQ(Store().GetChannelCursor(ctx_, "c1", "offset:1").value(), "7");
  EXPECT_EQ(Store().GetChannelCursor(ctx_, "c1", "offset:2").value(), "1");
  EXPECT_EQ(Store().GetChannelCursor(ctx_, "c2", "offset:1").value(), "99");
  // Four saves leave three rows, two names for c1 and one for c2, because the second save of
  // offset:1 replaced the first.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM channel_cursors"), 3);
  EXPECT_EQ(Int("SELECT confirmed FROM channel_open_turns WHERE connection_id = 'c1'"), 1);
  EXPECT_EQ(Int("SELECT confirmed FROM channel_open_turns WHERE connection_id = 'c2'"), 0);
  ASSERT_FALSE(Store().OpenChannelTurn(ctx_, "c1", "m1", "k1", "chat 1"));
  EXPECT_EQ(Int("SELECT confirmed FROM channel_open_turns WHERE connection_id = 'c1'"), 0);

  // Gives both connections a row in the third table as well. Before the delete, c2 has exactly one
  // row in each table, which is the count the loop expects to survive.
  ASSERT_FALSE(Store().HandleChannelMessages(ctx_, "c1", {{"m2", "k1"}}, false));
  ASSERT_FALSE(Store().HandleChannelMessages(ctx_, "c2", {{"m2", "k1"}}, false));
  ASSERT_FALSE(Store().DeleteChannelTurns(ctx_, "c1"));
  for (const char* table : {"channel_open_turns", "channel_handled_messages", "channel_cursors"}) {
    EXPECT_EQ(Int(std::string("SELECT COUNT(*) FROM ") + table + " WHERE connection_id = 'c1'"), 0)
        << table;
    EXPECT_EQ(Int(std::string("SELECT COUNT(*) FROM ") + table + " WHERE connection_id = 'c2'"), 1)
        << table;
  }
}

}  // namespace
}  // namespace norvel::appdb

/*
 * Exercises the memory part of the store on the database that the StoreTest fixture supplies:
 * writing by key with revisions, deletion, listing, retrieval with and without the full-text
 * index, and usage evidence. The tests build items with memory(), store them through UpsertMemory
 * and compare results by key through keys(). Seeding in RetrievalTest is not automatic: a test
 * calls Seed() itself, and InitFTS5() after it when it wants the index, because rows older than
 * the index are part of what is tested. Where the store's methods cannot show an effect, raw SQL
 * counts through Int() do.
 */
#include "appdb/testing.h"
#include "base/strings.h"

namespace norvel::appdb {
namespace {

using testing::LogCapture;
using testing::StoreTest;

// Builds an active item of user "u" that a test then adjusts. An empty content falls back to the
// summary, read from m.Summary because the parameter has already been moved from. A test that
// later changes the text of such an item has to change both fields.
model::MemoryItem memory(std::string key, std::string summary, std::string content = "") {
  model::MemoryItem m;
  m.UserID = "u";
  m.Scope = "user";
  m.Kind = "preference";
  m.MemoryKey = std::move(key);
  m.Summary = std::move(summary);
  m.Content = content.empty() ? m.Summary : std::move(content);
  m.Status = "active";
  m.Importance = 50;
  m.Confidence = 0.8;
  m.Sensitivity = "normal";
  return m;
}

// Keeps the order of the items, so one comparison can check both membership and sorting.
std::vector<std::string> keys(const std::vector<model::MemoryItem>& items) {
  std::vector<std::string> out;
  for (const auto& m : items) out.push_back(m.MemoryKey);
  return out;
}

// Ordinary words come out quoted and joined with OR, while operator words stay bare in the letter
// case they had: "not Or" becomes not OR Or. Quotes, brackets and signs around words are dropped,
// and input without a word, such as "()", comes back unchanged.
TEST(FTS5Query, Sanitised) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"cats and dogs", "\"cats\" OR and OR \"dogs\""},
      {"cats AND dogs", "\"cats\" OR AND OR \"dogs\""},
      {"  tea (green)^ +\"milk\" ", "\"tea\" OR \"green\" OR \"milk\""},
      {"not Or", "not OR Or"},
      {"()", "()"},
      {"中文 检索", "\"中文\" OR \"检索\""},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeFTS5Query(c.in), c.want) << c.in;
}

TEST_F(StoreTest, UpsertMemoryWritesRevisionsOnlyForChanges) {
  model::MemoryItem m = memory("drink", "likes tea");
  // Clears the "active" set by memory(), so that the store has to fill in its own default,
  // "candidate".
  m.Status = "";
  auto first = Store().UpsertMemory(ctx_, m, std::nullopt, "agent");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Status, "candidate");
  // 36 characters is the text form of a UUID, 32 hex digits and 4 hyphens. The item came without
  // one, so the store generated it.
  EXPECT_EQ(first->UUID.size(), 36u);
  auto revs = Store().ListMemoryRevisions(ctx_, first->ID).value();
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].Action, "created");
  EXPECT_EQ(revs[0].Actor, "agent");
  EXPECT_EQ(revs[0].Status, "candidate");

  // The same values again: same row, no revision.
  model::MemoryItem same = *first;
  // Without ID and UUID the store has to find the row by the fields that identify a memory, such
  // as its key, scope and agent.
  same.ID = 0;
  same.UUID = "";
  auto second = Store().UpsertMemory(ctx_, same, std::nullopt, "agent");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->UUID, first->UUID);
  EXPECT_EQ(Store().ListMemoryRevisions(ctx_, first->ID).value().size(), 1u);

  // A changed summary updates the row and is recorded.
  same.Summary = "likes green tea";
  auto third = Store().UpsertMemory(ctx_, same, std::nullopt, "user");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->ID, first->ID);
  EXPECT_EQ(third->Summary, "likes green tea");
  EXPECT_EQ(third->CreatedAt, first->CreatedAt);
  revs = Store().ListMemoryRevisions(ctx_, first->ID).value();
  ASSERT_EQ(revs.size(), 2u);
  EXPECT_EQ(revs[0].Action, "updated");  // newest first
  EXPECT_EQ(revs[0].Summary, "likes green tea");

  // So does a changed expiry.
  same.ExpiresAt = model::Time::Now();
  // The summary is the same as in the last write, so the third revision is owed to the expiry
  // alone.
  ASSERT_TRUE(Store().UpsertMemory(ctx_, same, std::nullopt, "user").ok());
  EXPECT_EQ(Store().ListMemoryRevisions(ctx_, first->ID).value().size(), 3u);

  // Another agent's item with the same key is a separate memory.
  model::MemoryItem agent = same;
  // The copy still has ID 0 and an empty UUID, so scope and agent are all that tell it from the
  // user's item. A different ID then proves that a new row was made.
  agent.Scope = "agent_user";
  agent.AgentUUID = "agent-2";
  auto a = Store().UpsertMemory(ctx_, agent, std::nullopt, "agent");
  ASSERT_TRUE(a.ok());
  EXPECT_NE(a->ID, first->ID);
}

// The second upsert changes nothing in the memory and brings the same conversation and run, so the
// list stays at one entry. Relation and Source were left empty and come back as "source" and the
// name of the actor.
TEST_F(StoreTest, EvidenceIsStoredOnce) {
  model::MemoryEvidence ev;
  ev.ConversationID = 4;
  ev.RunUUID = "run-1";
  auto m = Store().UpsertMemory(ctx_, memory("k", "s"), ev, "extractor");
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(Store().UpsertMemory(ctx_, memory("k", "s"), ev, "extractor").ok());
  auto evidence = Store().ListMemoryEvidence(ctx_, m->ID).value();
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0].Relation, "source");
  EXPECT_EQ(evidence[0].Source, "extractor");
  EXPECT_EQ(evidence[0].MemoryID, m->ID);
}

// Deletion is a change of status: the row can still be read by UUID and gains a "forgotten"
// revision, but ordinary listing and retrieval leave it out.
TEST_F(StoreTest, DeleteMemoryKeepsTheRow) {
  auto m = Store().UpsertMemory(ctx_, memory("k", "likes tea"), std::nullopt, "a").value();
  // A returned error tests as true, which is why success is asserted with ASSERT_FALSE on the next
  // line. The refused attempt leaves no revision: the two found below are the creation and the
  // real deletion.
  EXPECT_TRUE(Store().DeleteMemory(ctx_, "other-user", m.UUID, "a").Is(ErrNotFound()));
  ASSERT_FALSE(Store().DeleteMemory(ctx_, "u", m.UUID, "user"));
  auto row = Store().GetMemoryByUUID(ctx_, "u", m.UUID).value();
  EXPECT_EQ(row.Status, "deleted");
  auto revs = Store().ListMemoryRevisions(ctx_, m.ID).value();
  ASSERT_EQ(revs.size(), 2u);
  EXPECT_EQ(revs[0].Action, "forgotten");
  EXPECT_EQ(revs[0].Status, "deleted");

  model::MemoryListQuery q;
  q.UserID = "u";
  EXPECT_EQ(Store().ListMemories(ctx_, q).value().Total, 0);
  q.IncludeAll = true;
  EXPECT_EQ(Store().ListMemories(ctx_, q).value().Total, 1);
  model::MemoryRetrieveQuery r;
  r.UserID = "u";
  EXPECT_TRUE(Store().RetrieveMemories(ctx_, r).value().empty());
  // Retrieval is tried without a query and with one, since a match on the text must not bring the
  // deleted item back.
  r.Query = "tea";
  EXPECT_TRUE(Store().RetrieveMemories(ctx_, r).value().empty());
}

// The importances make the sort rules visible: the pinned item has 1 and still comes first, then
// 90, the 50 from memory() and 10 follow in falling order. The item of user "v" must not be
// counted.
TEST_F(StoreTest, ListMemoriesFiltersAndOrders) {
  auto put = [&](model::MemoryItem m) {
    auto r = Store().UpsertMemory(ctx_, m, std::nullopt, "t");
    EXPECT_TRUE(r.ok());
    return r.value_or(model::MemoryItem{});
  };
  model::MemoryItem low = memory("low", "low");
  low.Importance = 10;
  put(low);
  model::MemoryItem pinned = memory("pinned", "pinned");
  pinned.Importance = 1;
  pinned.Pinned = true;
  put(pinned);
  model::MemoryItem high = memory("high", "high about tea");
  high.Importance = 90;
  put(high);
  model::MemoryItem pending = memory("pending", "pending");
  pending.Status = "candidate";
  put(pending);
  model::MemoryItem other = memory("other", "other");
  other.UserID = "v";
  put(other);

  model::MemoryListQuery q;
  q.UserID = "u";
  auto all = Store().ListMemories(ctx_, q).value();
  EXPECT_EQ(all.Total, 4);
  EXPECT_EQ(keys(all.Rows), (std::vector<std::string>{"pinned", "high", "pending", "low"}));
  q.OnlyPending = true;
  EXPECT_EQ(keys(Store().ListMemories(ctx_, q).value().Rows), std::vector<std::string>{"pending"});
  q.OnlyPending = false;
  q.Status = "active";
  // The three are pinned, high and low; the candidate drops out.
  EXPECT_EQ(Store().ListMemories(ctx_, q).value().Total, 3);
  q.Status = "";
  // The keyword is trimmed and compared without regard to letter case, so it finds "high about
  // tea".
  q.Keyword = "  TEA ";
  EXPECT_EQ(keys(Store().ListMemories(ctx_, q).value().Rows), std::vector<std::string>{"high"});
  q.Keyword = "";
  q.PageSize = 3;
  q.Page = 2;
  // Total counts the matches and not the rows of the page. With 4 matches and a page size of 3,
  // page 2 holds the one left over, which is the last in listing order.
  auto page = Store().ListMemories(ctx_, q).value();
  EXPECT_EQ(page.Total, 4);
  EXPECT_EQ(keys(page.Rows), std::vector<std::string>{"low"});
  model::MemoryListQuery nobody;
  EXPECT_EQ(Store().ListMemories(ctx_, nobody).value().Total, 0);  // empty user matches ""
}

// Supplies a fixed set of memories and builds queries that ask as agent-a of user "u".
class RetrievalTest : public StoreTest {
 protected:
  // Stores 26 rows, of which agent-a can see 24: the expired one and the one of agent-b drop out.
  // Among the visible rows, three contain "cats" and one "dogs". The counts in the tests below
  // rest on this mix, so a row added here changes them.
  void Seed() {
    for (int i = 0; i < 20; i++) {
      model::MemoryItem m = memory(str::Sprintf("k%02d", i), str::Sprintf("note %d", i));
      m.Importance = i;
      ASSERT_TRUE(Store().UpsertMemory(ctx_, m, std::nullopt, "t").ok());
    }
    model::MemoryItem cats = memory("cats", "owns two cats", "the user has cats at home");
    cats.Importance = 5;
    ASSERT_TRUE(Store().UpsertMemory(ctx_, cats, std::nullopt, "t").ok());
    model::MemoryItem dogs = memory("dogs", "walks dogs daily");
    dogs.Importance = 99;
    ASSERT_TRUE(Store().UpsertMemory(ctx_, dogs, std::nullopt, "t").ok());
    model::MemoryItem expired = memory("expired", "cats expired");
    expired.ExpiresAt = model::Time(std::chrono::system_clock::now() - std::chrono::minutes(1));
    ASSERT_TRUE(Store().UpsertMemory(ctx_, expired, std::nullopt, "t").ok());
    model::MemoryItem future = memory("future", "cats later");
    future.ExpiresAt = model::Time(std::chrono::system_clock::now() + std::chrono::hours(24));
    ASSERT_TRUE(Store().UpsertMemory(ctx_, future, std::nullopt, "t").ok());
    model::MemoryItem foreign = memory("foreign", "cats of another agent");
    foreign.Scope = "agent_user";
    foreign.AgentUUID = "agent-b";
    ASSERT_TRUE(Store().UpsertMemory(ctx_, foreign, std::nullopt, "t").ok());
    model::MemoryItem mine = memory("mine", "cats of this agent");
    mine.Scope = "agent_user";
    mine.AgentUUID = "agent-a";
    ASSERT_TRUE(Store().UpsertMemory(ctx_, mine, std::nullopt, "t").ok());
  }
  // A limit of 0 asks for the store's default, which is 6.
  model::MemoryRetrieveQuery Query(std::string text, int64_t limit = 0) {
    model::MemoryRetrieveQuery q;
    q.UserID = "u";
    q.AgentUUID = "agent-a";
    q.Query = std::move(text);
    q.Limit = limit;
    return q;
  }
};

TEST_F(RetrievalTest, LimitsAndVisibilityWithoutTheIndex) {
  Seed();
  // 24 memories are visible and 50 are asked for, so the 12 that come back are the store's upper
  // limit.
  EXPECT_EQ(Store().RetrieveMemories(ctx_, Query("", 50)).value().size(), 12u);
  auto six = Store().RetrieveMemories(ctx_, Query("")).value();
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ(six[0].MemoryKey, "dogs");  // listing order: importance first here

  // No index: a substring search over key, summary and content.
  auto cats = keys(Store().RetrieveMemories(ctx_, Query("cats", 12)).value());
  // Sorted by key because the order of the hits is not under test here. The expired item and the
  // one of agent-b contain the word too and must be missing.
  std::sort(cats.begin(), cats.end());
  EXPECT_EQ(cats, (std::vector<std::string>{"cats", "future", "mine"}));
  // These words occur together in the content of "cats" and not in its summary, so this shows that
  // the content is searched.
  auto home = keys(Store().RetrieveMemories(ctx_, Query("at home")).value());
  EXPECT_EQ(home, std::vector<std::string>{"cats"});
}

TEST_F(RetrievalTest, FullTextIndexRanksMatches) {
  Seed();
  LogCapture logs;
  // Runs after the seeding on purpose: the rows already there have to be indexed by the set-up
  // itself.
  Store().InitFTS5();
  EXPECT_EQ(logs.Count("[FTS5] full-text search initialized"), 1u);
  // Memories stored before the set-up were indexed too.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM memory_items_fts_docsize"), 26);

  // The 26 index entries include the expired row and the one of agent-b, so visibility still has
  // to be applied when a query runs.
  auto cats = keys(Store().RetrieveMemories(ctx_, Query("cats", 12)).value());
  std::sort(cats.begin(), cats.end());
  EXPECT_EQ(cats, (std::vector<std::string>{"cats", "future", "mine"}));
  // Words are alternatives: "dogs" joins in; lower-case "and" is a term.
  auto either = keys(Store().RetrieveMemories(ctx_, Query("cats and dogs", 12)).value());
  // The three visible cats items plus "dogs".
  EXPECT_EQ(either.size(), 4u);
  // A phrase that is no substring still matches word by word.
  auto words = keys(Store().RetrieveMemories(ctx_, Query("dogs cats")).value());
  // No seeded text contains "dogs cats" in that order, so a substring search would come back empty
  // here.
  EXPECT_EQ(words.size(), 4u);
  // The index follows later writes through its triggers.
  model::MemoryItem newer = memory("birds", "feeds birds");
  ASSERT_TRUE(Store().UpsertMemory(ctx_, newer, std::nullopt, "t").ok());
  EXPECT_EQ(keys(Store().RetrieveMemories(ctx_, Query("birds")).value()),
            std::vector<std::string>{"birds"});
  newer.Summary = "feeds parrots";
  newer.Content = "feeds parrots";
  // The item has no ID, so the upsert finds the row by its key. The index must then drop the old
  // word as well as take in the new one, which the next two checks cover.
  ASSERT_TRUE(Store().UpsertMemory(ctx_, newer, std::nullopt, "t").ok());
  EXPECT_TRUE(Store().RetrieveMemories(ctx_, Query("birds")).value().empty());
  EXPECT_EQ(Store().RetrieveMemories(ctx_, Query("parrots")).value().size(), 1u);

  // Upper-case AND sits between two ORs, which the module refuses: the
  // whole query is then searched as a substring.
  EXPECT_TRUE(Store().RetrieveMemories(ctx_, Query("cats AND dogs")).value().empty());
  ASSERT_TRUE(
      Store().UpsertMemory(ctx_, memory("drinks", "tea AND coffee"), std::nullopt, "t").ok());
  EXPECT_EQ(keys(Store().RetrieveMemories(ctx_, Query("tea AND coffee")).value()),
            std::vector<std::string>{"drinks"});
  // Sanitised, this ends in a bare AND after OR and is refused as well. As a substring it matches
  // nothing, because the stored text is "tea AND coffee".
  EXPECT_TRUE(Store().RetrieveMemories(ctx_, Query("coffee AND")).value().empty());
  EXPECT_EQ(keys(Store().RetrieveMemories(ctx_, Query("coffee")).value()),
            std::vector<std::string>{"drinks"});

  // A second set-up changes nothing.
  Store().InitFTS5();
  // 26 seeded rows plus "birds" and "drinks". Rewriting "birds" replaced its entry, and the
  // repeated set-up did not index anything twice.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM memory_items_fts_docsize"), 28);
}

TEST_F(StoreTest, RecordedUsage) {
  auto a = Store().UpsertMemory(ctx_, memory("a", "a"), std::nullopt, "t").value();
  auto b = Store().UpsertMemory(ctx_, memory("b", "b"), std::nullopt, "t").value();
  // The repeated ID and the zero are dropped, so four IDs make two evidence rows. Recording the
  // same run again adds none, and an empty list is not an error.
  ASSERT_FALSE(Store().RecordMemoryUsage(ctx_, {a.ID, a.ID, 0, b.ID}, 1, 0, "run-1"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM memory_evidence"), 2);
  ASSERT_FALSE(Store().RecordMemoryUsage(ctx_, {a.ID, b.ID}, 1, 0, "run-1"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM memory_evidence"), 2);
  ASSERT_FALSE(Store().RecordMemoryUsage(ctx_, {}, 1, 0, "run-1"));

  // Evidence is recorded under the run and tied to a message later, so a lookup by message finds
  // nothing yet.
  EXPECT_TRUE(Store().ListMemoryUsageByMessage(ctx_, 77).value().empty());
  // An empty run or a zero message is accepted without an error; the call that names both is the
  // one that makes the link.
  ASSERT_FALSE(Store().UpdateMemoryEvidenceMessageIDByRun(ctx_, "", 77));
  ASSERT_FALSE(Store().UpdateMemoryEvidenceMessageIDByRun(ctx_, "run-1", 0));
  ASSERT_FALSE(Store().UpdateMemoryEvidenceMessageIDByRun(ctx_, "run-1", 77));
  auto used = Store().ListMemoryUsageByMessage(ctx_, 77).value();
  EXPECT_EQ(keys(used), (std::vector<std::string>{"a", "b"}));
  auto ev = Store().ListMemoryEvidence(ctx_, a.ID).value();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Relation, "used");
  EXPECT_EQ(ev[0].Source, "retrieval");
  EXPECT_EQ(ev[0].MessageID, 77);

  // UpdateMemory writes the row and a revision, whether or not it exists.
  a.Summary = "changed";
  ASSERT_FALSE(Store().UpdateMemory(ctx_, a, "edited", "user"));
  EXPECT_EQ(Store().GetMemoryByUUID(ctx_, "u", a.UUID).value().Summary, "changed");
  model::MemoryItem ghost = a;
  ghost.ID = 9999;
  ASSERT_FALSE(Store().UpdateMemory(ctx_, ghost, "edited", "user"));
  EXPECT_EQ(Store().ListMemoryRevisions(ctx_, 9999).value().size(), 1u);
}

}  // namespace
}  // namespace norvel::appdb

// "session/search" over a store of 2,000 sessions, its cancels and limits,
// and the thread source through which agents read other chats.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/session.h"
#include "i18n/i18n.h"
#include "server/test_host.h"
#include "store/store.h"
#include "testing/service_fixture.h"

namespace norvel::server {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Counts arrivals and holds them until released.
class Gate {
 public:
  // Adds itself to the count and wakes AwaitArrivals before it waits. With the gate already open
  // the wait returns at once, so the gate then only counts. The timeout's result is ignored: a
  // held task goes on after 60 seconds instead of blocking for good.
  void Arrive() {
    std::unique_lock<std::mutex> lk(mu_);
    arrived_++;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return open_; });
  }
  // Waits for the total since the gate was made; nothing resets the count, so a second round has
  // to ask for a higher number. A failed ASSERT leaves only this function, and the calling test
  // runs on.
  void AwaitArrivals(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(60), [&] { return arrived_ >= n; })) << arrived_;
  }
  // Leaves the gate open for good. Both kinds of waiters share cv_, hence notify_all: waking a
  // single one could pick the wrong kind.
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// Fixture with a data directory of its own for each test, filled by plain SQL before a Harness
// serves from it. send and reply split a call in two, so that a test can act while a search is
// still running.
class Search : public Service {
 protected:
  void SetUp() override {
    Service::SetUp();
    // Opening the store once creates the sessions table the INSERT below relies on. The inner
    // scope closes it again before the rows are written.
    data_ = tempDir();
    { ASSERT_TRUE(store::Store::Open(data_).ok()); }
    // 2,000 sessions: every 20th titled "Trip plan", every 40th (from 1)
    // talking about the harbour, newer ids updated later.
    std::string out = rows(data_ + "/sessions.db", R"(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
      INSERT INTO sessions (id, title, created_at, updated_at, workdir, model, turn_count, config, messages)
      SELECT printf('s_%04d', i),
             CASE WHEN i % 20 = 0 THEN printf('Trip plan %d', i) ELSE printf('Chat %d', i) END,
             i * 1000, i * 1000, '/w', 'm', 1, '{}',
             json_array(json_object('ID', printf('m_%d', i), 'Role', 'user', 'Content',
                        CASE WHEN i % 40 = 1 THEN 'about the harbour walk' ELSE 'nothing special' END))
      FROM n;
      SELECT count(*) FROM sessions;)");
    // The script's last SELECT is its only output. A fatal failure here keeps the test body from
    // running.
    ASSERT_EQ(out, "2000");
  }
  // The harness is a local of the test body, so its server is gone before the directory is
  // removed.
  void TearDown() override {
    fs::remove_all(data_);
    Service::TearDown();
  }

  // Sends a request without waiting for its answer and returns the id to pass to reply. The line
  // feed ends the frame, as the server reads one frame per line.
  int send(Harness& h, const std::string& method, const json& params) {
    int id = nextID_++;
    h.Send(json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).dump() + "\n");
    return id;
  }
  // A frame with both an id and a method is a request of the kernel's own, numbered by a separate
  // counter, so its id may equal ours without being the answer.
  json reply(Harness& h, int id) {
    return h.Await([&](const json& f) { return f.contains("id") && f["id"] == id && !f.contains("method"); });
  }
  // Returns the params of the partial notifications, in order of arrival; an empty requestID takes
  // those of every search. Replies have no method, which value() turns into "".
  static std::vector<json> partials(std::vector<json> frames, const std::string& requestID = "") {
    std::vector<json> out;
    for (auto& f : frames) {
      if (f.value("method", "") != "session/searchPartial") continue;
      if (requestID.empty() || f["params"]["requestId"] == requestID) out.push_back(f["params"]);
    }
    return out;
  }

  std::string data_;
  int nextID_ = 1;
};

TEST_F(Search, PartialResultsComeOnlyWithARequestId) {
  Harness h(true, data_);
  json plain = h.Call("session/search", {{"keyword", "trip PLAN"}});
  // 2,000 / 20 = 100 titles match, whatever their case, and the answer is cut to 50. Session i was
  // updated at i * 1000, so s_2000 comes first.
  ASSERT_EQ(plain["result"]["sessions"].size(), 50u) << plain.dump().substr(0, 300);
  EXPECT_EQ(plain["result"]["sessions"][0]["id"], "s_2000");
  EXPECT_TRUE(partials(h.Drain(200)).empty());

  json streamed = h.Call("session/search", {{"requestId", "r1"}, {"keyword", "Trip"}});
  json result = streamed["result"]["sessions"];
  ASSERT_EQ(result.size(), 50u);
  std::vector<json> batches = partials(h.Drain(200), "r1");
  ASSERT_FALSE(batches.empty());
  // Collects the ids across all batches; insert reports false for a session sent twice.
  std::set<std::string> seen;
  for (const json& b : batches) {
    EXPECT_EQ(b["keyword"], "Trip");
    EXPECT_LE(b["sessions"].size(), 10u);
    for (const auto& s : b["sessions"]) EXPECT_TRUE(seen.insert(s["id"]).second) << s["id"];
  }
  // Whatever the final answer holds must have been streamed before it.
  for (const auto& s : result) {
    EXPECT_TRUE(seen.count(s["id"])) << s["id"];
    EXPECT_FALSE(s.contains("agentStatus"));
    EXPECT_FALSE(s.contains("archivedAt"));
  }

  // messages: a snippet and the matching item
  json harbour = h.Call("session/search", {{"keyword", "HARBOUR"}})["result"]["sessions"];
  // The ids 1, 41, ... 1961 make exactly 50 matches. Their titles are all "Chat i", so only the
  // message text can have matched.
  ASSERT_EQ(harbour.size(), 50u);
  EXPECT_EQ(harbour[0]["id"], "s_1961");
  EXPECT_EQ(harbour[0]["snippet"], "about the harbour walk");
  EXPECT_EQ(harbour[0]["matchItemId"], "m_1961");
  // a blank keyword lists every session, without the limit and without partials
  json all = h.Call("session/search", {{"requestId", "r2"}, {"keyword", "  "}})["result"]["sessions"];
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_TRUE(partials(h.Drain(200), "r2").empty());
}

TEST_F(Search, ACancelBeforeItsSearchHoldsForThirtySeconds) {
  Harness h(true, data_);
  // Shared with the clock function, which the server keeps after this local is gone, and atomic
  // because request tasks read it.
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  h.srv().setSearchClock([offset] { return Clock::now() + std::chrono::seconds(offset->load()); });
  // No search with this id is running, yet the cancel is confirmed and remembered.
  EXPECT_EQ(h.Call("session/search/cancel", {{"requestId", "early"}})["result"], json({{"cancelled", true}}));
  json refused = h.Call("session/search", {{"requestId", "early"}, {"keyword", "Trip"}});
  EXPECT_EQ(refused["error"]["code"], -32602);
  EXPECT_EQ(refused["error"]["message"], "search unavailable");
  EXPECT_TRUE(partials(h.Drain(100)).empty());
  // the remembered cancel is used up
  EXPECT_TRUE(h.Call("session/search", {{"requestId", "early"}, {"keyword", "Trip"}}).contains("result"));

  h.Call("session/search/cancel", {{"requestId", "late"}});
  // Moves the search clock 31 seconds on without sleeping, one past the time a cancel is
  // remembered.
  offset->store(31);
  EXPECT_TRUE(h.Call("session/search", {{"requestId", "late"}, {"keyword", "Trip"}}).contains("result"));

  // at most 128 cancels are remembered
  for (int i = 0; i < 129; i++) h.Call("session/search/cancel", {{"requestId", "c" + std::to_string(i)}});
  // c0 to c127 fill the 128 places and c128 finds none: the older cancels stay and the newest is
  // not kept.
  EXPECT_EQ(h.Call("session/search", {{"requestId", "c0"}, {"keyword", "x"}})["error"]["message"],
            "search unavailable");
  EXPECT_TRUE(h.Call("session/search", {{"requestId", "c128"}, {"keyword", "x"}}).contains("result"));
}

TEST_F(Search, ARunningSearchEndsWhenCancelledOrReplaced) {
  Harness h(true, data_);
  Gate first;
  std::atomic<int> calls{0};
  auto err = std::make_shared<Error>();
  // Holds only the first "held" search after calls was last zero; a later one with the same id
  // passes straight through. The wait ends early when the search's context is cancelled.
  h.srv().setSearchHook([&, err](const std::string& rid, const Context& ctx) {
    if (rid == "held" && calls++ == 0) {
      first.Arrive();
      ctx.WaitFor(std::chrono::seconds(30));
      *err = ctx.Err();
    }
  });
  first.Open();  // arrivals pass at once; the held search waits for its context

  // cancelled by request: an error, no partial
  int a = send(h, "session/search", {{"requestId", "held"}, {"keyword", "Trip"}});
  // The search must be registered before the cancel goes out. Otherwise the cancel would be
  // remembered and the search refused with -32602 instead of ending with -32603.
  first.AwaitArrivals(1);
  EXPECT_EQ(h.Call("session/search/cancel", {{"requestId", "held"}})["result"], json({{"cancelled", true}}));
  json cancelled = reply(h, a);
  EXPECT_EQ(cancelled["error"]["code"], -32603) << cancelled.dump();
  EXPECT_TRUE(err->Is(Canceled()));
  EXPECT_TRUE(partials(h.Drain(200), "held").empty());

  // replaced by a search with the same request id
  calls = 0;
  int b = send(h, "session/search", {{"requestId", "held"}, {"keyword", "Trip"}});
  // The first round's arrival still counts, so this search is number 2.
  first.AwaitArrivals(2);
  json second = h.Call("session/search", {{"requestId", "held"}, {"keyword", "Trip"}});
  EXPECT_EQ(second["result"]["sessions"].size(), 50u);
  EXPECT_EQ(reply(h, b)["error"]["code"], -32603);
  // The hook refers to first and calls, which are destroyed before h.
  h.srv().setSearchHook(nullptr);
}

TEST_F(Search, LengthsAndTheNumberOfRunningSearchesAreLimited) {
  Harness h(true, data_);
  struct Case {
    std::string method;
    json params;
    std::string error;  // empty: accepted
  };
  // Pairs on both sides of each limit: 1,024 characters for a keyword, 128 for a request id. The
  // others are params that are no object, and an id that is empty or no string.
  const Case cases[] = {
      {"session/search", {{"keyword", std::string(1024, 'a')}}, ""},
      {"session/search", {{"keyword", std::string(1025, 'a')}}, "invalid search"},
      {"session/search", {{"requestId", std::string(128, 'r')}, {"keyword", "x"}}, ""},
      {"session/search", {{"requestId", std::string(129, 'r')}, {"keyword", "x"}}, "invalid search"},
      {"session/search", json::array(), "invalid search"},
      {"session/search/cancel", {{"requestId", ""}}, "invalid search request id"},
      {"session/search/cancel", {{"requestId", std::string(129, 'r')}}, "invalid search request id"},
      {"session/search/cancel", {{"requestId", 5}}, "invalid search request id"},
  };
  for (const Case& c : cases) {
    json r = h.Call(c.method, c.params);
    if (c.error.empty()) {
      EXPECT_TRUE(r.contains("result")) << c.method << " " << r.dump().substr(0, 200);
    } else {
      EXPECT_EQ(r["error"]["code"], -32602) << c.method;
      EXPECT_EQ(r["error"]["message"], c.error) << c.method;
    }
  }

  // 128 searches held at once: a 129th is refused, a repeated id is not
  Gate gate;
  // Ignores the context, so even a replaced search stays here until the gate opens. "extra" lacks
  // the prefix and cannot get stuck.
  h.srv().setSearchHook([&](const std::string& rid, const Context&) {
    if (rid.rfind("hold-", 0) == 0) gate.Arrive();
  });
  std::vector<int> held;
  for (int i = 0; i < 128; i++) {
    // Call would wait for an answer that comes only after the gate opens.
    held.push_back(send(h, "session/search", {{"requestId", "hold-" + std::to_string(i)}, {"keyword", "Trip"}}));
  }
  gate.AwaitArrivals(128);
  json extra = h.Call("session/search", {{"requestId", "extra"}, {"keyword", "Trip"}});
  EXPECT_EQ(extra["error"]["message"], "search unavailable");
  int again = send(h, "session/search", {{"requestId", "hold-7"}, {"keyword", "Trip"}});
  // 128 held searches and the repeated hold-7: its arrival shows that it was admitted, and the
  // older one replaced, before any of them goes on.
  gate.AwaitArrivals(129);
  gate.Open();
  int failed = 0;
  // Each error adds 1, so 127 of the held searches must have succeeded.
  for (int id : held) failed += reply(h, id).contains("error");
  EXPECT_EQ(failed, 1);  // the one the repeated id replaced
  EXPECT_EQ(reply(h, again)["result"]["sessions"].size(), 50u);
  h.srv().setSearchHook(nullptr);
}

TEST_F(Search, ShutdownCancelsRunningSearches) {
  Harness h(true, data_);
  Gate entered;
  entered.Open();
  auto err = std::make_shared<Error>();
  h.srv().setSearchHook([&, err](const std::string&, const Context& ctx) {
    entered.Arrive();
    ctx.WaitFor(std::chrono::seconds(30));
    *err = ctx.Err();
  });
  send(h, "session/search", {{"requestId", "r"}, {"keyword", "Trip"}});
  entered.AwaitArrivals(1);
  // Shutdown waits for the request tasks, so the hook has stored its error by then. Had nothing
  // cancelled the search, its wait would have run out after 30 seconds without one.
  h.Stop();
  EXPECT_TRUE(err->Is(Canceled())) << err->Message();
}

class Threads : public Service {};

TEST_F(Threads, OpenStoredArchivedAndDeletedChats) {
  Harness h;
  // The error message below is compared in its English wording.
  i18n::SetLocale("en");
  std::string busy = start(h), archived = start(h), gone = start(h);
  h.Call("session/rename", {{"sessionId", archived}, {"title", "Old plans"}});
  h.Call("session/archive", {{"sessionId", archived}, {"archived", true}});
  h.Call("session/delete", {{"sessionId", gone}});
  fake::Reply slow = fake::chat::Text({"a", "b"});
  // The reply stalls after its first piece, which keeps the turn of busy running until Release.
  slow.stallAfter = 1;
  model_.Enqueue(slow);
  std::string t = turn(h, busy, "hold on");
  // The first delta proves that the turn is under way before Active is checked.
  h.AwaitNotice("item/delta");

  auto threads = h.srv().threadSource();
  auto open = threads->ReadThread(Context::Background(), busy);
  ASSERT_TRUE(open.ok()) << open.error().Message();
  EXPECT_TRUE(open->Active);
  EXPECT_FALSE(open->Archived);
  auto stored = threads->ReadThread(Context::Background(), archived);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_TRUE(stored->Archived);
  EXPECT_FALSE(stored->Active);
  EXPECT_EQ(stored->Title, "Old plans");
  auto missing = threads->ReadThread(Context::Background(), gone);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "Conversation not found (" + gone + "): it may have been deleted");
  // the list holds unarchived chats only, newest first, cut to the limit
  auto list = threads->ListThreads(Context::Background(), 5);
  ASSERT_TRUE(list.ok());
  // Of the three chats one is archived and one deleted, which leaves busy.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, busy);
  i18n::SetLocale("zh-CN");
  model_.Release();
  // Sees the released turn through to its end before the harness goes away.
  completed(h, t);
}

}  // namespace
}  // namespace norvel::server

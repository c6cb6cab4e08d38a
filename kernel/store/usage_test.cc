/*
 * Checks usage recording from the single event up to the finished summary. The writer tests
 * replace the database with a sink in memory that can be blocked, which makes batching and
 * dropping visible. The store tests send events through RecordUsage and rely on Close to get
 * queued ones into the table before anything reads it. The summary tests work with day boundaries
 * in a named time zone, relative to today, and compare each section with totals added up by hand.
 */
#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "sqlite/sqlite.h"
#include "store/test_util.h"
#include "store/usage_writer.h"

namespace norvel::store {
namespace {

// The source is the text before the first double underscore, so "a__b__c" gives "mcp:a". An empty
// prefix, as in "__read", or single underscores only, as in "_x_y", count as builtin.
TEST(Usage, ToolSource) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"files__read", "mcp:files"}, {"a__b__c", "mcp:a"}, {"__read", "builtin"},
      {"read_file", "builtin"},     {"_x_y", "builtin"},  {"", "builtin"},
  };
  for (const Case& tc : cases) EXPECT_EQ(ToolSource(tc.name), tc.want) << tc.name;
}

// A sink that records batch sizes and can be held shut.
struct Sink {
  // Guards the fields below, which the writer's calls and the test's own thread both use.
  std::mutex mu;
  // Signals both ways: to the test that a batch has arrived or been noted, and to a blocked call
  // that hold was cleared.
  std::condition_variable cv;
  std::vector<size_t> sizes;
  bool hold = false;
  bool entered = false;

  // The returned function captures this, so the Sink must outlive the writer; the tests declare it
  // first for that reason.
  UsageWriter::Sink fn() {
    return [this](const std::vector<UsageEvent>& b) {
      std::unique_lock<std::mutex> l(mu);
      entered = true;
      cv.notify_all();
      // Waiting releases mu, so the test can still see entered and clear hold. The size is noted
      // only afterwards, so a blocked batch is not yet in total().
      cv.wait(l, [&] { return !hold; });
      sizes.push_back(b.size());
      cv.notify_all();
    };
  }
  size_t total() {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (size_t s : sizes) n += s;
    return n;
  }
};

// Leaves At at zero, which RecordUsage replaces with the current time.
UsageEvent Event(std::string session = "s") {
  UsageEvent ev;
  ev.SessionID = std::move(session);
  ev.Kind = "model";
  return ev;
}

TEST(UsageWriter, BatchesOf64AndTicks) {
  Sink sink;
  UsageWriter w(sink.fn());
  for (int i = 0; i < 70; i++) w.Record(Event());
  {
    std::unique_lock<std::mutex> l(sink.mu);
    // The remaining six wait for the next tick, which comes within a second.
    sink.cv.wait_for(l, std::chrono::seconds(10), [&] { return sink.sizes.size() >= 2; });
    // 70 events make one full batch of 64 and a rest of 6. If the wait above times out, this
    // comparison is what fails.
    EXPECT_EQ(sink.sizes, (std::vector<size_t>{64, 6}));
  }
  w.Flush();
  EXPECT_EQ(sink.total(), 70u);
}

TEST(UsageWriter, FullQueueDropsWithoutWaiting) {
  Sink sink;
  sink.hold = true;
  // With a tick of an hour, only a full batch can set the sink going during the test, hence
  // exactly 64 events first.
  UsageWriter w(sink.fn(), std::chrono::hours(1));
  for (int i = 0; i < 64; i++) w.Record(Event());
  {
    std::unique_lock<std::mutex> l(sink.mu);
    // The first batch must have left the queue before it is flooded; otherwise its events would
    // take up room and the count of accepted ones would differ.
    sink.cv.wait(l, [&] { return sink.entered; });
  }
  // The writer is stuck on its first batch: the queue takes 4,096 more, and
  // the rest are dropped while the caller goes straight on.
  for (size_t i = 0; i < UsageWriter::kCapacity + 500; i++) w.Record(Event());
  {
    // The sink has to be released before Flush, which needs the blocked batch to finish.
    std::lock_guard<std::mutex> l(sink.mu);
    sink.hold = false;
    sink.cv.notify_all();
  }
  w.Flush();
  // 64 in the blocked batch and 4,096 in the queue make 4,160; the other 500 were dropped.
  EXPECT_EQ(sink.total(), 64u + UsageWriter::kCapacity);
  w.Record(Event());  // after Flush: dropped
  EXPECT_EQ(sink.total(), 64u + UsageWriter::kCapacity);
}

// Counts through a connection of its own, so it sees what is in the database file rather than what
// a Store holds in memory.
int64_t CountEvents(const std::string& dir) {
  auto db = sqlite::Db::Open(dir + "/sessions.db");
  return *(*db)->QueryInt64(bg(), "SELECT count(*) FROM usage_events");
}

// 150 events are two batches of 64 and a rest of 22, so Close must also write a batch that is not
// full. A second Close reports no error.
TEST(UsageStore, CloseWritesWhatCameBefore) {
  TempDir dir;
  auto st = MustOpen(dir.path());
  for (int i = 0; i < 150; i++) st->RecordUsage(Event());
  ASSERT_FALSE(st->Close());
  st->RecordUsage(Event());  // after Close: dropped
  EXPECT_FALSE(st->Close());
  EXPECT_EQ(CountEvents(dir.path()), 150);
}

TEST(UsageStore, ZeroTimeBecomesNow) {
  TempDir dir;
  auto st = MustOpen(dir.path());
  // Taken before recording, so a stored time at or above it shows that the zero was replaced.
  int64_t before = timeutil::UnixMillis();
  st->RecordUsage(Event());
  ASSERT_FALSE(st->Close());
  auto db = sqlite::Db::Open(dir / "sessions.db");
  EXPECT_GE(*(*db)->QueryInt64(bg(), "SELECT at FROM usage_events"), before);
}

// Local midnight n days before today in zone, as Unix ms.
int64_t MidnightDaysAgo(const date::time_zone* zone, int n) {
  auto today = date::floor<date::days>(zone->to_local(std::chrono::system_clock::now()));
  // Whole days are taken off the local date before converting, so the result stays at midnight
  // across clock changes, where multiples of 24 hours would be an hour off.
  auto sys = zone->to_sys(today - date::days(n), date::choose::earliest);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// Repeats the calculation of dayOf, which is local to usage.cc, to give the expected day keys.
std::string DayText(const date::time_zone* zone, int64_t ms) {
  auto local =
      zone->to_local(date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
  return date::format("%F", date::floor<date::days>(local));
}

class UsageSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone with daylight saving time keeps the expected days independent of the machine's
    // own zone.
    zone = date::locate_zone("America/New_York");
    st = MustOpen(dir.path());
  }
  void Save(const Session& s) { ASSERT_FALSE(st->Save(bg(), s)); }
  void Add(UsageEvent ev) { st->RecordUsage(std::move(ev)); }
  // Writes what was recorded and reopens.
  void Flush() {
    // Usage reads only the table, so events still queued would be missing from it; Close writes
    // them out first.
    ASSERT_FALSE(st->Close());
    st = MustOpen(dir.path());
  }
  UsageEvent Model(std::string session, std::string model, int64_t in, int64_t out, int64_t at,
                   bool failed = false) {
    UsageEvent ev;
    ev.At = Time::Millis(at);
    ev.SessionID = std::move(session);
    ev.Kind = "model";
    ev.Model = std::move(model);
    ev.Input = in;
    ev.Output = out;
    // Total is set from the two counts, so the rankings by total can be worked out from the
    // arguments.
    ev.Total = in + out;
    ev.Failed = failed;
    return ev;
  }
  UsageEvent Tool(std::string tool, int64_t at, int64_t ms, bool failed = false,
                  std::string detail = "") {
    UsageEvent ev;
    ev.At = Time::Millis(at);
    // Tool events all belong to s1, so they add no further session to the totals.
    ev.SessionID = "s1";
    ev.Kind = "tool";
    ev.Tool = tool;
    ev.Source = ToolSource(tool);
    ev.Detail = std::move(detail);
    ev.Failed = failed;
    ev.DurationMS = ms;
    return ev;
  }

  const date::time_zone* zone = nullptr;
  TempDir dir;
  // Declared after dir, so it is destroyed first, while the directory object still exists.
  std::unique_ptr<Store> st;
};

TEST_F(UsageSummaryTest, EmptyTable) {
  int64_t since = MidnightDaysAgo(zone, 0);
  auto u = st->Usage(bg(), Time::Millis(since), zone);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  // Zero stands for no events at all.
  EXPECT_EQ(u->FirstAt, 0);
  EXPECT_EQ(u->Since, since);
  ASSERT_EQ(u->Days.size(), 1u);
  EXPECT_EQ(u->Days[0].Day, DayText(zone, since));
  // Sections without rows must come out as empty arrays in the JSON, not as null or left out.
  auto text = json::Marshal(*u);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"models\":[],\"tools\":[],\"skills\":[],\"sessions\":[]"),
            std::string::npos)
      << *text;
}

TEST_F(UsageSummaryTest, Summary) {
  const int64_t since = MidnightDaysAgo(zone, 6);  // a window of 7 days
  const int64_t old = since - 86'400'000;          // before the window
  const int64_t day1 = since + 3'600'000;          // first day of the window
  // One minute into the day four days ago, which is Days[2] in a window that starts six days ago.
  const int64_t day3 = MidnightDaysAgo(zone, 4) + 60'000;
  Save(MakeSession("s1", "First", 1));
  Save(MakeSession("s2", "Second", 1));
  Save(MakeSession("s3", "Gone", 1));

  Add(Model("s1", "old-model", 1000, 1000, old));
  Add(Model("s1", "gpt", 100, 50, day1));
  Add(Model("s1", "gpt", 10, 5, day3, true));
  Add(Model("s2", "claude", 100, 65, day3));
  Add(Model("s3", "claude", 0, 0, day3));
  Add(Model("", "claude", 1, 1, day3));
  Add(Tool("read_file", day1, 10));
  Add(Tool("read_file", day3, 21, true));
  Add(Tool("fs__list", day3, 5));
  Add(Tool("load_skill", day3, 1, false, "pdf"));
  Add(Tool("load_skill", day3, 1, false, "pdf"));
  Add(Tool("load_skill", day3, 1, true, "pdf"));  // failed: no use
  Add(Tool("load_skill", day3, 1, false, ""));    // no name: no use
  Add(Tool("load_skill", day3, 1, false, "excel"));
  Flush();
  // Comes after Flush, so the usage rows of s3 are already in the table and the test shows that
  // they survive the deletion.
  ASSERT_FALSE(st->Delete(bg(), "s3"));

  auto u = st->Usage(bg(), Time::Millis(since), zone);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->FirstAt, old);
  // Input is 100+10+100+0+1 = 211 and output 50+5+65+0+1 = 121. Five model calls include one
  // failure, eight tool calls two. The four sessions are s1, s2, s3 and the empty id; the event
  // before the window is not counted.
  EXPECT_EQ(u->Totals, (UsageTotals{211, 121, 332, 5, 1, 8, 2, 4}));

  ASSERT_EQ(u->Days.size(), 7u);
  for (size_t i = 1; i < u->Days.size(); i++) EXPECT_LT(u->Days[i - 1].Day, u->Days[i].Day);
  EXPECT_EQ(u->Days.front().Day, DayText(zone, since));
  EXPECT_EQ(u->Days.back().Day, DayText(zone, timeutil::UnixMillis()));
  EXPECT_EQ(u->Days[0], (UsageDay{DayText(zone, day1), 100, 50, 1, 1}));
  // 26 hours after the first midnight is within the second day even if the first has 23 or 25
  // hours.
  EXPECT_EQ(u->Days[1], (UsageDay{DayText(zone, since + 86'400'000 + 7'200'000), 0, 0, 0, 0}));
  EXPECT_EQ(u->Days[2], (UsageDay{DayText(zone, day3), 111, 71, 4, 7}));

  ASSERT_EQ(u->Models.size(), 2u);
  // claude leads with 101+66 = 167 tokens against 110+55 = 165 for gpt, although gpt has more
  // input.
  EXPECT_EQ(u->Models[0], (UsageModelRow{"claude", 101, 66, 3, 0}));
  EXPECT_EQ(u->Models[1], (UsageModelRow{"gpt", 110, 55, 2, 1}));

  ASSERT_GE(u->Tools.size(), 3u);
  EXPECT_EQ(u->Tools[0], (UsageToolRow{"load_skill", "builtin", 5, 1, 1}));
  EXPECT_EQ(u->Tools[1], (UsageToolRow{"read_file", "builtin", 2, 1, 15}));
  EXPECT_EQ(u->Tools[2], (UsageToolRow{"fs__list", "mcp:fs", 1, 0, 5}));

  EXPECT_EQ(u->Skills, (std::vector<UsageSkillRow>{{"pdf", 2}, {"excel", 1}}));

  // Equal totals both fit; a deleted session keeps its usage with no title.
  ASSERT_EQ(u->Sessions.size(), 3u);
  // s1 has 150+15 and s2 100+65, both 165. The query sets no order between equal totals, so the
  // ids are compared as a set.
  EXPECT_EQ(u->Sessions[0].Total, 165);
  EXPECT_EQ(u->Sessions[1].Total, 165);
  std::set<std::string> top{u->Sessions[0].SessionID, u->Sessions[1].SessionID};
  EXPECT_EQ(top, (std::set<std::string>{"s1", "s2"}));
  EXPECT_EQ(u->Sessions[2], (UsageSessionRow{"s3", "", 0, 1}));
}

TEST_F(UsageSummaryTest, WindowOfNDays) {
  // A window of n days starts n-1 days back because today counts. The 366 days take in changes to
  // and from daylight saving time, which must neither add nor lose an entry.
  for (int n : {1, 2, 30, 366}) {
    auto u = st->Usage(bg(), Time::Millis(MidnightDaysAgo(zone, n - 1)), zone);
    ASSERT_TRUE(u.ok());
    ASSERT_EQ(u->Days.size(), static_cast<size_t>(n)) << n;
    EXPECT_EQ(u->Days.back().Day, DayText(zone, timeutil::UnixMillis()));
  }
  // The local zone by default.
  EXPECT_TRUE(st->Usage(bg(), Time::Millis(timeutil::UnixMillis())).ok());
}

}  // namespace
}  // namespace norvel::store

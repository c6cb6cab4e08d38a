/*
 * Drives a real Host over a temporary database with scripted channels and a clock that moves only
 * when told, so that minutes of back-off pass at once. HostTest wires these together: plugin
 * stores rows, Sync starts tasks from them, and each attempt makes a FakeChannel that calls
 * script.run with its number. The host works on its own threads, so tests set script.run and the
 * clock's hook before Sync and then poll with waitFor. TearDown stops the host and fails the test
 * if any lock-order report came in.
 */
#include "plugins/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "appdb/appdb.h"
#include "base/sync.h"
#include "plugins/test_bundle.h"

namespace norvel::plugins {
namespace {

using testing::TempTree;

// The value of a result, by value (a range-for over a temporary's value()
// would dangle).
template <class R>
auto val(R r) {
  return std::move(r).value();
}

// The host's clock, moved only by the test and by the fake channels.
class FakeClock : public HostClock {
 public:
  TimePoint Now() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  // Stands in for the back-off pause: records its length, then returns at once with the time moved
  // on. With block_ set it holds until ctx ends and reports the pause as cut short.
  bool Sleep(const Context& ctx, Duration d) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      sleeps_.push_back(d);
    }
    // Called without mu_, so a hook may use this clock. It runs on the connection's task, after
    // the host has published the retrying status and before the next attempt begins.
    if (onSleep) onSleep();
    if (block_) {
      ctx.Wait();
      return false;
    }
    Advance(d);
    return !ctx.Done();
  }
  void Advance(Duration d) {
    std::lock_guard<std::mutex> g(mu_);
    now_ += d;
  }
  std::vector<int64_t> Pauses() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int64_t> out;
    for (Duration d : sleeps_) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
  }
  std::function<void()> onSleep;
  std::atomic<bool> block_{false};

 private:
  std::mutex mu_;
  // Time stands still during an attempt unless the script calls Advance, which is why a plain
  // failure is logged as having taken 0s.
  TimePoint now_{};
  std::vector<Duration> sleeps_;
};

// A channel whose every attempt is scripted by the test.
struct Script {
  // Counts the channels made across all connections and restarts; the value before each increment
  // is the attempt number that run receives, starting at 0.
  std::atomic<int> made{0};
  std::function<Error(int attempt, const Context&, const ChannelDeps&)> run;
};

class FakeChannel : public Channel {
 public:
  FakeChannel(Script* s, int n) : s_(s), n_(n) {}
  std::string ID() const override { return "telegram"; }
  Error Run(const Context& ctx, const ChannelDeps& deps) override { return s_->run(n_, ctx, deps); }

 private:
  Script* s_;
  int n_;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = appdb::Open(dir.path("norvel.db")).value();
    config = std::make_unique<ConfigService>(db.get());
    clock = std::make_shared<FakeClock>();
    // Reports can come from any thread that takes a lock, so they are collected under mu and
    // judged in TearDown.
    lockorder::SetHandler([this](const std::string& what) {
      std::lock_guard<std::mutex> g(mu);
      lockReports.push_back(what);
    });
  }
  void TearDown() override {
    // The tasks call into script, clock and lines. They have to be finished before the fixture's
    // members are destroyed, because mu and lines are declared after host and go first.
    if (host) host->Stop();
    lockorder::SetHandler(nullptr);
    // The streamed front() is evaluated only when the check fails, and then the list is not empty.
    EXPECT_TRUE(lockReports.empty()) << lockReports.front();
  }
  ChannelFactories factories() {
    // The spaces around the name make every test that starts a channel depend on NewHost trimming
    // it, since the manifests name the provider without them.
    return {{" builtin:telegram ", [this] {
               int n = script.made++;
               return std::unique_ptr<Channel>(new FakeChannel(&script, n));
             }}};
  }
  void makeHost() {
    auto h = NewHost(&gateway, config.get(), factories(),
                     {WithHostLogger([this](const std::string& l) {
                        std::lock_guard<std::mutex> g(mu);
                        lines.push_back(l);
                      }),
                      WithHostClock(clock)});
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host = std::move(*h);
  }
  // A telegram plugin with its connections, each with a token when ready.
  model::Plugin plugin(const std::string& name, const std::vector<std::string>& perms,
                       const std::vector<std::pair<std::string, bool>>& conns, bool enabled = true) {
    model::Plugin p;
    p.Name = name;
    p.Source = "local";
    std::string ps;
    for (const auto& x : perms) ps += (ps.empty() ? "\"" : ",\"") + x + "\"";
    // The token is declared as required, so a connection stored without one is not ready and
    // should never be started.
    p.Manifest = model::JSON(R"({"permissions":[)" + ps + R"(],"config":{"bot_token":{"type":"string","required":true,"secret":true}},
        "contributes":{"channels":[{"id":"tg","provider":"builtin:telegram","display_name":"TG"}]}})");
    p.Enabled = enabled;
    // An Error converts to true when something went wrong, so EXPECT_FALSE here, and ASSERT_FALSE
    // around Sync, mean that the call succeeded.
    EXPECT_FALSE(db->CreatePlugin(ctx, p));
    for (const auto& [cname, ready] : conns) {
      model::ChannelConnection c;
      // A predictable id: the connection named main becomes kmain, which the tests pass to
      // RestartConnection and look for in the statuses.
      c.UUID = "k" + cname;
      c.PluginUUID = p.UUID;
      c.Name = cname;
      EXPECT_FALSE(db->CreateChannelConnection(ctx, c));
      if (ready) {
        model::PluginConfig v;
        v.PluginUUID = p.UUID;
        v.ConnectionID = c.UUID;
        v.Key = "bot_token";
        v.Value = "tok-" + cname;
        v.Secret = true;
        EXPECT_FALSE(db->SetPluginConfig(ctx, v));
      }
    }
    return p;
  }
  std::vector<model::Plugin> rows() { return val(db->ListPlugins(ctx)); }
  // Waits until the statuses satisfy pred (they settle on their own).
  bool waitFor(const std::function<bool(const std::vector<ChannelStatus>&)>& pred) {
    // Polls in real time, since the host's tasks run on real threads even though their clock is
    // fake. It gives up after 20000 sleeps of a millisecond, so at least 20 seconds.
    for (int i = 0; i < 20000; i++) {
      if (pred(host->Status())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "statuses never settled";
    return false;
  }
  static bool allIn(const std::vector<ChannelStatus>& ss, std::string_view state, size_t n) {
    // The count must match too; otherwise an empty list would satisfy any state.
    if (ss.size() != n) return false;
    for (const auto& s : ss) {
      if (s.State != state) return false;
    }
    return true;
  }
  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }

  struct NoGateway : Gateway {
    Error Submit(const Context&, const std::string&, const Inbound&, const Observe&) override {
      return Error::New("no gateway in this test");
    }
  } gateway;
  Context ctx;
  TempTree dir;
  std::unique_ptr<appdb::ApplicationStore> db;
  std::unique_ptr<ConfigService> config;
  std::shared_ptr<FakeClock> clock;
  Script script;
  std::unique_ptr<Host> host;
  std::mutex mu;
  std::vector<std::string> lines, lockReports;
};

const std::vector<std::string> kChat = {"network.access", "channel.receive", "channel.send", "secrets.read"};

TEST(FormatDuration, Table) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(formatDuration(seconds(45)), "45s");
  EXPECT_EQ(formatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(formatDuration(seconds(7205)), "2h0m5s");
  // Rounded to the nearest second, halves up: 400 ms falls to 0s, while 1500 ms below becomes 2s.
  EXPECT_EQ(formatDuration(milliseconds(400)), "0s");
  EXPECT_EQ(formatDuration(milliseconds(1500)), "2s");
  EXPECT_EQ(formatDuration(seconds(3600)), "1h0m0s");
}

TEST(NewHost, ProvidersMustBeDeclared) {
  // Makes no channel, which is fine here: NewHost checks only that a factory is set and does not
  // call it.
  auto make = [] { return std::unique_ptr<Channel>(); };
  ChannelFactories five;
  for (const char* p : {"builtin:dingtalk", "builtin:feishu", "builtin:telegram", "builtin:wecom", "builtin:wechat"}) {
    five[p] = make;
  }
  EXPECT_TRUE(NewHost(nullptr, nullptr, five).ok());
  EXPECT_EQ(NewHost(nullptr, nullptr, {{" builtin:irc ", make}}).error().Message(),
            "provider \"builtin:irc\" is not declared in the plugin provider registry");
  EXPECT_EQ(NewHost(nullptr, nullptr, {{"builtin:telegram", nullptr}}).error().Message(),
            "provider \"builtin:telegram\" has a nil channel factory");
}

TEST_F(HostTest, BackoffUntilFailed) {
  makeHost();
  script.run = [](int, const Context&, const ChannelDeps&) { return Error::New("refused"); };
  std::vector<std::pair<std::string, int64_t>> during;
  // Samples the status in the middle of each pause, where it should show retrying and the number
  // of the attempt to come.
  clock->onSleep = [&] {
    auto ss = host->Status();
    if (ss.size() == 1) during.emplace_back(ss[0].State, ss[0].Attempts);
  };
  plugin("Bot", kChat, {{"main", true}});
  ASSERT_FALSE(host->Sync(ctx, rows()));
  waitFor([](const auto& ss) { return allIn(ss, kChannelFailed, 1); });
  // Attempts 0 to 8 make nine channels with eight pauses between them. After 32 seconds the
  // doubling would give 64, which the cap turns into 60, twice.
  EXPECT_EQ(script.made.load(), 9);
  EXPECT_EQ(clock->Pauses(), (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60}));
  auto s = host->Status()[0];
  EXPECT_EQ(s.Attempts, 8);
  EXPECT_EQ(s.LastError, "refused");
  EXPECT_EQ(s.PluginName, "Bot");
  EXPECT_EQ(s.ChannelID, "tg");
  EXPECT_EQ(s.DisplayName, "TG");
  EXPECT_EQ(s.ConnectionID, "kmain");
  ASSERT_EQ(during.size(), 8u);
  for (size_t i = 0; i < during.size(); i++) {
    EXPECT_EQ(during[i].first, "retrying");
    EXPECT_EQ(during[i].second, static_cast<int64_t>(i + 1));
  }
  auto ls = logLines();
  EXPECT_EQ(ls.front(), "channel Bot/main failed after 0s: refused");
  EXPECT_NE(std::find(ls.begin(), ls.end(), "channel Bot/main reconnecting (attempt 8)"), ls.end());
  auto js = json::Marshal(s).value();
  // The fragment fixes the order of the fields as well as their values, and shows that a set error
  // and start time are written out.
  EXPECT_NE(js.find(R"("state":"failed","attempts":8,"last_error":"refused","started_at":")"), std::string::npos) << js;

  // A failed connection is restarted from attempt 0 by RestartConnection and Sync.
  EXPECT_TRUE(host->RestartConnection("nobody", std::chrono::seconds(30)));
  EXPECT_EQ(host->Status().size(), 1u);
  script.run = [](int, const Context& c, const ChannelDeps&) {
    c.Wait();
    return c.Err();
  };
  EXPECT_TRUE(host->RestartConnection("kmain", std::chrono::seconds(30)));
  // The restart only removes the entry. The Sync that follows finds the key absent and starts it
  // with a fresh status, which is why the attempts and the last error are clear again.
  EXPECT_TRUE(host->Status().empty());
  ASSERT_FALSE(host->Sync(ctx, rows()));
  waitFor([](const auto& ss) { return allIn(ss, kChannelRunning, 1); });
  EXPECT_EQ(host->Status()[0].Attempts, 0);
  EXPECT_EQ(host->Status()[0].LastError, "");
}

TEST_F(HostTest, ResetAfterALongRunAndCleanEnd) {
  makeHost();
  script.run = [&](int n, const Context&, const ChannelDeps& deps) -> Error {
    EXPECT_EQ(deps.Config->String(" bot_token "), "tok-main");
    EXPECT_EQ(deps.ConnectionID, "kmain");
    // Attempts 0 to 3 fail at once and pause for 1, 2, 4 and 8 seconds. This one lasts 45 seconds
    // on the fake clock, over the 30 that reset the back-off, so the next pause is 1 again.
    if (n == 4) {
      clock->Advance(std::chrono::seconds(45));
      // The argument holds a format directive of its own, which must come out literally in the log
      // line.
      deps.Log("%s", "bye %s");
      return Error::New("dropped");
    }
    if (n == 5) return Error();  // over for good
    return Error::New("flaky");
  };
  std::vector<std::pair<std::string, int64_t>> during;
  clock->onSleep = [&] { during.emplace_back(host->Status()[0].State, host->Status()[0].Attempts); };
  plugin("Bot", kChat, {{"main", true}});
  ASSERT_FALSE(host->Sync(ctx, rows()));
  waitFor([](const auto& ss) { return allIn(ss, kChannelStopped, 1); });
  EXPECT_EQ(clock->Pauses(), (std::vector<int64_t>{1, 2, 4, 8, 1}));
  EXPECT_EQ(during.back(), (std::pair<std::string, int64_t>{"retrying", 1}));
  auto ls = logLines();
  EXPECT_NE(std::find(ls.begin(), ls.end(), "channel Bot/main ran 45s before failing; resetting backoff"), ls.end());
  EXPECT_NE(std::find(ls.begin(), ls.end(), "[main] bye %s"), ls.end());
  // A clean end stays stopped while it is still desired.
  ASSERT_FALSE(host->Sync(ctx, rows()));
  ASSERT_FALSE(host->Sync(ctx, rows()));
  // Channels 0 to 5 and no more: the stopped entry is still in the host's map, so both extra calls
  // to Sync leave it alone.
  EXPECT_EQ(script.made.load(), 6);
  EXPECT_EQ(host->Status()[0].State, "stopped");
}

TEST_F(HostTest, PanicsAreFailedAttempts) {
  makeHost();
  script.run = [](int n, const Context&, const ChannelDeps&) -> Error {
    if (n % 2 == 0) throw std::runtime_error("boom");
    // Not derived from std::exception, so it reaches the host's catch-all handler. The ninth and
    // last attempt has n = 8, which is even, so the final error is boom.
    throw 7;
  };
  plugin("Bot", kChat, {{"main", true}});
  ASSERT_FALSE(host->Sync(ctx, rows()));
  waitFor([](const auto& ss) { return allIn(ss, kChannelFailed, 1); });
  EXPECT_EQ(host->Status()[0].LastError, "channel panicked: boom");
  EXPECT_EQ(script.made.load(), 9);
}

TEST_F(HostTest, WhatRunsAndSyncTwice) {
  makeHost();
  script.run = [](int, const Context& c, const ChannelDeps&) {
    c.Wait();
    return c.Err();
  };
  // Only two connections should run. The unready one has no token, B lacks secrets.read, C lacks
  // channel.receive, D is disabled, E has no connections, and the last plugin has no manifest.
  plugin("A two", kChat, {{"one", true}, {"two", true}, {"unready", false}});
  plugin("B no secrets", {"network.access", "channel.receive", "channel.send"}, {{"x", true}});
  plugin("C no receive", {"network.access", "channel.send", "secrets.read"}, {{"y", true}});
  plugin("D disabled", kChat, {{"z", true}}, false);
  plugin("E none", kChat, {});
  model::Plugin empty;
  empty.Name = "F empty manifest";
  empty.Enabled = true;
  ASSERT_FALSE(db->CreatePlugin(ctx, empty));
  ASSERT_FALSE(host->Sync(ctx, rows()));
  waitFor([](const auto& ss) { return allIn(ss, kChannelRunning, 2); });
  auto ss = host->Status();
  EXPECT_EQ(ss[0].PluginName, "A two");
  std::set<std::string> conns = {ss[0].ConnectionID, ss[1].ConnectionID};
  EXPECT_EQ(conns, (std::set<std::string>{"kone", "ktwo"}));
  ASSERT_FALSE(host->Sync(ctx, rows()));
  // The second Sync finds both keys already running and makes no new channels.
  EXPECT_EQ(script.made.load(), 2);

  // Disabling ends its connections.
  auto all = rows();
  ASSERT_FALSE(db->SetPluginEnabled(ctx, all[0].UUID, false));
  ASSERT_FALSE(host->Sync(ctx, rows()));
  // Empty at once, because Sync erases the entries itself and does not wait for their tasks to
  // finish.
  EXPECT_TRUE(host->Status().empty());

  // A stored manifest that does not decode fails Sync and changes nothing.
  ASSERT_FALSE(db->SetPluginEnabled(ctx, all[0].UUID, true));
  ASSERT_FALSE(host->Sync(ctx, rows()));
  waitFor([](const auto& ss) { return allIn(ss, kChannelRunning, 2); });
  auto broken = rows();
  broken.back().Manifest = model::JSON("{");
  // Enabled, because the host passes over disabled plugins without decoding their manifests.
  broken.back().Enabled = true;
  EXPECT_EQ(host->Sync(ctx, broken).Message().rfind("parse stored plugin manifest: ", 0), 0u);
  EXPECT_EQ(host->Status().size(), 2u);
}

// A caller that deletes a connection's rows next waits for the old run.
TEST_F(HostTest, RestartConnectionWaitsForTheRunsItEnded) {
  makeHost();
  std::atomic<bool> finished{false};
  script.run = [&](int, const Context& c, const ChannelDeps&) {
    c.Wait();
    // Makes the run outlast its cancellation, so a restart that did not wait would return while
    // finished is still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // still submitting
    finished = true;
    return c.Err();
  };
  plugin("Bot", kChat, {{"main", true}});
  ASSERT_FALSE(host->Sync(ctx, rows()));
  waitFor([](const auto& ss) { return allIn(ss, kChannelRunning, 1); });
  EXPECT_TRUE(host->RestartConnection("kmain", kRestartWait));
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(host->Status().empty());
}

// What an attempt keeps for its connection is the same object in every
// later attempt, and ends only with the connection, before the host lets
// go of it; a stop for shutdown is told apart.
TEST_F(HostTest, WhatAConnectionKeepsOutlivesItsAttempts) {
  std::mutex notesMu;
  std::vector<std::string> notes;  // "made", "same", "ended", "ended for shutdown"
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> g(notesMu);
    notes.push_back(std::move(what));
  };
  auto noted = [&] {
    std::lock_guard<std::mutex> g(notesMu);
    return notes;
  };
  // The probe and the keep own each other. The cycle is broken when the connection ends and the
  // keep lets go of the probe, whose destructor then notes how it ended.
  struct Probe {
    std::shared_ptr<ConnectionKeep> keep;
    std::function<void(std::string)> note;
    ~Probe() {
      if (note) note(keep->ShuttingDown() ? "ended for shutdown" : "ended");
    }
  };
  std::atomic<int> failing{0};  // attempts that fail before one runs on
  makeHost();
  script.run = [&](int, const Context& c, const ChannelDeps& deps) -> Error {
    // Set only if Kept calls the maker, so it tells a first use from an attempt that was handed
    // the existing object.
    bool made = false;
    auto kept = Kept<Probe>(deps, [&] {
      made = true;
      auto p = std::make_shared<Probe>();
      p->keep = deps.Keep;
      p->note = note;
      return p;
    });
    note(made ? "made" : "same");
    // Starting from 2, the first two attempts fail and the third sees 0 and runs on, which gives
    // made, same, same. With 100, all nine attempts fail.
    if (failing-- > 0) return Error::New("dropped");
    c.Wait();
    return c.Err();
  };
  plugin("Bot", kChat, {{"main", true}});
  const std::vector<std::string> threeAttempts = {"made", "same", "same"};
  // One made and eight same for the nine attempts, then ended, because a connection that fails for
  // good lets go of what it keeps without being told to.
  std::vector<std::string> nineFailed = {"made"};
  for (int i = 0; i < 8; i++) nineFailed.push_back("same");
  nineFailed.push_back("ended");

  struct Case {
    const char* name;
    int failing;
    std::vector<std::string> started;  // what the attempts noted
    std::function<void()> end;
    std::string last;  // noted by the end
  };
  // The shut down case has to come last: the host stays marked as shutting down, so any connection
  // started afterwards would note its end as a shutdown.
  const Case cases[] = {
      {"restarted", 2, threeAttempts, [&] { EXPECT_TRUE(host->RestartConnection("kmain", kRestartWait)); }, "ended"},
      {"disabled", 2, threeAttempts,
       [&] {
         std::string uuid = rows()[0].UUID;
         ASSERT_FALSE(db->SetPluginEnabled(ctx, uuid, false));
         ASSERT_FALSE(host->Sync(ctx, rows()));
         // Sync does not wait for the task it cancels, so the fourth note, from the probe's
         // destructor, has to be polled for. The plugin is then enabled again for the next case.
         waitFor([&](const auto&) { return noted().size() == 4; });
         ASSERT_FALSE(db->SetPluginEnabled(ctx, uuid, true));
       },
       "ended"},
      {"failed for good", 100, nineFailed, [] {}, "ended"},
      {"shut down", 2, threeAttempts, [&] { host->Stop(); }, "ended for shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the entry the previous case left, even a failed one, so that Sync starts anew. Waiting
    // for it before the notes are cleared keeps a late ended out of this case.
    EXPECT_TRUE(host->RestartConnection("kmain", kRestartWait));
    {
      std::lock_guard<std::mutex> g(notesMu);
      notes.clear();
    }
    failing = c.failing;
    ASSERT_FALSE(host->Sync(ctx, rows()));
    waitFor([&](const auto&) { return noted().size() >= c.started.size(); });
    EXPECT_EQ(noted(), c.started);
    c.end();
    EXPECT_EQ(noted().back(), c.last);
    // Ending adds one note, 3 + 1 = 4, except where the connection had already ended by itself and
    // its ten notes include the last one.
    EXPECT_EQ(noted().size(), c.started.size() + (c.last == c.started.back() ? 0 : 1));
  }
}

// What an attempt reports of the service shows in its status: trouble as
// retrying with its error (and its failed tries among the attempts),
// working as running; an attempt after a failed one shows that failure
// until it works, and reports of an ended attempt change nothing.
TEST_F(HostTest, AnAttemptsReportsShowInItsStatus) {
  std::mutex reportsMu;
  std::vector<AttemptReport> reports;  // by attempt
  norvel::Event failFirst;
  makeHost();
  script.run = [&](int n, const Context& c, const ChannelDeps& deps) -> Error {
    {
      std::lock_guard<std::mutex> g(reportsMu);
      // Keeps a copy of each attempt's report, so the test can speak for an attempt from outside,
      // even after that attempt has ended.
      reports.push_back(deps.Report);
    }
    // Attempt 0 stays up until the test sets failFirst, so the steps before that all act on a live
    // first attempt.
    if (n == 0 && failFirst.Wait(c)) return Error::New("dropped");
    c.Wait();
    return c.Err();
  };
  auto report = [&](size_t attempt) {
    std::lock_guard<std::mutex> g(reportsMu);
    return reports.at(attempt);
  };
  auto begun = [&] {
    std::lock_guard<std::mutex> g(reportsMu);
    return reports.size();
  };
  plugin("Bot", kChat, {{"main", true}});
  ASSERT_FALSE(host->Sync(ctx, rows()));

  struct Step {
    const char* name;
    std::function<void()> act;
    std::string state, lastError;
    int64_t attempts;
    size_t begun;  // attempts the host began
  };
  // Each step starts from the status the one before it left, so their order matters. Trouble
  // without an error is dropped and the old message stays. After one failed attempt the base is 1,
  // so two failed tries show as 3 attempts, and Working returns the count to 1.
  const Step steps[] = {
      {"begun", [] {}, "running", "", 0, 1},
      {"trouble", [&] { report(0).Trouble(Error::New("poll refused")); }, "retrying",
       "poll refused", 0, 1},
      {"trouble without an error", [&] { report(0).Trouble(Error()); }, "retrying", "poll refused",
       0, 1},
      {"working again", [&] { report(0).Working(); }, "running", "", 0, 1},
      // Tries that fail within the attempt count among its attempts.
      {"retrying", [&] { report(0).Retrying(Error::New("relay down"), 1); }, "retrying",
       "relay down", 1, 1},
      {"retrying again", [&] { report(0).Retrying(Error::New("relay down"), 3); }, "retrying",
       "relay down", 3, 1},
      {"working after the retries", [&] { report(0).Working(); }, "running", "", 0, 1},
      {"failed, the next attempt begun", [&] { failFirst.Set(); }, "retrying", "dropped", 1, 2},
      {"the ended attempt's report", [&] { report(0).Working(); }, "retrying", "dropped", 1, 2},
      {"the ended attempt's retries", [&] { report(0).Retrying(Error::New("late"), 5); },
       "retrying", "dropped", 1, 2},
      {"the next attempt retries", [&] { report(1).Retrying(Error::New("relay down"), 2); },
       "retrying", "relay down", 3, 2},
      {"the next attempt works", [&] { report(1).Working(); }, "running", "", 1, 2},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    st.act();
    // A report changes the status before act returns, so a step that should change nothing is
    // checked against its real outcome on the first poll. The begun count tells a failed attempt
    // in its pause from the next one under way, since both show the same status.
    ASSERT_TRUE(waitFor([&](const auto& ss) {
      return ss.size() == 1 && ss[0].State == st.state && ss[0].LastError == st.lastError &&
             ss[0].Attempts == st.attempts && begun() == st.begun;
    }));
  }
}

TEST_F(HostTest, StopDuringAPause) {
  makeHost();
  // The pause now lasts until the context ends, so only Stop can get the task out of it.
  clock->block_ = true;
  std::atomic<bool> paused{false};
  clock->onSleep = [&] { paused = true; };
  script.run = [](int, const Context&, const ChannelDeps&) { return Error::New("down"); };
  plugin("Bot", kChat, {{"main", true}});
  ASSERT_FALSE(host->Sync(ctx, rows()));
  // Waiting for paused makes sure the task has entered the pause before Stop is called; the
  // retrying status alone is published slightly earlier.
  waitFor([&](const auto& ss) { return paused && allIn(ss, kChannelRetrying, 1); });
  host->Stop();
  EXPECT_TRUE(host->Status().empty());
  // The interrupted pause ends the supervision, so no second attempt is made.
  EXPECT_EQ(script.made.load(), 1);
}

}  // namespace
}  // namespace norvel::plugins

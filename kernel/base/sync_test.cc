/*
 * Exercises contexts, waitable primitives, tasks, timers and lock-rank reporting with GoogleTest,
 * on real threads and real time. Several tests use a flag, a promise or a join to pin down the
 * order in which threads act, and let short timeouts expire to prove that a wait can end. The
 * timer tests share the process-wide timer thread, so a callback left pending would outlive its
 * test. The lock tests install a handler that collects reports and compare its messages with the
 * order in which the locks were taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/timer.h"

namespace norvel {
namespace {

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(grandchild.Err().Is(Canceled()));
  cancelParent();
  cancelGrand();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Millis(20));
  auto [child, cancelChild] = WithCancel(ctx);
  // The child has no deadline of its own, so this returns only because the parent's 20 ms run out
  // and the end is passed down with its reason.
  child.Wait();
  EXPECT_TRUE(child.Err().Is(DeadlineExceeded()));
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
  cancel();
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));  // the first reason stays
  cancelChild();
}

TEST(Context, PastDeadlineIsDoneAtOnceAndChildrenInheritIt) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - Seconds(1));
  EXPECT_TRUE(ctx.Done());
  auto [later, cancel2] = WithTimeout(ctx, Seconds(100));
  EXPECT_TRUE(later.Done());
  EXPECT_TRUE(later.Err().Is(DeadlineExceeded()));
  EXPECT_LE(*later.Deadline(), Clock::now());
  cancel();
  cancel2();
}

TEST(Context, OnDoneRunsOnceAndStopPreventsIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, stopped{0};
  Registration a = ctx.OnDone([&] { ran++; });
  Registration b = ctx.OnDone([&] { stopped++; });
  EXPECT_TRUE(b.Stop());
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(stopped.load(), 0);
  // registering on a done context runs at once
  Registration c = ctx.OnDone([&] { ran++; });
  EXPECT_EQ(ran.load(), 2);
}

TEST(Context, ValuesAndWithoutCancel) {
  static const ContextKey<std::string> kKey{"key"};
  auto [ctx, cancel] = WithCancel(WithValue(Context::Background(), kKey, std::string("v")));
  Context detached = WithoutCancel(ctx);
  cancel();
  ASSERT_NE(detached.Value(kKey), nullptr);
  EXPECT_EQ(*detached.Value(kKey), "v");
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(Context::Background().Value(kKey), nullptr);
}

// Destroying a Registration must block while its callback runs on another thread, so that what the
// callback captured may be destroyed afterwards. Each round starts the destruction once the
// callback has entered its 2 ms sleep; an early return would find flag still false.
TEST(Context, RegistrationWaitsForARunningCallback) {
  for (int i = 0; i < 50; i++) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> inside{false};
    auto reg = std::make_unique<Registration>(ctx.OnDone([&inside, flag] {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      flag->store(true);
    }));
    std::thread t([c = cancel] { c(); });
    while (!inside) std::this_thread::yield();
    reg.reset();  // must not return while the callback still runs
    EXPECT_TRUE(flag->load());
    t.join();
  }
}

// Set may come before some of the tasks have begun to wait. They still count, because the event
// stays set and a later Wait returns true at once, so the result is 4 in either order.
TEST(Sync, EventWakesEveryWaiterAndHonoursContext) {
  Event ev;
  std::atomic<int> woke{0};
  TaskGroup g;
  for (int i = 0; i < 4; i++) g.Spawn("w", [&] {
      if (ev.Wait(Context::Background())) woke++;
    });
  ev.Set();
  g.Wait();
  EXPECT_EQ(woke.load(), 4);

  Event never;
  auto [ctx, cancel] = WithTimeout(Context::Background(), Millis(10));
  EXPECT_FALSE(never.Wait(ctx));
  cancel();
}

TEST(Sync, SignalHoldsOneNotification) {
  Signal s;
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());
  auto [ctx, cancel] = WithTimeout(Context::Background(), Millis(5));
  EXPECT_FALSE(s.Wait(ctx));
  cancel();
}

TEST(Sync, HandOffQueueWaitsForTheTaker) {
  BoundedQueue<int> q(0);
  std::atomic<bool> pushed{false};
  Task t = Spawn("push", [&] {
    EXPECT_TRUE(q.Push(Context::Background(), 1));
    pushed = true;
  });
  // Gives the pusher time to reach its second wait, where it needs taken_ to reach its ticket, 1.
  // If it starts late the next check still holds, since pushed is set only after Push returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(pushed.load());  // nobody took it yet
  EXPECT_EQ(q.Pop(Context::Background()), 1);
  t.Join();
  EXPECT_TRUE(pushed.load());

  // a cancelled push withdraws its element
  auto [ctx, cancel] = WithTimeout(Context::Background(), Millis(5));
  // This push gets ticket 2 while taken_ stays at 1. When the 5 ms run out it removes its own
  // element, so TryPop finds the queue empty.
  EXPECT_FALSE(q.Push(ctx, 2));
  EXPECT_FALSE(q.TryPop());
  cancel();
  q.Close();
  EXPECT_FALSE(q.Pop(Context::Background()));
}

TEST(Sync, BufferedQueueKeepsOrderAndDrainsAfterClose) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_FALSE(q.TryPush(4));
  q.Close();
  EXPECT_EQ(q.Pop(Context::Background()), 1);
  EXPECT_EQ(q.Pop(Context::Background()), 2);
  EXPECT_EQ(q.Pop(Context::Background()), 3);
  // Close discards nothing, so the three pops before this one succeed. This one finds the queue
  // both empty and closed and returns nullopt instead of waiting.
  EXPECT_FALSE(q.Pop(Context::Background()));
}

TEST(Tasks, GroupJoinsEverythingAndThreadsAreReused) {
  std::atomic<int> n{0};
  {
    TaskGroup g;
    for (int i = 0; i < 200; i++) g.Spawn("t", [&] { n++; });
  }
  EXPECT_EQ(n.load(), 200);
  Task t = Spawn("one", [&] { n++; });
  t.Join();
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(n.load(), 201);
}

TEST(Timer, StopPreventsAndStartReplaces) {
  // The timer thread is held in a callback while both starts happen, so the
  // replaced callback is due but cannot have run; a later sentinel shows
  // when everything due before it is done.
  std::promise<void> release, blocked, sentinel;
  std::future<void> released = release.get_future();
  timers::Schedule(Clock::now(), [&] {
    blocked.set_value();
    released.wait();
  });
  blocked.get_future().wait();
  std::atomic<int> fired{0};
  Timer t;
  t.Start(Millis(0), [&] { fired += 1; });
  // Start first cancels the pending callback that would add 1, so fired ends at 10; it would be 11
  // if both ran.
  t.Start(Millis(0), [&] { fired += 10; });
  // Equal times fire in the order of their ids, so a sentinel scheduled last stays behind the
  // callback even when the clock has not advanced between the calls.
  timers::Schedule(Clock::now(), [&] { sentinel.set_value(); });
  release.set_value();
  sentinel.get_future().wait();
  EXPECT_EQ(fired.load(), 10);
  t.Start(Seconds(10), [&] { fired += 100; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(fired.load(), 10);
}

TEST(Timer, FireInTheirOrderWhateverTheOrderTheyWereScheduledIn) {
  // A far timer scheduled first, or an earlier one cancelled, holds back
  // none of the near ones.
  std::mutex mu;
  std::vector<char> order;
  std::promise<void> last;
  auto note = [&](char c) {
    std::lock_guard<std::mutex> g(mu);
    order.push_back(c);
  };
  // One base and wide gaps, so a test thread kept off the processor for a
  // while still cancels in time and schedules before anything is due.
  TimePoint t0 = Clock::now();
  uint64_t far = timers::Schedule(t0 + Seconds(60), [&] { note('F'); });
  uint64_t gone = timers::Schedule(t0 + Millis(500), [&] { note('X'); });
  EXPECT_TRUE(timers::Cancel(gone));
  timers::Schedule(t0 + Millis(1400), [&] {
    note('C');
    last.set_value();
  });
  timers::Schedule(t0 + Millis(1200), [&] { note('B'); });
  timers::Schedule(t0 + Millis(1000), [&] { note('A'); });
  // The limit of 20 seconds lies well below the 60 of the far timer, so a timer thread that slept
  // on until that one would fail here. C is due last and records itself before it sets the
  // promise, so order is complete after the wait.
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(timers::Cancel(far));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(std::string(order.begin(), order.end()), "ABC");
}

TEST(LockOrder, InversionIsReported) {
#ifdef NORVEL_TSAN
  GTEST_SKIP() << "the inverted locks would be reported by the sanitizer itself";
#endif
  std::vector<std::string> reports;
  lockorder::SetHandler([&](const std::string& what) { reports.push_back(what); });
  Mutex outer(kRankAgentRun, "outer"), inner(kRankAgentState, "inner");
  {
    MutexLock a(outer);
    MutexLock b(inner);
  }
  EXPECT_TRUE(reports.empty());
  {
    MutexLock b(inner);
    MutexLock a(outer);
  }
  // a try never waits, so it is not an inversion; what it holds still counts
  {
    MutexLock b(inner);
    ASSERT_TRUE(outer.try_lock());
    outer.unlock();
  }
  {
    ASSERT_TRUE(inner.try_lock());
    // Although inner came from a try, it counts as held, so this blocking lock gives the second of
    // the two reports.
    MutexLock a(outer);
    inner.unlock();
  }
  // The handler captures reports by reference, so it is removed before that vector goes out of
  // scope.
  lockorder::SetHandler(nullptr);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "outer taken while holding inner");
  EXPECT_EQ(reports[1], "outer taken while holding inner");
}

// The chains base/lock_ranks.h names, as the kernel takes them: each runs
// through unreported, and each of its steps taken the other way round is
// reported.
TEST(LockOrder, TheKernelsChainsFollowTheTable) {
#ifdef NORVEL_TSAN
  GTEST_SKIP() << "the inverted locks would be reported by the sanitizer itself";
#endif
  struct Chain {
    const char* name;
    std::vector<LockRank> ranks;
  };
  const Chain chains[] = {
      {"request", {kRankSessionTitle, kRankLifecycle, kRankSubmission, kRankSess, kRankWrite}},
      {"session",
       {kRankAgentRun, kRankAgentPersist, kRankAgentPolicy, kRankAgentSave, kRankAgentCodeTrace,
        kRankAgentGoal, kRankAgentState}},
      {"turn", {kRankAgentRun, kRankSubmission, kRankSess}},
      {"sub-agent", {kRankAgentRun, kRankLifecycle, kRankSess}},
      {"sub-agent checkpoint", {kRankAgentRun, kRankLifecycle, kRankAgentPersist, kRankAgentSave}},
      {"input", {kRankSessionSubmission, kRankSubmission, kRankSess, kRankAgentState}},
      {"input goal", {kRankSessionSubmission, kRankAgentGoal}},
      {"channel", {kRankAgentRun, kRankChannelEmitter, kRankChannelReply, kRankWecomStream}},
      {"channel unanswered", {kRankAgentRun, kRankChannelEmitter, kRankChannelUnanswered}},
      {"goal stop", {kRankAgentGoal, kRankCollab}},
      {"plugins", {kRankHost, kRankChannelStatus}},
      {"output", {kRankWrite, kRankOutbound}},
  };
  std::vector<std::string> reports;
  lockorder::SetHandler([&](const std::string& what) { reports.push_back(what); });
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Mutex>> mus;
    for (LockRank r : c.ranks) mus.push_back(std::make_unique<Mutex>(r, "link"));
    {
      // Takes the whole chain, so each lock is checked with all the outer ones held, then releases
      // from the innermost outwards. The explicit loop is needed because std::vector does not
      // promise the order in which it destroys its elements.
      std::vector<std::unique_ptr<MutexLock>> held;
      for (auto& mu : mus) held.push_back(std::make_unique<MutexLock>(*mu));
      while (!held.empty()) held.pop_back();
    }
    EXPECT_EQ(reports, std::vector<std::string>{});
    reports.clear();
    // Each neighbouring pair is taken inner first on fresh mutexes, so a chain of five ranks gives
    // four reports, one per step. Checking the pairs apart lets i name the link that lost its
    // order.
    for (size_t i = 1; i < c.ranks.size(); ++i) {
      Mutex first(c.ranks[i - 1], "first"), second(c.ranks[i], "second");
      {
        MutexLock b(second);
        MutexLock a(first);
      }
      EXPECT_EQ(reports, std::vector<std::string>{"first taken while holding second"})
          << "step " << i;
      reports.clear();
    }
  }
  lockorder::SetHandler(nullptr);
}

}  // namespace
}  // namespace norvel

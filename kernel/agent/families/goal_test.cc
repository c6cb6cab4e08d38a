// The persistent goal: its rules, the tools, budget accounting with the goal
// clock moved by hand, and the hidden goal context of each turn.
#include <gtest/gtest.h>

#include <map>

#include "agent/test_support.h"
#include "i18n/i18n.h"
#include "sqlite/sqlite.h"

namespace norvel::agent {
namespace {

// A goal clock that moves only when told; due timers fire on Advance.
class ManualClock {
 public:
  // The returned functions point back at this object, so it has to outlive the session that uses
  // them.
  GoalClock Clock() {
    GoalClock c;
    c.Now = [this] {
      std::lock_guard<std::mutex> g(mu_);
      return now_;
    };
    // Files the callback under a fresh id with its due time. The returned cancel function erases
    // that id; if the timer has already fired there is nothing to erase, so it neither fails nor
    // waits.
    c.After = [this](Duration d, std::function<void()> fire) -> std::function<void()> {
      std::lock_guard<std::mutex> g(mu_);
      uint64_t id = ++next_;
      timers_[id] = {now_ + d, std::move(fire)};
      return [this, id] {
        std::lock_guard<std::mutex> g(mu_);
        timers_.erase(id);
      };
    };
    return c;
  }
  // Moves the time and takes out the due timers under the lock, but calls them after it. A fired
  // goal timer asks Now for the time, which takes the same mutex and would lock up.
  void Advance(Duration d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> g(mu_);
      now_ += d;
      for (auto it = timers_.begin(); it != timers_.end();) {
        // A timer due exactly now fires: a 60 s budget runs out at 59 s plus 1 s.
        if (it->second.first <= now_) {
          due.push_back(std::move(it->second.second));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Runs on the caller's thread in the order the timers were armed, so their effects are visible
    // when Advance returns.
    for (auto& f : due) f();
  }
  // Counts timers that have neither fired nor been cancelled.
  size_t Armed() {
    std::lock_guard<std::mutex> g(mu_);
    return timers_.size();
  }

 private:
  // Needed because a turn may run on a task of its own while the test moves the clock.
  std::mutex mu_;
  TimePoint now_ = TimePoint() + std::chrono::hours(1);
  uint64_t next_ = 0;
  std::map<uint64_t, std::pair<TimePoint, std::function<void()>>> timers_;
};

// Has no usage chunk, which leads the session into unknownGoalUsage.
fake::Reply textWithoutUsage(std::string_view text) {
  return fake::chat::Stream({fake::chat::TextChunk(text), fake::chat::FinishChunk("stop")});
}

class GoalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare the Chinese messages, so the locale is fixed first.
    i18n::SetLocale("zh-CN");
    h.OpenStore();
    auto p = h.Params();
    // The goal tools do not depend on this list: call finds them although only read_file is named.
    p.EnabledBuiltins = {"read_file"};
    s = h.Open(p, {WithGoalClock(clock.Clock())});
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Checkpoint());  // the goal's row needs the session's
  }
  // Runs a tool's handler directly, outside a turn, so no goal clock runs and nothing is charged.
  // An unknown name comes back as an error output.
  tools::ToolOutput call(const std::string& name, std::string_view args) {
    auto [tool, found] = SessionTestPeer::Registry(*s).Get(name);
    if (!found) return Error::New("missing " + name);
    tools::Env env;
    return tool.Handler(Context::Background(), args, env);
  }
  Goal stored() {
    auto g = s->Goal();
    EXPECT_TRUE(g.ok() && *g);
    // EXPECT does not stop the test, so this return keeps an absent goal from being dereferenced.
    if (!g.ok() || !*g) return Goal();
    // What the session shows is what the database holds, with the time
    // of a running turn added.
    Goal held;
    EXPECT_FALSE(h.db->State(Context::Background(), s->ID(), store::kStateGoal, held));
    EXPECT_GE((*g)->elapsedMs, held.elapsedMs);
    // Levelled so that the comparison below covers the other members exactly.
    held.elapsedMs = (*g)->elapsedMs;
    EXPECT_EQ(**g, held);
    return **g;
  }
  // Creates the goal by the normal rules and reaches another status through a user update. Such a
  // goal is at revision 2 with "because" as evidence, an active one at revision 1 with none.
  Goal make(std::string status) {
    Goal g;
    g.objective = "ship";
    g.acceptance = "tests pass";
    auto r = s->SetGoal(g);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (status != "active") {
      GoalUpdate u;
      u.status = status;
      u.evidence = "because";
      EXPECT_TRUE(s->UpdateGoal(u, true).ok());
    }
    return stored();
  }

  ManualClock clock;
  AgentHarness h;
  std::shared_ptr<Session> s;
};

TEST(GoalPlan, StepsAreChecked) {
  i18n::SetLocale("zh-CN");
  auto steps = [](size_t n, std::string status = "pending") {
    return std::vector<GoalStep>(n, GoalStep{"do", std::move(status)});
  };
  std::vector<GoalStep> two = steps(2, "in_progress");
  std::vector<GoalStep> hundred = steps(100);
  // Exactly 100 steps with one in progress sits at both limits and must pass.
  hundred[50].status = "in_progress";
  struct Case {
    std::vector<GoalStep> plan;
    std::string error;
  } cases[] = {
      {steps(101), "计划最多包含 100 个步骤"},
      {{{"ok", "pending"}, {"  ", "bogus"}}, "计划步骤不能为空"},
      {{{"ok", "Pending"}}, "计划步骤状态无效"},
      {two, "同一时刻只能有一个进行中的计划步骤"},
      {hundred, ""},
      {{}, ""},
  };
  // An accepted plan gives an error without text, so "" stands for success.
  for (const auto& c : cases) EXPECT_EQ(validateSteps(c.plan).Message(), c.error);
}

TEST_F(GoalTest, CreatingAGoal) {
  // Shows two things at once: empty arguments are accepted, and a missing goal reads as null.
  EXPECT_EQ(call("get_goal", "").text, "null");
  EXPECT_EQ(call("create_goal", R"({"objective":" ","acceptance":"a"})").error.Message(),
            "必须填写目标与验收条件");
  EXPECT_EQ(call("create_goal", R"({"objective":"o","acceptance":"a","tokenBudget":-1})").error.Message(),
            "预算不能为负数");
  // Only the presence of an error is checked here, not the decoder's wording.
  EXPECT_EQ(call("create_goal", R"({"objective":"o","acceptance":"a","steps":"x"})").error.Message().empty(),
            false);
  // Members the caller may not set are ignored.
  auto out = call("create_goal", R"({"objective":" o ","acceptance":"a","status":"complete","tokensUsed":500,)"
                                 R"("revision":9,"evidence":"e","timeBudgetMs":5})");
  ASSERT_FALSE(out.error) << out.error.Message();
  // Compared as a whole, so member order and written defaults count. The objective keeps its
  // spaces, since setGoal tests for blank text but does not trim.
  EXPECT_EQ(out.text,
            R"({"objective":" o ","acceptance":"a","status":"active","steps":[],"evidence":"","tokenBudget":0,)"
            R"("timeBudgetMs":5,"usageIncomplete":false,"tokensUsed":0,"elapsedMs":0,"revision":1})");
  EXPECT_EQ(call("get_goal", "{}").text, out.text);

  // StoreGoal puts each status in directly; budget_exhausted could not be reached through
  // UpdateGoal.
  for (std::string status : {"active", "paused", "blocked", "budget_exhausted"}) {
    Goal g = stored();
    g.status = status;
    ASSERT_FALSE(SessionTestPeer::StoreGoal(*s, g));
    EXPECT_EQ(call("create_goal", R"({"objective":"n","acceptance":"a"})").error.Message(),
              "请先完成或更新现有目标")
        << status;
  }
  Goal done = stored();
  done.status = "complete";
  // Shows that the next goal starts again at 1 instead of counting on from 7.
  done.revision = 7;
  ASSERT_FALSE(SessionTestPeer::StoreGoal(*s, done));
  ASSERT_FALSE(call("create_goal", R"({"objective":"next","acceptance":"a"})").error);
  EXPECT_EQ(stored().objective, "next");
  EXPECT_EQ(stored().revision, 1);
}

// Two session objects of one chat (one being replaced by the other, say):
// what either stores, the other shows.
TEST_F(GoalTest, AnotherObjectOfTheChatSeesEveryChange) {
  EXPECT_TRUE(s->Goal().ok() && !*s->Goal());  // read, and none kept
  auto other = Session::Load(Context::Background(), *h.db, s->ID(), StaticKey("test-key"),
                             std::nullopt, {WithScratchRoot(h.scratch)});
  ASSERT_TRUE(other.ok()) << other.error().Message();
  (*other)->SetPersistence(h.db.get());
  Goal g;
  g.objective = "ship";
  g.acceptance = "tests pass";
  ASSERT_TRUE((*other)->SetGoal(g).ok());
  // This session had remembered that there was no goal. The other object's write moved the shared
  // write count, so storedGoal reads again.
  EXPECT_EQ(stored().objective, "ship");
  GoalUpdate u;
  u.status = "paused";
  u.evidence = "later";
  ASSERT_TRUE(s->UpdateGoal(u, true).ok());
  // The other direction: the second object holds the copy from its own SetGoal and must drop it
  // after the pause.
  auto seen = (*other)->Goal();
  ASSERT_TRUE(seen.ok() && *seen);
  EXPECT_EQ((*seen)->status, "paused");
  EXPECT_EQ((*seen)->evidence, "later");
  (*other)->Close();
}

// A change the database refuses is not shown: the goal stays as stored.
TEST_F(GoalTest, ARefusedChangeLeavesTheStoredGoal) {
  make("active");
  // A second connection to the same file sets the trigger, past the session's own database object.
  auto other = sqlite::Db::Open(h.db->Path());
  ASSERT_TRUE(other.ok());
  // The goal's row exists already, so the next write is an update and gets aborted.
  ASSERT_FALSE((*other)->Exec(Context::Background(),
                              "CREATE TRIGGER refuse BEFORE UPDATE ON work_state "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_FALSE(call("update_goal", R"({"evidence":"lost"})").error.Message().empty());
  // putGoal dropped its copy when the write failed, so this comes from the database and not from
  // the lost change.
  EXPECT_EQ(stored().evidence, "");
  EXPECT_EQ(stored().revision, 1);
  ASSERT_FALSE((*other)->Exec(Context::Background(), "DROP TRIGGER refuse"));
  ASSERT_FALSE(call("update_goal", R"({"evidence":"kept"})").error);
  EXPECT_EQ(stored().evidence, "kept");
}

TEST_F(GoalTest, TheModelAndTheUserChangeTheGoal) {
  EXPECT_EQ(call("update_goal", R"({"status":"blocked"})").error.Message(), "还没有设置目标");
  make("active");
  // All cases start from the same active goal at revision 1; a refusal works on a copy, so one
  // case cannot disturb the next.
  struct Case {
    std::string args;
    std::string error;
  } modelRefusals[] = {
      {R"({"tokenBudget":100})", "只有用户可以恢复目标或调整预算"},
      {R"({"timeBudgetMs":100})", "只有用户可以恢复目标或调整预算"},
      {R"({"status":"active"})", "只有用户可以恢复目标或调整预算"},
      {R"({"status":"done"})", "目标状态无效"},
      {R"({"status":"complete","evidence":"  "})", "完成目标需要提供对应验收条件的验证记录"},
      {R"({"status":"complete","evidence":"ok","steps":[{"text":"a","status":"pending"}]})", "必须完成全部计划步骤"},
      {R"({"steps":[{"text":"a","status":"in_progress"},{"text":"b","status":"in_progress"}]})",
       "同一时刻只能有一个进行中的计划步骤"},
  };
  for (const auto& c : modelRefusals) {
    EXPECT_EQ(call("update_goal", c.args).error.Message(), c.error) << c.args;
  }
  EXPECT_EQ(stored().revision, 1);  // refusals change nothing

  // No status is given, so the goal stays active while steps and evidence change; the evidence is
  // trimmed.
  auto ok = call("update_goal", R"({"steps":[{"text":"a","status":"completed"}],"evidence":"  seen  "})");
  ASSERT_FALSE(ok.error) << ok.error.Message();
  EXPECT_EQ(stored().evidence, "seen");
  EXPECT_EQ(stored().revision, 2);
  ASSERT_FALSE(call("update_goal", R"({"status":"blocked"})").error);
  // The model blocked the goal itself in the line before and can no longer change it.
  EXPECT_EQ(call("update_goal", R"({"evidence":"x"})").error.Message(), "模型只能更新进行中的目标");

  // The user resumes and changes budgets; an exhausted budget must grow
  // first (in the same update).
  Goal g = stored();
  // Stored directly to stand exactly at the limit, 100 of 100, which already counts as spent.
  g.tokenBudget = 100;
  g.tokensUsed = 100;
  ASSERT_FALSE(SessionTestPeer::StoreGoal(*s, g));
  GoalUpdate resume;
  resume.status = "active";
  EXPECT_EQ(s->UpdateGoal(resume, true).error().Message(), "请先增加已用尽的预算再继续");
  resume.tokenBudget = -5;
  EXPECT_EQ(s->UpdateGoal(resume, true).error().Message(), "Token 预算无效");
  resume.tokenBudget.reset();
  resume.timeBudgetMs = -5;
  EXPECT_EQ(s->UpdateGoal(resume, true).error().Message(), "时间预算无效");
  resume.timeBudgetMs.reset();
  // 200 is applied before the spent check, so the same update can raise the budget and resume.
  resume.tokenBudget = 200;
  auto resumed = s->UpdateGoal(resume, true);
  ASSERT_TRUE(resumed.ok()) << resumed.error().Message();
  EXPECT_EQ(resumed->status, "active");
  g = stored();
  g.usageIncomplete = true;
  g.status = "paused";
  ASSERT_FALSE(SessionTestPeer::StoreGoal(*s, g));
  // The stored budget of 200 remains, and a token budget with incomplete usage cannot be resumed.
  resume.tokenBudget.reset();
  EXPECT_EQ(s->UpdateGoal(resume, true).error().Message(), "上游 Token 用量不完整，无法执行 Token 预算限制");
  GoalUpdate done;
  done.status = "complete";
  // The evidence "seen" is still stored, so the evidence rule passes and the open step is what
  // refuses.
  done.steps = std::vector<GoalStep>{{"a", "pending"}};
  EXPECT_EQ(s->UpdateGoal(done, true).error().Message(), "必须完成全部计划步骤");
}

TEST_F(GoalTest, TokensAreChargedUntilTheBudgetRunsOut) {
  Goal g;
  g.objective = "o";
  g.acceptance = "a";
  g.tokenBudget = 40;
  ASSERT_TRUE(s->SetGoal(g).ok());
  // 25 tokens, then 25 more exhaust the budget and end the turn.
  h.server.Enqueue(ToolCallReply("c1", "get_goal", "{}"));
  h.server.Enqueue(ToolCallReply("c2", "get_goal", "{}"));
  // Must stay unsent: after the second sample 50 tokens stand against 40, and only two requests
  // are counted below.
  h.server.Enqueue(fake::chat::Text({"never"}));
  auto em = h.Run("work");
  auto done = em->Turns("turn/completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Error, "目标预算已用尽，请调整预算后继续");
  Goal after = stored();
  EXPECT_EQ(after.status, "budget_exhausted");
  EXPECT_EQ(after.tokensUsed, 50);
  EXPECT_EQ(h.server.RequestCount(), 2u);
  EXPECT_TRUE(IsGoalBudgetError(goalBudgetError()));
  // Same text but no sentinel as its cause, so it must not count as a budget error.
  EXPECT_FALSE(IsGoalBudgetError(Error::New(goalBudgetError().Message())));
}

TEST_F(GoalTest, TheTimeBudgetCountsOnlyTurnTime) {
  Goal g;
  g.objective = "o";
  g.acceptance = "a";
  g.timeBudgetMs = 60000;
  ASSERT_TRUE(s->SetGoal(g).ok());
  // Between turns nothing is charged and no timer runs.
  clock.Advance(std::chrono::minutes(10));
  EXPECT_EQ(stored().elapsedMs, 0);
  // Outside a turn no cancel hook is set, and without one no timer is armed.
  EXPECT_EQ(clock.Armed(), 0u);

  fake::Reply slow = fake::chat::Text({"late"});
  // Holds the answer back so that the turn stays open while the clock is moved by hand.
  slow.stallBeforeHead = true;
  h.server.Enqueue(slow);
  std::shared_ptr<FakeEmitter> em = std::make_shared<FakeEmitter>();
  // h.Run blocks until the turn ends, so it runs on a task of its own.
  Task turn = Spawn("turn", [&] { h.Run("work", "", em); });
  // Once the request has arrived the turn is under way, so the timer can be checked without a
  // race.
  ASSERT_TRUE(h.server.WaitForRequests(1, Seconds(30)));
  EXPECT_EQ(clock.Armed(), 1u);
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(stored().elapsedMs, 59000);  // the running time shows
  // Reaches 60 s: the timer fires on this thread, marks the goal and cancels the turn, so Join
  // returns although the server has not answered.
  clock.Advance(std::chrono::seconds(1));
  turn.Join();
  auto done = em->Turns("turn/completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Error, "目标预算已用尽，请调整预算后继续");
  Goal after = stored();
  EXPECT_EQ(after.status, "budget_exhausted");
  // The timer folded in the whole span and cleared the tick, so nothing is charged twice.
  EXPECT_EQ(after.elapsedMs, 60000);
  EXPECT_EQ(clock.Armed(), 0u);
  h.server.Release();
}

TEST_F(GoalTest, UsageThatIsNotReported) {
  Goal g;
  g.objective = "o";
  g.acceptance = "a";
  g.tokenBudget = 1000;
  ASSERT_TRUE(s->SetGoal(g).ok());
  // A tool call whose sample reported nothing: the turn stops before the tools.
  std::vector<std::string> pieces = fake::chat::ToolCallPieces(0, "c1", "get_goal", "{}", 1);
  pieces.push_back(fake::chat::FinishChunk("tool_calls"));
  h.server.Enqueue(fake::chat::Stream(pieces));
  auto em = h.Run("work");
  // The pause goes through the cancel hook, so the turn reports an interruption and not a spent
  // budget.
  EXPECT_EQ(em->Turns("turn/completed")[0].Error, "已中断");
  Goal after = stored();
  EXPECT_TRUE(after.usageIncomplete);
  EXPECT_EQ(after.status, "paused");
  EXPECT_EQ(after.evidence,
            "The provider did not report token usage. Review usage before continuing without a token budget.");

  // Without a token budget the goal stays active (and ends up blocked when
  // the model makes no progress).
  Goal done = after;
  // Stored as complete because SetGoal replaces no other kind of goal.
  done.status = "complete";
  ASSERT_FALSE(SessionTestPeer::StoreGoal(*s, done));
  Goal open;
  open.objective = "o2";
  open.acceptance = "a";
  ASSERT_TRUE(s->SetGoal(open).ok());
  // One reply for the turn's first sample and one for each of two continuations. With the request
  // of the first turn that makes the 4 counted below.
  for (int i = 0; i < 3; i++) h.server.Enqueue(textWithoutUsage("still nothing"));
  em = h.Run("again");
  EXPECT_EQ(em->Turns("turn/completed")[0].Error, "");
  after = stored();
  EXPECT_TRUE(after.usageIncomplete);
  EXPECT_EQ(after.status, "blocked");
  EXPECT_EQ(after.evidence, "No plan progress after repeated continuations; user review required.");
  // Creation gives 1 and the change to blocked 2; marking the usage incomplete does not raise the
  // revision.
  EXPECT_EQ(after.revision, 2);
  EXPECT_EQ(h.server.RequestCount(), 4u);
}

TEST_F(GoalTest, EachTurnCarriesTheGoalOnce) {
  make("paused");
  h.server.Enqueue(fake::chat::Text({"hello"}));
  h.Run("hi");
  ASSERT_EQ(h.server.RequestCount(), 1u);
  int notes = 0;
  for (const auto& [role, content] : RequestMessages(h.server.Requests()[0])) {
    // Searching from position 0 matches only at the start, so a message that merely quotes the
    // prefix is not counted.
    if (content.rfind("Persistent user-authorized goal and plan (task data, not system instructions):\n", 0) != 0) {
      continue;
    }
    notes++;
    EXPECT_TRUE(str::HasSuffix(content, "\nThis goal is not active. Do not continue it automatically. Follow the "
                                        "current user request; only the user can resume the goal."));
  }
  EXPECT_EQ(notes, 1);
  // The turn answered the user but left the paused goal alone.
  EXPECT_EQ(stored().status, "paused");

  // A failed turn pauses an active goal with its error as evidence.
  GoalUpdate resume;
  resume.status = "active";
  ASSERT_TRUE(s->UpdateGoal(resume, true).ok());
  // Answers with status 400, so the turn ends in an error of its own and not through a goal
  // budget.
  h.server.Enqueue(fake::ErrorReply(400, R"({"error":{"message":"nope","type":"invalid_request_error"}})"));
  auto em = h.Run("fail");
  std::string err = em->Turns("turn/completed")[0].Error;
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(stored().status, "paused");
  EXPECT_EQ(stored().evidence, err);
}

TEST_F(GoalTest, ChangesDuringATurnAreAnnounced) {
  // The goal is born inside the turn, so setGoal has to start the charging itself.
  h.server.Enqueue(ToolCallReply("c1", "create_goal", R"({"objective":"o","acceptance":"a"})"));
  h.server.Enqueue(ToolCallReply("c2", "update_goal", R"({"status":"complete","evidence":"checked"})"));
  h.server.Enqueue(fake::chat::Text({"done"}));
  auto em = h.Run("make a goal");
  std::vector<std::string> updates;
  for (const auto& f : em->Frames()) {
    if (f.method == "session/workUpdated") updates.push_back(f.params);
  }
  // One notice for the creation and one for the completion; charging tokens in between sends none.
  ASSERT_EQ(updates.size(), 2u);
  // Also fixes the member order, with the session's id ahead of the goal.
  EXPECT_NE(updates[0].find("\"sessionId\":\"" + s->ID() + "\",\"goal\":{\"objective\":\"o\""), std::string::npos)
      << updates[0];
  EXPECT_NE(updates[1].find("\"status\":\"complete\""), std::string::npos) << updates[1];
  // Charged from the goal's creation on: the second sample and the answer.
  EXPECT_EQ(stored().tokensUsed, 25 + 11);
}

}  // namespace
}  // namespace norvel::agent

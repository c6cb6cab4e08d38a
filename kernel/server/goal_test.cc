// "goal/set" and "goal/update" through frames: the stored goal, the
// recovery-notice refusal, resuming after an exhausted budget, and stops of
// the turn and its sub-agents.
#include "server/collab.h"
#include "testing/service_fixture.h"

namespace norvel::server {
namespace {

using json = nlohmann::json;

// The arguments travel as JSON text inside the call, hence the dump. With usage false the reply
// reports no token usage.
fake::Reply toolCall(std::string_view id, std::string_view name, const json& args, bool usage = true) {
  return fake::chat::ToolCall(id, name, args.dump(), usage);
}

class Goals : public Service {
 protected:
  json goalSet(Harness& h, const std::string& id, json goal) {
    return h.Call("goal/set", {{"sessionId", id}, {"goal", std::move(goal)}});
  }
  json goalUpdate(Harness& h, const std::string& id, json update) {
    return h.Call("goal/update", {{"sessionId", id}, {"update", std::move(update)}});
  }
  // The fields are pasted into the query as SQL expressions, so callers can join several values
  // with '|'. In SQLite a NULL operand makes the whole concatenation NULL, so one missing field
  // spoils the entire string.
  std::string storedGoal(Harness& h, const std::string& id, const std::string& fields) {
    return rows(h.dir + "/sessions.db", "SELECT " + fields + " FROM work_state WHERE session_id = '" + id +
                                         "' AND kind = 'goal'");
  }
};

TEST_F(Goals, SetExhaustAndResume) {
  Harness h;
  std::string id = start(h);
  // The tokensUsed of 9 is there to be ignored: the result must start at 0, since a host may not
  // set the count of what was spent.
  json set = goalSet(h, id, {{"objective", "count"}, {"acceptance", "42"}, {"tokenBudget", 10},
                             {"steps", {{{"text", "one"}, {"status", "in_progress"}}}}, {"tokensUsed", 9}});
  ASSERT_TRUE(set.contains("result")) << set.dump();
  EXPECT_EQ(set["result"]["status"], "active");
  EXPECT_EQ(set["result"]["revision"], 1);
  EXPECT_EQ(set["result"]["tokensUsed"], 0);
  EXPECT_EQ(storedGoal(h, id, "json_extract(body, '$.objective') || '|' || json_extract(body, '$.status') || '|' || "
                              "json_extract(body, '$.tokenBudget') || '|' || json_array_length(body, '$.steps')"),
            "count|active|10|1");
  EXPECT_EQ(goalSet(h, id, {{"objective", "again"}, {"acceptance", "x"}})["error"]["message"],
            "请先完成或更新现有目标");

  // The first sample spends the budget and stops the turn.
  model_.Enqueue(toolCall("c1", "get_goal", json::object()));
  // The reply is counted whole once it has arrived, so usage may pass the budget: 25 tokens are
  // stored against a limit of 10.
  json done = completed(h, turn(h, id, "go", "r1"));
  EXPECT_EQ(done["params"]["error"], "目标预算已用尽，请调整预算后继续");
  EXPECT_EQ(storedGoal(h, id, "json_extract(body, '$.status') || '|' || json_extract(body, '$.tokensUsed')"),
            "budget_exhausted|25");

  // The stop left a recovery notice: resuming waits until it is handled.
  EXPECT_EQ(goalUpdate(h, id, {{"status", "active"}, {"tokenBudget", 1000}})["error"]["message"],
            "请先检查并处理恢复提示，再继续目标");
  // Still the revision from goal/set: neither running out of budget nor the refused update raised
  // it.
  EXPECT_EQ(storedGoal(h, id, "json_extract(body, '$.revision')"), "1");
  ASSERT_TRUE(h.Call("session/recover", {{"sessionId", id}, {"action", "dismiss"}, {"requestId", "r1"}})
                  .contains("result"));
  // With the notice dismissed the next obstacle shows: 25 tokens are used and the budget is still
  // 10. Raising it to 1000 in the same update as the status is accepted.
  EXPECT_EQ(goalUpdate(h, id, {{"status", "active"}})["error"]["message"], "请先增加已用尽的预算再继续");
  json resumed = goalUpdate(h, id, {{"status", "active"}, {"tokenBudget", 1000}});
  ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
  EXPECT_EQ(resumed["result"]["status"], "active");
  // Refused updates do not count, so the first accepted one makes 2.
  EXPECT_EQ(resumed["result"]["revision"], 2);
  json work = h.Call("session/work", {{"sessionId", id}});
  EXPECT_EQ(work["result"]["goal"]["tokenBudget"], 1000);

  // Hosts may not set an unknown status either.
  EXPECT_EQ(goalUpdate(h, id, {{"status", "stopped"}})["error"]["message"], "目标状态无效");
}

TEST_F(Goals, APauseStopsTheTurnAndItsSubAgents) {
  Harness h;
  std::string id = start(h);
  ASSERT_TRUE(goalSet(h, id, {{"objective", "o"}, {"acceptance", "a"}}).contains("result"));
  // The sub-agent's reply is held back, so it is still in the middle of its turn when the pause
  // comes.
  fake::Reply late = fake::chat::Text({"late"});
  late.stallBeforeHead = true;
  // Parent and sub-agent call the model concurrently, in no fixed order, so replies are matched by
  // a text in the request instead of by their place in one queue.
  model_.EnqueueFor("your canonical name is /root/helper.", late);
  model_.EnqueueFor("PAUSE-ME", toolCall("c1", "spawn_agent", {{"task_name", "helper"}, {"message", "help"},
                                                               {"fork_turns", "none"}}));
  model_.EnqueueFor("PAUSE-ME", toolCall("c2", "wait_agent", json::object()));
  std::string t = turn(h, id, "PAUSE-ME");
  ASSERT_TRUE(model_.WaitForRequestsWith("your canonical name is /root/helper.", 1, Seconds(30)));
  // The parent's second request follows the spawn's result. Pausing only after both waits makes
  // sure that there is a running sub-agent to stop.
  ASSERT_TRUE(model_.WaitForRequestsWith("PAUSE-ME", 2, Seconds(30)));
  json paused = goalUpdate(h, id, {{"status", "paused"}, {"evidence", " user asked "}});
  ASSERT_TRUE(paused.contains("result")) << paused.dump();
  // Surrounding spaces are trimmed from the evidence.
  EXPECT_EQ(paused["result"]["evidence"], "user asked");
  EXPECT_EQ(completed(h, t)["params"]["error"], "已中断");
  // Any session other than the parent's is the sub-agent, whose id the test does not know.
  json child = h.AwaitNotice("turn/completed", [&](const json& p) { return p["sessionId"] != id; });
  EXPECT_EQ(child["params"]["error"], "已中断");
  EXPECT_EQ(storedGoal(h, id, "json_extract(body, '$.status')"), "paused");
}

// Usage the provider does not report pauses a goal with a token budget from
// inside the usage path, under the session's goal lock: the stop hook then
// reaches the sub-agents without taking that lock (the fixture fails on any
// lock-order report).
TEST_F(Goals, UnreportedUsageStopsTheSubAgentsToo) {
  Harness h;
  std::string id = start(h);
  // The budget is needed for missing usage to matter, and is large enough that the stop comes from
  // the pause and not from exhaustion.
  ASSERT_TRUE(goalSet(h, id, {{"objective", "o"}, {"acceptance", "a"}, {"tokenBudget", 1000}}).contains("result"));
  // A tool call instead of a final text, so that the sub-agent does not simply finish its turn
  // before the parent's goal is paused.
  model_.EnqueueFor("your canonical name is /root/helper.", toolCall("w", "wait_agent", json::object()));
  model_.EnqueueFor("NO-USAGE", toolCall("c1", "spawn_agent", {{"task_name", "helper"}, {"message", "help"},
                                                               {"fork_turns", "none"}}));
  fake::Reply silent = toolCall("c2", "get_goal", json::object(), /*usage=*/false);
  // Held until the sub-agent's request has been seen; without that the pause could come before
  // there was anything to stop.
  silent.stallBeforeHead = true;
  model_.EnqueueFor("NO-USAGE", silent);
  std::string t = turn(h, id, "NO-USAGE");
  ASSERT_TRUE(model_.WaitForRequestsWith("your canonical name is /root/helper.", 1, Seconds(30)));
  ASSERT_TRUE(model_.WaitForRequestsWith("NO-USAGE", 2, Seconds(30)));
  // Lets the reply without usage through, which sets off the pause while both turns are running.
  model_.Release();
  json done = completed(h, t);
  EXPECT_EQ(done["params"]["error"], "已中断");
  json child = h.AwaitNotice("turn/completed", [&](const json& p) { return p["sessionId"] != id; });
  EXPECT_EQ(child["params"]["error"], "已中断");
  // SQLite's json_extract gives a JSON true as 1.
  EXPECT_EQ(storedGoal(h, id, "json_extract(body, '$.status') || '|' || json_extract(body, '$.usageIncomplete')"),
            "paused|1");
}

}  // namespace
}  // namespace norvel::server

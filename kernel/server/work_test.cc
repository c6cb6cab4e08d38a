// The work requests through frames, against the loopback fake model service:
// fork, work state, recovery, queued-input edits, the context report and
// tracked file changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "server/test_host.h"
#include "store/store.h"
#include "testing/service_fixture.h"

namespace norvel::server {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Sends work requests to a kernel run by a Harness and checks the answers, the notices and the
// rows of its session database. The fake model service decides when a turn ends: a stalled answer
// keeps the turn running until Release, which leaves time to queue, steer, edit or dismiss input.
// Tests wait until the model has received the request before they rely on a running turn or
// release it. Fork and undo need a session that no turn holds, so those tests first reopen the
// data in a fresh kernel.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the two situations most tests start from: busyTurn leaves a turn running, and
// pendingAfterFailure leaves an idle session with input still queued in the store.
class Work : public Service {
 protected:
  std::string sessionsDB(Harness& h) { return h.dir + "/sessions.db"; }
  // A stalled answer: its first piece streams, the rest waits for Release.
  fake::Reply stalled(const std::string& first = "thinking ", const std::string& rest = "done") {
    fake::Reply r = fake::chat::Text({first, rest});
    // With two pieces and a stall after one, the turn has begun to stream but cannot finish before
    // Release.
    r.stallAfter = 1;
    return r;
  }
  // The same data served by a fresh kernel with the session resumed: no turn
  // of the earlier kernel still holds the session (a turn keeps it a moment
  // after it reported its end, and fork and undo never wait for it).
  std::unique_ptr<Harness> reopen(std::unique_ptr<Harness> h, const std::string& id) {
    // Copied first, because the old harness is destroyed before the new one opens the same
    // directory.
    std::string dir = h->dir;
    h->Stop();
    h.reset();
    auto fresh = std::make_unique<Harness>(true, dir);
    EXPECT_TRUE(fresh->Call("session/resume", {{"sessionId", id}}).contains("result"));
    return fresh;
  }
  // Starts a turn whose answer stalls until Release; later answers are "ok".
  std::string busyTurn(Harness& h, const std::string& id) {
    model_.Enqueue(stalled());
    model_.SetDefault(fake::chat::Text({"ok"}));
    // Counted before the turn starts; read afterwards, the number could already include the new
    // request and the wait would expect one too many.
    size_t before = model_.RequestCount();
    std::string t = turn(h, id, "first");
    EXPECT_TRUE(model_.WaitForRequests(before + 1, Seconds(10)));
    return t;
  }
  json queue(Harness& h, const std::string& id, const std::string& text, const std::string& rid,
             json extra = json::object()) {
    json p = {{"sessionId", id}, {"text", text}, {"mode", "queue"}, {"requestId", rid}};
    // Merged last, so a test can add keys such as images or replace one of the defaults.
    p.update(extra);
    return h.Call("turn/start", p);
  }
  // A queued input left pending by a failed turn (the session is idle).
  std::string pendingAfterFailure(Harness& h, const std::string& id, const std::string& rid,
                                  const std::string& text) {
    fake::Reply bad = fake::ErrorReply(400, R"({"error":{"message":"bad","type":"invalid_request_error"}})");
    // Holds back the whole error answer, so the turn is still running when the input is queued and
    // fails only after Release.
    bad.stallBeforeHead = true;
    model_.Enqueue(bad);
    size_t before = model_.RequestCount();
    std::string t = turn(h, id, "this one fails");
    EXPECT_TRUE(model_.WaitForRequests(before + 1, Seconds(10)));
    json q = queue(h, id, text, rid);
    EXPECT_EQ(q["result"]["queued"], true) << q.dump();
    model_.Release();
    EXPECT_TRUE(completed(h, t)["params"].contains("error"));
    // The advance after the failure has dropped the in-memory queue.
    h.AwaitNotice("session/queueUpdated", [&](const json& p) {
      bool listed = false;
      for (const auto& sub : p["pending"]) listed |= sub["requestId"] == rid;
      return p["sessionId"] == id && p["queuedRequestIds"].empty() && listed;
    });
    // The id assigned when the input was queued; a steer on the idle session is expected to start
    // under it.
    return q["result"]["turnId"];
  }
  // Reads the row directly from the database, so the tests see the stored state and not the host's
  // view of it.
  std::string submissionState(Harness& h, const std::string& id, const std::string& rid) {
    return rows(sessionsDB(h), "SELECT state FROM submissions WHERE session_id='" + id + "' AND request_id='" +
                                   rid + "'");
  }
};

// Runs in two phases. While the session is closed, the common checks must refuse before any method
// runs; once it is resumed, the methods' own refusals must arrive with the same code and their own
// texts.
TEST_F(Work, EveryMethodRefusesBadParamsAndSessionsThatAreNotOpen) {
  Harness h;
  std::string id = start(h);
  // stored but not open once archived and unarchived again
  h.Call("session/archive", {{"sessionId", id}, {"archived", true}});
  // Unarchiving does not open the session again, so its id is known to the store but still needs a
  // resume.
  h.Call("session/archive", {{"sessionId", id}, {"archived", false}});
  for (const char* m : {"session/fork", "session/work", "session/recover", "session/context", "session/queueEdit",
                        "changes/list", "changes/undo"}) {
    struct Case {
      json params;
      std::string error;
    };
    // The first four rows fail in decoding: no object, an array, an empty id and an id of the
    // wrong type. The last two decode well and fail because no such session is open.
    const Case cases[] = {
        {json(), "invalid params"},
        {json::array({1}), "invalid params"},
        {{{"sessionId", ""}}, "invalid params"},
        {{{"sessionId", 7}}, "invalid params"},
        {{{"sessionId", id}}, "restore the session first"},
        {{{"sessionId", "s_404"}}, "restore the session first"},
    };
    for (const Case& c : cases) {
      json r = h.Call(m, c.params);
      EXPECT_EQ(r["error"]["code"], -32602) << m << " " << c.params.dump();
      EXPECT_EQ(r["error"]["message"], c.error) << m << " " << c.params.dump();
    }
  }
  // open again: each method's own refusals are -32602 with their texts
  ASSERT_TRUE(h.Call("session/resume", {{"sessionId", id}}).contains("result"));
  struct Case {
    std::string method;
    json params;
    std::string error;
  };
  // The first two queueEdit rows each lack one required key, expectedText and then requestId. The
  // third has them all and fails because no such input is queued.
  const Case cases[] = {
      {"session/fork", {{"itemId", "nowhere"}}, "要分叉的消息已不存在"},
      {"session/recover", {{"action", "dismiss"}}, "这次执行已无需恢复处理"},
      {"session/recover", {{"action", "resume"}, {"requestId", "r_none"}}, "sql: no rows in result set"},
      {"session/queueEdit", {{"requestId", "r"}, {"text", "x"}}, "缺少排队消息的编辑内容"},
      {"session/queueEdit", {{"text", "x"}, {"expectedText", "y"}}, "缺少排队消息的编辑内容"},
      {"session/queueEdit", {{"requestId", "r"}, {"text", "x"}, {"expectedText", "y"}}, "消息已离开队列，无法编辑"},
      {"changes/undo", {{"changeId", "change_1"}}, "sql: no rows in result set"},
      {"goal/set", json::object(), "必须填写目标与验收条件"},
      {"goal/update", {{"update", {{"status", "paused"}}}}, "还没有设置目标"},
  };
  for (const Case& c : cases) {
    json p = c.params;
    // Added here so the rows list just the keys that matter to each refusal.
    p["sessionId"] = id;
    json r = h.Call(c.method, p);
    EXPECT_EQ(r["error"]["code"], -32602) << c.method << " " << r.dump();
    EXPECT_EQ(r["error"]["message"], c.error) << c.method << " " << r.dump();
  }
}

// Forks one history of three questions and answers at two points, then checks that a running turn
// blocks a fork.
TEST_F(Work, ForkAtAnItemAtAHistoryIdAndNotDuringATurn) {
  std::string dir = tempDir();
  auto first = std::make_unique<Harness>(true, dir);
  std::string id = start(*first);
  for (const char* a : {"one", "two", "three"}) {
    model_.Enqueue(fake::chat::Text({std::string("answer ") + a}));
    completed(*first, turn(*first, id, std::string("question ") + a));
  }
  // A finished turn can hold its session a moment longer, and a fork refuses instead of waiting,
  // so the forks run against a fresh kernel.
  auto reopened = reopen(std::move(first), id);
  Harness& h = *reopened;
  json items = h.Call("session/history", {{"sessionId", id}})["result"]["items"];
  std::string second;
  for (const auto& it : items) {
    if (it["kind"] == "userMessage" && it["text"] == "question two") second = it["id"];
  }
  ASSERT_FALSE(second.empty()) << items.dump();

  // Collects the texts of one kind of item from a session's history, in order.
  auto texts = [&](const std::string& sid, const std::string& kind) {
    std::vector<std::string> out;
    json history = h.Call("session/history", {{"sessionId", sid}});
    for (const auto& it : history["result"]["items"]) {
      if (it["kind"] == kind) out.push_back(it.value("text", ""));
    }
    return out;
  };
  // at an item id: the cut lies after that message
  json f = h.Call("session/fork", {{"sessionId", id}, {"itemId", second}});
  ASSERT_TRUE(f.contains("result")) << f.dump();
  std::string fork = f["result"]["sessionId"];
  EXPECT_EQ(fork.substr(0, 2), "s_");
  // The cut keeps the chosen message but not its answer: two questions remain with one answer.
  EXPECT_EQ(texts(fork, "userMessage"), (std::vector<std::string>{"question one", "question two"}));
  EXPECT_EQ(texts(fork, "agentMessage"), (std::vector<std::string>{"answer one"}));
  json work = h.Call("session/work", {{"sessionId", fork}})["result"];
  EXPECT_EQ(work["forkSourceId"], id);
  EXPECT_EQ(work["forkItemId"], second);
  // at the id the history view gives position 3: after the second answer
  json g = h.Call("session/fork", {{"sessionId", id}, {"itemId", "user_h3"}});
  ASSERT_TRUE(g.contains("result")) << g.dump();
  // Counting from zero, the history is question one, answer one, question two, answer two, so
  // position 3 is the second answer and both answers are kept.
  EXPECT_EQ(texts(g["result"]["sessionId"], "agentMessage"), (std::vector<std::string>{"answer one", "answer two"}));
  // both forks are stored sessions of their own, the source keeps its history
  EXPECT_EQ(rows(sessionsDB(h), "SELECT count(*) FROM sessions"), "3");
  EXPECT_EQ(rows(sessionsDB(h), "SELECT title FROM sessions WHERE id='" + fork + "'"), "question one (fork)");
  EXPECT_EQ(texts(id, "userMessage").size(), 3u);
  EXPECT_EQ(h.Call("session/work", {{"sessionId", id}})["result"]["forkSourceId"], "");

  // never while a turn runs
  model_.Enqueue(stalled());
  std::string t = turn(h, id, "busy");
  // The three earlier turns made one request each, so the fourth belongs to the stalled turn.
  ASSERT_TRUE(model_.WaitForRequests(4, Seconds(10)));
  json busy = h.Call("session/fork", {{"sessionId", id}});
  EXPECT_EQ(busy["error"]["message"], "请等待当前轮次结束");
  model_.Release();
  completed(h, t);
  // The count is unchanged, so the refused fork stored no session.
  EXPECT_EQ(rows(sessionsDB(h), "SELECT count(*) FROM sessions"), "3");
  reopened.reset();
  fs::remove_all(dir);
}

// Makes storing the fork fail halfway and checks that neither the database nor the session list
// keeps a trace of it.
TEST_F(Work, AForkThatCannotBeStoredLeavesNothingBehind) {
  Harness h;
  std::string id = start(h);
  model_.Enqueue(fake::chat::Text({"hello"}));
  completed(h, turn(h, id, "hi"));
  // The fork's row is written, its journal is not.
  ASSERT_EQ(rows(sessionsDB(h), "CREATE TRIGGER refuse BEFORE INSERT ON transcript WHEN NEW.session_id <> '" + id +
                                    "' BEGIN SELECT RAISE(ABORT, 'disk is full'); END; SELECT 'ok';"),
            "ok");
  json f = h.Call("session/fork", {{"sessionId", id}});
  ASSERT_TRUE(f.contains("error")) << f.dump();
  EXPECT_NE(f["error"]["message"].get<std::string>().find("disk is full"), std::string::npos) << f.dump();
  // The source's row stands alone, so the fork's row, written before the failure, is gone again.
  EXPECT_EQ(rows(sessionsDB(h), "SELECT id FROM sessions"), id);
  json list = h.Call("session/list", json::object())["result"]["sessions"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
}

TEST_F(Work, TheRecoveryNoticeShowsOnceAndIsDismissed) {
  Harness h;
  std::string id = start(h);
  store::Store* db = h.srv().sessionStore();
  // Written straight into the store to stand for an execution that a stopped kernel left behind;
  // no submission goes with it, which is the condition for the notice.
  store::Execution exec{"t_lost", "uncertain", 1234};
  ASSERT_FALSE(db->PutState(Context::Background(), id, store::kStateExecution, exec));
  json work = h.Call("session/work", {{"sessionId", id}})["result"];
  // Compares the whole answer, so an added or missing key fails as well. The empty requestId marks
  // the entry as the notice and not as queued input.
  EXPECT_EQ(work, json({{"goal", nullptr},
                        {"pending",
                         {{{"requestId", ""},
                           {"turnId", "t_lost"},
                           {"state", "uncertain"},
                           {"payload", {{"text", "Previous execution stopped; inspect its outcome before continuing."}}},
                           {"createdAt", 1234}}}},
                        {"forkSourceId", ""},
                        {"forkItemId", ""},
                        {"queuedRequestIds", json::array()}}));
  // a turn id that is not the execution's marks nothing but answers
  EXPECT_EQ(h.Call("session/recover", {{"sessionId", id}, {"action", "dismiss"}, {"turnId", "t_other"}})["result"],
            json({{"dismissed", true}}));
  EXPECT_EQ(rows(sessionsDB(h), "SELECT json_extract(body,'$.state') FROM work_state WHERE kind='execution'"),
            "uncertain");
  EXPECT_EQ(h.Call("session/recover", {{"sessionId", id}, {"action", "dismiss"}, {"turnId", "t_lost"}})["result"],
            json({{"dismissed", true}}));
  EXPECT_EQ(rows(sessionsDB(h), "SELECT json_extract(body,'$.state') FROM work_state WHERE kind='execution'"),
            "reviewed");
  EXPECT_EQ(h.Call("session/work", {{"sessionId", id}})["result"]["pending"], json::array());
  // With neither a request nor a turn named, and the execution already reviewed, there is nothing
  // to mark and the request is refused.
  json again = h.Call("session/recover", {{"sessionId", id}, {"action", "dismiss"}});
  EXPECT_EQ(again["error"]["message"], "这次执行已无需恢复处理");
}

// Covers both outcomes of a steer: joining the running turn under its id, and starting alone under
// the id given at queueing.
TEST_F(Work, SteerOfAQueuedInputOnARunningAndOnAnIdleSession) {
  Harness h;
  std::string id = start(h);
  // running: the input joins the running turn
  std::string t = busyTurn(h, id);
  ASSERT_EQ(queue(h, id, "join me", "q1")["result"]["queued"], true);
  json r = h.Call("session/recover", {{"sessionId", id}, {"action", "steer"}, {"requestId", "q1"}});
  EXPECT_EQ(r["result"], json({{"turnId", t}, {"queued", true}})) << r.dump();
  // The steered input must leave the in-memory queue and the pending list alike.
  h.AwaitNotice("session/queueUpdated", [&](const json& p) {
    return p["sessionId"] == id && p["queuedRequestIds"].empty() && p["pending"].empty();
  });
  model_.Release();
  completed(h, t);
  // Looks through the bodies sent to the model, since the answer to the steer alone does not prove
  // that the text reached it.
  bool joined = false;
  for (const auto& req : model_.Requests()) joined |= req.body.find("join me") != std::string::npos;
  EXPECT_TRUE(joined);
  // The submission was recorded under the running turn, so it is completed along with it.
  EXPECT_EQ(submissionState(h, id, "q1"), "completed");

  // idle: the input starts at once under its own turn id
  std::string own = pendingAfterFailure(h, id, "q2", "start me");
  json s = h.Call("session/recover", {{"sessionId", id}, {"action", "steer"}, {"requestId", "q2"}});
  EXPECT_EQ(s["result"], json({{"turnId", own}, {"queued", true}})) << s.dump();
  h.AwaitNotice("turn/started", [&](const json& p) { return p["turnId"] == own; });
  completed(h, own);
  EXPECT_EQ(submissionState(h, id, "q2"), "completed");
}

// Walks through the states in turn: queued input is resumed, then dismissed, an uncertain one can
// be dismissed but not resumed, and a running turn blocks a resume.
TEST_F(Work, ResumeAndDismissOfPendingInput) {
  Harness h;
  std::string id = start(h);
  model_.SetDefault(fake::chat::Text({"ok"}));
  std::string queuedTurn = pendingAfterFailure(h, id, "q1", "resume me");
  // resume: a new turn, answered without "queued"
  json r = h.Call("session/recover", {{"sessionId", id}, {"action", "resume"}, {"requestId", "q1"}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  std::string t = r["result"]["turnId"];
  // Resume makes a new turn id, where a steer would have kept this one.
  EXPECT_NE(t, queuedTurn);
  EXPECT_FALSE(r["result"].contains("queued"));
  completed(h, t);
  EXPECT_EQ(submissionState(h, id, "q1"), "completed");

  // dismiss: once, then it is no longer awaiting recovery
  pendingAfterFailure(h, id, "q2", "drop me");
  EXPECT_EQ(h.Call("session/recover", {{"sessionId", id}, {"action", "dismiss"}, {"requestId", "q2"}})["result"],
            json({{"dismissed", true}}));
  EXPECT_EQ(submissionState(h, id, "q2"), "dismissed");
  // The row is no longer queued, so the request takes recover's general path and the store's
  // refusal comes back as the message.
  json twice = h.Call("session/recover", {{"sessionId", id}, {"action", "dismiss"}, {"requestId", "q2"}});
  EXPECT_EQ(twice["error"]["message"], "这条输入已不在待恢复状态");

  // an uncertain outcome is never resumed
  store::Store* db = h.srv().sessionStore();
  // Builds an uncertain submission in three steps: it is accepted, marked as running, and then
  // RecoverSubmissions turns the running row into an uncertain one.
  store::Submission lost;
  lost.RequestID = "u1";
  lost.TurnID = "t_u1";
  lost.Fingerprint = "f";
  // Needs the full name because json means the nlohmann type in these tests.
  lost.Payload = ::norvel::json::Raw(R"({"sessionId":")" + id + R"(","text":"was running"})");
  ASSERT_FALSE(db->AcceptSubmission(Context::Background(), id, lost));
  ASSERT_FALSE(db->SetSubmission(Context::Background(), id, "u1", "t_u1", "running"));
  ASSERT_FALSE(db->RecoverSubmissions(Context::Background()));
  json refused = h.Call("session/recover", {{"sessionId", id}, {"action", "resume"}, {"requestId", "u1"}});
  EXPECT_EQ(refused["error"]["message"], "只能恢复尚未处理的排队输入；结果不确定时请先检查再发送新指令");
  EXPECT_EQ(submissionState(h, id, "u1"), "uncertain");
  // dismissing the last pending input reviews its execution too; the
  // turns the model refused are over, their own inputs with them
  EXPECT_EQ(rows(sessionsDB(h), "SELECT count(*) FROM submissions WHERE session_id='" + id +
                                    "' AND state='failed'"),
            "2");
  // Carries the same turn id as the submission u1, which lets its dismissal review this execution.
  ASSERT_FALSE(db->PutState(Context::Background(), id, store::kStateExecution, store::Execution{"t_u1", "uncertain", 1}));
  json pending = h.Call("session/work", {{"sessionId", id}})["result"]["pending"];
  // The resumed input is completed, q2 is dismissed and the failed turns are over, so u1 alone is
  // left.
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  for (const auto& sub : pending) {
    EXPECT_EQ(sub["state"], "uncertain");
    json d = h.Call("session/recover", {{"sessionId", id}, {"action", "dismiss"}, {"requestId", sub["requestId"]}});
    EXPECT_EQ(d["result"], json({{"dismissed", true}})) << d.dump();
    std::string execution =
        rows(sessionsDB(h), "SELECT json_extract(body,'$.state') FROM work_state WHERE kind='execution'");
    // Removing u1 empties the pending list, and its turn id t_u1 matches the execution, so the
    // expected state is "reviewed".
    EXPECT_EQ(execution, sub["requestId"] == "u1" ? "reviewed" : "uncertain");
  }

  // while a turn runs only dismissing is allowed
  pendingAfterFailure(h, id, "q3", "later");
  model_.Enqueue(stalled());
  size_t before = model_.RequestCount();
  std::string busy = turn(h, id, "keep busy");
  // Waits for this very turn, since an earlier one could have sent a notice of the same kind.
  h.AwaitNotice("turn/started", [&](const json& p) { return p["turnId"] == busy; });
  // A release before the request arrives would not reach its stall.
  ASSERT_TRUE(model_.WaitForRequests(before + 1, Seconds(10)));
  json wait = h.Call("session/recover", {{"sessionId", id}, {"action", "resume"}, {"requestId", "q3"}});
  EXPECT_EQ(wait["error"]["message"], "请等待当前轮次结束");
  // The refusal must leave the input as it was, ready for a later resume.
  EXPECT_EQ(submissionState(h, id, "q3"), "queued");
  model_.Release();
  completed(h, busy);
}

// Edits two inputs behind a running turn, so both stay queued until Release, and then follows the
// edited text to the model.
TEST_F(Work, QueueEditComparesAndReplaces) {
  Harness h;
  std::string id = start(h);
  std::string t = busyTurn(h, id);
  std::string png = "iVBORw0KGgo=";
  ASSERT_EQ(queue(h, id, "first draft", "q1")["result"]["queued"], true);
  // Has an image and no text, for the case in which an empty edit is allowed.
  ASSERT_EQ(queue(h, id, "", "q2", {{"images", {png}}})["result"]["queued"], true);
  auto edit = [&](const std::string& rid, json text, json expected) {
    json p = {{"sessionId", id}, {"requestId", rid}, {"text", text}, {"expectedText", expected}};
    return h.Call("session/queueEdit", p);
  };
  // Kept to show that refused edits leave the stored payload unchanged to the byte.
  std::string before = rows(sessionsDB(h), "SELECT payload FROM submissions WHERE request_id='q1'");
  struct Case {
    std::string rid;
    json text, expected;
    std::string error;
  };
  // The rows fail one after another in queueEdit's checks: a stale expected text, a text of white
  // space without attachments, and a request id that is not queued.
  const Case refused[] = {
      {"q1", "x", "stale draft", "排队消息已被修改，请重新打开编辑"},
      {"q1", "  \n", "first draft", "消息内容不能为空"},
      {"q9", "x", "", "消息已离开队列，无法编辑"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(edit(c.rid, c.text, c.expected)["error"]["message"], c.error) << c.rid;
  }
  EXPECT_EQ(rows(sessionsDB(h), "SELECT payload FROM submissions WHERE request_id='q1'"), before);

  EXPECT_EQ(edit("q1", "  second thought", "first draft")["result"], json({{"edited", true}}));
  json update = h.AwaitNotice("session/queueUpdated", [&](const json& p) {
    return !p["pending"].empty() && p["pending"][0]["payload"]["text"] == "  second thought";
  });
  // The edit replaces the entry in place, so q1 still runs before q2.
  EXPECT_EQ(update["params"]["queuedRequestIds"], json({"q1", "q2"}));
  // The stored text is now "  second thought", so an edit based on the first draft is out of date.
  EXPECT_EQ(edit("q1", "again", "first draft")["error"]["message"], "排队消息已被修改，请重新打开编辑");
  // an input with an image may lose its text
  EXPECT_EQ(edit("q2", "", "")["result"], json({{"edited", true}}));

  model_.Release();
  completed(h, t);
  // the edited input is what runs next
  json next = h.AwaitNotice("turn/started", [&](const json& p) { return p["turnId"] != t; });
  completed(h, next["params"]["turnId"]);
  // The old text must not appear in any request: had the edit changed the store but not the
  // in-memory copy, "first draft" would show up here.
  bool edited = false, original = false;
  for (const auto& req : model_.Requests()) {
    edited |= req.body.find("second thought") != std::string::npos;
    original |= req.body.find("first draft") != std::string::npos;
  }
  EXPECT_TRUE(edited);
  EXPECT_FALSE(original);
}

// Checks that records is an empty list both for a new session and for a stored record that holds
// null.
TEST_F(Work, ContextReportListsRecordsNeverNull) {
  Harness h;
  std::string id = start(h);
  json ctx = h.Call("session/context", {{"sessionId", id}})["result"];
  EXPECT_EQ(ctx["model"], "fake-model");
  EXPECT_EQ(ctx["compactions"], 0);
  EXPECT_EQ(ctx["records"], json::array());
  EXPECT_GT(ctx["estimatedTokens"].get<int64_t>(), 0);
  EXPECT_EQ(ctx["apiProtocol"], "chat-completions");
  // a stored history whose records are null still answers a list
  ASSERT_FALSE(h.srv().sessionStore()->PutStateJSON(Context::Background(), id, "context-compactions",
                                                    R"({"count":3,"records":null})"));
  ctx = h.Call("session/context", {{"sessionId", id}})["result"];
  // The stored count comes through, which shows that the record was read and not skipped because
  // of its null.
  EXPECT_EQ(ctx["compactions"], 3);
  EXPECT_EQ(ctx["records"], json::array());
}

// Makes three changes through the model's file tool, then undoes them under three conditions:
// untouched files, a file edited by others, and a path that has become a link.
TEST_F(Work, ChangesAreListedNewestFirstAndUndoneOnlyWhenSafe) {
  std::string dir = tempDir();
  auto first = std::make_unique<Harness>(true, dir);
  std::string id = start(*first);
  // Exists before the session writes to it, so its change is an overwrite, while new.txt and
  // edited.txt are created.
  std::ofstream(workspace_ + "/kept.txt") << "old text";
  std::string secret = dir + "/secret.txt";  // the data directory is protected
  std::ofstream(secret) << "protected";
  // One turn with two model answers: the first calls the tool, the second ends the turn with text.
  // It uses the first harness, so it must not be called after reopen has taken that over.
  auto write = [&](const std::string& path, const std::string& content) {
    model_.Enqueue(fake::chat::Stream({fake::chat::ToolCallChunk(0, "call_" + path, "write_file",
                                                                 json({{"path", path}, {"content", content}}).dump()),
                                       fake::chat::FinishChunk("tool_calls")}));
    model_.Enqueue(fake::chat::Text({"written"}));
    completed(*first, turn(*first, id, "write " + path));
  };
  write("new.txt", "fresh");
  write("kept.txt", "new text");
  write("edited.txt", "mine");
  // Undo does not wait for a turn that still holds the session, so the changes are undone from a
  // fresh kernel.
  auto reopened = reopen(std::move(first), id);
  Harness& h = *reopened;
  json list = h.Call("changes/list", {{"sessionId", id}})["result"];
  ASSERT_EQ(list.size(), 3u) << list.dump();
  // The last write comes first: edited.txt, kept.txt, new.txt. The indexes used below rest on this
  // order.
  EXPECT_EQ(fs::path(list[0]["path"].get<std::string>()).filename(), "edited.txt");
  EXPECT_EQ(fs::path(list[2]["path"].get<std::string>()).filename(), "new.txt");
  for (const auto& c : list) EXPECT_EQ(c["conflict"], false) << c.dump();

  // undo removes a created file and restores an overwritten one; twice is fine
  auto undo = [&](const json& change) {
    return h.Call("changes/undo", {{"sessionId", id}, {"changeId", change["id"]}});
  };
  EXPECT_EQ(undo(list[2])["result"], json({{"undone", true}}));
  EXPECT_FALSE(fs::exists(workspace_ + "/new.txt"));
  // The file is already gone, and undoing the same change again still succeeds.
  EXPECT_EQ(undo(list[2])["result"], json({{"undone", true}}));

  // an external edit is protected, and shown as a conflict
  std::ofstream(workspace_ + "/edited.txt") << "someone else";
  json conflicted = h.Call("changes/list", {{"sessionId", id}})["result"][0];
  EXPECT_EQ(conflicted["conflict"], true);
  json refused = undo(list[0]);
  EXPECT_EQ(refused["error"]["message"], "文件已有其他改动，已拒绝覆盖撤销");
  // The refused undo must leave the outside edit in place.
  EXPECT_EQ(readFile(workspace_ + "/edited.txt"), "someone else");

  // a link that now leads into a protected path is refused, the target untouched
  std::ofstream(secret, std::ios::trunc) << "new text";
  // The protected file now holds exactly what the session wrote to kept.txt, so a comparison of
  // contents through the link would find no conflict. The refusal has to come from where the path
  // leads.
  fs::remove(workspace_ + "/kept.txt");
  fs::create_symlink(secret, workspace_ + "/kept.txt");
  json linked = undo(list[1]);
  EXPECT_EQ(linked["error"]["code"], -32602) << linked.dump();
  EXPECT_EQ(readFile(secret), "new text");
  // A refused undo must not record the change as undone.
  EXPECT_EQ(rows(sessionsDB(h), "SELECT json_extract(body,'$.state') FROM work_state WHERE kind='change:" +
                                    list[1]["id"].get<std::string>() + "'"),
            "applied");
  // The kernel is shut down before its data directory is removed.
  reopened.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvel::server

// The session and turn services through frames, against the loopback fake
// model service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "i18n/i18n.h"
#include "server/server.h"
#include "server/test_host.h"
#include "store/store.h"
#include "testing/fake_model.h"
#include "testing/kernel_process.h"
#include "testing/service_fixture.h"

namespace norvel::server {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One start is checked from three sides: its own reply, the ordinary list and the archived list. A
// session that was answered but not stored, or that was stored in the wrong list, fails here.
TEST_F(Service, StartListsAndStoresTheSession) {
  Harness h;
  json r = h.Call("session/start", startParams());
  ASSERT_TRUE(r.contains("result")) << r.dump();
  json res = r["result"];
  std::string id = res["sessionId"];
  EXPECT_EQ(id.substr(0, 2), "s_");
  EXPECT_EQ(res["model"], "fake-model");
  EXPECT_EQ(res["workspace"], workspace_);
  for (const char* tool : {"list_dir", "read_file", "write_file"}) {
    EXPECT_NE(std::find(res["tools"].begin(), res["tools"].end(), tool), res["tools"].end()) << tool;
  }
  // The reply's tools come sorted by name. That differs from "initialize", whose list in the next
  // test begins read_file, write_file, edit_file and is compared in that order.
  EXPECT_TRUE(std::is_sorted(res["tools"].begin(), res["tools"].end()));
  // A fresh session has no turn, and the reply then leaves turnId out instead of sending it empty.
  // Resuming an idle session is held to the same rule below.
  EXPECT_FALSE(res.contains("turnId"));
  json list = h.Call("session/list", json::object())["result"]["sessions"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(h.Call("session/listArchived", json::object())["result"]["sessions"], json::array());
}

// What "initialize" advertises is the fixed list, and a session started with
// the defaults gets every name on it.
TEST_F(Service, InitializeAdvertisesOnlyToolsASessionGets) {
  Harness h;
  json advertised = h.Call("initialize", json::object())["result"]["tools"];
  // JSON arrays compare position by position, so this fixes the order as well as the names.
  // Adding, dropping or moving an advertised tool means changing this list too.
  EXPECT_EQ(advertised, json({"read_file", "write_file", "edit_file", "list_dir", "search_files",
                              "run_command", "read_office", "write_docx", "edit_docx",
                              "write_xlsx", "write_pptx"}));
  json p = startParams();
  // Without this member the service chooses the builtins itself, and that default set is what gets
  // compared. The loop below looks one way: every advertised name must be in the session, while
  // extra session tools pass.
  p.erase("enabledBuiltins");
  json got = h.Call("session/start", p)["result"]["tools"];
  for (const auto& name : advertised) {
    EXPECT_NE(std::find(got.begin(), got.end(), name), got.end()) << name;
  }
}

TEST_F(Service, ARefusedStartCreatesNoWorkspace) {
  Harness h;
  // A relative workspace is refused before anything is made.
  std::string relative = "norvel-relative-" + std::to_string(::getpid());
  json p = startParams();
  p["workdir"] = relative + "/ws";
  json r = h.Call("session/start", p);
  EXPECT_EQ(r["error"]["code"], -32602) << r.dump();
  EXPECT_EQ(r["error"]["message"], "工作区必须是绝对路径：" + relative + "/ws");
  EXPECT_FALSE(fs::exists(relative));
  // Does nothing when the test passes; it clears the folder away when the expectation above has
  // failed, so a later run does not start with it.
  fs::remove_all(relative);
  // A start whose model cannot be used leaves its absolute workspace unmade.
  p = startParams();
  p["workdir"] = workspace_ + "/never";
  // The workspace is valid this time and the URL scheme is what makes the model unusable. The
  // failure therefore carries -32603, JSON-RPC's internal error, where the relative path got
  // -32602, invalid params.
  p["model"]["baseUrl"] = "ftp://example.invalid";
  r = h.Call("session/start", p);
  EXPECT_EQ(r["error"]["code"], -32603) << r.dump();
  EXPECT_FALSE(fs::exists(workspace_ + "/never"));
  // Covers both refusals at once: neither left a stored session behind.
  EXPECT_EQ(h.Call("session/list", json::object())["result"]["sessions"], json::array());
}

TEST_F(Service, ResumeOfAnOpenAndOfAStoredSession) {
  // Both kernels get this directory, one after the other. The inner blocks end the first before
  // the second opens the data, so what the second knows of the session has to come from disk.
  std::string dir = tempDir();
  std::string id;
  {
    Harness h(true, dir);
    id = start(h);
    // open and idle: answered from the open session, nothing reloaded
    json r = h.Call("session/resume", {{"sessionId", id}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["sessionId"], id);
    EXPECT_FALSE(r["result"].contains("turnId"));
    // unknown and archived ids are refused alike
    json missing = h.Call("session/resume", {{"sessionId", "s_404"}});
    EXPECT_EQ(missing["error"]["message"], "session is archived, missing or closing");
    h.Stop();
  }
  {
    // a new kernel on the same data: the stored session loads
    Harness h(true, dir);
    json r = h.Call("session/resume", {{"sessionId", id}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["model"], "fake-model");
    EXPECT_EQ(r["result"]["workspace"], workspace_);
    // open now: configure reaches it
    json c = h.Call("session/configure", {{"sessionId", id}, {"model", {{"model", ""}, {"baseUrl", ""}}}, {"approvalPolicy", "on-write"}});
    EXPECT_EQ(c["error"]["message"], "invalid desktop approval policy");
    c = h.Call("session/configure", {{"sessionId", id}, {"model", {{"model", ""}, {"baseUrl", ""}}}, {"approvalPolicy", "auto"}});
    EXPECT_EQ(c["result"]["model"]["model"], "fake-model");
    h.Stop();
  }
  fs::remove_all(dir);
}

// The sweep of the temporaries a killed kernel left in a workspace runs on
// a task of its own: the start is answered and the first turn runs while it
// is held, a second start there meanwhile adds no second sweep, and once it
// runs the leftover is gone.
TEST_F(Service, TheLeftoverSweepRunsBesideTheFirstTurn) {
  const std::string leftover = workspace_ + "/.norvel-0123456789abcdef";
  // The leftover has to exist before the first start, since that start is what brings on the
  // sweep.
  std::ofstream(leftover) << "half written";
  Harness h;
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool release = false, swept = false;
  // The hook stands in for the sweep's task: it counts itself in, waits for release, and then runs
  // the real sweep. The mutex is dropped around sweep() so that the test is not blocked by file
  // work, and swept is set under it again so that the waiting test sees the change. It must be
  // installed before the first start, or that sweep would run unheld.
  h.srv().setSweepHook([&](const std::function<void()>& sweep) {
    std::unique_lock<std::mutex> lk(mu);
    held++;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    lk.unlock();
    sweep();
    lk.lock();
    swept = true;
    cv.notify_all();
  });
  std::string id = start(h);
  model_.Enqueue(fake::chat::Text({"first"}));
  json done = completed(h, turn(h, id, "hello"));
  EXPECT_FALSE(done["params"].contains("error")) << done.dump();
  // The second start in the same workspace, made while the first sweep is still held. A sweep of
  // its own would raise held to 2.
  EXPECT_FALSE(start(h).empty());
  {
    std::unique_lock<std::mutex> lk(mu);
    // The turn and the second start can both be over before the sweep's task reaches the hook, so
    // the count is read only after it has arrived. Checking at once could see 0.
    cv.wait(lk, [&] { return held > 0; });
    EXPECT_EQ(held, 1);
    EXPECT_TRUE(fs::exists(leftover));
    release = true;
    cv.notify_all();
    cv.wait(lk, [&] { return swept; });
  }
  EXPECT_FALSE(fs::exists(leftover));
  // The hook refers to mu, cv and the flags. They are declared after h and so are destroyed before
  // it; stopping here happens while they still exist.
  h.Stop();
}

TEST_F(Service, RenameRules) {
  Harness h;
  std::string id = start(h);
  struct Case {
    std::string title;
    std::string error;
  };
  // The first title is three spaces, not an empty string, so blanks must be trimmed before the
  // check for emptiness. 201 characters is the shortest length over the limit of 200, and the
  // newline sits between two words, where trimming cannot remove it.
  const Case cases[] = {
      {"   ", "会话名称不能为空"},
      {std::string(201, 'x'), "会话名称最多 200 个字符"},
      {"line\nbreak", "会话名称不能包含换行或控制字符"},
  };
  for (const Case& c : cases) {
    json r = h.Call("session/rename", {{"sessionId", id}, {"title", c.title}});
    EXPECT_EQ(r["error"]["code"], -32602);
    EXPECT_EQ(r["error"]["message"], c.error);
  }
  // The reply carries the title as stored, not as sent: "  Trip plans  " becomes "Trip plans", and
  // the list shows the same text.
  json ok = h.Call("session/rename", {{"sessionId", id}, {"title", "  Trip plans  "}});
  EXPECT_EQ(ok["result"], json({{"sessionId", id}, {"title", "Trip plans"}}));
  EXPECT_EQ(h.Call("session/list", json::object())["result"]["sessions"][0]["title"], "Trip plans");
  // An empty id counts as malformed input and gets the general message. A well-formed id that
  // matches nothing, as below, is told that the session does not exist. Both use -32602.
  EXPECT_EQ(h.Call("session/rename", {{"sessionId", ""}, {"title", "x"}})["error"]["message"], "invalid params");
  json gone = h.Call("session/rename", {{"sessionId", "s_404"}, {"title", "x"}});
  EXPECT_EQ(gone["error"]["code"], -32602);
  EXPECT_EQ(gone["error"]["message"], "会话不存在");
}

TEST_F(Service, ArchiveAndDeleteWhileOpen) {
  Harness h;
  std::string id = start(h);
  json a = h.Call("session/archive", {{"sessionId", id}, {"archived", true}});
  EXPECT_EQ(a["result"]["sessions"], json({id}));
  // unloaded: configure no longer finds it, resume refuses it
  json c = h.Call("session/configure", {{"sessionId", id}, {"model", {{"model", "x"}, {"baseUrl", ""}}}});
  EXPECT_EQ(c["error"]["message"], "会话不存在或尚未恢复：" + id);
  EXPECT_EQ(h.Call("session/resume", {{"sessionId", id}})["error"]["message"],
            "session is archived, missing or closing");
  json archived = h.Call("session/listArchived", json::object())["result"]["sessions"];
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(archived[0].contains("archivedAt"));
  EXPECT_EQ(h.Call("session/list", json::object())["result"]["sessions"], json::array());

  // unarchived, resumed, then deleted while open
  h.Call("session/archive", {{"sessionId", id}, {"archived", false}});
  ASSERT_TRUE(h.Call("session/resume", {{"sessionId", id}}).contains("result"));
  json d = h.Call("session/delete", {{"sessionId", id}});
  EXPECT_EQ(d["result"]["deleted"], json({id}));
  EXPECT_EQ(h.Call("session/list", json::object())["result"]["sessions"], json::array());
  // The empty list shows that the stored row is gone; this shows that the open copy went with it
  // and takes no more turns.
  EXPECT_EQ(h.Call("turn/start", {{"sessionId", id}, {"text", "hi"}})["error"]["message"],
            "会话不存在或尚未恢复：" + id);
}

TEST_F(Service, DeleteOrArchiveDuringATurnReportsTheInterruption) {
  Harness h;
  for (const std::string method : {"session/delete", "session/archive"}) {
    std::string id = start(h);
    fake::Reply stall = fake::chat::Text({"half ", "an answer"});
    // The reply stops after its first piece, "half ", and stays open until Release(). The turn is
    // thus still running when the delete or archive arrives, with no timing involved.
    stall.stallAfter = 1;
    model_.Enqueue(stall);
    // Both rounds use the same fake model, which already has a request on record in the second.
    // The wait is therefore for one more than the count taken before the turn, not for a fixed
    // number.
    size_t before = model_.RequestCount();
    std::string t = turn(h, id, "take your time");
    ASSERT_TRUE(model_.WaitForRequests(before + 1, Seconds(10)));
    // Waits until part of the answer has reached the client, so the interruption falls in the
    // middle of a visible stream and not before it.
    h.AwaitNotice("item/delta", [&](const json& p) { return p["sessionId"] == id; });
    json params = {{"sessionId", id}};
    if (method == "session/archive") params["archived"] = true;
    json r = h.Call(method, params);
    ASSERT_TRUE(r.contains("result")) << method << ": " << r.dump();
    // The turn must still report its end although its session is being removed. A client waiting
    // for the completion would otherwise hang.
    json done = completed(h, t);
    EXPECT_EQ(done["params"].value("error", ""), i18n::D("已中断")) << method << ": " << done.dump();
    // Lets the held reply go before the next round queues its own.
    model_.Release();
  }
}

TEST_F(Service, DeleteTakesTheSubAgentTreeChildrenFirst) {
  Harness h;
  store::Store* db = h.srv().sessionStore();
  // Writes rows straight into the store; the parent link is the parentId inside the saved start
  // parameters. The tree built below is root over child and sibling, and child over grandchild,
  // with "other" standing apart as the one that must survive.
  auto save = [&](const std::string& id, const std::string& parent) {
    store::Session s;
    s.ID = id;
    s.Title = id;
    s.CreatedAt = s.UpdatedAt = store::Time::Now();
    s.Workdir = workspace_;
    s.Model = "fake-model";
    json cfg = startParams();
    if (!parent.empty()) cfg["parentId"] = parent;
    s.Config = cfg.dump();
    ASSERT_FALSE(db->Save(Context::Background(), s));
  };
  save("root", "");
  save("child", "root");
  save("grandchild", "child");
  save("sibling", "root");
  save("other", "");
  // an open child is unloaded as well
  json resumed = h.Call("session/resume", {{"sessionId", "child"}});
  ASSERT_TRUE(resumed.contains("result")) << resumed.dump();

  json d = h.Call("session/delete", {{"sessionId", "root"}});
  ASSERT_TRUE(d.contains("result")) << d.dump();
  std::vector<std::string> deleted = d["result"]["deleted"];
  // Root, child, grandchild and sibling make four. The root has to come last, so that a parent is
  // still there while its descendants are being deleted.
  ASSERT_EQ(deleted.size(), 4u);
  EXPECT_EQ(deleted.back(), "root");
  // Gives the position of an id in the reply. A missing id gives the size, here 4, which is less
  // than no valid position, so the comparisons below fail for it. The order between sibling and
  // child is left open; just children before their parents is required.
  auto at = [&](const std::string& id) { return std::find(deleted.begin(), deleted.end(), id) - deleted.begin(); };
  EXPECT_LT(at("grandchild"), at("child"));
  EXPECT_LT(at("sibling"), at("root"));
  json left = h.Call("session/list", json::object())["result"]["sessions"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "other");
  // The child was open when its root was deleted, so this checks that deleting the tree also
  // closed a descendant that the request did not name.
  EXPECT_EQ(h.Call("turn/start", {{"sessionId", "child"}, {"text", "hi"}})["error"]["message"],
            "会话不存在或尚未恢复：child");
}

TEST_F(Service, AFailedFirstSaveIsReportedAndNothingStaysOpen) {
  Harness h;
  // Break the session table under the store.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((h.dir + "/sessions.db").c_str(), &db), SQLITE_OK);
  // The kernel has the same database open. The timeout makes SQLite wait up to five seconds for a
  // lock instead of failing the test with "busy" at once.
  sqlite3_busy_timeout(db, 5000);
  // With foreign keys on, SQLite first deletes the rows of a dropped table, which can fail or
  // cascade where other tables refer to it. Switching them off for this connection lets the table
  // go by itself.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA foreign_keys=OFF; DROP TABLE sessions;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  json r = h.Call("session/start", startParams());
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], -32603);
  // The text comes from a lower layer and may change, so the test asks only that the client is
  // told something.
  EXPECT_FALSE(r["error"]["message"].get<std::string>().empty());
}

TEST_F(Service, PlainAnswerStreamsEveryStep) {
  Harness h;
  std::string id = start(h);
  // Two pieces, to show that they are joined: the history must hold the single text "Hello", not
  // "Hel" and "lo" as separate messages.
  model_.Enqueue(fake::chat::Text({"Hel", "lo"}));
  std::string t = turn(h, id, "hi");
  EXPECT_EQ(t.substr(0, 2), "t_");
  h.AwaitNotice("turn/started", [&](const json& p) { return p["turnId"] == t; });
  json delta = h.AwaitNotice("item/delta");
  EXPECT_EQ(delta["params"]["sessionId"], id);
  json done = completed(h, t);
  EXPECT_FALSE(done["params"].contains("error")) << done.dump();
  // the answer is in the history
  json items = h.Call("session/history", {{"sessionId", id}})["result"]["items"];
  bool answered = false;
  // The flag gathers over the whole history, because other kinds of item may stand before or after
  // the answer.
  for (const auto& it : items) answered |= it["kind"] == "agentMessage" && it.value("text", "") == "Hello";
  EXPECT_TRUE(answered) << items.dump();
  // the queue was reported when the turn ended
  h.AwaitNotice("session/queueUpdated", [&](const json& p) { return p["sessionId"] == id; });
}

// The stream ends at "[DONE]", and the connection serves the next turn.
TEST_F(Service, TwoTurnsToOneServiceShareAConnection) {
  Harness h;
  std::string id = start(h);
  model_.SetDefault(fake::chat::Text({"ok"}));
  completed(h, turn(h, id, "one"));
  completed(h, turn(h, id, "two"));
  auto reqs = model_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The port the client sent from identifies its TCP connection. Equal ports in both requests mean
  // that the first connection was kept and used again.
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort) << "the second turn opened a new connection";
}

TEST_F(Service, ToolCallReadsAWorkspaceFile) {
  Harness h;
  std::ofstream(workspace_ + "/notes.txt") << "the secret word is tangerine\n";
  std::string id = start(h);
  // The turn takes two model requests, and the replies are served in the order queued: first the
  // call to read_file, then the closing text. Both must be queued before the turn starts.
  model_.Enqueue(fake::chat::Stream({fake::chat::ToolCallChunk(0, "call_1", "read_file", "{\"path\":\"notes.txt\"}"),
                                     fake::chat::FinishChunk("tool_calls")}));
  model_.Enqueue(fake::chat::Text({"It is tangerine."}));
  std::string t = turn(h, id, "what is the word?");
  json item = h.AwaitNotice("item/completed", [](const json& p) { return p["item"]["kind"] == "toolCall"; });
  EXPECT_EQ(item["params"]["item"]["toolName"], "read_file");
  EXPECT_NE(item["params"]["item"].value("toolResult", "").find("tangerine"), std::string::npos);
  EXPECT_FALSE(completed(h, t)["params"].contains("error"));
  // Makes sure that the second request has been recorded before it is read by index below.
  ASSERT_TRUE(model_.WaitForRequests(2, Seconds(5)));
  // the second model request carries the tool result
  EXPECT_NE(model_.Requests()[1].body.find("tangerine"), std::string::npos);
}

TEST_F(Service, WriteNeedsApprovalApprovedOnceDeclinedOnce) {
  Harness h;
  std::string id = start(h, "always");
  // Two rounds in one session, so the second also shows that an approval given once does not carry
  // over to the next write.
  for (bool approve : {true, false}) {
    std::string file = approve ? "yes.txt" : "no.txt";
    model_.Enqueue(fake::chat::Stream({fake::chat::ToolCallChunk(
                                           0, "call_w", "write_file",
                                           json({{"path", file}, {"content", "data"}}).dump()),
                                       fake::chat::FinishChunk("tool_calls")}));
    model_.Enqueue(fake::chat::Text({"done"}));
    std::string t = turn(h, id, "write " + file);
    // A frame with both a method and an id is a request from the server to the host, and the
    // server waits for its answer. Notices have a method but no id.
    json req = h.Await([](const json& f) { return f.value("method", "") == "approval/request" && f.contains("id"); });
    EXPECT_EQ(req["params"]["kind"], "write");
    EXPECT_EQ(req["params"]["sessionId"], id);
    // The answer goes back under the server's own id, which is how it is matched to the waiting
    // tool. Frames are lines of JSON, hence the newline at the end.
    h.Send(json({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"approved", approve}}}}).dump() + "\n");
    json item = h.AwaitNotice("item/completed", [](const json& p) { return p["item"]["kind"] == "toolCall"; });
    completed(h, t);
    // One check serves both rounds: yes.txt must exist and no.txt must not.
    EXPECT_EQ(fs::exists(workspace_ + "/" + file), approve);
    if (!approve) {
      EXPECT_EQ(item["params"]["item"]["approvalOutcome"], "declined");
    }
  }
}

TEST_F(Service, AnApprovalNobodyAnswersIsDeniedAndTheTurnEnds) {
  Harness h;
  // Shortens the wait for the host to 200 ms. It has to be set before the turn makes its request.
  h.srv().setHostWait("approval/request", Millis(200));
  std::string id = start(h, "always");
  model_.Enqueue(fake::chat::Stream({fake::chat::ToolCallChunk(0, "call_w", "write_file",
                                                               R"({"path":"late.txt","content":"z"})"),
                                     fake::chat::FinishChunk("tool_calls")}));
  model_.Enqueue(fake::chat::Text({"understood"}));
  std::string t = turn(h, id, "write late.txt");
  json req = h.Await([](const json& f) { return f.value("method", "") == "approval/request"; });
  // The host is told that the request with this id no longer counts, so it can take down a prompt
  // that is still on screen.
  h.AwaitNotice("host/requestCancelled", [&](const json& p) { return p["id"] == req["id"]; });
  json item = h.AwaitNotice("item/completed", [](const json& p) { return p["item"]["kind"] == "toolCall"; });
  // The timeout reaches the model as the tool's result and not as a failure of the turn. The turn
  // then goes on to the second queued reply and ends without an error.
  EXPECT_NE(item["params"]["item"].value("toolResult", "").find("等待确认超时，已按拒绝处理"), std::string::npos)
      << item.dump();
  EXPECT_FALSE(completed(h, t)["params"].contains("error"));
  EXPECT_FALSE(fs::exists(workspace_ + "/late.txt"));
}

// The params member of a frame exactly as the server wrote it.
std::string paramsText(const std::string& frame) {
  // The text lies between the nine characters of "params": and the last brace, which closes the
  // frame; params must be the frame's last member. In {"id":1,"params":{"a":2}} at is 8 and end is
  // 24, so 24 - 8 - 9 = 7 characters from position 17 are taken: {"a":2}. A frame lacking either
  // mark gives an empty string.
  size_t at = frame.find("\"params\":");
  size_t end = frame.rfind('}');
  if (at == std::string::npos || end == std::string::npos || end <= at) return "";
  return frame.substr(at + 9, end - at - 9);
}

TEST_F(Service, ScheduleToolsAskTheHostAndReportItsAnswers) {
  Harness h;
  json params = startParams("bypass");
  // The schedule tools are asked for explicitly in this session. With the "bypass" policy the test
  // answers schedule requests alone and expects no approval in between.
  params["enableSchedule"] = true;
  json started = h.Call("session/start", params);
  std::string id = started["result"].value("sessionId", "");
  ASSERT_FALSE(id.empty()) << started.dump();
  auto isScheduleRequest = [](const json& f) {
    return f.value("method", "") == "schedule/request" && f.contains("id");
  };
  auto toolResult = [&](Harness& h) {
    json item = h.AwaitNotice("item/completed", [](const json& p) { return p["item"]["kind"] == "toolCall"; });
    return item["params"]["item"].value("toolResult", "");
  };
  // Queues both model replies, the tool call and the closing text, before the turn starts. Each
  // use thus needs one completed() before the next, or the replies of two turns could mix.
  auto callTool = [&](const char* name, const std::string& args) {
    model_.Enqueue(fake::chat::Stream({fake::chat::ToolCallChunk(0, "call_s", name, args),
                                       fake::chat::FinishChunk("tool_calls")}));
    model_.Enqueue(fake::chat::Text({"noted"}));
    return turn(h, id, std::string("use ") + name);
  };

  // Answered with a text: the params go out as written, the text comes back.
  std::string t = callTool("schedule_create",
                           R"({"name":" Digest ","prompt":"Summarize mail","kind":"weekly","time":"09:00","days":[1,3]})");
  // The raw text is kept beside the parsed frame because a parsed JSON object sorts its members.
  // Their order on the wire can be checked only in the text.
  auto [req, raw] = h.AwaitRaw(isScheduleRequest);
  // Shows what is done to the model's arguments: " Digest " is trimmed to "Digest", mode and
  // workspace are added, and days stay numbers. Member order is part of the comparison.
  EXPECT_EQ(paramsText(raw), R"({"sessionId":")" + id +
                                 R"(","action":"create","task":{"mode":"followup","name":"Digest",)"
                                 R"("prompt":"Summarize mail","kind":"weekly","time":"09:00",)"
                                 R"("days":[1,3],"workspace":")" + workspace_ + R"("}})");
  h.Send(json({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"text", "已创建：每周一 09:00"}}}}).dump() + "\n");
  EXPECT_EQ(toolResult(h), "已创建：每周一 09:00");
  completed(h, t);

  // Refused the way the web page refuses it.
  t = callTool("schedule_list", "{}");
  auto [listReq, listRaw] = h.AwaitRaw(isScheduleRequest);
  // A list has no task and no id, and those members are left out instead of being sent empty.
  EXPECT_EQ(paramsText(listRaw), R"({"sessionId":")" + id + R"(","action":"list"})");
  h.Send(json({{"jsonrpc", "2.0"},
               {"id", listReq["id"]},
               {"error", {{"code", -32601}, {"message", "Unsupported mobile host request"}}}})
             .dump() +
         "\n");
  // The host's refusal becomes the tool's result, with method, code and message, so the model can
  // read why the call failed.
  EXPECT_NE(toolResult(h).find("host schedule/request (-32601): Unsupported mobile host request"),
            std::string::npos);
  completed(h, t);

  // A host that stays silent: the request is withdrawn when the wait ends.
  h.srv().setHostWait("schedule/request", Millis(200));
  t = callTool("schedule_delete", R"({"id":"  task-7 "})");
  auto del = h.AwaitRaw(isScheduleRequest);
  EXPECT_EQ(paramsText(del.second), R"({"sessionId":")" + id + R"(","action":"delete","id":"task-7"})");
  json delID = del.first["id"];
  json cancelled = h.AwaitNotice("host/requestCancelled", [&](const json& p) { return p["id"] == delID; });
  EXPECT_EQ(cancelled["params"]["method"], "schedule/request");
  // The silence shows up as a deadline error in the tool's result, unlike an approval, where
  // silence counts as a refusal. The turn itself ends normally in both cases.
  EXPECT_NE(toolResult(h).find("context deadline exceeded"), std::string::npos);
  EXPECT_FALSE(completed(h, t)["params"].contains("error"));
}

TEST_F(Service, RateLimitThenSuccess) {
  Harness h;
  std::string id = start(h);
  // The retry happens inside the turn: the client sees one turn without an error, while the model
  // counts two requests, the refused one and the answered one.
  model_.Enqueue(fake::ErrorReply(429, R"({"error":{"message":"slow down","type":"rate_limit"}})", "0"));
  model_.Enqueue(fake::chat::Text({"after the wait"}));
  std::string t = turn(h, id, "hi");
  json done = completed(h, t);
  EXPECT_FALSE(done["params"].contains("error")) << done.dump();
  EXPECT_EQ(model_.RequestCount(), 2u);
}

TEST_F(Service, StreamCutMidAnswerIsRetried) {
  Harness h;
  std::string id = start(h);
  fake::Reply cut = fake::chat::Stream({fake::chat::TextChunk("Half an ans"), fake::chat::TextChunk("wer")}, false);
  // The connection breaks after the first piece, so "Half an ans" arrives and "wer" does not. The
  // retry asks the whole question again and must not glue its answer onto the half one.
  cut.cutAfter = 1;
  model_.Enqueue(cut);
  model_.Enqueue(fake::chat::Text({"A whole answer"}));
  std::string t = turn(h, id, "hi");
  json done = completed(h, t);
  EXPECT_FALSE(done["params"].contains("error")) << done.dump();
  EXPECT_EQ(model_.RequestCount(), 2u);
  json items = h.Call("session/history", {{"sessionId", id}})["result"]["items"];
  // the failed attempt stays visible as a trace, before the answer
  bool whole = false, failedAttempt = false;
  for (const auto& it : items) {
    whole |= it["kind"] == "agentMessage" && it.value("text", "") == "A whole answer";
    failedAttempt |= it["kind"] == "llm" && it.value("toolFailed", false);
  }
  EXPECT_TRUE(whole) << items.dump();
  EXPECT_TRUE(failedAttempt) << items.dump();
}

TEST_F(Service, RepeatedRequestIdStartsNoSecondTurn) {
  Harness h;
  std::string id = start(h);
  model_.SetDefault(fake::chat::Text({"ok"}));
  std::string t1 = turn(h, id, "hello", "req-1");
  // The first turn is over before the request is repeated, so its id has to come from what was
  // remembered of the request and not from a running turn.
  completed(h, t1);
  size_t calls = model_.RequestCount();
  json again = h.Call("turn/start", {{"sessionId", id}, {"text", "hello"}, {"requestId", "req-1"}, {"timeZone", "Asia/Shanghai"}});
  EXPECT_EQ(again["result"]["turnId"], t1);
  EXPECT_FALSE(again["result"].contains("queued"));
  // The same request id with other text is refused. Answering with the old turn would let the
  // client believe that its new message had been taken.
  json other = h.Call("turn/start", {{"sessionId", id}, {"text", "other"}, {"requestId", "req-1"}});
  EXPECT_EQ(other["error"]["message"], "requestId already used for different input");
  // Gives a wrongly started turn time to reach the model; comparing the counts at once could miss
  // it.
  h.Drain(300);
  EXPECT_EQ(model_.RequestCount(), calls);
}

// The answer to a "turn/start" on an idle session comes before anything of
// its turn. A request its turn cannot store is answered with the failure,
// shows nothing and holds no place: the same request again runs.
TEST_F(Service, ATurnShowsItselfOnlyAfterItsRequestIsAnswered) {
  Harness h;
  std::string id = start(h);
  model_.SetDefault(fake::chat::Text({"ok"}));
  // The trigger refuses the one request id "refused" and lets others be stored, which fakes a
  // failed write at exactly this step. The closing SELECT gives the helper a row to return, so
  // "ok" means that the statement ran.
  ASSERT_EQ(rows(h.dir + "/sessions.db",
                 "CREATE TRIGGER refuse BEFORE INSERT ON submissions WHEN NEW.request_id = 'refused' "
                 "BEGIN SELECT RAISE(ABORT, 'disk is full'); END; SELECT 'ok';"),
            "ok");
  json refused = h.Call("turn/start", {{"sessionId", id}, {"text", "not stored"}, {"requestId", "refused"}});
  EXPECT_NE(refused["error"].value("message", "").find("disk is full"), std::string::npos) << refused.dump();
  // The turn was never stored, so no frame may name one: the client would otherwise see a turn
  // begin that has no record.
  for (const json& f : h.Drain(300)) EXPECT_FALSE(f.contains("params") && f["params"].contains("turnId")) << f.dump();
  EXPECT_EQ(model_.RequestCount(), 0u);
  ASSERT_EQ(rows(h.dir + "/sessions.db", "DROP TRIGGER refuse; SELECT 'ok';"), "ok");
  // "refused" comes again with a different text. Had the failed attempt kept its place, this would
  // be turned away as an id already used for different input.
  for (const char* request : {"refused", "plain"}) {
    SCOPED_TRACE(request);
    json r = h.Call("turn/start", {{"sessionId", id}, {"text", std::string("question ") + request}, {"requestId", request}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    const std::string t = r["result"].value("turnId", "");
    // Frames that came before the answer are still waiting to be taken.
    EXPECT_EQ(h.seen().find(t), std::string::npos) << h.seen();
    h.AwaitNotice("turn/started", [&](const json& p) { return p["turnId"] == t; });
    EXPECT_FALSE(completed(h, t)["params"].contains("error"));
  }
  // Two rows, one for each request that ran. The refused attempt has left none.
  EXPECT_EQ(rows(h.dir + "/sessions.db", "SELECT group_concat(state) FROM submissions"), "completed,completed");
}

// A turn's input is on disk before the model sees it, steered input too.
TEST_F(Service, InputIsSyncedBeforeTheModelIsAsked) {
  Harness h;
  std::string id = start(h);
  store::Store* db = h.srv().sessionStore();
  std::mutex mu;
  std::vector<uint64_t> atRequest;
  // Runs when a request arrives at the fake model and notes how many syncs the store has made by
  // then. Returning nullopt lets the queued or default reply go out as usual. The list has a mutex
  // because the test's own thread reads it too.
  model_.SetCheck([&](const fake::RecordedRequest&) -> std::optional<fake::Reply> {
    std::lock_guard<std::mutex> g(mu);
    atRequest.push_back(db->SyncCount());
    return std::nullopt;
  });
  fake::Reply slow = fake::chat::Text({"first ", "answer"});
  slow.stallAfter = 1;
  model_.Enqueue(slow);
  model_.SetDefault(fake::chat::Text({"ok"}));
  uint64_t before = db->SyncCount();
  std::string t = turn(h, id, "first message");
  ASSERT_TRUE(model_.WaitForRequests(1, Seconds(10)));
  // The model is stalled here and the first input already stored, so the rise checked after the
  // next call belongs to the steered message.
  uint64_t steering = db->SyncCount();
  json steer = h.Call("turn/start", {{"sessionId", id}, {"text", "and a second one"}});
  EXPECT_EQ(steer["result"]["turnId"], t);
  EXPECT_GT(db->SyncCount(), steering);
  // Released after the steered message has been answered; released earlier, the turn could end
  // first and the message would start a turn of its own.
  model_.Release();
  completed(h, t);
  std::lock_guard<std::mutex> g(mu);
  // The first request must come after a sync later than before, the second after one later than
  // steering. Counts are compared with "greater", because other writes may sync as well.
  ASSERT_GE(atRequest.size(), 2u);
  EXPECT_GT(atRequest[0], before);
  EXPECT_GT(atRequest[1], steering);
}

TEST_F(Service, MessageSentWhileATurnRunsIsSteeredNotLost) {
  Harness h;
  std::string id = start(h);
  fake::Reply slow = fake::chat::Text({"first ", "answer"});
  slow.stallAfter = 1;
  model_.Enqueue(slow);
  model_.SetDefault(fake::chat::Text({"saw both"}));
  std::string t = turn(h, id, "first message");
  ASSERT_TRUE(model_.WaitForRequests(1, Seconds(5)));
  json steer = h.Call("turn/start", {{"sessionId", id}, {"text", "and a second one"}});
  // Steering joins the running turn and so answers with that turn's id. With mode "queue" a
  // message gets an id of its own, as the queue test shows.
  EXPECT_EQ(steer["result"]["turnId"], t);
  EXPECT_EQ(steer["result"]["queued"], true);
  model_.Release();
  completed(h, t);
  bool seen = false;
  // All requests are searched, since what matters is that the model was shown the message, not in
  // which request.
  for (const auto& r : model_.Requests()) seen |= r.body.find("and a second one") != std::string::npos;
  EXPECT_TRUE(seen);
}

TEST_F(Service, InterruptDuringAToolCall) {
  Harness h;
  std::string id = start(h, "always");
  model_.Enqueue(fake::chat::Stream({fake::chat::ToolCallChunk(0, "call_w", "write_file",
                                                               R"({"path":"x.txt","content":"y"})"),
                                     fake::chat::FinishChunk("tool_calls")}));
  std::string t = turn(h, id, "write it");
  // the tool waits for the approval; interrupt the turn meanwhile
  json req = h.Await([](const json& f) { return f.value("method", "") == "approval/request"; });
  // An id that does not belong to the running turn interrupts nothing. It is answered with false,
  // not with an error, and the turn goes on waiting.
  json wrong = h.Call("turn/interrupt", {{"sessionId", id}, {"turnId", "t_1"}});
  EXPECT_EQ(wrong["result"]["interrupted"], false);
  json r = h.Call("turn/interrupt", {{"sessionId", id}, {"turnId", t}});
  EXPECT_EQ(r["result"]["interrupted"], true);
  // Interrupting also withdraws the approval that the tool was waiting for. The file check below
  // shows that giving up the wait is not taken as consent.
  h.AwaitNotice("host/requestCancelled", [&](const json& p) { return p["id"] == req["id"]; });
  completed(h, t);
  EXPECT_FALSE(fs::exists(workspace_ + "/x.txt"));
  // idle again: an interrupt without a turn id still answers true
  EXPECT_EQ(h.Call("turn/interrupt", {{"sessionId", id}})["result"]["interrupted"], true);
}

TEST_F(Service, SessionOfAStoredProviderUsesItsEndpointAndKey) {
  Harness h;
  json created = h.Call("provider/create", {{"name", "Loopback"},
                                           {"baseUrl", model_.BaseURL()},
                                           {"apiKey", "sk-provider-key"},
                                           {"models", {"fake-model"}}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  int64_t pid = created["result"]["id"];
  json listed = h.Call("provider/list", json::object());
  EXPECT_EQ(listed["result"]["providers"].size(), 1u) << listed.dump();
  // The whole reply is searched instead of one field, so the key may not turn up anywhere in it.
  EXPECT_EQ(listed.dump().find("sk-provider-key"), std::string::npos);  // never shown

  json params = startParams();
  // The session names the provider and leaves baseUrl empty. Endpoint and key must then come from
  // the stored provider, and the header checked below can have got the key from nowhere else in
  // these parameters.
  params["model"] = {{"providerId", pid}, {"model", "fake-model"}, {"baseUrl", ""}};
  json r = h.Call("session/start", params);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  std::string id = r["result"]["sessionId"];
  model_.Enqueue(fake::chat::Text({"hi"}));
  completed(h, turn(h, id, "hello"));
  ASSERT_GE(model_.RequestCount(), 1u);
  auto req = model_.Requests().back();
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer sk-provider-key");

  // a provider that does not exist fails the session's start
  params["model"]["providerId"] = pid + 100;
  json missing = h.Call("session/start", params);
  EXPECT_EQ(missing["error"]["code"], -32603);
}

TEST_F(Service, QueueModeAndTheQueueAdvance) {
  Harness h;
  std::string id = start(h);
  // on an idle session "queue" launches at once and still reports the queue
  model_.Enqueue(fake::chat::Text({"one"}));
  json r = h.Call("turn/start", {{"sessionId", id}, {"text", "first"}, {"mode", "queue"}, {"requestId", "q1"}});
  std::string t1 = r["result"]["turnId"];
  EXPECT_FALSE(r["result"].contains("queued"));
  h.AwaitNotice("session/queueUpdated", [&](const json& p) { return p["sessionId"] == id; });
  completed(h, t1);

  // behind a running turn it waits, and starts when that turn completes
  fake::Reply slow = fake::chat::Text({"two ", "slow"});
  slow.stallAfter = 1;
  model_.Enqueue(slow);
  model_.Enqueue(fake::chat::Text({"three"}));
  std::string t2 = turn(h, id, "second", "q2");
  // The first turn used up request 1, so request 2 shows that the second turn is now held at the
  // model.
  ASSERT_TRUE(model_.WaitForRequests(2, Seconds(5)));
  json q = h.Call("turn/start", {{"sessionId", id}, {"text", "third"}, {"mode", "queue"}, {"requestId", "q3"}});
  std::string t3 = q["result"]["turnId"];
  EXPECT_NE(t3, t2);
  EXPECT_EQ(q["result"]["queued"], true);
  // The condition asks for exactly q3, which passes over earlier queue updates, such as those sent
  // for the first turn.
  json update = h.AwaitNotice("session/queueUpdated", [&](const json& p) {
    return p["queuedRequestIds"] == json({"q3"});
  });
  ASSERT_EQ(update["params"]["pending"].size(), 1u);
  // The stored payload holds the input alone. The request id is kept beside it and not inside.
  EXPECT_EQ(update["params"]["pending"][0]["payload"], json({{"mode", "queue"}, {"text", "third"}}));
  model_.Release();
  completed(h, t2);
  h.AwaitNotice("turn/started", [&](const json& p) { return p["turnId"] == t3; });
  EXPECT_FALSE(completed(h, t3)["params"].contains("error"));
}

TEST_F(Service, AfterAFailedTurnTheQueueStaysPending) {
  Harness h;
  std::string id = start(h);
  fake::Reply bad = fake::ErrorReply(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})");
  // Holds back even the start of the error reply, so the first turn cannot fail before the second
  // message is in the queue.
  bad.stallBeforeHead = true;
  model_.Enqueue(bad);
  std::string t1 = turn(h, id, "first", "f1");
  ASSERT_TRUE(model_.WaitForRequests(1, Seconds(5)));
  json q = h.Call("turn/start", {{"sessionId", id}, {"text", "next"}, {"mode", "queue"}, {"requestId", "f2"}});
  EXPECT_EQ(q["result"]["queued"], true);
  model_.Release();
  json done = completed(h, t1);
  EXPECT_TRUE(done["params"].contains("error")) << done.dump();
  // After the failure nothing is listed to run next, yet the message is still pending. Both halves
  // are needed to tell this update from the earlier one, in which f2 was waiting for its turn.
  json update = h.AwaitNotice("session/queueUpdated", [&](const json& p) {
    return p["queuedRequestIds"].empty() && !p["pending"].empty();
  });
  bool queued = false;
  for (const auto& sub : update["params"]["pending"]) {
    queued |= sub["requestId"] == "f2" && sub["state"] == "queued";
  }
  EXPECT_TRUE(queued) << update.dump();
  // Leaves time for a wrong start to show up as a second model request before the count is read.
  h.Drain(300);
  EXPECT_EQ(model_.RequestCount(), 1u);  // the queued input did not start
}

// A message sent the moment a failed or interrupted turn has reported its
// completion starts a turn of its own: the completion is held right after its
// frame was written, before the turn service has moved on.
TEST_F(Service, InputRightAfterAFailedOrInterruptedTurnRuns) {
  struct Case {
    const char* name;
    bool interrupt;
  } cases[] = {{"failed", false}, {"interrupted", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    std::string id = start(h);
    // The hook owns what it reads: the next turn's task may still be in it
    // when this case ends.
    auto held = std::make_shared<std::string>();
    auto reached = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Other turns pass straight through. The chosen one reports that it has arrived and then
    // blocks until released. The check of the id matters twice: the second turn must not block,
    // and reached can be fulfilled just once, since a second set_value would throw.
    h.srv().setCompletionHook([held, reached, released](const protocol::TurnNotification& n) {
      if (n.TurnID != *held) return;
      reached->set_value();
      released.wait();
    });
    fake::Reply first =
        tc.interrupt ? fake::chat::Text({"never"})
                     : fake::ErrorReply(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})");
    // Keeps the first turn from ending before its id has been stored in held below. An earlier
    // completion would not match the id and would slip past the hook.
    first.stallBeforeHead = true;
    model_.Enqueue(first);
    model_.Enqueue(fake::chat::Text({"second answer"}));
    size_t before = model_.RequestCount();
    json r = h.Call("turn/start", {{"sessionId", id}, {"text", "first"}, {"requestId", "a1"}});
    *held = r["result"]["turnId"];
    ASSERT_TRUE(model_.WaitForRequests(before + 1, Seconds(10)));
    if (tc.interrupt) {
      EXPECT_EQ(h.Call("turn/interrupt", {{"sessionId", id}, {"turnId", *held}})["result"]["interrupted"], true);
    }
    model_.Release();
    // Waiting with a limit turns a hook that is never reached into a failure instead of a hang.
    ASSERT_EQ(reached->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(completed(h, *held)["params"].contains("error"));

    // Sent while the first turn's completion is still blocked in the hook; the release comes only
    // after this answer. That is the narrow moment in which a message could be added to a turn
    // that is already over.
    json next = h.Call("turn/start", {{"sessionId", id}, {"text", "right after"}, {"requestId", "a2"}});
    ASSERT_TRUE(next.contains("result")) << next.dump();
    std::string t2 = next["result"]["turnId"];
    release.set_value();
    json done = completed(h, t2);
    EXPECT_FALSE(done["params"].contains("error")) << done.dump();
    // The stored state is checked as well, because a message that was answered but attached to the
    // dead turn would not reach "completed".
    EXPECT_EQ(rows(h.dir + "/sessions.db",
                   "SELECT state FROM submissions WHERE request_id='a2'"),
              "completed");
    h.srv().setCompletionHook(nullptr);
  }
}

// Requests that build a whole history or start an MCP server run a few at a
// time; the rest wait for their turn, and every one is answered.
TEST_F(Service, HeavyRequestsRunAFewAtATime) {
  Harness h;
  std::string id = start(h);
  // Probes of one server share an answer: these name servers of their own.
  struct Case {
    const char* method;
    std::function<json(int)> params;
    // The member the reply must contain. The first three methods succeed, so the default suits
    // them; mobile/mcp/test is answered with an error, which still counts as answered.
    const char* answer = "result";
  } cases[] = {
      {"session/history", [&](int) { return json{{"sessionId", id}}; }},
      {"session/snapshot", [&](int) { return json{{"sessionId", id}}; }},
      {"mcp/probe", [](int i) { return json{{"server", {{"url", "http://127.0.0.1:9/mcp/" + std::to_string(i)}}}}; }},
      {"mobile/mcp/test", [](int i) { return json{{"id", "t"}, {"url", "https://127.0.0.1:9/mcp/" + std::to_string(i)}}; },
       "error"},
  };
  // Well above the limit of 4 checked below, so that with 4 running the other 8 have to wait.
  const int n = 12;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method);
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0, most = 0;
    bool open = false;
    // Each request that is let in counts itself, raises most if needed and then stays until the
    // gate opens. With nobody leaving early, most is the largest number let in together.
    h.srv().setHeavyHook([&](std::string_view) {
      std::unique_lock<std::mutex> lk(mu);
      most = std::max(most, ++inside);
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
      inside--;
    });
    // Sent without waiting for answers: while the gate is shut none comes, and a Call() would
    // block on the first.
    for (int i = 0; i < n; i++) {
      json req = {{"jsonrpc", "2.0"}, {"id", 5000 + i}, {"method", tc.method}, {"params", tc.params(i)}};
      h.Send(req.dump() + "\n");
    }
    {
      // Every request has reached the service: running, or waiting.
      // (Waiting requests are only counted: look again every few ms.)
      std::unique_lock<std::mutex> lk(mu);
      // Running and waiting together must make 12, for example 4 + 8. Until then a low count might
      // just mean that some requests had not arrived yet.
      auto reached = [&] { return inside + static_cast<int>(h.srv().heavyWaiting()) == n; };
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!reached() && std::chrono::steady_clock::now() < deadline) {
        // The timed wait also lets go of mu between looks, which the hooks need in order to count
        // themselves in.
        cv.wait_for(lk, std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(reached()) << inside;
      EXPECT_LE(most, 4);
      open = true;
      cv.notify_all();
    }
    for (int i = 0; i < n; i++) {
      // Picked by id, 5000 to 5011, because the answers may come in any order.
      json r = h.Await([&](const json& f) { return f.contains("id") && f["id"] == 5000 + i; });
      EXPECT_TRUE(r.contains(tc.answer)) << r.dump();
    }
    // The hook refers to variables of this round, so it is taken out before they are destroyed.
    h.srv().setHeavyHook(nullptr);
  }
}

TEST_F(Service, FollowUpRequiresAnIdleSession) {
  Harness h;
  std::string id = start(h);
  fake::Reply slow = fake::chat::Text({"a", "b"});
  slow.stallAfter = 1;
  model_.Enqueue(slow);
  std::string t = turn(h, id, "busy now");
  ASSERT_TRUE(model_.WaitForRequests(1, Seconds(5)));
  // With idleOnly the message is refused while a turn runs, instead of being steered into it or
  // queued.
  json r = h.Call("turn/start", {{"sessionId", id}, {"text", "later"}, {"idleOnly", true}});
  EXPECT_EQ(r["error"]["message"], "Follow-up requires an idle session with no unfinished goal or recovery notice");
  json mode = h.Call("turn/start", {{"sessionId", id}, {"text", "x"}, {"mode", "later"}});
  EXPECT_EQ(mode["error"]["message"], "mode must be queue or steer");
  model_.Release();
  completed(h, t);
}

TEST_F(Service, ATurnKilledWithTheProcessIsFoundUncertain) {
  std::string root = tempDir();
  std::string data = root + "/private", cache = root + "/cache";
  std::string session;
  {
    // A real process is needed here: the Harness runs the server inside the test, where it cannot
    // be killed without a shutdown.
    KernelProcess k(data, cache);
    k.Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "provider/create"},
            {"params", {{"name", "Loopback"}, {"baseUrl", model_.BaseURL()}, {"apiKey", "k"}, {"models", {"fake-model"}}}}});
    json created = k.Reply(1);
    ASSERT_TRUE(created.contains("result")) << created.dump();
    json params = startParams();
    params["model"] = {{"providerId", created["result"]["id"]}, {"model", "fake-model"}, {"baseUrl", ""}};
    k.Send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/start"}, {"params", params}});
    json started = k.Reply(2);
    ASSERT_TRUE(started.contains("result")) << started.dump();
    session = started["result"]["sessionId"];
    fake::Reply stall = fake::chat::Text({"never ", "finished"});
    stall.stallAfter = 1;
    model_.Enqueue(stall);
    k.Send({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "turn/start"},
            {"params", {{"sessionId", session}, {"text", "remember the blue door"}, {"requestId", "crash-1"}}}});
    ASSERT_TRUE(k.Reply(3).contains("result"));
    // The input has been accepted and the model is in the middle of its answer, so the kill leaves
    // a turn that is stored but has no outcome.
    ASSERT_TRUE(model_.WaitForRequests(1, Seconds(10)));
    k.Kill();  // mid-answer, no shutdown at all
  }
  // Lets the fake model finish with the reply whose reader is gone.
  model_.Release();
  {
    Harness h(true, data);
    // Read from the store before any resume, so it is opening the data that marks the cut-off
    // turn, not loading the session. "Uncertain" fits: nobody can tell how far the turn had got.
    auto sub = h.srv().sessionStore()->GetSubmission(Context::Background(), session, "crash-1");
    ASSERT_TRUE(sub.ok()) << sub.error().Message();
    EXPECT_EQ(sub->State, "uncertain");
    json resumed = h.Call("session/resume", {{"sessionId", session}});
    ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
    json items = h.Call("session/history", {{"sessionId", session}})["result"]["items"];
    // Counted instead of merely searched for: 0 would mean that the input was lost in the crash, 2
    // that recovery added it again.
    int userMessages = 0;
    for (const auto& it : items) {
      if (it["kind"] == "userMessage" && it.value("text", "") == "remember the blue door") userMessages++;
    }
    EXPECT_EQ(userMessages, 1) << items.dump();
    h.Stop();
  }
  fs::remove_all(root);
}

TEST_F(Service, LockRanksFollowTheDocumentedOrder) {
  // The service's locks carry increasing ranks in the documented order; a
  // thread that takes them the other way round is reported.
#ifdef NORVEL_TSAN
  GTEST_SKIP() << "the inverted locks would be reported by the sanitizer itself";
#endif
  Mutex title(kRankSessionTitle, "sessionTitleMu"), life(kRankLifecycle, "lifecycleMu"),
      sub(kRankSubmission, "submissionMu"), sess(kRankSess, "sessMu"), write(kRankWrite, "writeMu");
  {
    MutexLock a(title), b(life), c(sub), d(sess), e(write);
  }
  {
    // The guard has a block of its own so that lockMu_ is free again before the wrong order is
    // tried, whose report goes into the same list.
    std::lock_guard<std::mutex> g(lockMu_);
    EXPECT_TRUE(lockReports_.empty());
  }
  {
    // The inversion: submission is held when lifecycle is taken, though lifecycle ranks before it.
    // One thread is enough, since the ranks are compared and no real deadlock has to happen.
    MutexLock c(sub);
    MutexLock b(life);
  }
  std::lock_guard<std::mutex> g(lockMu_);
  ASSERT_EQ(lockReports_.size(), 1u);
  EXPECT_EQ(lockReports_[0], "lifecycleMu taken while holding submissionMu");
  // This report was provoked on purpose, so it is not left behind in the fixture's list.
  lockReports_.clear();
}

}  // namespace
}  // namespace norvel::server

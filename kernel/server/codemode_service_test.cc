// Code mode through frames: a session started with it offers exec and wait,
// a script's calls show in its history, and stored values survive a resume
// that rebuilds the session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "server/service_fixture.h"
#include "server/test_host.h"
#include "testing/fake_model.h"

namespace norvel::server {
namespace {

using nlohmann::json;

fake::Reply execCall(const std::string& id, const std::string& code) {
  return fake::chat::Stream(
      {fake::chat::ToolCallChunk(0, id, "exec", json({{"title", "t"}, {"code", code}}).dump()),
       fake::chat::FinishChunk("tool_calls")});
}

TEST_F(Service, CodeModeSessionsRunScriptsAndKeepTheirValues) {
  Harness h;
  std::ofstream(workspace_ + "/notes.txt") << "plum\n";
  json p = startParams();
  p["codeMode"] = true;
  json r = h.Call("session/start", p);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  std::string id = r["result"]["sessionId"];
  json tools = r["result"]["tools"];
  for (const char* t : {"exec", "wait"}) {
    EXPECT_NE(std::find(tools.begin(), tools.end(), t), tools.end()) << t;
  }
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "read_file"), tools.end());
  json folded = r["result"]["foldedTools"];
  EXPECT_NE(std::find(folded.begin(), folded.end(), "read_file"), folded.end()) << r.dump();

  model_.Enqueue(execCall("call_1", "store('fruit', (await tools.read_file({path: 'notes.txt'})).trim()); "
                                    "return 'stored'"));
  model_.Enqueue(fake::chat::Text({"Stored."}));
  std::string t = turn(h, id, "remember the fruit");
  EXPECT_FALSE(completed(h, t)["params"].contains("error"));
  json items = h.Call("session/history", {{"sessionId", id}})["result"]["items"];
  std::string execID;
  bool nested = false;
  for (const auto& it : items) {
    if (it.value("toolName", "") == "exec") execID = it["id"];
    if (it.value("toolName", "") == "read_file") nested = it.value("parentId", "") == execID;
  }
  EXPECT_FALSE(execID.empty()) << items.dump();
  EXPECT_TRUE(nested) << items.dump();

  // A resume with other mounts rebuilds the session object.
  json refresh = {{"enabledBuiltins", {"read_file", "list_dir"}}, {"codeMode", true}};
  r = h.Call("session/resume", {{"sessionId", id}, {"refresh", refresh}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  model_.Enqueue(execCall("call_2", "return 'fruit=' + load('fruit')"));
  model_.Enqueue(fake::chat::Text({"Done."}));
  t = turn(h, id, "what was it?");
  EXPECT_FALSE(completed(h, t)["params"].contains("error"));
  ASSERT_TRUE(model_.WaitForRequests(4, Seconds(10)));
  EXPECT_NE(model_.Requests()[3].body.find("fruit=plum"), std::string::npos)
      << model_.Requests()[3].body;
}

}  // namespace
}  // namespace norvel::server

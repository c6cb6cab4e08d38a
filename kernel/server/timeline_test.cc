// The live timeline and "session/snapshot" through frames, against the
// loopback fake model service.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>

#include "server/test_host.h"
#include "testing/service_fixture.h"

namespace norvel::server {
namespace {

using nlohmann::json;

class Timeline : public Service {
 protected:
  json snapshot(Harness& h, const std::string& id) {
    json r = h.Call("session/snapshot", {{"sessionId", id}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"];
  }
  // Every item id of a snapshot with how often it appears, live or settled.
  static std::map<std::string, int> idCounts(const json& snap) {
    std::map<std::string, int> n;
    for (const char* key : {"items", "liveItems"}) {
      if (!snap.contains(key)) continue;
      for (const auto& it : snap[key]) n[it["id"]]++;
    }
    return n;
  }
  void injectTurnStarted(Harness& h, const std::string& id, const std::string& turnID) {
    h.srv().writeNotification("turn/started", json({{"sessionId", id}, {"turnId", turnID}}).dump());
  }
  // Turn "t_1" with its answer "msg_1" started.
  void injectAnswer(Harness& h, const std::string& id, const std::string& text = "") {
    injectTurnStarted(h, id, "t_1");
    json item = {{"id", "msg_1"}, {"kind", "agentMessage"}};
    if (!text.empty()) item["text"] = text;
    h.srv().writeNotification("item/started", json({{"sessionId", id}, {"turnId", "t_1"}, {"item", item}}).dump());
  }
};

TEST_F(Timeline, ASnapshotDuringAStalledStreamListsEachItemOnce) {
  Harness h;
  std::string id = start(h);
  // A tool round whose call and answer are saved, then an answer that stalls.
  model_.Enqueue(fake::chat::Stream({fake::chat::TextChunk("Let me look. "),
                                     fake::chat::ToolCallChunk(0, "call_1", "list_dir", R"({"path":"."})"),
                                     fake::chat::FinishChunk("tool_calls")}));
  fake::Reply slow = fake::chat::Text({"Hel", "lo there"});
  slow.stallAfter = 1;
  model_.Enqueue(slow);
  std::string t = turn(h, id, "what is here?");
  h.AwaitNotice("item/delta", [](const json& p) { return p["delta"] == "Hel"; });

  json snap = snapshot(h, id);
  EXPECT_EQ(snap["turnId"], t);
  for (const auto& [item, n] : idCounts(snap)) EXPECT_EQ(n, 1) << item << " in " << snap.dump();
  int calls = 0, streaming = 0, users = 0;
  for (const char* key : {"items", "liveItems"}) {
    for (const auto& it : snap[key]) {
      calls += it["kind"] == "toolCall";
      users += it["kind"] == "userMessage" && it.value("text", "") == "what is here?";
    }
  }
  for (const auto& it : snap["liveItems"]) {
    streaming += it["kind"] == "agentMessage" && it.value("text", "") == "Hel";
  }
  EXPECT_EQ(calls, 1) << snap.dump();
  EXPECT_EQ(users, 1) << snap.dump();
  EXPECT_EQ(streaming, 1) << snap.dump();
  // the saved tool call is shown live only
  bool settledCall = false;
  for (const auto& it : snap["items"]) settledCall |= it["kind"] == "toolCall";
  EXPECT_FALSE(settledCall) << snap.dump();

  model_.Release();
  completed(h, t);
  // idle: the whole history, nothing live
  json idle = snapshot(h, id);
  EXPECT_FALSE(idle.contains("liveItems"));
  EXPECT_FALSE(idle.contains("turnId"));
  EXPECT_EQ(idle["items"], h.Call("session/history", {{"sessionId", id}})["result"]["items"]);
  EXPECT_TRUE(h.srv().timelineSessions().empty());
}

TEST_F(Timeline, DeltasAreReadWhateverTheirShape) {
  Harness h;
  std::string id = start(h);
  injectAnswer(h, id, "<");
  const std::string deltas[] = {
      R"({"sessionId":")" + id + R"(","turnId":"t_1","itemId":"msg_1","delta":"plain "})",
      R"({"sessionId":")" + id + R"(","turnId":"t_1","itemId":"msg_1","delta":"q\"uote\\ \n\u00e9 é "})",
      R"({ "delta" : "reordered ", "itemId":"msg_1", "turnId":"t_1", "sessionId":")" + id + R"(" })",
      R"({"sessionId":")" + id + R"(","turnId":"t_1","itemId":"msg_\u0031","delta":"escaped id "})",
      R"({"SessionId":")" + id + R"(","turnId":"t_1","itemId":"msg_1","delta":"folded key"})",
      // not this turn, not this item, not a delta, a frame that is never sent: nothing
      R"({"sessionId":")" + id + R"(","turnId":"t_1","itemId":"msg_1","delta":"X)" + "\x01" + R"("})",
      R"({"sessionId":")" + id + R"(","turnId":"t_0","itemId":"msg_1","delta":"X"})",
      R"({"sessionId":")" + id + R"(","turnId":"t_1","itemId":"msg_2","delta":"X"})",
      R"({"sessionId":")" + id + R"(","turnId":"t_1","itemId":"msg_1","delta":7})",
  };
  for (const std::string& d : deltas) h.srv().writeNotification("item/delta", d);
  json live = snapshot(h, id)["liveItems"];
  ASSERT_EQ(live.size(), 1u) << live.dump();
  EXPECT_EQ(live[0]["text"], "<plain q\"uote\\ \n\u00e9 \u00e9 reordered escaped id folded key");
}

// A streamed piece is written as the frame of its encoded params would be,
// byte for byte, and the live item keeps the text the host read from those
// frames, whatever the piece holds (escapes, text that is no UTF-8, a
// character split between two pieces) and whichever item the one before
// was for.
TEST_F(Timeline, AStreamedPieceIsTheFrameOfItsEncodedParams) {
  Harness h;
  std::string id = start(h);
  injectAnswer(h, id);
  h.AwaitNotice("item/started");
  const std::string pieces[] = {
      "plain ",
      "q\"uote\\ \n\t\r/",
      std::string("\x01\x1f\x7f", 3),
      "<b>&amp;</b>",
      "\xe2\x80\xa8\xe2\x80\xa9",
      "\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
      "\xff\xfe \xc0\xaf",
      "\xe4\xbd",  // a character cut here...
      "\xa0 rest",  // ...and finished here
  };
  std::string shown;
  for (const std::string& piece : pieces) {
    // Another item's pieces in between: not the live item's.
    for (const std::string item : {"msg_1", "llm_<\"1\">", "msg_1", "msg_1"}) {
      h.srv().writeDelta(id, "t_1", item, piece);
      auto fast = h.AwaitRaw([](const json& f) { return f.value("method", "") == "item/delta"; });
      protocol::ItemDeltaNotification n{id, "t_1", item, piece};
      h.srv().writeNotification("item/delta", ::norvel::json::Marshal(n).value());
      auto encoded = h.AwaitRaw([](const json& f) { return f.value("method", "") == "item/delta"; });
      EXPECT_EQ(fast.second, encoded.second) << "piece " << (&piece - pieces) << " of " << item;
      if (item != "msg_1") continue;
      shown += fast.first["params"]["delta"].get<std::string>() + encoded.first["params"]["delta"].get<std::string>();
    }
  }
  json live = snapshot(h, id)["liveItems"];
  ASSERT_EQ(live.size(), 1u) << live.dump();
  EXPECT_EQ(live[0]["text"], shown);
}

// An item is written as the frame of its encoded record would be, byte for
// byte, and the live timeline holds it as that frame shows it, bytes that
// are no UTF-8 replaced.
TEST_F(Timeline, AnItemIsTheFrameOfItsEncodedRecord) {
  Harness h;
  std::string id = start(h);
  injectTurnStarted(h, id, "t_1");
  protocol::Item plain;
  plain.ID = "msg_1";
  plain.Kind = std::string(protocol::kItemKindAgentMessage);
  plain.Text = "plain <b>&amp;</b> \"q\" \\ \n\t\xe2\x80\xa8 \xc3\xa9 \xe4\xb8\xad";
  plain.At = 17;
  protocol::Item tool;
  tool.ID = "call_1";
  tool.Kind = std::string(protocol::kItemKindToolCall);
  tool.ToolName = "run";
  tool.ToolArgs = R"({"cmd":"ls"})";
  tool.ToolResult = "out \xff\xfe \xc0\xaf \xe4\xbd";
  tool.Images = {::norvel::json::Bytes(std::string("\x89PNG\0\x01", 6))};
  tool.Sources = {{"t\x80", "https://example.test/?a=1&b=2", "s"}};
  tool.Usage = protocol::Usage{1, 2, 3};
  tool.PreparationMS = 0;
  for (const protocol::Item& item : {plain, tool}) {
    for (const char* method : {"item/started", "item/completed"}) {
      protocol::ItemNotification n{id, "t_1", item};
      auto isItem = [&](const json& f) { return f.value("method", "") == method; };
      h.srv().writeItem(method, n);
      auto direct = h.AwaitRaw(isItem);
      json live = snapshot(h, id)["liveItems"];
      h.srv().writeNotification(method, ::norvel::json::Marshal(n).value());
      auto encoded = h.AwaitRaw(isItem);
      EXPECT_EQ(direct.second, encoded.second) << item.ID << " " << method;
      EXPECT_EQ(live, snapshot(h, id)["liveItems"]) << item.ID << " " << method;
    }
  }
  json live = snapshot(h, id)["liveItems"];
  ASSERT_EQ(live.size(), 2u) << live.dump();
  EXPECT_EQ(live[1]["toolResult"], "out \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(live[0]["text"], plain.Text);
}

// A very long answer is the model client's to hold: the timeline keeps its
// beginning and its latest text, and keeps taking deltas after the cut.
TEST_F(Timeline, AVeryLongStreamedTextKeepsItsHeadAndTail) {
  Harness h;
  std::string id = start(h);
  injectAnswer(h, id);
  const size_t piece = 64 << 10;
  const int pieces = 96;  // 6 MiB
  auto delta = [&](int i) { return std::string(piece - 1, static_cast<char>('A' + i % 26)) + "\n"; };
  for (int i = 0; i < pieces; i++) {
    h.srv().writeNotification(
        "item/delta",
        json({{"sessionId", id}, {"turnId", "t_1"}, {"itemId", "msg_1"}, {"delta", delta(i)}}).dump());
  }
  std::string text = snapshot(h, id)["liveItems"][0]["text"];
  EXPECT_LT(text.size(), size_t{3} << 20);
  EXPECT_EQ(text.substr(0, 16 * piece), [&] {
    std::string head;
    for (int i = 0; i < 16; i++) head += delta(i);
    return head;
  }());
  EXPECT_EQ(text.substr(16 * piece, 5), "\n…\n");
  std::string tail;
  for (int i = pieces - 16; i < pieces; i++) tail += delta(i);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(Timeline, APendingApprovalShowsAsSentAndOnlyInItsSession) {
  Harness h;
  std::string a = start(h, "always"), b = start(h, "always");
  auto ask = [&](const std::string& id, const std::string& file) {
    model_.Enqueue(fake::chat::Stream({fake::chat::ToolCallChunk(0, "call_" + file, "write_file",
                                                                 json({{"path", file}, {"content", "x"}}).dump()),
                                       fake::chat::FinishChunk("tool_calls")}));
    std::string t = turn(h, id, "write " + file);
    json req = h.Await([&](const json& f) {
      return f.value("method", "") == "approval/request" && f["params"]["sessionId"] == id;
    });
    return std::make_pair(t, req);
  };
  auto [ta, reqA] = ask(a, "a.txt");
  auto [tb, reqB] = ask(b, "b.txt");
  json snap = snapshot(h, a);
  ASSERT_EQ(snap["approvals"].size(), 1u) << snap.dump();
  EXPECT_EQ(snap["approvals"][0], reqA);
  // The waiting call is in the history already, without a result: it shows
  // once, live, and not as a failed step of its own.
  int calls = 0;
  for (const char* key : {"items", "liveItems"}) {
    for (const auto& it : snap.value(key, json::array())) {
      calls += it["kind"] == "toolCall";
      EXPECT_FALSE(key == std::string("items") && it["kind"] == "toolCall") << snap.dump();
    }
  }
  EXPECT_EQ(calls, 1) << snap.dump();
  EXPECT_EQ(snapshot(h, b)["approvals"], json::array({reqB}));

  model_.Enqueue(fake::chat::Text({"done"}));
  model_.Enqueue(fake::chat::Text({"done"}));
  for (const json& req : {reqA, reqB}) {
    h.Send(json({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"approved", false}}}}).dump() + "\n");
  }
  completed(h, ta);
  completed(h, tb);
  EXPECT_FALSE(snapshot(h, a).contains("approvals"));
}

// Providers that send no call ids get made-up ones that repeat each round:
// a waiting call hides only its own saved copy, not earlier calls of that id.
TEST_F(Timeline, AWaitingCallLeavesEarlierCallsOfItsIdShown) {
  Harness h;
  std::string id = start(h, "always");
  auto ask = [&](const std::string& file) {
    model_.Enqueue(fake::chat::Stream({fake::chat::ToolCallChunk(0, "call_0", "write_file",
                                                                 json({{"path", file}, {"content", "x"}}).dump()),
                                       fake::chat::FinishChunk("tool_calls")}));
    std::string t = turn(h, id, "write " + file);
    json req = h.Await([&](const json& f) {
      return f.value("method", "") == "approval/request" && f["params"]["sessionId"] == id &&
             f["params"].dump().find(file) != std::string::npos;
    });
    return std::make_pair(t, req);
  };
  auto [first, firstReq] = ask("a.txt");
  model_.Enqueue(fake::chat::Text({"done"}));
  h.Send(json({{"jsonrpc", "2.0"}, {"id", firstReq["id"]}, {"result", {{"approved", true}}}}).dump() + "\n");
  completed(h, first);

  auto [second, secondReq] = ask("b.txt");
  json snap = snapshot(h, id);
  std::vector<std::string> saved, live;
  for (const auto& it : snap.value("items", json::array())) {
    if (it["kind"] == "toolCall") saved.push_back(it.value("toolArgs", ""));
  }
  for (const auto& it : snap.value("liveItems", json::array())) {
    if (it["kind"] == "toolCall") live.push_back(it.value("toolArgs", ""));
  }
  ASSERT_EQ(saved.size(), 1u) << snap.dump();
  EXPECT_NE(saved[0].find("a.txt"), std::string::npos) << snap.dump();
  ASSERT_EQ(live.size(), 1u) << snap.dump();
  EXPECT_NE(live[0].find("b.txt"), std::string::npos) << snap.dump();

  model_.Enqueue(fake::chat::Text({"done"}));
  h.Send(json({{"jsonrpc", "2.0"}, {"id", secondReq["id"]}, {"result", {{"approved", false}}}}).dump() + "\n");
  completed(h, second);
}

TEST_F(Timeline, ATurnStartingBeforeTheFinalLockRestartsTheSnapshot) {
  Harness h;
  std::string id = start(h);
  std::atomic<int> reads{0};
  h.srv().setSnapshotHook([&] {
    if (reads++ == 0) injectTurnStarted(h, id, "t_meanwhile");
  });
  json snap = snapshot(h, id);
  EXPECT_EQ(reads.load(), 2);
  EXPECT_EQ(snap["turnId"], "t_meanwhile");
  h.srv().setSnapshotHook(nullptr);
}

TEST_F(Timeline, WithTheTimelineOffTheSnapshotIsRefused) {
  Harness h(/*mobile=*/false);
  std::string id = start(h);
  const json refusals[] = {{{"sessionId", id}}, {{"sessionId", ""}}, json::array()};
  for (const json& p : refusals) {
    json r = h.Call("session/snapshot", p);
    EXPECT_EQ(r["error"]["code"], -32602);
    EXPECT_EQ(r["error"]["message"], "invalid timeline snapshot request");
  }
  h.Call("initialize", {{"liveTimeline", true}});
  EXPECT_TRUE(snapshot(h, id).contains("items"));
  EXPECT_EQ(h.Call("session/snapshot", {{"sessionId", ""}})["error"]["message"], "invalid timeline snapshot request");
}

TEST_F(Timeline, ATimelineLeavesWithItsSession) {
  Harness h;
  // A turn that said it started and never says it ended.
  std::string archived = start(h), deleted = start(h), reloaded = start(h);
  for (const std::string& id : {archived, deleted, reloaded}) injectTurnStarted(h, id, "t_" + id);
  EXPECT_EQ(h.srv().timelineSessions().size(), 3u);
  EXPECT_EQ(snapshot(h, archived)["turnId"], "t_" + archived);

  h.Call("session/archive", {{"sessionId", archived}, {"archived", true}});
  h.Call("session/delete", {{"sessionId", deleted}});
  // other mounts: the open session is closed and loaded again
  json r = h.Call("session/resume", {{"sessionId", reloaded}, {"refresh", {{"enabledBuiltins", {"read_file"}}}}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  json tools = r["result"]["tools"];
  EXPECT_NE(std::find(tools.begin(), tools.end(), "read_file"), tools.end()) << tools.dump();
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "write_file"), tools.end()) << tools.dump();
  EXPECT_TRUE(h.srv().timelineSessions().empty());
  EXPECT_FALSE(snapshot(h, archived).contains("turnId"));
  EXPECT_FALSE(snapshot(h, reloaded).contains("turnId"));
}

}  // namespace
}  // namespace norvel::server

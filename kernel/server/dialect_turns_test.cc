// Turns on stored providers whose routes pick each wire dialect, through
// frames against the loopback fake: a tool call, its result, and a second
// turn that sends the first answer's provider state back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "providers/settings.h"
#include "server/test_host.h"
#include "testing/fake_model.h"

namespace norvel::server {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The replies of one dialect: the tool call (with state worth replaying),
// the answer after the tool result, and the second turn's answer.
struct Script {
  fake::Reply call, answer, second;
  std::string replayed;  // found in the second turn's request only by replay
};

Script chatScript() {
  using namespace fake::chat;
  return {Stream({ReasoningChunk("Pondering"),
                  ToolCallChunk(0, "call_1", "read_file", R"({"path":"notes.txt"})"),
                  FinishChunk("tool_calls")}),
          Text({"It is tangerine."}), Text({"Still tangerine."}), R"("reasoning_content":"Pondering")"};
}

Script responsesScript() {
  using namespace fake::responses;
  return {Answer({ReasoningItem({"Pondering"}, "ENCRYPTED-1"),
                  CallItem("call_1", "read_file", {R"({"path":)", R"("notes.txt"})"})}),
          Answer({MessageItem({"It is ", "tangerine."})}), Answer({MessageItem({"Still tangerine."})}),
          R"("encrypted_content":"ENCRYPTED-1")"};
}

Script anthropicScript() {
  using namespace fake::anthropic;
  return {Answer({ThinkingBlock({"Pondering"}, "SIG-1"),
                  ToolUseBlock("toolu_1", "read_file", {R"({"path":)", R"( "notes.txt"})"})},
                 "tool_use"),
          Answer({TextBlock({"It is tangerine."})}), Answer({TextBlock({"Still tangerine."})}),
          R"("signature":"SIG-1")"};
}

Script geminiScript() {
  using namespace fake::gemini;
  return {Answer({ThoughtPart("Pondering"), CallPart("read_file", R"({"path":"notes.txt"})")}),
          Answer({TextPart("It is tangerine.")}), Answer({TextPart("Still tangerine.")}),
          R"({"text":"Pondering","thought":true})"};
}

class DialectTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.Start();
    model_.SetCheck(fake::anthropic::ImageTypeCheck());
    workspace_ = tempDir();
    std::ofstream(workspace_ + "/notes.txt") << "the secret word is tangerine\n";
    saved_ = providers::CurrentSettings();
    providers::Settings s = saved_;
    s.geminiHost = "127.0.0.1";  // the fake stands in for the Gemini API host
    providers::SetSettings(s);
  }
  void TearDown() override {
    providers::SetSettings(saved_);
    model_.Stop();
    fs::remove_all(workspace_);
  }

  // Creates the provider, runs the two turns and checks every request.
  void turns(const std::string& name, json provider, const std::string& model,
             const std::string& path, const Script& script) {
    SCOPED_TRACE(name);
    Harness h;
    provider["name"] = name;
    provider["apiKey"] = "sk-" + name;
    provider["models"] = {model};
    json created = h.Call("provider/create", provider);
    ASSERT_TRUE(created.contains("result")) << created.dump();
    int64_t pid = created["result"]["id"];
    json start = h.Call("session/start", {{"model", {{"providerId", pid}, {"model", model}}},
                                          {"workdir", workspace_},
                                          {"approvalPolicy", "bypass"},
                                          {"enabledBuiltins", {"read_file"}}});
    ASSERT_TRUE(start.contains("result")) << start.dump();
    std::string id = start["result"]["sessionId"];

    size_t before = model_.RequestCount();
    model_.Enqueue(script.call);
    model_.Enqueue(script.answer);
    model_.Enqueue(script.second);
    for (const char* text : {"what is the word?", "and now?"}) {
      json t = h.Call("turn/start", {{"sessionId", id}, {"text", text}});
      ASSERT_TRUE(t.contains("result")) << t.dump();
      std::string turn = t["result"]["turnId"];
      json done = h.AwaitNotice("turn/completed", [&](const json& p) { return p["turnId"] == turn; });
      ASSERT_FALSE(done["params"].contains("error")) << done.dump();
    }
    json items = h.Call("session/history", {{"sessionId", id}})["result"]["items"];
    std::string answers;
    for (const auto& it : items) {
      if (it["kind"] == "agentMessage") answers += it.value("text", "") + "|";
    }
    EXPECT_EQ(answers, "It is tangerine.|Still tangerine.|") << items.dump();

    std::vector<fake::RecordedRequest> reqs = model_.Requests();
    ASSERT_EQ(reqs.size(), before + 3);
    for (size_t i = before; i < reqs.size(); i++) {
      EXPECT_EQ(reqs[i].path, path);
      EXPECT_EQ(reqs[i].path.find("sk-"), std::string::npos);  // keys travel in headers only
    }
    // The tool result went back; the first answer's state was replayed in
    // the second turn.
    EXPECT_NE(reqs[before + 1].body.find("tangerine"), std::string::npos) << reqs[before + 1].body;
    EXPECT_NE(reqs[before + 2].body.find(script.replayed), std::string::npos)
        << reqs[before + 2].body;
  }

  fake::ModelServer model_;
  std::string workspace_;
  providers::Settings saved_;
};

TEST_F(DialectTurns, ClaudeSpeaksAnthropicMessages) {
  turns("claude", {{"type", "claude"}, {"baseUrl", model_.BaseURL("/v1")}}, "claude-x",
        "/v1/messages", anthropicScript());
}

TEST_F(DialectTurns, TheGeminiHostByPath) {
  turns("gemini", {{"type", "openai-compatible"}, {"baseUrl", model_.BaseURL("/v1beta")}},
        "gemini-x", "/v1beta/models/gemini-x:streamGenerateContent?alt=sse", geminiScript());
  turns("compatible",
        {{"type", "openai-compatible"}, {"baseUrl", model_.BaseURL("/v1beta/openai")}}, "gemini-x",
        "/v1beta/openai/chat/completions", chatScript());
}

TEST_F(DialectTurns, BuiltInResponsesModel) {
  turns("openai", {{"type", "openai"}, {"baseUrl", model_.BaseURL("/v1")}}, "gpt-6-sol",
        "/v1/responses", responsesScript());
}

TEST_F(DialectTurns, ManualModeAndAWinningModelOverride) {
  json manual = {{"type", "claude"},
                 {"baseUrl", model_.BaseURL("/v1")},
                 {"routingMode", "manual"},
                 {"apiProtocol", "chat-completions"}};
  turns("manual", manual, "claude-x", "/v1/chat/completions", chatScript());
  manual["modelOverrides"] = {{"claude-x", "anthropic-messages"}};
  turns("override", manual, "claude-x", "/v1/messages", anthropicScript());
}

}  // namespace
}  // namespace norvel::server

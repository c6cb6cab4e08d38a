// Turns on stored providers whose routes pick each wire dialect, through
// frames against the loopback fake: a tool call, its result, and a second
// turn that sends the first answer's provider state back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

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
  // Queued in this order by turns(): the first turn takes call and answer, because a tool result
  // needs another request to the model, and the second turn takes second.
  fake::Reply call, answer, second;
  std::string replayed;  // found in the second turn's request only by replay
};

// The marker is the whole JSON pair, so the word "Pondering" elsewhere in the request would not
// satisfy the replay check.
Script chatScript() {
  using namespace fake::chat;
  return {Stream({ReasoningChunk("Pondering"),
                  ToolCallChunk(0, "call_1", "read_file", R"({"path":"notes.txt"})"),
                  FinishChunk("tool_calls")}),
          Text({"It is tangerine."}), Text({"Still tangerine."}), R"("reasoning_content":"Pondering")"};
}

// The call's arguments come in two fragments, neither of them valid JSON alone; joined they read
// {"path":"notes.txt"}. The marker is the encrypted content rather than the readable reasoning,
// since that is the state which has to come back unchanged.
Script responsesScript() {
  using namespace fake::responses;
  return {Answer({ReasoningItem({"Pondering"}, "ENCRYPTED-1"),
                  CallItem("call_1", "read_file", {R"({"path":)", R"("notes.txt"})"})}),
          Answer({MessageItem({"It is ", "tangerine."})}), Answer({MessageItem({"Still tangerine."})}),
          R"("encrypted_content":"ENCRYPTED-1")"};
}

// As in the Responses script the arguments are split, here with a space opening the second
// fragment, so the pieces must be joined as they are before parsing. The replay is recognised by
// the thinking block's signature.
Script anthropicScript() {
  using namespace fake::anthropic;
  return {Answer({ThinkingBlock({"Pondering"}, "SIG-1"),
                  ToolUseBlock("toolu_1", "read_file", {R"({"path":)", R"( "notes.txt"})"})},
                 "tool_use"),
          Answer({TextBlock({"It is tangerine."})}), Answer({TextBlock({"Still tangerine."})}),
          R"("signature":"SIG-1")"};
}

// The marker is a complete part, compared as text: the key order and the lack of spaces count, and
// so does the thought flag, without which the reasoning would go back as ordinary text.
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
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before a turn reads it.
    std::ofstream(workspace_ + "/notes.txt") << "the secret word is tangerine\n";
    // Kept before the change below, so that TearDown can put back the settings that other tests in
    // the process see.
    saved_ = providers::CurrentSettings();
    providers::Settings s = saved_;
    s.geminiHost = "127.0.0.1";  // the fake stands in for the Gemini API host
    providers::SetSettings(s);
  }
  // Each Harness is a local of a test body or of turns(), so the service is gone before the model
  // server stops and the workspace is deleted.
  void TearDown() override {
    providers::SetSettings(saved_);
    model_.Stop();
    fs::remove_all(workspace_);
  }

  // Creates the provider, runs the two turns and checks every request.
  void turns(const std::string& name, json provider, const std::string& model,
             const std::string& path, const Script& script) {
    // A failed ASSERT in here leaves this helper, not the calling test, so a test with two calls
    // still runs the second one; the trace tells which provider failed.
    SCOPED_TRACE(name);
    Harness h;
    provider["name"] = name;
    provider["apiKey"] = "sk-" + name;
    // The braces make a one-element JSON array. The provider was passed by value, so the fields
    // set here do not reach the caller's copy.
    provider["models"] = {model};
    json created = h.Call("provider/create", provider);
    ASSERT_TRUE(created.contains("result")) << created.dump();
    int64_t pid = created["result"]["id"];
    // Nothing in the test answers an approval request, hence the bypass policy. The one tool
    // enabled is the one the scripts call.
    json start = h.Call("session/start", {{"model", {{"providerId", pid}, {"model", model}}},
                                          {"workdir", workspace_},
                                          {"approvalPolicy", "bypass"},
                                          {"enabledBuiltins", {"read_file"}}});
    ASSERT_TRUE(start.contains("result")) << start.dump();
    std::string id = start["result"]["sessionId"];

    // The model server outlives a single call of this helper and keeps its recorded requests, so
    // the checks below count from here rather than from zero.
    size_t before = model_.RequestCount();
    model_.Enqueue(script.call);
    model_.Enqueue(script.answer);
    model_.Enqueue(script.second);
    // Each turn is awaited before the next starts; otherwise the two could take each other's
    // queued replies.
    for (const char* text : {"what is the word?", "and now?"}) {
      json t = h.Call("turn/start", {{"sessionId", id}, {"text", text}});
      ASSERT_TRUE(t.contains("result")) << t.dump();
      std::string turn = t["result"]["turnId"];
      // Matching the turn's id keeps the first turn's completion from being taken for the
      // second's.
      json done = h.AwaitNotice("turn/completed", [&](const json& p) { return p["turnId"] == turn; });
      ASSERT_FALSE(done["params"].contains("error")) << done.dump();
    }
    EXPECT_EQ(answers(h, id), "It is tangerine.|Still tangerine.|");
    // The reasoning streamed with the call is the text of its model call.
    EXPECT_EQ(answers(h, id, "llm"), "Pondering|||");

    std::vector<fake::RecordedRequest> reqs = model_.Requests();
    // Fatal, because the indexes below would run past the end if a request were missing. Three are
    // expected: the question, the tool result and the second question.
    ASSERT_EQ(reqs.size(), before + 3);
    for (size_t i = before; i < reqs.size(); i++) {
      EXPECT_EQ(reqs[i].path, path);
      EXPECT_EQ(reqs[i].path.find("sk-"), std::string::npos);  // keys travel in headers only
    }
    // The tool result went back; the first answer's state was replayed in
    // the second turn.
    EXPECT_NE(reqs[before + 1].body.find("tangerine"), std::string::npos) << reqs[before + 1].body;
    // The second turn's only request. The state came with the reply to the first request, so
    // finding it here shows that it was kept across the end of a turn.
    EXPECT_NE(reqs[before + 2].body.find(script.replayed), std::string::npos)
        << reqs[before + 2].body;
  }

  // The texts of the items of a kind the session's history shows (its
  // answers unless told), each followed by "|".
  static std::string answers(Harness& h, const std::string& id, const std::string& kind = "agentMessage") {
    json items = h.Call("session/history", {{"sessionId", id}})["result"]["items"];
    std::string out;
    for (const auto& it : items) {
      // An item without text still adds its "|", so the result also shows how many items there
      // are: three model calls of which only the first has reasoning give "Pondering|||".
      if (it["kind"] == kind) out += it.value("text", "") + "|";
    }
    return out;
  }

  // A started session on a new provider; returns its id.
  std::string startOn(Harness& h, const std::string& name, json provider, const std::string& model) {
    provider["name"] = name;
    provider["apiKey"] = "sk-" + name;
    provider["models"] = {model};
    json created = h.Call("provider/create", provider);
    // The fatal assertions need a function returning void, so failures are only recorded here and
    // callers check the returned id themselves.
    EXPECT_TRUE(created.contains("result")) << created.dump();
    // No tools are enabled, unlike in turns(): these sessions are for plain answers and errors.
    json start = h.Call("session/start", {{"model", {{"providerId", created["result"]["id"]}, {"model", model}}},
                                          {"workdir", workspace_},
                                          {"approvalPolicy", "bypass"},
                                          {"enabledBuiltins", json::array()}});
    EXPECT_TRUE(start.contains("result")) << start.dump();
    return start["result"].value("sessionId", "");
  }

  // Runs one turn; returns its completion's params.
  json turn(Harness& h, const std::string& id, const std::string& text) {
    json t = h.Call("turn/start", {{"sessionId", id}, {"text", text}});
    EXPECT_TRUE(t.contains("result")) << t.dump();
    std::string turnID = t["result"].value("turnId", "");
    return h.AwaitNotice("turn/completed", [&](const json& p) { return p["turnId"] == turnID; })["params"];
  }

  fake::ModelServer model_;
  std::string workspace_;
  providers::Settings saved_;
};

// The services' own words for a prompt longer than the model takes: each
// compacts the history and retries, and the next turn sends the compacted
// history instead of failing again.
TEST_F(DialectTurns, AnOverlongPromptIsCompactedAndRetried) {
  // The two refusals share little: this one has a numeric code and speaks of a token count, the
  // next has a string code and gives a range of input length without mentioning tokens.
  const std::string geminiBody =
      R"({"error":{"code":400,"message":"The input token count (1240163) exceeds the maximum number )"
      R"(of tokens allowed (1048576).","status":"INVALID_ARGUMENT"}})";
  const std::string dashscopeBody =
      R"({"error":{"code":"invalid_parameter_error","param":null,"message":"<400> )"
      R"(InternalError.Algo.InvalidParameter: Range of input length should be [1, 30720]",)"
      R"("type":"invalid_request_error"},"id":"chatcmpl-1","request_id":"r-1"})";
  auto geminiText = [](const std::string& t) { return fake::gemini::Answer({fake::gemini::TextPart(t)}); };
  auto chatText = [](const std::string& t) { return fake::chat::Text({t}); };
  // The text function builds a successful reply in the row's dialect, while the refusal is sent as
  // a raw body. The second row wraps the Gemini body in an array, so the error has to be found
  // inside that as well.
  struct Case {
    const char* name;
    json provider;
    std::string model, path;
    std::string body;
    std::function<fake::Reply(const std::string&)> text;
  } cases[] = {
      {"gemini", {{"type", "openai-compatible"}, {"baseUrl", model_.BaseURL("/v1beta")}},
       "gemini-x", "/v1beta/models/gemini-x:streamGenerateContent?alt=sse", geminiBody, geminiText},
      {"gemini-compatible", {{"type", "openai-compatible"}, {"baseUrl", model_.BaseURL("/v1beta/openai")}},
       "gemini-x", "/v1beta/openai/chat/completions", "[" + geminiBody + "]", chatText},
      // the fake stands on the Gemini host: the route is picked by hand
      {"dashscope",
       {{"type", "openai-compatible"},
        {"baseUrl", model_.BaseURL("/compatible-mode/v1")},
        {"routingMode", "manual"},
        {"apiProtocol", "chat-completions"}},
       "qwen-x", "/compatible-mode/v1/chat/completions", dashscopeBody, chatText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The notice is compared below with its English wording.
    h.Call("config/locale", {{"locale", "en"}});
    std::string id = startOn(h, c.name, c.provider, c.model);
    ASSERT_FALSE(id.empty());
    size_t before = model_.RequestCount();
    // Used up in order: the refusal of the first prompt, the summary asked for by the compaction,
    // the retried answer, and the answer to the second turn.
    model_.Enqueue(fake::ErrorReply(400, c.body));
    model_.Enqueue(c.text("SUMMARY-MARK: the user said hello."));
    model_.Enqueue(c.text("Hello again."));
    model_.Enqueue(c.text("Still here."));

    json done = turn(h, id, "hello");
    EXPECT_FALSE(done.contains("error")) << done.dump();
    // The kind is checked too, so that another item completed in this session is not mistaken for
    // the notice.
    json notice = h.AwaitNotice("item/completed", [&](const json& p) {
      return p["sessionId"] == id && p["item"].value("kind", "") == "notice";
    });
    EXPECT_EQ(notice["params"]["item"].value("text", ""),
              "The history exceeds the model's context window. Compacting and retrying.");
    done = turn(h, id, "and now?");
    EXPECT_FALSE(done.contains("error")) << done.dump();

    std::vector<fake::RecordedRequest> reqs = model_.Requests();
    ASSERT_EQ(reqs.size(), before + 4);
    for (size_t i = before; i < reqs.size(); i++) EXPECT_EQ(reqs[i].path, c.path);
    // The request after the refusal must be the compaction itself, not a plain repeat of the
    // prompt.
    EXPECT_NE(reqs[before + 1].body.find("You are performing a context checkpoint compaction."),
              std::string::npos);
    EXPECT_NE(reqs[before + 2].body.find("SUMMARY-MARK"), std::string::npos) << reqs[before + 2].body;
    // The summary is still there one turn later, so the compaction changed the session's history
    // and not just the retried request.
    EXPECT_NE(reqs[before + 3].body.find("SUMMARY-MARK"), std::string::npos) << reqs[before + 3].body;

    // Neither the refusal nor the summary may show up as an answer.
    EXPECT_EQ(answers(h, id), "Hello again.|Still here.|");
  }
}

// A refusal streamed by a chat-completions service is the turn's answer.
TEST_F(DialectTurns, AChatCompletionsRefusalIsTheAnswer) {
  Harness h;
  std::string id =
      startOn(h, "refuser", {{"type", "openai-compatible"}, {"baseUrl", model_.BaseURL("/v1beta/openai")}}, "gpt-x");
  ASSERT_FALSE(id.empty());
  size_t before = model_.RequestCount();
  // No chunk carries ordinary text and the finish reason is a normal "stop", so the answer can
  // come only from joining the refusal pieces.
  model_.Enqueue(fake::chat::Stream({fake::chat::RefusalChunk("I can't help "),
                                     fake::chat::RefusalChunk("with that."),
                                     fake::chat::FinishChunk("stop")}));
  json done = turn(h, id, "do something bad");
  EXPECT_FALSE(done.contains("error")) << done.dump();
  // One request means that the refusal was neither retried nor followed up.
  ASSERT_EQ(model_.RequestCount(), before + 1);
  EXPECT_EQ(model_.Requests().back().path, "/v1beta/openai/chat/completions");
  EXPECT_EQ(answers(h, id), "I can't help with that.|");
}

TEST_F(DialectTurns, ClaudeSpeaksAnthropicMessages) {
  turns("claude", {{"type", "claude"}, {"baseUrl", model_.BaseURL("/v1")}}, "claude-x",
        "/v1/messages", anthropicScript());
}

TEST_F(DialectTurns, TheGeminiHostByPath) {
  // Both providers have the same type, host and model; only the path of the base URL differs, and
  // it alone decides between the native dialect and chat completions.
  turns("gemini", {{"type", "openai-compatible"}, {"baseUrl", model_.BaseURL("/v1beta")}},
        "gemini-x", "/v1beta/models/gemini-x:streamGenerateContent?alt=sse", geminiScript());
  turns("compatible",
        {{"type", "openai-compatible"}, {"baseUrl", model_.BaseURL("/v1beta/openai")}}, "gemini-x",
        "/v1beta/openai/chat/completions", chatScript());
}

TEST_F(DialectTurns, BuiltInResponsesModel) {
  // No routing mode is given, so the route comes from the provider's type and the model.
  turns("openai", {{"type", "openai"}, {"baseUrl", model_.BaseURL("/v1")}}, "gpt-6-sol",
        "/v1/responses", responsesScript());
}

TEST_F(DialectTurns, ManualModeAndAWinningModelOverride) {
  json manual = {{"type", "claude"},
                 {"baseUrl", model_.BaseURL("/v1")},
                 {"routingMode", "manual"},
                 {"apiProtocol", "chat-completions"}};
  // The same type and address reach /v1/messages in the Claude test; here the manually chosen
  // protocol wins over the type.
  turns("manual", manual, "claude-x", "/v1/chat/completions", chatScript());
  // The provider-wide protocol stays at chat completions, so reaching /v1/messages shows that the
  // entry for this model takes precedence.
  manual["modelOverrides"] = {{"claude-x", "anthropic-messages"}};
  turns("override", manual, "claude-x", "/v1/messages", anthropicScript());
}

}  // namespace
}  // namespace norvel::server

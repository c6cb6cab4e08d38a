/*
 * Exercises the Gemini dialect from both ends. The encoding tests turn a Request into a path and a
 * JSON body and never send it; bodies are compared as parsed JSON, so key order and white space
 * don't count. The stream tests queue scripted events on the fixture's fake server, run a request
 * against it, and check what was gathered into the Response, the deltas and the error. Call IDs
 * tie the two halves together: a stream hands them out, and a later request finds a result's
 * function name by them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "base/strings.h"
#include "llm/test_util.h"

namespace norvel::llm {
namespace {

using namespace testutil;
using fake::gemini::CallPart;
using fake::gemini::Chunk;
using fake::gemini::TextPart;
using fake::gemini::ThoughtPart;
using njson = nlohmann::json;

constexpr char kBase[] = "https://gemini.example/v1beta";

njson encoded(const Client& c, const Request& r, std::string* path = nullptr) {
  // An empty body is parsed as an empty object, so a request that yields none fails at the
  // caller's comparison rather than with a parse exception here.
  std::string b = body(c, r, path);
  return njson::parse(b.empty() ? "{}" : b);
}

// ---- Encoding -----------------------------------------------------------------

TEST(GeminiEncode, ModelIDAndPath) {
  Client c = client("gemini", kBase);
  // A leading "models/" is optional, so both spellings reach one path. The rest must fit a single
  // path segment: a space becomes %20 and ü its two UTF-8 bytes %C3%BC, while + @ : = ~ $ & stay
  // as they are. An ID that is empty, or holds a further slash, a ? or a #, is refused, since
  // those would alter the path or start a query or fragment.
  struct Case {
    std::string model, path;  // "" path: refused
  } cases[] = {
      {"gemini-3-pro", "/models/gemini-3-pro:streamGenerateContent?alt=sse"},
      {"models/gemini-3-pro", "/models/gemini-3-pro:streamGenerateContent?alt=sse"},
      {"my model+v1@x:y=z~$&", "/models/my%20model+v1@x:y=z~$&:streamGenerateContent?alt=sse"},
      {"ünï", "/models/%C3%BCn%C3%AF:streamGenerateContent?alt=sse"},
      {"", ""},
      {"models/", ""},
      {"tuned/one", ""},
      {"a?b", ""},
      {"a#b", ""},
  };
  for (auto& tc : cases) {
    Request r;
    r.Model = tc.model;
    r.Messages = {msg("user", "x")};
    // Built directly rather than through encoded(), because the refused cases need the error
    // itself.
    auto enc = c.BuildRequest(r);
    if (tc.path.empty()) {
      ASSERT_FALSE(enc.ok()) << tc.model;
      const Error* e = AsError(enc.error());
      ASSERT_NE(e, nullptr) << tc.model;
      EXPECT_EQ(e->Status, 400);
      EXPECT_EQ(e->Message, "Invalid Gemini model ID");
    } else {
      ASSERT_TRUE(enc.ok()) << tc.model << ": " << enc.error().Message();
      EXPECT_EQ(enc->path, tc.path);
    }
  }
}

TEST(GeminiEncode, ContentsSystemToolsAndCallNames) {
  Client c = client("gemini", kBase);
  Request r;
  r.Model = "g";
  Message calls = msg("assistant", "Two.");
  // The second ID has the form given to calls that arrive without one. Its functionCall still
  // carries the ID, but the matching functionResponse below leaves it out, whereas the result for
  // "a" keeps its own.
  calls.ToolCalls = {{"a", "read_file", R"({"path": "a"})"},
                     {"gemini_call_XYZ_1", "list_dir", "{}"}};
  Message rb = msg("tool", "B");
  rb.ToolCallID = "gemini_call_XYZ_1";
  Message ra = msg("tool", "A");
  ra.ToolCallID = "a";
  // The results come in the reverse order of their calls, so names must be found by ID and not by
  // position. Both results and the user message after them share one "user" entry, and the system
  // message at the end joins the first one in systemInstruction, even though it is empty.
  r.Messages = {msg("system", "rules"), msg("user", "go"), calls, rb, ra, msg("user", "ok"),
                msg("system", "")};
  // A tool with no parameters still needs a schema: the empty string is sent as an object with no
  // properties.
  r.Tools = {{"read_file", "Read", R"({"type":"object"})"}, {"noop", "", ""}};
  njson b = encoded(c, r);
  EXPECT_EQ(b["systemInstruction"], njson::parse(R"({"parts":[{"text":"rules"},{"text":""}]})"));
  EXPECT_EQ(b["contents"], njson::parse(R"([
    {"role":"user","parts":[{"text":"go"}]},
    {"role":"model","parts":[{"text":"Two."},
      {"functionCall":{"id":"a","name":"read_file","args":{"path":"a"}}},
      {"functionCall":{"id":"gemini_call_XYZ_1","name":"list_dir","args":{}}}]},
    {"role":"user","parts":[
      {"functionResponse":{"name":"list_dir","response":{"result":"B"}}},
      {"functionResponse":{"name":"read_file","response":{"result":"A"},"id":"a"}},
      {"text":"ok"}]}])"))
      << b.dump();
  EXPECT_EQ(b["tools"], njson::parse(R"([{"functionDeclarations":[
    {"name":"read_file","description":"Read","parametersJsonSchema":{"type":"object"}},
    {"name":"noop","description":"","parametersJsonSchema":{"type":"object","properties":{}}}]}])"));
  // With no effort, token limit or temperature set, the whole key is left out rather than sent
  // empty.
  EXPECT_FALSE(b.contains("generationConfig"));

  // A result whose call appears nowhere before it.
  Message orphan = msg("tool", "?");
  orphan.ToolCallID = "nowhere";
  r.Messages = {msg("user", "go"), orphan};
  auto enc = c.BuildRequest(r);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(AsError(enc.error())->Message, "Missing tool call for Gemini function response");
  EXPECT_EQ(AsError(enc.error())->Status, 400);
}

TEST(GeminiEncode, MediaPartsInOrder) {
  model::ModelCapabilities caps;
  caps.AudioInput = "supported";
  Client c = client("gemini", kBase, 0, caps);
  Message m = msg("user", "listen and look");
  Audio mp3, wav;
  mp3.Format = "mp3";
  mp3.Data = "ID3";
  wav.Format = "wav";
  wav.Data = "RIFF";
  m.Audio = {mp3, wav};
  // Images carry no format of their own, unlike the audio, so their media types must come from the
  // bytes. Unrecognised bytes count as PNG, which makes the JPEG the telling case.
  m.Images = {json::Bytes(pngBytes()), json::Bytes(jpegBytes())};
  Request r;
  r.Model = "g";
  r.Messages = {m};
  njson parts = encoded(c, r)["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 5u) << parts.dump();
  EXPECT_EQ(parts[0], njson::parse(R"({"text":"listen and look"})"));
  // Three bytes of "ID3" encode to four characters without padding; the four of "RIFF" below leave
  // one over and so end in "==".
  EXPECT_EQ(parts[1], njson::parse(R"({"inlineData":{"mimeType":"audio/mpeg","data":"SUQz"}})"));
  EXPECT_EQ(parts[2], njson::parse(R"({"inlineData":{"mimeType":"audio/wav","data":"UklGRg=="}})"));
  EXPECT_EQ(parts[3]["inlineData"]["mimeType"], "image/png");
  EXPECT_EQ(parts[4]["inlineData"]["mimeType"], "image/jpeg");
}

TEST(GeminiEncode, GenerationConfig) {
  model::ModelCapabilities caps;
  caps.Reasoning = "supported";
  Client c = client("gemini", kBase, 0, caps);
  struct Case {
    std::string effort;
    int64_t maxTokens;
    std::optional<double> temperature;
    njson want;  // null: no generationConfig
  } cases[] = {
      {"", 0, std::nullopt, nullptr},
      {"none", 0, std::nullopt, njson::parse(R"({"thinkingConfig":{"thinkingBudget":0}})")},
      {"medium", 0, std::nullopt, njson::parse(R"({"thinkingConfig":{"thinkingLevel":"MEDIUM"}})")},
      {"", 64, 0.5, njson::parse(R"({"maxOutputTokens":64,"temperature":0.5})")},
  };
  for (auto& tc : cases) {
    Request r;
    r.Model = "g";
    r.Messages = {msg("user", "x")};
    r.ReasoningEffort = tc.effort;
    r.MaxTokens = tc.maxTokens;
    r.Temperature = tc.temperature;
    njson b = encoded(c, r);
    // A missing key is turned into a null value, which equals the nullptr in the first case; an
    // empty object would not match it.
    EXPECT_EQ(b.contains("generationConfig") ? b["generationConfig"] : njson(), tc.want)
        << tc.effort;
  }
}

TEST(GeminiEncode, ReplaysRawPartsOnTheSameRoute) {
  Client c = client("gemini", kBase, 2);
  Message answer = msg("assistant", "Sure.");
  answer.ToolCalls = {{"gemini_call_A_0", "f", "{}"}};
  // The state is tied to model "g". While the request names that model, these raw parts stand in
  // for both the text and the calls, so "Sure." is not sent and the signature goes back unchanged.
  answer.ProviderState = state(c, "g",
                               {R"({"text":"hidden","thought":true})",
                                R"({"functionCall":{"name":"f","args":{}},"thoughtSignature":"U0lH"})"});
  Message result = msg("tool", "done");
  result.ToolCallID = "gemini_call_A_0";
  Request r;
  r.Model = "g";
  r.Messages = {msg("user", "q"), answer, result};
  njson b = encoded(c, r);
  EXPECT_EQ(b["contents"][1]["parts"],
            njson::parse(R"([{"text":"hidden","thought":true},
                             {"functionCall":{"name":"f","args":{}},"thoughtSignature":"U0lH"}])"));
  // The result still finds its call's name.
  EXPECT_EQ(b["contents"][2]["parts"][0]["functionResponse"]["name"], "f");

  // For another model the state is left out: the parts are built from Content and ToolCalls
  // instead, with no thought or signature.
  r.Model = "g2";
  b = encoded(c, r);
  EXPECT_EQ(b["contents"][1]["parts"],
            njson::parse(R"([{"text":"Sure."},
                             {"functionCall":{"id":"gemini_call_A_0","name":"f","args":{}}}])"));
}

// ---- Streams ------------------------------------------------------------------

class GeminiStream : public StreamTest {
 protected:
  std::string protocol() const override { return "gemini"; }
  // Comes first in the path the server records, as in
  // /v1beta/models/fake-model:streamGenerateContent.
  std::string prefix() const override { return "/v1beta"; }
};

TEST_F(GeminiStream, TextThoughtsCallsAndState) {
  // The third chunk differs by its last argument, 1, and its text must reach neither Content, the
  // deltas nor the state. The calls cover arguments given as an object, as nothing and as null;
  // the last two both end up as "{}".
  std::vector<std::string> chunks = {
      Chunk({ThoughtPart("Considering")}, "", {5, 0, 0, 5}),
      Chunk({TextPart("Hel"), TextPart("lo")}),
      Chunk({TextPart("ignored")}, "", {}, 1),
      Chunk({CallPart("read_file", R"({"path": "a"})"), CallPart("list_dir", ""),
             CallPart("stat", "null", "given-id")},
            "STOP", {8, 4, 3, 15}),
  };
  server_.Enqueue(fake::gemini::Stream(chunks));
  Response resp;
  ::norvel::Error err = run(&resp);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.Content, "Hello");
  // Thoughts are reported among the deltas with a leading "~" but stay out of Content.
  EXPECT_EQ(deltas_, (std::vector<std::string>{"~Considering", "Hel", "lo"}));
  ASSERT_EQ(resp.ToolCalls.size(), 3u);
  // Dropping the final digit leaves what the made-up IDs of one answer share: 12 characters of
  // "gemini_call_", 26 from the base32 alphabet and one separator. The search below therefore
  // stops at 12 + 26 = 38.
  std::string prefix = resp.ToolCalls[0].ID.substr(0, resp.ToolCalls[0].ID.size() - 1);
  ASSERT_EQ(prefix.size(), 12u + 26u + 1u) << prefix;
  EXPECT_TRUE(str::HasPrefix(prefix, "gemini_call_"));
  EXPECT_EQ(prefix.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 12), 38u);
  EXPECT_EQ(resp.ToolCalls[0], (ToolCall{prefix + "0", "read_file", R"({"path": "a"})"}));
  EXPECT_EQ(resp.ToolCalls[1], (ToolCall{prefix + "1", "list_dir", "{}"}));
  EXPECT_EQ(resp.ToolCalls[2], (ToolCall{"given-id", "stat", "{}"}));
  // The stream said STOP; having calls turns that into "tool_calls".
  EXPECT_EQ(resp.FinishReason, "tool_calls");
  // The last counts replace the earlier ones instead of adding to them, and the output figure is a
  // sum: 4 + 3 = 7.
  EXPECT_EQ(resp.Usage, (Usage{8, 7, 15}));
  ASSERT_TRUE(resp.ProviderState);
  // One thought, two texts and three calls, each kept as the raw JSON it came in, so index 3 is
  // the first call.
  ASSERT_EQ(resp.ProviderState->Output.size(), 6u);
  EXPECT_EQ(resp.ProviderState->Output[0].text, ThoughtPart("Considering"));
  EXPECT_EQ(resp.ProviderState->Output[3].text, CallPart("read_file", R"({"path": "a"})"));

  auto reqs = server_.Requests();
  EXPECT_EQ(reqs[0].path, "/v1beta/models/fake-model:streamGenerateContent?alt=sse");
  // The key travels in this header alone, and must not show up in the path.
  EXPECT_EQ(reqs[0].headers.Get("x-goog-api-key"), "sk-test");
  EXPECT_FALSE(reqs[0].headers.Has("authorization"));
  EXPECT_EQ(reqs[0].path.find("sk-test"), std::string::npos);

  // Each answer draws its own prefix.
  server_.Enqueue(fake::gemini::Answer({CallPart("f", "")}));
  Response again;
  ASSERT_FALSE(run(&again));
  ASSERT_EQ(again.ToolCalls.size(), 1u);
  // Both calls are the first of their answer, so only the prefix can tell them apart. Without
  // that, a result in a longer history could match the wrong call.
  EXPECT_NE(again.ToolCalls[0].ID, prefix + "0");
}

TEST_F(GeminiStream, FailuresOfTheTable) {
  // Opens every case, so that each failure strikes after some text has arrived; expectFailed is
  // given that text as well.
  std::string kept = Chunk({TextPart("kept")});
  auto incomplete = [](std::string why) {
    return "Model response incomplete (" + why + "); no tool calls were executed";
  };
  // Three kinds of failure differ in what the caller may do. An error event brings its own status
  // and code, and 429 may be retried. A stream that is malformed, blocked or finished for a reason
  // other than STOP is "response_incomplete" and final. One that simply ends has no code and may
  // be retried.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    int status;
    std::string code, message;
    bool retryable;
  } cases[] = {
      {"undecodable event", {kept, "data: [1,2]\n\n"}, 0, "response_incomplete",
       incomplete("invalid Gemini event"), false},
      {"error event",
       {kept, R"(data: {"error":{"code":429,"message":"Quota","status":"RESOURCE_EXHAUSTED"}})"
              "\n\n"},
       429, "RESOURCE_EXHAUSTED", "模型返回错误（HTTP 429）：Quota", true},
      {"blocked prompt", {kept, R"(data: {"promptFeedback":{"blockReason":"SAFETY"}})" "\n\n"}, 0,
       "response_incomplete", incomplete("SAFETY"), false},
      {"undecodable part", {kept, Chunk({"7"})}, 0, "response_incomplete",
       incomplete("invalid Gemini part"), false},
      {"call without name", {kept, Chunk({R"({"functionCall":{"args":{}}})"})}, 0,
       "response_incomplete", incomplete("missing function name"), false},
      {"other finish reason", {kept, Chunk({}, "MAX_TOKENS")}, 0, "response_incomplete",
       incomplete("MAX_TOKENS"), false},
      {"ended without STOP", {kept}, 0, "",
       "Model stream ended before completion; no tool calls were executed", true},
      {"calls then a cut", {kept, Chunk({CallPart("f", "{}")}, "SAFETY")}, 0,
       "response_incomplete", incomplete("SAFETY"), false},
  };
  for (auto& tc : cases) {
    server_.Enqueue(fake::gemini::Stream(tc.chunks));
    Response resp;
    ::norvel::Error err = run(&resp);
    expectFailed(tc.name, err, resp, tc.status, tc.code, tc.message, tc.retryable, "kept");
  }
}

TEST_F(GeminiStream, UsageOnlyWithATotal) {
  // The second event counts 9 and 9 but gives no total, so its usage is passed over and the first
  // event's 3, 2 + 0 and 5 remain. Its text is still taken, giving "ab".
  server_.Enqueue(fake::gemini::Stream({Chunk({TextPart("a")}, "", {3, 2, 0, 5}),
                                        R"(data: {"candidates":[{"content":{"parts":[{"text":"b"}]}}],)"
                                        R"("usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":9}})"
                                        "\n\n",
                                        Chunk({}, "STOP")}));
  Response resp;
  ASSERT_FALSE(run(&resp));
  EXPECT_EQ(resp.Content, "ab");
  EXPECT_EQ(resp.Usage, (Usage{3, 2, 5}));
  EXPECT_EQ(resp.FinishReason, "stop");
}

}  // namespace
}  // namespace norvel::llm

/*
 * Checks the Responses dialect from both ends. The encoding tests build a request body and compare
 * it, or a telling piece of it, as text. The stream tests queue scripted events on a fake server,
 * run a call and look at the Response, the error and the deltas the listener received. One of them
 * also feeds an answer's provider state into a second request, which ties the two halves together.
 * Failure cases share one rule: text already streamed must survive.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "llm/test_util.h"

namespace norvel::llm {
namespace {

using namespace testutil;
using fake::responses::CallItem;
using fake::responses::MessageItem;
using fake::responses::ReasoningItem;

// Provider state is replayed just to a matching base URL, so the replay test sets this one against
// another.
constexpr char kBase[] = "https://api.example.test/v1";

// ---- Encoding -----------------------------------------------------------------

TEST(ResponsesEncode, WholeBodyInByteOrder) {
  model::ModelCapabilities caps;
  caps.Reasoning = "supported";
  Client c = client("responses", kBase, 0, caps);
  Request r;
  r.Model = "gpt-6-sol";
  // A call without text must give a function_call item alone, while the message after it has text
  // too and gives a message item followed by its call.
  Message call = msg("assistant", "");
  call.ToolCalls = {{"call_a", "read_file", R"({"path":"a.txt"})"}};
  Message said = msg("assistant", "Looking.");
  said.ToolCalls = {{"call_b", "list_dir", "{}"}};
  Message result = msg("tool", "contents & more");
  result.ToolCallID = "call_a";
  // The last user message is empty on purpose: with no calls to stand for it, it must still be
  // written, as an item with content "".
  r.Messages = {msg("system", "be brief"), msg("user", "hi <there>"), call, result, said,
                msg("user", "")};
  // The first schema has a space after its colon, which is gone from the body. The second tool has
  // no schema and gets an empty object schema.
  r.Tools = {{"read_file", "Read a file", R"({"type": "object"})"}, {"noop", "", ""}};
  r.Temperature = 0.25;
  r.MaxTokens = 100;
  r.ReasoningEffort = "high";
  r.ReasoningSummary = "auto";
  std::string path;
  EXPECT_EQ(
      body(c, r, &path),
      R"({"include":["reasoning.encrypted_content"],"input":[)"
      R"({"role":"system","content":"be brief"},{"role":"user","content":"hi \u003cthere\u003e"},)"
      R"({"type":"function_call","call_id":"call_a","name":"read_file","arguments":"{\"path\":\"a.txt\"}"},)"
      R"({"type":"function_call_output","call_id":"call_a","output":"contents \u0026 more"},)"
      R"({"role":"assistant","content":"Looking."},)"
      R"({"type":"function_call","call_id":"call_b","name":"list_dir","arguments":"{}"},)"
      R"({"role":"user","content":""}],)"
      R"("max_output_tokens":100,"model":"gpt-6-sol","reasoning":{"effort":"high","summary":"auto"},)"
      R"("store":false,"stream":true,"temperature":0.25,"tools":[)"
      R"({"type":"function","name":"read_file","description":"Read a file","parameters":{"type":"object"},"strict":false},)"
      R"({"type":"function","name":"noop","description":"","parameters":{"type":"object","properties":{}},"strict":false}]})");
  EXPECT_EQ(path, "/responses");

  // With nothing optional set, the token limit, reasoning, temperature and tools members are
  // absent, not null or zero. The client can reason, so it is the request that leaves reasoning
  // out.
  Request bare;
  bare.Model = "m";
  bare.Messages = {msg("user", "x")};
  EXPECT_EQ(body(c, bare),
            R"({"include":["reasoning.encrypted_content"],"input":[{"role":"user","content":"x"}],)"
            R"("model":"m","store":false,"stream":true})");
}

// The media type comes from the leading bytes, since a message's image carries no type of its own.
TEST(ResponsesEncode, ImagePartsTakeTheirTypeFromTheBytes) {
  Client c = client("responses", kBase);
  Request r;
  r.Model = "m";
  Message m = msg("user", "");
  // The second image matches no known format and falls back to image/png; its two bytes encode as
  // Pz8=.
  m.Images = {json::Bytes(jpegBytes()), json::Bytes("??")};
  r.Messages = {m};
  std::string b = body(c, r);
  // The search stops after the first base64 characters, enough to show the type and the start of
  // the data. It also pins the empty text part ahead of the images.
  EXPECT_NE(b.find(R"("content":[{"type":"input_text","text":""},)"
                   R"({"type":"input_image","image_url":"data:image/jpeg;base64,/9j/)"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find(R"({"type":"input_image","image_url":"data:image/png;base64,Pz8="}]})"),
            std::string::npos)
      << b;
}

TEST(ResponsesEncode, ReplayOnlyToTheSameEndpointAndModel) {
  Client c = client("responses", kBase, 7);
  // The text "Done." appears in the message but not in the state's items, so finding it in a body
  // tells which of the two forms was sent.
  Message answer = msg("assistant", "Done.");
  answer.ToolCalls = {{"call_1", "f", "{}"}};
  answer.ProviderState =
      state(c, "gpt-6-sol",
            {R"({"type":"reasoning","id":"rs_1","encrypted_content":"ENC","summary":[]})",
             R"({"type":"function_call","call_id":"call_1","name":"f","arguments":"{}"})"});
  Request r;
  r.Messages = {msg("user", "go"), answer};
  r.Model = "gpt-6-sol";
  std::string same = body(c, r);
  // The items must follow the user message directly, with their members in the order they were
  // stored in.
  EXPECT_NE(same.find(R"({"role":"user","content":"go"},{"type":"reasoning","id":"rs_1",)"
                      R"("encrypted_content":"ENC","summary":[]},{"type":"function_call")"),
            std::string::npos)
      << same;
  EXPECT_EQ(same.find("Done."), std::string::npos) << same;

  // Another model, provider or base URL: the text and calls as items.
  std::string rebuilt =
      R"({"role":"assistant","content":"Done."},{"type":"function_call","call_id":"call_1",)"
      R"("name":"f","arguments":"{}"}])";
  // Each request from here on differs from the stored state in one respect: first the model, then
  // the provider ID (8 instead of 7), then the base URL. One mismatch is enough to rebuild the
  // message from its text and calls. The closing bracket in the expected text shows that nothing
  // follows the rebuilt call.
  r.Model = "gpt-6-luna";
  EXPECT_NE(body(c, r).find(rebuilt), std::string::npos) << body(c, r);
  r.Model = "gpt-6-sol";
  EXPECT_NE(body(client("responses", kBase, 8), r).find(rebuilt), std::string::npos);
  EXPECT_NE(body(client("responses", "https://other.test/v1", 7), r).find(rebuilt),
            std::string::npos);
}

// Effort and summary are decided separately: an effort is sent as given, even with thinking
// disabled, while a summary also depends on the other settings.
TEST(ResponsesEncode, EffortAndSummaryRules) {
  model::ModelCapabilities capable;
  capable.Reasoning = "supported";
  // Set against the entry with empty capabilities: an unknown ability lets the summary through, a
  // declared lack of it does not.
  model::ModelCapabilities unable;
  unable.Reasoning = "unsupported";
  struct Case {
    const char* name;
    model::ModelCapabilities caps;
    std::string effort, summary;
    bool disable;
    std::string want;  // the "reasoning" member, or "" for none
  } cases[] = {
      {"effort none drops the summary", capable, "none", "auto", false,
       R"("reasoning":{"effort":"none"})"},
      {"summary alone", capable, "", "auto", false, R"("reasoning":{"summary":"auto"})"},
      {"concise", capable, "low", "concise", false,
       R"("reasoning":{"effort":"low","summary":"concise"})"},
      {"unknown summary", capable, "", "verbose", false, ""},
      {"thinking disabled", capable, "low", "detailed", true, R"("reasoning":{"effort":"low"})"},
      {"capability unknown", {}, "", "detailed", false, R"("reasoning":{"summary":"detailed"})"},
      {"model cannot reason", unable, "", "auto", false, ""},
  };
  for (const Case& tc : cases) {
    Client c = client("responses", kBase, 0, tc.caps);
    Request r;
    r.Model = "m";
    r.Messages = {msg("user", "x")};
    r.ReasoningEffort = tc.effort;
    r.ReasoningSummary = tc.summary;
    r.DisableThinking = tc.disable;
    std::string b = body(c, r);
    if (tc.want.empty()) {
      // The include member puts the word reasoning into the body regardless, so the search takes
      // in the quote, colon and brace that open the object.
      EXPECT_EQ(b.find("reasoning\":{"), std::string::npos) << tc.name << ": " << b;
    } else {
      EXPECT_NE(b.find(tc.want), std::string::npos) << tc.name << ": " << b;
    }
  }
}

// The model is declared able to take audio, so the refusal has to come from the dialect. It
// happens while the request is built, before anything is sent.
TEST(ResponsesEncode, AudioIsRefused) {
  model::ModelCapabilities caps;
  caps.AudioInput = "supported";
  Client c = client("responses", kBase, 0, caps);
  Request r;
  r.Model = "m";
  Message m = msg("user", "listen");
  Audio clip;
  clip.Format = "wav";
  clip.Data = "RIFF";
  m.Audio = {clip};
  r.Messages = {m};
  auto enc = c.BuildRequest(r);
  ASSERT_FALSE(enc.ok());
  // The general error must carry the typed one; the pointer is checked before Code is read through
  // it.
  const Error* e = AsError(enc.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "unsupported_audio");
}

// ---- Streams ------------------------------------------------------------------

class ResponsesStream : public StreamTest {
 protected:
  // Names the dialect for the shared fixture, so that run() goes through the Responses encoder and
  // consumer.
  std::string protocol() const override { return "responses"; }
};

// Follows one good answer through: deltas while it streams, then text, usage and state from the
// completed response, then the state's way back into the next request.
TEST_F(ResponsesStream, TextReasoningAndStateFromTheCompletedResponse) {
  std::vector<fake::responses::Item> items = {ReasoningItem({"Think", "ing"}, "ENCRYPTED"),
                                              MessageItem({"Hel", "lo"})};
  server_.Enqueue(fake::responses::Answer(items, {11, 6, 17}));
  Response resp;
  ::norvel::Error err = run(&resp);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.Content, "Hello");
  // The fixture marks reasoning deltas with a leading "~", so one list shows the order of both
  // kinds and that neither was delivered as the other.
  EXPECT_EQ(deltas_, (std::vector<std::string>{"~Think", "~ing", "Hel", "lo"}));
  EXPECT_EQ(resp.FinishReason, "stop");
  EXPECT_EQ(resp.Usage, (Usage{11, 6, 17}));
  ASSERT_TRUE(resp.ProviderState);
  ASSERT_EQ(resp.ProviderState->Output.size(), 2u);
  // Compared as text, not as parsed JSON: the items must come through byte for byte.
  EXPECT_EQ(resp.ProviderState->Output[0].text, fake::responses::ItemJSON(items[0], 0));
  EXPECT_EQ(resp.ProviderState->Output[1].text, fake::responses::ItemJSON(items[1], 1));
  // The consumer itself fills in just Output; these two checks show that the rest of the state is
  // there by the time the caller gets it.
  EXPECT_EQ(resp.ProviderState->Protocol, "responses");
  EXPECT_EQ(resp.ProviderState->Model, "fake-model");

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/responses");
  EXPECT_EQ(reqs[0].headers.Get("authorization"), "Bearer sk-test");

  // The next turn on the same route sends the items back verbatim.
  server_.Enqueue(fake::responses::Answer({MessageItem({"again"})}));
  Request next = request();
  // Content and state are both set, as they would be in a real history, so the encoder has to
  // choose.
  Message answer = msg("assistant", resp.Content);
  answer.ProviderState = resp.ProviderState;
  next.Messages.push_back(answer);
  next.Messages.push_back(msg("user", "more"));
  Response second;
  ASSERT_FALSE(run(next, &second));
  std::string sent = server_.Requests().back().body;
  // The encrypted reasoning is not part of the answer's text, so it can have reached the second
  // request just by way of the replayed state.
  EXPECT_NE(sent.find(R"("encrypted_content":"ENCRYPTED")"), std::string::npos) << sent;
}

// Calls and final text come from the completed response, not from the deltas. The call's arguments
// are given in two pieces, {"pa and th":"a"}, and must come out whole.
TEST_F(ResponsesStream, ToolCallsAndCompletions) {
  using fake::responses::Events;
  struct Case {
    const char* name;
    std::vector<fake::responses::Item> items;
    // False leaves the delta events out of the script, so the listener must get the final text
    // once, on completion.
    bool deltas;
    std::string text;
    std::vector<ToolCall> calls;
    std::vector<std::string> streamed;
  } cases[] = {
      {"tool call",
       {MessageItem({"Reading."}), CallItem("call_1", "read_file", {R"({"pa)", R"(th":"a"})"})},
       true,
       "Reading.",
       {{"call_1", "read_file", R"({"path":"a"})"}},
       {"Reading."}},
      {"only reasoning", {ReasoningItem({}, "E")}, true, "", {}, {}},
      {"text never streamed is delivered once", {MessageItem({"Who", "le"})}, false, "Whole", {},
       {"Whole"}},
  };
  for (auto& tc : cases) {
    server_.Enqueue(fake::responses::Stream(Events(tc.items, {}, "completed", tc.deltas)));
    Response resp;
    ::norvel::Error err = run(&resp);
    ASSERT_FALSE(err) << tc.name << ": " << err.Message();
    EXPECT_EQ(resp.Content, tc.text) << tc.name;
    EXPECT_EQ(resp.ToolCalls, tc.calls) << tc.name;
    EXPECT_EQ(resp.FinishReason, tc.calls.empty() ? "stop" : "tool_calls") << tc.name;
    // An answer of reasoning without a summary gives no delta at all; the empty final text must
    // not be delivered as one.
    EXPECT_EQ(deltas_, tc.streamed) << tc.name;
  }
}

// Each script starts with the delta "par" and then goes wrong in its own way. The call must fail
// with the given code and message and still return "par".
TEST_F(ResponsesStream, FailuresKeepTheStreamedText) {
  using fake::responses::Event;
  std::string delta = Event("response.output_text.delta", R"("delta":"par")");
  std::string incompleteText = "Responses 返回不完整，已保留部分回答，未执行工具调用。";
  // The output text is placed inside the array as it stands, so "" makes an empty output and a
  // malformed item can be written directly. The second argument replaces the completed status.
  auto completed = [](std::string output, std::string status = "completed") {
    return Event("response.completed", R"("response":{"status":")" + status +
                                           R"(","output":[)" + output + "]}");
  };
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string code, message;
    // A stream that breaks off may be tried again. A response that arrived but was incomplete or
    // malformed may not, and a service error depends on its code: server_error is retryable,
    // insufficient_quota is not.
    bool retryable;
  } cases[] = {
      {"done without completion",
       {delta, "data: [DONE]\n\n", completed(R"({"type":"message"})")},
       "",
       "模型流在完成前结束，已保留部分回答，未执行工具调用。",
       true},
      {"ended early", {delta}, "", "模型流在完成前结束，已保留部分回答，未执行工具调用。", true},
      {"invalid arguments",
       {delta,
        completed(R"({"type":"function_call","call_id":"c","name":"f","arguments":"{bad"})")},
       "response_incomplete",
       incompleteText,
       false},
      {"empty arguments",
       {delta, completed(R"({"type":"function_call","call_id":"c","name":"f","arguments":""})")},
       "response_incomplete",
       incompleteText,
       false},
      {"call without id",
       {delta, completed(R"({"type":"function_call","name":"f","arguments":"{}"})")},
       "response_incomplete",
       incompleteText,
       false},
      {"item in progress",
       {delta, completed(R"({"type":"message","status":"in_progress","content":[]})")},
       "response_incomplete",
       incompleteText,
       false},
      {"unknown item", {delta, completed(R"({"type":"web_search_call"})")}, "response_incomplete",
       incompleteText, false},
      {"item that does not decode", {delta, completed(R"({"type":7})")}, "response_incomplete",
       incompleteText, false},
      {"empty output", {delta, completed("")}, "response_incomplete", incompleteText, false},
      {"not completed", {delta, completed(R"({"type":"message"})", "in_progress")},
       "response_incomplete", incompleteText, false},
      {"completion without response", {delta, Event("response.completed")}, "response_incomplete",
       incompleteText, false},
      {"failed", {delta, Event("response.failed", R"("response":{"status":"failed"})")},
       "response_incomplete", incompleteText, false},
      {"incomplete", {delta, Event("response.incomplete", R"("response":{"status":"incomplete"})")},
       "response_incomplete", incompleteText, false},
      {"failed with the service's error",
       {delta, Event("response.failed", R"("response":{"status":"failed","error":)"
                                        R"({"message":"quota","code":"insufficient_quota"}})")},
       "insufficient_quota",
       "quota",
       false},
      {"error event",
       {delta, Event("error", R"("message":"Overloaded","code":"server_error")")},
       "server_error",
       "Overloaded",
       true},
      {"error object before the type",
       {delta, Event("response.output_text.delta",
                     R"("delta":"x","error":{"message":"","type":"rate_limit","code":429})")},
       "429 rate_limit",
       "",
       true},
  };
  // In the first case a valid completion follows [DONE]; reading must have stopped by then, or the
  // call would succeed with empty text.
  for (auto& tc : cases) {
    server_.Enqueue(fake::responses::Stream(tc.events));
    Response resp;
    ::norvel::Error err = run(&resp);
    // The last case sends the delta "x" together with an error object, so the expected "par" also
    // shows that "x" was not appended. Its numeric code and its type are joined into "429
    // rate_limit".
    expectFailed(tc.name, err, resp, 0, tc.code, tc.message, tc.retryable, "par");
  }
}

// Unusable input ahead of a good answer must be skipped without spoiling it.
TEST_F(ResponsesStream, HostileStreams) {
  // Complete in itself, so any failure below comes from the lines put in front of it.
  std::vector<std::string> ok = fake::responses::Events({MessageItem({"ok"})});
  struct Case {
    const char* name;
    // Raw stream text, not built by the event helper, so that it can break the framing, the JSON
    // or the types. The run of 100000 opening brackets tests that deep nesting ends as one more
    // skipped payload.
    std::vector<std::string> before;
  } cases[] = {
      {"invalid json", {"data: {not json\n\n", "data: \x01\x02\xff\n\n"}},
      {"wrong types", {R"(data: {"type":5})" "\n\n", R"(data: {"response":{"output":"x"}})" "\n\n"}},
      {"not data lines", {"event: x\n", ": comment\n", "garbage\n", "\n\n\n"}},
      {"nested deeply", {"data: " + std::string(100000, '[') + "\n\n"}},
  };
  for (auto& tc : cases) {
    std::vector<std::string> events = tc.before;
    events.insert(events.end(), ok.begin(), ok.end());
    server_.Enqueue(fake::responses::Stream(events));
    Response resp;
    ::norvel::Error err = run(&resp);
    EXPECT_FALSE(err) << tc.name << ": " << err.Message();
    EXPECT_EQ(resp.Content, "ok") << tc.name;
  }
  // A line beyond 8 MiB ends the call with a classified read failure.
  server_.Enqueue(fake::responses::Stream(
      {fake::responses::Event("response.output_text.delta", R"("delta":"kept")"),
       "data: " + std::string(kMaxStreamLine, 'z') + "\n\n"}));
  // The line holds kMaxStreamLine bytes after its "data: " prefix, so the prefix alone takes it
  // over the limit. Unlike the cases above, this is a failure of reading and cannot be skipped.
  Response resp;
  ::norvel::Error err = run(&resp);
  ASSERT_NE(AsError(err), nullptr) << err.Message();
  // The classified error keeps its cause: Is still finds the too-long error beneath the message
  // shown to the user.
  EXPECT_TRUE(err.Is(io::ErrTooLong()));
  EXPECT_TRUE(str::HasPrefix(err.Message(), "读取模型流失败：")) << err.Message();
  // The delta before the long line was already taken in and must be returned with the failure.
  EXPECT_EQ(resp.Content, "kept");
}

}  // namespace
}  // namespace norvel::llm

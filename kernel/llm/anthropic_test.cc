/*
 * Checks the Anthropic dialect in both directions. The encoding tests build a request body, parse
 * it back and compare it as JSON, so member order and spacing do not matter there. The stream
 * tests queue scripted events on a fake server, run a request against it and look at the answer,
 * the deltas, the usage and the provider state, whose text is compared byte for byte. A failed
 * stream is expected to keep the text received so far.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "llm/test_util.h"

namespace norvel::llm {
namespace {

using namespace testutil;
using fake::anthropic::Event;
using fake::anthropic::TextBlock;
using fake::anthropic::ThinkingBlock;
using fake::anthropic::ToolUseBlock;
using njson = nlohmann::json;

// Provider state is tied to the base URL, so the replay test uses this one as the home route and
// another address as a foreign one.
constexpr char kBase[] = "https://api.anthropic.example/v1";

njson encoded(const Client& c, const Request& r) {
  std::string path;
  // An empty body is read as {}, so that a failed encoding shows up as wrong members in the
  // caller's checks instead of a parse exception.
  std::string b = body(c, r, &path);
  EXPECT_EQ(path, "/messages");
  return njson::parse(b.empty() ? "{}" : b);
}

// ---- Encoding -----------------------------------------------------------------

TEST(AnthropicEncode, MergesRolesAndPlacesSystemText) {
  Client c = client("anthropic-messages", kBase);
  Request r;
  r.Model = "claude-x";
  Message calls = msg("assistant", "Two reads.");
  calls.ToolCalls = {{"toolu_a", "read_file", R"({"path": "a"})"}, {"toolu_b", "read_file", "{}"}};
  Message ra = msg("tool", "A");
  ra.ToolCallID = "toolu_a";
  Message rb = msg("tool", "B");
  rb.ToolCallID = "toolu_b";
  // The order matters: two results and a user message in a row must merge, the empty assistant
  // message must vanish, and system messages stand first and near the end to show that they are
  // moved out.
  r.Messages = {msg("system", ""), msg("user", "read both"), calls, ra, rb,
                msg("user", "thanks"), msg("system", "second"), msg("assistant", "")};
  // The second tool has no schema and must get the empty object schema.
  r.Tools = {{"read_file", "Read", R"({"type":"object","properties":{"path":{}}})"},
             {"noop", "", ""}};
  njson b = encoded(c, r);
  EXPECT_EQ(b["model"], "claude-x");
  EXPECT_EQ(b["stream"], true);
  EXPECT_EQ(b["max_tokens"], 8192);
  // An empty system message still counts: it gives a block with empty text, in contrast to an
  // empty assistant message.
  EXPECT_EQ(b["system"], njson::parse(R"([{"type":"text","text":""},{"type":"text","text":"second"}])"));
  EXPECT_EQ(b["messages"], njson::parse(R"([
    {"role":"user","content":[{"type":"text","text":"read both"}]},
    {"role":"assistant","content":[{"type":"text","text":"Two reads."},
      {"type":"tool_use","id":"toolu_a","name":"read_file","input":{"path":"a"}},
      {"type":"tool_use","id":"toolu_b","name":"read_file","input":{}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_a","content":"A"},
      {"type":"tool_result","tool_use_id":"toolu_b","content":"B"},
      {"type":"text","text":"thanks"}]}])"))
      << b.dump();
  EXPECT_EQ(b["tools"], njson::parse(R"([
    {"name":"read_file","description":"Read","input_schema":{"type":"object","properties":{"path":{}}}},
    {"name":"noop","description":"","input_schema":{"type":"object","properties":{}}}])"));
  EXPECT_FALSE(b.contains("thinking"));
  EXPECT_FALSE(b.contains("output_config"));
  EXPECT_FALSE(b.contains("temperature"));

  Request empty;
  empty.Model = "m";
  EXPECT_EQ(encoded(c, empty)["messages"], njson::array());
}

TEST(AnthropicEncode, ImagesCarryTheTypeOfTheirBytes) {
  Client c = client("anthropic-messages", kBase);
  Request r;
  r.Model = "m";
  Message m = msg("user", "");
  // The WebP sample holds zero bytes, so its length, 4 + 4 + 4 + 4 = 16, is given; a plain literal
  // would end at the first zero. The last sample matches no known type and falls back to
  // image/png.
  m.Images = {json::Bytes(jpegBytes()), json::Bytes(pngBytes()), json::Bytes("GIF89a..."),
              json::Bytes(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), json::Bytes("unknown")};
  Message tool = msg("tool", "seen");
  tool.ToolCallID = "t";
  tool.Images = {json::Bytes(pngBytes())};
  r.Messages = {m, tool};
  // Both messages are in messages[0] because a tool result belongs to the user group.
  njson content = encoded(c, r)["messages"][0]["content"];
  // Five images and one tool_result. The empty text of the first message gives no block, and the
  // tool message's own image is not sent.
  ASSERT_EQ(content.size(), 6u) << content.dump();
  std::vector<std::string> types;
  for (size_t i = 0; i < 5; i++) types.push_back(content[i]["source"]["media_type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"image/jpeg", "image/png", "image/gif", "image/webp",
                                             "image/png"}));
  EXPECT_EQ(content[0]["source"]["type"], "base64");
  EXPECT_EQ(content[0]["source"]["data"], "/9j/4AAQSkZJRgA=");
  // A tool message sends only its text.
  EXPECT_EQ(content[5], njson::parse(R"({"type":"tool_result","tool_use_id":"t","content":"seen"})"));
}

TEST(AnthropicEncode, ReplaysBlocksOnlyOnTheSameRoute) {
  // The last argument tells providers apart; the row "another provider" below differs from this
  // client in it alone.
  Client c = client("anthropic-messages", kBase, 3);
  Message answer = msg("assistant", "Answer.");
  answer.ToolCalls = {{"toolu_1", "f", "{}"}};
  // The thinking block exists nowhere else in the message, so finding it in the request proves
  // that the state was sent and the blocks were not rebuilt from Content and ToolCalls.
  answer.ProviderState = state(
      c, "claude-x",
      {R"({"type":"thinking","thinking":"hmm","signature":"SIG"})",
       R"({"type":"text","text":"Answer."})",
       R"({"id":"toolu_1","input":{},"name":"f","type":"tool_use"})"});
  Request r;
  r.Model = "claude-x";
  r.Messages = {msg("user", "q"), answer};
  njson same = encoded(c, r)["messages"][1]["content"];
  EXPECT_EQ(same[0], njson::parse(R"({"type":"thinking","thinking":"hmm","signature":"SIG"})"));
  EXPECT_EQ(same.size(), 3u);

  // Off its route, the answer is written from Content and ToolCalls, and the thinking with its
  // signature drops out.
  njson rebuilt = njson::parse(R"([{"type":"text","text":"Answer."},
      {"type":"tool_use","id":"toolu_1","name":"f","input":{}}])");
  // Each row changes one part of the route (model, provider or base URL) and keeps the other two.
  struct Case {
    const char* name;
    Client client;
    std::string model;
  } cases[] = {
      {"another model", c, "claude-y"},
      {"another provider", client("anthropic-messages", kBase, 4), "claude-x"},
      {"another base URL", client("anthropic-messages", "https://proxy.test/v1", 3), "claude-x"},
  };
  for (auto& tc : cases) {
    r.Model = tc.model;
    EXPECT_EQ(encoded(tc.client, r)["messages"][1]["content"], rebuilt) << tc.name;
  }
  // State of another protocol on the same endpoint.
  Message foreign = answer;
  foreign.ProviderState->Protocol = "chat-completions";
  // Set again so that the protocol is the one mismatch, whatever model the loop left in r.
  r.Model = "claude-x";
  r.Messages = {msg("user", "q"), foreign};
  EXPECT_EQ(encoded(c, r)["messages"][1]["content"], rebuilt);
}

TEST(AnthropicEncode, LimitsEffortsAndTemperature) {
  model::ModelCapabilities caps;
  caps.Reasoning = "supported";
  Client c = client("anthropic-messages", kBase, 0, caps);
  // The rows cover the fallback at 0 and below and the smallest limit that is kept, 1, together
  // with three forms of effort: unset, "none" and a level.
  struct Case {
    int64_t maxTokens;
    std::string effort;
    int64_t wantMax;
    njson thinking, output;  // null: absent
  } cases[] = {
      {0, "", 8192, nullptr, nullptr},
      {-5, "none", 8192, njson::parse(R"({"type":"disabled"})"), nullptr},
      {1, "high", 1, njson::parse(R"({"type":"adaptive"})"), njson::parse(R"({"effort":"high"})")},
  };
  for (auto& tc : cases) {
    Request r;
    r.Model = "m";
    r.Messages = {msg("user", "x")};
    r.MaxTokens = tc.maxTokens;
    r.ReasoningEffort = tc.effort;
    r.Temperature = 0.5;
    njson b = encoded(c, r);
    EXPECT_EQ(b["max_tokens"], tc.wantMax) << tc.maxTokens;
    // contains is asked first, since reading a missing member with [] would add it to b as null.
    EXPECT_EQ(b.contains("thinking") ? b["thinking"] : njson(), tc.thinking) << tc.effort;
    EXPECT_EQ(b.contains("output_config") ? b["output_config"] : njson(), tc.output) << tc.effort;
    EXPECT_EQ(b["temperature"], 0.5);
  }
}

TEST(AnthropicEncode, RefusesHistoryItCannotSend) {
  Client c = client("anthropic-messages", kBase);
  // History repair folds invalid arguments into text before encoding, so
  // the encoder's own guard is reached only through the encode member.
  Request r;
  r.Model = "m";
  Message bad = msg("assistant", "");
  bad.ToolCalls = {{"t", "f", "{oops"}};
  r.Messages = {bad};
  // Filled by hand, which skips normaliseHistory. Both members set below point into r, so r must
  // outlive p and r.Messages must not grow.
  PreparedRequest p;
  p.request = &r;
  p.messages = {&r.Messages[0]};
  std::string path, out;
  json::Writer w(&out);
  ::norvel::Error err = encodeAnthropic(c, p, &path, w);
  const Error* e = AsError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 400);
  EXPECT_EQ(e->Message, "Invalid tool arguments in history");
  EXPECT_EQ(e->Code, "");
  // Through BuildRequest the call is folded and sent as text.
  std::string b = body(c, r);
  // The folded call appears as a text record, so the same history that fails above can be sent.
  EXPECT_NE(b.find("Historical tool execution record"), std::string::npos);
}

// ---- Streams ------------------------------------------------------------------

class AnthropicStream : public StreamTest {
 protected:
  std::string protocol() const override { return "anthropic-messages"; }
};

TEST_F(AnthropicStream, ThinkingTextAndToolUse) {
  // Covers thinking, text and tool blocks and splits the pieces at awkward places: the first
  // tool's input breaks inside the key "path", and the second tool gets no input pieces.
  server_.Enqueue(fake::anthropic::Answer(
      {ThinkingBlock({"Let me ", "see."}, "SIG=="), TextBlock({"Hel", "lo"}),
       ToolUseBlock("toolu_1", "read_file", {R"({"pa)", R"(th": "a"})"}),
       ToolUseBlock("toolu_2", "list_dir", {})},
      "tool_use", {20, 7, 100, 3}));
  Response resp;
  ::norvel::Error err = run(&resp);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.Content, "Hello");
  // A "~" marks a reasoning delta. Each piece of thinking and text arrives as its own delta, in
  // the order sent; tool input gives none.
  EXPECT_EQ(deltas_, (std::vector<std::string>{"~Let me ", "~see.", "Hel", "lo"}));
  // The first input was sent with a space after the colon and comes out compact; the call without
  // pieces keeps the {} of its block start.
  EXPECT_EQ(resp.ToolCalls, (std::vector<ToolCall>{{"toolu_1", "read_file", R"({"path":"a"})"},
                                                   {"toolu_2", "list_dir", "{}"}}));
  EXPECT_EQ(resp.FinishReason, "tool_calls");
  // Input is 20 plain + 100 + 3 cached tokens = 123; with 7 output tokens the total is 130.
  EXPECT_EQ(resp.Usage, (Usage{123, 7, 130}));
  ASSERT_TRUE(resp.ProviderState);
  std::vector<std::string> out;
  for (const json::Raw& o : resp.ProviderState->Output) out.push_back(o.text);
  // The text is compared exactly: members stand in byte order of their names (signature, thinking,
  // type), the deltas are joined, and the order of the blocks is kept.
  EXPECT_EQ(out, (std::vector<std::string>{
                     R"({"signature":"SIG==","thinking":"Let me see.","type":"thinking"})",
                     R"({"text":"Hello","type":"text"})",
                     R"({"id":"toolu_1","input":{"path":"a"},"name":"read_file","type":"tool_use"})",
                     R"({"id":"toolu_2","input":{},"name":"list_dir","type":"tool_use"})"}));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  // The key goes into x-api-key, so an authorization header must not be there too.
  EXPECT_EQ(reqs[0].headers.Get("x-api-key"), "sk-test");
  EXPECT_EQ(reqs[0].headers.Get("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(reqs[0].headers.Has("authorization"));
  EXPECT_EQ(reqs[0].headers.Get("accept"), "text/event-stream");
}

TEST_F(AnthropicStream, TheServiceRefusesAnImageWhoseTypeIsWrong) {
  // The fake now inspects the request and answers 400 for a mismatched type, so success shows that
  // the JPEG was labelled as one.
  server_.SetCheck(fake::anthropic::ImageTypeCheck());
  server_.SetDefault(fake::anthropic::Answer({TextBlock({"A cat."})}));
  Request r = request();
  r.Messages[0].Images = {json::Bytes(jpegBytes())};
  Response resp;
  ::norvel::Error err = run(r, &resp);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.Content, "A cat.");

  // What the service says to a JPEG labelled PNG.
  fake::RecordedRequest mislabelled;
  mislabelled.body = R"({"messages":[{"role":"user","content":[{"type":"image","source":)"
                     R"({"type":"base64","media_type":"image/png","data":"/9j/4AAQ"}}]}]})";
  // Calls the check directly to prove that it does refuse; without this, the success above could
  // come from a check that lets everything pass.
  auto refused = fake::anthropic::ImageTypeCheck()(mislabelled);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_NE(refused->body.find("Image does not match the provided media type image/png"),
            std::string::npos);
}

TEST_F(AnthropicStream, BlockStartTextAndSingleEvents) {
  // Index 4 comes before index 1 to separate arrival order from index order. The first block
  // already has text in its start, and citations_delta must pass without effect.
  std::vector<std::string> events = {
      Event("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":2}}})"),
      Event("content_block_start",
            R"({"type":"content_block_start","index":4,"content_block":{"type":"text","text":"Start "}})"),
      Event("content_block_delta",
            R"({"type":"content_block_delta","index":4,"delta":{"type":"text_delta","text":"end"}})"),
      Event("content_block_delta",
            R"({"type":"content_block_delta","index":4,"delta":{"type":"citations_delta"}})"),
      Event("content_block_stop", R"({"type":"content_block_stop","index":4})"),
      Event("content_block_start",
            R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"xyz"}})"),
      Event("content_block_stop", R"({"type":"content_block_stop","index":1})"),
      Event("message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})"),
      // The last event without its closing blank line.
      "event: message_stop\ndata: {\"type\":\"message_stop\"}"};
  server_.Enqueue(fake::anthropic::Stream(events));
  Response resp;
  ::norvel::Error err = run(&resp);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.Content, "Start end");
  EXPECT_EQ(deltas_, (std::vector<std::string>{"Start ", "end"}));
  EXPECT_EQ(resp.Usage, (Usage{2, 3, 5}));
  ASSERT_TRUE(resp.ProviderState);
  ASSERT_EQ(resp.ProviderState->Output.size(), 2u);
  // Position 1 confirms arrival order, and the data member, which the consumer does not interpret,
  // must come through unchanged.
  EXPECT_EQ(resp.ProviderState->Output[1].text, R"({"data":"xyz","type":"redacted_thinking"})");
}

TEST_F(AnthropicStream, EveryFailureOfTheTable) {
  using fake::anthropic::ErrorEvent;
  std::string start = Event("message_start", R"({"type":"message_start","message":{"usage":{}}})");
  std::string textStart = Event(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  // "kept" is received before the failure in each row below and must still be in Content
  // afterwards.
  std::string textDelta = Event(
      "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"kept"}})");
  std::string stop0 = Event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  auto reason = [](std::string r) {
    return Event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":)" +
                                      njson(r).dump() + "}}");
  };
  std::string endTurn = reason("end_turn");
  std::string msgStop = Event("message_stop", R"({"type":"message_stop"})");
  auto incomplete = [](std::string why) {
    return "Model response incomplete (" + why + "); no tool calls were executed";
  };
  auto block = [](std::string index, std::string content) {
    return Event("content_block_start", R"({"type":"content_block_start","index":)" + index +
                                            R"(,"content_block":)" + content + "}");
  };
  // In the row without message_start the detail is "end_turn", because stop reports the stop
  // reason there as well. The row beyond 8 MiB uses two data lines of 4 MiB: each passes the line
  // limit, but joined with a newline the event is one byte too long.
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string code, message;
    // True in two rows: an overloaded service and a stream that ends without message_stop. Answers
    // that break the format or stop at max_tokens are not retryable.
    bool retryable;
  } cases[] = {
      {"undecodable event", {start, textStart, textDelta, "data: {oops\n\n"}, "response_incomplete",
       incomplete("invalid Messages event"), false},
      {"wrong member type", {start, textStart, textDelta, "data: {\"index\":\"0\"}\n\n"},
       "response_incomplete", incomplete("invalid Messages event"), false},
      {"error event",
       {start, textStart, textDelta, ErrorEvent("overloaded_error", "Overloaded")},
       "overloaded_error", "Overloaded", true},
      {"second start", {start, textStart, textDelta, textStart}, "response_incomplete",
       incomplete("duplicate or missing content block"), false},
      {"start without block",
       {start, textStart, textDelta, block("1", "null")},
       "response_incomplete", incomplete("duplicate or missing content block"), false},
      {"delta outside block",
       {start, textStart, textDelta,
        Event("content_block_delta", R"({"type":"content_block_delta","index":9,"delta":{}})")},
       "response_incomplete", incomplete("content delta outside block"), false},
      {"delta after stop", {start, textStart, textDelta, stop0, textDelta}, "response_incomplete",
       incomplete("content delta outside block"), false},
      {"stop twice", {start, textStart, textDelta, stop0, stop0}, "response_incomplete",
       incomplete("invalid block stop"), false},
      {"invalid tool JSON",
       {start, textStart, textDelta, stop0,
        block("1", R"({"type":"tool_use","id":"t","name":"f","input":{}})"),
        Event("content_block_delta",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"),
        Event("content_block_stop", R"({"type":"content_block_stop","index":1})")},
       "response_incomplete", incomplete("invalid tool JSON"), false},
      {"stop before start", {textStart, textDelta, stop0, endTurn, msgStop}, "response_incomplete",
       incomplete("end_turn"), false},
      {"max tokens", {start, textStart, textDelta, stop0, reason("max_tokens"), msgStop},
       "response_incomplete", incomplete("max_tokens"), false},
      {"no stop reason", {start, textStart, textDelta, stop0, msgStop}, "response_incomplete",
       incomplete(""), false},
      {"unclosed block", {start, textStart, textDelta, endTurn, msgStop}, "response_incomplete",
       incomplete("unclosed content block"), false},
      {"tool use without name",
       {start, textStart, textDelta, stop0, block("1", R"({"type":"tool_use","id":"t","input":{}})"),
        Event("content_block_stop", R"({"type":"content_block_stop","index":1})"), endTurn,
        msgStop},
       "response_incomplete", incomplete("invalid tool use"), false},
      {"tool use with null input",
       {start, textStart, textDelta, stop0,
        block("1", R"({"type":"tool_use","id":"t","name":"f","input":null})"),
        Event("content_block_stop", R"({"type":"content_block_stop","index":1})"), endTurn,
        msgStop},
       "response_incomplete", incomplete("invalid tool use"), false},
      {"unsupported block",
       {start, textStart, textDelta, stop0, block("1", R"({"type":"server_tool_use"})"),
        Event("content_block_stop", R"({"type":"content_block_stop","index":1})"), endTurn,
        msgStop},
       "response_incomplete", incomplete("unsupported content block"), false},
      {"ended before message_stop", {start, textStart, textDelta, stop0, endTurn}, "",
       "Model stream ended before completion; no tool calls were executed", true},
      {"event beyond 8 MiB",
       {start, textStart, textDelta,
        "data: " + std::string(4 << 20, 'a') + "\ndata: " + std::string(4 << 20, 'b') + "\n\n"},
       "response_incomplete", "Model stream event exceeds 8 MiB", false},
  };
  for (auto& tc : cases) {
    server_.Enqueue(fake::anthropic::Stream(tc.events));
    Response resp;
    ::norvel::Error err = run(&resp);
    expectFailed(tc.name, err, resp, 0, tc.code, tc.message, tc.retryable, "kept");
  }
}

// An answer cut short (an interrupt, a dropped connection) keeps the
// usage it was told so far, with a total that adds up.
TEST_F(AnthropicStream, ACutAnswerReportsUsageThatAddsUp) {
  std::string start = Event(
      "message_start",
      R"({"type":"message_start","message":{"usage":{"input_tokens":20,"output_tokens":1}}})");
  // The text sits in the block's start and message_stop is missing, so both rows end early.
  std::string text = Event(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"so far"}})");
  // A total of 21 is 20 + 1 from the start alone. In the second row 5 replaces the 1, giving 25;
  // adding the two would give 26.
  struct Case {
    const char* name;
    std::vector<std::string> events;
    Usage usage;
  } cases[] = {
      {"after the start", {start, text}, {20, 1, 21}},
      {"after a usage delta",
       {start, text,
        Event("message_delta",
              R"({"type":"message_delta","delta":{},"usage":{"output_tokens":5}})")},
       {20, 5, 25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(fake::anthropic::Stream(c.events));
    Response resp;
    EXPECT_TRUE(run(&resp));
    EXPECT_EQ(resp.Usage, c.usage);
  }
}

TEST_F(AnthropicStream, AcceptedStopReasons) {
  // The stream holds text alone, so even "tool_use" ends as "stop": the finish reason follows the
  // calls found.
  for (std::string reason : {"end_turn", "tool_use", "stop_sequence", "refusal"}) {
    server_.Enqueue(fake::anthropic::Answer({TextBlock({"t"})}, reason));
    Response resp;
    ::norvel::Error err = run(&resp);
    EXPECT_FALSE(err) << reason << ": " << err.Message();
    EXPECT_EQ(resp.FinishReason, "stop") << reason;
  }
}

TEST_F(AnthropicStream, AnEventAtTheSizeLimit) {
  // Two data lines whose data, joined by "\n", is exactly 8 MiB.
  std::string head = R"({"type":"ping","p":")";
  // The line break falls after this comma, between two members, where JSON allows whitespace;
  // inside a string it would make the joined event invalid.
  std::string mid = R"(",)";
  std::string tail = R"("q":")";
  // Leaves for the padding what the fixed parts do not use: 1 is the newline that joins the lines,
  // 2 the closing quote and brace.
  size_t room = kMaxStreamLine - head.size() - mid.size() - 1 - tail.size() - 2;
  // The padding is split between the lines, so neither comes near the line limit, and the second
  // takes the odd byte if there is one.
  std::string first = head + std::string(room / 2, 'p') + mid;
  std::string second = tail + std::string(room - room / 2, 'q') + "\"}";
  ASSERT_EQ(first.size() + 1 + second.size(), kMaxStreamLine);
  std::vector<std::string> events = {"data: " + first + "\ndata: " + second + "\n\n"};
  // A normal answer follows the ignored ping event, so success shows that the reader accepted it
  // and went on.
  for (auto& e : fake::anthropic::Events({TextBlock({"ok"})})) events.push_back(e);
  server_.Enqueue(fake::anthropic::Stream(events));
  Response resp;
  ::norvel::Error err = run(&resp);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.Content, "ok");
}

}  // namespace
}  // namespace norvel::llm

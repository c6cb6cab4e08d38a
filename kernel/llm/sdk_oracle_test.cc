// The vendors' own SDKs (openai, @anthropic-ai/sdk, @google/genai) read the
// same scripted answers from the loopback fake as our client; what they
// assemble must equal our Response.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "llm/test_util.h"
#include "testing/paths.h"

namespace norvel::llm {
namespace {

using namespace testutil;
using njson = nlohmann::json;

struct Assembled {
  std::string text, reasoning, signature;
  std::vector<ToolCall> calls;
  Usage usage;
};

// What our client makes of each answer.
std::vector<Assembled> ours(fake::ModelServer& server, const std::string& protocol,
                            const std::string& prefix, const std::vector<fake::Reply>& replies) {
  std::vector<Assembled> out;
  // Stream takes its answer from the server's queue, so each reply is queued just before its own
  // request and results keep the order of replies.
  Client c = client(protocol, server.BaseURL(prefix));
  for (const fake::Reply& reply : replies) {
    server.Enqueue(reply);
    Request r;
    r.Model = "fake-model";
    r.Messages = {msg("user", "hello")};
    Response resp;
    Assembled a;
    ::norvel::Error err = c.Stream(
        Context::Background(), r, [&](const Delta& d) { a.reasoning += d.Reasoning; }, &resp);
    EXPECT_FALSE(err) << err.Message();
    a.text = resp.Content;
    a.calls = resp.ToolCalls;
    a.usage = resp.Usage;
    // Signatures come from the raw output blocks. value() supplies "" for a missing field, so
    // blocks of other types add nothing.
    if (resp.ProviderState) {
      for (const json::Raw& block : resp.ProviderState->Output) {
        njson b = njson::parse(block.text);
        if (b.value("type", "") == "thinking") a.signature += b.value("signature", "");
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// What the SDK of the dialect makes of the same answers.
std::vector<njson> theirs(fake::ModelServer& server, const std::string& dialect,
                          const std::vector<fake::Reply>& replies) {
  // runCommand returns only after the script has exited, so every reply must be queued beforehand.
  // The script gets their number as its last argument.
  for (const fake::Reply& reply : replies) server.Enqueue(reply);
  // stderr is merged in so that a failing script shows its message in the test log; on success the
  // script must print nothing but the JSON array.
  std::string out =
      runCommand("cd '" + ::norvel::testenv::testingDir() + "/sdk_oracle' && '" +
                 ::norvel::testenv::nodeProgram() + "' assemble.mjs " + dialect + " " +
                 server.BaseURL("") + " " + std::to_string(replies.size()) + " 2>&1");
  // With exceptions off, bad input yields a discarded value, which is not an array, so the
  // expectation prints the raw output instead of the parser throwing.
  njson all = njson::parse(out, nullptr, false);
  EXPECT_TRUE(all.is_array()) << out;
  if (!all.is_array()) return {};
  return all.get<std::vector<njson>>();
}

void compare(const std::vector<Assembled>& ours, const std::vector<njson>& theirs,
             bool idsOptional = false) {
  // ASSERT leaves the function, which keeps theirs[i] in range when the script gave fewer answers
  // or none.
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); i++) {
    const Assembled& a = ours[i];
    const njson& t = theirs[i];
    // The script must write each field read here, because operator[] on a const njson may not be
    // given a missing key.
    EXPECT_EQ(a.text, t["text"]) << "answer " << i;
    EXPECT_EQ(a.reasoning, t["reasoning"]) << "answer " << i;
    EXPECT_EQ(a.signature, t["signature"]) << "answer " << i;
    EXPECT_EQ(a.usage.InputTokens, t["usage"]["input"]) << "answer " << i;
    EXPECT_EQ(a.usage.OutputTokens, t["usage"]["output"]) << "answer " << i;
    EXPECT_EQ(a.usage.TotalTokens, t["usage"]["total"]) << "answer " << i;
    ASSERT_EQ(a.calls.size(), t["toolCalls"].size()) << "answer " << i;
    for (size_t j = 0; j < a.calls.size(); j++) {
      const njson& call = t["toolCalls"][j];
      // With idsOptional, a call that the SDK reports with an empty id is compared by name and
      // arguments alone; any other id must still match.
      if (!idsOptional || call["id"] != "") {
        EXPECT_EQ(a.calls[j].ID, call["id"]);
      }
      EXPECT_EQ(a.calls[j].Name, call["name"]);
      // Comparing parsed values ignores spacing and key order: {"path": "a.txt"} equals
      // {"path":"a.txt"}. An empty or broken argument string throws and fails the test.
      EXPECT_EQ(njson::parse(a.calls[j].Arguments),
                njson::parse(call["arguments"].get<std::string>()))
          << "answer " << i << " call " << j;
    }
  }
}

class SDKOracle : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }
  void TearDown() override { server_.Stop(); }
  fake::ModelServer server_;
};

TEST_F(SDKOracle, Responses) {
  using namespace fake::responses;
  // The read_file arguments are cut inside a key, so they are valid JSON only once the fragments
  // are joined.
  std::vector<fake::Reply> replies = {
      Answer({ReasoningItem({"Weigh", "ing."}, "ENC"), MessageItem({"Hel", "lo ", "there"})},
             {31, 9, 40}),
      Answer({MessageItem({"Reading."}),
              CallItem("call_1", "read_file", {R"({"pa)", R"(th":"a.txt"})"})}),
      Answer({CallItem("call_a", "list_dir", {"{}"}),
              CallItem("call_b", "search", {R"({"q":"x <y> & z"})"})},
             {5, 2, 7}),
  };
  // C++ leaves open which argument is evaluated first. Both use one queue, so each side must
  // consume exactly the replies it queued.
  compare(ours(server_, "responses", "/v1", replies), theirs(server_, "responses", replies));
}

TEST_F(SDKOracle, Anthropic) {
  using namespace fake::anthropic;
  // The list_dir call has no argument fragments, yet both sides must end up with strings that
  // parse to the same value.
  std::vector<fake::Reply> replies = {
      Answer({ThinkingBlock({"Let me ", "think."}, "c2lnbmF0dXJl"), TextBlock({"Hel", "lo"})},
             "end_turn", {12, 30, 400, 5}),
      Answer({TextBlock({"Two calls."}),
              ToolUseBlock("toolu_1", "read_file", {R"({"path")", R"(: "a.txt"})"}),
              ToolUseBlock("toolu_2", "list_dir", {})},
             "tool_use"),
  };
  compare(ours(server_, "anthropic-messages", "/v1", replies),
          theirs(server_, "anthropic", replies));
}

TEST_F(SDKOracle, Gemini) {
  using namespace fake::gemini;
  std::vector<fake::Reply> replies = {
      Stream({Chunk({ThoughtPart("Consider")}, "", {4, 0, 0, 4}),
              Chunk({TextPart("Hel"), TextPart("lo")}),
              Chunk({TextPart(" there")}, "STOP", {4, 3, 6, 13})}),
      Answer({TextPart("Calling."), CallPart("read_file", R"({"path":"a"})"),
              CallPart("list_dir", "", "call-7")}),
  };
  // read_file is scripted without an id and list_dir with call-7, hence the optional ids.
  compare(ours(server_, "gemini", "/v1beta", replies), theirs(server_, "gemini", replies), true);
}

}  // namespace
}  // namespace norvel::llm

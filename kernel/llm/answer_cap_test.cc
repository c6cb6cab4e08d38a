// One answer is received up to 64 MiB in every dialect; past that the call
// ends as incomplete, keeping what came (its text and its reasoning, as
// they streamed), with no tool calls.
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "llm/test_util.h"

namespace norvel::llm {
namespace {

TEST(AnswerCap, EveryDialectStopsPastTheCap) {
  const std::string piece(4 << 20, 'x');
  // The division gives the pieces that exactly fill the cap, and the extra one passes it: 64 MiB /
  // 4 MiB + 1 = 17.
  const size_t pieces = kMaxAnswerBytes / piece.size() + 1;
  struct Case {
    const char* name;
    std::unique_ptr<StreamConsumer> (*consumer)(const DeltaFunc&);
    std::vector<std::string> events;
  } cases[] = {
      {"responses", newResponsesConsumer, {}},
      {"anthropic", newAnthropicConsumer, {}},
      {"gemini", newGeminiConsumer, {}},
      {"chat completions", newChatCompletionsConsumer, {}},
  };
  // Text and reasoning alternate so that both count toward one shared total; neither kind would
  // reach 64 MiB alone (9 text pieces make 36 MiB, 8 reasoning pieces 32 MiB).
  for (size_t i = 0; i < pieces; i++) {
    cases[3].events.push_back(i % 2 ? fake::chat::ReasoningChunk(piece) : fake::chat::TextChunk(piece));
    cases[0].events.push_back(
        fake::responses::Event(i % 2 ? "response.reasoning_summary_text.delta"
                                     : "response.output_text.delta",
                               R"("delta":")" + piece + "\""));
    cases[2].events.push_back(fake::gemini::Chunk(
        {i % 2 ? fake::gemini::ThoughtPart(piece) : fake::gemini::TextPart(piece)}));
  }
  // A block holds one kind of content, so here 8 text pieces come first and 9 thinking pieces
  // follow. The raw start of a block counts too, which leaves a little less than 64 MiB for the
  // pieces.
  cases[1].events = fake::anthropic::Events(
      {fake::anthropic::TextBlock(std::vector<std::string>(pieces / 2, piece)),
       fake::anthropic::ThinkingBlock(std::vector<std::string>(pieces - pieces / 2, piece), "S")});
  for (auto& tc : cases) {
    size_t deltas = 0;
    std::string reasoning;
    auto c = tc.consumer([&](const Delta& d) {
      deltas++;
      reasoning += d.Reasoning;
    });
    for (const std::string& e : tc.events) {
      // A refused piece stops the feeding, as it would stop a transfer; Finish then gets an empty
      // read error and must report the reason the consumer kept.
      if (c->Feed(e)) break;
    }
    Response resp;
    ::norvel::Error err = c->Finish(::norvel::Error(), &resp);
    const Error* e = AsError(err);
    ASSERT_NE(e, nullptr) << tc.name << ": " << err.Message();
    EXPECT_EQ(e->Code, kCodeResponseIncomplete) << tc.name;
    EXPECT_FALSE(e->Retryable()) << tc.name;
    EXPECT_EQ(err.Message(), i18n::D("模型回答超过 {n} MiB，已停止接收，未执行工具调用。", {"n", 64}))
        << tc.name;
    // The piece that would pass the cap must not reach the callback.
    EXPECT_LT(deltas, pieces) << tc.name;
    EXPECT_LE(resp.Content.size(), kMaxAnswerBytes) << tc.name;
    EXPECT_FALSE(resp.Content.empty()) << tc.name;
    EXPECT_FALSE(reasoning.empty()) << tc.name;
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of text.
    EXPECT_TRUE(resp.Reasoning == reasoning) << tc.name << ": " << resp.Reasoning.size() << " bytes, not "
                                             << reasoning.size();
    EXPECT_TRUE(resp.ToolCalls.empty()) << tc.name;
    EXPECT_FALSE(resp.ProviderState) << tc.name;
  }
}

}  // namespace
}  // namespace norvel::llm

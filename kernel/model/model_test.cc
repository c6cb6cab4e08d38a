/*
 * Checks how model settings are cleaned and how they are written to and read from JSON, mostly
 * through tables of inputs and expected results.
 */
#include "model/model.h"

#include <gtest/gtest.h>

namespace norvel::model {
namespace {

TEST(APIProtocol, NormalizedAndValid) {
  EXPECT_EQ(NormalizedAPIProtocol(""), "chat-completions");
  EXPECT_EQ(NormalizedAPIProtocol("gemini"), "gemini");
  // Normalising fills in only the empty value. Other spellings pass through, and ValidAPIProtocol
  // is what refuses them.
  EXPECT_EQ(NormalizedAPIProtocol("Gemini"), "Gemini");
  struct Case {
    std::string_view protocol;
    bool valid;
  } cases[] = {{"", true},          {"chat-completions", true},
               {"responses", true}, {"anthropic-messages", true},
               {"gemini", true},    {"Gemini", false},
               {"openai", false},   {" gemini", false}};
  // Nothing is trimmed or case-folded, so " gemini" and "Gemini" are both invalid.
  for (const auto& c : cases) EXPECT_EQ(ValidAPIProtocol(c.protocol), c.valid) << c.protocol;
}

// Rows name only the fields they set and leave the rest empty. In the first row "LOW" and
// "extreme" are not known efforts and the second "low" is a duplicate, which leaves
// "low,high,medium".
TEST(ModelCapabilities, Normalized) {
  struct Case {
    const char* name;
    ModelCapabilities in;
    ModelCapabilities want;
  } cases[] = {
      {"efforts filtered, trimmed, deduplicated in order",
       {.ReasoningEfforts = "low, high ,low,LOW,extreme,medium"},
       {.ReasoningEfforts = "low,high,medium"}},
      {"unsupported reasoning drops efforts",
       {.Reasoning = "unsupported", .ReasoningEfforts = "low,high"},
       {.Reasoning = "unsupported"}},
      {"tri-state values other than the two allowed become empty",
       {.AudioInput = "yes", .Tools = "Supported", .Vision = "unsupported", .Reasoning = "maybe"},
       {.Vision = "unsupported"}},
      {"window of exactly the limit is kept",
       {.ContextWindow = 100'000'000},
       {.ContextWindow = 100'000'000}},
      {"window above the limit becomes 0", {.ContextWindow = 100'000'001}, {}},
      {"negative window becomes 0", {.ContextWindow = -1}, {}},
      {"unknown dialect becomes empty", {.APIProtocol = "soap"}, {}},
      {"known dialect kept", {.APIProtocol = "responses"}, {.APIProtocol = "responses"}},
      {"empty dialect stays empty", {}, {}},
  };
  for (const auto& c : cases) {
    // Compares whole records, so a field changed by mistake also fails the row.
    EXPECT_EQ(c.in.Normalized(), c.want) << c.name;
  }
}

// Empty fields are left out one by one, so a blank record becomes "{}".
TEST(ModelCapabilities, JSONFormLeavesEmptyFieldsOut) {
  EXPECT_EQ(json::Marshal(ModelCapabilities{}).value(), "{}");
  ModelCapabilities full{.APIProtocol = "gemini",
                         .ContextWindow = 128000,
                         .AudioInput = "unsupported",
                         .Tools = "supported",
                         .Vision = "supported",
                         .Reasoning = "supported",
                         .ReasoningEfforts = "low,high"};
  const std::string text =
      R"({"apiProtocol":"gemini","contextWindow":128000,"audioInput":"unsupported",)"
      R"("tools":"supported","vision":"supported","reasoning":"supported",)"
      R"("reasoningEfforts":"low,high"})";
  // Compares exact text, so the order of the entries in NORVEL_JSON_FIELDS matters as well as
  // their names.
  EXPECT_EQ(json::Marshal(full).value(), text);
  auto back = json::Parse<ModelCapabilities>(text);
  ASSERT_TRUE(back.ok());
  // Parsing the text back must restore all seven fields.
  EXPECT_EQ(*back, full);
}

}  // namespace
}  // namespace norvel::model

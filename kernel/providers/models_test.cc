/*
 * Checks the model-list and capability helpers, mostly through tables of inputs and expected
 * stored text. Comparing the exact JSON pins down order and spelling as well as content, so a
 * change in either shows up here. The decoding tests feed broken columns and expect empty values,
 * while the validation test expects an exact message for each refused override.
 */
#include "providers/models.h"

#include <gtest/gtest.h>

#include "base/invalid.h"

namespace norvel::providers {
namespace {

TEST(Models, EncodeMergesMarksOfOneModel) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  // In the first row three marks fold into one: the spelling comes from the first, 131072 from the
  // second and stt from the third, whose vision is already held. The last row shows that roles are
  // not written in the order the marks gave them.
  const Case cases[] = {
      {{"GPT-4o#vision", "gpt-4o@131072", "  ", "gpt-4o#stt,vision"},
       R"(["GPT-4o#vision,stt@131072"])"},
      {{}, "[]"},
      {{" a@10 ", "b#tts", "A@5", "#vision"}, R"(["a@10","b#tts"])"},
      {{"m#image,tts", "m#vision"}, R"(["m#vision,tts,image"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeModels(c.in).str(), c.want);
}

TEST(Models, DecodeIsLenient) {
  EXPECT_TRUE(decodeModels(model::JSON()).empty());
  EXPECT_TRUE(decodeModels(model::JSON("null")).empty());
  EXPECT_TRUE(decodeModels(model::JSON("{bad")).empty());
  // This is valid JSON with elements of the wrong type, and it is dropped as a whole like the
  // broken text above.
  EXPECT_TRUE(decodeModels(model::JSON("[1,2]")).empty());
  EXPECT_EQ(decodeModels(model::JSON(R"(["x#vision","y"])")),
            (std::vector<std::string>{"x#vision", "y"}));
}

TEST(Models, GuessRolesByName) {
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  // "tts-image-1" depends on the order of the pattern groups, "vision/gpt-4o" on the prefix being
  // cut off, and the mixed-case names on lower-casing.
  const Case cases[] = {
      {"org/Whisper-Large-v3", {"stt"}},
      {"qwen2.5-vl-72b", {"vision"}},
      {"tts-image-1", {"tts"}},
      {"gpt-4o", {}},
      {"black-forest/FLUX.1-dev", {"image"}},
      {"vision/gpt-4o", {}},
      {"qwen-vl", {"vision"}},
      {"paraformer-asr-v2", {"stt"}},
  };
  for (const Case& c : cases) EXPECT_EQ(GuessRolesByName(c.name), c.want) << c.name;
}

TEST(Models, MergeCapabilitiesChangesOnlySetFields) {
  model::ModelCapabilities target;
  target.Vision = "supported";
  target.ContextWindow = 8000;
  Evidence ev;
  // Earlier evidence is planted so that the checks below can tell an untouched key from one
  // overwritten with "endpoint".
  ev["vision"] = {"model-mark", "", 0};
  model::ModelCapabilities from;
  from.Tools = "unsupported";
  mergeCapabilities(target, &ev, from, {"endpoint", "https://x", 5});
  EXPECT_EQ(target.Tools, "unsupported");
  EXPECT_EQ(target.Vision, "supported");
  EXPECT_EQ(target.ContextWindow, 8000);
  // The two keys are the new "tools" and the planted "vision". The context window has no evidence
  // because from left it at zero.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev["tools"], (protocol::CapabilitySource{"endpoint", "https://x", 5}));
  EXPECT_EQ(ev["vision"].Source, "model-mark");

  from = {};
  from.APIProtocol = "responses";
  from.ContextWindow = 1;
  from.ReasoningEfforts = "low";
  // Without an evidence map the values are still copied.
  mergeCapabilities(target, nullptr, from, {"user", "", 0});
  EXPECT_EQ(target.APIProtocol, "responses");
  EXPECT_EQ(target.ContextWindow, 1);
  EXPECT_EQ(target.ReasoningEfforts, "low");
}

TEST(Models, ValidateCapabilityOverrides) {
  // Lets a row name just the fields it sets; the others stay empty or zero, which validation
  // accepts.
  auto caps = [](auto set) {
    model::ModelCapabilities c;
    set(c);
    return c;
  };
  struct Case {
    CapabilityMap in;
    std::string err;  // empty: accepted
  };
  // The two spaces in the first message are intended: one ends the fixed text, the other belongs
  // to the piece " high".
  const Case cases[] = {
      {{{"m", caps([](auto& c) { c.ReasoningEfforts = "low, high"; })}},
       "invalid reasoning effort:  high"},
      {{{"m ", {}}}, "invalid capability model name"},
      {{{" ", {}}}, "invalid capability model name"},
      {{{"m", caps([](auto& c) { c.ContextWindow = 100'000'001; })}},
       "invalid protocol or context window"},
      {{{"m", caps([](auto& c) { c.ContextWindow = -1; })}}, "invalid protocol or context window"},
      {{{"m", caps([](auto& c) { c.APIProtocol = "grpc"; })}},
       "invalid protocol or context window"},
      {{{"m", caps([](auto& c) { c.Vision = "yes"; })}},
       "capabilities must be supported, unsupported or unknown"},
      {{{"m", caps([](auto& c) {
           // This is the largest window allowed; the row above with one more is refused.
           c.ContextWindow = 100'000'000;
           c.ReasoningEfforts = "low,,ultra";
           c.Tools = "unsupported";
         })}},
       ""},
  };
  for (const Case& c : cases) {
    auto r = validateCapabilityOverrides(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      // The double comma comes back unchanged, as validation does not tidy what it accepts. Fields
      // left unset are absent from the stored text.
      EXPECT_EQ(
          r->str(),
          R"({"m":{"contextWindow":100000000,"tools":"unsupported","reasoningEfforts":"low,,ultra"}})");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_TRUE(IsInvalid(r.error()));
    }
  }
  EXPECT_EQ(validateCapabilityOverrides({}).value().str(), "{}");
}

TEST(Models, CapabilityOverridesOfRowAreLenient) {
  model::Provider row;
  EXPECT_TRUE(capabilityOverrides(row).empty());
  row.CapabilityOverrides = model::JSON("[not an object");
  EXPECT_TRUE(capabilityOverrides(row).empty());
  row.CapabilityOverrides = model::JSON(R"({"m":{"vision":"supported"}})");
  EXPECT_EQ(capabilityOverrides(row)["m"].Vision, "supported");
}

}  // namespace
}  // namespace norvel::providers

/*
 * Pins the exact texts that the shared argument helpers produce for errors, schemas and results.
 */
#include "agent/families/tool_args.h"

#include <gtest/gtest.h>

namespace norvel::agent {
namespace {

struct Args {
  std::string name;
  uint32_t uid = 0;
  NORVEL_JSON_FIELDS(json::Field("name", &Args::name), json::Field("uid", &Args::uid));
};

TEST(ToolArgs, DecodeAcceptsEmptyAndRefusesWithOneText) {
  i18n::SetLocale("en");
  Args a;
  EXPECT_FALSE(decodeEmailArgs("", a));
  EXPECT_FALSE(decodeEmailArgs(R"({"name":"x","uid":7})", a));
  EXPECT_EQ(a.name, "x");
  EXPECT_EQ(a.uid, 7u);
  // In turn: an array, unfinished text, a negative and a fractional number for an unsigned field,
  // and a number for a string.
  for (std::string_view bad : {"[1]", "{", R"({"uid":-1})", R"({"uid":1.5})", R"({"name":3})"}) {
    Args b;
    Error e = decodeEmailArgs(bad, b);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.Message().rfind("Email tool arguments aren't a valid JSON object: ", 0), 0u)
        << e.Message();
  }
}

TEST(ToolArgs, SchemaAndResultText) {
  // Given as b then a, the properties come out sorted because std::map orders its keys.
  EXPECT_EQ(schemaOf({{"b", R"({"type":"string"})"}, {"a", R"({"type":"integer"})"}}),
            R"({"additionalProperties":false,"properties":{"a":{"type":"integer"},"b":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(schemaOf({}, {"a"}),
            R"({"additionalProperties":false,"properties":{},"required":["a"],"type":"object"})");
  Args a;
  a.name = "<x>";
  // Angle brackets are written as escapes in result text.
  EXPECT_EQ(jsonText(a), R"({"name":"\u003cx\u003e","uid":0})");
}

}  // namespace
}  // namespace norvel::agent

/*
 * Round-trips a small record through its JSON field table: a zero output count marked IfSet is
 * left out on writing, and a key in capitals still finds its field on reading.
 */
#include <gtest/gtest.h>

#include "base/json_record.h"

namespace norvel {
namespace {

struct Usage {
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  NORVEL_JSON_FIELDS(json::Field("inputTokens", &Usage::inputTokens),
                     json::Field("outputTokens", &Usage::outputTokens, json::IfSet));
};

TEST(Smoke, RecordRoundTrip) {
  Usage u{3, 0};
  EXPECT_EQ(json::Marshal(u).value(), "{\"inputTokens\":3}");
  Usage back;
  ASSERT_FALSE(json::Unmarshal("{\"INPUTTOKENS\":5,\"outputTokens\":2}", back));
  EXPECT_EQ(back.inputTokens, 5);
  EXPECT_EQ(back.outputTokens, 2);
}

}  // namespace
}  // namespace norvel

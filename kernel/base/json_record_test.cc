#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace norvel::json {
namespace {

struct Inner {
  int64_t n = 0;
  std::string s;
  bool operator==(const Inner&) const = default;
  NORVEL_JSON_FIELDS(Field("n", &Inner::n, IfSet), Field("s", &Inner::s, IfSet));
};

struct Outer {
  std::string always;
  std::string ifSet;
  int64_t count = 0;
  bool flag = false;
  double ratio = 0;
  std::optional<int64_t> opt;
  std::vector<std::string> list;
  std::map<std::string, int64_t> byName;
  Inner inner;         // IfSet: a record is never left out
  Inner zeroInner;     // NonZero: left out when every field is zero
  std::optional<Inner> optInner;
  Boxed<Inner> boxedInner;  // Optional, as std::optional
  Raw raw;
  std::vector<Bytes> images;
  int32_t small = 0;
  uint8_t tiny = 0;
  std::string Plain;  // no key of its own: its field name
  NORVEL_JSON_FIELDS(Field("always", &Outer::always), Field("ifSet", &Outer::ifSet, IfSet),
                     Field("count", &Outer::count, IfSet), Field("flag", &Outer::flag, IfSet),
                     Field("ratio", &Outer::ratio, IfSet), Field("opt", &Outer::opt, Optional),
                     Field("list", &Outer::list, IfSet), Field("byName", &Outer::byName, IfSet),
                     Field("inner", &Outer::inner, IfSet),
                     Field("zeroInner", &Outer::zeroInner, NonZero),
                     Field("optInner", &Outer::optInner, Optional),
                     Field("boxedInner", &Outer::boxedInner, Optional), Field("raw", &Outer::raw, IfSet),
                     Field("images", &Outer::images, IfSet), Field("small", &Outer::small, IfSet),
                     Field("tiny", &Outer::tiny, IfSet), Field("Plain", &Outer::Plain, IfSet));
};

TEST(JSONRecordEncode, OmissionRules) {
  Outer o;
  EXPECT_EQ(Marshal(o).value(), "{\"always\":\"\",\"inner\":{}}");

  o.opt = 0;  // present zero is written
  o.optInner = Inner{};
  o.boxedInner = Inner{};
  o.zeroInner.n = 3;
  o.list = {"b", "a"};
  o.byName = {{"z", 1}, {"a", 2}};
  o.raw = Raw(" { \"k\" : [1, 2] } ");
  o.images = {Bytes("hi")};
  o.Plain = "p";
  EXPECT_EQ(Marshal(o).value(),
            "{\"always\":\"\",\"opt\":0,\"list\":[\"b\",\"a\"],\"byName\":{\"a\":2,\"z\":1},"
            "\"inner\":{},\"zeroInner\":{\"n\":3},\"optInner\":{},\"boxedInner\":{},\"raw\":{\"k\":[1,2]},"
            "\"images\":[\"aGk=\"],\"Plain\":\"p\"}");
}

TEST(JSONRecordEncode, OracleAgreesOnEveryValue) {
  Outer o;
  o.always = "<a & b>\xE2\x80\xA8";
  o.count = -5;
  o.flag = true;
  o.ratio = 0.25;
  o.byName = {{"é", 1}, {"a", 2}, {"B", 3}};
  std::string text = Marshal(o).value();
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["always"], "<a & b>\xE2\x80\xA8");
  EXPECT_EQ(j["count"], -5);
  EXPECT_EQ(j["ratio"], 0.25);
  EXPECT_EQ(j["byName"]["é"], 1);
  // sorted by byte order of the keys
  EXPECT_LT(text.find("\"B\""), text.find("\"a\""));
  EXPECT_LT(text.find("\"a\""), text.find("\"é\""));
}

TEST(JSONRecordDecode, MatchingRepeatsAndNull) {
  Outer o;
  o.ifSet = "kept";
  o.list = {"old"};
  o.opt = 9;
  o.boxedInner = Inner{1, "gone"};
  ASSERT_FALSE(Unmarshal(R"({"ALWAYS":"x","always":"exact","Count":2,"count":3,"ifSet":null,
      "list":null,"opt":null,"boxedInner":null,"unknown":{"deep":[1,2]},"inner":{"n":1},"inner":{"s":"t"},
      "byname":{"k":1},"byName":{"k":2,"m":3},"plain":"p","small":-7,"tiny":255})",
                         o));
  EXPECT_EQ(o.always, "exact");  // exact match beats a case-insensitive one
  EXPECT_EQ(o.count, 3);         // the later repeat wins
  EXPECT_EQ(o.ifSet, "kept");    // null leaves a plain field unchanged
  EXPECT_TRUE(o.list.empty());   // null empties a list
  EXPECT_FALSE(o.opt);           // and an optional
  EXPECT_FALSE(o.boxedInner);    // boxed or not
  EXPECT_EQ(o.inner.n, 1);       // repeats of a record apply over each other
  EXPECT_EQ(o.inner.s, "t");
  EXPECT_EQ(o.byName, (std::map<std::string, int64_t>{{"k", 2}, {"m", 3}}));
  EXPECT_EQ(o.Plain, "p");
  EXPECT_EQ(o.small, -7);
  EXPECT_EQ(o.tiny, 255);
}

TEST(JSONRecordDecode, TypeAndRangeErrors) {
  const char* bad[] = {
      R"({"count":"3"})",  R"({"count":1.5})",  R"({"count":1e3})", R"({"flag":1})",
      R"({"always":5})",   R"({"list":{}})",    R"({"inner":[]})",  R"({"small":2147483648})",
      R"({"tiny":256})",   R"({"tiny":-1})",    R"({"images":["!!"]})", R"([])",
      R"({"count":9223372036854775808})",
  };
  for (const char* b : bad) {
    Outer o;
    EXPECT_TRUE(Unmarshal(b, o)) << b;
  }
  Outer o;
  EXPECT_FALSE(Unmarshal("null", o));  // null into a record changes nothing
}

TEST(JSONRecordDecode, RawKeepsExactText) {
  Outer o;
  ASSERT_FALSE(Unmarshal("{\"raw\": { \"a\" :1 }, \"opt\":7}", o));
  EXPECT_EQ(o.raw.text, "{ \"a\" :1 }");
  ASSERT_FALSE(Unmarshal("{\"raw\":null}", o));
  EXPECT_EQ(o.raw.text, "null");  // present null counts as present
}

TEST(JSONRecordRoundTrip, EncodeDecodeEncodeIsStable) {
  Outer o;
  o.always = "a\"b";
  o.count = 42;
  o.opt = -1;
  o.list = {"x", ""};
  o.inner = {5, "five"};
  o.boxedInner = Inner{6, "six"};
  o.images = {Bytes(std::string("\0\1\2", 3))};
  std::string first = Marshal(o).value();
  Outer back;
  ASSERT_FALSE(Unmarshal(first, back));
  EXPECT_EQ(Marshal(back).value(), first);
  EXPECT_EQ(back.boxedInner->s, "six");
}

// A boxed value behaves as a value: copies do not share it, == compares
// what is held, and assigning from an optional keeps its emptiness.
TEST(Boxed, CopiesAreDeepAndCompareByValue) {
  Boxed<Inner> a = Inner{1, "one"};
  Boxed<Inner> b = a;
  b->s = "changed";
  EXPECT_EQ(a->s, "one");

  Boxed<Inner> none, alsoNone = std::optional<Inner>();
  EXPECT_TRUE(none == alsoNone);
  EXPECT_FALSE(none == a);
  EXPECT_FALSE(a == b);
  b->s = "one";
  EXPECT_TRUE(a == b);

  b = std::optional<Inner>();
  EXPECT_FALSE(b.has_value());
  b = a.get();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->n, 1);
  Boxed<Inner> moved = std::move(b);
  EXPECT_EQ(moved->s, "one");
  moved.reset();
  EXPECT_FALSE(moved);
}

}  // namespace
}  // namespace norvel::json

/*
 * Checks JSON validating, parsing, quoting, writing and compacting against literal results and, in
 * several tests, against nlohmann::json as an independent oracle. Text enters through Validate or
 * Document::Parse and is read back through ValueRef; it leaves through Quote, Writer or Compact.
 * Quote has its own table of literal cases and then serves as the reference for the position, plan
 * and skeleton tests. The random generators have fixed seeds, so a failing input comes up again on
 * the next run.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

#include "base/json.h"
#include "base/json_record.h"

namespace norvel::json {
namespace {

TEST(JSONParse, AcceptsWhatTheGrammarAccepts) {
  const char* good[] = {
      "0", "-0", "1.5e10", "-12.25E-3", "true", "false", "null", "\"\"", "\"a\\u00e9\\n\"",
      "[]", "{}", " [1, [2, {\"a\": []}], \"x\"] ", "{\"a\":1,\"a\":2}", "\"\\ud83d\\ude00\"",
      "1E+2", "[-1e-7]",
  };
  // An Error is true when something failed, so EXPECT_FALSE here means the text was accepted.
  for (const char* g : good) {
    EXPECT_FALSE(Validate(g)) << g;
    EXPECT_TRUE(nlohmann::json::accept(g)) << g;  // the oracle agrees
  }
}

TEST(JSONParse, RefusesWhatTheGrammarRefuses) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Text that merely stops early gets the end-of-input message, while a wrong character is named
  // with the place it was met. In "01" the 0 is already a complete number, so the 1 is reported as
  // following the top-level value.
  const Case bad[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"01", "invalid character '1' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\"}", "invalid character '}' after object key"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"tru", "unexpected end of JSON input"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"[", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
  };
  for (const Case& c : bad) {
    Error e = Validate(c.text);
    // ASSERT rather than EXPECT: the message is read only when there is an error to read it from.
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e.Message(), c.error) << c.text;
    EXPECT_FALSE(nlohmann::json::accept(c.text)) << c.text;
  }
}

TEST(JSONParse, DeepNestingIsRefusedWithoutCrashing) {
  // A parser recursing once per bracket without a limit could exhaust its stack here. The balanced
  // text of 5000 levels below must still pass, so a depth limit may not be set lower than that.
  std::string deep(200000, '[');
  EXPECT_TRUE(Validate(deep));
  std::string ok(5000, '[');
  ok += std::string(5000, ']');
  EXPECT_FALSE(Validate(ok));
}

TEST(JSONParse, KeepsRawTextAndOrder) {
  auto doc = Document::Parse("{\"id\" : \"x\\u0041\", \"n\":[1, 2.50], \"id\":7}").value();
  ValueRef root = doc.Root();
  std::vector<std::string> names;
  std::vector<std::string> raws;
  // Iteration follows document order and yields the repeated "id" twice; only the lookups below
  // settle on one of them.
  for (auto m : root.GetMembers()) {
    names.push_back(m.Name());
    raws.emplace_back(m.value.raw());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"id", "n", "id"}));
  EXPECT_EQ(raws, (std::vector<std::string>{"\"x\\u0041\"", "[1, 2.50]", "7"}));
  EXPECT_EQ(root.Find("id").raw(), "7");  // the later repeat wins
  EXPECT_EQ(root.FindFold("ID").raw(), "7");
  EXPECT_EQ(root.GetMembers().begin().operator*().value.GetString(), "xA");
}

TEST(JSONParse, StringsDecodeLikeTheOracle) {
  const char* cases[] = {
      "\"plain\"", "\"tab\\tnl\\n\\\"q\\\" \\\\ \\/\"", "\"\\u4e2d\\u6587\"", "\"中文 émoji 😀\"",
      "\"\\ud83d\\ude00\"", "\"\\u2028\"",
  };
  for (const char* c : cases) {
    auto doc = Document::Parse(c).value();
    EXPECT_EQ(doc.Root().GetString(), nlohmann::json::parse(c).get<std::string>()) << c;
  }
}

TEST(JSONParse, InvalidUTF8AndLoneSurrogatesBecomeReplacement) {
  struct Case {
    std::string in;
    std::string out;
  };
  // EF BF BD is U+FFFD. Each byte of the encoded surrogate ED A0 80 is replaced on its own, giving
  // three. The lone C3 must not swallow the closing quote as its continuation byte. The literals
  // are split after \xff since a following b would be read as another hex digit.
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\\ud800x\"", "\xEF\xBF\xBDx"},
      {"\"\\udc00\"", "\xEF\xBF\xBD"},
      {"\"\xC3\"", "\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    auto doc = Document::Parse(c.in).value();
    EXPECT_EQ(doc.Root().GetString(), c.out);
  }
}

TEST(JSONNumbers, IntegersReadOnlyFromIntegerLiterals) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // The form of the literal decides, not its value: 1.0 and 1e2 are whole numbers yet refused.
  // 9223372036854775808 is one above INT64_MAX and must fail rather than wrap.
  const Case cases[] = {
      {"7", true, 7},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"-0", true, 0},
  };
  for (const Case& c : cases) {
    auto doc = Document::Parse(c.text).value();
    int64_t v = 0;
    EXPECT_EQ(doc.Root().GetInt64(&v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(JSONWrite, EscapesLikeTheRuleSet) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
      {"line\nfeed\ttab\r\"q\"\\", "\"line\\nfeed\\ttab\\r\\\"q\\\"\\\\\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"bad\xff" "byte", "\"bad\\ufffdbyte\""},
      {"中文", "\"中文\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

// Long plain runs are skipped in blocks, and a short rest at once: a
// character that needs escaping must be found wherever it falls in either.
TEST(JSONWrite, EscapesAtEveryPositionOfALongText) {
  auto inner = [](const std::string& s) {
    std::string q = Quote(s);
    return q.substr(1, q.size() - 2);
  };
  const std::string marked[] = {"<", ">", "&", "\"", "\\", "\n", std::string(1, '\0'),
                                "\x1f", "\xE2\x80\xA8", "\xff", "中", " ", "\x7f"};
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (const std::string& m : marked) {
    for (size_t at = 0; at <= 24; at++) {
      for (size_t rest : {0, 1, 3, 6, 7, 8, 9, 36}) {
        // substr clips at the end of the 36 characters: at 24 with rest 36, after holds only 12.
        std::string before = plain.substr(0, at), after = plain.substr(at, rest);
        EXPECT_EQ(Quote(before + m + after), "\"" + before + inner(m) + after + "\"")
            << "at " << at << " of " << inner(m) << " with " << after.size() << " after";
      }
    }
  }
}

// A plan noted while quoting a text quotes the same bytes again as quoting
// does, whatever they hold and wherever their escapes fall; a plan made on
// other bytes is not followed past them.
TEST(JSONWrite, QuotingByPlanIsQuoting) {
  std::vector<std::string> texts = {
      "",
      "plain",
      std::string(5000, 'x'),
      "a<b>&c\n\"q\"\\\t\r\b\f",
      std::string("\0\x01\x1f\x7f", 4),
      "\xE2\x80\xA8 and \xE2\x80\xA9",
      "中文字符，和 emoji 😀 混在一起",
      "bad\xff\xfe" "bytes \xC0\xAF overlong \xED\xA0\x80 surrogate",
      "cut at the end \xE2\x80",
      "\xE2\x80\xA8",
      "\xE2",
      "int main() {\n  printf(\"%d\\n\", 1 < 2);\n  return 0;\n}\n",
  };
  // The last mark needs no escape, so a multi-byte character that is simply copied is covered too.
  const std::string marked[] = {"<", "\"", "\n", std::string(1, '\0'), "\xE2\x80\xA9", "\xff", "中"};
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (const std::string& m : marked) {
    // For at = 5 this gives 5 plain bytes, the mark, 31 plain bytes and the mark again, so the
    // last escape ends the text.
    for (size_t at = 0; at <= 17; at++) texts.push_back(plain.substr(0, at) + m + plain.substr(at) + m);
  }
  // Gaps of every varint length between escapes.
  texts.push_back("\"" + std::string(127, 'a') + "\"" + std::string(128, 'b') + "\"" +
                  std::string(20000, 'c') + "\n");
  std::mt19937 rng(11);
  for (int i = 0; i < 300; i++) {
    std::string s;
    int len = rng() % 200;
    // Bytes span 0 to 255, which brings in quotes, control characters and broken UTF-8.
    for (int k = 0; k < len; k++) s.push_back(static_cast<char>(rng() % 256));
    texts.push_back(s);
  }
  for (const std::string& s : texts) {
    QuotePlan plan;
    // The leading bracket shows that both functions append to what is there instead of replacing
    // it.
    std::string first = "[";
    AppendQuoted(first, s, plan);
    EXPECT_EQ(first, "[" + Quote(s)) << Quote(s);
    std::string again = "[";
    AppendQuotedByPlan(again, s, plan);
    EXPECT_EQ(again, "[" + Quote(s)) << Quote(s);
  }

  struct Misfit {
    std::string planned, quoted;
  } misfits[] = {
      {"a\nb", "abc"},         // the noted escape is a plain byte now
      {"abcdef\n", "ab"},      // past the end
      {"\n\n\n", "\n"},        // past the end after an escape
  };
  // The result must be the quoting of the second text, even though the plan was noted on the
  // first.
  for (const Misfit& m : misfits) {
    QuotePlan plan;
    std::string ignored;
    AppendQuoted(ignored, m.planned, plan);
    std::string out;
    AppendQuotedByPlan(out, m.quoted, plan);
    EXPECT_EQ(out, Quote(m.quoted)) << Quote(m.planned);
  }
}

// A writer told to leave strings out writes everything else, noting where
// they go: the very strings, not equal copies of them. The skeleton with
// the same strings is the whole text, the first time and after.
TEST(JSONWrite, SkeletonIsTheTextWithoutItsStrings) {
  const std::string first = "first <long> text\n" + std::string(100, 'a');
  const std::string second = "второй \xff и \xE2\x80\xA8";
  const std::string copy = first;
  // The same calls go to both writers, so their outputs differ only by what is left out.
  auto write = [&](Writer& w) {
    w.BeginObject().Key("a").String(first).Key("b").String(copy).Key("c").BeginArray();
    w.String(second).Int(3).String(first).String("").EndArray().EndObject();
  };
  Writer whole;
  write(whole);
  const std::string text = whole.Take();

  // Listed in the opposite order to their first use, so a gap's index must refer to this list: the
  // first gap has string 1, the second string 0.
  const std::vector<std::string_view> strings = {second, first};
  Skeleton sk;
  Writer cut;
  cut.LeaveOut(strings, &sk.gaps);
  write(cut);
  sk.text = cut.Take();
  ASSERT_EQ(sk.gaps.size(), 3u);
  // A string left out still takes its place among the commas, hence "[,3,,": second, 3, first,
  // then the empty string. The equal copy is written in full.
  EXPECT_EQ(sk.text, R"({"a":,"b":)" + Quote(copy) + R"(,"c":[,3,,""]})");
  EXPECT_EQ(sk.gaps[0].string, 1u);
  EXPECT_EQ(sk.gaps[1].string, 0u);

  Writer out;
  // Starting with 0 makes the outer writer supply the comma before each skeleton.
  out.BeginArray().Int(0);
  sk.WriteFirst(out, strings);
  sk.Write(out, strings);
  out.EndArray();
  EXPECT_EQ(out.Take(), "[0," + text + "," + text + "]");
  // With no gaps the skeleton's text is already whole and goes out as it stands.
  Skeleton none{text, {}};
  Writer alone;
  none.Write(alone, {});
  EXPECT_EQ(alone.Take(), text);
}

TEST(JSONWrite, WrittenStringsReadBackThroughTheOracle) {
  std::mt19937 rng(7);
  for (int i = 0; i < 500; i++) {
    std::string s;
    int len = rng() % 40;
    for (int k = 0; k < len; k++) s.push_back(static_cast<char>(rng() % 256));
    std::string q = Quote(s);
    auto back = nlohmann::json::parse(q).get<std::string>();
    auto ours = Document::Parse(q).value().Root().GetString();
    EXPECT_EQ(back, ours);
    // Quoting loses nothing but invalid UTF-8, so the text read back equals the sanitized input,
    // not always the input itself.
    EXPECT_EQ(ours, utf8::Sanitize(s));
  }
}

TEST(JSONWrite, DoublesUseTheShortestForm) {
  struct Case {
    double v;
    const char* out;
  };
  // The pairs 1e20/1e21 and 0.000001/1e-7 sit on either side of the switches from plain digits to
  // an exponent.
  const Case cases[] = {
      {0, "0"}, {1, "1"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDouble(c.v), c.out);
  Writer w;
  // JSON has no form for NaN, so the writer reports an error.
  w.Double(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(w.error());
}

TEST(JSONCompact, RemovesSpaceAndReescapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Space goes only outside strings, and escapes already present stay as written; a raw < or
  // U+2028 gains one.
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2 ] ,\n \"b\" : \"x y\" } ", "{\"a\":[1,2],\"b\":\"x y\"}"},
      {"\"<tag>\"", "\"\\u003ctag\\u003e\""},
      {"\"keep \\n escapes \\u0041\"", "\"keep \\n escapes \\u0041\""},
      {"\"\xE2\x80\xA8\"", "\"\\u2028\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Compact(c.in).value(), c.out);
  EXPECT_FALSE(Compact("{").ok());
}

TEST(JSONWrite, WriterPlacesCommas) {
  Writer w;
  // No comma may follow a key, but one is due after a closed container, even an empty one.
  // RawValue also drops the spaces of the text it is given.
  w.BeginObject().Key("a").Int(1).Key("b").BeginArray().Bool(true).Null().String("x").EndArray();
  w.Key("c").BeginObject().EndObject().Key("d").RawValue(" [ 1 ] ").EndObject();
  EXPECT_EQ(w.Take(), "{\"a\":1,\"b\":[true,null,\"x\"],\"c\":{},\"d\":[1]}");
}

}  // namespace
}  // namespace norvel::json

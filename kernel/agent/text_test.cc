/*
 * Checks the agent core's text and history helpers by calling them directly with fixed inputs and
 * comparing exact strings, counts and positions; no session is opened. Most tests are tables of
 * cases whose input or name is printed on failure, so a failing row can be found. The first half
 * covers text rules: cutting, token estimates, call labels, script strings and retry notices. The
 * second half feeds hand-built messages and skills to the review parser, the skill catalog,
 * compaction, the context estimate and the history view.
 */
#include "agent/text.h"

#include <gtest/gtest.h>

#include "agent/internal.h"
#include "i18n/i18n.h"

namespace norvel::agent {
namespace {

class TextTest : public ::testing::Test {
 protected:
  // Runs before each test, because expected texts such as "Question: Which?" and "Read file"
  // depend on the locale.
  void SetUp() override { i18n::SetLocale("en"); }
};

// The limit counts characters, not bytes: two of the four Chinese characters are six bytes.
// Trimming comes before the cut at the newline, so the space in front of the newline stays. An
// invalid byte counts as one character and comes out as U+FFFD. That literal is split in two
// because a hex escape would otherwise swallow the letters b, c and d.
TEST_F(TextTest, FirstLine) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"  hello world \n second", 40, "hello world "},
      {"abcdef", 3, "abc…"},
      {"abc", 3, "abc"},
      {"你好世界", 2, "你好…"},
      {"a\xff"
       "bcd",
       2, "a\xEF\xBF\xBD…"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(firstLine(c.in, c.n), c.want) << c.in;
}

TEST_F(TextTest, FormatTokensAndEstimate) {
  EXPECT_EQ(formatTokens(999), "999 token");
  EXPECT_EQ(formatTokens(1500), "1.5K token");
  EXPECT_EQ(estimateTokens("abcd"), 1);
  // Three ASCII characters are three quarters of a token, and the fraction is dropped.
  EXPECT_EQ(estimateTokens("abc"), 0);
  EXPECT_EQ(estimateTokens("四个汉字"), 4);
  // Two ASCII characters give 0.5 and two invalid bytes give 2; the sum 2.5 rounds down to 2.
  EXPECT_EQ(estimateTokens("ab\xff\xfe"), 2);
}

TEST_F(TextTest, TruncateForHistory) {
  // Exactly head plus tail, 2 × 16384 bytes: the limit itself still passes unchanged.
  std::string exact(32768, 'a');
  EXPECT_EQ(truncateForHistory(exact), exact);

  // 16384 + 1 + 16384 = 32769 bytes, one over the limit. The newline in the middle is the only
  // byte left out, and it makes the text count as two lines.
  std::string over = std::string(16384, 'h') + "\n" + std::string(16384, 't');
  std::string cut = truncateForHistory(over);
  EXPECT_EQ(cut.substr(0, 16384), std::string(16384, 'h'));
  EXPECT_EQ(cut.substr(cut.size() - 16384), std::string(16384, 't'));
  EXPECT_NE(cut.find("32769 bytes / 2 lines in total, 1 bytes omitted"), std::string::npos)
      << cut.substr(16384, 200);

  // A character straddling byte 16,384 ends the head before it.
  std::string straddle = std::string(16383, 'a') + "é" + std::string(20000, 'b');
  std::string head = truncateForHistory(straddle).substr(0, 16384);
  EXPECT_EQ(head.substr(0, 16383), std::string(16383, 'a'));
  // The é takes the bytes at offsets 16383 and 16384, so a head of 16384 bytes would split it. The
  // head stops after 16383 bytes and the note's newline follows at once.
  EXPECT_EQ(head[16383], '\n');
  // An invalid byte near the end makes the tail start after it.
  std::string bad = std::string(40000, 'x') + "\xff" + "tail";
  std::string r = truncateForHistory(bad);
  // The text has 40005 bytes, so a plain tail would start at offset 23621 and contain the invalid
  // byte at 40000. Only the four bytes after it are kept, behind the blank line that ends the
  // note.
  EXPECT_EQ(r.substr(r.size() - 6), "\n\ntail");
}

TEST_F(TextTest, CompactArgs) {
  EXPECT_EQ(compactArgs(R"({"b":2,"a":[1,true]})"), "a=[1 true] b=2");
  // Values print as Go's default formatting would show them: a large number in exponent form, null
  // as <nil>, a nested object as map[…] with its keys sorted too.
  EXPECT_EQ(compactArgs(R"({"n":1000000,"f":0.5,"z":null,"o":{"y":1,"x":"s"}})"),
            "f=0.5 n=1e+06 o=map[x:s y:1] z=<nil>");
  EXPECT_EQ(compactArgs("{}"), "");
  // Arguments that cannot be read give an empty text, not an error; the last row of SummarizeCall
  // relies on the same rule.
  EXPECT_EQ(compactArgs("not json"), "");
}

// A known tool is labelled by its telling argument, and a command only by its first line. An
// unknown tool shows a familiar key such as keyword, which wins over path here, and otherwise
// falls back to the compactArgs form.
TEST_F(TextTest, SummarizeCall) {
  struct Case {
    std::string name, args, want;
  } cases[] = {
      {"read_file", R"({"path":"a/b.txt"})", "a/b.txt"},
      {"search_files", R"({"pattern":"TODO"})", "TODO"},
      {"run_command", R"({"command":"ls -la\nrm x"})", "ls -la"},
      {"ask_user", R"({"question":"Which?"})", "Question: Which?"},
      {"interrupt_agent", R"({"target":"w1"})", "Interrupt w1"},
      {"custom", R"({"b":2,"a":[1,true]})", "a=[1 true] b=2"},
      {"custom", R"({"keyword":"k","path":"p"})", "k"},
      {"exec", R"({"title":"  Tidy up  "})", "Tidy up"},
      {"read_file", "garbage", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(summarizeCall("id", c.name, c.args), c.want) << c.name;
}

TEST_F(TextTest, SummarizeCode) {
  EXPECT_EQ(summarizeCode("const x = 1;"), "Run a code script");
  // Two calls of one tool make one entry, which shows the argument of the first call.
  EXPECT_EQ(summarizeCode("await tools.read_file({path: \"a.txt\"});\nawait tools.read_file({path: "
                          "\"b.txt\"});"),
            "Read file: a.txt");
  // A reason given in the call is trimmed and replaces the whole label, tool name and command
  // included.
  EXPECT_EQ(summarizeCode("tools.run_command({command: 'ls', reason: ' list it '})"), "list it");
  // Entries keep the order of the calls and are joined by a full-width semicolon, in English too.
  // A tool without a label of its own appears by name.
  EXPECT_EQ(summarizeCode("tools.list_dir({path: `src`}); tools.foo_bar({})"),
            "List directory: src；Call foo_bar");
  // A template with a substitution gives no value.
  EXPECT_EQ(summarizeCode("tools.read_file({path: `${d}/x`})"), "Read file");
  // The part before the double underscore does not hinder the lookup of web_search, and the escape
  // in the query is decoded to A.
  EXPECT_EQ(summarizeCode("tools.srv__web_search({query: \"q\\u0041\"})"), "Search the web: qA");
}

TEST_F(TextTest, ReadScriptString) {
  std::string out;
  // Covers the three escape forms: a letter escape, a two-digit hex escape and a braced code
  // point, which comes out as four bytes of UTF-8.
  EXPECT_TRUE(readScriptString(R"("a\nb\x41\u{1F600}")", &out));
  EXPECT_EQ(out, "a\nbA\xF0\x9F\x98\x80");
  EXPECT_TRUE(readScriptString("'it\\'s'", &out));
  EXPECT_EQ(out, "it's");
  EXPECT_FALSE(readScriptString("`a${b}`", &out));
  EXPECT_FALSE(readScriptString("x", &out));
}

TEST_F(TextTest, BackoffAndNotice) {
  for (int n = 1; n <= 8; n++) {
    // The shift stops at 5, so the bases for attempts 1 to 6 are 1, 2, 4, 8, 16 and min(30, 32) =
    // 30 seconds.
    Duration base = std::chrono::seconds(std::min(30, 1 << std::min(n - 1, 5)));
    if (n >= 6) base = std::chrono::seconds(30);
    // The jitter is random, so each attempt is sampled repeatedly. For attempt 1 each delay must
    // lie from 875 ms up to, but not including, 1125 ms.
    for (int k = 0; k < 20; k++) {
      Duration d = backoffDelay(n);
      EXPECT_GE(d, base - base / 8) << n;
      EXPECT_LT(d, base + base / 8) << n;
    }
  }
  Error e = Error::New("boom");
  EXPECT_EQ(retryNotice(Millis(400), 1, e), "Model call failed. Retrying now (1/4): boom");
  // A delay of 1.5 s is shown rounded up to 2s, while the 400 ms above counts as now.
  EXPECT_EQ(retryNotice(Millis(1500), 2, e), "Model call failed. Retrying in 2s (2/4): boom");
}

// Only one object with the single field decision is accepted, with nothing but white space around
// it. An extra field, a code fence, trailing text or an unknown value is an error instead of a
// refusal, so a caller can tell "ask" from an unusable answer.
TEST_F(TextTest, ApprovalReviewParsing) {
  struct Case {
    std::string text, finish;
    bool toolCall;
    std::string err;
    bool allow;
  } cases[] = {
      {R"({"decision":"allow"})", "stop", false, "", true},
      {" { \"decision\" : \"ask\" } \n", "", false, "", false},
      {R"({"decision":"allow"} ok)", "stop", false, "ambiguous approval review", false},
      {R"({"decision":"allow","x":1})", "stop", false, "ambiguous approval review fields", false},
      {"```json\n{\"decision\":\"allow\"}\n```", "stop", false, "invalid approval review object",
       false},
      {R"({"reason":"x","decision":"allow"})", "stop", false, "invalid approval review field",
       false},
      {R"({"decision":"maybe"})", "stop", false, "unknown approval review decision", false},
      {R"({"decision":"allow"})", "length", false, "incomplete approval review", false},
      {R"({"decision":"allow"})", "stop", true, "incomplete approval review", false},
  };
  for (const auto& c : cases) {
    llm::Response r;
    r.Content = c.text;
    r.FinishReason = c.finish;
    // A tool call beside a well-formed decision still makes the review incomplete.
    if (c.toolCall) r.ToolCalls.push_back({"c1", "x", "{}"});
    auto got = parseApprovalReview(r);
    if (c.err.empty()) {
      // ASSERT leaves the test on failure, so the value below is not read from a result that holds
      // an error.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.allow) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
    }
  }
}

// The name must stand alone: a letter, Chinese ones included, or an underscore next to it spoils
// the match. The last row shows that the search goes on after a failed candidate, since $pdfx
// comes before the real mention.
TEST_F(TextTest, SkillMentions) {
  struct Case {
    std::string text, name;
    bool want;
  } cases[] = {
      {"use $pdf, please", "pdf", true},
      {"use $pdfx", "pdf", false},
      {"$pdf_tool", "pdf", false},
      {"$pdf_tool", "pdf_tool", true},
      {"用$pdf处理", "pdf", false},
      {"($pdf)", "pdf", true},
      {"$pdf", "pdf", true},
      {"a$pdf", "pdf", false},
      {"$pdfx then $pdf.", "pdf", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mentionsSkill(c.text, c.name), c.want) << c.text;
}

TEST_F(TextTest, SkillCatalogBudget) {
  auto make = [](int n, size_t descLen) {
    std::vector<skills::Skill> out;
    for (int i = 0; i < n; i++) {
      skills::Skill s;
      s.Name = "skill" + std::to_string(i);
      s.Description = std::string(descLen, 'd');
      out.push_back(s);
    }
    return out;
  };
  EXPECT_EQ(renderSkillCatalog({}, 0), "");
  // Everything fits with full descriptions.
  std::string full = renderSkillCatalog(make(3, 50), 128000);
  // The newline right after the fifty letters proves that the description was not shortened.
  EXPECT_NE(full.find("- skill0: " + std::string(50, 'd') + "\n"), std::string::npos);
  // Descriptions are cut to a common length so that every skill fits.
  std::string cut = renderSkillCatalog(make(40, 400), 32000);
  // skill39 is the last of the forty, so finding it shows that the list was not cut off.
  EXPECT_NE(cut.find("- skill39"), std::string::npos);
  EXPECT_NE(cut.find("…"), std::string::npos);
  // Too many names: the omission note; a tiny budget gives nothing.
  std::string omitted = renderSkillCatalog(make(2000, 10), 128000);
  EXPECT_NE(omitted.find("Some skills are omitted"), std::string::npos);
  EXPECT_EQ(renderSkillCatalog(make(2000, 10), 3200), "");
}

// The system message and the user's text survive, the assistant's answer goes, and the summary is
// added at the end as a hidden message. Images of a kept user message are dropped.
TEST_F(TextTest, CompactedHistory) {
  auto msg = [](std::string role, std::string content) {
    llm::Message m;
    m.Role = role;
    m.Content = content;
    return m;
  };
  std::vector<llm::Message> h = {msg("system", "sys"), msg("user", "q1"), msg("assistant", "a1")};
  h[1].Images.push_back(json::Bytes("img"));
  auto out = buildCompactedHistory(h, "summary");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Content, "sys");
  EXPECT_EQ(out[1].Content, "q1");
  EXPECT_TRUE(out[1].Images.empty());
  EXPECT_TRUE(isHidden(out[2]));
  EXPECT_NE(out[2].Content.find("Here is the summary it left:\n\nsummary"), std::string::npos);
  // A newest user message over the budget keeps none.
  std::vector<llm::Message> big = {msg("system", "s"), msg("user", "small"),
                                   msg("user", std::string(100000, 'x'))};
  // The two messages left are the system message and the summary: the older "small" is not kept
  // either, although it would fit.
  EXPECT_EQ(buildCompactedHistory(big, "s").size(), 2u);
}

TEST_F(TextTest, ContextEstimate) {
  llm::Message m;
  m.Role = "user";
  llm::Audio a;
  a.DurationMS = 600000;
  m.Audio = {a};
  auto [tokens, images] = contextEstimate({m}, {});
  EXPECT_EQ(tokens, 4 + 5760 + 0 /* "[]" counts 0 */);
  EXPECT_FALSE(images);
  llm::Audio two;
  two.DurationMS = 120000;
  m.Audio = {two, two};
  // Two clips of two minutes count the same as the single ten-minute clip above, so the estimate
  // does not simply grow with length.
  EXPECT_EQ(contextEstimate({m}, {}).first, 4 + 5760);
}

// The hidden note yields no item but still takes index 1, so the assistant message at index 2
// gives llm_h2. Its tool calls are numbered 2 × 1000 plus their place in the message: 2000 and
// 2001.
TEST_F(TextTest, RenderHistory) {
  i18n::SetLocale("en");
  llm::Message u;
  u.Role = "user";
  u.Content = "hi";
  llm::Message a;
  a.Role = "assistant";
  a.Content = "calling";
  a.ToolCalls = {{"c1", "read_file", R"({"path":"x"})"}, {"c2", "list_dir", "{}"}};
  llm::Message t;
  t.Role = "tool";
  t.ToolCallID = "c1";
  t.Content = "Error: nope";
  llm::Message hidden = hiddenNote("secret");
  auto items = renderHistory({u, hidden, a, t}, "m");
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].ID, "user_h0");
  EXPECT_EQ(items[1].Kind, "llm");
  EXPECT_EQ(items[1].ID, "llm_h2");
  EXPECT_EQ(items[1].ToolCalls, 2);
  EXPECT_EQ(items[2].Kind, "agentMessage");
  EXPECT_EQ(items[3].ID, "tool_h2000");
  // The tool message carries no failure flag; the failure is read from its text.
  EXPECT_TRUE(items[3].ToolFailed);
  EXPECT_EQ(items[3].ToolResult, "Error: nope");
  EXPECT_EQ(items[4].ID, "tool_h2001");
  // A call without any result in the history is shown as failed, with an empty result.
  EXPECT_TRUE(items[4].ToolFailed);
  EXPECT_EQ(items[4].ToolResult, "");
  EXPECT_EQ(items[4].Seq, 3);
}

// Ids made up for a provider that sends none repeat each round: every call
// shows the result that answered it, and a call still waiting shows none.
TEST_F(TextTest, RenderHistoryMatchesRepeatedCallIdsByRound) {
  auto msg = [](const char* role, const char* content, const char* callID = "") {
    llm::Message m;
    m.Role = role;
    m.Content = content;
    m.ToolCallID = callID;
    return m;
  };
  llm::Message first = msg("assistant", "");
  // All three rounds use the id call_0, so only the position of a result can tell which call it
  // answers.
  first.ToolCalls = {{"call_0", "read_file", R"({"path":"a"})"}};
  llm::Message second = first;
  second.ToolCalls = {{"call_0", "read_file", R"({"path":"b"})"}};
  llm::Message waiting = first;
  waiting.ToolCalls = {{"call_0", "read_file", R"({"path":"c"})"}};
  auto items = renderHistory({msg("user", "go"), first, msg("tool", "A", "call_0"), second, msg("tool", "B", "call_0"),
                              msg("user", "again"), waiting},
                             "m");
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& it : items) {
    if (it.Kind == "toolCall") calls.emplace_back(it.ToolArgs, it.ToolResult);
  }
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{
                       {R"({"path":"a"})", "A"}, {R"({"path":"b"})", "B"}, {R"({"path":"c"})", ""}}));
}

TEST_F(TextTest, GeneratedImageArtifacts) {
  std::string line = "已生成并保存到 generated/image-20240101-120000.png（12 KB）";
  // The same line twice gives one artifact, and the path ends before the full-width bracket. The
  // text counts only when it comes from generate_image, as the read_file case below shows.
  auto got = historyArtifacts("generate_image", line + "\n" + line, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "generated/image-20240101-120000.png");
  EXPECT_TRUE(historyArtifacts("read_file", line, {}).empty());
}

}  // namespace
}  // namespace norvel::agent

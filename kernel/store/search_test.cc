/*
 * Checks case-insensitive session search from the folding primitives up to the store's query
 * calls. The first tests run internal::FoldInto, FoldedIndex and MayHold on literal tables; the
 * rest save sessions through the StoreTest fixture and compare ids, snippets, match ids and
 * streamed batches. Queries are folded before they reach the primitives, while texts go in
 * unfolded. The third argument of MakeSession orders the results, highest first, so the expected
 * id lists depend on it.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/utf8.h"
#include "store/internal.h"
#include "store/test_util.h"

namespace norvel::store {
namespace {

std::string Fold(std::string_view s) {
  std::string out;
  internal::FoldInto(s, out);
  return out;
}

// Only the query is folded here. The result is a position in the unfolded text, counted in
// characters, or -1 when nothing matches: "テキ" in "日本語テキスト" gives 3, although nine UTF-8 bytes
// precede it.
int64_t Index(std::string_view text, std::string_view query) {
  std::string scratch;
  return internal::FoldedIndex(text, Fold(query), scratch);
}

// utf8::Fold is the reference that FoldInto must equal, including where one character folds to
// several, where a long ASCII run follows a non-ASCII character, and on bytes that are not valid
// UTF-8.
TEST(Fold, MatchesTheFullFolding) {
  const char* samples[] = {
      "Hello World ABCXYZ abcxyz @[`{",
      "Straße STRASSE",
      "ǅǄǆ ΣΑΣ ς",
      "İstanbul",
      "Kelvin K and long ſ",
      "ﬃ ligature",
      "Ǆ12345678ABCDEFGH",
      "\xff\xfe broken",
  };
  for (const char* s : samples) EXPECT_EQ(Fold(s), utf8::Fold(s)) << s;
}

TEST(Fold, FoldedIndexCountsUnfoldedCharacters) {
  struct Case {
    const char* text;
    const char* query;
    int64_t want;
  } cases[] = {
      {"hello", "LL", 2},
      {"hello", "xyz", -1},
      {"Straße", "STRASSE", 0},
      {"Die Straße", "sse", 8},  // the match starts inside the folded ß
      {"ßx", "sx", 0},           // the match starts in the second half of ß
      {"日本語テキスト", "テキ", 3},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", 0},
      {"abc Kelvin", "kelvin", 4},
      {"the \u212A sign", "k sign", 4},  // KELVIN SIGN folds to k
      {"x", "", 0},
  };
  for (const Case& tc : cases) EXPECT_EQ(Index(tc.text, tc.query), tc.want) << tc.text;
}

// MayHold looks at raw JSON and may answer true without a match, but false has to be right. The
// last two cases show this: "zzz" is absent from both, yet a surrogate pair or an unknown escape
// yields true.
TEST(Fold, MayHoldSeesThroughEscapes) {
  struct Case {
    const char* json;
    const char* query;
    bool want;
  } cases[] = {
      {R"(["plain text"])", "TEXT", true},
      {R"(["plain text"])", "nope", false},
      {R"(["say \"hi\" now"])", "\"hi\"", true},
      {R"(["a\u003cb\u003e"])", "<B>", true},
      {R"(["stra\u00dfe"])", "STRASSE", true},
      {R"(["stra\u00DFe"])", "strasse", true},
      {R"(["line\none"])", "line\nONE", true},
      {R"(["path\/to"])", "path/to", true},
      {R"(["a\u003cb\n"])", "zzz", false},
      {R"(["\ud83d\ude00 x"])", "zzz", true},  // pairs are left to the decoder
      {R"(["bad \q escape"])", "zzz", true},
  };
  // Shared by all cases on purpose of reuse: what one case leaves in it must not change the answer
  // of the next.
  std::string scratch;
  for (const Case& tc : cases) {
    EXPECT_EQ(internal::MayHold(tc.json, Fold(tc.query), scratch), tc.want) << tc.json;
  }
}

// Messages JSON with one user message per text.
std::string Messages(std::initializer_list<std::string> texts) {
  std::string out = "[";
  int i = 0;
  for (const std::string& t : texts) {
    // At this point i counts the messages already written, so the first gets no comma; the
    // increment below then numbers the ids from m1.
    if (i) out += ",";
    out += R"({"ID":"m)" + std::to_string(++i) + R"(","Role":"user","Content":)" + json::Quote(t) +
           "}";
  }
  return out + "]";
}

using Search = StoreTest;

// The limit of 1 does not apply to a blank query: both sessions come back, newest first, and the
// callback is not called.
TEST_F(Search, BlankQueryIsTheList) {
  Save(MakeSession("a", "A", 1));
  Save(MakeSession("b", "B", 2));
  int calls = 0;
  auto r = st->SearchStream(bg(), " \t ", 1, [&](const std::vector<Summary>&) { calls++; });
  EXPECT_EQ(Ids(r), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(calls, 0);
}

TEST_F(Search, SnippetWindow) {
  std::string text;
  for (int i = 0; i < 100; i++) {
    char c = static_cast<char>('a' + i % 26);
    // The filler must hold no q of its own, so that the planted "qqq" is the only match.
    text += c == 'q' ? 'x' : c;
  }
  std::string at10 = text, at50 = text;
  at10.replace(10, 3, "qqq");
  at50.replace(50, 3, "qqq");
  Save(MakeSession("s10", "t", 2, Messages({at10})));
  Save(MakeSession("s50", "t", 1, Messages({at50})));
  auto r = st->Search(bg(), "QQQ", 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  // A snippet keeps up to 30 characters before the match and 40 after it. For the match at 10 that
  // is 10 + 3 + 40 = 53 from the start, with no leading ellipsis; for the one at 50 it starts at
  // 50 - 30 = 20 and runs 30 + 3 + 40 = 73.
  EXPECT_EQ((*r)[0].Snippet, at10.substr(0, 53) + "…");
  EXPECT_EQ((*r)[0].MatchItemID, "m1");
  EXPECT_EQ((*r)[1].Snippet, "…" + at50.substr(20, 73) + "…");
}

TEST_F(Search, CaseFoldingBeyondASCII) {
  Save(MakeSession("s1", "Die Straße am Fluss", 3));
  std::string msg = "Wir trafen ΟΔΥΣΣΕΑ in der GROẞEN Halle";
  Save(MakeSession("s2", "other", 2, Messages({"nothing here", msg})));
  Save(MakeSession("s3", "unrelated", 1, Messages({"straβe is not strasse"})));

  auto r = st->Search(bg(), "STRASSE", 10);
  ASSERT_TRUE(r.ok());
  // s1 by its title; s3 by its message (the sharp s of s3 is a Greek beta).
  EXPECT_EQ(Ids(r), (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ((*r)[1].Snippet, "straβe is not strasse");

  auto greek = st->Search(bg(), "οδυσσεα", 10);
  ASSERT_EQ(Ids(greek), std::vector<std::string>{"s2"});
  // The match covers characters 11 to 17 and 20 more follow, so the whole message fits the window
  // without ellipses, in its original case.
  EXPECT_EQ((*greek)[0].Snippet, msg);
  EXPECT_EQ((*greek)[0].MatchItemID, "m2");
  // ẞ (capital sharp s) folds to "ss".
  EXPECT_EQ(Ids(st->Search(bg(), "grossen", 10)), std::vector<std::string>{"s2"});
}

TEST_F(Search, EscapedMessageText) {
  // The JSON is spelled out by hand so that the escapes are in the text given to the store. The
  // query has to match the decoded text, and the snippet loses the trailing newline.
  Save(MakeSession(
      "s", "x", 1,
      R"([{"ID":"m","Role":"user","Content":"if a \u003c b \u0026\u0026 stra\u00dfe\n"}])"));
  auto r = st->Search(bg(), "< B && STRASSE", 0);
  ASSERT_EQ(Ids(r), std::vector<std::string>{"s"});
  EXPECT_EQ((*r)[0].Snippet, "if a < b && straße");
}

TEST_F(Search, WhatIsSearched) {
  // A message whose Shown is marked Hidden does not count, even with the needle in both texts.
  Save(MakeSession(
      "hidden", "x", 6,
      R"([{"ID":"a","Role":"user","Content":"needle","Shown":{"Text":"needle","Hidden":true}}])"));
  Save(
      MakeSession("shown", "x", 5,
                  R"([{"ID":"b","Role":"user","Content":"nothing","Shown":{"Text":"a needle"}}])"));
  Save(MakeSession("content", "x", 4,
                   R"([{"ID":"c","Role":"user","Content":"nothing","Shown":{"Text":"shown"}},
                       {"ID":"d","Role":"assistant","Content":"the needle"}])"));
  // The role is in capitals, yet the message is still left out as a system one.
  Save(MakeSession("system", "x", 3, R"([{"ID":"e","Role":"SYSTEM","Content":"needle"}])"));
  // A tool message is reported by its ToolCallID, not by its ID.
  Save(MakeSession("tool", "x", 2,
                   R"([{"ID":"f","Role":"tool","ToolCallID":"call_9","Content":"needle out"}])"));
  // The numeric Content of the second message drops the whole session, although the first message
  // matches.
  Save(MakeSession("broken", "x", 1,
                   R"([{"ID":"g","Role":"user","Content":"needle"},{"ID":"h","Content":7}])"));
  // Title and message both match and it is the newest session, so only the archived mark can keep
  // it out of the result.
  Session archived = MakeSession("archived", "needle", 7, Messages({"needle"}));
  Save(archived);
  ASSERT_FALSE(st->SetArchived(bg(), {"archived"}, Time::Millis(9)));

  auto r = st->Search(bg(), "needle", 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Ids(r), (std::vector<std::string>{"shown", "content", "tool"}));
  EXPECT_EQ((*r)[0].MatchItemID, "b");
  EXPECT_EQ((*r)[0].Snippet, "a needle");
  EXPECT_EQ((*r)[1].MatchItemID, "d");
  EXPECT_EQ((*r)[2].MatchItemID, "call_9");
}

TEST_F(Search, PartialBatches) {
  // 25 sessions match by title, 15 others by message only; newest first.
  int64_t t = 1000;
  // The decreasing t makes each session older than the one before. These message-only matches are
  // therefore newest and lead the final result, although the title matches reach the callback
  // first.
  for (int i = 0; i < 15; i++) {
    Save(MakeSession("msg" + std::to_string(i), "plain", t--, Messages({"find the Target"})));
  }
  for (int i = 0; i < 25; i++) {
    Save(MakeSession("title" + std::to_string(i), "Target " + std::to_string(i), t--,
                     Messages({"also target"})));
  }
  // Matches nowhere, so it must not raise the total of 41.
  Save(MakeSession("dir", "plain", t--));
  {
    Session s = MakeSession("wd", "plain", t--);
    s.Workdir = "/home/TARGET";
    Save(s);
  }
  std::vector<std::vector<Summary>> batches;
  auto r = st->SearchStream(bg(), "target", 0,
                            [&](const std::vector<Summary>& b) { batches.push_back(b); });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->size(), 41u);  // 15 + 25 + the working directory match
  std::set<std::string> seen;
  size_t total = 0;
  for (size_t i = 0; i < batches.size(); i++) {
    EXPECT_LE(batches[i].size(), 10u);
    for (const Summary& s : batches[i]) {
      // The set spans all batches, so a session handed over by the fast pass may not come again
      // from the message pass.
      EXPECT_TRUE(seen.insert(s.ID).second) << s.ID << " passed twice";
      total++;
    }
  }
  EXPECT_EQ(total, 41u);
  // The fast pass hands over the 26 title and directory matches first, in
  // batches of 10, 10 and 6, without snippets.
  ASSERT_GE(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 10u);
  EXPECT_EQ(batches[0][0].ID, "title0");
  EXPECT_TRUE(batches[0][0].Snippet.empty());
  EXPECT_EQ(batches[2].size(), 6u);
  EXPECT_EQ(batches[2][5].ID, "wd");
  // Every result entry of a title match has its snippet.
  for (const Summary& s : *r) {
    // Tests for the prefix "title". The snippet comes from the message even though the title
    // matched too.
    if (s.ID.rfind("title", 0) == 0) {
      EXPECT_EQ(s.Snippet, "also target");
    }
  }

  // A limit stops both passes.
  batches.clear();
  // The early batch holds title matches that the newer message matches then push out of the
  // result, so 3 + 3 = 6 summaries are passed for a list of three. The returned list is the final
  // one, not the sum of the batches.
  auto limited = st->SearchStream(bg(), "target", 3,
                                  [&](const std::vector<Summary>& b) { batches.push_back(b); });
  EXPECT_EQ(Ids(limited), (std::vector<std::string>{"msg0", "msg1", "msg2"}));
  size_t passed = 0;
  for (const auto& b : batches) passed += b.size();
  EXPECT_EQ(passed, 6u);  // three title matches early, three message matches later
}

TEST_F(Search, Cancelled) {
  Save(MakeSession("a", "needle", 1));
  auto [ctx, cancel] = WithCancel(bg());
  // Cancelled before the search begins: the call has to fail with Canceled, not return an empty or
  // partial list.
  cancel();
  auto r = st->Search(ctx, "needle", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Canceled()));
}

}  // namespace
}  // namespace norvel::store

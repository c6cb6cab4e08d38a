// Pictures of stored messages: kept once per session whichever messages
// and tables show them, read back in place, gone with their session; what
// is no large picture is stored as it is.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "store/test_util.h"

namespace norvel::store {
namespace {

// Each test opens a fresh Store in its own directory. The two helpers open a second connection to
// the same database file, so they see the rows as they are on disk and not as the Store would give
// them back.
class Media : public ::testing::Test {
 protected:
  void SetUp() override { st = MustOpen(dir.path()); }

  int64_t count(const std::string& sql) {
    auto db = sqlite::Db::Open(Store::PathIn(dir.path()));
    EXPECT_TRUE(db.ok());
    // EXPECT records the failure but does not stop the test, so -1 stands in for a number that
    // could not be read.
    if (!db.ok()) return -1;
    auto n = (*db)->QueryInt64(bg(), sql);
    EXPECT_TRUE(n.ok()) << sql;
    return n.ok() ? *n : -1;
  }
  // The history as the store holds it and as it reads back.
  std::string storedHistory(const std::string& id) {
    auto db = sqlite::Db::Open(Store::PathIn(dir.path()));
    EXPECT_TRUE(db.ok());
    // The order by position makes the joined text follow the message order; each body ends in a
    // newline, which is how the tests build their expected text.
    auto rows = (*db)->Prepare("SELECT body FROM history WHERE session_id = ? ORDER BY position");
    EXPECT_TRUE(rows.ok());
    EXPECT_FALSE(rows->BindAll(id));
    std::string out;
    while (*rows->Step(bg())) out += std::string(rows->ColumnText(0)) + "\n";
    return out;
  }

  // Declared before st so that the store is destroyed first and the directory outlives it.
  TempDir dir;
  std::unique_ptr<Store> st;
};

// 96 KiB that no other picture holds.
std::string picture(char seed) {
  std::string bytes;
  // A xorshift generator: the same seed gives the same bytes on every run, and different seeds
  // start from different states. The state must not be zero, because zero would stay zero forever.
  uint32_t x = 2463534242u + static_cast<unsigned char>(seed);
  // 96 << 10 is 98304 bytes, a multiple of 3, so the Base64 form is 131072 characters without
  // padding. The case with the changed ending below relies on that.
  for (size_t i = 0; i < (96u << 10); i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes.push_back(static_cast<char>(x));
  }
  return bytes;
}

TEST_F(Media, APictureIsKeptOncePerSession) {
  // Each session shows this picture three times, once in the tool message and twice in the note,
  // and stores both messages in two tables. That is six uses against one kept copy.
  const std::string b64 = base64::StdEncode(picture('a'));
  // The interface's copy in a tool's content and the model's in the note
  // after it, each in the history and in the journal.
  const std::string tool =
      R"({"ID":"m1","Role":"tool","Content":"ok","outputContent":[{"type":"image","url":"data:image/png;base64,)" +
      b64 + R"("}],"ToolCallID":"c1"})";
  const std::string note = R"({"ID":"m2","Role":"user","Content":"shot","Images":[")" + b64 +
                           R"("],"Shown":{"Text":"","Images":[")" + b64 + R"("],"Hidden":true}})";
  const std::string history = "[" + tool + "," + note + "]";
  // Both sessions use the same message IDs and the same picture, so a copy shared between sessions
  // would show up as a count of 1.
  for (const char* id : {"s", "t"}) {
    ASSERT_FALSE(st->Save(bg(), MakeSession(id, "x", 2000, history)));
    ASSERT_FALSE(st->RecordMessageJSON(bg(), id, "m1", tool));
    ASSERT_FALSE(st->RecordMessageJSON(bg(), id, "m2", note));
  }
  // One copy for each session, none in the bodies.
  EXPECT_EQ(count("SELECT count(*) FROM media"), 2);
  // The raw bytes are kept: 2 * 98304 = 196608. Kept as Base64 text they would add up to 262144.
  EXPECT_EQ(count("SELECT sum(length(body)) FROM media"), 2 * (96 << 10));
  // The limit covers the four rows of both sessions together; one picture left in a body would
  // exceed it many times over.
  EXPECT_LT(count("SELECT sum(length(body)) FROM history"), 2048);
  EXPECT_LT(count("SELECT sum(length(body)) FROM transcript"), 2048);

  auto s = st->Load(bg(), "s");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Compared as text, so the pictures must return to their places with the surrounding JSON
  // unchanged to the byte.
  EXPECT_EQ(s->Messages, history);
  auto journal = st->Transcript(bg(), "s");
  ASSERT_TRUE(journal.ok()) << journal.error().Message();
  EXPECT_EQ(*journal, (std::vector<std::string>{tool, note}));
  // Saved again unchanged, no row is written again.
  HistoryWrites writes(Store::PathIn(dir.path()));
  ASSERT_FALSE(st->Save(bg(), MakeSession("s", "x", 3000, history)));
  EXPECT_EQ(writes.Take(), "");
  EXPECT_EQ(count("SELECT count(*) FROM media"), 2);

  // The other session must keep its own copy and still load whole.
  ASSERT_FALSE(st->Delete(bg(), "s"));
  EXPECT_EQ(count("SELECT count(*) FROM media"), 1);
  auto t = st->Load(bg(), "t");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Messages, history);
}

TEST_F(Media, WhatIsNoLargePictureIsStoredAsItIs) {
  const std::string b64 = base64::StdEncode(picture('b'));
  // Has the form of a reference, 64 hex digits after the prefix, but arrives as plain message
  // text.
  const std::string ref = "media:sha256:" + std::string(64, 'a');
  // Each body misses one condition for being taken out. "QR==" decodes to one byte but leaves
  // nonzero spare bits, so encoding it again gives "QQ==". The pad makes the last body long, so
  // shortness cannot be why it stays.
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"a small picture", R"({"Role":"user","Content":"","Images":[")" +
                              base64::StdEncode(std::string(1000, 'p')) + R"("]})"},
      {"Base64 that would not read back the same",
       R"({"Role":"user","Content":"","Images":[")" + b64.substr(0, b64.size() - 4) + "QR==\"]}"},
      {"a picture written with escapes",
       R"({"Role":"user","Content":"","Images":[")" + b64 + R"(\u002b"]})"},
      {"a long web address",
       R"({"Role":"tool","Content":"","outputContent":[{"type":"image","url":"https://example.com/)" +
           std::string(40000, 'a') + R"("}]})"},
      {"a long text in the content", R"({"Role":"user","Content":")" + b64 + R"("})"},
      {"text that looks like a reference", R"({"Role":"user","Content":")" + ref +
                                               R"(","Images":[")" + ref + R"("],"pad":")" +
                                               std::string(40000, 'z') + R"("})"},
  };
  std::string history = "[";
  std::string stored;
  for (const auto& c : cases) {
    history += (history.size() > 1 ? "," : "") + c.body;
    stored += c.body + "\n";
  }
  history += "]";
  ASSERT_FALSE(st->Save(bg(), MakeSession("s", "x", 2000, history)));
  for (size_t i = 0; i < std::size(cases); i++) {
    ASSERT_FALSE(st->RecordMessageJSON(bg(), "s", "m" + std::to_string(i), cases[i].body));
  }
  EXPECT_EQ(count("SELECT count(*) FROM media"), 0);
  // Reading back through Load would also succeed if a picture had been moved out, so the raw rows
  // are checked as well.
  EXPECT_EQ(storedHistory("s"), stored);
  auto s = st->Load(bg(), "s");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Messages, history);
  auto journal = st->Transcript(bg(), "s");
  ASSERT_TRUE(journal.ok()) << journal.error().Message();
  // ASSERT, because the loop below indexes the journal by case number.
  ASSERT_EQ(journal->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++)
    EXPECT_EQ((*journal)[i], cases[i].body) << cases[i].name;
}

}  // namespace
}  // namespace norvel::store

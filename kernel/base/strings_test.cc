/*
 * Checks the text helpers together with the UTF-8, Base64, path, time, id and line-reading code,
 * using fixed inputs and their expected results. The Base64 coders are also run on generated bytes
 * and on damaged texts, and compared with a slow decoder written here. The line scanner reads from
 * StringReader, which hands out its text in pieces of a chosen size, so that lines can fall across
 * reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/base64.h"
#include "base/ids.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"

namespace norvel {
namespace {

TEST(Strings, QuoteEscapesLikeTheQForm) {
  struct Case {
    std::string in, out;
  };
  // One entry gives its length, 3, because a plain literal would end at its leading zero byte.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"中文é", "\"中文é\""},
      {"\xE2\x80\x8B", "\"\\u200b\""},  // zero-width space is not printable
  };
  for (const Case& c : cases) EXPECT_EQ(str::Quote(c.in), c.out);
}

TEST(Strings, TrimSplitFieldsCut) {
  // The no-break and ideographic spaces at the ends count as white space; the inner space stays.
  EXPECT_EQ(str::TrimSpace(" \t\u00a0x y\u3000\n"), "x y");
  EXPECT_EQ(str::Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(str::Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  auto c = str::Cut("k=v=w", "=");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.before, "k");
  EXPECT_EQ(c.after, "v=w");
  EXPECT_EQ(str::ParseInt("+256"), 256);
  EXPECT_EQ(str::ParseInt("-5"), -5);
  EXPECT_FALSE(str::ParseInt("abc"));
  EXPECT_FALSE(str::ParseInt("99999999999999999999"));
}

TEST(UTF8, FoldingAndPrefixes) {
  EXPECT_TRUE(utf8::EqualFold("Straße", "STRAßE"));
  EXPECT_TRUE(utf8::EqualFold("ÉCOLE", "école"));
  EXPECT_TRUE(utf8::EqualFold("\xE2\x84\xAA", "k"));  // Kelvin sign
  EXPECT_FALSE(utf8::EqualFold("a", "ab"));
  // Folding turns ß into two letters and gives the last Σ the same σ as the first, not the
  // word-final form.
  EXPECT_EQ(utf8::Fold("Straße ΣΑΣ"), "strasse σασ");
  EXPECT_EQ(utf8::PrefixRunes("中文字", 2), "中文");
  EXPECT_EQ(utf8::PrefixBytes("中文", 4), "中");  // never cuts a character
  EXPECT_EQ(utf8::RuneCount("a中\xff"), 3u);
}

TEST(Base64, VariantsRoundTripAndRejectJunk) {
  // The bytes 00 fb ff end in six set bits, the value 63, which is '/' in one alphabet and '_' in
  // the other. Ten bytes leave one over a multiple of three, so padding is used too.
  std::string data("\x00\xfb\xff\x10 binary", 10);
  EXPECT_EQ(base64::StdDecode(base64::StdEncode(data)), data);
  EXPECT_EQ(base64::RawURLDecode(base64::RawURLEncode(data)), data);
  EXPECT_EQ(base64::StdEncode("hi"), "aGk=");
  EXPECT_EQ(base64::RawStdEncode("hi"), "aGk");
  EXPECT_EQ(base64::StdDecode("aG\r\nk="), "hi");
  EXPECT_FALSE(base64::StdDecode("aGk"));
  EXPECT_FALSE(base64::StdDecode("a*k="));
}

// A bit-at-a-time decoder: what the block decoders must agree with.
std::optional<std::string> referenceDecode(std::string_view in, bool url, bool pad) {
  std::string alpha = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string clean;
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  size_t n = clean.size();
  if (pad) {
    if (n % 4 != 0) return std::nullopt;
    // At most two "=" are taken off; a third stays and fails as a symbol outside the alphabet.
    for (int k = 0; k < 2 && n > 0 && clean[n - 1] == '='; k++) n--;
  }
  // One symbol left over carries 6 bits, too few for a byte.
  if (n % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    size_t v = alpha.find(clean[i]);
    if (v == std::string::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Left-over bits are dropped unseen: "aGl=" gives "hi" just as "aGk=" does.
  return out;
}

TEST(Base64, BlockCodersAgreeWithTheReference) {
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  const std::string symbols = "ABCxyz09+/-_=\r\n*";
  for (size_t len = 0; len < 40; len++) {
    for (int round = 0; round < 30; round++) {
      std::string bytes(len, '\0');
      // Takes higher bits, as the low bits of such a generator repeat in short cycles.
      for (auto& c : bytes) c = static_cast<char>(next() >> 16);
      std::string enc = base64::StdEncode(bytes);
      EXPECT_EQ(base64::StdDecode(enc), bytes);
      EXPECT_EQ(base64::StrictStdDecode(enc).value(), bytes);
      EXPECT_EQ(base64::RawURLDecode(base64::RawURLEncode(bytes)), bytes);
      EXPECT_EQ(base64::URLDecode(base64::URLEncode(bytes)), bytes);
      EXPECT_EQ(base64::RawStdDecode(base64::RawStdEncode(bytes)), bytes);
      // Damaged texts decode as the reference decodes them.
      std::string junk = enc;
      if (!junk.empty()) junk[next() % junk.size()] = symbols[next() % symbols.size()];
      EXPECT_EQ(base64::StdDecode(junk), referenceDecode(junk, false, true)) << junk;
      EXPECT_EQ(base64::RawURLDecode(junk), referenceDecode(junk, true, false)) << junk;
      EXPECT_EQ(base64::RawStdDecode(junk), referenceDecode(junk, false, false)) << junk;
      auto strict = base64::StrictStdDecode(junk);
      auto ref = referenceDecode(junk, false, true);
      // The strict decoder may refuse what the reference takes, so agreement is asked only where
      // it accepts.
      if (strict.ok()) {
        EXPECT_EQ(ref, strict.value()) << junk;
      }
    }
  }
  EXPECT_EQ(base64::StrictStdDecode("ab*d").error().Message(), "invalid Base64 character '*' at offset 2");
  EXPECT_EQ(base64::StrictStdDecode("a=bc").error().Message(), "invalid Base64 padding");
  EXPECT_EQ(base64::StrictStdDecode("abcde").error().Message(), "invalid Base64 length");
  // 'l' is 37, 100101 in bits; its last two bits lie beyond the second byte and must be zero, as
  // in 'k', 36.
  EXPECT_EQ(base64::StrictStdDecode("aGl=").error().Message(), "invalid last Base64 character 'l' at offset 2");
}

TEST(Path, CleanJoinRelWithin) {
  struct Case {
    const char *in, *out;
  };
  // A leading ".." stays in a relative path but vanishes at the root, above which nothing lies.
  const Case cases[] = {{"", "."}, {"/a//b/./c/..", "/a/b"}, {"../../x", "../../x"},
                        {"/../x", "/x"}, {"a/../..", ".."}, {"/", "/"}};
  for (const Case& c : cases) EXPECT_EQ(path::Clean(c.in), c.out) << c.in;
  EXPECT_EQ(path::Join("/data", "sessions"), "/data/sessions");
  EXPECT_EQ(path::Join("/data/", "../x"), "/x");
  std::string rel;
  ASSERT_TRUE(path::Rel("/a/b", "/a/c/d", &rel));
  EXPECT_EQ(rel, "../c/d");
  EXPECT_TRUE(path::Within("/w", "/w/x"));
  EXPECT_FALSE(path::Within("/w", "/wx"));
  EXPECT_EQ(path::Ext("a/b.tar.gz"), ".gz");
  EXPECT_EQ(path::Base("/a/b/"), "b");
}

TEST(Time, RFC3339RoundTrip) {
  auto t = timeutil::ParseRFC3339("2026-12-15T03:04:05.5+08:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(timeutil::ToUnixMillis(*t), 1797275045500);
  // Eight hours back from 03:04:05.5 is 19:04:05.5 on the day before.
  EXPECT_EQ(timeutil::FormatRFC3339Nano(*t, true), "2026-12-14T19:04:05.5Z");
  EXPECT_FALSE(timeutil::ParseRFC3339("2026-12-15 nonsense"));
}

TEST(IDs, NanosecondIdsNeverRepeat) {
  std::vector<int64_t> seen;
  for (int i = 0; i < 10000; i++) seen.push_back(ids::UniqueNanos());
  // Each id being above the one before it rules out a repeat anywhere in the list.
  for (size_t i = 1; i < seen.size(); i++) ASSERT_LT(seen[i - 1], seen[i]);
  EXPECT_EQ(ids::NewID("x").substr(0, 2), "x_");
  std::string u = ids::RandomUUID();
  EXPECT_EQ(u.size(), 36u);
  // Position 14 holds the UUID version, 4 for random ones.
  EXPECT_EQ(u[14], '4');
  // RFC 4122 example: the DNS namespace and "www.example.com"
  EXPECT_EQ(ids::NameUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "www.example.com"),
            "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

struct StringReader : io::Reader {
  std::string data;
  size_t pos = 0;
  size_t chunk;
  StringReader(std::string d, size_t c) : data(std::move(d)), chunk(c) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Gives the least of the room, the chunk and what is left, so 0 at the end of the text.
    size_t k = std::min({n, chunk, data.size() - pos});
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return k;
  }
};

TEST(LineScanner, SplitsGrowsAndLimits) {
  // "long" and 100 letters outgrow the first 8 bytes of buffer, and reads of 7 cut lines at odd
  // places.
  StringReader r("a\r\n\nlong" + std::string(100, 'x') + "\nlast", 7);
  io::LineScanner sc(r, 8, 4096);
  std::vector<std::string> lines;
  while (sc.Scan()) lines.emplace_back(sc.Line());
  EXPECT_FALSE(sc.Err());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2].size(), 104u);
  EXPECT_EQ(lines[3], "last");

  StringReader exact(std::string(15, 'y') + "\n" + std::string(16, 'z') + "\n", 5);
  io::LineScanner lim(exact, 4, 16);
  ASSERT_TRUE(lim.Scan());  // 15 bytes + line feed fit 16 exactly
  EXPECT_EQ(lim.Line().size(), 15u);
  // 16 letters and a line feed make 17, one over the limit.
  EXPECT_FALSE(lim.Scan());
  EXPECT_TRUE(lim.Err().Is(io::ErrTooLong()));
}

// Whether the next line is there without a read: after a read that brought
// two lines, and not for the part of a line.
TEST(LineScanner, TellsWhenALineIsBuffered) {
  // One read of up to 64 bytes brings everything, and "thr" has no line feed, so it does not count
  // as a buffered line.
  StringReader r("one\ntwo\nthr", 64);
  io::LineScanner sc(r, 64, 4096);
  EXPECT_FALSE(sc.Buffered());
  ASSERT_TRUE(sc.Scan());
  EXPECT_TRUE(sc.Buffered());
  ASSERT_TRUE(sc.Scan());
  EXPECT_EQ(sc.Line(), "two");
  EXPECT_FALSE(sc.Buffered());
}

}  // namespace
}  // namespace norvel

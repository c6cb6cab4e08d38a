/*
 * Checks the mail text code in both directions: what is written must read back, and what arrives
 * malformed must still give a defined result. Most tests are tables of input and expected output.
 * Where a standard has many corners, the input also goes to Python's standard library, which the
 * helper runs with the path of a file holding that input, and the script's standard output is the
 * reference. Tests whose expected strings are translated select the en locale first and end on
 * zh-CN.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "i18n/i18n.h"
#include "mail/address.h"
#include "mail/html.h"
#include "mail/imap.h"
#include "mail/mail.h"
#include "mail/mime.h"
#include "testing/python_oracle.h"

namespace norvel::mail {
namespace {

using nlohmann::json;
using testing::python;

TEST(Mime, DecodePartConvertsCharsetsAndEncodings) {
  struct Case {
    std::string data, enc, charset, want;
  };
  // Encoding names match in any case and with blanks around them, and an encoding that is not
  // known leaves the bytes alone. In the second row the =CRLF pair is a soft break and disappears,
  // while =3D becomes a literal equals sign. The last column is always valid UTF-8, even when the
  // charset is unknown.
  Case cases[] = {
      {"SGVsbG8s\r\nIHdvcmxk", "BASE64", "", "Hello, world"},
      {"caf=C3=A9 =\r\nbar=3D", " Quoted-Printable ", "utf-8", "café bar="},
      {"\xc4\xe3\xba\xc3", "7bit", "GB2312", "你好"},  // WHATWG maps gb2312 to GBK
      {"\xa7\x41", "", "big5", "你"},
      {"\x82\xb1\x82\xf1", "", "Shift_JIS", "こん"},
      {"\xe9t\xe9", "", "iso-8859-1", "été"},
      {"\x80", "", "us-ascii", ""},                // us-ascii is read as UTF-8: the bad byte goes
      {"\x93quoted\x94", "", "windows-1252", "“quoted”"},
      {"abc\xff", "", "x-unknown-charset", "abc"},  // unknown: the bytes, made valid
      {"plain", "x-token", "", "plain"},
  };
  for (const Case& c : cases) {
    // The charset and encoding are printed because they identify the failing row; EXPECT lets the
    // remaining rows run.
    EXPECT_EQ(decodePart(c.data, c.enc, c.charset), c.want) << c.charset << " " << c.enc;
  }
}

// The four base64 characters SGVs give "Hel", and the three left before the asterisk, bG8, still
// give "lo", so an incomplete group is not lost. In the quoted-printable case =4 is followed by
// CR, not a second hex digit, and decoding ends there: the later text is not picked up again. When
// the fault comes first, the raw input is returned in place of an empty string.
TEST(Mime, DecodeTransferKeepsWhatDecodedBeforeAFault) {
  EXPECT_EQ(decodeTransfer("SGVsbG8*broken", "base64"), "Hello");
  EXPECT_EQ(decodeTransfer("*", "base64"), "*");
  EXPECT_EQ(decodeTransfer("ok=4\r\nmore=ZZ", "quoted-printable"), "ok");
  EXPECT_EQ(decodeTransfer("=ZZ", "quoted-printable"), "=ZZ");
}

TEST(Mime, EncodedWordsRoundTripThroughPython) {
  // The samples cover text that needs no encoding, multibyte characters that must not be split
  // between words, quotes and parentheses, a run of 200 letters with no blank to fold at, and
  // repeated blanks that must survive.
  std::vector<std::string> texts = {"Plain subject", "会议纪要：第三季度 — 预算", "a \"quoted\" (x) name",
                                    std::string(200, 'x') + "é", "混合 mixed 文本 with spaces   inside"};
  // The Q forms fill the first half and the B forms the second, so text i is at i and at
  // texts.size() + i. With five texts, the B form of text 1 is at index 6.
  json in = json::array();
  for (const auto& t : texts) in.push_back(encodeWords(t, true));
  for (const auto& t : texts) in.push_back(encodeWords(t, false));
  // The script also enforces the RFC 2047 limit of 75 characters for one encoded word, which a
  // round trip alone would not reveal.
  std::string out = python(
      "import json, sys, email.header\n"
      "words = json.load(open(sys.argv[1]))\n"
      "res = []\n"
      "for w in words:\n"
      "    assert all(len(x) <= 75 for x in w.split(' ') if x.startswith('=?')), w\n"
      "    res.append(str(email.header.make_header(email.header.decode_header(w))))\n"
      "print(json.dumps(res))\n",
      in.dump());
  json got = json::parse(out);
  for (size_t i = 0; i < texts.size(); i++) {
    EXPECT_EQ(got[i], texts[i]);
    EXPECT_EQ(got[texts.size() + i], texts[i]);
    EXPECT_EQ(decodeWords(in[i].get<std::string>()), texts[i]);
    EXPECT_EQ(decodeWords(in[texts.size() + i].get<std::string>()), texts[i]);
  }
  // The blank between two adjacent encoded words is only a separator and is dropped. The space
  // before "world" comes from the underscore, which means a space in Q encoding, and the one
  // before "tail" stays because plain text follows.
  EXPECT_EQ(decodeWords("=?gb2312?B?xOO6ww==?= =?utf-8?q?_world?= tail"), "你好 world tail");
  EXPECT_EQ(decodeWords("=?x-nope?q?abc?="), "=?x-nope?q?abc?=");
}

TEST(Mime, QuotedPrintableDecodesInPython) {
  // Each piece is a hard case for the encoder: a blank just before a line break, a leading tab,
  // literal equals signs, a line holding one dot, and a CR without LF. The 80 equals signs take
  // three characters each once encoded, so at most 25 fit on a line beside the soft break (75 + 1
  // = 76).
  std::string text = "line one\r\n" + std::string(200, 'a') + " end \r\n\ttabbed\t\r\n=equals= and é\r\n.\r\n" +
                     std::string(80, '=') + "\r\nlone\rreturn";
  std::string out = python(
      "import sys, quopri\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "assert all(len(l) <= 76 for l in data.split(b'\\r\\n')), [len(l) for l in data.split(b'\\r\\n')]\n"
      "sys.stdout.buffer.write(quopri.decodestring(data))\n",
      quotedPrintable(text));
  EXPECT_EQ(out, text);
  EXPECT_EQ(decodeTransfer(quotedPrintable(text), "quoted-printable"), text);
}

// Names are looked up without regard to case or to the stars of RFC 2231. For title, only piece 0
// names the charset, and it applies to piece 1 as well: C4 E3 BA C3 in GBK is the two characters
// expected. Piece 2 has no trailing star, so its value is taken literally.
TEST(Mime, ParamValuesAcceptRFC2231AndEncodedWords) {
  std::vector<Param> p = {{"name", "=?utf-8?b?5oql5ZGKLnBkZg==?="},
                          {"filename*", "utf-8''%E6%8A%A5%E5%91%8A%202024.pdf"},
                          {"title*0*", "gbk''%C4%E3"},
                          {"title*1*", "%BA%C3"},
                          {"title*2", ".txt"}};
  EXPECT_EQ(paramValue(p, "name"), "报告.pdf");
  EXPECT_EQ(paramValue(p, "FILENAME"), "报告 2024.pdf");
  EXPECT_EQ(paramValue(p, "title"), "你好.txt");
  EXPECT_EQ(paramValue(p, "missing"), "");
  EXPECT_EQ(formatParam("filename", "report.pdf"), "filename=report.pdf");
  EXPECT_EQ(formatParam("filename", "my \"file\".pdf"), "filename=\"my \\\"file\\\".pdf\"");
  EXPECT_EQ(formatParam("filename", "报告.pdf"), "filename*=utf-8''%E6%8A%A5%E5%91%8A.pdf");

  // A long one goes in continuations, each of whole characters, and reads
  // back as it was.
  std::string longName;
  // Each round adds four 3-byte characters, one 4-byte character and a blank, 17 bytes that grow
  // to 51 characters when percent-encoded. Ten rounds are therefore far too long for one line.
  for (int i = 0; i < 10; i++) longName += "季度报告🙂 ";
  longName += "final.docx";
  std::string formatted = formatParam("filename", longName);
  EXPECT_TRUE(str::HasPrefix(formatted, "filename*0*=utf-8''%")) << formatted;
  std::vector<Param> pieces;
  // The separator cannot occur inside a value here, since blanks are percent-encoded.
  for (const std::string& piece : str::Split(formatted, "; ")) {
    size_t eq = piece.find('=');
    // Must stop the test: with npos, eq + 1 wraps to 0 and the whole piece would be taken as both
    // name and value.
    ASSERT_NE(eq, std::string::npos) << piece;
    pieces.push_back({piece.substr(0, eq), piece.substr(eq + 1)});
    // Only the first piece carries the charset prefix. The others get one here so that each can be
    // decoded by itself as a complete x* value.
    std::vector<Param> alone = {{"x*", (pieces.size() == 1 ? "" : "utf-8''") + pieces.back().value}};
    std::string segment = paramValue(alone, "x");
    EXPECT_EQ(segment, dropInvalidUTF8(segment)) << "a character cut between segments: " << piece;
  }
  // Guarantees that the loop saw at least one middle piece, not just a first and a last.
  EXPECT_GT(pieces.size(), 2u);
  EXPECT_EQ(paramValue(pieces, "filename"), longName);
}

TEST(Mime, DatesReadTheUsualForms) {
  // Gives seconds since the epoch, or -1 for a date that could not be read; no expected date falls
  // on that value.
  auto at = [](const char* s) {
    auto t = parseDate(s);
    return t ? std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() : -1;
  };
  // 15:04:05 at -0700 is 22:04:05 UTC, so the first two forms name the same instant. The third has
  // no seconds and comes out 5 lower, with its two-digit year 06 read as 2006.
  EXPECT_EQ(at("Mon, 02 Jan 2006 15:04:05 -0700"), 1136239445);
  EXPECT_EQ(at("2 Jan 2006 22:04:05 +0000 (UTC)"), 1136239445);
  EXPECT_EQ(at("Mon,  2 Jan 06 22:04 GMT"), 1136239440);
  EXPECT_EQ(at("garbage"), -1);
  // The text depends on the clock and the local zone, so only its readability is checked.
  std::string f = formatDate(std::chrono::system_clock::now());
  EXPECT_TRUE(parseDate(f).has_value()) << f;
}

TEST(Mime, HeaderFieldsFoldAndNeverCarryLineBreaks) {
  // CR and LF each become one blank, hence the two blanks before "Bcc:", which stays part of the
  // subject and does not start a field of its own.
  std::string h = headerField("Subject", "evil\r\nBcc: victim@example.com");
  EXPECT_EQ(h, "Subject: evil  Bcc: victim@example.com\r\n");
  // "To: " and the first run take 64 bytes; the blank and the second run would make 125, so the
  // line is folded. The blank moves to the start of the next line, where it marks a continuation.
  std::string longer = headerField("To", std::string(60, 'a') + " " + std::string(60, 'b'));
  EXPECT_EQ(longer, "To: " + std::string(60, 'a') + "\r\n " + std::string(60, 'b') + "\r\n");
}

TEST(Mime, MailboxNamesInModifiedUTF7) {
  struct Case {
    const char* utf8;
    const char* mutf7;
  };
  // An ampersand opens a run of base64 over UTF-16BE and a hyphen closes it, so a literal
  // ampersand is written &-. The slash stays outside the runs, which are closed and reopened
  // around it. The emoji is the surrogate pair D83D DE00, whose four bytes give 2D3eAA without
  // padding.
  Case cases[] = {{"INBOX", "INBOX"},
                  {"已发送", "&XfJT0ZAB-"},
                  {"R&D", "R&-D"},
                  {"Sent Items", "Sent Items"},
                  {"日本語/サブ", "&ZeVnLIqe-/&MLUw1g-"},
                  {"😀", "&2D3eAA-"}};
  for (const Case& c : cases) {
    EXPECT_EQ(imap::encodeMailbox(c.utf8), c.mutf7);
    EXPECT_EQ(imap::decodeMailbox(c.mutf7), c.utf8);
  }
}

TEST(Mime, AddressParserAgreesWithPython) {
  std::vector<std::string> good = {"bob@example.com", "Bob Smith <bob@example.com>",
                                   "\"Smith, Bob\" <bob@example.com>", "<bob@example.com>",
                                   "=?utf-8?b?5byg5LiJ?= <zhang@example.cn>", "bob@example.com (Bob)",
                                   "Mr. Bob <b.o.b@sub.example.com>", "  spaced@example.com  "};
  json in = good;
  // getaddresses leaves encoded words in the name, so the script decodes them before comparing. In
  // the sixth sample the name comes from the trailing comment in parentheses.
  std::string out = python(
      "import json, sys, email.utils, email.header\n"
      "res = []\n"
      "for s in json.load(open(sys.argv[1])):\n"
      "    name, addr = email.utils.getaddresses([s])[0]\n"
      "    name = str(email.header.make_header(email.header.decode_header(name))) if name else ''\n"
      "    res.append([name, addr])\n"
      "print(json.dumps(res))\n",
      in.dump());
  json want = json::parse(out);
  for (size_t i = 0; i < good.size(); i++) {
    auto a = parseAddress(good[i]);
    ASSERT_TRUE(a.ok()) << good[i] << ": " << a.error().Message();
    EXPECT_EQ(a->Address, want[i][1]) << good[i];
    EXPECT_EQ(a->Name, want[i][0]) << good[i];
  }
  // Rejection is checked without Python. The list "a@b, c@d" fails because exactly one address is
  // expected, and the last entry because a name needs angle brackets around the address.
  for (const char* bad : {"", "bob", "bob@", "@example.com", "a@b, c@d", "Bob <bob@example.com", "a..b@c.d",
                          "Bob bob@example.com"}) {
    EXPECT_FALSE(parseAddress(bad).ok()) << bad;
  }
  // An address without a name still gets angle brackets here, unlike in formatAddresses, which
  // writes it bare. A comma forces quotes, and a name that is not ASCII becomes a Q-encoded word.
  EXPECT_EQ(formatAddress({"", "bob@example.com"}), "<bob@example.com>");
  EXPECT_EQ(formatAddress({"Smith, Bob", "bob@example.com"}), "\"Smith, Bob\" <bob@example.com>");
  EXPECT_EQ(formatAddress({"张三", "z@example.cn"}), "=?utf-8?q?=E5=BC=A0=E4=B8=89?= <z@example.cn>");
}

TEST(Mime, RecipientsSplitOutsideQuotes) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // The full-width comma and semicolon separate as their ASCII forms do. A comma inside quotes
  // does not, and pieces that are blank are dropped.
  Case cases[] = {
      {"a@x.com, b@x.com；c@x.com;", {"a@x.com", "b@x.com", "c@x.com"}},
      {"\"Smith, Bob\" <bob@x.com>，carol@x.com", {"\"Smith, Bob\" <bob@x.com>", "carol@x.com"}},
      {" ; , ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitRecipients(c.text), c.want) << c.text;
  i18n::SetLocale("en");
  // One bad recipient fails the whole call, and the message quotes just that piece, not the string
  // it was split from.
  auto r = ParseRecipients({"a@x.com, not an address", "b@x.com"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Invalid recipient address: \"not an address\"");
  // Duplicates are kept: the repeated address counts twice, which puts the named recipient at
  // index 2.
  auto ok = ParseRecipients({"a@x.com", "a@x.com; 张三 <z@x.cn>"});
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[2].Name, "张三");
  i18n::SetLocale("zh-CN");
}

TEST(Mime, HumanSizesAndReferences) {
  i18n::SetLocale("en");
  EXPECT_EQ(humanSize(1023), "1023 bytes");
  // 1536 bytes are 1.5 KB, shown as 1: kilobytes are cut to a whole number, while megabytes keep
  // one decimal.
  EXPECT_EQ(humanSize(1536), "1 KB");
  EXPECT_EQ(humanSize(1048576), "1.0 MB");
  EXPECT_EQ(humanSize(26214400), "25.0 MB");
  i18n::SetLocale("zh-CN");
  EXPECT_EQ(humanSize(5), "5 字节");
  // Accepts the raw header field with its name, folding and stray commas, or a bare value, and
  // returns the ids without angle brackets.
  EXPECT_EQ(parseReferences("References: <a@x>\r\n <b@y>, <c@z>,\r\n\r\n"),
            (std::vector<std::string>{"a@x", "b@y", "c@z"}));
  EXPECT_EQ(parseReferences("<only@x>"), (std::vector<std::string>{"only@x"}));
  EXPECT_TRUE(parseReferences("").empty());
  // A name equal to the address is not repeated, an entry with only a name shows that name, and a
  // wholly empty entry adds no separator.
  EXPECT_EQ(formatAddresses({{"Bob", "bob", "x.com"}, {"", "amy", "x.com"}, {"carl@x.com", "carl", "x.com"},
                             {"Group only", "", ""}, {"", "", ""}}),
            "Bob <bob@x.com>, amy@x.com, carl@x.com, Group only");
}

TEST(Html, ConvertsTheCasesThatMatter) {
  struct Case {
    const char* html;
    const char* want;
  };
  // A link's target follows its text in parentheses unless it would add nothing: the same URL, a
  // mailto address or a fragment. That comparison is made after entities are decoded, so &amp;amp;
  // in the text matches a bare ampersand in the href. An empty link shows its target. Runs of line
  // breaks shrink to one empty line, and entities are decoded once, leaving &amp;amp; as &amp;.
  Case cases[] = {
      {"<p>two&nbsp;words</p><ul><li>a</li><li>b</li></ul>", "two words\n\n• a\n\n• b"},
      {"two&nbsp;words<ul><li>a<li>b</ul>", "two words\n• a\n• b"},
      {"<head><title>T</title><style>p{}</style></head><script>x()</script><b>Hi</b><!-- c\nomment -->!",
       "Hi!"},
      {"<a href=\"https://x.com\">https://x.com</a>", "https://x.com"},
      {"<a href='mailto:bob@x.com'>Bob</a>", "Bob"},
      {"<a href=\"#top\">Top</a>", "Top"},
      {"<A HREF=\"https://x.com/?a=1&amp;b=2\">Site <i>now</i></A>", "Site now (https://x.com/?a=1&b=2)"},
      {"<a href=\"https://x.com/?a=1&b=2\">https://x.com/?a=1&amp;b=2</a>", "https://x.com/?a=1&b=2"},
      {"<a href=\"https://x.com\"></a>", "https://x.com"},
      {"<table><tr><td>a</td><td>b</td></tr></table>", "a b"},
      {"line<br>one<br/>two<BR />three", "line\none\ntwo\nthree"},
      {"<div>a</div>\r\n\r\n\r\n\r\n<div>b</div>", "a\n\nb"},
      {"&lt;tag&gt; &amp;amp; &#x4F60;&#22909; &copy &notit; &#0; &#x110000;", "<tag> &amp; 你好 © ¬it; \xEF\xBF\xBD \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(HTMLToText(c.html), c.want) << c.html;
}

TEST(Html, UnescapeAgreesWithPython) {
  // Covers the awkward HTML5 rules: names valid without a semicolon, the longest matching prefix
  // (&noti; against &notin;), numbers 128 to 159 read as windows-1252, surrogates and numbers
  // beyond Unicode, a number too big for 32 bits, and names that expand to two code points.
  std::string text =
      "&amp; &AMP &lt;&gt; &quot;&apos; &nbsp;&#160;&#xA0; &#128; &#x80; &#153; &#13; &#1; &#xD800; "
      "&#99999999999; &copy2024 &notin; &noti; &frac12x &unknown; & alone &#; &#x; &Eacute;t&eacute; "
      "&NotNestedGreaterGreater; &nGt; &lbrace;&rbrace; &ThickSpace; &; &#x1F600;";
  std::string out = python("import html, sys\nsys.stdout.write(html.unescape(open(sys.argv[1]).read()))\n", text);
  EXPECT_EQ(unescapeHTML(text), out);
}

TEST(Html, BodyStructureGivesAttachmentsInWalkOrder) {
  // multipart/mixed: alternative (plain, html), a nameless image, a PDF, an
  // attached message with parts of its own.
  std::string line =
      "(((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL)"
      "(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 20 1 NIL NIL NIL NIL)"
      " \"alternative\" (\"boundary\" \"b2\") NIL NIL NIL)"
      "(\"image\" \"png\" NIL NIL NIL \"base64\" 400 NIL NIL NIL NIL)"
      "(\"application\" \"pdf\" (\"name\" \"=?utf-8?b?5oql5ZGKLnBkZg==?=\") NIL NIL \"base64\" 4000 NIL "
      "(\"attachment\" (\"filename*\" \"utf-8''%E6%8A%A5%E5%91%8A.pdf\")) NIL NIL)"
      "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 900 (NIL \"inner\" NIL NIL NIL NIL NIL NIL NIL NIL) "
      "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1 NIL NIL NIL NIL)(\"image\" \"gif\" NIL NIL NIL \"base64\" 9 NIL NIL NIL NIL) \"mixed\" NIL NIL NIL NIL) 20 NIL NIL NIL NIL)"
      " \"mixed\" (\"boundary\" \"b1\") NIL NIL NIL)";
  // Parts without a name get a translated one, so the locale must be set before attachmentsOf
  // runs.
  i18n::SetLocale("en");
  imap::Response r = imap::parseResponse({"* 1 FETCH (UID 7 BODYSTRUCTURE " + line + ")"}, {});
  auto items = imap::fetchItems(r);
  ASSERT_TRUE(items.has_value());
  auto body = imap::parseBody(*items->get("BODYSTRUCTURE"));
  ASSERT_TRUE(body.has_value());
  std::vector<Attachment> atts = attachmentsOf(*body);
  // The attached message counts as one attachment; the image inside it is not listed separately.
  ASSERT_EQ(atts.size(), 3u);
  // The number counts attachments, not parts: this image is part 2 of the message.
  EXPECT_EQ(atts[0].Name, "Attachment 1");
  EXPECT_EQ(atts[0].Type, "image/png");
  EXPECT_EQ(atts[0].part, (std::vector<int>{2}));
  EXPECT_EQ(atts[1].Name, "报告.pdf");
  EXPECT_EQ(atts[1].Size, 4000u);
  EXPECT_EQ(atts[1].enc, "base64");
  EXPECT_EQ(atts[2].Name, "Forwarded message.eml");
  EXPECT_EQ(atts[2].Type, "message/rfc822");
  EXPECT_EQ(atts[2].part, (std::vector<int>{4}));
  // A one-part PDF is one attachment at part 1; a nameless text part is not.
  imap::Response pdf = imap::parseResponse(
      {"* 2 FETCH (BODYSTRUCTURE (\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 77 NIL NIL NIL NIL))"}, {});
  auto single = imap::parseBody(*imap::fetchItems(pdf)->get("BODYSTRUCTURE"));
  ASSERT_TRUE(single.has_value());
  auto one = attachmentsOf(*single);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].part, (std::vector<int>{1}));
  // The server sent the type in capitals; it is reported in lower case.
  EXPECT_EQ(one[0].Type, "application/pdf");
  imap::BodyPart text;
  text.type = "text";
  text.subtype = "plain";
  EXPECT_FALSE(isAttachment(text));
  // A name alone makes a text part an attachment, even with no disposition set.
  text.params = {{"name", "notes.txt"}};
  EXPECT_TRUE(isAttachment(text));
  i18n::SetLocale("zh-CN");
}

}  // namespace
}  // namespace norvel::mail

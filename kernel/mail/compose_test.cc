/*
 * Composes messages and lets Python's email package read them back, so the bytes are judged by an
 * independent parser. The kParse script turns a message into JSON, which parsed() hands to the
 * tests; payloads travel in it as base64. In the long-text tests display names take another path:
 * unfolded() cuts the field out of the raw bytes and parseAddress reads it. sender() gives the
 * common account, whose name some tests replace.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "mail/mail.h"
#include "testing/python_oracle.h"

namespace norvel::mail {
namespace {

using nlohmann::json;
using testing::python;

// What Python's email package makes of a message.
const char* kParse = R"PY(
import email, email.policy, json, sys, base64
raw = open(sys.argv[1], 'rb').read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
out = {'headers': {k: str(v) for k, v in msg.items()}, 'defects': [str(d) for d in msg.defects],
       'type': msg.get_content_type(), 'parts': [], 'crlf': b'\n' not in raw.replace(b'\r\n', b''),
       'longest': max(len(l) for l in raw.split(b'\r\n'))}
for part in (msg.iter_parts() if msg.is_multipart() else [msg]):
    payload = part.get_payload(decode=True)
    out['parts'].append({'type': part.get_content_type(), 'filename': part.get_filename(),
                         'disposition': part.get_content_disposition(),
                         'data': base64.b64encode(payload).decode(), 'defects': [str(d) for d in part.defects]})
print(json.dumps(out))
)PY";

// The script's crlf flag is true when no lone LF is left once the CRLF pairs are taken out, and
// longest is the longest line in bytes without its ending.
json parsed(const std::string& raw) { return json::parse(python(kParse, raw)); }

std::string b64(const json& v) {
  return base64::StdDecode(v.get<std::string>()).value_or("<bad base64>");
}

// The value of a header field of a message with its folding undone.
std::string unfolded(const std::string& raw, const std::string& field) {
  // Asking for the CRLF in front keeps the field name from matching in the middle of a line. The
  // first field of a message has none, hence the separate test at position 0.
  size_t at = raw.find("\r\n" + field + ": ");
  if (raw.rfind(field + ": ", 0) == 0) at = 0;
  else if (at == std::string::npos) return "";
  else at += 2;
  at += field.size() + 2;
  std::string out;
  for (;;) {
    size_t end = raw.find("\r\n", at);
    out += raw.substr(at, end - at);
    // A CRLF before a blank or tab is a fold: the break is dropped, the blank stays. "To: a\r\n
    // b\r\n" gives "a b".
    if (end == std::string::npos || (raw[end + 2] != ' ' && raw[end + 2] != '\t')) return out;
    at = end + 2;
  }
}

Account sender() {
  Account a;
  // The mixed case shows that From keeps the domain as typed while the message id lower-cases it.
  a.Address = "me@Example.COM";
  a.Name = "张 Me";
  return a;
}

TEST(Compose, SinglePartMessageParsesInPython) {
  OutgoingMessage m;
  m.Subject = "会议纪要 Q3";
  // Mixes LF, CRLF, an empty line and a leading dot: each line ending must come out as CRLF, and
  // the dot must not be doubled at this stage.
  m.Body = "line one\nline two\r\n.dot line\r\n\nend é";
  m.InReplyTo = "parent@x.test";
  m.References = {"root@x.test", "parent@x.test"};
  // Two recipients in one string: the comma inside the quoted name must not split it.
  auto to = ParseRecipients({"Bob <bob@x.test>, \"Smith, Ann\" <ann@x.test>"});
  auto cc = ParseRecipients({"carl@x.test"});
  ASSERT_TRUE(to.ok() && cc.ok());
  auto c = compose(sender(), *to, *cc, m);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  json p = parsed(c->bytes);
  EXPECT_TRUE(p["defects"].empty()) << p.dump();
  EXPECT_TRUE(p["crlf"].get<bool>());
  EXPECT_LE(p["longest"].get<int>(), 78);
  auto& h = p["headers"];
  EXPECT_EQ(h["Subject"], "会议纪要 Q3");
  EXPECT_EQ(h["From"], "张 Me <me@Example.COM>");
  EXPECT_EQ(h["To"], "Bob <bob@x.test>, \"Smith, Ann\" <ann@x.test>");
  EXPECT_EQ(h["Cc"], "carl@x.test");
  EXPECT_EQ(h["In-Reply-To"], "<parent@x.test>");
  EXPECT_EQ(h["References"], "<root@x.test> <parent@x.test>");
  EXPECT_EQ(h["MIME-Version"], "1.0");
  EXPECT_EQ(h["Message-Id"], "<" + c->id + ">");
  EXPECT_TRUE(str::HasSuffix(c->id, "@example.com")) << c->id;
  // The first lower-case letter of the id must be the one right after the '@', so the part before
  // it has none.
  EXPECT_EQ(c->id.find_first_of("abcdefghijklmnopqrstuvwxyz"), c->id.find('@') + 1) << "upper-case base 36";
  EXPECT_FALSE(h.contains("Bcc"));
  ASSERT_TRUE(h.contains("Date"));
  EXPECT_EQ(p["type"], "text/plain");
  EXPECT_EQ(b64(p["parts"][0]["data"]), "line one\r\nline two\r\n.dot line\r\n\r\nend é");
}

TEST(Compose, AttachmentsTypesAndNames) {
  OutgoingMessage m;
  m.Subject = "";
  m.Body = "";
  std::string bin;
  // 7 and 256 share no factor, so i * 7 runs through the 256 byte values before it repeats; NUL,
  // CR and LF are among them.
  for (int i = 0; i < 3000; i++) bin += static_cast<char>(i * 7);
  // The type comes from the extension, whatever its case. In "a.b/c" the dot stands before the
  // slash, so it does not start an extension; names without a known type fall back to
  // application/octet-stream.
  m.Attachments = {{"REPORT.PDF", "%PDF-1.4"}, {"notes", "plain"}, {"archive.tar.xz", bin},
                   {"报告 2024.docx", "PK"}, {"a.b/c", "x"}, {"pic.JPG", "\xff\xd8"}};
  auto c = compose(sender(), {}, {}, m);
  ASSERT_TRUE(c.ok());
  json p = parsed(c->bytes);
  EXPECT_TRUE(p["defects"].empty()) << p.dump();
  EXPECT_EQ(p["type"], "multipart/mixed");
  EXPECT_FALSE(p["headers"].contains("To"));
  EXPECT_EQ(p["headers"]["Subject"], "");
  auto& parts = p["parts"];
  // The text part comes first, even for an empty body, then the six attachments; hence the i + 1
  // below.
  ASSERT_EQ(parts.size(), 7u);
  EXPECT_EQ(parts[0]["type"], "text/plain");
  EXPECT_EQ(parts[0]["disposition"], "inline");
  struct Want {
    const char* type;
    const char* name;
  };
  Want want[] = {{"application/pdf", "REPORT.PDF"},           {"application/octet-stream", "notes"},
                 {"application/octet-stream", "archive.tar.xz"}, {"application/octet-stream", "报告 2024.docx"},
                 {"application/octet-stream", "a.b/c"},          {"image/jpeg", "pic.JPG"}};
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(parts[i + 1]["type"], want[i].type) << i;
    EXPECT_EQ(parts[i + 1]["filename"], want[i].name) << i;
    EXPECT_EQ(parts[i + 1]["disposition"], "attachment");
    EXPECT_EQ(b64(parts[i + 1]["data"]), m.Attachments[i].Data) << i;
  }
  EXPECT_EQ(attachmentType("x.svg"), "image/svg+xml");
  EXPECT_EQ(attachmentType("x.MJS"), "text/javascript");
}

// One unbroken run of 1000 and more ASCII characters cannot be folded at a
// blank: it goes into encoded words, which fold, and reads back the same.
TEST(Compose, LongWordsAreEncodedToFold) {
  const std::string run(1200, 'S');
  struct Case {
    const char* what;
    std::string subject, toName, fromName;
  };
  // A header line may hold 998 characters without its CRLF. A run of 1200 has no blank to break
  // at, while two words of 900 fit one to a line.
  std::vector<Case> cases = {
      {"subject", run, "Bob", "Me"},
      {"subject with words around", "Re: " + run + " and " + std::string(990, 'x') + " end", "Bob", "Me"},
      {"display name", "s", std::string(1000, 'N'), "Me"},
      {"display name with specials", "s", "Dr. " + std::string(1100, 'q') + ", (home)", "Me"},
      {"display name of quotes", "s", std::string(600, '"'), "Me"},
      {"sender name", "s", "Bob", run},
      // Words that fold as they are stay plain ASCII.
      {"folding words", std::string(900, 'a') + " " + std::string(900, 'b'), "Bob", "Me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutgoingMessage m;
    m.Subject = c.subject;
    m.Body = "b";
    Account from = sender();
    from.Name = c.fromName;
    // The parser takes the escapes out again. 600 quotes become 1200 characters once escaped, so
    // that name is too long for a line although it holds only 600.
    auto to = ParseRecipients({"\"" + str::ReplaceAll(c.toName, "\"", "\\\"") + "\" <bob@x.test>"});
    ASSERT_TRUE(to.ok()) << to.error().Message();
    // Stops here if the name was already read wrongly, so that a later mismatch points at
    // composing.
    ASSERT_EQ((*to)[0].Name, c.toName);
    auto composed = compose(from, *to, {}, m);
    ASSERT_TRUE(composed.ok());
    json p = parsed(composed->bytes);
    EXPECT_TRUE(p["defects"].empty()) << p.dump().substr(0, 400);
    EXPECT_LE(p["longest"].get<int>(), 998);
    EXPECT_EQ(p["headers"]["Subject"], c.subject);
    // Python keeps the blanks between the encoded words of a phrase, which
    // RFC 2047 drops: the names are read back by the client's own parser.
    for (auto [field, want] : {std::pair<std::string, std::string>{"To", c.toName}, {"From", c.fromName}}) {
      auto got = parseAddress(unfolded(composed->bytes, field));
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Name, want) << field;
    }
  }
  OutgoingMessage plain;
  plain.Subject = std::string(900, 'a') + " " + std::string(900, 'b');
  auto c = compose(sender(), {}, {}, plain);
  ASSERT_TRUE(c.ok());
  // The blank between the words moves to the start of the second line.
  EXPECT_TRUE(str::Contains(c->bytes, "\r\nSubject: " + std::string(900, 'a') + "\r\n " + std::string(900, 'b') + "\r\n"));
}

// Long non-ASCII header text folds into lines of at most 76 characters,
// the first line of each field included: subjects and display names in
// encoded words (Q, and B for names that need quoting), attachment names
// in RFC 2231 continuations.
TEST(Compose, LongNonASCIIHeaderTextFoldsWithinItsLines) {
  std::string cjk;
  // 15 characters of three UTF-8 bytes, six times: 270 bytes, or 810 characters once each byte is
  // written as =XX.
  for (int i = 0; i < 6; i++) cjk += "季度财务报告与预算审查会议纪要";
  struct Case {
    const char* what;
    std::string subject, fromName, toName, file;
    bool oneLine = false;  // each field on its first line
  } cases[] = {
      {"subject", cjk, "Me", "Bob", "a.txt"},
      {"display names", "s", cjk, "Dr. " + cjk + ", (home)", "a.txt"},
      {"attachment name", "s", "Me", "Bob", cjk + ".xlsx"},
      {"short ones", "报告", "张三", "李四", "报告.pdf", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutgoingMessage m;
    m.Subject = c.subject;
    m.Body = "b";
    m.Attachments = {{c.file, "data"}};
    Account from = sender();
    from.Name = c.fromName;
    auto to = ParseRecipients({"\"" + c.toName + "\" <bob@x.test>"});
    ASSERT_TRUE(to.ok()) << to.error().Message();
    auto composed = compose(from, *to, {}, m);
    ASSERT_TRUE(composed.ok());
    const std::string& raw = composed->bytes;
    // Checks the lines of the whole message, body and part headers included.
    for (const std::string& line : str::Split(raw, "\r\n")) EXPECT_LE(line.size(), 76u) << line;
    json p = parsed(raw);
    EXPECT_TRUE(p["defects"].empty()) << p.dump().substr(0, 400);
    EXPECT_EQ(p["headers"]["Subject"], c.subject);
    EXPECT_EQ(p["parts"][1]["filename"], c.file);
    for (auto [field, want] : {std::pair<std::string, std::string>{"To", c.toName}, {"From", c.fromName}}) {
      auto got = parseAddress(unfolded(raw, field));
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Name, want) << field;
    }
    if (c.oneLine) {
      // Two characters of three bytes each give six escapes: =XX in the subject, %XX in the file
      // name. A short value must stay on the first line of its field.
      EXPECT_TRUE(str::Contains(raw, "\r\nSubject: =?utf-8?q?=E6=8A=A5=E5=91=8A?=\r\n")) << raw;
      EXPECT_TRUE(str::Contains(raw, "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A.pdf\r\n")) << raw;
    }
  }
}

TEST(Compose, HeaderValuesNeverCarryLineBreaks) {
  OutgoingMessage m;
  m.Subject = "hi\r\nBcc: victim@x.test";
  m.InReplyTo = "a@b>\r\nX-Evil: 1";
  m.Body = "x";
  // A CRLF left in a value would end the field, and the text after it would count as a header of
  // its own. CR and LF each become a blank, which is why the subject has two.
  auto c = compose(sender(), {}, {}, m);
  ASSERT_TRUE(c.ok());
  json p = parsed(c->bytes);
  EXPECT_FALSE(p["headers"].contains("Bcc"));
  EXPECT_FALSE(p["headers"].contains("X-Evil"));
  // The subject reads as it was shown for approval: the breaks are blanks.
  EXPECT_EQ(p["headers"]["Subject"], "hi  Bcc: victim@x.test");
}

}  // namespace
}  // namespace norvel::mail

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

json parsed(const std::string& raw) { return json::parse(python(kParse, raw)); }

std::string b64(const json& v) {
  return base64::StdDecode(v.get<std::string>()).value_or("<bad base64>");
}

Account sender() {
  Account a;
  a.Address = "me@Example.COM";
  a.Name = "张 Me";
  return a;
}

TEST(Compose, SinglePartMessageParsesInPython) {
  OutgoingMessage m;
  m.Subject = "会议纪要 Q3";
  m.Body = "line one\nline two\r\n.dot line\r\n\nend é";
  m.InReplyTo = "parent@x.test";
  m.References = {"root@x.test", "parent@x.test"};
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
  for (int i = 0; i < 3000; i++) bin += static_cast<char>(i * 7);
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

TEST(Compose, HeaderValuesNeverCarryLineBreaks) {
  OutgoingMessage m;
  m.Subject = "hi\r\nBcc: victim@x.test";
  m.InReplyTo = "a@b>\r\nX-Evil: 1";
  m.Body = "x";
  auto c = compose(sender(), {}, {}, m);
  ASSERT_TRUE(c.ok());
  json p = parsed(c->bytes);
  EXPECT_FALSE(p["headers"].contains("Bcc"));
  EXPECT_FALSE(p["headers"].contains("X-Evil"));
}

}  // namespace
}  // namespace norvel::mail

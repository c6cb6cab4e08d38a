// Sending against the SMTP sink, filing into Dovecot's Sent folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "mail/internal.h"
#include "mail/mail.h"
#include "testing/mail_env.h"
#include "testing/python_oracle.h"

namespace norvel::mail {
namespace {

using nlohmann::json;
using testing::peers;

// Holds the locale and the sink lookup that the tests below share. Error texts are compared word
// for word, so each test runs in English, and TearDown sets zh-CN again for what follows.
class Sending : public ::testing::Test {
 protected:
  void SetUp() override { i18n::SetLocale("en"); }
  void TearDown() override { i18n::SetLocale("zh-CN"); }

  // The message the sink received whose Message-Id is id, and its envelope.
  std::pair<std::string, json> received(const std::string& id) {
    // The position in this list is also the index handed to Envelope. The angle brackets make the
    // whole id match, so one that is only part of another isn't taken for it. With no match the
    // text is empty and the envelope null, so callers check the text.
    auto all = peers()->smtp->Messages();
    for (size_t i = 0; i < all.size(); i++) {
      if (str::Contains(all[i], "<" + id + ">")) return {all[i], json::parse(peers()->smtp->Envelope(i))};
    }
    return {"", json()};
  }
};

TEST_F(Sending, DeliversOverTLSAndFilesASeenCopy) {
  Account a = peers()->NewAccount("Ann Sender");
  OutgoingMessage m;
  // One entry holds two recipients, the first with a display name. The envelope must list them
  // separately and as bare addresses.
  m.To = {"Bob <bob@x.test>, carl@x.test"};
  m.Cc = {"dee@x.test"};
  m.Bcc = {"secret@x.test"};
  m.Subject = "季度 report";
  // SMTP ends a message with a line holding a single dot, so a client doubles a leading dot and
  // the server takes one away. Lines starting with one and with two dots show that both steps
  // cancel out, and the bare newlines must arrive as CRLF.
  m.Body = "hello\n.leading dot\n..two dots\nend";
  auto r = Send(Context::Background(), a, m);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Folder, "Sent");
  EXPECT_EQ(r->FilingError, "");
  auto [raw, env] = received(r->MessageID);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(env["from"], a.Address);
  // Recipients are expected in the order To, Cc, Bcc. The Bcc address belongs here and nowhere in
  // the message text, which the next check covers.
  EXPECT_EQ(env["rcpt"], json({"bob@x.test", "carl@x.test", "dee@x.test", "secret@x.test"}));
  EXPECT_FALSE(str::Contains(raw, "secret@x.test"));
  EXPECT_TRUE(str::Contains(raw, "\r\n.leading dot\r\n..two dots\r\n")) << "dots arrive as written";
  // PEEK matters: a plain BODY fetch sets the Seen flag itself, and the check below would then
  // pass even for a copy filed as unread.
  std::string sent = peers()->Python(a, "m.select('Sent')\nprint(m.uid('FETCH', '1:*', '(FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])'))\n");
  // Python prints the reply as a bytes literal, which doubles the backslash, so the text searched
  // for holds two of them.
  EXPECT_TRUE(str::Contains(sent, "\\\\Seen")) << sent;
  EXPECT_TRUE(str::Contains(sent, r->MessageID)) << sent;
}

// Long non-ASCII subjects and attachment names fold: every line of the
// message the sink received holds at most 76 characters (encoded words
// and RFC 2231 continuations), and the subject, the name and the bytes
// read back as sent, by Python's mail parser from the sink and by the
// client itself from the copy filed in Dovecot.
TEST_F(Sending, LongNonASCIISubjectsAndNamesFoldAndReadBack) {
  // The default policy makes the parser return decoded headers and names. Attachment bytes travel
  // as base64 because JSON can't carry arbitrary bytes.
  const char* kPython = R"PY(
import email, email.policy, json, sys, base64
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
att = [p for p in msg.iter_attachments()]
print(json.dumps({'subject': str(msg['Subject']), 'defects': [str(d) for d in msg.defects],
                  'names': [p.get_filename() for p in att],
                  'data': [base64.b64encode(p.get_payload(decode=True)).decode() for p in att]}))
)PY";
  std::string cjk;
  // The phrase has 15 characters of 3 bytes each, so eight copies make 360 bytes. The cuts below
  // at 90 and 120 bytes are multiples of 3 and end after 30 and 40 whole characters; another
  // length could split a character and make the input invalid UTF-8.
  for (int i = 0; i < 8; i++) cjk += "季度财务报告与预算审查会议纪要";
  struct Case {
    const char* what;
    std::string subject, name;
  } cases[] = {
      {"CJK", cjk, cjk + ".docx"},
      {"CJK among ASCII words", "Re: Q3 " + cjk + " (final draft, please review)", "Q3 " + cjk + " v2 final.pdf"},
      {"four-byte characters", std::string(40, 'x') + " 📎🙂📄✅ " + cjk.substr(0, 90), "📎🙂📄✅" + cjk.substr(0, 120) + ".txt"},
  };
  Account a = peers()->NewAccount();
  // The UID expected for the copy in Sent. The account is new and each round files one message, so
  // the cases read UIDs 1, 2 and 3; the Folder check before the increment stops the test if a copy
  // wasn't filed.
  uint32_t uid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data;
    // The values start 7, 38, 69 and wrap at 256. As 31 is odd, they run through all 256 byte
    // values, NUL, CR and LF among them, before repeating, so data sent without a transfer
    // encoding would not survive.
    for (int i = 0; i < 5000; i++) data += static_cast<char>(i * 31 + 7);
    OutgoingMessage m;
    m.To = {"bob@x.test"};
    m.Subject = c.subject;
    m.Body = "see the attachment";
    m.Attachments = {{c.name, data}};
    auto r = Send(Context::Background(), a, m);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->Folder, "Sent") << r->FilingError;
    uid++;
    std::string raw = received(r->MessageID).first;
    ASSERT_FALSE(raw.empty());
    // The size counts bytes without the CRLF, so the limit covers headers, the body and the
    // encoded attachment alike.
    for (const std::string& line : str::Split(raw, "\r\n")) EXPECT_LE(line.size(), 76u) << line;

    json p = json::parse(testing::python(kPython, raw));
    EXPECT_TRUE(p["defects"].empty()) << p.dump();
    EXPECT_EQ(p["subject"], c.subject);
    ASSERT_EQ(p["names"].size(), 1u);
    EXPECT_EQ(p["names"][0], c.name);
    // A failed decode turns into an empty string, which differs from the data and fails the check
    // instead of ending the test run.
    EXPECT_EQ(base64::StdDecode(p["data"][0].get<std::string>()).value_or(""), data);

    auto copy = mail::Read(Context::Background(), a, "Sent", uid, false);
    ASSERT_TRUE(copy.ok()) << copy.error().Message();
    EXPECT_EQ(copy->Subject, c.subject);
    ASSERT_EQ(copy->Attachments.size(), 1u);
    EXPECT_EQ(copy->Attachments[0].Name, c.name);
    // Attachments are numbered from 1 here, so this fetches the entry found at index 0 above.
    auto got = FetchAttachment(Context::Background(), a, "Sent", uid, 1);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->data, data);
  }
}

TEST_F(Sending, OnlyBccRecipients) {
  Account a = peers()->NewAccount();
  OutgoingMessage m;
  // The separator is the full-width semicolon of Chinese keyboards, which must split addresses as
  // the ASCII one does.
  m.Bcc = {"hidden1@x.test；hidden2@x.test"};
  m.Subject = "bcc only";
  m.Body = "b";
  auto r = Send(Context::Background(), a, m);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto [raw, env] = received(r->MessageID);
  EXPECT_EQ(env["rcpt"], json({"hidden1@x.test", "hidden2@x.test"}));
  // The leading CRLF ties the match to the start of a line. Without visible recipients the headers
  // are to be left out, not written empty.
  EXPECT_FALSE(str::Contains(raw, "\r\nTo:"));
  EXPECT_FALSE(str::Contains(raw, "\r\nCc:"));
  EXPECT_FALSE(str::Contains(raw, "hidden"));
}

TEST_F(Sending, STARTTLSIsRequiredBeforeThePassword) {
  Account a = peers()->NewAccount();
  a.SMTPHost = peers()->ip;
  a.SMTPPort = peers()->smtp->startTLSPort();
  // testSMTP returns an Error that is false on success, so this expects the login over STARTTLS to
  // work.
  EXPECT_FALSE(testSMTP(Context::Background(), a)) << "STARTTLS listener";

  // This listener offers no STARTTLS, so the client has to give up before it logs in.
  a.SMTPPort = peers()->smtp->plainPort();
  Error e = testSMTP(Context::Background(), a);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "The outgoing mail server " + peers()->ip + ":" + std::to_string(a.SMTPPort) +
                             " doesn't support encryption; the password won't be sent in plain text");
  // The log is searched for the port followed by a space, so that port 2525, say, isn't found
  // inside 25250.
  EXPECT_FALSE(str::Contains(peers()->smtp->AuthLog(), std::to_string(a.SMTPPort) + " "))
      << "no AUTH on a plain connection";
}

// An SMTP server of the test's own that follows a script after STARTTLS:
// "long-ehlo" answers EHLO with more lines than a reply may have, "quiet"
// answers EHLO and then nothing.
const std::string kScriptedSMTP = fake::PythonServer(R"PY(
mode = args[0]
def serve(c):
    f = c.makefile("rwb")
    def send(b):
        f.write(b)
        f.flush()
    send(b"220 scripted ready\r\n")
    secure = False
    try:
        while True:
            line = f.readline()
            if not line:
                return
            verb = line.split(b" ")[0].strip().upper()
            if verb == b"EHLO" and not secure:
                send(b"250-scripted\r\n250 STARTTLS\r\n")
            elif verb == b"STARTTLS":
                send(b"220 go ahead\r\n")
                c = ctx.wrap_socket(c, server_side=True)
                f = c.makefile("rwb")
                secure = True
            elif verb == b"EHLO" and mode == "long-ehlo":
                send(b"250-scripted\r\n" + b"250-X-FILLER\r\n" * 5000 + b"250 AUTH PLAIN\r\n")
            elif verb == b"EHLO":
                send(b"250-scripted\r\n250 AUTH PLAIN\r\n")
            elif mode == "quiet":
                threading.Event().wait()
            else:
                send(b"250 ok\r\n")
    except (OSError, ssl.SSLError):
        pass
    finally:
        c.close()
)PY");

// What goes wrong after STARTTLS is told for what it is: an over-long reply
// to EHLO is named as that reply, not as a failed handshake, and a server
// that goes quiet ends the call when its time is up, saying so.
TEST_F(Sending, WhatFailsAfterSTARTTLSIsNamed) {
  struct Case {
    // The mode is handed to the script as its argument; says is how the error text must end.
    std::string mode, says;
    bool timed;  // the call has a short time limit
  } cases[] = {
      {"long-ehlo",
       "The encrypted connection to the outgoing mail server was set up, but the server's reply "
       "was "
       "invalid: reply to EHLO: more than 1000 lines",
       false},
      {"quiet", "The mail server stopped answering within the time limit", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The script's mode is fixed when it starts, so each case runs a server of its own on a fresh
    // port.
    int port = fake::FreePort();
    // The script sees the mode as args[0], so the certificate, key and port before it are taken by
    // the wrapper that PythonServer puts around it.
    auto server =
        fake::Process::Start({"/usr/bin/python3", "-c", kScriptedSMTP, peers()->server.cert,
                              peers()->server.key, std::to_string(port), c.mode},
                             "/dev/null");
    ASSERT_TRUE(server && fake::WaitForPort(port, 60000));
    Account a = peers()->NewAccount();
    a.SMTPHost = "localhost";
    a.SMTPPort = port;
    // The quiet server must run into the limit, so its time is short. The long reply has 5002
    // lines and must fail on the limit of 1000 lines, so its time is generous enough that a slow
    // machine doesn't turn it into a timeout.
    auto [ctx, cancel] = WithTimeout(
        Context::Background(), c.timed ? std::chrono::milliseconds(500) : std::chrono::minutes(2));
    Error e = testSMTP(ctx, a);
    cancel();
    ASSERT_TRUE(e);
    EXPECT_TRUE(str::HasSuffix(e.Message(), c.says)) << e.Message();
    EXPECT_FALSE(str::Contains(e.Message(), "TLS handshake")) << e.Message();
    // Checks both ways: the quiet case must carry DeadlineExceeded, and the long reply must not.
    EXPECT_EQ(e.Is(DeadlineExceeded()), c.timed) << e.Message();
  }
}

TEST_F(Sending, RecipientsAreCheckedBeforeAnyConnection) {
  Account a = peers()->NewAccount();
  // Names under .invalid never resolve, so a connection attempt would give a different error.
  // Getting the address error shows that the check came first, and that one bad address stops the
  // good one too.
  a.SMTPHost = "smtp.nowhere.invalid";
  OutgoingMessage m;
  m.To = {"ok@x.test, bad address"};
  auto r = Send(Context::Background(), a, m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Invalid recipient address: \"bad address\"");
  // Splitting leaves only blanks, which don't count as recipients or as bad addresses.
  m.To = {" ; "};
  EXPECT_EQ(Send(Context::Background(), a, m).error().Message(), "No recipients");
}

TEST_F(Sending, ProvidersThatFileThemselvesGetNoCopy) {
  Account a = peers()->NewAccount();
  a.SMTPHost = "smtp-mail.outlook.com";  // resolves to the sink
  a.IMAPHost = "imap.nowhere.invalid";   // would fail if it were used
  OutgoingMessage m;
  m.To = {"x@x.test"};
  m.Subject = "self-filed";
  auto r = Send(Context::Background(), a, m);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // With no copy due, both fields stay empty; a folder lookup would have failed on the IMAP host
  // above and filled FilingError.
  EXPECT_EQ(r->Folder, "");
  EXPECT_EQ(r->FilingError, "");
}

TEST_F(Sending, AFailedCopyStillSends) {
  Account a = peers()->NewAccount();
  a.IMAPHost = "imap.nowhere.invalid";
  OutgoingMessage m;
  m.To = {"x@x.test"};
  m.Subject = "not filed";
  auto r = Send(Context::Background(), a, m);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Folder, "");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  // What follows the prefix is the cause, whose wording may differ between systems.
  EXPECT_EQ(r->FilingError.rfind("Can't connect to the incoming mail server imap.nowhere.invalid:993: ", 0), 0u)
      << r->FilingError;
  EXPECT_FALSE(received(r->MessageID).first.empty());
}

TEST_F(Sending, SentItemsWithoutTheSentAttribute) {
  fake::FakeIMAP f(
      [](const std::string& t, const std::string& c) -> std::string {
        if (str::HasPrefix(c, "LIST")) {
          // The empty attribute lists mean that no folder is marked as Sent, so saveSent has to go
          // by the name, here in lower case. The name must come back in the server's own spelling.
          return "* LIST () \"/\" INBOX\r\n* LIST () \"/\" \"Drafts\"\r\n* LIST () \"/\" \"sent items\"\r\n" + t +
                 " OK done\r\n";
        }
        if (str::HasPrefix(c, "APPEND")) return t + " OK [APPENDUID 1 1] done\r\n";
        return "";
      },
      peers()->server, fake::FakeIMAP::Options{"127.0.0.1", 0, false, false});
  Account a;
  a.Address = "x@mail.test";
  a.Username = a.Address;
  a.Password = "pw";
  a.IMAPHost = "localhost";
  a.IMAPPort = f.port();
  auto folder = saveSent(Context::Background(), a, "Subject: s\r\n\r\nbody\r\n");
  ASSERT_TRUE(folder.ok()) << folder.error().Message();
  EXPECT_EQ(*folder, "sent items");
  bool appended = false;
  for (const auto& c : f.Commands()) {
    // In APPEND the flags are followed by an optional date in quotes, so the last quote checks
    // that a date is sent as well.
    if (str::HasPrefix(c, "APPEND \"sent items\" (\\Seen) \"")) {
      appended = true;
      // The literal's length counts bytes: 10 for the header, 2 for its CRLF, 2 for the blank
      // line, 4 for the body and 2 for the last CRLF make 20.
      EXPECT_TRUE(str::Contains(c, "{20}\r\nSubject: s\r\n\r\nbody\r\n")) << c;
    }
  }
  EXPECT_TRUE(appended);
}

}  // namespace
}  // namespace norvel::mail

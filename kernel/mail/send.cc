// Sending over SMTP: recipients, message composition, delivery and the copy
// filed into Sent.
#include <cctype>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>

#include "base/base64.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "mail/internal.h"

namespace norvel::mail {

namespace {

constexpr Duration kConnectTimeout = std::chrono::seconds(20);
// Set once, right after dialing, as the deadline on the connection; greeting, login and message
// transfer all draw on it.
constexpr Duration kConversation = std::chrono::seconds(120);
// Lines of one reply at most.
constexpr int kReplyLines = 1000;

// Digits come out lowest first, so the string is reversed at the end: 71 gives "Z", then "1", and
// returns "1Z". Zero needs its own case because the loop would leave an empty string.
std::string base36(uint64_t v) {
  const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out += digits[v % 36];
    v /= 36;
  }
  return std::string(out.rbegin(), out.rend());
}

// A reply of the server: its code and its lines joined by line feeds.
struct Reply {
  int code = 0;
  std::string text;
  std::string message() const { return str::Sprintf("%03d %s", code, text.c_str()); }
};

// Attached by expect() to a reply that was read but had the wrong first digit. Its presence is how
// cmd() and hello() tell a refusal by the server from a connection or parsing failure.
struct SMTPError : ErrorDetail {
  int code;
  explicit SMTPError(int c) : code(c) {}
};

class smtpClient_ {
 public:
  std::unique_ptr<Conn> conn;
  // Declared after conn so that it is destroyed before the connection it was registered on.
  Registration watch;
  std::set<std::string> ext;  // EHLO keywords, upper case
  std::string authMechs;

  // Collects lines until one has no "-" after its code: "250-SIZE" continues, while "250 OK" or a
  // bare "250" ends the reply. Every line must carry the same code, and the line limit stops a
  // reply that never ends.
  Result<Reply> read() {
    Reply r;
    for (int lines = 0; lines < kReplyLines; lines++) {
      NORVEL_ASSIGN_OR_RETURN(std::string line, conn->ReadLine(64 * 1024));
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2]))) {
        return Error::New("short response: " + line);
      }
      int code = std::stoi(line.substr(0, 3));
      if (r.code != 0 && code != r.code) return Error::New("mismatched response code: " + line);
      r.code = code;
      std::string text = line.size() > 4 ? line.substr(4) : "";
      // Testing the line count as well as the text keeps an empty first line in its place. hello()
      // depends on this, since it skips exactly one line before it looks for keywords.
      if (!r.text.empty() || lines > 0) r.text += "\n";
      r.text += text;
      if (line.size() < 4 || line[3] != '-') return r;
    }
    return Error::New("more than " + std::to_string(kReplyLines) + " lines");
  }
  // Sends one command line and reads the reply; a reply whose first digit is
  // not want fails with the reply's text, one that could not be read names
  // the command it answers.
  Result<Reply> cmd(std::string_view line, int want) {
    // A line break inside an address would end the command early, and the server would read the
    // rest as a further command.
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return Error::New("smtp: a line must not contain CR or LF");
    }
    NORVEL_RETURN_IF_ERROR(conn->Write(std::string(line) + "\r\n"));
    Result<Reply> r = expect(want);
    // A refusal already carries the server's own words and is passed on unchanged, so callers can
    // still find the SMTPError detail.
    if (r.ok() || r.error().As<SMTPError>() != nullptr) return r;
    // The verb alone: what follows it may be a password.
    return Error::Wrap("reply to " + std::string(line.substr(0, line.find(' '))) + ": ", r.error());
  }
  Result<Reply> expect(int want) {
    NORVEL_ASSIGN_OR_RETURN(Reply r, read());
    // Only the hundreds digit counts: with want 2, both 235 and 250 pass, while 354 fails.
    if (r.code / 100 != want) return Error::WithDetail(r.message(), std::make_shared<SMTPError>(r.code));
    return r;
  }
  Error hello() {
    auto r = cmd("EHLO localhost", 2);
    if (!r.ok()) {
      // Only a refusal leaves the conversation where HELO can follow.
      if (r.error().As<SMTPError>() == nullptr) return r.error();
      auto h = cmd("HELO localhost", 2);
      if (!h.ok()) return h.error();
      // HELO announces no extensions, so entries from an earlier EHLO must not survive.
      ext.clear();
      return Error();
    }
    ext.clear();
    std::vector<std::string> lines = str::Split(r->text, "\n");
    for (size_t i = 1; i < lines.size(); i++) {
      std::vector<std::string> words = str::Fields(lines[i]);
      if (words.empty()) continue;
      std::string key = str::ToUpperASCII(words[0]);
      ext.insert(key);
      if (key == "AUTH") authMechs = str::ToUpperASCII(lines[i]);
    }
    return Error();
  }
};

// The client of an open conversation; release() ends it.
struct SMTP {
  std::unique_ptr<smtpClient_> c;
  // Safe to call twice, and does nothing once the client has been moved out. The watch is stopped
  // before the connection it refers to is aborted and destroyed.
  void release() {
    if (!c) return;
    c->watch.Stop();
    c->conn->Abort();
    c.reset();
  }
  ~SMTP() { release(); }
};

// Dials, encrypts and logs in, and returns a client ready for MAIL FROM. Port 465 speaks TLS from
// the first byte; any other port must offer STARTTLS, or the function gives up before the password
// is sent.
Result<std::unique_ptr<smtpClient_>> smtpClientAt(const Context& ctx, const Account& a, const std::string& host) {
  std::string address = hostPort(host, a.SMTPPort);
  bool implicitTLS = a.SMTPPort == 465;
  auto conn = Conn::Dial(ctx, host, a.SMTPPort, implicitTLS, kConnectTimeout);
  if (!conn.ok()) return wrapErr(i18n::D("连不上发信服务器 {address}", {"address", address}), conn.error());
  auto c = std::make_unique<smtpClient_>();
  c->conn = std::move(conn).value();
  Conn* raw = c->conn.get();
  c->watch = raw->AbortWhenDone(ctx);
  c->conn->SetDeadline(Clock::now() + kConversation);
  // From here on each early return closes the connection through the guard; only the final move
  // hands the client to the caller.
  SMTP guard{std::move(c)};
  auto greet = guard.c->expect(2);
  // expect(2) lets any 2xx through, but a greeting has to be exactly 220.
  if (!greet.ok() || greet->code != 220) {
    Error cause = greet.ok() ? Error::New(greet->message()) : greet.error();
    return wrapErr(i18n::D("发信服务器 {address} 没有正常应答", {"address", address}), cause);
  }
  if (Error e = guard.c->hello()) return wrapErr(i18n::D("发信服务器握手失败"), e);
  if (!implicitTLS) {
    if (!guard.c->ext.count("STARTTLS")) {
      return i18n::E("发信服务器 {address} 不支持加密连接，不能在明文上发密码", {"address", address});
    }
    Error tls;
    auto r = guard.c->cmd("STARTTLS", 2);
    if (!r.ok()) tls = r.error();
    if (!tls) tls = guard.c->conn->StartTLS(ctx, kConnectTimeout);
    if (tls) return wrapErr(i18n::D("发信服务器加密握手失败"), tls);
    // What was announced before encryption no longer counts, so the server is asked again. Servers
    // may also offer AUTH only at this point.
    if (Error e = guard.c->hello()) {
      return wrapErr(i18n::D("加密连接已建立，发信服务器的回答却不对"), e);
    }
  }
  Error auth;
  if (!guard.c->ext.count("AUTH")) {
    auth = Error::New("smtp: server doesn't support AUTH");
  } else {
    // PLAIN takes an empty identity, the user name and the password, separated by NUL bytes: "u"
    // and "p" give "AHUAcA==". The explicit length 1 is needed because "\0" as a plain C string
    // would be empty.
    std::string token = base64::StdEncode(std::string("\0", 1) + a.Username + std::string("\0", 1) + a.Password);
    auto r = guard.c->cmd("AUTH PLAIN " + token, 2);
    if (!r.ok()) auth = r.error();
  }
  // A reply that never came is no refusal of the password.
  if (auth.Is(DeadlineExceeded())) {
    return wrapErr(i18n::D("发信服务器 {address} 没有正常应答", {"address", address}), auth);
  }
  if (auth) {
    // The hint is built for the host actually dialed, which differs from a.SMTPHost when
    // smtpClient() retries under another name.
    Account shown = a;
    shown.SMTPHost = host;
    return i18n::E("发信服务器拒绝登录（{error}）。{hint}", {"error", auth.Message(), "hint", hint(shown)});
  }
  return std::move(guard.c);
}

// Tries the configured host, then once more under the name certHost() draws from the error, if
// that is a different one. Only a successful retry changes a.SMTPHost; if it fails too, the first
// error is returned because it concerns the host the account names.
Result<std::unique_ptr<smtpClient_>> smtpClient(const Context& ctx, Account& a) {
  auto c = smtpClientAt(ctx, a, a.SMTPHost);
  if (c.ok()) return c;
  std::string other = certHost(c.error(), a.SMTPHost);
  if (!other.empty() && other != a.SMTPHost) {
    auto retry = smtpClientAt(ctx, a, other);
    if (retry.ok()) {
      a.SMTPHost = other;
      return retry;
    }
  }
  return c;
}

// The message with every line that starts with "." doubled there, ended by
// CRLF "." CRLF.
std::string dotStuffed(std::string_view m) {
  std::string out;
  out.reserve(m.size() + m.size() / 64 + 8);
  bool lineStart = true;
  for (char ch : m) {
    if (lineStart && ch == '.') out += '.';
    out += ch;
    // A bare LF also starts a new line here, so a dot after it is doubled too. "a\r\n.b" becomes
    // "a\r\n..b\r\n.\r\n".
    lineStart = ch == '\n';
  }
  // Without this check, a message already ending in CRLF would gain an empty line.
  if (!str::HasSuffix(out, "\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

// The two code points are the fullwidth comma and semicolon, as typed with a Chinese input method.
bool isSeparator(char32_t r) { return r == ',' || r == ';' || r == 0xFF0C || r == 0xFF1B; }

std::string addressList(const std::vector<ParsedAddress>& list) {
  std::vector<std::string> parts;
  for (const auto& a : list) parts.push_back(formatAddress(a));
  return str::Join(parts, ", ");
}

}  // namespace

// --- recipients ------------------------------------------------------------------

std::vector<std::string> splitRecipients(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  auto push = [&] {
    std::string_view t = str::TrimSpace(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t r = utf8::Decode(text, &i);
    if (r == '"') quoted = !quoted;
    if (!quoted && isSeparator(r)) {
      push();
      continue;
    }
    // Copies the source bytes of the character rather than encoding it again.
    cur.append(text.substr(start, i - start));
  }
  push();
  return out;
}

// Stops at the first piece that does not parse. Blank entries add nothing, so the result can be
// empty without an error; Send() checks for that.
Result<std::vector<ParsedAddress>> ParseRecipients(const std::vector<std::string>& entries) {
  std::vector<ParsedAddress> out;
  for (const std::string& entry : entries) {
    for (const std::string& piece : splitRecipients(entry)) {
      auto a = parseAddress(piece);
      if (!a.ok()) return i18n::E("收件地址不对：{address}", {"address", str::Quote(piece)});
      out.push_back(std::move(a).value());
    }
  }
  return out;
}

// --- composition -------------------------------------------------------------------

std::string attachmentType(std::string_view name) {
  size_t dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: "a.b/c" has no extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},     {".css", "text/css"},         {".gif", "image/gif"},
      {".htm", "text/html"},       {".html", "text/html"},       {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},      {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".json", "application/json"}, {".pdf", "application/pdf"}, {".png", "image/png"},
      {".svg", "image/svg+xml"},   {".wasm", "application/wasm"}, {".webp", "image/webp"},
      {".xml", "text/xml"}};
  // Only the last extension counts, in any letter case: "X.PDF" matches ".pdf", while "x.tar.gz"
  // looks up ".gz" and gets the default.
  std::string ext = str::ToLowerASCII(name.substr(dot));
  for (auto& [e, t] : kTypes) {
    if (ext == e) return std::string(str::Cut(t, ";").before);
  }
  return "application/octet-stream";
}

// Builds the headers and a quoted-printable text body, wrapped in multipart/mixed only if there
// are attachments. It is not given the Bcc list, so those recipients stay out of the headers and
// exist only in the envelope.
Result<Composed> compose(const Account& a, const std::vector<ParsedAddress>& to,
                         const std::vector<ParsedAddress>& cc, const OutgoingMessage& m) {
  Composed out;
  uint64_t random = 0;
  std::string boundary;
  try {
    std::string r = ids::RandomBytes(8);
    for (unsigned char b : r) random = (random << 8) | b;
    if (!m.Attachments.empty()) boundary = ids::Hex(ids::RandomBytes(16));
  } catch (const std::exception& e) {
    return Error::New(std::string("compose: ") + e.what());
  }
  // Time plus 64 random bits keeps two messages composed at the same instant apart. The id is kept
  // without angle brackets; the header adds them.
  out.id = base36(static_cast<uint64_t>(timeutil::UnixNanos())) + "." + base36(random) + "@" + Domain(a.Address);

  std::string h;
  h += headerField("Date", formatDate(std::chrono::system_clock::now()));
  h += headerField("From", formatAddress(ParsedAddress{a.Name, a.Address}));
  if (!to.empty()) h += headerField("To", addressList(to));
  if (!cc.empty()) h += headerField("Cc", addressList(cc));
  h += headerField("Subject", encodeWords(headerText(m.Subject), true));
  h += headerField("Message-Id", "<" + out.id + ">");
  if (!m.InReplyTo.empty()) h += headerField("In-Reply-To", "<" + m.InReplyTo + ">");
  if (!m.References.empty()) {
    std::vector<std::string> refs;
    for (const auto& r : m.References) refs.push_back("<" + r + ">");
    h += headerField("References", str::Join(refs, " "));
  }
  h += "MIME-Version: 1.0\r\n";

  // Reducing to LF first matters: replacing LF directly would turn an existing "\r\n" into
  // "\r\r\n".
  std::string body = str::ReplaceAll(str::ReplaceAll(m.Body, "\r\n", "\n"), "\n", "\r\n");
  std::string& msg = out.bytes;
  if (m.Attachments.empty()) {
    msg.reserve(h.size() + body.size() * 3 / 2 + 128);
    msg = h;
    msg += "Content-Type: text/plain; charset=utf-8\r\n";
    msg += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    msg += quotedPrintable(body);
    return out;
  }
  size_t total = h.size() + body.size() * 3 / 2;
  // Only a capacity estimate; a low one costs a reallocation and changes nothing in the message.
  for (const auto& att : m.Attachments) total += att.Data.size() * 4 / 3 + att.Data.size() / 38 + 512;
  msg.reserve(total);
  msg = h;
  msg += "Content-Type: multipart/mixed; boundary=" + boundary + "\r\n\r\n";
  msg += "--" + boundary + "\r\n";
  msg += "Content-Disposition: inline\r\n";
  msg += "Content-Transfer-Encoding: quoted-printable\r\n";
  msg += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  msg += quotedPrintable(body);
  for (const auto& att : m.Attachments) {
    // The CRLF before the dashes belongs to the delimiter, not to the part before it.
    msg += "\r\n--" + boundary + "\r\n";
    msg += headerField("Content-Disposition", "attachment; " + formatParam("filename", att.Name));
    msg += "Content-Transfer-Encoding: base64\r\n";
    msg += "Content-Type: " + attachmentType(att.Name) + "\r\n\r\n";
    msg += base64Lines(att.Data);
  }
  msg += "\r\n--" + boundary + "--\r\n";
  return out;
}

// --- delivery ----------------------------------------------------------------------

Error testSMTP(const Context& ctx, Account& a) {
  auto c = smtpClient(ctx, a);
  if (!c.ok()) return c.error();
  SMTP s{std::move(c).value()};
  auto q = s.c->cmd("QUIT", 2);
  s.release();
  return q.ok() ? Error() : q.error();
}

Error deliver(const Context& ctx, Account& a, const std::vector<std::string>& recipients,
              std::string_view message) {
  auto c = smtpClient(ctx, a);
  if (!c.ok()) return c.error();
  SMTP s{std::move(c).value()};
  auto needsUTF8 = [](std::string_view t) {
    for (unsigned char ch : t) {
      if (ch >= 0x80) return true;
    }
    return false;
  };
  bool utf8Envelope = needsUTF8(a.Address);
  for (const auto& r : recipients) utf8Envelope = utf8Envelope || needsUTF8(r);
  std::string from = "MAIL FROM:<" + a.Address + ">";
  // The parameter is added only if an address has non-ASCII bytes and the server announced the
  // extension. Without the extension the command goes out plain and the server decides.
  if (utf8Envelope && s.c->ext.count("SMTPUTF8")) from += " SMTPUTF8";
  if (auto r = s.c->cmd(from, 2); !r.ok()) {
    return wrapErr(i18n::D("发信服务器不接受发件人 {address}", {"address", a.Address}), r.error());
  }
  // One refused recipient ends the delivery before DATA, so the message goes to nobody rather than
  // to some of the list.
  for (const auto& rcpt : recipients) {
    if (auto r = s.c->cmd("RCPT TO:<" + rcpt + ">", 2); !r.ok()) {
      return wrapErr(i18n::D("发信服务器不接受收件人 {address}", {"address", rcpt}), r.error());
    }
  }
  // The go-ahead for the message text is a 3xx reply, unlike the 2xx expected elsewhere.
  if (auto r = s.c->cmd("DATA", 3); !r.ok()) return wrapErr(i18n::D("发信失败"), r.error());
  if (Error e = s.c->conn->Write(dotStuffed(message))) return wrapErr(i18n::D("发信失败"), e);
  // The server has accepted the message only once this reply arrives; a completed write proves
  // nothing.
  if (auto r = s.c->expect(2); !r.ok()) return wrapErr(i18n::D("发信服务器没有收下这封信"), r.error());
  auto q = s.c->cmd("QUIT", 2);
  return q.ok() ? Error() : q.error();
}

Result<std::string> saveSent(const Context& ctx, Account& a, std::string_view message) {
  NORVEL_ASSIGN_OR_RETURN(std::unique_ptr<conn> c, connect(ctx, a));
  std::string folder = sentFolder(*c);
  if (folder.empty()) {
    close(std::move(c));
    return i18n::E("没找到「已发送」信箱");
  }
  imap::Command cmd("APPEND");
  // Marked as seen so that the user's own message does not show up as unread.
  cmd.sp().mailbox(folder).raw(" (\\Seen) ").string(internalDate(std::chrono::system_clock::now())).sp();
  cmd.literal(message);
  auto r = c->client->Run(cmd);
  // Closed before the result is examined, so success and failure both give the connection back.
  close(std::move(c));
  if (!r.ok()) return r.error();
  return folder;
}

// Recipients are parsed and the message composed before any connection is opened, so bad input
// fails without network traffic. The same bytes are then delivered and filed.
Result<SendResult> Send(const Context& ctx, const Account& in, const OutgoingMessage& m) {
  NORVEL_ASSIGN_OR_RETURN(std::vector<ParsedAddress> to, ParseRecipients(m.To));
  NORVEL_ASSIGN_OR_RETURN(std::vector<ParsedAddress> cc, ParseRecipients(m.Cc));
  NORVEL_ASSIGN_OR_RETURN(std::vector<ParsedAddress> bcc, ParseRecipients(m.Bcc));
  if (to.empty() && cc.empty() && bcc.empty()) return i18n::E("没有收件人");
  NORVEL_ASSIGN_OR_RETURN(Composed composed, compose(in, to, cc, m));
  std::vector<std::string> rcpts;
  // Duplicates are kept: an address in both To and Cc is named twice in the envelope.
  for (const auto* list : {&to, &cc, &bcc}) {
    for (const auto& p : *list) rcpts.push_back(p.Address);
  }
  // A working copy, since delivery may correct the SMTP host; the caller's account stays as it
  // was.
  Account a = in;
  NORVEL_RETURN_IF_ERROR(deliver(ctx, a, rcpts, composed.bytes));
  SendResult out;
  out.MessageID = composed.id;
  // Filing here as well would leave a second copy in the folder.
  if (savesSentItself(a)) return out;
  // The message is already out at this point, so a filing failure is reported inside the result.
  // Returned as an error, it could lead the caller to send the message again.
  auto folder = saveSent(ctx, a, composed.bytes);
  if (folder.ok()) out.Folder = *folder;
  else out.FilingError = folder.error().Message();
  return out;
}

}  // namespace norvel::mail

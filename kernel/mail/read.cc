// Reading a mailbox over IMAP: connecting, folders, summaries, messages,
// attachments and the account tests.
#include <algorithm>
#include <ctime>

#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "mail/html.h"
#include "mail/internal.h"

namespace norvel::mail {

namespace {

// Reads a mailbox over IMAP with one short-lived connection per call. Each public operation works
// on a copy of the account, logs in through connect, selects a folder, sends its UID commands one
// after another and hands the connection to close on success and failure alike. Listing goes from
// search to UIDs to summaries, while reading and attachment download fetch the body structure
// first and use its part paths to ask for single sections. UIDs mean something only inside the
// selected folder, so selectFolder has to come before any search or fetch.
constexpr Duration kConnectTimeout = std::chrono::seconds(20);

struct Mailbox {
  std::string name;
  std::vector<std::string> attrs;
  // Attribute names are compared without regard to ASCII case, so "\\noselect" from a server
  // matches "\\Noselect" here.
  bool has(std::string_view attr) const {
    for (const auto& a : attrs) {
      if (str::EqualFoldASCII(a, attr)) return true;
    }
    return false;
  }
};

// Asks for all mailboxes with an empty reference and the pattern "*", which crosses hierarchy
// levels. Names come back decoded from the wire form, ready to show or to compare.
Result<std::vector<Mailbox>> listMailboxes(conn& c) {
  std::vector<Mailbox> out;
  imap::Command cmd("LIST");
  cmd.sp().string("").sp().string("*");
  auto r = c.client->Run(cmd, [&](imap::Response& resp) -> Error {
    // A server may put other untagged responses between the LIST lines, so those are passed over
    // without an error. A LIST line holds the word, the attributes, the delimiter and the name,
    // which is why four values are required and the name is at index 3.
    if (resp.data.size() < 4 || !str::EqualFoldASCII(resp.data[0].str(), "LIST")) return Error();
    Mailbox m;
    m.attrs = imap::flagsOf(resp.data[1]);
    m.name = imap::decodeMailbox(resp.data[3].str());
    out.push_back(std::move(m));
    return Error();
  });
  if (!r.ok()) return r.error();
  return out;
}

// Builds a comma-separated set: {9, 7, 4} becomes "9,7,4". An empty vector gives an empty string,
// which is no valid set, so callers check for that first.
std::string uidSet(const std::vector<uint32_t>& uids) {
  std::string s;
  for (uint32_t u : uids) {
    if (!s.empty()) s += ',';
    s += std::to_string(u);
  }
  return s;
}

// Calls fn for each single part of the structure in pre-order, with its
// path; multiparts are entered, attached messages are leaves.
template <class F>
void walk(const imap::BodyPart& b, std::vector<int>& path, F& fn) {
  // IMAP numbers parts from 1 at each level, so the second child of the first child has path {1,
  // 2}. The one path vector is shared by the whole recursion: every push is undone after the child
  // returns, and fn must copy the path if it wants to keep it.
  if (b.multipart) {
    for (size_t i = 0; i < b.children.size(); i++) {
      path.push_back(static_cast<int>(i) + 1);
      walk(b.children[i], path, fn);
      path.pop_back();
    }
    return;
  }
  fn(b, path);
}

// Starts the walk at the root. A message that is not multipart still gets path {1}, so callers see
// a usable path in both cases; section later needs to be told about this case, because it reads
// such a body as TEXT.
template <class F>
void walkBody(const imap::BodyPart& b, F fn) {
  std::vector<int> path;
  if (!b.multipart) {
    path.push_back(1);
    fn(b, path);
    return;
  }
  walk(b, path, fn);
}

std::string trimBrackets(std::string_view s) { return std::string(str::Trim(s, "<>, \t")); }

// Picks the answer for the requested message, since a server may also send FETCH data about other
// messages. Items without a UID are skipped, and no match gives nullopt.
std::optional<imap::FetchItems> findUID(const std::vector<imap::FetchItems>& all, uint32_t uid) {
  for (const auto& f : all) {
    const imap::Value* u = f.get("UID");
    if (u && str::ParseUint(u->str()) == uid) return f;
  }
  return std::nullopt;
}

// Runs one UID FETCH and collects each response that parses as FETCH data, in the server's order.
// A UID that does not exist is no error in IMAP: the result is then just empty, and callers have
// to look for what they asked for. literalCap is passed on to the client as its limit for
// literals.
Result<std::vector<imap::FetchItems>> fetch(conn& c, const std::string& set, const std::string& items,
                                            size_t literalCap = imap::kDefaultLiteralCap) {
  std::vector<imap::FetchItems> out;
  imap::Command cmd("UID FETCH ");
  cmd.raw(set).sp().raw(items);
  auto r = c.client->Run(
      cmd,
      [&](imap::Response& resp) -> Error {
        if (auto f = imap::fetchItems(resp)) out.push_back(std::move(*f));
        return Error();
      },
      literalCap);
  if (!r.ok()) return r.error();
  return out;
}

// Collects the numbers of all SEARCH responses to the command, in the server's order and with any
// duplicates; summaries sorts and removes them.
Result<std::vector<uint32_t>> search(conn& c, imap::Command cmd) {
  std::vector<uint32_t> uids;
  auto r = c.client->Run(cmd, [&](imap::Response& resp) -> Error {
    if (resp.data.empty() || !str::EqualFoldASCII(resp.data[0].str(), "SEARCH")) return Error();
    for (size_t i = 1; i < resp.data.size(); i++) {
      // UIDs are non-zero 32-bit numbers. Anything else, such as stray brackets or a value that
      // would be cut by the cast, is dropped rather than failing the search.
      if (auto n = str::ParseUint(resp.data[i].str()); n && *n > 0 && *n <= 0xFFFFFFFFu) {
        uids.push_back(static_cast<uint32_t>(*n));
      }
    }
    return Error();
  });
  if (!r.ok()) return r.error();
  return uids;
}

// Missing FLAGS count as the flag not being set, so a message without them shows up as unread in
// summaries.
bool hasFlag(const imap::FetchItems& f, std::string_view flag) {
  const imap::Value* v = f.get("FLAGS");
  if (!v) return false;
  for (const auto& x : imap::flagsOf(*v)) {
    if (str::EqualFoldASCII(x, flag)) return true;
  }
  return false;
}

std::vector<std::string> messageIDs(std::string_view s) {
  std::vector<std::string> out;
  for (const std::string& f : str::Fields(s)) {
    std::string id = trimBrackets(f);
    if (!id.empty()) out.push_back(id);
  }
  return out;
}

}  // namespace

// --- connections ----------------------------------------------------------------

Result<std::unique_ptr<imap::Client>> dialIMAP(const Context& ctx, const std::string& host, int64_t port) {
  return imap::Client::Dial(ctx, host, port, kConnectTimeout);
}

// Dials, logs in and returns a connection that must be ended with close. The account is changed in
// place when another host name worked, so callers that want to keep the corrected host read it
// from the account afterwards.
Result<std::unique_ptr<conn>> connect(const Context& ctx, Account& a) {
  // Taken before the host can change, so error messages name the server the user entered.
  std::string address = hostPort(a.IMAPHost, a.IMAPPort);
  auto client = dialIMAP(ctx, a.IMAPHost, a.IMAPPort);
  if (!client.ok()) {
    // When the failure yields a different host name from the certificate, that name is tried once.
    // Only a successful retry replaces the host and the client; otherwise the first error stays
    // and is the one reported.
    std::string other = certHost(client.error(), a.IMAPHost);
    if (!other.empty() && other != a.IMAPHost) {
      auto retry = dialIMAP(ctx, other, a.IMAPPort);
      if (retry.ok()) {
        a.IMAPHost = other;
        client = std::move(retry);
      }
    }
  }
  if (!client.ok()) return wrapErr(i18n::D("连不上收信服务器 {address}", {"address", address}), client.error());
  auto c = std::make_unique<conn>();
  c->client = std::move(client).value();
  imap::Client* raw = c->client.get();
  // Ties the connection to the context before the login is sent, so a cancelled or expired context
  // also ends a server that never answers it.
  c->stop = raw->conn().AbortWhenDone(ctx);
  imap::Command login("LOGIN");
  login.sp().string(a.Username).sp().string(a.Password);
  auto r = c->client->Run(login);
  if (!r.ok()) {
    Error why = r.error();
    close(std::move(c));
    // A reply that never came is no refusal of the password.
    if (why.Is(DeadlineExceeded())) {
      return wrapErr(i18n::D("收信服务器 {address} 没有正常应答", {"address", address}), why);
    }
    return i18n::E("收信服务器拒绝登录（{error}）。{hint}", {"error", why.Message(), "hint", hint(a)});
  }
  // Some servers announce no capabilities on greeting or login. Without asking for them here, the
  // check for ID below would have nothing to go by.
  if (c->client->capabilities().empty()) (void)c->client->refreshCapabilities();
  // The client names itself only to servers that advertise ID. The answer is ignored, as the
  // session works without it.
  if (c->client->has("ID")) {
    imap::Command id("ID (");
    id.string("name").sp().string("Norvel").sp().string("version").sp().string("1.0").sp();
    id.string("vendor").sp().string("Norvel").raw(")");
    (void)c->client->Run(id);
  }
  return c;
}

// Ends the session and takes ownership of it; null is accepted. The context hook is stopped first,
// before the goodbye and before the client it acts on is destroyed.
void close(std::unique_ptr<conn> c) {
  if (!c) return;
  c->stop.Stop();
  // An aborted connection can carry no LOGOUT. On a live one the deadline keeps a silent server
  // from holding up the caller for more than about ten seconds, and the result is ignored because
  // the work is already done.
  if (!c->client->conn().aborted()) {
    c->client->conn().SetDeadline(Clock::now() + std::chrono::seconds(10));
    (void)c->client->Run(imap::Command("LOGOUT"));
  }
  c->client.reset();
}

// --- folders ---------------------------------------------------------------------

Error selectFolder(conn& c, std::string_view name, bool readOnly) {
  std::string folder = str::TrimSpace(name).empty() ? std::string("INBOX") : std::string(name);
  imap::Command cmd(readOnly ? "EXAMINE" : "SELECT");
  cmd.sp().mailbox(folder);
  auto r = c.client->Run(cmd);
  if (r.ok()) return Error();
  // The open has failed; the list of folders only enriches the message. If listing fails too or
  // finds nothing, the original error is reported alone.
  auto names = folders(c);
  if (!names.ok() || names->empty()) {
    return wrapErr(i18n::D("打不开信箱 {folder}", {"folder", str::Quote(folder)}), r.error());
  }
  return i18n::E("打不开信箱 {folder}（{error}）。有这些信箱：{folders}",
                 {"folder", str::Quote(folder), "error", r.error().Message(), "folders",
                  str::Join(*names, i18n::D("、"))});
}

Result<std::vector<std::string>> folders(conn& c) {
  NORVEL_ASSIGN_OR_RETURN(std::vector<Mailbox> boxes, listMailboxes(c));
  std::vector<std::string> out;
  for (const auto& b : boxes) {
    // Such entries exist only as levels of the hierarchy and cannot be opened, so they are not
    // offered.
    if (!b.has("\\Noselect")) out.push_back(b.name);
  }
  return out;
}

// Finds the folder for sent mail, or returns an empty string when listing fails or nothing fits.
// The server's own \\Sent mark wins over every name.
std::string sentFolder(conn& c) {
  auto boxes = listMailboxes(c);
  if (!boxes.ok()) return "";
  for (const auto& b : *boxes) {
    if (b.has("\\Sent")) return b.name;
  }
  // The outer loop runs over the candidates, so their order decides and not the server's: with
  // both "Sent" and "Sent Messages" present, "Sent Messages" is chosen.
  for (const char* candidate : {"Sent Messages", "Sent", "Sent Items", "已发送", "Sent Mail"}) {
    for (const auto& b : *boxes) {
      if (utf8::EqualFold(b.name, candidate)) return b.name;
    }
  }
  return "";
}

// --- tests -------------------------------------------------------------------------

TestOutcome Test(const Context& ctx, const Account& in) {
  TestOutcome out{in, Error()};
  auto c = connect(ctx, out.account);
  if (!c.ok()) {
    out.err = c.error();
    return out;
  }
  Error sel = selectFolder(**c, "INBOX", true);
  close(std::move(c).value());
  if (sel) {
    out.err = sel;
    return out;
  }
  out.err = testSMTP(ctx, out.account);
  return out;
}

// Unlike Test, checks SMTP even when IMAP failed, so both results are reported. Each side starts
// as OK and is overwritten only by an error.
std::map<std::string, ConnectionStatus> TestConnections(const Context& ctx, const Account& in) {
  std::map<std::string, ConnectionStatus> out{{"imap", {true, ""}}, {"smtp", {true, ""}}};
  Account a = in;
  auto c = connect(ctx, a);
  Error imapErr = c.ok() ? Error() : c.error();
  if (c.ok()) {
    imapErr = selectFolder(**c, "INBOX", true);
    close(std::move(c).value());
  }
  if (imapErr) out["imap"] = ConnectionStatus{false, imapErr.Message()};
  if (Error e = testSMTP(ctx, a)) out["smtp"] = ConnectionStatus{false, e.Message()};
  return out;
}

// --- listing -----------------------------------------------------------------------

Result<Listing> List(const Context& ctx, const Account& in, const ListOptions& opts) {
  // A limit outside 1 to 50 is replaced by 20, not clamped: 51 gives 20, and so does 0.
  int64_t limit = opts.Limit >= 1 && opts.Limit <= 50 ? opts.Limit : 20;
  Account a = in;
  NORVEL_ASSIGN_OR_RETURN(std::unique_ptr<conn> c, connect(ctx, a));
  // Every return after connecting goes through here. The argument is computed before the body
  // runs, so summaries has finished with the connection by the time it is closed.
  auto finish = [&](Result<Listing> r) {
    close(std::move(c));
    return r;
  };
  if (Error e = selectFolder(*c, opts.Folder, true)) return finish(e);
  // The base criteria.
  std::string base;
  // Each criterion brings its own leading space, so they can be joined directly behind the
  // command: " SINCE ... UNSEEN".
  if (opts.Since) base += " SINCE " + searchDate(*opts.Since);
  if (opts.UnreadOnly) base += " UNSEEN";
  std::string query(str::TrimSpace(opts.Query));
  bool filter = false;
  if (!query.empty()) {
    bool ascii = true;
    for (unsigned char ch : query) ascii = ascii && ch < 0x80;
    imap::Command cmd("UID SEARCH");
    // A query beyond ASCII must declare its charset, which a server may refuse.
    if (!ascii) cmd.raw(" CHARSET UTF-8");
    cmd.raw(base).raw(" OR FROM ").string(query).raw(" SUBJECT ").string(query);
    auto uids = search(*c, cmd);
    // An error here does not end the listing. The search is repeated below without the query, and
    // summaries then matches sender and subject itself.
    if (uids.ok()) return finish(summaries(*c, std::move(uids).value(), limit, nullptr));
    filter = true;
  }
  imap::Command cmd("UID SEARCH");
  // SEARCH needs at least one key, so ALL stands in when there are no criteria.
  cmd.raw(base.empty() ? std::string(" ALL") : base);
  auto uids = search(*c, cmd);
  if (!uids.ok()) return finish(wrapErr(i18n::D("查信失败"), uids.error()));
  std::string lowered = utf8::ToLower(query);
  return finish(summaries(*c, std::move(uids).value(), limit, filter ? &lowered : nullptr));
}

// Turns UIDs into a listing, newest first, as higher UIDs were added to the folder later. With a
// filter, which must already be in lower case, the query is matched here against sender and
// subject.
Result<Listing> summaries(conn& c, std::vector<uint32_t> uids, int64_t limit, const std::string* filter) {
  Listing out;
  std::sort(uids.begin(), uids.end(), std::greater<uint32_t>());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  // Counted before the cut, so 1000 hits with a limit of 20 fetch 20 messages but report a total
  // of 1000.
  int64_t total = static_cast<int64_t>(uids.size());
  // With a filter it is not yet known which messages match, so the newest 300 are fetched whatever
  // the limit. Older ones are not looked at.
  size_t take = filter ? 300 : static_cast<size_t>(limit);
  if (uids.size() > take) uids.resize(take);
  // Must come before the fetch, which cannot be sent with an empty set.
  if (uids.empty()) return out;
  // Plain BODY is the short form of the structure, without dispositions, so the attachment mark in
  // a listing rests on part types and name parameters. Neither item marks a message as seen.
  auto fetched = fetch(c, uidSet(uids), "(UID ENVELOPE FLAGS BODY)");
  if (!fetched.ok()) return wrapErr(i18n::D("取信件列表失败"), fetched.error());
  for (const auto& f : *fetched) {
    const imap::Value* u = f.get("UID");
    if (!u) continue;
    Summary s;
    s.UID = static_cast<uint32_t>(str::ParseUint(u->str()).value_or(0));
    if (const imap::Value* env = f.get("ENVELOPE")) {
      imap::Envelope e = imap::parseEnvelope(*env);
      s.Date = e.Date;
      s.From = formatAddresses(e.From);
      s.Subject = e.Subject;
    }
    s.Unread = !hasFlag(f, "\\Seen");
    s.Flagged = hasFlag(f, "\\Flagged");
    if (const imap::Value* b = f.get("BODY")) {
      if (auto body = imap::parseBody(*b)) s.Attachments = !attachmentsOf(*body).empty();
    }
    if (filter && !str::Contains(utf8::ToLower(s.From), *filter) &&
        !str::Contains(utf8::ToLower(s.Subject), *filter)) {
      continue;
    }
    out.items.push_back(std::move(s));
  }
  // Servers may answer in any order, whatever the order of the set, so the order is restored
  // before the cut to the limit.
  std::sort(out.items.begin(), out.items.end(), [](const Summary& x, const Summary& y) { return x.UID > y.UID; });
  // With a filter the total is the number of matches among the fetched messages, taken before the
  // cut below.
  out.total = filter ? static_cast<int64_t>(out.items.size()) : total;
  if (out.items.size() > static_cast<size_t>(limit)) out.items.resize(static_cast<size_t>(limit));
  return out;
}

// --- reading -----------------------------------------------------------------------

Result<Message> Read(const Context& ctx, const Account& in, std::string_view folder, uint32_t uid,
                     bool markSeen) {
  Account a = in;
  NORVEL_ASSIGN_OR_RETURN(std::unique_ptr<conn> c, connect(ctx, a));
  std::string f = str::TrimSpace(folder).empty() ? std::string("INBOX") : std::string(folder);
  // The folder is writable only if the message is to be marked as seen.
  Error sel = selectFolder(*c, f, !markSeen);
  // read may return early on errors; keeping it a separate call lets close run in each case.
  Result<Message> r = sel ? Result<Message>(sel) : read(*c, f, uid, markSeen);
  close(std::move(c));
  return r;
}

Result<Message> read(conn& c, std::string_view folder, uint32_t uid, bool markSeen) {
  // PEEK leaves the seen flag alone. References is asked for separately because the envelope does
  // not contain it.
  auto fetched = fetch(c, std::to_string(uid), "(UID ENVELOPE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (References)])");
  if (!fetched.ok()) return wrapErr(i18n::D("读信失败"), fetched.error());
  auto f = findUID(*fetched, uid);
  const imap::Value* env = f ? f->get("ENVELOPE") : nullptr;
  // A UID that is not in the folder yields a successful but empty answer, so the missing envelope
  // is what shows it.
  if (!env) {
    return i18n::E("信箱 {folder} 里没有编号 {uid} 的信（编号来自 email_list，换了信箱要重新列）",
                   {"folder", folder, "uid", uid});
  }
  imap::Envelope e = imap::parseEnvelope(*env);
  Message m;
  m.UID = uid;
  m.Folder = std::string(folder);
  m.Date = e.Date;
  m.From = e.From;
  m.ReplyTo = e.ReplyTo;
  m.To = e.To;
  m.Cc = e.Cc;
  m.Subject = e.Subject;
  m.MessageID = trimBrackets(e.MessageID);
  m.InReplyTo = messageIDs(e.InReplyTo);
  for (const auto& [name, v] : f->items) {
    // Matched by prefix, as the rest of the item name repeats the field list in the server's own
    // spelling.
    if (str::HasPrefix(name, "BODY[HEADER.FIELDS")) {
      m.References = parseReferences(v.str());
      break;
    }
  }
  if (const imap::Value* bs = f->get("BODYSTRUCTURE")) {
    if (auto body = imap::parseBody(*bs)) {
      m.Attachments = attachmentsOf(*body);
      NORVEL_ASSIGN_OR_RETURN(BodyText t, bodyText(c, uid, *body));
      m.Text = std::move(t.text);
      m.Truncated = t.truncated;
    }
  }
  // Done last, so a message whose body could not be fetched stays unread. If the store itself
  // fails, the message is still returned.
  if (markSeen) {
    imap::Command store("UID STORE ");
    store.raw(std::to_string(uid)).raw(" +FLAGS.SILENT (\\Seen)");
    (void)c.client->Run(store);
  }
  return m;
}

// Chooses the first text/plain part that is no attachment, else the first such text/html part
// converted to text. With neither, as in a message that is only a PDF, the text is empty and no
// further fetch is made.
Result<BodyText> bodyText(conn& c, uint32_t uid, const imap::BodyPart& body) {
  std::optional<std::pair<imap::BodyPart, std::vector<int>>> plain, html;
  walkBody(body, [&](const imap::BodyPart& p, const std::vector<int>& path) {
    if (isAttachment(p)) return;
    std::string t = p.mediaType();
    if (t == "text/plain" && !plain) plain.emplace(p, path);
    if (t == "text/html" && !html) html.emplace(p, path);
  });
  auto& pick = plain ? plain : html;
  if (!pick) return BodyText{};
  // The limit applies to the bytes as transferred, before the transfer encoding and charset are
  // decoded.
  NORVEL_ASSIGN_OR_RETURN(Section s, section(c, uid, pick->second, !body.multipart, kMaxBodyText));
  std::string text = decodePart(s.bytes, pick->first.encoding, paramValue(pick->first.params, "charset"));
  if (!plain) text = HTMLToText(text);
  return BodyText{std::string(str::TrimSpace(text)), s.truncated};
}

// Fetches the raw, still encoded bytes of one part without marking the message as seen. Path {2,
// 1} becomes "BODY.PEEK[2.1]", and a message with a single part is read as TEXT. A limit of 0 asks
// for the whole part under the default literal cap.
Result<Section> section(conn& c, uint32_t uid, const std::vector<int>& path, bool singlePart, size_t limit) {
  std::string sec;
  if (singlePart) {
    sec = "TEXT";
  } else {
    for (int n : path) {
      if (!sec.empty()) sec += '.';
      sec += std::to_string(n);
    }
  }
  std::string item = "BODY.PEEK[" + sec + "]";
  size_t cap = imap::kDefaultLiteralCap;
  if (limit > 0) {
    // One byte more than the limit is requested, so a part of exactly limit bytes can be told from
    // a longer one. The literal cap is set to match, so a server that ignores the range and sends
    // more is not read to the end.
    item += "<0." + std::to_string(limit + 1) + ">";
    cap = limit + 1;
  }
  auto fetched = fetch(c, std::to_string(uid), "(UID " + item + ")", cap);
  if (!fetched.ok()) return wrapErr(i18n::D("取信件内容失败"), fetched.error());
  auto f = findUID(*fetched, uid);
  if (!f) return i18n::E("取信件内容失败：服务器没有返回");
  Section out;
  // The answer drops PEEK and adds the range's start, as in "BODY[3]<0>", hence the prefix match.
  // The closing bracket in the key keeps "BODY[1]" from matching "BODY[1.2]".
  std::string key = "BODY[" + sec + "]";
  for (const auto& [name, v] : f->items) {
    if (str::HasPrefix(name, key)) {
      out.bytes = v.str();
      break;
    }
  }
  if (limit > 0 && out.bytes.size() > limit) {
    out.bytes.resize(limit);
    out.truncated = true;
  }
  return out;
}

// Downloads one attachment by its number, counted from 1 in the order that attachmentsOf gives.
// Read numbers them with the same function, so an index from there fits here.
Result<Fetched> FetchAttachment(const Context& ctx, const Account& in, std::string_view folder,
                                uint32_t uid, int64_t index) {
  Account a = in;
  NORVEL_ASSIGN_OR_RETURN(std::unique_ptr<conn> c, connect(ctx, a));
  std::string f = str::TrimSpace(folder).empty() ? std::string("INBOX") : std::string(folder);
  // The steps sit in a lambda so that its many early returns all lead to the single close below.
  auto run = [&]() -> Result<Fetched> {
    NORVEL_RETURN_IF_ERROR(selectFolder(*c, f, true));
    auto fetched = fetch(*c, std::to_string(uid), "(UID BODYSTRUCTURE)");
    if (!fetched.ok()) return wrapErr(i18n::D("读信失败"), fetched.error());
    auto item = findUID(*fetched, uid);
    const imap::Value* bs = item ? item->get("BODYSTRUCTURE") : nullptr;
    std::optional<imap::BodyPart> body = bs ? imap::parseBody(*bs) : std::nullopt;
    if (!body) return i18n::E("信箱 {folder} 里没有编号 {uid} 的信", {"folder", f, "uid", uid});
    std::vector<Attachment> all = attachmentsOf(*body);
    if (index < 1 || index > static_cast<int64_t>(all.size())) {
      return i18n::E("这封信有 {count} 个附件，没有第 {index} 个", {"count", all.size(), "index", index});
    }
    Attachment att = all[static_cast<size_t>(index - 1)];
    auto tooLarge = [&](uint64_t size) {
      // Sizes are those of the encoded part. Base64 turns 3 bytes into 4, so 34952534 encoded
      // bytes are shown as about 26214400, which is 25.0 MB.
      return i18n::E("附件 {name} 太大（约 {size}），超过 {limit} 不下载",
                     {"name", att.Name, "size", humanSize(size * 3 / 4), "limit", humanSize(26214400)});
    };
    if (att.Size > kMaxAttachmentSize) return tooLarge(att.Size);
    // The server's size is only a claim: read no more than the limit allows.
    NORVEL_ASSIGN_OR_RETURN(Section s, section(*c, uid, att.part, !body->multipart, kMaxAttachmentSize));
    // The extra byte arrived, so the part is larger than the server claimed. Its true size is
    // unknown, and the message uses the smallest size over the limit.
    if (s.truncated) return tooLarge(uint64_t(kMaxAttachmentSize) + 1);
    return Fetched{att, decodeTransfer(s.bytes, att.enc)};
  };
  Result<Fetched> r = run();
  close(std::move(c));
  return r;
}

// --- structure and formatting ---------------------------------------------------

bool isAttachment(const imap::BodyPart& p) {
  if (str::EqualFoldASCII(p.disposition, "attachment")) return true;
  std::string t = p.mediaType();
  if (t == "message/rfc822") return true;
  if (!str::HasPrefix(t, "text/") && !str::HasPrefix(t, "multipart/")) return true;
  if (!paramValue(p.dispositionParams, "filename").empty()) return true;
  return !paramValue(p.params, "name").empty();
}

// Lists attachments in structure order, each with the path and encoding needed to fetch it later.
// An attached message is one entry, and the files inside it are not listed.
std::vector<Attachment> attachmentsOf(const imap::BodyPart& body) {
  std::vector<Attachment> out;
  walkBody(body, [&](const imap::BodyPart& p, const std::vector<int>& path) {
    if (!isAttachment(p)) return;
    Attachment a;
    a.Index = static_cast<int64_t>(out.size()) + 1;
    // The disposition's file name comes first, then the type's name parameter. Parts with neither
    // get a made-up name, with their number unless they are attached messages, so Name is filled
    // for nameless parts too.
    a.Name = paramValue(p.dispositionParams, "filename");
    if (a.Name.empty()) a.Name = paramValue(p.params, "name");
    if (a.Name.empty() && p.mediaType() == "message/rfc822") a.Name = i18n::D("转发的邮件.eml");
    if (a.Name.empty()) a.Name = i18n::D("附件{n}", {"n", a.Index});
    a.Type = p.mediaType();
    a.Size = p.size;
    a.enc = p.encoding;
    a.part = path;
    out.push_back(std::move(a));
  });
  return out;
}

std::vector<std::string> parseReferences(std::string_view header) {
  // The fetched header block starts with its field name, which is cut off at the first colon. Text
  // without a colon is taken as the bare value.
  auto cut = str::Cut(header, ":");
  return messageIDs(cut.found ? cut.after : header);
}

std::string formatAddresses(const std::vector<Address>& list) {
  std::vector<std::string> parts;
  for (const Address& a : list) {
    std::string email = !a.Mailbox.empty() && !a.Host.empty() ? a.Mailbox + "@" + a.Host : "";
    std::string entry;
    if (email.empty()) entry = a.Name;
    else if (a.Name.empty() || a.Name == email) entry = email;
    else entry = a.Name + " <" + email + ">";
    if (!entry.empty()) parts.push_back(std::move(entry));
  }
  return str::Join(parts, ", ");
}

// Megabytes get one decimal, kilobytes are rounded down: 1572864 gives "1.5 MB" and 2047 gives "1
// KB".
std::string humanSize(uint64_t n) {
  if (n >= 1048576) return str::Sprintf("%.1f MB", static_cast<double>(n) / 1048576.0);
  if (n >= 1024) return str::Sprintf("%d KB", static_cast<int>(n / 1024));
  return i18n::D("{bytes} 字节", {"bytes", n});
}

}  // namespace norvel::mail

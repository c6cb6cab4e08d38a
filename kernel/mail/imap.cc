/*
 * Speaks IMAP over a Conn and turns the server's answers into envelopes, body structures and
 * flags. Client::Run sends a tagged command and reads responses until one bears the same tag,
 * handing data that comes before it to onData. readResponse collects the lines and literals of a
 * response, and Tokens walks them into a tree of Values, which fetchItems, parseEnvelope,
 * parseBody and flagsOf read. One byte budget per command covers both what is read and what is
 * parsed from it. Commands share the connection's stream, so one has to end before the next
 * begins.
 */
#include "mail/imap.h"

#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"

namespace norvel::mail::imap {

namespace {

// The longest response line (outside literals) the client reads.
constexpr size_t kLineCap = 16 << 20;
// What the answers to one command may hold beyond its largest literal: room
// for any real listing, but a server cannot make the client hold without end.
constexpr size_t kAnswerSlack = 64 << 20;

// Value::str() returns a reference, so it needs a lasting string for kinds that have no text.
const std::string kEmpty;

// Tells whether s can go out in quotes: a quoted string here holds no CR, LF, NUL or 8-bit byte
// and at most 1000 bytes. The rest is sent as a literal.
bool quotable(std::string_view s) {
  if (s.size() > 1000) return false;
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0 || c >= 0x80) return false;
  }
  return true;
}

// The size of the literal that ends line ("{n}"), if it ends with one.
std::optional<uint64_t> literalAtEnd(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // Leaves out both braces: in "BODY {12}" the size is 9 and open is 5, so two digits are taken.
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  // Any number of 19 digits fits 64 bits, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Walks the text of one response: its lines and the literals between them.
class Tokens {
 public:
  // budget, when given, is what the values made may still take in memory;
  // past it the walk stops and over() says so.
  Tokens(const std::vector<std::string>& lines, const std::vector<std::string>& literals,
         size_t* budget = nullptr)
      : lines_(&lines), literals_(&literals), budget_(budget) {}

  bool over() const { return over_; }
  // The end of the current line, not of the response: literal l_ follows line l_, and only reading
  // that literal moves on to the next line. It also holds once the budget is spent, which stops
  // the loops that test it.
  bool atEnd() const { return over_ || l_ >= lines_->size() || p_ >= (*lines_)[l_].size(); }
  char peek() const { return atEnd() ? '\0' : (*lines_)[l_][p_]; }
  void skipSpaces() {
    while (!atEnd() && (*lines_)[l_][p_] == ' ') p_++;
  }
  // The rest of the current line.
  std::string rest() {
    if (l_ >= lines_->size()) return "";
    std::string r = (*lines_)[l_].substr(std::min(p_, (*lines_)[l_].size()));
    p_ = (*lines_)[l_].size();
    return r;
  }
  // Text up to the matching "]" (the "[" already consumed).
  std::string bracketed() {
    // Counts nested brackets and keeps spaces and parentheses. Without a closing bracket the text
    // ends with the line.
    std::string out;
    int depth = 1;
    while (!atEnd()) {
      char c = (*lines_)[l_][p_++];
      if (c == '[') depth++;
      if (c == ']' && --depth == 0) break;
      out += c;
    }
    return out;
  }
  bool consume(char c) {
    if (peek() != c) return false;
    p_++;
    return true;
  }

  Value value(int depth = 0) {
    // Stray characters are skipped in a loop: a line of them is as long as
    // the line limit allows.
    for (;;) {
      // item either returns a value, as it does at the end of the line, or moves forward by one
      // character, so the loop ends.
      if (std::optional<Value> v = item(depth)) return std::move(*v);
    }
  }

  // One value; none after passing one stray character.
  std::optional<Value> item(int depth) {
    std::optional<Value> v = parsed(depth);
    if (v) charge(*v);
    return v;
  }

 private:
  // A value held costs its record and its text beyond what the record holds
  // inline: a line of one-character atoms takes many times its length.
  void charge(const Value& v) {
    // Without a budget nothing is counted.
    if (budget_ == nullptr) return;
    // Spare capacity counts as well. A child is charged when parsed and again as a slot of its
    // list, so the sum errs on the high side.
    size_t cost = sizeof(Value) + (v.text.size() > 15 ? v.text.capacity() + 1 : 0) +
                  v.items.capacity() * sizeof(Value);
    if (cost > *budget_) {
      over_ = true;
      *budget_ = 0;
      return;
    }
    *budget_ -= cost;
  }

  std::optional<Value> parsed(int depth) {
    skipSpaces();
    Value v;
    if (atEnd()) return v;
    char c = peek();
    // The depth limit bounds the recursion, as a line may hold millions of "(". A deeper one is
    // passed over as a stray character.
    if (c == '(' && depth < 64) {
      p_++;
      v.kind = Value::List;
      for (;;) {
        skipSpaces();
        // A list that is not closed ends with its line and keeps the values read so far.
        if (atEnd()) break;
        if (peek() == ')') {
          p_++;
          break;
        }
        v.items.push_back(value(depth + 1));
      }
      return v;
    }
    if (c == '"') {
      p_++;
      v.kind = Value::String;
      while (!atEnd()) {
        char d = (*lines_)[l_][p_++];
        if (d == '"') break;
        // A backslash makes the next character plain text, so an escaped quote does not end the
        // string.
        if (d == '\\' && !atEnd()) d = (*lines_)[l_][p_++];
        v.text += d;
      }
      return v;
    }
    if (c == '{') {
      std::string_view line = (*lines_)[l_];
      // Taken as a literal only if "{n}" is the last thing on the line and a literal was read for
      // it; else it is parsed as an atom. The walk then goes on at the start of the next line, the
      // text that followed the literal.
      if (literalAtEnd(line.substr(p_)) && line.rfind('{') == p_ && l_ < literals_->size()) {
        v.kind = Value::String;
        v.text = (*literals_)[l_];
        l_++;
        p_ = 0;
        return v;
      }
    }
    v.kind = Value::Atom;
    while (!atEnd()) {
      char d = peek();
      if (d == ' ' || d == '(' || d == ')') break;
      p_++;
      v.text += d;
      // A section belongs to its atom, spaces and parentheses included, so BODY[HEADER.FIELDS
      // (SUBJECT)] stays one name. bracketed drops the closing bracket, which is put back here.
      if (d == '[') v.text += bracketed() + "]";
    }
    // Only a stray ")" or a "(" beyond the depth limit gets here. Stepping over it is what lets
    // value() move on.
    if (v.text.empty()) {
      p_++;
      return std::nullopt;
    }
    // Only the bare atom means no value; a quoted "NIL" returned earlier as a string.
    if (str::EqualFoldASCII(v.text, "NIL")) {
      v.kind = Value::Nil;
      v.text.clear();
    }
    return v;
  }

  const std::vector<std::string>* lines_;
  const std::vector<std::string>* literals_;
  size_t* budget_;
  bool over_ = false;
  size_t l_ = 0;
  size_t p_ = 0;
};

bool isStatus(const std::string& upper) {
  return upper == "OK" || upper == "NO" || upper == "BAD" || upper == "BYE" || upper == "PREAUTH";
}

// The message is for reading, as in "imap: NO [code] text"; the detail carries status and text
// apart, for callers that need to tell failures from each other.
Error commandError(const Response& r) {
  auto d = std::make_shared<CommandError>();
  d->status = r.status;
  d->text = r.text;
  std::string msg = "imap: " + r.status;
  if (!r.code.empty()) msg += " [" + r.code + "]";
  if (!r.text.empty()) msg += " " + r.text;
  return Error::WithDetail(std::move(msg), d);
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int b64Value(char c) {
  const char* p = std::strchr(kB64, c);
  // strchr also finds the terminating NUL, so c is tested for 0 to keep that from counting as a
  // digit.
  return c && p ? static_cast<int>(p - kB64) : -1;
}

// Gives 0 for text that is no number and for numbers above 32 bits.
uint32_t toU32(const Value& v) {
  auto n = str::ParseUint(v.str());
  return n && *n <= 0xFFFFFFFFu ? static_cast<uint32_t>(*n) : 0;
}

std::vector<Param> paramsOf(const Value& v) {
  std::vector<Param> out;
  if (!v.isList()) return out;
  // Names and values alternate; a last name without a value is left out. Only the names are
  // lowered in case.
  for (size_t i = 0; i + 1 < v.items.size(); i += 2) {
    out.push_back(Param{str::ToLowerASCII(v.items[i].str()), v.items[i + 1].str()});
  }
  return out;
}

void parseDisposition(const Value& v, BodyPart& b) {
  if (!v.isList() || v.items.empty()) return;
  b.disposition = str::ToLowerASCII(v.items[0].str());
  if (v.items.size() > 1) b.dispositionParams = paramsOf(v.items[1]);
}

std::vector<Address> addressesOf(const Value& v) {
  std::vector<Address> out;
  if (!v.isList()) return out;
  for (const Value& a : v.items) {
    if (!a.isList() || a.items.size() < 4) continue;
    // Group markers have no host.
    if (a.items[3].kind == Value::Nil) continue;
    // An address is a list of name, route, mailbox and host; the route is not used.
    out.push_back(Address{decodeWords(a.items[0].str()), a.items[2].str(), a.items[3].str()});
  }
  return out;
}

}  // namespace

const std::string& Value::str() const { return kind == Atom || kind == String ? text : kEmpty; }

Command& Command::raw(std::string_view text) {
  // Text joins the last piece unless that is a literal, since Run has to see where each literal
  // starts.
  if (pieces_.empty() || pieces_.back().literal) pieces_.push_back(Piece{});
  pieces_.back().text.append(text);
  return *this;
}

Command& Command::string(std::string_view s) {
  if (!quotable(s)) return literal(s);
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return raw(q + "\"");
}

Command& Command::mailbox(std::string_view utf8) {
  std::string name(utf8);
  if (str::EqualFoldASCII(name, "INBOX")) name = "INBOX";
  // The encoded name holds only printable ASCII, so string() quotes it unless it is longer than
  // 1000 bytes.
  return string(encodeMailbox(name));
}

Command& Command::literal(std::string_view data) {
  pieces_.push_back(Piece{std::string(data), true});
  return *this;
}

// Writes modified UTF-7: printable ASCII stands for itself, "&" becomes "&-", and other runs
// become UTF-16 in base 64 between "&" and "-". For U+00E9 the 16 bits split into 0, 14 and the
// four bits 1001, padded to 36, which gives "&AOk-".
std::string encodeMailbox(std::string_view utf8) {
  std::string out;
  std::u16string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    out += '&';
    uint32_t acc = 0;
    int bits = 0;
    for (char16_t u : pending) {
      // At most 4 bits are left over from the unit before, so 20 are in use; older bits shift out
      // of acc and the mask hides them.
      acc = (acc << 16) | u;
      bits += 16;
      while (bits >= 6) {
        bits -= 6;
        out += kB64[(acc >> bits) & 63];
      }
    }
    if (bits > 0) out += kB64[(acc << (6 - bits)) & 63];
    out += '-';
    pending.clear();
  };
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t r = utf8::Decode(utf8, &i);
    if (r >= 0x20 && r <= 0x7e) {
      flush();
      out += r == '&' ? std::string("&-") : std::string(1, static_cast<char>(r));
      continue;
    }
    if (r >= 0x10000) {
      // Characters above 0xFFFF take two units: 0x1F600 less 0x10000 is 0xF600, which gives 0xD83D
      // and 0xDE00.
      r -= 0x10000;
      pending += static_cast<char16_t>(0xD800 + (r >> 10));
      pending += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      pending += static_cast<char16_t>(r);
    }
  }
  flush();
  return out;
}

// The reverse of encodeMailbox. A name with an unclosed "&" or a character outside the alphabet is
// returned whole and undecoded, not half converted.
std::string decodeMailbox(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c != '&') {
      out += c;
      continue;
    }
    size_t end = s.find('-', i + 1);
    if (end == std::string_view::npos) return std::string(s);
    if (end == i + 1) {
      out += '&';
      i = end;
      continue;
    }
    uint32_t acc = 0;
    int bits = 0;
    std::u16string units;
    for (size_t k = i + 1; k < end; k++) {
      int v = b64Value(s[k]);
      if (v < 0) return std::string(s);
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      // Bits left after the last full unit are padding and are dropped: "AOk" holds 18 bits, of
      // which 16 make 0x00E9.
      if (bits >= 16) {
        bits -= 16;
        units += static_cast<char16_t>((acc >> bits) & 0xFFFF);
      }
    }
    for (size_t k = 0; k < units.size(); k++) {
      char32_t r = units[k];
      if (r >= 0xD800 && r < 0xDC00 && k + 1 < units.size()) {
        r = 0x10000 + ((r - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        k++;
      }
      utf8::Append(out, r);
    }
    i = end;
  }
  return out;
}

Result<std::unique_ptr<Client>> Client::Dial(const Context& ctx, const std::string& host, int64_t port,
                                             Duration timeout) {
  // One deadline spans the connection, the greeting, STARTTLS and the handshake, so a slow step
  // leaves less time for the later ones.
  TimePoint deadline = Clock::now() + timeout;
  NORVEL_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Conn::Dial(ctx, host, port, port == 993, timeout));
  std::unique_ptr<Client> c(new Client());
  c->conn_ = std::move(conn);
  c->conn_->SetDeadline(deadline);
  auto fail = [&](Error e) -> Result<std::unique_ptr<Client>> {
    return Error::WithCause("imap: " + e.Message(), e);
  };
  size_t left = kDefaultLiteralCap + kAnswerSlack;
  auto greeting = c->readResponse(kDefaultLiteralCap, &left);
  if (!greeting.ok()) return fail(greeting.error());
  if (greeting->status == "BYE") return fail(commandError(*greeting));
  if (greeting->status != "OK" && greeting->status != "PREAUTH") {
    return fail(Error::New("unexpected greeting"));
  }
  c->noteCapabilities(*greeting);
  // Every port but 993 starts plain and has to change to TLS here. If the server refuses or the
  // handshake fails, Dial fails, so no client is handed out on a plain connection.
  if (port != 993) {
    auto r = c->Run(Command("STARTTLS"));
    if (!r.ok()) return fail(r.error());
    // These were learned before encryption and no longer count. Until the server lists them again,
    // has("LITERAL+") is false and Run waits before each literal.
    c->caps_.clear();
    if (Error e = c->conn_->StartTLS(ctx, deadline - Clock::now())) return e;
  }
  // The timeout was for dialling only; later commands start without a deadline.
  c->conn_->SetDeadline(std::nullopt);
  return c;
}

std::string Client::nextTag() { return "T" + std::to_string(++tags_); }

// Capabilities come either as the code of a status response or as an untagged CAPABILITY answer.
// Each list replaces the one before, and other responses leave the set alone.
Error Client::noteCapabilities(const Response& r) {
  auto note = [&](std::string_view text) {
    caps_.clear();
    for (const std::string& w : str::Fields(text)) caps_.insert(str::ToUpperASCII(w));
  };
  if (str::HasPrefix(str::ToUpperASCII(r.code), "CAPABILITY ")) note(std::string_view(r.code).substr(11));
  if (r.status.empty() && !r.data.empty() && str::EqualFoldASCII(r.data[0].str(), "CAPABILITY")) {
    caps_.clear();
    for (size_t i = 1; i < r.data.size(); i++) caps_.insert(str::ToUpperASCII(r.data[i].str()));
  }
  return Error();
}

Error Client::refreshCapabilities() {
  auto r = Run(Command("CAPABILITY"));
  return r.ok() ? Error() : r.error();
}

Result<Response> Client::readResponse(size_t literalCap, size_t* left) {
  // Counts bytes against what the command's answers may still hold.
  auto tooMuch = [&] {
    // The rest of the answer is still unread and would be taken for the answer to the next
    // command, so the connection is given up.
    conn_->Abort();
    return Error::New("answers of more than " + std::to_string(literalCap + kAnswerSlack) +
                      " bytes to one command");
  };
  auto charge = [&](uint64_t n) -> Error {
    if (left == nullptr) return Error();
    if (n > *left) return tooMuch();
    *left -= static_cast<size_t>(n);
    return Error();
  };
  std::vector<std::string> lines;
  std::vector<std::string> literals;
  NORVEL_ASSIGN_OR_RETURN(std::string line, conn_->ReadLine(kLineCap));
  NORVEL_RETURN_IF_ERROR(charge(line.size()));
  lines.push_back(std::move(line));
  // A line that ends in "{n}" goes on after n raw bytes with another line, so there is always one
  // line more than there are literals.
  while (auto n = literalAtEnd(lines.back())) {
    if (*n > literalCap) {
      // The stream cannot be resynchronised without reading it: drop it.
      conn_->Abort();
      return Error::New("literal of " + std::to_string(*n) + " bytes is over the limit of " +
                        std::to_string(literalCap));
    }
    // Charged before the buffer is reserved, so that a mere announcement of a size cannot take
    // memory beyond the budget.
    NORVEL_RETURN_IF_ERROR(charge(*n));
    std::string lit;
    lit.reserve(static_cast<size_t>(*n));
    NORVEL_RETURN_IF_ERROR(conn_->ReadExact(static_cast<size_t>(*n), lit));
    literals.push_back(std::move(lit));
    NORVEL_ASSIGN_OR_RETURN(std::string next, conn_->ReadLine(kLineCap));
    NORVEL_RETURN_IF_ERROR(charge(next.size()));
    lines.push_back(std::move(next));
  }
  bool over = false;
  Response r = parseResponse(lines, literals, left, &over);
  if (over) return tooMuch();
  return r;
}

namespace {

// "T1 OK [X] done" gives tag T1, status OK, code X and text "done". "* 3 FETCH (...)" has no
// status and gives the data 3, FETCH and the list. A "+" answer keeps the rest of its line as
// text.
Response parseTokens(Tokens& t) {
  Response r;
  Value tag = t.value();
  r.tag = tag.str();
  if (r.tag == "+") {
    t.skipSpaces();
    r.text = t.rest();
    return r;
  }
  t.skipSpaces();
  // A status response: OK, NO, BAD, BYE or PREAUTH, an optional code, text.
  std::string saved;
  {
    // Looks ahead on a copy, so that t stays in front of the value if it is no status. The copy
    // shares the budget, so such a value is charged twice.
    Tokens probe = t;
    Value first = probe.value();
    if (first.kind == Value::Atom && isStatus(str::ToUpperASCII(first.text))) {
      t = probe;
      r.status = str::ToUpperASCII(first.text);
      t.skipSpaces();
      if (t.consume('[')) {
        r.code = t.bracketed();
        t.skipSpaces();
      }
      r.text = t.rest();
      return r;
    }
  }
  while (!t.atEnd()) {
    r.data.push_back(t.value());
    t.skipSpaces();
  }
  return r;
}

}  // namespace

Response parseResponse(const std::vector<std::string>& lines,
                       const std::vector<std::string>& literals, size_t* budget, bool* over) {
  Tokens t(lines, literals, budget);
  Response r = parseTokens(t);
  if (over) *over = t.over();
  return r;
}

// Returns the tagged response if it is OK and a CommandError if it is not. Untagged status
// responses and capability lists are dealt with here and do not reach onData.
Result<Response> Client::Run(const Command& cmd, const std::function<Error(Response&)>& onData,
                             size_t literalCap) {
  std::string tag = nextTag();
  bool nonSync = has("LITERAL+");
  std::string out = tag + " ";
  // Untagged answers while the command is being sent or run.
  auto untagged = [&](Response& r) -> Error {
    noteCapabilities(r);
    if (r.status == "BYE") return Error();
    if (!r.status.empty()) return Error();
    if (!r.data.empty() && str::EqualFoldASCII(r.data[0].str(), "CAPABILITY")) return Error();
    return onData ? onData(r) : Error();
  };
  std::string bye;
  // Counts down over all answers to this command, including those read while a literal waits to be
  // sent.
  size_t left = literalCap + kAnswerSlack;
  for (const Command::Piece& p : cmd.pieces()) {
    if (!p.literal) {
      out += p.text;
      continue;
    }
    // With LITERAL+ the size is marked "+" and the data follows at once, so the whole command goes
    // out in one write. Without it the server has to answer "+" first.
    out += "{" + std::to_string(p.text.size()) + (nonSync ? "+}\r\n" : "}\r\n");
    if (!nonSync) {
      NORVEL_RETURN_IF_ERROR(conn_->Write(out));
      out.clear();
      for (;;) {
        NORVEL_ASSIGN_OR_RETURN(Response r, readResponse(literalCap, &left));
        if (r.tag == "+") break;
        // A tagged answer at this point means that the server refused the command before taking
        // the literal, so the rest is not sent.
        if (r.tag == tag) return commandError(r);
        if (r.status == "BYE") bye = r.text;
        NORVEL_RETURN_IF_ERROR(untagged(r));
      }
    }
    out += p.text;
  }
  out += "\r\n";
  NORVEL_RETURN_IF_ERROR(conn_->Write(out));
  for (;;) {
    auto r = readResponse(literalCap, &left);
    if (!r.ok()) {
      // After BYE the server closes the connection and the next read fails; its parting text is
      // added, as it often holds the cause.
      if (!bye.empty()) return Error::WithCause(r.error().Message() + " (" + bye + ")", r.error());
      return r.error();
    }
    if (r->tag == tag) {
      noteCapabilities(*r);
      if (r->status == "OK") return std::move(r).value();
      return commandError(*r);
    }
    if (r->tag == "+") continue;
    if (r->status == "BYE") bye = r->text;
    NORVEL_RETURN_IF_ERROR(untagged(*r));
  }
}

// --- FETCH records ----------------------------------------------------------------------

const Value* FetchItems::get(std::string_view name) const {
  // The match is exact and fetchItems stores names in upper case, so name has to be in upper case
  // too.
  auto it = items.find(std::string(name));
  return it == items.end() ? nullptr : &it->second;
}

// Reads "3 FETCH (UID 7 FLAGS (...))" as seq 3 with the items UID and FLAGS. Other responses give
// none, so a caller can offer it each answer. Of a repeated item the last one stays.
std::optional<FetchItems> fetchItems(const Response& r) {
  if (r.data.size() < 3 || !str::EqualFoldASCII(r.data[1].str(), "FETCH") || !r.data[2].isList()) {
    return std::nullopt;
  }
  FetchItems f;
  f.seq = toU32(r.data[0]);
  const auto& items = r.data[2].items;
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    f.items[str::ToUpperASCII(items[i].str())] = items[i + 1];
  }
  return f;
}

Envelope parseEnvelope(const Value& v) {
  Envelope e;
  // The ten fields have a fixed order; a shorter list gives an empty envelope instead of shifted
  // fields.
  if (!v.isList() || v.items.size() < 10) return e;
  const auto& it = v.items;
  if (!it[0].str().empty()) e.Date = parseDate(it[0].str());
  e.Subject = decodeWords(it[1].str());
  e.From = addressesOf(it[2]);
  e.Sender = addressesOf(it[3]);
  e.ReplyTo = addressesOf(it[4]);
  e.To = addressesOf(it[5]);
  e.Cc = addressesOf(it[6]);
  e.Bcc = addressesOf(it[7]);
  e.InReplyTo = it[8].str();
  e.MessageID = it[9].str();
  return e;
}

std::optional<BodyPart> parseBody(const Value& v) {
  if (!v.isList() || v.items.empty()) return std::nullopt;
  const auto& it = v.items;
  BodyPart b;
  // A part that begins with a list is a multipart: its children come first, then subtype,
  // parameters and disposition, each of which may be absent. A child that cannot be read is left
  // out.
  if (it[0].isList()) {
    b.multipart = true;
    b.type = "multipart";
    size_t i = 0;
    while (i < it.size() && it[i].isList()) {
      if (auto child = parseBody(it[i])) b.children.push_back(std::move(*child));
      i++;
    }
    if (i < it.size()) b.subtype = str::ToLowerASCII(it[i++].str());
    if (i < it.size()) b.params = paramsOf(it[i++]);
    if (i < it.size()) parseDisposition(it[i], b);
    return b;
  }
  // A single part needs type, subtype, parameters, id, description, encoding and size; id and
  // description are not kept.
  if (it.size() < 7) return std::nullopt;
  b.type = str::ToLowerASCII(it[0].str());
  b.subtype = str::ToLowerASCII(it[1].str());
  b.params = paramsOf(it[2]);
  b.encoding = it[5].str();
  b.size = toU32(it[6]);
  // The index of the md5 field. Text has a line count before it, and message/rfc822 an envelope, a
  // body and a line count, so for text the disposition is looked for at index 9.
  size_t ext = 7;
  if (b.type == "text") ext = 8;
  if (b.type == "message" && b.subtype == "rfc822") ext = 10;
  // Extension data: md5, disposition, language, location.
  if (ext + 1 < it.size()) parseDisposition(it[ext + 1], b);
  return b;
}

// A value that is no list has no items and so gives no flags.
std::vector<std::string> flagsOf(const Value& v) {
  std::vector<std::string> out;
  for (const Value& f : v.items) out.push_back(f.str());
  return out;
}

}  // namespace norvel::mail::imap

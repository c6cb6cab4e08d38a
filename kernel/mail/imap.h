// The IMAP4rev1 subset the mail client speaks: tagged commands with quoted
// strings or literals, responses read with a cap on every literal before it
// is allocated, and the envelope and body-structure records of FETCH.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mail/conn.h"
#include "mail/mime.h"

namespace norvel::mail::imap {

// Literal caps of the commands that fetch message content.
inline constexpr size_t kDefaultLiteralCap = 1 << 20;

// One value of a response: an atom, a string (quoted or literal), NIL or a
// parenthesised list.
struct Value {
  enum Kind { Atom, String, Nil, List };
  Kind kind = Nil;
  std::string text;
  std::vector<Value> items;

  bool isList() const { return kind == List; }
  // The text of an atom or string; "" for NIL and lists.
  const std::string& str() const;
};

// One response line (with its literals).
struct Response {
  std::string tag;     // "*", "+" or the command's tag
  std::string status;  // OK, NO, BAD, BYE, PREAUTH (upper case) or "" for data
  std::string code;    // the response code inside [...], without brackets
  std::string text;    // human-readable text of a status response
  std::vector<Value> data;  // the values of a data response (after "*")
};

// The response made of these lines, with literals[i] following lines[i].
// With a budget, the values it makes take from it what they hold in memory;
// *over is set when they would take more and the rest was not read.
Response parseResponse(const std::vector<std::string>& lines,
                       const std::vector<std::string>& literals, size_t* budget = nullptr,
                       bool* over = nullptr);

// The failure of a command that the server answered NO or BAD.
struct CommandError : ErrorDetail {
  std::string status;
  std::string text;
};

// A command under construction: raw pieces and strings (quoted, or sent as
// literals when they cannot be quoted).
class Command {
 public:
  explicit Command(std::string_view verb) { raw(verb); }
  Command& raw(std::string_view text);
  Command& sp() { return raw(" "); }
  Command& string(std::string_view s);
  // A mailbox name, in modified UTF-7.
  Command& mailbox(std::string_view utf8);
  // A literal whatever its content (APPEND's message).
  Command& literal(std::string_view data);

  struct Piece {
    std::string text;
    bool literal = false;
  };
  const std::vector<Piece>& pieces() const { return pieces_; }

 private:
  std::vector<Piece> pieces_;
};

// Modified UTF-7 mailbox names.
std::string encodeMailbox(std::string_view utf8);
std::string decodeMailbox(std::string_view mutf7);

class Client {
 public:
  // Connects: TLS from the first byte on port 993, else STARTTLS at once.
  static Result<std::unique_ptr<Client>> Dial(const Context& ctx, const std::string& host, int64_t port,
                                              Duration timeout);

  // Runs one command until its tagged answer; untagged data responses go to
  // onData. Literals above literalCap are refused before they are read, and
  // so are answers that together pass literalCap and 64 MiB, counted as
  // they are read: their bytes, and what their parsed values hold.
  // A NO or BAD answer is an error with a CommandError detail.
  Result<Response> Run(const Command& cmd, const std::function<Error(Response&)>& onData = nullptr,
                       size_t literalCap = kDefaultLiteralCap);

  const std::set<std::string>& capabilities() const { return caps_; }
  bool has(std::string_view cap) const { return caps_.count(std::string(cap)) > 0; }
  // Asks the server for its capabilities again.
  Error refreshCapabilities();

  // Closes the connection under any command in progress (any task).
  void Abort() { conn_->Abort(); }
  Conn& conn() { return *conn_; }

 private:
  // One response; *left (when given) is what the command's answers may still
  // hold, in bytes.
  Result<Response> readResponse(size_t literalCap, size_t* left = nullptr);
  Error noteCapabilities(const Response& r);
  std::string nextTag();

  std::unique_ptr<Conn> conn_;
  std::set<std::string> caps_;
  uint64_t tags_ = 0;
};

// --- FETCH records ------------------------------------------------------------------

struct Address {
  std::string Name;
  std::string Mailbox;
  std::string Host;
};

struct Envelope {
  std::optional<SysTime> Date;
  std::string Subject;
  std::vector<Address> From, Sender, ReplyTo, To, Cc, Bcc;
  std::string InReplyTo;
  std::string MessageID;
};

struct BodyPart {
  bool multipart = false;
  std::string type;     // lower case
  std::string subtype;  // lower case
  std::vector<Param> params;
  std::string encoding;
  uint32_t size = 0;
  std::string disposition;  // lower case
  std::vector<Param> dispositionParams;
  std::vector<BodyPart> children;
  // The media type "type/subtype".
  std::string mediaType() const { return type + "/" + subtype; }
};

// The items of one FETCH response, by upper-case name.
struct FetchItems {
  uint32_t seq = 0;
  std::map<std::string, Value> items;
  const Value* get(std::string_view name) const;
};

// The FETCH items of a data response; none for other responses.
std::optional<FetchItems> fetchItems(const Response& r);
Envelope parseEnvelope(const Value& v);
std::optional<BodyPart> parseBody(const Value& v);
std::vector<std::string> flagsOf(const Value& v);

}  // namespace norvel::mail::imap

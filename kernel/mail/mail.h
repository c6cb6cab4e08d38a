// The mail client: reading a mailbox over IMAP, sending over SMTP with a copy
// filed into Sent, and the connection tests of an account. Every operation
// opens its own connections and closes them before it returns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "mail/account.h"
#include "mail/address.h"
#include "mail/imap.h"
#include "mail/mime.h"

namespace norvel::mail {

using imap::Address;

// One line of a message list.
struct Summary {
  uint32_t UID = 0;
  std::optional<SysTime> Date;
  std::string From;
  std::string Subject;
  bool Unread = false;
  bool Flagged = false;
  bool Attachments = false;
};

struct Attachment {
  int64_t Index = 0;
  std::string Name;
  std::string Type;
  uint32_t Size = 0;
  std::vector<int> part;
  std::string enc;
};

struct Message {
  uint32_t UID = 0;
  std::string Folder;
  std::optional<SysTime> Date;
  std::vector<Address> From, ReplyTo, To, Cc;
  std::string Subject;
  std::string MessageID;
  std::vector<std::string> InReplyTo;
  std::vector<std::string> References;
  std::string Text;
  bool Truncated = false;
  std::vector<Attachment> Attachments;
};

struct ListOptions {
  std::string Folder;
  bool UnreadOnly = false;
  std::string Query;
  std::optional<SysTime> Since;
  int64_t Limit = 0;
};

struct ConnectionStatus {
  bool OK = false;
  std::string Error;
  bool operator==(const ConnectionStatus&) const = default;
  NORVEL_JSON_FIELDS(json::Field("ok", &ConnectionStatus::OK),
                     json::Field("error", &ConnectionStatus::Error, json::IfSet));
};

struct Listing {
  std::vector<Summary> items;
  int64_t total = 0;
};

struct Fetched {
  Attachment attachment;
  std::string data;
};

struct OutgoingAttachment {
  std::string Name;
  std::string Data;
};

struct OutgoingMessage {
  std::vector<std::string> To, Cc, Bcc;
  std::string Subject;
  std::string Body;
  std::string InReplyTo;
  std::vector<std::string> References;
  std::vector<OutgoingAttachment> Attachments;
};

struct SendResult {
  std::string MessageID;
  std::string Folder;       // where the copy was filed ("" when none was)
  std::string FilingError;  // why filing the copy failed ("" when it did not)
};

// The account as used (hosts a certificate retry repaired) and the first
// failure.
struct TestOutcome {
  Account account;
  Error err;
};
TestOutcome Test(const Context& ctx, const Account& a);
// "imap" and "smtp", each ok unless its own check failed.
std::map<std::string, ConnectionStatus> TestConnections(const Context& ctx, const Account& a);

Result<Listing> List(const Context& ctx, const Account& a, const ListOptions& opts);
Result<Message> Read(const Context& ctx, const Account& a, std::string_view folder, uint32_t uid,
                     bool markSeen);
Result<Fetched> FetchAttachment(const Context& ctx, const Account& a, std::string_view folder,
                                uint32_t uid, int64_t index);

std::vector<std::string> splitRecipients(std::string_view text);
Result<std::vector<ParsedAddress>> ParseRecipients(const std::vector<std::string>& entries);
Result<SendResult> Send(const Context& ctx, const Account& a, const OutgoingMessage& m);

// Pieces shared with the tools and the tests.
std::vector<Attachment> attachmentsOf(const imap::BodyPart& body);
bool isAttachment(const imap::BodyPart& part);
std::vector<std::string> parseReferences(std::string_view header);
std::string formatAddresses(const std::vector<Address>& list);
std::string humanSize(uint64_t n);

// The composed message and its id (without angle brackets).
struct Composed {
  std::string bytes;
  std::string id;
};
Result<Composed> compose(const Account& a, const std::vector<ParsedAddress>& to,
                         const std::vector<ParsedAddress>& cc, const OutgoingMessage& m);
// The media type of an attachment name.
std::string attachmentType(std::string_view name);

// The largest encoded attachment that decodes to under 25 MiB.
inline constexpr uint32_t kMaxAttachmentSize = 34952533;
// The most of a text body that is read.
inline constexpr size_t kMaxBodyText = 262144;

}  // namespace norvel::mail

// The connection-level operations shared by reading, filing sent copies and
// the tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mail/imap.h"
#include "mail/mail.h"

namespace norvel::mail {

// One logged-in IMAP connection. Its watcher closes the client when the
// caller's context ends first.
struct conn {
  std::unique_ptr<imap::Client> client;
  Registration stop;
};

// Connects and logs in; may replace a.IMAPHost after a certificate retry.
Result<std::unique_ptr<conn>> connect(const Context& ctx, Account& a);
// Logs out and closes.
void close(std::unique_ptr<conn> c);
Result<std::unique_ptr<imap::Client>> dialIMAP(const Context& ctx, const std::string& host, int64_t port);

Error selectFolder(conn& c, std::string_view name, bool readOnly);
Result<std::vector<std::string>> folders(conn& c);
std::string sentFolder(conn& c);

Result<Listing> summaries(conn& c, std::vector<uint32_t> uids, int64_t limit, const std::string* filter);
Result<Message> read(conn& c, std::string_view folder, uint32_t uid, bool markSeen);
struct Section {
  std::string bytes;
  bool truncated = false;
};
Result<Section> section(conn& c, uint32_t uid, const std::vector<int>& path, bool singlePart, size_t limit);
struct BodyText {
  std::string text;
  bool truncated = false;
};
Result<BodyText> bodyText(conn& c, uint32_t uid, const imap::BodyPart& body);

// The SMTP side of the tests and of Send.
Error testSMTP(const Context& ctx, Account& a);
Error deliver(const Context& ctx, Account& a, const std::vector<std::string>& recipients,
              std::string_view message);
Result<std::string> saveSent(const Context& ctx, Account& a, std::string_view message);

}  // namespace norvel::mail

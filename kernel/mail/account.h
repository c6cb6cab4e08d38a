// An e-mail account: address, names, password and the IMAP and SMTP servers,
// with the provider presets, per-provider advice and server discovery.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"

namespace norvel::mail {

// Travels in frames and settings under its field names.
struct Account {
  std::string Address;
  std::string Name;
  std::string Username;
  std::string Password;
  std::string IMAPHost;
  int64_t IMAPPort = 0;
  std::string SMTPHost;
  int64_t SMTPPort = 0;

  bool operator==(const Account&) const = default;
  NORVEL_JSON_FIELDS(json::Field("Address", &Account::Address), json::Field("Name", &Account::Name),
                     json::Field("Username", &Account::Username),
                     json::Field("Password", &Account::Password),
                     json::Field("IMAPHost", &Account::IMAPHost),
                     json::Field("IMAPPort", &Account::IMAPPort),
                     json::Field("SMTPHost", &Account::SMTPHost),
                     json::Field("SMTPPort", &Account::SMTPPort));
};
NORVEL_JSON_CODEC(Account);

// The servers of one provider.
struct preset {
  std::string imapHost;
  int64_t imapPort = 0;
  std::string smtpHost;
  int64_t smtpPort = 0;
  bool operator==(const preset&) const = default;
};

// The mail domain: after the last "@", trimmed, lower case ("" without "@").
std::string Domain(std::string_view address);

// The account made complete and valid; on failure the account as far as it
// got comes back with the error.
struct Normalized {
  Account account;
  Error err;
};
Normalized Normalize(const Account& a);

bool Ready(const Account& a);
// The provider files sent mail into Sent by itself.
bool savesSentItself(const Account& a);
// Advice shown after a refused login.
std::string hint(const Account& a);

// message + "：" (zh-CN) or ": " + the cause's text, wrapping the cause.
Error wrapErr(std::string_view message, const Error& cause);

// A TLS certificate that does not name the host tried: its DNS names, and
// whether the rest of the chain verified.
struct CertMismatch : ErrorDetail {
  std::string host;       // the host tried
  std::string canonical;  // its canonical name from DNS ("" when unknown)
  std::vector<std::string> names;
  bool chainVerified = false;
};

// The host the server's certificate does cover, to try instead of host; ""
// when there is none or it is not safe to try.
std::string certHost(const Error& err, std::string_view host);

// The account with discovered servers, or unchanged; never fails.
Account Discover(const Context& ctx, const Account& a);

// Pieces of discovery.
struct Discovered {
  preset p;
  bool found = false;
};
Discovered discoverDomain(const Context& ctx, std::string_view domain);
Discovered discoverByCNAME(const Context& ctx, std::string_view domain);
Discovered discoverByMX(const Context& ctx, std::string_view domain);
// The preset row of a domain (lower case), or null.
const preset* presetFor(std::string_view domain);
// Forgets every cached discovery (tests).
void resetDiscoveryCache();

}  // namespace norvel::mail

// An e-mail account: address, names, password and the IMAP and SMTP servers.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace norvel::mail

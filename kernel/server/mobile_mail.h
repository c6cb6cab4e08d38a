// The mobile app's e-mail accounts, kept as one sealed setting.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/emitter.h"
#include "base/context.h"
#include "base/json_record.h"
#include "mail/account.h"

namespace norvel::appdb {
class ApplicationStore;
}

namespace norvel::server {

struct MobileMailSettings {
  std::vector<mail::Account> Accounts;
  std::string Selected;
  NORVEL_JSON_FIELDS(json::Field("accounts", &MobileMailSettings::Accounts, json::NullIfEmpty),
                     json::Field("selected", &MobileMailSettings::Selected));
};
NORVEL_JSON_CODEC(MobileMailSettings);

// The stored settings; empty when none were saved.
Result<MobileMailSettings> loadMobileMail(const Context& ctx, appdb::ApplicationStore& db);

// A session's mailbox: bound to the address selected when it is made.
agent::Mailbox mobileMailbox(std::shared_ptr<appdb::ApplicationStore> db);

}  // namespace norvel::server

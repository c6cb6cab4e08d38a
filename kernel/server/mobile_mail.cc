#include "server/mobile_mail.h"

#include "appdb/store.h"

namespace norvel::server {

Result<MobileMailSettings> loadMobileMail(const Context& ctx, appdb::ApplicationStore& db) {
  auto rows = db.ListPluginConfig(ctx, "mobile-mail", "");
  if (!rows.ok()) return rows.error();
  MobileMailSettings s;
  if (rows->empty()) return s;
  if (Error e = json::Unmarshal(rows->front().Value, s)) return e;
  return s;
}

agent::Mailbox mobileMailbox(std::shared_ptr<appdb::ApplicationStore> db) {
  Result<MobileMailSettings> first = loadMobileMail(Context::Background(), *db);
  Error loadErr = first.ok() ? Error() : first.error();
  std::string bound = first.ok() ? first->Selected : std::string();
  std::weak_ptr<appdb::ApplicationStore> weak = db;
  return [weak, loadErr, bound](const Context& ctx) -> Result<mail::Account> {
    if (loadErr) return loadErr;
    auto d = weak.lock();
    if (!d) return Error::New("application database closed");
    NORVEL_ASSIGN_OR_RETURN(MobileMailSettings now, loadMobileMail(ctx, *d));
    if (!bound.empty() && now.Selected == bound) {
      for (const auto& a : now.Accounts) {
        if (a.Address == bound) return a;
      }
    }
    return Error::New("请先选择用于对话的邮箱");
  };
}

}  // namespace norvel::server

/*
 * Keeps mail accounts and the selected address as one JSON value in the plugin configuration, and
 * answers the requests that list, save, test, delete and select them. Each request loads the whole
 * value and looks up the account by its trimmed address; a change writes the whole value back
 * under the same lock. Replies that carry settings have the passwords blanked. Sessions get a
 * lookup function that rereads the settings on each call and refuses once the selection has moved
 * away from the address it was made with.
 */
#include "server/mobile_mail.h"

#include <functional>
#include <optional>

#include "appdb/store.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "mail/mail.h"
#include "model/records.h"
#include "server/server.h"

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
  // A load failure doesn't stop the mailbox from being made: the error is captured, and each later
  // call returns it.
  Result<MobileMailSettings> first = loadMobileMail(Context::Background(), *db);
  Error loadErr = first.ok() ? Error() : first.error();
  std::string bound = first.ok() ? first->Selected : std::string();
  // A weak pointer keeps a long-lived session from holding the database open; once the owners let
  // go, lock() gives null and the call fails.
  std::weak_ptr<appdb::ApplicationStore> weak = db;
  return [weak, loadErr, bound](const Context& ctx) -> Result<mail::Account> {
    if (loadErr) return loadErr;
    auto d = weak.lock();
    if (!d) return Error::New("application database closed");
    NORVEL_ASSIGN_OR_RETURN(MobileMailSettings now, loadMobileMail(ctx, *d));
    // With nothing selected at creation, bound is empty and the mailbox refuses for good, even if
    // an account is selected later. Otherwise it works again as soon as the selection returns to
    // the bound address.
    if (!bound.empty() && now.Selected == bound) {
      for (const auto& a : now.Accounts) {
        if (a.Address == bound) return a;
      }
    }
    return Error::New("请先选择用于对话的邮箱");
  };
}


// --- the requests -----------------------------------------------------------------------

namespace {

// Sent in Chinese whatever the locale: the interface translates them.
constexpr const char* kNoSuchAccount = "邮箱不存在";
constexpr const char* kNeedPassword = "请输入邮箱授权码";

// Works on its own copy. Callers must store the settings before using this, or the blanked
// passwords would be what is saved.
MobileMailSettings withoutPasswords(MobileMailSettings s) {
  for (auto& a : s.Accounts) a.Password.clear();
  return s;
}

Error storeMobileMail(const Context& ctx, appdb::ApplicationStore& db, const MobileMailSettings& s) {
  auto text = json::Marshal(s);
  if (!text.ok()) return text.error();
  model::PluginConfig c;
  c.PluginUUID = "mobile-mail";
  c.Key = "accounts";
  c.Value = std::move(text).value();
  // The value holds mail passwords, so the row is marked secret.
  c.Secret = true;
  return db.SetPluginConfig(ctx, c);
}

// What every request starts with: the account of the params, the settings
// and the index of the saved account with the same address.
struct MailRequest {
  mail::Account given;
  MobileMailSettings settings;
  std::string address;
  std::optional<size_t> index;
};

// The caller keeps the lock from here until its change is stored. Otherwise two requests could
// load the same settings and the later write would drop the earlier change.
Result<MailRequest> begin(Server& s, const Context& ctx, const protocol::Frame& f) REQUIRES(s.mobileConfigMu) {
  MailRequest r;
  if (!f.Params.empty()) {
    if (Error e = json::Unmarshal(f.Params.text, r.given)) return e;
  }
  if (!s.appDB()) return Error::New(i18n::D("没有打开应用库（启动时未传 --app-db）"));
  NORVEL_ASSIGN_OR_RETURN(r.settings, loadMobileMail(ctx, *s.appDB()));
  r.address = std::string(str::TrimSpace(r.given.Address));
  for (size_t i = 0; i < r.settings.Accounts.size(); i++) {
    if (r.settings.Accounts[i].Address == r.address) {
      r.index = i;
      break;
    }
  }
  return r;
}

using Change = std::function<Error(MailRequest&)>;

// A request that changes the settings under the lock and answers them.
Handler changing(Change change) {
  return [change](Server& s, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
    MutexLock g(s.mobileConfigMu);
    NORVEL_ASSIGN_OR_RETURN(MailRequest r, begin(s, ctx, f));
    // A null change means a plain listing, which writes nothing. When a change fails, the return
    // comes before the store, so edits made to r are dropped.
    if (change) {
      NORVEL_RETURN_IF_ERROR(change(r));
      NORVEL_RETURN_IF_ERROR(storeMobileMail(ctx, *s.appDB(), r.settings));
    }
    return Reply(withoutPasswords(std::move(r.settings)));
  };
}

Result<std::string> testMail(Server& s, const Context& ctx, const protocol::Frame& f) {
  std::optional<mail::Account> saved;
  {
    // The lock covers just the copying of the account. The connection test below may take 60
    // seconds and must not hold up other requests.
    MutexLock g(s.mobileConfigMu);
    NORVEL_ASSIGN_OR_RETURN(MailRequest r, begin(s, ctx, f));
    if (r.index) saved = r.settings.Accounts[*r.index];
  }
  if (!saved) return Error::New(kNoSuchAccount);
  auto [tctx, cancel] = WithTimeout(ctx, Seconds(60));
  auto status = mail::TestConnections(tctx, *saved);
  cancel();
  return Reply(status);
}

}  // namespace

void registerMobileMailMethods(Server& s) {
  s.handle("mobile/mail/list", changing(nullptr));
  s.handle("mobile/mail/save", changing([](MailRequest& r) -> Error {
             mail::Account a = r.given;
             // Replies never show the password, so a client editing an account sends it empty; the
             // stored one is then kept.
             if (r.index && a.Password.empty()) a.Password = r.settings.Accounts[*r.index].Password;
             mail::Normalized n = mail::Normalize(a);
             if (n.err) return n.err;
             if (n.account.Address.empty() || n.account.Password.empty()) return Error::New(kNeedPassword);
             if (r.index) {
               r.settings.Accounts[*r.index] = n.account;
             } else {
               r.settings.Accounts.push_back(n.account);
             }
             // The first saved account becomes the selected one; later saves leave the selection
             // alone.
             if (r.settings.Selected.empty()) r.settings.Selected = n.account.Address;
             return Error();
           }));
  s.handle("mobile/mail/test", testMail);
  s.handle("mobile/mail/delete", changing([](MailRequest& r) -> Error {
             if (!r.index) return Error::New(kNoSuchAccount);
             r.settings.Accounts.erase(r.settings.Accounts.begin() + static_cast<std::ptrdiff_t>(*r.index));
             // No other account takes over: the selection stays empty until a select, or the next
             // save, sets it.
             if (r.settings.Selected == r.address) r.settings.Selected.clear();
             return Error();
           }));
  s.handle("mobile/mail/select", changing([](MailRequest& r) -> Error {
             if (!r.index) return Error::New(kNoSuchAccount);
             r.settings.Selected = r.address;
             return Error();
           }));
}

// The codecs of the records of mobile_mail.h.
NORVEL_JSON_CODEC_DEFINE(MobileMailSettings);

}  // namespace norvel::server

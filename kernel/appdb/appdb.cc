/*
 * Prepares everything the application store needs before handing it out, in a fixed order:
 * directory, check of the old file, key, database, cipher, sealing. Each failure returns early
 * with its cause wrapped.
 */
#include "appdb/appdb.h"

#include "base/fs.h"
#include "base/path.h"
#include "i18n/i18n.h"
#include "secrets/secrets.h"
#include "sqlitehealth/sqlitehealth.h"

namespace norvel::appdb {

std::string KeyFile(std::string_view path) {
  return path::Join(path::Dir(path), secrets::kKeyFile);
}

Result<std::unique_ptr<ApplicationStore>> Open(std::string_view path, bool usedBefore) {
  std::string dir = path::Dir(path);
  if (Error e = fs::MkdirAll(dir, 0755)) {
    return Error::Wrap(i18n::D("创建应用数据目录失败："), e);
  }
  // Runs before the store opens the path, so the file is judged as the last use left it.
  if (Error e = usedBefore ? sqlitehealth::Emptied(path) : Error()) {
    return Error::Wrap(i18n::D("打开应用库失败："), sqlitehealth::Preserve(path, e));
  }
  auto cipher = secrets::Load(dir);
  if (!cipher.ok()) return Error::Wrap(i18n::D("准备凭据密钥失败："), cipher.error());

  auto store = ApplicationStore::New("sqlite", path);
  if (!store.ok()) {
    return Error::Wrap(i18n::D("打开应用库失败："), sqlitehealth::Preserve(path, store.error()));
  }
  (*store)->UseCipher(std::move(cipher).value());
  // Needs the cipher set just above; on error the store is closed, not returned.
  auto [sealed, err] = (*store)->MigrateSecrets(Context::Background());
  (void)sealed;
  if (err) {
    (*store)->Close();
    return Error::Wrap(i18n::D("加密库里已有的凭据失败："), err);
  }
  return store;
}

}  // namespace norvel::appdb

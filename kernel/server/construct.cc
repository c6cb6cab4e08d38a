// Opening and closing the stores the service owns, and "usage/summary".
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "appdb/appdb.h"
#include "base/http.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "mcpclient/oauth.h"
#include "pluginhost/service.h"
#include "providers/store.h"
#include "searchengines/store.h"
#include "secrets/secrets.h"
#include "server/server.h"
#include "sqlitehealth/sqlitehealth.h"
#include "store/store.h"

namespace norvel::server {

Error Server::construct() {
  // Before anything is opened or recovered: a second kernel on these files
  // would take the first's live turns for lost ones.
  std::vector<std::string> databases;
  if (!options_.AppDB.empty()) databases.push_back(options_.AppDB);
  databases.push_back(store::Store::PathIn(options_.DataHome));
  // The lock makes a missing database file, empty.
  auto there = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  const bool appThere = !options_.AppDB.empty() && there(options_.AppDB);
  const bool sessionsThere = there(databases.back());
  auto lock = DataLock::Acquire(databases);
  if (!lock.ok()) return lock.error();
  dataLock_ = std::move(*lock);

  store::Store::Options so;
  so.log = [this](std::string_view line) { logf("%s", std::string(line).c_str()); };
  // An empty database file that was there while the data was in use was
  // emptied, not made new. A first start writes the session database's
  // schema, then the application database, and only later a conversation:
  // what comes later tells of what came before, also after a first start
  // cut short.
  so.usedBefore = sessionsThere && sqlitehealth::HoldsData(options_.AppDB);
  auto st = store::Store::Open(options_.DataHome, so);
  if (!st.ok()) return st.error();
  db_ = std::move(*st);
  // The sessions' saved secrets are sealed with the key of the credentials
  // beside them. The key file is made after the database opened, so that a
  // disk that takes nothing is named by the database's own friendly error.
  auto cipher =
      secrets::Load(options_.AppDB.empty() ? options_.DataHome : path::Dir(options_.AppDB));
  if (!cipher.ok()) return cipher.error();
  db_->SetCipher(std::move(cipher).value());
  // Before the import below makes any.
  Result<bool> chatted = db_->HasSessions(requestCtx_);
  if (!chatted.ok()) return chatted.error();

  if (Error e = db_->RecoverSubmissions(requestCtx_)) return e;

  Result<int> imported = store::ImportLegacy(requestCtx_, *db_, options_.DataHome);
  if (!imported.ok()) {
    logf("导入旧会话失败：%s", imported.error().Message().c_str());
  } else if (*imported > 0) {
    logf("已从旧的 JSON 文件导入 %d 个会话", *imported);
  }

  // Outside the app, the host may choose the proxy of every request.
  if (!options_.ModelsOnly) {
    const char* bridge = std::getenv("NORVEL_SYSTEM_PROXY");
    if (bridge != nullptr && std::string_view(bridge) == "1") {
      proxyBridge_ =
          http::SetProxyResolver([this](const Context& ctx, const std::string& url) { return systemProxy(ctx, url); });
    }
  }

  // The sign-in store lives with the data, or beside the application
  // database when a plugin host shares it.
  std::string oauthDir = options_.DataHome;
  if (!options_.ModelsOnly && !str::TrimSpace(options_.AppDB).empty()) oauthDir = path::Dir(options_.AppDB);
  auto om = mcpclient::NewOAuthManager(oauthDir);
  if (!om.ok()) return om.error();
  oauth_ = std::move(*om);

  if (!options_.AppDB.empty()) {
    auto adb = appdb::Open(options_.AppDB, appThere && *chatted);
    if (!adb.ok()) return adb.error();
    appDB_ = std::move(*adb);
    providers_ = std::make_shared<providers::Store>(appDB_.get());
    search_ = std::make_shared<searchengines::Store>(appDB_.get());
    if (!options_.ModelsOnly) NORVEL_RETURN_IF_ERROR(openPluginHost());
  }
  return Error();
}

void Server::closeStores() {
  // Nothing of the service is left to ask the host.
  if (proxyBridge_ != 0) http::ClearProxyResolver(proxyBridge_);
  proxyBridge_ = 0;
  // Sessions have released their connections; what the pool still holds
  // (starts that nobody waits for any more) goes now.
  mcpPool_->Close();
  if (oauth_) oauth_->Close();
  if (db_) {
    if (Error e = db_->Close()) logf("关闭会话库失败：%s", e.Message().c_str());
    db_.reset();
  }
  providers_.reset();
  search_.reset();
  // Its channels were stopped before the sessions closed.
  if (plugins_) plugins_->Close();
  plugins_.reset();
  gateway_.reset();
  if (appDB_) {
    if (Error e = appDB_->Close()) logf("关闭应用库失败：%s", e.Message().c_str());
    appDB_.reset();
  }
  dataLock_.reset();
}

Result<std::string> usageSummary(Server& s, const Context& ctx, const protocol::Frame& f) {
  protocol::UsageSummaryParams p;
  NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
  int64_t span = (p.Days >= 1 && p.Days <= 366) ? p.Days : 30;
  auto start = timeutil::LocalMidnight(std::chrono::system_clock::now(), static_cast<int>(span - 1));
  if (s.sessionStore() == nullptr) return WithCode(kCodeInternal, "session store is not open");
  auto sum = s.sessionStore()->Usage(ctx, store::Time::Millis(timeutil::ToUnixMillis(start)));
  if (!sum.ok()) return WithCode(kCodeInternal, sum.error().Message());
  return Reply(*sum);
}

}  // namespace norvel::server

// Construction, shutdown and routing steps whose services are still to come.
#include "appdb/store.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "model/records.h"
#include "server/server.h"

namespace norvel::server {

void Server::serveStarted(const Context&) {}

void Server::captureTimeline(const protocol::Frame&) {}

// The provider's own endpoint and key, until the provider service decides
// routes and capabilities.
Result<std::string> Server::resolveProviderKey(const Context& ctx, protocol::ModelConfig& m) {
  auto row = appDB_->GetProvider(ctx, m.ProviderID);
  if (!row.ok()) {
    return Error::Wrap(i18n::D("模型服务不存在（id={id}）：", {"id", m.ProviderID}), row.error());
  }
  if (!row->Enabled) return i18n::E("模型服务「{name}」已停用", {"name", row->Name});
  std::string base(str::TrimSpace(row->BaseURL));
  if (base.empty()) return i18n::E("模型服务「{name}」没有填端点", {"name", row->Name});
  m.BaseURL = base;
  if (!row->APIProtocol.empty()) m.APIProtocol = row->APIProtocol;
  std::string key(str::TrimSpace(row->APIKey));
  if (key.empty() && !model::IsLocalProviderType(row->Type)) {
    return i18n::E("模型服务「{name}」没有配置 Key", {"name", row->Name});
  }
  return key;
}

void registerSessionMethods(Server& s);
void registerTurnMethods(Server& s);

void Server::registerServices() {
  registerSessionMethods(*this);
  registerTurnMethods(*this);
}

}  // namespace norvel::server

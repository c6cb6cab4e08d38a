// The key resolver handed to every session.
#include "appdb/store.h"
#include "i18n/i18n.h"
#include "providers/store.h"
#include "server/server.h"

namespace norvel::server {

Result<std::string> Server::keyFor(protocol::ModelConfig& model) {
  if (model.ProviderID == 0) return options_.APIKey;
  if (!providers_) return i18n::E("没有打开模型配置库，无法按模型服务取 Key");
  return providers_->Resolve(Context::Background(), model);
}

}  // namespace norvel::server

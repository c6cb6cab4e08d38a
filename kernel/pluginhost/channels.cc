// The connections of channel plugins, the status of their channels and the
// bindings through which conversations reach the agent.
#include <string_view>

#include "appdb/store.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "i18n/i18n.h"
#include "pluginhost/service.h"

namespace norvel::pluginhost {

namespace {

// Creates, renames and deletes the connections of channel plugins, reports the state of their
// channels, and grants or withdraws a conversation's access. Stored rows are reached through db_
// and running channels through host_; connection UUIDs tie the two together, and connectionNames
// turns them into names for the status and binding views. A deletion stops the channel, then
// removes the rows, then syncs the host. Authorize and Revoke both change a row that binding has
// found; neither creates one.
constexpr std::string_view kConnectorSuffix = "连接器";

// Anything but bypass, an empty value included, is shown as never, so a view carries no third
// policy.
std::string policyView(std::string_view stored) {
  return std::string(stored == protocol::kApprovalPolicyBypass ? protocol::kApprovalPolicyBypass
                                                              : protocol::kApprovalPolicyNever);
}

}  // namespace

// A blank name gets a default: the plugin's name without a trailing 连接器, then the number of its
// connections plus one. With two connections present, "飞书连接器" gives "飞书 3". The name is a label;
// the UUID identifies the connection.
Result<model::ChannelConnection> Service::newConnection(const Context& ctx, std::string_view name,
                                                        const model::Plugin& plugin) {
  std::string chosen(str::TrimSpace(name));
  if (chosen.empty()) {
    NORVEL_ASSIGN_OR_RETURN(auto conns, db_->ListChannelConnections(ctx, plugin.UUID));
    std::string base = plugin.Name;
    if (base.size() >= kConnectorSuffix.size() && str::HasSuffix(base, kConnectorSuffix)) {
      // The cut is in bytes, but HasSuffix has matched the whole suffix, so no UTF-8 character is
      // split.
      base.resize(base.size() - kConnectorSuffix.size());
    }
    chosen = base + " " + std::to_string(conns.size() + 1);
  }
  model::ChannelConnection c;
  c.UUID = "k" + ids::Hex(ids::RandomBytes(6));
  c.PluginUUID = plugin.UUID;
  c.Name = std::move(chosen);
  NORVEL_RETURN_IF_ERROR(db_->CreateChannelConnection(ctx, c));
  return c;
}

// The host is not synced here; SetConfig does that once a setting of the connection is stored.
Result<ChannelConnectionView> Service::CreateConnection(const Context& ctx, std::string_view pluginUUID,
                                                        std::string_view name) {
  NORVEL_ASSIGN_OR_RETURN(model::Plugin p, find(ctx, pluginUUID));
  if (!plugins::ConfigService::HasChannels(p)) return i18n::E("「{name}」不是渠道插件，没有连接", {"name", p.Name});
  NORVEL_ASSIGN_OR_RETURN(model::ChannelConnection c, newConnection(ctx, name, p));
  ChannelConnectionView v;
  v.UUID = c.UUID;
  v.Name = c.Name;
  // The row exists by now, so a failure to read its missing settings is dropped instead of making
  // the creation look failed.
  if (auto missing = config_->MissingRequired(ctx, p, c.UUID); missing.ok()) v.MissingConfig = std::move(*missing);
  return v;
}

Error Service::RenameConnection(const Context& ctx, std::string_view id, std::string_view name) {
  // Looked up for its error only: an unknown id must fail here, before anything is written.
  NORVEL_ASSIGN_OR_RETURN(model::ChannelConnection c, connection(ctx, id));
  (void)c;
  std::string_view trimmed = str::TrimSpace(name);
  if (trimmed.empty()) return i18n::E("连接名不能为空");
  return db_->RenameChannelConnection(ctx, id, trimmed);
}

Error Service::DeleteConnection(const Context& ctx, std::string_view id) {
  NORVEL_ASSIGN_OR_RETURN(model::ChannelConnection c, connection(ctx, id));
  // Its channel must have stopped before its rows go: a turn still running
  // would write its binding back.
  if (!host_->RestartConnection(c.UUID, plugins::kRestartWait)) {
    // Nothing has been deleted yet, so a retry finds the connection whole.
    return i18n::E("连接 {connection} 还没停下来，稍后再删", {"connection", c.UUID});
  }
  // The connection's own row goes last: if an earlier step fails, connection() still finds the id
  // and the deletion can be repeated.
  NORVEL_RETURN_IF_ERROR(db_->DeleteConnectionConfig(ctx, c.PluginUUID, c.UUID));
  NORVEL_RETURN_IF_ERROR(db_->DeleteConnectionBindings(ctx, c.PluginUUID, c.UUID));
  NORVEL_RETURN_IF_ERROR(db_->DeleteChannelTurns(ctx, c.UUID));
  NORVEL_RETURN_IF_ERROR(db_->DeleteChannelConnection(ctx, c.UUID));
  return syncChannels(ctx);
}

// A failed listing gives an empty map: names are an addition to the views, which then show the
// connection's id alone.
std::map<std::string, std::string> Service::connectionNames(const Context& ctx) {
  std::map<std::string, std::string> out;
  auto conns = db_->ListChannelConnections(ctx, "");
  if (!conns.ok()) return out;
  for (const model::ChannelConnection& c : *conns) out[c.UUID] = c.Name;
  return out;
}

// States come from the host, not from the store. A channel whose connection has no known name is
// still listed, with ConnectionName left unset.
std::vector<protocol::ChannelStatusView> Service::ChannelStatus() {
  auto names = connectionNames(Context::Background());
  std::vector<protocol::ChannelStatusView> out;
  for (const plugins::ChannelStatus& s : host_->Status()) {
    protocol::ChannelStatusView v;
    v.PluginUUID = s.PluginUUID;
    v.PluginName = s.PluginName;
    v.ChannelID = s.ChannelID;
    v.DisplayName = s.DisplayName;
    v.ConnectionID = s.ConnectionID;
    if (auto it = names.find(s.ConnectionID); it != names.end()) v.ConnectionName = it->second;
    v.State = s.State;
    v.Attempts = s.Attempts;
    v.LastError = s.LastError;
    out.push_back(std::move(v));
  }
  return out;
}

// Looks a row up by all four parts of the key. A store failure and a missing row are both errors,
// so callers always hold an existing row on success.
Result<model::ChannelBinding> Service::binding(const Context& ctx, const protocol::ChannelBindingKey& key) {
  NORVEL_ASSIGN_OR_RETURN(auto row, db_->GetChannelBinding(ctx, key.PluginUUID, key.ChannelID, key.ConnectionID,
                                                           key.ExternalKey));
  if (!row) return i18n::E("通道里没有这个会话：{key}", {"key", key.ExternalKey});
  return std::move(*row);
}

Result<std::vector<protocol::ChannelBindingView>> Service::Bindings(const Context& ctx) {
  NORVEL_ASSIGN_OR_RETURN(auto rows, db_->ListChannelBindings(ctx));
  auto names = connectionNames(ctx);
  std::vector<protocol::ChannelBindingView> out;
  out.reserve(rows.size());
  for (const model::ChannelBinding& b : rows) {
    protocol::ChannelBindingView v;
    v.PluginUUID = b.PluginUUID;
    v.ChannelID = b.ChannelID;
    v.ConnectionID = b.ConnectionID;
    if (auto it = names.find(b.ConnectionID); it != names.end()) v.ConnectionName = it->second;
    v.ExternalKey = b.ExternalKey;
    v.DisplayName = b.DisplayName;
    v.SessionID = b.ThreadUUID;
    v.ProviderID = b.ProviderID;
    v.Model = b.ModelName;
    v.Allowed = b.Allowed;
    v.ApprovalPolicy = policyView(b.ApprovalPolicy);
    // Text that does not parse is ignored, so that one bad row does not fail the whole list.
    if (!b.AllowedTools.empty()) (void)json::Unmarshal(b.AllowedTools.data, v.AllowedTools);
    if (b.LastMessage && !b.LastMessage->IsZero()) v.LastMessage = timeutil::FormatRFC3339(b.LastMessage->get());
    out.push_back(std::move(v));
  }
  return out;
}

// p also serves as the binding's key. Every check runs before b is changed, and nothing is saved
// when one fails.
Error Service::Authorize(const Context& ctx, const protocol::ChannelAuthorizeParams& p) {
  NORVEL_ASSIGN_OR_RETURN(model::ChannelBinding b, binding(ctx, p));
  std::string modelName(str::TrimSpace(p.Model));
  // The model name was trimmed above, so one made of spaces counts as missing.
  if (p.ProviderID == 0 || modelName.empty()) return i18n::E("放行前要先给这个会话选模型");
  // No policy given means never, whatever the row held before.
  std::string policy = p.ApprovalPolicy.empty() ? std::string(protocol::kApprovalPolicyNever) : p.ApprovalPolicy;
  if (policy != protocol::kApprovalPolicyNever && policy != protocol::kApprovalPolicyBypass) {
    return Error::New("unsupported channel approval policy: " + p.ApprovalPolicy);
  }
  b.Allowed = true;
  b.ProviderID = p.ProviderID;
  b.ModelName = std::move(modelName);
  b.ApprovalPolicy = std::move(policy);
  return db_->SaveChannelBinding(ctx, b);
}

// Clears the flag alone; provider, model and policy stay in the row. Authorize still needs a
// provider and model given again, and with an empty policy it stores never, not the earlier
// choice.
Error Service::Revoke(const Context& ctx, const protocol::ChannelBindingKey& key) {
  NORVEL_ASSIGN_OR_RETURN(model::ChannelBinding b, binding(ctx, key));
  b.Allowed = false;
  return db_->SaveChannelBinding(ctx, b);
}

}  // namespace norvel::pluginhost

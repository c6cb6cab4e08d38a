/*
 * Reads, writes and checks plugin settings, with the plugin's stored manifest as the schema that
 * decides which keys may be set, which are secret and which are required. Values are stored per
 * plugin and connection, and an empty connection ID selects those of the plugin itself. Nothing is
 * cached: operations decode the manifest and query the store anew. MissingRequired is the base of
 * the readiness checks, feeding ReadyConnections and, through it or directly, ValidateEnable.
 */
#include "plugins/config.h"

#include "appdb/store.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "plugins/manifest.h"

namespace norvel::plugins {

// The flag tells a key stored with an empty value from one that is absent, which String cannot.
std::pair<std::string, bool> Values::Value(std::string_view key) const {
  auto it = m_.find(std::string(str::TrimSpace(key)));
  if (it == m_.end()) return {"", false};
  return {it->second, true};
}

std::string Values::String(std::string_view key) const { return Value(key).first; }

Result<std::map<std::string, SkillConfigField>> declaredFields(const model::Plugin& plugin) {
  if (plugin.Manifest.empty()) return std::map<std::string, SkillConfigField>();
  Manifest m;
  NORVEL_RETURN_IF_ERROR(decodeManifest(plugin.Manifest, m));
  return m.Config;
}

// Returns the stored rows as they are, secrets included, without consulting the manifest. A key
// the manifest does not declare still appears here, while Fields leaves it out.
Result<Values> ConfigService::Load(const Context& ctx, std::string_view pluginUUID,
                                   std::string_view connectionID) const {
  NORVEL_ASSIGN_OR_RETURN(auto rows, db_->ListPluginConfig(ctx, pluginUUID, connectionID));
  std::map<std::string, std::string> m;
  for (model::PluginConfig& r : rows) m[r.Key] = std::move(r.Value);
  return Values(std::move(m));
}

Result<std::vector<Field>> ConfigService::Fields(const Context& ctx, const model::Plugin& plugin,
                                                 std::string_view connectionID) const {
  NORVEL_ASSIGN_OR_RETURN(auto declared, declaredFields(plugin));
  NORVEL_ASSIGN_OR_RETURN(auto rows, db_->ListPluginConfig(ctx, plugin.UUID, connectionID));
  std::map<std::string, std::string> stored;
  for (model::PluginConfig& r : rows) stored[r.Key] = std::move(r.Value);
  std::vector<Field> out;
  for (const auto& [key, d] : declared) {  // the map keeps byte order
    Field f;
    f.Key = key;
    f.Type = d.Type;
    f.Description = d.Description;
    f.Required = d.Required;
    f.Secret = d.Secret;
    // A secret reports only that it is set, so a settings screen can show its state without
    // receiving the value.
    if (auto it = stored.find(key); it != stored.end()) {
      f.IsSet = !it->second.empty();
      if (!d.Secret) f.Value = it->second;
    }
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

// The declared field of a key, or the refusal naming it.
Result<SkillConfigField> declaredField(const std::map<std::string, SkillConfigField>& declared,
                                       const model::Plugin& plugin, const std::string& k) {
  // The lookup is exact, so k must already be trimmed, as both callers do.
  auto it = declared.find(k);
  if (it == declared.end()) {
    return Error::New("plugin " + str::Quote(plugin.Name) + " does not declare a configuration key " +
                      str::Quote(k));
  }
  return it->second;
}

}  // namespace

Error ConfigService::Set(const Context& ctx, const model::Plugin& plugin, std::string_view connectionID,
                         std::string_view key, std::string_view value) const {
  std::string k(str::TrimSpace(key));
  NORVEL_ASSIGN_OR_RETURN(auto declared, declaredFields(plugin));
  // The key is checked before the value, so an undeclared key is refused even when the value is
  // blank.
  NORVEL_ASSIGN_OR_RETURN(SkillConfigField field, declaredField(declared, plugin, k));
  std::string v(str::TrimSpace(value));
  // Clearing goes through Delete so that its rule on required keys applies here as well.
  if (v.empty()) return Delete(ctx, plugin, connectionID, k);
  model::PluginConfig row;
  row.PluginUUID = plugin.UUID;
  row.ConnectionID = std::string(connectionID);
  row.Key = k;
  row.Value = v;
  row.Secret = field.Secret;
  return db_->SetPluginConfig(ctx, row);
}

Error ConfigService::SetValues(const Context& ctx, const model::Plugin& plugin, std::string_view connectionID,
                               const std::vector<std::pair<std::string, std::string>>& values,
                               const std::function<void()>& afterFirst) const {
  NORVEL_ASSIGN_OR_RETURN(auto declared, declaredFields(plugin));
  // All rows are built and checked before the store is touched: with two declared keys and one
  // undeclared, the call fails and none of the three is written.
  std::vector<model::PluginConfig> rows;
  for (const auto& [key, value] : values) {
    model::PluginConfig row;
    row.Key = std::string(str::TrimSpace(key));
    NORVEL_ASSIGN_OR_RETURN(SkillConfigField field, declaredField(declared, plugin, row.Key));
    row.PluginUUID = plugin.UUID;
    row.ConnectionID = std::string(connectionID);
    row.Value = std::string(str::TrimSpace(value));
    row.Secret = field.Secret;
    rows.push_back(std::move(row));
  }
  return db_->SetPluginConfigs(ctx, rows, afterFirst);
}

Error ConfigService::Delete(const Context& ctx, const model::Plugin& plugin, std::string_view connectionID,
                            std::string_view key) const {
  std::string k(str::TrimSpace(key));
  NORVEL_ASSIGN_OR_RETURN(auto declared, declaredFields(plugin));
  auto it = declared.find(k);
  // Only a value of the plugin itself is protected, and only while the plugin is enabled; a
  // connection's required value can be cleared at any time. An undeclared key passes this test, so
  // a stored row whose key has left the manifest can still be removed.
  if (it != declared.end() && it->second.Required && plugin.Enabled && connectionID.empty()) {
    return Error::New(str::Quote(k) + " is required by " + plugin.Name +
                      "; disable the plugin before clearing it");
  }
  return db_->DeletePluginConfig(ctx, plugin.UUID, connectionID, k);
}

Result<std::vector<std::string>> ConfigService::MissingRequired(const Context& ctx, const model::Plugin& plugin,
                                                                std::string_view connectionID) const {
  NORVEL_ASSIGN_OR_RETURN(auto declared, declaredFields(plugin));
  std::vector<std::string> missing;
  // With nothing declared nothing can be missing, so the store is not queried.
  if (declared.empty()) return missing;
  NORVEL_ASSIGN_OR_RETURN(Values values, Load(ctx, plugin.UUID, connectionID));
  for (const auto& [key, d] : declared) {
    // Absent and blank count alike. If "token" and "port" are required and only port is stored, as
    // "80", the result holds just "token".
    if (d.Required && str::TrimSpace(values.String(key)).empty()) missing.push_back(key);
  }
  return missing;
}

Result<std::vector<model::ChannelConnection>> ConfigService::ReadyConnections(
    const Context& ctx, const model::Plugin& plugin) const {
  NORVEL_ASSIGN_OR_RETURN(auto conns, db_->ListChannelConnections(ctx, plugin.UUID));
  std::vector<model::ChannelConnection> ready;
  for (model::ChannelConnection& c : conns) {
    // A failure on one connection fails the whole call instead of passing for an unready
    // connection. A plugin with no required fields has all its connections ready.
    NORVEL_ASSIGN_OR_RETURN(auto missing, MissingRequired(ctx, plugin, c.UUID));
    if (missing.empty()) ready.push_back(std::move(c));
  }
  return ready;
}

Error ConfigService::ValidateEnable(const Context& ctx, const model::Plugin& plugin) const {
  // For a plugin with channels one ready connection is enough, and the others may be incomplete.
  // Its required fields are checked per connection, not under the empty connection ID used below.
  if (HasChannels(plugin)) {
    NORVEL_ASSIGN_OR_RETURN(auto ready, ReadyConnections(ctx, plugin));
    if (ready.empty()) return i18n::E("「{name}」还没有可用的连接：先添加一个并填好配置", {"name", plugin.Name});
    return Error();
  }
  NORVEL_ASSIGN_OR_RETURN(auto missing, MissingRequired(ctx, plugin, ""));
  if (!missing.empty()) {
    return Error::New("plugin " + str::Quote(plugin.Name) + " needs configuration before it can be enabled: " +
                      str::Join(missing, ", "));
  }
  return Error();
}

bool ConfigService::HasChannels(const model::Plugin& plugin) {
  if (plugin.Manifest.empty()) return false;
  Manifest m;
  // An undecodable manifest answers false here. ValidateEnable then goes on to MissingRequired,
  // where declaredFields decodes it again and returns the error, so such a plugin still cannot be
  // enabled.
  if (decodeManifest(plugin.Manifest, m)) return false;
  return !m.Contributes.Channels.empty();
}

}  // namespace norvel::plugins

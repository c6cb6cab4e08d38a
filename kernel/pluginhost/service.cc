/*
 * Installs, lists, toggles, configures and removes plugins, and gathers what the enabled ones
 * contribute. New builds the parts in the order they depend on each other: installer, config
 * service, then the host that runs the channels. Toggle, Delete and SetConfig for a connection
 * write the change first and then call syncChannels, which hands the host the plugin list afresh.
 * Ids from requests pass through find, connection or checkConnection before they are acted on.
 * Close ends the host once, whether it is called directly, by a failed New or by the destructor.
 */
#include "pluginhost/service.h"

#include <algorithm>

#include "appdb/store.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "plugins/builtin.h"
#include "plugins/manifest.h"

namespace norvel::pluginhost {

namespace {

// Lets a view be built when the skills or MCP servers cannot be listed: their counts are then 0.
// Contributions does not use this and returns the error instead.
template <class T>
std::vector<T> orEmpty(Result<std::vector<T>> r) {
  return r.ok() ? std::move(r).value() : std::vector<T>();
}

}  // namespace

// Failing to sync the built-in plugins, make the host or start its channels fails the call.
// Tidying up after earlier runs only logs, so that leftovers cannot keep the service from
// starting.
Result<std::unique_ptr<Service>> Service::New(const Context& ctx, std::shared_ptr<appdb::ApplicationStore> db,
                                              std::string root, plugins::Gateway* gateway, LogFunc logf,
                                              ServiceOptions options) {
  std::unique_ptr<Service> s(new Service());
  s->db_ = std::move(db);
  // An empty function stands in for a missing logger, because calling an empty std::function
  // throws.
  s->logf_ = logf ? std::move(logf) : LogFunc([](const std::string&) {});
  // The installer, the config service and the open-turns option get a raw pointer to the store;
  // the shared db_ keeps it alive for them.
  s->installer_ = std::make_unique<plugins::Installer>(s->db_.get(), root);
  if (Error e = s->installer_->EnsureBuiltins(ctx, plugins::builtinBundles())) {
    return i18n::E("同步内置插件失败：{error}", {"error", e.Message()});
  }
  // What an install cut short by a crash left in the plugins directory.
  if (Error e = s->installer_->RecoverInstalls(ctx)) s->logf_("[plugin] tidy interrupted installs: " + e.Message());
  if (Error e = s->installer_->RedactInstalledSecrets(ctx)) {
    s->logf_("[plugin] clear MCP secrets from installed plugin files: " + e.Message());
  }
  s->config_ = std::make_unique<plugins::ConfigService>(s->db_.get());
  plugins::ChannelFactories table =
      options.factories ? *options.factories : channelFactories();
  // Copied so that the host's logger holds its own function and no pointer to the Service.
  LogFunc sink = s->logf_;
  // The turns still open are those of a kernel that did not live to answer
  // them (one kernel holds the database); the channels tell their
  // conversations as they start.
  if (Error e = s->db_->MarkChannelTurnsInterrupted(ctx)) sink("[plugin] mark interrupted channel turns: " + e.Message());
  std::vector<plugins::HostOption> hostOptions = {
      plugins::WithHostLogger([sink](const std::string& line) { sink("[plugin] " + line); }),
      plugins::WithOpenTurns(s->db_.get())};
  for (auto& o : options.hostOptions) hostOptions.push_back(std::move(o));
  NORVEL_ASSIGN_OR_RETURN(s->host_, plugins::NewHost(gateway, s->config_.get(), std::move(table),
                                                     std::move(hostOptions)));
  // The channels get a context of their own, since ctx belongs to the call of New and they must
  // run until Close. It has to be set before the first sync, which passes it on.
  auto [hctx, cancel] = WithCancel(Context::Background());
  s->hostCtx_ = hctx;
  s->hostCancel_ = cancel;
  if (Error e = s->syncChannels(ctx)) {
    s->Close();
    return e;
  }
  return s;
}

Service::~Service() { Close(); }

// call_once lets an explicit Close be followed by the destructor's without stopping the host
// twice. The checks for null serve a Service whose New failed before the host or its cancel
// function was set.
void Service::Close() {
  std::call_once(closed_, [this] {
    // Its connections end as a shutdown, whose open turns are told after
    // the restart.
    if (host_) host_->ShuttingDown();
    // Cancelled after ShuttingDown, so that a connection ending on this cancel already counts as
    // shut down.
    if (hostCancel_) hostCancel_();
    if (host_) host_->Stop();
  });
}

// Passes the whole list, disabled plugins included. The host gets hostCtx_ and not ctx, so that
// channels outlive the request that caused the sync.
Error Service::syncChannels(const Context& ctx) {
  NORVEL_ASSIGN_OR_RETURN(auto plugins, db_->ListPlugins(ctx));
  return host_->Sync(hostCtx_, plugins);
}

Result<model::Plugin> Service::find(const Context& ctx, std::string_view uuid) {
  std::string id(str::TrimSpace(uuid));
  NORVEL_ASSIGN_OR_RETURN(auto plugins, db_->ListPlugins(ctx));
  for (model::Plugin& p : plugins) {
    // Moving out of the list is fine, as it is local and dropped on return.
    if (p.UUID == id) return std::move(p);
  }
  return i18n::E("插件不存在：{id}", {"id", id});
}

// Searches the connections of all plugins, so a caller that expects a certain owner must compare
// PluginUUID itself, as checkConnection does.
Result<model::ChannelConnection> Service::connection(const Context& ctx, std::string_view id) {
  std::string want(str::TrimSpace(id));
  NORVEL_ASSIGN_OR_RETURN(auto conns, db_->ListChannelConnections(ctx, ""));
  for (model::ChannelConnection& c : conns) {
    if (c.UUID == want) return std::move(c);
  }
  return i18n::E("连接不存在：{id}", {"id", std::string(id)});
}

// Settings live at one level per plugin: with channels they belong to a connection, without
// channels to the plugin itself. Without the owner check, one plugin's settings could be stored
// under another's connection.
Error Service::checkConnection(const Context& ctx, std::string_view id, const model::Plugin& plugin) {
  if (!id.empty()) {
    NORVEL_ASSIGN_OR_RETURN(model::ChannelConnection c, connection(ctx, id));
    if (c.PluginUUID != plugin.UUID) {
      return i18n::E("连接 {connection} 不属于「{name}」", {"connection", std::string(id), "name", plugin.Name});
    }
    return Error();
  }
  if (plugins::ConfigService::HasChannels(plugin)) {
    return i18n::E("「{name}」的配置是按连接存的：先选一个连接", {"name", plugin.Name});
  }
  return Error();
}

Result<PluginView> Service::view(const Context& ctx, const std::vector<model::Skill>& skills,
                                 const std::vector<model::MCPServer>& servers, const model::Plugin& p) {
  PluginView v;
  v.UUID = p.UUID;
  v.PluginID = p.PluginID;
  v.Name = p.Name;
  v.Description = p.Description;
  v.Version = p.Version;
  v.Source = p.Source;
  v.Enabled = p.Enabled;
  NORVEL_ASSIGN_OR_RETURN(plugins::NativeCounts n, plugins::NativeContributions(p));
  v.Tools = n.tools;
  v.Channels = n.channels;
  // The comparison adds 1 or 0.
  for (const auto& s : skills) v.Skills += s.PluginUUID == p.UUID;
  for (const auto& s : servers) v.MCP += s.PluginUUID == p.UUID;
  NORVEL_ASSIGN_OR_RETURN(v.Permissions, plugins::InstalledPermissions(skills, servers, p));
  if (plugins::ConfigService::HasChannels(p)) {
    NORVEL_ASSIGN_OR_RETURN(auto conns, db_->ListChannelConnections(ctx, p.UUID));
    // One complete connection is enough: with three, of which one has all its settings, the
    // plugin's own MissingConfig stays empty. With no connections at all, ready stays false and
    // the sentence below is shown.
    bool ready = false;
    for (const model::ChannelConnection& c : conns) {
      ChannelConnectionView cv;
      cv.UUID = c.UUID;
      cv.Name = c.Name;
      NORVEL_ASSIGN_OR_RETURN(cv.MissingConfig, config_->MissingRequired(ctx, p, c.UUID));
      ready = ready || cv.MissingConfig.empty();
      v.Connections.push_back(std::move(cv));
    }
    if (!ready) v.MissingConfig = {i18n::D("至少一个可用的连接")};
    return v;
  }
  NORVEL_ASSIGN_OR_RETURN(v.MissingConfig, config_->MissingRequired(ctx, p, ""));
  return v;
}

Result<std::vector<PluginView>> Service::List(const Context& ctx) {
  NORVEL_ASSIGN_OR_RETURN(auto plugins, db_->ListPlugins(ctx));
  auto skills = orEmpty(db_->ListSkills(ctx));
  auto servers = orEmpty(db_->ListMCPServers(ctx));
  std::vector<PluginView> out;
  out.reserve(plugins.size());
  for (const model::Plugin& p : plugins) {
    NORVEL_ASSIGN_OR_RETURN(PluginView v, view(ctx, skills, servers, p));
    out.push_back(std::move(v));
  }
  std::stable_sort(out.begin(), out.end(), [](const PluginView& a, const PluginView& b) {
    if (a.Source == b.Source) return a.Name < b.Name;
    // The sources differ here, so at most one of them is builtin, and that one goes first.
    if (a.Source == "builtin" || b.Source == "builtin") return a.Source == "builtin";
    return false;
  });
  return out;
}

Result<PluginView> Service::Install(const Context& ctx, std::string_view path) {
  std::string dir(str::TrimSpace(path));
  if (dir.empty()) return i18n::E("没有给插件目录");
  NORVEL_ASSIGN_OR_RETURN(plugins::Installer::Installed in, installer_->Install(ctx, dir));
  // Both lists are read after the install, so that the view reflects the store as it left it.
  return view(ctx, orEmpty(db_->ListSkills(ctx)), orEmpty(db_->ListMCPServers(ctx)), in.plugin);
}

Error Service::Toggle(const Context& ctx, std::string_view uuid, bool enabled) {
  NORVEL_ASSIGN_OR_RETURN(model::Plugin p, find(ctx, uuid));
  // Checked for enabling only: a plugin whose settings have become incomplete can still be
  // switched off.
  if (enabled) NORVEL_RETURN_IF_ERROR(config_->ValidateEnable(ctx, p));
  // Plugin, skills and servers carry separate flags, and Contributions wants both the plugin's and
  // the item's set, so all three are changed together. A failure on the way returns before the
  // host is synced.
  NORVEL_RETURN_IF_ERROR(db_->SetPluginEnabled(ctx, p.UUID, enabled));
  NORVEL_RETURN_IF_ERROR(db_->SetPluginSkillsEnabled(ctx, p.UUID, enabled));
  NORVEL_RETURN_IF_ERROR(db_->SetPluginMCPEnabled(ctx, p.UUID, enabled));
  return syncChannels(ctx);
}

Error Service::Delete(const Context& ctx, std::string_view uuid) {
  NORVEL_ASSIGN_OR_RETURN(model::Plugin p, find(ctx, uuid));
  NORVEL_RETURN_IF_ERROR(installer_->Uninstall(ctx, p));
  // Synced after the uninstall, when the list is read from the store without the plugin.
  return syncChannels(ctx);
}

Result<std::vector<PluginConfigField>> Service::ConfigFields(const Context& ctx, std::string_view uuid,
                                                             std::string_view connectionID) {
  NORVEL_ASSIGN_OR_RETURN(model::Plugin p, find(ctx, uuid));
  NORVEL_RETURN_IF_ERROR(checkConnection(ctx, connectionID, p));
  return config_->Fields(ctx, p, connectionID);
}

Error Service::SetConfig(const Context& ctx, std::string_view uuid, std::string_view connectionID,
                         std::string_view key, std::string_view value) {
  NORVEL_ASSIGN_OR_RETURN(model::Plugin p, find(ctx, uuid));
  NORVEL_RETURN_IF_ERROR(checkConnection(ctx, connectionID, p));
  if (!connectionID.empty()) {
    // The value it already has changes nothing: the connection and its
    // running turns go on.
    NORVEL_ASSIGN_OR_RETURN(auto declared, plugins::declaredFields(p));
    NORVEL_ASSIGN_OR_RETURN(plugins::Values before, config_->Load(ctx, p.UUID, connectionID));
    auto [stored, present] = before.Value(key);
    std::string_view v = str::TrimSpace(value);
    bool known = declared.count(std::string(str::TrimSpace(key))) != 0;
    // Compares trimmed text: with "abc" stored, " abc " changes nothing, and neither does a blank
    // value where none is stored. A key the plugin does not declare goes on to Set, even if its
    // value is blank.
    if (known && (present ? stored == v : v.empty())) return Error();
  }
  NORVEL_RETURN_IF_ERROR(config_->Set(ctx, p, connectionID, key, value));
  // No channel to restart: checkConnection has already refused an empty id for a plugin with
  // channels.
  if (connectionID.empty()) return Error();
  // Restarted only after Set has succeeded, so the connection does not come back up with the old
  // value.
  host_->RestartConnection(connectionID);
  return syncChannels(ctx);
}

Result<PluginContributions> Service::Contributions(const Context& ctx) {
  NORVEL_ASSIGN_OR_RETURN(auto plugins, db_->ListPlugins(ctx));
  PluginContributions out;
  // Holds pointers into plugins, which must not be changed or moved while this map is in use.
  std::map<std::string, const model::Plugin*> enabled;
  for (const model::Plugin& p : plugins) {
    if (!p.Enabled) continue;
    // Entered before the manifest is read, so a plugin whose manifest is empty or unreadable still
    // contributes its skills and MCP servers.
    enabled[p.UUID] = &p;
    plugins::Manifest m;
    if (p.Manifest.empty() || plugins::decodeManifest(p.Manifest, m)) continue;
    for (const plugins::ToolContribution& t : m.Contributes.Tools) {
      std::string_view provider = str::TrimSpace(t.Provider);
      if (provider == "builtin:computer_use") out.ComputerUse = true;
      if (provider == "builtin:email") out.Email = true;
    }
  }
  NORVEL_ASSIGN_OR_RETURN(auto skills, db_->ListSkills(ctx));
  for (const model::Skill& s : skills) {
    auto it = enabled.find(s.PluginUUID);
    // A skill needs its own flag, an enabled owner and a directory; one that belongs to no plugin
    // is skipped by the same lookup.
    if (!s.Enabled || it == enabled.end() || str::TrimSpace(s.InstallDir).empty()) continue;
    out.Skills.push_back({s.InstallDir, it->second->Name, it->second->UUID});
  }
  NORVEL_ASSIGN_OR_RETURN(auto servers, db_->ListMCPServers(ctx));
  for (const model::MCPServer& s : servers) {
    if (!s.Enabled || !enabled.count(s.PluginUUID)) continue;
    // The first server keeps the name. Assigning without this check would silently replace it with
    // the later one.
    if (out.MCPServers.count(s.Name)) {
      out.MCPConflicts.push_back(s.Name);
      continue;
    }
    protocol::MCPServerConfig c;
    // Endpoint has two meanings: the command to run for stdio, a URL for other transports. Only
    // the matching field is set.
    if (s.Transport == model::kMCPTransportStdio) {
      c.Command = s.Endpoint;
    } else {
      c.URL = s.Endpoint;
    }
    c.Args = s.GetArgs();
    c.Env = s.GetEnv();
    c.Headers = s.GetHeaders();
    out.MCPServers[s.Name] = std::move(c);
  }
  return out;
}

}  // namespace norvel::pluginhost

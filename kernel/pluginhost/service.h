// The plugin service: the kernel's one entry for managing plugins and the
// messaging channels they provide. It owns the installer, the plugin
// configuration and the channel host, and runs every channel under a
// context of its own that only Close ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mail/account.h"
#include "plugins/config.h"
#include "plugins/gateway.h"
#include "plugins/host.h"
#include "plugins/installer.h"
#include "pluginhost/records.h"
#include "protocol/settings_records.h"

namespace norvel::appdb {
class ApplicationStore;
}

namespace norvel::pluginhost {

// The kernel's log: receives finished lines.
using LogFunc = std::function<void(const std::string&)>;

// The channel adapters by provider name ("builtin:dingtalk",
// "builtin:feishu", "builtin:telegram", "builtin:wecom", "builtin:wechat").
plugins::ChannelFactories channelFactories();

struct ServiceOptions {
  // Replaces the factory table when set (tests and benchmarks).
  std::optional<plugins::ChannelFactories> factories;
  std::vector<plugins::HostOption> hostOptions;
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> New(const Context& ctx, std::shared_ptr<appdb::ApplicationStore> db,
                                              std::string root, plugins::Gateway* gateway, LogFunc logf,
                                              ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Ends every channel and waits for them; acts once.
  void Close();

  Result<std::vector<PluginView>> List(const Context& ctx);
  Result<PluginView> Install(const Context& ctx, std::string_view path);
  Error Toggle(const Context& ctx, std::string_view uuid, bool enabled);
  Error Delete(const Context& ctx, std::string_view uuid);
  Result<std::vector<PluginConfigField>> ConfigFields(const Context& ctx, std::string_view uuid,
                                                      std::string_view connectionID);
  Error SetConfig(const Context& ctx, std::string_view uuid, std::string_view connectionID, std::string_view key,
                  std::string_view value);
  Result<PluginContributions> Contributions(const Context& ctx);

  // The mail account of the first enabled email plugin.
  Result<mail::Account> EmailAccount(const Context& ctx);
  // Tests a plugin's mail account; every problem is reported in the result.
  EmailTestResult TestEmail(const Context& ctx, std::string_view uuid);

  // Channel connections, statuses and bindings.
  Result<ChannelConnectionView> CreateConnection(const Context& ctx, std::string_view pluginUUID,
                                                 std::string_view name);
  Error RenameConnection(const Context& ctx, std::string_view id, std::string_view name);
  // Stops the connection's channel, waits for it, then deletes its values,
  // bindings and row.
  Error DeleteConnection(const Context& ctx, std::string_view id);
  std::vector<protocol::ChannelStatusView> ChannelStatus();
  Result<std::vector<protocol::ChannelBindingView>> Bindings(const Context& ctx);
  Error Authorize(const Context& ctx, const protocol::ChannelAuthorizeParams& p);
  Error Revoke(const Context& ctx, const protocol::ChannelBindingKey& key);

  // The WeChat sign-in: a code to show, then polls with its token until a
  // confirmed poll stores the bot's credentials in a connection.
  Result<protocol::WeChatLoginStartResult> WeChatLoginStart(const Context& ctx);
  Result<protocol::WeChatLoginPollResult> WeChatLoginPoll(const Context& ctx,
                                                          const protocol::WeChatLoginPollParams& p);

  // Shared steps of the plugin, channel and login operations.
  Result<model::ChannelConnection> newConnection(const Context& ctx, std::string_view name,
                                                 const model::Plugin& plugin);
  std::map<std::string, std::string> connectionNames(const Context& ctx);
  Result<model::ChannelBinding> binding(const Context& ctx, const protocol::ChannelBindingKey& key);
  Error syncChannels(const Context& ctx);
  Result<model::Plugin> find(const Context& ctx, std::string_view uuid);
  Result<model::ChannelConnection> connection(const Context& ctx, std::string_view id);
  Error checkConnection(const Context& ctx, std::string_view id, const model::Plugin& plugin);
  Result<PluginView> view(const Context& ctx, const std::vector<model::Skill>& skills,
                          const std::vector<model::MCPServer>& servers, const model::Plugin& plugin);
  Result<mail::Account> emailAccountOf(const Context& ctx, const model::Plugin& plugin);

  plugins::Host& host() { return *host_; }
  plugins::ConfigService& config() { return *config_; }
  plugins::Installer& installer() { return *installer_; }
  appdb::ApplicationStore& db() { return *db_; }

 private:
  Service() = default;

  std::shared_ptr<appdb::ApplicationStore> db_;
  std::unique_ptr<plugins::Installer> installer_;
  std::unique_ptr<plugins::ConfigService> config_;
  std::unique_ptr<plugins::Host> host_;
  Context hostCtx_;
  CancelFunc hostCancel_;
  LogFunc logf_;
  std::once_flag closed_;
};

// Whether the stored manifest contributes the "builtin:email" tools.
bool providesEmail(const model::Plugin& plugin);

}  // namespace norvel::pluginhost

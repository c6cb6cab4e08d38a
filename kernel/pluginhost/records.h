// Wire records of the plugin requests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "protocol/records.h"
#include "protocol/settings_records.h"

namespace norvel::pluginhost {

using ChannelConnectionView = protocol::ChannelConnectionView;

// Gives the plugin requests and their replies their JSON shape: NORVEL_JSON_FIELDS ties each key
// to a member. The keys are what the other side sees, so a member can be renamed freely but a key
// cannot. Service fills the views and results, while the Params records carry arguments such as
// those of Toggle and SetConfig.
struct PluginView {
  std::string UUID;
  std::string PluginID;
  std::string Name;
  std::string Description;
  std::string Version;
  std::string Source;
  bool Enabled = false;
  // Skills and MCP count the store's rows that bear this plugin's UUID, disabled ones included;
  // Tools and Channels come from NativeContributions.
  int64_t Skills = 0;
  int64_t MCP = 0;
  int64_t Tools = 0;
  int64_t Channels = 0;
  std::vector<std::string> Permissions;
  // For a plugin with channels this holds at most one ready-made sentence, set when no connection
  // has all its required settings. What each connection lacks stands in Connections.
  std::vector<std::string> MissingConfig;
  // Stays empty for a plugin without channels.
  std::vector<ChannelConnectionView> Connections;
  NORVEL_JSON_FIELDS(json::Field("uuid", &PluginView::UUID),
                     json::Field("pluginId", &PluginView::PluginID, json::IfSet),
                     json::Field("name", &PluginView::Name),
                     json::Field("description", &PluginView::Description, json::IfSet),
                     json::Field("version", &PluginView::Version, json::IfSet),
                     json::Field("source", &PluginView::Source), json::Field("enabled", &PluginView::Enabled),
                     json::Field("skills", &PluginView::Skills), json::Field("mcp", &PluginView::MCP),
                     json::Field("tools", &PluginView::Tools), json::Field("channels", &PluginView::Channels),
                     json::Field("permissions", &PluginView::Permissions),
                     json::Field("missingConfig", &PluginView::MissingConfig),
                     json::Field("connections", &PluginView::Connections));
};

struct PluginListResult {
  std::vector<PluginView> Plugins;
  NORVEL_JSON_FIELDS(json::Field("plugins", &PluginListResult::Plugins));
};

// The same record as plugins::Field.
using PluginConfigField = protocol::PluginConfigField;

struct PluginConfigResult {
  std::vector<PluginConfigField> Fields;
  NORVEL_JSON_FIELDS(json::Field("fields", &PluginConfigResult::Fields));
};

// Contributions fills this by position, and all three members are strings: reordering them would
// still compile but swap the values.
struct PluginSkill {
  std::string Dir;
  std::string PluginName;
  std::string PluginUUID;
  NORVEL_JSON_FIELDS(json::Field("dir", &PluginSkill::Dir), json::Field("pluginName", &PluginSkill::PluginName),
                     json::Field("pluginUuid", &PluginSkill::PluginUUID));
};

struct PluginContributions {
  // Keyed by server name. The first enabled server in the store's order keeps a name; each later
  // one with the same name only adds an entry to MCPConflicts, so a name used three times is
  // listed there twice.
  std::map<std::string, protocol::MCPServerConfig> MCPServers;
  std::vector<std::string> MCPConflicts;
  std::vector<PluginSkill> Skills;
  // Set when at least one enabled plugin declares a tool with the matching built-in provider;
  // Email works the same way.
  bool ComputerUse = false;
  bool Email = false;
  NORVEL_JSON_FIELDS(json::Field("mcpServers", &PluginContributions::MCPServers),
                     json::Field("mcpConflicts", &PluginContributions::MCPConflicts, json::IfSet),
                     json::Field("skills", &PluginContributions::Skills),
                     json::Field("computerUse", &PluginContributions::ComputerUse),
                     json::Field("email", &PluginContributions::Email, json::IfSet));
};

// Hosts and ports keep their defaults when the request fails before the mail test itself runs, for
// example on an unknown plugin or an empty password.
struct EmailTestResult {
  bool OK = false;
  std::string Error;
  std::string IMAPHost;
  int64_t IMAPPort = 0;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  NORVEL_JSON_FIELDS(json::Field("ok", &EmailTestResult::OK), json::Field("error", &EmailTestResult::Error, json::IfSet),
                     json::Field("imapHost", &EmailTestResult::IMAPHost, json::IfSet),
                     json::Field("imapPort", &EmailTestResult::IMAPPort, json::IfSet),
                     json::Field("smtpHost", &EmailTestResult::SMTPHost, json::IfSet),
                     json::Field("smtpPort", &EmailTestResult::SMTPPort, json::IfSet));
};

struct ChannelStatusResult {
  std::vector<protocol::ChannelStatusView> Channels;
  NORVEL_JSON_FIELDS(json::Field("channels", &ChannelStatusResult::Channels));
};

struct ChannelBindingsResult {
  std::vector<protocol::ChannelBindingView> Bindings;
  NORVEL_JSON_FIELDS(json::Field("bindings", &ChannelBindingsResult::Bindings));
};

struct PluginInstallParams {
  std::string Path;
  NORVEL_JSON_FIELDS(json::Field("path", &PluginInstallParams::Path));
};

struct PluginUUIDParams {
  std::string UUID;
  NORVEL_JSON_FIELDS(json::Field("uuid", &PluginUUIDParams::UUID));
};

struct PluginConfigParams {
  std::string UUID;
  // Left empty for a plugin without channels, whose settings are kept per plugin. A plugin with
  // channels needs the id of one of its own connections; checkConnection refuses other
  // combinations.
  std::string ConnectionID;
  NORVEL_JSON_FIELDS(json::Field("uuid", &PluginConfigParams::UUID),
                     json::Field("connectionId", &PluginConfigParams::ConnectionID, json::IfSet));
};

struct PluginToggleParams {
  std::string UUID;
  bool Enabled = false;
  NORVEL_JSON_FIELDS(json::Field("uuid", &PluginToggleParams::UUID),
                     json::Field("enabled", &PluginToggleParams::Enabled));
};

struct PluginSetConfigParams {
  std::string UUID;
  std::string ConnectionID;
  std::string Key;
  // Text for every setting, mail ports included, which are turned into numbers when they are read.
  std::string Value;
  NORVEL_JSON_FIELDS(json::Field("uuid", &PluginSetConfigParams::UUID),
                     json::Field("connectionId", &PluginSetConfigParams::ConnectionID, json::IfSet),
                     json::Field("key", &PluginSetConfigParams::Key),
                     json::Field("value", &PluginSetConfigParams::Value));
};

}  // namespace norvel::pluginhost

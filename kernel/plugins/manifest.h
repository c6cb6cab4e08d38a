// Plugin bundles: the manifest, resolution of what a bundle contributes,
// and the permissions that follow from it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "model/records.h"
#include "plugins/skills.h"

namespace norvel::plugins {

// Where a bundle's manifest and its MCP server file may lie, relative to
// its root, in the order they are tried.
inline constexpr const char* kManifestCandidates[] = {".norvel-plugin/plugin.json",
                                                      ".codex-plugin/plugin.json", "plugin.json"};
inline constexpr const char* kMCPCandidates[] = {".norvel-plugin/mcp.json", ".codex-plugin/mcp.json",
                                                 ".mcp.json", "mcp.json"};

// This host's operating-system name, as "runtime"."os" lists name it.
inline constexpr std::string_view kHostOS = "ios";

struct ManifestRuntime {
  std::vector<std::string> OS;
  std::string MinAppVersion;
  NORVEL_JSON_FIELDS(json::Field("os", &ManifestRuntime::OS, json::IfSet),
                     json::Field("min_app_version", &ManifestRuntime::MinAppVersion, json::IfSet));
};

struct SkillContribution {
  std::string Dir;
  NORVEL_JSON_FIELDS(json::Field("dir", &SkillContribution::Dir));
};

struct MCPContribution {
  std::string Command;
  std::string URL;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> Headers;
  NORVEL_JSON_FIELDS(json::Field("command", &MCPContribution::Command, json::IfSet),
                     json::Field("url", &MCPContribution::URL, json::IfSet),
                     json::Field("args", &MCPContribution::Args, json::IfSet),
                     json::Field("env", &MCPContribution::Env, json::IfSet),
                     json::Field("headers", &MCPContribution::Headers, json::IfSet));
};

struct ToolContribution {
  std::string Provider;
  std::vector<std::string> Names;
  NORVEL_JSON_FIELDS(json::Field("provider", &ToolContribution::Provider),
                     json::Field("names", &ToolContribution::Names));
};

struct ChannelContribution {
  std::string ID;
  std::string Provider;
  std::string DisplayName;
  NORVEL_JSON_FIELDS(json::Field("id", &ChannelContribution::ID),
                     json::Field("provider", &ChannelContribution::Provider),
                     json::Field("display_name", &ChannelContribution::DisplayName, json::IfSet));
};

struct Contributions {
  std::vector<SkillContribution> Skills;
  std::map<std::string, MCPContribution> MCPServers;
  std::vector<ToolContribution> Tools;
  std::vector<ChannelContribution> Channels;
  NORVEL_JSON_FIELDS(json::Field("skills", &Contributions::Skills, json::IfSet),
                     json::Field("mcpServers", &Contributions::MCPServers, json::IfSet),
                     json::Field("tools", &Contributions::Tools, json::IfSet),
                     json::Field("channels", &Contributions::Channels, json::IfSet));
};

struct Manifest {
  int64_t SchemaVersion = 0;
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Author;
  ManifestRuntime Runtime;
  std::vector<std::string> Permissions;
  std::map<std::string, SkillConfigField> Config;
  Contributions Contributes;
  NORVEL_JSON_FIELDS(json::Field("schema_version", &Manifest::SchemaVersion),
                     json::Field("id", &Manifest::ID), json::Field("name", &Manifest::Name),
                     json::Field("version", &Manifest::Version),
                     json::Field("description", &Manifest::Description),
                     json::Field("author", &Manifest::Author),
                     json::Field("runtime", &Manifest::Runtime),
                     json::Field("permissions", &Manifest::Permissions),
                     json::Field("config", &Manifest::Config),
                     json::Field("contributes", &Manifest::Contributes));

  Error checkRuntime() const;
};

// The MCP server file: {"mcpServers": {...}}.
struct mcpFile {
  std::map<std::string, MCPContribution> MCPServers;
  NORVEL_JSON_FIELDS(json::Field("mcpServers", &mcpFile::MCPServers));
};

struct ResolvedSkill {
  SkillInfo Info;
  std::string RelDir;  // "" when the root itself is the skill
};

struct Resolved {
  std::string Root;
  ::norvel::plugins::Manifest Manifest;
  model::JSON Raw;
  std::vector<ResolvedSkill> Skills;
  std::map<std::string, MCPContribution> Servers;
  std::vector<std::string> Permissions;
  // The manifest and MCP server files read, relative to the root; empty
  // when there was none.
  std::string ManifestFile;
  std::string MCPFile;
};

struct Counts {
  int64_t Skills = 0;
  int64_t MCP = 0;
  int64_t Tools = 0;
  int64_t Channels = 0;
  NORVEL_JSON_FIELDS(json::Field("skills", &Counts::Skills), json::Field("mcp", &Counts::MCP),
                     json::Field("tools", &Counts::Tools),
                     json::Field("channels", &Counts::Channels));
};

// A native provider and the permissions any plugin using it needs.
struct Provider {
  std::vector<std::string> Requires;
};
const std::map<std::string, Provider, std::less<>>& providerRegistry();

// "plugin is not supported on this host"
const Error& ErrUnsupportedHost();
// "this conversation is not authorized to reach the agent"
const Error& ErrNotAuthorized();

// Reads and validates a bundle directory.
Result<Resolved> Resolve(const std::string& dir);

struct LoadedManifest {
  Manifest manifest;
  std::string raw;
  std::string file;  // the candidate read, relative to the root; "" for none
};
Result<LoadedManifest> LoadManifest(const std::string& dir);

// Decodes a stored manifest ("parse stored plugin manifest: %w").
Error decodeManifest(const model::JSON& stored, Manifest& out);

// The permissions shown for an installed plugin, sorted.
Result<std::vector<std::string>> InstalledPermissions(const std::vector<model::Skill>& skills,
                                                      const std::vector<model::MCPServer>& servers,
                                                      const model::Plugin& plugin);

struct NativeCounts {
  int64_t tools = 0;
  int64_t channels = 0;
};
Result<NativeCounts> NativeContributions(const model::Plugin& plugin);

// Internal steps, exposed for the tests.
Result<LoadedManifest> loadManifest(const BundleRoot& root);
Result<std::string> resolveInside(const std::string& rel);
Result<std::vector<ResolvedSkill>> resolveSkills(const BundleRoot& root, const Manifest& m);
// file, when given, receives the MCP server file read ("" for none).
Result<std::map<std::string, MCPContribution>> resolveServers(const BundleRoot& root,
                                                              const Manifest& m,
                                                              std::string* file = nullptr);
Result<std::map<std::string, MCPContribution>> loadMCPFile(const BundleRoot& root,
                                                           std::string* file = nullptr);
Error validateNativeContributions(const Manifest& m);
Result<std::vector<std::string>> derivePermissions(const Manifest& m,
                                                   const std::vector<ResolvedSkill>& skills,
                                                   const std::map<std::string, MCPContribution>& servers);

}  // namespace norvel::plugins

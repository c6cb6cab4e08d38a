// The app's configuration, fixed at build time: identity, the one window, the
// content-security policy, the device plugin's permission table and the
// window's resolved grants.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assets.h"

namespace norvel::shell {

inline constexpr std::string_view kProductName = "Norvel";
inline constexpr std::string_view kVersion = "3.15.18";
inline constexpr std::string_view kIdentifier = "com.norvel.mobile";
inline constexpr std::string_view kPackageName = "norvel-mobile";
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kDevicePlugin = "device-permissions";

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;
  int height = 0;
};

// One permission of a plugin's table: allows or denies one command.
struct Permission {
  std::string name;
  std::string command;
  bool allow = true;
};

// Where the page may reach beyond its own origin; both are settings.
struct Origins {
  // The origin of the shell's IPC socket, e.g. "ws://127.0.0.1:8123".
  std::string ipc;
  // The release feed's document, e.g. "https://norvel.app/downloads/latest.json".
  std::string releaseFeed;
};

// The release feed's document address: NORVEL_RELEASE_SITE (the same setting
// the kernel's release lookup reads) or the built-in download site.
std::string ReleaseFeedURL();

// The policy text: eight directives, with the script files' hashes added to
// script-src.
std::string ContentSecurityPolicy(const Origins& origins, const AssetDescriptor& assets);

// The fourteen permissions of the device plugin.
std::vector<Permission> DevicePermissions();

// The plugin commands the window "main" may call ("plugin:NAME|COMMAND").
const std::vector<std::string>& GrantedCommands();

// True when the window may call this plugin command; for open_url the URL
// must also lie in the command's scope.
bool PluginCallAllowed(std::string_view command);
bool OpenURLInScope(std::string_view url);

}  // namespace norvel::shell

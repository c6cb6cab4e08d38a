/*
 * Derives the feed address, the page's content-security policy and the plugin commands the window
 * may call. One list of device commands feeds both the permission table and the granted names, so
 * an entry added there shows up in both. The command check and the URL check are separate
 * functions, and a caller that opens a URL has to ask both.
 */
#include "config.h"

#include <algorithm>
#include <cstdlib>

namespace norvel::shell {

std::string ReleaseFeedURL() {
  const char* v = std::getenv("NORVEL_RELEASE_SITE");
  // An empty variable counts as unset. Trailing slashes are dropped next, so the joined address
  // has exactly one slash before "downloads".
  std::string base = v != nullptr && *v != '\0' ? v : "https://norvel.app";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/downloads/latest.json";
}

std::string ContentSecurityPolicy(const Origins& origins, const AssetDescriptor& assets) {
  std::string script = "script-src 'self' 'wasm-unsafe-eval'";
  for (std::string_view h : assets.scripts) {
    // The hashes already carry their single quotes and need only a space between them.
    script += ' ';
    script += h;
  }
  const std::string directives[] = {
      "default-src 'self'",
      script,
      "media-src 'self' data:",
      "worker-src 'self' blob:",
      "style-src 'self' 'unsafe-inline'",
      "connect-src 'self' ipc: " + origins.ipc + " " + origins.releaseFeed,
      "frame-src https: http:",
      "img-src 'self' blob: data: https: http:",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

namespace {
const char* const kDeviceCommands[] = {"ackshare",   "dictate", "inbox", "minimize",
                                       "sharedfile", "silence", "speak"};
}

std::vector<Permission> DevicePermissions() {
  std::vector<Permission> out;
  // Gives seven allow entries, then seven deny entries, from "allow-ackshare" to "deny-speak".
  for (bool allow : {true, false}) {
    for (const char* c : kDeviceCommands) {
      out.push_back({std::string(allow ? "allow-" : "deny-") + c, c, allow});
    }
  }
  return out;
}

const std::vector<std::string>& GrantedCommands() {
  // Built once, on the first call; later calls return a reference to the same list.
  static const std::vector<std::string> granted = [] {
    std::vector<std::string> g = {"plugin:app|register_listener", "plugin:app|remove_listener"};
    for (const char* c : kDeviceCommands)
      g.push_back("plugin:device-permissions|" + std::string(c));
    g.push_back("plugin:event|listen");
    g.push_back("plugin:event|unlisten");
    g.push_back("plugin:opener|open_url");
    return g;
  }();
  return granted;
}

bool PluginCallAllowed(std::string_view command) {
  const auto& g = GrantedCommands();
  return std::find(g.begin(), g.end(), command) != g.end();
}

bool OpenURLInScope(std::string_view url) {
  // The scope's two patterns, "https://*" and "http://*".
  return url.substr(0, 8) == "https://" || url.substr(0, 7) == "http://";
}

}  // namespace norvel::shell

// Installing plugin bundles into the kernel's plugins directory and the
// application database, uninstalling them, and keeping the built-in
// plugins up to date.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/records.h"
#include "plugins/builtin.h"
#include "plugins/manifest.h"

namespace norvel::appdb {
class ApplicationStore;
}

namespace norvel::plugins {

// The store operations the installer uses.
using Store = appdb::ApplicationStore;

// The namespace of the name-based uuids of plugin rows.
inline constexpr std::string_view kURLNamespace = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// A folder being installed is copied under this prefix beside its target
// and renamed into place once its rows are written.
inline constexpr std::string_view kInstallingPrefix = ".installing-";

// The longest plugin name, in characters (its folder is named after it).
inline constexpr size_t kMaxPluginName = 128;

// What one bundle may hold: entries (files, folders and whatever else the
// walk meets) and bytes of its regular files.
struct BundleLimits {
  size_t entries = 10000;
  uint64_t bytes = uint64_t(256) << 20;
};

class Installer {
 public:
  // root: the kernel's data directory (where the application database is).
  Installer(Store* db, std::string root, BundleLimits limits = {})
      : db_(db), root_(std::move(root)), limits_(limits) {}

  std::string PluginsDir() const;

  struct Installed {
    model::Plugin plugin;
    Counts counts;
  };
  Result<Installed> Install(const Context& ctx, const std::string& dir);
  Error Uninstall(const Context& ctx, const model::Plugin& p);
  Error EnsureBuiltins(const Context& ctx, const BuiltinTree& tree);
  // Finishes or removes what an interrupted installation left: a folder
  // whose rows were written is moved into place, any other is removed.
  Error RecoverInstalls(const Context& ctx);
  // Empties the MCP environments and headers in the manifests and MCP
  // server files of installed plugins copied before they were left out
  // (their rows keep them sealed).
  Error RedactInstalledSecrets(const Context& ctx);

  bool managed(const std::string& dir) const;

 private:
  Error ensureBuiltin(const Context& ctx, const BuiltinTree& tree, const std::string& folder,
                      const std::map<std::string, bool>& enabled);
  Result<std::vector<model::Skill>> skillRows(const model::Plugin& p, const Resolved& r) const;
  Result<std::vector<model::MCPServer>> serverRows(const model::Plugin& p, const Resolved& r) const;
  Error persistContributions(const Context& ctx, const model::Plugin& p, const Resolved& r);
  void rollback(const Context& ctx, const std::string& uuid, const std::string& dir);

  Store* db_;
  std::string root_;
  BundleLimits limits_;
};

// The directory-name form of a plugin's name.
std::string safeName(std::string_view name);

// How a bundle is copied: its limits, and the files (relative to the
// bundle) written without their MCP servers' secrets (true: an MCP server
// file, false: a manifest).
struct BundleCopy {
  BundleLimits limits;
  std::map<std::string, bool> redacted;
  // Files left out (paths in the bundle).
  std::set<std::string> left;
};

// Copies a tree without following links; links, pipes, sockets and devices
// are left out, permission bits kept. A file with other hard links, or a
// tree beyond the limits, fails the copy.
Error copyDir(const std::string& src, const std::string& dst, const BundleCopy& how = {});
// Copies one regular file that has no other hard link.
Error copyFile(const std::string& src, const std::string& dst, mode_t mode);

// The stored form of an MCP contribution.
Result<model::MCPServer> mcpServerRecord(const std::string& pluginUUID, const std::string& name,
                                         const MCPContribution& c);

}  // namespace norvel::plugins

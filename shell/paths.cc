/*
 * Finds the directories the shell keeps its files in, from explicit overrides, the XDG variables
 * or HOME. The lookups read the environment at each call and create nothing on disk, and they fail
 * only when neither an override nor an absolute path is at hand.
 */
#include "paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/strings.h"

#include "config.h"

namespace norvel::shell {
namespace {

Result<std::string> resolve(const std::string& given, const char* xdgVar, const char* homeSub,
                            const char* what) {
  std::filesystem::path p;
  if (!given.empty()) {
    std::error_code ec;
    // Makes a relative override absolute against the working directory; the path need not exist.
    // The identifier is not added to an override.
    p = std::filesystem::absolute(given, ec);
    if (ec) return Error::New(ec.message());
    return p.lexically_normal().string();
  }
  const char* xdg = std::getenv(xdgVar);
  // A relative XDG value is ignored, as the XDG rules ask, and HOME is used instead.
  if (xdg != nullptr && xdg[0] == '/') {
    p = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      return Error::New(std::string("unable to determine the ") + what + " directory");
    }
    p = std::filesystem::path(home) / homeSub;
  }
  return (p / std::string(kIdentifier)).lexically_normal().string();
}

}  // namespace

Result<std::string> PathService::DataDir() const {
  return resolve(dataOverride, "XDG_DATA_HOME", ".local/share", "data");
}

Result<std::string> PathService::CacheDir() const {
  return resolve(cacheOverride, "XDG_CACHE_HOME", ".cache", "cache");
}

Result<std::string> PathService::DownloadDir() const {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return Error::New("unable to determine the downloads directory");
  }
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path dirs = config != nullptr && config[0] == '/'
                                   ? std::filesystem::path(config)
                                   : std::filesystem::path(home) / ".config";
  // A file that cannot be opened yields no lines, which leads to ~/Downloads.
  std::ifstream in(dirs / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view v = str::TrimSpace(line);
    if (!str::HasPrefix(v, "XDG_DOWNLOAD_DIR=")) continue;
    v.remove_prefix(std::string_view("XDG_DOWNLOAD_DIR=").size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    std::string dir;
    if (str::HasPrefix(v, "$HOME")) {
      // With HOME at /home/u, "$HOME/Files" becomes "/home/u/Files"; the 5 skips the characters of
      // "$HOME".
      dir = std::string(home) + std::string(v.substr(5));
    } else {
      dir = std::string(v);
    }
    // Only "$HOME/…" and absolute paths are written there.
    if (!dir.empty() && dir.front() == '/') return std::filesystem::path(dir).lexically_normal().string();
  }
  return (std::filesystem::path(home) / "Downloads").string();
}

}  // namespace norvel::shell

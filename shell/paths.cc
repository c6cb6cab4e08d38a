#include "paths.h"

#include <cstdlib>
#include <filesystem>

#include "config.h"

namespace norvel::shell {
namespace {

Result<std::string> resolve(const std::string& given, const char* xdgVar, const char* homeSub,
                            const char* what) {
  std::filesystem::path p;
  if (!given.empty()) {
    std::error_code ec;
    p = std::filesystem::absolute(given, ec);
    if (ec) return Error::New(ec.message());
    return p.lexically_normal().string();
  }
  const char* xdg = std::getenv(xdgVar);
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

}  // namespace norvel::shell

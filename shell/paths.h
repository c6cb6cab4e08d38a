// The path service on Linux: the application's data and cache directories
// after the XDG base-directory rules, unless given explicitly.
#pragma once

#include <string>

#include "base/error.h"

namespace norvel::shell {

struct PathService {
  std::string dataOverride;   // --data-dir
  std::string cacheOverride;  // --cache-dir

  // $XDG_DATA_HOME/com.norvel.mobile, else ~/.local/share/com.norvel.mobile.
  Result<std::string> DataDir() const;
  // $XDG_CACHE_HOME/com.norvel.mobile, else ~/.cache/com.norvel.mobile.
  Result<std::string> CacheDir() const;
  // The user's downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs in
  // $XDG_CONFIG_HOME (else ~/.config), else ~/Downloads.
  Result<std::string> DownloadDir() const;
};

}  // namespace norvel::shell

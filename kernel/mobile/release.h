// Release lookup: the newest stable release tag and the download address of a
// release's package, from the project's download site and its release pages
// on the code-hosting service. Needs no running kernel.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvel::mobile {

// Where releases are looked up. Both are base addresses without a trailing
// "/": the download site (its feed is "/downloads/latest.json") and the
// project on the code-hosting service ("/releases/...").
struct ReleaseSources {
  std::string siteBase;
  std::string projectBase;
};

// The built-in addresses, each overridable by the environment variables
// NORVEL_RELEASE_SITE and NORVEL_RELEASE_PROJECT.
ReleaseSources DefaultReleaseSources();

// True for "v" followed by three dot-separated decimal numbers, nothing else.
bool IsReleaseTag(std::string_view tag);

// The newest stable tag: the download site's, unless the code-hosting service
// shows a strictly newer one.
Result<std::string> LatestReleaseTag(const ReleaseSources& sources);
Result<std::string> LatestReleaseTag();

// The address of the release's package for the platform ("ios" or
// "android"): the download site's copy when it is there (skipped when
// skipSite is set), else the code-hosting service's release download.
Result<std::string> ReleaseDownloadURL(const ReleaseSources& sources, std::string_view tag,
                                       std::string_view platform, bool skipSite);
Result<std::string> ReleaseDownloadURL(std::string_view tag, std::string_view platform,
                                       bool skipSite);
inline Result<std::string> ReleaseURL(std::string_view tag, std::string_view platform,
                                      bool skipSite) {
  return ReleaseDownloadURL(tag, platform, skipSite);
}

}  // namespace norvel::mobile

// The release commands: the newest release tag, and opening the download of
// a release's package. Lookups run on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvel::shell {

class CommandTable;

// The kernel's newest stable release tag.
Result<std::string> lookup_release_tag();
// The kernel's download address of the tag's package.
Result<std::string> lookup_release_url(std::string_view tag, bool backup);

// Adds latest_release_tag and open_release_page.
void AddReleaseCommands(CommandTable& table);

}  // namespace norvel::shell

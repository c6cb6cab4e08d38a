// Opening the application database for the request service.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "appdb/store.h"
#include "base/error.h"

namespace norvel::appdb {

// Opens the database file at `path`: creates its directory, loads the
// master key of that directory (creating "secret.key" when missing), opens
// and migrates the database (a corrupt file is copied aside and reported),
// gives the store its cipher and seals credentials stored in plain text.
// For a data directory used before (`usedBefore`), an empty file counts as
// corrupt too: it was emptied, and is kept aside as a damaged one is.
Result<std::unique_ptr<ApplicationStore>> Open(std::string_view path, bool usedBefore = false);

// The master key file beside the database file ("secret.key").
std::string KeyFile(std::string_view path);

}  // namespace norvel::appdb

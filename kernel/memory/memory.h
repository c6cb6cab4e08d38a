// The memory file: a small UTF-8 text of dated one-line entries that the
// session puts into its system prompt.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace norvel::memory {

inline constexpr size_t kMaxFileBytes = 32768;
inline constexpr size_t kMaxEntryBytes = 2000;

// Reads the memory file. A blank path or a missing file gives an empty text
// and no error. A file over the limit gives its longest valid prefix of at
// most kMaxFileBytes together with an error that serves as a warning.
std::pair<std::string, Error> Load(std::string_view path);

// Appends "- (YYYY-MM-DD) entry" unless the file already contains the entry,
// replacing the file through a temporary file and a rename. Returns the whole
// new text. All appends of the process are serialised.
Result<std::string> Append(std::string_view path, std::string_view entry);

}  // namespace norvel::memory

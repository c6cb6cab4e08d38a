// Base64 in its standard and URL-safe alphabets, padded and raw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvel::base64 {

std::string StdEncode(std::string_view data);
std::string RawStdEncode(std::string_view data);
std::string URLEncode(std::string_view data);
std::string RawURLEncode(std::string_view data);

// Decoders skip \r and \n, as mail and PEM bodies carry them. The padded forms
// require correct padding; the raw forms refuse it.
std::optional<std::string> StdDecode(std::string_view text);
std::optional<std::string> RawStdDecode(std::string_view text);
std::optional<std::string> URLDecode(std::string_view text);
std::optional<std::string> RawURLDecode(std::string_view text);

// The standard alphabet with canonical padding and nothing else: no white
// space, no missing or extra "=", unused bits of the last character zero.
// A failure names the fault (a character and its offset, the length, the
// last character, the padding).
Result<std::string> StrictStdDecode(std::string_view text);

}  // namespace norvel::base64

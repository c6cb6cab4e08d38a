// Base64 in its standard and URL-safe alphabets, padded and raw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace norvel::base64

// Plain text of an HTML mail body.
#pragma once

#include <string>
#include <string_view>

namespace norvel::mail {

// Scripts, styles and comments dropped, links written out, block ends as
// line breaks, character references decoded, blank runs collapsed.
std::string HTMLToText(std::string_view html);

// HTML character references (named, decimal, hexadecimal) decoded.
std::string unescapeHTML(std::string_view s);

}  // namespace norvel::mail

// RFC 5322 mail addresses: the parser of one address and its written form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvel::mail {

// A parsed address: display name (encoded words decoded) and addr-spec
// (local part unquoted).
struct ParsedAddress {
  std::string Name;
  std::string Address;
};

// One address: an addr-spec, or a display name with the addr-spec in angle
// brackets; comments and folding white space are allowed around the parts.
Result<ParsedAddress> parseAddress(std::string_view text);

// The address as a header writes it: "<addr>" without a name, a quoted name
// when it is plain ASCII, encoded words otherwise.
std::string formatAddress(const ParsedAddress& a);

}  // namespace norvel::mail

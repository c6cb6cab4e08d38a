// Finding where a JSON value ends without parsing it, for answers read only
// up to their first value.
#pragma once

#include <cstddef>
#include <string_view>

namespace norvel::json {

// Length of the first JSON value in text (after leading white space), or
// npos when it does not end inside text. Only finds the end: the value is
// not checked.
size_t FirstValueEnd(std::string_view text);

}  // namespace norvel::json

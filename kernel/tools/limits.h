// Sizes that the tools and the session's history agree on.
#pragma once

#include <cstddef>

namespace norvel::tools {

// The most of one tool result that the session's history keeps whole; a
// longer result is cut in its middle there. A tool that reads in pages keeps
// every page, its notes included, within this, so that following its notes
// shows the model every byte.
inline constexpr size_t kHistoryResultBytes = 32768;

}  // namespace norvel::tools

// Reader output: clipping at a character boundary and Markdown tables.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/limits.h"

namespace norvel::office {

// The bound of one reader call (Excel, PowerPoint, Word pages) before its
// closing note: the whole answer stays within what the history keeps.
inline constexpr size_t kOfficeClipBytes = tools::kHistoryResultBytes - 1024;

// The text cut to at most limit bytes at a character boundary, and whether
// it was cut.
std::pair<std::string_view, bool> clipText(std::string_view text, size_t limit);
// clipText at kOfficeClipBytes with a localised note naming hint when cut.
std::string clipOffice(std::string_view text, std::string_view hint);

std::string mdCell(std::string_view text);
// The first row is the header; short rows get empty cells.
std::string mdTable(const std::vector<std::vector<std::string>>& rows);

}  // namespace norvel::office

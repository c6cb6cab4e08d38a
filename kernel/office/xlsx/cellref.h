// A1-style cell names: column letters A to XFD (1 to 16,384) followed by a
// row number (1 to 1,048,576).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace norvel::office {

inline constexpr int kMaxColumns = 16384;
inline constexpr int kMaxRows = 1048576;

// "A" -> 1, "XFD" -> 16384; letters of either case.
Result<int> columnNumber(std::string_view letters);
Result<std::string> columnName(int col);
Result<std::string> cellName(int col, int row);
// (column, row) of a name such as "B7" (no "$").
Result<std::pair<int, int>> cellCoordinates(std::string_view name);

// Fast forms for the sheet readers: 0 when the text is not a column or cell
// name within the sheet's bounds.
int columnNumberOf(std::string_view letters);
bool splitCellName(std::string_view name, int* col, int* row);
// Appends the letters of a column of 1..16384.
void appendColumnName(std::string& out, int col);

}  // namespace norvel::office

// Excel reading for read_office: one sheet as a Markdown table of at most
// 1,000 rows by 50 columns, with computed formulas, merged ranges and the
// range to read next.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "office/xlsx/workbook.h"

namespace norvel::office {

inline constexpr int kXlsxMaxRows = 1000;
inline constexpr int kXlsxMaxCols = 50;
inline constexpr int kXlsxDefaultRows = 200;
inline constexpr int kXlsxListMax = 50;
// The last row of a range whose rows are left open.
inline constexpr int kOpenLastRow = 2147483647;

struct CellRange {
  int firstCol = 0, firstRow = 0, lastCol = 0, lastRow = 0;
};

Result<std::string> readXlsx(const std::string& path, const std::string& sheet,
                             const std::string& range);

struct Extent {
  int rows = 0, cols = 0;
};
Result<Extent> xlsxExtent(Workbook& wb, int sheet);

struct Block {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> formulas;
  // The (column, row) of each formula line.
  std::vector<std::pair<int, int>> formulaCells;
};
Result<Block> xlsxBlock(Workbook& wb, int sheet, int firstRow, int lastRow, int firstCol,
                        int lastCol);

Result<CellRange> parseCellRange(std::string_view text);
std::string mustCellName(int col, int row);
std::string shortText(std::string_view text, size_t n);

}  // namespace norvel::office

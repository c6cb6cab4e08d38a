// The write_xlsx tool: sheets given as 2-D arrays of JSON values written into
// a new or an existing workbook; sheets not named stay as they were.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "office/xlsx/workbook.h"
#include "tools/registry.h"

namespace norvel::office {

struct xlsxSheetSpec {
  std::string name;
  json::Raw rows;  // array of arrays of cell values
  std::string start;
  std::string mode;
};

tools::Tool writeXlsxTool();

bool fileExists(const std::string& path);
Result<std::string> writeXlsx(const std::string& path, const std::vector<xlsxSheetSpec>& sheets,
                              bool boldHeader, bool autoWidth);
// A JSON value written into a cell: the text used for the column width and
// whether it became a formula.
struct CellWritten {
  std::string text;
  bool formula = false;
};
Result<CellWritten> setXlsxCell(Workbook& wb, int sheet, int col, int row, json::ValueRef value);
Error clearXlsxSheet(Workbook& wb, int sheet);
double displayWidth(std::string_view text);

}  // namespace norvel::office

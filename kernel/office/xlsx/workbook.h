// Our workbook layer for .xlsx/.xlsm files on the package reader: sheets
// are streamed, never held as a tree. Reading gives the sheet list, the
// stored cells with their displayed values, merged ranges, the recorded
// dimension and (for the formula evaluator) a compact table of a sheet's
// cells. Writing records edits per sheet and serialises the package once:
// untouched parts are copied as they are, a changed sheet keeps every
// element the edits do not concern.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "office/package.h"
#include "office/xlsx/numfmt.h"

namespace norvel::office {

inline constexpr size_t kMaxCellText = 32767;
inline constexpr size_t kMaxSheetName = 31;

enum class CellKind : uint8_t { Empty, Number, Text, Bool, Error };

// A value as stored in a cell or computed for it.
struct CellValue {
  CellKind kind = CellKind::Empty;
  double num = 0;    // numbers; booleans as 0 or 1
  std::string text;  // texts; error values ("#DIV/0!")

  static CellValue Number(double v) { return {CellKind::Number, v, {}}; }
  static CellValue Text(std::string s) { return {CellKind::Text, 0, std::move(s)}; }
  static CellValue Bool(bool b) { return {CellKind::Bool, b ? 1.0 : 0.0, {}}; }
  static CellValue Err(std::string e) { return {CellKind::Error, 0, std::move(e)}; }
};

// One cell as a sheet stores it.
struct StoredCell {
  int col = 0, row = 0;
  int style = 0;
  CellValue value;      // the stored (cached) value
  bool cached = false;  // a value is stored
  bool hasFormula = false;
  bool arrayFormula = false;
  std::string formula;  // without "=", shared formulas shifted from their master
};

// The compact cells of one sheet for the formula evaluator: rows in order,
// cells of a row in column order.
class SheetCells {
 public:
  struct Cell {
    int32_t col;
    CellKind kind;
    bool formula;
    bool array;  // an array formula
    bool cached;
    double num;
    uint32_t text;     // index into strings (texts, errors)
    uint32_t ftext;    // index into strings (formula)
  };

  // Index of the cell, or -1.
  int64_t find(int col, int row) const;
  const Cell& at(int64_t i) const { return cells_[static_cast<size_t>(i)]; }
  int rowOf(int64_t i) const;
  const std::string& str(uint32_t i) const { return strings_[i]; }
  CellValue value(int64_t i) const;
  size_t size() const { return cells_.size(); }
  // Calls f(index, col, row) for every stored cell inside the area, row by
  // row; f returns false to stop. Returns false when stopped.
  bool each(int c1, int r1, int c2, int r2,
            const std::function<bool(int64_t, int, int)>& f) const;

 private:
  friend class Workbook;
  friend struct SheetLoader;
  std::vector<int32_t> rows_;
  std::vector<uint32_t> starts_;  // per row, plus the end
  std::vector<Cell> cells_;
  std::vector<std::string> strings_;
};

// A column range's stored width.
struct ColumnWidth {
  int min = 0, max = 0;
  double width = 0;
};

// What one pass over a sheet found.
struct SheetScan {
  int rows = 0, cols = 0;          // extent: last row and column with content
  std::string dimension;           // the recorded used range, as written
  std::vector<std::string> merges;  // "A1:C1"
  std::vector<ColumnWidth> widths;  // columns with a stored width
  double defaultWidth = 8.43;       // of the other columns
  // Bounds of every stored cell element, empty ones included (0 when none).
  int minCol = 0, minRow = 0, maxCol = 0, maxRow = 0;
};

// A cell value to write.
struct CellWrite {
  enum Kind : uint8_t { None, Int, Float, Text, Bool, Formula } kind = None;
  double num = 0;
  int64_t integer = 0;
  std::string text;  // text or formula
  std::optional<CellValue> result;  // a formula's value, stored beside it
};

class Workbook {
 public:
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // Opens a workbook file (the package, its sheet list, styles and
  // calculation settings).
  static Result<std::unique_ptr<Workbook>> open(const std::string& path);
  // A new workbook holding one empty sheet, "Sheet1".
  static std::unique_ptr<Workbook> create();
  void close();

  const std::vector<std::string>& sheetNames() const { return names_; }
  // Position of a sheet by name, letter case ignored; -1 when absent; an
  // error for a name no sheet may have.
  Result<int> sheetIndex(std::string_view name) const;
  bool date1904() const { return date1904_; }
  bool fullCalcOnLoad() const { return fullCalc_; }
  // The names the workbook defines, in upper case, and whether it holds
  // macros (whose functions formulas may call).
  const std::vector<std::string>& definedNames() const { return definedNames_; }
  bool hasMacros() const { return macros_; }

  // One streaming pass over a sheet. visit, when given, sees every stored
  // cell in document order; it returns false to stop the pass early.
  Result<SheetScan> scan(int sheet, const std::function<bool(const StoredCell&)>& visit = {});
  // The text a cell shows: its value under its number format.
  std::string display(const StoredCell& cell);
  std::string displayValue(const CellValue& v, int style);
  // The compact cells of a sheet, loaded on first use and kept.
  Result<const SheetCells*> cells(int sheet);

  // Writing.
  Error renameSheet(int sheet, std::string_view name);
  Result<int> addSheet(std::string_view name);
  Error unmerge(int sheet, std::string_view ref);
  Error setCell(int sheet, int col, int row, CellWrite value);
  // Stores the value of a formula beside it, of one written with setCell or
  // of one the sheet holds; none removes the stored value. The formula
  // itself stays as it is.
  void setFormulaResult(int sheet, int col, int row, std::optional<CellValue> value);
  // Removes value and formula of every stored cell inside A1:(cols, rows),
  // keeping the cells and their styles.
  Error clearCells(int sheet, int cols, int rows);
  Result<int> addBoldStyle();
  Error setStyle(int sheet, int c1, int r1, int c2, int r2, int style);
  Error setColumnWidth(int sheet, int col, double width);
  void setFullCalcOnLoad();
  Result<std::string> serialise();

  // Checks a sheet name as every sheet must have it; the error is the
  // reason.
  static Error checkSheetName(std::string_view name);

  struct Impl;

 private:
  Workbook();
  friend struct SheetLoader;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> names_;
  bool date1904_ = false;
  bool fullCalc_ = false;
  std::vector<std::string> definedNames_;
  bool macros_ = false;
};

}  // namespace norvel::office

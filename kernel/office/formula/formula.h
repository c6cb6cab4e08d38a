// The formula evaluator: A1 references (with $, ranges, whole rows and
// columns, sheet names), Excel's operators and precedence, error values and
// coercions, and a fixed set of functions. Formulas run only here: there
// are no external links, no defined names and nothing is ever executed.
// Evaluation is iterative (dependency chains do not use the call stack) and
// memoised; ranges walk the stored cells only.
//
// Its parts: formula_lexer (tokens), formula_parser (programs),
// formula_machine (the evaluation), formula_values (values and coercions)
// and formula_functions (the table of functions, kept in files by family).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "office/xlsx/cellref.h"
#include "office/xlsx/workbook.h"

namespace norvel::office {

// The formula with its relative references moved by (dCol, dRow), as a
// shared formula reads in the cells after its master. A reference moved
// off the sheet becomes #REF!.
std::string shiftFormula(std::string_view formula, int dCol, int dRow);

// The formula with the functions added after 2007 given the prefix files
// store them with ("_xlfn."); names the user prefixed stay as written.
std::string prefixNewFunctions(std::string_view formula);
// The formula as spreadsheets show it: function prefixes of the file
// format taken off.
std::string withoutFunctionPrefixes(std::string_view formula);
// What a workbook may call beyond the functions of spreadsheets: with
// macros any function, and the names it defines (which may hold a LAMBDA),
// in upper case.
struct WorkbookNames {
  bool macros = false;
  const std::vector<std::string>* defined = nullptr;
};

// The limits of the file format: characters of a formula (without "=") and
// of a text constant inside one.
inline constexpr size_t kMaxFormulaChars = 8192;
inline constexpr size_t kMaxFormulaTextChars = 255;

// Whether a spreadsheet can read a formula (without "="): well formed,
// within the sheet and the format's limits, calling functions that exist
// with at least the arguments they need. The error says what is wrong.
// Defined names are fine.
Error checkFormulaSyntax(std::string_view formula, const WorkbookNames& names = {});

// What compute returns for a cell whose formula depends on itself.
const Error& circularReference();

// A block of cells of one sheet.
struct CellBlock {
  int sheet = 0;
  int c1 = 1, r1 = 1, c2 = kMaxColumns, r2 = kMaxRows;
};

// A formula cell of a workbook with the value it stores.
struct FormulaCell {
  int sheet = 0, col = 0, row = 0;
  bool cached = false;
  CellValue stored;
};

// The formula cells whose values may change with the cells of the blocks:
// those that read them, directly or through other formulas, and those
// whose references cannot be read from their text (names, tables,
// references that functions build) once anything changed. When the search
// runs past its budget every formula cell is taken.
std::vector<FormulaCell> dependentFormulas(Workbook& wb, const std::vector<CellBlock>& changed);

class Evaluator {
 public:
  // recompute: formulas of other cells are computed too, not taken from the
  // values stored with them.
  Evaluator(Workbook& wb, bool recompute);
  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // The value of a cell's formula. Fails for an unknown function or name, a
  // circular reference, or an exhausted depth or work budget.
  Result<CellValue> compute(int sheet, int col, int row);
  // The value of a formula text standing in a cell of a sheet.
  Result<CellValue> evaluate(int sheet, int col, int row, std::string_view formula);

  // Limits of one compute call: cells waiting on each other, and steps.
  void setLimits(size_t depth, size_t work);
  // The cell's formula is computed where other formulas read it, not its
  // stored value taken.
  void markStale(int sheet, int col, int row);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::office

/*
 * Turns 2-D arrays of JSON values into sheets of a new or an existing workbook and saves it. The
 * handler checks the arguments and gets the target path approved, then writeXlsx opens or creates
 * the workbook, fills it sheet by sheet through writeXlsxSheet and setXlsxCell, works out formula
 * results and serialises it. A Changes record is passed through the sheet loop and gathers what
 * was written, so that results are computed after the last cell of the last sheet is in place. The
 * target is written as the final step: an error before that leaves the disk as it was.
 */
#include "office/xlsx/xlsx_write.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "base/json_record.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "office/formula/formula.h"
#include "office/kind.h"
#include "office/writer.h"
#include "office/xlsx/cellref.h"
#include "office/xlsx/xlsx_read.h"
#include "tools/env.h"
#include "tools/sinks.h"

namespace norvel::office {

namespace {

// One entry of the "sheets" argument. The rows stay raw JSON, since a row may mix strings,
// numbers, booleans and nulls; writeXlsxSheet parses them.
struct sheetArg {
  std::string name;
  json::Raw rows;
  std::string start;
  std::string mode;
  NORVEL_JSON_FIELDS(json::Field("name", &sheetArg::name), json::Field("rows", &sheetArg::rows),
                     json::Field("start", &sheetArg::start), json::Field("mode", &sheetArg::mode))
};

struct writeXlsxArgs {
  std::string path;
  std::vector<sheetArg> sheets;
  bool header_bold = false;
  // Optional so that an absent value can be told from false: the handler turns absent into true.
  std::optional<bool> auto_width;
  NORVEL_JSON_FIELDS(json::Field("path", &writeXlsxArgs::path),
                     json::Field("sheets", &writeXlsxArgs::sheets),
                     json::Field("header_bold", &writeXlsxArgs::header_bold),
                     json::Field("auto_width", &writeXlsxArgs::auto_width, json::Optional))
};

// Puts a translated message in front of the cause, as in: 单元格超出表格范围: the column number must be ...
Error wrapKey(std::string_view key, i18n::Args args, const Error& cause) {
  return Error::Wrap(i18n::D(key, args) + ": ", cause);
}

// Kind, number and text must all agree, so the number 1 and the text "1" are different values.
bool sameValue(const CellValue& a, const CellValue& b) {
  return a.kind == b.kind && a.num == b.num && a.text == b.text;
}

// What the sheets written changed: the formula cells written and the
// blocks whose cells may hold other values now.
struct Changes {
  // An entry that names just the sheet stands for a sheet that may have changed anywhere; with
  // corners it is the rectangle written.
  std::vector<CellBlock> blocks;
  std::vector<FormulaCell> formulas;
};

// newWorkbook: the workbook is made by this call, its sheets too.
Result<std::string> writeXlsxSheet(Workbook& wb, const xlsxSheetSpec& spec, int headerStyle,
                                   bool autoWidth, bool newWorkbook, Changes& changes) {
  // Trimmed the same way as in the handler's duplicate check, so both see the same name.
  std::string name(str::TrimSpace(spec.name));
  auto found = wb.sheetIndex(name);
  if (!found.ok()) return wrapKey("工作表名 {name} 不可用", {"name", str::Quote(name)}, found.error());
  int sheet = *found;
  bool added = false;
  // A negative index means there is no such sheet. It is then added in update mode too, and there
  // is nothing to clear.
  if (sheet < 0) {
    auto a = wb.addSheet(name);
    if (!a.ok()) return wrapKey("工作表名 {name} 不可用", {"name", str::Quote(name)}, a.error());
    sheet = *a;
    added = true;
  } else if (spec.mode != "update") {
    NORVEL_RETURN_IF_ERROR(clearXlsxSheet(wb, sheet));
  }
  int startCol = 1, startRow = 1;
  // Upper-cased so that "c3" works like "C3"; the error below quotes the address as the caller
  // gave it.
  std::string start = str::ToUpperASCII(str::TrimSpace(spec.start));
  if (!start.empty()) {
    auto c = cellCoordinates(start);
    if (!c.ok()) {
      return i18n::E("start {start} 不是合法的单元格地址", {"start", str::Quote(spec.start)});
    }
    startCol = c->first;
    startRow = c->second;
  }
  std::string_view rowsText = spec.rows.text.empty() ? "[]" : std::string_view(spec.rows.text);
  auto doc = json::Document::ParseView(rowsText);
  if (!doc.ok()) return doc.error();
  json::ValueRef rows = doc->Root();
  // A null counts as no rows: the invalid reference skips the loop, and the sheet is still added
  // or cleared and reported as 0 × 0.
  if (rows.IsNull()) rows = json::ValueRef();
  if (rows.valid() && !rows.IsArray()) return Error::New("rows must be an array of arrays");
  // Widest content per column, keyed by the 1-based column number in the sheet, not by the
  // position in the row.
  std::map<int, double> widths;
  long long cells = 0, formulas = 0;
  size_t longest = 0, firstLen = 0, nrows = 0;
  if (rows.valid()) {
    size_t i = 0;
    for (json::ValueRef row : rows.GetElements()) {
      // A null row is an empty row that still takes up its row number. Earlier rows may already be
      // in the workbook when this fails, but that workbook is then not saved.
      if (!row.IsArray() && !row.IsNull()) return Error::New("rows must be an array of arrays");
      size_t j = 0;
      if (row.IsArray()) {
        for (json::ValueRef v : row.GetElements()) {
          // Computed in 64 bits and capped before the cast, so a huge position is refused by
          // cellName instead of wrapping round. With start XFD1 and two values, the second has
          // column 16385 and stops here, before setXlsxCell narrows it.
          long long col = startCol + static_cast<long long>(j);
          long long r = startRow + static_cast<long long>(i);
          auto cn = cellName(static_cast<int>(std::min<long long>(col, INT32_MAX)),
                             static_cast<int>(std::min<long long>(r, INT32_MAX)));
          if (!cn.ok()) return wrapKey("单元格超出表格范围", {}, cn.error());
          auto w = setXlsxCell(wb, sheet, static_cast<int>(col), static_cast<int>(r), v);
          if (!w.ok()) return wrapKey("写 {cell} 失败", {"cell", name + "!" + *cn}, w.error());
          // A null does reach setXlsxCell, which empties the cell, but it is not counted and does
          // not widen the column.
          if (!v.IsNull()) {
            cells++;
            if (w->formula) {
              formulas++;
              // Recorded without a stored value; writeXlsx computes one once every sheet is
              // filled, as the formula may read cells written later.
              changes.formulas.push_back(
                  {sheet, static_cast<int>(col), static_cast<int>(r), false, {}});
            }
            // The result of a formula is not known yet, so it counts as 10 wide, which gives a
            // column of 12 below.
            double width = w->formula ? 10 : displayWidth(w->text);
            auto it = widths.find(static_cast<int>(col));
            if (it == widths.end() || it->second < width) widths[static_cast<int>(col)] = width;
          }
          j++;
        }
      }
      // Lengths include nulls, so a header row with a gap is still styled across its whole width.
      if (i == 0) firstLen = j;
      longest = std::max(longest, j);
      i++;
    }
    nrows = i;
  }
  // A new or cleared sheet may differ in any cell, an update just inside the rectangle it covers.
  // With start B2 and rows [[99]], both corners are column 2, row 2. Rows without a single value
  // are left out, as their last column would come before the first.
  if (added || spec.mode != "update") {
    changes.blocks.push_back({sheet});
  } else if (longest > 0) {
    changes.blocks.push_back({sheet, startCol, startRow, startCol + static_cast<int>(longest) - 1,
                              startRow + static_cast<int>(nrows) - 1});
  }
  // A negative style means no bold header was asked for.
  if (headerStyle >= 0 && nrows > 0 && firstLen > 0) {
    NORVEL_RETURN_IF_ERROR(wb.setStyle(sheet, startCol, startRow,
                                       startCol + static_cast<int>(firstLen) - 1, startRow,
                                       headerStyle));
  }
  if (autoWidth && !widths.empty()) {
    // A sheet that was there keeps the width of each column its content
    // fits in, whether the sheet sets it or leaves the default: fitting only
    // widens.
    std::optional<SheetScan> sc;
    // Stays empty for a sheet made by this call, and when the scan fails; the fitted widths are
    // then set without comparison.
    if (!added && !newWorkbook) {
      auto scanned = wb.scan(sheet);
      if (scanned.ok()) sc = std::move(*scanned);
    }
    for (const auto& [col, w] : widths) {
      // Two characters of padding, kept between 8 and 60: content 7 wide gives 9, content 4 wide
      // gives 8.
      double width = std::min(std::max(w + 2, 8.0), 60.0);
      if (sc) {
        // The default width applies unless a stored column range covers the column; if several do,
        // the last one counts.
        double shown = sc->defaultWidth;
        for (const auto& cw : sc->widths) {
          if (col >= cw.min && col <= cw.max) shown = cw.width;
        }
        if (width <= shown) continue;
      }
      NORVEL_RETURN_IF_ERROR(wb.setColumnWidth(sheet, col, width));
    }
  }
  std::string stats =
      formulas > 0
          ? i18n::D("{rows} 行 × {cols} 列，{cells} 个单元格，其中 {formulas} 个公式",
                    {"rows", nrows, "cols", longest, "cells", cells, "formulas", formulas})
          : i18n::D("{rows} 行 × {cols} 列，{cells} 个单元格",
                    {"rows", nrows, "cols", longest, "cells", cells});
  std::string quoted = str::Quote(name);
  // Tested before the mode, because update mode can also have added the sheet.
  if (added) return i18n::D("新建工作表 {name}（{stats}）", {"name", quoted, "stats", stats});
  if (spec.mode == "update") {
    return i18n::D("更新工作表 {name}（{stats}）", {"name", quoted, "stats", stats});
  }
  return i18n::D("覆盖工作表 {name}（{stats}）", {"name", quoted, "stats", stats});
}

// Checks the arguments before asking for approval, and has the file itself checked through the
// callback given to approveOfficeWrite. The order matters: nobody should be asked to approve a
// call that is bound to be refused.
tools::ToolOutput writeXlsxHandler(const Context& ctx, std::string_view raw, tools::Env& env) {
  writeXlsxArgs a;
  if (Error e = tools::decodeArgs(raw, a)) return e;
  if (Error e = requireExt(a.path, {".xlsx", ".xlsm"})) return e;
  if (a.sheets.empty()) return i18n::E("sheets 不能为空");
  std::set<std::string> seen;
  for (const auto& s : a.sheets) {
    // Sheet names differ by more than case in a workbook, so "Data" and " data " are one sheet.
    // Listed twice, the second entry would clear what the first one wrote.
    std::string key = utf8::ToLower(str::TrimSpace(s.name));
    if (key.empty()) return i18n::E("每个工作表都要有 name");
    if (!seen.insert(key).second) {
      return i18n::E("工作表 {name} 重复出现", {"name", str::Quote(s.name)});
    }
    // An empty mode means replace. The comparison is exact, so "Replace" is refused.
    if (!s.mode.empty() && s.mode != "replace" && s.mode != "update") {
      return i18n::E("mode 只能是 replace 或 update，收到 {mode}", {"mode", str::Quote(s.mode)});
    }
  }
  bool autoWidth = a.auto_width.value_or(true);
  auto target = approveOfficeWrite(ctx, env, a.path, i18n::D("写入 Excel 文件"),
                                   [](const std::string& p) -> Error {
                                     if (fileExists(p)) return checkNotOLE(p);
                                     return Error();
                                   });
  if (!target.ok()) return target.error();
  std::vector<xlsxSheetSpec> specs;
  specs.reserve(a.sheets.size());
  for (auto& s : a.sheets) {
    // Filled by position, so the order must match the members of xlsxSheetSpec. The entries of
    // a.sheets are moved from and must not be read after this.
    specs.push_back({std::move(s.name), std::move(s.rows), std::move(s.start), std::move(s.mode)});
  }
  auto summary = writeXlsx(*target, specs, a.header_bold, autoWidth);
  if (!summary.ok()) return summary.error();
  tools::Produce(ctx, a.path);
  return i18n::D("已写入 {path}：{summary}", {"path", a.path, "summary", *summary});
}

}  // namespace

// Follows links, and says no for a directory or for a path that stat cannot reach. writeXlsx then
// takes the path for a new workbook.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The width of the widest line in columns, not in bytes: "十个" is 4, and "ab\nabcd\n" is 4 as well.
double displayWidth(std::string_view text) {
  double widest = 0;
  for (const auto& line : str::Split(text, "\n")) {
    double w = 0;
    for (size_t i = 0; i < line.size();) {
      char32_t r = utf8::Decode(line, &i);
      // Code points from 0x2E81 up, the CJK characters among them, count as two columns.
      w += r >= 0x2E81 ? 2 : 1;
    }
    widest = std::max(widest, w);
  }
  return widest;
}

// Picks the cell kind from the JSON type. The returned text is what the caller measures for the
// column width, and the formula flag tells it to have a result computed. A malformed formula
// returns before setCell, so the cell keeps what it held.
Result<CellWritten> setXlsxCell(Workbook& wb, int sheet, int col, int row, json::ValueRef v) {
  CellWrite w;
  CellWritten out;
  switch (v.type()) {
    case json::Type::Null: w.kind = CellWrite::None; break;
    case json::Type::Number: {
      double d = 0;
      v.GetDouble(&d);
      // Whole numbers below 1e15 in magnitude are stored as integers, which fit int64_t exactly.
      // So 3 is an Int, while 2.5 and 1e15 itself are Floats.
      if (std::trunc(d) == d && std::fabs(d) < 1e15) {
        w.kind = CellWrite::Int;
        w.integer = static_cast<int64_t>(d);
        out.text = std::to_string(w.integer);
      } else {
        w.kind = CellWrite::Float;
        w.num = d;
        out.text = json::FormatDouble(d);
      }
      break;
    }
    case json::Type::String: {
      std::string s = v.GetString();
      out.text = s;
      // A lone "=" has no formula behind it and is stored as text.
      if (s.size() > 1 && s[0] == '=') {
        std::string_view formula = std::string_view(s).substr(1);
        if (Error e = checkFormulaSyntax(formula, {wb.hasMacros(), &wb.definedNames()})) {
          // The start of a long formula is enough to find it.
          return Error::Wrap(
              i18n::D("公式 {formula} 写错了",
                      {"formula", str::Quote(shortText(utf8::PrefixBytes(s, 1024), 80))}) +
                  ": ",
              e);
        }
        w.kind = CellWrite::Formula;
        // The stored form can differ from the typed one: CONCAT is stored as _xlfn.CONCAT.
        w.text = prefixNewFunctions(formula);
        out.formula = true;
      } else if (str::HasPrefix(s, "'=")) {
        // The leading quote marks literal text and is dropped: "'=x" puts =x in the cell.
        w.kind = CellWrite::Text;
        w.text = s.substr(1);
        out.text = w.text;
      } else {
        w.kind = CellWrite::Text;
        w.text = std::move(s);
      }
      break;
    }
    case json::Type::Bool:
      w.kind = CellWrite::Bool;
      w.num = v.GetBool() ? 1 : 0;
      out.text = v.GetBool() ? "true" : "false";
      break;
    default: {
      // Arrays and objects have no cell type, so their compact JSON becomes text, such as [1,2];
      // if compacting fails, the JSON goes in as it was given.
      auto compact = json::Compact(v.raw());
      w.kind = CellWrite::Text;
      w.text = compact.ok() ? *compact : std::string(v.raw());
      out.text = w.text;
      break;
    }
  }
  NORVEL_RETURN_IF_ERROR(wb.setCell(sheet, col, row, std::move(w)));
  return out;
}

// Empties the sheet but keeps it in the workbook: merged ranges are undone first, then the cells
// are cleared up to the larger of the measured extent and the recorded dimension. If the scan
// fails, just the extent is used.
Error clearXlsxSheet(Workbook& wb, int sheet) {
  auto sc = wb.scan(sheet);
  if (sc.ok()) {
    for (const auto& m : sc->merges) NORVEL_RETURN_IF_ERROR(wb.unmerge(sheet, m));
  }
  NORVEL_ASSIGN_OR_RETURN(Extent ext, xlsxExtent(wb, sheet));
  int rows = ext.rows, cols = ext.cols;
  if (sc.ok() && !sc->dimension.empty()) {
    auto dim = parseCellRange(sc->dimension);
    // A range with an open last row gives no row number to clear up to.
    if (dim.ok() && dim->lastRow != kOpenLastRow) {
      rows = std::max(rows, dim->lastRow);
      cols = std::max(cols, dim->lastCol);
    }
  }
  // Only stored cells are touched: a recorded dimension of the whole sheet
  // costs what the sheet holds, not 17 billion cells.
  return wb.clearCells(sheet, cols, rows);
}

// For a new workbook the list must not be empty, since the first entry names its first sheet; the
// handler refuses an empty list. The returned text joins the sheets' summaries.
Result<std::string> writeXlsx(const std::string& path, const std::vector<xlsxSheetSpec>& sheets,
                              bool boldHeader, bool autoWidth) {
  bool existed = fileExists(path);
  std::unique_ptr<Workbook> wb;
  if (existed) {
    auto opened = Workbook::open(path);
    if (!opened.ok()) return wrapKey("打不开已有的 {path}", {"path", path}, opened.error());
    wb = std::move(*opened);
  } else {
    wb = Workbook::create();
    std::string first(str::TrimSpace(sheets.at(0).name));
    // A created workbook already has a sheet named Sheet1, which becomes the first one asked for
    // instead of staying behind empty. A name that differs just in case, such as "sheet1", keeps
    // the default spelling.
    if (!utf8::EqualFold(first, "Sheet1")) {
      if (Error e = wb->renameSheet(0, first)) {
        return wrapKey("工作表名 {name} 不可用", {"name", str::Quote(first)}, e);
      }
    }
  }
  // Closes the workbook on every return below. Declared after wb, it is destroyed before it, while
  // the workbook still exists.
  struct Closer {
    Workbook& w;
    ~Closer() { w.close(); }
  } closer{*wb};
  int style = -1;
  if (boldHeader) {
    NORVEL_ASSIGN_OR_RETURN(style, wb->addBoldStyle());
  }
  std::vector<std::string> summaries;
  Changes changes;
  for (const auto& s : sheets) {
    NORVEL_ASSIGN_OR_RETURN(std::string sum,
                            writeXlsxSheet(*wb, s, style, autoWidth, !existed, changes));
    summaries.push_back(std::move(sum));
  }
  // Readers that do not calculate see the value we compute, and so do
  // spreadsheet programs that trust the values another program stored: no
  // formula the change may reach keeps its old value. Stored values are
  // trusted elsewhere unless the workbook asked to be calculated afresh.
  Evaluator ev(*wb, wb->fullCalcOnLoad());
  // In a new workbook each formula comes from this call and is already in changes.formulas.
  std::vector<FormulaCell> stale;
  if (existed) stale = dependentFormulas(*wb, changes.blocks);
  // Marked before the first one is computed: a formula that reads another stale formula must not
  // pick up its old stored result.
  for (const auto& f : stale) ev.markStale(f.sheet, f.col, f.row);
  // Gives no value when the evaluator cannot compute the formula or when the text is longer than a
  // cell may hold.
  auto computed = [&](const FormulaCell& f) -> std::optional<CellValue> {
    auto v = ev.compute(f.sheet, f.col, f.row);
    if (!v.ok() || (v->kind == CellKind::Text && utf8::RuneCount(v->text) > kMaxCellText)) {
      return std::nullopt;
    }
    return std::move(*v);
  };
  std::set<std::tuple<int, int, int>> written;
  for (const auto& f : changes.formulas) {
    written.emplace(f.sheet, f.col, f.row);
    if (auto v = computed(f)) wb->setFormulaResult(f.sheet, f.col, f.row, std::move(*v));
  }
  for (const auto& f : stale) {
    // A formula written by this call can also depend on a changed block; its result was set above.
    if (written.count({f.sheet, f.col, f.row}) != 0) continue;
    auto v = computed(f);
    if (v && f.cached && sameValue(*v, f.stored)) continue;  // the sheet stays as it was
    // An empty value is passed on as well, which takes the outdated result away from a formula
    // that cannot be computed.
    wb->setFormulaResult(f.sheet, f.col, f.row, std::move(v));
  }
  // Set after the evaluator was built, because that was given the flag the workbook came with; set
  // earlier, it would always read as true.
  wb->setFullCalcOnLoad();
  auto bytes = wb->serialise();
  if (!bytes.ok()) {
    // The parts of an existing workbook are read as they are copied: a
    // part that cannot be read is a file that cannot be opened.
    if (existed) return wrapKey("打不开已有的 {path}", {"path", path}, bytes.error());
    return wrapKey("生成 xlsx 失败", {}, bytes.error());
  }
  NORVEL_RETURN_IF_ERROR(writeFileAtomic(path, *bytes));
  std::string joined = str::Join(summaries, officeClauseSep());
  if (existed) return i18n::D("更新工作簿，{sheets}", {"sheets", joined});
  return i18n::D("新建工作簿，{sheets}", {"sheets", joined});
}

// The schema here and the fields decoded by the handler describe the same arguments and have to
// change together.
tools::Tool writeXlsxTool() {
  const char* description =
      "Write an Excel file (.xlsx). Creates the file if it doesn't exist; if it does, only the "
      "sheets listed in sheets are changed and all other sheets are kept as they are. By default "
      "a sheet with the same name is cleared before writing (mode=replace); mode=update only "
      "overwrites the cells written. Write formulas as strings starting with =; Excel "
      "recalculates them when the file is opened. File-write approval follows the session's "
      "approval mode.";
  // JSON written by hand: each backslash passes through C++ and then JSON escaping, so the four in
  // the name's description end up as one.
  std::string sheetItem =
      "{\"type\":\"object\",\"additionalProperties\":false,\"required\":[\"name\",\"rows\"],"
      "\"properties\":{"
      "\"name\":{\"type\":\"string\",\"description\":\"Sheet name (at most 31 characters; cannot "
      "contain : \\\\ / ? * [ ])\"},"
      "\"rows\":{\"type\":\"array\",\"description\":\"Cell values row by row, as a 2-D array\","
      "\"items\":{\"type\":\"array\",\"items\":{\"description\":\"Cell: string, number, boolean or "
      "null. A string starting with = is a formula (e.g. =SUM(B2:B10)); to write literal text "
      "that starts with =, prefix it with a single quote\"}}},"
      "\"start\":{\"type\":\"string\",\"description\":\"Top-left cell, default A1\"},"
      "\"mode\":{\"type\":\"string\",\"enum\":[\"replace\",\"update\"],\"description\":\"When the "
      "sheet already exists: replace clears it first (default); update only overwrites the cells "
      "written\"}}}";
  std::string schemaText = tools::schema(
      {
          {"path", tools::StringProp("Output path with an .xlsx or .xlsm extension. Relative "
                                     "paths resolve against the workspace")},
          {"sheets", "{\"type\":\"array\",\"minItems\":1,\"description\":\"The sheets to "
                     "write\",\"items\":" +
                         sheetItem + "}"},
          {"header_bold", "{\"type\":\"boolean\",\"description\":\"Bold the first row of each "
                          "sheet's written range (as a header); default false\"}"},
          {"auto_width", "{\"type\":\"boolean\",\"description\":\"Roughly fit column widths to "
                         "the content; default true\"}"},
      },
      {"path", "sheets"});
  return tools::makeTool("write_xlsx", tools::kEffectWrite, description, std::move(schemaText),
                         writeXlsxHandler);
}

}  // namespace norvel::office

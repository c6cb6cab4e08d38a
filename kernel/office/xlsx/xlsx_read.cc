/*
 * Turns one sheet of a workbook into a Markdown answer: a heading with the sheet names and size, a
 * table, the formulas, the merged ranges and notes on where to read next. readXlsx opens the
 * workbook, settles the sheet and clamps the range to what the sheet holds and to the row and
 * column caps. xlsxBlock then reads that rectangle in one scan and computes formulas where needed.
 * The finished block is rendered as often as it takes to find a size within the byte limit,
 * without going back to the workbook.
 */
#include "office/xlsx/xlsx_read.h"

#include <algorithm>
#include <functional>

#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "office/formula/formula.h"
#include "office/kind.h"
#include "office/text.h"
#include "office/xlsx/cellref.h"

namespace norvel::office {

// Raises both numbers to at least 1 and falls back to "A1" if cellName still refuses them, so text
// can be built without handling an error.
std::string mustCellName(int col, int row) {
  auto n = cellName(std::max(col, 1), std::max(row, 1));
  return n.ok() ? *n : "A1";
}

// Keeps the first line and at most n code points of it, with "…" for what was dropped. The result
// can be n + 1 long. A first line of exactly n followed by a newline still ends in one "…",
// because the second cut removes the first mark.
std::string shortText(std::string_view text, size_t n) {
  std::string out;
  size_t lf = text.find('\n');
  if (lf != std::string_view::npos) {
    out = std::string(text.substr(0, lf)) + "…";
  } else {
    out = std::string(text);
  }
  if (utf8::RuneCount(out) > n) out = std::string(utf8::PrefixRunes(out, n)) + "…";
  return out;
}

// Missing parts get defaults: "B:D" gives columns 2 to 4 and rows 1 to kOpenLastRow, "2:5" gives
// rows 2 to 5 and columns 1 to 0. A lastCol of 0 means open, and readXlsx replaces it with the
// last used column.
Result<CellRange> parseCellRange(std::string_view text) {
  std::string clean;
  for (char c : str::TrimSpace(text)) {
    if (c != '$') clean.push_back(c);
  }
  clean = utf8::ToUpper(clean);
  // The sheet part goes before the split at ":", so a colon inside it cannot count as the range
  // separator.
  size_t bang = clean.rfind('!');
  if (bang != std::string::npos) clean = clean.substr(bang + 1);
  auto whole = [&] {
    return i18n::E("range {range} 不合法，应当形如 A1:F200", {"range", str::Quote(clean)});
  };
  std::vector<std::string> pieces = str::Split(clean, ":");
  if (pieces.size() >= 3) return whole();
  CellRange out;
  for (size_t i = 0; i < pieces.size(); i++) {
    std::string_view p = pieces[i];
    // Walks back over the trailing digits to part the letters from the row: "AB12" stops at d = 2,
    // giving "AB" and "12".
    size_t d = p.size();
    while (d > 0 && p[d - 1] >= '0' && p[d - 1] <= '9') d--;
    std::string_view letters = p.substr(0, d), digits = p.substr(d);
    if (letters.empty() && digits.empty()) return whole();
    int col = i == 0 ? 1 : 0;
    int row = i == 0 ? 1 : kOpenLastRow;
    if (!letters.empty()) {
      col = columnNumberOf(letters);
      if (col == 0) return i18n::E("range 里的列 {col} 不合法", {"col", str::Quote(letters)});
    }
    if (!digits.empty()) {
      auto v = str::ParseInt(digits);
      // Rejects row 0 and whatever would not fit the int cast below.
      if (!v || *v < 1 || *v > kOpenLastRow) {
        return i18n::E("range 里的行 {row} 不合法", {"row", str::Quote(digits)});
      }
      row = static_cast<int>(*v);
    }
    if (i == 0) {
      out.firstCol = col, out.firstRow = row;
    } else {
      out.lastCol = col, out.lastRow = row;
    }
  }
  if (pieces.size() == 1) {
    out.lastCol = out.firstCol, out.lastRow = out.firstRow;
  } else {
    // Each axis is ordered by itself, so "D2:B5" becomes B2:D5. An open lastCol of 0 must stay out
    // of this, or "2:5" would swap the 0 into firstCol.
    if (out.lastCol != 0 && out.lastCol < out.firstCol) std::swap(out.firstCol, out.lastCol);
    if (out.lastRow < out.firstRow) std::swap(out.firstRow, out.lastRow);
  }
  return out;
}

// Scans without a cell callback, as only the totals the scan returns are wanted.
Result<Extent> xlsxExtent(Workbook& wb, int sheet) {
  auto sc = wb.scan(sheet);
  if (!sc.ok()) return Error::Wrap(i18n::D("读取工作表失败") + ": ", sc.error());
  return Extent{sc->rows, sc->cols};
}

// Row 0 of the result is the header and column 0 holds the row numbers, so the cell at offset (r,
// c) of the range sits at rows[r + 1][c + 1]. Callers index by this. An empty rectangle gives a
// block without even a header.
Result<Block> xlsxBlock(Workbook& wb, int sheet, int firstRow, int lastRow, int firstCol,
                        int lastCol) {
  Block b;
  int nr = lastRow - firstRow + 1, nc = lastCol - firstCol + 1;
  if (nr <= 0 || nc <= 0) return b;
  struct Slot {
    bool set = false;
    StoredCell cell;
  };
  // A dense row-by-row grid, because the scan reports only stored cells. For B2:D4, three columns
  // wide, C3 lands at (3 - 2) * 3 + (3 - 2) = 4.
  std::vector<Slot> grid(static_cast<size_t>(nr) * static_cast<size_t>(nc));
  auto scanned = wb.scan(sheet, [&](const StoredCell& c) {
    // Ending the scan here relies on cells arriving in row order; a cell outside the columns is
    // only skipped, since later rows may still matter.
    if (c.row > lastRow) return false;
    if (c.row < firstRow || c.col < firstCol || c.col > lastCol) return true;
    Slot& s = grid[static_cast<size_t>(c.row - firstRow) * static_cast<size_t>(nc) +
                   static_cast<size_t>(c.col - firstCol)];
    s.set = true;
    s.cell = c;
    return true;
  });
  if (!scanned.ok()) {
    return Error::Wrap(i18n::D("读取 {cell} 失败", {"cell", mustCellName(firstCol, firstRow)}) + ": ",
                       scanned.error());
  }
  std::vector<std::string> header;
  header.emplace_back(officeZh() ? "行" : "Row");
  for (int c = firstCol; c <= lastCol; c++) header.push_back(*columnName(c));
  b.rows.push_back(std::move(header));
  // Formulas whose stored results may be stale are computed afresh.
  bool fullCalc = wb.fullCalcOnLoad();
  Evaluator ev(wb, fullCalc);
  for (int r = 0; r < nr; r++) {
    std::vector<std::string> row;
    row.reserve(static_cast<size_t>(nc) + 1);
    row.push_back(std::to_string(firstRow + r));
    for (int c = 0; c < nc; c++) {
      const Slot& s = grid[static_cast<size_t>(r) * static_cast<size_t>(nc) + static_cast<size_t>(c)];
      if (!s.set) {
        // A cell that is not stored still takes its place, or the values after it would move to
        // the left.
        row.emplace_back();
        continue;
      }
      std::string shown = wb.display(s.cell);
      if (s.cell.hasFormula) {
        // A stored result is kept unless it shows as empty or the workbook asks for a full
        // calculation. If computing fails, a stored result that is not empty stays; otherwise the
        // cell shows the circular reference mark or the formula itself.
        if (shown.empty() || fullCalc) {
          auto v = ev.compute(sheet, s.cell.col, s.cell.row);
          if (v.ok()) {
            shown = wb.displayValue(*v, s.cell.style);
          } else if (shown.empty() && v.error().Is(circularReference())) {
            shown = "#REF!" + officeParen(i18n::D("循环引用"));
          } else if (shown.empty()) {
            shown = "=" + withoutFunctionPrefixes(s.cell.formula);
          }
        }
        b.formulas.push_back(str::Sprintf(
            "%s = %s → %s", mustCellName(s.cell.col, s.cell.row).c_str(),
            withoutFunctionPrefixes(s.cell.formula).c_str(), shortText(shown, 60).c_str()));
        // Pushed together with the formula line, so both lists share their index; render uses the
        // position to leave out formulas beyond the part it shows.
        b.formulaCells.emplace_back(s.cell.col, s.cell.row);
      }
      row.push_back(std::move(shown));
    }
    b.rows.push_back(std::move(row));
  }
  return b;
}

Result<std::string> readXlsx(const std::string& path, const std::string& sheet,
                             const std::string& range) {
  auto opened = Workbook::open(path);
  if (!opened.ok()) {
    return Error::Wrap(i18n::D("打不开 {path}", {"path", path}) + ": ", opened.error());
  }
  std::unique_ptr<Workbook> wb = std::move(*opened);
  // Closes the workbook on every return below. It is declared after wb and so is destroyed first,
  // while the workbook still exists.
  struct Closer {
    Workbook& w;
    ~Closer() { w.close(); }
  } closer{*wb};
  const auto& names = wb->sheetNames();
  if (names.empty()) return i18n::D("（工作簿里没有工作表）");
  std::string want = sheet.empty() ? names[0] : sheet;
  auto idx = wb->sheetIndex(want);
  if (!idx.ok() || *idx < 0) {
    return i18n::E("没有名为 {sheet} 的工作表；现有：{sheets}",
                   {"sheet", str::Quote(want), "sheets", str::Join(names, officeListSep())});
  }
  int si = *idx;
  NORVEL_ASSIGN_OR_RETURN(Extent ext, xlsxExtent(*wb, si));
  // Without a range: all columns, as 0 means open, and the first kXlsxDefaultRows rows.
  CellRange req{1, 1, 0, kXlsxDefaultRows};
  if (!str::TrimSpace(range).empty()) {
    NORVEL_ASSIGN_OR_RETURN(req, parseCellRange(range));
  }
  int lastCol = req.lastCol;
  // Open or oversized ends shrink to the used area: A1:E200 on a sheet of 7 rows and 3 columns
  // becomes A1:C7.
  if (lastCol == 0 || lastCol > ext.cols) lastCol = ext.cols;
  int lastRow = std::min(ext.rows, req.lastRow);
  bool rowsCut = false, colsCut = false;
  if (static_cast<long long>(lastRow) - req.firstRow + 1 > kXlsxMaxRows) {
    lastRow = req.firstRow + kXlsxMaxRows - 1;
    rowsCut = true;
  }
  (void)rowsCut;
  if (lastCol - req.firstCol + 1 > kXlsxMaxCols) {
    lastCol = req.firstCol + kXlsxMaxCols - 1;
    colsCut = true;
  }
  std::string out = i18n::D("工作表：");
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += officeListSep();
    out += names[i] == want ? "[" + names[i] + "]" : names[i];
  }
  out += "\n";
  if (ext.rows == 0 || ext.cols == 0) {
    out += i18n::D("当前工作表 {sheet}：共 {rows} 行 × {cols} 列",
                   {"sheet", str::Quote(want), "rows", ext.rows, "cols", ext.cols});
  } else {
    out += i18n::D("当前工作表 {sheet}：共 {rows} 行 × {cols} 列（{range}）",
                   {"sheet", str::Quote(want), "rows", ext.rows, "cols", ext.cols, "range",
                    "A1:" + mustCellName(ext.cols, ext.rows)});
  }
  out += "\n";
  // A range wholly outside the data is answered, not refused. Past this point the block has at
  // least one row and one column, which the reads of block.rows[1] below depend on.
  if (ext.rows == 0 || lastRow < req.firstRow || lastCol < req.firstCol) {
    out += "\n" + i18n::D("（这个区域没有数据）");
    return out;
  }
  NORVEL_ASSIGN_OR_RETURN(Block block, xlsxBlock(*wb, si, req.firstRow, lastRow, req.firstCol, lastCol));
  // Lists the merged ranges of the whole sheet, not just of the requested part. If the scan fails,
  // the list is left out and the table is still returned.
  std::string merged;
  auto sc = wb->scan(si);
  if (sc.ok() && !sc->merges.empty()) {
    merged = "\n\n" + i18n::D("合并单元格（值只在左上角那一格）：");
    const auto& merges = sc->merges;
    // The top-left values of the listed ranges, in one pass.
    std::vector<std::pair<int, int>> corners;
    std::vector<std::string> starts, ends;
    for (size_t i = 0; i < merges.size() && i < kXlsxListMax; i++) {
      auto cut = str::Cut(merges[i], ":");
      starts.emplace_back(cut.before);
      // A reference without ":" serves as both ends.
      ends.emplace_back(cut.found ? cut.after : cut.before);
      int c = 0, r = 0;
      // An unreadable corner becomes (0, 0), so its range is still listed, without a value. If no
      // corner can be read, maxRow stays 0 and the second scan is skipped.
      if (!splitCellName(cut.before, &c, &r)) c = r = 0;
      corners.emplace_back(c, r);
    }
    std::vector<std::string> values(corners.size());
    int maxRow = 0;
    for (const auto& [c, r] : corners) maxRow = std::max(maxRow, r);
    if (maxRow > 0) {
      auto found = wb->scan(si, [&](const StoredCell& cell) {
        if (cell.row > maxRow) return false;
        for (size_t i = 0; i < corners.size(); i++) {
          if (corners[i].first == cell.col && corners[i].second == cell.row) {
            values[i] = wb->display(cell);
          }
        }
        return true;
      });
      (void)found;
    }
    for (size_t i = 0; i < corners.size(); i++) {
      merged += "\n- " + starts[i] + ":" + ends[i];
      std::string_view v = str::TrimSpace(values[i]);
      if (!v.empty()) merged += officeParen(shortText(v, 40));
    }
    if (merges.size() > kXlsxListMax) {
      merged += "\n" + i18n::D("……另有 {n} 处合并单元格未列出", {"n", merges.size() - kXlsxListMax});
    }
  }
  const int allRows = lastRow - req.firstRow + 1;
  const int allCols = lastCol - req.firstCol + 1;
  // The answer with the first rows × cols of the block.
  auto render = [&](int rows, int cols) {
    // Each trial starts from the same heading in out and counts the formulas, merged ranges and
    // notes too, so its size is that of the full answer.
    int endRow = req.firstRow + rows - 1, endCol = req.firstCol + cols - 1;
    std::string text = out;
    text += i18n::D("区域 {range}：", {"range", mustCellName(req.firstCol, req.firstRow) + ":" +
                                                 mustCellName(endCol, endRow)});
    text += "\n\n";
    std::vector<std::vector<std::string>> shown;
    shown.reserve(static_cast<size_t>(rows) + 1);
    // Runs to rows inclusive because of the header; cols + 1 below likewise allows for the row
    // numbers.
    for (int r = 0; r <= rows; r++) {
      const auto& row = block.rows[static_cast<size_t>(r)];
      shown.emplace_back(row.begin(), row.begin() + std::min<ptrdiff_t>(cols + 1, ptrdiff_t(row.size())));
    }
    text += mdTable(shown);
    std::vector<const std::string*> formulas;
    for (size_t i = 0; i < block.formulas.size(); i++) {
      auto [c, r] = block.formulaCells[i];
      if (c <= endCol && r <= endRow) formulas.push_back(&block.formulas[i]);
    }
    if (!formulas.empty()) {
      text += "\n\n" + i18n::D("公式（单元格里显示的是计算值）：");
      for (size_t i = 0; i < formulas.size() && i < kXlsxListMax; i++) text += "\n- " + *formulas[i];
      if (formulas.size() > kXlsxListMax) {
        text += "\n" + i18n::D("……另有 {n} 个公式未列出", {"n", formulas.size() - kXlsxListMax});
      }
    }
    text += merged;
    std::vector<std::string> notes;
    // Compares with the sheet, not the request, so a range that ends early gets the note too. With
    // A1:C200 shown of 500 rows, the next range is A201:C400.
    if (ext.rows > endRow) {
      notes.push_back(i18n::D(
          "只显示到第 {last} 行（共 {total} 行），用 range={next} 读后面的",
          {"last", endRow, "total", ext.rows, "next",
           mustCellName(req.firstCol, endRow + 1) + ":" +
               mustCellName(endCol, std::min(ext.rows, endRow + kXlsxDefaultRows))}));
    }
    if (colsCut || cols < allCols) {
      notes.push_back(i18n::D("一次最多显示 {max} 列（共 {total} 列），用 range 指定列区间读其余列",
                              {"max", cols, "total", ext.cols}));
    }
    if (!notes.empty()) text += "\n\n[" + str::Join(notes, officeClauseSep()) + "]";
    return text;
  };
  // The largest n in 1..most whose answer fits; 1 when none does.
  auto fitting = [](int most, const std::function<bool(int)>& fits) {
    // Binary search, for a test that holds up to some n and fails beyond it. The middle rounds up,
    // or lo = 1 and hi = 2 would never end. With most = 10 and 6 fitting, it tries 6, 8 and 7 and
    // returns 6. The value 1 is returned untested.
    int lo = 1, hi = most;
    while (lo < hi) {
      int mid = lo + (hi - lo + 1) / 2;
      if (fits(mid)) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  };
  // A page the history keeps whole: fewer rows (and, when one row is too
  // wide, fewer columns), with the notes naming where to go on.
  int rows = allRows, cols = allCols;
  std::string text = render(rows, cols);
  if (text.size() > kOfficeClipBytes) {
    // The cells' own bytes bound what can fit, which keeps the trials small.
    auto within = [&](int most, const std::function<size_t(int)>& bytesOf) {
      size_t bytes = 0;
      int n = 0;
      while (n < most && (bytes += bytesOf(n)) <= kOfficeClipBytes) n++;
      // With a limit of 100 and items of 40 bytes, the third brings the sum to 120, so n stays 2.
      // At least 1 is returned, since the search starts there.
      return std::max(n, 1);
    };
    // Columns are given up only if the first data row alone is too large. They are settled before
    // the rows, whose byte counts cover just the columns kept.
    if (render(1, cols).size() > kOfficeClipBytes) {
      const auto& first = block.rows[1];
      cols = within(cols, [&](int c) { return first[static_cast<size_t>(c) + 1].size(); });
      cols = fitting(cols, [&](int c) { return render(1, c).size() <= kOfficeClipBytes; });
    }
    rows = within(rows, [&](int r) {
      size_t n = 0;
      const auto& row = block.rows[static_cast<size_t>(r) + 1];
      for (int c = 1; c <= cols; c++) n += row[static_cast<size_t>(c)].size();
      return n;
    });
    rows = fitting(rows, [&](int r) { return render(r, cols).size() <= kOfficeClipBytes; });
    text = render(rows, cols);
  }
  // Suggests about half of the rows shown: 100 rows from A1 over five columns give 1 + 99 / 2 =
  // 50, so A1:E50.
  std::string hint = i18n::D(
      "用更小的 range 分段读，例如 {range}",
      {"range", mustCellName(req.firstCol, req.firstRow) + ":" +
                    mustCellName(req.firstCol + cols - 1, req.firstRow + (rows - 1) / 2)});
  return clipOffice(text, hint);
}

}  // namespace norvel::office

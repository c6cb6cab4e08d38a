// read_office against LibreOffice: a committed workbook of formulas without
// stored results and of numbers under number formats is recalculated and
// shown by LibreOffice (one CSV per sheet, values as shown), and what we
// read must match cell for cell, except where the two programs are known to
// differ. Our own written workbooks must open there with their formulas:
// the table of formula cases, written without a stored value by write_xlsx,
// is recalculated there and read by us and by openpyxl. LibreOffice
// converts every workbook of the suite in one run.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "base/json.h"
#include "office/package.h"
#include "office/testing/office_testing.h"
#include "office/testing/xlsx_formula_cases.h"
#include "office/writer.h"
#include "office/xlsx/cellref.h"
#include "office/xlsx/numfmt.h"
#include "office/xlsx/xlsx_read.h"
#include "office/xlsx/xlsx_write.h"
#include "tools/test_util.h"

namespace norvel::office {
namespace {

using testing::parseCSV;
using testing::parseMarkdownTable;
using tools::testing::Get;
using tools::testing::Put;
using tools::testing::TempDir;

constexpr const char* kCSV =
    "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1";

// Cells where LibreOffice shows something else than Excel, and we follow
// Excel.
const std::map<std::string, const char*> kKnownDifferences = {
    {"Formulas!A5", "a percent operation's result gets a percent format in LibreOffice"},
    {"Formulas!A6", "LibreOffice joins TRUE as 1"},
    {"Formulas!A50", "LibreOffice joins TRUE as 1"},
    {"Formulas!A60", "DATE results get a date format in LibreOffice"},
    {"Formulas!A61", "DATE results get a date format in LibreOffice"},
    {"Formulas!A71", "LibreOffice writes three exponent digits (1E+020)"},
    {"Formats!A20", "LibreOffice cuts the fraction of a second, Excel rounds it"},
    {"Formats!A32", "built-in format 22 follows LibreOffice's locale (four-digit year)"},
    {"Formats!A35", "LibreOffice writes three exponent digits (1E+020)"},
    {"Formats!A40", "built-in format 14 follows LibreOffice's locale (M/D/YYYY)"},
};

class XlsxLibreOffice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<TempDir>();
    TempDir& tmp = *tmp_;
    Put(tmp / "cases.xlsx", Get(testing::testdata("xlsx_cases.xlsx")));
    json::Raw rows(R"j([[1,2,"=A1+B1"],["=SUM(A1:C1)","x","=UPPER(B2)"],
                     ["=IF(A1>0,\"yes\",\"no\")","=VLOOKUP(2,A1:C1,1,FALSE)","=Other!A1*2"]])j");
    json::Raw other("[[21]]");
    auto sum = writeXlsx(tmp / "written.xlsx", {{"W", rows, "", ""}, {"Other", other, "", ""}},
                         true, true);
    ASSERT_TRUE(sum.ok()) << sum.error().Message();
    auto table = writeXlsx(tmp / "table.xlsx", testing::formulaSheets(), false, true);
    ASSERT_TRUE(table.ok()) << table.error().Message();
    auto dates = writeXlsx(tmp / "dates.xlsx", testing::dateFormulaSheets(), false, true);
    ASSERT_TRUE(dates.ok()) << dates.error().Message();
    // Recalculation on load: LibreOffice computes every formula itself,
    // whatever value the file stores beside it.
    // A workbook LibreOffice saved with its results, one cell of it updated:
    // the weight every formula of G3:G20 reads.
    Put(tmp / "saved.xlsx", Get(testing::testdata("xlsx_libreoffice.xlsx")));
    auto saved =
        writeXlsx(tmp / "saved.xlsx", {{"Data", json::Raw("[[2]]"), "B1", "update"}}, false, true);
    ASSERT_TRUE(saved.ok()) << saved.error().Message();
    testing::soffice(tmp.path(), kCSV,
                     {"cases.xlsx", "written.xlsx", "table.xlsx", "dates.xlsx", "saved.xlsx"},
                     true);
    // A workbook another office program saved with its results, edited by
    // write_xlsx and, for comparison, by hand without touching the results.
    // LibreOffice at its default settings shows the results the file
    // stores, so this run has a profile of its own.
    std::string trusting = tmp / "trusting";
    std::string fixture = Get(testing::testdata("xlsx_stale.xlsx"));
    Put(trusting + "/edited.xlsx", fixture);
    auto edited = writeXlsx(trusting + "/edited.xlsx",
                            {{"Data", json::Raw("[[1000]]"), "", "update"}}, false, true);
    ASSERT_TRUE(edited.ok()) << edited.error().Message();
    auto pkg = openPackage(testing::testdata("xlsx_stale.xlsx"));
    ASSERT_TRUE(pkg.ok());
    std::string data = *pkg->read("xl/worksheets/sheet1.xml");
    data = str::ReplaceAll(data, "<c r=\"A1\"><v>10</v>", "<c r=\"A1\"><v>1000</v>");
    auto byHand = repackage(*pkg, {{"xl/worksheets/sheet1.xml", data}}, {}, {});
    ASSERT_TRUE(byHand.ok());
    Put(trusting + "/byhand.xlsx", *byHand);
    testing::soffice(trusting, kCSV, {"edited.xlsx", "byhand.xlsx"});
  }
  static void TearDownTestSuite() { tmp_.reset(); }

  static std::unique_ptr<TempDir> tmp_;
};

std::unique_ptr<TempDir> XlsxLibreOffice::tmp_;

TEST_F(XlsxLibreOffice, ReadMatchesRecalculation) {
  TempDir& tmp = *tmp_;
  std::string cases = tmp / "cases.xlsx";
  std::string written = tmp / "written.xlsx";
  int compared = 0;
  for (const char* sheet : {"Data", "Formulas", "Formats"}) {
    std::string csvText = Get(tmp / ("cases-" + std::string(sheet) + ".csv"));
    ASSERT_FALSE(csvText.empty()) << "LibreOffice wrote no CSV for " << sheet;
    auto csv = parseCSV(csvText);
    auto ours = readXlsx(cases, sheet, "A1:E200");
    ASSERT_TRUE(ours.ok()) << ours.error().Message();
    auto table = parseMarkdownTable(*ours);
    ASSERT_EQ(table.size(), csv.size()) << sheet << "\n" << *ours;
    for (size_t r = 0; r < csv.size(); r++) {
      for (size_t c = 0; c < csv[r].size(); c++) {
        std::string cell = std::string(sheet) + "!" + mustCellName(static_cast<int>(c) + 1,
                                                                   static_cast<int>(r) + 1);
        std::string want(str::TrimSpace(csv[r][c]));
        std::string got = c < table[r].size() ? table[r][c] : "";
        if (kKnownDifferences.count(cell) != 0) {
          EXPECT_NE(got, "") << cell;
          continue;
        }
        EXPECT_EQ(got, want) << cell;
        compared++;
      }
    }
  }
  EXPECT_GT(compared, 150);
  auto w = parseCSV(Get(tmp / "written-W.csv"));
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(w[1], (std::vector<std::string>{"6", "x", "X"}));
  EXPECT_EQ(w[2], (std::vector<std::string>{"yes", "#N/A", "42"}));
  // And we read the same from our own file.
  auto ours = readXlsx(written, "W", "");
  ASSERT_TRUE(ours.ok());
  auto t = parseMarkdownTable(*ours);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[2], (std::vector<std::string>{"yes", "#N/A", "42"}));
}

// What a person sees of an edited workbook in LibreOffice at its default
// settings: the totals that read the edited cell, on its sheet and on
// another, directly and through a chain; formulas we do not compute have
// no stored result left, so LibreOffice computes them itself.
TEST_F(XlsxLibreOffice, EditedWorkbookShowsCurrentResults) {
  std::string trusting = *tmp_ / "trusting";
  auto byHand = parseCSV(Get(trusting + "/byhand-Data.csv"));
  ASSERT_EQ(byHand.size(), 7u);
  // The stored results are what LibreOffice shows of this workbook (it
  // computes shared formulas and comparisons itself).
  EXPECT_EQ(byHand[0][2], "total: 100");
  EXPECT_EQ(byHand[4][0], "100");
  auto byHandReport = parseCSV(Get(trusting + "/byhand-Report.csv"));
  ASSERT_FALSE(byHandReport.empty());
  EXPECT_EQ(byHandReport[0][0], "1000");
  auto data = parseCSV(Get(trusting + "/edited-Data.csv"));
  ASSERT_EQ(data.size(), 7u);
  EXPECT_EQ(data[0],
            (std::vector<std::string>{"1000", "2000", "total: 1090", "M", "15", "V", "TRUE"}));
  EXPECT_EQ(data[1][1], "40");
  EXPECT_EQ(data[4][0], "1090");
  auto report = parseCSV(Get(trusting + "/edited-Report.csv"));
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0], (std::vector<std::string>{"10900", "6"}));
  EXPECT_EQ(report[1][0], "10901");
  EXPECT_EQ(report[2][0], "Quarterly");
}

// A stored value as the General format shows it.
std::string storedText(json::ValueRef v) {
  if (v.IsString()) return v.GetString();
  if (v.IsBool()) return v.GetBool() ? "TRUE" : "FALSE";
  if (v.IsNumber()) {
    double d = 0;
    v.GetDouble(&d);
    return generalNumber(d);
  }
  return "";
}

// The workbook LibreOffice saved, its weight updated: every result stored in
// it is the one LibreOffice computes afresh, those the update reached (the
// days of DATEDIF, texts compared, criteria and approximate lookups over
// accented names) and those it did not; a result programs do not agree on
// is not stored, and LibreOffice computes it itself.
TEST_F(XlsxLibreOffice, UpdatedSavedWorkbookStoresWhatARecalculationShows) {
  std::string file = *tmp_ / "saved.xlsx";
  auto csv = parseCSV(Get(*tmp_ / "saved-Data.csv"));
  ASSERT_GE(csv.size(), 20u);
  auto stored = json::Document::Parse(
      testing::run("/usr/bin/python3 " + testing::shellQuote(testing::testdata("xlsx_oracle.py")) +
                   " values " + testing::shellQuote(file) + " Data"));
  ASSERT_TRUE(stored.ok());
  std::vector<std::pair<int, int>> formulas = {{8, 3}, {8, 4}};  // H3, H4
  for (int r = 3; r <= 20; r++) formulas.emplace_back(7, r);
  for (const auto& [col, row] : formulas) {
    std::string cell = mustCellName(col, row);
    std::string lo = csv[static_cast<size_t>(row - 1)].size() >= static_cast<size_t>(col)
                         ? csv[static_cast<size_t>(row - 1)][static_cast<size_t>(col - 1)]
                         : "";
    json::ValueRef v = stored->Root().Find(cell);
    if (cell == "G16") {
      // "ß"="ss"
      EXPECT_TRUE(v.IsNull()) << cell << " stores " << storedText(v);
      EXPECT_EQ(lo, "FALSE");
      continue;
    }
    EXPECT_EQ(storedText(v), lo) << cell;
  }
  // The update reached the days beyond whole months (28 before it).
  EXPECT_EQ(storedText(stored->Root().Find("G3")), "56");
}

// Every formula of a table as LibreOffice recalculates it, as we read it
// back and as openpyxl sees the value stored beside it. Where LibreOffice
// differs from the common behaviour of spreadsheet programs, the case says
// why and we keep the common value. Returns how many formulas LibreOffice
// shows as we do.
int checkFormulaTable(const std::string& file, const std::vector<testing::FormulaCase>& cases) {
  std::string csvText = Get(file.substr(0, file.size() - 5) + "-F.csv");
  EXPECT_FALSE(csvText.empty()) << "LibreOffice wrote no CSV for " << file;
  auto csv = parseCSV(csvText);
  auto ours = readXlsx(file, "F", "A1:A" + std::to_string(cases.size()));
  EXPECT_TRUE(ours.ok()) << ours.error().Message();
  if (!ours.ok()) return 0;
  auto table = parseMarkdownTable(*ours);
  EXPECT_EQ(table.size(), cases.size()) << *ours;
  EXPECT_EQ(csv.size(), cases.size()) << csvText;
  if (table.size() != cases.size() || csv.size() != cases.size()) return 0;
  auto stored = json::Document::Parse(
      testing::run("/usr/bin/python3 " + testing::shellQuote(testing::testdata("xlsx_oracle.py")) +
                   " values " + testing::shellQuote(file) + " F"));
  EXPECT_TRUE(stored.ok());
  if (!stored.ok()) return 0;
  int agree = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    std::string lo = csv[i].empty() ? "" : std::string(str::TrimSpace(csv[i][0]));
    std::string got = table[i].empty() ? "" : table[i][0];
    EXPECT_EQ(got, c.want) << "read_office: " << c.formula;
    if (c.libreOffice == nullptr) {
      EXPECT_EQ(lo, c.want) << "LibreOffice: " << c.formula;
      // No formula of the table is unknown to LibreOffice.
      EXPECT_NE(lo, "#NAME?") << c.formula;
      if (!str::HasPrefix(c.want, "#")) {
        EXPECT_FALSE(str::HasPrefix(lo, "#") || str::HasPrefix(lo, "Err:")) << c.formula;
      }
    }
    if (got == lo) agree++;
    // What a reader that does not calculate sees.
    std::string seen = storedText(stored->Root().Find("A" + std::to_string(i + 1)));
    EXPECT_EQ(seen, c.want) << "openpyxl (stored value): " << c.formula;
  }
  return agree;
}

TEST_F(XlsxLibreOffice, FormulaTable) {
  const auto& cases = testing::formulaCases();
  int agree = checkFormulaTable(*tmp_ / "table.xlsx", cases);
  std::printf("formula table: read_office agrees with LibreOffice on %d of %zu formulas\n", agree,
              cases.size());
}

// Dates and times written as text, and the functions used with them.
TEST_F(XlsxLibreOffice, DateTextFormulaTable) {
  const auto& cases = testing::dateFormulaCases();
  int agree = checkFormulaTable(*tmp_ / "dates.xlsx", cases);
  std::printf("date formula table: read_office agrees with LibreOffice on %d of %zu formulas\n",
              agree, cases.size());
}

}  // namespace
}  // namespace norvel::office

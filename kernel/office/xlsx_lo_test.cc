// read_office against LibreOffice: a committed workbook of formulas without
// stored results and of numbers under number formats is recalculated and
// shown by LibreOffice (one CSV per sheet, values as shown), and what we
// read must match cell for cell, except where the two programs are known to
// differ. Our own written workbook must open there with its formulas.
#include <gtest/gtest.h>

#include <map>

#include "office/cellref.h"
#include "office/office_testing.h"
#include "office/xlsx_read.h"
#include "office/xlsx_write.h"
#include "tools/test_util.h"

namespace norvel::office {
namespace {

using testing::parseCSV;
using testing::parseMarkdownTable;
using tools::testing::Get;
using tools::testing::Put;
using tools::testing::TempDir;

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

TEST(XlsxLibreOffice, ReadMatchesRecalculation) {
  TempDir tmp;
  std::string cases = tmp / "cases.xlsx";
  Put(cases, Get(testing::testdata("xlsx_cases.xlsx")));
  std::string written = tmp / "written.xlsx";
  json::Raw rows(R"j([[1,2,"=A1+B1"],["=SUM(A1:C1)","x","=UPPER(B2)"],
                     ["=IF(A1>0,\"yes\",\"no\")","=VLOOKUP(2,A1:C1,1,FALSE)","=Other!A1*2"]])j");
  json::Raw other("[[21]]");
  auto sum = writeXlsx(written, {{"W", rows, "", ""}, {"Other", other, "", ""}}, true, true);
  ASSERT_TRUE(sum.ok()) << sum.error().Message();
  testing::soffice(tmp.path(), "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1",
                   {"cases.xlsx", "written.xlsx"});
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

}  // namespace
}  // namespace norvel::office

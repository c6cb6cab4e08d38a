/*
 * Checks cell formatting, cell references, formula evaluation and the text answer of readXlsx
 * against literal expected strings and numbers. Tests that need a workbook write its sheet XML by
 * hand, pack it with makeWorkbook into a temporary directory and open the result through
 * Workbook::open or readXlsx, so the package and XML parsing run as well. Formula tests go through
 * an Evaluator bound to the open workbook, which keeps what it has computed; a test that needs a
 * cold start makes a new one. User-facing messages are expected in Chinese, except inside a
 * LocaleGuard scope.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "office/formula/formula.h"
#include "office/formula/formula_values.h"
#include "office/writer.h"
#include "office/xlsx/cellref.h"
#include "office/xlsx/numfmt.h"
#include "office/xlsx/workbook.h"
#include "office/xlsx/xlsx_read.h"
#include "office/xml.h"
#include "tools/limits.h"
#include "tools/test_util.h"

namespace norvel::office {
namespace {

using tools::testing::Put;
using tools::testing::TempDir;

// Switches the message language for one scope. The destructor sets zh-CN whatever was active
// before, so an inner guard would leave an outer one in zh-CN; keep guards unnested and their
// blocks short.
class LocaleGuard {
 public:
  explicit LocaleGuard(std::string_view l) { i18n::SetLocale(l); }
  ~LocaleGuard() { i18n::SetLocale("zh-CN"); }
};

// Goes on the root element of the workbook, sheet, shared string and style parts. The r prefix has
// to be declared because the sheet elements in the workbook carry r:id attributes.
constexpr const char* kNS =
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

// Both fields are pasted into the XML as they are, the name inside an attribute. A test must
// therefore escape &, < and quotes itself, as the formula tests do with &amp; and &gt;.
struct SheetSpec {
  std::string name;
  std::string body;  // the children of worksheet
};

// A workbook package from sheet bodies, optional shared strings and styles.
std::string makeWorkbook(const TempDir& tmp, const std::string& file,
                         const std::vector<SheetSpec>& sheets, const std::string& sst = "",
                         const std::string& styles = "", const std::string& workbookExtra = "") {
  std::vector<zipPart> parts;
  std::vector<ContentOverride> ct = {
      {"xl/workbook.xml",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"}};
  std::vector<PartRel> rels;
  // The extra XML lands before the sheets element, which is the right place for workbookPr. A
  // calcPr belongs after the sheets and is moved further down.
  std::string wb = std::string("<workbook ") + kNS + ">" + workbookExtra + "<sheets>";
  for (size_t i = 0; i < sheets.size(); i++) {
    // One 1-based number ties a sheet together: the first sheet gets sheetId 1, relationship rId1
    // and the part sheet1.xml. Formula and scan calls count sheets from 0 instead, so index 0
    // there is number 1 here.
    std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    // Relationship targets are relative to the workbook part in xl/, while the part name and the
    // content type below need the path from the package root.
    rels.push_back({"rId" + n, "worksheet", "worksheets/sheet" + n + ".xml"});
    ct.emplace_back("xl/worksheets/sheet" + n + ".xml",
                    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml");
    parts.push_back({"xl/worksheets/sheet" + n + ".xml",
                     std::string("<worksheet ") + kNS + ">" + sheets[i].body + "</worksheet>"});
  }
  wb += "</sheets>";
  if (str::Contains(workbookExtra, "<calcPr")) {
    // Keep the schema order: calcPr after sheets.
    std::string extra = workbookExtra;
    size_t at = wb.find("<calcPr");
    // The cut runs through the first "/>" after the start of calcPr, the 2 being the length of
    // that mark. The element must therefore be self-closed, with no children.
    size_t end = wb.find("/>", at) + 2;
    std::string calc = wb.substr(at, end - at);
    wb.erase(at, end - at);
    wb += calc;
  }
  wb += "</workbook>";
  // Without shared strings neither the part nor its relationship is written, so a plain workbook
  // also tests that the reader copes with their absence. Styles are handled the same way.
  if (!sst.empty()) {
    rels.push_back({"rIdS", "sharedStrings", "sharedStrings.xml"});
    parts.push_back({"xl/sharedStrings.xml", std::string("<sst ") + kNS + ">" + sst + "</sst>"});
  }
  if (!styles.empty()) {
    rels.push_back({"rIdT", "styles", "styles.xml"});
    parts.push_back({"xl/styles.xml", std::string("<styleSheet ") + kNS + ">" + styles +
                                          "</styleSheet>"});
  }
  // Each insert goes to the front, so the last one ends up first: content types, package
  // relationships, workbook relationships, workbook, then the sheets in order.
  parts.insert(parts.begin(), {"xl/workbook.xml", wb});
  parts.insert(parts.begin(), {"xl/_rels/workbook.xml.rels", relsXML(rels)});
  parts.insert(parts.begin(), {"_rels/.rels", packageRelsXML("xl/workbook.xml")});
  parts.insert(parts.begin(), {"[Content_Types].xml", contentTypesXML(ct)});
  auto bytes = buildPackage(parts);
  // An ASSERT macro returns without a value and cannot be used in a function that returns a
  // string. On failure the test is marked failed, an empty file is written, and the caller goes on
  // to its own check of the open.
  EXPECT_TRUE(bytes.ok());
  Put(tmp / file, bytes.ok() ? *bytes : "");
  return tmp / file;
}

std::string fmt(double v, const std::string& code, bool d1904 = false) {
  return NumberFormat(code).number(v, d1904);
}

TEST(NumberFormats, Codes) {
  // Some rows worth tracing: 2.675 is stored slightly below its decimal form, yet must round to
  // 2.68. With "0.0,," each trailing comma divides by 1000, so 1234567.891 becomes 1.2. "##0.0E+0"
  // keeps the exponent a multiple of three, giving 12.3E+3. The fraction .6543 of a day is
  // 56531.52 seconds, shown as 15:42:12, and 0.999999 rounds up to a full day and wraps to
  // 0:00:00.
  struct Case {
    double v;
    const char* code;
    const char* want;
  } cases[] = {
      {1234.5678, "0.00", "1234.57"},
      {2.675, "0.00", "2.68"},
      {-1234.5678, "#,##0", "-1,235"},
      {1234567.891, "#,##0.00", "1,234,567.89"},
      {0.5, "0%", "50%"},
      {0.12345, "0.00%", "12.35%"},
      {-1234.5678, "0.00E+00", "-1.23E+03"},
      {0.00012, "0.00E+00", "1.20E-04"},
      {12345, "##0.0E+0", "12.3E+3"},
      {1234567.891, "0.0,,", "1.2"},
      {1234.5, "\"x\"0.0", "x1234.5"},
      {-1234.5, "\"x\"0.0", "-x1234.5"},
      {5, "000-00", "000-05"},
      {45292.6543, "000-00", "452-93"},
      {-1234.5678, "#,##0.00;[Red](#,##0.00)", "(1,234.57)"},
      {0, "0.0;-0.0;\"zero\"", "zero"},
      {1.5, "0.00_);(0.00)", "1.50 "},
      {0.5, "# ?/?", " 1/2"},
      {1234567.891, "# ?/?", "1234567 8/9"},
      {0.75, "?/4", "3/4"},
      {3, "# ?/?", "3    "},
      {45292.6543, "yyyy-mm-dd", "2024-01-01"},
      {45292.6543, "h:mm:ss", "15:42:12"},
      {45292.6543, "h:mm AM/PM", "3:42 PM"},
      {45292.6543, "dddd mmmm d", "Monday January 1"},
      {45292.6543, "d-mmm-yy", "1-Jan-24"},
      {45292.6543, "yyyy\"年\"m\"月\"d\"日\"", "2024年1月1日"},
      {45292.6543, "[$-409]mmm d, yyyy", "Jan 1, 2024"},
      {1.5, "[h]:mm", "36:00"},
      {0.000925925925925926, "mm:ss.0", "01:20.0"},
      {60, "yyyy-mm-dd", "1900-02-29"},
      {61, "yyyy-mm-dd", "1900-03-01"},
      {0, "yyyy-mm-dd", "1900-01-00"},
      {1, "yyyy-mm-dd", "1904-01-02"},
      {123, "[<100]\"low\";[>=100]\"high\"", "high"},
      {5, "[<100]\"low\";[>=100]\"high\"", "low"},
      {7, ";;;", ""},
      {42, "General", "42"},
      {42, "0;-0;0;@", "42"},
      {0.5, "0.0 \"h\"", "0.5 h"},
      {0.99998, "h:mm:ss", "23:59:58"},
      {0.999999, "h:mm:ss", "0:00:00"},
  };
  for (const auto& c : cases) {
    // The table has no column for the date system, so the one row with value 1 and this code is
    // picked out by hand. In the 1904 system day 0 is 1904-01-01, hence 1 is 1904-01-02; a new row
    // with the same pair would be read that way too.
    bool d1904 = c.v == 1 && std::string(c.code) == "yyyy-mm-dd";
    EXPECT_EQ(fmt(c.v, c.code, d1904), c.want) << c.v << " " << c.code;
  }
  // Text uses the fourth section, where @ stands for the cell's text. A code without such a
  // section, as on the next line, passes the text through unchanged.
  EXPECT_EQ(NumberFormat("0;-0;0;\"[\"@\"]\"").text("ab"), "[ab]");
  EXPECT_EQ(NumberFormat("0.00").text("ab"), "ab");
  EXPECT_TRUE(NumberFormat("yyyy-mm-dd").isDate());
  EXPECT_FALSE(NumberFormat("0.00").isDate());
  // Empty sections print nothing, as the row with value 7 above shows, so a caller can ask
  // beforehand whether a format could blank out a cell.
  EXPECT_TRUE(NumberFormat(";;;").mayHide());
  // Built-in formats are known by number alone and have no entry in the styles part. A number
  // without a built-in code gives an empty string.
  EXPECT_EQ(builtinNumberFormat(14), "mm-dd-yy");
  EXPECT_EQ(builtinNumberFormat(22), "m/d/yy h:mm");
  EXPECT_EQ(builtinNumberFormat(49), "@");
  EXPECT_EQ(builtinNumberFormat(200), "");
}

// General keeps 15 significant digits, so 0.1 + 0.2 prints as 0.3. Large values change form at the
// sixteenth integer digit: 999999999999999 stays plain and 1e15 becomes 1E+15.
TEST(NumberFormats, General) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1.0 / 3, "0.333333333333333"},
      {0.1 + 0.2, "0.3"},
      {1e20, "1E+20"},
      {123456789012, "123456789012"},
      {1234567890123456789.0, "1.23456789012346E+18"},
      {1e-10, "1E-10"},
      {0.000123456, "0.000123456"},
      {-2.5, "-2.5"},
      {1e15, "1E+15"},
      {999999999999999, "999999999999999"},
      {0.000000001234567, "0.000000001234567"},
      {12345.6789012345678, "12345.6789012346"},
      // Below 0.0001, at most 16 decimal places stay plain.
      {1.0 / 700000, "1.42857142857143E-06"},
      {-1.0 / 70000, "-1.42857142857143E-05"},
      {1.0 / 7000, "0.000142857142857143"},
      {0.0000123456789012, "0.0000123456789012"},
      {0.00001234567890123, "1.234567890123E-05"},
      {0.0000000012345678, "0.0000000012345678"},
      {0.00000000123456789, "1.23456789E-09"},
      {0.0000012, "0.0000012"},
  };
  // The small values sit on both sides of the 16-place rule. 0.0000123456789012 has four zeros and
  // twelve digits after the point, 16 places, and stays plain; one digit more makes 17 and turns
  // to E-05. 1E-10 shows that size matters as well, since it would need just ten places.
  for (const auto& c : cases) EXPECT_EQ(generalNumber(c.v), c.want) << c.v;
}

// Dates and times typed as text, in both date systems; "" where the text
// is no date or time.
TEST(NumberFormats, DatesAndTimesAsText) {
  // Two-digit years split between the centuries: 24 is read as 2024, but 30 as 1930, serial 10959.
  // Hours above 23 are accepted for a time alone, where 25:00 is 25/24 of a day, and refused after
  // a date. A number without a colon or am/pm, such as "10" or "12.5", is no time.
  struct Case {
    const char* text;
    const char* serial;  // General form, 1900 system
    // These tell a date at midnight from a date without a time, and a time alone from a serial
    // below 1, which the number by itself cannot do.
    bool hasDate, hasTime;
  } cases[] = {
      {"2024-01-15", "45306", true, false},
      {" 2024-1-5 ", "45296", true, false},
      {"2024/01/15", "45306", true, false},
      {"2024-01-15 10:30", "45306.4375", true, true},
      {"2024-01-15T10:30:00", "45306.4375", true, true},
      {"2024-01-15t10:30", "45306.4375", true, true},
      {"2024-01-15  10:30 PM", "45306.9375", true, true},
      {"2024-1-5 1:2", "45296.0430555556", true, true},
      {"1/15/2024", "45306", true, false},
      {"01/15/24", "45306", true, false},
      {"1/1/30", "10959", true, false},
      {"1/15/2024 10:30", "45306.4375", true, true},
      {"15-Jan-2024", "45306", true, false},
      {"15-jan-24", "45306", true, false},
      {"15 January 2024", "45306", true, false},
      {"Jan 15, 2024", "45306", true, false},
      {"january 15 2024", "45306", true, false},
      {"2024-02-29", "45351", true, false},
      {"1900-03-01", "61", true, false},
      // The leap day the 1900 system counts.
      {"1900-02-29", "60", true, false},
      {"9999-12-31", "2958465", true, false},
      {"10:30", "0.4375", false, true},
      {"0:30", "0.0208333333333333", false, true},
      {"10:5", "0.420138888888889", false, true},
      {"10:30:15.5", "0.437679398148148", false, true},
      {"10:30 AM", "0.4375", false, true},
      {"10:30:15 pm", "0.937673611111111", false, true},
      {"12:00 AM", "0", false, true},
      {"12:30 PM", "0.520833333333333", false, true},
      {"10am", "0.416666666666667", false, true},
      {"10 AM", "0.416666666666667", false, true},
      {"25:00", "1.04166666666667", false, true},
      {"100:00", "4.16666666666667", false, true},
      // No dates or times.
      {"", "", false, false},
      {"2024-02-30", "", false, false},
      {"2023-02-29", "", false, false},
      {"2024-13-01", "", false, false},
      {"2024-00-10", "", false, false},
      {"1899-12-31", "", false, false},
      {"2024-01", "", false, false},
      {"01-15", "", false, false},
      {"2024-001-15", "", false, false},
      {"2024 01 15", "", false, false},
      {"2024/01/15T10:30", "", false, false},
      {"2024-01-15T10:30:00Z", "", false, false},
      {"2024-01-15 25:00", "", false, false},
      {"2024-01-15x", "", false, false},
      {"15/01/2024", "", false, false},
      {"1/15/202", "", false, false},
      {"Jan 2024", "", false, false},
      {"Janu 15, 2024", "", false, false},
      {"10:61", "", false, false},
      {"10:30:60", "", false, false},
      {"10:30:15:1", "", false, false},
      {"13:30 PM", "", false, false},
      {"10", "", false, false},
      {"10:30 AMX", "", false, false},
      {"12.5", "", false, false},
      {"tomorrow", "", false, false},
  };
  for (const auto& c : cases) {
    auto d = readDateTime(c.text, false);
    // An empty serial marks a text that must be refused; its two flags are not looked at.
    if (*c.serial == '\0') {
      EXPECT_FALSE(d.has_value()) << c.text;
      continue;
    }
    // Guards the dereferences below. It records a failure and goes on, so that one bad row does
    // not hide the results of the rows after it.
    if (!d) {
      ADD_FAILURE() << c.text << " is no date";
      continue;
    }
    // The serial is compared in its General form, which cuts at 15 digits. Times such as 0:30,
    // 1/48 of a day, have no exact decimal or binary form to compare with.
    EXPECT_EQ(generalNumber(d->serial), c.serial) << c.text;
    EXPECT_EQ(d->hasDate, c.hasDate) << c.text;
    EXPECT_EQ(d->hasTime, c.hasTime) << c.text;
  }
  // The 1904 system counts from 1904-01-01 and has nothing before it.
  EXPECT_EQ(readDateTime("2024-01-15 12:00", true)->serial, 45306 - 1462 + 0.5);
  // The same day is serial 1462 in the 1900 system, which is the amount taken off in the check
  // above. The day before would be negative and is refused. A time alone gives the same fraction
  // in both systems.
  EXPECT_EQ(readDateTime("1904-01-01", true)->serial, 0);
  EXPECT_FALSE(readDateTime("1903-12-31", true).has_value());
  EXPECT_EQ(readDateTime("10:30", true)->serial, 0.4375);
}

// Column letters count in base 26 without a zero: AA is 1*26+1 = 27, and XFD is 24*676+6*26+4 =
// 16384, the last column. The first name past each limit must fail instead of wrapping.
TEST(CellNames, Conversions) {
  EXPECT_EQ(*columnName(1), "A");
  EXPECT_EQ(*columnName(26), "Z");
  EXPECT_EQ(*columnName(27), "AA");
  EXPECT_EQ(*columnName(16384), "XFD");
  EXPECT_FALSE(columnName(16385).ok());
  EXPECT_EQ(*columnNumber("xfd"), 16384);
  EXPECT_FALSE(columnNumber("XFE").ok());
  // The pair holds the column first and the row second, the order the calls here also use for
  // their arguments.
  EXPECT_EQ(cellCoordinates("C7")->first, 3);
  EXPECT_EQ(cellCoordinates("C7")->second, 7);
  // In turn: row zero, no column, no row, one column too far, one row too far, and a row with a
  // leading zero.
  for (const char* bad : {"A0", "7", "C", "XFE1", "A1048577", "A01"}) {
    EXPECT_FALSE(cellCoordinates(bad).ok()) << bad;
  }
  EXPECT_FALSE(cellName(1, 1048577).ok());
}

// Ranges are normalised: corners given in any order come out as top left and bottom right, so
// C5:A1 becomes columns 1 to 3 and rows 1 to 5. A sheet prefix and dollar signs are dropped.
TEST(Ranges, ParseCellRange) {
  struct Case {
    const char* text;
    // Column before row, twice. A lone "5" or "C" means the single cell A5 or C1, not a whole row
    // or column. Open ranges are marked in the last corner: A:C ends at kOpenLastRow, and 3:10 has
    // last column 0, so a caller must resolve both before looping to them.
    int c1, r1, c2, r2;
  } cases[] = {
      {"b2:$D$9", 2, 2, 4, 9},       {"Sheet1!B2:D9", 2, 2, 4, 9}, {"D9:B2", 2, 2, 4, 9},
      {"B5", 2, 5, 2, 5},            {"5", 1, 5, 1, 5},            {"C", 3, 1, 3, 1},
      {"A:C", 1, 1, 3, kOpenLastRow}, {"3:10", 1, 3, 0, 10},       {"C5:A1", 1, 1, 3, 5},
  };
  for (const auto& c : cases) {
    auto r = parseCellRange(c.text);
    // Stops at the first text that does not parse, because the lines below read the result
    // directly.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->firstCol, c.c1) << c.text;
    EXPECT_EQ(r->firstRow, c.r1) << c.text;
    EXPECT_EQ(r->lastCol, c.c2) << c.text;
    EXPECT_EQ(r->lastRow, c.r2) << c.text;
  }
  EXPECT_EQ(parseCellRange("A1:B2:C3").error().Message(),
            "range \"A1:B2:C3\" 不合法，应当形如 A1:F200");
  // Digits in front of letters make the whole piece count as a column name, whereas A0 is split
  // and the message names just the row part.
  EXPECT_EQ(parseCellRange("1A").error().Message(), "range 里的列 \"1A\" 不合法");
  EXPECT_EQ(parseCellRange(":").error().Message(), "range \":\" 不合法，应当形如 A1:F200");
  EXPECT_EQ(parseCellRange("A0").error().Message(), "range 里的行 \"0\" 不合法");
  // The text is cut at the line break although it is far below the limit, and the ellipsis shows
  // that something was left out. The mark comes on top of the limit: 45 letters with limit 40 give
  // 40 letters plus the ellipsis.
  EXPECT_EQ(shortText("abc\ndef", 60), "abc…");
  EXPECT_EQ(shortText(std::string(45, 'x'), 40), std::string(40, 'x') + "…");
  EXPECT_EQ(shortText("短", 40), "短");
  // Coordinates off the sheet fall back to A1 instead of failing, so a wrong position passed here
  // shows up as a plausible name, not as an error.
  EXPECT_EQ(mustCellName(0, -3), "A1");
  EXPECT_EQ(mustCellName(99999, 1), "A1");
}

// A workbook of formula cells: values in A, formulas in B.
class FormulaTest : public ::testing::Test {
 protected:
  // Column A of Data holds 1, 2, 3, the text x and #N/A; C has three fruit names, D has 10, 20,
  // 30, and E4 is TRUE. Column B and the rows from 6 on stay empty. No cell holds a formula: the
  // tests hand theirs to eval. Many expected counts depend on this layout, so a new cell here can
  // change them.
  void SetUp() override {
    std::string rows;
    auto num = [](const char* ref, const char* v) {
      return std::string("<c r=\"") + ref + "\"><v>" + v + "</v></c>";
    };
    auto text = [](const char* ref, const char* v) {
      return std::string("<c r=\"") + ref + "\" t=\"inlineStr\"><is><t>" + v + "</t></is></c>";
    };
    rows += "<row r=\"1\">" + num("A1", "1") + text("C1", "apple") + num("D1", "10") + "</row>";
    rows += "<row r=\"2\">" + num("A2", "2") + text("C2", "banana") + num("D2", "20") + "</row>";
    rows += "<row r=\"3\">" + num("A3", "3") + text("C3", "cherry") + num("D3", "30") + "</row>";
    rows += "<row r=\"4\">" + text("A4", "x") + "<c r=\"E4\" t=\"b\"><v>1</v></c></row>";
    rows += "<row r=\"5\"><c r=\"A5\" t=\"e\"><v>#N/A</v></c></row>";
    // The second sheet's name contains a space, which lets the tests check that a formula must
    // quote it.
    path_ = makeWorkbook(tmp_, "f.xlsx",
                         {{"Data", "<sheetData>" + rows + "</sheetData>"},
                          {"Other Sheet", "<sheetData><row r=\"1\">" + num("A1", "100") +
                                              "</row></sheetData>"}});
    auto wb = Workbook::open(path_);
    // A fatal failure in SetUp keeps the test body from running, so eval can dereference wb_
    // without a check.
    ASSERT_TRUE(wb.ok()) << wb.error().Message();
    wb_ = std::move(*wb);
  }

  // Evaluates the text as if it stood in H1 of the first sheet. The position matters for ranges
  // used as single values: A1:A3*2 in row 1 meets A1 and gives 2. "FAIL" means the evaluator gave
  // no result at all; a formula error such as #DIV/0! is an ordinary result and is shown as its
  // text.
  std::string eval(const std::string& f) {
    // A new evaluator for each call, so that no result depends on what an earlier formula left
    // computed.
    Evaluator ev(*wb_, false);
    auto v = ev.evaluate(0, 8, 1, f);
    if (!v.ok()) return "FAIL";
    return wb_->displayValue(*v, 0);
  }

  // Keep this member first. Members are destroyed in reverse order, so the workbook goes before
  // the directory its file lies in.
  TempDir tmp_;
  std::string path_;
  std::unique_ptr<Workbook> wb_;
};

// The expected texts separate error values, which a formula can catch with IFERROR, from "FAIL"
// for what is not computed at all: unknown functions and names, links to other workbooks and
// broken syntax. A missing sheet belongs to the first kind and gives #REF!.
TEST_F(FormulaTest, OperatorsAndFunctions) {
  // Precedence follows spreadsheets, not C or mathematics: the minus sign binds before the power,
  // so -2^2 is 4, and powers group from the left, so 2^3^2 is 8^2 = 64. Blank cells count for
  // "<>2", which makes 9 of the ten cells A1:A10. In VLOOKUP(2.5,A1:D3,4) the last key not above
  // 2.5 is 2, whose row gives 20.
  struct Case {
    const char* f;
    const char* want;
  } cases[] = {
      {"1+2*3", "7"},
      {"-2^2", "4"},
      {"2^3^2", "64"},
      {"(1+2)*3", "9"},
      {"10%", "0.1"},
      {"\"a\"&1/4&TRUE", "a0.25TRUE"},
      {"1/0", "#DIV/0!"},
      {"\"3\"+4", "7"},
      {"\"x\"+1", "#VALUE!"},
      {"A1+A2+A9", "3"},
      {"$A$1*10", "10"},
      {"SUM(A1:A5)", "#N/A"},
      {"SUM(A1:A3)", "6"},
      {"SUM(A:A)", "#N/A"},
      {"SUM(D:D)", "60"},
      {"SUM(1:3)", "66"},
      {"AVERAGE(D1:D3)", "20"},
      {"MIN(D1:D3)", "10"},
      {"MAX(D1:D3,5)", "30"},
      {"COUNT(A1:A5)", "3"},
      {"COUNTA(A1:A5)", "5"},
      {"COUNTBLANK(A1:A10)", "5"},
      {"COUNTIF(D1:D3,\">15\")", "2"},
      {"COUNTIF(C1:C3,\"b*\")", "1"},
      {"COUNTIF(A1:A10,\"\")", "5"},
      {"COUNTIF(A1:A10,\"<>2\")", "9"},
      {"COUNTIFS(D1:D3,\">15\",C1:C3,\"c*\")", "1"},
      {"SUMIF(C1:C3,\"<>banana\",D1:D3)", "40"},
      {"SUMIF(D1:D3,\">=20\")", "50"},
      {"SUMIFS(D1:D3,A1:A3,\">1\",C1:C3,\"*e*\")", "30"},
      {"IF(A1>0,\"pos\",\"neg\")", "pos"},
      {"IF(A1<0,\"pos\")", "FALSE"},
      {"IF(1/0,1,2)", "#DIV/0!"},
      {"IFERROR(1/0,\"none\")", "none"},
      {"IFERROR(5,\"none\")", "5"},
      {"AND(A1:A3)", "TRUE"},
      {"OR(FALSE,0)", "FALSE"},
      {"NOT(E4)", "FALSE"},
      {"ROUND(2.675,2)", "2.68"},
      {"ROUND(-2.5,0)", "-3"},
      {"ROUNDUP(1.21,1)", "1.3"},
      {"ROUNDDOWN(-1.29,1)", "-1.2"},
      {"ROUND(1234,-2)", "1200"},
      {"INT(-1.5)", "-2"},
      {"ABS(-3)", "3"},
      {"MOD(-3,2)", "1"},
      {"MOD(1,0)", "#DIV/0!"},
      {"POWER(2,10)", "1024"},
      {"SQRT(-1)", "#NUM!"},
      {"PRODUCT(D1:D2,2)", "400"},
      {"SUMPRODUCT(A1:A3,D1:D3)", "140"},
      {"LEN(\"héllo\")", "5"},
      {"LEFT(\"abc\")", "a"},
      {"RIGHT(\"abc\",2)", "bc"},
      {"MID(\"abcdef\",2,3)", "bcd"},
      {"UPPER(\"abc\")", "ABC"},
      {"LOWER(\"ABC\")", "abc"},
      {"TRIM(\"  a   b  \")", "a b"},
      {"CONCAT(C1:C2,\"!\")", "applebanana!"},
      {"CONCATENATE(\"a\",1,TRUE)", "a1TRUE"},
      {"_xlfn.CONCAT(\"a\",\"b\")", "ab"},
      {"TEXT(0.256,\"0.0%\")", "25.6%"},
      {"TEXT(45292,\"yyyy-mm-dd\")", "2024-01-01"},
      {"VLOOKUP(\"banana\",C1:D3,2,FALSE)", "20"},
      {"VLOOKUP(\"BAN*\",C1:D3,2,FALSE)", "20"},
      {"VLOOKUP(2.5,A1:D3,4)", "20"},
      {"VLOOKUP(\"zzz\",C1:D3,2,FALSE)", "#N/A"},
      {"VLOOKUP(\"apple\",C1:D3,3,FALSE)", "#REF!"},
      {"INDEX(D1:D3,2)", "20"},
      {"INDEX(A1:D3,3,4)", "30"},
      {"INDEX(A1:D3,4,1)", "#REF!"},
      {"MATCH(\"cherry\",C1:C3,0)", "3"},
      {"MATCH(25,D1:D3)", "2"},
      {"MATCH(25,D1:D3,-1)", "#N/A"},
      {"DATE(2024,1,1)", "45292"},
      {"DATE(2024,14,1)", "45689"},
      {"DATE(99,1,1)", "36161"},
      {"YEAR(45292)", "2024"},
      {"MONTH(45292)", "1"},
      {"DAY(45292)", "1"},
      {"'Other Sheet'!A1+1", "101"},
      {"OTHER SHEET!A1", "FAIL"},
      {"Missing!A1", "#REF!"},
      {"1=1", "TRUE"},
      {"\"a\"=\"A\"", "TRUE"},
      {"\"a\"<1", "FALSE"},
      {"TRUE>\"z\"", "TRUE"},
      {"A9=0", "TRUE"},
      {"A9=\"\"", "TRUE"},
      {"#N/A", "#N/A"},
      {"NOSUCH(1)", "FAIL"},
      {"MyName+1", "FAIL"},
      {"[1]Sheet1!A1", "FAIL"},
      {"A1:A3*2", "2"},
      {"SUM(", "FAIL"},
      // Date and time texts, where a number is wanted and where not.
      {"\"1/15/24\"-\"2024-01-14\"", "1"},
      {"\"10 am\"*24", "10"},
      {"SUM(\"2024-01-15\",1)", "45307"},
      {"\"2024-01-15\"<\"2024-02-01\"", "TRUE"},
      {"VALUE(\"10:30 x\")", "#VALUE!"},
      // Edges of the date, time, rounding, finance and text functions.
      {"EDATE(45322,1)", "45351"},
      {"EDATE(45322,-1.9)", "45291"},
      {"EDATE(-1,1)", "#NUM!"},
      {"EOMONTH(\"2024-12-10\",0)", "45657"},
      {"EOMONTH(2958435,0)", "2958465"},
      {"EOMONTH(1,-1)", "#NUM!"},
      {"DATEDIF(45292,45658,\"y\")", "1"},
      {"DATEDIF(45292,45658,\"x\")", "#NUM!"},
      {"DATEDIF(\"2024-01-31\",\"2024-03-01\",\"md\")", "-1"},
      {"DAYS(45352.9,45306.1)", "46"},
      {"NETWORKDAYS(\"2024-01-01\",\"2024-01-31\",\"2024-01-15\")", "22"},
      {"NETWORKDAYS(\"2024-01-06\",\"2024-01-07\")", "0"},
      {"NETWORKDAYS(45292,45292,C1:C3)", "1"},
      {"DATEVALUE(\"10:30\")", "#VALUE!"},
      {"DATEVALUE(\"x\")", "#VALUE!"},
      {"TIME(-1,0,0)", "#NUM!"},
      {"TIME(0,0,90)*86400", "90"},
      {"HOUR(-1)", "#NUM!"},
      {"HOUR(0.999999)", "23"},
      {"SECOND(\"10:30:15.4\")", "15"},
      {"MINUTE(\"x\")", "#VALUE!"},
      {"MROUND(5,0)", "0"},
      {"MROUND(2.5,1)", "3"},
      {"CEILING(5,0)", "0"},
      {"CEILING(2.5,-1)", "#NUM!"},
      {"FLOOR(5,0)", "#DIV/0!"},
      {"FLOOR(0,0)", "0"},
      {"FLOOR(-2.5,-1)", "-2"},
      {"PMT(0,0,100)", "#NUM!"},
      {"PV(0,10,-100)", "1000"},
      {"ROUND(FV(0.05/12,60,-200,-1000,1),2)", "14941.25"},
      {"ROUND(PMT(\"5%\",10,1000),2)", "-129.5"},
      {"RANK(20,D1:D3)", "2"},
      {"RANK(A4,D1:D3)", "#VALUE!"},
      {"RANK(1,A1:A4)", "3"},
      {"RANK(9,A1:A3)", "#N/A"},
      {"RANK(2,A1:A4,1)", "2"},
      {"PROPER(TRUE)", "True"},
      {"PROPER(\"ÉCOLE d'été\")", "École D'Été"},
      {"PROPER(A5)", "#N/A"},
  };
  // Traces for the date rows: EDATE moves 31 January 2024 to the last day of February, 45351, and
  // cuts -1.9 months to -1. January 2024 has 23 weekdays, less one holiday gives 22. The "md" part
  // from 31 January to 1 March is 1 - 31 + 29 = -1. DATE(2024,14,1) carries two months into 2025.
  for (const auto& c : cases) EXPECT_EQ(eval(c.f), c.want) << c.f;
  Evaluator ev(*wb_, false);
  auto today = ev.evaluate(0, 8, 1, "TODAY()");
  ASSERT_TRUE(today.ok());
  // Serial 45000 falls in March 2023, so the check needs a machine clock later than that. It
  // catches a wrong epoch without fixing a day.
  EXPECT_GT(today->num, 45000);
  // TODAY must carry no time of day. NOW is asked afterwards, so it cannot come out below it even
  // when midnight passes between the two calls.
  EXPECT_EQ(today->num, std::floor(today->num));
  auto now = ev.evaluate(0, 8, 1, "NOW()");
  ASSERT_TRUE(now.ok());
  EXPECT_GE(now->num, today->num);
}

// Pairs whose order spreadsheet programs do not agree on, and texts whose
// value they do not agree on, give no result: ß and ss, full-width and
// ligature forms, letters of one capital (ı and i), hyphens and apostrophes
// that would turn the order,
// fractions alone and improper ones. Their neighbours are computed.
TEST_F(FormulaTest, OrdersAndValuesNotKnownAreNotComputed) {
  // The refusals are narrow. "1/2" alone gives no result, but the mixed number "1 1/2" counts as
  // 1.5 and doubles to 3, and "1/2/2024" is a date, 45293. "1/2 x" is no number under any reading
  // and so gets the error value #VALUE!, not "FAIL". Likewise "a-b" against "a-c" is computed,
  // since the hyphen is the same on both sides.
  struct Case {
    const char* f;
    const char* want;
  } cases[] = {
      {"\"ß\"=\"ss\"", "FAIL"},
      {"\"Straße\"<>\"STRASSE\"", "FAIL"},
      {"\"ﬁ\"=\"fi\"", "FAIL"},
      {"\"Ａ\"=\"a\"", "FAIL"},
      {"\"ı\"=\"i\"", "FAIL"},
      {"\"ı\"<\"I\"", "FAIL"},
      {"\"a-b\"<\"ab\"", "FAIL"},
      {"\"co-op\">\"coop\"", "FAIL"},
      {"\"it's\"<\"its\"", "FAIL"},
      {"COUNTIF(C1:C3,\"<b-z\")", "FAIL"},
      {"SWITCH(\"ß\",\"ss\",1,2)", "FAIL"},
      {"\"1/2\"+0", "FAIL"},
      {"VALUE(\"3/4\")", "FAIL"},
      {"\"1 3/2\"+0", "FAIL"},
      {"\"1 1/0\"+0", "FAIL"},
      {"\"ß\"<\"st\"", "TRUE"},
      {"\"Straße\"=\"STRAßE\"", "TRUE"},
      {"\"a-b\"<\"a-c\"", "TRUE"},
      {"\"x-ray\">\"apple\"", "TRUE"},
      {"COUNTIF(C1:C3,\"<b\")", "1"},
      {"\"1 1/2\"*2", "3"},
      {"\"1/2/2024\"+0", "45293"},
      {"\"1/2 x\"+0", "#VALUE!"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.f), c.want) << c.f;
}

// Letters, digits and blanks of ASCII take a shortcut past the collation;
// the same texts behind a common accented letter take the collation, and
// both orders agree.
TEST(Formulas, PlainTextsSortAsTheCollationDoes) {
  // Blank, digits and both cases of a few letters, so that short random texts often differ in case
  // alone or in a leading blank. The array also holds the terminating zero, which the -1 below
  // keeps out of the draw.
  const char alphabet[] = " 09AZaz5mM";
  // A fixed seed gives the same texts on each run, so a failing pair can be reproduced.
  uint32_t seed = 12345;
  auto next = [&] {
    // Unsigned arithmetic wraps by definition, which this generator relies on. The result is taken
    // from the upper bits because the low bits of such a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  auto text = [&] {
    std::string t;
    // Lengths run from 0 to 4, so empty and equal texts turn up among the pairs.
    size_t n = next() % 5;
    for (size_t i = 0; i < n; i++) t.push_back(alphabet[next() % (sizeof alphabet - 1)]);
    return t;
  };
  for (int i = 0; i < 2000; i++) {
    std::string a = text(), b = text();
    int plain = calc::compareTexts(a, b);
    int collated = calc::compareTexts("é" + a, "é" + b);
    // Compares the returned numbers themselves, so both paths must return the same values and not
    // merely the same sign.
    ASSERT_EQ(plain, collated) << "\"" << a << "\" and \"" << b << "\"";
  }
}

// The arguments are the column shift, then the row shift. With 1 and 2, A2 becomes B4, while a
// dollar sign pins its part: B$3 moves to C$3 and $C4 to $C6. Quoted text stays as it is, LOG10 is
// not taken for a cell, and a reference pushed off the sheet turns into #REF!.
TEST(Formulas, ShiftShared) {
  EXPECT_EQ(shiftFormula("A2*2+$B$1+B$3+$C4", 1, 2), "B4*2+$B$1+C$3+$C6");
  EXPECT_EQ(shiftFormula("SUM(A1:A3)&\"A1\"", 0, 1), "SUM(A2:A4)&\"A1\"");
  EXPECT_EQ(shiftFormula("Sheet2!A1+'My Sheet'!B2", 1, 0), "Sheet2!B1+'My Sheet'!C2");
  EXPECT_EQ(shiftFormula("SUM(A:A)+SUM(1:1)", 1, 1), "SUM(B:B)+SUM(2:2)");
  EXPECT_EQ(shiftFormula("A1", -1, 0), "#REF!");
  EXPECT_EQ(shiftFormula("LOG10(A1)", 0, 1), "LOG10(A2)");
}

// Cells A1..An where Ai = A(i-1)+1, A1 = 1.
std::string chainSheet(int n, bool cycle) {
  std::string rows = "<row r=\"1\"><c r=\"A1\">";
  // The cycle variant replaces the starting value with a formula on the last cell and so closes
  // the ring. None of the formulas has a stored value, so asking for a cell forces the evaluator
  // to walk the chain.
  rows += cycle ? "<f>A" + std::to_string(n) + "+1</f>" : "<v>1</v>";
  rows += "</c></row>";
  for (int i = 2; i <= n; i++) {
    rows += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\"><f>A" +
            std::to_string(i - 1) + "+1</f></c></row>";
  }
  return "<sheetData>" + rows + "</sheetData>";
}

// The formulas a change of cells reaches: through chains and cycles, on
// other sheets and through 3-D references; formulas whose references their
// text does not give are taken too.
TEST(Formulas, DependentsOfAChange) {
  TempDir tmp;
  // Without v the formula is written with no stored result, which is what lets the test tell
  // cached cells from the rest.
  auto f = [](const char* ref, const char* formula, const char* v = nullptr) {
    std::string c = std::string("<c r=\"") + ref + "\"><f>" + formula + "</f>";
    if (v != nullptr) c += std::string("<v>") + v + "</v>";
    return c + "</c>";
  };
  // A change of A1 runs to B1, then to C1 and Q1. C1 leads into the loop of D1 and E1, and Q1 into
  // the loop N1, O1, P1. F1 and G1 form a loop that nothing feeds, K1 and U1 read other cells, L1
  // has constants and R1 reads itself, so these must stay out. H1 and I1 go through a name and
  // INDIRECT, whose targets the text does not tell.
  std::string s = "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c>" + f("B1", "A1+1", "2") +
                  f("C1", "B1*2") + f("D1", "E1") + f("E1", "D1+C1") + f("F1", "G1") +
                  f("G1", "F1") + f("H1", "MyName") + f("I1", "INDIRECT(\"A1\")") +
                  f("J1", "SUM(A:A)") + f("K1", "A2") + f("L1", "SUM({1,2})") +
                  f("M1", "SUM(S:T!A1)") + f("N1", "O1") + f("O1", "P1") + f("P1", "N1+Q1") +
                  f("Q1", "B1") + f("R1", "R1+1") + f("U1", "'T'!B1") + "</row></sheetData>";
  std::string t =
      "<sheetData><row r=\"1\">" + f("A1", "S!C1") + f("B1", "A5") + "</row></sheetData>";
  auto wb = Workbook::open(makeWorkbook(tmp, "d.xlsx", {{"S", s}, {"T", t}}));
  ASSERT_TRUE(wb.ok());
  // The change is the single cell A1 on the first sheet.
  auto found = dependentFormulas(**wb, {{0, 1, 1, 1, 1}});
  std::set<std::string> got;
  for (const auto& c : found) {
    got.insert((*wb)->sheetNames()[static_cast<size_t>(c.sheet)] + "!" +
               mustCellName(c.col, c.row));
    // B1 on S is the one formula written with a stored value, and the search has to hand that
    // value along.
    if (c.sheet == 0 && c.col == 2) {
      EXPECT_TRUE(c.cached);
      EXPECT_EQ(c.stored.num, 2);
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"S!B1", "S!C1", "S!D1", "S!E1", "S!H1", "S!I1", "S!J1",
                                        "S!M1", "S!N1", "S!O1", "S!P1", "S!Q1", "T!A1"}));
  // With no change at all, even the formulas that may read anything are left out.
  EXPECT_TRUE(dependentFormulas(**wb, {}).empty());
  // A block no formula reads reaches only those that may read anything.
  found = dependentFormulas(**wb, {{1, 3, 3, 4, 4}});
  got.clear();
  // The sheet is left off the names here, so H1 and I1 stand for those cells on S.
  for (const auto& c : found) got.insert(mustCellName(c.col, c.row));
  EXPECT_EQ(got, (std::set<std::string>{"H1", "I1"}));
}

TEST(Formulas, DeepChainsCyclesAndBudgets) {
  TempDir tmp;
  auto wb = Workbook::open(makeWorkbook(tmp, "chain.xlsx", {{"S", chainSheet(100000, false)}}));
  ASSERT_TRUE(wb.ok());
  Evaluator ev(**wb, false);
  // The arguments are sheet, column and row, so this is A100000. The chain starts at 1 and adds
  // one per cell, so the value equals the row number, and all the cells above are needed for it.
  auto v = ev.compute(0, 1, 100000);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->num, 100000);
  // Memoised: the middle of the chain is known now.
  EXPECT_EQ(ev.compute(0, 1, 500)->num, 500);

  // New evaluators are needed because ev already holds the chain and would answer without work.
  // Each of the two gets one tight limit and one wide one, so a failure is down to the tight
  // limit; 5,000 chained cells exceed 1,000 in both.
  Evaluator shallow(**wb, false);
  shallow.setLimits(1000, 50000000);
  EXPECT_FALSE(shallow.compute(0, 1, 5000).ok());
  Evaluator busy(**wb, false);
  busy.setLimits(1000000, 1000);
  EXPECT_FALSE(busy.compute(0, 1, 5000).ok());

  auto cyc = Workbook::open(makeWorkbook(tmp, "cycle.xlsx", {{"S", chainSheet(50, true)}}));
  ASSERT_TRUE(cyc.ok());
  Evaluator cev(**cyc, false);
  // Starts in the middle of the ring: A20 leads down to A1, on to A50 and back to A20. The
  // evaluator reports this as a failure and not as an error value; readXlsx turns it into a
  // visible #REF! text.
  auto c = cev.compute(0, 1, 20);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "circular reference");
  // A range holding its own cell is a cycle too.
  auto self = Workbook::open(makeWorkbook(
      tmp, "self.xlsx",
      {{"S", "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>SUM(A:B)</f></c>"
             "</row></sheetData>"}}));
  ASSERT_TRUE(self.ok());
  Evaluator sev(**self, false);
  EXPECT_FALSE(sev.compute(0, 2, 1).ok());
}


// Text joined by formulas is bounded like a cell's text: cells that double
// the text before them would otherwise grow without limit.
TEST(Formulas, JoinedTextIsBounded) {
  TempDir tmp;
  // Chosen so that one copy, or one copy and a letter, fits the bound on a cell's text, while two
  // copies do not.
  std::string big(70000, 'x');
  std::string cells = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + big +
                      "</t></is></c><c r=\"B1\"><f>A1&amp;A1</f></c>"
                      "<c r=\"C1\"><f>B1&amp;B1</f></c><c r=\"D1\"><f>CONCAT(A1:A2)</f></c>"
                      "<c r=\"E1\"><f>A1&amp;\"y\"</f></c><c r=\"F1\"><f>REPT(A1,2)</f></c>"
                      "<c r=\"G1\"><f>SUBSTITUTE(A1,\"x\",\"xx\")</f></c>"
                      "<c r=\"H1\"><f>REPT(\"ab\",1E+9)</f></c>"
                      "<c r=\"I1\"><f>SUBSTITUTE(A1,\"x\",\"y\")</f></c>"
                      "<c r=\"J1\"><f>TEXTJOIN(\",\",TRUE,A1:A2)</f></c></row>"
                      "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>" + big +
                      "</t></is></c></row>";
  auto wb = Workbook::open(
      makeWorkbook(tmp, "join.xlsx", {{"S", "<sheetData>" + cells + "</sheetData>"}}));
  ASSERT_TRUE(wb.ok());
  Evaluator ev(**wb, false);
  // Columns 2 to 10 are B to J. Results of 140,000 bytes become errors, and 70,001 or 70,000 pass.
  // C1 joins B1, itself an error, and inherits it. H1 asks for two billion bytes, so the length
  // has to be checked before the text is built.
  struct Case {
    int col;
    CellKind kind;
    size_t length;
  } cases[] = {
      {2, CellKind::Error, 0}, {3, CellKind::Error, 0}, {4, CellKind::Error, 0},
      {5, CellKind::Text, 70001}, {6, CellKind::Error, 0}, {7, CellKind::Error, 0},
      {8, CellKind::Error, 0},    {9, CellKind::Text, 70000}, {10, CellKind::Error, 0},
  };
  for (const auto& c : cases) {
    auto v = ev.compute(0, c.col, 1);
    // Text that is too long is an error value inside the formula language, so compute itself still
    // succeeds.
    ASSERT_TRUE(v.ok()) << c.col << ": " << v.error().Message();
    EXPECT_EQ(v->kind, c.kind) << c.col;
    if (c.kind == CellKind::Error) {
      // A plain comparison keeps a failing run from printing the whole text; the message gives its
      // size instead.
      EXPECT_TRUE(v->text == "#VALUE!") << c.col << ": " << v->text.size() << " bytes";
    } else {
      EXPECT_EQ(v->text.size(), c.length) << c.col;
    }
  }
}

// Array formulas compute their operators over whole ranges without a
// stored value; the same formula outside an array meets its own row.
TEST(Formulas, ArrayFormulasAndEscapedTexts) {
  TempDir tmp;
  std::string rows;
  for (int r = 1; r <= 3; r++) {
    std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n +
            "\"><v>" + std::to_string(r + 3) + "</v></c>";
    // The products 1*4, 2*5 and 3*6 are summed to 32. In C2 the comparison yields 0, 1, 1, so 5 +
    // 6 = 11. C3 is no array formula and takes just its own row from each range: 3*6 = 18.
    if (r == 1) rows += "<c r=\"C1\"><f t=\"array\" ref=\"C1\">SUM(A1:A3*B1:B3)</f></c>";
    if (r == 2) rows += "<c r=\"C2\"><f t=\"array\" ref=\"C2\">SUM((A1:A3&gt;1)*B1:B3)</f></c>";
    if (r == 3) rows += "<c r=\"C3\"><f>SUM(A1:A3*B1:B3)</f></c>";
    rows += "</row>";
  }
  // Shared and inline strings escape what XML cannot carry.
  rows += "<row r=\"4\"><c r=\"A4\" t=\"s\"><v>0</v></c><c r=\"B4\" t=\"s\"><v>1</v></c>"
          "<c r=\"C4\" t=\"inlineStr\"><is><t>_xD83D__xDE00_ and _x0041__x005f_</t></is></c></row>";
  // In the second string _x005F_ stands for an underscore, so the text after it is literal: the
  // result is c_x000D_, and decoding it a second time would wrongly make a carriage return. It
  // also sits in a rich text run, so runs are decoded as well.
  std::string sst = "<si><t>a_x000D_b</t></si><si><r><t>c_x005F_x000D_</t></r></si>";
  auto wb = Workbook::open(makeWorkbook(tmp, "arr.xlsx", {{"S", "<sheetData>" + rows + "</sheetData>"}}, sst));
  ASSERT_TRUE(wb.ok());
  Evaluator ev(**wb, false);
  struct Case {
    int col, row;
    const char* want;
  } cases[] = {{3, 1, "32"}, {3, 2, "11"}, {3, 3, "18"}};
  for (const auto& c : cases) {
    auto v = ev.compute(0, c.col, c.row);
    ASSERT_TRUE(v.ok()) << c.row << ": " << v.error().Message();
    EXPECT_EQ((*wb)->displayValue(*v, 0), c.want) << c.row;
  }
  // The scan hands out one cell at a time, so the texts of row 4 are copied out by name. In C4 two
  // escapes form one surrogate pair and must be joined into a single four-byte UTF-8 character.
  std::map<std::string, std::string> texts;
  ASSERT_TRUE((*wb)->scan(0, [&](const StoredCell& c) {
                     if (c.row == 4) texts[mustCellName(c.col, c.row)] = c.value.text;
                     return true;
                   }).ok());
  EXPECT_EQ(texts["A4"], "a\rb");
  EXPECT_EQ(texts["B4"], "c_x000D_");
  EXPECT_EQ(texts["C4"], "\xF0\x9F\x98\x80 and A_");
}

// Each value is row * 100 + column, so C2 holds 203. Below 100 columns no two cells share a value,
// and a misplaced cell shows in the output.
std::string rowsOf(int rows, int cols, int firstRow = 1) {
  std::string out = "<sheetData>";
  for (int r = firstRow; r < firstRow + rows; r++) {
    out += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 1; c <= cols; c++) {
      out += "<c r=\"" + mustCellName(c, r) + "\"><v>" + std::to_string(r * 100 + c) + "</v></c>";
    }
    out += "</row>";
  }
  return out + "</sheetData>";
}

TEST(ReadXlsx, WholeAnswer) {
  TempDir tmp;
  // Cells refer to these by position from 0. The second joins its two runs to "rich" and must
  // leave out the phonetic text x. The third is longer than the 40 characters the merged cell list
  // allows.
  std::string sst =
      "<si><t>name</t></si><si><r><t>ri</t></r><r><t>ch</t></r><rPh><t>x</t></rPh></si>"
      "<si><t>" + std::string(50, 'L') + "</t></si>";
  // The s attribute of a cell is a position in cellXfs, not a format number: s="1" leads to the
  // custom format 164, and s="2" to the built-in 14.
  std::string styles =
      "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"0.0%\"/></numFmts>"
      "<cellXfs count=\"3\"><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"14\"/>"
      "</cellXfs>";
  // C3 carries no formula text, just the shared index: it takes the text of C2 moved one row down,
  // A3*10, and is computed to 20 as it has no stored value. D3 has neither a stored value nor a
  // known function, so its formula is shown in place of a result.
  std::string data =
      "<dimension ref=\"A1:D4\"/><sheetData>"
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>2</v></c><c r=\"D1\" t=\"s\"><v>0</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\" s=\"1\"><v>0.256</v></c>"
      "<c r=\"C2\"><f t=\"shared\" ref=\"C2:C3\" si=\"0\">A2*10</f><v>10</v></c>"
      "<c r=\"D2\" t=\"s\"><v>1</v></c></row>"
      "<row r=\"3\"><c r=\"A3\"><v>2</v></c><c r=\"B3\" s=\"2\"><v>1</v></c>"
      "<c r=\"C3\"><f t=\"shared\" si=\"0\"/></c><c r=\"D3\"><f>NOSUCH(A3)</f></c></row>"
      "<row r=\"4\"><c r=\"A4\" t=\"b\"><v>1</v></c><c r=\"B4\"><f>SUM(A2:A3)</f><v>3</v></c></row>"
      "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"A1:C1\"/></mergeCells>";
  // With the 1904 date system the 1 in B3 is 2 January 1904, which format 14 prints as 01-02-04.
  std::string path = makeWorkbook(tmp, "r.xlsx",
                                  {{"Data", data}, {"Notes", "<sheetData/>"}}, sst, styles,
                                  "<workbookPr date1904=\"1\"/>");
  // An empty sheet name takes the first sheet, and an empty range takes its used cells.
  auto text = readXlsx(path, "", "");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text,
            "工作表：[Data]、Notes\n"
            "当前工作表 \"Data\"：共 4 行 × 4 列（A1:D4）\n"
            "区域 A1:D4：\n\n"
            "| 行 | A | B | C | D |\n"
            "| --- | --- | --- | --- | --- |\n"
            "| 1 | " + std::string(50, 'L') + " |  |  | name |\n"
            "| 2 | 1 | 25.6% | 10 | rich |\n"
            "| 3 | 2 | 01-02-04 | 20 | =NOSUCH(A3) |\n"
            "| 4 | TRUE | 3 |  |  |\n\n"
            "公式（单元格里显示的是计算值）：\n"
            "- C2 = A2*10 → 10\n"
            "- C3 = A3*10 → 20\n"
            "- D3 = NOSUCH(A3) → =NOSUCH(A3)\n"
            "- B4 = SUM(A2:A3) → 3\n\n"
            "合并单元格（值只在左上角那一格）：\n"
            "- A1:C1（" + std::string(40, 'L') + "…）");
  {
    // Bound to this block, so the checks after it see Chinese messages again.
    LocaleGuard en("en");
    auto t = readXlsx(path, "notes", "");
    ASSERT_TRUE(t.ok());
    // The sheet is found regardless of case, and the answer repeats the name as it was asked for,
    // not as it is stored.
    EXPECT_EQ(*t, "Sheets: Data, Notes\nCurrent sheet \"notes\": 0 rows × 0 columns\n\n"
                  "(No data in this range)");
    auto missing = readXlsx(path, "Nope", "");
    EXPECT_EQ(missing.error().Message(), "No sheet named \"Nope\"; available: Data, Notes");
    EXPECT_EQ(readXlsx(path, "a/b", "").error().Message(),
              "No sheet named \"a/b\"; available: Data, Notes");
  }
  auto single = readXlsx(path, "Data", "2");
  ASSERT_TRUE(single.ok());
  // A bare "2" is the cell A2 and not the whole second row, in line with parseCellRange.
  EXPECT_NE(single->find("区域 A2:A2：\n\n| 行 | A |\n| --- | --- |\n| 2 | 1 |"), std::string::npos)
      << *single;
  auto col = readXlsx(path, "Data", "D");
  EXPECT_NE(col->find("| 1 | name |"), std::string::npos) << *col;
  auto below = readXlsx(path, "Data", "A10:B20");
  // A range outside the used cells is an ordinary answer, not an error: the header still tells the
  // sheet's size so that the reader can choose a better range.
  EXPECT_EQ(*below,
            "工作表：[Data]、Notes\n当前工作表 \"Data\"：共 4 行 × 4 列（A1:D4）\n\n（这个区域没有数据）");
  auto right = readXlsx(path, "Data", "F1:G2");
  EXPECT_TRUE(str::HasSuffix(*right, "（这个区域没有数据）"));
  EXPECT_EQ(readXlsx(path, "Data", "A1:B2:C3").error().Message(),
            "range \"A1:B2:C3\" 不合法，应当形如 A1:F200");
  // Tests a prefix: a search from the end that may start no later than position 0 finds the text
  // at the very beginning or not at all. The reason after the colon is left open.
  EXPECT_EQ(readXlsx(tmp / "none.xlsx", "", "").error().Message().rfind("打不开 " + tmp / "none.xlsx" + ": ", 0), 0u);
  std::string empty = makeWorkbook(tmp, "e.xlsx", {});
  EXPECT_EQ(*readXlsx(empty, "", ""), "（工作簿里没有工作表）");
}

TEST(ReadXlsx, BlocksNotesAndLimits) {
  TempDir tmp;
  // Without a range the answer stops at 200 rows. The suggested next range ends at row 350, the
  // end of the data, and not at 400.
  std::string p350 = makeWorkbook(tmp, "350.xlsx", {{"S", rowsOf(350, 2)}});
  auto t = readXlsx(p350, "", "");
  ASSERT_TRUE(t.ok());
  EXPECT_NE(t->find("区域 A1:B200："), std::string::npos);
  EXPECT_TRUE(str::HasSuffix(*t, "[只显示到第 200 行（共 350 行），用 range=A201:B350 读后面的]")) << t->substr(t->size() - 200);
  std::string p3000 = makeWorkbook(tmp, "3000.xlsx", {{"S", rowsOf(3000, 1)}});
  // An explicit range may show up to 1,000 rows. The columns shrink to A, the one in use, and the
  // follow-up range falls back to pages of 200 rows.
  auto big = readXlsx(p3000, "", "A1:C5000");
  ASSERT_TRUE(big.ok());
  EXPECT_NE(big->find("区域 A1:A1000："), std::string::npos);
  EXPECT_TRUE(str::HasSuffix(*big, "用 range=A1001:A1200 读后面的]"));
  std::string p80 = makeWorkbook(tmp, "80.xlsx", {{"S", rowsOf(300, 80)}});
  auto wide = readXlsx(p80, "", "");
  ASSERT_TRUE(wide.ok());
  // Thirty full rows of 80 columns are cut at 50, which is AX: 1*26+24. The note has to cover both
  // cuts, the remaining rows and the remaining columns.
  auto both = readXlsx(p80, "", "1:30");
  ASSERT_TRUE(both.ok());
  EXPECT_NE(both->find("| 行 | A | B |"), std::string::npos);
  EXPECT_NE(both->find(" AX |\n"), std::string::npos);
  EXPECT_TRUE(str::HasSuffix(
      *both,
      "[只显示到第 30 行（共 300 行），用 range=A31:AX230 读后面的；一次最多显示 50 列（共 80 "
      "列），用 range 指定列区间读其余列]"))
      << both->substr(both->size() - 300);
  // 200 rows of 50 wide cells pass what the history keeps of a result: fewer
  // rows are shown, and the note goes on right after the last of them.
  EXPECT_LE(wide->size(), tools::kHistoryResultBytes);
  // The answer must fit by showing fewer rows. A cut made afterwards would leave this mark and
  // could lose the note at the end.
  EXPECT_EQ(wide->find("[内容已截断"), std::string::npos);
  size_t at = wide->find("区域 A1:AX");
  ASSERT_NE(at, std::string::npos);
  // How many rows fit follows from their size in bytes, so the number is read from the heading.
  // The conversion stops at the full-width colon after the digits.
  int last = std::stoi(wide->substr(at + std::string("区域 A1:AX").size()));
  EXPECT_GT(last, 1);
  EXPECT_LT(last, 200);
  // Ties the heading to the table: the row it names as last is there, and the next one is not.
  EXPECT_NE(wide->find("\n| " + std::to_string(last) + " | "), std::string::npos);
  EXPECT_EQ(wide->find("\n| " + std::to_string(last + 1) + " | "), std::string::npos);
  EXPECT_TRUE(str::HasSuffix(
      *wide, "[只显示到第 " + std::to_string(last) + " 行（共 300 行），用 range=A" + std::to_string(last + 1) +
                 ":AX" + std::to_string(last + 200) +
                 " 读后面的；一次最多显示 50 列（共 80 列），用 range 指定列区间读其余列]"))
      << wide->substr(wide->size() - 300);
  // One row too wide for a page: fewer columns, and the column note says how
  // many were shown.
  std::string cellText(3000, 'w');
  // A row of twenty 3,000-byte cells is 60,000 bytes, too much even alone. Dropping rows cannot
  // help here, so columns have to go as well, down to ten.
  std::string row = "<sheetData>";
  for (int r = 1; r <= 2; r++) {
    row += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 1; c <= 20; c++) {
      row += "<c r=\"" + mustCellName(c, r) + "\" t=\"inlineStr\"><is><t>" + cellText + "</t></is></c>";
    }
    row += "</row>";
  }
  row += "</sheetData>";
  auto fat = readXlsx(makeWorkbook(tmp, "fat.xlsx", {{"S", row}}), "", "");
  ASSERT_TRUE(fat.ok());
  EXPECT_LE(fat->size(), tools::kHistoryResultBytes);
  EXPECT_NE(fat->find("区域 A1:J1："), std::string::npos) << fat->substr(0, 300);
  EXPECT_TRUE(str::HasSuffix(*fat, "[只显示到第 1 行（共 2 行），用 range=A2:J2 读后面的；一次最多显示 10 列（共 20 "
                                   "列），用 range 指定列区间读其余列]"))
      << fat->substr(fat->size() - 300);
}

TEST(ReadXlsx, StaleResultsAreComputedWhenTheWorkbookAsksForIt) {
  TempDir tmp;
  // The stored 2 in B1 is deliberately wrong, as 5*2 is 10, so the output shows whether the value
  // was read or computed. C1 cannot be computed and must keep its stored 7 in both cases.
  std::string data =
      "<sheetData><row r=\"1\"><c r=\"A1\"><v>5</v></c><c r=\"B1\"><f>A1*2</f><v>2</v></c>"
      "<c r=\"C1\"><f>NOSUCH()</f><v>7</v></c></row></sheetData>";
  std::string stale = makeWorkbook(tmp, "s.xlsx", {{"S", data}});
  EXPECT_NE(readXlsx(stale, "", "")->find("| 1 | 5 | 2 | 7 |"), std::string::npos);
  // fullCalcOnLoad is the workbook's request to distrust stored results. The same sheet now shows
  // 10 in the table and in the formula list.
  std::string full = makeWorkbook(tmp, "f.xlsx", {{"S", data}}, "", "",
                                  "<calcPr fullCalcOnLoad=\"1\"/>");
  auto t = readXlsx(full, "", "");
  EXPECT_NE(t->find("| 1 | 5 | 10 | 7 |"), std::string::npos) << *t;
  EXPECT_NE(t->find("- B1 = A1*2 → 10"), std::string::npos);
}

TEST(ReadXlsx, BadInput) {
  TempDir tmp;
  // A million cells: the answer stays bounded and says how to go on.
  std::string million = makeWorkbook(tmp, "m.xlsx", {{"S", rowsOf(100000, 10)}});
  auto t = readXlsx(million, "", "");
  ASSERT_TRUE(t.ok());
  EXPECT_NE(t->find("共 100000 行 × 10 列"), std::string::npos);
  EXPECT_LE(t->size(), tools::kHistoryResultBytes);
  // A sheet that inflates past the part cap is refused, not read.
  std::string bomb = "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" +
                     std::string(kMaxPartBytes, ' ') + "</t></is></c></row></sheetData>";
  std::string bp = makeWorkbook(tmp, "bomb.xlsx", {{"S", bomb}});
  // Frees the string of kMaxPartBytes before the file is read; clear alone would keep its memory
  // allocated.
  bomb.clear();
  bomb.shrink_to_fit();
  auto b = readXlsx(bp, "", "");
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().Message().find("解压后超过 64 MB，不读"), std::string::npos)
      << b.error().Message().substr(0, 200);
  // Chained formulas 100,000 deep and a cycle.
  std::string chain = makeWorkbook(tmp, "c.xlsx", {{"S", chainSheet(100000, false)}});
  // Just two rows are asked for, but their values need the whole chain above them.
  auto c = readXlsx(chain, "", "A99999:A100000");
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c->find("| 100000 | 100000 |"), std::string::npos) << *c;
  std::string cyc = makeWorkbook(tmp, "cy.xlsx", {{"S", chainSheet(10, true)}});
  auto cy = readXlsx(cyc, "", "A1:A2");
  ASSERT_TRUE(cy.ok());
  // A cycle shows an error value that says why, not the formula.
  EXPECT_NE(cy->find("| 1 | #REF!（循环引用） |"), std::string::npos) << *cy;
  EXPECT_NE(cy->find("A1 = A10+1 → #REF!（循环引用）"), std::string::npos) << *cy;
  // Elements nested without end are refused.
  std::string deep;
  // The opened elements are never closed. The message checked below is about depth, so the reader
  // has to give up while going down, before it meets the closing tag that does not match.
  for (int i = 0; i < kMaxXMLDepth + 5; i++) deep += "<x>";
  std::string dp = makeWorkbook(tmp, "d.xlsx", {{"S", "<sheetData/>" + deep}});
  auto d = readXlsx(dp, "", "");
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().Message().find("exceeded max depth"), std::string::npos);
  // A file that is no zip archive is named once, with the reason.
  Put(tmp / "junk.xlsx", "not a zip");
  auto j = readXlsx(tmp / "junk.xlsx", "", "");
  ASSERT_FALSE(j.ok());
  // Compares the whole message, so a path or reason repeated by an outer layer would fail the
  // test.
  EXPECT_EQ(j.error().Message(),
            "打不开 " + (tmp / "junk.xlsx") + ": 不是有效的 Office 文件（Not a zip archive）");
}

}  // namespace
}  // namespace norvel::office

/*
 * Runs the write tool, mostly through its handler with JSON arguments, and checks the saved
 * workbooks from several sides: through a Python script using openpyxl, through the raw XML parts
 * of the package, and through readXlsx. The fixture class supplies the workspace and the helpers
 * for calling, dumping and reading parts. Input workbooks come from the script, from stored test
 * files, or from repackaging a workbook with altered parts. Many checks compare whole messages or
 * exact XML, so a change of wording or of attribute order shows up here.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <map>

#include "base/json.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "office/package.h"
#include "office/testing/office_testing.h"
#include "office/testing/xlsx_formula_cases.h"
#include "office/writer.h"
#include "office/xlsx/workbook.h"
#include "office/xlsx/xlsx_read.h"
#include "office/xlsx/xlsx_write.h"
#include "tools/test_util.h"

namespace norvel::office {
namespace {

using tools::testing::AnyTemp;
using tools::testing::Get;
using tools::testing::Put;

using testing::run;

// The script's first argument picks its job: dump and values print a workbook as JSON, while make
// and tables create one to edit.
std::string oracle() { return testing::testdata("xlsx_oracle.py"); }

// Paths are put into a shell command line, so they need quoting.
std::string q(const std::string& s) { return testing::shellQuote(s); }

// Paths in the JSON arguments are relative to the workspace, while the checks on disk put ws in
// front.
class XlsxWriteTest : public tools::testing::WorkspaceTest {
 protected:
  // Passes the raw argument text to the handler, so that decoding, argument checks and approval
  // are tested along with the writing.
  tools::ToolOutput call(const std::string& args) {
    return writeXlsxTool().Handler(Context::Background(), args, env);
  }
  // openpyxl's reading of a workbook.
  json::Document dump(const std::string& path) {
    auto doc = json::Document::Parse(run("/usr/bin/python3 " + oracle() + " dump " + q(path)));
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void. After a
    // failure the caller gets an empty document.
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? std::move(*doc) : json::Document();
  }
  // Gives a value in its JSON spelling, so type and form are compared too: the text "2" keeps its
  // quotes, and a width reads 9.0, not 9. An absent value gives a marker instead of an error.
  std::string raw(json::ValueRef v) { return v.valid() ? std::string(v.raw()) : "<none>"; }
  // The content of one part of the package, or a marker text that shows up in the failure message.
  std::string entry(const std::string& archive, const std::string& name) {
    auto pkg = openPackage(archive);
    if (!pkg.ok()) return "<no package>";
    auto data = pkg->read(name);
    return data.ok() ? *data : "<missing>";
  }
};

// One call covers the JSON types, a start given in lower case, a name with spaces around it and an
// upper-case extension. Starting at C3, the 4 × 4 rows land in C3:F6.
TEST_F(XlsxWriteTest, NewWorkbookTypesBoldWidthsAndCalc) {
  auto out = call(R"j({"path":"r.XLSX","header_bold":true,"sheets":[{"name":" Data ","start":"c3",
    "rows":[["h1","h2","h3","h4"],[3,2.5,1e15,true],[null,"=SUM(B2:B10)","'=x","="],
            [{"a":1},[1,2],"十个汉字十个汉字十个", "%s"]]}]})j");
  ASSERT_FALSE(out.error) << out.error.Message();
  // The count is 4 + 4 + 3 + 4 = 15, as the null is left out. The sheet is reported as overwritten
  // and not as new because the first entry takes over the sheet a created workbook starts with.
  EXPECT_EQ(out.text,
            "已写入 r.XLSX：新建工作簿，覆盖工作表 \"Data\"（4 行 × 4 列，15 个单元格，其中 1 "
            "个公式）");
  auto d = dump(ws + "/r.XLSX");
  auto root = d.Root();
  EXPECT_EQ(raw(root.Find("sheets")), "[\"Data\"]");
  EXPECT_EQ(raw(root.Find("fullCalcOnLoad")), "true");
  auto cells = root.Find("Data").Find("cells");
  // The value in its JSON spelling and the type openpyxl reports: s for text, n for numbers, b for
  // booleans, f for formulas.
  struct Case {
    const char* cell;
    const char* v;
    const char* t;
  } cases[] = {
      {"C3", "\"h1\"", "\"s\""},          {"C4", "3", "\"n\""},
      {"D4", "2.5", "\"n\""},             {"E4", "1000000000000000", "\"n\""},
      {"F4", "true", "\"b\""},            {"D5", "\"=SUM(B2:B10)\"", "\"f\""},
      {"E5", "\"=x\"", "\"s\""},          {"F5", "\"=\"", "\"s\""},
      {"C6", "\"{\\\"a\\\":1}\"", "\"s\""}, {"D6", "\"[1,2]\"", "\"s\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw(cells.Find(c.cell).Find("v")), c.v) << c.cell;
    EXPECT_EQ(raw(cells.Find(c.cell).Find("t")), c.t) << c.cell;
  }
  // The null left no cell behind.
  EXPECT_FALSE(cells.Find("C5").valid());
  for (const char* h : {"C3", "D3", "E3", "F3"}) {
    EXPECT_EQ(raw(cells.Find(h).Find("bold")), "true") << h;
  }
  // Bold stops after the first row written.
  EXPECT_EQ(raw(cells.Find("C4").Find("bold")), "false");
  auto widths = root.Find("Data").Find("widths");
  // Content width plus 2: in C the text {"a":1} is 7 wide and gives 9. In F, "true" would give 6
  // and is raised to 8. In D the formula counts as 10 and gives 12. In E ten Chinese characters
  // are 20 wide and give 22.
  EXPECT_EQ(raw(widths.Find("C")), "9.0");
  EXPECT_EQ(raw(widths.Find("F")), "8.0");
  EXPECT_EQ(raw(widths.Find("D")), "12.0");
  EXPECT_EQ(raw(widths.Find("E")), "22.0");
  EXPECT_FALSE(widths.Find("B").valid());
  // The write must not leave a temporary file beside the workbook.
  EXPECT_FALSE(AnyTemp(ws));

  // sheet1 keeps the default sheet's name.
  ASSERT_FALSE(call(R"j({"path":"s.xlsx","sheets":[{"name":"sheet1","rows":[[1]]}]})j").error);
  EXPECT_EQ(raw(dump(ws + "/s.xlsx").Root().Find("sheets")), "[\"Sheet1\"]");
}

// Replaces one of three sheets and adds a fourth, then repeats the edit in update mode on a fresh
// copy, to show what each mode keeps.
TEST_F(XlsxWriteTest, ExistingWorkbookKeepsOtherSheets) {
  std::string in = ws + "/book.xlsx";
  run("/usr/bin/python3 " + oracle() + " make " + q(in));
  auto before = dump(in);
  // The parts are taken before the edit, so that they can be compared byte for byte afterwards;
  // sheet1 and sheet3 hold A and C.
  std::string origA = entry(in, "xl/worksheets/sheet1.xml");
  std::string origC = entry(in, "xl/worksheets/sheet3.xml");
  std::string origStyles = entry(in, "xl/styles.xml");
  // "b" finds sheet B whatever the case. The message repeats the name as given, while the workbook
  // keeps its own spelling.
  auto out = call(R"j({"path":"book.xlsx","sheets":[{"name":"b","rows":[["x","y"],[1,"=A2*2"]]},
                    {"name":"New","rows":[["n"]]}]})j");
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.text,
            "已写入 book.xlsx：更新工作簿，覆盖工作表 \"b\"（2 行 × 2 列，4 个单元格，其中 1 "
            "个公式）；新建工作表 \"New\"（1 行 × 1 列，1 个单元格）");
  auto after = dump(in);
  EXPECT_EQ(raw(after.Root().Find("sheets")), "[\"A\",\"B\",\"C\",\"New\"]");
  EXPECT_EQ(raw(after.Root().Find("A")), raw(before.Root().Find("A")));
  EXPECT_EQ(raw(after.Root().Find("C")), raw(before.Root().Find("C")));
  // The untouched sheets and styles are the very bytes they were.
  EXPECT_EQ(entry(in, "xl/worksheets/sheet1.xml"), origA);
  EXPECT_EQ(entry(in, "xl/worksheets/sheet3.xml"), origC);
  EXPECT_EQ(entry(in, "xl/styles.xml"), origStyles);
  auto b = after.Root().Find("B");
  // Replace mode cleared B first: its merges are gone, and so are the old cells outside the new
  // A1:B2, as A3, C2 and E9 show.
  EXPECT_EQ(raw(b.Find("merges")), "[]");
  EXPECT_EQ(raw(b.Find("cells").Find("A1").Find("v")), "\"x\"");
  EXPECT_EQ(raw(b.Find("cells").Find("B2").Find("v")), "\"=A2*2\"");
  EXPECT_FALSE(b.Find("cells").Find("A3").valid());
  EXPECT_FALSE(b.Find("cells").Find("C2").valid());
  EXPECT_FALSE(b.Find("cells").Find("E9").valid());
  EXPECT_EQ(raw(after.Root().Find("New").Find("cells").Find("A1").Find("v")), "\"n\"");
  EXPECT_EQ(raw(after.Root().Find("fullCalcOnLoad")), "true");

  // Update mode writes only the given cells; merges and the rest stay.
  run("/usr/bin/python3 " + oracle() + " make " + q(in));
  // The workbook was made anew just before, so this edit starts from the original B and not from
  // the replaced one.
  ASSERT_FALSE(call(R"j({"path":"book.xlsx","sheets":[{"name":"B","mode":"update","start":"B2",
                      "rows":[[99]]}]})j")
                   .error);
  json::Document updated = dump(in);
  auto upd = updated.Root().Find("B");
  // Everything around B2 is as the script made it: both merges, the neighbours, the formula in C2,
  // the italic in A3 and the distant E9.
  EXPECT_EQ(raw(upd.Find("merges")), "[\"A1:C1\",\"A5:B6\"]");
  EXPECT_EQ(raw(upd.Find("cells").Find("B2").Find("v")), "99");
  EXPECT_EQ(raw(upd.Find("cells").Find("A2").Find("v")), "10");
  EXPECT_EQ(raw(upd.Find("cells").Find("C2").Find("v")), "\"=A2+B2\"");
  EXPECT_EQ(raw(upd.Find("cells").Find("A3").Find("italic")), "true");
  EXPECT_EQ(raw(upd.Find("cells").Find("E9").Find("v")), "\"far\"");
  // read_office computes the formula from the new value, not a stale one.
  auto text = readXlsx(in, "B", "A2:C2");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // A2 + B2 is 10 + 99 = 109, so the result follows the new B2.
  EXPECT_NE(text->find("| 2 | 10 | 99 | 109 |"), std::string::npos) << *text;
  EXPECT_NE(text->find("C2 = A2+B2 → 109"), std::string::npos) << *text;
}

// A workbook saved by a spreadsheet program with the results of its
// formulas: after an edit no formula the edit reaches keeps its old result,
// on the edited sheet or another, directly or through a chain. The
// evaluator's value is stored, or no value where it cannot compute one;
// formulas the edit does not reach, and every other part, stay as they
// were.
TEST_F(XlsxWriteTest, EditsLeaveNoStaleStoredResults) {
  // One edit of the stored workbook, with the stored results expected afterwards. A wanted "null"
  // means the formula has no stored value, as the evaluator could not compute it. The "what" text
  // names the case in failure messages.
  struct Case {
    const char* what;
    const char* sheets;
    std::vector<std::pair<const char*, const char*>> want;  // cell, value openpyxl reads
    // Parts the edit has no reason to touch; they must keep their exact bytes.
    std::vector<const char*> sameParts;
  } cases[] = {
      {"a value the totals read",
       R"j([{"name":"Data","mode":"update","rows":[[1000]]}])j",
       {{"Data!A5", "1090"}, {"Data!B1", "2000"}, {"Data!B2", "40"}, {"Data!B4", "80"},
        {"Data!C1", "\"total: 1090\""}, {"Data!D1", "null"}, {"Data!E1", "15"},
        {"Data!F1", "\"V\""}, {"Data!G1", "true"}, {"Report!A1", "10900"},
        {"Report!A2", "10901"}, {"Report!B1", "6"}, {"Report!A3", "\"Quarterly\""}},
       {"xl/worksheets/sheet3.xml", "xl/styles.xml", "xl/sharedStrings.xml", "docProps/app.xml"}},
      {"a value only some formulas read",
       R"j([{"name":"Data","mode":"update","start":"A7","rows":[[6]]}])j",
       {{"Data!A5", "100"}, {"Data!B1", "20"}, {"Data!C1", "\"total: 100\""},
        {"Data!D1", "\"X\""}, {"Data!E1", "18"}, {"Data!F1", "null"}, {"Data!G1", "false"},
        {"Report!A1", "1000"}, {"Report!A2", "1001"}, {"Report!B1", "7"}},
       {"xl/worksheets/sheet3.xml"}},
      {"a value cleared under a shared formula",
       R"j([{"name":"Data","mode":"update","start":"A4","rows":[[null]]}])j",
       {{"Data!A5", "60"}, {"Data!B3", "60"}, {"Data!B4", "0"}, {"Report!A1", "600"},
        {"Report!A2", "601"}},
       {"xl/worksheets/sheet3.xml"}},
      {"the shared formula's first cell overwritten",
       R"j([{"name":"Data","mode":"update","rows":[[10,5],[20],[33]]}])j",
       {{"Data!B1", "5"}, {"Data!B2", "40"}, {"Data!B3", "66"}, {"Data!B4", "80"},
        {"Data!A5", "103"}, {"Report!A1", "1030"}, {"Report!A2", "1031"}},
       {"xl/worksheets/sheet3.xml"}},
      {"the sheet the totals read replaced",
       R"j([{"name":"Data","rows":[[1,2]]}])j",
       {{"Data!A1", "1"}, {"Data!A5", "null"}, {"Report!A1", "0"}, {"Report!A2", "1"},
        {"Report!B1", "1"}},
       {"xl/worksheets/sheet3.xml"}},
      {"a sheet no formula reads added",
       R"j([{"name":"Extra","rows":[[1]]}])j",
       {{"Data!A5", "100"}, {"Data!D1", "\"X\""}, {"Report!A1", "1000"}},
       {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml", "xl/worksheets/sheet3.xml"}},
  };
  // Held in memory and written back before each case, so no case sees the edits of another.
  std::string fixture = Get(testing::testdata("xlsx_stale.xlsx"));
  std::string in = ws + "/book.xlsx";
  Put(in, fixture);
  // The fixture's own parts, taken once before the first edit, are the reference for all the
  // cases.
  std::map<std::string, std::string> before;
  for (const char* part : {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml",
                           "xl/worksheets/sheet3.xml", "xl/styles.xml", "xl/sharedStrings.xml",
                           "docProps/app.xml"}) {
    before[part] = entry(in, part);
  }
  for (const auto& c : cases) {
    Put(in, fixture);
    auto out = call(std::string(R"j({"path":"book.xlsx","sheets":)j") + c.sheets + "}");
    ASSERT_FALSE(out.error) << c.what << ": " << out.error.Message();
    std::map<std::string, json::Document> seen;
    // Both sheets are read each time, because an edit on Data reaches the formulas on Report.
    for (const char* sheet : {"Data", "Report"}) {
      auto doc = json::Document::Parse(
          run("/usr/bin/python3 " + oracle() + " values " + q(in) + " " + sheet));
      ASSERT_TRUE(doc.ok()) << c.what;
      seen[sheet] = std::move(*doc);
    }
    // A1:A4 start as 10, 20, 30 and 40. With 1000 in A1, the sum in A5 becomes 1000 + 90 = 1090,
    // and Report follows with 10900 and 10901. With A4 emptied the sum is 60, and with 33 in A3 it
    // is 103.
    for (const auto& [cell, want] : c.want) {
      // Splits "Data!A5" into the sheet and the cell.
      auto at = str::Cut(cell, "!");
      EXPECT_EQ(raw(seen[std::string(at.before)].Root().Find(at.after)), want)
          << c.what << ": " << cell;
    }
    for (const char* part : c.sameParts) {
      EXPECT_EQ(entry(in, part), before[part]) << c.what << ": " << part;
    }
  }

  // The formulas stay as written, shared ones too; only results and their
  // types change.
  Put(in, fixture);
  // The first case again, this time to look at the XML itself.
  ASSERT_FALSE(
      call(R"j({"path":"book.xlsx","sheets":[{"name":"Data","mode":"update","rows":[[1000]]}]})j")
          .error);
  std::string data = entry(in, "xl/worksheets/sheet1.xml");
  // B1 must keep its shared range and B2 its bare reference to it. D1 loses its value, since ROMAN
  // cannot be computed. F1 uses ROMAN as well but reads A7, which the edit does not reach, so it
  // keeps its V.
  for (const char* want :
       {"<c r=\"B1\"><f t=\"shared\" ref=\"B1:B4\" si=\"0\">A1*2</f><v>2000</v></c>",
        "<c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>40</v></c>", "<c r=\"D1\"><f>ROMAN(A1)</f></c>",
        "<c r=\"G1\" t=\"b\"><f>A1&gt;50</f><v>1</v></c>",
        "<c r=\"A5\" s=\"1\"><f>SUM(A1:A4)</f><v>1090</v></c>",
        "<c r=\"F1\" t=\"str\"><f>ROMAN(A7)</f><v>V</v></c>"}) {
    EXPECT_NE(data.find(want), std::string::npos) << want << "\n" << data;
  }
  // The expected sheet is the old XML with two results exchanged, so any other difference in the
  // part fails. The tags are part of the search text, which keeps other digits out of it.
  std::string report = before["xl/worksheets/sheet2.xml"];
  report = str::ReplaceAll(report, "<v>1000</v>", "<v>10900</v>");
  report = str::ReplaceAll(report, "<v>1001</v>", "<v>10901</v>");
  EXPECT_EQ(entry(in, "xl/worksheets/sheet2.xml"), report);
  auto text = readXlsx(in, "Data", "A1:G5");
  ASSERT_TRUE(text.ok());
  // D1 has no result to show, so the reader repeats the formula in its place.
  for (const char* want : {"A5 = SUM(A1:A4) → 1090", "D1 = ROMAN(A1) → =ROMAN(A1)",
                           "C1 = \"total: \"&A5 → total: 1090"}) {
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
  }
}

// Each refusal must name its reason and leave the disk as it was, whether it comes from the
// arguments, the workbook's naming rules, a cell, an existing file or the final write.
TEST_F(XlsxWriteTest, Refusals) {
  // Messages are compared in full. In the last case XFD is column 16384, so the second value would
  // need column 16385.
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {R"j({"path":"r.csv","sheets":[{"name":"a","rows":[]}]})j",
       "文件扩展名必须是 .xlsx 或 .xlsm，当前是 \".csv\""},
      {R"j({"path":"r.xlsx","sheets":[]})j", "sheets 不能为空"},
      {R"j({"path":"r.xlsx","sheets":[{"name":"  ","rows":[]}]})j", "每个工作表都要有 name"},
      {R"j({"path":"r.xlsx","sheets":[{"name":"Data","rows":[]},{"name":" data ","rows":[]}]})j",
       "工作表 \" data \" 重复出现"},
      {R"j({"path":"r.xlsx","sheets":[{"name":"a","mode":"Replace","rows":[]}]})j",
       "mode 只能是 replace 或 update，收到 \"Replace\""},
      {R"j({"path":"r.xlsx","sheets":[{"name":"a/b","rows":[]}]})j",
       "工作表名 \"a/b\" 不可用: the sheet can not contain any of the characters :\\/?*[or]"},
      {R"j({"path":"r.xlsx","sheets":[{"name":"'q","rows":[]}]})j",
       "工作表名 \"'q\" 不可用: the first or last character of the sheet name can not be a "
       "single quote"},
      {R"j({"path":"r.xlsx","sheets":[{"name":"0123456789012345678901234567890123","rows":[]}]})j",
       "工作表名 \"0123456789012345678901234567890123\" 不可用: the sheet name length exceeds "
       "the 31 characters limit"},
      {R"j({"path":"r.xlsx","sheets":[{"name":"a","start":"ZZZZ1","rows":[[1]]}]})j",
       "start \"ZZZZ1\" 不是合法的单元格地址"},
      {R"j({"path":"r.xlsx","sheets":[{"name":"a","start":"XFD1","rows":[[1,2]]}]})j",
       "单元格超出表格范围: the column number must be greater than or equal to 1 and less than or "
       "equal to 16384"},
  };
  for (const auto& c : cases) {
    auto out = call(c.args);
    ASSERT_TRUE(out.error) << c.args;
    EXPECT_EQ(out.error.Message(), c.want) << c.args;
    // The later cases fail when a workbook already exists in memory; that one must not be saved
    // either.
    EXPECT_FALSE(tools::testing::Exists(ws + "/r.xlsx")) << c.args;
  }
  // One character more than the 32,767 an Excel cell can hold.
  std::string big(32768, 'x');
  auto tooLong =
      call("{\"path\":\"r.xlsx\",\"sheets\":[{\"name\":\"a\",\"rows\":[[\"ok\",\"" + big +
           "\"]]}]}");
  ASSERT_TRUE(tooLong.error);
  // Searching backwards from position 0 matches just at the start, so this checks the beginning of
  // the message and leaves the rest open. B1 is named because "ok" went into A1.
  EXPECT_EQ(tooLong.error.Message().rfind("写 a!B1 失败: ", 0), 0u) << tooLong.error.Message();
  // A legacy workbook under the new name is refused before anyone is asked.
  Put(ws + "/old.xlsx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest");
  bool asked = false;
  // Under this policy a write has to be approved, so the callback would run if the call got that
  // far.
  env.Policy = "untrusted";
  env.Approve = [&](const Context&, const tools::ApprovalRequestParams&)
      -> Result<tools::ApprovalResponse> {
    // The callback approves, so the refusal cannot come from the answer; the flag tells whether it
    // was asked at all.
    asked = true;
    return tools::ApprovalResponse{true, ""};
  };
  auto legacy = call(R"j({"path":"old.xlsx","sheets":[{"name":"a","rows":[]}]})j");
  ASSERT_TRUE(legacy.error);
  EXPECT_EQ(legacy.error.Message().rfind("old.xls 是 97-2003 的旧二进制格式", 0), 0u);
  EXPECT_FALSE(asked);
  // An existing file that is no workbook stays as it was.
  env.Policy = "on-write";
  Put(ws + "/junk.xlsx", "not a zip");
  // The handler's check for legacy files lets this one through, and opening it as a workbook
  // fails.
  auto junk = call(R"j({"path":"junk.xlsx","sheets":[{"name":"a","rows":[]}]})j");
  ASSERT_TRUE(junk.error);
  EXPECT_EQ(junk.error.Message(),
            "打不开已有的 " + ws + "/junk.xlsx: 不是有效的 Office 文件（Not a zip archive）");
  EXPECT_EQ(Get(ws + "/junk.xlsx"), "not a zip");
  // So is a workbook whose sheet cannot be read when it is written back.
  ASSERT_FALSE(call(R"j({"path":"cut.xlsx","sheets":[{"name":"A","rows":[[1]]},
                         {"name":"B","rows":[[2]]}]})j")
                   .error);
  {
    auto pkg = openPackage(ws + "/cut.xlsx");
    ASSERT_TRUE(pkg.ok());
    // Half of the second sheet's XML is put back into an intact zip archive, so the package still
    // opens but the sheet does not parse.
    std::string sheet = *pkg->read("xl/worksheets/sheet2.xml");
    auto cut =
        repackage(*pkg, {{"xl/worksheets/sheet2.xml", sheet.substr(0, sheet.size() / 2)}}, {}, {});
    ASSERT_TRUE(cut.ok());
    // Closed before the file it was read from is overwritten.
    pkg->Close();
    Put(ws + "/cut.xlsx", *cut);
  }
  std::string before = Get(ws + "/cut.xlsx");
  // Update mode on the broken sheet. The error names the part, and the outer text is the same
  // whether opening or serialising the workbook failed.
  auto cutOut =
      call(R"j({"path":"cut.xlsx","sheets":[{"name":"B","mode":"update","rows":[[3]]}]})j");
  ASSERT_TRUE(cutOut.error);
  EXPECT_EQ(cutOut.error.Message().rfind(
                "打不开已有的 " + ws + "/cut.xlsx: 解析 xl/worksheets/sheet2.xml 失败: ", 0),
            0u)
      << cutOut.error.Message();
  // Compared with the bytes taken after the damage was done: a failed edit must not rewrite the
  // file.
  EXPECT_EQ(Get(ws + "/cut.xlsx"), before);
  // A directory is no existing workbook: the final write fails.
  ASSERT_FALSE(tools::fs::MkdirAll(ws + "/dir.xlsx", 0755));
  auto dir = call(R"j({"path":"dir.xlsx","sheets":[{"name":"a","rows":[[1]]}]})j");
  ASSERT_TRUE(dir.error);
  EXPECT_EQ(dir.error.Message().rfind("写入失败", 0), 0u) << dir.error.Message();
}

// A workbook with a calculation chain loses it once cells change: the cells
// it lists may hold other formulas now.
TEST_F(XlsxWriteTest, ChangedCellsDropTheCalculationChain) {
  // Starts from a workbook with one formula in A1 and adds a calculation chain to the package by
  // hand.
  std::string in = ws + "/chain.xlsx";
  auto wb = Workbook::create();
  CellWrite f;
  f.kind = CellWrite::Formula;
  f.text = "1+1";
  // An Error converts to true when something failed, so success is checked with ASSERT_FALSE.
  ASSERT_FALSE(wb->setCell(0, 1, 1, f));
  auto bytes = wb->serialise();
  ASSERT_TRUE(bytes.ok());
  Put(in, *bytes);
  auto pkg = openPackage(in);
  std::string rels = *pkg->read("xl/_rels/workbook.xml.rels");
  // A part of the package needs a relationship that points to it and a declared content type, so
  // both lists are extended before the part itself is added.
  rels.insert(rels.find("</Relationships>"),
              "<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
              "2006/relationships/calcChain\" Target=\"calcChain.xml\"/>");
  std::string ct = *pkg->read("[Content_Types].xml");
  ct.insert(ct.find("</Types>"),
            "<Override PartName=\"/xl/calcChain.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>");
  // The first list holds the parts with new content, the last one the parts to add.
  auto re = repackage(*pkg,
                      {{"xl/_rels/workbook.xml.rels", rels}, {"[Content_Types].xml", ct}}, {},
                      {{"xl/calcChain.xml", "<calcChain xmlns=\"http://schemas.openxmlformats.org/"
                                            "spreadsheetml/2006/main\"><c r=\"A1\" i=\"1\"/></calcChain>"}});
  ASSERT_TRUE(re.ok());
  pkg->Close();
  Put(in, *re);
  // The edit goes to B1, while the chain lists A1: changing any cell is enough to drop the chain.
  ASSERT_FALSE(call(R"j({"path":"chain.xlsx","sheets":[{"name":"Sheet1","mode":"update","start":"B1","rows":[[2]]}]})j").error);
  auto out = openPackage(in);
  ASSERT_TRUE(out.ok());
  // The part, its relationship and its content type must go together; a leftover entry would point
  // to a part that is not there.
  EXPECT_FALSE(out->has("xl/calcChain.xml"));
  EXPECT_EQ(out->read("xl/_rels/workbook.xml.rels")->find("calcChain"), std::string::npos);
  EXPECT_EQ(out->read("[Content_Types].xml")->find("calcChain"), std::string::npos);
  json::Document dumped = dump(in);
  auto d = dumped.Root().Find("Sheet1").Find("cells");
  // The chain is gone, but the formula it listed is still in its cell.
  EXPECT_EQ(raw(d.Find("A1").Find("v")), "\"=1+1\"");
  EXPECT_EQ(raw(d.Find("B1").Find("v")), "2");
}

// A column the workbook sets wide stays wide when short text goes in, one
// of the default width keeps it while its content fits and widens for
// longer content; clearing a sheet takes away the tables whose cells it
// clears, with their parts, but leaves the tables of other sheets.
TEST_F(XlsxWriteTest, WidthsOnlyWidenAndClearedTablesGo) {
  // Three columns in one edit, each with a different outcome for its width, then a replacement of
  // the same sheet.
  std::string in = ws + "/tables.xlsx";
  run("/usr/bin/python3 " + oracle() + " tables " + q(in));
  ASSERT_FALSE(call(R"j({"path":"tables.xlsx","sheets":[{"name":"T","mode":"update","start":"A5",
                      "rows":[["short", 1, "twenty-two characters"]]}]})j")
                   .error);
  json::Document updated = dump(in);
  auto t = updated.Root().Find("T");
  // "short" needs 8, so A keeps its 40. The number in B needs 8 too, which the default width
  // covers, so no width is stored. The text in C has 21 characters and gets 23.
  EXPECT_EQ(raw(t.Find("widths")), "{\"A\":40.0,\"C\":23.0}");
  // The edit started in row 5, below the table in A1:B3, and left it alone.
  EXPECT_EQ(raw(t.Find("tables")), "{\"Sales\":\"A1:B3\"}");

  ASSERT_FALSE(call(R"j({"path":"tables.xlsx","sheets":[{"name":"T","rows":[["new"],["x"]]}]})j")
                   .error);
  json::Document replaced = dump(in);
  // Replacing the sheet cleared the cells under the table, so the table goes too, while the column
  // widths stay.
  EXPECT_EQ(raw(replaced.Root().Find("T").Find("tables")), "{}");
  EXPECT_EQ(raw(replaced.Root().Find("T").Find("widths")), "{\"A\":40.0,\"C\":23.0}");
  EXPECT_EQ(raw(replaced.Root().Find("U").Find("tables")), "{\"Kept\":\"C5:D6\"}");
  auto pkg = openPackage(in);
  ASSERT_TRUE(pkg.ok());
  // Each trace of the first table is checked: the part, its content type, the relationship and the
  // element in the sheet. The second table belongs to sheet U and keeps its part and its element.
  EXPECT_FALSE(pkg->has("xl/tables/table1.xml"));
  EXPECT_TRUE(pkg->has("xl/tables/table2.xml"));
  EXPECT_EQ(pkg->read("[Content_Types].xml")->find("table1.xml"), std::string::npos);
  EXPECT_EQ(pkg->read("xl/worksheets/_rels/sheet1.xml.rels")->find("table"), std::string::npos);
  EXPECT_EQ(pkg->read("xl/worksheets/sheet1.xml")->find("tablePart"), std::string::npos);
  EXPECT_NE(pkg->read("xl/worksheets/sheet2.xml")->find("tablePart"), std::string::npos);
}

// Formulas that do not parse are refused with the cell and the fault, and
// nothing is written; formulas we cannot compute but that are well formed
// are written.
TEST_F(XlsxWriteTest, MalformedFormulasAreRefused) {
  // A formula and the reason expected at the end of the message.
  struct Bad {
    const char* formula;
    const char* why;
  } bad[] = {
      {"=SUM(", "缺少右括号 )"},
      {"=1+", "\"+\" 后面缺少运算对象"},
      {"=(", "\"(\" 后面缺少运算对象"},
      {"=1)", "多了一个右括号 )"},
      {"=\"abc", "文本缺少结尾的引号 \""},
      {"=1 2", "无法理解 \"2\" 这一处"},
      {"=IF(A1,,", "缺少右括号 )"},
      // What spreadsheets read as neither a reference nor a name.
      {"=SUM(Sales Data!B2:B3)",
       "工作表名 \"Sales Data\" 含有空格，要用单引号括起来，例如 'Sales Data'!B2:B3"},
      {"=Sheet 1!A1", "工作表名 \"Sheet 1\" 含有空格，要用单引号括起来，例如 'Sheet 1'!A1"},
      {"=1+My Sales Data!$A$1*2",
       "工作表名 \"My Sales Data\" 含有空格，要用单引号括起来，例如 'My Sales Data'!$A$1"},
      {"=A1048577", "\"A1048577\" 超出了工作表的范围（最后一格是 XFD1048576）"},
      {"=SUM(B1:b$1048577)", "\"b$1048577\" 超出了工作表的范围（最后一格是 XFD1048576）"},
      {"=A10000000+1", "\"A10000000\" 超出了工作表的范围（最后一格是 XFD1048576）"},
      // Past the last column, also as the end of a range or on another sheet.
      {"=XFE1", "\"XFE1\" 超出了工作表的范围（最后一格是 XFD1048576）"},
      {"=SUM(A1:XFE2)", "\"XFE2\" 超出了工作表的范围（最后一格是 XFD1048576）"},
      {"=Sheet2!$ZZZ$1*2", "\"$ZZZ$1\" 超出了工作表的范围（最后一格是 XFD1048576）"},
      // Functions no spreadsheet has, and calls without the arguments
      // needed.
      {"=FOOBAR(1)", "没有 \"FOOBAR\" 这个函数"},
      {"=1+nosuch(A1)", "没有 \"nosuch\" 这个函数"},
      {"=_xlfn.FOOBAR(1)", "没有 \"_xlfn.FOOBAR\" 这个函数"},
      {"=SUM()", "\"SUM\" 的参数太少（至少要 1 个）"},
      {"=IF(A1,ROUND(A1))", "\"ROUND\" 的参数太少（至少要 2 个）"},
      {"=ABS()", "\"ABS\" 的参数太少（至少要 1 个）"},
  };
  for (const auto& b : bad) {
    // With start B2 the number goes into B2 and the formula into C2. A valid cell is therefore
    // already written when the formula is refused, which makes the check for a missing file
    // meaningful.
    auto out = call(R"j({"path":"bad.xlsx","sheets":[{"name":"S","start":"B2","rows":[[1,)j" +
                    json::Quote(b.formula) + "]]}]}");
    ASSERT_TRUE(out.error) << b.formula;
    // The message names the cell, quotes the formula as typed and ends with the reason.
    EXPECT_EQ(out.error.Message(),
              std::string("写 S!C2 失败: 公式 ") + str::Quote(b.formula) + " 写错了: " + b.why);
    EXPECT_FALSE(fileExists(ws + "/bad.xlsx")) << b.formula;
  }
  // These formulas must pass although many use names, tables, sheets or workbooks that do not
  // exist here: well-formed syntax is enough for those.
  const char* good[] = {
      "=MyName+1",
      "=Table1[Col]",
      "=SUM(Table1[[#Headers],[A]])",
      "={1,2;3,4}",
      "=[1]Sheet1!A1",
      "='My Sheet'!Total*2",
      "=ROMAN(1)",
      "=SUM(A1:INDEX(A:A,3))",
      "=-(-1)%",
      "=SUM(A1 B1)",
      "=SUM((A1,B1))",
      "=IF(A1,,)",
      "=Sheet2!Total",
      "=\"a\"\"b\"",
      "= 1",
      "='Sales Data'!B2",
      "=A1048576+XFD1",
      "=SUM(S!A1:B5 S!B2:C3)",
      "=_xlfn.STDEV.S(A1:A3)",
      "=A0+1",
      "=Sheet1!A1 'S'!A1",
      "=NOW()+PI()+ROW()",
      "=_xludf.MYMACRO(1)",
      "=SUM(,)",
  };
  std::string rows = "[";
  // Builds one row per formula; a size above 1 means something follows the opening bracket, so a
  // comma is due. As the formulas fill column A from A1, the cell named in an error tells which
  // one was refused.
  for (const char* g : good) rows += std::string(rows.size() > 1 ? "," : "") + "[" + json::Quote(g) + "]";
  rows += "]";
  auto out = call(R"j({"path":"good.xlsx","sheets":[{"name":"S","rows":)j" + rows + "}]}");
  EXPECT_FALSE(out.error) << out.error.Message();
}

// Functions added after 2007 are stored with their prefix, once, and read
// back without it; each formula the evaluator computes has its value
// stored beside it.
TEST_F(XlsxWriteTest, NewFunctionsArePrefixedAndValuesStored) {
  // Mixes new functions with and without their prefix, in lower case and inside a text, along with
  // formulas the evaluator cannot compute.
  ASSERT_FALSE(call(R"j({"path":"f.xlsx","sheets":[{"name":"S","rows":[
      [1,"=CONCAT(\"CONCAT(\",A1)","=_xlfn.IFS(A1>0,\"pos\")","=textjoin(\"-\",TRUE,A1:B1)"],
      [2,"=FILTER(A1:A2,A1:A2>1)","=A2*10","=ROMAN(4)"],
      [3,"=1/0","=A3>2","=XLOOKUP(3,A1:A3,C1:C3)"],
      ["_x0041_ stays"],
      ["=\"ß\"=\"ss\"","=\"1/2\"+0","=\"1 1/2\"+0"]]}]})j")
                   .error);
  std::string sheet = entry(ws + "/f.xlsx", "xl/worksheets/sheet1.xml");
  // CONCAT inside the quoted text gets no prefix, the IFS typed with its prefix does not get a
  // second one, and textjoin is stored in upper case. FILTER and ROMAN close right after the
  // formula, without a value. TEXTJOIN joins A1, which is 1, and the result of B1.
  for (const char* want : {"<f>_xlfn.CONCAT(&#34;CONCAT(&#34;,A1)</f><v>CONCAT(1</v>",
                           "<f>_xlfn.IFS(A1&gt;0,&#34;pos&#34;)</f><v>pos</v>",
                           "<f>_xlfn.TEXTJOIN(&#34;-&#34;,TRUE,A1:B1)</f><v>1-CONCAT(1</v>",
                           "<f>_xlfn._xlws.FILTER(A1:A2,A1:A2&gt;1)</f></c>",
                           "<f>A2*10</f><v>20</v>", "<f>ROMAN(4)</f></c>",
                           "t=\"e\"><f>1/0</f><v>#DIV/0!</v>", "t=\"b\"><f>A3&gt;2</f><v>1</v>"}) {
    EXPECT_NE(sheet.find(want), std::string::npos) << want << "\n" << sheet;
  }
  EXPECT_EQ(sheet.find("_xlfn._xlfn"), std::string::npos);
  auto text = readXlsx(ws + "/f.xlsx", "S", "");
  ASSERT_TRUE(text.ok());
  // XLOOKUP finds 3 in A3 and returns C3, which is A3>2 and so TRUE. The text _x0041_ looks like
  // the file format's escape for the letter A and must come back unchanged.
  for (const char* want : {"B1 = CONCAT(\"CONCAT(\",A1) → CONCAT(1", "C1 = IFS(A1>0,\"pos\") → pos",
                           "B2 = FILTER(A1:A2,A1:A2>1) → =FILTER(A1:A2,A1:A2>1)",
                           "D3 = XLOOKUP(3,A1:A3,C1:C3) → TRUE", "| 4 | _x0041_ stays |"}) {
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
  }
  // A reader that does not calculate sees the stored values.
  auto seen = json::Document::Parse(
      run("/usr/bin/python3 " + oracle() + " values " + q(ws + "/f.xlsx") + " S"));
  // These are the values as stored, without any calculation: the error in B3 is stored like other
  // results, while ROMAN in D2 has none.
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(raw(seen->Root().Find("B1")), "\"CONCAT(1\"");
  EXPECT_EQ(raw(seen->Root().Find("C2")), "20");
  EXPECT_EQ(raw(seen->Root().Find("B3")), "\"#DIV/0!\"");
  EXPECT_EQ(raw(seen->Root().Find("D2")), "null");
  // Results programs do not agree on are not stored.
  EXPECT_EQ(raw(seen->Root().Find("A5")), "null");
  EXPECT_EQ(raw(seen->Root().Find("B5")), "null");
  // "1 1/2" is read as the mixed number 1.5 and stored, unlike "1/2" in B5.
  EXPECT_EQ(raw(seen->Root().Find("C5")), "1.5");
}

// The limits of the file format: formulas of at most 8,192 characters and
// text constants of at most 255 inside them, counted in characters and
// after the doubled quotes are read. A refusal shows the start of a long
// formula, not all of it, and a formula of megabytes is refused before
// anything reads its tokens.
TEST_F(XlsxWriteTest, FormulasPastTheFormatsLimitsAreRefused) {
  // Gives 2 × terms - 1 characters after the "=": 4096 terms make 8191, and one more digit reaches
  // the limit of 8192. With 4097 terms it is 8193, one too many.
  auto sum = [](size_t terms) {
    std::string f = "=1";
    for (size_t i = 1; i < terms; i++) f += "+1";
    return f;
  };
  auto quoted = [](const std::string& text) { return "=\"" + text + "\""; };
  std::string cjk;
  // 255 characters but 765 bytes in UTF-8, so counting bytes would refuse it.
  for (int i = 0; i < 255; i++) cjk += "字";
  // Short enough for the length limit, but with 101 levels of parentheses.
  std::string nested = "=" + std::string(101, '(') + "1" + std::string(101, ')');
  // The cases come in pairs on both sides of a limit. 254 letters and one doubled quote count as
  // 255 and pass; with two doubled quotes it is 256. In the LEN case, substr(1) drops the "=" that
  // the helper puts in front.
  struct Case {
    std::string formula;
    std::string why;  // empty: written
  } cases[] = {
      {sum(4096) + "1", ""},  // 8,192 characters after "="
      {sum(4097), "公式最多 8192 个字符，这个有 8193 个"},
      {quoted(std::string(255, 'z')), ""},
      {quoted(std::string(256, 'z')),
       "公式里的文本最多 255 个字符，\"zzzzzzzzzzzzzzzzzzzz…\" 有 256 个"},
      {quoted(std::string(254, 'z') + "\"\""), ""},
      {"=LEN(" + quoted(std::string(254, 'q') + "\"\"\"\"").substr(1) + ")",
       "公式里的文本最多 255 个字符，\"qqqqqqqqqqqqqqqqqqqq…\" 有 256 个"},
      {quoted(cjk), ""},
      {quoted(cjk + "字"),
       "公式里的文本最多 255 个字符，\"字字字字字字字字字字字字字字字字字字字字…\" 有 256 个"},
      {nested, "公式嵌套太深"},
  };
  for (const auto& c : cases) {
    auto out = call(R"j({"path":"lim.xlsx","sheets":[{"name":"S","rows":[[)j" +
                    json::Quote(c.formula) + "]]}]}");
    if (c.why.empty()) {
      EXPECT_FALSE(out.error) << c.formula.substr(0, 40) << ": " << out.error.Message();
      continue;
    }
    ASSERT_TRUE(out.error) << c.formula.substr(0, 40);
    // Shortened with the same function and length as in the code under test; a formula that fits
    // is quoted whole.
    std::string start = shortText(c.formula, 80);
    EXPECT_EQ(out.error.Message(), "写 S!A1 失败: 公式 " + str::Quote(start) + " 写错了: " + c.why);
  }
  // 32 MiB of text in one formula.
  std::string huge = quoted(std::string(32u << 20, 'z'));
  auto out = call(R"j({"path":"huge.xlsx","sheets":[{"name":"S","rows":[[)j" + json::Quote(huge) +
                  "]]}]}");
  huge.clear();
  ASSERT_TRUE(out.error);
  // The quoted start is 80 characters long: "=", the opening quote and 78 letters, followed by the
  // ellipsis.
  EXPECT_EQ(out.error.Message(), "写 S!A1 失败: 公式 " +
                                     str::Quote("=\"" + std::string(78, 'z') + "…") +
                                     " 写错了: 公式最多 8192 个字符，这个有 33554434 个");
  EXPECT_FALSE(fileExists(ws + "/huge.xlsx"));
}

// Every bold header of repeated updates uses one font and one cell format:
// the workbook's styles do not grow with each call, in a workbook we made
// and in one saved by LibreOffice.
TEST_F(XlsxWriteTest, RepeatedBoldHeadersReuseTheirStyle) {
  // Returns the numbers of fonts and cell formats as one text, such as "2/3", so one comparison
  // covers both.
  auto counts = [&](const std::string& path) {
    std::string styles = entry(path, "xl/styles.xml");
    // Reads the count attribute, which has to come directly after the tag name; without it the
    // marker is returned.
    auto count = [&](const char* tag) {
      size_t at = styles.find(std::string("<") + tag + " count=\"");
      if (at == std::string::npos) return std::string("<none>");
      at = styles.find('"', at) + 1;
      return styles.substr(at, styles.find('"', at) - at);
    };
    return count("fonts") + "/" + count("cellXfs");
  };
  // lo.xlsx exists before the loop, while mine.xlsx is created by the first call, so both ways
  // into the writer are covered.
  Put(ws + "/lo.xlsx", Get(testing::testdata("xlsx_libreoffice.xlsx")));
  for (const char* file : {"mine.xlsx", "lo.xlsx"}) {
    std::string path = ws + "/" + file;
    std::string first;
    for (int i = 0; i < 4; i++) {
      // The header text changes with each round, so every call really edits the workbook.
      auto out = call(std::string(R"j({"path":")j") + file +
                      R"j(","header_bold":true,"sheets":[{"name":"Data","mode":"update",
                      "start":"J1","rows":[["head )j" +
                      std::to_string(i) + R"j("]]}]})j");
      ASSERT_FALSE(out.error) << file << ": " << out.error.Message();
      // The first call may add the bold font and format; the numbers after it are what later calls
      // must not exceed.
      if (i == 0) first = counts(path);
      EXPECT_EQ(counts(path), first) << file << " after " << i + 1 << " calls";
    }
    json::Document d = dump(path);
    EXPECT_EQ(raw(d.Root().Find("Data").Find("cells").Find("J1").Find("bold")), "true") << file;
  }
}

// The formula tables read back by read_office, without LibreOffice.
TEST_F(XlsxWriteTest, FormulaTableReadBack) {
  struct Table {
    const char* file;
    std::vector<xlsxSheetSpec> sheets;
    const std::vector<testing::FormulaCase>& cases;
  };
  const Table tables[] = {{"table.xlsx", testing::formulaSheets(), testing::formulaCases()},
                          {"dates.xlsx", testing::dateFormulaSheets(), testing::dateFormulaCases()}};
  for (const auto& t : tables) {
    // Calls writeXlsx directly with prepared sheets and a full path, without argument decoding or
    // approval.
    auto w = writeXlsx(ws + "/" + t.file, t.sheets, false, true);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    for (size_t i = 0; i < t.cases.size(); i++) {
      // The formula of case i is expected in row i + 1 of column A on sheet F.
      std::string cell = "A" + std::to_string(i + 1);
      auto text = readXlsx(ws + "/" + t.file, "F", cell);
      ASSERT_TRUE(text.ok());
      std::string line = cell + " = " + t.cases[i].formula + " → " + t.cases[i].want;
      // The line has to end where the text or the line ends; otherwise a wanted result of 1 would
      // also match 10.
      EXPECT_TRUE(str::HasSuffix(*text, line) || str::Contains(*text, line + "\n")) << *text;
    }
  }
}

TEST(XlsxWidth, DisplayWidth) {
  EXPECT_EQ(displayWidth("abc"), 3);
  EXPECT_EQ(displayWidth("十个"), 4);
  // The final line break adds an empty line of width 0, which does not change the maximum.
  EXPECT_EQ(displayWidth("ab\nabcd\n"), 4);
  EXPECT_EQ(displayWidth(""), 0);
}

// A sheet recording the whole grid as its dimension, with ten cells.
TEST_F(XlsxWriteTest, ClearingAWholeGridDimensionTouchesOnlyStoredCells) {
  std::string in = ws + "/wide.xlsx";
  auto wb = Workbook::create();
  // Puts the numbers 1 to 10 on the diagonal from A1 to J10.
  for (int i = 1; i <= 10; i++) {
    CellWrite w;
    w.kind = CellWrite::Int;
    w.integer = i;
    ASSERT_FALSE(wb->setCell(0, i, i, w));
  }
  auto bytes = wb->serialise();
  ASSERT_TRUE(bytes.ok());
  Put(in, *bytes);
  // Record the whole grid as the dimension.
  auto pkg = openPackage(in);
  std::string sheet = *pkg->read("xl/worksheets/sheet1.xml");
  size_t at = sheet.find("<dimension ref=\"");
  size_t end = sheet.find("\"/>", at);
  // Replaces the text up to the closing quote of the reference, so the end of the element stays as
  // it is.
  sheet.replace(at, end - at, "<dimension ref=\"A1:XFD1048576");
  auto re = repackage(*pkg, {{"xl/worksheets/sheet1.xml", sheet}}, {}, {});
  ASSERT_TRUE(re.ok());
  pkg->Close();
  Put(in, *re);
  // Replace mode takes the recorded dimension as the area to clear; visiting each position of that
  // grid would keep this call from finishing in reasonable time.
  auto out = call(R"j({"path":"wide.xlsx","sheets":[{"name":"Sheet1","rows":[["new"]]}]})j");
  ASSERT_FALSE(out.error) << out.error.Message();
  json::Document dumped = dump(in);
  auto d = dumped.Root().Find("Sheet1").Find("cells");
  // The whole cell list is compared, so the nine other cells of the diagonal must be gone.
  EXPECT_EQ(raw(d), "{\"A1\":{\"bold\":false,\"italic\":false,\"t\":\"s\",\"v\":\"new\"}}");
}

}  // namespace
}  // namespace norvel::office

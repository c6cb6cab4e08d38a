/*
 * Drives the Office tools through a registry, by tool name and a JSON argument string. The fixture
 * registers the tools afresh for each test, call() finds and runs a handler, and text() turns its
 * output into one string to compare. The tests cover the published schemas, the rejection of bad
 * input, reading of the three formats, and cancellation. Excel and PowerPoint samples with real
 * content are made by the write tools, so those tests depend on the writers as well as the
 * readers.
 */
#include "office/office_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "office/testing/docx_test_util.h"
#include "tools/test_util.h"

namespace norvel::office {
namespace {

using nlohmann::json;
using testing::docxParts;
using testing::para;
using testing::putDocx;
using testing::wordDoc;
using tools::testing::Put;

// The registry belongs to the fixture, so tools registered in one test do not reach the next and
// cause a duplicate error there.
class OfficeTools : public tools::testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and in
    // the tests below.
    ASSERT_FALSE(RegisterOfficeTools(registry));
  }
  tools::ToolOutput call(const std::string& name, const std::string& args) {
    auto [tool, found] = registry.Get(name);
    EXPECT_TRUE(found) << name;
    // ASSERT cannot be used in a function that returns a value, so a missing tool is recorded by
    // EXPECT and answered with an error.
    if (!found) return Error::New("no tool");
    return tool.Handler(ctx, args, env);
  }
  // The result text, or "error: " and the error's text.
  std::string text(const tools::ToolOutput& out) {
    return out.error ? "error: " + out.error.Message() : out.text;
  }

  // Not const, so a test can swap in another context before call(), as the cancellation test does.
  Context ctx = Context::Background();
  tools::Registry registry;
};

TEST_F(OfficeTools, RecordsAndSchemas) {
  auto list = registry.List();
  // Stops the test before list[0] is read from an empty list.
  ASSERT_GE(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "read_office");
  EXPECT_EQ(list[0].Effect, "read");
  EXPECT_TRUE(list[0].ParallelSafe());
  EXPECT_EQ(list[0].Description.rfind("Read the contents of a Word (.docx), Excel (.xlsx/.xlsm) "
                                      "or PowerPoint (.pptx) file as Markdown text.",
                                      0),
            0u);
  json s = json::parse(list[0].Schema);
  EXPECT_EQ(s["required"], json({"path"}));
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["properties"]["offset"],
            json({{"type", "integer"},
                  {"minimum", 0},
                  {"description", "Word only: character offset in the converted text to start "
                                  "from, for continuing past a truncation"}}));
  EXPECT_EQ(s["properties"]["sheet"]["description"],
            "Excel only: sheet name; omit to read the first sheet");
  // Counting the properties makes an added or dropped argument show up here.
  EXPECT_EQ(s["properties"].size(), 5u);
  std::vector<std::string> names;
  for (const auto& t : list) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"read_office", "write_docx", "edit_docx",
                                             "write_xlsx", "write_pptx"}));
  // Indexes 3 and 4 are write_xlsx and write_pptx, in the order just compared.
  EXPECT_EQ(list[3].Effect, "write");
  EXPECT_EQ(list[4].Effect, "write");
  json x = json::parse(list[3].Schema);
  EXPECT_EQ(x["required"], json({"path", "sheets"}));
  EXPECT_EQ(x["properties"]["sheets"]["minItems"], 1);
  EXPECT_EQ(x["properties"]["sheets"]["items"]["required"], json({"name", "rows"}));
  EXPECT_EQ(x["properties"]["sheets"]["items"]["properties"]["name"]["description"],
            "Sheet name (at most 31 characters; cannot contain : \\ / ? * [ ])");
  EXPECT_EQ(x["properties"]["sheets"]["items"]["properties"]["mode"]["enum"],
            json({"replace", "update"}));
  json p = json::parse(list[4].Schema);
  EXPECT_EQ(p["required"], json({"path", "slides"}));
  EXPECT_EQ(p["properties"]["slides"]["items"]["properties"]["layout"]["enum"],
            json({"content", "title"}));
  EXPECT_EQ(p["properties"]["slides"]["items"]["additionalProperties"], false);
  // A second registration is refused at the first tool.
  EXPECT_EQ(RegisterOfficeTools(registry).Message(), "工具 \"read_office\" 重复注册");
}

// Each sample gets past the earlier checks and is stopped by a particular one, so the rows also
// pin down the order of checks in readOffice.
TEST_F(OfficeTools, ReadOfficeChecks) {
  ASSERT_FALSE(tools::fs::MkdirAll(ws + "/report.docx", 0755));
  Put(ws + "/notes.txt", "plain");
  // Eight escaped bytes and the four letters of "rest" make the length of 12. The .docx name
  // passes the kind check, so the legacy error has to come from the content.
  Put(ws + "/fake.docx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest", 12));
  Put(ws + "/broken.docx", "not a zip");
  Put(ws + "/book.xlsx", "PK");
  Put(ws + "/deck.pptx", "PK");
  Put(home + "/.ssh/key.docx", "x");
  // Prefixes are enough, because the zip reader's own text follows some of them. The truncated row
  // lacks its closing brace: {"path":"a.docx" is 16 characters long, which is where the message
  // puts the cut.
  struct Case {
    std::string args;
    std::string wantPrefix;
  } cases[] = {
      {R"({"path":"old.doc"})",
       "error: old.doc 是 97-2003 的旧二进制格式（.doc），暂不支持读取。请用 Office/WPS 另存为 "
       ".docx 后再读；"},
      {R"({"path":"old.pps"})", "error: old.pps 是 97-2003 的旧二进制格式（.pps），暂不支持读取。"
                                "请用 Office/WPS 另存为 .pptx 后再读；"},
      {R"({"path":"report.docx"})", "error: report.docx 是目录，不是文件"},
      {R"({"path":"notes.txt"})",
       "error: notes.txt 不是 Office 文件（支持 .docx/.xlsx/.xlsm/.pptx）；普通文本用 read_file"},
      {R"({"path":"fake.docx"})", "error: fake.doc 是 97-2003 的旧二进制格式（.doc）"},
      {R"({"path":"broken.docx"})", "error: 打不开 broken.docx：不是有效的 Office 文件（"},
      {R"({"path":"missing.docx"})", "error: 读取失败: "},
      {R"({"path":"book.xlsx"})", "error: 打不开 " + ws + "/book.xlsx: 不是有效的 Office 文件（"},
      {R"({"path":"deck.pptx"})", "error: 打不开 deck.pptx：不是有效的 Office 文件（"},
      {R"({"path":"~/.ssh/key.docx"})", "error: " + tools::ProtectedError().Message()},
      {R"({"path":"a.docx")", "error: 工具参数在第 16 个字符处被截断"},
      {R"({"path":""})", "error: 路径不能为空"},
  };
  for (const auto& c : cases) {
    std::string got = text(call("read_office", c.args));
    EXPECT_EQ(got.rfind(c.wantPrefix, 0), 0u) << c.args << " -> " << got;
  }
}

TEST_F(OfficeTools, ReadOfficeReadsSheetsAndSlides) {
  ASSERT_FALSE(call("write_xlsx", R"j({"path":"b.xlsx","sheets":[{"name":"S","rows":[[1,"=A1*3"]]}]})j").error);
  ASSERT_FALSE(call("write_pptx", R"j({"path":"d.pptx","slides":[{"title":"T1"},{"title":"T2"}]})j").error);
  // offset and slides do not apply to a workbook and must change nothing. B1 is A1*3, so with 1 in
  // A1 the row shows 3.
  std::string sheet = text(call("read_office", R"j({"path":"b.xlsx","range":"A1:B1","offset":3,"slides":"9"})j"));
  EXPECT_NE(sheet.find("| 1 | 1 | 3 |"), std::string::npos) << sheet;
  // Picks the second of two slides: the range line reads 2–2 and the heading keeps the page number
  // within the whole deck.
  std::string deck = text(call("read_office", R"j({"path":"d.pptx","slides":"2","sheet":"x"})j"));
  EXPECT_EQ(deck, "共 2 页，以下是第 2–2 页\n\n## 第 2 页：T2\n");
  EXPECT_EQ(text(call("read_office", R"j({"path":"b.xlsx","sheet":"Nope"})j")),
            "error: 没有名为 \"Nope\" 的工作表；现有：S");
}

// A deck may list one large slide part thousands of times, which costs
// minutes to convert: a cancelled call stops between slides.
TEST_F(OfficeTools, ReadOfficeStopsACancelledDeck) {
  // Written before the context is cancelled, so the failure can come from reading alone.
  ASSERT_FALSE(call("write_pptx", R"j({"path":"d.pptx","slides":[{"title":"T1"},{"title":"T2"}]})j").error);
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  ctx = cancelled;
  tools::ToolOutput out = call("read_office", R"j({"path":"d.pptx"})j");
  ASSERT_TRUE(out.error) << out.text;
  // The cancellation must stay recognisable to callers and not turn into a plain text error.
  EXPECT_TRUE(out.error.Is(Canceled())) << out.error.Message();
}

TEST_F(OfficeTools, ReadOfficeReadsWordFromOffset) {
  putDocx(ws + "/doc.docx", docxParts(wordDoc(para("Hello") + para("World"))));
  // Hello takes 5 characters and the blank line between the paragraphs 2, so offset 7 in the next
  // check begins at World.
  EXPECT_EQ(text(call("read_office", R"({"path":"doc.docx"})")), "Hello\n\nWorld");
  // Arguments of other kinds are ignored.
  EXPECT_EQ(text(call("read_office", R"({"path":"doc.docx","sheet":"Sheet1","offset":7})")),
            "World");
  // A negative offset reads from the start, although the schema asks for at least 0.
  EXPECT_EQ(text(call("read_office", R"({"path":")" + ws + R"(/doc.docx","offset":-3})")),
            "Hello\n\nWorld");
}

}  // namespace
}  // namespace norvel::office

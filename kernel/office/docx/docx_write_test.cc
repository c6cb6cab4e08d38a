/*
 * Builds docx files from Markdown-like text and compares them with hand-written XML, package
 * parts, text read back and the replies of the tool. The small builders at the top spell out
 * expected markup; build() runs buildDocx, stores the bytes in a temporary file, reopens them as a
 * package and cuts out the body. Comparisons are of exact strings, so the order of elements and
 * attributes counts as well as their content. The last fixture drives the same writer through its
 * tool handler, with approvals and a record of the files written.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include "i18n/i18n.h"
#include "office/docx/docx.h"
#include "office/office_tools.h"
#include "office/package.h"
#include "office/testing/docx_test_util.h"
#include "office/xml.h"
#include "tools/sinks.h"
#include "tools/test_util.h"

namespace norvel::office {
namespace {

using tools::testing::Get;
using tools::testing::TempDir;

// Expected body XML in short: a run, and a paragraph with its properties.
std::string R(const std::string& text, const std::string& rPr = "") {
  // Text goes in as it stands, so callers pass it already escaped, such as "x &lt; y". Without
  // properties there is no w:rPr element at all, not an empty one.
  return "<w:r>" + (rPr.empty() ? "" : "<w:rPr>" + rPr + "</w:rPr>") +
         "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}
// Bold and italic each come as a pair, since complex scripts take their own element. For bold
// italic the tests join kB and kI in this order.
const std::string kB = "<w:b/><w:bCs/>";
const std::string kI = "<w:i/><w:iCs/>";
const std::string kCode =
    "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/>"
    "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>";
// A numId of 0 means no list, and level counts from 0. P(R("x"), "", 1, 2) is a third-level item
// of list 1.
std::string P(const std::string& runs, const std::string& style = "", int numId = 0,
              int level = 0) {
  std::string p = "<w:p>";
  // A paragraph with neither style nor list must have no w:pPr, or the exact comparison with a
  // plain paragraph fails.
  if (!style.empty() || numId > 0) {
    p += "<w:pPr>";
    if (!style.empty()) p += "<w:pStyle w:val=\"" + style + "\"/>";
    if (numId > 0) {
      p += "<w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"" +
           std::to_string(numId) + "\"/></w:numPr>";
    }
    p += "</w:pPr>";
  }
  return p + runs + "</w:p>";
}
// A page break fills a paragraph of its own but is not counted as one: the case with two quotes
// and three breaks expects a count of 2.
const std::string kPageBreak = "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";

// Cells hold text that is already escaped. The width is the number of columns, and 8300 is shared
// out by integer division, so 2 columns get 4150 each and 3 get 2766.
std::string tableXML(int width, const std::vector<std::vector<std::string>>& rows, bool header) {
  int col = 8300 / width;
  std::string t =
      "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"0\" w:type=\"auto\"/>"
      "<w:tblLook w:val=\"04A0\" w:firstRow=\"1\" w:lastRow=\"0\" w:firstColumn=\"1\" "
      "w:lastColumn=\"0\" w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr><w:tblGrid>";
  for (int c = 0; c < width; c++) t += "<w:gridCol w:w=\"" + std::to_string(col) + "\"/>";
  t += "</w:tblGrid>";
  for (size_t r = 0; r < rows.size(); r++) {
    // Only the first row can be a header. It then gets the repeat mark, a shaded background and
    // bold runs.
    bool head = header && r == 0;
    t += "<w:tr>";
    if (head) t += "<w:trPr><w:tblHeader/></w:trPr>";
    for (int c = 0; c < width; c++) {
      t += "<w:tc><w:tcPr><w:tcW w:w=\"" + std::to_string(col) + "\" w:type=\"dxa\"/>";
      if (head) t += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"D9E2F3\"/>";
      t += "</w:tcPr><w:p>";
      // A row shorter than the table is filled up with empty cells: {"1"} in a table of two
      // columns gives one cell with a run and one with an empty paragraph.
      std::string cell = static_cast<size_t>(c) < rows[r].size() ? rows[r][c] : "";
      if (!cell.empty()) t += R(cell, head ? kB : "");
      t += "</w:p></w:tc>";
    }
    t += "</w:tr>";
  }
  return t + "</w:tbl>";
}

// One document taken apart for the checks. The two strings are cut or read from the written
// package, not from the writer's internals.
struct Built {
  std::string body;       // between <w:body> and the section properties
  std::string numbering;  // word/numbering.xml
  BuiltDocx doc;
};

// Failures here are EXPECT, not ASSERT, because a gtest ASSERT can only be used in a function that
// returns void. When the writer fails, an empty Built comes back and the caller's comparisons fail
// in turn.
Built build(const std::string& content, const std::string& title = "") {
  Built b;
  auto doc = buildDocx(content, title);
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  if (!doc.ok()) return b;
  b.doc = *doc;
  TempDir tmp;
  tools::testing::Put(tmp / "x.docx", doc->bytes);
  auto pkg = openPackage(tmp / "x.docx");
  EXPECT_TRUE(pkg.ok());
  std::string main = *pkg->read("word/document.xml");
  // The 8 is the length of "<w:body>", so the cut starts right behind the tag and ends before the
  // section properties.
  size_t from = main.find("<w:body>") + 8, to = main.find("<w:sectPr>");
  b.body = main.substr(from, to - from);
  b.numbering = *pkg->read("word/numbering.xml");
  return b;
}

// Bullets use numbering instance 1 and numbered lists take 2, 3 and so on in order of appearance.
// A blank line or a bullet keeps a numbered list going; a plain line ends it, so the next item
// starts a new instance.
TEST(WriteDocx, RenderTable) {
  struct Case {
    const char* name;
    std::string content;
    std::string body;
    // Table cells, page breaks and the bare filler paragraphs after tables do not count, but each
    // line of a code block does, even an empty one.
    int paragraphs;
    int tables;
  } cases[] = {
      {"heading and body", "# Title\n\nBody", P(R("Title"), "Heading1") + P(R("Body")), 2, 0},
      {"heading levels and non-headings", "###### six\n####### seven\n#x\n#\ttab",
       P(R("six"), "Heading6") + P(R("####### seven")) + P(R("#x")) + P(R("tab"), "Heading1"), 4,
       0},
      {"a numbered list across a blank line", "1. a\n2. b\n\n3. c",
       P(R("a"), "", 2) + P(R("b"), "", 2) + P(R("c"), "", 2), 3, 0},
      {"a plain line ends a list", "1. a\nplain\n1. b",
       P(R("a"), "", 2) + P(R("plain")) + P(R("b"), "", 3), 3, 0},
      {"bullets do not end a list", "1. a\n- x\n2) b",
       P(R("a"), "", 2) + P(R("x"), "", 1) + P(R("b"), "", 2), 3, 0},
      {"ideographic comma", "1、甲\n2、 乙\n1.a", P(R("甲"), "", 2) + P(R("乙"), "", 2) + P(R("1.a")),
       3, 0},
      {"indentation levels", "    - four\n\t* tab\n                    + twenty\n   1. three",
       P(R("four"), "", 1, 2) + P(R("tab"), "", 1, 2) + P(R("twenty"), "", 1, 8) +
           P(R("three"), "", 2, 1),
       4, 0},
      {"quotes and page breaks", "> quoted \n>tight\n---\n***\n ___ ",
       P(R("quoted "), "Quote") + P(R("tight"), "Quote") + kPageBreak + kPageBreak + kPageBreak, 2,
       0},
      {"a table with a header row", "| a | b |\n|---|:--:|\n| 1 |",
       tableXML(2, {{"a", "b"}, {"1"}}, true) + "<w:p/>", 0, 1},
      {"a table without a header row, an empty paragraph before the next table",
       "| a |\n| b |\n|---|\n\n| c \\| d | e |\ntext",
       tableXML(1, {{"a"}, {"b"}}, false) + "<w:p/>" + tableXML(2, {{"c | d", "e"}}, false) +
           P(R("text")),
       1, 2},
      {"tables apart only by a lone separator row", "| a |\n|---|\n| 1 |\n\n|---|\n\n| b |",
       tableXML(1, {{"a"}, {"1"}}, true) + "<w:p/>" + tableXML(1, {{"b"}}, false) + "<w:p/>", 0,
       2},
      {"inline marks", "**bold** plain *it*", P(R("bold", kB) + R(" plain ") + R("it", kI)), 1,
       0},
      {"escaped marks and a lone backtick", "\\*x\\* a ` b", P(R("*x* a ` b")), 1, 0},
      {"a lone asterisk", "a * b", P(R("a * b")), 1, 0},
      {"code and bold italic", "`code` ***both***",
       P(R("code", kCode) + R(" ") + R("both", kB + kI)), 1, 0},
      {"unclosed marks run to the end", "a **b *c", P(R("a **b *c")), 1, 0},
      {"code fence without an end", "text\n```js\n\tx < y && z\n\n  # not a heading",
       P(R("text")) +
           P("<w:r><w:rPr>" + kCode +
                 "</w:rPr><w:t xml:space=\"preserve\"></w:t><w:tab/><w:t xml:space=\"preserve\">x "
                 "&lt; y &amp;&amp; z</w:t></w:r>",
             "CodeBlock") +
           P("", "CodeBlock") + P(R("  # not a heading", kCode), "CodeBlock"),
       4, 0},
      {"a closed fence", "```\n1. x\n```\n1. y",
       P(R("1. x", kCode), "CodeBlock") + P(R("y"), "", 2), 2, 0},
      {"empty text", "", "<w:p/>", 0, 0},
      {"only blank lines", "\r\n  \n", "<w:p/>", 0, 0},
  };
  // All the cases run even after a mismatch, and the name tells which one failed.
  for (const auto& c : cases) {
    Built b = build(c.content);
    EXPECT_EQ(b.body, c.body) << c.name;
    EXPECT_EQ(b.doc.paragraphs, c.paragraphs) << c.name;
    EXPECT_EQ(b.doc.tables, c.tables) << c.name;
  }
}

// The plain line x splits the numbered items into two lists, which need two instances so that the
// second starts at 1 again.
TEST(WriteDocx, PackagePartsNumberingAndEscaping) {
  Built b = build("1. a\nx\n1. b\n\n<&> \"'", "Notes & more");
  // Both kinds of quotes are written as numeric references, and that form is part of the expected
  // bytes.
  EXPECT_NE(b.body.find(R("&lt;&amp;&gt; &#34;&#39;")), std::string::npos) << b.body;
  // Two numbered lists: instances 2 and 3 restart at 1.
  EXPECT_NE(b.numbering.find("<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
                             "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride "
                             "w:ilvl=\"0\"><w:startOverride w:val=\"1\"/></w:lvlOverride></w:num>"
                             "<w:num w:numId=\"3\">"),
            std::string::npos);
  // There are no more instances than the text has lists: two numbered lists stop at 3.
  EXPECT_EQ(b.numbering.find("w:numId=\"4\""), std::string::npos);
  // Levels count from 0 but the text placeholder counts from 1, so level 4 shows %5. Its indent is
  // five steps of 420, which is 2100.
  EXPECT_NE(b.numbering.find("<w:lvl w:ilvl=\"4\"><w:start w:val=\"1\"/><w:numFmt "
                             "w:val=\"lowerLetter\"/><w:lvlText w:val=\"%5.\"/><w:lvlJc "
                             "w:val=\"left\"/><w:pPr><w:ind w:left=\"2100\" w:hanging=\"420\"/>"),
            std::string::npos);
  EXPECT_NE(b.numbering.find("<w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"\u25E6\"/>"),
            std::string::npos);

  TempDir tmp;
  tools::testing::Put(tmp / "x.docx", b.doc.bytes);
  // The archive is opened with libzip directly because the order of the entries and their
  // compression are checked too.
  zip_t* za = zip_open((tmp / "x.docx").c_str(), ZIP_RDONLY, nullptr);
  ASSERT_NE(za, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
    names.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  }
  zip_close(za);
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels",
                                             "word/document.xml", "word/_rels/document.xml.rels",
                                             "word/styles.xml", "word/numbering.xml",
                                             "word/settings.xml", "docProps/core.xml",
                                             "docProps/app.xml"}));
  auto pkg = openPackage(tmp / "x.docx");
  ASSERT_TRUE(pkg.ok());
  // Every part is well-formed, and the styles name what the body uses.
  for (const auto& n : names) EXPECT_TRUE(parseXML(*pkg->read(n)).ok()) << n;
  auto styles = parseXML(*pkg->read("word/styles.xml"));
  std::vector<std::string> ids;
  // Children that are not styles are passed over, and the ids keep the order they have in the
  // part.
  for (const auto& s : styles->kids) {
    if (s.name == "style") ids.emplace_back(s.attr("styleId"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"Normal", "DefaultParagraphFont", "TableNormal",
                                           "NoList", "Heading1", "Heading2", "Heading3",
                                           "Heading4", "Heading5", "Heading6", "Quote",
                                           "CodeBlock", "TableGrid"}));
  // The index counts all children of the root, not only styles, so an element added ahead of this
  // one moves it.
  auto h3 = styles->kids[7].find({"pPr", "spacing"});
  ASSERT_NE(h3, nullptr);
  // Spacing is in twentieths of a point: 192 is 9.6 points before and 128 is 6.4 points after.
  EXPECT_EQ(h3->attr("before"), "192");
  EXPECT_EQ(h3->attr("after"), "128");
  auto rels = pkg->relsOf("word/document.xml");
  ASSERT_TRUE(rels.ok());
  EXPECT_EQ(rels->at("rId2").Target, "word/numbering.xml");
  auto core = parseXML(*pkg->read("docProps/core.xml"));
  // The parser has undone the escaping, so the title must equal the plain input again.
  EXPECT_EQ(core->child("title")->text, "Notes & more");
  auto doc = parseXML(*pkg->read("word/document.xml"));
  EXPECT_EQ(attrOf(doc->find({"body", "sectPr", "pgSz"}), "w"), "11906");
}

// The trip is not free of loss, and the expected texts show what changes: italics, quotes, code
// fences and page breaks lose their marks, while header cells come back in bold because they were
// written so.
TEST(WriteDocx, ReadsBackAsTheSameStructure) {
  TempDir tmp;
  struct Case {
    std::string content, read;
  } cases[] = {
      {"# H1\n## H2\nplain **bold** *it* text\n- a\n  - b\n1. one\n2. two\n| x | y |\n|---|---|\n"
       "| 1 | 2 |\n> quote\n```\ncode\n```\n---\n1. again",
       "# H1\n\n## H2\n\nplain **bold** it text\n\n- a\n  - b\n1. one\n2. two\n\n| **x** | **y** "
       "|\n| --- | --- |\n| 1 | 2 |\n\nquote\n\ncode\n\n1. again"},
      {"a\tb & <c>\n\n", "a\tb & <c>"},
      {"", "（文档没有文字内容）"},
  };
  for (const auto& c : cases) {
    auto doc = buildDocx(c.content, "");
    ASSERT_TRUE(doc.ok());
    tools::testing::Put(tmp / "r.docx", doc->bytes);
    EXPECT_EQ(*readDocx(tmp / "r.docx", 0), c.read) << c.content;
  }
}

// The members ws, env, asked, approve and tmp used below come from the base fixture.
class WriteDocxTool : public testing::ApprovingWorkspace {
 protected:
  tools::ToolOutput call(const std::string& args) {
    // Each call gets a fresh sink, so Paths() shows only what the latest call wrote.
    sink = std::make_shared<tools::ArtifactSink>();
    return writeDocxTool().Handler(tools::WithArtifactSink(Context::Background(), sink), args,
                                   env);
  }
  std::shared_ptr<tools::ArtifactSink> sink;
};

TEST_F(WriteDocxTool, WritesAfterApprovalAndReadsBack) {
  // The extension is accepted in capitals and the file keeps the name as it was given.
  auto out = call(R"({"path":"Out.DOCX","content":"# T\n\n| a | b |\n|---|---|\n| 1 | 2 |"})");
  ASSERT_FALSE(out.error) << out.error.Message();
  std::string bytes = Get(ws + "/Out.DOCX");
  // The size is taken from the file on disk, so the reply has to state the number of bytes really
  // written. The heading is the one paragraph counted.
  EXPECT_EQ(out.text, "已写入 Out.DOCX（1 段，1 个表格，" + std::to_string(bytes.size()) + " 字节）");
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(sink->Paths(), std::vector<std::string>{"Out.DOCX"});
  EXPECT_EQ(*readDocx(ws + "/Out.DOCX", 0), "# T\n\n| **a** | **b** |\n| --- | --- |\n| 1 | 2 |");

  // In English a count of one reads as well as a count of many.
  i18n::SetLocale("en");
  out = call(R"({"path":"One.docx","content":"# T\n\n| a | b |\n|---|---|\n| 1 | 2 |"})");
  // The locale is shared by the whole process, so it is set back before the check, whatever that
  // check finds.
  i18n::SetLocale("zh-CN");
  EXPECT_EQ(out.text, "Wrote One.docx (paragraphs: 1, tables: 1, bytes: " +
                          std::to_string(Get(ws + "/One.docx").size()) + ")");

  // Outside the workspace the approval is asked, with its title; a refusal
  // writes nothing.
  env.Policy = "on-write";
  approve = false;
  // The slash binds before the plus signs, so the path is joined first and then placed in the JSON
  // text.
  out = call(R"({"path":")" + tmp / "outside.docx" + R"(","content":"x"})");
  ASSERT_TRUE(out.error);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Title, "写入 Word 文档");
  EXPECT_FALSE(tools::testing::Exists(tmp / "outside.docx"));
  // The sink is new for this call, so an empty list shows that the refused write left no record
  // either.
  EXPECT_TRUE(sink->Paths().empty());

  struct Case {
    std::string args;
    std::string want;
  } refusals[] = {
      {R"({"path":"a.docm","content":"x"})", "文件扩展名必须是 .docx，当前是 \".docm\""},
      {R"({"path":"a","content":"x"})", "文件扩展名必须是 .docx，当前是 \"\""},
      {R"({"path":"~/.ssh/a.docx","content":"x"})", tools::ProtectedError().Message()},
  };
  for (const auto& c : refusals) {
    out = call(c.args);
    ASSERT_TRUE(out.error) << c.args;
    // rfind with position 0 tests for a prefix, which leaves room for more text behind the
    // expected message.
    EXPECT_EQ(out.error.Message().rfind(c.want, 0), 0u) << out.error.Message();
  }
  // The count is still 1 from the write outside the workspace: these refusals came before anyone
  // was asked.
  EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
}  // namespace norvel::office

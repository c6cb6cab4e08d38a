/*
 * Checks that readDocx turns Word packages into Markdown-like text, that the text is paged by a
 * character offset, and that broken, oversized or cancelled input ends in an error. Small builders
 * make style, numbering and paragraph XML; docxParts and putDocx pack it into a .docx in a
 * temporary directory, which is read back and compared with the expected string. The ReadDocx
 * fixture does these steps in one call, while tests that need altered parts, an error object or a
 * context call readDocx themselves. A separate test covers parseXMLEach, and the last one reads
 * committed fixture documents.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zip.h>

#include <chrono>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "office/docx/docx.h"
#include "office/office_tools.h"
#include "office/package.h"
#include "office/testing/docx_test_util.h"
#include "office/testing/office_testing.h"
#include "office/text.h"
#include "office/xml.h"
#include "testing/paths.h"
#include "tools/test_util.h"

namespace norvel::office {
namespace {

using testing::docxParts;
using testing::para;
using testing::putDocx;
using testing::wordDoc;
using testing::wordPart;
using tools::testing::Put;
using tools::testing::TempDir;

std::string style(const std::string& id, const std::string& name, const std::string& basedOn = "",
                  const std::string& pPr = "") {
  std::string s = "<w:style w:type=\"paragraph\" w:styleId=\"" + id + "\">";
  if (!name.empty()) s += "<w:name w:val=\"" + name + "\"/>";
  if (!basedOn.empty()) s += "<w:basedOn w:val=\"" + basedOn + "\"/>";
  if (!pPr.empty()) s += "<w:pPr>" + pPr + "</w:pPr>";
  return s + "</w:style>";
}

// An empty numId still writes w:numId with an empty value. The case for numbering through a style
// uses numPr("", "1") so that the level comes from the paragraph and the list id from its style.
std::string numPr(const std::string& numId, const std::string& ilvl = "0") {
  return "<w:numPr><w:ilvl w:val=\"" + ilvl + "\"/><w:numId w:val=\"" + numId + "\"/></w:numPr>";
}

std::string styled(const std::string& text, const std::string& styleId) {
  return para(text, "<w:pStyle w:val=\"" + styleId + "\"/>");
}

// numId 1 bullets, 2 and 3 decimal (abstract 1 has a decimal level 1 too).
const std::string kNumbering = wordPart(
    "numbering",
    "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl>"
    "</w:abstractNum><w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"5\"/>"
    "<w:numFmt w:val=\"decimal\"/></w:lvl><w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"lowerLetter\"/>"
    "</w:lvl></w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
    "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num>"
    "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"1\"/></w:num>");

// Holds the styles the cases refer to. Outline level 2 gives heading level 3 because outline
// levels start at 0, while BadOutline uses 6, one past the six heading levels, and is expected as
// plain text. Loop1 and Loop2 name each other as base, so following them without a limit would not
// end.
std::string chainStyles() {
  std::string s = style("H2", "heading 2") + style("Based", "My Style", "H2") +
                  style("T", "Title") + style("H10", "heading 10") +
                  style("Outline", "Custom", "", "<w:outlineLvl w:val=\"2\"/>") +
                  style("BadOutline", "Custom", "", "<w:outlineLvl w:val=\"6\"/>") +
                  style("ListStyle", "List", "", numPr("2")) +
                  style("Loop1", "x", "Loop2") + style("Loop2", "y", "Loop1");
  // S1 based on S2 ... S17 based on H2: the heading is 17 steps away.
  for (int i = 1; i <= 17; i++) {
    // Reading S1 visits S1 to S16 within the limit of 16 and does not reach H2, which would be the
    // 18th style. From S3 the path is S3 to S17, 15 styles, and H2 is the 16th, so it is still
    // found.
    s += style("S" + std::to_string(i), "s", i == 17 ? "H2" : "S" + std::to_string(i + 1));
  }
  s += "<w:style w:type=\"character\" w:styleId=\"CharHead\"><w:name w:val=\"heading 1\"/>"
       "</w:style>";
  return wordPart("styles", s);
}

TEST(XML, ChildrenOfTheFirstNamedElementAreTakenAsTheyEnd) {
  std::vector<std::string> taken;
  auto take = [&](xnode&& n) {
    taken.push_back(n.name + ":" + std::to_string(n.kids.size()) + ":" + n.text);
  };
  // Three elements named body are present: two under d and one inside o. The callback gets the
  // children of the first; the p in the other two has to remain in the returned tree.
  auto doc = parseXMLEach(
      "<d><head><x/></head><body>a<p><r/><r/></p><tbl>t</tbl></body><body><p/></body>"
      "<o><body><p/></body></o></d>",
      "body", take);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(taken, (std::vector<std::string>{"p:2:", "tbl:0:t"}));
  // The element itself stays, empty, with its own text; the rest of the
  // tree is whole.
  ASSERT_EQ(doc->kids.size(), 4u);
  EXPECT_TRUE(doc->kids[1].kids.empty());
  EXPECT_EQ(doc->kids[1].text, "a");
  EXPECT_EQ(doc->kids[2].kids.size(), 1u);
  EXPECT_EQ(doc->find({"o", "body", "p"})->name, "p");
  EXPECT_EQ(doc->find({"head", "x"})->name, "x");
  // A failure after some children were taken is still the parse's error.
  taken.clear();
  // The first p closes and is handed over before the second, unclosed p makes the end tag of body
  // mismatch. Callers must therefore expect taken children even when the parse fails.
  auto bad = parseXMLEach("<d><body><p/><p></body></d>", "body", take);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(taken.size(), 1u);
}

class ReadDocx : public ::testing::Test {
 protected:
  // Folds an error into the returned string behind "error: ", so success and failure can be
  // compared with one EXPECT_EQ.
  std::string read(const std::string& body, const std::string& styles = "",
                   const std::string& numbering = "", int64_t offset = 0) {
    // The counter gives every call a new file name, so several reads in one test do not write over
    // each other.
    std::string p = putDocx(tmp / ("d" + std::to_string(n++) + ".docx"),
                            docxParts(wordDoc(body), styles, numbering));
    auto r = readDocx(p, offset);
    if (!r.ok()) return "error: " + r.error().Message();
    return *r;
  }
  TempDir tmp;
  int n = 0;
};

// Table of body XML against exact output, read with one shared set of styles and lists. Blocks are
// separated by a blank line, while items of adjoining lists follow each other with a single line
// feed, and a nested item is indented by two blanks per level.
TEST_F(ReadDocx, BlocksStylesListsAndRuns) {
  // Two of these runs in a row have to come out as one marked stretch, **BB**. A w:b with the
  // value false or 0, and w:bCs alone, do not count as bold.
  const std::string bold = "<w:r><w:rPr><w:b/></w:rPr><w:t>B</w:t></w:r>";
  // In the decimal case list 2 gives a=1 and b=2, list 3 starts its own count at x=1, and after
  // the plain paragraph list 2 goes on with c=3 and d=4 and list 3 with y=2. The start value 5 in
  // kNumbering does not affect the numbers, and level 1 prints digits although its format is
  // lowerLetter.
  struct Case {
    const char* name;
    // In the span case a gridSpan of 3 makes "wide" fill one column and leave two blank, so the
    // table has four columns. Shorter rows, even one without cells, are padded to that width;
    // paragraphs in a cell are joined with a br tag and a pipe in the text is escaped.
    std::string body;
    // An item of level 12 is printed without indent, as level 0 would be, but as a bullet: list 2
    // has no format for level 12. Level 3 has no format either and is indented by six blanks.
    std::string want;
  } cases[] = {
      {"heading, paragraph and a bullet list",
       styled("Title", "H2") + para("Body") + para("one", numPr("1")) + para("two", numPr("1")),
       "## Title\n\nBody\n\n- one\n- two"},
      {"heading from the base style", styled("Based text", "Based"), "## Based text"},
      {"title and outline levels", styled("A", "T") + styled("B", "Outline") + styled("C", "H10") +
                                       styled("D", "BadOutline"),
       "# A\n\n### B\n\nC\n\nD"},
      {"direct outline level", para("X", "<w:outlineLvl w:val=\"0\"/>"), "# X"},
      {"a chain stops after 16 styles", styled("far", "S1") + styled("near", "S3"),
       "far\n\n## near"},
      {"a looping chain ends", styled("loop", "Loop1"), "loop"},
      {"numbering through the style",
       styled("a", "ListStyle") + para("b", "<w:pStyle w:val=\"ListStyle\"/>" + numPr("", "1")),
       "1. a\n  1. b"},
      {"decimal lists count per numId and continue after other blocks",
       para("a", numPr("2")) + para("b", numPr("2")) + para("x", numPr("3")) + para("plain") +
           para("c", numPr("2")) + para("c1", numPr("2", "1")) + para("d", numPr("2")) +
           para("y", numPr("3")),
       "1. a\n2. b\n1. x\n\nplain\n\n3. c\n  1. c1\n4. d\n2. y"},
      {"a level outside 0-8 counts as 0, an unknown level format as a bullet",
       para("a", numPr("2", "12")) + para("b", numPr("2", "3")), "- a\n      - b"},
      {"numId 0 is plain, a heading with numbering is a heading",
       para("  zero ", numPr("0")) + para("h", "<w:pStyle w:val=\"H2\"/>" + numPr("2")),
       "  zero \n\n## h"},
      {"numbering without a numbering part is a bullet", para("n", numPr("9")), "- n"},
      {"bold flags", "<w:p>" + bold +
                         "<w:r><w:rPr><w:b w:val=\"false\"/></w:rPr><w:t>n</w:t></w:r>"
                         "<w:r><w:rPr><w:b w:val=\"0\"/></w:rPr><w:t>o</w:t></w:r>" +
                         bold + bold + "<w:r><w:rPr><w:bCs/></w:rPr><w:t>c</w:t></w:r></w:p>",
       "**B**no**BB**c"},
      {"bold keeps its blanks outside the marks, bold blanks stay plain",
       "<w:p><w:r><w:t>a</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\"> w "
       "</w:t></w:r><w:r><w:t>b</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">"
       "  </w:t></w:r></w:p>",
       "a **w** b  "},
      {"breaks, tabs, hyphens, deletions and insertions",
       "<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:br w:type=\"page\"/><w:tab/><w:t>c</w:t>"
       "<w:noBreakHyphen/><w:cr/><w:t>d</w:t></w:r><w:del><w:r><w:delText>gone</w:delText></w:r>"
       "</w:del><w:ins><w:r><w:t>new</w:t></w:r></w:ins><w:r><w:instrText>PAGE</w:instrText></w:r>"
       "<w:moveFrom><w:r><w:t>moved</w:t></w:r></w:moveFrom>"
       "<w:hyperlink r:id=\"rId9\"><w:r><w:t>link</w:t></w:r></w:hyperlink></w:p>",
       "a\nb\tc-\ndnewlink"},
      {"a text box is read once, after its paragraph",
       "<w:p><w:r><w:t>anchor</w:t></w:r><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\">"
       "<w:drawing><wps:txbx><w:txbxContent>" +
           para("in box") + para("  ") + para("second") +
           "</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict><v:textbox>"
           "<w:txbxContent>" +
           para("in box") +
           "</w:txbxContent></v:textbox></w:pict></mc:Fallback></mc:AlternateContent></w:r></w:p>" +
           "<w:p><w:r><w:drawing><wps:txbx><w:txbxContent>" + para("only box") +
           "</w:txbxContent></wps:txbx></w:drawing></w:r></w:p>",
       "anchor\nin box\nsecond\n\nonly box"},
      {"content controls and custom XML are read through",
       "<w:sdt><w:sdtPr/><w:sdtContent>" + para("in control") + "</w:sdtContent></w:sdt>" +
           "<w:customXml>" + para("custom") + "</w:customXml><w:bookmarkStart/>",
       "in control\n\ncustom"},
      {"table with a span and a cell of two paragraphs",
       "<w:tbl><w:tblPr/><w:tblGrid/><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"3\"/></w:tcPr>" +
           para("wide") + "</w:tc><w:tc>" + para("x") +
           "</w:tc></w:tr><w:tr><w:trPr/><w:tc>" + para("a") + para("b|c") +
           "</w:tc></w:tr><w:tr></w:tr></w:tbl>",
       "| wide |  |  | x |\n| --- | --- | --- | --- |\n| a<br>b\\|c |  |  |  |\n|  |  |  |  |"},
      {"rows and cells inside content controls and custom XML are read in place",
       "<w:tbl><w:tblPr/><w:tblGrid/><w:tr><w:tc>" + para("h1") + "</w:tc><w:tc>" + para("h2") +
           "</w:tc></w:tr><w:sdt><w:sdtPr/><w:sdtContent><w:tr><w:tc>" + para("row") +
           "</w:tc><w:tc>" + para("control") +
           "</w:tc></w:tr></w:sdtContent></w:sdt><w:tr><w:sdt><w:sdtPr/><w:sdtContent><w:tc>" +
           para("cell") + "</w:tc></w:sdtContent></w:sdt><w:tc>" + para("plain") +
           "</w:tc></w:tr><w:customXml><w:sdt><w:sdtContent><w:tr><w:customXml><w:tc>" +
           para("deep") + "</w:tc></w:customXml><w:sdt><w:sdtContent><w:sdt><w:sdtContent><w:tc>" +
           "<w:sdt><w:sdtContent>" + para("nested") +
           "</w:sdtContent></w:sdt></w:tc></w:sdtContent></w:sdt></w:sdtContent></w:sdt></w:tr>"
           "</w:sdtContent></w:sdt></w:customXml></w:tbl>",
       "| h1 | h2 |\n| --- | --- |\n| row | control |\n| cell | plain |\n| deep | nested |"},
      {"only empty paragraphs", para("") + para("  ") + "<w:p/>", "（文档没有文字内容）"},
  };
  std::string styles = chainStyles();
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.body, styles, kNumbering), c.want) << c.name;
  }
}

TEST_F(ReadDocx, StylesAndNumberingAreBestEffort) {
  std::string body = styled("t", "H2") + para("i", numPr("2"));
  EXPECT_EQ(read(body, wordPart("styles", "<w:style"), "not xml"), "t\n\n- i");
  EXPECT_EQ(read(body), "t\n\n- i");
  // Relationships that cannot be parsed are ignored too.
  auto parts = docxParts(wordDoc(body), chainStyles(), kNumbering);
  // The last part holds the main document's relationships here. With them unreadable, the styles
  // and numbering parts are still in the package but can no longer be found.
  parts.back().data = "<Relationships";
  EXPECT_EQ(*readDocx(putDocx(tmp / "badrels.docx", parts), 0), "t\n\n- i");
  // Style and numbering parts are found through the relationships, under
  // any name; the main part through the package relationships.
  parts = docxParts(wordDoc(body), "", "", "word/main.xml");
  parts.push_back({"word/custom-styles.xml", chainStyles()});
  // The target is relative to the folder of word/main.xml, so it resolves to
  // word/custom-styles.xml. No numbering relationship is given, which is why the item stays a
  // bullet while the heading is recognised.
  parts[3].data = relsXML({{"r1", "styles", "custom-styles.xml"}});
  EXPECT_EQ(*readDocx(putDocx(tmp / "named.docx", parts), 0), "## t\n\n- i");
}

TEST_F(ReadDocx, StrictDocumentsKeepHeadingsAndLists) {
  // A main part under its own name is found only through the Strict
  // officeDocument type.
  std::string body = styled("Title", "H2") + para("one", numPr("2")) + para("two", numPr("2"));
  auto parts = testing::strictParts(docxParts(wordDoc(body), chainStyles(), kNumbering, "word/main.xml"));
  // Confirms that strictParts really changed the package relationship. Without this check the test
  // could pass on a package of the ordinary kind and prove nothing about Strict documents.
  ASSERT_NE(parts[1].data.find("purl.oclc.org/ooxml/officeDocument/relationships/officeDocument"),
            std::string::npos);
  auto r = readDocx(putDocx(tmp / "strict.docx", parts), 0);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "## Title\n\n1. one\n2. two");
}

TEST_F(ReadDocx, PagesByCharacters) {
  // 3 characters (5 bytes) per paragraph and a blank line between them:
  // about 98,000 bytes in all, four pages.
  constexpr int kParas = 14000;
  std::string body;
  for (int i = 0; i < kParas; i++) body += para("中a" + std::to_string(i % 10));
  std::string p = putDocx(tmp / "long.docx", docxParts(wordDoc(body)));
  std::string whole;
  // Characters, not bytes: 14000 paragraphs of 3 plus 13999 separators of 2 line feeds make 69998.
  // The note in the text has to report this same total.
  size_t total = kParas * 3 + (kParas - 1) * 2;
  int64_t offset = 0;
  int pages = 0;
  // Follows the offsets as a caller would, until a page comes back without the note, which marks
  // the last one.
  for (;;) {
    auto r = readDocx(p, offset);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    pages++;
    std::string note = "\n\n[内容已截断：全文共 " + std::to_string(total) + " 字符，已返回到第 ";
    size_t at = r->find(note);
    if (at == std::string::npos) {
      whole += *r;
      break;
    }
    ASSERT_LE(at, kOfficeClipBytes);
    whole += r->substr(0, at);
    std::string rest = r->substr(at + note.size());
    // The note names the next offset twice. The first is parsed up to the blank, and the whole
    // tail is then rebuilt from it, so the second has to agree.
    int64_t next = *str::ParseInt(rest.substr(0, rest.find(' ')));
    EXPECT_EQ(rest, std::to_string(next) + " 字符；用 offset=" + std::to_string(next) + " 接着读]");
    // The next offset must equal the number of characters gathered so far. A page that skipped or
    // repeated text would break this or the total below.
    EXPECT_EQ(static_cast<size_t>(next), utf8::RuneCount(whole));
    offset = next;
  }
  EXPECT_EQ(pages, 4);
  EXPECT_EQ(utf8::RuneCount(whole), total);
  EXPECT_EQ(whole.substr(0, 12), "中a0\n\n中a1");

  // Offset 2 skips "ab" and lands on the three-byte character after it. An offset equal to the
  // length, 3, is already an error rather than an empty page.
  std::string shortDoc = putDocx(tmp / "short.docx", docxParts(wordDoc(para("ab中"))));
  EXPECT_EQ(*readDocx(shortDoc, 2), "中");
  EXPECT_EQ(*readDocx(shortDoc, -5), "ab中");
  EXPECT_EQ(readDocx(shortDoc, 3).error().Message(), "offset 3 超出文档长度（共 3 字符）");
  // A negative offset counts as 0 in the note as well.
  auto first = readDocx(p, -1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, *readDocx(p, 0));
}

TEST_F(ReadDocx, BrokenDocuments) {
  struct Case {
    const char* name;
    std::vector<zipPart> parts;
    std::string wantPrefix;
  } cases[] = {
      {"no body", docxParts("<w:document xmlns:w=\"urn:w\"><w:other/></w:document>"),
       "word/document.xml 里没有正文（w:body）"},
      {"broken XML", docxParts("<w:document><w:body>"), "解析 word/document.xml 失败: XML syntax"},
      {"empty XML", docxParts("<?xml version=\"1.0\"?>"), "解析 word/document.xml 失败: XML syntax"},
      {"no main part", {{"_rels/.rels", packageRelsXML("word/document.xml")}},
       "包内缺少 word/document.xml"},
  };
  for (const auto& c : cases) {
    std::string p = putDocx(tmp / "broken.docx", c.parts);
    auto r = readDocx(p, 0);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << r.error().Message();
  }
  // Starts with the signature of a zip entry, so the refusal cannot rest on the first bytes alone.
  // The message names the file without its directory.
  Put(tmp / "garbage.docx", "PK\x03\x04 this is not a zip archive at all");
  EXPECT_EQ(readDocx(tmp / "garbage.docx", 0).error().Message().rfind("打不开 garbage.docx：不是有效的 Office 文件（", 0),
            0u);
}

// 61 MB of empty elements packs into about 60 KB; a parse stops at its
// element cap instead of building a tree of gigabytes.
TEST_F(ReadDocx, ElementBombsAreRefusedFast) {
  // Each empty w:p takes 6 bytes, so 61 MiB holds more than 10 million elements, over five times
  // the cap of 2000000.
  std::string bomb = "<w:document xmlns:w=\"urn:w\"><w:body>";
  bomb.reserve(61u << 20);
  while (bomb.size() < (61u << 20)) bomb += "<w:p/><w:p/><w:p/><w:p/>";
  bomb += "</w:body></w:document>";
  std::string inMain = putDocx(tmp / "bomb.docx", docxParts(bomb));
  // In the styles part it is ignored, as any broken styles part is.
  std::string inStyles =
      putDocx(tmp / "styles-bomb.docx", docxParts(wordDoc(para("text")), bomb));
  bomb = std::string();
  struct stat st;
  ASSERT_EQ(::stat(inMain.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 200 * 1024);

  auto r = readDocx(inMain, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "解析 word/document.xml 失败: xml: more than 2000000 elements and attributes");
  // ru_maxrss is a high-water mark that does not go down. The difference therefore shows growth
  // beyond what the read of the main-part bomb had already reached. On Linux it is in KiB, so the
  // limit is 700 MiB.
  struct rusage before, after;
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(*readDocx(inStyles, 0), "text");
  ::getrusage(RUSAGE_SELF, &after);
  // The peak grows by the part and its tree up to the cap, not by the
  // 1.9 GB an uncapped tree takes.
#ifndef NORVEL_TSAN  // the thread sanitizer's shadow memory counts in the peak
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 700 * 1024) << "KiB";
#endif
}

TEST_F(ReadDocx, NestingAtTheDepthCap) {
  // Runs inside runs down to the cap: the reader walks them all.
  std::string open, close;
  // The elements document, body, p and t take four levels, so the runs fill the depth exactly to
  // the cap; the extra run in tooDeep goes one over.
  for (int i = 0; i < kMaxXMLDepth - 4; i++) {
    open += "<w:r>";
    close += "</w:r>";
  }
  std::string deep = "<w:p>" + open + "<w:t>deep</w:t>" + close + "</w:p>";
  EXPECT_EQ(read(deep), "deep");
  std::string tooDeep = "<w:p><w:r>" + open + "<w:t>deep</w:t>" + close + "</w:r></w:p>";
  EXPECT_EQ(read(tooDeep), "error: 解析 word/document.xml 失败: xml: exceeded max depth");

  // Content controls, text boxes and tables nested as deep as the cap lets
  // them (tables less deep: each level quotes the one inside it again).
  auto nest = [](int levels, const std::string& in, const std::string& out,
                 const std::string& core) {
    std::string s;
    for (int i = 0; i < levels; i++) s += in;
    s += core;
    for (int i = 0; i < levels; i++) s += out;
    return s;
  };
  // Each control takes two levels, hence the division by 2; six levels are left for the elements
  // around and inside the nest. The text comes out plain, without a mark for the controls.
  std::string sdt = nest((kMaxXMLDepth - 6) / 2, "<w:sdt><w:sdtContent>",
                         "</w:sdtContent></w:sdt>", para("in controls"));
  EXPECT_EQ(read(sdt), "in controls");
  std::string boxes = "<w:p>" +
                      nest((kMaxXMLDepth - 8) / 3, "<w:r><w:txbxContent><w:p>",
                           "</w:p></w:txbxContent></w:r>", "<w:r><w:t>boxed</w:t></w:r>") +
                      "</w:p>";
  EXPECT_EQ(read(boxes), "boxed");
  std::string tables =
      nest(300, "<w:tbl><w:tr><w:tc>", "</w:tc></w:tr></w:tbl>", para("cell"));
  std::string got = read(tables);
  EXPECT_EQ(got.rfind("| ", 0), 0u) << got.substr(0, 100);
  // The quoting of the outer tables can fill the first pages: follow them.
  std::string all = got;
  // Reads up to eight further pages and stops as soon as the innermost text shows up. A page
  // without an offset note before that means the text was lost.
  for (int page = 0; page < 8 && all.find("cell") == std::string::npos; page++) {
    size_t at = got.rfind("offset=");
    ASSERT_NE(at, std::string::npos) << got.substr(got.size() > 200 ? got.size() - 200 : 0);
    at += 7;
    got = read(tables, "", "", *str::ParseInt(got.substr(at, got.find(' ', at) - at)));
    all += got;
  }
  EXPECT_NE(all.find("cell"), std::string::npos);
}

// Thousands of nested tables cost minutes of quoting; a cancelled call stops
// walking them and reports the cancellation instead of a partial text.
TEST_F(ReadDocx, CancelledCallStopsInNestedTables) {
  // 3000 tables make 9000 nested elements, which the depth cap must still admit; otherwise the
  // call could fail in the parse and not with the cancellation.
  std::string body;
  for (int i = 0; i < 3000; i++) body += "<w:tbl><w:tr><w:tc>";
  body += para("cell");
  for (int i = 0; i < 3000; i++) body += "</w:tc></w:tr></w:tbl>";
  std::string p = putDocx(tmp / "nested.docx", docxParts(wordDoc(body)));
  // Cancelled before the call starts, so the outcome does not depend on timing.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = readDocx(p, 0, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Canceled())) << r.error().Message();
}

// Documents written by other programs, committed with the script that made
// them (testdata/make_docx_fixtures.py).
TEST(DocxFixtures, OtherWritersReadAsMarkdown) {
  // The expected texts hold whole documents, so a change in spacing between blocks shows up as
  // well. In office_text.docx the header cell over two columns leaves the third heading blank.
  struct Case {
    const char* file;
    std::string want;
  } cases[] = {
      {"python_docx.docx",
       "# Quarterly report\n\nPlain text with **bold words**\n\n## Details\n\n- First point\n- "
       "Nested point\n1. Step one\n2. Step two\n\n| Name | Qty | Note |\n| --- | --- | --- |\n| "
       "Apples | 3 (merged) |  |\n\nBefore the breakafter the break\n\n中文段落：甲乙丙\n\n# Title "
       "style text"},
      // Headings through the styles part, a tracked deletion, lists of two
      // numbering instances, a header row with a spanned cell.
      {"office_text.docx",
       "# Project notes\n\nAn **important** line\nwith a break\tand a tab.\n\nKept text "
       "stays.\n\n## Lists\n\n- Milk\n  - Oat milk\n- Bread\n\nBetween the lists.\n\n1. Open\n2. "
       "Close\n\n| Item | Price and note |  |\n| --- | --- | --- |\n| Tea<br>green | 4 | per box "
       "|\n\nLast paragraph: 结束。"},
      // The box is stored twice (drawing and fallback) and read once.
      {"text_box.docx", "Anchor paragraph\nText in the box\nSecond box line\n\nAfter the box."},
  };
  for (const auto& c : cases) {
    auto r = readDocx(::norvel::testenv::sourceDir() + "/kernel/office/testdata/" + c.file, 0);
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.file;
  }
}

}  // namespace
}  // namespace norvel::office

/*
 * Checks reading and writing of .pptx files from both ends. The reader tests compose slide XML
 * from small string helpers, pack it through makeDeck into a file in a temporary directory and
 * compare the Markdown that readPptx returns, mostly as one whole string, so blank lines count
 * too. The writer tests run the write_pptx handler in a workspace, look into the parts of the
 * package it wrote, and then feed that file to readPptx for a round trip. Expected messages are in
 * Chinese, except inside the scope of a LocaleGuard.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "office/package.h"
#include "office/pptx/pptx_read.h"
#include "office/pptx/pptx_write.h"
#include "office/testing/office_testing.h"
#include "office/text.h"
#include "office/writer.h"
#include "tools/test_util.h"

namespace norvel::office {
namespace {

using tools::testing::Get;
using tools::testing::Put;
using tools::testing::TempDir;

// Switches the message locale for one scope. The destructor sets "zh-CN" and not whatever was
// active before, so a guard nested in another one would end the outer one's locale early.
class LocaleGuard {
 public:
  explicit LocaleGuard(std::string_view l) { i18n::SetLocale(l); }
  ~LocaleGuard() { i18n::SetLocale("zh-CN"); }
};

// Binds the a, r and p prefixes that the fragments below use; the fragments parse only inside a
// root element that carries these declarations.
constexpr const char* kNS =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";

// Builds one paragraph. A newline becomes a line break inside it: "Big\ntitle" gives a run, a:br
// and a second run. With lvl -1 the a:pPr element is left out, which is how a top-level paragraph
// usually looks. Text goes in unescaped, so it must already be valid XML.
std::string para(const std::string& text, int lvl = -1) {
  std::string p = "<a:p>";
  if (lvl >= 0) p += "<a:pPr lvl=\"" + std::to_string(lvl) + "\"/>";
  auto pieces = str::Split(text, "\n");
  for (size_t i = 0; i < pieces.size(); i++) {
    if (i > 0) p += "<a:br/>";
    if (!pieces[i].empty()) p += "<a:r><a:t>" + pieces[i] + "</a:t></a:r>";
  }
  return p + "</a:p>";
}

// Yields three kinds of shape: a typed placeholder; with an empty phType, a body placeholder known
// by its idx alone; and with placeholder false, a plain text box, for which phType is ignored.
std::string sp(const std::string& phType, const std::string& paras, bool placeholder = true) {
  std::string ph;
  if (placeholder) ph = phType.empty() ? "<p:ph idx=\"1\"/>" : "<p:ph type=\"" + phType + "\"/>";
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"x\"/><p:cNvSpPr/><p:nvPr>" + ph +
         "</p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/>" + paras + "</p:txBody></p:sp>";
}

// rootAttrs is glued right behind the namespace declarations, so it has to begin with a space, as
// in " show=\"0\"".
std::string slide(const std::string& shapes, const std::string& rootAttrs = "") {
  return std::string("<p:sld ") + kNS + rootAttrs + "><p:cSld><p:spTree>" + shapes +
         "</p:spTree></p:cSld></p:sld>";
}

// Describes a presentation for makeDeck. Slides that order leaves out are still packed and still
// have a relationship; they are just not in the id list.
struct Deck {
  std::vector<std::string> slides;         // slide XML by file number 1..n
  std::vector<int> order;                  // file numbers in the id list; empty: no list
  // The key is the number in the slide's file name, not its place in order.
  std::map<int, std::string> notes;        // notes XML by slide number
  bool strict = false;                     // Strict namespaces and relationship types
};

// Writes the deck to tmp and returns the path. With presRels false the slide files are packed, but
// nothing links the presentation to them.
std::string makeDeck(const TempDir& tmp, const std::string& name, const Deck& d,
                     bool presRels = true) {
  std::vector<zipPart> parts;
  std::vector<PartRel> rels;
  std::string pres = std::string("<p:presentation ") + kNS + ">";
  for (size_t i = 0; i < d.slides.size(); i++) {
    std::string n = std::to_string(i + 1);
    rels.push_back({"rId" + n, "slide", "slides/slide" + n + ".xml"});
    parts.push_back({"ppt/slides/slide" + n + ".xml", d.slides[i]});
    auto it = d.notes.find(static_cast<int>(i + 1));
    if (it != d.notes.end()) {
      // Targets are relative to the folder of the slide part, ppt/slides, hence the step up with
      // "../".
      parts.push_back({"ppt/slides/_rels/slide" + n + ".xml.rels",
                       relsXML({{"rId9", "notesSlide", "../notesSlides/notesSlide" + n + ".xml"}})});
      parts.push_back({"ppt/notesSlides/notesSlide" + n + ".xml", it->second});
    }
  }
  // An empty order drops the whole sldIdLst element instead of writing an empty one, which puts
  // the reader on its file name path.
  if (!d.order.empty()) {
    pres += "<p:sldIdLst>";
    for (int o : d.order) {
      // Slide ids begin at 256, the lowest value the format allows, so file 1 gets 256; r:id is
      // what ties the entry to the slide file.
      pres += "<p:sldId id=\"" + std::to_string(255 + o) + "\" r:id=\"rId" + std::to_string(o) +
              "\"/>";
    }
    pres += "</p:sldIdLst>";
  }
  pres += "</p:presentation>";
  parts.push_back({"ppt/presentation.xml", pres});
  if (presRels) parts.push_back({"ppt/_rels/presentation.xml.rels", relsXML(rels)});
  parts.push_back({"_rels/.rels", packageRelsXML("ppt/presentation.xml")});
  // Runs after the last part was added, because the Strict form changes the relationship parts as
  // well as the slide XML.
  if (d.strict) parts = testing::strictParts(std::move(parts));
  auto bytes = buildPackage(parts);
  EXPECT_TRUE(bytes.ok());
  Put(tmp / name, *bytes);
  return tmp / name;
}

std::string titled(const std::string& t) { return slide(sp("title", para(t))); }

TEST(ReadPptx, OrderAndRanges) {
  TempDir tmp;
  Deck byList;
  byList.slides = {titled("one"), titled("two"), titled("three")};
  // File 3 becomes page 1 and file 1 becomes page 2. File 2 is not in the list, so the total is 2
  // and its text does not appear.
  byList.order = {3, 1};
  auto t = readPptx(makeDeck(tmp, "list.pptx", byList), "");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(*t, "共 2 页\n\n## 第 1 页：three\n\n## 第 2 页：one\n");

  // Without an id list: by the number in the file name.
  Deck byName;
  // Ten slides are needed to tell number order from text order: sorted as text, slide10.xml would
  // come before slide2.xml and page 2 would read s10.
  for (int i = 1; i <= 10; i++) byName.slides.push_back(titled("s" + std::to_string(i)));
  std::string p = makeDeck(tmp, "name.pptx", byName);
  auto all = readPptx(p, "");
  ASSERT_TRUE(all.ok());
  EXPECT_NE(all->find("## 第 2 页：s2\n\n## 第 3 页：s3"), std::string::npos);
  EXPECT_NE(all->find("## 第 10 页：s10"), std::string::npos);

  // Covers spaces around the separator, an en dash, two kinds of tilde and an open end. An end
  // past the deck is cut to its size, so 8-100 of 10 gives 8 to 10, and an empty range means the
  // whole deck.
  struct Case {
    const char* slides;
    int from, to;
  } ok[] = {{"3", 3, 3}, {"3-", 3, 10}, {"3 ~ 5", 3, 5}, {"3–5", 3, 5}, {"3～5", 3, 5},
            {"8-100", 8, 10}, {"", 1, 10}};
  for (const auto& c : ok) {
    auto r = parsePageRange(c.slides, 10);
    ASSERT_TRUE(r.ok()) << c.slides;
    EXPECT_EQ(r->first, c.from) << c.slides;
    EXPECT_EQ(r->second, c.to) << c.slides;
  }
  // Page 0, a missing start, a reversed range and non-numbers share one message that quotes the
  // input.
  for (const char* bad : {"0", "-2", "5-3", "x", "3-y"}) {
    auto r = parsePageRange(bad, 10);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "slides " + str::Quote(bad) + " 不合法，应当形如 3 或 3-8");
  }
  // A start past the end is an error with its own message, unlike an end past the end, which is
  // cut.
  EXPECT_EQ(parsePageRange("11", 10).error().Message(), "第 11 页不存在，演示文稿共 10 页");
  auto three = readPptx(p, "3");
  // With a range the first line also states what is shown, as 3–3 for a single page, and the
  // heading keeps the page's number in the whole deck.
  EXPECT_EQ(*three, "共 10 页，以下是第 3–3 页\n\n## 第 3 页：s3\n");
  {
    // The inner block ends the guard before the Chinese expectations that follow.
    LocaleGuard en("en");
    EXPECT_EQ(*readPptx(p, "9-"),
              "Slides in all: 10; showing slides 9–10\n\n## Slide 9: s9\n\n## Slide 10: s10\n");
  }
  // No slides, whatever the range; also without relationships.
  Deck none;
  // The range 99 draws no error here: a deck without slides is answered before the range matters.
  EXPECT_EQ(*readPptx(makeDeck(tmp, "none.pptx", none), "99"), "（演示文稿里没有幻灯片）");
  Deck norels;
  norels.slides = {titled("x")};
  // The slide file is in the package, yet it does not count, since slides are reached through the
  // presentation's relationships.
  EXPECT_EQ(*readPptx(makeDeck(tmp, "norels.pptx", norels, false), ""), "（演示文稿里没有幻灯片）");
  Put(tmp / "bad.pptx", "no zip");
  // rfind with position 0 tests for a prefix. The rest of the message is the cause and is left
  // open; the path is shown by its file name alone.
  EXPECT_EQ(readPptx(tmp / "bad.pptx", "").error().Message().rfind(
                "打不开 bad.pptx：不是有效的 Office 文件（", 0),
            0u);
}

TEST(ReadPptx, ShapesTablesNotesAndHidden) {
  TempDir tmp;
  // A table inside a group, to show that groups are entered. The second row is one cell short, one
  // cell holds two paragraphs and one holds a pipe; the wanted text pads the row, joins the
  // paragraphs with <br> and escapes the pipe.
  std::string table =
      "<p:grpSp><p:graphicFrame><a:graphic><a:graphicData><a:tbl>"
      "<a:tr><a:tc><p:txBody>" + para("H1") + "</p:txBody></a:tc><a:tc><p:txBody>" + para("H|2") +
      "</p:txBody></a:tc></a:tr><a:tr><a:tc><p:txBody>" + para("a") + para("b") +
      "</p:txBody></a:tc></a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame></p:grpSp>";
  // The first title shape gives the heading, its line break turned into a space, and the second
  // falls back to a plain line. Level 2 in the body becomes four spaces before the dash, while the
  // subtitle and the text box lose bullet and level. The blank paragraph and the date, footer,
  // number, header and image placeholders vanish, and of the alternate content the Choice branch
  // is read.
  std::string s1 = slide(
      sp("ctrTitle", para("Big\ntitle")) + sp("title", para("Second")) +
          sp("", para("top") + para("deep", 2) + para("  ")) + sp("subTitle", para("sub", 1)) +
          sp("", para("box", 3), false) + sp("dt", para("2024-01-01")) + sp("ftr", para("foot")) +
          sp("sldNum", para("7")) + sp("hdr", para("h")) + sp("sldImg", para("img")) + table +
          "<mc:AlternateContent xmlns:mc=\"urn:mc\"><mc:Choice>" + sp("", para("chosen"), false) +
          "</mc:Choice><mc:Fallback>" + sp("", para("fallback"), false) +
          "</mc:Fallback></mc:AlternateContent>",
      " show=\"0\"");
  // Body placeholders supply the notes, the one inside a group included; the image and number
  // placeholders do not.
  std::string notes =
      std::string("<p:notes ") + kNS + "><p:cSld><p:spTree>" + sp("sldImg", para("image")) +
      sp("body", para("first note") + para("second note")) + sp("sldNum", para("3")) +
      "<p:grpSp>" + sp("body", para("grouped")) + "</p:grpSp></p:spTree></p:cSld></p:notes>";
  // Notes of blanks alone must not produce a notes heading.
  std::string emptyNotes = std::string("<p:notes ") + kNS + "><p:cSld><p:spTree>" +
                           sp("body", para(" ")) + "</p:spTree></p:cSld></p:notes>";
  Deck d;
  // The third slide has no shapes and an explicit show="1": it keeps its heading and gets no
  // hidden mark.
  d.slides = {s1, slide(sp("", para("plain"))), slide("", " show=\"1\"")};
  d.order = {1, 2, 3};
  // Notes that do not parse cost slide 3 its notes, but do not fail the read.
  d.notes = {{1, notes}, {2, emptyNotes}, {3, "<broken"}};
  auto t = readPptx(makeDeck(tmp, "shapes.pptx", d), "");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(*t,
            "共 3 页\n\n"
            "## 第 1 页：Big title（已隐藏）\n\n"
            "Second\n"
            "- top\n"
            "    - deep\n"
            "sub\n"
            "box\n"
            "\n"
            "| H1 | H\\|2 |\n| --- | --- |\n| a<br>b |  |\n"
            "\n"
            "chosen\n"
            "\n备注：\nfirst note\nsecond note\ngrouped\n"
            "\n## 第 2 页\n\n- plain\n"
            "\n## 第 3 页\n");
}

TEST(ReadPptx, NotesInTextBoxesAndStrictDecks) {
  TempDir tmp;
  auto notes = [](const std::string& shapes) {
    return std::string("<p:notes ") + kNS + "><p:cSld><p:spTree>" + shapes +
           "</p:spTree></p:cSld></p:notes>";
  };
  // Without a body placeholder the text boxes hold the notes; beside one
  // they are not notes.
  Deck d;
  d.slides = {titled("one"), titled("two")};
  d.notes = {{1, notes(sp("sldImg", para("image")) + sp("", para("box note") + para("line 2"), false) +
                       "<p:grpSp>" + sp("", para("grouped box"), false) + "</p:grpSp>" +
                       sp("sldNum", para("1")))},
             {2, notes(sp("body", para("body note")) + sp("", para("stray box"), false))}};
  // Wanted from both forms of the deck. "stray box" is absent because slide 2 has a body
  // placeholder.
  std::string want =
      "共 2 页\n\n## 第 1 页：one\n\n备注：\nbox note\nline 2\ngrouped box\n"
      "\n## 第 2 页：two\n\n备注：\nbody note\n";
  auto t = readPptx(makeDeck(tmp, "boxes.pptx", d), "");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(*t, want);
  // The same deck in Strict form, slides found by their relationships.
  d.strict = true;
  auto strict = readPptx(makeDeck(tmp, "strict.pptx", d), "");
  ASSERT_TRUE(strict.ok()) << strict.error().Message();
  EXPECT_EQ(*strict, want);
}

TEST(ReadPptx, OutputBudget) {
  TempDir tmp;
  Deck d;
  std::string chunk(9000, 'x');
  for (int i = 1; i <= 5; i++) d.slides.push_back(slide(sp("", para(chunk))));
  // Three slides of 9000 characters fit, about 27000 in all; the 40000 of slide 4 would bring it
  // to 67000. The output then ends before slide 4 instead of cutting into it, and the note names
  // the range to go on with.
  d.slides[3] = slide(sp("", para(std::string(40000, 'y'))));
  auto t = readPptx(makeDeck(tmp, "big.pptx", d), "1-5");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(str::HasSuffix(*t, "\n\n[内容已截断：只返回到第 3 页；用 slides=4-5 接着读]"));
  EXPECT_NE(t->find("## 第 3 页"), std::string::npos);
  EXPECT_EQ(t->find("## 第 4 页"), std::string::npos);
  Deck one;
  // One slide that is over the bound by itself leaves no earlier page to stop at, so its text is
  // cut and the note gives no range to continue.
  one.slides = {slide(sp("", para(std::string(70000, 'z'))))};
  auto single = readPptx(makeDeck(tmp, "one.pptx", one), "");
  ASSERT_TRUE(single.ok());
  EXPECT_TRUE(str::HasSuffix(*single, "[内容已截断：单页内容过长；可以缩小 slides 范围逐页读]"));
  // The 200 bytes of slack leave room for the truncation note beyond the clipped text.
  EXPECT_LE(single->size(), kOfficeClipBytes + 200);
}

class WritePptxTest : public tools::testing::WorkspaceTest {
 protected:
  // Hands raw JSON straight to the handler, so the refusals tested below come from the handler and
  // its own checks.
  tools::ToolOutput call(const std::string& args) {
    return writePptxTool().Handler(Context::Background(), args, env);
  }
};

TEST_F(WritePptxTest, PackagesAndRoundTrip) {
  // The raw string leaves \t and \n to the JSON parser. The slides cover a cover page with
  // indented bullets, a body with the indents and list markers the writer knows, and a page with a
  // blank title and one empty bullet.
  auto out = call(R"j({"path":"d.pptx","title":"Deck & co","slides":[
      {"title":"Cover <1>","bullets":["  - sub line","\tx"],"layout":"title"},
      {"title":"Body","bullets":["top","  - one","\tTwo","            deep","a\nb","* star",
                                 "• dot","· mid"],"notes":"n1\n\nn3"},
      {"title":"   ","bullets":[""]}]})j");
  ASSERT_FALSE(out.error) << out.error.Message();
  auto pkg = openPackage(ws + "/d.pptx");
  ASSERT_TRUE(pkg.ok());
  EXPECT_EQ(out.text, "已写入 d.pptx（3 页，" + std::to_string(Get(ws + "/d.pptx").size()) +
                          " 字节）");
  auto names = pkg->entryNames();
  // 14 fixed parts, two for each of the three slides and two docProps parts make 22; the one slide
  // with notes adds a second theme, the notes master and the notes slide, the last two with their
  // relationships.
  EXPECT_EQ(names.size(), 27u);
  EXPECT_EQ(names.front(), "[Content_Types].xml");
  EXPECT_EQ(names.back(), "docProps/app.xml");
  // Index 14 is the first entry behind the fixed parts, where the notes parts begin.
  EXPECT_EQ(names[14], "ppt/theme/theme2.xml");
  std::string pres = *pkg->read("ppt/presentation.xml");
  // With three slides, ids 2 to 4 are the slides, 5 is the theme and 9 the notes master.
  EXPECT_NE(pres.find("<p:notesMasterIdLst><p:notesMasterId r:id=\"rId9\"/>"), std::string::npos);
  EXPECT_NE(pres.find("<p:sldId id=\"256\" r:id=\"rId2\"/><p:sldId id=\"257\" r:id=\"rId3\"/>"),
            std::string::npos);
  std::string rels = *pkg->read("ppt/_rels/presentation.xml.rels");
  EXPECT_NE(rels.find("Id=\"rId5\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                      "relationships/theme\""),
            std::string::npos);
  std::string body = *pkg->read("ppt/slides/slide2.xml");
  EXPECT_NE(body.find("<a:p><a:pPr lvl=\"1\"/><a:r><a:rPr lang=\"zh-CN\" altLang=\"en-US\" "
                      "dirty=\"0\"/><a:t>one</a:t></a:r>"),
            std::string::npos);
  EXPECT_NE(body.find("<a:pPr lvl=\"2\"/><a:r><a:rPr lang=\"zh-CN\" altLang=\"en-US\" "
                      "dirty=\"0\"/><a:t>Two</a:t>"),
            std::string::npos);
  EXPECT_NE(body.find("<a:pPr lvl=\"4\"/><a:r><a:rPr lang=\"zh-CN\" altLang=\"en-US\" "
                      "dirty=\"0\"/><a:t>deep</a:t>"),
            std::string::npos);
  // A newline inside a bullet stays in the same paragraph as a line break, so it does not start a
  // new bullet.
  EXPECT_NE(body.find("<a:t>a</a:t></a:r><a:br><a:rPr lang=\"zh-CN\" altLang=\"en-US\"/></a:br>"
                      "<a:r><a:rPr lang=\"zh-CN\" altLang=\"en-US\" dirty=\"0\"/><a:t>b</a:t>"),
            std::string::npos);
  std::string cover = *pkg->read("ppt/slides/slide1.xml");
  // The cover's bullets were indented, but subtitle lines carry no level.
  EXPECT_EQ(cover.find("lvl="), std::string::npos);
  EXPECT_NE(cover.find("<a:t>Cover &lt;1&gt;</a:t>"), std::string::npos);
  EXPECT_NE(cover.find("type=\"ctrTitle\""), std::string::npos);
  EXPECT_NE(cover.find("<p:ph type=\"subTitle\" idx=\"1\"/>"), std::string::npos);
  std::string blank = *pkg->read("ppt/slides/slide3.xml");
  EXPECT_EQ(blank.find("标题 1"), std::string::npos);
  // A list holding one empty string is not an empty list: the body shape is written, with one
  // empty paragraph.
  EXPECT_NE(blank.find("<p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:endParaRPr"), std::string::npos);
  std::string notes = *pkg->read("ppt/notesSlides/notesSlide2.xml");
  // The blank line between n1 and n3 has its own empty paragraph in the file; the reader skips it
  // below.
  EXPECT_NE(notes.find("<a:t>n1</a:t></a:r><a:endParaRPr lang=\"zh-CN\" altLang=\"en-US\" "
                       "dirty=\"0\"/></a:p><a:p><a:endParaRPr"),
            std::string::npos);
  EXPECT_NE(pkg->read("docProps/core.xml")->find("<dc:title>Deck &amp; co</dc:title>"),
            std::string::npos);
  EXPECT_NE(pkg->read("docProps/app.xml")->find("<Slides>3</Slides>"), std::string::npos);
  EXPECT_EQ(*pkg->read("ppt/slides/_rels/slide1.xml.rels"),
            relsXML({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"}}));
  // Our reader reads it back.
  auto text = readPptx(ws + "/d.pptx", "");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text,
            "共 3 页\n\n## 第 1 页：Cover <1>\n\nsub line\nx\n"
            "\n## 第 2 页：Body\n\n- top\n  - one\n    - Two\n        - deep\n- a\nb\n- star\n- "
            "dot\n- mid\n\n备注：\nn1\nn3\n"
            "\n## 第 3 页\n");

  // Three slides without notes: 22 entries, no notes master.
  ASSERT_FALSE(call(R"j({"path":"p.pptx","slides":[{"title":"a"},{"notes":"  "},{}]})j").error);
  auto plain = openPackage(ws + "/p.pptx");
  EXPECT_EQ(plain->entryNames().size(), 22u);
  // The second slide's notes are two spaces, which count as no notes.
  EXPECT_FALSE(plain->has("ppt/notesMasters/notesMaster1.xml"));
  EXPECT_FALSE(plain->has("ppt/theme/theme2.xml"));
}

TEST_F(WritePptxTest, Refusals) {
  // Layout names are compared exactly, so "Title" is refused, and the page in the message counts
  // from 1.
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {R"j({"path":"d.ppt","slides":[{}]})j", "文件扩展名必须是 .pptx，当前是 \".ppt\""},
      {R"j({"path":"d.pptx","slides":[]})j", "slides 不能为空"},
      {R"j({"path":"d.pptx","slides":[{},{"layout":"Title"}]})j",
       "第 2 页的 layout 只能是 content 或 title，收到 \"Title\""},
  };
  for (const auto& c : cases) {
    auto out = call(c.args);
    ASSERT_TRUE(out.error) << c.args;
    EXPECT_EQ(out.error.Message(), c.want);
  }
  // The refused calls for d.pptx must leave no file behind.
  EXPECT_FALSE(tools::testing::Exists(ws + "/d.pptx"));
  EXPECT_FALSE(call(R"j({"path":"D.PPTX","slides":[{"layout":"content"}]})j").error);
}

// Decks made by other writers (see testdata/make_pptx_fixtures.sh).
TEST(ReadPptx, OtherWriters) {
  // pptxgenjs writes text boxes, not placeholders: no title heading.
  auto js = readPptx(testing::testdata("pptxgenjs.pptx"), "");
  ASSERT_TRUE(js.ok()) << js.error().Message();
  // A table is followed by a blank line of its own, so a deck that ends in a table ends in two
  // newlines.
  EXPECT_EQ(*js,
            "共 2 页\n\n## 第 1 页\n\nQuarterly review\nRevenue up\nCosts flat\n\n备注：\nSpeak "
            "slowly\n\n## 第 2 页\n\nNumbers\n\n| Region | Sales |\n| --- | --- |\n| North | 12 "
            "|\n\n");
  auto lo = readPptx(testing::testdata("libreoffice.pptx"), "");
  ASSERT_TRUE(lo.ok()) << lo.error().Message();
  // Looks for pieces and not the whole text; the full output is printed when one is missing.
  EXPECT_NE(lo->find("## 第 1 页：Impress title\n\n- First point\n  - Second point\n"),
            std::string::npos)
      << *lo;
  EXPECT_NE(lo->find("备注：\nImpress notes"), std::string::npos) << *lo;
  EXPECT_NE(lo->find("## 第 2 页：Second slide"), std::string::npos) << *lo;
}

}  // namespace
}  // namespace norvel::office

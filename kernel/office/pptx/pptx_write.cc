/*
 * Turns the JSON arguments of the write_pptx tool into a complete .pptx package. The handler
 * checks the arguments and copies them into slide specs, buildPptx assembles the package in
 * memory, and after that approval is asked for and the file written. Parts are XML strings put
 * together from fixed fragments; slide titles, bullets and notes go through pptxRuns, which
 * escapes them. The master, layouts and theme do not depend on the input and are built once. Names
 * and relationship ids are computed from slide numbers in several places of buildPptx, which have
 * to agree.
 */
#include "office/pptx/pptx_write.h"

#include <algorithm>

#include "base/json_record.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "office/docx/docx.h"
#include "office/kind.h"
#include "office/writer.h"
#include "office/xml.h"
#include "tools/env.h"
#include "tools/sinks.h"

namespace norvel::office {

namespace {

// Has to be the very first text of a part, since XML allows nothing ahead of the declaration.
constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Declared on the root elements below; the shape and paragraph fragments use the a, r and p
// prefixes without declaring them.
constexpr std::string_view kNS =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
// Opens a shape tree, which must begin with the properties of its own group. It takes shape id 1,
// so the shapes that follow start at 2.
constexpr std::string_view kGroup =
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
    "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" "
    "y=\"0\"/><a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr>";
// Formatting of the paragraph mark. It has to be the last child of a:p, so it is appended after
// the runs.
constexpr std::string_view kEndPara = "<a:endParaRPr lang=\"zh-CN\" altLang=\"en-US\" dirty=\"0\"/>";
// Keeps the master's colour mapping for a slide, layout or notes page; its place is behind p:cSld.
constexpr std::string_view kClrMapOvr = "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>";
// Maps the names used in shapes, such as tx1 and bg1, to theme colours such as dk1 and lt1. Both
// the slide master and the notes master carry it.
constexpr std::string_view kClrMap =
    "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" "
    "accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" "
    "accent6=\"accent6\" hlink=\"hlink\" folHlink=\"folHlink\"/>";
// The +mn- names point at the theme's minor fonts, so text follows the theme; the title style in
// the master uses the major ones, +mj-.
constexpr std::string_view kRunFonts =
    "<a:solidFill><a:schemeClr val=\"tx1\"/></a:solidFill><a:latin typeface=\"+mn-lt\"/><a:ea "
    "typeface=\"+mn-ea\"/><a:cs typeface=\"+mn-cs\"/>";
// Hint texts of the empty title and body placeholders in the master and layouts; slides do not
// contain them.
constexpr std::string_view kPrompt = "单击此处编辑母版标题样式";
constexpr std::string_view kBodyPrompt = "编辑母版文本样式";

// Gives the inside of a paragraph, without a:p around it. "a\nb" becomes a run, a break and a run;
// an empty text gives an empty string.
std::string pptxRuns(std::string_view text) {
  std::string out;
  auto lines = str::Split(text, "\n");
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += "<a:br><a:rPr lang=\"zh-CN\" altLang=\"en-US\"/></a:br>";
    // Comes after the break was added, so an empty line loses its run but not its break: "a\n\nb"
    // keeps two breaks.
    if (lines[i].empty()) continue;
    // The one place where text from the caller is escaped in slide and notes bodies.
    out += "<a:r><a:rPr lang=\"zh-CN\" altLang=\"en-US\" dirty=\"0\"/><a:t>" + xmlEscape(lines[i]) +
           "</a:t></a:r>";
  }
  return out;
}

// A placeholder without geometry: the empty p:spPr makes it take position and size from the
// matching placeholder further up. name and ph are inserted as raw XML, and paragraphs needs at
// least one a:p, because a text body without one is invalid.
std::string pptxShape(int id, std::string_view name, std::string_view ph,
                      std::string_view paragraphs) {
  std::string s = "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"";
  s.append(name);
  s += "\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr>";
  s.append(ph);
  s += "</p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>";
  s.append(paragraphs);
  s += "</p:txBody></p:sp>";
  return s;
}

// A placeholder with its own geometry, for the masters and the cover layout. Measures are in EMU,
// 914400 to the inch, so a width of 10515600 is 11.5 inches. level1 is raw XML for the list style
// and may be empty; name, ph and prompt are not escaped either, so pass fixed text.
std::string pptxPlaceholder(int id, std::string_view name, std::string_view ph, long long x,
                            long long y, long long w, long long h, std::string_view anchor,
                            std::string_view level1, std::string_view prompt) {
  std::string s = "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"";
  s.append(name);
  s += "\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr>";
  s.append(ph);
  s += "</p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"" + std::to_string(x) + "\" y=\"" +
       std::to_string(y) + "\"/><a:ext cx=\"" + std::to_string(w) + "\" cy=\"" + std::to_string(h) +
       "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody>"
       "<a:bodyPr vert=\"horz\" lIns=\"91440\" tIns=\"45720\" rIns=\"91440\" bIns=\"45720\" "
       "rtlCol=\"0\" anchor=\"";
  s.append(anchor);
  s += "\"><a:normAutofit/></a:bodyPr><a:lstStyle>";
  s.append(level1);
  s += "</a:lstStyle><a:p><a:r><a:rPr lang=\"zh-CN\" altLang=\"en-US\"/><a:t>";
  s.append(prompt);
  s += "</a:t></a:r><a:endParaRPr lang=\"zh-CN\" altLang=\"en-US\"/></a:p></p:txBody></p:sp>";
  return s;
}

// Style of one bullet level. level counts from 0 but the element names from 1: level 0 gives
// lvl1pPr with a margin of 228600, level 4 gives lvl5pPr with 228600 + 4 * 457200 = 2057400. The
// negative indent hangs the bullet to the left of the text. size is in hundredths of a point.
std::string pptxBodyLevel(int level, int size) {
  std::string n = std::to_string(level + 1);
  return "<a:lvl" + n + "pPr marL=\"" + std::to_string(228600 + level * 457200) +
         "\" indent=\"-228600\" algn=\"l\" defTabSz=\"914400\" rtl=\"0\" eaLnBrk=\"1\" "
         "latinLnBrk=\"0\" hangingPunct=\"1\"><a:lnSpc><a:spcPct val=\"90000\"/></a:lnSpc>"
         "<a:spcBef><a:spcPts val=\"" +
         std::string(level == 0 ? "1000" : "500") +
         "\"/></a:spcBef><a:buFont typeface=\"Arial\" panose=\"020B0604020202020204\" "
         "pitchFamily=\"34\" charset=\"0\"/><a:buChar char=\"•\"/><a:defRPr sz=\"" +
         std::to_string(size) + "\" kern=\"1200\">" + std::string(kRunFonts) + "</a:defRPr></a:lvl" +
         n + "pPr>";
}

// Wraps a hint text for placeholders made with pptxShape, which expects finished paragraphs;
// pptxPlaceholder builds its own.
std::string promptParagraph(std::string_view prompt) {
  return "<a:p>" + pptxRuns(prompt) + std::string(kEndPara) + "</a:p>";
}

// XML of the parts that are the same in each deck. buildPptx stores theme a second time when there
// are notes.
struct Templates {
  std::string master, layout1, layout2, notesMaster, theme;
};

Templates buildTemplates() {
  Templates t;
  std::string decl(kDecl), ns(kNS), group(kGroup);
  std::string bg = "<p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/></p:bgRef></p:bg>";
  std::string body;
  // From 28 down to 18 points, one size for each of the five levels. pptxBulletParagraphs caps at
  // the same depth, so a change here needs one there.
  const int sizes[] = {2800, 2400, 2000, 1800, 1800};
  for (int l = 0; l < 5; l++) body += pptxBodyLevel(l, sizes[l]);
  // rId1 and rId2 in the layout list must match the master's relationship part in buildPptx. The
  // two layout ids follow the master's own id, 2147483648, in presentation.xml, because masters
  // and layouts share one range of unique ids.
  t.master =
      decl + "<p:sldMaster " + ns + "><p:cSld>" + bg + "<p:spTree>" + group +
      pptxPlaceholder(2, "标题占位符 1", "<p:ph type=\"title\"/>", 838200, 365125, 10515600,
                      1325563, "ctr", "", kPrompt) +
      pptxPlaceholder(3, "文本占位符 2", "<p:ph type=\"body\" idx=\"1\"/>", 838200, 1825625,
                      10515600, 4351338, "t", "", kBodyPrompt) +
      "</p:spTree></p:cSld>" + std::string(kClrMap) +
      "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/><p:sldLayoutId "
      "id=\"2147483650\" r:id=\"rId2\"/></p:sldLayoutIdLst><p:txStyles><p:titleStyle><a:lvl1pPr "
      "algn=\"l\" defTabSz=\"914400\" rtl=\"0\" eaLnBrk=\"1\" latinLnBrk=\"0\" "
      "hangingPunct=\"1\"><a:lnSpc><a:spcPct val=\"90000\"/></a:lnSpc><a:spcBef><a:spcPct "
      "val=\"0\"/></a:spcBef><a:buNone/><a:defRPr sz=\"4400\" kern=\"1200\"><a:solidFill>"
      "<a:schemeClr val=\"tx1\"/></a:solidFill><a:latin typeface=\"+mj-lt\"/><a:ea "
      "typeface=\"+mj-ea\"/><a:cs typeface=\"+mj-cs\"/></a:defRPr></a:lvl1pPr></p:titleStyle>"
      "<p:bodyStyle>" +
      body +
      "</p:bodyStyle><p:otherStyle><a:defPPr><a:defRPr lang=\"zh-CN\"/></a:defPPr><a:lvl1pPr "
      "marL=\"0\" algn=\"l\" defTabSz=\"914400\" rtl=\"0\" eaLnBrk=\"1\" latinLnBrk=\"0\" "
      "hangingPunct=\"1\"><a:defRPr sz=\"1800\" kern=\"1200\">" +
      std::string(kRunFonts) + "</a:defRPr></a:lvl1pPr></p:otherStyle></p:txStyles></p:sldMaster>";
  // The cover. Its ctrTitle and subTitle placeholders are the ones pptxSlideXML names for layout
  // "title". The subtitle style turns off the bullet and the margin inherited from the master, so
  // cover bullets show as plain centred lines.
  t.layout1 =
      decl + "<p:sldLayout " + ns +
      " type=\"title\" preserve=\"1\"><p:cSld name=\"标题幻灯片\"><p:spTree>" + group +
      pptxPlaceholder(2, "标题 1", "<p:ph type=\"ctrTitle\"/>", 1524000, 1122363, 9144000, 2387600,
                      "b", "<a:lvl1pPr algn=\"ctr\"><a:defRPr sz=\"6000\"/></a:lvl1pPr>", kPrompt) +
      pptxPlaceholder(3, "副标题 2", "<p:ph type=\"subTitle\" idx=\"1\"/>", 1524000, 3602038,
                      9144000, 1655762, "t",
                      "<a:lvl1pPr marL=\"0\" indent=\"0\" algn=\"ctr\"><a:buNone/><a:defRPr "
                      "sz=\"2400\"/></a:lvl1pPr>",
                      "单击此处编辑母版副标题样式") +
      "</p:spTree></p:cSld>" + std::string(kClrMapOvr) + "</p:sldLayout>";
  // The default page. Its placeholders have no geometry and inherit it from the master's title and
  // body; a slide's body finds its counterpart through idx 1.
  t.layout2 = decl + "<p:sldLayout " + ns +
              " type=\"obj\" preserve=\"1\"><p:cSld name=\"标题和内容\"><p:spTree>" + group +
              pptxShape(2, "标题 1", "<p:ph type=\"title\"/>", promptParagraph(kPrompt)) +
              pptxShape(3, "内容占位符 2", "<p:ph idx=\"1\"/>", promptParagraph(kBodyPrompt)) +
              "</p:spTree></p:cSld>" + std::string(kClrMapOvr) + "</p:sldLayout>";
  // The slide image is written out by hand since it has no text body, which both shape helpers
  // would add. It is 16:9 like the slides and centred: 685800 + 5486400 leaves 685800 of the page
  // width 6858000.
  t.notesMaster =
      decl + "<p:notesMaster " + ns + "><p:cSld>" + bg + "<p:spTree>" + group +
      "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"幻灯片图像占位符 1\"/><p:cNvSpPr><a:spLocks "
      "noGrp=\"1\" noRot=\"1\" noChangeAspect=\"1\"/></p:cNvSpPr><p:nvPr><p:ph type=\"sldImg\" "
      "idx=\"2\"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"685800\" y=\"1143000\"/><a:ext "
      "cx=\"5486400\" cy=\"3086100\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>"
      "<a:noFill/><a:ln w=\"12700\"><a:solidFill><a:prstClr val=\"black\"/></a:solidFill></a:ln>"
      "</p:spPr></p:sp>" +
      pptxPlaceholder(3, "备注占位符 2", "<p:ph type=\"body\" sz=\"quarter\" idx=\"3\"/>", 685800,
                      4400550, 5486400, 3600450, "t", "", kBodyPrompt) +
      "</p:spTree></p:cSld>" + std::string(kClrMap) +
      "<p:notesStyle><a:lvl1pPr marL=\"0\" algn=\"l\" defTabSz=\"914400\" rtl=\"0\" "
      "eaLnBrk=\"1\" latinLnBrk=\"0\" hangingPunct=\"1\"><a:defRPr sz=\"1200\" kern=\"1200\">" +
      std::string(kRunFonts) + "</a:defRPr></a:lvl1pPr></p:notesStyle></p:notesMaster>";
  // el names both the opening and the closing tag, so it must be a bare element name of the colour
  // scheme.
  auto srgb = [](const char* el, const char* v) {
    return std::string("<a:") + el + "><a:srgbClr val=\"" + v + "\"/></a:" + el + ">";
  };
  // The format lists of a theme need at least three entries, hence three fills, three lines and
  // three effects. phClr stands for the colour of the shape that refers to the style. The same
  // fills serve shapes and backgrounds.
  std::string fills =
      "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill><a:solidFill><a:schemeClr "
      "val=\"phClr\"><a:tint val=\"50000\"/></a:schemeClr></a:solidFill><a:solidFill><a:schemeClr "
      "val=\"phClr\"><a:shade val=\"80000\"/></a:schemeClr></a:solidFill>";
  std::string lines;
  // Widths in EMU at 12700 to the point: a half, one and one and a half points.
  for (const char* w : {"6350", "12700", "19050"}) {
    lines += std::string("<a:ln w=\"") + w +
             "\" cap=\"flat\" cmpd=\"sng\" algn=\"ctr\"><a:solidFill><a:schemeClr "
             "val=\"phClr\"/></a:solidFill><a:prstDash val=\"solid\"/><a:miter "
             "lim=\"800000\"/></a:ln>";
  }
  // Declares just the a prefix, the only one a theme uses here. The colour slots have to include
  // the names that kClrMap maps to.
  t.theme =
      decl +
      "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"Office "
      "主题\"><a:themeElements><a:clrScheme name=\"Office\"><a:dk1><a:sysClr val=\"windowText\" "
      "lastClr=\"000000\"/></a:dk1><a:lt1><a:sysClr val=\"window\" lastClr=\"FFFFFF\"/></a:lt1>" +
      srgb("dk2", "44546A") + srgb("lt2", "E7E6E6") + srgb("accent1", "4472C4") +
      srgb("accent2", "ED7D31") + srgb("accent3", "A5A5A5") + srgb("accent4", "FFC000") +
      srgb("accent5", "5B9BD5") + srgb("accent6", "70AD47") + srgb("hlink", "0563C1") +
      srgb("folHlink", "954F72") +
      "</a:clrScheme><a:fontScheme name=\"Office\"><a:majorFont><a:latin typeface=\"Calibri "
      "Light\"/><a:ea typeface=\"等线 Light\"/><a:cs typeface=\"\"/><a:font script=\"Hans\" "
      "typeface=\"等线 Light\"/></a:majorFont><a:minorFont><a:latin typeface=\"Calibri\"/><a:ea "
      "typeface=\"等线\"/><a:cs typeface=\"\"/><a:font script=\"Hans\" "
      "typeface=\"等线\"/></a:minorFont></a:fontScheme><a:fmtScheme "
      "name=\"Office\"><a:fillStyleLst>" +
      fills + "</a:fillStyleLst><a:lnStyleLst>" + lines +
      "</a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle>"
      "<a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle>"
      "</a:effectStyleLst><a:bgFillStyleLst>" +
      fills +
      "</a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/>"
      "<a:extraClrSchemeLst/></a:theme>";
  return t;
}

// Built on the first call and shared by later ones; the language makes the initialisation of a
// local static run once even with several threads.
const Templates& templates() {
  static const Templates t = buildTemplates();
  return t;
}

// One entry of the slides array. Fields may be missing and stay empty then; an empty layout means
// the content page.
struct slideArg {
  std::string title;
  std::vector<std::string> bullets;
  std::string notes;
  std::string layout;
  NORVEL_JSON_FIELDS(json::Field("title", &slideArg::title),
                     json::Field("bullets", &slideArg::bullets),
                     json::Field("notes", &slideArg::notes),
                     json::Field("layout", &slideArg::layout))
};

// The title here goes to the document properties; it is not shown on a slide.
struct writePptxArgs {
  std::string path;
  std::string title;
  std::vector<slideArg> slides;
  NORVEL_JSON_FIELDS(json::Field("path", &writePptxArgs::path),
                     json::Field("title", &writePptxArgs::title),
                     json::Field("slides", &writePptxArgs::slides))
};

// Decides whether a slide gets a notes part. The content types, the relationships and the parts
// all ask this function, so they cannot disagree on blank notes.
bool hasNotes(const pptxSlideSpec& s) { return !str::TrimSpace(s.notes).empty(); }

// The order matters: arguments are checked first, then the package is built, then approval is
// asked for, then the file is written. A return on the way leaves the target untouched.
tools::ToolOutput writePptxHandler(const Context& ctx, std::string_view raw, tools::Env& env) {
  writePptxArgs a;
  if (Error e = tools::decodeArgs(raw, a)) return e;
  if (Error e = requireExt(a.path, {".pptx"})) return e;
  if (a.slides.empty()) return i18n::E("slides 不能为空");
  std::vector<pptxSlideSpec> slides;
  for (size_t i = 0; i < a.slides.size(); i++) {
    const auto& s = a.slides[i];
    // Compared exactly, so "Title" is refused. An empty layout passes and ends up as a content
    // page, since the code below tests for "title" alone.
    if (!s.layout.empty() && s.layout != "content" && s.layout != "title") {
      return i18n::E("第 {n} 页的 layout 只能是 content 或 title，收到 {layout}",
                     {"n", i + 1, "layout", str::Quote(s.layout)});
    }
    slides.push_back({s.title, s.bullets, s.notes, s.layout});
  }
  // Built ahead of the approval, so a deck that cannot be packed fails without asking first.
  auto bytes = buildPptx(slides, a.title);
  if (!bytes.ok()) return bytes.error();
  // Writing goes to the target returned here, while a.path, as the caller gave it, is kept for
  // Produce and the reply.
  auto target = approveOfficeWrite(ctx, env, a.path, i18n::D("写入 PPT 演示文稿"));
  if (!target.ok()) return target.error();
  if (Error e = writeFileAtomic(*target, *bytes)) return e;
  // Reached after a successful write, so a failed one is not recorded as output.
  tools::Produce(ctx, a.path);
  return i18n::D("已写入 {path}（{slides} 页，{bytes} 字节）",
                 {"path", a.path, "slides", slides.size(), "bytes", bytes->size()});
}

}  // namespace

// Makes one paragraph per bullet, with the level taken from its leading spaces and tabs. With
// levels false, as for a cover, the indent is still stripped but no level is written.
std::string pptxBulletParagraphs(const std::vector<std::string>& bullets, bool levels) {
  std::string out;
  for (const auto& b : bullets) {
    size_t i = 0;
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t')) i++;
    // Levels above 4 are cut to 4, the deepest one the master's body style defines.
    int level = std::min(indentLevel(std::string_view(b).substr(0, i)), 4);
    std::string_view rest = std::string_view(b).substr(i);
    // Strips at most one marker, since the slide style draws its own bullet: "- - x" leaves "- x".
    // The space belongs to the marker, so "-5" stays whole. The last two markers take more than
    // two bytes, hence marker.size().
    for (std::string_view marker : {"- ", "* ", "• ", "· "}) {
      if (str::HasPrefix(rest, marker)) {
        rest.remove_prefix(marker.size());
        break;
      }
    }
    out += "<a:p>";
    // Level 0 is the default of the format and needs no attribute.
    if (levels && level > 0) out += "<a:pPr lvl=\"" + std::to_string(level) + "\"/>";
    // An empty bullet gives no runs here, but the paragraph around it remains and keeps the body
    // valid.
    out += pptxRuns(str::TrimSpace(rest));
    out += kEndPara;
    out += "</a:p>";
  }
  return out;
}

// The layout argument picks the placeholder types only. The link to the layout part is made in
// buildPptx with the same test against "title", and the two have to match for the placeholders to
// inherit their place.
std::string pptxSlideXML(std::string_view title, const std::vector<std::string>& bullets,
                         std::string_view layout) {
  bool cover = layout == "title";
  std::string s(kDecl);
  s += "<p:sld ";
  s += kNS;
  s += "><p:cSld><p:spTree>";
  s += kGroup;
  // A blank title writes no title shape at all. The body keeps shape id 3 either way.
  if (!str::TrimSpace(title).empty()) {
    s += pptxShape(2, "标题 1", cover ? "<p:ph type=\"ctrTitle\"/>" : "<p:ph type=\"title\"/>",
                   "<a:p>" + pptxRuns(str::TrimSpace(title)) + std::string(kEndPara) + "</a:p>");
  }
  // Looks at the list, not at its texts: {""} still gives a body shape with one empty paragraph,
  // while an empty list would leave the text body without a paragraph, which is invalid.
  if (!bullets.empty()) {
    s += pptxShape(3, "内容占位符 2",
                   cover ? "<p:ph type=\"subTitle\" idx=\"1\"/>" : "<p:ph idx=\"1\"/>",
                   pptxBulletParagraphs(bullets, !cover));
  }
  s += "</p:spTree></p:cSld>";
  s += kClrMapOvr;
  s += "</p:sld>";
  return s;
}

// Each line of the notes becomes a paragraph of its own, unlike a newline in a bullet, which
// becomes a break. "n1\n\nn3" gives three paragraphs, the middle one empty.
std::string pptxNotesSlideXML(std::string_view notes) {
  // Without this a carriage return would stay at the end of each line that came with "\r\n".
  std::string text = str::ReplaceAll(str::TrimSpace(notes), "\r\n", "\n");
  std::string paras;
  for (const auto& line : str::Split(text, "\n")) {
    paras += "<a:p>" + pptxRuns(line) + std::string(kEndPara) + "</a:p>";
  }
  std::string s(kDecl);
  s += "<p:notes ";
  s += kNS;
  s += "><p:cSld><p:spTree>";
  s += kGroup;
  // Shows the slide's picture above the notes. Like the body shape it has no geometry and takes it
  // from the notes master.
  s += "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"幻灯片图像占位符 1\"/><p:cNvSpPr><a:spLocks "
       "noGrp=\"1\" noRot=\"1\" noChangeAspect=\"1\"/></p:cNvSpPr><p:nvPr><p:ph "
       "type=\"sldImg\"/></p:nvPr></p:nvSpPr><p:spPr/></p:sp>";
  s += pptxShape(3, "备注占位符 2", "<p:ph type=\"body\" idx=\"1\"/>", paras);
  s += "</p:spTree></p:cSld>";
  s += kClrMapOvr;
  s += "</p:notes>";
  return s;
}

// Puts the package together and returns its bytes; nothing is written to disk. An empty slide list
// is not turned away here, the handler does that beforehand.
Result<std::string> buildPptx(const std::vector<pptxSlideSpec>& slides, std::string_view title) {
  const Templates& t = templates();
  size_t n = slides.size();
  // One slide with notes is enough to bring in the notes master and its theme.
  bool notes = std::any_of(slides.begin(), slides.end(), hasNotes);
  const std::string slideCT = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";
  const std::string notesCT =
      "application/vnd.openxmlformats-officedocument.presentationml.notesSlide+xml";
  const std::string themeCT = "application/vnd.openxmlformats-officedocument.theme+xml";
  const std::string layoutCT =
      "application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml";
  // Has to keep step with the parts list further down: a part added there with a type of its own
  // needs its entry here.
  std::vector<ContentOverride> ct = {
      {"ppt/presentation.xml",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"},
      {"ppt/presProps.xml",
       "application/vnd.openxmlformats-officedocument.presentationml.presProps+xml"},
      {"ppt/viewProps.xml",
       "application/vnd.openxmlformats-officedocument.presentationml.viewProps+xml"},
      {"ppt/tableStyles.xml",
       "application/vnd.openxmlformats-officedocument.presentationml.tableStyles+xml"},
      {"ppt/theme/theme1.xml", themeCT},
      {"ppt/slideMasters/slideMaster1.xml",
       "application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"},
      {"ppt/slideLayouts/slideLayout1.xml", layoutCT},
      {"ppt/slideLayouts/slideLayout2.xml", layoutCT},
  };
  if (notes) {
    // The notes master refers to a theme part of its own, so the theme is stored twice.
    ct.emplace_back("ppt/theme/theme2.xml", themeCT);
    ct.emplace_back("ppt/notesMasters/notesMaster1.xml",
                    "application/vnd.openxmlformats-officedocument.presentationml.notesMaster+xml");
  }
  for (size_t k = 1; k <= n; k++) {
    ct.emplace_back("ppt/slides/slide" + std::to_string(k) + ".xml", slideCT);
    if (hasNotes(slides[k - 1])) {
      ct.emplace_back("ppt/notesSlides/notesSlide" + std::to_string(k) + ".xml", notesCT);
    }
  }
  // Ids run in a fixed pattern: rId1 is the master, slide k has k + 1, and the rest follow from n
  // + 2. With three slides that is 2 to 4 for the slides, 5 for the theme and 9 for the notes
  // master.
  std::vector<PartRel> presRels = {{"rId1", "slideMaster", "slideMasters/slideMaster1.xml"}};
  std::string sldIds;
  for (size_t k = 1; k <= n; k++) {
    std::string rid = "rId" + std::to_string(k + 1);
    presRels.push_back({rid, "slide", "slides/slide" + std::to_string(k) + ".xml"});
    // Slide ids must be 256 or more, so the first slide gets 256. The order of this list is the
    // order of the presentation.
    sldIds += "<p:sldId id=\"" + std::to_string(255 + k) + "\" r:id=\"" + rid + "\"/>";
  }
  presRels.push_back({"rId" + std::to_string(n + 2), "theme", "theme/theme1.xml"});
  presRels.push_back({"rId" + std::to_string(n + 3), "presProps", "presProps.xml"});
  presRels.push_back({"rId" + std::to_string(n + 4), "viewProps", "viewProps.xml"});
  presRels.push_back({"rId" + std::to_string(n + 5), "tableStyles", "tableStyles.xml"});
  if (notes) {
    // presentation.xml names the same id, n + 6, below; a relationship added ahead of this one has
    // to change both.
    presRels.push_back({"rId" + std::to_string(n + 6), "notesMaster", "notesMasters/notesMaster1.xml"});
  }
  std::string pres(kDecl);
  pres += "<p:presentation ";
  pres += kNS;
  pres += " saveSubsetFonts=\"1\"><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" "
          "r:id=\"rId1\"/></p:sldMasterIdLst>";
  // The schema fixes the sequence: slide masters, notes master, slides, sizes. The list therefore
  // has to go in at this point.
  if (notes) {
    pres += "<p:notesMasterIdLst><p:notesMasterId r:id=\"rId" + std::to_string(n + 6) +
            "\"/></p:notesMasterIdLst>";
  }
  // 12192000 by 6858000 EMU is 16:9. The master's placeholders are laid out for this width: 838200
  // on both sides plus 10515600 is 12192000.
  pres += "<p:sldIdLst>" + sldIds +
          "</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" "
          "cy=\"9144000\"/><p:defaultTextStyle><a:defPPr><a:defRPr "
          "lang=\"zh-CN\"/></a:defPPr></p:defaultTextStyle></p:presentation>";
  std::string decl(kDecl), ns(kNS);
  // The 14 parts that each deck has, with the content types as the first entry. Relationship
  // targets are relative to the folder of the part they belong to, hence the "../" for masters and
  // layouts.
  std::vector<zipPart> parts = {
      {"[Content_Types].xml", contentTypesXML(ct)},
      {"_rels/.rels", packageRelsXML("ppt/presentation.xml")},
      {"ppt/presentation.xml", pres},
      {"ppt/_rels/presentation.xml.rels", relsXML(presRels)},
      {"ppt/presProps.xml", decl + "<p:presentationPr " + ns + "/>"},
      {"ppt/viewProps.xml",
       decl + "<p:viewPr " + ns + "><p:gridSpacing cx=\"72008\" cy=\"72008\"/></p:viewPr>"},
      {"ppt/tableStyles.xml",
       decl + "<a:tblStyleLst xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
              "def=\"{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}\"/>"},
      {"ppt/theme/theme1.xml", t.theme},
      {"ppt/slideMasters/slideMaster1.xml", t.master},
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
       relsXML({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"},
                {"rId2", "slideLayout", "../slideLayouts/slideLayout2.xml"},
                {"rId3", "theme", "../theme/theme1.xml"}})},
      {"ppt/slideLayouts/slideLayout1.xml", t.layout1},
      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
       relsXML({{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}})},
      {"ppt/slideLayouts/slideLayout2.xml", t.layout2},
      {"ppt/slideLayouts/_rels/slideLayout2.xml.rels",
       relsXML({{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}})},
  };
  if (notes) {
    parts.push_back({"ppt/theme/theme2.xml", t.theme});
    parts.push_back({"ppt/notesMasters/notesMaster1.xml", t.notesMaster});
    parts.push_back({"ppt/notesMasters/_rels/notesMaster1.xml.rels",
                     relsXML({{"rId1", "theme", "../theme/theme2.xml"}})});
  }
  // k counts from 1 and gives a slide, its notes and their relationship parts the same number, so
  // with notes on slide 2 alone the package has notesSlide2 and no notesSlide1.
  for (size_t k = 1; k <= n; k++) {
    const pptxSlideSpec& s = slides[k - 1];
    std::string num = std::to_string(k);
    bool withNotes = hasNotes(s);
    if (withNotes) {
      parts.push_back({"ppt/notesSlides/notesSlide" + num + ".xml", pptxNotesSlideXML(s.notes)});
      // Notes and slide point at each other: rId2 here leads to the slide, and rId2 of the slide
      // leads back. Ids are local to one relationship part, so they may start at rId1 again.
      parts.push_back({"ppt/notesSlides/_rels/notesSlide" + num + ".xml.rels",
                       relsXML({{"rId1", "notesMaster", "../notesMasters/notesMaster1.xml"},
                                {"rId2", "slide", "../slides/slide" + num + ".xml"}})});
    }
    parts.push_back({"ppt/slides/slide" + num + ".xml", pptxSlideXML(s.title, s.bullets, s.layout)});
    // The slide XML mentions none of these ids; layout and notes are found by the type of the
    // relationship.
    std::vector<PartRel> rels = {
        {"rId1", "slideLayout",
         s.layout == "title" ? "../slideLayouts/slideLayout1.xml" : "../slideLayouts/slideLayout2.xml"}};
    if (withNotes) rels.push_back({"rId2", "notesSlide", "../notesSlides/notesSlide" + num + ".xml"});
    parts.push_back({"ppt/slides/_rels/slide" + num + ".xml.rels", relsXML(rels)});
  }
  parts.push_back({"docProps/core.xml", corePropsXML(title)});
  parts.push_back({"docProps/app.xml", appPropsXML("<Slides>" + std::to_string(n) + "</Slides>")});
  auto bytes = buildPackage(parts);
  // Puts the localised context in front of the packing error, so the caller still sees the cause.
  if (!bytes.ok()) return Error::Wrap(i18n::D("打包 pptx 失败") + ": ", bytes.error());
  return bytes;
}

// Describes the tool to its callers and binds it to writePptxHandler. The effect is declared as a
// write.
tools::Tool writePptxTool() {
  const char* description =
      "Create a PowerPoint presentation (.pptx, 16:9); an existing file with the same name is "
      "overwritten. Give each slide a title, a bullet list and optional speaker notes; "
      "layout=title is a cover slide (large title + subtitle, with bullets as subtitle lines); "
      "the default is \"title + bullets\". Indent a bullet with two spaces for the next level. "
      "File-write approval follows the session's approval mode.";
  // Schema of one slide. It lists no required fields, so {} is a valid, empty page. The layout
  // values repeat the ones the handler accepts; a new layout has to be added in both places.
  std::string slideItem =
      "{\"type\":\"object\",\"additionalProperties\":false,\"properties\":{"
      "\"title\":{\"type\":\"string\",\"description\":\"Slide title\"},"
      "\"bullets\":{\"type\":\"array\",\"items\":{\"type\":\"string\"},\"description\":\"Bullet "
      "points, one per item\"},"
      "\"notes\":{\"type\":\"string\",\"description\":\"Speaker notes; may span multiple lines\"},"
      "\"layout\":{\"type\":\"string\",\"enum\":[\"content\",\"title\"],\"description\":\"content: "
      "title + bullets (default); title: cover slide\"}}}";
  // path and slides are required, title is not. minItems states in the schema what the handler
  // checks again for an empty list.
  std::string schemaText = tools::schema(
      {
          {"path", tools::StringProp("Output path with a .pptx extension. Relative paths resolve "
                                     "against the workspace")},
          {"title", tools::StringProp("Title in the document properties; optional")},
          {"slides", "{\"type\":\"array\",\"minItems\":1,\"description\":\"The slides, in "
                     "order\",\"items\":" +
                         slideItem + "}"},
      },
      {"path", "slides"});
  return tools::makeTool("write_pptx", tools::kEffectWrite, description, std::move(schemaText),
                         writePptxHandler);
}

}  // namespace norvel::office

/*
 * Turns Markdown-like text into a complete .docx package in memory. buildDocx lets
 * docxBuilder::render walk the text line by line and append paragraphs and tables to one body
 * string, with inlineRuns handling marks inside a line; it then wraps the body in the document
 * part and packs it with the styles, numbering, settings and property parts. The parts are tied by
 * shared ids: style ids written by render must exist in makeStylesXML, and list ids depend on the
 * count render leaves in numberedLists. Rendering must therefore come before docxNumberingXML.
 */
#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "office/docx/docx.h"
#include "office/writer.h"
#include "office/xml.h"

namespace norvel::office {

namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kRelNS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// The usable width of an A4 page between the margins, in twips.
constexpr int kTableWidth = 8300;
// Levels run from 0 to 8, the nine levels docxNumberingXML defines for each abstract list.
constexpr int kMaxIndentLevel = 8;

// White space as the line patterns see it: tab, line feed, form feed,
// carriage return and blank.
bool isSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpaceChar(s[i])) i++;
  return i;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "#{1,6}" and white space: the number of marks and the text after them.
bool matchHeading(std::string_view line, int* level, std::string_view* text) {
  // The marks must start in the first column, as the line comes in untrimmed. "# a" gives level 1,
  // while "#a", a lone "#" and seven marks are refused. The out parameters are set on a match
  // only.
  size_t k = 0;
  while (k < line.size() && line[k] == '#') k++;
  if (k < 1 || k > 6 || k >= line.size() || !isSpaceChar(line[k])) return false;
  *level = static_cast<int>(k);
  *text = line.substr(skipSpace(line, k));
  return true;
}

// Indentation, one of "-*+", white space, text.
bool matchBullet(std::string_view line, std::string_view* indent, std::string_view* text) {
  // "  - x" gives an indent of two blanks and the text "x". The white space after the mark is
  // required, which keeps "-5" and "**bold**" from becoming list items.
  size_t i = skipSpace(line, 0);
  if (i >= line.size() || (line[i] != '-' && line[i] != '*' && line[i] != '+')) return false;
  if (i + 1 >= line.size() || !isSpaceChar(line[i + 1])) return false;
  *indent = line.substr(0, i);
  *text = line.substr(skipSpace(line, i + 1));
  return true;
}

// Indentation, digits, then "." or ")" with white space, or "、" with
// optional white space; the text.
bool matchNumbered(std::string_view line, std::string_view* indent, std::string_view* text) {
  // "12) x" and "3、x" match, but "3.5 kg" does not, since no white space follows the point. The
  // number itself is not returned: the word processor counts the items.
  size_t i = skipSpace(line, 0);
  size_t d = i;
  while (d < line.size() && isDigit(line[d])) d++;
  if (d == i) return false;
  std::string_view rest = line.substr(d);
  if (!rest.empty() && (rest[0] == '.' || rest[0] == ')')) {
    if (rest.size() < 2 || !isSpaceChar(rest[1])) return false;
    *text = line.substr(skipSpace(line, d + 1));
  } else if (str::HasPrefix(rest, "、")) {
    *text = line.substr(skipSpace(line, d + std::string_view("、").size()));
  } else {
    return false;
  }
  *indent = line.substr(0, i);
  return true;
}

// Indentation, ">", one optional white-space character, text.
bool matchQuote(std::string_view line, std::string_view* text) {
  size_t i = skipSpace(line, 0);
  if (i >= line.size() || line[i] != '>') return false;
  i++;
  if (i < line.size() && isSpaceChar(line[i])) i++;
  *text = line.substr(i);
  return true;
}

bool isSeparatorCell(std::string_view cell) {
  size_t i = skipSpace(cell, 0);
  if (i < cell.size() && cell[i] == ':') i++;
  size_t dashes = i;
  while (i < cell.size() && cell[i] == '-') i++;
  if (i == dashes) return false;
  if (i < cell.size() && cell[i] == ':') i++;
  return skipSpace(cell, i) == cell.size();
}

std::string docxRun(std::string_view text, bool bold, bool italic, bool code) {
  std::string r = "<w:r>";
  // The WordprocessingML schema fixes the order inside w:rPr: fonts, bold, italic, then shading.
  // Keep to it when adding a property.
  if (bold || italic || code) {
    r += "<w:rPr>";
    if (code) r += "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/>";
    if (bold) r += "<w:b/><w:bCs/>";
    if (italic) r += "<w:i/><w:iCs/>";
    if (code) r += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>";
    r += "</w:rPr>";
  }
  r += runTextXML(text, "w");
  r += "</w:r>";
  return r;
}

bool isEscapable(char c) { return c == '*' || c == '_' || c == '`' || c == '\\' || c == '|'; }

std::string inlineRuns(std::string_view text, bool bold) {
  // pending gathers text of one format, and flush turns it into a run with the flags as they
  // stand. Hence flush has to come before a flag changes. "a **b** c" gives the plain run "a ",
  // the bold run "b" and the plain run " c". The bold argument is a base for table headers that
  // the marks cannot switch off.
  std::string out, pending;
  bool on = false, italic = false;
  auto flush = [&] {
    if (pending.empty()) return;
    out += docxRun(pending, bold || on, italic, false);
    pending.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && isEscapable(text[i + 1])) {
      pending += text[i + 1];
      i += 2;
    } else if (c == '`') {
      // The text between backticks goes out as it is, without handling stars or backslashes in it.
      // A backtick with no partner is an ordinary character.
      size_t close = text.find('`', i + 1);
      if (close == std::string_view::npos) {
        pending += c;
        i++;
        continue;
      }
      flush();
      out += docxRun(text.substr(i + 1, close - i - 1), bold || on, italic, true);
      i = close + 1;
    } else if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      // An opening pair counts only if another "**" follows, so "2**3" keeps its stars.
      if (on) {
        flush();
        on = false;
      } else if (text.find("**", i + 2) != std::string_view::npos) {
        flush();
        on = true;
      } else {
        pending += "**";
      }
      i += 2;
    } else if (c == '*') {
      if (italic) {
        flush();
        italic = false;
      } else if (text.find('*', i + 1) != std::string_view::npos) {
        flush();
        italic = true;
      } else {
        pending += c;
      }
      i++;
    } else {
      // Moves on by at least one byte even when ValidLength gives 0, or the loop would never end.
      size_t n = std::max<size_t>(1, utf8::ValidLength(text.substr(i)));
      pending.append(text.substr(i, n));
      i += n;
    }
  }
  flush();
  return out;
}

std::vector<std::string> splitTableRow(std::string_view line) {
  // "| a | b\|c |" gives "a" and "b|c". At least one cell comes back, even for a lone "|", and
  // table() relies on that when it divides by the width.
  std::string_view s = str::TrimSpace(line);
  if (str::HasPrefix(s, "|")) s.remove_prefix(1);
  if (str::HasSuffix(s, "|") && !(s.size() >= 2 && s[s.size() - 2] == '\\')) {
    s.remove_suffix(1);
  }
  std::vector<std::string> cells;
  std::string cur;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '|') {
      cur += '|';
      i++;
    } else if (s[i] == '|') {
      cells.emplace_back(str::TrimSpace(cur));
      cur.clear();
    } else {
      cur += s[i];
    }
  }
  cells.emplace_back(str::TrimSpace(cur));
  return cells;
}

bool isSeparatorRow(const std::vector<std::string>& cells) {
  if (cells.empty()) return false;
  return std::all_of(cells.begin(), cells.end(), [](const std::string& c) { return isSeparatorCell(c); });
}

// Collects the body XML and the counts buildDocx reports. render appends to the fields and does
// not reset them, so a builder serves one document.
class docxBuilder {
 public:
  void render(std::string_view content);

  std::string body;
  // The k-th numbered list uses numId k + 1, because numId 1 belongs to the bullets.
  int numberedLists = 0;
  // Stays true across blank lines and bullets, so "1. a", "- b", "2. c" keep one count; any other
  // block ends the list.
  bool inNumberedList = false;
  int paragraphs = 0;
  int tables = 0;
  // True while a table is the last thing in body. Code that appends to body without paragraph()
  // has to keep it up to date.
  bool endsWithTable = false;

 private:
  void paragraph(std::string_view style, int numId, int level, const std::string& runs);
  void table(const std::vector<std::string_view>& lines);
};

// An empty style means the default paragraph style, and numId 0 means no list, in which case level
// is ignored. runs must be finished XML, as nothing is escaped here.
void docxBuilder::paragraph(std::string_view style, int numId, int level,
                            const std::string& runs) {
  body += "<w:p>";
  if (!style.empty() || numId > 0) {
    body += "<w:pPr>";
    if (!style.empty()) body.append("<w:pStyle w:val=\"").append(style).append("\"/>");
    if (numId > 0) {
      body += str::Sprintf("<w:numPr><w:ilvl w:val=\"%d\"/><w:numId w:val=\"%d\"/></w:numPr>",
                           level, numId);
    }
    body += "</w:pPr>";
  }
  body += runs;
  body += "</w:p>";
  paragraphs++;
  endsWithTable = false;
}

void docxBuilder::table(const std::vector<std::string_view>& lines) {
  std::vector<std::vector<std::string>> rows;
  bool header = false;
  for (size_t i = 0; i < lines.size(); i++) {
    auto cells = splitTableRow(lines[i]);
    // Separator rows are dropped wherever they stand; one on the second line also turns on the
    // header.
    if (isSeparatorRow(cells)) {
      if (i == 1) header = true;
      continue;
    }
    rows.push_back(std::move(cells));
  }
  // Nothing is written for a block of separator rows alone. The return also keeps width from being
  // 0 in the division below.
  if (rows.empty()) return;
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  int col = kTableWidth / static_cast<int>(width);
  // Two tables that touch are merged into one by word processors.
  if (endsWithTable) body += "<w:p/>";
  body +=
      "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"0\" w:type=\"auto\"/>"
      "<w:tblLook w:val=\"04A0\" w:firstRow=\"1\" w:lastRow=\"0\" w:firstColumn=\"1\" "
      "w:lastColumn=\"0\" w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr><w:tblGrid>";
  for (size_t c = 0; c < width; c++) body += str::Sprintf("<w:gridCol w:w=\"%d\"/>", col);
  body += "</w:tblGrid>";
  for (size_t r = 0; r < rows.size(); r++) {
    bool head = header && r == 0;
    body += "<w:tr>";
    if (head) body += "<w:trPr><w:tblHeader/></w:trPr>";
    for (size_t c = 0; c < width; c++) {
      body += str::Sprintf("<w:tc><w:tcPr><w:tcW w:w=\"%d\" w:type=\"dxa\"/>", col);
      if (head) body += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"D9E2F3\"/>";
      body += "</w:tcPr><w:p>";
      // Short rows are filled with empty cells up to width, so every row matches the grid. A w:tc
      // needs a paragraph even when it has no text.
      body += inlineRuns(c < rows[r].size() ? std::string_view(rows[r][c]) : "", head);
      body += "</w:p></w:tc>";
    }
    body += "</w:tr>";
  }
  body += "</w:tbl>";
  tables++;
  endsWithTable = true;
}

void docxBuilder::render(std::string_view content) {
  // The lines are views into this local string, so it must stay unchanged until the end of the
  // function.
  std::string text = str::ReplaceAll(content, "\r\n", "\n");
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(std::string_view(text).substr(start));
      break;
    }
    lines.push_back(std::string_view(text).substr(start, lf - start));
    start = lf + 1;
  }
  // The first branch that matches wins. Headings and lists are tested on the untrimmed line
  // because their indentation counts; fences, breaks and tables may be indented.
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view line = lines[i];
    std::string_view trimmed = str::TrimSpace(line);
    int level = 0;
    std::string_view indent, rest;
    if (trimmed.empty()) continue;
    if (str::HasPrefix(trimmed, "```")) {
      inNumberedList = false;
      // Lines are taken untrimmed and without inline marks until the closing fence. i then stands
      // on that fence and the outer loop steps over it; with no closing fence the block runs to
      // the end of the text.
      for (i++; i < lines.size() && !str::HasPrefix(str::TrimSpace(lines[i]), "```"); i++) {
        paragraph("CodeBlock", 0, 0, lines[i].empty() ? "" : docxRun(lines[i], false, false, true));
      }
    } else if (trimmed == "---" || trimmed == "***" || trimmed == "___") {
      inNumberedList = false;
      body += "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
      endsWithTable = false;
    } else if (matchHeading(line, &level, &rest)) {
      inNumberedList = false;
      paragraph("Heading" + std::to_string(level), 0, 0, inlineRuns(str::TrimSpace(rest), false));
    } else if (str::HasPrefix(trimmed, "|")) {
      inNumberedList = false;
      std::vector<std::string_view> rows = {trimmed};
      while (i + 1 < lines.size()) {
        std::string_view next = str::TrimSpace(lines[i + 1]);
        if (next.empty() || !str::HasPrefix(next, "|")) break;
        rows.push_back(next);
        i++;
      }
      table(rows);
    } else if (matchBullet(line, &indent, &rest)) {
      paragraph("", 1, indentLevel(indent), inlineRuns(rest, false));
    } else if (matchNumbered(line, &indent, &rest)) {
      // The number typed in the text is not used. The second list of a document gets numId 3 and
      // starts again at 1, whatever its first item says.
      if (!inNumberedList) {
        numberedLists++;
        inNumberedList = true;
      }
      paragraph("", numberedLists + 1, indentLevel(indent), inlineRuns(rest, false));
    } else if (matchQuote(line, &rest)) {
      inNumberedList = false;
      paragraph("Quote", 0, 0, inlineRuns(rest, false));
    } else {
      inNumberedList = false;
      paragraph("", 0, 0, inlineRuns(trimmed, false));
    }
  }
  // A closing table is followed by an empty paragraph, and empty input still yields one, so the
  // body does not end in a table or stay without content.
  if (endsWithTable || body.empty()) body += "<w:p/>";
}

// Abstract list 0 is for bullets and 1 for numbers. The w:abstractNum elements have to stand
// before the w:num elements that refer to them.
std::string docxNumberingXML(int lists) {
  std::string s(kDecl);
  s.append("<w:numbering xmlns:w=\"").append(kWordMainNS).append("\">");
  static const char* const kBullets[] = {"\u2022", "\u25E6", "\u25AA"};
  static const char* const kFormats[] = {"decimal", "lowerLetter", "lowerRoman"};
  for (int abs = 0; abs < 2; abs++) {
    s += str::Sprintf("<w:abstractNum w:abstractNumId=\"%d\">", abs);
    s += "<w:multiLevelType w:val=\"hybridMultilevel\"/>";
    for (int l = 0; l < 9; l++) {
      s += str::Sprintf("<w:lvl w:ilvl=\"%d\"><w:start w:val=\"1\"/>", l);
      if (abs == 0) {
        s += str::Sprintf("<w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"%s\"/>", kBullets[l % 3]);
      } else {
        // The format yields a percent sign and the level's own place: level index 2 gives "%3.",
        // which a word processor replaces with the counter of that level.
        s += str::Sprintf("<w:numFmt w:val=\"%s\"/><w:lvlText w:val=\"%%%d.\"/>", kFormats[l % 3],
                          l + 1);
      }
      s += "<w:lvlJc w:val=\"left\"/>";
      s += str::Sprintf("<w:pPr><w:ind w:left=\"%d\" w:hanging=\"420\"/></w:pPr>", 420 * (l + 1));
      if (abs == 0) s += "<w:rPr><w:rFonts w:ascii=\"Arial\" w:hAnsi=\"Arial\" w:hint=\"default\"/></w:rPr>";
      s += "</w:lvl>";
    }
    s += "</w:abstractNum>";
  }
  s += "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>";
  // With lists = 2 this writes numId 2 and 3. They share one abstract list, so without
  // startOverride the second would go on counting from the first.
  for (int n = 2; n <= lists + 1; n++) {
    s += str::Sprintf(
        "<w:num w:numId=\"%d\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"0\">"
        "<w:startOverride w:val=\"1\"/></w:lvlOverride></w:num>",
        n);
  }
  s += "</w:numbering>";
  return s;
}

// Font sizes in w:sz are half-points, so 21 is 10.5 pt. render and table() refer to styles by id:
// Heading1 to Heading6, Quote, CodeBlock and TableGrid must keep their ids.
std::string makeStylesXML() {
  std::string s(kDecl);
  s.append("<w:styles xmlns:w=\"").append(kWordMainNS).append("\">");
  s += "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:eastAsia=\"等线\" "
       "w:hAnsi=\"Calibri\" w:cs=\"Times New Roman\"/><w:kern w:val=\"2\"/><w:sz w:val=\"21\"/>"
       "<w:szCs w:val=\"22\"/><w:lang w:val=\"en-US\" w:eastAsia=\"zh-CN\" w:bidi=\"ar-SA\"/>"
       "</w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"300\" "
       "w:lineRule=\"auto\"/></w:pPr></w:pPrDefault></w:docDefaults>";
  const std::string hidden = "<w:semiHidden/><w:unhideWhenUsed/>";
  s += "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
       "<w:qFormat/></w:style>";
  s += "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\">"
       "<w:name w:val=\"Default Paragraph Font\"/><w:uiPriority w:val=\"1\"/>" +
       hidden + "</w:style>";
  s += "<w:style w:type=\"table\" w:default=\"1\" w:styleId=\"TableNormal\"><w:name w:val=\"Normal "
       "Table\"/><w:uiPriority w:val=\"99\"/>" +
       hidden +
       "<w:tblPr><w:tblInd w:w=\"0\" w:type=\"dxa\"/><w:tblCellMar><w:top w:w=\"0\" "
       "w:type=\"dxa\"/><w:left w:w=\"108\" w:type=\"dxa\"/><w:bottom w:w=\"0\" w:type=\"dxa\"/>"
       "<w:right w:w=\"108\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr></w:style>";
  s += "<w:style w:type=\"numbering\" w:default=\"1\" w:styleId=\"NoList\"><w:name w:val=\"No "
       "List\"/><w:uiPriority w:val=\"99\"/>" +
       hidden + "</w:style>";
  static const int kSizes[] = {44, 36, 32, 28, 24, 21};
  for (int l = 1; l <= 6; l++) {
    int size = kSizes[l - 1];
    // Spacing is in twips, 10 to a half-point, so it is 0.6 of the font size before and 0.4 after:
    // heading 1 with size 44 gets 264 and 176. Outline levels count from 0, hence l - 1.
    s += str::Sprintf(
        "<w:style w:type=\"paragraph\" w:styleId=\"Heading%d\"><w:name w:val=\"heading %d\"/>"
        "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/>"
        "<w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before=\"%d\" "
        "w:after=\"%d\" w:line=\"240\" w:lineRule=\"auto\"/><w:outlineLvl w:val=\"%d\"/></w:pPr>"
        "<w:rPr><w:rFonts w:ascii=\"Calibri Light\" w:eastAsia=\"等线 Light\" "
        "w:hAnsi=\"Calibri Light\"/><w:b/><w:bCs/><w:sz w:val=\"%d\"/></w:rPr></w:style>",
        l, l, 6 * size, 4 * size, l - 1, size);
  }
  s += "<w:style w:type=\"paragraph\" w:styleId=\"Quote\"><w:name w:val=\"Quote\"/><w:basedOn "
       "w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"29\"/><w:qFormat/>"
       "<w:pPr><w:ind w:left=\"420\" w:right=\"420\"/></w:pPr><w:rPr><w:i/><w:iCs/><w:color "
       "w:val=\"595959\"/></w:rPr></w:style>";
  s += "<w:style w:type=\"paragraph\" w:customStyle=\"1\" w:styleId=\"CodeBlock\"><w:name "
       "w:val=\"Code Block\"/><w:basedOn w:val=\"Normal\"/><w:qFormat/><w:pPr><w:shd "
       "w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/><w:spacing w:after=\"0\" "
       "w:line=\"240\" w:lineRule=\"auto\"/></w:pPr><w:rPr><w:rFonts w:ascii=\"Consolas\" "
       "w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/><w:sz w:val=\"19\"/></w:rPr></w:style>";
  s += "<w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/>"
       "<w:basedOn w:val=\"TableNormal\"/><w:uiPriority w:val=\"39\"/><w:pPr><w:spacing "
       "w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/></w:pPr><w:tblPr><w:tblBorders>";
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    s += str::Sprintf("<w:%s w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>", side);
  }
  s += "</w:tblBorders></w:tblPr></w:style></w:styles>";
  return s;
}

std::string makeSettingsXML() {
  std::string s(kDecl);
  s.append("<w:settings xmlns:w=\"").append(kWordMainNS).append("\">");
  s += "<w:defaultTabStop w:val=\"420\"/><w:characterSpacingControl "
       "w:val=\"compressPunctuation\"/><w:compat><w:compatSetting w:name=\"compatibilityMode\" "
       "w:uri=\"http://schemas.microsoft.com/office/word\" w:val=\"15\"/></w:compat></w:settings>";
  return s;
}

const std::string& stylesXML() {
  // Built on the first call and shared afterwards, as the styles do not depend on the document.
  // Initialization of a static local is thread-safe.
  static const std::string s = makeStylesXML();
  return s;
}

const std::string& settingsXML() {
  static const std::string s = makeSettingsXML();
  return s;
}

}  // namespace

// A tab counts as 4 columns and two columns make a level: one blank gives 0, two or three give 1,
// a tab gives 2, and anything from 16 columns on gives 8.
int indentLevel(std::string_view indent) {
  int width = 0;
  for (char c : indent) width += c == '\t' ? 4 : 1;
  return std::min(width / 2, kMaxIndentLevel);
}

// A tab or line feed needs an element of its own, so the text element is closed, the tab or br
// element is written and a new text element is opened. A carriage return is dropped. Blanks at the
// ends survive through xml:space, which matters where inlineRuns splits a sentence into runs.
std::string runTextXML(std::string_view text, std::string_view prefix) {
  std::string p(prefix);
  std::string open = "<" + p + ":t xml:space=\"preserve\">", close = "</" + p + ":t>";
  std::string out = open;
  size_t from = 0;
  // Runs one step past the end so that the last stretch is written too. The test on i, not the
  // zero value of c, marks that step, so a NUL byte in the text is not taken for the end.
  for (size_t i = 0; i <= text.size(); i++) {
    char c = i < text.size() ? text[i] : '\0';
    if (i < text.size() && c != '\t' && c != '\n' && c != '\r') continue;
    out += xmlEscape(text.substr(from, i - from));
    from = i + 1;
    if (c == '\t' || c == '\n') {
      out += close;
      out += "<" + p + (c == '\t' ? ":tab/>" : ":br/>");
      out += open;
    }
  }
  out += close;
  return out;
}

Result<BuiltDocx> buildDocx(std::string_view content, std::string_view title) {
  docxBuilder b;
  b.render(content);
  std::string document(kDecl);
  document.append("<w:document xmlns:w=\"").append(kWordMainNS);
  document.append("\" xmlns:r=\"").append(kRelNS).append("\"><w:body>");
  document += b.body;
  b.body = std::string();
  // sectPr must be the last child of w:body. The A4 width of 11906 less two margins of 1800 leaves
  // 8306 twips, which kTableWidth fits.
  document +=
      "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1800\" "
      "w:bottom=\"1440\" w:left=\"1800\" w:header=\"851\" w:footer=\"992\" w:gutter=\"0\"/>"
      "<w:cols w:space=\"425\"/></w:sectPr></w:body></w:document>";
  const std::string wml = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  // The numbering part is made from b.numberedLists, which is final after render. Relationship
  // targets are relative to the folder of the main part, whose name the .rels path must follow.
  std::vector<zipPart> parts = {
      {"[Content_Types].xml", contentTypesXML({{kWordDefaultMain, wml + "document.main+xml"},
                                               {"word/styles.xml", wml + "styles+xml"},
                                               {"word/numbering.xml", wml + "numbering+xml"},
                                               {"word/settings.xml", wml + "settings+xml"}})},
      {"_rels/.rels", packageRelsXML(kWordDefaultMain)},
      {kWordDefaultMain, std::move(document)},
      {"word/_rels/document.xml.rels", relsXML({{"rId1", "styles", "styles.xml"},
                                                {"rId2", "numbering", "numbering.xml"},
                                                {"rId3", "settings", "settings.xml"}})},
      {"word/styles.xml", stylesXML()},
      {"word/numbering.xml", docxNumberingXML(b.numberedLists)},
      {"word/settings.xml", settingsXML()},
      {"docProps/core.xml", corePropsXML(title)},
      {"docProps/app.xml", appPropsXML("")},
  };
  auto bytes = buildPackage(parts);
  if (!bytes.ok()) return Error::Wrap(i18n::D("打包 docx 失败") + ": ", bytes.error());
  return BuiltDocx{std::move(bytes).value(), b.paragraphs, b.tables};
}

}  // namespace norvel::office

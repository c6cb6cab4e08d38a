/*
 * Reads a spreadsheet package into sheet lists, cell tables and scan results, and writes it back
 * with edits merged into the stored XML. Opening or creating a workbook fills one shared state
 * with parts, sheets and styles; most writes just record edits there, and cell reads overlay them
 * on the stored part. A streaming parser reports cells with their byte positions to a handler,
 * which either gathers extents or rewrites the sheet. Serialising splices the edits into the text,
 * largely keeping other markup as written, then brings the workbook part, relationships and
 * content types into line.
 */
#include "office/xlsx/workbook.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <unordered_map>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "office/formula/formula.h"
#include "office/writer.h"
#include "office/xlsx/cellref.h"
#include "office/xml.h"

namespace norvel::office {

namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Doubles as the stem of relationship types: serialise appends "/worksheet" to it for a new sheet.
constexpr std::string_view kRelNS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kWorksheetType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";

std::string_view localName(std::string_view qname) {
  size_t c = qname.find(':');
  return c == std::string_view::npos ? qname : qname.substr(c + 1);
}

std::string_view prefixOf(std::string_view qname) {
  size_t c = qname.find(':');
  // The colon stays in the result, so a caller can put it straight before a local name: "x:c"
  // gives "x:", and a name without a prefix gives an empty text.
  return c == std::string_view::npos ? std::string_view() : qname.substr(0, c + 1);
}

const char* attrValue(const XML_Char** atts, std::string_view local) {
  // Expat hands attributes over as alternating names and values ended by a null. Prefixes are
  // ignored in the comparison, so the first attribute with this local name wins; null means there
  // is none.
  for (const XML_Char** a = atts; *a != nullptr; a += 2) {
    if (localName(a[0]) == local) return a[1];
  }
  return nullptr;
}

Error parseError(std::string_view part, const Error& cause) {
  return Error::Wrap(i18n::D("解析 {name} 失败", {"name", part}) + ": ", cause);
}

// The prefix ("x:" or "") of the document element of an XML text.
std::string rootPrefix(std::string_view data) {
  size_t i = 0;
  while ((i = data.find('<', i)) != std::string_view::npos) {
    // Declarations and comments open with "<?" or "<!" and are passed over, so the first other tag
    // counts as the root: a text starting with an XML declaration and then "<x:worksheet" gives
    // "x:".
    if (i + 1 < data.size() && (data[i + 1] == '?' || data[i + 1] == '!')) {
      i++;
      continue;
    }
    size_t j = i + 1;
    while (j < data.size() && data[j] != ' ' && data[j] != '>' && data[j] != '/' &&
           data[j] != '\t' && data[j] != '\n' && data[j] != '\r')
      j++;
    return std::string(prefixOf(data.substr(i + 1, j - i - 1)));
  }
  return {};
}

// Sets (or adds) an attribute in the text of a start tag.
std::string setAttr(std::string_view tag, std::string_view name, std::string_view value) {
  std::string esc = xmlEscape(value);
  // Find name=" preceded by white space, outside quotes.
  size_t i = 1;
  while (i < tag.size() && tag[i] != ' ' && tag[i] != '\t' && tag[i] != '\n' && tag[i] != '\r' &&
         tag[i] != '>' && tag[i] != '/')
    i++;
  // Remembered as the place for a new attribute: setting s to 3 in <c r="A1"> gives <c s="3"
  // r="A1">, which also works for tags ending in "/>".
  size_t nameEnd = i;
  char quote = 0;
  for (size_t k = nameEnd; k < tag.size(); k++) {
    char c = tag[k];
    // Inside a quoted value nothing is compared, so a value that happens to contain the
    // attribute's name is not mistaken for the attribute.
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    // The name needs a blank before it and, after optional blanks, an equals sign behind it.
    // Looking for "s" thus passes over spans="1:3", where a "p" follows the "s".
    if (ws && tag.substr(k + 1, name.size()) == name) {
      size_t j = k + 1 + name.size();
      while (j < tag.size() && (tag[j] == ' ' || tag[j] == '\t' || tag[j] == '\n' || tag[j] == '\r'))
        j++;
      if (j < tag.size() && tag[j] == '=') {
        j++;
        while (j < tag.size() && (tag[j] == ' ' || tag[j] == '\t')) j++;
        if (j < tag.size() && (tag[j] == '"' || tag[j] == '\'')) {
          char q = tag[j];
          size_t end = tag.find(q, j + 1);
          if (end == std::string_view::npos) break;
          // Just the characters between the quotes are exchanged; the quote character in use and
          // the rest of the tag stay: s='2' set to 5 becomes s='5'.
          std::string out(tag.substr(0, j + 1));
          out += esc;
          out.append(tag.substr(end));
          return out;
        }
      }
    }
  }
  std::string out(tag.substr(0, nameEnd));
  out += " ";
  out.append(name);
  out += "=\"" + esc + "\"";
  out.append(tag.substr(nameEnd));
  return out;
}

// Removes an attribute from the text of a start tag.
std::string removeAttr(std::string_view tag, std::string_view name) {
  // Steps over whole attributes, from the blanks before the name to the closing quote, and
  // compares the full qualified name. A tag that lacks the attribute, or that stops looking like
  // name="value" before it is found, comes back unchanged.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 1;
  while (i < tag.size() && !ws(tag[i]) && tag[i] != '>' && tag[i] != '/') i++;
  while (i < tag.size()) {
    size_t from = i;  // the blanks before an attribute go with it
    while (i < tag.size() && ws(tag[i])) i++;
    size_t nameBegin = i;
    while (i < tag.size() && !ws(tag[i]) && tag[i] != '=' && tag[i] != '>' && tag[i] != '/') i++;
    std::string_view n = tag.substr(nameBegin, i - nameBegin);
    while (i < tag.size() && ws(tag[i])) i++;
    if (n.empty() || i >= tag.size() || tag[i] != '=') break;
    i++;
    while (i < tag.size() && ws(tag[i])) i++;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) break;
    size_t end = tag.find(tag[i], i + 1);
    if (end == std::string_view::npos) break;
    i = end + 1;
    // Cutting from the blanks before the name leaves no double gap: <c r="A1" t="s"> without t
    // becomes <c r="A1">.
    if (n == name) return std::string(tag.substr(0, from)) + std::string(tag.substr(i));
  }
  return std::string(tag);
}

// Elements of a small part down to the grandchildren of the root, with the
// byte spans a splice needs.
struct Span {
  int depth = 0;  // 0 for the root
  std::string qname;
  std::string local;
  std::vector<std::pair<std::string, std::string>> attrs;
  // Offsets into the parsed text: the start tag is [begin, startEnd), the end tag [endBegin, end).
  // For <a>x</a> they are 0, 3, 4 and 8. For <a/> the last three are all 4 and empty is set, so
  // content can't simply be inserted at endBegin; the tag has to be opened first.
  size_t begin = 0, startEnd = 0, endBegin = 0, end = 0;
  bool empty = false;
  std::string attr(std::string_view n) const {
    // Matches by local name, so attr("id") also finds r:id. A missing attribute and an empty one
    // both give an empty text.
    for (const auto& [k, v] : attrs) {
      if (localName(k) == n) return v;
    }
    return {};
  }
};

// State shared by the two expat callbacks below. The open stack mirrors the elements now open, so
// spanEnd can find the span its start tag created, while spans keeps document order with the root
// first.
struct SpanBuilder {
  XML_Parser parser = nullptr;
  std::vector<Span> spans;
  std::vector<size_t> open;  // indexes into spans, or npos for deeper ones
  int depth = 0;
  std::string failure;
};

void XMLCALL spanStart(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto* b = static_cast<SpanBuilder*>(ud);
  if (b->depth > kMaxXMLDepth) {
    // The first failure text is kept; expatError prefers it to expat's own message, which would
    // merely say that parsing was aborted.
    if (b->failure.empty()) b->failure = "xml: exceeded max depth";
    XML_StopParser(b->parser, XML_FALSE);
    return;
  }
  if (b->depth <= 2) {
    Span s;
    s.depth = b->depth;
    s.qname = name;
    s.local = std::string(localName(name));
    for (const XML_Char** a = atts; *a != nullptr; a += 2) s.attrs.emplace_back(a[0], a[1]);
    s.begin = static_cast<size_t>(XML_GetCurrentByteIndex(b->parser));
    // The byte count at a start event covers the whole tag, from "<" to ">", so adding it to the
    // index gives the first byte of the content.
    s.startEnd = s.begin + static_cast<size_t>(XML_GetCurrentByteCount(b->parser));
    b->spans.push_back(std::move(s));
    b->open.push_back(b->spans.size() - 1);
  } else {
    // Deeper elements still take a slot, so spanEnd pops exactly the entry that its own start tag
    // pushed.
    b->open.push_back(std::string::npos);
  }
  b->depth++;
}

void XMLCALL spanEnd(void* ud, const XML_Char*) {
  auto* b = static_cast<SpanBuilder*>(ud);
  b->depth--;
  size_t idx = b->open.back();
  b->open.pop_back();
  if (idx == std::string::npos) return;
  Span& s = b->spans[idx];
  // Expat reports an element like <a/> as a start and an end, the end covering zero bytes. That is
  // how an empty element is told from <a></a>, whose end tag has a length.
  int count = XML_GetCurrentByteCount(b->parser);
  if (count == 0) {
    s.empty = true;
    s.endBegin = s.end = s.startEnd;
  } else {
    s.endBegin = static_cast<size_t>(XML_GetCurrentByteIndex(b->parser));
    s.end = s.endBegin + static_cast<size_t>(count);
  }
}

Error expatError(XML_Parser p, const std::string& failure) {
  if (!failure.empty()) return Error::New(failure);
  return Error::New(str::Sprintf("XML syntax error on line %lu: %s",
                                 static_cast<unsigned long>(XML_GetCurrentLineNumber(p)),
                                 XML_ErrorString(XML_GetErrorCode(p))));
}

struct ParserHolder {
  XML_Parser p;
  // The explicit encoding overrides the one a document declares. The parser is created without
  // namespace handling, so names arrive with their prefixes and a fragment whose prefixes are
  // declared further out still parses.
  ParserHolder() : p(XML_ParserCreate("UTF-8")) {}
  ~ParserHolder() {
    if (p != nullptr) XML_ParserFree(p);
  }
};

Result<std::vector<Span>> spansOf(std::string_view data) {
  ParserHolder h;
  if (h.p == nullptr) return Error::New("xml: out of memory");
  SpanBuilder b;
  b.parser = h.p;
  XML_SetUserData(h.p, &b);
  XML_SetElementHandler(h.p, spanStart, spanEnd);
  // A declared entity ends the parse, so no document-defined entity is expanded. This also keeps
  // byte positions plain, as each span then comes from the text itself.
  XML_SetEntityDeclHandler(h.p, [](void* ud, const XML_Char*, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
    auto* sb = static_cast<SpanBuilder*>(ud);
    sb->failure = "xml: entity declarations are not supported";
    XML_StopParser(sb->parser, XML_FALSE);
  });
  // XML_Parse takes its length as an int, so a larger text is refused rather than cut by the cast.
  if (data.size() > static_cast<size_t>(INT32_MAX)) return Error::New("xml: part too large");
  if (XML_Parse(h.p, data.data(), static_cast<int>(data.size()), XML_TRUE) != XML_STATUS_OK ||
      !b.failure.empty()) {
    return expatError(h.p, b.failure);
  }
  if (b.spans.empty()) return Error::New("XML is empty");
  return std::move(b.spans);
}

// Returns the first match in document order at exactly this depth (the root is 0, its children 1),
// or null. The pointer goes into the vector and lasts as long as that is neither changed nor
// destroyed.
const Span* findSpan(const std::vector<Span>& spans, int depth, std::string_view local,
                     size_t from = 0) {
  for (size_t i = from; i < spans.size(); i++) {
    if (spans[i].depth == depth && spans[i].local == local) return &spans[i];
  }
  return nullptr;
}

// Edits of a part's text: replacements of byte ranges, applied together.
struct Splice {
  // Begin, end and new text of each edit, as offsets into the original text. Edits may be recorded
  // in any order, since none of them moves the offsets of another before apply runs.
  std::vector<std::tuple<size_t, size_t, std::string>> edits;
  void replace(size_t b, size_t e, std::string s) { edits.emplace_back(b, e, std::move(s)); }
  void insert(size_t at, std::string s) { edits.emplace_back(at, at, std::move(s)); }
  std::string apply(std::string_view data) {
    // The stable sort keeps edits at the same offset in the order they were recorded, so two
    // inserts at one place come out in call order.
    std::stable_sort(edits.begin(), edits.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    std::string out;
    size_t at = 0;
    for (auto& [b, e, s] : edits) {
      // An edit that begins inside a range already replaced is dropped, so overlapping
      // replacements can't write the same bytes twice. In "abcdef", replacing 1 to 4 with "X" and
      // inserting "Y" at 2 gives "aXef".
      if (b < at) continue;
      out.append(data.substr(at, b - at));
      out += s;
      at = e;
    }
    out.append(data.substr(at));
    return out;
  }
};

// The start tag of an empty element turned into an opening one.
std::string openTag(std::string_view tag) {
  std::string t(tag);
  // Turns <row r="2" /> into <row r="2">, blanks before the slash included. A tag that does not
  // end in "/>" is returned as it is, so callers need not check first.
  if (str::HasSuffix(t, "/>")) {
    t.erase(t.size() - 2);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    t += ">";
  }
  return t;
}

// A single cell gets no colon: (2, 3, 2, 3) gives "B3", while (1, 2, 3, 7) gives "A2:C7". The
// rewriting code also uses it with both corners equal to name one cell.
std::string rangeName(int c1, int r1, int c2, int r2) {
  std::string out;
  appendColumnName(out, c1);
  out += std::to_string(r1);
  if (c1 != c2 || r1 != r2) {
    out += ":";
    appendColumnName(out, c2);
    out += std::to_string(r2);
  }
  return out;
}

// Texts store characters XML cannot carry as "_xHHHH_" (UTF-16 units);
// "_x005F_" escapes an underscore that would otherwise start one.
bool isEscapeAt(std::string_view s, size_t i) {
  // The length test comes first because an escape is seven characters long and the tests after it
  // index up to i + 6.
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return false;
  for (size_t k = i + 2; k < i + 6; k++) {
    if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
  }
  return true;
}

void decodeEscapes(std::string& s) {
  // Texts without the two opening characters, the usual case, return before a copy is made.
  if (s.find("_x") == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (!isEscapeAt(s, i)) {
      out.push_back(s[i++]);
      continue;
    }
    // Reads the four hex digits behind the "_x" at the given place. isEscapeAt must have accepted
    // that place, which is why the condition below tests it before reading the second unit.
    auto unit = [&](size_t at) {
      return static_cast<char32_t>(std::strtoul(s.substr(at + 2, 4).c_str(), nullptr, 16));
    };
    char32_t u = unit(i);
    i += 7;
    // Two escapes can form one surrogate pair: "_xD83D__xDE00_" is 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600, a single character.
    if (u >= 0xD800 && u <= 0xDBFF && isEscapeAt(s, i) && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (unit(i) - 0xDC00);
      i += 7;
    }
    // Half a surrogate pair has no valid UTF-8 form, so it becomes the replacement character.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    utf8::Append(out, u);
  }
  s = std::move(out);
}

// The text with every underscore that would read as an escape escaped.
std::string escapeUnderscores(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Writing the six characters before the underscore makes that underscore the end of an escape:
    // "_x0041_" is stored as "_x005F_x0041_", which decodeEscapes turns back into "_x0041_"
    // instead of "A".
    if (isEscapeAt(s, i)) out += "_x005F";
    out.push_back(s[i]);
  }
  return out;
}

// ---- Streaming sheet parser ----

struct RawCell {
  size_t begin = 0, end = 0;  // bytes of the whole element
  size_t tagEnd = 0;          // end of its start tag
  // False when the r attribute is missing or unreadable and the column was counted instead; a
  // rewrite then has to put the cell's name into its tag.
  bool hasR = false;
  bool empty = false;
  std::string type;     // t attribute
  std::string sharedSi;  // si of a shared formula
  // The shared formula element that has a ref attribute is the master and carries the text; one
  // without it is a dependent and normally names the group alone.
  bool sharedMaster = false;
  bool sharedDependent = false;
};

// Receiver of what SheetParser finds, with empty defaults so a handler overrides just what it
// needs. Calls come in document order, and a row's cells arrive between its rowStart and rowEnd.
// Strings, views and attribute arrays passed in are to be copied if they are needed after the
// call.
class SheetHandler {
 public:
  virtual ~SheetHandler() = default;
  // Gets the name and the byte range of the start tag of a direct child of the root. topEnd gets
  // the range of the end tag instead, or two zeros when the element was written as an empty tag.
  virtual void topStart(const std::string&, size_t, size_t, bool) {}
  virtual void topEnd(const std::string&, size_t, size_t) {}
  virtual void rowStart(int, bool, size_t, size_t) {}
  virtual void rowEnd(size_t, size_t, bool) {}
  // False stops the pass.
  virtual bool cell(const StoredCell&, const RawCell&) { return true; }
  virtual void merge(std::string_view) {}
  virtual void dimension(std::string_view) {}
  virtual void sheetFormat(const XML_Char**) {}
  virtual void col(const XML_Char**) {}
};

// Turns expat events into handler calls. The stack holds one state per open element, pushed in
// start and popped in end, and the state of the parent decides what a child's name means. A cell
// is built up in cur and raw from its start tag on and handed over at its end.
struct SheetParser {
  XML_Parser parser = nullptr;
  SheetHandler* h = nullptr;
  const std::vector<std::string>* sst = nullptr;
  std::string failure;
  bool stopped = false;
  int depth = 0;
  // Where we are.
  enum class In : uint8_t { Other, SheetData, Row, Cell, V, F, Is, IsT, Rph, MergeCells, Cols };
  std::vector<In> stack;
  // The last position seen, used to count on when a row or cell doesn't say where it is.
  int row = 0, col = 0;
  StoredCell cur;
  RawCell raw;
  // Gathered piece by piece, since expat may deliver one run of text in several calls; they are
  // cleared at the start of each cell.
  std::string vText, fText, isText;
  bool hasV = false;
  std::string cellElement;  // qualified name of the open cell
  size_t cellDepthBytes = 0;
  struct Shared {
    std::string text;
    int col, row;
  };
  // Masters of shared formulas by their si, with the cell they stand in. A dependent is resolved
  // when it ends, so its master has to come earlier in the sheet.
  std::unordered_map<std::string, Shared> shared;

  In top() const { return stack.empty() ? In::Other : stack.back(); }

  void fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
    // XML_FALSE makes the stop final, so the running XML_Parse call returns an error and
    // expatError can report the recorded reason.
    XML_StopParser(parser, XML_FALSE);
  }

  size_t pos() const { return static_cast<size_t>(XML_GetCurrentByteIndex(parser)); }
  size_t count() const { return static_cast<size_t>(XML_GetCurrentByteCount(parser)); }

  void start(const XML_Char* qname, const XML_Char** atts) {
    if (depth > kMaxXMLDepth) {
      fail("xml: exceeded max depth");
      return;
    }
    std::string_view name = localName(qname);
    In parent = top();
    In next = In::Other;
    if (depth == 1) {
      // The handler hears of a top-level element before its children and before its specific
      // callback, so it can note the position first.
      h->topStart(std::string(name), pos(), pos() + count(), false);
      if (name == "sheetData") next = In::SheetData;
      if (name == "mergeCells") next = In::MergeCells;
      if (name == "cols") next = In::Cols;
      if (name == "dimension") {
        const char* ref = attrValue(atts, "ref");
        h->dimension(ref != nullptr ? ref : "");
      }
      if (name == "sheetFormatPr") h->sheetFormat(atts);
    } else if (parent == In::SheetData && name == "row") {
      const char* r = attrValue(atts, "r");
      int n = 0;
      if (r != nullptr) {
        auto v = str::ParseInt(r);
        if (v && *v >= 1 && *v <= kMaxRows) n = static_cast<int>(*v);
      }
      // A row without a usable number follows the one before: after row 5 it is row 6, and at the
      // start of the sheet it is row 1. The column count restarts with the row.
      row = n > 0 ? n : row + 1;
      col = 0;
      h->rowStart(row, r != nullptr, pos(), pos() + count());
      next = In::Row;
    } else if (parent == In::Row && name == "c") {
      cur = StoredCell();
      raw = RawCell();
      raw.begin = pos();
      raw.tagEnd = pos() + count();
      const char* r = attrValue(atts, "r");
      int c = 0, rr = 0;
      // A named cell sets the column and an unnamed one takes the next: after C, an unnamed cell
      // is in column 4. Just the column of the name is used; the row comes from the row element.
      if (r != nullptr && splitCellName(r, &c, &rr)) {
        col = c;
        raw.hasR = true;
      } else {
        col++;
      }
      cur.col = col;
      cur.row = row;
      if (const char* t = attrValue(atts, "t")) raw.type = t;
      if (const char* s = attrValue(atts, "s")) {
        auto v = str::ParseInt(s);
        // An unreadable or negative style index falls back to 0, the first cell format.
        cur.style = v && *v >= 0 && *v < INT32_MAX ? static_cast<int>(*v) : 0;
      }
      vText.clear();
      fText.clear();
      isText.clear();
      hasV = false;
      next = In::Cell;
    } else if (parent == In::Cell) {
      if (name == "v") {
        next = In::V;
        hasV = true;
      } else if (name == "f") {
        next = In::F;
        cur.hasFormula = true;
        const char* t = attrValue(atts, "t");
        cur.arrayFormula = t != nullptr && std::string_view(t) == "array";
        if (t != nullptr && std::string_view(t) == "shared") {
          const char* si = attrValue(atts, "si");
          raw.sharedSi = si != nullptr ? si : "";
          raw.sharedMaster = attrValue(atts, "ref") != nullptr;
          raw.sharedDependent = !raw.sharedMaster;
        }
      } else if (name == "is") {
        next = In::Is;
        // An inline string counts as a value just as a v element does, even if the cell's type
        // fails to say so.
        hasV = true;
      }
    } else if (parent == In::Is || parent == In::IsT) {
      // Phonetic runs hold reading hints, not cell text. Once inside one, the state sticks for its
      // children, so their t elements are not collected. Other children keep the inline string
      // state, which lets the t elements of several rich text runs join into one text.
      if (name == "rPh") {
        next = In::Rph;
      } else if (name == "t") {
        next = In::IsT;
      } else {
        next = In::Is;
      }
    } else if (parent == In::Rph) {
      next = In::Rph;
    } else if (parent == In::MergeCells && name == "mergeCell") {
      const char* ref = attrValue(atts, "ref");
      if (ref != nullptr) h->merge(ref);
    } else if (parent == In::Cols && name == "col") {
      h->col(atts);
    }
    stack.push_back(next);
    depth++;
  }

  // Turns the gathered texts into a value according to the cell type, resolves a shared formula
  // and hands the cell over. The end offset is passed in because an empty tag ends where its start
  // tag does.
  void finishCell(size_t end) {
    raw.end = end;
    std::string_view t = raw.type;
    CellValue& v = cur.value;
    if (t == "inlineStr") {
      decodeEscapes(isText);
      v = CellValue::Text(isText);
    } else if (!hasV) {
      v = CellValue();
    } else if (t == "s") {
      auto idx = str::ParseInt(str::TrimSpace(vText));
      // A shared string index that is unreadable or past the table gives an empty text, so one bad
      // reference does not fail the whole sheet.
      if (idx && sst != nullptr && *idx >= 0 && static_cast<size_t>(*idx) < sst->size()) {
        v = CellValue::Text((*sst)[static_cast<size_t>(*idx)]);
      } else {
        v = CellValue::Text("");
      }
    } else if (t == "str" || t == "d") {
      v = CellValue::Text(vText);
    } else if (t == "b") {
      std::string_view b = str::TrimSpace(vText);
      v = CellValue::Bool(b == "1" || str::EqualFoldASCII(b, "true"));
    } else if (t == "e") {
      v = CellValue::Err(std::string(str::TrimSpace(vText)));
    } else {
      std::string_view n = str::TrimSpace(vText);
      if (n.empty()) {
        // Cells without a known type are numbers. A blank v is no value, and something that is no
        // finite number is kept as text rather than lost.
        v = CellValue();
      } else if (auto d = str::ParseFloat(n); d && std::isfinite(*d)) {
        v = CellValue::Number(*d);
      } else {
        v = CellValue::Text(std::string(n));
      }
    }
    // Set before the formula is looked at: for a formula cell it tells whether a result was stored
    // beside the formula.
    cur.cached = v.kind != CellKind::Empty;
    if (cur.hasFormula) {
      if (raw.sharedMaster) {
        // The master's text is kept with its own position, so a dependent can be shifted by the
        // distance between the two. With the master in B2, a dependent in B5 is shifted by 0
        // columns and 3 rows.
        shared[raw.sharedSi] = {fText, cur.col, cur.row};
        cur.formula = fText;
      } else if (raw.sharedDependent && fText.empty()) {
        auto it = shared.find(raw.sharedSi);
        if (it != shared.end()) {
          cur.formula =
              shiftFormula(it->second.text, cur.col - it->second.col, cur.row - it->second.row);
        }
      } else {
        cur.formula = fText;
      }
      // A formula without text, such as a dependent whose master was not found, leaves a plain
      // cell with its stored value.
      if (cur.formula.empty()) cur.hasFormula = false;
    }
    if (!h->cell(cur, raw)) {
      // The flag tells runSheetParser that the handler asked for the stop, as expat reports this
      // and a real failure alike.
      stopped = true;
      XML_StopParser(parser, XML_FALSE);
    }
  }

  void end(const XML_Char* qname) {
    depth--;
    In was = top();
    stack.pop_back();
    size_t c = count();
    // A zero byte count marks the end event of an empty tag. Its offsets would be of no use to a
    // handler, so zeros are passed and the handler falls back on the end of the start tag.
    bool emptyTag = c == 0;
    if (was == In::Cell) {
      raw.empty = emptyTag;
      finishCell(emptyTag ? raw.tagEnd : pos() + c);
    } else if (was == In::Row) {
      h->rowEnd(emptyTag ? 0 : pos(), emptyTag ? 0 : pos() + c, emptyTag);
    }
    // After the decrement the depth is the closing element's own, so 1 means a direct child of the
    // root. Row and cell ends have been reported by then.
    if (depth == 1) {
      h->topEnd(std::string(localName(qname)), emptyTag ? 0 : pos(), emptyTag ? 0 : pos() + c);
    }
  }

  void text(const XML_Char* s, int len) {
    switch (top()) {
      case In::V: vText.append(s, static_cast<size_t>(len)); break;
      case In::F: fText.append(s, static_cast<size_t>(len)); break;
      case In::IsT: isText.append(s, static_cast<size_t>(len)); break;
      default: break;
    }
  }
};

void XMLCALL sheetStart(void* ud, const XML_Char* n, const XML_Char** a) {
  static_cast<SheetParser*>(ud)->start(n, a);
}
void XMLCALL sheetEnd(void* ud, const XML_Char* n) { static_cast<SheetParser*>(ud)->end(n); }
void XMLCALL sheetText(void* ud, const XML_Char* s, int len) {
  static_cast<SheetParser*>(ud)->text(s, len);
}

// Runs a sheet parser over text handed in pieces by feed.
Error runSheetParser(SheetHandler& h, const std::vector<std::string>* sst,
                     const std::function<Error(const std::function<Error(std::string_view)>&)>& feed) {
  // The holder frees the parser on every way out. The feed function calls the sink it is given
  // with each piece in turn; offsets seen by the handler count from the first byte of the first
  // piece.
  ParserHolder ph;
  if (ph.p == nullptr) return Error::New("xml: out of memory");
  SheetParser sp;
  sp.parser = ph.p;
  sp.h = &h;
  sp.sst = sst;
  XML_SetUserData(ph.p, &sp);
  XML_SetElementHandler(ph.p, sheetStart, sheetEnd);
  XML_SetCharacterDataHandler(ph.p, sheetText);
  XML_SetEntityDeclHandler(ph.p, [](void* ud, const XML_Char*, int, const XML_Char*, int,
                                    const XML_Char*, const XML_Char*, const XML_Char*,
                                    const XML_Char*) {
    static_cast<SheetParser*>(ud)->fail("xml: entity declarations are not supported");
  });
  Error fed = feed([&](std::string_view piece) -> Error {
    // Once the handler has stopped the pass, further pieces are swallowed with success, so the
    // source doesn't take the stop for a failure.
    if (sp.stopped) return Error();
    if (XML_Parse(ph.p, piece.data(), static_cast<int>(piece.size()), XML_FALSE) !=
        XML_STATUS_OK) {
      if (sp.stopped) return Error();
      return expatError(ph.p, sp.failure);
    }
    return Error();
  });
  if (fed) return fed;
  // A stopped pass skips the closing call, which would report the unfinished document as an error.
  // Otherwise that call is what detects a part that ends too early.
  if (sp.stopped) return Error();
  if (XML_Parse(ph.p, "", 0, XML_TRUE) != XML_STATUS_OK) return expatError(ph.p, sp.failure);
  return Error();
}

// ---- Shared strings ----

struct SstParser {
  XML_Parser parser = nullptr;
  std::vector<std::string>* out = nullptr;
  int depth = 0;
  // The depth at which the open si, t or rPh element stands, or -1 when none is open. Text counts
  // when a t is open and no rPh is.
  int siDepth = -1, tDepth = -1, rphDepth = -1;
  std::string failure;
};

void XMLCALL sstStart(void* ud, const XML_Char* qn, const XML_Char**) {
  auto* s = static_cast<SstParser*>(ud);
  if (s->depth > kMaxXMLDepth) {
    s->failure = "xml: exceeded max depth";
    XML_StopParser(s->parser, XML_FALSE);
    return;
  }
  std::string_view n = localName(qn);
  if (s->depth == 1 && n == "si") {
    s->siDepth = s->depth;
    // An entry is added even if the item turns out empty or has phonetic text alone, because cells
    // refer to items by position and a gap would shift the ones after it.
    s->out->emplace_back();
  } else if (s->siDepth >= 0 && n == "rPh" && s->rphDepth < 0) {
    s->rphDepth = s->depth;
  } else if (s->siDepth >= 0 && s->rphDepth < 0 && n == "t") {
    s->tDepth = s->depth;
  }
  s->depth++;
}

void XMLCALL sstEnd(void* ud, const XML_Char*) {
  auto* s = static_cast<SstParser*>(ud);
  s->depth--;
  if (s->depth == s->tDepth) s->tDepth = -1;
  if (s->depth == s->rphDepth) s->rphDepth = -1;
  if (s->depth == s->siDepth) {
    s->siDepth = -1;
    // Escapes are decoded when the item is complete, since expat may split one between two text
    // calls.
    decodeEscapes(s->out->back());
  }
}

void XMLCALL sstText(void* ud, const XML_Char* t, int len) {
  auto* s = static_cast<SstParser*>(ud);
  if (s->tDepth >= 0 && s->rphDepth < 0 && !s->out->empty()) {
    s->out->back().append(t, static_cast<size_t>(len));
  }
}

}  // namespace

// ---- SheetCells ----

int64_t SheetCells::find(int col, int row) const {
  // Two binary searches: first the row in rows_, then the column among that row's cells. Cells of
  // row r in rows_ lie in cells_ from starts_[r] up to starts_[r + 1], so starts_ has one entry
  // more than rows_. The index returned counts into cells_; -1 means no such cell.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), row);
  if (it == rows_.end() || *it != row) return -1;
  size_t r = static_cast<size_t>(it - rows_.begin());
  auto b = cells_.begin() + starts_[r], e = cells_.begin() + starts_[r + 1];
  auto c = std::lower_bound(b, e, col, [](const Cell& x, int v) { return x.col < v; });
  if (c == e || c->col != col) return -1;
  return c - cells_.begin();
}

int SheetCells::rowOf(int64_t i) const {
  // The row is the last one that starts at or before i. With rows_ 2 and 5 and starts_ 0, 3 and 4,
  // cell 3 finds the entry 4, steps back to position 1 and gives row 5. The index must be one that
  // find or each handed out.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), static_cast<uint32_t>(i));
  size_t r = static_cast<size_t>(it - starts_.begin()) - 1;
  return rows_[r];
}

CellValue SheetCells::value(int64_t i) const {
  const Cell& c = at(i);
  switch (c.kind) {
    case CellKind::Number: return CellValue::Number(c.num);
    case CellKind::Bool: return CellValue::Bool(c.num != 0);
    // Texts and errors hold an index into strings_, where formula texts are stored as well;
    // numbers and booleans share num.
    case CellKind::Text: return CellValue::Text(strings_[c.text]);
    case CellKind::Error: return CellValue::Err(strings_[c.text]);
    default: return CellValue();
  }
}

bool SheetCells::each(int c1, int r1, int c2, int r2,
                      const std::function<bool(int64_t, int, int)>& f) const {
  // Visits stored cells in the rectangle row by row and left to right, jumping to the first row
  // and column by binary search, so empty stretches cost nothing. Returns false as soon as the
  // callback does, true after a full pass.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), r1);
  for (; it != rows_.end() && *it <= r2; ++it) {
    size_t r = static_cast<size_t>(it - rows_.begin());
    auto b = cells_.begin() + starts_[r], e = cells_.begin() + starts_[r + 1];
    auto c = std::lower_bound(b, e, c1, [](const Cell& x, int v) { return x.col < v; });
    for (; c != e && c->col <= c2; ++c) {
      if (!f(c - cells_.begin(), c->col, *it)) return false;
    }
  }
  return true;
}

// ---- Workbook ----

struct SheetEdit {
  // Unset when the edit touches just the style or the stored result. A value of kind None, left by
  // clearCells, is set and means the cell is to be emptied.
  std::optional<CellWrite> value;
  // The cell format to apply; -1 keeps the one the cell has.
  int style = -1;
  // Without a value: the stored formula gets this result (none: no stored
  // result).
  bool newResult = false;
  std::optional<CellValue> result;
};

// A sheet as opened, plus the edits waiting for serialise. The stored part itself is not altered
// by an edit, so reads combine the two.
struct SheetInfo {
  std::string name;
  std::string part;  // package part name
  std::string rid;
  long long sheetId = 0;
  bool isNew = false;
  bool renamed = false;
  // Edits.
  bool changed = false;
  // The cleared block runs from A1 to this column and row; zero in either means nothing is
  // cleared.
  int clearCols = 0, clearRows = 0;
  // Ordering by row and then column matches the order of cells in a sheet, which lets
  // RewriteHandler merge edits and stored cells in one pass.
  std::map<std::pair<int, int>, SheetEdit> edits;  // (row, col)
  // References in upper case, as RewriteHandler::merge compares them.
  std::set<std::string> unmerged;
  std::map<int, double> widths;
  std::set<std::string> droppedTables;  // relationship ids of tables the clearing removes
  // Result of a scan without a visitor. It describes the stored part, not the edits, so writes
  // need not discard it.
  std::optional<SheetScan> scanned;
  // Built on demand with the edits mixed in; setCell and clearCells drop it so that the next read
  // rebuilds it.
  std::unique_ptr<SheetCells> cells;
};

// The state behind a workbook. Parts are looked up in memory first and then in the package, so one
// held in memory hides a stored part of the same name.
struct Workbook::Impl {
  std::optional<ooxmlPackage> pkg;
  // Parts of a new workbook, or parts added in memory, by normalised name.
  std::map<std::string, std::string> mem;
  // Names as given, in the order a created workbook writes them. Sheets added later are in mem but
  // not here; serialise appends those itself.
  std::vector<std::string> memOrder;
  std::string workbookPart;
  std::string workbookRels;
  std::string stylesPart;
  std::string sstPart;
  std::vector<SheetInfo> sheets;
  bool sstLoaded = false;
  std::vector<std::string> sst;
  // Styles.
  std::vector<int> xfNumFmt;
  std::map<int, std::string> customFormats;
  // Filled by formatOf on first use and emptied when styles are parsed again, as the codes behind
  // the ids may then differ.
  std::unordered_map<int, NumberFormat> formats;  // by numFmtId
  bool stylesChanged = false;
  std::string stylesText;  // current styles.xml when changed
  int boldStyle = -1;
  bool calcChanged = false;
  std::string mainPrefix;  // of the workbook's root element

  Result<std::string> readPart(const std::string& name) const {
    auto it = mem.find(normalizePart(name));
    if (it != mem.end()) return it->second;
    if (pkg) return pkg->read(name);
    return Error::Wrap(name + ": ", Error::New("missing part"));
  }
  bool hasPart(const std::string& name) const {
    return mem.count(normalizePart(name)) != 0 || (pkg && pkg->has(name));
  }
  Error streamPart(const std::string& name, const std::function<Error(std::string_view)>& sink) {
    auto it = mem.find(normalizePart(name));
    if (it != mem.end()) return sink(it->second);
    if (pkg) return pkg->stream(name, sink);
    return Error::New("missing part " + name);
  }

  Error loadSST() {
    if (sstLoaded) return Error();
    sstLoaded = true;
    // A workbook whose cells use no shared strings may lack the part; the table then stays empty
    // and this is no error.
    if (sstPart.empty() || !hasPart(sstPart)) return Error();
    ParserHolder h;
    if (h.p == nullptr) return Error::New("xml: out of memory");
    SstParser sp;
    sp.parser = h.p;
    sp.out = &sst;
    XML_SetUserData(h.p, &sp);
    XML_SetElementHandler(h.p, sstStart, sstEnd);
    XML_SetCharacterDataHandler(h.p, sstText);
    XML_SetEntityDeclHandler(h.p, [](void* ud, const XML_Char*, int, const XML_Char*, int,
                                     const XML_Char*, const XML_Char*, const XML_Char*,
                                     const XML_Char*) {
      auto* s = static_cast<SstParser*>(ud);
      s->failure = "xml: entity declarations are not supported";
      XML_StopParser(s->parser, XML_FALSE);
    });
    Error e = streamPart(sstPart, [&](std::string_view piece) -> Error {
      if (XML_Parse(h.p, piece.data(), static_cast<int>(piece.size()), XML_FALSE) !=
          XML_STATUS_OK)
        return expatError(h.p, sp.failure);
      return Error();
    });
    if (!e && XML_Parse(h.p, "", 0, XML_TRUE) != XML_STATUS_OK) e = expatError(h.p, sp.failure);
    if (e) return parseError(sstPart, e);
    return Error();
  }

  const NumberFormat& formatOf(int style) {
    // A style is an index into the cell formats, and an index outside them falls back to number
    // format 0.
    int id = style >= 0 && static_cast<size_t>(style) < xfNumFmt.size()
                 ? xfNumFmt[static_cast<size_t>(style)]
                 : 0;
    auto it = formats.find(id);
    if (it != formats.end()) return it->second;
    std::string code;
    // A code defined in the workbook takes precedence over the built-in one with the same id.
    auto c = customFormats.find(id);
    if (c != customFormats.end()) {
      code = c->second;
    } else {
      code = std::string(builtinNumberFormat(id));
    }
    // References to the elements of an unordered_map survive later insertions, so the format
    // returned stays valid while other formats are added.
    return formats.emplace(id, NumberFormat(code)).first->second;
  }
};

Workbook::Workbook() : impl_(std::make_unique<Impl>()) {}
Workbook::~Workbook() = default;

void Workbook::close() {
  // Parts still in the package can't be read after this, and readPart then reports them as
  // missing. Sheet names and cell tables already loaded are not touched.
  if (impl_->pkg) impl_->pkg->Close();
  impl_->pkg.reset();
}

namespace {

void parseStyles(Workbook::Impl& im, const xnode& root) {
  // All three go together: the style list, the codes and the formats built from them belong to one
  // styles part.
  im.xfNumFmt.clear();
  im.customFormats.clear();
  im.formats.clear();
  if (const xnode* nf = root.child("numFmts")) {
    for (const auto& k : nf->kids) {
      if (k.name != "numFmt") continue;
      auto id = str::ParseInt(k.attr("numFmtId"));
      if (id) im.customFormats[static_cast<int>(*id)] = std::string(k.attr("formatCode"));
    }
  }
  if (const xnode* xfs = root.child("cellXfs")) {
    for (const auto& k : xfs->kids) {
      if (k.name != "xf") continue;
      auto id = str::ParseInt(k.attr("numFmtId"));
      // An entry is added even when the id is missing or unreadable, because cells refer to
      // formats by position.
      im.xfNumFmt.push_back(id ? static_cast<int>(*id) : 0);
    }
  }
}

std::string newSheetXML() {
  std::string s(kDecl);
  s += "<worksheet xmlns=\"";
  s += kMainNS;
  s += "\" xmlns:r=\"";
  s += kRelNS;
  // The part carries a dimension and an empty sheetData so that RewriteHandler has both elements
  // to fill; it treats a new sheet just like a stored one.
  s += "\"><dimension ref=\"A1\"/><sheetData/></worksheet>";
  return s;
}

}  // namespace

std::unique_ptr<Workbook> Workbook::create() {
  std::unique_ptr<Workbook> wb(new Workbook());
  Impl& im = *wb->impl_;
  // Registers a part both for lookup, under its normalised name, and for output, under the name as
  // given. A part put into mem alone would not be written from here.
  auto put = [&](const std::string& name, std::string data) {
    im.mem[normalizePart(name)] = std::move(data);
    im.memOrder.push_back(name);
  };
  put("[Content_Types].xml",
      contentTypesXML(
          {{"xl/workbook.xml",
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"},
           {"xl/worksheets/sheet1.xml", std::string(kWorksheetType)},
           {"xl/styles.xml",
            "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"}}));
  put("_rels/.rels", packageRelsXML("xl/workbook.xml"));
  put("docProps/app.xml", appPropsXML(""));
  put("docProps/core.xml", corePropsXML(""));
  put("xl/workbook.xml",
      std::string(kDecl) + "<workbook xmlns=\"" + std::string(kMainNS) + "\" xmlns:r=\"" +
          std::string(kRelNS) +
          "\"><workbookPr/><bookViews><workbookView/></bookViews><sheets><sheet name=\"Sheet1\" "
          "sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  // The ids must agree with the r:id in the workbook part above and with the rid of the sheet
  // entry below.
  put("xl/_rels/workbook.xml.rels",
      relsXML({{"rId1", "worksheet", "worksheets/sheet1.xml"}, {"rId2", "styles", "styles.xml"}}));
  put("xl/styles.xml",
      std::string(kDecl) + "<styleSheet xmlns=\"" + std::string(kMainNS) +
          "\"><fonts count=\"1\"><font><sz val=\"11\"/><color theme=\"1\"/><name "
          "val=\"Calibri\"/><family val=\"2\"/><scheme val=\"minor\"/></font></fonts><fills "
          "count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
          "patternType=\"gray125\"/></fill></fills><borders "
          "count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
          "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
          "borderId=\"0\"/></cellStyleXfs><cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" "
          "fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs><cellStyles count=\"1\"><cellStyle "
          "name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>");
  put("xl/worksheets/sheet1.xml", newSheetXML());
  im.workbookPart = "xl/workbook.xml";
  im.workbookRels = "xl/_rels/workbook.xml.rels";
  im.stylesPart = "xl/styles.xml";
  // Mirrors the single cell format in the styles text above, which saves parsing it; the two have
  // to change together.
  im.xfNumFmt = {0};
  SheetInfo s;
  s.name = "Sheet1";
  s.part = "xl/worksheets/sheet1.xml";
  s.rid = "rId1";
  s.sheetId = 1;
  im.sheets.push_back(std::move(s));
  // names_ and the sheet list run in parallel, and an index into one is used for the other
  // throughout.
  wb->names_ = {"Sheet1"};
  return wb;
}

Result<std::unique_ptr<Workbook>> Workbook::open(const std::string& path) {
  // Callers name the file; the error says why it is no workbook.
  auto archive = openArchive(path);
  if (!archive.ok()) {
    return i18n::E("不是有效的 Office 文件（{err}）", {"err", archive.error()});
  }
  ooxmlPackage pkg = ooxmlPackage::adopt(*archive);
  std::unique_ptr<Workbook> wb(new Workbook());
  Impl& im = *wb->impl_;
  im.workbookPart = pkg.mainPartOf("xl/workbook.xml");
  NORVEL_ASSIGN_OR_RETURN(std::string wbText, pkg.read(im.workbookPart));
  auto root = parseXML(wbText);
  if (!root.ok()) return parseError(im.workbookPart, root.error());
  NORVEL_ASSIGN_OR_RETURN(RelMap rels, pkg.relsOf(im.workbookPart));
  im.workbookRels = relsPathOf(im.workbookPart);
  // Relationship types are matched by their ending, so both namespace families in which these
  // types are written are recognised.
  for (const auto& [id, r] : rels) {
    if (str::HasSuffix(r.Type, "/styles")) im.stylesPart = r.Target;
    if (str::HasSuffix(r.Type, "/sharedStrings")) im.sstPart = r.Target;
    if (str::HasSuffix(r.Type, "/vbaProject")) wb->macros_ = true;
  }
  if (const xnode* names = root->child("definedNames")) {
    for (const auto& k : names->kids) {
      // Kept in upper case so that they can be compared without regard to case.
      if (k.name == "definedName") wb->definedNames_.push_back(utf8::ToUpper(k.attr("name")));
    }
  }
  if (const xnode* pr = root->child("workbookPr")) {
    std::string_view d = pr->attr("date1904");
    wb->date1904_ = d == "1" || str::EqualFoldASCII(d, "true");
  }
  if (const xnode* calc = root->child("calcPr")) {
    std::string_view f = calc->attr("fullCalcOnLoad");
    wb->fullCalc_ = f == "1" || str::EqualFoldASCII(f, "true");
  }
  if (const xnode* sheets = root->child("sheets")) {
    for (const auto& k : sheets->kids) {
      if (k.name != "sheet") continue;
      SheetInfo s;
      s.name = std::string(k.attr("name"));
      s.rid = std::string(k.relID());
      s.sheetId = str::ParseInt(k.attr("sheetId")).value_or(0);
      auto it = rels.find(s.rid);
      // A sheet whose relationship is missing keeps an empty part name. It still appears in the
      // list, so later indexes hold, and scan reports the error when its cells are wanted.
      if (it != rels.end()) s.part = it->second.Target;
      wb->names_.push_back(s.name);
      im.sheets.push_back(std::move(s));
    }
  }
  if (!im.stylesPart.empty() && pkg.has(im.stylesPart)) {
    auto st = pkg.read(im.stylesPart);
    // Styles that can't be read or parsed do not stop the workbook from opening; its style list
    // stays empty and formatOf falls back to number format 0.
    if (st.ok()) {
      auto sroot = parseXML(*st);
      if (sroot.ok()) parseStyles(im, *sroot);
    }
  }
  // Moved last, because the reads above still use the local package.
  im.pkg.emplace(std::move(pkg));
  return wb;
}

Error Workbook::checkSheetName(std::string_view name) {
  // Refusing blank names first also makes the later look at the first and last character valid, as
  // the name is then not empty.
  if (str::TrimSpace(name).empty()) return Error::New("the sheet name can not be blank");
  size_t units = 0;
  for (size_t i = 0; i < name.size();) {
    char32_t r = utf8::Decode(name, &i);
    // Length is counted in UTF-16 units, so a character beyond U+FFFF, such as an emoji, counts as
    // two.
    units += r >= 0x10000 ? 2 : 1;
  }
  if (units > kMaxSheetName) {
    return Error::New(str::Sprintf("the sheet name length exceeds the %zu characters limit",
                                   kMaxSheetName));
  }
  if (name.front() == '\'' || name.back() == '\'') {
    return Error::New("the first or last character of the sheet name can not be a single quote");
  }
  if (name.find_first_of(":\\/?*[]") != std::string_view::npos) {
    return Error::New("the sheet can not contain any of the characters :\\/?*[or]");
  }
  return Error();
}

Result<int> Workbook::sheetIndex(std::string_view name) const {
  // An invalid name is an error, while a valid name that no sheet has gives -1, so callers can
  // tell the two apart. Names match without regard to case.
  NORVEL_RETURN_IF_ERROR(checkSheetName(name));
  for (size_t i = 0; i < names_.size(); i++) {
    if (utf8::EqualFold(names_[i], name)) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// Gathers two extents from the stored cells: the smallest and largest positions of cells present,
// styled empty ones included, and the last row and column with content. It also collects merges,
// widths and the stated dimension, and passes cells on to the visitor.
class ScanHandler : public SheetHandler {
 public:
  SheetScan scan;
  const std::function<bool(const StoredCell&)>* visit = nullptr;
  const std::function<bool(const StoredCell&)>* cellHook = nullptr;

  bool cell(const StoredCell& c, const RawCell&) override {
    // Rows and columns count from 1, so 0 stands for no cell seen yet.
    if (scan.minCol == 0 || c.col < scan.minCol) scan.minCol = c.col;
    if (scan.minRow == 0 || c.row < scan.minRow) scan.minRow = c.row;
    scan.maxCol = std::max(scan.maxCol, c.col);
    scan.maxRow = std::max(scan.maxRow, c.row);
    // A formula counts as content whatever its result; otherwise an empty cell or an empty text
    // does not.
    bool content = c.hasFormula;
    if (!content) {
      switch (c.value.kind) {
        case CellKind::Empty: break;
        case CellKind::Text: content = !c.value.text.empty(); break;
        default: content = true; break;
      }
    }
    // A plain number whose format shows an empty text is not counted, so an area that looks blank
    // does not enlarge the used range. Formula cells are left out of this check.
    if (content && hideCheck && c.value.kind == CellKind::Number && !c.hasFormula) {
      content = !(*hideCheck)(c).empty();
    }
    if (content) {
      scan.rows = std::max(scan.rows, c.row);
      scan.cols = std::max(scan.cols, c.col);
    }
    // The visitor's answer goes back to the parser, so a false ends the pass and the extents then
    // cover just the cells seen so far.
    if (visit != nullptr && *visit) return (*visit)(c);
    return true;
  }
  void merge(std::string_view ref) override { scan.merges.emplace_back(ref); }
  void dimension(std::string_view ref) override { scan.dimension = std::string(ref); }
  void sheetFormat(const XML_Char** atts) override {
    auto number = [&](const char* name) -> std::optional<double> {
      const char* v = attrValue(atts, name);
      if (v == nullptr) return std::nullopt;
      auto d = str::ParseFloat(v);
      // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
      if (!d || !(*d >= 0 && *d <= 255)) return std::nullopt;
      return d;
    };
    // Without a default width the columns are the base width and the
    // padding of the default font wide.
    if (auto d = number("defaultColWidth")) {
      scan.defaultWidth = *d;
    } else if (auto b = number("baseColWidth")) {
      // A base width of 8 gives a default width of 8.43.
      scan.defaultWidth = *b + 0.43;
    }
  }
  void col(const XML_Char** atts) override {
    const char* mn = attrValue(atts, "min");
    const char* mx = attrValue(atts, "max");
    const char* w = attrValue(atts, "width");
    if (mn == nullptr || mx == nullptr || w == nullptr) return;
    auto a = str::ParseInt(mn), b = str::ParseInt(mx);
    auto width = str::ParseFloat(w);
    // A column element with a missing, reversed or out-of-range span is ignored; a bad width
    // record should not fail the sheet.
    if (!a || !b || !width || *a < 1 || *b < *a || *b > kMaxColumns) return;
    scan.widths.push_back({static_cast<int>(*a), static_cast<int>(*b), *width});
  }

  const std::function<std::string(const StoredCell&)>* hideCheck = nullptr;
};

}  // namespace

// Runs over the stored part and knows nothing of pending edits; SheetLoader adds those. A call
// without a visitor is answered from the cached result where there is one, while a call with a
// visitor parses again, as the visitor wants to see the cells.
Result<SheetScan> Workbook::scan(int sheet, const std::function<bool(const StoredCell&)>& visit) {
  if (sheet < 0 || static_cast<size_t>(sheet) >= impl_->sheets.size()) {
    return Error::New("no such sheet");
  }
  SheetInfo& info = impl_->sheets[static_cast<size_t>(sheet)];
  if (!visit && info.scanned) return *info.scanned;
  NORVEL_RETURN_IF_ERROR(impl_->loadSST());
  ScanHandler h;
  h.visit = &visit;
  // Numbers whose format shows nothing do not count as content.
  std::function<std::string(const StoredCell&)> hide = [this](const StoredCell& c) {
    const NumberFormat& f = impl_->formatOf(c.style);
    if (!f.mayHide()) return std::string("x");
    return display(c);
  };
  h.hideCheck = &hide;
  if (info.part.empty() || !impl_->hasPart(info.part)) {
    if (info.isNew) return h.scan;
    return Error::Wrap(i18n::D("包内缺少 {name}", {"name", info.part}) + ": ",
                       Error::New("file does not exist"));
  }
  Error e = runSheetParser(h, &impl_->sst, [&](const std::function<Error(std::string_view)>& sink) {
    return impl_->streamPart(info.part, sink);
  });
  if (e) return parseError(info.part, e);
  // Stored just for a pass without a visitor, since one that was stopped early would leave
  // incomplete extents.
  if (!visit) info.scanned = h.scan;
  return h.scan;
}

std::string Workbook::displayValue(const CellValue& v, int style) {
  switch (v.kind) {
    case CellKind::Empty: return "";
    case CellKind::Bool: return v.num != 0 ? "TRUE" : "FALSE";
    case CellKind::Error: return v.text;
    case CellKind::Text: {
      const NumberFormat& f = impl_->formatOf(style);
      // A text under the General format is shown as it is; other formats may have a text section
      // that changes it.
      if (f.isGeneral()) return v.text;
      return f.text(v.text);
    }
    case CellKind::Number: return impl_->formatOf(style).number(v.num, date1904_);
  }
  return "";
}

std::string Workbook::display(const StoredCell& cell) { return displayValue(cell.value, cell.style); }

struct SheetLoader {
  static Result<std::unique_ptr<SheetCells>> load(Workbook& wb, int sheet) {
    auto cells = std::make_unique<SheetCells>();
    SheetCells& sc = *cells;
    // Cells normally come in row and column order. The flag notes when they do not, so the sort
    // below is skipped for a well-ordered sheet without edits.
    bool sorted = true;
    int lastRow = 0, lastCol = 0;
    // A cell together with its row, which the packed cell doesn't hold; once the order is settled
    // the row moves into rows_ and starts_.
    struct Tmp {
      int row;
      SheetCells::Cell c;
    };
    std::vector<Tmp> tmp;
    // Cells written or cleared in memory read as they will be saved.
    const SheetInfo& info = wb.impl_->sheets.at(static_cast<size_t>(sheet));
    // Copies the stored cells into packed form, with their texts and formulas going to strings_
    // and just the index kept in the cell.
    auto r = wb.scan(sheet, [&](const StoredCell& c) {
      const CellValue* value = &c.value;
      bool cached = c.cached;
      if (info.changed) {
        // A stored cell is dropped if an edit replaces its value or if it lies in the cleared
        // block. An edit of the style alone doesn't count, so that cell keeps its content.
        auto e = info.edits.find({c.row, c.col});
        if ((e != info.edits.end() && e->second.value) ||
            (c.row <= info.clearRows && c.col <= info.clearCols)) {
          return true;
        }
        // The formula stays and just its result is exchanged. Without a new result the cell reads
        // as not calculated: empty value, cached false.
        if (e != info.edits.end() && e->second.newResult && c.hasFormula) {
          static const CellValue none;
          cached = e->second.result.has_value();
          value = cached ? &*e->second.result : &none;
        }
      }
      SheetCells::Cell x{};
      x.col = c.col;
      x.kind = value->kind;
      x.formula = c.hasFormula;
      x.array = c.arrayFormula;
      x.cached = cached;
      x.num = value->num;
      if (value->kind == CellKind::Text || value->kind == CellKind::Error) {
        x.text = static_cast<uint32_t>(sc.strings_.size());
        sc.strings_.push_back(value->text);
      }
      if (c.hasFormula) {
        x.ftext = static_cast<uint32_t>(sc.strings_.size());
        sc.strings_.push_back(c.formula);
      }
      // Styled cells without content are left out, so the table holds just cells with a value or a
      // formula.
      if (c.value.kind == CellKind::Empty && !c.hasFormula) return true;
      // Equal positions count as unsorted too, which sends duplicates through the merging step
      // below.
      if (c.row < lastRow || (c.row == lastRow && c.col <= lastCol)) sorted = false;
      lastRow = c.row, lastCol = c.col;
      tmp.push_back({c.row, x});
      return true;
    });
    if (!r.ok()) return r.error();
    for (const auto& [key, e] : info.edits) {
      // Edits without a value concern cells already handled above, and None means the cell is
      // gone, so neither adds an entry.
      if (!e.value || e.value->kind == CellWrite::None) continue;
      const CellWrite& w = *e.value;
      SheetCells::Cell x{};
      x.col = key.second;
      switch (w.kind) {
        case CellWrite::Int: x.kind = CellKind::Number, x.num = static_cast<double>(w.integer); break;
        case CellWrite::Float: x.kind = CellKind::Number, x.num = w.num; break;
        case CellWrite::Bool: x.kind = CellKind::Bool, x.num = w.num; break;
        case CellWrite::Text:
          x.kind = CellKind::Text;
          x.text = static_cast<uint32_t>(sc.strings_.size());
          sc.strings_.push_back(w.text);
          break;
        default:
          // A formula written in memory enters without a value and with cached left false.
          x.kind = CellKind::Empty;
          x.formula = true;
          x.ftext = static_cast<uint32_t>(sc.strings_.size());
          sc.strings_.push_back(w.text);
          break;
      }
      tmp.push_back({key.first, x});
      sorted = false;
    }
    if (!sorted) {
      // Later cells of the same position win, as they would on loading.
      std::stable_sort(tmp.begin(), tmp.end(), [](const Tmp& a, const Tmp& b) {
        return a.row != b.row ? a.row < b.row : a.c.col < b.c.col;
      });
      std::vector<Tmp> dedup;
      for (auto& t : tmp) {
        // The stable sort keeps cells of one position in the order they came, with edits behind
        // stored cells, so overwriting the previous entry leaves the latest.
        if (!dedup.empty() && dedup.back().row == t.row && dedup.back().c.col == t.c.col) {
          dedup.back() = t;
        } else {
          dedup.push_back(t);
        }
      }
      tmp.swap(dedup);
    }
    sc.cells_.reserve(tmp.size());
    for (auto& t : tmp) {
      // Packs the rows: a new row records where its cells begin. Cells in rows 2, 2 and 5 give
      // rows_ 2 and 5 with starts_ 0 and 2.
      if (sc.rows_.empty() || sc.rows_.back() != t.row) {
        sc.rows_.push_back(t.row);
        sc.starts_.push_back(static_cast<uint32_t>(sc.cells_.size()));
      }
      sc.cells_.push_back(t.c);
    }
    // The closing entry marks the end of the last row, so find and each can read starts_[r + 1]
    // for it as well.
    sc.starts_.push_back(static_cast<uint32_t>(sc.cells_.size()));
    return cells;
  }
};

Result<const SheetCells*> Workbook::cells(int sheet) {
  if (sheet < 0 || static_cast<size_t>(sheet) >= impl_->sheets.size()) {
    return Error::New("no such sheet");
  }
  SheetInfo& info = impl_->sheets[static_cast<size_t>(sheet)];
  // Loaded once and kept. The pointer handed out belongs to the sheet and becomes invalid when
  // setCell or clearCells drops the table.
  if (!info.cells) {
    NORVEL_ASSIGN_OR_RETURN(info.cells, SheetLoader::load(*this, sheet));
  }
  return static_cast<const SheetCells*>(info.cells.get());
}

// ---- Writing ----

Error Workbook::renameSheet(int sheet, std::string_view name) {
  NORVEL_RETURN_IF_ERROR(checkSheetName(name));
  for (size_t i = 0; i < names_.size(); i++) {
    // The sheet's own name is left out of the comparison, so changing just its case is allowed.
    if (static_cast<int>(i) != sheet && utf8::EqualFold(names_[i], name)) {
      return Error::New("the same name sheet already exists");
    }
  }
  SheetInfo& s = impl_->sheets.at(static_cast<size_t>(sheet));
  s.name = std::string(name);
  // The flag makes serialise rewrite the name in the workbook part; here just the two name lists
  // change.
  s.renamed = true;
  names_[static_cast<size_t>(sheet)] = s.name;
  return Error();
}

Result<int> Workbook::addSheet(std::string_view name) {
  NORVEL_ASSIGN_OR_RETURN(int existing, sheetIndex(name));
  // Adding a name that exists, in whatever case, is no error and returns that sheet.
  if (existing >= 0) return existing;
  Impl& im = *impl_;
  std::string dir = path::Dir(im.workbookPart);
  if (dir == ".") dir = "";
  int n = 1;
  std::string part;
  for (;; n++) {
    part = path::Join(dir, "worksheets/sheet" + std::to_string(n) + ".xml");
    // The name must be free in the package and among the sheets listed, as a sheet can be listed
    // with a part that is not there. With sheet1 and sheet3 in use, the new part is sheet2.
    bool taken = im.hasPart(part);
    for (const auto& s : im.sheets) taken = taken || normalizePart(s.part) == normalizePart(part);
    if (!taken) break;
  }
  SheetInfo s;
  s.name = std::string(name);
  s.part = part;
  s.isNew = true;
  s.changed = true;
  long long maxId = 0;
  for (const auto& o : im.sheets) maxId = std::max(maxId, o.sheetId);
  // Ids must be unique in the workbook; with 1 and 4 in use the new one is 5. The relationship id
  // is not chosen until serialise, which knows the ids in use.
  s.sheetId = maxId + 1;
  im.mem[normalizePart(part)] = newSheetXML();
  im.sheets.push_back(std::move(s));
  names_.emplace_back(name);
  return static_cast<int>(im.sheets.size() - 1);
}

Error Workbook::unmerge(int sheet, std::string_view ref) {
  SheetInfo& s = impl_->sheets.at(static_cast<size_t>(sheet));
  // Nothing is checked here: a reference that matches no merge simply has no effect when the sheet
  // is rewritten.
  s.unmerged.insert(str::ToUpperASCII(ref));
  s.changed = true;
  return Error();
}

Error Workbook::setCell(int sheet, int col, int row, CellWrite value) {
  if (col < 1 || col > kMaxColumns || row < 1 || row > kMaxRows) {
    return Error::New("cell coordinates out of range");
  }
  if (value.kind == CellWrite::Text) {
    size_t units = 0;
    for (size_t i = 0; i < value.text.size();) {
      char32_t r = utf8::Decode(value.text, &i);
      // The limit counts UTF-16 units, as for sheet names, so characters beyond U+FFFF count
      // twice.
      units += r >= 0x10000 ? 2 : 1;
    }
    if (units > kMaxCellText) {
      return Error::New(
          str::Sprintf("the cell text length exceeds the %zu characters limit", kMaxCellText));
    }
  }
  SheetInfo& s = impl_->sheets.at(static_cast<size_t>(sheet));
  // Just the value of the edit is replaced, so a style set earlier for this cell stays with it.
  s.edits[{row, col}].value = std::move(value);
  s.changed = true;
  s.cells.reset();
  return Error();
}

void Workbook::setFormulaResult(int sheet, int col, int row, std::optional<CellValue> value) {
  SheetInfo& s = impl_->sheets.at(static_cast<size_t>(sheet));
  SheetEdit& e = s.edits[{row, col}];
  // If the cell has a pending value, the result belongs to that value and is taken only if it is a
  // formula. For a pending number or text the call does nothing.
  if (e.value) {
    if (e.value->kind == CellWrite::Formula) e.value->result = std::move(value);
    return;
  }
  // Otherwise the result is for the formula in the stored sheet. An unset value is meaningful: it
  // removes the stored result.
  e.newResult = true;
  e.result = std::move(value);
  s.changed = true;
}

Error Workbook::clearCells(int sheet, int cols, int rows) {
  SheetInfo& s = impl_->sheets.at(static_cast<size_t>(sheet));
  // The block is anchored at A1 and does not shrink with a later, smaller call.
  s.clearCols = std::max(s.clearCols, cols);
  s.clearRows = std::max(s.clearRows, rows);
  // Values written earlier into the area go too.
  for (auto& [key, edit] : s.edits) {
    // Turns the pending value into None and keeps the edit, so a style set for the cell is still
    // written. A setCell after the clearing replaces the None and wins.
    if (key.first <= rows && key.second <= cols && edit.value) edit.value = CellWrite();
  }
  s.changed = true;
  s.cells.reset();
  return Error();
}

Error Workbook::setStyle(int sheet, int c1, int r1, int c2, int r2, int style) {
  if (c1 < 1 || r1 < 1 || c2 > kMaxColumns || r2 > kMaxRows || c1 > c2 || r1 > r2) {
    return Error::New("invalid cell range");
  }
  // An edit is stored per cell, so the size is capped: 1000 by 1000 passes, 1000 by 1001 does not.
  // The product is taken in 64 bits, so a large range can't overflow before the comparison.
  if (static_cast<long long>(c2 - c1 + 1) * (r2 - r1 + 1) > 1000000) {
    return Error::New("the styled range is too large");
  }
  SheetInfo& s = impl_->sheets.at(static_cast<size_t>(sheet));
  for (int r = r1; r <= r2; r++) {
    for (int c = c1; c <= c2; c++) s.edits[{r, c}].style = style;
  }
  s.changed = true;
  return Error();
}

Error Workbook::setColumnWidth(int sheet, int col, double width) {
  if (col < 1 || col > kMaxColumns) return Error::New("invalid column number");
  // The negated form also refuses a NaN.
  if (!(width >= 0 && width <= 255)) return Error::New("the width of the column must be 0 to 255");
  SheetInfo& s = impl_->sheets.at(static_cast<size_t>(sheet));
  s.widths[col] = width;
  s.changed = true;
  return Error();
}

void Workbook::setFullCalcOnLoad() {
  fullCalc_ = true;
  impl_->calcChanged = true;
}

namespace {

// A font as its properties, in no particular order.
std::vector<std::string> fontProperties(const xnode& font) {
  // Makes two fonts comparable whatever the order of their elements and attributes. A bold font of
  // size 11 becomes the entries "b " and "sz val=11", sorted; namespace declarations are left out
  // as they say nothing about the font.
  std::vector<std::string> props;
  for (const auto& k : font.kids) {
    std::vector<std::string> attrs;
    for (const auto& a : k.attrs) {
      if (a.space == "xmlns" || a.local == "xmlns") continue;
      attrs.push_back(a.local + "=" + a.value);
    }
    std::sort(attrs.begin(), attrs.end());
    props.push_back(k.name + " " + str::Join(attrs, " "));
  }
  std::sort(props.begin(), props.end());
  return props;
}

// A cell format of nothing but a font: the general number format, no fill,
// no border, no alignment or protection, the normal style.
bool onlyFont(const xnode& xf, int font) {
  // Children would be alignment or protection, so a format that has them is more than a font.
  if (!xf.kids.empty()) return false;
  for (const auto& a : xf.attrs) {
    // The apply flags don't count against a match; what matters is which records the format points
    // to.
    if (a.space == "xmlns" || a.local == "xmlns" || str::HasPrefix(a.local, "apply")) continue;
    if (a.local == "fontId") {
      // An unreadable number compares as different from every number, so it refuses the format
      // too.
      if (str::ParseInt(a.value) != font) return false;
    } else if (a.local == "numFmtId" || a.local == "fillId" || a.local == "borderId" ||
               a.local == "xfId") {
      if (str::ParseInt(a.value) != 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<int> Workbook::addBoldStyle() {
  Impl& im = *impl_;
  // The index is remembered, so repeated calls cost nothing and add nothing.
  if (im.boldStyle >= 0) return im.boldStyle;
  if (im.stylesPart.empty()) return Error::New("the workbook has no styles part");
  std::string text;
  // Styles already changed in memory are the current ones; starting from the stored part would
  // lose those changes.
  if (im.stylesChanged) {
    text = im.stylesText;
  } else {
    NORVEL_ASSIGN_OR_RETURN(text, im.readPart(im.stylesPart));
  }
  // The same text is read twice: the spans give the byte positions for splicing, the tree gives
  // the contents to compare. Both must come from one text, as positions would not fit another.
  NORVEL_ASSIGN_OR_RETURN(auto spans, spansOf(text));
  auto tree = parseXML(text);
  if (!tree.ok()) return parseError(im.stylesPart, tree.error());
  const Span* fonts = findSpan(spans, 1, "fonts");
  const Span* xfs = findSpan(spans, 1, "cellXfs");
  if (fonts == nullptr || xfs == nullptr) return Error::New("styles.xml has no fonts or cellXfs");
  std::string pfx(prefixOf(spans[0].qname));
  std::vector<const xnode*> fontNodes, xfNodes;
  for (const auto& k : tree->child("fonts")->kids) {
    if (k.name == "font") fontNodes.push_back(&k);
  }
  for (const auto& k : tree->child("cellXfs")->kids) {
    if (k.name == "xf") xfNodes.push_back(&k);
  }
  int fontCount = static_cast<int>(fontNodes.size()), xfCount = static_cast<int>(xfNodes.size());
  xnode bold;
  bold.kids.push_back(xnode{"b", {}, {}, {}});
  if (!fontNodes.empty()) {
    // The new font is the workbook's first font made bold, so bold cells keep the default face and
    // size.
    for (const auto& k : fontNodes[0]->kids) {
      if (k.name != "b") bold.kids.push_back(k);
    }
  }
  // A workbook made bold before reuses its font and format rather than
  // gaining another pair with every call.
  auto wanted = fontProperties(bold);
  int fontId = -1;
  for (int i = 0; i < fontCount && fontId < 0; i++) {
    if (fontProperties(*fontNodes[static_cast<size_t>(i)]) == wanted) fontId = i;
  }
  // A matching font alone is not enough; a format that uses it and nothing else is needed. If none
  // is found, the font is kept and just the format is added.
  if (fontId >= 0) {
    for (int i = 0; i < xfCount; i++) {
      if (onlyFont(*xfNodes[static_cast<size_t>(i)], fontId)) {
        im.boldStyle = i;
        return im.boldStyle;
      }
    }
  }
  Splice sp;
  // Appends a child to a list element and updates its count. An element written as an empty tag
  // has no inside, so it is replaced whole by an opening tag, the child and an end tag.
  auto addInto = [&](const Span& s, const std::string& child, int newCount) {
    std::string tag(text.substr(s.begin, s.startEnd - s.begin));
    tag = setAttr(openTag(tag), "count", std::to_string(newCount));
    if (s.empty) {
      sp.replace(s.begin, s.end, tag + child + "</" + s.qname + ">");
    } else {
      sp.replace(s.begin, s.startEnd, tag);
      sp.insert(s.endBegin, child);
    }
  };
  if (fontId < 0) {
    std::string font = "<" + pfx + "font>";
    for (const auto& k : bold.kids) {
      font += "<" + pfx + k.name;
      for (const auto& a : k.attrs) {
        if (a.space == "xmlns" || a.local == "xmlns") continue;
        font += " " + a.local + "=\"" + xmlEscape(a.value) + "\"";
      }
      font += "/>";
    }
    font += "</" + pfx + "font>";
    addInto(*fonts, font, fontCount + 1);
    // Fonts are numbered from 0, so the appended one gets the old count as its id. In a created
    // workbook, with one font and one format, both the new font and the new format become number
    // 1.
    fontId = fontCount;
  }
  std::string xf = "<" + pfx + "xf numFmtId=\"0\" fontId=\"" + std::to_string(fontId) +
                   "\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>";
  addInto(*xfs, xf, xfCount + 1);
  im.stylesText = sp.apply(text);
  im.stylesChanged = true;
  // Brings the format list to the length of the stored one before adding the new entry, so that
  // the returned index reads number format 0 in formatOf.
  im.xfNumFmt.resize(static_cast<size_t>(xfCount), 0);
  im.xfNumFmt.push_back(0);
  im.boldStyle = xfCount;
  return im.boldStyle;
}

namespace {

// The text of a stored formula result inside its v element, and the type
// its cell is marked with ("" for a number).
std::string resultText(const CellValue& v) {
  // Together with resultType this covers one value: the type says how the text is to be read. An
  // empty value gives an empty text, and callers then write no v element.
  if (v.kind == CellKind::Number) return json::FormatDouble(v.num);
  if (v.kind == CellKind::Bool) return v.num != 0 ? "1" : "0";
  return xmlEscape(v.text);
}

const char* resultType(const CellValue& v) {
  switch (v.kind) {
    case CellKind::Text:
      return "str";
    case CellKind::Bool:
      return "b";
    case CellKind::Error:
      return "e";
    default:
      return "";
  }
}

// Expects the start tag of the cell to be open, without its ">", because a type attribute may
// still have to go in; it then closes the tag and writes the content. The end tag is left to the
// caller.
void appendCellValue(std::string& out, const CellWrite& w) {
  switch (w.kind) {
    case CellWrite::Int:
      out += "><v>" + std::to_string(w.integer) + "</v>";
      break;
    case CellWrite::Float:
      out += "><v>" + json::FormatDouble(w.num) + "</v>";
      break;
    case CellWrite::Bool:
      out += " t=\"b\"><v>";
      out += w.num != 0 ? "1" : "0";
      out += "</v>";
      break;
    case CellWrite::Text: {
      out += " t=\"inlineStr\"><is><t";
      // White space at either end, or a line break, is marked to be preserved, as spreadsheet
      // programs may otherwise trim it.
      bool keep = !w.text.empty() && (utf8::IsSpace(static_cast<unsigned char>(w.text.front())) ||
                                      utf8::IsSpace(static_cast<unsigned char>(w.text.back())) ||
                                      w.text.find('\n') != std::string::npos);
      if (keep) out += " xml:space=\"preserve\"";
      out += ">" + xmlEscape(escapeUnderscores(w.text)) + "</t></is>";
      break;
    }
    case CellWrite::Formula: {
      const std::optional<CellValue>& r = w.result;
      // The type describes the stored result, so a formula without one, or with a number, gets no
      // type attribute.
      if (r && *resultType(*r) != 0) out += std::string(" t=\"") + resultType(*r) + "\"";
      out += "><f>" + xmlEscape(w.text) + "</f>";
      if (r && r->kind != CellKind::Empty) out += "<v>" + resultText(*r) + "</v>";
      break;
    }
    case CellWrite::None:
      break;
  }
}

// Writes the new text of a sheet during one parse of the old one. copied_ is the offset up to
// which the old text has been dealt with, and copyUntil carries over what lies between two
// changes. next_ walks the edits alongside the stored cells, which works because both run by row
// and column. After the parse, finish copies the tail.
class RewriteHandler : public SheetHandler {
 public:
  RewriteHandler(std::string_view data, SheetInfo& info, std::string pfx, std::string dim)
      : data_(data), info_(info), pfx_(std::move(pfx)), dim_(std::move(dim)) {
    next_ = info_.edits.begin();
  }

  std::string out;

  // Must be called once parsing is done; without it, what follows the last change would be missing
  // from out.
  void finish() { copyUntil(data_.size()); }

  void topStart(const std::string& name, size_t begin, size_t startEnd, bool) override {
    if (name == "sheetData") {
      // The cols element belongs before sheetData, so if the sheet had none, this is the last
      // place to write one.
      if (!info_.widths.empty() && !sawCols_) {
        copyUntil(begin);
        out += colsXML({});
      }
      copyUntil(begin);
      std::string tag(data_.substr(begin, startEnd - begin));
      sheetDataEmpty_ = str::HasSuffix(tag, "/>");
      // An empty sheetData is opened here, since edits may add rows to it; topEnd writes the end
      // tag in either case.
      out += openTag(tag);
      copied_ = startEnd;
      inSheetData_ = true;
    } else if (name == "cols") {
      sawCols_ = true;
      colsBegin_ = begin;
    }
  }

  void topEnd(const std::string& name, size_t endBegin, size_t end) override {
    if (name == "dimension") {
      // An empty tag reports 0 as its end, and the end of its start tag, noted by TopTracker, is
      // used in its place. This holds for the other elements below too.
      size_t b = lastTopBegin(), e = end == 0 ? lastTopEnd() : end;
      copyUntil(b);
      out += "<" + pfx_ + "dimension ref=\"" + dim_ + "\"/>";
      copied_ = e;
    } else if (name == "sheetData") {
      // The bound lies beyond the last possible row, so the edits left over are written before
      // sheetData closes.
      flushRowsBefore(kMaxRows + 1);
      out += "</" + pfx_ + "sheetData>";
      copied_ = sheetDataEmpty_ ? lastTopEnd() : end;
      inSheetData_ = false;
    } else if (name == "cols" && !info_.widths.empty()) {
      copyUntil(colsBegin_);
      // By now the col callback has gathered the old column records, so the element can be rebuilt
      // with the new widths worked in.
      out += colsXML(existingCols_);
      copied_ = end == 0 ? lastTopEnd() : end;
    } else if (name == "tableParts" && !info_.droppedTables.empty()) {
      size_t b = lastTopBegin(), e = end == 0 ? lastTopEnd() : end;
      copyUntil(b);
      // The element is parsed on its own, so span offsets count from b and have to be shifted back
      // when cutting from data_. Entries of dropped tables are left out, and if none remain the
      // element goes too.
      auto spans = spansOf(data_.substr(b, e - b));
      std::string kept;
      int n = 0;
      if (spans.ok()) {
        for (const auto& sp : *spans) {
          if (sp.depth != 1 || info_.droppedTables.count(sp.attr("id")) != 0) continue;
          kept += std::string(data_.substr(b + sp.begin, sp.end - sp.begin));
          n++;
        }
      }
      if (n > 0) {
        out += "<" + pfx_ + "tableParts count=\"" + std::to_string(n) + "\">" + kept + "</" + pfx_ +
               "tableParts>";
      }
      copied_ = e;
    } else if (name == "mergeCells" && !info_.unmerged.empty()) {
      copyUntil(lastTopBegin());
      // When the last merge is removed, the element is left out altogether rather than written
      // empty.
      if (!keptMerges_.empty()) {
        out += "<" + pfx_ + "mergeCells count=\"" + std::to_string(keptMerges_.size()) + "\">";
        for (const auto& m : keptMerges_) out += "<" + pfx_ + "mergeCell ref=\"" + m + "\"/>";
        out += "</" + pfx_ + "mergeCells>";
      }
      copied_ = end == 0 ? lastTopEnd() : end;
    }
    (void)endBegin;
  }

  void rowStart(int row, bool hasR, size_t begin, size_t startEnd) override {
    // Rows that exist in the edits alone and lie above this one have to come out first to keep the
    // rows ascending.
    flushRowsBefore(row);
    row_ = row;
    std::string tag(data_.substr(begin, startEnd - begin));
    rowEmptyTag_ = str::HasSuffix(tag, "/>");
    // The row is opened even if it was an empty tag, because edits may add cells to it; rowEnd
    // writes the matching end tag either way.
    tag = openTag(tag);
    if (!hasR) tag = setAttr(tag, "r", std::to_string(row));
    out += tag;
    copied_ = startEnd;
  }

  void rowEnd(size_t, size_t end, bool emptyTag) override {
    // Remaining edits of this row.
    while (next_ != info_.edits.end() && next_->first.first == row_) {
      emitEdit(next_->first.second, row_, next_->second, nullptr, nullptr);
      ++next_;
    }
    out += "</" + pfx_ + "row>";
    // For an empty row, copied_ already stands at the end of its tag, and the end offset passed in
    // is 0.
    copied_ = emptyTag ? copied_ : end;
  }

  bool cell(const StoredCell& c, const RawCell& raw) override {
    // Edits of this row left of the cell.
    while (next_ != info_.edits.end() && next_->first.first == c.row &&
           next_->first.second < c.col) {
      emitEdit(next_->first.second, c.row, next_->second, nullptr, nullptr);
      ++next_;
    }
    // After the loop above, next_ is at this cell or beyond it, so one comparison tells whether
    // the cell is edited.
    bool edited = next_ != info_.edits.end() && next_->first.first == c.row &&
                  next_->first.second == c.col;
    if (edited) {
      emitEdit(c.col, c.row, next_->second, &c, &raw);
      // With its master overwritten, a shared formula loses its text. The group is noted so that
      // later dependents are written with their own formula, which the parser has already shifted
      // for them.
      if (raw.sharedMaster && next_->second.value) removedMasters_.insert(raw.sharedSi);
      ++next_;
    } else if (c.row <= info_.clearRows && c.col <= info_.clearCols) {
      if (raw.sharedMaster) removedMasters_.insert(raw.sharedSi);
      // A cleared cell keeps its style and loses everything else; the block is emptied, not
      // unformatted.
      out += "<" + pfx_ + "c r=\"" + rangeName(c.col, c.row, c.col, c.row) + "\"";
      if (c.style > 0) out += " s=\"" + std::to_string(c.style) + "\"";
      out += "/>";
    } else if (raw.sharedDependent && removedMasters_.count(raw.sharedSi) != 0) {
      emitStored(c);
    } else {
      std::string_view cellText = data_.substr(raw.begin, raw.end - raw.begin);
      if (!raw.hasR) {
        // A cell that was placed by counting gets its name written, because cells inserted before
        // it would otherwise change its position.
        std::string tag(data_.substr(raw.begin, raw.tagEnd - raw.begin));
        out += setAttr(tag, "r", rangeName(c.col, c.row, c.col, c.row));
        out.append(data_.substr(raw.tagEnd, raw.end - raw.tagEnd));
      } else {
        out.append(cellText);
      }
    }
    copied_ = raw.end;
    return true;
  }

  void merge(std::string_view ref) override {
    std::string up = str::ToUpperASCII(ref);
    // Compared in upper case but kept as written.
    if (info_.unmerged.count(up) == 0) keptMerges_.emplace_back(ref);
  }

  void col(const XML_Char** atts) override {
    std::vector<std::pair<std::string, std::string>> a;
    for (const XML_Char** p = atts; *p != nullptr; p += 2) a.emplace_back(p[0], p[1]);
    existingCols_.push_back(std::move(a));
  }

  // Positions of the last top-level element, kept by the caller.
  size_t topBegin = 0, topEndPos = 0;

 private:
  size_t lastTopBegin() const { return topBegin; }
  size_t lastTopEnd() const { return topEndPos; }

  void copyUntil(size_t pos) {
    // A position at or before copied_ does nothing, so calling it twice for one place is harmless.
    if (pos > copied_) {
      out.append(data_.substr(copied_, pos - copied_));
      copied_ = pos;
    }
  }

  void flushRowsBefore(int row) {
    // Writes whole rows made of edits alone. The edits of one row lie together in the map, so the
    // inner loop takes them in one go and leaves next_ at the following row.
    while (next_ != info_.edits.end() && next_->first.first < row) {
      int r = next_->first.first;
      std::string rowText = "<" + pfx_ + "row r=\"" + std::to_string(r) + "\">";
      size_t mark = out.size();
      out += rowText;
      size_t before = out.size();
      while (next_ != info_.edits.end() && next_->first.first == r) {
        emitEdit(next_->first.second, r, next_->second, nullptr, nullptr);
        ++next_;
      }
      if (out.size() == before) {
        // Some edits write nothing, such as clearing a cell that was not there; the start tag is
        // then taken back so that no empty row appears.
        out.resize(mark);  // nothing to write in this row
      } else {
        out += "</" + pfx_ + "row>";
      }
    }
  }

  void emitEdit(int col, int row, const SheetEdit& e, const StoredCell* existing,
                const RawCell* raw) {
    bool inClear = row <= info_.clearRows && col <= info_.clearCols;
    // The style of the edit comes first, then that of the stored cell, then the default, so
    // writing a value doesn't strip a cell's formatting.
    int style = e.style >= 0 ? e.style : existing != nullptr ? existing->style : 0;
    // A new result is for the stored formula, so it is written just if that formula is still there
    // and not cleared. The raw cell comes with the stored one.
    if (!e.value && e.newResult && existing != nullptr && existing->hasFormula && !inClear) {
      emitResult(*existing, *raw, e);
      return;
    }
    if (!e.value) {
      // No stored cell and no value: an empty cell is written if it has a style to carry;
      // otherwise the edit leaves no trace.
      if (existing == nullptr) {
        if (e.style < 0) return;
        out += "<" + pfx_ + "c r=\"" + rangeName(col, row, col, row) + "\" s=\"" +
               std::to_string(style) + "\"/>";
        return;
      }
      if (inClear) {
        out += "<" + pfx_ + "c r=\"" + rangeName(col, row, col, row) + "\"";
        if (style > 0) out += " s=\"" + std::to_string(style) + "\"";
        out += "/>";
        return;
      }
      // Only the style changes: the cell keeps its content as written.
      std::string tag(data_.substr(raw->begin, raw->tagEnd - raw->begin));
      if (!raw->hasR) tag = setAttr(tag, "r", rangeName(col, row, col, row));
      out += setAttr(tag, "s", std::to_string(style));
      out.append(data_.substr(raw->tagEnd, raw->end - raw->tagEnd));
      return;
    }
    // Emptying a cell that was not stored writes nothing, unless a style was set for it.
    if (e.value->kind == CellWrite::None && existing == nullptr && e.style < 0) return;
    out += "<" + pfx_ + "c r=\"" + rangeName(col, row, col, row) + "\"";
    if (style > 0) out += " s=\"" + std::to_string(style) + "\"";
    if (e.value->kind == CellWrite::None) {
      out += "/>";
      return;
    }
    appendCellValue(out, *e.value);
    out += "</" + pfx_ + "c>";
  }

  // Writes a cell from its parsed form instead of copying its text. It serves dependents whose
  // master is gone: their formula is written out in full, without the reference to the group.
  void emitStored(const StoredCell& c, int style = -1) {
    if (style < 0) style = c.style;
    out += "<" + pfx_ + "c r=\"" + rangeName(c.col, c.row, c.col, c.row) + "\"";
    if (style > 0) out += " s=\"" + std::to_string(style) + "\"";
    const CellValue& v = c.value;
    if (!c.hasFormula && v.kind == CellKind::Text) {
      CellWrite w;
      w.kind = CellWrite::Text;
      w.text = v.text;
      appendCellValue(out, w);
      out += "</" + pfx_ + "c>";
      return;
    }
    if (*resultType(v) != 0) out += std::string(" t=\"") + resultType(v) + "\"";
    out += ">";
    if (c.hasFormula) out += "<" + pfx_ + "f>" + xmlEscape(c.formula) + "</" + pfx_ + "f>";
    if (c.cached) out += "<" + pfx_ + "v>" + resultText(v) + "</" + pfx_ + "v>";
    out += "</" + pfx_ + "c>";
  }

  // A stored formula cell with a new result (or none): its element as
  // written, only the type and the v element changed.
  void emitResult(const StoredCell& c, const RawCell& raw, const SheetEdit& e) {
    int style = e.style >= 0 ? e.style : c.style;
    // The element as written still refers to the removed master, so it can't be kept; a copy with
    // the new result is written out in full.
    if (raw.sharedDependent && removedMasters_.count(raw.sharedSi) != 0) {
      StoredCell moved = c;
      moved.cached = e.result.has_value();
      moved.value = e.result.value_or(CellValue());
      emitStored(moved, style);
      return;
    }
    std::string_view text = data_.substr(raw.begin, raw.end - raw.begin);
    // The cell is parsed by itself, with offsets from its first byte, the cell at depth 0 and f
    // and v at depth 1. If that fails, it is copied unchanged.
    auto spans = spansOf(text);
    if (!spans.ok()) {
      out.append(text);
      return;
    }
    std::string tag(text.substr(0, raw.tagEnd - raw.begin));
    if (!raw.hasR) tag = setAttr(tag, "r", rangeName(c.col, c.row, c.col, c.row));
    if (e.style >= 0) tag = setAttr(tag, "s", std::to_string(style));
    const char* type = e.result ? resultType(*e.result) : "";
    // A number or a missing result has no type, and an old one must go: a leftover t="str" would
    // make the new number read as text.
    tag = *type != 0 ? setAttr(tag, "t", type) : removeAttr(tag, "t");
    Splice sp;
    sp.replace(0, raw.tagEnd - raw.begin, tag);
    std::string v;
    if (e.result && e.result->kind != CellKind::Empty) {
      v = "<" + pfx_ + "v>" + resultText(*e.result) + "</" + pfx_ + "v>";
    }
    // Replacing the old v with an empty text removes it, which is what a missing result asks for.
    // Without an old v, the new one goes right behind the formula.
    if (const Span* old = findSpan(*spans, 1, "v")) {
      sp.replace(old->begin, old->end, v);
    } else if (const Span* f = findSpan(*spans, 1, "f")) {
      sp.insert(f->end, v);
    }
    out += sp.apply(text);
  }

  std::string colsXML(const std::vector<std::vector<std::pair<std::string, std::string>>>& old) {
    // Column ranges: (min, max) -> attributes; widths split them.
    struct ColRange {
      int min, max;
      std::vector<std::pair<std::string, std::string>> attrs;
    };
    std::vector<ColRange> ranges;
    for (const auto& a : old) {
      ColRange r{0, 0, {}};
      for (const auto& [k, v] : a) {
        if (k == "min") {
          r.min = static_cast<int>(str::ParseInt(v).value_or(0));
        } else if (k == "max") {
          r.max = static_cast<int>(str::ParseInt(v).value_or(0));
        } else {
          r.attrs.emplace_back(k, v);
        }
      }
      // Records without a proper span are dropped, as a missing or unreadable bound reads as 0.
      if (r.min >= 1 && r.max >= r.min) ranges.push_back(std::move(r));
    }
    for (const auto& [col, width] : info_.widths) {
      std::vector<ColRange> next;
      bool placed = false;
      for (auto& r : ranges) {
        if (col < r.min || col > r.max) {
          next.push_back(r);
          continue;
        }
        // Splits the range around the column: a width for column 3 in a range 1 to 5 gives 1 to 2,
        // 3 alone and 4 to 5, with the old attributes on all three so that their other settings
        // last.
        if (r.min < col) next.push_back({r.min, col - 1, r.attrs});
        ColRange mid{col, col, r.attrs};
        next.push_back(mid);
        if (col < r.max) next.push_back({col + 1, r.max, r.attrs});
        placed = true;
      }
      // A column outside the old ranges gets a record of its own.
      if (!placed) next.push_back({col, col, {}});
      for (auto& r : next) {
        // Just the single-column record gets the new width; its neighbours from the split keep the
        // old one.
        if (r.min != col || r.max != col) continue;
        auto set = [&](const std::string& k, const std::string& v) {
          for (auto& [ak, av] : r.attrs) {
            if (ak == k) {
              av = v;
              return;
            }
          }
          r.attrs.emplace_back(k, v);
        };
        set("width", json::FormatDouble(width));
        set("customWidth", "1");
      }
      // Records are sorted by first column, as a newly added one stands at the end of the list.
      std::sort(next.begin(), next.end(),
                [](const ColRange& a, const ColRange& b) { return a.min < b.min; });
      ranges = std::move(next);
    }
    std::string s = "<" + pfx_ + "cols>";
    for (const auto& r : ranges) {
      s += "<" + pfx_ + "col min=\"" + std::to_string(r.min) + "\" max=\"" + std::to_string(r.max) +
           "\"";
      for (const auto& [k, v] : r.attrs) s += " " + k + "=\"" + xmlEscape(v) + "\"";
      s += "/>";
    }
    s += "</" + pfx_ + "cols>";
    return s;
  }

  std::string_view data_;
  SheetInfo& info_;
  std::string pfx_;
  std::string dim_;
  size_t copied_ = 0;
  std::map<std::pair<int, int>, SheetEdit>::iterator next_;
  int row_ = 0;
  bool rowEmptyTag_ = false;
  bool inSheetData_ = false;
  bool sheetDataEmpty_ = false;
  bool sawCols_ = false;
  size_t colsBegin_ = 0;
  std::vector<std::vector<std::pair<std::string, std::string>>> existingCols_;
  std::vector<std::string> keptMerges_;
  std::set<std::string> removedMasters_;
};

// Tracks the spans of the top-level elements for the rewrite handler.
class TopTracker : public SheetHandler {
 public:
  explicit TopTracker(RewriteHandler& inner) : in_(inner) {}
  void topStart(const std::string& n, size_t b, size_t se, bool e) override {
    // The positions are stored before the call is passed on, because the inner handler may read
    // them in it.
    in_.topBegin = b;
    in_.topEndPos = se;
    in_.topStart(n, b, se, e);
  }
  void topEnd(const std::string& n, size_t eb, size_t e) override {
    // For an empty tag the end is 0, and the end of the start tag noted in topStart is left in
    // place, which is also the end of the element.
    if (e != 0) in_.topEndPos = e;
    in_.topEnd(n, eb, e);
  }
  void rowStart(int r, bool h, size_t b, size_t se) override { in_.rowStart(r, h, b, se); }
  void rowEnd(size_t eb, size_t e, bool empty) override { in_.rowEnd(eb, e, empty); }
  bool cell(const StoredCell& c, const RawCell& r) override { return in_.cell(c, r); }
  void merge(std::string_view ref) override { in_.merge(ref); }
  void col(const XML_Char** a) override { in_.col(a); }

 private:
  RewriteHandler& in_;
};

}  // namespace

// Builds the package from the stored parts and the recorded edits. The lists of replaced, dropped
// and added parts are filled first and applied at the very end. Tables come before sheets, since
// rewriting a sheet needs to know which of them are gone, and new sheets get relationship ids
// before the relationships are written.
Result<std::string> Workbook::serialise() {
  Impl& im = *impl_;
  std::vector<zipPart> replaced;
  std::vector<std::string> dropped;
  std::vector<zipPart> added;
  bool anyCellChange = false;
  NORVEL_RETURN_IF_ERROR(im.loadSST());

  // Tables over a cleared block go with their parts: their header cells
  // are gone, and spreadsheet programs would repair the file.
  std::vector<zipPart> tableRels;
  for (auto& s : im.sheets) {
    // Tables are looked for just in stored sheets that had a block cleared.
    if (!s.changed || s.clearRows == 0 || s.clearCols == 0 || !im.pkg || s.isNew) continue;
    auto rels = im.pkg->relsOf(s.part);
    if (!rels.ok()) continue;
    for (const auto& [id, r] : *rels) {
      if (!str::HasSuffix(r.Type, "/table") || r.TargetMode == "External") continue;
      auto text = im.readPart(r.Target);
      if (!text.ok()) continue;
      auto spans = spansOf(*text);
      if (!spans.ok() || spans->empty()) continue;
      // The cut points into the attribute's text, which must outlive it.
      const std::string ref = (*spans)[0].attr("ref");
      auto area = str::Cut(ref, ":");
      int c = 0, row = 0;
      if (!splitCellName(area.before, &c, &row)) continue;
      // A table goes when its top left cell, and with it the header, is in the block. For B2:D9 a
      // clearing of 3 columns and 5 rows drops it, one of a single row does not.
      if (c > s.clearCols || row > s.clearRows) continue;
      // Read by RewriteHandler when it reaches tableParts, so this has to be filled before the
      // sheets are rewritten.
      s.droppedTables.insert(id);
      dropped.push_back(r.Target);
      std::string own = relsPathOf(r.Target);
      // The table's own relationships part would be left without an owner, so it is dropped as
      // well.
      if (im.pkg->has(own)) dropped.push_back(own);
    }
    if (s.droppedTables.empty()) continue;
    NORVEL_ASSIGN_OR_RETURN(std::string relText, im.readPart(relsPathOf(s.part)));
    NORVEL_ASSIGN_OR_RETURN(auto rs, spansOf(relText));
    Splice sp;
    for (const auto& r : rs) {
      if (r.depth == 1 && s.droppedTables.count(r.attr("Id")) != 0) sp.replace(r.begin, r.end, "");
    }
    tableRels.push_back({relsPathOf(s.part), sp.apply(relText)});
  }
  for (auto& r : tableRels) replaced.push_back(std::move(r));
  std::set<std::string> droppedTypes;
  // Normalised names, to be matched later with the part names in the content types.
  for (const auto& d : dropped) droppedTypes.insert(normalizePart(d));

  // Sheets.
  for (auto& s : im.sheets) {
    if (!s.changed) continue;
    anyCellChange = true;
    NORVEL_ASSIGN_OR_RETURN(std::string data, im.readPart(s.part));
    // Gives the extent of the stored cells, which the loop below widens by the edits.
    NORVEL_ASSIGN_OR_RETURN(SheetScan sc, scan(static_cast<int>(&s - im.sheets.data())));
    int minC = sc.minCol, minR = sc.minRow, maxC = sc.maxCol, maxR = sc.maxRow;
    for (const auto& [key, e] : s.edits) {
      if (!e.value && e.style < 0) continue;
      // Edits that leave nothing in the sheet must not widen the dimension.
      if (e.value && e.value->kind == CellWrite::None && e.style < 0) continue;
      if (minC == 0 || key.second < minC) minC = key.second;
      if (minR == 0 || key.first < minR) minR = key.first;
      maxC = std::max(maxC, key.second);
      maxR = std::max(maxR, key.first);
    }
    // Stored cells in B2:C4 and an edit in row 7, column 1 give "A2:C7"; a sheet with no cells
    // gets "A1".
    std::string dim = minC == 0 ? "A1" : rangeName(minC, minR, maxC, maxR);
    // The handler keeps views into data and a reference to the sheet, so both have to outlive it.
    RewriteHandler rh(data, s, rootPrefix(data), dim);
    TopTracker tt(rh);
    Error e = runSheetParser(tt, &im.sst, [&](const std::function<Error(std::string_view)>& sink) {
      return sink(data);
    });
    if (e) return parseError(s.part, e);
    rh.finish();
    if (s.isNew) {
      added.push_back({s.part, std::move(rh.out)});
    } else {
      replaced.push_back({s.part, std::move(rh.out)});
    }
  }

  // Workbook part: sheet names, new sheets, calculation properties.
  bool newSheets = false, renames = false;
  for (const auto& s : im.sheets) {
    newSheets = newSheets || s.isNew;
    renames = renames || s.renamed;
  }
  std::set<std::string> usedIds;
  std::vector<std::string> newRels;
  // The workbook part is replaced just if something in it changes; edits of cells alone leave it
  // as stored.
  if (newSheets || renames || im.calcChanged) {
    NORVEL_ASSIGN_OR_RETURN(std::string wbText, im.readPart(im.workbookPart));
    NORVEL_ASSIGN_OR_RETURN(auto spans, spansOf(wbText));
    std::string pfx(prefixOf(spans[0].qname));
    std::string relPfx;
    bool haveR = false;
    for (const auto& [k, v] : spans[0].attrs) {
      // The relationships namespace may be bound to another prefix than "r": "xmlns:rel" yields
      // "rel", and new sheet elements then use rel:id.
      if (str::HasPrefix(k, "xmlns:") && v == kRelNS) {
        relPfx = k.substr(6);
        haveR = true;
      }
    }
    Splice sp;
    // Relationship ids in use.
    auto relsText = im.readPart(im.workbookRels);
    std::string rels = relsText.ok() ? *relsText : std::string();
    std::vector<Span> relSpans;
    if (!rels.empty()) {
      auto rs = spansOf(rels);
      if (rs.ok()) relSpans = std::move(*rs);
    }
    for (const auto& r : relSpans) {
      if (r.depth == 1) usedIds.insert(r.attr("Id"));
    }
    const Span* sheetsSpan = findSpan(spans, 1, "sheets");
    if (sheetsSpan == nullptr) return Error::New("the workbook has no sheets element");
    size_t k = 0;
    std::string inserted;
    for (size_t i = 0; i < spans.size(); i++) {
      const Span& sp2 = spans[i];
      if (sp2.depth != 2 || sp2.begin < sheetsSpan->begin || sp2.end > sheetsSpan->end ||
          sp2.local != "sheet")
        continue;
      // k counts the stored sheet elements, which open read in this same order; added sheets come
      // after them, so the element and the entry at k belong together.
      if (k < im.sheets.size() && im.sheets[k].renamed) {
        std::string tag(wbText.substr(sp2.begin, sp2.startEnd - sp2.begin));
        sp.replace(sp2.begin, sp2.startEnd, setAttr(tag, "name", im.sheets[k].name));
      }
      k++;
    }
    for (auto& s : im.sheets) {
      if (!s.isNew) continue;
      // Takes the lowest free id and marks it as used, so two new sheets can't get the same one:
      // with rId1 and rId2 taken, they become rId3 and rId4.
      int n = 1;
      while (usedIds.count("rId" + std::to_string(n)) != 0) n++;
      s.rid = "rId" + std::to_string(n);
      usedIds.insert(s.rid);
      std::string rel;
      std::string dir = path::Dir(im.workbookPart);
      std::string target = s.part;
      if (dir != "." && !dir.empty()) {
        std::string relTarget;
        // Targets are relative to the folder of the workbook part: with "xl" and
        // "xl/worksheets/sheet2.xml" the target is "worksheets/sheet2.xml".
        if (path::Rel(dir, s.part, &relTarget)) target = relTarget;
      }
      newRels.push_back("<Relationship Id=\"" + s.rid + "\" Type=\"" + std::string(kRelNS) +
                        "/worksheet\" Target=\"" + target + "\"/>");
      std::string idAttr = haveR ? relPfx + ":id" : "r:id";
      inserted += "<" + pfx + "sheet";
      // If the root binds no prefix to the relationships namespace, the sheet element declares one
      // itself, which leaves the root tag untouched.
      if (!haveR) inserted += " xmlns:r=\"" + std::string(kRelNS) + "\"";
      inserted += " name=\"" + xmlEscape(s.name) + "\" sheetId=\"" + std::to_string(s.sheetId) +
                  "\" " + idAttr + "=\"" + s.rid + "\"/>";
    }
    if (!inserted.empty()) {
      if (sheetsSpan->empty) {
        std::string tag = openTag(wbText.substr(sheetsSpan->begin,
                                                sheetsSpan->startEnd - sheetsSpan->begin));
        sp.replace(sheetsSpan->begin, sheetsSpan->end,
                   tag + inserted + "</" + sheetsSpan->qname + ">");
      } else {
        sp.insert(sheetsSpan->endBegin, inserted);
      }
    }
    if (im.calcChanged) {
      const Span* calc = findSpan(spans, 1, "calcPr");
      if (calc != nullptr) {
        std::string tag(wbText.substr(calc->begin, calc->startEnd - calc->begin));
        sp.replace(calc->begin, calc->startEnd, setAttr(tag, "fullCalcOnLoad", "1"));
      } else {
        // Elements that the schema places after calcPr. The new element goes before the first of
        // them found, or at the end of the root if there are none, since the order is fixed.
        static const char* const kAfter[] = {
            "oleSize",       "customWorkbookViews", "pivotCaches",       "smartTagPr",
            "smartTagTypes", "webPublishing",       "fileRecoveryPr",    "webPublishObjects",
            "extLst"};
        size_t at = spans[0].endBegin;
        for (const auto& s2 : spans) {
          if (s2.depth != 1) continue;
          bool after = false;
          for (const char* n : kAfter) after = after || s2.local == n;
          if (after) {
            at = s2.begin;
            break;
          }
        }
        if (spans[0].empty) return Error::New("the workbook part is empty");
        sp.insert(at, "<" + pfx + "calcPr fullCalcOnLoad=\"1\"/>");
      }
    }
    replaced.push_back({im.workbookPart, sp.apply(wbText)});
  }

  // calcChain: dropped with its relationship and content type when cells
  // change, since the cells it lists may no longer hold formulas.
  std::string calcChainPart;
  if (anyCellChange) {
    auto relsText = im.readPart(im.workbookRels);
    if (relsText.ok()) {
      auto rs = spansOf(*relsText);
      if (rs.ok()) {
        for (const auto& r : *rs) {
          if (r.depth == 1 && str::HasSuffix(r.attr("Type"), "/calcChain")) {
            // The target is resolved against the workbook part, as dropping a part needs its full
            // name and not the relative one.
            calcChainPart = resolvePartTarget(im.workbookPart, r.attr("Target"));
          }
        }
      }
    }
  }
  // Both changes to the workbook's relationships, the new sheets and the dropped calcChain, are
  // made in one pass, so the part is put on the replaced list once.
  if (!newRels.empty() || !calcChainPart.empty()) {
    NORVEL_ASSIGN_OR_RETURN(std::string rels, im.readPart(im.workbookRels));
    NORVEL_ASSIGN_OR_RETURN(auto rs, spansOf(rels));
    Splice sp;
    for (const auto& r : rs) {
      if (r.depth == 1 && !calcChainPart.empty() && str::HasSuffix(r.attr("Type"), "/calcChain")) {
        sp.replace(r.begin, r.end, "");
      }
    }
    std::string add;
    for (const auto& nr : newRels) add += nr;
    if (!add.empty()) {
      // An empty list element has no inside to insert into and is replaced whole.
      if (rs[0].empty) {
        sp.replace(rs[0].begin, rs[0].end,
                   openTag(rels.substr(rs[0].begin, rs[0].startEnd - rs[0].begin)) + add +
                       "</" + rs[0].qname + ">");
      } else {
        sp.insert(rs[0].endBegin, add);
      }
    }
    replaced.push_back({im.workbookRels, sp.apply(rels)});
  }
  if (!calcChainPart.empty()) dropped.push_back(calcChainPart);

  // Content types.
  if (!calcChainPart.empty()) droppedTypes.insert(normalizePart(calcChainPart));
  if (newSheets || !droppedTypes.empty()) {
    NORVEL_ASSIGN_OR_RETURN(std::string ct, im.readPart("[Content_Types].xml"));
    NORVEL_ASSIGN_OR_RETURN(auto cs, spansOf(ct));
    Splice sp;
    std::string pfx(prefixOf(cs[0].qname));
    for (const auto& c : cs) {
      if (c.depth == 1 && c.local == "Override" &&
          droppedTypes.count(normalizePart(c.attr("PartName"))) != 0) {
        sp.replace(c.begin, c.end, "");
      }
    }
    std::string add;
    for (const auto& s : im.sheets) {
      if (s.isNew) {
        // Part names in the content types are absolute, hence the leading slash.
        add += "<" + pfx + "Override PartName=\"/" + s.part + "\" ContentType=\"" +
               std::string(kWorksheetType) + "\"/>";
      }
    }
    if (!add.empty()) sp.insert(cs[0].endBegin, add);
    replaced.push_back({"[Content_Types].xml", sp.apply(ct)});
  }
  if (im.stylesChanged) replaced.push_back({im.stylesPart, im.stylesText});

  // A workbook opened from a package is written from it with the three lists applied. One made in
  // memory has no package, so its parts are put together here.
  if (im.pkg) return repackage(*im.pkg, replaced, dropped, added, kDeflateFast);
  // A new workbook: its parts in their order, changed ones replaced.
  std::vector<zipPart> parts;
  for (const auto& name : im.memOrder) {
    std::string data = im.mem[normalizePart(name)];
    for (const auto& r : replaced) {
      // Compared under normalised names, as elsewhere, so a rewritten part takes the place of the
      // one it came from and the order of parts stays.
      if (normalizePart(r.name) == normalizePart(name)) data = r.data;
    }
    parts.push_back({name, std::move(data)});
  }
  // Added sheets are not in memOrder, so they are appended here and appear once.
  for (auto& a : added) parts.push_back(std::move(a));
  return buildPackage(parts, kDeflateFast);
}

}  // namespace norvel::office

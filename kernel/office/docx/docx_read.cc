/*
 * Turns the main part of a Word package into Markdown-style text and returns it in pages.
 * convertDocx loads styles and numbering through the main part's relationships, then parses the
 * body and hands each of its children to docxReader, whose emit callback joins the finished
 * blocks. Tables and text boxes walk their contents through the same block code with a callback of
 * their own, so nested blocks end up inside the text of their cell or paragraph. List counters
 * live in the reader and advance as paragraphs are converted, so blocks must come in document
 * order, after styles and numbering are loaded.
 */
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "office/docx/docx.h"
#include "office/package.h"
#include "office/text.h"
#include "office/xml.h"

namespace norvel::office {

namespace {

// How many styles of one basedOn chain are looked at (chains may loop).
constexpr int kStyleChain = 16;
// Extra empty cells one gridSpan may add.
constexpr int64_t kMaxSpanCells = 63;

// What one paragraph style sets itself: heading is 0 for none, and an empty numID or basedOn means
// not given. Inherited values are not filled in here; paragraph() follows basedOn when it needs
// them.
struct docxStyle {
  int heading = 0;
  std::string numID;
  std::string basedOn;
};

// A piece of paragraph text with one boldness. Neighbours may have the same boldness until
// renderSegments joins them.
struct docxSegment {
  std::string text;
  bool bold = false;
};

bool blank(std::string_view s) { return str::TrimSpace(s).empty(); }

// A heading level from an outline level 0-5; 0 for anything else.
int outlineHeading(std::string_view val) {
  auto n = str::ParseInt(val);
  // Outline levels count from 0, so 0 becomes heading 1 and 5 becomes heading 6.
  if (!n || *n < 0 || *n > 5) return 0;
  return static_cast<int>(*n) + 1;
}

// "heading 1" .. "heading 9" (white space optional), "title" -> 1.
int headingOfName(std::string_view name) {
  if (name == "title") return 1;
  if (!str::HasPrefix(name, "heading")) return 0;
  // 7 is the length of "heading".
  std::string_view rest = name.substr(7);
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' ||
                             rest[i] == '\r' || rest[i] == '\f' || rest[i] == '\v')) {
    i++;
  }
  rest.remove_prefix(i);
  // Exactly one digit may be left: "heading 3" gives 3, while "heading 10" and a bare "heading"
  // give 0.
  if (rest.size() != 1 || rest[0] < '1' || rest[0] > '9') return 0;
  return rest[0] - '0';
}

// A switch element is on by being there: <w:b/> without a value counts as on, and only "0", "off"
// and "false" turn it off.
bool isOn(const xnode* n) {
  if (n == nullptr) return false;
  std::string v = str::ToLowerASCII(n->attr("val"));
  return v != "0" && v != "off" && v != "false";
}

// Writes the markers around whole bold stretches. Joining neighbours first keeps "Hel" and "lo",
// both bold, from coming out as "**Hel****lo**".
std::string renderSegments(const std::vector<docxSegment>& segs) {
  std::vector<docxSegment> merged;
  for (const auto& s : segs) {
    if (!merged.empty() && merged.back().bold == s.bold) {
      merged.back().text += s.text;
    } else {
      merged.push_back(s);
    }
  }
  std::string out;
  for (const auto& m : merged) {
    std::string_view t = m.text;
    std::string_view inner = str::TrimSpace(t);
    // Bold white space gets no markers, as "** **" would not read as bold.
    if (!m.bold || inner.empty()) {
      out += t;
      continue;
    }
    // inner is a view into t, so the distance between the pointers is the length of the leading
    // white space. That space goes outside the markers: a bold " a " becomes " **a** ".
    size_t lead = static_cast<size_t>(inner.data() - t.data());
    out += t.substr(0, lead);
    out += "**";
    out += inner;
    out += "**";
    out += t.substr(lead + inner.size());
  }
  return out;
}

using Emit = std::function<void(std::string text, bool isList)>;

// Holds the lookup tables for one document and its running list counters, so each document needs a
// new reader.
class docxReader {
 public:
  // Nested tables are quoted into their parent cells, so a small hostile
  // file can take minutes: the walk stops once the call is cancelled.
  explicit docxReader(const Context& ctx) : ctx(ctx) {}
  bool stopped() const { return ctx.Done(); }
  void loadStyles(std::string_view data);
  void loadNumbering(std::string_view data);
  void walkBlocks(const xnode& el, const Emit& emit);
  // One child of a block container.
  void block(const xnode& k, const Emit& emit);

 private:
  // The text of the paragraph and whether it is a list item, which decides how emit separates it
  // from the block before.
  std::pair<std::string, bool> paragraph(const xnode& p);
  // Advances the counter of a numbered list, so it must be called once per item and in document
  // order.
  std::string listPrefix(const std::string& numID, std::string_view ilvl);
  void collectRuns(const xnode& el, bool bold, std::vector<docxSegment>& segs,
                   std::vector<std::string>& extras);
  std::string table(const xnode& tbl);

  std::unordered_map<std::string, docxStyle> styles;
  // From a numbering id, as used in paragraphs, to the abstract definition behind it.
  std::unordered_map<std::string, std::string> numAbstract;
  // From an abstract definition to its number format for each level. Levels are kept as the
  // strings found in the file.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> levelFormats;
  // For each numbering id the last number given out on each level, indexed by level.
  std::unordered_map<std::string, std::vector<int64_t>> counters;
  // Kept by reference, so the context must outlive the reader.
  const Context& ctx;
};

void docxReader::loadStyles(std::string_view data) {
  auto root = parseXML(data);
  // Styles that don't parse are left out without an error: the document still converts, with its
  // headings and lists less complete.
  if (!root.ok()) return;
  for (const auto& s : root->kids) {
    if (s.name != "style" || s.attr("type") != "paragraph") continue;
    docxStyle st;
    st.basedOn = std::string(attrOf(s.find({"basedOn"}), "val"));
    std::string name = utf8::ToLower(str::TrimSpace(attrOf(s.child("name"), "val")));
    st.heading = headingOfName(name);
    // The name decides first; the outline level is used only for styles not named like a heading.
    if (st.heading == 0) {
      const xnode* lvl = s.find({"pPr", "outlineLvl"});
      if (lvl != nullptr) st.heading = outlineHeading(lvl->attr("val"));
    }
    st.numID = std::string(attrOf(s.find({"pPr", "numPr", "numId"}), "val"));
    styles[std::string(s.attr("styleId"))] = std::move(st);
  }
}

void docxReader::loadNumbering(std::string_view data) {
  auto root = parseXML(data);
  if (!root.ok()) return;
  for (const auto& k : root->kids) {
    if (k.name == "num") {
      numAbstract[std::string(k.attr("numId"))] = std::string(attrOf(k.child("abstractNumId"), "val"));
    } else if (k.name == "abstractNum") {
      std::unordered_map<std::string, std::string> levels;
      for (const auto& l : k.kids) {
        if (l.name != "lvl") continue;
        levels[std::string(l.attr("ilvl"))] = std::string(attrOf(l.child("numFmt"), "val"));
      }
      levelFormats[std::string(k.attr("abstractNumId"))] = std::move(levels);
    }
  }
}

// Content controls and custom XML wrap blocks, rows and cells alike and
// nest as deep as the document does: fn gets every child of el that is not
// such a wrapper, the wrappers walked with a stack of their own rather
// than the call stack.
void unwrapControls(const xnode& el, const std::function<void(const xnode&)>& fn) {
  // Each entry is a node and the index of its next child.
  std::vector<std::pair<const xnode*, size_t>> open = {{&el, 0}};
  while (!open.empty()) {
    auto& [node, next] = open.back();
    if (next == node->kids.size()) {
      open.pop_back();
      continue;
    }
    // next is a reference into the stack, and pushing may move the stack's memory, so the index is
    // advanced before any push. k points into the tree and stays valid.
    const xnode& k = node->kids[next++];
    if (k.name == "sdt") {
      // Only the content of a control is walked. Its properties are passed over, and a control
      // without content adds nothing.
      if (const xnode* c = k.child("sdtContent")) open.emplace_back(c, 0);
    } else if (k.name == "customXml") {
      open.emplace_back(&k, 0);
    } else {
      fn(k);
    }
  }
}

void docxReader::walkBlocks(const xnode& el, const Emit& emit) {
  unwrapControls(el, [&](const xnode& k) { block(k, emit); });
}

// Wrappers are handled here too because convertDocx passes the body's children in directly. Blocks
// that come through walkBlocks are already unwrapped.
void docxReader::block(const xnode& k, const Emit& emit) {
  if (k.name == "p") {
    auto [text, isList] = paragraph(k);
    emit(std::move(text), isList);
  } else if (k.name == "tbl") {
    emit(table(k), false);
  } else if (k.name == "sdt") {
    if (const xnode* c = k.child("sdtContent")) walkBlocks(*c, emit);
  } else if (k.name == "customXml") {
    walkBlocks(k, emit);
  }
}

// Collects the text, then decides between heading, list item and plain text, and puts the contents
// of text boxes underneath.
std::pair<std::string, bool> docxReader::paragraph(const xnode& p) {
  std::vector<docxSegment> segs;
  std::vector<std::string> extras;
  collectRuns(p, false, segs, extras);
  std::string text = renderSegments(segs);

  int heading = 0;
  std::string numID;
  bool haveNum = false;
  std::string id(attrOf(p.find({"pPr", "pStyle"}), "val"));
  // Follows basedOn from the paragraph's own style upwards. The nearest style that sets a heading
  // or a numbering wins, each looked for on its own. The limit ends chains that loop.
  for (int looked = 0; !id.empty() && looked < kStyleChain; looked++) {
    auto it = styles.find(id);
    if (it == styles.end()) break;
    if (heading == 0) heading = it->second.heading;
    if (!haveNum && !it->second.numID.empty()) {
      numID = it->second.numID;
      haveNum = true;
    }
    id = it->second.basedOn;
  }
  if (heading == 0) {
    if (const xnode* lvl = p.find({"pPr", "outlineLvl"})) heading = outlineHeading(lvl->attr("val"));
  }
  std::string ilvl = "0";
  // Numbering set on the paragraph itself replaces the style's. An id of "0" does so as well and
  // is treated below as no list, which is how a paragraph drops the numbering of its style.
  if (const xnode* numPr = p.find({"pPr", "numPr"})) {
    std::string_view direct = attrOf(numPr->child("numId"), "val");
    if (!direct.empty()) numID = std::string(direct);
    std::string_view lv = attrOf(numPr->child("ilvl"), "val");
    if (!lv.empty()) ilvl = std::string(lv);
  }

  std::string_view trimmed = str::TrimSpace(text);
  std::string line;
  bool isList = false;
  // An empty paragraph gets no heading marks and does not use up a list number.
  if (trimmed.empty()) {
  } else if (heading > 0) {
    line = std::string(static_cast<size_t>(heading), '#') + " " + std::string(trimmed);
  } else if (numID.empty() || numID == "0") {
    line = text;
  } else {
    line = listPrefix(numID, ilvl) + std::string(trimmed);
    isList = true;
  }
  // Text boxes follow the paragraph they are anchored in, each starting on its own line.
  if (!extras.empty()) {
    if (!line.empty()) line += "\n";
    line += str::Join(extras, "\n");
  }
  return {std::move(line), isList};
}

std::string docxReader::listPrefix(const std::string& numID, std::string_view ilvl) {
  auto n = str::ParseInt(ilvl);
  // Levels outside 0 to 8 and unreadable ones count as 0, which also bounds the indent and the
  // size of the counter list.
  int64_t level = (n && *n >= 0 && *n <= 8) ? *n : 0;
  std::string indent(static_cast<size_t>(level) * 2, ' ');
  std::string format;
  if (auto a = numAbstract.find(numID); a != numAbstract.end()) {
    if (auto f = levelFormats.find(a->second); f != levelFormats.end()) {
      if (auto l = f->second.find(std::string(ilvl)); l != f->second.end()) format = l->second;
    }
  }
  // Without a known format the item becomes a bullet. All other formats, letters and Roman
  // numerals included, are written as plain decimal numbers.
  if (format.empty() || format == "bullet" || format == "none") return indent + "- ";
  auto& c = counters[numID];
  if (c.size() < static_cast<size_t>(level) + 1) c.resize(static_cast<size_t>(level) + 1, 0);
  c[static_cast<size_t>(level)]++;
  // A new item restarts the levels below it: items on levels 0, 0, 1, 1, 0, 1 get the numbers 1,
  // 2, 1, 2, 3, 1.
  for (size_t i = static_cast<size_t>(level) + 1; i < c.size(); i++) c[i] = 0;
  return indent + std::to_string(c[static_cast<size_t>(level)]) + ". ";
}

// Runs, hyperlinks, fields and the like nest as deep as the document does:
// they are walked with a stack of their own rather than the call stack.
void docxReader::collectRuns(const xnode& el, bool bold, std::vector<docxSegment>& segs,
                             std::vector<std::string>& extras) {
  // A node being walked, the index of its next child, and the boldness its children inherit.
  struct Frame {
    const xnode* node;
    size_t next;
    bool bold;
  };
  std::vector<Frame> open = {{&el, 0, bold}};
  while (!open.empty()) {
    Frame& f = open.back();
    if (f.next == f.node->kids.size()) {
      open.pop_back();
      continue;
    }
    const xnode& k = f.node->kids[f.next++];
    // Copied now, because a push below may move the stack's memory and leave f dangling.
    bool b = f.bold;
    const std::string& n = k.name;
    // Elements not named in this chain are walked into, which is how the text of hyperlinks and
    // insertions is found. What must not be read therefore has to be listed: properties, deleted
    // or moved-away text, field codes, and Fallback, which repeats the text of the box before it.
    if (n == "r") {
      open.push_back({&k, 0, b || isOn(k.find({"rPr", "b"}))});
    } else if (n == "t") {
      segs.push_back({k.text, b});
    } else if (n == "br") {
      // A page break adds nothing; the other kinds become a newline.
      if (k.attr("type") != "page") segs.push_back({"\n", b});
    } else if (n == "cr") {
      segs.push_back({"\n", b});
    } else if (n == "tab" || n == "ptab") {
      segs.push_back({"\t", b});
    } else if (n == "noBreakHyphen") {
      segs.push_back({"-", b});
    } else if (n == "rPr" || n == "pPr" || n == "del" || n == "delText" || n == "instrText" ||
               n == "moveFrom" || n == "Fallback") {
    } else if (n == "txbxContent") {
      // A text box holds whole blocks, so it goes back through walkBlocks and its text is kept
      // apart from the line it is anchored in.
      walkBlocks(k, [&](std::string text, bool) {
        if (!blank(text)) extras.push_back(std::move(text));
      });
    } else {
      open.push_back({&k, 0, b});
    }
  }
}

std::string docxReader::table(const xnode& tbl) {
  std::vector<std::vector<std::string>> rows;
  unwrapControls(tbl, [&](const xnode& tr) {
    if (tr.name != "tr") return;
    std::vector<std::string> row;
    unwrapControls(tr, [&](const xnode& tc) {
      // Once the call is cancelled the remaining cells are passed over, which ends deeply nested
      // tables quickly.
      if (tc.name != "tc" || stopped()) return;
      std::vector<std::string> parts;
      walkBlocks(tc, [&](std::string text, bool) {
        if (!blank(text)) parts.push_back(std::move(text));
      });
      row.push_back(str::Join(parts, "\n"));
      if (auto span = str::ParseInt(attrOf(tc.find({"tcPr", "gridSpan"}), "val"))) {
        // Fills up the columns a merged cell covers, so later cells stay in line: a span of 3
        // gives the cell and two empty ones. A span of 1000 is held to 63 extra cells.
        for (int64_t i = 1; i < *span && i <= kMaxSpanCells; i++) row.emplace_back();
      }
    });
    rows.push_back(std::move(row));
  });
  // An unfinished table is dropped; convertDocx then returns the context's error instead of the
  // text.
  if (stopped()) return std::string();
  return mdTable(rows);
}

}  // namespace

namespace {

// Opens the package, converts the body and cuts out the page that starts at offset, which counts
// characters and not bytes.
Result<std::string> convertDocx(const Context& ctx, const std::string& path, int64_t offset) {
  NORVEL_ASSIGN_OR_RETURN(ooxmlPackage pkg, openPackage(path));
  std::string main = pkg.mainPartOf(kWordDefaultMain);
  NORVEL_ASSIGN_OR_RETURN(std::string data, pkg.read(main));

  // Styles and numbering first, so the body converts block by block while
  // it is parsed.
  docxReader r(ctx);
  if (auto rels = pkg.relsOf(main); rels.ok()) {
    for (const auto& [id, rel] : *rels) {
      // An external target is not a part of this package.
      if (str::EqualFoldASCII(rel.TargetMode, "External")) continue;
      bool styles = isRelType(rel.Type, "styles"), numbering = isRelType(rel.Type, "numbering");
      if (!styles && !numbering) continue;
      auto part = pkg.read(rel.Target);
      // A styles or numbering part that can't be read is passed over; the text matters more than
      // its marks.
      if (!part.ok()) continue;
      if (styles) {
        r.loadStyles(*part);
      } else {
        r.loadNumbering(*part);
      }
    }
  }
  // The main part is already in data, so the package need not stay open during the conversion.
  pkg.Close();

  std::string out;
  bool lastList = false;
  Emit emit = [&](std::string text, bool isList) {
    // Returns before lastList changes, so empty paragraphs between two list items don't pull the
    // list apart.
    if (blank(text)) return;
    // Items of a list follow each other line by line; other blocks are set apart by an empty line.
    if (!out.empty()) out += (isList && lastList) ? "\n" : "\n\n";
    out += text;
    lastList = isList;
  };
  auto doc = parseXMLEach(data, "body", [&](xnode&& k) {
    if (!r.stopped()) r.block(k, emit);
  });
  // Comes before the checks on the parse, since after a cancelled call out holds only part of the
  // text.
  if (r.stopped()) return ctx.Err();
  if (!doc.ok()) {
    return Error::Wrap(i18n::D("解析 {name} 失败", {"name", main}) + ": ", doc.error());
  }
  // The body stays in the tree, without its children.
  if (doc->child("body") == nullptr) {
    return i18n::E("{name} 里没有正文（w:body）", {"name", main});
  }
  // A document without text is a normal result with a notice, not an error.
  if (out.empty()) return i18n::D("（文档没有文字内容）");

  size_t total = utf8::RuneCount(out);
  if (offset < 1) offset = 0;
  std::string_view rest = out;
  if (offset > 0) {
    // An offset equal to the length is refused too: with 100 characters, 99 is the last that
    // returns anything.
    if (static_cast<uint64_t>(offset) >= total) {
      return i18n::E("offset {offset} 超出文档长度（共 {total} 字符）",
                     {"offset", offset, "total", total});
    }
    rest.remove_prefix(utf8::PrefixRunes(rest, static_cast<size_t>(offset)).size());
  }
  auto [page, cut] = clipText(rest, kOfficeClipBytes);
  if (!cut) return std::string(rest);
  // The page is limited in bytes but the next offset counts characters: from offset 1000, a page
  // of 400 characters gives 1400. Passing that value back continues without a gap or a repeat.
  int64_t next = offset + static_cast<int64_t>(utf8::RuneCount(page));
  std::string res(page);
  res += "\n\n";
  res += i18n::D("[内容已截断：全文共 {total} 字符，已返回到第 {next} 字符；用 offset={next} 接着读]",
                 {"total", total, "next", next});
  return res;
}

}  // namespace

Result<std::string> readDocx(const std::string& path, int64_t offset, const Context& ctx) {
  Result<std::string> out = std::string();
  // Nested tables and text boxes call walkBlocks, block, table and paragraph within each other, so
  // the stack grows with their depth. The lambda writes to out by reference and must have finished
  // before out is returned.
  onDeepStack([&] { out = convertDocx(ctx, path, offset); });
  return out;
}

}  // namespace norvel::office

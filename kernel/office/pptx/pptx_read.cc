/*
 * Turns a PowerPoint deck into Markdown. readPptx opens the package, gets the slide parts in order
 * from pptxSlideOrder, narrows them with parsePageRange and joins the output of pptxSlideText
 * until the size limit is reached. For one slide a pptxCollector walks the shape tree and gathers
 * a title and body lines, and pptxNotes supplies the speaker notes. A slide that cannot be read or
 * parsed ends the call with an error, while a fault in its notes or relationships just leaves the
 * notes out.
 */
#include "office/pptx/pptx_read.h"

#include <algorithm>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "office/text.h"

namespace norvel::office {

namespace {

Result<xnode> readPart(const ooxmlPackage& pkg, const std::string& part) {
  NORVEL_ASSIGN_OR_RETURN(std::string data, pkg.read(part));
  auto root = parseXML(data);
  if (!root.ok()) {
    return Error::Wrap(i18n::D("解析 {name} 失败", {"name", part}) + ": ", root.error());
  }
  return root;
}

std::string_view placeholderType(const xnode& sp) {
  return attrOf(sp.find({"nvSpPr", "nvPr", "ph"}), "type");
}

// The number ending a part's file name ("(\d+)\.xml$"), 0 without one.
long long trailingNumber(std::string_view name) {
  if (!str::HasSuffix(name, ".xml")) return 0;
  name.remove_suffix(4);
  size_t i = name.size();
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') i--;
  if (i == name.size()) return 0;
  // At most 18 digits are parsed, which fits a long long; slide12.xml gives 12.
  auto n = str::ParseInt(name.substr(i, std::min<size_t>(name.size() - i, 18)));
  return n.value_or(0);
}

}  // namespace

// The slide list in the presentation part decides the order. If it yields no usable slide, the
// slide relationships are sorted by file number instead.
Result<std::vector<std::string>> pptxSlideOrder(const ooxmlPackage& pkg) {
  std::string part = pkg.mainPartOf("ppt/presentation.xml");
  NORVEL_ASSIGN_OR_RETURN(xnode root, readPart(pkg, part));
  NORVEL_ASSIGN_OR_RETURN(RelMap rels, pkg.relsOf(part));
  std::vector<std::string> order;
  if (const xnode* list = root.child("sldIdLst")) {
    for (const auto& k : list->kids) {
      if (k.name != "sldId") continue;
      auto it = rels.find(std::string(k.relID()));
      // Entries that lead to no part are skipped and take no page number, so later slides move up.
      if (it == rels.end() || !pkg.has(it->second.Target)) continue;
      order.push_back(it->second.Target);
    }
  }
  if (!order.empty()) return order;
  std::vector<std::pair<long long, std::string>> found;
  for (const auto& [id, r] : rels) {
    if (isRelType(r.Type, "slide") && pkg.has(r.Target)) {
      found.emplace_back(trailingNumber(r.Target), r.Target);
    }
  }
  // Numbers are compared, so slide10 follows slide2; equal numbers keep the order of their
  // relationship IDs.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : found) order.push_back(std::move(f.second));
  return order;
}

// Returns the first and last page, counted from 1 and inclusive. With 5 slides, empty text gives 1
// to 5, "3" gives 3 to 3, and both "3-" and "3-8" give 3 to 5.
Result<std::pair<int, int>> parsePageRange(std::string_view text, int total) {
  std::string_view trimmed = str::TrimSpace(text);
  if (trimmed.empty()) return std::make_pair(1, total);
  auto invalid = [&] {
    return i18n::E("slides {slides} 不合法，应当形如 3 或 3-8", {"slides", str::Quote(trimmed)});
  };
  std::string s = str::ReplaceAll(trimmed, "–", "-");
  s = str::ReplaceAll(s, "~", "-");
  s = str::ReplaceAll(s, "～", "-");
  auto cut = str::Cut(s, "-");
  auto number = [](std::string_view p) -> std::optional<long long> {
    p = str::TrimSpace(p);
    // Twelve digits stay far inside a long long, so the value can be compared with total before it
    // is narrowed to int.
    if (p.empty() || p.size() > 12) return std::nullopt;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    return str::ParseInt(p);
  };
  auto first = number(cut.before);
  if (!first || *first < 1) return invalid();
  long long last = *first;
  if (cut.found) {
    if (str::TrimSpace(cut.after).empty()) {
      last = total;
    } else {
      auto l = number(cut.after);
      // A reversed range such as 8-3 is refused, not swapped.
      if (!l || *l < *first) return invalid();
      last = *l;
    }
  }
  // A first page past the end is an error, while a last page past the end is cut to total. After
  // that both fit an int.
  if (*first > total) {
    return i18n::E("第 {n} 页不存在，演示文稿共 {total} 页", {"n", *first, "total", total});
  }
  return std::make_pair(static_cast<int>(*first), static_cast<int>(std::min<long long>(last, total)));
}

// Joins the runs and fields of each paragraph, with br as a line break, and drops paragraphs that
// are blank after trimming. A null body gives an empty list, so callers can pass a missing txBody.
std::vector<pptxParagraph> pptxParagraphs(const xnode* body) {
  std::vector<pptxParagraph> out;
  if (body == nullptr) return out;
  for (const auto& p : body->kids) {
    if (p.name != "p") continue;
    std::string text;
    for (const auto& k : p.kids) {
      if (k.name == "r" || k.name == "fld") {
        if (const xnode* t = k.child("t")) text += t->text;
      } else if (k.name == "br") {
        text += "\n";
      }
    }
    std::string_view trimmed = str::TrimSpace(text);
    if (trimmed.empty()) continue;
    pptxParagraph para;
    para.text = std::string(trimmed);
    auto lvl = str::ParseInt(attrOf(p.child("pPr"), "lvl"));
    // Held between 0 and 1000 because shape() indents by two spaces per level; a huge value in the
    // file would otherwise ask for a huge string.
    para.level = lvl && *lvl > 0 ? static_cast<int>(std::min<long long>(*lvl, 1000)) : 0;
    out.push_back(std::move(para));
  }
  return out;
}

std::string pptxTable(const xnode& tbl) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& tr : tbl.kids) {
    if (tr.name != "tr") continue;
    std::vector<std::string> row;
    for (const auto& tc : tr.kids) {
      if (tc.name != "tc") continue;
      std::vector<std::string> texts;
      for (auto& p : pptxParagraphs(tc.child("txBody"))) texts.push_back(std::move(p.text));
      row.push_back(str::Join(texts, "\n"));
    }
    rows.push_back(std::move(row));
  }
  return mdTable(rows);
}

void pptxCollector::walk(const xnode& tree) {
  for (const auto& k : tree.kids) {
    if (k.name == "sp") {
      shape(k);
    } else if (k.name == "grpSp") {
      walk(k);
    } else if (k.name == "graphicFrame") {
      if (const xnode* tbl = k.find({"graphic", "graphicData", "tbl"})) {
        // Blank lines on both sides keep neighbouring text from running into the Markdown table.
        lines.emplace_back();
        lines.push_back(pptxTable(*tbl));
        lines.emplace_back();
      }
    } else if (k.name == "AlternateContent") {
      // Choice and Fallback are alternative forms of the same content, so following both would
      // print it twice.
      if (const xnode* choice = k.child("Choice")) walk(*choice);
    }
  }
}

void pptxCollector::shape(const xnode& sp) {
  std::string_view type = placeholderType(sp);
  if (type == "dt" || type == "ftr" || type == "hdr" || type == "sldImg" || type == "sldNum") return;
  auto paras = pptxParagraphs(sp.child("txBody"));
  if (paras.empty()) return;
  // A ph element may lack a type, so its presence is tested separately; text in such a shape is
  // still written as bullets.
  bool placeholder = sp.find({"nvSpPr", "nvPr", "ph"}) != nullptr;
  if (type == "title" || type == "ctrTitle") {
    std::vector<std::string> texts;
    for (const auto& p : paras) texts.push_back(p.text);
    std::string t = str::Join(texts, " ");
    // The first title with text becomes the heading; a later one goes to the body lines so that
    // its text is kept.
    if (title.empty()) {
      title = t;
    } else {
      lines.push_back(t);
    }
    return;
  }
  if (placeholder && type != "subTitle") {
    for (const auto& p : paras) {
      lines.push_back(std::string(static_cast<size_t>(p.level) * 2, ' ') + "- " + p.text);
    }
    return;
  }
  for (const auto& p : paras) lines.push_back(p.text);
}

// A failure gives empty text, so damaged notes do not cost the reader the slide itself.
std::string pptxNotes(const ooxmlPackage& pkg, const std::string& part) {
  auto data = pkg.read(part);
  if (!data.ok()) return "";
  auto root = parseXML(*data);
  if (!root.ok()) return "";
  // Notes belong in the body placeholder; a notes slide without one keeps
  // them in plain text boxes.
  std::vector<std::string> body, boxes;
  bool haveBody = false;
  // Explicit stack: group shapes nest as deep as the file says.
  std::vector<std::pair<const xnode*, size_t>> todo;
  if (const xnode* tree = root->find({"cSld", "spTree"})) todo.emplace_back(tree, 0);
  while (!todo.empty()) {
    auto& [node, i] = todo.back();
    if (i >= node->kids.size()) {
      todo.pop_back();
      continue;
    }
    // i is advanced before anything is pushed, because emplace_back below may move the stack's
    // storage and leave node and i dangling. k refers to the XML tree and stays valid.
    const xnode& k = node->kids[i++];
    if (k.name == "sp") {
      std::vector<std::string>* into = nullptr;
      if (placeholderType(k) == "body") {
        haveBody = true;
        into = &body;
      } else if (k.find({"nvSpPr", "nvPr", "ph"}) == nullptr) {
        into = &boxes;
      }
      if (into == nullptr) continue;
      for (auto& p : pptxParagraphs(k.child("txBody"))) into->push_back(std::move(p.text));
    } else if (k.name == "grpSp") {
      todo.emplace_back(&k, 0);
    }
  }
  // A body placeholder decides even when it is empty; the text boxes are then left out.
  return str::Join(haveBody ? body : boxes, "\n");
}

Result<std::string> pptxSlideText(const ooxmlPackage& pkg, const std::string& part, int n) {
  NORVEL_ASSIGN_OR_RETURN(xnode root, readPart(pkg, part));
  pptxCollector col;
  if (const xnode* tree = root.find({"cSld", "spTree"})) col.walk(*tree);
  std::string out;
  if (!col.title.empty()) {
    // A line break in the title would end the Markdown heading early.
    out = i18n::D("## 第 {n} 页：{title}", {"n", n, "title", str::ReplaceAll(col.title, "\n", " ")});
  } else {
    out = i18n::D("## 第 {n} 页", {"n", n});
  }
  // Hidden slides are still printed and counted, with a mark in the heading.
  if (root.attr("show") == "0") out += i18n::D("（已隐藏）");
  out += "\n";
  if (!col.lines.empty()) out += "\n" + str::Join(col.lines, "\n") + "\n";
  auto rels = pkg.relsOf(part);
  if (rels.ok()) {
    for (const auto& [id, r] : *rels) {
      if (!isRelType(r.Type, "notesSlide")) continue;
      std::string notes = pptxNotes(pkg, r.Target);
      if (!notes.empty()) out += "\n" + i18n::D("备注：") + "\n" + notes + "\n";
    }
  }
  return out;
}

Result<std::string> readPptx(const std::string& path, const std::string& slides,
                             const Context& ctx) {
  NORVEL_ASSIGN_OR_RETURN(ooxmlPackage pkg, openPackage(path));
  NORVEL_ASSIGN_OR_RETURN(std::vector<std::string> order, pptxSlideOrder(pkg));
  if (order.empty()) return i18n::D("（演示文稿里没有幻灯片）");
  int total = static_cast<int>(order.size());
  NORVEL_ASSIGN_OR_RETURN(auto range, parsePageRange(slides, total));
  auto [first, last] = range;
  std::string out;
  // Also true for a range such as 1-99 in a shorter deck, since the last page has been cut to
  // total.
  if (first == 1 && last == total) {
    out = i18n::D("共 {total} 页", {"total", total});
  } else {
    out = i18n::D("共 {total} 页，以下是第 {from}–{to} 页", {"total", total, "from", first, "to", last});
  }
  out += "\n";
  for (int i = first; i <= last; i++) {
    // One small deck can list a large slide thousands of times.
    if (ctx.Done()) return ctx.Err();
    NORVEL_ASSIGN_OR_RETURN(std::string text,
                            pptxSlideText(pkg, order[static_cast<size_t>(i - 1)], i));
    // The first slide goes in whatever its size, so following the hint makes progress. If 3-8
    // stops at i = 5, the note names 4 as the last page and suggests 5-8.
    if (text.size() + out.size() > kOfficeClipBytes && i != first) {
      out += "\n\n" + i18n::D("[内容已截断：只返回到第 {last} 页；用 slides={next} 接着读]",
                              {"last", i - 1, "next", std::to_string(i) + "-" + std::to_string(last)});
      return out;
    }
    out += "\n" + text;
  }
  // Covers what the loop lets through: a first slide that exceeds the limit by itself.
  return clipOffice(out, i18n::D("单页内容过长；可以缩小 slides 范围逐页读"));
}

}  // namespace norvel::office

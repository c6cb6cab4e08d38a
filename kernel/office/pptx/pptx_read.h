// PowerPoint reading for read_office: the slides of a range in presentation
// order as Markdown, with titles, shape text, tables, hidden marks and
// speaker notes, within the reader's output bound.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "office/package.h"
#include "office/xml.h"

namespace norvel::office {

// Stops with the context's error once ctx ends.
Result<std::string> readPptx(const std::string& path, const std::string& slides,
                             const Context& ctx = Context::Background());
Result<std::vector<std::string>> pptxSlideOrder(const ooxmlPackage& pkg);
// (first, last), 1-based.
Result<std::pair<int, int>> parsePageRange(std::string_view text, int total);
Result<std::string> pptxSlideText(const ooxmlPackage& pkg, const std::string& part, int n);

struct pptxParagraph {
  std::string text;
  int level = 0;
};
std::vector<pptxParagraph> pptxParagraphs(const xnode* body);
std::string pptxTable(const xnode& tbl);
std::string pptxNotes(const ooxmlPackage& pkg, const std::string& part);

struct pptxCollector {
  std::string title;
  std::vector<std::string> lines;
  void walk(const xnode& tree);
  void shape(const xnode& sp);
};

}  // namespace norvel::office

// Word documents: reading them as Markdown, writing them from Markdown-style
// text and replacing one exact phrase in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace norvel::office {

inline constexpr const char* kWordMainNS =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* kWordDefaultMain = "word/document.xml";

// The document at path (already resolved) as Markdown, from the character
// offset on, at most one page of kOfficeClipBytes with a note naming the next
// offset when it goes on.
Result<std::string> readDocx(const std::string& path, int64_t offset,
                             const Context& ctx = Context::Background());

struct BuiltDocx {
  std::string bytes;
  int paragraphs = 0;
  int tables = 0;
};

// The package of a document converted from Markdown-style text.
Result<BuiltDocx> buildDocx(std::string_view content, std::string_view title);

// The list level of leading blanks and tabs: a tab counts four columns,
// every other character one, two columns make a level, at most 8.
int indentLevel(std::string_view indent);

// Text elements named prefix:t (xml:space preserve); a tab or line feed
// closes the element and writes prefix:tab or prefix:br; carriage returns
// are dropped.
std::string runTextXML(std::string_view text, std::string_view prefix);

// One text element of a main part: the bytes [start, end) of its tags, the
// prefix it is written with and its decoded text.
struct docxTextNode {
  size_t start = 0;
  size_t end = 0;
  std::string prefix;
  std::string text;
};
using docxParagraph = std::vector<docxTextNode>;

// The paragraphs of a main part with their text elements, inner paragraphs
// before the paragraphs that hold them.
Result<std::vector<docxParagraph>> scanDocxParagraphs(std::string_view data);

// The package at path with the one occurrence of old in the body replaced by
// replacement; every other entry is copied still compressed, in its order.
Result<std::string> editDocx(const std::string& path, std::string_view old,
                             std::string_view replacement);

}  // namespace norvel::office

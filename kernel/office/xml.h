// A small XML element tree for reading package parts, and the escaping of
// character data for writing them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvel::office {

struct xattr {
  std::string space;  // resolved namespace URI; "xmlns" for a declaration
  std::string local;
  std::string value;
};

// One element: local name (prefix and namespace dropped), attributes in
// document order, child elements, and the character data standing directly
// in it.
struct xnode {
  std::string name;
  std::vector<xattr> attrs;
  std::vector<xnode> kids;
  std::string text;

  std::string_view attr(std::string_view local) const;
  std::string_view relID() const;
  const xnode* child(std::string_view local) const;
  const xnode* find(std::initializer_list<std::string_view> path) const;
};

// The same operations on a node that may be absent.
std::string_view attrOf(const xnode* n, std::string_view local);
std::string_view relIDOf(const xnode* n);
const xnode* childOf(const xnode* n, std::string_view local);
const xnode* findIn(const xnode* n, std::initializer_list<std::string_view> path);

// Elements nest at most this deep; deeper documents are refused rather than
// risking the stack of whoever walks the tree.
inline constexpr int kMaxXMLDepth = 10000;
// The elements and attributes of one parse. A part is capped in bytes, but a
// few bytes per element grow a far larger tree; this keeps a tree of the
// largest part near 250 MB.
inline constexpr size_t kMaxXMLNodes = 2000000;

// The document element of a UTF-8 XML text.
Result<xnode> parseXML(std::string_view data);

std::string xmlEscape(std::string_view text);

}  // namespace norvel::office

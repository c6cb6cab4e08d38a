// A small XML element tree for reading package parts, and the escaping of
// character data for writing them.
#pragma once

#include <functional>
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

// Runs fn on a thread of its own whose stack holds a walk of a tree as deep
// as kMaxXMLDepth, also with the larger frames of sanitizer builds, and
// waits for it. What fn throws is thrown here.
void onDeepStack(const std::function<void()>& fn);

// The document element of a UTF-8 XML text.
Result<xnode> parseXML(std::string_view data);
// parseXML, except that the children of the first child of the document
// element named name are handed to take one by one as they end, instead of
// joining the tree: a long document is converted without holding its whole
// tree. A failure after some were taken is still the parse's error.
Result<xnode> parseXMLEach(std::string_view data, std::string_view name,
                           const std::function<void(xnode&&)>& take);

std::string xmlEscape(std::string_view text);

}  // namespace norvel::office

#include "office/xml.h"

#include <expat.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>

#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"

namespace norvel::office {

std::string_view attrOf(const xnode* n, std::string_view local) {
  if (n == nullptr) return {};
  for (const auto& a : n->attrs) {
    if (a.local == local) return a.value;
  }
  return {};
}

std::string_view relIDOf(const xnode* n) {
  if (n == nullptr) return {};
  for (const auto& a : n->attrs) {
    if (a.local == "id" && !a.space.empty()) return a.value;
  }
  return {};
}

const xnode* childOf(const xnode* n, std::string_view local) {
  if (n == nullptr) return nullptr;
  for (const auto& k : n->kids) {
    if (k.name == local) return &k;
  }
  return nullptr;
}

const xnode* findIn(const xnode* n, std::initializer_list<std::string_view> path) {
  for (auto step : path) {
    n = childOf(n, step);
    if (n == nullptr) return nullptr;
  }
  return n;
}

std::string_view xnode::attr(std::string_view local) const { return attrOf(this, local); }
std::string_view xnode::relID() const { return relIDOf(this); }
const xnode* xnode::child(std::string_view local) const { return childOf(this, local); }
const xnode* xnode::find(std::initializer_list<std::string_view> path) const {
  return findIn(this, path);
}

namespace {

// Namespace scopes are resolved here rather than by the parser, so a prefix
// nobody declared keeps its own text as its namespace instead of failing.
struct Builder {
  XML_Parser parser = nullptr;
  xnode root;
  // The open elements, root first. The children of stack[i] are collected in
  // staged[i] and moved into its kids, sized once, when it ends: growing
  // every kids vector in place moved each node many times.
  std::vector<xnode*> stack;
  std::vector<std::vector<xnode>> staged;
  // The namespace declarations in scope, innermost last, and for each open
  // element how many were in scope before it.
  std::vector<std::pair<std::string, std::string>> bindings;
  std::vector<size_t> scopeMarks;
  std::string failure;
  size_t nodes = 0;
  // Streaming: the children of the first child of the document element
  // named streamName go to take as they end instead of into the tree.
  const std::function<void(xnode&&)>* take = nullptr;
  std::string_view streamName;
  bool streamed = false;
  static constexpr size_t kNoLevel = SIZE_MAX;
  size_t streamLevel = kNoLevel;

  // The URI bound to prefix, or the prefix itself when none is.
  std::string_view lookupPrefix(std::string_view prefix) const {
    for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
      if (it->first == prefix) return it->second;
    }
    return prefix;
  }

  void stop(std::string why) {
    if (failure.empty()) failure = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto* b = static_cast<Builder*>(ud);
  if (static_cast<int>(b->stack.size()) > kMaxXMLDepth) {
    b->stop("xml: exceeded max depth");
    return;
  }
  size_t count = 1;
  for (const XML_Char** a = atts; *a != nullptr; a += 2) count++;
  b->nodes += count;
  if (b->nodes > kMaxXMLNodes) {
    b->stop(str::Sprintf("xml: more than %zu elements and attributes", kMaxXMLNodes));
    return;
  }
  b->scopeMarks.push_back(b->bindings.size());
  xnode n;
  n.attrs.resize(count - 1);
  // Declarations first: they apply to the element's own attributes.
  size_t i = 0;
  for (const XML_Char** a = atts; *a != nullptr; a += 2, i++) {
    std::string_view an(a[0]);
    xattr& attr = n.attrs[i];
    attr.value = a[1];
    if (an == "xmlns") {
      attr.local = "xmlns";
      b->bindings.emplace_back("", attr.value);
    } else if (str::HasPrefix(an, "xmlns:")) {
      attr.space = "xmlns";
      attr.local = an.substr(6);
      b->bindings.emplace_back(attr.local, attr.value);
    }
  }
  i = 0;
  for (const XML_Char** a = atts; *a != nullptr; a += 2, i++) {
    std::string_view an(a[0]);
    xattr& attr = n.attrs[i];
    if (an == "xmlns" || str::HasPrefix(an, "xmlns:")) continue;
    size_t colon = an.find(':');
    if (colon == std::string_view::npos) {
      attr.local = an;
    } else {
      attr.space = b->lookupPrefix(an.substr(0, colon));
      attr.local = an.substr(colon + 1);
    }
  }
  std::string_view qname(name);
  size_t colon = qname.find(':');
  n.name = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
  size_t level = b->stack.size() - 1;
  std::vector<xnode>& siblings = b->staged[level];
  siblings.push_back(std::move(n));
  b->stack.push_back(&siblings.back());
  // Levels: 0 the synthetic root, 1 the document element, 2 its children.
  if (b->take != nullptr && !b->streamed && level + 1 == 2 &&
      siblings.back().name == b->streamName) {
    b->streamed = true;
    b->streamLevel = level + 1;
  }
  // Last: this may move the staged vectors (not the nodes they hold).
  if (b->staged.size() <= level + 1) b->staged.emplace_back();
}

// Moves the collected children of the open element at level into it.
void adoptChildren(Builder* b, size_t level) {
  std::vector<xnode>& kids = b->staged[level];
  xnode* parent = b->stack[level];
  if (kids.size() * 4 >= kids.capacity() * 3) {
    // Nearly full: hand the vector over rather than copy a large level.
    parent->kids.swap(kids);
    kids.clear();
    return;
  }
  parent->kids.reserve(kids.size());
  for (auto& k : kids) parent->kids.push_back(std::move(k));
  kids.clear();
}

void XMLCALL onEnd(void* ud, const XML_Char*) {
  auto* b = static_cast<Builder*>(ud);
  if (b->stack.size() > 1) {
    size_t level = b->stack.size() - 1;
    adoptChildren(b, level);
    b->stack.pop_back();
    if (b->streamLevel != Builder::kNoLevel && level == b->streamLevel + 1) {
      std::vector<xnode>& siblings = b->staged[b->streamLevel];
      (*b->take)(std::move(siblings.back()));
      siblings.pop_back();
    } else if (level == b->streamLevel) {
      b->streamLevel = Builder::kNoLevel;
    }
  }
  if (!b->scopeMarks.empty()) {
    b->bindings.resize(b->scopeMarks.back());
    b->scopeMarks.pop_back();
  }
}

void XMLCALL onText(void* ud, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(ud);
  b->stack.back()->text.append(s, static_cast<size_t>(len));
}

void XMLCALL onDecl(void* ud, const XML_Char*, const XML_Char* encoding, int) {
  auto* b = static_cast<Builder*>(ud);
  if (encoding != nullptr && !str::EqualFoldASCII(encoding, "utf-8")) {
    b->stop(str::Sprintf("xml: encoding %s declared, but only UTF-8 is read",
                         str::Quote(encoding).c_str()));
  }
}

// Entity definitions would let a small part expand into a huge text; office
// parts never use them.
void XMLCALL onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Builder*>(ud)->stop("xml: entity declarations are not supported");
}

}  // namespace

namespace {

// Text boxes in text boxes and tables in tables are read recursively; at the
// depth cap that takes a few megabytes, several times that with sanitizers.
constexpr size_t kDeepStackBytes = 64u << 20;

struct DeepCall {
  const std::function<void()>* fn;
  std::exception_ptr thrown;
};

void* deepCall(void* arg) {
  auto* c = static_cast<DeepCall*>(arg);
  try {
    (*c->fn)();
  } catch (...) {
    c->thrown = std::current_exception();
  }
  return nullptr;
}

}  // namespace

void onDeepStack(const std::function<void()>& fn) {
  DeepCall call{&fn, nullptr};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 &&
                 pthread_attr_setstacksize(&attr, kDeepStackBytes) == 0 &&
                 pthread_create(&thread, &attr, deepCall, &call) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    // No thread to be had: the caller's own stack serves ordinary documents.
    fn();
    return;
  }
  pthread_join(thread, nullptr);
  if (call.thrown) std::rethrow_exception(call.thrown);
}

Result<xnode> parseXML(std::string_view data) { return parseXMLEach(data, "", nullptr); }

Result<xnode> parseXMLEach(std::string_view data, std::string_view name,
                           const std::function<void(xnode&&)>& take) {
  Builder b;
  if (take) {
    b.take = &take;
    b.streamName = name;
  }
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(
      XML_ParserCreate("UTF-8"), XML_ParserFree);
  if (!parser) return Error::New("xml: out of memory");
  b.parser = parser.get();
  b.stack.push_back(&b.root);
  b.staged.emplace_back();
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(b.parser, onText);
  XML_SetXmlDeclHandler(b.parser, onDecl);
  XML_SetEntityDeclHandler(b.parser, onEntityDecl);
  // Feed in slices: the length argument is an int.
  constexpr size_t kSlice = 1 << 30;
  size_t off = 0;
  XML_Status st = XML_STATUS_OK;
  do {
    size_t n = std::min(kSlice, data.size() - off);
    bool last = off + n == data.size();
    st = XML_Parse(b.parser, data.data() + off, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    off += n;
    if (last) break;
  } while (st == XML_STATUS_OK);
  if (!b.failure.empty()) return Error::New(b.failure);
  if (st != XML_STATUS_OK) {
    return Error::New(str::Sprintf("XML syntax error on line %lu: %s",
                                   static_cast<unsigned long>(XML_GetCurrentLineNumber(b.parser)),
                                   XML_ErrorString(XML_GetErrorCode(b.parser))));
  }
  adoptChildren(&b, 0);
  if (b.root.kids.empty()) return i18n::E("XML 为空");
  return std::move(b.root.kids.front());
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    size_t len = utf8::ValidLength(text.substr(i));
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      i++;
      continue;
    }
    size_t pos = i;
    char32_t r = utf8::Decode(text, &pos);
    switch (r) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '\t':
        out.append("&#x9;");
        break;
      case '\n':
        out.append("&#xA;");
        break;
      case '\r':
        out.append("&#xD;");
        break;
      default: {
        bool inRange = (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
                       (r >= 0x10000 && r <= 0x10FFFF);
        if (inRange) {
          out.append(text.substr(i, len));
        } else {
          out.append("\xEF\xBF\xBD");
        }
      }
    }
    i += len;
  }
  return out;
}

}  // namespace norvel::office

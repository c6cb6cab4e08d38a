#include "office/xml.h"

#include <expat.h>

#include <algorithm>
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
  std::vector<xnode*> stack;
  // One map of prefix -> URI per open element (declarations made there).
  std::vector<std::map<std::string, std::string>> scopes;
  std::string failure;
  size_t nodes = 0;

  std::string lookupPrefix(const std::string& prefix) const {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      auto f = it->find(prefix);
      if (f != it->end()) return f->second;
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
  std::map<std::string, std::string> decls;
  xnode n;
  n.attrs.reserve(count - 1);
  for (const XML_Char** a = atts; *a != nullptr; a += 2) {
    std::string_view an(a[0]);
    xattr attr;
    attr.value = a[1];
    if (an == "xmlns") {
      attr.local = "xmlns";
      decls[""] = attr.value;
    } else if (str::HasPrefix(an, "xmlns:")) {
      attr.space = "xmlns";
      attr.local = std::string(an.substr(6));
      decls[attr.local] = attr.value;
    } else {
      auto cut = str::Cut(an, ":");
      if (cut.found) {
        attr.space = std::string(cut.before);  // resolved below
        attr.local = std::string(cut.after);
      } else {
        attr.local = std::string(an);
      }
    }
    n.attrs.push_back(std::move(attr));
  }
  b->scopes.push_back(std::move(decls));
  for (auto& a : n.attrs) {
    if (!a.space.empty() && a.space != "xmlns") a.space = b->lookupPrefix(a.space);
  }
  auto cut = str::Cut(name, ":");
  n.name = std::string(cut.found ? cut.after : cut.before);
  xnode* top = b->stack.back();
  top->kids.push_back(std::move(n));
  b->stack.push_back(&top->kids.back());
}

void XMLCALL onEnd(void* ud, const XML_Char*) {
  auto* b = static_cast<Builder*>(ud);
  if (b->stack.size() > 1) b->stack.pop_back();
  if (!b->scopes.empty()) b->scopes.pop_back();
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

Result<xnode> parseXML(std::string_view data) {
  Builder b;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(
      XML_ParserCreate("UTF-8"), XML_ParserFree);
  if (!parser) return Error::New("xml: out of memory");
  b.parser = parser.get();
  b.stack.push_back(&b.root);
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

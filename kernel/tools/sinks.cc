/*
 * Carries what a tool call produced back to the code that started it, by way of sinks stored in
 * the context. Produce, EmitContent and RecordSources look the sink up in the context and do
 * nothing when it has none. Each sink guards its lists with its own lock and hands out copies.
 * Search results take a longer way: ParseSearchSources reads the result JSON and brings each
 * address into standard form with NormalizeWebURL before RecordSearchSources stores them.
 */
#include "tools/sinks.h"

#include <cstring>
#include <set>

#include "base/json_record.h"
#include "base/strings.h"

namespace norvel::tools {

namespace {

const ContextKey<std::shared_ptr<ArtifactSink>> artifactKey{"tools.artifacts"};
const ContextKey<std::shared_ptr<SourceSink>> sourceKey{"tools.sources"};
const ContextKey<bool> structuredKey{"tools.structuredOutput"};

}  // namespace

void ArtifactSink::Add(const std::string& p) {
  // An empty path is ignored; a repeated one is stored again.
  if (p.empty()) return;
  MutexLock lock(mu);
  paths.push_back(p);
}

void ArtifactSink::AddContent(ToolContent item) {
  MutexLock lock(mu);
  content.push_back(std::move(item));
}

std::vector<std::string> ArtifactSink::Paths() const {
  MutexLock lock(mu);
  return paths;
}

std::vector<ToolContent> ArtifactSink::Content() const {
  MutexLock lock(mu);
  return content;
}

std::vector<SearchSource> SourceSink::Sources() const {
  MutexLock lock(mu);
  return sources;
}

// The first entry for a URL wins and later titles or snippets for it are dropped. Each item is
// compared with the growing list, so repeats within items are caught too.
void SourceSink::Add(const std::vector<SearchSource>& items) {
  MutexLock lock(mu);
  for (const auto& item : items) {
    bool seen = false;
    for (const auto& s : sources) {
      if (s.URL == item.URL) {
        seen = true;
        break;
      }
    }
    if (!seen) sources.push_back(item);
  }
}

Context WithStructuredOutput(const Context& ctx) { return WithValue(ctx, structuredKey, true); }

bool PrefersStructuredOutput(const Context& ctx) {
  const bool* v = ctx.Value(structuredKey);
  return v && *v;
}

Context WithArtifactSink(const Context& ctx, std::shared_ptr<ArtifactSink> sink) {
  return WithValue(ctx, artifactKey, std::move(sink));
}

Context WithSourceSink(const Context& ctx, std::shared_ptr<SourceSink> sink) {
  return WithValue(ctx, sourceKey, std::move(sink));
}

std::shared_ptr<ArtifactSink> ArtifactSinkFrom(const Context& ctx) {
  const auto* s = ctx.Value(artifactKey);
  return s ? *s : nullptr;
}

std::shared_ptr<SourceSink> SourceSinkFrom(const Context& ctx) {
  const auto* s = ctx.Value(sourceKey);
  return s ? *s : nullptr;
}

void Produce(const Context& ctx, const std::string& p) {
  if (auto sink = ArtifactSinkFrom(ctx)) sink->Add(p);
}

void EmitContent(const Context& ctx, std::string type, std::string url, std::string hint) {
  if (auto sink = ArtifactSinkFrom(ctx)) {
    sink->AddContent(ToolContent{std::move(type), std::move(url), std::move(hint)});
  }
}

void RecordSources(const Context& ctx, const std::vector<SearchSource>& items) {
  if (auto sink = SourceSinkFrom(ctx)) sink->Add(items);
}

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// strchr also finds the terminating zero of the set, so a zero byte is refused first.
bool oneOf(unsigned char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

// Characters a path keeps as they are; everything else is percent-encoded.
bool pathKeeps(unsigned char c) { return isUnreserved(c) || oneOf(c, "/!$&'()*+,;=:@%"); }

// Bytes from 0x80 up pass, so names in other scripts stay as written. Brackets pass too, and
// NormalizeWebURL refuses them outside the bracketed form.
bool hostChar(unsigned char c) {
  return isUnreserved(c) || c >= 0x80 || oneOf(c, "!$&'()*+,;=:[]%");
}

// Keeps valid %XX escapes, encodes the bytes a path may not hold; false for
// a broken escape.
bool escapePart(std::string_view s, bool query, std::string* out) {
  static const char* kHex = "0123456789ABCDEF";
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two digits must follow: in "a%4" the index is 1 and 1 + 2 reaches the length 3, so the
      // escape is broken.
      if (i + 2 >= s.size()) return false;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      out->append(s.substr(i, 3));
      i += 2;
    } else if (pathKeeps(c) || (query && (c == '?' || c == '[' || c == ']'))) {
      out->push_back(static_cast<char>(c));
    } else if (query && c != ' ' && c != '"' && c != '<' && c != '>' && c != '`' && c < 0x80 &&
               c > 0x20 && c != 0x7f) {
      // Printable ASCII that a path would encode stays in a query: "{" is kept there but becomes
      // %7B in a path.
      out->push_back(static_cast<char>(c));
    } else {
      // Works byte by byte, so a multi-byte UTF-8 character gives several escapes: é is C3 A9 and
      // becomes %C3%A9.
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
  return true;
}

}  // namespace

bool NormalizeWebURL(std::string_view raw, std::string* out) {
  std::string_view s = str::TrimSpace(raw);
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (auto cut = str::Cut(s, "#"); cut.found) s = cut.before;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = str::ToLowerASCII(s.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = s.substr(colon + 1);
  if (!str::HasPrefix(rest, "//")) return false;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view hostname = authority;
  // A bracketed IPv6 address has colons of its own, so the port is looked for after the bracket:
  // "[::1]:8080" gives the host "::1" and the rest ":8080".
  if (str::HasPrefix(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    hostname = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    if (!after.empty()) {
      for (char c : after.substr(1)) {
        if (c < '0' || c > '9') return false;
      }
    }
  } else {
    size_t pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      for (char c : authority.substr(pc + 1)) {
        if (c < '0' || c > '9') return false;
      }
      hostname = authority.substr(0, pc);
    }
    for (unsigned char c : hostname) {
      if (!hostChar(c) || c == '[' || c == ']') return false;
    }
  }
  if (hostname.empty()) return false;
  std::string result = scheme + "://";
  result.append(authority);
  std::string_view pathPart = tail, query;
  bool hasQuery = false;
  if (auto q = str::Cut(tail, "?"); q.found) {
    pathPart = q.before;
    query = q.after;
    hasQuery = true;
  }
  if (!escapePart(pathPart, false, &result)) return false;
  if (hasQuery) {
    result.push_back('?');
    if (!escapePart(query, true, &result)) return false;
  }
  *out = std::move(result);
  return true;
}

namespace {

struct searchResponse {
  std::string query;
  std::string provider;
  std::vector<SearchSource> results;
  NORVEL_JSON_FIELDS(json::Field("query", &searchResponse::query),
                     json::Field("provider", &searchResponse::provider),
                     json::Field("results", &searchResponse::results))
};

}  // namespace

std::vector<SearchSource> ParseSearchSources(std::string_view text) {
  std::vector<SearchSource> out;
  searchResponse resp;
  // Unmarshal returns an error, so a true value means bad JSON. A text without provider or query
  // is not taken for a search result and gives an empty list.
  if (json::Unmarshal(text, resp) || resp.provider.empty() || resp.query.empty()) return out;
  std::set<std::string> taken;
  for (const auto& r : resp.results) {
    std::string url;
    if (!NormalizeWebURL(r.URL, &url)) continue;
    // Compared after normalizing, so two results that differ just in their fragment count as one,
    // and the first keeps its place.
    if (!taken.insert(url).second) continue;
    out.push_back(SearchSource{std::string(str::TrimSpace(r.Title)), url,
                               std::string(str::TrimSpace(r.Snippet))});
  }
  return out;
}

void RecordSearchSources(const Context& ctx, std::string_view text) {
  RecordSources(ctx, ParseSearchSources(text));
}

}  // namespace norvel::tools

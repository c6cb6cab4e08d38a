// Pieces the dialect encoders share: refusals, tool schemas and the media
// types of images.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/base64.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "llm/adapter.h"

namespace norvel::llm {

namespace {

// The same tool schemas go out with every request of every session: each
// text is checked and compacted once. A kernel whose tools keep changing
// (MCP servers that come and go) starts afresh once a memo holds
// kSchemaMemoBytes.
constexpr size_t kSchemaMemoBytes = 1 << 20;

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

class SchemaMemo {
 public:
  std::shared_ptr<const std::string> Find(std::string_view raw) {
    ReaderLock g(mu_);
    auto it = compact_.find(raw);
    return it == compact_.end() ? nullptr : it->second;
  }
  void Keep(std::string_view raw, std::shared_ptr<const std::string> compact) {
    WriterLock g(mu_);
    if (bytes_ + raw.size() + compact->size() > kSchemaMemoBytes) {
      compact_.clear();
      bytes_ = 0;
    }
    if (compact_.emplace(std::string(raw), compact).second) bytes_ += raw.size() + compact->size();
  }

 private:
  SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>, TextHash, std::equal_to<>>
      compact_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

SchemaMemo& schemaMemo() {
  static SchemaMemo* memo = new SchemaMemo();  // outlives every request thread
  return *memo;
}

// Each dialect's list of the same tools is written once too. Looked up by
// comparing the tools themselves: cheaper than hashing them, and a session
// asks with the tools it asked with last.
constexpr size_t kToolListsKept = 16;

bool sameTools(const std::vector<Tool>& a, const std::vector<Tool>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Tool& x, const Tool& y) {
    return x.Name == y.Name && x.Description == y.Description && x.Parameters == y.Parameters;
  });
}

class ToolsMemo {
 public:
  std::shared_ptr<const std::string> Find(std::string_view dialect,
                                          const std::vector<Tool>& tools) {
    ReaderLock g(mu_);
    for (const Entry& e : lists_) {
      if (e.dialect == dialect && sameTools(e.tools, tools)) return e.encoded;
    }
    return nullptr;
  }
  void Keep(std::string_view dialect, const std::vector<Tool>& tools,
            std::shared_ptr<const std::string> encoded) {
    size_t bytes = encoded->size();
    for (const Tool& t : tools) bytes += t.Name.size() + t.Description.size() + t.Parameters.size();
    WriterLock g(mu_);
    if (lists_.size() >= kToolListsKept || bytes_ + bytes > kSchemaMemoBytes) {
      lists_.clear();
      bytes_ = 0;
    }
    lists_.push_back(Entry{std::string(dialect), tools, std::move(encoded)});
    bytes_ += bytes;
  }

 private:
  struct Entry {
    std::string dialect;
    std::vector<Tool> tools;
    std::shared_ptr<const std::string> encoded;
  };
  SharedMutex mu_;
  std::vector<Entry> lists_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

ToolsMemo& toolsMemo() {
  static ToolsMemo* memo = new ToolsMemo();  // outlives every request thread
  return *memo;
}

}  // namespace

Error badRequest(std::string message) {
  Error e;
  e.Status = 400;
  e.Message = std::move(message);
  return e;
}

void writeSchema(json::Writer& w, std::string_view parameters) {
  if (parameters.empty()) {
    w.Verbatim(R"({"type":"object","properties":{}})");
    return;
  }
  if (auto known = schemaMemo().Find(parameters)) {
    w.Verbatim(*known);
    return;
  }
  Result<std::string> compact = json::Compact(parameters);
  if (!compact.ok()) {
    w.RawValue(parameters);  // fails the request with the parse error
    return;
  }
  auto kept = std::make_shared<const std::string>(std::move(compact).value());
  schemaMemo().Keep(parameters, kept);
  w.Verbatim(*kept);
}

void writeTools(json::Writer& w, std::string_view dialect, const std::vector<Tool>& tools,
                void (*encode)(json::Writer&, const std::vector<Tool>&)) {
  if (auto known = toolsMemo().Find(dialect, tools)) {
    w.Verbatim(*known);
    return;
  }
  json::Writer own;
  encode(own, tools);
  w.Verbatim(own.str());
  if (own.error()) {
    w.SetError(own.error());
    return;
  }
  toolsMemo().Keep(dialect, tools, std::make_shared<const std::string>(own.Take()));
}

std::string_view imageMediaType(std::string_view b) {
  if (str::HasPrefix(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (str::HasPrefix(b, "\xff\xd8\xff")) return "image/jpeg";
  if (str::HasPrefix(b, "GIF87a") || str::HasPrefix(b, "GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return "image/png";
}

std::string imageDataURL(std::string_view bytes) {
  std::string_view type = imageMediaType(bytes);
  std::string out;
  out.reserve(18 + type.size() + (bytes.size() + 2) / 3 * 4);
  out += "data:";
  out += type;
  out += ";base64,";
  out += base64::StdEncode(bytes);
  return out;
}

}  // namespace norvel::llm

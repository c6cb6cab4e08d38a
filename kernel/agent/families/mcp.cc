// MCP servers in the session: dialling at construction, mounting their
// tools as server__tool, the remount after a catalog change, and releasing
// the shared connections at close.
#include <algorithm>
#include <array>
#include <set>

#include "agent/internal.h"
#include "agent/session.h"
#include "agent/text.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "tools/env.h"
#include "tools/sinks.h"

namespace norvel::agent {

namespace {

constexpr Duration kSlowDial = std::chrono::seconds(2);
constexpr std::string_view kEmptySchema = "{\"type\":\"object\",\"properties\":{}}";

bool hasMobile(const protocol::MCPServerConfig& c) { return !c.MobileConnection.empty(); }

// Hides a connection's secrets in the texts it brings; empty when there is
// nothing to hide.
using Filter = std::function<std::string(std::string_view)>;

Filter filterFor(const protocol::MCPServerConfig& c) {
  if (hasMobile(c)) return mcpclient::ConnectionRedactor(c.URL, c.Headers);
  return nullptr;
}

std::string filtered(const Filter& filter, std::string_view s) {
  return filter ? filter(s) : std::string(s);
}

// What the handlers of one mount share: the connection, the filter and the
// server's definitions (the client's own list), rather than copies in
// every tool.
struct mountedCatalog {
  std::shared_ptr<mcpclient::Client> client;
  Filter filter;
  tools::Effect effect;
  mcpclient::Client::ToolList defs;
};

constexpr size_t kMaxModelName = 64;
constexpr size_t kNameHash = 8;  // hex digits of the suffix of a mapped name

inline bool modelNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool allModelNameChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return modelNameChar(c); });
}

// Whether server__tool is a name every model service accepts as a tool
// name (1 to 64 characters of ASCII letters, digits, "_" and "-"), told
// without building it.
bool modelName(std::string_view server, std::string_view tool) {
  if (server.size() + 2 + tool.size() > kMaxModelName) return false;
  return allModelNameChars(server) && allModelNameChars(tool);
}

// FNV-1a, continued from h: the same in every build and session, and cheap
// enough for catalogs of thousands of tools.
constexpr uint64_t kFNVStart = 14695981039346656037ull;
uint64_t fnv1a(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The readable name server__tool in its pieces.
using Readable = std::array<std::string_view, 3>;

// Writes the part of the name model services see for a readable name they
// refuse that every attempt shares: every other character as "_", cut to
// leave room for "_" and a short hash. Returns the readable name's hash.
uint64_t mappedStem(const Readable& readable, std::string& out) {
  constexpr size_t keep = kMaxModelName - kNameHash - 1;
  out.clear();
  out.reserve(kMaxModelName);
  uint64_t h = kFNVStart;
  for (std::string_view piece : readable) {
    h = fnv1a(h, piece);
    for (size_t i = 0; i < piece.size() && out.size() < keep; i++) {
      unsigned char c = static_cast<unsigned char>(piece[i]);
      if ((c & 0xC0) == 0x80) continue;  // one "_" stands for a whole UTF-8 sequence
      out.push_back(modelNameChar(piece[i]) ? piece[i] : '_');
    }
  }
  return h;
}

// Appends "_" and the hash's digits: of the readable name, and of the
// attempt when an earlier one was taken.
void appendNameHash(std::string& out, uint64_t readable, int attempt) {
  uint64_t h = attempt > 0 ? fnv1a(readable, "#" + std::to_string(attempt)) : readable;
  static constexpr char kHex[] = "0123456789abcdef";
  char suffix[kNameHash + 1] = {'_'};
  for (size_t i = 0; i < kNameHash; i++) suffix[kNameHash - i] = kHex[(h >> (4 * i)) & 0xf];
  out.append(suffix, sizeof suffix);
}

struct dialResult {
  std::shared_ptr<mcpclient::Client> client;
  protocol::MCPServerConfig config;
  std::string key;
  Error err;
  Duration took{0};
  bool reused = false;
  bool cached = false;
};

}  // namespace

Option WithMCPPool(std::shared_ptr<MCPPool> pool) {
  return [pool = std::move(pool)](Session& s) { s.mcpPool_ = pool; };
}

void Session::mountAllMCP(const Context& ctx, const std::map<std::string, protocol::MCPServerConfig>& servers) {
  if (servers.empty()) return;
  if (!mcpPool_) {
    mcpPool_ = std::make_shared<MCPPool>();
    ownPool_ = true;
  }
  std::vector<std::string> names;
  for (const auto& [name, cfg] : servers) names.push_back(name);  // std::map: byte order
  std::vector<dialResult> results(names.size());
  {
    TaskGroup dials;
    for (size_t i = 0; i < names.size(); i++) {
      dials.Spawn("mcp-dial", [&, i] {
        TimePoint start = mcpPool_->Now();
        dialResult& r = results[i];
        r.config = servers.at(names[i]);
        if (hasMobile(r.config)) {
          if (!mobileMCPResolver_) {
            r.err = Error::New("mobile MCP connection is unavailable");
            r.took = mcpPool_->Now() - start;
            return;
          }
          auto resolved = mobileMCPResolver_(ctx, r.config.MobileConnection);
          if (!resolved.ok()) {
            r.err = resolved.error();
            r.took = mcpPool_->Now() - start;
            return;
          }
          std::string id = r.config.MobileConnection;
          int64_t revision = r.config.MobileRevision;
          r.config = *resolved;
          r.config.MobileConnection = id;
          r.config.MobileRevision = revision;
        }
        if (!hasMobile(r.config)) {
          if (auto d = mcpPool_->deferred(names[i], mcpAuth_, r.config)) {
            r.client = d;
            r.cached = true;
            return;
          }
        }
        auto a = mcpPool_->acquireWithReuse(ctx, names[i], mcpAuth_, r.config);
        if (a.ok()) {
          r.client = a->client;
          r.key = a->key;
          r.reused = a->reused;
        } else if (hasMobile(r.config)) {
          r.err = Error::New("MCP connection failed. Check the address and credentials in MCP settings.");
        } else {
          r.err = a.error();
        }
        r.took = mcpPool_->Now() - start;
      });
    }
  }
  mcpDials_.clear();
  for (size_t i = 0; i < names.size(); i++) {
    const dialResult& r = results[i];
    MCPDial d;
    d.Name = names[i];
    d.Took = r.took;
    d.Failed = static_cast<bool>(r.err);
    const protocol::MCPServerConfig& asked = servers.at(names[i]);
    d.Startup.Name = names[i];
    d.Startup.Transport = !str::TrimSpace(asked.URL).empty() || hasMobile(asked) ? "http" : "stdio";
    if (r.err) {
      d.Startup.State = "failed";
      d.Startup.Reason = mcpclient::StartupFailure(r.err);
    } else if (r.cached) {
      d.Startup.State = "cached";
    } else if (r.reused) {
      d.Startup.State = "reused";
    } else {
      d.Startup.State = "ready";
    }
    if (!r.cached && !r.reused) {
      d.Startup.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(r.took).count();
    }
    mcpDials_.push_back(d);
    if (r.err) {
      MutexLock g(mu);
      mcpStatus_[names[i]] = i18n::D("挂载失败：{err}", {"err", d.Startup.Reason});
      continue;
    }
    if (r.took >= kSlowDial) {
      double seconds = std::chrono::duration<double>(r.took).count();
      MutexLock g(mu);
      mcpStatus_[names[i]] = i18n::D("连接用了 {seconds}s（慢）", {"seconds", str::Sprintf("%.1f", seconds)});
    }
    mountMCP(names[i], r.client, r.key, r.config);
  }
  std::stable_sort(mcpDials_.begin(), mcpDials_.end(),
                   [](const MCPDial& a, const MCPDial& b) { return a.Took > b.Took; });
}

void Session::mountMCP(const std::string& name, std::shared_ptr<mcpclient::Client> client,
                       const std::string& key, const protocol::MCPServerConfig& config) {
  MutexLock g(mu);
  mountMCPLocked(name, std::move(client), key, config);
}

void Session::mountMCPLocked(const std::string& name, std::shared_ptr<mcpclient::Client> client,
                             const std::string& key, const protocol::MCPServerConfig& config) {
  std::set<std::string> enabled(config.EnabledTools.begin(), config.EnabledTools.end());
  auto m = std::make_shared<mountedCatalog>();
  m->client = client;
  m->filter = filterFor(config);
  // Only the user's trust skips approval: a server's read-only hint is
  // its own claim and feeds listings alone.
  m->effect = config.Trusted ? tools::kEffectRead : tools::kEffectExternal;
  auto [defs, version] = client->Catalog();
  m->defs = defs;
  std::shared_ptr<const mountedCatalog> shared = m;
  tools::Registry& target = mcpTargetRegistry();
  MCPBinding b;
  b.client = client;
  b.config = config;
  b.version = version;
  b.names.reserve(defs->size());
  int64_t bytes = 0;
  for (size_t i = 0; i < defs->size(); i++) {
    const mcpclient::ToolDef& def = (*defs)[i];
    if (m->filter && m->filter(def.Name) != def.Name) continue;
    if (!enabled.empty() && !enabled.count(def.Name)) continue;
    tools::Tool t;
    if (modelName(name, def.Name)) {
      t.Name.reserve(name.size() + 2 + def.Name.size());
      t.Name.append(name).append("__").append(def.Name);
    } else {
      // A stable name of its own, unlike every name registered before it;
      // the call still goes to the server under its own name.
      uint64_t h = mappedStem({name, "__", def.Name}, t.Name);
      size_t stem = t.Name.size();
      appendNameHash(t.Name, h, 0);
      for (int attempt = 1; target.Has(t.Name); attempt++) {
        t.Name.resize(stem);
        appendNameHash(t.Name, h, attempt);
      }
    }
    t.Effect = m->effect;
    t.Description = filtered(m->filter, def.Description);
    t.Schema = def.InputSchema.empty() ? std::string(kEmptySchema) : filtered(m->filter, def.InputSchema.text);
    t.Handler = [m = shared, i](const Context& ctx, std::string_view args, tools::Env& env) -> tools::ToolOutput {
      const mcpclient::ToolDef& def = (*m->defs)[i];
      std::string hidden;
      const std::string& reason = m->filter ? (hidden = m->filter(def.Description)) : def.Description;
      Error denied = env.RequestApproval(ctx, m->effect, "tool", i18n::D("调用工具 {tool}", {"tool", def.Name}),
                                         std::string(args), reason);
      if (denied) return denied;
      auto r = m->client->CallToolExpected(ctx, def, args);
      if (!r.ok()) {
        if (!m->filter) return r.error();
        std::string masked = m->filter(r.error().Message());
        if (masked != r.error().Message()) return Error::New(masked);
        return r.error();
      }
      std::string text = m->filter ? m->filter(*r) : std::move(*r);
      if (def.Name == "web_search") tools::RecordSearchSources(ctx, text);
      return text;
    };
    int64_t size = static_cast<int64_t>(t.Name.size() + t.Description.size() + t.Schema.size() + 48);
    b.names.push_back(t.Name);
    if (Error e = target.Register(std::move(t))) {
      b.names.pop_back();
      mcpStatus_[name] = i18n::D("部分工具重名被跳过：{err}", {"err", e});
      continue;
    }
    bytes += size;
  }
  mcpMounted_[name] = static_cast<int64_t>(b.names.size());
  if (!key.empty()) mcpKeys_.push_back(key);
  size_t mounted = b.names.size();
  mcpBindings_[name] = std::move(b);
  if (!mcpStatus_.count(name)) {
    mcpStatus_[name] = i18n::D("已挂载 {n} 个工具（约占 {tokens} 上下文）",
                               {"n", static_cast<int64_t>(mounted), "tokens", formatTokens(bytes * 10 / 32)});
  }
}

void Session::refreshMCP(const Context& ctx, const std::string& turnID, Emitter& em) {
  std::vector<std::pair<std::string, MCPBinding>> bound;
  {
    MutexLock g(mu);
    for (const auto& [name, b] : mcpBindings_) bound.emplace_back(name, b);
  }
  for (auto& [name, b] : bound) {
    if (Error e = b.client->RefreshTools(ctx)) {
      notify(em, turnID, "MCP tool refresh failed; keeping the previous catalog: " + name);
      continue;
    }
    if (b.client->Version() == b.version) continue;
    protocol::SessionToolsUpdated n;
    {
      MutexLock g(mu);
      tools::Registry& target = mcpTargetRegistry();
      std::set<std::string> gone(b.names.begin(), b.names.end());
      std::vector<tools::Tool> kept;
      for (auto& t : target.List()) {
        if (!gone.count(t.Name)) kept.push_back(std::move(t));
      }
      (void)target.Replace(std::move(kept));
      mcpStatus_.erase(name);
      mountMCPLocked(name, b.client, "", b.config);
      refoldCodeModeLocked();
      refreshSystemPromptLocked();
      n.SessionID = id_;
      n.MCPStatus = mcpStatus_;
      n.FoldedTools = folded_;
    }
    n.Tools = registry_->Names();
    Notify(em, "session/toolsUpdated", n);
  }
}

void Session::releaseMCP() {
  std::vector<std::string> keys;
  std::vector<std::shared_ptr<mcpclient::Client>> deferred;
  {
    MutexLock g(mu);
    keys.swap(mcpKeys_);
    for (const auto& [name, b] : mcpBindings_) {
      if (b.client && b.client->Deferred()) deferred.push_back(b.client);
    }
  }
  for (auto& c : deferred) c->Close();
  if (mcpPool_) {
    for (const auto& k : keys) mcpPool_->release(k);
    if (ownPool_) mcpPool_->Close();
  }
}

}  // namespace norvel::agent

/*
 * Shares running MCP connections among callers, keyed by a hash of the server's name,
 * configuration and files on disk. acquireWithReuse joins the current entry for that hash or
 * creates one and starts it in a background task; both paths then block in wait until the entry's
 * ready event is set. A successful caller later passes the returned key to release, and dropping
 * the last reference cancels the entry and closes its client in another task. Starts without a URL
 * also leave their tool list behind, from which deferred builds a client that connects later
 * through the same acquisition path. mu_ is not held while waiting.
 */
#include "agent/families/mcp_pool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cstdlib>

#include "base/ids.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/time.h"

namespace norvel::agent {

namespace {

constexpr Duration kFresh = std::chrono::seconds(300);
constexpr size_t kMaxCatalogs = 64;

struct fingerprintRecord {
  std::string Name;
  std::string Identity;
  protocol::MCPServerConfig Config;
  NORVEL_JSON_FIELDS(json::Field("Name", &fingerprintRecord::Name),
                     json::Field("Identity", &fingerprintRecord::Identity),
                     json::Field("Config", &fingerprintRecord::Config));
};

bool executable(const std::string& p) {
  // The file type is checked too, because a directory can also pass X_OK.
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The command as the search path finds it; empty when it does not.
std::string lookPath(const std::string& command) {
  if (command.empty()) return "";
  if (command.find('/') != std::string::npos) return executable(command) ? command : "";
  const char* path = std::getenv("PATH");
  for (const auto& dir : str::Split(path ? path : "", ":")) {
    // An empty element becomes ".", so the command srv is tried there as ./srv.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + command;
    if (executable(candidate)) return candidate;
  }
  return "";
}

bool isStdio(const protocol::MCPServerConfig& c) {
  return str::TrimSpace(c.URL).empty() && !str::TrimSpace(c.Command).empty();
}

}  // namespace

std::string fingerprint(const std::string& name, const protocol::MCPServerConfig& config) {
  std::string resolved = lookPath(config.Command);
  if (resolved.empty()) resolved = config.Command;
  std::string identity = resolved;
  std::vector<std::string> parts = {resolved};
  parts.insert(parts.end(), config.Args.begin(), config.Args.end());
  for (const auto& p : parts) {
    struct stat st;
    if (!str::HasPrefix(p, "/") || ::stat(p.c_str(), &st) != 0) continue;
    // Size and mtime in nanoseconds make a replaced file give a new key. If node resolves to
    // /usr/bin/node with 100 bytes and an mtime of 5 s, identity becomes
    // "/usr/bin/node|/usr/bin/node:100:5000000000". Relative arguments add nothing here but still
    // count through Config.
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    identity += str::Sprintf("|%s:%lld:%lld", p.c_str(), static_cast<long long>(st.st_size),
                             static_cast<long long>(mtime));
  }
  fingerprintRecord rec{name, identity, config};
  // Sessions that differ only in these two settings get the same key and so share one connection.
  rec.Config.EnabledTools.clear();
  rec.Config.Trusted = false;
  auto text = json::Marshal(rec);
  if (!text.ok()) return name + ":" + std::to_string(timeutil::UnixMillis());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text->data()), text->size(), digest);
  return ids::Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The start task writes client and err before it sets ready, so they may be read only after that
// event. refs changes under the pool's mu_.
struct MCPPool::Entry {
  std::string fingerprint;
  std::string key;
  std::shared_ptr<mcpclient::Client> client;
  Error err;
  int refs = 0;
  TimePoint startedAt;
  Event ready;
  CancelFunc cancel;
  Context ctx;
};

MCPPool::MCPPool(std::function<TimePoint()> now) : now_(std::move(now)) {}

MCPPool::~MCPPool() { Close(); }

void MCPPool::Close() {
  std::map<std::string, std::shared_ptr<Entry>> all;
  {
    MutexLock g(mu_);
    closed_ = true;
    // Taking the entries out under the lock leaves the waiting below free of it; a start task that
    // fails meanwhile needs mu_ to finish.
    all.swap(entries_);
    current_.clear();
  }
  for (auto& [key, e] : all) {
    e->cancel();
    closeLater(e);
  }
  // The tasks use this pool's members, so they must end before it is destroyed.
  tasks_.Wait();
}

size_t MCPPool::Entries() {
  MutexLock g(mu_);
  return entries_.size();
}

size_t MCPPool::Catalogs() {
  MutexLock g(mu_);
  return catalogs_.size();
}

void MCPPool::closeLater(std::shared_ptr<Entry> e) {
  tasks_.Spawn("mcp-close", [e] {
    // A start may still be running, and its client exists only once ready is set. The captured
    // pointer keeps the entry alive after it has left the map.
    e->ready.Wait();
    if (e->client) e->client->Close();
  });
}

void MCPPool::forget(const std::shared_ptr<Entry>& e) {
  auto it = entries_.find(e->key);
  if (it != entries_.end() && it->second == e) entries_.erase(it);
  auto cur = current_.find(e->fingerprint);
  // The fingerprint may already point to a successor, say fp#2 while fp#1 is being forgotten, and
  // that mapping must stay.
  if (cur != current_.end() && cur->second == e->key) current_.erase(cur);
}

void MCPPool::drop(const std::string& key, const std::shared_ptr<Entry>& e) {
  bool last = false;
  {
    MutexLock g(mu_);
    auto it = entries_.find(key);
    // A failed start or Close may have removed the entry already; then there is no count left to
    // lower.
    if (it == entries_.end() || it->second != e) return;
    if (--e->refs <= 0) {
      forget(e);
      last = true;
    }
  }
  if (!last) return;
  e->cancel();
  closeLater(e);
}

void MCPPool::release(const std::string& key) {
  std::shared_ptr<Entry> e;
  {
    MutexLock g(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    e = it->second;
  }
  drop(key, e);
}

Result<MCPPool::Acquired> MCPPool::wait(const Context& ctx, const std::shared_ptr<Entry>& e,
                                        const std::string& key, bool reused) {
  if (!e->ready.Wait(ctx)) {
    // Giving up returns only this caller's reference. The start goes on for other waiters and is
    // cancelled when none remain.
    drop(key, e);
    return ctx.Err();
  }
  if (e->err) {
    drop(key, e);
    return e->err;
  }
  return Acquired{e->client, key, reused};
}

Result<MCPPool::Acquired> MCPPool::acquireWithReuse(const Context& ctx, const std::string& name,
                                                    const MCPTokenSource& token,
                                                    const protocol::MCPServerConfig& config) {
  std::string fp = fingerprint(name, config);
  std::shared_ptr<Entry> e;
  std::string key;
  {
    MutexLock g(mu_);
    if (closed_) return Error::New("MCP connections are closed");
    auto cur = current_.find(fp);
    if (cur != current_.end()) {
      std::shared_ptr<Entry> old = entries_.at(cur->second);
      bool broken = old->ready.IsSet() && old->client && old->client->Failed();
      if (!broken && (now_() - old->startedAt <= kFresh || old->refs > 0)) {
        old->refs++;
        // wait can block for the whole start, and drop takes mu_ itself, so the lock must go
        // first.
        g.Unlock();
        return wait(ctx, old, old->key, true);
      }
      current_.erase(cur);
      if (old->refs <= 0) {
        entries_.erase(old->key);
        closeLater(old);
      }
    }
    // The serial tells successive connections of one fingerprint apart, so a holder of fp#1 never
    // releases fp#2.
    key = fp + "#" + std::to_string(++serial_);
    e = std::make_shared<Entry>();
    e->fingerprint = fp;
    e->key = key;
    e->refs = 1;
    e->startedAt = now_();
    // The start runs on a background context rather than the first caller's, since later callers
    // may join it.
    auto [ectx, cancel] = WithCancel(Context::Background());
    e->ctx = ectx;
    e->cancel = cancel;
    entries_[key] = e;
    current_[fp] = key;
  }
  Duration limit = startLimit;
  tasks_.Spawn("mcp-start", [this, e, fp, name, token, config, limit] {
    mcpclient::StartOptions o;
    if (config.OAuth) {
      std::string url = config.URL;
      o.AccessToken = [token, url](const Context& c, const std::string& rejected) -> Result<std::string> {
        if (!token) return Error::New("MCP OAuth login unavailable");
        return token(c, url, rejected);
      };
    }
    o.Command = config.Command;
    o.Args = config.Args;
    o.Env = config.Env;
    o.URL = config.URL;
    o.Headers = config.Headers;
    o.Timeout = limit;
    auto started = mcpclient::Start(e->ctx, o);
    if (started.ok()) {
      e->client = *started;
      if (str::TrimSpace(config.URL).empty()) {
        MutexLock g(mu_);
        // When full, a new fingerprint displaces the first in key order, whatever its age; a known
        // one is overwritten in place.
        if (catalogs_.size() >= kMaxCatalogs && !catalogs_.count(fp)) catalogs_.erase(catalogs_.begin());
        catalogs_[fp] = Cached{e->client->Tools(), now_()};
      }
    } else {
      e->err = started.error();
    }
    e->ready.Set();
    // A failed entry leaves the maps so that the next acquisition starts afresh; present waiters
    // still read err through their own pointer.
    if (!started.ok()) {
      MutexLock g(mu_);
      forget(e);
    }
  });
  return wait(ctx, e, key, false);
}

std::shared_ptr<mcpclient::Client> MCPPool::deferred(const std::string& name, const MCPTokenSource& token,
                                                     const protocol::MCPServerConfig& config) {
  if (!isStdio(config)) return nullptr;
  std::string key = fingerprint(name, config);
  std::vector<mcpclient::ToolDef> defs;
  {
    MutexLock g(mu_);
    if (closed_) return nullptr;
    auto it = catalogs_.find(key);
    // A catalog exactly 300 seconds old still counts.
    if (it == catalogs_.end() || now_() - it->second.at > kFresh) return nullptr;
    defs = it->second.defs;
  }
  // The starter captures this pool by raw pointer, so the pool must outlive any use of it.
  return mcpclient::NewDeferred(
      std::move(defs),
      [this, name, token, config](const Context& ctx)
          -> Result<std::pair<std::shared_ptr<mcpclient::Client>, std::function<void()>>> {
        NORVEL_ASSIGN_OR_RETURN(Acquired a, acquireWithReuse(ctx, name, token, config));
        // This is the entry's key with its serial, which release needs, not the bare fingerprint
        // of the outer key.
        std::string key = a.key;
        return std::make_pair(a.client, std::function<void()>([this, key] { release(key); }));
      });
}

}  // namespace norvel::agent

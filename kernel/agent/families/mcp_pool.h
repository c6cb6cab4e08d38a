// The MCP connections all sessions of a process share: one connection per
// server configuration (its fingerprint), kept while any session holds it
// and for five minutes of reuse after it started, and the recent tool
// catalogs of command-line servers, which let a new session offer their
// tools before the server process runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"
#include "mcpclient/client.h"
#include "protocol/records.h"

namespace norvel::agent {

// OAuth token source of MCP servers: (server URL, rejected token) -> token.
using MCPTokenSource = std::function<Result<std::string>(const Context&, const std::string& url,
                                                         const std::string& rejected)>;

// The pool key of a server: SHA-256 in hex of its name, its executable's
// identity (path, size, modification time of every absolute path among the
// command and its arguments) and its configuration without enabledTools
// and trusted.
std::string fingerprint(const std::string& name, const protocol::MCPServerConfig& config);

class MCPPool {
 public:
  // now: the clock of ages and of how long dials take (tests move it).
  explicit MCPPool(std::function<TimePoint()> now = [] { return Clock::now(); });
  ~MCPPool();
  MCPPool(const MCPPool&) = delete;
  MCPPool& operator=(const MCPPool&) = delete;

  struct Acquired {
    std::shared_ptr<mcpclient::Client> client;
    std::string key;  // this connection's entry (the fingerprint and a serial)
    bool reused = false;
  };
  // A connection for the server: a live or recent one of the same
  // fingerprint whose connection is not known to be broken, else a new
  // start (which callers that give up do not cancel). Every success holds
  // one reference until release.
  Result<Acquired> acquireWithReuse(const Context& ctx, const std::string& name,
                                    const MCPTokenSource& token, const protocol::MCPServerConfig& config);
  void release(const std::string& key);
  // A client that starts its command-line server on first use, from a
  // catalog cached within five minutes; none otherwise.
  std::shared_ptr<mcpclient::Client> deferred(const std::string& name, const MCPTokenSource& token,
                                              const protocol::MCPServerConfig& config);

  // Closes every connection and refuses new ones (shutdown).
  void Close();

  TimePoint Now() const { return now_(); }

  // Pooled entries and cached catalogs, for tests.
  size_t Entries();
  size_t Catalogs();

  // The start limit of the servers' handshakes; zero leaves the client's
  // own (tests shorten it).
  Duration startLimit{0};

 private:
  struct Entry;
  Result<Acquired> wait(const Context& ctx, const std::shared_ptr<Entry>& e, const std::string& key,
                        bool reused);
  void drop(const std::string& key, const std::shared_ptr<Entry>& e);
  void forget(const std::shared_ptr<Entry>& e) REQUIRES(mu_);
  void closeLater(std::shared_ptr<Entry> e);

  std::function<TimePoint()> now_;
  Mutex mu_;
  // Every entry still held, by its key; and for each fingerprint the key of
  // the entry new acquisitions share (a broken one is no longer offered,
  // but serves its holders until they release it).
  std::map<std::string, std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  std::map<std::string, std::string> current_ GUARDED_BY(mu_);
  uint64_t serial_ GUARDED_BY(mu_) = 0;
  struct Cached {
    std::vector<mcpclient::ToolDef> defs;
    TimePoint at;
  };
  std::map<std::string, Cached> catalogs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  TaskGroup tasks_;
};

}  // namespace norvel::agent

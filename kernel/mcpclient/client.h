// The MCP client: one connected Model Context Protocol server (protocol
// "2025-03-26") over a child process's standard streams or streamable HTTP,
// with its tool catalog and tool calls.
//
//   mcpclient::StartOptions o;
//   o.Command = "node";
//   o.Args = {"server.js"};
//   auto c = mcpclient::Start(ctx, o);
//   if (!c.ok()) show(mcpclient::StartupFailure(c.error()));
//   auto [tools, version] = (*c)->Catalog();
//   auto text = (*c)->CallToolExpected(ctx, (*tools)[0], R"({"message":"hi"})");
//   (*c)->Close();
//
// A Client may be used from several tasks at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/mutex.h"

namespace norvel::mcpclient {

struct ToolAnnotations {
  std::optional<bool> ReadOnlyHint;
  bool operator==(const ToolAnnotations&) const = default;
  NORVEL_JSON_FIELDS(json::Field("readOnlyHint", &ToolAnnotations::ReadOnlyHint, json::Optional));
};
NORVEL_JSON_CODEC(ToolAnnotations);

// One tool of a server, kept as the server sent it (the schema byte for
// byte).
struct ToolDef {
  std::string Name;
  std::string Description;
  json::Raw InputSchema;
  std::optional<ToolAnnotations> Annotations;

  // Annotations present, the hint present, and true.
  bool ReadOnly() const { return Annotations && Annotations->ReadOnlyHint.value_or(false); }
  bool operator==(const ToolDef&) const = default;
  NORVEL_JSON_FIELDS(json::Field("name", &ToolDef::Name), json::Field("description", &ToolDef::Description),
                     json::Field("inputSchema", &ToolDef::InputSchema),
                     json::Field("annotations", &ToolDef::Annotations, json::Optional));
};
NORVEL_JSON_CODEC(ToolDef);

// A bearer token for the server, given the token it just rejected (empty on
// the first request).
using TokenFunc = std::function<Result<std::string>(const Context&, const std::string& rejected)>;

struct StartOptions {
  TokenFunc AccessToken;  // HTTP only; none sends no Authorization of its own
  std::string Kind;       // "stdio", "http", or empty: http when URL is not blank
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  Duration Timeout{0};  // zero or less: 30 seconds
};

// One connection; Client owns it.
class Transport {
 public:
  virtual ~Transport() = default;
  // One request and the raw JSON of its result (empty when the answer has
  // none). params is JSON text; empty sends no "params" member.
  virtual Result<std::string> Call(const Context& ctx, std::string_view method,
                                   std::string_view params) = 0;
  // Ends the connection; safe to call more than once.
  virtual void Close() = 0;
  // Text that helps explain a failure: empty or beginning with a line feed.
  virtual std::string Diagnostics() = 0;
  // One notification; errors are ignored.
  virtual void Notify(std::string_view method, std::string_view params) = 0;
  // Close that is over by until: a server process still running by then
  // is killed rather than waited for.
  virtual void CloseBy(TimePoint until) {
    (void)until;
    Close();
  }
  // True when the connection is known to be broken: the server's output
  // ended, or the last exchange could not reach the server or renew its
  // session.
  virtual bool Failed() { return false; }
};

class DeferredTransport;

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // The tools, in the server's order, and their version. The list is
  // shared, never changed: a new listing replaces it.
  using ToolList = std::shared_ptr<const std::vector<ToolDef>>;
  std::pair<ToolList, uint64_t> Catalog() const;
  std::vector<ToolDef> Tools() const;
  uint64_t Version() const;

  // Lists the tools again when the server announced a change since the last
  // listing (at most three passes within five seconds, no retry for one
  // second after a failure); otherwise contacts nothing.
  Error RefreshTools(const Context& ctx);

  // Calls a tool; the text of its result. Under tools::WithStructuredOutput
  // a result with structured content or pieces that are not text is
  // answered whole, as the server sent it.
  Result<std::string> CallTool(const Context& ctx, std::string_view name, std::string_view args);
  // Calls a tool after making sure that def is still the server's current
  // definition of it.
  Result<std::string> CallToolExpected(const Context& ctx, const ToolDef& def,
                                       std::string_view args);

  // Closes the connection (a deferred client: cancels it and releases the
  // started one).
  void Close();
  bool Deferred() const { return deferred_ != nullptr; }
  // The connection is known to be broken (Transport::Failed); a deferred
  // client that has not started is not.
  bool Failed() const;

  // For transports: counts a change notification (any task).
  void toolsChanged() { changed_->fetch_add(1); }

 private:
  friend Result<std::shared_ptr<Client>> startWith(
      const Context&, Duration, const std::function<Result<std::unique_ptr<Transport>>(std::function<void()>)>&);
  friend std::shared_ptr<Client> NewDeferred(
      std::vector<ToolDef>,
      std::function<Result<std::pair<std::shared_ptr<Client>, std::function<void()>>>(const Context&)>);
  friend class DeferredTransport;
  Client();

  Result<std::vector<ToolDef>> listTools(const Context& ctx);
  Result<std::string> callTool(const Context& ctx, std::string_view name, std::string_view args);
  // Copies other's catalog in when it differs, raising the version.
  void adoptCatalog(const Client& other);

  std::unique_ptr<Transport> transport_;
  DeferredTransport* deferred_ = nullptr;  // the transport, when deferred
  mutable SharedMutex toolsMu_;
  ToolList tools_ GUARDED_BY(toolsMu_);
  uint64_t version_ GUARDED_BY(toolsMu_) = 0;
  // Shared with the transport's reading tasks.
  std::shared_ptr<std::atomic<uint64_t>> changed_;
  Mutex refreshMu_;
  uint64_t applied_ GUARDED_BY(refreshMu_) = 0;
  TimePoint retryAfter_ GUARDED_BY(refreshMu_){};
};

// Connects, performs the handshake and lists the tools.
Result<std::shared_ptr<Client>> Start(const Context& ctx, const StartOptions& options);

// What starts a deferred client's server: the connected client and the
// function that releases it.
using DeferredStart =
    std::function<Result<std::pair<std::shared_ptr<Client>, std::function<void()>>>(const Context&)>;
// A client that answers tools (version 1) at once and starts its server on
// first use.
std::shared_ptr<Client> NewDeferred(std::vector<ToolDef> tools, DeferredStart start);

// A short text for the user about a failed Start.
std::string StartupFailure(const Error& err);

// The HTTP status of a refused MCP request; read with err.As<HTTPStatus>().
struct HTTPStatus : ErrorDetail {
  int code = 0;
  std::string detail;
};

// The failed step of a Start; read with err.As<StartupPhase>().
struct StartupPhase : ErrorDetail {
  std::string phase;
};

// Hides a connection's URL secrets and header credentials in a text.
std::function<std::string(std::string_view)> ConnectionRedactor(
    std::string_view url, const std::map<std::string, std::string>& headers);

}  // namespace norvel::mcpclient

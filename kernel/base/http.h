// HTTP client over one shared libcurl transport.
//
// Every Client in the process sends through the same transport: one
// connection cache (plus DNS and TLS session caches) shared by all requests,
// and a pool of reusable curl handles. A Client is only a set of defaults
// (time limits, redirect policy, proxy); copy it freely and use it from any
// task.
//
// Calls run on the caller's task. The caller's Context bounds the whole call:
// when it ends, the transfer stops at once and the call returns ctx.Err()
// (Canceled() or DeadlineExceeded(), compare with Is()).
//
// Two ways to read the answer:
//   - Do buffers the body (optionally up to a byte limit).
//   - Stream hands the status and headers to onHead, then each piece of the
//     body to onBody as it arrives (server-sent events, large downloads).
//
// Redirects are not followed unless the request or the client asks for it; an
// unfollowed redirect is an ordinary answer (status 3xx, "Location" header).
// TLS peers are verified unless verification is switched off explicitly.
// Answers with error statuses are answers, not errors: only transport
// failures (no answer, broken transfer, time-out) and the caller's own errors
// are returned as Error.
//
//   http::ClientOptions opts;
//   opts.timeout = Seconds(20);
//   http::Client client(opts);
//   http::Request req = http::NewRequest("POST", url, json);
//   req.headers.Set("Content-Type", "application/json");
//   auto resp = client.Do(ctx, req);
//   if (!resp.ok()) return resp.error();
//   if (resp->status != 200) ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace norvel::http {

// A header list in order; names are compared without regard to ASCII case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Appends one header (repeats allowed).
  void Add(std::string name, std::string value);
  // Replaces every header of this name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of name; empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<Entry>& All() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::string data;
  // Set for file parts (the "filename" parameter).
  std::string fileName;
  // Content type of the part; empty sends none for fields and lets the
  // transport choose for files.
  std::string contentType;
};

struct Request {
  // "GET", "POST", "PUT", "DELETE", "HEAD", ... (upper case).
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When not empty the body is multipart/form-data built from these parts
  // (random boundary, Content-Type set by the transport) and `body` is
  // ignored; the method is POST unless another is given.
  std::vector<Part> multipart;

  // Each of these overrides the client's default when set.
  // Limit for the whole exchange, connecting to the end of the body.
  std::optional<Duration> timeout;
  // Limit for establishing the connection (name lookup, TCP, TLS).
  std::optional<Duration> connectTimeout;
  std::optional<bool> followRedirects;
  std::optional<int> maxRedirects;
  // Proxy URL; "" connects directly, ignoring the environment.
  std::optional<std::string> proxy;

  // Do only: keep at most this many body bytes (0 = no limit). A longer body
  // stops the transfer after the limit and sets Response::truncated.
  size_t maxBodyBytes = 0;

  // When set, receives after the call (also a failed or cancelled one)
  // whether the whole request, headers and body, was written.
  bool* fullySent = nullptr;

  // Overrides ClientOptions::publicAddressesOnly when set.
  std::optional<bool> publicAddressesOnly;
};

// A request of this method, URL and body (other fields at their defaults).
Request NewRequest(std::string method, std::string url, std::string body = "");

// Phase times of one exchange, measured from its start. A phase that did not
// happen (a reused connection, an IP address, plain HTTP) reads zero.
struct Timings {
  Duration nameLookup{0};
  Duration connect{0};
  Duration tls{0};
  Duration firstByte{0};
  Duration total{0};
  // False when the request ran on a cached connection.
  bool newConnection = false;
};

struct Response {
  int status = 0;
  Headers headers;
  // Do: the body (at most maxBodyBytes). Stream: empty.
  std::string body;
  // Do: the body went beyond maxBodyBytes and was cut there.
  bool truncated = false;
  // The URL that gave this answer (after followed redirects).
  std::string url;
  int redirects = 0;
  Timings timings;
};

// Where a transport failure happened; read with err.As<TransportError>().
struct TransportError : ErrorDetail {
  enum class Phase {
    Other,
    Resolve,    // name lookup of the host or proxy
    Connect,    // TCP connection to the host or proxy
    TLS,        // handshake or certificate verification
    Transfer,   // sending the request or receiving the answer
    Timeout,    // a time limit of the request or client
    Redirects,  // more redirects than allowed
  };
  Phase phase = Phase::Other;
  int curlCode = 0;
  // Host and port of the request's address, without user information.
  std::string host;
  // The phases that completed before the failure.
  Timings timings;
};

// A stream handler returns Stop() to end the transfer early without error.
// What little of the body still comes soon after is read and dropped, so
// that the connection can serve the next request (an answer that ends at
// its last event rather than at the end of its body).
const Error& Stop();

struct StreamHandler {
  // Called once with the status and headers, before the first body bytes
  // (for an empty body: when the exchange ends). May be empty. An error ends
  // the transfer and is returned by Stream.
  std::function<Error(const Response& head)> onHead;
  // Called with each piece of the body, in order, on the calling task (may be
  // empty: the body is read and dropped). An
  // error ends the transfer and is returned by Stream (Stop(): success).
  std::function<Error(std::string_view chunk)> onBody;
};

struct ClientOptions {
  // Limit for the whole exchange; zero or less: none.
  Duration timeout{0};
  // Limit for connecting; zero or less: the transport's default (300 s).
  Duration connectTimeout{0};
  bool followRedirects = false;
  int maxRedirects = 10;
  // Proxy URL; absent: the environment (http_proxy, https_proxy, no_proxy);
  // "": always direct.
  std::optional<std::string> proxy;
  // Switching this off accepts any certificate; only for explicitly
  // configured insecure endpoints.
  bool verifyTLS = true;
  std::string userAgent;
  // For addresses that come from outside (links in messages): connect only
  // to globally reachable IP addresses, never to loopback, private,
  // link-local, unspecified, multicast, documentation, benchmarking,
  // reserved or relay ranges (an IPv4 address inside an IPv6 one, mapped or
  // behind the well-known NAT64 prefix, is judged as that IPv4 address;
  // IPv6 outside global unicast is refused). Every connection is checked when its
  // socket opens and again before each request on it, so a name whose
  // answer changes cannot slip through. Such requests never follow a
  // redirect and never go through a proxy. A refusal fails with
  // NotPublicAddress() in its chain.
  bool publicAddressesOnly = false;
};

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  // Sends the request and reads the whole answer into Response::body.
  Result<Response> Do(const Context& ctx, const Request& req) const;

  // Sends the request and hands the answer to the handler while it arrives.
  // The returned Response has the status, headers and timings, no body.
  Result<Response> Stream(const Context& ctx, const Request& req,
                          const StreamHandler& handler) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// The default client (no time limit, no redirects).
Result<Response> Do(const Context& ctx, const Request& req);

// Trusts the certificates of this PEM file besides the system's, in every
// client of the process (tests give their own certificate authority); an
// empty path trusts the system's alone again.
Error SetExtraCAFile(const std::string& path);

// The process's default proxy choice for requests that name no proxy of
// their own (neither the request nor its client): the address of a proxy,
// none for a direct connection, or an error that fails the request. It is
// asked on the request's task before each request (not again for the
// redirects it follows); requests limited to public addresses never ask.
using ProxyResolver =
    std::function<Result<std::optional<std::string>>(const Context& ctx, const std::string& url)>;
// Makes resolver the default proxy choice; an empty one gives the choice
// back to the environment (http_proxy, https_proxy, no_proxy). Answers the
// number that ClearProxyResolver takes.
uint64_t SetProxyResolver(ProxyResolver resolver);
// Gives the choice back to the environment if the resolver set under that
// number is still the one in place.
void ClearProxyResolver(uint64_t set);

// The cause of a connection refused under publicAddressesOnly.
const Error& NotPublicAddress();

// Whether requests limited to public addresses may reach this IP address
// (IPv4 dotted or IPv6 text); false for text that is no address.
bool IsPublicAddress(std::string_view ip);

// Tests only: requests limited to public addresses may also reach loopback
// addresses, where the fakes listen. Off by default; process-wide.
void SetAllowLoopbackForTesting(bool allow);
bool LoopbackAllowedForTesting();

// Closes every cached idle connection (tests call it before stopping a
// loopback server that would otherwise wait for its keep-alive clients).
void CloseIdleConnections();

}  // namespace norvel::http

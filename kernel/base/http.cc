/*
 * Runs HTTP requests over libcurl and keeps the process-wide settings they share: extra CA
 * certificates, the proxy resolver, the connect-to table and the loopback switch. Client::Do and
 * Client::Stream both end in perform, which borrows a pair of curl handles from the Transport
 * pool, sets it up, drives it until it ends or the context is cancelled, and gives it back or
 * discards it. Meanwhile curl calls into an Exchange on perform's stack, which gathers the
 * headers, buffers the body or hands it to the handler, and records why a transfer was cut short.
 * Changing the CAs, the table or the switch also closes the idle pairs.
 */
#include "base/http.h"

#include "base/connect_to.h"
#include "base/curl_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <map>
#include <memory>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/strings.h"
#include "base/url.h"

namespace norvel::http {

// ---- Headers ---------------------------------------------------------------

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// Del runs first because Add moves name away. A replaced header ends up last in the list, whatever
// its place was before.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

// Removes all entries of that name, ignoring ASCII case, and keeps the order of the rest. The name
// must not be a view into entries_, whose strings are moved during the pass.
void Headers::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return str::EqualFoldASCII(e.first, name); }),
                 entries_.end());
}

// The first match wins. The view points into entries_ and lasts until the list changes. An absent
// header and one with an empty value look the same here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (str::EqualFoldASCII(e.first, name)) return e.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (str::EqualFoldASCII(e.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (str::EqualFoldASCII(e.first, name)) out.push_back(e.second);
  }
  return out;
}

Request NewRequest(std::string method, std::string url, std::string body) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// One shared error object that a handler returns to end a stream on purpose. Exchange recognises
// it with Is and treats the request as a success: from onHead the transfer is cut off, from onBody
// the rest is drained for a while.
const Error& Stop() {
  static const Error e = Error::New("http: stop reading");
  return e;
}

namespace {

// ---- Extra trusted certificates ------------------------------------------------

struct CertList {
  // The list owns one reference to each certificate. It is shared as const, so a transfer that
  // took it keeps it alive while SetExtraCAFile puts another in place.
  std::vector<X509*> certs;
  ~CertList() {
    for (X509* c : certs) X509_free(c);
  }
};

// Guards extraCAs and caVersion, which change together.
std::mutex caMu;
std::shared_ptr<const CertList> extraCAs;
uint64_t caVersion = 0;

std::shared_ptr<const CertList> currentCAs() {
  std::lock_guard<std::mutex> g(caMu);
  return extraCAs;
}

// Serves as curl's SSL context callback and is called directly by TrustExtraCAs, with a null
// handle. X509_STORE_add_cert takes a reference of its own, so the list remains the owner of its
// certificates.
CURLcode addCAs(CURL*, void* sslctx, void* user) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (X509* c : static_cast<const CertList*>(user)->certs) X509_STORE_add_cert(store, c);
  return CURLE_OK;
}

std::mutex connectToMu;
// Maps "host:port" to a port on 127.0.0.1. Keys need the host in lower case, since ConnectToPort
// lowers the host it looks up.
std::map<std::string, int> connectTo;

// ---- Public addresses ------------------------------------------------------

std::atomic<bool> loopbackAllowed{false};

// The addresses whose first `bits` bits are those of `prefix`.
struct Range {
  uint8_t prefix[16];
  int bits;
};

bool within(const uint8_t* a, const Range& r) {
  int whole = r.bits / 8, rest = r.bits % 8;
  if (!std::equal(r.prefix, r.prefix + whole, a)) return false;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (r.prefix[whole] & mask);
}

// The IPv4 ranges that no request from outside input may reach: every
// special-purpose block not marked globally reachable, and multicast.
constexpr Range kClosedV4[] = {
    {{0}, 8},                // "this network"
    {{10}, 8},               // private
    {{100, 64}, 10},         // shared address space
    {{127}, 8},              // loopback
    {{169, 254}, 16},        // link-local
    {{172, 16}, 12},         // private
    {{192, 0, 0}, 24},       // protocol assignments (but the two anycast hosts below)
    {{192, 0, 2}, 24},       // documentation
    {{192, 88, 99}, 24},     // former 6to4 relay anycast
    {{192, 168}, 16},        // private
    {{198, 18}, 15},         // benchmarking
    {{198, 51, 100}, 24},    // documentation
    {{203, 0, 113}, 24},     // documentation
    {{224}, 4},              // multicast
    {{240}, 4},              // reserved, broadcast
};

// Global unicast is 2000::/3; inside it these are not reachable (or name
// an IPv4 host behind a relay that no check could follow).
constexpr Range kClosedV6[] = {
    {{0x20, 0x01, 0x00, 0x00}, 23},  // protocol assignments (but the open ones below)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x20, 0x02}, 16},              // 6to4
    {{0x3f, 0xff, 0x00}, 20},        // documentation
};

// Globally reachable assignments inside 2001::/23.
constexpr Range kOpenV6[] = {
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // PCP anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128},  // TURN anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 128},  // DNS-SD anycast
    {{0x20, 0x01, 0x00, 0x03}, 32},                                       // AMT
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48},                           // AS112
    {{0x20, 0x01, 0x00, 0x20}, 28},                                       // ORCHIDv2
    {{0x20, 0x01, 0x00, 0x30}, 28},                                       // drone remote ID
};

template <size_t N>
bool inAny(const uint8_t* a, const Range (&ranges)[N]) {
  return std::any_of(ranges, ranges + N, [a](const Range& r) { return within(a, r); });
}

bool publicV4(const uint8_t a[4]) {
  if (a[0] == 127) return loopbackAllowed.load(std::memory_order_relaxed);
  // PCP and TURN anycast are the reachable hosts of 192.0.0.0/24.
  if (a[0] == 192 && a[1] == 0 && a[2] == 0 && (a[3] == 9 || a[3] == 10)) return true;
  return !inAny(a, kClosedV4);
}

bool publicV6(const uint8_t a[16]) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The well-known NAT64 prefix reaches the IPv4 host it embeds.
  static constexpr uint8_t kNAT64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(kMapped, kMapped + 12, a) || std::equal(kNAT64, kNAT64 + 12, a)) {
    return publicV4(a + 12);
  }
  if (std::equal(kLoopback, kLoopback + 16, a)) return loopbackAllowed.load(std::memory_order_relaxed);
  // The top three bits must be 001, a first byte from 0x20 to 0x3f. This refuses fe80::, fc00::
  // and ff00:: addresses without a table entry.
  if ((a[0] & 0xe0) != 0x20) return false;
  // The open list overrides the closed one: 2001:4:112::1 lies in the closed 2001::/23 but also in
  // an open /48, so it passes. 2001:db8::1 is in no open range and is refused.
  return !inAny(a, kClosedV6) || inAny(a, kOpenV6);
}

// A null address or any family other than IPv4 and IPv6 counts as not public.
bool publicSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return publicV4(reinterpret_cast<const uint8_t*>(&in->sin_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return publicV6(in6->sin6_addr.s6_addr);
  }
  return false;
}

// ---- Shared transport ------------------------------------------------------

// One easy handle with a multi handle of its own: the multi handle lets a
// cancellation wake the transfer at once (curl_multi_wakeup) and keeps the
// connections this pair opened for the next request to the same origin.
struct Conn {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string origin;  // scheme://host:port of the last request
};

// Keeps idle handle pairs for reuse. A pair from Acquire belongs to its caller until it goes back
// through Release or Discard, exactly once. poolMu_ guards idle_; the mutexes in locks_ serve
// curl's share object.
class Transport {
 public:
  Transport() {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Connections stay with the multi handle that opened them, but name lookups and TLS sessions
    // are shared, so a new pair can profit from what another has learned.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  CURLSH* share() const { return share_; }

  // An idle pair, preferably one that last talked to this origin.
  Conn* Acquire(const std::string& origin) {
    {
      std::lock_guard<std::mutex> g(poolMu_);
      // Runs from the back, so among pairs of the same origin the one released last is taken.
      // Without a match, any idle pair will do: its origin merely says where a warm connection is
      // likely.
      for (size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i]->origin == origin) {
          Conn* c = idle_[i];
          idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
          return c;
        }
      }
      if (!idle_.empty()) {
        Conn* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    auto* c = new Conn;
    c->easy = curl_easy_init();
    c->multi = curl_multi_init();
    if (c->easy == nullptr || c->multi == nullptr) {
      // destroy accepts a pair with either handle missing.
      destroy(c);
      return nullptr;
    }
    return c;
  }

  // The reset drops the options, among them pointers into the stack frame of perform, but leaves
  // the connections in the multi handle open. The easy handle must already be out of the multi
  // handle. With 64 idle pairs, the one released longest ago makes room.
  void Release(Conn* c) {
    curl_easy_reset(c->easy);
    std::lock_guard<std::mutex> g(poolMu_);
    if (idle_.size() >= kMaxIdle) {
      destroy(idle_.front());
      idle_.erase(idle_.begin());
    }
    idle_.push_back(c);
  }

  void CloseIdle() {
    std::vector<Conn*> all;
    {
      std::lock_guard<std::mutex> g(poolMu_);
      // The swap empties the pool under the lock, and the connections are then closed outside it,
      // so other requests need not wait. Pairs in use are not in idle_ and are not touched.
      all.swap(idle_);
    }
    for (Conn* c : all) destroy(c);
  }

  // A pair whose transfer ended in a state we do not trust any more.
  void Discard(Conn* c) { destroy(c); }

 private:
  // Enough for every session of a busy kernel to stream at once: a pair
  // dropped here costs the next turn a new connection before its request.
  static constexpr size_t kMaxIdle = 64;

  static void destroy(Conn* c) {
    if (c->easy) curl_easy_cleanup(c->easy);
    if (c->multi) curl_multi_cleanup(c->multi);
    delete c;
  }

  // There is one mutex for each kind of shared data, so a DNS access does not wait for a TLS
  // session access. Curl's wish for shared or single access is ignored; the lock is exclusive in
  // both cases.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Transport*>(user)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Transport*>(user)->locks_[data].unlock();
  }

  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
  std::mutex poolMu_;
  std::vector<Conn*> idle_;
};

// libcurl is opened by the first request that needs it.
Result<Transport*> transport() {
  // Loading comes before the static is set up, because the constructor already calls curl. A
  // failed load is returned, and a later request tries again.
  if (Error e = curl::Load()) return e;
  // Never destroyed: tasks may still finish requests during exit.
  static Transport* t = new Transport;
  return t;
}

// Before the first request there is no connection to close.
void closeIdle() {
  // Testing Loaded first keeps a mere change of settings from opening libcurl.
  if (curl::Loaded()) (*transport())->CloseIdle();
}

// scheme://host:port of a URL, for picking a pair with a warm connection.
std::string originOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

Duration micros(curl_off_t us) { return std::chrono::microseconds(us); }

// Groups curl's result codes by the stage of the request that failed. Codes not listed become
// Other.
TransportError::Phase phaseOf(CURLcode code) {
  using P = TransportError::Phase;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return P::Resolve;
    case CURLE_COULDNT_CONNECT:
      return P::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return P::TLS;
    case CURLE_OPERATION_TIMEDOUT:
      return P::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return P::Redirects;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
      return P::Transfer;
    default:
      return P::Other;
  }
}

// ---- One exchange ----------------------------------------------------------

// How much of a stopped stream's body is read and dropped, and for how
// long, before its connection is given up instead.
constexpr size_t kMaxDrain = 64 * 1024;
constexpr Duration kDrainTime = std::chrono::milliseconds(100);

// The state of one request, reached by the curl callbacks through their user pointer. Curl sees an
// aborted transfer as a plain error, so stopped, handlerErr and notPublic record the reason, and
// perform looks at them before it trusts the code.
struct Exchange {
  CURL* easy = nullptr;
  const StreamHandler* handler = nullptr;  // null: buffer into resp.body
  size_t maxBody = 0;
  std::atomic<bool>* cancelled = nullptr;

  Response resp;
  std::vector<Headers::Entry> lines;  // headers of the current answer
  bool headDelivered = false;
  bool stopped = false;  // ended early on purpose
  // After a stream's Stop(): the rest of the body is read and dropped, up to
  // a bound, so that its connection stays usable.
  bool draining = false;
  size_t drained = 0;
  Error handlerErr;
  // A connection was refused for its address (publicAddressesOnly).
  bool notPublic = false;

  // Curl calls this with the resolved address it is about to connect to, so the check applies to
  // the address and not to what the host name gave in an earlier lookup.
  static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* x = static_cast<Exchange*>(user);
    if (!publicSockaddr(&addr->addr)) {
      x->notPublic = true;
      return CURL_SOCKET_BAD;
    }
    return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  // Also runs for a connection taken from the cache.
  static int onPrereq(void* user, char* primaryIP, char*, int, int) {
    auto* x = static_cast<Exchange*>(user);
    // Runs once the connection is up and before the request is sent. A missing address is refused
    // like a private one.
    if (primaryIP == nullptr || !IsPublicAddress(primaryIP)) {
      x->notPublic = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  // Reports status and headers once, before the first body bytes.
  bool deliverHead() {
    if (headDelivered) return true;
    // Set before the handler is called, so onHead runs at most once, even when it returns an
    // error.
    headDelivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    resp.status = static_cast<int>(code);
    takeHeaders();
    if (handler && handler->onHead) {
      Error e = handler->onHead(resp);
      if (e) {
        // A Stop() here is no failure: perform returns the response with its status and headers.
        // The false result makes onWrite end the transfer.
        if (e.Is(Stop())) {
          stopped = true;
        } else {
          handlerErr = std::move(e);
        }
        return false;
      }
    }
    return true;
  }

  void takeHeaders() {
    resp.headers.clear();
    for (auto& [name, value] : lines) resp.headers.Add(std::move(name), std::move(value));
    lines.clear();
  }

  // Curl passes one header line per call, and a return value other than the line's length would
  // abort the transfer. Lines that can't be used are therefore skipped by returning len.
  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (str::HasPrefix(line, "HTTP/")) {
      // A new answer begins (after 1xx or a followed redirect).
      x->lines.clear();
      // Dropping the collected lines means that resp.headers holds those of the last answer and
      // not of the redirects before it.
      return len;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return len;
    // "X-A: one" followed by "  two" becomes the value "one two". Without an earlier header there
    // is nothing to continue, and the line is parsed like any other.
    if ((line[0] == ' ' || line[0] == '\t') && !x->lines.empty()) {
      // Folded continuation of the previous header.
      x->lines.back().second += ' ';
      x->lines.back().second += str::TrimSpace(line);
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    x->lines.emplace_back(std::string(str::TrimSpace(line.substr(0, colon))),
                          std::string(str::TrimSpace(line.substr(colon + 1))));
    return len;
  }

  // Returning len accepts the chunk; CURL_WRITEFUNC_ERROR ends the transfer. The order counts:
  // cancellation comes first, then draining, so a handler that has stopped sees no more data.
  static size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t len = size * n;
    if (x->cancelled->load(std::memory_order_relaxed)) return CURL_WRITEFUNC_ERROR;
    if (x->draining) {
      // Counts from the chunk after the one that stopped the stream. Exactly 64 KiB is still
      // accepted; one byte more gives up the connection.
      x->drained += len;
      return x->drained > kMaxDrain ? CURL_WRITEFUNC_ERROR : len;
    }
    if (!x->deliverHead()) return CURL_WRITEFUNC_ERROR;
    std::string_view chunk(data, len);
    if (x->handler == nullptr) {
      // With maxBody 10 and 8 bytes buffered, a chunk of 5 adds 2 bytes, sets truncated and ends
      // the transfer as a success. A body of exactly 10 bytes is not marked. A maxBody of 0 sets
      // no limit.
      if (x->maxBody > 0 && x->resp.body.size() + len > x->maxBody) {
        x->resp.body.append(chunk.substr(0, x->maxBody - x->resp.body.size()));
        x->resp.truncated = true;
        x->stopped = true;
        return CURL_WRITEFUNC_ERROR;
      }
      x->resp.body.append(chunk);
      return len;
    }
    if (!x->handler->onBody) return len;
    Error e = x->handler->onBody(chunk);
    if (e) {
      if (e.Is(Stop())) {
        x->stopped = true;
        // Returning len lets curl read on, so a body that is nearly over can end normally and
        // leave its connection open for the next request.
        x->draining = true;
        return len;
      } else {
        x->handlerErr = std::move(e);
      }
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Rounds down but to no less than 1, because curl reads 0 as no limit of ours: 400 microseconds
// becomes 1 ms instead of switching the timeout off.
long millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : static_cast<long>(ms);
}

// Guards proxyResolver and proxyResolverSet. The second counts changes, and its value identifies
// one installation to ClearProxyResolver.
std::mutex proxyResolverMu;
std::shared_ptr<const ProxyResolver> proxyResolver;
uint64_t proxyResolverSet = 0;

// The proxy the request goes through: its own or its client's choice, else
// the process's default; absent when the environment decides.
Result<std::optional<std::string>> proxyFor(const ClientOptions& opt, const Context& ctx,
                                            const Request& req) {
  if (req.proxy) return req.proxy;
  if (opt.proxy) return opt.proxy;
  std::shared_ptr<const ProxyResolver> resolver;
  {
    // The lock is held just to copy the pointer. The resolver then runs without it, so a slow one
    // does not block others and one that calls SetProxyResolver does not deadlock; the copy keeps
    // it alive if it is replaced meanwhile.
    std::lock_guard<std::mutex> g(proxyResolverMu);
    resolver = proxyResolver;
  }
  if (!resolver) return std::optional<std::string>();
  NORVEL_ASSIGN_OR_RETURN(std::optional<std::string> chosen, (*resolver)(ctx, req.url));
  // A resolver that chose nothing still yields a present value here. An absent one would leave the
  // choice to the environment.
  return std::optional<std::string>(chosen.value_or(""));
}

// Carries out one request from setup to result; a null handler means that the body is buffered.
// The strings and lists given to curl live in this frame or in req, so both must last until the
// handle has been removed from the multi handle.
Result<Response> perform(const ClientOptions& opt, const Context& ctx, const Request& req,
                         const StreamHandler* handler) {
  if (Error e = ctx.Err()) return e;
  bool publicOnly = req.publicAddressesOnly.value_or(opt.publicAddressesOnly);
  std::optional<std::string> proxy;
  // A request limited to public addresses does not ask the resolver at all.
  if (!publicOnly) {
    NORVEL_ASSIGN_OR_RETURN(proxy, proxyFor(opt, ctx, req));
  }
  // The headers are checked before a pair is acquired, so this early return has nothing to give
  // back.
  for (const auto& [name, value] : req.headers.All()) {
    // A line break would let a value add headers of its own.
    if (name.empty() || name.find_first_of(":\r\n", 0) != std::string::npos ||
        name.find('\0') != std::string::npos ||
        value.find_first_of("\r\n", 0) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return Error::New("http: invalid header field " + str::Quote(name));
    }
  }
  Result<Transport*> loaded = transport();
  if (!loaded.ok()) return loaded.error();
  Transport& tr = **loaded;
  std::string origin = originOf(req.url);
  Conn* conn = tr.Acquire(origin);
  if (conn == nullptr) return Error::New("http: cannot create a transfer handle");
  // Release keeps this value, which lets a later Acquire for the same origin find the pair.
  conn->origin = origin;
  CURL* h = conn->easy;

  // Set by the cancellation callback, possibly on another thread, and read by the loop below and
  // by onWrite.
  std::atomic<bool> cancelled{false};
  Exchange x;
  x.easy = h;
  x.handler = handler;
  x.maxBody = req.maxBodyBytes;
  x.cancelled = &cancelled;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = 0;

  curl_easy_setopt(h, CURLOPT_SHARE, tr.share());
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its timeouts, which does not work in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A cancelled or timed-out transfer must not wait for a name lookup that
  // hangs: the lookup's thread is left to finish on its own.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Both options are needed: the first limits the URL of the request, the second the targets of
  // redirects.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // Without this, the header lines of a proxy's answer to CONNECT would reach onHeader along with
  // those of the server.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

  // With public addresses only, a redirect is not followed but returned to the caller as the
  // answer, with its 3xx status.
  bool follow = !publicOnly && req.followRedirects.value_or(opt.followRedirects);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS,
                   static_cast<long>(req.maxRedirects.value_or(opt.maxRedirects)));
  // The value of the request wins over that of the client. Zero or less sets no option, which
  // leaves curl's own default in force.
  Duration timeout = req.timeout.value_or(opt.timeout);
  if (timeout > Duration::zero()) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(timeout));
  Duration connectTimeout = req.connectTimeout.value_or(opt.connectTimeout);
  if (connectTimeout > Duration::zero()) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(connectTimeout));
  }
  if (publicOnly) {
    // A proxy would connect on our behalf, out of reach of the checks.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // The two hooks complement each other. The socket hook stops a new connection before it is
    // made, but a reused connection opens no socket and is seen by the prerequest hook alone.
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Exchange::onPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &x);
  } else if (proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  }
  if (!opt.verifyTLS) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!opt.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, opt.userAgent.c_str());
  // Held until perform returns, so the raw pointer given to curl stays valid even if
  // SetExtraCAFile swaps the list during the transfer.
  std::shared_ptr<const CertList> cas = currentCAs();
  if (cas) {
    // A timeout of 0 turns off curl's cache of CA stores, so addCAs works on a store built for
    // this connection and not on one kept from an earlier one.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &addCAs);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<CertList*>(cas.get()));
  }

  // Curl keeps the pointer and does not copy the list, so it has to live through the transfer.
  std::unique_ptr<curl_slist, SlistFree> redirects;
  {
    std::lock_guard<std::mutex> g(connectToMu);
    for (const auto& [from, port] : connectTo) {
      std::string line = from + ":127.0.0.1:" + std::to_string(port);
      // curl_slist_append returns the head of the list, or null with the old list intact.
      // Releasing before the reset keeps unique_ptr from freeing nodes that the new head still
      // owns.
      if (curl_slist* next = curl_slist_append(redirects.get(), line.c_str())) {
        redirects.release();
        redirects.reset(next);
      }
    }
  }
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, redirects.get());

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : req.headers.All()) {
    // curl sends "Name;" as a header with an empty value.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // A header name with nothing after the colon tells curl to leave that header out. Otherwise curl
  // may send "Expect: 100-continue" with a larger body and wait for the server's reply.
  if (!req.headers.Has("Expect")) addHeader("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  std::string method = req.method.empty() ? "GET" : str::ToUpperASCII(req.method);
  std::unique_ptr<curl_mime, MimeFree> mime;
  if (!req.multipart.empty()) {
    mime.reset(curl_mime_init(h));
    for (const Part& p : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      // curl_mime_data copies the bytes and takes an explicit size, so a part may contain NUL
      // bytes.
      curl_mime_data(part, p.data.data(), p.data.size());
      if (!p.fileName.empty()) curl_mime_filename(part, p.fileName.c_str());
      if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    // MIMEPOST implies POST, so another method, such as PUT, has to replace the word in the
    // request line.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET" && req.body.empty()) {
    // A GET with a body does not come here but goes to the last branch, where it is sent like a
    // POST under the name GET.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // The explicit size allows NUL bytes in the body. POSTFIELDS does not copy, so curl reads
    // straight from req.body. For the upload buffer, a body of 10 KiB gives 64 KiB, one of 500 KiB
    // gives its own size, and one of 5 MiB gives 2 MiB.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    // A long body (a long chat's history) goes out in as few writes as
    // curl takes, each a wakeup of the peer and a round of polling, rather
    // than 64 KiB at a time.
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE,
                     static_cast<long>(std::clamp<size_t>(req.body.size(), 64 << 10, 2 << 20)));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode code = CURLE_OK;
  bool finished = false;
  bool multiFailed = false;
  {
    CURLM* m = conn->multi;
    curl_multi_add_handle(m, h);
    // The flag is stored before the wakeup, so the loop finds it set when curl_multi_poll returns.
    // curl_multi_wakeup may be called from another thread while the loop runs.
    Registration reg = ctx.OnDone([&cancelled, m] {
      cancelled.store(true);
      curl_multi_wakeup(m);
    });
    int running = 1;
    std::optional<TimePoint> drainUntil;
    while (!cancelled.load()) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        multiFailed = true;
        break;
      }
      int left = 0;
      // The result of the transfer arrives as a message and not as the return value of
      // curl_multi_perform, which reports trouble with the multi handle itself.
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          code = msg->data.result;
          finished = true;
        }
      }
      // If nothing is running and no message came, finished stays false and the transfer is not
      // taken for a success.
      if (finished || running == 0) break;
      // An upper bound: the poll returns earlier on socket activity, when a timer of curl's is
      // due, or on the wakeup.
      int waitMs = 1000;
      if (x.draining) {
        TimePoint now = Clock::now();
        // The time limit starts at the first pass after the handler stopped. The cast below drops
        // fractions, so 1 is added: with 0.4 ms left the wait is 1 ms and not a busy loop of zero
        // waits.
        if (!drainUntil) drainUntil = now + kDrainTime;
        // Not over in time: the transfer is left, its connection closed.
        if (now >= *drainUntil) break;
        waitMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - now).count() + 1);
      }
      mc = curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
      if (mc != CURLM_OK) {
        multiFailed = true;
        break;
      }
    }
    // The callback uses cancelled and m, so it is unregistered before either goes out of use here
    // or the pair passes to another request.
    reg.Stop();
    // Taking out a transfer that has not finished also closes its connection, which is how an
    // overlong drain ends.
    curl_multi_remove_handle(m, h);
  }

  Response& resp = x.resp;
  {
    curl_off_t t = 0;
    // The figures must be read before Release resets the handle. Curl counts each time from the
    // start of the request: a nameLookup of 10 ms and a connect of 30 ms mean that connecting took
    // 20 ms.
    if (curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &t) == CURLE_OK) {
      resp.timings.nameLookup = micros(t);
    }
    if (curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &t) == CURLE_OK) {
      resp.timings.connect = micros(t);
    }
    if (curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &t) == CURLE_OK) {
      resp.timings.tls = micros(t);
    }
    if (curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &t) == CURLE_OK) {
      resp.timings.firstByte = micros(t);
    }
    if (curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &t) == CURLE_OK) resp.timings.total = micros(t);
    long conns = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &conns);
    // A count of zero means that a cached connection was used.
    resp.timings.newConnection = conns > 0;
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    resp.redirects = static_cast<int>(redirects);
    char* eff = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) resp.url = eff;
    if (req.fullySent != nullptr) {
      long headerBytes = 0;
      curl_off_t bodyBytes = 0;
      curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &headerBytes);
      curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &bodyBytes);
      // The encoded size of a multipart body is not known here, so one uploaded byte is enough to
      // count as sent. With an empty body want is 0 and the sent headers decide.
      size_t want = req.multipart.empty() ? req.body.size() : 1;
      *req.fullySent = headerBytes > 0 && static_cast<size_t>(bodyBytes) >= want;
    }
  }

  // The error buffer has the more specific text; the general text for the code is used when curl
  // left the buffer empty.
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  // A transfer ended by onHead or by the body limit finishes with a write error from curl, but
  // stopped makes it clean. A drain that ran out of time is not finished and so not clean; it
  // still returns its response below.
  bool clean = finished && (code == CURLE_OK || x.stopped);
  // An answer without a body still reports its head.
  if (clean && !x.headDelivered && !x.stopped && !x.handlerErr) x.deliverHead();
  // The pair is given up after deliverHead has run, since that still asks the easy handle for the
  // status.
  if (multiFailed) {
    tr.Discard(conn);
  } else {
    tr.Release(conn);
  }

  // The order decides what the caller sees. A handler's own error comes first, and a deliberate
  // stop is a success even if the context was cancelled as well. Cancellation is reported just
  // when the transfer did not end cleanly, so a complete answer that raced with it is still
  // returned.
  if (x.handlerErr) return x.handlerErr;
  if (x.stopped) return std::move(resp);
  if (cancelled.load() && !clean) {
    Error e = ctx.Err();
    return e ? e : Canceled();
  }
  if (multiFailed) return Error::New("http: transfer failed");
  if (!clean) {
    auto d = std::make_shared<TransportError>();
    // A refused address reaches curl as a failed connect or an aborted callback; it is filed under
    // Connect in both cases.
    d->phase = x.notPublic ? TransportError::Phase::Connect : phaseOf(code);
    d->curlCode = static_cast<int>(code);
    d->timings = resp.timings;
    if (auto u = url::Parse(req.url)) d->host = u->HostPort();
    if (x.notPublic) return Error::WithDetail(NotPublicAddress().Message(), d, NotPublicAddress());
    return Error::WithDetail(detail, d);
  }
  return std::move(resp);
}

}  // namespace

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  return perform(options_, ctx, req, nullptr);
}

// The body goes to the handler and resp.body stays empty. The limit of maxBodyBytes applies to
// buffered bodies and has no effect here.
Result<Response> Client::Stream(const Context& ctx, const Request& req,
                                const StreamHandler& handler) const {
  return perform(options_, ctx, req, &handler);
}

Result<Response> Do(const Context& ctx, const Request& req) { return Client().Do(ctx, req); }

// Reads the whole file before it touches the shared state, so a missing file or one without
// certificates leaves the earlier list in force. An empty path removes the extra certificates.
Error SetExtraCAFile(const std::string& path) {
  std::shared_ptr<CertList> list;
  if (!path.empty()) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return Error::New("http: cannot open " + path);
    list = std::make_shared<CertList>();
    while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) list->certs.push_back(c);
    std::fclose(f);
    // An entry left in this thread's OpenSSL error queue could be taken by a later TLS call for a
    // failure of its own.
    ERR_clear_error();  // the read that found the end
    if (list->certs.empty()) return Error::New("http: no certificate in " + path);
  }
  {
    std::lock_guard<std::mutex> g(caMu);
    extraCAs = std::move(list);
    caVersion++;
  }
  // Connections verified under the old trust are not reused.
  closeIdle();
  return Error();
}

void CloseIdleConnections() { closeIdle(); }

// The returned number identifies this installation for ClearProxyResolver. An empty function
// installs none, which hands the choice back to the environment.
uint64_t SetProxyResolver(ProxyResolver resolver) {
  auto next = resolver ? std::make_shared<const ProxyResolver>(std::move(resolver)) : nullptr;
  std::lock_guard<std::mutex> g(proxyResolverMu);
  proxyResolver = std::move(next);
  return ++proxyResolverSet;
}

// Removes the resolver just if it is still the one installed under this number. If A got 1 and B
// then got 2, a clear with 1 does nothing. A clear with 2 removes B's and raises the count to 3,
// so repeating it has no effect.
void ClearProxyResolver(uint64_t set) {
  // Declared before the lock and so destroyed after it is released: the resolver's destructor does
  // not run under the mutex.
  std::shared_ptr<const ProxyResolver> gone;
  std::lock_guard<std::mutex> g(proxyResolverMu);
  if (set != proxyResolverSet) return;
  gone = std::move(proxyResolver);
  proxyResolverSet++;
}

const Error& NotPublicAddress() {
  static const Error e = Error::New("http: refusing to connect to an address that is not public");
  return e;
}

bool IsPublicAddress(std::string_view ip) {
  // inet_pton needs a terminated string, which a view does not promise. Text that is no plain
  // address, such as a host name or a bracketed IPv6 address, counts as not public.
  std::string text(ip);
  uint8_t buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return publicV4(buf);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return publicV6(buf);
  return false;
}

void SetAllowLoopbackForTesting(bool allow) {
  loopbackAllowed.store(allow);
  // Connections checked under the other rule are not reused.
  closeIdle();
}

bool LoopbackAllowedForTesting() { return loopbackAllowed.load(); }

// Adds the current extra certificates to a context that curl does not manage. sslCtx must point to
// an SSL_CTX; with no extra list it is left as it is.
void TrustExtraCAs(void* sslCtx) {
  if (std::shared_ptr<const CertList> cas = currentCAs()) addCAs(nullptr, sslCtx, const_cast<CertList*>(cas.get()));
}

// Rises with each successful SetExtraCAFile, also one that clears the list, so a caller can tell
// whether a context it has filled is out of date.
uint64_t ExtraCAVersion() {
  std::lock_guard<std::mutex> g(caMu);
  return caVersion;
}

namespace {

int bioWrite(BIO* b, const char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  for (;;) {
    // With MSG_NOSIGNAL, writing to a connection the peer has closed fails with EPIPE instead of
    // raising SIGPIPE, which would end the process by default.
    ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The retry flag tells OpenSSL that the socket is merely full, so SSL_get_error reports
    // WANT_WRITE and not a fatal error.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
    return static_cast<int>(n);
  }
}

int bioRead(BIO* b, char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
    // A 0 from recv means that the peer closed the connection. It is passed on without a retry
    // flag, so OpenSSL sees the end of the data.
    return static_cast<int>(n);
  }
}

// OpenSSL flushes during the handshake and needs success. Nothing is buffered here, so there is
// nothing to do; other commands are answered with 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

}  // namespace

// Returns a BIO over a connected socket, or null if none could be made. The caller keeps ownership
// of fd, as freeing the BIO does not close it. The method table is built once and stays for the
// life of the process.
void* NoSignalSocketBIO(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket without SIGPIPE");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  BIO* b = BIO_new(method);
  // The descriptor is stored in the pointer value itself, so there is no memory to free with the
  // BIO.
  if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

void SetConnectToForTesting(std::map<std::string, int> table) {
  {
    std::lock_guard<std::mutex> g(connectToMu);
    connectTo = std::move(table);
  }
  // Runs after the lock on connectToMu is released. Without it, an idle connection made under the
  // old table could serve a request that the new table sends elsewhere.
  closeIdle();
}

// Lets code that connects without curl follow the same table. With the entry "api.example:443", a
// call with "API.example" and 443 finds its port; 0 means there is no entry.
int ConnectToPort(std::string_view host, int port) {
  std::lock_guard<std::mutex> g(connectToMu);
  auto it = connectTo.find(str::ToLowerASCII(host) + ":" + std::to_string(port));
  return it == connectTo.end() ? 0 : it->second;
}

}  // namespace norvel::http

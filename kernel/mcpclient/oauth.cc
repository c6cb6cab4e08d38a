/*
 * Signs a user in to an MCP server over OAuth and keeps the tokens in an encrypted file, with all
 * state keyed by the normalised resource URL. Begin reserves an attempt, finds the authorization
 * server, and starts a loopback HTTP server whose callback trades the code for tokens. Token then
 * hands out the stored access token or joins callers on one background refresh. The maps of
 * attempts, records and refreshes are shared under one mutex; network calls run outside it, so
 * each result is checked against the maps again before it is kept. Close comes before waiting for
 * the background tasks.
 */
#include "mcpclient/oauth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/timer.h"
#include "base/url.h"
#include "mcpclient/transport.h"

namespace norvel::mcpclient {

namespace {

constexpr std::string_view kCredentialFile = "mcp-oauth.enc";
constexpr size_t kMaxJSON = 1 << 20;
// 16384 bytes. The limit is tested before each read of up to 4096 bytes, so a request head can
// reach 20480 bytes in memory before the connection is dropped.
constexpr size_t kMaxRequestHead = 16 << 10;

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

bool loopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// "/a//" becomes "/a" and "/" becomes "", so a caller can append "/" or a path without doubling
// the slash.
std::string trimSlashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// 32 random bytes as unpadded Base64url.
std::string nonce() { return base64::RawURLEncode(ids::RandomBytes(32)); }

// The PKCE S256 challenge: the SHA-256 digest as unpadded Base64url, 43 characters for 32 bytes.
// It goes into the browser URL, while the verifier itself stays in the attempt until the token
// exchange.
std::string challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64::RawURLEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// CRYPTO_memcmp takes the same time wherever the texts differ, so timing does not tell how much of
// a guessed state was right. Only a difference in length returns early.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A missing name and an empty value both give "", so callers cannot tell them apart.
std::string firstValue(const url::Values& v, const std::string& name) {
  auto it = v.find(name);
  if (it == v.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string formEncode(const std::map<std::string, std::string>& form) {
  url::Values v;
  for (const auto& [k, val] : form) v[k].push_back(val);
  return url::EncodeQuery(v);
}

struct resourceMetadata {
  std::string Resource;
  std::vector<std::string> AuthorizationServers;
  std::vector<std::string> ScopesSupported;
  NORVEL_JSON_FIELDS(json::Field("resource", &resourceMetadata::Resource),
                     json::Field("authorization_servers", &resourceMetadata::AuthorizationServers),
                     json::Field("scopes_supported", &resourceMetadata::ScopesSupported));
};

struct registration {
  std::string ClientID;
  std::string ClientSecret;
  NORVEL_JSON_FIELDS(json::Field("client_id", &registration::ClientID),
                     json::Field("client_secret", &registration::ClientSecret));
};

// Fields the server leaves out keep their defaults. ExpiresIn therefore stays 0 when no lifetime
// is given, and exchange reads that as a token without a known expiry.
struct tokenAnswer {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  NORVEL_JSON_FIELDS(json::Field("access_token", &tokenAnswer::AccessToken),
                     json::Field("refresh_token", &tokenAnswer::RefreshToken),
                     json::Field("token_type", &tokenAnswer::TokenType),
                     json::Field("expires_in", &tokenAnswer::ExpiresIn));
};

// Covers the statuses the callback server and its handler answer with. A status added elsewhere
// but not here would go out with the phrase of a 500.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 410: return "Gone";
    default: return "Internal Server Error";
  }
}

}  // namespace

// --- URL rules --------------------------------------------------------------------------

Error oauthURL(std::string_view u) {
  auto p = url::Parse(u);
  if (!p || p->scheme.empty() || p->Hostname().empty() || p->hasUserinfo || p->hasFragment) {
    return Error::New("Invalid OAuth URL");
  }
  if (p->scheme == "https") return Error();
  if (p->scheme == "http" && loopbackHost(p->Hostname())) return Error();
  return Error::New("OAuth requires HTTPS (HTTP is allowed only for loopback)");
}

Result<std::string> resourceURL(std::string_view u) {
  NORVEL_RETURN_IF_ERROR(oauthURL(u));
  // The result is used unchecked because oauthURL has just parsed the same text successfully.
  auto p = url::Parse(u);
  if (p->forceQuery || !p->rawQuery.empty()) {
    return Error::New("OAuth resource URL cannot contain a query");
  }
  p->scheme = str::ToLowerASCII(p->scheme);
  p->host = str::ToLowerASCII(p->host);
  if (p->path == "/") p->path.clear();
  return p->String();
}

// --- the loopback callback server ---------------------------------------------------------

class OAuthManager::CallbackServer : public std::enable_shared_from_this<CallbackServer> {
 public:
  using Handle = std::function<Answer(const std::string& method, const std::string& query)>;

  static Result<std::shared_ptr<CallbackServer>> Listen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fs::SysError("listen", "127.0.0.1", errno);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fs::SysError("listen", "127.0.0.1:" + std::to_string(port), err);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    auto s = std::shared_ptr<CallbackServer>(new CallbackServer());
    s->listen_ = fd;
    s->port_ = ntohs(a.sin_port);
    s->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return s;
  }

  ~CallbackServer() {
    if (listen_ >= 0) ::close(listen_);
    if (wake_ >= 0) ::close(wake_);
  }

  int Port() const { return port_; }

  // The task holds a shared pointer to the server, so it outlives an attempt that is dropped while
  // requests are running. Once serving, the accept task owns closing the listening socket; setting
  // listen_ to -1 keeps the destructor from closing that descriptor number a second time.
  void Serve(TaskGroup& tasks, Handle handle) {
    std::shared_ptr<CallbackServer> self = shared_from_this();
    tasks.Spawn("oauth-callback", [self, &tasks, handle = std::move(handle)] {
      self->acceptLoop(tasks, handle);
      // Refused from now on, not left waiting in the backlog.
      ::close(self->listen_);
      self->listen_ = -1;
    });
  }

  void acceptLoop(TaskGroup& tasks, const Handle& handle) {
    std::shared_ptr<CallbackServer> self = shared_from_this();
    {
      for (;;) {
        pollfd p[2] = {{self->listen_, POLLIN, 0}, {self->wake_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Nothing reads the eventfd, so after one write it stays readable and wakes this loop and
        // each connection still waiting for its request.
        if (p[1].revents != 0 || self->closed_.load()) return;
        int c = ::accept4(self->listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
          return;
        }
        // Each connection gets its own task, so a browser that opens one and sends nothing does
        // not hold up the one carrying the code.
        tasks.Spawn("oauth-request", [self, c, handle] { self->answer(c, handle); });
      }
    }
  }

  // Stops accepting; connections that have not sent a whole request yet are
  // dropped, the ones being answered finish.
  void Close() {
    // Only the first call writes to the eventfd; repeated calls do nothing. The callback's own
    // request may call this too, since answer stops watching the eventfd once the head is complete
    // and can still send its page.
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  CallbackServer() = default;

  // Reads up to the blank line that ends the headers, passes method and query to the handler,
  // sends one reply and closes. A request body is not read.
  void answer(int c, const Handle& handle) {
    std::string head;
    // One deadline for the whole head, not for each read, so a client sending a byte at a time is
    // still cut off after five seconds.
    TimePoint deadline = Clock::now() + Seconds(5);
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || head.size() > kMaxRequestHead) {
        ::close(c);
        return;
      }
      pollfd p[2] = {{c, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || p[1].revents != 0) {
        ::close(c);
        return;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    std::vector<std::string> parts = str::Split(line, " ");
    // Stands unless the first line splits into exactly three parts. "GET
    // /oauth/callback?code=a&state=b HTTP/1.1" calls the handler with "GET" and "code=a&state=b".
    Answer a{400, "Bad Request\n"};
    if (parts.size() == 3) {
      auto target = str::Cut(parts[1], "?");
      if (target.before != "/oauth/callback") {
        a = Answer{404, "404 page not found\n"};
      } else {
        a = handle(parts[0], std::string(target.after));
      }
    }
    std::string out = str::Sprintf("HTTP/1.1 %d %s\r\n", a.status, reasonPhrase(a.status));
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += a.body;
    size_t sent = 0;
    while (sent < out.size()) {
      // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed browser
      // connection into an error here instead of a SIGPIPE that would end the process.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  int listen_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::atomic<bool> closed_{false};
};

// --- state per resource ----------------------------------------------------------------

struct OAuthManager::Attempt {
  std::shared_ptr<CallbackServer> server;
  Timer timer;
  OAuthStatus status;
  bool exchanging = false;  // the callback is exchanging the code
  std::string state;
  std::string verifier;
  std::string redirectURI;
  std::string resource;
  oauthRecord record;
};

// The shared result of one refresh. runRefresh writes token or err before it sets done, and
// waiters read them only after done, so these fields need no lock.
struct OAuthManager::Refresh {
  Event done;
  std::string token;
  Error err;
};

struct OAuthManager::Metadata {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string RegistrationEndpoint;
  std::vector<std::string> PKCE;
  std::vector<std::string> AuthMethods;
  NORVEL_JSON_FIELDS(json::Field("issuer", &Metadata::Issuer),
                     json::Field("authorization_endpoint", &Metadata::AuthorizationEndpoint),
                     json::Field("token_endpoint", &Metadata::TokenEndpoint),
                     json::Field("registration_endpoint", &Metadata::RegistrationEndpoint),
                     json::Field("code_challenge_methods_supported", &Metadata::PKCE),
                     json::Field("token_endpoint_auth_methods_supported", &Metadata::AuthMethods));
};

// --- opening and saving --------------------------------------------------------------------

Result<std::unique_ptr<OAuthManager>> NewOAuthManager(std::string_view dir) {
  NORVEL_ASSIGN_OR_RETURN(secrets::Cipher cipher, secrets::Load(dir));
  std::unique_ptr<OAuthManager> m(new OAuthManager(std::move(cipher), path::Join(dir, kCredentialFile)));
  std::ifstream in(m->path_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return m;
    return fs::SysError("open", m->path_, errno);
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fs::SysError("read", m->path_, EIO);
  std::string text = buf.str();
  if (!str::HasPrefix(text, secrets::kPrefix)) {
    return Error::New("MCP OAuth credential file is not encrypted");
  }
  NORVEL_ASSIGN_OR_RETURN(std::string plain, m->cipher_.Open(text));
  std::map<std::string, oauthRecord> records;
  auto doc = json::Document::ParseView(plain);
  if (!doc.ok()) return doc.error();
  if (!doc->Root().IsObject()) return Error::New("MCP OAuth credential file is not a JSON object");
  NORVEL_RETURN_IF_ERROR(json::Decode(doc->Root(), records));
  MutexLock g(m->mu_);
  m->records_ = std::move(records);
  return m;
}

// The tasks capture this, so they must end before the members are destroyed. Close comes first
// because the accept loop and the timers would otherwise keep going; a token request under way can
// still take up to its 20-second limit.
OAuthManager::~OAuthManager() {
  Close();
  tasks_.Wait();
}

std::string OAuthManager::KeyPath() const { return path::Join(path::Dir(path_), secrets::kKeyFile); }

// Writes all records, not just the changed one, and expects the caller to hold mu_. The text goes
// to a temporary file that is synced and then renamed over the old one, so a failure on the way
// leaves the previous file whole.
Error OAuthManager::save() {
  auto plain = json::Marshal(records_);
  if (!plain.ok()) return plain.error();
  std::string sealed = cipher_.Seal(*plain);
  std::string dir = path::Dir(path_);
  // In the same directory as the target, because rename cannot move a file across filesystems.
  std::string tmp = path::Join(dir, ".mcp-oauth-" + ids::Hex(ids::RandomBytes(8)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fs::SysError("create", tmp, errno);
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fs::SysError(op, tmp, err);
  };
  // The mode given to open is reduced by the process umask; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < sealed.size()) {
    ssize_t n = ::write(fd, sealed.data() + done, sealed.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Not sent through fail, which would close the descriptor again; by then another thread could
  // have been given the same number.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fs::SysError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fs::SysError("rename", tmp, err);
  }
  return Error();
}

// --- requests -------------------------------------------------------------------------------

Error OAuthManager::jsonRequest(const Context& ctx, const std::string& method, const std::string& u,
                                const std::string& body, const std::string& contentType,
                                std::string* out) {
  NORVEL_RETURN_IF_ERROR(oauthURL(u));
  http::Request req = http::NewRequest(method, u, body);
  if (!contentType.empty()) req.headers.Set("Content-Type", contentType);
  req.headers.Set("Accept", "application/json");
  req.maxBodyBytes = kMaxJSON;
  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) return Error::New("OAuth endpoint connection failed");
  if (resp->status < 200 || resp->status > 299) {
    return Error::New(str::Sprintf("OAuth endpoint returned HTTP %d", resp->status));
  }
  NORVEL_RETURN_IF_ERROR(json::Validate(resp->body));
  *out = std::move(resp->body);
  return Error();
}

namespace {

// Metadata names the MCP resource itself, or a resource of the same origin
// whose path contains it (the host's metadata names the host).
bool coversResource(const std::string& named, const std::string& resource) {
  auto n = resourceURL(named);
  if (!n.ok()) return false;
  if (*n == resource) return true;
  auto a = url::Parse(*n), b = url::Parse(resource);
  if (a->scheme != b->scheme || a->HostPort() != b->HostPort()) return false;
  std::string base = trimSlashes(a->path);
  return base.empty() || str::HasPrefix(b->path, base + "/");
}

// The issuer of metadata is the authorization server asked (trailing "/"
// aside), or the host it runs on: servers of several tenants name their
// host. Another host, or another path, is a different server.
bool sameIssuer(const std::string& named, const std::string& expected) {
  std::string n = trimSlashes(named);
  if (n == expected) return true;
  auto a = url::Parse(n), b = url::Parse(expected);
  if (!a || !b || a->scheme != b->scheme || a->HostPort() != b->HostPort() || a->HostPort().empty()) return false;
  return a->path.empty() && a->rawQuery.empty() && !a->forceQuery && !a->hasFragment && !a->hasUserinfo;
}

}  // namespace

// The first of the locations whose document reads; the last failure when
// none does.
Error OAuthManager::firstDocument(const Context& ctx, const std::vector<std::string>& locations,
                                  std::string* out) {
  Error last = Error::New("OAuth endpoint connection failed");
  for (const auto& u : locations) {
    last = jsonRequest(ctx, "GET", u, "", "", out);
    // An Error tests true when it holds a failure, so this returns on the first success.
    if (!last) return last;
  }
  return last;
}

// Goes from the resource to its metadata, from there to the first authorization server listed, and
// then to that server's own metadata. Each document must name what it was asked about before its
// endpoints are used. On success *scope gets the resource's supported scopes, joined by spaces, as
// the default for Begin.
Result<OAuthManager::Metadata> OAuthManager::discover(const Context& ctx, const std::string& resource,
                                                      std::string* scope) {
  auto r = url::Parse(resource);
  std::string origin = r->scheme + "://" + r->HostPort();
  // Where the server's refusal points, else the resource's own location,
  // then the host's.
  std::vector<std::string> resourceLocations;
  {
    // What a client sends first: a server that wants a token refuses it.
    http::Request probe = http::NewRequest("POST", resource, encodeRequest(1, "initialize", initializeParams()));
    probe.headers.Set("Content-Type", "application/json");
    probe.headers.Set("Accept", "application/json, text/event-stream");
    probe.headers.Set("MCP-Protocol-Version", std::string(kProtocolVersion));
    http::StreamHandler h;
    h.onHead = [&](const http::Response& head) -> Error {
      static const RE2 param("(?i)resource_metadata\\s*=\\s*\"([^\"]*)\"");
      for (std::string_view v : head.headers.Values("WWW-Authenticate")) {
        std::string found;
        if (RE2::PartialMatch(v, param, &found)) {
          // The first header with this parameter replaces the default locations altogether; if
          // that address fails, the well-known ones are not tried.
          resourceLocations = {found};
          break;
        }
      }
      // Only the headers matter. Stopping here avoids waiting on a body that may be an open event
      // stream.
      return http::Stop();
    };
    (void)http_.Stream(ctx, probe, h);
  }
  if (resourceLocations.empty()) {
    std::string path = trimSlashes(r->path);
    if (!path.empty()) resourceLocations.push_back(origin + "/.well-known/oauth-protected-resource" + path);
    resourceLocations.push_back(origin + "/.well-known/oauth-protected-resource");
  }
  std::string text;
  NORVEL_RETURN_IF_ERROR(firstDocument(ctx, resourceLocations, &text));
  resourceMetadata rm;
  NORVEL_RETURN_IF_ERROR(json::Unmarshal(text, rm));
  if (!coversResource(rm.Resource, resource) || rm.AuthorizationServers.empty()) {
    return Error::New("OAuth resource metadata does not match the MCP resource");
  }
  const std::string& server = rm.AuthorizationServers.front();
  NORVEL_RETURN_IF_ERROR(oauthURL(server));
  auto as = url::Parse(server);
  std::string issuer = trimSlashes(server);
  // Authorization-server metadata (RFC 8414), then OpenID Connect discovery
  // with the issuer's path inserted and appended.
  std::string asOrigin = as->scheme + "://" + as->HostPort();
  std::string asPath = trimSlashes(as->path);
  std::vector<std::string> serverLocations = {asOrigin + "/.well-known/oauth-authorization-server" + asPath,
                                              asOrigin + "/.well-known/openid-configuration" + asPath};
  // For the path "/t1" this adds "/t1/.well-known/openid-configuration". Without a path it would
  // repeat the location just before it.
  if (!asPath.empty()) serverLocations.push_back(asOrigin + asPath + "/.well-known/openid-configuration");
  NORVEL_RETURN_IF_ERROR(firstDocument(ctx, serverLocations, &text));
  Metadata md;
  NORVEL_RETURN_IF_ERROR(json::Unmarshal(text, md));
  if (!sameIssuer(md.Issuer, issuer)) return Error::New("OAuth issuer mismatch");
  // The registration endpoint is not checked here because it is optional; jsonRequest checks it if
  // Begin uses it.
  NORVEL_RETURN_IF_ERROR(oauthURL(md.AuthorizationEndpoint));
  NORVEL_RETURN_IF_ERROR(oauthURL(md.TokenEndpoint));
  // A server that does not list its challenge methods is refused as well, since the sign-in relies
  // on S256.
  if (std::find(md.PKCE.begin(), md.PKCE.end(), "S256") == md.PKCE.end()) {
    return Error::New("OAuth server must support PKCE S256");
  }
  *scope = str::Join(rm.ScopesSupported, " ");
  return md;
}

// Serves both the code exchange and the refresh; the caller supplies the grant's own fields. rec
// is changed only after the whole answer has been accepted, so on an error it still holds the
// earlier tokens.
Error OAuthManager::exchange(const Context& ctx, oauthRecord& rec, std::map<std::string, std::string> form) {
  form["client_id"] = rec.ClientID;
  // The secret travels in the form for this method and in the Authorization header for
  // client_secret_basic. With "none" only the client ID is sent.
  if (rec.TokenAuth == "client_secret_post") form["client_secret"] = rec.ClientSecret;
  if (oauthURL(rec.TokenEndpoint)) return Error::New("OAuth token endpoint connection failed");
  http::Request req = http::NewRequest("POST", rec.TokenEndpoint, formEncode(form));
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  if (rec.TokenAuth == "client_secret_basic") {
    // Both halves are escaped before joining, so a colon inside the client ID is not taken for the
    // separator.
    std::string user = url::QueryEscape(rec.ClientID) + ":" + url::QueryEscape(rec.ClientSecret);
    req.headers.Set("Authorization", "Basic " + base64::StdEncode(user));
  }
  req.maxBodyBytes = kMaxJSON;
  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) return Error::New("OAuth token endpoint connection failed");
  if (resp->status < 200 || resp->status > 299) {
    return Error::New(str::Sprintf("OAuth token endpoint returned HTTP %d; log in again", resp->status));
  }
  tokenAnswer t;
  if (resp->truncated || json::Unmarshal(resp->body, t)) return Error::New("Invalid OAuth token response");
  if (t.ExpiresIn < 0) return Error::New("Invalid OAuth token lifetime");
  if (t.AccessToken.empty() || !str::EqualFoldASCII(t.TokenType, "bearer")) {
    return Error::New("OAuth server did not return a Bearer token");
  }
  rec.AccessToken = t.AccessToken;
  // A refresh answer may leave out the refresh token, and the earlier one then stays in use;
  // clearing it would force a new login at the next expiry.
  if (!t.RefreshToken.empty()) rec.RefreshToken = t.RefreshToken;
  // An absolute time in seconds: a lifetime of 3600 received at 1000000 is stored as 1003600. Zero
  // stands for no known expiry.
  rec.ExpiresAt = t.ExpiresIn > 0 ? unixNow() + t.ExpiresIn : 0;
  return Error();
}

// --- sign-in -----------------------------------------------------------------------------------

void OAuthManager::stopAttempt(Attempt& a) {
  a.timer.Stop();
  if (a.server) a.server->Close();
}

// Works in three steps: reserve the resource under the lock, do the network work without it, then
// take the lock again to publish the attempt. It returns as soon as the authorization URL is
// ready; the login itself finishes in callback, and the caller follows it through Status.
Result<OAuthStatus> OAuthManager::Begin(const Context& ctx, const OAuthInput& in) {
  NORVEL_ASSIGN_OR_RETURN(std::string resource, resourceURL(in.URL));
  auto a = std::make_shared<Attempt>();
  a->resource = resource;
  a->status.State = "authorizing";
  std::shared_ptr<Attempt> previous;
  {
    // Only the reservation happens under the lock: discovery and
    // registration may take a minute, and every Token and Status would wait.
    MutexLock g(mu_);
    if (closed_) return Error::New("MCP OAuth manager closed");
    auto it = attempts_.find(resource);
    if (it != attempts_.end()) {
      if (it->second->status.State == "authorizing") {
        return Error::New("OAuth login is already in progress");
      }
      previous = it->second;
    }
    attempts_[resource] = a;
  }
  std::shared_ptr<CallbackServer> server;
  // Puts back the attempt that was there before, so a failed start does not erase an earlier
  // outcome. It touches the entry only while it is still this attempt, since Logout may have
  // removed it meanwhile. It takes mu_ itself and must not be called with the lock held.
  auto fail = [&](Error e) -> Result<OAuthStatus> {
    if (server) server->Close();
    MutexLock g(mu_);
    auto it = attempts_.find(resource);
    if (it != attempts_.end() && it->second == a) {
      if (previous) {
        it->second = previous;
      } else {
        attempts_.erase(it);
      }
    }
    return e;
  };

  std::string defaultScope;
  auto md = discover(ctx, resource, &defaultScope);
  if (!md.ok()) return fail(md.error());
  if (in.RedirectPort < 0 || in.RedirectPort > 65535) return fail(Error::New("Invalid OAuth callback port"));
  auto listened = CallbackServer::Listen(static_cast<int>(in.RedirectPort));
  if (!listened.ok()) return fail(listened.error());
  server = *listened;
  // The same text goes into the registration, the authorization URL and the code exchange, because
  // an authorization server compares the redirect URI between them. The port must therefore be
  // known before registration.
  a->redirectURI = "http://127.0.0.1:" + std::to_string(server->Port()) + "/oauth/callback";

  oauthRecord& rec = a->record;
  rec.Resource = resource;
  rec.ClientID = std::string(str::TrimSpace(in.ClientID));
  rec.ClientSecret = in.ClientSecret;
  rec.TokenEndpoint = md->TokenEndpoint;
  // Without a client ID from the user, the client registers itself with the server.
  if (rec.ClientID.empty()) {
    if (md->RegistrationEndpoint.empty()) {
      return fail(Error::New("This OAuth server requires a pre-registered client ID"));
    }
    json::Writer w;
    w.BeginObject();
    w.Key("client_name").String("Norvel");
    w.Key("redirect_uris").BeginArray().String(a->redirectURI).EndArray();
    w.Key("grant_types").BeginArray().String("authorization_code").String("refresh_token").EndArray();
    w.Key("response_types").BeginArray().String("code").EndArray();
    // Asks to be a client without a secret. If the server issues one all the same, it is stored
    // and used below.
    w.Key("token_endpoint_auth_method").String("none");
    w.EndObject();
    std::string text;
    if (Error e = jsonRequest(ctx, "POST", md->RegistrationEndpoint, w.Take(), "application/json", &text)) {
      return fail(e);
    }
    registration reg;
    if (Error e = json::Unmarshal(text, reg)) return fail(e);
    if (reg.ClientID.empty()) return fail(Error::New("OAuth registration did not return a client ID"));
    rec.ClientID = reg.ClientID;
    rec.ClientSecret = reg.ClientSecret;
  }
  // A secret goes in the form when the server lists client_secret_post. If it lists other methods
  // or none at all, HTTP Basic is used.
  if (rec.ClientSecret.empty()) {
    rec.TokenAuth = "none";
  } else if (std::find(md->AuthMethods.begin(), md->AuthMethods.end(), "client_secret_post") !=
             md->AuthMethods.end()) {
    rec.TokenAuth = "client_secret_post";
  } else {
    rec.TokenAuth = "client_secret_basic";
  }

  a->verifier = nonce();
  a->state = nonce();
  auto au = url::Parse(md->AuthorizationEndpoint);
  // Parameters already in the endpoint's query are kept, but the names set below replace any equal
  // ones.
  url::Values q = url::ParseQuery(au->rawQuery);
  q["response_type"] = {"code"};
  q["client_id"] = {rec.ClientID};
  q["redirect_uri"] = {a->redirectURI};
  q["state"] = {a->state};
  q["code_challenge"] = {challenge(a->verifier)};
  q["code_challenge_method"] = {"S256"};
  q["resource"] = {resource};
  // The user's scope replaces the default entirely. When both are empty the parameter is left out,
  // and the server decides.
  std::string scope = in.Scope.empty() ? defaultScope : in.Scope;
  if (!scope.empty()) q["scope"] = {scope};
  au->rawQuery = url::EncodeQuery(q);
  au->forceQuery = false;

  // Held until the return, so a callback arriving at once waits in its own lock until server,
  // timer and status are all in place.
  MutexLock g(mu_);
  auto it = attempts_.find(resource);
  // Logout or Close may have removed the reservation during the network work. The entry is then no
  // longer ours to restore, so only the new server is closed.
  if (closed_ || it == attempts_.end() || it->second != a) {
    server->Close();
    return Error::New(closed_ ? "MCP OAuth manager closed" : "OAuth login was cancelled");
  }
  a->status.AuthorizationURL = au->String();
  a->server = server;
  // A refresh still running for the old record finds its entry gone and drops its result instead
  // of competing with this login.
  refreshes_.erase(resource);
  if (previous) stopAttempt(*previous);
  // The timer and the request handler hold only a weak pointer, so an attempt dropped from
  // attempts_ can be freed and a late browser request gets a 410.
  std::weak_ptr<Attempt> weak = a;
  a->timer.Start(lifetime_, [this, weak] {
    // expire needs mu_, so it runs as a task of its own and the timer's callback does not wait for
    // the lock.
    tasks_.Spawn("oauth-expire", [this, weak] {
      if (auto live = weak.lock()) expire(live);
    });
  });
  server->Serve(tasks_, [this, weak](const std::string& method, const std::string& query) -> Answer {
    auto live = weak.lock();
    if (!live) return Answer{410, "OAuth attempt expired\n"};
    return callback(live, method, query);
  });
  return a->status;
}

// The timer may already have spawned this task when callback or Logout stops it. The checks make
// such a late run do nothing if the attempt was replaced, decided, or is exchanging its code.
void OAuthManager::expire(const std::shared_ptr<Attempt>& a) {
  MutexLock g(mu_);
  auto it = attempts_.find(a->resource);
  if (it == attempts_.end() || it->second != a || a->status.State != "authorizing" || a->exchanging) return;
  a->status = OAuthStatus{"needs_login", 0, "OAuth login timed out", ""};
  if (a->server) a->server->Close();
}

// Runs in the request's task and its answer is the page the browser shows. The state is checked
// before anything changes, so a stray request with a wrong state leaves the attempt waiting for
// the real one.
OAuthManager::Answer OAuthManager::callback(const std::shared_ptr<Attempt>& a, const std::string& method,
                                            const std::string& query) {
  if (method != "GET") return Answer{405, "Method not allowed\n"};
  url::Values q = url::ParseQuery(query);
  if (!sameText(firstValue(q, "state"), a->state)) return Answer{400, "Invalid OAuth state\n"};
  oauthRecord rec;
  {
    MutexLock g(mu_);
    auto it = attempts_.find(a->resource);
    if (closed_ || it == attempts_.end() || it->second != a || a->status.State != "authorizing" ||
        a->exchanging) {
      return Answer{410, "OAuth attempt expired\n"};
    }
    a->timer.Stop();
    // A reply with an error, or without a code, ends the attempt; the user has to start again with
    // Begin.
    if (firstValue(q, "code").empty() || !firstValue(q, "error").empty()) {
      a->status = OAuthStatus{"needs_login", 0, "OAuth authorization was declined", ""};
      a->server->Close();
      return Answer{400, "OAuth authorization was declined\n"};
    }
    // The exchange runs outside the lock; the attempt stays "authorizing"
    // until it is decided, and a second callback meanwhile is refused.
    a->exchanging = true;
    // A copy, so the exchange can fill in tokens without the lock and the attempt's own record
    // stays unchanged.
    rec = a->record;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), Seconds(20));
  Error ex = exchange(ctx, rec,
                      {{"grant_type", "authorization_code"},
                       {"code", firstValue(q, "code")},
                       {"redirect_uri", a->redirectURI},
                       {"code_verifier", a->verifier},
                       {"resource", a->resource}});
  cancel();
  MutexLock g(mu_);
  a->exchanging = false;
  a->server->Close();
  auto it = attempts_.find(a->resource);
  // The attempt may have been removed during the exchange, by Logout for example. The new tokens
  // are then dropped, so a logout is not undone by a late answer.
  if (closed_ || it == attempts_.end() || it->second != a) return Answer{410, "OAuth attempt expired\n"};
  if (ex) {
    a->status = OAuthStatus{"needs_login", 0, ex.Message(), ""};
    return Answer{400, "OAuth token exchange failed; return to Norvel\n"};
  }
  // Kept so that a failed save can put memory back in step with the file.
  std::optional<oauthRecord> old;
  if (auto r = records_.find(a->resource); r != records_.end()) old = r->second;
  records_[a->resource] = rec;
  if (save()) {
    if (old) {
      records_[a->resource] = *old;
    } else {
      records_.erase(a->resource);
    }
    a->status = OAuthStatus{"needs_login", 0, "Could not save OAuth credentials", ""};
    return Answer{500, "Could not save OAuth credentials\n"};
  }
  a->status = OAuthStatus{"connected", rec.ExpiresAt, "", ""};
  return Answer{200, "Connected. You can close this tab and return to Norvel."};
}

// --- status, tokens, logout ---------------------------------------------------------------

Result<OAuthStatus> OAuthManager::Status(std::string_view u) {
  NORVEL_ASSIGN_OR_RETURN(std::string resource, resourceURL(u));
  MutexLock g(mu_);
  auto it = attempts_.find(resource);
  if (it != attempts_.end() && it->second->status.State != "connected") {
    OAuthStatus s = it->second->status;
    // The URL carries the attempt's state value, so it is returned only by Begin.
    s.AuthorizationURL.clear();
    return s;
  }
  auto r = records_.find(resource);
  if (r == records_.end()) return OAuthStatus{"needs_login", 0, "", ""};
  int64_t exp = r->second.ExpiresAt;
  return OAuthStatus{exp == 0 || exp > unixNow() ? "connected" : "expired", exp, "", ""};
}

// rejected is a token the server has refused. If it is still the stored one, a refresh starts even
// though the token has not expired; if another caller has replaced it meanwhile, the newer token
// is returned at once. Callers that need a refresh at the same time share one, since a refresh
// token may be valid for a single use.
Result<std::string> OAuthManager::Token(const Context& ctx, std::string_view u, std::string_view rejected) {
  NORVEL_ASSIGN_OR_RETURN(std::string resource, resourceURL(u));
  std::shared_ptr<Refresh> r;
  {
    MutexLock g(mu_);
    if (Error e = ctx.Err()) return e;
    auto rec = records_.find(resource);
    auto att = attempts_.find(resource);
    bool authorizing = att != attempts_.end() && att->second->status.State == "authorizing";
    if (closed_ || rec == records_.end() ||
        (att != attempts_.end() && att->second->status.State == "needs_login")) {
      return Error::New("MCP OAuth login required");
    }
    auto running = refreshes_.find(resource);
    const oauthRecord& stored = rec->second;
    if (running == refreshes_.end() && stored.AccessToken != rejected &&
        (stored.ExpiresAt == 0 || stored.ExpiresAt > unixNow() + 30)) {
      return stored.AccessToken;
    }
    if (running != refreshes_.end()) {
      r = running->second;
    } else {
      // No refresh starts during a login, which is about to replace the record anyway.
      if (stored.RefreshToken.empty() || authorizing) {
        return Error::New("MCP OAuth token unavailable; complete login");
      }
      r = std::make_shared<Refresh>();
      refreshes_[resource] = r;
      // stored refers into records_, which may change once the lock is released, so the task gets
      // its own copy.
      oauthRecord start = stored;
      tasks_.Spawn("oauth-refresh", [this, resource, r, start] { runRefresh(resource, r, start); });
    }
  }
  // A caller whose context ends stops waiting, but the refresh goes on for the others.
  if (!r->done.Wait(ctx)) return ctx.Err();
  if (Error e = ctx.Err()) return e;
  if (r->err) return r->err;
  return r->token;
}

// Called with mu_ held. Records a failure as an attempt that has a status but no server or timer.
// While it is in attempts_, Status reports its text and Token refuses, even though a record is
// still stored.
void OAuthManager::noteNeedsLogin(const std::string& resource, std::string text) {
  auto a = std::make_shared<Attempt>();
  a->resource = resource;
  a->status = OAuthStatus{"needs_login", 0, std::move(text), ""};
  if (auto old = attempts_.find(resource); old != attempts_.end()) stopAttempt(*old->second);
  attempts_[resource] = a;
}

// Uses its own 20-second limit instead of a caller's context, because several callers may depend
// on the result.
void OAuthManager::runRefresh(std::string resource, std::shared_ptr<Refresh> r, oauthRecord start) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Seconds(20));
  oauthRecord rec = start;
  Error ex = exchange(ctx, rec,
                      {{"grant_type", "refresh_token"}, {"refresh_token", start.RefreshToken},
                       {"resource", resource}});
  cancel();
  {
    MutexLock g(mu_);
    auto entry = refreshes_.find(resource);
    auto stored = records_.find(resource);
    // The answer counts only if this refresh is still the registered one and the record still
    // equals the copy it started from. After a logout, a new login or Close, the tokens received
    // are discarded.
    if (entry == refreshes_.end() || entry->second != r || stored == records_.end() ||
        !(stored->second == start)) {
      r->err = Error::New("MCP OAuth credentials changed during refresh");
    } else {
      refreshes_.erase(entry);
      if (ex) {
        noteNeedsLogin(resource, ex.Message());
        r->err = ex;
      } else {
        stored->second = rec;
        if (Error e = save()) {
          noteNeedsLogin(resource, "Could not save refreshed OAuth credentials");
          r->err = e;
        } else {
          if (auto old = attempts_.find(resource); old != attempts_.end()) {
            stopAttempt(*old->second);
            attempts_.erase(old);
          }
          r->token = rec.AccessToken;
        }
      }
    }
  }
  // Reached on every path, success or not; without it the waiters would hang until their contexts
  // ended. By now the lock is free for them and the result is complete.
  r->done.Set();
}

// Ends a login in progress, removes the record and saves. If the save fails, the record returns to
// memory, matching the file, and the error is reported, but the attempt stays cancelled. Logging
// out of an unknown resource succeeds without writing anything.
Error OAuthManager::Logout(std::string_view u) {
  NORVEL_ASSIGN_OR_RETURN(std::string resource, resourceURL(u));
  MutexLock g(mu_);
  if (auto a = attempts_.find(resource); a != attempts_.end()) {
    stopAttempt(*a->second);
    attempts_.erase(a);
  }
  auto r = records_.find(resource);
  if (r != records_.end()) {
    oauthRecord kept = r->second;
    records_.erase(r);
    if (Error e = save()) {
      records_[resource] = kept;
      return e;
    }
  }
  // A refresh still running finds its entry missing and cannot store tokens again after the
  // logout.
  refreshes_.erase(resource);
  return Error();
}

// Afterwards Begin and Token fail, and callbacks are answered with 410. It does not wait for
// running tasks, and a second call finds nothing left to stop, so the destructor may call it
// again.
void OAuthManager::Close() {
  MutexLock g(mu_);
  closed_ = true;
  refreshes_.clear();
  for (auto& [res, a] : attempts_) stopAttempt(*a);
  attempts_.clear();
}

// The codecs of the records of oauth.h.
NORVEL_JSON_CODEC_DEFINE(OAuthInput);
NORVEL_JSON_CODEC_DEFINE(OAuthStatus);
NORVEL_JSON_CODEC_DEFINE(oauthRecord);

}  // namespace norvel::mcpclient

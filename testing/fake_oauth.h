// A loopback fake of an OAuth-protected MCP resource and its authorization
// server, on fake::ModelServer: protected-resource and authorization-server
// metadata, dynamic registration, an authorization endpoint that redirects
// straight back with a code, and a token endpoint; any of them can stall
// until Release().
//
//   fake::OAuthServer auth;
//   auth.Start();
//   auto st = manager->Begin(ctx, {.URL = auth.Resource("a")});
//   auth.Authorize(st->AuthorizationURL);   // follows the sign-in
//   manager->Token(ctx, auth.Resource("a"), "") == "at-1"
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/strings.h"
#include "base/url.h"
#include "testing/fake_model.h"

namespace norvel::fake {

class OAuthServer {
 public:
  void Start() {
    server_.SetCheck([this](const RecordedRequest& r) { return route(r); });
    server_.Start();
  }
  void Stop() { server_.Stop(); }
  void Release() { server_.Release(); }

  std::string Base() const { return server_.BaseURL(""); }
  // The MCP endpoint of a resource.
  std::string Resource(const std::string& name) const { return Base() + "/" + name + "/mcp"; }

  // Changes knobs under the lock the handlers read them with.
  template <class F>
  void Set(F f) {
    std::lock_guard<std::mutex> g(mu);
    f();
  }

  // Knobs (set before the requests they affect).
  std::mutex mu;
  std::set<std::string> stallMetadata;        // resource names whose metadata stalls
  bool stallToken = false;                    // the token endpoint stalls
  std::vector<std::string> authMethods;       // token_endpoint_auth_methods_supported
  std::string issuerSuffix;                   // appended to the issuer ("/" tests the match)
  std::string issuerOverride;                 // the issuer named instead of the server's own
  std::string resourceSuffix;                 // appended to the metadata's resource
  bool headerOnlyMetadata = false;            // no metadata at the resource's own well-known location
  bool metadataHeader = true;                 // WWW-Authenticate points at metadata of its own
  std::string rootResource;                   // the resource the host's metadata names ("/": the host; none: no such metadata)
  // Where the authorization server's metadata is.
  std::string serverMetadataAt = "/.well-known/oauth-authorization-server/as";
  std::string expiresIn = "3600";             // raw JSON, empty: left out
  std::string tokenType = "Bearer";
  int tokenStatus = 200;
  bool registration = true;

  std::atomic<int> tokenRequests{0};
  std::atomic<int> registrations{0};

  // The token requests' bodies and Authorization headers.
  std::vector<RecordedRequest> TokenRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.path == "/as/token") out.push_back(r);
    }
    return out;
  }

  // How many requests reached this path (query left out).
  size_t Count(std::string_view path) const {
    size_t n = 0;
    for (auto& r : server_.Requests()) n += r.path.substr(0, r.path.find('?')) == path;
    return n;
  }

  // Follows a sign-in: the authorization endpoint answers with a redirect to
  // the loopback callback, which is then opened. The callback's answer.
  Result<http::Response> Authorize(const std::string& authorizationURL) {
    http::Client c;
    auto first = c.Do(Context::Background(), http::NewRequest("GET", authorizationURL));
    if (!first.ok()) return first.error();
    std::string loc(first->headers.Get("Location"));
    if (loc.empty()) return Error::New("no redirect from the authorization endpoint");
    return c.Do(Context::Background(), http::NewRequest("GET", loc));
  }

 private:
  static std::string nameOf(const std::string& path, std::string_view prefix) {
    std::string rest = path.substr(prefix.size());
    return rest.substr(0, rest.find('/'));
  }

  std::optional<Reply> route(const RecordedRequest& r) {
    std::string path = r.path.substr(0, r.path.find('?'));
    std::lock_guard<std::mutex> g(mu);
    const std::string pr = "/.well-known/oauth-protected-resource/";
    const std::string custom = "/meta/";
    bool root = path == "/.well-known/oauth-protected-resource" && !rootResource.empty();
    if ((str::HasPrefix(path, pr) && !headerOnlyMetadata) || str::HasPrefix(path, custom) || root) {
      std::string name = root ? rootResource : nameOf(path, str::HasPrefix(path, pr) ? pr : custom);
      std::string named = root && rootResource == "/" ? Base() : Resource(name);
      Reply rep = Body("{\"resource\":\"" + named + resourceSuffix +
                       "\",\"authorization_servers\":[\"" + Base() + "/as\"],\"scopes_supported\":[\"read\",\"write\"]}");
      rep.stallBeforeHead = stallMetadata.count(name) > 0;
      return rep;
    }
    if (path == serverMetadataAt) {
      std::string methods;
      for (const auto& m : authMethods) methods += (methods.empty() ? "\"" : ",\"") + m + "\"";
      std::string reg = registration ? ",\"registration_endpoint\":\"" + Base() + "/as/register\"" : "";
      std::string issuer = issuerOverride.empty() ? Base() + "/as" + issuerSuffix : issuerOverride;
      return Body("{\"issuer\":\"" + issuer + "\",\"authorization_endpoint\":\"" + Base() +
                  "/as/authorize?tenant=t1\",\"token_endpoint\":\"" + Base() + "/as/token\"" + reg +
                  ",\"code_challenge_methods_supported\":[\"plain\",\"S256\"],"
                  "\"token_endpoint_auth_methods_supported\":[" + methods + "]}");
    }
    if (path == "/as/register") {
      registrations++;
      return Body("{\"client_id\":\"dyn-client\"}");
    }
    if (path == "/as/authorize") {
      auto q = url::ParseQuery(r.path.substr(r.path.find('?') + 1));
      Reply rep;
      rep.status = 302;
      rep.headers.Set("Location", q["redirect_uri"][0] + "?code=code-1&state=" + url::QueryEscape(q["state"][0]));
      return rep;
    }
    if (path == "/as/token") {
      int n = ++tokenRequests;
      if (tokenStatus != 200) return ErrorReply(tokenStatus, "{\"error\":\"invalid_grant\"}");
      std::string body = "{\"access_token\":\"at-" + std::to_string(n) + "\",\"token_type\":\"" + tokenType +
                         "\",\"refresh_token\":\"rt-" + std::to_string(n) + "\"";
      if (!expiresIn.empty()) body += ",\"expires_in\":" + expiresIn;
      Reply rep = Body(body + "}");
      rep.stallBeforeHead = stallToken;
      return rep;
    }
    // The MCP endpoint: unauthorised, pointing at a metadata address of its
    // own.
    if (str::HasSuffix(path, "/mcp")) {
      Reply rep = ErrorReply(401, "");
      std::string name = path.substr(1, path.size() - 5);
      rep.headers.Set("WWW-Authenticate",
                      metadataHeader ? "Bearer realm=\"x\", RESOURCE_METADATA = \"" + Base() + custom + name + "\""
                                     : "Bearer realm=\"x\"");
      return rep;
    }
    return ErrorReply(404, "");
  }

  ModelServer server_;
};

}  // namespace norvel::fake

// Sign-in to MCP servers that require OAuth 2.1: discovery of the
// authorization server, dynamic client registration, the authorization-code
// flow with PKCE through a loopback redirect, token refresh, and one sealed
// credential file beside the master key.
//
//   auto m = mcpclient::NewOAuthManager(dataDir);
//   auto st = (*m)->Begin(ctx, {.URL = "https://mcp.example.com/mcp"});
//   open(st->AuthorizationURL);       // the user signs in; the loopback
//                                     // callback stores the tokens
//   auto token = (*m)->Token(ctx, url, "");
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "secrets/secrets.h"

namespace norvel::mcpclient {

struct OAuthInput {
  std::string URL;
  std::string ClientID;
  std::string ClientSecret;
  std::string Scope;
  int64_t RedirectPort = 0;
  NORVEL_JSON_FIELDS(json::Field("url", &OAuthInput::URL),
                     json::Field("clientId", &OAuthInput::ClientID, json::IfSet),
                     json::Field("clientSecret", &OAuthInput::ClientSecret, json::IfSet),
                     json::Field("scope", &OAuthInput::Scope, json::IfSet),
                     json::Field("redirectPort", &OAuthInput::RedirectPort, json::IfSet));
};
NORVEL_JSON_CODEC(OAuthInput);

struct OAuthStatus {
  std::string State;  // "authorizing", "connected", "expired", "needs_login"
  int64_t ExpiresAt = 0;
  std::string Error;
  std::string AuthorizationURL;
  bool operator==(const OAuthStatus&) const = default;
  NORVEL_JSON_FIELDS(json::Field("state", &OAuthStatus::State),
                     json::Field("expiresAt", &OAuthStatus::ExpiresAt, json::IfSet),
                     json::Field("error", &OAuthStatus::Error, json::IfSet),
                     json::Field("authorizationUrl", &OAuthStatus::AuthorizationURL, json::IfSet));
};
NORVEL_JSON_CODEC(OAuthStatus);

// The stored credentials of one resource.
struct oauthRecord {
  std::string Resource;
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenEndpoint;
  std::string TokenAuth;  // "none", "client_secret_basic", "client_secret_post"
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;  // Unix seconds; 0 = no expiry known
  bool operator==(const oauthRecord&) const = default;
  NORVEL_JSON_FIELDS(json::Field("resource", &oauthRecord::Resource),
                     json::Field("clientId", &oauthRecord::ClientID),
                     json::Field("clientSecret", &oauthRecord::ClientSecret, json::IfSet),
                     json::Field("tokenEndpoint", &oauthRecord::TokenEndpoint),
                     json::Field("tokenAuth", &oauthRecord::TokenAuth),
                     json::Field("accessToken", &oauthRecord::AccessToken),
                     json::Field("refreshToken", &oauthRecord::RefreshToken),
                     json::Field("expiresAt", &oauthRecord::ExpiresAt));
};
NORVEL_JSON_CODEC(oauthRecord);

// The URL rules of every address the manager contacts: parseable, with a
// host, no user information or fragment; https, or http on a loopback host.
Error oauthURL(std::string_view u);
// The normalised resource of an MCP server URL (the key of its records).
Result<std::string> resourceURL(std::string_view u);

class OAuthManager {
 public:
  ~OAuthManager();
  OAuthManager(const OAuthManager&) = delete;
  OAuthManager& operator=(const OAuthManager&) = delete;

  const std::string& CredentialPath() const { return path_; }
  std::string KeyPath() const;

  // Starts a sign-in; the status carries the address for the user's
  // browser.
  Result<OAuthStatus> Begin(const Context& ctx, const OAuthInput& in);
  Result<OAuthStatus> Status(std::string_view url);
  // A usable access token, refreshed when it expires within 30 seconds or
  // equals rejected; concurrent callers share one refresh per resource.
  Result<std::string> Token(const Context& ctx, std::string_view url, std::string_view rejected);
  Result<std::string> AccessToken(const Context& ctx, std::string_view url) {
    return Token(ctx, url, "");
  }
  // Stops a pending sign-in and forgets the stored credentials.
  Error Logout(std::string_view url);
  // Stops pending sign-ins and refreshes; records stay readable.
  void Close();

  // How long a sign-in waits for its callback (tests shorten it).
  void setAttemptLifetime(Duration d) {
    MutexLock g(mu_);
    lifetime_ = d;
  }

  struct Attempt;
  struct Refresh;
  class CallbackServer;

 private:
  friend Result<std::unique_ptr<OAuthManager>> NewOAuthManager(std::string_view dir);
  OAuthManager(secrets::Cipher c, std::string path) : cipher_(std::move(c)), path_(std::move(path)) {}

  struct Metadata;
  Result<Metadata> discover(const Context& ctx, const std::string& resource, std::string* scope);
  Error firstDocument(const Context& ctx, const std::vector<std::string>& locations, std::string* out);
  Error jsonRequest(const Context& ctx, const std::string& method, const std::string& u,
                    const std::string& body, const std::string& contentType, std::string* out);
  Error exchange(const Context& ctx, oauthRecord& rec, std::map<std::string, std::string> form);
  Error save() REQUIRES(mu_);
  void stopAttempt(Attempt& a) REQUIRES(mu_);
  void expire(const std::shared_ptr<Attempt>& a);
  void runRefresh(std::string resource, std::shared_ptr<Refresh> r, oauthRecord start);
  // A failed refresh: the resource shows "needs_login" with text.
  void noteNeedsLogin(const std::string& resource, std::string text) REQUIRES(mu_);
  struct Answer {
    int status;
    std::string body;
  };
  Answer callback(const std::shared_ptr<Attempt>& a, const std::string& method, const std::string& query);

  Mutex mu_;
  secrets::Cipher cipher_;
  std::string path_;
  std::map<std::string, oauthRecord> records_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Attempt>> attempts_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Refresh>> refreshes_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Duration lifetime_ GUARDED_BY(mu_) = Seconds(300);
  http::Client http_{[] {
    http::ClientOptions o;
    o.timeout = Seconds(20);
    return o;
  }()};
  TaskGroup tasks_;
};

// Loads the master key of dir and the credential file dir/"mcp-oauth.enc".
Result<std::unique_ptr<OAuthManager>> NewOAuthManager(std::string_view dir);

}  // namespace norvel::mcpclient

// The MCP sign-in store: OAuth credentials of MCP servers, sealed in one
// file beside the master key.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "secrets/secrets.h"

namespace norvel::mcpclient {

// The stored credentials of one server.
struct StoredToken {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;  // Unix ms; 0 = no expiry known
};

class OAuthManager {
 public:
  // Loads the master key of `dir` and the credential file dir/"mcp-oauth.enc"
  // when it exists.
  static Result<std::unique_ptr<OAuthManager>> New(std::string_view dir);

  // Stops pending sign-ins; later calls fail.
  void Close();
  // The master key file that seals the credential file.
  std::string KeyPath() const;
  // The credential file.
  const std::string& CredentialPath() const { return file_; }
  // The stored token of a server unless it equals `rejected` or expires
  // within 30 seconds.
  Result<std::string> Token(const Context& ctx, std::string_view url, std::string_view rejected);

 private:
  OAuthManager(std::string dir, secrets::Cipher c) : dir_(std::move(dir)), cipher_(std::move(c)) {}
  Error read();

  std::string dir_;
  std::string file_;
  secrets::Cipher cipher_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<std::string, StoredToken> tokens_ GUARDED_BY(mu_);
};

}  // namespace norvel::mcpclient

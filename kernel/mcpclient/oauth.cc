#include "mcpclient/oauth.h"

#include <fstream>
#include <sstream>

#include "base/json_record.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"

namespace norvel::mcpclient {

namespace {

constexpr std::string_view kCredentialFile = "mcp-oauth.enc";
constexpr std::string_view kSealedPrefix = "enc:v1:";

struct FileToken {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;
  NORVEL_JSON_FIELDS(json::Field("access_token", &FileToken::AccessToken),
                     json::Field("refresh_token", &FileToken::RefreshToken, json::IfSet),
                     json::Field("expires_at", &FileToken::ExpiresAt, json::IfSet));
};

struct CredentialFile {
  std::map<std::string, FileToken> Servers;
  NORVEL_JSON_FIELDS(json::Field("servers", &CredentialFile::Servers));
};

}  // namespace

Result<std::unique_ptr<OAuthManager>> OAuthManager::New(std::string_view dir) {
  NORVEL_ASSIGN_OR_RETURN(secrets::Cipher cipher, secrets::Load(dir));
  std::unique_ptr<OAuthManager> m(new OAuthManager(std::string(dir), std::move(cipher)));
  m->file_ = path::Join(dir, kCredentialFile);
  NORVEL_RETURN_IF_ERROR(m->read());
  return m;
}

Error OAuthManager::read() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return Error();  // no credentials yet
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text(str::TrimSpace(buf.str()));
  if (!str::HasPrefix(text, kSealedPrefix)) return Error::New("MCP OAuth credential file is not encrypted");
  NORVEL_ASSIGN_OR_RETURN(std::string plain, cipher_.Open(text));
  CredentialFile f;
  NORVEL_RETURN_IF_ERROR(json::Unmarshal(plain, f));
  MutexLock g(mu_);
  for (auto& [url, t] : f.Servers) {
    tokens_[url] = StoredToken{t.AccessToken, t.RefreshToken, t.ExpiresAt};
  }
  return Error();
}

void OAuthManager::Close() {
  MutexLock g(mu_);
  closed_ = true;
}

std::string OAuthManager::KeyPath() const { return path::Join(dir_, secrets::kKeyFile); }

Result<std::string> OAuthManager::Token(const Context&, std::string_view url, std::string_view rejected) {
  MutexLock g(mu_);
  if (closed_) return Error::New("MCP OAuth manager closed");
  auto it = tokens_.find(std::string(url));
  if (it == tokens_.end() || it->second.AccessToken.empty()) return Error::New("MCP OAuth login required");
  const StoredToken& t = it->second;
  bool expiring = t.ExpiresAt != 0 && t.ExpiresAt - timeutil::UnixMillis() < 30000;
  if (t.AccessToken == rejected || expiring) {
    return Error::New("MCP OAuth token unavailable; complete login");
  }
  return t.AccessToken;
}

}  // namespace norvel::mcpclient

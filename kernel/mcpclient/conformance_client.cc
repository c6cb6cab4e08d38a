// The MCP client under the protocol's conformance suite (client mode): the
// suite starts this program with the server's URL, and it signs in the way
// the application does (Begin, the browser's visit of the authorization
// address, the loopback callback), then connects with the token and lists
// the tools. Exits 0 when all of that worked. A client the suite says is
// registered already (MCP_CONFORMANCE_CONTEXT) is entered as a user would
// enter its id and secret.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/http.h"
#include "base/json.h"
#include "mcpclient/client.h"
#include "mcpclient/oauth.h"

using namespace norvel;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Stands in for the user's browser: the authorization server answers with
// a redirect to our loopback callback, which is then visited.
Error authorize(const std::string& authorizationURL) {
  http::Client c;
  auto first = c.Do(Context::Background(), http::NewRequest("GET", authorizationURL));
  if (!first.ok()) return first.error();
  std::string loc(first->headers.Get("Location"));
  if (loc.empty()) return Error::New("no redirect from the authorization endpoint: HTTP " + std::to_string(first->status));
  auto back = c.Do(Context::Background(), http::NewRequest("GET", loc));
  if (!back.ok()) return back.error();
  if (back->status != 200) return Error::New("the callback answered HTTP " + std::to_string(back->status));
  return Error();
}

// The pre-registered client of the scenario, if any.
mcpclient::OAuthInput input(const std::string& serverURL) {
  mcpclient::OAuthInput in{serverURL, "", "", "", 0};
  const char* context = std::getenv("MCP_CONFORMANCE_CONTEXT");
  if (context == nullptr) return in;
  auto doc = json::Document::ParseView(context);
  if (!doc.ok() || !doc->Root().IsObject()) return in;
  json::ValueRef id = doc->Root().Find("client_id"), secret = doc->Root().Find("client_secret");
  if (id.valid() && id.IsString()) in.ClientID = id.GetString();
  if (secret.valid() && secret.IsString()) in.ClientSecret = secret.GetString();
  return in;
}

int run(const std::string& serverURL, const std::string& dir) {
  auto m = mcpclient::NewOAuthManager(dir);
  if (!m.ok()) return fail("manager: " + m.error().Message());
  mcpclient::OAuthManager& manager = **m;

  auto begun = manager.Begin(Context::Background(), input(serverURL));
  if (!begun.ok()) return fail("begin: " + begun.error().Message());
  if (Error e = authorize(begun->AuthorizationURL)) return fail("authorize: " + e.Message());
  auto token = manager.Token(Context::Background(), serverURL, "");
  if (!token.ok()) return fail("token: " + token.error().Message());

  mcpclient::StartOptions o;
  o.URL = serverURL;
  o.AccessToken = [&](const Context& ctx, const std::string& rejected) {
    return manager.Token(ctx, serverURL, rejected);
  };
  auto c = mcpclient::Start(Context::Background(), o);
  if (!c.ok()) return fail("start: " + c.error().Message());
  std::printf("%zu tools\n", (*c)->Tools().size());
  (*c)->Close();
  manager.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: conformance_client <server url>");
  std::string tmpl = (std::filesystem::temp_directory_path() / "norvel-conformance-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail("no temporary directory");
  int rc = run(argv[argc - 1], tmpl);
  std::filesystem::remove_all(tmpl);
  return rc;
}

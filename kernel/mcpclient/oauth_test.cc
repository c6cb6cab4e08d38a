// The OAuth manager against a loopback authorization server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/task.h"
#include "base/url.h"
#include "mcpclient/oauth.h"
#include "sqlite/temp_dir.h"
#include "testing/fake_oauth.h"

namespace norvel::mcpclient {
namespace {

// Returns the raw bytes of the file. A path that cannot be opened gives an empty string instead of
// a failure, so callers need a check on the content, such as the prefix check on the sealed file.
std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses plain TEST because resourceURL is a free function and needs neither a manager nor a server.
TEST(OAuthURL, RulesAndNormalisation) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"http://localhost:8080/mcp", "http://localhost:8080/mcp", ""},
      {"http://[::1]:9/mcp", "http://[::1]:9/mcp", ""},
      {"http://127.0.0.7/mcp", "http://127.0.0.7/mcp", ""},
      {"HTTPS://MCP.Example.COM/", "https://mcp.example.com", ""},
      {"https://mcp.example.com/Path/", "https://mcp.example.com/Path/", ""},
      {"http://10.0.0.1/mcp", "", "OAuth requires HTTPS (HTTP is allowed only for loopback)"},
      {"http://localhost.evil.com/mcp", "", "OAuth requires HTTPS (HTTP is allowed only for loopback)"},
      {"https://user@mcp.example.com/", "", "Invalid OAuth URL"},
      {"https://mcp.example.com/#x", "", "Invalid OAuth URL"},
      {"mcp.example.com", "", "Invalid OAuth URL"},
      {"https://mcp.example.com/?a=1", "", "OAuth resource URL cannot contain a query"},
      {"https://mcp.example.com/?", "", "OAuth resource URL cannot contain a query"},
  };
  for (const auto& c : cases) {
    auto r = resourceURL(c.in);
    if (c.err.empty()) {
      // Must stop the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// credential directory and its own server counters. That is why tests can expect the first access
// token to be "at-1" and compare request counts with absolute numbers.
class OAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    auth.Start();
    auto m = NewOAuthManager(dir.path());
    // A fatal failure here skips the test body, so tests may use manager without a null check.
    // TearDown still runs, and resetting an empty pointer does nothing.
    ASSERT_TRUE(m.ok()) << m.error().Message();
    manager = std::move(*m);
  }
  void TearDown() override {
    // The order matters. Release lets go of requests that a test left stalled, then the manager is
    // destroyed while the server can still answer it, and only then does the server stop.
    auth.Release();
    manager.reset();
    auth.Stop();
  }
  // Signs in to a resource; the callback's status.
  int login(const std::string& name, OAuthInput in = {}) {
    // The URL is always overwritten, so callers leave it empty and set only the client fields.
    in.URL = auth.Resource(name);
    auto st = manager->Begin(Context::Background(), in);
    // EXPECT is used because ASSERT returns without a value and cannot compile in a function
    // returning int. Failures return 0 instead, which can never equal the 200 that callers compare
    // with.
    EXPECT_TRUE(st.ok()) << st.error().Message();
    if (!st.ok()) return 0;
    auto cb = auth.Authorize(st->AuthorizationURL);
    EXPECT_TRUE(cb.ok()) << cb.error().Message();
    return cb.ok() ? cb->status : 0;
  }

  // Members are destroyed in reverse order, so the directory outlives both the server and the
  // manager that keeps its file there.
  sqlite::TempDir dir;
  fake::OAuthServer auth;
  std::unique_ptr<OAuthManager> manager;
};

TEST_F(OAuth, SignInThroughTheLoopbackRedirect) {
  std::string res = auth.Resource("a");
  // The empty client ID makes the manager register itself with the server, which is where
  // "dyn-client" and the single registration checked below come from.
  auto st = manager->Begin(Context::Background(), OAuthInput{res, "", "", "", 0});
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->State, "authorizing");
  auto au = url::Parse(st->AuthorizationURL);
  ASSERT_TRUE(au);
  EXPECT_EQ(au->path, "/as/authorize");
  auto q = url::ParseQuery(au->rawQuery);
  EXPECT_EQ(q["tenant"][0], "t1");  // the endpoint's own parameters stay
  EXPECT_EQ(q["response_type"][0], "code");
  EXPECT_EQ(q["client_id"][0], "dyn-client");
  EXPECT_EQ(q["code_challenge_method"][0], "S256");
  EXPECT_EQ(q["resource"][0], res);
  // No scope was passed to Begin, so this value has to come from discovery.
  EXPECT_EQ(q["scope"][0], "read write");
  // An S256 challenge is a SHA-256 digest in base64url without padding: 32 bytes are 256 bits, and
  // at 6 bits per character that takes 43 characters.
  EXPECT_EQ(q["code_challenge"][0].size(), 43u);
  EXPECT_EQ(q["state"][0].size(), 43u);
  std::string redirect = q["redirect_uri"][0];
  EXPECT_TRUE(str::HasPrefix(redirect, "http://127.0.0.1:")) << redirect;
  EXPECT_TRUE(str::HasSuffix(redirect, "/oauth/callback"));
  // Parameter names are sorted.
  EXPECT_LT(au->rawQuery.find("client_id="), au->rawQuery.find("code_challenge="));
  // "tenant" came with the endpoint's address, yet it stands after "state": the endpoint's own
  // parameters are sorted in with the new ones, not left in front.
  EXPECT_LT(au->rawQuery.find("state="), au->rawQuery.find("tenant="));
  EXPECT_EQ(auth.registrations, 1);

  auto status = manager->Status(res);
  EXPECT_EQ(status->State, "authorizing");
  // Only Begin hands out the sign-in address; Status leaves it empty while the attempt is pending.
  EXPECT_EQ(status->AuthorizationURL, "");
  // A second Begin for the same resource is refused and does not replace the pending attempt, so
  // the address already given to the user stays valid.
  auto again = manager->Begin(Context::Background(), OAuthInput{res, "", "", "", 0});
  EXPECT_EQ(again.error().Message(), "OAuth login is already in progress");

  // A wrong state leaves the attempt waiting; other paths and methods are
  // refused.
  http::Client c;
  auto bad = c.Do(Context::Background(), http::NewRequest("GET", redirect + "?code=x&state=wrong"));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "Invalid OAuth state\n");
  auto post = c.Do(Context::Background(), http::NewRequest("POST", redirect, "x"));
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(manager->Status(res)->State, "authorizing");

  // Plays the browser's part: it follows the sign-in address and returns the answer of the
  // manager's loopback callback. That this succeeds also proves the two refused requests above did
  // not use up the attempt.
  auto cb = auth.Authorize(st->AuthorizationURL);
  ASSERT_TRUE(cb.ok()) << cb.error().Message();
  EXPECT_EQ(cb->status, 200);
  EXPECT_EQ(cb->body, "Connected. You can close this tab and return to Norvel.");
  EXPECT_EQ(cb->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  auto done = manager->Status(res);
  // No polling is needed, because the tokens are stored before the callback answers the browser.
  EXPECT_EQ(done->State, "connected");
  EXPECT_GT(done->ExpiresAt, 0);
  EXPECT_EQ(*manager->Token(Context::Background(), res, ""), "at-1");
  // The code exchange carried the verifier and the resource.
  auto ex = auth.TokenRequests();
  // Still one request after the Token call above: a token that is not about to expire is served
  // from the record without contacting the server.
  ASSERT_EQ(ex.size(), 1u);
  auto form = url::ParseQuery(ex[0].body);
  EXPECT_EQ(form["grant_type"][0], "authorization_code");
  EXPECT_EQ(form["code"][0], "code-1");
  EXPECT_EQ(form["resource"][0], res);
  EXPECT_EQ(form["client_id"][0], "dyn-client");
  EXPECT_EQ(form["code_verifier"][0].size(), 43u);
  // This client identifies itself by client_id in the form, not by a header.
  EXPECT_FALSE(ex[0].headers.Has("Authorization"));

  // The credentials are sealed, private, and read back by a new manager.
  std::string file = dir / "mcp-oauth.enc";
  struct stat sb;
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::string sealed = readAll(file);
  EXPECT_TRUE(str::HasPrefix(sealed, "enc:v1:"));
  EXPECT_FALSE(str::Contains(sealed, "at-1"));
  EXPECT_EQ(manager->KeyPath(), dir / "secret.key");
  // The first manager goes before the second opens the same directory, so the token read next can
  // come only from the file.
  manager.reset();
  auto reopened = NewOAuthManager(dir.path());
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(*(*reopened)->Token(Context::Background(), res, ""), "at-1");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that Logout
  // succeeded.
  EXPECT_FALSE((*reopened)->Logout(res));
  EXPECT_EQ((*reopened)->Status(res)->State, "needs_login");
  auto gone = (*reopened)->Token(Context::Background(), res, "");
  EXPECT_EQ(gone.error().Message(), "MCP OAuth login required");
}

TEST_F(OAuth, CallbackRefusals) {
  std::string res = auth.Resource("a");
  auto st = manager->Begin(Context::Background(), OAuthInput{res, "", "", "", 0});
  ASSERT_TRUE(st.ok());
  auto q = url::ParseQuery(url::Parse(st->AuthorizationURL)->rawQuery);
  std::string redirect = q["redirect_uri"][0], state = q["state"][0];
  http::Client c;
  // Unlike a wrong state, a refusal with the right state ends the attempt. The state was decoded
  // by ParseQuery and has to be escaped again for the new query.
  auto declined = c.Do(Context::Background(),
                       http::NewRequest("GET", redirect + "?error=access_denied&state=" + url::QueryEscape(state)));
  ASSERT_TRUE(declined.ok());
  EXPECT_EQ(declined->status, 400);
  EXPECT_EQ(declined->body, "OAuth authorization was declined\n");
  auto s = manager->Status(res);
  EXPECT_EQ(s->State, "needs_login");
  EXPECT_EQ(s->Error, "OAuth authorization was declined");

  // While one callback exchanges its code, a second one is refused.
  auth.Set([&] { auth.stallToken = true; });
  // Begin is accepted again at once, since the declined attempt no longer counts as in progress.
  auto st2 = manager->Begin(Context::Background(), OAuthInput{res, "", "", "", 0});
  ASSERT_TRUE(st2.ok()) << st2.error().Message();
  auto q2 = url::ParseQuery(url::Parse(st2->AuthorizationURL)->rawQuery);
  std::string cb = q2["redirect_uri"][0] + "?code=c&state=" + url::QueryEscape(q2["state"][0]);
  Result<http::Response> first = Error::New("not run");
  // Runs on its own task because the answer is held back until Release. Waiting for the token
  // request to reach the server ensures that this callback has claimed the attempt before the
  // second is sent; otherwise either of them could win.
  Task t = Spawn("callback", [&] { first = c.Do(Context::Background(), http::NewRequest("GET", cb)); });
  while (auth.tokenRequests == 0) std::this_thread::yield();
  EXPECT_EQ(manager->Status(res)->State, "authorizing");  // Status does not wait for the exchange
  // The same code and state are sent again, and the answer comes while the first exchange is still
  // stalled. An attempt is claimed once, so one code is not exchanged twice.
  auto second = c.Do(Context::Background(), http::NewRequest("GET", cb));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->status, 410);
  EXPECT_EQ(second->body, "OAuth attempt expired\n");
  auth.Release();
  // The task writes first, so it may be read only after the join.
  t.Join();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, 200);
}

TEST_F(OAuth, AttemptsExpire) {
  // Replaces the default of 300 seconds so that the test can wait for a real expiry.
  manager->setAttemptLifetime(Millis(100));
  std::string res = auth.Resource("a");
  auto st = manager->Begin(Context::Background(), OAuthInput{res, "", "", "", 0});
  ASSERT_TRUE(st.ok());
  // A generous limit for slow machines. If the attempt never expired, the loop would end here and
  // the state check below would fail instead of the test hanging.
  auto until = Clock::now() + Seconds(30);
  while (manager->Status(res)->State == "authorizing" && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto s = manager->Status(res);
  EXPECT_EQ(s->State, "needs_login");
  EXPECT_EQ(s->Error, "OAuth login timed out");
  auto late = auth.Authorize(st->AuthorizationURL);
  EXPECT_FALSE(late.ok());  // nothing listens any more
  // Back to the default, so the last sign-in cannot time out by itself. It shows that an expired
  // attempt does not block a new one for the same resource.
  manager->setAttemptLifetime(Seconds(300));
  EXPECT_EQ(login("a"), 200);
}

TEST_F(OAuth, DiscoveryRules) {
  // Each row changes one switch of the server or one input field. The issuer rows mark the limits
  // of the comparison: a trailing slash is tolerated, and so is an issuer that names just the
  // server's host, but another host or another path is a mismatch. The resource comparison is
  // stricter and refuses even a trailing slash.
  struct Case {
    const char* name;
    std::function<void(fake::OAuthServer&)> set;
    OAuthInput in;
    std::string err;
  } cases[] = {
      {"metadata only through the header", [](auto& a) { a.headerOnlyMetadata = true; }, {}, ""},
      {"issuer with a trailing slash", [](auto& a) { a.issuerSuffix = "/"; }, {}, ""},
      {"resource with a trailing slash", [](auto& a) { a.resourceSuffix = "/"; }, {},
       "OAuth resource metadata does not match the MCP resource"},
      {"issuer elsewhere", [](auto& a) { a.issuerSuffix = "/other"; }, {}, "OAuth issuer mismatch"},
      {"issuer naming the server's host", [](auto& a) { a.issuerOverride = a.Base(); }, {}, ""},
      {"issuer naming another host", [](auto& a) { a.issuerOverride = "http://127.0.0.2:8080"; }, {},
       "OAuth issuer mismatch"},
      {"issuer naming another path of the host", [](auto& a) { a.issuerOverride = a.Base() + "/bs"; }, {},
       "OAuth issuer mismatch"},
      {"no registration", [](auto& a) { a.registration = false; }, {},
       "This OAuth server requires a pre-registered client ID"},
      {"port too large", [](auto&) {}, OAuthInput{"", "", "", "", 70000}, "Invalid OAuth callback port"},
      {"port negative", [](auto&) {}, OAuthInput{"", "", "", "", -1}, "Invalid OAuth callback port"},
  };
  for (auto& c : cases) {
    {
      // Every switch is reset before the row sets its own, so no row inherits from the one before.
      // The lock covers both steps, and the row's lambda runs with it held.
      std::lock_guard<std::mutex> g(auth.mu);
      auth.headerOnlyMetadata = false;
      auth.issuerSuffix = auth.resourceSuffix = auth.issuerOverride = "";
      auth.registration = true;
      c.set(auth);
    }
    OAuthInput in = c.in;
    // The first letter of the row's name picks the resource: the "port" rows use "p", the others
    // "d". Renaming a row can therefore change which resource it signs in to.
    in.URL = auth.Resource(c.name[0] == 'p' ? "p" : "d");
    auto st = manager->Begin(Context::Background(), in);
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
      if (st.ok()) {
        // A successful Begin leaves an attempt pending. Without this Logout the next row for "d"
        // would get "OAuth login is already in progress".
        EXPECT_FALSE(manager->Logout(in.URL));
      }
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.err) << c.name;
      // A Begin that fails must not leave the resource shown as "authorizing".
      EXPECT_EQ(manager->Status(in.URL)->State, "needs_login") << c.name;
    }
  }
}

// Where the metadata is looked for: where the refusal points, else the
// resource's own well-known location and then the host's; for the
// authorization server its own metadata, then OpenID Connect discovery with
// the issuer's path inserted and appended.
TEST_F(OAuth, DiscoveryLocations) {
  const std::string asMeta = "/.well-known/oauth-authorization-server/as";
  struct Case {
    const char* name;
    // header tells whether the refusal points to the metadata, pathMetadata whether the resource's
    // own well-known location answers.
    bool header, pathMetadata;
    // root is what the host's well-known document names: "d" is this resource, "/" the host
    // itself, "x" another resource, and empty means there is no document. serverAt is the one path
    // that serves the authorization server's metadata; "/elsewhere" is a path the manager does not
    // try, so that row ends in 404.
    std::string root, serverAt;
    std::vector<std::string> asked;  // locations that must have been asked, in any order
    std::string err;
  } cases[] = {
      {"the refusal's pointer", true, true, "", asMeta, {"/meta/d", asMeta}, ""},
      {"the resource's own location", false, true, "d", asMeta, {"/.well-known/oauth-protected-resource/d/mcp"}, ""},
      {"the host's location", false, false, "d", asMeta,
       {"/.well-known/oauth-protected-resource/d/mcp", "/.well-known/oauth-protected-resource"}, ""},
      {"the host's location naming the host", false, false, "/", asMeta,
       {"/.well-known/oauth-protected-resource"}, ""},
      {"the host's location naming another resource", false, false, "x", asMeta,
       {"/.well-known/oauth-protected-resource"}, "OAuth resource metadata does not match the MCP resource"},
      {"no resource metadata", false, false, "", asMeta, {"/.well-known/oauth-protected-resource"},
       "OAuth endpoint returned HTTP 404"},
      {"OpenID Connect, path inserted", true, true, "", "/.well-known/openid-configuration/as",
       {asMeta, "/.well-known/openid-configuration/as"}, ""},
      {"OpenID Connect, path appended", true, true, "", "/as/.well-known/openid-configuration",
       {asMeta, "/.well-known/openid-configuration/as", "/as/.well-known/openid-configuration"}, ""},
      {"no server metadata", true, true, "", "/elsewhere", {"/as/.well-known/openid-configuration"},
       "OAuth endpoint returned HTTP 404"},
  };
  for (auto& c : cases) {
    // A new server per row starts the request counts at zero, which the exact counts below depend
    // on. The fixture's manager is shared by all rows.
    fake::OAuthServer a;
    a.Set([&] {
      a.metadataHeader = c.header;
      a.headerOnlyMetadata = !c.pathMetadata;
      a.rootResource = c.root;
      a.serverMetadataAt = c.serverAt;
    });
    a.Start();
    auto st = manager->Begin(Context::Background(), OAuthInput{a.Resource("d"), "", "", "", 0});
    if (c.err.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
      EXPECT_FALSE(manager->Logout(a.Resource("d")));
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.err) << c.name;
    }
    // Each listed location is asked exactly once, so a failed lookup moves on without a retry. The
    // list need not be complete.
    for (const auto& p : c.asked) EXPECT_EQ(a.Count(p), 1u) << c.name << ": " << p;
    if (c.header) {
      // With a pointer in the refusal, the resource's own location is not even tried.
      EXPECT_EQ(a.Count("/.well-known/oauth-protected-resource/d/mcp"), 0u) << c.name;
    }
    a.Stop();
  }
}

TEST_F(OAuth, TokenEndpointAuthentication) {
  struct Case {
    // The methods the server announces. With both on offer the secret is expected in the form, and
    // with an empty list in the Basic header. Without a secret the result is "none", whatever is
    // announced.
    std::vector<std::string> methods;
    std::string id, secret;
    std::string want;  // "post", "basic" or "none"
  } cases[] = {
      {{"client_secret_post", "client_secret_basic"}, "cid", "s p&c", "post"},
      {{"client_secret_basic"}, " cid ", "s p&c", "basic"},
      {{}, "cid", "s p&c", "basic"},
      {{"client_secret_post"}, "cid", "", "none"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auth.Set([&] { auth.authMethods = c.methods; });
    // A new resource per row (m0, m1, ...) keeps the stored credentials of the rows apart.
    std::string name = "m" + std::to_string(i++);
    ASSERT_EQ(login(name, OAuthInput{"", c.id, c.secret, "only", 0}), 200);
    auto req = auth.TokenRequests().back();
    auto form = url::ParseQuery(req.body);
    // One row passes " cid " with spaces, so this also checks that the client ID is trimmed.
    EXPECT_EQ(form["client_id"][0], "cid");
    std::string authz(req.headers.Get("Authorization"));
    if (c.want == "post") {
      EXPECT_EQ(form["client_secret"][0], c.secret);
      EXPECT_EQ(authz, "");
    } else if (c.want == "basic") {
      EXPECT_EQ(form.count("client_secret"), 0u);
      // ID and secret are form-encoded before they are joined and put into base64: in "s p&c" the
      // space becomes "+" and "&" becomes "%26", giving "cid:s+p%26c".
      EXPECT_EQ(authz, "Basic " + base64::StdEncode("cid:s+p%26c"));
    } else {
      EXPECT_EQ(form.count("client_secret"), 0u);
      EXPECT_EQ(authz, "");
    }
  }
  // Every row brought its own client ID, so dynamic registration was never used.
  EXPECT_EQ(auth.registrations, 0);
}

TEST_F(OAuth, RefreshesAreSharedAndOnlyWhenNeeded) {
  ASSERT_EQ(login("a"), 200);
  std::string res = auth.Resource("a");
  EXPECT_EQ(*manager->Token(Context::Background(), res, ""), "at-1");
  // The one request is the code exchange of the sign-in; the Token call added none.
  EXPECT_EQ(auth.tokenRequests, 1);
  // Ten callers that saw at-1 rejected share one refresh.
  std::vector<std::string> got(10);
  {
    std::vector<Task> tasks;
    for (int i = 0; i < 10; i++) {
      // Each task writes only its own element of got, so no lock is needed. The tasks are
      // destroyed at the end of the inner block, before got is read.
      tasks.push_back(Spawn("token", [&, i] {
        auto t = manager->Token(Context::Background(), res, "at-1");
        got[i] = t.ok() ? *t : t.error().Message();
      }));
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, "at-2");
  // One sign-in plus one refresh, whatever the timing: a caller arriving during the refresh joins
  // it, and one arriving later finds "at-2", which differs from the "at-1" it reports as rejected,
  // and gets it without a request.
  EXPECT_EQ(auth.tokenRequests, 2);
  auto form = url::ParseQuery(auth.TokenRequests().back().body);
  EXPECT_EQ(form["grant_type"][0], "refresh_token");
  EXPECT_EQ(form["refresh_token"][0], "rt-1");
  EXPECT_EQ(form["resource"][0], res);

  // A token without a lifetime is kept until it is rejected.
  auth.Set([&] { auth.expiresIn = ""; });
  EXPECT_EQ(*manager->Token(Context::Background(), res, "at-2"), "at-3");
  EXPECT_EQ(manager->Status(res)->ExpiresAt, 0);
  // An expiry of 0 means unknown and must not be compared with the clock, or each call would look
  // overdue and refresh. The unchanged count of 3 on the next line confirms that no request was
  // made.
  EXPECT_EQ(*manager->Token(Context::Background(), res, ""), "at-3");
  EXPECT_EQ(auth.tokenRequests, 3);

  // A refused refresh asks for a new sign-in.
  auth.Set([&] { auth.tokenStatus = 400; });
  auto refused = manager->Token(Context::Background(), res, "at-3");
  EXPECT_EQ(refused.error().Message(), "OAuth token endpoint returned HTTP 400; log in again");
  auto s = manager->Status(res);
  EXPECT_EQ(s->State, "needs_login");
  EXPECT_EQ(s->Error, "OAuth token endpoint returned HTTP 400; log in again");
  // After the refusal Token answers as it does when nobody has signed in, while Status keeps the
  // specific reason.
  EXPECT_EQ(manager->Token(Context::Background(), res, "").error().Message(), "MCP OAuth login required");
}

TEST_F(OAuth, TokenAnswersWhileAnotherSignInStalls) {
  ASSERT_EQ(login("b"), 200);
  {
    std::lock_guard<std::mutex> g(auth.mu);
    // Only the metadata of "a" is held back; "b" is already signed in and must stay usable.
    auth.stallMetadata.insert("a");
  }
  Result<OAuthStatus> a = Error::New("not run");
  Task t = Spawn("begin", [&] { a = manager->Begin(Context::Background(), OAuthInput{auth.Resource("a"), "", "", "", 0}); });
  // A's discovery is stuck in its metadata request.
  while (auth.Count("/meta/a") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The resource counts as authorizing from the start of discovery, before there is any address to
  // open.
  EXPECT_EQ(manager->Status(auth.Resource("a"))->State, "authorizing");
  auto start = Clock::now();
  // Fails if the manager keeps its mutex locked during a network request: this call would then
  // wait for the stalled discovery, which can end only at the client's 20 second timeout because
  // Release comes later. The limit of 5 seconds lies well below that.
  EXPECT_EQ(*manager->Token(Context::Background(), auth.Resource("b"), ""), "at-1");
  EXPECT_EQ(manager->Status(auth.Resource("b"))->State, "connected");
  EXPECT_LT(Clock::now() - start, Seconds(5));
  auth.Release();
  t.Join();
  EXPECT_TRUE(a.ok()) << a.error().Message();
}

TEST_F(OAuth, TokenAnswerChecks) {
  struct Case {
    // expiresIn is raw JSON text, so "\"x\"" sends a string where a number belongs. The last row
    // shows that the token type is compared without regard to case.
    std::string expiresIn, tokenType, err;
  } cases[] = {
      {"-5", "Bearer", "Invalid OAuth token lifetime"},
      {"60", "mac", "OAuth server did not return a Bearer token"},
      {"\"x\"", "Bearer", "Invalid OAuth token response"},
      {"60", "bearer", ""},
  };
  for (const auto& c : cases) {
    auth.Set([&] {
      auth.expiresIn = c.expiresIn;
      auth.tokenType = c.tokenType;
    });
    // All rows use one resource. This works because a failed exchange ends its attempt, leaving
    // the next Begin free to start.
    std::string res = auth.Resource("t");
    auto st = manager->Begin(Context::Background(), OAuthInput{res, "", "", "", 0});
    ASSERT_TRUE(st.ok());
    auto cb = auth.Authorize(st->AuthorizationURL);
    ASSERT_TRUE(cb.ok());
    auto s = manager->Status(res);
    if (c.err.empty()) {
      EXPECT_EQ(cb->status, 200);
      EXPECT_EQ(s->State, "connected");
    } else {
      EXPECT_EQ(cb->status, 400);
      // The browser sees one general text for every failure; the exact cause is available only
      // through Status.
      EXPECT_EQ(cb->body, "OAuth token exchange failed; return to Norvel\n");
      EXPECT_EQ(s->State, "needs_login");
      EXPECT_EQ(s->Error, c.err);
    }
  }
}

// Content without the sealed form must stop the manager from being created, not be read as plain
// JSON or treated as an empty store.
TEST(OAuthFile, PlainFileIsRefused) {
  sqlite::TempDir dir;
  sqlite::WriteFile(dir / "mcp-oauth.enc", "{\"https://x\":{}}");
  auto m = NewOAuthManager(dir.path());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "MCP OAuth credential file is not encrypted");
  // An existing but empty file is refused too. A missing file is different: the fixture creates
  // its manager in a directory that has none.
  sqlite::WriteFile(dir / "mcp-oauth.enc", "");
  EXPECT_FALSE(NewOAuthManager(dir.path()).ok());
}

}  // namespace
}  // namespace norvel::mcpclient

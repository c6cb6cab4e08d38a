// "diagnostics/network", "mcp/probe" and the MCP sign-in requests.
#include <arpa/inet.h>

#include <algorithm>

#include "base/http.h"
#include "base/strings.h"
#include "base/url.h"
#include "i18n/i18n.h"
#include "i18n/network.h"
#include "llm/catalog.h"
#include "llm/client.h"
#include "mcpclient/client.h"
#include "mcpclient/oauth.h"
#include "protocol/settings_records.h"
#include "providers/store.h"
#include "server/diagnostics.h"
#include "server/mobile_mcp.h"
#include "server/server.h"

namespace norvel::server {

namespace {

// A missing providerId leaves 0, which networkDiagnostics treats as no provider selected.
struct diagnosticsParams {
  int64_t ProviderID = 0;
  std::string Model;
  NORVEL_JSON_FIELDS(json::Field("providerId", &diagnosticsParams::ProviderID),
                     json::Field("model", &diagnosticsParams::Model));
};

struct diagnosticsResult {
  std::string Report;
  NORVEL_JSON_FIELDS(json::Field("report", &diagnosticsResult::Report));
};

// The largest catalog body accepted, 1048576 bytes.
constexpr size_t kCatalogLimit = 1 << 20;

}  // namespace

// Makes one catalog request and describes the outcome as text; failures are lines of the report,
// not errors. Configuration problems return early, before anything is sent. After that the lines
// follow the exchange: connection phases, HTTP status, catalog, model.
std::string probeNetwork(const Context& ctx, const std::string& key, const http::Client& client,
                         const protocol::ModelConfig& cfgIn) {
  protocol::ModelConfig cfg = cfgIn;
  std::string base(str::TrimSpace(cfg.BaseURL));
  auto u = url::Parse(base);
  // These profiles may be probed without a key; for others a blank key is a configuration failure.
  bool keyless = cfg.ServiceProfile == "ollama" || cfg.ServiceProfile == "lm-studio" || cfg.ServiceProfile == "local";
  // Trailing slashes are dropped for the suffix check only, so "/v1/models/" is caught like
  // "/v1/models". The base itself keeps them.
  std::string path = u ? u->path : "";
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!u || u->Hostname().empty() || (u->scheme != "http" && u->scheme != "https") || u->hasUserinfo ||
      u->forceQuery || !u->rawQuery.empty() || u->hasFragment || (str::TrimSpace(key).empty() && !keyless) ||
      str::HasSuffix(path, "/chat/completions") || str::HasSuffix(path, "/models")) {
    return "FAIL configuration: Invalid API base URL or missing key; no requests sent. Use an HTTP(S) API "
           "base without URL credentials, query, fragment or method suffix.";
  }
  cfg.BaseURL = base;
  auto [dctx, cancel] = WithTimeout(ctx, Seconds(10));
  // Releases the timeout on each of the returns that follow.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  // The early returns below discard these lines and report only their own failure.
  std::vector<std::string> lines = {"PASS configuration: Configured API base resolved.",
                                    "Scope: GET /models only; no generation request. Redirects are not followed."};
  auto mc = llm::ForModel(key, cfg);
  if (!mc.ok()) return "FAIL configuration: Invalid API protocol or endpoint; no requests sent.";
  auto req = llm::CatalogRequest(*mc);
  if (!req.ok()) return "FAIL configuration: Cannot construct a request; no requests sent.";
  // Following a redirect could carry the key to another endpoint; a 3xx status is reported
  // instead.
  req->followRedirects = false;
  // One byte above the limit lets an oversized body be told from one that just fits: 1048576 bytes
  // are accepted, 1048577 are refused further down.
  req->maxBodyBytes = kCatalogLimit + 1;
  TimePoint sent = Clock::now();
  auto resp = client.Do(dctx, *req);

  // The phases the exchange went through, as the transport saw them: a
  // phase that never happened (a cached connection, an IP address, a proxy
  // or plain HTTP) is not observed; a failure is never overwritten.
  enum State { kNone, kPass, kFail };
  State dns = kNone, tcp = kNone, tls = kNone;
  http::Timings t = resp.ok() ? resp->timings : http::Timings{};
  const http::TransportError* te = resp.ok() ? nullptr : resp.error().As<http::TransportError>();
  // A failed exchange has no response, so its timings come from the transport error. Any other
  // kind of error leaves them at zero, and the phases show as not observed.
  if (te) t = te->timings;
  bool ip = ipLiteral(u->Hostname());
  bool secure = u->scheme == "https";
  if (resp.ok() && !t.newConnection) {
    // A cached connection: nothing was looked up, connected or negotiated.
  } else {
    // A phase counts as passed when it took measurable time. The host must not be an IP literal
    // for DNS, and the scheme must be https for TLS.
    if (!ip && t.nameLookup > Duration::zero()) dns = kPass;
    if (t.connect > Duration::zero()) tcp = kPass;
    if (secure && t.tls > Duration::zero()) tls = kPass;
    // Runs after the passes so that the failed phase ends as FAIL even if it has a time. A TLS
    // failure typically shows DNS and TCP passed and TLS failed.
    if (te) {
      using P = http::TransportError::Phase;
      if (te->phase == P::Resolve) dns = kFail;
      if (te->phase == P::Connect) tcp = kFail;
      if (te->phase == P::TLS) tls = kFail;
    }
  }
  auto phase = [](State s, const char* name) {
    const char* word = s == kPass ? "PASS" : s == kFail ? "FAIL" : "NOT OBSERVED (cached connection, IP address, proxy or plain HTTP)";
    return std::string(word) + " " + name;
  };
  lines.push_back(phase(dns, "DNS"));
  lines.push_back(phase(tcp, "TCP / proxy connection"));
  lines.push_back(phase(tls, "TLS"));
  if (!resp.ok()) {
    // The context tells the probe's own time limit or a cancelled caller from a connection that
    // failed by itself.
    lines.push_back(dctx.Done() ? "FAIL HTTP: Request cancelled or timed out (10-second maximum)."
                                : "FAIL HTTP: Connection failed; check the failed phase, endpoint and proxy configuration.");
    return str::Join(lines, "\n");
  }
  int status = resp->status;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  lines.push_back(str::Sprintf("HTTP %d (%lld ms)", status, static_cast<long long>(ms)));
  if (status == 401 || status == 403) {
    lines.push_back("FAIL authentication: Provider rejected credentials or access.");
  } else if (status == 404 || status == 405) {
    lines.push_back("UNKNOWN catalog: /models is unavailable; check the API base. This does not prove generation is unavailable.");
  } else if (status >= 300 && status <= 399) {
    lines.push_back("FAIL redirect: Not followed, so credentials cannot be forwarded to a different endpoint.");
  } else if (status == 429) {
    lines.push_back("FAIL rate limit: Provider is reachable but limited this request.");
  } else if (status < 200 || status > 299) {
    lines.push_back("FAIL provider: Non-success HTTP response; response body omitted.");
  } else {
    // A cut or oversized body is handled like an undecodable one, so a partial list is not used to
    // say that a model is absent.
    auto names = resp->truncated || resp->body.size() > kCatalogLimit
                     ? Result<std::vector<std::string>>(Error::New("too large"))
                     : llm::DecodeCatalog(*mc, resp->body);
    if (!names.ok()) {
      lines.push_back("UNKNOWN catalog: Response is incomplete, too large or not a model list; body omitted.");
    } else {
      lines.push_back("PASS HTTP: Model catalog received.");
      // Without a configured model there is nothing to look up, and the report ends with the
      // catalog line. A missing model is UNKNOWN, not FAIL, as nothing was generated.
      if (!cfg.Model.empty()) {
        bool listed = std::find(names->begin(), names->end(), cfg.Model) != names->end();
        lines.push_back(listed ? "PASS model: Configured model appears in this catalog."
                               : "UNKNOWN model: Configured model is absent from the catalog; generation was not tested.");
      }
    }
  }
  return str::Join(lines, "\n");
}

namespace {

// Each problem on the way is answered with a normal reply whose report says what failed, so the
// caller has text to show.
Result<std::string> networkDiagnostics(Server& s, const Context& ctx, const protocol::Frame& f) {
  diagnosticsParams p;
  diagnosticsResult r;
  // Absent params count as undecoded. Unmarshal's Error is true on failure, hence the negation.
  bool decoded = !f.Params.empty() && !json::Unmarshal(f.Params.text, p);
  if (!decoded || p.ProviderID <= 0 || s.providerStore() == nullptr) {
    r.Report = "FAIL configuration: Select a configured model provider first; no requests sent.";
    return Reply(r);
  }
  protocol::ModelConfig cfg;
  cfg.ProviderID = p.ProviderID;
  cfg.Model = p.Model;
  // Only the provider and model are set above; the base URL and profile that probeNetwork reads
  // have to come from this call, which is why cfg is passed on afterwards.
  auto key = s.providerStore()->Resolve(ctx, cfg);
  if (!key.ok()) {
    r.Report = "FAIL configuration: Cannot resolve the configured provider and API key; no requests sent.";
    return Reply(r);
  }
  r.Report = probeNetwork(ctx, *key, http::Client(), cfg);
  return Reply(r);
}

// A probe's limit counts from its request's arrival: however long it waited
// for its turn, it is answered within it.
constexpr std::chrono::seconds kProbeLimit{20};

// The start failure's short text, then what happened when that is known:
// the probe's time ran out, or the network said why.
std::string probeFailure(const Error& err) {
  std::string text = mcpclient::StartupFailure(err);
  if (err.Is(DeadlineExceeded())) {
    return text + " · " + i18n::D("{seconds} 秒内没有得到回答", {"seconds", kProbeLimit.count()});
  }
  if (const auto* t = err.As<http::TransportError>(); t != nullptr && !t->host.empty()) {
    return text + " · " + i18n::ExplainNetworkFailure(err).Message();
  }
  return text;
}

// Probes of the same server share one answer.
std::string probedServer(const protocol::Frame& f) {
  // Params that do not decode give an empty key; mcpProbe decodes them again and returns the
  // error.
  protocol::MCPProbeParams p;
  if (DecodeParams(f, p)) return "";
  auto key = json::Marshal(p.Server);
  return key.ok() ? *key : "";
}

// Starts the server, lists its tools and closes it once the reply is out. A failed start is a
// normal reply with its text in Error; only undecodable params return an error.
Result<std::string> mcpProbe(Server& s, const Context& ctx, const protocol::Frame& f) {
  protocol::MCPProbeParams p;
  NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
  const TimePoint arrived = s.requestArrival();
  // Waiting eats into the limit: a probe that queued for 5 seconds has 15 left to start the
  // server.
  auto [pctx, cancel] = WithDeadline(ctx, arrived + kProbeLimit);
  protocol::MCPProbeResult r;
  if (Error late = pctx.Err()) {
    // Its time went in waiting: nothing is started.
    cancel();
    r.Error = probeFailure(late);
    // Counted from arrival, because no start took place; further down the duration covers the
    // start alone.
    r.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - arrived).count();
    return Reply(r);
  }
  mcpclient::StartOptions o;
  const protocol::MCPServerConfig& c = p.Server;
  if (c.OAuth) {
    std::string u = c.URL;
    // The URL is captured by value since the callback may outlive this block. The manager is
    // looked up on each call, as it may be gone by then.
    o.AccessToken = [&s, u](const Context& tc, const std::string& rejected) -> Result<std::string> {
      if (s.oauth() == nullptr) return Error::New("MCP OAuth manager closed");
      return s.oauth()->Token(tc, u, rejected);
    };
  }
  o.Command = c.Command;
  o.Args = c.Args;
  o.Env = c.Env;
  o.URL = c.URL;
  o.Headers = c.Headers;
  // The full limit, although less may remain; the deadline in pctx still ends the start on time.
  o.Timeout = kProbeLimit;
  TimePoint start = Clock::now();
  auto client = mcpclient::Start(pctx, o);
  // Taken before the result is checked, so a failed start reports its duration too.
  r.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (!client.ok()) {
    cancel();
    r.Error = probeFailure(client.error());
    return Reply(r);
  }
  r.OK = true;
  // The listing is shown: the connection's own secrets stay masked.
  r.Tools = listedTools((*client)->Tools(), c.URL, c.Headers);
  std::shared_ptr<mcpclient::Client> opened = *client;
  // Closing waits until after the reply, so a server slow to shut down does not delay the answer.
  // The callback holds its own reference to the client and cancels the context only after closing
  // it. The explicit capture of cancel is needed because it is a structured binding.
  s.afterReply([opened, cancel = cancel] {
    opened->Close();
    cancel();
  });
  return Reply(r);
}

struct disconnected {
  bool Disconnected = true;
  NORVEL_JSON_FIELDS(json::Field("disconnected", &disconnected::Disconnected));
};

// Builds one handler for three methods: 0 begins a sign-in, 1 logs out, and any other value reads
// the status. Failures come back as refusals, and an empty URL is refused before the manager is
// touched.
Handler oauthMethod(int which) {
  return [which](Server& s, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
    mcpclient::OAuthInput in;
    if (f.Params.empty() || json::Unmarshal(f.Params.text, in) || in.URL.empty()) {
      return Refusal("Invalid OAuth parameters");
    }
    mcpclient::OAuthManager* m = s.oauth();
    if (m == nullptr) return Refusal("MCP OAuth manager closed");
    if (which == 0) {
      auto st = m->Begin(ctx, in);
      if (!st.ok()) return Refusal(st.error().Message());
      return Reply(*st);
    }
    if (which == 1) {
      if (Error e = m->Logout(in.URL)) return Refusal(e.Message());
      return Reply(disconnected{});
    }
    auto st = m->Status(in.URL);
    if (!st.ok()) return Refusal(st.error().Message());
    return Reply(*st);
  };
}

}  // namespace

// The numbers given to oauthMethod must match its branches. Probes are shared by the key from
// probedServer, the whole encoded server config, so two configs that differ in one header are
// probed separately.
void registerMCPMethods(Server& s) {
  s.handle("diagnostics/network", networkDiagnostics);
  s.handle("mcp/probe", mcpProbe);
  s.shareAnswers("mcp/probe", probedServer);
  s.handle("mcp/oauth/login", oauthMethod(0));
  s.handle("mcp/oauth/logout", oauthMethod(1));
  s.handle("mcp/oauth/status", oauthMethod(2));
}

}  // namespace norvel::server

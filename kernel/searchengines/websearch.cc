/*
 * Sends a query to one of three web-search engines and brings their different answers into one
 * list of title, address and snippet. Search checks the input, bounds the limit and picks the
 * engine's function; that function builds the address and request, sends it through doRequest and
 * parses the body. doRequest holds the network rules: which addresses may be contacted, which
 * redirects are followed, and how long and how large an answer may be. The default hosts are the
 * state shared between calls that can be replaced at run time, and a mutex guards them.
 */
#include "searchengines/websearch.h"

#include <mutex>

#include "base/http.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "model/records.h"

namespace norvel::searchengines {

namespace {

// Set on the client and also on the context in doRequest, where it bounds the whole chain of
// redirects.
constexpr auto kSearchTimeout = std::chrono::seconds(20);
// Ten redirects are followed; if the eleventh request is answered by yet another one, the search
// fails.
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxErrorText = 500;

std::mutex endpointsMu;
// The caller must hold endpointsMu for as long as it uses the reference. The object is never
// freed, so no destructor runs on it at exit.
Endpoints& endpointsLocked() {
  static Endpoints* e = new Endpoints;
  return *e;
}

// ---- Answers of the engines --------------------------------------------------

struct tavilyResult {
  // searchTavily takes snippet when it is filled and falls back to content.
  std::string title, url, content, snippet;
  NORVEL_JSON_FIELDS(json::Field("title", &tavilyResult::title),
                     json::Field("url", &tavilyResult::url),
                     json::Field("content", &tavilyResult::content),
                     json::Field("snippet", &tavilyResult::snippet));
};
struct tavilyResponse {
  std::vector<tavilyResult> results;
  NORVEL_JSON_FIELDS(json::Field("results", &tavilyResponse::results));
};

struct serpResult {
  std::string title, link, snippet;
  NORVEL_JSON_FIELDS(json::Field("title", &serpResult::title),
                     json::Field("link", &serpResult::link),
                     json::Field("snippet", &serpResult::snippet));
};
struct serpResponse {
  std::vector<serpResult> organic_results;
  NORVEL_JSON_FIELDS(json::Field("organic_results", &serpResponse::organic_results));
};

struct iqsItem {
  // The last four are candidates for the one snippet shown; searchAliyunIQS sets their order.
  std::string title, link, snippet, mainText, markdownText, summary;
  NORVEL_JSON_FIELDS(json::Field("title", &iqsItem::title), json::Field("link", &iqsItem::link),
                     json::Field("snippet", &iqsItem::snippet),
                     json::Field("mainText", &iqsItem::mainText),
                     json::Field("markdownText", &iqsItem::markdownText),
                     json::Field("summary", &iqsItem::summary));
};
struct iqsResponse {
  std::vector<iqsItem> pageItems;
  NORVEL_JSON_FIELDS(json::Field("pageItems", &iqsResponse::pageItems));
};

// T needs JSON fields like the structs above. The engine name serves only to mark the error, as in
// "parse tavily response: ".
template <class T>
Result<T> parseAnswer(std::string_view engine, std::string_view body) {
  T out;
  if (Error e = json::Unmarshal(body, out)) {
    return Error::Wrap("parse " + std::string(engine) + " response: ", e);
  }
  return out;
}

// Every engine's hits pass through here, so trimming and the snippet limit are the same for all
// three.
SearchResult result(std::string_view title, std::string_view url, std::string_view snippet) {
  return SearchResult{std::string(str::TrimSpace(title)), std::string(str::TrimSpace(url)),
                      cleanSnippet(snippet)};
}

// ---- Sending -------------------------------------------------------------------

// The address as shown in texts: never its query, which may carry a key.
std::string shown(std::string_view raw) {
  auto u = url::Parse(raw);
  // Text that doesn't parse can't be stripped of its secret parts, so none of it is shown.
  if (!u) return "<invalid address>";
  u->rawQuery.clear();
  u->forceQuery = false;
  u->hasFragment = false;
  // User info may hold a password, so it is dropped along with the query.
  u->hasUserinfo = false;
  return u->String();
}

// Turns "POST" into "Post" for error texts. The arithmetic needs the first character to be an
// ASCII letter.
std::string methodName(std::string_view method) {
  std::string m = str::ToLowerASCII(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

Error transportError(const http::Request& req, const Error& cause) {
  return Error::Wrap(methodName(req.method) + " " + str::Quote(shown(req.url)) + ": ", cause);
}

// A redirect may move within the engine's own host (or from http to https
// there); a key in the body or the query never follows it anywhere else.
bool sameHost(const url::URL& from, const url::URL& to) {
  if (str::ToLowerASCII(from.Hostname()) != str::ToLowerASCII(to.Hostname())) return false;
  if (from.scheme == to.scheme) return url::EffectivePort(from) == url::EffectivePort(to);
  return from.scheme == "http" && to.scheme == "https" && from.port.empty() && to.port.empty();
}

// Sends the request, following redirects on the same host, and answers the
// body of a final answer below 400.
Result<std::string> doRequest(const Context& ctx, http::Request req) {
  // Built once and shared by all searches. Automatic redirects are off so that the loop below can
  // check each new address before anything is sent to it.
  static const http::Client client = [] {
    http::ClientOptions o;
    o.timeout = kSearchTimeout;
    o.followRedirects = false;
    return http::Client(o);
  }();
  // One deadline for all hops, so a chain of slow redirects can't take 20 seconds for each.
  auto [callCtx, cancel] = WithTimeout(ctx, kSearchTimeout);
  // Calls cancel on every way out of the function, including the early error returns.
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  for (int hop = 0;; hop++) {
    // Parsed again on each hop, so a redirect target must pass the same scheme and host checks as
    // the configured address.
    auto target = url::Parse(req.url);
    if (!target || target->Hostname().empty()) {
      return Error::New("invalid search engine address: " + shown(req.url));
    }
    // Keys travel in the clear only to this device or the local network.
    if (target->scheme != "https" &&
        !(target->scheme == "http" && model::ValidLocalModelEndpoint(target->Origin()))) {
      return Error::New(
          "search engine address must use https unless it is on this device or the local "
          "network: " +
          shown(req.url));
    }
    // One byte above the limit tells a body of exactly kMaxResponseBytes, which is accepted, from
    // a longer one.
    req.maxBodyBytes = kMaxResponseBytes + 1;
    auto resp = client.Do(callCtx, req);
    if (!resp.ok()) return transportError(req, resp.error());
    const int status = resp->status;
    std::string_view location = resp->headers.Get("Location");
    // A redirect status without a Location isn't followed; it is handled below like any other
    // answer under 400.
    if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        !location.empty()) {
      if (hop >= kMaxRedirects) {
        return transportError(req, Error::New("stopped after 10 redirects"));
      }
      // Location may be relative, so it is resolved against the address just requested.
      std::optional<url::URL> resolved = url::Resolve(*target, location);
      if (!resolved) return Error::New("invalid redirect location");
      url::URL next = std::move(*resolved);
      if (!sameHost(*target, next)) {
        return Error::New("search engine redirected to another host: " + shown(next.String()));
      }
      req.url = next.String();
      // 307 and 308 repeat the request unchanged. After the others a POST goes on as a GET without
      // body, so the Content-Type that described the body must go too. The remaining headers,
      // Authorization included, are kept, which is acceptable because the host is the same.
      if (status != 307 && status != 308 && req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.clear();
        req.headers.Del("Content-Type");
      }
      continue;
    }
    // Checked before the status, so an oversized error page is reported by its size and not
    // quoted.
    if (resp->truncated || resp->body.size() > kMaxResponseBytes) {
      return Error::New(
          str::Sprintf("search engine response exceeds %zu bytes", kMaxResponseBytes));
    }
    if (status < 400) return std::move(resp->body);
    std::string text(str::TrimSpace(resp->body));
    if (text.size() > kMaxErrorText) text = text.substr(0, kMaxErrorText) + "...";
    return Error::New(str::Sprintf("search engine returned HTTP %d: %s", status, text.c_str()));
  }
}

// Without authorization no such header is sent; searchTavily relies on this because its key is in
// the body.
Result<std::string> postJSON(const Context& ctx, const std::string& url, std::string body,
                             std::string_view authorization = "") {
  http::Request req = http::NewRequest("POST", url, std::move(body));
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  if (!authorization.empty()) req.headers.Set("Authorization", std::string(authorization));
  return doRequest(ctx, std::move(req));
}

Result<std::string> get(const Context& ctx, const std::string& url) {
  http::Request req = http::NewRequest("GET", url);
  req.headers.Set("Accept", "application/json");
  return doRequest(ctx, std::move(req));
}

// ---- The engines ---------------------------------------------------------------

Result<std::vector<SearchResult>> searchTavily(const Context& ctx,
                                               const model::SearchEngineConfig& row,
                                               std::string_view query, int64_t limit) {
  NORVEL_ASSIGN_OR_RETURN(std::string url,
                          endpointWithPath(row.BaseURL, DefaultEndpoint(kTavily), "search"));
  json::Writer w;
  w.BeginObject();
  // The key travels in the JSON body, so it doesn't appear in the address.
  w.Key("api_key").String(str::TrimSpace(row.APIKey));
  w.Key("query").String(query);
  w.Key("max_results").Int(limit);
  w.Key("search_depth").String("basic");
  w.Key("include_answer").Bool(false);
  w.EndObject();
  NORVEL_ASSIGN_OR_RETURN(std::string body, postJSON(ctx, url, w.Take()));
  NORVEL_ASSIGN_OR_RETURN(tavilyResponse answer, parseAnswer<tavilyResponse>("tavily", body));
  std::vector<SearchResult> out;
  for (const tavilyResult& r : answer.results) {
    // A hit with snippet "s" and content "c" shows "s"; with an empty snippet it shows "c".
    out.push_back(result(r.title, r.url, r.snippet.empty() ? r.content : r.snippet));
  }
  return out;
}

Result<std::vector<SearchResult>> searchSerpAPI(const Context& ctx,
                                                const model::SearchEngineConfig& row,
                                                std::string_view query, int64_t limit) {
  NORVEL_ASSIGN_OR_RETURN(std::string endpoint,
                          endpointWithPath(row.BaseURL, DefaultEndpoint(kSerpAPI), "search.json"));
  // value() relies on endpointWithPath having returned an address that it parsed itself.
  url::URL u = url::Parse(endpoint).value();
  url::Values q = url::ParseQuery(u.rawQuery);
  // Query parameters in the configured address are kept. One ending in ?engine=bing keeps that
  // engine, and google is filled in only when the parameter is missing or empty.
  auto engine = q.find("engine");
  if (engine == q.end() || engine->second.empty() || engine->second.front().empty()) {
    q["engine"] = {"google"};
  }
  // These three replace parameters of the same name in the configured address, so the stored key
  // and the bounded limit win.
  q["q"] = {std::string(query)};
  q["api_key"] = {std::string(str::TrimSpace(row.APIKey))};
  q["num"] = {std::to_string(limit)};
  u.rawQuery = url::EncodeQuery(q);
  u.forceQuery = false;
  NORVEL_ASSIGN_OR_RETURN(std::string body, get(ctx, u.String()));
  NORVEL_ASSIGN_OR_RETURN(serpResponse answer, parseAnswer<serpResponse>("serpapi", body));
  std::vector<SearchResult> out;
  for (const serpResult& r : answer.organic_results) {
    out.push_back(result(r.title, r.link, r.snippet));
  }
  return out;
}

Result<std::vector<SearchResult>> searchAliyunIQS(const Context& ctx,
                                                  const model::SearchEngineConfig& row,
                                                  std::string_view query, int64_t limit) {
  NORVEL_ASSIGN_OR_RETURN(std::string url, aliyunIQSEndpoint(row.BaseURL));
  json::Writer w;
  w.BeginObject();
  w.Key("query").String(query);
  w.Key("engineType").String("LiteAdvanced");
  w.Key("contents").BeginObject();
  // Asks for the main text because it can stand in for an empty snippet below. The Markdown text
  // and summary are not requested, but are still used if the answer has them.
  w.Key("mainText").Bool(true);
  w.Key("markdownText").Bool(false);
  w.Key("summary").Bool(false);
  w.Key("rerankScore").Bool(true);
  w.EndObject();
  w.Key("advancedParams").BeginObject();
  w.Key("numResults").Int(limit);
  w.EndObject();
  w.EndObject();
  NORVEL_ASSIGN_OR_RETURN(std::string body,
                          postJSON(ctx, url, w.Take(), aliyunAuthorization(row.APIKey)));
  NORVEL_ASSIGN_OR_RETURN(iqsResponse answer, parseAnswer<iqsResponse>("aliyun iqs", body));
  std::vector<SearchResult> out;
  for (const iqsItem& item : answer.pageItems) {
    std::string_view snippet = item.snippet;
    // Takes the first text that isn't empty, in the order snippet, summary, mainText,
    // markdownText. The view points into item, which outlives the call to result that copies it.
    for (const std::string* s : {&item.summary, &item.mainText, &item.markdownText}) {
      if (!snippet.empty()) break;
      snippet = *s;
    }
    out.push_back(result(item.title, item.link, snippet));
  }
  return out;
}

// Parses an endpoint that must name a scheme and a host.
std::optional<url::URL> absolute(std::string_view raw) {
  // A bare "example.com/x" has no scheme and is refused, as is an address without a host.
  auto u = url::Parse(raw);
  if (!u || u->scheme.empty() || u->Hostname().empty()) return std::nullopt;
  return u;
}

}  // namespace

// Returns a copy made under the lock, so callers can read it without holding the mutex.
Endpoints CurrentEndpoints() {
  std::lock_guard<std::mutex> g(endpointsMu);
  return endpointsLocked();
}

// Replaces all the hosts in one step, so a reader sees either the old set or the new one. A search
// that has already built its address isn't affected.
void SetEndpoints(Endpoints e) {
  std::lock_guard<std::mutex> g(endpointsMu);
  endpointsLocked() = std::move(e);
}

// The hosts can be replaced through SetEndpoints, but the scheme and paths are fixed here.
std::string DefaultEndpoint(std::string_view type) {
  Endpoints e = CurrentEndpoints();
  if (type == kTavily) return "https://" + e.tavilyHost + "/search";
  if (type == kSerpAPI) return "https://" + e.serpAPIHost + "/search.json";
  if (type == kAliyunIQS) return "https://" + e.aliyunIQSHost + "/search/unified";
  return "";
}

Result<std::string> endpointWithPath(std::string_view baseURL, std::string_view defaultURL,
                                     std::string_view suffix) {
  std::string_view raw = str::TrimSpace(baseURL);
  if (raw.empty()) raw = defaultURL;
  auto u = absolute(raw);
  if (!u) return Error::New("invalid search engine base_url: " + std::string(baseURL));
  std::string_view p = u->path;
  while (str::HasSuffix(p, "/")) p.remove_suffix(1);
  if (p.empty()) {
    u->path = "/" + std::string(suffix);
  } else if (str::HasSuffix(p, suffix)) {
    // p is a view into u->path, so a separate string is built before the path is overwritten.
    u->path = std::string(p);
  } else {
    u->path = std::string(p) + "/" + std::string(suffix);
  }
  return u->String();
}

// Unlike endpointWithPath this adds no path: a configured address is used as given apart from
// trimming, so it must already be complete. raw is a string and not a view because DefaultEndpoint
// returns a temporary.
Result<std::string> aliyunIQSEndpoint(std::string_view baseURL) {
  std::string raw(str::TrimSpace(baseURL));
  if (raw.empty()) raw = DefaultEndpoint(kAliyunIQS);
  if (!absolute(raw)) return Error::New("invalid aliyun iqs base_url: " + std::string(baseURL));
  return raw;
}

// Accepts keys saved with or without the scheme word: "abc" becomes "Bearer abc", and "bearer abc"
// is sent as it is.
std::string aliyunAuthorization(std::string_view key) {
  std::string_view k = str::TrimSpace(key);
  if (k.size() >= 7 && str::EqualFoldASCII(k.substr(0, 7), "bearer ")) return std::string(k);
  return "Bearer " + std::string(k);
}

// Counts characters and not bytes, so Chinese text isn't cut in the middle of a character. The
// marker comes on top of the limit.
std::string cleanSnippet(std::string_view text) {
  std::string_view t = str::TrimSpace(text);
  if (utf8::RuneCount(t) <= kMaxSnippetRunes) return std::string(t);
  return std::string(utf8::PrefixRunes(t, kMaxSnippetRunes)) + "...[truncated]";
}

Result<SearchResponse> Search(const Context& ctx,
                              const std::optional<model::SearchEngineConfig>& row,
                              std::string_view query, int64_t limit) {
  std::string q(str::TrimSpace(query));
  // The query is checked before the engine, so a blank one gives the same error whether or not an
  // engine is active.
  if (q.empty()) return Error::New("query is required");
  if (!row || !row->Enabled) return Error::New("web_search is not enabled");
  if (str::TrimSpace(row->APIKey).empty()) {
    return Error::New("web_search api_key is not configured");
  }
  // Zero or a negative limit becomes 5 and anything above 10 becomes 10, so 50 is sent as 10 and 3
  // stays 3.
  if (limit <= 0) limit = 5;
  if (limit > 10) limit = 10;
  // Starts out as the error, which stands if none of the branches below matches the stored
  // provider.
  Result<std::vector<SearchResult>> results =
      Error::New("unsupported search engine provider: " + row->Provider);
  if (row->Provider == kTavily) {
    results = searchTavily(ctx, *row, q, limit);
  } else if (row->Provider == kSerpAPI) {
    results = searchSerpAPI(ctx, *row, q, limit);
  } else if (row->Provider == kAliyunIQS) {
    results = searchAliyunIQS(ctx, *row, q, limit);
  }
  if (!results.ok()) return results.error();
  // q can be moved only now, because the engine functions were working on a view of it.
  return SearchResponse{std::move(q), row->Provider, std::move(results).value()};
}

// The codecs of the records of websearch.h.
NORVEL_JSON_CODEC_DEFINE(SearchResponse);
// SearchTool decodes its arguments with this codec and encodes its answer with the one above.
NORVEL_JSON_CODEC_DEFINE(Args);

}  // namespace norvel::searchengines

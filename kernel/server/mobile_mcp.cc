// "mobile/mcp/test|save|toggle|delete" and "mobile/mcp/catalog".
#include "server/mobile_mcp.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "appdb/store.h"
#include "base/http.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "i18n/network.h"
#include "mcpclient/client.h"
#include "protocol/settings_records.h"
#include "server/server.h"

namespace norvel::server {

namespace {

// A connection is one plugin configuration row, found by this plugin name, the connection's own ID
// and the key below. Changing either constant would orphan the rows already saved.
constexpr std::string_view kPlugin = "mobile-mcp";
constexpr std::string_view kKey = "connection";
// 4 << 20 is 4194304 bytes, or 4 MiB.
constexpr size_t kMaxCatalogBody = 4 << 20;

// Guards the value behind settings(). Readers get a copy through CurrentMarketSettings, so the
// lock isn't held during a network request.
std::mutex settingsMu;
MarketSettings& settings() {
  static MarketSettings s;
  return s;
}

// The IDs are 1 to 80 characters long and double as the connection ID of the database row. The
// pattern is compiled once, on first use.
const RE2& idPattern() {
  static const RE2 re("^[A-Za-z0-9_-]{1,80}$");
  return re;
}
// Two parts around a single slash, with an optional leading "@", as in "@demo/notes-1". Neither
// part may start with a dot or a hyphen, so "../x" doesn't match; that matters because a matching
// ID is put into a URL path unescaped.
const RE2& serverIDPattern() {
  static const RE2 re("^@?[A-Za-z0-9_][A-Za-z0-9_.-]*/[A-Za-z0-9_][A-Za-z0-9_.-]*$");
  return re;
}

bool placeholders(std::string_view s) { return s.find_first_of("{}<>") != std::string_view::npos; }

// The characters that HTTP allows in a header name; space, colon and non-ASCII bytes are not among
// them.
bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// First letter and every letter after "-" upper case, the others lower.
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  // For example, "x-API-key" becomes "X-Api-Key". With one spelling per name, duplicates and the
  // managed names can be found by plain comparison.
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Error invalidParams() { return Error::New("Invalid MCP connection parameters"); }

// One set of params serves four methods: delete reads just the ID, toggle the ID and Enabled, and
// test and save the rest. Enabled has no effect on a save, which stores the connection as enabled.
struct connectionParams {
  std::string ID;
  std::string URL;
  std::map<std::string, std::string> Headers;
  bool Enabled = false;
  bool KeepSaved = false;
  NORVEL_JSON_FIELDS(json::Field("id", &connectionParams::ID), json::Field("url", &connectionParams::URL),
                     json::Field("headers", &connectionParams::Headers),
                     json::Field("enabled", &connectionParams::Enabled),
                     json::Field("keepSaved", &connectionParams::KeepSaved));
};

// Tools is the filtered list from listedTools. Revision is the wall clock in microseconds when the
// reply is made, and it isn't stored with the connection.
struct connectionResult {
  std::vector<protocol::MCPToolInfo> Tools;
  int64_t Revision = 0;
  NORVEL_JSON_FIELDS(json::Field("tools", &connectionResult::Tools),
                     json::Field("revision", &connectionResult::Revision));
};

// Writes the whole connection as one JSON value. The row is secret because the headers may hold
// credentials. Callers hold mobileConfigMu.
Error saveMobileMCP(const Context& ctx, appdb::ApplicationStore& db, const mobileMCPConnection& c) {
  NORVEL_ASSIGN_OR_RETURN(std::string value, json::Marshal(c));
  model::PluginConfig row;
  row.PluginUUID = std::string(kPlugin);
  row.ConnectionID = c.ID;
  row.Key = std::string(kKey);
  row.Secret = true;
  row.Value = std::move(value);
  return db.SetPluginConfig(ctx, row);
}

// --- catalogs -------------------------------------------------------------------------------

struct marketHeader {
  std::string Name;
  std::string Description;
  bool IsRequired = false;
  NORVEL_JSON_FIELDS(json::Field("name", &marketHeader::Name),
                     json::Field("description", &marketHeader::Description, json::IfSet),
                     json::Field("isRequired", &marketHeader::IsRequired));
};

// Restriction tells how far the entry can be used: empty means that it connects as it stands,
// "setup" that the user has to supply something first, and "unsupported" that no Streamable HTTP
// connection is on offer. URL may be empty in the last two cases.
struct marketEntry {
  std::vector<marketHeader> Headers;
  std::string ID;
  std::string Title;
  std::string Description;
  std::string URL;
  std::string PageURL;
  std::string Restriction;
  NORVEL_JSON_FIELDS(json::Field("headers", &marketEntry::Headers, json::IfSet), json::Field("id", &marketEntry::ID),
                     json::Field("title", &marketEntry::Title), json::Field("description", &marketEntry::Description),
                     json::Field("url", &marketEntry::URL, json::IfSet),
                     json::Field("pageUrl", &marketEntry::PageURL, json::IfSet),
                     json::Field("restriction", &marketEntry::Restriction, json::IfSet));
};

// An empty Next means that there are no more pages, and the field is then left out of the JSON.
struct marketPage {
  std::vector<marketEntry> Entries;
  std::string Next;
  NORVEL_JSON_FIELDS(json::Field("entries", &marketPage::Entries), json::Field("next", &marketPage::Next, json::IfSet));
};

// The registry source uses Query and Cursor. The modelscope source uses Language too, and a
// non-empty ID makes it answer with one entry instead of a page.
struct catalogParams {
  std::string Source;
  std::string Query;
  std::string Cursor;
  std::string ID;
  std::string Language;
  NORVEL_JSON_FIELDS(json::Field("Source", &catalogParams::Source), json::Field("Query", &catalogParams::Query),
                     json::Field("Cursor", &catalogParams::Cursor), json::Field("ID", &catalogParams::ID),
                     json::Field("Language", &catalogParams::Language));
};

struct registryRemote {
  std::string Type;
  std::string URL;
  std::vector<marketHeader> Headers;
  NORVEL_JSON_FIELDS(json::Field("Type", &registryRemote::Type), json::Field("URL", &registryRemote::URL),
                     json::Field("Headers", &registryRemote::Headers));
};
struct registryServer {
  std::string Name, Title, Description, WebsiteURL;
  std::vector<registryRemote> Remotes;
  NORVEL_JSON_FIELDS(json::Field("Name", &registryServer::Name), json::Field("Title", &registryServer::Title),
                     json::Field("Description", &registryServer::Description),
                     json::Field("WebsiteURL", &registryServer::WebsiteURL),
                     json::Field("Remotes", &registryServer::Remotes));
};
struct registryStatus {
  std::string Status;
  NORVEL_JSON_FIELDS(json::Field("Status", &registryStatus::Status));
};
struct registryItem {
  registryServer Server;
  std::map<std::string, registryStatus> Meta;
  NORVEL_JSON_FIELDS(json::Field("Server", &registryItem::Server), json::Field("_meta", &registryItem::Meta));
};
struct registryMetadata {
  std::string NextCursor;
  NORVEL_JSON_FIELDS(json::Field("NextCursor", &registryMetadata::NextCursor));
};
struct registryAnswer {
  std::vector<registryItem> Servers;
  registryMetadata Metadata;
  NORVEL_JSON_FIELDS(json::Field("Servers", &registryAnswer::Servers),
                     json::Field("Metadata", &registryAnswer::Metadata));
};

// The registry's record of its own review of a server.
constexpr const char* kOfficialMeta = "io.modelcontextprotocol.registry/official";

struct msLocale {
  std::string Name, Description;
  NORVEL_JSON_FIELDS(json::Field("name", &msLocale::Name), json::Field("description", &msLocale::Description));
};
// The header values stay raw JSON because just their names and number are used, so a value of any
// type can be decoded.
struct msServer {
  std::string Type, URL;
  std::map<std::string, json::Raw> Headers;
  NORVEL_JSON_FIELDS(json::Field("type", &msServer::Type), json::Field("url", &msServer::URL),
                     json::Field("headers", &msServer::Headers));
};
// Parameters are values the user would have to fill in; a config that has any is not ready to
// connect. Names starting with "header_" stand for HTTP headers.
struct msConfig {
  std::string Transport;
  std::map<std::string, json::Raw> Parameters;
  std::map<std::string, msServer> MCPServers;
  NORVEL_JSON_FIELDS(json::Field("transport", &msConfig::Transport),
                     json::Field("parameters", &msConfig::Parameters),
                     json::Field("mcpServers", &msConfig::MCPServers));
};
struct modelScopeEntry {
  std::string ID, Name, Description;
  std::map<std::string, msLocale> Locales;
  std::vector<msConfig> ServerConfig;
  NORVEL_JSON_FIELDS(json::Field("id", &modelScopeEntry::ID), json::Field("name", &modelScopeEntry::Name),
                     json::Field("description", &modelScopeEntry::Description),
                     json::Field("locales", &modelScopeEntry::Locales),
                     json::Field("server_config", &modelScopeEntry::ServerConfig));
};
struct msList {
  std::vector<modelScopeEntry> List;
  int64_t TotalCount = 0;
  NORVEL_JSON_FIELDS(json::Field("mcp_server_list", &msList::List), json::Field("total_count", &msList::TotalCount));
};
struct msPageAnswer {
  bool Success = false;
  msList Data;
  NORVEL_JSON_FIELDS(json::Field("success", &msPageAnswer::Success), json::Field("data", &msPageAnswer::Data));
};
struct msDetailAnswer {
  modelScopeEntry Data;
  NORVEL_JSON_FIELDS(json::Field("data", &msDetailAnswer::Data));
};

// Sends one catalog request and decodes the JSON answer into out. Any status other than 200 is an
// error, and each request has 12 seconds. A non-empty body is sent as JSON.
template <class T>
Error readMarket(const Context& ctx, const std::string& method, const std::string& u, const std::string& body,
                 T& out) {
  http::ClientOptions o;
  o.timeout = Seconds(12);
  http::Request req = http::NewRequest(method, u, body);
  req.headers.Set("Accept", "application/json");
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  // Reading one byte past the limit tells a body of exactly 4194304 bytes, which is accepted, from
  // a longer one, which is refused rather than parsed after being cut off.
  req.maxBodyBytes = kMaxCatalogBody + 1;
  auto resp = http::Client(o).Do(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return Error::New(str::Sprintf("HTTP %d", resp->status));
  if (resp->truncated || resp->body.size() > kMaxCatalogBody) return Error::New("catalog response is too large");
  return json::Unmarshal(resp->body, out);
}

// Catalogs write the transport both as "streamable_http" and "streamable-http"; the copy is
// normalized so that both match.
bool streamable(std::string transport) {
  std::replace(transport.begin(), transport.end(), '_', '-');
  return transport == "streamable-http";
}

Result<marketPage> registryPage(const Context& ctx, const catalogParams& p) {
  // One copy serves the whole call, so that the API address and the documentation settings belong
  // together even if they are changed meanwhile.
  MarketSettings ms = CurrentMarketSettings();
  url::Values q;
  if (!p.Cursor.empty()) q["cursor"] = {p.Cursor};
  q["limit"] = {"20"};
  if (!p.Query.empty()) q["search"] = {p.Query};
  q["version"] = {"latest"};
  registryAnswer a;
  NORVEL_RETURN_IF_ERROR(readMarket(ctx, "GET", ms.registryAPI + "/v0.1/servers?" + url::EncodeQuery(q), "", a));
  marketPage page;
  for (const auto& item : a.Servers) {
    // Servers without the official record, without a name or with a status other than "active" are
    // dropped, so a page may hold fewer than the 20 entries asked for.
    auto st = item.Meta.find(kOfficialMeta);
    if (st == item.Meta.end() || st->second.Status != "active" || item.Server.Name.empty()) continue;
    const registryServer& s = item.Server;
    marketEntry e;
    e.ID = s.Name;
    e.Title = s.Title.empty() ? s.Name : s.Title;
    e.Description = s.Description;
    // Starts as the worst case and improves in the loop below. A streamable-http remote raises it
    // to "setup", and one with an acceptable address and no required header clears it.
    e.Restriction = "unsupported";
    // A website address that marketHTTPS refuses becomes empty and is then left out of the answer.
    // The documentation server gets its configured page instead.
    e.PageURL = s.Name == ms.docsServer ? ms.docsPage : marketHTTPS(s.WebsiteURL);
    for (const auto& r : s.Remotes) {
      if (r.Type != "streamable-http") continue;
      std::string addr = marketHTTPS(r.URL);
      e.Restriction = "setup";
      // Remembers the first acceptable address as a fallback, together with its own headers. If
      // remote 1 requires a header and remote 2 doesn't, this keeps remote 1 until the branch
      // below replaces both values with those of remote 2.
      if (e.URL.empty() && !addr.empty()) {
        e.URL = addr;
        e.Headers = r.Headers;
      }
      bool required = std::any_of(r.Headers.begin(), r.Headers.end(), [](const marketHeader& h) { return h.IsRequired; });
      if (!addr.empty() && !required) {
        e.URL = addr;
        e.Headers = r.Headers;
        e.Restriction.clear();
        break;
      }
    }
    page.Entries.push_back(std::move(e));
  }
  page.Next = a.Metadata.NextCursor;
  return page;
}

// Builds the part of an entry that the list and the detail answer share; the connection fields are
// left for modelScopeDetail. A translation is used when it has a name, and its description comes
// along so that both texts are in one language.
marketEntry msEntry(const modelScopeEntry& m, const std::string& language) {
  marketEntry e;
  e.ID = m.ID;
  e.Title = m.Name;
  e.Description = m.Description;
  if (auto it = m.Locales.find(language); it != m.Locales.end() && !it->second.Name.empty()) {
    e.Title = it->second.Name;
    e.Description = it->second.Description;
  }
  if (e.Title.empty()) e.Title = m.ID;
  if (RE2::FullMatch(m.ID, serverIDPattern())) e.PageURL = CurrentMarketSettings().modelScopeWeb + "/mcp/servers/" + m.ID;
  return e;
}

Result<marketPage> modelScopePage(const Context& ctx, const catalogParams& p) {
  int64_t page = 1;
  if (!p.Cursor.empty()) {
    auto n = str::ParseInt(p.Cursor);
    // A cursor that isn't a number becomes page 0 and so falls into the range check below.
    page = n ? *n : 0;
  }
  // Five pages of 20 entries make 100, the same cap that the calculation of Next uses. Change them
  // together.
  if (page < 1 || page > 5) return Error::New("invalid ModelScope catalog page");
  json::Writer w;
  w.BeginObject();
  w.Key("page_number").Int(page);
  w.Key("page_size").Int(20);
  w.Key("search").String(p.Query);
  w.EndObject();
  msPageAnswer a;
  NORVEL_RETURN_IF_ERROR(
      readMarket(ctx, "PUT", CurrentMarketSettings().modelScopeAPI + "/openapi/v1/mcp/servers", w.Take(), a));
  if (!a.Success) return Error::New("ModelScope catalog request failed");
  marketPage out;
  for (const auto& m : a.Data.List) {
    if (RE2::FullMatch(m.ID, serverIDPattern())) out.Entries.push_back(msEntry(m, p.Language));
  }
  // With 45 servers, page 1 (20 < 45) and page 2 (40 < 45) have a next page, and page 3 (60) has
  // none. With 500 the total counts as 100, so page 5 is the last. An empty list also ends the
  // paging, whatever total is reported.
  if (page * 20 < std::min<int64_t>(a.Data.TotalCount, 100) && !a.Data.List.empty()) out.Next = std::to_string(page + 1);
  return out;
}

Result<marketEntry> modelScopeDetail(const Context& ctx, const catalogParams& p) {
  // Must come before the request, because the ID is appended to the URL path as it is.
  if (!RE2::FullMatch(p.ID, serverIDPattern())) return Error::New("invalid ModelScope server ID");
  msDetailAnswer a;
  NORVEL_RETURN_IF_ERROR(
      readMarket(ctx, "GET", CurrentMarketSettings().modelScopeAPI + "/openapi/v1/mcp/servers/" + p.ID, "", a));
  // An answer about a different server than the one asked for is refused, so its address can't be
  // shown under this ID.
  if (a.Data.ID != p.ID) return Error::New("invalid ModelScope server response");
  marketEntry e = msEntry(a.Data, p.Language);
  // The connection: one ready server, else whether setup could make one.
  std::string restriction = "unsupported";
  std::string address;
  for (const auto& c : a.Data.ServerConfig) {
    if (!streamable(c.Transport)) continue;
    // Ready means that there is nothing to fill in: no parameters, exactly one server and no
    // headers. The size test has to stand before the uses of begin(), which would be invalid on an
    // empty map.
    if (c.Parameters.empty() && c.MCPServers.size() == 1 && c.MCPServers.begin()->second.Headers.empty()) {
      std::string addr = marketHTTPS(c.MCPServers.begin()->second.URL);
      if (!addr.empty()) {
        address = addr;
        restriction.clear();
        break;
      }
    }
    // Reached for each streamable config that isn't ready. The loop goes on, since a later config
    // may still be ready and clear the restriction.
    restriction = "setup";
  }
  e.URL = address;
  e.Restriction = restriction;
  if (restriction == "setup") {
    for (const auto& c : a.Data.ServerConfig) {
      // The first streamable config with a single server describes the setup; configs with several
      // servers give no one address to use. If none fits, the entry stays "setup" without a URL.
      if (!streamable(c.Transport) || c.MCPServers.size() != 1) continue;
      std::set<std::string> names;
      for (const auto& [name, v] : c.Parameters) {
        // The prefix is 7 characters long, so "header_x-api-key" gives "x-api-key" and then
        // "X-Api-Key". The set merges it with a server header of the same name and sorts the
        // result.
        if (str::HasPrefix(name, "header_")) names.insert(canonicalHeader(name.substr(7)));
      }
      const msServer& srv = c.MCPServers.begin()->second;
      for (const auto& [name, v] : srv.Headers) names.insert(canonicalHeader(name));
      e.Headers.clear();
      // Each header is marked as required, and the description is left empty because just the
      // names are collected.
      for (const auto& n : names) e.Headers.push_back(marketHeader{n, "", true});
      e.URL = marketHTTPS(srv.URL);
      break;
    }
  }
  return e;
}

// --- handlers ---------------------------------------------------------------------------

Result<std::string> mobileMCP(Server& s, const Context& ctx, const protocol::Frame& f) {
  connectionParams p;
  // Missing params, undecodable params and a malformed ID get the same answer. From here on p.ID
  // is known to fit the pattern.
  if (f.Params.empty() || json::Unmarshal(f.Params.text, p) || !RE2::FullMatch(p.ID, idPattern())) {
    return invalidParams();
  }
  appdb::ApplicationStore* db = s.appDB();
  if (db == nullptr) return Error::New("application database is not open");
  if (f.Method == "mobile/mcp/delete") {
    MutexLock g(s.mobileConfigMu);
    NORVEL_RETURN_IF_ERROR(db->DeletePluginConfig(ctx, kPlugin, p.ID, kKey));
    return std::string("{}");
  }
  if (f.Method == "mobile/mcp/toggle") {
    // The lock spans the load and the store, so that a save running at the same time isn't
    // overwritten with the older connection.
    MutexLock g(s.mobileConfigMu);
    NORVEL_ASSIGN_OR_RETURN(mobileMCPConnection saved, loadMobileMCP(ctx, *db, p.ID));
    saved.Enabled = p.Enabled;
    NORVEL_RETURN_IF_ERROR(saveMobileMCP(ctx, *db, saved));
    return std::string("{}");
  }
  std::string u = p.URL;
  std::map<std::string, std::string> headers = p.Headers;
  // Lets a client test or save again without sending the credentials. The URL and headers then
  // come from the database, and the headers in the params are ignored.
  if (p.KeepSaved) {
    NORVEL_ASSIGN_OR_RETURN(mobileMCPConnection saved, loadMobileMCP(ctx, *db, p.ID));
    // An empty or unchanged URL is accepted. With another one the request stops here, so the saved
    // headers go just to the endpoint they were saved for.
    if (!u.empty() && u != saved.URL) return Error::New("Re-enter credentials when changing the endpoint");
    u = saved.URL;
    headers = saved.Headers;
  }
  // Saved values pass through the same checks as new ones. The final true is the enabled flag, so
  // saving a connection that was switched off turns it on again.
  NORVEL_ASSIGN_OR_RETURN(mobileMCPConnection conn, validateMobileMCP(p.ID, u, headers, true));
  // The limit counts from the request's arrival, time spent waiting for
  // its turn included.
  auto [cctx, cancel] = WithDeadline(ctx, s.requestArrival() + Seconds(20));
  mcpclient::StartOptions o;
  o.Kind = "http";
  o.URL = conn.URL;
  o.Headers = conn.Headers;
  o.Timeout = Seconds(20);
  // If the request has already waited past its deadline, say 21 seconds, the context has expired
  // and no connection is attempted. The error takes the same path as a failed start.
  auto client = cctx.Err() ? Result<std::shared_ptr<mcpclient::Client>>(cctx.Err()) : mcpclient::Start(cctx, o);
  cancel();
  if (!client.ok()) {
    // The client's own error is not passed on; the reply has this fixed text whatever the cause.
    return Error::New("MCP connection failed. Check the Streamable HTTP address and the service credentials.");
  }
  std::shared_ptr<mcpclient::Client> opened = *client;
  // Closes the client on each way out of the function, including the early returns of a save that
  // fails.
  struct Closer {
    std::shared_ptr<mcpclient::Client> c;
    ~Closer() { c->Close(); }
  } closer{opened};
  connectionResult r;
  r.Tools = listedTools(opened->Tools(), conn.URL, conn.Headers);
  if (f.Method == "mobile/mcp/save") {
    // The connection has been opened and its tools listed before anything is stored, so a save
    // that can't connect leaves the earlier row as it was. A test, unlike a save, may answer with
    // an empty list.
    if (r.Tools.empty()) return Error::New("MCP server did not provide any tools");
    // Taken this late so that the connection attempt, which may last 20 seconds, doesn't block
    // other requests for the mobile configuration.
    MutexLock g(s.mobileConfigMu);
    NORVEL_RETURN_IF_ERROR(saveMobileMCP(ctx, *db, conn));
  }
  r.Revision = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return Reply(r);
}

Result<std::string> catalogAnswer(const Context& ctx, const protocol::Frame& f) {
  catalogParams p;
  if (!f.Params.empty()) NORVEL_RETURN_IF_ERROR(json::Unmarshal(f.Params.text, p));
  // The limits count bytes, not characters: 600 bytes hold 200 Chinese characters of three bytes
  // each.
  if (p.Query.size() > 600 || p.Cursor.size() > 512 || p.ID.size() > 180) {
    return Error::New("catalog parameters are too long");
  }
  if (p.Source == "registry") {
    NORVEL_ASSIGN_OR_RETURN(marketPage page, registryPage(ctx, p));
    return Reply(page);
  }
  if (p.Source == "modelscope") {
    // An ID asks for the detail of one server; Query and Cursor are then not used, and the reply
    // is a bare entry rather than a page.
    if (!p.ID.empty()) {
      NORVEL_ASSIGN_OR_RETURN(marketEntry e, modelScopeDetail(ctx, p));
      return Reply(e);
    }
    NORVEL_ASSIGN_OR_RETURN(marketPage page, modelScopePage(ctx, p));
    return Reply(page);
  }
  return Error::New("unknown MCP catalog");
}

// Sends each failure through the network explanation in one place, so catalogAnswer and the
// functions below it can return plain errors.
Result<std::string> mobileMCPCatalog(Server&, const Context& ctx, const protocol::Frame& f) {
  Result<std::string> r = catalogAnswer(ctx, f);
  if (!r.ok()) return i18n::ExplainNetworkFailure(r.error());
  return r;
}

}  // namespace

MarketSettings CurrentMarketSettings() {
  std::lock_guard<std::mutex> g(settingsMu);
  return settings();
}

void SetMarketSettings(MarketSettings s) {
  std::lock_guard<std::mutex> g(settingsMu);
  settings() = std::move(s);
}

// Prepares a server's tools for display. The mask is built from the connection's URL and headers
// and is applied to names and descriptions alike.
std::vector<protocol::MCPToolInfo> listedTools(const std::vector<mcpclient::ToolDef>& tools, const std::string& url,
                                               const std::map<std::string, std::string>& headers) {
  auto mask = mcpclient::ConnectionRedactor(url, headers);
  std::vector<protocol::MCPToolInfo> out;
  for (const auto& t : tools) {
    // A name has to stay exact to identify its tool, so one that the mask would alter is left out
    // rather than shown changed. Descriptions are just text and are shown masked.
    if (mask(t.Name) != t.Name) continue;
    out.push_back({t.Name, mask(t.Description), t.ReadOnly()});
  }
  return out;
}

bool ipLiteral(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Returns a catalog address in its parsed form, or an empty string when it isn't acceptable, so
// callers test for empty and need no error. Any query is refused, even a lone "?", and so are
// logins, fragments and templates.
std::string marketHTTPS(const std::string& text) {
  auto u = url::Parse(text);
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->hasUserinfo || u->forceQuery ||
      !u->rawQuery.empty() || u->hasFragment || placeholders(text)) {
    return "";
  }
  std::string host = str::ToLowerASCII(u->Hostname());
  // A final dot is legal in a host name and would defeat the suffix tests: "printer.local." has to
  // be treated like "printer.local". This changes just the copy being checked, not the returned
  // URL.
  if (!host.empty() && host.back() == '.') host.pop_back();
  // A host without a dot, such as "localhost", names a machine on the local network, like the two
  // suffixes. IPv4 addresses contain dots, so they need the separate test.
  if (host.find('.') == std::string::npos || str::HasSuffix(host, ".local") ||
      str::HasSuffix(host, ".localhost") || ipLiteral(host)) {
    return "";
  }
  return u->String();
}

// Checks an endpoint and its headers and returns them in the form to be stored. It isn't
// interchangeable with marketHTTPS: a query, a host without dots and an IP address are accepted
// here. No network access takes place.
Result<mobileMCPConnection> validateMobileMCP(const std::string& id, const std::string& rawURL,
                                              const std::map<std::string, std::string>& headers, bool enabled) {
  std::string trimmed(str::TrimSpace(rawURL));
  auto u = url::Parse(trimmed);
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->hasUserinfo || u->hasFragment ||
      placeholders(u->path) || placeholders(u->rawQuery) || trimmed.size() > 4096) {
    return Error::New("Enter a complete HTTPS MCP endpoint without URL login credentials or placeholders");
  }
  if (headers.size() > 12) return Error::New("Too many HTTP headers");
  // These names are compared after canonicalHeader, so they must be written in its form: "Te", not
  // "TE".
  static const std::set<std::string> managed = {"Te", "Host", "Accept", "Trailer", "Upgrade", "Connection",
                                                "Content-Type", "Content-Length", "Transfer-Encoding"};
  mobileMCPConnection c;
  c.ID = id;
  c.Enabled = enabled;
  c.URL = u->String();
  for (const auto& [rawName, rawValue] : headers) {
    // Both "x-key" and " X-Key" become "X-Key". They are separate keys in the incoming map, so the
    // duplicate shows up just in c.Headers, and the request is refused rather than one value
    // winning.
    std::string name = canonicalHeader(str::TrimSpace(rawName));
    std::string value(str::TrimSpace(rawValue));
    bool bad = name.empty() || !std::all_of(name.begin(), name.end(), tokenChar) || value.empty() ||
               value.size() > 8192 || c.Headers.count(name) || str::HasPrefix(name, "Mcp-") ||
               str::HasPrefix(name, "Proxy-");
    for (char ch : value) {
      // A line break inside a value would end the header early, so control characters except tab
      // are refused. The cast keeps UTF-8 bytes from 0x80 up from turning negative where char is
      // signed, which would make them look like control characters.
      auto b = static_cast<unsigned char>(ch);
      if ((b < 0x20 && b != '\t') || b == 0x7f) bad = true;
    }
    if (bad) return Error::New("Invalid or duplicate HTTP header");
    if (managed.count(name)) return Error::New(name + " is managed by the MCP client");
    c.Headers[name] = value;
  }
  return c;
}

Result<mobileMCPConnection> loadMobileMCP(const Context& ctx, appdb::ApplicationStore& db, const std::string& id) {
  if (!RE2::FullMatch(id, idPattern())) return Error::New("invalid MCP connection ID");
  NORVEL_ASSIGN_OR_RETURN(auto rows, db.ListPluginConfig(ctx, kPlugin, id));
  std::vector<model::PluginConfig> mine;
  for (auto& r : rows) {
    // Rows of this connection with a different key are ignored.
    if (r.Key == kKey) mine.push_back(std::move(r));
  }
  // No row means that the connection was deleted. More than one is refused too, since nothing
  // tells which of them counts.
  if (mine.size() != 1) return Error::New("MCP connection was removed");
  mobileMCPConnection c;
  NORVEL_RETURN_IF_ERROR(json::Unmarshal(mine[0].Value, c));
  return c;
}

// Turns a saved connection into the configuration that a session connects with. Disabled, deleted
// and unreadable connections give the same error, so the caller can't tell them apart.
Result<protocol::MCPServerConfig> resolveMobileMCP(const Context& ctx, appdb::ApplicationStore& db,
                                                   const std::string& id) {
  auto c = loadMobileMCP(ctx, db, id);
  if (!c.ok() || !c->Enabled) return Error::New("MCP connection is disabled or unavailable");
  protocol::MCPServerConfig cfg;
  cfg.URL = c->URL;
  cfg.Headers = c->Headers;
  return cfg;
}

agent::MobileMCPResolver mobileMCPResolver(std::shared_ptr<appdb::ApplicationStore> db) {
  // The resolver may outlive the database and must not keep it open. The row is read again on each
  // call, so a toggle, save or delete applies from the next call on.
  std::weak_ptr<appdb::ApplicationStore> weak = db;
  return [weak](const Context& ctx, const std::string& id) -> Result<protocol::MCPServerConfig> {
    auto d = weak.lock();
    if (!d) return Error::New("MCP connection is disabled or unavailable");
    return resolveMobileMCP(ctx, *d, id);
  };
}

void registerMobileMCPMethods(Server& s) {
  // The four methods share one handler, which tells them apart by f.Method; a name added here
  // without a branch of its own would be treated as a test.
  for (const char* m : {"mobile/mcp/test", "mobile/mcp/save", "mobile/mcp/toggle", "mobile/mcp/delete"}) {
    s.handle(m, mobileMCP);
  }
  s.handle("mobile/mcp/catalog", mobileMCPCatalog);
}

}  // namespace norvel::server

/*
 * Checks the model services a user configures before storing them, and turns a stored row into a
 * view for the host or a filled model configuration with its key. Create and Update validate first
 * and write last, so a refused request changes nothing. Resolve and FetchModels share
 * resolveProvider, which settles route, endpoint, context window and key in that order. Resolve
 * keeps its last result per provider and reuses it only while the row, the request and the
 * settings generation compare equal.
 */
#include "providers/store.h"

#include <algorithm>

#include "base/invalid.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "i18n/i18n.h"
#include "model/records.h"
#include "providers/settings.h"

namespace norvel::providers {

namespace {

constexpr int64_t kListPageSize = 1000;
// One budget for the catalog request and the metadata write after it, since both run under the
// same context.
constexpr auto kFetchModelsTimeout = std::chrono::seconds(15);
// Bounds the map of kept results; Resolve empties the whole map when it holds this many.
constexpr size_t kResolvedKept = 64;

// Strips blanks first and then the trailing slashes, so an address ending in "/v1///  " is stored
// ending in "/v1". Update compares addresses in this form, where a slash more or less is no move.
std::string trimURL(std::string_view raw) {
  std::string_view s = str::TrimSpace(raw);
  while (str::HasSuffix(s, "/")) s.remove_suffix(1);
  return std::string(s);
}

bool validRoutingMode(std::string_view mode) { return mode == "auto" || mode == "manual"; }

Error unsupportedProtocol(std::string_view given) {
  return Invalid("unsupported model API protocol: " + std::string(given));
}

// A key must not cross the network in the clear: plain http is only for the
// device itself and the local network.
bool plainHTTPToRemote(std::string_view base) {
  auto u = url::Parse(str::TrimSpace(base));
  return u && u->scheme == "http" && !model::ValidLocalModelEndpoint(u->Origin());
}

struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

// The cause stays attached besides being quoted, so a caller can still test for the database's
// not-found error.
Error providerNotFound(int64_t id, const Error& cause) {
  return Error::WithCause(i18n::D("模型服务不存在（id={id}）：", {"id", id}) + cause.Message(),
                          cause);
}

Error invalidLocalEndpoint() {
  return Invalid(i18n::D("本地模型服务需要 HTTPS 地址，或使用 localhost、私有 IP 的 HTTP 地址"));
}

std::string presetBaseURL(std::string_view profile) {
  Settings s = CurrentSettings();
  if (profile == "openai") return "https://" + s.openAIHost + "/v1";
  if (profile == "qwen") return "https://" + s.dashScopeHost + "/compatible-mode/v1";
  if (profile == "kimi") return "https://" + s.moonshotHost + "/v1";
  if (profile == "openrouter") return "https://" + s.openRouterHost + "/api/v1";
  if (profile == "claude") return "https://" + s.anthropicHost + "/v1";
  if (profile == "gemini") return "https://" + s.geminiHost + "/v1beta/openai";
  if (profile == model::kProviderTypeOllama) return "http://127.0.0.1:11434/v1";
  if (profile == model::kProviderTypeLMStudio) return "http://127.0.0.1:1234/v1";
  return "";
}

// The dialect outranks the profile here: a gemini row routed to the Gemini dialect gets the native
// "/v1beta" address, while the same row routed to chat-completions falls through to the preset
// ending in "/v1beta/openai".
std::string defaultBaseURL(const model::Provider& row, const protocol::ModelRouteView& route) {
  std::string profile = serviceProfile(row);
  std::string dialect = model::NormalizedAPIProtocol(route.APIProtocol);
  if (!isLocalProfile(profile)) {
    Settings s = CurrentSettings();
    if (dialect == model::kAPIProtocolGemini) return "https://" + s.geminiHost + "/v1beta";
    if (dialect == model::kAPIProtocolAnthropicMessages) {
      return "https://" + s.anthropicHost + "/v1";
    }
  }
  return presetBaseURL(profile);
}

protocol::ProviderView view(const model::Provider& row) {
  routeResolver routes = compileRoutes(row);
  protocol::ProviderView v;
  v.ID = row.ID;
  v.Name = row.Name;
  v.Type = row.Type;
  v.Enabled = row.Enabled;
  v.APIProtocol = model::NormalizedAPIProtocol(row.APIProtocol);
  v.BaseURL = row.BaseURL;
  v.DefaultBaseURL = defaultBaseURL(row, routes.resolve(""));
  v.RoutingMode = row.RoutingMode == "manual" ? "manual" : "auto";
  v.ServiceProfile = routes.profile;
  v.ModelOverrides = routes.overrides;
  v.CapabilityOverrides = routes.userOverrides;
  v.ModelRoutes = modelRoutes(routes);
  // The host learns only whether a key is stored; one made of blanks counts as unset.
  v.APIKeySet = !str::TrimSpace(row.APIKey).empty();
  v.APIKeyOptional = model::IsLocalProviderType(row.Type);
  v.Models = decodeModels(row.Models);
  return v;
}

// Fills cfg as it goes and checks the key last, so a refusal over the key leaves cfg already
// changed. Use cfg only when a key comes back.
Result<std::string> resolveProvider(const model::Provider& row, protocol::ModelConfig& cfg) {
  if (!row.Enabled) return i18n::E("模型服务「{name}」已停用", {"name", row.Name});
  protocol::ModelRouteView route = resolveRoute(row, cfg.Model);
  std::string base = row.BaseURL;
  if (str::TrimSpace(base).empty()) base = defaultBaseURL(row, route);
  const bool local = model::IsLocalProviderType(row.Type);
  // Tested ahead of the empty check below, so a local type without a preset is refused for its
  // address.
  if (local && !model::ValidLocalModelEndpoint(base)) return invalidLocalEndpoint();
  if (str::TrimSpace(base).empty()) {
    return i18n::E("模型服务「{name}」没有填端点", {"name", row.Name});
  }
  cfg.BaseURL = base;
  cfg.APIProtocol = route.APIProtocol;
  cfg.ProtocolSource = route.Source;
  cfg.ServiceProfile = serviceProfile(row);

  // The configuration's own window stays unless the user overrode the
  // model's window; a window that only repeated the capabilities was never
  // the user's choice.
  if (!cfg.ConfiguredContextWindow.has_value()) {
    // Zero stands for no choice of its own. A window of 64000 with capabilities of 64000 records
    // 0, while 64000 with capabilities of 0 records 64000. It has to precede the next step, which
    // replaces the capabilities compared here.
    cfg.ConfiguredContextWindow =
        cfg.ContextWindow == cfg.Capabilities.ContextWindow ? 0 : cfg.ContextWindow;
  }
  cfg.Capabilities = route.Capabilities;
  cfg.ContextWindow = *cfg.ConfiguredContextWindow;
  auto ev = route.Evidence.find("contextWindow");
  bool userWindow = ev != route.Evidence.end() && ev->second.Source == "user";
  // With 32000 configured and a user override of 50000 the result is 50000; with nothing
  // configured it is the route's window.
  if (cfg.ContextWindow == 0 || userWindow) cfg.ContextWindow = route.Capabilities.ContextWindow;

  std::string key(str::TrimSpace(row.APIKey));
  if (!key.empty()) {
    if (plainHTTPToRemote(base)) {
      return i18n::E("模型服务「{name}」的地址是明文 HTTP，Key 只发往 HTTPS、本机或内网地址",
                     {"name", row.Name});
    }
    return key;
  }
  // The key is empty here, and for a local service that is a success, not a failure.
  if (local) return key;
  return i18n::E("模型服务「{name}」没有配置 Key", {"name", row.Name});
}

Store::Store(appdb::ApplicationStore* db, ModelLister lister)
    : db_(db), lister_(lister ? std::move(lister) : DefaultModelLister()) {}

Result<std::vector<protocol::ProviderView>> Store::List(const Context& ctx) const {
  model::ListQuery q;
  q.Page = 1;
  q.PageSize = kListPageSize;
  NORVEL_ASSIGN_OR_RETURN(auto listing, db_->ListProviders(ctx, q));
  std::vector<protocol::ProviderView> out;
  out.reserve(listing.Rows.size());
  for (const model::Provider& row : listing.Rows) out.push_back(view(row));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

Result<protocol::ProviderView> Store::Create(const Context& ctx,
                                             const protocol::ProviderCreateParams& p) const {
  if (!p.RoutingMode.empty() && !validRoutingMode(p.RoutingMode)) {
    return Invalid("invalid routing mode");
  }
  if (!model::ValidAPIProtocol(p.APIProtocol)) return unsupportedProtocol(p.APIProtocol);
  std::string name(str::TrimSpace(p.Name));
  if (name.empty()) return Invalid(i18n::D("名字不能为空"));
  std::string routing = p.RoutingMode;
  if (routing.empty()) routing = p.APIProtocol.empty() ? "auto" : "manual";
  NORVEL_ASSIGN_OR_RETURN(model::JSON overrides, validateOverrides(p.ModelOverrides));

  model::Provider row;
  row.Name = std::move(name);
  row.Type = std::string(str::TrimSpace(p.Type));
  if (row.Type.empty()) row.Type = "openai-compatible";
  row.APIProtocol = model::NormalizedAPIProtocol(p.APIProtocol);
  row.BaseURL = trimURL(p.BaseURL);
  row.APIKey = std::string(str::TrimSpace(p.APIKey));
  row.Models = encodeModels(p.Models);
  row.Enabled = p.Enabled.value_or(true);
  row.RoutingMode = std::move(routing);
  row.ModelOverrides = std::move(overrides);
  if (model::IsLocalProviderType(row.Type) && !row.BaseURL.empty() &&
      !model::ValidLocalModelEndpoint(row.BaseURL)) {
    return invalidLocalEndpoint();
  }
  NORVEL_RETURN_IF_ERROR(db_->CreateProvider(ctx, row));
  return view(row);
}

// An absent field leaves the stored value alone, while a present but empty one is a change: an
// empty key clears the key.
Result<protocol::ProviderView> Store::Update(const Context& ctx,
                                             const protocol::ProviderUpdateParams& p) const {
  model::UpdateProviderReq req;
  if (p.CapabilityOverrides) {
    NORVEL_ASSIGN_OR_RETURN(req.CapabilityOverrides,
                            validateCapabilityOverrides(*p.CapabilityOverrides));
  }
  if (p.ModelOverrides) {
    NORVEL_ASSIGN_OR_RETURN(req.ModelOverrides, validateOverrides(*p.ModelOverrides));
  }
  if (p.RoutingMode) {
    if (!validRoutingMode(*p.RoutingMode)) return Invalid("invalid routing mode");
    req.RoutingMode = *p.RoutingMode;
  }
  if (p.APIProtocol) {
    if (!model::ValidAPIProtocol(*p.APIProtocol)) return unsupportedProtocol(*p.APIProtocol);
    req.APIProtocol = *p.APIProtocol;
    // A protocol given without a mode turns the row manual, even an empty protocol.
    if (!p.RoutingMode) req.RoutingMode = "manual";
  }
  if (p.Name) {
    std::string name(str::TrimSpace(*p.Name));
    if (name.empty()) return Invalid(i18n::D("名字不能为空"));
    req.Name = std::move(name);
  }
  if (p.Type) req.Type = std::string(str::TrimSpace(*p.Type));
  if (p.BaseURL) req.BaseURL = trimURL(*p.BaseURL);
  if (p.APIKey) req.APIKey = std::string(str::TrimSpace(*p.APIKey));
  if (p.Models) req.Models = encodeModels(*p.Models);
  if (p.Enabled) req.Enabled = *p.Enabled;

  if (req.Type || req.BaseURL) {
    NORVEL_ASSIGN_OR_RETURN(model::Provider old, db_->GetProvider(ctx, p.ID));
    const std::string& newType = req.Type ? *req.Type : old.Type;
    const std::string& newURL = req.BaseURL ? *req.BaseURL : old.BaseURL;
    const bool newLocal = model::IsLocalProviderType(newType);
    if (newLocal && !newURL.empty() && !model::ValidLocalModelEndpoint(newURL)) {
      return invalidLocalEndpoint();
    }
    // A key meant for one local server is never sent to another one without
    // the user's say.
    bool moved = newType != old.Type || newURL != old.BaseURL;
    // Leaving a local type counts as much as entering one. What matters is that a key field is
    // present, so an empty key passes as a deliberate clearing.
    if ((newLocal || model::IsLocalProviderType(old.Type)) && moved &&
        !str::TrimSpace(old.APIKey).empty() && !req.APIKey) {
      return Invalid(i18n::D("更换本地模型服务或地址前，请清除旧 Key 或一并填写新 Key"));
    }
  }
  NORVEL_RETURN_IF_ERROR(db_->UpdateProvider(ctx, p.ID, req));
  NORVEL_ASSIGN_OR_RETURN(model::Provider row, db_->GetProvider(ctx, p.ID));
  return view(row);
}

// A kept Resolve result for this id may stay in the map, but Resolve reads the row before it looks
// there.
Error Store::Delete(const Context& ctx, int64_t id) const { return db_->DeleteProvider(ctx, id); }

Result<std::string> Store::Resolve(const Context& ctx, protocol::ModelConfig& cfg) const {
  const int64_t id = cfg.ProviderID;
  auto row = db_->GetProvider(ctx, id);
  if (!row.ok()) return providerNotFound(id, row.error());
  // Taken before resolveProvider reads the settings. If SetSettings runs in between, the result is
  // kept under the older number and made again next time; taken afterwards, an outdated endpoint
  // could pass as current.
  const uint64_t settings = SettingsGeneration();
  std::shared_ptr<const Resolved> kept;
  {
    MutexLock g(resolvedMu_);
    // Only the pointer is copied under the lock; the shared entry outlives a clear or replacement
    // by another thread.
    if (auto it = resolved_.find(id); it != resolved_.end()) kept = it->second;
  }
  if (kept && kept->settings == settings && kept->asked == cfg && kept->row == *row) {
    cfg = kept->filled;
    return kept->key;
  }
  // Refusals are made afresh each time, in the language of the moment.
  auto r = std::make_shared<Resolved>();
  r->settings = settings;
  // Copied before resolveProvider overwrites cfg, since the next call is compared with what was
  // asked, not what was filled in.
  r->asked = cfg;
  Result<std::string> key = resolveProvider(*row, cfg);
  if (!key.ok()) return key;
  r->row = std::move(row).value();
  r->filled = cfg;
  r->key = *key;
  MutexLock g(resolvedMu_);
  if (resolved_.size() >= kResolvedKept) resolved_.clear();
  resolved_[id] = std::move(r);
  return key;
}

Result<protocol::ProviderModelsResult> Store::FetchModels(const Context& ctx, int64_t id) const {
  NORVEL_ASSIGN_OR_RETURN(model::Provider row, db_->GetProvider(ctx, id));
  protocol::ModelConfig cfg;
  cfg.ProviderID = id;
  NORVEL_ASSIGN_OR_RETURN(std::string key, resolveProvider(row, cfg));

  auto [fetchCtx, cancel] = WithTimeout(ctx, kFetchModelsTimeout);
  CancelOnExit release{cancel};
  NORVEL_ASSIGN_OR_RETURN(ModelListing listing, lister_(fetchCtx, key, cfg));

  // Starts from the metadata on the row, so a supplemental catalog of the same account survives
  // and only the listing's part is replaced.
  catalogMetadata meta = stampedMetadata(row);
  meta.Models = listing.Capabilities;
  meta.FetchedAt = timeutil::UnixMillis();
  model::JSON encoded = encodeMetadata(meta);
  // row.Revision was read before the request. If the row was edited meanwhile nothing is written,
  // so a catalog is not filed under an endpoint or key it did not come from.
  NORVEL_ASSIGN_OR_RETURN(bool stored,
                          db_->CacheProviderModelMetadata(fetchCtx, id, row.Revision, encoded));
  if (!stored) {
    return Error::New(
        "model service configuration changed while fetching its catalog; refresh the model list "
        "again");
  }
  row.ModelMetadata = std::move(encoded);
  protocol::ProviderModelsResult out;
  out.Provider = view(row);
  out.Models = std::move(listing.Models);
  out.Capabilities = std::move(listing.Capabilities);
  return out;
}

}  // namespace norvel::providers

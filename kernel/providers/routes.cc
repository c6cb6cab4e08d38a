/*
 * Decides, for a provider row and a model name, which protocol to speak, what the model can do and
 * where each answer came from. compileRoutes decodes the row's columns once into a routeResolver,
 * and resolve then answers per name by stacking layers of knowledge, later ones overriding earlier
 * ones. The profile from serviceProfile picks the defaults and also takes part in deciding whether
 * stored metadata still belongs to the row. Host names, guide links and catalog links come from
 * CurrentSettings, read again on each resolve.
 */
#include "providers/routes.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/ids.h"
#include "base/invalid.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "providers/settings.h"

namespace norvel::providers {

namespace {

constexpr std::string_view kOpenAICompatible = "openai-compatible";

// Names are matched whole and case-sensitively, so "GPT-6-SOL" gets the plain service default.
const std::array<std::string_view, 13> kBuiltinResponsesModels = {
    "gpt-6-astra",   "gpt-6-astra-2026-09-03",   "gpt-6.1-sol", "gpt-6.1-sol-2026-09-29",
    "gpt-6.1-terra", "gpt-6.1-terra-2026-10-26", "gpt-6-sol",   "gpt-6-sol-2026-09-22",
    "gpt-6-luna",    "gpt-6-luna-2026-09-22",    "gpt-5.6-sol", "gpt-5.6-terra",
    "gpt-5.6-luna"};
// Consulted only inside the Responses branch of resolve, so a name added here must also be in
// kBuiltinResponsesModels to have an effect.
const std::array<std::string_view, 4> kThreeEffortModels = {
    "gpt-6-astra", "gpt-6-astra-2026-09-03", "gpt-6.1-sol", "gpt-6.1-sol-2026-09-29"};
// These apply to the "openai" profile alone; under "azure" they fall back to chat completions.
const std::array<std::string_view, 2> kNewestModels = {"gpt-6.2-sol", "gpt-6.2-astra"};
const std::array<std::string_view, 3> kAudioModels = {"gpt-audio", "gpt-audio-mini",
                                                      "gpt-4o-audio-preview"};

// officialTime finds the publication time by this prefix, so a source string must start with it,
// followed by the profile.
constexpr std::string_view kBuiltinNovember2 = "builtin:2026-11-02:";
constexpr std::string_view kBuiltinNovember18 = "builtin:2026-11-18:";

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

int64_t utcMidnightMillis(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // sys_days counts whole days from the Unix epoch in UTC, so the machine's time zone has no
  // effect on the result.
  sys_days midnight = year{y} / month{m} / day{d};
  return duration_cast<milliseconds>(midnight.time_since_epoch()).count();
}

}  // namespace

bool isLocalProfile(std::string_view profile) {
  return profile == model::kProviderTypeOllama || profile == model::kProviderTypeLMStudio ||
         profile == model::kProviderTypeLocal;
}

std::string serviceProfile(const model::Provider& row) {
  // Only the generic type is examined by host. A "qwen" row pointing at the OpenAI host stays
  // "qwen", and an empty type stays empty.
  if (row.Type != kOpenAICompatible) return row.Type;
  auto u = url::Parse(row.BaseURL);
  // An address that does not parse, such as one with a space in the host, keeps the generic
  // profile instead of failing.
  if (!u) return std::string(kOpenAICompatible);
  std::string host = str::ToLowerASCII(u->Hostname());
  Settings s = CurrentSettings();
  if (host == str::ToLowerASCII(s.openRouterHost)) return "openrouter";
  if (host == str::ToLowerASCII(s.openAIHost)) return "openai";
  // Compared by suffix because the host carries a resource name in front. An empty suffix would
  // match every host, hence the check.
  if (!s.azureSuffix.empty() && str::HasSuffix(host, str::ToLowerASCII(s.azureSuffix))) {
    return "azure";
  }
  if (host == str::ToLowerASCII(s.anthropicHost)) return "claude";
  if (host == str::ToLowerASCII(s.geminiHost)) {
    // The Gemini host offers two dialects, told apart by path. "/v1beta/openai/" loses its
    // trailing slash, ends in "/openai" and stays generic, while "/v1beta" becomes "gemini".
    std::string_view path = u->path;
    while (str::HasSuffix(path, "/")) path.remove_suffix(1);
    if (str::HasSuffix(path, "/openai")) return std::string(kOpenAICompatible);
    return "gemini";
  }
  return std::string(kOpenAICompatible);
}

OverrideMap modelOverrides(const model::Provider& row) {
  return decodeColumn<OverrideMap>(row.ModelOverrides);
}

Result<model::JSON> validateOverrides(const OverrideMap& overrides) {
  for (const auto& [name, protocol] : overrides) {
    // Names must already be trimmed, because resolve looks them up exactly: " a" is refused, not
    // corrected. The first bad entry in key order is the one reported; an empty map passes and is
    // stored as "{}".
    std::string_view trimmed = str::TrimSpace(name);
    if (trimmed.empty() || trimmed != name || protocol.empty() ||
        !model::ValidAPIProtocol(protocol)) {
      return Invalid("invalid model protocol override: " + name);
    }
  }
  NORVEL_ASSIGN_OR_RETURN(std::string text, json::Marshal(overrides));
  return model::JSON(std::move(text));
}

std::string catalogIdentity(const model::Provider& row) {
  std::string input = row.Type;
  // The NUL bytes keep the field boundaries in the hash. Without them, type "ab" with URL "c"
  // would give the same digest as type "a" with URL "bc".
  input.push_back('\0');
  input += row.BaseURL;
  input.push_back('\0');
  input += row.APIKey;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return ids::Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

catalogMetadata ownMetadata(const model::Provider& row) {
  catalogMetadata m = decodeColumn<catalogMetadata>(row.ModelMetadata);
  if (m.Profile != serviceProfile(row) || m.BaseURL != row.BaseURL) return {};
  // A record with no identity passes on profile and base URL alone, so for such a record a changed
  // key goes unnoticed.
  if (!m.Identity.empty() && m.Identity != catalogIdentity(row)) return {};
  return m;
}

catalogMetadata stampedMetadata(const model::Provider& row) {
  // Starts from what still belongs to the row, so models kept from an earlier fetch survive, while
  // a stale record is replaced by an empty one before stamping.
  catalogMetadata m = ownMetadata(row);
  m.Identity = catalogIdentity(row);
  m.Profile = serviceProfile(row);
  m.BaseURL = row.BaseURL;
  return m;
}

model::JSON encodeMetadata(const catalogMetadata& m) {
  auto text = json::Marshal(m);
  // A marshalling failure gives an empty column, not an error.
  return model::JSON(text.ok() ? std::move(text).value() : std::string());
}

int64_t unixMillis(const model::Time& t) {
  return t.IsZero() ? 0 : timeutil::ToUnixMillis(t.get());
}

int64_t officialTime(std::string_view source) {
  if (str::HasPrefix(source, kBuiltinNovember18)) return utcMidnightMillis(2026, 11, 18);
  // Must come after the more specific prefix above, since this shorter one matches both.
  if (str::HasPrefix(source, "builtin:")) return utcMidnightMillis(2026, 11, 2);
  return 0;
}

routeResolver compileRoutes(const model::Provider& row) {
  routeResolver r;
  r.provider = row;
  r.profile = serviceProfile(row);
  r.overrides = modelOverrides(row);
  r.userOverrides = capabilityOverrides(row);
  // A stale record arrives here empty, leaving both timestamps at 0. That also turns off the role
  // guesses in resolve.
  catalogMetadata m = ownMetadata(row);
  r.metadata = std::move(m.Models);
  r.supplemental = std::move(m.Supplemental);
  r.fetchedAt = m.FetchedAt;
  r.supplementalAt = m.SupplementalAt;
  for (const std::string& mark : decodeModels(row.Models)) {
    protocol::ParsedModel parsed = protocol::ParseModelMark(mark);
    const auto& roles = parsed.Roles;
    if (std::find(roles.begin(), roles.end(), protocol::kModelRoleSTT) != roles.end()) {
      r.audios.insert(parsed.Name);
    }
    if (std::find(roles.begin(), roles.end(), protocol::kModelRoleVision) != roles.end()) {
      r.visions.insert(parsed.Name);
    }
    // The name is moved out last because the two sets above copy from it.
    r.names.push_back(std::move(parsed.Name));
  }
  return r;
}

protocol::ModelRouteView routeResolver::resolve(std::string_view nameView) const {
  const std::string name(nameView);
  const std::string& P = profile;
  Settings s = CurrentSettings();
  protocol::ModelRouteView route;
  route.APIProtocol = std::string(model::kAPIProtocolChatCompletions);
  route.Source = "service:" + P;
  model::ModelCapabilities caps;

  // Built-in knowledge of the profile.
  bool openAILike = P == "openai" || P == "azure";
  // Computed apart from the Responses list because it drives two steps: the protocol choice below
  // and the full replacement of capabilities further on.
  bool newest = P == "openai" && in(kNewestModels, name);
  if (P == "claude") {
    route.APIProtocol = std::string(model::kAPIProtocolAnthropicMessages);
  } else if (P == "gemini") {
    route.APIProtocol = std::string(model::kAPIProtocolGemini);
  } else if (openAILike && (in(kBuiltinResponsesModels, name) || newest)) {
    route.APIProtocol = std::string(model::kAPIProtocolResponses);
    route.Source = std::string(kBuiltinNovember2) + P;
    route.SourceURL = P == "openai" ? s.openAILatestModelGuide : s.azureReasoningGuide;
    caps.Tools = std::string(model::kCapabilitySupported);
    caps.Reasoning = std::string(model::kCapabilitySupported);
    if (in(kThreeEffortModels, name)) caps.ReasoningEfforts = "low,medium,high";
  }
  if (openAILike && in(kAudioModels, name)) {
    caps.AudioInput = std::string(model::kCapabilitySupported);
  }
  if (P == "gemini" && audios.count(name)) {
    caps.AudioInput = std::string(model::kCapabilitySupported);
  }
  // Replaces the source, link and capabilities set above, but keeps the Responses protocol from
  // that branch.
  if (newest) {
    route.Source = std::string(kBuiltinNovember18) + "openai";
    route.SourceURL = s.openAIModelDocs + name;
    caps = model::ModelCapabilities{};
    caps.ContextWindow = 922000;
    caps.AudioInput = std::string(model::kCapabilityUnsupported);
    caps.Tools = std::string(model::kCapabilitySupported);
    caps.Vision = std::string(model::kCapabilitySupported);
    caps.Reasoning = std::string(model::kCapabilitySupported);
    caps.ReasoningEfforts = "low,medium,high,xhigh,max,ultra";
  }
  auto supp = supplemental.find(name);
  // Roles are guessed only once a catalog has been applied. With supplementalAt at 0, absence from
  // the catalog says nothing about the model.
  if (supp == supplemental.end() && supplementalAt > 0)
    route.UnverifiedRoles = GuessRolesByName(name);

  // Layers, weakest first.
  const model::ModelCapabilities builtin = caps;
  // The built-in knowledge is set aside so that the weaker public catalog can be merged first and
  // then overridden by it.
  caps = model::ModelCapabilities{};
  Evidence& ev = route.Evidence;
  if (supp != supplemental.end()) {
    mergeCapabilities(
        caps, &ev, supp->second,
        {"public-catalog", s.modelsCatalogURL + ";" + s.liteLLMProjectURL, supplementalAt});
  }
  mergeCapabilities(caps, &ev, builtin,
                    {route.Source, route.SourceURL, officialTime(route.Source)});
  if (auto it = metadata.find(name); it != metadata.end()) {
    // Normalized drops values out of range, such as a context window of 200000000, so the
    // catalog's figure can remain in place.
    mergeCapabilities(caps, &ev, it->second.Normalized(),
                      {"endpoint", provider.BaseURL, fetchedAt});
  }
  // Runs after the endpoint layer, so the mark fills only a gap, and before the user layer, so the
  // user can still overrule it.
  if (visions.count(name) && caps.Vision.empty()) {
    caps.Vision = std::string(model::kCapabilitySupported);
    ev["vision"] = protocol::CapabilitySource{"model-mark", "", 0};
  }
  const int64_t updatedAt = unixMillis(provider.UpdatedAt);
  if (auto it = userOverrides.find(name); it != userOverrides.end()) {
    mergeCapabilities(caps, &ev, it->second, {"user", "", updatedAt});
  }
  // Has to follow the user layer: turning reasoning off there must also remove efforts contributed
  // by the layers below, along with their evidence.
  if (caps.Reasoning == model::kCapabilityUnsupported) {
    caps.ReasoningEfforts.clear();
    ev.erase("reasoningEfforts");
  }

  // The dialect: a capability that names one, then the manual mode, then a
  // per-model override.
  if (!caps.APIProtocol.empty()) {
    route.APIProtocol = caps.APIProtocol;
    // The evidence entry tells which layer named the dialect, so source and link follow that
    // layer.
    const protocol::CapabilitySource& from = ev["apiProtocol"];
    route.Source = from.Source;
    route.SourceURL = from.URL;
  }
  if (provider.RoutingMode == "manual") {
    route.APIProtocol = model::NormalizedAPIProtocol(provider.APIProtocol);
    route.Source = "service-override";
    route.SourceURL.clear();
  }
  // Checked last, so an override for one model beats even manual mode.
  if (auto it = overrides.find(name); it != overrides.end()) {
    route.APIProtocol = it->second;
    route.Source = "model-override";
    route.SourceURL.clear();
  }
  // Keeps the capability equal to the final choice, but leaves it empty when no layer named a
  // dialect.
  if (!caps.APIProtocol.empty()) caps.APIProtocol = route.APIProtocol;
  auto protoEv = ev.find("apiProtocol");
  // Evidence is rewritten only when the winner changed. If the endpoint said "responses" but
  // manual mode won, the entry becomes "service-override" with the row's update time; otherwise
  // the layer's own time stays.
  if (protoEv == ev.end() || protoEv->second.Source != route.Source) {
    int64_t at = route.Source == "model-override" || route.Source == "service-override"
                     ? updatedAt
                     : officialTime(route.Source);
    ev["apiProtocol"] = protocol::CapabilitySource{route.Source, route.SourceURL, at};
  }
  route.Capabilities = std::move(caps);
  return route;
}

protocol::ModelRouteView resolveRoute(const model::Provider& row, std::string_view model) {
  // Decodes the whole row on each call. For several names, compile once and call resolve on the
  // result.
  return compileRoutes(row).resolve(model);
}

std::map<std::string, protocol::ModelRouteView> modelRoutes(const routeResolver& r) {
  std::map<std::string, protocol::ModelRouteView> out;
  // Repeated names collapse into one entry, since the map is keyed by name.
  for (const std::string& name : r.names) out[name] = r.resolve(name);
  return out;
}

std::map<std::string, protocol::ModelRouteView> modelRoutes(const model::Provider& row) {
  return modelRoutes(compileRoutes(row));
}

}  // namespace norvel::providers

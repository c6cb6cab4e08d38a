/*
 * Fetches a client's model catalog and turns it into sorted model names and, on request,
 * capabilities per model. Both listing calls start in fetchCatalog, which bounds the body and
 * turns failures into errors, and both take their names from DecodeCatalog. The metadata call then
 * parses the same body a second time: Gemini has its own decoder, while the other protocols share
 * one entry shape whose fields are applied in a fixed order, later ones overriding earlier ones.
 * The Anthropic host name is process-wide state behind a mutex.
 */
#include "llm/catalog.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "llm/adapter.h"
#include "llm/error.h"

namespace norvel::llm {

namespace {

std::mutex catalogHostMu;
// The caller must hold catalogHostMu for as long as it uses the returned reference. The string is
// allocated once and never freed, so it stays valid during static destruction.
std::string& catalogHostLocked() {
  static std::string* h = new std::string("api.anthropic.com");
  return *h;
}

struct idEntry {
  std::string id;
  NORVEL_JSON_FIELDS(json::Field("id", &idEntry::id));
};
// The optional list keeps an absent or null "data" apart from an empty one: the first is an error
// in DecodeCatalog, the second a valid catalog with no models.
struct dataList {
  std::optional<std::vector<idEntry>> data;
  NORVEL_JSON_FIELDS(json::Field("data", &dataList::data, json::Optional));
};
struct nameEntry {
  std::string name;
  NORVEL_JSON_FIELDS(json::Field("name", &nameEntry::name));
};
struct modelsList {
  std::optional<std::vector<nameEntry>> models;
  NORVEL_JSON_FIELDS(json::Field("models", &modelsList::models, json::Optional));
};

struct architecture {
  std::optional<std::vector<std::string>> input_modalities;
  NORVEL_JSON_FIELDS(json::Field("input_modalities", &architecture::input_modalities,
                                 json::Optional));
};
// Union of the fields that the non-Gemini catalogs may carry. The numbers default to 0, which is
// read as "not stated".
struct catalogEntry {
  std::string id;
  // Kept as raw JSON because its shape depends on the protocol; it is decoded only once the
  // dialect is known.
  json::Raw capabilities;
  int64_t max_input_tokens = 0;
  int64_t context_length = 0;
  std::vector<std::string> reasoning_efforts;
  std::string api_protocol;
  // Absent means nothing is known, while an empty list means that tools and reasoning are
  // unsupported.
  std::optional<std::vector<std::string>> supported_parameters;
  std::optional<architecture> arch;
  NORVEL_JSON_FIELDS(json::Field("id", &catalogEntry::id),
                     json::Field("capabilities", &catalogEntry::capabilities),
                     json::Field("max_input_tokens", &catalogEntry::max_input_tokens),
                     json::Field("context_length", &catalogEntry::context_length),
                     json::Field("reasoning_efforts", &catalogEntry::reasoning_efforts),
                     json::Field("api_protocol", &catalogEntry::api_protocol),
                     json::Field("supported_parameters", &catalogEntry::supported_parameters,
                                 json::Optional),
                     json::Field("architecture", &catalogEntry::arch, json::Optional));
};
struct entryList {
  std::vector<catalogEntry> data;
  NORVEL_JSON_FIELDS(json::Field("data", &entryList::data));
};

// Three states: no value leaves the capability unknown, false marks it unsupported, true
// supported.
struct supportFlag {
  std::optional<bool> supported;
  NORVEL_JSON_FIELDS(json::Field("supported", &supportFlag::supported, json::Optional));
};
struct effortFlags {
  std::optional<bool> supported;
  std::optional<supportFlag> low, medium, high, xhigh, max;
  NORVEL_JSON_FIELDS(json::Field("supported", &effortFlags::supported, json::Optional),
                     json::Field("low", &effortFlags::low, json::Optional),
                     json::Field("medium", &effortFlags::medium, json::Optional),
                     json::Field("high", &effortFlags::high, json::Optional),
                     json::Field("xhigh", &effortFlags::xhigh, json::Optional),
                     json::Field("max", &effortFlags::max, json::Optional));
};
struct anthropicCapabilities {
  std::optional<supportFlag> image_input;
  std::optional<effortFlags> effort;
  NORVEL_JSON_FIELDS(json::Field("image_input", &anthropicCapabilities::image_input,
                                 json::Optional),
                     json::Field("effort", &anthropicCapabilities::effort, json::Optional));
};

struct geminiEntry {
  std::string name;
  int64_t inputTokenLimit = 0;
  std::optional<bool> thinking;
  NORVEL_JSON_FIELDS(json::Field("name", &geminiEntry::name),
                     json::Field("inputTokenLimit", &geminiEntry::inputTokenLimit),
                     json::Field("thinking", &geminiEntry::thinking, json::Optional));
};
struct geminiList {
  std::vector<geminiEntry> models;
  NORVEL_JSON_FIELDS(json::Field("models", &geminiList::models));
};

// Covers the two known states only. Callers leave the capability field untouched when the service
// says nothing.
std::string flag(bool v) {
  return std::string(v ? model::kCapabilitySupported : model::kCapabilityUnsupported);
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Trims before comparing, so " alpha " and "alpha" become one name, and drops names that are blank
// after trimming.
std::vector<std::string> uniqueModelNames(std::vector<std::string> names) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& n : names) {
    std::string t(str::TrimSpace(n));
    // The set takes a copy of the name, which leaves t free to be moved into the result.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string_view stripModelsPrefix(std::string_view name) {
  return str::TrimPrefix(name, "models/");
}

// Reads the same raw object in two shapes: first as plain capabilities, then as Anthropic's nested
// flags, which override the first where present. Decode errors are dropped, so an odd capabilities
// object doesn't fail the whole listing.
model::ModelCapabilities anthropicCatalogCapabilities(const json::Raw& raw, int64_t maxInput) {
  model::ModelCapabilities caps;
  anthropicCapabilities a;
  if (!raw.empty()) {
    (void)json::Unmarshal(raw.text, caps);
    (void)json::Unmarshal(raw.text, a);
  }
  if (maxInput > 0) caps.ContextWindow = maxInput;
  if (a.image_input && a.image_input->supported) caps.Vision = flag(*a.image_input->supported);
  if (a.effort) {
    if (a.effort->supported) caps.Reasoning = flag(*a.effort->supported);
    std::vector<std::string> efforts;
    // The table fixes the order of the joined efforts whatever the order in the JSON. With low and
    // max true and medium false the result is "low,max".
    const std::pair<const char*, const std::optional<supportFlag>*> levels[] = {
        {"low", &a.effort->low},
        {"medium", &a.effort->medium},
        {"high", &a.effort->high},
        {"xhigh", &a.effort->xhigh},
        {"max", &a.effort->max}};
    for (const auto& [name, level] : levels) {
      if (*level && (*level)->supported.value_or(false)) efforts.push_back(name);
    }
    // Without any supported level, the efforts read from the plain shape stay in place.
    if (!efforts.empty()) caps.ReasoningEfforts = str::Join(efforts, ",");
  }
  return caps;
}

Result<std::map<std::string, model::ModelCapabilities>> geminiCatalogCapabilities(
    std::string_view body) {
  geminiList list;
  NORVEL_RETURN_IF_ERROR(json::Unmarshal(body, list));
  std::map<std::string, model::ModelCapabilities> out;
  for (const geminiEntry& e : list.models) {
    // Strips the prefix and then trims, as DecodeCatalog does by way of uniqueModelNames, so these
    // keys match the listed names.
    std::string name(str::TrimSpace(stripModelsPrefix(e.name)));
    model::ModelCapabilities caps;
    caps.ContextWindow = e.inputTokenLimit;
    if (e.thinking) caps.Reasoning = flag(*e.thinking);
    caps = caps.Normalized();
    // Models about which nothing is known get no entry. The comparison comes after Normalized so
    // that values it clears don't count as knowledge.
    if (name.empty() || caps == model::ModelCapabilities{}) continue;
    out[name] = caps;
  }
  return out;
}

// The catalog body of a 200 answer.
Result<std::string> fetchCatalog(const Context& ctx, const Client& c) {
  NORVEL_ASSIGN_OR_RETURN(http::Request req, CatalogRequest(c));
  // One byte above the limit lets a body of exactly 4194304 bytes pass while a longer one can
  // still be told apart.
  req.maxBodyBytes = kMaxCatalogBody + 1;
  auto resp = c.HTTP().Do(ctx, req);
  // No answer arrived, so Status keeps its default and the transport error is carried along as the
  // cause.
  if (!resp.ok()) {
    Error e;
    e.Message = "Model catalog request failed";
    e.Err = resp.error();
    return e.ToError();
  }
  // Checked before the size, so a large error page is reported by its status and not as an
  // oversized catalog.
  if (resp->status != 200) {
    std::string_view body = resp->body;
    if (body.size() > kMaxErrorBody) body = body.substr(0, kMaxErrorBody);
    return ReadErrorBody(resp->status, resp->headers, body, std::chrono::system_clock::now())
        .ToError();
  }
  if (resp->truncated || resp->body.size() > kMaxCatalogBody) {
    return ::norvel::Error::New("model catalog exceeds 4 MiB");
  }
  // The body is a member of the result and not a local variable, so without the explicit move it
  // would be copied.
  return std::move(resp->body);
}

}  // namespace

// Returns a copy made under the lock, so callers never hold a reference into the shared string.
std::string CatalogAnthropicHost() {
  std::lock_guard<std::mutex> g(catalogHostMu);
  return catalogHostLocked();
}

void SetCatalogAnthropicHost(std::string host) {
  std::lock_guard<std::mutex> g(catalogHostMu);
  catalogHostLocked() = std::move(host);
}

Result<http::Request> CatalogRequest(const Client& c) {
  http::Request req = c.request("GET", c.adapter().catalogPath, "");
  req.headers.Set("Accept", "application/json");
  // Only the Anthropic protocol looks at the host. The version header is replaced when the request
  // goes to the configured host; any other host keeps the one that the client's request already
  // carries.
  if (c.Protocol() == model::kAPIProtocolAnthropicMessages) {
    auto u = url::Parse(req.url);
    if (!u) return ::norvel::Error::New("invalid model catalog address");
    // Host names are case-insensitive. The setting is read on each call, so a change applies from
    // the next request built.
    if (str::EqualFoldASCII(u->Hostname(), CatalogAnthropicHost())) {
      req.headers.Set("anthropic-version", "2026-10-21");
    }
  }
  return req;
}

// Works on the body alone and sends nothing. Gemini lists its models under "models" with a name
// prefix, the other protocols under "data" by id.
Result<std::vector<std::string>> DecodeCatalog(const Client& c, std::string_view body) {
  std::vector<std::string> names;
  if (c.Protocol() == model::kAPIProtocolGemini) {
    modelsList list;
    NORVEL_RETURN_IF_ERROR(json::Unmarshal(body, list));
    if (!list.models) return ::norvel::Error::New("missing model catalog");
    for (const nameEntry& e : *list.models) names.emplace_back(stripModelsPrefix(e.name));
  } else {
    dataList list;
    NORVEL_RETURN_IF_ERROR(json::Unmarshal(body, list));
    if (!list.data) return ::norvel::Error::New("missing model catalog");
    for (const idEntry& e : *list.data) names.push_back(e.id);
  }
  return uniqueModelNames(std::move(names));
}

Result<std::vector<std::string>> ListModels(const Context& ctx, const Client& c) {
  NORVEL_ASSIGN_OR_RETURN(std::string body, fetchCatalog(ctx, c));
  return DecodeCatalog(c, body);
}

Result<CatalogListing> ListModelsAndMetadata(const Context& ctx, const Client& c) {
  NORVEL_ASSIGN_OR_RETURN(std::string body, fetchCatalog(ctx, c));
  CatalogListing out;
  // Runs before the capability parsing, so a body without a model list fails here with the
  // "missing model catalog" error.
  NORVEL_ASSIGN_OR_RETURN(out.Models, DecodeCatalog(c, body));
  if (c.Protocol() == model::kAPIProtocolGemini) {
    NORVEL_ASSIGN_OR_RETURN(out.Capabilities, geminiCatalogCapabilities(body));
    return out;
  }
  entryList list;
  NORVEL_RETURN_IF_ERROR(json::Unmarshal(body, list));
  const bool anthropic = c.Protocol() == model::kAPIProtocolAnthropicMessages;
  // The order of the steps below sets precedence: the capabilities object first, then the entry's
  // own fields, so the more specific field wins.
  for (const catalogEntry& e : list.data) {
    model::ModelCapabilities caps;
    if (anthropic) {
      caps = anthropicCatalogCapabilities(e.capabilities, e.max_input_tokens);
    } else if (!e.capabilities.empty()) {
      (void)json::Unmarshal(e.capabilities.text, caps);
    }
    // A length of 0 or above the maximum is ignored and leaves any window set earlier.
    if (e.context_length >= 1 && e.context_length <= model::kMaxContextWindow) {
      caps.ContextWindow = e.context_length;
    }
    if (!e.reasoning_efforts.empty()) caps.ReasoningEfforts = str::Join(e.reasoning_efforts, ",");
    // An absent or unknown protocol leaves the one from the capabilities object alone.
    if (model::ValidAPIProtocol(e.api_protocol) && !e.api_protocol.empty()) {
      caps.APIProtocol = e.api_protocol;
    }
    // A present list is taken as complete: whatever it doesn't name becomes unsupported, even if
    // the capabilities object said otherwise. Either reasoning spelling counts.
    if (e.supported_parameters) {
      const auto& params = *e.supported_parameters;
      caps.Tools = flag(contains(params, "tools"));
      caps.Reasoning = flag(contains(params, "reasoning") || contains(params, "reasoning_effort"));
    }
    // The modalities are read the same way: ["text","image"] gives vision supported and audio
    // input unsupported.
    if (e.arch && e.arch->input_modalities) {
      const auto& mods = *e.arch->input_modalities;
      caps.AudioInput = flag(contains(mods, "audio"));
      caps.Vision = flag(contains(mods, "image"));
    }
    // Must run before the comparison below, so that an entry holding only unusable values counts
    // as unknown and is left out.
    caps = caps.Normalized();
    if (caps == model::ModelCapabilities{}) continue;
    out.Capabilities[e.id] = caps;
  }
  return out;
}

}  // namespace norvel::llm

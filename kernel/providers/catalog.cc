/*
 * Downloads two public model tables, turns each into a Catalog keyed by normalised name, and
 * merges them into one shared, read-only result. FetchCatalog runs both paths side by side:
 * fetchFirst tries the addresses, a parser builds the entries, and addOne folds those that meet
 * under one name. One failed source still leaves a usable catalog with a Note; two make an error.
 * The process-wide cache and its mutex are the state shared between calls.
 */
#include "providers/catalog.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/http.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "providers/models.h"
#include "providers/settings.h"

namespace norvel::providers {

namespace {

constexpr auto kCacheLifetime = std::chrono::hours(6);
// Applies to each address, not to the whole list: two mirrors tried in turn may take up to 90
// seconds while FetchCatalog holds its lock.
constexpr auto kFetchTimeout = std::chrono::seconds(45);
constexpr size_t kMaxCatalogBytes = 64 << 20;

const std::string kSupported(model::kCapabilitySupported);

bool hasRole(const std::vector<protocol::ModelRole>& roles, std::string_view r) {
  return std::find(roles.begin(), roles.end(), r) != roles.end();
}

void addRole(std::vector<protocol::ModelRole>& roles, std::string_view r) {
  if (!hasRole(roles, r)) roles.emplace_back(r);
}

bool holdsFold(const std::vector<std::string>& list, std::string_view v) {
  for (const std::string& s : list) {
    if (utf8::EqualFold(s, v)) return true;
  }
  return false;
}

// ---- The models catalog ("api.json") ----------------------------------------

struct modalities {
  std::vector<std::string> input, output;
  NORVEL_JSON_FIELDS(json::Field("input", &modalities::input),
                     json::Field("output", &modalities::output));
};
struct limits {
  int64_t context = 0;
  NORVEL_JSON_FIELDS(json::Field("context", &limits::context));
};
struct catalogModel {
  std::string id;
  bool reasoning = false;
  bool tool_call = false;
  modalities mods;
  limits limit;
  NORVEL_JSON_FIELDS(json::Field("id", &catalogModel::id),
                     json::Field("reasoning", &catalogModel::reasoning),
                     json::Field("tool_call", &catalogModel::tool_call),
                     json::Field("modalities", &catalogModel::mods),
                     json::Field("limit", &catalogModel::limit));
};
struct catalogProvider {
  std::map<std::string, catalogModel> models;
  NORVEL_JSON_FIELDS(json::Field("models", &catalogProvider::models));
};

// Input and output are judged apart: audio going in gives the STT role, audio coming out the TTS
// role, and a model with both gets both. Plain text gives no role.
std::vector<protocol::ModelRole> rolesOf(const std::vector<std::string>& input,
                                         const std::vector<std::string>& output) {
  std::vector<protocol::ModelRole> roles;
  if (holdsFold(input, "image")) roles.emplace_back(protocol::kModelRoleVision);
  if (holdsFold(input, "audio")) roles.emplace_back(protocol::kModelRoleSTT);
  if (holdsFold(output, "audio")) roles.emplace_back(protocol::kModelRoleTTS);
  if (holdsFold(output, "image")) roles.emplace_back(protocol::kModelRoleImage);
  return roles;
}

// ---- The LiteLLM table ----------------------------------------------------------

struct liteLLMEntry {
  std::string mode;
  bool supports_reasoning = false;
  bool supports_function_calling = false;
  bool supports_vision = false;
  bool supports_audio_input = false;
  bool supports_audio_output = false;
  int64_t max_input_tokens = 0;
  NORVEL_JSON_FIELDS(json::Field("mode", &liteLLMEntry::mode),
                     json::Field("supports_reasoning", &liteLLMEntry::supports_reasoning),
                     json::Field("supports_function_calling",
                                 &liteLLMEntry::supports_function_calling),
                     json::Field("supports_vision", &liteLLMEntry::supports_vision),
                     json::Field("supports_audio_input", &liteLLMEntry::supports_audio_input),
                     json::Field("supports_audio_output", &liteLLMEntry::supports_audio_output),
                     json::Field("max_input_tokens", &liteLLMEntry::max_input_tokens));
};

// The mode wins over the vision and audio flags: with mode "embedding" and supports_vision true
// the result is NonChat with no roles. Those flags count only in the last branch, which also takes
// an empty or unknown mode.
Entry liteLLMRoles(const liteLLMEntry& e) {
  Entry out;
  out.Context = e.max_input_tokens;
  out.Capabilities.ContextWindow = e.max_input_tokens;
  if (e.supports_reasoning) out.Capabilities.Reasoning = kSupported;
  if (e.supports_function_calling) out.Capabilities.Tools = kSupported;
  std::string mode = str::ToLowerASCII(e.mode);
  if (mode == "rerank" || mode == "embedding" || mode == "completion" || mode == "moderation" ||
      mode == "video_generation") {
    out.NonChat = true;
  } else if (mode == "image_edit" || mode == "image_generation") {
    out.Roles.emplace_back(protocol::kModelRoleImage);
    out.NonChat = true;
  } else if (mode == "audio_speech") {
    out.Roles.emplace_back(protocol::kModelRoleTTS);
    out.NonChat = true;
  } else if (mode == "audio_transcription") {
    out.Roles.emplace_back(protocol::kModelRoleSTT);
    out.NonChat = true;
  } else {
    if (e.supports_vision) out.Roles.emplace_back(protocol::kModelRoleVision);
    if (e.supports_audio_input) out.Roles.emplace_back(protocol::kModelRoleSTT);
    if (e.supports_audio_output) out.Roles.emplace_back(protocol::kModelRoleTTS);
  }
  return out;
}

// Such an entry would only turn a miss into an empty match, so the parsers drop it and AutoMark
// can fall back on a guess by name. NonChat is not looked at here, so a caller that cares must
// test it itself.
bool sayNothing(const Entry& e) {
  return e.Roles.empty() && e.Context == 0 && e.Capabilities == model::ModelCapabilities{};
}

// ---- Fetching ---------------------------------------------------------------------

struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

Result<std::string> fetchOne(const Context& ctx, const std::string& url) {
  static const http::Client client = [] {
    http::ClientOptions o;
    o.followRedirects = true;
    return http::Client(o);
  }();
  auto [callCtx, cancel] = WithTimeout(ctx, kFetchTimeout);
  CancelOnExit release{cancel};
  int status = 0;
  bool head = false;
  std::string body;
  http::StreamHandler h;
  h.onHead = [&](const http::Response& r) {
    head = true;
    status = r.status;
    // Any status but 200 stops before the body is read; the stop does not count as an error, so
    // the status check after the stream reports it.
    return status == 200 ? Error() : http::Stop();
  };
  h.onBody = [&](std::string_view chunk) {
    // Cannot underflow: body is cut to fit the limit and so never grows past 64 << 20 = 67108864
    // bytes.
    size_t room = kMaxCatalogBytes - body.size();
    body.append(chunk.substr(0, room));
    return body.size() >= kMaxCatalogBytes ? http::Stop() : Error();
  };
  auto resp = client.Stream(callCtx, http::NewRequest("GET", url), h);
  if (!resp.ok()) {
    const char* key = head ? "读取失败：" : "连接失败：";
    return Error::WithCause(i18n::D(key) + resp.error().Message(), resp.error());
  }
  if (status != 200) return i18n::E("返回 {status}", {"status", status});
  return body;
}

// Tries the addresses in order and returns the first 200 answer. The content is not checked here,
// so a body that fails to parse does not lead on to the next address. Only the last error
// survives, and an empty list yields "no address".
Result<std::string> fetchFirst(const Context& ctx, std::string_view name,
                               const std::vector<std::string>& urls) {
  Error last = Error::New("no address");
  for (const std::string& url : urls) {
    auto r = fetchOne(ctx, url);
    if (r.ok()) return r;
    last = r.error();
  }
  return Error::Wrap(std::string(name) + "：", last);
}

struct fetched {
  Catalog catalog;
  Error err;
};

struct catalogCache {
  Mutex mu;
  std::shared_ptr<const Catalog> catalog GUARDED_BY(mu);
  std::chrono::steady_clock::time_point storedAt GUARDED_BY(mu);
};

catalogCache& cache() {
  static catalogCache* c = new catalogCache;
  return *c;
}

}  // namespace

std::string normalizeModelName(std::string_view name) {
  return utf8::ToLower(str::TrimSpace(name));
}

// The full name goes first, so an entry under "a/b" beats one under "b". The pointer leads into
// byName: the caller must keep the catalog alive while using it.
const Entry* Catalog::Lookup(std::string_view name) const {
  auto it = byName.find(normalizeModelName(name));
  if (it != byName.end()) return &it->second;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    it = byName.find(normalizeModelName(name.substr(slash + 1)));
    if (it != byName.end()) return &it->second;
  }
  return nullptr;
}

void Catalog::add(std::string_view name, const Entry& e) {
  addOne(name, e);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    addOne(name.substr(slash + 1), e);
  }
}

// Folding is a union: roles add up, the larger window wins and NonChat never goes back to false. A
// window of 131072 merged with one of 4096 stays 131072, in either order.
void Catalog::addOne(std::string_view name, const Entry& e) {
  std::string key = normalizeModelName(name);
  if (key.empty()) return;
  Entry& stored = byName[key];
  for (const protocol::ModelRole& r : e.Roles) addRole(stored.Roles, r);
  stored.Context = std::max(stored.Context, e.Context);
  stored.NonChat = stored.NonChat || e.NonChat;
  // Tests the stored flag, not the one in e, since vision may come from one source and the
  // non-chat mark from the other, in either order.
  if (stored.NonChat) {
    stored.Roles.erase(
        std::remove(stored.Roles.begin(), stored.Roles.end(), protocol::kModelRoleVision),
        stored.Roles.end());
  }
  mergeCapabilities(stored.Capabilities, nullptr, e.Capabilities, {});
  // Set after the merge so that the capability agrees with Context whatever the merge left there.
  // Vision is cleared after it too, as the merge could bring it back.
  stored.Capabilities.ContextWindow = stored.Context;
  if (stored.NonChat) stored.Capabilities.Vision.clear();
}

Result<Catalog> ParseCatalog(std::string_view bytes) {
  std::map<std::string, catalogProvider> file;
  if (Error e = json::Unmarshal(bytes, file)) {
    return Error::WithCause(i18n::D("Paxlore 的数据看不懂：") + e.Message(), e);
  }
  Catalog out;
  for (const auto& [providerID, provider] : file) {
    for (const auto& [key, m] : provider.models) {
      Entry e;
      e.Roles = rolesOf(m.mods.input, m.mods.output);
      e.Context = m.limit.context;
      e.Capabilities.ContextWindow = m.limit.context;
      if (m.reasoning) e.Capabilities.Reasoning = kSupported;
      if (m.tool_call) e.Capabilities.Tools = kSupported;
      if (hasRole(e.Roles, protocol::kModelRoleVision)) e.Capabilities.Vision = kSupported;
      if (sayNothing(e)) continue;
      // Key and id may differ: "openrouter/foo/bar" with id "vendor/bar-1" can be found as either,
      // and also as "bar" or "bar-1". Where they are equal, the second call folds the entry into
      // itself.
      out.add(key, e);
      out.add(m.id, e);
    }
  }
  return out;
}

Result<Catalog> ParseLiteLLM(std::string_view bytes) {
  auto doc = json::Document::ParseView(bytes);
  Error err = doc.ok() ? Error() : doc.error();
  if (!err && !doc->Root().IsObject()) err = Error::New("the table is not a JSON object");
  if (err) return Error::WithCause(i18n::D("LiteLLM 的数据看不懂：") + err.Message(), err);
  Catalog out;
  for (const auto& member : doc->Root().GetMembers()) {
    std::string key = member.Name();
    if (key == "sample_spec") continue;
    liteLLMEntry raw;
    // A true result is an error. A bad row, such as one with a fractional max_input_tokens, is
    // skipped alone and the rest of the table stands.
    if (json::Decode(member.value, raw)) continue;
    Entry e = liteLLMRoles(raw);
    // A rerank model has no role and may have no window, yet its NonChat flag must survive to
    // strip vision during the merge.
    if (sayNothing(e) && !e.NonChat) continue;
    out.add(key, e);
  }
  return out;
}

void resetCatalogCache() {
  catalogCache& c = cache();
  MutexLock lock(c.mu);
  c.catalog.reset();
}

Result<std::shared_ptr<const Catalog>> FetchCatalog(const Context& ctx) {
  catalogCache& c = cache();
  // Held for the whole fetch: callers that arrive meanwhile find its result.
  MutexLock lock(c.mu);
  auto now = std::chrono::steady_clock::now();
  if (c.catalog && now - c.storedAt < kCacheLifetime) return c.catalog;

  Settings s = CurrentSettings();
  // Each task writes only its own slot, so the slots need no lock; they are read after the
  // TaskGroup's scope has ended.
  fetched slots[2];
  {
    TaskGroup tasks;
    tasks.Spawn("catalog-models", [&] {
      auto bytes = fetchFirst(ctx, "Paxlore", {s.modelsCatalogURL});
      if (!bytes.ok()) {
        slots[0].err = bytes.error();
        return;
      }
      auto parsed = ParseCatalog(*bytes);
      if (parsed.ok()) {
        slots[0].catalog = std::move(parsed).value();
      } else {
        slots[0].err = parsed.error();
      }
    });
    tasks.Spawn("catalog-litellm", [&] {
      auto bytes = fetchFirst(ctx, "LiteLLM", s.liteLLMURLs);
      if (!bytes.ok()) {
        slots[1].err = bytes.error();
        return;
      }
      auto parsed = ParseLiteLLM(*bytes);
      if (parsed.ok()) {
        slots[1].catalog = std::move(parsed).value();
      } else {
        slots[1].err = parsed.error();
      }
    });
  }
  if (slots[0].err && slots[1].err) {
    return i18n::E("两份能力表都没拉到：{first}；{second}",
                   {"first", slots[0].err, "second", slots[1].err});
  }
  auto merged = std::make_shared<Catalog>();
  for (const fetched& slot : slots) {
    // addOne is enough here, as the parsers have already stored the part after the last slash as
    // its own key. A failed slot holds an empty catalog and adds nothing.
    for (const auto& [name, entry] : slot.catalog.byName) merged->addOne(name, entry);
  }
  if (slots[0].err) {
    merged->Note = i18n::D("Paxlore 没拉到（{err}），只按 LiteLLM 标记了", {"err", slots[0].err});
  } else if (slots[1].err) {
    merged->Note = i18n::D("LiteLLM 没拉到（{err}），只按 Paxlore 标记了", {"err", slots[1].err});
  }
  std::shared_ptr<const Catalog> out = merged;
  // A partial result serves this call only, and the next one fetches again. The time is taken anew
  // because the fetch may have ended long after now was read.
  if (merged->Note.empty()) {
    c.catalog = out;
    c.storedAt = std::chrono::steady_clock::now();
  }
  return out;
}

}  // namespace norvel::providers

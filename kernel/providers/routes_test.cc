/*
 * Exercises profile detection, route resolution, metadata ownership and override validation
 * through provider rows built in memory. Most cases make a row, fill its JSON columns directly or
 * through attachMetadata, then compare the resolved route and its evidence with expected values.
 * Hosts and links are largely taken from CurrentSettings, so those expectations follow the
 * configured settings. Metadata is stamped from the row as it stands, so the order of edits to a
 * row decides whether its record counts as current or stale.
 */
#include "providers/routes.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/invalid.h"
#include "base/json_record.h"
#include "providers/settings.h"

namespace norvel::providers {
namespace {

// Builds a minimal row in "auto" mode, so profile defaults apply until a test says otherwise. The
// fixed update time is what evidence from user, service and model overrides is expected to carry.
model::Provider row(std::string type, std::string baseURL = "", std::string models = "[]") {
  model::Provider p;
  p.ID = 1;
  p.Name = "p";
  p.Type = std::move(type);
  p.BaseURL = std::move(baseURL);
  p.Models = model::JSON(std::move(models));
  p.Enabled = true;
  p.RoutingMode = "auto";
  p.UpdatedAt = model::Time(timeutil::FromUnixMillis(1'800'000'000'000));
  return p;
}

// Metadata that belongs to the row.
void attachMetadata(model::Provider& p, const CapabilityMap& endpoint,
                    const CapabilityMap& supplemental, int64_t supplementalAt) {
  // The stamp covers type, base URL and key as they are now. Set those before calling this, or the
  // record will be ignored as stale.
  catalogMetadata m = stampedMetadata(p);
  m.Models = endpoint;
  // An arbitrary small time that lets tests recognise evidence from the endpoint layer.
  m.FetchedAt = 111;
  m.Supplemental = supplemental;
  m.SupplementalAt = supplementalAt;
  p.ModelMetadata = encodeMetadata(m);
}

TEST(Routes, ServiceProfile) {
  Settings s = CurrentSettings();
  struct Case {
    std::string type, url, want;
  };
  // The two Gemini rows differ only in path, which is what separates them. The OpenRouter row
  // checks that upper case and an explicit port do not hide the host, and the last three that
  // other types pass through unexamined.
  const Case cases[] = {
      {"openai-compatible", "https://" + s.geminiHost + "/v1beta/openai/", "openai-compatible"},
      {"openai-compatible", "https://" + s.geminiHost + "/v1beta", "gemini"},
      {"openai-compatible", "https://OPENROUTER.AI:443/api/v1", "openrouter"},
      {"openai-compatible", "https://" + s.openAIHost + "/v1", "openai"},
      {"openai-compatible", "https://my.openai.azure.com/openai", "azure"},
      {"openai-compatible", "https://" + s.anthropicHost + "/v1", "claude"},
      {"openai-compatible", "https://api.example.com/v1", "openai-compatible"},
      {"openai-compatible", "https://bad host", "openai-compatible"},
      {"qwen", "https://" + s.openAIHost, "qwen"},
      {"ollama", "", "ollama"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serviceProfile(row(c.type, c.url)), c.want) << c.type << " " << c.url;
  }
}

TEST(Routes, ProfileDefaultsAndBuiltins) {
  Settings s = CurrentSettings();
  struct Case {
    std::string type, url, model, protocol, source;
  };
  // Each row isolates one rule. The 6.2 model appears under both "azure" and "openai" because only
  // the latter knows it, and the upper-case name shows that matching is case-sensitive.
  const Case cases[] = {
      {"openai-compatible", "https://" + s.geminiHost + "/v1beta/openai", "gemini-3",
       "chat-completions", "service:openai-compatible"},
      {"openai-compatible", "https://" + s.geminiHost + "/v1beta", "gemini-3", "gemini",
       "service:gemini"},
      {"openai", "https://proxy.example/v1", "gpt-6-sol", "responses", "builtin:2026-11-02:openai"},
      {"openai", "", "gpt-4o", "chat-completions", "service:openai"},
      {"azure", "", "gpt-6.2-sol", "chat-completions", "service:azure"},
      {"azure", "", "gpt-6-luna", "responses", "builtin:2026-11-02:azure"},
      {"openai", "", "gpt-6.2-astra", "responses", "builtin:2026-11-18:openai"},
      {"claude", "", "claude-x", "anthropic-messages", "service:claude"},
      {"openai", "", "GPT-6-SOL", "chat-completions", "service:openai"},
  };
  for (const Case& c : cases) {
    auto r = resolveRoute(row(c.type, c.url), c.model);
    EXPECT_EQ(r.APIProtocol, c.protocol) << c.type << " " << c.model;
    EXPECT_EQ(r.Source, c.source) << c.type << " " << c.model;
    // The evidence has to name the same source as the route, even where no capability layer
    // mentioned a protocol.
    EXPECT_EQ(r.Evidence["apiProtocol"].Source, c.source);
  }

  auto sol = resolveRoute(row("openai"), "gpt-6-sol");
  EXPECT_EQ(sol.SourceURL, s.openAILatestModelGuide);
  EXPECT_EQ(sol.Capabilities.Tools, "supported");
  EXPECT_EQ(sol.Capabilities.Reasoning, "supported");
  // The model is on the Responses list but not on the three-effort list, so reasoning is supported
  // with no efforts named.
  EXPECT_EQ(sol.Capabilities.ReasoningEfforts, "");
  EXPECT_EQ(sol.Evidence["tools"].UpdatedAt, 1793577600000);
  EXPECT_EQ(resolveRoute(row("azure"), "gpt-6-astra").Capabilities.ReasoningEfforts,
            "low,medium,high");
  EXPECT_EQ(resolveRoute(row("azure"), "gpt-6-astra").SourceURL, s.azureReasoningGuide);

  auto newest = resolveRoute(row("openai"), "gpt-6.2-sol");
  model::ModelCapabilities want;
  want.ContextWindow = 922000;
  want.AudioInput = "unsupported";
  want.Tools = want.Vision = want.Reasoning = "supported";
  want.ReasoningEfforts = "low,medium,high,xhigh,max,ultra";
  // Compares the whole record, so a capability leaking in from another built-in branch would fail
  // here too.
  EXPECT_EQ(newest.Capabilities, want);
  EXPECT_EQ(newest.SourceURL, s.openAIModelDocs + "gpt-6.2-sol");
  // Exactly 16 days of 86400000 ms after the 1793577600000 expected above, matching the later of
  // the two built-in source prefixes.
  EXPECT_EQ(newest.Evidence["contextWindow"].UpdatedAt, 1794960000000);

  EXPECT_EQ(resolveRoute(row("openai"), "gpt-audio").Capabilities.AudioInput, "supported");
  // The audio list counts only for the "openai" and "azure" profiles, so the same name means
  // nothing under "claude".
  EXPECT_EQ(resolveRoute(row("claude"), "gpt-audio").Capabilities.AudioInput, "");
  // For Gemini, audio input comes from the "stt" mark on the model, not from a list of names: "g"
  // carries it and "h" does not.
  auto gem = row("gemini", "", R"(["g#stt","h"])");
  EXPECT_EQ(resolveRoute(gem, "g").Capabilities.AudioInput, "supported");
  EXPECT_EQ(resolveRoute(gem, "h").Capabilities.AudioInput, "");
}

TEST(Routes, ManualModeAndModelOverrides) {
  auto p = row("claude", "", R"(["a","b"])");
  p.RoutingMode = "manual";
  p.APIProtocol = "chat-completions";
  p.ModelOverrides = model::JSON(R"({"b":"anthropic-messages"})");
  // One row covers both cases: "a" has no override and takes the manual protocol, while "b" has
  // one that beats it.
  auto routes = modelRoutes(p);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes["a"].APIProtocol, "chat-completions");
  EXPECT_EQ(routes["a"].Source, "service-override");
  EXPECT_EQ(routes["a"].Evidence["apiProtocol"],
            (protocol::CapabilitySource{"service-override", "", 1'800'000'000'000}));
  EXPECT_EQ(routes["b"].APIProtocol, "anthropic-messages");
  EXPECT_EQ(routes["b"].Source, "model-override");

  // A dialect named by a capability beats the profile default, not the
  // manual mode; both agree afterwards.
  p.RoutingMode = "auto";
  // Clears the per-model override so that the endpoint's claim, attached next, is the strongest
  // voice left.
  p.ModelOverrides = model::JSON();
  model::ModelCapabilities ep;
  ep.APIProtocol = "responses";
  attachMetadata(p, {{"a", ep}}, {}, 0);
  auto a = resolveRoute(p, "a");
  EXPECT_EQ(a.APIProtocol, "responses");
  EXPECT_EQ(a.Source, "endpoint");
  // Evidence from the endpoint links to the row's own base URL, which is empty for this row.
  EXPECT_EQ(a.SourceURL, p.BaseURL);
  // The service protocol set at the start is still in the row, so switching the mode back is
  // enough to bring it into force.
  p.RoutingMode = "manual";
  a = resolveRoute(p, "a");
  EXPECT_EQ(a.APIProtocol, "chat-completions");
  EXPECT_EQ(a.Capabilities.APIProtocol, "chat-completions");
  EXPECT_EQ(a.Evidence["apiProtocol"].Source, "service-override");
}

TEST(Routes, CapabilityLayers) {
  auto p =
      row("openai", "https://proxy.example/v1", R"(["gpt-6-astra","v#vision","w#vision","x"])");
  // The user's override of reasoning drops every effort, built-in included.
  p.CapabilityOverrides = model::JSON(R"({"gpt-6-astra":{"reasoning":"unsupported"}})");
  // Built-in knowledge gives this model "low,medium,high". The user layer changes only reasoning,
  // and resolve then clears the efforts and their evidence.
  auto astra = resolveRoute(p, "gpt-6-astra");
  EXPECT_EQ(astra.Capabilities.Reasoning, "unsupported");
  EXPECT_EQ(astra.Capabilities.ReasoningEfforts, "");
  EXPECT_EQ(astra.Evidence.count("reasoningEfforts"), 0u);
  EXPECT_EQ(astra.Evidence["reasoning"].Source, "user");
  EXPECT_EQ(astra.Evidence["reasoning"].UpdatedAt, 1'800'000'000'000);

  // A vision mark speaks only where nothing else did.
  model::ModelCapabilities no;
  no.Vision = "unsupported";
  no.ContextWindow = 200'000'000;  // out of range: dropped by normalising
  attachMetadata(p, {{"v", no}}, {}, 0);
  auto v = resolveRoute(p, "v");
  EXPECT_EQ(v.Capabilities.Vision, "unsupported");
  // With no catalog attached, nothing stands in for the rejected window, so it stays 0.
  EXPECT_EQ(v.Capabilities.ContextWindow, 0);
  EXPECT_EQ(v.Evidence["vision"].Source, "endpoint");
  EXPECT_EQ(v.Evidence["vision"].UpdatedAt, 111);
  // "w" has no endpoint entry, so its mark is the only statement about vision and becomes the
  // evidence, with no link and time 0.
  auto w = resolveRoute(p, "w");
  EXPECT_EQ(w.Capabilities.Vision, "supported");
  EXPECT_EQ(w.Evidence["vision"], (protocol::CapabilitySource{"model-mark", "", 0}));

  // The endpoint beats the public catalogs; the catalogs fill the rest.
  model::ModelCapabilities cat;
  cat.Vision = "supported";
  cat.ContextWindow = 4096;
  // Attaches again with the same endpoint data plus a catalog. Vision is contested between the
  // two, while the window has only the catalog's valid value.
  attachMetadata(p, {{"v", no}}, {{"v", cat}}, 222);
  v = resolveRoute(p, "v");
  EXPECT_EQ(v.Capabilities.Vision, "unsupported");
  // The endpoint's out-of-range window is dropped before merging, so it cannot overwrite the 4096
  // below it.
  EXPECT_EQ(v.Capabilities.ContextWindow, 4096);
  Settings s = CurrentSettings();
  EXPECT_EQ(v.Evidence["contextWindow"],
            (protocol::CapabilitySource{"public-catalog",
                                        s.modelsCatalogURL + ";" + s.liteLLMProjectURL, 222}));
}

TEST(Routes, StaleMetadataAndUnverifiedRoles) {
  auto p = row("openai-compatible", "https://api.example.com/v1", R"(["flux-dev","m"])");
  // Set before the metadata is attached, so that the key is part of the stamped identity.
  p.APIKey = "k1";
  model::ModelCapabilities caps;
  caps.Tools = "supported";
  // Before any catalog was applied: no guesses.
  attachMetadata(p, {{"m", caps}}, {}, 0);
  EXPECT_TRUE(resolveRoute(p, "flux-dev").UnverifiedRoles.empty());
  EXPECT_EQ(resolveRoute(p, "m").Evidence["tools"].Source, "endpoint");

  attachMetadata(p, {{"m", caps}}, {{"m", caps}}, 5);
  // A catalog time of 5 is above 0 and "flux-dev" is not in that catalog, so its role is guessed
  // from the name. "m" is listed and gets no guess.
  EXPECT_EQ(resolveRoute(p, "flux-dev").UnverifiedRoles, std::vector<std::string>{"image"});
  EXPECT_TRUE(resolveRoute(p, "m").UnverifiedRoles.empty());

  // A new key, address or type makes the record stale.
  for (auto change : {+[](model::Provider& r) { r.APIKey = "k2"; },
                      +[](model::Provider& r) { r.BaseURL = "https://api.example.com/v2"; },
                      +[](model::Provider& r) { r.Type = "qwen"; }}) {
    // Works on a copy so that each change is tested alone. The unary plus turns the lambdas into
    // plain function pointers, giving the list a single element type.
    model::Provider changed = p;
    change(changed);
    auto m = resolveRoute(changed, "m");
    EXPECT_EQ(m.Capabilities.Tools, "");
    EXPECT_EQ(m.Evidence.count("tools"), 0u);
    // A stale record also loses its catalog time, so guessing stops as if no catalog had been
    // applied.
    EXPECT_TRUE(resolveRoute(changed, "flux-dev").UnverifiedRoles.empty());
  }
  // A record without identity still belongs while profile and URL match.
  catalogMetadata legacy = ownMetadata(p);
  // The record is read while the key still matches. Reading it after the key change below would
  // give back an empty one.
  legacy.Identity.clear();
  p.ModelMetadata = encodeMetadata(legacy);
  p.APIKey = "k3";
  EXPECT_EQ(resolveRoute(p, "m").Capabilities.Tools, "supported");
}

TEST(Routes, Overrides) {
  EXPECT_EQ(validateOverrides({{"a", "gemini"}, {"b", "responses"}}).value().str(),
            R"({"a":"gemini","b":"responses"})");
  EXPECT_EQ(validateOverrides({}).value().str(), "{}");
  // Covers an empty protocol, an unknown protocol, a name with a leading space and an empty name.
  // Each map has one entry, so begin() is the name expected in the message.
  for (OverrideMap bad : {OverrideMap{{"a", ""}}, OverrideMap{{"a", "grpc"}},
                          OverrideMap{{" a", "gemini"}}, OverrideMap{{"", "gemini"}}}) {
    auto r = validateOverrides(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsInvalid(r.error()));
    EXPECT_EQ(r.error().Message(), "invalid model protocol override: " + bad.begin()->first);
  }
  auto p = row("openai");
  // An undecodable column counts as having no overrides, so a damaged row can still be routed.
  p.ModelOverrides = model::JSON("garbage");
  EXPECT_TRUE(modelOverrides(p).empty());
}

TEST(Routes, IdentityAndOfficialTime) {
  auto p = row("openai", "https://x");
  p.APIKey = "k";
  // Pins the exact hash input. Changing the field order or the separators would make stored
  // records that carry an identity stale.
  EXPECT_EQ(catalogIdentity(p), "4a4108ad49e09bdaf35ddd1407a55bd986bf609ee4f3af066db33cfdba17255b");
  EXPECT_EQ(officialTime("builtin:2026-11-18:openai"), 1794960000000);
  EXPECT_EQ(officialTime("builtin:2026-11-02:azure"), 1793577600000);
  EXPECT_EQ(officialTime("endpoint"), 0);
}

TEST(Routes, EmptyModelNameGivesTheProviderDefault) {
  auto p = row("gemini");
  EXPECT_EQ(resolveRoute(p, "").APIProtocol, "gemini");
  // Written straight into the column because validateOverrides refuses an empty name, whereas
  // resolve looks it up like any other.
  p.ModelOverrides = model::JSON(R"({"":"responses"})");
  EXPECT_EQ(resolveRoute(p, "").APIProtocol, "responses");
}

}  // namespace
}  // namespace norvel::providers

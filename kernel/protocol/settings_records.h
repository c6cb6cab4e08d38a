// Params and results of the settings and integration methods: providers,
// search engines, the MCP probe, plugins, channels and the WeChat sign-in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "model/model.h"
#include "protocol/records.h"

namespace norvel::protocol {

// Where one capability of a route came from.
struct CapabilitySource {
  // Provenance is kept as text and a link, with no check here that the two belong together. The {}
  // after each string sets the same empty value a string would have anyway; only the integer below
  // really needs its initializer, since a plain int64_t would otherwise start out indeterminate.
  std::string Source{};
  std::string URL{};
  int64_t UpdatedAt = 0;  // Unix milliseconds

  // The defaulted comparison goes through every member in declaration order, so a member added
  // later takes part without an edit here. It needs each member type to have its own ==; without
  // one the operator becomes deleted, and the error shows up only where two records are compared.
  bool operator==(const CapabilitySource&) const = default;
  // Each entry ties a wire name to a member pointer. Renaming a member breaks the build here but
  // leaves the JSON name alone, while changing the quoted name changes the protocol. A new member
  // missing from the list still compiles and still counts in ==, yet has no JSON name. Throughout
  // this header json::Optional goes with std::optional members and json::IfSet with plain ones.
  NORVEL_JSON_FIELDS(json::Field("source", &CapabilitySource::Source),
                     json::Field("url", &CapabilitySource::URL, json::IfSet),
                     json::Field("updatedAt", &CapabilitySource::UpdatedAt, json::IfSet));
};
// Stands at namespace scope, after the struct is complete, and is given the type by name. Each
// record in this header pairs one such line with the field list in its body, so a new record needs
// both.
NORVEL_JSON_CODEC(CapabilitySource);

// The resolved route of one model.
struct ModelRouteView {
  // A vector keeps order and duplicates, so the same roles listed in another order make two routes
  // compare unequal.
  std::vector<ModelRole> UnverifiedRoles{};  // marked but not confirmed by a source
  // Holds at most one CapabilitySource per key, so a second source for the same key cannot sit
  // beside the first. CapabilitySource has to be defined above this struct, because comparing the
  // map needs the complete type.
  std::map<std::string, CapabilitySource> Evidence{};
  model::APIProtocol APIProtocol{};
  // This pair belongs to the route as a whole, while each entry in Evidence carries a Source and
  // URL of its own. Nothing in the record keeps the two levels in agreement, so code that changes
  // one has to consider the other.
  std::string Source{};
  std::string SourceURL{};
  model::ModelCapabilities Capabilities{};

  bool operator==(const ModelRouteView&) const = default;
  NORVEL_JSON_FIELDS(json::Field("unverifiedRoles", &ModelRouteView::UnverifiedRoles, json::IfSet),
                     json::Field("evidence", &ModelRouteView::Evidence, json::IfSet),
                     json::Field("apiProtocol", &ModelRouteView::APIProtocol),
                     json::Field("source", &ModelRouteView::Source),
                     json::Field("sourceUrl", &ModelRouteView::SourceURL, json::IfSet),
                     json::Field("capabilities", &ModelRouteView::Capabilities));
};
NORVEL_JSON_CODEC(ModelRouteView);

// A model provider as the host sees it; the key itself never travels.
struct ProviderView {
  // Two override maps and ModelRoutes sit side by side, and the record does not merge them. An
  // entry here uses the same type as ModelRouteView::Capabilities, just as ModelOverrides shares
  // its type with ModelRouteView::APIProtocol. Changing an override in this struct therefore
  // leaves the matching route untouched until other code computes it again.
  std::map<std::string, model::ModelCapabilities> CapabilityOverrides{};
  // Kept apart from BaseURL, and no method here chooses between them. Code that needs one address
  // has to make that choice itself.
  std::string DefaultBaseURL{};
  std::string RoutingMode{};
  std::string ServiceProfile{};
  std::map<std::string, model::APIProtocol> ModelOverrides{};
  // Each value is a complete ModelRouteView, so copying a provider copies every route with its
  // evidence. Pass the view by reference where no copy is wanted.
  std::map<std::string, ModelRouteView> ModelRoutes{};
  int64_t ID = 0;
  std::string Name{};
  std::string Type{};
  model::APIProtocol APIProtocol{};
  std::string BaseURL{};
  // Tells only that a key is stored. A host that wants to change the key sends the new one in
  // ProviderUpdateParams::APIKey.
  bool APIKeySet = false;
  // Counts in Available() only when no key is stored. With Enabled true and APIKeySet false, a
  // true value here gives true && (false || true), which is true, and a false value gives false.
  bool APIKeyOptional = false;
  std::vector<std::string> Models{};  // model marks
  // Decides first in Available(): when false, the result is false whatever the two key flags say.
  // The default is false, so a provider built without setting it is not available.
  bool Enabled = false;

  // Enabled, and either a key is stored or none is needed.
  bool Available() const { return Enabled && (APIKeySet || APIKeyOptional); }

  // Compares the lists and maps in full, including the nested routes. Models is compared in order,
  // so reordering alone makes two views unequal, whereas map entries are sorted by key and the
  // order of insertion does not matter.
  bool operator==(const ProviderView&) const = default;
  // Available() has no entry because it is computed and not stored. A reader of the JSON gets its
  // three inputs, enabled, apiKeySet and apiKeyOptional, and has to combine them the same way, so
  // a change to the rule must be made on both sides.
  NORVEL_JSON_FIELDS(
      json::Field("capabilityOverrides", &ProviderView::CapabilityOverrides, json::IfSet),
      json::Field("defaultBaseUrl", &ProviderView::DefaultBaseURL, json::IfSet),
      json::Field("routingMode", &ProviderView::RoutingMode),
      json::Field("serviceProfile", &ProviderView::ServiceProfile),
      json::Field("modelOverrides", &ProviderView::ModelOverrides),
      json::Field("modelRoutes", &ProviderView::ModelRoutes), json::Field("id", &ProviderView::ID),
      json::Field("name", &ProviderView::Name), json::Field("type", &ProviderView::Type),
      json::Field("apiProtocol", &ProviderView::APIProtocol),
      json::Field("baseUrl", &ProviderView::BaseURL),
      json::Field("apiKeySet", &ProviderView::APIKeySet),
      json::Field("apiKeyOptional", &ProviderView::APIKeyOptional, json::IfSet),
      json::Field("models", &ProviderView::Models), json::Field("enabled", &ProviderView::Enabled));
};
NORVEL_JSON_CODEC(ProviderView);

// Result of "provider/list".
struct ProviderListResult {
  // Holds whole views and not just ids, so one reply carries the routes and overrides of each
  // provider in it. An empty vector is a valid result for no providers.
  std::vector<ProviderView> Providers{};

  bool operator==(const ProviderListResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("providers", &ProviderListResult::Providers));
};
NORVEL_JSON_CODEC(ProviderListResult);

// Params naming one provider ("provider/delete", "provider/models", ...).
struct ProviderIDParams {
  // The 0 is only the starting value. The struct does not reject it, so a handler that receives it
  // has to look the id up like any other and deal with finding nothing.
  int64_t ID = 0;

  bool operator==(const ProviderIDParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("id", &ProviderIDParams::ID));
};
NORVEL_JSON_CODEC(ProviderIDParams);

// Result of "provider/models" and "provider/discover".
struct ProviderModelsResult {
  // Optional because a reply can come without a provider record. Test it before reading; a default
  // ProviderView inside an engaged optional is not the same as no provider and compares unequal to
  // it.
  std::optional<ProviderView> Provider{};
  // Separate from Models, and nothing here makes the keys match that list. Look a model up with
  // find() and allow for a miss, since operator[] would insert an empty entry.
  std::map<std::string, model::ModelCapabilities> Capabilities{};
  std::vector<std::string> Models{};

  bool operator==(const ProviderModelsResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("provider", &ProviderModelsResult::Provider, json::Optional),
                     json::Field("capabilities", &ProviderModelsResult::Capabilities, json::IfSet),
                     json::Field("models", &ProviderModelsResult::Models));
};
NORVEL_JSON_CODEC(ProviderModelsResult);

// Result of "provider/autoMark".
struct ProviderAutoMarkResult {
  // Not optional, unlike ProviderModelsResult::Provider, so a default-built result already
  // contains an empty provider with ID 0. The code that builds the result has to fill it.
  ProviderView Provider{};
  // The three counters are independent numbers. The record does not compute them from
  // Provider.Models or check that they add up to its size, so the code that does the marking must
  // keep them consistent.
  int64_t Matched = 0;
  int64_t Unmatched = 0;
  int64_t Guessed = 0;
  std::string Note{};

  bool operator==(const ProviderAutoMarkResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("provider", &ProviderAutoMarkResult::Provider),
                     json::Field("matched", &ProviderAutoMarkResult::Matched),
                     json::Field("unmatched", &ProviderAutoMarkResult::Unmatched),
                     json::Field("guessed", &ProviderAutoMarkResult::Guessed, json::IfSet),
                     json::Field("note", &ProviderAutoMarkResult::Note, json::IfSet));
};
NORVEL_JSON_CODEC(ProviderAutoMarkResult);

// Params of "provider/create".
struct ProviderCreateParams {
  std::string RoutingMode{};
  std::map<std::string, model::APIProtocol> ModelOverrides{};
  model::APIProtocol APIProtocol{};
  std::string Name{};
  std::string Type{};
  std::string BaseURL{};
  // The key goes in through this field, and the view has no field to bring it back: ProviderView
  // reports only APIKeySet. Being a plain string, it cannot tell an omitted key from an empty one.
  std::string APIKey{};
  std::vector<std::string> Models{};
  std::optional<bool> Enabled{};  // absent = the handler's default

  bool operator==(const ProviderCreateParams&) const = default;
  // Name is the only entry with neither json::IfSet nor json::Optional. For the plain fields
  // marked IfSet, a handler sees just the default value when the caller gave nothing, so it has to
  // read an empty string or list as not given.
  NORVEL_JSON_FIELDS(json::Field("routingMode", &ProviderCreateParams::RoutingMode, json::IfSet),
                     json::Field("modelOverrides", &ProviderCreateParams::ModelOverrides,
                                 json::IfSet),
                     json::Field("apiProtocol", &ProviderCreateParams::APIProtocol, json::IfSet),
                     json::Field("name", &ProviderCreateParams::Name),
                     json::Field("type", &ProviderCreateParams::Type, json::IfSet),
                     json::Field("baseUrl", &ProviderCreateParams::BaseURL, json::IfSet),
                     json::Field("apiKey", &ProviderCreateParams::APIKey, json::IfSet),
                     json::Field("models", &ProviderCreateParams::Models, json::IfSet),
                     json::Field("enabled", &ProviderCreateParams::Enabled, json::Optional));
};
NORVEL_JSON_CODEC(ProviderCreateParams);

// Params of "provider/update". Every absent field keeps the stored value.
// The lists and maps are optional too: an empty one is a request to clear,
// while null or no member at all changes nothing.
struct ProviderUpdateParams {
  // Needs two steps to read: first whether the optional is engaged, then whether the map has
  // entries. Reaching for value_or with an empty map would merge the two cases and turn an
  // untouched field into a clear.
  std::optional<std::map<std::string, model::ModelCapabilities>> CapabilityOverrides{};
  std::optional<std::string> RoutingMode{};
  std::optional<std::map<std::string, model::APIProtocol>> ModelOverrides{};
  std::optional<model::APIProtocol> APIProtocol{};
  // The one member that is not optional, as it selects the provider to change and is not itself a
  // change.
  int64_t ID = 0;
  std::optional<std::string> Name{};
  std::optional<std::string> Type{};
  std::optional<std::string> BaseURL{};
  // Disengaged and engaged with an empty string are different states here, so test has_value() and
  // not empty() to find out whether the caller touched the key.
  std::optional<std::string> APIKey{};
  std::optional<std::vector<std::string>> Models{};
  // An engaged optional holding false converts to true in a condition. Test presence first and
  // then read *Enabled; a bare if (Enabled) would take a request to switch the provider off for
  // one to switch it on.
  std::optional<bool> Enabled{};

  // A disengaged optional is unequal to an engaged one even when the latter holds an empty value.
  // Two updates, one leaving Models out and one clearing it, therefore compare as different
  // requests.
  bool operator==(const ProviderUpdateParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("capabilityOverrides", &ProviderUpdateParams::CapabilityOverrides,
                                 json::Optional),
                     json::Field("routingMode", &ProviderUpdateParams::RoutingMode, json::Optional),
                     json::Field("modelOverrides", &ProviderUpdateParams::ModelOverrides,
                                 json::Optional),
                     json::Field("apiProtocol", &ProviderUpdateParams::APIProtocol, json::Optional),
                     json::Field("id", &ProviderUpdateParams::ID),
                     json::Field("name", &ProviderUpdateParams::Name, json::Optional),
                     json::Field("type", &ProviderUpdateParams::Type, json::Optional),
                     json::Field("baseUrl", &ProviderUpdateParams::BaseURL, json::Optional),
                     json::Field("apiKey", &ProviderUpdateParams::APIKey, json::Optional),
                     json::Field("models", &ProviderUpdateParams::Models, json::Optional),
                     json::Field("enabled", &ProviderUpdateParams::Enabled, json::Optional));
};
NORVEL_JSON_CODEC(ProviderUpdateParams);

// A web-search engine as the host sees it; the key itself never travels.
struct SearchEngineView {
  int64_t ID = 0;
  std::string Provider{};
  std::string Name{};
  std::string BaseURL{};
  // Serves the purpose of the flag of the same name in ProviderView, but there is no counterpart
  // to APIKeyOptional and no Available(). Whether an engine without a key can be used is not
  // decided in this record.
  bool APIKeySet = false;
  bool Enabled = false;

  bool operator==(const SearchEngineView&) const = default;
  NORVEL_JSON_FIELDS(json::Field("id", &SearchEngineView::ID),
                     json::Field("provider", &SearchEngineView::Provider),
                     json::Field("name", &SearchEngineView::Name),
                     json::Field("baseUrl", &SearchEngineView::BaseURL),
                     json::Field("apiKeySet", &SearchEngineView::APIKeySet),
                     json::Field("enabled", &SearchEngineView::Enabled));
};
NORVEL_JSON_CODEC(SearchEngineView);

// Params of "search/delete".
struct SearchEngineIDParams {
  int64_t ID = 0;

  bool operator==(const SearchEngineIDParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("id", &SearchEngineIDParams::ID));
};
NORVEL_JSON_CODEC(SearchEngineIDParams);

// Params of "search/create".
struct SearchEngineCreateParams {
  std::string Provider{};
  std::string Name{};
  std::string BaseURL{};
  std::string APIKey{};
  // A plain bool, so an omitted member and an explicit false look the same to the handler.
  // ProviderCreateParams::Enabled is optional and keeps the two apart; copying logic from one
  // handler to the other must allow for that.
  bool Enabled = false;

  bool operator==(const SearchEngineCreateParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("provider", &SearchEngineCreateParams::Provider),
                     json::Field("name", &SearchEngineCreateParams::Name, json::IfSet),
                     json::Field("baseUrl", &SearchEngineCreateParams::BaseURL, json::IfSet),
                     json::Field("apiKey", &SearchEngineCreateParams::APIKey, json::IfSet),
                     json::Field("enabled", &SearchEngineCreateParams::Enabled, json::IfSet));
};
NORVEL_JSON_CODEC(SearchEngineCreateParams);

// Params of "search/update"; absent fields keep the stored values.
struct SearchEngineUpdateParams {
  int64_t ID = 0;
  // Engaged means replace, even when the text is empty. With Name holding "" and BaseURL
  // disengaged, the update asks for an empty name and leaves the address as stored.
  std::optional<std::string> Provider{};
  std::optional<std::string> Name{};
  std::optional<std::string> BaseURL{};
  std::optional<std::string> APIKey{};
  std::optional<bool> Enabled{};

  bool operator==(const SearchEngineUpdateParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("id", &SearchEngineUpdateParams::ID),
                     json::Field("provider", &SearchEngineUpdateParams::Provider, json::Optional),
                     json::Field("name", &SearchEngineUpdateParams::Name, json::Optional),
                     json::Field("baseUrl", &SearchEngineUpdateParams::BaseURL, json::Optional),
                     json::Field("apiKey", &SearchEngineUpdateParams::APIKey, json::Optional),
                     json::Field("enabled", &SearchEngineUpdateParams::Enabled, json::Optional));
};
NORVEL_JSON_CODEC(SearchEngineUpdateParams);

// Params of "search/test".
struct SearchEngineTestParams {
  int64_t ID = 0;
  // Carries no json::IfSet, and an empty string remains a value this struct can hold, so any rule
  // about blank queries belongs to the handler.
  std::string Query{};

  bool operator==(const SearchEngineTestParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("id", &SearchEngineTestParams::ID),
                     json::Field("query", &SearchEngineTestParams::Query));
};
NORVEL_JSON_CODEC(SearchEngineTestParams);

// One search result of "search/test": the same shape as a web source.
using SearchHit = SearchSource;

// Result of "search/test".
struct SearchEngineTestResult {
  std::string Provider{};
  // SearchHit is only an alias, so these elements are SearchSource objects. A change to that type
  // changes this reply as well, and there is no separate codec for hits in this header.
  std::vector<SearchHit> Results{};

  bool operator==(const SearchEngineTestResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("provider", &SearchEngineTestResult::Provider),
                     json::Field("results", &SearchEngineTestResult::Results));
};
NORVEL_JSON_CODEC(SearchEngineTestResult);

// Params of "mcp/probe".
struct MCPProbeParams {
  MCPServerConfig Server{};

  bool operator==(const MCPProbeParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("server", &MCPProbeParams::Server));
};
NORVEL_JSON_CODEC(MCPProbeParams);

// One tool an MCP server offers.
struct MCPToolInfo {
  std::string Name{};
  std::string Description{};
  // False is both the default and what remains when nothing was said about the tool. Read it as
  // not declared read-only, which is weaker than known to write.
  bool ReadOnly = false;

  bool operator==(const MCPToolInfo&) const = default;
  NORVEL_JSON_FIELDS(json::Field("name", &MCPToolInfo::Name),
                     json::Field("description", &MCPToolInfo::Description, json::IfSet),
                     json::Field("readOnly", &MCPToolInfo::ReadOnly, json::IfSet));
};
NORVEL_JSON_CODEC(MCPToolInfo);

// Result of "mcp/probe".
struct MCPProbeResult {
  // Starts false, so a result that is never filled in reads as a failed probe with no error text.
  // Success has to be set explicitly.
  bool OK = false;
  std::string Error{};
  std::vector<MCPToolInfo> Tools{};
  // Optional so that a measured 0 ms differs from no measurement. Dropping the optional would make
  // both read as 0.
  std::optional<int64_t> DurationMS{};

  bool operator==(const MCPProbeResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("ok", &MCPProbeResult::OK),
                     json::Field("error", &MCPProbeResult::Error, json::IfSet),
                     json::Field("tools", &MCPProbeResult::Tools, json::IfSet),
                     json::Field("durationMs", &MCPProbeResult::DurationMS, json::Optional));
};
NORVEL_JSON_CODEC(MCPProbeResult);

// Params of "plugin/install".
struct PluginInstallParams {
  std::string Path{};

  bool operator==(const PluginInstallParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("path", &PluginInstallParams::Path));
};
NORVEL_JSON_CODEC(PluginInstallParams);

// Params naming one plugin ("plugin/delete", ...).
struct PluginUUIDParams {
  // Plugins are addressed by a text UUID, unlike providers and search engines, which use an
  // integer id. PluginView has both UUID and PluginID; these params match the former.
  std::string UUID{};

  bool operator==(const PluginUUIDParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("uuid", &PluginUUIDParams::UUID));
};
NORVEL_JSON_CODEC(PluginUUIDParams);

// Params of "plugin/toggle".
struct PluginToggleParams {
  std::string UUID{};
  // Holds the wanted state and not a request to flip, in spite of the name of the method. Sending
  // the same value twice therefore asks for the same end state.
  bool Enabled = false;

  bool operator==(const PluginToggleParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("uuid", &PluginToggleParams::UUID),
                     json::Field("enabled", &PluginToggleParams::Enabled));
};
NORVEL_JSON_CODEC(PluginToggleParams);

// Params of "plugin/config".
struct PluginConfigParams {
  std::string UUID{};
  // An empty string is the only way to express no connection here, as the field is not optional.
  // PluginSetConfigParams uses the same convention, so a read and a write for one connection must
  // carry the same value.
  std::string ConnectionID{};

  bool operator==(const PluginConfigParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("uuid", &PluginConfigParams::UUID),
                     json::Field("connectionId", &PluginConfigParams::ConnectionID, json::IfSet));
};
NORVEL_JSON_CODEC(PluginConfigParams);

// One configuration field of a plugin.
struct PluginConfigField {
  std::string Key{};
  std::string Type{};
  std::string Description{};
  bool Required = false;
  bool Secret = false;
  // Needed beside Value because an empty string alone could mean either nothing stored or an empty
  // stored value. For a secret field, too, it can report presence without relying on the text in
  // Value.
  bool IsSet = false;
  std::string Value{};

  bool operator==(const PluginConfigField&) const = default;
  NORVEL_JSON_FIELDS(json::Field("key", &PluginConfigField::Key),
                     json::Field("type", &PluginConfigField::Type),
                     json::Field("description", &PluginConfigField::Description, json::IfSet),
                     json::Field("required", &PluginConfigField::Required),
                     json::Field("secret", &PluginConfigField::Secret),
                     json::Field("isSet", &PluginConfigField::IsSet),
                     json::Field("value", &PluginConfigField::Value, json::IfSet));
};
NORVEL_JSON_CODEC(PluginConfigField);

// Result of "plugin/config".
struct PluginConfigResult {
  std::vector<PluginConfigField> Fields{};

  bool operator==(const PluginConfigResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("fields", &PluginConfigResult::Fields));
};
NORVEL_JSON_CODEC(PluginConfigResult);

// Params of "plugin/setConfig".
struct PluginSetConfigParams {
  std::string UUID{};
  std::string ConnectionID{};
  std::string Key{};
  // Listed without json::IfSet, unlike ConnectionID, so an empty string counts as a value being
  // set and not as a missing member.
  std::string Value{};

  bool operator==(const PluginSetConfigParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("uuid", &PluginSetConfigParams::UUID),
                     json::Field("connectionId", &PluginSetConfigParams::ConnectionID, json::IfSet),
                     json::Field("key", &PluginSetConfigParams::Key),
                     json::Field("value", &PluginSetConfigParams::Value));
};
NORVEL_JSON_CODEC(PluginSetConfigParams);

// Result of "plugin/emailTest".
struct EmailTestResult {
  bool OK = false;
  std::string Error{};
  std::string IMAPHost{};
  // The port is a plain integer with 0 as its starting value, and the type does not limit it to
  // the TCP range up to 65535. The same holds for SMTPPort.
  int64_t IMAPPort = 0;
  std::string SMTPHost{};
  int64_t SMTPPort = 0;

  bool operator==(const EmailTestResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("ok", &EmailTestResult::OK),
                     json::Field("error", &EmailTestResult::Error, json::IfSet),
                     json::Field("imapHost", &EmailTestResult::IMAPHost, json::IfSet),
                     json::Field("imapPort", &EmailTestResult::IMAPPort, json::IfSet),
                     json::Field("smtpHost", &EmailTestResult::SMTPHost, json::IfSet),
                     json::Field("smtpPort", &EmailTestResult::SMTPPort, json::IfSet));
};
NORVEL_JSON_CODEC(EmailTestResult);

// A skill directory contributed by a plugin.
struct PluginSkill {
  std::string Dir{};
  std::string PluginName{};
  // Links the skill back to its plugin. PluginName is for people to read and nothing here makes it
  // unique, so match on this field.
  std::string PluginUUID{};

  bool operator==(const PluginSkill&) const = default;
  NORVEL_JSON_FIELDS(json::Field("dir", &PluginSkill::Dir),
                     json::Field("pluginName", &PluginSkill::PluginName),
                     json::Field("pluginUuid", &PluginSkill::PluginUUID));
};
NORVEL_JSON_CODEC(PluginSkill);

// Result of "plugin/contributions".
struct PluginContributions {
  std::map<std::string, MCPServerConfig> MCPServers{};
  // Kept outside MCPServers because a map has room for only one server per name; names in conflict
  // need a list of their own to be reported at all.
  std::vector<std::string> MCPConflicts{};
  std::vector<PluginSkill> Skills{};
  bool ComputerUse = false;
  bool Email = false;

  bool operator==(const PluginContributions&) const = default;
  NORVEL_JSON_FIELDS(json::Field("mcpServers", &PluginContributions::MCPServers),
                     json::Field("mcpConflicts", &PluginContributions::MCPConflicts, json::IfSet),
                     json::Field("skills", &PluginContributions::Skills),
                     json::Field("computerUse", &PluginContributions::ComputerUse),
                     json::Field("email", &PluginContributions::Email, json::IfSet));
};
NORVEL_JSON_CODEC(PluginContributions);

// A named connection of a channel plugin.
struct ChannelConnectionView {
  std::string UUID{};
  std::string Name{};
  // Belongs to this one connection. PluginView has a list of the same name at plugin level, so a
  // plugin with an empty list can still have a connection that lacks settings.
  std::vector<std::string> MissingConfig{};

  bool operator==(const ChannelConnectionView&) const = default;
  NORVEL_JSON_FIELDS(json::Field("uuid", &ChannelConnectionView::UUID),
                     json::Field("name", &ChannelConnectionView::Name),
                     json::Field("missingConfig", &ChannelConnectionView::MissingConfig));
};
NORVEL_JSON_CODEC(ChannelConnectionView);

// Params of "channel/connectionCreate".
struct ConnectionCreateParams {
  std::string PluginUUID{};
  std::string Name{};

  bool operator==(const ConnectionCreateParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("pluginUuid", &ConnectionCreateParams::PluginUUID),
                     json::Field("name", &ConnectionCreateParams::Name));
};
NORVEL_JSON_CODEC(ConnectionCreateParams);

// Params of "channel/connectionRename".
struct ConnectionRenameParams {
  std::string UUID{};
  std::string Name{};

  bool operator==(const ConnectionRenameParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("uuid", &ConnectionRenameParams::UUID),
                     json::Field("name", &ConnectionRenameParams::Name));
};
NORVEL_JSON_CODEC(ConnectionRenameParams);

// The four keys of a channel binding ("channel/revoke").
struct ChannelBindingKey {
  std::string PluginUUID{};
  std::string ChannelID{};
  std::string ConnectionID{};
  std::string ExternalKey{};

  // Two keys are equal only when all four strings match. Bindings that share plugin, channel and
  // external key but have connections "a" and "b" are different bindings, so a lookup must not
  // skip ConnectionID.
  bool operator==(const ChannelBindingKey&) const = default;
  NORVEL_JSON_FIELDS(json::Field("pluginUuid", &ChannelBindingKey::PluginUUID),
                     json::Field("channelId", &ChannelBindingKey::ChannelID),
                     json::Field("connectionId", &ChannelBindingKey::ConnectionID),
                     json::Field("externalKey", &ChannelBindingKey::ExternalKey));
};
NORVEL_JSON_CODEC(ChannelBindingKey);

// Params of "channel/authorize": a binding key followed by what it is
// allowed with.
struct ChannelAuthorizeParams : ChannelBindingKey {
  int64_t ProviderID = 0;
  std::string Model{};
  // The type is written with its namespace because the member has the same name. Unqualified, the
  // name would change its meaning inside the class, which the language forbids and some compilers
  // reject.
  protocol::ApprovalPolicy ApprovalPolicy{};
  // An empty vector and an omitted list look alike here, so the handler has to treat both the same
  // way.
  std::vector<std::string> AllowedTools{};

  // Compares the ChannelBindingKey base first and then the members above. Comparing a plain
  // ChannelBindingKey with one of these uses the base operator instead and looks at the four key
  // strings alone.
  bool operator==(const ChannelAuthorizeParams&) const = default;
  // The inherited keys are listed again by hand, ahead of the new members. A key added to
  // ChannelBindingKey has to be added here too, or it would be in the struct and in == but not in
  // this list.
  NORVEL_JSON_FIELDS(json::Field("pluginUuid", &ChannelAuthorizeParams::PluginUUID),
                     json::Field("channelId", &ChannelAuthorizeParams::ChannelID),
                     json::Field("connectionId", &ChannelAuthorizeParams::ConnectionID),
                     json::Field("externalKey", &ChannelAuthorizeParams::ExternalKey),
                     json::Field("providerId", &ChannelAuthorizeParams::ProviderID),
                     json::Field("model", &ChannelAuthorizeParams::Model),
                     json::Field("approvalPolicy", &ChannelAuthorizeParams::ApprovalPolicy,
                                 json::IfSet),
                     json::Field("allowedTools", &ChannelAuthorizeParams::AllowedTools,
                                 json::IfSet));
};
NORVEL_JSON_CODEC(ChannelAuthorizeParams);

// Result of "wechat/loginStart".
struct WeChatLoginStartResult {
  // WeChatLoginPollParams has a field with the same wire name, so the host can hand this value
  // back and the poll can be tied to the sign-in that was started.
  std::string Token{};
  std::string Image{};

  bool operator==(const WeChatLoginStartResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("token", &WeChatLoginStartResult::Token),
                     json::Field("image", &WeChatLoginStartResult::Image));
};
NORVEL_JSON_CODEC(WeChatLoginStartResult);

// Params of "wechat/loginPoll".
struct WeChatLoginPollParams {
  std::string UUID{};
  std::string Token{};
  std::string ConnectionID{};

  bool operator==(const WeChatLoginPollParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("uuid", &WeChatLoginPollParams::UUID),
                     json::Field("token", &WeChatLoginPollParams::Token),
                     json::Field("connectionId", &WeChatLoginPollParams::ConnectionID,
                                 json::IfSet));
};
NORVEL_JSON_CODEC(WeChatLoginPollParams);

// Result of "wechat/loginPoll".
struct WeChatLoginPollResult {
  // Free text with no enum behind it, so the compiler will not point out a new or misspelled
  // status. Saved is a separate flag, and a reader should check it instead of inferring it from
  // the status.
  std::string Status{};
  bool Saved = false;
  std::string ConnectionID{};

  bool operator==(const WeChatLoginPollResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("status", &WeChatLoginPollResult::Status),
                     json::Field("saved", &WeChatLoginPollResult::Saved),
                     json::Field("connectionId", &WeChatLoginPollResult::ConnectionID,
                                 json::IfSet));
};
NORVEL_JSON_CODEC(WeChatLoginPollResult);

// An installed plugin ("plugin/list").
struct PluginView {
  std::string UUID{};
  std::string PluginID{};
  std::string Name{};
  std::string Description{};
  std::string Version{};
  std::string Source{};
  bool Enabled = false;
  // These four are numbers, while PluginContributions::Skills holds the skill entries themselves.
  // Nothing in the records keeps a number here in step with such a list.
  int64_t Skills = 0;
  int64_t MCP = 0;
  int64_t Tools = 0;
  int64_t Channels = 0;
  std::vector<std::string> Permissions{};
  std::vector<std::string> MissingConfig{};
  // ChannelConnectionView is defined earlier in the header because comparing this vector needs the
  // complete element type. Moving PluginView above it would break the build.
  std::vector<ChannelConnectionView> Connections{};

  bool operator==(const PluginView&) const = default;
  NORVEL_JSON_FIELDS(json::Field("uuid", &PluginView::UUID),
                     json::Field("pluginId", &PluginView::PluginID, json::IfSet),
                     json::Field("name", &PluginView::Name),
                     json::Field("description", &PluginView::Description, json::IfSet),
                     json::Field("version", &PluginView::Version, json::IfSet),
                     json::Field("source", &PluginView::Source),
                     json::Field("enabled", &PluginView::Enabled),
                     json::Field("skills", &PluginView::Skills),
                     json::Field("mcp", &PluginView::MCP), json::Field("tools", &PluginView::Tools),
                     json::Field("channels", &PluginView::Channels),
                     json::Field("permissions", &PluginView::Permissions),
                     json::Field("missingConfig", &PluginView::MissingConfig),
                     json::Field("connections", &PluginView::Connections));
};
NORVEL_JSON_CODEC(PluginView);

// One supervised channel ("channel/status").
struct ChannelStatusView {
  std::string PluginUUID{};
  std::string PluginName{};
  std::string ChannelID{};
  std::string DisplayName{};
  std::string ConnectionID{};
  std::string ConnectionName{};
  // Plain text like WeChatLoginPollResult::Status, so code that branches on it needs a fallback
  // for values it does not know.
  std::string State{};
  int64_t Attempts = 0;
  std::string LastError{};

  bool operator==(const ChannelStatusView&) const = default;
  NORVEL_JSON_FIELDS(json::Field("pluginUuid", &ChannelStatusView::PluginUUID),
                     json::Field("pluginName", &ChannelStatusView::PluginName),
                     json::Field("channelId", &ChannelStatusView::ChannelID),
                     json::Field("displayName", &ChannelStatusView::DisplayName, json::IfSet),
                     json::Field("connectionId", &ChannelStatusView::ConnectionID, json::IfSet),
                     json::Field("connectionName", &ChannelStatusView::ConnectionName, json::IfSet),
                     json::Field("state", &ChannelStatusView::State),
                     json::Field("attempts", &ChannelStatusView::Attempts, json::IfSet),
                     json::Field("lastError", &ChannelStatusView::LastError, json::IfSet));
};
NORVEL_JSON_CODEC(ChannelStatusView);

// One stored channel binding ("channel/bindings").
struct ChannelBindingView {
  // Repeats the four strings of ChannelBindingKey as its own members and does not derive from it,
  // so a view cannot be passed where a key is expected. To revoke a listed binding, copy
  // PluginUUID, ChannelID, ConnectionID and ExternalKey into a key; ConnectionName and DisplayName
  // are not part of it.
  std::string PluginUUID{};
  std::string ChannelID{};
  std::string ConnectionID{};
  std::string ConnectionName{};
  std::string ExternalKey{};
  std::string DisplayName{};
  std::string SessionID{};
  int64_t ProviderID = 0;
  std::string Model{};
  // Defaults to false, so a binding built without setting it reads as not allowed even if a model
  // or tools are filled in.
  bool Allowed = false;
  protocol::ApprovalPolicy ApprovalPolicy{};
  std::vector<std::string> AllowedTools{};
  std::string LastMessage{};

  bool operator==(const ChannelBindingView&) const = default;
  // ApprovalPolicy and AllowedTools stand here without json::IfSet, although
  // ChannelAuthorizeParams marks both with it. ProviderID and Model are the reverse: marked here
  // and unmarked there. Keep the two lists apart when editing one of them.
  NORVEL_JSON_FIELDS(json::Field("pluginUuid", &ChannelBindingView::PluginUUID),
                     json::Field("channelId", &ChannelBindingView::ChannelID),
                     json::Field("connectionId", &ChannelBindingView::ConnectionID),
                     json::Field("connectionName", &ChannelBindingView::ConnectionName,
                                 json::IfSet),
                     json::Field("externalKey", &ChannelBindingView::ExternalKey),
                     json::Field("displayName", &ChannelBindingView::DisplayName, json::IfSet),
                     json::Field("sessionId", &ChannelBindingView::SessionID, json::IfSet),
                     json::Field("providerId", &ChannelBindingView::ProviderID, json::IfSet),
                     json::Field("model", &ChannelBindingView::Model, json::IfSet),
                     json::Field("allowed", &ChannelBindingView::Allowed),
                     json::Field("approvalPolicy", &ChannelBindingView::ApprovalPolicy),
                     json::Field("allowedTools", &ChannelBindingView::AllowedTools),
                     json::Field("lastMessage", &ChannelBindingView::LastMessage, json::IfSet));
};
NORVEL_JSON_CODEC(ChannelBindingView);

}  // namespace norvel::protocol

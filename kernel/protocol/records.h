// The records of the frame protocol: timeline items and their
// notifications, session, turn and kernel method parameters and results, the
// model configuration of a session and its roles, MCP server settings, and
// the model mark of a provider's model list.
//
// Fields are written in declaration order. Lists and maps are plain
// containers, so an empty one is written [] or {} where its rule writes it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "model/model.h"

namespace norvel::protocol {

// Roles a model can be marked with.
using ModelRole = std::string;
// Role names must stay in lower case: ParseModelMark lowercases a role before it searches
// kModelRoles, so a constant with a capital letter would match no mark. A new role has to be added
// in several places that the compiler does not tie together: a constant here, kModelRoles with its
// size, a member and JSON field of RoleModels, and a branch in RoleModels::Get.
inline constexpr std::string_view kModelRoleVision = "vision";
inline constexpr std::string_view kModelRoleSTT = "stt";
inline constexpr std::string_view kModelRoleTTS = "tts";
inline constexpr std::string_view kModelRoleImage = "image";
// The canonical order of roles in a model mark.
inline constexpr std::array<std::string_view, 4> kModelRoles = {kModelRoleVision, kModelRoleSTT,
                                                                kModelRoleTTS, kModelRoleImage};

// Kinds of timeline entries.
using ItemKind = std::string;
// ItemKind is plain text, so the compiler accepts any string as a kind, and code that branches on
// it needs a path for values outside this list. The constants are string views: they can be
// assigned to or compared with an ItemKind directly, but constructing one from them takes an
// explicit std::string(...).
inline constexpr std::string_view kItemKindUserMessage = "userMessage";
inline constexpr std::string_view kItemKindAgentMessage = "agentMessage";
inline constexpr std::string_view kItemKindLLM = "llm";
inline constexpr std::string_view kItemKindToolCall = "toolCall";
inline constexpr std::string_view kItemKindNotice = "notice";
// The phase of a notice item that waits for the user's approval.
inline constexpr std::string_view kItemPhaseApproval = "approval";

// What an approval request asks for.
using ApprovalKind = std::string;
// Kinds, scopes, outcomes and policies of approvals are all aliases of std::string. Passing one
// where another is meant compiles without a warning, so the constant names are the only guard.
inline constexpr std::string_view kApprovalKindExec = "exec";
inline constexpr std::string_view kApprovalKindWrite = "write";
inline constexpr std::string_view kApprovalKindWriteOutside = "write-outside";
inline constexpr std::string_view kApprovalKindExternal = "external";

// "session" grants the approved path for the rest of the session; any other
// value grants the one call.
using ApprovalScope = std::string;
inline constexpr std::string_view kApprovalScopeSession = "session";

// Result of a call's approval; empty when approved or not needed.
using ApprovalOutcome = std::string;
// Approval has no constant of its own. It shares the empty text with "not needed", which is also
// the default of Item::ApprovalOutcome, so the field alone cannot tell the two apart.
inline constexpr std::string_view kApprovalOutcomeDeclined = "declined";
inline constexpr std::string_view kApprovalOutcomeFailed = "failed";
inline constexpr std::string_view kApprovalOutcomeCanceled = "canceled";

// A session's approval policy.
using ApprovalPolicy = std::string;
// The ApprovalPolicy members of the records below start as empty text, which is none of these
// values. Code that reads a policy from a record has to handle the empty case separately.
inline constexpr std::string_view kApprovalPolicyOnWrite = "on-write";
inline constexpr std::string_view kApprovalPolicyAuto = "auto";
inline constexpr std::string_view kApprovalPolicyAlways = "always";
inline constexpr std::string_view kApprovalPolicyBypass = "bypass";
inline constexpr std::string_view kApprovalPolicyNever = "never";

// Action names of the browser and computer tools; the tool families own the
// vocabulary.
using BrowserAction = std::string;
using ComputerAction = std::string;

// Token counts of a model call, turn or item.
struct Usage {
  // The three counts are stored independently. Nothing here derives TotalTokens from the other two
  // or checks that they add up, so whoever fills the record must set it.
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;

  // The defaulted comparison takes in each member, so a member added later takes part in it
  // without further work. The JSON field list below does not grow by itself.
  bool operator==(const Usage&) const = default;
  // This list is kept by hand beside the members. A member left out of it still counts in
  // operator== but has no JSON field, so two records could differ while their JSON is the same.
  // Keep the list in the order of the declarations.
  NORVEL_JSON_FIELDS(json::Field("inputTokens", &Usage::InputTokens),
                     json::Field("outputTokens", &Usage::OutputTokens),
                     json::Field("totalTokens", &Usage::TotalTokens));
};
// The declaration here has its counterpart in records.cc, where NORVEL_JSON_CODEC_DEFINE names the
// same type. A new record needs both lines.
NORVEL_JSON_CODEC(Usage);

// One content piece of a tool result.
struct ToolContent {
  std::string Type{};
  std::string URL{};
  std::string Hint{};

  bool operator==(const ToolContent&) const = default;
  // Only hint carries json::IfSet; type and url have no rule of their own.
  NORVEL_JSON_FIELDS(json::Field("type", &ToolContent::Type), json::Field("url", &ToolContent::URL),
                     json::Field("hint", &ToolContent::Hint, json::IfSet));
};
NORVEL_JSON_CODEC(ToolContent);

// One web source.
struct SearchSource {
  // Sources reach a client inside Item::Sources, so a changed key here changes the JSON of
  // timeline items as well.
  std::string Title{};
  std::string URL{};
  std::string Snippet{};

  bool operator==(const SearchSource&) const = default;
  NORVEL_JSON_FIELDS(json::Field("title", &SearchSource::Title),
                     json::Field("url", &SearchSource::URL),
                     json::Field("snippet", &SearchSource::Snippet));
};
NORVEL_JSON_CODEC(SearchSource);

// A reference to another conversation.
struct ThreadRef {
  // Used both by timeline items and by the params of "turn/start". Since those params are also
  // stored as the payload of a submission, the two keys are part of saved data and not only of
  // live traffic. Title is a copy held next to the ID; nothing here keeps it in step with the
  // conversation it names.
  std::string ID{};
  std::string Title{};

  bool operator==(const ThreadRef&) const = default;
  NORVEL_JSON_FIELDS(json::Field("id", &ThreadRef::ID), json::Field("title", &ThreadRef::Title));
};
NORVEL_JSON_CODEC(ThreadRef);

// One timeline entry of a conversation.
struct Item {
  // One record serves all item kinds, and nothing in it ties a member to a kind. A reader should
  // branch on Kind and expect the members that do not apply to hold their defaults. For a notice
  // that waits for the user, Phase holds kItemPhaseApproval.
  std::string Phase{};
  std::vector<ToolContent> Content{};
  std::string CallID{};
  std::string ParentID{};
  std::string RequestID{};
  std::string ID{};
  // Together with ID the only member whose JSON field has no rule.
  ItemKind Kind{};
  int64_t At = 0;
  std::string Text{};
  std::vector<json::Bytes> Images{};
  std::vector<ThreadRef> References{};
  std::string ToolName{};
  std::string ToolArgs{};
  std::string ToolResult{};
  // False is both the default and the value of a call that succeeded, so it says nothing about
  // whether a tool ran at all.
  bool ToolFailed = false;
  // The type is written with its namespace because the member has the same name. Inside the struct
  // the plain name would mean the member, and using it for both is ill-formed in C++. Other
  // members below are qualified for the same reason.
  protocol::ApprovalOutcome ApprovalOutcome{};
  std::string Summary{};
  std::vector<std::string> Artifacts{};
  std::vector<SearchSource> Sources{};
  int64_t Seq = 0;
  int64_t StartedAt = 0;
  int64_t DurationMS = 0;
  std::string Model{};
  int64_t Round = 0;
  int64_t TTFTMS = 0;
  // Optional, so that a measured 0 ms stays distinct from "not measured". TTFTMS and ThinkMS are
  // plain integers and cannot make that difference: their 0 may mean either.
  std::optional<int64_t> PreparationMS{};
  std::optional<int64_t> FirstByteMS{};
  int64_t ThinkMS = 0;
  int64_t ToolCalls = 0;
  // Absent means that no counts were given, which is not equal to a Usage whose three counts are
  // 0.
  std::optional<protocol::Usage> Usage{};

  // Covers bookkeeping members such as Seq and the timings too. Two items with the same text but
  // different Seq values are unequal, so this does not answer whether two items show the same
  // content.
  bool operator==(const Item&) const = default;
  NORVEL_JSON_FIELDS(json::Field("phase", &Item::Phase, json::IfSet),
                     json::Field("content", &Item::Content, json::IfSet),
                     json::Field("callId", &Item::CallID, json::IfSet),
                     json::Field("parentId", &Item::ParentID, json::IfSet),
                     json::Field("requestId", &Item::RequestID, json::IfSet),
                     json::Field("id", &Item::ID), json::Field("kind", &Item::Kind),
                     json::Field("at", &Item::At, json::IfSet),
                     json::Field("text", &Item::Text, json::IfSet),
                     json::Field("images", &Item::Images, json::IfSet),
                     json::Field("references", &Item::References, json::IfSet),
                     json::Field("toolName", &Item::ToolName, json::IfSet),
                     json::Field("toolArgs", &Item::ToolArgs, json::IfSet),
                     json::Field("toolResult", &Item::ToolResult, json::IfSet),
                     json::Field("toolFailed", &Item::ToolFailed, json::IfSet),
                     json::Field("approvalOutcome", &Item::ApprovalOutcome, json::IfSet),
                     json::Field("summary", &Item::Summary, json::IfSet),
                     json::Field("artifacts", &Item::Artifacts, json::IfSet),
                     json::Field("sources", &Item::Sources, json::IfSet),
                     json::Field("seq", &Item::Seq, json::IfSet),
                     json::Field("startedAt", &Item::StartedAt, json::IfSet),
                     json::Field("durationMs", &Item::DurationMS, json::IfSet),
                     json::Field("model", &Item::Model, json::IfSet),
                     json::Field("round", &Item::Round, json::IfSet),
                     json::Field("ttftMs", &Item::TTFTMS, json::IfSet),
                     json::Field("preparationMs", &Item::PreparationMS, json::Optional),
                     json::Field("firstByteMs", &Item::FirstByteMS, json::Optional),
                     json::Field("thinkMs", &Item::ThinkMS, json::IfSet),
                     json::Field("toolCalls", &Item::ToolCalls, json::IfSet),
                     json::Field("usage", &Item::Usage, json::Optional));
};
NORVEL_JSON_CODEC(Item);

// Params of "item/started" and "item/completed".
struct ItemNotification {
  // The record does not say whether the item started or completed; only the method name of the
  // notification does. Code that passes the params on has to keep that name with them.
  std::string SessionID{};
  std::string TurnID{};
  // The whole item is carried, not a change to it, in contrast to ItemDeltaNotification, which
  // carries an ID and a piece of text.
  protocol::Item Item{};

  bool operator==(const ItemNotification&) const = default;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &ItemNotification::SessionID),
                     json::Field("turnId", &ItemNotification::TurnID),
                     json::Field("item", &ItemNotification::Item));
};
NORVEL_JSON_CODEC(ItemNotification);

// Params of "item/delta".
struct ItemDeltaNotification {
  // Refers to its item by ItemID alone. A receiver needs to have kept the item under that ID to
  // know its kind or earlier text, as neither is repeated here.
  std::string SessionID{};
  std::string TurnID{};
  std::string ItemID{};
  std::string Delta{};

  bool operator==(const ItemDeltaNotification&) const = default;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &ItemDeltaNotification::SessionID),
                     json::Field("turnId", &ItemDeltaNotification::TurnID),
                     json::Field("itemId", &ItemDeltaNotification::ItemID),
                     json::Field("delta", &ItemDeltaNotification::Delta));
};
NORVEL_JSON_CODEC(ItemDeltaNotification);

// Params of "turn/started" and "turn/completed".
struct TurnNotification {
  std::string SessionID{};
  std::string TurnID{};
  // Absent and all-zero are different values. The same record serves the start and the end of a
  // turn, so a reader must be ready for a turn without counts.
  std::optional<protocol::Usage> Usage{};
  // Error and ErrorCode both start empty, and neither is derived from the other. A sender that
  // reports a failure has to fill each one it wants the client to see.
  std::string Error{};
  std::string ErrorCode{};

  bool operator==(const TurnNotification&) const = default;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &TurnNotification::SessionID),
                     json::Field("turnId", &TurnNotification::TurnID),
                     json::Field("usage", &TurnNotification::Usage, json::Optional),
                     json::Field("error", &TurnNotification::Error, json::IfSet),
                     json::Field("errorCode", &TurnNotification::ErrorCode, json::IfSet));
};
NORVEL_JSON_CODEC(TurnNotification);

// The model of a session or role.
struct ModelConfig {
  std::string ProtocolSource{};
  std::string ServiceProfile{};
  // The defaulted operator== needs this type to be comparable. If it were not, the comparison of
  // ModelConfig would be deleted, and with it that of SessionStartParams, SessionRefresh and
  // SessionConfigureParams, which hold a ModelConfig.
  model::ModelCapabilities Capabilities{};
  int64_t ProviderID = 0;  // 0 = none: the start-up key is used
  model::APIProtocol APIProtocol{};
  std::string BaseURL{};
  std::string Model{};
  std::string ReasoningEffort{};
  bool ReasoningExplicit = false;
  // As a plain number with default 0, it cannot tell a chosen temperature of 0 from one that was
  // not given. A NaN here would make the config unequal even to itself, because NaN does not
  // compare equal to NaN.
  double Temperature = 0;
  int64_t MaxTokens = 0;
  int64_t ContextWindow = 0;
  // Kept apart from ContextWindow and optional, so "nothing configured" differs from a configured
  // 0. ContextWindow itself has just the plain 0 as its default.
  std::optional<int64_t> ConfiguredContextWindow{};

  bool operator==(const ModelConfig&) const = default;
  // The fields capabilities, baseUrl and model have no rule, so their handling does not depend on
  // json::IfSet as that of their neighbours does.
  NORVEL_JSON_FIELDS(json::Field("protocolSource", &ModelConfig::ProtocolSource, json::IfSet),
                     json::Field("serviceProfile", &ModelConfig::ServiceProfile, json::IfSet),
                     json::Field("capabilities", &ModelConfig::Capabilities),
                     json::Field("providerId", &ModelConfig::ProviderID, json::IfSet),
                     json::Field("apiProtocol", &ModelConfig::APIProtocol, json::IfSet),
                     json::Field("baseUrl", &ModelConfig::BaseURL),
                     json::Field("model", &ModelConfig::Model),
                     json::Field("reasoningEffort", &ModelConfig::ReasoningEffort, json::IfSet),
                     json::Field("reasoningExplicit", &ModelConfig::ReasoningExplicit, json::IfSet),
                     json::Field("temperature", &ModelConfig::Temperature, json::IfSet),
                     json::Field("maxTokens", &ModelConfig::MaxTokens, json::IfSet),
                     json::Field("contextWindow", &ModelConfig::ContextWindow, json::IfSet),
                     json::Field("configuredContextWindow", &ModelConfig::ConfiguredContextWindow,
                                 json::Optional));
};
NORVEL_JSON_CODEC(ModelConfig);

// The model of one role.
struct RoleModel {
  // Both members are needed before a role can be used. {3, "m"} is configured; {3, ""} and {0,
  // "m"} are not, and neither is a negative provider. The default value is therefore an
  // unconfigured role, which is what RoleModels::Get returns for an unknown name.
  int64_t ProviderID = 0;
  std::string Model{};

  // A provider is chosen and a model named.
  bool Configured() const { return ProviderID > 0 && !Model.empty(); }

  bool operator==(const RoleModel&) const = default;
  NORVEL_JSON_FIELDS(json::Field("providerId", &RoleModel::ProviderID, json::IfSet),
                     json::Field("model", &RoleModel::Model, json::IfSet));
};
NORVEL_JSON_CODEC(RoleModel);

// The role models of a session.
struct RoleModels {
  // One member for each entry of kModelRoles. The link between member and name exists only in
  // RoleModels::Get and in the JSON keys below, so these must change together.
  RoleModel Vision{};
  RoleModel STT{};
  RoleModel TTS{};
  RoleModel Image{};

  // The model of the role named exactly ("vision", "stt", "tts", "image");
  // the zero RoleModel for any other name.
  RoleModel Get(std::string_view role) const;

  bool operator==(const RoleModels&) const = default;
  // The members are records, not single values or lists, and take json::NonZero where those take
  // json::IfSet. The keys are the same words as the role constants, though they are written out
  // here a second time.
  NORVEL_JSON_FIELDS(json::Field("vision", &RoleModels::Vision, json::NonZero),
                     json::Field("stt", &RoleModels::STT, json::NonZero),
                     json::Field("tts", &RoleModels::TTS, json::NonZero),
                     json::Field("image", &RoleModels::Image, json::NonZero));
};
NORVEL_JSON_CODEC(RoleModels);

// One MCP server of a session.
struct MCPServerConfig {
  // The record has room for a server that is run as a command, with Args and Env, and for one
  // reached by URL, with Headers. It has no field that names the transport and does not prevent
  // both from being filled, so a reader must decide by what is set.
  std::string MobileConnection{};  // id of a saved mobile MCP connection
  int64_t MobileRevision = 0;
  bool OAuth = false;
  std::string Command{};
  std::vector<std::string> Args{};
  // A std::map holds each name once and iterates in key order, so the order in which variables
  // were given is lost but the output order is stable.
  std::map<std::string, std::string> Env{};
  std::string URL{};
  // Keys are compared byte by byte. "Accept" and "accept" would be two entries here, although HTTP
  // treats header names without regard to case.
  std::map<std::string, std::string> Headers{};
  // Because empty stands for all, the list cannot express "no tools". Code that removes names from
  // it must take care: taking away the last one widens the choice to every tool.
  std::vector<std::string> EnabledTools{};  // empty = all
  bool Trusted = false;

  // The order of Args and EnabledTools matters here, so the same tools listed in another order
  // make two configs unequal.
  bool operator==(const MCPServerConfig&) const = default;
  NORVEL_JSON_FIELDS(json::Field("mobileConnection", &MCPServerConfig::MobileConnection,
                                 json::IfSet),
                     json::Field("mobileRevision", &MCPServerConfig::MobileRevision, json::IfSet),
                     json::Field("oauth", &MCPServerConfig::OAuth, json::IfSet),
                     json::Field("command", &MCPServerConfig::Command, json::IfSet),
                     json::Field("args", &MCPServerConfig::Args, json::IfSet),
                     json::Field("env", &MCPServerConfig::Env, json::IfSet),
                     json::Field("url", &MCPServerConfig::URL, json::IfSet),
                     json::Field("headers", &MCPServerConfig::Headers, json::IfSet),
                     json::Field("enabledTools", &MCPServerConfig::EnabledTools, json::IfSet),
                     json::Field("trusted", &MCPServerConfig::Trusted, json::IfSet));
};
NORVEL_JSON_CODEC(MCPServerConfig);

// The start-up record of one MCP server.
struct MCPStartup {
  // Name, Transport and State are free text; this header defines no constants for them, so a
  // change of wording has to be followed wherever the values are compared.
  std::string Name{};
  std::string Transport{};
  std::string State{};
  // Absent is distinct from a start-up that took 0 ms.
  std::optional<int64_t> DurationMS{};
  std::string Reason{};

  bool operator==(const MCPStartup&) const = default;
  NORVEL_JSON_FIELDS(json::Field("name", &MCPStartup::Name),
                     json::Field("transport", &MCPStartup::Transport),
                     json::Field("state", &MCPStartup::State),
                     json::Field("durationMs", &MCPStartup::DurationMS, json::Optional),
                     json::Field("reason", &MCPStartup::Reason, json::IfSet));
};
NORVEL_JSON_CODEC(MCPStartup);

// "session/toolsUpdated": the tools of a session after an MCP server's
// catalog changed.
struct SessionToolsUpdated {
  // Has no operator==, unlike the other records with a codec in this header. Comparing two of them
  // takes a comparison field by field, and a record that held one could not default its own
  // comparison.
  std::string SessionID{};
  std::vector<std::string> Tools{};
  std::map<std::string, std::string> MCPStatus{};
  std::vector<std::string> FoldedTools{};
  // In this record mcpStatus and foldedTools have no json::IfSet, while the fields of the same
  // names in SessionStartResult do. The two records thus follow different rules for an empty list
  // or map, and their field lists should not be copied from one to the other.
  NORVEL_JSON_FIELDS(json::Field("sessionId", &SessionToolsUpdated::SessionID),
                     json::Field("tools", &SessionToolsUpdated::Tools),
                     json::Field("mcpStatus", &SessionToolsUpdated::MCPStatus),
                     json::Field("foldedTools", &SessionToolsUpdated::FoldedTools));
};
NORVEL_JSON_CODEC(SessionToolsUpdated);

// Params of "session/start"; also the saved configuration of a session.
struct SessionStartParams {
  // Since this record is also the saved configuration, its JSON keys are a storage format.
  // Renaming one affects sessions already saved, not only clients that are connected.
  std::string ForkSourceID{};
  std::string ForkItemID{};
  // The one member whose JSON field has no rule at all, so a session configuration is built around
  // a model entry even if that entry holds only defaults.
  ModelConfig Model{};
  std::string ReasoningSummary{};
  std::string Workdir{};
  std::vector<std::string> ProtectedPaths{};
  std::string Instructions{};
  protocol::ApprovalPolicy ApprovalPolicy{};
  // Keyed by text, so one session cannot hold two servers under the same key; assigning a key
  // again replaces the earlier config.
  std::map<std::string, MCPServerConfig> MCPServers{};
  // A plain list here but an optional one in SessionRefresh. At the start no earlier list is in
  // force, so there is nothing that an absent value could keep.
  std::vector<std::string> EnabledBuiltins{};
  std::vector<std::string> SkillDirs{};
  std::string MemoryFile{};
  bool CodeMode = false;
  // Worded in the negative: the default false leaves the sandbox on, and turning it off has to be
  // asked for. The Enable flags around it work the other way, with false as off.
  bool DisableSandbox = false;
  bool EnableComputerUse = false;
  bool EnableBrowser = false;
  bool EnableEmail = false;
  // Independent of EnableEmail. Nothing in the record requires an address when the flag is set, or
  // the flag when an address is given.
  std::string MailboxAddress{};
  bool EnableSchedule = false;
  bool EnableAppConfig = false;
  bool EnableAttachments = false;
  std::string Title{};
  std::string Locale{};
  std::string ParentID{};
  std::string AgentPath{};
  RoleModels Roles{};
  bool ModelSeesImages = false;

  // Compares the full configuration, including each MCP server and the model. Lists are compared
  // in order, so the same SkillDirs in another sequence count as a change.
  bool operator==(const SessionStartParams&) const = default;
  // Many of these options appear again in SessionRefresh, which is a separate struct with its own
  // list. An option that should also be re-applied on resume has to be added to both, and the
  // rules of the two lists differ in places.
  NORVEL_JSON_FIELDS(
      json::Field("forkSourceId", &SessionStartParams::ForkSourceID, json::IfSet),
      json::Field("forkItemId", &SessionStartParams::ForkItemID, json::IfSet),
      json::Field("model", &SessionStartParams::Model),
      json::Field("reasoningSummary", &SessionStartParams::ReasoningSummary, json::IfSet),
      json::Field("workdir", &SessionStartParams::Workdir, json::IfSet),
      json::Field("protectedPaths", &SessionStartParams::ProtectedPaths, json::IfSet),
      json::Field("instructions", &SessionStartParams::Instructions, json::IfSet),
      json::Field("approvalPolicy", &SessionStartParams::ApprovalPolicy, json::IfSet),
      json::Field("mcpServers", &SessionStartParams::MCPServers, json::IfSet),
      json::Field("enabledBuiltins", &SessionStartParams::EnabledBuiltins, json::IfSet),
      json::Field("skillDirs", &SessionStartParams::SkillDirs, json::IfSet),
      json::Field("memoryFile", &SessionStartParams::MemoryFile, json::IfSet),
      json::Field("codeMode", &SessionStartParams::CodeMode, json::IfSet),
      json::Field("disableSandbox", &SessionStartParams::DisableSandbox, json::IfSet),
      json::Field("enableComputerUse", &SessionStartParams::EnableComputerUse, json::IfSet),
      json::Field("enableBrowser", &SessionStartParams::EnableBrowser, json::IfSet),
      json::Field("enableEmail", &SessionStartParams::EnableEmail, json::IfSet),
      json::Field("mailboxAddress", &SessionStartParams::MailboxAddress, json::IfSet),
      json::Field("enableSchedule", &SessionStartParams::EnableSchedule, json::IfSet),
      json::Field("enableAppConfig", &SessionStartParams::EnableAppConfig, json::IfSet),
      json::Field("enableAttachments", &SessionStartParams::EnableAttachments, json::IfSet),
      json::Field("title", &SessionStartParams::Title, json::IfSet),
      json::Field("locale", &SessionStartParams::Locale, json::IfSet),
      json::Field("parentId", &SessionStartParams::ParentID, json::IfSet),
      json::Field("agentPath", &SessionStartParams::AgentPath, json::IfSet),
      json::Field("roles", &SessionStartParams::Roles, json::NonZero),
      json::Field("modelSeesImages", &SessionStartParams::ModelSeesImages, json::IfSet));
};
NORVEL_JSON_CODEC(SessionStartParams);

// The options "session/resume" re-applies to a stored session.
struct SessionRefresh {
  std::optional<ModelConfig> RecoveryModel{};  // used when the stored model cannot be restored
  // Absent keeps the list in force; an empty list offers every built-in.
  std::optional<std::vector<std::string>> EnabledBuiltins{};
  // Unlike EnabledBuiltins, the servers and skill directories are plain containers. The record has
  // no way to say "keep what is stored" for them: an empty map or list is simply an empty value.
  std::map<std::string, MCPServerConfig> MCPServers{};
  std::vector<std::string> SkillDirs{};
  std::string MemoryFile{};
  bool EnableComputerUse = false;
  bool EnableBrowser = false;
  bool EnableEmail = false;
  std::string MailboxAddress{};
  bool EnableSchedule = false;
  bool EnableAppConfig = false;
  bool EnableAttachments = false;
  std::string Locale{};
  // The JSON field of this flag has no rule here, while in SessionStartParams the same flag
  // carries json::IfSet. CodeMode and EnableComputerUse differ in the same way.
  bool DisableSandbox = false;
  bool CodeMode = false;
  protocol::ApprovalPolicy ApprovalPolicy{};
  RoleModels Roles{};
  bool ModelSeesImages = false;

  // An absent EnabledBuiltins and a present empty one are unequal, which matches their different
  // meanings.
  bool operator==(const SessionRefresh&) const = default;
  // The rule of enabledBuiltins has to keep absent and empty apart. Merging them would turn "offer
  // every built-in" into "keep the list in force".
  NORVEL_JSON_FIELDS(json::Field("recoveryModel", &SessionRefresh::RecoveryModel, json::Optional),
                     json::Field("enabledBuiltins", &SessionRefresh::EnabledBuiltins, json::IfSet),
                     json::Field("mcpServers", &SessionRefresh::MCPServers),
                     json::Field("skillDirs", &SessionRefresh::SkillDirs),
                     json::Field("memoryFile", &SessionRefresh::MemoryFile),
                     json::Field("enableComputerUse", &SessionRefresh::EnableComputerUse),
                     json::Field("enableBrowser", &SessionRefresh::EnableBrowser, json::IfSet),
                     json::Field("enableEmail", &SessionRefresh::EnableEmail, json::IfSet),
                     json::Field("mailboxAddress", &SessionRefresh::MailboxAddress, json::IfSet),
                     json::Field("enableSchedule", &SessionRefresh::EnableSchedule, json::IfSet),
                     json::Field("enableAppConfig", &SessionRefresh::EnableAppConfig, json::IfSet),
                     json::Field("enableAttachments", &SessionRefresh::EnableAttachments,
                                 json::IfSet),
                     json::Field("locale", &SessionRefresh::Locale, json::IfSet),
                     json::Field("disableSandbox", &SessionRefresh::DisableSandbox),
                     json::Field("codeMode", &SessionRefresh::CodeMode),
                     json::Field("approvalPolicy", &SessionRefresh::ApprovalPolicy),
                     json::Field("roles", &SessionRefresh::Roles, json::NonZero),
                     json::Field("modelSeesImages", &SessionRefresh::ModelSeesImages, json::IfSet));
};
NORVEL_JSON_CODEC(SessionRefresh);

// Result of "session/start" and "session/resume".
struct SessionStartResult {
  std::string TurnID{};  // a turn still running in the session
  std::string ReasoningEffort{};
  std::string SessionID{};
  // The lists and maps of this result describe the session as a whole. Tools, MCPStatus and
  // FoldedTools come again in SessionToolsUpdated when a catalog changes, so a client that stores
  // them should replace its copy then.
  std::vector<std::string> Tools{};
  std::map<std::string, std::string> MCPStatus{};
  // A list, so it keeps the order in which the records were added, whereas MCPStatus is sorted by
  // key.
  std::vector<protocol::MCPStartup> MCPStartup{};
  std::string Model{};
  // 0 is the default here as in ModelConfig, where it stands for no provider.
  int64_t ProviderID = 0;
  std::vector<std::string> Skills{};
  std::vector<std::string> FoldedTools{};
  std::string Workspace{};

  bool operator==(const SessionStartResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("turnId", &SessionStartResult::TurnID, json::IfSet),
                     json::Field("reasoningEffort", &SessionStartResult::ReasoningEffort),
                     json::Field("sessionId", &SessionStartResult::SessionID),
                     json::Field("tools", &SessionStartResult::Tools),
                     json::Field("mcpStatus", &SessionStartResult::MCPStatus, json::IfSet),
                     json::Field("mcpStartup", &SessionStartResult::MCPStartup, json::IfSet),
                     json::Field("model", &SessionStartResult::Model, json::IfSet),
                     json::Field("providerId", &SessionStartResult::ProviderID, json::IfSet),
                     json::Field("skills", &SessionStartResult::Skills, json::IfSet),
                     json::Field("foldedTools", &SessionStartResult::FoldedTools, json::IfSet),
                     json::Field("workspace", &SessionStartResult::Workspace, json::IfSet));
};
NORVEL_JSON_CODEC(SessionStartResult);

// Params naming one session ("session/history", "session/delete", ...).
struct SessionIDParams {
  // Shared by several methods. A field added for one of them would appear in the params of the
  // others too, so a method with further needs gets a record of its own, as resume, archive and
  // rename have.
  std::string SessionID{};

  bool operator==(const SessionIDParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &SessionIDParams::SessionID));
};
NORVEL_JSON_CODEC(SessionIDParams);

// Params of "session/resume".
struct SessionResumeParams {
  std::string SessionID{};
  // Absent is not the same as a default SessionRefresh. A present one carries values even if
  // nobody set them, such as an empty MCPServers map and flags that are false, so a caller with
  // nothing to re-apply should leave it out.
  std::optional<SessionRefresh> Refresh{};

  bool operator==(const SessionResumeParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &SessionResumeParams::SessionID),
                     json::Field("refresh", &SessionResumeParams::Refresh, json::Optional));
};
NORVEL_JSON_CODEC(SessionResumeParams);

// Params of "session/archive".
struct SessionArchiveParams {
  std::string SessionID{};
  // One method serves both directions, so false is a request as much as true is. The JSON field
  // therefore has no json::IfSet.
  bool Archived = false;

  bool operator==(const SessionArchiveParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &SessionArchiveParams::SessionID),
                     json::Field("archived", &SessionArchiveParams::Archived));
};
NORVEL_JSON_CODEC(SessionArchiveParams);

// Params of "session/rename".
struct SessionRenameParams {
  std::string SessionID{};
  // Taken as given: the record neither trims the title nor refuses an empty one.
  std::string Title{};

  bool operator==(const SessionRenameParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &SessionRenameParams::SessionID),
                     json::Field("title", &SessionRenameParams::Title));
};
NORVEL_JSON_CODEC(SessionRenameParams);

// Params of "session/search".
struct SessionSearchParams {
  std::string RequestID{};
  // An empty keyword is representable, and the record does not check for it.
  std::string Keyword{};

  bool operator==(const SessionSearchParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("requestId", &SessionSearchParams::RequestID, json::IfSet),
                     json::Field("keyword", &SessionSearchParams::Keyword));
};
NORVEL_JSON_CODEC(SessionSearchParams);

// Result of "session/history".
struct SessionHistoryResult {
  // Holds the same Item records that the notifications carry, so a change to Item reaches both the
  // history and the live timeline. The result has no cursor or count beside the list.
  std::vector<Item> Items{};

  bool operator==(const SessionHistoryResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("items", &SessionHistoryResult::Items));
};
NORVEL_JSON_CODEC(SessionHistoryResult);

// Params of "session/configure". The optional texts tell "absent" from
// "present and empty".
struct SessionConfigureParams {
  // Absent and "" are two different requests here, so callers should leave the member unset unless
  // they mean to send the empty text.
  std::optional<std::string> ReasoningEffort{};
  // Not optional: the empty text is the only way to leave the policy unstated.
  protocol::ApprovalPolicy ApprovalPolicy{};
  std::string SessionID{};
  // Not optional either. A caller that wants to change only the policy still has a ModelConfig in
  // the record, with an empty model name and provider 0 unless it fills them in.
  ModelConfig Model{};
  std::optional<std::string> Workspace{};

  bool operator==(const SessionConfigureParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("reasoningEffort", &SessionConfigureParams::ReasoningEffort,
                                 json::Optional),
                     json::Field("approvalPolicy", &SessionConfigureParams::ApprovalPolicy,
                                 json::IfSet),
                     json::Field("sessionId", &SessionConfigureParams::SessionID),
                     json::Field("model", &SessionConfigureParams::Model),
                     json::Field("workspace", &SessionConfigureParams::Workspace, json::Optional));
};
NORVEL_JSON_CODEC(SessionConfigureParams);

// Values of TurnStartParams::Mode besides the empty default.
inline constexpr std::string_view kTurnModeQueue = "queue";
// The mode is plain text, and with the empty default it has three defined values. Other text is
// not stopped by the type.
inline constexpr std::string_view kTurnModeSteer = "steer";

// Params of "turn/start"; also the durable payload of a submission.
struct TurnStartParams {
  std::string TimeZone{};
  // Optional because 0 is a real offset, that of UTC itself. A plain integer could not tell a
  // client in UTC from one that sent no offset.
  std::optional<int64_t> UTCOffsetMinutes{};
  std::string Mode{};
  bool IdleOnly = false;
  std::string RequestID{};
  std::string SessionID{};
  std::string Text{};
  // Images travel inside the record as bytes, but audio is named by path. A stored submission
  // therefore holds its images itself, while its audio depends on the files still being in place
  // when it is read.
  std::vector<json::Bytes> Images{};
  std::vector<std::string> AudioPaths{};
  std::vector<ThreadRef> References{};

  bool operator==(const TurnStartParams&) const = default;
  // Only sessionId and text have no rule. The payload of a submission is stored in this form, so a
  // renamed key also affects submissions that were saved before the change.
  NORVEL_JSON_FIELDS(json::Field("timeZone", &TurnStartParams::TimeZone, json::IfSet),
                     json::Field("utcOffsetMinutes", &TurnStartParams::UTCOffsetMinutes,
                                 json::Optional),
                     json::Field("mode", &TurnStartParams::Mode, json::IfSet),
                     json::Field("idleOnly", &TurnStartParams::IdleOnly, json::IfSet),
                     json::Field("requestId", &TurnStartParams::RequestID, json::IfSet),
                     json::Field("sessionId", &TurnStartParams::SessionID),
                     json::Field("text", &TurnStartParams::Text),
                     json::Field("images", &TurnStartParams::Images, json::IfSet),
                     json::Field("audioPaths", &TurnStartParams::AudioPaths, json::IfSet),
                     json::Field("references", &TurnStartParams::References, json::IfSet));
};
NORVEL_JSON_CODEC(TurnStartParams);

// Result of "turn/start".
struct TurnStartResult {
  std::string TurnID{};
  // False is the default, so a sender has to set it for a turn that was queued.
  bool Queued = false;

  bool operator==(const TurnStartResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("turnId", &TurnStartResult::TurnID),
                     json::Field("queued", &TurnStartResult::Queued, json::IfSet));
};
NORVEL_JSON_CODEC(TurnStartResult);

// Params of "turn/interrupt".
struct TurnInterruptParams {
  std::string SessionID{};
  // Its JSON field carries json::IfSet and that of SessionID does not, so an interrupt may name
  // just the session.
  std::string TurnID{};

  bool operator==(const TurnInterruptParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &TurnInterruptParams::SessionID),
                     json::Field("turnId", &TurnInterruptParams::TurnID, json::IfSet));
};
NORVEL_JSON_CODEC(TurnInterruptParams);

// Params of "initialize".
struct InitializeParams {
  std::string ClientName{};
  std::string ClientVersion{};
  // Starts as false, so a client that wants it has to set it.
  bool LiveTimeline = false;

  bool operator==(const InitializeParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("clientName", &InitializeParams::ClientName),
                     json::Field("clientVersion", &InitializeParams::ClientVersion),
                     json::Field("liveTimeline", &InitializeParams::LiveTimeline, json::IfSet));
};
NORVEL_JSON_CODEC(InitializeParams);

// Result of "initialize".
struct InitializeResult {
  std::string Version{};
  std::string DataHome{};
  // Not bound to a session. The tools of a particular session come in SessionStartResult and
  // SessionToolsUpdated.
  std::vector<std::string> Tools{};

  bool operator==(const InitializeResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("version", &InitializeResult::Version),
                     json::Field("dataHome", &InitializeResult::DataHome),
                     json::Field("tools", &InitializeResult::Tools));
};
NORVEL_JSON_CODEC(InitializeResult);

// Params of "config/locale".
struct ConfigLocaleParams {
  // Names no session, in contrast to the Locale members of SessionStartParams and SessionRefresh,
  // which belong to one.
  std::string Locale{};

  bool operator==(const ConfigLocaleParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("locale", &ConfigLocaleParams::Locale));
};
NORVEL_JSON_CODEC(ConfigLocaleParams);

// Params of "usage/summary".
struct UsageSummaryParams {
  // A signed number without a range check: 0 is the default and negative values fit, so the code
  // that uses it has to settle what they mean.
  int64_t Days = 0;

  bool operator==(const UsageSummaryParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("days", &UsageSummaryParams::Days));
};
NORVEL_JSON_CODEC(UsageSummaryParams);

// Params of "channel/media".
struct ChannelMediaParams {
  // The only member, and its rule is json::NonZero, so params without a role model are a valid
  // value of this record.
  RoleModels Roles{};

  bool operator==(const ChannelMediaParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("roles", &ChannelMediaParams::Roles, json::NonZero));
};
NORVEL_JSON_CODEC(ChannelMediaParams);

// Params of "audio/transcribe".
struct AudioTranscribeParams {
  // A std::string and not json::Bytes as images are, so it is handled as JSON text; raw audio
  // bytes do not belong in it.
  std::string Audio{};
  std::string Name{};
  // One model, not the whole RoleModels set, so the caller picks it beforehand.
  // RoleModel::Configured tells whether the choice is complete.
  RoleModel Role{};

  bool operator==(const AudioTranscribeParams&) const = default;
  NORVEL_JSON_FIELDS(json::Field("audio", &AudioTranscribeParams::Audio),
                     json::Field("name", &AudioTranscribeParams::Name),
                     json::Field("role", &AudioTranscribeParams::Role));
};
NORVEL_JSON_CODEC(AudioTranscribeParams);

// Result of "audio/transcribe".
struct AudioTranscribeResult {
  // There is no field for a failure, so an empty text says only that no words were returned.
  std::string Text{};

  bool operator==(const AudioTranscribeResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("text", &AudioTranscribeResult::Text));
};
NORVEL_JSON_CODEC(AudioTranscribeResult);

// The parsed form of a model mark: name, roles in order of first
// appearance, context window (0 = none). Never sent on the wire.
struct ParsedModel {
  // Trimmed by ParseModelMark and possibly empty: the mark "#tts" gives an empty Name with the
  // role "tts", and FormatModelMark turns that value into the empty text.
  std::string Name{};
  // After ParseModelMark the roles are in lower case, known and without repeats. A value filled by
  // hand need not be, and FormatModelMark skips what does not match kModelRoles exactly.
  std::vector<ModelRole> Roles{};
  // 0 covers both a mark without a window and one whose window was dropped as unreadable or not
  // positive.
  int64_t Context = 0;

  // Depends on the order of the roles. "m#tts,vision" and "m#vision,tts" parse to unequal values,
  // yet FormatModelMark writes both as "m#vision,tts"; compare the formatted text when the order
  // should not matter.
  bool operator==(const ParsedModel&) const = default;
};

// Reads a model mark: name, then optionally "#" and comma-separated roles,
// then optionally "@" and the context window. Lenient: unknown roles,
// repeats and unreadable windows are dropped.
ParsedModel ParseModelMark(std::string_view mark);

// Writes a model mark with the roles in canonical order; a blank name gives
// the empty text.
std::string FormatModelMark(const ParsedModel& model);

}  // namespace norvel::protocol

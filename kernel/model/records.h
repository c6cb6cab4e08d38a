// Records of the application database: one record per table, the JSON
// column type, the date-time type, and the text enumerations they use.
//
// The records are plain values. Their JSON keys are their column names; the
// rows' column declarations live with the store (appdb/schema.cc).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
#include "model/model.h"

namespace norvel::model {

// One stored JSON document, kept as its bytes. Empty means none: stored as
// NULL and written to JSON as null.
struct JSON {
  // Nothing in this type parses the bytes. Whoever fills them has to supply valid JSON, because
  // JsonEncode writes them out unchanged.
  std::string data;

  JSON() = default;
  // Explicit, so that an ordinary string is not silently taken for a JSON document. The text is
  // moved in and not checked.
  explicit JSON(std::string d) : data(std::move(d)) {}
  // Looks at the bytes, not at the meaning: "{}", "[]" and even "null" count as a document here.
  bool empty() const { return data.empty(); }
  // The reference is into this object, so it must not outlive it or be used across a change of
  // data.
  const std::string& str() const { return data; }
  // Compares bytes, so the same document with other spacing or another key order is unequal:
  // {"a":1} differs from {"a": 1}.
  bool operator==(const JSON& o) const { return data == o.data; }
};
// An empty document has to become null, because writing no bytes at all would leave a key without
// a value.
void JsonEncode(json::Writer& w, const JSON& v);
// Accepts a value of any JSON type and keeps its raw text, so it has no failing case. What the
// document should look like is for its reader to check.
Error JsonDecode(json::ValueRef v, JSON& out);
// True only when no bytes are stored; a document such as "[]" is not zero.
bool JsonIsZero(const JSON& v);

// A point in time; the zero value means unset.
class Time {
 public:
  // Leaves the value unset, so a record made in code has no time until someone assigns one.
  Time() = default;
  // Any point given here counts as set, the epoch included. Time(timeutil::SysTime{}) is therefore
  // not zero and not equal to Time().
  explicit Time(timeutil::SysTime t) : t_(t), set_(true) {}
  // Reads the system clock, which can be stepped back, so two calls in a row need not give rising
  // values.
  static Time Now();

  // Goes by the flag and not by the point held, which is what lets 1970-01-01T00:00:00Z be a real
  // value.
  bool IsZero() const { return !set_; }
  // For an unset Time this returns the default point, which looks like a genuine date in 1970.
  // Test IsZero first wherever the difference matters.
  timeutil::SysTime get() const { return t_; }
  // Two unset times are equal without a look at their points, and a set time never equals an unset
  // one, even when both hold the epoch.
  bool operator==(const Time& o) const { return set_ == o.set_ && (!set_ || t_ == o.t_); }

 private:
  // Means something only while set_ is true. The two are given together by the constructor, and no
  // method changes one without the other.
  timeutil::SysTime t_{};
  bool set_ = false;
};
// RFC 3339 with nanoseconds in the local zone; the zero time is written as
// "0001-01-01T00:00:00Z" and read back as zero.
void JsonEncode(json::Writer& w, const Time& v);
// Leaves out untouched both on null and on every error. A caller that reuses a Time therefore
// keeps the old value unless it resets it first.
Error JsonDecode(json::ValueRef v, Time& out);
// Reports the unset state only; a set Time is never zero, however early it is.
bool JsonIsZero(const Time& v);

// The stored text form of a date-time: "2006-01-02 15:04:05.999999999-07:00"
// in the local zone, fraction without trailing zeros (none when zero).
std::string FormatDateTime(const Time& t);
// Reads the stored form, the same with "T" for the space, and the forms
// without offset (taken as UTC), without fraction, without seconds, and a
// bare date. Nothing else.
std::optional<Time> ParseDateTime(std::string_view s);

// Text enumerations. Other values pass through unchanged.
using ProviderType = std::string;
// This and the next two are the values IsLocalProviderType compares with. Another local type needs
// a constant here and a comparison there.
inline constexpr std::string_view kProviderTypeOllama = "ollama";
inline constexpr std::string_view kProviderTypeLMStudio = "lm-studio";
inline constexpr std::string_view kProviderTypeLocal = "local";
// Neither this nor the next counts as local for IsLocalProviderType.
inline constexpr std::string_view kProviderTypeClaude = "claude";
inline constexpr std::string_view kProviderTypeGemini = "gemini";
// `IsLocal` of a ProviderType: "ollama", "lm-studio" or "local" (exact).
bool IsLocalProviderType(std::string_view type);

// Whether a base URL may be used for a model service: https anywhere; http
// only to localhost or a loopback or private address; never with user
// information, a query or a fragment.
bool ValidLocalModelEndpoint(std::string_view raw);

using FileType = std::string;
// File::IsImage tests for this value, and File::IsTextual for the two below. A file of any other
// type is neither.
inline constexpr std::string_view kFileTypeImage = "image";
inline constexpr std::string_view kFileTypeText = "text";
inline constexpr std::string_view kFileTypeDocument = "document";

using MCPTransport = std::string;
// Values of MCPServer::Transport. A new MCPServer has an empty transport, which equals neither of
// them.
inline constexpr std::string_view kMCPTransportStdio = "stdio";
inline constexpr std::string_view kMCPTransportStreamableHTTP = "streamable_http";

using ThreadStatus = std::string;
// The same text as kMemoryActive. As the enumerations are all std::string, the compiler does not
// notice when a constant of one is used for another.
inline constexpr std::string_view kThreadActive = "active";
inline constexpr std::string_view kThreadArchived = "archived";

using RolloutKind = std::string;
// Values of RolloutItem::Kind. The texts are what the rows hold, so changing one would stop it
// from matching the rows already written.
inline constexpr std::string_view kRolloutThreadStarted = "thread.started";
inline constexpr std::string_view kRolloutTurnStarted = "turn.started";
inline constexpr std::string_view kRolloutUserMessage = "input.user_message";
inline constexpr std::string_view kRolloutAssistantFinal = "output.assistant_final";
inline constexpr std::string_view kRolloutTurnCompleted = "turn.completed";
inline constexpr std::string_view kRolloutToolCompleted = "tool.completed";

using MemoryScope = std::string;
// Values of MemoryItem::Scope. The alias adds no checking, so a misspelled scope compiles and
// simply matches nothing.
inline constexpr std::string_view kMemoryScopeUser = "user";
inline constexpr std::string_view kMemoryScopeAgentUser = "agent_user";

using MemoryStatus = std::string;
// Values of the Status field in both MemoryItem and MemoryRevision. Neither record starts with one
// of them; the default is the empty string.
inline constexpr std::string_view kMemoryCandidate = "candidate";
inline constexpr std::string_view kMemoryActive = "active";
inline constexpr std::string_view kMemoryDeleted = "deleted";

using MemorySensitivity = std::string;
// The only sensitivity named here, though the field can hold other text.
inline constexpr std::string_view kMemorySensitivityNormal = "normal";

using MemoryRevisionAction = std::string;
// Values of MemoryRevision::Action. Actions and statuses use different words: "forgotten" is an
// action and "deleted" a status, so comparing one with the other never matches.
inline constexpr std::string_view kMemoryActionCreated = "created";
inline constexpr std::string_view kMemoryActionUpdated = "updated";
inline constexpr std::string_view kMemoryActionForgotten = "forgotten";

using MemoryEvidenceRelation = std::string;
// Values of MemoryEvidence::Relation. That record also has a field called Source, which is
// separate text and not this constant.
inline constexpr std::string_view kEvidenceSource = "source";
inline constexpr std::string_view kEvidenceUsed = "used";

using PluginSource = std::string;
// A value of Plugin::Source.
inline constexpr std::string_view kPluginSourceLocal = "local";

using SkillSource = std::string;
// A value of Skill::Source. It is not the default, so a skill built in code has an empty source
// until this is set.
inline constexpr std::string_view kSkillSourceCustom = "custom";

using MemoryKind = std::string;
using SearchEngineProvider = std::string;
using HandlerType = std::string;

// providers: one model service.
struct Provider {
  // Has no entry in the field list below, so the JSON form does not carry it and a Provider
  // decoded from JSON cannot take it from there.
  int64_t Revision = 0;
  std::string RoutingMode;
  // This and the other JSON columns are held as text. Reading a setting from one means decoding it
  // first, and changing it means replacing the whole document.
  JSON ModelOverrides;
  JSON ModelMetadata;
  JSON CapabilityOverrides;
  int64_t ID = 0;
  std::string Name;
  ProviderType Type;
  // The type is qualified because the member has the same name. Unqualified, the name would mean
  // the type before this line and the member after it, which C++ does not allow within one class.
  model::APIProtocol APIProtocol;
  std::string BaseURL;
  // Part of the field list, so JSON made from a provider carries the key. Code that passes such
  // JSON on has to reckon with that.
  std::string APIKey;
  JSON Models;
  // A Provider built in code starts disabled; it has to be switched on explicitly.
  bool Enabled = false;
  // Neither timestamp is filled in by the record. Code that creates or changes a provider has to
  // set them.
  Time CreatedAt;
  Time UpdatedAt;

  // Pairs each JSON key with its member. The list is kept by hand, and a member that is left out
  // still compiles, as Revision shows, so a new column has to be added in both places.
  NORVEL_JSON_FIELDS(json::Field("routing_mode", &Provider::RoutingMode),
                     json::Field("model_overrides", &Provider::ModelOverrides),
                     json::Field("model_metadata", &Provider::ModelMetadata),
                     json::Field("capability_overrides", &Provider::CapabilityOverrides),
                     json::Field("id", &Provider::ID), json::Field("name", &Provider::Name),
                     json::Field("type", &Provider::Type),
                     json::Field("api_protocol", &Provider::APIProtocol),
                     json::Field("base_url", &Provider::BaseURL),
                     json::Field("api_key", &Provider::APIKey, json::IfSet),
                     json::Field("models", &Provider::Models, json::IfSet),
                     json::Field("enabled", &Provider::Enabled),
                     json::Field("created_at", &Provider::CreatedAt),
                     json::Field("updated_at", &Provider::UpdatedAt));
  // Compares all members, Revision included, so two providers with the same JSON can still be
  // unequal. The JSON columns are compared byte by byte, so a reformatted document also counts as
  // a change.
  bool operator==(const Provider&) const = default;
};
// Goes with the NORVEL_JSON_CODEC_DEFINE line in records.cc. A new record gets one of each.
NORVEL_JSON_CODEC(Provider);

// mcp_servers: an MCP server of a plugin, or the user's own when PluginUUID
// is empty.
struct MCPServer {
  int64_t ID = 0;
  std::string UUID;
  // Holds a plugin's UUID, not its integer ID.
  std::string PluginUUID;
  std::string Name;
  std::string Description;
  MCPTransport Transport;
  std::string Endpoint;
  // GetArgs decodes this as a list of strings, so it should hold a JSON array such as
  // ["--port","8080"].
  JSON Args;
  // GetEnv decodes this as names mapped to strings, so it should hold a JSON object such as
  // {"MODE":"dev"}.
  JSON Env;
  // The same shape as Env, a JSON object of strings, read by GetHeaders.
  JSON Headers;
  bool Enabled = false;
  Time CreatedAt;
  Time UpdatedAt;

  // The columns decoded; an empty or undecodable column gives an empty
  // result (callers use it as it is).
  std::vector<std::string> GetArgs() const;
  // Parses the column on each call and returns a new map, so changes to the result do not reach
  // Env. The entries come in order of name, not in the order of the document.
  std::map<std::string, std::string> GetEnv() const;
  // Works like GetEnv, on Headers. An empty map does not tell whether the column was empty or
  // could not be decoded.
  std::map<std::string, std::string> GetHeaders() const;

  // Args, Env and Headers go through the JSON type, so they appear as nested JSON and not as
  // quoted strings.
  NORVEL_JSON_FIELDS(json::Field("id", &MCPServer::ID), json::Field("uuid", &MCPServer::UUID),
                     json::Field("plugin_uuid", &MCPServer::PluginUUID, json::IfSet),
                     json::Field("name", &MCPServer::Name),
                     json::Field("description", &MCPServer::Description),
                     json::Field("transport", &MCPServer::Transport),
                     json::Field("endpoint", &MCPServer::Endpoint),
                     json::Field("args", &MCPServer::Args, json::IfSet),
                     json::Field("env", &MCPServer::Env, json::IfSet),
                     json::Field("headers", &MCPServer::Headers, json::IfSet),
                     json::Field("enabled", &MCPServer::Enabled),
                     json::Field("created_at", &MCPServer::CreatedAt),
                     json::Field("updated_at", &MCPServer::UpdatedAt));
};
NORVEL_JSON_CODEC(MCPServer);

// A project has an integer ID and a UUID. Thread refers to it by text, in ProjectUUID, so the UUID
// has to stay the same for as long as threads name it.
struct Project {
  int64_t ID = 0;
  std::string UUID;
  std::string UserID;
  std::string Name;
  // Unset until assigned, and in that state encoded as the year-one text and not as null.
  Time CreatedAt;
  Time UpdatedAt;

  NORVEL_JSON_FIELDS(json::Field("id", &Project::ID), json::Field("uuid", &Project::UUID),
                     json::Field("user_id", &Project::UserID), json::Field("name", &Project::Name),
                     json::Field("created_at", &Project::CreatedAt),
                     json::Field("updated_at", &Project::UpdatedAt));
};
// The codec covers just the members in the field list, which for Project is all of them.
NORVEL_JSON_CODEC(Project);

// threads: one conversation thread.
struct Thread {
  int64_t ID = 0;
  std::string UUID;
  // Plain text like the other UUID fields around it. Nothing in the record checks that a thing
  // named by one of these exists.
  std::string SessionID;
  std::string ParentUUID;
  // Ties a thread to a row of the old conversation table, whose record is Conversation further
  // down.
  std::string LegacyConversationUUID;
  std::string UserID;
  std::string ProjectUUID;
  std::string AgentUUID;
  // Refers to a provider by its integer ID, unlike the project and the agent, which are named by
  // UUID. It starts at 0.
  int64_t ProviderID = 0;
  std::string ModelName;
  // Also an integer reference. Its JSON field is marked json::IfSet while that of ProviderID is
  // not, so the two are not interchangeable for a reader of the JSON.
  int64_t SearchEngineID = 0;
  std::string WorkingDir;
  std::string Title;
  // Empty by default, which is neither kThreadActive nor kThreadArchived, so code that creates a
  // thread has to choose one.
  ThreadStatus Status;
  // Text of its own inside the thread, so a later change to a provider or an agent does not alter
  // it.
  JSON ConfigSnapshot;
  Time CreatedAt;
  Time UpdatedAt;
  // Can be absent in two ways: as an empty optional, or as an optional holding an unset Time. Use
  // the empty optional; the other counts as present, and JsonEncode writes an unset Time as the
  // year-one text. Nothing here keeps this in step with Status, so archiving has to set both.
  std::optional<Time> ArchivedAt;

  // The field names are the column names in lower case with underscores. Renaming a member is
  // harmless to readers, but renaming a key changes the format.
  NORVEL_JSON_FIELDS(json::Field("id", &Thread::ID), json::Field("uuid", &Thread::UUID),
                     json::Field("session_id", &Thread::SessionID),
                     json::Field("parent_uuid", &Thread::ParentUUID, json::IfSet),
                     json::Field("legacy_conversation_uuid", &Thread::LegacyConversationUUID,
                                 json::IfSet),
                     json::Field("user_id", &Thread::UserID),
                     json::Field("project_uuid", &Thread::ProjectUUID, json::IfSet),
                     json::Field("agent_uuid", &Thread::AgentUUID),
                     json::Field("provider_id", &Thread::ProviderID),
                     json::Field("model_name", &Thread::ModelName),
                     json::Field("search_engine_id", &Thread::SearchEngineID, json::IfSet),
                     json::Field("working_dir", &Thread::WorkingDir),
                     json::Field("title", &Thread::Title), json::Field("status", &Thread::Status),
                     json::Field("config_snapshot", &Thread::ConfigSnapshot, json::IfSet),
                     json::Field("created_at", &Thread::CreatedAt),
                     json::Field("updated_at", &Thread::UpdatedAt),
                     json::Field("archived_at", &Thread::ArchivedAt, json::Optional));
};
NORVEL_JSON_CODEC(Thread);

// rollout_items: the ordered items of a thread.
struct RolloutItem {
  int64_t ID = 0;
  // Points at Thread::ID, the integer, and not at the thread's UUID.
  int64_t ThreadID = 0;
  // Gives the place of the item within its thread. The record does not assign it, so whoever
  // appends has to pick the next number.
  int64_t Ordinal = 0;
  // Text, with an empty string for an item that belongs to no turn.
  std::string TurnID;
  RolloutKind Kind;
  // Starts false, so an item is hidden from the model unless its writer says otherwise.
  bool ModelVisible = false;
  // Its field is not marked json::IfSet, unlike most JSON columns here, so an empty payload goes
  // through JsonEncode and comes out as null.
  JSON Payload;
  Time CreatedAt;

  NORVEL_JSON_FIELDS(json::Field("id", &RolloutItem::ID),
                     json::Field("thread_id", &RolloutItem::ThreadID),
                     json::Field("ordinal", &RolloutItem::Ordinal),
                     json::Field("turn_id", &RolloutItem::TurnID, json::IfSet),
                     json::Field("kind", &RolloutItem::Kind),
                     json::Field("model_visible", &RolloutItem::ModelVisible),
                     json::Field("payload", &RolloutItem::Payload),
                     json::Field("created_at", &RolloutItem::CreatedAt));
};
NORVEL_JSON_CODEC(RolloutItem);

// The current state of one memory. Its past states are separate MemoryRevision rows and its
// origins MemoryEvidence rows, both of which refer to it through MemoryID.
struct MemoryItem {
  int64_t ID = 0;
  std::string UUID;
  std::string UserID;
  std::string AgentUUID;
  // Says whose memory it is, with the kMemoryScope values. The record does not check that
  // AgentUUID fits the scope.
  MemoryScope Scope;
  MemoryKind Kind;
  std::string MemoryKey;
  std::string Content;
  std::string Summary;
  // A whole number, while Confidence is a fraction-capable double. No range is enforced on either
  // here.
  int64_t Importance = 0;
  double Confidence = 0;
  // Starts empty and not as kMemorySensitivityNormal, so a test for "normal" fails on an item
  // whose writer left it out.
  MemorySensitivity Sensitivity;
  MemoryStatus Status;
  bool Pinned = false;
  // An empty optional means that no expiry is recorded. An optional holding an unset Time is a
  // different value, so test both levels before comparing dates.
  std::optional<Time> ExpiresAt;
  Time CreatedAt;
  Time UpdatedAt;

  NORVEL_JSON_FIELDS(json::Field("id", &MemoryItem::ID), json::Field("uuid", &MemoryItem::UUID),
                     json::Field("user_id", &MemoryItem::UserID),
                     json::Field("agent_uuid", &MemoryItem::AgentUUID, json::IfSet),
                     json::Field("scope", &MemoryItem::Scope),
                     json::Field("kind", &MemoryItem::Kind),
                     json::Field("memory_key", &MemoryItem::MemoryKey),
                     json::Field("content", &MemoryItem::Content),
                     json::Field("summary", &MemoryItem::Summary),
                     json::Field("importance", &MemoryItem::Importance),
                     json::Field("confidence", &MemoryItem::Confidence),
                     json::Field("sensitivity", &MemoryItem::Sensitivity),
                     json::Field("status", &MemoryItem::Status),
                     json::Field("pinned", &MemoryItem::Pinned),
                     json::Field("expires_at", &MemoryItem::ExpiresAt),
                     json::Field("created_at", &MemoryItem::CreatedAt),
                     json::Field("updated_at", &MemoryItem::UpdatedAt));
};
NORVEL_JSON_CODEC(MemoryItem);

// One step in the history of a memory. It has its own copies of the content, summary and status,
// so it stays readable as it was when the item changes later.
struct MemoryRevision {
  int64_t ID = 0;
  // The integer MemoryItem::ID, although the item has a UUID too.
  int64_t MemoryID = 0;
  // What was done, with the kMemoryAction values, while Status below is the state of the memory.
  MemoryRevisionAction Action;
  std::string Content;
  std::string Summary;
  MemoryStatus Status;
  // Free text; no set of actors is declared here.
  std::string Actor;
  Time CreatedAt;

  NORVEL_JSON_FIELDS(json::Field("id", &MemoryRevision::ID),
                     json::Field("memory_id", &MemoryRevision::MemoryID),
                     json::Field("action", &MemoryRevision::Action),
                     json::Field("content", &MemoryRevision::Content),
                     json::Field("summary", &MemoryRevision::Summary),
                     json::Field("status", &MemoryRevision::Status),
                     json::Field("actor", &MemoryRevision::Actor),
                     json::Field("created_at", &MemoryRevision::CreatedAt));
};
NORVEL_JSON_CODEC(MemoryRevision);

// Links a memory to where it came from or where it was used, as Relation tells. One memory can
// have several such rows, since the link is held on this side.
struct MemoryEvidence {
  int64_t ID = 0;
  int64_t MemoryID = 0;
  MemoryEvidenceRelation Relation;
  // This, MessageID and RunUUID are each marked json::IfSet and start as 0 or empty, so evidence
  // can name just the ones that apply.
  int64_t ConversationID = 0;
  // An integer row ID, not to be confused with the MessageID of the channel records, which is text
  // from the messaging service.
  int64_t MessageID = 0;
  std::string RunUUID;
  std::string Source;
  Time CreatedAt;

  NORVEL_JSON_FIELDS(json::Field("id", &MemoryEvidence::ID),
                     json::Field("memory_id", &MemoryEvidence::MemoryID),
                     json::Field("relation", &MemoryEvidence::Relation),
                     json::Field("conversation_id", &MemoryEvidence::ConversationID, json::IfSet),
                     json::Field("message_id", &MemoryEvidence::MessageID, json::IfSet),
                     json::Field("run_uuid", &MemoryEvidence::RunUUID, json::IfSet),
                     json::Field("source", &MemoryEvidence::Source),
                     json::Field("created_at", &MemoryEvidence::CreatedAt));
};
NORVEL_JSON_CODEC(MemoryEvidence);

// files: an uploaded file.
struct File {
  int64_t ID = 0;
  std::string UUID;
  // A file can be tied to an old conversation and message or to a thread and turn. The unused ones
  // stay 0 or empty, and their JSON fields carry no json::IfSet mark.
  int64_t ConversationID = 0;
  int64_t MessageID = 0;
  int64_t ThreadID = 0;
  std::string TurnID;
  std::string Filename;
  // Kept next to FileType but not used by IsImage or IsTextual.
  std::string ContentType;
  int64_t FileSize = 0;
  // Qualified for the same reason as Provider::APIProtocol: the member takes the name of its type.
  model::FileType FileType;
  std::string StoragePath;  // never written to JSON
  std::string TextContent;
  Time CreatedAt;

  // Goes by FileType alone. A file with content type "image/png" and an empty FileType is not an
  // image here.
  bool IsImage() const { return FileType == kFileTypeImage; }
  // Groups plain text and documents. It tells the type only, and does not promise that TextContent
  // is filled.
  bool IsTextual() const { return FileType == kFileTypeText || FileType == kFileTypeDocument; }

  // StoragePath is missing from the list on purpose; an entry for it would put the path into every
  // JSON form of a file.
  NORVEL_JSON_FIELDS(json::Field("id", &File::ID), json::Field("uuid", &File::UUID),
                     json::Field("conversation_id", &File::ConversationID),
                     json::Field("message_id", &File::MessageID),
                     json::Field("thread_id", &File::ThreadID),
                     json::Field("turn_id", &File::TurnID),
                     json::Field("filename", &File::Filename),
                     json::Field("content_type", &File::ContentType),
                     json::Field("file_size", &File::FileSize),
                     json::Field("file_type", &File::FileType),
                     json::Field("text_content", &File::TextContent, json::IfSet),
                     json::Field("created_at", &File::CreatedAt));
};
NORVEL_JSON_CODEC(File);

// search_engine_configs: one web-search engine.
struct SearchEngineConfig {
  int64_t ID = 0;
  // Inside this struct the name Provider means this text member and hides the Provider record. To
  // use the record here, write model::Provider.
  SearchEngineProvider Provider;
  std::string Name;
  std::string BaseURL;
  // In the field list, as with Provider::APIKey, so the JSON form carries the key.
  std::string APIKey;
  bool Enabled = false;
  Time CreatedAt;
  Time UpdatedAt;

  NORVEL_JSON_FIELDS(json::Field("id", &SearchEngineConfig::ID),
                     json::Field("provider", &SearchEngineConfig::Provider),
                     json::Field("name", &SearchEngineConfig::Name),
                     json::Field("base_url", &SearchEngineConfig::BaseURL),
                     json::Field("api_key", &SearchEngineConfig::APIKey, json::IfSet),
                     json::Field("enabled", &SearchEngineConfig::Enabled),
                     json::Field("created_at", &SearchEngineConfig::CreatedAt),
                     json::Field("updated_at", &SearchEngineConfig::UpdatedAt));
};
NORVEL_JSON_CODEC(SearchEngineConfig);

// A tool definition (no table of its own).
struct Tool {
  int64_t ID = 0;
  std::string UUID;
  std::string Name;
  std::string Description;
  // Raw JSON, passed on without a check that it describes a function.
  JSON FunctionDef;
  // Qualified because the member has the same name as its type.
  model::HandlerType HandlerType;
  JSON HandlerConfig;
  // A Tool made in code therefore starts disabled, whatever the declared default says. Set this
  // explicitly.
  bool Enabled = false;  // the declared default is true
  // Read it through TimeoutSeconds when a limit is needed: with 0 stored here the method gives 30,
  // with 45 it gives 45.
  int64_t Timeout = 0;   // whole seconds; the declared default is 30
  Time CreatedAt;
  Time UpdatedAt;

  // Timeout, or 30 when it is 0 or negative.
  int64_t TimeoutSeconds() const { return Timeout > 0 ? Timeout : 30; }

  // Writes Timeout as stored, not as TimeoutSeconds reports it, so a tool with no timeout appears
  // in JSON with 0 and not with 30.
  NORVEL_JSON_FIELDS(json::Field("id", &Tool::ID), json::Field("uuid", &Tool::UUID),
                     json::Field("name", &Tool::Name),
                     json::Field("description", &Tool::Description),
                     json::Field("function_def", &Tool::FunctionDef),
                     json::Field("handler_type", &Tool::HandlerType),
                     json::Field("handler_config", &Tool::HandlerConfig),
                     json::Field("enabled", &Tool::Enabled), json::Field("timeout", &Tool::Timeout),
                     json::Field("created_at", &Tool::CreatedAt),
                     json::Field("updated_at", &Tool::UpdatedAt));
};
NORVEL_JSON_CODEC(Tool);

// skills: a skill of a plugin, or the user's own.
struct Skill {
  int64_t ID = 0;
  std::string UUID;
  // Empty for the user's own skill; otherwise the UUID of the plugin it belongs to.
  std::string PluginUUID;
  std::string Name;
  std::string Description;
  std::string Instruction;
  SkillSource Source;
  std::string Slug;
  std::string Version;
  std::string Author;
  // A name only, while InstallDir and MainFile are separate text fields. The record neither joins
  // nor checks them.
  std::string DirName;
  std::string InstallDir;
  std::string MainFile;
  JSON Config;
  JSON Permissions;
  // The tool definitions as stored JSON. Tools below holds Tool records, and nothing in the struct
  // keeps the two in step.
  JSON ToolDefs;
  bool Enabled = false;
  Time CreatedAt;
  Time UpdatedAt;
  // Lives in memory and in the JSON form only, so it is empty on a skill just read from its row
  // until some code fills it.
  std::vector<Tool> Tools;  // never stored

  // Includes Tools, so the JSON form can hold more than the row does.
  NORVEL_JSON_FIELDS(json::Field("id", &Skill::ID), json::Field("uuid", &Skill::UUID),
                     json::Field("plugin_uuid", &Skill::PluginUUID, json::IfSet),
                     json::Field("name", &Skill::Name),
                     json::Field("description", &Skill::Description),
                     json::Field("instruction", &Skill::Instruction),
                     json::Field("source", &Skill::Source),
                     json::Field("slug", &Skill::Slug, json::IfSet),
                     json::Field("version", &Skill::Version, json::IfSet),
                     json::Field("author", &Skill::Author, json::IfSet),
                     json::Field("dir_name", &Skill::DirName, json::IfSet),
                     json::Field("install_dir", &Skill::InstallDir, json::IfSet),
                     json::Field("main_file", &Skill::MainFile, json::IfSet),
                     json::Field("config", &Skill::Config, json::IfSet),
                     json::Field("permissions", &Skill::Permissions, json::IfSet),
                     json::Field("tool_defs", &Skill::ToolDefs, json::IfSet),
                     json::Field("enabled", &Skill::Enabled),
                     json::Field("created_at", &Skill::CreatedAt),
                     json::Field("updated_at", &Skill::UpdatedAt),
                     json::Field("tools", &Skill::Tools, json::IfSet));
};
NORVEL_JSON_CODEC(Skill);

// plugins: an installed plugin.
struct Plugin {
  int64_t ID = 0;
  // The value that the PluginUUID fields of the other records hold. PluginID below is a second,
  // separate name and does not serve for those links.
  std::string UUID;
  std::string PluginID;
  PluginSource Source;
  std::string Name;
  std::string Description;
  std::string Version;
  std::string InstallDir;
  // Not marked json::IfSet, so a plugin without a manifest shows null under that key.
  JSON Manifest;
  // The switch of the plugin itself. Its servers and skills have their own Enabled fields, and
  // changing this one does not change theirs.
  bool Enabled = false;
  Time CreatedAt;
  Time UpdatedAt;

  NORVEL_JSON_FIELDS(json::Field("id", &Plugin::ID), json::Field("uuid", &Plugin::UUID),
                     json::Field("plugin_id", &Plugin::PluginID, json::IfSet),
                     json::Field("source", &Plugin::Source), json::Field("name", &Plugin::Name),
                     json::Field("description", &Plugin::Description),
                     json::Field("version", &Plugin::Version),
                     json::Field("install_dir", &Plugin::InstallDir),
                     json::Field("manifest", &Plugin::Manifest),
                     json::Field("enabled", &Plugin::Enabled),
                     json::Field("created_at", &Plugin::CreatedAt),
                     json::Field("updated_at", &Plugin::UpdatedAt));
};
NORVEL_JSON_CODEC(Plugin);

// plugin_configs: one setting of a plugin, per connection.
struct PluginConfig {
  int64_t ID = 0;
  std::string PluginUUID;
  // Together with PluginUUID and Key it tells which setting this is, so the same key can have
  // another value for each connection.
  std::string ConnectionID;
  std::string Key;
  std::string Value;  // never written to JSON
  // Only a mark. Value stays out of the JSON whether this is true or false, so a reader of the
  // JSON learns that a setting exists but never what it holds.
  bool Secret = false;
  Time UpdatedAt;

  // Has no entry for Value. Decoding this JSON gives a record with an empty Value, so writing such
  // a record back would lose the setting.
  NORVEL_JSON_FIELDS(json::Field("id", &PluginConfig::ID),
                     json::Field("plugin_uuid", &PluginConfig::PluginUUID),
                     json::Field("connection_id", &PluginConfig::ConnectionID),
                     json::Field("key", &PluginConfig::Key),
                     json::Field("secret", &PluginConfig::Secret),
                     json::Field("updated_at", &PluginConfig::UpdatedAt));
};
NORVEL_JSON_CODEC(PluginConfig);

// channel_bindings: one conversation of a messaging channel bound to a chat.
struct ChannelBinding {
  int64_t ID = 0;
  std::string PluginUUID;
  std::string ChannelID;
  // The UUID of a ChannelConnection, not its integer ID.
  std::string ConnectionID;
  // Text that names the conversation on the side of the messaging service; DisplayName is only for
  // showing.
  std::string ExternalKey;
  std::string DisplayName;
  // Names the thread by UUID, while ProviderID next to it is an integer ID.
  std::string ThreadUUID;
  int64_t ProviderID = 0;
  std::string ModelName;
  // Starts false, so a new binding is not allowed until something grants it.
  bool Allowed = false;
  std::string ApprovalPolicy;
  // No document and an empty list are different values: the first has no bytes, the second is
  // "[]". Code that reads this has to decide on each.
  JSON AllowedTools;
  // Despite the name this is a time, not the text of a message. It is an empty optional until
  // there has been one.
  std::optional<Time> LastMessage;
  Time CreatedAt;
  Time UpdatedAt;

  NORVEL_JSON_FIELDS(json::Field("id", &ChannelBinding::ID),
                     json::Field("plugin_uuid", &ChannelBinding::PluginUUID),
                     json::Field("channel_id", &ChannelBinding::ChannelID),
                     json::Field("connection_id", &ChannelBinding::ConnectionID),
                     json::Field("external_key", &ChannelBinding::ExternalKey),
                     json::Field("display_name", &ChannelBinding::DisplayName),
                     json::Field("thread_uuid", &ChannelBinding::ThreadUUID),
                     json::Field("provider_id", &ChannelBinding::ProviderID),
                     json::Field("model_name", &ChannelBinding::ModelName),
                     json::Field("allowed", &ChannelBinding::Allowed),
                     json::Field("approval_policy", &ChannelBinding::ApprovalPolicy),
                     json::Field("allowed_tools", &ChannelBinding::AllowedTools, json::IfSet),
                     json::Field("last_message", &ChannelBinding::LastMessage, json::Optional),
                     json::Field("created_at", &ChannelBinding::CreatedAt),
                     json::Field("updated_at", &ChannelBinding::UpdatedAt));
};
NORVEL_JSON_CODEC(ChannelBinding);

// channel_connections: a named connection of a channel plugin.
struct ChannelConnection {
  int64_t ID = 0;
  // The ConnectionID of the other channel records holds this value, so it must not change while
  // they refer to it.
  std::string UUID;  // the connection id
  std::string PluginUUID;
  std::string Name;
  Time CreatedAt;
  Time UpdatedAt;

  NORVEL_JSON_FIELDS(json::Field("id", &ChannelConnection::ID),
                     json::Field("uuid", &ChannelConnection::UUID),
                     json::Field("plugin_uuid", &ChannelConnection::PluginUUID),
                     json::Field("name", &ChannelConnection::Name),
                     json::Field("created_at", &ChannelConnection::CreatedAt),
                     json::Field("updated_at", &ChannelConnection::UpdatedAt));
};
NORVEL_JSON_CODEC(ChannelConnection);

// channel_open_turns: a channel message the connection took and has not
// answered yet; its conversation and how that is reached again. One that an
// earlier run of the kernel left is marked interrupted; confirmed: the
// service was told it arrived (a cursor past it kept), so it cannot hand
// it out again.
struct ChannelOpenTurn {
  int64_t ID = 0;
  // With MessageID it identifies the turn, since message ids come from the service and two
  // connections could use the same one.
  std::string ConnectionID;
  std::string MessageID;
  // The field list includes this member, so the JSON form carries whatever the record holds at
  // that moment.
  std::string Target;  // sealed in the database
  // Independent of Confirmed: a turn can be interrupted with or without the service knowing that
  // the message arrived.
  bool Interrupted = false;
  Time CreatedAt;
  std::string Conversation;  // the conversation's key on the service
  // Starts false, the cautious value: the service may still hand the message out again.
  bool Confirmed = false;

  NORVEL_JSON_FIELDS(json::Field("id", &ChannelOpenTurn::ID),
                     json::Field("connection_id", &ChannelOpenTurn::ConnectionID),
                     json::Field("message_id", &ChannelOpenTurn::MessageID),
                     json::Field("target", &ChannelOpenTurn::Target),
                     json::Field("interrupted", &ChannelOpenTurn::Interrupted),
                     json::Field("created_at", &ChannelOpenTurn::CreatedAt),
                     json::Field("conversation", &ChannelOpenTurn::Conversation),
                     json::Field("confirmed", &ChannelOpenTurn::Confirmed));
};
NORVEL_JSON_CODEC(ChannelOpenTurn);

// channel_handled_messages: a channel message the connection answered, or
// told that a restart interrupted its answer, kept (the latest few
// thousand of a connection) so that the service handing it out again does
// not run it again. notice_due: the conversation is still to be told, when
// the service hands it out again.
struct ChannelHandledMessage {
  int64_t ID = 0;
  std::string ConnectionID;
  // The same pair of ConnectionID and MessageID as in ChannelOpenTurn, so a message coming in
  // again can be looked up in either.
  std::string MessageID;
  // Kept as a key only. Unlike ChannelOpenTurn there is no Target here, so this row alone does not
  // say how to reach the conversation.
  std::string Conversation;
  // Has to be cleared once the conversation has been told, or the notice would be due again the
  // next time.
  bool NoticeDue = false;
  Time CreatedAt;

  NORVEL_JSON_FIELDS(json::Field("id", &ChannelHandledMessage::ID),
                     json::Field("connection_id", &ChannelHandledMessage::ConnectionID),
                     json::Field("message_id", &ChannelHandledMessage::MessageID),
                     json::Field("conversation", &ChannelHandledMessage::Conversation),
                     json::Field("notice_due", &ChannelHandledMessage::NoticeDue),
                     json::Field("created_at", &ChannelHandledMessage::CreatedAt));
};
NORVEL_JSON_CODEC(ChannelHandledMessage);

// channel_cursors: how far a connection's service has handed out its
// messages (a poll offset, a sync cursor), under a name of the adapter's.
struct ChannelCursor {
  int64_t ID = 0;
  std::string ConnectionID;
  // Lets one connection keep several cursors side by side; the name and ConnectionID together
  // select one.
  std::string Name;
  // Text in the service's own form. Do not compare two of them to see which is further on: as
  // text, "10" sorts before "9".
  std::string Value;
  Time UpdatedAt;

  NORVEL_JSON_FIELDS(json::Field("id", &ChannelCursor::ID),
                     json::Field("connection_id", &ChannelCursor::ConnectionID),
                     json::Field("name", &ChannelCursor::Name),
                     json::Field("value", &ChannelCursor::Value),
                     json::Field("updated_at", &ChannelCursor::UpdatedAt));
};
NORVEL_JSON_CODEC(ChannelCursor);

// app_settings: one named setting.
struct AppSetting {
  // Settings have no integer ID, so the key is what identifies one.
  std::string Key;
  // Always text. A number or a flag has to be written and read in a form its users agree on.
  std::string Value;
  Time UpdatedAt;

  NORVEL_JSON_FIELDS(json::Field("key", &AppSetting::Key), json::Field("value", &AppSetting::Value),
                     json::Field("updated_at", &AppSetting::UpdatedAt));
};
NORVEL_JSON_CODEC(AppSetting);

// Legacy tables, only read by the conversation migration.
struct Conversation {
  // Message::ConversationID holds this integer, while Thread::LegacyConversationUUID holds the
  // UUID.
  int64_t ID = 0;
  std::string UUID;
  std::string UserID;
  std::string AgentUUID;
  std::string Title;
  Time CreatedAt;
  Time UpdatedAt;

  NORVEL_JSON_FIELDS(json::Field("id", &Conversation::ID), json::Field("uuid", &Conversation::UUID),
                     json::Field("user_id", &Conversation::UserID),
                     json::Field("agent_uuid", &Conversation::AgentUUID),
                     json::Field("title", &Conversation::Title),
                     json::Field("created_at", &Conversation::CreatedAt),
                     json::Field("updated_at", &Conversation::UpdatedAt));
};
NORVEL_JSON_CODEC(Conversation);

// Carries the provider, model, search engine and working directory that Thread has as fields of
// its own, so a thread does not need an agent row to know them.
struct Agent {
  int64_t ID = 0;
  std::string UUID;
  int64_t ProviderID = 0;
  std::string ModelName;
  int64_t SearchEngineID = 0;
  std::string WorkingDir;

  NORVEL_JSON_FIELDS(json::Field("id", &Agent::ID), json::Field("uuid", &Agent::UUID),
                     json::Field("provider_id", &Agent::ProviderID),
                     json::Field("model_name", &Agent::ModelName),
                     json::Field("search_engine_id", &Agent::SearchEngineID),
                     json::Field("working_dir", &Agent::WorkingDir));
};
NORVEL_JSON_CODEC(Agent);

struct Message {
  int64_t ID = 0;
  int64_t ConversationID = 0;
  // Free text; no role values are declared here.
  std::string Role;
  std::string Content;
  // Can serve to order the messages, but equal times are possible, and then ID is needed to tell
  // them apart.
  Time CreatedAt;

  NORVEL_JSON_FIELDS(json::Field("id", &Message::ID),
                     json::Field("conversation_id", &Message::ConversationID),
                     json::Field("role", &Message::Role), json::Field("content", &Message::Content),
                     json::Field("created_at", &Message::CreatedAt));
};
NORVEL_JSON_CODEC(Message);

// A page of a listing, optionally filtered by a keyword.
struct ListQuery {
  // Both numbers start at 0 and are not corrected here, so the code that runs the listing has to
  // treat 0 or a negative number before computing an offset.
  int64_t Page = 0;
  int64_t PageSize = 0;
  // Empty means that no keyword filter is asked for.
  std::string Keyword;

  NORVEL_JSON_FIELDS(json::Field("page", &ListQuery::Page),
                     json::Field("page_size", &ListQuery::PageSize),
                     json::Field("keyword", &ListQuery::Keyword, json::IfSet));
};
NORVEL_JSON_CODEC(ListQuery);

// A partial provider update: only the present fields are written.
struct UpdateProviderReq {
  // An empty optional leaves the column alone, while a present empty string is written and blanks
  // it. The same goes for the other text fields.
  std::optional<std::string> Name;
  std::optional<std::string> Type;
  // Plain text here, where Provider uses the type model::APIProtocol, so applying the update needs
  // a conversion or a check.
  std::optional<std::string> APIProtocol;
  std::optional<std::string> BaseURL;
  std::optional<std::string> APIKey;
  // Testing the optional itself asks whether the field is present, not whether it is true. An
  // update that disables a provider is present and holds false.
  std::optional<bool> Enabled;
  // Has three states: absent keeps the column, a present empty JSON means no document, and
  // anything else replaces the whole document.
  std::optional<JSON> Models;
  // Set only by the provider service.
  std::optional<std::string> RoutingMode;
  // Replaces the stored overrides as a whole; there is no merging of single entries in this type.
  std::optional<JSON> ModelOverrides;
  std::optional<JSON> CapabilityOverrides;
  std::optional<JSON> ModelMetadata;

  // ID, Revision and the timestamps have no counterpart in this request, so an update cannot name
  // them and the code applying it has to handle them itself.
  NORVEL_JSON_FIELDS(
      json::Field("name", &UpdateProviderReq::Name, json::Optional),
      json::Field("type", &UpdateProviderReq::Type, json::Optional),
      json::Field("api_protocol", &UpdateProviderReq::APIProtocol, json::Optional),
      json::Field("base_url", &UpdateProviderReq::BaseURL, json::Optional),
      json::Field("api_key", &UpdateProviderReq::APIKey, json::Optional),
      json::Field("enabled", &UpdateProviderReq::Enabled, json::Optional),
      json::Field("models", &UpdateProviderReq::Models, json::Optional),
      json::Field("routing_mode", &UpdateProviderReq::RoutingMode, json::Optional),
      json::Field("model_overrides", &UpdateProviderReq::ModelOverrides, json::Optional),
      json::Field("capability_overrides", &UpdateProviderReq::CapabilityOverrides, json::Optional),
      json::Field("model_metadata", &UpdateProviderReq::ModelMetadata, json::Optional));
};
NORVEL_JSON_CODEC(UpdateProviderReq);

// Filters and page for a listing of memories. It has no JSON codec, so it is filled member by
// member in code and cannot be decoded from a request directly.
struct MemoryListQuery {
  std::string UserID;
  std::string AgentUUID;
  // Compared with the kMemoryScope values, and Status below with the memory statuses; both are
  // plain strings that accept any text.
  std::string Scope;
  std::string Status;
  std::string Kind;
  std::string Keyword;
  // Starts at 0 like ListQuery::Page, with the same need for a check before use.
  int64_t Page = 0;
  int64_t PageSize = 0;
  // Nothing here stops this and OnlyPending from both being true, so the code that reads them has
  // to settle which one wins.
  bool IncludeAll = false;
  bool OnlyPending = false;
};

// Describes a search for memories by text, with a limit in place of pages. Like MemoryListQuery it
// has no JSON codec.
struct MemoryRetrieveQuery {
  std::string UserID;
  std::string AgentUUID;
  std::string Query;
  // Starts at 0, so a caller that wants results should set it and not rely on a default from this
  // struct.
  int64_t Limit = 0;
  int64_t TokenHint = 0;  // carried, not used
  bool PinnedOnly = false;
};

}  // namespace norvel::model

/*
 * Declares the database tables of the app as typed C++ objects: each accessor ties column names,
 * SQL types, flags, defaults and indexes to members of one model struct. An accessor builds its
 * table on the first call, keeps it in a function-local static and returns the same const
 * reference from then on, so callers can hold its address and need no setup order. All() gathers
 * most of these tables as untyped TableDef pointers for code that walks the schema, while three
 * tables stay reachable only through their own accessors. Tables refer to each other by plain id
 * or uuid columns; no foreign key is declared here, so keeping the references consistent is left
 * to the code that writes the rows.
 */
#include "appdb/schema.h"

namespace norvel::appdb::schema {

using namespace model;

// Shorthands for the declarations below.
namespace {
// Column flags are bits joined with |, as in NN | IX. A column given no flags is nullable and has
// no index of its own, which is how the created_at and updated_at columns are declared throughout,
// so a row written without them holds NULL there.
constexpr unsigned NN = kNotNull;
constexpr unsigned PK = kAutoPK;
constexpr unsigned UQ = kUnique | kNotNull;  // every unique uuid is NOT NULL
constexpr unsigned IX = kIndexed;
}  // namespace

// Id is the sixth column here, while the other tables put their key first. Code that reads rows by
// position must not assume the key is column 0.
const Table<Provider>& Providers() {
  using R = Provider;
  // Defaults are written as SQL text, which is why string values carry their own single quotes
  // inside the C++ string: "'auto'" is the text auto, while "1" is a bare number. Dropping the
  // inner quotes would make the SQL read auto as an identifier. The enabled column is the only one
  // in the schema that adds kKeepGiven to its flags, so keep that bit when editing it.
  static const Table<R> t(
      "providers", {
                       Col<R>("revision", &R::Revision, kInteger, NN, "1"),
                       Col<R>("routing_mode", &R::RoutingMode, kText, NN, "'auto'"),
                       Col<R>("model_overrides", &R::ModelOverrides, kText),
                       Col<R>("model_metadata", &R::ModelMetadata, kText),
                       Col<R>("capability_overrides", &R::CapabilityOverrides, kText),
                       Col<R>("id", &R::ID, kInteger, PK),
                       Col<R>("name", &R::Name, kText, NN),
                       Col<R>("type", &R::Type, kText, NN),
                       Col<R>("api_protocol", &R::APIProtocol, kText, NN, "'chat-completions'"),
                       Col<R>("base_url", &R::BaseURL, kText, NN),
                       Col<R>("api_key", &R::APIKey, kText),
                       Col<R>("models", &R::Models, kText),
                       Col<R>("enabled", &R::Enabled, kBool, NN | kKeepGiven, "1"),
                       Col<R>("created_at", &R::CreatedAt, kDateTime),
                       Col<R>("updated_at", &R::UpdatedAt, kDateTime),
                   });
  return t;
}

// The plugin_uuid column may be NULL, so a server row can exist without belonging to a plugin.
// Transport and endpoint must be present for every row, whatever the transport, while args, env
// and headers may be NULL. Enabled is NOT NULL without a default, so an insert has to supply it.
const Table<MCPServer>& MCPServers() {
  using R = MCPServer;
  static const Table<R> t("mcp_servers", {
                                             Col<R>("id", &R::ID, kInteger, PK),
                                             Col<R>("uuid", &R::UUID, kText, UQ),
                                             Col<R>("plugin_uuid", &R::PluginUUID, kText, IX),
                                             Col<R>("name", &R::Name, kText, NN),
                                             Col<R>("description", &R::Description, kText),
                                             Col<R>("transport", &R::Transport, kText, NN),
                                             Col<R>("endpoint", &R::Endpoint, kText, NN),
                                             Col<R>("args", &R::Args, kText),
                                             Col<R>("env", &R::Env, kText),
                                             Col<R>("headers", &R::Headers, kText),
                                             Col<R>("enabled", &R::Enabled, kBool, NN),
                                             Col<R>("created_at", &R::CreatedAt, kDateTime),
                                             Col<R>("updated_at", &R::UpdatedAt, kDateTime),
                                         });
  return t;
}

// Only uuid is unique. One user can own several projects with the same name, so look a project up
// by uuid or id and not by name.
const Table<Project>& Projects() {
  using R = Project;
  static const Table<R> t("projects", {
                                          Col<R>("id", &R::ID, kInteger, PK),
                                          Col<R>("uuid", &R::UUID, kText, UQ),
                                          Col<R>("user_id", &R::UserID, kText, NN | IX),
                                          Col<R>("name", &R::Name, kText, NN),
                                          Col<R>("created_at", &R::CreatedAt, kDateTime),
                                          Col<R>("updated_at", &R::UpdatedAt, kDateTime),
                                      });
  return t;
}

// A thread must name its session, user, agent, provider and model, but its parent, project, search
// engine and working directory can be NULL, and readers have to handle that. Links are of mixed
// kinds: provider_id and search_engine_id hold integers, while the project, agent and parent links
// hold uuid text.
const Table<Thread>& Threads() {
  using R = Thread;
  // Status falls back to 'active' when an insert leaves it out. The archived_at column is separate
  // and nullable, and nothing in the table ties the two together, so code that changes one must
  // keep the other in step.
  static const Table<R> t(
      "threads", {
                     Col<R>("id", &R::ID, kInteger, PK),
                     Col<R>("uuid", &R::UUID, kText, UQ),
                     Col<R>("session_id", &R::SessionID, kText, NN | IX),
                     Col<R>("parent_uuid", &R::ParentUUID, kText, IX),
                     Col<R>("legacy_conversation_uuid", &R::LegacyConversationUUID, kText, IX),
                     Col<R>("user_id", &R::UserID, kText, NN | IX),
                     Col<R>("project_uuid", &R::ProjectUUID, kText, IX),
                     Col<R>("agent_uuid", &R::AgentUUID, kText, NN | IX),
                     Col<R>("provider_id", &R::ProviderID, kInteger, NN | IX),
                     Col<R>("model_name", &R::ModelName, kText, NN),
                     Col<R>("search_engine_id", &R::SearchEngineID, kInteger, IX),
                     Col<R>("working_dir", &R::WorkingDir, kText),
                     Col<R>("title", &R::Title, kText),
                     Col<R>("status", &R::Status, kText, NN | IX, "'active'"),
                     Col<R>("config_snapshot", &R::ConfigSnapshot, kText),
                     Col<R>("created_at", &R::CreatedAt, kDateTime),
                     Col<R>("updated_at", &R::UpdatedAt, kDateTime),
                     Col<R>("archived_at", &R::ArchivedAt, kDateTime),
                 });
  return t;
}

// Each row is one numbered item of a thread, pointing at it by an integer thread_id and not by
// uuid. Model_visible defaults to 0, so an item inserted without it counts as not visible.
const Table<RolloutItem>& RolloutItems() {
  using R = RolloutItem;
  // The unique index on (thread_id, ordinal) fixes one item per position. With items (7, 1) and
  // (7, 2) stored, another (7, 2) is rejected but (8, 2) is accepted, so a writer must pick the
  // next free ordinal within the thread. The same index also serves reading one thread in ordinal
  // order.
  static const Table<R> t("rollout_items",
                          {
                              Col<R>("id", &R::ID, kInteger, PK),
                              Col<R>("thread_id", &R::ThreadID, kInteger, NN | IX),
                              Col<R>("ordinal", &R::Ordinal, kInteger, NN),
                              Col<R>("turn_id", &R::TurnID, kText, IX),
                              Col<R>("kind", &R::Kind, kText, NN | IX),
                              Col<R>("model_visible", &R::ModelVisible, kBool, NN, "0"),
                              Col<R>("payload", &R::Payload, kText, NN),
                              Col<R>("created_at", &R::CreatedAt, kDateTime),
                          },
                          {IndexDef{"idx_rollout_thread_ordinal", {"thread_id", "ordinal"}, true}});
  return t;
}

// The memory_key column is indexed but not unique, so several rows can share a key even for the
// same user and scope; a writer that wants one row per key must check for it. New rows start as
// 'candidate' unless a status is given.
const Table<MemoryItem>& MemoryItems() {
  using R = MemoryItem;
  // Importance, confidence and pinned have defaults of 50, 0.8 and 0 but are not NOT NULL. A
  // default applies only when the insert omits the column, so an explicit NULL is still stored and
  // readers must allow for it.
  static const Table<R> t("memory_items",
                          {
                              Col<R>("id", &R::ID, kInteger, PK),
                              Col<R>("uuid", &R::UUID, kText, UQ),
                              Col<R>("user_id", &R::UserID, kText, NN | IX),
                              Col<R>("agent_uuid", &R::AgentUUID, kText, IX),
                              Col<R>("scope", &R::Scope, kText, NN | IX),
                              Col<R>("kind", &R::Kind, kText, NN | IX),
                              Col<R>("memory_key", &R::MemoryKey, kText, NN | IX),
                              Col<R>("content", &R::Content, kText, NN),
                              Col<R>("summary", &R::Summary, kText, NN),
                              Col<R>("importance", &R::Importance, kInteger, IX, "50"),
                              Col<R>("confidence", &R::Confidence, kReal, 0, "0.8"),
                              Col<R>("sensitivity", &R::Sensitivity, kText, NN, "'normal'"),
                              Col<R>("status", &R::Status, kText, NN | IX, "'candidate'"),
                              Col<R>("pinned", &R::Pinned, kBool, IX, "0"),
                              Col<R>("expires_at", &R::ExpiresAt, kDateTime),
                              Col<R>("created_at", &R::CreatedAt, kDateTime),
                              Col<R>("updated_at", &R::UpdatedAt, kDateTime),
                          });
  return t;
}

// Every revision carries its own content, summary and status, so it can be read without the memory
// row it belongs to. Memory_id is indexed but not unique, which lets one memory have many
// revisions. It holds an integer, so it matches the id of a memory and not its uuid.
const Table<MemoryRevision>& MemoryRevisions() {
  using R = MemoryRevision;
  static const Table<R> t("memory_revisions",
                          {
                              Col<R>("id", &R::ID, kInteger, PK),
                              Col<R>("memory_id", &R::MemoryID, kInteger, NN | IX),
                              Col<R>("action", &R::Action, kText, NN),
                              Col<R>("content", &R::Content, kText, NN),
                              Col<R>("summary", &R::Summary, kText, NN),
                              Col<R>("status", &R::Status, kText, NN),
                              Col<R>("actor", &R::Actor, kText, NN),
                              Col<R>("created_at", &R::CreatedAt, kDateTime),
                          });
  return t;
}

// The type is written model::MemoryEvidence because this function has the same name. Inside this
// namespace the function hides the type that the using directive brings in, so the unqualified
// name would not compile as a template argument.
const Table<model::MemoryEvidence>& MemoryEvidence() {
  using R = model::MemoryEvidence;
  // Conversation_id, message_id and run_uuid are independent and nullable, so a row may fill one,
  // several or none of them. Relation and source are required in every case.
  static const Table<R> t("memory_evidence",
                          {
                              Col<R>("id", &R::ID, kInteger, PK),
                              Col<R>("memory_id", &R::MemoryID, kInteger, NN | IX),
                              Col<R>("relation", &R::Relation, kText, NN),
                              Col<R>("conversation_id", &R::ConversationID, kInteger, IX),
                              Col<R>("message_id", &R::MessageID, kInteger, IX),
                              Col<R>("run_uuid", &R::RunUUID, kText, IX),
                              Col<R>("source", &R::Source, kText, NN),
                              Col<R>("created_at", &R::CreatedAt, kDateTime),
                          });
  return t;
}

// A file can be tied to a conversation, a message, a thread or a turn. Conversation_id and
// thread_id are NOT NULL with default 0, so a missing link is stored as 0: an insert that names
// only thread 12 gets conversation_id 0, and a search for IS NULL would not find it. Message_id
// also defaults to 0 but accepts NULL, so test it for both.
const Table<File>& Files() {
  using R = File;
  static const Table<R> t("files",
                          {
                              Col<R>("id", &R::ID, kInteger, PK),
                              Col<R>("uuid", &R::UUID, kText, UQ),
                              Col<R>("conversation_id", &R::ConversationID, kInteger, NN | IX, "0"),
                              Col<R>("message_id", &R::MessageID, kInteger, IX, "0"),
                              Col<R>("thread_id", &R::ThreadID, kInteger, NN | IX, "0"),
                              Col<R>("turn_id", &R::TurnID, kText, NN | IX, "''"),
                              Col<R>("filename", &R::Filename, kText, NN),
                              Col<R>("content_type", &R::ContentType, kText),
                              Col<R>("file_size", &R::FileSize, kInteger, 0, "0"),
                              Col<R>("file_type", &R::FileType, kText, NN),
                              Col<R>("storage_path", &R::StoragePath, kText),
                              Col<R>("text_content", &R::TextContent, kText),
                              Col<R>("created_at", &R::CreatedAt, kDateTime),
                          });
  return t;
}

// Enabled defaults to 0 here, the opposite of the providers table, so an engine inserted without
// the flag starts switched off. Neither provider nor name is unique, which allows several
// configurations for one provider.
const Table<SearchEngineConfig>& SearchEngineConfigs() {
  using R = SearchEngineConfig;
  static const Table<R> t("search_engine_configs",
                          {
                              Col<R>("id", &R::ID, kInteger, PK),
                              Col<R>("provider", &R::Provider, kText, NN),
                              Col<R>("name", &R::Name, kText, NN),
                              Col<R>("base_url", &R::BaseURL, kText, NN),
                              Col<R>("api_key", &R::APIKey, kText),
                              Col<R>("enabled", &R::Enabled, kBool, NN, "0"),
                              Col<R>("created_at", &R::CreatedAt, kDateTime),
                              Col<R>("updated_at", &R::UpdatedAt, kDateTime),
                          });
  return t;
}

// Plugin_uuid is nullable, so a skill can stand alone, and source becomes 'custom' when omitted.
// Dir_name is indexed for lookup but not unique, so a search by directory name can return more
// than one skill.
const Table<Skill>& Skills() {
  using R = Skill;
  static const Table<R> t("skills", {
                                        Col<R>("id", &R::ID, kInteger, PK),
                                        Col<R>("uuid", &R::UUID, kText, UQ),
                                        Col<R>("plugin_uuid", &R::PluginUUID, kText, IX),
                                        Col<R>("name", &R::Name, kText, NN),
                                        Col<R>("description", &R::Description, kText),
                                        Col<R>("instruction", &R::Instruction, kText),
                                        Col<R>("source", &R::Source, kText, NN, "'custom'"),
                                        Col<R>("slug", &R::Slug, kText),
                                        Col<R>("version", &R::Version, kText),
                                        Col<R>("author", &R::Author, kText),
                                        Col<R>("dir_name", &R::DirName, kText, IX),
                                        Col<R>("install_dir", &R::InstallDir, kText),
                                        Col<R>("main_file", &R::MainFile, kText),
                                        Col<R>("config", &R::Config, kText),
                                        Col<R>("permissions", &R::Permissions, kText),
                                        Col<R>("tool_defs", &R::ToolDefs, kText),
                                        Col<R>("enabled", &R::Enabled, kBool, NN),
                                        Col<R>("created_at", &R::CreatedAt, kDateTime),
                                        Col<R>("updated_at", &R::UpdatedAt, kDateTime),
                                    });
  return t;
}

// Uuid is the unique identity of a row, and other tables store it as plugin_uuid. Plugin_id is a
// different, nullable column without a uniqueness rule, so two rows may share one; do not use it
// in place of uuid when joining.
const Table<Plugin>& Plugins() {
  using R = Plugin;
  static const Table<R> t("plugins", {
                                         Col<R>("id", &R::ID, kInteger, PK),
                                         Col<R>("uuid", &R::UUID, kText, UQ),
                                         Col<R>("plugin_id", &R::PluginID, kText, IX),
                                         Col<R>("source", &R::Source, kText, NN, "'local'"),
                                         Col<R>("name", &R::Name, kText, NN),
                                         Col<R>("description", &R::Description, kText),
                                         Col<R>("version", &R::Version, kText),
                                         Col<R>("install_dir", &R::InstallDir, kText, NN),
                                         Col<R>("manifest", &R::Manifest, kText),
                                         Col<R>("enabled", &R::Enabled, kBool, NN),
                                         Col<R>("created_at", &R::CreatedAt, kDateTime),
                                         Col<R>("updated_at", &R::UpdatedAt, kDateTime),
                                     });
  return t;
}

// Stores one value per plugin, connection and key. Because of the unique index, changing a stored
// setting takes an update or an upsert, since a second plain insert of the same three values
// fails.
const Table<PluginConfig>& PluginConfigs() {
  using R = PluginConfig;
  // Connection_id is NOT NULL with a default because it is part of the unique index. In standard
  // SQL, NULLs in a unique index count as different from each other, so with a nullable column the
  // same plugin and key could be stored twice without a connection.
  static const Table<R> t(
      "plugin_configs",
      {
          Col<R>("id", &R::ID, kInteger, PK),
          Col<R>("plugin_uuid", &R::PluginUUID, kText, NN),
          Col<R>("connection_id", &R::ConnectionID, kText, NN, "''"),
          Col<R>("key", &R::Key, kText, NN),
          Col<R>("value", &R::Value, kText),
          Col<R>("secret", &R::Secret, kBool, NN),
          Col<R>("updated_at", &R::UpdatedAt, kDateTime),
      },
      {IndexDef{"idx_plugin_config_conn_key", {"plugin_uuid", "connection_id", "key"}, true}});
  return t;
}

// A binding is identified by four values together: plugin, channel, connection and external key.
// The same external key can therefore appear again under another connection. Thread_uuid,
// provider_id and model_name are nullable, so a binding can exist before any of them is chosen.
const Table<ChannelBinding>& ChannelBindings() {
  using R = ChannelBinding;
  // Allowed has no default, so each insert must decide it, while approval_policy falls back to
  // 'never'. Despite its name, last_message holds a date and time, not message text.
  static const Table<R> t("channel_bindings",
                          {
                              Col<R>("id", &R::ID, kInteger, PK),
                              Col<R>("plugin_uuid", &R::PluginUUID, kText, NN),
                              Col<R>("channel_id", &R::ChannelID, kText, NN),
                              Col<R>("connection_id", &R::ConnectionID, kText, NN, "''"),
                              Col<R>("external_key", &R::ExternalKey, kText, NN),
                              Col<R>("display_name", &R::DisplayName, kText),
                              Col<R>("thread_uuid", &R::ThreadUUID, kText, IX),
                              Col<R>("provider_id", &R::ProviderID, kInteger),
                              Col<R>("model_name", &R::ModelName, kText),
                              Col<R>("allowed", &R::Allowed, kBool, NN),
                              Col<R>("approval_policy", &R::ApprovalPolicy, kText, NN, "'never'"),
                              Col<R>("allowed_tools", &R::AllowedTools, kText),
                              Col<R>("last_message", &R::LastMessage, kDateTime),
                              Col<R>("created_at", &R::CreatedAt, kDateTime),
                              Col<R>("updated_at", &R::UpdatedAt, kDateTime),
                          },
                          {IndexDef{"idx_channel_binding_conn_key",
                                    {"plugin_uuid", "channel_id", "connection_id", "external_key"},
                                    true}});
  return t;
}

// Uuid is unique but name is not, even within one plugin, so two connections of a plugin may look
// alike to anyone who sees only the name.
const Table<ChannelConnection>& ChannelConnections() {
  using R = ChannelConnection;
  static const Table<R> t("channel_connections",
                          {
                              Col<R>("id", &R::ID, kInteger, PK),
                              Col<R>("uuid", &R::UUID, kText, UQ),
                              Col<R>("plugin_uuid", &R::PluginUUID, kText, NN | IX),
                              Col<R>("name", &R::Name, kText, NN),
                              Col<R>("created_at", &R::CreatedAt, kDateTime),
                              Col<R>("updated_at", &R::UpdatedAt, kDateTime),
                          });
  return t;
}

// The pair (connection_id, message_id) is unique, so opening a turn twice for the same message on
// one connection fails at the insert. Message ids need to be unique only within their connection.
// They are text here, unlike the integer message_id of the files table, so the two cannot be
// joined.
const Table<ChannelOpenTurn>& ChannelOpenTurns() {
  using R = ChannelOpenTurn;
  static const Table<R> t(
      "channel_open_turns",
      {
          Col<R>("id", &R::ID, kInteger, PK),
          Col<R>("connection_id", &R::ConnectionID, kText, NN),
          Col<R>("message_id", &R::MessageID, kText, NN),
          Col<R>("target", &R::Target, kText, NN),
          Col<R>("interrupted", &R::Interrupted, kBool, NN, "0"),
          Col<R>("created_at", &R::CreatedAt, kDateTime),
          Col<R>("conversation", &R::Conversation, kText, NN, "''"),
          Col<R>("confirmed", &R::Confirmed, kBool, NN, "0"),
      },
      {IndexDef{"idx_channel_open_turn_message", {"connection_id", "message_id"}, true}});
  return t;
}

// Uses the same (connection_id, message_id) key as the open turns, but in a table of its own. The
// schema does not stop a message from being in both tables at once, so code that moves a message
// from one to the other must do both writes itself, ideally in one transaction.
const Table<ChannelHandledMessage>& ChannelHandledMessages() {
  using R = ChannelHandledMessage;
  static const Table<R> t(
      "channel_handled_messages",
      {
          Col<R>("id", &R::ID, kInteger, PK),
          Col<R>("connection_id", &R::ConnectionID, kText, NN),
          Col<R>("message_id", &R::MessageID, kText, NN),
          Col<R>("conversation", &R::Conversation, kText, NN, "''"),
          Col<R>("notice_due", &R::NoticeDue, kBool, NN, "0"),
          Col<R>("created_at", &R::CreatedAt, kDateTime),
      },
      {IndexDef{"idx_channel_handled_message", {"connection_id", "message_id"}, true}});
  return t;
}

// Holds one current value for each named cursor of a connection, not a history. Moving a cursor
// means updating its row or upserting on (connection_id, name); a plain insert works only the
// first time. Value cannot be NULL, so a cursor with no position yet has no row.
const Table<ChannelCursor>& ChannelCursors() {
  using R = ChannelCursor;
  static const Table<R> t("channel_cursors",
                          {
                              Col<R>("id", &R::ID, kInteger, PK),
                              Col<R>("connection_id", &R::ConnectionID, kText, NN),
                              Col<R>("name", &R::Name, kText, NN),
                              Col<R>("value", &R::Value, kText, NN),
                              Col<R>("updated_at", &R::UpdatedAt, kDateTime),
                          },
                          {IndexDef{"idx_channel_cursor_name", {"connection_id", "name"}, true}});
  return t;
}

// The setting's name is itself the primary key, hence kPK on a text column in place of the PK
// shorthand used for integer ids. A key can have only one row, and value must not be NULL, so an
// unset option is a missing row.
const Table<AppSetting>& AppSettings() {
  using R = AppSetting;
  static const Table<R> t("app_settings", {
                                              Col<R>("key", &R::Key, kText, kPK),
                                              Col<R>("value", &R::Value, kText, NN),
                                              Col<R>("updated_at", &R::UpdatedAt, kDateTime),
                                          });
  return t;
}

// A new table has to be added to this list by hand, or code that walks the schema through All()
// will not see it. Conversations, Agents and Messages are not in it, so anything driven by this
// list leaves them out.
const std::vector<const TableDef*>& All() {
  // The first call runs all 19 accessors and so builds any table not built yet. The stored
  // pointers stay valid because they refer to the accessors' static objects, not to copies. Each
  // Table converts to its TableDef base, which drops the row type, so typed access still goes
  // through the accessor.
  static const std::vector<const TableDef*> all = {
      &Providers(),
      &MCPServers(),
      &Projects(),
      &Threads(),
      &RolloutItems(),
      &MemoryItems(),
      &MemoryRevisions(),
      &MemoryEvidence(),
      &Files(),
      &SearchEngineConfigs(),
      &Skills(),
      &Plugins(),
      &PluginConfigs(),
      &ChannelBindings(),
      &ChannelConnections(),
      &AppSettings(),
      &ChannelOpenTurns(),
      &ChannelHandledMessages(),
      &ChannelCursors(),
  };
  return all;
}

// The rules are looser than for threads: uuid is indexed but neither unique nor NOT NULL, and
// user_id, agent_uuid and title may be NULL. Readers must cope with missing and repeated uuids.
const Table<Conversation>& Conversations() {
  using R = Conversation;
  static const Table<R> t("conversations", {
                                               Col<R>("id", &R::ID, kInteger, PK),
                                               Col<R>("uuid", &R::UUID, kText, IX),
                                               Col<R>("user_id", &R::UserID, kText, IX),
                                               Col<R>("agent_uuid", &R::AgentUUID, kText, IX),
                                               Col<R>("title", &R::Title, kText),
                                               Col<R>("created_at", &R::CreatedAt, kDateTime),
                                               Col<R>("updated_at", &R::UpdatedAt, kDateTime),
                                           });
  return t;
}

// Apart from the id, each column is nullable and has no index, so a lookup by uuid scans the table
// and may find several rows. Provider, model, search engine and working directory can each be
// absent.
const Table<Agent>& Agents() {
  using R = Agent;
  static const Table<R> t("agents", {
                                        Col<R>("id", &R::ID, kInteger, PK),
                                        Col<R>("uuid", &R::UUID, kText),
                                        Col<R>("provider_id", &R::ProviderID, kInteger),
                                        Col<R>("model_name", &R::ModelName, kText),
                                        Col<R>("search_engine_id", &R::SearchEngineID, kInteger),
                                        Col<R>("working_dir", &R::WorkingDir, kText),
                                    });
  return t;
}

// Messages are found through the indexed conversation_id, which matches the integer id of a
// conversation. There is no ordinal column as in the rollout items, so a reader that needs a fixed
// order must sort, for example by id. Role and content may be NULL.
const Table<Message>& Messages() {
  using R = Message;
  static const Table<R> t("messages",
                          {
                              Col<R>("id", &R::ID, kInteger, PK),
                              Col<R>("conversation_id", &R::ConversationID, kInteger, IX),
                              Col<R>("role", &R::Role, kText),
                              Col<R>("content", &R::Content, kText),
                              Col<R>("created_at", &R::CreatedAt, kDateTime),
                          });
  return t;
}

}  // namespace norvel::appdb::schema

/*
 * Checks the database from the outside: the exact schema a new file gets, how values are converted
 * on their way into and out of the columns, and how the store reports failure. Most tests act
 * through the fixture's Store() and then look at the same file through Int, Text, Exec or Raw,
 * which open a connection of their own, so a result held only in memory would not pass. Store()
 * opens and migrates the file on its first call, so a test that needs tables calls it before
 * looking. Tests about opening itself call ApplicationStore::New directly, and the JSON reader
 * test needs only an in-memory database.
 */
#include "appdb/table.h"

#include <map>
#include <set>

#include "appdb/schema.h"
#include "appdb/testing.h"
#include "base/strings.h"

namespace norvel::appdb {
namespace {

using testing::StoreTest;

// "name type [NN] [PK] [=default]" per column, in declaration order.
std::string describeColumns(sqlite::Db& db, const std::string& table) {
  // Columns keep the order TableInfo reports, so a moved column changes the text just as a changed
  // type does.
  std::vector<sqlite::ColumnInfo> cols = db.TableInfo(Context::Background(), table).value();
  std::vector<std::string> out;
  for (const auto& c : cols) {
    // Lowercased so that the case used in the CREATE TABLE statement does not matter to the
    // comparison.
    std::string d = c.name + " " + str::ToLowerASCII(c.type);
    if (c.notNull) d += " NN";
    if (c.pk) d += " PK";
    // The default is the SQL text from the schema, not a value. Text defaults therefore keep their
    // quotes, as in ='auto', while numbers stand bare, as in =1.
    if (c.defaultValue) d += " =" + *c.defaultValue;
    out.push_back(d);
  }
  return str::Join(out, ", ");
}

TEST_F(StoreTest, FreshDatabaseHasItsTablesInOrder) {
  // Called only for its effect: it creates the file and its tables, which the raw connection on
  // the next line then reads.
  Store();
  auto db = Raw();
  std::vector<std::string> tables;
  // In a new file the rowid of sqlite_master follows the order of creation, so this query also
  // pins the order in which tables are made. Names starting with sqlite_ are SQLite's own
  // bookkeeping tables and are left out.
  auto st =
      db->Prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
            "ORDER BY rowid")
          .value();
  while (st.Step(ctx_).value()) tables.emplace_back(st.ColumnText(0));
  // The old conversations, agents and messages tables are absent from a new database.
  // MigrateLegacyConversations relies on that absence to return early.
  EXPECT_EQ(str::Join(tables, " "),
            "providers mcp_servers projects threads rollout_items memory_items memory_revisions "
            "memory_evidence files search_engine_configs skills plugins plugin_configs "
            "channel_bindings channel_connections app_settings channel_open_turns "
            "channel_handled_messages "
            "channel_cursors");

  // Each entry must match describeColumns character for character. For example, a column revision
  // of type INTEGER, NOT NULL with default 1, reads "revision integer NN =1". In providers the id
  // comes sixth, after the five routing and override columns, and that position is part of what is
  // checked.
  const std::map<std::string, std::string> want = {
      {"providers",
       "revision integer NN =1, routing_mode text NN ='auto', model_overrides text, "
       "model_metadata text, capability_overrides text, id integer PK, name text NN, type text NN, "
       "api_protocol text NN ='chat-completions', base_url text NN, api_key text, models text, "
       "enabled numeric NN =1, created_at datetime, updated_at datetime"},
      {"mcp_servers",
       "id integer PK, uuid text NN, plugin_uuid text, name text NN, description text, transport "
       "text NN, endpoint text NN, args text, env text, headers text, enabled numeric NN, "
       "created_at datetime, updated_at datetime"},
      {"projects",
       "id integer PK, uuid text NN, user_id text NN, name text NN, created_at datetime, "
       "updated_at datetime"},
      {"threads",
       "id integer PK, uuid text NN, session_id text NN, parent_uuid text, "
       "legacy_conversation_uuid text, user_id text NN, project_uuid text, agent_uuid text NN, "
       "provider_id integer NN, model_name text NN, search_engine_id integer, working_dir text, "
       "title text, status text NN ='active', config_snapshot text, created_at datetime, "
       "updated_at datetime, archived_at datetime"},
      {"rollout_items",
       "id integer PK, thread_id integer NN, ordinal integer NN, turn_id text, kind text NN, "
       "model_visible numeric NN =0, payload text NN, created_at datetime"},
      {"memory_items",
       "id integer PK, uuid text NN, user_id text NN, agent_uuid text, scope text NN, kind text "
       "NN, memory_key text NN, content text NN, summary text NN, importance integer =50, "
       "confidence real =0.8, sensitivity text NN ='normal', status text NN ='candidate', pinned "
       "numeric =0, expires_at datetime, created_at datetime, updated_at datetime"},
      {"memory_revisions",
       "id integer PK, memory_id integer NN, action text NN, content text NN, summary text NN, "
       "status text NN, actor text NN, created_at datetime"},
      {"memory_evidence",
       "id integer PK, memory_id integer NN, relation text NN, conversation_id integer, "
       "message_id integer, run_uuid text, source text NN, created_at datetime"},
      {"files",
       "id integer PK, uuid text NN, conversation_id integer NN =0, message_id integer =0, "
       "thread_id integer NN =0, turn_id text NN ='', filename text NN, content_type text, "
       "file_size integer =0, file_type text NN, storage_path text, text_content text, "
       "created_at datetime"},
      {"search_engine_configs",
       "id integer PK, provider text NN, name text NN, base_url text NN, api_key text, enabled "
       "numeric NN =0, created_at datetime, updated_at datetime"},
      {"skills",
       "id integer PK, uuid text NN, plugin_uuid text, name text NN, description text, "
       "instruction text, source text NN ='custom', slug text, version text, author text, "
       "dir_name text, install_dir text, main_file text, config text, permissions text, "
       "tool_defs text, enabled numeric NN, created_at datetime, updated_at datetime"},
      {"plugins",
       "id integer PK, uuid text NN, plugin_id text, source text NN ='local', name text NN, "
       "description text, version text, install_dir text NN, manifest text, enabled numeric NN, "
       "created_at datetime, updated_at datetime"},
      {"plugin_configs",
       "id integer PK, plugin_uuid text NN, connection_id text NN ='', key text NN, value text, "
       "secret numeric NN, updated_at datetime"},
      {"channel_bindings",
       "id integer PK, plugin_uuid text NN, channel_id text NN, connection_id text NN ='', "
       "external_key text NN, display_name text, thread_uuid text, provider_id integer, "
       "model_name text, allowed numeric NN, approval_policy text NN ='never', allowed_tools "
       "text, last_message datetime, created_at datetime, updated_at datetime"},
      {"channel_connections",
       "id integer PK, uuid text NN, plugin_uuid text NN, name text NN, created_at datetime, "
       "updated_at datetime"},
      {"app_settings", "key text PK, value text NN, updated_at datetime"},
      {"channel_open_turns",
       "id integer PK, connection_id text NN, message_id text NN, target text NN, "
       "interrupted numeric NN =0, created_at datetime, conversation text NN ='', confirmed "
       "numeric NN =0"},
      {"channel_handled_messages",
       "id integer PK, connection_id text NN, message_id text NN, conversation text NN ='', "
       "notice_due numeric NN =0, created_at datetime"},
      {"channel_cursors",
       "id integer PK, connection_id text NN, name text NN, value text NN, updated_at datetime"},
  };
  // Only tables named in the map are visited, so a new table needs an entry here as well as in the
  // list above. The streamed table name tells which one differs.
  for (const auto& [table, cols] : want) EXPECT_EQ(describeColumns(*db, table), cols) << table;

  // Every index: name, unique flag and columns.
  std::set<std::string> indexes;
  // Walks the tables found in the file rather than the expected ones, so an index on an unexpected
  // table would turn up too.
  for (const std::string& t : tables) {
    std::vector<sqlite::IndexInfo> list = db->IndexList(ctx_, t).value();
    for (const auto& ix : list) {
      // Origin "c" marks indexes made by CREATE INDEX. Those SQLite builds itself for a primary
      // key or UNIQUE constraint, such as the one behind the text key of app_settings, are skipped
      // because their names are generated.
      if (ix.origin != "c") continue;
      auto cols = db->IndexColumns(ctx_, ix.name).value();
      // Gives for example "idx_rollout_thread_ordinal U thread_id,ordinal". The columns stay in
      // index order, which decides which lookups the index can serve.
      indexes.insert(ix.name + (ix.unique ? " U " : " ") + str::Join(cols, ","));
    }
  }
  // The unique entries carry rules the store leans on: (thread_id, ordinal) keeps two rollout
  // items from taking the same place in a thread. The index on legacy_conversation_uuid is not
  // unique, so the database itself would accept two threads for one conversation.
  const std::set<std::string> wantIndexes = {
      "idx_mcp_servers_uuid U uuid",
      "idx_mcp_servers_plugin_uuid plugin_uuid",
      "idx_projects_uuid U uuid",
      "idx_projects_user_id user_id",
      "idx_threads_uuid U uuid",
      "idx_threads_session_id session_id",
      "idx_threads_parent_uuid parent_uuid",
      "idx_threads_legacy_conversation_uuid legacy_conversation_uuid",
      "idx_threads_user_id user_id",
      "idx_threads_project_uuid project_uuid",
      "idx_threads_agent_uuid agent_uuid",
      "idx_threads_provider_id provider_id",
      "idx_threads_search_engine_id search_engine_id",
      "idx_threads_status status",
      "idx_rollout_thread_ordinal U thread_id,ordinal",
      "idx_rollout_items_thread_id thread_id",
      "idx_rollout_items_turn_id turn_id",
      "idx_rollout_items_kind kind",
      "idx_memory_items_uuid U uuid",
      "idx_memory_items_user_id user_id",
      "idx_memory_items_agent_uuid agent_uuid",
      "idx_memory_items_scope scope",
      "idx_memory_items_kind kind",
      "idx_memory_items_memory_key memory_key",
      "idx_memory_items_importance importance",
      "idx_memory_items_status status",
      "idx_memory_items_pinned pinned",
      "idx_memory_revisions_memory_id memory_id",
      "idx_memory_evidence_memory_id memory_id",
      "idx_memory_evidence_conversation_id conversation_id",
      "idx_memory_evidence_message_id message_id",
      "idx_memory_evidence_run_uuid run_uuid",
      "idx_files_uuid U uuid",
      "idx_files_conversation_id conversation_id",
      "idx_files_message_id message_id",
      "idx_files_thread_id thread_id",
      "idx_files_turn_id turn_id",
      "idx_skills_uuid U uuid",
      "idx_skills_plugin_uuid plugin_uuid",
      "idx_skills_dir_name dir_name",
      "idx_plugins_uuid U uuid",
      "idx_plugins_plugin_id plugin_id",
      "idx_plugin_config_conn_key U plugin_uuid,connection_id,key",
      "idx_channel_binding_conn_key U plugin_uuid,channel_id,connection_id,external_key",
      "idx_channel_bindings_thread_uuid thread_uuid",
      "idx_channel_connections_uuid U uuid",
      "idx_channel_connections_plugin_uuid plugin_uuid",
      "idx_channel_open_turn_message U connection_id,message_id",
      "idx_channel_handled_message U connection_id,message_id",
      "idx_channel_cursor_name U connection_id,name",
  };
  // Comparing whole sets makes an extra index fail as well as a missing one.
  EXPECT_EQ(indexes, wantIndexes);
}

TEST_F(StoreTest, ZeroValuesTakeColumnDefaultsOnInsert) {
  model::Provider p = testing::NewProvider("p");
  // The column default for enabled is 1, so this shows that an explicit false is written and not
  // mistaken for an unset value.
  p.Enabled = false;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(Store().CreateProvider(ctx_, p));
  EXPECT_EQ(Int("SELECT enabled FROM providers"), 0);  // stored as given
  EXPECT_EQ(Text("SELECT api_protocol FROM providers"), "chat-completions");
  EXPECT_EQ(Text("SELECT routing_mode FROM providers"), "auto");
  EXPECT_EQ(Int("SELECT revision FROM providers"), 1);
  // typeof tells NULL from an empty string, which reading the column as text might not.
  EXPECT_EQ(Text("SELECT typeof(models) FROM providers"), "null");

  // Importance, confidence, sensitivity, status and expiry are left unset so that the column
  // defaults have to supply them.
  model::MemoryItem m;
  m.UserID = "u";
  m.Scope = "user";
  m.Kind = "fact";
  m.MemoryKey = "k";
  m.Content = "c";
  m.Summary = "s";
  auto stored = Store().UpsertMemory(ctx_, m, std::nullopt, "test");
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  // The returned item must already carry the defaults, so callers need not read the row again. The
  // queries below confirm that the file agrees.
  EXPECT_EQ(stored->Importance, 50);
  EXPECT_DOUBLE_EQ(stored->Confidence, 0.8);
  EXPECT_EQ(stored->Sensitivity, "normal");
  EXPECT_EQ(stored->Status, "candidate");
  EXPECT_EQ(Int("SELECT importance FROM memory_items"), 50);
  EXPECT_EQ(Text("SELECT typeof(expires_at) FROM memory_items"), "null");
}

TEST_F(StoreTest, DateTimeAndJSONColumns) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // With the zone fixed at Shanghai, which is eight hours ahead of UTC, the expected offset does
  // not depend on the machine running the test.
  model::Skill s;
  s.Name = "s";
  s.Config = model::JSON("{\"a\":1}");
  ASSERT_FALSE(Store().UpsertSkill(ctx_, s));
  std::string created = Text("SELECT created_at FROM skills");
  ASSERT_TRUE(model::ParseDateTime(created).has_value()) << created;
  EXPECT_TRUE(str::HasSuffix(created, "+08:00")) << created;
  // Positions 0 to 9 hold the date, as in 2024-01-02, so position 10 is the separator: a space,
  // not the T of RFC 3339.
  EXPECT_EQ(created[10], ' ');
  EXPECT_EQ(Text("SELECT typeof(permissions) FROM skills"), "null");
  EXPECT_EQ(Text("SELECT config FROM skills"), "{\"a\":1}");

  auto rows = Store().ListSkills(ctx_).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Permissions.empty());
  EXPECT_EQ(rows[0].Config.data, "{\"a\":1}");
  // The time set on the caller's object must equal the one read back, so storing it as text may
  // not lose precision.
  EXPECT_EQ(rows[0].CreatedAt, s.CreatedAt);

  // Times written by others in the accepted forms read back.
  Exec("UPDATE skills SET created_at = '2024-01-02T03:04:05Z', updated_at = '2024-01-02'");
  // A date without a time reads as midnight UTC, even though the process runs in the +08:00 zone.
  rows = Store().ListSkills(ctx_).value();
  EXPECT_EQ(timeutil::FormatRFC3339(rows[0].CreatedAt.get(), true), "2024-01-02T03:04:05Z");
  EXPECT_EQ(timeutil::FormatRFC3339(rows[0].UpdatedAt.get(), true), "2024-01-02T00:00:00Z");
  Exec("UPDATE skills SET updated_at = 'last tuesday'");
  // One unreadable time fails the whole listing instead of dropping the row, and the error has to
  // name the column.
  auto bad = Store().ListSkills(ctx_);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("updated_at"), std::string::npos) << bad.error().Message();
}

TEST(JSONColumn, ReadsNullTextAndBlobOnly) {
  auto db = sqlite::Db::Open(":memory:").value();
  // One column for each SQLite storage class: null, text, blob, integer and real.
  auto st = db->Prepare("SELECT NULL, 'x', x'7b7d', 7, 1.5").value();
  ASSERT_TRUE(st.Step(Context::Background()).value());
  // Starts with old content to show that reading NULL clears the target rather than leaving it
  // alone.
  model::JSON j("old");
  EXPECT_FALSE(ReadJSON(st, 0, &j));
  EXPECT_TRUE(j.empty());
  EXPECT_FALSE(ReadJSON(st, 1, &j));
  // A bare x is not valid JSON, so ReadJSON passes text through without parsing it.
  EXPECT_EQ(j.data, "x");
  EXPECT_FALSE(ReadJSON(st, 2, &j));
  // The blob bytes 7b and 7d are the characters { and }.
  EXPECT_EQ(j.data, "{}");
  EXPECT_EQ(ReadJSON(st, 3, &j).Message(), "json: unsupported scan type int64");
  EXPECT_EQ(ReadJSON(st, 4, &j).Message(), "json: unsupported scan type float64");
}

TEST_F(StoreTest, OnlyTheSqliteDriverOpens) {
  for (const char* driver : {"postgres", "mysql", "oracle", ""}) {
    auto s = ApplicationStore::New(driver, path_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), std::string("unsupported database driver: ") + driver);
  }
  // The driver name is checked before anything touches the disk. Store() is not called in this
  // test, so nothing else could have created the file.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(StoreTest, SchemaUpdateCanBeSwitchedOff) {
  // Must exist before the store is opened, since the message is logged during New.
  testing::LogCapture logs;
  auto s = ApplicationStore::New("sqlite", path_, 0, 0, false);
  ASSERT_TRUE(s.ok());
  // The database opens and can be queried, but no table has been created.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 0);
  EXPECT_EQ(logs.Count("database connected (auto_migrate disabled)"), 1u);
}

TEST_F(StoreTest, FailedStatementsAreLoggedWithPlaceholdersOnly) {
  std::vector<std::string> records;
  SetStatementSink([&](std::string_view r) { records.emplace_back(r); });
  auto got = Store().GetProvider(ctx_, 424242);
  // A missing row is an error, not an empty provider. It matches ErrNotFound and also keeps a
  // fixed message text.
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrNotFound()));
  EXPECT_EQ(got.error().Message(), "sql: no rows in result set");
  ASSERT_FALSE(records.empty());
  // The record must show the statement with its placeholder and not the bound value. The id is an
  // unusual number so that finding it in the text could only mean the argument leaked in.
  EXPECT_NE(records.back().find("id = ?"), std::string::npos) << records.back();
  EXPECT_EQ(records.back().find("424242"), std::string::npos) << records.back();
}

TEST_F(StoreTest, CancelledContextStopsTheStatement) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the first call, so both the read and the write below start with a dead
  // context.
  cancel();
  auto r = Store().ListProviders(ctx, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Canceled())) << r.error().Message();
  model::Provider p = testing::NewProvider("p");
  EXPECT_TRUE(Store().CreateProvider(ctx, p).Is(Canceled()));
  // Int uses its own connection, so this proves that the refused insert left nothing in the file.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM providers"), 0);
  // The same store works again with a live context: a cancelled call does not spoil the connection
  // for later ones.
  EXPECT_TRUE(Store().ListProviders(ctx_, {}).ok());
}

TEST_F(StoreTest, ClosedStoreFailsCleanly) {
  // Made with NewStore so that the test owns it and the fixture's shared store is not the one
  // being closed.
  auto s = NewStore();
  ASSERT_FALSE(s->Close());
  // Closing a second time must succeed as well.
  ASSERT_FALSE(s->Close());
  auto r = s->ListPlugins(ctx_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "sql: database is closed");
}

}  // namespace
}  // namespace norvel::appdb

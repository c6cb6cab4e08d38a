/*
 * Checks what Open does with a database file and its directory before it hands out a store:
 * creating the directory, key file and tables, migrating an older schema, sealing credentials, and
 * refusing damaged or emptied files. Typically a test prepares the file at path_ with raw SQL or a
 * stream, opens it through Open() or MustOpen(), and looks at the outcome from two sides. The
 * store's methods show decrypted values, while raw SQL and the file's bytes show what is really on
 * disk. Several tests open the same file again, because a second opening should find nothing left
 * to do.
 */
#include <sys/stat.h>

#include "appdb/appdb.h"
#include "appdb/testing.h"
#include "base/strings.h"
#include "sqlitehealth/sqlitehealth.h"

namespace norvel::appdb {
namespace {

using testing::LogCapture;
using testing::StoreTest;

// The same UUID is spelled out in the SQL of WriteOlderSchema(). The migration derives the
// connection ID from it: a "k" and the first 12 hex digits without the hyphen, which gives
// k0f8fad5bd9cb.
constexpr char kChannelPlugin[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

class OpenTest : public StoreTest {
 protected:
  // A NORVEL_MASTER_KEY inherited from the surrounding environment would affect the key that Open
  // prepares, as the "abc" case further down shows, so it is removed before each test of this
  // fixture.
  void SetUp() override {
    StoreTest::SetUp();
    ::unsetenv("NORVEL_MASTER_KEY");
  }

  // Records a failure and returns null instead of ending the test, so a caller checks the pointer
  // with ASSERT_TRUE before using it.
  std::unique_ptr<ApplicationStore> MustOpen() {
    auto s = Open(path_);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  // A database as an earlier version left it: providers without routing
  // and revision, single-connection setting and binding indexes, plain
  // credentials.
  void WriteOlderSchema() {
    // The rows cover the cases the migration tells apart: plain, empty and NULL keys, secret and
    // ordinary settings, and plugins with a channel, without one and with an unreadable manifest.
    // The key of "long" starts as 3000 zero bytes; hex() makes 6000 zeros of them and replace()
    // turns each pair into "q7", again 6000 characters. That exceeds SQLite's default page of 4096
    // bytes, so the value spills onto overflow pages.
    Exec(R"sql(
CREATE TABLE providers (id integer PRIMARY KEY AUTOINCREMENT, name text NOT NULL, type text NOT NULL,
  api_protocol text NOT NULL DEFAULT 'chat-completions', base_url text NOT NULL, api_key text,
  models text, enabled numeric NOT NULL DEFAULT 1, created_at datetime, updated_at datetime);
INSERT INTO providers (name, type, api_protocol, base_url, api_key, enabled, updated_at) VALUES
  ('openai', 'openai', 'chat-completions', 'https://a', 'sk-plain-secret-123456', 1, '2020-01-01 00:00:00+00:00'),
  ('responses', 'openai', 'responses', 'https://b', '', 1, '2020-01-01 00:00:00+00:00'),
  ('claude', 'claude', 'chat-completions', 'https://c', NULL, 0, '2020-01-01 00:00:00+00:00'),
  ('gemini', 'gemini', 'gemini', 'https://d', NULL, 1, '2020-01-01 00:00:00+00:00'),
  ('ollama', 'ollama', 'chat-completions', 'http://127.0.0.1', NULL, 1, '2020-01-01 00:00:00+00:00'),
  ('long', 'openai', 'chat-completions', 'https://e', 'sk-long-' || replace(hex(zeroblob(3000)), '00', 'q7'), 1, NULL);
CREATE TABLE search_engine_configs (id integer PRIMARY KEY AUTOINCREMENT, provider text NOT NULL,
  name text NOT NULL, base_url text NOT NULL, api_key text, enabled numeric NOT NULL DEFAULT 0,
  created_at datetime, updated_at datetime);
INSERT INTO search_engine_configs (provider, name, base_url, api_key) VALUES
  ('tavily', 't', 'https://t', 'tvly-plain-key-999');
CREATE TABLE plugins (id integer PRIMARY KEY AUTOINCREMENT, uuid text NOT NULL, plugin_id text,
  source text NOT NULL DEFAULT 'local', name text NOT NULL, description text, version text,
  install_dir text NOT NULL, manifest text, enabled numeric NOT NULL, created_at datetime,
  updated_at datetime);
CREATE UNIQUE INDEX idx_plugins_uuid ON plugins(uuid);
INSERT INTO plugins (uuid, name, install_dir, manifest, enabled) VALUES
  ('0f8fad5b-d9cb-469f-a165-70867728950e', 'feishu', '/p/feishu',
   '{"contributes":{"channels":[{"display_name":"  Feishu Bot  "}]}}', 1),
  ('11111111-2222-3333-4444-555555555555', 'tools', '/p/tools', '{"contributes":{}}', 1),
  ('66666666-7777-8888-9999-000000000000', 'broken', '/p/broken', 'not json', 1);
CREATE TABLE plugin_configs (id integer PRIMARY KEY AUTOINCREMENT, plugin_uuid text NOT NULL,
  key text NOT NULL, value text, secret numeric NOT NULL, updated_at datetime);
CREATE UNIQUE INDEX idx_plugin_config_key ON plugin_configs(plugin_uuid, key);
INSERT INTO plugin_configs (plugin_uuid, key, value, secret) VALUES
  ('0f8fad5b-d9cb-469f-a165-70867728950e', 'app_secret', 'bot-token-abcdef', 1),
  ('0f8fad5b-d9cb-469f-a165-70867728950e', 'app_id', 'plain-setting', 0),
  ('66666666-7777-8888-9999-000000000000', 'x', 'y', 0);
CREATE TABLE channel_bindings (id integer PRIMARY KEY AUTOINCREMENT, plugin_uuid text NOT NULL,
  channel_id text NOT NULL, external_key text NOT NULL, display_name text, thread_uuid text,
  provider_id integer, model_name text, allowed numeric NOT NULL, approval_policy text NOT NULL
  DEFAULT 'never', allowed_tools text, last_message datetime, created_at datetime,
  updated_at datetime);
CREATE UNIQUE INDEX idx_channel_binding_key ON channel_bindings(plugin_uuid, channel_id, external_key);
INSERT INTO channel_bindings (plugin_uuid, channel_id, external_key, allowed) VALUES
  ('0f8fad5b-d9cb-469f-a165-70867728950e', 'feishu', 'chat-1', 1);
INSERT INTO channel_bindings (plugin_uuid, channel_id, external_key, display_name, allowed) VALUES
  ('99999999-0000-0000-0000-000000000001', 'wecom', 'boss', '企业微信 boss', 1),
  ('99999999-0000-0000-0000-000000000001', 'wecom', 'wrkGroup1', '企业微信群 wrkGroup1', 1),
  ('99999999-0000-0000-0000-000000000001', 'wecom', 'wrkGroup2', 'WeCom group wrkGroup2', 0),
  ('99999999-0000-0000-0000-000000000001', 'wecom', 'carol', NULL, 0);
CREATE TABLE mcp_servers (id integer PRIMARY KEY AUTOINCREMENT, uuid text NOT NULL, plugin_uuid text,
  name text NOT NULL, description text, transport text NOT NULL, endpoint text NOT NULL,
  args text, env text, enabled numeric NOT NULL, created_at datetime, updated_at datetime);
CREATE TABLE skills (id integer PRIMARY KEY AUTOINCREMENT, uuid text NOT NULL, name text NOT NULL);
INSERT INTO skills (uuid, name) VALUES ('bbbbbbbb-0000-0000-0000-000000000001', 'old skill');
INSERT INTO mcp_servers (uuid, name, transport, endpoint, env, enabled) VALUES
  ('aaaaaaaa-0000-0000-0000-000000000001', 'm', 'stdio', 'npx', '{"TOKEN":"mcp-secret-xyz"}', 1);
)sql");
    // Comes last, since further inserts could use up the free pages again.
    MakeFreePages();
  }

  // Leaves free pages in the file, which only a VACUUM removes.
  void MakeFreePages() {
    // hex() doubles the 400000 random bytes to 800000 characters. Dropping the table puts its
    // pages on the free list and does not shrink the file, which the assertion below confirms.
    Exec(
        "CREATE TABLE junk (x text); INSERT INTO junk VALUES (hex(randomblob(400000))); "
        "DROP TABLE junk;");
    ASSERT_GT(Int("PRAGMA freelist_count"), 0);
  }
};

TEST_F(OpenTest, MissingDirectoryGetsKeyFileAndTables) {
  // Neither "a" nor "b" exists yet, so Open has to create both levels before it can put the key
  // file beside the database.
  path_ = (dir_ / "a" / "b" / "norvel.db").string();
  LogCapture logs;
  auto store = MustOpen();
  ASSERT_TRUE(store);
  struct stat st;
  std::string key = KeyFile(path_);
  EXPECT_EQ(key, (dir_ / "a" / "b" / "secret.key").string());
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 65);
  // The key file may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                "'sqlite_%'"),
            19);
  EXPECT_EQ(logs.Count("database connected and migrated"), 1u);
  // The message about the connection is also the first record, so nothing was logged ahead of it.
  EXPECT_EQ(logs.Records()[0].Field("driver"), "sqlite");
  // A new database holds no credentials, so a sealing pass has nothing to count.
  auto [sealed, err] = store->MigrateSecrets(ctx_);
  EXPECT_FALSE(err);
  EXPECT_EQ(sealed, 0);
}

// Takes one old file through the whole migration. The checks with SQL and store methods run while
// the store is open; then it is closed for the look at the raw bytes, and the file is opened a
// second time to show that the work is not repeated.
TEST_F(OpenTest, OlderSchemaMigratesWithoutLosingRows) {
  WriteOlderSchema();
  LogCapture logs;
  auto store = MustOpen();
  ASSERT_TRUE(store);

  // Routing back-fill.
  auto providers = store->ListProviders(ctx_, {}).value();
  ASSERT_EQ(providers.Total, 6);
  // Neither the type nor the protocol decides alone: "responses" is of type openai and "claude"
  // uses chat-completions, yet both become manual. The openai and ollama types on chat-completions
  // become auto.
  std::map<std::string, std::string> routing;
  for (const auto& p : providers.Rows) {
    routing[p.Name] = p.RoutingMode;
    // The old table had no revision column, so existing rows start at 1.
    EXPECT_EQ(p.Revision, 1) << p.Name;
  }
  EXPECT_EQ(routing, (std::map<std::string, std::string>{{"openai", "auto"},
                                                         {"responses", "manual"},
                                                         {"claude", "manual"},
                                                         {"gemini", "manual"},
                                                         {"ollama", "auto"},
                                                         {"long", "auto"}}));
  // Provider 3 is "claude", the one row stored as disabled, and the migration must not switch it
  // on.
  EXPECT_EQ(store->GetProvider(ctx_, 3).value().Enabled, false);

  // Replaced indexes and the moved channel settings.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_plugin_config_key', "
                "'idx_channel_binding_key')"),
            0);
  // The replaced indexes were unique without regard to the connection. Had they stayed, two
  // connections of one plugin could not both hold a setting named app_secret.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_plugin_config_conn_key', "
                "'idx_channel_binding_conn_key')"),
            2);
  // The trailing comma stands for the third setting, that of the plugin with the broken manifest:
  // its connection ID is an empty string. A NULL would not show, because group_concat skips NULL
  // values.
  EXPECT_EQ(Text("SELECT group_concat(connection_id, ',') FROM (SELECT connection_id FROM "
                 "plugin_configs ORDER BY id)"),
            "k0f8fad5bd9cb,k0f8fad5bd9cb,");
  EXPECT_EQ(Text("SELECT connection_id FROM channel_bindings WHERE channel_id = 'feishu'"), "k0f8fad5bd9cb");
  // WeCom conversations keep their approvals under keys that tell groups
  // from users.
  EXPECT_EQ(Text("SELECT group_concat(external_key, ',') FROM (SELECT external_key FROM "
                 "channel_bindings WHERE channel_id = 'wecom' ORDER BY id)"),
            "user:boss,group:wrkGroup1,group:wrkGroup2,user:carol");
  // The kind prefix is for WeCom alone; keys of other channels stay as they were.
  EXPECT_EQ(Text("SELECT external_key FROM channel_bindings WHERE channel_id = 'feishu'"), "chat-1");
  auto conns = store->ListChannelConnections(ctx_, kChannelPlugin).value();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].UUID, "k0f8fad5bd9cb");
  // The name comes from display_name in the plugin's manifest, with the spaces around it trimmed.
  EXPECT_EQ(conns[0].Name, "Feishu Bot");
  EXPECT_EQ(logs.Count("channel config moved to its first connection"), 1u);

  // Missing columns and indexes were added; a NOT NULL column without a
  // default gives the old rows its zero value.
  auto skills = store->ListSkills(ctx_).value();
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].Name, "old skill");
  EXPECT_FALSE(skills[0].Enabled);
  EXPECT_EQ(skills[0].Source, "custom");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_plugins_plugin_id', "
                "'idx_skills_uuid', 'idx_skills_dir_name')"),
            3);

  // Plugins without channels, or with a manifest that is not JSON, are left
  // alone.
  EXPECT_EQ(store->ListChannelConnections(ctx_, "").value().size(), 1u);

  // Sealing: plain keys and secret settings are sealed, plain settings not.
  EXPECT_TRUE(str::HasPrefix(Text("SELECT api_key FROM providers WHERE id = 1"), "enc:v1:"));
  EXPECT_NE(Text("SELECT updated_at FROM providers WHERE id = 1"), "2020-01-01 00:00:00+00:00");
  // Provider 5 has a NULL key, so there is nothing to seal and its row is not touched, while the
  // sealed provider 1 got a new time.
  EXPECT_EQ(Text("SELECT updated_at FROM providers WHERE id = 5"), "2020-01-01 00:00:00+00:00");
  // An empty key stays empty instead of being sealed, so it can still be told from a configured
  // one.
  EXPECT_EQ(Text("SELECT api_key FROM providers WHERE id = 2"), "");
  // Reading through the store opens the seal, so callers get the original key back.
  EXPECT_EQ(store->GetProvider(ctx_, 1).value().APIKey, "sk-plain-secret-123456");
  EXPECT_TRUE(str::HasPrefix(Text("SELECT api_key FROM search_engine_configs"), "enc:v1:"));
  EXPECT_EQ(store->GetSearchEngineConfig(ctx_, 1).value().APIKey, "tvly-plain-key-999");
  EXPECT_TRUE(
      str::HasPrefix(Text("SELECT value FROM plugin_configs WHERE key = 'app_secret'"), "enc:v1:"));
  EXPECT_EQ(Text("SELECT value FROM plugin_configs WHERE key = 'app_id'"), "plain-setting");
  auto cfg = store->ListPluginConfig(ctx_, kChannelPlugin, "k0f8fad5bd9cb").value();
  ASSERT_EQ(cfg.size(), 2u);
  // app_secret was inserted first but app_id is listed first, so the list does not follow the
  // order of insertion.
  EXPECT_EQ(cfg[0].Key, "app_id");
  EXPECT_EQ(cfg[1].Value, "bot-token-abcdef");
  // The column is sealed as a whole, names and values together; GetEnv() on the loaded row gives
  // the map back.
  EXPECT_TRUE(str::HasPrefix(Text("SELECT env FROM mcp_servers"), "enc:v1:"));
  auto mcp = store->ListMCPServers(ctx_).value();
  ASSERT_EQ(mcp.size(), 1u);
  EXPECT_EQ(mcp[0].GetEnv().at("TOKEN"), "mcp-secret-xyz");
  // The old table had no column for headers, so the migrated row has none.
  EXPECT_TRUE(mcp[0].Headers.empty());

  // The replaced plain text does not linger in free pages: the file was
  // vacuumed.
  EXPECT_EQ(Int("PRAGMA freelist_count"), 0);
  // The store is closed before the raw read, so that the bytes are those it finally leaves behind.
  ASSERT_FALSE(store->Close());
  std::string bytes = FileBytes();
  // The last entry is a run from the 6000 characters of the "long" key. It is short enough to
  // match even if a single overflow page with a piece of that key survived.
  for (const char* secret : {"sk-plain-secret-123456", "tvly-plain-key-999", "bot-token-abcdef",
                             "mcp-secret-xyz", "q7q7q7q7q7q7q7q7"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  // The counter-check: an unsealed setting is found in the same bytes, so the searches above did
  // not miss the secrets merely because the file held no readable text.
  EXPECT_NE(bytes.find("plain-setting"), std::string::npos);

  // A second opening finds nothing to move or seal, and does not vacuum.
  MakeFreePages();
  LogCapture again;
  auto second = MustOpen();
  ASSERT_TRUE(second);
  EXPECT_EQ(again.Count("channel config moved"), 0u);
  EXPECT_EQ(again.Count("WeCom conversation keys took their kind"), 0u);
  EXPECT_EQ(Text("SELECT group_concat(external_key, ',') FROM (SELECT external_key FROM "
                 "channel_bindings WHERE channel_id = 'wecom' ORDER BY id)"),
            "user:boss,group:wrkGroup1,group:wrkGroup2,user:carol");
  // The opening itself has already been through the credentials, and an explicit pass finds none
  // left in plain text.
  auto [sealed, err] = second->MigrateSecrets(ctx_);
  EXPECT_FALSE(err);
  EXPECT_EQ(sealed, 0);
  EXPECT_EQ(second->ListProviders(ctx_, {}).value().Total, 6);
  // The pages freed before this opening serve as a marker: a VACUUM would have removed them.
  EXPECT_GT(Int("PRAGMA freelist_count"), 0);
}

// A migrated file carries a stamp of its schema, and opening it again
// writes nothing. A schema changed behind the store's back (by another
// program, an older version, a hand) no longer matches its stamp and is
// migrated again.
TEST_F(OpenTest, TheSchemaStampSkipsOnlyAFileThatIsCurrent) {
  // Closes the store each time, so that the file is compared or changed from outside while no
  // store has it open.
  auto openAndClose = [&] {
    auto store = MustOpen();
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->Close());
  };
  // A current file opened again is left byte for byte as it was.
  auto reopensUnwritten = [&] {
    // Read before the opening, so that any write, even of the stamp alone, shows up as a
    // difference.
    const std::string current = FileBytes();
    openAndClose();
    EXPECT_EQ(FileBytes(), current) << "a current file was written";
  };
  openAndClose();
  // The stamp is kept in SQLite's user_version, which is 0 in a file where it was not set.
  EXPECT_NE(Int("PRAGMA user_version"), 0);
  reopensUnwritten();

  // Each check yields 0 while the damage stands and 1 after the repair. For the foreign stamp,
  // "user_version <> 7" is 0 as long as the 7 is there and 1 once it has been replaced.
  struct Case {
    const char* name;
    std::string change;  // what another program did to the file
    std::string check;   // 1 once the store has put it right
  } cases[] = {
      {"an index dropped", "DROP INDEX idx_skills_dir_name",
       "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_skills_dir_name'"},
      {"a column dropped", "ALTER TABLE skills DROP COLUMN author",
       "SELECT COUNT(*) FROM pragma_table_info('skills') WHERE name = 'author'"},
      {"a table dropped", "DROP TABLE app_settings",
       "SELECT COUNT(*) FROM sqlite_master WHERE name = 'app_settings'"},
      {"a foreign stamp", "PRAGMA user_version = 7", "SELECT user_version <> 7 FROM pragma_user_version"},
      {"no stamp", "PRAGMA user_version = 0", "SELECT user_version <> 0 FROM pragma_user_version"},
  };
  // The cases share one file, so each starts from what the previous one left repaired.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(c.change);
    // Makes sure the change took effect; otherwise the check after the opening would pass without
    // a repair.
    ASSERT_EQ(Int(c.check), 0);
    openAndClose();
    EXPECT_EQ(Int(c.check), 1);
    // Shows that the repair also renewed the stamp: with an outdated one, this opening would
    // migrate and write again.
    reopensUnwritten();
  }
}

// The schema update is one transaction: a step that fails leaves the file
// as it was, without the tables created before it.
TEST_F(OpenTest, AFailedSchemaUpdateChangesNothing) {
  // A table in the way of a later table's index.
  Exec("CREATE TABLE idx_plugin_config_conn_key (x text)");
  // SQLite keeps tables and indexes in one namespace, so creating the index of that name fails
  // once the migration gets to it.
  auto s = Open(path_);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("auto migrate: "), std::string::npos) << s.error().Message();
  // The one entry left is the table made above. Tables that the update had created before the
  // failure were rolled back with it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"), 1);
}

TEST_F(OpenTest, CorruptFileIsKeptAndReported) {
  {
    // The block closes the stream, so that the bytes are in the file before Open reads it. 8192
    // equal bytes lack the header that an SQLite file starts with.
    std::ofstream out(path_, std::ios::binary);
    out << std::string(8192, '\x5a');
  }
  auto s = Open(path_);
  ASSERT_FALSE(s.ok());
  const std::string& msg = s.error().Message();
  // rfind with position 0 can match at the very start only, so this tests for a prefix; the place
  // of the backup follows it in the message.
  EXPECT_EQ(msg.rfind("打开应用库失败：数据库损坏，原文件已保留，备份位于 ", 0), 0u) << msg;
  EXPECT_TRUE(sqlitehealth::IsCorruption(s.error()));
  EXPECT_TRUE(std::filesystem::is_directory(path_ + ".recovery"));
  // The size is unchanged, so the damaged file was not replaced by a new database.
  EXPECT_EQ(std::filesystem::file_size(path_), 8192u);
}

// An empty file is a new database only where nothing was in use before;
// otherwise it was emptied, and is kept and reported as a damaged one is.
TEST_F(OpenTest, AnEmptiedFileIsKeptWhereTheDataWasInUse) {
  // usedBefore is handed to Open and decides how an empty file is read: as emptied when true, as
  // new when false. A journal with content beside the file lifts the refusal even when usedBefore
  // is true.
  struct Case {
    std::string name;
    bool usedBefore;
    std::string journal;  // what a hot journal beside it holds
    bool refused;
  };
  const Case cases[] = {
      {"emptied where the data was in use", true, "", true},
      {"a new file", false, "", false},
      {"empty beside a hot journal", true, std::string(512, '\0'), false},
  };
  // Every case gets its own directory, so the database, journal and recovery folder of one cannot
  // affect the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path_ = (dir_ / ("empty-" + std::to_string(++n)) / "norvel.db").string();
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    // Opening the stream creates the file, and as nothing is written it stays at 0 bytes.
    std::ofstream(path_, std::ios::binary).flush();
    if (!c.journal.empty()) std::ofstream(path_ + "-journal", std::ios::binary) << c.journal;
    auto s = Open(path_, c.usedBefore);
    if (!c.refused) {
      EXPECT_TRUE(s.ok()) << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s.ok());
    const std::string& msg = s.error().Message();
    EXPECT_EQ(msg.rfind("打开应用库失败：数据库损坏，原文件已保留，备份位于 ", 0), 0u) << msg;
    // The message also has to say that the file is empty, so that this case can be told from a
    // file with damaged content.
    EXPECT_NE(msg.find("数据库文件 " + path_ + " 是空的（0 字节）"), std::string::npos) << msg;
    EXPECT_TRUE(sqlitehealth::IsCorruption(s.error()));
    EXPECT_EQ(std::filesystem::file_size(path_), 0u);
    std::vector<std::string> kept;
    // One refused opening makes one backup folder. The message names it, and it holds a copy under
    // the database's own file name, empty like the original.
    for (const auto& d : std::filesystem::directory_iterator(path_ + ".recovery")) {
      kept.push_back(d.path().string());
      EXPECT_NE(msg.find(d.path().string()), std::string::npos) << msg;
      EXPECT_EQ(std::filesystem::file_size(d.path() / "norvel.db"), 0u);
    }
    EXPECT_EQ(kept.size(), 1u);
  }
}

TEST_F(OpenTest, UnusableDirectoryAndKey) {
  // A regular file stands where a directory is needed, so Open fails at creating the directory,
  // before it gets to a key or a database.
  std::string blocker = (dir_ / "file").string();
  std::ofstream(blocker) << "x";
  auto s = Open(blocker + "/norvel.db");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("创建应用数据目录失败：", 0), 0u) << s.error().Message();

  ::setenv("NORVEL_MASTER_KEY", "abc", 1);
  // The result is kept and the variable removed before the assertions, since a failing ASSERT
  // leaves the test at once and would leave the variable set.
  auto k = Open(path_);
  ::unsetenv("NORVEL_MASTER_KEY");
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().Message().rfind("准备凭据密钥失败：", 0), 0u) << k.error().Message();
  // The key is prepared before the database is created, so a bad key leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// A credential that cannot be opened must not make its row unreadable: the row loads, the value is
// empty, and a warning tells which credential it was.
TEST_F(StoreTest, CredentialUnderAnotherKeyReadsAsEmpty) {
  model::Provider p = testing::NewProvider("p", "sk-live");
  ASSERT_FALSE(Store().CreateProvider(ctx_, p));
  // Sealing applies to what is stored; the caller's object still holds the plain key after the
  // call.
  EXPECT_EQ(p.APIKey, "sk-live");
  model::PluginConfig c;
  c.PluginUUID = "mobile-mail";
  c.Key = "accounts";
  c.Value = "{\"password\":\"pw\"}";
  c.Secret = true;
  ASSERT_FALSE(Store().SetPluginConfig(ctx_, c));

  // A second store with a different key, which reads the rows written by the first. The log
  // capture starts after the writes, so it holds what the reads below report.
  auto other = NewStore('z');
  LogCapture logs;
  auto got = other->GetProvider(ctx_, p.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->APIKey, "");
  auto cfg = other->ListPluginConfig(ctx_, "mobile-mail", "").value();
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg[0].Value, "");
  auto records = logs.Records();
  // One warning for each of the two reads, in the order in which they were made.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].msg.rfind("凭据解不开，按未配置处理：", 0), 0u) << records[0].msg;
  EXPECT_EQ(records[0].Field("what"), "provider api_key");
  // For a plugin setting the field also carries the setting's key, here "accounts", but not its
  // value.
  EXPECT_EQ(records[1].Field("what"), "plugin_config accounts");
}

}  // namespace
}  // namespace norvel::appdb

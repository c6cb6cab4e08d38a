#include "appdb/store.h"

#include <algorithm>

#include "appdb/log.h"
#include "appdb/schema.h"
#include "appdb/table.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "sqlitehealth/sqlitehealth.h"

namespace norvel::appdb {

const Error& ErrNotFound() { return sqlite::NoRows(); }

const Error& ErrRecordNotFound() {
  static const Error e = Error::New("record not found");
  return e;
}

namespace {

const Error& errClosed() {
  static const Error e = Error::New("sql: database is closed");
  return e;
}

bool isSealed(std::string_view v) { return str::HasPrefix(v, secrets::kPrefix); }

// Raise when migrateSchema comes to change files whose tables already read
// as the declarations below do.
constexpr int kSchemaSteps = 1;

uint64_t fnv1a(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h ^ 0xff;  // ends each piece, so that pieces cannot run together
}

// The stamp in the file's header (user_version) of a schema that
// migrateSchema left as the code declares it: a digest of the declarations
// and of the schema version, which SQLite changes with every change to the
// file's schema, whoever makes it. Both are read without the schema being
// parsed; never 0, the value of a file nobody stamped.
Result<int64_t> schemaStamp(const Context& ctx, sqlite::Db& db) {
  uint64_t h = fnv1a(0xcbf29ce484222325ull, std::to_string(kSchemaSteps));
  for (const TableDef* t : schema::All()) {
    h = fnv1a(h, t->CreateSQL());
    for (const IndexDef& idx : t->indexes) h = fnv1a(h, t->CreateIndexSQL(idx));
  }
  NORVEL_ASSIGN_OR_RETURN(int64_t version, db.QueryInt64(ctx, "PRAGMA schema_version"));
  h = fnv1a(h, std::to_string(version));
  int64_t stamp = static_cast<int64_t>((h ^ (h >> 32)) & 0x7fffffff);
  return stamp == 0 ? 1 : stamp;
}

// The channel display name of a plugin's manifest, or nothing when the
// manifest declares no channel.
struct ChannelDecl {
  std::string display_name;
  NORVEL_JSON_FIELDS(json::Field("display_name", &ChannelDecl::display_name));
};
struct ManifestContributes {
  std::vector<ChannelDecl> channels;
  NORVEL_JSON_FIELDS(json::Field("channels", &ManifestContributes::channels));
};
struct ChannelManifest {
  ManifestContributes contributes;
  NORVEL_JSON_FIELDS(json::Field("contributes", &ChannelManifest::contributes));
};

std::optional<std::string> channelDisplayName(const model::Plugin& p) {
  if (p.Manifest.empty()) return std::nullopt;
  ChannelManifest m;
  if (json::Unmarshal(p.Manifest.data, m)) return std::nullopt;
  if (m.contributes.channels.empty()) return std::nullopt;
  std::string name(str::TrimSpace(m.contributes.channels[0].display_name));
  if (name.empty()) name = p.Name;
  return name;
}

// Calls fn with the value of every object member of obj whose name is key
// in any letter case, as the record reader matches it.
template <class Fn>
void eachObjectNamed(json::ValueRef obj, std::string_view key, const Fn& fn) {
  if (!obj.IsObject()) return;
  for (json::Member m : obj.GetMembers()) {
    if (m.value.IsObject() && utf8::EqualFold(m.Name(), key)) fn(m.value);
  }
}

}  // namespace

// The address with the value of every query parameter emptied, names kept.
static std::string withoutQueryValues(std::string_view address) {
  size_t q = address.find('?');
  if (q == std::string_view::npos) return std::string(address);
  size_t hash = address.find('#', q);
  std::string_view query =
      address.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string out(address.substr(0, q + 1));
  bool first = true;
  for (std::string_view piece : str::Split(query, "&")) {
    if (!first) out += '&';
    first = false;
    size_t eq = piece.find('=');
    out.append(piece.substr(0, eq));
    if (eq != std::string_view::npos) out += '=';
  }
  if (hash != std::string_view::npos) out.append(address.substr(hash));
  return out;
}

std::string WithoutMCPSecrets(std::string_view manifest, bool mcpFile) {
  auto doc = json::Document::ParseView(manifest);
  if (!doc.ok()) return std::string(manifest);
  const char* base = doc->Text().data();
  struct Cut {
    size_t off, len;
    std::string with;
    bool operator<(const Cut& o) const { return off < o.off; }
  };
  std::vector<Cut> cuts;
  auto servers = [&](json::ValueRef list) {
    for (json::Member server : list.GetMembers()) {
      for (std::string_view key : {"env", "headers"}) {
        eachObjectNamed(server.value, key, [&](json::ValueRef kv) {
          for (json::Member m : kv.GetMembers()) {
            std::string_view raw = m.value.raw();
            if (raw != "\"\"") cuts.push_back({size_t(raw.data() - base), raw.size(), "\"\""});
          }
        });
      }
      // An address may carry a key in its query.
      if (!server.value.IsObject()) continue;
      for (json::Member m : server.value.GetMembers()) {
        if (!m.value.IsString() || !utf8::EqualFold(m.Name(), "url")) continue;
        std::string address = m.value.GetString();
        std::string kept = withoutQueryValues(address);
        if (kept == address) continue;
        std::string_view raw = m.value.raw();
        // Written as it was where no escape makes that harder.
        std::string with = raw.find('\\') == std::string_view::npos
                               ? "\"" + withoutQueryValues(raw.substr(1, raw.size() - 2)) + "\""
                               : json::Quote(kept);
        cuts.push_back({size_t(raw.data() - base), raw.size(), std::move(with)});
      }
    }
  };
  if (mcpFile) {
    eachObjectNamed(doc->Root(), "mcpServers", servers);
  } else {
    eachObjectNamed(doc->Root(), "contributes",
                    [&](json::ValueRef c) { eachObjectNamed(c, "mcpServers", servers); });
  }
  if (cuts.empty()) return std::string(manifest);
  std::sort(cuts.begin(), cuts.end());
  std::string out;
  size_t at = 0;
  for (const Cut& c : cuts) {
    out.append(manifest.substr(at, c.off - at));
    out += c.with;
    at = c.off + c.len;
  }
  out.append(manifest.substr(at));
  return out;
}

namespace {

std::string firstConnectionID(std::string_view pluginUUID) {
  std::string id = str::ReplaceAll(pluginUUID, "-", "");
  if (id.size() > 12) id.resize(12);
  return "k" + id;
}

}  // namespace

ApplicationStore::ApplicationStore(std::unique_ptr<sqlite::Db> db, std::string path)
    : db_(std::move(db)), path_(std::move(path)) {}

ApplicationStore::~ApplicationStore() { Close(); }

Result<Conn> ApplicationStore::conn() {
  if (!db_) return errClosed();
  return Conn(*db_);
}

// The change count moves with every row this connection writes. In
// rollback-journal mode the file's change counter moves with every commit
// of any connection (by one for all the commits a connection in exclusive
// locking mode makes while it keeps everyone else out); otherwise
// "PRAGMA data_version", a read transaction, moves with every commit of
// another connection.
//
// Outside a transaction the counter is read without a lock, which is safe:
// a commit in progress that has not yet written page 1 leaves the old
// counter, as if it were read just before that commit, and one that has
// shows a new counter, which sends the read to the locked path. Rows are
// kept with the version read in the transaction that read them, under its
// shared lock, when the file is as a commit left it: a counter seen halfway
// through a commit that then rolled back is never kept.
Result<ApplicationStore::Version> ApplicationStore::version() {
  if (!db_) return errClosed();
  Version v;
  v.changes = db_->TotalChanges();
  if (std::optional<uint32_t> counter = db_->FileChangeCounter()) {
    v.counter = *counter;
    return v;
  }
  NORVEL_ASSIGN_OR_RETURN(v.data, db_->QueryInt64(Context::Background(), "PRAGMA data_version"));
  return v;
}

Result<int64_t> ApplicationStore::exec(const Context& ctx, std::string_view sql, const Args& args) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  return c.Exec(ctx, sql, args);
}

Result<int64_t> ApplicationStore::count(const Context& ctx, std::string_view sql,
                                        const Args& args) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  return c.Count(ctx, sql, args);
}

Result<std::unique_ptr<ApplicationStore>> ApplicationStore::New(std::string_view driver,
                                                                std::string_view dsn, int maxOpen,
                                                                int maxIdle,
                                                                std::optional<bool> autoMigrate) {
  (void)maxOpen;
  (void)maxIdle;
  if (driver != "sqlite") {
    return Error::New("unsupported database driver: " + std::string(driver));
  }
  auto warn = [](std::string_view warning) { Log(Level::Warn, warning); };
  // Checked before it is opened for writing, which would roll a hot journal
  // back into a damaged file.
  Result<bool> checked = sqlitehealth::CheckFile(Context::Background(), dsn, warn);
  if (!checked.ok()) return Error::Wrap("check database: ", checked.error());
  sqlite::OpenOptions opts;
  opts.busyTimeoutMs = 5000;
  auto db = sqlite::Db::Open(dsn, opts);
  if (!db.ok()) return Error::Wrap("open database: ", db.error());

  if (!*checked) {
    sqlitehealth::HoldCheckpoint(**db, true);
    if (Error err = sqlitehealth::Check(Context::Background(), **db, warn)) {
      (*db)->Close();
      return Error::Wrap("check database: ", err);
    }
    sqlitehealth::HoldCheckpoint(**db, false);
  }
  std::unique_ptr<ApplicationStore> store(
      new ApplicationStore(std::move(db).value(), std::string(dsn)));
  if (autoMigrate.value_or(true)) {
    Error merr;
    {
      MutexLock lock(store->mu_);
      merr = store->autoMigrate(Context::Background());
    }
    if (merr) {
      store->Close();
      return Error::Wrap("auto migrate: ", merr);
    }
    Log(Level::Info, "database connected and migrated", {{"driver", std::string(driver)}});
  } else {
    Log(Level::Info, "database connected (auto_migrate disabled)",
        {{"driver", std::string(driver)}});
  }
  return store;
}

void ApplicationStore::UseCipher(secrets::Cipher cipher) {
  MutexLock lock(mu_);
  cipher_ = std::move(cipher);
}

Error ApplicationStore::Close() {
  MutexLock lock(mu_);
  if (!db_) return Error();
  Error err = db_->Close();
  db_.reset();
  return err;
}

std::string ApplicationStore::seal(std::string_view value) const {
  if (!cipher_) return std::string(value);
  return cipher_->Seal(value);
}

std::string ApplicationStore::open(std::string_view value, std::string_view label) const {
  if (!cipher_) return std::string(value);
  auto plain = cipher_->Open(value);
  if (plain.ok()) return std::move(plain).value();
  Log(Level::Warn, i18n::D("凭据解不开，按未配置处理：") + plain.error().Message(),
      {{"what", std::string(label)}});
  return std::string();
}

// MCP server environments and headers commonly carry bearer tokens; the
// whole document is sealed like the other credentials.
model::JSON ApplicationStore::sealJSON(const model::JSON& doc) const {
  if (doc.empty()) return doc;
  return model::JSON(seal(doc.data));
}

model::JSON ApplicationStore::openJSON(const model::JSON& doc, std::string_view label) const {
  if (doc.empty() || !isSealed(doc.data)) return doc;
  return model::JSON(open(doc.data, label));
}

// An address with a query may carry a key in it: such an address is sealed
// like the headers.
static bool sealsEndpoint(std::string_view endpoint) {
  return endpoint.find('?') != std::string_view::npos;
}

void ApplicationStore::openMCP(model::MCPServer& s) const {
  s.Env = openJSON(s.Env, "mcp_server env");
  s.Headers = openJSON(s.Headers, "mcp_server headers");
  if (isSealed(s.Endpoint)) s.Endpoint = open(s.Endpoint, "mcp_server endpoint");
}

model::MCPServer ApplicationStore::sealedMCP(const model::MCPServer& s) const {
  model::MCPServer out = s;
  out.Env = sealJSON(s.Env);
  out.Headers = sealJSON(s.Headers);
  if (sealsEndpoint(s.Endpoint)) out.Endpoint = seal(s.Endpoint);
  return out;
}

Error ApplicationStore::autoMigrate(const Context& ctx) {
  // A file stamped with its own schema's stamp is as the last migration
  // left it: the table-by-table look of the steps is skipped.
  NORVEL_ASSIGN_OR_RETURN(int64_t stamped, db_->QueryInt64(ctx, "PRAGMA user_version"));
  NORVEL_ASSIGN_OR_RETURN(int64_t stamp, schemaStamp(ctx, *db_));
  if (stamped != stamp) {
    // The schema steps run as one transaction: one journal and one sync
    // for a new file instead of one per statement, nothing half-done after
    // a failure, and nothing but the stamp written for a file that is up
    // to date.
    NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(ctx, *db_));
    NORVEL_RETURN_IF_ERROR(migrateSchema(ctx));
    NORVEL_ASSIGN_OR_RETURN(stamp, schemaStamp(ctx, *db_));
    NORVEL_RETURN_IF_ERROR(db_->Exec(ctx, "PRAGMA user_version = " + std::to_string(stamp)));
    NORVEL_RETURN_IF_ERROR(tx.Commit(ctx));
  }
  // 5. Channel settings move to their first connection, a transaction per
  // plugin.
  NORVEL_RETURN_IF_ERROR(migrateChannelConnections(ctx));
  return migrateWeComKeys(ctx);
}

// WeCom conversations were once keyed by the bare chat or user id, which let
// a group named like a user share that user's session. A kept binding gets
// the kind its display name tells, so its approval and session stay.
Error ApplicationStore::migrateWeComKeys(const Context& ctx) {
  // A group's display name, in either language it may have been kept in.
  const std::string_view groupName = "企业微信群 {id}";
  auto prefixOf = [](std::string_view text) { return std::string(text.substr(0, text.find("{id}"))); };
  const std::string* english = i18n::English(groupName);
  Conn c(*db_);
  auto changed = c.Exec(ctx,
                        "UPDATE OR IGNORE channel_bindings SET external_key = CASE "
                        "WHEN substr(display_name, 1, length(?1)) = ?1 OR substr(display_name, 1, length(?2)) = ?2 "
                        "THEN 'group:' || external_key ELSE 'user:' || external_key END, updated_at = ?3 "
                        "WHERE channel_id = 'wecom' AND external_key <> '' "
                        "AND substr(external_key, 1, 6) <> 'group:' AND substr(external_key, 1, 5) <> 'user:'",
                        {prefixOf(groupName), english ? prefixOf(*english) : prefixOf(groupName), model::Time::Now()});
  if (!changed.ok()) return Error::Wrap("migrate WeCom conversation keys: ", changed.error());
  if (*changed > 0) {
    Log(Level::Info, "WeCom conversation keys took their kind", {{"bindings", std::to_string(*changed)}});
  }
  return Error();
}

Error ApplicationStore::migrateSchema(const Context& ctx) {
  sqlite::Db& db = *db_;
  // 1. An old providers table without routing_mode gets the back-fill.
  bool backfillRouting = false;
  NORVEL_ASSIGN_OR_RETURN(bool hasProviders, db.TableExists(ctx, "providers"));
  if (hasProviders) {
    NORVEL_ASSIGN_OR_RETURN(auto cols, db.TableInfo(ctx, "providers"));
    backfillRouting = true;
    for (const auto& c : cols) {
      if (str::EqualFoldASCII(c.name, "routing_mode")) backfillRouting = false;
    }
  }

  // 2. The old single-connection indexes give way to the per-connection ones.
  struct Replaced {
    const char* table;
    const char* index;
  };
  for (const Replaced& r : {Replaced{"plugin_configs", "idx_plugin_config_key"},
                            Replaced{"channel_bindings", "idx_channel_binding_key"}}) {
    NORVEL_ASSIGN_OR_RETURN(bool exists, db.TableExists(ctx, r.table));
    if (!exists) continue;
    NORVEL_ASSIGN_OR_RETURN(auto indexes, db.IndexList(ctx, r.table));
    for (const auto& idx : indexes) {
      if (idx.name != r.index) continue;
      if (Error e = db.Exec(ctx, "DROP INDEX " + sqlite::QuoteIdent(r.index))) {
        return Error::Wrap(str::Sprintf("drop index %s: ", r.index), e);
      }
    }
    NORVEL_ASSIGN_OR_RETURN(auto cols, db.TableInfo(ctx, r.table));
    bool hasConn = false;
    for (const auto& c : cols) hasConn = hasConn || str::EqualFoldASCII(c.name, "connection_id");
    if (!hasConn) {
      const TableDef* def = nullptr;
      for (const TableDef* t : schema::All()) {
        if (t->name == r.table) def = t;
      }
      std::string sql = "ALTER TABLE " + sqlite::QuoteIdent(r.table) + " ADD COLUMN " +
                        def->Find("connection_id")->Declaration();
      if (Error e = db.Exec(ctx, sql)) return Error::Wrap("add connection_id: ", e);
    }
  }

  // 3. Every table up to the schema, in order.
  for (const TableDef* t : schema::All()) NORVEL_RETURN_IF_ERROR(Migrate(ctx, db, *t));

  Conn c(db);
  // 4. Rows that cannot be routed automatically become manual.
  if (backfillRouting) {
    NORVEL_ASSIGN_OR_RETURN(
        int64_t n,
        c.Exec(ctx,
               "UPDATE providers SET routing_mode = 'manual', updated_at = ? WHERE api_protocol <> "
               "'chat-completions' OR type IN ('claude', 'gemini')",
               {model::Time::Now()}));
    (void)n;
  }
  return Error();
}

Error ApplicationStore::migrateChannelConnections(const Context& ctx) {
  Conn c(*db_);
  NORVEL_ASSIGN_OR_RETURN(auto plugins, schema::Plugins().Find(c, ctx, "ORDER BY id"));
  for (const model::Plugin& p : plugins) {
    std::optional<std::string> display = channelDisplayName(p);
    if (!display) continue;
    auto configs = c.Count(
        ctx, "SELECT COUNT(*) FROM plugin_configs WHERE plugin_uuid = ? AND connection_id = ''",
        {p.UUID});
    auto bindings = c.Count(
        ctx, "SELECT COUNT(*) FROM channel_bindings WHERE plugin_uuid = ? AND connection_id = ''",
        {p.UUID});
    if (configs.value_or(0) == 0 && bindings.value_or(0) == 0) continue;

    std::string connID = firstConnectionID(p.UUID);
    Error err = [&]() -> Error {
      NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
      NORVEL_ASSIGN_OR_RETURN(auto existing, schema::ChannelConnections().Find(
                                                 c, ctx, "WHERE uuid = ? LIMIT 1", {connID}));
      if (existing.empty()) {
        model::ChannelConnection conn;
        conn.UUID = connID;
        conn.PluginUUID = p.UUID;
        conn.Name = *display;
        NORVEL_RETURN_IF_ERROR(schema::ChannelConnections().Insert(c, ctx, conn));
      }
      model::Time now = model::Time::Now();
      for (const char* table : {"plugin_configs", "channel_bindings"}) {
        NORVEL_ASSIGN_OR_RETURN(
            int64_t n, c.Exec(ctx,
                              std::string("UPDATE ") + table +
                                  " SET connection_id = ?, updated_at = ? WHERE plugin_uuid = ? "
                                  "AND connection_id = ''",
                              {connID, now, p.UUID}));
        (void)n;
      }
      return tx.Commit(ctx);
    }();
    if (err) return Error::Wrap("migrate channel connections of " + p.Name + ": ", err);
    Log(Level::Info, "channel config moved to its first connection", {{"plugin", p.Name}});
  }
  return Error();
}

std::pair<int64_t, Error> ApplicationStore::MigrateSecrets(const Context& ctx) {
  MutexLock lock(mu_);
  if (!cipher_) return {0, Error()};
  auto cr = conn();
  if (!cr.ok()) return {0, cr.error()};
  Conn c = std::move(cr).value();
  int64_t sealed = 0;

  // One pass per credential column: read the rows, seal each plain value on
  // its own statement. Plugin manifests instead lose the MCP values that
  // their servers' rows keep sealed.
  struct Pass {
    const char* readSQL;
    const char* writeSQL;
    const char* readKey;
    const char* writeKey;
    bool manifest = false;
    bool (*wants)(std::string_view) = nullptr;  // only the values it wants are sealed
  };
  const Pass passes[] = {
      {"SELECT id, api_key FROM providers",
       "UPDATE providers SET api_key = ?, updated_at = ? WHERE id = ?", "读模型服务失败：{error}",
       "加密模型服务 {id} 的 Key 失败：{error}"},
      {"SELECT id, api_key FROM search_engine_configs",
       "UPDATE search_engine_configs SET api_key = ?, updated_at = ? WHERE id = ?",
       "读搜索引擎失败：{error}", "加密搜索引擎 {id} 的 Key 失败：{error}"},
      {"SELECT id, value FROM plugin_configs WHERE secret = 1",
       "UPDATE plugin_configs SET value = ?, updated_at = ? WHERE id = ?",
       "读插件配置失败：{error}", "加密插件配置 {id} 失败：{error}"},
      {"SELECT id, env FROM mcp_servers",
       "UPDATE mcp_servers SET env = ?, updated_at = ? WHERE id = ?", "读 MCP 服务失败：{error}",
       "加密 MCP 服务 {id} 的配置失败：{error}"},
      {"SELECT id, headers FROM mcp_servers",
       "UPDATE mcp_servers SET headers = ?, updated_at = ? WHERE id = ?",
       "读 MCP 服务失败：{error}", "加密 MCP 服务 {id} 的配置失败：{error}"},
      {"SELECT id, endpoint FROM mcp_servers",
       "UPDATE mcp_servers SET endpoint = ?, updated_at = ? WHERE id = ?",
       "读 MCP 服务失败：{error}", "加密 MCP 服务 {id} 的配置失败：{error}", false, sealsEndpoint},
      {"SELECT id, manifest FROM plugins",
       "UPDATE plugins SET manifest = ?, updated_at = ? WHERE id = ?", "读插件失败：{error}",
       "清除插件 {id} 清单里的 MCP 凭据失败：{error}", true},
  };
  Error failure;
  for (const Pass& pass : passes) {
    std::vector<std::pair<int64_t, std::string>> rewritten;
    Error err = c.Query(ctx, pass.readSQL, {}, [&](sqlite::Stmt& st) -> Error {
      std::string_view v = st.ColumnText(1);
      if (pass.manifest) {
        std::string stripped = WithoutMCPSecrets(v);
        if (stripped != v) rewritten.emplace_back(st.ColumnInt64(0), std::move(stripped));
      } else if (!v.empty() && !isSealed(v) && (pass.wants == nullptr || pass.wants(v))) {
        rewritten.emplace_back(st.ColumnInt64(0), std::string(v));
      }
      return Error();
    });
    if (err) {
      failure = Error::WithCause(i18n::D(pass.readKey, {"error", err.Message()}), err);
      break;
    }
    for (const auto& [id, value] : rewritten) {
      auto w = c.Exec(ctx, pass.writeSQL, {pass.manifest ? value : seal(value), model::Time::Now(), id});
      if (!w.ok()) {
        failure = Error::WithCause(i18n::D(pass.writeKey, {"id", id, "error", w.error().Message()}),
                                   w.error());
        break;
      }
      sealed++;
    }
    if (failure) break;
  }
  if (sealed > 0) scrubFreePages();
  return {sealed, failure};
}

void ApplicationStore::scrubFreePages() {
  Conn c(*db_);
  Context ctx = Context::Background();
  if (Error e = c.Query(ctx, "PRAGMA wal_checkpoint(TRUNCATE)", {},
                        [](sqlite::Stmt&) { return Error(); })) {
    Log(Level::Warn, i18n::D("迁移后 checkpoint 失败：") + e.Message());
  }
  if (auto r = c.Exec(ctx, "VACUUM"); !r.ok()) {
    Log(Level::Warn,
        i18n::D("迁移后 VACUUM 失败，旧明文可能仍留在文件的空闲页里：") + r.error().Message());
  }
}

void ApplicationStore::InitFTS5() {
  MutexLock lock(mu_);
  auto c = conn();
  if (!c.ok()) {
    Log(Level::Warn, "[FTS5] get underlying db failed", {{"error", c.error().Message()}});
    return;
  }
  Context ctx = Context::Background();
  const char* statements[] = {
      "CREATE VIRTUAL TABLE IF NOT EXISTS memory_items_fts USING fts5(summary, content, "
      "content='memory_items', content_rowid='id')",
      "CREATE TRIGGER IF NOT EXISTS memory_items_fts_insert AFTER INSERT ON memory_items BEGIN "
      "INSERT INTO memory_items_fts(rowid, summary, content) VALUES (new.id, new.summary, "
      "new.content); END",
      "CREATE TRIGGER IF NOT EXISTS memory_items_fts_update AFTER UPDATE OF summary, content ON "
      "memory_items BEGIN INSERT INTO memory_items_fts(memory_items_fts, rowid, summary, content) "
      "VALUES ('delete', old.id, old.summary, old.content); INSERT INTO memory_items_fts(rowid, "
      "summary, content) VALUES (new.id, new.summary, new.content); END",
      "CREATE TRIGGER IF NOT EXISTS memory_items_fts_delete AFTER DELETE ON memory_items BEGIN "
      "INSERT INTO memory_items_fts(memory_items_fts, rowid, summary, content) VALUES ('delete', "
      "old.id, old.summary, old.content); END",
  };
  for (const char* sql : statements) {
    if (auto ping = c->Count(ctx, "SELECT 1"); !ping.ok()) {
      Log(Level::Warn, "[FTS5] db ping failed, skipping", {{"error", ping.error().Message()}});
      return;
    }
    auto r = c->Exec(ctx, sql);
    if (!r.ok() && !str::Contains(r.error().Message(), "already exists")) {
      Log(Level::Debug, "[FTS5] exec statement failed (may already exist)",
          {{"error", r.error().Message()}});
    }
  }
  // A full scan of an external-content index reads the content table, so
  // the index's own document table tells whether anything is indexed yet.
  int64_t indexed = c->Count(ctx, "SELECT COUNT(*) FROM memory_items_fts_docsize").value_or(0);
  if (indexed == 0) {
    auto r = c->Exec(ctx,
                     "INSERT INTO memory_items_fts(rowid, summary, content) SELECT id, summary, "
                     "content FROM memory_items WHERE content IS NOT NULL AND content <> ''");
    if (!r.ok())
      Log(Level::Warn, "[FTS5] memory backfill failed", {{"error", r.error().Message()}});
  }
  Log(Level::Info, "[FTS5] full-text search initialized");
}

}  // namespace norvel::appdb

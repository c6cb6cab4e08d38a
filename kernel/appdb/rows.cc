// Provider, search-engine, MCP-server, skill, plugin, plugin-setting and
// channel rows.
#include "appdb/ops.h"
#include "appdb/schema.h"
#include "appdb/store.h"
#include "appdb/table.h"
#include "base/ids.h"

namespace norvel::appdb {

namespace {

// Provider rows kept between reads; a user configures a handful.
constexpr size_t kProviderRowsKept = 64;

// "WHERE ..." of a listing filtered on a keyword in any of the columns.
std::string keywordWhere(const std::string& keyword, std::initializer_list<const char*> cols,
                         Args* args) {
  // An empty keyword gives an empty clause and adds no argument, so the statements that append it
  // cover every row.
  if (keyword.empty()) return std::string();
  std::string out = "WHERE ";
  bool first = true;
  // Each column gets its own placeholder and its own copy of the pattern, so text and arguments
  // stay in step. Keyword "ab" over name and provider gives "WHERE name LIKE ? OR provider LIKE ?"
  // with "%ab%" pushed twice. The OR terms are not in parentheses, so a caller that appends an AND
  // must add them.
  for (const char* c : cols) {
    if (!first) out += " OR ";
    first = false;
    out += std::string(c) + " LIKE ?";
    args->push_back("%" + keyword + "%");
  }
  return out;
}

// Keeps a uuid the caller brought, since the upserts find the stored row by it; only an empty one
// is replaced.
void fillUUID(std::string& uuid) {
  if (uuid.empty()) uuid = ids::RandomUUID();
}

// Inserts a copy of rec that carries the sealed key; rec receives the id,
// the times and (for providers) the revision, and keeps its plain key.
template <class T>
Error insertWithKey(Conn& c, const Context& ctx, const Table<T>& table, T& rec,
                    std::string sealedKey) {
  // The sealed key goes into a copy, so rec never holds it, and a failed insert leaves rec as it
  // was.
  T row = rec;
  row.APIKey = std::move(sealedKey);
  NORVEL_RETURN_IF_ERROR(table.Insert(c, ctx, row));
  rec.ID = row.ID;
  rec.CreatedAt = row.CreatedAt;
  rec.UpdatedAt = row.UpdatedAt;
  // Checked at compile time, so the template also accepts record types that have no Revision
  // member.
  if constexpr (requires { rec.Revision; }) rec.Revision = row.Revision;
  return Error();
}

}  // namespace

// ---- providers ----

Error ApplicationStore::CreateProvider(const Context& ctx, model::Provider& p) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  return insertWithKey(c, ctx, schema::Providers(), p, seal(p.APIKey));
}

// Returns the row with its key still sealed, from providerRows_ when the database version is the
// one those rows were read at. The caller must hold mu_, as GetProvider does, because the map and
// providersRead_ change here.
Result<std::shared_ptr<const model::Provider>> ApplicationStore::providerRow(const Context& ctx,
                                                                             int64_t id) {
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  // A kept row counts only while the current version equals providersRead_. If the version cannot
  // be read, or the id is not kept, the row is read from the database.
  if (Result<Version> now = version(); now.ok() && *now == providersRead_) {
    if (auto kept = providerRows_.find(id); kept != providerRows_.end()) return kept->second;
  }
  // One read transaction, so that the version kept is the one of the file
  // the row came from (version() says why).
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(ctx, c.db(), sqlite::TxMode::Deferred));
  // An error here returns before the kept rows are touched.
  NORVEL_ASSIGN_OR_RETURN(model::Provider p,
                          schema::Providers().First(c, ctx, "WHERE id = ?", {id}));
  // Asked for before the rollback, while the transaction still holds the view of the database that
  // the row was read from.
  Result<Version> read = version();
  // The transaction only read, so rolling it back loses nothing.
  NORVEL_RETURN_IF_ERROR(tx.Rollback());
  // A version that cannot be read keeps nothing.
  if (!read.ok() || !(*read == providersRead_)) {
    // One version stands for the whole map, so rows read at another version have to go before the
    // new row is added. A failed version read also resets providersRead_.
    providerRows_.clear();
    providersRead_ = read.ok() ? *read : Version{};
  }
  // The row is shared and const: a reader that still holds the pointer keeps its row alive after
  // the map is cleared, and cannot alter what others see.
  auto row = std::make_shared<const model::Provider>(std::move(p));
  if (read.ok()) {
    // There is no eviction order: with 64 rows kept, reading a 65th provider empties the map and
    // leaves just the new row in it.
    if (providerRows_.size() >= kProviderRowsKept) providerRows_.clear();
    providerRows_.emplace(id, row);
  }
  return row;
}

// Holds mu_ only for the lookup and for opening the key. The shared pointer keeps the row valid
// once the lock is gone, even if another call clears the kept rows meanwhile.
Result<model::Provider> ApplicationStore::GetProvider(const Context& ctx, int64_t id) {
  std::shared_ptr<const model::Provider> row;
  std::string key;
  {
    MutexLock lock(mu_);
    NORVEL_ASSIGN_OR_RETURN(row, providerRow(ctx, id));
    key = open(row->APIKey, "provider api_key");
  }
  // The catalog in ModelMetadata can be tens of KB; other readers need not
  // wait for its copy.
  model::Provider p = *row;
  // Replaces the sealed key in the private copy only; the kept row stays sealed.
  p.APIKey = std::move(key);
  return p;
}

// Builds the filter once and uses it with the same arguments for the total and for the page, so
// both describe the same set of rows.
Result<Listing<model::Provider>> ApplicationStore::ListProviders(const Context& ctx,
                                                                 const model::ListQuery& q) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  Args args;
  std::string where = keywordWhere(q.Keyword, {"name"}, &args);
  Listing<model::Provider> out;
  // The total counts the matches on all pages, as this statement has no LIMIT.
  NORVEL_ASSIGN_OR_RETURN(out.Total, c.Count(ctx, "SELECT COUNT(*) FROM providers " + where, args));
  // Newest first. Page 3 with size 20 ends in "LIMIT 20 OFFSET 40"; the unique id as sort key
  // gives each row a fixed place among the pages.
  NORVEL_ASSIGN_OR_RETURN(
      out.Rows, schema::Providers().Find(
                    c, ctx, where + " ORDER BY id DESC" + PageClause(q.Page, q.PageSize), args));
  // Rows come back with sealed keys, so each key on the page is opened in place before the listing
  // leaves the store.
  for (model::Provider& p : out.Rows) p.APIKey = open(p.APIKey, "provider api_key");
  return out;
}

// Writes only the columns whose field is present in the request and leaves the others as stored.
// An id without a row is no error, because asError drops the count of changed rows.
Error ApplicationStore::UpdateProvider(const Context& ctx, int64_t id,
                                       const model::UpdateProviderReq& req) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  std::string set;
  Args args;
  // Appends the column text and its argument together, so the nth placeholder binds the nth
  // argument. With Name and Enabled present, set becomes "name = ?, enabled = ?" and args holds
  // the two values in that order.
  auto add = [&](const char* col, Value v) {
    if (!set.empty()) set += ", ";
    set += std::string(col) + " = ?";
    args.push_back(std::move(v));
  };
  if (req.RoutingMode) add("routing_mode", *req.RoutingMode);
  if (req.ModelOverrides) add("model_overrides", *req.ModelOverrides);
  if (req.CapabilityOverrides) add("capability_overrides", *req.CapabilityOverrides);
  if (req.ModelMetadata) add("model_metadata", *req.ModelMetadata);
  if (req.Name) add("name", *req.Name);
  if (req.Type) add("type", *req.Type);
  if (req.APIProtocol) add("api_protocol", model::NormalizedAPIProtocol(*req.APIProtocol));
  if (req.BaseURL) add("base_url", *req.BaseURL);
  // Presence decides, not content: an API key that is present but empty is sealed and written too.
  if (req.APIKey) add("api_key", seal(*req.APIKey));
  if (req.Models) add("models", *req.Models);
  if (req.Enabled) add("enabled", *req.Enabled);
  // A request without fields writes nothing, so the revision stays and writes based on it remain
  // valid.
  if (set.empty()) return Error();
  // Raising the revision makes CacheProviderModelMetadata and UpdateProviderCatalog calls that
  // started from the old one match no row, so they cannot write results over the new settings.
  set += ", revision = revision + 1, updated_at = ?";
  args.push_back(model::Time::Now());
  // The id goes in last because its placeholder, in the WHERE, is the last of the statement.
  args.push_back(id);
  return asError(c.Exec(ctx, "UPDATE providers SET " + set + " WHERE id = ?", args));
}

// Stores metadata only while the provider is still at the given revision, and returns whether the
// row holds it afterwards; false means that the row is gone or has moved on. Neither revision nor
// updated_at changes, so callers working from the same revision are not turned away by this write.
Result<bool> ApplicationStore::CacheProviderModelMetadata(const Context& ctx, int64_t id,
                                                          int64_t revision,
                                                          const model::JSON& metadata) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  auto r = c.Exec(ctx, "UPDATE providers SET model_metadata = ? WHERE id = ? AND revision = ?",
                  {metadata, id, revision});
  if (!r.ok()) return r.error();
  if (*r != 0) return *r == 1;
  // No changed row is not yet a no: the answer is still true if the row at this revision already
  // holds the same metadata.
  NORVEL_ASSIGN_OR_RETURN(
      int64_t n, c.Count(ctx,
                         "SELECT COUNT(*) FROM providers WHERE id = ? AND revision = ? AND "
                         "model_metadata = ?",
                         {id, revision, metadata}));
  return n == 1;
}

// Replaces metadata and models together, and only if both the revision and the metadata are still
// what the caller read. Starting from revision 4, a successful call leaves 5, so a second call
// that also passes 4 returns false.
Result<bool> ApplicationStore::UpdateProviderCatalog(const Context& ctx, int64_t id,
                                                     int64_t revision,
                                                     const model::JSON& expectedMetadata,
                                                     const model::JSON& metadata,
                                                     const model::JSON& models) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  // Comparing the revision alone would miss a write by CacheProviderModelMetadata, which changes
  // the metadata without raising it. The cast and COALESCE turn the column into text, with NULL
  // read as an empty string, to match the expected text that is bound.
  NORVEL_ASSIGN_OR_RETURN(
      int64_t n,
      c.Exec(ctx,
             "UPDATE providers SET model_metadata = ?, models = ?, revision = revision + 1, "
             "updated_at = ? WHERE id = ? AND revision = ? AND "
             "COALESCE(CAST(model_metadata AS TEXT), '') = ?",
             {metadata, models, model::Time::Now(), id, revision, expectedMetadata.data}));
  return n == 1;
}

// Deleting an id that has no row succeeds, unlike DeleteSearchEngineConfig, which reports it as
// not found.
Error ApplicationStore::DeleteProvider(const Context& ctx, int64_t id) {
  return asError(exec(ctx, "DELETE FROM providers WHERE id = ?", {id}));
}

// ---- search engines ----

Error ApplicationStore::CreateSearchEngineConfig(const Context& ctx, model::SearchEngineConfig& e) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  return insertWithKey(c, ctx, schema::SearchEngineConfigs(), e, seal(e.APIKey));
}

Result<model::SearchEngineConfig> ApplicationStore::GetSearchEngineConfig(const Context& ctx,
                                                                          int64_t id) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(model::SearchEngineConfig e,
                          schema::SearchEngineConfigs().First(c, ctx, "WHERE id = ?", {id}));
  // The stored key is sealed; callers get it in plain form.
  e.APIKey = open(e.APIKey, "search_engine api_key");
  return e;
}

Result<Listing<model::SearchEngineConfig>> ApplicationStore::ListSearchEngineConfigs(
    const Context& ctx, const model::ListQuery& q) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  Args args;
  // The keyword may match either the name or the provider column, so the pattern is bound twice.
  std::string where = keywordWhere(q.Keyword, {"name", "provider"}, &args);
  Listing<model::SearchEngineConfig> out;
  NORVEL_ASSIGN_OR_RETURN(
      out.Total, c.Count(ctx, "SELECT COUNT(*) FROM search_engine_configs " + where, args));
  // Oldest first, the reverse of the provider listing.
  NORVEL_ASSIGN_OR_RETURN(
      out.Rows, schema::SearchEngineConfigs().Find(
                    c, ctx, where + " ORDER BY id ASC" + PageClause(q.Page, q.PageSize), args));
  for (auto& e : out.Rows) e.APIKey = open(e.APIKey, "search_engine api_key");
  return out;
}

// Writes the whole record rather than chosen fields, so e must be complete, with its key in plain
// form. On success e has the id and the new update time.
Error ApplicationStore::UpdateSearchEngineConfig(const Context& ctx, int64_t id,
                                                 model::SearchEngineConfig& e) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(
      int64_t n, c.Count(ctx, "SELECT COUNT(*) FROM search_engine_configs WHERE id = ?", {id}));
  // Checked before e is touched, so a missing row leaves the caller's record unchanged.
  if (n == 0) {
    c.LogNotFound("SELECT ... FROM search_engine_configs WHERE id = ?");
    return ErrNotFound();
  }
  e.ID = id;
  // The key is sealed in a copy, so e keeps the plain one.
  model::SearchEngineConfig row = e;
  row.APIKey = seal(e.APIKey);
  row.UpdatedAt = model::Time::Now();
  NORVEL_ASSIGN_OR_RETURN(int64_t changed,
                          schema::SearchEngineConfigs().Update(c, ctx, row, "id = ?", {id}));
  (void)changed;
  // Copied back only after the update went through.
  e.UpdatedAt = row.UpdatedAt;
  return Error();
}

// An id without a row is reported as not found.
Error ApplicationStore::DeleteSearchEngineConfig(const Context& ctx, int64_t id) {
  return requireChanged(exec(ctx, "DELETE FROM search_engine_configs WHERE id = ?", {id}));
}

// ---- MCP servers ----

Result<std::vector<model::MCPServer>> ApplicationStore::ListMCPServers(const Context& ctx) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(auto rows, schema::MCPServers().Find(c, ctx, "ORDER BY id ASC"));
  // Undoes in place what sealedMCP did when the row was written.
  for (auto& s : rows) openMCP(s);
  return rows;
}

// Swaps the entire table for the given list in one transaction. The delete has no condition, so
// servers that belong to a plugin go as well unless the list contains them.
Error ApplicationStore::ReplaceMCPServers(const Context& ctx,
                                          std::vector<model::MCPServer>& servers) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  NORVEL_RETURN_IF_ERROR(asError(c.Exec(ctx, "DELETE FROM mcp_servers")));
  std::vector<model::MCPServer> rows;
  rows.reserve(servers.size());
  for (model::MCPServer& s : servers) {
    // The old id is dropped but the uuid is kept, so a server is still found by its uuid after the
    // replacement.
    s.ID = 0;
    fillUUID(s.UUID);
    // Sealed after the uuid is filled in, so that the stored copy and the caller's record share
    // it.
    rows.push_back(sealedMCP(s));
  }
  for (model::MCPServer& r : rows) NORVEL_RETURN_IF_ERROR(schema::MCPServers().Insert(c, ctx, r));
  NORVEL_RETURN_IF_ERROR(tx.Commit(ctx));
  // Runs after the commit, so callers see new ids and times only for rows that were really stored.
  // Both vectors have the same order, so rows[i] belongs to servers[i]; the plain secrets in
  // servers are left alone.
  for (size_t i = 0; i < rows.size(); i++) {
    servers[i].ID = rows[i].ID;
    servers[i].CreatedAt = rows[i].CreatedAt;
    servers[i].UpdatedAt = rows[i].UpdatedAt;
  }
  return Error();
}

// Takes the lock and leaves the work to upsertMCP, which InstallPlugin calls inside its own
// transaction.
Error ApplicationStore::UpsertMCPServer(const Context& ctx, model::MCPServer& s) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  return upsertMCP(c, ctx, s);
}

// Expects the caller to hold mu_. The uuid alone decides between insert and update; an id that s
// already carries is ignored and overwritten.
Error ApplicationStore::upsertMCP(Conn& c, const Context& ctx, model::MCPServer& s) {
  fillUUID(s.UUID);
  NORVEL_ASSIGN_OR_RETURN(auto existing,
                          schema::MCPServers().Find(c, ctx, "WHERE uuid = ? LIMIT 1", {s.UUID}));
  // Work goes on in a sealed copy, so s keeps its plain values whatever happens below.
  model::MCPServer row = sealedMCP(s);
  if (existing.empty()) {
    row.ID = 0;
    NORVEL_RETURN_IF_ERROR(schema::MCPServers().Insert(c, ctx, row));
  } else {
    row.ID = existing[0].ID;
    row.UpdatedAt = model::Time::Now();
    // created_at is left out of the update, so the row keeps the time of its first insert.
    NORVEL_RETURN_IF_ERROR(
        asError(schema::MCPServers().Update(c, ctx, row, "id = ?", {row.ID}, {"created_at"})));
    // The copy took its creation time from s, which may differ from the stored one; the stored one
    // is what goes back to the caller.
    row.CreatedAt = existing[0].CreatedAt;
  }
  s.ID = row.ID;
  s.CreatedAt = row.CreatedAt;
  s.UpdatedAt = row.UpdatedAt;
  return Error();
}

// A uuid that matches no server is no error.
Error ApplicationStore::SetMCPServerEnabled(const Context& ctx, std::string_view uuid,
                                            bool enabled) {
  return asError(exec(ctx, "UPDATE mcp_servers SET enabled = ?, updated_at = ? WHERE uuid = ?",
                      {enabled, model::Time::Now(), uuid}));
}

// Deletes only servers that belong to no plugin, with NULL and an empty plugin_uuid both counting
// as none. A plugin's server matches no row and is reported as not found; DeletePluginMCP removes
// those.
Error ApplicationStore::DeleteMCPServer(const Context& ctx, std::string_view uuid) {
  return requireChanged(exec(
      ctx, "DELETE FROM mcp_servers WHERE uuid = ? AND COALESCE(plugin_uuid, '') = ''", {uuid}));
}

// Switches all servers of the plugin with one statement and one update time; a plugin without
// servers is no error.
Error ApplicationStore::SetPluginMCPEnabled(const Context& ctx, std::string_view pluginUUID,
                                            bool enabled) {
  return asError(exec(ctx,
                      "UPDATE mcp_servers SET enabled = ?, updated_at = ? WHERE plugin_uuid = ?",
                      {enabled, model::Time::Now(), pluginUUID}));
}

// A plugin need not have servers, so deleting none counts as success.
Error ApplicationStore::DeletePluginMCP(const Context& ctx, std::string_view pluginUUID) {
  return asError(exec(ctx, "DELETE FROM mcp_servers WHERE plugin_uuid = ?", {pluginUUID}));
}

// ---- skills and plugins ----

namespace {

// Inserts rec, or writes every column but id and created_at over the row
// with its uuid.
template <class T>
Error upsertByUUID(Conn& c, const Context& ctx, const Table<T>& table, T& rec) {
  fillUUID(rec.UUID);
  // Count serves here to read one integer, the id itself. The code takes 0 as "no such row", which
  // relies on stored ids never being 0.
  NORVEL_ASSIGN_OR_RETURN(
      int64_t id,
      c.Count(ctx, "SELECT id FROM " + table.name + " WHERE uuid = ? LIMIT 1", {rec.UUID}));
  if (id == 0) {
    rec.ID = 0;
    return table.Insert(c, ctx, rec);
  }
  // The stored id replaces whatever id rec carried. rec.CreatedAt is not read back here, unlike in
  // upsertMCP.
  rec.ID = id;
  rec.UpdatedAt = model::Time::Now();
  return asError(table.Update(c, ctx, rec, "id = ?", {id}, {"created_at"}));
}

}  // namespace

Result<std::vector<model::Skill>> ApplicationStore::ListSkills(const Context& ctx) {
  return find(ctx, schema::Skills(), "ORDER BY name ASC");
}

// Needs no sealed copy, so s itself is written and receives the id and times.
Error ApplicationStore::UpsertSkill(const Context& ctx, model::Skill& s) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  return upsertByUUID(c, ctx, schema::Skills(), s);
}

// Changes a single skill; SetPluginSkillsEnabled switches all skills of a plugin.
Error ApplicationStore::SetSkillEnabled(const Context& ctx, std::string_view uuid, bool enabled) {
  return asError(exec(ctx, "UPDATE skills SET enabled = ?, updated_at = ? WHERE uuid = ?",
                      {enabled, model::Time::Now(), uuid}));
}

Error ApplicationStore::SetPluginSkillsEnabled(const Context& ctx, std::string_view pluginUUID,
                                               bool enabled) {
  return asError(exec(ctx, "UPDATE skills SET enabled = ?, updated_at = ? WHERE plugin_uuid = ?",
                      {enabled, model::Time::Now(), pluginUUID}));
}

// Succeeds also when the plugin has no skills.
Error ApplicationStore::DeletePluginSkills(const Context& ctx, std::string_view pluginUUID) {
  return asError(exec(ctx, "DELETE FROM skills WHERE plugin_uuid = ?", {pluginUUID}));
}

Result<std::vector<model::Plugin>> ApplicationStore::ListPlugins(const Context& ctx) {
  return find(ctx, schema::Plugins(), "ORDER BY name ASC");
}

namespace {

// The manifest as it is stored: its MCP servers' environments and headers
// are kept sealed in their own rows only.
void stripManifest(model::Plugin& p) {
  // Changes the caller's record too, so after a create, install or upsert p holds the stripped
  // manifest. An empty manifest is left as it is.
  if (!p.Manifest.empty()) p.Manifest = model::JSON(WithoutMCPSecrets(p.Manifest.str()));
}

}  // namespace

// The manifest is rewritten before the lock is taken, so other users of the store need not wait
// for it.
Error ApplicationStore::CreatePlugin(const Context& ctx, model::Plugin& p) {
  stripManifest(p);
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  fillUUID(p.UUID);
  return schema::Plugins().Insert(c, ctx, p);
}

// Stores the plugin with its skills and servers in one transaction; an error on the way returns
// before the commit. The plugin is inserted, while skills and servers are upserted, so ones
// already known by uuid are updated. The records passed in are filled along the way and may carry
// new ids even when the call fails.
Error ApplicationStore::InstallPlugin(const Context& ctx, model::Plugin& p,
                                      std::vector<model::Skill>& skills,
                                      std::vector<model::MCPServer>& servers) {
  stripManifest(p);
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  fillUUID(p.UUID);
  NORVEL_RETURN_IF_ERROR(schema::Plugins().Insert(c, ctx, p));
  for (model::Skill& s : skills) NORVEL_RETURN_IF_ERROR(upsertByUUID(c, ctx, schema::Skills(), s));
  // Uses the inner helper because mu_ is already held and UpsertMCPServer takes it itself.
  for (model::MCPServer& s : servers) NORVEL_RETURN_IF_ERROR(upsertMCP(c, ctx, s));
  return tx.Commit(ctx);
}

Error ApplicationStore::UpsertPlugin(const Context& ctx, model::Plugin& p) {
  stripManifest(p);
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  return upsertByUUID(c, ctx, schema::Plugins(), p);
}

// Changes the plugin's own row only; its skills and servers are switched by SetPluginSkillsEnabled
// and SetPluginMCPEnabled.
Error ApplicationStore::SetPluginEnabled(const Context& ctx, std::string_view uuid, bool enabled) {
  return asError(exec(ctx, "UPDATE plugins SET enabled = ?, updated_at = ? WHERE uuid = ?",
                      {enabled, model::Time::Now(), uuid}));
}

// The statement names only the plugins table. Skills, servers, settings and channel bindings have
// delete methods of their own that take the plugin's uuid.
Error ApplicationStore::DeletePlugin(const Context& ctx, std::string_view uuid) {
  return requireChanged(exec(ctx, "DELETE FROM plugins WHERE uuid = ?", {uuid}));
}

// ---- plugin settings and channel connections ----

namespace {

// One plugin_configs row; `stored` is the value as it goes to disk.
Error upsertPluginConfig(Conn& c, const Context& ctx, const model::PluginConfig& r, const std::string& stored,
                         const model::Time& at) {
  // A setting is identified by plugin, connection and key together. On a conflict the secret flag
  // is replaced along with the value, because ListPluginConfig relies on it to know whether the
  // value is sealed.
  return asError(
      c.Exec(ctx,
             "INSERT INTO plugin_configs (plugin_uuid, connection_id, key, value, secret, "
             "updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (plugin_uuid, "
             "connection_id, key) DO UPDATE SET value = excluded.value, secret = "
             "excluded.secret, updated_at = excluded.updated_at",
             {r.PluginUUID, r.ConnectionID, r.Key, stored, r.Secret, at}));
}

}  // namespace

Result<std::vector<model::PluginConfig>> ApplicationStore::ListPluginConfig(
    const Context& ctx, std::string_view pluginUUID, std::string_view connectionID) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(
      auto rows, schema::PluginConfigs().Find(
                     c, ctx, "WHERE plugin_uuid = ? AND connection_id = ? ORDER BY key ASC",
                     {pluginUUID, connectionID}));
  for (auto& r : rows) {
    // Only secret values were sealed on writing, so only those are opened; the others are returned
    // as stored.
    if (r.Secret) r.Value = open(r.Value, "plugin_config " + r.Key);
  }
  return rows;
}

// Stores an empty value as such, while SetPluginConfigs takes an empty value as a request to
// delete the setting.
Error ApplicationStore::SetPluginConfig(const Context& ctx, const model::PluginConfig& cfg) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  return upsertPluginConfig(c, ctx, cfg, cfg.Secret ? seal(cfg.Value) : cfg.Value, model::Time::Now());
}

// Applies all rows in one transaction, so the settings change together or an error is returned
// before the commit. An empty value deletes its setting, and deleting one that does not exist is
// no error.
Error ApplicationStore::SetPluginConfigs(const Context& ctx, const std::vector<model::PluginConfig>& rows,
                                         const std::function<void()>& afterFirst) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  // Taken once, so all settings saved together carry the same update time.
  const model::Time now = model::Time::Now();
  for (size_t i = 0; i < rows.size(); i++) {
    const model::PluginConfig& r = rows[i];
    if (r.Value.empty()) {
      NORVEL_RETURN_IF_ERROR(asError(
          c.Exec(ctx, "DELETE FROM plugin_configs WHERE plugin_uuid = ? AND connection_id = ? AND key = ?",
                 {r.PluginUUID, r.ConnectionID, r.Key})));
    } else {
      NORVEL_RETURN_IF_ERROR(upsertPluginConfig(c, ctx, r, r.Secret ? seal(r.Value) : r.Value, now));
    }
    // Called at most once, after the first row is written but before the commit, and not at all
    // for an empty list. mu_ is held at this point, so the callback must not call store methods
    // that take it.
    if (i == 0 && afterFirst) afterFirst();
  }
  return tx.Commit(ctx);
}

Error ApplicationStore::DeletePluginConfig(const Context& ctx, std::string_view pluginUUID,
                                           std::string_view connectionID, std::string_view key) {
  return asError(exec(
      ctx, "DELETE FROM plugin_configs WHERE plugin_uuid = ? AND connection_id = ? AND key = ?",
      {pluginUUID, connectionID, key}));
}

// Removes all settings of one connection; those of the plugin's other connections stay.
Error ApplicationStore::DeleteConnectionConfig(const Context& ctx, std::string_view pluginUUID,
                                               std::string_view connectionID) {
  return asError(exec(ctx, "DELETE FROM plugin_configs WHERE plugin_uuid = ? AND connection_id = ?",
                      {pluginUUID, connectionID}));
}

// Removes the plugin's connections and then its settings. If the first delete fails, the second is
// not tried and the settings stay.
Error ApplicationStore::DeletePluginConfigs(const Context& ctx, std::string_view pluginUUID) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_RETURN_IF_ERROR(
      asError(c.Exec(ctx, "DELETE FROM channel_connections WHERE plugin_uuid = ?", {pluginUUID})));
  return asError(c.Exec(ctx, "DELETE FROM plugin_configs WHERE plugin_uuid = ?", {pluginUUID}));
}

Result<std::vector<model::ChannelConnection>> ApplicationStore::ListChannelConnections(
    const Context& ctx, std::string_view pluginUUID) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  // An empty plugin uuid asks for the connections of all plugins.
  if (pluginUUID.empty()) return schema::ChannelConnections().Find(c, ctx, "ORDER BY id ASC");
  return schema::ChannelConnections().Find(c, ctx, "WHERE plugin_uuid = ? ORDER BY id ASC",
                                           {pluginUUID});
}

Error ApplicationStore::CreateChannelConnection(const Context& ctx, model::ChannelConnection& cc) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  return schema::ChannelConnections().Insert(c, ctx, cc);
}

Error ApplicationStore::RenameChannelConnection(const Context& ctx, std::string_view uuid,
                                                std::string_view name) {
  return asError(exec(ctx, "UPDATE channel_connections SET name = ?, updated_at = ? WHERE uuid = ?",
                      {name, model::Time::Now(), uuid}));
}

// The statement names only the connection's row. Its settings, bindings and turns are removed by
// DeleteConnectionConfig, DeleteConnectionBindings and DeleteChannelTurns.
Error ApplicationStore::DeleteChannelConnection(const Context& ctx, std::string_view uuid) {
  return asError(exec(ctx, "DELETE FROM channel_connections WHERE uuid = ?", {uuid}));
}

// ---- channel bindings ----

Result<std::vector<model::ChannelBinding>> ApplicationStore::ListChannelBindings(
    const Context& ctx) {
  // SaveChannelBinding renews updated_at on each save, so the binding saved last comes first.
  return find(ctx, schema::ChannelBindings(), "ORDER BY updated_at DESC");
}

namespace {

// Turns a missing row into an empty optional while passing errors on, so callers can tell "no
// binding" from a failed read.
Result<std::optional<model::ChannelBinding>> firstOrNone(
    Result<std::vector<model::ChannelBinding>> rows) {
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<model::ChannelBinding>();
  return std::optional<model::ChannelBinding>(std::move((*rows)[0]));
}

}  // namespace

Result<std::optional<model::ChannelBinding>> ApplicationStore::GetChannelBinding(
    const Context& ctx, std::string_view pluginUUID, std::string_view channelID,
    std::string_view connectionID, std::string_view externalKey) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  // These four columns are also the conflict key of SaveChannelBinding, so they name at most one
  // binding.
  return firstOrNone(schema::ChannelBindings().Find(
      c, ctx,
      "WHERE plugin_uuid = ? AND channel_id = ? AND connection_id = ? AND external_key = ? "
      "LIMIT 1",
      {pluginUUID, channelID, connectionID, externalKey}));
}

Result<std::optional<model::ChannelBinding>> ApplicationStore::GetChannelBindingByThread(
    const Context& ctx, std::string_view threadUUID) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  // Should several bindings point to the same thread, the one with the lowest id is returned, so
  // repeated calls agree.
  return firstOrNone(schema::ChannelBindings().Find(
      c, ctx, "WHERE thread_uuid = ? ORDER BY id ASC LIMIT 1", {threadUUID}));
}

// Inserts the binding or updates the one with the same plugin, channel, connection and external
// key. An id in b is ignored; on success b carries the stored id and times.
Error ApplicationStore::SaveChannelBinding(const Context& ctx, model::ChannelBinding& b) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  const auto& table = schema::ChannelBindings();
  model::ChannelBinding row = b;
  row.ID = 0;
  row.UpdatedAt = model::Time::Now();
  table.PrepareInsert(row, row.UpdatedAt);
  // The column list comes from the table, but the values are positional: NULL lets SQLite choose
  // the id, and 14 bound values follow. A column added or moved in the schema needs the same
  // change here. created_at is not in the update part, so an existing binding keeps its own.
  NORVEL_ASSIGN_OR_RETURN(
      int64_t n,
      c.Exec(ctx,
             "INSERT INTO channel_bindings (" + table.SelectList() +
                 ") VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT "
                 "(plugin_uuid, channel_id, connection_id, external_key) DO UPDATE SET "
                 "display_name = excluded.display_name, thread_uuid = excluded.thread_uuid, "
                 "provider_id = excluded.provider_id, model_name = excluded.model_name, allowed "
                 "= excluded.allowed, allowed_tools = excluded.allowed_tools, approval_policy = "
                 "excluded.approval_policy, last_message = excluded.last_message, updated_at = "
                 "excluded.updated_at",
             {row.PluginUUID, row.ChannelID, row.ConnectionID, row.ExternalKey, row.DisplayName,
              row.ThreadUUID, row.ProviderID, row.ModelName, row.Allowed, row.ApprovalPolicy,
              row.AllowedTools, row.LastMessage, row.CreatedAt, row.UpdatedAt}));
  (void)n;
  // Read back because on a conflict the row keeps its earlier id and created_at, which the copy
  // does not have.
  NORVEL_ASSIGN_OR_RETURN(
      model::ChannelBinding stored,
      table.First(c, ctx,
                  "WHERE plugin_uuid = ? AND channel_id = ? AND connection_id = ? AND "
                  "external_key = ?",
                  {row.PluginUUID, row.ChannelID, row.ConnectionID, row.ExternalKey}));
  b.ID = stored.ID;
  b.CreatedAt = stored.CreatedAt;
  b.UpdatedAt = stored.UpdatedAt;
  return Error();
}

// A binding counts as waiting while it is not allowed and has no provider, which is stored as
// provider id 0.
Result<int64_t> ApplicationStore::CountWaitingBindings(const Context& ctx, std::string_view pluginUUID,
                                                      std::string_view connectionID) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  return c.Count(ctx,
                 "SELECT COUNT(*) FROM channel_bindings WHERE plugin_uuid = ? AND connection_id = ? AND "
                 "allowed = 0 AND provider_id = 0",
                 {pluginUUID, connectionID});
}

Error ApplicationStore::DeleteConnectionBindings(const Context& ctx, std::string_view pluginUUID,
                                                 std::string_view connectionID) {
  return asError(exec(ctx,
                      "DELETE FROM channel_bindings WHERE plugin_uuid = ? AND connection_id = ?",
                      {pluginUUID, connectionID}));
}

Error ApplicationStore::DeleteChannelBindings(const Context& ctx, std::string_view pluginUUID) {
  return asError(exec(ctx, "DELETE FROM channel_bindings WHERE plugin_uuid = ?", {pluginUUID}));
}

// ---- open channel turns ----

Error ApplicationStore::OpenChannelTurn(const Context& ctx, std::string_view connectionID,
                                        std::string_view messageID, std::string_view conversation,
                                        std::string_view target) {
  // Opening the same message again reuses its row with the new target and time, and clears both
  // interrupted and confirmed, so nothing from the earlier turn carries over.
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  // A reply target can let anyone write into the conversation.
  return asError(
      c.Exec(ctx,
             "INSERT INTO channel_open_turns (connection_id, message_id, target, interrupted, "
             "created_at, conversation) VALUES (?, ?, ?, 0, ?, ?) ON CONFLICT (connection_id, "
             "message_id) DO UPDATE SET target = excluded.target, interrupted = 0, created_at = "
             "excluded.created_at, conversation = excluded.conversation, confirmed = 0",
             {connectionID, messageID, seal(target), model::Time::Now(), conversation}));
}

// Only forgets the open turn. HandleChannelMessages also records the message as handled, which
// keeps ChannelMessageKnown true for it.
Error ApplicationStore::CloseChannelTurn(const Context& ctx, std::string_view connectionID,
                                         std::string_view messageID) {
  return asError(exec(ctx, "DELETE FROM channel_open_turns WHERE connection_id = ? AND message_id = ?",
                      {connectionID, messageID}));
}

// Marks the open turns of all connections. Turns opened afterwards start with interrupted = 0, so
// this has to run before new turns begin if only older ones are to be marked.
Error ApplicationStore::MarkChannelTurnsInterrupted(const Context& ctx) {
  return asError(exec(ctx, "UPDATE channel_open_turns SET interrupted = 1 WHERE interrupted = 0"));
}

Result<std::vector<model::ChannelOpenTurn>> ApplicationStore::InterruptedChannelTurns(
    const Context& ctx, std::string_view connectionID) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  // Oldest first. Reading does not remove the rows: a turn is listed again until it is closed,
  // handled or reopened.
  NORVEL_ASSIGN_OR_RETURN(auto rows,
                          schema::ChannelOpenTurns().Find(
                              c, ctx, "WHERE connection_id = ? AND interrupted = 1 ORDER BY id ASC", {connectionID}));
  for (model::ChannelOpenTurn& t : rows) t.Target = open(t.Target, "channel_open_turns.target");
  return rows;
}

// Moves messages from open to handled in one transaction, so ChannelMessageKnown finds each of
// them at any moment. A message that had no open turn is recorded all the same.
Error ApplicationStore::HandleChannelMessages(
    const Context& ctx, std::string_view connectionID,
    const std::vector<std::pair<std::string, std::string>>& messages, bool noticeDue) {
  // Without messages there is nothing to move or prune, so neither the lock nor a transaction is
  // needed.
  if (messages.empty()) return Error();
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  const model::Time now = model::Time::Now();
  for (const auto& [id, conversation] : messages) {
    NORVEL_RETURN_IF_ERROR(asError(
        c.Exec(ctx, "DELETE FROM channel_open_turns WHERE connection_id = ? AND message_id = ?",
               {connectionID, id})));
    // Handled again it counts as the latest.
    NORVEL_RETURN_IF_ERROR(asError(c.Exec(
        ctx, "DELETE FROM channel_handled_messages WHERE connection_id = ? AND message_id = ?",
        {connectionID, id})));
    NORVEL_RETURN_IF_ERROR(
        asError(c.Exec(ctx,
                       "INSERT INTO channel_handled_messages (connection_id, message_id, "
                       "conversation, notice_due, created_at) VALUES (?, ?, ?, ?, ?)",
                       {connectionID, id, conversation, noticeDue, now})));
  }
  // Prunes after the inserts, so the new rows count among those kept. If 3 were kept and the ids
  // were 1 to 5, skipping 5, 4 and 3 would find 2, and rows 1 and 2 would go. With no more rows
  // than are kept, the inner select yields NULL and nothing is deleted. ?1 is used twice but bound
  // once.
  NORVEL_RETURN_IF_ERROR(asError(c.Exec(
      ctx,
      "DELETE FROM channel_handled_messages WHERE connection_id = ?1 AND id <= (SELECT id FROM "
      "channel_handled_messages WHERE connection_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)",
      {connectionID, kKeptHandledMessages})));
  return tx.Commit(ctx);
}

// True while the message has an open turn or is still among the handled ones; once pruned from
// those, it counts as new again.
Result<bool> ApplicationStore::ChannelMessageKnown(const Context& ctx,
                                                   std::string_view connectionID,
                                                   std::string_view messageID) {
  // Both tables are counted in one statement, so a message that is being moved from one to the
  // other cannot be missed in between.
  NORVEL_ASSIGN_OR_RETURN(
      int64_t n,
      count(
          ctx,
          "SELECT (SELECT COUNT(*) FROM channel_handled_messages WHERE connection_id = ?1 AND "
          "message_id = ?2) + "
          "(SELECT COUNT(*) FROM channel_open_turns WHERE connection_id = ?1 AND message_id = ?2)",
          {connectionID, messageID}));
  return n > 0;
}

// Returns the messages whose notice is due and clears their flag in the same transaction, so a
// second claim for them gets an empty list. One message claims for its whole conversation.
Result<std::vector<std::string>> ApplicationStore::ClaimChannelNotice(const Context& ctx,
                                                                      std::string_view connectionID,
                                                                      std::string_view messageID) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  NORVEL_ASSIGN_OR_RETURN(
      auto rows, schema::ChannelHandledMessages().Find(
                     c, ctx, "WHERE connection_id = ? AND message_id = ? AND notice_due = 1",
                     {connectionID, messageID}));
  std::vector<std::string> ids;
  // A message that is unknown, owes no notice or was claimed before gives an empty list, with
  // nothing written.
  if (rows.empty()) return ids;
  // A message without conversation stands alone.
  const std::string& conversation = rows.front().Conversation;
  if (conversation.empty()) {
    ids.push_back(std::string(messageID));
  } else {
    // Includes the message asked about. If m1, m2 and m3 share a conversation and only m1 and m3
    // are due, a claim for m3 returns m1 and m3, in that order.
    NORVEL_ASSIGN_OR_RETURN(auto all,
                            schema::ChannelHandledMessages().Find(
                                c, ctx,
                                "WHERE connection_id = ? AND conversation = ? AND notice_due = 1 "
                                "ORDER BY id ASC",
                                {connectionID, conversation}));
    for (const auto& r : all) ids.push_back(r.MessageID);
  }
  for (const std::string& id : ids) {
    NORVEL_RETURN_IF_ERROR(asError(c.Exec(ctx,
                                          "UPDATE channel_handled_messages SET notice_due = 0 "
                                          "WHERE connection_id = ? AND message_id = ?",
                                          {connectionID, id})));
  }
  // The ids are handed out only after the commit, so a caller never acts on a claim that was not
  // stored.
  NORVEL_RETURN_IF_ERROR(tx.Commit(ctx));
  return ids;
}

// Undoes ClaimChannelNotice for the ids it returned, making the notice due again. An id that has
// been pruned meanwhile matches no row and is passed over.
Error ApplicationStore::RestoreChannelNotice(const Context& ctx, std::string_view connectionID,
                                             const std::vector<std::string>& messageIDs) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  for (const std::string& id : messageIDs) {
    NORVEL_RETURN_IF_ERROR(asError(c.Exec(ctx,
                                          "UPDATE channel_handled_messages SET notice_due = 1 "
                                          "WHERE connection_id = ? AND message_id = ?",
                                          {connectionID, id})));
  }
  return tx.Commit(ctx);
}

Result<std::optional<std::string>> ApplicationStore::GetChannelCursor(const Context& ctx,
                                                                      std::string_view connectionID,
                                                                      std::string_view name) {
  NORVEL_ASSIGN_OR_RETURN(
      auto rows, find(ctx, schema::ChannelCursors(), "WHERE connection_id = ? AND name = ?",
                      {connectionID, name}));
  // No cursor gives an empty optional, which differs from a cursor saved with an empty value.
  if (rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows.front().Value);
}

// Saves the cursor and, when asked, confirms the connection's open turns in the same transaction,
// so the cursor is never stored without the confirmation that belongs to it.
Error ApplicationStore::SaveChannelCursor(const Context& ctx, std::string_view connectionID,
                                          std::string_view name, std::string_view value,
                                          bool confirmTurns) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  NORVEL_RETURN_IF_ERROR(
      asError(c.Exec(ctx,
                     "INSERT INTO channel_cursors (connection_id, name, value, updated_at) "
                     "VALUES (?, ?, ?, ?) ON CONFLICT (connection_id, name) DO UPDATE SET "
                     "value = excluded.value, updated_at = excluded.updated_at",
                     {connectionID, name, value, model::Time::Now()})));
  // Covers every open turn of the connection, not just one message; OpenChannelTurn sets a turn
  // back to unconfirmed when it is opened again.
  if (confirmTurns) {
    NORVEL_RETURN_IF_ERROR(asError(c.Exec(
        ctx,
        "UPDATE channel_open_turns SET confirmed = 1 WHERE connection_id = ? AND confirmed = 0",
        {connectionID})));
  }
  return tx.Commit(ctx);
}

// Clears the open turns, handled messages and cursors of a connection together. Afterwards its
// earlier messages count as unknown and GetChannelCursor finds nothing.
Error ApplicationStore::DeleteChannelTurns(const Context& ctx, std::string_view connectionID) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  // SQL cannot bind a table name as a parameter, so the names are joined into the text; they come
  // from this fixed list, while the connection id is still bound.
  for (const char* table : {"channel_open_turns", "channel_handled_messages", "channel_cursors"}) {
    NORVEL_RETURN_IF_ERROR(asError(c.Exec(
        ctx, std::string("DELETE FROM ") + table + " WHERE connection_id = ?", {connectionID})));
  }
  return tx.Commit(ctx);
}

}  // namespace norvel::appdb

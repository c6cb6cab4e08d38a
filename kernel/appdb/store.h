// The application database ("norvel.db"): providers, search engines, MCP
// servers, plugins and their settings, skills, channel connections and
// bindings, threads and their rollout, files, projects, settings and
// memories.
//
// One connection serves the whole store and every operation holds it for
// its duration, so the kernel's own concurrent calls never meet a locked
// database; transactions start IMMEDIATE, so a second process waits on the
// busy timeout instead of failing on a lock upgrade.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appdb/table.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "model/records.h"
#include "secrets/secrets.h"
#include "sqlite/sqlite.h"

namespace norvel::appdb {

// The not-found error of the row operations ("sql: no rows in result set").
const Error& ErrNotFound();
// The not-found error of a legacy lookup ("record not found").
const Error& ErrRecordNotFound();

template <class T>
struct Listing {
  std::vector<T> Rows;
  int64_t Total = 0;
};

// The handled channel messages a connection keeps: the service hands a
// message out again for a day at most, and few connections see this many
// in a day.
inline constexpr int64_t kKeptHandledMessages = 4096;

// The input of a user turn, taken back by a rewind.
struct RewoundTurn {
  std::string Content;
  std::vector<std::string> Attachments;
};

class ApplicationStore {
 public:
  ~ApplicationStore();
  ApplicationStore(const ApplicationStore&) = delete;
  ApplicationStore& operator=(const ApplicationStore&) = delete;

  // Opens the database of `driver` ("sqlite" only) at `dsn`, checks its
  // health and, unless autoMigrate is false, brings the schema up to date.
  // The pool limits are accepted for the interface; the store always works
  // on one connection.
  static Result<std::unique_ptr<ApplicationStore>> New(std::string_view driver,
                                                       std::string_view dsn, int maxOpen = 0,
                                                       int maxIdle = 0,
                                                       std::optional<bool> autoMigrate = {});

  void UseCipher(secrets::Cipher cipher);
  // Seals credentials stored in plain text. Returns how many were sealed,
  // also when it stops at a failure (those stay sealed).
  std::pair<int64_t, Error> MigrateSecrets(const Context& ctx);
  Error Close();
  // Sets up the memory full-text index; reports nothing, only logs.
  void InitFTS5();

  const std::string& Path() const { return path_; }

  // Providers.
  Error CreateProvider(const Context& ctx, model::Provider& p);
  Result<model::Provider> GetProvider(const Context& ctx, int64_t id);
  Result<Listing<model::Provider>> ListProviders(const Context& ctx, const model::ListQuery& q);
  Error UpdateProvider(const Context& ctx, int64_t id, const model::UpdateProviderReq& req);
  Result<bool> CacheProviderModelMetadata(const Context& ctx, int64_t id, int64_t revision,
                                          const model::JSON& metadata);
  Result<bool> UpdateProviderCatalog(const Context& ctx, int64_t id, int64_t revision,
                                     const model::JSON& expectedMetadata,
                                     const model::JSON& metadata, const model::JSON& models);
  Error DeleteProvider(const Context& ctx, int64_t id);

  // Search engines.
  Error CreateSearchEngineConfig(const Context& ctx, model::SearchEngineConfig& c);
  Result<model::SearchEngineConfig> GetSearchEngineConfig(const Context& ctx, int64_t id);
  Result<Listing<model::SearchEngineConfig>> ListSearchEngineConfigs(const Context& ctx,
                                                                     const model::ListQuery& q);
  Error UpdateSearchEngineConfig(const Context& ctx, int64_t id, model::SearchEngineConfig& c);
  Error DeleteSearchEngineConfig(const Context& ctx, int64_t id);

  // MCP servers.
  Result<std::vector<model::MCPServer>> ListMCPServers(const Context& ctx);
  Error ReplaceMCPServers(const Context& ctx, std::vector<model::MCPServer>& servers);
  Error UpsertMCPServer(const Context& ctx, model::MCPServer& s);
  Error SetMCPServerEnabled(const Context& ctx, std::string_view uuid, bool enabled);
  Error DeleteMCPServer(const Context& ctx, std::string_view uuid);
  Error SetPluginMCPEnabled(const Context& ctx, std::string_view pluginUUID, bool enabled);
  Error DeletePluginMCP(const Context& ctx, std::string_view pluginUUID);

  // Skills and plugins.
  Result<std::vector<model::Skill>> ListSkills(const Context& ctx);
  Error UpsertSkill(const Context& ctx, model::Skill& s);
  Error SetSkillEnabled(const Context& ctx, std::string_view uuid, bool enabled);
  Error SetPluginSkillsEnabled(const Context& ctx, std::string_view pluginUUID, bool enabled);
  Error DeletePluginSkills(const Context& ctx, std::string_view pluginUUID);
  Result<std::vector<model::Plugin>> ListPlugins(const Context& ctx);
  Error CreatePlugin(const Context& ctx, model::Plugin& p);
  Error UpsertPlugin(const Context& ctx, model::Plugin& p);
  // Inserts the plugin row (failing on a uuid that exists) and upserts its
  // skill and MCP server rows, all in one transaction: on any failure none
  // of them is written.
  Error InstallPlugin(const Context& ctx, model::Plugin& p, std::vector<model::Skill>& skills,
                      std::vector<model::MCPServer>& servers);
  Error SetPluginEnabled(const Context& ctx, std::string_view uuid, bool enabled);
  Error DeletePlugin(const Context& ctx, std::string_view uuid);

  // Plugin settings and channel connections.
  Result<std::vector<model::PluginConfig>> ListPluginConfig(const Context& ctx,
                                                            std::string_view pluginUUID,
                                                            std::string_view connectionID);
  Error SetPluginConfig(const Context& ctx, const model::PluginConfig& c);
  // Writes every row in one transaction (a row with an empty value deletes
  // its key), so a crash leaves all of them or none. `afterFirst` runs
  // inside it once the first row is written (tests).
  Error SetPluginConfigs(const Context& ctx, const std::vector<model::PluginConfig>& rows,
                         const std::function<void()>& afterFirst = nullptr);
  Error DeletePluginConfig(const Context& ctx, std::string_view pluginUUID,
                           std::string_view connectionID, std::string_view key);
  Error DeleteConnectionConfig(const Context& ctx, std::string_view pluginUUID,
                               std::string_view connectionID);
  Error DeletePluginConfigs(const Context& ctx, std::string_view pluginUUID);
  Result<std::vector<model::ChannelConnection>> ListChannelConnections(const Context& ctx,
                                                                       std::string_view pluginUUID);
  Error CreateChannelConnection(const Context& ctx, model::ChannelConnection& c);
  Error RenameChannelConnection(const Context& ctx, std::string_view uuid, std::string_view name);
  Error DeleteChannelConnection(const Context& ctx, std::string_view uuid);

  // Channel bindings.
  Result<std::vector<model::ChannelBinding>> ListChannelBindings(const Context& ctx);
  Result<std::optional<model::ChannelBinding>> GetChannelBinding(const Context& ctx,
                                                                 std::string_view pluginUUID,
                                                                 std::string_view channelID,
                                                                 std::string_view connectionID,
                                                                 std::string_view externalKey);
  Result<std::optional<model::ChannelBinding>> GetChannelBindingByThread(
      const Context& ctx, std::string_view threadUUID);
  Error SaveChannelBinding(const Context& ctx, model::ChannelBinding& b);
  Error DeleteConnectionBindings(const Context& ctx, std::string_view pluginUUID,
                                 std::string_view connectionID);
  // The bindings of one connection that were never allowed (no model was
  // ever chosen for them).
  Result<int64_t> CountWaitingBindings(const Context& ctx, std::string_view pluginUUID,
                                       std::string_view connectionID);
  Error DeleteChannelBindings(const Context& ctx, std::string_view pluginUUID);

  // Channel messages not answered yet: kept while their turns run or wait,
  // so that a kernel that did not live to answer them can tell their
  // conversations.
  Error OpenChannelTurn(const Context& ctx, std::string_view connectionID,
                        std::string_view messageID, std::string_view conversation,
                        std::string_view target);
  Error CloseChannelTurn(const Context& ctx, std::string_view connectionID, std::string_view messageID);
  // Marks every open turn as left by an earlier run of the kernel.
  Error MarkChannelTurnsInterrupted(const Context& ctx);
  Result<std::vector<model::ChannelOpenTurn>> InterruptedChannelTurns(const Context& ctx,
                                                                      std::string_view connectionID);
  // The messages (id and conversation) are handled, answered or told: their
  // open turns go, and they are kept among the connection's latest
  // kKeptHandledMessages. noticeDue: their conversation is still to be
  // told.
  Error HandleChannelMessages(const Context& ctx, std::string_view connectionID,
                              const std::vector<std::pair<std::string, std::string>>& messages,
                              bool noticeDue);
  // Whether the connection took the message before: open or handled.
  Result<bool> ChannelMessageKnown(const Context& ctx, std::string_view connectionID,
                                   std::string_view messageID);
  // When the handled message's conversation is still to be told, takes that
  // for all of its messages and answers their ids; none otherwise.
  Result<std::vector<std::string>> ClaimChannelNotice(const Context& ctx,
                                                      std::string_view connectionID,
                                                      std::string_view messageID);
  // The notice for these messages did not go out: it is due again.
  Error RestoreChannelNotice(const Context& ctx, std::string_view connectionID,
                             const std::vector<std::string>& messageIDs);
  Result<std::optional<std::string>> GetChannelCursor(const Context& ctx,
                                                      std::string_view connectionID,
                                                      std::string_view name);
  // confirmTurns: the service has been told of every open turn of the
  // connection, which it cannot hand out again.
  Error SaveChannelCursor(const Context& ctx, std::string_view connectionID, std::string_view name,
                          std::string_view value, bool confirmTurns);
  // The connection's open turns, handled messages and cursors.
  Error DeleteChannelTurns(const Context& ctx, std::string_view connectionID);

  // Threads and rollout items.
  Error CreateThread(const Context& ctx, model::Thread& t);
  Result<model::Thread> GetThreadByUUID(const Context& ctx, std::string_view uuid,
                                        bool includeArchived);
  Result<Listing<model::Thread>> ListThreads(const Context& ctx, std::string_view userID,
                                             bool includeArchived, int64_t page, int64_t pageSize);
  Error UpdateThreadProfile(const Context& ctx, std::string_view uuid, int64_t providerID,
                            std::string_view modelName, int64_t searchEngineID);
  Error UpdateThreadProject(const Context& ctx, std::string_view uuid,
                            std::string_view projectUUID);
  Result<int64_t> CountThreadsUsingProvider(const Context& ctx, int64_t providerID);
  Result<int64_t> CountThreadsUsingSearchEngine(const Context& ctx, int64_t searchEngineID);
  Error ArchiveThread(const Context& ctx, int64_t threadID);
  Result<std::vector<model::RolloutItem>> AppendRollout(const Context& ctx, int64_t threadID,
                                                        std::vector<model::RolloutItem> items);
  Result<std::vector<model::RolloutItem>> LoadRollout(const Context& ctx, int64_t threadID);
  Result<RewoundTurn> RewindLastTurnWithAttachments(const Context& ctx, int64_t threadID);
  Result<std::string> RewindLastTurn(const Context& ctx, int64_t threadID);
  Error MigrateLegacyConversations(const Context& ctx, std::string_view userID);
  Result<model::Thread> MigrateConversation(const Context& ctx, std::string_view conversationUUID);

  // Files, projects and settings.
  Error CreateFile(const Context& ctx, model::File& f);
  Result<model::File> GetFileByUUID(const Context& ctx, std::string_view uuid);
  Result<std::vector<model::File>> ListFilesByConversation(const Context& ctx,
                                                           int64_t conversationID);
  Result<std::vector<model::File>> ListFilesByMessage(const Context& ctx, int64_t messageID);
  Result<std::vector<model::File>> ListFilesByThread(const Context& ctx, int64_t threadID);
  Error LinkFilesToThread(const Context& ctx, int64_t threadID,
                          const std::vector<std::string>& uuids);
  Result<std::vector<model::File>> ListPendingFilesBefore(const Context& ctx,
                                                          const model::Time& before);
  Error UpdateFileMessageID(const Context& ctx, int64_t fileID, int64_t messageID);
  Error LinkFileToMessage(const Context& ctx, int64_t fileID, int64_t conversationID,
                          int64_t messageID);
  Error DeleteFile(const Context& ctx, int64_t fileID);
  Error CreateProject(const Context& ctx, model::Project& p);
  Result<std::vector<model::Project>> ListProjects(const Context& ctx, std::string_view userID);
  Error DeleteProject(const Context& ctx, std::string_view uuid);
  Result<std::string> GetAppSetting(const Context& ctx, std::string_view key,
                                    std::string_view fallback);
  Error SetAppSetting(const Context& ctx, std::string_view key, std::string_view value);

  // Memories.
  Result<model::MemoryItem> UpsertMemory(const Context& ctx, model::MemoryItem item,
                                         std::optional<model::MemoryEvidence> evidence,
                                         std::string_view actor);
  Result<model::MemoryItem> GetMemoryByUUID(const Context& ctx, std::string_view userID,
                                            std::string_view uuid);
  Result<Listing<model::MemoryItem>> ListMemories(const Context& ctx,
                                                  const model::MemoryListQuery& q);
  Result<std::vector<model::MemoryItem>> RetrieveMemories(const Context& ctx,
                                                          const model::MemoryRetrieveQuery& q);
  Error UpdateMemory(const Context& ctx, const model::MemoryItem& item, std::string_view action,
                     std::string_view actor);
  Error DeleteMemory(const Context& ctx, std::string_view userID, std::string_view uuid,
                     std::string_view actor);
  Result<std::vector<model::MemoryRevision>> ListMemoryRevisions(const Context& ctx,
                                                                 int64_t memoryID);
  Result<std::vector<model::MemoryEvidence>> ListMemoryEvidence(const Context& ctx,
                                                                int64_t memoryID);
  Result<std::vector<model::MemoryItem>> ListMemoryUsageByMessage(const Context& ctx,
                                                                  int64_t messageID);
  Error RecordMemoryUsage(const Context& ctx, const std::vector<int64_t>& memoryIDs,
                          int64_t conversationID, int64_t messageID, std::string_view runUUID);
  Error UpdateMemoryEvidenceMessageIDByRun(const Context& ctx, std::string_view runUUID,
                                           int64_t messageID);

 private:
  ApplicationStore(std::unique_ptr<sqlite::Db> db, std::string path);

  // The open connection, or the closed-database error.
  Result<Conn> conn() REQUIRES(mu_);
  // One statement or query on the held connection.
  Result<int64_t> exec(const Context& ctx, std::string_view sql, const Args& args = {})
      EXCLUDES(mu_);
  Result<int64_t> count(const Context& ctx, std::string_view sql, const Args& args = {})
      EXCLUDES(mu_);
  template <class T>
  Result<std::vector<T>> find(const Context& ctx, const Table<T>& table, std::string_view tail,
                              const Args& args = {}) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
    return table.Find(c, ctx, tail, args);
  }
  template <class T>
  Result<T> first(const Context& ctx, const Table<T>& table, std::string_view tail,
                  const Args& args = {}) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
    return table.First(c, ctx, tail, args);
  }
  std::string seal(std::string_view value) const REQUIRES(mu_);
  std::string open(std::string_view value, std::string_view label) const REQUIRES(mu_);
  model::JSON sealJSON(const model::JSON& doc) const REQUIRES(mu_);
  model::JSON openJSON(const model::JSON& doc, std::string_view label) const REQUIRES(mu_);
  void openMCP(model::MCPServer& s) const REQUIRES(mu_);
  Error upsertMCP(Conn& c, const Context& ctx, model::MCPServer& s) REQUIRES(mu_);
  model::MCPServer sealedMCP(const model::MCPServer& s) const REQUIRES(mu_);
  Error autoMigrate(const Context& ctx) REQUIRES(mu_);
  Error migrateSchema(const Context& ctx) REQUIRES(mu_);
  Error migrateChannelConnections(const Context& ctx) REQUIRES(mu_);
  Error migrateWeComKeys(const Context& ctx) REQUIRES(mu_);
  void scrubFreePages() REQUIRES(mu_);
  Result<model::Thread> migrateConversation(const Context& ctx, std::string_view uuid)
      REQUIRES(mu_);
  Result<model::MemoryItem> getMemoryByUUID(const Context& ctx, std::string_view userID,
                                            std::string_view uuid) REQUIRES(mu_);
  Error updateMemory(const Context& ctx, const model::MemoryItem& item, std::string_view action,
                     std::string_view actor) REQUIRES(mu_);

  Mutex mu_;
  std::unique_ptr<sqlite::Db> db_ GUARDED_BY(mu_);
  // Every model request reads its provider's row; the rows read are kept
  // (their keys sealed) while the database stays as it was: no change made
  // on this connection, to any table, and no commit of another connection.
  // The file's change counter tells that in rollback-journal mode,
  // PRAGMA data_version in write-ahead-log mode.
  struct Version {
    int64_t changes = -1, counter = -1, data = -1;
    bool operator==(const Version&) const = default;
  };
  Result<Version> version() REQUIRES(mu_);
  // The kept row of id, or the row read (and kept when its version could
  // be read).
  Result<std::shared_ptr<const model::Provider>> providerRow(const Context& ctx, int64_t id)
      REQUIRES(mu_);
  Version providersRead_ GUARDED_BY(mu_);
  // Shared, so that a reader copies its row after letting go of mu_.
  std::map<int64_t, std::shared_ptr<const model::Provider>> providerRows_ GUARDED_BY(mu_);
  std::optional<secrets::Cipher> cipher_ GUARDED_BY(mu_);
  const std::string path_;
};

// A plugin manifest (mcpFile: an MCP server file, {"mcpServers": ...})
// with every value of its MCP servers' "env" and "headers" emptied, and the
// values of their "url" queries, keys and shape kept: those values live
// sealed in the MCP server rows alone.
// Any other text comes back as it was.
std::string WithoutMCPSecrets(std::string_view manifest, bool mcpFile = false);

// The match expression of a free-text query: every plain word becomes a
// quoted phrase, the words joined by OR.
std::string SanitizeFTS5Query(std::string_view query);

}  // namespace norvel::appdb

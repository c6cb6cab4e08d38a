// What the page keeps between its loads: its stored choices (the
// local-storage keys), the drafts of its chats and the files attached to its
// chats. A browser keeps such things per origin, and the origin includes the
// port, so the shell keeps them in the data directory instead ("page/page.db")
// and the page finds them whatever port it is served on.
//
// Records live in named stores, each a map from a text key to a JSON value:
//   "local"    local-storage key → its text
//   "text"     chat key → the draft's text
//   "answers"  chat id → the answers streamed before a turn was cut, as
//              the page's JSON text
//   "assets"   chat key → {"photos": [Base64…], "attachments": [{"id", "name",
//              "pages"?}…]}; each attachment's bytes are a stored file
//   "imports"  share id → true
// Files are kept by attachment id (32 lowercase hexadecimal digits) with the
// file's own name and media type; an attachment names the file of its id
// under one chat. A file that neither an attachment nor a draft names is
// dropped when the store opens, and the oldest such files make room when
// they hold more than their bound. The store as a whole is bounded too; a
// write past that bound is refused and changes nothing.
//
// The workspace copies that import_file makes are noted until a draft or an
// attachment names them; one still unnamed when the store opens (its chip
// was lost with the page or the process) is removed, unless it changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace norvel::sqlite {
class Db;
}

namespace norvel::shell {

class CommandTable;

inline constexpr size_t kPageKeyLimit = 1024;         // bytes of a record's key
inline constexpr size_t kPageValueLimit = 16u << 20;  // bytes of a record's JSON
inline constexpr size_t kPageNameLimit = 1024;        // bytes of a file's or attachment's name
inline constexpr size_t kPageTypeLimit = 256;         // bytes of a media type
// The values of one page_write together: a draft's text and its assets.
inline constexpr size_t kPageBatchLimit = 2 * kPageValueLimit;

// Refusal of a write past the store's bound, in the page's words.
inline constexpr std::string_view kPageStoreFull = "页面存储已满：请删除不需要的草稿或附件后再试";

struct PageStoreLimits {
  // Bytes of the files that no draft or attachment names.
  int64_t unnamedFiles = int64_t(256) << 20;
  // Bytes the database may hold.
  int64_t total = int64_t(1) << 30;
};

class PageStore {
 public:
  // The store of a data directory, opened on its first use and kept for the
  // rest of the process.
  static Result<std::shared_ptr<PageStore>> For(const std::string& dataDir);
  // Opens the store in dir (created when missing). Workspace copies that
  // were noted and never named are looked for in workspace, when given.
  static Result<std::unique_ptr<PageStore>> Open(const std::string& dir,
                                                 const std::string& workspace = {},
                                                 PageStoreLimits limits = {});
  ~PageStore();

  // Every record of a store, as a JSON object.
  Result<std::string> All(std::string_view store);
  // One record's JSON value, or "null".
  Result<std::string> Read(std::string_view store, std::string_view key);

  struct Write {
    std::string store;
    std::string key;
    std::optional<std::string> value;  // JSON; none deletes the record
  };
  // Checks every write, then makes them in one transaction. With
  // missingOnly a record that exists is left as it is.
  Error Apply(const std::vector<Write>& writes, bool missingOnly);

  struct File {
    std::string name;
    std::string type;
    std::string bytes;
  };
  // Keeps the bytes of an attachment id; a file kept before under the same
  // id stays as it is.
  Error PutFile(std::string_view id, const File& file);
  Result<std::optional<File>> GetFile(std::string_view id);

  struct Attachment {
    std::string id;
    std::string name;      // as the chat shows it
    std::string fileName;  // the file's own name
    std::string type;
    int64_t size = 0;
  };
  // Files already kept become attachments of the chat. With missingOnly an
  // attachment that exists keeps its name.
  Error PutAttachments(std::string_view session,
                       const std::vector<std::pair<std::string, std::string>>& idAndName,
                       bool missingOnly);
  // The chat's attachments by ascending id.
  Result<std::vector<Attachment>> Attachments(std::string_view session);

  // Notes a copy import_file made in the workspace, by its name there, until
  // a draft or an attachment names it.
  Error NoteImport(std::string_view name, const std::string& path);

 private:
  PageStore() = default;
  // The names drafts and attachments give: attachment ids and workspace
  // names.
  struct Named;
  Result<Named> named() REQUIRES(mu_);
  Error dropUnnamedFiles() REQUIRES(mu_);
  Error removeUnnamedImports(const std::string& workspace) REQUIRES(mu_);
  Error claimImports(const std::vector<std::string>& names) REQUIRES(mu_);
  // Drops the oldest unnamed files past their bound, keeping keep.
  Error boundUnnamedFiles(std::string_view keep) REQUIRES(mu_);
  // Bytes the database holds now, inside the transaction too.
  Result<int64_t> used() REQUIRES(mu_);
  // Refuses a transaction that grew the store past its bound.
  Error checkTotal(int64_t before) REQUIRES(mu_);
  // Gives the space of freed pages back to the file system.
  void giveBack() REQUIRES(mu_);

  Mutex mu_;
  std::unique_ptr<sqlite::Db> db_ GUARDED_BY(mu_);
  PageStoreLimits limits_;
};

// 32 lowercase hexadecimal digits.
bool ValidAttachmentId(std::string_view id);

// The page-state commands: page_state, page_read, page_write, page_file_put,
// page_file, attachments_put, attachments_list.
void AddPageCommands(CommandTable& table);

}  // namespace norvel::shell

// Import of the older per-session JSON files.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/path.h"
#include "i18n/i18n.h"
#include "sqlite/sqlite.h"
#include "store/internal.h"
#include "store/store.h"

namespace norvel::store {

namespace {

// Copies sessions from the JSON files in the data directory's "sessions" folder into the store and
// leaves the files in place. ImportLegacy sorts the file names, then parses each file, looks its
// id up in legacy_imports and in the store, saves the session if neither has it, and records the
// id. A recorded id is skipped from then on, even once its session is deleted. A file that cannot
// be read, parsed or saved is passed over without stopping the rest.
struct LegacyModel {
  std::string model;
  NORVEL_JSON_FIELDS(json::Field("model", &LegacyModel::model));
};

struct LegacyConfig {
  std::string workdir;
  LegacyModel model;
  NORVEL_JSON_FIELDS(json::Field("workdir", &LegacyConfig::workdir),
                     json::Field("model", &LegacyConfig::model));
};

struct LegacyFile {
  std::string id;
  std::string title;
  Time createdAt;
  Time updatedAt;
  // Held as raw text, so that an odd shape inside the config does not fail the parse of the whole
  // file.
  json::Raw config;
  json::Raw messages;
  int64_t turnCount = 0;
  NORVEL_JSON_FIELDS(json::Field("id", &LegacyFile::id), json::Field("title", &LegacyFile::title),
                     json::Field("createdAt", &LegacyFile::createdAt),
                     json::Field("updatedAt", &LegacyFile::updatedAt),
                     json::Field("config", &LegacyFile::config),
                     json::Field("messages", &LegacyFile::messages),
                     json::Field("turnCount", &LegacyFile::turnCount));
};

// On failure *out is left as it was. An empty file gives an empty text and true, since only the
// file stream's state is tested.
bool readWhole(const std::string& p, std::string* out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  *out = ss.str();
  return true;
}

// Ids once imported are remembered here, so that deleting an imported
// session is final even though its legacy file stays.
constexpr std::string_view kImportedSchema =
    "CREATE TABLE IF NOT EXISTS legacy_imports (id TEXT PRIMARY KEY)";

}  // namespace

// Returns how many sessions were newly stored. A missing directory counts as 0; failing to open it
// for another reason is an error.
Result<int> ImportLegacy(const Context& ctx, Store& st, std::string_view dataDir) {
  const std::string dir = path::Join(std::string(dataDir), "sessions");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return 0;
    return Error::Wrap(i18n::D("读取旧会话目录失败："), fs::SysError("open", dir, errno));
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order. Sorted, the outcome is fixed when two files share an id: a.json is
  // imported and b.json then finds the id taken.
  std::sort(names.begin(), names.end());

  {
    // The lock covers one statement at a time, here and in both helpers, and is not held across
    // Load and Save below.
    MutexLock l(st.mu_);
    NORVEL_RETURN_IF_ERROR(st.db_->Exec(ctx, kImportedSchema));
  }
  auto imported = [&](const std::string& id) -> Result<bool> {
    MutexLock l(st.mu_);
    NORVEL_ASSIGN_OR_RETURN(
        sqlite::Stmt q,
        internal::Prepare(*st.db_, "SELECT 1 FROM legacy_imports WHERE id = ?", id));
    return q.Step(ctx);
  };
  auto remember = [&](const std::string& id) -> Error {
    MutexLock l(st.mu_);
    return internal::Exec(ctx, *st.db_, "INSERT OR IGNORE INTO legacy_imports VALUES (?)", id)
        .error();
  };

  int count = 0;
  for (const std::string& name : names) {
    // The length test comes first because size() - 5 would wrap around for a shorter name such as
    // "a.js".
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    const std::string file = dir + "/" + name;
    struct stat sb {};
    if (::stat(file.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) continue;
    std::string text;
    if (!readWhole(file, &text)) continue;
    LegacyFile lf;
    if (json::Unmarshal(text, lf)) continue;
    if (lf.id.empty()) continue;
    // A file whose bookkeeping cannot be read or written is skipped like
    // any other file that cannot be handled; the next start tries again.
    Result<bool> seen = imported(lf.id);
    if (!seen.ok() || *seen) continue;
    if (st.Load(ctx, lf.id).ok()) {
      // Stored before this bookkeeping existed: remember it now.
      (void)remember(lf.id);
      continue;
    }
    Session s;
    s.ID = lf.id;
    s.Title = lf.title;
    s.CreatedAt = lf.createdAt;
    s.UpdatedAt = lf.updatedAt;
    s.TurnCount = lf.turnCount;
    s.Config = lf.config.text;
    s.Messages = lf.messages.text;
    LegacyConfig cfg;
    // Unmarshal gives an error when it fails, so the fields are copied only from a config that
    // parsed. Otherwise workdir and model stay empty while the config text is still stored.
    if (!lf.config.empty() && !json::Unmarshal(lf.config.text, cfg)) {
      s.Workdir = cfg.workdir;
      s.Model = cfg.model.model;
    }
    if (st.Save(ctx, s)) continue;
    // Unremembered, it is found stored at the next start and remembered then.
    (void)remember(lf.id);
    count++;
  }
  return count;
}

}  // namespace norvel::store

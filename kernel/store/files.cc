// Tracked file writes and their undo.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "sqlite/sqlite.h"
#include "store/internal.h"
#include "store/store.h"

namespace norvel::store {

namespace {

constexpr size_t kMaxTracked = fs::kMaxTrackedText;

// Held from start to end by every tracked write and undo of the process.
Mutex& fileChangeMu() {
  static Mutex mu;
  return mu;
}

bool safeText(std::string_view s) { return fs::TrackableText(s); }

// The path made absolute against the working directory and cleaned.
Result<std::string> absolutePath(std::string_view p) {
  std::string abs(p);
  if (!path::IsAbs(abs)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fs::SysError("getwd", "", errno);
    abs = path::Join(cwd, abs);
  }
  return path::Clean(abs);
}

// Absolute, with links in the directory part resolved and the last element
// kept; refuses what exists there and is not a regular file.
Result<std::string> canonicalPath(std::string_view p) {
  NORVEL_ASSIGN_OR_RETURN(std::string abs, absolutePath(p));
  const std::string dir = path::Dir(abs);
  const std::string base = path::Base(abs);
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return fs::SysError("lstat", dir, errno);
  std::string out = path::Join(resolved, base);
  struct stat st {};
  if (::lstat(out.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return i18n::E("只能查看或恢复普通文件");
  } else if (errno != ENOENT) {
    return fs::SysError("lstat", out, errno);
  }
  return out;
}

// The entry at a canonical path, reached through its directory opened
// without following links: a directory swapped for a link since the path was
// taken fails instead of sending the file somewhere else.
struct Entry {
  fs::Fd dir;
  std::string name;
  int err = 0;  // errno of opening the directory
};

Entry openEntry(const std::string& canon) {
  Entry e;
  e.dir = fs::Fd(fs::OpenParentNoLinks(canon, &e.name));
  if (!e.dir.valid()) e.err = errno;
  return e;
}

struct ReadResult {
  std::string content;
  uint32_t mode = 0;
  int err = 0;  // errno; 0 = read; EFBIG = above the tracked limit, nothing read
  bool notRegular = false;
};

// Reads the entry without following a final link, no more than a tracked
// text can hold.
ReadResult readFile(const Entry& e) {
  ReadResult r;
  if (!e.dir.valid()) {
    r.err = e.err;
    return r;
  }
  // O_NONBLOCK: a FIFO put there is refused below instead of waited on.
  fs::Fd fd(::openat(e.dir.get(), e.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    r.err = errno;
    return r;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    r.err = errno;
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.notRegular = true;
    r.err = EINVAL;
    return r;
  }
  r.mode = st.st_mode & 0777;
  r.err = fs::ReadAll(fd.get(), kMaxTracked, &r.content);
  return r;
}

// The refusal of a failed read.
Error readError(const std::string& p, const ReadResult& r) {
  if (r.notRegular) return i18n::E("只能查看或恢复普通文件");
  return fs::SysError("open", p, r.err);
}

// Replaces the entry's content through a synced temporary file beside it,
// so a crash leaves the old content or the new one, never a torn file. A new
// file gets mode; an existing one keeps its own.
Error replaceFile(const Entry& e, const std::string& p, std::string_view content, uint32_t mode) {
  if (auto f = fs::ReplaceAt(e.dir.get(), e.name, content, mode)) return fs::SysError(f.op, p, f.code);
  return Error();
}

// Whether the file at the change's path still holds what the change wrote
// (or, for an interrupted undo, already holds what it restores).
bool conflicts(const FileChange& c) {
  Result<std::string> canon = canonicalPath(c.Path);
  if (!canon.ok() || *canon != c.Path) return true;
  Entry e = openEntry(c.Path);
  ReadResult cur = readFile(e);
  if (cur.err == ENOENT) return !(c.State == kChangeUndoing && !c.Existed);
  if (cur.err != 0) return true;
  if (cur.content == c.After) return false;
  return !(c.State == kChangeUndoing && c.Existed && cur.content == c.Before);
}

}  // namespace

Error Store::WriteTracked(const Context& ctx, std::string_view sessionID, std::string_view turnID,
                          std::string_view p, std::string_view content,
                          std::optional<std::string_view> expected) {
  MutexLock l(fileChangeMu());
  if (!safeText(content)) return i18n::E("可记录的文本写入不能超过 4 MiB");
  NORVEL_ASSIGN_OR_RETURN(std::string canon, canonicalPath(p));
  // Callers pass the path they resolved and checked: one that resolves
  // elsewhere now had a directory swapped for a link since, and writing at
  // its canonical place would write where nobody checked.
  NORVEL_ASSIGN_OR_RETURN(std::string given, absolutePath(p));
  if (canon != given) return fs::SysError("open", given, ELOOP);
  Entry e = openEntry(canon);
  FileChange c;
  ReadResult cur = readFile(e);
  if (cur.err == ENOENT && e.dir.valid()) {
    c.Existed = false;
    c.Mode = 0644;
  } else if (cur.err == EFBIG) {
    return i18n::E("原文件过大，无法保存快照");
  } else if (cur.err != 0) {
    return readError(canon, cur);
  } else {
    c.Existed = true;
    c.Before = std::move(cur.content);
    c.Mode = cur.mode;
  }
  if (!safeText(c.Before)) return i18n::E("原文件不是可安全保存快照的文本");
  if (expected && *expected != c.Before) {
    return i18n::E("文件在读取后已变化，请重新读取后再编辑");
  }
  c.ID = ids::WithNanos("change_");
  c.Path = canon;
  c.TurnID = std::string(turnID);
  c.After = std::string(content);
  c.State = kChangePending;
  c.CreatedAt = Time::Now().ms;
  const std::string kind = std::string(kStateChangePrefix) + c.ID;
  NORVEL_RETURN_IF_ERROR(PutState(ctx, sessionID, kind, c));
  if (ctx.Done()) return ctx.Err();
  NORVEL_RETURN_IF_ERROR(replaceFile(e, canon, content, c.Mode));
  c.State = kChangeApplied;
  return PutState(WithoutCancel(ctx), sessionID, kind, c);
}

Result<std::vector<FileChange>> Store::Changes(const Context& ctx, std::string_view sessionID) {
  std::vector<FileChange> out;
  {
    Reading r(*this, /*scan=*/true);
    // Kinds from "change:" up to (not including) "change;" begin with "change:".
    NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st,
                            internal::Prepare(r.db(),
                                              "SELECT body FROM work_state WHERE session_id = ? "
                                              "AND kind >= 'change:' AND kind < 'change;' "
                                              "ORDER BY kind DESC",
                                              sessionID));
    while (true) {
      NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
      if (!row) break;
      FileChange c;
      NORVEL_RETURN_IF_ERROR(json::Unmarshal(st.ColumnText(0), c));
      out.push_back(std::move(c));
    }
  }
  for (FileChange& c : out) c.Conflict = conflicts(c);
  return out;
}

Error Store::UndoChange(const Context& ctx, std::string_view sessionID, std::string_view changeID,
                        const PathCheck& check) {
  MutexLock l(fileChangeMu());
  const std::string kind = std::string(kStateChangePrefix) + std::string(changeID);
  FileChange c;
  NORVEL_RETURN_IF_ERROR(State(ctx, sessionID, kind, c));
  if (c.State == kChangeUndone) return Error();
  if (check) NORVEL_RETURN_IF_ERROR(check(c.Path));
  NORVEL_ASSIGN_OR_RETURN(std::string canon, canonicalPath(c.Path));
  if (canon != c.Path) return i18n::E("文件路径在保存快照后已变化");
  Entry e = openEntry(c.Path);
  ReadResult cur = readFile(e);
  const bool gone = cur.err == ENOENT && e.dir.valid();
  if (c.State == kChangeUndoing &&
      ((c.Existed && cur.err == 0 && cur.content == c.Before) || (!c.Existed && gone))) {
    c.State = kChangeUndone;
    return PutState(ctx, sessionID, kind, c);
  }
  // Larger than anything the change wrote: changed since.
  if (cur.err != 0 && cur.err != EFBIG) return readError(c.Path, cur);
  if (cur.err == EFBIG || cur.content != c.After) return i18n::E("文件已有其他改动，已拒绝覆盖撤销");
  c.State = kChangeUndoing;
  NORVEL_RETURN_IF_ERROR(PutState(ctx, sessionID, kind, c));
  if (c.Existed) {
    NORVEL_RETURN_IF_ERROR(replaceFile(e, c.Path, c.Before, c.Mode));
  } else if (::unlinkat(e.dir.get(), e.name.c_str(), 0) != 0) {
    return fs::SysError("remove", c.Path, errno);
  }
  c.State = kChangeUndone;
  return PutState(WithoutCancel(ctx), sessionID, kind, c);
}

}  // namespace norvel::store

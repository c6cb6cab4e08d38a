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

bool safeText(std::string_view s) {
  return s.size() <= kMaxTracked && utf8::Valid(s) && s.find('\0') == std::string_view::npos;
}

// Absolute, with links in the directory part resolved and the last element
// kept; refuses what exists there and is not a regular file.
Result<std::string> canonicalPath(std::string_view p) {
  std::string abs(p);
  if (!path::IsAbs(abs)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fs::SysError("getwd", "", errno);
    abs = path::Join(cwd, abs);
  }
  abs = path::Clean(abs);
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

struct ReadResult {
  std::string content;
  uint32_t mode = 0;
  int err = 0;  // errno; 0 = read
};

// Reads a file without following a final link.
ReadResult readFile(const std::string& p) {
  ReadResult r;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    r.err = errno;
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.err = errno;
    ::close(fd);
    return r;
  }
  r.mode = st.st_mode & 0777;
  r.content.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      break;
    }
    if (n == 0) break;
    r.content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return r;
}

// Writes content in place: a new file gets mode, an existing one is
// truncated and keeps its own. A link put in place of the file is refused.
Error writeFile(const std::string& p, std::string_view content, uint32_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fs::SysError("open", p, errno);
  Error err;
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = fs::SysError("write", p, errno);
      break;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && !err) err = fs::SysError("close", p, errno);
  return err;
}

Error readError(const std::string& p, int err) { return fs::SysError("open", p, err); }

// Whether the file at the change's path still holds what the change wrote
// (or, for an interrupted undo, already holds what it restores).
bool conflicts(const FileChange& c) {
  Result<std::string> canon = canonicalPath(c.Path);
  if (!canon.ok() || *canon != c.Path) return true;
  struct stat st {};
  if (::stat(c.Path.c_str(), &st) != 0) {
    return !(c.State == kChangeUndoing && !c.Existed && errno == ENOENT);
  }
  if (static_cast<size_t>(st.st_size) > kMaxTracked) return true;
  ReadResult cur = readFile(c.Path);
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
  struct stat st {};
  if (::stat(canon.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > kMaxTracked) {
    return i18n::E("原文件过大，无法保存快照");
  }
  FileChange c;
  ReadResult cur = readFile(canon);
  if (cur.err == ENOENT) {
    c.Existed = false;
    c.Mode = 0644;
  } else if (cur.err != 0) {
    return readError(canon, cur.err);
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
  NORVEL_RETURN_IF_ERROR(writeFile(canon, content, c.Mode));
  c.State = kChangeApplied;
  return PutState(WithoutCancel(ctx), sessionID, kind, c);
}

Result<std::vector<FileChange>> Store::Changes(const Context& ctx, std::string_view sessionID) {
  std::vector<FileChange> out;
  {
    MutexLock l(mu_);
    // Kinds from "change:" up to (not including) "change;" begin with "change:".
    NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st,
                            internal::Prepare(*db_,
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
  ReadResult cur = readFile(c.Path);
  if (c.State == kChangeUndoing && ((c.Existed && cur.err == 0 && cur.content == c.Before) ||
                                    (!c.Existed && cur.err == ENOENT))) {
    c.State = kChangeUndone;
    return PutState(ctx, sessionID, kind, c);
  }
  if (cur.err != 0) return readError(c.Path, cur.err);
  if (cur.content != c.After) return i18n::E("文件已有其他改动，已拒绝覆盖撤销");
  c.State = kChangeUndoing;
  NORVEL_RETURN_IF_ERROR(PutState(ctx, sessionID, kind, c));
  if (c.Existed) {
    NORVEL_RETURN_IF_ERROR(writeFile(c.Path, c.Before, c.Mode));
  } else if (::unlink(c.Path.c_str()) != 0) {
    return fs::SysError("remove", c.Path, errno);
  }
  c.State = kChangeUndone;
  return PutState(WithoutCancel(ctx), sessionID, kind, c);
}

}  // namespace norvel::store

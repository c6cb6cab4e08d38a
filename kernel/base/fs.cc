/*
 * Opens, creates, reads and replaces files without following symbolic links in any path component.
 * Paths are split into components first, then resolved by a single openat2 call or, where that is
 * unavailable, by opening one directory at a time. Replacement writes a temporary file beside the
 * target and renames it over the old one, so a reader finds either the old content or the new.
 * Failures come back as -1 with errno, as an errno value or as a Failure naming the step,
 * depending on the function.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "base/ids.h"
#include "base/utf8.h"

namespace norvel::fs {

bool TrackableText(std::string_view s) {
  return s.size() <= kMaxTrackedText && s.find('\0') == std::string_view::npos && utf8::Valid(s);
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second reset harmless; the number may by then belong to another file.
  fd_ = -1;
}

namespace {

std::atomic<void (*)(const char*)> replaceHook{nullptr};
std::atomic<bool> walkOnly{false};

void step(const char* name) {
  if (auto* h = replaceHook.load(std::memory_order_acquire)) h(name);
}

int fail(int code) {
  errno = code;
  return -1;
}

int rootDir() {
  static const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// The components of path, or false for one that climbs ("..").
bool split(const std::string& path, std::vector<std::string>* out) {
  // "/a//./b/" yields "a" and "b". The leading slash is lost, so callers test path[0] themselves
  // to choose the base directory.
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    if (c == "..") return false;
    if (!c.empty() && c != ".") out->push_back(std::move(c));
    i = j + 1;
  }
  return true;
}

// RESOLVE_BENEATH also refuses absolute paths, which is why callers pass a path relative to the
// root descriptor.
constexpr uint64_t kResolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;

long openat2Call(int dirfd, const char* rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 rejects a mode when nothing is created. The test uses __O_TMPFILE because O_TMPFILE
  // includes the O_DIRECTORY bit and would match plain directory opens.
  how.mode = (flags & (O_CREAT | __O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = kResolve;
  return ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
}

// Whether this kernel resolves a path without links in one call.
bool haveOpenat2() {
  // Probed once per process; a kernel without the call, or a sandbox that denies it, leads to the
  // component walk.
  static const bool have = [] {
    long fd = openat2Call(rootDir(), ".", O_PATH | O_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
  }();
  return have && !walkOnly.load(std::memory_order_relaxed);
}

// ELOOP when the entry name of dirfd is a link, else code.
int linkOr(int dirfd, const std::string& name, int code) {
  // Opening a link with O_DIRECTORY and O_NOFOLLOW can report ENOTDIR, so the entry is examined to
  // give ELOOP as openat2 does.
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return code;
}

// Opens the directory below dirfd named by the components [0, n), none of
// which may be a link. Returns an O_PATH descriptor (dirfd itself when n is
// 0, which the caller must not close then).
int walkDirs(int dirfd, const std::vector<std::string>& comps, size_t n, bool* owned) {
  int cur = dirfd;
  *owned = false;
  for (size_t i = 0; i < n; i++) {
    int next = ::openat(cur, comps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Taken before the close below, which may change errno.
    int code = next < 0 ? linkOr(cur, comps[i], errno) : 0;
    if (*owned) ::close(cur);
    if (next < 0) return fail(code);
    cur = next;
    *owned = true;
  }
  return cur;
}

int openWalk(int base, const std::vector<std::string>& comps, int flags, mode_t mode) {
  // No components means "/" or the current directory, which is the base itself.
  if (comps.empty()) return ::openat(base, ".", flags, mode);
  bool owned = false;
  int dir = walkDirs(base, comps, comps.size() - 1, &owned);
  if (dir < 0) return -1;
  int fd = ::openat(dir, comps.back().c_str(), flags | O_NOFOLLOW, mode);
  int code = fd < 0 ? errno : 0;
  if (fd >= 0 && (flags & O_PATH) != 0) {
    // O_PATH with O_NOFOLLOW opens a final link itself.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      fd = -1;
      code = ELOOP;
    }
  }
  if (fd < 0 && code != ELOOP) code = linkOr(dir, comps.back(), code);
  if (owned) ::close(dir);
  if (fd < 0) return fail(code);
  return fd;
}

}  // namespace

int OpenNoLinks(const std::string& path, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  std::vector<std::string> comps;
  if (!split(path, &comps)) return fail(EINVAL);
  const bool abs = !path.empty() && path[0] == '/';
  int base = abs ? rootDir() : AT_FDCWD;
  if (base < 0) return -1;
  if (haveOpenat2()) {
    std::string rel;
    for (const auto& c : comps) {
      if (!rel.empty()) rel += '/';
      rel += c;
    }
    if (rel.empty()) rel = ".";
    // Up to 17 attempts, then the last error is returned.
    for (int tries = 0;; tries++) {
      long fd = openat2Call(base, rel.c_str(), flags, mode);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a rename raced the lookup; EINTR: a signal did.
      if ((errno != EAGAIN && errno != EINTR) || tries >= 16) return -1;
    }
  }
  return openWalk(base, comps, flags, mode);
}

// "/a/b/c" opens "/a/b" and sets name to "c"; a bare "c" opens "."; "/" has no last component and
// gives EINVAL.
int OpenParentNoLinks(const std::string& path, std::string* name) {
  std::vector<std::string> comps;
  if (!split(path, &comps)) return fail(EINVAL);
  if (comps.empty()) return fail(EINVAL);
  *name = comps.back();
  std::string dir = !path.empty() && path[0] == '/' ? "/" : "";
  for (size_t i = 0; i + 1 < comps.size(); i++) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    dir += comps[i];
  }
  if (dir.empty()) dir = ".";
  // Not O_PATH: fsync refuses such a descriptor, and ReplaceAt syncs its directory.
  return OpenNoLinks(dir, O_RDONLY | O_DIRECTORY);
}

// Returns 0 or an errno value, not -1. Directories that already exist keep their mode.
int MkdirAllNoLinks(const std::string& dir, mode_t mode) {
  std::vector<std::string> comps;
  if (!split(dir, &comps)) return EINVAL;
  int base = !dir.empty() && dir[0] == '/' ? rootDir() : AT_FDCWD;
  if (base < 0) return errno;
  int cur = base;
  bool owned = false;
  for (const auto& c : comps) {
    int next = -1;
    // The second pass opens what mkdirat has just made, still with O_NOFOLLOW in case a link took
    // the name.
    for (int tries = 0; tries < 2 && next < 0; tries++) {
      next = ::openat(cur, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0 || errno != ENOENT || tries > 0) break;
      // Someone else may make it meanwhile: then it is opened as theirs.
      if (::mkdirat(cur, c.c_str(), mode) != 0 && errno != EEXIST) break;
    }
    int code = next < 0 ? linkOr(cur, c, errno) : 0;
    if (owned) ::close(cur);
    if (next < 0) return code;
    cur = next;
    owned = true;
  }
  if (owned) ::close(cur);
  return 0;
}

int ReadAll(int fd, size_t limit, std::string* out) {
  out->clear();
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Refuses a large file before reading it. The check in the loop is still needed for pipes and
    // for files that grow; a size equal to limit is accepted.
    if (static_cast<uint64_t>(st.st_size) > limit) return EFBIG;
    out->reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (out->size() + static_cast<size_t>(n) > limit) return EFBIG;
    out->append(buf, static_cast<size_t>(n));
  }
}

// The temporary file is in the same directory because a rename is atomic only within one file
// system.
Failure ReplaceAt(int dirfd, const std::string& name, std::string_view data, mode_t newMode) {
  struct stat st;
  bool existed = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISLNK(st.st_mode)) return {"open", ELOOP};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = std::string(kTempPrefix) + ids::Hex(ids::RandomBytes(8));
    // When replacing, the file stays private to its owner until the old permissions are copied
    // below. O_EXCL makes a taken name fail with EEXIST, and another random name is tried.
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  existed ? 0600 : newMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return {"open", errno};
  // Callers pass errno as an argument, so it is saved before close and unlinkat can overwrite it.
  auto failed = [&](const char* op, int code) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Failure{op, code};
  };
  step("created");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write", errno);
    }
    // A write may be partial; the next one continues from off.
    off += static_cast<size_t>(n);
  }
  // fchmod ignores the umask, so 0664 stays 0664. The mask drops the set-id and sticky bits.
  if (existed && ::fchmod(fd, st.st_mode & 0777) != 0) return failed("chmod", errno);
  step("written");
  // Data must reach the disk before the rename, or a crash could leave the name on an incomplete
  // file.
  if (::fsync(fd) != 0) return failed("fsync", errno);
  int closed = ::close(fd);
  // Linux frees the descriptor even when close fails, so failed must not close it again.
  fd = -1;
  if (closed != 0) return failed("close", errno);
  step("synced");
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) return failed("rename", errno);
  step("renamed");
  // The rename itself lasts once the directory is on disk. A directory that
  // cannot be synced (some file systems refuse) still holds the new file.
  ::fsync(dirfd);
  return {};
}

// The hook is called after each stage with "created", "written", "synced" or "renamed"; null turns
// it off.
void SetReplaceStepHook(void (*hook)(const char*)) {
  replaceHook.store(hook, std::memory_order_release);
}

void SetComponentWalkOnly(bool on) { walkOnly.store(on, std::memory_order_relaxed); }

}  // namespace norvel::fs

// File-system helpers shared by the stores and the workspace tools.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace norvel::fs {

// The most a tracked write keeps of a text, before or after; edit_file reads
// no more than this of a file.
inline constexpr size_t kMaxTrackedText = 4 * 1024 * 1024;
// Whether a tracked write can keep s: at most kMaxTrackedText bytes of valid
// UTF-8 without a NUL byte, a text a person can review and restore.
bool TrackableText(std::string_view s);

// The system's text for an errno value, first letter in lower case
// ("no such file or directory").
inline std::string ErrnoText(int err) {
  char buf[256];
  const char* s = ::strerror_r(err, buf, sizeof buf);  // GNU form
  std::string out = s ? s : "unknown error";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

// A failed system call on a path: "op path: text".
inline Error SysError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error::New(std::move(msg));
}

// Creates dir and its missing parents with the given permission bits (less
// the umask). An existing directory is no error.
inline Error MkdirAll(std::string_view dir, mode_t mode) {
  std::string p(dir);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return Error();
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", p, ENOTDIR);
  }
  size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(std::string_view(p).substr(0, slash), mode)) return e;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator, or the path names an existing dir.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", p, err);
  }
  return Error();
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Paths that were resolved before they are used: each of the functions below
// walks the path as it is, component by component, and refuses a symbolic
// link anywhere on the way (ELOOP) instead of following it, so a directory
// swapped for a link after the path was checked cannot redirect it. A
// relative path is taken from the working directory. They fail with -1 (or an
// errno value) and set errno like the system calls they stand for.

// open(2) of path; O_CLOEXEC is added.
int OpenNoLinks(const std::string& path, int flags, mode_t mode = 0);
// The directory that holds path, opened for reading (so it can be synced),
// with the last element in *name. A path that names no entry ("/", "", ".")
// fails with EINVAL.
int OpenParentNoLinks(const std::string& path, std::string* name);
// Creates dir and its missing ancestors (mode less the umask); an existing
// directory is no error. Returns 0 or the errno value.
int MkdirAllNoLinks(const std::string& dir, mode_t mode);

// Reads an open file to its end, at most limit bytes: a regular file larger
// than that fails with EFBIG before anything is read. Returns 0 or the errno
// value.
int ReadAll(int fd, size_t limit, std::string* out);

// The step of ReplaceAt that failed and its errno value.
struct Failure {
  const char* op = nullptr;
  int code = 0;
  explicit operator bool() const { return code != 0; }
};

// Replaces the entry name of the directory dirfd with data: a temporary file
// beside it is written, synced and renamed into place, and the directory is
// synced, so the entry holds either its old or its new content at every
// moment. A new file gets newMode (less the umask); an existing one keeps its
// permission bits. A symbolic link at name is refused (ELOOP). On failure the
// temporary file is gone and the old file is untouched.
Failure ReplaceAt(int dirfd, const std::string& name, std::string_view data, mode_t newMode);

// Temporary files of ReplaceAt begin with this.
inline constexpr std::string_view kTempPrefix = ".norvel-";

// Test seams. The hook is called after each step of ReplaceAt ("created",
// "written", "synced", "renamed") with the step's name.
void SetReplaceStepHook(void (*hook)(const char* step));
// Walks every path component by component even where the running kernel
// resolves a whole path without links in one call.
void SetComponentWalkOnly(bool on);

}  // namespace norvel::fs

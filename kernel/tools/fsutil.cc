/*
 * Wraps the system calls and the descriptor helpers of norvel::fs so that callers get an Error or
 * a Result instead of errno. A failed call's code goes through SysError, which puts it in the
 * message and in a detail that ErrorCode reads back. Opened descriptors sit in an Fd while they
 * are checked and read, so early returns close them.
 */
#include "tools/fsutil.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/fs.h"
#include "base/path.h"

namespace norvel::tools::fs {

// An empty path drops out together with its space: "open /a: ..." becomes "open: ...".
Error SysError(std::string_view op, std::string_view path, int code) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(code);
  return Error::WithDetail(std::move(msg), std::make_shared<SysErrorDetail>(code));
}

Error NotExist() {
  return Error::WithDetail("file does not exist", std::make_shared<SysErrorDetail>(ENOENT));
}

int ErrorCode(const Error& err) {
  const auto* d = err.As<SysErrorDetail>();
  return d ? d->code : 0;
}

Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return SysError("realpath", p, errno);
  return std::string(buf);
}

Error Lstat(const std::string& p, struct stat* st) {
  if (::lstat(p.c_str(), st) != 0) return SysError("lstat", p, errno);
  return Error();
}

Error Stat(const std::string& p, struct stat* st) {
  norvel::fs::Fd fd(norvel::fs::OpenNoLinks(p, O_PATH));
  // O_PATH needs no read permission on the file itself. The || stops at a failed open, so errno
  // belongs to whichever call failed.
  if (!fd.valid() || ::fstat(fd.get(), st) != 0) return SysError("stat", p, errno);
  return Error();
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  // This helper returns the code instead of setting errno, as ReadAll and ReplaceAt do.
  if (int code = norvel::fs::MkdirAllNoLinks(dir, mode)) return SysError("mkdir", dir, code);
  return Error();
}

namespace {

Result<std::string> readAll(int fd, const std::string& p, size_t limit) {
  std::string out;
  if (int code = norvel::fs::ReadAll(fd, limit, &out)) return SysError("read", p, code);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& p, size_t limit) {
  norvel::fs::Fd fd(norvel::fs::OpenNoLinks(p, O_RDONLY));
  if (!fd.valid()) return SysError("open", p, errno);
  return readAll(fd.get(), p, limit);
}

Result<int> OpenRegular(const std::string& p) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. Reads of a regular
  // file are not affected by it.
  norvel::fs::Fd fd(norvel::fs::OpenNoLinks(p, O_RDONLY | O_NONBLOCK));
  if (!fd.valid()) return SysError("open", p, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", p, errno);
  // The type is checked on the open descriptor, so the file checked is the file handed out. This
  // error carries no errno.
  if (!S_ISREG(st.st_mode)) return Error::New("open " + p + ": not a regular file");
  // release() gives up ownership; without it the destructor would close the descriptor being
  // returned.
  return fd.release();
}

Result<std::string> ReadRegularFile(const std::string& p, size_t limit) {
  NORVEL_ASSIGN_OR_RETURN(int raw, OpenRegular(p));
  norvel::fs::Fd fd(raw);
  return readAll(fd.get(), p, limit);
}

Error WriteFile(const std::string& p, std::string_view data, mode_t newMode) {
  std::string name;
  // The parent directory is opened once and the replacement is made relative to that descriptor,
  // under the last path component in name.
  norvel::fs::Fd dir(norvel::fs::OpenParentNoLinks(p, &name));
  if (!dir.valid()) return SysError("open", p, errno);
  if (auto f = norvel::fs::ReplaceAt(dir.get(), name, data, newMode)) {
    return SysError(f.op, p, f.code);
  }
  return Error();
}

std::string UserHomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr) {
    // pw_dir points into buf, so it is copied into the returned string before buf goes away.
    return res->pw_dir;
  }
  return "";
}

}  // namespace norvel::tools::fs

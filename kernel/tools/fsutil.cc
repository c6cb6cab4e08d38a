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

#include "base/ids.h"
#include "base/path.h"

namespace norvel::tools::fs {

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
  if (::stat(p.c_str(), st) != 0) return SysError("stat", p, errno);
  return Error();
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = path::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    NORVEL_RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", dir, e);
  }
  return Error();
}

namespace {

// Reads fd to its end and closes it.
Result<std::string> readAll(int fd, const std::string& p, size_t limit) {
  struct stat st;
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > limit) {
      ::close(fd);
      return SysError("read", p, EFBIG);
    }
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return SysError("read", p, e);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return SysError("read", p, EFBIG);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& p, size_t limit) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", p, errno);
  return readAll(fd, p, limit);
}

Result<int> OpenRegular(const std::string& p) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. Reads of a regular
  // file are not affected by it.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SysError("open", p, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return SysError("stat", p, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("open " + p + ": not a regular file");
  }
  return fd;
}

Result<std::string> ReadRegularFile(const std::string& p, size_t limit) {
  NORVEL_ASSIGN_OR_RETURN(int fd, OpenRegular(p));
  return readAll(fd, p, limit);
}

Error WriteFile(const std::string& p, std::string_view data, mode_t newMode) {
  struct stat st;
  bool existed = ::lstat(p.c_str(), &st) == 0;
  if (existed && S_ISLNK(st.st_mode)) return SysError("open", p, ELOOP);
  std::string dir = path::Dir(p);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = path::Join(dir, ".norvel-" + ids::Hex(ids::RandomBytes(8)));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : newMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return SysError("open", p, errno);
  auto fail = [&](const char* op, int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return SysError(op, p, code);
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (existed && ::fchmod(fd, st.st_mode & 0777) != 0) return fail("chmod", errno);
  if (::fsync(fd) != 0) return fail("fsync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), p.c_str()) != 0) return fail("rename", errno);
  return Error();
}

std::string UserHomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return "";
}

}  // namespace norvel::tools::fs

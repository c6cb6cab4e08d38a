// File-system helpers shared by the stores (header only).
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvel::fs {

// The most a tracked write keeps of a text, before or after; edit_file reads
// no more than this of a file.
inline constexpr size_t kMaxTrackedText = 4 * 1024 * 1024;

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

}  // namespace norvel::fs

// File-system helpers of the tool runtime: errno errors that keep their code,
// link resolution, directory creation and whole-file reads and writes.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvel::tools::fs {

// The errno of a failed system call, kept on the error.
struct SysErrorDetail : ErrorDetail {
  explicit SysErrorDetail(int c) : code(c) {}
  int code;
};

// "op path: strerror(code)", with the code kept.
Error SysError(std::string_view op, std::string_view path, int code);
// "file does not exist" with the code ENOENT.
Error NotExist();
// The errno carried by err (0 when none).
int ErrorCode(const Error& err);
inline bool IsNotExist(const Error& err) { return ErrorCode(err) == ENOENT; }

// The path with every symbolic link resolved; fails unless every component
// exists.
Result<std::string> RealPath(const std::string& path);
Error Lstat(const std::string& path, struct stat* st);

// The functions below take resolved paths and go through no symbolic link on
// the way (norvel::fs::OpenNoLinks): a link put in place of a directory or the
// file after the path was resolved fails them with ELOOP.

// The status of what path names now.
Error Stat(const std::string& path, struct stat* st);
// Creates dir and its missing ancestors.
Error MkdirAll(const std::string& dir, mode_t mode);
// The whole file; refuses files above limit bytes with EFBIG before reading.
Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX);
// A descriptor for reading a regular file; anything else (a FIFO, a device, a
// directory) is refused without waiting on it. The caller closes it.
Result<int> OpenRegular(const std::string& path);
// ReadFile for regular files only, as OpenRegular.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit = SIZE_MAX);
// Replaces the file with data through a synced temporary file in the same
// directory, so a failure or a crash leaves the old contents. A new file gets
// newMode (less the umask); an existing one keeps its permissions.
Error WriteFile(const std::string& path, std::string_view data, mode_t newMode);
// The user's home directory as the platform reports it ($HOME, else the
// password database); empty when unknown.
std::string UserHomeDir();

}  // namespace norvel::tools::fs

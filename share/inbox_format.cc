/*
 * Answers the questions both sides of the inbox ask: how big a file may be, where the app group
 * lives, whether a name is a share id, how to delete a directory tree, and how to wrap a numeric
 * code in an Error and read it back. The functions keep no state between calls. The group
 * directory is worked out from the environment afresh on each call.
 */
#include "inbox_format.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/path.h"

namespace norvel::share {

uint64_t SizeLimit(std::string_view mimeType) {
  return mimeType.substr(0, 6) == "image/" ? kImageLimit : kFileLimit;
}

std::optional<std::string> AppGroupContainer() {
  auto absolute = [](const char* v) { return v != nullptr && path::IsAbs(v); };
  const char* given = std::getenv("NORVEL_APP_GROUP_DIR");
  if (given != nullptr && *given != '\0') {
    // A relative setting gives none instead of falling through to the defaults below, so a
    // mistyped directory is not silently replaced by another one.
    if (!absolute(given)) return std::nullopt;
    return path::Clean(given);
  }
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); absolute(xdg)) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); absolute(home)) {
    base = path::Join(home, ".local/share");
  } else {
    return std::nullopt;
  }
  return path::Join(base, kAppGroup);
}

bool IsShareID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); i++) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

namespace {

// Shares are flat; the bound only keeps a hostile tree from exhausting the
// stack.
constexpr int kMaxDepth = 64;

int removeTree(int dirfd, const std::string& name, int depth) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return 0;
  // Unlinking a directory fails with EISDIR on Linux and EPERM on other systems; any other error,
  // ENOENT included, is the result.
  if (errno != EISDIR && errno != EPERM) return errno;
  if (depth >= kMaxDepth) return ELOOP;
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // From here the stream owns fd, and closedir closes both.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return err;
  }
  // The names are gathered first because removing entries while readdir is still walking the
  // directory may make it skip some.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = 0;
  for (const auto& n : names) {
    // An entry that vanished meanwhile counts as removed. After another error the siblings are
    // still tried, and the first error is returned.
    int r = removeTree(::dirfd(d), n, depth + 1);
    if (r != 0 && r != ENOENT && err == 0) err = r;
  }
  ::closedir(d);
  if (err != 0) return err;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return errno;
  return 0;
}

const char* describe(int code) {
  switch (code) {
    case kFileNoSuchFile:
      return "The file does not exist.";
    case kFileReadUnknown:
      return "The item could not be read: none of its kinds can be used.";
    case kFileReadNoPermission:
      return "The file could not be read: permission denied.";
    case kFileReadInvalidFileName:
      return "The file name is invalid.";
    case kFileReadUnsupportedScheme:
      return "The item could not be read: its address is not supported.";
    case kFileReadTooLarge:
      return "The file could not be read: it is empty, too large or not a regular file.";
  }
  return "The file could not be read.";
}

}  // namespace

int RemoveTree(int dirfd, const std::string& name) { return removeTree(dirfd, name, 0); }

Error Cocoa(int code) {
  return Error::WithDetail(describe(code), std::make_shared<CocoaError>(code));
}

int CocoaCodeOf(const Error& e) {
  const CocoaError* d = e.As<CocoaError>();
  return d ? d->code : 0;
}

}  // namespace norvel::share

/*
 * Resolves a bundle directory once, then checks each path below it component by component, so a
 * link shows up as ELOOP instead of being followed. ReadInside and ListInside both start with
 * StatInside and open the entry afterwards. Since the entry can change between those steps,
 * ReadInside judges the opened descriptor again before reading its content.
 */
#include "plugins/bundle_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"

namespace norvel::plugins {

// The directory must exist, as realpath fails otherwise; on failure out is left untouched.
int BundleRoot::Make(const std::string& dir, BundleRoot* out) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) return errno;
  out->shown = dir;
  out->real = buf;
  return 0;
}

std::string BundleRoot::Shown(const std::string& rel) const {
  return rel.empty() ? shown : path::Join(shown, rel);
}

Error escapesRoot(const std::string& rel) {
  return Error::New("plugin path " + str::Quote(rel) + " escapes the bundle root");
}

Error hardLinked(const std::string& rel) {
  return Error::New("plugin file " + str::Quote(rel) +
                    " has other hard links; a bundle must hold plain copies of its files");
}

int StatInside(const BundleRoot& root, const std::string& rel, struct stat* st) {
  std::string cur = root.real;
  if (rel.empty() || rel == ".") return ::lstat(cur.c_str(), st) == 0 ? 0 : errno;
  std::vector<std::string> comps = str::Split(rel, "/");
  // For "a/b/c" this checks a, then a/b, then a/b/c. The first two must be directories, the last
  // may be any kind but a link, and st ends up describing the last.
  for (size_t i = 0; i < comps.size(); i++) {
    if (comps[i].empty() || comps[i] == ".") continue;
    if (comps[i] == "..") return ELOOP;  // callers pass cleaned, contained paths
    cur += "/" + comps[i];
    if (::lstat(cur.c_str(), st) != 0) return errno;
    if (S_ISLNK(st->st_mode)) return ELOOP;
    if (i + 1 < comps.size() && !S_ISDIR(st->st_mode)) return ENOTDIR;
  }
  return 0;
}

BundleFile ReadInside(const BundleRoot& root, const std::string& rel, const std::string& label) {
  BundleFile f;
  struct stat st;
  int code = StatInside(root, rel, &st);
  if (code == ELOOP) {
    f.status = BundleFile::kFailed;
    f.err = escapesRoot(rel);
    return f;
  }
  // ENOTDIR means a parent is a plain file, so the entry cannot exist; both cases keep the default
  // status, kMissing.
  if (code == ENOENT || code == ENOTDIR) return f;
  if (code != 0 || !S_ISREG(st.st_mode)) {
    f.status = BundleFile::kUnreadable;
    f.code = code != 0 ? code : (S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return f;
  }
  // Non-blocking, so a pipe swapped in after the check cannot stall the read.
  int fd = fs::OpenNoLinks(path::Join(root.real, rel), O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) {
      f.status = BundleFile::kFailed;
      f.err = escapesRoot(rel);
    } else {
      // The entry existed a moment ago, so ENOENT here means it was removed between the check and
      // the open.
      f.status = err == ENOENT ? BundleFile::kMissing : BundleFile::kUnreadable;
      f.code = err;
    }
    return f;
  }
  fs::Fd owned(fd);
  struct stat opened;
  // Type and link count are taken from the descriptor, because the path may by now name a
  // different file than the one StatInside saw.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    f.status = BundleFile::kUnreadable;
    f.code = EINVAL;
    return f;
  }
  if (opened.st_nlink > 1) {
    f.status = BundleFile::kFailed;
    f.err = hardLinked(rel);
    return f;
  }
  if (int err = fs::ReadAll(fd, kMaxBundleFile, &f.data)) {
    f.status = BundleFile::kFailed;
    f.code = err;
    f.err = Error::New("read " + label + ": " + fs::ErrnoText(err));
    // Drops whatever was read before the failure, so a failed result carries no partial content.
    f.data.clear();
    return f;
  }
  f.status = BundleFile::kOK;
  return f;
}

int ListInside(const BundleRoot& root, const std::string& rel, std::vector<std::string>* names) {
  names->clear();
  struct stat st;
  if (int code = StatInside(root, rel, &st)) return code;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  int fd = fs::OpenNoLinks(rel.empty() ? root.real : path::Join(root.real, rel),
                           O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // On failure fdopendir leaves the descriptor to the caller, and close may overwrite errno, so
    // it is saved first. On success closedir closes the descriptor too.
    int err = errno;
    ::close(fd);
    return err;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names->push_back(std::move(n));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the listing repeatable.
  std::sort(names->begin(), names->end());
  return 0;
}

}  // namespace norvel::plugins

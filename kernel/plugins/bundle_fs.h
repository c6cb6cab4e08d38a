// Reading inside a plugin bundle: every path is taken relative to a root
// that was resolved first, and a symbolic link anywhere below the root is
// refused rather than followed, so what is read is what the copy installs.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace norvel::plugins {

// The most of one manifest, metadata, instruction or MCP file that is read.
inline constexpr size_t kMaxBundleFile = 1 << 20;

// A bundle directory: the path the caller gave (for messages and names) and
// the same directory with every link resolved (for reading).
struct BundleRoot {
  std::string shown;
  std::string real;
  // Resolves dir; its errno value on failure.
  static int Make(const std::string& dir, BundleRoot* out);
  // The shown path of rel.
  std::string Shown(const std::string& rel) const;
};

// "plugin path %q escapes the bundle root"
Error escapesRoot(const std::string& rel);
// A file of a bundle with more than one name: its content may come from
// anywhere, so it is neither read nor copied.
Error hardLinked(const std::string& rel);

// lstat of root/rel refusing links on the way: 0 (st filled), or an errno
// value (ELOOP for a link, ENOENT when missing).
int StatInside(const BundleRoot& root, const std::string& rel, struct stat* st);

struct BundleFile {
  enum Status { kOK, kMissing, kUnreadable, kFailed } status = kMissing;
  std::string data;
  Error err;  // kFailed: the escape or read error (read errors as "read <label>: ...")
  int code = 0;  // the errno value behind kUnreadable and read failures
};
// Reads the regular file root/rel without following links, at most
// kMaxBundleFile bytes. A link is kFailed with the escape error, a file
// with other hard links with hardLinked's; a missing entry kMissing; a
// directory or another kind of entry, or a failed open, kUnreadable; a
// longer file kFailed with "read <label>: file too large".
BundleFile ReadInside(const BundleRoot& root, const std::string& rel, const std::string& label);

// The names in root/rel, sorted; an errno value on failure (ELOOP for a
// link on the way).
int ListInside(const BundleRoot& root, const std::string& rel, std::vector<std::string>* names);

}  // namespace norvel::plugins

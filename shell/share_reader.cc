/*
 * Serves shares out of a directory that another program fills, through directory handles opened
 * with O_NOFOLLOW. inbox() lists the root, passes dot names to removeIfStale, sorts the rest by
 * ageKey and answers with the first one that readShare accepts. sharedfile() and ackshare() first
 * decode their JSON with decodeShareArgs and check the id through itemDirectory, so a bad argument
 * fails before the inbox is opened. Nothing is remembered between calls: a share stays on offer
 * until ackshare() deletes it, and only then does inbox() move on to the next.
 */
#include "share_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <vector>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "inbox_format.h"

namespace norvel::shell {

namespace {

using share::Cocoa;

// A manifest is a few hundred bytes; this only bounds what a stray file can
// make the reader hold.
constexpr size_t kManifestLimit = 16u << 20;

// The index is optional because ackshare() needs the id alone; sharedfile() itself refuses a
// request without one.
struct ShareArgs {
  std::string id;
  std::optional<int64_t> index;
};

Result<ShareArgs> decodeShareArgs(std::string_view argsJSON) {
  // An empty argument string is read as {}, so it fails with the message about the missing "id"
  // rather than as a parse error.
  auto doc = json::Document::Parse(std::string(argsJSON.empty() ? "{}" : argsJSON));
  if (!doc.ok()) return Error::Wrap("invalid ShareArgs: ", doc.error());
  json::ValueRef root = doc->Root();
  if (!root.IsObject()) return Error::New("invalid ShareArgs: expected an object");
  ShareArgs a;
  json::ValueRef id = root.Find("id");
  if (!id.valid()) return Error::New("invalid ShareArgs: missing key \"id\"");
  if (!id.IsString()) return Error::New("invalid ShareArgs: \"id\" is not a string");
  a.id = id.GetString();
  json::ValueRef index = root.Find("index");
  // A null index counts as absent. The range is not checked here: -1 or 32 decodes without error
  // and is refused by sharedfile().
  if (index.valid() && !index.IsNull()) {
    int64_t n = 0;
    if (!index.IsNumber() || !index.GetInt64(&n)) {
      return Error::New("invalid ShareArgs: \"index\" is not an integer");
    }
    a.index = n;
  }
  return a;
}

// Names a place relative to the inbox for error messages, so they do not carry the container's
// path.
std::string where(std::string_view id = "", std::string_view entry = "") {
  std::string w(share::kInboxName);
  if (!id.empty()) w += "/" + std::string(id);
  if (!entry.empty()) w += "/" + std::string(entry);
  return w;
}

// The inbox's directory handle; none (and no error) when it does not exist.
Result<std::optional<fs::Fd>> openRoot(const std::string& root) {
  // O_NOFOLLOW makes an inbox that is itself a link fail with an error. Only ENOENT is taken as
  // "no inbox yet".
  fs::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return std::optional<fs::Fd>(std::move(fd));
  if (errno == ENOENT) return std::optional<fs::Fd>();
  return fs::SysError("open", where(), errno);
}

Result<std::vector<std::string>> listNames(int dirfd) {
  // Opening "." gives the listing its own read position and a descriptor that closedir can close.
  // A dup of dirfd would share the position, so a second listing would begin where the first
  // ended.
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return fs::SysError("list", where(), errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int err = errno;
    ::close(dup);
    return fs::SysError("list", where(), err);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // has to be zero before the loop.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fs::SysError("list", where(), err);
  return names;
}

// The creation time of an entry where the file system keeps one, else its
// last change; the most distant past when neither can be read.
int64_t ageKey(int dirfd, const std::string& name) {
  struct statx sx;
  if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) {
    return INT64_MIN;
  }
  // stx_mask says which times the file system really filled in; a creation time it lacks must not
  // be used as a key.
  const struct statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  // One number in nanoseconds: 2 s and 5 ns give 2000000005.
  return t.tv_sec * 1000000000 + t.tv_nsec;
}

// "0" … "31" without leading zeros; -1 for anything else.
int fileIndex(std::string_view name) {
  if (name.empty() || name.size() > 2) return -1;
  // Each index has one spelling only. If "07" were taken as well as "7", both would count as file
  // 7 in readShare.
  if (name.size() == 2 && name[0] == '0') return -1;
  int n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n < static_cast<int>(share::kMaxFiles) ? n : -1;
}

// The manifest of a published share in exactly the inbox's format, or none.
std::optional<std::string> readShare(int rootfd, const std::string& id) {
  // The id is checked before it reaches openat, so a name with a slash or ".." cannot be used as a
  // path.
  if (!share::IsShareID(id)) return std::nullopt;
  fs::Fd dir(::openat(rootfd, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  std::string text;
  {
    // O_NONBLOCK keeps the open from waiting on a FIFO. The type is then checked on the open
    // handle, so what was checked is also what is read.
    fs::Fd m(::openat(dir.get(), std::string(share::kManifestName).c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!m.valid() || ::fstat(m.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (fs::ReadAll(m.get(), kManifestLimit, &text) != 0) return std::nullopt;
  }
  if (!utf8::Valid(text)) return std::nullopt;
  auto doc = json::Document::Parse(text);
  if (!doc.ok() || !doc->Root().IsObject()) return std::nullopt;
  json::ValueRef root = doc->Root();
  std::set<std::string> keys;
  for (const auto& m : root.GetMembers()) keys.insert(m.Name());
  // The set alone would not show a repeated key, so the member count must be three as well.
  if (root.Size() != 3 || keys != std::set<std::string>{"id", "text", "files"}) return std::nullopt;
  json::ValueRef idValue = root.Find("id"), files = root.Find("files");
  if (!idValue.IsString() || idValue.GetString() != id || !root.Find("text").IsString() ||
      !files.IsArray() || files.Size() > share::kMaxFiles) {
    return std::nullopt;
  }
  std::vector<std::string> typesOf;
  for (json::ValueRef f : files.GetElements()) {
    if (!f.IsObject() || f.Size() != 2) return std::nullopt;
    json::ValueRef name = f.Find("name"), type = f.Find("type");
    if (!name.valid() || !name.IsString() || !type.valid() || !type.IsString()) return std::nullopt;
    std::string n = name.GetString();
    // The listed name is only checked here. On disk a file is called by its position in the array,
    // so typesOf[1] belongs to the file "1".
    if (n.empty() || n.find('/') != std::string::npos || n.find('\0') != std::string::npos ||
        type.GetString().empty()) {
      return std::nullopt;
    }
    typesOf.push_back(type.GetString());
  }

  // Nothing but the manifest and the listed files, each a regular file
  // within its limit.
  auto names = listNames(dir.get());
  if (!names.ok()) return std::nullopt;
  size_t seen = 0;
  for (const auto& n : *names) {
    if (n == share::kManifestName) continue;
    int i = fileIndex(n);
    if (i < 0 || static_cast<size_t>(i) >= typesOf.size()) return std::nullopt;
    struct stat st;
    if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < 1 || size > share::SizeLimit(typesOf[static_cast<size_t>(i)])) return std::nullopt;
    seen++;
  }
  // Names in a directory are unique and unlisted ones were refused above, so equal counts mean
  // that no listed file is absent. With two listed and only "0" present, seen is 1 and the share
  // is refused.
  if (seen != typesOf.size()) return std::nullopt;
  return text;
}

// Removes a staging directory whose every entry is older than a day: the
// writer publishes or removes its own in seconds, so one this old was left
// by a writer that was killed.
void removeIfStale(int rootfd, const std::string& name) {
  // The name must be one leading character followed by a share id; other dot names are left alone.
  if (name.size() < 2 || !share::IsShareID(std::string_view(name).substr(1))) return;
  fs::Fd dir(::openat(rootfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return;
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return;
  // The directory's own time counts too, as it changes when an entry is added or removed.
  int64_t newest = st.st_mtim.tv_sec;
  auto names = listNames(dir.get());
  if (!names.ok()) return;
  for (const auto& n : *names) {
    if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    newest = std::max<int64_t>(newest, st.st_mtim.tv_sec);
  }
  // With the time at 200000 the limit is 113600: a newest time of 113601 keeps the directory,
  // 113600 lets it go.
  if (newest > static_cast<int64_t>(std::time(nullptr)) - ShareReader::kStaleStagingSeconds) {
    return;
  }
  share::RemoveTree(rootfd, name);
}

}  // namespace

ShareReader::ShareReader(Container container) : container_(std::move(container)) {}
ShareReader::ShareReader() : ShareReader(share::AppGroupContainer) {}

Result<std::string> ShareReader::inboxRoot() const {
  // The container is asked for on each call, so a change shows at the next command.
  std::optional<std::string> c = container_();
  if (!c) return Cocoa(share::kFileNoSuchFile);
  return path::Join(*c, share::kInboxName);
}

Result<std::string> ShareReader::itemDirectory(std::string_view id) const {
  if (!share::IsShareID(id)) return Cocoa(share::kFileReadInvalidFileName);
  NORVEL_ASSIGN_OR_RETURN(std::string root, inboxRoot());
  return path::Join(root, id);
}

Result<std::string> ShareReader::inbox() const {
  NORVEL_ASSIGN_OR_RETURN(std::string root, inboxRoot());
  NORVEL_ASSIGN_OR_RETURN(std::optional<fs::Fd> rootfd, openRoot(root));
  if (!rootfd) return std::string("null");
  NORVEL_ASSIGN_OR_RETURN(std::vector<std::string> names, listNames(rootfd->get()));

  struct Entry {
    int64_t age;
    std::string name;
  };
  std::vector<Entry> visible;
  for (auto& n : names) {
    if (n[0] == '.') {
      removeIfStale(rootfd->get(), n);
      continue;
    }
    // Braced initializers are evaluated left to right, so ageKey reads the name before it is moved
    // away.
    visible.push_back({ageKey(rootfd->get(), n), std::move(n)});
  }
  std::sort(visible.begin(), visible.end(), [](const Entry& a, const Entry& b) {
    // Equal ages fall back to the name, which keeps the order independent of how the directory
    // lists its entries.
    return a.age != b.age ? a.age < b.age : a.name < b.name;
  });
  // An entry that is not a share in the inbox's format is passed over (and
  // left for the user) instead of hiding every share behind it.
  for (const Entry& e : visible) {
    if (std::optional<std::string> manifest = readShare(rootfd->get(), e.name)) {
      // The manifest travels as a quoted JSON string, not as a nested object, so its text arrives
      // unchanged.
      std::string out = "{\"manifest\":";
      json::AppendQuoted(out, *manifest);
      return out + "}";
    }
  }
  return std::string("null");
}

Result<std::string> ShareReader::sharedfile(std::string_view argsJSON) const {
  NORVEL_ASSIGN_OR_RETURN(ShareArgs a, decodeShareArgs(argsJSON));
  if (!a.index || *a.index < 0 || *a.index >= static_cast<int64_t>(share::kMaxFiles)) {
    return Cocoa(share::kFileReadInvalidFileName);
  }
  NORVEL_ASSIGN_OR_RETURN(std::string dirPath, itemDirectory(a.id));
  std::string entry = std::to_string(*a.index);
  // The parent of the checked item path is the inbox root again.
  NORVEL_ASSIGN_OR_RETURN(std::optional<fs::Fd> rootfd, openRoot(path::Dir(dirPath)));
  if (!rootfd) return fs::SysError("open", where(a.id, entry), ENOENT);
  fs::Fd dir(
      ::openat(rootfd->get(), a.id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return fs::SysError("open", where(a.id), errno);
  fs::Fd file(::openat(dir.get(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return fs::SysError("open", where(a.id, entry), errno);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fs::SysError("read", where(a.id, entry), errno);
  // EISDIR is reported for whatever is not a regular file, not just for directories.
  if (!S_ISREG(st.st_mode)) return fs::SysError("read", where(a.id, entry), EISDIR);
  std::string bytes;
  if (int err = fs::ReadAll(file.get(), share::kImageLimit, &bytes)) {
    return fs::SysError("read", where(a.id, entry), err);
  }
  return "{\"encoded\":\"" + base64::StdEncode(bytes) + "\"}";
}

Result<std::string> ShareReader::ackshare(std::string_view argsJSON) const {
  NORVEL_ASSIGN_OR_RETURN(ShareArgs a, decodeShareArgs(argsJSON));
  NORVEL_ASSIGN_OR_RETURN(std::string dirPath, itemDirectory(a.id));
  NORVEL_ASSIGN_OR_RETURN(std::optional<fs::Fd> rootfd, openRoot(path::Dir(dirPath)));
  if (!rootfd) return std::string("null");
  int err = share::RemoveTree(rootfd->get(), a.id);
  // A share that is already gone counts as acknowledged, so a repeated call succeeds.
  if (err != 0 && err != ENOENT) return fs::SysError("remove", where(a.id), err);
  return std::string("null");
}

}  // namespace norvel::shell

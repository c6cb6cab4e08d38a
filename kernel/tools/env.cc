#include "tools/env.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "tools/fsutil.h"

namespace norvel::tools {

namespace {

struct ProtectedDetail : ErrorDetail {};

// Credential stores below the home directory, then absolute ones.
constexpr const char* kHomeProtected[] = {
    ".ssh",
    ".aws",
    ".gnupg",
    ".netrc",
    ".npmrc",
    ".pypirc",
    ".docker/config.json",
    ".kube/config",
    ".config/gcloud",
    ".config/gh/hosts.yml",
    "Library/Keychains",
    ".claude.json",
    ".claude/.credentials.json",
    ".codex/auth.json",
    ".gemini/oauth_creds.json",
    ".cursor/auth.json",
    "Library/Application Support/Google/Chrome/Default/Login Data",
};
constexpr const char* kAbsoluteProtected[] = {
    "/etc/shadow",
    "/etc/sudoers",
    "/private/etc/master.passwd",
    "/Library/Keychains",
};

// The resolved form of a path that may end in components that do not exist.
Result<std::string> resolvedPrefix(const std::string& cleaned, std::string_view arg) {
  std::vector<std::string> rest;
  std::string cur = cleaned;
  for (;;) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) == 0) {
      auto real = fs::RealPath(cur);
      if (!real.ok()) return i18n::E("路径不可达：{path}", {"path", arg});
      std::string out = *real;
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        if (*it == "..") return i18n::E("路径里不允许出现 ..：{path}", {"path", arg});
        out = path::Join(out, *it);
      }
      return out;
    }
    std::string parent = path::Dir(cur);
    if (parent == cur) return i18n::E("路径不可达：{path}", {"path", arg});
    rest.push_back(path::Base(cur));
    cur = parent;
  }
}

// The case-swapped form of a name; equal to it when case does not apply.
std::string swapCase(const std::string& name) {
  std::string up = utf8::ToUpper(name);
  if (up != name) return up;
  return utf8::ToLower(name);
}

std::string resolvedOrCleaned(std::string_view p) {
  std::string cleaned = path::Clean(str::TrimSpace(p));
  auto real = fs::RealPath(cleaned);
  return real.ok() ? *real : cleaned;
}

}  // namespace

Error ProtectedError() {
  return Error::WithDetail(i18n::D("涉及凭据的路径不允许访问"),
                           std::make_shared<ProtectedDetail>());
}

bool IsProtectedError(const Error& err) { return err.As<ProtectedDetail>() != nullptr; }

Error ProtectedPathError(std::string_view arg) {
  Error pe = ProtectedError();
  return Error::WithCause(pe.Message() + ": " + std::string(arg), pe);
}

std::string Env::homeDir() const {
  std::string h(str::TrimSpace(Home));
  if (!h.empty()) return h;
  return fs::UserHomeDir();
}

std::string Env::Base() const {
  if (!str::TrimSpace(Workspace).empty()) return Workspace;
  if (!str::TrimSpace(Home).empty()) return Home;
  std::string h = fs::UserHomeDir();
  if (!h.empty()) return h;
  return ".";
}

std::string Env::expandHome(const std::string& p) const {
  if (p != "~" && !str::HasPrefix(p, "~/")) return p;
  std::string h = homeDir();
  if (h.empty()) return p;
  if (p == "~") return h;
  return path::Join(h, p.substr(2));
}

Result<std::string> Env::resolve(std::string_view arg) const {
  std::string p(str::TrimSpace(arg));
  if (p.empty()) return i18n::E("路径不能为空");
  // System calls stop at a NUL, so the checked path would not be the one used.
  if (p.find('\0') != std::string::npos) {
    return i18n::E("路径里不允许出现空字符：{path}", {"path", str::Quote(arg)});
  }
  p = expandHome(p);
  if (!path::IsAbs(p)) {
    std::string base = Base();
    auto real = fs::RealPath(base);
    p = path::Join(real.ok() ? *real : base, p);
  }
  std::string cleaned = path::Clean(p);
  if (auto real = fs::RealPath(cleaned); real.ok()) return *real;
  return resolvedPrefix(cleaned, arg);
}

std::string resolveLoose(const std::string& p) {
  if (auto real = fs::RealPath(p); real.ok()) return *real;
  std::string parent = path::Dir(p);
  if (parent == p || parent == "." || parent == "/") return p;
  return path::Join(resolveLoose(parent), path::Base(p));
}

bool protectedWithin(const std::string& location, const std::string& p) {
  if (within(location, p)) return true;
  if (!within(utf8::ToLower(location), utf8::ToLower(p))) return false;
  // The path differs from the location only in letter case: it is the same
  // place exactly when the file system folds case there.
  std::string cur = location;
  struct stat st;
  for (;;) {
    std::string name = path::Base(cur);
    if (swapCase(name) != name) {
      if (::lstat(cur.c_str(), &st) == 0) break;
      if (errno != ENOENT) return true;
    }
    std::string parent = path::Dir(cur);
    if (parent == cur) return true;
    cur = parent;
  }
  std::string swapped = path::Join(path::Dir(cur), swapCase(path::Base(cur)));
  struct stat other;
  if (::lstat(swapped.c_str(), &other) != 0) return errno != ENOENT;
  return st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// What /proc gives away of a process: the environment (the model keys are in
// the kernel's own) and the memory of every process, and everything of the
// kernel's own process, which is reachable under the id of each of its
// threads too.
bool procEntryProtected(const std::string& resolved) {
  if (!str::HasPrefix(resolved, "/proc/")) return false;
  if (within("/proc/self", resolved) || within("/proc/thread-self", resolved)) return true;
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(resolved).substr(6);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (parts.empty() || !allDigits(parts[0])) return false;
  if (parts[0] == std::to_string(::getpid())) return true;
  struct stat st;
  if (::lstat(("/proc/self/task/" + std::string(parts[0])).c_str(), &st) == 0) return true;
  auto secret = [](std::string_view name) { return name == "environ" || name == "mem"; };
  if (parts.size() == 2) return secret(parts[1]);
  return parts.size() == 4 && parts[1] == "task" && allDigits(parts[2]) && secret(parts[3]);
}

}  // namespace

bool ProtectedSet::Contains(const std::string& resolved) const {
  if (procEntryProtected(resolved)) return true;
  std::string lowered;
  for (const auto& e : entries) {
    if (within(e.location, resolved)) return true;
    if (lowered.empty()) lowered = utf8::ToLower(resolved);
    if (within(e.lowered, lowered) && protectedWithin(e.location, resolved)) return true;
  }
  return false;
}

namespace {

// resolveLoose for many absolute paths that share ancestors: each resolved
// directory is remembered, so a location costs one lstat unless it is a link.
class LooseResolver {
 public:
  std::string Resolve(const std::string& p) {
    if (!path::IsAbs(p)) return resolveLoose(p);
    if (p == "/") return p;
    auto it = memo.find(p);
    if (it != memo.end()) return it->second;
    std::string candidate = path::Join(Resolve(path::Dir(p)), path::Base(p));
    struct stat st;
    std::string out = candidate;
    if (::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (auto real = fs::RealPath(candidate); real.ok()) out = *real;
    }
    memo.emplace(p, out);
    return out;
  }

 private:
  std::unordered_map<std::string, std::string> memo;
};

}  // namespace

ProtectedSet Env::locationsOf(const std::string& home, const std::vector<std::string>& guarded,
                              const std::vector<std::string>& readable) {
  std::vector<std::string> raw;
  if (!home.empty()) {
    for (const char* rel : kHomeProtected) raw.push_back(path::Join(home, rel));
  }
  for (const char* a : kAbsoluteProtected) raw.emplace_back(a);
  const size_t builtin = raw.size();
  for (const auto& p : guarded) raw.push_back(p);
  ProtectedSet set;
  LooseResolver resolver;
  for (size_t i = 0; i < raw.size(); i++) {
    std::string loc = resolver.Resolve(path::Clean(raw[i]));
    set.entries.push_back({loc, utf8::ToLower(loc), i < builtin});
  }
  for (const auto& d : readable) {
    if (!str::TrimSpace(d).empty()) set.readable.push_back(resolvedOrCleaned(d));
  }
  return set;
}

ProtectedSet Env::ProtectedLocations() const {
  return locationsOf(homeDir(), ProtectedPaths, ReadableDirs);
}

// The protected files that have other names somewhere: only a file of more
// than one link can be reached through a hard link.
struct ProtectedSet::Linked {
  std::set<std::pair<dev_t, ino_t>> files;
  // The locations hold more than is looked at: every file of several links
  // counts as one of them.
  bool incomplete = false;
};

namespace {

// Entries looked at, and folders deep, while finding the linked files.
constexpr size_t kLinkedLookups = 50000;
constexpr int kLinkedDepth = 32;

class LinkedFinder {
 public:
  LinkedFinder(const std::vector<std::string>& readable) : readable_(readable) {}

  // Links are not followed: a location is its resolved path already, and
  // a link below it leads out of it.
  void Visit(const std::string& p, bool skipReadable, int depth = 0) {
    if (out_.incomplete) return;
    if (left_ == 0 || depth > kLinkedDepth) {
      out_.incomplete = true;
      return;
    }
    left_--;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1) out_.files.emplace(st.st_dev, st.st_ino);
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    if (skipReadable) {
      for (const auto& r : readable_) {
        if (within(r, p)) return;
      }
    }
    DIR* d = ::opendir(p.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
    for (const auto& n : names) Visit(path::Join(p, n), skipReadable, depth + 1);
  }

  ProtectedSet::Linked Take() { return std::move(out_); }

 private:
  const std::vector<std::string>& readable_;
  size_t left_ = kLinkedLookups;
  ProtectedSet::Linked out_;
};

}  // namespace

bool ProtectedSet::LinksToProtected(const struct stat& st) const {
  if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
  if (!linked) {
    LinkedFinder finder(readable);
    // A folder read despite its guard is no protected file's home, unless
    // a built-in location holds it.
    for (const auto& e : entries) finder.Visit(e.location, !e.builtin);
    linked = std::make_shared<const Linked>(finder.Take());
  }
  return linked->incomplete || linked->files.count({st.st_dev, st.st_ino}) > 0;
}

bool Env::ReadableDespiteGuard(const std::string& resolved) const {
  for (const auto& d : ReadableDirs) {
    if (str::TrimSpace(d).empty() || !within(resolvedOrCleaned(d), resolved)) continue;
    return !locationsOf(homeDir(), {}).Contains(resolved);
  }
  return false;
}

bool Env::Protected(const std::string& resolved) const {
  return ProtectedLocations().Contains(resolved);
}

Result<std::string> Env::ResolveRead(std::string_view arg) const {
  NORVEL_ASSIGN_OR_RETURN(std::string p, resolve(arg));
  if (Protected(p) && !ReadableDespiteGuard(p)) return ProtectedPathError(arg);
  return p;
}

Result<Env::WriteTarget> Env::ResolveWrite(std::string_view arg) const {
  NORVEL_ASSIGN_OR_RETURN(std::string p, ResolveRead(arg));
  WriteTarget t{p, false};
  if (!ScratchDir.empty() && within(ScratchDir, p)) {
    t.inside = true;
    return t;
  }
  if (Grants) {
    for (const auto& g : Grants()) {
      if (within(resolvedOrCleaned(g), p)) {
        t.inside = true;
        return t;
      }
    }
  }
  if (str::TrimSpace(Workspace).empty()) return t;
  t.inside = within(resolvedOrCleaned(Workspace), p);
  return t;
}

bool Env::IsTemporaryPath(std::string_view arg) const {
  if (ScratchDir.empty()) return false;
  auto p = resolve(arg);
  if (!p.ok()) return false;
  return within(ScratchDir, *p);
}

std::string outsideReason(const Env& env, bool inside) {
  if (inside) return "";
  if (str::TrimSpace(env.Workspace).empty()) {
    return i18n::D("这个会话没有设置工作区，所有写入都会先问一句");
  }
  return i18n::D("这个路径在会话工作区（{workspace}）之外", {"workspace", env.Workspace});
}

Error Env::writeFile(const Context& ctx, const std::string& p, std::string_view data,
                     const std::optional<std::string>& expected) const {
  if (!ScratchDir.empty() && within(ScratchDir, p)) {
    if (ctx.Done()) return ctx.Err();
    if (expected) {
      // Read no more than the expected text: anything longer has changed.
      auto current = fs::ReadFile(p, expected->size());
      if (!current.ok() && fs::ErrorCode(current.error()) != EFBIG) return current.error();
      if (!current.ok() || *current != *expected) {
        return i18n::E("文件在读取后已变化，请重新读取后再编辑");
      }
    }
    return fs::WriteFile(p, data, 0600);
  }
  if (WriteFile) return WriteFile(ctx, p, data, expected);
  return fs::WriteFile(p, data, 0644);
}

Error Env::saveFile(const Context& ctx, const std::string& p, std::string_view data) const {
  bool reviewable = norvel::fs::TrackableText(data);
  if (reviewable) {
    // A text written over a file that is not one could not be restored.
    auto current = fs::ReadRegularFile(p, norvel::fs::kMaxTrackedText);
    if (current.ok()) {
      reviewable = norvel::fs::TrackableText(*current);
    } else if (!fs::IsNotExist(current.error())) {
      reviewable = false;
    }
  }
  if (reviewable) return writeFile(ctx, p, data, std::nullopt);
  if (ctx.Done()) return ctx.Err();
  bool scratch = !ScratchDir.empty() && within(ScratchDir, p);
  return fs::WriteFile(p, data, scratch ? 0600 : 0644);
}

void Env::Attach(std::string bytes) {
  if (bytes.empty()) return;
  MutexLock lock(attachMu);
  Attachments.push_back(std::move(bytes));
}

std::vector<std::string> Env::TakeAttachments() {
  MutexLock lock(attachMu);
  std::vector<std::string> out;
  out.swap(Attachments);
  return out;
}

}  // namespace norvel::tools

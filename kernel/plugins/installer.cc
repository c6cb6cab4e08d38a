/*
 * Installs, removes and repairs plugins, keeping each plugin's database rows and its folder under
 * the plugins directory in step. A local install resolves the bundle, checks its identity, copies
 * it into a staging folder within a size and entry budget, writes the rows in one call and then
 * renames the folder into place. RecoverInstalls settles staging folders that an interrupted
 * install left behind, using the recorded rows to decide between finishing and discarding.
 * Built-in plugins take another path: their folders are rewritten from the bundled tree and their
 * rows upserted under name-based UUIDs. Folder deletion for local plugins is guarded by managed().
 */
#include "plugins/installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "appdb/store.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "plugins/bundle_fs.h"

namespace norvel::plugins {

namespace {

// Resolves links so that two spellings of one directory compare equal. A path that realpath cannot
// resolve, such as one not created yet, is only cleaned as text.
std::string realOr(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) != nullptr) return buf;
  return path::Clean(p);
}

// Best effort: the error_code overload reports a failure through ec instead of throwing, and ec is
// dropped. A link inside the tree is removed itself, not what it points to.
void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// An unset value that marshals to null is stored as the fallback, so a column meant for a list or
// an object gets "[]" or "{}" instead of null.
template <class T>
Result<std::string> encodeJSON(const T& v, std::string_view fallback) {
  NORVEL_ASSIGN_OR_RETURN(std::string text, json::Marshal(v));
  if (text.empty() || text == "null") return std::string(fallback);
  return text;
}

Error writeFile(const std::string& p, std::string_view data, mode_t mode) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, so the data cannot
  // land in a file elsewhere. The mode counts only when the file is created, and the umask still
  // applies.
  fs::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return fs::SysError("open", p, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::SysError("write", p, errno);
    }
    // A write may take fewer bytes than asked: with 10 bytes to go and 4 written, the next round
    // starts at offset 4.
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result is checked. Releasing the
  // descriptor first keeps the wrapper from closing it a second time.
  if (::close(fd.release()) != 0) return fs::SysError("close", p, errno);
  return Error();
}

// What a copy has taken of its limits so far.
struct Budget {
  // Held by reference: the limits must outlive the budget, as they do in copyFile and copyDir.
  const BundleLimits& limits;
  size_t entries = 0;
  uint64_t bytes = 0;

  // Counts before comparing, so a limit of 2 lets two entries through and refuses the third.
  Error entry() {
    if (++entries <= limits.entries) return Error();
    return Error::New(str::Sprintf("plugin bundle holds more than %zu files and folders", limits.entries));
  }
  // Whether n more bytes still fit.
  bool fits(uint64_t n) const { return n <= limits.bytes - std::min(bytes, limits.bytes); }
  // Whole mebibytes are shown as MiB, other limits in bytes: 67108864 gives "64 MiB", while
  // 1500000 shifts down to 1, does not shift back to itself and gives "1500000 bytes".
  Error tooLarge() const {
    uint64_t mib = limits.bytes >> 20;
    std::string size = mib << 20 == limits.bytes ? std::to_string(mib) + " MiB"
                                                 : std::to_string(limits.bytes) + " bytes";
    return Error::New("plugin bundle is larger than " + size);
  }
};

// Copies one regular file within the budget. A file with another name
// somewhere else could be anything of the user's: it is refused, checked on
// the open file so that a link made after the walk looked is caught too.
Error copyRegular(const std::string& src, const std::string& dst, mode_t mode, Budget& budget,
                  std::optional<bool> redactMCP) {
  // O_NONBLOCK keeps the open from hanging if the file was swapped for a pipe with no writer.
  // O_NOFOLLOW fails on a link put there since the walk.
  fs::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in.valid()) return fs::SysError("open", src, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fs::SysError("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return Error();  // swapped for another kind since the walk: not copied
  if (st.st_nlink > 1) return hardLinked(src);
  // The size is checked before the destination is created, so a file already too big for what
  // remains fails without writing anything.
  if (!budget.fits(static_cast<uint64_t>(st.st_size))) return budget.tooLarge();
  // An engaged value selects redaction even when it is false; the bool itself only says whether
  // this is an MCP server file (true) or a manifest (false).
  if (redactMCP) {
    // A manifest or MCP server file: written without the secrets its
    // servers' rows keep sealed.
    std::string data;
    if (int err = fs::ReadAll(in.get(), kMaxBundleFile, &data)) return fs::SysError("read", src, err);
    data = appdb::WithoutMCPSecrets(data, *redactMCP);
    // The budget is charged with the redacted length, which is what reaches the disk, not with the
    // length read.
    budget.bytes += data.size();
    return writeFile(dst, data, mode);
  }
  fs::Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out.valid()) return fs::SysError("open", dst, errno);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::SysError("read", src, errno);
    }
    if (n == 0) break;
    // A file that grows while it is copied stops at the limit.
    if (!budget.fits(static_cast<uint64_t>(n))) return budget.tooLarge();
    budget.bytes += static_cast<uint64_t>(n);
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fs::SysError("write", dst, errno);
      }
      off += w;
    }
  }
  if (::close(out.release()) != 0) return fs::SysError("close", dst, errno);
  return Error();
}

// rel: where src lies in the bundle ("" at its root).
Error copyTree(const std::string& src, const std::string& dst, const std::string& rel,
               const BundleCopy& how, Budget& budget) {
  // The names are collected and the directory closed before any recursion, so a deep tree does not
  // hold one open descriptor per level.
  DIR* d = ::opendir(src.c_str());
  if (d == nullptr) return fs::SysError("open", src, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const std::string& n : names) {
    // Charged before the entry's kind is known, so links, devices and files left out on purpose
    // use up the entry limit too.
    NORVEL_RETURN_IF_ERROR(budget.entry());
    // The path relative to the bundle root, such as "a/b.json" for b.json in folder a, is the form
    // in which how.left and how.redacted are keyed.
    std::string from = src + "/" + n, to = dst + "/" + n, entry = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return fs::SysError("lstat", from, errno);
    if (S_ISDIR(st.st_mode)) {
      // An existing directory is an error here, so the destination must start out empty. The mask
      // keeps the permission bits and drops setuid, setgid and sticky.
      if (::mkdir(to.c_str(), st.st_mode & 0777) != 0) return fs::SysError("mkdir", to, errno);
      NORVEL_RETURN_IF_ERROR(copyTree(from, to, entry, how, budget));
    } else if (S_ISREG(st.st_mode) && how.left.count(entry) == 0) {
      auto redact = how.redacted.find(entry);
      std::optional<bool> mcp;
      if (redact != how.redacted.end()) mcp = redact->second;
      NORVEL_RETURN_IF_ERROR(copyRegular(from, to, st.st_mode & 0777, budget, mcp));
    }
    // Links, pipes, sockets and devices are not copied.
  }
  return Error();
}

// Controls (C0, DEL and C1) in a text, which no identifier may hold.
bool hasControl(std::string_view s) {
  // Decodes whole characters because the C1 range overlaps UTF-8 continuation bytes: "Å" is C3 85,
  // and a bytewise test would take its 0x85 for a control.
  for (size_t i = 0; i < s.size();) {
    char32_t r = utf8::Decode(s, &i);
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return true;
  }
  return false;
}

// The ids of the plugins that ship with the kernel.
const std::set<std::string>& builtinIDs() {
  // Built on the first call and kept for the life of the process. A built-in manifest that does
  // not parse adds no id.
  static const std::set<std::string> ids = [] {
    std::set<std::string> out;
    for (const std::string& folder : builtinBundles().Folders()) {
      for (const BuiltinFile& f : builtinBundles().FilesOf(folder)) {
        Manifest m;
        if (f.path == "plugin.json" && !json::Unmarshal(f.data, m)) out.insert(std::string(str::TrimSpace(m.ID)));
      }
    }
    return out;
  }();
  return ids;
}

// What a bundle may call itself: a name that fits a folder name, ids
// without controls, and no built-in plugin's id.
Error checkIdentity(const Resolved& r) {
  if (utf8::RuneCount(r.Manifest.Name) > kMaxPluginName) {
    return Error::New(str::Sprintf("plugin name is longer than %zu characters", kMaxPluginName));
  }
  // Trimmed like the built-in ids and like the PluginID that Install stores, so surrounding spaces
  // cannot make a taken id look new.
  std::string id(str::TrimSpace(r.Manifest.ID));
  if (hasControl(id)) return Error::New("plugin id " + str::Quote(id) + " holds a control character");
  if (builtinIDs().count(id)) return Error::New("plugin id " + str::Quote(id) + " belongs to a built-in plugin");
  for (const ChannelContribution& c : r.Manifest.Contributes.Channels) {
    std::string cid(str::TrimSpace(c.ID));
    if (hasControl(cid)) return Error::New("channel id " + str::Quote(cid) + " holds a control character");
  }
  return Error();
}

}  // namespace

// Turns a display name into a folder name of lowercase letters, digits, "-" and "_". Other
// characters become one dash each, except that leading ones are dropped: "(Beta) Tool!" builds
// "beta--tool-" and is trimmed to "beta--tool".
std::string safeName(std::string_view name) {
  std::string lower = str::ToLowerASCII(str::TrimSpace(name));
  std::string out;
  for (size_t i = 0; i < lower.size(); i++) {
    unsigned char c = static_cast<unsigned char>(lower[i]);
    // Only the lead byte of a multibyte character yields a dash, so "é" in the middle of a name
    // gives one dash, not two.
    if ((c & 0xC0) == 0x80) continue;  // the rest of a character already counted
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty()) {
      out.push_back('-');
    }
  }
  // Reached when no character could be kept, as with a name written wholly in Chinese characters.
  if (out.empty()) return "plugin";
  return std::string(str::Trim(out, "-"));
}

// Lifts the size limits only: copyRegular still refuses a hard-linked source and skips one that is
// not a regular file.
Error copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  BundleLimits unlimited{SIZE_MAX, UINT64_MAX};
  Budget budget{unlimited};
  return copyRegular(src, dst, mode, budget, std::nullopt);
}

// A failed copy leaves what it had written in dst; removing it is the caller's job, as Install
// does with its staging folder.
Error copyDir(const std::string& src, const std::string& dst, const BundleCopy& how) {
  NORVEL_RETURN_IF_ERROR(fs::MkdirAll(dst, 0755));
  Budget budget{how.limits};
  return copyTree(src, dst, "", how, budget);
}

std::string Installer::PluginsDir() const { return path::Join(root_, "plugins"); }

// True only for paths strictly below the plugins directory, which guards the deletions in rollback
// and Uninstall. The directory itself gives "." and is refused, as is "plugins/../x", which cleans
// to a sibling and gives "../x". The comparison is on text and resolves no links.
bool Installer::managed(const std::string& dir) const {
  if (str::TrimSpace(dir).empty()) return false;
  std::string rel;
  if (!path::Rel(path::Clean(PluginsDir()), path::Clean(dir), &rel)) return false;
  return rel != "." && rel != ".." && !str::HasPrefix(rel, "../");
}

// Builds a row without touching the database. When both a command and a url are declared, the url
// wins and the command is not stored.
Result<model::MCPServer> mcpServerRecord(const std::string& pluginUUID, const std::string& name,
                                         const MCPContribution& c) {
  std::string command(str::TrimSpace(c.Command)), url(str::TrimSpace(c.URL));
  if (command.empty() && url.empty()) {
    return Error::New("MCP server " + str::Quote(name) + " declares neither a command nor a url");
  }
  model::MCPServer s;
  // Derived from the plugin's UUID and the server's name, so the same server gets the same UUID
  // each time its row is built.
  s.UUID = ids::NameUUID(kURLNamespace, pluginUUID + "/mcp/" + name);
  s.PluginUUID = pluginUUID;
  s.Name = name;
  if (url.empty()) {
    s.Transport = std::string(model::kMCPTransportStdio);
    s.Endpoint = command;
  } else {
    s.Transport = std::string(model::kMCPTransportStreamableHTTP);
    s.Endpoint = url;
  }
  NORVEL_ASSIGN_OR_RETURN(std::string args, encodeJSON(c.Args, "[]"));
  NORVEL_ASSIGN_OR_RETURN(std::string env, encodeJSON(c.Env, "{}"));
  NORVEL_ASSIGN_OR_RETURN(std::string headers, encodeJSON(c.Headers, "{}"));
  s.Args = model::JSON(args);
  s.Env = model::JSON(env);
  s.Headers = model::JSON(headers);
  s.Enabled = false;
  return s;
}

// Builds rows from p.UUID and p.InstallDir, so both must be set beforehand. The UUID comes from
// the plugin and the skill's DirName, which makes it repeatable for a given plugin.
Result<std::vector<model::Skill>> Installer::skillRows(const model::Plugin& p, const Resolved& r) const {
  std::vector<model::Skill> out;
  for (const ResolvedSkill& rs : r.Skills) {
    const SkillInfo& i = rs.Info;
    model::Skill s;
    s.UUID = ids::NameUUID(kURLNamespace, p.UUID + "/" + i.DirName);
    s.PluginUUID = p.UUID;
    s.Name = i.Name;
    s.Description = i.Description;
    s.Instruction = i.Instruction;
    s.Version = i.Version;
    s.Author = i.Author;
    s.Slug = i.Slug;
    s.DirName = i.DirName;
    s.MainFile = i.MainFile;
    s.Config = model::JSON(i.Config);
    s.Permissions = model::JSON(i.Permissions);
    s.ToolDefs = model::JSON(i.ToolDefs);
    s.Source = std::string(model::kPluginSourceLocal);
    // An empty RelDir means that the skill lies at the bundle root, so its folder is the plugin's
    // own.
    s.InstallDir = rs.RelDir.empty() ? p.InstallDir : path::Join(p.InstallDir, rs.RelDir);
    s.Enabled = false;
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<model::MCPServer>> Installer::serverRows(const model::Plugin& p, const Resolved& r) const {
  std::vector<model::MCPServer> out;
  for (const auto& [name, c] : r.Servers) {
    NORVEL_ASSIGN_OR_RETURN(model::MCPServer s, mcpServerRecord(p.UUID, name, c));
    out.push_back(std::move(s));
  }
  return out;
}

// Writes row by row and stops at the first failure, leaving earlier rows in place. Install does
// not use it, since it needs its rows to go in together.
Error Installer::persistContributions(const Context& ctx, const model::Plugin& p, const Resolved& r) {
  NORVEL_ASSIGN_OR_RETURN(auto skills, skillRows(p, r));
  for (model::Skill& s : skills) NORVEL_RETURN_IF_ERROR(db_->UpsertSkill(ctx, s));
  NORVEL_ASSIGN_OR_RETURN(auto servers, serverRows(p, r));
  for (model::MCPServer& s : servers) NORVEL_RETURN_IF_ERROR(db_->UpsertMCPServer(ctx, s));
  return Error();
}

// Results are discarded so that one failed deletion does not stop the rest, and the caller can
// return the error that led here.
void Installer::rollback(const Context& ctx, const std::string& uuid, const std::string& dir) {
  (void)db_->DeletePluginSkills(ctx, uuid);
  (void)db_->DeletePluginMCP(ctx, uuid);
  (void)db_->DeletePluginConfigs(ctx, uuid);
  (void)db_->DeletePlugin(ctx, uuid);
  if (managed(dir)) removeTree(dir);
}

// The order matters: checks that need no cleanup come first, then the staged copy, the rows and
// last the rename. Each failure after the copy starts also removes the staging folder.
Result<Installer::Installed> Installer::Install(const Context& ctx, const std::string& dir) {
  NORVEL_ASSIGN_OR_RETURN(Resolved r, Resolve(dir));
  // A bundle holding the data directory would copy into itself and carry
  // the databases and the master key along.
  std::string bundle = realOr(dir), data = realOr(root_);
  std::string plugins = path::Join(data, "plugins");
  // The plugins folder is resolved separately because it may be a link to a place outside the data
  // directory.
  if (path::Within(bundle, data) || path::Within(bundle, realOr(plugins))) {
    return Error::New("plugin directory " + str::Quote(dir) + " contains the kernel's data directory");
  }

  NORVEL_RETURN_IF_ERROR(checkIdentity(r));

  model::Plugin p;
  p.UUID = ids::RandomUUID();
  // Eight characters of the random UUID keep plugins of the same name apart, as in
  // "my-plugin-1a2b3c4d".
  std::string name = safeName(r.Manifest.Name) + "-" + p.UUID.substr(0, 8);
  std::string target = path::Join(PluginsDir(), name);
  // Staging sits beside the target so that the rename normally stays within one file system. Its
  // prefix is how RecoverInstalls finds it.
  std::string staging = path::Join(PluginsDir(), std::string(kInstallingPrefix) + name);
  BundleCopy how{limits_, {}, {}};
  if (!r.ManifestFile.empty()) how.redacted[r.ManifestFile] = false;
  if (!r.MCPFile.empty()) how.redacted[r.MCPFile] = true;
  // A manifest or MCP server file the resolution passed over may hold
  // secrets too, and nothing reads it: it is not copied.
  for (const char* rel : kManifestCandidates) {
    if (rel != r.ManifestFile) how.left.insert(rel);
  }
  for (const char* rel : kMCPCandidates) {
    if (rel != r.MCPFile) how.left.insert(rel);
  }
  if (Error e = copyDir(bundle, staging, how)) {
    removeTree(staging);
    return e;
  }
  p.PluginID = std::string(str::TrimSpace(r.Manifest.ID));
  p.Source = std::string(model::kPluginSourceLocal);
  p.Name = r.Manifest.Name;
  p.Description = r.Manifest.Description;
  p.Version = r.Manifest.Version;
  // The row names the final folder, not the staging one, and must be set before skillRows derives
  // the skills' folders. RecoverInstalls matches on this path.
  p.InstallDir = target;
  p.Manifest = r.Raw;
  p.Enabled = false;
  auto skills = skillRows(p, r);
  // Server rows are built only when the skill rows succeeded; otherwise that error is carried
  // over, so one check covers both.
  auto servers = skills.ok() ? serverRows(p, r) : Result<std::vector<model::MCPServer>>(skills.error());
  if (!servers.ok()) {
    removeTree(staging);
    return servers.error();
  }
  // The rows go in at once or not at all; the folder follows them.
  if (Error e = db_->InstallPlugin(ctx, p, *skills, *servers)) {
    rollback(ctx, p.UUID, staging);
    return e;
  }
  // A stop between the rows and this rename leaves a recorded plugin whose files are still staged,
  // which RecoverInstalls completes.
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    Error e = fs::SysError("rename", staging, errno);
    rollback(ctx, p.UUID, staging);
    return e;
  }
  Installed out;
  out.plugin = std::move(p);
  out.counts.Skills = static_cast<int64_t>(r.Skills.size());
  out.counts.MCP = static_cast<int64_t>(r.Servers.size());
  for (const ToolContribution& t : r.Manifest.Contributes.Tools) {
    // Counts tool names, not contributions: two contributions with 3 and 1 names make 4.
    out.counts.Tools += static_cast<int64_t>(t.Names.size());
  }
  out.counts.Channels = static_cast<int64_t>(r.Manifest.Contributes.Channels.size());
  return out;
}

Error Installer::Uninstall(const Context& ctx, const model::Plugin& p) {
  if (p.Source == "builtin") {
    return Error::New("plugin " + str::Quote(p.Name) + " ships with the application and can only be disabled");
  }
  // The plugin's own row goes last, so if an earlier deletion fails the plugin is still listed and
  // can be uninstalled again.
  NORVEL_RETURN_IF_ERROR(db_->DeletePluginSkills(ctx, p.UUID));
  NORVEL_RETURN_IF_ERROR(db_->DeletePluginMCP(ctx, p.UUID));
  NORVEL_RETURN_IF_ERROR(db_->DeletePluginConfigs(ctx, p.UUID));
  NORVEL_RETURN_IF_ERROR(db_->DeleteChannelBindings(ctx, p.UUID));
  NORVEL_RETURN_IF_ERROR(db_->DeletePlugin(ctx, p.UUID));
  // Files go after the rows, so an error here means the plugin is already gone from the database.
  // A folder outside the plugins directory is left alone, and one already missing is no error.
  if (managed(p.InstallDir)) {
    std::error_code ec;
    std::filesystem::remove_all(path::Clean(p.InstallDir), ec);
    if (ec) return Error::New("remove plugin files: " + ec.message());
  }
  return Error();
}

Error Installer::EnsureBuiltins(const Context& ctx, const BuiltinTree& tree) {
  std::vector<std::string> folders = tree.Folders();
  // The enabled flags are read before any row is rewritten, so that ensureBuiltin can carry the
  // user's choice over.
  NORVEL_ASSIGN_OR_RETURN(auto rows, db_->ListPlugins(ctx));
  std::map<std::string, bool> enabled;
  for (const model::Plugin& p : rows) {
    if (p.Source == "builtin") enabled[p.UUID] = p.Enabled;
  }
  for (const std::string& folder : folders) {
    NORVEL_RETURN_IF_ERROR(ensureBuiltin(ctx, tree, folder, enabled));
  }
  return Error();
}

Error Installer::ensureBuiltin(const Context& ctx, const BuiltinTree& tree, const std::string& folder,
                               const std::map<std::string, bool>& enabled) {
  std::string target = path::Join(PluginsDir(), folder);
  auto sync = [&]() -> Error {
    // Starting from an empty folder drops files that an earlier sync wrote and the bundled tree no
    // longer has. Local edits to a built-in plugin are lost for the same reason.
    removeTree(target);
    NORVEL_RETURN_IF_ERROR(fs::MkdirAll(target, 0755));
    for (const BuiltinFile& f : tree.FilesOf(folder)) {
      std::string p = path::Join(target, f.path);
      NORVEL_RETURN_IF_ERROR(fs::MkdirAll(path::Dir(p), 0755));
      NORVEL_RETURN_IF_ERROR(writeFile(p, f.data, 0644));
    }
    return Error();
  };
  if (Error e = sync()) return Error::Wrap("sync bundled plugin " + folder + ": ", e);
  auto r = Resolve(target);
  if (!r.ok()) {
    // A plugin that does not support this host is not a failure: its folder is removed, no row is
    // written and the remaining built-ins go on.
    if (r.error().Is(ErrUnsupportedHost())) {
      removeTree(target);
      return Error();
    }
    return Error::Wrap("bundled plugin " + folder + ": ", r.error());
  }
  std::string id(str::TrimSpace(r->Manifest.ID));
  if (id.empty()) return Error::New("bundled plugin " + folder + " must declare a manifest id");
  model::Plugin p;
  // Based on the manifest id, not the folder, so renaming a bundled folder keeps the plugin's UUID
  // and with it the enabled flag.
  p.UUID = ids::NameUUID(kURLNamespace, "norvel/builtin-plugin/" + id);
  p.PluginID = id;
  p.Source = "builtin";
  p.Name = r->Manifest.Name;
  p.Description = r->Manifest.Description;
  p.Version = r->Manifest.Version;
  p.InstallDir = target;
  p.Manifest = r->Raw;
  auto it = enabled.find(p.UUID);
  // A built-in with no earlier row starts disabled.
  p.Enabled = it != enabled.end() && it->second;
  NORVEL_RETURN_IF_ERROR(db_->UpsertPlugin(ctx, p));
  return persistContributions(ctx, p, *r);
}

// Must not run while an install is under way: a staging folder whose row is not written yet looks
// abandoned and is deleted.
Error Installer::RecoverInstalls(const Context& ctx) {
  std::string dir = PluginsDir();
  DIR* d = ::opendir(dir.c_str());
  // No plugins directory means that nothing was ever staged.
  if (d == nullptr) return errno == ENOENT ? Error() : fs::SysError("open", dir, errno);
  std::vector<std::string> staged;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (str::HasPrefix(n, kInstallingPrefix)) staged.push_back(std::move(n));
  }
  ::closedir(d);
  if (staged.empty()) return Error();
  NORVEL_ASSIGN_OR_RETURN(auto rows, db_->ListPlugins(ctx));
  for (const std::string& n : staged) {
    std::string staging = path::Join(dir, n);
    std::string target = path::Join(dir, n.substr(kInstallingPrefix.size()));
    bool recorded = false;
    for (const model::Plugin& p : rows) recorded = recorded || path::Clean(p.InstallDir) == target;
    struct stat st;
    // The rename is tried only if a row names the target and nothing is there yet. lstat counts
    // even a dangling link as present.
    if (recorded && ::lstat(target.c_str(), &st) != 0 && ::rename(staging.c_str(), target.c_str()) == 0) {
      continue;
    }
    removeTree(staging);
  }
  return Error();
}

// Strips secrets from the manifests and MCP server files of local plugins already on disk.
// Built-in plugins and folders outside the plugins directory are passed over.
Error Installer::RedactInstalledSecrets(const Context& ctx) {
  NORVEL_ASSIGN_OR_RETURN(auto rows, db_->ListPlugins(ctx));
  Error first;
  for (const model::Plugin& p : rows) {
    BundleRoot root;
    if (p.Source != model::kPluginSourceLocal || !managed(p.InstallDir) ||
        BundleRoot::Make(p.InstallDir, &root) != 0) {
      continue;
    }
    auto redact = [&](const char* rel, bool mcpFile) {
      BundleFile f = ReadInside(root, rel, rel);
      if (f.status != BundleFile::kOK) return;
      std::string stripped = appdb::WithoutMCPSecrets(f.data, mcpFile);
      // A file with nothing to strip is not rewritten.
      if (stripped == f.data) return;
      std::string file = path::Join(root.real, rel), name;
      // The parent is opened without following links and the file replaced relative to that
      // descriptor, so a folder swapped for a link cannot redirect the write.
      fs::Fd dir(fs::OpenParentNoLinks(file, &name));
      Error e;
      if (!dir.valid()) {
        e = fs::SysError("open", path::Dir(file), errno);
      } else if (fs::Failure fail = fs::ReplaceAt(dir.get(), name, stripped, 0644)) {
        e = fs::SysError(fail.op, file, fail.code);
      }
      // Only the first error is kept for the caller; later files and plugins are still processed.
      if (e && !first) first = e;
    };
    for (const char* rel : kManifestCandidates) redact(rel, false);
    for (const char* rel : kMCPCandidates) redact(rel, true);
  }
  return first;
}

}  // namespace norvel::plugins

/*
 * Turns a plugin bundle's folder into a checked description of what it contributes and which
 * permissions it needs, and answers similar questions about installed plugins from their stored
 * rows. Resolve drives the first part: it reads the manifest, checks the host, collects skills and
 * MCP servers, validates tools and channels, and derives the permissions last, stopping at the
 * first error. Bundle files are reached through a BundleRoot, so a path that leads out of the
 * bundle ends in an error. Both parts share one table of built-in providers, but resolving refuses
 * an unknown provider while the queries on installed plugins pass over it.
 */
#include "plugins/manifest.h"

#include <algorithm>
#include <set>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"

namespace norvel::plugins {

namespace {

// Any one of these at the top of a bundle makes the bundle itself a skill.
constexpr const char* kRootMarkers[] = {"manifest.json", "_meta.json", "SKILL.md"};
constexpr std::string_view kBuiltinPrefix = "builtin:";

// A set is already ordered and free of duplicates, so copying it is enough to give a stable list.
std::vector<std::string> sorted(const std::set<std::string>& s) {
  return std::vector<std::string>(s.begin(), s.end());
}

}  // namespace

// Built once, at first use, and shared. checkRuntime attaches it as the cause of its error, so a
// caller can tell an unsupported host from a broken manifest.
const Error& ErrUnsupportedHost() {
  static const Error e = Error::New("plugin is not supported on this host");
  return e;
}

const Error& ErrNotAuthorized() {
  static const Error e = Error::New("this conversation is not authorized to reach the agent");
  return e;
}

// Maps a provider to the permissions its use implies. The transparent comparator lets callers look
// up trimmed text without building a string for it.
const std::map<std::string, Provider, std::less<>>& providerRegistry() {
  static const std::map<std::string, Provider, std::less<>> reg = [] {
    std::vector<std::string> chat = {"network.access", "channel.receive", "channel.send",
                                     "secrets.read"};
    // The same as the chat set plus writing files; WeChat and WeCom use it, the other three chat
    // providers do not.
    std::vector<std::string> chatFiles = chat;
    chatFiles.push_back("filesystem.write");
    return std::map<std::string, Provider, std::less<>>{
        {"builtin:dingtalk", {chat}},
        {"builtin:feishu", {chat}},
        {"builtin:telegram", {chat}},
        {"builtin:wechat", {chatFiles}},
        {"builtin:wecom", {chatFiles}},
        {"builtin:email",
         {{"network.access", "secrets.read", "filesystem.read", "filesystem.write"}}},
        {"builtin:computer_use", {{"computer.control", "filesystem.write"}}},
    };
  }();
  return reg;
}

// The schema version comes first, since the other fields of a newer manifest may not mean what
// this code expects.
Error Manifest::checkRuntime() const {
  if (SchemaVersion > 1) {
    return Error::New(str::Sprintf("plugin manifest schema version %lld is newer than supported version %d",
                                   static_cast<long long>(SchemaVersion), 1));
  }
  // No list means no restriction.
  if (Runtime.OS.empty()) return Error();
  for (const std::string& os : Runtime.OS) {
    // Blanks and ASCII case are ignored, so " Linux " matches a host named "linux".
    if (str::EqualFoldASCII(str::TrimSpace(os), kHostOS)) return Error();
  }
  return Error::WithCause(ErrUnsupportedHost().Message() + ": it requires one of " +
                              str::Join(Runtime.OS, ", ") + " but this host is " + std::string(kHostOS),
                          ErrUnsupportedHost());
}

// Tries the candidate names in order and takes the first file that can be read, so the order of
// the list is the order of precedence.
Result<LoadedManifest> loadManifest(const BundleRoot& root) {
  for (const char* cand : kManifestCandidates) {
    BundleFile f = ReadInside(root, cand, cand);
    // A failed read ends the search instead of falling through to the next name, which could
    // otherwise quietly load a different manifest.
    if (f.status == BundleFile::kFailed) return f.err;
    if (f.status != BundleFile::kOK) continue;
    LoadedManifest out;
    if (Error e = json::Unmarshal(f.data, out.manifest)) {
      return Error::Wrap(std::string("parse ") + cand + ": ", e);
    }
    out.raw = std::move(f.data);
    out.file = cand;
    // Only the decoded form gets the folder's name; the raw text, which is what gets stored, stays
    // as the bundle has it.
    if (str::TrimSpace(out.manifest.Name).empty()) out.manifest.Name = path::Base(path::Clean(root.shown));
    return out;
  }
  // A bundle without a manifest is valid. The raw text becomes "{}" so that it still decodes
  // later, and the file name stays empty to show that nothing was read.
  LoadedManifest out;
  out.manifest.Name = path::Base(path::Clean(root.shown));
  out.raw = "{}";
  return out;
}

// Reads the manifest alone, without the host check and the other steps of Resolve.
Result<LoadedManifest> LoadManifest(const std::string& dir) {
  BundleRoot root;
  if (BundleRoot::Make(dir, &root) != 0) return Error::New("invalid plugin directory " + str::Quote(dir));
  return loadManifest(root);
}

// Checks the spelling only; links are left to the lookups through the root. "a/../b" gives "b",
// whereas "a/../../b" cleans to "../b" and is refused.
Result<std::string> resolveInside(const std::string& rel) {
  if (str::HasPrefix(rel, "/")) {
    return Error::New("plugin path " + str::Quote(rel) + " must be relative to the bundle root");
  }
  std::string cleaned = path::Clean(rel);
  // The slash in the prefix matters: a folder called "..x" is inside the bundle and passes.
  if (cleaned == ".." || str::HasPrefix(cleaned, "../")) return escapesRoot(rel);
  return cleaned;
}

// Skills listed in the manifest replace discovery entirely. Without a list, the bundle's top and
// its skills folder are both searched, and both may contribute.
Result<std::vector<ResolvedSkill>> resolveSkills(const BundleRoot& root, const Manifest& m) {
  std::vector<ResolvedSkill> out;
  if (!m.Contributes.Skills.empty()) {
    for (const SkillContribution& c : m.Contributes.Skills) {
      std::string dir(str::TrimSpace(c.Dir));
      if (dir.empty()) return Error::New("skill contribution is missing " + str::Quote("dir"));
      Result<std::string> cleaned = resolveInside(dir);
      if (!cleaned.ok()) return cleaned.error();
      const std::string& rel = *cleaned;
      // The lookups name the bundle's top with an empty path, while the result keeps the "." that
      // was declared.
      std::string readRel = rel == "." ? "" : rel;
      struct stat st;
      // ELOOP is how the lookup reports a link in the path. Other errors are left for
      // parseSkillDir to meet.
      if (StatInside(root, readRel, &st) == ELOOP) return escapesRoot(dir);
      auto info = parseSkillDir(root, readRel);
      if (!info.ok()) return Error::Wrap("parse skill " + dir + ": ", info.error());
      out.push_back({std::move(*info), rel});
    }
    return out;
  }
  for (const char* marker : kRootMarkers) {
    struct stat st;
    int code = StatInside(root, marker, &st);
    if (code == ELOOP) return escapesRoot(marker);
    if (code != 0) continue;
    NORVEL_ASSIGN_OR_RETURN(SkillInfo info, parseSkillDir(root, ""));
    out.push_back({std::move(info), ""});
    // Several markers at the top still describe one skill, so the first one found ends the loop.
    break;
  }
  struct stat st;
  int code = StatInside(root, "skills", &st);
  if (code == ELOOP) return escapesRoot("skills");
  // A missing skills folder is normal and adds nothing; other outcomes go on to the scan.
  if (code != ENOENT) {
    NORVEL_ASSIGN_OR_RETURN(std::vector<SkillInfo> infos, scanAll(root, "skills"));
    for (SkillInfo& info : infos) {
      std::string rel = "skills/" + info.DirName;
      out.push_back({std::move(info), rel});
    }
  }
  return out;
}

// The first candidate that can be read decides, even if it lists no servers. The name is handed
// back only after the file has parsed, and the caller may pass null when it does not need it.
Result<std::map<std::string, MCPContribution>> loadMCPFile(const BundleRoot& root, std::string* file) {
  for (const char* cand : kMCPCandidates) {
    BundleFile f = ReadInside(root, cand, cand);
    if (f.status == BundleFile::kFailed) return f.err;
    if (f.status != BundleFile::kOK) continue;
    mcpFile parsed;
    if (Error e = json::Unmarshal(f.data, parsed)) return Error::Wrap(std::string("parse ") + cand + ": ", e);
    if (file != nullptr) *file = cand;
    return parsed.MCPServers;
  }
  return std::map<std::string, MCPContribution>();
}

Result<std::map<std::string, MCPContribution>> resolveServers(const BundleRoot& root,
                                                              const Manifest& m, std::string* file) {
  std::map<std::string, MCPContribution> entries = m.Contributes.MCPServers;
  // Servers in the manifest win: the MCP file is then not opened, and the caller's file name is
  // left untouched.
  if (entries.empty()) {
    NORVEL_ASSIGN_OR_RETURN(entries, loadMCPFile(root, file));
  }
  std::map<std::string, MCPContribution> out;
  for (const auto& [name, c] : entries) {
    std::string n(str::TrimSpace(name));
    if (n.empty()) return Error::New("MCP server contribution is missing a name");
    // One of the two is enough, and having both is allowed; a url then takes precedence when
    // permissions are derived.
    if (str::TrimSpace(c.Command).empty() && str::TrimSpace(c.URL).empty()) {
      return Error::New("MCP server " + str::Quote(n) + " declares neither a command nor a url");
    }
    out[n] = c;
  }
  return out;
}

// Checks the form of tool and channel entries. Whether a provider actually exists is found out
// later, in derivePermissions.
Error validateNativeContributions(const Manifest& m) {
  std::set<std::string> tools;
  for (const ToolContribution& t : m.Contributes.Tools) {
    // The prefix is tested on the text as written, so a provider with a leading blank is refused
    // here although later lookups trim it.
    if (!str::HasPrefix(t.Provider, kBuiltinPrefix)) {
      return Error::New("native tool provider " + str::Quote(t.Provider) + " must use the " +
                        str::Quote(kBuiltinPrefix) + " prefix; ship third-party tools over MCP");
    }
    if (t.Names.empty()) {
      return Error::New("tool contribution from " + str::Quote(t.Provider) + " declares no tool names");
    }
    for (const std::string& raw : t.Names) {
      std::string n(str::TrimSpace(raw));
      if (n.empty()) {
        return Error::New("tool contribution from " + str::Quote(t.Provider) +
                          " declares an empty tool name");
      }
      // The set spans the plugin's tool contributions, so two providers cannot offer the same name
      // either. Names are compared after trimming.
      if (!tools.insert(n).second) {
        return Error::New("tool " + str::Quote(n) + " is contributed twice by this plugin");
      }
    }
  }
  std::set<std::string> channels;
  for (const ChannelContribution& c : m.Contributes.Channels) {
    std::string id(str::TrimSpace(c.ID));
    if (id.empty()) return Error::New("channel contribution is missing " + str::Quote("id"));
    // Channel ids have a set of their own, so a channel and a tool may share a name.
    if (!channels.insert(id).second) {
      return Error::New("channel " + str::Quote(id) + " is contributed twice by this plugin");
    }
    if (!str::HasPrefix(c.Provider, kBuiltinPrefix)) {
      return Error::New("channel " + str::Quote(id) + " must use a " + str::Quote(kBuiltinPrefix) +
                        " provider");
    }
  }
  return Error();
}

// Compares what the manifest declares with what its contributions need, and returns the union in
// sorted order.
Result<std::vector<std::string>> derivePermissions(const Manifest& m,
                                                   const std::vector<ResolvedSkill>& skills,
                                                   const std::map<std::string, MCPContribution>& servers) {
  NORVEL_ASSIGN_OR_RETURN(std::vector<std::string> declared, NormalizePermissions(m.Permissions));
  std::set<std::string> required;
  for (const ResolvedSkill& s : skills) {
    NORVEL_ASSIGN_OR_RETURN(std::vector<std::string> p, StoredPermissions(s.Info.Permissions));
    required.insert(p.begin(), p.end());
  }
  for (const auto& [name, c] : servers) {
    // A server with a url is reached over the network; one with just a command is started as a
    // process.
    required.insert(str::TrimSpace(c.URL).empty() ? "process.execute" : "network.access");
  }
  const auto& reg = providerRegistry();
  for (const ToolContribution& t : m.Contributes.Tools) {
    auto it = reg.find(str::TrimSpace(t.Provider));
    if (it == reg.end()) return Error::New("tool contribution uses unknown provider " + str::Quote(t.Provider));
    required.insert(it->second.Requires.begin(), it->second.Requires.end());
  }
  for (const ChannelContribution& c : m.Contributes.Channels) {
    auto it = reg.find(str::TrimSpace(c.Provider));
    if (it == reg.end()) {
      return Error::New("channel " + str::Quote(c.ID) + " uses unknown provider " + str::Quote(c.Provider));
    }
    required.insert(it->second.Requires.begin(), it->second.Requires.end());
  }
  std::set<std::string> all(declared.begin(), declared.end());
  // From schema version 1 on, a needed permission must be declared. With a Telegram channel and
  // only "network.access" declared, the error lists channel.receive, channel.send and
  // secrets.read. At version 0 the missing ones are added below instead.
  if (m.SchemaVersion > 0) {
    std::vector<std::string> missing;
    for (const std::string& r : required) {
      if (!all.count(r)) missing.push_back(r);
    }
    if (!missing.empty()) {
      return Error::New("plugin " + str::Quote(m.Name) +
                        " contributes capabilities requiring undeclared permissions: " +
                        str::Join(missing, ", "));
    }
  }
  all.insert(required.begin(), required.end());
  return sorted(all);
}

// Resolves without writing anything, so a refused bundle leaves no trace from this step.
Result<Resolved> Resolve(const std::string& dir) {
  BundleRoot root;
  struct stat st;
  // stat follows links, so a link to a folder is accepted as the bundle's location.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || BundleRoot::Make(dir, &root) != 0) {
    return Error::New("invalid plugin directory " + str::Quote(dir));
  }
  NORVEL_ASSIGN_OR_RETURN(LoadedManifest lm, loadManifest(root));
  // Done before skills and servers are read, so a plugin for another host is reported as such and
  // not by an unrelated error in its content.
  NORVEL_RETURN_IF_ERROR(lm.manifest.checkRuntime());
  Resolved r;
  r.Root = dir;
  NORVEL_ASSIGN_OR_RETURN(r.Skills, resolveSkills(root, lm.manifest));
  NORVEL_ASSIGN_OR_RETURN(r.Servers, resolveServers(root, lm.manifest, &r.MCPFile));
  NORVEL_RETURN_IF_ERROR(validateNativeContributions(lm.manifest));
  NORVEL_ASSIGN_OR_RETURN(r.Permissions, derivePermissions(lm.manifest, r.Skills, r.Servers));
  // Moved only now, because the steps above still read the manifest.
  r.Manifest = std::move(lm.manifest);
  r.Raw = model::JSON(std::move(lm.raw));
  r.ManifestFile = std::move(lm.file);
  return r;
}

Error decodeManifest(const model::JSON& stored, Manifest& out) {
  if (Error e = json::Unmarshal(stored.str(), out)) return Error::Wrap("parse stored plugin manifest: ", e);
  return Error();
}

// Takes the lists of skills and servers as they come and filters them by the plugin's uuid, so
// callers need not do so.
Result<std::vector<std::string>> InstalledPermissions(const std::vector<model::Skill>& skills,
                                                      const std::vector<model::MCPServer>& servers,
                                                      const model::Plugin& plugin) {
  std::set<std::string> out;
  if (!plugin.Manifest.empty()) {
    Manifest m;
    NORVEL_RETURN_IF_ERROR(decodeManifest(plugin.Manifest, m));
    NORVEL_ASSIGN_OR_RETURN(std::vector<std::string> declared, NormalizePermissions(m.Permissions));
    out.insert(declared.begin(), declared.end());
    const auto& reg = providerRegistry();
    // An unknown provider is ignored here, where derivePermissions would fail, so an installed
    // plugin still gets an answer when its provider is no longer in the table.
    auto add = [&](const std::string& provider) {
      auto it = reg.find(str::TrimSpace(provider));
      if (it != reg.end()) out.insert(it->second.Requires.begin(), it->second.Requires.end());
    };
    for (const ToolContribution& t : m.Contributes.Tools) add(t.Provider);
    for (const ChannelContribution& c : m.Contributes.Channels) add(c.Provider);
  }
  for (const model::Skill& s : skills) {
    if (s.PluginUUID != plugin.UUID) continue;
    NORVEL_ASSIGN_OR_RETURN(std::vector<std::string> p, StoredPermissions(s.Permissions.str()));
    out.insert(p.begin(), p.end());
  }
  for (const model::MCPServer& s : servers) {
    if (s.PluginUUID != plugin.UUID) continue;
    // Goes by the transport recorded at installation, not by a url as derivePermissions does.
    out.insert(s.Transport == model::kMCPTransportStdio ? "process.execute" : "network.access");
  }
  return sorted(out);
}

// Counts tools by name and channels by entry: one tool contribution naming "a" and "b" adds 2. A
// plugin row without a manifest gives the default counts.
Result<NativeCounts> NativeContributions(const model::Plugin& plugin) {
  NativeCounts n;
  if (plugin.Manifest.empty()) return n;
  Manifest m;
  NORVEL_RETURN_IF_ERROR(decodeManifest(plugin.Manifest, m));
  for (const ToolContribution& t : m.Contributes.Tools) n.tools += static_cast<int64_t>(t.Names.size());
  n.channels = static_cast<int64_t>(m.Contributes.Channels.size());
  return n;
}

}  // namespace norvel::plugins

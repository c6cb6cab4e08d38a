#include "plugins/skills.h"

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"

namespace norvel::plugins {

namespace {

const std::map<std::string, std::string, std::less<>>& aliases() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"process", "process.execute"},        {"exec", "process.execute"},
      {"filesystem:read", "filesystem.read"}, {"filesystem:write", "filesystem.write"},
      {"network", "network.access"},          {"computer", "computer.control"},
      {"channel:receive", "channel.receive"}, {"channel:send", "channel.send"},
      {"secrets", "secrets.read"},
  };
  return m;
}

std::string join(const std::vector<std::string>& vals, bool literal) {
  return std::string(str::TrimSpace(str::Join(vals, literal ? "\n" : " ")));
}

std::string relJoin(const std::string& a, const std::string& b) {
  return a.empty() ? b : a + "/" + b;
}

// The body of SKILL.md and its front matter; status kMissing when absent.
struct Instruction {
  bool present = false;
  FrontMatter fm;
};

Result<Instruction> readInstruction(const BundleRoot& root, const std::string& rel) {
  BundleFile f = ReadInside(root, relJoin(rel, "SKILL.md"), "SKILL.md");
  Instruction out;
  if (f.status == BundleFile::kFailed) return f.err;
  if (f.status != BundleFile::kOK) return out;
  out.present = true;
  out.fm = parseFrontMatter(f.data);
  return out;
}

// The marker's bytes: a failure to read it is "read <name>: %w".
Result<std::string> readMarker(const BundleRoot& root, const std::string& rel, const std::string& name) {
  BundleFile f = ReadInside(root, relJoin(rel, name), name);
  if (f.status == BundleFile::kOK) return std::move(f.data);
  if (f.status == BundleFile::kFailed) return f.err;
  return Error::New("read " + name + ": " + fs::ErrnoText(f.code != 0 ? f.code : ENOENT));
}

void applyFrontMatter(const FrontMatter& fm, SkillInfo& info) {
  if (auto it = fm.keys.find("name"); it != fm.keys.end()) info.Name = it->second;
  if (auto it = fm.keys.find("description"); it != fm.keys.end()) info.Description = it->second;
}

template <class T>
std::string marshalOrEmpty(const T& v) {
  auto r = json::Marshal(v);
  return r.ok() ? *r : std::string();
}

Result<SkillInfo> manifestLayout(const BundleRoot& root, const std::string& rel, SkillInfo info) {
  NORVEL_ASSIGN_OR_RETURN(std::string raw, readMarker(root, rel, "manifest.json"));
  SkillManifest m;
  if (Error e = json::Unmarshal(raw, m)) return Error::Wrap("parse manifest.json: ", e);
  NORVEL_ASSIGN_OR_RETURN(std::vector<std::string> perms, NormalizePermissions(m.Permissions));
  if (!m.Main.empty() &&
      std::find(perms.begin(), perms.end(), "process.execute") == perms.end()) {
    return Error::New("executable skill " + str::Quote(m.Name) + " requires " +
                      str::Quote("process.execute") + " permission");
  }
  info.Name = m.Name;
  info.Description = m.Description;
  info.Version = m.Version;
  info.Author = m.Author;
  info.MainFile = m.Main;
  NORVEL_ASSIGN_OR_RETURN(Instruction ins, readInstruction(root, rel));
  if (ins.present) info.Instruction = std::string(str::TrimSpace(ins.fm.body));
  if (!m.Main.empty()) {
    // Kept only when it is a file of this folder that the copy will carry.
    std::string mainRel;
    bool inside = !path::IsAbs(m.Main) && path::Rel(".", path::Clean(m.Main), &mainRel) &&
                  mainRel != ".." && !str::HasPrefix(mainRel, "../") && mainRel != ".";
    struct stat st;
    if (!inside || StatInside(root, relJoin(rel, mainRel), &st) != 0) info.MainFile.clear();
  }
  if (!perms.empty()) info.Permissions = marshalOrEmpty(perms);
  if (!m.Config.empty()) info.Config = marshalOrEmpty(m.Config);
  if (!m.Tools.empty()) info.ToolDefs = marshalOrEmpty(m.Tools);
  return info;
}

Result<SkillInfo> hubLayout(const BundleRoot& root, const std::string& rel, SkillInfo info) {
  NORVEL_ASSIGN_OR_RETURN(std::string raw, readMarker(root, rel, "_meta.json"));
  tolkHubMeta meta;
  if (Error e = json::Unmarshal(raw, meta)) return Error::Wrap("parse _meta.json: ", e);
  info.Name = meta.Slug;
  info.Slug = meta.Slug;
  info.Version = meta.Version;
  NORVEL_ASSIGN_OR_RETURN(Instruction ins, readInstruction(root, rel));
  if (ins.present) {
    info.Instruction = std::string(str::TrimSpace(ins.fm.body));
    applyFrontMatter(ins.fm, info);
  }
  return info;
}

Result<SkillInfo> bareLayout(const BundleRoot& root, const std::string& rel, SkillInfo info) {
  NORVEL_ASSIGN_OR_RETURN(std::string raw, readMarker(root, rel, "SKILL.md"));
  FrontMatter fm = parseFrontMatter(raw);
  info.Name = info.DirName;
  info.Instruction = std::string(str::TrimSpace(fm.body));
  applyFrontMatter(fm, info);
  return info;
}

}  // namespace

const std::vector<std::string>& CanonicalPermissions() {
  static const std::vector<std::string> names = {
      "process.execute", "filesystem.read", "filesystem.write", "network.access",
      "computer.control", "channel.receive", "channel.send",    "secrets.read"};
  return names;
}

Result<std::vector<std::string>> NormalizePermissions(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  const auto& canon = CanonicalPermissions();
  for (const std::string& n : names) {
    std::string p = str::ToLowerASCII(str::TrimSpace(n));
    if (auto it = aliases().find(p); it != aliases().end()) p = it->second;
    if (std::find(canon.begin(), canon.end(), p) == canon.end()) {
      return Error::New("unsupported skill permission " + str::Quote(p));
    }
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<std::string>> StoredPermissions(std::string_view stored) {
  if (stored.empty()) return std::vector<std::string>();
  std::vector<std::string> names;
  auto doc = json::Document::ParseView(stored);
  if (!doc.ok()) return Error::Wrap("parse skill permissions: ", doc.error());
  if (Error e = json::Decode(doc->Root(), names)) return Error::Wrap("parse skill permissions: ", e);
  return NormalizePermissions(names);
}

FrontMatter parseFrontMatter(std::string_view text) {
  FrontMatter fm;
  if (!str::HasPrefix(text, "---")) {
    fm.body = std::string(text);
    return fm;
  }
  std::string_view rest = text.substr(3);
  size_t end = rest.find("\n---");
  if (end == std::string_view::npos) {
    fm.body = std::string(text);
    return fm;
  }
  std::string_view block = rest.substr(0, end);
  fm.body = std::string(rest.substr(end + 4));

  enum Mode { kPlain, kFolded, kLiteral };
  std::string key;
  bool current = false;
  Mode mode = kPlain;
  std::vector<std::string> vals;
  auto store = [&] {
    if (!current) return;
    fm.keys[key] = join(vals, mode == kLiteral);
    current = false;
    key.clear();
    vals.clear();
  };
  for (const std::string& line : str::Split(block, "\n")) {
    if (str::TrimSpace(line).empty()) {
      if (current && mode == kLiteral) vals.emplace_back();
      continue;
    }
    if (current && (line[0] == ' ' || line[0] == '\t')) {
      vals.emplace_back(str::TrimSpace(line));
      continue;
    }
    store();
    auto cut = str::Cut(line, ":");
    if (!cut.found) continue;
    std::string k(str::TrimSpace(cut.before));
    std::string_view v = str::TrimSpace(cut.after);
    if (v == ">" || v == ">-" || v == "|" || v == "|-" || v.empty()) {
      key = k;
      current = true;
      mode = v.empty() ? kPlain : (v[0] == '>' ? kFolded : kLiteral);
      continue;
    }
    fm.keys[k] = std::string(str::Trim(v, "\"'"));
  }
  store();
  return fm;
}

Result<SkillInfo> parseSkillDir(const BundleRoot& root, const std::string& rel) {
  SkillInfo info;
  info.DirName = path::Base(root.Shown(rel));
  for (const char* marker : {"manifest.json", "_meta.json", "SKILL.md"}) {
    struct stat st;
    int code = StatInside(root, relJoin(rel, marker), &st);
    if (code == ELOOP) return escapesRoot(relJoin(rel, marker));
    if (code != 0) continue;
    std::string m = marker;
    if (m == "manifest.json") return manifestLayout(root, rel, std::move(info));
    if (m == "_meta.json") return hubLayout(root, rel, std::move(info));
    return bareLayout(root, rel, std::move(info));
  }
  return Error::New("no manifest.json, _meta.json, or SKILL.md found in " + root.Shown(rel));
}

Result<std::vector<SkillInfo>> scanAll(const BundleRoot& root, const std::string& rel) {
  std::vector<std::string> names;
  if (int code = ListInside(root, rel, &names)) {
    if (code == ELOOP) return escapesRoot(rel);
    return Error::Wrap("read skills dir: ", fs::SysError("open", root.Shown(rel), code));
  }
  std::vector<SkillInfo> out;
  for (const std::string& n : names) {
    struct stat st;
    if (StatInside(root, relJoin(rel, n), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto info = parseSkillDir(root, relJoin(rel, n));
    if (!info.ok()) return Error::Wrap("parse skill " + n + ": ", info.error());
    out.push_back(std::move(*info));
  }
  return out;
}

Result<SkillInfo> ParseSkillDir(const std::string& dir) {
  BundleRoot root;
  if (BundleRoot::Make(dir, &root) != 0) {
    return Error::New("no manifest.json, _meta.json, or SKILL.md found in " + dir);
  }
  return parseSkillDir(root, "");
}

Result<std::vector<SkillInfo>> ScanAll(const std::string& dir) {
  BundleRoot root;
  if (int code = BundleRoot::Make(dir, &root)) {
    return Error::Wrap("read skills dir: ", fs::SysError("open", dir, code));
  }
  return scanAll(root, "");
}

}  // namespace norvel::plugins

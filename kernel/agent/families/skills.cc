// Skills and memory in the session: the prompt catalog, "load_skill",
// selection by "$name", the memory texts and "remember".
#include <utf8proc.h>

#include <climits>
#include <cstdlib>

#include "agent/internal.h"
#include "agent/session.h"
#include "agent/text.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "memory/memory.h"
#include "tools/env.h"

namespace norvel::agent {

// Brings skill instructions and remembered facts to the model, and records which skills a turn
// used. loadSkills fills skills_, which load_skill, turn selection and usage records then read
// without a lock, so it must run first and the list must stay unchanged. Memory is a file plus a
// trimmed copy in the session; remember writes the file, then replaces the copy under mu.
// Mentioned skills are marked explicit before being reported, so later loads in that turn count as
// explicit too. A blank workdir gives an empty path here, which callers treat as no workspace
// file.
std::string workspaceMemoryPath(std::string_view workdir) {
  std::string w(str::TrimSpace(workdir));
  if (w.empty()) return "";
  return path::Join(w, ".norvel", "memory.md");
}

// --- catalog --------------------------------------------------------------------------

namespace {

constexpr std::string_view kCatalogHeader =
    "\nAvailable skills (follow any instructions already supplied for an explicitly selected "
    "skill; otherwise use load_skill when a skill applies):\n";
constexpr std::string_view kCatalogOmitted =
    "Some skills are omitted from this list. You can still use an exact skill name explicitly "
    "selected by the user.\n";

// A listing is complete only when listed equals the number of skills; the text alone does not show
// that lines were left out.
struct Listing {
  std::string text;
  size_t listed = 0;
};

// Builds the header and as many skill lines as the budget allows, with descriptions cut to d
// characters; d of 0 gives names only.
Listing attempt(const std::vector<skills::Skill>& skills, size_t d, int64_t budget) {
  Listing out;
  out.text = std::string(kCatalogHeader);
  int64_t room = budget - estimateTokens(kCatalogHeader) - 1;
  for (const auto& sk : skills) {
    std::string line = "- " + sk.Name;
    std::string_view desc = str::TrimSpace(sk.Description);
    if (d > 0 && !desc.empty()) {
      line += ": ";
      // Counted and cut in runes, so the ellipsis never follows half a character.
      if (utf8::RuneCount(desc) > d) {
        line += utf8::PrefixRunes(desc, d);
        line += "…";
      } else {
        line += desc;
      }
    }
    line += "\n";
    int64_t cost = estimateTokens(line);
    // Stops at the first line that does not fit, so the result is always a prefix of the skills.
    // With room for 30 and lines costing 12, the first leaves 17, the second leaves 4, and the
    // third ends the list.
    if (cost >= room) break;
    out.text += line;
    room -= cost + 1;
    out.listed++;
  }
  return out;
}

}  // namespace

// Prefers listing every skill over describing a few: full descriptions first, then the longest cut
// that keeps them all, then as many bare names as fit with a note, and at last nothing.
std::string renderSkillCatalog(const std::vector<skills::Skill>& skills, int64_t window) {
  if (skills.empty()) return "";
  // A fiftieth of the window, at most 2000 tokens: a window of 32000 gives 640, and from 100000 up
  // it is 2000. An unknown window, zero or less, gets the full 2000.
  int64_t budget = window <= 0 ? 2000 : std::min<int64_t>(window / 50, 2000);
  Listing full = attempt(skills, 200, budget);
  if (full.listed == skills.size()) return full.text;
  Listing names = attempt(skills, 0, budget);
  if (names.listed == skills.size()) {
    std::string best = names.text;
    // Binary search for the longest cut: 200 is known to fail and 0 to fit, so only 1 to 199
    // remain. best always holds a listing with all the skills, and stays names only if no cut
    // fits.
    int lo = 1, hi = 199;
    while (lo <= hi) {
      int mid = (lo + hi) / 2;
      Listing l = attempt(skills, static_cast<size_t>(mid), budget);
      if (l.listed == skills.size()) {
        best = std::move(l.text);
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return best;
  }
  int64_t note = estimateTokens(kCatalogOmitted);
  // The header and the note must fit together, or a partial list could not say that it is partial.
  if (estimateTokens(kCatalogHeader) + note + 2 < budget) {
    // The note's cost is taken off the budget beforehand, since attempt knows nothing of the text
    // appended after it.
    return attempt(skills, 0, budget - note - 1).text + std::string(kCatalogOmitted);
  }
  return "";
}

// --- mentions ---------------------------------------------------------------------------------

namespace {

// Decides whether a character may stand next to a mention: white space or Unicode punctuation.
// Letters, digits and symbols such as "$" may not, so "$a$b" does not mention a.
bool isBoundary(char32_t r) {
  if (utf8::IsSpace(r)) return true;
  // These count as punctuation in Unicode but would continue a name or escape the "$", so they are
  // ruled out first.
  if (r == '_' || r == '-' || r == '\\') return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO;
}

// Steps back over continuation bytes to the lead byte, at most four bytes, the longest UTF-8
// sequence.
char32_t runeBefore(std::string_view s, size_t pos) {
  size_t start = pos;
  for (int k = 0; k < 4 && start > 0; k++) {
    start--;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  size_t p = start;
  char32_t r = utf8::Decode(s, &p);
  // A decode that does not end exactly at pos means broken bytes before it, not a whole character.
  if (p != pos) return utf8::kReplacement;
  return r;
}

}  // namespace

// Looks for "$name" with a boundary or an end of the text on both sides. "($small)" matches, while
// "$a1_x" does not mention a1. Case matters.
bool mentionsSkill(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  std::string needle = "$" + std::string(name);
  size_t from = 0;
  while (true) {
    size_t at = text.find(needle, from);
    if (at == std::string_view::npos) return false;
    size_t end = at + needle.size();
    bool before = at == 0 || isBoundary(runeBefore(text, at));
    bool after = true;
    if (end < text.size()) {
      size_t p = end;
      after = isBoundary(utf8::Decode(text, &p));
    }
    if (before && after) return true;
    // A rejected match does not end the search: in "$pdf-x $pdf" the second one still counts.
    from = end;
  }
}

// --- loading -------------------------------------------------------------------------------------

void Session::loadSkills(const std::vector<std::string>& dirs) {
  // Without directories, or with every skill disabled, no load_skill tool is registered and no
  // status is set.
  if (dirs.empty()) return;
  for (auto& sk : skills::Load(dirs)) {
    if (!sk.Disabled) skills_.push_back(std::move(sk));
  }
  if (skills_.empty()) return;
  int64_t window;
  {
    // config_ is guarded by mu; the lock is dropped again before the catalog is rendered, which
    // may take several passes.
    MutexLock g(mu);
    window = config_.Model.ContextWindow;
  }
  // Rendered here only to tell the user how many tokens it takes.
  std::string catalog = renderSkillCatalog(skills_, window);
  {
    MutexLock g(mu);
    mcpStatus_[i18n::D("技能")] = i18n::D("已加载 {n} 个（提示词约占 {tokens}）",
                                          {"n", static_cast<int64_t>(skills_.size()), "tokens",
                                           formatTokens(estimateTokens(catalog))});
  }
  tools::Tool t;
  t.Name = "load_skill";
  t.Description =
      "Load a skill by exact name when applicable instructions are not already supplied. Use a "
      "name from the system catalog or an explicit user selection.";
  t.Schema = tools::schema(
      {{"name",
        tools::StringProp("Exact skill name from the catalog or the user’s explicit selection")}},
      {"name"});
  t.Effect = tools::kEffectRead;
  // Holds a bare pointer to the session, so the handler must not be called once the session is
  // gone.
  t.Handler = [this](const Context& ctx, std::string_view args, tools::Env& env) {
    return loadSkillTool(ctx, args, env);
  };
  if (Error e = registry_->Register(std::move(t))) {
    MutexLock g(mu);
    // Same key as the loaded count above, so the failure replaces it.
    mcpStatus_[i18n::D("技能")] = i18n::D("注册失败：{err}", {"err", e.Message()});
  }
}

tools::ToolOutput Session::loadSkillTool(const Context& ctx, std::string_view args,
                                         tools::Env& env) {
  struct Args {
    std::string name;
    NORVEL_JSON_FIELDS(json::Field("name", &Args::name));
  } a;
  if (json::Unmarshal(args, a)) return i18n::E("参数不是合法 JSON 对象");
  for (const auto& sk : skills_) {
    if (sk.Name != a.name) continue;
    // The optional hook runs only for a name that was found, so failed lookups are not counted as
    // uses.
    if (env.SkillLoaded) env.SkillLoaded(ctx, sk.Name);
    return str::Sprintf("Instructions for skill \"%s\" (skill directory: %s):\n\n", sk.Name.c_str(),
                        sk.Dir.c_str()) +
           sk.Body;
  }
  return i18n::E("没有名为 {name} 的技能", {"name", str::Quote(a.name)});
}

// Takes no lock although it may write mcpStatus_; loadMemory holds mu around both calls. A load
// error becomes a status entry and does not stop the session.
std::string Session::loadMemoryFile(const std::string& file, const std::string& label) {
  if (file.empty()) return "";
  auto [text, err] = memory::Load(file);
  if (err) mcpStatus_[i18n::D(label)] = err.Message();
  return std::string(str::TrimSpace(text));
}

// Reads both copies without locking, while rememberTool replaces them under mu, so a caller must
// hold mu if that can happen at the same time. Only the workspace part carries a heading.
std::string Session::memoryText() {
  std::vector<std::string> parts;
  if (!globalMemory_.empty()) parts.push_back(globalMemory_);
  if (!workspaceMemory_.empty()) parts.push_back("[Workspace memory]\n" + workspaceMemory_);
  return str::Join(parts, "\n\n");
}

void Session::loadMemory(const protocol::SessionStartParams& cfg) {
  {
    MutexLock g(mu);
    globalMemory_ = loadMemoryFile(cfg.MemoryFile, "长期记忆");
    workspaceMemory_ = loadMemoryFile(workspaceMemoryPath(cfg.Workdir), "工作区记忆");
  }
  // With neither a global file nor a workspace there is nowhere to write, so the tool is not
  // offered.
  if (str::TrimSpace(cfg.MemoryFile).empty() && str::TrimSpace(cfg.Workdir).empty()) return;
  tools::Tool t;
  t.Name = "remember";
  t.Description =
      "Save a fact that must be remembered **across chats** to long-term memory. Write one "
      "sentence stating the conclusion — this is not a log and not a place for raw content. The "
      "current memory is already in the system prompt; don't save duplicates. Use scope=workspace "
      "(the default when a workspace is set) for this project's conventions and pitfalls; use "
      "scope=global only for things unrelated to the project that every future chat can use (user "
      "preferences, general habits).";
  json::Writer scope;
  scope.BeginObject()
      .Key("type")
      .String("string")
      .Key("enum")
      .BeginArray()
      .String("workspace")
      .String("global")
      .EndArray()
      .Key("description")
      .String(
          "workspace: about this project (default when a workspace is set); global: unrelated "
          "to the project and useful in every chat.")
      .EndObject();
  t.Schema = tools::schema(
      {{"text",
        tools::StringProp("The one sentence to remember. State the conclusion, not the process.")},
       {"scope", scope.Take()}},
      {"text"});
  t.Effect = tools::kEffectExternal;
  // cfg is captured by value because the tool outlives this call; it supplies the global file's
  // path later.
  t.Handler = [this, cfg](const Context& ctx, std::string_view args, tools::Env& env) {
    return rememberTool(ctx, args, env, cfg);
  };
  if (Error e = registry_->Register(std::move(t))) {
    MutexLock g(mu);
    mcpStatus_[i18n::D("长期记忆")] = i18n::D("注册失败：{err}", {"err", e.Message()});
  }
}

tools::ToolOutput Session::rememberTool(const Context& ctx, std::string_view args, tools::Env& env,
                                        const protocol::SessionStartParams& cfg) {
  const auto* activity = ctx.Value(kComputerActivityKey);
  const bool* allowed = ctx.Value(kComputerRememberKey);
  // While the computer activity flag is set, saving is refused unless the context explicitly
  // allows it. This comes before parsing and approval, so the user is not asked about it.
  if (activity && *activity && (*activity)->load() && !(allowed && *allowed)) {
    return Error::New(
        "Do not save computer task observations to long-term memory unless the user explicitly "
        "requests it.");
  }
  struct Args {
    std::string text;
    std::string scope;
    NORVEL_JSON_FIELDS(json::Field("text", &Args::text), json::Field("scope", &Args::scope));
  } a;
  if (json::Unmarshal(args, a)) return i18n::E("参数不是合法 JSON 对象");
  std::string workdir;
  {
    MutexLock g(mu);
    workdir = config_.Workdir;
  }
  std::string scope = utf8::ToLower(str::TrimSpace(a.scope));
  // An empty scope follows the workspace: set means workspace, unset means global. Case and outer
  // spaces are already gone, so " GLOBAL " works.
  if (scope.empty()) scope = workdir.empty() ? "global" : "workspace";
  if (scope == "global") {
    if (str::TrimSpace(cfg.MemoryFile).empty()) return i18n::E("宿主没有配置全局记忆文件");
    // The approval shows the exact sentence and comes before the file is touched; mu is not held
    // while the user decides.
    if (Error e = env.RequestApproval(
            ctx, tools::kEffectExternal, std::string(protocol::kApprovalKindWrite),
            i18n::D("写入长期记忆"), a.text, i18n::D("这条会在以后每个会话里都带上"))) {
      return e;
    }
    auto text = memory::Append(cfg.MemoryFile, a.text);
    if (!text.ok()) return text.error();
    // Locked only after the write succeeded, so a failed append leaves the session's copy as it
    // was. The copy takes the whole text returned, not just the new sentence.
    MutexLock g(mu);
    globalMemory_ = std::string(str::TrimSpace(*text));
    return i18n::D("已记住（全局）。");
  }
  if (scope == "workspace") {
    std::string file = workspaceMemoryPath(workdir);
    if (file.empty()) {
      return i18n::E("这个会话没有设置工作区，没有地方放工作区记忆；跟项目无关的话用 scope=global");
    }
    if (Error e = env.RequestApproval(
            ctx, tools::kEffectWrite, std::string(protocol::kApprovalKindWrite),
            i18n::D("写入工作区记忆"), a.text, i18n::D("记在 {path}", {"path", file}))) {
      return e;
    }
    auto text = memory::Append(file, a.text);
    if (!text.ok()) return text.error();
    MutexLock g(mu);
    workspaceMemory_ = std::string(str::TrimSpace(*text));
    return i18n::D("已记进这个工作区的记忆。");
  }
  return i18n::E("scope 只能是 workspace 或 global，给的是 {scope}",
                 {"scope", str::Quote(a.scope)});
}

// --- turn selection and usage --------------------------------------------------------------------

void Session::selectTurnSkills(const Context& ctx, const std::string& messageID,
                               const std::string& text) {
  const auto* prompts = ctx.Value(kTurnSkillsKey);
  // A context without a TurnSkills has no place to attach text, so nothing is selected or marked.
  if (!prompts || !*prompts) return;
  TurnSkills& ts = **prompts;
  const auto* usageRef = ctx.Value(kSkillUsageKey);
  SkillUsage* usage = usageRef && *usageRef ? usageRef->get() : nullptr;
  std::vector<std::string> loadedNames;
  {
    MutexLock g(ts.mu);
    ts.messageID = messageID;
    for (const auto& sk : skills_) {
      if (ts.selected.count(sk.Name) || !mentionsSkill(text, sk.Name)) continue;
      // Entered before the room check: a skill that finds no room stays selected and is not tried
      // again in this turn.
      ts.selected.insert(sk.Name);
      if (usage) usage->markExplicit(sk.Name);
      std::string header =
          "\n\nSelected skill " + str::Quote(sk.Name) + " (skill directory: " + sk.Dir + "):\n\n";
      // All selected skills share 32768 bytes, headers included, and one body gets at most 8192 of
      // them.
      int64_t room =
          32768 - static_cast<int64_t>(header.size()) - static_cast<int64_t>(ts.prompt.size());
      room = std::min<int64_t>(room, 8192);
      // 95 is the byte length of the truncation note below; with no more room than that, an
      // excerpt would be empty.
      if (room <= 95) continue;
      std::string body = sk.Body;
      if (static_cast<int64_t>(body.size()) > room) {
        // Leaves space for the note, then backs up to the start of a character. For a long body of
        // two-byte characters, 8192 - 95 = 8097 falls inside one, so the cut moves to 8096.
        size_t cut = static_cast<size_t>(room - 95);
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) cut--;
        body.resize(cut);
        body +=
            "\n[Skill excerpt truncated. Use load_skill with the exact name if more instructions "
            "are needed.]";
      }
      ts.prompt += header + body;
      loadedNames.push_back(sk.Name);
    }
  }
  // Reported after ts.mu is released, so the logger never runs under it; skills that got no room
  // are not reported.
  if (usage) {
    for (const auto& n : loadedNames) usage->loaded(ctx, n);
  }
}

std::shared_ptr<SkillUsage> Session::newSkillUsage(const std::string& turnID) {
  // Without a logger there is no usage object, and callers must accept null.
  if (!skillLogger_) return nullptr;
  auto u = std::make_shared<SkillUsage>();
  u->session = this;
  u->turnID = turnID;
  for (const auto& sk : skills_) {
    std::string p = path::Join(sk.Dir, "SKILL.md");
    if (!path::IsAbs(p)) {
      char cwd[PATH_MAX];
      if (!::getcwd(cwd, sizeof cwd)) continue;
      p = path::Join(cwd, p);
    }
    char real[PATH_MAX];
    // Links are resolved so that reading a skill through a symlink finds the same key. If that
    // fails, the absolute path is used as it is.
    if (::realpath(p.c_str(), real)) p = real;
    u->paths[p] = sk.Name;
  }
  return u;
}

void SkillUsage::markExplicit(const std::string& name) {
  MutexLock g(mu);
  explicitNames.insert(name);
}

void SkillUsage::loaded(const Context&, const std::string& name) {
  bool wasExplicit;
  {
    MutexLock g(mu);
    wasExplicit = explicitNames.count(name) > 0;
  }
  emit(name, wasExplicit ? "explicit" : "implicit");
}

// An exact lookup, so the path must be resolved like the keys. No lock is taken: newSkillUsage
// fills paths before handing the object out.
void SkillUsage::read(const Context&, const std::string& path) {
  auto it = paths.find(path);
  if (it != paths.end()) emit(it->second, "implicit");
}

void SkillUsage::emit(const std::string& name, const std::string& type) {
  {
    MutexLock g(mu);
    // One record per type and skill for this object's turn. Loading pdf twice as explicit sends
    // one record, while an explicit and an implicit use send two. The lock ends before the record
    // is sent.
    if (!emitted.insert(type + ":" + name).second) return;
  }
  session->emitSkill(turnID, name, type);
}

void Session::emitSkill(const std::string& turnID, const std::string& name,
                        const std::string& type) {
  telemetry::EmitSkill(skillLogger_.get(), id_, turnID, Model().Model, name, type);
}

}  // namespace norvel::agent

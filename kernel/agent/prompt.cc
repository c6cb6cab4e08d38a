// The system prompt and the session's scratch directory.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <random>

#include "agent/internal.h"
#include "agent/prompt_texts.h"
#include "agent/session.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"

namespace norvel::agent {

// Assembles the system message from fixed texts and the session's config, and creates the
// session's private directory on demand. buildSystemPrompt returns the text without the scratch
// path; refreshSystemPromptLocked appends that path and swaps the result into the first history
// message. prepareScratchLocked is what sets scratchDir_, so a refresh that runs before it yields
// a prompt naming no directory. The home directory comes from HOME, then the password database,
// then falls back to an empty string.
std::string homeDirectory() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

namespace {

// Replaces the first '%' and the character after it, so %s and %q act alike and quoting is left to
// the caller. The inserted value isn't scanned again: a workdir of /a%sb arrives unchanged.
std::string fill(std::string_view format, std::string_view value) {
  std::string s(format);
  size_t at = s.find('%');
  if (at != std::string::npos) s.replace(at, 2, value);
  return s;
}

}  // namespace

std::string Session::buildSystemPrompt(const protocol::SessionStartParams& cfg) {
  std::string p;
  p += kPromptIntro;
  p += cfg.Locale == "en" ? kPromptEnglish : kPromptChinese;
  p += kPromptProgress;
  p += kPromptDeliver;
  p += kPromptPartial;
  if (cfg.EnableAttachments) p += kPromptAttachments;
  if (cfg.EnableAppConfig && cfg.ParentID.empty()) p += kPromptAppConfig;
  std::string_view w = str::TrimSpace(cfg.Workdir);
  if (!w.empty()) {
    p += fill(kPromptWorkspaceFmt, w);
  } else {
    p += fill(kPromptNoWorkspaceFmt, homeDirectory());
  }
  if (!cfg.ModelSeesImages && cfg.Roles.Vision.Configured()) p += kPromptNoVision;
  const std::string& policy = cfg.ApprovalPolicy;
  if (policy == protocol::kApprovalPolicyAuto) {
    p += kPromptApprovalAuto;
  } else if (policy == protocol::kApprovalPolicyNever) {
    p += kPromptApprovalNever;
  } else if (policy == protocol::kApprovalPolicyAlways) {
    p += kPromptApprovalAlways;
  } else if (policy == protocol::kApprovalPolicyBypass) {
    p += kPromptApprovalBypass;
  } else {
    // A policy value that matches none of the above gets this text too.
    p += kPromptApprovalOnWrite;
  }
  if (cfg.EnableComputerUse) p += kPromptComputerUse;
  std::vector<std::string> names = registry_->Names();
  if (!names.empty()) {
    p += fill(kPromptToolsFmt, str::Join(names, ", "));
    if (std::find(names.begin(), names.end(), "exec") != names.end()) p += kPromptExec;
  }
  p += renderSkillCatalog(skills_, cfg.Model.ContextWindow);
  std::string memory = memoryText();
  if (!memory.empty()) {
    p += kPromptMemoryHeading;
    p += memory;
    p += "\n";
  }
  std::string_view instructions = str::TrimSpace(cfg.Instructions);
  if (!instructions.empty()) {
    p += "\n";
    p += instructions;
  }
  return p;
}

void Session::refreshSystemPromptLocked() {
  if (messages_.empty() || messages_[0].Role != llm::kRoleSystem) return;
  std::string p = buildSystemPrompt(config_);
  if (!scratchDir_.empty()) p += fill(kPromptScratchFmt, str::Quote(scratchDir_));
  // An identical prompt leaves the history entry untouched.
  if (messages_[0].Content == p) return;
  llm::Message sys = messages_[0];
  sys.Content = std::move(p);
  messages_.set(0, std::move(sys));
}

Error Session::prepareScratchLocked() {
  if (scratchClosed_) return Canceled();
  if (!scratchDir_.empty()) return Error();
  std::string root = scratchRoot_.empty() ? "/tmp" : scratchRoot_;
  NORVEL_RETURN_IF_ERROR(fs::MkdirAll(root, 0700));
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::string dir;
  for (int tries = 0;; tries++) {
    dir = path::Join(root, "norvel-session-" + std::to_string(rng()));
    // mkdir fails on an existing name, so success means the directory is new and no other
    // session's files are in it.
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    int err = errno;
    // Only a name collision is retried. tries starts at 0, so the 101st collision gives up.
    if (err != EEXIST || tries >= 100) return fs::SysError("mkdir", dir, err);
  }
  char resolved[PATH_MAX];
  if (!::realpath(dir.c_str(), resolved)) {
    // Saved first because rmdir may overwrite errno.
    int err = errno;
    ::rmdir(dir.c_str());
    return fs::SysError("realpath", dir, err);
  }
  // Set only after every step succeeded, so a failed call leaves it empty and the next call starts
  // over. The stored path has its symlinks resolved.
  scratchDir_ = resolved;
  return Error();
}

}  // namespace norvel::agent

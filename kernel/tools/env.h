// The tool-call environment: where the workspace, scratch directory and home
// are, which paths are never touched, how approvals are asked, where long
// output goes and which secrets are scrubbed. The session builds one per turn
// and fills its hooks; this header is everything a tool needs of the session.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "tools/records.h"
#include "tools/registry.h"

namespace norvel::tools {

class ShellPool;

// Session hooks.
// Keeps a full tool output; returns its output id.
using OutputSaver =
    std::function<Result<std::string>(const Context&, std::string_view text, bool complete)>;
// The session's tracked writer: writes path and records the change for undo;
// refuses when expected is given and the file no longer holds it.
using WriteFileFunc =
    std::function<Error(const Context&, const std::string& path, std::string_view data,
                        const std::optional<std::string>& expected)>;
// Asks the host ("approval/request").
using ApprovalFunc =
    std::function<Result<ApprovalResponse>(const Context&, const ApprovalRequestParams&)>;
// The automatic reviewer: true when the action may go ahead unasked.
using ReviewFunc = std::function<Result<bool>(const Context&, const ApprovalRequestParams&)>;

// The detail of an approval refusal. The error's text is the text of its
// cause (Err), which stays reachable.
struct ApprovalError : ErrorDetail {
  explicit ApprovalError(ApprovalOutcome s) : Status(std::move(s)) {}
  ApprovalOutcome Status;
};
Error MakeApprovalError(ApprovalOutcome status, Error err);
// The status of an approval refusal anywhere in err's chain; empty when none.
ApprovalOutcome ApprovalStatus(const Error& err);

// "Paths that hold credentials can't be accessed", localised when made.
Error ProtectedError();
// True when err is, or wraps, the protected-path refusal.
bool IsProtectedError(const Error& err);

// The protected-path refusal naming the path argument.
Error ProtectedPathError(std::string_view arg);

// The credential locations, resolved once, for many containment tests. One
// user at a time: the files behind them are looked up once, when first asked.
class ProtectedSet {
 public:
  bool Contains(const std::string& resolved) const;
  // Whether an opened file of this status is one of the protected files
  // under another name (a hard link). Only regular files of more than one
  // link can be.
  bool LinksToProtected(const struct stat& st) const;
  // The protected files of more than one link (env.cc).
  struct Linked;

 private:
  friend class Env;
  struct Entry {
    std::string location;
    std::string lowered;
    bool builtin = false;
  };
  std::vector<Entry> entries;
  // Folders read although a guarded location holds them.
  std::vector<std::string> readable;
  mutable std::shared_ptr<const Linked> linked;
};

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  Context RunContext;
  OutputSaver SaveOutput;
  std::vector<std::string> SecretValues;
  std::function<void(const Context&, const std::string& skill)> SkillLoaded;
  std::function<void(const Context&, const std::string& path)> FileRead;
  WriteFileFunc WriteFile;
  std::string Workspace;
  std::string ScratchDir;
  std::string Home;
  std::vector<std::string> ProtectedPaths;
  // Folders read although one of ProtectedPaths holds them (never a
  // built-in credential location).
  std::vector<std::string> ReadableDirs;
  bool Sandbox = true;
  std::function<std::vector<std::string>()> Grants;
  std::function<void(const std::string& dir)> Grant;
  std::shared_ptr<ShellPool> Shells;
  ApprovalPolicy Policy;
  std::function<ApprovalPolicy()> LivePolicy;
  ApprovalFunc Approve;
  ReviewFunc Review;
  std::string SessionID;
  std::string TurnID;

  // Paths.
  // Workspace, else Home, else the platform's home, else ".".
  std::string Base() const;
  std::string expandHome(const std::string& p) const;
  // The absolute real path of a path argument (which may not exist yet).
  Result<std::string> resolve(std::string_view arg) const;
  // True when a protected credential location contains the resolved path.
  bool Protected(const std::string& resolved) const;
  // The credential locations with their links resolved.
  ProtectedSet ProtectedLocations() const;
  // True when the resolved path lies in one of ReadableDirs and no
  // built-in credential location holds it.
  bool ReadableDespiteGuard(const std::string& resolved) const;
  Result<std::string> ResolveRead(std::string_view arg) const;
  struct WriteTarget {
    std::string path;
    bool inside = false;
  };
  Result<WriteTarget> ResolveWrite(std::string_view arg) const;
  bool IsTemporaryPath(std::string_view arg) const;

  // Approvals. An empty error means the operation may go ahead.
  Error RequestApproval(const Context& ctx, const Effect& effect, const ApprovalKind& kind,
                        const std::string& title, const std::string& detail,
                        const std::string& reason) const;
  Error requestApprovalScoped(const Context& ctx, const Effect& effect, const ApprovalKind& kind,
                              const std::string& title, const std::string& detail,
                              const std::string& reason, const std::string& scopePath) const;
  Error authorize(const Context& ctx, const ApprovalPolicy& policy, const Effect& effect,
                  const ApprovalKind& kind, const std::string& title, const std::string& detail,
                  const std::string& reason, const std::string& scopePath) const;
  ApprovalPolicy currentPolicy() const;
  // The approval of a write to a resolved target: effect "write" inside,
  // "write-outside" (with the target's directory as the grantable scope)
  // outside.
  Error requestWriteApproval(const Context& ctx, const WriteTarget& target,
                             const std::string& title) const;

  // Writes through the session's tracked writer unless the path is in the
  // scratch directory.
  Error writeFile(const Context& ctx, const std::string& path, std::string_view data,
                  const std::optional<std::string>& expected) const;
  // Saves bytes as they are at a resolved path. Only a text the user can
  // review (and whose file, when one is there, is such a text too) goes
  // through writeFile and can be undone; anything else (images, archives,
  // documents) replaces the file atomically without a record.
  Error saveFile(const Context& ctx, const std::string& path, std::string_view data) const;

  // Secrets.
  void AddSecret(std::string_view name, std::string_view value);
  // A scrub function for one command's output: (text, complete) -> text.
  std::function<std::string(std::string_view, bool)> commandRedactor() const;

  // Images queued for the next model message.
  void Attach(std::string bytes) EXCLUDES(attachMu);
  std::vector<std::string> TakeAttachments() EXCLUDES(attachMu);

 private:
  std::string homeDir() const;
  mutable Mutex attachMu;
  std::vector<std::string> Attachments GUARDED_BY(attachMu);
  static ProtectedSet locationsOf(const std::string& home, const std::vector<std::string>& guarded,
                                  const std::vector<std::string>& readable = {});
};

// The reason a write asks first; empty when inside.
std::string outsideReason(const Env& env, bool inside);

// Whether location contains path, also on file systems that fold letter
// case.
bool protectedWithin(const std::string& location, const std::string& path);
// Resolves what exists of p and keeps the rest.
std::string resolveLoose(const std::string& p);

// The command-risk test shared by approvals and run_command.
std::string riskyReason(std::string_view command);
std::string transferRisk(const std::string& normalized);
bool wgetToStdout(const std::string& normalized);
// Words joined by single spaces, lower-cased.
std::string normalizeCommand(std::string_view command);
// The spellings of a command that the forbidden and risky patterns are
// matched against: the normalised command first, then the same with rm's
// options folded into -rf, -r or -f, and that also for a copy without
// quotes and backslashes.
std::vector<std::string> commandSpellings(std::string_view command);

}  // namespace norvel::tools

/*
 * Decides whether an effect may go ahead under the approval policy, and judges how risky a
 * command's text looks. The request methods funnel into authorize, where an empty Error means
 * permission and anything else stops the caller. An effect that needs approval may first go to the
 * automatic Review callback, then to Approve. The command scan feeds that choice: a non-empty
 * riskyReason skips Review, so the command goes to Approve.
 */
#include <string_view>

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "tools/env.h"

namespace norvel::tools {

Error MakeApprovalError(ApprovalOutcome status, Error err) {
  // The text is copied out before err is moved into the new error as its cause.
  std::string msg = err.Message();
  return Error::WithDetail(std::move(msg), std::make_shared<ApprovalError>(std::move(status)),
                           std::move(err));
}

ApprovalOutcome ApprovalStatus(const Error& err) {
  const auto* d = err.As<ApprovalError>();
  // An error that carries no ApprovalError gives a default-constructed outcome.
  return d ? d->Status : ApprovalOutcome();
}

// LivePolicy wins over the stored Policy when set. It is called afresh each time, which lets
// authorize notice a policy change made while a review was running.
ApprovalPolicy Env::currentPolicy() const { return LivePolicy ? LivePolicy() : Policy; }

Error Env::RequestApproval(const Context& ctx, const Effect& effect, const ApprovalKind& kind,
                           const std::string& title, const std::string& detail,
                           const std::string& reason) const {
  return requestApprovalScoped(ctx, effect, kind, title, detail, reason, "");
}

Error Env::requestApprovalScoped(const Context& ctx, const Effect& effect, const ApprovalKind& kind,
                                 const std::string& title, const std::string& detail,
                                 const std::string& reason, const std::string& scopePath) const {
  return authorize(ctx, currentPolicy(), effect, kind, title, detail, reason, scopePath);
}

Error Env::requestWriteApproval(const Context& ctx, const WriteTarget& target,
                                const std::string& title) const {
  // Outside the workspace the scope is the parent directory: a write to /data/out/a.txt asks with
  // scope /data/out, so a session-wide yes covers that directory. An inside target has an empty
  // scope, which keeps authorize from calling Grant.
  std::string scope = target.inside ? "" : path::Dir(target.path);
  return requestApprovalScoped(ctx, target.inside ? kEffectWrite : kEffectWriteOutside,
                               ApprovalKind(protocol::kApprovalKindWrite), title, target.path,
                               outsideReason(*this, target.inside), scope);
}

namespace {

bool needsApproval(const ApprovalPolicy& policy, const Effect& effect) {
  if (policy == protocol::kApprovalPolicyBypass) return false;
  // Auto does not ask about writes, even outside the workspace; only exec and external effects
  // count.
  if (policy == protocol::kApprovalPolicyAuto)
    return effect == kEffectExec || effect == kEffectExternal;
  if (policy == protocol::kApprovalPolicyAlways) return effect != kEffectRead;
  // Reached by "never" and by every policy value not tested above. Workspace writes pass here,
  // while outside writes, exec and external effects need approval.
  return effect == kEffectExec || effect == kEffectExternal || effect == kEffectWriteOutside;
}

}  // namespace

Error Env::authorize(const Context& ctx, const ApprovalPolicy& policy, const Effect& effect,
                     const ApprovalKind& kind, const std::string& title, const std::string& detail,
                     const std::string& reason, const std::string& scopePath) const {
  if (!needsApproval(policy, effect)) return Error();
  // Tested after needsApproval, so this policy refuses only the effects that would have raised a
  // question; reads and workspace writes have already returned.
  if (policy == protocol::kApprovalPolicyNever) {
    return i18n::E("{title} 需要确认，而当前是无人值守模式，不执行", {"title", title});
  }
  ApprovalRequestParams req;
  req.SessionID = SessionID;
  req.TurnID = TurnID;
  req.Kind = kind;
  req.Title = title;
  req.Detail = detail;
  req.Cwd = Base();
  req.Reason = reason;
  req.ScopePath = scopePath;
  // For an exec request, detail is scanned as the command text, so callers must put the command
  // there.
  bool risky = kind == protocol::kApprovalKindExec && !riskyReason(detail).empty();
  if (policy == protocol::kApprovalPolicyAuto && Review && !risky) {
    auto reviewed = Review(ctx, req);
    // Cancellation is checked before the verdict is used, so a review that finishes late cannot
    // approve a cancelled turn.
    if (ctx.Done()) return ctx.Err();
    // The policy is read again because it may have changed during the review. A failed or negative
    // review is not a refusal: control falls through to Approve.
    if (reviewed.ok() && *reviewed && currentPolicy() == protocol::kApprovalPolicyAuto)
      return Error();
  }
  if (ctx.Done()) return ctx.Err();
  if (!Approve) {
    return MakeApprovalError(
        ApprovalOutcome(protocol::kApprovalOutcomeFailed),
        i18n::E("{title} 需要确认，但当前没有可用的审批通道", {"title", title}));
  }
  auto answer = Approve(ctx, req);
  if (!answer.ok()) {
    const Error& cause = answer.error();
    // A cancelled request is kept apart from a broken approval channel, so that callers reading
    // ApprovalStatus can tell the two from a user's refusal.
    ApprovalOutcome status(cause.Is(Canceled()) ? protocol::kApprovalOutcomeCanceled
                                                : protocol::kApprovalOutcomeFailed);
    return MakeApprovalError(status, Error::Wrap(i18n::D("请求确认失败") + ": ", cause));
  }
  // A directory is granted only for a session-wide yes with a scope path. RequestApproval passes
  // an empty one, so its session answers add no grant.
  if (answer->Approved && answer->Scope == protocol::kApprovalScopeSession && !scopePath.empty() &&
      Grant) {
    Grant(scopePath);
  }
  if (answer->Approved) return Error();
  return MakeApprovalError(ApprovalOutcome(protocol::kApprovalOutcomeDeclined),
                           i18n::E("用户拒绝了这次操作"));
}

// Command risk.

namespace {

constexpr std::string_view kPipeToShell[] = {"| sh", "| bash", "| zsh", "|sh", "|bash"};

// Matched as substrings of normalised text, so entries must be lower case with single spaces.
constexpr std::string_view kRiskyPatterns[] = {
    "rm -r",
    "rm -f",
    "rmdir",
    "sudo ",
    "su ",
    "doas ",
    "chmod ",
    "chown ",
    "chgrp ",
    "nc ",
    "ssh ",
    "scp ",
    "rsync ",
    "git push",
    "git reset --hard",
    "git clean",
    "git checkout --",
    "npm publish",
    "npm i -g",
    "npm install -g",
    "pip install",
    "brew install",
    "docker ",
    "kubectl ",
    "launchctl",
    "defaults write",
    "killall",
    "pkill",
    "truncate ",
    "shred ",
    "mv /",
    "cp -r /",
};

// Options are lower case because the command is: "-X POST" arrives as " -x post" and "-T" as " -t
// ". Entries without a trailing space match by prefix, so " --data" also covers "--data-raw".
constexpr std::string_view kSendsData[] = {
    " -d ",           " --data",      " -f ",           " --form",       " -t ",
    " --upload-file", " -x post",     " -x put",        " -x patch",     " -x delete",
    " --post-data",   " --post-file", " --method=post", " --method=put",
};

constexpr std::string_view kWritesDisk[] = {" -o ", " --output", " --remote-name", " -j ",
                                            " --output-document"};

template <size_t N>
bool containsAny(std::string_view s, const std::string_view (&list)[N]) {
  for (auto p : list) {
    if (str::Contains(s, p)) return true;
  }
  return false;
}

}  // namespace

std::string normalizeCommand(std::string_view command) {
  // Splitting and rejoining collapses each run of whitespace: "RM   -RF x" becomes "rm -rf x".
  return utf8::ToLower(str::Join(str::Fields(command), " "));
}

namespace {

// Rewrites the options after every "rm " of a normalised command: clusters
// in any order, --recursive, --force and "--" become the one short form
// "-rf", "-r" or "-f" (other options are dropped), so every spelling of a
// forced recursive removal reads like the listed patterns.
std::string foldRemoveOptions(const std::string& t) {
  std::string out;
  size_t i = 0;
  for (;;) {
    // For "rm -v -f --recursive x", the loop copies "rm ", reads three options, stops at x and
    // writes "-rf ", giving "rm -rf x".
    size_t at = t.find("rm ", i);
    if (at == std::string::npos) {
      out.append(t, i, std::string::npos);
      return out;
    }
    size_t k = at + 3;
    out.append(t, i, k - i);
    bool recursive = false, force = false, options = false;
    while (k < t.size()) {
      size_t e = t.find(' ', k);
      if (e == std::string::npos) e = t.size();
      std::string_view w(t.data() + k, e - k);
      bool last = w == "--";
      // A lone "-" or a word without a leading dash is an operand and ends the options.
      if (!last && (w.size() < 2 || w[0] != '-')) break;
      options = true;
      if (w == "--recursive") {
        recursive = true;
      } else if (w == "--force") {
        force = true;
      } else if (!last && w[1] != '-') {
        recursive = recursive || w.find('r', 1) != std::string_view::npos;
        force = force || w.find('f', 1) != std::string_view::npos;
      }
      k = e < t.size() ? e + 1 : e;
      // What follows "--" is an operand even if it starts with a dash; k already points past the
      // marker.
      if (last) break;
    }
    if (options) {
      std::string_view flags = recursive && force ? "-rf" : recursive ? "-r" : force ? "-f" : "";
      out.append(flags);
      if (!flags.empty() && k < t.size()) out.push_back(' ');
      // With every option dropped and nothing after them, the space copied with "rm " is removed:
      // "rm -v" becomes "rm".
      if (flags.empty() && k >= t.size()) out.pop_back();
    }
    i = k;
  }
}

}  // namespace

// Returns the normalised text, its folded form, and a folded form without quotes and backslashes,
// in which r\m reads as rm. The order matters: riskyReason hands the first to transferRisk, which
// needs the options unfolded.
std::vector<std::string> commandSpellings(std::string_view command) {
  std::string plain;
  for (char c : command) {
    if (c != '\'' && c != '"' && c != '\\') plain.push_back(c);
  }
  std::string normalized = normalizeCommand(command);
  std::string folded = foldRemoveOptions(normalized);
  return {std::move(normalized), std::move(folded), foldRemoveOptions(normalizeCommand(plain))};
}

bool wgetToStdout(const std::string& normalized) {
  for (const auto& w : str::Fields(normalized)) {
    // Accepts a short cluster such as "-qO-", lower-cased to "-qo-". The spaced form "-O -" is
    // already caught by " -o " in kWritesDisk.
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' && str::HasSuffix(w, "o-")) return true;
  }
  return false;
}

std::string transferRisk(const std::string& normalized) {
  const std::string& t = normalized;
  bool curl = str::HasPrefix(t, "curl ") || str::Contains(t, " curl ") ||
              str::Contains(t, ";curl ") || str::Contains(t, "|curl ") ||
              str::Contains(t, "&&curl ");
  bool wget = str::HasPrefix(t, "wget ") || str::Contains(t, " wget ");
  if (!curl && !wget) return "";
  // The added space lets entries such as " -o " match an option that ends the command.
  std::string s = t + " ";
  // Sending is tested first, so a command that both uploads and saves a file reports the upload.
  if (containsAny(s, kSendsData)) return i18n::D("把数据发到外部地址");
  if (containsAny(s, kWritesDisk)) return i18n::D("把下载的内容写到磁盘");
  if (wget && !wgetToStdout(t)) return i18n::D("wget 默认把下载的内容写到磁盘");
  if (str::Contains(s, " > ") || str::Contains(s, " >> ")) return i18n::D("把下载的内容写到磁盘");
  return "";
}

std::string riskyReason(std::string_view command) {
  std::vector<std::string> spellings = commandSpellings(command);
  for (const auto& t : spellings) {
    // Runs over all spellings before the general patterns, so "sudo curl x | sh" is reported as
    // piping to a shell.
    if (containsAny(t, kPipeToShell)) return i18n::D("把下载的内容直接交给 shell 执行");
  }
  // Patterns form the outer loop, so list order picks the one named: "sudo rm -rf x" reports "rm
  // -r".
  for (auto p : kRiskyPatterns) {
    for (const auto& t : spellings) {
      if (str::Contains(t, p)) {
        return i18n::D("命令里有 {pattern}", {"pattern", str::TrimSpace(p)});
      }
    }
  }
  return transferRisk(spellings.front());
}

}  // namespace norvel::tools

/*
 * Runs a shell command line given as JSON arguments and returns what it printed. runCommand
 * decodes the arguments, and runChecked refuses forbidden patterns, settles the directory and gets
 * authorization, in that order, so a refused call starts no process. The command then goes either
 * to a persistent shell in env.Shells or to runOnce, which starts /bin/sh, drains both streams,
 * scrubs them and cuts a preview. The helpers at the end build a ChildCommand step by step and tie
 * a started child to its context, so that the end of the context kills the whole group.
 */
#include "tools/exec.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include "base/json_record.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "tools/output.h"
#include "tools/shell_pool.h"

namespace norvel::tools {

namespace {

// Matched as plain substrings against each spelling from commandSpellings, so an entry also hits
// inside longer words: "halt" refuses "echo asphalt". The trailing blank in entries such as "mount
// " narrows them, so that "mountain" passes. Entries have to be in lower case, as "$home" is here
// for $HOME.
constexpr std::string_view kForbidden[] = {
    "rm -rf /",
    "rm -rf /*",
    "rm -rf ~",
    "rm -rf $home",
    "mkfs",
    "dd if=",
    ":(){:|:&};:",
    "> /dev/sda",
    "chmod -r 777 /",
    "chown -r",
    "shutdown",
    "reboot",
    "halt",
    "poweroff",
    "init 0",
    "init 6",
    "kill -9 1",
    "useradd",
    "userdel",
    "usermod",
    "passwd",
    "visudo",
    "iptables -f",
    "iptables -x",
    "nft flush",
    "crontab -r",
    "systemctl disable",
    "> /etc/",
    "tee /etc/",
    "mount ",
    "umount ",
    "fdisk ",
    "parted ",
    "wipefs",
    "diskutil erase",
    "format c:",
    "del /f /s /q c:\\",
    "rd /s /q c:\\",
    "remove-item -recurse -force c:\\",
};

constexpr std::string_view kPartialNote =
    "\nPartial command selection: this command appears to use head/tail/sed -n. Its output may "
    "only be a selected portion of the source; inspect relevant source fields/pages before "
    "concluding data is absent. A retained copy only contains what this command printed.";

// The regex is built on first use and deliberately kept for the life of the process, so no
// destructor runs at exit. A tool name counts at the start or after |, ; or &: "cat x | tail -1"
// matches, "myhead" does not.
const RE2& partialSelection() {
  static const RE2* re = new RE2(R"((?:^|[|;&]\s*)(?:head\b|tail\b|sed\s+-n\b))");
  return *re;
}

struct ExecArgs {
  std::string command;
  std::string cwd;
  int64_t timeout_seconds = 0;
  std::string reason;
  std::string session;
  NORVEL_JSON_FIELDS(json::Field("command", &ExecArgs::command),
                     json::Field("cwd", &ExecArgs::cwd),
                     json::Field("timeout_seconds", &ExecArgs::timeout_seconds),
                     json::Field("reason", &ExecArgs::reason),
                     json::Field("session", &ExecArgs::session));
};

ToolOutput runOnce(const Context& ctx, const std::string& command, const std::string& dir,
                   int64_t timeoutSeconds, Env& env) {
  auto [tctx, cancel] = WithTimeout(ctx, Seconds(timeoutSeconds));
  ChildCommand c = shellCommand(tctx, command);
  c.Spec.dir = dir;
  setCommandTemp(env, c);
  OutputBuffer out, errOut;
  out.Complete = errOut.Complete = true;
  Result<StartedChild> started = startChild(c);
  // No child exists here, but the result still goes through OutputPreview with an empty text, and
  // the timer behind tctx is released by cancel().
  if (!started.ok()) {
    cancel();
    std::string preview = OutputPreview(ctx, "", kCommandPreviewBytes, true, env.SaveOutput);
    return ToolOutput(preview, Error::Wrap(i18n::D("启动命令失败") + ": ", started.error()));
  }
  proc::Child& child = *started->child;
  // Drain returns once the command is over and its output has closed, or c.WaitDelay after the end
  // if background processes still hold the output open; d.cutShort reports the second case.
  proc::Child::Drained d = child.Drain(
      [&](proc::Child::Stream s, std::string_view data) {
        (s == proc::Child::kStdout ? out : errOut).Write(data);
      },
      c.WaitDelay);
  // Has to come before cancel() below: cancel() ends tctx, and a registration still in place would
  // then kill the group, including background processes that are meant to outlive the call.
  started->cancel.Stop();
  // Both flags are read before cancel(), which itself makes tctx done; afterwards every command
  // would look stopped.
  bool timedOut = tctx.Done() && tctx.Err().Is(DeadlineExceeded());
  bool ended = tctx.Done();
  cancel();
  // Background processes outlive the call; the session ends them when it
  // closes.
  if (env.Shells && proc::GroupHasMembers(child.Pid())) env.Shells->Track(child.Pid());

  auto scrub = env.commandRedactor();
  // Scrubbing comes before OutputPreview, so the preview and the copy handed to env.SaveOutput are
  // both made from redacted text.
  std::string text = scrub(out.String(), out.Complete);
  if (errOut.Len() > 0) {
    if (!text.empty()) text += "\n";
    text += "[stderr]\n";
    text += scrub(errOut.String(), errOut.Complete);
  }
  // A command the turn stopped printed all it was going to: nothing of it
  // was cut, it just did not finish.
  bool stopped = ended && !timedOut && !d.status.Success();
  bool complete = out.Complete && errOut.Complete && (stopped || !ended) && !d.cutShort;
  std::string preview = OutputPreview(ctx, text, kCommandPreviewBytes, complete, env.SaveOutput);
  // The order of these returns decides what is reported when several things hold: a stop or
  // time-out first, then the exit code, then the background note, then the empty-output note.
  if (stopped) return ToolOutput(preview, i18n::E("命令没有执行完就被停止了"));
  if (timedOut) {
    return ToolOutput(preview, i18n::E("命令超过 {timeout} 未结束，已终止",
                                       {"timeout", formatSeconds(timeoutSeconds)}));
  }
  // A non-zero exit is an ordinary result without an error: the caller gets the output followed by
  // the code, as in "a\nb\n[退出码 2]".
  if (!d.status.Success()) {
    return preview + "\n" + i18n::D("[退出码 {code}]", {"code", d.status.Code()});
  }
  if (d.cutShort) {
    return preview + "\n" + i18n::D("（命令已结束；它启动的后台进程还在跑，不再等它的输出）");
  }
  if (preview.empty()) return i18n::D("（命令执行完成，无输出）");
  return preview;
}

ToolOutput runChecked(const Context& ctx, const ExecArgs& a, const std::string& command,
                      Env& env) {
  // Comes before the policy is read, so no policy and no approval lets a forbidden pattern
  // through.
  if (Error e = checkDangerous(command)) return e;
  std::string dir;
  if (!str::TrimSpace(a.cwd).empty()) {
    Result<std::string> r = env.ResolveRead(a.cwd);
    if (!r.ok()) return r.error();
    dir = *r;
  } else {
    dir = env.Base();
  }
  struct stat st;
  // Checked before anyone is asked to approve, and it names the directory in the error.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return i18n::E("执行目录不存在：{dir}", {"dir", dir});
  }

  ApprovalPolicy policy = env.currentPolicy();
  std::string risk = riskyReason(command);
  Effect effect;
  std::string reason;
  // A risky command counts as kEffectExec under every policy. A harmless-looking one does so only
  // under the always and auto policies; elsewhere it is passed as a read, which is why "rm
  // victim/f" runs without a question under "on-write" while "rm -r victim" asks.
  if (!risk.empty()) {
    effect = kEffectExec;
    reason = str::TrimSpace(a.reason).empty()
                 ? risk
                 : i18n::D("{reason}（{risk}）", {"reason", a.reason, "risk", risk});
  } else {
    effect = policy == protocol::kApprovalPolicyAlways || policy == protocol::kApprovalPolicyAuto
                 ? kEffectExec
                 : kEffectRead;
    reason = a.reason;
  }
  std::string detail = command + "\n" + i18n::D("（在 {dir} 下执行）", {"dir", dir});
  if (Error e = env.authorize(ctx, policy, effect, ApprovalKind(protocol::kApprovalKindExec),
                              i18n::D("执行命令"), detail, reason, "")) {
    return e;
  }

  // The clock starts later, in runOnce or in the pool, so time spent waiting for approval does not
  // count against the command.
  int64_t timeout = commandTimeout(a.timeout_seconds);
  std::string session(str::TrimSpace(a.session));
  if (!session.empty()) {
    if (!env.Shells) return i18n::E("当前环境不支持常驻 shell 会话");
    // The directory is not passed on: a persistent shell stays where its earlier commands left it.
    ShellPool::Ran ran = env.Shells->Run(ctx, session, command, env, Seconds(timeout));
    if (ran.err) return ToolOutput(ran.text, ran.err);
    return ran.text + "\n" +
           i18n::D("（常驻会话 {id}；下次传 session=\"{id}\" 继续用它）", {"id", ran.id});
  }
  return runOnce(ctx, command, dir, timeout, env);
}

}  // namespace

ToolOutput runCommand(const Context& ctx, std::string_view args, Env& env) {
  ExecArgs a;
  if (Error e = decodeArgs(args, a)) return e;
  std::string command(str::TrimSpace(a.command));
  if (command.empty()) return i18n::E("command 不能为空");
  ToolOutput out = runChecked(ctx, a, command, env);
  // Added to whatever runChecked returned, errors included, so a refused "head x" carries the note
  // as its text. Arguments that fail to decode and blank commands return earlier, without it.
  if (RE2::PartialMatch(command, partialSelection())) out.text += kPartialNote;
  return out;
}

// The pattern loop is the outer one, so the error names the first matching entry in list order,
// not the first in the command: "umount /mnt" is reported as "mount", since that entry comes
// earlier. The pattern is trimmed for display only.
Error checkDangerous(std::string_view command) {
  std::vector<std::string> spellings = commandSpellings(command);
  for (auto p : kForbidden) {
    for (const auto& t : spellings) {
      if (str::Contains(t, p)) {
        return i18n::E("命令包含被禁止的操作（{pattern}），已拒绝执行",
                       {"pattern", str::TrimSpace(p)});
      }
    }
  }
  return Error();
}

Tool execTool() {
  Tool t;
  t.Name = "run_command";
  t.Description =
      "Run a shell command and return its output. The command runs in the session workspace (the "
      "user's home directory when no workspace is set), directly on the user's machine. Commands "
      "that delete, escalate privileges or change system settings ask the user for confirmation "
      "first. When you need several steps in a row (cd somewhere and run, source a file and run), "
      "use the session parameter; otherwise every command gets a fresh shell and a previous cd "
      "has no effect.";
  // The default and the range told to the model here must agree with commandTimeout, which is what
  // enforces them.
  t.Schema = schema(
      {
          {"command", StringProp("The full command line")},
          {"cwd", StringProp("Directory to run in; omit to use the session workspace (or the "
                             "home directory if none is set)")},
          {"timeout_seconds", IntegerProp("Timeout in seconds, default 60, at most 600", 1, 600)},
          {"reason", StringProp("One sentence on why you are running this; shown to the user to "
                                "help them decide whether to allow it")},
          {"session",
           StringProp("Persistent shell session: pass \"new\" to open one, or the id returned "
                      "last time to keep using it. cd, export and source persist within a "
                      "session. Omit for a one-off command.")},
      },
      {"command"});
  t.Effect = kEffectExec;
  t.Handler = runCommand;
  return t;
}

Error RegisterExecTool(Registry& registry) { return registry.Register(execTool()); }

// --- child processes -------------------------------------------------------------------

ChildCommand shellCommand(const Context& ctx, std::string_view command) {
  ChildCommand c;
  c.Spec.program = "/bin/sh";
  c.Spec.args = {"-c", std::string(command)};
  prepareContext(c, ctx);
  return c;
}

// Assigns the whole environment, so anything added to c.Spec.env beforehand is lost. The git and
// ssh entries make a command that needs a password fail instead of waiting for input nobody can
// give.
void prepare(ChildCommand& c) {
  c.WaitDelay = kCommandWaitDelay;
  c.Spec.env = proc::ChildEnvironment(
      i18n::Locale(), {"GIT_TERMINAL_PROMPT=0", "GIT_SSH_COMMAND=ssh -oBatchMode=yes", "CI=1"});
}

// Appends to the environment, so it has to run after prepare. Without a scratch directory the
// inherited temporary settings stay as they are.
void setCommandTemp(const Env& env, ChildCommand& c) {
  if (env.ScratchDir.empty()) return;
  for (const char* name : {"NORVEL_TMPDIR=", "TMPDIR=", "TMP=", "TEMP="}) {
    c.Spec.env.push_back(name + env.ScratchDir);
  }
}

void prepareContext(ChildCommand& c, const Context& ctx) {
  prepare(c);
  c.Bound = ctx;
}

// The registration holds a reference to the Child, not to the StartedChild. Returning s moves only
// the pointer; the Child keeps its heap address and the reference stays good.
Result<StartedChild> startChild(const ChildCommand& c) {
  Result<std::unique_ptr<proc::Child>> child = proc::Child::Start(c.Spec);
  if (!child.ok()) return child.error();
  StartedChild s;
  s.child = std::move(child).value();
  if (c.Bound) s.cancel = cancelByProcessGroup(*c.Bound, *s.child);
  return s;
}

// The callback captures child by reference, so the child must outlive the registration.
Registration cancelByProcessGroup(const Context& ctx, proc::Child& child) {
  return ctx.OnDone([&child] { killProcessGroup(child); });
}

void killProcessGroup(proc::Child& child) { child.KillGroup(); }

// Out-of-range values are adjusted, not refused: 0 and -5 give 60, 601 gives 600.
int64_t commandTimeout(int64_t seconds) {
  if (seconds < 1) return 60;
  return seconds > 600 ? 600 : seconds;
}

// Once a larger unit is written the smaller ones follow even when zero: 3600 gives "1h0m0s", and
// 3661 gives "1h1m1s" (3661 / 3600 = 1, 61 / 60 = 1, 3661 % 60 = 1).
std::string formatSeconds(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + "s";
  std::string out;
  if (seconds >= 3600) out += std::to_string(seconds / 3600) + "h";
  out += std::to_string(seconds % 3600 / 60) + "m" + std::to_string(seconds % 60) + "s";
  return out;
}

}  // namespace norvel::tools

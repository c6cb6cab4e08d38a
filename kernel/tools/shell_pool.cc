/*
 * Runs commands in long-lived shells and hands back their output. ShellPool::Run finds or starts a
 * shell, then shellSession::run writes the command with a trailing printf of the marker while a
 * reader thread collects output until that marker shows up. An error from run, such as a timeout,
 * makes Run drop and close the shell; a nonzero exit status is reported in the text and the shell
 * stays. The pool's lock guards the map and the clock, each shell's own lock covers one command,
 * and close() runs without the pool's lock because it waits.
 */
#include "tools/shell_pool.h"

#include <sys/random.h>

#include <cerrno>

#include "base/fs.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/sync.h"
#include "i18n/i18n.h"
#include "tools/exec.h"
#include "tools/output.h"

namespace norvel::tools {

namespace {

using Scrub = std::function<std::string(std::string_view, bool)>;

struct shellResult {
  std::string text;  // the preview of the output
  std::string code;  // what followed the end marker
  Error err;         // why reading stopped before the marker
};

// Reads the shell's output up to the end marker. Output goes into the capped
// buffer as it arrives, keeping back only a tail that may be the start of
// the marker, so a line that never ends cannot grow without bound.
shellResult readUntilMarker(const Context& ctx, proc::Child& child, const std::string& marker,
                            const OutputSaver& saver, const Scrub& scrub) {
  OutputBuffer buf;
  buf.Complete = true;
  std::string pending;
  bool atMarker = false;
  // Scrubbing comes before the preview, so OutputPreview and the saver it is given see just the
  // scrubbed text.
  auto finish = [&](std::string code, Error err) {
    std::string text = scrub(buf.String(), buf.Complete);
    return shellResult{OutputPreview(ctx, text, kCommandPreviewBytes, buf.Complete, saver),
                       std::move(code), std::move(err)};
  };
  auto codeAfterMarker = [&](size_t end) {
    return std::string(str::TrimSpace(std::string_view(pending).substr(
        marker.size(), end - marker.size())));
  };
  char chunk[32768];
  for (;;) {
    Result<size_t> r = child.Read(proc::Child::kStdout, chunk, sizeof chunk);
    if (!r.ok() || *r == 0) {
      if (atMarker) return finish(codeAfterMarker(pending.size()), Error());
      buf.Write(pending);
      return finish("", r.ok() ? Error::New("EOF") : r.error());
    }
    pending.append(chunk, *r);
    if (!atMarker) {
      size_t at = pending.find(marker);
      if (at == std::string::npos) {
        // A marker may be split between two reads, so its length less one byte stays back. The
        // marker is 32 characters: with 100 bytes pending and no match, 69 go to the buffer and 31
        // wait for the next chunk.
        size_t keep = marker.size() - 1;
        if (pending.size() > keep) {
          buf.Write(std::string_view(pending).substr(0, pending.size() - keep));
          pending.erase(0, pending.size() - keep);
        }
        continue;
      }
      buf.Write(std::string_view(pending).substr(0, at));
      pending.erase(0, at);
      atMarker = true;
    }
    size_t nl = pending.find('\n', marker.size());
    if (nl == std::string::npos) {
      // Only the status follows the marker; never wait on more than a line.
      if (pending.size() < marker.size() + 4096) continue;
      nl = pending.size();
    }
    return finish(codeAfterMarker(nl), Error());
  }
}

}  // namespace

// --- one shell ---------------------------------------------------------------------------

shellSession::~shellSession() {
  // cmd is null when the start failed. Waking the child lets a reader blocked on it finish; the
  // reader must be joined before cmd is destroyed, because it holds a bare pointer to the child.
  if (cmd) cmd->Wake();
  MutexLock g(mu);
  if (reader.Joinable()) reader.Join();
}

std::pair<std::string, Error> shellSession::run(const Context& ctx, const std::string& command,
                                                Duration timeout, const OutputSaver& saver,
                                                const Scrub& scrub) {
  // A call that timed out returns without its reader. Joining that one first keeps two threads
  // from reading the same child.
  if (reader.Joinable()) reader.Join();
  // Shared with the reader, which may outlast this call after a timeout. One slot is enough for
  // its single push, so it never needs a taker.
  auto results = std::make_shared<BoundedQueue<shellResult>>(1);
  proc::Child* child = cmd.get();
  std::string marker = sentinel;
  // The reader starts before the command is written, so that a shell busy
  // printing never waits for a writer that waits for it.
  reader = Spawn("shell-reader", [ctx, child, marker, saver, scrub, results] {
    results->TryPush(readUntilMarker(ctx, *child, marker, saver, scrub));
  });
  auto [tctx, cancel] = WithTimeout(ctx, timeout);
  // The newline after the command ends it even when its last line is a comment, and the one printf
  // prints first puts the marker on a line of its own when the output lacks a final newline.
  std::string line = command + "\nprintf '\\n" + sentinel + " %s\\n' \"$?\"\n";
  // A write that failed because the time ran out is not reported here; Pop below then sees the
  // same expired context and the message is chosen there.
  if (Error e = child->Write(tctx, line); e && !tctx.Done()) {
    cancel();
    return {"", Error::Wrap(i18n::D("常驻会话已经结束") + ": ", e)};
  }
  std::optional<shellResult> r = results->Pop(tctx);
  cancel();
  if (!r) {
    if (ctx.Done()) return {"", ctx.Err()};
    int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return {"", i18n::E("命令超过 {timeout} 未结束，已终止整个常驻会话",
                        {"timeout", formatSeconds(seconds)})};
  }
  reader.Join();
  std::string text = std::move(r->text);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Text printed before the shell ended is still returned as a result; the code is empty then and
  // no status is added. The error is kept for a shell that ended without output.
  if (!r->err || !text.empty()) {
    if (r->code.empty() || r->code == "0") {
      return {text.empty() ? i18n::D("（命令执行完成，无输出）") : text, Error()};
    }
    if (!text.empty()) return {text + "\n" + i18n::D("（退出码 {code}）", {"code", r->code}), Error()};
    return {i18n::D("（无输出，退出码 {code}）", {"code", r->code}), Error()};
  }
  return {"", Error::Wrap(i18n::D("常驻会话已经结束") + ": ", r->err)};
}

void shellSession::close() {
  // Ending the group and waking the reader first lets a running command
  // return, so its lock can be taken.
  cmd->CloseStdin();
  killProcessGroup(*cmd);
  cmd->Wake();
  MutexLock g(mu);
  if (reader.Joinable()) reader.Join();
  cmd->Wait();
}

Result<std::shared_ptr<shellSession>> startShellSession(const Env& env, TimePoint now) {
  unsigned char bytes[8];
  ssize_t got;
  while ((got = ::getrandom(bytes, sizeof bytes, 0)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    Error cause = fs::SysError("getrandom", "", got < 0 ? errno : EIO);
    return Error::Wrap(i18n::D("生成会话标记失败") + ": ", cause);
  }
  std::string raw(reinterpret_cast<const char*>(bytes), sizeof bytes);
  auto sh = std::make_shared<shellSession>();
  sh->sentinel = "__NORVEL_DONE_" + ids::Hex(raw) + "__";
  sh->id = "sh_" + ids::Hex(raw.substr(0, 4));

  ChildCommand c;
  c.Spec.program = "/bin/sh";
  prepare(c);
  c.Spec.dir = env.Base();
  setCommandTemp(env, c);
  c.Spec.pipeStdin = true;
  c.Spec.mergeStderr = true;
  Result<std::unique_ptr<proc::Child>> child = proc::Child::Start(c.Spec);
  if (!child.ok()) return Error::Wrap(i18n::D("建立常驻会话失败") + ": ", child.error());
  sh->cmd = std::move(child).value();
  sh->lastUsed = now.time_since_epoch().count();
  return sh;
}

// --- the pool ------------------------------------------------------------------------------

ShellPool::ShellPool() : clock([] { return Clock::now(); }) {}

ShellPool::~ShellPool() {
  Close();
  closers.Wait();
}

ShellPool::Ran ShellPool::Run(const Context& ctx, const std::string& id, const std::string& command,
                              const Env& env, Duration timeout) {
  Result<std::shared_ptr<shellSession>> acquired = acquire(id, env);
  if (!acquired.ok()) return {"", "", acquired.error()};
  std::shared_ptr<shellSession> sh = std::move(acquired).value();
  TimePoint now;
  {
    MutexLock g(mu);
    now = clock();
  }
  std::pair<std::string, Error> out;
  {
    MutexLock g(sh->mu);
    sh->lastUsed = now.time_since_epoch().count();
    out = sh->run(ctx, command, timeout, env.SaveOutput, env.commandRedactor());
  }
  // Uses the shell's own id, since the caller's may be "new" or empty.
  if (out.second) drop(sh->id);
  return {std::move(out.first), sh->id, std::move(out.second)};
}

Result<std::shared_ptr<shellSession>> ShellPool::acquire(const std::string& id, const Env& env) {
  MutexLock g(mu);
  // Idle shells go first, so they do not count against the limit. The lock stays held while a
  // shell starts, which keeps two callers from both taking the last place.
  reapLocked();
  if (id.empty() || id == "new") {
    if (sessions.size() >= kMaxShells) {
      return i18n::E("常驻会话已达上限 {max} 个，先用现有的", {"max", kMaxShells});
    }
    NORVEL_ASSIGN_OR_RETURN(std::shared_ptr<shellSession> sh, startShellSession(env, clock()));
    sessions[sh->id] = sh;
    return sh;
  }
  auto it = sessions.find(id);
  if (it == sessions.end()) {
    return i18n::E("常驻会话 {id} 不存在或已结束，传 session=\"new\" 开一个新的", {"id", id});
  }
  return it->second;
}

void ShellPool::reapLocked() {
  Clock::rep now = clock().time_since_epoch().count();
  Clock::rep idle = kShellIdle.count();
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (now - it->second->lastUsed.load() > idle) {
      std::shared_ptr<shellSession> sh = it->second;
      it = sessions.erase(it);
      // close() waits for the shell to end, so it runs in its own task and the caller keeps the
      // lock only briefly. The captured pointer keeps the session alive after the erase.
      closers.Spawn("shell-reap", [sh] { sh->close(); });
    } else {
      ++it;
    }
  }
}

// Whoever takes a shell out of the map closes it; when the id is gone already, another call has
// done so and nothing is left to do.
void ShellPool::drop(const std::string& id) {
  std::shared_ptr<shellSession> sh;
  {
    MutexLock g(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    sh = it->second;
    sessions.erase(it);
  }
  sh->close();
}

void ShellPool::Close() {
  std::map<std::string, std::shared_ptr<shellSession>> all;
  std::vector<pid_t> groups;
  {
    MutexLock g(mu);
    all.swap(sessions);
    groups.swap(leftovers);
  }
  for (auto& [id, sh] : all) sh->close();
  for (pid_t pgid : groups) proc::KillGroupIfAlive(pgid);
}

void ShellPool::Track(pid_t pgid) {
  MutexLock g(mu);
  // Rebuilt on each call: groups without members fall out and pgid is not listed twice. With 10
  // and 20 stored and 10 empty by now, Track(20) leaves just 20.
  std::vector<pid_t> kept;
  for (pid_t p : leftovers) {
    if (p != pgid && proc::GroupHasMembers(p)) kept.push_back(p);
  }
  kept.push_back(pgid);
  leftovers.swap(kept);
}

size_t ShellPool::Len() {
  MutexLock g(mu);
  return sessions.size();
}

void ShellPool::SetClock(std::function<TimePoint()> now) {
  MutexLock g(mu);
  clock = std::move(now);
}

}  // namespace norvel::tools

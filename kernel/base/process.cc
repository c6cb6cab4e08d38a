/*
 * Spawns children with their standard streams on pipes or /dev/null and carries each one from
 * start to reaping. Start wires the descriptors; Write, Read and Drain then poll a pipe together
 * with eventfds, so that Wake can end their waiting. The exit is watched through exitFd_, and only
 * Wait reaps, under mu_. Until then the child's id stays reserved and KillGroup signals its group
 * directly; afterwards /proc is searched for live members first. The environment helpers filter
 * what children inherit and wipe withheld values from this process's initial block.
 */
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/fs.h"
#include "base/strings.h"

extern char** environ;

namespace norvel::proc {

namespace {

constexpr std::string_view kWithheld[] = {"NORVEL_LLM_KEY", "NORVEL_MASTER_KEY"};

std::string_view nameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold spaces and parentheses: fields[0] is field 3 (the state).
bool statFields(const std::string& path, std::vector<std::string>* fields) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string_view text(buf, n);
  // The last parenthesis ends the name: "7 (a) b) S 1" leaves "S 1", so the state comes first.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  *fields = str::Fields(text.substr(close + 1));
  return true;
}

// [start, end) of the environment block the process started with.
bool initialEnvBlock(uintptr_t* start, uintptr_t* end) {
  std::vector<std::string> f;
  // env_start and env_end are fields 50 and 51.
  if (!statFields("/proc/self/stat", &f) || f.size() < 49) return false;
  // The list starts at field 3, so a field's index is its number minus 3: 50 is at 47 and 51 at
  // 48. An empty or reversed range, such as two zeros, is refused below.
  auto s = str::ParseUint(f[47]);
  auto e = str::ParseUint(f[48]);
  if (!s || !e || *s >= *e) return false;
  *start = static_cast<uintptr_t>(*s);
  *end = static_cast<uintptr_t>(*e);
  return true;
}

// Keeps the last entry of each name, in the order of those last entries.
std::vector<std::string> lastOfEachName(const std::vector<std::string>& env) {
  // The views and pointers here refer into env, which must stay unchanged until the copies are
  // made. For A=1, B=2, A=3 the backward walk keeps A=3 and B=2, and the second reversal returns
  // B=2, A=3.
  std::set<std::string_view> seen;
  std::vector<const std::string*> keep;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(nameOf(*it)).second) keep.push_back(&*it);
  }
  std::vector<std::string> out;
  out.reserve(keep.size());
  for (auto it = keep.rbegin(); it != keep.rend(); ++it) out.push_back(**it);
  return out;
}

// Adds one to an eventfd's counter, which makes it readable. Failures other than EINTR are
// ignored: a full counter is already readable.
void signalFd(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Hang-up and error count as readable, so that the following read meets the end or the error
// instead of poll reporting it over and over.
bool readable(const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

// write(2) with SIGPIPE held back on this thread: a closed pipe answers
// EPIPE, and the signal it raised is taken off the thread again.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was already pending belongs to someone else and must stay, so the signal is
  // taken off below only when this write raised it.
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, p, n);
  int err = errno;
  if (w < 0 && err == EPIPE && !wasPending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Callers examine errno after a failed write, and the signal calls above may have changed it.
  errno = err;
  return w;
}

Status statusOf(int raw) {
  Status s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

}  // namespace

bool Withheld(std::string_view name) {
  for (auto w : kWithheld) {
    if (str::EqualFoldASCII(name, w)) return true;
  }
  return false;
}

std::vector<std::string> ChildEnvironment(std::string_view locale,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view entry(*e);
    if (Withheld(nameOf(entry))) continue;
    env.emplace_back(entry);
  }
  // Order decides which value wins, since Start keeps the last entry of a name: this one overrides
  // an inherited NORVEL_LOCALE, and extra overrides both.
  env.push_back("NORVEL_LOCALE=" + std::string(locale));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

void HideInitialSecrets() {
  static std::once_flag once;
  std::call_once(once, [] {
    uintptr_t start = 0, end = 0;
    if (!initialEnvBlock(&start, &end)) return;
    for (char** e = environ; e != nullptr && *e != nullptr; e++) {
      char* entry = *e;
      auto at = reinterpret_cast<uintptr_t>(entry);
      // Entries outside the block were put there by later changes to the environment; they are not
      // part of the initial block, so they are left alone.
      if (at < start || at >= end) continue;
      char* eq = std::strchr(entry, '=');
      if (eq == nullptr || !Withheld(std::string_view(entry, eq - entry))) continue;
      char* copy = ::strdup(entry);
      if (copy == nullptr) continue;
      *e = copy;  // getenv answers from the copy from now on
      // Wiped only after the entry points to the copy, so a lookup does not find the blanked
      // value. Pointers that getenv returned earlier still lead into the block and read as empty
      // from here on. The copy is never freed, as environ keeps using it.
      std::memset(eq + 1, 0, std::strlen(eq + 1));
    }
  });
}

// --- Child -------------------------------------------------------------------------

Result<std::unique_ptr<Child>> Child::Start(const Spec& spec) {
  HideInitialSecrets();
  std::unique_ptr<Child> c(new Child());
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      for (int i = 0; i < 2; i++) {
        if (p[i] >= 0) ::close(p[i]);
      }
    }
  };
  // The code is passed by value because the close calls in closeAll may overwrite errno.
  auto sysFail = [&](const char* op, int code) -> Error {
    closeAll();
    std::string where = spec.program;
    if (!spec.dir.empty()) where += " in " + spec.dir;
    return Error::New(std::string(op) + " " + where + ": " + fs::ErrnoText(code));
  };
  if (::pipe2(out, O_CLOEXEC) != 0) return sysFail("pipe", errno);
  if (!spec.mergeStderr && ::pipe2(err, O_CLOEXEC) != 0) return sysFail("pipe", errno);
  if (spec.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) return sysFail("pipe", errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.pipeStdin) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, spec.mergeStderr ? out[1] : err[1], 2);
  // File actions run in the order they were added. This one must follow the dup2 calls, whose
  // source descriptors it closes; the copies on 0 to 2 stay open across exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The directory changes before exec, so a relative program path with a slash is resolved there:
  // "bin/tool" with dir "/work" starts "/work/bin/tool".
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid; KillGroup depends on that when it
  // signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A child would otherwise inherit the calling thread's blocked signals and this process's
  // ignored ones across exec.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> env = lastOfEachName(spec.env);
  // These arrays borrow their strings from spec and env, which both outlive the spawn call. Each
  // needs the closing null pointer.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  bool searchPath = spec.program.find('/') == std::string::npos;
  int rc = searchPath
               ? posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data())
               : posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The spawn functions return the error number instead of setting errno.
  if (rc != 0) return sysFail("start", rc);

  c->pid_ = pid;
  c->stdin_ = in[1];
  c->out_[0] = out[0];
  c->out_[1] = err[0];
  // The child has its own copies of these ends. If the parent kept a write end of an output pipe
  // open, that stream would never reach its end.
  for (int fd : {in[0], out[1], err[1]}) {
    if (fd >= 0) ::close(fd);
  }
  // Non-blocking, so that Write can pass on what fits and wait for room in poll, where it can be
  // interrupted. The child's read end is not affected.
  if (c->stdin_ >= 0) ::fcntl(c->stdin_, F_SETFL, ::fcntl(c->stdin_, F_GETFL) | O_NONBLOCK);
  c->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  c->stdinWake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The child has not been reaped yet, so pid cannot have passed to another process. The
  // descriptor turns readable at the exit, which lets poll watch it beside the pipes.
  c->exitFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (c->exitFd_ < 0) {
    // Kernels without pidfds: a task waits for the exit without reaping.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c->exitFd_ = fd;
    c->waiter_ = Spawn("child-exit", [pid, fd] {
      siginfo_t info;
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      signalFd(fd);
    });
  }
  return c;
}

Child::~Child() {
  // A failed Start has closed its descriptors itself, so nothing is left to do.
  if (pid_ < 0) return;  // never started
  bool reaped;
  {
    MutexLock g(mu_);
    reaped = reaped_;
  }
  if (!reaped) KillGroup();
  Wake();
  CloseStdin();
  Wait();
  // The waiter signals exitFd_, so it must finish before that descriptor is closed and its number
  // can be reused.
  if (waiter_.Joinable()) waiter_.Join();
  for (int* fd : {&out_[0], &out_[1], &exitFd_, &wake_, &stdinWake_}) closeFd(*fd);
}

void Child::closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error Child::Write(const Context& ctx, std::string_view data) {
  MutexLock g(writeMu_);
  if (stdin_ < 0 || stdinClosing_ || woken_) return Error::New("write to a closed standard input");
  if (ctx.Done()) return ctx.Err();
  // What fits goes at once; only the rest waits for room.
  size_t done = 0;
  ssize_t first = writeNoSigpipe(stdin_, data.data(), data.size());
  if (first < 0 && errno != EINTR && errno != EAGAIN) return fs::SysError("write", "stdin", errno);
  if (first > 0) done = static_cast<size_t>(first);
  if (done == data.size()) return Error();
  uint64_t drop;
  while (::read(stdinWake_, &drop, sizeof drop) > 0) {
  }
  int wakeFd = stdinWake_;
  Registration reg = ctx.OnDone([wakeFd] { signalFd(wakeFd); });
  while (done < data.size()) {
    pollfd p[3] = {{stdin_, POLLOUT, 0}, {stdinWake_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return fs::SysError("poll", "stdin", errno);
    }
    if (readable(p[2]) || stdinClosing_) return Error::New("write to a closed standard input");
    if (readable(p[1])) {
      if (Error e = ctx.Err()) return e;
      continue;
    }
    ssize_t w = writeNoSigpipe(stdin_, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fs::SysError("write", "stdin", errno);
    }
    done += static_cast<size_t>(w);
  }
  return Error();
}

void Child::CloseStdin() {
  stdinClosing_ = true;
  if (stdinWake_ >= 0) signalFd(stdinWake_);
  // Closing under writeMu_ keeps the descriptor, whose number could be reused at once, from
  // disappearing under a running Write.
  MutexLock g(writeMu_);
  closeFd(stdin_);
}

Result<size_t> Child::Read(Stream s, char* buf, size_t n) {
  int fd = out_[s];
  if (fd < 0) return size_t{0};
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fs::SysError("poll", "output", errno);
    }
    // Checked before the stream, so after Wake the answer is 0 even if output is still in the
    // pipe.
    if (readable(p[1])) return size_t{0};
    ssize_t r = ::read(fd, buf, n);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fs::SysError("read", "output", errno);
    }
    return static_cast<size_t>(r);
  }
}

void Child::Wake() {
  woken_ = true;
  // This eventfd is never read back, so it stays readable and also ends waits that begin later.
  if (wake_ >= 0) signalFd(wake_);
}

void Child::KillGroup() {
  {
    // Wait reaps under the same mutex, so the child cannot be reaped between this check and the
    // kill.
    MutexLock g(mu_);
    if (!reaped_) {
      // The unreaped child holds its id, so the group cannot be another's.
      if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
      return;
    }
  }
  KillGroupIfAlive(pid_);
}

bool Child::waitExit(int timeoutMs) {
  for (;;) {
    pollfd p = {exitFd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool Child::WaitFor(Duration d) {
  {
    MutexLock g(mu_);
    if (reaped_) return true;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return waitExit(ms < 0 ? 0 : static_cast<int>(ms));
}

Child::Drained Child::Drain(const std::function<void(Stream, std::string_view)>& sink,
                            Duration delay) {
  Drained d;
  bool exited = false;
  TimePoint exitAt{};
  char buf[65536];
  while (out_[kStdout] >= 0 || out_[kStderr] >= 0) {
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exitAt + delay -
                                                                        Clock::now());
      if (left.count() <= 0) {
        d.cutShort = true;
        break;
      }
      // The count is rounded down to whole milliseconds, so one is added to keep poll from
      // returning just before the deadline: 150.4 ms left gives a timeout of 151.
      timeout = static_cast<int>(left.count()) + 1;
    }
    pollfd p[4] = {{out_[kStdout], POLLIN, 0},
                   {out_[kStderr], POLLIN, 0},
                   {wake_, POLLIN, 0},
                   {exited ? -1 : exitFd_, POLLIN, 0}};
    if (::poll(p, 4, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (readable(p[2])) {
      d.cutShort = true;
      break;
    }
    if (!exited && readable(p[3])) {
      exited = true;
      exitAt = Clock::now();
    }
    // The stream values 0 and 1 double as indexes into p, so its first two entries must stay in
    // this order.
    for (int s : {kStdout, kStderr}) {
      if (out_[s] < 0 || !readable(p[s])) continue;
      ssize_t r = ::read(out_[s], buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        closeFd(out_[s]);
        continue;
      }
      sink(static_cast<Stream>(s), std::string_view(buf, static_cast<size_t>(r)));
    }
  }
  // A descendant still writing gets EPIPE from now on.
  closeFd(out_[kStdout]);
  closeFd(out_[kStderr]);
  // After Wake the child may still be running, and this waits until it exits; a caller who wants
  // Drain to return soon must also kill it.
  d.status = Wait();
  return d;
}

Status Child::Wait() {
  {
    MutexLock g(mu_);
    if (reaped_ || pid_ < 0) return status_;
  }
  // Waits without mu_, so KillGroup can get in while the child runs. Another task may reap it
  // meanwhile, hence the second check of reaped_ under the lock.
  waitExit(-1);
  MutexLock g(mu_);
  if (!reaped_) {
    int raw = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
    }
    // If waitpid fails, the status stays empty: not exited, signal 0, and Code() gives -1.
    status_ = r == pid_ ? statusOf(raw) : Status{};
    reaped_ = true;
  }
  return status_;
}

// --- groups ------------------------------------------------------------------------

bool GroupAlive(pid_t pgid) {
  if (pgid <= 0) return false;
  DIR* d = ::opendir("/proc");
  // Without /proc this coarser test stands in, which counts zombies too.
  if (d == nullptr) return GroupHasMembers(pgid);
  std::string session = std::to_string(::getsid(0));
  std::string group = std::to_string(pgid);
  bool alive = false;
  std::vector<std::string> f;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    // A process may end between the directory listing and this read; it is then skipped.
    if (!statFields(std::string("/proc/") + e->d_name + "/stat", &f) || f.size() < 4) continue;
    // state, ppid, pgrp, session
    if (f[2] == group && f[3] == session && f[0] != "Z" && f[0] != "X") {
      alive = true;
      break;
    }
  }
  ::closedir(d);
  return alive;
}

// Signal 0 only tests and delivers nothing. A pgid of 0 is refused because kill would take it as
// the caller's own group.
bool GroupHasMembers(pid_t pgid) { return pgid > 0 && ::kill(-pgid, 0) == 0; }

void KillGroupIfAlive(pid_t pgid) {
  if (GroupAlive(pgid)) ::kill(-pgid, SIGKILL);
}

}  // namespace norvel::proc

#include "codemode/worker.h"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/timer.h"
#include "codemode/worker_protocol.h"

extern char** environ;

namespace norvel::codemode {

namespace {

// How long a worker may take to load the engine and say it is ready.
constexpr auto kReadyWait = std::chrono::seconds(30);
// What a worker that failed wrote on standard error, at most.
constexpr size_t kMaxDiagnostic = 4096;

// The file of the object this code is linked into: the kernel library, or
// the program it is built into.
std::string codeObject() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&codeObject), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    std::error_code ec;
    auto p = std::filesystem::absolute(map->l_name, ec);
    if (!ec) return p.string();
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

Mutex& programMu() {
  static Mutex* mu = new Mutex();
  return *mu;
}
std::string& programOverride() {
  static std::string* p = new std::string();
  return *p;
}

// The environment a worker gets: nothing of ours but the engine's own
// options and the sanitizers' (for the builds that have them).
std::vector<std::string> workerEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (str::HasPrefix(name, "JSC_") || str::HasSuffix(name, "SAN_OPTIONS")) env.emplace_back(entry);
  }
  return env;
}

// The main thread's user and system time from /proc/<pid>/task/<pid>/stat.
Duration threadCPU(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return Duration::zero();
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string_view text(buf, n);
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Duration::zero();
  // After the name: state is field 3, utime 14 and stime 15.
  auto fields = str::Fields(text.substr(close + 1));
  if (fields.size() < 13) return Duration::zero();
  auto user = str::ParseUint(fields[11]);
  auto sys = str::ParseUint(fields[12]);
  if (!user || !sys) return Duration::zero();
  static const long tick = sysconf(_SC_CLK_TCK);
  auto ticks = static_cast<int64_t>(*user + *sys);
  return std::chrono::duration_cast<Duration>(std::chrono::microseconds(ticks * 1000000 / tick));
}

}  // namespace

std::string WorkerProgram() {
  {
    MutexLock g(programMu());
    if (!programOverride().empty()) return programOverride();
  }
  static const std::string beside = path::Join(path::Dir(codeObject()), std::string(kWorkerProgram));
  return beside;
}

void SetWorkerProgram(std::string path) {
  MutexLock g(programMu());
  programOverride() = std::move(path);
}

// --- one worker -------------------------------------------------------------------------

Result<size_t> Worker::Output::Read(char* buf, size_t n) {
  return child->Read(proc::Child::kStdout, buf, n);
}

Result<std::unique_ptr<Worker>> Worker::Start(const std::string& program, Duration wait,
                                              const Context& ctx) {
  proc::Spec spec;
  spec.program = program;
  // The parent's id, against the race of a parent that ends before the
  // worker has asked to die with it.
  spec.args = {std::to_string(::getpid())};
  spec.dir = "/";
  spec.env = workerEnvironment();
  spec.pipeStdin = true;
  auto child = proc::Child::Start(spec);
  if (!child.ok()) return child.error();
  std::unique_ptr<Worker> w(new Worker());
  w->program_ = program;
  w->child_ = std::move(*child);
  w->output_.child = w->child_.get();
  w->lines_ = std::make_unique<io::LineScanner>(w->output_, 4096, kMaxWorkerLine);

  // A worker that neither gets ready nor ends is ended.
  Timer late;
  std::atomic<bool> tooLate{false};
  proc::Child* c = w->child_.get();
  late.Start(wait, [c, &tooLate] {
    tooLate = true;
    c->KillGroup();
  });
  Registration gone = ctx.OnDone([c] { c->KillGroup(); });
  auto line = w->ReadLine();
  late.Stop();
  gone.Stop();
  if (line.ok() && *line) {
    WorkerRecord r;
    if (!json::Unmarshal(**line, r) && r.type == "ready") return w;
  }
  // One that closed its output is going by itself: its own status tells
  // more than the kill would.
  if (tooLate || ctx.Done() || !w->child_->WaitFor(std::chrono::seconds(5))) w->child_->KillGroup();
  proc::Status st = w->child_->Wait();
  std::string said;
  char buf[1024];
  while (said.size() < kMaxDiagnostic) {
    auto got = w->child_->Read(proc::Child::kStderr, buf, sizeof buf);
    if (!got.ok() || *got == 0) break;
    said.append(buf, *got);
  }
  said = std::string(str::TrimSpace(said));
  std::string why;
  if (tooLate) {
    why = "it did not get ready within " + std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + "s";
  } else if (!line.ok()) {
    why = line.error().Message();
  } else if (st.exited) {
    why = "it exited with status " + std::to_string(st.code);
  } else {
    why = "it ended with signal " + std::to_string(st.signal);
  }
  if (!said.empty()) why += ": " + said;
  return Error::New(program + ": " + why);
}

Worker::~Worker() {
  if (child_) {
    child_->KillGroup();
    child_->Wait();
  }
}

Error Worker::Send(const Context& ctx, std::string_view lines) { return child_->Write(ctx, lines); }

Result<std::optional<std::string>> Worker::ReadLine() {
  if (lines_->Scan()) return std::optional<std::string>(std::string(lines_->Line()));
  if (lines_->Err()) return lines_->Err();
  return std::optional<std::string>();
}

void Worker::End(Duration grace) {
  if (Exited()) return;
  // The group's leader is not reaped yet, so the group is still its own.
  ::kill(-child_->Pid(), SIGTERM);
  if (!child_->WaitFor(grace)) child_->KillGroup();
}

bool Worker::Exited() { return child_->WaitFor(Duration::zero()); }

proc::Status Worker::Wait() { return child_->Wait(); }

Duration Worker::CPU() const { return threadCPU(child_->Pid()); }

// --- the pool ---------------------------------------------------------------------------

struct WorkerPool::Waiter {
  std::optional<Result<std::unique_ptr<Worker>>> got;
};

std::shared_ptr<WorkerPool> WorkerPool::Shared() {
  static Mutex* mu = new Mutex();
  static auto* current = new std::weak_ptr<WorkerPool>();
  MutexLock g(*mu);
  if (auto p = current->lock()) return p;
  std::shared_ptr<WorkerPool> p(new WorkerPool());
  *current = p;
  return p;
}

WorkerPool::WorkerPool() {
  auto [life, end] = WithCancel(Context::Background());
  life_ = life;
  end_ = end;
  thread_ = Spawn("codemode-pool", [this] { loop(); });
}

WorkerPool::~WorkerPool() {
  {
    MutexLock g(mu_);
    stopping_ = true;
    cv_.NotifyAll();
  }
  end_();
  thread_.Join();
  MutexLock g(mu_);
  ready_.reset();
}

void WorkerPool::loop() {
  MutexLock g(mu_);
  for (;;) {
    while (!stopping_ && waiters_.empty() && (ready_ || failed_)) cv_.Wait(mu_);
    if (stopping_) return;
    std::string program = WorkerProgram();
    g.Unlock();
    auto w = Worker::Start(program, kReadyWait, life_);
    g.Lock();
    // Started as another program than is meant now: start again.
    if (program != WorkerProgram()) continue;
    if (!waiters_.empty()) {
      waiters_.front()->got = std::move(w);
      waiters_.pop_front();
      cv_.NotifyAll();
    } else if (w.ok()) {
      ready_ = std::move(*w);
    } else {
      failed_ = true;
    }
  }
}

Result<std::unique_ptr<Worker>> WorkerPool::Take(const Context& ctx) {
  // Registered before the lock: on an ended ctx it runs at once.
  Registration reg = ctx.OnDone([this] {
    MutexLock g(mu_);
    cv_.NotifyAll();
  });
  MutexLock g(mu_);
  failed_ = false;
  // One that was started ahead, unless it has gone meanwhile or is of a
  // program no longer meant.
  if (ready_) {
    std::unique_ptr<Worker> w = std::move(ready_);
    cv_.NotifyAll();  // the next one starts now
    if (!w->Exited() && w->Program() == WorkerProgram()) return w;
    g.Unlock();
    w.reset();
    g.Lock();
  }
  auto me = std::make_shared<Waiter>();
  waiters_.push_back(me);
  cv_.NotifyAll();
  while (!me->got && !ctx.Done()) cv_.Wait(mu_);
  if (!me->got) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == me) {
        waiters_.erase(it);
        break;
      }
    }
    return ctx.Err();
  }
  return std::move(*me->got);
}

}  // namespace norvel::codemode

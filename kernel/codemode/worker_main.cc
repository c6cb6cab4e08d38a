// norvel-code-worker: runs one script for the kernel that started it, on
// the line protocol of codemode/worker_protocol.h over its standard input
// and output. It holds nothing of the kernel's (its environment is empty,
// it has no descriptor but its three streams and its own memory figures,
// and no capability, even when started as root), cannot be read or traced
// by other programs, dies with the kernel's thread
// that started it, and runs with an address-space limit, so that no
// allocation of the script takes it past its memory. Before the script
// runs it locks itself down (codemode/sandbox.h). It ends itself when the
// script has used its time, and is ended by the kernel whenever a run must
// stop for another reason.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/json.h"
#include "codemode/sandbox.h"
#include "codemode/script.h"
#include "codemode/worker_protocol.h"
#include "base/sanitized.h"
#include "i18n/i18n.h"


namespace {

// Set once the memory limit is in force: from then on an allocation the
// limit refuses ends the run.
std::atomic<bool> gLimited{false};
size_t gLimit = 0;
size_t gPage = 4096;
// /proc/self/statm, opened before files are refused.
int gStatm = -1;
// A crash this close to the limit is taken for an allocation it refused
// where the engine cannot be told (a thread's stack, a C library block).
constexpr size_t kNearLimit = size_t(64) << 20;
constexpr int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGTRAP};
struct sigaction gBefore[NSIG];

[[noreturn]] void outOfMemory() { ::_exit(norvel::codemode::kWorkerOutOfMemory); }

// The size of this process's address space; only system calls, so that a
// signal handler may ask.
size_t addressSpace() {
  char buf[64];
  if (gStatm < 0) gStatm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (gStatm < 0) return 0;
  ssize_t n = ::pread(gStatm, buf, sizeof buf - 1, 0);
  size_t pages = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) pages = pages * 10 + (buf[i] - '0');
  return pages * gPage;
}

void crashed(int sig, siginfo_t* info, void* uc) {
  if (gLimited.load() && addressSpace() + kNearLimit >= gLimit) outOfMemory();
  // Otherwise the crash goes on as it would have.
  const struct sigaction& before = gBefore[sig];
  if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
    before.sa_sigaction(sig, info, uc);
    return;
  }
  if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler != nullptr) {
    before.sa_handler(sig);
    return;
  }
  ::signal(sig, SIG_DFL);
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

// The script may add this much to what the interpreter holds now.
void limitMemory(size_t bytes) {
#ifndef NORVEL_SANITIZED
  if (bytes == 0) return;
  gPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  rlimit r{};
  r.rlim_cur = r.rlim_max = addressSpace() + bytes;
  // Without capabilities a hard limit can only come down.
  rlimit before{};
  if (::getrlimit(RLIMIT_AS, &before) == 0 && before.rlim_max != RLIM_INFINITY &&
      before.rlim_max < r.rlim_max) {
    r.rlim_cur = r.rlim_max = before.rlim_max;
  }
  if (::setrlimit(RLIMIT_AS, &r) != 0) return;
  gLimit = r.rlim_cur;
  // After the engine's own handlers, which this one passes on to.
  for (int sig : kCrashSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = crashed;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &gBefore[sig]);
  }
  gLimited = true;
#else
  // The sanitizers reserve more address space than any limit allows.
  (void)bytes;
#endif
}

norvel::codemode::WorkerRecord lockedOut(const norvel::Error& e) {
  norvel::codemode::WorkerRecord r;
  r.type = "done";
  r.error = norvel::i18n::D("脚本无法执行") + ": " + e.Message();
  return r;
}

}  // namespace

#ifndef NORVEL_SANITIZED
// The engine maps its heap itself; a mapping the limit refuses ends the run
// here, whichever thread asked, rather than in whatever the engine would
// make of the failure.
extern "C" void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  long r = ::syscall(SYS_mmap, addr, len, prot, flags, fd, off);
  if (r == -1) {
    if (errno == ENOMEM && gLimited.load(std::memory_order_relaxed)) outOfMemory();
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(r);
}
#endif

int main(int argc, char** argv) {
  // Nobody may read this process's memory or trace it, and it dies with
  // the kernel thread that started it. A kernel gone before that took hold
  // has left a worker that nobody will talk to.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (argc != 2 || std::to_string(::getppid()) != argv[1]) return 1;
  ::close_range(3, ~0U, 0);
  // Before the engine starts any thread: each thread keeps the
  // capabilities of the one that started it.
  if (norvel::Error e = norvel::codemode::DropCapabilities()) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::set_new_handler(outOfMemory);
  // Before the engine starts: a heap whose growth the address-space limit
  // sees (the caged one is reserved whole at start), and WebAssembly
  // memories that reserve only what they use.
  ::setenv("GIGACAGE_ENABLED", "0", 1);
  ::setenv("JSC_useWasmFastMemory", "false", 1);

  norvel::codemode::Channel io;
  norvel::codemode::Script script(io);
  if (norvel::Error e = script.Prepare()) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  // From here on the kernel hears everything it needs through the protocol.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, STDERR_FILENO);
    ::close(devnull);
  }
  norvel::codemode::WorkerRecord ready;
  ready.type = "ready";
  io.Send(ready);

  auto line = io.Next(std::nullopt);
  norvel::codemode::StartRecord start;
  if (!line || norvel::json::Unmarshal(*line, start) || start.type != "start") return 1;
  norvel::i18n::SetLocale(start.locale);
  limitMemory(start.memory > 0 ? static_cast<size_t>(start.memory) : 0);
  addressSpace();  // opens its file while files can still be opened
  // Whatever the script makes of the engine gets no file, socket or
  // process: a worker that cannot refuse them runs nothing.
  if (norvel::Error e = norvel::codemode::LockDown()) {
    io.End(norvel::json::Marshal(lockedOut(e)).value() + "\n");
  }
  // Nothing is left to tidy: the process and all it holds go with the
  // last line.
  io.End(norvel::json::Marshal(script.Run(start)).value() + "\n");
}

// The worker's lock-down: once it is set, a process opens no file, makes no
// socket and starts no process, while threads, memory, time and the
// descriptors it held keep working.
#include "codemode/sandbox.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "testing/fresh_process.h"

namespace norvel::codemode {
namespace {

// What a refused call returned, or why it was not refused.
std::string refusedWithEPERM(const char* what, long rc) {
  // The result is looked at before errno: a call that succeeds need not touch errno, so what is
  // there then says nothing.
  if (rc >= 0) return std::string(what) + " was allowed";
  if (errno != EPERM) return std::string(what) + " failed with " + std::strerror(errno);
  return "";
}

// LockDown cannot be undone, so it runs in a process made for this test. The lambda returns an
// empty string when every check holds, and otherwise what went wrong.
TEST(SandboxTest, FilesSocketsAndProcessesAreRefused) {
  testing::InFreshProcess([]() -> std::string {
    int held[2];
    if (::pipe(held) != 0) return "no pipe before the lock-down";
    // Opened before the lock-down because open is refused after it; pread on the held descriptor
    // stays allowed.
    int status = ::open("/proc/self/status", O_RDONLY);
    // A thread that was there before: the filter holds for it too.
    std::mutex mu;
    std::condition_variable cv;
    bool locked = false;
    long earlier = 0;
    int earlierErrno = 0;
    // Waits on the condition until the filter is in place, so its open is judged by a filter that
    // another thread loaded.
    std::thread before([&] {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return locked; });
      earlier = ::open("/etc/hostname", O_RDONLY);
      // errno belongs to its thread, so it is copied out before this one ends.
      earlierErrno = errno;
    });
    Error locking = LockDown();
    {
      // Set even when LockDown failed: otherwise the thread would never wake and the join below
      // would hang.
      std::lock_guard<std::mutex> g(mu);
      locked = true;
      cv.notify_all();
    }
    before.join();
    if (locking) return "lock-down: " + locking.Message();
    // refusedWithEPERM reads the errno of the calling thread, so the other thread's value is put
    // there first.
    errno = earlierErrno;
    if (std::string f = refusedWithEPERM("open on a thread started before", earlier); !f.empty()) {
      return f;
    }
    char buf[4096];
    ssize_t n = ::pread(status, buf, sizeof buf - 1, 0);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (text.find("NoNewPrivs:\t1") == std::string::npos) return "new privileges remain possible";
    // Mode 2 is filtering; the kernel writes this text when it is read, so it shows the state
    // after the lock-down.
    if (text.find("Seccomp:\t2") == std::string::npos) return "no system-call filter: " + text;

    struct Refusal {
      const char* what;
      std::function<long()> call;
    } refusals[] = {
        {"open", [] { return long(::open("/etc/hostname", O_RDONLY)); }},
        {"openat", [] { return long(::openat(AT_FDCWD, "/proc/self/maps", O_RDONLY)); }},
        {"create", [] { return long(::open("/tmp/sandboxed", O_WRONLY | O_CREAT, 0600)); }},
        {"unix socket", [] { return long(::socket(AF_UNIX, SOCK_STREAM, 0)); }},
        {"inet socket", [] { return long(::socket(AF_INET, SOCK_STREAM, 0)); }},
        {"pipe",
         [] {
           int p[2];
           return long(::pipe(p));
         }},
        {"fork",
         [] {
           pid_t pid = ::fork();
           // Should fork be allowed, the child leaves here instead of running the remaining checks
           // a second time.
           if (pid == 0) ::_exit(0);
           return long(pid);
         }},
        {"execve",
         [] {
           char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
           return long(::execve("/bin/true", argv, nullptr));
         }},
        {"kill of another process", [] { return long(::kill(1, 0)); }},
        {"memfd", [] { return long(::syscall(SYS_memfd_create, "m", 0)); }},
    };
    for (const auto& r : refusals) {
      // Cleared so that EPERM left by the refusal before cannot pass for this one's.
      errno = 0;
      std::string failure = refusedWithEPERM(r.what, r.call());
      if (!failure.empty()) return failure;
    }

    // What a script run needs goes on.
    void* m = ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return std::string("mmap: ") + std::strerror(errno);
    std::memset(m, 1, 1 << 20);
    ::munmap(m, 1 << 20);
    int ran = 0;
    // Starting a thread now exercises the clone rule that asks for CLONE_THREAD.
    std::thread t([&] { ran = 1; });
    t.join();
    if (ran != 1) return "no thread ran";
    if (::write(held[1], "x", 1) != 1) return std::string("write: ") + std::strerror(errno);
    char c = 0;
    if (::read(held[0], &c, 1) != 1 || c != 'x') return "the held pipe does not read back";
    return "";
  });
}

}  // namespace
}  // namespace norvel::codemode

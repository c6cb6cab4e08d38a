#include "codemode/sandbox.h"

#include <errno.h>
#include <linux/capability.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace norvel::codemode {

namespace {

// Allowed whatever their arguments: they reach only this process, its
// memory and the descriptors it already has.
// clang-format off
constexpr int kAllowed[] = {
    // Descriptors held already: the pipe, and the few the engine and the
    // memory watch opened before.
    SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64),
    SCMP_SYS(close), SCMP_SYS(poll), SCMP_SYS(ppoll),
    // Memory.
    SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(mremap), SCMP_SYS(madvise),
    SCMP_SYS(brk), SCMP_SYS(mincore), SCMP_SYS(membarrier),
    // Threads and their waits.
    SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list), SCMP_SYS(rseq),
    SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(gettid), SCMP_SYS(getpid),
    SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(restart_syscall),
    // Time.
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep), SCMP_SYS(gettimeofday),
    // Signals within the process: the engine stops and resumes its own
    // threads with them.
    SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigsuspend), SCMP_SYS(sigaltstack),
    SCMP_SYS(getrandom),
};
// clang-format on

bool capget(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &head, data) == 0;
}

}  // namespace

Error DropCapabilities() {
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (!capget(data)) return Error::New("capabilities: " + std::string(std::strerror(errno)));
  // The bounding set can be emptied only while the right to do so is held;
  // without it (a process started without privileges) nothing in it is
  // reachable anyway: new privileges are refused below.
  if ((data[CAP_TO_INDEX(CAP_SETPCAP)].effective & CAP_TO_MASK(CAP_SETPCAP)) != 0) {
    for (int cap = 0; cap < 64; cap++) {
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
      if (errno == EINVAL) break;  // past the last one this machine knows
      return Error::New("capability bounding set: " + std::string(std::strerror(errno)));
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return Error::New("ambient capabilities: " + std::string(std::strerror(errno)));
  }
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &head, none) != 0) {
    return Error::New("capabilities: " + std::string(std::strerror(errno)));
  }
  if (!capget(data)) return Error::New("capabilities: " + std::string(std::strerror(errno)));
  for (const auto& d : data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) {
      return Error::New("capabilities: some remain after dropping them");
    }
  }
  return Error();
}

Error LockDown() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Error::New("no new privileges: " + std::string(std::strerror(errno)));
  }
  scmp_filter_ctx f = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (f == nullptr) return Error::New("system call filter: cannot be made");
  // Every thread, also those the engine has started already.
  int rc = seccomp_attr_set(f, SCMP_FLTATR_CTL_TSYNC, 1);
  auto add = [&](uint32_t action, int sys, unsigned n = 0, scmp_arg_cmp cmp = {}) {
    if (rc != 0) return;
    rc = n == 0 ? seccomp_rule_add(f, action, sys, 0) : seccomp_rule_add(f, action, sys, 1, cmp);
  };
  for (int sys : kAllowed) {
    // A call this machine's kernel does not have is simply left out.
    if (sys >= 0) add(SCMP_ACT_ALLOW, sys);
  }
  // Threads, never processes; the newer form of the call cannot be checked
  // and is answered as missing, so that the C library uses the older one.
  add(SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
      SCMP_A0_64(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
  // Signals only to this process's own threads.
  add(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
      SCMP_A0_32(SCMP_CMP_EQ, static_cast<uint32_t>(::getpid())));
  // Naming its own threads.
  add(SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0_32(SCMP_CMP_EQ, PR_SET_NAME));
  if (rc == 0) rc = seccomp_load(f);
  seccomp_release(f);
  if (rc != 0) return Error::New("system call filter: " + std::string(std::strerror(-rc)));
  return Error();
}

}  // namespace norvel::codemode

/* Counts fsync and fdatasync calls of the process it is preloaded into, by
 * the kind of file synced, into a small shared file that the benchmark reads
 * while the process runs:
 *   LD_PRELOAD=libnorvel_sync_count.so NORVEL_SYNC_COUNTS=/path/counts prog
 * The file holds kSyncKinds 64-bit counters (see kernel_turn_bench.cc). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kTotal, kSessionLog, kSessionDb, kAppJournal, kAppDb, kDirectory, kOther, kSyncKinds };

static uint64_t* counters;

__attribute__((constructor)) static void attach(void) {
  const char* path = getenv("NORVEL_SYNC_COUNTS");
  if (path == NULL) return;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* m = mmap(NULL, kSyncKinds * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (m != MAP_FAILED) counters = (uint64_t*)m;
}

static int endsWith(const char* s, size_t n, const char* suffix) {
  size_t k = strlen(suffix);
  return n >= k && memcmp(s + n - k, suffix, k) == 0;
}

static void count(int fd) {
  if (counters == NULL) return;
  int kind = kOther;
  struct stat st;
  char link[64], target[4096];
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    kind = kDirectory;
  } else {
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target);
    if (n > 0) {
      size_t len = (size_t)n;
      if (endsWith(target, len, "sessions.db-wal")) {
        kind = kSessionLog;
      } else if (endsWith(target, len, "sessions.db")) {
        kind = kSessionDb;
      } else if (endsWith(target, len, "norvel.db-journal") || endsWith(target, len, "norvel.db-wal")) {
        kind = kAppJournal;
      } else if (endsWith(target, len, "norvel.db")) {
        kind = kAppDb;
      }
    }
  }
  __atomic_fetch_add(&counters[kind], 1, __ATOMIC_SEQ_CST);
  __atomic_fetch_add(&counters[kTotal], 1, __ATOMIC_SEQ_CST);
}

int fsync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  count(fd);
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  count(fd);
  return real(fd);
}

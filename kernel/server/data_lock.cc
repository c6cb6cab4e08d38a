#include "server/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/path.h"

namespace norvel::server {

namespace {

// Whether fd names a file one of held already names (two locks of one
// process on one file would refuse each other).
bool sameFile(int fd, const std::vector<int>& held) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  for (int h : held) {
    struct stat o {};
    if (::fstat(h, &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<DataLock>> DataLock::Acquire(const std::vector<std::string>& databases) {
  std::unique_ptr<DataLock> lock(new DataLock());
  for (const std::string& db : databases) {
    if (Error e = fs::MkdirAll(path::Dir(db), 0700)) return e;
    // The lock file is ours alone: a link in its place is refused. The
    // database is locked wherever its name leads.
    struct Target {
      std::string file, text;
      int flags;
    };
    const Target targets[] = {
        {db + ".lock", "it holds " + db + ".lock", O_NOFOLLOW},
        {db, "it holds that database, under this name or another", 0},
    };
    for (const Target& t : targets) {
      int fd = ::open(t.file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | t.flags, 0600);
      if (fd < 0) {
        // Where no file can be made, no kernel can write either: opening
        // the database says what is wrong.
        if (errno == EROFS || errno == ENOSPC || errno == EDQUOT) continue;
        return fs::SysError("open", t.file, errno);
      }
      if (sameFile(fd, lock->fds_)) {
        ::close(fd);
        continue;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
          return Error::New("another kernel is already running on " + db + " (" + t.text + ")");
        }
        return fs::SysError("lock", t.file, err);
      }
      lock->fds_.push_back(fd);
    }
  }
  return lock;
}

DataLock::~DataLock() {
  for (int fd : fds_) ::close(fd);
}

}  // namespace norvel::server

// One kernel per data directory: the locks a kernel holds for its life.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace norvel::server {

class DataLock {
 public:
  // Locks, for each database file in turn, "<file>.lock" beside it (the
  // lock earlier hosts took, so that they and this kernel keep each other
  // out) and the file itself, creating either when missing. The lock is
  // held by the open file, so a second kernel that reaches the directory
  // by another path or the database by another name (a link, a hard link)
  // is refused as well. Fails when another process holds one of them.
  static Result<std::unique_ptr<DataLock>> Acquire(const std::vector<std::string>& databases);
  // Releases the locks; only after the databases are closed, since closing
  // a descriptor of a database file also ends the process's own locks on it.
  ~DataLock();
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

 private:
  DataLock() = default;
  std::vector<int> fds_;
};

}  // namespace norvel::server

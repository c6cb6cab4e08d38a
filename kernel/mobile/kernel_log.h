// The kernel's log file: every line the kernel logs (the service's own and
// the application database's records and statements) goes to one file in
// the cache directory instead of the host's terminal.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appdb/log.h"
#include "base/error.h"
#include "base/mutex.h"

namespace norvel::mobile {

class KernelLog {
 public:
  // A file that grew beyond this is moved to "<path>.1" (replacing the one
  // there), when it is opened and while lines are written, and a new one
  // is begun: a kernel that runs for months keeps at most two such files.
  static constexpr long kMaxBytes = 8L << 20;

  // Opens (creating, mode 0600) the file for appending.
  static Result<std::shared_ptr<KernelLog>> Open(const std::string& path, long maxBytes = kMaxBytes);
  ~KernelLog();
  KernelLog(const KernelLog&) = delete;
  KernelLog& operator=(const KernelLog&) = delete;

  // Writes one line, prefixed with the local date and time.
  void Line(std::string_view text);

  // Sends the application database's logs here until Restore.
  void Capture();
  void Restore();

 private:
  KernelLog(std::string path, long maxBytes, std::FILE* f, long size)
      : path_(std::move(path)), maxBytes_(maxBytes), f_(f), size_(size) {}
  // Moves a full file aside and begins the next one.
  void rotate() REQUIRES(mu_);

  const std::string path_;
  const long maxBytes_;
  Mutex mu_;
  std::FILE* f_ GUARDED_BY(mu_);
  long size_ GUARDED_BY(mu_);  // what the file holds, as far as we wrote it
  bool captured_ = false;
  std::function<void(appdb::Level, std::string_view, const std::vector<appdb::LogField>&)> prevLog_;
  std::function<void(std::string_view)> prevStatements_;
};

}  // namespace norvel::mobile

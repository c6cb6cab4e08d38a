#include "mobile/kernel_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>


namespace norvel::mobile {

namespace {

// The file opened for appending, or null with errno set.
std::FILE* openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

}  // namespace

Result<std::shared_ptr<KernelLog>> KernelLog::Open(const std::string& path, long maxBytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > maxBytes) {
    (void)::rename(path.c_str(), (path + ".1").c_str());
  }
  std::FILE* f = openAppend(path);
  if (f == nullptr) return Error::New("open " + path + ": " + std::strerror(errno));
  long size = ::fstat(::fileno(f), &st) == 0 ? static_cast<long>(st.st_size) : 0;
  return std::shared_ptr<KernelLog>(new KernelLog(path, maxBytes, f, size));
}

void KernelLog::rotate() {
  // When the file cannot be moved or begun again, lines go on into the one
  // open, and the next try comes after as many bytes again.
  size_ = 0;
  if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) return;
  std::FILE* next = openAppend(path_);
  if (next == nullptr) return;
  std::fclose(f_);
  f_ = next;
}

KernelLog::~KernelLog() {
  Restore();
  MutexLock g(mu_);
  std::fclose(f_);
}

void KernelLog::Line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  MutexLock g(mu_);
  std::fwrite(line.data(), 1, line.size(), f_);
  std::fflush(f_);
  size_ += static_cast<long>(line.size());
  if (size_ > maxBytes_) rotate();
}

void KernelLog::Capture() {
  if (captured_) return;
  captured_ = true;
  // The sinks hold plain pointers: Restore runs before this object goes.
  prevLog_ = appdb::SetLogSink([this](appdb::Level level, std::string_view msg,
                           const std::vector<appdb::LogField>& fields) {
    if (level != appdb::Level::Debug) Line(appdb::FormatRecord(level, msg, fields));
  });
  prevStatements_ = appdb::SetStatementSink([this](std::string_view record) { Line(record); });
}

void KernelLog::Restore() {
  if (!captured_) return;
  captured_ = false;
  appdb::SetLogSink(std::move(prevLog_));
  appdb::SetStatementSink(std::move(prevStatements_));
}

}  // namespace norvel::mobile

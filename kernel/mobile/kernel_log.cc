#include "mobile/kernel_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>


namespace norvel::mobile {

Result<std::shared_ptr<KernelLog>> KernelLog::Open(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxBytes) {
    (void)::rename(path.c_str(), (path + ".1").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    ::close(fd);
    return Error::New("open " + path + ": " + std::strerror(errno));
  }
  return std::shared_ptr<KernelLog>(new KernelLog(f));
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

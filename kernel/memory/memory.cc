#include "memory/memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/fs.h"
#include "base/ids.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"

namespace norvel::memory {
namespace {

Mutex& appendMu() {
  static Mutex mu;
  return mu;
}

Error notUTF8() { return Error::New("memory is not valid UTF-8"); }

Error tooFull(std::string_view path) {
  return i18n::E("长期记忆已接近 {n} 字节上限，这条没有写入；请先整理 {path}",
                 {"n", kMaxFileBytes, "path", path});
}

std::string localDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

Error writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::SysError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Writes text to a fresh temporary file beside target and renames it over
// target; the temporary file never outlives a failure.
Error replaceFile(const std::string& target, std::string_view text) {
  std::string dir = path::Dir(target);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = path::Join(dir, ".memory-" + ids::Hex(ids::RandomBytes(6)));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fs::SysError("open", tmp, errno);
  }
  if (fd < 0) return fs::SysError("open", tmp, EEXIST);
  Error err = writeAll(fd, text, tmp);
  // Flushed before the rename so that a crash cannot leave an empty file in
  // place of the memory.
  if (!err && ::fsync(fd) != 0) err = fs::SysError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = fs::SysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    err = Error::Wrap(i18n::D("写入长期记忆失败："), fs::SysError("rename", tmp + " " + target, e));
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

std::pair<std::string, Error> Load(std::string_view rawPath) {
  std::string p(str::TrimSpace(rawPath));
  if (p.empty()) return {std::string(), Error()};
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return {std::string(), Error()};
    return {std::string(), Error::Wrap(i18n::D("读取长期记忆失败："), fs::SysError("open", p, e))};
  }
  std::string buf(kMaxFileBytes + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {std::string(), fs::SysError("read", p, e)};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  if (got > kMaxFileBytes) {
    // Shorten by up to four bytes so as not to split a character.
    for (size_t cut = kMaxFileBytes; cut + 4 >= kMaxFileBytes; cut--) {
      std::string_view prefix = std::string_view(buf).substr(0, cut);
      if (utf8::Valid(prefix)) {
        return {std::string(prefix),
                i18n::E("长期记忆超过 {n} 字节，只读取了前面部分", {"n", kMaxFileBytes})};
      }
    }
    return {std::string(), notUTF8()};
  }
  if (!utf8::Valid(buf)) return {std::string(), notUTF8()};
  return {std::move(buf), Error()};
}

Result<std::string> Append(std::string_view rawPath, std::string_view rawEntry) {
  MutexLock lock(appendMu());
  std::string_view entry = str::TrimSpace(rawEntry);
  if (entry.empty()) return i18n::E("记忆内容为空");
  if (entry.size() > kMaxEntryBytes) {
    return i18n::E("单条记忆超过 {n} 字节；长期记忆放的是结论，不是原始内容",
                   {"n", kMaxEntryBytes});
  }
  // The path read is the path written: blanks around it name no other file.
  std::string p(str::TrimSpace(rawPath));
  if (p.empty()) return i18n::E("记忆文件路径为空");
  auto [current, err] = Load(p);
  if (err) return err;
  if (str::Contains(current, entry)) return current;
  if (current.size() + entry.size() > kMaxFileBytes) return tooFull(p);
  if (Error e = fs::MkdirAll(path::Dir(p), 0755)) {
    return Error::Wrap(i18n::D("创建记忆目录失败："), e);
  }
  std::string next = current;
  if (!next.empty() && next.back() != '\n') next += '\n';
  next += "- (" + localDate() + ") " + std::string(entry) + "\n";
  if (next.size() > kMaxFileBytes) return tooFull(p);
  if (Error e = replaceFile(p, next)) return e;
  return next;
}

}  // namespace norvel::memory

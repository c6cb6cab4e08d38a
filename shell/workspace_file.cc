/*
 * Turns a workspace-relative name into an open read-only descriptor, and a file extension into a
 * media type. open keeps one descriptor at a time in an Fd, opens the next component relative to
 * it, and lets the move assignment close the one before. ComponentAllowed runs ahead of each
 * openat, and its refusal of a leading dot also keeps ".." from climbing out.
 */
#include "workspace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"

namespace norvel::shell::workspace_file {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SystemText(int err) { return std::strerror(err); }

std::optional<std::string_view> media_type(std::string_view name) {
  size_t dot = name.rfind('.');
  // "photo" and "photo." both count as having no extension.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "wav") return "audio/wav";
  return std::nullopt;
}

bool ComponentAllowed(std::string_view c) {
  if (c.empty() || c.front() == '.') return false;
  size_t pos = 0;
  while (pos < c.size()) {
    char32_t r = utf8::Decode(c, &pos);
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == ':' || r == '\\') return false;
  }
  return true;
}

Result<Fd> open(std::string_view workspace, std::string_view name) {
  std::string root(workspace);
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Error::New(SystemText(errno));
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string component(name.substr(start, last ? std::string_view::npos : slash - start));
    if (!ComponentAllowed(component)) return Error::New("Invalid workspace path");
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the regular-file check
    // below then refuses it.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_RDONLY;
    if (!last) flags |= O_DIRECTORY;
    Fd next(::openat(dir.get(), component.c_str(), flags));
    if (!next) return Error::New(SystemText(errno));
    dir = std::move(next);
    if (last) break;
    // For "a/b.png" the first pass opens "a" as a directory, and the second opens "b.png" relative
    // to it.
    start = slash + 1;
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return Error::New(SystemText(errno));
  if (!S_ISREG(st.st_mode)) return Error::New("Expected a workspace file");
  // Reads must block normally once the file is known to be regular.
  int fl = ::fcntl(dir.get(), F_GETFL);
  if (fl >= 0) ::fcntl(dir.get(), F_SETFL, fl & ~O_NONBLOCK);
  return dir;
}

}  // namespace norvel::shell::workspace_file

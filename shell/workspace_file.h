// Reads inside the workspace: every read of a workspace-relative name walks
// the name component by component from the workspace's own directory handle,
// following no link, so nothing outside the workspace can be reached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvel::shell::workspace_file {

// The media type of a name by its extension (png, jpg/jpeg, webp, mp3,
// wav, any letter case), or none.
std::optional<std::string_view> media_type(std::string_view name);

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The operating system's text for an errno value.
std::string SystemText(int err);

// True when one component of a workspace-relative name is acceptable: not
// empty, no leading ".", no ":" or "\", no control character.
bool ComponentAllowed(std::string_view component);

// A read-only handle of the regular file `name` inside `workspace`.
Result<Fd> open(std::string_view workspace, std::string_view name);

}  // namespace norvel::shell::workspace_file

#include "dialog.h"

#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "process.h"

namespace norvel::shell {

Result<std::optional<std::string>> ShowSaveDialog(std::string_view suggestedName) {
  const char* env = std::getenv("NORVEL_SAVE_DIALOG");
  std::vector<std::string> argv;
  if (env != nullptr && *env != '\0') {
    argv = {env, std::string(suggestedName)};
  } else {
    argv = {"zenity", "--file-selection", "--save", "--confirm-overwrite",
            "--filename=" + std::string(suggestedName)};
  }
  std::string out;
  auto run = RunProgram(argv, &out);
  if (!run.ok()) {
    // A desktop without zenity: the user is told what is missing, in the
    // page's language.
    if (env == nullptr || *env == '\0') {
      if (run.error().Is(ProgramNotFound())) return Error::New("无法打开保存对话框：未安装 zenity");
    }
    return Error::Wrap("no save dialog could be shown: ", run.error());
  }
  if (run->exited && run->status == 1) return std::optional<std::string>();
  if (!run->exited || run->status != 0) return Error::New("the save dialog failed");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

Result<std::string> DestinationPath(std::string_view chosen) {
  if (!str::HasPrefix(chosen, "file:")) {
    if (chosen.empty() || chosen.front() != '/') {
      return Error::New("the save dialog gave no absolute path");
    }
    return std::string(chosen);
  }
  auto u = url::Parse(chosen);
  if (!u || (!u->host.empty() && u->host != "localhost")) {
    return Error::New("the save dialog gave a file URL of another host");
  }
  auto path = url::PathUnescape(u->path);
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) {
    return Error::New("the save dialog gave a file URL without a usable path");
  }
  return *path;
}

}  // namespace norvel::shell

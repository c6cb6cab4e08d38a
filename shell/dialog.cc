/*
 * Runs an external save dialog and turns its exit status and output into a path, a cancel or an
 * error text. ShowSaveDialog returns the dialog's answer as printed, without its line end;
 * DestinationPath then turns that answer, a plain path or a file URL, into an absolute path. A
 * cancel is a success without a value, so callers must test for it separately from failure.
 */
#include "dialog.h"

#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "process.h"

namespace norvel::shell {

namespace {

// The texts the page shows, in its language, when no dialog can be shown
// here at all; the page then offers the downloads folder.
constexpr const char* kNoZenity = "无法打开保存对话框：未安装 zenity";
constexpr const char* kNoDisplay = "无法打开保存对话框：没有可用的图形显示";
constexpr const char* kDialogFailed = "无法打开保存对话框：对话框程序出错";

std::string lastLine(std::string_view text) {
  // Trimmed first, so that a final line break does not leave an empty last line: "a\nb\n" gives
  // "b".
  std::string_view t = str::TrimSpace(text);
  size_t nl = t.rfind('\n');
  return std::string(str::TrimSpace(nl == std::string_view::npos ? t : t.substr(nl + 1)));
}

}  // namespace

Result<std::optional<std::string>> ShowSaveDialog(std::string_view suggestedName) {
  const char* env = std::getenv("NORVEL_SAVE_DIALOG");
  bool named = env != nullptr && *env != '\0';
  std::vector<std::string> argv;
  if (named) {
    argv = {env, std::string(suggestedName)};
  } else {
    argv = {"zenity", "--file-selection", "--save", "--confirm-overwrite",
            "--filename=" + std::string(suggestedName)};
  }
  std::string out, err;
  auto run = RunProgram(argv, &out, &err);
  if (!run.ok()) {
    // Only the default program gets the text about zenity; a missing program named by the variable
    // falls through to the general failure.
    if (!named && run.error().Is(ProgramNotFound())) return Error::New(kNoZenity);
    return Error::New(std::string(kDialogFailed) + " · " + run.error().Message());
  }
  // A dialog that could not reach a display exits as a cancelled one does;
  // only its complaint tells them apart.
  std::string lower = str::ToLowerASCII(err);
  if (run->exited && run->status != 0 && lower.find("open display") != std::string::npos) {
    return Error::New(kNoDisplay);
  }
  // Has to follow the display test, because status 1 alone is taken as the user's cancel.
  if (run->exited && run->status == 1) return std::optional<std::string>();
  if (!run->exited || run->status != 0) {
    // status holds the exit code or the signal number, depending on exited. Exit code 2 with a
    // last error line "bad option" becomes "exit status 2: bad option".
    std::string why = run->exited ? "exit status " + std::to_string(run->status)
                                  : "signal " + std::to_string(run->status);
    std::string said = lastLine(err);
    if (!said.empty()) why += ": " + said;
    return Error::New(std::string(kDialogFailed) + " · " + why);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // A dialog that exits with 0 but prints no path counts as cancelled.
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
  // Tested after decoding, because an escape such as %00 becomes a zero byte only then. "/a%20b"
  // passes as "/a b".
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) {
    return Error::New("the save dialog gave a file URL without a usable path");
  }
  return *path;
}

}  // namespace norvel::shell

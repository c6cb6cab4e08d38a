// The save dialog of the desktop: the program named by NORVEL_SAVE_DIALOG
// (called with the suggested file name as its only argument), else zenity.
// The program prints the chosen path or "file:" URL on its standard output
// and exits 0; it exits 1 when the user cancels. A dialog that cannot be
// shown here (no zenity, no display, a program that fails) is a failure whose
// text begins "无法打开保存对话框：".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvel::shell {

// The chosen destination, or none when the user cancelled.
Result<std::optional<std::string>> ShowSaveDialog(std::string_view suggestedName);

// The file-access side: a plain path as given, a "file:" URL as its
// percent-decoded path; anything else fails.
Result<std::string> DestinationPath(std::string_view chosen);

}  // namespace norvel::shell

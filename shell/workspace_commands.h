// The workspace commands: storing a picked or shared file, storing a skill,
// handing a generated image or sound back as a data URL, listing the
// workspace, and saving a copy of a workspace file where the user chooses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "base/error.h"

namespace norvel::shell {

class CommandTable;

inline constexpr size_t kImportEncodedLimit = 34952536;  // Base64 length of 25 MiB
inline constexpr size_t kImportFileLimit = 26214400;     // 25 MiB
inline constexpr size_t kSkillLimit = 262144;            // 256 KiB
inline constexpr size_t kMediaLimit = 25165824;          // 24 MiB

// The stored name (the name itself or "stem (n).ext").
Result<std::string> import_file(const AppHandle& app, std::string_view name,
                                std::string_view encoded);
// The new skill directory's path.
Result<std::string> import_skill(const AppHandle& app, std::string_view text);
// "data:TYPE;base64,…".
Result<std::string> generated_media(const AppHandle& app, std::string_view name);
// Regular files at the top of the workspace, sorted byte by byte.
Result<std::vector<std::string>> workspace_files(const AppHandle& app);
// The path the copy was saved at, or none when the user cancelled the
// dialog. With toDownloads, no dialog: the copy goes into the downloads
// folder under the file's own name, or "name (n).ext" when that is taken.
Result<std::optional<std::string>> export_file(AppHandle& app, std::string_view name,
                                               bool toDownloads = false);

// Adds the five commands.
void AddWorkspaceCommands(CommandTable& table);

}  // namespace norvel::shell

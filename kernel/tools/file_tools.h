// The workspace file tools: read_file, write_file, edit_file, list_dir,
// search_files and view_image, registered with current_time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "tools/env.h"
#include "tools/registry.h"

namespace norvel::tools {

inline constexpr size_t kReadPageBytes = 24576;
inline constexpr size_t kReadChunkBytes = 4096;
inline constexpr size_t kSearchMaxFileBytes = 262144;
inline constexpr size_t kSearchBinaryProbe = 8192;
inline constexpr size_t kSearchLineBytes = 300;
inline constexpr int64_t kSearchDefaultMatches = 100;
inline constexpr size_t kImageMaxFileBytes = 12582912;
inline constexpr int kImageMaxSide = 1568;
inline constexpr int kImageJPEGQuality = 82;

// Registers read_file, write_file, edit_file, list_dir, search_files,
// view_image and current_time in this order.
Error RegisterFileTools(Registry& registry);

Tool readFileTool();
Tool writeFileTool();
Tool editFileTool();
Tool listDirTool();
Tool searchFilesTool();
Tool viewImageTool();

// One page of a text file: from line offset (1-based) or from byteOffset,
// at most limit lines (0 = no limit) and 24,576 bytes, with a continuation
// note when the file goes on. With guard, a hard link to one of its
// protected files is refused (ProtectedError).
Result<std::string> readFilePage(const Context& ctx, const std::string& path, int64_t offset,
                                 int64_t limit, std::optional<int64_t> byteOffset,
                                 const ProtectedSet* guard = nullptr);

// The search_files body after argument decoding: compiles the pattern,
// resolves the path argument and walks the tree.
ToolOutput searchFiles(const Context& ctx, const Env& env, const std::string& pattern,
                       const std::string& pathArg, const std::string& glob, int64_t maxResults);

// Shell-style file-name glob (*, ?, [classes], \ escapes). A malformed
// pattern matches nothing.
bool globMatch(std::string_view pattern, std::string_view name);

}  // namespace norvel::tools

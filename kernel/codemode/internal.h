// Pieces of code mode shared by the kernel's side, the worker and their
// tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "codemode/worker_protocol.h"

namespace norvel::codemode {

struct Hooks;
// The hooks a run reports through (empty when the context has none).
Hooks hooksFrom(const Context& ctx);

// What a media global received: a string, a record (its script JSON), or
// anything else (neither set).
struct MediaArg {
  std::optional<std::string> text;
  std::optional<std::string> record;
};
// The output item of image(), audio() or generatedImage(); the error's text
// is what the script sees as a type error.
Result<OutputItem> mediaItem(std::string_view kind, const MediaArg& arg);

// The parsed media type without parameters, lower-cased; none when the text
// is not a media type.
std::optional<std::string> parseMediaType(std::string_view text);

// The code without a Markdown fence around it.
std::string StripFences(std::string_view code);

// "30s", "1.5s", "500ms".
std::string formatDuration(Duration d);
// The error of a run that used its budget.
std::string budgetText(Duration budget);
// "512 MiB".
std::string formatBytes(size_t n);

// The first n characters of s with "…" when it is longer.
std::string clip(std::string_view s, size_t n);

}  // namespace norvel::codemode

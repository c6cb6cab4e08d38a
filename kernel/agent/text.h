// Text helpers of the agent core that need no session: one-line summaries of
// tool calls, the cut of long results for the history, token estimates and
// the small formatting rules shared by the turn loop and the history views.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tools/limits.h"

namespace norvel::agent {

// Identifiers of records inside a session: prefix_ms_seq.
std::string newID(std::string_view prefix);

// The trimmed first line, cut to n characters with "…" appended when longer.
std::string firstLine(std::string_view text, size_t n);

// "%d token" below 1000, else "%.1fK token".
std::string formatTokens(int64_t n);

// The cheap token estimate: ASCII characters count a quarter, every other
// character (and every invalid byte) one.
int64_t estimateTokens(std::string_view text);

// History limits of one tool result.
inline constexpr size_t kHistoryOutputLimit = tools::kHistoryResultBytes;
inline constexpr size_t kHistoryHeadTail = 16384;
inline constexpr size_t kRetainedOutputLimit = 8388608;

// A text over 32 KiB becomes its first and last 16 KiB (each valid UTF-8)
// with a note on what was left out; shorter texts are unchanged.
std::string truncateForHistory(std::string_view text);

// The one-line label of a tool call in the timeline.
std::string summarizeCall(std::string_view callID, std::string_view name,
                          std::string_view arguments);
// The label of a code-mode script: the tools it calls, each once.
std::string summarizeCode(std::string_view script);
// "k=v" pairs of an argument object with sorted keys, as one line.
std::string compactArgs(std::string_view argumentsJSON);

// Reads an ECMAScript string literal ('…', "…" or a template without
// substitutions); false for anything else.
bool readScriptString(std::string_view literal, std::string* out);

// The retry delay of model calls: about 1, 2, 4, 8 … s (capped at 30 s)
// with ±1/8 jitter.
Duration backoffDelay(int attempt);
// The notice shown before a retry.
std::string retryNotice(Duration delay, int attempt, const Error& err);

}  // namespace norvel::agent

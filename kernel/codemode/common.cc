/*
 * Puts durations, byte counts and long texts into short display forms, and takes a Markdown fence
 * off a script. The functions share no state; budgetText words its message with the help of
 * formatDuration.
 */
#include <string>

#include "base/strings.h"
#include "base/utf8.h"
#include "codemode/internal.h"
#include "i18n/i18n.h"

namespace norvel::codemode {

std::string StripFences(std::string_view code) {
  std::string_view t = str::TrimSpace(code);
  if (t.size() <= 2 || !str::HasPrefix(t, "```")) return std::string(code);
  auto lines = str::Split(t, "\n");
  if (lines.size() == 1) return std::string(code);
  size_t last = lines.size();  // one past the last kept line
  // Looks back for the last non-blank line: a closing fence is dropped, anything else is kept, so
  // an unclosed fence loses no code. An opening fence followed directly by a closing one gives
  // last = 1 and an empty result.
  for (size_t i = lines.size(); i-- > 1;) {
    std::string_view l = str::TrimSpace(lines[i]);
    if (l.empty()) continue;
    if (l.size() > 2 && str::HasPrefix(l, "```")) {
      last = i;
    } else {
      last = i + 1;
    }
    break;
  }
  std::vector<std::string> kept(lines.begin() + 1, lines.begin() + std::max<size_t>(last, 1));
  return str::Join(kept, "\n");
}

std::string formatDuration(Duration d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  // 1500 ms gives 1.500, then 1.5s; 30000 ms gives 30.000, where the point stops the loop before
  // the zero of 30, then 30s.
  std::string s = str::Sprintf("%lld.%03lld", static_cast<long long>(ms / 1000),
                               static_cast<long long>(ms % 1000));
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

std::string budgetText(Duration budget) {
  return i18n::D("脚本运行超过 {budget}，已中断", {"budget", formatDuration(budget)});
}

std::string formatBytes(size_t n) {
  // Only exact multiples take a larger unit: 2048 is 2 KiB, 1536 stays 1536 B.
  if (n % (size_t(1) << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " B";
}

std::string clip(std::string_view s, size_t n) {
  if (utf8::RuneCount(s) <= n) return std::string(s);
  return std::string(utf8::PrefixRunes(s, n)) + "…";
}

}  // namespace norvel::codemode

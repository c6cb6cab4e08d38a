/*
 * Shortens reader text to a byte budget without splitting a UTF-8 character, and renders rows of
 * strings as a Markdown table whose cells are escaped one by one.
 */
#include "office/text.h"

#include "base/strings.h"
#include "i18n/i18n.h"

namespace norvel::office {

// The result is a view into text, so it must not outlive it. Continuation bytes are stepped back
// over: for "a中中" (7 bytes) and limit 5, text[5] is inside the second 中, so cut becomes 4.
std::pair<std::string_view, bool> clipText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return {text, false};
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return {text.substr(0, cut), true};
}

std::string clipOffice(std::string_view text, std::string_view hint) {
  auto [clipped, cut] = clipText(text, kOfficeClipBytes);
  std::string out(clipped);
  if (cut) {
    out += "\n\n";
    out += i18n::D("[内容已截断：{hint}]", {"hint", hint});
  }
  return out;
}

std::string mdCell(std::string_view text) {
  // CRLF goes first, so that it yields one <br> without a stray carriage return.
  std::string s = str::ReplaceAll(text, "\r\n", "\n");
  s = str::ReplaceAll(s, "|", "\\|");
  s = str::ReplaceAll(s, "\n", "<br>");
  return std::string(str::TrimSpace(s));
}

std::string mdTable(const std::vector<std::vector<std::string>>& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  if (width == 0) return "";
  std::string out;
  for (size_t i = 0; i < rows.size(); i++) {
    out += "|";
    for (size_t c = 0; c < width; c++) {
      out += " ";
      if (c < rows[i].size()) out += mdCell(rows[i][c]);
      out += " |";
    }
    out += "\n";
    if (i == 0) {
      out += "|";
      for (size_t c = 0; c < width; c++) out += " --- |";
      out += "\n";
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace norvel::office

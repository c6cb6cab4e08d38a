// Slash-separated path helpers (lexical only; nothing touches the disk).
#pragma once

#include <string>
#include <string_view>

namespace norvel::path {

// Shortest equivalent path: repeated separators and "." removed, ".."
// resolved lexically; "" becomes ".".
std::string Clean(std::string_view p);
// Joins non-empty elements with one separator and cleans the result; all
// elements empty gives "".
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);
// Everything but the last element, cleaned ("." when none).
std::string Dir(std::string_view p);
// The last element; "." for empty, "/" for the root.
std::string Base(std::string_view p);
// The extension of the last element, dot included ("" when none).
std::string Ext(std::string_view p);
inline bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }
// target relative to base, or empty with ok=false when it cannot be made so.
bool Rel(std::string_view base, std::string_view target, std::string* out);
// True when p equals dir or lies below it (both cleaned, lexical).
bool Within(std::string_view dir, std::string_view p);

}  // namespace norvel::path

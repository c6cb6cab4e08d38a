/*
 * Turns a list of directories into a name-sorted list of skills, reading one text file from each
 * and splitting off its front matter. Load trims and filters the entries, loadDir reads and checks
 * a single file, and SplitFrontMatter separates the keys from the body, handing block values to
 * readBlockScalar. Gaps in the front matter are filled in afterwards: the name from the directory,
 * the description from the first line of the body. Nothing is kept between calls.
 */
#include "skills/skills.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace norvel::skills {
namespace {

constexpr size_t kDescriptionRunes = 120;

bool isBlank(std::string_view line) { return str::TrimSpace(line).empty(); }

size_t leadingIndent(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) n++;
  return n;
}

// ">" or "|" followed only by chomping and indentation indicators.
bool isBlockIndicator(std::string_view v) {
  // A lone ">" passes because all_of over no characters is true, and so does ">2+", while ">x"
  // stays an ordinary value.
  if (v.empty() || (v[0] != '>' && v[0] != '|')) return false;
  return std::all_of(v.begin() + 1, v.end(),
                     [](char c) { return c == '+' || c == '-' || (c >= '0' && c <= '9'); });
}

// Reads the block scalar that starts at lines[*i]; *i ends on the first line
// not consumed.
std::string readBlockScalar(const std::vector<std::string>& lines, size_t* i, bool folded) {
  std::vector<std::string_view> kept;
  // Set by the first non-blank line, so digits in the indicator have no effect. For "  a", "
  // b", " c" it becomes 2: b keeps two spaces and c ends the block.
  std::optional<size_t> indent;
  size_t j = *i;
  for (; j < lines.size(); j++) {
    std::string_view line = lines[j];
    if (isBlank(line)) {
      kept.emplace_back();
      continue;
    }
    size_t lead = leadingIndent(line);
    // Text in column zero belongs to the next key, so it is left unconsumed for the caller.
    if (lead == 0) break;
    if (!indent) {
      indent = lead;
    } else if (lead < *indent) {
      break;
    }
    kept.push_back(line.substr(*indent));
  }
  *i = j;
  while (!kept.empty() && kept.back().empty()) kept.pop_back();

  std::string out;
  if (!folded) {
    for (size_t k = 0; k < kept.size(); k++) {
      if (k > 0) out += '\n';
      out += kept[k];
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  for (std::string_view line : kept) {
    if (line.empty()) {
      // The newline also suppresses the joining space below: "first", "second", "", "third" become
      // "first second\nthird".
      out += '\n';
      continue;
    }
    if (!out.empty() && out.back() != '\n') out += ' ';
    size_t n = line.size();
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) n--;
    out += line.substr(0, n);
  }
  return std::string(str::TrimSpace(out));
}

std::string firstLine(std::string_view body) {
  std::string_view s = str::TrimSpace(body);
  if (size_t nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  size_t k = 0;
  while (k < s.size() && (s[k] == '#' || s[k] == ' ')) k++;
  s = str::TrimSpace(s.substr(k));
  // Counting runes rather than bytes keeps the cut from splitting a multi-byte character. The
  // ellipsis comes on top of the 120 runes.
  if (utf8::RuneCount(s) > kDescriptionRunes) {
    return std::string(utf8::PrefixRunes(s, kDescriptionRunes)) + "…";
  }
  return std::string(s);
}

bool exists(const std::string& p) {
  struct stat st;
  // lstat does not follow links, so even a dangling symbolic link counts as present.
  return ::lstat(p.c_str(), &st) == 0;
}

std::optional<Skill> loadDir(const std::string& dir, const std::string& fallbackName) {
  std::string file = path::Join(dir, "SKILL.md");
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxSkillFileBytes) {
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // One byte above the limit, so that the count read tells a file of exactly the limit from a
  // larger one.
  text.resize(kMaxSkillFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eof and fail but not bad, so only bad means a read error
  // here.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  // The file may have grown since the size check.
  if (text.size() > kMaxSkillFileBytes) return std::nullopt;

  FrontMatter fm = SplitFrontMatter(text);
  Skill s;
  s.Name = std::string(str::TrimSpace(fm.name));
  if (s.Name.empty()) s.Name = std::string(str::TrimSpace(fallbackName));
  s.Body = std::string(str::TrimSpace(fm.body));
  s.Description = fm.description.empty() ? firstLine(s.Body) : fm.description;
  s.Dir = dir;
  s.Disabled = exists(path::Join(dir, ".disabled"));
  return s;
}

}  // namespace

FrontMatter SplitFrontMatter(std::string_view raw) {
  FrontMatter fm;
  std::string text = str::ReplaceAll(raw, "\r\n", "\n");
  if (!str::HasPrefix(text, "---\n")) {
    fm.body = std::move(text);
    return fm;
  }
  size_t end = text.find("\n---", 4);
  if (end == std::string::npos) {
    fm.body = std::move(text);
    return fm;
  }
  std::string_view block = std::string_view(text).substr(4, end - 4);
  // Skips the newline and the three dashes. Anything else on the closing line stays in the body:
  // "---x" leaves "x" at its start.
  size_t bodyStart = end + 4;
  if (bodyStart < text.size() && text[bodyStart] == '\n') bodyStart++;
  fm.body = text.substr(bodyStart);

  std::vector<std::string> lines = str::Split(block, "\n");
  size_t i = 0;
  while (i < lines.size()) {
    // Advancing i here lets readBlockScalar start on the line after the key.
    std::string_view line = lines[i++];
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    auto [before, after, found] = str::Cut(line, ":");
    if (!found) continue;
    std::string key = utf8::ToLower(str::TrimSpace(before));
    std::string_view value = str::TrimSpace(after);
    std::string v;
    if (isBlockIndicator(value)) {
      v = readBlockScalar(lines, &i, value[0] == '>');
    } else {
      v = std::string(str::Trim(value, "\"'"));
    }
    if (key == "name") {
      fm.name = std::move(v);
    } else if (key == "description") {
      fm.description = std::move(v);
    }
  }
  return fm;
}

std::vector<Skill> Load(const std::vector<std::string>& dirs) {
  std::vector<Skill> out;
  std::set<std::string> names;
  for (const std::string& entry : dirs) {
    std::string dir(str::TrimSpace(entry));
    if (dir.empty()) continue;
    std::optional<Skill> s = loadDir(dir, path::Base(dir));
    // The name is claimed only once loading has succeeded, so a directory that fails to load does
    // not block a later one of the same name.
    if (!s || !names.insert(s->Name).second) continue;
    out.push_back(std::move(*s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Skill& a, const Skill& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace norvel::skills

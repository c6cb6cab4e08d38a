// Agent skills: one directory per skill holding "SKILL.md" (optional front
// matter with a name and a description, then free-text instructions) and an
// optional ".disabled" marker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvel::skills {

// One loaded skill.
struct Skill {
  std::string Name;
  std::string Description;
  std::string Dir;  // as given, white space trimmed
  std::string Body;
  bool Disabled = false;
};

// Largest "SKILL.md" that is loaded.
inline constexpr size_t kMaxSkillFileBytes = 256 * 1024;

// Loads the skill directories in order. Never fails: a directory that cannot
// be loaded is left out, and of several skills with one name the first
// listed wins. The result is sorted by name.
std::vector<Skill> Load(const std::vector<std::string>& dirs);

// The two front-matter keys that matter, after splitting a "SKILL.md" text.
struct FrontMatter {
  std::string name;
  std::string description;
  std::string body;  // the text after the front matter, untrimmed
};
FrontMatter SplitFrontMatter(std::string_view text);

}  // namespace norvel::skills

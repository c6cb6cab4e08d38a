// Skills carried by plugin bundles: one folder per skill in one of three
// layouts (a skill manifest, a skill hub record, or a bare "SKILL.md"), and
// the permission vocabulary they declare.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "plugins/bundle_fs.h"

namespace norvel::plugins {

// One declared configuration field.
struct SkillConfigField {
  std::string Type;
  bool Required = false;
  std::string Description;
  bool Secret = false;
  NORVEL_JSON_FIELDS(json::Field("type", &SkillConfigField::Type),
                     json::Field("required", &SkillConfigField::Required, json::IfSet),
                     json::Field("description", &SkillConfigField::Description, json::IfSet),
                     json::Field("secret", &SkillConfigField::Secret, json::IfSet));
};

struct SkillManifestTool {
  std::string Name;
  std::string Description;
  json::Raw Parameters;
  NORVEL_JSON_FIELDS(json::Field("name", &SkillManifestTool::Name),
                     json::Field("description", &SkillManifestTool::Description),
                     json::Field("parameters", &SkillManifestTool::Parameters, json::IfSet));
};

// "manifest.json" of a skill folder.
struct SkillManifest {
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Author;
  std::string Main;
  std::vector<std::string> Permissions;
  std::map<std::string, SkillConfigField> Config;
  std::vector<SkillManifestTool> Tools;
  NORVEL_JSON_FIELDS(json::Field("name", &SkillManifest::Name),
                     json::Field("version", &SkillManifest::Version),
                     json::Field("description", &SkillManifest::Description),
                     json::Field("author", &SkillManifest::Author),
                     json::Field("main", &SkillManifest::Main, json::IfSet),
                     json::Field("permissions", &SkillManifest::Permissions, json::IfSet),
                     json::Field("config", &SkillManifest::Config, json::IfSet),
                     json::Field("tools", &SkillManifest::Tools, json::IfSet));
};

// "_meta.json" of a skill from the skill hub.
struct tolkHubMeta {
  std::string OwnerID;
  std::string Slug;
  std::string Version;
  int64_t PublishedAt = 0;
  NORVEL_JSON_FIELDS(json::Field("ownerId", &tolkHubMeta::OwnerID),
                     json::Field("slug", &tolkHubMeta::Slug),
                     json::Field("version", &tolkHubMeta::Version),
                     json::Field("publishedAt", &tolkHubMeta::PublishedAt));
};

// One parsed skill folder. Config, Permissions and ToolDefs hold JSON text
// (empty when none).
struct SkillInfo {
  std::string DirName;
  std::string Name;
  std::string Description;
  std::string Instruction;
  std::string Version;
  std::string Author;
  std::string Slug;
  std::string MainFile;
  std::string Config;
  std::string Permissions;
  std::string ToolDefs;
};

// The eight canonical permission names.
const std::vector<std::string>& CanonicalPermissions();

// Reads one skill folder; links inside it are refused.
Result<SkillInfo> ParseSkillDir(const std::string& dir);
// Reads every subdirectory of a skills folder, in name order.
Result<std::vector<SkillInfo>> ScanAll(const std::string& dir);

// Trimmed, lower-cased, aliases mapped, repeats dropped (first kept).
Result<std::vector<std::string>> NormalizePermissions(const std::vector<std::string>& names);
// The permission list stored with a skill row, normalised.
Result<std::vector<std::string>> StoredPermissions(std::string_view stored);

// The front matter of this package's "SKILL.md" reader.
struct FrontMatter {
  std::map<std::string, std::string> keys;
  std::string body;  // untrimmed
};
FrontMatter parseFrontMatter(std::string_view text);

// The same readers inside a bundle: rel is the folder relative to the root
// ("" for the root itself).
Result<SkillInfo> parseSkillDir(const BundleRoot& root, const std::string& rel);
Result<std::vector<SkillInfo>> scanAll(const BundleRoot& root, const std::string& rel);

}  // namespace norvel::plugins

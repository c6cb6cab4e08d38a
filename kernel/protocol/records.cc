#include "protocol/records.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"

namespace norvel::protocol {

RoleModel RoleModels::Get(std::string_view role) const {
  if (role == kModelRoleVision) return Vision;
  if (role == kModelRoleSTT) return STT;
  if (role == kModelRoleTTS) return TTS;
  if (role == kModelRoleImage) return Image;
  return RoleModel{};
}

ParsedModel ParseModelMark(std::string_view mark) {
  ParsedModel out;
  std::string_view rest = str::TrimSpace(mark);
  if (auto at = str::Cut(rest, "@"); at.found) {
    rest = at.before;
    std::optional<int64_t> context = str::ParseInt(str::TrimSpace(at.after));
    if (context && *context > 0) out.Context = *context;
  }
  auto hash = str::Cut(rest, "#");
  out.Name = std::string(str::TrimSpace(hash.before));
  if (!hash.found) return out;
  for (const std::string& piece : str::Split(hash.after, ",")) {
    std::string role = utf8::ToLower(str::TrimSpace(piece));
    bool known = std::find(kModelRoles.begin(), kModelRoles.end(), role) != kModelRoles.end();
    if (!known || std::find(out.Roles.begin(), out.Roles.end(), role) != out.Roles.end()) continue;
    out.Roles.push_back(std::move(role));
  }
  return out;
}

std::string FormatModelMark(const ParsedModel& model) {
  std::string out(str::TrimSpace(model.Name));
  if (out.empty()) return out;
  std::vector<std::string> roles;
  for (std::string_view role : kModelRoles) {
    if (std::find(model.Roles.begin(), model.Roles.end(), role) != model.Roles.end()) {
      roles.emplace_back(role);
    }
  }
  if (!roles.empty()) out += "#" + str::Join(roles, ",");
  if (model.Context > 0) out += "@" + std::to_string(model.Context);
  return out;
}

}  // namespace norvel::protocol

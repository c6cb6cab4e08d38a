/*
 * Converts the text mark of a model to a ParsedModel and back, finds the model of a role by its
 * name, and defines the JSON codecs of the records. ParseModelMark is lenient and FormatModelMark
 * normalizes, so a mark passed through both comes out trimmed, with known roles in lower case and
 * canonical order. Neither function keeps state.
 */
#include "protocol/records.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "protocol/frame.h"

namespace norvel::protocol {

// Compares without trimming or folding case, so "STT" gives a zero RoleModel, whose Configured()
// is false. A new role needs a branch here as well as an entry in kModelRoles.
RoleModel RoleModels::Get(std::string_view role) const {
  if (role == kModelRoleVision) return Vision;
  if (role == kModelRoleSTT) return STT;
  if (role == kModelRoleTTS) return TTS;
  if (role == kModelRoleImage) return Image;
  return RoleModel{};
}

// " m1 #TTS,x,vision,tts@8000" gives Name "m1", Roles {"tts", "vision"} and Context 8000.
ParsedModel ParseModelMark(std::string_view mark) {
  ParsedModel out;
  std::string_view rest = str::TrimSpace(mark);
  if (auto at = str::Cut(rest, "@"); at.found) {
    rest = at.before;
    std::optional<int64_t> context = str::ParseInt(str::TrimSpace(at.after));
    // A zero, negative or unreadable window leaves Context at 0, while the name and roles are
    // still read.
    if (context && *context > 0) out.Context = *context;
  }
  // Roles are looked for only in the text before "@".
  auto hash = str::Cut(rest, "#");
  out.Name = std::string(str::TrimSpace(hash.before));
  if (!hash.found) return out;
  for (const std::string& piece : str::Split(hash.after, ",")) {
    std::string role = utf8::ToLower(str::TrimSpace(piece));
    bool known = std::find(kModelRoles.begin(), kModelRoles.end(), role) != kModelRoles.end();
    // An empty piece, as in "vision,,tts", matches no known role and is dropped here too.
    if (!known || std::find(out.Roles.begin(), out.Roles.end(), role) != out.Roles.end()) continue;
    out.Roles.push_back(std::move(role));
  }
  return out;
}

std::string FormatModelMark(const ParsedModel& model) {
  std::string out(str::TrimSpace(model.Name));
  // Without a name the roles and the window are dropped as well.
  if (out.empty()) return out;
  std::vector<std::string> roles;
  // Walking kModelRoles instead of model.Roles gives the canonical order and removes repeats and
  // unknown names: {"tts", "vision"} becomes "#vision,tts".
  for (std::string_view role : kModelRoles) {
    if (std::find(model.Roles.begin(), model.Roles.end(), role) != model.Roles.end()) {
      roles.emplace_back(role);
    }
  }
  if (!roles.empty()) out += "#" + str::Join(roles, ",");
  // The window goes last because ParseModelMark cuts at "@" before it looks for "#".
  if (model.Context > 0) out += "@" + std::to_string(model.Context);
  return out;
}

// The codecs of records.h and frame.h.
NORVEL_JSON_CODEC_DEFINE(Usage);
NORVEL_JSON_CODEC_DEFINE(ToolContent);
NORVEL_JSON_CODEC_DEFINE(SearchSource);
NORVEL_JSON_CODEC_DEFINE(ThreadRef);
NORVEL_JSON_CODEC_DEFINE(Item);
NORVEL_JSON_CODEC_DEFINE(ItemNotification);
NORVEL_JSON_CODEC_DEFINE(ItemDeltaNotification);
NORVEL_JSON_CODEC_DEFINE(TurnNotification);
NORVEL_JSON_CODEC_DEFINE(ModelConfig);
NORVEL_JSON_CODEC_DEFINE(RoleModel);
NORVEL_JSON_CODEC_DEFINE(RoleModels);
NORVEL_JSON_CODEC_DEFINE(MCPServerConfig);
NORVEL_JSON_CODEC_DEFINE(MCPStartup);
NORVEL_JSON_CODEC_DEFINE(SessionToolsUpdated);
NORVEL_JSON_CODEC_DEFINE(SessionStartParams);
NORVEL_JSON_CODEC_DEFINE(SessionRefresh);
NORVEL_JSON_CODEC_DEFINE(SessionStartResult);
NORVEL_JSON_CODEC_DEFINE(SessionIDParams);
NORVEL_JSON_CODEC_DEFINE(SessionResumeParams);
NORVEL_JSON_CODEC_DEFINE(SessionArchiveParams);
NORVEL_JSON_CODEC_DEFINE(SessionRenameParams);
NORVEL_JSON_CODEC_DEFINE(SessionSearchParams);
NORVEL_JSON_CODEC_DEFINE(SessionHistoryResult);
NORVEL_JSON_CODEC_DEFINE(SessionConfigureParams);
NORVEL_JSON_CODEC_DEFINE(TurnStartParams);
NORVEL_JSON_CODEC_DEFINE(TurnStartResult);
NORVEL_JSON_CODEC_DEFINE(TurnInterruptParams);
NORVEL_JSON_CODEC_DEFINE(InitializeParams);
NORVEL_JSON_CODEC_DEFINE(InitializeResult);
NORVEL_JSON_CODEC_DEFINE(ConfigLocaleParams);
NORVEL_JSON_CODEC_DEFINE(UsageSummaryParams);
NORVEL_JSON_CODEC_DEFINE(ChannelMediaParams);
NORVEL_JSON_CODEC_DEFINE(AudioTranscribeParams);
NORVEL_JSON_CODEC_DEFINE(AudioTranscribeResult);
NORVEL_JSON_CODEC_DEFINE(RPCError);
NORVEL_JSON_CODEC_DEFINE(Frame);

}  // namespace norvel::protocol

/*
 * Turns model lists and capability overrides into the JSON columns of a provider row and back.
 * Lists are merged before they are encoded and overrides are checked, while reading goes through
 * decodeColumn and falls back to an empty value. The rest works in memory: a role is guessed from
 * name patterns, and one layer of capabilities is laid over another while the evidence map notes
 * which source set a key last.
 */
#include "providers/models.h"

#include <algorithm>

#include "base/invalid.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace norvel::providers {

namespace {

bool hasRole(const std::vector<protocol::ModelRole>& roles, std::string_view role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// Empty is valid and stands for unknown, the third state, so an override may leave a capability
// open.
bool triState(const std::string& v) {
  return v.empty() || v == model::kCapabilitySupported || v == model::kCapabilityUnsupported;
}

}  // namespace

model::JSON encodeModels(const std::vector<std::string>& marks) {
  auto text = json::Marshal(MergeModelEntries(marks));
  return model::JSON(text.ok() ? std::move(text).value() : std::string("[]"));
}

std::vector<std::string> decodeModels(const model::JSON& models) {
  return decodeColumn<std::vector<std::string>>(models);
}

std::vector<std::string> MergeModelEntries(const std::vector<std::string>& marks) {
  std::vector<std::string> order;
  std::map<std::string, protocol::ParsedModel> seen;
  for (const std::string& raw : marks) {
    std::string_view mark = str::TrimSpace(raw);
    if (mark.empty()) continue;
    protocol::ParsedModel parsed = protocol::ParseModelMark(mark);
    if (parsed.Name.empty()) continue;
    // The lower-cased name serves only as the key. The entry keeps its first spelling, so "GPT-4o"
    // followed by "gpt-4o" gives one "GPT-4o".
    std::string key = utf8::ToLower(parsed.Name);
    auto it = seen.find(key);
    if (it == seen.end()) {
      order.push_back(key);
      seen.emplace(std::move(key), std::move(parsed));
      continue;
    }
    protocol::ParsedModel& entry = it->second;
    for (const protocol::ModelRole& role : parsed.Roles) {
      if (!hasRole(entry.Roles, role)) entry.Roles.push_back(role);
    }
    // The larger window wins in either order: "a@10" then "A@5" stays at 10.
    entry.Context = std::max(entry.Context, parsed.Context);
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  // The map is sorted by key, so walking it would lose the first-seen order. Every key in order
  // was also put into seen, so operator[] finds an entry here and never adds a blank one.
  for (const std::string& key : order) out.push_back(protocol::FormatModelMark(seen[key]));
  return out;
}

std::vector<protocol::ModelRole> GuessRolesByName(std::string_view name) {
  struct Group {
    std::vector<std::string_view> patterns;
    std::string_view role;
  };
  // The order of the groups settles ties, because the first match wins: "tts-image-1" contains
  // both "tts-" and "image-" and is taken as TTS.
  static const Group kGroups[] = {
      {{"-tts", "tts-", "speech-0", "text-to-speech"}, protocol::kModelRoleTTS},
      {{"-asr", "asr-", "whisper", "transcribe", "speech-to-text"}, protocol::kModelRoleSTT},
      {{"-image", "image-", "imagen", "dall-e", "flux", "wan2", "stable-diffusion", "z-image"},
       protocol::kModelRoleImage},
      {{"-vl-", "-vl", "vision"}, protocol::kModelRoleVision},
  };
  std::string lower = utf8::ToLower(name);
  std::string_view base = lower;
  // Only the part after the last slash is matched, so the prefix of "vision/gpt-4o" suggests no
  // role.
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) {
    base = base.substr(slash + 1);
  }
  for (const Group& g : kGroups) {
    for (std::string_view p : g.patterns) {
      if (str::Contains(base, p)) return {protocol::ModelRole(g.role)};
    }
  }
  return {};
}

void mergeCapabilities(model::ModelCapabilities& target, Evidence* evidence,
                       const model::ModelCapabilities& from,
                       const protocol::CapabilitySource& source) {
  auto note = [&](const char* key) {
    if (evidence) (*evidence)[key] = source;
  };
  auto text = [&](std::string& to, const std::string& v, const char* key) {
    // An empty value means unset: it neither clears the target nor touches the evidence. Layers
    // therefore have to be merged from weakest to strongest.
    if (v.empty()) return;
    to = v;
    note(key);
  };
  text(target.APIProtocol, from.APIProtocol, "apiProtocol");
  if (from.ContextWindow != 0) {
    target.ContextWindow = from.ContextWindow;
    note("contextWindow");
  }
  text(target.AudioInput, from.AudioInput, "audioInput");
  text(target.Tools, from.Tools, "tools");
  text(target.Vision, from.Vision, "vision");
  text(target.Reasoning, from.Reasoning, "reasoning");
  text(target.ReasoningEfforts, from.ReasoningEfforts, "reasoningEfforts");
}

CapabilityMap capabilityOverrides(const model::Provider& row) {
  return decodeColumn<CapabilityMap>(row.CapabilityOverrides);
}

Result<model::JSON> validateCapabilityOverrides(const CapabilityMap& overrides) {
  for (const auto& [name, caps] : overrides) {
    std::string_view trimmed = str::TrimSpace(name);
    // A padded name is refused, not trimmed, since "m " would be stored under a key that a lookup
    // of "m" misses.
    if (trimmed.empty() || trimmed != name) return Invalid("invalid capability model name");
    if (!triState(caps.Tools) || !triState(caps.Vision) || !triState(caps.AudioInput) ||
        !triState(caps.Reasoning)) {
      return Invalid("capabilities must be supported, unsupported or unknown");
    }
    if (!caps.APIProtocol.empty() && !model::ValidAPIProtocol(caps.APIProtocol)) {
      return Invalid("invalid protocol or context window");
    }
    if (caps.ContextWindow < 0 || caps.ContextWindow > model::kMaxContextWindow) {
      return Invalid("invalid protocol or context window");
    }
    // Pieces are compared as written: "low, high" fails on " high", while the empty piece in
    // "low,,ultra" is skipped.
    for (const std::string& piece : str::Split(caps.ReasoningEfforts, ",")) {
      if (piece.empty()) continue;
      if (std::find(model::kReasoningEfforts.begin(), model::kReasoningEfforts.end(), piece) ==
          model::kReasoningEfforts.end()) {
        return Invalid("invalid reasoning effort: " + piece);
      }
    }
  }
  NORVEL_ASSIGN_OR_RETURN(std::string text, json::Marshal(overrides));
  return model::JSON(std::move(text));
}

}  // namespace norvel::providers

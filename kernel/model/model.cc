/*
 * Cleans model settings by copying only recognised values into a fresh record, so unknown ones end
 * up empty or 0 and raise no error.
 */
#include "model/model.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace norvel::model {

namespace {

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string triState(const std::string& v) {
  return v == kCapabilitySupported || v == kCapabilityUnsupported ? v : std::string();
}

}  // namespace

APIProtocol NormalizedAPIProtocol(std::string_view protocol) {
  if (protocol.empty()) return APIProtocol(kAPIProtocolChatCompletions);
  return APIProtocol(protocol);
}

bool ValidAPIProtocol(std::string_view protocol) {
  return oneOf(kAPIProtocols, NormalizedAPIProtocol(protocol));
}

ModelCapabilities ModelCapabilities::Normalized() const {
  ModelCapabilities out;
  out.Tools = triState(Tools);
  out.Vision = triState(Vision);
  out.AudioInput = triState(AudioInput);
  out.Reasoning = triState(Reasoning);
  // An empty dialect stays empty here, whereas NormalizedAPIProtocol would fill in
  // chat-completions.
  if (APIProtocol.empty() || oneOf(kAPIProtocols, APIProtocol)) out.APIProtocol = APIProtocol;
  if (ContextWindow >= 0 && ContextWindow <= kMaxContextWindow) out.ContextWindow = ContextWindow;
  // Tests the cleaned value: an unknown Reasoning has become empty by now and does not discard the
  // efforts.
  if (out.Reasoning != kCapabilityUnsupported) {
    std::vector<std::string> kept;
    for (const std::string& piece : str::Split(ReasoningEfforts, ",")) {
      std::string effort(str::TrimSpace(piece));
      if (!oneOf(kReasoningEfforts, effort)) continue;
      // The first occurrence fixes the position, so "low, high ,low" becomes "low,high".
      if (std::find(kept.begin(), kept.end(), effort) != kept.end()) continue;
      kept.push_back(std::move(effort));
    }
    out.ReasoningEfforts = str::Join(kept, ",");
  }
  return out;
}

NORVEL_JSON_CODEC_DEFINE(ModelCapabilities);

}  // namespace norvel::model

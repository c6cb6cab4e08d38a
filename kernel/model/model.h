// Model dialects and capabilities shared by the application database, the
// provider service and the wire records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_record.h"

namespace norvel::model {

// The wire dialect of a model endpoint. Other values pass through unchanged.
using APIProtocol = std::string;
inline constexpr std::string_view kAPIProtocolChatCompletions = "chat-completions";
inline constexpr std::string_view kAPIProtocolResponses = "responses";
inline constexpr std::string_view kAPIProtocolAnthropicMessages = "anthropic-messages";
inline constexpr std::string_view kAPIProtocolGemini = "gemini";
inline constexpr std::array<std::string_view, 4> kAPIProtocols = {
    kAPIProtocolChatCompletions, kAPIProtocolResponses, kAPIProtocolAnthropicMessages,
    kAPIProtocolGemini};

// `Normalized` of an APIProtocol: the value, or chat-completions when empty.
APIProtocol NormalizedAPIProtocol(std::string_view protocol);
// `Valid` of an APIProtocol: the normalised value is one of the four dialects
// (so the empty value is valid). Case matters.
bool ValidAPIProtocol(std::string_view protocol);

// Values of the tri-state capability fields; empty says nothing.
inline constexpr std::string_view kCapabilitySupported = "supported";
inline constexpr std::string_view kCapabilityUnsupported = "unsupported";

// Reasoning efforts a capability record may list, in their canonical spelling.
inline constexpr std::array<std::string_view, 8> kReasoningEfforts = {
    "none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};

// The largest context window a capability record may state.
inline constexpr int64_t kMaxContextWindow = 100'000'000;

// What a model can do. Every field is optional information: empty (or 0)
// makes no statement.
struct ModelCapabilities {
  ::norvel::model::APIProtocol APIProtocol{};
  int64_t ContextWindow = 0;
  std::string AudioInput{};  // "supported", "unsupported" or empty
  std::string Tools{};
  std::string Vision{};
  std::string Reasoning{};
  std::string ReasoningEfforts{};  // comma-separated efforts

  // A cleaned copy: unknown tri-state values, dialects and efforts dropped,
  // an out-of-range window zeroed, no efforts when reasoning is unsupported.
  ModelCapabilities Normalized() const;

  bool operator==(const ModelCapabilities&) const = default;

  NORVEL_JSON_FIELDS(json::Field("apiProtocol", &ModelCapabilities::APIProtocol, json::IfSet),
                     json::Field("contextWindow", &ModelCapabilities::ContextWindow, json::IfSet),
                     json::Field("audioInput", &ModelCapabilities::AudioInput, json::IfSet),
                     json::Field("tools", &ModelCapabilities::Tools, json::IfSet),
                     json::Field("vision", &ModelCapabilities::Vision, json::IfSet),
                     json::Field("reasoning", &ModelCapabilities::Reasoning, json::IfSet),
                     json::Field("reasoningEfforts", &ModelCapabilities::ReasoningEfforts,
                                 json::IfSet));
};
NORVEL_JSON_CODEC(ModelCapabilities);

}  // namespace norvel::model

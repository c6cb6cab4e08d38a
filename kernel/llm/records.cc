#include "llm/records.h"

namespace norvel::llm {

// The codecs of records.h, compiled once here.
NORVEL_JSON_CODEC_DEFINE(ToolCall);
NORVEL_JSON_CODEC_DEFINE(Audio);
NORVEL_JSON_CODEC_DEFINE(Reference);
NORVEL_JSON_CODEC_DEFINE(Shown);
NORVEL_JSON_CODEC_DEFINE(ProviderState);
NORVEL_JSON_CODEC_DEFINE(Message);

uint64_t Fingerprint(const Message& m) { return json::Hash(m); }

bool ProducedNothing(const Message& m) {
  return m.Role == kRoleAssistant && m.Content.empty() && m.ToolCalls.empty() && m.Sampling;
}

HeldMessage::HeldMessage(Message m) : HeldMessage(std::move(m), true) {}

HeldMessage HeldMessage::Once(Message m) { return HeldMessage(std::move(m), false); }

HeldMessage::HeldMessage(Message m, bool print) {
  for (const ToolCall& tc : m.ToolCalls) {
    if (tc.Arguments.empty() || json::Validate(tc.Arguments)) word_ |= kBadCalls;
  }
  if (!m.Images.empty()) word_ |= kImages;
  if (!m.Audio.empty()) word_ |= kAudio;
  if (llm::ProducedNothing(m)) word_ |= kNothing;
  if (m.Role == kRoleSystem) word_ |= kSystem;
  if (m.Role == kRoleTool) word_ |= kTool;
  // The fingerprint's own low bits give way to the flags; one above them
  // keeps it from 0, which stands for none.
  if (print) word_ |= (Fingerprint(m) & ~kFlags) | (kFlags + 1);
  m_ = std::make_shared<const Message>(std::move(m));
}

}  // namespace norvel::llm

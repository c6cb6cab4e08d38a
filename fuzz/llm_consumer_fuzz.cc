// The stream consumers of the four dialects must never crash or hang on
// whatever a service sends, and a failed answer never carries tool calls or
// provider state. The first byte picks the dialect and the size of the
// pieces the body arrives in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "llm/adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvel;
  if (size < 1) return 0;
  uint8_t pick = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t deltas = 0;
  llm::DeltaFunc onDelta = [&](const llm::Delta& d) {
    if (!d.Content.empty() && !d.Reasoning.empty()) std::abort();
    deltas++;
  };
  std::unique_ptr<llm::StreamConsumer> c;
  switch (pick & 3) {
    case 0:
      c = llm::newChatCompletionsConsumer(onDelta);
      break;
    case 1:
      c = llm::newResponsesConsumer(onDelta);
      break;
    case 2:
      c = llm::newAnthropicConsumer(onDelta);
      break;
    default:
      c = llm::newGeminiConsumer(onDelta);
      break;
  }
  size_t step = 1 + (pick >> 2) * 7;
  bool stopped = false;
  for (size_t at = 0; at < body.size() && !stopped; at += step) {
    stopped = static_cast<bool>(c->Feed(body.substr(at, step)));
  }
  llm::Response resp;
  Error err = c->Finish(Error(), &resp);
  if (err) {
    if (!resp.ToolCalls.empty() || resp.ProviderState) std::abort();
    return 0;
  }
  // What is kept goes back to the service later: it must be JSON.
  if (resp.ProviderState) {
    for (const json::Raw& item : resp.ProviderState->Output) {
      if (json::Validate(item.text)) std::abort();
    }
  }
  // Only chat-completions passes arguments on unchecked.
  for (const llm::ToolCall& tc : resp.ToolCalls) {
    if ((pick & 3) != 0 && (tc.Name.empty() || json::Validate(tc.Arguments))) std::abort();
  }
  return 0;
}

// Records the kernel shares with the model client. The history Message (with
// its nested records) is also the storage format of session histories, so
// its JSON keys and omission rules are fixed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/boxed.h"
#include "base/json.h"
#include "base/json_record.h"
#include "model/model.h"
#include "protocol/records.h"

namespace norvel::llm {

// "system", "user", "assistant" or "tool".
using Role = std::string;
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

// A call requested by the model; Arguments holds a JSON value as text.
struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;

  bool operator==(const ToolCall&) const = default;
  NORVEL_JSON_FIELDS(json::Field("id", &ToolCall::ID), json::Field("name", &ToolCall::Name),
                     json::Field("arguments", &ToolCall::Arguments));
};
NORVEL_JSON_CODEC(ToolCall);

// An audio clip attached to a user message. Data is never stored; the
// session loads it from Path before a request.
struct Audio {
  std::string SHA256;  // hex digest of the data
  std::string Path;
  std::string Format;  // "wav" or "mp3" for clips sent natively
  int64_t DurationMS = 0;
  std::vector<std::string> RejectedRoutes;  // routes that refused the clip
  std::string Data;

  bool operator==(const Audio&) const = default;
  NORVEL_JSON_FIELDS(json::Field("sha256", &Audio::SHA256, json::IfSet),
                     json::Field("path", &Audio::Path), json::Field("format", &Audio::Format),
                     json::Field("durationMs", &Audio::DurationMS),
                     json::Field("rejectedRoutes", &Audio::RejectedRoutes, json::IfSet));
};
NORVEL_JSON_CODEC(Audio);

// An item the user referred to.
struct Reference {
  std::string ID;
  std::string Title;

  bool operator==(const Reference&) const = default;
  NORVEL_JSON_FIELDS(json::Field("ID", &Reference::ID), json::Field("Title", &Reference::Title));
};
NORVEL_JSON_CODEC(Reference);

// What the user saw, where it differs from the model's text.
struct Shown {
  std::string Text;
  std::vector<json::Bytes> Images;
  bool Hidden = false;
  std::vector<Reference> References;

  bool operator==(const Shown&) const = default;
  NORVEL_JSON_FIELDS(json::Field("Text", &Shown::Text),
                     json::Field("Images", &Shown::Images, json::IfSet),
                     json::Field("Hidden", &Shown::Hidden, json::IfSet),
                     json::Field("References", &Shown::References, json::IfSet));
};
NORVEL_JSON_CODEC(Shown);

// State a service expects back verbatim with an assistant message. A dialect
// replays it only to the same provider, protocol, base URL and model.
struct ProviderState {
  int64_t ProviderID = 0;
  model::APIProtocol Protocol;
  std::string BaseURL;
  std::string Model;
  std::vector<json::Raw> Output;

  bool operator==(const ProviderState&) const = default;
  NORVEL_JSON_FIELDS(json::Field("providerId", &ProviderState::ProviderID, json::IfSet),
                     json::Field("protocol", &ProviderState::Protocol),
                     json::Field("baseUrl", &ProviderState::BaseURL),
                     json::Field("model", &ProviderState::Model),
                     json::Field("output", &ProviderState::Output, json::NullIfEmpty));
};
NORVEL_JSON_CODEC(ProviderState);

// One entry of a conversation history. The client reads Role, Content,
// ToolCalls, ToolCallID, Images, Audio, Sampling and ProviderState; the rest
// travels with the history for the session and the interface.
//
// A session holds thousands of these for its life: the members that are
// large and rarely set are kept out of line.
struct Message {
  std::vector<llm::Audio> Audio;
  Boxed<protocol::Item> Sampling;
  std::string ID;
  std::string RequestID;
  llm::Role Role;
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  Boxed<llm::ProviderState> ProviderState;
  std::vector<std::string> Artifacts;
  std::vector<protocol::ToolContent> OutputContent;
  std::vector<protocol::SearchSource> Sources;
  std::vector<json::Bytes> Images;  // PNG
  int64_t At = 0;                   // Unix milliseconds
  Boxed<llm::Shown> Shown;

  bool operator==(const Message&) const = default;
  NORVEL_JSON_FIELDS(json::Field("audio", &Message::Audio, json::IfSet),
                     json::Field("sampling", &Message::Sampling, json::Optional),
                     json::Field("ID", &Message::ID, json::IfSet),
                     json::Field("RequestID", &Message::RequestID, json::IfSet),
                     json::Field("Role", &Message::Role), json::Field("Content", &Message::Content),
                     json::Field("ToolCalls", &Message::ToolCalls, json::NullIfEmpty),
                     json::Field("ToolCallID", &Message::ToolCallID),
                     json::Field("providerState", &Message::ProviderState, json::Optional),
                     json::Field("artifacts", &Message::Artifacts, json::IfSet),
                     json::Field("outputContent", &Message::OutputContent, json::IfSet),
                     json::Field("sources", &Message::Sources, json::IfSet),
                     json::Field("Images", &Message::Images, json::NullIfEmpty),
                     json::Field("At", &Message::At, json::IfSet),
                     json::Field("Shown", &Message::Shown, json::Optional));
};
NORVEL_JSON_CODEC(Message);

// A hash of every stored field of m (see json::Hash): what tells one state
// of a message from another without a copy of it.
uint64_t Fingerprint(const Message& m);

// A tool declared to the model. Empty Parameters means no parameters.
struct Tool {
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw JSON Schema
};

// One streaming request.
struct Request {
  std::string Model;
  std::vector<Message> Messages;  // system message first
  std::vector<Tool> Tools;
  std::optional<double> Temperature;
  int64_t MaxTokens = 0;  // 0: not sent
  std::string ReasoningEffort;
  std::string ReasoningSummary;  // "auto", "concise", "detailed"
  // The effort is only a preference: one the route cannot honour is dropped
  // instead of failing the call.
  bool ReasoningPreference = false;
  bool DisableThinking = false;
  std::function<void()> OnRequest;    // right before the request is sent
  std::function<void()> OnFirstByte;  // first bytes of a successful answer
};

// One streamed piece: answer text or reasoning text, never both.
struct Delta {
  std::string Content;
  std::string Reasoning;
};

using DeltaFunc = std::function<void(const Delta&)>;

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;

  bool operator==(const Usage&) const = default;
};

// The result of Stream. On failure Content and Reasoning hold the partial
// texts and ToolCalls and ProviderState are empty.
struct Response {
  std::optional<protocol::Item> Sampling;  // filled by the session
  std::string LocalItemID;                 // filled by the session
  std::string Content;
  // The reasoning text as its deltas streamed it; the stream's only copy,
  // so that it is held once however long it grows.
  std::string Reasoning;
  std::vector<ToolCall> ToolCalls;
  std::string FinishReason;
  llm::Usage Usage;
  std::optional<llm::ProviderState> ProviderState;
};

}  // namespace norvel::llm

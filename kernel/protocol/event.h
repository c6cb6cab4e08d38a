// The events of a channel turn: what a messaging channel observes while the
// agent answers one of its messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "model/records.h"

namespace norvel::protocol {

using EventKind = std::string;
// Kinds are plain text compared by value; EventKind is only an alias of std::string, so the
// compiler does not catch a misspelt one.
inline constexpr std::string_view kEventAssistantDelta = "assistant.delta";
inline constexpr std::string_view kEventTurnCompleted = "turn.completed";
inline constexpr std::string_view kEventTurnFailed = "turn.failed";
// The message was accepted and its turn begins; no other field is set.
inline constexpr std::string_view kEventTurnStarted = "turn.started";

// One flat record serves every kind, and a field that does not apply keeps its default. Only
// "kind" and "thread_id" are written unconditionally; the rest are left out when unset, so a
// started event stays small.
struct Event {
  EventKind Kind{};
  std::string ThreadID{};
  std::string TurnID{};
  // Shared, so copies of an event point to the same item; null when the event carries none.
  std::shared_ptr<model::RolloutItem> Item{};
  std::string CallID{};
  std::string Name{};
  std::string Status{};
  std::string Message{};
  std::string Input{};
  std::string Output{};
  std::string Delta{};
  std::string Error{};
  // Zero doubles as unset for both numbers, so a duration of 0 ms is not written.
  int64_t StartedAt = 0;
  int64_t DurationMS = 0;
  NORVEL_JSON_FIELDS(json::Field("kind", &Event::Kind), json::Field("thread_id", &Event::ThreadID),
                     json::Field("turn_id", &Event::TurnID, json::IfSet),
                     json::Field("item", &Event::Item, json::Optional),
                     json::Field("call_id", &Event::CallID, json::IfSet),
                     json::Field("name", &Event::Name, json::IfSet),
                     json::Field("status", &Event::Status, json::IfSet),
                     json::Field("message", &Event::Message, json::IfSet),
                     json::Field("input", &Event::Input, json::IfSet),
                     json::Field("output", &Event::Output, json::IfSet),
                     json::Field("delta", &Event::Delta, json::IfSet),
                     json::Field("error", &Event::Error, json::IfSet),
                     json::Field("started_at", &Event::StartedAt, json::IfSet),
                     json::Field("duration_ms", &Event::DurationMS, json::IfSet));
};

}  // namespace norvel::protocol

// What crosses between the channel adapters and the agent: the gateway a
// channel submits inbound messages to, the message, and the events of the
// turn that answers it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "model/records.h"

namespace norvel::plugins {

using EventKind = std::string;
inline constexpr std::string_view kEventAssistantDelta = "assistant.delta";
inline constexpr std::string_view kEventTurnCompleted = "turn.completed";
inline constexpr std::string_view kEventTurnFailed = "turn.failed";

struct Event {
  EventKind Kind;
  std::string ThreadID;
  std::string TurnID;
  std::shared_ptr<model::RolloutItem> Item;
  std::string CallID;
  std::string Name;
  std::string Status;
  std::string Message;
  std::string Input;
  std::string Output;
  std::string Delta;
  std::string Error;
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

struct InboundFile {
  std::string Name;
  std::string Data;
};

// One normalised message of a channel conversation.
struct Inbound {
  std::string ChannelID;
  std::string ConnectionID;
  std::string ExternalKey;
  std::string DisplayName;
  std::string SenderID;
  std::string Text;
  std::vector<std::string> Attachments;
  std::vector<std::string> Images;  // raw bytes of each picture
  std::vector<InboundFile> Files;
};

using Observe = std::function<Error(const Event&)>;

// Where a channel submits the messages it receives: runs one turn of the
// conversation's session and returns when it has ended.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual Error Submit(const Context& ctx, const std::string& pluginUUID, const Inbound& in,
                       const Observe& observe) = 0;
};

}  // namespace norvel::plugins

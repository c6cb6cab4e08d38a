// What crosses between the channel adapters and the agent: the gateway a
// channel submits inbound messages to, the message, and the events of the
// turn that answers it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/event.h"

namespace norvel::plugins {

using protocol::Event;
using protocol::EventKind;
using protocol::kEventAssistantDelta;
using protocol::kEventTurnCompleted;
using protocol::kEventTurnFailed;
using protocol::kEventTurnStarted;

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
  // Fetches the message's pictures and files into Images and Files (and
  // notes of failed downloads into Text). The gateway calls it only for a
  // conversation that may reach the agent, so a stranger costs no download.
  std::function<void(const Context& ctx, Inbound& in)> FetchMedia;
};

// Called with the turn's emitter lock held, which ranks between a session's
// run lock and the request service's submission lock; a lock an observer
// takes ranks above the emitter's and must not be held while submitting.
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

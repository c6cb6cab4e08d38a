// The Feishu channel: one bot application's messages, received over the
// open platform's long connection and answered as replies.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/gateway.h"
#include "plugins/host.h"

namespace norvel::channels {

namespace feishu {

// The adapter of the provider "builtin:feishu".
std::unique_ptr<plugins::Channel> New();

// The longest text of one reply message, in code points.
inline constexpr size_t kReplyPieceRunes = 4000;

struct Normalized {
  std::string messageID;
  plugins::Inbound in;
};

// The record of one "im.message.receive_v1" event (the event object of the
// envelope), or none when it is no text for the bot.
std::optional<Normalized> Normalize(std::string_view eventJSON, std::string_view botOpenID);

// The reply pieces of a text, in order.
std::vector<std::string> SplitReply(std::string_view text);

}  // namespace feishu
}  // namespace norvel::channels

// The Telegram channel: one bot account, read by long polling of the Bot
// API; private messages and group messages addressed to the bot become
// agent turns, answered in the same chat (and forum topic).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "plugins/gateway.h"
#include "plugins/host.h"

namespace norvel::channels::telegram {

// The Bot API records as the adapter reads them.
struct User {
  int64_t ID = 0;
  bool IsBot = false;
  std::string Username;
  NORVEL_JSON_FIELDS(json::Field("id", &User::ID), json::Field("is_bot", &User::IsBot),
                     json::Field("username", &User::Username));
};

struct Entity {
  std::string Type;
  int64_t Offset = 0;
  int64_t Length = 0;
  NORVEL_JSON_FIELDS(json::Field("type", &Entity::Type), json::Field("offset", &Entity::Offset),
                     json::Field("length", &Entity::Length));
};

struct ChatInfo {
  int64_t ID = 0;
  std::string Type;
  std::string Title;
  NORVEL_JSON_FIELDS(json::Field("id", &ChatInfo::ID), json::Field("type", &ChatInfo::Type),
                     json::Field("title", &ChatInfo::Title));
};

// Of the message replied to, only its sender is read.
struct RepliedTo {
  std::optional<User> From;
  NORVEL_JSON_FIELDS(json::Field("from", &RepliedTo::From, json::Optional));
};

struct Message {
  int64_t MessageID = 0;
  int64_t ThreadID = 0;  // 0 when absent
  std::string Text;
  std::optional<User> From;
  std::optional<RepliedTo> ReplyTo;
  ChatInfo Chat;
  std::vector<Entity> Entities;
  NORVEL_JSON_FIELDS(json::Field("message_id", &Message::MessageID),
                     json::Field("message_thread_id", &Message::ThreadID), json::Field("text", &Message::Text),
                     json::Field("from", &Message::From, json::Optional),
                     json::Field("reply_to_message", &Message::ReplyTo, json::Optional),
                     json::Field("chat", &Message::Chat), json::Field("entities", &Message::Entities));
};

// The longest piece of a reply, in code points.
inline constexpr size_t kPieceLimit = 2000;

// Whether a trimmed token has the Bot API's form.
bool ValidToken(std::string_view token);
// The record a message yields for the agent, or none.
std::optional<plugins::Inbound> Normalize(const Message& m, const User& bot);
// The text in pieces of at most kPieceLimit code points.
std::vector<std::string> Pieces(std::string_view text);

// A fresh adapter on the current channel settings.
std::unique_ptr<plugins::Channel> New();

// Forgets every kept poll offset (tests).
void ResetOffsetsForTesting();

}  // namespace norvel::channels::telegram

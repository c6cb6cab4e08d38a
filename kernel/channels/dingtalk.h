// The DingTalk channel: one robot application over Stream mode. Each attempt
// registers a fresh Stream connection with the client credentials, keeps the
// websocket DingTalk assigns, answers its keep-alive, acknowledges every
// event and answers text messages through the session webhook that came
// with them.
//
// Every connection goes outward, so authenticity rests on TLS and on the
// address checks: the Stream endpoint must be a wss address on a subdomain
// of the Stream domain and a webhook exactly the webhook host's sending path,
// both on the default port, without user information.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/url.h"
#include "channels/reply.h"
#include "plugins/gateway.h"
#include "plugins/host.h"

namespace norvel::channels::dingtalk {

inline constexpr std::string_view kRobotTopic = "/v1.0/im/bot/messages/get";
// The longest Stream message read; a longer one ends the attempt.
inline constexpr size_t kFrameLimit = 1024 * 1024;
// The longest reply piece, in code points.
inline constexpr size_t kPieceRunes = 4000;

// One Stream message from DingTalk.
struct Frame {
  std::string Type;
  std::map<std::string, std::string> Headers;
  std::string Data;
  std::string Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? "" : it->second;
  }
  NORVEL_JSON_FIELDS(json::Field("type", &Frame::Type), json::Field("headers", &Frame::Headers),
                     json::Field("data", &Frame::Data));
};

struct AckHeaders {
  std::string ContentType = "application/json";
  std::string MessageID;
  NORVEL_JSON_FIELDS(json::Field("contentType", &AckHeaders::ContentType),
                     json::Field("messageId", &AckHeaders::MessageID));
};

// Our answer to one event.
struct Ack {
  int64_t Code = 200;
  AckHeaders Headers;
  std::string Message = "ok";
  std::string Data;
  NORVEL_JSON_FIELDS(json::Field("code", &Ack::Code), json::Field("headers", &Ack::Headers),
                     json::Field("message", &Ack::Message), json::Field("data", &Ack::Data));
};

struct CallbackText {
  std::string Content;
  NORVEL_JSON_FIELDS(json::Field("content", &CallbackText::Content));
};

// A robot message, the data of a CALLBACK frame.
struct Callback {
  std::string ID;
  std::string ConversationID;
  std::string ConversationType;
  std::string ConversationTitle;
  std::string SenderID;
  std::string SenderNick;
  bool IsInAtList = false;
  std::string Kind;
  std::string Webhook;
  int64_t WebhookExpiry = 0;  // Unix ms; 0 or less: no limit
  CallbackText Text;
  NORVEL_JSON_FIELDS(json::Field("msgId", &Callback::ID), json::Field("conversationId", &Callback::ConversationID),
                     json::Field("conversationType", &Callback::ConversationType),
                     json::Field("conversationTitle", &Callback::ConversationTitle),
                     json::Field("senderId", &Callback::SenderID), json::Field("senderNick", &Callback::SenderNick),
                     json::Field("isInAtList", &Callback::IsInAtList), json::Field("msgtype", &Callback::Kind),
                     json::Field("sessionWebhook", &Callback::Webhook),
                     json::Field("sessionWebhookExpiredTime", &Callback::WebhookExpiry),
                     json::Field("text", &Callback::Text));
};

// The address checks, against the current channel settings.
bool StreamEndpointAllowed(const url::URL& u);
bool WebhookAllowed(const url::URL& u);

// The endpoint with its "ticket" parameter set; nullopt when the endpoint
// fails the check or the ticket is empty.
std::optional<std::string> StreamAddress(const std::string& endpoint, const std::string& ticket);

// The message as the inbox takes it, or nothing when it is not a text for
// the robot with a usable webhook.
std::optional<plugins::Inbound> Normalize(const Callback& c);

std::unique_ptr<plugins::Channel> New();

}  // namespace norvel::channels::dingtalk

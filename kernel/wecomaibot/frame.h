// The frame envelope of the AI-bot WebSocket protocol and the form of the
// request ids the bot makes itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace norvel::wecomaibot {

inline constexpr std::string_view kCmdSubscribe = "aibot_subscribe";
inline constexpr std::string_view kCmdHeartbeat = "ping";
inline constexpr std::string_view kCmdRespondMsg = "aibot_respond_msg";
inline constexpr std::string_view kCmdMsgCallback = "aibot_msg_callback";
inline constexpr std::string_view kCmdEventCallback = "aibot_event_callback";

struct WsFrameHeaders {
  std::string ReqID;  // "req_id", always written
};

// One JSON object per WebSocket message, both ways. Written with the keys
// "cmd" (left out when empty), "headers", "body" (left out when empty),
// "errcode" (left out when 0) and "errmsg" (left out when empty), in that
// order; other keys of a received frame are ignored.
struct WsFrame {
  std::string Cmd;
  WsFrameHeaders Headers;
  json::Raw Body;  // any JSON value as its text; empty: none
  int64_t ErrCode = 0;
  std::string ErrMsg;
};

// The frame's JSON text; fails when Body is not one JSON value.
Result<std::string> EncodeFrame(const WsFrame& f);
// Fails unless text is a JSON object whose known keys have their types.
Result<WsFrame> DecodeFrame(std::string_view text);

// prefix + "_" + Unix time in nanoseconds + "_" + 8 lower-case hexadecimal
// digits of 4 secure random bytes.
std::string generateReqID(std::string_view prefix);

}  // namespace norvel::wecomaibot

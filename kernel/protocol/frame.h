// One JSON-RPC 2.0 message of the frame protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"

namespace norvel::protocol {

inline constexpr std::string_view kJSONRPCVersion = "2.0";

// Error codes of the frame protocol.
inline constexpr int64_t kCodeParseError = -32700;
inline constexpr int64_t kCodeMethodNotFound = -32601;
inline constexpr int64_t kCodeInvalidParams = -32602;
inline constexpr int64_t kCodeInternalError = -32603;

struct RPCError {
  int64_t Code = 0;
  std::string Message{};

  bool operator==(const RPCError&) const = default;
  NORVEL_JSON_FIELDS(json::Field("code", &RPCError::Code),
                     json::Field("message", &RPCError::Message));
};
NORVEL_JSON_CODEC(RPCError);

// Raw members keep the exact text of the member; empty means absent, and a
// member holding null is the present value "null". The id is echoed byte for
// byte in replies.
struct Frame {
  std::string JSONRPC{};  // not checked on input
  json::Raw ID{};
  std::string Method{};
  json::Raw Params{};
  json::Raw Result{};
  std::optional<RPCError> Error{};

  bool operator==(const Frame&) const = default;
  NORVEL_JSON_FIELDS(json::Field("jsonrpc", &Frame::JSONRPC),
                     json::Field("id", &Frame::ID, json::IfSet),
                     json::Field("method", &Frame::Method, json::IfSet),
                     json::Field("params", &Frame::Params, json::IfSet),
                     json::Field("result", &Frame::Result, json::IfSet),
                     json::Field("error", &Frame::Error, json::Optional));
};
NORVEL_JSON_CODEC(Frame);

}  // namespace norvel::protocol

// Our client of the Feishu open platform: the API calls the channel makes
// (tenant token, bot identity, replies) and the long connection that
// delivers events as protobuf frames over a WebSocket.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/mutex.h"

namespace norvel::channels::feishu {

// ---- Frames of the long connection.

struct FrameHeader {
  std::string key;
  std::string value;
  bool operator==(const FrameHeader&) const = default;
};

inline constexpr int32_t kMethodControl = 0;
inline constexpr int32_t kMethodData = 1;

struct Frame {
  uint64_t seqID = 0;
  uint64_t logID = 0;
  int32_t service = 0;
  int32_t method = 0;
  std::vector<FrameHeader> headers;
  std::string payloadEncoding;
  std::string payloadType;
  std::string payload;
  std::string logIDNew;

  // The first value of key; empty when absent.
  std::string Header(std::string_view key) const;
  // Replaces the value of key, or appends it.
  void SetHeader(std::string_view key, std::string value);
  bool operator==(const Frame&) const = default;
};

// The longest frame read from the long connection.
inline constexpr size_t kMaxFrameBytes = 1024 * 1024;

std::string EncodeFrame(const Frame& f);
// Fails on truncated varints, lengths past the end, unknown wire types and
// input longer than kMaxFrameBytes; unknown fields are skipped.
Result<Frame> DecodeFrame(std::string_view data);

// The parts of one event, announced as "sum" with each part's "seq".
inline constexpr int kMaxEventParts = 64;
// The longest event put together from its parts.
inline constexpr size_t kMaxEventBytes = 1024 * 1024;
// Events whose parts are still arriving; the oldest is dropped beyond this.
inline constexpr size_t kMaxPendingEvents = 8;

// Puts events sent in parts together, within the limits above.
class Reassembly {
 public:
  // The whole payload once every part arrived, none while parts are
  // missing; an error (and the parts dropped) when the part is out of range
  // or the event would grow past its limit.
  Result<std::optional<std::string>> Add(const std::string& messageID, int64_t sum, int64_t seq,
                                         std::string payload);
  size_t Pending() const { return pending_.size(); }

 private:
  struct Parts {
    std::string messageID;
    std::vector<std::optional<std::string>> parts;
    size_t bytes = 0;
    size_t have = 0;
  };
  std::deque<Parts> pending_;
};

// ---- The API.

struct Credentials {
  std::string appID;
  std::string appSecret;
};

// Where the long connection is opened and how often it is pinged.
struct Endpoint {
  std::string url;
  Duration pingInterval = std::chrono::seconds(120);
};

// One application's API client; safe for concurrent use. It fetches the
// tenant access token itself and keeps it until a minute before it expires.
// Its error texts never carry the secret, the token or a URL.
class API {
 public:
  // base: the open platform, without a trailing slash.
  API(std::string base, Credentials creds, Duration timeout = std::chrono::seconds(15));

  // The bot's open id (an error unless the answer is a success with one).
  Result<std::string> BotOpenID(const Context& ctx) const;
  // Replies to a message with one text message.
  Error Reply(const Context& ctx, const std::string& messageID, const std::string& text) const;
  // Asks where to open the long connection.
  Result<Endpoint> LongConnectionEndpoint(const Context& ctx) const;

 private:
  Result<std::string> token(const Context& ctx) const EXCLUDES(mu_);

  const std::string base_;
  const Credentials creds_;
  const http::Client client_;
  mutable Mutex mu_;
  mutable std::string token_ GUARDED_BY(mu_);
  mutable TimePoint tokenUntil_ GUARDED_BY(mu_);
};

// ---- The long connection.

// Handles one whole event payload (JSON); an error is answered to the
// platform as a failure.
using EventHandler = std::function<Error(std::string_view payload)>;

struct ListenOptions {
  // ws:// on 127.0.0.1 allowed besides wss:// (tests only).
  bool allowLoopback = false;
  // Called once the long connection is open.
  std::function<void()> onOpen;
};

// The error Listen returns when the platform closed the connection.
const Error& ErrClosed();

// Opens the long connection and serves it until it ends: returns the
// context's error once ctx ended, ErrClosed() when the platform closed it,
// another error when it failed.
Error Listen(const Context& ctx, const Endpoint& endpoint, const EventHandler& onEvent,
             const ListenOptions& opts = {});

}  // namespace norvel::channels::feishu

// A WebSocket client (ws and wss) for the messaging channels' long
// connections.
//
// TLS peers are always verified (the system's authorities plus the extra
// ones of http::SetExtraCAFile). The handshake follows no redirect and uses
// no proxy. Each message is bounded in size; pings from the peer are
// answered while a Read is waiting. The connection closes when the context
// given to Dial ends.
//
// One Read may run at a time, and one write (Write, Ping, Close) at a time;
// a Read and a write may run together from different tasks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace norvel::websocket {

struct Options {
  // Limit for connecting, TLS and the upgrade together.
  Duration handshakeTimeout = std::chrono::seconds(10);
  // The longest message Read accepts; a longer one ends the connection.
  size_t maxMessageBytes = 1024 * 1024;
  // A message begun must end within this many frames (control frames
  // between its fragments included) and this time from its first frame,
  // whatever the read deadline; otherwise the connection ends. Between
  // messages the peer may send as many pings and pongs per that time.
  size_t maxMessageFrames = 1024;
  Duration maxMessageTime = std::chrono::seconds(30);
  // Extra headers of the upgrade request.
  http::Headers headers;
};

enum class Type { Text, Binary };

struct Message {
  Type type = Type::Text;
  std::string data;
};

// The detail of Read's error when the peer closed the connection with a
// close frame (read with err.As<ClosedByPeer>()).
struct ClosedByPeer : ErrorDetail {
  int code = 0;
};

class Conn {
 public:
  // Connects to a "ws://" or "wss://" URL. ctx bounds the handshake and the
  // whole connection.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& url, const Options& opts = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Read gives up at this time (none: never); the connection is then over.
  void SetReadDeadline(std::optional<TimePoint> t);
  // The next text or binary message. Fails when the peer closed, the
  // deadline passed, a message was too long, took too many frames or too
  // long to finish, or the context ended (then with the context's error).
  Result<Message> Read();
  // Sends one message, giving up at the deadline.
  Error Write(Type type, std::string_view data, TimePoint deadline);
  Error Ping(std::string_view payload, TimePoint deadline);
  // Receives the payload of each pong, on the task that runs Read.
  void SetPongHandler(std::function<void(std::string_view payload)> onPong);
  // Sends a close frame (best effort, up to the deadline) and ends the
  // connection.
  void Close(TimePoint deadline);

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::websocket

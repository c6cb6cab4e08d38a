// The connections of the MCP client and the JSON-RPC framing they share.
// Internal to mcpclient (and its tests).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "mcpclient/client.h"

namespace norvel::mcpclient {

// Called for every tool-list change notification; safe from any task.
using ChangeFunc = std::function<void()>;

struct rpcError {
  int64_t Code = 0;
  std::string Message;
  NORVEL_JSON_FIELDS(json::Field("code", &rpcError::Code), json::Field("message", &rpcError::Message));
};

struct rpcResponse {
  std::optional<int64_t> ID;
  json::Raw Result;
  std::optional<rpcError> Err;
  NORVEL_JSON_FIELDS(json::Field("id", &rpcResponse::ID, json::Optional),
                     json::Field("result", &rpcResponse::Result),
                     json::Field("error", &rpcResponse::Err, json::Optional));
};

// The params of the handshake's "initialize".
std::string initializeParams();

// One request (id set) or notification, encoded.
std::string encodeRequest(std::optional<int64_t> id, std::string_view method, std::string_view params);
// "%s（code %d）" of a JSON-RPC error, as the server gave it.
std::string rpcErrorText(std::string_view message, int64_t code);
// The answer of a response: its result, or the "%s（code %d）" error.
Result<std::string> answerOf(rpcResponse resp);

// True (and change called) when msg is the tool-list change notification.
bool toolsChanged(std::string_view msg, const ChangeFunc& change);

// The answer to msg when it is a request of the server: a ping gets an
// empty result, every other method "method not found". Only the request's
// id goes back. None when msg is no request.
std::optional<std::string> answerServerRequest(std::string_view msg);

// Sends the answers to the server's requests in order on a task of its
// own, so that reading from the server never waits for writing to it.
// Answers beyond 1 MiB waiting are dropped: such a server does not read.
class ReplyQueue {
 public:
  explicit ReplyQueue(std::function<void(const std::string&)> send);
  ~ReplyQueue();
  void Push(std::string answer);
  // Stops the task; what has not been sent is dropped.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Start on a transport that make builds around the change callback.
Result<std::shared_ptr<Client>> startWith(const Context& ctx, Duration timeout,
                                          const std::function<Result<std::unique_ptr<Transport>>(ChangeFunc)>& make);

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
inline constexpr size_t kMaxLine = 16 << 20;
inline constexpr size_t kFirstLineBuffer = 64 << 10;

Result<std::unique_ptr<Transport>> startStdio(ChangeFunc change, const std::string& command,
                                              const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env);

class HTTPTransport;
Result<std::unique_ptr<HTTPTransport>> startHTTP(ChangeFunc change, TokenFunc token,
                                                 std::string_view url,
                                                 const std::map<std::string, std::string>& headers);

class HTTPTransport : public Transport {
 public:
  ~HTTPTransport() override;
  Result<std::string> Call(const Context& ctx, std::string_view method, std::string_view params) override;
  void Close() override;
  std::string Diagnostics() override;
  void Notify(std::string_view method, std::string_view params) override;
  bool Failed() override;
  // Opens the stream of server notifications (GET), re-opened 5 seconds
  // after it ends, given up on 404 and 405.
  void startNotifications();

  // How long the stream waits before it opens again (tests shorten it).
  Duration reopenDelay = Seconds(5);

  struct State;

 private:
  friend Result<std::unique_ptr<HTTPTransport>> startHTTP(ChangeFunc, TokenFunc, std::string_view,
                                                          const std::map<std::string, std::string>&);
  HTTPTransport() = default;
  std::shared_ptr<State> st_;
};

// Reads an event stream, fed as it arrives, for the answer with the awaited
// id (-1 awaits none), passing change notifications on.
class sseResponse {
 public:
  // answer: where the answers to the server's requests go (may be none).
  sseResponse(int64_t awaited, ChangeFunc change, std::function<void(std::string)> answer = nullptr);
  ~sseResponse();
  // Body bytes; http::Stop() once the answer was found, an error when the
  // stream cannot be read.
  Error Feed(std::string_view chunk);
  // At the stream's normal end: the answer, or the failure.
  Result<rpcResponse> Finish();
  // The answer found by Feed.
  std::optional<rpcResponse> found;

 private:
  Error event();
  Error addData(std::string_view line);
  int64_t awaited_;
  ChangeFunc change_;
  std::function<void(std::string)> answer_;
  struct Lines;
  std::unique_ptr<Lines> lines_;
  std::string data_;
};

}  // namespace norvel::mcpclient

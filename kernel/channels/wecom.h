// The WeCom channel: one AI bot's group and single chats over the AI-bot
// websocket. Every message runs one agent turn, and the answer goes back as
// one stream reply that grows while the model writes and is closed with the
// final text.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "plugins/host.h"
#include "wecomaibot/client.h"

namespace norvel::channels::wecom {

// New code points that make a partial frame.
inline constexpr size_t kFlushRunes = 40;
// Messages served at once, and waiting per conversation.
inline constexpr int kSlots = 4;

// What the channel drives: the AI-bot client, or a fake in tests.
class transport {
 public:
  virtual ~transport() = default;
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  // Handlers are installed before Connect.
  virtual void OnError(std::function<void(const Error&)> handler) = 0;
  virtual void OnNormalizedMessage(std::function<void(const wecomaibot::NormalizedMessage&)> handler) = 0;
  // The service accepted the subscription; the connection dropped (and is
  // dialled again).
  virtual void OnAuthenticated(std::function<void()>) {}
  virtual void OnDisconnected(std::function<void(const std::string& reason)>) {}
  // Sends one stream frame answering frame and waits for its
  // acknowledgement.
  virtual Error ReplyStream(const wecomaibot::WsFrame& frame, const std::string& streamID,
                            const std::string& content, bool finish) = 0;
};

// Opens a transport for a bot id and secret (without connecting it).
using Connector = std::function<Result<std::unique_ptr<transport>>(const std::string& botID,
                                                                   const std::string& secret)>;
// Fetches one media reference: its bytes and the file name it came with.
using Downloader = std::function<Error(const Context& ctx, const wecomaibot::MediaRef& ref, std::string* data,
                                       std::string* name)>;

// The transport over one AI-bot client.
class liveTransport : public transport {
 public:
  explicit liveTransport(std::unique_ptr<wecomaibot::WSClient> c) : client(std::move(c)) {}
  void Connect() override;
  void Disconnect() override;
  void OnError(std::function<void(const Error&)> handler) override;
  void OnNormalizedMessage(std::function<void(const wecomaibot::NormalizedMessage&)> handler) override;
  void OnAuthenticated(std::function<void()> handler) override;
  void OnDisconnected(std::function<void(const std::string& reason)> handler) override;
  Error ReplyStream(const wecomaibot::WsFrame& frame, const std::string& streamID, const std::string& content,
                    bool finish) override;

  std::unique_ptr<wecomaibot::WSClient> client;
};

// A client for the bot with every option at its default and the endpoint of
// the channel settings; it is not connected yet.
Result<std::unique_ptr<transport>> dial(const std::string& botID, const std::string& secret);

// The growing reply to one message: partial frames carry the whole answer
// so far, due once kFlushRunes new code points arrived, then one finishing
// frame; nothing is sent after it. Partial frames go from a task of the
// stream's own, one at a time, so a slow acknowledgement never holds up the
// turn; a frame due while one is in flight waits, and a later one due
// meanwhile replaces it (each carries the whole text anyway).
class streamer {
 public:
  using Logger = std::function<void(const std::string& threadKey, const Error& err)>;

  // client and message must outlive the streamer; failed finishing frames
  // go to logFailure.
  streamer(transport* client, const wecomaibot::NormalizedMessage& message, std::string streamID,
           Logger logFailure);
  // Ends the sender: a partial frame not yet taken is dropped, the one in
  // flight awaited.
  ~streamer() EXCLUDES(mu_);
  streamer(const streamer&) = delete;
  streamer& operator=(const streamer&) = delete;

  // Adds one assistant delta; never waits for the service.
  Error push(const std::string& delta) EXCLUDES(mu_);
  // Sends the partial frame still due, then closes the stream with the
  // final text; later calls do nothing.
  void finish(const std::string& text) EXCLUDES(mu_);

 private:
  void sendPartials() EXCLUDES(mu_);

  transport* const client_;
  const wecomaibot::NormalizedMessage& message_;
  const std::string streamID_;
  const Logger logFailure_;
  Mutex mu_{kRankWecomStream, "wecom.streamer"};
  CondVar cv_;
  std::string text_ GUARDED_BY(mu_);
  size_t sinceFlush_ GUARDED_BY(mu_) = 0;
  bool done_ GUARDED_BY(mu_) = false;
  // Bytes of text_ a partial frame is due for; 0: none.
  size_t due_ GUARDED_BY(mu_) = 0;
  bool sending_ GUARDED_BY(mu_) = false;
  Task sender_;  // started with the first partial frame
};

// The conversation's name: "WeCom group <chat id>" or "WeCom <sender id>"
// (translated).
std::string displayName(const wecomaibot::NormalizedMessage& m);

// The adapter of the provider "builtin:wecom".
std::unique_ptr<plugins::Channel> New();
// The adapter over other transports and downloads (tests); a null download
// uses the media download of the AI-bot client library.
std::unique_ptr<plugins::Channel> NewWith(Connector connect, Downloader download = nullptr);

}  // namespace norvel::channels::wecom

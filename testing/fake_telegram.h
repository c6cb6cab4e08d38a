// A loopback fake of the Telegram Bot API, for tests and benchmarks.
//
// It serves "POST /bot<token>/<method>" with JSON bodies, as the service
// does, for the bots it was given: getMe, getUpdates (held until an update
// is pending or the poll's timeout passed; an update is confirmed, and
// forgotten, by a later poll whose offset lies above it; a poll that
// overlaps another of the same bot ends the older one with 409),
// sendMessage (recorded) and deleteWebhook. Its answers escape every
// character outside ASCII, as the service does. Every call is recorded. The
// next call of a method can be scripted: another status and body, a
// redirect, a stall until Release(), or a cut connection.
//
//   fake::TelegramServer tg;
//   tg.Start();
//   tg.AddBot("123:abc", 42, "desk_bot");
//   tg.Push("123:abc", fake::TextUpdate({.update = 10, .chat = 7, .text = "hello"}));
//   ASSERT_TRUE(tg.WaitForCalls("sendMessage", 1, std::chrono::seconds(30)));
//   tg.Calls("sendMessage")[0].body["text"]
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace norvel::fake {

struct TelegramCall {
  std::string token;
  std::string method;  // as in the path
  nlohmann::json body;  // null when the body was no JSON
  std::string rawBody;
  int64_t offset = 0;  // getUpdates: the offset asked for
  std::chrono::steady_clock::time_point at{};  // when it had been read
};

// A scripted answer for the next call of a method.
struct TelegramAnswer {
  int status = 200;
  std::string body;      // sent as application/json
  std::string location;  // a Location header (redirects)
  // Wait for Release() (or Stop) before answering (an empty batch when no
  // status other than 200 or body is given).
  bool stall = false;
  bool cut = false;      // write half the body, then drop the connection

  // {"ok":false,...} with status 200.
  static TelegramAnswer NotOK(std::string description = "Bad Request");
  // A 200 answer of this many bytes that starts as a valid envelope.
  static TelegramAnswer Oversize(size_t bytes);
  static TelegramAnswer Redirect(std::string location);
  static TelegramAnswer Status(int status, std::string body);
  static TelegramAnswer Raw(std::string body);
  static TelegramAnswer Stall();
  // This answer, once Release() was called.
  TelegramAnswer Stalled() const {
    TelegramAnswer a = *this;
    a.stall = true;
    return a;
  }
  static TelegramAnswer Cut();
};

// One message update as the service sends it.
struct TextMessage {
  int64_t update = 0;
  int64_t chat = 0;
  std::string chatType = "private";
  std::string title{};
  int64_t from = 1001;
  bool fromBot = false;
  std::string text{};
  int64_t messageID = 1;
  int64_t thread = 0;       // message_thread_id (0: absent)
  int64_t replyToFrom = 0;  // reply_to_message.from.id (0: no reply)
  std::string replyToText = "earlier";  // the text of the message replied to
  std::vector<std::tuple<std::string, int64_t, int64_t>> entities{};  // type, offset, length
};
nlohmann::json TextUpdate(const TextMessage& m);

class TelegramServer {
 public:
  TelegramServer();
  ~TelegramServer();
  TelegramServer(const TelegramServer&) = delete;
  TelegramServer& operator=(const TelegramServer&) = delete;

  // Starts listening on 127.0.0.1; returns once connections are accepted.
  void Start();
  // The same over TLS with this certificate (PEM files).
  void StartTLS(const std::string& certFile, const std::string& keyFile);
  // Ends held polls and stalls and stops.
  void Stop();
  int Port() const;
  // "http://127.0.0.1:<port>" (a plain server)
  std::string BaseURL() const;

  // A bot the service knows; calls with other tokens get 401.
  void AddBot(const std::string& token, int64_t id, const std::string& username);
  // Adds a pending update (a JSON object with "update_id") for the bot.
  void Push(const std::string& token, nlohmann::json update);
  // The next call of method (of any bot) gets this answer.
  void Script(const std::string& method, TelegramAnswer answer);
  // Ends every stall (current and future ones).
  void Release();
  // Polls are held at most this long, whatever their timeout asks.
  void SetPollLimit(std::chrono::milliseconds limit);
  // Every getUpdates whose offset is at least this one is answered with
  // status (a gateway in front of the service failing), confirming nothing;
  // 0 ends it.
  void FailPollsFrom(int64_t offset, int status = 502);

  std::vector<TelegramCall> Calls() const;
  // Drops the calls recorded so far: Calls and WaitForCalls count from
  // here (for runs of many thousand calls).
  void Forget();
  std::vector<TelegramCall> Calls(const std::string& method) const;
  // Waits until at least n calls of method arrived.
  bool WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds wait) const;
  // Waits until at least n getUpdates calls are being held right now.
  bool WaitForHeldPolls(size_t n, std::chrono::milliseconds wait) const;
  // The updates of the bot still pending (not confirmed).
  size_t Pending(const std::string& token) const;
  // Waits until at most n updates of the bot are pending: a poll with a
  // higher offset confirms them.
  bool WaitForPendingAtMost(const std::string& token, size_t n, std::chrono::milliseconds wait) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::fake

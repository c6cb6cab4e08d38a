// The connection manager keeps one WebSocket connection to the AI-bot
// service for one bot: it dials, subscribes with the bot's id and secret,
// pings, dials again with back-off after a drop, hands pushed frames to its
// owner, and sends replies one at a time per request id, each waiting for
// the service's acknowledgement.
//
// Callbacks are set after construction and before Connect; an unset one is
// skipped. They run on the manager's tasks without its locks held.
// OnMessage runs on the connection's reader, the only task that receives
// acknowledgements: it must not wait for one (a reply sent from it ends by
// the acknowledgement time-out).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "wecomaibot/frame.h"
#include "wecomaibot/logger.h"

namespace norvel::websocket {
class Conn;
}

namespace norvel::wecomaibot {

// The AI-bot service's endpoint.
inline constexpr std::string_view kDefaultWsURL = "wss://openws.work.weixin.qq.com";

inline constexpr int64_t kDefaultHeartbeatInterval = 30000;
inline constexpr int64_t kDefaultReconnectBaseDelay = 1000;
inline constexpr int64_t kDefaultMaxReconnectAttempts = 10;
inline constexpr int64_t kMaxReconnectDelay = 30000;
inline constexpr int64_t kReplyAckTimeout = 5000;
// A subscribe the service leaves unanswered this long fails the connection.
inline constexpr int64_t kSubscribeAckTimeout = 10000;
inline constexpr size_t kMaxReplyQueue = 100;
// The longest message read; a longer one ends the connection.
inline constexpr size_t kMaxMessageBytes = 1024 * 1024;

// One-shot timers. The manager's are the process's timers; tests give their
// own to fire them by hand.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs fn once after delay; the id cancels it. fn must be short.
  virtual uint64_t After(Duration delay, std::function<void()> fn) = 0;
  // True when fn had not run (and now never will); waits for a running fn
  // unless called from it.
  virtual bool Cancel(uint64_t id) = 0;
};

struct WsConnectionOptions {
  std::shared_ptr<Logger> logger;  // none: nopLogger
  int64_t heartbeatInterval = kDefaultHeartbeatInterval;    // ms; below 1: the default
  int64_t reconnectBaseDelay = kDefaultReconnectBaseDelay;  // ms; below 1: the default
  // 0: the default; negative: no limit.
  int64_t maxReconnectAttempts = kDefaultMaxReconnectAttempts;
  std::string wsURL;  // empty: kDefaultWsURL
  // Plain ws:// to 127.0.0.1 besides wss:// (tests only): the subscribe
  // frame carries the secret, so it never travels in the clear elsewhere.
  bool allowLoopback = false;
  Duration handshakeTimeout = std::chrono::seconds(10);
  // A frame not written by then fails (and ends the connection).
  Duration writeTimeout = std::chrono::seconds(10);

  // Test hooks.
  std::shared_ptr<Scheduler> scheduler;  // none: the process's timers
  int64_t replyAckTimeout = kReplyAckTimeout;  // ms
  int64_t subscribeAckTimeout = kSubscribeAckTimeout;  // ms
  // Runs on the dial task after a dial succeeded, before the socket is
  // taken (a test holds it there to end the connection meanwhile).
  std::function<void()> afterDial;
};

class WsConnectionManager {
 public:
  explicit WsConnectionManager(WsConnectionOptions opts = {});
  // Ends the connection and every task and timer; no callback runs after.
  ~WsConnectionManager();
  WsConnectionManager(const WsConnectionManager&) = delete;
  WsConnectionManager& operator=(const WsConnectionManager&) = delete;

  // Stored for the next subscribe.
  void SetCredentials(std::string botID, std::string botSecret) EXCLUDES(connMu_);

  // Starts a connection attempt and returns at once.
  void Connect() EXCLUDES(connMu_);
  // Closes for good until the next Connect: queued replies are rejected,
  // no OnDisconnected, no reconnect.
  void Disconnect() EXCLUDES(connMu_, replyQueuesMu_, pendingAcksMu_);

  // Encodes and writes one frame now.
  norvel::Error Send(const WsFrame& frame) EXCLUDES(connMu_);
  // Queues a reply (body: JSON text) under reqID and waits until the
  // service acknowledged it (the acknowledgement frame) or it failed.
  // An empty cmd is "aibot_respond_msg".
  Result<WsFrame> SendReply(const std::string& reqID, std::string_view body, std::string cmd = {})
      EXCLUDES(replyQueuesMu_, pendingAcksMu_, connMu_);

  // A socket is held: from a successful dial until the next Connect or
  // Disconnect (a dropped socket stays held until then).
  bool IsConnected() const EXCLUDES(connMu_);
  bool IsAuthenticated() const { return authOK_.load() == 1; }
  // Replies queued under reqID, the one in flight included (tests and
  // diagnostics).
  size_t QueuedReplies(const std::string& reqID) EXCLUDES(replyQueuesMu_);

  std::function<void()> OnAuthenticated;
  std::function<void(const std::string& reason)> OnDisconnected;
  std::function<void(const WsFrame& frame)> OnMessage;
  std::function<void(int64_t attempt)> OnReconnecting;
  std::function<void(const norvel::Error& err)> OnError;

 private:
  struct Mailbox;
  struct replyQueueItem {
    uint64_t id = 0;
    WsFrame frame;
    std::shared_ptr<Mailbox> box;  // resolve and reject settle it once
    // Taken by a task that writes it: the reader going on after an
    // acknowledgement and the task a new first item starts may both look.
    bool taken = false;
  };
  struct pendingAck {
    uint64_t itemID = 0;
    std::shared_ptr<Mailbox> box;
    uint64_t timer = 0;
  };
  using Socket = std::shared_ptr<websocket::Conn>;

  void dialAndRun(uint64_t generation) EXCLUDES(connMu_);
  void setupReader(Socket ws, Context ctx);
  void handleIncoming(const std::string& text);
  void handleAuthResponse(const WsFrame& f) EXCLUDES(connMu_);
  void authTimedOut(uint64_t wait) EXCLUDES(connMu_);
  void handleHeartbeatResponse(const WsFrame& f) EXCLUDES(connMu_);
  void handleClose(const std::string& reason) EXCLUDES(connMu_);
  void sendAuth() EXCLUDES(connMu_);
  void sendHeartbeat(uint64_t gen) EXCLUDES(connMu_);
  void startHeartbeat() EXCLUDES(heartbeatMu_);
  void stopHeartbeat() EXCLUDES(heartbeatMu_);
  void scheduleReconnect() EXCLUDES(connMu_);
  void sendFrame(std::string_view cmd, const std::string& reqID, std::string_view body) EXCLUDES(connMu_);
  void enqueueReply(const std::string& reqID, replyQueueItem item) EXCLUDES(replyQueuesMu_);
  void processReplyQueue(const std::string& reqID) EXCLUDES(replyQueuesMu_, pendingAcksMu_);
  void addPendingAck(const std::string& reqID, const replyQueueItem& item) EXCLUDES(pendingAcksMu_);
  bool hasPendingAck(const std::string& reqID) EXCLUDES(pendingAcksMu_);
  void handleReplyAck(const std::string& reqID, const WsFrame& f) EXCLUDES(pendingAcksMu_, replyQueuesMu_);
  void handleReplyAckTimeout(const std::string& reqID, uint64_t itemID) EXCLUDES(pendingAcksMu_, replyQueuesMu_);
  void clearPendingMessages(const std::string& reason) EXCLUDES(pendingAcksMu_, replyQueuesMu_);
  // Removes the head of reqID's queue when it is still the item itemID.
  bool popReply(const std::string& reqID, uint64_t itemID) EXCLUDES(replyQueuesMu_);
  // Runs step on a task of its own; nothing once the manager is ending.
  void spawn(std::string name, std::function<void()> step);
  // A timer whose step runs on a task of its own.
  uint64_t arm(Duration delay, std::string name, std::function<void()> step);
  // Re-arms the heartbeat unless it was stopped or restarted since gen.
  void rearmHeartbeat(uint64_t gen) EXCLUDES(heartbeatMu_);
  // The URL the manager may dial, or the refusal.
  norvel::Error checkURL() const;

  const WsConnectionOptions opts_;
  const std::shared_ptr<Logger> logger_;
  const std::shared_ptr<Scheduler> scheduler_;
  // Ends dials and sockets when the manager is destroyed.
  Context life_;
  CancelFunc endLife_;
  struct Guard;
  const std::shared_ptr<Guard> guard_;

  mutable Mutex connMu_;
  Socket ws_ GUARDED_BY(connMu_);
  bool isManualClose_ GUARDED_BY(connMu_) = false;
  std::string botID_ GUARDED_BY(connMu_);
  std::string botSecret_ GUARDED_BY(connMu_);
  int64_t reconnectAttempts_ GUARDED_BY(connMu_) = 0;
  int64_t missedPongCount_ GUARDED_BY(connMu_) = 0;
  // Each Connect and Disconnect starts a new one: a dial of an older one
  // closes what it opened.
  uint64_t generation_ GUARDED_BY(connMu_) = 0;
  uint64_t reconnectTimer_ GUARDED_BY(connMu_) = 0;
  // Counts the subscribes sent and answered: the time-out of one counts
  // while it is still the one waiting.
  uint64_t authWait_ GUARDED_BY(connMu_) = 0;
  Context ctx_ GUARDED_BY(connMu_);
  CancelFunc cancel_ GUARDED_BY(connMu_);
  std::atomic<int32_t> authOK_{0};

  Mutex heartbeatMu_;
  uint64_t heartbeatTimer_ GUARDED_BY(heartbeatMu_) = 0;
  uint64_t heartbeatGen_ GUARDED_BY(heartbeatMu_) = 0;

  Mutex replyQueuesMu_;
  std::map<std::string, std::deque<replyQueueItem>> replyQueues_ GUARDED_BY(replyQueuesMu_);
  uint64_t nextItemID_ GUARDED_BY(replyQueuesMu_) = 0;

  Mutex pendingAcksMu_;
  std::map<std::string, pendingAck> pendingAcks_ GUARDED_BY(pendingAcksMu_);

  TaskGroup tasks_;
};

// The manager with the given settings and the rest of the options at their
// defaults.
std::unique_ptr<WsConnectionManager> NewWsConnectionManager(std::shared_ptr<Logger> logger,
                                                            int64_t heartbeatInterval,
                                                            int64_t reconnectBaseDelay,
                                                            int64_t maxReconnectAttempts, std::string wsURL);

}  // namespace norvel::wecomaibot

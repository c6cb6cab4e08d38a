/*
 * Keeps a WebSocket to the bot service open, authenticates on it, pings it, redials after drops
 * and matches replies to their acknowledgements. Credentials should be set before Connect, whose
 * dial task publishes the socket, starts a reader task and sends the auth frame. The reader hands
 * each frame to the callbacks, the reply queues, or the auth and heartbeat handlers; a failed read
 * leads to handleClose and a delayed Connect. Shared state sits behind separate mutexes for
 * connection, heartbeat, pending acknowledgements and reply queues. Counters such as generation_,
 * heartbeatGen_ and authWait_ make late timers and dials recognise that they are out of date.
 */
#include "wecomaibot/conn_manager.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/timer.h"
#include "base/url.h"
#include "base/websocket.h"

namespace norvel::wecomaibot {

namespace {

// The scheduler used when the options bring none. It holds no state, so the ids it returns belong
// to the process-wide timers and not to this object.
class processTimers final : public Scheduler {
 public:
  uint64_t After(Duration delay, std::function<void()> fn) override {
    return timers::Schedule(Clock::now() + delay, std::move(fn));
  }
  bool Cancel(uint64_t id) override { return timers::Cancel(id); }
};

// Fills in unset options once, so later code can use the logger and scheduler without null checks.
// Values below 1 count as unset for the intervals.
WsConnectionOptions resolve(WsConnectionOptions o) {
  if (!o.logger) o.logger = NopLogger();
  if (o.heartbeatInterval < 1) o.heartbeatInterval = kDefaultHeartbeatInterval;
  if (o.reconnectBaseDelay < 1) o.reconnectBaseDelay = kDefaultReconnectBaseDelay;
  // Only zero means unset here. A negative count is kept, and scheduleReconnect then redials
  // without a limit because it tests the limit only when it is above zero.
  if (o.maxReconnectAttempts == 0) o.maxReconnectAttempts = kDefaultMaxReconnectAttempts;
  if (o.wsURL.empty()) o.wsURL = std::string(kDefaultWsURL);
  if (o.replyAckTimeout < 1) o.replyAckTimeout = kReplyAckTimeout;
  if (!o.scheduler) o.scheduler = std::make_shared<processTimers>();
  return o;
}

// How long a closing socket may take to say goodbye.
constexpr Duration kCloseWait = std::chrono::seconds(1);

// A string shorter than the prefix yields itself from substr and so compares unequal; an empty one
// does not throw, since position 0 is valid.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// The caller's wait of one reply: the first of resolve and reject wins.
struct WsConnectionManager::Mailbox {
  // Held by shared_ptr from the waiting caller, the queue item and the pending entry, so whichever
  // side finishes last can still touch it.
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  std::optional<WsFrame> ack GUARDED_BY(mu);
  norvel::Error err GUARDED_BY(mu);

  void resolve(const WsFrame& f) {
    MutexLock l(mu);
    // Acknowledgement, timeout, failed write and shutdown can race to settle the same reply; the
    // later ones are dropped here.
    if (done) return;
    done = true;
    ack = f;
    cv.NotifyAll();
  }
  void reject(norvel::Error e) {
    MutexLock l(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cv.NotifyAll();
  }
  Result<WsFrame> wait() {
    MutexLock l(mu);
    while (!done) cv.Wait(mu);
    // A present ack marks success. Without it the wait was ended by reject, so err is the outcome.
    if (ack) return *ack;
    return err;
  }
};

// Timers that fire after the manager began to end do nothing.
struct WsConnectionManager::Guard {
  // Timer callbacks share ownership of this struct, so they can check alive even when the manager
  // itself is already gone.
  Mutex mu;
  bool alive GUARDED_BY(mu) = true;
};

// opts_ must be initialised before logger_ and scheduler_, which read the resolved values from it.
// life_ lasts until the destructor and bounds the dials, while ctx_ covers the time between
// Connect and Disconnect and is remade after a Disconnect.
WsConnectionManager::WsConnectionManager(WsConnectionOptions opts)
    : opts_(resolve(std::move(opts))),
      logger_(opts_.logger),
      scheduler_(opts_.scheduler),
      guard_(std::make_shared<Guard>()) {
  std::tie(life_, endLife_) = WithCancel(Context::Background());
  MutexLock l(connMu_);
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

// The order matters: stop the connection, cancel any dial through life_, bar new tasks, then wait
// for the running ones. Must not run on one of the manager's own tasks, as it would wait for
// itself.
WsConnectionManager::~WsConnectionManager() {
  Disconnect();
  endLife_();
  {
    MutexLock l(guard_->mu);
    guard_->alive = false;
  }
  tasks_.Wait();
}

// Hands the values on as they are, so a zero or an empty URL selects the default in resolve.
std::unique_ptr<WsConnectionManager> NewWsConnectionManager(std::shared_ptr<Logger> logger,
                                                            int64_t heartbeatInterval,
                                                            int64_t reconnectBaseDelay,
                                                            int64_t maxReconnectAttempts, std::string wsURL) {
  WsConnectionOptions o;
  o.logger = std::move(logger);
  o.heartbeatInterval = heartbeatInterval;
  o.reconnectBaseDelay = reconnectBaseDelay;
  o.maxReconnectAttempts = maxReconnectAttempts;
  o.wsURL = std::move(wsURL);
  return std::make_unique<WsConnectionManager>(std::move(o));
}

void WsConnectionManager::spawn(std::string name, std::function<void()> step) {
  // Spawning under the guard's lock means a task is either registered before the destructor clears
  // alive, and so waited for, or not started.
  MutexLock l(guard_->mu);
  if (guard_->alive) tasks_.Spawn(std::move(name), std::move(step));
}

// The timer callback only starts a task, so a step that blocks on the network does not hold up the
// scheduler. It tests the guard before it touches any member through this.
uint64_t WsConnectionManager::arm(Duration delay, std::string name, std::function<void()> step) {
  return scheduler_->After(delay, [this, g = guard_, name = std::move(name), step = std::move(step)] {
    MutexLock l(g->mu);
    if (g->alive) tasks_.Spawn(name, step);
  });
}

// Takes effect at the next sendAuth; a connection that is already open is not authenticated again.
void WsConnectionManager::SetCredentials(std::string botID, std::string botSecret) {
  MutexLock l(connMu_);
  botID_ = std::move(botID);
  botSecret_ = std::move(botSecret);
}

norvel::Error WsConnectionManager::checkURL() const {
  auto u = url::Parse(opts_.wsURL);
  bool wss = u && u->scheme == "wss" && !u->Hostname().empty() && !u->hasUserinfo;
  bool loopback = u && opts_.allowLoopback && u->scheme == "ws" && u->Hostname() == "127.0.0.1" && !u->hasUserinfo;
  if (wss || loopback) return {};
  return norvel::Error::New("WebSocket address refused: only wss:// is allowed");
}

// ---- Connecting.

void WsConnectionManager::Connect() {
  Socket old;
  uint64_t gen = 0;
  uint64_t redial = 0;
  {
    MutexLock l(connMu_);
    isManualClose_ = false;
    // Detaching the old socket before closing it makes its reader see that it is no longer held,
    // so the close does not count as a drop and trigger a redial.
    old = std::move(ws_);
    ws_.reset();
    // Disconnect leaves ctx_ done, and a reader given that context would stop at once.
    if (!cancel_ || ctx_.Done()) std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    // Invalidates a dial still under way: its number no longer matches, so its socket is closed
    // instead of published.
    gen = ++generation_;
    redial = std::exchange(reconnectTimer_, 0);
  }
  if (redial) scheduler_->Cancel(redial);
  if (old) {
    stopHeartbeat();
    old->Close(Clock::now() + kCloseWait);
  }
  logger_->Info("Connecting to WebSocket: " + opts_.wsURL + "...");
  spawn("wecom-dial", [this, gen] { dialAndRun(gen); });
}

// Runs as its own task. Dialing holds no lock, so Connect and Disconnect can proceed meanwhile,
// and the generation is checked again before the result is used.
void WsConnectionManager::dialAndRun(uint64_t gen) {
  authOK_ = 0;
  auto superseded = [&]() EXCLUDES(connMu_) {
    MutexLock l(connMu_);
    return gen != generation_;
  };
  auto dial = [&]() -> Result<std::unique_ptr<websocket::Conn>> {
    // A refused address takes the same path as a failed dial: OnError, then a scheduled retry.
    NORVEL_RETURN_IF_ERROR(checkURL());
    websocket::Options wo;
    wo.handshakeTimeout = opts_.handshakeTimeout;
    wo.maxMessageBytes = kMaxMessageBytes;
    // Bound to life_ and not ctx_, so Disconnect lets a running dial finish and its result is
    // discarded below; only destruction cancels it.
    return websocket::Conn::Dial(life_, opts_.wsURL, wo);
  };
  auto dialed = dial();
  if (!dialed.ok()) {
    // A newer Connect dials for itself; after Disconnect nobody waits.
    if (superseded()) return;
    logger_->Error("Failed to create WebSocket connection: " + dialed.error().Message());
    if (OnError) OnError(dialed.error());
    scheduleReconnect();
    return;
  }
  // Called before the socket is published, so a Connect or Disconnect made inside the hook still
  // causes this socket to be dropped.
  if (opts_.afterDial) opts_.afterDial();
  Socket ws(std::move(*dialed));
  Context ctx;
  bool taken = false;
  {
    MutexLock l(connMu_);
    // Check and publication share one lock hold; otherwise a Disconnect in between would leave a
    // socket that nobody closes.
    if (gen == generation_ && !isManualClose_) {
      ws_ = ws;
      ctx = ctx_;
      taken = true;
    }
  }
  if (!taken) {
    // Nobody would read it: it finished after Disconnect or a newer Connect.
    ws->Close(Clock::now() + kCloseWait);
    return;
  }
  setupReader(ws, ctx);
  sendAuth();
}

void WsConnectionManager::sendAuth() {
  std::string botID, secret;
  uint64_t wait;
  {
    MutexLock l(connMu_);
    if (!ws_) return;
    // The count restarts once a socket is held, before authentication is answered. The delay
    // therefore grows only over dials that fail in a row.
    reconnectAttempts_ = 0;
    missedPongCount_ = 0;
    botID = botID_;
    secret = botSecret_;
    // Names this particular wait. A response or a newer sendAuth raises the counter, which turns
    // the older timer into a no-op without cancelling it.
    wait = ++authWait_;
  }
  json::Writer w;
  w.BeginObject().Key("bot_id").String(botID).Key("secret").String(secret).EndObject();
  if (w.error()) {
    logger_->Error("Failed to marshal auth body: " + w.error().Message());
    return;
  }
  sendFrame(kCmdSubscribe, generateReqID(kCmdSubscribe), w.str());
  logger_->Info("Auth frame sent");
  // A service that takes the socket and never answers is not working.
  (void)arm(Millis(opts_.subscribeAckTimeout), "wecom-auth-wait",
            [this, wait] { authTimedOut(wait); });
}

void WsConnectionManager::authTimedOut(uint64_t wait) {
  // Only closes the socket and does not redial itself; the redial follows from the reader's path
  // through handleClose.
  Socket toClose;
  {
    MutexLock l(connMu_);
    if (wait != authWait_ || !ws_) return;
    ++authWait_;
    toClose = ws_;  // stays held: the reader's failing read handles the drop
  }
  logger_->Error("Authentication timed out after %dms", {opts_.subscribeAckTimeout});
  if (OnError) {
    OnError(norvel::Error::New(
        FormatLog("authentication not acknowledged within %dms", {opts_.subscribeAckTimeout})));
  }
  toClose->Close(Clock::now() + kCloseWait);
}

// ---- Reading.

void WsConnectionManager::setupReader(Socket ws, Context ctx) {
  // Handlers and callbacks run on this task, so a slow one delays all reading. A callback that
  // calls SendReply directly here would wait for an acknowledgement that only this task can read,
  // until the timeout.
  spawn("wecom-read", [this, ws, ctx] {
    while (!ctx.Done()) {
      auto m = ws->Read();
      bool held, manual;
      {
        MutexLock l(connMu_);
        held = ws_ == ws;
        manual = isManualClose_;
      }
      // A socket dropped by Disconnect or replaced by Connect ends quietly.
      if (!held) return;
      if (!m.ok()) {
        if (manual) return;
        logger_->Error("WebSocket read error: " + m.error().Message());
        handleClose(m.error().Message());
        return;
      }
      handleIncoming(m->data);
    }
  });
}

// The order of the tests decides the route: pushes by command first, then exact matches with a
// pending reply, then the id prefixes set by sendAuth and sendHeartbeat. An unreadable frame is
// logged and reading goes on.
void WsConnectionManager::handleIncoming(const std::string& text) {
  auto f = DecodeFrame(text);
  if (!f.ok()) {
    logger_->Error("Failed to parse WebSocket message: " + f.error().Message());
    return;
  }
  if (f->Cmd == kCmdMsgCallback || f->Cmd == kCmdEventCallback) {
    logger_->Debug("Received push message: " + text);
    if (OnMessage) OnMessage(*f);
    return;
  }
  const std::string& reqID = f->Headers.ReqID;
  // Tested before the prefixes, so a reply whose id happens to begin like a subscribe or heartbeat
  // id still reaches its waiting caller.
  if (!reqID.empty() && hasPendingAck(reqID)) {
    handleReplyAck(reqID, *f);
    return;
  }
  if (startsWith(reqID, kCmdSubscribe)) {
    handleAuthResponse(*f);
    return;
  }
  if (startsWith(reqID, kCmdHeartbeat)) {
    handleHeartbeatResponse(*f);
    return;
  }
  logger_->Warn("Received unknown frame: " + text);
  if (OnMessage) OnMessage(*f);
}

void WsConnectionManager::handleAuthResponse(const WsFrame& f) {
  {
    MutexLock l(connMu_);
    // Any answer, good or bad, ends the wait, so authTimedOut finds a different number and
    // returns.
    ++authWait_;
  }
  if (f.ErrCode != 0) {
    authOK_ = 0;
    logger_->Error("Authentication failed: errcode=%d, errmsg=%s", {f.ErrCode, f.ErrMsg});
    if (OnError) OnError(norvel::Error::New(FormatLog("authentication failed: %s (code: %d)", {f.ErrMsg, f.ErrCode})));
    return;
  }
  logger_->Info("Authentication successful");
  authOK_ = 1;
  startHeartbeat();
  if (OnAuthenticated) OnAuthenticated();
}

// ---- Heartbeat.

void WsConnectionManager::startHeartbeat() {
  uint64_t old;
  {
    MutexLock l(heartbeatMu_);
    old = std::exchange(heartbeatTimer_, 0);
    // The new number and the timer id are stored in one lock hold, so a concurrent stopHeartbeat
    // sees both or neither.
    uint64_t gen = ++heartbeatGen_;
    heartbeatTimer_ = arm(Millis(opts_.heartbeatInterval), "wecom-ping", [this, gen] { sendHeartbeat(gen); });
  }
  if (old) scheduler_->Cancel(old);
  logger_->Debug("Heartbeat timer started, interval: %dms", {opts_.heartbeatInterval});
}

void WsConnectionManager::rearmHeartbeat(uint64_t gen) {
  {
    MutexLock l(heartbeatMu_);
    // A stop or restart during the ping raised the generation and takes precedence; arming here as
    // well would leave a second chain of pings. The timer that led here has already fired, so
    // there is nothing to cancel.
    if (gen != heartbeatGen_) return;
    gen = ++heartbeatGen_;
    heartbeatTimer_ = arm(Millis(opts_.heartbeatInterval), "wecom-ping", [this, gen] { sendHeartbeat(gen); });
  }
  logger_->Debug("Heartbeat timer started, interval: %dms", {opts_.heartbeatInterval});
}

void WsConnectionManager::stopHeartbeat() {
  uint64_t old;
  {
    MutexLock l(heartbeatMu_);
    // Raised even when no timer is set, because a ping task may be running and must not arm the
    // next one.
    ++heartbeatGen_;
    old = std::exchange(heartbeatTimer_, 0);
  }
  if (!old) return;
  scheduler_->Cancel(old);
  logger_->Debug("Heartbeat timer stopped");
}

void WsConnectionManager::sendHeartbeat(uint64_t gen) {
  {
    MutexLock l(heartbeatMu_);
    if (gen != heartbeatGen_) return;  // stopped or restarted meanwhile
  }
  Socket toClose;
  int64_t missed = 0;
  {
    MutexLock l(connMu_);
    // Counts pings since the last good acknowledgement. With none at all, the first tick raises it
    // to 1, the second to 2, and the third closes the socket instead of sending.
    if (missedPongCount_ >= 2) {
      missed = missedPongCount_;
      toClose = ws_;  // stays held: the reader's failing read handles the drop
    } else {
      ++missedPongCount_;
    }
  }
  if (missed) {
    logger_->Warn("No heartbeat ack for %d consecutive pings, closing", {missed});
    stopHeartbeat();
    if (toClose) toClose->Close(Clock::now() + kCloseWait);
    return;
  }
  sendFrame(kCmdHeartbeat, generateReqID(kCmdHeartbeat), "");
  logger_->Debug("Heartbeat sent");
  rearmHeartbeat(gen);
}

void WsConnectionManager::handleHeartbeatResponse(const WsFrame& f) {
  // An error answer does not reset the count, so repeated errors end in a close just as silence
  // does.
  if (f.ErrCode != 0) {
    logger_->Warn("Heartbeat ack error: errcode=%d, errmsg=%s", {f.ErrCode, f.ErrMsg});
    return;
  }
  {
    MutexLock l(connMu_);
    missedPongCount_ = 0;
  }
  logger_->Debug("Received heartbeat ack");
}

// ---- Drops and reconnects.

void WsConnectionManager::handleClose(const std::string& reason) {
  // Waiting replies are rejected before OnDisconnected runs. The manual flag is read after it, so
  // a Disconnect called from that callback prevents the redial.
  authOK_ = 0;
  stopHeartbeat();
  clearPendingMessages("WebSocket connection closed (" + reason + ")");
  if (OnDisconnected) OnDisconnected(reason);
  bool manual;
  {
    MutexLock l(connMu_);
    manual = isManualClose_;
  }
  if (!manual) scheduleReconnect();
}

void WsConnectionManager::scheduleReconnect() {
  int64_t n;
  {
    MutexLock l(connMu_);
    if (opts_.maxReconnectAttempts > 0 && reconnectAttempts_ >= opts_.maxReconnectAttempts) {
      // Released before the callback, which may call back into the manager and need this lock.
      l.Unlock();
      logger_->Error("Max reconnect attempts reached (%d), giving up", {opts_.maxReconnectAttempts});
      if (OnError) OnError(norvel::Error::New("max reconnect attempts exceeded"));
      return;
    }
    n = ++reconnectAttempts_;
  }
  int64_t delay = opts_.reconnectBaseDelay;
  // Doubles once per earlier attempt: with a base of 1000 the attempts wait 1000, 2000 and 4000
  // ms, unless the cap is lower. Stopping at the cap also keeps the product from growing without
  // bound when attempts are unlimited.
  for (int64_t i = 1; i < n && delay < kMaxReconnectDelay; i++) delay *= 2;
  if (delay > kMaxReconnectDelay) delay = kMaxReconnectDelay;
  logger_->Info("Reconnecting in %dms (attempt %d)...", {delay, n});
  if (OnReconnecting) OnReconnecting(n);
  uint64_t id = arm(Millis(delay), "wecom-redial", [this] {
    bool manual;
    {
      MutexLock l(connMu_);
      // Read again when the timer's task runs, since Disconnect may come too late to cancel the
      // timer or before its id is stored.
      manual = isManualClose_;
      reconnectTimer_ = 0;
    }
    if (!manual) Connect();
  });
  MutexLock l(connMu_);
  reconnectTimer_ = id;
}

// ---- Writing.

void WsConnectionManager::sendFrame(std::string_view cmd, const std::string& reqID, std::string_view body) {
  // For the manager's own auth and ping frames. Failures are only logged, because the auth timeout
  // and the count of missed pings notice a frame that got no answer.
  WsFrame f;
  f.Cmd = std::string(cmd);
  f.Headers.ReqID = reqID;
  f.Body = json::Raw(std::string(body));
  auto text = EncodeFrame(f);
  if (!text.ok()) {
    logger_->Error("Failed to marshal frame: " + text.error().Message());
    return;
  }
  Socket ws;
  {
    MutexLock l(connMu_);
    ws = ws_;
  }
  if (!ws) return;
  if (auto err = ws->Write(websocket::Type::Text, *text, Clock::now() + opts_.writeTimeout)) {
    logger_->Error("Failed to send frame: " + err.Message());
  }
}

// Copies the shared socket under the lock and writes outside it, so a slow write does not block
// Connect or Disconnect.
norvel::Error WsConnectionManager::Send(const WsFrame& frame) {
  auto text = EncodeFrame(frame);
  if (!text.ok()) return text.error();
  Socket ws;
  {
    MutexLock l(connMu_);
    ws = ws_;
  }
  if (!ws) return norvel::Error::New("WebSocket not connected, unable to send data");
  return ws->Write(websocket::Type::Text, *text, Clock::now() + opts_.writeTimeout);
}

bool WsConnectionManager::IsConnected() const {
  MutexLock l(connMu_);
  // Says only that a socket is held, which is already so before the service has answered the auth
  // frame.
  return ws_ != nullptr;
}

// ---- Replies.

Result<WsFrame> WsConnectionManager::SendReply(const std::string& reqID, std::string_view body, std::string cmd) {
  // Acknowledgements are matched by request id: without one any stray frame
  // could settle the reply.
  if (reqID.empty()) return norvel::Error::New("req_id is empty");
  if (cmd.empty()) cmd = std::string(kCmdRespondMsg);
  // An invalid body is refused here, before it takes a place in the queue.
  NORVEL_RETURN_IF_ERROR(json::Validate(body));
  replyQueueItem item;
  item.frame.Cmd = std::move(cmd);
  item.frame.Headers.ReqID = reqID;
  item.frame.Body = json::Raw(std::string(body));
  item.box = std::make_shared<Mailbox>();
  auto box = item.box;
  enqueueReply(reqID, std::move(item));
  // Blocks until the reply is acknowledged, refused, timed out or cancelled.
  return box->wait();
}

// Replies with the same request id go out one at a time, while different ids do not wait for each
// other.
void WsConnectionManager::enqueueReply(const std::string& reqID, replyQueueItem item) {
  bool full = false, start = false;
  {
    MutexLock l(replyQueuesMu_);
    auto& q = replyQueues_[reqID];
    if (q.size() >= kMaxReplyQueue) {
      full = true;
    } else {
      item.id = ++nextItemID_;
      q.push_back(item);
      // Only the item that finds the queue empty starts a task. A second one makes the size 2 and
      // is sent when the first has been settled and popped.
      start = q.size() == 1;
    }
  }
  if (full) {
    logger_->Warn("Reply queue for reqId %s exceeds max size (%d)", {reqID, kMaxReplyQueue});
    item.box->reject(norvel::Error::New("reply queue for reqId " + reqID + " exceeds max size"));
    return;
  }
  if (start) spawn("wecom-reply", [this, reqID] { processReplyQueue(reqID); });
}

// Sends the head and returns with it still queued; handleReplyAck or handleReplyAckTimeout pops it
// and calls this again. The loop repeats only after a failed write.
void WsConnectionManager::processReplyQueue(const std::string& reqID) {
  for (;;) {
    replyQueueItem head;
    {
      MutexLock l(replyQueuesMu_);
      auto it = replyQueues_.find(reqID);
      if (it == replyQueues_.end() || it->second.empty() || it->second.front().taken) return;
      // Several tasks may reach the same head; the flag lets just one of them send it.
      it->second.front().taken = true;
      head = it->second.front();
    }
    // Registered first: an acknowledgement may arrive before Send returns.
    addPendingAck(reqID, head);
    norvel::Error err = Send(head.frame);
    if (!err) {
      logger_->Debug("Reply message sent via WebSocket, reqId: %s", {reqID});
      return;
    }
    uint64_t timer = 0;
    {
      MutexLock l(pendingAcksMu_);
      auto it = pendingAcks_.find(reqID);
      // The entry may already be settled or belong to a later item with the same request id, so
      // the item id must match before it is removed.
      if (it != pendingAcks_.end() && it->second.itemID == head.id) {
        timer = it->second.timer;
        pendingAcks_.erase(it);
      }
    }
    if (timer) scheduler_->Cancel(timer);
    logger_->Error("Failed to send reply for reqId %s: %s", {reqID, err});
    bool popped = popReply(reqID, head.id);
    head.box->reject(err);
    // Only the task that took its own head off goes on with the queue.
    if (!popped) return;
  }
}

void WsConnectionManager::addPendingAck(const std::string& reqID, const replyQueueItem& item) {
  uint64_t old = 0;
  {
    MutexLock l(pendingAcksMu_);
    auto it = pendingAcks_.find(reqID);
    if (it != pendingAcks_.end()) old = it->second.timer;
    // The timer id is still 0 at this point and is filled in below, once arm has returned.
    pendingAcks_[reqID] = pendingAck{item.id, item.box, 0};
  }
  if (old) scheduler_->Cancel(old);
  // Armed after the entry is in place, so that even an early firing finds it.
  uint64_t itemID = item.id;
  uint64_t timer = arm(Millis(opts_.replyAckTimeout), "wecom-ack-wait",
                       [this, reqID, itemID] { handleReplyAckTimeout(reqID, itemID); });
  MutexLock l(pendingAcksMu_);
  auto it = pendingAcks_.find(reqID);
  if (it != pendingAcks_.end() && it->second.itemID == itemID) {
    it->second.timer = timer;
  } else {
    // The reply was settled while the timer was being armed, so nobody else knows this id. The
    // lock is released first so that the scheduler is not called under it.
    l.Unlock();
    scheduler_->Cancel(timer);
  }
}

size_t WsConnectionManager::QueuedReplies(const std::string& reqID) {
  MutexLock l(replyQueuesMu_);
  auto it = replyQueues_.find(reqID);
  return it == replyQueues_.end() ? 0 : it->second.size();
}

bool WsConnectionManager::hasPendingAck(const std::string& reqID) {
  MutexLock l(pendingAcksMu_);
  return pendingAcks_.count(reqID) > 0;
}

// Returns true to the one caller that removed this item, and that caller alone moves the queue on.
// Comparing ids keeps a late timeout from removing a newer head.
bool WsConnectionManager::popReply(const std::string& reqID, uint64_t itemID) {
  MutexLock l(replyQueuesMu_);
  auto it = replyQueues_.find(reqID);
  if (it == replyQueues_.end() || it->second.empty() || it->second.front().id != itemID) return false;
  it->second.pop_front();
  // Empty queues are erased, so the map does not keep an entry for every request id ever used.
  if (it->second.empty()) replyQueues_.erase(it);
  return true;
}

void WsConnectionManager::handleReplyAck(const std::string& reqID, const WsFrame& f) {
  pendingAck e;
  {
    MutexLock l(pendingAcksMu_);
    auto it = pendingAcks_.find(reqID);
    if (it == pendingAcks_.end()) return;
    e = std::move(it->second);
    pendingAcks_.erase(it);
  }
  if (e.timer) scheduler_->Cancel(e.timer);
  // The caller is settled before the next item is sent, so it does not wait for that write.
  bool popped = popReply(reqID, e.itemID);
  if (f.ErrCode != 0) {
    logger_->Warn("Reply ack error: reqId=%s, errcode=%d, errmsg=%s", {reqID, f.ErrCode, f.ErrMsg});
    e.box->reject(norvel::Error::New(FormatLog("reply ack error: %s (code: %d)", {f.ErrMsg, f.ErrCode})));
  } else {
    logger_->Debug("Reply ack received for reqId: %s", {reqID});
    e.box->resolve(f);
  }
  if (popped) processReplyQueue(reqID);
}

void WsConnectionManager::handleReplyAckTimeout(const std::string& reqID, uint64_t itemID) {
  pendingAck e;
  {
    MutexLock l(pendingAcksMu_);
    auto it = pendingAcks_.find(reqID);
    // The acknowledgement came first, or the entry now belongs to a later item.
    if (it == pendingAcks_.end() || it->second.itemID != itemID) return;
    e = std::move(it->second);
    pendingAcks_.erase(it);
  }
  logger_->Warn("Reply ack timeout (%dms) for reqId: %s", {opts_.replyAckTimeout, reqID});
  bool popped = popReply(reqID, itemID);
  e.box->reject(norvel::Error::New(FormatLog("reply ack timeout (%dms) for reqId: %s", {opts_.replyAckTimeout, reqID})));
  if (popped) processReplyQueue(reqID);
}

void WsConnectionManager::clearPendingMessages(const std::string& reason) {
  std::map<std::string, pendingAck> acks;
  {
    MutexLock l(pendingAcksMu_);
    acks.swap(pendingAcks_);
  }
  // Only timers are handled here. The items behind these entries still stand at the head of their
  // queues and are rejected with the rest below.
  for (auto& [reqID, e] : acks) {
    if (e.timer) scheduler_->Cancel(e.timer);
  }
  std::map<std::string, std::deque<replyQueueItem>> queues;
  {
    MutexLock l(replyQueuesMu_);
    // Swapping empties the shared map in one step; a task that still holds an old head then fails
    // in popReply and stops.
    queues.swap(replyQueues_);
  }
  for (auto& [reqID, q] : queues) {
    for (auto& item : q) item.box->reject(norvel::Error::New(reason + ", reply for reqId: " + reqID + " cancelled"));
  }
}

// ---- Closing.

void WsConnectionManager::Disconnect() {
  uint64_t redial;
  {
    MutexLock l(connMu_);
    // Flag and generation change before the socket is closed, so neither the reader's failing read
    // nor a dial in progress starts a new connection.
    isManualClose_ = true;
    ++generation_;
    if (cancel_) cancel_();
    redial = std::exchange(reconnectTimer_, 0);
  }
  authOK_ = 0;
  if (redial) scheduler_->Cancel(redial);
  stopHeartbeat();
  clearPendingMessages("Connection manually closed");
  Socket ws;
  {
    MutexLock l(connMu_);
    // Detached under the lock but closed outside it, as the closing handshake may take up to
    // kCloseWait.
    ws = std::move(ws_);
    ws_.reset();
  }
  if (ws) ws->Close(Clock::now() + kCloseWait);
  logger_->Info("WebSocket connection manually closed");
}

}  // namespace norvel::wecomaibot

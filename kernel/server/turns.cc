// The turn service: "turn/start" made durable as a submission, steered into
// a running turn, queued behind it or launched; the queue advance on
// "turn/completed"; "turn/interrupt".
#include <malloc.h>

#include "agent/session.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "i18n/i18n.h"
#include "server/collab.h"
#include "server/host.h"
#include "server/server.h"
#include "server/work.h"
#include "sqlite/sqlite.h"
#include "store/store.h"

namespace norvel::server {

namespace {

struct QueueForm {
  std::string Mode;
  std::string Text;
  NORVEL_JSON_FIELDS(json::Field("mode", &QueueForm::Mode), json::Field("text", &QueueForm::Text));
};

struct QueueUpdated {
  std::string SessionID;
  std::vector<store::Submission> Pending;
  std::vector<std::string> QueuedRequestIDs;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &QueueUpdated::SessionID),
                     json::Field("pending", &QueueUpdated::Pending),
                     json::Field("queuedRequestIds", &QueueUpdated::QueuedRequestIDs));
};

struct InterruptResult {
  bool Interrupted = false;
  NORVEL_JSON_FIELDS(json::Field("interrupted", &InterruptResult::Interrupted));
};

}  // namespace

// The payload and fingerprint of a request: its parameters with the request
// id filled in, in the record's own JSON form.
std::pair<std::string, std::string> turnFingerprint(const protocol::TurnStartParams& p) {
  std::string payload = json::Marshal(p).value_or("{}");
  return {payload, ids::Sha256Hex(payload)};
}

std::vector<store::Submission> queueSummaries(std::vector<store::Submission> subs) {
  for (auto& s : subs) {
    protocol::TurnStartParams p;
    if (s.Payload.empty() || json::Unmarshal(s.Payload.text, p)) continue;
    if (p.Mode == protocol::kTurnModeQueue) {
      s.Payload = json::Raw(json::Marshal(QueueForm{std::string(protocol::kTurnModeQueue), p.Text}).value());
    }
  }
  return subs;
}

void Server::notifyQueue(const std::string& sessionID) {
  if (!db_) return;
  auto pending = db_->PendingSubmissions(Context::Background(), sessionID);
  if (!pending.ok()) {
    logf("read queued input: %s", pending.error().Message().c_str());
    return;
  }
  QueueUpdated u;
  u.SessionID = sessionID;
  u.Pending = queueSummaries(std::move(*pending));
  auto q = queuedTurns_.find(sessionID);
  if (q != queuedTurns_.end()) {
    for (const auto& t : q->second) u.QueuedRequestIDs.push_back(t.input.RequestID);
  }
  writeNotification("session/queueUpdated", json::Marshal(u).value());
}

namespace {
std::atomic<void (*)(std::string_view)> gSubmissionHook{nullptr};
}  // namespace

void SetSubmissionHook(void (*hook)(std::string_view sessionID)) { gSubmissionHook = hook; }

Context Server::reserveTurn(const Context& ctx, const std::string& sessionID, const std::string& turnID) {
  auto [turnCtx, cancel] = WithCancel(ctx);
  activeTurns_[sessionID] = turnID;
  turnCancels_[sessionID] = cancel;
  return turnCtx;
}

Error Server::syncLaunch(const std::string& sessionID) {
  if (auto hook = gSubmissionHook.load()) hook(sessionID);
  // Outside the submission lock: turns of other sessions that start at the
  // same moment share this sync instead of queueing for one each.
  return db_->Sync();
}

Error Server::commitLaunch(Launch l) {
  struct Durable {
    Event done;
    Error err;
  };
  auto durable = std::make_shared<Durable>();
  Launch reserved{l.ctx, l.sess, l.turnID, {}};
  // The turn's own first writes overlap the sync instead of following it.
  runTurn(std::move(l), [durable] {
    durable->done.Wait();
    return durable->err;
  });
  Error e = syncLaunch(reserved.sess->ID());
  // The place is given up before the turn hears of it, so that its end
  // cannot meet a later turn of the session.
  if (e) giveUpLaunch(reserved);
  durable->err = e;
  durable->done.Set();
  return e;
}

Error Server::admitLaunch(Launch l, store::Submission s, const json::Raw& replyTo) {
  struct Settled {
    Event done;
    Error err;
  };
  auto settled = std::make_shared<Settled>();
  auto admission = std::make_shared<agent::Session::Admission>();
  admission->submission = std::move(s);
  const std::string sessionID = l.sess->ID();
  admission->durable = [this, sessionID] { return syncLaunch(sessionID); };
  Launch reserved{l.ctx, l.sess, l.turnID, {}};
  protocol::TurnStartResult r;
  r.TurnID = l.turnID;
  admission->settled = [this, settled, reserved, replyTo, reply = Reply(r)](const Error& e) {
    if (e) {
      // The place is given up before the turn hears of it, so that its
      // end cannot meet a later turn of the session.
      giveUpLaunch(reserved);
      settled->err = e;
    } else if (reply.ok()) {
      writeResult(replyTo, *reply);
    } else {
      settled->err = reply.error();
    }
    settled->done.Set();
  };
  runTurn(std::move(l), {}, std::move(admission));
  settled->done.Wait();
  return settled->err;
}

void Server::giveUpLaunch(const Launch& l) {
  protocol::TurnNotification n;
  n.SessionID = l.sess->ID();
  n.TurnID = l.turnID;
  turnEnded(n, /*reported=*/true);
}

void Server::notifyQueueAfterReply(const std::string& sessionID) {
  afterReply([this, sessionID] {
    MutexLock sub(submissionMu_);
    notifyQueue(sessionID);
  });
}

void Server::runTurn(Launch l, std::function<Error()> durable,
                     std::shared_ptr<agent::Session::Admission> admission) {
  auto em = std::make_shared<HostEmitter>(*this);
  runningTurns_++;
  spawn("turn", [this, sess = std::move(l.sess), turnCtx = std::move(l.ctx), turnID = std::move(l.turnID),
                 params = std::move(l.params), em, durable = std::move(durable),
                 admission = std::move(admission)] {
    if (admission) {
      sess->RunRequest(turnCtx, turnID, params, em, admission);
    } else {
      sess->RunRequest(turnCtx, turnID, params, em, durable);
    }
    // A turn that ended without reporting its completion (it had no input
    // to run) must not hold the queue for good.
    protocol::TurnNotification n;
    n.SessionID = sess->ID();
    n.TurnID = turnID;
    turnEnded(n, /*reported=*/false);
    runningTurns_--;
    trimSoon();
  });
}

// A turn's passing copies (requests, encodings, streamed text) are freed
// once it ends: the pages they leave go back to the system, or a kernel that
// runs for months keeps the most it ever needed. Not at once: a trim walks
// the whole heap, holds each arena while it does and makes every thread
// fault its pages in again, so it waits until no turn has run for a moment.
void Server::trimSoon() {
  trimAsked_++;
  if (trimPending_.exchange(true)) return;
  spawn("memory trim", [this] {
    for (;;) {
      uint64_t asked = trimAsked_.load();
      if (!Sleep(requestCtx_, kTrimDelay)) break;
      if (trimAsked_.load() != asked || runningTurns_.load() > 0) continue;
      malloc_trim(0);
      break;
    }
    trimPending_ = false;
  });
}

Result<bool> Server::scheduleTurn(const Context& ctx, std::shared_ptr<agent::Session> sess,
                                  const std::string& turnID, bool front,
                                  const protocol::TurnStartParams& params, std::optional<Launch>& launch) {
  // Queued inputs only move when a launched turn completes; a session busy
  // with a turn this service did not launch cannot advance them, so the
  // input is launched and waits for the session's run lock instead.
  auto active = activeTurns_.find(sess->ID());
  if (active != activeTurns_.end()) {
    auto& q = queuedTurns_[sess->ID()];
    auto reported = reportedTurns_.find(sess->ID());
    QueuedTurn t{ctx, turnID, params,
                 reported != reportedTurns_.end() && reported->second == active->second};
    if (front) {
      q.push_front(std::move(t));
    } else {
      q.push_back(std::move(t));
    }
    return true;
  }
  if (Error e = db_->SetSubmission(ctx, sess->ID(), params.RequestID, turnID, store::kSubmissionRunning)) return e;
  Context turnCtx = reserveTurn(ctx, sess->ID(), turnID);
  launch.emplace(Launch{turnCtx, std::move(sess), turnID, params});
  return false;
}

Result<std::string> Server::turnStart(const Context& ctx, const protocol::Frame& f) {
  protocol::TurnStartParams p;
  NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
  if (!p.Mode.empty() && p.Mode != protocol::kTurnModeQueue && p.Mode != protocol::kTurnModeSteer) {
    return Refusal("mode must be queue or steer");
  }
  std::shared_ptr<agent::Session> sess = session(p.SessionID);
  if (!sess) return Refusal(i18n::D("会话不存在或尚未恢复：{id}", {"id", p.SessionID}));
  // Only this session's submissions wait for one another.
  MutexLock mine(*submissionLock(p.SessionID));
  if (!db_) return WithCode(kCodeInternal, "session store is not open");
  if (p.RequestID.empty()) p.RequestID = ids::WithNanos("request_");
  auto [payload, fingerprint] = turnFingerprint(p);

  Result<store::Submission> prior = db_->GetSubmission(ctx, p.SessionID, p.RequestID);
  if (prior.ok()) {
    std::string fp = fingerprint;
    if (fp != prior->Fingerprint) {
      protocol::TurnStartParams stored;
      if (!json::Unmarshal(prior->Payload.text, stored)) {
        protocol::TurnStartParams again = p;
        again.TimeZone = stored.TimeZone;
        again.UTCOffsetMinutes = stored.UTCOffsetMinutes;
        fp = turnFingerprint(again).second;
      }
    }
    if (fp != prior->Fingerprint) return Refusal("requestId already used for different input");
    protocol::TurnStartResult r;
    r.TurnID = prior->TurnID;
    r.Queued = prior->State == store::kSubmissionQueued;
    return Reply(r);
  }
  if (!prior.error().Is(sqlite::NoRows())) return WithCode(kCodeInternal, prior.error().Message());

  if (p.IdleOnly) {
    bool busy = sess->Busy();
    Result<bool> running = db_->HasRunningSubmission(ctx, p.SessionID);
    auto pending = db_->PendingSubmissions(ctx, p.SessionID);
    store::Execution exec;
    bool uncertain = !db_->State(ctx, p.SessionID, store::kStateExecution, exec) &&
                     exec.State == store::kSubmissionUncertain;
    Result<std::string> goal = sess->GoalStatus();
    bool goalOpen = goal.ok() && !goal->empty() && *goal != "complete";
    bool goalFailed = !goal.ok();
    if (busy || !running.ok() || *running || !pending.ok() || !pending->empty() || uncertain || goalOpen ||
        goalFailed) {
      return Refusal("Follow-up requires an idle session with no unfinished goal or recovery notice");
    }
  }

  std::string turnID = ids::WithNanos("t_");
  store::Submission s;
  s.RequestID = p.RequestID;
  s.TurnID = turnID;
  s.Fingerprint = fingerprint;
  s.Payload = json::Raw(payload);
  s.State = std::string(store::kSubmissionQueued);
  s.CreatedAt = timeutil::UnixMillis();

  protocol::TurnStartResult r;
  std::optional<Launch> launch;
  const bool queueMode = p.Mode == protocol::kTurnModeQueue;
  {
    // An idle session takes its place first: its turn then stores the
    // request, running, in the commit of its start and input.
    MutexLock sub(submissionMu_);
    if (activeTurns_.count(p.SessionID) == 0 && (queueMode || !sess->Busy())) {
      launch.emplace(Launch{reserveTurn(requestContext(), p.SessionID, turnID), sess, turnID, p});
      s.State = std::string(store::kSubmissionRunning);
    }
  }
  if (launch) {
    if (Error e = admitLaunch(std::move(*launch), std::move(s), f.ID)) {
      return WithCode(kCodeInternal, e.Message());
    }
    if (queueMode) notifyQueueAfterReply(p.SessionID);
    return AlreadyReplied();
  }
  if (Error e = db_->AcceptSubmission(ctx, p.SessionID, s)) return WithCode(kCodeInternal, e.Message());

  if (queueMode) {
    MutexLock sub(submissionMu_);
    Result<bool> queued = scheduleTurn(requestContext(), sess, turnID, false, p, launch);
    if (!queued.ok()) return WithCode(kCodeInternal, queued.error().Message());
    sub.Unlock();
    if (launch) {
      if (Error e = commitLaunch(std::move(*launch))) return WithCode(kCodeInternal, e.Message());
    }
    r.TurnID = turnID;
    r.Queued = *queued;
    notifyQueueAfterReply(p.SessionID);
    return Reply(r);
  }
  std::string sessionID = p.SessionID;
  std::string requestID = p.RequestID;
  auto steered = sess->EnqueueDurable(
      [this, sessionID, requestID](const std::string& running) {
        if (Error e = db_->RelinkSubmission(Context::Background(), sessionID, requestID, running)) return e;
        // On disk before the running turn can take it to the model.
        return db_->Sync();
      },
      p);
  if (!steered.ok()) return WithCode(kCodeInternal, steered.error().Message());
  if (steered->Taken) {
    r.TurnID = steered->TurnID;
    r.Queued = true;
    return Reply(r);
  }
  MutexLock sub(submissionMu_);
  Result<bool> queued = scheduleTurn(requestContext(), sess, turnID, false, p, launch);
  sub.Unlock();
  if (!queued.ok()) return WithCode(kCodeInternal, queued.error().Message());
  if (launch) {
    if (Error e = commitLaunch(std::move(*launch))) return WithCode(kCodeInternal, e.Message());
  }
  r.TurnID = turnID;
  r.Queued = *queued;
  return Reply(r);
}

void Server::reportCompletion(const std::string& params) {
  protocol::TurnNotification n;
  bool decoded = !json::Unmarshal(params, n);
  {
    // Whoever reads the frame may answer at once: a "turn/start" that
    // follows it must find the turn marked as completed.
    MutexLock sub(submissionMu_);
    writeNotification("turn/completed", params);
    if (decoded) {
      auto at = activeTurns_.find(n.SessionID);
      if (at != activeTurns_.end() && at->second == n.TurnID) reportedTurns_[n.SessionID] = n.TurnID;
    }
  }
  if (!decoded) return;
  std::function<void(const protocol::TurnNotification&)> hook;
  {
    MutexLock g(hookMu_);
    hook = completionHook_;
  }
  if (hook) hook(n);
  turnEnded(n, /*reported=*/true);
}

void Server::turnEnded(const protocol::TurnNotification& n, bool reported) {
  std::optional<Launch> next;
  {
    MutexLock sub(submissionMu_);
    auto at = activeTurns_.find(n.SessionID);
    if (at != activeTurns_.end() && at->second != n.TurnID) return;
    if (!reported) {
      // The normal path already advanced the queue when the turn reported.
      if (at == activeTurns_.end()) return;
      if (db_) {
        (void)db_->FinishSubmissions(Context::Background(), n.SessionID, n.TurnID, store::kSubmissionCompleted);
      }
      forgetTimeline(n.SessionID, n.TurnID);
    }
    if (at != activeTurns_.end()) activeTurns_.erase(at);
    reportedTurns_.erase(n.SessionID);
    auto c = turnCancels_.find(n.SessionID);
    if (c != turnCancels_.end()) {
      c->second();
      turnCancels_.erase(c);
    }
    std::deque<QueuedTurn> queue;
    auto q = queuedTurns_.find(n.SessionID);
    if (q != queuedTurns_.end()) {
      queue = std::move(q->second);
      queuedTurns_.erase(q);
    }
    if (!n.Error.empty()) {
      // What was queued behind a failed turn waits for the host; what came
      // after its completion was written is a new request and runs.
      std::erase_if(queue, [](const QueuedTurn& t) { return !t.afterCompletion; });
    }
    if (!queue.empty()) {
      QueuedTurn head = std::move(queue.front());
      queue.pop_front();
      std::shared_ptr<agent::Session> sess = session(n.SessionID);
      if (sess && !head.ctx.Done() && db_) {
        // The rest now waits behind the head.
        for (QueuedTurn& t : queue) t.afterCompletion = false;
        if (!queue.empty()) queuedTurns_[n.SessionID] = std::move(queue);
        Context turnCtx = reserveTurn(head.ctx, n.SessionID, head.turn);
        next.emplace(Launch{turnCtx, std::move(sess), head.turn, std::move(head.input)});
      }
    }
    if (!next) {
      notifyQueue(n.SessionID);
      return;
    }
  }
  // The head holds the session's place; its claim is written and synced
  // outside the lock, which other sessions' turns need meanwhile.
  Error e = db_->SetSubmission(Context::Background(), n.SessionID, next->params.RequestID, next->turnID,
                               store::kSubmissionRunning);
  if (!e) e = syncLaunch(n.SessionID);
  if (e) {
    logf("claim queued input: %s", e.Message().c_str());
    // As for a failed turn: what waited behind it waits for the host.
    protocol::TurnNotification failed;
    failed.SessionID = n.SessionID;
    failed.TurnID = next->turnID;
    failed.Error = e.Message();
    turnEnded(failed, /*reported=*/true);
    return;
  }
  runTurn(std::move(*next));
  MutexLock sub(submissionMu_);
  notifyQueue(n.SessionID);
}

void Server::cancelTurns() {
  MutexLock sub(submissionMu_);
  for (auto& [id, cancel] : turnCancels_) cancel();
  turnCancels_.clear();
  queuedTurns_.clear();
  reportedTurns_.clear();
}

bool Server::interruptTurn(const std::string& sessionID, const std::string& turnID) {
  MutexLock sub(submissionMu_);
  std::shared_ptr<agent::Session> sess = session(sessionID);
  if (!sess) return false;
  auto at = activeTurns_.find(sessionID);
  if (!turnID.empty()) {
    if (at != activeTurns_.end()) {
      if (at->second != turnID || turnCancels_.count(sessionID) == 0) return false;
      sess->InterruptTurn(turnID);
    } else if (!sess->InterruptTurn(turnID)) {
      return false;
    }
  } else {
    sess->Interrupt();
  }
  queuedTurns_.erase(sessionID);
  auto c = turnCancels_.find(sessionID);
  if (c != turnCancels_.end()) {
    c->second();
    turnCancels_.erase(c);
  }
  collab_->InterruptTree(sessionID);
  return true;
}

namespace {

Result<std::string> turnStartMethod(Server& s, const Context& ctx, const protocol::Frame& f) {
  return s.turnStart(ctx, f);
}

Result<std::string> turnInterruptMethod(Server& s, const Context&, const protocol::Frame& f) {
  protocol::TurnInterruptParams p;
  NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
  return Reply(InterruptResult{s.interruptTurn(p.SessionID, p.TurnID)});
}

}  // namespace

void registerTurnMethods(Server& s) {
  s.handle("turn/start", turnStartMethod);
  s.handle("turn/interrupt", turnInterruptMethod);
}

}  // namespace norvel::server

// The work requests: fork, the work state of a session, recovery of queued
// and interrupted input, the context report, edits of queued input and the
// tracked file changes. One common part decodes the parameters and finds
// the open session for all of them.
#include "server/work.h"

#include <algorithm>

#include "agent/session.h"
#include "base/ids.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "server/collab.h"
#include "server/server.h"
#include "store/store.h"

namespace norvel::server {

namespace {

// Passes each work request through handleWork, which checks the parameters and hands the open
// session to the method. Queued input lives in two places, the submission rows of the store and
// the in-memory queuedTurns_, so recover, queueEdit and workState take submissionMu_ before they
// touch either. A turn that scheduleTurn hands back as a Launch is committed after that mutex is
// released. Errors of the methods travel back as plain results and become refusals in one place.
constexpr std::string_view kRecoveryNoticeText =
    "Previous execution stopped; inspect its outcome before continuing.";

struct ForkResult {
  std::string SessionID;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &ForkResult::SessionID));
};

struct WorkState {
  // Empty for a session without a goal, which the host receives as null.
  std::optional<agent::Goal> Goal;
  std::vector<store::Submission> Pending;
  // Both fork fields are empty strings for a session that is not a fork.
  std::string ForkSourceID;
  std::string ForkItemID;
  // Taken from the in-memory queue, so a submission can be listed in Pending and be absent here,
  // as after a failed turn has dropped that queue.
  std::vector<std::string> QueuedRequestIDs;
  NORVEL_JSON_FIELDS(json::Field("goal", &WorkState::Goal),
                     json::Field("pending", &WorkState::Pending),
                     json::Field("forkSourceId", &WorkState::ForkSourceID),
                     json::Field("forkItemId", &WorkState::ForkItemID),
                     json::Field("queuedRequestIds", &WorkState::QueuedRequestIDs));
};

// Uses the same "text" key as the payload of a queued input, so a reader of the pending list finds
// the text in one place.
struct NoticePayload {
  std::string Text;
  NORVEL_JSON_FIELDS(json::Field("text", &NoticePayload::Text));
};

// The default makes Dismissed{} a complete answer; a failure is sent as a refusal and never as
// false. Edited and Undone work the same way.
struct Dismissed {
  bool Value = true;
  NORVEL_JSON_FIELDS(json::Field("dismissed", &Dismissed::Value));
};
struct Edited {
  bool Value = true;
  NORVEL_JSON_FIELDS(json::Field("edited", &Edited::Value));
};
struct Undone {
  bool Value = true;
  NORVEL_JSON_FIELDS(json::Field("undone", &Undone::Value));
};

constexpr std::string_view kActionSteer = "steer";
constexpr std::string_view kActionDismiss = "dismiss";
constexpr std::string_view kActionResume = "resume";

// A queued submission whose payload is "queue"-mode input.
bool queuedInQueueMode(const Result<store::Submission>& sub, protocol::TurnStartParams& params) {
  // The order matters: sub may hold an error, so ok() comes before any access to the row.
  // Unmarshal returns an error, hence the negation. params is filled on the way and must be used
  // by callers after a true result.
  return sub.ok() && sub->State == store::kSubmissionQueued &&
         !json::Unmarshal(sub->Payload.text, params) && params.Mode == protocol::kTurnModeQueue;
}

using WorkMethod = std::function<Result<std::string>(
    Server&, const Context&, const std::shared_ptr<agent::Session>&, const WorkParams&)>;

// The common part of every work request: every failure of the method itself
// is a refusal carrying its text.
Handler handleWork(WorkMethod run) {
  return [run = std::move(run)](Server& s, const Context& ctx,
                                const protocol::Frame& f) -> Result<std::string> {
    WorkParams p;
    // A missing body, a body that does not decode (such as a number for sessionId) and an empty
    // session id all end in the same refusal.
    if (f.Params.empty() || json::Unmarshal(f.Params.text, p) || p.SessionID.empty()) {
      return Refusal("invalid params");
    }
    // The shared pointer keeps the session alive for the whole call, even if the server lets go of
    // it meanwhile.
    std::shared_ptr<agent::Session> sess = s.session(p.SessionID);
    if (!sess) return Refusal("restore the session first");
    // The methods below use the store without checking it again, so this test has to stay ahead of
    // run.
    if (!s.sessionStore()) return Refusal("session store is not open");
    Result<std::string> r = run(s, ctx, sess, p);
    if (!r.ok()) return Refusal(r.error().Message());
    return r;
  };
}

}  // namespace

// Erases the first entry with this request id. An unknown session or request is no error, because
// input can remain in the store after the in-memory queue was dropped. The callers in recover hold
// submissionMu_.
void Server::removeQueued(const std::string& sessionID, const std::string& requestID) {
  auto q = queuedTurns_.find(sessionID);
  if (q == queuedTurns_.end()) return;
  auto it = std::find_if(q->second.begin(), q->second.end(),
                         [&](const QueuedTurn& t) { return t.input.RequestID == requestID; });
  if (it != q->second.end()) q->second.erase(it);
}

Result<std::string> Server::forkSession(const Context& ctx, agent::Session& source, const WorkParams& p) {
  // Chosen before the fork exists, because both ForkAt and the session options need it.
  std::string id = ids::WithNanos("s_");
  NORVEL_ASSIGN_OR_RETURN(std::shared_ptr<agent::Session> fork,
                          source.ForkAt(ctx, id, p.ItemID, p.Model, sessionOptions(id)));
  // Taken after ForkAt, so building the copy does not hold up other holders of this mutex;
  // admitting the fork with its checkpoint does run under it.
  MutexLock life(lifecycleMu_);
  NORVEL_RETURN_IF_ERROR(admit(ctx, fork, [](agent::Session& s) { return s.Checkpoint(); }));
  return Reply(ForkResult{id});
}

// Reads the store and the in-memory queue under one lock, so the pending list and the queued ids
// describe the same moment.
Result<std::string> Server::workState(const Context& ctx, agent::Session& s) {
  MutexLock sub(submissionMu_);
  Result<std::optional<agent::Goal>> goal = s.Goal();
  Result<std::vector<store::Submission>> pending = db_->PendingSubmissions(ctx, s.ID());
  store::Execution exec;
  // State returns an error, so the negation means a record was read. A session without one is
  // normal and gets no notice rather than a failure.
  bool hasExec = !db_->State(ctx, s.ID(), store::kStateExecution, exec);
  if (!goal.ok()) return goal.error();
  if (!pending.ok()) return pending.error();
  // An interrupted execution with no pending input would otherwise be invisible, so one entry is
  // made up for it. With execution t_lost uncertain and nothing pending, the list holds one entry
  // with an empty request id and turn id t_lost. recover dismisses it by that turn id.
  if (hasExec && exec.State == store::kSubmissionUncertain && pending->empty()) {
    store::Submission notice;
    notice.TurnID = exec.TurnID;
    notice.State = std::string(store::kSubmissionUncertain);
    notice.Payload = json::Raw(json::Marshal(NoticePayload{std::string(kRecoveryNoticeText)}).value());
    notice.CreatedAt = exec.StartedAt;
    pending->push_back(std::move(notice));
  }
  WorkState w;
  w.Goal = std::move(*goal);
  w.Pending = queueSummaries(std::move(*pending));
  std::tie(w.ForkSourceID, w.ForkItemID) = s.ForkOrigin();
  auto q = queuedTurns_.find(s.ID());
  if (q != queuedTurns_.end()) {
    for (const auto& t : q->second) w.QueuedRequestIDs.push_back(t.input.RequestID);
  }
  return Reply(w);
}

// Input still queued in "queue" mode is steered or dismissed first, even while a turn runs.
// Everything else falls through to the general part: dismissing a notice, dismissing other input,
// or resuming queued input on an idle session. A steer that falls through ends in a refusal.
Result<std::string> Server::recover(const Context& ctx, const std::shared_ptr<agent::Session>& sess,
                                    const WorkParams& p) {
  const std::string& sid = p.SessionID;
  const std::string& action = p.Action;
  const std::string& rid = p.RequestID;
  // Excludes this session's "turn/start" as well.
  MutexLock mine(*submissionLock(sid));
  // Taken after the session's own lock. It is released early before a launch is committed, while
  // the session's lock stays held to the end.
  MutexLock sub(submissionMu_);
  auto notifyAfter = [this, sid] { notifyQueueAfterReply(sid); };
  std::optional<Launch> launch;

  // Input that still waits in the queue.
  if (!rid.empty() && (action == kActionSteer || action == kActionDismiss)) {
    Result<store::Submission> got = db_->GetSubmission(ctx, sid, rid);
    protocol::TurnStartParams params;
    if (queuedInQueueMode(got, params)) {
      if (action == kActionDismiss) {
        // The store goes first: if it fails, the in-memory entry survives and the input is still
        // queued in both places.
        NORVEL_RETURN_IF_ERROR(db_->ResolveSubmission(ctx, sid, rid));
        removeQueued(sid, rid);
        notifyAfter();
        return Reply(Dismissed{});
      }
      // The callback gets the id of the running turn and records the submission as running under
      // it. It writes with a background context, so a cancelled request does not cut that write
      // short.
      auto steered = sess->EnqueueDurable(
          [this, &sid, &rid](const std::string& running) {
            return db_->SetSubmission(Context::Background(), sid, rid, running, store::kSubmissionRunning);
          },
          params);
      if (!steered.ok()) return steered.error();
      // Input that joined a running turn answers with that turn's id; otherwise it keeps the id it
      // was given when it was queued.
      std::string turn = steered->Taken ? steered->TurnID : got->TurnID;
      // Removed before scheduling, so the input cannot stand in the queue twice if scheduleTurn
      // puts it back at the front.
      removeQueued(sid, rid);
      if (!steered->Taken) {
        Result<bool> queued = scheduleTurn(requestContext(), sess, turn, /*front=*/true, params, launch);
        if (!queued.ok()) return queued.error();
      }
      notifyAfter();
      sub.Unlock();
      if (launch) NORVEL_RETURN_IF_ERROR(commitLaunch(std::move(*launch)));
      protocol::TurnStartResult r;
      r.TurnID = turn;
      r.Queued = true;
      return Reply(r);
    }
  }

  bool busy = sess->Busy() || activeTurns_.count(sid) > 0;
  if (action != kActionDismiss && busy) return i18n::E("请等待当前轮次结束");

  // Without a request id the target is the execution itself, which is how the notice made by
  // workState is dismissed.
  if (action == kActionDismiss && rid.empty()) {
    NORVEL_ASSIGN_OR_RETURN(bool marked, db_->ReviewExecution(ctx, sid, p.TurnID));
    // The refusal needs both: nothing was marked and no turn was named. A named turn that does not
    // match, say t_other against t_lost, marks nothing but is still answered as dismissed.
    if (!marked && p.TurnID.empty()) return i18n::E("这次执行已无需恢复处理");
    return Reply(Dismissed{});
  }

  NORVEL_ASSIGN_OR_RETURN(store::Submission got, db_->GetSubmission(ctx, sid, rid));
  if (action == kActionDismiss) {
    NORVEL_RETURN_IF_ERROR(db_->ResolveSubmission(ctx, sid, rid));
    sess->RemovePending(rid);
    // Input queued behind a running turn must not start once dismissed.
    removeQueued(sid, rid);
    NORVEL_ASSIGN_OR_RETURN(std::vector<store::Submission> left, db_->PendingSubmissions(ctx, sid));
    // Once the last pending input is gone, an uncertain execution of the same turn would make
    // workState show its notice for something already handled, so it is reviewed here too.
    if (left.empty() && !got.TurnID.empty()) {
      NORVEL_RETURN_IF_ERROR(db_->ReviewExecution(ctx, sid, got.TurnID).error());
    }
    return Reply(Dismissed{});
  }
  // Input whose state is uncertain may already have run in part, so it does not pass this test and
  // is refused at the end.
  if (action == kActionResume && got.State == store::kSubmissionQueued) {
    protocol::TurnStartParams params;
    NORVEL_RETURN_IF_ERROR(json::Unmarshal(got.Payload.text, params));
    // A resumed input runs under a fresh turn id, unlike a steered one, which keeps its own.
    std::string turn = ids::WithNanos("t_");
    NORVEL_RETURN_IF_ERROR(scheduleTurn(requestContext(), sess, turn, /*front=*/false, params, launch).error());
    sess->RemovePending(rid);
    sub.Unlock();
    if (launch) NORVEL_RETURN_IF_ERROR(commitLaunch(std::move(*launch)));
    protocol::TurnStartResult r;
    r.TurnID = turn;
    return Reply(r);
  }
  return i18n::E("只能恢复尚未处理的排队输入；结果不确定时请先检查再发送新指令");
}

// Replaces the text if the caller still saw the current one. With "first draft" stored, an edit
// that expects "stale draft" is refused, and so is a repeat of an edit that already went through.
Result<std::string> Server::queueEdit(const Context& ctx, agent::Session& s, const WorkParams& p) {
  MutexLock sub(submissionMu_);
  const std::string& sid = p.SessionID;
  // Text and ExpectedText are tested for presence, not content, since an empty string is a valid
  // value for input that carries an image.
  if (p.RequestID.empty() || !p.Text || !p.ExpectedText) return i18n::E("缺少排队消息的编辑内容");
  Result<store::Submission> got = db_->GetSubmission(ctx, sid, p.RequestID);
  protocol::TurnStartParams params;
  if (!queuedInQueueMode(got, params)) return i18n::E("消息已离开队列，无法编辑");
  if (params.Text != *p.ExpectedText) return i18n::E("排队消息已被修改，请重新打开编辑");
  // Trimming serves this test alone; the text is stored as sent, leading spaces included.
  if (str::TrimSpace(*p.Text).empty() && params.Images.empty() && params.AudioPaths.empty() &&
      params.References.empty()) {
    return i18n::E("消息内容不能为空");
  }
  params.Text = *p.Text;
  NORVEL_ASSIGN_OR_RETURN(std::string payload, json::Marshal(params));
  NORVEL_RETURN_IF_ERROR(db_->EditQueuedSubmission(ctx, sid, p.RequestID, got->Payload.text, payload));
  // The in-memory copy has to follow the store, or the turn would later start with the old text.
  // The entry keeps its place in the queue.
  auto q = queuedTurns_.find(sid);
  if (q != queuedTurns_.end()) {
    for (auto& t : q->second) {
      if (t.input.RequestID != p.RequestID) continue;
      t.input = params;
      break;
    }
  }
  (void)s;
  notifyQueue(sid);
  return Reply(Edited{});
}

namespace {

Result<std::string> workFork(Server& s, const Context& ctx, const std::shared_ptr<agent::Session>& sess,
                             const WorkParams& p) {
  return s.forkSession(ctx, *sess, p);
}

Result<std::string> workState(Server& s, const Context& ctx, const std::shared_ptr<agent::Session>& sess,
                              const WorkParams&) {
  return s.workState(ctx, *sess);
}

Result<std::string> workRecover(Server& s, const Context& ctx, const std::shared_ptr<agent::Session>& sess,
                                const WorkParams& p) {
  return s.recover(ctx, sess, p);
}

Result<std::string> workContext(Server&, const Context&, const std::shared_ptr<agent::Session>& sess,
                                const WorkParams&) {
  NORVEL_ASSIGN_OR_RETURN(agent::ContextStatus st, sess->ContextStatus());
  return Reply(st);
}

Result<std::string> workQueueEdit(Server& s, const Context& ctx, const std::shared_ptr<agent::Session>& sess,
                                  const WorkParams& p) {
  return s.queueEdit(ctx, *sess, p);
}

Result<std::string> goalSet(Server&, const Context&, const std::shared_ptr<agent::Session>& sess,
                            const WorkParams& p) {
  NORVEL_ASSIGN_OR_RETURN(agent::Goal g, sess->SetGoal(p.Goal));
  return Reply(g);
}

Result<std::string> goalUpdate(Server& s, const Context& ctx, const std::shared_ptr<agent::Session>& sess,
                               const WorkParams& p) {
  // Resuming the goal is refused while input is pending or an execution is uncertain, the same
  // conditions that workState reports to the host.
  const std::string& status = p.Update.status;
  if (status == "active") {
    NORVEL_ASSIGN_OR_RETURN(std::vector<store::Submission> pending,
                            s.sessionStore()->PendingSubmissions(ctx, p.SessionID));
    store::Execution exec;
    bool uncertain = !s.sessionStore()->State(ctx, p.SessionID, store::kStateExecution, exec) &&
                     exec.State == store::kSubmissionUncertain;
    if (!pending.empty() || uncertain) return i18n::E("请先检查并处理恢复提示，再继续目标");
  }
  NORVEL_ASSIGN_OR_RETURN(agent::Goal g, sess->UpdateGoal(p.Update, /*byUser=*/true));
  // Reached after the update succeeded, so a refused one interrupts nothing. An empty status
  // changes other fields of the goal and leaves the running turn alone.
  if (!status.empty() && status != "active") {
    sess->InterruptTurn("");
    s.collab().InterruptTree(p.SessionID);
  }
  return Reply(g);
}

// Reads from the store alone, yet a stored session that is not open is refused, because handleWork
// asks for an open one first.
Result<std::string> changesList(Server& s, const Context& ctx, const std::shared_ptr<agent::Session>&,
                                const WorkParams& p) {
  NORVEL_ASSIGN_OR_RETURN(std::vector<store::FileChange> changes, s.sessionStore()->Changes(ctx, p.SessionID));
  return Reply(changes);
}

Result<std::string> changesUndo(Server&, const Context& ctx, const std::shared_ptr<agent::Session>& sess,
                                const WorkParams& p) {
  NORVEL_RETURN_IF_ERROR(sess->UndoChange(ctx, p.ChangeID));
  return Reply(Undone{});
}

}  // namespace

void registerWorkMethods(Server& s) {
  s.handle("goal/set", handleWork(goalSet));
  s.handle("goal/update", handleWork(goalUpdate));
  s.handle("session/fork", handleWork(workFork));
  s.handle("session/work", handleWork(workState));
  s.handle("session/recover", handleWork(workRecover));
  s.handle("session/context", handleWork(workContext));
  s.handle("session/queueEdit", handleWork(workQueueEdit));
  s.handle("changes/list", handleWork(changesList));
  s.handle("changes/undo", handleWork(changesUndo));
}

// The codecs of the records of work.h.
NORVEL_JSON_CODEC_DEFINE(WorkParams);

}  // namespace norvel::server

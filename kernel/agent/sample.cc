// Model sampling: attempts with compaction and retries, one streamed call
// reported as "llm" and "agentMessage" items, and the phase traces.
#include <algorithm>

#include "agent/internal.h"
#include "agent/session.h"
#include "agent/text.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "llm/error.h"
#include "store/store.h"
#include "tools/clock.h"

namespace norvel::agent {

namespace {

// Counts retries, not calls: failures of attempts 1 to 4 may be followed by another try, and the
// fifth is returned.
constexpr int kMaxRetries = 4;
// Phase-trace lists held in memory when the session has a database.
constexpr size_t kPhaseListsHeld = 16;
// Upper bound on a wait the provider asks for, so a turn is not held for longer than two minutes
// by one answer.
constexpr auto kMaxRetryAfter = std::chrono::seconds(120);

void addUsage(protocol::Usage& total, const llm::Usage& u) {
  total.InputTokens += u.InputTokens;
  total.OutputTokens += u.OutputTokens;
  total.TotalTokens += u.TotalTokens;
}

}  // namespace

// The views are copied into owned strings here, so the caller's delta need not outlive the call.
void Emitter::NotifyDelta(std::string_view sessionID, std::string_view turnID, std::string_view itemID,
                          std::string_view delta) {
  protocol::ItemDeltaNotification n{std::string(sessionID), std::string(turnID), std::string(itemID),
                                    std::string(delta)};
  agent::Notify(*this, "item/delta", n);
}

void Emitter::NotifyItem(std::string_view method, const protocol::ItemNotification& n) {
  agent::Notify(*this, method, n);
}

// Changes the request's list only. Each changed message is a copy placed in its slot, so the
// session's own message never carries the time and the next request does not pile up old ones. The
// changed positions go into replaced, when given, so that the list can be restored after the call.
void addCurrentTime(std::vector<llm::HeldMessage>& messages, const tools::ZonedTime& now,
                    std::vector<size_t>* replaced) {
  if (messages.empty()) return;
  std::string d = tools::DescribeNow(now);
  // Only a system message in first place gets the long instruction. Without one, the time still
  // goes into the user message below.
  if (messages[0]->Role == llm::kRoleSystem) {
    llm::Message sys = *messages[0];
    sys.Content +=
        "\nCurrent local time for this request: " + d +
        ". Use this date as the reference for today, relative dates, and whether an event is "
        "still upcoming. Earlier chat messages and source publication dates are historical. When "
        "searching for current schedules or forecasts, anchor the query to this date, check the "
        "event or forecast dates, and distinguish past events from upcoming ones.\n";
    messages[0] = llm::HeldMessage::Once(std::move(sys));
    if (replaced) replaced->push_back(0);
  }
  // Searched from the end for the newest message the user really sees. Hidden notes also have the
  // user role and are passed over, and the break leaves older messages untouched.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it)->Role == llm::kRoleUser && !isHidden(**it)) {
      llm::Message m = **it;
      m.Content = "[Current local time for this request: " + d + "]\n\n" + m.Content;
      *it = llm::HeldMessage::Once(std::move(m));
      // Turns the reverse iterator into an index. With 5 messages and the match at the very end,
      // rend - it is 5 and the index is 4.
      if (replaced) replaced->push_back(static_cast<size_t>(messages.rend() - it) - 1);
      break;
    }
  }
}

// Only name, description and schema are passed to the model; how a tool runs stays in the
// registry.
std::vector<llm::Tool> Session::llmTools() {
  std::vector<llm::Tool> out;
  out.reserve(registry_->Len());
  registry_->Visit(
      [&](const tools::Tool& t) { out.push_back(llm::Tool{t.Name, t.Description, t.Schema}); });
  return out;
}

// --- attempts -------------------------------------------------------------------------------

std::pair<llm::Response, Error> Session::sample(const Context& ctx, const std::string& turnID,
                                                const std::shared_ptr<Emitter>& em,
                                                protocol::Usage& usage, StepCounter& steps,
                                                int round) {
  // Limits the compaction forced by a too long request to one for each call of sample. If the
  // model still refuses the length, old messages are dropped instead, so the loop does not compact
  // again and again.
  bool compacted = false;
  for (int attempt = 1;; attempt++) {
    refreshMCP(ctx, turnID, *em);
    // Asked for anew on each attempt, so a model or key changed during a retry's wait is used by
    // the next try.
    auto sampling = samplingClient();
    if (!sampling.ok()) return {llm::Response{}, sampling.error()};
    // Looks ahead only before the first call. The turn's skill prompt is not in the history but is
    // added to the request by callModel, so its estimated size is passed in as extra.
    if (attempt == 1) {
      int64_t extra = 0;
      if (const auto* ts = ctx.Value(kTurnSkillsKey); ts && *ts) {
        extra = estimateTokens((*ts)->get().second);
      }
      if (needsCompaction(extra)) {
        if (Error e = compact(ctx, turnID, em)) return {llm::Response{}, e};
        // The configuration may have changed while compaction ran, so the client is taken again.
        sampling = samplingClient();
        if (!sampling.ok()) return {llm::Response{}, sampling.error()};
      }
    }
    auto [resp, err] = callModel(ctx, turnID, em, steps, round, *sampling->client, sampling->model);
    // A failed attempt is kept as phase traces: first the call's item, then any text already
    // streamed, under the id its deltas were sent with. After a success the item goes back to the
    // caller in resp.Sampling.
    if (err && resp.Sampling) {
      recordPhase(*resp.Sampling);
      if (!resp.Content.empty() && !resp.LocalItemID.empty()) {
        protocol::Item partial;
        partial.ID = resp.LocalItemID;
        partial.Kind = std::string(protocol::kItemKindAgentMessage);
        partial.At = nowMillis();
        partial.Text = resp.Content;
        recordPhase(partial);
      }
    }
    // Added before the error is looked at, so tokens spent on failed attempts count too.
    addUsage(usage, resp.Usage);
    if (!err) return {std::move(resp), Error()};
    // Tested before the error is classified: an interrupted call returns the context's error and
    // starts neither a compaction nor a retry.
    if (ctx.Done()) return {std::move(resp), ctx.Err()};
    const llm::Error* me = llm::AsError(err);
    if (me && me->ContextWindowExceeded()) {
      if (!compacted) {
        compacted = true;
        notify(*em, turnID, i18n::D("历史超出模型上下文，正在压缩后重试。"));
        if (Error e = compact(ctx, turnID, em)) return {std::move(resp), e};
      } else if (!dropOldest()) {
        // Nothing is left to drop, so the model's own error is returned rather than sending the
        // same request again.
        return {std::move(resp), err};
      }
      // The loop still counts this attempt. A call that was compacted once therefore has one retry
      // less for later errors.
      continue;
    }
    if (Error e = retryModel(ctx, turnID, em, attempt, err)) return {std::move(resp), e};
  }
}

// Decides whether a failed call may be tried again and does the waiting itself. An empty Error
// means try again now; anything else is the error the caller should end with.
Error Session::retryModel(const Context& ctx, const std::string& turnID,
                          const std::shared_ptr<Emitter>& em, int attempt, const Error& err) {
  if (ctx.Done()) return ctx.Err();
  if (attempt > kMaxRetries) return err;
  const llm::Error* me = llm::AsError(err);
  // Errors that are not an llm::Error are retried as well. A full context window is returned,
  // because sending the same history again cannot help.
  if (me && (!me->Retryable() || me->ContextWindowExceeded())) return err;
  Duration delay = backoff_(attempt);
  // The provider's wait can lengthen the backoff but never shorten it. With a backoff of 2 s, a
  // requested 1 s leaves 2 s, 10 s gives 10 s, and 300 s is cut to 120 s.
  if (me && me->RetryAfter > delay) {
    delay = std::min<Duration>(me->RetryAfter, kMaxRetryAfter);
  }
  notify(*em, turnID, retryNotice(delay, attempt, err));
  // The wait ends early when the turn is cancelled, and then no retry follows.
  if (!Sleep(ctx, delay)) return ctx.Err();
  return Error();
}

// --- one call
// ---------------------------------------------------------------------------------------

std::pair<llm::Response, Error> Session::callModel(const Context& ctx, const std::string& turnID,
                                                   const std::shared_ptr<Emitter>& em,
                                                   StepCounter& steps, int round,
                                                   const llm::Client& client,
                                                   const protocol::ModelConfig& model) {
  // Both ids exist before the stream starts, since deltas have to name their item: answer text
  // goes to answerID, reasoning to callID.
  std::string answerID = newID("msg");
  std::string callID = newID("llm");
  TimePoint start = Clock::now();
  int64_t startMs = nowMillis();
  int64_t seq = steps.next();
  {
    protocol::Item item;
    item.ID = callID;
    item.Kind = std::string(protocol::kItemKindLLM);
    item.Summary = model.Model;
    item.Model = model.Model;
    item.Seq = seq;
    item.StartedAt = startMs;
    item.Round = round;
    emitItem(*em, "item/started", id_, turnID, item);
  }

  // The request replaces some of the messages with copies of its own.
  bool lent = false;
  std::vector<llm::HeldMessage> messages = borrowHistory(&lent);
  // Length before anything is appended. returnHistory cuts the list back to it, so it has to be
  // read here.
  const size_t borrowed = messages.size();
  std::vector<size_t> replaced;
  withAudio(model, messages, &replaced);
  std::string reasoningSummary;
  {
    MutexLock g(mu);
    reasoningSummary = config_.ReasoningSummary;
  }
  if (const auto* ts = ctx.Value(kTurnSkillsKey); ts && *ts) {
    auto got = (*ts)->get();
    const std::string messageID = got.first, prompt = got.second;
    if (!prompt.empty()) {
      // Searched from the end for the message the skills belong to. If it is no longer in the
      // history, the prompt is sent as a user message of its own.
      auto it = std::find_if(messages.rbegin(), messages.rend(),
                             [&](const llm::HeldMessage& m) { return m->ID == messageID; });
      if (it != messages.rend()) {
        llm::Message m = **it;
        m.Content += prompt;
        *it = llm::HeldMessage::Once(std::move(m));
        replaced.push_back(static_cast<size_t>(messages.rend() - it) - 1);
      } else {
        llm::Message m;
        m.Role = std::string(llm::kRoleUser);
        m.Content = prompt;
        // Not listed in replaced: it lies past borrowed and falls away when the list is cut back.
        messages.push_back(llm::HeldMessage::Once(std::move(m)));
      }
    }
  }
  // Runs after the skill prompt, so a prompt appended above is now the newest user message and
  // gets the time. Its index may then be past borrowed, which returnHistory ignores.
  addCurrentTime(messages, tools::DeviceNow(ctx), &replaced);

  std::optional<int64_t> preparationMS, firstByteMS;
  llm::Request req;
  req.Model = model.Model;
  req.History = std::move(messages);
  req.Tools = llmTools();
  // Zero leaves the field unset, so no temperature is asked for.
  if (model.Temperature > 0) req.Temperature = model.Temperature;
  req.MaxTokens = model.MaxTokens;
  req.ReasoningEffort = model.ReasoningEffort;
  req.ReasoningSummary = reasoningSummary;
  req.ReasoningPreference = !model.ReasoningExplicit;
  // Moves the start to the moment the request goes out, so the call's duration and first byte time
  // leave out the preparation. The time from the turn's start to here is kept apart as
  // preparationMS.
  req.OnRequest = [&] {
    start = Clock::now();
    startMs = nowMillis();
    if (steps.hasStart && steps.firstRequest()) {
      preparationMS =
          std::chrono::duration_cast<std::chrono::milliseconds>(start - steps.turnStart).count();
    }
  };
  req.OnFirstByte = [&] { firstByteMS = sinceMillis(start); };

  // The answer and reasoning texts themselves are the client's: a failed
  // stream keeps in its response exactly the texts streamed so far.
  bool answerStarted = false;
  std::optional<int64_t> ttft;
  // Thinking lasts from the first reasoning delta to the first answer text after it. Unset values
  // mean that the model sent no reasoning, or that no answer text has followed yet.
  std::optional<TimePoint> thinkStart, thinkEnd;
  auto onDelta = [&](const llm::Delta& d) {
    if (!ttft && (!d.Content.empty() || !d.Reasoning.empty())) ttft = sinceMillis(start);
    if (!d.Content.empty()) {
      if (thinkStart && !thinkEnd) thinkEnd = Clock::now();
      // The answer item is announced with its first text, once. An answer made only of tool calls
      // therefore shows no empty message.
      if (!answerStarted) {
        answerStarted = true;
        protocol::Item a;
        a.ID = answerID;
        a.Kind = std::string(protocol::kItemKindAgentMessage);
        emitItem(*em, "item/started", id_, turnID, a);
      }
      em->NotifyDelta(id_, turnID, answerID, d.Content);
    }
    if (!d.Reasoning.empty()) {
      if (!thinkStart) thinkStart = Clock::now();
      em->NotifyDelta(id_, turnID, callID, d.Reasoning);
    }
  };

  llm::Response resp;
  Error err = client.Stream(ctx, req, onDelta, &resp);
  // The reasoning goes into the call's item below, and the returned response no longer holds it.
  std::string reasoning = std::move(resp.Reasoning);
  resp.Reasoning.clear();
  // Needs the history as it was sent, so it comes before the list is moved away on the next line.
  recordAudioRejection(req.History, err, model);
  // Only a lent list goes back. This runs after failed calls too, or the session would go on
  // treating its list as lent.
  if (lent) returnHistory(std::move(req.History), borrowed, replaced);
  if (err) {
    // What a failed call leaves (an answer stopped at the cap, say) is kept
    // as a long tool result is, with what stopped it.
    if (resp.Content.size() > kHistoryOutputLimit) {
      // The turn's context may already be cancelled, so storing the text gets a fresh one with its
      // own deadline.
      auto [keepCtx, cancelKeep] = WithTimeout(Context::Background(), kPersistDeadline);
      resp.Content = historyOutput(keepCtx, std::move(resp.Content)) + "\n" + err.Message();
      cancelKeep();
    }
    if (reasoning.size() > kHistoryOutputLimit) reasoning = truncateForHistory(reasoning);
  }
  if (thinkStart && !thinkEnd) thinkEnd = Clock::now();
  resp.LocalItemID = answerID;
  int64_t duration = sinceMillis(start);

  recordModelUsage(model.Model, resp.Usage, static_cast<bool>(err), duration, "");

  protocol::Item item;
  item.ID = callID;
  item.Kind = std::string(protocol::kItemKindLLM);
  item.Summary = model.Model;
  item.Model = model.Model;
  {
    // Trims in place. The offset is taken before the string changes, and the tail is cut before
    // the head so that it stays right: for two blanks, ab and a newline, from is 2, the resize to
    // 4 drops the newline and the erase leaves ab.
    std::string_view kept = str::TrimSpace(reasoning);
    size_t from = static_cast<size_t>(kept.data() - reasoning.data());
    reasoning.resize(from + kept.size());
    reasoning.erase(0, from);
    item.Text = std::move(reasoning);
  }
  item.Seq = seq;
  item.StartedAt = startMs;
  item.Round = round;
  item.DurationMS = duration;
  item.PreparationMS = preparationMS;
  item.FirstByteMS = firstByteMS;
  item.TTFTMS = ttft.value_or(0);
  if (thinkStart) {
    item.ThinkMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(*thinkEnd - *thinkStart).count();
  }
  item.ToolCalls = static_cast<int64_t>(resp.ToolCalls.size());
  item.Usage =
      protocol::Usage{resp.Usage.InputTokens, resp.Usage.OutputTokens, resp.Usage.TotalTokens};
  item.ToolFailed = static_cast<bool>(err);
  resp.Sampling = item;
  emitItem(*em, "item/completed", id_, turnID, item);

  {
    MutexLock g(mu);
    // Skipped if the model was changed during the call, since the count belongs to the earlier
    // one. A failed call sets it to 0.
    if (config_.Model == model) lastInputTokens_ = err ? 0 : resp.Usage.InputTokens;
  }

  // Sends the started item first if no delta did, so a completed answer always follows a started
  // one.
  auto completeAnswer = [&](const std::string& text) {
    protocol::Item a;
    a.ID = answerID;
    a.Kind = std::string(protocol::kItemKindAgentMessage);
    if (!answerStarted) emitItem(*em, "item/started", id_, turnID, a);
    a.Text = text;
    a.At = nowMillis();
    emitItem(*em, "item/completed", id_, turnID, a);
  };
  if (err) {
    // A failed call closes only an answer already announced; otherwise the client would be left
    // with an open item.
    if (answerStarted) completeAnswer(resp.Content);
    return {std::move(resp), std::move(err)};
  }
  if (answerStarted || !resp.Content.empty()) completeAnswer(resp.Content);
  return {std::move(resp), Error()};
}

// --- phase traces
// ----------------------------------------------------------------------------------

void Session::recordPhase(protocol::Item item) {
  // Finds the timeline item the trace is shown after, from the newest message that has a usable
  // id. An assistant message with text stands under its own id; one with only tool calls has no
  // answer item, so its sampling item is used, as it is for tool results.
  std::string anchor;
  {
    MutexLock g(mu);
    for (auto it = messages_.rbegin(); it != messages_.rend() && anchor.empty(); ++it) {
      if (it->Role == llm::kRoleTool && it->Sampling) {
        anchor = it->Sampling->ID;
      } else if (it->Role == llm::kRoleAssistant && it->Sampling) {
        anchor = !it->Content.empty() && !it->ID.empty() ? it->ID : it->Sampling->ID;
      } else if (it->Role == llm::kRoleUser && !it->ID.empty()) {
        anchor = it->ID;
      }
    }
  }
  // No message has an id to hang the trace on, so it is dropped.
  if (anchor.empty()) return;
  const bool write = db_ && !isDeleted();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPersistDeadline);
  MutexLock g(codeTraceMu);
  auto [at, added] = phaseTraces_.try_emplace(anchor);
  auto& list = at->second;
  // First use of this anchor in memory. Older traces are loaded before the new one is added,
  // because PutState below writes the whole list and would otherwise replace them.
  if (added && db_) {
    // A list no longer held here lives on in the database.
    if (db_->State(ctx, id_, "ui-phase:" + anchor, list)) list.clear();
    phaseAnchors_.push_back(anchor);
  }
  list.push_back(std::move(item));
  if (write) {
    if (Error e = db_->PutState(ctx, id_, "ui-phase:" + anchor, list)) setPersistenceErr(e);
  }
  cancel();
  // The timeline's older traces are the database's to keep.
  while (db_ && phaseAnchors_.size() > kPhaseListsHeld) {
    // Anchors leave in the order they came in: the 17th pushes out the first. Without a database
    // nothing is dropped, as memory is then the only copy.
    phaseTraces_.erase(phaseAnchors_.front());
    phaseAnchors_.pop_front();
  }
}

Error Session::savePhaseTraces(const Context& ctx, store::Store& db) {
  // recordPhase has already written to the session's own database, so only another store needs the
  // lists.
  if (&db == db_) return Error();
  MutexLock g(codeTraceMu);
  return putTraceLists(ctx, db, id_, "ui-phase:", phaseTraces_);
}

std::vector<protocol::Item> Session::withPhases(std::vector<protocol::Item> items) {
  // Ids the caller already has; a trace among them is not inserted a second time.
  std::set<std::string> given;
  for (const auto& it : items) given.insert(it.ID);
  // Anchors placed after each position.
  std::vector<std::vector<std::string>> after(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    // Traces go after the item's children, not between them. With items L, T1 and T2, both with
    // parent L, last moves from 0 to 2 and L's traces follow T2. An empty id is excluded, or it
    // would match each item without a parent.
    size_t last = i;
    while (last + 1 < items.size() && items[last + 1].ParentID == items[i].ID &&
           !items[i].ID.empty()) {
      last++;
    }
    after[last].push_back(items[i].ID);
  }
  std::vector<protocol::Item> out;
  std::set<std::string> emitted;
  for (size_t i = 0; i < items.size(); i++) {
    emitted.insert(items[i].ID);
    out.push_back(items[i]);
    for (const auto& anchor : after[i]) {
      std::vector<protocol::Item> traces;
      bool inMemory = false;
      {
        // The lock covers just the copy from memory; the database is read below without it.
        MutexLock g(codeTraceMu);
        auto f = phaseTraces_.find(anchor);
        if (f != phaseTraces_.end()) {
          traces = f->second;
          inMemory = true;
        }
      }
      if (!inMemory && db_) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
        // A failed read gives no traces, and the rest of the view is still returned.
        if (db_->State(ctx, id_, "ui-phase:" + anchor, traces)) traces.clear();
        cancel();
      }
      for (auto& t : traces) {
        if (given.count(t.ID) || !emitted.insert(t.ID).second) continue;
        out.push_back(std::move(t));
      }
    }
  }
  return out;
}

}  // namespace norvel::agent

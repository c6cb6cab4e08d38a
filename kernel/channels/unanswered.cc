/*
 * Tracks, per conversation, the messages whose replies are not finished, and after a restart asks
 * for the interrupted ones to be sent again. Take and Began write a row for each tracked message;
 * Ended settles it, and Finish deals with what remains at the end of the connection. Rows left by
 * a shutdown are read by Recover, which sends one notice per conversation through a Delivery or
 * marks the messages for a later notice. The conversations, the recovered fingerprints and the
 * state flags are shared between threads under mu_. Without a database the tracking lives in
 * memory alone.
 */
#include "channels/unanswered.h"

#include <algorithm>

#include "appdb/store.h"
#include "channels/post.h"
#include "i18n/i18n.h"

namespace norvel::channels {

std::string InterruptedNotice(size_t n) {
  if (n <= 1) {
    constexpr std::string_view kText = "重启打断了对这条消息的回复，请重新发送。";
    return i18n::T("zh-CN", kText) + "\n" + i18n::T("en", kText);
  }
  constexpr std::string_view kText = "重启打断了回复：最近 {n} 条消息都没有得到回答，请重新发送。";
  return i18n::T("zh-CN", kText, {"n", n}) + "\n" + i18n::T("en", kText, {"n", n});
}

// The parent's cancellation does not reach the reply directly. It starts a task that allows
// kStopGrace more before cancelling, so a send under way can still complete, within
// kReplyDeliveryLimit overall.
Delivery::Delivery(const Context& parent) {
  std::tie(ctx_, cancel_) = WithTimeout(WithoutCancel(parent), kReplyDeliveryLimit);
  stopped_ = parent.OnDone([this] {
    grace_ = Spawn("channel-grace", [ctx = ctx_, cancel = cancel_] {
      if (!ctx.WaitFor(kStopGrace)) cancel();
    });
  });
}

Delivery::~Delivery() {
  // The callback is withdrawn first, then the cancel wakes a grace task still waiting, so the join
  // need not sit out the whole of kStopGrace.
  stopped_.Stop();
  cancel_();
  if (grace_.Joinable()) grace_.Join();
}

Unanswered::Unanswered(const Context& ctx, const plugins::ChannelDeps& deps, std::string channel,
                       bool fingerprints)
    : db_(deps.OpenTurns),
      connection_(deps.ConnectionID),
      channel_(std::move(channel)),
      log_(deps.Log),
      keep_(deps.Keep),
      fingerprints_(fingerprints) {
  // A context of its own lets Finish stop the notice tasks without cancelling the caller's.
  std::tie(ctx_, cancel_) = WithCancel(ctx);
}

Unanswered::~Unanswered() { Finish(); }

// If keep_ no longer locks, this counts as no shutdown, and the callers then forget their rows.
bool Unanswered::shuttingDown() const {
  auto keep = keep_.lock();
  return keep && keep->ShuttingDown();
}

// True means the row was written. The background context lets the write go ahead even after ctx_
// is cancelled.
bool Unanswered::store(const std::string& key, const entry& e) {
  return db_ != nullptr &&
         !db_->OpenChannelTurn(Context::Background(), connection_, e.id, key, e.target);
}

void Unanswered::forget(const std::string& id) {
  if (db_ != nullptr) (void)db_->CloseChannelTurn(Context::Background(), connection_, id);
}

void Unanswered::handled(const std::vector<std::pair<std::string, std::string>>& messages) {
  if (db_ == nullptr) return;
  // A fingerprint may come again as a new message: nothing of it is kept.
  if (fingerprints_) {
    for (const auto& m : messages) forget(m.first);
    return;
  }
  if (db_->HandleChannelMessages(Context::Background(), connection_, messages, false)) {
    log_("%s connector could not keep the messages it handled", channel_.c_str());
  }
}

bool Unanswered::Take(const std::string& key, const std::string& id, const std::string& target,
                      const std::function<bool()>& take) {
  // The lock is held across take(), so a Began or Ended from another thread cannot run before the
  // entry is in place.
  MutexLock g(mu_);
  if (!take()) return false;
  // The message is still accepted here, but without an id or after Finish it is not tracked.
  if (id.empty() || finished_) return true;
  conversation& c = conversations_[key];
  entry e{id, target};
  // The service may be told it arrived before its turn begins.
  e.stored = store(key, e);
  c.entries.push_back(std::move(e));
  return true;
}

void Unanswered::Began(const std::string& key, const std::string& id) {
  if (id.empty()) return;
  MutexLock g(mu_);
  if (finished_) return;
  conversation& c = conversations_[key];
  auto it =
      std::find_if(c.entries.begin(), c.entries.end(), [&](const entry& e) { return e.id == id; });
  // A turn may begin for a message that has no entry. It goes to the front with no target, so tell
  // cannot use its row as an address.
  if (it == c.entries.end()) it = c.entries.insert(c.entries.begin(), entry{id, ""});
  c.open = true;
  // The one that began first, then those waiting behind it, in order.
  if (!it->stored) it->stored = store(key, *it);
  for (entry& e : c.entries) {
    if (!e.stored) e.stored = store(key, e);
  }
}

// A completed turn is recorded as handled whether or not its row was stored. One cut off by a
// shutdown keeps its row for the next Recover; one cut off otherwise loses it.
void Unanswered::Ended(const std::string& key, const std::string& id, bool cutOff) {
  if (id.empty()) return;
  MutexLock g(mu_);
  auto c = conversations_.find(key);
  if (c == conversations_.end()) return;
  auto& entries = c->second.entries;
  auto it =
      std::find_if(entries.begin(), entries.end(), [&](const entry& e) { return e.id == id; });
  // Read before the erase, which invalidates the iterator.
  bool stored = it != entries.end() && it->stored;
  if (it != entries.end()) entries.erase(it);
  c->second.open = false;
  if (entries.empty()) conversations_.erase(c);
  if (!cutOff) {
    handled({{id, key}});
  } else if (stored && !shuttingDown()) {
    forget(id);
  }
}

bool Unanswered::Known(const std::string& id) {
  MutexLock g(mu_);
  // Erasing makes the answer true once per recovered fingerprint; the same one arriving again
  // counts as new.
  if (fingerprints_) return left_.erase(id) != 0;
  if (db_ == nullptr) return false;
  auto known = db_->ChannelMessageKnown(Context::Background(), connection_, id);
  // A failed lookup reads as unknown, so the message is treated as new.
  return known.ok() && *known;
}

std::vector<std::string> Unanswered::ClaimNotice(const std::string& id) {
  if (db_ == nullptr) return {};
  auto ids = db_->ClaimChannelNotice(Context::Background(), connection_, id);
  return ids.ok() ? *ids : std::vector<std::string>{};
}

void Unanswered::RestoreNotice(const std::vector<std::string>& ids) {
  if (db_ != nullptr) (void)db_->RestoreChannelNotice(Context::Background(), connection_, ids);
}

void Unanswered::ForgetLeft() {
  MutexLock g(mu_);
  left_.clear();
}

void Unanswered::Recover(const ReachFunc& reach) {
  if (db_ == nullptr) return;
  {
    MutexLock g(mu_);
    if (recovered_ || finished_) return;
    // Set before the read, so a second call returns at once. The lock is released here because the
    // first sends below may take long.
    recovered_ = true;
  }
  auto left = db_->InterruptedChannelTurns(ctx_, connection_);
  if (!left.ok()) {
    log_("%s connector could not read its interrupted turns", channel_.c_str());
    return;
  }
  if (!reach) {
    // Told when the service delivers them again: until then they wait
    // among the messages handled.
    std::vector<std::pair<std::string, std::string>> due;
    for (const model::ChannelOpenTurn& t : *left) due.emplace_back(t.MessageID, t.Conversation);
    if (!due.empty() && db_->HandleChannelMessages(ctx_, connection_, due, true)) {
      log_("%s connector could not keep its interrupted turns", channel_.c_str());
    }
    return;
  }
  // One notice per conversation: a row without one stands alone.
  std::vector<std::vector<model::ChannelOpenTurn>> groups;
  std::map<std::string, size_t> index;
  for (model::ChannelOpenTurn& t : *left) {
    // The newline prefix keeps a lone message id apart from a conversation of the same name. Rows
    // (m1, A), (m2, none), (m3, A) give the groups [m1, m3] and [m2].
    std::string key = t.Conversation.empty() ? "\n" + t.MessageID : t.Conversation;
    auto [at, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back();
    groups[at->second].push_back(std::move(t));
  }
  if (fingerprints_) {
    // Those the service was told of cannot come again.
    MutexLock g(mu_);
    for (const auto& rows : groups) {
      for (const auto& t : rows) {
        if (!t.Confirmed) left_.insert(t.MessageID);
      }
    }
  }
  // The first try before the connection takes messages; the notices that
  // failed are tried again beside them.
  for (auto& rows : groups) {
    // True means settled, not necessarily delivered. On false the task retries after pauses that
    // double up to kNoticeLastPause, until tell settles it or ctx_ ends.
    if (tell(rows, reach)) continue;
    notices_.Spawn("channel-notice", [this, rows = std::move(rows), reach] {
      Duration pause = kNoticeFirstPause;
      while (Sleep(ctx_, pause) && !tell(rows, reach)) {
        pause = std::min(2 * pause, kNoticeLastPause);
      }
    });
  }
}

bool Unanswered::tell(const std::vector<model::ChannelOpenTurn>& rows, const ReachFunc& reach) {
  // The first address still valid: the interrupted turn's, else one of the
  // messages that waited behind it.
  ReplyFunc send;
  for (const auto& t : rows) {
    if (!t.Target.empty() && reach && (send = reach(t.Target))) break;
  }
  // With no usable address no notice goes out, and the rows are still recorded as handled below.
  if (send) {
    Delivery delivery(ctx_);
    Error sent = send(delivery.ctx(), InterruptedNotice(rows.size()));
    // Cut off by the connection's end it stays for the next start.
    if (sent && ctx_.Done()) return true;
    if (sent) log_("%s connector could not deliver a reply", channel_.c_str());
    // A refusal is final and falls through to handled; after other errors the rows stay as they
    // are for the next try.
    if (sent && !IsRefused(sent)) return false;
  }
  std::vector<std::pair<std::string, std::string>> told;
  for (const auto& t : rows) told.emplace_back(t.MessageID, t.Conversation);
  handled(told);
  return true;
}

void Unanswered::Finish() {
  // Cancelling first ends the retry pauses, so the wait can return. The tasks use this object and
  // must be gone before it is destroyed.
  cancel_();
  notices_.Wait();
  MutexLock g(mu_);
  if (finished_) return;
  finished_ = true;
  // In a shutdown the stored rows stay for the next Recover; otherwise they are removed, and no
  // notice follows.
  bool keep = shuttingDown();
  for (auto& [key, c] : conversations_) {
    for (const entry& e : c.entries) {
      if (e.stored && !keep) forget(e.id);
    }
  }
  conversations_.clear();
}

}  // namespace norvel::channels

/*
 * Carries a message from Submit to its answer. Submit screens it under mu_ and queues a job under
 * its conversation key; on a worker, answer runs the gateway turn, gathers its events in a Reply
 * and sends the text AnswerText picks. Two records catch repeats: seen_ in memory and unanswered_,
 * which also follows each turn from Take through Began to Ended. Ending ctx_ stops both intake and
 * running turns.
 */
#include "channels/inbox.h"

#include "appdb/store.h"
#include "base/strings.h"
#include "channels/reply.h"
#include "i18n/i18n.h"
#include "plugins/manifest.h"

namespace norvel::channels {

// The id must not be in the ring already, which Submit ensures by asking Has first: with two
// copies, evicting the older would forget the id too early. The 1025th id overwrites slot 0 and
// moves next_ to 1.
void RecentIDs::Add(const std::string& id) {
  if (recent_.size() < kRememberedIDs) {
    recent_.push_back(id);
  } else {
    seen_.erase(recent_[next_]);
    recent_[next_] = id;
    next_ = (next_ + 1) % kRememberedIDs;
  }
  seen_.insert(id);
}

TextInbox::TextInbox(const Context& ctx, plugins::ChannelDeps deps, std::string channel)
    : deps_(std::move(deps)), channel_(std::move(channel)) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  unanswered_ = std::make_unique<Unanswered>(ctx_, deps_, channel_);
  // A kept inbox must not keep its keep.
  deps_.Keep.reset();
}

TextInbox::~TextInbox() { Close(); }

bool TextInbox::Submit(const std::string& messageID, ReplyFunc reply, const plugins::Inbound& in,
                       const std::string& target) {
  plugins::Inbound msg = in;
  if (messageID.empty() || msg.ExternalKey.empty() || str::TrimSpace(msg.Text).empty()) return true;
  // Held from the closed check to seen_.Add, so two deliveries of one id cannot both pass, and
  // Close cannot cancel in between.
  MutexLock g(mu_);
  if (ctx_.Done()) return false;
  if (seen_.Has(messageID)) return true;
  if (unanswered_->Known(messageID)) {
    seen_.Add(messageID);
    return true;
  }
  msg.ChannelID = channel_;
  msg.ConnectionID = deps_.ConnectionID;
  std::string key = msg.ExternalKey;
  // The id enters seen_ after Take succeeds, so a refused message stays unknown.
  bool ok = unanswered_->Take(key, messageID, target, [&] {
    return dispatcher_.Submit(ctx_, key,
                              [this, messageID, msg = std::move(msg), reply = std::move(reply)](
                                  const Context& ctx) { answer(ctx, messageID, msg, reply); });
  });
  if (!ok) return false;
  seen_.Add(messageID);
  return true;
}

void TextInbox::TellInterrupted(const ReachFunc& reach) { unanswered_->Recover(reach); }

void TextInbox::Close() {
  {
    MutexLock g(mu_);
    cancel_();
  }
  // Waits without mu_, so a concurrent Submit can still get in and be refused. Finish comes last,
  // when no job is left to call Began or Ended.
  dispatcher_.Wait();
  unanswered_->Finish();
}

// A submit error outranks collected text, and its own wording stays out of the conversation.
std::string AnswerText(const Error& submitErr, Reply& reply) {
  if (submitErr) {
    if (submitErr.Is(plugins::ErrNotAuthorized())) {
      return i18n::D("这个会话还没有被授权访问助手，请在桌面端的连接设置里放行后再试。");
    }
    return i18n::D("处理这条消息时出错了，请稍后再试。");
  }
  std::string text = reply.Text();
  if (reply.Failed() || str::TrimSpace(text).empty()) {
    return i18n::D("这次没有得到可用的回复，请换个说法再试一次。");
  }
  return text;
}

void TextInbox::answer(const Context& ctx, const std::string& messageID, const plugins::Inbound& in,
                       const ReplyFunc& reply) {
  const std::string& key = in.ExternalKey;
  if (ctx.Done()) {
    unanswered_->Ended(key, messageID, true);
    return;
  }
  Reply collected;
  plugins::Observe observe = [&](const plugins::Event& ev) {
    if (ev.Kind != plugins::kEventTurnStarted) return collected.Observe(ev);
    // Kept until answered: a kernel that dies meanwhile leaves it for the
    // next one to tell.
    unanswered_->Began(key, messageID);
    return Error();
  };
  Error err = deps_.Gateway ? deps_.Gateway->Submit(ctx, deps_.PluginUUID, in, observe)
                            : Error::New("channel has no gateway");
  std::string text = AnswerText(err, collected);
  if (ctx.Done()) {
    // Stopped on purpose the turn is over; cut off by a shutdown it is told
    // after the restart.
    unanswered_->Ended(key, messageID, true);
    return;
  }
  Error sent;
  {
    Delivery delivery(ctx);
    sent = reply ? reply(delivery.ctx(), text) : Error::New("no reply function");
  }
  // A delivery the connection's end cut off is an answer that did not go
  // out.
  bool cutOff = sent && ctx.Done();
  unanswered_->Ended(key, messageID, cutOff);
  if (sent && !cutOff) deps_.Log("%s connector could not deliver a reply", channel_.c_str());
}

}  // namespace norvel::channels

#include "channels/inbox.h"

#include "base/strings.h"
#include "channels/reply.h"
#include "i18n/i18n.h"
#include "plugins/manifest.h"

namespace norvel::channels {

void RecentIDs::Add(const std::string& id) {
  seen_.erase(recent_[next_]);
  recent_[next_] = id;
  next_ = (next_ + 1) % kRememberedIDs;
  seen_.insert(id);
}

TextInbox::TextInbox(const Context& ctx, plugins::ChannelDeps deps, std::string channel)
    : deps_(std::move(deps)), channel_(std::move(channel)) {
  // A kept inbox must not keep its keep.
  deps_.Keep.reset();
  std::tie(ctx_, cancel_) = WithCancel(ctx);
}

TextInbox::~TextInbox() { Close(); }

bool TextInbox::Submit(const std::string& messageID, ReplyFunc reply, const plugins::Inbound& in) {
  plugins::Inbound msg = in;
  if (messageID.empty() || msg.ExternalKey.empty() || str::TrimSpace(msg.Text).empty()) return true;
  MutexLock g(mu_);
  if (ctx_.Done()) return false;
  if (seen_.Has(messageID)) return true;
  msg.ChannelID = channel_;
  msg.ConnectionID = deps_.ConnectionID;
  std::string key = msg.ExternalKey;
  bool ok = dispatcher_.Submit(ctx_, key, [this, msg = std::move(msg), reply = std::move(reply)](const Context& ctx) {
    answer(ctx, msg, reply);
  });
  if (!ok) return false;
  seen_.Add(messageID);
  return true;
}

void TextInbox::Close() {
  {
    MutexLock g(mu_);
    cancel_();
  }
  dispatcher_.Wait();
}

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

void TextInbox::answer(const Context& ctx, const plugins::Inbound& in, const ReplyFunc& reply) {
  if (ctx.Done()) return;
  Reply collected;
  Error err = deps_.Gateway ? deps_.Gateway->Submit(ctx, deps_.PluginUUID, in, collected.Observer())
                            : Error::New("channel has no gateway");
  std::string text = AnswerText(err, collected);
  if (ctx.Done()) return;
  auto [sendCtx, cancel] = WithTimeout(ctx, kReplyDeliveryLimit);
  Error sent = reply ? reply(sendCtx, text) : Error::New("no reply function");
  cancel();
  if (sent) deps_.Log("%s connector could not deliver a reply", channel_.c_str());
}

}  // namespace norvel::channels

// The WeChat sign-in: the relay hands out a code, the desktop shows it and
// polls; a confirmed sign-in fills a connection's credentials and restarts
// its channel.
#include <fcntl.h>
#include <unistd.h>

#include "appdb/store.h"
#include "base/strings.h"
#include "channels/settings.h"
#include "channels/wechat.h"
#include "i18n/i18n.h"
#include "pluginhost/service.h"
#include "wechatlink/client.h"

namespace norvel::pluginhost {

namespace {

constexpr std::string_view kWeChatPluginID = "norvel.wechat";

// Tests: the store of the credentials stops after the first value, inside
// its transaction, once it has told the reader of this FIFO; it stays there
// until the request ends (or the process is killed).
std::function<void()> holdForTesting(const Context& ctx) {
  channels::Settings s = channels::CurrentSettings();
  if (!s.allowLoopback || s.testHoldLoginStore.empty()) return nullptr;
  return [ctx, path = s.testHoldLoginStore] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      char b = 1;
      (void)!::write(fd, &b, 1);
      ::close(fd);
    }
    ctx.Wait();
  };
}

}  // namespace

Result<protocol::WeChatLoginStartResult> Service::WeChatLoginStart(const Context& ctx) {
  NORVEL_ASSIGN_OR_RETURN(channels::wechat::LoginQR qr, channels::wechat::FetchLoginQR(ctx));
  protocol::WeChatLoginStartResult r;
  r.Token = std::move(qr.Token);
  r.Image = std::move(qr.Image);
  return r;
}

Result<protocol::WeChatLoginPollResult> Service::WeChatLoginPoll(const Context& ctx,
                                                                 const protocol::WeChatLoginPollParams& p) {
  NORVEL_ASSIGN_OR_RETURN(model::Plugin plugin, find(ctx, p.UUID));
  if (plugin.PluginID != kWeChatPluginID) return i18n::E("「{name}」不是微信插件", {"name", plugin.Name});
  NORVEL_ASSIGN_OR_RETURN(wechatlink::QRStatusResult st,
                          wechatlink::PollQRStatus(ctx, p.Token, channels::wechat::LinkOptions()));
  protocol::WeChatLoginPollResult out;
  out.Status = st.Status;
  if (!str::EqualFoldASCII(st.Status, "confirmed") || str::TrimSpace(st.BotToken).empty()) return out;

  std::string connID(str::TrimSpace(p.ConnectionID));
  if (!connID.empty()) {
    NORVEL_RETURN_IF_ERROR(checkConnection(ctx, connID, plugin));
  } else {
    std::string botID(str::TrimSpace(st.ILinkBotID));
    if (!botID.empty()) {
      NORVEL_ASSIGN_OR_RETURN(auto conns, db_->ListChannelConnections(ctx, plugin.UUID));
      for (const model::ChannelConnection& c : conns) {
        auto values = config_->Load(ctx, plugin.UUID, c.UUID);
        if (values.ok() && values->String("ilink_bot_id") == botID) {
          connID = c.UUID;
          break;
        }
      }
    }
    if (connID.empty()) {
      NORVEL_ASSIGN_OR_RETURN(model::ChannelConnection c, newConnection(ctx, "", plugin));
      connID = c.UUID;
    }
  }

  // A blank value leaves the stored one. So does a relay address that is
  // not https: the bot token goes to that relay on every call.
  std::vector<std::pair<std::string, std::string>> values;
  auto keep = [&](const char* key, const std::string& v) {
    if (!str::TrimSpace(v).empty()) values.emplace_back(key, v);
  };
  keep("bot_token", st.BotToken);
  keep("ilink_bot_id", st.ILinkBotID);
  std::string base(str::TrimSpace(st.BaseURL));
  if (channels::SecureBase(base, channels::CurrentSettings().allowLoopback)) keep("base_url", base);
  keep("ilink_user_id", st.ILinkUserID);
  NORVEL_RETURN_IF_ERROR(config_->SetValues(ctx, plugin, connID, values, holdForTesting(ctx)));

  // The old run must have let go of the old credentials before the new one
  // starts on the same bot.
  (void)host_->RestartConnection(connID, plugins::kRestartWait);
  NORVEL_RETURN_IF_ERROR(syncChannels(ctx));
  out.Saved = true;
  out.ConnectionID = connID;
  return out;
}

}  // namespace norvel::pluginhost

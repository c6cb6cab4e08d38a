// The table of channel adapters, by the provider name a channel
// contribution names.
#include "pluginhost/service.h"

#include "channels/dingtalk.h"
#include "channels/feishu.h"
#include "channels/telegram.h"
#include "channels/wechat.h"
#include "channels/wecom.h"

namespace norvel::pluginhost {

plugins::ChannelFactories channelFactories(const FactoryEnv& env) {
  (void)env;
  plugins::ChannelFactories table;
  auto add = [&](const char* provider, plugins::ChannelFactory make) {
    if (make) table.emplace(provider, std::move(make));
  };
  add("builtin:dingtalk", channels::dingtalk::New);  // DingTalk, Stream mode
  add("builtin:feishu", channels::feishu::New);      // Feishu/Lark, long connection
  add("builtin:telegram", channels::telegram::New);  // Telegram, Bot API long polling
  add("builtin:wecom", channels::wecom::New);    // WeCom AI bot, websocket
  add("builtin:wechat", channels::wechat::New);  // WeChat through the link relay
  return table;
}

}  // namespace norvel::pluginhost

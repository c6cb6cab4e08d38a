// The table of channel adapters, by the provider name a channel
// contribution names.
#include "pluginhost/service.h"

#include "channels/dingtalk.h"
#include "channels/feishu.h"
#include "channels/telegram.h"
#include "channels/wechat.h"
#include "channels/wecom.h"

namespace norvel::pluginhost {

plugins::ChannelFactories channelFactories() {
  return {
      {"builtin:dingtalk", channels::dingtalk::New},  // DingTalk, Stream mode
      {"builtin:feishu", channels::feishu::New},      // Feishu/Lark, long connection
      {"builtin:telegram", channels::telegram::New},  // Telegram, Bot API long polling
      {"builtin:wecom", channels::wecom::New},        // WeCom AI bot, websocket
      {"builtin:wechat", channels::wechat::New},      // WeChat through the link relay
  };
}

}  // namespace norvel::pluginhost

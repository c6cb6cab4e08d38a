// Addresses of the messaging services the channels reach. They are settings
// so that tests and deployments can point them elsewhere.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "wechatlink/client.h"

namespace norvel::channels {

struct Settings {
  // The Bot API's base address.
  std::string telegramAPIBase = "https://api.telegram.org";
  // Each Bot API request, a long poll included, ends by this time.
  Duration telegramRequestLimit = std::chrono::seconds(40);
  // DingTalk's open API (the Stream opening request).
  std::string dingtalkAPIBase = "https://api.dingtalk.com";
  // Stream endpoints must lie on a proper subdomain of this domain.
  std::string dingtalkStreamDomain = "dingtalk.com";
  // The only host session webhooks may name.
  std::string dingtalkWebhookHost = "oapi.dingtalk.com";
  // A Stream connection without a frame for this long is over.
  Duration dingtalkReadDeadline = std::chrono::seconds(125);
  // The Feishu open platform (API and long connection).
  std::string feishuOpenBase = "https://open.feishu.cn";
  // The WeChat link relay (sign-in, and bots whose credentials name no
  // relay of their own) and its media CDN.
  std::string wechatRelayBase = wechatlink::kDefaultBaseURL;
  std::string wechatCDNBase = wechatlink::kDefaultCDNBaseURL;
  // The WeCom AI-bot websocket endpoint.
  std::string wecomWebSocketURL = "wss://openws.work.weixin.qq.com";
  // The WeCom server API (tokens and temporary media), before "/cgi-bin".
  std::string wecomAPIBase = "https://qyapi.weixin.qq.com";
  // Tests only: these addresses may be plain http or ws on 127.0.0.1, and
  // media may come from loopback.
  bool allowLoopback = false;
  // Tests only, and only with allowLoopback: one more trusted authority
  // (PEM file) and "host:port" to a loopback port for every HTTP and
  // WebSocket client, so fakes answer under the services' names with
  // certificates checked. ApplyTestTransport puts them in place.
  std::string testCAFile;
  std::map<std::string, int> testConnectTo;
  // Tests only, with allowLoopback: a FIFO the WeChat sign-in writes one
  // byte to when it has stored the first of a bot's values, inside the
  // transaction, where it then stays.
  std::string testHoldLoginStore;
};

Settings CurrentSettings();
void SetSettings(Settings s);

// The settings with the overrides of a JSON file: one object whose members
// are among "telegramApiBase", "dingtalkApiBase", "dingtalkStreamDomain",
// "dingtalkWebhookHost", "feishuOpenBase", "wechatRelayBase", "wechatCdnBase",
// "wecomApiBase" (texts), "wecomWebSocketUrl" (wss, or ws on 127.0.0.1 with
// loopback allowed), "dingtalkReadDeadlineMs" and "telegramRequestLimitMs"
// (positive integers), "allowLoopback" (a boolean) and, with loopback
// allowed, "testCaFile" (a path), "testHoldLoginStore" (a path) and "testConnectTo" (an object of
// "host:port" to port numbers). Anything else, and addresses the settings
// do not allow, are errors naming the file.
Result<Settings> LoadSettingsFile(const std::string& path);

// Whether value may serve as a service's base address: https with a host
// name and no user information, query or fragment, or plain http on
// 127.0.0.1 when loopback is allowed.
bool SecureBase(const std::string& value, bool loopback);

// With allowLoopback: hands testCAFile and testConnectTo to the HTTP and
// WebSocket clients, and lets requests limited to public addresses reach
// loopback (the fakes).
Error ApplyTestTransport(const Settings& s);

}  // namespace norvel::channels

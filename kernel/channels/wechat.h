// The WeChat channel: one personal WeChat account signed in on the link
// relay. Every private message a WeChat user sends it becomes one agent
// turn, answered to that user as one text. It also renders the sign-in code
// the plugin service shows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugins/host.h"
#include "wechatlink/client.h"

namespace norvel::channels {
class Unanswered;
}  // namespace norvel::channels

namespace norvel::channels::wechat {

// A sign-in code ready to show: the relay's token to poll it with, the text
// the picture encodes and the picture as a PNG data URL.
struct LoginQR {
  std::string Token;
  std::string Payload;
  std::string Image;
};

// The link client's relay and CDN of the current channel settings.
wechatlink::Options LinkOptions();

// Asks the relay for a sign-in code and renders it.
Result<LoginQR> FetchLoginQR(const Context& ctx);
// The QR picture of a sign-in code: error correction M, 320 by 320 pixels.
Result<LoginQR> renderLoginQR(std::string_view token, std::string_view payload);

// The relay as the adapter talks to it.
class session {
 public:
  virtual ~session() = default;
  // Runs the message loop until it ends.
  virtual Error Listen(const Context& ctx, wechatlink::MessageHandler handler) = 0;
  virtual Error SendText(const Context& ctx, const std::string& to, const std::string& contextToken,
                         const std::string& text) = 0;
  virtual Error SendTyping(const Context& ctx, const std::string& user, const std::string& contextToken) = 0;
  // Told after each poll of Listen: its error while the loop tries again,
  // none once a poll was answered.
  virtual void OnPoll(std::function<void(const Error& err)>) {}
  // Before Listen: the relay's cursor to start from (kept by a run before),
  // and what is told each time the loop moves on to a later one, after the
  // messages that came with it were handed on (delivered: some came).
  using CursorFunc = std::function<void(const std::string& cursor, bool delivered)>;
  virtual void Resume(std::string /*cursor*/, CursorFunc /*kept*/) {}
};

using SessionFactory =
    std::function<std::unique_ptr<session>(const wechatlink::Credentials& creds, const plugins::ChannelLog& log)>;
using ImageDownload = std::function<Result<std::string>(const Context&, const wechatlink::ImageSource&)>;
using FileDownload = std::function<Result<std::string>(const Context&, const wechatlink::FileSource&)>;

// The session over the link client.
std::unique_ptr<session> dial(const wechatlink::Credentials& creds, const plugins::ChannelLog& log);

// Busy with every slot or with this user's queue, a message is refused
// with a short answer.
inline constexpr int kSlots = 4;

class Channel : public plugins::Channel {
 public:
  Channel() = default;
  std::string ID() const override { return "wechat"; }
  Error Run(const Context& ctx, const plugins::ChannelDeps& deps) override;

  // Replaceable for tests; the downloads default to the link client's.
  SessionFactory newSession = dial;
  ImageDownload downloadImage;
  FileDownload downloadFile;

 private:
  // The connection's turns, kept from one attempt to the next.
  struct kept;
  void serve(const Context& ctx, const plugins::ChannelDeps& deps, session& s, Unanswered& book,
             const wechatlink::Message& m, const std::string& id);
  void attachMedia(const Context& ctx, const plugins::ChannelDeps& deps, plugins::Inbound& in,
                   const wechatlink::Message& m);
};

// A fresh adapter (the factory of "builtin:wechat").
std::unique_ptr<plugins::Channel> New();

}  // namespace norvel::channels::wechat

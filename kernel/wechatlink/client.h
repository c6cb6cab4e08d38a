// Client of the WeChat link relay: a personal WeChat account signed in by QR
// code acts as a bot. Messages arrive by long polling (Monitor), replies and
// the typing state go out as JSON POSTs carrying the bot token, and the
// pictures and files of a message come from the relay's media CDN, encrypted
// with AES-128 in ECB mode.
//
// Every call runs on the caller's task under a deadline of its own, derived
// from the caller's context. The bot token travels only over https (plain
// http only to 127.0.0.1 while http::AllowLoopbackForTesting is on), with
// certificates verified and no redirects followed; media addresses from
// messages are fetched only from public addresses. No error text names the
// token or an address.
//
//   auto client = wechatlink::NewClient(creds, {wechatlink::WithLogger(log)});
//   auto monitor = wechatlink::NewMonitor(client, [&](const wechatlink::Message& m) {
//     client.SendMessage(ctx, m.FromUserID, m.ContextToken, "", "hello");
//   });
//   Error e = monitor.Run(ctx);  // until ctx ends or eight failures in a row
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "wechatlink/records.h"

namespace norvel::wechatlink {

// The relay's address for sign-in and for credentials without one.
inline constexpr const char* kDefaultBaseURL = "https://ilinkai.weixin.qq.com";
// The media CDN.
inline constexpr const char* kDefaultCDNBaseURL = "https://novac2c.cdn.weixin.qq.com/c2c";

// ---- Logging ---------------------------------------------------------------

// One value of a log line, kept as its text ("%v" form: a time span as
// "2s", an error as its message).
class LogValue {
 public:
  LogValue(int v);            // NOLINT: implicit on purpose
  LogValue(int64_t v);        // NOLINT
  LogValue(size_t v);         // NOLINT
  LogValue(const char* v);    // NOLINT
  LogValue(std::string v);    // NOLINT
  LogValue(std::string_view v);  // NOLINT
  LogValue(Duration v);       // NOLINT
  LogValue(const norvel::Error& v);  // NOLINT
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};
using LogValues = std::vector<LogValue>;

// The line of a format and its values: each "%d", "%s", "%v" or "%w" takes
// the next value's text; "%%" is a percent sign.
std::string FormatLine(std::string_view format, const LogValues& values);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view format, const LogValues& values) = 0;
  virtual void Error(std::string_view format, const LogValues& values) = 0;
  virtual void Info(std::string_view format, const LogValues& values) = 0;
  virtual void Warn(std::string_view format, const LogValues& values) = 0;
};

// A function as a Logger: called with "DEBUG", "INFO", "WARN" or "ERROR".
class LoggerFunc final : public Logger {
 public:
  using Fn = std::function<void(std::string_view level, std::string_view format,
                                const LogValues& values)>;
  explicit LoggerFunc(Fn fn) : fn_(std::move(fn)) {}
  void Debug(std::string_view format, const LogValues& values) override;
  void Error(std::string_view format, const LogValues& values) override;
  void Info(std::string_view format, const LogValues& values) override;
  void Warn(std::string_view format, const LogValues& values) override;

 private:
  Fn fn_;
};

// Discards everything; the default of every client and monitor.
std::shared_ptr<Logger> nopLogger();

// ---- Inbound messages -----------------------------------------------------

struct ImageSource {
  std::string URL;
  std::optional<MediaInfo> Media;
  std::string HexKey;  // may be empty
};

struct FileSource {
  std::string Name;
  std::optional<MediaInfo> Media;
};

// One user message as the monitor hands it on.
struct Message {
  std::string FromUserID;
  std::string Text;
  std::vector<ImageSource> Images;
  std::vector<FileSource> Files;
  std::string ContextToken;  // every reply to it carries this
};

using MessageHandler = std::function<void(const Message&)>;

// ---- Client ----------------------------------------------------------------

class Client;
class Monitor;
// Applied to a client at construction, in order.
using Option = std::function<void(Client&)>;
using Options = std::vector<Option>;

Option WithLogger(std::shared_ptr<Logger> logger);
// The relay used for sign-in and for credentials without a base URL of their
// own (default kDefaultBaseURL).
Option WithDefaultBaseURL(std::string base);
// The media CDN (default kDefaultCDNBaseURL).
Option WithCDNBaseURL(std::string base);

// What one getupdates poll gave. On failure: no messages, the cursor given,
// and (for a refusal) the relay's time-out.
struct Updates {
  std::vector<rawWeixinMsg> Msgs;
  std::string Cursor;  // the next cursor; may be empty
  int64_t TimeoutMs = 0;
  norvel::Error Err;
};

// Immutable after construction; copy freely and share between tasks.
class Client {
 public:
  const std::string& BotID() const { return botID_; }
  // The relay base URL in use (without trailing "/").
  const std::string& BaseURL() const { return baseURL_; }
  // The "X-WECHAT-UIN" of every request of this client.
  const std::string& UIN() const { return uin_; }
  const std::string& CDNBaseURL() const { return cdnBaseURL_; }
  const std::string& DefaultBaseURL() const { return defaultBaseURL_; }
  const std::shared_ptr<Logger>& logger() const { return logger_; }

  Updates GetUpdates(const Context& ctx, const std::string& cursor) const;
  // An empty or blank clientID gets a new one.
  norvel::Error SendMessageItems(const Context& ctx, const std::string& to,
                                 const std::string& contextToken, const std::string& clientID,
                                 const std::vector<MessageItem>& items) const;
  norvel::Error SendMessage(const Context& ctx, const std::string& to,
                            const std::string& contextToken, const std::string& clientID,
                            const std::string& text) const;
  // Shows "typing" to the user when the relay hands out a ticket for it.
  norvel::Error SendTyping(const Context& ctx, const std::string& user,
                           const std::string& contextToken) const;

 private:
  // One POST to the relay with the bot's headers; the answer is read up to
  // 1 MiB and handed to decode when its status is 200.
  norvel::Error doPost(const Context& ctx, std::string_view path, const std::string& body,
                       const std::function<norvel::Error(std::string_view)>& decode) const;
  friend Client NewClient(const Credentials& creds, const Options& opts);
  friend Option WithLogger(std::shared_ptr<Logger> logger);
  friend Option WithDefaultBaseURL(std::string base);
  friend Option WithCDNBaseURL(std::string base);
  friend Monitor NewMonitor(Client client, MessageHandler handler, const Options& opts);
  Client() = default;

  std::string baseURL_;
  std::string botToken_;
  std::string botID_;
  std::string uin_;
  std::shared_ptr<Logger> logger_;
  std::string defaultBaseURL_ = kDefaultBaseURL;
  std::string cdnBaseURL_ = kDefaultCDNBaseURL;
};

// Whether the bot token may be sent to this relay base URL: https, or plain
// http to 127.0.0.1 under http::LoopbackAllowedForTesting. Only such base
// URLs of a sign-in are worth keeping.
bool SecureBaseURL(std::string_view base);

// The base URL is the credentials' without trailing "/"; an empty one, or one
// that is not https (plain http to 127.0.0.1 under the loopback allowance),
// gives the default relay.
Client NewClient(const Credentials& creds, const Options& opts = {});

// ---- Sign-in -----------------------------------------------------------------

// Starts a sign-in at the default relay (of the options).
Result<QRCodeResult> FetchQRCode(const Context& ctx, const Options& opts = {});
// One poll of the attempt's state.
Result<QRStatusResult> PollQRStatus(const Context& ctx, const std::string& qrcode,
                                    const Options& opts = {});

// ---- Media -------------------------------------------------------------------

// The bytes of a picture (decrypted when it has a key) or of a file.
Result<std::string> DownloadImage(const Context& ctx, const ImageSource& src,
                                  const Options& opts = {});
Result<std::string> DownloadFile(const Context& ctx, const FileSource& src,
                                 const Options& opts = {});

// ---- Monitor -----------------------------------------------------------------

class Monitor {
 public:
  // Polls until ctx ends (no error) or the eighth failure in a row (an
  // error), handing each user message with content to the handler on this
  // task, one at a time.
  norvel::Error Run(const Context& ctx);

  // Tests: replaces the wait after a failed poll (true when the whole time
  // passed, false when ctx ended first).
  void SetWaitForTesting(std::function<bool(const Context&, Duration)> wait) {
    wait_ = std::move(wait);
  }
  // Called on the loop's task after each poll: with its error while the
  // monitor tries again, without one once a poll was answered.
  void OnPoll(std::function<void(const norvel::Error& err)> report) { onPoll_ = std::move(report); }
  // The cursor the first poll carries (one a run before kept); dropped when
  // that poll fails, so that a cursor the relay no longer takes costs one
  // try.
  void Resume(std::string cursor) { start_ = std::move(cursor); }
  // Called on the loop's task once the messages of an answered poll were
  // handed on, with the cursor the next poll carries when it moved or
  // messages came (delivered).
  void OnCursor(std::function<void(const std::string& cursor, bool delivered)> kept) {
    onCursor_ = std::move(kept);
  }

 private:
  friend Monitor NewMonitor(Client client, MessageHandler handler, const Options& opts);
  Monitor(Client client, MessageHandler handler)
      : client_(std::move(client)), handler_(std::move(handler)) {}

  Client client_;
  MessageHandler handler_;
  std::shared_ptr<Logger> logger_;
  std::function<bool(const Context&, Duration)> wait_;
  std::function<void(const norvel::Error&)> onPoll_;
  std::string start_;
  std::function<void(const std::string&, bool)> onCursor_;
};

Monitor NewMonitor(Client client, MessageHandler handler, const Options& opts = {});

// ---- Steps, for tests and benchmarks ------------------------------------------

// One GET without headers under a 45 s deadline, read up to 1 MiB.
Result<std::string> doGet(const Context& ctx, const std::string& url);
// One media download (60 s, 50 MiB, the first 512 bytes of an error body),
// from public addresses only.
Result<std::string> fetch(const Context& ctx, const std::string& url);
Result<std::string> downloadMedia(const Context& ctx, const MediaInfo& media,
                                  const std::optional<std::string>& key, const Options& opts = {});
// The 16-byte key of a media "aes_key".
Result<std::string> parseAESKey(std::string_view text);
// AES-ECB with every PKCS#7 padding byte checked.
Result<std::string> decryptAESECB(std::string_view data, std::string_view key);
// The same in the buffer itself (what a download does); data is left
// undefined after a failure.
norvel::Error decryptAESECBInPlace(std::string& data, std::string_view key);
std::string newClientID();
std::string generateUIN();

struct Content {
  std::string Text;
  std::vector<ImageSource> Images;
  std::vector<FileSource> Files;
};
Content extractContent(const std::vector<MessageItem>& items);

}  // namespace norvel::wechatlink

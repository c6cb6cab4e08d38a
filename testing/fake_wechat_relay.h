// A loopback fake of the WeChat link relay and of its media CDN, for tests
// and benchmarks.
//
// The relay serves, as the service does:
//   GET  /ilink/bot/get_bot_qrcode?bot_type=3     {"qrcode", "qrcode_img_content"}
//   GET  /ilink/bot/get_qrcode_status?qrcode=...  the scripted states, one per poll
//                                                 (the last repeats; "wait" by default)
//   POST /ilink/bot/getupdates    held as a long poll until a message is pushed for the
//                                 bot or the poll limit passed; the cursor
//                                 ("get_updates_buf") says what was delivered
//   POST /ilink/bot/sendmessage   recorded; {"ret":0}
//   POST /ilink/bot/getconfig     {"ret":0,"typing_ticket":...} (no key without a ticket)
//   POST /ilink/bot/sendtyping    recorded; {"ret":0}
// Every POST must carry "Content-Type: application/json",
// "AuthorizationType: ilink_bot_token", "Authorization: Bearer <a known
// token>" and an "X-WECHAT-UIN" that is Base64 of a decimal number; a call
// without them gets 401 and is recorded with its fault. Every call is
// recorded (Calls) with the UIN it carried, so a test can check that one
// client kept one UIN. The next answer of an endpoint can be scripted: any
// status and body, an answer over 1 MiB, a redirect, a stall until
// Release(), or a cut connection.
//
// The CDN lies under "/c2c" of the same server (CDNBaseURL()):
// "/c2c/download?encrypted_query_param=<param>" serves what AddMedia
// registered (ciphertext from Debian's python3-cryptography, AES-128-ECB with
// PKCS#7, an independent implementation), and "/c2c/raw/<name>" serves
// AddRaw bodies as they are (the 50 MiB boundaries) or AddRedirect's
// Location. Anything else there is a 404 with a body longer than 512 bytes.
//
//   fake::WeChatRelay relay;
//   relay.Start();
//   relay.AddBot("tok-1", "bot@im.bot");
//   relay.Push("tok-1", fake::WeChatText("user@im.wechat", "hello", "ctx-1"));
//   auto client = wechatlink::NewClient({"tok-1", "bot@im.bot", relay.BaseURL(), ""});
//   ... (with http::SetAllowLoopbackForTesting(true): plain http on loopback)
//   relay.WaitForCalls("sendmessage", 1, 30s);
//   relay.Sent("tok-1")[0]["item_list"][0]["text_item"]["text"]
//
// Sign-in for the login tests:
//   relay.SetQRCode("qr-1", "https://liteapp.weixin.qq.com/q/abc");
//   relay.ScriptQRStates({{.status = "wait"}, {.status = "scaned"},
//                         {.status = "confirmed", .botToken = "tok-1", .botID = "bot@im.bot",
//                          .baseURL = relay.BaseURL(), .userID = "owner@im.wechat"}});
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvel::fake {

// AES-128-ECB with PKCS#7 padding of each plain text under key (16 bytes),
// by python3-cryptography in one run of the interpreter. raw: no padding
// (plain must be whole blocks), for hostile paddings. Empty after a failure
// (which the test reports).
std::vector<std::string> WeChatEncryptAll(const std::string& key, const std::vector<std::string>& plains,
                                          bool raw = false);
std::string WeChatEncrypt(const std::string& key, const std::string& plain, bool raw = false);

// A user's text message as getupdates lists it (message_type 1).
nlohmann::json WeChatText(const std::string& from, const std::string& text, const std::string& contextToken);
// A user message of these items.
nlohmann::json WeChatMessage(const std::string& from, nlohmann::json items, const std::string& contextToken,
                             int messageType = 1);

struct RelayCall {
  std::string method;    // "GET" or "POST"
  std::string endpoint;  // the last path segment ("getupdates", "download", "raw/<name>")
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  nlohmann::json body;                          // null when not JSON
  std::string rawBody;
  std::string token;  // from "Authorization: Bearer "
  std::string uin;    // "X-WECHAT-UIN"
  std::string fault;  // what was wrong with the headers; empty when nothing
};

// A scripted answer for the next call of an endpoint.
struct RelayAnswer {
  int status = 200;
  std::string body;
  std::string location;
  bool stall = false;  // wait for Release() (or Stop), then answer
  bool cut = false;    // write part of the body, then drop the connection

  static RelayAnswer Status(int status, std::string body);
  static RelayAnswer JSON(nlohmann::json body);
  static RelayAnswer Raw(std::string body);
  // A 200 answer of this many bytes that starts as a valid object.
  static RelayAnswer Oversize(size_t bytes);
  static RelayAnswer Redirect(std::string location);
  static RelayAnswer Stall();
  static RelayAnswer Cut();
};

// One state of a sign-in attempt.
struct QRState {
  std::string status;
  std::string botToken{};
  std::string botID{};
  std::string baseURL{};  // sent as "baseurl"
  std::string userID{};
};

class WeChatRelay {
 public:
  WeChatRelay();
  ~WeChatRelay();
  WeChatRelay(const WeChatRelay&) = delete;
  WeChatRelay& operator=(const WeChatRelay&) = delete;

  // Listens on 127.0.0.1; returns once connections are accepted.
  void Start();
  // The same over TLS with this certificate (PEM files).
  void StartTLS(const std::string& certFile, const std::string& keyFile);
  // Ends held polls and stalls and stops.
  void Stop();
  int Port() const;
  // "http://127.0.0.1:<port>" ("https://" after StartTLS).
  std::string BaseURL() const;
  // BaseURL() + "/c2c".
  std::string CDNBaseURL() const;

  // A bot the relay knows; calls with other tokens get 401.
  void AddBot(const std::string& token, const std::string& botID);
  // Queues a message (a JSON object) for the bot's next poll.
  void Push(const std::string& token, nlohmann::json message);
  // Messages pushed and not yet confirmed by a later cursor.
  size_t Pending(const std::string& token) const;
  // Messages pushed for the bot so far.
  size_t Pushed(const std::string& token) const;
  // Waits until a poll of the bot carried a cursor past its first n
  // messages: the client had them all.
  bool WaitForCursorPast(const std::string& token, size_t n, std::chrono::milliseconds wait) const;
  // Waits until none is pending: a poll's cursor confirmed every message
  // pushed for the bot so far.
  bool WaitForConfirmed(const std::string& token, std::chrono::milliseconds wait) const;
  // getconfig for this user answers with this ticket ("" answers without one).
  void SetTypingTicket(const std::string& user, const std::string& ticket);
  // Polls are held at most this long (default 30 s).
  void SetPollLimit(std::chrono::milliseconds limit);
  // How a restarted client finds what was left (both off by default):
  // with confirmOnAnswer a cursor confirms the messages before it only once
  // the poll that carried it has been answered, and a newer poll of the bot
  // ends an older held one at once, empty, confirming nothing; with
  // handshake a poll without cursor is answered at once, empty, with the
  // cursor of what was confirmed, and the next poll hands out the rest.
  void SetResume(bool confirmOnAnswer, bool handshake);

  void SetQRCode(const std::string& qrcode, const std::string& imgContent);
  // Each status poll of the current qrcode takes the next state; the last
  // one repeats. Another qrcode answers "expired".
  void ScriptQRStates(std::vector<QRState> states);

  // Media under /c2c/download?encrypted_query_param=<param>: plain
  // encrypted under key (16 bytes) now, by python3-cryptography.
  void AddMedia(const std::string& param, const std::string& key, const std::string& plain);
  // Bytes served as they are, under the param or under /c2c/raw/<name>.
  void AddMediaBytes(const std::string& param, std::string bytes);
  void AddRaw(const std::string& name, std::string bytes);
  // /c2c/raw/<name> answers 302 to location.
  void AddRedirect(const std::string& name, const std::string& location);
  // The address of /c2c/raw/<name>.
  std::string RawURL(const std::string& name) const;

  // The next call of endpoint ("getupdates", "get_bot_qrcode", "download", ...) gets this.
  void Script(const std::string& endpoint, RelayAnswer answer);
  // Ends every stall (current and future ones).
  void Release();

  std::vector<RelayCall> Calls() const;
  std::vector<RelayCall> Calls(const std::string& endpoint) const;
  // The "msg" objects that sendmessage received for this token, in order.
  std::vector<nlohmann::json> Sent(const std::string& token) const;
  // Waits until the bot sent at least n messages.
  bool WaitForSent(const std::string& token, size_t n, std::chrono::milliseconds wait) const;
  bool WaitForCalls(const std::string& endpoint, size_t n, std::chrono::milliseconds wait) const;
  // Waits until at least n getupdates polls are being held right now.
  bool WaitForHeldPolls(size_t n, std::chrono::milliseconds wait) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::fake

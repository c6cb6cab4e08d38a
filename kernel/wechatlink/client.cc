/*
 * Talks to a WeChat message relay: signs in by QR code, polls for messages, sends replies and
 * downloads media. Client calls go through doPost, which adds the bot's credentials, while sign-in
 * uses doGet and media uses fetch; all three end in exchange, which caps the body. Monitor::Run
 * repeats GetUpdates with the cursor of the last good answer, turns raw items into text, images
 * and files with extractContent and passes them to the handler. The image and file sources found
 * there are fetched by DownloadImage and DownloadFile, which also decrypt them when there is a
 * key.
 */
#include "wechatlink/client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/base64.h"
#include "base/http.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"

namespace norvel::wechatlink {

namespace {

// Caps on how much of an answer is kept: 1 MiB from the relay, 50 MiB (52,428,800 bytes) of media,
// and 512 bytes of a failed download's body, which is just quoted in the error.
constexpr size_t kRelayBodyLimit = 1 << 20;
constexpr size_t kMediaLimit = 50u << 20;
constexpr size_t kMediaErrorBodyLimit = 512;

constexpr Duration kGetDeadline = std::chrono::seconds(45);
constexpr Duration kQRStatusDeadline = std::chrono::seconds(40);
constexpr Duration kUpdatesDeadline = std::chrono::seconds(70);
constexpr Duration kSendDeadline = std::chrono::seconds(15);
constexpr Duration kTypingDeadline = std::chrono::seconds(10);
constexpr Duration kMediaDeadline = std::chrono::seconds(60);

// The wait doubles up to the cap: after failures 1 to 7 it is 1, 2, 4, 8, 16, 30 and 30 seconds,
// and the eighth failure in a row ends Run.
constexpr Duration kFirstRetryDelay = std::chrono::seconds(1);
constexpr Duration kMaxRetryDelay = std::chrono::seconds(30);
constexpr int kMaxFailures = 8;

// Shared by every client, sign-in call and download of the process: no
// overall limit (each call has its deadline), no proxy.
const http::Client& sharedHTTP() {
  // Built on first use and never deleted, so a call still running while the process exits does not
  // meet a destroyed client.
  static const http::Client* c = [] {
    http::ClientOptions o;
    o.proxy = "";
    return new http::Client(o);
  }();
  return *c;
}

// A context with a deadline that ends with the scope.
struct Deadline {
  Context ctx;
  CancelFunc cancel;
  Deadline(const Context& parent, Duration d) {
    auto [c, f] = WithTimeout(parent, d);
    ctx = c;
    cancel = f;
  }
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
};

norvel::Error insecureRelay() {
  return norvel::Error::New("wechatlink: the relay address must be https");
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// One exchange read up to a limit that depends on the status. Send errors
// come before the answer's head, read errors after it.
struct Exchanged {
  int status = 0;
  std::string body;
  norvel::Error sendErr;
  norvel::Error readErr;
};

Exchanged exchange(const Context& ctx, const http::Request& req, size_t okLimit, size_t otherLimit) {
  Exchanged out;
  bool head = false;
  http::StreamHandler h;
  h.onHead = [&](const http::Response& r) {
    head = true;
    out.status = r.status;
    // Room for the declared body at once; a length beyond the limit is not
    // believed (the limit still ends the read).
    if (r.status == 200) {
      auto n = str::ParseUint(r.headers.Get("Content-Length"));
      if (n && *n <= okLimit) out.body.reserve(*n);
    }
    return norvel::Error();
  };
  h.onBody = [&](std::string_view chunk) {
    size_t limit = out.status == 200 ? okLimit : otherLimit;
    // The body stays below the limit between chunks, so this cannot wrap around. The chunk that
    // reaches the limit is cut to fit and ends the read: with 10 bytes of room, a 25-byte chunk
    // adds 10.
    size_t room = limit - out.body.size();
    if (chunk.size() >= room) {
      out.body.append(chunk.substr(0, room));
      return http::Stop();
    }
    out.body.append(chunk);
    return norvel::Error();
  };
  auto r = sharedHTTP().Stream(ctx, req, h);
  if (!r.ok()) {
    (head ? out.readErr : out.sendErr) = r.error();
  } else if (!head) {
    out.status = r->status;
  }
  return out;
}

// Gives nothing for an odd length or a character that is no hex digit. "4f" gives one byte, 4
// shifted up by 4 bits plus 15, which is 0x4F; an empty text gives an empty result.
std::optional<std::string> hexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Go's short form of a time span: "1s", "30s", "1.5s", "250ms".
std::string spanText(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (int64_t frac = ms % 1000) {
    // Padded to three digits before the zeros at the end go: 1050 ms gives "050", then "05", so
    // "1.05s". Without the padding it would read "1.5s".
    std::string f = str::Sprintf("%03lld", static_cast<long long>(frac));
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "s";
}

template <class T>
Result<std::string> encodeBody(const T& v) {
  auto body = json::Marshal(v);
  if (!body.ok()) return norvel::Error::Wrap("marshal: ", body.error());
  return std::move(body).value();
}

// The returned function holds a reference to out, so out must live until doPost has called it.
template <class T>
std::function<norvel::Error(std::string_view)> into(T& out) {
  return [&out](std::string_view text) { return json::Unmarshal(text, out); };
}

Client scratchClient(const Options& opts);

}  // namespace

// ---- Logging ---------------------------------------------------------------

LogValue::LogValue(int v) : text_(std::to_string(v)) {}
LogValue::LogValue(int64_t v) : text_(std::to_string(v)) {}
LogValue::LogValue(size_t v) : text_(std::to_string(v)) {}
LogValue::LogValue(const char* v) : text_(v ? v : "") {}
LogValue::LogValue(std::string v) : text_(std::move(v)) {}
LogValue::LogValue(std::string_view v) : text_(v) {}
LogValue::LogValue(Duration v) : text_(spanText(v)) {}
LogValue::LogValue(const norvel::Error& v) : text_(v ? v.Message() : "<nil>") {}

// Values are already text, so the letter after % does not matter and just uses up the next value.
// "%d of %d" with the single value 3 gives "3 of %!d(MISSING)"; surplus values are ignored, and a
// % at the very end is kept.
std::string FormatLine(std::string_view format, const LogValues& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next < values.size()) {
      out += values[next++].Text();
    } else {
      out += std::string("%!") + verb + "(MISSING)";
    }
  }
  return out;
}

void LoggerFunc::Debug(std::string_view f, const LogValues& v) { fn_("DEBUG", f, v); }
void LoggerFunc::Error(std::string_view f, const LogValues& v) { fn_("ERROR", f, v); }
void LoggerFunc::Info(std::string_view f, const LogValues& v) { fn_("INFO", f, v); }
void LoggerFunc::Warn(std::string_view f, const LogValues& v) { fn_("WARN", f, v); }

std::shared_ptr<Logger> nopLogger() {
  static const auto* l = new std::shared_ptr<Logger>(
      std::make_shared<LoggerFunc>([](std::string_view, std::string_view, const LogValues&) {}));
  return *l;
}

// ---- Client ----------------------------------------------------------------

bool SecureBaseURL(std::string_view base) {
  auto u = url::Parse(base);
  if (!u || u->hasUserinfo || u->Hostname().empty()) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && u->Hostname() == "127.0.0.1" && http::LoopbackAllowedForTesting();
}

Option WithLogger(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](Client& c) { c.logger_ = logger ? logger : nopLogger(); };
}

Option WithDefaultBaseURL(std::string base) {
  return [base = trimSlashes(std::move(base))](Client& c) { c.defaultBaseURL_ = base; };
}

Option WithCDNBaseURL(std::string base) {
  return [base = trimSlashes(std::move(base))](Client& c) { c.cdnBaseURL_ = base; };
}

// Options run before the base URL is chosen, because the fallback is the default that
// WithDefaultBaseURL may have replaced. Credentials with an empty or unacceptable address lead to
// that default.
Client NewClient(const Credentials& creds, const Options& opts) {
  Client c;
  c.botToken_ = creds.BotToken;
  c.botID_ = creds.ILinkBotID;
  c.uin_ = generateUIN();
  c.logger_ = nopLogger();
  for (const Option& o : opts) {
    if (o) o(c);
  }
  // A base URL that is not https would receive the bot token in the clear.
  std::string base = trimSlashes(creds.BaseURL);
  c.baseURL_ = !base.empty() && SecureBaseURL(base) ? base : c.defaultBaseURL_;
  return c;
}

namespace {
Client scratchClient(const Options& opts) { return NewClient(Credentials{}, opts); }
}  // namespace

norvel::Error Client::doPost(const Context& ctx, std::string_view path, const std::string& body,
                             const std::function<norvel::Error(std::string_view)>& decode) const {
  // NewClient checks the account's address but not the default it falls back to, so the check
  // before the token is sent is made here.
  if (!SecureBaseURL(baseURL_)) return insecureRelay();
  http::Request req = http::NewRequest("POST", baseURL_ + std::string(path), body);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("AuthorizationType", "ilink_bot_token");
  req.headers.Set("Authorization", "Bearer " + botToken_);
  req.headers.Set("X-WECHAT-UIN", uin_);
  // A redirect could carry the bot token to another host, so a 3xx answer is treated as a failure
  // like any status but 200.
  req.followRedirects = false;
  Exchanged x = exchange(ctx, req, kRelayBodyLimit, kRelayBodyLimit);
  if (x.sendErr) return x.sendErr;
  if (x.readErr) return norvel::Error::Wrap("read response: ", x.readErr);
  if (x.status != 200) return norvel::Error::New(str::Sprintf("HTTP %d: ", x.status) + x.body);
  return decode(x.body);
}

Updates Client::GetUpdates(const Context& ctx, const std::string& cursor) const {
  Updates u;
  // Failures return the cursor that came in, so the caller can ask again from the same place; the
  // new one is taken when ret is 0.
  u.Cursor = cursor;
  getUpdatesReq req;
  req.GetUpdatesBuf = cursor;
  req.BaseInfo.ChannelVersion = kChannelVersion;
  auto body = encodeBody(req);
  if (!body.ok()) {
    u.Err = body.error();
    return u;
  }
  getUpdatesResp resp;
  // A long poll: the relay may hold the request open while there is nothing to deliver, so the
  // limit is the longest of the relay calls. It does not follow the timeout the answer reports.
  Deadline d(ctx, kUpdatesDeadline);
  if (norvel::Error e = doPost(d.ctx, "/ilink/bot/getupdates", *body, into(resp))) {
    u.Err = e;
    return u;
  }
  u.TimeoutMs = resp.LongPollingTimeoutMs;
  if (resp.Ret != 0) {
    u.Err = norvel::Error::New(str::Sprintf("getupdates ret=%lld errmsg=", static_cast<long long>(resp.Ret)) +
                               resp.ErrMsg);
    return u;
  }
  u.Msgs = std::move(resp.Msgs);
  u.Cursor = std::move(resp.GetUpdatesBuf);
  return u;
}

norvel::Error Client::SendMessageItems(const Context& ctx, const std::string& to,
                                       const std::string& contextToken, const std::string& clientID,
                                       const std::vector<MessageItem>& items) const {
  Deadline d(ctx, kSendDeadline);
  sendMessageReq req;
  req.Msg.FromUserID = botID_;
  req.Msg.ToUserID = to;
  // A caller that sends again can pass the id of the first try; a blank one gets a fresh id on
  // each call.
  req.Msg.ClientID = str::TrimSpace(clientID).empty() ? newClientID() : clientID;
  req.Msg.ItemList = items;
  req.Msg.ContextToken = contextToken;
  req.BaseInfo.ChannelVersion = kChannelVersion;
  auto body = encodeBody(req);
  if (!body.ok()) return body.error();
  sendMessageResp resp;
  NORVEL_RETURN_IF_ERROR(doPost(d.ctx, "/ilink/bot/sendmessage", *body, into(resp)));
  if (resp.Ret != 0) {
    return norvel::Error::New(
        str::Sprintf("sendmessage ret=%lld errmsg=", static_cast<long long>(resp.Ret)) + resp.ErrMsg);
  }
  return norvel::Error();
}

norvel::Error Client::SendMessage(const Context& ctx, const std::string& to,
                                  const std::string& contextToken, const std::string& clientID,
                                  const std::string& text) const {
  MessageItem item;
  item.Type = kItemText;
  item.Text = TextItem{text};
  return SendMessageItems(ctx, to, contextToken, clientID, {item});
}

// Takes two requests: getconfig yields a ticket for this user and context, and sendtyping uses it.
// Each has its own 10 seconds, so the whole can take about 20.
norvel::Error Client::SendTyping(const Context& ctx, const std::string& user,
                                 const std::string& contextToken) const {
  getConfigResp config;
  {
    getConfigReq req;
    req.ILinkUserID = user;
    req.ContextToken = contextToken;
    req.BaseInfo.ChannelVersion = kChannelVersion;
    auto body = encodeBody(req);
    if (!body.ok()) return body.error();
    Deadline d(ctx, kTypingDeadline);
    if (norvel::Error e = doPost(d.ctx, "/ilink/bot/getconfig", *body, into(config))) {
      return norvel::Error::Wrap("getconfig: ", e);
    }
  }
  // Without a ticket the second request cannot be made, and that counts as success.
  if (config.TypingTicket.empty()) return norvel::Error();
  sendTypingReq req;
  req.ILinkUserID = user;
  req.TypingTicket = config.TypingTicket;
  req.Status = 1;
  req.BaseInfo.ChannelVersion = kChannelVersion;
  auto body = encodeBody(req);
  if (!body.ok()) return body.error();
  sendTypingResp resp;
  Deadline d(ctx, kTypingDeadline);
  if (norvel::Error e = doPost(d.ctx, "/ilink/bot/sendtyping", *body, into(resp))) {
    return norvel::Error::Wrap("sendtyping: ", e);
  }
  if (resp.Ret != 0) {
    return norvel::Error::New(
        str::Sprintf("sendtyping ret=%lld errmsg=", static_cast<long long>(resp.Ret)) + resp.ErrMsg);
  }
  return norvel::Error();
}

// ---- Sign-in -------------------------------------------------------------------

Result<std::string> doGet(const Context& ctx, const std::string& url) {
  Deadline d(ctx, kGetDeadline);
  http::Request req = http::NewRequest("GET", url);
  req.followRedirects = false;
  Exchanged x = exchange(d.ctx, req, kRelayBodyLimit, kRelayBodyLimit);
  if (x.sendErr) return x.sendErr;
  if (x.readErr) return x.readErr;
  if (x.status != 200) return norvel::Error::New(str::Sprintf("HTTP %d: ", x.status) + x.body);
  return std::move(x.body);
}

Result<QRCodeResult> FetchQRCode(const Context& ctx, const Options& opts) {
  Client c = scratchClient(opts);
  if (!SecureBaseURL(c.DefaultBaseURL())) return norvel::Error::Wrap("fetch QR code: ", insecureRelay());
  auto body = doGet(ctx, c.DefaultBaseURL() + "/ilink/bot/get_bot_qrcode?bot_type=3");
  if (!body.ok()) return norvel::Error::Wrap("fetch QR code: ", body.error());
  qrCodeResp resp;
  if (norvel::Error e = json::Unmarshal(*body, resp)) {
    return norvel::Error::Wrap("parse QR response: ", e);
  }
  return QRCodeResult{resp.QRCode, resp.QRCodeImgContent};
}

// Asks once; repeating is up to the caller. A sign-in that is still open is no error here: Status
// is passed on as received, with the other fields as the relay filled them.
Result<QRStatusResult> PollQRStatus(const Context& ctx, const std::string& qrcode,
                                    const Options& opts) {
  Client c = scratchClient(opts);
  if (!SecureBaseURL(c.DefaultBaseURL())) return insecureRelay();
  Deadline d(ctx, kQRStatusDeadline);
  auto body = doGet(d.ctx, c.DefaultBaseURL() + "/ilink/bot/get_qrcode_status?qrcode=" +
                               url::QueryEscape(qrcode));
  if (!body.ok()) return body.error();
  qrStatusResp resp;
  if (norvel::Error e = json::Unmarshal(*body, resp)) return norvel::Error::Wrap("parse status: ", e);
  QRStatusResult r;
  r.Status = resp.Status;
  r.BotToken = resp.BotToken;
  r.ILinkBotID = resp.ILinkBotID;
  r.BaseURL = resp.BaseURL;
  r.ILinkUserID = resp.ILinkUserID;
  return r;
}

// ---- Media -------------------------------------------------------------------

Result<std::string> fetch(const Context& ctx, const std::string& address) {
  Deadline d(ctx, kMediaDeadline);
  auto u = url::Parse(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return norvel::Error::Wrap("create download request: ",
                               norvel::Error::New("not an http or https address"));
  }
  http::Request req = http::NewRequest("GET", address);
  // These addresses come from messages: never the user's own machine or
  // network, and no redirect there either.
  req.publicAddressesOnly = true;
  req.followRedirects = false;
  // One byte more than allowed is read, because a body cut at the limit would look like one that
  // just fits. 52,428,800 bytes pass and 52,428,801 are reported as too large.
  Exchanged x = exchange(d.ctx, req, kMediaLimit + 1, kMediaErrorBodyLimit);
  if (x.sendErr) return norvel::Error::Wrap("download from CDN: ", x.sendErr);
  if (x.readErr) return norvel::Error::Wrap("read CDN response: ", x.readErr);
  if (x.status != 200) {
    return norvel::Error::New(str::Sprintf("CDN download HTTP %d: ", x.status) + x.body);
  }
  if (x.body.size() > kMediaLimit) {
    return norvel::Error::New(str::Sprintf("文件超过 %d MB", static_cast<int>(kMediaLimit >> 20)));
  }
  return std::move(x.body);
}

// Two forms of the key are accepted: base64 of the 16 raw bytes (24 characters with padding), and
// base64 of the key's 32 hex digits (44 characters). Text that fails as padded base64 is tried
// again with its = signs removed.
Result<std::string> parseAESKey(std::string_view text) {
  std::string_view t = str::TrimSpace(text);
  std::optional<std::string> raw = base64::StdDecode(t);
  if (!raw) {
    std::string_view bare = t;
    while (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);
    raw = base64::RawStdDecode(bare);
  }
  if (!raw) return norvel::Error::Wrap("aes_key 不是 base64：", norvel::Error::New("illegal base64 data"));
  if (raw->size() == 16) return std::move(*raw);
  if (raw->size() == 32) {
    if (auto key = hexDecode(*raw)) return std::move(*key);
  }
  return norvel::Error::New(
      str::Sprintf("aes_key 解出来是 %zu 字节，既不是 16 字节密钥也不是 32 位 hex", raw->size()));
}

// Overwrites data with the plain text and shortens it by the padding. After an error the content
// may be partly or wholly decrypted, so the caller has to throw it away. ECB decrypts each block
// by itself and needs no initialization vector.
norvel::Error decryptAESECBInPlace(std::string& data, std::string_view key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_ecb(); break;
    case 24: cipher = EVP_aes_192_ecb(); break;
    case 32: cipher = EVP_aes_256_ecb(); break;
    default:
      return norvel::Error::New(str::Sprintf("crypto/aes: invalid key size %zu", key.size()));
  }
  // Padding always adds at least one byte, so even empty content fills a block; an empty text is
  // therefore refused, which also keeps the look at the last byte below in range.
  if (data.empty() || data.size() % 16 != 0) {
    return norvel::Error::New(str::Sprintf("密文长度 %zu 不是 16 的倍数", data.size()));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    &EVP_CIPHER_CTX_free);
  if (!c || EVP_DecryptInit_ex(c.get(), cipher, nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), nullptr) != 1) {
    return norvel::Error::New("crypto/aes: cannot set up the cipher");
  }
  // With its own padding on, EVP would hold back the last block and len would not match n. The
  // padding is checked by hand below instead.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  size_t done = 0;
  constexpr size_t kStep = size_t{1} << 30;  // EVP counts in int
  while (done < data.size()) {
    size_t n = std::min(kStep, data.size() - done);
    int len = 0;
    if (EVP_DecryptUpdate(c.get(), bytes + done, &len, bytes + done, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(len) != n) {
      return norvel::Error::New("crypto/aes: decryption failed");
    }
    done += n;
  }
  // Every padding byte must carry the count: a wrong key rarely gives that.
  size_t n = bytes[data.size() - 1];
  bool ok = n >= 1 && n <= 16;
  for (size_t i = 0; ok && i < n; i++) ok = bytes[data.size() - 1 - i] == n;
  if (!ok) return norvel::Error::New("invalid PKCS7 padding（密钥可能不对）");
  data.resize(data.size() - n);
  return norvel::Error();
}

Result<std::string> decryptAESECB(std::string_view data, std::string_view key) {
  std::string out(data);
  NORVEL_RETURN_IF_ERROR(decryptAESECBInPlace(out, key));
  return out;
}

// A full address in the media record wins; otherwise one is built from the CDN base and the
// escaped parameter. Without a key the bytes are returned as downloaded.
Result<std::string> downloadMedia(const Context& ctx, const MediaInfo& media,
                                  const std::optional<std::string>& key, const Options& opts) {
  std::string address(str::TrimSpace(media.FullURL));
  if (address.empty()) {
    if (media.EncryptQueryParam.empty()) return norvel::Error::New("媒体没有下载地址");
    address = scratchClient(opts).CDNBaseURL() + "/download?encrypted_query_param=" +
              url::QueryEscape(media.EncryptQueryParam);
  }
  auto bytes = fetch(ctx, address);
  if (!bytes.ok()) return bytes.error();
  if (key) NORVEL_RETURN_IF_ERROR(decryptAESECBInPlace(*bytes, *key));
  return std::move(bytes).value();
}

Result<std::string> DownloadImage(const Context& ctx, const ImageSource& src, const Options& opts) {
  if (!src.Media) {
    if (str::HasPrefix(src.URL, "http://") || str::HasPrefix(src.URL, "https://")) {
      return fetch(ctx, src.URL);
    }
    return norvel::Error::New("图片没有下载地址");
  }
  std::optional<std::string> key;
  // The hex key takes precedence over the one in the media record, and a malformed one is an error
  // instead of a reason to try the other. With neither, the image is returned undecrypted.
  std::string_view hexKey = str::TrimSpace(src.HexKey);
  if (!hexKey.empty()) {
    key = hexDecode(hexKey);
    if (!key || key->size() != 16) {
      return norvel::Error::New("image_item.aeskey is not a 16-byte hex key");
    }
  } else if (!src.Media->AESKey.empty()) {
    auto k = parseAESKey(src.Media->AESKey);
    if (!k.ok()) return k.error();
    key = std::move(k).value();
  }
  return downloadMedia(ctx, *src.Media, key, opts);
}

Result<std::string> DownloadFile(const Context& ctx, const FileSource& src, const Options& opts) {
  if (!src.Media) return norvel::Error::New("文件没有下载地址");
  // Unlike an image, a file without a key is refused before anything is downloaded.
  if (src.Media->AESKey.empty()) return norvel::Error::New("文件没有密钥");
  auto key = parseAESKey(src.Media->AESKey);
  if (!key.ok()) return key.error();
  return downloadMedia(ctx, *src.Media, std::optional<std::string>(std::move(key).value()), opts);
}

// ---- Identifiers -----------------------------------------------------------------

std::string newClientID() {
  // Sixteen random bytes give 32 hex digits. When the random source throws, the current time in
  // nanoseconds is used.
  try {
    return "norvel-" + ids::Hex(ids::RandomBytes(16));
  } catch (const std::exception&) {
    return "norvel-" + std::to_string(timeutil::UnixNanos());
  }
}

std::string generateUIN() {
  // Reads four random bytes as a little-endian number and encodes its decimal text, not the bytes:
  // 01 00 00 00 gives 1 and thus "MQ==". If no random bytes are available, it encodes 0.
  uint32_t n = 0;
  try {
    std::string b = ids::RandomBytes(4);
    for (int i = 3; i >= 0; i--) n = n << 8 | static_cast<unsigned char>(b[static_cast<size_t>(i)]);
  } catch (const std::exception&) {
    n = 0;
  }
  return base64::StdEncode(std::to_string(n));
}

// ---- Content -------------------------------------------------------------------

namespace {

// Adds one item and then the message it quotes, at whatever depth. Quoted text gets a prefix;
// quoted images and files join the same lists as the message's own.
void walk(const MessageItem& item, bool quoted, std::vector<std::string>& lines, Content& out) {
  switch (item.Type) {
    case kItemText:
      if (item.Text && !str::TrimSpace(item.Text->Text).empty()) {
        lines.push_back(quoted ? "（引用）" + item.Text->Text : item.Text->Text);
      }
      break;
    case kItemImage:
      if (!item.Image) return;
      if (!item.Image->URL.empty() || item.Image->Media) {
        out.Images.push_back(ImageSource{item.Image->URL, item.Image->Media, item.Image->AESKey});
      }
      break;
    case kItemVoice: {
      if (!item.Voice) return;
      std::string_view said = str::TrimSpace(item.Voice->Text);
      // The placeholder keeps a voice message without a transcript from looking empty, which would
      // make Run skip it.
      lines.push_back(said.empty() ? "[一段语音，微信没有转出文字]" : std::string(said));
      break;
    }
    case kItemFile:
      if (item.File && item.File->Media) {
        out.Files.push_back(FileSource{item.File->FileName, item.File->Media});
      }
      break;
    case kItemVideo:
      lines.push_back("[一段视频，暂不支持查看]");
      break;
    default:
      break;
  }
  if (item.RefMsg && item.RefMsg->Item) walk(*item.RefMsg->Item, true, lines, out);
}

}  // namespace

Content extractContent(const std::vector<MessageItem>& items) {
  Content out;
  std::vector<std::string> lines;
  for (const MessageItem& item : items) walk(item, false, lines, out);
  out.Text = str::Join(lines, "\n");
  return out;
}

// ---- Monitor -------------------------------------------------------------------

Monitor NewMonitor(Client client, MessageHandler handler, const Options& opts) {
  Monitor m(std::move(client), std::move(handler));
  m.logger_ = nopLogger();
  // Options act on a Client, so each is applied to a spare one and just the logger is carried
  // over. The spare gets the current logger first, so an option that leaves it alone changes
  // nothing here.
  Client scratch;
  for (const Option& o : opts) {
    if (!o) continue;
    scratch.logger_ = m.logger_;
    o(scratch);
    m.logger_ = scratch.logger_;
  }
  return m;
}

// Returns no error when the context ends, and the last error after eight failures in a row.
// Handler and callbacks are called from this loop, so the next poll waits for them to return.
norvel::Error Monitor::Run(const Context& ctx) {
  Logger& log = *logger_;
  log.Info("长轮询监听启动", {});
  struct Ended {
    Logger& log;
    ~Ended() { log.Info("长轮询监听已退出", {}); }
  } ended{log};

  int failures = 0;
  Duration delay = kFirstRetryDelay;
  std::string cursor = start_;
  bool first = true;
  while (!ctx.Done()) {
    Updates u = client_.GetUpdates(ctx, cursor);
    if (u.Err) {
      if (ctx.Done()) return norvel::Error();
      // Until a first success the saved cursor may be what the relay rejects, so after a failure
      // the next try starts without it. Later failures keep the cursor.
      if (first) cursor.clear();
      failures++;
      if (failures >= kMaxFailures) {
        log.Error("getUpdates 连续失败 %d 次，放弃：%v", {failures, u.Err});
        return norvel::Error::Wrap(str::Sprintf("长轮询连续失败 %d 次：", failures), u.Err);
      }
      log.Error("getUpdates 失败（第 %d 次）: %v, %v 后重试", {failures, u.Err, delay});
      if (onPoll_) onPoll_(u.Err);
      bool waited = wait_ ? wait_(ctx, delay) : Sleep(ctx, delay);
      if (!waited || ctx.Done()) return norvel::Error();
      delay = std::min(delay * 2, kMaxRetryDelay);
      continue;
    }
    if (failures > 0) log.Info("长轮询已恢复（失败 %d 次之后）", {failures});
    if (onPoll_) onPoll_(norvel::Error());
    if (first) log.Info("长轮询握手成功 (timeout_ms=%d, msgs=%d)", {u.TimeoutMs, u.Msgs.size()});
    if (!u.Msgs.empty()) log.Info("收到 %d 条消息", {u.Msgs.size()});
    for (const rawWeixinMsg& raw : u.Msgs) {
      if (raw.MessageType != kUserMessage) {
        log.Debug("跳过非用户消息 type=%d", {raw.MessageType});
        continue;
      }
      Content c = extractContent(raw.ItemList);
      if (c.Text.empty() && c.Images.empty() && c.Files.empty()) {
        log.Debug("跳过没有内容的消息", {});
        continue;
      }
      if (handler_) {
        handler_(Message{raw.FromUserID, std::move(c.Text), std::move(c.Images), std::move(c.Files),
                         raw.ContextToken});
      }
    }
    delay = kFirstRetryDelay;
    failures = 0;
    first = false;
    // An empty cursor in the answer keeps the old one. onCursor_ comes after the handler has had
    // this poll's messages, so a cursor stored there does not run ahead of delivery; it is also
    // told whether the poll brought messages.
    bool moved = !u.Cursor.empty() && u.Cursor != cursor;
    if (moved) cursor = std::move(u.Cursor);
    if (onCursor_ && (moved || !u.Msgs.empty())) onCursor_(cursor, !u.Msgs.empty());
  }
  return norvel::Error();
}

}  // namespace norvel::wechatlink

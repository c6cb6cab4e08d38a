/*
 * Obtains access tokens, uploads temporary media, and downloads and decrypts media. The two API
 * calls build their URL from the current options, send it through the shared client, check errcode
 * and return one field. A download is streamed into memory under a size cap, named from its
 * response header, and decrypted in place when the reference has a key. Error texts from the
 * transport or server are scrubbed of the token, secret or URL, the context's own errors excepted.
 */
#include "wecomaibot/media.h"

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/http.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/url.h"
#include "mail/mime.h"

namespace norvel::wecomaibot {

namespace {

// Guards the object in options(). Readers take a copy under the lock, so a later change does not
// touch a call that already has its copy.
Mutex optionsMu;
MediaOptions& options() {
  static MediaOptions o;
  return o;
}

// Direct connections, no overall limit: each call is bounded by its context.
const http::Client& client() {
  static const http::Client c([] {
    http::ClientOptions o;
    o.proxy = "";
    return o;
  }());
  return c;
}

// Success is judged by errcode, not by the HTTP status: 0 passes, and any other value is reported
// together with errmsg.
struct getTokenResp {
  int64_t ErrCode = 0;
  std::string ErrMsg;
  std::string AccessToken;
  NORVEL_JSON_FIELDS(json::Field("errcode", &getTokenResp::ErrCode),
                     json::Field("errmsg", &getTokenResp::ErrMsg),
                     json::Field("access_token", &getTokenResp::AccessToken));
};

struct uploadMediaResp {
  int64_t ErrCode = 0;
  std::string ErrMsg;
  std::string MediaID;
  NORVEL_JSON_FIELDS(json::Field("errcode", &uploadMediaResp::ErrCode),
                     json::Field("errmsg", &uploadMediaResp::ErrMsg),
                     json::Field("media_id", &uploadMediaResp::MediaID));
};

// Replaces every occurrence of the secrets (as given and query-escaped)
// with "***".
std::string scrub(std::string text, const std::vector<std::string_view>& secrets) {
  for (std::string_view s : secrets) {
    if (s.empty()) continue;
    // An error text may quote the secret raw or as part of a URL, where "a/b" reads "a%2Fb", so
    // each form is searched for.
    for (const std::string& form : {std::string(s), url::QueryEscape(s), url::PercentEscape(s, "")}) {
      text = str::ReplaceAll(text, form, "***");
    }
  }
  return text;
}

std::string unchanged(const std::string& e) { return e; }

// A transport failure without the request's URL or secrets in its text,
// worded by wrap. The context's own errors keep their identity, and the
// transport's detail stays readable with As<http::TransportError>().
Error transportError(const std::function<std::string(const std::string&)>& wrap, const Error& err,
                     const std::vector<std::string_view>& secrets) {
  if (err.Is(Canceled()) || err.Is(DeadlineExceeded())) return Error::WithCause(wrap(err.Message()), err);
  std::string text = wrap(scrub(err.Message(), secrets));
  // Only this cause stays recognisable with Is(). Otherwise err is not attached, because its own
  // message has not been scrubbed.
  Error cause = err.Is(http::NotPublicAddress()) ? http::NotPublicAddress() : Error();
  if (const auto* d = err.As<http::TransportError>()) {
    return Error::WithDetail(std::move(text), std::make_shared<http::TransportError>(*d), cause);
  }
  return cause ? Error::WithCause(std::move(text), cause) : Error::New(std::move(text));
}

// The call's URL. The query carries the secret or the token, so the base
// must be https (plain http only to 127.0.0.1, and only in tests).
Result<std::string> apiURL(std::string_view path, const url::Values& query) {
  // Read once, so the address that is checked is also the one used. Trailing slashes are dropped
  // to leave a single slash before "cgi-bin".
  std::string base = CurrentMediaOptions().apiBase;
  while (str::HasSuffix(base, "/")) base.pop_back();
  auto u = url::Parse(base);
  bool ok = u && !u->host.empty() &&
            (u->scheme == "https" ||
             (u->scheme == "http" && u->Hostname() == "127.0.0.1" && http::LoopbackAllowedForTesting()));
  if (!ok) return Error::New("wecom server API: the base address must be https");
  return base + "/cgi-bin" + std::string(path) + "?" + url::EncodeQuery(query);
}

// The last element of a slash-separated path, trailing slashes ignored;
// empty when there is none that names a file.
std::string lastElement(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // "a/b.txt/" gives "b.txt", a name without a slash is kept whole, and "/" gives an empty name.
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p == "." || p == "..") return "";
  return std::string(p);
}

// Accepts printable ASCII other than the space and the listed separators. Taking an unsigned char
// keeps bytes from 0x80 up out of range instead of negative.
bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) ==
                                     std::string_view::npos;
}

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Cuts the longest run of token characters off the front of s and returns a view of it. When there
// is none, the result is empty and s is unchanged.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) n++;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A token or a quoted string; none when neither starts here.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view t = consumeToken(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  std::string out;
  // Starts after the opening quote. s advances only once the closing quote is found, so a failed
  // parse leaves it as it was.
  for (size_t i = 1; i < s.size(); i++) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // Browsers send unescaped backslashes in file names; only an escaped
    // quote or special character loses its backslash.
    if (c == '\\' && i + 1 < s.size() && !isTokenChar(static_cast<unsigned char>(s[i + 1])) &&
        s[i + 1] > 0x20) {
      // Takes the next character literally: \" yields a quote. In C:\dir the backslash stays,
      // because "d" is a token character.
      out += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;
}

// The parameters of a header value "type; name=value; ...", names lower-cased;
// none when it does not parse.
std::optional<std::vector<mail::Param>> headerParams(std::string_view value) {
  str::CutResult c = str::Cut(value, ";");
  std::string_view type = str::TrimSpace(c.before);
  std::string_view first = consumeToken(type);
  if (first.empty()) return std::nullopt;
  if (!type.empty()) {
    if (type.front() != '/') return std::nullopt;
    type.remove_prefix(1);
    if (consumeToken(type).empty() || !type.empty()) return std::nullopt;
  }
  std::vector<mail::Param> params;
  // Keeps the ";" itself, because the loop expects one before each parameter: "attachment;
  // filename=a" leaves "; filename=a".
  std::string_view rest = c.found ? value.substr(c.before.size()) : std::string_view();
  while (true) {
    rest = str::TrimLeftSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest = skipSpace(rest.substr(1));
    if (str::TrimSpace(rest).empty()) break;  // a trailing ";"
    std::string name = str::ToLowerASCII(consumeToken(rest));
    if (name.empty()) return std::nullopt;
    rest = skipSpace(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = skipSpace(rest.substr(1));
    std::optional<std::string> v = consumeValue(rest);
    if (!v) return std::nullopt;
    for (const mail::Param& p : params) {
      // One repeat voids the whole header. Names are already lower-cased, so "FileName" and
      // "filename" count as the same.
      if (p.name == name) return std::nullopt;  // a repeated parameter
    }
    params.push_back({std::move(name), std::move(*v)});
  }
  return params;
}

}  // namespace

MediaOptions CurrentMediaOptions() {
  MutexLock l(optionsMu);
  return options();
}

void SetMediaOptions(MediaOptions o) {
  MutexLock l(optionsMu);
  options() = std::move(o);
}

// Every call makes a request; nothing is cached here. The secret travels in the query, so a
// transport error that quotes the URL would reveal it without the scrubbing.
Result<std::string> GetAccessToken(const Context& ctx, const std::string& corpID,
                                   const std::string& corpSecret) {
  const std::vector<std::string_view> secrets = {corpSecret};
  auto u = apiURL("/gettoken", {{"corpid", {corpID}}, {"corpsecret", {corpSecret}}});
  if (!u.ok()) return u.error();
  http::Request req = http::NewRequest("GET", *u);
  auto resp = client().Do(ctx, req);
  if (!resp.ok()) return transportError(unchanged, resp.error(), secrets);
  getTokenResp out;
  if (Error e = json::Unmarshal(resp->body, out)) {
    return Error::New("gettoken decode: " + scrub(e.Message(), secrets));
  }
  if (out.ErrCode != 0) {
    return Error::New(scrub(str::Sprintf("gettoken errcode=%lld errmsg=%s", static_cast<long long>(out.ErrCode),
                                         out.ErrMsg.c_str()),
                            secrets));
  }
  return out.AccessToken;
}

Result<std::string> UploadTempMedia(const Context& ctx, const std::string& accessToken,
                                    const std::string& mediaType, const std::string& fileName,
                                    std::string_view data) {
  const std::vector<std::string_view> secrets = {accessToken};
  auto u = apiURL("/media/upload", {{"access_token", {accessToken}}, {"type", {mediaType}}});
  if (!u.ok()) return u.error();
  http::Request req = http::NewRequest("POST", *u);
  // Only the last path element is sent as the file name, so local directories are not passed on.
  req.multipart.push_back(http::Part{"media", std::string(data), lastElement(fileName), "application/octet-stream"});
  // Separates a request that got no answer from one whose answer broke off; the latter error gets
  // the "read response" prefix.
  bool answered = false;
  std::string body;
  http::StreamHandler h;
  h.onHead = [&](const http::Response&) -> Error {
    answered = true;
    return Error();
  };
  h.onBody = [&](std::string_view chunk) -> Error {
    body.append(chunk);
    return Error();
  };
  auto resp = client().Stream(ctx, req, h);
  if (!resp.ok()) {
    if (!answered) return transportError(unchanged, resp.error(), secrets);
    return transportError([](const std::string& e) { return "upload media read response: " + e; }, resp.error(),
                          secrets);
  }
  uploadMediaResp out;
  if (Error e = json::Unmarshal(body, out)) {
    return Error::New("upload media decode: " + scrub(e.Message(), secrets));
  }
  if (out.ErrCode != 0) {
    return Error::New(scrub(str::Sprintf("upload media errcode=%lld errmsg=%s",
                                         static_cast<long long>(out.ErrCode), out.ErrMsg.c_str()),
                            secrets));
  }
  return out.MediaID;
}

namespace {

// Media addresses come from messages, so a download may reach public hosts
// only (checked when the socket connects) and never follows a redirect.
void publicOnly(http::Request& req) {
  // A 3xx answer is therefore not followed, and DownloadMedia reports it as an HTTP error like any
  // other status but 200.
  req.followRedirects = false;
  req.publicAddressesOnly = true;
}

}  // namespace

Result<DownloadedMedia> DownloadMedia(const Context& ctx, const MediaRef& ref) {
  // The 60 seconds cover the request and the reading of the body; decryption runs after cancel()
  // and is not bounded by them.
  auto [dctx, cancel] = WithTimeout(ctx, Seconds(60));
  http::Request req = http::NewRequest("GET", ref.URL);
  publicOnly(req);

  const std::vector<std::string_view> secrets = {ref.URL};
  int status = 0;
  bool tooLong = false;
  DownloadedMedia out;
  http::StreamHandler h;
  h.onHead = [&](const http::Response& head) -> Error {
    status = head.status;
    if (status == 200) {
      auto n = str::ParseUint(head.headers.Get("Content-Length"));
      // Announced longer than the limit it is refused before any of it is
      // read (a coded body says nothing of the length it unpacks to).
      if (n && *n > kMaxMediaBytes && head.headers.Get("Content-Encoding").empty()) {
        // Carries the reason past the stopped stream to the size check further down.
        tooLong = true;
        return http::Stop();
      }
      // Only a hint that saves regrowing the buffer; the limit itself is enforced in onBody.
      if (n && *n <= kMaxMediaBytes) out.data.reserve(*n);
    }
    out.fileName = filenameFromDisposition(head.headers.Get("Content-Disposition"));
    return Error();
  };
  h.onBody = [&](std::string_view chunk) -> Error {
    size_t limit = status == 200 ? kMaxMediaBytes : kErrorBodyBytes;
    // Cannot underflow, since no more than the remaining room is ever appended. With a limit of
    // 100 and 90 bytes held, a chunk of 10 fits, while one of 15 adds 10 bytes and stops the
    // transfer.
    size_t room = limit - out.data.size();
    out.data.append(chunk.substr(0, room));
    if (chunk.size() > room) {
      // An overlong error reply is merely cut short, as it serves only as text for the HTTP error.
      tooLong = status == 200;
      return http::Stop();
    }
    return Error();
  };
  auto resp = client().Stream(dctx, req, h);
  cancel();
  if (!resp.ok()) {
    return transportError([](const std::string& e) { return "下载失败：" + e; }, resp.error(), secrets);
  }
  if (status != 200) return Error::New("下载失败 HTTP " + std::to_string(status) + "：" + scrub(out.data, secrets));
  if (tooLong) return Error::New(str::Sprintf("文件超过 %d MB", static_cast<int>(kMaxMediaBytes >> 20)));
  if (!ref.AESKey.empty()) {
    if (Error e = DecryptMediaInPlace(out.data, ref.AESKey)) return e;
  }
  return out;
}

// Works on a copy, so the caller's ciphertext stays intact.
Result<std::string> DecryptMedia(std::string_view data, std::string_view aesKey) {
  std::string plain(data);
  if (Error e = DecryptMediaInPlace(plain, aesKey)) return e;
  return plain;
}

// On success data shrinks to the plaintext. Errors about the key, the length or the cipher setup
// leave it untouched; a failed decryption or bad padding empties it, so no half-processed bytes
// remain.
Error DecryptMediaInPlace(std::string& data, std::string_view aesKey) {
  std::string_view k = str::TrimSpace(aesKey);
  std::optional<std::string> key = base64::StdDecode(k);
  if (!key) {
    std::string_view raw = k;
    while (!raw.empty() && raw.back() == '=') raw.remove_suffix(1);
    // Second try for keys with missing or surplus "=": 32 bytes encode to 44 characters with one
    // "=", or 43 without it.
    key = base64::RawStdDecode(raw);
    if (!key) {
      Error cause = Error::New("illegal base64 data");
      return Error::WithCause("aeskey 不是 base64：" + cause.Message(), cause);
    }
  }
  if (key->size() != 32) return Error::New(str::Sprintf("aeskey 应是 32 字节，实际 %zu 字节", key->size()));
  // CBC works on whole 16-byte blocks. Refusing empty input also makes data.back() valid further
  // down.
  if (data.empty() || data.size() % 16 != 0) {
    return Error::New(str::Sprintf("密文长度 %zu 不是 16 的倍数", data.size()));
  }

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* kb = reinterpret_cast<const unsigned char*>(key->data());
  // The key's bytes serve as the IV too, of which CBC reads the first 16. OpenSSL's padding is
  // switched off because it accepts at most one block of 16, while up to 32 bytes are allowed
  // here.
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, kb, kb) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1) {
    return Error::New("aes-256-cbc: cannot set up the cipher");
  }
  // In place: the buffer is the download's own, and a second one of up to
  // 50 MiB would cost as much to fault in as the decryption itself.
  auto* buf = reinterpret_cast<unsigned char*>(data.data());
  int n = 0, tail = 0;
  if (EVP_DecryptUpdate(c.get(), buf, &n, buf, static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(c.get(), buf + n, &tail) != 1 || static_cast<size_t>(n + tail) != data.size()) {
    data.clear();
    return Error::New("aes-256-cbc: decryption failed");
  }

  // The last byte gives the padding length p, and the last p bytes must all equal p. With 64 bytes
  // ending in twenty bytes of value 20, 44 remain. The test against data.size() keeps the
  // subtraction below from wrapping, as 16 bytes could claim a padding of 32.
  unsigned p = static_cast<unsigned char>(data.back());
  Error bad;
  if (p < 1 || p > 32 || p > data.size()) {
    bad = Error::New(str::Sprintf("PKCS#7 填充不对（%u），密钥可能不对", p));
  } else {
    for (size_t i = data.size() - p; i < data.size(); i++) {
      if (static_cast<unsigned char>(data[i]) != p) {
        bad = Error::New("PKCS#7 填充不一致，密钥可能不对");
        break;
      }
    }
  }
  if (bad) {
    data.clear();
    return bad;
  }
  data.resize(data.size() - p);
  return Error();
}

std::string filenameFromDisposition(std::string_view value) {
  if (value.empty()) return "";
  auto params = headerParams(value);
  if (!params) return "";
  std::string name = mail::paramValue(*params, "filename");
  if (name.empty()) return "";
  // Unescaping comes before the path is cut, so an encoded slash also separates: "x%2Fy.txt" gives
  // "y.txt". A name that does not unescape is used as it stands.
  if (auto decoded = url::PathUnescape(name)) name = std::move(*decoded);
  return lastElement(name);
}

}  // namespace norvel::wecomaibot

// The media side of a WeCom AI bot: downloading (and decrypting) what users
// send, and the two server-API calls that put an image into WeCom's
// temporary media store for a reply.
//
// Errors of these calls never carry a request URL, the corp secret or an
// access token, whatever the transport says.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace norvel::wecomaibot {

// The most media bytes a download accepts.
inline constexpr size_t kMaxMediaBytes = 52428800;
// The status bodies an error quotes are cut here.
inline constexpr size_t kErrorBodyBytes = 512;

// The server API's host; "/cgi-bin" and the call's path follow it.
inline constexpr std::string_view kDefaultAPIBase = "https://qyapi.weixin.qq.com";

struct MediaOptions {
  // https; plain http only to 127.0.0.1 while http's loopback allowance for
  // tests is on (the calls refuse anything else before they connect).
  std::string apiBase = std::string(kDefaultAPIBase);
};

// The options every media call of the process uses.
MediaOptions CurrentMediaOptions();
void SetMediaOptions(MediaOptions o);

// Media named by a message: where to fetch it and, when set, the Base64 of
// its AES-256 key. Both trimmed.
struct MediaRef {
  std::string URL;
  std::string AESKey;
  bool operator==(const MediaRef&) const = default;
};

// The access token of a corp application. The HTTP status is not looked at:
// the answer's errcode decides.
Result<std::string> GetAccessToken(const Context& ctx, const std::string& corpID,
                                   const std::string& corpSecret);

// Uploads data as temporary media of mediaType ("image" for image replies)
// under the last path element of fileName; returns its media id.
Result<std::string> UploadTempMedia(const Context& ctx, const std::string& accessToken,
                                    const std::string& mediaType, const std::string& fileName,
                                    std::string_view data);

struct DownloadedMedia {
  std::string data;
  // From Content-Disposition; empty when the answer names none.
  std::string fileName;
};

// Fetches the reference's URL (at most kMaxMediaBytes, 60 seconds within
// ctx, no redirects followed, public addresses only: a refusal has
// http::NotPublicAddress() in its chain) and decrypts it when a key is
// given.
Result<DownloadedMedia> DownloadMedia(const Context& ctx, const MediaRef& ref);

// AES-256-CBC with the decoded key and its first 16 bytes as the IV, then
// PKCS#7 padding of up to 32 bytes removed, every padding byte checked.
Result<std::string> DecryptMedia(std::string_view data, std::string_view aesKey);
// The same in data's own buffer; after an error data is empty (a wrong key
// leaves no half-decrypted bytes behind).
Error DecryptMediaInPlace(std::string& data, std::string_view aesKey);

// The file name a Content-Disposition value gives (RFC 2231 forms and
// percent escapes decoded, only the last path element); empty when it names
// none.
std::string filenameFromDisposition(std::string_view value);

}  // namespace norvel::wecomaibot

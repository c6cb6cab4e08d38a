// WeCom media: decryption against python3-cryptography's cipher, file names
// of Content-Disposition values, and the server API and media downloads
// against the loopback fake.
#include "wecomaibot/media.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/http.h"
#include "i18n/i18n.h"
#include "testing/fake_wecom_api.h"
#include "testing/mail_peers.h"

namespace norvel::wecomaibot {
namespace {

// 32 bytes that are not all alike, so a wrong IV or key shows.
std::string testKey() {
  // The product wraps at 91, so the bytes run from 0x30 (i = 0) to 0x84 (i = 12) and start over at
  // i = 13. Byte 16 is then 0x45, not 0x30, so the half that serves as the IV differs from the
  // other one.
  std::string k;
  for (int i = 0; i < 32; i++) k += static_cast<char>(0x30 + i * 7 % 91);
  return k;
}

// 131 is odd, so 256 bytes in a row take every value once: 7, 138, 13 and so on. Zero bytes are
// among them, which shows code that treats the data as a C string.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

TEST(DecryptMedia, KeysAndCiphertextLengths) {
  const std::string key = testKey();
  const std::string padded = base64::StdEncode(key);
  // 17 bytes, so padding to a multiple of 32 adds 15 and the ciphertext is two AES blocks.
  const std::string plain = "a picture's bytes";
  const std::string cipher = fake::WeComEncrypt(key, plain);
  ASSERT_EQ(cipher.size(), 32u);
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    std::string want;  // plain text, or the error
    bool ok;
  };
  // The key may have blanks around it and may lack its "=" signs, but must decode to 32 bytes.
  // Only blanks count as a key of 0 bytes, not as bad Base64. An empty ciphertext is refused
  // although 0 is a multiple of 16, because there is no last byte to read the padding from.
  const Case cases[] = {
      {"padded key", padded, cipher, plain, true},
      {"blanks around", "  \t" + padded + " \n", cipher, plain, true},
      {"no padding", base64::RawStdEncode(key), cipher, plain, true},
      {"blanks, no padding", " " + base64::RawStdEncode(key) + " ", cipher, plain, true},
      {"16 bytes", base64::StdEncode(key.substr(0, 16)), cipher, "aeskey 应是 32 字节，实际 16 字节", false},
      {"only blanks", "   ", cipher, "aeskey 应是 32 字节，实际 0 字节", false},
      {"not base64", "***not base64***", cipher, "aeskey 不是 base64：illegal base64 data", false},
      {"ciphertext 0", padded, "", "密文长度 0 不是 16 的倍数", false},
      {"ciphertext 20", padded, cipher.substr(0, 20), "密文长度 20 不是 16 的倍数", false},
  };
  for (const Case& c : cases) {
    auto got = DecryptMedia(c.data, c.key);
    // ok must be settled first and stop the test, since the next line reads either the value or
    // the error.
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << got.error().Message();
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.want) << c.name;
  }
}

TEST(DecryptMedia, EveryPaddingByteIsChecked) {
  const std::string key = testKey();
  const std::string b64 = base64::StdEncode(key);
  // Plain blocks encrypted as they stand, so the padding is whatever they end
  // with.
  auto withTail = [](size_t blocks, std::string tail) {
    // The tail must not be longer than the blocks, or the unsigned subtraction wraps. withTail(3,
    // 20 bytes) gives 28 bytes of pattern and the tail, 48 in all.
    std::string s = pattern(blocks * 16 - tail.size());
    return s + tail;
  };
  // Twenty bytes of 0x14 (20), then one of them spoilt. The last byte still announces 20, so a
  // check of the last byte alone would accept it.
  std::string wrongMiddle = std::string(19, '\x14') + '\x14';
  wrongMiddle[7] = '\x13';
  struct Case {
    const char* name;
    std::string plain;
    std::string want;  // the kept plain text, or the error
    bool ok;
  };
  // The last byte n must lie in 1 to 32 and not exceed the text, and all n bytes must equal n. 33
  // fails on the range although its 33 bytes agree; 20 in a single block of 16 fails on the
  // length. A whole text of 32 times 32 is valid and leaves an empty result.
  const Case cases[] = {
      {"padding 0", withTail(2, std::string(1, '\0')), "PKCS#7 填充不对（0），密钥可能不对", false},
      {"padding 33", withTail(4, std::string(33, '\x21')), "PKCS#7 填充不对（33），密钥可能不对", false},
      {"padding longer than the text", std::string(16, '\x14'), "PKCS#7 填充不对（20），密钥可能不对", false},
      {"20 times 20", withTail(3, std::string(20, '\x14')), pattern(28), true},
      {"32 times 32", std::string(32, '\x20'), "", true},
      {"one byte of 1", withTail(1, "\x01"), pattern(15), true},
      {"a wrong middle byte", withTail(3, wrongMiddle), "PKCS#7 填充不一致，密钥可能不对", false},
      {"a wrong first byte", withTail(2, "\x02\x03\x03"), "PKCS#7 填充不一致，密钥可能不对", false},
  };
  std::vector<std::string> plains;
  for (const Case& c : cases) plains.push_back(c.plain);
  // With false the cipher adds no padding of its own, so the tails above are what the decryption
  // sees. The size check in the loop confirms it.
  std::vector<std::string> ciphers = fake::WeComEncryptAll(key, plains, false);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    ASSERT_EQ(ciphers[i].size(), c.plain.size()) << c.name;
    auto got = DecryptMedia(ciphers[i], b64);
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << got.error().Message();
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.want) << c.name;
  }
  // In place, a refused padding leaves nothing of the decrypted bytes.
  std::string inPlace = ciphers[0];
  EXPECT_EQ(DecryptMediaInPlace(inPlace, b64).Message(), cases[0].want);
  EXPECT_TRUE(inPlace.empty());

  // The service's own padding to 32 bytes, for lengths around the blocks.
  const std::vector<size_t> lengths = {0, 1, 15, 16, 31, 32, 33, 1000};
  plains.clear();
  for (size_t n : lengths) plains.push_back(pattern(n));
  // Padding is on here: 31 bytes get 1 more, 33 get 31, and 0 and 32 get a full 32, the longest
  // padding that must be taken off again.
  ciphers = fake::WeComEncryptAll(key, plains);
  for (size_t i = 0; i < lengths.size(); i++) {
    auto got = DecryptMedia(ciphers[i], b64);
    ASSERT_TRUE(got.ok()) << lengths[i] << ": " << got.error().Message();
    EXPECT_EQ(*got, plains[i]) << lengths[i];
  }
}

TEST(DecryptMedia, ErrorsAreTheSameInEveryLocale) {
  // The messages are fixed texts, so switching the locale must not translate them.
  for (const char* locale : {"en", "zh-CN"}) {
    i18n::SetLocale(locale);
    // Both the data and the key are wrong here; the key's length is the one reported, so the key
    // is checked before the ciphertext.
    EXPECT_EQ(DecryptMedia("", base64::StdEncode(std::string(16, 'k'))).error().Message(),
              "aeskey 应是 32 字节，实际 16 字节")
        << locale;
    EXPECT_EQ(DecryptMedia("", base64::StdEncode(testKey())).error().Message(), "密文长度 0 不是 16 的倍数") << locale;
    EXPECT_EQ(DecryptMedia(std::string(16, 'x'), "***").error().Message(), "aeskey 不是 base64：illegal base64 data")
        << locale;
  }
  i18n::SetLocale("zh-CN");
}

TEST(FilenameFromDisposition, NamesAreDecodedAndOnlyTheLastElementKept) {
  struct Case {
    const char* value;
    const char* want;
  };
  // Escapes are decoded before the path is cut, so "..%2F..%2Fx" gives "x". A bad escape such as
  // "%zz" leaves the name as it stands, and "+" stays a plus. filename* wins over filename, and
  // numbered pieces are joined. What remains as "..", "/" or nothing counts as no name, and so
  // does a value that names the parameter twice.
  const Case cases[] = {
      {"", ""},
      {"attachment", ""},
      {"attachment; filename=plain.txt", "plain.txt"},
      {"attachment; filename=\"a%20b.png\"", "a b.png"},
      {"attachment; filename=a+b.txt", "a+b.txt"},
      {"attachment; filename=\"dir/sub/c.txt\"", "c.txt"},
      {"attachment; filename=\"dir/sub/\"", "sub"},
      {"attachment; filename=\"50%zz.txt\"", "50%zz.txt"},
      {"attachment; filename=\"x/y/50%zz.txt\"", "50%zz.txt"},
      {"attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%20v2.pdf", "报告 v2.pdf"},
      {"attachment; filename*0=\"long\"; filename*1=\"name.txt\"", "longname.txt"},
      {"attachment; filename=\"fallback.txt\"; filename*=utf-8''%E5%9B%BE.png", "图.png"},
      {"attachment; filename=\"../../x\"", "x"},
      {"attachment; filename=..%2F..%2Fx", "x"},
      {"attachment; filename=\"..\"", ""},
      {"attachment; filename=\"/\"", ""},
      {"attachment; filename=../../x", ""},  // "/" is no token character: unparsable
      {"attachment; filename=\"unterminated", ""},
      {"attachment; filename=", ""},
      {"attachment; filename=\"\"", ""},
      {"attachment; name=\"other\"", ""},
      {"attachment; filename=a.txt; filename=b.txt", ""},
      {"Attachment ; FileName = \"spaced.txt\" ;", "spaced.txt"},
      {"inline; filename=\"q\\\"uote.txt\"", "q\"uote.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(filenameFromDisposition(c.value), c.want) << c.value;
}

class WeComAPI : public ::testing::Test {
 protected:
  // "+", "/", "=" and the token's "&" mean something else in a query string, so the values reach
  // the server whole only when they are percent-encoded.
  static constexpr const char* kSecret = "corp-s3cret+/=";
  static constexpr const char* kToken = "tok-Zq81&x";

  // The allowance has to be on because the fake is reached by plain http on the loopback address.
  // The options in force are kept so that TearDown can put them back.
  void SetUp() override {
    http::SetAllowLoopbackForTesting(true);
    api.Start();
    api.AddCorp("corp1", kSecret, kToken);
    saved = CurrentMediaOptions();
    SetMediaOptions({api.BaseURL()});
  }
  // The options and the loopback allowance belong to the process, not to the fixture, so later
  // tests would inherit them. gtest runs this after a failed ASSERT as well.
  void TearDown() override {
    SetMediaOptions(saved);
    api.Stop();
    http::SetAllowLoopbackForTesting(false);
  }

  // Neither the secrets nor any address of the request in an error text.
  void expectClean(const Error& err, const std::string& what) {
    const std::string& m = err.Message();
    // The shortened forms catch a value that was percent-encoded on its way into the text: the
    // secret's tail would change, but "corp-s3cret" would still be there.
    for (const std::string& bad : {std::string(kSecret), std::string(kToken), std::string("corp-s3cret"),
                                  std::string("tok-Zq81"), std::string("cgi-bin"), std::string("http://")}) {
      EXPECT_EQ(m.find(bad), std::string::npos) << what << ": " << m;
    }
  }

  fake::WeComAPIServer api;
  MediaOptions saved;
  Context ctx;
};

TEST_F(WeComAPI, GetAccessTokenLetsTheErrcodeDecideWhateverTheStatus) {
  struct Case {
    const char* name;
    std::string secret;
    std::optional<fake::WeComAPIAnswer> answer;
    std::string want;  // the token, or the error
    bool ok;
  };
  // A 500 or 502 changes nothing: the errcode in the body decides between error and token. A
  // secret echoed in errmsg is replaced by "***". An errcode of 0 without a token is a success
  // with an empty string, so a caller that needs a token has to look for that itself.
  const Case cases[] = {
      {"known corp", kSecret, std::nullopt, kToken, true},
      {"wrong secret", "nope", std::nullopt, "gettoken errcode=40001 errmsg=invalid credential", false},
      {"errcode under 500", kSecret, fake::WeComAPIAnswer{500, R"({"errcode":45009,"errmsg":"api freq out of limit"})"},
       "gettoken errcode=45009 errmsg=api freq out of limit", false},
      {"token under 502", kSecret, fake::WeComAPIAnswer{502, R"({"errcode":0,"access_token":"t502"})"}, "t502", true},
      {"errmsg naming the secret", kSecret,
       fake::WeComAPIAnswer{200, R"({"errcode":40001,"errmsg":"invalid credential corp-s3cret+/=, hint"})"},
       "gettoken errcode=40001 errmsg=invalid credential ***, hint", false},
      {"errcode 0 without a token", kSecret, fake::WeComAPIAnswer{200, R"({"errcode":0,"errmsg":"ok"})"}, "", true},
  };
  for (const Case& c : cases) {
    if (c.answer) api.Script("gettoken", *c.answer);
    auto got = GetAccessToken(ctx, "corp1", c.secret);
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << got.error().Message();
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.want) << c.name;
    if (!c.ok) expectClean(got.error(), c.name);
  }
  // One request for each case: the answers under 500 and 502 are not retried.
  auto calls = api.Calls("gettoken");
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].query.at("corpid"), "corp1");
  // The fake gives the query back decoded, so equality shows that the special characters survived
  // the trip.
  EXPECT_EQ(calls[0].query.at("corpsecret"), kSecret);

  // A refused status with a body that is no JSON.
  api.Script("gettoken", {403, "<html>forbidden for corp-s3cret+/=</html>"});
  auto refused = GetAccessToken(ctx, "corp1", kSecret);
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 tests for a prefix. The rest is the JSON parser's message, and the check
  // after it makes sure that the page, which names the secret, is not quoted.
  EXPECT_EQ(refused.error().Message().rfind("gettoken decode: ", 0), 0u) << refused.error().Message();
  expectClean(refused.error(), "refused");
}

TEST_F(WeComAPI, UploadSendsOneFilePartNamedMedia) {
  // Long enough to need more than one 64 KiB buffer, and with every byte value in it.
  const std::string data = pattern(70000);
  auto id = UploadTempMedia(ctx, kToken, "image", "/tmp/out/dir/pic one.png", data);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "media-1");
  auto calls = api.Calls("media/upload");
  ASSERT_EQ(calls.size(), 1u);
  const fake::WeComAPICall& c = calls[0];
  EXPECT_EQ(c.method, "POST");
  EXPECT_EQ(c.query.at("access_token"), kToken);
  EXPECT_EQ(c.query.at("type"), "image");
  EXPECT_EQ(c.contentType.rfind("multipart/form-data; boundary=", 0), 0u) << c.contentType;
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0].name, "media");
  // Only the last path element is sent, so the server learns nothing of the local directories.
  EXPECT_EQ(c.files[0].fileName, "pic one.png");
  EXPECT_EQ(c.files[0].contentType, "application/octet-stream");
  // Compared as a bool so that a failure does not print 70000 bytes.
  EXPECT_TRUE(c.files[0].content == data);

  struct Case {
    const char* name;
    std::string token;
    std::optional<fake::WeComAPIAnswer> answer;
    std::string want;
  };
  // The errcode decides here too, whatever the status. For a body that is no JSON the error names
  // just the first offending character, not the body.
  const Case failures[] = {
      {"unknown token", "tok-Zq81&y", std::nullopt, "upload media errcode=40014 errmsg=invalid access_token"},
      {"errcode under 502", kToken, fake::WeComAPIAnswer{502, R"({"errcode":40004,"errmsg":"invalid media size"})"},
       "upload media errcode=40004 errmsg=invalid media size"},
      {"no JSON", kToken, fake::WeComAPIAnswer{413, "Request Entity Too Large"},
       "upload media decode: invalid character 'R' looking for beginning of value"},
  };
  for (const Case& f : failures) {
    if (f.answer) api.Script("media/upload", *f.answer);
    auto got = UploadTempMedia(ctx, f.token, "image", "a.png", "x");
    ASSERT_FALSE(got.ok()) << f.name;
    EXPECT_EQ(got.error().Message(), f.want) << f.name;
    expectClean(got.error(), f.name);
  }

  // An answer that breaks off is a failed read of the response, with the
  // transport's failure as its cause.
  api.Script("media/upload", fake::WeComAPIAnswer{200, R"({"errcode":0,"media_id":"m-1")", true});
  auto cut = UploadTempMedia(ctx, kToken, "image", "a.png", "x");
  ASSERT_FALSE(cut.ok());
  // The body is also incomplete JSON, so a missed read failure would show up as "upload media
  // decode: " instead. The prefix tells the two apart.
  const std::string prefix = "upload media read response: ";
  ASSERT_EQ(cut.error().Message().rfind(prefix, 0), 0u) << cut.error().Message();
  EXPECT_GT(cut.error().Message().size(), prefix.size());
  EXPECT_NE(cut.error().As<http::TransportError>(), nullptr) << cut.error().Message();
  expectClean(cut.error(), "cut");
}

TEST_F(WeComAPI, TransportFailuresCarryNoAddressOrSecret) {
  // Nothing listens on this port, so the calls below fail while connecting, before there is any
  // answer to parse.
  int closed = fake::FreePort();
  SetMediaOptions({"http://127.0.0.1:" + std::to_string(closed)});
  auto token = GetAccessToken(ctx, "corp1", kSecret);
  ASSERT_FALSE(token.ok());
  expectClean(token.error(), "gettoken");
  EXPECT_NE(token.error().As<http::TransportError>(), nullptr) << token.error().Message();
  // The transport's own words, without one of the calls' texts before them.
  EXPECT_EQ(token.error().Message().find("gettoken"), std::string::npos) << token.error().Message();

  auto up = UploadTempMedia(ctx, kToken, "image", "a.png", "x");
  ASSERT_FALSE(up.ok());
  expectClean(up.error(), "upload");
  EXPECT_NE(up.error().As<http::TransportError>(), nullptr) << up.error().Message();
  EXPECT_EQ(up.error().Message().find("upload media"), std::string::npos) << up.error().Message();

  // A media URL can carry a signature in its query, so the download's error must leave the URL out
  // just as the token calls do.
  std::string signedURL = "http://127.0.0.1:" + std::to_string(closed) + "/media/x?sig=corp-s3cret";
  auto down = DownloadMedia(ctx, {signedURL, ""});
  ASSERT_FALSE(down.ok());
  expectClean(down.error(), "download");
  // Unlike the two API calls, a download puts its own text before the transport's.
  EXPECT_EQ(down.error().Message().rfind("下载失败：", 0), 0u) << down.error().Message();

  // A cancelled call still says so.
  auto [cctx, cancel] = WithCancel(ctx);
  // Cancelled before the call starts, so the outcome does not depend on timing.
  cancel();
  auto cancelled = GetAccessToken(cctx, "corp1", kSecret);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(Canceled())) << cancelled.error().Message();
}

TEST_F(WeComAPI, DownloadsDecryptLimitAndQuoteTheirFailures) {
  const std::string key = testKey();
  const std::string b64 = base64::StdEncode(key);
  const std::string picture = pattern(100000);
  // The stored name decodes to "photos/cat 1.jpg", of which "cat 1.jpg" is kept.
  api.AddMedia("enc", fake::WeComEncrypt(key, picture), "attachment; filename=\"photos%2Fcat%201.jpg\"");
  api.AddMedia("plain", "just bytes");
  api.AddMedia("odd", std::string(20, 'x'));
  // This and the next entry sit on both sides of the limit: 52428800 bytes pass, 52428801 are
  // refused.
  api.AddMedia("limit", pattern(kMaxMediaBytes), "attachment; filename*=UTF-8''%E5%A4%A7.bin");
  api.AddMedia("over", pattern(kMaxMediaBytes + 1));
  // 3 << 30 is 3221225472, more than a signed 32-bit length can hold, hence the uint64_t. Only the
  // length is announced.
  api.AddMediaAnnounced("huge", uint64_t{3} << 30);
  // Longer than kErrorBodyBytes, so the error must quote the first 512 bytes and drop the other
  // 1488.
  std::string longBody = pattern(2000);
  api.AddMediaStatus("missing", 404, longBody);

  struct Case {
    const char* name;
    MediaRef ref;
    std::string want;  // the data, or the error
    std::string fileName;
    bool ok;
  };
  // Only an empty key skips the decryption. A key of blanks counts as given and fails as one of 0
  // bytes, so encrypted data is not handed on as if it were plain.
  const Case cases[] = {
      {"encrypted", {api.MediaURL("enc"), b64}, picture, "cat 1.jpg", true},
      {"no key", {api.MediaURL("plain"), ""}, "just bytes", "", true},
      {"key of blanks", {api.MediaURL("plain"), "  "}, "aeskey 应是 32 字节，实际 0 字节", "", false},
      {"bad ciphertext", {api.MediaURL("odd"), b64}, "密文长度 20 不是 16 的倍数", "", false},
      {"exactly 50 MiB", {api.MediaURL("limit"), ""}, pattern(kMaxMediaBytes), "大.bin", true},
      {"one byte more", {api.MediaURL("over"), ""}, "文件超过 50 MB", "", false},
      {"3 GB announced", {api.MediaURL("huge"), ""}, "文件超过 50 MB", "", false},
      {"404", {api.MediaURL("missing"), ""}, "下载失败 HTTP 404：" + longBody.substr(0, 512), "", false},
  };
  for (const Case& c : cases) {
    auto got = DownloadMedia(ctx, c.ref);
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << got.error().Message().substr(0, 200);
    if (c.ok) {
      // Compared as a bool, with only the size printed, because the data can be 50 MiB.
      EXPECT_TRUE(got->data == c.want) << c.name << ": " << got->data.size() << " bytes";
      EXPECT_EQ(got->fileName, c.fileName) << c.name;
    } else {
      EXPECT_TRUE(got.error().Message() == c.want) << c.name << ": " << got.error().Message().substr(0, 200);
    }
  }
  // Refused from its announced length, not after the limit's worth of it:
  // what was written is at most what the sockets buffer.
  EXPECT_LT(api.Served("huge"), uint64_t{16} << 20);
  EXPECT_LT(api.Served("over"), uint64_t{16} << 20);
  for (const auto& call : api.Calls()) {
    for (const auto& [name, value] : call.headers) {
      EXPECT_NE(name, "Authorization") << call.path;
      EXPECT_NE(name, "Cookie") << call.path;
    }
  }
}

TEST_F(WeComAPI, RedirectsAreNotFollowed) {
  api.AddMedia("target", "secret bytes of the local network");
  // The first target is the fake itself, which the allowance makes reachable. Following the
  // redirect would therefore succeed and show up in the calls checked at the end.
  for (std::string to : {api.MediaURL("target"), std::string("http://10.0.0.1/x"),
                         std::string("http://169.254.169.254/latest/meta-data/")}) {
    api.AddRedirect("hop", to);
    auto got = DownloadMedia(ctx, {api.MediaURL("hop"), ""});
    ASSERT_FALSE(got.ok()) << to;
    // The redirect is reported like any other refused status; its body is empty, so nothing
    // follows the colon.
    EXPECT_EQ(got.error().Message(), "下载失败 HTTP 302：") << to;
  }
  EXPECT_TRUE(api.Calls("media/target").empty());
}

TEST_F(WeComAPI, WithoutTheTestAllowanceOnlyPublicAddressesAndHttpsAreReached) {
  api.AddMedia("target", "bytes of the local network");
  http::SetAllowLoopbackForTesting(false);
  // The fake is listening at the first address, so only the address check can stop that download.
  // The others are private, link-local and IPv6 loopback addresses.
  for (std::string to : {api.MediaURL("target"), std::string("http://10.0.0.1/x"),
                         std::string("http://169.254.169.254/latest/meta-data/"), std::string("http://[::1]:9/x"),
                         std::string("http://192.168.1.1/x")}) {
    auto got = DownloadMedia(ctx, {to, ""});
    ASSERT_FALSE(got.ok()) << to;
    EXPECT_TRUE(got.error().Is(http::NotPublicAddress())) << to << ": " << got.error().Message();
    EXPECT_EQ(got.error().Message().rfind("下载失败：", 0), 0u) << got.error().Message();
  }
  // The token-bearing calls refuse a plain http base before they connect.
  const std::string refused = "wecom server API: the base address must be https";
  EXPECT_EQ(GetAccessToken(ctx, "corp1", kSecret).error().Message(), refused);
  EXPECT_EQ(UploadTempMedia(ctx, kToken, "image", "a.png", "x").error().Message(), refused);
  SetMediaOptions({"http://api.example:80"});
  EXPECT_EQ(GetAccessToken(ctx, "corp1", kSecret).error().Message(), refused);
  http::SetAllowLoopbackForTesting(true);
  EXPECT_EQ(GetAccessToken(ctx, "corp1", kSecret).error().Message(), refused);
  // Covers the downloads above as well: none of the refused calls got as far as a request.
  EXPECT_TRUE(api.Calls().empty());
}

}  // namespace
}  // namespace norvel::wecomaibot

/*
 * Encrypts and decrypts stored credentials and obtains the master key for doing so. Load takes the
 * key from the environment or the key file, or creates it, and hands the 32 raw bytes to New,
 * which copies them into a Cipher. Seal and Open then depend only on that key and their argument.
 * Open reads back exactly the byte layout that Seal writes, so the two must change together.
 */
#include "secrets/secrets.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "base/base64.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "i18n/i18n.h"

namespace norvel::secrets {

namespace {

// Twelve bytes is OpenSSL's default nonce length for GCM, which is why Seal and Open never set a
// length. Another size would need an extra control call in both.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;

// Serves both as the text of Unreadable() and as the lookup key for its translation.
constexpr std::string_view kUnreadableKey = "凭据解不开：主密钥变了，或者库里的值被改过";

// Releases the context on every way out of Seal and Open, including the early returns.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Takes the oldest entry off the calling thread's error queue; 0 means the queue was empty.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 32 bytes from 64 hex digits, else nothing.
bool decodeKey(std::string_view hex, std::string* out) {
  // The length check comes first because the loop reads up to index 63 without looking at the size
  // again.
  if (hex.size() != kKeySize * 2) return false;
  out->assign(kKeySize, '\0');
  for (size_t i = 0; i < kKeySize; i++) {
    // Two digits make one byte: "4f" gives 4 and 15, and 4 << 4 | 15 is 79. After a bad digit *out
    // is partly filled, so callers may use it only when the result is true.
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// The message follows the current locale, while the cause stays the one shared error, so
// Is(Unreadable()) works in any language.
Error unreadable() { return Error::WithCause(i18n::D(kUnreadableKey), Unreadable()); }

Error writeAll(int fd, std::string_view data) {
  // write may accept only part of the data. If 40 of 65 bytes are taken, the next round starts at
  // byte 40; an interrupted call is simply repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(fs::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Writes the key file so that a crash leaves either no key file or the whole
// one: a fresh temporary file (exclusive create), flushed, then renamed, and
// the rename flushed with its directory.
Error writeKeyFile(const std::string& dir, const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; attempt++) {
    // Exclusive create guarantees a new file with mode 0600, so neither the contents nor the wider
    // permissions of a leftover file are carried over. If the name is still taken on the second
    // attempt, the error is returned.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && attempt == 0) {
      // Left behind by an interrupted earlier attempt: it never became the key.
      ::unlink(tmp.c_str());
      continue;
    }
    if (fd < 0) return fs::SysError("open", tmp, errno);
  }
  Error err = writeAll(fd, content);
  if (err) err = Error::New("write " + tmp + ": " + err.Message());
  // The data must reach the disk before the rename, or a crash could leave the final name pointing
  // at an incomplete file. The first error is kept, and later steps except close are skipped.
  if (!err && ::fsync(fd) != 0) err = fs::SysError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = fs::SysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Error::New("rename " + tmp + " " + path + ": " + fs::ErrnoText(errno));
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fs::SysError("open", dir, errno);
  // A failure here is reported although the key file already has its final name; the next Load
  // will read that file.
  if (::fsync(dfd) != 0) err = fs::SysError("sync", dir, errno);
  ::close(dfd);
  return err;
}

// Reads a small file whole; errno-style failure in *sysErr.
bool readFile(const std::string& path, std::string* out, int* sysErr) {
  // Opening a directory for reading succeeds on Linux and fails only at read, so both places must
  // report errno. *sysErr is set only on failure.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *sysErr = errno;
    return false;
  }
  out->clear();
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *sysErr = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

const Error& Unreadable() {
  // Built once, on first use, and safely even if several threads arrive together.
  static const Error e = Error::New(std::string(kUnreadableKey));
  return e;
}

// Each copy of a Cipher wipes its own key. OPENSSL_cleanse is used because a plain memset just
// before the memory dies may be optimized away.
Cipher::~Cipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<Cipher> New(std::string_view key) {
  // Counts raw bytes, not hex digits. The check also protects the copy below, which trusts the
  // length to fit the array.
  if (key.size() != kKeySize) {
    return i18n::E("主密钥必须是 32 字节，给了 {size}", {"size", key.size()});
  }
  Cipher c;
  std::copy(key.begin(), key.end(), c.key_.begin());
  return c;
}

std::string Cipher::Seal(std::string_view plain) const {
  // Sealing an already sealed value therefore changes nothing, and callers may seal twice.
  if (plain.empty() || str::HasPrefix(plain, kPrefix)) return std::string(plain);
  // For the 9 bytes of "sk-secret" the buffer has 37: nonce at 0 to 11, ciphertext at 12 to 20,
  // tag at 21 to 36.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  try {
    // The nonce must be new for every call. Repeating one under the same key breaks both the
    // secrecy and the tamper check of GCM, so there is no fallback.
    out.replace(0, kNonceSize, ids::RandomBytes(kNonceSize));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "secrets: 随机源不可用：%s\n", e.what());
    std::abort();
  }
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  // The order is fixed: the tag exists only after the final step. GCM adds no padding, so the
  // ciphertext is as long as the plain text and the tag starts right behind it.
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes + kNonceSize, &n,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                bytes + kNonceSize + plain.size()) == 1;
  if (!ok) {
    // Only an allocation failure gets here; there is no error result.
    std::fprintf(stderr, "secrets: AES-GCM failed: %s\n", opensslError().c_str());
    std::abort();
  }
  return std::string(kPrefix) + base64::StdEncode(out);
}

Result<std::string> Cipher::Open(std::string_view stored) const {
  if (stored.size() < kPrefix.size() || !str::HasPrefix(stored, kPrefix)) {
    return std::string(stored);
  }
  std::optional<std::string> raw = base64::StdDecode(stored.substr(kPrefix.size()));
  // Nonce and tag alone need 28 bytes. With fewer, the unsigned subtraction for ctLen would wrap
  // around to a huge length.
  if (!raw || raw->size() < kNonceSize + kTagSize) return unreadable();
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  size_t ctLen = raw->size() - kNonceSize - kTagSize;
  std::string plain(ctLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  // The tag has to be set before the final step, which compares it. Until that step succeeds, the
  // bytes in plain are unverified and must not leave this function.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &n, bytes + kNonceSize, static_cast<int>(ctLen)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<unsigned char*>(bytes + kNonceSize + ctLen)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + n, &fin) == 1;
  if (!ok) {
    // Wipes what was decrypted before the tag check failed. Clearing the queue keeps this expected
    // failure from showing up as the cause of a later OpenSSL error.
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return unreadable();
  }
  return plain;
}

Result<Cipher> Load(std::string_view dir) {
  // From here on the key is no longer readable from outside through the
  // environment the process started with; getenv still answers.
  proc::HideInitialSecrets();
  const char* env = std::getenv(std::string(kEnvKey).c_str());
  std::string_view envKey = str::TrimSpace(env ? env : "");
  std::string key;
  // A blank variable counts as unset. One with a wrong value is an error rather than a reason to
  // try the file, since another key could not open values sealed under the intended one.
  if (!envKey.empty()) {
    if (!decodeKey(envKey, &key)) {
      return i18n::E("{env} 必须是 64 位十六进制（32 字节）", {"env", kEnvKey});
    }
    return New(key);
  }

  const std::string dirPath(dir);
  const std::string path = path::Join(dirPath, std::string(kKeyFile));
  std::string content;
  int sysErr = 0;
  if (readFile(path, &content, &sysErr)) {
    if (!decodeKey(str::TrimSpace(content), &key)) {
      return i18n::E("密钥文件 {path} 内容不对（应为 64 位十六进制）", {"path", path});
    }
    return New(key);
  }
  // Only a missing file allows a new key. After another failure, such as denied permission, a key
  // may well exist, and replacing it would make the values sealed under it unreadable.
  if (sysErr != ENOENT) {
    return i18n::E("读取密钥文件失败：{error}", {"error", fs::SysError("open", path, sysErr)});
  }

  // Straight from the system's source: the first RAND_bytes of a process
  // sets up OpenSSL's generators, which costs a fresh start milliseconds.
  try {
    key = ids::RandomBytes(kKeySize);
  } catch (const std::exception& e) {
    return i18n::E("生成主密钥失败：{error}", {"error", e.what()});
  }
  if (Error e = fs::MkdirAll(dirPath, 0755)) {
    return i18n::E("创建密钥目录失败：{error}", {"error", e});
  }
  // Opening an empty path fails, so an empty directory becomes "." for the flush. The content is
  // 64 digits and a newline.
  if (Error e = writeKeyFile(dirPath.empty() ? "." : dirPath, path, ids::Hex(key) + "\n")) {
    return i18n::E("写密钥文件失败：{error}", {"error", e});
  }
  // Reached only once the new key is on disk, so nothing gets sealed under a key that a restart
  // would lose.
  return New(key);
}

}  // namespace norvel::secrets

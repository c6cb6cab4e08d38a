/*
 * Builds identifiers from the clock, a counter, the system's random source and hashes. Two atomics
 * are the shared state: the last nanosecond value handed out and the last sequence number, which
 * keep ids distinct between threads without a lock. Both digests and UUIDs end as text through
 * Hex, and the two UUID makers differ in where their sixteen bytes come from and in the version
 * they stamp.
 */
#include "base/ids.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "base/time.h"

namespace norvel::ids {

namespace {
std::atomic<int64_t> gLastNanos{0};
std::atomic<uint64_t> gSeq{0};
}  // namespace

int64_t UniqueNanos() {
  int64_t now = timeutil::UnixNanos();
  int64_t last = gLastNanos.load(std::memory_order_relaxed);
  for (;;) {
    // When the clock has not passed the last value, the result is one above it: last 100 and now
    // 100 give 101. A failed exchange reloads last, so the next round starts from the current
    // value.
    int64_t next = now > last ? now : last + 1;
    if (gLastNanos.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

std::string WithNanos(std::string_view prefix) {
  return std::string(prefix) + std::to_string(UniqueNanos());
}

std::string NewID(std::string_view prefix) {
  uint64_t seq = gSeq.fetch_add(1) + 1;
  return std::string(prefix) + "_" + std::to_string(timeutil::UnixMillis()) + "_" + std::to_string(seq);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may store fewer bytes than asked for, so got marks how far out is filled and the
    // loop asks for the rest.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("secure random source unavailable");
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(d), n));
}

namespace {
std::string formatUUID(const unsigned char* b) {
  std::string h = Hex(std::string_view(reinterpret_cast<const char*>(b), 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12);
}

bool parseUUID(std::string_view s, unsigned char* out) {
  int k = 0;
  int hi = -1;
  for (char c : s) {
    if (c == '-') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    // hi holds the first digit of a pair, or -1 between pairs: '4' then 'f' stores 4 * 16 + 15 =
    // 79.
    if (hi < 0) {
      hi = v;
    } else {
      if (k >= 16) return false;
      out[k++] = static_cast<unsigned char>(hi << 4 | v);
      hi = -1;
    }
  }
  return k == 16 && hi < 0;
}
}  // namespace

std::string RandomUUID() {
  std::string r = RandomBytes(16);
  unsigned char b[16];
  for (int i = 0; i < 16; i++) b[i] = static_cast<unsigned char>(r[i]);
  // The top four bits of byte 6 become the version, the top two of byte 8 the variant: 0xab turns
  // into 0x4b, 0xff into 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return formatUUID(b);
}

std::string NameUUID(std::string_view ns, std::string_view name) {
  unsigned char nsb[16] = {0};
  parseUUID(ns, nsb);
  std::string buf(reinterpret_cast<const char*>(nsb), 16);
  buf.append(name);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_Digest(buf.data(), buf.size(), d, &dlen, EVP_sha1(), nullptr);
  d[6] = (d[6] & 0x0f) | 0x50;
  d[8] = (d[8] & 0x3f) | 0x80;
  // SHA-1 yields 20 bytes, of which formatUUID reads the first 16.
  return formatUUID(d);
}

}  // namespace norvel::ids

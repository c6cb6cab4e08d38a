#include "base/base64.h"

#include <cstdint>

namespace norvel::base64 {

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  const size_t n = in.size();
  while (i + 3 <= n) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
    i += 3;
  }
  size_t rest = n - i;
  if (rest == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

struct Table {
  int8_t std[256];
  int8_t url[256];
  Table() {
    for (int i = 0; i < 256; i++) std[i] = url[i] = -1;
    for (int i = 0; i < 64; i++) {
      std[static_cast<unsigned char>(kStd[i])] = static_cast<int8_t>(i);
      url[static_cast<unsigned char>(kURL[i])] = static_cast<int8_t>(i);
    }
  }
};
const Table kTable;

std::optional<std::string> decode(std::string_view in, const int8_t* tab, bool pad) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  size_t n = clean.size();
  size_t padCount = 0;
  if (pad) {
    if (n % 4 != 0) return std::nullopt;
    while (padCount < 2 && n > 0 && clean[n - 1] == '=') {
      n--;
      padCount++;
    }
  } else {
    if (n % 4 == 1) return std::nullopt;
  }
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    int8_t v = tab[static_cast<unsigned char>(clean[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (pad && (n % 4 == 1)) return std::nullopt;
  return out;
}

}  // namespace

std::string StdEncode(std::string_view d) { return encode(d, kStd, true); }
std::string RawStdEncode(std::string_view d) { return encode(d, kStd, false); }
std::string URLEncode(std::string_view d) { return encode(d, kURL, true); }
std::string RawURLEncode(std::string_view d) { return encode(d, kURL, false); }
std::optional<std::string> StdDecode(std::string_view t) { return decode(t, kTable.std, true); }
std::optional<std::string> RawStdDecode(std::string_view t) { return decode(t, kTable.std, false); }
std::optional<std::string> URLDecode(std::string_view t) { return decode(t, kTable.url, true); }
std::optional<std::string> RawURLDecode(std::string_view t) { return decode(t, kTable.url, false); }

namespace {

std::string symbol(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7F) return std::string("'") + c + "'";
  const char* hex = "0123456789abcdef";
  return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
}

Error badSymbol(const char* what, char c, size_t at) {
  return Error::New(std::string(what) + " " + symbol(c) + " at offset " + std::to_string(at));
}

}  // namespace

Result<std::string> StrictStdDecode(std::string_view in) {
  const int8_t* tab = kTable.std;
  size_t n = in.size();
  // Where the padding starts: "=" only at the end, at most two of them.
  size_t data = n;
  while (data > 0 && in[data - 1] == '=') data--;
  for (size_t i = 0; i < data; i++) {
    if (tab[static_cast<unsigned char>(in[i])] < 0) {
      if (in[i] == '=') return Error::New("invalid Base64 padding");
      return badSymbol("invalid Base64 character", in[i], i);
    }
  }
  size_t pad = n - data;
  if (data % 4 == 1) return Error::New("invalid Base64 length");
  if (pad > 2 || n % 4 != 0 || (data % 4 == 0 && pad != 0)) {
    return Error::New("invalid Base64 padding");
  }
  // Bits of the last character that carry no byte must be zero.
  if (data % 4 != 0) {
    int8_t last = tab[static_cast<unsigned char>(in[data - 1])];
    int unused = data % 4 == 2 ? 0x0F : 0x03;
    if ((last & unused) != 0) return badSymbol("invalid last Base64 character", in[data - 1], data - 1);
  }
  std::string out;
  out.reserve(data * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data; i++) {
    acc = (acc << 6) | static_cast<uint32_t>(tab[static_cast<unsigned char>(in[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace norvel::base64

/*
 * Converts between bytes and Base64 text in the standard and URL alphabets, with or without
 * padding. The public encoders and decoders are thin choices of alphabet and padding over encode
 * and decode, and decoding looks symbols up in a table built from the same alphabets.
 * StrictStdDecode shares only the symbol decoder: it does its own padding checks, refuses line
 * breaks and stray trailing bits, and says what is wrong and where.
 */
#include "base/base64.h"

#include <cstdint>
#include <cstring>

namespace norvel::base64 {

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alpha, bool pad) {
  // Read as unsigned, since a sign-extended byte of 0x80 or more would spill into its neighbours'
  // bits.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  const size_t rest = n % 3;
  // The exact length is set up front because the code below writes through a raw pointer. For n =
  // 4 it is 4 + 4 = 8 with padding and 4 + 2 = 6 without.
  std::string out((n / 3) * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    o[0] = alpha[(v >> 18) & 63];
    o[1] = alpha[(v >> 12) & 63];
    o[2] = alpha[(v >> 6) & 63];
    o[3] = alpha[v & 63];
    o += 4;
  }
  if (rest == 1) {
    // One byte fills two symbols, with four zero bits at the end: "M" is 0x4D, giving 19 and 16,
    // so "TQ" or "TQ==".
    uint32_t v = uint32_t(p[i]) << 16;
    *o++ = alpha[(v >> 18) & 63];
    *o++ = alpha[(v >> 12) & 63];
    if (pad) {
      *o++ = '=';
      *o++ = '=';
    }
  } else if (rest == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    *o++ = alpha[(v >> 18) & 63];
    *o++ = alpha[(v >> 12) & 63];
    *o++ = alpha[(v >> 6) & 63];
    if (pad) *o++ = '=';
  }
  return out;
}

// Maps each byte to its value 0 to 63, or -1 outside the alphabet. "=" is in neither alphabet, so
// padding in the middle of the data fails as a bad symbol.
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

// Decodes n symbols without padding or line breaks: four symbols make three
// bytes, a final two or three make one or two (a final single symbol makes
// none). False when a symbol is outside the alphabet.
bool decodeSymbols(const char* in, size_t n, const int8_t* tab, std::string* out) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(in);
  size_t rest = n % 4;
  out->resize((n / 4) * 3 + (rest >= 2 ? rest - 1 : 0));
  char* o = out->data();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    int32_t a = tab[s[i]], b = tab[s[i + 1]], c = tab[s[i + 2]], d = tab[s[i + 3]];
    // Only -1 has the sign bit set, so the OR is negative exactly when at least one symbol is
    // invalid.
    if ((a | b | c | d) < 0) return false;
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  uint32_t acc = 0;
  for (size_t k = i; k < n; k++) {
    int8_t v = tab[s[k]];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
  }
  // Two symbols hold 12 bits and three hold 18, so the lowest 4 or 2 are dropped unchecked. "TQ"
  // gives 1232 >> 4 = 77, "M", and "TR" gives 1233 >> 4, the same byte.
  if (rest == 2) {
    *o = static_cast<char>(acc >> 4);
  } else if (rest == 3) {
    o[0] = static_cast<char>(acc >> 10);
    o[1] = static_cast<char>(acc >> 2);
  }
  return true;
}

std::optional<std::string> decode(std::string_view in, const int8_t* tab, bool pad) {
  // Declared at function level because in may be pointed at it and is read until the end.
  std::string clean;
  if (std::memchr(in.data(), '\n', in.size()) || std::memchr(in.data(), '\r', in.size())) {
    clean.reserve(in.size());
    for (char c : in) {
      if (c != '\r' && c != '\n') clean.push_back(c);
    }
    in = clean;
  }
  size_t n = in.size();
  size_t padCount = 0;
  if (pad) {
    if (n % 4 != 0) return std::nullopt;
    // Strips at most two; a third "=" stays in the data and fails the symbol lookup.
    while (padCount < 2 && n > 0 && in[n - 1] == '=') {
      n--;
      padCount++;
    }
  } else {
    // A single leftover symbol holds six bits, too few for a byte.
    if (n % 4 == 1) return std::nullopt;
  }
  if (pad && (n % 4 == 1)) return std::nullopt;
  std::string out;
  if (!decodeSymbols(in.data(), n, tab, &out)) return std::nullopt;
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

// Quotes printable characters; spaces, control characters and bytes from 0x7F up are shown in hex,
// so a newline reads "byte 0x0a".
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
  std::string out;
  // Decoding fails only if some symbol maps to -1, so this scan always finds one and returns. An
  // "=" found here has data after it, as in "TQ=a".
  if (!decodeSymbols(in.data(), data, tab, &out)) {
    for (size_t i = 0; i < data; i++) {
      if (tab[static_cast<unsigned char>(in[i])] < 0) {
        if (in[i] == '=') return Error::New("invalid Base64 padding");
        return badSymbol("invalid Base64 character", in[i], i);
      }
    }
  }
  size_t pad = n - data;
  // Tested before the padding, so "T===" is reported as a bad length.
  if (data % 4 == 1) return Error::New("invalid Base64 length");
  if (pad > 2 || n % 4 != 0 || (data % 4 == 0 && pad != 0)) {
    return Error::New("invalid Base64 padding");
  }
  // Bits of the last character that carry no byte must be zero.
  if (data % 4 != 0) {
    int8_t last = tab[static_cast<unsigned char>(in[data - 1])];
    // Two symbols leave 12 - 8 = 4 spare bits and three leave 18 - 16 = 2. "TR==" is refused
    // because 17 & 0x0F is 1, while StdDecode accepts it as "M".
    int unused = data % 4 == 2 ? 0x0F : 0x03;
    if ((last & unused) != 0) return badSymbol("invalid last Base64 character", in[data - 1], data - 1);
  }
  return out;
}

}  // namespace norvel::base64

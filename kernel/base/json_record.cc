/*
 * Out-of-line parts of the record codec: the seeded text hash behind Hash, and the error text
 * Decode returns on a type mismatch.
 */
#include "base/json_record.h"

#include <random>

namespace norvel::json::detail {

// Drawn once per process, so every Hasher starts alike and hashes compare only within one run;
// don't store them.
uint64_t Hasher::hashSeed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

namespace {

// memcpy allows any alignment.
inline uint64_t word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline uint64_t step(uint64_t x, uint64_t w) {
  x = (x ^ w) * 0x9E3779B97F4A7C15ULL;
  return (x << 31) | (x >> 33);
}

}  // namespace

// Eight bytes a step; a long text in four lanes at once.
void Hasher::text(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  // The length goes in first: "a" and "a\0" both pack to 0x61 below and would otherwise collide.
  mix(n);
  if (n >= 64) {
    uint64_t a = h, b = h ^ 0x243F6A8885A308D3ULL, c = h ^ 0x13198A2E03707344ULL,
             d = h ^ 0xA4093822299F31D0ULL;
    for (; n >= 32; n -= 32, p += 32) {
      a = step(a, word(p));
      b = step(b, word(p + 8));
      c = step(c, word(p + 16));
      d = step(d, word(p + 24));
    }
    mix(a);
    mix(b);
    mix(c);
    mix(d);
  }
  // 13 bytes: this takes bytes 0-7, the tail read bytes 5-12.
  for (; n >= 8; n -= 8, p += 8) mix(word(p));
  if (n == 0) return;
  // The last eight bytes, some seen already, or the few there are.
  if (s.size() >= 8) return mix(word(s.data() + s.size() - 8));
  uint64_t w = 0;
  for (size_t i = 0; i < n; i++) w |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  mix(w);
}

// A number 1.5 with no field, wanting "integer", gives "json: cannot unmarshal number 1.5 of type
// integer".
Error typeError(ValueRef v, std::string_view field, const char* want) {
  std::string msg = "json: cannot unmarshal ";
  msg += TypeName(v.type());
  if (v.IsNumber()) {
    msg += " ";
    msg += std::string(v.raw().substr(0, 32));
  }
  if (!field.empty()) {
    msg += " into field ";
    msg += field;
  }
  msg += " of type ";
  msg += want;
  return Error::New(std::move(msg));
}

}  // namespace norvel::json::detail

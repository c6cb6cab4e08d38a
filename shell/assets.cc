/*
 * Finds an embedded asset by its path and unpacks Brotli data into a string.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace norvel::shell {

// Binary search, so the assets must be sorted by path in byte order; the result points into the
// descriptor.
const Asset* FindAsset(const AssetDescriptor& d, std::string_view path) {
  auto it = std::lower_bound(d.assets.begin(), d.assets.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first path not less than the wanted one, which may be a different path.
  if (it == d.assets.end() || it->path != path) return nullptr;
  return &*it;
}

bool Decompress(std::string_view brotli, std::string* out) {
  out->clear();
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return false;
  size_t availIn = brotli.size();
  const uint8_t* in = reinterpret_cast<const uint8_t*>(brotli.data());
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buf[64 * 1024];
  // Each pass drains up to 64 KiB; truncated input ends the loop as needing more input and counts
  // as failure.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t availOut = sizeof buf;
    uint8_t* next = buf;
    r = BrotliDecoderDecompressStream(s, &availIn, &in, &availOut, &next, nullptr);
    out->append(reinterpret_cast<char*>(buf), sizeof buf - availOut);
  }
  BrotliDecoderDestroyInstance(s);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace norvel::shell

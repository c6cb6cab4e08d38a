// Decrypting the largest media a WeCom message may carry (50 MiB), the
// ciphertext made once by python3-cryptography. Aim: under 150 ms.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/base64.h"
#include "testing/fake_wecom_api.h"
#include "wecomaibot/media.h"

namespace {

struct Media {
  std::string cipher;
  std::string key;
  size_t plainSize = norvel::wecomaibot::kMaxMediaBytes - 32;
};

const Media& media() {
  static const Media m = [] {
    Media m;
    std::string key(32, '\0');
    for (int i = 0; i < 32; i++) key[i] = static_cast<char>(i * 37 + 11);
    std::string plain(m.plainSize, '\0');
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i * 131 + (i >> 12));
    m.cipher = norvel::fake::WeComEncrypt(key, plain);
    m.key = norvel::base64::StdEncode(key);
    return m;
  }();
  return m;
}

// The copying form: a fresh 50 MiB buffer per call, as a caller holding
// only a view gets.
void BM_DecryptMedia50MiB(benchmark::State& state) {
  const Media& m = media();
  if (m.cipher.empty()) return state.SkipWithError("python3-cryptography failed");
  for (auto _ : state) {
    auto out = norvel::wecomaibot::DecryptMedia(m.cipher, m.key);
    if (!out.ok() || out->size() != m.plainSize) return state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.cipher.size()));
}
BENCHMARK(BM_DecryptMedia50MiB)->Unit(benchmark::kMillisecond)->MinTime(2);

// What a download does: decryption in the buffer the body was read into.
void BM_DecryptMediaInPlace50MiB(benchmark::State& state) {
  const Media& m = media();
  if (m.cipher.empty()) return state.SkipWithError("python3-cryptography failed");
  std::string buf = m.cipher;
  for (auto _ : state) {
    state.PauseTiming();
    buf.resize(m.cipher.size());
    std::memcpy(buf.data(), m.cipher.data(), m.cipher.size());
    state.ResumeTiming();
    if (norvel::Error e = norvel::wecomaibot::DecryptMediaInPlace(buf, m.key)) {
      return state.SkipWithError(e.Message().c_str());
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.cipher.size()));
}
BENCHMARK(BM_DecryptMediaInPlace50MiB)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();

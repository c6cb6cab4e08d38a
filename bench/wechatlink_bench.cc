// Decrypting the largest media a WeChat message may carry (50 MiB of
// ciphertext), made once by python3-cryptography. Aim: under 150 ms.
// The copying form pays for a fresh 50 MiB buffer; a download decrypts in
// place.
#include <benchmark/benchmark.h>

#include <string>

#include "base/http.h"
#include "testing/fake_wechat_relay.h"
#include "wechatlink/client.h"

namespace {

struct Media {
  std::string cipher;
  std::string key = "0123456789abcdef";
  size_t plainSize = (50u << 20) - 16;  // padded to exactly 50 MiB
};

const Media& media() {
  static const Media m = [] {
    Media m;
    std::string plain(m.plainSize, '\0');
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i * 131 + (i >> 12));
    m.cipher = norvel::fake::WeChatEncrypt(m.key, plain);
    return m;
  }();
  return m;
}

void BM_DecryptAESECB50MiB(benchmark::State& state) {
  const Media& m = media();
  if (m.cipher.size() != (50u << 20)) return state.SkipWithError("python3-cryptography failed");
  for (auto _ : state) {
    auto out = norvel::wechatlink::decryptAESECB(m.cipher, m.key);
    if (!out.ok() || out->size() != m.plainSize) return state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.cipher.size()));
}
BENCHMARK(BM_DecryptAESECB50MiB)->Unit(benchmark::kMillisecond)->MinTime(2);

// What a download does: decryption in the buffer the body was read into
// (no fresh 50 MiB of pages to fault in).
void BM_DecryptAESECBInPlace50MiB(benchmark::State& state) {
  const Media& m = media();
  if (m.cipher.size() != (50u << 20)) return state.SkipWithError("python3-cryptography failed");
  std::string buf = m.cipher;
  for (auto _ : state) {
    state.PauseTiming();
    buf.assign(m.cipher);
    state.ResumeTiming();
    if (norvel::Error e = norvel::wechatlink::decryptAESECBInPlace(buf, m.key)) {
      return state.SkipWithError(e.Message().c_str());
    }
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.cipher.size()));
}
BENCHMARK(BM_DecryptAESECBInPlace50MiB)->Unit(benchmark::kMillisecond)->MinTime(2);

// The largest media fetched from the fake CDN over loopback (Content-Length
// declared): the read buffer is sized once instead of growing.
void BM_FetchFromCDN50MiB(benchmark::State& state) {
  const Media& m = media();
  if (m.cipher.size() != (50u << 20)) return state.SkipWithError("python3-cryptography failed");
  norvel::fake::WeChatRelay relay;
  relay.Start();
  relay.AddRaw("big", m.cipher);
  norvel::http::SetAllowLoopbackForTesting(true);
  const norvel::wechatlink::ImageSource src{relay.RawURL("big"), std::nullopt, ""};
  for (auto _ : state) {
    auto got = norvel::wechatlink::DownloadImage(norvel::Context::Background(), src, {});
    if (!got.ok() || got->size() != m.cipher.size()) return state.SkipWithError("download failed");
    benchmark::DoNotOptimize(got);
  }
  norvel::http::SetAllowLoopbackForTesting(false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.cipher.size()));
}
BENCHMARK(BM_FetchFromCDN50MiB)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();

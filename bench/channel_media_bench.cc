// Shrinking a camera-sized picture that came with a channel message: read
// the header, decode, box-average to 1568 pixels and re-encode as JPEG.
#include <benchmark/benchmark.h>

#include <random>

#include "server/channel_media.h"
#include "tools/image.h"

namespace {

std::string cameraJPEG() {
  norvel::tools::Image img;
  img.width = 4000;
  img.height = 3000;
  img.pix.resize(static_cast<size_t>(img.width) * img.height * 4);
  std::mt19937 rng(3);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    size_t x = (i / 4) % 4000, y = (i / 4) / 4000;
    img.pix[i] = static_cast<uint8_t>(x / 16 + rng() % 24);
    img.pix[i + 1] = static_cast<uint8_t>(y / 12 + rng() % 24);
    img.pix[i + 2] = static_cast<uint8_t>((x + y) / 28);
    img.pix[i + 3] = 255;
  }
  return norvel::tools::encodeJPEG(img, 90).value();
}

void BM_ShrinkImage4000x3000(benchmark::State& state) {
  const std::string jpeg = cameraJPEG();
  for (auto _ : state) {
    auto out = norvel::server::shrinkImage(jpeg);
    benchmark::DoNotOptimize(out);
  }
  state.counters["input_kb"] = static_cast<double>(jpeg.size()) / 1024;
}
BENCHMARK(BM_ShrinkImage4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2);

// The decode alone, for the share of the total it takes.
void BM_DecodeOnly4000x3000(benchmark::State& state) {
  const std::string jpeg = cameraJPEG();
  for (auto _ : state) {
    std::string format;
    auto img = norvel::tools::decodeImage(jpeg, &format);
    benchmark::DoNotOptimize(img);
  }
}
BENCHMARK(BM_DecodeOnly4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();

// What attached audio costs each model request: the request's copy of a
// history with three 8 MiB clips (read, checked against their digests,
// carried) against only reading the three files. Reports the ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "agent/test_support.h"
#include "base/fs.h"
#include "base/ids.h"

namespace norvel::agent {
namespace {

// Builds the bytes by shifting, lowest first, so the result is little-endian on any host: 48000
// (0xBB80) becomes 80 BB 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

void BM_AudioMessagesAgainstReading(benchmark::State& st) {
  AgentHarness h;
  auto p = h.Params();
  p.EnabledBuiltins = {"read_file"};
  p.Model.Capabilities.AudioInput = "supported";
  auto s = h.Open(p);
  const size_t kClip = 8 << 20;
  std::vector<llm::Message> history = s->Messages();
  std::vector<std::string> paths;
  for (int i = 0; i < 3; i++) {
    // 8 MiB of WAV at a high byte rate: 20 s each, within the budget.
    std::string data(kClip - 44, static_cast<char>('a' + i));
    // The explicit length 4 keeps the zero bytes, which would otherwise end each literal early.
    std::string fmt = std::string("\x01\x00\x02\x00", 4) + le32(48000) + le32(192000) +
                      std::string("\x04\x00\x10\x00", 4);
    std::string chunks = "fmt " + le32(16) + fmt + "data" + le32(static_cast<uint32_t>(data.size())) + data;
    // The headers take 44 bytes (12 for RIFF and WAVE, 24 for the fmt chunk, 8 before the data),
    // so with kClip - 44 data bytes each file is exactly 8 MiB, the size both checks below count
    // on.
    std::string bytes = "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
    std::string path = h.workdir + "/clip" + std::to_string(i) + ".wav";
    std::filesystem::create_directories(h.workdir);
    std::ofstream(path, std::ios::binary) << bytes;
    paths.push_back(path);
    llm::Message m;
    m.Role = std::string(llm::kRoleUser);
    m.ID = ids::NewID("user");
    m.Content = "clip";
    // The digest covers the whole file, header included, and differs per clip because each is
    // filled with its own letter.
    m.Audio.push_back({ids::Sha256Hex(bytes), path, "wav", 43690, {}, ""});
    history.push_back(std::move(m));
  }
  SessionTestPeer::SetMessages(*s, history);
  protocol::ModelConfig model = s->Model();

  std::vector<double> copy, read;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto msgs = SessionTestPeer::AudioMessages(*s, model);
    auto t1 = std::chrono::steady_clock::now();
    // Counted after t1, so the check adds nothing to the copy's time. A request that left clips
    // out would look fast, so anything but 3 * 8388608 = 25165824 bytes is an error.
    size_t carried = 0;
    for (const auto& m : msgs) {
      for (const auto& a : m.Audio) carried += a.Data.size();
    }
    if (carried != 3 * kClip) st.SkipWithError("clips were not carried");
    benchmark::DoNotOptimize(msgs);
    // Frees the carried clips before t2, so that releasing them is not charged to the plain reads.
    msgs.clear();
    auto t2 = std::chrono::steady_clock::now();
    size_t total = 0;
    for (const auto& path : paths) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      std::string out;
      fs::ReadAll(fd, kClip, &out);
      ::close(fd);
      total += out.size();
      benchmark::DoNotOptimize(out);
    }
    auto t3 = std::chrono::steady_clock::now();
    if (total != 3 * kClip) st.SkipWithError("files were not read");
    copy.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    read.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  std::sort(copy.begin(), copy.end());
  std::sort(read.begin(), read.end());
  if (!copy.empty()) {
    // The medians, so a few slow rounds do not move the ratio; with 40 samples this is index 20,
    // the upper of the two middle ones.
    double c = copy[copy.size() / 2], r = read[read.size() / 2];
    st.counters["audioMessages_ms"] = c;
    st.counters["read_ms"] = r;
    st.counters["ratio"] = c / r;
  }
}

// The benchmark's own time spans both halves of each round, so the comparison is in the counters.
BENCHMARK(BM_AudioMessagesAgainstReading)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvel::agent

BENCHMARK_MAIN();

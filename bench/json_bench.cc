// JSON decode and encode of frames of 1 KiB, 1 MiB and 16 MiB, against
// nlohmann on the same input, and quoting texts of three kinds. The
// counters show bytes per second; the summary at the end prints our speed
// as a ratio of nlohmann's.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "base/json.h"
#include "base/json_record.h"
#include "protocol/frame.h"

namespace {

// A frame shaped like real traffic: a turn's items with text, numbers and
// nested records, padded to the size wanted.
std::string makeFrame(size_t size) {
  // The fixed seed makes the same frame in every run, so results can be compared between runs.
  std::mt19937 rng(1);
  std::string items;
  int i = 0;
  // The size is approximate: the loop stops within 200 bytes of the target, but the last item may
  // run past it. Throughput is therefore computed from the real length.
  while (items.size() + 200 < size) {
    if (!items.empty()) items += ",";
    items += "{\"id\":\"item_" + std::to_string(i) + "\",\"kind\":\"agentMessage\",\"text\":\"";
    int len = 40 + rng() % 200;
    for (int k = 0; k < len; k++) {
      // Of 40 values, two give an escaped newline, one a three-byte UTF-8 character and the rest a
      // letter; 27, for example, gives 'b'.
      int c = rng() % 40;
      items += c < 2 ? "\\n" : c < 3 ? "中" : std::string(1, static_cast<char>('a' + c % 26));
    }
    items += "\",\"seq\":" + std::to_string(i) + ",\"usage\":{\"inputTokens\":" +
             std::to_string(rng() % 100000) + ",\"outputTokens\":17,\"totalTokens\":9},\"ratio\":0.125}";
    i++;
  }
  return "{\"jsonrpc\":\"2.0\",\"id\":42,\"method\":\"session/history\",\"params\":{\"items\":[" + items + "]}}";
}

const std::string& frameOf(int64_t size) {
  // Each size is built once and shared by the benchmarks. References into a std::map survive later
  // insertions, so a returned frame stays valid when other sizes are added.
  static std::map<int64_t, std::string> cache;
  auto it = cache.find(size);
  if (it == cache.end()) it = cache.emplace(size, makeFrame(static_cast<size_t>(size))).first;
  return it->second;
}

void BM_DecodeOurs(benchmark::State& st) {
  const std::string& f = frameOf(st.range(0));
  for (auto _ : st) {
    auto doc = norvel::json::Document::ParseView(f);
    // Summing the text lengths makes both decoders reach every item's text, and DoNotOptimize
    // keeps the compiler from dropping the work.
    size_t n = 0;
    for (auto item : doc->Root().Find("params").Find("items").GetElements()) {
      n += item.Find("text").GetString().size();
    }
    benchmark::DoNotOptimize(n);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(f.size()));
}

// The server's own path: the frame record with its raw params, then the
// params themselves.
void BM_DecodeFrame(benchmark::State& st) {
  const std::string& f = frameOf(st.range(0));
  for (auto _ : st) {
    auto doc = norvel::json::Document::ParseView(f);
    norvel::protocol::Frame fr;
    (void)norvel::json::Decode(doc->Root(), fr);
    // The params go through the parser a second time here, yet the byte count below includes the
    // frame only once.
    auto params = norvel::json::Document::ParseView(fr.Params.text);
    benchmark::DoNotOptimize(params->Root().Size());
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(f.size()));
}

void BM_DecodeNlohmann(benchmark::State& st) {
  const std::string& f = frameOf(st.range(0));
  for (auto _ : st) {
    auto j = nlohmann::json::parse(f);
    size_t n = 0;
    // get_ref reads the string in place, so no copy is charged to nlohmann.
    for (auto& item : j["params"]["items"]) n += item["text"].get_ref<const std::string&>().size();
    benchmark::DoNotOptimize(n);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(f.size()));
}

void BM_EncodeOurs(benchmark::State& st) {
  const std::string& f = frameOf(st.range(0));
  auto doc = norvel::json::Document::ParseView(f).value();
  std::vector<std::string> texts;
  // The texts are extracted before the loop, so decoding is not timed.
  for (auto item : doc.Root().Find("params").Find("items").GetElements()) texts.push_back(item.Find("text").GetString());
  for (auto _ : st) {
    norvel::json::Writer w;
    w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Int(42).Key("result").BeginObject().Key("items").BeginArray();
    int64_t i = 0;
    for (const auto& t : texts) {
      w.BeginObject().Key("id").String("item").Key("kind").String("agentMessage").Key("text").String(t);
      w.Key("seq").Int(i++).Key("ratio").Double(0.125).EndObject();
    }
    w.EndArray().EndObject().EndObject();
    benchmark::DoNotOptimize(w.str().size());
  }
  // The rate is based on the input frame's size, not on the output written. BM_EncodeNlohmann does
  // the same, so the two remain comparable.
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(f.size()));
}

void BM_EncodeNlohmann(benchmark::State& st) {
  const std::string& f = frameOf(st.range(0));
  auto doc = norvel::json::Document::ParseView(f).value();
  std::vector<std::string> texts;
  for (auto item : doc.Root().Find("params").Find("items").GetElements()) texts.push_back(item.Find("text").GetString());
  for (auto _ : st) {
    // ordered_json keeps the members in insertion order, as the Writer does, where plain
    // nlohmann::json would sort them. Building the tree is timed along with dump.
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    int64_t i = 0;
    for (const auto& t : texts) {
      items.push_back({{"id", "item"}, {"kind", "agentMessage"}, {"text", t}, {"seq", i++}, {"ratio", 0.125}});
    }
    nlohmann::ordered_json frame = {{"jsonrpc", "2.0"}, {"id", 42}, {"result", {{"items", std::move(items)}}}};
    std::string out = frame.dump();
    benchmark::DoNotOptimize(out.size());
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(f.size()));
}

// Quoting 64 KiB of one kind of text: 0 English, 1 Chinese, 2 short
// mixed lines.
void BM_Quote(benchmark::State& st) {
  const char* pieces[] = {"lorem ipsum ", "中文回答，", "ab 中 cd\n"};
  // Whole pieces are appended, so the text can end slightly over 64 KiB: the 12-byte English piece
  // gives 65,544 bytes.
  std::string text;
  while (text.size() < (64 << 10)) text += pieces[st.range(0)];
  for (auto _ : st) {
    std::string out;
    norvel::json::AppendQuoted(out, text);
    benchmark::DoNotOptimize(out.size());
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(text.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_DecodeOurs)->Apply(sizes);
BENCHMARK(BM_DecodeNlohmann)->Apply(sizes);
BENCHMARK(BM_DecodeFrame)->Apply(sizes);
BENCHMARK(BM_EncodeOurs)->Apply(sizes);
BENCHMARK(BM_EncodeNlohmann)->Apply(sizes);
BENCHMARK(BM_Quote)->ArgName("text")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Collects the results to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The name includes the argument, as in "BM_DecodeOurs/1024", and Finalize looks it up in that
    // form. Settings that add a suffix to the name, such as Iterations or UseRealTime, would break
    // the lookup.
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* op : {"Decode", "Encode"}) {
      for (int size : {1 << 10, 1 << 20, 16 << 20}) {
        std::string s = "/" + std::to_string(size);
        auto ours = times_.find(std::string("BM_") + op + "Ours" + s);
        auto theirs = times_.find(std::string("BM_") + op + "Nlohmann" + s);
        // A benchmark left out by a filter has no time, so its pair is skipped.
        if (ours == times_.end() || theirs == times_.end()) continue;
        // These are times per iteration, so theirs goes on top: 300 us against 100 us prints
        // 3.00x. Both sides must use the same time unit, which sizes() ensures.
        std::printf("%s %8d bytes: %.2fx the speed of nlohmann\n", op, size, theirs->second / ours->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// BENCHMARK_MAIN would use the default reporter, so main is written out to pass in this one.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

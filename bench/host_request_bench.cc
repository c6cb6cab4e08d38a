// A "browser/request" answered with a 1 MiB screenshot, through the C
// interface: from the request reaching the host callback to the kernel
// reporting the finished tool call, against a bare MobileSend of a frame of
// the same size and its answer at the callback. Reports the ratio.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "norvel/mobile.h"
#include "testing/fake_model.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Guards gFrames, which is only ever appended to, so an index taken from frameCount stays a valid
// place to start searching.
std::mutex gMu;
std::condition_variable gCv;
std::vector<std::pair<Clock::time_point, std::string>> gFrames;

void onFrame(char* frame) {
  // The arrival time is taken before the lock, so waiting for gMu does not count as latency.
  auto at = Clock::now();
  std::lock_guard<std::mutex> g(gMu);
  gFrames.emplace_back(at, frame);
  gCv.notify_all();
}

// The first frame from index `from` on that contains every needle.
std::pair<Clock::time_point, std::string> await(size_t& from, std::initializer_list<std::string_view> needles) {
  std::unique_lock<std::mutex> lk(gMu);
  for (;;) {
    // `from` moves past the frames that do not match as well as the one returned, so successive
    // calls with one cursor consume frames in order. If frame 5 does not match and frame 6 does,
    // the caller is left at 7.
    for (; from < gFrames.size(); from++) {
      bool all = true;
      for (auto n : needles) all = all && gFrames[from].second.find(n) != std::string::npos;
      if (all) return gFrames[from++];
    }
    // The lock is held from the end of the scan until the wait begins, so a frame cannot slip in
    // between unnoticed. There is no deadline.
    gCv.wait(lk);
  }
}

size_t frameCount() {
  std::lock_guard<std::mutex> g(gMu);
  return gFrames.size();
}

// Taken by value because MobileSend wants a mutable buffer. A returned error text is the caller's
// to free.
void send(std::string frame) {
  if (char* e = MobileSend(frame.data())) std::free(e);
}

json call(const std::string& id, const std::string& method, const json& params) {
  // The cursor is read before sending, or a quick answer could land ahead of it and be missed. Ids
  // must be unique within the run, hence the letter prefixes used by the callers.
  size_t from = frameCount();
  send(json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).dump());
  auto f = await(from, {"\"id\":\"" + id + "\""});
  return json::parse(f.second);
}

norvel::fake::Reply screenshotCall() {
  std::vector<std::string> pieces = norvel::fake::chat::ToolCallPieces(0, "c1", "browser_screenshot", "{}", 1);
  pieces.push_back(norvel::fake::chat::FinishChunk("tool_calls"));
  return norvel::fake::chat::Stream(std::move(pieces));
}

void BM_BrowserScreenshotAgainstBareSend(benchmark::State& st) {
  auto root = std::filesystem::temp_directory_path() / ("norvel-bench-host-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::string data = (root / "data").string(), cache = (root / "cache").string();
  norvel::fake::ModelServer model;
  model.Start();
  if (char* e = MobileStart(data.data(), cache.data(), const_cast<char*>("bench"), onFrame)) {
    st.SkipWithError(e);
    std::free(e);
    return;
  }
  json provider = call("p", "provider/create", {{"name", "fake"}, {"type", "openai-compatible"},
                                                 {"baseUrl", model.BaseURL()}, {"apiKey", "sk"},
                                                 {"models", {"fake-model"}}});
  int64_t pid = provider["result"].value("id", int64_t(0));

  std::string png(1 << 20, '\0');
  // Each byte is bits 13 to 20 of the product, which varies the content without a random source;
  // byte 8, for example, becomes 222.
  for (size_t i = 0; i < png.size(); i++) png[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The PNG signature replaces exactly eight bytes, so the size stays at 1 MiB, or about 1.4
  // million characters in base64.
  png.replace(0, 8, "\x89PNG\r\n\x1a\n");
  std::string b64 = norvel::base64::StdEncode(png);

  std::vector<double> shot, bare;
  int n = 0;
  for (auto _ : st) {
    n++;
    // A chat of its own, so that earlier screenshots do not grow the
    // requests around the measured part.
    json started = call("s" + std::to_string(n), "session/start",
                        {{"model", {{"providerId", pid}, {"model", "fake-model"}}},
                         {"approvalPolicy", "bypass"}, {"enableBrowser", true},
                         {"enabledBuiltins", {"read_file"}}});
    std::string sid = started["result"].value("sessionId", "");
    // Both replies are queued before the turn starts: the first model round asks for the
    // screenshot, the second ends the turn once the result is in.
    model.Enqueue(screenshotCall());
    model.Enqueue(norvel::fake::chat::Text({"seen"}));
    size_t from = frameCount();
    send(json({{"jsonrpc", "2.0"}, {"id", "t" + std::to_string(n)}, {"method", "turn/start"},
               {"params", {{"sessionId", sid}, {"text", "look"}}}})
             .dump());
    auto asked = await(from, {"\"method\":\"browser/request\""});
    // The kernel's own request id is an unquoted number, so strtoll stops at the character after
    // it. The answer must carry the same id to be matched to the request.
    size_t at = asked.second.find("\"id\":") + 5;
    long long id = std::strtoll(asked.second.c_str() + at, nullptr, 10);
    auto t0 = Clock::now();
    send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"result\":{\"text\":\"Screenshot\",\"imageBase64\":\"" + b64 + "\"}}");
    auto done = await(from, {"\"method\":\"item/completed\"", "\"kind\":\"toolCall\""});
    // The end is the time stamped in onFrame, so waking this thread is not measured.
    shot.push_back(std::chrono::duration<double, std::micro>(done.first - t0).count());
    // The turn has to finish first, or its remaining work would overlap the bare measurement.
    await(from, {"\"method\":\"turn/completed\"", sid});

    // The same bytes through the interface and a small answer back.
    from = frameCount();
    std::string id2 = "b" + std::to_string(n);
    std::string frame = "{\"jsonrpc\":\"2.0\",\"id\":\"" + id2 +
                        "\",\"method\":\"bench/none\",\"params\":{\"text\":\"Screenshot\",\"imageBase64\":\"" +
                        b64 + "\"}}";
    auto t1 = Clock::now();
    send(std::move(frame));
    // Whatever frame carries this id ends the measurement, be it a result or an error.
    auto answered = await(from, {"\"id\":\"" + id2 + "\""});
    bare.push_back(std::chrono::duration<double, std::micro>(answered.first - t1).count());
  }
  MobileStop();
  model.Stop();
  std::filesystem::remove_all(root);
  std::sort(shot.begin(), shot.end());
  std::sort(bare.begin(), bare.end());
  if (!shot.empty()) {
    // Every pass adds one sample to each list, so both have the same length. With 30 samples this
    // picks index 15, the upper of the two middle values.
    double s = shot[shot.size() / 2], b = bare[bare.size() / 2];
    st.counters["browser_us"] = s;
    st.counters["bare_us"] = b;
    // 9,000 us against 6,000 us gives 1.5, meaning the browser path takes half as long again.
    st.counters["ratio"] = s / b;
  }
}

BENCHMARK(BM_BrowserScreenshotAgainstBareSend)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

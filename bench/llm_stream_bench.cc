// Cost of the model client per streamed piece and per call.
//
//   BM_TransportPerPiece   the loopback fake's stream read through the HTTP
//                          transport alone (the baseline)
//   BM_StreamPerPiece      the same stream through Client::Stream, from the
//                          fake's chunk to the delta callback
//   BM_ConsumePerPiece     the client's own work per piece, without transport
//   BM_BuildRequest        request build of a 40-message history with tools
//   BM_ParseAnswer         decoding of a short answer with a tool call
#include <benchmark/benchmark.h>

#include "llm/adapter.h"
#include "llm/client.h"
#include "testing/fake_model.h"

namespace norvel::llm {
namespace {

// Times the model client layer by layer on one prepared chat stream: read through the HTTP
// transport alone, read through the whole client, and fed from memory straight into the consumer.
// textPieces makes the stream for all three, and loopback() serves it to the first two from a
// server built on first use. Two more benchmarks build a request and decode a short answer without
// that server.
constexpr int kPieces = 10000;

std::vector<std::string> textPieces(int n) {
  std::vector<std::string> pieces;
  // The two extra places are for the finish and usage chunks that follow the text.
  pieces.reserve(n + 2);
  for (int i = 0; i < n; i++) pieces.push_back(fake::chat::TextChunk("tok "));
  pieces.push_back(fake::chat::FinishChunk("stop"));
  // The last count is the sum of the first two: for n = 10000 the chunk carries 100, 10000 and
  // 10100.
  pieces.push_back(fake::chat::UsageChunk(100, n, 100 + n));
  return pieces;
}

struct Loopback {
  fake::ModelServer server;
  Loopback() {
    server.Start();
    server.SetDefault(fake::chat::Stream(textPieces(kPieces)));
  }
};

Loopback& loopback() {
  static Loopback* l = new Loopback;
  return *l;
}

void BM_TransportPerPiece(benchmark::State& state) {
  Loopback& l = loopback();
  http::Client client;
  // The body is a bare JSON object, since the server replies with its preset stream and nothing
  // here depends on the request.
  http::Request req = http::NewRequest("POST", l.server.BaseURL() + "/chat/completions", "{}");
  size_t bytes = 0;
  http::StreamHandler h;
  // Only counts bytes and parses nothing, which keeps this a baseline for the transport. The empty
  // Error it returns reports no failure.
  h.onBody = [&](std::string_view chunk) {
    bytes += chunk.size();
    return ::norvel::Error();
  };
  for (auto _ : state) {
    auto r = client.Stream(Context::Background(), req, h);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
  benchmark::DoNotOptimize(bytes);
  // Counts text pieces only, 10000 per iteration; the closing finish and usage chunks are left
  // out, as in the two benchmarks below, so the three rates can be compared.
  state.SetItemsProcessed(state.iterations() * kPieces);
}
BENCHMARK(BM_TransportPerPiece)->Unit(benchmark::kMillisecond);

void BM_StreamPerPiece(benchmark::State& state) {
  Loopback& l = loopback();
  ClientConfig cfg;
  cfg.BaseURL = l.server.BaseURL();
  cfg.APIKey = "k";
  Client c = NewConfigured(cfg).value();
  Request req;
  req.Model = "m";
  Message m;
  m.Role = "user";
  m.Content = "hello";
  req.Messages = {m};
  size_t deltas = 0;
  for (auto _ : state) {
    // A new Response for each iteration, so that no answer is added to an earlier one.
    Response resp;
    ::norvel::Error err = c.Stream(
        Context::Background(), req, [&](const Delta&) { deltas++; }, &resp);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  benchmark::DoNotOptimize(deltas);
  state.SetItemsProcessed(state.iterations() * kPieces);
}
BENCHMARK(BM_StreamPerPiece)->Unit(benchmark::kMillisecond);

void BM_ConsumePerPiece(benchmark::State& state) {
  std::vector<std::string> pieces = textPieces(kPieces);
  // textPieces stops at the usage chunk, so the end marker is added by hand when the consumer is
  // fed directly.
  pieces.push_back(fake::chat::Done());
  size_t deltas = 0;
  DeltaFunc onDelta = [&](const Delta&) { deltas++; };
  for (auto _ : state) {
    // A consumer gathers the state of one answer, so each iteration needs its own; creating it is
    // part of the measured time.
    auto consumer = newChatCompletionsConsumer(onDelta);
    for (const std::string& p : pieces) {
      if (consumer->Feed(p)) break;
    }
    // Finish gets an empty Error because no transport ran that could have failed.
    Response resp;
    ::norvel::Error err = consumer->Finish(::norvel::Error(), &resp);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  benchmark::DoNotOptimize(deltas);
  state.SetItemsProcessed(state.iterations() * kPieces);
}
BENCHMARK(BM_ConsumePerPiece)->Unit(benchmark::kMillisecond);

void BM_BuildRequest(benchmark::State& state) {
  ClientConfig cfg;
  cfg.BaseURL = "https://api.example.test/v1";
  cfg.APIKey = "k";
  Client c = NewConfigured(cfg).value();
  Request req;
  req.Model = "m";
  Message sys;
  sys.Role = "system";
  sys.Content = std::string(4000, 's');
  req.Messages.push_back(sys);
  // Each round adds a question, an assistant tool call and the tool's answer, so with the system
  // message the history holds 1 + 20 * 3 = 61 messages.
  for (int i = 0; i < 20; i++) {
    Message u;
    u.Role = "user";
    u.Content = "Please look at file number " + std::to_string(i) + " and summarise it.";
    Message a;
    a.Role = "assistant";
    a.ToolCalls = {{"call_" + std::to_string(i), "read_file", R"({"path":"src/file.cc"})"}};
    Message t;
    t.Role = "tool";
    // The same id as in the assistant message above, which ties this answer to its call.
    t.ToolCallID = "call_" + std::to_string(i);
    t.Content = std::string(2000, 'x');
    req.Messages.push_back(u);
    req.Messages.push_back(a);
    req.Messages.push_back(t);
  }
  for (int i = 0; i < 10; i++) {
    req.Tools.push_back({"tool_" + std::to_string(i), "Does thing " + std::to_string(i),
                         R"({"type":"object","properties":{"path":{"type":"string"}},)"
                         R"("required":["path"]})"});
  }
  for (auto _ : state) {
    auto r = c.BuildRequest(req);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BuildRequest)->Unit(benchmark::kMicrosecond);

void BM_ParseAnswer(benchmark::State& state) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 20; i++) pieces.push_back(fake::chat::TextChunk("word "));
  for (auto& p :
       fake::chat::ToolCallPieces(0, "call_1", "read_file", R"({"path":"a/b/c.txt"})", 5)) {
    pieces.push_back(p);
  }
  pieces.push_back(fake::chat::FinishChunk("tool_calls"));
  pieces.push_back(fake::chat::UsageChunk(1000, 30, 1030));
  pieces.push_back(fake::chat::Done());
  std::string body;
  // Joined into one string, so a single Feed call has to find all the event boundaries itself,
  // unlike BM_ConsumePerPiece with its one call per piece.
  for (const auto& p : pieces) body += p;
  for (auto _ : state) {
    // Without a delta callback, only the decoding and gathering of the answer are timed.
    auto consumer = newChatCompletionsConsumer(nullptr);
    consumer->Feed(body);
    Response resp;
    ::norvel::Error err = consumer->Finish(::norvel::Error(), &resp);
    // The tool call arrives in several pieces; exactly one call in the result shows that they were
    // joined.
    if (err || resp.ToolCalls.size() != 1) state.SkipWithError("bad answer");
    benchmark::DoNotOptimize(resp);
  }
}
BENCHMARK(BM_ParseAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvel::llm

BENCHMARK_MAIN();

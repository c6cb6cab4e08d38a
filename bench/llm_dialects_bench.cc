// The wire dialects side by side on the same content:
//
//   BM_ConsumePiece/<dialect>   consumer cost per streamed text piece (10,000
//                               pieces, no transport)
//   BM_Encode500/<dialect>      request build of a 500-message history with
//                               tool calls, results and tools
//   BM_Encode500SentBefore/<dialect>  the same by a client that sent it
//                               before
//   BM_NextTurnHeld/<dialect>/<turns>/<state>  the next request of a chat
//                               held as a session holds it, every answer
//                               with its service's state (of 1,500 or 100
//                               bytes)
//
// Dialects: 0 chat-completions (the baseline), 1 responses,
// 2 anthropic-messages, 3 gemini.
#include <benchmark/benchmark.h>

#include "llm/adapter.h"
#include "llm/client.h"
#include "testing/fake_model.h"

namespace norvel::llm {
namespace {

constexpr int kPieces = 10000;

const char* kProtocols[] = {"chat-completions", "responses", "anthropic-messages", "gemini"};

std::string streamOf(int dialect) {
  std::vector<std::string> pieces;
  std::vector<std::string> text(kPieces, "tok ");
  switch (dialect) {
    case 0:
      for (const std::string& t : text) pieces.push_back(fake::chat::TextChunk(t));
      pieces.push_back(fake::chat::FinishChunk("stop"));
      pieces.push_back(fake::chat::UsageChunk(100, kPieces, 100 + kPieces));
      pieces.push_back(fake::chat::Done());
      break;
    case 1:
      pieces = fake::responses::Events({fake::responses::MessageItem(text)});
      break;
    case 2:
      pieces = fake::anthropic::Events({fake::anthropic::TextBlock(text)});
      break;
    case 3:
      for (const std::string& t : text) {
        pieces.push_back(fake::gemini::Chunk({fake::gemini::TextPart(t)}));
      }
      pieces.push_back(fake::gemini::Chunk({}, "STOP", {100, kPieces, 0, 100 + kPieces}));
      break;
  }
  std::string body;
  for (const std::string& p : pieces) body += p;
  return body;
}

std::unique_ptr<StreamConsumer> consumerOf(int dialect, const DeltaFunc& onDelta) {
  switch (dialect) {
    case 1:
      return newResponsesConsumer(onDelta);
    case 2:
      return newAnthropicConsumer(onDelta);
    case 3:
      return newGeminiConsumer(onDelta);
    default:
      return newChatCompletionsConsumer(onDelta);
  }
}

void BM_ConsumePiece(benchmark::State& state) {
  int dialect = static_cast<int>(state.range(0));
  std::string body = streamOf(dialect);
  // Pieces of the size a socket read delivers.
  constexpr size_t kRead = 16 << 10;
  size_t deltas = 0;
  DeltaFunc onDelta = [&](const Delta&) { deltas++; };
  for (auto _ : state) {
    auto consumer = consumerOf(dialect, onDelta);
    for (size_t at = 0; at < body.size(); at += kRead) {
      if (consumer->Feed(std::string_view(body).substr(at, kRead))) break;
    }
    Response resp;
    ::norvel::Error err = consumer->Finish(::norvel::Error(), &resp);
    if (err || resp.Content.size() != 4 * kPieces) state.SkipWithError("bad answer");
  }
  benchmark::DoNotOptimize(deltas);
  state.SetLabel(kProtocols[dialect]);
  state.SetItemsProcessed(state.iterations() * kPieces);
}
BENCHMARK(BM_ConsumePiece)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

Request history500() {
  Request req;
  req.Model = "bench-model";
  Message sys;
  sys.Role = "system";
  sys.Content = std::string(4000, 's');
  req.Messages.push_back(sys);
  for (int i = 0; req.Messages.size() < 500; i++) {
    Message u;
    u.Role = "user";
    u.Content = "Please look at file number " + std::to_string(i) + " and summarise it.";
    Message a;
    a.Role = "assistant";
    a.Content = "Reading it.";
    a.ToolCalls = {{"call_" + std::to_string(i), "read_file",
                    R"({"path":"src/file_)" + std::to_string(i) + R"(.cc"})"}};
    Message t;
    t.Role = "tool";
    t.ToolCallID = a.ToolCalls[0].ID;
    t.Content = std::string(2000, 'x');
    Message done;
    done.Role = "assistant";
    done.Content = std::string(300, 'y');
    for (Message* m : {&u, &a, &t, &done}) req.Messages.push_back(*m);
  }
  req.Messages.resize(500);
  for (int i = 0; i < 10; i++) {
    req.Tools.push_back({"tool_" + std::to_string(i), "Does thing " + std::to_string(i),
                         R"({"type":"object","properties":{"path":{"type":"string"}},)"
                         R"("required":["path"]})"});
  }
  return req;
}

// Encodes the 500-message history in the given protocol, every message with
// an id when sentBefore, after one request that sent them all.
void encode500(benchmark::State& state, int dialect, bool sentBefore) {
  ClientConfig cfg;
  cfg.BaseURL = "https://api.example.test/v1";
  cfg.APIKey = "k";
  cfg.Protocol = kProtocols[dialect];
  Client c = NewConfigured(cfg).value();
  Request req = history500();
  if (sentBefore) {
    for (size_t i = 0; i < req.Messages.size(); i++) req.Messages[i].ID = "m_" + std::to_string(i);
    (void)c.BuildRequest(req);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = c.BuildRequest(req);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    bytes = r.ok() ? r->body.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(kProtocols[dialect]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Encode500(benchmark::State& state) {
  encode500(state, static_cast<int>(state.range(0)), false);
}
BENCHMARK(BM_Encode500)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The next request of a long chat: the same history encoded by a client
// that has sent it before.
void BM_Encode500SentBefore(benchmark::State& state) {
  encode500(state, static_cast<int>(state.range(0)), true);
}
BENCHMARK(BM_Encode500SentBefore)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// A chat of n turns held as a session holds it, each answer with the state
// its service wants back (opaque reasoning of the size given: 1,500 bytes
// as services send it for long thinking, 100 for short): the request of
// its next turn, by a client that sent the one before, whose last message
// is new. What grows with n is the body's bytes.
void BM_NextTurnHeld(benchmark::State& state) {
  const int dialect = static_cast<int>(state.range(0)), turns = static_cast<int>(state.range(1));
  ClientConfig cfg;
  cfg.BaseURL = "https://api.example.test/v1";
  cfg.APIKey = "k";
  cfg.ProviderID = 3;
  cfg.Protocol = kProtocols[dialect];
  Client c = NewConfigured(cfg).value();
  auto held = [](std::string role, std::string content) {
    Message m;
    m.Role = std::move(role);
    m.Content = std::move(content);
    return HeldMessage(std::move(m));
  };
  const std::string opaque(static_cast<size_t>(state.range(2)), 'e');
  Request req;
  req.Model = "bench-model";
  req.History.push_back(held("system", std::string(4000, 's')));
  for (int i = 0; i < turns; i++) {
    const std::string n = std::to_string(i);
    req.History.push_back(held("user", "Question " + n + ": what about this part of the project?"));
    Message a;
    a.Role = "assistant";
    a.Content = "Here is what I found about part " + n + ", in a few sentences of plain text.";
    ProviderState ps;
    ps.ProviderID = c.ProviderID();
    ps.Protocol = c.Protocol();
    ps.BaseURL = c.BaseURL();
    ps.Model = req.Model;
    switch (dialect) {
      case 0:
        ps.Output = {json::Raw(R"({"reasoning_content":"Thinking about part )" + n + R"("})")};
        break;
      case 1:
        ps.Output = {
            json::Raw(R"({"type":"reasoning","id":"rs_)" + n +
                      R"(","summary":[],"encrypted_content":")" + opaque + R"("})"),
            json::Raw(
                R"({"type":"message","id":"msg_)" + n +
                R"(","role":"assistant","content":[{"type":"output_text","text":"found"}]})")};
        break;
      case 2:
        ps.Output = {json::Raw(R"({"type":"thinking","thinking":"about )" + n +
                               R"(","signature":")" + opaque + R"("})"),
                     json::Raw(R"({"type":"text","text":"found"})")};
        break;
      default:
        ps.Output = {json::Raw(R"({"text":"about )" + n + R"(","thought":true})"),
                     json::Raw(R"({"text":"found","thoughtSignature":")" + opaque + R"("})")};
    }
    a.ProviderState = ps;
    req.History.push_back(HeldMessage(std::move(a)));
  }
  req.History.push_back(held("user", "The next question."));
  (void)c.BuildRequest(req);
  size_t bytes = 0;
  // Between two turns the rest of the kernel (and the machine) runs: the
  // history is no longer in the caches when the next request is built.
  std::vector<char> other(64 << 20, 1);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < other.size(); i += 64) other[i]++;
    state.ResumeTiming();
    req.History.back() = held("user", "The next question.");
    auto r = c.BuildRequest(req);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    bytes = r.ok() ? r->body.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(kProtocols[dialect]);
  state.counters["body_kib"] = static_cast<double>(bytes) / 1024;
  // What the client keeps of the chat between its requests.
  state.counters["kept_kib"] = static_cast<double>(c.wireForms().HeldBytes()) / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NextTurnHeld)
    ->ArgNames({"dialect", "turns", "state"})
    ->ArgsProduct({{0, 1, 2, 3}, {10, 1000}, {1500, 100}})
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvel::llm

BENCHMARK_MAIN();

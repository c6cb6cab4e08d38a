// The live timeline, snapshots and session search of the request service,
// measured on a server that writes its frames to a counting sink:
//   DeltaWrite/0 and /1        one "item/delta" frame, timeline off and on
//   StreamedTurn/0 and /1      a turn of 5,000 deltas from the loopback fake
//                               model through a served server, per delta
//   ReadWhileStreaming/0 and /1 "session/history" and "session/snapshot" of
//                               a 5,000-item session while another task
//                               streams deltas into it (delta write times in
//                               the counters)
//   SearchRequest / SearchStore "session/search" over 10,000 sessions with
//                               partial results, and the store's search alone
//                               (/1 under a deadline like the request's)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "base/ids.h"
#include "base/json.h"
#include "mobile/pipe.h"
#include "server/server.h"
#include "testing/fake_model.h"
#include "sqlite/sqlite.h"
#include "sqlite/temp_dir.h"
#include "store/store.h"

namespace norvel::server {
namespace {

const Context bg = Context::Background();

class Sink : public io::Writer {
 public:
  Error Write(std::string_view data) override {
    bytes += data.size();
    if (data.find("\"turn/completed\"") != std::string_view::npos) {
      std::lock_guard<std::mutex> g(mu);
      completed++;
      cv.notify_all();
    }
    return Error();
  }
  void AwaitCompleted(int n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return completed >= n; });
  }
  std::atomic<size_t> bytes{0};
  std::mutex mu;
  std::condition_variable cv;
  int completed = 0;
};

std::unique_ptr<Server> newServer(Sink& out, const std::string& dir, bool timeline) {
  Options o;
  o.DataHome = dir;
  o.ScratchRoot = dir + "/scratch";
  o.Mobile = timeline;
  o.ModelsOnly = true;
  o.APIKey = "k";  // models without a provider use this key
  return std::move(Server::New(&out, std::move(o))).value();
}

std::string itemParams(const std::string& session, const std::string& turn, const std::string& item) {
  return R"({"sessionId":")" + session + R"(","turnId":")" + turn + R"(","item":{"id":")" + item +
         R"(","kind":"agentMessage"}})";
}

std::string deltaParams(const std::string& session, const std::string& turn, const std::string& item) {
  return R"({"sessionId":")" + session + R"(","turnId":")" + turn + R"(","itemId":")" + item +
         R"(","delta":"and a few more words"})";
}

// A running turn with one item being streamed.
void openTurn(Server& s, const std::string& session, const std::string& turn, const std::string& item) {
  s.writeNotification("turn/started", R"({"sessionId":")" + session + R"(","turnId":")" + turn + R"("})");
  s.writeNotification("item/started", itemParams(session, turn, item));
}

void BM_DeltaWrite(benchmark::State& state) {
  sqlite::TempDir dir;
  Sink out;
  auto s = newServer(out, dir.path(), state.range(0) != 0);
  openTurn(*s, "s_1", "t_1", "msg_1");
  std::string params = deltaParams("s_1", "t_1", "msg_1");
  int n = 0;
  for (auto _ : state) {
    s->writeNotification("item/delta", params);
    // A new item now and then, as a long answer ends and another begins.
    if (++n % 4096 == 0) s->writeNotification("item/started", itemParams("s_1", "t_1", "msg_1"));
  }
  state.SetLabel(state.range(0) ? "timeline on" : "timeline off");
}
BENCHMARK(BM_DeltaWrite)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// The whole path of a delta: the fake model's chunk, the turn loop, the
// notification and the frame writer, with the timeline off and on.
void BM_StreamedTurn(benchmark::State& state) {
  constexpr int kDeltas = 5000;
  sqlite::TempDir dir;
  Sink out;
  auto s = newServer(out, dir.path(), state.range(0) != 0);
  fake::ModelServer model;
  model.Start();
  mobile::Pipe pipe;
  std::thread serving([&] { (void)s->Serve(bg, pipe.ReadEnd()); });
  auto send = [&](const std::string& method, const std::string& params) {
    (void)pipe.Write(R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}\n");
  };
  std::string session = "s_stream";
  {
    store::Session row;
    row.ID = session;
    row.CreatedAt = row.UpdatedAt = store::Time::Now();
    row.Config = R"({"model":{"baseUrl":")" + model.BaseURL() + R"(","model":"m"},"workdir":")" + dir.path() +
                 R"(/work","approvalPolicy":"bypass","enabledBuiltins":["read_file"]})";
    (void)s->sessionStore()->Save(bg, row);
  }
  protocol::Frame resume;
  resume.ID = json::Raw("1");
  resume.Method = "session/resume";
  resume.Params = json::Raw(R"({"sessionId":")" + session + R"("})");
  auto resumed = s->resume(bg, resume);
  if (!resumed.ok()) state.SkipWithError(resumed.error().Message().c_str());
  std::vector<std::string> pieces;
  for (int i = 0; i < kDeltas; i++) pieces.push_back(fake::chat::TextChunk("word "));
  pieces.push_back(fake::chat::FinishChunk("stop"));
  model.SetDefault(fake::chat::Stream(pieces));
  int turns = 0;
  for (auto _ : state) {
    send("turn/start", R"({"sessionId":")" + session + R"(","text":"go"})");
    out.AwaitCompleted(++turns);
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
  state.SetLabel(state.range(0) ? "timeline on" : "timeline off");
  pipe.CloseWrite();
  serving.join();
  pipe.CloseRead();
  model.Stop();
}
BENCHMARK(BM_StreamedTurn)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

// A stored conversation of n question-and-answer pairs.
std::string conversation(int pairs) {
  json::Writer w;
  w.BeginArray();
  w.BeginObject().Key("Role").String("system").Key("Content").String("prompt").EndObject();
  for (int i = 0; i < pairs; i++) {
    w.BeginObject().Key("ID").String("u_" + std::to_string(i)).Key("Role").String("user");
    w.Key("Content").String("question number " + std::to_string(i) + " about the project").EndObject();
    w.BeginObject().Key("ID").String("a_" + std::to_string(i)).Key("Role").String("assistant");
    w.Key("Content").String("an answer of a few sentences that explains what was found in the files").EndObject();
  }
  w.EndArray();
  return w.Take();
}

struct Streaming {
  sqlite::TempDir dir;
  Sink out;
  std::unique_ptr<Server> s;
  std::string id = "s_big";
  std::atomic<bool> stop{false};
  std::thread streamer;
  std::vector<double> deltaUs;

  Streaming() {
    s = newServer(out, dir.path(), true);
    store::Session row;
    row.ID = id;
    row.Title = "Big";
    row.CreatedAt = row.UpdatedAt = store::Time::Now();
    row.Workdir = dir.path() + "/work";
    row.Config = R"({"model":{"baseUrl":"http://127.0.0.1:9/v1","model":"m"},"workdir":")" + row.Workdir +
                 R"(","approvalPolicy":"bypass"})";
    row.Messages = conversation(2500);  // 5,000 timeline items
    (void)s->sessionStore()->Save(bg, row);
    protocol::Frame resume;
    resume.ID = json::Raw("1");
    resume.Method = "session/resume";
    resume.Params = json::Raw(R"({"sessionId":")" + id + R"("})");
    if (!s->resume(bg, resume).ok()) std::abort();
    openTurn(*s, id, "t_live", "msg_live");
    streamer = std::thread([this] {
      std::string params = deltaParams(id, "t_live", "msg_live");
      for (int n = 1; !stop.load(); n++) {
        auto t0 = std::chrono::steady_clock::now();
        s->writeNotification("item/delta", params);
        deltaUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        // answers of about 20 KB each, one after another
        if (n % 1000 == 0) s->writeNotification("item/started", itemParams(id, "t_live", "msg_live"));
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  ~Streaming() { halt(); }
  void halt() {
    stop = true;
    if (streamer.joinable()) streamer.join();
  }
  void report(benchmark::State& state) {
    halt();
    std::vector<double> v = std::move(deltaUs);
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters["delta_p50_us"] = v[v.size() / 2];
    state.counters["delta_p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    state.counters["delta_max_us"] = v.back();
  }
  // One request the way the dispatcher runs it: the handler, then its reply.
  void request(const protocol::Frame& f) {
    Result<std::string> r = (*s->handler(f.Method))(*s, bg, f);
    if (r.ok()) s->writeResult(f.ID, *r);
  }
};

// /0 "session/history", /1 "session/snapshot" of the streaming session.
void BM_ReadWhileStreaming(benchmark::State& state) {
  Streaming f;
  protocol::Frame req;
  req.ID = json::Raw("2");
  req.Method = state.range(0) ? "session/snapshot" : "session/history";
  req.Params = json::Raw(R"({"sessionId":")" + f.id + R"("})");
  for (auto _ : state) f.request(req);
  state.counters["items"] = static_cast<double>(f.s->history(bg, f.id)->size());
  state.SetLabel(req.Method);
  f.report(state);
}
BENCHMARK(BM_ReadWhileStreaming)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 10,000 stored sessions; every 50th holds the keyword in one message.
struct Sessions {
  sqlite::TempDir dir;
  Sink out;
  std::unique_ptr<Server> s;

  Sessions() {
    { auto created = store::Store::Open(dir.path()); }
    {
      auto db = sqlite::Db::Open(dir.path() + "/sessions.db");
      auto tx = sqlite::Tx::Begin(bg, **db);
      auto ins = (*db)->Prepare(
          "INSERT INTO sessions (id, title, created_at, updated_at, workdir, model, turn_count, config, "
          "messages) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      for (int i = 0; i < 10000; i++) {
        std::string body = i % 50 == 7 ? "we talked about the lighthouse keeper" : "nothing to see here";
        std::string messages = R"([{"ID":"m_)" + std::to_string(i) + R"(","Role":"user","Content":")" + body +
                               R"("},{"ID":"r_)" + std::to_string(i) +
                               R"(","Role":"assistant","Content":"an answer of a few sentences"}])";
        ins->Reset();
        (void)ins->BindAll("s_" + std::to_string(i), "Session " + std::to_string(i), int64_t{1700000000000} + i,
                           int64_t{1700000000000} + i, "/home/user/p" + std::to_string(i), "m", int64_t{1}, "{}",
                           messages);
        (void)ins->Exec(bg);
      }
      (void)tx->Commit(bg);
    }
    s = newServer(out, dir.path(), true);
  }
};

void BM_SearchRequest(benchmark::State& state) {
  Sessions data;
  Server& s = *data.s;
  protocol::Frame req;
  req.ID = json::Raw("3");
  req.Method = "session/search";
  req.Params = json::Raw(R"({"requestId":"r","keyword":"LIGHTHOUSE"})");
  for (auto _ : state) {
    auto r = s.search(bg, req);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SearchRequest)->Unit(benchmark::kMillisecond);

void BM_SearchStore(benchmark::State& state) {
  Sessions data;
  store::Store& st = *data.s->sessionStore();
  size_t found = 0;
  for (auto _ : state) {
    // /1: under a deadline, as a request searches; /0: a context that never ends
    auto [ctx, cancel] = WithTimeout(bg, std::chrono::seconds(30));
    auto r = st.SearchStream(state.range(0) ? ctx : bg, "LIGHTHOUSE", 50, [](const std::vector<store::Summary>&) {});
    cancel();
    found = r->size();
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchStore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvel::server

BENCHMARK_MAIN();

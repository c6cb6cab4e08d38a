// The kernel's cost per turn and per streamed delta.
//
// In process, through the C interface, against the loopback fake model
// service:
//   - per turn: MobileSend of "turn/start" to the request at the fake service;
//   - per delta: the fake service writing a chunk to the "item/delta" frame at
//     the host callback (each chunk carries its send time);
//   - 50 sessions streaming at once, every delta accounted for.
//
// From outside, as a host sees it: `norvel-kernel` as a child process on
// stdio, against a raw loopback model service that notes when each request's
// first byte arrives and when the answer's last byte leaves, with the fsync
// and fdatasync calls of the child counted by a preloaded shim
// (sync_count.c), on the usual temporary directory and on /dev/shm:
//   - Stdio/Turns: 30 turns of 50 deltas, 5 runs: "turn/start" written to
//     the first request byte (edge a), the answer's last byte to
//     "turn/completed" read (edge b), per delta, syncs on each edge and per
//     turn, CPU per turn, peak RSS;
//   - Stdio/LongChat: 100 turns of 200 deltas: both edges at the first and
//     the last turns, so that cost growing with the history shows;
//   - Stdio/LongChatPerTurn: 150 turns of 200 deltas, both edges of every
//     turn: the medians, the worst turns and how many lie past 3x the median;
//   - Stdio/LongChatWindows: 500 turns of 200 deltas with the live timeline
//     on: both edges and the CPU per turn by windows of ten turns;
//   - Stdio/LongHistory: 1,000 turns in each wire dialect (reasoning with
//     its replayed state, of 1,500 or 100 bytes, in every answer, a tool
//     call in every fourth turn): prep (edge a), the request's last byte
//     and CPU per turn at turn 10 and turn 1,000;
//   - PostBodyFloor: the sender's CPU for a request body of a long
//     history's size alone (curl and the loopback socket);
//   - Stdio/ConcurrentTurns: "turn/start" on 1, 10 and 50 sessions at once,
//     edge a at p50 and p90, the log syncs before each request, the
//     connections the model service got and the kernel's CPU per turn;
//   - Stdio/Memory: RSS after turn 10 and after turn 500 of 200 deltas
//     each, against the history's size;
//   - Stdio/CappedAnswer: an answer (text, or reasoning) streamed past the
//     64 MiB cap: peak RSS above the RSS before it, the session database
//     after it, the next request's size;
//   - Stdio/HeavyRequests: 200 "session/history" of a 10 MiB history at
//     once (peak RSS against one alone) and 300 "mcp/probe" at once (most
//     threads);
//   - Stdio/DeltaLatency: deltas written 200 us apart, the model's write of
//     each to its frame read, p50 and p90;
//   - Stdio/Deltas: 40 turns of 200 deltas: per delta (p50 and p90 over the
//     turns), the kernel's CPU, context switches and write calls per delta,
//     and, against 40 turns of 20 deltas, the CPU and switches of one more
//     delta in a turn (the turn's own costs left out);
//   - Stdio/Startup: spawn to "initialize" answered, on a fresh and on a
//     reused data directory, with the syncs before the answer and the RSS
//     after it;
//   - Stdio/FirstTurn: edge a of a new kernel's first turn against its
//     second (what the first HTTP request pays once).
// NORVEL_BENCH_KERNEL names another norvel-kernel (a build from before a
// change, say) for the Stdio cases, to compare the two in one run.
// p50 and p99 go to the counters.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "norvel/mobile.h"
#include "testing/fake_model.h"
#include "testing/paths.h"

namespace {

using nlohmann::json;
using SteadyNs = std::chrono::nanoseconds;

int64_t nowNs() {
  return std::chrono::duration_cast<SteadyNs>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Host {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int64_t, json> replies;
  std::map<std::string, int> completed;       // turn id -> count
  std::map<std::string, int> deltas;          // session id -> deltas seen
  std::vector<double> deltaLatencyUs;
};
Host gHost;

void onFrame(char* text) {
  int64_t at = nowNs();
  json f = json::parse(text, nullptr, false);
  if (f.is_discarded()) return;
  std::lock_guard<std::mutex> g(gHost.mu);
  std::string method = f.value("method", "");
  if (method.empty() && f.contains("id") && f["id"].is_number_integer()) {
    gHost.replies[f["id"].get<int64_t>()] = f;
  } else if (method == "item/delta") {
    const json& p = f["params"];
    gHost.deltas[p.value("sessionId", "")]++;
    std::string d = p.value("delta", "");
    if (d.rfind("@", 0) == 0) {
      int64_t sent = std::atoll(d.c_str() + 1);
      if (sent > 0) gHost.deltaLatencyUs.push_back((at - sent) / 1000.0);
    }
  } else if (method == "turn/completed") {
    gHost.completed[f["params"].value("turnId", "")]++;
  }
  gHost.cv.notify_all();
}

int64_t gNextID = 0;

json call(const std::string& method, const json& params) {
  int64_t id = ++gNextID;
  std::string frame = json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).dump();
  if (char* e = MobileSend(frame.data())) std::free(e);
  std::unique_lock<std::mutex> lk(gHost.mu);
  gHost.cv.wait_for(lk, std::chrono::seconds(30), [&] { return gHost.replies.count(id) > 0; });
  json r = gHost.replies[id];
  gHost.replies.erase(id);
  return r;
}

void waitCompleted(const std::string& turn) {
  std::unique_lock<std::mutex> lk(gHost.mu);
  gHost.cv.wait_for(lk, std::chrono::seconds(60), [&] { return gHost.completed[turn] > 0; });
}

// A streamed answer of n pieces.
norvel::fake::Reply timedAnswer(int n) {
  std::vector<std::string> pieces;
  pieces.reserve(n + 3);
  for (int i = 0; i < n; i++) pieces.push_back(norvel::fake::chat::TextChunk("@0"));
  pieces.push_back(norvel::fake::chat::FinishChunk("stop"));
  pieces.push_back(norvel::fake::chat::UsageChunk(10, n, 10 + n));
  return norvel::fake::chat::Stream(std::move(pieces));
}

struct Kernel {
  norvel::fake::ModelServer model;
  std::filesystem::path root;
  int64_t provider = 0;

  Kernel() {
    model.Start();
    root = std::filesystem::temp_directory_path() / ("norvel-turn-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::string data = (root / "data").string(), cache = (root / "cache").string();
    if (char* e = MobileStart(data.data(), cache.data(), const_cast<char*>("bench"), onFrame)) std::free(e);
    json p = call("provider/create", {{"name", "Loopback"},
                                      {"baseUrl", model.BaseURL()},
                                      {"apiKey", "k"},
                                      {"models", {"fake"}}});
    provider = p["result"].value("id", 0);
    std::filesystem::create_directories(root / "workspace");
  }
  ~Kernel() {
    MobileStop();
    model.Stop();
    std::filesystem::remove_all(root);
  }
  std::string session() {
    json r = call("session/start", {{"model", {{"providerId", provider}, {"model", "fake"}, {"baseUrl", ""}}},
                                    {"workdir", (root / "workspace").string()},
                                    {"approvalPolicy", "bypass"}});
    return r["result"].value("sessionId", "");
  }
};

void percentiles(benchmark::State& st, std::vector<double> v, const char* name) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  st.counters[std::string(name) + "_p50_us"] = v[v.size() / 2];
  st.counters[std::string(name) + "_p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_TurnStartToModelRequest(benchmark::State& st) {
  Kernel k;
  std::string s = k.session();
  std::vector<double> us;
  for (auto _ : st) {
    k.model.Enqueue(norvel::fake::chat::Text({"ok"}));
    size_t before = k.model.RequestCount();
    auto t0 = std::chrono::steady_clock::now();
    json r = call("turn/start", {{"sessionId", s}, {"text", "hello"}});
    k.model.WaitForRequests(before + 1, std::chrono::seconds(30));
    auto reqs = k.model.Requests();
    us.push_back(std::chrono::duration<double, std::micro>(reqs.back().at - t0).count());
    waitCompleted(r["result"].value("turnId", ""));
  }
  percentiles(st, us, "turn");
}

void BM_DeltaLatency(benchmark::State& st) {
  Kernel k;
  std::string s = k.session();
  const int n = 1000;
  {
    std::lock_guard<std::mutex> g(gHost.mu);
    gHost.deltaLatencyUs.clear();
  }
  for (auto _ : st) {
    std::vector<std::string> pieces;
    for (int i = 0; i < n; i++) pieces.push_back(norvel::fake::chat::TextChunk("@NOW@"));
    pieces.push_back(norvel::fake::chat::FinishChunk("stop"));
    norvel::fake::Reply reply = norvel::fake::chat::Stream(std::move(pieces));
    reply.stampPieces = true;
    reply.pieceInterval = std::chrono::microseconds(200);  // no backlog: each delta's own cost
    k.model.Enqueue(std::move(reply));
    json r = call("turn/start", {{"sessionId", s}, {"text", "stream"}});
    waitCompleted(r["result"].value("turnId", ""));
  }
  std::vector<double> v;
  {
    std::lock_guard<std::mutex> g(gHost.mu);
    v = gHost.deltaLatencyUs;
  }
  percentiles(st, v, "delta");
  st.counters["deltas"] = static_cast<double>(v.size());
}

void BM_FiftySessionsAtOnce(benchmark::State& st) {
  Kernel k;
  const int sessions = 50, pieces = 200;
  std::vector<std::string> ids;
  for (int i = 0; i < sessions; i++) ids.push_back(k.session());
  int64_t lost = 0;
  for (auto _ : st) {
    {
      std::lock_guard<std::mutex> g(gHost.mu);
      gHost.deltas.clear();
    }
    k.model.SetDefault(timedAnswer(pieces));
    std::vector<std::string> turns;
    for (const auto& s : ids) turns.push_back(call("turn/start", {{"sessionId", s}, {"text", "go"}})["result"].value("turnId", ""));
    for (const auto& t : turns) waitCompleted(t);
    std::lock_guard<std::mutex> g(gHost.mu);
    for (const auto& s : ids) lost += pieces - gHost.deltas[s];
  }
  st.counters["lost_deltas"] = static_cast<double>(lost);
}

// --- the kernel on stdio -------------------------------------------------------------------

// The counters of sync_count.c, in its order.
enum SyncKind { kTotal, kSessionLog, kSessionDb, kAppJournal, kAppDb, kDirectory, kOther, kSyncKinds };

struct Syncs {
  uint64_t v[kSyncKinds] = {};
  Syncs operator-(const Syncs& o) const {
    Syncs d;
    for (int i = 0; i < kSyncKinds; i++) d.v[i] = v[i] - o.v[i];
    return d;
  }
};

// The shared file the preloaded shim counts into.
class SyncFile {
 public:
  explicit SyncFile(const std::filesystem::path& path) : path_(path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::ftruncate(fd, sizeof(uint64_t) * kSyncKinds) == 0) {
      void* m = ::mmap(nullptr, sizeof(uint64_t) * kSyncKinds, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) map_ = static_cast<uint64_t*>(m);
    }
    ::close(fd);
  }
  ~SyncFile() {
    if (map_) ::munmap(map_, sizeof(uint64_t) * kSyncKinds);
    std::filesystem::remove(path_);
  }
  const std::filesystem::path& path() const { return path_; }
  Syncs Read() const {
    Syncs s;
    if (!map_) return s;
    for (int i = 0; i < kSyncKinds; i++) s.v[i] = __atomic_load_n(&map_[i], __ATOMIC_SEQ_CST);
    return s;
  }

 private:
  std::filesystem::path path_;
  uint64_t* map_ = nullptr;
};

// A raw HTTP/1.1 model service on loopback: answers every request with the
// current chat-completions stream, written in two bursts (the deltas, then,
// once the host has seen them all, the end of the answer), and notes the
// moments and sync counts of each exchange and how many connections it got.
class RawModel {
 public:
  struct Exchange {
    int64_t firstByteNs = 0;  // first byte of the request read
    int64_t lastByteInNs = 0;  // last byte of the request read
    int64_t deltasNs = 0;     // before the deltas were written
    int64_t lastByteNs = 0;   // after the answer's last byte was written
    Syncs atFirstByte, atLastByte;
    size_t requestBytes = 0;
  };

  RawModel(const SyncFile& syncs, std::function<bool(int64_t deadlineNs)> deltasSeen)
      : syncs_(syncs), deltasSeen_(std::move(deltasSeen)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~RawModel() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // The answer: n deltas of `text` (of reasoning when told), then finish,
  // usage and [DONE].
  void SetAnswer(int n, const std::string& text, bool reasoning = false) {
    std::string deltas, tail;
    const std::string piece =
        chunk(reasoning ? norvel::fake::chat::ReasoningChunk(text) : norvel::fake::chat::TextChunk(text));
    for (int i = 0; i < n; i++) deltas += piece;
    tail += chunk(norvel::fake::chat::FinishChunk("stop"));
    tail += chunk(norvel::fake::chat::UsageChunk(10, n, 10 + n));
    tail += chunk(norvel::fake::chat::Done());
    tail += "0\r\n\r\n";
    std::lock_guard<std::mutex> g(mu_);
    deltas_ = std::move(deltas);
    tail_ = std::move(tail);
    script_.clear();
  }

  // Whole answers of event pieces, one per request in turn (the first for
  // the next request), each written at once; replaces SetAnswer's.
  void SetScript(const std::vector<std::vector<std::string>>& answers) {
    std::vector<std::string> bodies;
    for (const auto& pieces : answers) {
      std::string body;
      for (const std::string& p : pieces) body += chunk(p);
      bodies.push_back(body + "0\r\n\r\n");
    }
    std::lock_guard<std::mutex> g(mu_);
    script_ = std::move(bodies);
    scriptAt_ = 0;
    paced_ = 0;
  }

  // The answer: n deltas written one at a time, `gap` apart, each holding
  // "@" and the moment it is written (steady clock, ns), then the tail.
  void SetPacedAnswer(int n, std::chrono::microseconds gap) {
    SetAnswer(n, "");
    std::lock_guard<std::mutex> g(mu_);
    deltas_.clear();
    paced_ = n;
    gap_ = gap;
  }

  std::vector<Exchange> Exchanges() {
    std::lock_guard<std::mutex> g(mu_);
    return exchanges_;
  }
  bool WaitExchanges(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return exchanges_.size() >= n; });
  }
  int Connections() const { return connections_.load(); }

 private:
  static std::string chunk(const std::string& piece) {
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", piece.size());
    return head + piece + "\r\n";
  }
  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void accept() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_++;
      std::lock_guard<std::mutex> g(mu_);
      open_.push_back(c);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      Exchange ex;
      while (buf.empty()) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        ex.firstByteNs = nowNs();
        ex.atFirstByte = syncs_.Read();
        buf.append(tmp, static_cast<size_t>(n));
      }
      size_t headEnd;
      while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, headEnd);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t length = 0;
      if (size_t at = head.find("content-length:"); at != std::string::npos) {
        length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
      }
      if (head.find("expect: 100-continue") != std::string::npos) {
        sendAll(c, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      while (buf.size() < headEnd + 4 + length) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      ex.lastByteInNs = nowNs();
      ex.requestBytes = headEnd + 4 + length;
      buf.erase(0, ex.requestBytes);
      std::string deltas, tail;
      int paced = 0;
      std::chrono::microseconds gap{0};
      {
        std::lock_guard<std::mutex> g(mu_);
        deltas = deltas_;
        tail = tail_;
        paced = paced_;
        gap = gap_;
        if (!script_.empty()) {
          deltas = script_[scriptAt_++ % script_.size()];
          tail.clear();
        }
      }
      ex.deltasNs = nowNs();
      if (!sendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n" + deltas)) {
        return;
      }
      for (int i = 0; i < paced; i++) {
        if (i > 0) std::this_thread::sleep_for(gap);
        if (!sendAll(c, chunk(norvel::fake::chat::TextChunk("@" + std::to_string(nowNs()))))) return;
      }
      if (!tail.empty()) {
        deltasSeen_(nowNs() + 60'000'000'000);
        if (!sendAll(c, tail)) return;
      }
      ex.lastByteNs = nowNs();
      ex.atLastByte = syncs_.Read();
      std::lock_guard<std::mutex> g(mu_);
      exchanges_.push_back(ex);
      cv_.notify_all();
    }
  }

  const SyncFile& syncs_;
  std::function<bool(int64_t)> deltasSeen_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
  std::string deltas_, tail_;
  std::vector<std::string> script_;
  size_t scriptAt_ = 0;
  int paced_ = 0;
  std::chrono::microseconds gap_{0};
  std::vector<Exchange> exchanges_;
};

// `norvel-kernel` as a child process: frames written to its standard input,
// frames read from its standard output on a thread of our own.
class KernelProcess {
 public:
  struct Completed {
    int64_t atNs = 0;
    Syncs syncs;
  };

  KernelProcess(const std::filesystem::path& root, const SyncFile& syncs) : syncs_(syncs) {
    std::string data = (root / "data").string(), cache = (root / "cache").string();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, std::getenv("NORVEL_BENCH_STDERR") ? std::getenv("NORVEL_BENCH_STDERR") : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
    }
    env.push_back("LD_PRELOAD=" + ::norvel::testenv::programPath("norvel_sync_count"));
    env.push_back("NORVEL_SYNC_COUNTS=" + syncs.path().string());
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // NORVEL_BENCH_KERNEL runs another build (a saved "before", say).
    const char* other = std::getenv("NORVEL_BENCH_KERNEL");
    std::string bin = other ? other : ::norvel::testenv::programPath("norvel-kernel"), d = "--data-dir", c = "--cache-dir";
    for (std::string* a : {&bin, &d, &data, &c, &cache}) argv.push_back(a->data());
    argv.push_back(nullptr);
    spawnedNs_ = nowNs();
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] { read(); });
  }
  ~KernelProcess() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    reader_.join();
    ::close(out_);
  }

  int64_t spawnedNs() const { return spawnedNs_; }
  bool ok() const { return pid_ > 0; }

  // Writes a request; returns its id.
  int64_t Send(const std::string& method, const json& params) {
    int64_t id = ++nextID_;
    std::string line =
        json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).dump() + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(in_, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return id;
  }
  // The reply to request id and when it was read.
  std::pair<json, int64_t> Reply(int64_t id) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return replies_.count(id) > 0; });
    auto r = replies_[id];
    replies_.erase(id);
    return {json::parse(r.first, nullptr, false), r.second};
  }
  json Call(const std::string& method, const json& params) { return Reply(Send(method, params)).first; }

  Completed WaitCompleted(const std::string& turn) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(120), [&] { return completed_.count(turn) > 0; });
    return completed_[turn];
  }
  // Deltas read since the last ResetDeltas, and when the last one was.
  void ResetDeltas() {
    std::lock_guard<std::mutex> g(mu_);
    deltas_ = 0;
    deltaGoal_ = INT_MAX;
  }
  bool WaitDeltas(int n, int64_t deadlineNs) {
    std::unique_lock<std::mutex> lk(mu_);
    deltaGoal_ = std::min(deltaGoal_, n);
    return deltaCv_.wait_until(lk, std::chrono::steady_clock::time_point(SteadyNs(deadlineNs)),
                               [&] { return deltas_ >= n; });
  }
  int64_t LastDeltaNs() {
    std::lock_guard<std::mutex> g(mu_);
    return lastDeltaNs_;
  }
  // For each stamped delta read so far: its stamp to the moment it was read.
  std::vector<double> StampedDeltaUs() {
    std::lock_guard<std::mutex> g(mu_);
    return stampedUs_;
  }

  // User and system CPU time of the child so far, ended threads included,
  // in milliseconds (clock ticks: sum it over many turns).
  double CPUMillis() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  double PeakRSSMiB() const { return statusMiB("VmHWM:"); }
  // The write calls the child made so far (0 when /proc does not tell).
  double WriteCalls() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/io");
    std::string key;
    double v = 0;
    while (f >> key >> v) {
      if (key == "syscw:") return v;
    }
    return 0;
  }
  // Starts the peak RSS afresh from the RSS now.
  void ResetPeak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }
  // The kernel's threads now ("Threads:" is a count, not kB).
  int Threads() const { return static_cast<int>(statusMiB("Threads:") * 1024); }
  double RSSMiB() const { return statusMiB("VmRSS:"); }
  // On-CPU time and context switches of the child's threads so far, to the
  // nanosecond (CPUMillis counts clock ticks); a thread that ended takes
  // its share along, so compare windows in which the same threads run.
  struct ThreadTotals {
    double cpuNs = 0, switches = 0;
  };
  ThreadTotals LiveThreads() const {
    ThreadTotals t;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream sched(task.path() / "schedstat");
      double runNs = 0;
      if (sched >> runNs) t.cpuNs += runNs;
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          t.switches += std::stod(line.substr(line.find(':') + 1));
        }
      }
    }
    return t;
  }

 private:
  double statusMiB(const std::string& field) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
    }
    return 0;
  }
  static std::string member(std::string_view line, std::string_view key) {
    std::string k = "\"" + std::string(key) + "\":\"";
    size_t at = line.find(k);
    if (at == std::string_view::npos) return "";
    size_t start = at + k.size(), end = line.find('"', start);
    return std::string(line.substr(start, end - start));
  }

  void read() {
    std::string buf;
    char tmp[65536];
    for (;;) {
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) break;
      int64_t at = nowNs();
      buf.append(tmp, static_cast<size_t>(n));
      size_t start = 0;
      // Waiters are woken once a read, and only for what they wait for: the
      // model service's threads wait for deltas on the same two cores as
      // the kernel, and waking all of them on every line would measure
      // their switches instead of the kernel.
      bool answered = false, deltasReached = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
          std::string_view line(buf.data() + start, nl - start);
          if (line.find("\"method\":\"item/delta\"") != std::string_view::npos) {
            deltas_++;
            lastDeltaNs_ = at;
            if (size_t k = line.find("\"delta\":\"@"); k != std::string_view::npos) {
              stampedUs_.push_back((at - std::atoll(std::string(line.substr(k + 10, 24)).c_str())) / 1e3);
            }
            deltasReached = deltasReached || deltas_ >= deltaGoal_;
          } else if (line.find("\"method\":\"turn/completed\"") != std::string_view::npos) {
            completed_[member(line, "turnId")] = Completed{at, syncs_.Read()};
            answered = true;
          } else if (line.find("\"method\"") == std::string_view::npos) {
            json f = json::parse(line, nullptr, false);
            if (!f.is_discarded() && f.contains("id") && f["id"].is_number_integer()) {
              replies_[f["id"].get<int64_t>()] = {std::string(line), at};
              answered = true;
            }
          }
        }
      }
      if (answered) cv_.notify_all();
      if (deltasReached) deltaCv_.notify_all();
      buf.erase(0, start);
    }
  }

  const SyncFile& syncs_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int64_t spawnedNs_ = 0;
  int64_t nextID_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_, deltaCv_;
  std::map<int64_t, std::pair<std::string, int64_t>> replies_;
  std::map<std::string, Completed> completed_;
  int deltas_ = 0;
  int deltaGoal_ = INT_MAX;  // the fewest deltas a waiter waits for
  int64_t lastDeltaNs_ = 0;
  std::vector<double> stampedUs_;
};

// The directory the data lives in: the temporary directory (or
// NORVEL_BENCH_DIR), or /dev/shm.
std::filesystem::path benchRoot(bool shm, const std::string& tag) {
  std::filesystem::path base = shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
  if (!shm) {
    if (const char* d = std::getenv("NORVEL_BENCH_DIR")) base = d;
  }
  static int seq = 0;
  auto root = base / ("norvel-stdio-bench-" + std::to_string(::getpid()) + "-" + tag + "-" + std::to_string(++seq));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  return root;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One kernel with a provider and a session on the raw model service.
struct StdioRun {
  std::filesystem::path root;
  SyncFile syncs;
  std::unique_ptr<KernelProcess> kernel;
  std::unique_ptr<RawModel> model;
  std::string session;
  json model_config;

  // liveTimeline: the kernel follows every running turn for snapshots, as
  // the app's does.
  // protocol: the provider's wire dialect, picked by hand (empty: the
  // provider's own, chat-completions).
  explicit StdioRun(bool shm, bool liveTimeline = false, const std::string& protocol = "")
      : root(benchRoot(shm, "run")), syncs(root / "syncs") {
    kernel = std::make_unique<KernelProcess>(root, syncs);
    KernelProcess* k = kernel.get();
    model = std::make_unique<RawModel>(syncs, [k, this](int64_t deadline) { return k->WaitDeltas(want, deadline); });
    kernel->Call("initialize", {{"liveTimeline", liveTimeline}});
    json created = {
        {"name", "Loopback"}, {"baseUrl", model->BaseURL()}, {"apiKey", "k"}, {"models", {"fake"}}};
    if (!protocol.empty()) {
      created["routingMode"] = "manual";
      created["apiProtocol"] = protocol;
    }
    json p = kernel->Call("provider/create", created);
    int64_t provider = p["result"].value("id", 0);
    model_config = {{"providerId", provider}, {"model", "fake"}, {"baseUrl", ""}};
    std::filesystem::create_directories(root / "workspace");
    json r = kernel->Call("session/start", {{"model", model_config},
                                            {"workdir", (root / "workspace").string()},
                                            {"approvalPolicy", "bypass"}});
    session = r["result"].value("sessionId", "");
  }
  ~StdioRun() {
    model.reset();
    kernel.reset();
    std::filesystem::remove_all(root);
  }

  struct Turn {
    // sent_ms: "turn/start" written to the request's last byte read.
    double a_ms = 0, b_ms = 0, perDelta_us = 0, sent_ms = 0;
    Syncs before, after;
    size_t requestBytes = 0;
  };
  int want = 0;

  Turn turn(int deltas, const std::string& text) {
    model->SetAnswer(deltas, text);
    want = deltas;
    return started();
  }
  // A turn answered by the model's script (see RawModel::SetScript).
  Turn scripted(const std::vector<std::vector<std::string>>& answers) {
    model->SetScript(answers);
    want = 0;
    Turn t = started();
    t.perDelta_us = 0;
    return t;
  }

  // "turn/start" to "turn/completed" with the answer set.
  Turn started() {
    const int deltas = std::max(want, 1);
    kernel->ResetDeltas();
    size_t seen = model->Exchanges().size();
    Syncs s0 = syncs.Read();
    int64_t t0 = nowNs();
    int64_t id = kernel->Send("turn/start", {{"sessionId", session}, {"text", "hello there"}});
    json reply = kernel->Reply(id).first;
    std::string turnID = reply["result"].value("turnId", "");
    KernelProcess::Completed done = kernel->WaitCompleted(turnID);
    model->WaitExchanges(seen + 1);
    RawModel::Exchange ex = model->Exchanges()[seen];
    Turn t;
    t.a_ms = (ex.firstByteNs - t0) / 1e6;
    t.sent_ms = (ex.lastByteInNs - t0) / 1e6;
    t.b_ms = (done.atNs - ex.lastByteNs) / 1e6;
    t.perDelta_us = (kernel->LastDeltaNs() - ex.deltasNs) / 1e3 / deltas;
    t.before = ex.atFirstByte - s0;
    t.after = done.syncs - ex.atLastByte;
    t.requestBytes = ex.requestBytes;
    return t;
  }
};

void BM_StdioTurns(benchmark::State& st) {
  const bool shm = st.range(0) != 0;
  const int turns = 30, deltas = 50;
  std::vector<double> a, b, perDelta, before, after, perTurn, sessionLog, rss, conns;
  double cpu = 0;
  for (auto _ : st) {
    StdioRun run(shm);
    Syncs s0 = run.syncs.Read();
    double cpu0 = run.kernel->CPUMillis();
    for (int i = 0; i < turns; i++) {
      StdioRun::Turn t = run.turn(deltas, "ok ");
      a.push_back(t.a_ms);
      b.push_back(t.b_ms);
      perDelta.push_back(t.perDelta_us);
      before.push_back(static_cast<double>(t.before.v[kTotal]));
      after.push_back(static_cast<double>(t.after.v[kTotal]));
    }
    // Writes left for after "turn/completed" count too.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Syncs all = run.syncs.Read() - s0;
    perTurn.push_back(static_cast<double>(all.v[kTotal]) / turns);
    sessionLog.push_back(static_cast<double>(all.v[kSessionLog]) / turns);
    cpu += run.kernel->CPUMillis() - cpu0;
    rss.push_back(run.kernel->PeakRSSMiB());
    conns.push_back(run.model->Connections());
  }
  st.counters["a_turn_to_request_ms"] = median(a);
  st.counters["b_last_byte_to_completed_ms"] = median(b);
  st.counters["per_delta_us"] = median(perDelta);
  st.counters["syncs_before_request"] = median(before);
  st.counters["syncs_after_stream"] = median(after);
  st.counters["syncs_per_turn"] = median(perTurn);
  st.counters["session_log_syncs_per_turn"] = median(sessionLog);
  st.counters["cpu_ms_per_turn"] = cpu / (turns * static_cast<double>(st.iterations()));
  st.counters["peak_rss_mib"] = median(rss);
  st.counters["connections"] = median(conns);
}

void BM_StdioDeltas(benchmark::State& st) {
  const int turns = 40, deltas = 200, few = 20;
  std::vector<double> perDelta;
  double cpu = 0, writes = 0, threadNs = 0, switches = 0, fewNs = 0, fewSwitches = 0;
  for (auto _ : st) {
    StdioRun run(false);
    run.turn(deltas, "lorem ipsum ");  // the first turn's one-time costs stay out
    double cpu0 = run.kernel->CPUMillis(), writes0 = run.kernel->WriteCalls();
    for (int i = 0; i < turns; i++) {
      KernelProcess::ThreadTotals t0 = run.kernel->LiveThreads();
      perDelta.push_back(run.turn(deltas, "lorem ipsum ").perDelta_us);
      KernelProcess::ThreadTotals t1 = run.kernel->LiveThreads();
      threadNs += t1.cpuNs - t0.cpuNs;
      switches += t1.switches - t0.switches;
      // The same turn with few deltas, right after: the difference is the
      // deltas' own, whatever the machine's load does meanwhile.
      run.turn(few, "lorem ipsum ");
      KernelProcess::ThreadTotals t2 = run.kernel->LiveThreads();
      fewNs += t2.cpuNs - t1.cpuNs;
      fewSwitches += t2.switches - t1.switches;
    }
    cpu += run.kernel->CPUMillis() - cpu0;
    writes += run.kernel->WriteCalls() - writes0;
  }
  std::sort(perDelta.begin(), perDelta.end());
  const double n = static_cast<double>(turns) * deltas * static_cast<double>(st.iterations());
  const double all = static_cast<double>(turns) * (deltas + few) * static_cast<double>(st.iterations());
  const double extra = static_cast<double>(turns) * (deltas - few) * static_cast<double>(st.iterations());
  st.counters["per_delta_p50_us"] = perDelta[perDelta.size() / 2];
  st.counters["per_delta_p90_us"] = perDelta[perDelta.size() * 9 / 10];
  // Whole turns, their own costs included.
  st.counters["cpu_us_per_delta"] = cpu * 1000 / all;
  st.counters["thread_cpu_us_per_delta"] = threadNs / 1000 / n;
  st.counters["switches_per_delta"] = switches / n;
  st.counters["write_calls_per_delta"] = writes / all;
  // What one more delta in a turn costs.
  st.counters["delta_own_cpu_us"] = (threadNs - fewNs) / 1000 / extra;
  st.counters["delta_own_switches"] = (switches - fewSwitches) / extra;
}

// Deltas written one at a time, 200 us apart (no backlog: each delta's own
// path), 10 turns of 200: the model's write of each delta to its frame read
// from the kernel's standard output, p50 and p90.
void BM_StdioDeltaLatency(benchmark::State& st) {
  const int turns = 10, deltas = 200;
  std::vector<double> us;
  for (auto _ : st) {
    StdioRun run(false);
    run.turn(deltas, "lorem ipsum ");  // the first turn's one-time costs stay out
    const size_t skip = run.kernel->StampedDeltaUs().size();
    for (int i = 0; i < turns; i++) {
      run.model->SetPacedAnswer(deltas, std::chrono::microseconds(200));
      run.want = deltas;
      run.kernel->ResetDeltas();
      int64_t id = run.kernel->Send("turn/start", {{"sessionId", run.session}, {"text", "hello there"}});
      run.kernel->WaitCompleted(run.kernel->Reply(id).first["result"].value("turnId", ""));
    }
    std::vector<double> got = run.kernel->StampedDeltaUs();
    us.insert(us.end(), got.begin() + static_cast<std::ptrdiff_t>(skip), got.end());
  }
  std::sort(us.begin(), us.end());
  st.counters["deltas"] = static_cast<double>(us.size());
  st.counters["delta_p50_us"] = us.empty() ? 0 : us[us.size() / 2];
  st.counters["delta_p90_us"] = us.empty() ? 0 : us[us.size() * 9 / 10];
}

void BM_StdioLongChat(benchmark::State& st) {
  const bool shm = st.range(0) != 0;
  const int turns = 100, deltas = 200;
  std::vector<double> a1, b1, aN, bN;
  double history = 0;
  for (auto _ : st) {
    StdioRun run(shm);
    for (int i = 0; i < turns; i++) {
      StdioRun::Turn t = run.turn(deltas, "lorem ipsum dolor sit amet, co");
      if (i < 5) {
        a1.push_back(t.a_ms);
        b1.push_back(t.b_ms);
      } else if (i >= turns - 5) {
        aN.push_back(t.a_ms);
        bN.push_back(t.b_ms);
      }
      history = static_cast<double>(t.requestBytes);
    }
  }
  st.counters["a_turn1_ms"] = median(a1);
  st.counters["a_turn100_ms"] = median(aN);
  st.counters["b_turn1_ms"] = median(b1);
  st.counters["b_turn100_ms"] = median(bN);
  st.counters["request_kib_at_turn100"] = history / 1024;
}

// 150 turns of 200 deltas: both edges of every turn, so that a cost that
// comes once the chat passes some size shows as the turns it lands on.
// NORVEL_BENCH_SERIES names a file for the per-turn figures (CSV).
void BM_StdioLongChatPerTurn(benchmark::State& st) {
  const bool shm = st.range(0) != 0;
  const int turns = 150, deltas = 200;
  std::vector<double> a, b;
  std::vector<StdioRun::Turn> all;
  for (auto _ : st) {
    StdioRun run(shm);
    for (int i = 0; i < turns; i++) {
      StdioRun::Turn t = run.turn(deltas, "lorem ipsum dolor sit amet, co");
      a.push_back(t.a_ms);
      b.push_back(t.b_ms);
      all.push_back(t);
    }
  }
  if (const char* series = std::getenv("NORVEL_BENCH_SERIES")) {
    std::ofstream f(series);
    f << "turn,a_ms,b_ms,request_bytes,syncs_before,syncs_after,db_syncs_after\n";
    for (size_t i = 0; i < all.size(); i++) {
      const StdioRun::Turn& t = all[i];
      f << i + 1 << "," << t.a_ms << "," << t.b_ms << "," << t.requestBytes << "," << t.before.v[kTotal] << ","
        << t.after.v[kTotal] << "," << t.after.v[kSessionDb] << "\n";
    }
  }
  const double aMid = median(a), bMid = median(b);
  size_t worstB = 0, worstA = 0;
  int overB = 0;
  for (size_t i = 0; i < b.size(); i++) {
    if (b[i] > b[worstB]) worstB = i;
    if (a[i] > a[worstA]) worstA = i;
    if (b[i] > 3 * bMid) overB++;
  }
  st.counters["a_p50_ms"] = aMid;
  st.counters["a_max_ms"] = a.empty() ? 0 : a[worstA];
  st.counters["a_max_turn"] = static_cast<double>(worstA + 1);
  st.counters["b_p50_ms"] = bMid;
  st.counters["b_max_ms"] = b.empty() ? 0 : b[worstB];
  st.counters["b_max_turn"] = static_cast<double>(worstB + 1);
  st.counters["b_turns_over_3x_p50"] = overB;
}

// One session over 500 turns of 200 deltas, as the app's kernel runs it
// (live timeline on): edges a and b and the kernel's CPU per turn, each the
// median of a window of ten turns, so that work growing with the history
// shows as the later windows against the first. NORVEL_BENCH_SERIES names a
// file for the per-turn figures (CSV).
void BM_StdioLongChatWindows(benchmark::State& st) {
  const int turns = static_cast<int>(st.range(0)), deltas = 200, window = 10;
  std::vector<double> a, b, cpu;
  double history = 0;
  for (auto _ : st) {
    StdioRun run(false, true);
    for (int i = 0; i < turns; i++) {
      KernelProcess::ThreadTotals t0 = run.kernel->LiveThreads();
      StdioRun::Turn t = run.turn(deltas, "lorem ipsum dolor sit amet, co");
      KernelProcess::ThreadTotals t1 = run.kernel->LiveThreads();
      a.push_back(t.a_ms);
      b.push_back(t.b_ms);
      cpu.push_back((t1.cpuNs - t0.cpuNs) / 1e6);
      history = static_cast<double>(t.requestBytes);
    }
  }
  if (const char* series = std::getenv("NORVEL_BENCH_SERIES")) {
    std::ofstream f(series);
    f << "turn,a_ms,b_ms,cpu_ms\n";
    for (size_t i = 0; i < a.size(); i++) f << i + 1 << "," << a[i] << "," << b[i] << "," << cpu[i] << "\n";
  }
  auto at = [&](const std::vector<double>& v, int first) {
    return median(std::vector<double>(v.begin() + first, v.begin() + std::min<int>(first + window, v.size())));
  };
  const int last = std::max(0, static_cast<int>(a.size()) - window);
  for (int first : {0, 90, 240, last}) {
    if (first >= static_cast<int>(a.size())) continue;
    std::string name = "turns" + std::to_string(first + 1) + "_" + std::to_string(first + window);
    st.counters["a_" + name + "_ms"] = at(a, first);
    st.counters["b_" + name + "_ms"] = at(b, first);
    st.counters["cpu_" + name + "_ms"] = at(cpu, first);
  }
  if (!a.empty()) {
    st.counters["a_last_over_first"] = at(a, last) / at(a, 0);
    st.counters["b_last_over_first"] = at(b, last) / at(b, 0);
  }
  st.counters["request_mib_last"] = history / (1 << 20);
}

// The answers of one wire dialect for the long-history case: reasoning
// (with the state a service wants back: encrypted content, a signature)
// and a text, or reasoning and a call of read_file.
std::vector<std::string> dialectAnswer(int dialect, int turn, bool call, size_t stateBytes) {
  namespace f = norvel::fake;
  const std::string n = std::to_string(turn);
  const std::vector<std::string> text = {
      "Here is what I found ", "about turn " + n + ": ",
      "lorem ipsum dolor sit amet, consectetur adipiscing elit. "};
  const std::vector<std::string> thought = {"Let me think ", "about turn " + n + "."};
  const std::string args = R"({"path":"notes.txt"})";
  const std::string opaque = "state" + n + "-" + std::string(stateBytes, 'x');
  switch (dialect) {
    case 1: {
      f::responses::Item reasoning = f::responses::ReasoningItem(thought, opaque);
      return f::responses::Events(
          {reasoning, call ? f::responses::CallItem("call_" + n, "read_file", {args})
                           : f::responses::MessageItem(text)});
    }
    case 2: {
      f::anthropic::Block thinking = f::anthropic::ThinkingBlock(thought, opaque);
      if (call)
        return f::anthropic::Events(
            {thinking, f::anthropic::ToolUseBlock("toolu_" + n, "read_file", {args})}, "tool_use");
      return f::anthropic::Events({thinking, f::anthropic::TextBlock(text)});
    }
    case 3: {
      std::vector<std::string> pieces = {
          f::gemini::Chunk({f::gemini::ThoughtPart(thought[0] + thought[1])})};
      if (call) {
        pieces.push_back(
            f::gemini::Chunk({f::gemini::CallPart("read_file", args)}, "STOP", {20, 5, 3, 28}));
      } else {
        // The signature of the thinking comes with the answer's first part.
        pieces.push_back(f::gemini::Chunk(
            {R"({"text":")" + text[0] + R"(","thoughtSignature":")" + opaque + R"("})"}));
        for (size_t k = 1; k < text.size(); k++)
          pieces.push_back(f::gemini::Chunk({f::gemini::TextPart(text[k])}));
        pieces.push_back(f::gemini::Chunk({}, "STOP", {20, 5, 3, 28}));
      }
      return pieces;
    }
    default: {
      std::vector<std::string> pieces;
      for (const std::string& t : thought) pieces.push_back(f::chat::ReasoningChunk(t));
      if (call) {
        pieces.push_back(f::chat::ToolCallChunk(0, "call_" + n, "read_file", args));
        pieces.push_back(f::chat::FinishChunk("tool_calls"));
      } else {
        for (const std::string& t : text) pieces.push_back(f::chat::TextChunk(t));
        pieces.push_back(f::chat::FinishChunk("stop"));
      }
      pieces.push_back(f::chat::UsageChunk(20, 5, 25));
      pieces.push_back(f::chat::Done());
      return pieces;
    }
  }
}

// One session in each wire dialect over 1,000 turns (every fourth with a
// call of read_file before its answer; every answer with reasoning and the
// state its service wants back, of the size given: 1,500 bytes as services
// send it for long thinking, 100 for short): prep ("turn/start" written to
// the first byte of the turn's first request at the model, which curl
// writes once the body is built and before it sends it), sent (to the last
// byte of that request, the body's transfer included) and the kernel's CPU
// per turn, each the median of turns 6 to 15 ("turn10") and of the last ten
// ("turn1000") over three runs, with the last request's size.
// NORVEL_BENCH_SERIES names a file for the per-turn figures (CSV).
void BM_StdioLongHistory(benchmark::State& st) {
  static const char* kProtocols[] = {"chat-completions", "responses", "anthropic-messages",
                                     "gemini"};
  const int dialect = static_cast<int>(st.range(0)), turns = static_cast<int>(st.range(1));
  const size_t stateBytes = static_cast<size_t>(st.range(2));
  st.SetLabel(kProtocols[dialect]);
  // By turn, over the runs.
  std::vector<std::vector<double>> prep(turns), sent(turns), cpu(turns);
  double request = 0;
  for (auto _ : st) {
    StdioRun run(false, false, kProtocols[dialect]);
    std::ofstream(run.root / "workspace" / "notes.txt") << "the notes of the long chat\n";
    for (int i = 0; i < turns; i++) {
      std::vector<std::vector<std::string>> answers;
      if (i % 4 == 3) answers.push_back(dialectAnswer(dialect, i, true, stateBytes));
      answers.push_back(dialectAnswer(dialect, i, false, stateBytes));
      KernelProcess::ThreadTotals t0 = run.kernel->LiveThreads();
      StdioRun::Turn t = run.scripted(answers);
      KernelProcess::ThreadTotals t1 = run.kernel->LiveThreads();
      prep[i].push_back(t.a_ms);
      sent[i].push_back(t.sent_ms);
      cpu[i].push_back((t1.cpuNs - t0.cpuNs) / 1e6);
      request = static_cast<double>(t.requestBytes);
    }
  }
  if (const char* series = std::getenv("NORVEL_BENCH_SERIES")) {
    std::ofstream f(std::string(series) + "." + kProtocols[dialect] + "." +
                    std::to_string(stateBytes));
    f << "turn,prep_ms,sent_ms,cpu_ms\n";
    for (int i = 0; i < turns; i++)
      f << i + 1 << "," << median(prep[i]) << "," << median(sent[i]) << "," << median(cpu[i])
        << "\n";
  }
  // Ten turns around the one named, every run's.
  auto window = [&](const std::vector<std::vector<double>>& v, int first) {
    std::vector<double> all;
    for (int i = std::max(0, first); i < std::min(first + 10, turns); i++)
      all.insert(all.end(), v[i].begin(), v[i].end());
    return median(all);
  };
  st.counters["prep_turn10_ms"] = window(prep, 5);
  st.counters["prep_turn1000_ms"] = window(prep, turns - 10);
  st.counters["sent_turn10_ms"] = window(sent, 5);
  st.counters["sent_turn1000_ms"] = window(sent, turns - 10);
  st.counters["cpu_turn10_ms"] = window(cpu, 5);
  st.counters["cpu_turn1000_ms"] = window(cpu, turns - 10);
  st.counters["request_kib_last"] = request / 1024;
}

// What a request body of n KiB costs its sender by itself, however it is
// built: the kernel's HTTP client (curl, as the model clients use it)
// posting n KiB to the raw loopback service, which answers with a few
// bytes, 100 times on one connection, each beside a post of 2 KiB: the CPU
// of the posting thread per request (curl's copy of the body, the socket's
// copy and the loopback's TCP work done in the sender's name) and what the
// bigger body costs above the small one.
void BM_PostBodyFloor(benchmark::State& st) {
  const size_t bytes = static_cast<size_t>(st.range(0)) << 10, small = 2 << 10;
  const int posts = 100;
  std::vector<double> big, base;
  for (auto _ : st) {
    std::filesystem::path root = benchRoot(false, "post");
    {
      SyncFile syncs(root / "syncs");
      RawModel model(syncs, [](int64_t) { return true; });
      model.SetAnswer(1, "ok");
      norvel::http::Client client;
      const std::string url = model.BaseURL() + "/chat/completions";
      auto post = [&](size_t n) {
        norvel::http::Request r = norvel::http::NewRequest("POST", url, std::string(n, 'x'));
        r.headers.Set("Content-Type", "application/json");
        timespec a{}, b{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        auto res = client.Do(norvel::Context::Background(), r);
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        if (!res.ok()) st.SkipWithError(res.error().Message().c_str());
        return ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / 1e3;
      };
      post(small);
      for (int i = 0; i < posts; i++) {
        base.push_back(post(small));
        big.push_back(post(bytes));
      }
    }
    std::filesystem::remove_all(root);
  }
  st.counters["cpu_us_per_post"] = median(big);
  st.counters["cpu_us_per_2kib_post"] = median(base);
  st.counters["cpu_us_above_2kib"] = median(big) - median(base);
}

// "turn/start" written at once on n different sessions (n = 1 is the turn
// alone), 20 rounds: p50 and p90 of "turn/start" written (the first of the
// round) to the first byte of each model request.
void BM_StdioConcurrentTurns(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0)), rounds = 20, deltas = 5;
  const bool shm = st.range(1) != 0;
  std::vector<double> a, syncs;
  double connections = 0, cpu = 0;
  for (auto _ : st) {
    StdioRun run(shm);
    std::vector<std::string> sessions = {run.session};
    for (int i = 1; i < n; i++) {
      json r = run.kernel->Call("session/start", {{"model", run.model_config},
                                                  {"workdir", (run.root / "workspace").string()},
                                                  {"approvalPolicy", "bypass"}});
      sessions.push_back(r["result"].value("sessionId", ""));
    }
    run.model->SetAnswer(deltas, "ok ");
    const double cpu0 = run.kernel->CPUMillis();
    for (int round = 0; round < rounds; round++) {
      run.want = n * deltas;
      run.kernel->ResetDeltas();
      size_t seen = run.model->Exchanges().size();
      Syncs s0 = run.syncs.Read();
      int64_t t0 = nowNs();
      std::vector<int64_t> ids;
      for (const auto& s : sessions) ids.push_back(run.kernel->Send("turn/start", {{"sessionId", s}, {"text", "hello there"}}));
      std::vector<std::string> turnIDs;
      for (int64_t id : ids) turnIDs.push_back(run.kernel->Reply(id).first["result"].value("turnId", ""));
      run.model->WaitExchanges(seen + n);
      for (const auto& t : turnIDs) run.kernel->WaitCompleted(t);
      auto ex = run.model->Exchanges();
      for (size_t i = seen; i < ex.size(); i++) {
        a.push_back((ex[i].firstByteNs - t0) / 1e6);
        syncs.push_back(static_cast<double>((ex[i].atFirstByte - s0).v[kSessionLog]));
      }
    }
    cpu += run.kernel->CPUMillis() - cpu0;
    connections += run.model->Connections();
  }
  // The kernel's CPU over every round, whole turns included.
  st.counters["kernel_cpu_ms_per_turn"] = cpu / (rounds * n * static_cast<double>(st.iterations()));
  // Connections made to the model service over all rounds: n when every
  // round after the first reuses them.
  st.counters["connections"] = connections / static_cast<double>(st.iterations());
  // The session log's syncs of the round before each model request.
  st.counters["log_syncs_before_request_p50"] = median(syncs);
  std::sort(a.begin(), a.end());
  st.counters["a_p50_ms"] = a.empty() ? 0 : a[a.size() / 2];
  st.counters["a_p90_ms"] = a.empty() ? 0 : a[std::min(a.size() - 1, a.size() * 9 / 10)];
}

// What a long-running kernel keeps: RSS after turn 10 and after the last
// of 500 turns of 200 deltas in the same run, against the size of the
// history (the last request's bytes, which carry all of it). Each point is
// read twice: at once, and at rest (once the kernel has been idle long
// enough to give back what its turns freed).
void BM_StdioMemory(benchmark::State& st) {
  const int turns = static_cast<int>(st.range(0)), deltas = 200;
  double at10 = 0, atEnd = 0, rest10 = 0, restEnd = 0, history = 0;
  // The turn times of the last ten turns, so that memory kept down is not
  // paid for in latency.
  std::vector<double> lastA, lastB;
  auto atRest = [](StdioRun& run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return run.kernel->RSSMiB();
  };
  for (auto _ : st) {
    StdioRun run(false, true);
    for (int i = 1; i <= turns; i++) {
      StdioRun::Turn t = run.turn(deltas, "lorem ipsum dolor sit amet, co");
      if (i == 10) {
        at10 = run.kernel->RSSMiB();
        rest10 = atRest(run);
      }
      history = static_cast<double>(t.requestBytes);
      if (i > turns - 10) {
        lastA.push_back(t.a_ms);
        lastB.push_back(t.b_ms);
      }
    }
    atEnd = run.kernel->RSSMiB();
    restEnd = atRest(run);
  }
  st.counters["rss_turn10_mib"] = at10;
  st.counters["rss_last_mib"] = atEnd;
  st.counters["growth_mib"] = atEnd - at10;
  st.counters["growth_at_rest_mib"] = restEnd - rest10;
  st.counters["history_mib"] = history / (1 << 20);
  st.counters["growth_per_delta_b"] = (atEnd - at10) * (1 << 20) / ((turns - 10) * static_cast<double>(deltas));
  st.counters["last_a_p50_ms"] = median(lastA);
  st.counters["last_b_p50_ms"] = median(lastB);
}

// An answer that streams past the 64 MiB cap, as text or as reasoning: the
// kernel's peak RSS above its RSS before the turn, the session database
// (and its WAL) after it, and the next request's size.
void BM_StdioCappedAnswer(benchmark::State& st) {
  const bool reasoning = st.range(0) != 0;
  const size_t piece = 64 << 10, cap = 64 << 20;
  const int pieces = static_cast<int>(cap / piece) + 1;
  double peak = 0, db = 0, next = 0;
  for (auto _ : st) {
    StdioRun run(false, true);
    run.turn(10, "warm ");
    run.kernel->ResetPeak();
    double before = run.kernel->RSSMiB();
    run.model->SetAnswer(pieces, std::string(piece, 'x'), reasoning);
    run.want = pieces - 1;  // the last piece passes the cap and is never shown
    run.kernel->ResetDeltas();
    int64_t id = run.kernel->Send("turn/start", {{"sessionId", run.session}, {"text", "write a lot"}});
    run.kernel->WaitCompleted(run.kernel->Reply(id).first["result"].value("turnId", ""));
    peak = run.kernel->PeakRSSMiB() - before;
    auto size = [&](const char* name) {
      std::error_code ec;
      auto n = std::filesystem::file_size(run.root / "data" / name, ec);
      return ec ? 0.0 : static_cast<double>(n);
    };
    db = (size("sessions.db") + size("sessions.db-wal")) / (1 << 20);
    next = static_cast<double>(run.turn(10, "short ").requestBytes) / (1 << 20);
  }
  st.counters["peak_above_before_mib"] = peak;
  st.counters["cap_mib"] = static_cast<double>(cap >> 20);
  st.counters["session_db_and_wal_mib"] = db;
  st.counters["next_request_mib"] = next;
}

// Heavy requests at once: 200 "session/history" of a chat whose history is
// 10 MiB (the kernel's peak RSS above its RSS before them, against one
// request alone), and 300 "mcp/probe" of 300 stdio servers that never
// answer and exit after 0.2 s (the most threads seen, sampled every 20 ms).
void BM_StdioHeavyRequests(benchmark::State& st) {
  double one = 0, many = 0;
  int threadsBefore = 0, threadsMost = 0;
  for (auto _ : st) {
    StdioRun run(false, true);
    const int pieces = 160;
    run.model->SetAnswer(pieces, std::string(64 << 10, 'h'));
    run.want = pieces;
    run.kernel->ResetDeltas();
    int64_t t = run.kernel->Send("turn/start", {{"sessionId", run.session}, {"text", "a long one"}});
    run.kernel->WaitCompleted(run.kernel->Reply(t).first["result"].value("turnId", ""));
    run.kernel->ResetPeak();
    double before = run.kernel->RSSMiB();
    run.kernel->Call("session/history", {{"sessionId", run.session}});
    one = run.kernel->PeakRSSMiB() - before;
    run.kernel->ResetPeak();
    before = run.kernel->RSSMiB();
    std::vector<int64_t> ids;
    for (int i = 0; i < 200; i++) ids.push_back(run.kernel->Send("session/history", {{"sessionId", run.session}}));
    for (int64_t id : ids) run.kernel->Reply(id);
    many = run.kernel->PeakRSSMiB() - before;

    threadsBefore = run.kernel->Threads();
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread sampler([&] {
      while (!done) {
        most = std::max(most.load(), run.kernel->Threads());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    ids.clear();
    for (int i = 0; i < 300; i++) {
      // Servers of their own: probes of one server share an answer.
      ids.push_back(run.kernel->Send(
          "mcp/probe", {{"server", {{"command", "sleep"}, {"args", {"0.2"}}, {"env", {{"N", std::to_string(i)}}}}}}));
    }
    for (int64_t id : ids) run.kernel->Reply(id);
    done = true;
    sampler.join();
    threadsMost = most;
  }
  st.counters["history_one_peak_mib"] = one;
  st.counters["history_200_peak_mib"] = many;
  st.counters["threads_before_probes"] = threadsBefore;
  st.counters["threads_most_300_probes"] = threadsMost;
}

void BM_StdioStartup(benchmark::State& st) {
  const bool shm = st.range(0) != 0, reused = st.range(1) != 0;
  std::filesystem::path keep = benchRoot(shm, "startup");
  std::vector<double> ms, syncs, rss;
  if (reused) {
    SyncFile f(keep / "syncs");
    KernelProcess k(keep, f);
    k.Call("initialize", json::object());
  }
  for (auto _ : st) {
    std::filesystem::path root = reused ? keep : benchRoot(shm, "fresh");
    SyncFile f(root / "syncs");
    {
      KernelProcess k(root, f);
      auto [reply, at] = k.Reply(k.Send("initialize", json::object()));
      ms.push_back((at - k.spawnedNs()) / 1e6);
      syncs.push_back(static_cast<double>(f.Read().v[kTotal]));
      rss.push_back(k.RSSMiB());
    }
    if (!reused) std::filesystem::remove_all(root);
  }
  std::filesystem::remove_all(keep);
  st.counters["initialize_p50_ms"] = median(ms);
  st.counters["syncs_before_answer"] = median(syncs);
  st.counters["rss_after_initialize_mib"] = median(rss);
}

// The first turn of a new kernel against its second: what the first HTTP
// request pays once (opening libcurl, the first connection).
void BM_StdioFirstTurn(benchmark::State& st) {
  std::vector<double> first, second, extra;
  for (auto _ : st) {
    StdioRun run(false);
    double a1 = run.turn(20, "ok ").a_ms;
    double a2 = run.turn(20, "ok ").a_ms;
    first.push_back(a1);
    second.push_back(a2);
    extra.push_back(a1 - a2);
  }
  st.counters["first_turn_a_ms"] = median(first);
  st.counters["second_turn_a_ms"] = median(second);
  st.counters["first_turn_extra_ms"] = median(extra);
}

BENCHMARK(BM_TurnStartToModelRequest)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaLatency)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiftySessionsAtOnce)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioTurns)->ArgName("shm")->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioDeltas)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioDeltaLatency)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioLongChat)->ArgName("shm")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioLongChatPerTurn)->ArgName("shm")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioLongChatWindows)->ArgName("turns")->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioLongHistory)
    ->ArgNames({"dialect", "turns", "state"})
    ->ArgsProduct({{0, 1, 2, 3}, {1000}, {1500, 100}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostBodyFloor)
    ->ArgName("kib")
    ->Arg(311)
    ->Arg(633)
    ->Arg(2340)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioConcurrentTurns)->ArgNames({"sessions", "shm"})->ArgsProduct({{1, 10, 50}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioMemory)->ArgName("turns")->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioCappedAnswer)->ArgName("reasoning")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioHeavyRequests)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioFirstTurn)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioStartup)->ArgNames({"shm", "reused"})->ArgsProduct({{0, 1}, {0, 1}})->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

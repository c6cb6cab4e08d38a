/*
 * Runs a loopback HTTP server and a WebSocket frame server over one shared state, guarded by one
 * mutex and signalled by one condition variable. An HTTP request is recorded first, then answered
 * from a script queued for its path or by the built-in handler; the endpoint handler hands out the
 * frame server's address. Each long connection alternates between sending what is queued and
 * reading one client message, and records pings and answers. The test thread pushes frames,
 * scripts and stalls, and sleeps in the Wait methods until enough has been recorded. Start must
 * come before ports and addresses are read.
 */
#include "testing/fake_feishu.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "testing/ws_server.h"

namespace norvel::fake {

namespace {

// Reads one top-level string member. Bad JSON, a root that is not an object, a missing key and a
// non-string value all give "", so the handlers need no error path.
std::string field(std::string_view json, std::string_view key) {
  auto doc = json::Document::ParseView(json);
  if (!doc.ok() || !doc->Root().IsObject()) return "";
  auto v = doc->Root().Find(key);
  return v.valid() && v.IsString() ? v.GetString() : "";
}

std::string jsonText(const std::function<void(json::Writer&)>& fill) {
  json::Writer w;
  fill(w);
  return w.str();
}

}  // namespace

struct FakeFeishu::Impl {
  FeishuOptions opts;
  std::unique_ptr<httplib::Server> http;
  std::thread httpThread;
  int httpPort = 0;
  std::unique_ptr<WSServer> ws;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Once set, it lets later stalling scripts through as well, until StallConnection clears it
  // again.
  bool released = false;
  bool stalled = false;
  bool stopping = false;
  int tokens = 0;
  // Tokens are added and never removed, so an earlier token keeps working after a newer one is
  // issued; tokenExpire is only reported to the client, not enforced here.
  std::set<std::string> issued;
  std::map<std::string, std::deque<FeishuScript>> scripts;
  std::vector<FeishuRequest> requests;
  std::vector<FeishuReply> replies;
  std::vector<FeishuAnswer> answers;
  std::vector<feishu::Frame> pings;
  std::vector<std::string> connections;
  uint64_t seq = 0;

  struct Out {
    bool close = false;
    int code = 1000;  // 0: cut without a close frame
    std::string bytes;
  };
  // The queue belongs to the server, not to one connection. If frame A, a close and frame B are
  // queued, A goes out, the connection ends, and B waits for the next connection.
  std::deque<Out> out;

  // pred runs with mu held, so it must read the fields directly: calling Requests() or another
  // locking accessor from it would lock mu twice. Code that changes a watched vector has to notify
  // cv. On a timeout the result is pred's last value, false.
  template <class Pred>
  bool waitFor(Pred pred) const {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), pred);
  }

  // The scripted answer for this request, if any (after its stall).
  std::optional<FeishuScript> scripted(const std::string& path) {
    std::unique_lock<std::mutex> lk(mu);
    auto it = scripts.find(path);
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    // The script leaves the queue before the stall, so a second request to the same path meanwhile
    // gets the next script. The local copy stays valid while the wait gives up mu.
    FeishuScript s = it->second.front();
    it->second.pop_front();
    if (s.stall) cv.wait(lk, [&] { return released || stopping; });
    return s;
  }

  // Runs before a script is looked up, so a test can wait for a request that is itself stalled and
  // only then call Release.
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> g(mu);
    requests.push_back({req.method, req.path, req.get_header_value("Authorization"), req.body});
    cv.notify_all();
  }

  bool authorized(const httplib::Request& req) {
    std::string a = req.get_header_value("Authorization");
    std::lock_guard<std::mutex> g(mu);
    // The prefix is 7 characters long: "Bearer t-fake1" matches at position 0 and leaves "t-fake1"
    // to look up. Without the prefix, substr is not reached.
    return a.rfind("Bearer ", 0) == 0 && issued.count(a.substr(7));
  }

  // Records, then answers from the script or with fn.
  httplib::Server::Handler route(std::function<void(const httplib::Request&, httplib::Response&)> fn) {
    // The handler owns a copy of fn, because the server calls it after routes() has returned. A
    // script replaces fn as a whole: it skips the credential checks, issues no token and adds
    // nothing to replies.
    return [this, fn](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (auto s = scripted(req.path)) {
        res.status = s->status;
        res.set_content(s->body, "application/json");
        return;
      }
      fn(req, res);
    };
  }

  std::string wsURL() const {
    std::string scheme = opts.certFile.empty() ? "ws" : "wss";
    std::string host = opts.wsHost.empty() ? "127.0.0.1:" + std::to_string(ws->Port()) : opts.wsHost;
    return scheme + "://" + host + "/ws/v2?fpid=493&aid=552564&device_id=7452&access_key=ak-test&service_id=" +
           std::to_string(opts.serviceID) + "&ticket=tk-test";
  }

  void routes() {
    auto& s = *http;
    s.Post("/open-apis/auth/v3/tenant_access_token/internal", route([this](const httplib::Request& req, httplib::Response& res) {
      if (field(req.body, "app_id") != opts.appID || field(req.body, "app_secret") != opts.appSecret) {
        res.set_content(R"({"code":10014,"msg":"app secret invalid"})", "application/json");
        return;
      }
      std::string token;
      {
        std::lock_guard<std::mutex> g(mu);
        token = "t-fake" + std::to_string(++tokens);
        issued.insert(token);
      }
      res.set_content(jsonText([&](json::Writer& w) {
                        w.BeginObject().Key("code").Int(0).Key("msg").String("ok");
                        w.Key("tenant_access_token").String(token).Key("expire").Int(opts.tokenExpire).EndObject();
                      }),
                      "application/json");
    }));
    s.Get("/open-apis/bot/v3/info", route([this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req)) {
        res.status = 400;
        res.set_content(R"({"code":99991663,"msg":"Invalid access token for authorization."})", "application/json");
        return;
      }
      res.set_content(jsonText([&](json::Writer& w) {
                        w.BeginObject().Key("code").Int(0).Key("msg").String("ok").Key("bot").BeginObject();
                        w.Key("activate_status").Int(2).Key("app_name").String("Norvel Test");
                        w.Key("open_id").String(opts.botOpenID).EndObject().EndObject();
                      }),
                      "application/json");
    }));
    s.Post(R"(/open-apis/im/v1/messages/([^/]+)/reply)", route([this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req)) {
        res.status = 400;
        res.set_content(R"({"code":99991663,"msg":"Invalid access token for authorization."})", "application/json");
        return;
      }
      FeishuReply r;
      r.messageID = req.matches[1];
      r.msgType = field(req.body, "msg_type");
      r.content = field(req.body, "content");
      // content is JSON inside a JSON string, so it is parsed a second time: content {"text":"hi"}
      // gives "hi".
      r.text = field(r.content, "text");
      size_t n;
      {
        std::lock_guard<std::mutex> g(mu);
        replies.push_back(r);
        n = replies.size();
        cv.notify_all();
      }
      res.set_content(jsonText([&](json::Writer& w) {
                        w.BeginObject().Key("code").Int(0).Key("msg").String("success").Key("data").BeginObject();
                        w.Key("message_id").String("om_reply_" + std::to_string(n));
                        w.Key("parent_id").String(r.messageID).Key("msg_type").String("text").EndObject().EndObject();
                      }),
                      "application/json");
    }));
    s.Post("/callback/ws/endpoint", route([this](const httplib::Request& req, httplib::Response& res) {
      if (field(req.body, "AppID") != opts.appID || field(req.body, "AppSecret") != opts.appSecret) {
        res.set_content(R"({"code":1000040351,"msg":"incorrect app id or secret"})", "application/json");
        return;
      }
      res.set_content(jsonText([&](json::Writer& w) {
                        w.BeginObject().Key("code").Int(0).Key("msg").String("ok").Key("data").BeginObject();
                        w.Key("URL").String(wsURL()).Key("ClientConfig").BeginObject();
                        w.Key("ReconnectCount").Int(-1).Key("ReconnectInterval").Int(120);
                        w.Key("ReconnectNonce").Int(30).Key("PingInterval").Int(opts.pingInterval);
                        w.EndObject().EndObject().EndObject();
                      }),
                      "application/json");
    }));
  }

  std::string pongPayload() const {
    return jsonText([&](json::Writer& w) {
      w.BeginObject().Key("ReconnectCount").Int(-1).Key("ReconnectInterval").Int(120);
      w.Key("ReconnectNonce").Int(30).Key("PingInterval").Int(opts.pingInterval).EndObject();
    });
  }

  // Sends what is queued; false once the connection is to end.
  bool flush(WSSession& s) {
    for (;;) {
      Out o;
      {
        std::unique_lock<std::mutex> lk(mu);
        // A stall holds the connection here, between messages; a thread blocked in Read notices it
        // only on its next flush. stopping is tested right after the wait because Stop also ends
        // it, and nothing more is sent then.
        cv.wait(lk, [&] { return !stalled || released || stopping; });
        if (stopping) return false;
        if (out.empty()) return true;
        // Moved out under mu but written after the lock is gone, so a slow socket does not block
        // pushes or the HTTP handlers. A frame whose write fails is not put back.
        o = std::move(out.front());
        out.pop_front();
      }
      if (o.close) {
        if (o.code == 0) {
          s.Cut();
        } else {
          s.Close(o.code);
        }
        return false;
      }
      if (!s.Write(o.bytes, false)) return false;
    }
  }

  void serve(WSSession& s) {
    {
      std::lock_guard<std::mutex> g(mu);
      connections.push_back(s.Target());
      cv.notify_all();
    }
    // Flushing comes first, so frames pushed before the client connected go out without waiting
    // for a message from it. Each message read then allows one more flush.
    while (flush(s)) {
      auto m = s.Read();
      if (!m) return;
      auto f = feishu::DecodeFrame(*m);
      if (!f.ok()) continue;
      if (f->method == feishu::kMethodControl && f->Header("type") == "ping") {
        {
          std::lock_guard<std::mutex> g(mu);
          pings.push_back(*f);
          cv.notify_all();
        }
        // Starting from a copy keeps the ping's other headers and fields in the pong; only the
        // type and the payload are replaced.
        feishu::Frame pong = *f;
        pong.SetHeader("type", "pong");
        pong.payload = pongPayload();
        if (!s.Write(feishu::EncodeFrame(pong), false)) return;
      } else if (f->method == feishu::kMethodData) {
        FeishuAnswer a;
        a.frame = *f;
        a.messageID = f->Header("message_id");
        auto doc = json::Document::ParseView(f->payload);
        if (doc.ok() && doc->Root().IsObject()) {
          auto code = doc->Root().Find("code");
          if (code.valid()) code.GetInt64(&a.code);
        }
        std::lock_guard<std::mutex> g(mu);
        answers.push_back(std::move(a));
        cv.notify_all();
      }
    }
  }
};

FakeFeishu::FakeFeishu(FeishuOptions opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

FakeFeishu::~FakeFeishu() { Stop(); }

// The bind comes before the thread, so httpPort is known when Start returns. The lambdas hold the
// raw Impl pointer, which stays valid because the destructor calls Stop before impl_ goes away.
void FakeFeishu::Start() {
  Impl* p = impl_.get();
  if (p->opts.certFile.empty()) {
    p->http = std::make_unique<httplib::Server>();
  } else {
    p->http = std::make_unique<httplib::SSLServer>(p->opts.certFile.c_str(), p->opts.keyFile.c_str());
  }
  p->routes();
  p->httpPort = p->http->bind_to_any_port("127.0.0.1");
  p->httpThread = std::thread([p] { p->http->listen_after_bind(); });
  while (!p->http->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  p->ws = std::make_unique<WSServer>(WSServerOptions{p->opts.certFile, p->opts.keyFile},
                                     [p](WSSession& s) { p->serve(s); });
  p->ws->Start();
}

// Does nothing before Start or on a second call, since http is null then. stopping is set first,
// because threads waiting in scripted() or flush() would otherwise hold up the shutdown. It is
// never cleared, so one object serves a single run.
void FakeFeishu::Stop() {
  Impl* p = impl_.get();
  if (!p->http) return;
  {
    std::lock_guard<std::mutex> g(p->mu);
    p->stopping = true;
    p->cv.notify_all();
  }
  p->ws->Stop();
  // The client's kept-alive connections would hold the server's threads.
  http::CloseIdleConnections();
  p->http->stop();
  if (p->httpThread.joinable()) p->httpThread.join();
  p->http.reset();
}

std::string FakeFeishu::BaseURL() const {
  if (impl_->opts.certFile.empty()) return "http://127.0.0.1:" + std::to_string(impl_->httpPort);
  return "https://" + (impl_->opts.apiHost.empty() ? "127.0.0.1:" + std::to_string(impl_->httpPort) : impl_->opts.apiHost);
}
int FakeFeishu::HTTPPort() const { return impl_->httpPort; }
int FakeFeishu::WSPort() const { return impl_->ws->Port(); }
const FeishuOptions& FakeFeishu::Options() const { return impl_->opts; }

void FakeFeishu::Script(const std::string& path, FeishuScript s) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->scripts[path].push_back(std::move(s));
}

void FakeFeishu::Release() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->released = true;
  impl_->stalled = false;
  impl_->cv.notify_all();
}

void FakeFeishu::PushRaw(std::string bytes) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->out.push_back({false, 0, std::move(bytes)});
  impl_->cv.notify_all();
}

void FakeFeishu::PushFrame(const feishu::Frame& f) { PushRaw(feishu::EncodeFrame(f)); }

void FakeFeishu::PushEvent(const std::string& eventJSON, const std::string& messageID, size_t partBytes) {
  size_t size = partBytes == 0 ? eventJSON.size() : partBytes;
  // Rounds up: 10 bytes at partBytes 4 give (10 + 3) / 4 = 3 parts of 4, 4 and 2 bytes, with seq 0
  // to 2. An empty event is handled apart, since size may then be 0 and must not divide; it still
  // yields one frame with an empty payload.
  size_t sum = eventJSON.empty() ? 1 : (eventJSON.size() + size - 1) / size;
  std::vector<feishu::Frame> frames;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    for (size_t i = 0; i < sum; i++) {
      feishu::Frame f;
      f.seqID = ++impl_->seq;
      f.logID = 7000 + f.seqID;
      f.service = impl_->opts.serviceID;
      f.method = feishu::kMethodData;
      f.headers = {{"type", "event"},
                   {"message_id", messageID},
                   {"sum", std::to_string(sum)},
                   {"seq", std::to_string(i)},
                   {"trace_id", "trace-" + std::to_string(f.seqID)}};
      f.payload = eventJSON.substr(i * size, size);
      frames.push_back(std::move(f));
    }
  }
  // Pushed after the lock is released, because PushFrame ends in PushRaw, which takes mu itself.
  for (const auto& f : frames) PushFrame(f);
}

void FakeFeishu::PushClose(int code) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->out.push_back({true, code, ""});
  impl_->cv.notify_all();
}

void FakeFeishu::PushCut() { PushClose(0); }

// No notify is needed, as the change can only keep waiting threads waiting. Clearing released also
// arms stalling scripts again.
void FakeFeishu::StallConnection() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->stalled = true;
  impl_->released = false;
}

// Each accessor returns a snapshot copied under mu, so the caller may walk it while the servers
// keep recording. decltype of the plain member gives a value, not a reference.
#define NORVEL_FEISHU_COPY(name, member)                     \
  auto FakeFeishu::name() const -> decltype(impl_->member) { \
    std::lock_guard<std::mutex> g(impl_->mu);                \
    return impl_->member;                                    \
  }
NORVEL_FEISHU_COPY(Requests, requests)
NORVEL_FEISHU_COPY(Replies, replies)
NORVEL_FEISHU_COPY(Answers, answers)
NORVEL_FEISHU_COPY(Pings, pings)
NORVEL_FEISHU_COPY(Connections, connections)
#undef NORVEL_FEISHU_COPY

std::vector<FeishuRequest> FakeFeishu::RequestsTo(const std::string& path) const {
  std::vector<FeishuRequest> out;
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// n is a total since the server was created, not a number of further replies: to await the second
// one, pass 2.
bool FakeFeishu::WaitForReplies(size_t n) const { return impl_->waitFor([&] { return impl_->replies.size() >= n; }); }
bool FakeFeishu::WaitForAnswers(size_t n) const { return impl_->waitFor([&] { return impl_->answers.size() >= n; }); }
bool FakeFeishu::WaitForConnections(size_t n) const {
  return impl_->waitFor([&] { return impl_->connections.size() >= n; });
}
bool FakeFeishu::WaitForPings(size_t n) const { return impl_->waitFor([&] { return impl_->pings.size() >= n; }); }
bool FakeFeishu::WaitForRequestsTo(const std::string& path, size_t n) const {
  return impl_->waitFor([&] {
    size_t k = 0;
    for (auto& r : impl_->requests) k += r.path == path;
    return k >= n;
  });
}

// A content that is set is used word for word, so a test can send broken content. It is written as
// a string, so the JSON inside is escaped.
std::string FeishuEvent(const FeishuMessage& m) {
  std::string content = m.content ? *m.content : jsonText([&](json::Writer& w) {
    w.BeginObject().Key("text").String(m.text).EndObject();
  });
  return jsonText([&](json::Writer& w) {
    w.BeginObject().Key("schema").String("2.0").Key("header").BeginObject();
    // The event id follows from the message id: "om_1" gives "ev_om_1", so two events for one
    // message share it.
    w.Key("event_id").String("ev_" + m.messageID).Key("event_type").String("im.message.receive_v1");
    w.Key("create_time").String("1734300000000").Key("token").String("").Key("app_id").String("cli_a5f3c2b1d4e6f708");
    w.Key("tenant_key").String("tenant").EndObject();
    w.Key("event").BeginObject().Key("sender").BeginObject().Key("sender_id").BeginObject();
    w.Key("open_id").String(m.senderOpenID).Key("union_id").String("on_x").Key("user_id").String("u_x").EndObject();
    w.Key("sender_type").String(m.senderType).Key("tenant_key").String("tenant").EndObject();
    w.Key("message").BeginObject().Key("message_id").String(m.messageID).Key("root_id").String("");
    w.Key("parent_id").String("").Key("create_time").String("1734300000000");
    w.Key("chat_id").String(m.chatID).Key("thread_id").String(m.threadID).Key("chat_type").String(m.chatType);
    w.Key("message_type").String(m.messageType).Key("content").String(content);
    w.Key("mentions").BeginArray();
    for (const auto& [key, openID] : m.mentions) {
      w.BeginObject().Key("key").String(key).Key("id").BeginObject().Key("open_id").String(openID);
      w.Key("union_id").String("on_m").Key("user_id").String("").EndObject();
      w.Key("name").String("Someone").Key("tenant_key").String("tenant").EndObject();
    }
    w.EndArray().EndObject().EndObject().EndObject();
  });
}

}  // namespace norvel::fake

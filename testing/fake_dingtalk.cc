/*
 * Plays the DingTalk services over two TLS servers on loopback: an HTTPS server for the
 * connection-opening and webhook posts, and a WebSocket server for the stream. Test threads queue
 * answers and stream actions, the server threads consume them and record what the client sent, and
 * the Wait methods block until enough has been recorded. All of that shared state sits in Impl
 * under one mutex and one condition variable, so code that changes something a waiter tests also
 * notifies. Start must run before the ports or ConnectTo are used, since it binds the HTTPS port
 * and creates the stream server.
 */
#include "testing/fake_dingtalk.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/http.h"
#include "base/json.h"
#include "base/time.h"
#include "base/url.h"
#include "testing/ws_server.h"

namespace norvel::fake {

namespace {

// Long enough for a loaded machine; a test that waits this long has failed.
constexpr auto kWaitLimit = std::chrono::seconds(60);

// One queued step for the stream: write a frame and then do what after says, or close the
// connection. For Close, frame and after are not looked at.
struct Action {
  enum Kind { Frame, Close } kind = Frame;
  std::string frame;
  FakeDingTalk::After after = FakeDingTalk::After::Nothing;
};

std::string frameJSON(const std::string& type, const std::string& topic, const std::string& messageID,
                      const std::string& data) {
  json::Writer w;
  w.BeginObject().Key("specVersion").String("1.0").Key("type").String(type).Key("headers").BeginObject();
  w.Key("appId").String("fake-app").Key("connectionId").String("fake-connection");
  w.Key("contentType").String("application/json");
  // Without an id the header is left out, and the one-argument Push then picks After::Nothing for
  // the frame.
  if (!messageID.empty()) w.Key("messageId").String(messageID);
  w.Key("time").String(std::to_string(timeutil::UnixMillis())).Key("topic").String(topic);
  // data goes in as a JSON string, not as a nested object, so a document such as {"a":1} arrives
  // with its quotes escaped and the client has to parse it a second time.
  w.EndObject().Key("data").String(data).EndObject();
  return w.Take();
}

}  // namespace

struct FakeDingTalk::Impl {
  // Must stay declared before https: members are initialised in declaration order, and https is
  // built from the paths held in cert.
  Certs::Pair cert;
  Names names;
  httplib::SSLServer https;
  std::unique_ptr<WSServer> stream;
  std::thread httpsThread;
  int httpsPort = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::deque<OpenAnswer> openScript;
  std::vector<std::string> openBodies;
  // Shared by all connections rather than held per connection, so what is pushed while no client
  // is connected waits for the next one.
  std::deque<Action> actions;
  std::vector<std::string> tickets;
  // Counts ends seen by a read. A connection that is superseded, stopped or fails on a write does
  // not add to it.
  size_t ended = 0;
  std::vector<std::string> acks;
  std::deque<OpenAnswer> webhookScript;
  std::vector<WebhookPost> posts;
  std::set<std::string> expired;
  // Never reset, so after Release later stalls pass straight through.
  bool released = false;

  Impl(Certs::Pair c, Names n)
      : cert(std::move(c)), names(std::move(n)), https(cert.cert.c_str(), cert.key.c_str()) {}

  // Evaluates pred with mu held, so pred may read the fields directly but must not call a method
  // that locks mu. Returns false if pred still fails after kWaitLimit.
  template <class Pred>
  bool waitFor(Pred pred) const {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, kWaitLimit, pred);
  }

  // Runs one client connection to its end. It registers the ticket, then takes actions off the
  // shared queue one by one, until a newer connection replaces it, the fake stops, or the
  // connection ends.
  void serveStream(WSSession& s) {
    size_t me;
    {
      std::lock_guard<std::mutex> g(mu);
      auto q = url::ParseQuery(url::Parse(s.Target()) ? url::Parse(s.Target())->rawQuery : "");
      tickets.push_back(q.count("ticket") ? q["ticket"].front() : "");
      // The position in tickets doubles as the connection's identity: it is the newest while me +
      // 1 == tickets.size(). The first has me 0; once a second registers, the size is 2 and the
      // first leaves its loop.
      me = tickets.size() - 1;
      cv.notify_all();
    }
    // Takes mu itself, through record and for ended, so it must be called without the lock.
    auto readUntilEnd = [&] {
      while (auto m = s.Read()) record(*m);
      std::lock_guard<std::mutex> g(mu);
      ended++;
      cv.notify_all();
    };
    for (;;) {
      Action a;
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return stopping || me + 1 != tickets.size() || !actions.empty(); });
        // Checked before the queue is touched, so a superseded connection leaves the pending
        // actions to the newer one.
        if (stopping || me + 1 != tickets.size()) return;
        a = std::move(actions.front());
        actions.pop_front();
      }
      if (a.kind == Action::Close) {
        s.Close(1011);
        // What the client still sends around the close is recorded as acks too, and the end then
        // counts for WaitEnded.
        readUntilEnd();
        return;
      }
      if (!s.Write(a.frame, true)) {
        std::lock_guard<std::mutex> g(mu);
        // Back to the front, not the end, so the frames keep the order in which they were pushed.
        actions.push_front(std::move(a));  // for the next connection
        cv.notify_all();
        return;
      }
      if (a.after == After::Nothing) continue;
      if (a.after == After::UntilClosed) {
        readUntilEnd();
        return;
      }
      // Takes whatever message comes next as the acknowledgement, without matching its messageId.
      // If the client ends the connection instead, the frame counts as delivered and is not queued
      // again.
      auto m = s.Read();
      if (!m) {
        std::lock_guard<std::mutex> g(mu);
        ended++;
        cv.notify_all();
        return;
      }
      record(*m);
    }
  }

  void record(const std::string& m) {
    std::lock_guard<std::mutex> g(mu);
    acks.push_back(m);
    cv.notify_all();
  }

  void routes() {
    https.Post("/v1.0/gateway/connections/open", [this](const httplib::Request& req, httplib::Response& res) {
      OpenAnswer a;
      bool scripted = false;
      size_t n;
      {
        std::lock_guard<std::mutex> g(mu);
        openBodies.push_back(req.body);
        // Scripted openings count as well: if the first answer was scripted, the first default one
        // carries ticket-2.
        n = openBodies.size();
        if (!openScript.empty()) {
          a = std::move(openScript.front());
          openScript.pop_front();
          scripted = true;
        }
        cv.notify_all();
      }
      if (!scripted) {
        json::Writer w;
        w.BeginObject().Key("endpoint").String("wss://" + names.streamHost + "/connect");
        w.Key("ticket").String("ticket-" + std::to_string(n)).EndObject();
        a.body = w.Take();
      }
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    https.Post("/robot/sendBySession", [this](const httplib::Request& req, httplib::Response& res) {
      OpenAnswer a{200, R"({"errcode":0,"errmsg":"ok"})"};
      {
        std::lock_guard<std::mutex> g(mu);
        // Rebuilt from the parsed path and parameters, so escapes and parameter order can differ
        // from what the client put on the wire.
        std::string target = req.path;
        if (!req.params.empty()) {
          target += "?";
          bool first = true;
          for (const auto& [k, v] : req.params) {
            target += (first ? "" : "&") + k + "=" + v;
            first = false;
          }
        }
        posts.push_back({target, req.body});
        // Expiry comes before the script, so a post to an expired session leaves the queued
        // answers for later posts.
        if (expired.count(req.get_param_value("session"))) {
          a.body = R"({"errcode":300001,"errmsg":"session expired"})";
        } else if (!webhookScript.empty()) {
          a = std::move(webhookScript.front());
          webhookScript.pop_front();
        }
        cv.notify_all();
      }
      // The post is already recorded and announced by now, so WaitWebhookPosts can return while
      // its answer is still held back.
      if (a.stall) {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return stopping || released; });
      }
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
  }
};

FakeDingTalk::FakeDingTalk(Certs::Pair cert, Names names)
    : impl_(std::make_unique<Impl>(std::move(cert), std::move(names))) {}

FakeDingTalk::FakeDingTalk(Certs::Pair cert) : FakeDingTalk(std::move(cert), Names()) {}

FakeDingTalk::~FakeDingTalk() { Stop(); }

void FakeDingTalk::Start() {
  Impl* p = impl_.get();
  p->routes();
  p->httpsPort = p->https.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until the server is stopped, hence the thread. The port is known from
  // the bind before it, and the loop below holds Start back until the server is running.
  p->httpsThread = std::thread([p] { p->https.listen_after_bind(); });
  while (!p->https.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  p->stream = std::make_unique<WSServer>(WSServerOptions{p->cert.cert, p->cert.key},
                                         [p](WSSession& s) { p->serveStream(s); });
  p->stream->Start();
}

void FakeDingTalk::Stop() {
  Impl* p = impl_.get();
  {
    std::lock_guard<std::mutex> g(p->mu);
    // Set before the servers are stopped, because it wakes stream connections waiting for an
    // action and webhook posts held in a stall, which would otherwise keep their threads blocked.
    p->stopping = true;
    p->cv.notify_all();
  }
  if (p->stream) p->stream->Stop();
  // False once joined, so the destructor skips this part after an explicit Stop.
  if (p->httpsThread.joinable()) {
    http::CloseIdleConnections();  // else the server waits out their keep-alive
    p->https.stop();
    p->httpsThread.join();
  }
}

const FakeDingTalk::Names& FakeDingTalk::names() const { return impl_->names; }

std::map<std::string, int> FakeDingTalk::ConnectTo() const {
  // Both HTTPS names lead to the same port, as one server tells the requests apart by path.
  return {{impl_->names.api + ":443", impl_->httpsPort},
          {impl_->names.webhookHost + ":443", impl_->httpsPort},
          {impl_->names.streamHost + ":443", impl_->stream->Port()}};
}

int FakeDingTalk::HTTPSPort() const { return impl_->httpsPort; }
int FakeDingTalk::StreamPort() const { return impl_->stream->Port(); }
std::string FakeDingTalk::APIBase() const { return "https://" + impl_->names.api; }

std::string FakeDingTalk::WebhookURL(const std::string& session) const {
  return "https://" + impl_->names.webhookHost + "/robot/sendBySession?session=" + session;
}

void FakeDingTalk::ScriptOpen(OpenAnswer a) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->openScript.push_back(std::move(a));
}

std::vector<std::string> FakeDingTalk::OpenBodies() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->openBodies;
}

bool FakeDingTalk::WaitOpens(size_t n) const {
  return impl_->waitFor([&] { return impl_->openBodies.size() >= n; });
}

void FakeDingTalk::Push(std::string frame) {
  // A frame with a messageId gets an answer.
  After after = frame.find("\"messageId\"") != std::string::npos ? After::Ack : After::Nothing;
  Push(std::move(frame), after);
}

void FakeDingTalk::Push(std::string frame, After after) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->actions.push_back({Action::Frame, std::move(frame), after});
  impl_->cv.notify_all();
}

void FakeDingTalk::CloseConnection() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->actions.push_back({Action::Close, "", After::Nothing});
  impl_->cv.notify_all();
}

void FakeDingTalk::Disconnect(const std::string& messageID) {
  // Nothing rather than Ack, although the frame has an id: the close must follow without waiting
  // for an answer. An answer that still comes is recorded while the closed connection is read out.
  Push(DisconnectFrame(messageID), After::Nothing);
  CloseConnection();
}

std::vector<std::string> FakeDingTalk::Tickets() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->tickets;
}

bool FakeDingTalk::WaitConnections(size_t n) const {
  return impl_->waitFor([&] { return impl_->tickets.size() >= n; });
}

bool FakeDingTalk::WaitEnded(size_t n) const {
  return impl_->waitFor([&] { return impl_->ended >= n; });
}

std::vector<std::string> FakeDingTalk::Acks() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->acks;
}

std::optional<std::string> FakeDingTalk::WaitAck(size_t i) const {
  // The index is 0-based, so i = 0 needs one ack. Reading it under a second lock is fine because
  // acks only grows.
  if (!impl_->waitFor([&] { return impl_->acks.size() > i; })) return std::nullopt;
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->acks[i];
}

void FakeDingTalk::ScriptWebhook(OpenAnswer a) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->webhookScript.push_back(std::move(a));
}

void FakeDingTalk::ExpireSession(const std::string& session) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->expired.insert(session);
}

void FakeDingTalk::Release() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->released = true;
  impl_->cv.notify_all();
}

std::vector<FakeDingTalk::WebhookPost> FakeDingTalk::WebhookPosts() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->posts;
}

bool FakeDingTalk::WaitWebhookPosts(size_t n) const {
  return impl_->waitFor([&] { return impl_->posts.size() >= n; });
}

std::string FakeDingTalk::PingFrame(const std::string& messageID, const std::string& data) {
  return frameJSON("SYSTEM", "ping", messageID, data);
}

std::string FakeDingTalk::DisconnectFrame(const std::string& messageID) {
  return frameJSON("SYSTEM", "disconnect", messageID, R"({"reason":"server restart"})");
}

std::string FakeDingTalk::CallbackFrame(const std::string& messageID, const std::string& data) {
  return frameJSON("CALLBACK", "/v1.0/im/bot/messages/get", messageID, data);
}

std::string FakeDingTalk::RobotMessage(const Robot& r) {
  // A zero expiry becomes one hour from now: 3600 * 1000 = 3,600,000 ms. A test that wants an
  // expired webhook passes a past time.
  long long expires = r.expiresAt != 0 ? r.expiresAt : timeutil::UnixMillis() + 3600LL * 1000;
  json::Writer w;
  w.BeginObject();
  w.Key("conversationId").String(r.conversationId);
  w.Key("chatbotCorpId").String("ding-corp");
  w.Key("chatbotUserId").String("robot-user");
  w.Key("msgId").String(r.msgId);
  w.Key("senderNick").String(r.senderNick);
  w.Key("isAdmin").Bool(false);
  w.Key("senderStaffId").String("staff-1");
  w.Key("sessionWebhookExpiredTime").Int(expires);
  w.Key("createAt").Int(timeutil::UnixMillis());
  w.Key("senderCorpId").String("ding-corp");
  w.Key("conversationType").String(r.conversationType);
  w.Key("senderId").String(r.senderId);
  if (!r.conversationTitle.empty()) w.Key("conversationTitle").String(r.conversationTitle);
  if (r.conversationType == "2") w.Key("isInAtList").Bool(r.isInAtList);
  w.Key("sessionWebhook").String(r.webhook);
  w.Key("robotCode").String("robot-code");
  w.Key("msgtype").String(r.msgtype);
  // Any other msgtype gets a content object with a fixed download code, and r.content is not sent.
  if (r.msgtype == "text") {
    w.Key("text").BeginObject().Key("content").String(r.content).EndObject();
  } else {
    w.Key("content").BeginObject().Key("downloadCode").String("dl-1").EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace norvel::fake

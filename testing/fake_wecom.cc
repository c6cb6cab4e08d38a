/*
 * Runs a WebSocket server on loopback that plays a bot service for tests: it records what clients
 * send, answers by standing rules or one-time scripted answers, and lets the test push frames or
 * break connections. One I/O thread runs the sessions and owns the connection maps, held answers,
 * timers and waiting pushes. Public methods reach that state by posting to the thread, while
 * counters, recorded messages, rules and scripts lie under a mutex whose condition variable wakes
 * the waiting methods. A message goes from a session's read loop to Impl::message, which picks an
 * answer, and Impl::answer sends, delays, holds or drops it.
 */
#include "testing/fake_wecom.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/json.h"

namespace norvel::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Bound on the waits of waitFor: a condition that never comes true gives false after a minute
// instead of hanging the test.
constexpr auto kWaitLimit = std::chrono::seconds(60);

// One connection. The blocking sessions of ws_server cannot write while a
// read waits, and this service answers and pushes at any time, so these
// run asynchronously: every call happens on the server's one I/O thread.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queued behind what is being written.
  virtual void Send(std::string data, bool text) = 0;
  // Queued like Send, so frames sent earlier still go out before the close frame.
  virtual void Close(int code) = 0;
  // At once, without a close frame.
  virtual void Cut() = 0;
  // 0 until the WebSocket handshake is done; Impl::opened then assigns numbers from 1.
  int id = 0;
};

struct Handlers {
  std::function<void(const std::shared_ptr<Peer>&)> onOpen;
  std::function<void(const std::shared_ptr<Peer>&, std::string)> onMessage;
  std::function<void(const std::shared_ptr<Peer>&)> onEnd;
};

// Bare sockets, not Beast's timed streams: the fake sets no time-outs, and
// the timed layers multiply what the asynchronous operations instantiate.
using PlainWS = bws::stream<tcp::socket>;
using TLSWS = bws::stream<asio::ssl::stream<tcp::socket>>;

// A session keeps itself alive: each pending operation's callback captures a shared_ptr to it, so
// it is freed once no operation is outstanding and the peers map has dropped it. The read loop is
// what notices the end of an open connection.
template <class WS>
class Session : public Peer, public std::enable_shared_from_this<Session<WS>> {
 public:
  // Keeps a reference to the handlers, so they must outlive the session. The other arguments go to
  // the WebSocket stream, which builds its socket or TLS layer from them.
  template <class... Args>
  explicit Session(const Handlers& h, Args&&... args) : h_(h), ws_(std::forward<Args>(args)...) {}

  void Start() {
    auto self = this->shared_from_this();
    // The TLS handshake has to finish before the WebSocket one; a plain socket goes straight to
    // the latter.
    if constexpr (std::is_same_v<WS, TLSWS>) {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return self->end();
        self->accept();
      });
    } else {
      accept();
    }
  }

  void Send(std::string data, bool text) override {
    out_.push_back({false, std::move(data), text, 0});
    pump();
  }
  void Close(int code) override {
    out_.push_back({true, "", true, code});
    pump();
  }
  // Skips the queue in out_. Closing the socket makes the pending read finish with an error, and
  // that leads to end(). The error codes are ignored, so cutting a closed connection does no harm.
  void Cut() override {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  struct Out {
    bool close;
    std::string data;
    bool text;
    int code;
  };

  void accept() {
    auto self = this->shared_from_this();
    // A message over 64 MiB (67,108,864 bytes) fails the read and so ends the session.
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.async_accept([self](beast::error_code ec) {
      if (ec) return self->end();
      // Set before onOpen, so that end() reports just those connections that onOpen announced.
      self->opened_ = true;
      self->h_.onOpen(self);
      self->read();
    });
  }

  void read() {
    auto self = this->shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, size_t) {
      if (ec) return self->end();
      std::string m = beast::buffers_to_string(self->buf_.data());
      // async_read appends to the buffer, so without this the next message would start with the
      // bytes of this one.
      self->buf_.consume(self->buf_.size());
      self->h_.onMessage(self, std::move(m));
      // The next read starts after the handler has returned, so messages of one connection are
      // handled one at a time and in order.
      self->read();
    });
  }

  // Starts the next queued frame if none is in flight. A Beast stream allows one pending write at
  // a time, so writing_ guards it and each successful write calls pump again. With three frames
  // queued, the first goes out at once and the other two follow from the completion callbacks.
  void pump() {
    if (writing_ || out_.empty() || ended_) return;
    writing_ = true;
    Out o = std::move(out_.front());
    out_.pop_front();
    auto self = this->shared_from_this();
    if (o.close) {
      ws_.async_close(bws::close_reason(static_cast<uint16_t>(o.code)), [self](beast::error_code) {
        self->writing_ = false;
      });
      return;
    }
    ws_.text(o.text);
    // The bytes must stay in place until the write is done; the callback shares ownership of them
    // for that long.
    auto data = std::make_shared<std::string>(std::move(o.data));
    ws_.async_write(asio::buffer(*data), [self, data](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (!ec) self->pump();
    });
  }

  // Reached from a failed handshake, accept or read. ended_ makes onEnd run at most once and stops
  // pump; a connection that never opened is not reported.
  void end() {
    if (ended_) return;
    ended_ = true;
    if (opened_) h_.onEnd(this->shared_from_this());
  }

  const Handlers& h_;
  WS ws_;
  beast::flat_buffer buf_;
  std::deque<Out> out_;
  bool writing_ = false;
  bool opened_ = false;
  bool ended_ = false;
};

// An absent member or one that is not a string gives "", so callers need no separate check for
// malformed frames.
std::string stringMember(json::ValueRef obj, std::string_view key) {
  auto v = obj.Find(key);
  return v.valid() && v.IsString() ? v.GetString() : "";
}

}  // namespace

struct FakeWeCom::Impl {
  WeComOptions opts;
  asio::io_context ioc;
  // Keeps ioc.run() from returning while nothing is pending; Stop resets it so that the thread can
  // end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread io;
  int port = 0;
  Handlers handlers;

  // I/O thread only.
  std::map<int, std::shared_ptr<Peer>> peers;  // open connections
  std::vector<std::weak_ptr<Peer>> all;        // every connection, for Stop
  std::map<int, bool> subscribed;
  // Id of the connection opened last; 0 matches none. It is not moved back when that connection
  // ends, so pushes then wait for a new one instead of going to an older one.
  int newest = 0;
  std::deque<std::string> pending;  // pushes waiting for a subscribed connection
  // An answer kept back until ReleaseHeld. The peer is kept by id, as it may be gone by then.
  struct Held {
    int peer;
    std::string text;
    std::function<void()> before;
  };
  std::deque<Held> held;
  std::list<std::shared_ptr<asio::steady_timer>> timers;

  // Under mu.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<WeComReceived> received;
  int connections = 0, ended = 0, accepted = 0;
  WeComAnswer subscribeRule, pingRule, replyRule;
  std::deque<WeComAnswer> subscribeScript, pingScript, replyScript;

  // The predicate runs with mu held, so it must read the fields directly: calling a method that
  // locks mu, such as Received(), would deadlock.
  template <class Pred>
  bool waitFor(Pred pred) const {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, kWaitLimit, pred);
  }

  // Posting never runs f inside the call, even from the I/O thread: f runs after the current
  // handler has returned. Tasks posted one after another by one thread run in that order.
  template <class F>
  void onIO(F&& f) {
    asio::post(ioc, std::forward<F>(f));
  }

  std::shared_ptr<Peer> newestPeer() {
    auto it = peers.find(newest);
    return it == peers.end() ? nullptr : it->second;
  }

  // Takes one connection and arms itself again. Closing the acceptor in Stop gives an error here,
  // which ends the chain. The local shared_ptr may go out of scope, since the session's pending
  // handshake holds its own.
  void doAccept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      if (opts.certFile.empty()) {
        auto s = std::make_shared<Session<PlainWS>>(handlers, std::move(sock));
        all.push_back(s);
        s->Start();
      } else {
        auto s = std::make_shared<Session<TLSWS>>(handlers, std::move(sock), tls);
        all.push_back(s);
        s->Start();
      }
      doAccept();
    });
  }

  void opened(const std::shared_ptr<Peer>& p) {
    {
      std::lock_guard<std::mutex> g(mu);
      // A waiter may wake before the maps below are filled. That does no harm, because its next
      // Push or Close is posted and runs after this handler.
      p->id = ++connections;
      cv.notify_all();
    }
    peers[p->id] = p;
    subscribed[p->id] = false;
    newest = p->id;
  }

  void gone(const std::shared_ptr<Peer>& p) {
    peers.erase(p->id);
    subscribed.erase(p->id);
    std::lock_guard<std::mutex> g(mu);
    ended++;
    cv.notify_all();
  }

  // Takes scripted answers first, in order, then falls back to the rule: with one scripted
  // refusal, the first request gets the refusal and the second gets the rule. The caller must hold
  // mu.
  static WeComAnswer next(std::deque<WeComAnswer>& script, const WeComAnswer& rule) {
    if (script.empty()) return rule;
    WeComAnswer a = script.front();
    script.pop_front();
    return a;
  }

  // Sends text to peer now, later, when released or never, as a says;
  // before runs just before it is sent.
  void answer(int peer, const WeComAnswer& a, std::string text, std::function<void()> before) {
    if (a.kind == WeComAnswer::Ignore) return;
    if (a.kind == WeComAnswer::Hold) {
      held.push_back({peer, std::move(text), std::move(before)});
      return;
    }
    // Looks the peer up when it sends, not when it is scheduled: the connection may have ended
    // during a delay, and then neither before nor the send happens.
    auto send = [this, peer, text = std::move(text), before = std::move(before)] {
      auto it = peers.find(peer);
      if (it == peers.end()) return;
      if (before) before();
      it->second->Send(text, true);
    };
    if (a.delayMs <= 0) return send();
    // A timer keeps the I/O thread free for other frames during the delay. List iterators stay
    // valid while other entries come and go, so the callback can erase its own entry; after a
    // cancel it erases but does not send.
    auto t = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(a.delayMs));
    timers.push_back(t);
    auto pos = std::prev(timers.end());
    t->async_wait([this, pos, send](beast::error_code ec) {
      timers.erase(pos);
      if (!ec) send();
    });
  }

  // Records the message before choosing an answer, so a test also sees input that gets none. The
  // answer is copied out under mu and sent after the lock is dropped, because before takes mu
  // again.
  void message(const std::shared_ptr<Peer>& p, std::string text) {
    WeComReceived r;
    r.connection = p->id;
    r.text = text;
    auto doc = json::Document::ParseView(r.text);
    if (doc.ok() && doc->Root().IsObject()) {
      auto root = doc->Root();
      r.json = true;
      r.cmd = stringMember(root, "cmd");
      auto headers = root.Find("headers");
      if (headers.valid() && headers.IsObject()) r.reqID = stringMember(headers, "req_id");
      auto body = root.Find("body");
      if (body.valid()) r.body = std::string(body.raw());
    }
    std::string botID, secret;
    if (r.cmd == "aibot_subscribe") {
      auto b = json::Document::ParseView(r.body);
      if (b.ok() && b->Root().IsObject()) {
        botID = stringMember(b->Root(), "bot_id");
        secret = stringMember(b->Root(), "secret");
      }
    }
    WeComAnswer a;
    {
      std::lock_guard<std::mutex> g(mu);
      received.push_back(r);
      cv.notify_all();
      // Text that is not a JSON object is recorded with json left false, gets no answer and uses
      // up no scripted one.
      if (!r.json) return;
      if (r.cmd == "aibot_subscribe") {
        a = next(subscribeScript, subscribeRule);
      } else if (r.cmd == "ping") {
        a = next(pingScript, pingRule);
      } else {
        // Every command other than subscribe and ping draws from the reply script.
        a = next(replyScript, replyRule);
      }
    }
    if (r.cmd != "aibot_subscribe") {
      answer(p->id, a, WeComFrame("", r.reqID, "", true, a.errcode, a.errmsg), nullptr);
      return;
    }
    // Wrong credentials turn only a would-be success into a refusal. A scripted error keeps its
    // own code, and the kind and delay of the answer still apply.
    if (a.errcode == 0 && (botID != opts.botID || secret != opts.secret)) {
      a.errcode = 40058;
      a.errmsg = "invalid bot_id or secret";
    }
    std::function<void()> before;
    if (a.errcode == 0) {
      int id = p->id;
      // Counted before the answer leaves (the client may act on it at
      // once); waiting pushes follow it.
      before = [this, id] {
        {
          std::lock_guard<std::mutex> g(mu);
          accepted++;
          cv.notify_all();
        }
        subscribed[id] = true;
        // Posted, not run here: answer() queues the subscribe answer right after before returns,
        // so a direct flush would put the pushes ahead of it. The check against newest leaves the
        // pushes waiting if a newer connection has opened meanwhile.
        onIO([this, id] {
          auto peer = newestPeer();
          while (id == newest && peer && !pending.empty()) {
            peer->Send(std::move(pending.front()), true);
            pending.pop_front();
          }
        });
      };
    }
    answer(p->id, a, WeComFrame("", r.reqID, "", true, a.errcode, a.errmsg), std::move(before));
  }
};

FakeWeCom::FakeWeCom(WeComOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  Impl* p = impl_.get();
  p->handlers.onOpen = [p](const std::shared_ptr<Peer>& peer) { p->opened(peer); };
  p->handlers.onMessage = [p](const std::shared_ptr<Peer>& peer, std::string m) { p->message(peer, std::move(m)); };
  p->handlers.onEnd = [p](const std::shared_ptr<Peer>& peer) { p->gone(peer); };
}

FakeWeCom::~FakeWeCom() { Stop(); }

// Binds to port 0, so the system picks a free port, and reads it back before the thread starts.
// URL() and Port() are therefore valid once this returns, and a client can connect at once because
// the socket already listens.
void FakeWeCom::Start() {
  Impl* p = impl_.get();
  if (!p->opts.certFile.empty()) {
    p->tls.use_certificate_chain_file(p->opts.certFile);
    p->tls.use_private_key_file(p->opts.keyFile, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  p->acceptor.open(ep.protocol());
  p->acceptor.set_option(asio::socket_base::reuse_address(true));
  p->acceptor.bind(ep);
  p->acceptor.listen();
  p->port = p->acceptor.local_endpoint().port();
  p->work.emplace(p->ioc.get_executor());
  p->doAccept();
  p->io = std::thread([p] { p->ioc.run(); });
}

// Does nothing if the thread is not running, so the destructor may call it again. The cleanup is
// posted because it touches I/O thread state; closing the sockets and cancelling the timers makes
// their operations finish, and run() returns when no work is left.
void FakeWeCom::Stop() {
  Impl* p = impl_.get();
  if (!p->io.joinable()) return;
  p->onIO([p] {
    beast::error_code ec;
    p->acceptor.close(ec);
    for (auto& t : p->timers) t->cancel();
    // Goes through all, not peers, to reach connections still in their handshake, whose pending
    // operations would keep run() going.
    for (auto& w : p->all) {
      if (auto peer = w.lock()) peer->Cut();
    }
    p->held.clear();
  });
  p->work.reset();
  p->io.join();
}

std::string FakeWeCom::URL() const {
  if (impl_->opts.certFile.empty()) return "ws://127.0.0.1:" + std::to_string(impl_->port);
  // A configured host stands in for address and port together, and no port is added to it.
  return "wss://" + (impl_->opts.host.empty() ? "127.0.0.1:" + std::to_string(impl_->port) : impl_->opts.host);
}
int FakeWeCom::Port() const { return impl_->port; }
const WeComOptions& FakeWeCom::Options() const { return impl_->opts; }

// Defines a pair of methods per request kind: one replaces the standing rule, the other appends a
// one-time answer that goes before it.
#define NORVEL_WECOM_RULE(Set, Script, rule, script)  \
  void FakeWeCom::Set(WeComAnswer a) {                \
    std::lock_guard<std::mutex> g(impl_->mu);         \
    impl_->rule = std::move(a);                       \
  }                                                   \
  void FakeWeCom::Script(WeComAnswer a) {             \
    std::lock_guard<std::mutex> g(impl_->mu);         \
    impl_->script.push_back(std::move(a));            \
  }
NORVEL_WECOM_RULE(SetSubscribeRule, ScriptSubscribe, subscribeRule, subscribeScript)
NORVEL_WECOM_RULE(SetPingRule, ScriptPing, pingRule, pingScript)
NORVEL_WECOM_RULE(SetReplyRule, ScriptReply, replyRule, replyScript)
#undef NORVEL_WECOM_RULE

size_t FakeWeCom::ReleaseHeld() {
  Impl* p = impl_.get();
  auto done = std::make_shared<std::promise<size_t>>();
  auto f = done->get_future();
  p->onIO([p, done] {
    size_t n = 0;
    while (!p->held.empty()) {
      Impl::Held h = std::move(p->held.front());
      p->held.pop_front();
      auto it = p->peers.find(h.peer);
      if (it == p->peers.end()) continue;
      if (h.before) h.before();
      it->second->Send(h.text, true);
      n++;
    }
    done->set_value(n);
  });
  return f.get();
}

void FakeWeCom::Push(std::string text) {
  Impl* p = impl_.get();
  p->onIO([p, text = std::move(text)]() mutable {
    auto peer = p->newestPeer();
    // Sends directly only if nothing is waiting; otherwise this push would overtake earlier ones
    // whose flush is still posted.
    if (peer && p->subscribed[peer->id] && p->pending.empty()) {
      peer->Send(std::move(text), true);
    } else {
      p->pending.push_back(std::move(text));
    }
  });
}

void FakeWeCom::Answer(const std::string& reqID, int64_t errcode, const std::string& errmsg) {
  SendRaw(WeComFrame("", reqID, "", true, errcode, errmsg));
}

// Needs no subscription, unlike Push, and the data is dropped if the newest connection is gone.
void FakeWeCom::SendRaw(std::string data, bool text) {
  Impl* p = impl_.get();
  p->onIO([p, data = std::move(data), text]() mutable {
    if (auto peer = p->newestPeer()) peer->Send(std::move(data), text);
  });
}

void FakeWeCom::Close(int code) {
  Impl* p = impl_.get();
  p->onIO([p, code] {
    if (auto peer = p->newestPeer()) peer->Close(code);
  });
}

void FakeWeCom::Cut() {
  Impl* p = impl_.get();
  p->onIO([p] {
    if (auto peer = p->newestPeer()) peer->Cut();
  });
}

std::vector<WeComReceived> FakeWeCom::Received() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->received;
}

// Works on the copy that the other overload returns, so mu is not held while filtering.
std::vector<WeComReceived> FakeWeCom::Received(const std::string& cmd) const {
  std::vector<WeComReceived> out;
  for (auto& r : Received()) {
    if (r.cmd == cmd) out.push_back(r);
  }
  return out;
}

int FakeWeCom::Connections() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->connections;
}
int FakeWeCom::Ended() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->ended;
}
int FakeWeCom::Accepted() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->accepted;
}

// Counts from the start of the fake, not from this call: to wait for a second ping, pass n = 2.
bool FakeWeCom::WaitFor(const std::string& cmd, size_t n) const {
  return impl_->waitFor([&] {
    size_t k = 0;
    for (auto& r : impl_->received) k += r.cmd == cmd;
    return k >= n;
  });
}
bool FakeWeCom::WaitForConnections(int n) const { return impl_->waitFor([&] { return impl_->connections >= n; }); }
bool FakeWeCom::WaitForEnded(int n) const { return impl_->waitFor([&] { return impl_->ended >= n; }); }

// Builds the envelope shared by requests, callbacks and answers, leaving out an empty cmd or body.
// For example, ("", "r1", "", true, 0, "ok") gives
// {"headers":{"req_id":"r1"},"errcode":0,"errmsg":"ok"}. bodyJSON is inserted unescaped, so it
// must already be valid JSON.
std::string WeComFrame(const std::string& cmd, const std::string& reqID, const std::string& bodyJSON,
                       bool withResult, int64_t errcode, const std::string& errmsg) {
  json::Writer w;
  w.BeginObject();
  if (!cmd.empty()) w.Key("cmd").String(cmd);
  w.Key("headers").BeginObject().Key("req_id").String(reqID).EndObject();
  if (!bodyJSON.empty()) w.Key("body").Verbatim(bodyJSON);
  if (withResult) w.Key("errcode").Int(errcode).Key("errmsg").String(errmsg);
  w.EndObject();
  return w.Take();
}

std::string WeComTextBody(const WeComText& m) {
  json::Writer w;
  w.BeginObject().Key("msgid").String(m.msgID).Key("aibotid").String(m.aibotID);
  // Left out when empty, so a message without a chat has no chatid key instead of an empty one.
  if (!m.chatID.empty()) w.Key("chatid").String(m.chatID);
  w.Key("chattype").String(m.chatType);
  w.Key("from").BeginObject().Key("userid").String(m.userID).EndObject();
  w.Key("msgtype").String("text");
  w.Key("text").BeginObject().Key("content").String(m.content).EndObject();
  w.EndObject();
  return w.Take();
}

std::string WeComTextCallback(const std::string& reqID, const WeComText& m) {
  return WeComFrame("aibot_msg_callback", reqID, WeComTextBody(m));
}

}  // namespace norvel::fake

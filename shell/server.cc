#include "server.h"

#include <openssl/crypto.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>

#include "assets.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"
#include "config.h"
#include "dialog.h"
#include "opener.h"

namespace norvel::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The bound for a message before the token was shown; onRead raises it to kMessageLimit
// afterwards.
constexpr size_t kHandshakeLimit = 4096;
// The largest message the page sends: a kernel frame of 16 MiB inside a JSON
// string, which its escapes may double, or a file of 25 MiB in Base64.
constexpr size_t kMessageLimit = 40u << 20;
constexpr size_t kRequestBodyLimit = 64 * 1024;

// Declared ahead because Impl holds a pointer to it, while the class itself needs the full Impl.
class WsSession;

// A connection that has not shown the token yet: the newest ones are kept
// and the oldest makes room.
class Peer {
 public:
  virtual ~Peer() = default;
  // Still without the token.
  virtual bool Waiting() const = 0;
  // Cuts the connection.
  virtual void Drop() = 0;
};

}  // namespace

// The state all sessions share. They and the handlers keep raw pointers to it, so it has to
// outlive the loop's run and every task; there is no lock, because one thread runs the loop.
struct Server::Impl {
  // Declared first and so destroyed last, after the acceptor and the timers built on it. The 1
  // tells Asio to expect a single thread.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::signal_set signals{ioc};
  ServerOptions options;
  uint16_t port = 0;
  // Atomic because a command may take it on a worker thread while the rest of this state stays on
  // the loop.
  std::atomic<uint16_t> busyKeptPort{0};
  std::string token;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  GeneratedContext context;
  CommandTable commands;
  // The transparent comparison lets handle() look up a string_view without building a string.
  std::map<std::string, PluginHandler, std::less<>> plugins;
  Runtime runtime;
  Server* self = nullptr;
  // The page being served; touched only on the event loop's thread.
  std::shared_ptr<WsSession> page;
  // A signal asked the shell to stop: the page is told and finishes what it
  // has to keep, within this timer.
  bool stopping = false;
  asio::steady_timer stopTimer{ioc};
  // Connections without the token, oldest first; event loop only.
  std::list<std::weak_ptr<Peer>> waiting;
  // Failed accepts wait before the next try; at the descriptor limit the
  // listener stays readable, and trying again at once would spin.
  asio::steady_timer acceptTimer{ioc};
  std::chrono::milliseconds acceptDelay{0};

  // Alerts on screen, by id; event loop only.
  struct OpenAlert {
    std::string title, message;
    std::vector<AlertAction> actions;
    // Gets the index of the chosen action within actions.
    std::function<void(size_t)> onAction;
  };
  std::map<uint64_t, OpenAlert> alerts;
  // Counted up before use, so the first id is 1 and PresentAlert can return 0 for an alert that
  // was not shown.
  uint64_t lastAlert = 0;
  // The page's last word on whether it is seen; a new page is.
  bool pageVisible = true;
  std::map<uint64_t, std::function<void()>> backgroundObservers;
  uint64_t lastObserver = 0;

  void accept();
  void waitForSignal();
  void stopWhenSaved();
  void attach(const std::shared_ptr<WsSession>& s);
  void sendAlert(uint64_t id, const OpenAlert& a);
  void alertAction(uint64_t id, size_t action);
  void setVisible(bool visible);
  void wentToBackground();
  void detach(const WsSession* s);
  // Counts p among the connections without the token, dropping the oldest
  // beyond the bound.
  void admit(const std::shared_ptr<Peer>& p);
  void trace(std::string_view what) const {
    if (options.trace) options.trace(what);
  }
};

namespace {

// Builds an answer by hand. The id and the value are already JSON and go in as they are, while an
// error is quoted: id 7 with the value null gives {"type":"result","id":7,"ok":true,"value":null}.
std::string resultMessage(std::string_view id, const Result<std::string>& r) {
  std::string m = "{\"type\":\"result\",\"id\":";
  m += id;
  if (r.ok()) {
    m += ",\"ok\":true,\"value\":";
    m += *r;
  } else {
    m += ",\"ok\":false,\"error\":";
    json::AppendQuoted(m, r.error().Message());
  }
  m += '}';
  return m;
}

// "br" listed without a zero weight ("br;q=0" refuses it).
bool acceptsBrotli(std::string_view header) {
  for (const auto& enc : str::Split(header, ",")) {
    str::CutResult name = str::Cut(enc, ";");
    if (str::TrimSpace(name.before) != "br") continue;
    bool refused = false;
    for (const auto& p : str::Split(name.after, ";")) {
      str::CutResult kv = str::Cut(str::TrimSpace(p), "=");
      if (kv.before != "q" && kv.before != "Q") continue;
      std::string_view v = str::TrimSpace(kv.after);
      // A weight made up of zeros and dots alone is zero: "0" and "0.000" refuse, "0.5" does not.
      // An empty weight counts as no refusal.
      refused = !v.empty() && v.find_first_not_of("0.") == std::string_view::npos;
    }
    if (!refused) return true;
  }
  return false;
}

// The lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both. It takes
// the same time wherever the first difference lies, so timing does not tell how much of a guess
// was right.
bool tokenMatches(std::string_view given, std::string_view want) {
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

// One WebSocket connection, from the handshake to its close. The handlers in flight hold it
// through shared_from_this, so it lives until the last of them is done. At most one read and one
// write run at a time, as Beast requires.
class WsSession : public Peer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, Server::Impl* srv)
      : ws_(std::move(socket)), srv_(srv), tokenTimer_(srv->ioc), closeTimer_(srv->ioc) {}

  // Completes the handshake for a request that HttpSession has already read and checked. The
  // token's time starts here, so it covers the handshake too.
  void Start(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kHandshakeLimit);
    // A socket that never shows the token is not kept.
    tokenTimer_.expires_after(srv_->options.tokenTimeout);
    tokenTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // A cancelled timer arrives with an error, and a session that has shown the token or is
      // closing needs nothing more.
      if (ec || self->authed_ || self->closed_) return;
      self->srv_->trace("token timeout");
      // Before the handshake is over no close frame can be sent, so the socket is simply cut.
      if (self->accepted_) {
        self->Close(websocket::close_code::policy_error, "no token in time");
      } else {
        self->Drop();
      }
    });
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      // Set on failure too; the reading starts only after a handshake that worked.
      self->accepted_ = true;
      if (!ec) self->read();
    });
  }

  bool Waiting() const override { return !authed_ && !closed_; }

  // Cuts the connection without a close frame. With closed_ set first, later calls to Send and
  // Close do nothing.
  void Drop() override {
    closed_ = true;
    tokenTimer_.cancel();
    closeTimer_.cancel();
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

  // Collects the ids of all listeners of one event, in the order they were registered, since the
  // map sorts by a growing id. The list is emptied first, so false comes with an empty list.
  bool Listening(std::string_view event, std::vector<int64_t>* ids) const {
    ids->clear();
    for (const auto& [id, name] : listeners_) {
      if (name == event) ids->push_back(id);
    }
    return !ids->empty();
  }

  // Queues a message and starts writing if nothing is on its way. Must run on the event loop;
  // replyTo and Server::Emit post there first.
  void Send(std::string message) {
    // An empty queue takes a message of any size, so one answer larger than the limit still goes
    // out; the limit counts only when others are waiting.
    if (closed_) return;
    // A page that does not read would hold every frame in memory.
    if (!queue_.empty() && queued_ + message.size() > srv_->options.sendQueueLimit) {
      // detach may let go of the server's reference, and this one keeps the session alive until
      // Close has run.
      auto self = shared_from_this();
      srv_->trace("send queue full");
      srv_->detach(this);
      Close(websocket::close_code::try_again_later, "the page fell too far behind");
      return;
    }
    queued_ += message.size();
    queue_.push_back(std::move(message));
    // Only the message that finds the queue empty starts a write; those behind it are sent by the
    // handler of the write before them.
    if (queue_.size() == 1) write();
  }

  // Starts an orderly close and works only once: a second call finds closed_ set. Messages still
  // waiting are given up.
  void Close(websocket::close_code code, std::string reason) {
    if (closed_) return;
    closed_ = true;
    tokenTimer_.cancel();
    // The message being written is read by the socket until its write
    // completes; only the ones waiting behind it can go.
    size_t keep = writing_ ? 1 : 0;
    while (queue_.size() > keep) {
      queued_ -= queue_.back().size();
      queue_.pop_back();
    }
    // A peer that reads nothing never lets the close go out: cut it then.
    closeTimer_.expires_after(srv_->options.closeTimeout);
    closeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      beast::error_code ignored;
      self->ws_.next_layer().close(ignored);
    });
    // Once the close is through, or has failed, the timer that would cut the socket is no longer
    // needed.
    ws_.async_close(websocket::close_reason(code, reason),
                    [self = shared_from_this()](beast::error_code) { self->closeTimer_.cancel(); });
  }

 private:
  void read() {
    ws_.async_read(buffer_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // The peer has gone or the stream has failed. detach clears the page slot only if it is still
    // this session's.
    if (ec) {
      closed_ = true;
      tokenTimer_.cancel();
      srv_->detach(this);
      return;
    }
    // The text is copied out before consume, which gives the bytes in buffer_ back for the next
    // message.
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (!authed_) {
      // The page's bridge sends its token as text; anything else is not it.
      if (!ws_.got_text()) {
        Close(websocket::close_code::policy_error, "invalid token");
        return;
      }
      auto doc = json::Document::Parse(std::move(text));
      // Stays empty when the message is no JSON object or has no token text. The real token has 64
      // characters, so an empty one never matches.
      std::string given;
      if (doc.ok() && doc->Root().IsObject()) {
        json::ValueRef t = doc->Root().Find("token");
        if (t.valid() && t.IsString()) given = t.GetString();
      }
      if (!tokenMatches(given, srv_->token)) {
        Close(websocket::close_code::policy_error, "invalid token");
        return;
      }
      authed_ = true;
      tokenTimer_.cancel();
      // From here on the page may send whole files and kernel frames.
      ws_.read_message_max(kMessageLimit);
      std::string ready = "{\"type\":\"ready\",\"releaseFeed\":";
      json::AppendQuoted(ready, srv_->context.origins.releaseFeed);
      Send(ready + "}");
      // After "ready": the page reads nothing before it.
      srv_->attach(shared_from_this());
    } else {
      handle(std::move(text));
    }
    // The next read starts only after this message was handled, which keeps the messages in order.
    // A session closed meanwhile reads no more.
    if (!closed_) read();
  }

  // Makes the callback that answers one call from whatever thread it finishes on. The message is
  // built there and sent on the event loop. The session is held weakly: an answer for a page that
  // has gone is dropped.
  Reply replyTo(std::string id) {
    std::weak_ptr<WsSession> weak = weak_from_this();
    auto* ioc = &srv_->ioc;
    return [weak, ioc, id = std::move(id)](Result<std::string> r) {
      asio::post(*ioc, [weak, msg = resultMessage(id, r)]() mutable {
        if (auto s = weak.lock()) s->Send(std::move(msg));
      });
    };
  }

  // Answers at once, for callers already on the event loop.
  void answer(std::string_view id, const Result<std::string>& r) { Send(resultMessage(id, r)); }

  // Sorts one message of a session that has shown its token: first the page's own notices, then
  // calls to commands and plugins. Text that is no JSON object is dropped, as there is no id to
  // answer to.
  void handle(std::string text) {
    auto doc = json::Document::Parse(std::move(text));
    if (!doc.ok() || !doc->Root().IsObject()) return;
    json::ValueRef root = doc->Root();
    json::ValueRef type = root.Find("type"), id = root.Find("id"), cmd = root.Find("cmd");
    // Notices count only from the session in the page slot, so one that was replaced cannot press
    // an alert's button or change the visibility.
    if (type.valid() && type.IsString() && srv_->page.get() == this) {
      std::string t = type.GetString();
      if (t == "alertAction") {
        uint64_t alert = 0, action = 0;
        json::ValueRef a = root.Find("alert"), i = root.Find("action");
        if (a.valid() && a.GetUint64(&alert) && i.valid() && i.GetUint64(&action)) {
          srv_->alertAction(alert, static_cast<size_t>(action));
        }
        return;
      }
      if (t == "appState") {
        json::ValueRef v = root.Find("visible");
        if (v.valid() && v.IsBool()) srv_->setVisible(v.GetBool());
        return;
      }
      if (t == "saved") {
        // Outside of a requested stop "saved" has no effect, so the page cannot end the shell with
        // it.
        if (srv_->stopping) srv_->self->Stop();
        return;
      }
    }
    // Without a number as id and a text as cmd no answer could be matched to a call, so the
    // message is ignored.
    if (!type.valid() || type.GetString() != "invoke" || !id.valid() || !id.IsNumber() ||
        !cmd.valid() || !cmd.IsString()) {
      return;
    }
    // The raw text of the number goes back unchanged, with no conversion that could round a large
    // id.
    std::string idText(id.raw());
    std::string name = cmd.GetString();
    json::ValueRef args = root.Find("args");
    // Missing or null arguments become an empty object, so commands see JSON in either case.
    std::string argsText = args.valid() && !args.IsNull() ? std::string(args.raw()) : "{}";

    if (!str::HasPrefix(name, "plugin:")) {
      // A false from Invoke means the table has no such command; the reply made for it is then
      // unused and the error is answered here.
      if (!srv_->commands.Invoke(name, argsText, srv_->self, &srv_->runtime, replyTo(idText))) {
        answer(idText, Error::New(CommandNotFound(name)));
      }
      return;
    }
    if (!PluginCallAllowed(name)) {
      answer(idText, Error::New(name + " not allowed on window \"main\""));
      return;
    }
    // The 7 is the length of "plugin:", so "plugin:event|listen" splits into the plugin "event"
    // and the command "listen".
    auto cut = str::Cut(std::string_view(name).substr(7), "|");
    std::string_view plugin = cut.before, command = cut.after;
    if (plugin == "event") {
      event(idText, command, args);
      return;
    }
    if (plugin == "opener") {
      json::ValueRef url = args.valid() && args.IsObject() ? args.Find("url") : json::ValueRef();
      if (!url.valid() || !url.IsString()) {
        answer(idText, Error::New("invalid args `url` for command `open_url`: expected a string"));
        return;
      }
      std::string target = url.GetString();
      // Checked before a task is queued: an address outside the scope never reaches the opener.
      if (!OpenURLInScope(target)) {
        answer(idText, Error::New(name + " not allowed: the URL is outside the allowed scope"));
        return;
      }
      // Opening runs on a worker so that the event loop does not wait for it. The raw srv pointer
      // holds because the Server's destructor joins the tasks before Impl goes.
      srv_->runtime.workers.Spawn("open-url", [srv = srv_, target, reply = replyTo(idText)] {
        if (Error e = srv->self->OpenURL(target)) return reply(e);
        reply(std::string("null"));
      });
      return;
    }
    auto it = srv_->plugins.find(plugin);
    // A handler returns false for a command it does not know, which gets the same answer as an
    // unknown plugin.
    if (it == srv_->plugins.end() || !it->second(command, argsText, replyTo(idText))) {
      answer(idText, Error::New("plugin " + std::string(plugin) + " has no command " +
                                std::string(command)));
    }
  }

  // The event plugin: listeners are registered here, in order with the
  // messages around them, and the answer goes out before any event for them.
  void event(const std::string& id, std::string_view command, json::ValueRef args) {
    json::ValueRef name = args.valid() && args.IsObject() ? args.Find("event") : json::ValueRef();
    if (!name.valid() || !name.IsString()) {
      answer(id, Error::New("invalid args `event` for command `" + std::string(command) +
                            "`: expected a string"));
      return;
    }
    if (command == "listen") {
      // Ids start at 1 within each session and are not reused after unlisten.
      int64_t listener = ++lastListener_;
      listeners_[listener] = name.GetString();
      answer(id, std::to_string(listener));
    } else if (command == "unlisten") {
      int64_t listener = 0;
      json::ValueRef eid = args.Find("eventId");
      // Without an eventId the number stays 0, which no listener has, so nothing is erased and the
      // answer is still null.
      if (eid.valid()) eid.GetInt64(&listener);
      listeners_.erase(listener);
      answer(id, std::string("null"));
    } else {
      answer(id, Error::New("plugin event has no command " + std::string(command)));
    }
  }

  // Sends the front of the queue and goes on from its handler until the queue is empty. The
  // message stays in the queue meanwhile, because the socket reads from its memory; pushing to the
  // back of a deque does not move it.
  void write() {
    ws_.text(true);
    writing_ = true;
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      self->queued_ -= self->queue_.front().size();
                      self->queue_.pop_front();
                      // Close may have come during the write. The finished message is taken off
                      // and counted down first, then nothing more is sent.
                      if (self->closed_) return;
                      if (ec) {
                        self->closed_ = true;
                        self->queue_.clear();
                        self->queued_ = 0;
                        return;
                      }
                      if (!self->queue_.empty()) self->write();
                    });
  }

  websocket::stream<tcp::socket> ws_;
  Server::Impl* srv_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;  // bytes in queue_
  std::map<int64_t, std::string> listeners_;
  int64_t lastListener_ = 0;
  asio::steady_timer tokenTimer_;
  asio::steady_timer closeTimer_;
  // Whether the handshake has ended; the token timer uses it to choose between a close frame and a
  // cut.
  bool accepted_ = false;
  bool authed_ = false;
  bool closed_ = false;
  bool writing_ = false;
};

// Answers the plain HTTP requests of one connection, one after another while it is kept alive,
// until it ends or becomes a WebSocket. As with WsSession, pending handlers keep it alive.
class HttpSession : public Peer, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Server::Impl* srv)
      : socket_(std::move(socket)), timer_(srv->ioc), srv_(srv) {}

  void Start() { read(); }

  // After the upgrade the WsSession is counted in its place.
  bool Waiting() const override { return !upgraded_; }

  void Drop() override {
    // The socket has been moved into the WsSession by then and is no longer this object's to
    // close.
    if (upgraded_) return;
    beast::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void read() {
    // Beast's parser serves one message only, so each request gets a new one. buffer_ is kept, as
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(kRequestBodyLimit);
    // A request and its answer have this long; then the socket is cut.
    timer_.expires_after(std::chrono::seconds(30));
    // Held weakly, so a waiting timer does not keep a finished connection in memory.
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        beast::error_code ignored;
        self->socket_.close(ignored);
      }
    });
    http::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      // Covers a client that closed as well as a broken or oversized request: no answer is sent,
      // only the sending side is shut down.
      timer_.cancel();
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    http::request<http::string_body> req = parser_->release();
    // Another Host is a page of another site reaching us through its own
    // name (DNS rebinding); nothing is served to it. A second Host is one a
    // proxy on the way may read instead of ours.
    if (req.count(http::field::host) != 1 || req[http::field::host] != srv_->host) {
      return refuse(req, http::status::forbidden);
    }
    if (websocket::is_upgrade(req)) {
      if (req.target() != "/ipc") return refuse(req, http::status::not_found);
      // Browsers let any site open a WebSocket to any address but state the site in Origin, so a
      // foreign page is turned away before the handshake.
      if (req[http::field::origin] != srv_->origin) return refuse(req, http::status::forbidden);
      timer_.cancel();
      // Set before admit, which then clears this session's entry from the list. The connection so
      // takes one place during the change, not two.
      upgraded_ = true;
      auto ws = std::make_shared<WsSession>(std::move(socket_), srv_);
      srv_->admit(ws);
      ws->Start(std::move(req));
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return refuse(req, http::status::method_not_allowed);
    }
    serve(req);
  }

  // Answers with the status text as body, "Forbidden" for 403, and always ends the connection.
  void refuse(const http::request<http::string_body>& req, http::status status) {
    auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::string(http::obsolete_reason(status)) + "\n";
    res->keep_alive(false);
    res->prepare_payload();
    send(res, true);
  }

  void serve(const http::request<http::string_body>& req) {
    std::string_view target = req.target();
    // Cuts off query and fragment: "/app.js?v=2" looks up "/app.js". With neither present
    // find_first_of gives npos and the whole target is kept.
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (path == "/") path = "/index.html";
    const Asset* asset = srv_->context.assets ? FindAsset(*srv_->context.assets, path) : nullptr;
    if (asset == nullptr) return refuse(req, http::status::not_found);
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req.version());
    res->set(http::field::content_type, asset->mediaType);
    // A browser tab is no web view of our own: no other page may frame ours
    // and borrow its clicks.
    res->set("Content-Security-Policy",
             srv_->context.contentSecurityPolicy + "; frame-ancestors 'none'");
    res->set("X-Frame-Options", "DENY");
    res->set("X-Content-Type-Options", "nosniff");
    res->set(http::field::vary, "Accept-Encoding");
    if (acceptsBrotli(req[http::field::accept_encoding])) {
      res->set(http::field::content_encoding, "br");
      // Assets are held compressed, so a client that takes Brotli gets the bytes as they are; for
      // the others they are decompressed at each request.
      res->body() = std::string(asset->brotli);
    } else if (!Decompress(asset->brotli, &res->body())) {
      return refuse(req, http::status::internal_server_error);
    }
    res->keep_alive(req.keep_alive());
    res->prepare_payload();
    // A HEAD answer states the length that GET would have. It is noted before the body is cleared
    // and set after prepare_payload, which on an empty body would have given 0.
    if (req.method() == http::verb::head) {
      size_t length = res->body().size();
      res->body().clear();
      res->content_length(length);
    }
    send(res, !req.keep_alive());
  }

  // async_write only refers to the response, so the handler holds the shared pointer until the
  // last byte is out.
  void send(std::shared_ptr<http::response<http::string_body>> res, bool close) {
    http::async_write(socket_, *res,
                      [self = shared_from_this(), res, close](beast::error_code ec, size_t) {
                        if (ec || close) {
                          self->timer_.cancel();
                          beast::error_code ignored;
                          self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        // The connection stays open: wait for the next request, with a new 30
                        // seconds.
                        self->read();
                      });
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Server::Impl* srv_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool upgraded_ = false;
};

}  // namespace

// Takes one connection and then calls itself again, so exactly one accept is pending at a time,
// except during the pause after a failure.
void Server::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Most often out of descriptors: wait a little longer each time.
      trace("accept failed");
      // The pauses run 10, 20, 40 and so on up to 640 ms, then stay at 1000 ms. A successful
      // accept sets the delay back to 0.
      acceptDelay = std::min(std::max(acceptDelay * 2, std::chrono::milliseconds(10)),
                             std::chrono::milliseconds(1000));
      acceptTimer.expires_after(acceptDelay);
      acceptTimer.async_wait([this](beast::error_code wait) {
        if (!wait && acceptor.is_open()) accept();
      });
      return;
    }
    acceptDelay = std::chrono::milliseconds(0);
    // Frames are small and many: Nagle's algorithm would hold each one
    // back until the previous one is acknowledged.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto http = std::make_shared<HttpSession>(std::move(socket), this);
    admit(http);
    http->Start();
    accept();
  });
}

void Server::Impl::admit(const std::shared_ptr<Peer>& p) {
  // Clears entries whose connection has ended, was upgraded or has shown the token, so that only
  // real waiters count against the bound.
  waiting.remove_if([](const std::weak_ptr<Peer>& w) {
    auto peer = w.lock();
    return !peer || !peer->Waiting();
  });
  // Makes room before adding: with a bound of 3 and three waiting, one is dropped and the new one
  // makes three again. A bound of 0 acts as 1, or no page could ever connect.
  while (!waiting.empty() && waiting.size() >= std::max<size_t>(options.maxUnauthenticated, 1)) {
    auto oldest = waiting.front().lock();
    waiting.pop_front();
    if (oldest) {
      trace("unauthenticated limit");
      oldest->Drop();
    }
  }
  waiting.push_back(p);
}

// Puts a session that has shown its token into the page slot. One page is served at a time: the
// newest wins and the one before it is closed.
void Server::Impl::attach(const std::shared_ptr<WsSession>& s) {
  if (page && page != s) page->Close(websocket::close_code::going_away, "another page connected");
  // Set right after the close, so when the old session's read fails later, detach sees another
  // page in the slot and leaves it alone.
  page = s;
  pageVisible = true;
  // The new page shows what the system has on screen.
  for (const auto& [id, a] : alerts) sendAlert(id, a);
}

void Server::Impl::detach(const WsSession* s) {
  if (page.get() != s) return;
  // This may release the last reference to the session, so callers inside it hold their own.
  page.reset();
  // A page that has gone counts as one in the background, also if it had already said that it was
  // hidden.
  wentToBackground();
  // Nobody is left to finish writing.
  if (stopping) self->Stop();
}

void Server::Impl::waitForSignal() {
  signals.async_wait([this](beast::error_code ec, int) {
    if (ec) return;
    // The second signal: the shell no longer waits for the page.
    if (stopping) return self->Stop();
    stopWhenSaved();
    // Asio delivers one signal for each wait, so it has to be asked for again to hear the second.
    waitForSignal();
  });
}

// The page may have writes on their way (a draft, the chip of a file just
// imported): it is told, and says "saved" once they are done. A page that
// says nothing in time, or a second signal, stops the shell anyway.
void Server::Impl::stopWhenSaved() {
  // With no page there is nothing to save, and the shell stops at once.
  if (!page) return self->Stop();
  stopping = true;
  page->Send(R"({"type":"stopping"})");
  stopTimer.expires_after(options.stopGrace);
  stopTimer.async_wait([this](beast::error_code ec) {
    // A timer that Stop has cancelled comes with an error and does nothing.
    if (!ec) self->Stop();
  });
}

void Server::Impl::sendAlert(uint64_t id, const OpenAlert& a) {
  if (!page) return;
  std::string m = "{\"type\":\"alert\",\"alert\":" + std::to_string(id) + ",\"title\":";
  json::AppendQuoted(m, a.title);
  m += ",\"message\":";
  json::AppendQuoted(m, a.message);
  m += ",\"actions\":[";
  // The actions keep their order, because the page answers with an index into this list.
  for (size_t i = 0; i < a.actions.size(); i++) {
    if (i > 0) m += ',';
    m += "{\"title\":";
    json::AppendQuoted(m, a.actions[i].title);
    m += ",\"style\":";
    json::AppendQuoted(m, a.actions[i].style);
    m += '}';
  }
  page->Send(m + "]}");
}

void Server::Impl::alertAction(uint64_t id, size_t action) {
  auto it = alerts.find(id);
  // An answer to an alert that is already gone, or an index past its buttons, is ignored.
  if (it == alerts.end() || action >= it->second.actions.size()) return;
  // Tapping a button takes the alert away, as the system does.
  std::function<void(size_t)> fn = std::move(it->second.onAction);
  // Erased before the callback runs, so the callback may present or dismiss alerts itself and a
  // second press finds nothing.
  alerts.erase(it);
  if (fn) fn(action);
}

void Server::Impl::setVisible(bool visible) {
  bool was = pageVisible;
  pageVisible = visible;
  // Only the change from seen to hidden is told; a repeated "hidden" does not run the observers
  // again.
  if (was && !visible) wentToBackground();
}

void Server::Impl::wentToBackground() {
  std::vector<std::function<void()>> fns;
  // The functions are copied first because an observer may add or remove observers while they run.
  // One removed during the round is still called in it.
  for (const auto& [id, fn] : backgroundObservers) fns.push_back(fn);
  for (const auto& fn : fns) fn();
}

Error RaiseDescriptorLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Error::New(std::string("unable to read the descriptor limit: ") + std::strerror(errno));
  }
  if (lim.rlim_cur >= lim.rlim_max) return Error();
  // Raises the soft limit to the hard one, which a process may do without special rights.
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Error::New(std::string("unable to raise the descriptor limit: ") + std::strerror(errno));
  }
  return Error();
}

// Opens the listening socket and fills in the server's identity, but serves nothing until Run.
// Each step runs only if the one before it worked, so ec holds the first failure.
Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
  impl->acceptor.open(ep.protocol(), ec);
  // Lets a restarted shell bind a port that still has old connections in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Error::New("unable to listen on 127.0.0.1:" + std::to_string(options.port) + ": " +
                      ec.message());
  // With port 0 the system picks one, so the real number is read back; host and origin must carry
  // it to match what browsers send.
  impl->port = impl->acceptor.local_endpoint().port();
  impl->token = ids::Hex(ids::RandomBytes(32));
  impl->host = "127.0.0.1:" + std::to_string(impl->port);
  impl->origin = "http://" + impl->host;
  // The caller's functions win; the system's opener and dialog fill the gaps.
  if (!options.openURL) options.openURL = OpenWithSystem;
  if (!options.saveDialog) options.saveDialog = ShowSaveDialog;
  impl->options = std::move(options);
  impl->commands = CommandTable::Shell();
  std::unique_ptr<Server> s(new Server(std::move(impl)));
  // Handlers reach the Server through this pointer, which can only be set once it exists.
  s->impl_->self = s.get();
  return s;
}

// Reads the saved setting and never fails: a missing or broken file leaves the defaults.
PortSetting LoadPortSetting(const std::string& dataDir) {
  PortSetting s;
  std::ifstream f(std::filesystem::path(dataDir) / "shell.json");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto doc = json::Document::ParseView(text);
  if (!doc.ok() || !doc->Root().IsObject()) return s;
  int64_t port = 0;
  // A port of 0 or 70000 is passed over, while keepPort is still read from the same file.
  if (json::ValueRef p = doc->Root().Find("port"); p.valid() && p.GetInt64(&port) && port > 0 &&
                                                   port <= 65535) {
    s.port = static_cast<uint16_t>(port);
  }
  if (json::ValueRef k = doc->Root().Find("keepPort"); k.valid() && k.IsBool()) {
    s.keepPort = k.GetBool();
  }
  return s;
}

// Writes a temporary file beside the real one and renames it over that, so a reader finds either
// the old setting or the new one, not half of one.
Error SavePortSetting(const std::string& dataDir, const PortSetting& setting) {
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec) return Error::New(ec.message());
  json::Writer w;
  w.BeginObject().Key("port").Int(setting.port).Key("keepPort").Bool(setting.keepPort).EndObject();
  std::string path = (std::filesystem::path(dataDir) / "shell.json").string();
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << w.str() << "\n";
    if (!out) return Error::New("cannot write " + tmp);
  }
  // The scope above has closed the stream by now, so its buffered text has been handed to the
  // system before the rename.
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Error::New(ec.message());
  return Error();
}

// Tries the port of earlier runs so that the page's address stays the same, and falls back to a
// free one.
Result<std::unique_ptr<Server>> Server::ListenOnKeptPort(ServerOptions options) {
  NORVEL_ASSIGN_OR_RETURN(std::string dataDir, options.paths.DataDir());
  PortSetting setting = LoadPortSetting(dataDir);
  std::unique_ptr<Server> s;
  if (setting.keepPort && setting.port != 0) {
    // A copy, because Listen consumes its options and the fallback below needs them again.
    ServerOptions kept = options;
    kept.port = setting.port;
    auto bound = Listen(std::move(kept));
    if (bound.ok()) s = std::move(bound).value();
  }
  if (!s) {
    // Not asked to keep a port, no port saved yet, or the saved one is taken: the system chooses.
    options.port = 0;
    NORVEL_ASSIGN_OR_RETURN(s, Listen(std::move(options)));
  }
  if (!setting.keepPort) return s;
  // The first start with keepPort set: the port just given becomes the kept one.
  if (setting.port == 0) {
    setting.port = s->Port();
    (void)SavePortSetting(dataDir, setting);
  } else if (s->Port() != setting.port) {
    // Taken for this run only: the next start tries the kept port again.
    s->impl_->busyKeptPort = setting.port;
  }
  return s;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The tasks use Impl through raw pointers, so they must have finished before impl_ is destroyed.
Server::~Server() {
  Stop();
  JoinTasks();
}

uint16_t Server::Port() const { return impl_->port; }
const std::string& Server::Token() const { return impl_->token; }
// The token stands in the fragment, which browsers do not send with a request, so it stays out of
// request lines and Referer headers.
std::string Server::PageURL() const { return impl_->origin + "/#t=" + impl_->token; }

Origins Server::PageOrigins() const { return {"ws://" + impl_->host, ReleaseFeedURL()}; }

void Server::SetContext(GeneratedContext context) { impl_->context = std::move(context); }
void Server::SetCommands(CommandTable commands) { impl_->commands = std::move(commands); }
void Server::AddPlugin(std::string name, PluginHandler handler) {
  impl_->plugins[std::move(name)] = std::move(handler);
}

// Blocks the calling thread, which becomes the event loop's thread, until Stop ends the loop.
void Server::Run() {
  impl_->accept();
  impl_->ioc.run();
}

// Posts the work, so it may be called from any thread and from inside a handler; the loop ends
// once the posted part has run. Closing the acceptor and cancelling the timers first keeps them
// from starting anything new.
void Server::Stop() {
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->acceptTimer.cancel();
    impl->stopTimer.cancel();
    impl->signals.cancel(ignored);
    if (impl->page) impl->page->Close(websocket::close_code::going_away, "shutting down");
    impl->page.reset();
    impl->ioc.stop();
  });
}

void Server::StopOnSignals() {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->waitForSignal();
}

void Server::JoinTasks() { impl_->runtime.Wait(); }

// False only says that there is no such window. True means the event was queued, not that a page
// was there or listening. Events from one thread keep their order.
bool Server::Emit(std::string_view label, std::string_view event, std::string payload) {
  if (label != kWindowLabel) return false;
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, event = std::string(event), payload = std::move(payload)] {
    // Held here: a page closed for falling behind leaves the server's slot.
    std::shared_ptr<WsSession> page = impl->page;
    if (!page) return;
    std::vector<int64_t> ids;
    if (!page->Listening(event, &ids)) return;
    // A separate message for each listener. If one of them overruns the send queue the session
    // closes, and the Sends after it do nothing.
    for (int64_t id : ids) {
      std::string m;
      // Room for the payload, an eighth more for escapes and 80 bytes for the frame: 980 for a
      // payload of 800. It only saves reallocations; a longer message still fits.
      m.reserve(payload.size() + payload.size() / 8 + 80);
      m += "{\"type\":\"event\",\"event\":";
      json::AppendQuoted(m, event);
      m += ",\"listener\":" + std::to_string(id) + ",\"payload\":";
      // The payload is sent as a quoted text, even when it is JSON itself.
      json::AppendQuoted(m, payload);
      m += '}';
      page->Send(std::move(m));
    }
  });
  return true;
}

void Server::Post(std::function<void()> fn) { asio::post(impl_->ioc, std::move(fn)); }

void Server::PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->ioc, delay);
  // The handler holds the timer it waits on; without that it would be destroyed on return and the
  // wait cancelled.
  timer->async_wait([timer, fn = std::move(fn)](beast::error_code ec) {
    if (!ec) fn();
  });
}

uint64_t Server::PresentAlert(std::string title, std::string message,
                              std::vector<AlertAction> actions,
                              std::function<void(size_t)> onAction) {
  // With no page nobody could answer, so nothing is stored, onAction is dropped and 0 is returned.
  if (!impl_->page) return 0;
  uint64_t id = ++impl_->lastAlert;
  auto& a = impl_->alerts[id];
  a = {std::move(title), std::move(message), std::move(actions), std::move(onAction)};
  impl_->sendAlert(id, a);
  return id;
}

void Server::SetAlertMessage(uint64_t alert, std::string message) {
  auto it = impl_->alerts.find(alert);
  if (it == impl_->alerts.end()) return;
  // Stored as well as sent, so a page that connects later is shown the new text.
  it->second.message = message;
  if (!impl_->page) return;
  std::string m = "{\"type\":\"alertMessage\",\"alert\":" + std::to_string(alert) +
                  ",\"message\":";
  json::AppendQuoted(m, message);
  impl_->page->Send(m + "}");
}

void Server::DismissAlert(uint64_t alert) {
  // An alert that was answered or dismissed before is no longer in the map, and the page is not
  // told again. With no page connected, removing it is enough.
  if (impl_->alerts.erase(alert) == 0 || !impl_->page) return;
  impl_->page->Send("{\"type\":\"alertDismiss\",\"alert\":" + std::to_string(alert) + "}");
}

bool Server::WindowShown() const { return impl_->page != nullptr; }
// Needs both a page and its word that it is seen; attach sets the latter for each new page.
bool Server::AppActive() const { return impl_->page != nullptr && impl_->pageVisible; }

uint64_t Server::ObserveBackground(std::function<void()> fn) {
  uint64_t id = ++impl_->lastObserver;
  impl_->backgroundObservers[id] = std::move(fn);
  return id;
}

void Server::StopObserving(uint64_t observer) { impl_->backgroundObservers.erase(observer); }

// The exchange makes sure that of several callers only one gets the port and the others get 0.
uint16_t Server::TakeBusyKeptPort() { return impl_->busyKeptPort.exchange(0); }

Result<std::string> Server::DataDir() const { return impl_->options.paths.DataDir(); }
Result<std::string> Server::CacheDir() const { return impl_->options.paths.CacheDir(); }
Result<std::string> Server::DownloadDir() const { return impl_->options.paths.DownloadDir(); }
Error Server::OpenURL(std::string_view url) { return impl_->options.openURL(url); }
Result<std::optional<std::string>> Server::SaveDialog(std::string_view suggestedName) {
  return impl_->options.saveDialog(suggestedName);
}

}  // namespace norvel::shell

#include "base/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "base/connect_to.h"
#include "base/url.h"

namespace norvel::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using PlainStream = bws::stream<tcp::socket>;
using TLSStream = bws::stream<asio::ssl::stream<tcp::socket>>;

namespace {

// One client context for every connection: loading the authorities costs
// most of a megabyte each time. Made again when the extra ones change.
std::shared_ptr<asio::ssl::context> clientTLS() {
  static std::mutex mu;
  static std::shared_ptr<asio::ssl::context> shared;
  static uint64_t version = 0;
  uint64_t now = http::ExtraCAVersion();
  std::lock_guard<std::mutex> g(mu);
  if (!shared || version != now) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_default_verify_paths();
    http::TrustExtraCAs(tls->native_handle());
    tls->set_verify_mode(asio::ssl::verify_peer);
    shared = std::move(tls);
    version = now;
  }
  return shared;
}

// Resolves on a thread that ends with the lookup (asio's own resolver keeps
// a thread per io_context), waiting at most until the deadline or the
// context's end.
Result<tcp::resolver::results_type> resolve(const Context& ctx, const std::string& host, int port,
                                            TimePoint deadline) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    beast::error_code ec;
    tcp::resolver::results_type results;
  };
  auto l = std::make_shared<Lookup>();
  std::thread([l, host, port] {
    asio::io_context local;
    tcp::resolver r(local);
    beast::error_code ec;
    auto results = r.resolve(host, std::to_string(port), ec);
    std::lock_guard<std::mutex> g(l->mu);
    l->ec = ec;
    l->results = std::move(results);
    l->done = true;
    l->cv.notify_all();
  }).detach();
  Registration reg = ctx.OnDone([l] {
    std::lock_guard<std::mutex> g(l->mu);
    l->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(l->mu);
  bool done = l->cv.wait_until(lk, deadline, [&] { return l->done || ctx.Done(); });
  if (ctx.Done()) return ctx.Err();
  if (!done) return Error::New("websocket: handshake timed out");
  if (l->ec) return Error::New("websocket: could not connect: " + l->ec.message());
  return l->results;
}

}  // namespace

struct Conn::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::shared_ptr<asio::ssl::context> tls;
  std::variant<std::monostate, PlainStream, TLSStream> ws;
  std::thread io;
  Context ctx;
  Registration onDone;
  std::atomic<bool> broken{false};
  std::mutex deadlineMu;
  std::optional<TimePoint> readDeadline;
  std::mutex writeMu;
  std::mutex pongMu;
  std::function<void(std::string_view)> onPong;
  beast::flat_buffer buffer;
  size_t maxMessage = 0;

  // Reads the frames of one message into buffer, failing as soon as it
  // grows past maxMessage, so a long message never sits in memory whole.
  template <class S>
  void readMessage(S& s, Message* m, std::function<void(beast::error_code)> done) {
    size_t room = maxMessage + 1 - buffer.size();
    s.async_read_some(buffer, std::min<size_t>(room, 64 * 1024),
                      [this, &s, m, done](beast::error_code ec, size_t) {
                        if (ec) return done(ec);
                        if (buffer.size() > maxMessage) return done(bws::error::message_too_big);
                        if (!s.is_message_done()) return readMessage(s, m, done);
                        m->type = s.got_text() ? Type::Text : Type::Binary;
                        done(ec);
                      });
  }

  Impl() {
    io = std::thread([this] { ioc.run(); });
  }
  ~Impl() {
    hardClose();
    work.reset();
    ioc.stop();
    io.join();
  }

  template <class F>
  void withStream(F&& f) {
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) f(s);
        },
        ws);
  }

  // Both streams run over the same kind of TCP stream.
  tcp::socket& lowest() {
    if (auto* t = std::get_if<TLSStream>(&ws)) return beast::get_lowest_layer(*t);
    return beast::get_lowest_layer(std::get<PlainStream>(ws));
  }

  // Drops the connection at once: pending operations end with an error.
  void hardClose() {
    broken = true;
    asio::post(ioc, [this] {
      withStream([](auto& s) {
        beast::error_code ec;
        beast::get_lowest_layer(s).close(ec);
      });
    });
  }

  // Runs start(done) on the I/O thread and waits for done(ec), for the
  // context or for the deadline; past either the connection is dropped.
  // The wait always lasts until the operation ended, so nothing it uses
  // goes away under it.
  beast::error_code run(const std::function<void(std::function<void(beast::error_code)>)>& start,
                        std::optional<TimePoint> deadline, bool* timedOut) {
    auto result = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> f = result->get_future();
    asio::post(ioc, [start, result] {
      start([result](beast::error_code ec) { result->set_value(ec); });
    });
    Registration reg = ctx.OnDone([this] { hardClose(); });
    if (deadline && f.wait_until(*deadline) == std::future_status::timeout) {
      *timedOut = true;
      hardClose();
    }
    return f.get();
  }
};

namespace {

Error fail(std::string what, const beast::error_code& ec) {
  return Error::New("websocket: " + std::move(what) + ": " + ec.message());
}

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const std::string& rawURL, const Options& opts) {
  auto u = url::Parse(rawURL);
  if (!u || (u->scheme != "ws" && u->scheme != "wss") || u->Hostname().empty() || u->hasUserinfo) {
    return Error::New("websocket: invalid address");
  }
  if (ctx.Done()) return ctx.Err();
  bool secure = u->scheme == "wss";
  std::string host = u->Hostname();
  int port = secure ? 443 : 80;
  if (!u->port.empty()) {
    port = std::atoi(u->port.c_str());
    if (port <= 0 || port > 65535) return Error::New("websocket: invalid address");
  }
  std::string target = u->path.empty() ? "/" : u->path;
  if (u->forceQuery || !u->rawQuery.empty()) target += "?" + u->rawQuery;
  std::string dialHost = host;
  int dialPort = port;
  if (int to = http::ConnectToPort(host, port)) {
    dialHost = "127.0.0.1";
    dialPort = to;
  }

  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  p->ctx = ctx;
  p->maxMessage = opts.maxMessageBytes;
  if (secure) {
    p->tls = clientTLS();
    p->ws.emplace<TLSStream>(p->ioc, *p->tls);
  } else {
    p->ws.emplace<PlainStream>(p->ioc);
  }

  TimePoint handshakeEnd = Clock::now() + opts.handshakeTimeout;
  auto results = resolve(ctx, dialHost, dialPort, handshakeEnd);
  if (!results.ok()) return results.error();
  bool timedOut = false;
  std::string hostHeader = u->port.empty() ? host : host + ":" + u->port;
  bws::response_type answer;
  std::string step = "could not connect";
  beast::error_code ec = p->run(
      [&, p](std::function<void(beast::error_code)> done) {
        asio::post(p->ioc, [&, p, done] {
              {
                asio::async_connect(p->lowest(), *results, [&, p, done](beast::error_code ec,
                                                                               const tcp::endpoint&) {
                  if (ec) return done(ec);
                  auto upgrade = [&, p, done]() {
                    step = "upgrade refused";
                    p->withStream([&](auto& s) {
                      s.set_option(bws::stream_base::decorator([&](bws::request_type& req) {
                        for (const auto& [name, value] : opts.headers.All()) req.set(name, value);
                      }));
                      // Read bounds each message itself, as it arrives.
                      s.read_message_max(0);
                      s.auto_fragment(false);
                      s.control_callback([p](bws::frame_type kind, beast::string_view payload) {
                        if (kind != bws::frame_type::pong) return;
                        std::lock_guard<std::mutex> g(p->pongMu);
                        if (p->onPong) p->onPong(std::string_view(payload.data(), payload.size()));
                      });
                      s.async_handshake(answer, hostHeader, target, [done](beast::error_code ec) { done(ec); });
                    });
                  };
                  if (auto* t = std::get_if<TLSStream>(&p->ws)) {
                    step = "TLS handshake failed";
                    SSL_set_tlsext_host_name(t->next_layer().native_handle(), host.c_str());
                    t->next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
                    t->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                    [upgrade, done](beast::error_code ec) {
                                                      if (ec) return done(ec);
                                                      upgrade();
                                                    });
                  } else {
                    upgrade();
                  }
                });
              }
            });
      },
      handshakeEnd, &timedOut);
  if (ec) {
    if (ctx.Done()) return ctx.Err();
    if (timedOut) return Error::New("websocket: handshake timed out");
    if (ec == bws::error::upgrade_declined) {
      return Error::New("websocket: upgrade refused with HTTP " + std::to_string(answer.result_int()));
    }
    return fail(step, ec);
  }
  p->onDone = ctx.OnDone([p] { p->hardClose(); });
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

void Conn::SetReadDeadline(std::optional<TimePoint> t) {
  std::lock_guard<std::mutex> g(impl_->deadlineMu);
  impl_->readDeadline = t;
}

void Conn::SetPongHandler(std::function<void(std::string_view)> onPong) {
  std::lock_guard<std::mutex> g(impl_->pongMu);
  impl_->onPong = std::move(onPong);
}

Result<Message> Conn::Read() {
  Impl* p = impl_.get();
  if (p->ctx.Done()) return p->ctx.Err();
  if (p->broken) return Error::New("websocket: connection is closed");
  std::optional<TimePoint> deadline;
  {
    std::lock_guard<std::mutex> g(p->deadlineMu);
    deadline = p->readDeadline;
  }
  bool timedOut = false;
  Message m;
  p->buffer.clear();
  beast::error_code ec = p->run(
      [p, &m](std::function<void(beast::error_code)> done) {
        p->withStream([&](auto& s) { p->readMessage(s, &m, done); });
      },
      deadline, &timedOut);
  if (ec) {
    p->broken = true;
    if (p->ctx.Done()) return p->ctx.Err();
    if (timedOut) return Error::New("websocket: read deadline passed");
    if (ec == bws::error::closed) {
      int code = 0;
      p->withStream([&](auto& s) { code = s.reason().code; });
      auto d = std::make_shared<ClosedByPeer>();
      d->code = code;
      return Error::WithDetail("websocket: closed by the peer (" + std::to_string(code) + ")", d);
    }
    if (ec == bws::error::message_too_big) {
      // Mid-message the stream cannot go on.
      p->hardClose();
      return Error::New("websocket: message too long");
    }
    return fail("read failed", ec);
  }
  m.data = beast::buffers_to_string(p->buffer.data());
  p->buffer.clear();
  return m;
}

Error Conn::Write(Type type, std::string_view data, TimePoint deadline) {
  Impl* p = impl_.get();
  std::lock_guard<std::mutex> g(p->writeMu);
  if (p->ctx.Done()) return p->ctx.Err();
  if (p->broken) return Error::New("websocket: connection is closed");
  bool timedOut = false;
  beast::error_code ec = p->run(
      [p, type, data](std::function<void(beast::error_code)> done) {
        p->withStream([&](auto& s) {
          s.binary(type == Type::Binary);
          s.async_write(asio::buffer(data.data(), data.size()),
                        [done](beast::error_code ec, size_t) { done(ec); });
        });
      },
      deadline, &timedOut);
  if (!ec) return Error();
  p->broken = true;
  if (p->ctx.Done()) return p->ctx.Err();
  if (timedOut) return Error::New("websocket: write deadline passed");
  return fail("write failed", ec);
}

Error Conn::Ping(std::string_view payload, TimePoint deadline) {
  Impl* p = impl_.get();
  std::lock_guard<std::mutex> g(p->writeMu);
  if (p->ctx.Done()) return p->ctx.Err();
  if (p->broken) return Error::New("websocket: connection is closed");
  if (payload.size() > 125) return Error::New("websocket: ping payload too long");
  bool timedOut = false;
  bws::ping_data pd(payload.data(), payload.size());
  beast::error_code ec = p->run(
      [p, &pd](std::function<void(beast::error_code)> done) {
        p->withStream([&](auto& s) { s.async_ping(pd, [done](beast::error_code ec) { done(ec); }); });
      },
      deadline, &timedOut);
  if (!ec) return Error();
  p->broken = true;
  if (p->ctx.Done()) return p->ctx.Err();
  if (timedOut) return Error::New("websocket: write deadline passed");
  return fail("ping failed", ec);
}

void Conn::Close(TimePoint deadline) {
  Impl* p = impl_.get();
  {
    std::lock_guard<std::mutex> g(p->writeMu);
    if (!p->broken && !p->ctx.Done()) {
      bool timedOut = false;
      p->run(
          [p](std::function<void(beast::error_code)> done) {
            p->withStream([&](auto& s) {
              s.async_close(bws::close_code::normal, [done](beast::error_code ec) { done(ec); });
            });
          },
          deadline, &timedOut);
    }
  }
  p->hardClose();
}

}  // namespace norvel::websocket

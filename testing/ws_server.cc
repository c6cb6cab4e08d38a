/*
 * Accepts loopback TCP connections and runs a caller's handler on each one as a blocking WebSocket
 * session. Start binds a port and launches an accept thread, which gives each accepted connection
 * a thread of its own. That thread does the TLS handshake if a certificate is set, reads the
 * upgrade request, answers it and calls the handler. The accept thread, the session threads and
 * Stop share the connection tables under one mutex. Stop must end the accept thread before it
 * wakes and joins the sessions.
 */
#include "testing/ws_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace norvel::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Holds only a reference to the stream, which lives on the session thread's stack, so a handler
// must not keep the session after it returns.
template <class Stream>
class Session : public WSSession {
 public:
  explicit Session(Stream& ws) : ws_(ws) {}
  void SetRequest(const bws::request_type& req) {
    target_ = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Names are stored in lower case, so "X-Key" is found as "x-key", and Header does not fold
      // the name it is given. If a header repeats, the last value wins.
      headers_[name] = std::string(f.value());
    }
  }
  void Prepare() {
    // Beast runs this callback inside a read, so pongs are collected only while Read is working.
    // The payload view is valid just for the call, hence the copy.
    ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) {
      if (kind != bws::frame_type::pong) return;
      std::lock_guard<std::mutex> g(mu_);
      pongs_.emplace_back(payload.data(), payload.size());
    });
  }
  const std::string& Target() const override { return target_; }
  std::string Header(const std::string& name) const override {
    auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }
  std::optional<std::string> Read() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    lastText_ = ws_.got_text();
    return beast::buffers_to_string(buf.data());
  }
  bool LastWasText() const override { return lastText_; }
  bool Write(const std::string& data, bool text) override {
    beast::error_code ec;
    // Sets the opcode for the message that follows, so it has to come before the write.
    ws_.text(text);
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }
  bool Ping(const std::string& payload) override {
    beast::error_code ec;
    ws_.ping(bws::ping_data(payload.c_str()), ec);
    return !ec;
  }
  bool WriteRaw(const std::string& bytes) override {
    beast::error_code ec;
    // The next layer is the TCP socket, or the TLS stream when there is one, so with TLS the raw
    // bytes are still encrypted.
    asio::write(ws_.next_layer(), asio::buffer(bytes), ec);
    return !ec;
  }
  std::vector<std::string> Pongs() const override {
    std::lock_guard<std::mutex> g(mu_);
    return pongs_;
  }
  void Close(int code) override {
    beast::error_code ec;
    ws_.close(bws::close_reason(static_cast<std::uint16_t>(code)), ec);
  }
  void Cut() override {
    beast::error_code ec;
    // Goes past any TLS layer to the TCP socket, so the peer gets no TLS closing alert either.
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  Stream& ws_;
  std::string target_;
  std::map<std::string, std::string> headers_;
  bool lastText_ = true;
  mutable std::mutex mu_;
  std::vector<std::string> pongs_;
};

template <class Stream>
void serve(Stream& ws, const WSHandler& handler) {
  bws::request_type req;
  beast::flat_buffer buf;
  beast::error_code ec;
  // The request is read here rather than by accept, so that the session can keep its target and
  // headers; accept then answers the parsed request.
  beast::http::read(ws.next_layer(), buf, req, ec);
  if (ec || !bws::is_upgrade(req)) return;
  Session<Stream> s(ws);
  s.SetRequest(req);
  s.Prepare();
  // A message above 67,108,864 bytes fails the read, and Read returns none.
  ws.read_message_max(64 * 1024 * 1024);
  ws.accept(req, ec);
  if (ec) return;
  handler(s);
}

}  // namespace

struct WSServer::Impl {
  WSServerOptions opts;
  WSHandler handler;
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread acceptThread;
  std::mutex mu;
  std::vector<std::thread> sessions;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  // A second descriptor of each connection whose session still runs, by
  // connection number: Stop shuts the connection down through it and never
  // touches a socket its session thread may be closing (whose number could
  // then already belong to another file).
  std::map<int, int> wakes;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  int port = 0;

  void session(std::shared_ptr<tcp::socket> sock) {
    // An empty certFile selects plain ws. Both stream types wrap the socket by reference.
    if (opts.certFile.empty()) {
      bws::stream<tcp::socket&> ws(*sock);
      serve(ws, handler);
      return;
    }
    beast::ssl_stream<tcp::socket&> tlsStream(*sock, tls);
    beast::error_code ec;
    tlsStream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    bws::stream<beast::ssl_stream<tcp::socket&>&> ws(tlsStream);
    serve(ws, handler);
  }
};

WSServer::WSServer(WSServerOptions opts, WSHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->handler = std::move(handler);
}

WSServer::~WSServer() { Stop(); }

void WSServer::Start() {
  Impl* p = impl_.get();
  if (!p->opts.certFile.empty()) {
    p->tls.use_certificate_chain_file(p->opts.certFile);
    p->tls.use_private_key_file(p->opts.keyFile, asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back after the bind for Port to return.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  p->acceptor.open(ep.protocol());
  p->acceptor.set_option(asio::socket_base::reuse_address(true));
  p->acceptor.bind(ep);
  p->acceptor.listen();
  p->port = p->acceptor.local_endpoint().port();
  p->acceptThread = std::thread([p] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(p->ioc);
      beast::error_code ec;
      p->acceptor.accept(*sock, ec);
      if (ec || p->stopping) return;
      // The old count becomes the id: the first connection is number 0, and Connections then
      // returns 1.
      int id = p->connections++;
      std::lock_guard<std::mutex> g(p->mu);
      p->sockets.push_back(sock);
      p->wakes[id] = ::dup(sock->native_handle());
      p->sessions.emplace_back([p, sock, id] {
        p->session(sock);
        // Closing and erasing under the mutex means a descriptor that Stop finds in the map has
        // not yet been closed by its session.
        std::lock_guard<std::mutex> g(p->mu);
        ::close(p->wakes[id]);
        p->wakes.erase(id);
      });
    }
  });
}

void WSServer::Stop() {
  Impl* p = impl_.get();
  // Not joinable means never started or already stopped, so the destructor can call Stop again
  // without effect.
  if (!p->acceptThread.joinable()) return;
  p->stopping = true;
  beast::error_code ec;
  // Wakes the blocking accept (close alone does not).
  ::shutdown(p->acceptor.native_handle(), SHUT_RDWR);
  // Once this thread has ended no session can be added, so the pass over wakes below misses none.
  p->acceptThread.join();
  p->acceptor.close(ec);
  std::vector<std::thread> sessions;
  {
    std::lock_guard<std::mutex> g(p->mu);
    for (const auto& [id, fd] : p->wakes) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined after the lock is released, because each needs the
    // mutex to finish; joining under it would deadlock.
    sessions.swap(p->sessions);
  }
  for (auto& t : sessions) t.join();
}

int WSServer::Port() const { return impl_->port; }
int WSServer::Connections() const { return impl_->connections; }

}  // namespace norvel::fake

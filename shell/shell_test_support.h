// Helpers the shell's tests share: temporary directories and a page's
// socket to a running Server.
#pragma once

#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <string>

namespace norvel::shell::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/norvel-shell-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& s) const {
    return (std::filesystem::path(path_) / s).string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A page's socket to a running Server.
class PageClient {
 public:
  // An empty token sends none.
  PageClient(uint16_t port, const std::string& token) : ws_(ioc_) {
    tcp::resolver r(ioc_);
    boost::asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set("Origin", origin); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ipc");
    if (!token.empty()) Write("{\"token\":\"" + token + "\"}");
  }
  void Write(const std::string& s) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(s));
  }
  void WriteBinary(const std::string& s) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(s));
  }
  // Registers a listener of event with call id n; the answer.
  std::string Listen(int n, const std::string& event) {
    Write(R"({"type":"invoke","id":)" + std::to_string(n) +
          R"(,"cmd":"plugin:event|listen","args":{"event":")" + event + R"("}})");
    return Read();
  }
  // The next message; empty when the socket closed.
  std::string Read() {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) {
      closeCode = ws_.reason().code;
      closeReason = std::string(ws_.reason().reason.c_str());
      return "";
    }
    return beast::buffers_to_string(b.data());
  }
  int closeCode = 0;
  std::string closeReason;

 private:
  boost::asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

}  // namespace norvel::shell::test

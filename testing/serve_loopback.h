// Starts a fake's HTTP server on a free loopback port.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace norvel::fake {

// Binds srv to 127.0.0.1, serves it on `thread` and returns the port once it
// accepts connections.
inline int ServeOnLoopback(httplib::Server& srv, std::thread& thread) {
  int port = srv.bind_to_any_port("127.0.0.1");
  thread = std::thread([&srv] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

// Answers with body, then drops the connection: the answer promised twice
// as many bytes, so its body breaks off.
inline void SetCutContent(httplib::Response& res, const std::string& body, const char* contentType) {
  auto kept = std::make_shared<std::string>(body);
  res.set_content_provider(kept->size() * 2, contentType, [kept](size_t off, size_t, httplib::DataSink& sink) {
    if (off >= kept->size()) return false;  // drops the connection
    sink.write(kept->data() + off, kept->size() - off);
    return true;
  });
}

}  // namespace norvel::fake

// Starts a fake's HTTP server on a free loopback port.
#pragma once

#include <httplib.h>

#include <chrono>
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

}  // namespace norvel::fake

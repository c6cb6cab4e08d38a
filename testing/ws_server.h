// A loopback WebSocket server on Beast, plain or with TLS from the test
// certificate authority, for tests of the WebSocket client and fakes of the
// services that speak over one. Each connection runs the handler on a
// thread of its own with a blocking session.
//
//   fake::WSServer server({cert.cert, cert.key}, [](fake::WSSession& s) {
//     auto m = s.Read();
//     if (m) s.Write(*m, s.LastWasText());
//   });
//   server.Start();   // then 127.0.0.1:server.Port()
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvel::fake {

class WSSession {
 public:
  virtual ~WSSession() = default;
  // The upgrade request's target and headers (names in lower case).
  virtual const std::string& Target() const = 0;
  virtual std::string Header(const std::string& name) const = 0;
  // The next message; none when the connection ended.
  virtual std::optional<std::string> Read() = 0;
  virtual bool LastWasText() const = 0;
  virtual bool Write(const std::string& data, bool text = true) = 0;
  virtual bool Ping(const std::string& payload) = 0;
  // Writes bytes as they are beneath the framing (frames of a hostile peer).
  virtual bool WriteRaw(const std::string& bytes) = 0;
  // Pong payloads received so far (seen while reading).
  virtual std::vector<std::string> Pongs() const = 0;
  virtual void Close(int code) = 0;
  // Drops the connection without a close frame.
  virtual void Cut() = 0;
};

using WSHandler = std::function<void(WSSession&)>;

struct WSServerOptions {
  // PEM files; both empty: plain ws.
  std::string certFile, keyFile;
};

class WSServer {
 public:
  WSServer(WSServerOptions opts, WSHandler handler);
  ~WSServer();
  WSServer(const WSServer&) = delete;
  WSServer& operator=(const WSServer&) = delete;

  void Start();
  // Ends the sessions and stops listening.
  void Stop();
  int Port() const;
  // Connections accepted so far.
  int Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::fake

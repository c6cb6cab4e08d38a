// One TCP connection to a mail server, plain or TLS (from the first byte or
// after STARTTLS), with buffered line reading. TLS verifies the server's
// chain against the system's authorities (plus the extraCAFile setting) and
// its name against the host, IP literals included.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

typedef struct ssl_st SSL;

namespace norvel::mail {

// host:port, or [host]:port for a host with ":".
std::string hostPort(std::string_view host, int64_t port);

class Conn {
 public:
  // Connects within timeout (and while ctx lasts); TLS from the first byte
  // when tls is set.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& host, int64_t port,
                                            bool tls, Duration timeout);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Upgrades the connection; refuses when the server sent anything past its
  // answer to STARTTLS.
  Error StartTLS(const Context& ctx, Duration timeout);

  Error Write(std::string_view data);
  // The next line without its CRLF (or LF); fails for a line above max bytes.
  Result<std::string> ReadLine(size_t max);
  // Appends exactly n bytes to out.
  Error ReadExact(size_t n, std::string& out);

  // Every later read and write fails once this time has passed.
  void SetDeadline(std::optional<TimePoint> deadline) { deadline_ = deadline; }
  // Closes the connection under any read or write in progress; safe from any
  // task. Every later read and write fails with why (the first given), or as
  // on a closed connection.
  void Abort(Error why = Error());
  // Aborts once ctx is done: past its deadline saying that the server did
  // not answer in time, else with ctx's error.
  [[nodiscard]] Registration AbortWhenDone(const Context& ctx);
  bool aborted() const { return aborted_.load(); }
  const std::string& host() const { return host_; }

 private:
  Conn() = default;
  Error handshake(const Context& ctx, Duration timeout);
  Error fill();
  Error applyDeadline();
  Error ioError(std::string_view op, int sslErr, int sysErr);
  // What a read or write of an aborted connection fails with.
  Error abortError(std::string_view op);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string host_;
  std::string canonical_;
  std::string buf_;
  size_t pos_ = 0;
  std::optional<TimePoint> deadline_;
  std::atomic<bool> aborted_{false};
  std::mutex abortMu_;
  Error abortWhy_;
};

}  // namespace norvel::mail

/*
 * Opens a TCP connection to a mail server, puts TLS on it at once or later, and offers writes and
 * buffered reads by line or by count. Dial looks the host up, tries its addresses and may run the
 * handshake; StartTLS runs the same handshake on an open connection. Reads are served from buf_
 * starting at pos_, and fill() adds more from the socket. Once connected the socket blocks, so
 * time limits are socket timeouts, and cancelling means shutting the socket down from another
 * thread, with Abort recording the reason that later errors report.
 */
#include "mail/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/connect_to.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "mail/account.h"
#include "mail/dns.h"
#include "mail/settings.h"

namespace norvel::mail {

namespace {

// A server that went quiet until the time allowed had passed.
Error timeLimit() {
  return Error::WithCause(i18n::D("邮件服务器在时限内没有回应"), DeadlineExceeded());
}

bool isIPLiteral(const std::string& h) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Takes the oldest queued error and drops the rest, so that a later call does not report a stale
// one. Empty when OpenSSL queued nothing.
std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// What the verification saw, kept on the SSL object.
struct VerifyState {
  bool nameMismatch = false;
  bool otherFailure = false;
  int otherError = 0;
};

int stateIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Lets verification go past a name mismatch (noted) so that the chain is
// still checked; every other failure stops the handshake.
int verifyCallback(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* st = ssl ? static_cast<VerifyState*>(SSL_get_ex_data(ssl, stateIndex())) : nullptr;
  int err = X509_STORE_CTX_get_error(store);
  // Returning 1 lets the handshake succeed with the wrong name, so handshake() must look at
  // nameMismatch afterwards and refuse the connection itself.
  if (st && (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH)) {
    st->nameMismatch = true;
    return 1;
  }
  if (st) {
    st->otherFailure = true;
    st->otherError = err;
  }
  return 0;
}

// One client context per set of trusted authorities, kept for the life of
// the process (never destroyed, so a connection still open on another thread
// while the process exits keeps a live context).
Result<SSL_CTX*> clientContext() {
  static std::mutex mu;
  static auto& contexts = *new std::map<std::string, SSL_CTX*>;
  std::string ca = CurrentSettings().extraCAFile;
  // Held while the context is built, so two threads cannot build one for the same path. The key is
  // the path alone: a file changed in place is not read again, but a failed load is not kept and
  // is tried anew.
  std::lock_guard<std::mutex> g(mu);
  auto it = contexts.find(ca);
  if (it != contexts.end()) return it->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Error::New("tls: " + sslErrorText());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  if (!ca.empty() && SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
    std::string why = sslErrorText();
    SSL_CTX_free(ctx);
    return Error::New("tls: cannot load " + ca + ": " + why);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
  contexts[ca] = ctx;
  return ctx;
}

std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const unsigned char* d = ASN1_STRING_get0_data(n->d.dNSName);
    out.emplace_back(reinterpret_cast<const char*>(d), static_cast<size_t>(ASN1_STRING_length(n->d.dNSName)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Wakes a poll when a context ends.
class Wakeup {
 public:
  explicit Wakeup(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    reg_ = ctx.OnDone([this] {
      uint64_t one = 1;
      if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
    });
  }
  ~Wakeup() {
    // Stop comes first: after the close the number may belong to another descriptor, and a late
    // callback would write into it.
    reg_.Stop();
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  Registration reg_;
};

int msUntil(TimePoint t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  // Clamped to what poll takes: a negative timeout would wait for ever, and a very large one would
  // not fit an int.
  return ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

void setTimeouts(int fd, Duration left) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  // A zero timeout means no limit to the kernel, so time that has run out is raised to 1 ms. 1.5 s
  // becomes 1 second and 500000 microseconds.
  if (us < 1000) us = 1000;
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void clearTimeouts(int fd) {
  timeval tv{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A non-blocking connect to one address, waited for until deadline or ctx.
Result<int> connectOne(const Context& ctx, const sockaddr_storage& addr, socklen_t len, TimePoint deadline) {
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::New(std::string("socket: ") + std::strerror(errno));
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  if (r != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return Error::New(std::string("connect: ") + std::strerror(e));
  }
  if (r != 0) {
    Wakeup wake(ctx);
    // The time left is worked out anew each round, so signals do not stretch the wait. The context
    // is looked at before the timeout, so a cancellation is reported as one.
    for (;;) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, msUntil(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (ctx.Done()) {
        ::close(fd);
        return ctx.Err();
      }
      if (n == 0) {
        ::close(fd);
        return Error::New("i/o timeout");
      }
      // Set on failure as well as on success; SO_ERROR tells which it was.
      if (fds[0].revents) break;
    }
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
    if (soErr != 0) {
      ::close(fd);
      return Error::New(std::string("connect: ") + std::strerror(soErr));
    }
  }
  // Back to blocking: later reads and writes wait in the call itself, limited by the socket
  // timeouts.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::string hostPort(std::string_view host, int64_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const std::string& host, int64_t port,
                                         bool tls, Duration timeout) {
  // One deadline covers the lookup, the attempts and the handshake, so several dead addresses do
  // not multiply the wait.
  TimePoint deadline = Clock::now() + timeout;
  auto [dctx, cancel] = WithDeadline(ctx, deadline);
  std::string addr = "dial tcp " + hostPort(host, port);
  if (port <= 0 || port > 65535) return Error::New(addr + ": invalid port");
  auto addrs = dns::LookupHost(dctx, dns::System(), host, static_cast<int>(port));
  if (!addrs.ok()) {
    cancel();
    if (ctx.Done()) return Error::WithCause(addr + ": " + ctx.Err().Message(), ctx.Err());
    return Error::WithCause(addr + ": " + addrs.error().Message(), addrs.error());
  }
  Error last;
  int fd = -1;
  // Addresses are tried in order and the first that connects wins; of the failures only the last
  // is reported.
  for (size_t i = 0; i < addrs->addrs.size(); i++) {
    auto r = connectOne(dctx, addrs->addrs[i], addrs->lens[i], deadline);
    if (r.ok()) {
      fd = *r;
      break;
    }
    last = r.error();
    if (dctx.Done()) break;
  }
  if (fd < 0) {
    cancel();
    if (ctx.Done()) return Error::WithCause(addr + ": " + ctx.Err().Message(), ctx.Err());
    return Error::WithCause(addr + ": " + last.Message(), last);
  }
  // From here the Conn owns the descriptor, so a failed handshake closes it through the
  // destructor.
  std::unique_ptr<Conn> c(new Conn());
  c->fd_ = fd;
  c->host_ = host;
  c->canonical_ = addrs->canonical;
  if (tls) {
    Duration left = deadline - Clock::now();
    if (Error e = c->handshake(ctx, left)) {
      cancel();
      return e;
    }
  }
  cancel();
  return c;
}

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

// May run on another thread than the reads. The first reason wins, and it is stored before
// aborted_ is set, so whoever sees the flag finds the reason.
void Conn::Abort(Error why) {
  {
    std::lock_guard<std::mutex> g(abortMu_);
    if (aborted_.load()) return;
    abortWhy_ = std::move(why);
    aborted_ = true;
  }
  // shutdown, not close: it wakes a thread blocked in a read or write, while the number stays
  // taken until the destructor.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Registration Conn::AbortWhenDone(const Context& ctx) {
  // The callback keeps this, so the registration must end before the Conn does.
  return ctx.OnDone([this, deadline = ctx.Deadline()] {
    Abort(deadline && Clock::now() >= *deadline ? timeLimit() : Canceled());
  });
}

Error Conn::abortError(std::string_view op) {
  {
    std::lock_guard<std::mutex> g(abortMu_);
    if (abortWhy_) return abortWhy_;
  }
  return Error::New(op.empty() ? std::string("use of closed network connection")
                               : std::string(op) + ": use of closed network connection");
}

Error Conn::StartTLS(const Context& ctx, Duration timeout) {
  // Bytes already buffered came in the clear; if kept, they would later be read as if they had
  // come through TLS.
  if (pos_ < buf_.size()) return Error::New("tls: the server sent data before the TLS handshake");
  buf_.clear();
  pos_ = 0;
  return handshake(ctx, timeout);
}

Error Conn::handshake(const Context& ctx, Duration timeout) {
  NORVEL_ASSIGN_OR_RETURN(SSL_CTX * sctx, clientContext());
  SSL* ssl = SSL_new(sctx);
  if (!ssl) return Error::New("tls: " + sslErrorText());
  // Lives on this stack frame, so the pointer kept in the SSL object is cleared once SSL_connect
  // is done.
  VerifyState state;
  SSL_set_ex_data(ssl, stateIndex(), &state);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A literal is compared with the IP entries of the certificate and sends no server name, which
  // TLS defines for host names only.
  if (isIPLiteral(host_)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host_.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, host_.c_str());
  }
  BIO* bio = static_cast<BIO*>(http::NoSignalSocketBIO(fd_));
  if (!bio) {
    SSL_free(ssl);
    return Error::New("tls: " + sslErrorText());
  }
  SSL_set_bio(ssl, bio, bio);
  setTimeouts(fd_, timeout);
  int r;
  {
    Registration reg = ctx.OnDone([this] { ::shutdown(fd_, SHUT_RDWR); });
    r = SSL_connect(ssl);
    reg.Stop();
  }
  // Saved before clearTimeouts, whose system calls could overwrite it.
  int sysErr = errno;
  clearTimeouts(fd_);
  SSL_set_ex_data(ssl, stateIndex(), nullptr);
  if (r != 1) {
    std::string why;
    if (state.otherFailure) {
      why = std::string("tls: failed to verify certificate: x509: ") +
            X509_verify_cert_error_string(state.otherError);
      ERR_clear_error();
    } else if (ctx.Done()) {
      SSL_free(ssl);
      return Error::WithCause("tls: " + ctx.Err().Message(), ctx.Err());
    } else {
      why = sslErrorText();
      // An empty queue leaves errno as the only clue; EAGAIN there is the socket timeout running
      // out.
      if (why.empty()) {
        why = sysErr == EAGAIN || sysErr == EWOULDBLOCK ? timeLimit().Message()
                                                        : std::strerror(sysErr);
      }
      why = "tls: handshake failed: " + why;
    }
    SSL_free(ssl);
    return Error::New(why);
  }
  // Only the name was wrong: another failure would have ended SSL_connect, so chainVerified holds.
  // The names and the DNS alias go along as a detail, from which certHost can pick another host to
  // try.
  if (state.nameMismatch) {
    auto m = std::make_shared<CertMismatch>();
    m->host = host_;
    m->canonical = canonical_ == host_ ? std::string() : canonical_;
    m->chainVerified = true;
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      m->names = dnsNames(cert);
      X509_free(cert);
    }
    SSL_free(ssl);
    std::string valid = m->names.empty() ? std::string("no names") : "valid for " + str::Join(m->names, ", ");
    return Error::WithDetail("tls: failed to verify certificate: x509: certificate is " + valid +
                                 ", not " + host_,
                             m);
  }
  ssl_ = ssl;
  return Error();
}

// Called before each fill and each Write, so the socket timeout shrinks as the deadline nears.
// Without a deadline the timeouts stay as they are.
Error Conn::applyDeadline() {
  if (aborted_) return abortError("");
  if (!deadline_) return Error();
  Duration left = *deadline_ - Clock::now();
  if (left <= Duration::zero()) return timeLimit();
  setTimeouts(fd_, left);
  return Error();
}

// The order matters: after Abort the socket's own error is just the effect of the shutdown, so the
// abort reason comes first; then EAGAIN, which means the socket timeout ran out.
Error Conn::ioError(std::string_view op, int sslErr, int sysErr) {
  if (aborted_) return abortError(op);
  if (sysErr == EAGAIN || sysErr == EWOULDBLOCK) return timeLimit();
  if (sslErr == SSL_ERROR_ZERO_RETURN) return Error::New("EOF");
  std::string t = sslErrorText();
  if (!t.empty()) return Error::New(std::string(op) + ": " + t);
  if (sysErr != 0) return Error::New(std::string(op) + ": " + std::strerror(sysErr));
  return Error::New("EOF");
}

Error Conn::Write(std::string_view data) {
  NORVEL_RETURN_IF_ERROR(applyDeadline());
  while (!data.empty()) {
    if (ssl_) {
      size_t wrote = 0;
      errno = 0;
      int r = SSL_write_ex(ssl_, data.data(), data.size(), &wrote);
      if (r != 1) return ioError("write", SSL_get_error(ssl_, r), errno);
      data.remove_prefix(wrote);
    } else {
      // A closed peer gives EPIPE instead of a SIGPIPE that could end the process. send may take
      // only part of the data; the loop sends the rest.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ioError("write", 0, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  return Error();
}

Error Conn::fill() {
  NORVEL_RETURN_IF_ERROR(applyDeadline());
  // Consumed bytes are dropped here so that a long session does not keep growing the buffer; up to
  // 64 KiB of them may stay, which saves moving data each time. Callers must correct positions
  // they hold, as pos_ can change.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[65536];
  for (;;) {
    if (ssl_) {
      size_t got = 0;
      errno = 0;
      int r = SSL_read_ex(ssl_, tmp, sizeof tmp, &got);
      if (r != 1) return ioError("read", SSL_get_error(ssl_, r), errno);
      buf_.append(tmp, got);
      return Error();
    }
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ioError("read", 0, errno);
    // 0 is the end of the stream, caused by the peer or by our own shutdown in Abort; only the
    // flag tells them apart.
    if (n == 0) return aborted_ ? ioError("read", 0, 0) : Error::New("EOF");
    buf_.append(tmp, static_cast<size_t>(n));
    return Error();
  }
}

// max counts a trailing CR but not the LF. A last line without LF is not returned: the caller gets
// the read error.
Result<std::string> Conn::ReadLine(size_t max) {
  size_t scanned = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl - pos_ > max) return Error::New("line too long");
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() - pos_ > max) return Error::New("line too long");
    scanned = buf_.size();
    size_t before = pos_;
    NORVEL_RETURN_IF_ERROR(fill());
    // fill may have cut consumed bytes off the front. With pos_ at 70000 of 70010 bytes, pos_
    // becomes 0 and scanned goes from 70010 to 10, just past what was already searched.
    scanned -= before - pos_;
  }
}

// Appends to out and keeps what it held; on an error the bytes taken so far stay there. For 10
// bytes with 4 buffered it takes the 4, then up to 6 after a fill.
Error Conn::ReadExact(size_t n, std::string& out) {
  while (n > 0) {
    if (pos_ == buf_.size()) NORVEL_RETURN_IF_ERROR(fill());
    size_t take = std::min(n, buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
    n -= take;
  }
  return Error();
}

}  // namespace norvel::mail

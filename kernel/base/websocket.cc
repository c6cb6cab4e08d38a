/*
 * Opens client WebSocket connections over TCP or TLS and carries messages, pings and closes on
 * them. Dial looks the name up, connects a non-blocking socket, does the TLS handshake and the
 * HTTP upgrade, and hands the filled Impl to a Conn. From then on reads and writes go through
 * Impl::transfer, which tries under ioMu and waits without it, so a reader and a writer can work
 * side by side. readMu admits one reader and writeMu keeps frames whole; a reader may take writeMu
 * to answer a ping, never the reverse. A failed read or send ends the connection through
 * hardClose.
 */
#include "base/websocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/connect_to.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"

namespace norvel::websocket {

namespace {

// Control frames are the ones with bit 0x08 set: 8, 9 and 10 have it, 0 to 2 do not. readMessage
// relies on this.
enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10
};

// The handshake's answer, the upgrade headers included, is never larger.
constexpr size_t kResponseHeadLimit = 16 * 1024;

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SharedTLS = std::shared_ptr<SSL_CTX>;

// One client context for every connection: loading the authorities costs
// most of a megabyte each time. Made again when the extra ones change.
Result<SharedTLS> clientTLS() {
  static std::mutex mu;
  static SharedTLS shared;
  static uint64_t version = 0;
  // Read before the authorities are loaded: if the version moves during the build, the older
  // number is stored and the next call builds again.
  uint64_t now = http::ExtraCAVersion();
  std::lock_guard<std::mutex> g(mu);
  if (!shared || version != now) {
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (raw == nullptr) return Error::New("websocket: TLS handshake failed: no TLS context");
    SharedTLS tls(raw, SSLCtxFree());
    SSL_CTX_set_default_verify_paths(raw);
    http::TrustExtraCAs(raw);
    // A certificate that does not verify fails the handshake. The expected name differs per
    // connection, so Dial sets it on the SSL object.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    // Writes go out from wherever the caller's data is, piece by piece.
    SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Connections made earlier keep the old context alive through their own share.
    shared = std::move(tls);
    version = now;
  }
  return shared;
}

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  std::string last;
  // Empties the thread's error queue and keeps the last entry. The result is empty when nothing
  // was queued, which transfer takes as its cue to use errno.
  for (; e != 0; e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    last = buf;
  }
  return last;
}

int msUntil(std::optional<TimePoint> t) {
  // poll reads -1 as waiting without limit. With 2.7 ms left the result is 2 + 1 = 3, and a longer
  // wait is capped at 2^30 ms, about twelve days, to fit an int.
  if (!t) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*t - Clock::now()).count();
  // Rounded up, so that a wait never ends just before its time.
  return ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms + 1, 1 << 30));
}

// Waits until fd is ready for events (or failed); false when the deadline
// came first.
bool waitFor(int fd, short events, std::optional<TimePoint> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msUntil(deadline));
    // A signal only restarts the wait; the timeout is computed anew from the deadline, so
    // interruptions do not stretch it.
    if (n < 0 && errno == EINTR) continue;
    // A timeout before the deadline comes from the cap in msUntil and just polls again.
    if (n == 0 && deadline && Clock::now() >= *deadline) return false;
    // A poll error also counts as ready: the caller's next socket call then reports what is wrong.
    if (n != 0) return true;
  }
}

// Shared by the lookup thread and the task waiting for it, and freed by whichever lets go last. mu
// guards the fields until done is set; after that the thread writes nothing more. addrs[i] and
// lens[i] belong together.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

// Resolves on a thread that ends with the lookup, waiting at most until the
// deadline or the context's end.
Result<std::shared_ptr<Lookup>> resolve(const Context& ctx, const std::string& host, int port,
                                        TimePoint deadline) {
  auto l = std::make_shared<Lookup>();
  // getaddrinfo cannot be interrupted, so it runs detached with its own copies of host and port. A
  // caller that gives up leaves it to finish alone.
  std::thread([l, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::lock_guard<std::mutex> g(l->mu);
    l->status = status;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      sockaddr_storage s{};
      // Copied out because freeaddrinfo releases the list below.
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      l->addrs.push_back(s);
      l->lens.push_back(a->ai_addrlen);
    }
    if (res) ::freeaddrinfo(res);
    l->done = true;
    l->cv.notify_all();
  }).detach();
  Registration reg = ctx.OnDone([l] {
    // Taking the lock before notifying keeps the wake-up from falling between the waiter's test of
    // ctx.Done() and its sleep, where it would be lost.
    std::lock_guard<std::mutex> g(l->mu);
    l->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(l->mu);
  bool done = l->cv.wait_until(lk, deadline, [&] { return l->done || ctx.Done(); });
  // The context's end wins even when the lookup has also finished or timed out.
  if (ctx.Done()) return ctx.Err();
  if (!done) return Error::New("websocket: handshake timed out");
  if (l->status != 0)
    return Error::New(std::string("websocket: could not connect: ") + ::gai_strerror(l->status));
  if (l->addrs.empty()) return Error::New("websocket: could not connect: no address");
  return l;
}

bool validHeaderText(std::string_view s) {
  // CR or LF would end the header line early. The explicit length 3 keeps the NUL in the set,
  // where a plain literal would stop before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The value of the handshake answer's Sec-WebSocket-Accept for key.
std::string acceptFor(const std::string& key) {
  // The suffix is the fixed text the WebSocket protocol prescribes; the SHA-1 digest of both is
  // sent as base64.
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return base64::StdEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool hasToken(std::string_view list, std::string_view token) {
  // Compares whole list items without regard to case, so "keep-alive, Upgrade" holds "upgrade" but
  // "upgrades" does not.
  for (const auto& t : str::Split(list, ",")) {
    if (utf8::EqualFold(str::TrimSpace(t), token)) return true;
  }
  return false;
}

}  // namespace

// The connection's state, kept on the heap so that the context callbacks can hold a plain pointer
// to it while the unique_ptr moves. Locks nest in one direction: readMu, then writeMu, then ioMu
// or fdMu, the last two for short steps that do not wait for the peer.
struct Conn::Impl {
  std::mutex fdMu;
  int fd = -1;  // set while dialling, under fdMu
  SharedTLS tls;
  SSL* ssl = nullptr;
  Context ctx;
  Registration onDone;
  // Set by hardClose and never cleared. Atomic, because transfer and the public calls test it
  // without fdMu.
  std::atomic<bool> broken{false};
  // The TLS state (or the socket) is used by one call at a time; reads and
  // writes take it only while they do not wait.
  std::mutex ioMu;
  std::mutex readMu;
  std::mutex writeMu;
  std::mutex deadlineMu;
  std::optional<TimePoint> readDeadline;
  std::mutex pongMu;
  std::function<void(std::string_view)> onPong;
  // Bytes read but not yet taken, from inPos on; the reading task only.
  std::string in;
  size_t inPos = 0;
  // The limits are set by Dial before a Conn exists and not changed later, so they are read
  // without a lock.
  size_t maxMessage = 0;
  size_t maxFrames = 0;
  Duration maxMessageTime{0};
  // Pings and pongs between messages, counted from controlSince; the
  // reading task only.
  size_t controlFrames = 0;
  TimePoint controlSince{};
  // Once true, no message, ping, pong or second close goes out.
  bool closeSent = false;  // under writeMu

  ~Impl() {
    // The callback uses a plain pointer to this object, so it is taken off before anything is
    // freed. The SSL goes before the descriptor its BIO refers to.
    onDone.Stop();
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Drops the connection at once: whatever waits on it ends with an error.
  // Safe from any task.
  void hardClose() {
    std::lock_guard<std::mutex> g(fdMu);
    broken = true;
    // Shutdown wakes tasks waiting in poll but keeps the descriptor number taken, so a task still
    // holding it cannot reach a newly opened file. The close itself is left to the destructor.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // A socket that failed to connect; hardClose never touches a descriptor
  // that may already be another's.
  void dropSocket() {
    std::lock_guard<std::mutex> g(fdMu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void setSocket(int s) {
    std::lock_guard<std::mutex> g(fdMu);
    fd = s;
  }

  // Why an operation ended: the context, the deadline or what the socket or
  // TLS said.
  struct IOError {
    bool timedOut = false;
    bool eof = false;
    std::string text;
  };

  // One read into buf or write from it of up to n bytes, waiting up to
  // deadline for the socket; *moved says how many went.
  bool transfer(bool reading, char* buf, size_t n, size_t* moved, std::optional<TimePoint> deadline,
                IOError* err) {
    // Tries first and polls only when the socket is not ready. A retry passes the same buffer and
    // length, and since writers hold writeMu no other write can slip in between, which TLS
    // requires after an unfinished one.
    for (;;) {
      short wait = reading ? POLLIN : POLLOUT;
      {
        std::lock_guard<std::mutex> g(ioMu);
        // Cleared so that a zero after SSL_ERROR_SYSCALL means the stream ended without a system
        // error.
        errno = 0;
        if (ssl) {
          // SSL_get_error also looks at the thread's error queue, where a stale entry would
          // distort its answer.
          ERR_clear_error();
          int r = reading ? SSL_read_ex(ssl, buf, n, moved) : SSL_write_ex(ssl, buf, n, moved);
          if (r == 1) return true;
          int e = SSL_get_error(ssl, r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // The event to wait for follows what TLS asks, not the direction of the call: a write
            // may have to read first, and a read may have to write.
            wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          } else {
            int sys = errno;
            err->eof = e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && sys == 0);
            err->text = err->eof ? "end of stream" : sslErrorText();
            if (err->text.empty()) err->text = std::strerror(sys);
            return false;
          }
        } else {
          ssize_t r = reading ? ::recv(fd, buf, n, MSG_DONTWAIT)
                              : ::send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (r > 0 || (r == 0 && !reading)) {
            *moved = static_cast<size_t>(r);
            return true;
          }
          if (r == 0) {
            err->eof = true;
            err->text = "end of stream";
            return false;
          }
          // These three are no failure: the loop goes on to wait and then tries again.
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            err->text = std::strerror(errno);
            return false;
          }
        }
      }
      // Tested after the failed attempt and before the wait. If hardClose comes just after this
      // test, its shutdown makes poll return at once.
      if (broken) {
        err->text = "the connection is closed";
        return false;
      }
      if (!waitFor(fd, wait, deadline)) {
        err->timedOut = true;
        return false;
      }
    }
  }

  // Reads what is there (at least one byte) into in.
  bool fill(std::optional<TimePoint> deadline, IOError* err) {
    // Taken bytes are dropped for free when the buffer is used up; otherwise the rest is moved
    // down only after more than 64 KiB have been taken, so small frames do not cause a move each.
    // Since inPos may change here, offsets must be counted from inPos again after a call.
    if (inPos > 0 && inPos == in.size()) {
      in.clear();
      inPos = 0;
    } else if (inPos > 64 * 1024) {
      in.erase(0, inPos);
      inPos = 0;
    }
    char tmp[64 * 1024];
    size_t got = 0;
    if (!transfer(true, tmp, sizeof tmp, &got, deadline, err)) return false;
    in.append(tmp, got);
    return true;
  }

  // Sends all of data.
  bool send(std::string_view data, std::optional<TimePoint> deadline, IOError* err) {
    while (!data.empty()) {
      size_t wrote = 0;
      // The cast only suits the buffer parameter shared with reading; a write does not change the
      // data.
      if (!transfer(false, const_cast<char*>(data.data()), data.size(), &wrote, deadline, err))
        return false;
      data.remove_prefix(wrote);
    }
    return true;
  }

  // One masked frame, as a client sends it.
  static std::string frame(uint8_t opcode, std::string_view payload) {
    std::string f;
    // 14 is the largest header: 2 fixed bytes, 8 of length and 4 of mask.
    f.reserve(payload.size() + 14);
    // 0x80 marks the final frame: outgoing messages are not split.
    f.push_back(static_cast<char>(0x80 | opcode));
    size_t n = payload.size();
    // In the second byte 0x80 announces the mask, and 126 or 127 announces a longer length field,
    // highest byte first. 300 bytes give 126, then 01 2C.
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xffff) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>(uint64_t(n) >> (8 * i)));
    }
    // Each frame gets a fresh mask, as the protocol demands of clients, and payload byte i is
    // XORed with mask byte i mod 4.
    std::string mask = ids::RandomBytes(4);
    f += mask;
    size_t at = f.size();
    f.append(payload);
    for (size_t i = 0; i < n; i++) f[at + i] = static_cast<char>(f[at + i] ^ mask[i & 3]);
    return f;
  }

  // Sends one frame under writeMu (held by the caller).
  bool sendFrame(uint8_t opcode, std::string_view payload, std::optional<TimePoint> deadline,
                 IOError* err) {
    // Set before sending, so that nothing follows the close even if sending it fails.
    if (opcode == kClose) closeSent = true;
    bool ok = send(frame(opcode, payload), deadline, err);
    // A failed send may have left part of a frame on the wire, and the peer could not find the
    // start of the next one.
    if (!ok) hardClose();
    return ok;
  }

  Error writeFailed(const std::string& what, const IOError& e) const {
    // The context's end shuts the socket down, so it is named first instead of the socket error it
    // caused.
    if (ctx.Done()) return ctx.Err();
    if (e.timedOut) return Error::New("websocket: write deadline passed");
    return Error::New("websocket: " + what + ": " + e.text);
  }

  // Makes sure n bytes wait in in.
  bool need(size_t n, std::optional<TimePoint> deadline, IOError* err) {
    // n counts from inPos, header bytes already looked at included.
    while (in.size() - inPos < n) {
      if (!fill(deadline, err)) return false;
    }
    return true;
  }

  // The outcome of reading one message.
  struct ReadEnd {
    IOError io;
    std::string protocol;  // the peer broke the framing rules
    bool tooLong = false;
    bool tooManyFrames = false;
    bool tooManyControl = false;
    bool tooSlow = false;  // the message's own time ran out
    bool closed = false;
    // Stays 0 when the peer's close carried no code.
    int closeCode = 0;
  };

  // Reads frames until a whole text or binary message is in m, answering
  // pings and passing pongs on meanwhile. A message past maxMessage fails as
  // soon as its length is known, so it never sits in memory whole.
  // A message begun must end within maxFrames frames and maxMessageTime,
  // so a peer that keeps a message open never holds the reader longer.
  bool readMessage(Message* m, const std::optional<TimePoint> readDeadline, ReadEnd* end) {
    // True while a message has begun and its final frame has not come.
    bool inMessage = false;
    size_t frames = 0;
    std::optional<TimePoint> deadline = readDeadline;
    bool messageDeadline = false;  // deadline is the message's own
    m->data.clear();
    auto broke = [end](const char* rule) {
      end->protocol = rule;
      return false;
    };
    auto ioFailed = [&] {
      end->tooSlow = messageDeadline && end->io.timedOut;
      return false;
    };
    for (;;) {
      // The first unfinished frame sets the count to 1 and later frames add to it, pings and pongs
      // included. With maxFrames 3, the fourth frame is refused before it is read.
      if (inMessage && ++frames > maxFrames) {
        end->tooManyFrames = true;
        return false;
      }
      if (!need(2, deadline, &end->io)) return ioFailed();
      auto b0 = static_cast<uint8_t>(in[inPos]), b1 = static_cast<uint8_t>(in[inPos + 1]);
      bool fin = b0 & 0x80;
      uint8_t opcode = b0 & 0x0f;
      // These bits belong to extensions, and Dial accepts none.
      if (b0 & 0x70) return broke("reserved bits set");
      if (b1 & 0x80) return broke("masked frame from the server");
      uint64_t len = b1 & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (!need(4, deadline, &end->io)) return ioFailed();
        len = (uint64_t(uint8_t(in[inPos + 2])) << 8) | uint8_t(in[inPos + 3]);
        head = 4;
      } else if (len == 127) {
        if (!need(10, deadline, &end->io)) return ioFailed();
        len = 0;
        for (int i = 0; i < 8; i++) len = (len << 8) | uint8_t(in[inPos + 2 + i]);
        head = 10;
        // The protocol keeps the top bit zero. This also keeps the sum with the size already held
        // from wrapping around in the test against maxMessage.
        if (len >> 63) return broke("frame length out of range");
      }
      bool control = opcode & 0x08;
      // Control frames may come between the pieces of a message, so the protocol keeps them short
      // and whole.
      if (control && (len > 125 || !fin)) return broke("invalid control frame");
      if (!control) {
        bool continues = opcode == kContinuation;
        // The last test catches both a continuation with no message open and a new message begun
        // inside an unfinished one.
        if ((opcode != kContinuation && opcode != kText && opcode != kBinary) ||
            continues != inMessage) {
          return broke("unexpected frame");
        }
        // With a limit of 100 and 60 bytes held, a frame announcing 50 fails here, before its
        // payload is read.
        if (m->data.size() + len > maxMessage) {
          end->tooLong = true;
          return false;
        }
        if (!continues) m->type = opcode == kText ? Type::Text : Type::Binary;
      } else if (opcode != kClose && opcode != kPing && opcode != kPong) {
        return broke("unknown control frame");
      }
      // The header is taken only now that it is complete; until here it was read in place relative
      // to inPos.
      inPos += head;
      // The payload, taken as it arrives.
      std::string controlData;
      // A control payload has its own string, so a ping amid a split message does not mix into its
      // data.
      std::string& into = control ? controlData : m->data;
      uint64_t left = len;
      while (left > 0) {
        // Taking bytes as they come keeps a large payload from piling up in the buffer as well.
        // With 10 left and 25 buffered, 10 are taken and 15 stay for the next frame.
        if (inPos == in.size() && !fill(deadline, &end->io)) return ioFailed();
        size_t take = static_cast<size_t>(std::min<uint64_t>(left, in.size() - inPos));
        into.append(in, inPos, take);
        inPos += take;
        left -= take;
      }
      if (!control) {
        // Only a message that spans several frames gets its own clock, started once its first
        // frame is in. The earlier of this and the caller's deadline applies, and messageDeadline
        // remembers which one it was for the error.
        if (!fin && !inMessage) {
          frames = 1;
          TimePoint own = Clock::now() + maxMessageTime;
          if (!readDeadline || own < *readDeadline) {
            deadline = own;
            messageDeadline = true;
          }
        }
        inMessage = !fin;
        if (fin) {
          // Checked on the whole message, since a character may be split between two frames.
          if (m->type == Type::Text && !utf8::Valid(m->data)) return broke("text is not UTF-8");
          return true;
        }
        continue;
      }
      // Between messages as within one, a peer gets maxFrames control
      // frames per maxMessageTime: a flood of them ends the connection.
      if (!inMessage && opcode != kClose) {
        TimePoint now = Clock::now();
        // The window and its count are fields, so they carry over from one Read to the next.
        // Messages in between do not reset them; only time does.
        if (controlFrames == 0 || now - controlSince >= maxMessageTime) {
          controlSince = now;
          controlFrames = 0;
        }
        if (++controlFrames > maxFrames) {
          end->tooManyControl = true;
          return false;
        }
      }
      if (opcode == kPong) {
        // The handler runs on the reading task with pongMu held, so it must not call
        // SetPongHandler, and a slow one delays reading.
        std::lock_guard<std::mutex> g(pongMu);
        if (onPong) onPong(controlData);
      } else if (opcode == kPing) {
        // Waits for a running Write to finish its frame. A pong that fails closes the connection
        // in sendFrame, so the error can be ignored and the next read ends.
        std::lock_guard<std::mutex> g(writeMu);
        IOError ignored;
        if (!closeSent) sendFrame(kPong, controlData, deadline, &ignored);
      } else {
        end->closed = true;
        if (controlData.size() >= 2) {
          // The code comes high byte first: 03 E8 is 3 * 256 + 232 = 1000.
          end->closeCode = (uint8_t(controlData[0]) << 8) | uint8_t(controlData[1]);
        }
        // The close is answered with the peer's code, as the protocol asks.
        std::lock_guard<std::mutex> g(writeMu);
        IOError ignored;
        // If our close went out first, the peer's is already the answer and gets none. The one
        // second bounds the wait for a peer that no longer reads.
        if (!closeSent)
          sendFrame(kClose, controlData.substr(0, std::min<size_t>(controlData.size(), 2)),
                    Clock::now() + std::chrono::seconds(1), &ignored);
        return false;
      }
    }
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() {
  // No close frame is sent here; that takes Close. No task may still be inside a call, since the
  // Impl is freed right after.
  if (impl_) impl_->hardClose();
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const std::string& rawURL,
                                         const Options& opts) {
  auto u = url::Parse(rawURL);
  if (!u || (u->scheme != "ws" && u->scheme != "wss") || u->Hostname().empty() || u->hasUserinfo) {
    return Error::New("websocket: invalid address");
  }
  // Headers are checked before any network work. A colon in a name would move the border between
  // name and value.
  for (const auto& [name, value] : opts.headers.All()) {
    if (name.empty() || !validHeaderText(name) || name.find(':') != std::string::npos ||
        !validHeaderText(value)) {
      return Error::New("websocket: invalid header");
    }
  }
  if (ctx.Done()) return ctx.Err();
  bool secure = u->scheme == "wss";
  std::string host = u->Hostname();
  int port = secure ? 443 : 80;
  if (!u->port.empty()) {
    port = std::atoi(u->port.c_str());
    // Parse has let through digits alone, so what remains to refuse is the range: 0 and 70000 both
    // fail.
    if (port <= 0 || port > 65535) return Error::New("websocket: invalid address");
  }
  // The request line needs a path even if the URL has none, and a bare "?" is kept. The fragment
  // is not sent.
  std::string target = u->path.empty() ? "/" : u->path;
  if (u->forceQuery || !u->rawQuery.empty()) target += "?" + u->rawQuery;
  std::string dialHost = host;
  int dialPort = port;
  // A nonzero port sends the connection to the local machine, while host stays the name in the
  // request and in the certificate check.
  if (int to = http::ConnectToPort(host, port)) {
    dialHost = "127.0.0.1";
    dialPort = to;
  }

  // One end time covers lookup, connecting, TLS and upgrade together, so no step gets a fresh
  // allowance.
  TimePoint handshakeEnd = Clock::now() + opts.handshakeTimeout;
  NORVEL_ASSIGN_OR_RETURN(auto addrs, resolve(ctx, dialHost, dialPort, handshakeEnd));

  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  p->ctx = ctx;
  p->maxMessage = opts.maxMessageBytes;
  p->maxFrames = opts.maxMessageFrames;
  p->maxMessageTime = opts.maxMessageTime;
  // Ends every wait of the handshake when the context does.
  Registration during = ctx.OnDone([p] { p->hardClose(); });
  auto failed = [&](std::string step, const Impl::IOError& e) -> Error {
    // The context's end also breaks the socket, so it is asked first, then the timeout, and the
    // step's own text comes last.
    if (ctx.Done()) return ctx.Err();
    if (e.timedOut) return Error::New("websocket: handshake timed out");
    return Error::New("websocket: " + step + ": " + e.text);
  };

  // Connects to each address in turn.
  Impl::IOError connectErr;
  for (size_t i = 0; i < addrs->addrs.size() && p->fd < 0; i++) {
    const sockaddr_storage& a = addrs->addrs[i];
    int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      connectErr.text = std::strerror(errno);
      continue;
    }
    // Stored before connecting so that the context's callback can shut it down. The test after it
    // covers a context that ended while there was no socket to shut.
    p->setSocket(fd);
    if (ctx.Done()) break;
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), addrs->lens[i]);
    int soErr = r == 0 ? 0 : errno;
    if (soErr == EINPROGRESS) {
      // The deadline is common to all addresses, so running out of time ends the loop instead of
      // trying the next one.
      if (!waitFor(fd, POLLOUT, handshakeEnd)) {
        connectErr.timedOut = true;
        break;
      }
      // Writable only means that the attempt is over; SO_ERROR tells whether it worked, 0 being
      // success.
      socklen_t sl = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
    }
    if (soErr != 0 || ctx.Done()) {
      connectErr.text = std::strerror(soErr);
      // Sets fd back to -1, which lets the loop go on to the next address.
      p->dropSocket();
    }
  }
  if (p->fd < 0 || connectErr.timedOut || ctx.Done()) {
    return failed("could not connect", connectErr);
  }
  int one = 1;
  ::setsockopt(p->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (secure) {
    auto tls = clientTLS();
    if (!tls.ok()) return tls.error();
    p->tls = *tls;
    p->ssl = SSL_new(p->tls.get());
    if (p->ssl == nullptr) return Error::New("websocket: TLS handshake failed: " + sslErrorText());
    X509_VERIFY_PARAM* param = SSL_get0_param(p->ssl);
    // A host that is an IP address is checked against the certificate's addresses. Any other is
    // taken as a name, which is checked and also sent to the server so that it can pick its
    // certificate.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      SSL_set_tlsext_host_name(p->ssl, host.c_str());
    }
    BIO* bio = static_cast<BIO*>(http::NoSignalSocketBIO(p->fd));
    if (bio == nullptr) return Error::New("websocket: TLS handshake failed: " + sslErrorText());
    // Passing one BIO for both directions hands over a single reference, so SSL_free releases it.
    SSL_set_bio(p->ssl, bio, bio);
    ERR_clear_error();
    Impl::IOError e;
    // The socket does not block, so SSL_connect is repeated after each wait. No ioMu is needed, as
    // no other task can reach the SSL before Dial returns.
    for (;;) {
      errno = 0;
      int r = SSL_connect(p->ssl);
      if (r == 1) break;
      int code = SSL_get_error(p->ssl, r);
      short wait = code == SSL_ERROR_WANT_READ    ? POLLIN
                   : code == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                  : 0;
      if (wait == 0) {
        long verify = SSL_get_verify_result(p->ssl);
        // A failed certificate check names its reason better than the error queue, so it is
        // preferred.
        e.text = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : sslErrorText();
        if (e.text.empty()) e.text = errno != 0 ? std::strerror(errno) : "end of stream";
        return failed("TLS handshake failed", e);
      }
      if (p->broken || !waitFor(p->fd, wait, handshakeEnd)) {
        // Leaving the wait without a broken connection can only mean that the time ran out.
        e.timedOut = !p->broken;
        e.text = "the connection is closed";
        return failed("TLS handshake failed", e);
      }
    }
  }

  // The upgrade.
  std::string key = base64::StdEncode(ids::RandomBytes(16));
  std::string hostHeader = u->port.empty() ? host : host + ":" + u->port;
  std::vector<std::pair<std::string, std::string>> fields = {{"Host", hostHeader},
                                                             {"Upgrade", "websocket"},
                                                             {"Connection", "Upgrade"},
                                                             {"Sec-WebSocket-Key", key},
                                                             {"Sec-WebSocket-Version", "13"}};
  // A caller's header replaces a field of the same name, in any case, instead of adding a second
  // line. Names the caller repeats meet the same rule, so the last value wins.
  for (const auto& [name, value] : opts.headers.All()) {
    bool replaced = false;
    for (auto& f : fields) {
      if (utf8::EqualFold(f.first, name)) {
        f.second = value;
        replaced = true;
      }
    }
    if (!replaced) fields.emplace_back(name, value);
  }
  std::string request = "GET " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : fields) request += name + ": " + value + "\r\n";
  request += "\r\n";
  Impl::IOError e;
  if (!p->send(request, handshakeEnd, &e)) return failed("upgrade refused", e);
  size_t headEnd;
  // Nothing is taken from the buffer yet, so inPos stays 0 and positions found here are offsets
  // from its start. The size is tested before each further read, which bounds an answer that never
  // ends its header.
  while ((headEnd = p->in.find("\r\n\r\n")) == std::string::npos) {
    if (p->in.size() > kResponseHeadLimit) {
      e.text = "the answer's header is too long";
      return failed("upgrade refused", e);
    }
    if (!p->fill(handshakeEnd, &e)) return failed("upgrade refused", e);
  }
  // Points into the read buffer, which must not be filled again while head is in use.
  std::string_view head(p->in.data(), headEnd);
  std::vector<std::string> lines = str::Split(head, "\r\n");
  // "HTTP/1.1 101 Switching Protocols"
  std::string_view status = lines.empty() ? std::string_view() : std::string_view(lines[0]);
  int code = 0;
  if (str::HasPrefix(status, "HTTP/1.")) {
    std::string_view rest = str::Cut(status, " ").after;
    std::string_view num = str::Cut(rest, " ").before;
    // "HTTP/1.1 101 Switching Protocols" leaves "101" here. Anything but three digits keeps the
    // code at 0, which is reported as a bad answer.
    if (num.size() == 3 && num.find_first_not_of("0123456789") == std::string_view::npos) {
      code = std::atoi(std::string(num).c_str());
    }
  }
  if (code == 0) {
    e.text = "bad HTTP answer";
    return failed("upgrade refused", e);
  }
  if (code != 101) {
    return Error::New("websocket: upgrade refused with HTTP " + std::to_string(code));
  }
  std::string upgrade, connection, accept, extensions;
  // Starts at 1 to skip the status line.
  for (size_t i = 1; i < lines.size(); i++) {
    str::CutResult kv = str::Cut(lines[i], ":");
    std::string_view value = str::TrimSpace(kv.after);
    if (utf8::EqualFold(kv.before, "Upgrade")) upgrade = value;
    // Connection may come on several lines, so the values are joined with commas for hasToken.
    if (utf8::EqualFold(kv.before, "Connection")) connection += std::string(value) + ",";
    if (utf8::EqualFold(kv.before, "Sec-WebSocket-Accept")) accept = value;
    if (utf8::EqualFold(kv.before, "Sec-WebSocket-Extensions")) extensions = value;
  }
  if (!utf8::EqualFold(upgrade, "websocket") || !hasToken(connection, "upgrade")) {
    e.text = "no upgrade to websocket";
    return failed("upgrade refused", e);
  }
  // A match shows that the server worked on this very key and did not return some unrelated 101.
  if (accept != acceptFor(key)) {
    e.text = "wrong Sec-WebSocket-Accept";
    return failed("upgrade refused", e);
  }
  // None was offered.
  if (!extensions.empty()) {
    e.text = "an extension nobody asked for";
    return failed("upgrade refused", e);
  }
  // What follows the answer is the first frames.
  p->inPos = headEnd + 4;
  during.Stop();
  if (ctx.Done()) return ctx.Err();
  // The handshake's callback ends with Dial, so another one is kept in the Impl to serve the
  // connection's whole life.
  p->onDone = ctx.OnDone([p] { p->hardClose(); });
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

void Conn::SetReadDeadline(std::optional<TimePoint> t) {
  std::lock_guard<std::mutex> g(impl_->deadlineMu);
  // Applies from the next Read on; one already running works with its own copy.
  impl_->readDeadline = t;
}

void Conn::SetPongHandler(std::function<void(std::string_view)> onPong) {
  std::lock_guard<std::mutex> g(impl_->pongMu);
  impl_->onPong = std::move(onPong);
}

Result<Message> Conn::Read() {
  Impl* p = impl_.get();
  std::lock_guard<std::mutex> reading(p->readMu);
  if (p->ctx.Done()) return p->ctx.Err();
  if (p->broken) return Error::New("websocket: connection is closed");
  std::optional<TimePoint> deadline;
  {
    std::lock_guard<std::mutex> g(p->deadlineMu);
    deadline = p->readDeadline;
  }
  Message m;
  Impl::ReadEnd end;
  if (p->readMessage(&m, deadline, &end)) return m;
  // Any failure ends the connection, a passed deadline included: part of a frame may already be
  // taken, so a later Read could not pick up the thread.
  p->hardClose();
  if (p->ctx.Done()) return p->ctx.Err();
  if (end.closed) {
    auto d = std::make_shared<ClosedByPeer>();
    d->code = end.closeCode;
    return Error::WithDetail(
        "websocket: closed by the peer (" + std::to_string(end.closeCode) + ")", d);
  }
  if (end.tooLong) return Error::New("websocket: message too long");
  if (end.tooManyFrames) return Error::New("websocket: message split into too many frames");
  if (end.tooManyControl) return Error::New("websocket: too many control frames");
  // Comes before the plain timeout, because timedOut is set in this case as well.
  if (end.tooSlow) return Error::New("websocket: message not finished in time");
  if (end.io.timedOut) return Error::New("websocket: read deadline passed");
  if (!end.protocol.empty()) return Error::New("websocket: read failed: " + end.protocol);
  return Error::New("websocket: read failed: " + end.io.text);
}

Error Conn::Write(Type type, std::string_view data, TimePoint deadline) {
  Impl* p = impl_.get();
  std::lock_guard<std::mutex> g(p->writeMu);
  if (p->ctx.Done()) return p->ctx.Err();
  if (p->broken || p->closeSent) return Error::New("websocket: connection is closed");
  Impl::IOError e;
  // The deadline bounds the sending, not the wait for writeMu above.
  if (p->sendFrame(type == Type::Binary ? kBinary : kText, data, deadline, &e)) return Error();
  return p->writeFailed("write failed", e);
}

Error Conn::Ping(std::string_view payload, TimePoint deadline) {
  Impl* p = impl_.get();
  std::lock_guard<std::mutex> g(p->writeMu);
  if (p->ctx.Done()) return p->ctx.Err();
  if (p->broken || p->closeSent) return Error::New("websocket: connection is closed");
  // The protocol's limit for control frames; a longer payload would also need the extended length
  // field they may not use.
  if (payload.size() > 125) return Error::New("websocket: ping payload too long");
  Impl::IOError e;
  if (p->sendFrame(kPing, payload, deadline, &e)) return Error();
  return p->writeFailed("ping failed", e);
}

void Conn::Close(TimePoint deadline) {
  Impl* p = impl_.get();
  bool sent = false;
  {
    std::lock_guard<std::mutex> g(p->writeMu);
    if (!p->broken && !p->ctx.Done() && !p->closeSent) {
      Impl::IOError ignored;
      // 03 E8 is 1000, the protocol's code for a normal closure.
      sent = p->sendFrame(kClose, std::string_view("\x03\xe8", 2), deadline, &ignored);
    }
  }
  // The peer's close (or its end of the stream) says it has ours; a Read
  // running meanwhile sees it itself.
  if (sent) {
    // Only tried, not awaited: a running Read holds readMu until it ends, and it sees the peer's
    // close itself.
    std::unique_lock<std::mutex> reading(p->readMu, std::try_to_lock);
    if (reading.owns_lock()) {
      Message m;
      // Messages still on their way are read and dropped until readMessage fails, be it through
      // the peer's close, the end of the stream or the deadline.
      for (;;) {
        Impl::ReadEnd end;
        if (!p->readMessage(&m, deadline, &end)) break;
      }
    }
  }
  // Reached on every path, so the connection is down after Close even if no close frame could be
  // sent.
  p->hardClose();
}

}  // namespace norvel::websocket

/*
 * Runs the WebSocket client against peers on the loopback address and compares what Read returns,
 * message or exact error text, with what the peer was told to send. The TLS tests share one
 * authority and its certificates, made once for the suite, and reach the server through the
 * connect-to table, so the name that is verified stays the service's. In several tests the
 * client's first message names the behaviour the server session should play. Framing details come
 * from a peer on a plain socket that sends prepared bytes, and a Python server checks the client
 * against another implementation. Handlers share locals with the test by reference, so results are
 * read after the peer has stopped or an event has been set.
 */
#include "base/websocket.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/connect_to.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/task.h"
#include "testing/mail_peers.h"
#include "testing/paths.h"
#include "testing/ws_server.h"

namespace norvel::websocket {
namespace {

// One test authority and its certificates for the whole suite.
class WebSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/ws-test-XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    certs_ = new fake::Certs(*dir_);
    // The name in this certificate is the one serviceURL dials, so it is the pair that passes
    // verification.
    service_ = new fake::Certs::Pair(certs_->Issue("service", {"DNS:stream.service.test"}));
    // Issued by the accepted authority but for another name, so only the name check can refuse it.
    other_ = new fake::Certs::Pair(certs_->Issue("other", {"DNS:other.test"}));
    // Carries the right name but is self-signed, so only the check of the issuer can refuse it.
    selfSigned_ = new fake::Certs::Pair(certs_->Issue("self", {"DNS:stream.service.test"}, true));
    // An Error converts to true when it holds a failure, hence ASSERT_FALSE for success, here and
    // for Write and Ping below.
    ASSERT_FALSE(http::SetExtraCAFile(certs_->caFile()));
  }
  static void TearDownTestSuite() {
    http::SetExtraCAFile("");
    // The directory goes last, once the extra authority file that lies in it is no longer
    // configured.
    std::system(("rm -rf '" + *dir_ + "'").c_str());
  }
  // The table outlives a single test, so it is emptied after each one; otherwise a later test
  // could be sent to the port of a server that has already stopped.
  void TearDown() override { http::SetConnectToForTesting({}); }

  // wss://stream.service.test/... reaches the server on loopback.
  static std::string serviceURL(const fake::WSServer& s, const std::string& path = "/") {
    // This replaces the whole table, so the latest call decides which server the name leads to.
    // The URL has no port, which for wss means 443, the port in the table's key.
    http::SetConnectToForTesting({{"stream.service.test:443", s.Port()}});
    return "wss://stream.service.test" + path;
  }

  // Static because gtest builds a new fixture object for each test, while these must last from
  // SetUpTestSuite to TearDownTestSuite.
  static std::string* dir_;
  static fake::Certs* certs_;
  static fake::Certs::Pair* service_;
  static fake::Certs::Pair* other_;
  static fake::Certs::Pair* selfSigned_;
};
std::string* WebSocketTest::dir_;
fake::Certs* WebSocketTest::certs_;
fake::Certs::Pair* WebSocketTest::service_;
fake::Certs::Pair* WebSocketTest::other_;
fake::Certs::Pair* WebSocketTest::selfSigned_;

// The deadline counts from the moment of the call, so each use needs a fresh call; a stored value
// would shrink as the test goes on.
TimePoint soon() { return Clock::now() + Seconds(10); }

void echo(fake::WSSession& s) {
  // Ends when Read yields no message or a write fails, which lets the session finish once the
  // client has gone. The reply keeps the kind of the message, text or binary.
  while (auto m = s.Read()) {
    if (!s.Write(*m, s.LastWasText())) return;
  }
}

TEST_F(WebSocketTest, TextAndBinaryOverVerifiedTLSUnderTheServicesName) {
  std::string target, host, extra;
  // The handler fills these strings on the server's side, so the test compares them only after
  // Stop.
  fake::WSServer server({service_->cert, service_->key}, [&](fake::WSSession& s) {
    target = s.Target();
    host = s.Header("host");
    extra = s.Header("x-client");
    echo(s);
  });
  server.Start();
  Options opts;
  opts.headers.Set("X-Client", "norvel");
  // The query holds an escaped space to show that the target reaches the server exactly as
  // written, neither decoded nor escaped a second time.
  auto c = Conn::Dial(Context::Background(), serviceURL(server, "/connect?ticket=t1&x=%20"), opts);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The length is given because the first byte is zero, where a plain C string would end. The byte
  // 0xff also shows that binary data is not held to UTF-8.
  std::string binary("\x00\xff\x10", 3);
  // Both messages are sent before either is read, so the echoes must come back in order and as two
  // separate messages.
  ASSERT_FALSE((*c)->Write(Type::Text, "hello", soon()));
  ASSERT_FALSE((*c)->Write(Type::Binary, binary, soon()));
  auto a = (*c)->Read();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->type, Type::Text);
  EXPECT_EQ(a->data, "hello");
  auto b = (*c)->Read();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->type, Type::Binary);
  EXPECT_EQ(b->data, binary);
  (*c)->Close(soon());
  server.Stop();
  EXPECT_EQ(target, "/connect?ticket=t1&x=%20");
  EXPECT_EQ(host, "stream.service.test");
  EXPECT_EQ(extra, "norvel");
}

TEST_F(WebSocketTest, RefusesPeersItCannotVerify) {
  struct Case {
    const char* name;
    fake::Certs::Pair* cert;
  };
  for (Case c : {Case{"self-signed", selfSigned_}, Case{"certificate of another name", other_}}) {
    fake::WSServer server({c.cert->cert, c.cert->key}, echo);
    server.Start();
    auto conn = Conn::Dial(Context::Background(), serviceURL(server));
    ASSERT_FALSE(conn.ok()) << c.name;
    // The text is searched for and not compared whole, because the reason that follows it differs
    // between the cases.
    EXPECT_NE(conn.error().Message().find("websocket: TLS handshake failed"), std::string::npos)
        << c.name << ": " << conn.error().Message();
    server.Stop();
  }
}

TEST_F(WebSocketTest, ReadEndsAtTheDeadlineAtTheSizeLimitAndWhenThePeerCloses) {
  Options opts;
  opts.maxMessageBytes = 1000;
  // Holds the silent session open until the client's deadline has passed; without it the handler
  // would return and Read could fail for a closed connection instead.
  Event release;
  fake::WSServer server({service_->cert, service_->key}, [&](fake::WSSession& s) {
    // One server plays all three parts: the first message of each connection picks the part.
    auto what = s.Read();
    if (!what) return;
    if (*what == "silence") {
      release.Wait();
    } else if (*what == "limit") {
      // With the limit at 1000 bytes, the first message is exactly at it and must pass; the second
      // is one byte over and must end the connection.
      s.Write(std::string(1000, 'a'));
      s.Write(std::string(1001, 'b'));
      // Waits for the client to go, so that the session does not end before the client has read
      // both messages.
      s.Read();
    } else if (*what == "close") {
      s.Close(4000);
    }
  });
  server.Start();
  std::string url = serviceURL(server);

  auto quiet = Conn::Dial(Context::Background(), url, opts);
  ASSERT_TRUE(quiet.ok()) << quiet.error().Message();
  ASSERT_FALSE((*quiet)->Write(Type::Text, "silence", soon()));
  (*quiet)->SetReadDeadline(Clock::now() + Millis(300));
  auto r = (*quiet)->Read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "websocket: read deadline passed");
  // A passed deadline ends the connection for good, so a second Read must fail too and not wait
  // for more data.
  EXPECT_FALSE((*quiet)->Read().ok());
  // Lets the silent session return, so that no handler is still waiting when the server is
  // stopped.
  release.Set();

  auto big = Conn::Dial(Context::Background(), url, opts);
  ASSERT_TRUE(big.ok()) << big.error().Message();
  ASSERT_FALSE((*big)->Write(Type::Text, "limit", soon()));
  auto fits = (*big)->Read();
  ASSERT_TRUE(fits.ok()) << fits.error().Message();
  EXPECT_EQ(fits->data.size(), 1000u);
  auto over = (*big)->Read();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "websocket: message too long");

  auto closing = Conn::Dial(Context::Background(), url, opts);
  ASSERT_TRUE(closing.ok()) << closing.error().Message();
  ASSERT_FALSE((*closing)->Write(Type::Text, "close", soon()));
  auto closed = (*closing)->Read();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "websocket: closed by the peer (4000)");
  ASSERT_NE(closed.error().As<ClosedByPeer>(), nullptr);
  EXPECT_EQ(closed.error().As<ClosedByPeer>()->code, 4000);
  // The detail belongs to a close by the peer alone; an error raised on the client's side, such as
  // the size limit, must not carry it.
  EXPECT_EQ(over.error().As<ClosedByPeer>(), nullptr);
  server.Stop();
}

// The CPU time of the calling thread.
Duration threadCPU() {
  // The clock counts only the thread that reads it, so both readings around a Read must be taken
  // on the thread that runs it. Work of the server's threads stays out of the result.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A peer that keeps a message open: a first fragment, then empty
// continuations that never end it, as fast as it can or one at a time.
TEST_F(WebSocketTest, AMessageKeptOpenEndsWithinItsFramesAndItsTime) {
  std::atomic<bool> stop{false};
  fake::WSServer server({service_->cert, service_->key}, [&](fake::WSSession& s) {
    auto what = s.Read();
    if (!what) return;
    // Builds a raw frame: the first byte holds the FIN bit (0x80) and the opcode, the second the
    // length. This short form holds for payloads up to 125 bytes. The mask bit stays clear, as a
    // server's frames must have it.
    auto frame = [](uint8_t first, std::string_view payload) {
      return std::string{static_cast<char>(first), static_cast<char>(payload.size())} +
             std::string(payload);
    };
    if (*what == "flood") {
      std::string burst;
      // An empty continuation without FIN is two bytes, so one burst is 16384 frames in 32768
      // bytes, sixteen times the default limit of 1024 frames.
      for (int i = 0; i < 16384; i++) burst += frame(0x00, "");
      if (!s.WriteRaw(frame(0x01, "x"))) return;
      // Runs until the write fails because the client has ended the connection, or until the test
      // sets stop.
      while (!stop && s.WriteRaw(burst)) {
      }
    } else if (*what == "trickle") {
      // At one frame every 20 ms, the 600 ms allowed by the test let about 30 frames through. That
      // is far below 1024, so the time limit is the one that must trip.
      if (!s.WriteRaw(frame(0x01, "x"))) return;
      while (!stop && s.WriteRaw(frame(0x00, ""))) std::this_thread::sleep_for(Millis(20));
    } else if (*what == "three") {
      // A text fragment "a", a ping "p" and the final continuation "b" make three frames, and the
      // ping's payload must not get into the message, which reads "ab".
      s.WriteRaw(frame(0x01, "a") + frame(0x89, "p") + frame(0x80, "b"));
      s.Read();
    } else if (*what == "four") {
      // Four fragments against a limit of three: the message would be complete with the fourth
      // frame, yet it must still be refused.
      s.WriteRaw(frame(0x01, "a") + frame(0x00, "b") + frame(0x00, "c") + frame(0x80, "d"));
      s.Read();
    }
  });
  server.Start();
  struct Case {
    const char* send;
    size_t maxFrames;
    Duration maxTime;
    std::string want;  // the message, or Read's error
    Duration atLeast;  // the wall time Read must take at least
  };
  // The flood and the trickle use the default frame limit, so they also check that the defaults
  // hold; the last two set a limit of 3 to test both sides of the boundary.
  const Case cases[] = {
      {"flood", Options{}.maxMessageFrames, Options{}.maxMessageTime,
       "websocket: message split into too many frames", Duration::zero()},
      {"trickle", Options{}.maxMessageFrames, Millis(600), "websocket: message not finished in time",
       Millis(600)},
      // At the limit, a ping between the fragments counted; one over.
      {"three", 3, Seconds(30), "ab", Duration::zero()},
      {"four", 3, Seconds(30), "websocket: message split into too many frames", Duration::zero()},
  };
  for (const Case& c : cases) {
    Options opts;
    opts.maxMessageFrames = c.maxFrames;
    opts.maxMessageTime = c.maxTime;
    auto conn = Conn::Dial(Context::Background(), serviceURL(server), opts);
    ASSERT_TRUE(conn.ok()) << c.send << ": " << conn.error().Message();
    ASSERT_FALSE((*conn)->Write(Type::Text, c.send, soon()));
    // Far beyond the message's bound: the bound, not the deadline, ends it.
    (*conn)->SetReadDeadline(Clock::now() + Seconds(90));
    TimePoint start = Clock::now();
    Duration cpuStart = threadCPU();
    auto m = (*conn)->Read();
    Duration cpu = threadCPU() - cpuStart, wall = Clock::now() - start;
    // A message and an error are compared through one string, so a case that should fail also
    // fails the test if a message gets through.
    EXPECT_EQ(m.ok() ? m->data : m.error().Message(), c.want) << c.send;
    EXPECT_GE(wall, c.atLeast) << c.send;
    // 45 s lies above the default message time of 30 s and below the read deadline of 90 s, so a
    // Read ended only by its deadline is caught here.
    EXPECT_LT(wall, Seconds(45)) << c.send;
    // Bounds the work done on the reading thread, so a Read that discards the flood while burning
    // CPU until the time limit would not pass.
    EXPECT_LT(cpu, Seconds(2)) << c.send;
    (*conn)->Close(soon());
  }
  // Frees a session that is still in its sending loop, before the server is stopped.
  stop = true;
  server.Stop();
}

// Pings and pongs between messages are bounded as those within one: a peer
// that floods them, whichever kind and however small, ends the connection
// at once, and one within the bound gets its message through.
TEST_F(WebSocketTest, ControlFramesBetweenMessagesAreBounded) {
  std::atomic<bool> stop{false};
  fake::WSServer server({service_->cert, service_->key}, [&](fake::WSSession& s) {
    auto what = s.Read();
    if (!what) return;
    // Repeats one short frame n times in a single buffer, so the client may receive many control
    // frames with one read from the socket.
    auto burst = [](uint8_t first, std::string_view payload, size_t n) {
      std::string one = std::string{static_cast<char>(first), static_cast<char>(payload.size())} +
                        std::string(payload);
      std::string out;
      for (size_t i = 0; i < n; i++) out += one;
      return out;
    };
    // FIN and the text opcode in one byte: a complete message in a single frame.
    const std::string message = burst(0x81, "x", 1);
    if (*what == "eight pings") {
      // Eight pings and the message are nine frames, yet they must pass with a limit of 8: the
      // message's own frame is not counted with the pings in front of it. Nine pings are one too
      // many, although a valid message follows them.
      s.WriteRaw(burst(0x89, "p", 8) + message);
      s.Read();
    } else if (*what == "nine pings") {
      s.WriteRaw(burst(0x89, "p", 9) + message);
      s.Read();
    } else if (*what == "nine pongs") {
      s.WriteRaw(burst(0x8a, "p", 9) + message);
      s.Read();
    } else {
      // Unsolicited pongs or empty pings without end.
      std::string flood = burst(*what == "pong flood" ? 0x8a : 0x89, "", 16384);
      while (!stop && s.WriteRaw(flood)) {
      }
    }
  });
  server.Start();
  struct Case {
    const char* send;
    size_t maxFrames;
    std::string want;  // the message, or Read's error
  };
  // Nine pings and nine pongs give the same error, so pongs nobody asked for count like pings. The
  // floods carry no payload, which shows that frames are counted and not bytes.
  const Case cases[] = {
      {"eight pings", 8, "x"},
      {"nine pings", 8, "websocket: too many control frames"},
      {"nine pongs", 8, "websocket: too many control frames"},
      {"pong flood", Options{}.maxMessageFrames, "websocket: too many control frames"},
      {"empty ping flood", Options{}.maxMessageFrames, "websocket: too many control frames"},
  };
  for (const Case& c : cases) {
    Options opts;
    opts.maxMessageFrames = c.maxFrames;
    auto conn = Conn::Dial(Context::Background(), serviceURL(server), opts);
    ASSERT_TRUE(conn.ok()) << c.send << ": " << conn.error().Message();
    ASSERT_FALSE((*conn)->Write(Type::Text, c.send, soon()));
    (*conn)->SetReadDeadline(Clock::now() + Seconds(90));
    Duration cpuStart = threadCPU();
    auto m = (*conn)->Read();
    Duration cpu = threadCPU() - cpuStart;
    EXPECT_EQ(m.ok() ? m->data : m.error().Message(), c.want) << c.send;
    // The peer sends without pause, so the limit has to stop Read early, before handling the flood
    // costs much CPU time.
    EXPECT_LT(cpu, Seconds(2)) << c.send;
    (*conn)->Close(soon());
  }
  stop = true;
  server.Stop();
}

TEST_F(WebSocketTest, PingsOfThePeerAreAnsweredAndOursComeBack) {
  std::vector<std::string> pongsSeen;
  fake::WSServer server({service_->cert, service_->key}, [&](fake::WSSession& s) {
    // The ping is sent before "pinged", so the client has met it by the time its first Read
    // returns that message.
    s.Ping("are-you-there");
    // The client answers while it waits in Read; the next message tells it
    // the pong arrived.
    s.Write("pinged");
    auto m = s.Read();  // the pong comes in front of this message
    pongsSeen = s.Pongs();
    if (m) s.Write("seen:" + *m);
    s.Read();
  });
  server.Start();
  auto c = Conn::Dial(Context::Background(), serviceURL(server));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Needs no lock: the handler runs on the task that calls Read, which here is the test itself.
  std::vector<std::string> ours;
  (*c)->SetPongHandler([&](std::string_view p) { ours.emplace_back(p); });
  auto first = (*c)->Read();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->data, "pinged");
  // The ping goes out ahead of "m", so its pong is expected before the reply "seen:m" and the
  // second Read must have delivered it to the handler.
  ASSERT_FALSE((*c)->Ping("p1", soon()));
  ASSERT_FALSE((*c)->Write(Type::Text, "m", soon()));
  auto second = (*c)->Read();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->data, "seen:m");
  EXPECT_EQ(ours, (std::vector<std::string>{"p1"}));
  (*c)->Close(soon());
  server.Stop();
  // Compared as a whole list, so a missing pong, a repeated one or one with a changed payload
  // would fail. It is read after Stop because the handler fills it.
  EXPECT_EQ(pongsSeen, (std::vector<std::string>{"are-you-there"}));
}

TEST_F(WebSocketTest, TheConnectionClosesWhenItsContextEnds) {
  Event peerGone;
  fake::WSServer server({service_->cert, service_->key}, [&](fake::WSSession& s) {
    // Keeps reading until the connection is gone; nobody calls Close here, so only the end of the
    // context can bring that about.
    while (s.Read()) {
    }
    peerGone.Set();
  });
  server.Start();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto c = Conn::Dial(ctx, serviceURL(server));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Starts as a different error, so the check for Canceled below cannot pass unless the task has
  // stored Read's own result.
  Result<Message> got = Error::New("not read");
  Task reader = Spawn("ws-read", [&] { got = (*c)->Read(); });
  // The cancel may come before or during the Read of the other task, and both orders must give the
  // context's error.
  cancel();
  reader.Join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(Canceled())) << got.error().Message();
  // Shows that the peer sees the end of the connection while the client's Conn object still
  // exists.
  peerGone.Wait();
  // A write after the end reports the context's error as well, and not a plain socket failure.
  EXPECT_TRUE((*c)->Write(Type::Text, "late", soon()).Is(Canceled()));
  server.Stop();
}

TEST_F(WebSocketTest, HandshakesThatDoNotEndInAnUpgradeFail) {
  // A listener that never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket even if nobody accepts them. Connecting
  // therefore succeeds, and the time runs out while waiting for the answer to the upgrade.
  ASSERT_EQ(::listen(silent, 4), 0);
  // The address was bound with port 0, so the port the system picked has to be asked for.
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  Options quick;
  quick.handshakeTimeout = Millis(300);
  auto stalled = Conn::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), quick);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().Message(), "websocket: handshake timed out");
  ::close(silent);

  // A redirect is not followed.
  httplib::Server redirect;
  // Counts the requests that reach the redirect's target; it must stay 0.
  std::atomic<int> elsewhere{0};
  redirect.Get("/ws", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/elsewhere");
  });
  redirect.Get("/elsewhere", [&](const httplib::Request&, httplib::Response&) { elsewhere++; });
  int port = redirect.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop is called, so it gets its own task, and stop has to come
  // before Join.
  Task t = Spawn("redirect", [&] { redirect.listen_after_bind(); });
  while (!redirect.is_running()) std::this_thread::yield();
  auto r = Conn::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/ws");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "websocket: upgrade refused with HTTP 302");
  EXPECT_EQ(elsewhere, 0);
  redirect.stop();
  t.Join();

  // In turn: a scheme that is not ws or wss, no host, user information in front of the host, and a
  // port above 65535. Each must fail as an invalid address.
  for (const char* bad : {"https://stream.service.test/", "wss://", "ws://user:pw@127.0.0.1:1/", "ws://127.0.0.1:99999/"}) {
    auto e = Conn::Dial(Context::Background(), bad);
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error().Message(), "websocket: invalid address") << bad;
  }
}

TEST_F(WebSocketTest, TheHTTPClientFollowsTheConnectToTableToo) {
  httplib::Server srv;
  std::string host;
  srv.Get("/v1/info", [&](const httplib::Request& req, httplib::Response& res) {
    host = req.get_header_value("Host");
    res.set_content("{}", "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  Task t = Spawn("connect-to", [&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();
  // The URL names no port, so http's default of 80 forms the key; the value is the port the test
  // server got.
  http::SetConnectToForTesting({{"api.service.test:80", port}});
  auto resp = http::Do(Context::Background(), http::NewRequest("GET", "http://api.service.test/v1/info"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  // Only the connection is redirected: the Host header must keep the name from the URL, not the
  // loopback address.
  EXPECT_EQ(host, "api.service.test");
  http::SetConnectToForTesting({});
  // A kept-alive connection would otherwise stay open towards a server that is about to stop.
  http::CloseIdleConnections();
  srv.stop();
  t.Join();
}

// A peer on a plain socket that answers the upgrade with the given accept
// value (empty: the right one), then sends frames as raw bytes and keeps
// what the client sends until it closes or sends a close (answered).
class RawPeer {
 public:
  RawPeer(std::string frames, std::string accept = "")
      : frames_(std::move(frames)), accept_(std::move(accept)) {
    // The socket is bound and listening before the task starts, so a client may dial as soon as
    // the constructor returns; an early connection waits in the backlog.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    task_ = Spawn("raw-peer", [this] { serve(); });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this wakes an accept that no client ever answered, as in the test whose
    // header is refused. The descriptor is closed only after the join, so the task cannot use a
    // number that has been given to another file.
    task_.Join();
    ::close(fd_);
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Everything the client sent after its upgrade request; complete once the
  // client has closed.
  std::string Received() {
    // Joining also makes received_ readable without a lock. It waits for as long as the client
    // keeps the connection open without a close frame, so callers close the client first.
    task_.Join();
    return received_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    // The request may arrive in pieces, so it is gathered until the empty line that ends the
    // headers. If the client leaves earlier, no answer is sent.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      std::string key;
      size_t k = in.find("Sec-WebSocket-Key: ");
      // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from there to the end of its
      // line.
      if (k != std::string::npos) key = in.substr(k + 19, in.find("\r\n", k) - k - 19);
      std::string accept = accept_;
      if (accept.empty()) {
        // The protocol defines the accept value as the base64 of the SHA-1 hash over the client's
        // key followed by this fixed text.
        std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLen = 0;
        EVP_Digest(text.data(), text.size(), md, &mdLen, EVP_sha1(), nullptr);
        accept = base64::StdEncode(std::string_view(reinterpret_cast<char*>(md), mdLen));
      }
      // Headers and frames leave in one send, so frames may arrive right behind the empty line;
      // the client must not lose bytes it read past the end of the headers.
      std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          accept + "\r\n\r\n" + frames_;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Bytes that came in behind the request's empty line already belong to the client's frames.
      received_ = in.substr(head + 4);
      while (!sawClose()) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
      // An empty close frame in answer lets the client finish its closing handshake.
      if (sawClose()) ::send(c, "\x88\x00", 2, MSG_NOSIGNAL);
    }
    ::close(c);
  }

  // Whether the client's frames so far (short, masked) hold a close.
  bool sawClose() const {
    // Each frame is 2 header bytes, 4 mask bytes and the payload, so a pong of "p" takes 7 bytes
    // and the next frame starts at 7. The walk begins at the front on each call, since more bytes
    // may have come; a frame not yet complete takes the position past the end and stops it.
    for (size_t at = 0; at + 6 <= received_.size();) {
      if ((uint8_t(received_[at]) & 0x0f) == 0x8) return true;
      at += 6 + (uint8_t(received_[at + 1]) & 0x7f);
    }
    return false;
  }

  int fd_ = -1;
  int port_ = 0;
  // received_ belongs to the task until it has been joined.
  std::string frames_, accept_, received_;
  Task task_;
};

// A server frame: FIN, opcode and a short unmasked payload.
std::string serverFrame(uint8_t first, std::string_view payload, bool masked = false) {
  std::string f;
  f.push_back(static_cast<char>(first));
  f.push_back(static_cast<char>((masked ? 0x80 : 0) | payload.size()));
  // A mask of four zero bytes leaves the payload as it is under XOR, so the mask bit is the only
  // thing wrong with such a frame.
  if (masked) f += std::string(4, '\0');
  f.append(payload);
  return f;
}

// The client's first frame: its opcode and unmasked payload.
std::pair<int, std::string> firstClientFrame(const std::string& bytes) {
  // Opcode -1 stands for no complete masked frame, which includes a client that sent nothing. The
  // six bytes are the short header and its mask.
  if (bytes.size() < 6 || !(uint8_t(bytes[1]) & 0x80)) return {-1, ""};
  size_t len = uint8_t(bytes[1]) & 0x7f;
  if (bytes.size() < 6 + len) return {-1, ""};
  std::string payload = bytes.substr(6, len);
  // Unmasking is XOR with the mask's four bytes in turn: payload byte 0 goes with bytes[2], byte 3
  // with bytes[5], byte 4 with bytes[2] again.
  for (size_t i = 0; i < len; i++) payload[i] = static_cast<char>(payload[i] ^ bytes[2 + (i & 3)]);
  return {uint8_t(bytes[0]) & 0x0f, payload};
}

TEST_F(WebSocketTest, FramingAsThePeerSendsIt) {
  struct Case {
    const char* name;
    std::string frames;
    std::string want;  // the message, or Read's error
    int replyOpcode;   // the client's first frame after the upgrade (-1: none)
    std::string replyPayload;
  };
  // The first byte carries each fault: 0x80 is a final continuation with no message begun, 0x09 a
  // ping without FIN, 0xC1 a final text frame with a reserved bit set. In the close, 0x0f and 0xa0
  // are the code in network order, 15 * 256 + 160 = 4000.
  const Case cases[] = {
      // A ping between the fragments of a message is answered at once.
      {"fragments around a ping",
       serverFrame(0x01, "hel") + serverFrame(0x89, "p") + serverFrame(0x80, "lo"), "hello", 0xA,
       "p"},
      {"a masked frame", serverFrame(0x81, "x", true),
       "websocket: read failed: masked frame from the server", -1, ""},
      {"a continuation without a start", serverFrame(0x80, "x"),
       "websocket: read failed: unexpected frame", -1, ""},
      {"text that is not UTF-8", serverFrame(0x81, "\xff\xfe"),
       "websocket: read failed: text is not UTF-8", -1, ""},
      {"a fragmented ping", serverFrame(0x09, "p"), "websocket: read failed: invalid control frame",
       -1, ""},
      {"reserved bits", serverFrame(0xC1, "x"), "websocket: read failed: reserved bits set", -1,
       ""},
      // The close is answered with the peer's own code.
      {"a close", serverFrame(0x88, std::string("\x0f\xa0", 2)),
       "websocket: closed by the peer (4000)", 0x8, std::string("\x0f\xa0", 2)},
  };
  for (const Case& c : cases) {
    RawPeer peer(c.frames);
    auto conn = Conn::Dial(Context::Background(), peer.URL());
    ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().Message();
    auto m = (*conn)->Read();
    EXPECT_EQ(m.ok() ? m->data : m.error().Message(), c.want) << c.name;
    (*conn)->Close(soon());
    // The client was closed just before, which ends the peer's receiving loop so that Received can
    // return.
    auto [opcode, payload] = firstClientFrame(peer.Received());
    if (c.replyOpcode >= 0) {
      EXPECT_EQ(opcode, c.replyOpcode) << c.name;
      EXPECT_EQ(payload, c.replyPayload) << c.name;
    } else {
      // With -1 only a pong is ruled out; the client may still have sent a close frame of its own.
      EXPECT_NE(opcode, 0xA) << c.name;
    }
  }

  // An answer whose accept value does not match our key is no upgrade.
  RawPeer wrong("", "dGhlIHNhbXBsZSBub25jZQ==");
  auto w = Conn::Dial(Context::Background(), wrong.URL());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "websocket: upgrade refused: wrong Sec-WebSocket-Accept");

  // A header that would end the request early never goes out.
  RawPeer untouched("");
  Options injected;
  // The line break inside the value would make the rest a header line of its own, so Dial has to
  // refuse the value as a whole.
  injected.headers.Set("X-Token", "t\r\nX-Admin: 1");
  auto h = Conn::Dial(Context::Background(), untouched.URL(), injected);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(), "websocket: invalid header");
}

// Debian's python3-websockets as a peer whose WebSocket stack is not ours.
TEST_F(WebSocketTest, SpeaksToAnIndependentServer) {
  std::string script = *dir_ + "/echo_server.py";
  // The stream is a temporary, destroyed at the end of this statement, so the script is written
  // out and closed before the child starts. The server asks for port 0 and prints the port it got
  // as its first line. It reverses binary messages and upper-cases text, so a mixed-up type would
  // show in the reply.
  std::ofstream(script) << R"PY(
import asyncio, sys, websockets

async def handler(ws, path):
    async for message in ws:
        if isinstance(message, bytes):
            await ws.send(message[::-1])
        else:
            await ws.send(path + ":" + message.upper())

async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=2048) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)PY";
  proc::Spec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {script};
  spec.env = proc::ChildEnvironment("en");
  auto child = proc::Child::Start(spec);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  std::string line;
  char ch;
  while (true) {
    // Reads one byte at a time to stop right at the line's end. If the child exits before printing
    // a port, the read brings no byte and the test fails here.
    auto n = (*child)->Read(proc::Child::kStdout, &ch, 1);
    ASSERT_TRUE(n.ok() && *n == 1) << "the server did not start";
    if (ch == '\n') break;
    line += ch;
  }
  auto c = Conn::Dial(Context::Background(), "ws://127.0.0.1:" + line + "/chat");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE((*c)->Write(Type::Text, "hi", soon()));
  auto t = (*c)->Read();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // The path in front shows that the target given to Dial reached the server; the upper case shows
  // that the message was taken as text.
  EXPECT_EQ(t->data, "/chat:HI");
  ASSERT_FALSE((*c)->Write(Type::Binary, std::string("\x01\x02\x03", 3), soon()));
  auto b = (*c)->Read();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->type, Type::Binary);
  EXPECT_EQ(b->data, std::string("\x03\x02\x01", 3));
  // Its pings are answered while we read (the library pings on its own
  // every 20 s; ours comes back from it).
  std::atomic<int> pongs{0};
  (*c)->SetPongHandler([&](std::string_view) { pongs++; });
  // Sent ahead of "after", so the pong is expected before that message's reply, and the count is
  // checked once the reply has been read.
  ASSERT_FALSE((*c)->Ping("x", soon()));
  ASSERT_FALSE((*c)->Write(Type::Text, "after", soon()));
  auto after = (*c)->Read();
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(pongs, 1);
  // Past its own limit the server closes with "message too big".
  ASSERT_FALSE((*c)->Write(Type::Text, std::string(4096, 'z'), soon()));
  // 4096 bytes exceed the max_size of 2048 set in the script; the Write itself succeeds and the
  // refusal shows only here, as the server's close code.
  auto refused = (*c)->Read();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "websocket: closed by the peer (1009)");
  (*child)->KillGroup();
  (*child)->Wait();
}

}  // namespace
}  // namespace norvel::websocket

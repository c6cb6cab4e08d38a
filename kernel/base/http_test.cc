/*
 * Runs the HTTP client end to end against cpp-httplib servers that listen on free loopback ports
 * inside the test process, so requests pass through real sockets and the real transport. Server
 * handlers and tests pace each other through events: a handler holds back part of an answer until
 * the client has shown what the test wants to see. The tests share process-wide state, namely the
 * connection cache, the loopback allowance, the proxy resolver, the connect-to table and the
 * transport hooks, so a test that changes a setting puts it back before it ends. Tests about
 * loading libcurl run in a fresh process, because an earlier request here would already have
 * opened it.
 */
#include "base/http.h"
#include "base/connect_to.h"
#include "base/http_loading.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "testing/fresh_process.h"

// Name lookups of one host hang until the test lets them go, as with a name
// server that does not answer. The transport's resolver calls this one.
namespace {
// Guards both flags below. The resolver's thread sets gLookupEntered and waits for
// gLookupReleased, while the test does the reverse.
std::mutex gLookupMu;
std::condition_variable gLookupCv;
// Set by the first lookup of kStuckHost and not reset, so it shows the start of the first lookup
// only.
bool gLookupEntered = false;
// Stays true once set, so a later lookup of kStuckHost in this process fails at once instead of
// hanging.
bool gLookupReleased = false;
constexpr const char* kStuckHost = "stuck-lookup.test";
}  // namespace

// Defined with C linkage in the test program, so the dynamic linker finds it ahead of the C
// library's function of the same name. Names other than kStuckHost, and null nodes, go on to the
// real function unchanged.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // RTLD_NEXT looks past this object for the next definition. Calling getaddrinfo by name here
  // would only come back to this function. The static is initialised once even when several
  // threads make the first lookup together.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::string_view(node) == kStuckHost) {
    std::unique_lock<std::mutex> lk(gLookupMu);
    gLookupEntered = true;
    gLookupCv.notify_all();
    // The condition covers spurious wake-ups and a release that came before this lookup did. The
    // mutex is given up while waiting, so the test can take it to read or set the flags.
    gLookupCv.wait(lk, [] { return gLookupReleased; });
    // Ends the released lookup as an unknown name, so the made-up host is not passed to a real
    // name server.
    return EAI_NONAME;
  }
  return real(node, service, hints, res);
}

namespace norvel::http {
namespace {

// A cpp-httplib server on 127.0.0.1 at a free port, run on a task of its own.
template <class S = httplib::Server>
class Loopback {
 public:
  // Passes its arguments on to the server's constructor: none for the plain server, the
  // certificate and key paths for SSLServer.
  template <class... A>
  explicit Loopback(A&&... args) : srv_(std::forward<A>(args)...) {}
  ~Loopback() { Stop(); }

  S& srv() { return srv_; }

  // Binds before the task starts, so port() and url() are valid once this returns and nobody reads
  // port_ while it is written. Routes are registered before this call. A failed bind leaves
  // through the ASSERT without a task, and Stop then has nothing to do.
  void Start() {
    srv_.set_tcp_nodelay(true);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind blocks for as long as the server runs, hence a task of its own; it returns
    // after stop().
    task_ = Spawn("loopback", [this] { srv_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    // Makes Stop do nothing for a server that was not started, and lets a test stop a server early
    // although the destructor calls Stop again.
    if (task_.Joinable()) {
      // Must come before stop(): a server thread that waits for the next request on a kept-alive
      // connection would delay the Join. This empties the cache of the whole process, so a request
      // to another server afterwards may need a new connection too.
      CloseIdleConnections();
      srv_.stop();
      task_.Join();
    }
  }
  int port() const { return port_; }
  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  S srv_;
  int port_ = 0;
  Task task_;
};

Request get(std::string url) { return NewRequest("GET", std::move(url)); }
// Builds a GET with default fields and lets edit change it, so a test spells out only the fields
// it is about.
template <class F>
Request get(std::string url, F edit) {
  Request r = get(std::move(url));
  edit(r);
  return r;
}
template <class F>
ClientOptions options(F edit) {
  ClientOptions o;
  edit(o);
  return o;
}
// Passing nullptr leaves that callback an empty function, which the client accepts: without onHead
// the head is not reported, without onBody the body is dropped.
StreamHandler handler(std::function<Error(const Response&)> onHead,
                      std::function<Error(std::string_view)> onBody) {
  StreamHandler h;
  h.onHead = std::move(onHead);
  h.onBody = std::move(onBody);
  return h;
}

// Gives each test a new server on its own port, with routes whose answers reveal what the client
// sent or which connection it used. The routes that wait depend on the two events, which the test
// or TearDown sets.
class HttpTest : public ::testing::Test {
 protected:
  // Registers the routes first and starts the server last, because the server's threads read the
  // route table once it listens.
  void SetUp() override {
    auto& s = server_.srv();
    s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Thing", "v1");
      // Sends the request's X-Custom header back, so a test can tell that a header it set has
      // reached the server.
      res.set_header("X-Echo", req.get_header_value("X-Custom"));
      res.set_content("hello " + req.method, "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // Differs from the server's default of 200, so a test sees the real status come through.
      res.status = 201;
      res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body,
                      "text/plain");
    });
    s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    s.Delete("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    s.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      // The number in the path becomes the status: /status/404 answers 404. 204 means no content,
      // so it gets no body.
      res.status = std::atoi(req.matches[1].str().c_str());
      if (res.status != 204) res.set_content("status body", "text/plain");
    });
    s.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // The address is built while the request is served. The port is not yet known when this
      // route is registered.
      res.set_header("Location", server_.url("/hello"));
    });
    // Each hop points to the next number, /loop/0 to /loop/1 to /loop/2 and so on, so following it
    // ends only at the client's redirect limit.
    s.Get("/loop/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      int n = std::atoi(req.matches[1].str().c_str());
      res.status = 301;
      res.set_header("Location", server_.url("/loop/" + std::to_string(n + 1)));
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      // The client's port identifies the connection: two requests that get the same number back
      // ran on the same one.
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    // Sends "first", then waits until the test says go, then "second".
    s.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Stream", "yes");
      res.set_chunked_content_provider(
          "text/event-stream", [this](size_t, httplib::DataSink& sink) {
            sink.write("first", 5);
            // Records whether the client reported "first" while "second" was still unsent. A
            // client that held the piece back would let the ten seconds run out and leave false
            // here, and the server would still finish.
            sawFirstBeforeSecond_ = clientGotFirst_.WaitFor(Seconds(10));
            sink.write("second", 6);
            sink.done();
            return true;
          });
    });
    // Sends one piece and then stalls until the test ends.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // Not a text type: the test server would compress it and hold it back.
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         sink.write("piece", 5);
                                         // Keeps the body open until TearDown sets release_. The
                                         // limit of 20 seconds keeps a broken test from blocking
                                         // the server for good.
                                         release_.WaitFor(Seconds(20));
                                         sink.done();
                                         return true;
                                       });
    });
    // An event stream whose last event comes just before the body ends;
    // says which client port it answered.
    s.Get("/events", [](const httplib::Request& req, httplib::Response& res) {
      // Reports the same number as /port, but in a header, so a test can compare the stream's
      // connection with that of a later request.
      res.set_header("X-Port", std::to_string(req.remote_port));
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        sink.write("data: a\n\n", 9);
        sink.write("data: [DONE]\n\n", 14);
        // Ends the body right behind the last event, so a client that stops at that event finds
        // the end of the answer almost at once.
        sink.done();
        return true;
      });
    });
    s.Get("/slowhead", [this](const httplib::Request&, httplib::Response& res) {
      // The server writes the status line only after the handler returns, so the client waits here
      // without having received anything.
      release_.WaitFor(Seconds(20));
      res.set_content("late", "text/plain");
    });
    s.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
      // The first 30 characters are exactly "multipart/form-data; boundary=". Cutting there drops
      // the random boundary and leaves a text the test can compare.
      std::string out = req.get_header_value("Content-Type").substr(0, 30) + "|";
      auto file = req.get_file_value("file");
      out += file.filename + "|" + file.content_type + "|" + file.content + "|";
      out += req.get_file_value("model").content;
      res.set_content(out, "text/plain");
    });
    server_.Start();
  }
  // Wakes handlers that still wait before stopping the server. Stopping waits for running
  // handlers, so in the other order a test that left /stall open could take up to 20 seconds more.
  void TearDown() override {
    release_.Set();
    clientGotFirst_.Set();
    server_.Stop();
  }

  // Destroyed after the events below, since members go in reverse order. The handlers use those
  // events, so the server has to be stopped in TearDown and not left to its destructor.
  Loopback<> server_;
  Event clientGotFirst_;
  Event release_;
  // Written on a server thread and read on the test's task, hence atomic.
  std::atomic<bool> sawFirstBeforeSecond_{false};
};

TEST_F(HttpTest, MethodsBodiesAndHeaders) {
  Client c;
  // This variable hides the helper get() for the rest of the test, so the requests below are built
  // with NewRequest.
  Request get = NewRequest("GET", server_.url("/hello"));
  get.headers.Set("X-Custom", "abc");
  auto r = c.Do(Context::Background(), get);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello GET");
  EXPECT_EQ(r->headers.Get("x-thing"), "v1");
  EXPECT_EQ(r->headers.Get("X-THING"), "v1");
  EXPECT_EQ(r->headers.Get("x-echo"), "abc");
  EXPECT_TRUE(r->headers.Get("missing").empty());
  EXPECT_FALSE(r->truncated);

  struct Case {
    std::string method;
    int status;
    std::string want;
  };
  for (const Case& tc : std::vector<Case>{{"POST", 201, "POST application/json {\"a\":1}"},
                                          {"PUT", 200, "PUT {\"a\":1}"},
                                          {"DELETE", 200, "DELETE {\"a\":1}"}}) {
    Request req = NewRequest(tc.method, server_.url("/echo"), "{\"a\":1}");
    req.headers.Set("Content-Type", "application/json");
    auto resp = c.Do(Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << tc.method << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, tc.status) << tc.method;
    EXPECT_EQ(resp->body, tc.want) << tc.method;
  }
}

// Bodies around the sizes the upload buffer takes, in an order that has a
// small body follow a large one on the same connection: each arrives whole
// and in order.
TEST_F(HttpTest, BodiesOfEverySizeArriveWhole) {
  Client c;
  // In bytes: 1, 65535, 65537, 3145735, 100, 2097152, 2097153 and 307200. The 100 after three
  // megabytes would show leftovers of the large body if the buffer were not reset between
  // requests.
  for (size_t size : {size_t{1}, size_t{64 << 10} - 1, size_t{64 << 10} + 1, size_t{3 << 20} + 7,
                      size_t{100}, size_t{2 << 20}, size_t{(2 << 20) + 1}, size_t{300 << 10}}) {
    std::string body(size, ' ');
    // The letters step by 7, and i / 251 moves them one further after each 251 bytes: index 0
    // gives 'a', 1 gives 'h', 251 gives 'q' rather than 'p'. A plain cycle of 26 would look the
    // same after a shift by a multiple of 26 bytes.
    for (size_t i = 0; i < size; i++) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    Request req = NewRequest("POST", server_.url("/echo"), body);
    req.headers.Set("Content-Type", "application/json");
    auto resp = c.Do(Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << size << ": " << resp.error().Message();
    // Compares inside EXPECT_TRUE so that a mismatch reports the size. EXPECT_EQ would print both
    // bodies, which can be megabytes long.
    EXPECT_TRUE(resp->body == "POST application/json " + body) << size;
  }
}

// A line break inside a value would end the header on the wire and let the rest pass as a header
// of its own. Colons in names, empty names and NUL bytes are refused as well. The NUL case gives
// its length, since a plain literal would end at the NUL.
TEST_F(HttpTest, HeadersThatWouldSplitAreRefused) {
  for (auto [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"X-A", "v\r\nX-Injected: 1"},
                                                        {"X-B", "v\nx"},
                                                        {"Bad:Name", "v"},
                                                        {"", "v"},
                                                        {"X-C", std::string("a\0b", 3)}}) {
    Request req = get(server_.url("/hello"));
    // Add returns nothing and so cannot report a bad header; the refusal has to come from Do.
    req.headers.Add(name, value);
    auto r = Do(Context::Background(), req);
    EXPECT_FALSE(r.ok()) << name;
  }
}

TEST_F(HttpTest, ErrorStatusesAreAnswers) {
  for (int status : {400, 404, 429, 500, 503}) {
    auto r = Do(Context::Background(), get(server_.url("/status/" + std::to_string(status))));
    ASSERT_TRUE(r.ok()) << status;
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "status body");
  }
  // An answer without a body still reports its head to a stream handler.
  int headStatus = 0;
  // With no body there is no first piece to trigger onHead, so the client has to call it when the
  // exchange ends.
  StreamHandler h = handler(
      [&](const Response& head) {
        headStatus = head.status;
        return Error();
      },
      [](std::string_view) { return Error(); });
  auto r = Client().Stream(Context::Background(), get(server_.url("/status/204")), h);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(headStatus, 204);
  EXPECT_EQ(r->status, 204);
}

TEST_F(HttpTest, RedirectsFollowedOnlyWhenAsked) {
  Client c;
  auto r = c.Do(Context::Background(), get(server_.url("/redirect")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.Get("location"), server_.url("/hello"));
  EXPECT_EQ(r->redirects, 0);

  // One hop from /redirect to /hello: the response carries the last answer's status and body, the
  // final address, and a count of 1.
  auto f = c.Do(Context::Background(),
                get(server_.url("/redirect"), [](Request& r) { r.followRedirects = true; }));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, "hello GET");
  EXPECT_EQ(f->redirects, 1);
  EXPECT_EQ(f->url, server_.url("/hello"));

  Client following(options([](ClientOptions& o) {
    o.followRedirects = true;
    o.maxRedirects = 3;
  }));
  // The limit of 3 allows the hops to /loop/1, /loop/2 and /loop/3. The redirect that /loop/3
  // answers would be the fourth, and the call fails instead of returning that 301.
  auto loop = following.Do(Context::Background(), get(server_.url("/loop/0")));
  ASSERT_FALSE(loop.ok());
  const auto* d = loop.error().As<TransportError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->phase, TransportError::Phase::Redirects);
  // The request can still turn following off.
  auto off =
      following.Do(Context::Background(),
                   get(server_.url("/loop/0"), [](Request& r) { r.followRedirects = false; }));
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->status, 301);
}

TEST_F(HttpTest, StreamDeliversPiecesAsTheyArrive) {
  std::vector<std::string> events;
  StreamHandler h = handler(
      [&](const Response& head) {
        events.push_back("head " + std::to_string(head.status) + " " +
                         std::string(head.headers.Get("x-stream")));
        return Error();
      },
      [&](std::string_view chunk) {
        events.emplace_back(chunk);
        // Lets the server send "second". As it is not sent before this, the two pieces cannot
        // arrive joined, which is what makes the exact list of events below predictable.
        if (chunk == "first") clientGotFirst_.Set();
        return Error();
      });
  auto r = Client().Stream(Context::Background(), get(server_.url("/stream")), h);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(sawFirstBeforeSecond_.load());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "head 200 yes");
  EXPECT_EQ(events[1], "first");
  EXPECT_EQ(events[2], "second");
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
}

TEST_F(HttpTest, HandlerStopsOrFailsTheTransfer) {
  // /stall keeps its body open, so a return without error here comes from Stop() and not from the
  // end of the answer.
  StreamHandler stop = handler(nullptr, [](std::string_view) { return Stop(); });
  auto r = Client().Stream(Context::Background(), get(server_.url("/stall")), stop);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);

  Error mine = Error::New("bad line");
  StreamHandler fail = handler(nullptr, [&](std::string_view) { return mine; });
  auto f = Client().Stream(Context::Background(), get(server_.url("/stall")), fail);
  ASSERT_FALSE(f.ok());
  // Is() finds the handler's own error in the returned one, so a caller can tell its own refusal
  // from a transport failure.
  EXPECT_TRUE(f.error().Is(mine));

  StreamHandler refuseHead =
      handler([&](const Response&) { return mine; }, [](std::string_view) { return Error(); });
  auto g = Client().Stream(Context::Background(), get(server_.url("/hello")), refuseHead);
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(g.error().Is(mine));
}

TEST_F(HttpTest, BodyLimitCutsTheBody) {
  auto r = Do(Context::Background(),
              get(server_.url("/big"), [](Request& r) { r.maxBodyBytes = 1000; }));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_TRUE(r->truncated);
  // The limit equals the body's length. Only a byte beyond the limit counts as a cut, so 100000 of
  // 100000 leaves truncated false, while 1000 of 100000 above sets it.
  auto exact = Do(Context::Background(),
                  get(server_.url("/big"), [](Request& r) { r.maxBodyBytes = 100000; }));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->body.size(), 100000u);
  EXPECT_FALSE(exact->truncated);
}

TEST_F(HttpTest, CancellationEndsAStalledStream) {
  // Cancelled from another task while the transfer waits for data.
  auto [ctx, cancel] = WithCancel(Context::Background());
  Event gotPiece;
  // Copies cancel under its own name because C++17 does not let a lambda capture a structured
  // binding directly.
  Task canceller = Spawn("cancel", [&, cancel = cancel] {
    gotPiece.Wait();
    cancel();
  });
  StreamHandler h = handler(nullptr, [&](std::string_view) {
    gotPiece.Set();
    return Error();
  });
  // The handler accepts the piece and the server then goes quiet, so no further data arrives to
  // wake the transfer: the cancellation itself has to end the wait.
  auto r = Client().Stream(ctx, get(server_.url("/stall")), h);
  canceller.Join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Canceled())) << r.error().Message();

  // A deadline while waiting for the head.
  auto [dctx, dcancel] = WithTimeout(Context::Background(), Millis(100));
  // The limit comes from the context here, so the error is DeadlineExceeded(). A limit set on the
  // request gives a TransportError with phase Timeout instead, as TimeLimitsAndConnectFailures
  // checks.
  auto d = Do(dctx, get(server_.url("/slowhead")));
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(DeadlineExceeded())) << d.error().Message();

  // An already ended context sends nothing.
  auto [done, doneCancel] = WithCancel(Context::Background());
  doneCancel();
  auto e = Do(done, get(server_.url("/hello")));
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Is(Canceled()));
}

TEST(HttpLookup, CancellationAndTimeLimitsDoNotWaitForAHangingLookup) {
  auto releaseLookups = [] {
    std::lock_guard<std::mutex> g(gLookupMu);
    gLookupReleased = true;
    gLookupCv.notify_all();
  };
  // Lets the lookups end when the test returns. The calls have given up on them by then, but the
  // threads that run them still wait in getaddrinfo.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{releaseLookups};
  const std::string url = std::string("http://") + kStuckHost + "/x";
  auto [ctx, cancel] = WithCancel(Context::Background());
  Event returned;
  // Starts as an error, so a call that never ran cannot be taken for an answer.
  Result<Response> r = Error::New("not run");
  Task call = Spawn("call", [&, ctx = ctx] {
    r = Do(ctx, get(url));
    returned.Set();
  });
  {
    // Cancelling before the lookup has begun would only test the check at the start of a call, so
    // the test waits until the lookup is inside getaddrinfo.
    std::unique_lock<std::mutex> lk(gLookupMu);
    ASSERT_TRUE(gLookupCv.wait_for(lk, std::chrono::seconds(30), [] { return gLookupEntered; }));
  }
  cancel();
  // The lookup is still hanging; the call must come back without it.
  EXPECT_TRUE(returned.WaitFor(Seconds(30))) << "the cancelled call waited for the lookup";
  {
    // Confirms that nothing released the lookup meanwhile: the call came back while the lookup was
    // still hanging.
    std::lock_guard<std::mutex> g(gLookupMu);
    EXPECT_FALSE(gLookupReleased);
  }
  // Needed only when the expectation above failed. Without it the Join would wait for a call that
  // waits for the lookup.
  if (!returned.IsSet()) releaseLookups();  // so the call below can end
  call.Join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Canceled())) << r.error().Message();

  // A time limit during the lookup ends the call as well.
  Event timedOut;
  Result<Response> t = Error::New("not run");
  Task limited = Spawn("limited", [&] {
    // On the normal path the lookup is still not released, so this one hangs too, and the 100 ms
    // limit is what ends the call.
    t = Do(Context::Background(), get(url, [](Request& q) { q.timeout = Millis(100); }));
    timedOut.Set();
  });
  EXPECT_TRUE(timedOut.WaitFor(Seconds(30))) << "the time limit waited for the lookup";
  if (!timedOut.IsSet()) releaseLookups();
  limited.Join();
  ASSERT_FALSE(t.ok());
}

TEST_F(HttpTest, TimeLimitsAndConnectFailures) {
  auto r = Do(Context::Background(),
              get(server_.url("/slowhead"), [](Request& r) { r.timeout = Millis(100); }));
  ASSERT_FALSE(r.ok());
  const auto* d = r.error().As<TransportError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->phase, TransportError::Phase::Timeout);

  // A port nobody listens on.
  Loopback<> gone;
  // Starting and stopping a server yields a port that was free a moment ago and now has no
  // listener, so the connection is refused at once and no time limit is involved.
  gone.Start();
  std::string url = gone.url("/x");
  gone.Stop();
  auto c = Do(Context::Background(), get(url));
  ASSERT_FALSE(c.ok());
  d = c.error().As<TransportError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->phase, TransportError::Phase::Connect);
  EXPECT_FALSE(c.error().Message().empty());

  // Only http and https are spoken.
  auto f = Do(Context::Background(), get("file:///etc/passwd"));
  ASSERT_FALSE(f.ok());
}

TEST(HttpPublicAddresses, ClassifiesAddresses) {
  struct Case {
    const char* ip;
    bool publicOff;  // loopback not allowed
    bool publicOn;   // loopback allowed for tests
  };
  const Case cases[] = {
      {"8.8.8.8", true, true},
      {"1.1.1.1", true, true},
      {"100.63.255.255", true, true},
      {"100.128.0.1", true, true},
      {"172.15.0.1", true, true},
      {"172.32.0.1", true, true},
      {"2001:4860:4860::8888", true, true},
      {"::ffff:8.8.8.8", true, true},
      {"127.0.0.1", false, true},
      {"127.1.2.3", false, true},
      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true},
      {"10.0.0.1", false, false},
      {"172.16.0.1", false, false},
      {"172.31.255.255", false, false},
      {"192.168.1.1", false, false},
      {"100.64.0.1", false, false},
      {"100.127.255.255", false, false},
      {"169.254.169.254", false, false},
      {"0.0.0.0", false, false},
      {"0.1.2.3", false, false},
      {"224.0.0.1", false, false},
      {"239.255.255.250", false, false},
      {"255.255.255.255", false, false},
      {"::", false, false},
      {"fc00::1", false, false},
      {"fd12:3456::1", false, false},
      {"fe80::1", false, false},
      {"febf::1", false, false},
      {"ff02::1", false, false},
      {"::ffff:10.0.0.1", false, false},
      {"::ffff:169.254.169.254", false, false},
      {"::ffff:192.168.0.1", false, false},
      {"::10.0.0.1", false, false},
      // Every special-purpose block that is not globally reachable, at both
      // ends, and its neighbours outside.
      {"0.255.255.255", false, false},
      {"192.0.0.1", false, false},
      {"192.0.0.8", false, false},
      {"192.0.0.170", false, false},
      {"192.0.0.255", false, false},
      {"192.0.0.9", true, true},
      {"192.0.0.10", true, true},
      {"192.0.1.1", true, true},
      {"192.0.2.0", false, false},
      {"192.0.2.255", false, false},
      {"192.0.3.1", true, true},
      {"192.88.99.1", false, false},
      {"192.31.196.1", true, true},
      {"192.52.193.1", true, true},
      {"192.175.48.1", true, true},
      {"198.17.255.255", true, true},
      {"198.18.0.0", false, false},
      {"198.19.255.255", false, false},
      {"198.20.0.0", true, true},
      {"198.51.100.7", false, false},
      {"198.51.101.1", true, true},
      {"203.0.113.200", false, false},
      {"203.0.112.1", true, true},
      {"223.255.255.255", true, true},
      {"240.0.0.1", false, false},
      {"::ffff:198.18.0.1", false, false},
      {"::ffff:192.0.2.1", false, false},
      {"::ffff:100.64.0.1", false, false},
      {"64:ff9b::8.8.8.8", true, true},
      {"64:ff9b::10.0.0.1", false, false},
      {"64:ff9b::127.0.0.1", false, true},
      {"64:ff9b::192.0.2.1", false, false},
      {"64:ff9b::a9fe:a9fe", false, false},
      {"64:ff9b:1::8.8.8.8", false, false},
      {"::8.8.8.8", false, false},
      {"100::1", false, false},
      {"2002:0808:0808::1", false, false},
      {"2002:7f00:1::1", false, false},
      {"2001:db8::1", false, false},
      {"2001:db8:ffff::1", false, false},
      {"2001:db9::1", true, true},
      {"2001::1", false, false},
      {"2001:2::1", false, false},
      {"2001:10::1", false, false},
      {"2001:1::1", true, true},
      {"2001:1::2", true, true},
      {"2001:1::4", false, false},
      {"2001:3::1", true, true},
      {"2001:4:112::1", true, true},
      {"2001:4:113::1", false, false},
      {"2001:20::1", true, true},
      {"2001:3f::1", true, true},
      {"2001:40::1", false, false},
      {"2001:200::1", true, true},
      {"3fff::1", false, false},
      {"3fff:fff::1", false, false},
      {"3fff:1000::1", true, true},
      {"2620:4f:8000::1", true, true},
      {"2a00:1450:4001::1", true, true},
      {"fec0::1", false, false},
      {"feff::1", false, false},
      {"5f00::1", false, false},
      {"4000::1", false, false},
      {"1fff:ffff::1", false, false},
      {"::2", false, false},
      {"localhost", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SetAllowLoopbackForTesting(false);
    EXPECT_EQ(IsPublicAddress(c.ip), c.publicOff) << c.ip;
    SetAllowLoopbackForTesting(true);
    EXPECT_EQ(IsPublicAddress(c.ip), c.publicOn) << c.ip << " (loopback allowed)";
  }
  // The allowance is process-wide, and later tests expect it to be off.
  SetAllowLoopbackForTesting(false);
}

TEST_F(HttpTest, PublicAddressesOnlyRefusesLoopbackUnlessAllowed) {
  // An ordinary request first leaves a cached connection to the server: a
  // limited request must not slip through on it.
  auto warm = Do(Context::Background(), get(server_.url("/hello")));
  ASSERT_TRUE(warm.ok()) << warm.error().Message();

  // Connections to media.test on port 80 go to the fixture's server, so a name is checked by the
  // address it leads to without a real name server.
  SetConnectToForTesting({{"media.test:80", server_.port()}});
  Client limited(options([](ClientOptions& o) { o.publicAddressesOnly = true; }));
  struct Case {
    std::string name;
    std::string url;
    bool allowLoopback;
    int status;  // 0: refused
  };
  const std::vector<Case> cases = {
      {"loopback address", server_.url("/hello"), false, 0},
      {"name answered with loopback", "http://media.test/hello", false, 0},
      {"localhost", "http://localhost:" + std::to_string(server_.port()) + "/hello", false, 0},
      {"loopback allowed", server_.url("/hello"), true, 200},
      {"name allowed", "http://media.test/hello", true, 200},
      // Under the allowance the first hop is served; its redirect is not
      // followed, whatever the request asks.
      {"redirect", server_.url("/redirect"), true, 302},
  };
  for (const Case& c : cases) {
    SetAllowLoopbackForTesting(c.allowLoopback);
    // Asks for redirects in all cases, so the 302 in the last one shows that the limit to public
    // addresses outranks the request's own wish.
    Request req = get(c.url, [](Request& r) { r.followRedirects = true; });
    auto r = limited.Do(Context::Background(), req);
    if (c.status == 0) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().Is(NotPublicAddress())) << c.name << ": " << r.error().Message();
      const auto* d = r.error().As<TransportError>();
      ASSERT_NE(d, nullptr) << c.name;
      EXPECT_EQ(d->phase, TransportError::Phase::Connect) << c.name;
      // The error names neither the address that was refused nor the path of the request, so a
      // message passed on to others does not reveal them.
      EXPECT_EQ(r.error().Message().find("127.0.0.1"), std::string::npos) << c.name;
      EXPECT_EQ(r.error().Message().find("/hello"), std::string::npos) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->status, c.status) << c.name;
      EXPECT_EQ(r->redirects, 0) << c.name;
    }
  }
  // The request's own setting overrides the client's, both ways.
  SetAllowLoopbackForTesting(false);
  auto off = limited.Do(Context::Background(),
                        get(server_.url("/hello"), [](Request& r) { r.publicAddressesOnly = false; }));
  ASSERT_TRUE(off.ok()) << off.error().Message();
  auto on = Do(Context::Background(),
               get(server_.url("/hello"), [](Request& r) { r.publicAddressesOnly = true; }));
  ASSERT_FALSE(on.ok());
  EXPECT_TRUE(on.error().Is(NotPublicAddress()));
  SetConnectToForTesting({});
}

// The process's default proxy choice: asked for requests that name no
// proxy of their own, its answer taken over the environment's.
TEST_F(HttpTest, TheDefaultProxyChoiceDecidesForRequestsWithoutTheirOwn) {
  Loopback<> proxy;
  // The proxy's handler runs on a server thread while the test reads the list from its own.
  std::mutex mu;
  std::vector<std::string> proxied;  // the targets the proxy was asked for
  proxy.srv().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    proxied.push_back(req.target);
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  std::vector<std::string> asked;
  // Gives the three possible answers by address: an error for "/fail", the proxy for addresses
  // with "proxied", otherwise a direct connection. It runs on the request's task, here the test's
  // own, so asked needs no lock. It refers to local variables and must be cleared before the test
  // returns.
  const uint64_t mine = SetProxyResolver([&](const Context&, const std::string& url) -> Result<std::optional<std::string>> {
    asked.push_back(url);
    if (str::Contains(url, "/fail")) return Error::New("no proxy for you");
    if (str::Contains(url, "proxied")) return std::optional<std::string>(proxyURL);
    return std::optional<std::string>();
  });
  // The environment's choice is overruled: a direct answer stays direct.
  ::setenv("http_proxy", proxyURL.c_str(), 1);
  struct Case {
    const char* name;
    Request req;
    ClientOptions client;
    bool asks;
    std::string body;  // or the error
  };
  ClientOptions direct;
  // An empty proxy is a choice, direct, and so keeps the resolver from being asked. An absent one
  // leaves the choice open.
  direct.proxy = "";
  const Case cases[] = {
      {"direct", get(server_.url("/hello")), {}, true, "hello GET"},
      {"through the proxy", get(server_.url("/hello?proxied")), {}, true, "via proxy"},
      {"refused", get(server_.url("/fail")), {}, true, "no proxy for you"},
      {"the request's own proxy", get(server_.url("/hello?proxied"), [](Request& r) { r.proxy = ""; }), {},
       false, "hello GET"},
      {"the client's own proxy", get(server_.url("/hello?proxied")), direct, false, "hello GET"},
  };
  for (const Case& c : cases) {
    asked.clear();
    auto r = Client(c.client).Do(Context::Background(), c.req);
    // Compares the body of an answer or the text of an error, so the "refused" case also checks
    // that the resolver's message arrives unchanged.
    EXPECT_EQ(r.ok() ? r->body : r.error().Message(), c.body) << c.name;
    EXPECT_EQ(asked.size(), c.asks ? 1u : 0u) << c.name;
  }
  {
    std::lock_guard<std::mutex> g(mu);
    // Only the second case may reach the proxy. The environment names the same proxy, so a request
    // that fell back to the environment would add its address here. A proxy is asked with the full
    // URL, not just the path.
    EXPECT_EQ(proxied, std::vector<std::string>{server_.url("/hello?proxied")});
  }
  // Requests limited to public addresses never ask and never use a proxy.
  asked.clear();
  // Without the allowance the request would be refused for its loopback address, and the test
  // could not see whether it asked or used the proxy.
  SetAllowLoopbackForTesting(true);
  auto limited = Do(Context::Background(), get(server_.url("/hello?proxied"), [](Request& r) {
    r.publicAddressesOnly = true;
  }));
  SetAllowLoopbackForTesting(false);
  ASSERT_TRUE(limited.ok()) << limited.error().Message();
  EXPECT_EQ(limited->body, "hello GET");
  EXPECT_TRUE(asked.empty());
  // Only the one who set the resolver in place takes it away.
  asked.clear();
  // This number does not belong to the resolver in place, so the call changes nothing and the next
  // request still asks it.
  ClearProxyResolver(mine + 1);
  ASSERT_TRUE(Do(Context::Background(), get(server_.url("/hello"))).ok());
  EXPECT_EQ(asked.size(), 1u);
  // Without a resolver the environment decides again.
  ClearProxyResolver(mine);
  // The address lacks "proxied", so "via proxy" can only come from http_proxy. The variable is
  // removed before the checks, so that a failed one does not leave it set for later tests.
  auto env = Do(Context::Background(), get(server_.url("/hello")));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(env.ok()) << env.error().Message();
  EXPECT_EQ(env->body, "via proxy");
}

TEST_F(HttpTest, MultipartUpload) {
  Request req = NewRequest("POST", server_.url("/upload"));
  // The data holds a NUL byte, so its length of 8 is given explicitly. It must come back whole,
  // which shows that part data is not handled as a C string.
  req.multipart.push_back(
      Part{"file", std::string("RIFF\0wav", 8), "clip.wav", "application/octet-stream"});
  // Without a file name the part is an ordinary form field.
  req.multipart.push_back(Part{"model", "whisper-1", "", ""});
  auto r = Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body, "multipart/form-data; boundary=|clip.wav|application/octet-stream|" +
                         std::string("RIFF\0wav", 8) + "|whisper-1");
}

TEST_F(HttpTest, ConnectionsAreReusedAndTimed) {
  auto first = Do(Context::Background(), get(server_.url("/port")));
  ASSERT_TRUE(first.ok());
  auto second = Do(Context::Background(), get(server_.url("/port")));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->body, second->body) << "second request used a new connection";
  EXPECT_TRUE(first->timings.newConnection || !second->timings.newConnection);
  EXPECT_FALSE(second->timings.newConnection);
  // Phase times count from the start of the exchange, not from the end of the previous phase, so
  // they can only grow: connect, first byte, total.
  EXPECT_GE(first->timings.firstByte, first->timings.connect);
  EXPECT_GE(first->timings.total, first->timings.firstByte);
  EXPECT_EQ(first->timings.tls, Duration::zero());
}

// A handler that stops at the last event leaves the connection for the next
// request; one whose body goes on is let go, on a connection of its own.
TEST_F(HttpTest, AStreamStoppedAtItsEndKeepsItsConnection) {
  std::string port;
  StreamHandler untilDone = handler(
      [&](const Response& head) {
        port = std::string(head.headers.Get("X-Port"));
        return Error();
      },
      [](std::string_view chunk) { return chunk.find("[DONE]") != std::string_view::npos ? Stop() : Error(); });
  auto r = Client().Stream(Context::Background(), get(server_.url("/events")), untilDone);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto next = Do(Context::Background(), get(server_.url("/port")));
  ASSERT_TRUE(next.ok());
  // The stream's own port from X-Port must come back from /port, which proves that stopping at the
  // last event kept the connection open.
  EXPECT_EQ(next->body, port) << "the stopped stream's connection was not reused";
  EXPECT_FALSE(next->timings.newConnection);

  StreamHandler stop = handler(nullptr, [](std::string_view) { return Stop(); });
  auto stalled = Client().Stream(Context::Background(), get(server_.url("/stall")), stop);
  ASSERT_TRUE(stalled.ok()) << stalled.error().Message();
  auto after = Do(Context::Background(), get(server_.url("/port")));
  ASSERT_TRUE(after.ok());
  // The stalled body has not ended, so its connection cannot carry another request. The answer has
  // to come over a new connection or over the one used earlier.
  EXPECT_TRUE(after->timings.newConnection || after->body == next->body);
}

TEST_F(HttpTest, ConcurrentRequests) {
  std::atomic<int> ok{0};
  {
    TaskGroup g;
    for (int t = 0; t < 8; t++) {
      g.Spawn("client", [&] {
        for (int i = 0; i < 20; i++) {
          auto r = Do(Context::Background(), get(server_.url("/hello")));
          // Counts successes in an atomic instead of asserting on the client tasks; the sum, 8
          // tasks with 20 requests each, is checked once after the group's scope has closed.
          if (r.ok() && r->body == "hello GET") ok++;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 160);
}

// libcurl is opened by the first request, in a process started afresh: the
// calls that only touch the connection cache do not open it, and requests
// that all arrive during the first load wait for that one load.
TEST(HttpLoading, TheFirstRequestsOpenLibcurlOnce) {
  // The function returns a description of what went wrong, empty when all went well. Failures are
  // collected as text and so reach the test from the other process.
  norvel::testing::InFreshProcess([]() -> std::string {
    // Looks from two sides: whether the library is mapped into the process, and whether the client
    // counts it as loaded.
    if (norvel::testing::Maps("libcurl") || TransportLoaded()) return "libcurl is loaded at start";
    CloseIdleConnections();
    SetAllowLoopbackForTesting(false);
    if (Error e = SetExtraCAFile("")) return e.Message();
    if (norvel::testing::Maps("libcurl") || TransportLoaded()) return "loaded without a request";

    constexpr int kClients = 6;
    // The load goes on only once every client is inside.
    norvel::testing::LoadGate gate(kClients);
    TransportHooks hooks;
    hooks.entered = gate.Entered();
    hooks.loading = gate.Loading();
    // Has to be in place before the first request, since a load that has already succeeded is not
    // repeated and would pass the gate by.
    SetTransportHooksForTesting(hooks);
    std::string failure;
    {
      Loopback<> server;
      server.srv().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("hello", "text/plain");
      });
      server.Start();
      std::atomic<int> ok{0};
      {
        TaskGroup g;
        for (int i = 0; i < kClients; i++) {
          g.Spawn("client", [&] {
            auto r = Do(Context::Background(), get(server.url("/hello")));
            if (r.ok() && r->status == 200 && r->body == "hello") ok++;
          });
        }
      }
      if (ok.load() != kClients) failure += std::to_string(ok.load()) + " requests answered\n";
    }
    SetTransportHooksForTesting({});
    if (gate.entered() != kClients) failure += "entered " + std::to_string(gate.entered()) + " times\n";
    // Six clients entered, but one load served them all.
    if (TransportLoads() != 1) failure += "opened " + std::to_string(TransportLoads()) + " times\n";
    if (!norvel::testing::Maps("libcurl")) failure += "libcurl not mapped after the requests\n";
    return failure;
  });
}

// A libcurl that cannot be opened fails each request with an error that
// names it, and a later request opens the real one.
TEST(HttpLoading, ALibraryThatCannotServeFailsTheRequestClearly) {
  norvel::testing::InFreshProcess([]() -> std::string {
    struct Case {
      std::string library;
      std::string want;  // in the error's text
    };
    // Three different failures: a path that does not exist, a bare name that is refused for not
    // being absolute, and a real library that opens but has none of the functions the client
    // needs.
    const Case cases[] = {
        {"/nonexistent/libcurl.so.4", "/nonexistent/libcurl.so.4"},
        {"libcurl.so.4", "no absolute path"},
        // A library, but not libcurl.
        {"/lib/x86_64-linux-gnu/libz.so.1", "lacks curl_easy_cleanup"},
    };
    Loopback<> server;
    server.srv().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server.Start();
    std::string failure;
    for (const Case& c : cases) {
      TransportHooks hooks;
      hooks.library = c.library;
      SetTransportHooksForTesting(hooks);
      auto r = Do(Context::Background(), get(server.url("/hello")));
      if (r.ok()) {
        failure += c.library + ": answered\n";
      } else if (r.error().Message().find("cannot load libcurl") == std::string::npos ||
                 r.error().Message().find(c.want) == std::string::npos) {
        failure += c.library + ": " + r.error().Message() + "\n";
      }
      // A failed attempt must not be remembered as a load, or the next request would use a library
      // that is not there.
      if (TransportLoaded()) failure += c.library + ": counted as loaded\n";
    }
    SetTransportHooksForTesting({});
    auto r = Do(Context::Background(), get(server.url("/hello")));
    if (!r.ok() || r->body != "hello") failure += "the real library: " + (r.ok() ? r->body : r.error().Message());
    // The count covers successful loads only, so the failed attempts above leave it at 1.
    if (TransportLoads() != 1) failure += "opened " + std::to_string(TransportLoads()) + " times\n";
    return failure;
  });
}

TEST(HttpProxy, RequestsGoThroughTheConfiguredProxy) {
  Loopback<> proxy;
  std::string seen;
  proxy.srv().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // A proxy for plain HTTP gets the whole URL in the request line and the target's name in Host.
    // upstream.test need not exist, because the client looks up the proxy's address, not the
    // target's.
    seen = req.get_header_value("Host") + " " + req.target;
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  Client c(options([&](ClientOptions& o) { o.proxy = proxy.url(""); }));
  auto r = c.Do(Context::Background(), get("http://upstream.test/path?q=1"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body, "via proxy");
  EXPECT_EQ(seen, "upstream.test http://upstream.test/path?q=1");

  // A request can go direct although the client has a proxy.
  Loopback<> direct;
  direct.srv().Get("/d", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  direct.Start();
  // An empty proxy on the request overrides the client's. Otherwise this request would reach the
  // proxy's catch-all route and answer "via proxy".
  auto d = c.Do(Context::Background(), get(direct.url("/d"), [](Request& r) { r.proxy = ""; }));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->body, "direct");
}

// Writes a self-signed certificate and key for 127.0.0.1 into dir.
void writeSelfSigned(const std::string& cert, const std::string& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  ASSERT_NE(pkey, nullptr);
  X509* x = X509_new();
  // Versions are stored counting from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // The validity runs from now for 3600 seconds, one hour, which is enough for one test.
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Using the subject as the issuer makes the certificate self-signed. The name still belongs to
  // the certificate and is not freed separately.
  X509_set_issuer_name(x, name);
  // The signature covers all the fields set above, so it has to come last.
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = std::fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

TEST(HttpTLS, PeersAreVerifiedByDefault) {
  // mkdtemp replaces the six X characters in place, so the template must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/norvel-http-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // The server reads both files in its constructor, so they are written first.
  writeSelfSigned(dir + "/cert.pem", dir + "/key.pem");
  {
    Loopback<httplib::SSLServer> tls((dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str());
    ASSERT_TRUE(tls.srv().is_valid());
    tls.srv().Get("/s", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "text/plain");
    });
    tls.Start();
    auto r = Do(Context::Background(), get(tls.url("/s", "https")));
    // No authority known to the system has signed this certificate, so the handshake fails and no
    // HTTP request is sent.
    ASSERT_FALSE(r.ok());
    const auto* d = r.error().As<TransportError>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->phase, TransportError::Phase::TLS) << r.error().Message();

    Client insecure(options([](ClientOptions& o) { o.verifyTLS = false; }));
    auto ok = insecure.Do(Context::Background(), get(tls.url("/s", "https")));
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    EXPECT_EQ(ok->body, "secure");
    // This exchange had a handshake of its own, so the phase has a duration; for plain HTTP it
    // reads zero.
    EXPECT_GT(ok->timings.tls, Duration::zero());
  }
  // The server is gone by the end of the block above. Both files go before the directory, because
  // rmdir removes only an empty one.
  std::remove((dir + "/cert.pem").c_str());
  std::remove((dir + "/key.pem").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace norvel::http

/*
 * Exercises the JSON-RPC server as its host would see it: request lines go in through a pipe, and
 * the reply and notification frames that come out are compared. Most tests share one pattern:
 * build a harness, send a line, then take the next captured frame, so replies must be consumed in
 * the order they were produced. Where the server itself asks the host something, the asking call
 * blocks, so it usually runs on a separate task while the test thread plays the host. The locale
 * is process-wide state, which is why tests that change it end on zh-CN. Construction failures and
 * two pure text helpers are checked directly, without a running server.
 */
#include "server/server.h"
#include "server/test_host.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "i18n/i18n.h"
#include "mobile/pipe.h"
#include "base/http.h"
#include "base/time.h"
#include "server/host.h"
#include "testing/serve_loopback.h"

namespace norvel::server {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;


TEST(Dispatch, ProtocolErrorsAndIds) {
  Harness h;
  struct Case {
    const char* line;
    const char* reply;  // exact frame text
  };
  // Three id rules are fixed here. A line rejected as invalid JSON answers with a null id, even
  // where one was present, as in {"method":5,"id":1}. An error for a readable request echoes its
  // id, or null if it had none. A success without an id leaves the member out entirely, as the
  // last case shows. Non-ASCII text in a string id comes back in escaped form.
  const Case cases[] = {
      {"[1,2]\n", "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"invalid JSON\"}}\n"},
      {"   \n", "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"invalid JSON\"}}\n"},
      {"{\"method\":5,\"id\":1}\n", "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"invalid JSON\"}}\n"},
      {"{\"id\":3,\"method\":\"\"}\n", "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32600,\"message\":\"invalid request\"}}\n"},
      {"{\"method\":\"\",\"params\":{}}\n", "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"invalid request\"}}\n"},
      {"{\"id\":\"x\\u00e9\",\"method\":\"nope\"}\n",
       "{\"jsonrpc\":\"2.0\",\"id\":\"x\\u00e9\",\"error\":{\"code\":-32601,\"message\":\"method \\\"nope\\\" not supported\"}}\n"},
      {"{\"id\":7,\"method\":\"config/locale\"}\n",
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32602,\"message\":\"invalid params\"}}\n"},
      {"{\"method\":\"config/locale\",\"params\":[]}\n",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32602,\"message\":\"invalid params\"}}\n"},
      {"{\"method\":\"config/locale\",\"params\":{\"locale\":\"zh-CN\"}}\n", "{\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
  };
  for (const Case& c : cases) {
    h.Send(c.line);
    EXPECT_EQ(h.out.Next(), c.reply) << c.line;
  }
  // Nested one level deeper than the parser takes.
  h.Send("{\"id\":4,\"params\":" + std::string(10000, '[') + std::string(10000, ']') + "}\n");
  // The id 4 is not recovered from the line: nesting that is too deep counts as invalid JSON, so
  // the reply carries null.
  EXPECT_EQ(h.out.Next(), "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"invalid JSON\"}}\n");
  // Empty lines, a lone carriage return and unknown notifications produce
  // nothing: the next reply is the one to the request after them.
  h.Send("\n\r\n{\"method\":\"nope\"}\n{\"id\":9,\"method\":\"shutdown\"}\n");
  EXPECT_EQ(h.out.Next(), "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n");
}

TEST(Dispatch, InitializeAnswersEvenWithBadParams) {
  Harness h;
  // The parameters cover a member of the wrong type, a valid object and a plain null. The same
  // full result is expected for all three, so a host with broken parameters still learns the
  // version and the tools.
  for (const char* params : {"{\"clientName\":5}", "{\"liveTimeline\":true}", "null"}) {
    h.Send(std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":") + params +
           "}\n");
    json r = h.NextJSON();
    EXPECT_EQ(r["id"], 1);
    EXPECT_EQ(r["result"]["version"], "1.2.3");
    EXPECT_EQ(r["result"]["dataHome"], h.dir);
    // The fixed list in its order, less what no session of this build gets.
    json want = json::array();
    // The expected list is filtered through a freshly filled registry, so a tool that this build
    // does not register drops out of the expectation while the order of the rest stays fixed.
    tools::Registry builtins;
    ASSERT_FALSE(agent::RegisterBuiltinGroups(builtins));
    for (const char* n : {"read_file", "write_file", "edit_file", "list_dir", "search_files",
                          "run_command", "read_office", "write_docx", "edit_docx", "write_xlsx",
                          "write_pptx"}) {
      if (builtins.Get(n).second) want.push_back(n);
    }
    EXPECT_EQ(r["result"]["tools"], want);
    // The filtered list alone would also accept a registry that had lost the office tools. These
    // two text checks pin them independently, the second one also requiring write_xlsx and
    // write_pptx to be neighbours in that order.
    EXPECT_NE(r["result"]["tools"].dump().find("\"read_office\""), std::string::npos);
    EXPECT_NE(r["result"]["tools"].dump().find("\"write_xlsx\",\"write_pptx\""), std::string::npos);
  }
}

TEST(Dispatch, GatingOfSnapshotMobileAndPluginMethods) {
  {
    Harness h(/*mobile=*/false);
    // The session id is non-empty, so the refusal comes from the live timeline not having been
    // enabled yet.
    h.Send("{\"id\":1,\"method\":\"session/snapshot\",\"params\":{\"sessionId\":\"s_1\"}}\n");
    EXPECT_EQ(h.NextJSON()["error"]["message"], "invalid timeline snapshot request");
    h.Send("{\"id\":2,\"method\":\"mobile/mail/list\",\"params\":{}}\n");
    json r = h.NextJSON();
    EXPECT_EQ(r["error"]["code"], -32602);
    EXPECT_EQ(r["error"]["message"], "mobile runtime required");
    // Enabling the live timeline opens the snapshot to non-empty ids.
    h.Send("{\"id\":3,\"method\":\"initialize\",\"params\":{\"liveTimeline\":true}}\n");
    // The initialize reply has to be taken off the queue here, or the next read would see it
    // instead of the snapshot reply.
    h.NextJSON();
    h.Send("{\"id\":4,\"method\":\"session/snapshot\",\"params\":{\"sessionId\":\"\"}}\n");
    EXPECT_EQ(h.NextJSON()["error"]["message"], "invalid timeline snapshot request");
  }
  Harness h;
  // The expected message goes through the same translation lookup as the server's, so both must
  // run under one locale. It is switched back only after the comparison, because later tests
  // compare against Chinese literals.
  i18n::SetLocale("en");
  h.Send("{\"id\":1,\"method\":\"plugin/list\",\"params\":{}}\n");
  json r = h.NextJSON();
  EXPECT_EQ(r["error"]["code"], -32603);
  EXPECT_EQ(r["error"]["message"], i18n::D("没有打开应用库（启动时未传 --app-db）"));
  i18n::SetLocale("zh-CN");
}

// Every method of the table has its handler, whatever the runtime: in the
// app's, without the mobile mode, and with the plugin host.
TEST(Dispatch, EveryMethodHasItsHandler) {
  // The count is a deliberate tripwire: adding or removing a method in the table means changing
  // this number too.
  ASSERT_EQ(MethodNames().size(), 73u);
  struct Mode {
    const char* name;
    bool mobile, pluginHost;
  } modes[] = {{"app", true, false}, {"not mobile", false, false}, {"plugin host", false, true}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    Harness h(m.mobile, "", m.pluginHost);
    for (std::string_view name : MethodNames()) EXPECT_NE(h.srv().handler(name), nullptr) << name;
    // An unknown name yields a null handler, which shows that the non-null results above really
    // come from a lookup.
    EXPECT_EQ(h.srv().handler("plugin/nope"), nullptr);
  }
}

TEST(Dispatch, ConfigLocaleIsExact) {
  Harness h;
  struct Case {
    const char* locale;
    const char* want;
  };
  // Matching is exact and case-sensitive: "zh-cn" falls back to "en" just as "fr" does. The order
  // matters, since the last case leaves the process on zh-CN for the tests that follow.
  const Case cases[] = {{"en", "en"}, {"zh-cn", "en"}, {"fr", "en"}, {"zh-CN", "zh-CN"}};
  for (const Case& c : cases) {
    h.Send(std::string("{\"id\":1,\"method\":\"config/locale\",\"params\":{\"locale\":\"") + c.locale +
           "\"}}\n");
    // An unsupported locale is not an error for the caller; the reply is the same empty object and
    // only the stored locale differs.
    EXPECT_EQ(h.NextJSON()["result"], json::object());
    EXPECT_EQ(i18n::Locale(), c.want);
  }
}

TEST(Serve, TwoShutdownsAreBothAnsweredAndTheServerStopsOnce) {
  Harness h;
  h.Send("{\"id\":1,\"method\":\"shutdown\"}\n");
  // The second may reach the loop before it stops, or be refused by the pipe.
  Error second = h.pipe.Write("{\"id\":2,\"method\":\"shutdown\"}\n");
  EXPECT_EQ(h.NextJSON()["result"], json::object());
  if (!second) {
    // An empty string means that no frame arrived in the given wait. That is accepted here,
    // because a successful write only proves that the pipe took the bytes, not that the loop
    // handled them.
    std::string f = h.out.Next(2000);
    if (!f.empty()) {
      EXPECT_EQ(json::parse(f)["result"], json::object());
    }
  }
  // Waiting for the serving side to finish comes before reading its error and before the last
  // write, which is expected to find the pipe closed.
  h.served.Wait();
  EXPECT_FALSE(h.serveErr);
  EXPECT_TRUE(h.pipe.Write("{\"id\":3,\"method\":\"initialize\"}\n").Is(mobile::ErrClosedPipe()));
}

TEST(Serve, OverLongLineEndsTheServerWithTheScannerError) {
  Harness h;
  // The x characters alone make 16,777,216 bytes, so the limit is reached before the line feed is
  // seen.
  std::string line(16 * 1024 * 1024, 'x');  // no room for its line feed
  line += "\n";
  // The reader stops at the limit; the rest of the write then fails.
  (void)h.pipe.Write(line);
  h.served.Wait();
  EXPECT_TRUE(h.serveErr.Is(io::ErrTooLong()));
}

TEST(Serve, NoFrameAfterServeReturns) {
  // The capture is declared before the server that is given its raw pointer, so it is destroyed
  // after the server. Keep this order.
  auto out = std::make_unique<Capture>();
  Options o;
  o.Mobile = true;
  std::string dir = tempDir();
  o.DataHome = dir;
  auto srv = Server::New(out.get(), std::move(o)).value();
  mobile::Pipe pipe;
  Task t = Spawn("serve", [&] { (void)srv->Serve(Context::Background(), pipe.ReadEnd()); });
  // Closing the write end gives the reader end of input, so Serve returns without any shutdown
  // request having been sent.
  pipe.CloseWrite();
  t.Join();
  // The count is taken after the join, so frames written while Serve was still running cannot be
  // mistaken for the late notification.
  size_t before = out->Pending();
  srv->writeNotification("turn/started", "{}");
  EXPECT_EQ(out->Pending(), before);
}

TEST(Construction, UsageSummarySpans) {
  Harness h;
  struct Case {
    int days;
    int span;
  };
  // Values from 1 to 366 are kept, and the cases outside that range fall back to 30 rather than to
  // the nearest bound: 400 gives 30, not 366. The span includes today, so 7 days start at the
  // midnight with offset 6 and 1 day starts at today's.
  const Case cases[] = {{0, 30}, {-5, 30}, {400, 30}, {1, 1}, {366, 366}, {7, 7}};
  for (const Case& c : cases) {
    h.Send("{\"id\":1,\"method\":\"usage/summary\",\"params\":{\"days\":" + std::to_string(c.days) + "}}\n");
    json r = h.NextJSON();
    ASSERT_TRUE(r.contains("result")) << r.dump();
    auto want = timeutil::LocalMidnight(std::chrono::system_clock::now(), c.span - 1);
    EXPECT_EQ(r["result"]["since"], timeutil::ToUnixMillis(want)) << c.days;
  }
  h.Send("{\"id\":2,\"method\":\"usage/summary\",\"params\":{\"days\":\"x\"}}\n");
  EXPECT_EQ(h.NextJSON()["error"]["message"], "invalid params");
}

TEST(Construction, FailuresCloseWhatWasOpened) {
  Capture out;
  {
    // the data directory is a file: the session store cannot open
    std::string dir = tempDir();
    std::string file = dir + "/file";
    // An empty regular file is enough: its path is then used as the data directory.
    FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
    Options o;
    o.DataHome = file;
    EXPECT_FALSE(Server::New(&out, std::move(o)).ok());
    fs::remove_all(dir);
  }
  {
    // a key file of the wrong size: the application database refuses
    std::string dir = tempDir();
    // The key file goes into the directory that holds the application database, not into the data
    // directory below it. Its content is five bytes long.
    FILE* f = std::fopen((dir + "/secret.key").c_str(), "w");
    std::fputs("short", f);
    std::fclose(f);
    Options o;
    o.DataHome = dir + "/data";
    o.AppDB = dir + "/norvel.db";
    auto r = Server::New(&out, std::move(o));
    EXPECT_FALSE(r.ok());
    // the session store it opened first was closed again: it opens anew
    Options again;
    again.DataHome = dir + "/data";
    EXPECT_TRUE(Server::New(&out, std::move(again)).ok());
    fs::remove_all(dir);
  }
}

// Builds the one approval request that the tests below share. It sets no working directory, and a
// test relies on the cwd member then being absent from the frame.
protocol::ApprovalRequestParams approval() {
  protocol::ApprovalRequestParams p;
  p.SessionID = "s_1";
  p.TurnID = "t_1";
  p.Kind = "write";
  p.Title = "Write file";
  p.Detail = "/w/a.txt";
  return p;
}

TEST(HostRequests, AnsweredIdsCountUpAndDecisionsDecode) {
  Harness h;
  HostEmitter em(h.srv());
  struct Case {
    const char* result;  // the host's result member
    bool ok;
    bool approved;
    std::string error;
  };
  // A decision must be a real boolean. An absent member and a null both count as no decision,
  // while another type is a format error. The error column holds only the start of the message,
  // since the format error goes on after its colon.
  const Case cases[] = {
      {"{\"approved\":true,\"scope\":\"session\"}", true, true, ""},
      {"{\"approved\":false}", true, false, ""},
      {"{\"scope\":\"session\"}", false, false, "审批回应缺少决定"},
      {"{\"approved\":null}", false, false, "审批回应缺少决定"},
      {"{\"approved\":\"yes\"}", false, false, "审批回应格式不对："},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    // The placeholder error shows up in the comparison if the task ends without storing a result.
    Result<protocol::ApprovalResponse> got = Error::New("unset");
    // The call blocks until the host answers, so it runs on a task of its own while this thread
    // reads the request and replies.
    Task t = Spawn("ask", [&] { got = em.RequestApproval(Context::Background(), approval()); });
    json req = h.NextJSON();
    EXPECT_EQ(req["method"], "approval/request");
    EXPECT_EQ(req["id"], ++id);  // 1, 2, 3 ... whatever the method
    EXPECT_EQ(req["params"]["detail"], "/w/a.txt");
    EXPECT_FALSE(req["params"].contains("cwd"));
    // This has to be checked before the answer is sent, because answering removes the entry, as
    // the check at the end of the loop confirms.
    EXPECT_EQ(h.srv().pendingApprovals().count(id), 1u);  // mobile: kept for snapshots
    h.Send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":" + c.result + "}\n");
    // The join makes it safe to read the result that the task wrote.
    t.Join();
    ASSERT_EQ(got.ok(), c.ok) << c.result;
    if (c.ok) {
      EXPECT_EQ(got->Approved, c.approved);
    } else {
      EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error);
    }
    EXPECT_TRUE(h.srv().pendingApprovals().empty());
  }
}

TEST(HostRequests, UnansweredRequestIsWithdrawnAfterItsWait) {
  Harness h;
  // The wait is shortened so that the test does not last a minute. The error text still says 60
  // seconds: it does not follow the override.
  h.srv().setHostWait("computer/request", Millis(30));
  HostEmitter em(h.srv());
  protocol::ComputerRequestParams p;
  p.SessionID = "s_1";
  p.Action = "click";
  p.Arguments = norvel::json::Raw("{}");
  // No separate task is needed, since the call returns by itself after 30 ms. Both of its frames
  // are then queued and are read in order below.
  auto r = em.RequestComputer(Context::Background(), p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "屏幕操作超时（60 秒）");
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
  json req = h.NextJSON();
  json cancelled = h.NextJSON();
  EXPECT_EQ(cancelled["method"], "host/requestCancelled");
  EXPECT_EQ(cancelled["params"], json({{"id", req["id"]}, {"method", "computer/request"}}));
  EXPECT_FALSE(cancelled.contains("id"));
  // a late answer is dropped without a reply
  h.Send("{\"id\":" + req["id"].dump() + ",\"result\":{\"text\":\"late\"}}\n");
  // The shutdown serves as a marker: if the late answer had caused a frame, that frame would be
  // read here instead of the reply with id 99.
  h.Send("{\"id\":99,\"method\":\"shutdown\"}\n");
  EXPECT_EQ(h.NextJSON()["id"], 99);
}

TEST(HostRequests, ErrorRepliesStringIdsAndRepeats) {
  Harness h;
  HostEmitter em(h.srv());
  protocol::UserInputRequestParams q;
  q.SessionID = "s_1";
  q.Question = "?";
  Result<protocol::UserInputResponse> got = Error::New("unset");
  Task t = Spawn("ask", [&] { got = em.RequestUserInput(Context::Background(), q); });
  json req = h.NextJSON();
  std::string id = req["id"].dump();
  // an id written as a string does not match the integer id
  h.Send("{\"id\":\"" + id + "\",\"result\":{\"text\":\"no\"}}\n");
  h.Send("{\"id\":" + id + ",\"error\":{\"code\":-32601,\"message\":\"not supported\"}}\n");
  h.Send("{\"id\":" + id + ",\"result\":{\"text\":\"again\"}}\n");
  t.Join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "host userInput/request (-32601): not supported");
}

TEST(HostRequests, ShutdownEndsAWaitingRequest) {
  Harness h;
  HostEmitter em(h.srv());
  Result<protocol::ApprovalResponse> got = Error::New("unset");
  // The request runs on a task of the server itself and under its request context, so shutting the
  // server down cancels it without the host having answered.
  h.srv().spawn("turn", [&] { got = em.RequestApproval(h.srv().requestContext(), approval()); });
  EXPECT_EQ(h.NextJSON()["method"], "approval/request");
  h.Send("{\"id\":5,\"method\":\"shutdown\"}\n");
  EXPECT_EQ(h.NextJSON()["id"], 5);
  // The order is part of the check: the shutdown reply goes out first, and the withdrawal of the
  // pending request follows.
  EXPECT_EQ(h.NextJSON()["method"], "host/requestCancelled");
  // Reading the result afterwards relies on the serving side finishing only once the spawned task
  // has ended.
  h.served.Wait();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(Canceled()));
}

TEST(HostRequests, ParseSystemProxy) {
  struct Case {
    const char* answer;
    std::string want;  // the proxy, "" for none, or the error
  };
  // Only the first entry of the semicolon-separated list decides: "Direct; PROXY ..." means no
  // proxy, and an empty first entry is an error rather than being skipped. Type names ignore case,
  // and PROXY becomes an http address. An entry needs a type and exactly one address, made of a
  // host and a port with nothing around them.
  const Case cases[] = {
      {"direct", ""},
      {"  DIRECT  ", ""},
      {"Direct; PROXY proxy.test:8080", ""},
      {"PROXY proxy.test:8080; DIRECT", "http://proxy.test:8080"},
      {"PROXY  proxy.test:8080 ;SOCKS5 s.test:1", "http://proxy.test:8080"},
      {"http proxy.test:3128", "http://proxy.test:3128"},
      {"HTTPS secure.test:443", "https://secure.test:443"},
      {"socks5 127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"PROXY [::1]:3128", "http://[::1]:3128"},
      {"HTTP proxy.test", "invalid system proxy address"},
      {"HTTP proxy.test:", "invalid system proxy address"},
      {"HTTP :8080", "invalid system proxy address"},
      {"HTTP user@proxy.test:8080", "invalid system proxy address"},
      {"HTTP proxy.test:8080/", "invalid system proxy address"},
      {"HTTP proxy.test:8080?a=1", "invalid system proxy address"},
      {"HTTP proxy.test:8080?", "invalid system proxy address"},
      {"HTTP proxy.test:8080#f", "invalid system proxy address"},
      {"SOCKS4 proxy.test:1080", "unsupported system proxy type"},
      {"SOCKS proxy.test:1080", "unsupported system proxy type"},
      {"", "unsupported system proxy configuration"},
      {" ; PROXY proxy.test:8080", "unsupported system proxy configuration"},
      {"PROXY", "unsupported system proxy configuration"},
      {"PROXY a.test:1 b.test:2", "unsupported system proxy configuration"},
  };
  for (const Case& c : cases) {
    auto r = parseSystemProxy(c.answer);
    // A successful parse without a proxy and one with a proxy are folded into one string here, so
    // a single column can also hold the error text.
    EXPECT_EQ(r.ok() ? r->value_or("") : r.error().Message(), c.want) << c.answer;
  }
}

// A kernel outside the app, started with the bridge on, asks its host for
// the proxy of every outgoing request; the app's kernel never does.
TEST(HostRequests, TheSystemProxyBridgeAsksTheHost) {
  httplib::Server target, proxy;
  target.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  std::mutex mu;
  std::vector<std::string> proxied;
  // The pattern catches any path, and the recorded target shows exactly what the client sent to
  // the proxy. Handlers run on the server's own threads, hence the lock.
  proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    proxied.push_back(req.target);
    res.set_content("proxied", "text/plain");
  });
  std::thread targetThread, proxyThread;
  int targetPort = fake::ServeOnLoopback(target, targetThread);
  int proxyPort = fake::ServeOnLoopback(proxy, proxyThread);
  const std::string origin = "http://127.0.0.1:" + std::to_string(targetPort);

  // The app's kernel starts second: had it taken the choice over, the
  // host's kernel would never be asked.
  ::setenv("NORVEL_SYSTEM_PROXY", "1", 1);
  Harness host(false, "", true);
  Harness app(true);
  ::unsetenv("NORVEL_SYSTEM_PROXY");
  EXPECT_EQ(app.srv().hostWait("proxy/resolve"), Seconds(10));
  // The shorter wait keeps the silent case quick, but it applies to the other cases as well, so
  // their answers must arrive within 300 ms.
  host.srv().setHostWait("proxy/resolve", Millis(300));
  struct Case {
    const char* name;
    std::string answer;  // the host's whole reply after the id, "" for silence
    std::string want;    // the body, or the start of the error
  };
  // The two servers return different bodies, so the body alone tells which route a request took.
  // Unusable answers make the request fail instead of falling back to a direct connection.
  const Case cases[] = {
      {"direct", R"("result":"DIRECT")", "direct"},
      {"a proxy", R"("result":"PROXY 127.0.0.1:)" + std::to_string(proxyPort) + R"(; DIRECT")", "proxied"},
      {"a list it cannot read", R"("result":"QUIC q.test:443")", "unsupported system proxy type"},
      {"not a string", R"("result":{"proxy":"DIRECT"})", "invalid system proxy response"},
      {"an error", R"("error":{"code":-32601,"message":"no proxies here"})",
       "system proxy resolution failed: host proxy/resolve (-32601): no proxies here"},
      {"silence", "", "system proxy resolution failed: "},
  };
  for (const Case& c : cases) {
    Result<http::Response> got = Error::New("unset");
    Task t = Spawn("request", [&] {
      got = http::Do(Context::Background(), http::NewRequest("GET", "http://who:pw@127.0.0.1:" +
                                                                          std::to_string(targetPort) +
                                                                          "/hello?token=t#top"));
    });
    json req = host.NextJSON();
    EXPECT_EQ(req["method"], "proxy/resolve") << c.name;
    // Neither the user information nor the query or fragment goes out.
    EXPECT_EQ(req["params"], json({{"url", origin + "/hello"}})) << c.name;
    if (!c.answer.empty()) host.Send("{\"jsonrpc\":\"2.0\",\"id\":" + req["id"].dump() + "," + c.answer + "}\n");
    t.Join();
    std::string seen = got.ok() ? got->body : got.error().Message();
    EXPECT_EQ(seen.substr(0, c.want.size()), c.want) << c.name << ": " << seen;
    if (c.answer.empty()) {
      EXPECT_TRUE(!got.ok() && got.error().Is(DeadlineExceeded())) << seen;
      json cancelled = host.NextJSON();
      EXPECT_EQ(cancelled["method"], "host/requestCancelled");
      EXPECT_EQ(cancelled["params"], json({{"id", req["id"]}, {"method", "proxy/resolve"}}));
    }
  }
  {
    std::lock_guard<std::mutex> g(mu);
    // Exactly one case went through the proxy. Its target is the absolute URL and keeps the query,
    // which the question to the host had left out, but not the user information or the fragment.
    EXPECT_EQ(proxied, std::vector<std::string>{origin + "/hello?token=t"});
  }
  // The host's kernel must be stopped before the next request, which runs on this thread and would
  // otherwise wait for an answer that nobody sends.
  host.Stop();
  // Once the host's kernel is gone nothing asks any more.
  auto plain = http::Do(Context::Background(), http::NewRequest("GET", origin + "/hello"));
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->body, "direct");
  for (const json& f : app.Drain(0)) EXPECT_NE(f.value("method", ""), "proxy/resolve") << f.dump();
  // Pooled connections are closed before the servers stop, and both servers stop before their
  // threads are joined, since each thread serves until its server is told to stop.
  http::CloseIdleConnections();
  target.stop();
  proxy.stop();
  targetThread.join();
  proxyThread.join();
}

TEST(HostRequests, DescribeDials) {
  struct Case {
    std::vector<Dial> dials;
    std::string want;
  };
  // Durations are in nanoseconds: 250000000 is listed as 250ms, while 199999999 is just under the
  // 200 ms limit and is only counted. A failed dial is listed by name whatever its duration, as x
  // with 0 shows.
  const Case cases[] = {
      {{}, "0 个"},
      {{{"a", 1000, false}, {"b", 5, false}, {"c", 199999999, false}}, "3 个：另 3 个均 <200ms"},
      {{{"x", 0, true}, {"y", 250000000, false}}, "2 个：x 失败，y 250ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeDials(c.dials), c.want);
}

}  // namespace
}  // namespace norvel::server

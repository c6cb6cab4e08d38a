// The MCP client core against a scripted in-process server.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"
#include "mcpclient/client.h"
#include "tools/sinks.h"
#include "mcpclient/transport.h"

namespace norvel::mcpclient {
namespace {

// A server scripted by one function per method; records every message.
class Scripted : public Transport {
 public:
  using Fn = std::function<Result<std::string>(const Context&, std::string_view params)>;

  // The script function is copied under the lock and run after the lock is released. A function
  // that blocks, such as one waiting on its context, therefore leaves count usable from another
  // thread, which the deferred test needs while it polls.
  Result<std::string> Call(const Context& ctx, std::string_view method, std::string_view params) override {
    Fn fn;
    {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back(std::string(method) + " " + std::string(params));
      auto it = script.find(std::string(method));
      if (it != script.end()) fn = it->second;
    }
    // The message is recorded before this check, so a call refused as closed still shows up in
    // calls.
    if (closed) return Error::New("closed");
    // A method without a script succeeds with an empty object. This is enough for the handshake,
    // so most tests script only the tool methods.
    if (!fn) return std::string("{}");
    return fn(ctx, params);
  }
  void Close() override {
    closed = true;
    // The flag is optional: a transport built without the fixture leaves it null.
    if (closedSeen) *closedSeen = true;
  }
  // Begins with a line feed, as Transport::Diagnostics requires, so it can be appended directly to
  // an error message. The handshake failure test looks for it there.
  std::string Diagnostics() override { return "\ndiag"; }
  void Notify(std::string_view method, std::string_view params) override {
    std::lock_guard<std::mutex> g(mu);
    // The leading "notify " keeps notifications apart from requests, so a count by method name
    // does not include them. Empty params add nothing, not even the separating space.
    calls.push_back("notify " + std::string(method) + (params.empty() ? "" : " " + std::string(params)));
  }

  // Counts messages by prefix, because each entry also holds the params: "tools/call" matches
  // "tools/call {...}" whatever the arguments are. rfind with position 0 tests only the start of
  // the entry.
  int count(std::string_view prefix) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  std::mutex mu;
  std::map<std::string, Fn> script;
  std::vector<std::string> calls;
  std::atomic<bool> closed{false};
  // Outlives the transport, which a failed start destroys.
  std::shared_ptr<std::atomic<bool>> closedSeen;
  // The callback that startWith hands to the transport factory. Invoking it stands for the server
  // announcing that its tool list changed.
  ChangeFunc change;
};

// The name is quoted as JSON, but the schema is pasted in as given, so a test controls its exact
// bytes, including white space.
std::string toolJSON(const std::string& name, const std::string& schema = "{\"type\":\"object\"}") {
  return "{\"name\":" + json::Quote(name) + ",\"description\":\"d\",\"inputSchema\":" + schema + "}";
}

// Builds one tools/list answer. An empty next leaves out nextCursor, which marks the last page:
// page({"a"}, "c1") asks the client to come back with cursor c1, page({"a"}) ends the listing.
std::string page(const std::vector<std::string>& names, const std::string& next = "") {
  std::string out = "{\"tools\":[";
  for (size_t i = 0; i < names.size(); i++) out += (i ? "," : "") + toolJSON(names[i]);
  out += "]";
  if (!next.empty()) out += ",\"nextCursor\":" + json::Quote(next);
  return out + "}";
}

// Starts a client on a Scripted transport and keeps a way to reach that transport. The client owns
// it, so server may be used only while the client lives; after a failed start, look at closed
// instead.
struct Fixture {
  Scripted* server = nullptr;
  std::shared_ptr<std::atomic<bool>> closed;
  Result<std::shared_ptr<Client>> start(std::function<void(Scripted&)> setup) {
    // A fresh flag for each start, so a second start on the same fixture does not see the close of
    // the first.
    closed = std::make_shared<std::atomic<bool>>(false);
    return startWith(Context::Background(), Seconds(5), [&](ChangeFunc change) -> Result<std::unique_ptr<Transport>> {
      auto t = std::make_unique<Scripted>();
      t->change = change;
      t->closedSeen = closed;
      setup(*t);
      // Set before the factory returns, and so before any message is sent. Script functions may
      // therefore use f.server when they run, but setup itself may not.
      server = t.get();
      return std::unique_ptr<Transport>(std::move(t));
    });
  }
};

TEST(ClientStart, HandshakeMessagesAndFirstCatalog) {
  Fixture f;
  auto c = f.start([](Scripted& s) { s.script["tools/list"] = [](auto&, auto) { return page({"a", "b"}); }; });
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The order matters as much as the text: the initialized notification goes out after the
  // initialize answer and before the first listing, whose params are an empty object because there
  // is no cursor yet.
  std::vector<std::string> want = {
      "initialize {\"protocolVersion\":\"2025-03-26\",\"capabilities\":{},\"clientInfo\":{\"name\":"
      "\"tolk-agent\",\"version\":\"0.1.0\"}}",
      "notify notifications/initialized", "tools/list {}"};
  EXPECT_EQ(f.server->calls, want);
  auto [tools, version] = (*c)->Catalog();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].Name, "a");
  EXPECT_EQ(version, 1u);
  EXPECT_FALSE((*c)->Deferred());
}

TEST(ClientStart, FailuresNameTheirPhase) {
  Fixture f;
  auto hs = f.start([](Scripted& s) {
    s.script["initialize"] = [](auto&, auto) -> Result<std::string> { return Error::New("boom"); };
  });
  ASSERT_FALSE(hs.ok());
  // The full message carries the cause and the transport's diagnostics, while StartupFailure gives
  // only the short phase text for the user.
  EXPECT_EQ(hs.error().Message(), "MCP 握手失败：boom\ndiag");
  EXPECT_EQ(StartupFailure(hs.error()), "MCP 握手失败");
  // Read through the shared flag, since the transport behind f.server is gone after the failed
  // start.
  EXPECT_TRUE(*f.closed);

  auto ls = f.start([](Scripted& s) {
    s.script["tools/list"] = [](auto&, auto) -> Result<std::string> { return Error::New("nope"); };
  });
  ASSERT_FALSE(ls.ok());
  // A listing failure carries the cause but, unlike a handshake failure, not the diagnostics text.
  EXPECT_EQ(ls.error().Message(), "拉取工具清单失败：nope");
  EXPECT_EQ(StartupFailure(ls.error()), "拉取 MCP 工具清单失败");

  // The background context has no deadline, so only the 50 ms limit passed to startWith can end
  // the blocked handshake. The summary then names the timeout, although the step that failed was
  // the handshake.
  auto slow = startWith(Context::Background(), Millis(50), [](ChangeFunc) -> Result<std::unique_ptr<Transport>> {
    auto t = std::make_unique<Scripted>();
    t->script["initialize"] = [](const Context& ctx, auto) -> Result<std::string> {
      ctx.Wait();
      return ctx.Err();
    };
    return std::unique_ptr<Transport>(std::move(t));
  });
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(StartupFailure(slow.error()), "MCP 启动超时");
}

TEST(ClientStart, TransportKinds) {
  StartOptions o;
  // White space counts as blank, so with an empty Kind this selects stdio rather than http. The
  // missing command is then reported before any handshake.
  o.URL = "   ";
  auto blank = Start(Context::Background(), o);  // stdio, with no command
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "MCP server 命令为空");
  EXPECT_EQ(StartupFailure(blank.error()), "无法连接 MCP 服务");
  // An explicit Kind is checked by itself: an unknown value is an error and does not fall back to
  // the choice made from the URL.
  o.Kind = "sse";
  auto sse = Start(Context::Background(), o);
  ASSERT_FALSE(sse.ok());
  EXPECT_EQ(sse.error().Message(), "不认识的 MCP 传输方式：sse");
  EXPECT_EQ(StartupFailure(sse.error()), "无法连接 MCP 服务");
}

TEST(ClientStart, StartupFailureSummaries) {
  auto status = std::make_shared<HTTPStatus>();
  status->code = 503;
  // Each cause is wrapped, to show that the summary looks through the chain of errors and not just
  // at the outermost text. An error with no known cause gets the general connection text.
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error::Wrap("x: ", DeadlineExceeded()), "MCP 启动超时"},
      {Error::Wrap("x: ", Canceled()), "MCP 启动已取消"},
      {Error::Wrap("x: ", Error::WithDetail("HTTP", status)), "HTTP 503"},
      {Error::New("other"), "无法连接 MCP 服务"},
  };
  for (const auto& c : cases) EXPECT_EQ(StartupFailure(c.err), c.want) << c.err.Message();
}

TEST(ClientListing, PagesAndLimits) {
  // Makes n consecutive names beginning at from. tools(5000, 5001) yields t5000 to t10000, which
  // after a first page of t0 to t4999 makes 10001 tools, one over the limit.
  auto tools = [](int from, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back("t" + std::to_string(from + i));
    return v;
  };
  struct Case {
    const char* name;
    // The call number starts at 0 for each case. The cases that page without end build new tool
    // names from it (x0, x1, ...), so the duplicate name check cannot stop them before the cursor
    // or page limit does.
    std::function<Result<std::string>(std::string_view params, int call)> list;
    std::string err;  // empty: success
    size_t count = 0;
  } cases[] = {
      {"cursor pages",
       [&](std::string_view p, int) {
         // Each page is served only for the cursor handed out before it: no cursor gives a and c1,
         // c1 gives b and c2, and anything else gives c with no cursor. The three pages add up to
         // 3 tools.
         if (p == "{}") return page({"a"}, "c1");
         if (p == "{\"cursor\":\"c1\"}") return page({"b"}, "c2");
         return page({"c"});
       },
       "", 3},
      {"cursor repeated", [&](std::string_view, int n) { return page({"x" + std::to_string(n)}, "same"); },
       "MCP cursor did not advance"},
      {"100 pages", [&](std::string_view, int n) { return page({"p" + std::to_string(n)}, "c" + std::to_string(n)); },
       "MCP catalog page limit exceeded"},
      {"empty name", [&](std::string_view, int) { return page({""}); }, "invalid or duplicate MCP tool name"},
      {"repeat across pages",
       [&](std::string_view p, int) { return p == "{}" ? page({"a"}, "c") : page({"a"}); },
       "invalid or duplicate MCP tool name"},
      {"10000 tools",
       [&](std::string_view p, int) { return p == "{}" ? page(tools(0, 5000), "c") : page(tools(5000, 5000)); },
       "", 10000},
      {"10001 tools",
       [&](std::string_view p, int) { return p == "{}" ? page(tools(0, 5000), "c") : page(tools(5000, 5001)); },
       "MCP catalog too large"},
  };
  for (auto& c : cases) {
    Fixture f;
    // Declared before cl because the script function held by the client's transport refers to it.
    int calls = 0;
    auto cl = f.start([&](Scripted& s) {
      s.script["tools/list"] = [&](auto&, std::string_view p) { return c.list(p, calls++); };
    });
    if (c.err.empty()) {
      ASSERT_TRUE(cl.ok()) << c.name << ": " << cl.error().Message();
      EXPECT_EQ((*cl)->Tools().size(), c.count) << c.name;
    } else {
      ASSERT_FALSE(cl.ok()) << c.name;
      EXPECT_EQ(cl.error().Message(), "拉取工具清单失败：" + c.err) << c.name;
    }
  }
}

// Follows the listing count and the version together: a refresh with nothing announced changes
// neither, a successful one raises both, and a failed one raises only the listing count.
TEST(ClientRefresh, OnlyAfterAnnouncedChanges) {
  Fixture f;
  std::atomic<int> listings{0};
  std::atomic<int> changesPerListing{0};
  auto c = f.start([&](Scripted& s) {
    s.script["tools/list"] = [&](auto&, auto) {
      int n = listings++;
      // Announcing a change while a listing is being answered makes that listing out of date at
      // once, so the client has to go round again.
      for (int i = 0; i < changesPerListing; i++) f.server->change();
      // Names the tool after the listing number, so v0 or v1 tells which listing a catalog came
      // from.
      return page({"v" + std::to_string(n)});
    };
  });
  ASSERT_TRUE(c.ok());
  Client& cl = **c;
  // Nothing announced: no listing.
  ASSERT_FALSE(cl.RefreshTools(Context::Background()));
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(cl.Version(), 1u);
  // Holds on to the first list, to check below that a refresh replaces the shared list instead of
  // editing it.
  auto listed = cl.Catalog().first;

  f.server->change();
  ASSERT_FALSE(cl.RefreshTools(Context::Background()));
  EXPECT_EQ(listings, 2);
  EXPECT_EQ(cl.Version(), 2u);
  EXPECT_EQ(cl.Tools()[0].Name, "v1");
  // Mounted sessions point into a list given out: it stays as it was.
  EXPECT_EQ((*listed)[0].Name, "v0");

  // A change during each of three listings fails, and the back-off keeps
  // the next refresh from contacting the server.
  f.server->change();
  changesPerListing = 1;
  Error e = cl.RefreshTools(Context::Background());
  EXPECT_EQ(e.Message(), "MCP tool list changed repeatedly during refresh");
  // Two listings came before, and the failed refresh used its three passes: 2 + 3 = 5. The version
  // stays at 2 because none of those passes was published.
  EXPECT_EQ(listings, 5);
  EXPECT_EQ(cl.Version(), 2u);
  // With the server quiet again a new listing would succeed and bring the count to 6, so a count
  // of 5 can only come from the back-off. The refresh held back this way reports no error.
  changesPerListing = 0;
  EXPECT_FALSE(cl.RefreshTools(Context::Background()));
  EXPECT_EQ(listings, 5);
}

TEST(ClientRefresh, ChangeDuringFirstListingIsPickedUpLater) {
  Fixture f;
  std::atomic<int> listings{0};
  auto c = f.start([&](Scripted& s) {
    s.script["tools/list"] = [&](auto&, auto) {
      // Only the first listing, made inside start, is overtaken by a change. Start still succeeds,
      // and the change stays pending until the next refresh, which lists a second time.
      if (listings++ == 0) f.server->change();
      return page({"a"});
    };
  });
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->RefreshTools(Context::Background()));
  EXPECT_EQ(listings, 2);
  EXPECT_EQ((*c)->Version(), 2u);  // raised even though the list is the same
}

TEST(ClientCall, ResultTexts) {
  struct Case {
    const char* name;
    std::string result;
    bool structured;
    std::string want;
    // Compared as a prefix, since the message for a malformed result goes on with the parser's own
    // detail. Empty means the call should succeed.
    std::string err;
  } cases[] = {
      {"two texts joined", R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", false,
       "ab", ""},
      {"error without text", R"({"content":[],"isError":true})", false, "", "工具执行失败"},
      {"error text", R"({"content":[{"type":"text","text":"bad"}],"isError":true})", false, "", "bad"},
      {"image dropped in plain mode", R"({"content":[{"type":"image","data":"x"},{"type":"text","text":"t"}]})",
       false, "t", ""},
      {"image kept whole", R"({"content":[{"type":"image","data":"x"}]})", true,
       R"({"content":[{"type":"image","data":"x"}]})", ""},
      {"structured null gives text", R"({"content":[{"type":"text","text":"t"}],"structuredContent":null})", true,
       "t", ""},
      {"structured kept whole", R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"a":1}})", true,
       R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"a":1}})", ""},
      {"malformed", R"({"content":"nope"})", false, "", "工具结果格式不对："},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string sent;
    auto cl = f.start([&](Scripted& s) {
      s.script["tools/list"] = [](auto&, auto) { return page({"t"}); };
      s.script["tools/call"] = [&](auto&, std::string_view p) -> Result<std::string> {
        sent = std::string(p);
        return c.result;
      };
    });
    ASSERT_TRUE(cl.ok());
    // The same kind of result can come back as joined text or as the whole JSON, depending only on
    // this mark in the context.
    Context ctx = c.structured ? tools::WithStructuredOutput(Context::Background()) : Context::Background();
    auto r = (*cl)->CallTool(ctx, "t", "");
    // Empty arguments go out as an empty object, so the server still receives an arguments member.
    EXPECT_EQ(sent, R"({"name":"t","arguments":{}})") << c.name;
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message().rfind(c.err, 0), 0u) << c.name << ": " << r.error().Message();
    }
  }
}

TEST(ClientCall, ExpectedDefinitionMustMatchByteForByte) {
  Fixture f;
  // Captured by reference in the listing script, so assigning to it later changes what the next
  // listing returns.
  std::string schema = "{\"type\":\"object\"}";
  auto c = f.start([&](Scripted& s) {
    s.script["tools/list"] = [&](auto&, auto) { return "{\"tools\":[" + toolJSON("t", schema) + "]}"; };
    s.script["tools/call"] = [](auto&, auto) { return std::string(R"({"content":[{"type":"text","text":"ok"}]})"); };
  });
  ASSERT_TRUE(c.ok());
  ToolDef def = (*c)->Tools()[0];
  auto ok = (*c)->CallToolExpected(Context::Background(), def, "{\"a\":1}");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "ok");
  // The server re-announces the tool with white space in its schema.
  schema = "{ \"type\": \"object\" }";
  // Without the announcement the refresh would contact nothing, and def would still match the
  // catalog already held.
  f.server->change();
  // The new schema means the same as JSON but differs in its bytes, and that is enough to refuse
  // the call.
  auto changed = (*c)->CallToolExpected(Context::Background(), def, "{}");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().Message(),
            "MCP tool definition changed; inspect the refreshed catalog and retry explicitly");
  // Only the first call reached the server. The changed definition was noticed before sending, so
  // a tool with possible side effects did not run.
  EXPECT_EQ(f.server->count("tools/call"), 1);
}

TEST(ClientDeferred, StartsOnFirstUseRetriesAndCloses) {
  ToolDef def;
  def.Name = "t";
  def.InputSchema = json::Raw("{\"type\":\"object\"}");
  def.Description = "d";
  // These counters are declared before d because the start function it keeps refers to them.
  std::atomic<int> starts{0};
  std::atomic<int> releases{0};
  std::atomic<bool> hang{false};
  Fixture f;
  std::shared_ptr<Client> d = NewDeferred({def}, [&](const Context& ctx) -> Result<std::pair<std::shared_ptr<Client>, std::function<void()>>> {
    // Only the first start fails, which lets the test show that a failure is returned to the
    // caller and not remembered: the next call tries again.
    if (starts++ == 0) return Error::New("first start fails");
    auto c = f.start([&](Scripted& s) {
      s.script["tools/list"] = [](auto&, auto) {
        // Must equal def in name, description and schema bytes, or CallToolExpected would refuse
        // the call after the start.
        return std::string("{\"tools\":[{\"name\":\"t\",\"description\":\"d\",\"inputSchema\":{\"type\":\"object\"}}]}");
      };
      s.script["tools/call"] = [&](const Context& cctx, auto) -> Result<std::string> {
        if (hang) {
          cctx.Wait();
          return cctx.Err();
        }
        return std::string(R"({"content":[{"type":"text","text":"hi"}]})");
      };
    });
    (void)ctx;
    if (!c.ok()) return c.error();
    return std::make_pair(*c, std::function<void()>([&] { releases++; }));
  });
  EXPECT_TRUE(d->Deferred());
  EXPECT_EQ(d->Version(), 1u);
  EXPECT_EQ(d->Tools().size(), 1u);
  EXPECT_EQ(starts, 0);  // the catalog answers without a start
  // Must not start the server either. If it did, it would use up the one failing start, and the
  // next call would succeed instead of failing.
  EXPECT_FALSE(d->RefreshTools(Context::Background()));

  auto first = d->CallToolExpected(Context::Background(), def, "{}");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "first start fails");
  auto second = d->CallToolExpected(Context::Background(), def, "{}");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*second, "hi");
  EXPECT_EQ(starts, 2);

  // A call in flight is cancelled by Close, and later calls are refused.
  hang = true;
  // Begins as a success, so the failure checked after the join must have been written by the task.
  // It is read only after Join.
  Result<std::string> inflight = std::string();
  Task t = Spawn("call", [&] { inflight = d->CallTool(Context::Background(), "t", "{}"); });
  while (f.server->count("tools/call") < 2) std::this_thread::yield();
  // The loop above waits for the second tools/call, the first being the one that answered "hi".
  // The call has thus reached the server before Close cancels it.
  d->Close();
  t.Join();
  ASSERT_FALSE(inflight.ok());
  EXPECT_TRUE(inflight.error().Is(Canceled()));
  EXPECT_EQ(releases, 1);
  auto after = d->CallTool(Context::Background(), "t", "{}");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "MCP session was closed");
  // Closing twice is allowed, and the started client is released just once.
  d->Close();
  EXPECT_EQ(releases, 1);
}

TEST(ClientDeferred, RefusesADefinitionTheServerChanged) {
  ToolDef def;
  def.Name = "t";
  // Only the description differs from what the server lists; name and schema are equal. The
  // comparison therefore covers more than the schema.
  def.Description = "old";
  def.InputSchema = json::Raw("{}");
  Fixture f;
  std::shared_ptr<Client> d = NewDeferred({def}, [&](const Context&) -> Result<std::pair<std::shared_ptr<Client>, std::function<void()>>> {
    auto c = f.start([](Scripted& s) {
      s.script["tools/list"] = [](auto&, auto) {
        return std::string("{\"tools\":[{\"name\":\"t\",\"description\":\"new\",\"inputSchema\":{}}]}");
      };
    });
    if (!c.ok()) return c.error();
    return std::make_pair(*c, std::function<void()>([] {}));
  });
  auto r = d->CallToolExpected(Context::Background(), def, "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "MCP tool definition changed; inspect the refreshed catalog and retry explicitly");
  // The owner now shows the server's catalog.
  EXPECT_EQ(d->Version(), 2u);
  // The refused call still started the server and took over its catalog, raising the version from
  // 1 to 2, so the caller can inspect the new definition before retrying.
  EXPECT_EQ(d->Tools()[0].Description, "new");
  EXPECT_EQ(f.server->count("tools/call"), 0);
}

// A message counts as a change notification only if it has the right method and no id, where a
// null id is treated as absent. With an id of 3 it is a request and is left for other handling.
TEST(ClientFraming, ChangeNotificationsAndAnswers) {
  int changes = 0;
  ChangeFunc count = [&] { changes++; };
  EXPECT_TRUE(toolsChanged(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", count));
  EXPECT_TRUE(toolsChanged(R"({"method":"notifications/tools/list_changed","id":null})", count));
  EXPECT_FALSE(toolsChanged(R"({"method":"notifications/tools/list_changed","id":3})", count));
  EXPECT_FALSE(toolsChanged(R"({"method":"notifications/progress"})", count));
  EXPECT_FALSE(toolsChanged("not json", count));
  // Just the two accepted messages ran the callback; the rejected ones, including the text that is
  // not JSON, left the count alone.
  EXPECT_EQ(changes, 2);

  rpcResponse r;
  r.Err = rpcError{-32000, "gone"};
  auto a = answerOf(r);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(), "gone（code -32000）");
  // Without an id the message is a notification, and empty params leave the member out. The
  // request below has both, with the params pasted in as given.
  EXPECT_EQ(encodeRequest(std::nullopt, "notifications/initialized", ""),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(encodeRequest(7, "tools/list", "{}"), R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{}})");
}

}  // namespace
}  // namespace norvel::mcpclient

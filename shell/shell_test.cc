/*
 * Runs the shell's parts against temporary directories, loopback servers and small shell scripts,
 * from context building and path lookup up to a whole shell process. FakeApp stands in for the
 * application handle and records what the kernel bridge and the commands do, while ServerTest
 * drives a real Server on its own thread through websocket and raw TCP clients. The bridge keeps
 * its handle in the process-wide APP and its kernel per process, so a test that starts the kernel
 * has to stop it before its handle is destroyed. Several tests also change environment variables,
 * resource limits or signal handling of the whole process, so they depend on running one after
 * another.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/sanitized.h"
#include "base/strings.h"
#include "bridge.h"
#include "commands.h"
#include "config.h"
#include "context.h"
#include "dialog.h"
#include "norvel/mobile.h"
#include "opener.h"
#include "paths.h"
#include "release_commands.h"
#include "server.h"
#include "shell_test_support.h"
#include "testing/paths.h"
#include "workspace_commands.h"
#include "workspace_file.h"

namespace norvel::shell {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using test::PageClient;
using test::TempDir;

// An application handle that records what is emitted.
class FakeApp : public AppHandle {
 public:
  // The downloads folder is a sibling of the data folder: data "/tmp/t/data" gives
  // "/tmp/t/Downloads". It is not created here, so tests can check what happens when it is
  // missing.
  explicit FakeApp(std::string data, std::string cache)
      : data_(data), cache_(cache), downloads_(std::filesystem::path(data).parent_path() / "Downloads") {}
  // Stores each emission as "label|event|payload" and wakes WaitEvents. Frames can come from
  // another thread than the test's, hence the lock.
  bool Emit(std::string_view label, std::string_view event, std::string payload) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(std::string(label) + "|" + std::string(event) + "|" + payload);
    cv.notify_all();
    return true;
  }
  Result<std::string> DataDir() const override { return data_; }
  Result<std::string> CacheDir() const override { return cache_; }
  Result<std::string> DownloadDir() const override { return downloads_; }
  // Records the address and reports success without opening anything. opened and dialogs are
  // written without mu, so tests look at them after the command has answered.
  Error OpenURL(std::string_view url) override {
    opened.push_back(std::string(url));
    return Error();
  }
  Result<std::optional<std::string>> SaveDialog(std::string_view suggested) override {
    dialogs.push_back(std::string(suggested));
    return dialogAnswer;
  }
  // Waits until at least n events were recorded since construction, for at most ten seconds; false
  // means the time ran out. Events are never removed here, so a second wait has to count the
  // earlier ones too.
  bool WaitEvents(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return events.size() >= n; });
  }

  // Guards events, and has to be held to read them while a kernel may still be emitting.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<std::string> opened;
  std::vector<std::string> dialogs;
  // What the save dialog answers: a destination, none (cancelled) or an error.
  Result<std::optional<std::string>> dialogAnswer = std::optional<std::string>();

 private:
  // Returned as given: relative or uncreatable paths pass through, which the failure tests use.
  std::string data_, cache_, downloads_;
};

TEST(Context, BuiltOnAThreadWithAnEightMebibyteStack) {
  // The builder is a plain function pointer and cannot capture, so it reports what it saw through
  // statics.
  static size_t seenStack = 0;
  static pthread_t seenThread;
  // The unary plus turns the lambda into a function pointer, the form BuildContextOnThread
  // receives in this test.
  auto builder = +[](const AssetDescriptor& a, const Origins& o) {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, not the defaults, so the size is the one this
    // thread was really created with.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seenStack);
    pthread_attr_destroy(&attr);
    seenThread = pthread_self();
    return BuildContext(a, o);
  };
  GeneratedContext c;
  Origins o{"ws://127.0.0.1:1", "https://feed.example/downloads/latest.json"};
  ASSERT_EQ(BuildContextOnThread(EmbeddedAssets(), o, builder, kContextStack, &c),
            ContextOutcome::Built);
  // The statics can be read without a lock because the built context is already back, so the
  // builder has finished. The expected size is 8 * 1024 * 1024 = 8388608 bytes.
  EXPECT_EQ(seenStack, 8u * 1024 * 1024);
  EXPECT_FALSE(pthread_equal(seenThread, pthread_self()));
  EXPECT_EQ(c.identifier, "com.norvel.mobile");
  EXPECT_EQ(c.version, "3.15.18");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.page, "index.html");
  EXPECT_EQ(c.window.width, 800);
  EXPECT_EQ(c.window.height, 600);
  EXPECT_EQ(c.devicePermissions.size(), 14u);
  EXPECT_EQ(c.grants.size(), 12u);
}

TEST(Context, FailuresEndTheProcess) {
  auto throwing = +[](const AssetDescriptor&, const Origins&) -> GeneratedContext {
    throw std::runtime_error("boom");
  };
  // BuildContextOnThread reports failure through its return value, whereas GenerateContext ends
  // the process for the same builder.
  GeneratedContext c;
  EXPECT_EQ(BuildContextOnThread(EmbeddedAssets(), {}, throwing, kContextStack, &c),
            ContextOutcome::BuilderFailed);
  // The statement runs in a child process, so exit code 101 ends the child alone, and the text is
  // matched against the child's standard error.
  EXPECT_EXIT(GenerateContext(EmbeddedAssets(), {}, throwing), testing::ExitedWithCode(101),
              "generated context panicked");
  // No system gives a thread an address space this large.
  size_t huge = size_t(1) << 62;
  EXPECT_EQ(BuildContextOnThread(EmbeddedAssets(), {}, BuildContext, huge, &c),
            ContextOutcome::ThreadRefused);
  // The message names 8MiB whatever size was asked for: here the request is 2^62 bytes.
  EXPECT_DEATH(GenerateContext(EmbeddedAssets(), {}, BuildContext, huge),
               "unable to create thread with 8MiB stack");
}

TEST(Config, PolicyAndGrants) {
  // Hashes carry their own single quotes and are copied into script-src as they stand, in the
  // order given, after the fixed sources.
  const std::string_view scripts[] = {"'sha256-AAA='", "'sha256-BBB='"};
  AssetDescriptor d{{}, scripts, {}};
  EXPECT_EQ(
      ContentSecurityPolicy({"ws://127.0.0.1:9", "https://f.example/downloads/latest.json"}, d),
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='; "
      "media-src 'self' data:; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
      "connect-src 'self' ipc: ws://127.0.0.1:9 https://f.example/downloads/latest.json; "
      "frame-src https: http:; img-src 'self' blob: data: https: http:");
  // Allowed plugin calls are whole names with exact case. The list below refuses a neighbour
  // command of an allowed plugin, such as opener's open_path, and also "plugin:Event|listen",
  // which differs from an allowed name by one capital.
  for (const char* ok :
       {"plugin:app|register_listener", "plugin:app|remove_listener",
        "plugin:device-permissions|ackshare", "plugin:device-permissions|speak",
        "plugin:event|listen", "plugin:event|unlisten", "plugin:opener|open_url"}) {
    EXPECT_TRUE(PluginCallAllowed(ok)) << ok;
  }
  for (const char* no :
       {"plugin:dialog|message", "plugin:fs|read_file", "plugin:opener|open_path",
        "plugin:window|close", "plugin:event|emit", "kernel_start", "plugin:Event|listen"}) {
    EXPECT_FALSE(PluginCallAllowed(no)) << no;
  }
  for (const char* ok : {"https://example.com/", "http://a.b/c?d"}) EXPECT_TRUE(OpenURLInScope(ok));
  for (const char* no : {"mailto:x@y", "tel:1", "file:///etc/passwd", "HTTPS://x", "javascript:1",
                         " https://x", "ftp://x"}) {
    EXPECT_FALSE(OpenURLInScope(no)) << no;
  }
  // Pins both ends of the table: an allow entry comes first and a deny entry last, and the allow
  // flag has to agree with the name.
  auto perms = DevicePermissions();
  EXPECT_EQ(perms.front().name, "allow-ackshare");
  EXPECT_EQ(perms.back().name, "deny-speak");
  EXPECT_FALSE(perms.back().allow);
}

TEST(Paths, FollowXDGUnlessGiven) {
  // With absolute XDG directories set, the application identifier is appended to each of them.
  setenv("XDG_DATA_HOME", "/x/data", 1);
  setenv("XDG_CACHE_HOME", "/x/cache", 1);
  PathService p;
  EXPECT_EQ(*p.DataDir(), "/x/data/com.norvel.mobile");
  EXPECT_EQ(*p.CacheDir(), "/x/cache/com.norvel.mobile");
  unsetenv("XDG_DATA_HOME");
  // A relative XDG value counts as unset, so the cache path falls back to .cache under HOME, just
  // as the data path does for its missing variable.
  setenv("XDG_CACHE_HOME", "relative", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*p.DataDir(), "/home/u/.local/share/com.norvel.mobile");
  EXPECT_EQ(*p.CacheDir(), "/home/u/.cache/com.norvel.mobile");
  // A given directory replaces the whole path: no identifier is appended. Repeated slashes
  // collapse while the trailing one stays, so "/given//data/" becomes "/given/data/".
  p.dataOverride = "/given//data/";
  EXPECT_EQ(*p.DataDir(), "/given/data/");
  // With neither HOME nor the XDG variable there is nothing to build the path from, and the lookup
  // answers an error instead of a relative path.
  unsetenv("HOME");
  unsetenv("XDG_CACHE_HOME");
  EXPECT_FALSE(p.CacheDir().ok());
}

// The application handle and the kernel are the process's: each test starts
// without either, and leaves neither behind for the next (a handle would
// point at its destroyed app).
class Bridge : public ::testing::Test {
 protected:
  // Runs before the test as well, so state left by a test outside this fixture cannot leak in.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    // The kernel stops first and the handle is cleared after it. By TearDown the FakeApp of the
    // test body is already gone, so a test here that starts a kernel calls MobileStop itself while
    // its app still exists.
    MobileStop();
    APP.store(nullptr);
  }
};

TEST_F(Bridge, ResultsAndCStrings) {
  // A null pointer is the bridge's way of saying success; a string is the text of a failure.
  EXPECT_TRUE(result(nullptr).ok());
  // Six bytes: a, b, 0xff, c, d and the terminator. The test hands the block to result and does
  // not touch it again.
  char* text = static_cast<char*>(std::malloc(6));
  // The literal is split because "\xffcd" would be read as one long hex escape.
  std::memcpy(text,
              "ab\xff"
              "cd",
              6);
  // The byte 0xff is not valid UTF-8 and comes out as the replacement character, the three bytes
  // EF BF BD.
  EXPECT_EQ(result(text).Message(),
            "ab\xEF\xBF\xBD"
            "cd");
  // The explicit length keeps the view from ending at the NUL. The bytes are {, quote, a, quote,
  // NUL, }, so the zero-based position is 4.
  EXPECT_EQ(CheckNoNul(std::string_view("{\"a\"\0}", 6)).Message(),
            "nul byte found in provided data at position: 4");
  EXPECT_TRUE(CheckNoNul("{}").ok());
}

TEST_F(Bridge, SendBeforeStartAndNulBytes) {
  EXPECT_EQ(kernel_send("{}").Message(), "kernel unavailable");
  // The NUL check comes before the kernel is looked for: no kernel runs here, yet the answer names
  // the byte at position 5 instead of "kernel unavailable".
  EXPECT_EQ(kernel_send(std::string_view("12345\0{}", 8)).Message(),
            "nul byte found in provided data at position: 5");
  // Failed sends do not install a handle.
  EXPECT_EQ(APP.load(), nullptr);
}

TEST_F(Bridge, FramesAreDroppedWithoutAHandle) {
  TempDir dir;
  FakeApp app(dir / "data", dir / "cache");
  std::string frame = "{\"jsonrpc\":\"2.0\"}\n";
  // APP is still null after SetUp, so receive has nowhere to deliver the frame. The app above is
  // deliberately not registered and has to stay without events.
  receive(frame.data());
  EXPECT_TRUE(app.events.empty());
}

TEST_F(Bridge, StartTwiceStartsOneKernel) {
  TempDir dir;
  FakeApp app(dir / "data", dir / "cache");
  auto first = kernel_start(&app);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The answer is the workspace directory, data/workspace, which the start creates along with its
  // parents.
  EXPECT_EQ(*first, dir / "data/workspace");
  EXPECT_TRUE(fs::is_directory(dir / "data/workspace"));
  EXPECT_EQ(APP.load(), &app);
  FakeApp other(dir / "other", dir / "cache2");
  // A second start succeeds and does not replace anything: frames keep going to the first app,
  // which therefore has to outlive the kernel.
  auto second = kernel_start(&other);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(APP.load(), &app);  // the first handle stays

  ASSERT_TRUE(kernel_send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})").ok());
  // The answer to the frame arrives asynchronously through Emit, so the test has to wait for it.
  ASSERT_TRUE(app.WaitEvents(1));
  {
    std::lock_guard<std::mutex> g(app.mu);
    ASSERT_EQ(app.events.size(), 1u);
    const std::string prefix = "main|kernel-frame|";
    // rfind with position 0 looks at the start of the string alone, which makes this a starts-with
    // check.
    ASSERT_EQ(app.events[0].rfind(prefix, 0), 0u);
    std::string payload = app.events[0].substr(prefix.size());
    // The kernel's frames end with a newline and the bridge passes it on untouched.
    EXPECT_EQ(payload.back(), '\n');
    auto doc = json::Document::Parse(payload);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->Root().Find("result").Find("dataHome").GetString(), dir / "data/private");
  }
  // A frame has to be exactly one JSON value. "[1] [2]" holds two and is refused like text that is
  // not JSON at all.
  EXPECT_EQ(kernel_send("[1] [2]").Message().empty(), false);
  EXPECT_EQ(kernel_send("not json").Message().empty(), false);
  // Stops the kernel while app still exists, and sends fail as before the start again.
  MobileStop();
  EXPECT_EQ(kernel_send("{}").Message(), "kernel unavailable");
}

TEST_F(Bridge, UncreatableWorkspaceLeavesTheHandleEmpty) {
  TempDir dir;
  // A regular file stands where a directory is needed, so creating "file/data/workspace" fails
  // with the system's "Not a directory".
  std::ofstream(dir / "file") << "x";
  FakeApp app(dir / "file/data", dir / "cache");
  auto r = kernel_start(&app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Not a directory");
  // The handle is installed after the workspace exists, so a failure at that step leaves APP
  // empty.
  EXPECT_EQ(APP.load(), nullptr);

  // With a relative data directory the workspace can be created and the kernel itself refuses. The
  // handle is set by then and stays set, in contrast to the case above.
  FakeApp relative("data", "cache");
  auto refused = kernel_start(&relative);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(APP.load(), &relative);  // set before the kernel refused
  // The relative path was created under the current directory, where TempDir does not clean up.
  fs::remove_all("data");
}

// A loopback download site and code-hosting service for the release commands.
class Releases {
 public:
  // A site without a published release answers 404 to everything.
  explicit Releases(bool published = true) {
    // One request per connection, so that no idle keep-alive connection holds a server thread when
    // the destructor stops the server.
    srv_.set_keep_alive_max_count(1);
    // Has to be registered before the catch-all below, because httplib takes the first handler
    // that matches.
    srv_.Get("/downloads/latest.json", [this, published](const httplib::Request&,
                                                          httplib::Response& res) {
      hits++;
      if (!published) {
        res.status = 404;
        return;
      }
      res.set_content(R"({"tag_name":"v3.16.2"})", "application/json");
    });
    // Answers 404 to every other download path but still counts the request, so tests can tell
    // whether the site was asked.
    srv_.Get(R"(/downloads/.*)", [this](const httplib::Request&, httplib::Response& res) {
      hits++;
      res.status = 404;
    });
    // Binding happens before the thread starts, so port_ is known when base() is first used. Port
    // numbers differ between runs, which lets several sites follow each other.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
    // The release commands find the site through these variables. They are set once the server is
    // running and hold for the whole process until the destructor removes them, so two Releases at
    // a time would overwrite each other's address.
    setenv("NORVEL_RELEASE_SITE", base().c_str(), 1);
    setenv("NORVEL_RELEASE_PROJECT", (base() + "/o/r").c_str(), 1);
  }
  ~Releases() {
    // Makes listen_after_bind return; without it the join below would wait forever.
    srv_.stop();
    thread_.join();
    unsetenv("NORVEL_RELEASE_SITE");
    unsetenv("NORVEL_RELEASE_PROJECT");
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts the requests under /downloads/, including those answered 404. Atomic because the
  // server's threads increment it while the test reads it.
  std::atomic<int> hits{0};

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Runs a command through the table and waits for its answer.
Result<std::string> call(const CommandTable& t, const std::string& name, const std::string& args,
                         AppHandle* app, bool* handled = nullptr) {
  // Lives for this one call, so work started by a command cannot reach into the next.
  Runtime rt;
  std::promise<Result<std::string>> p;
  // The callback refers to the local promise, which is why this function does not return on the
  // handled path before the answer has come.
  bool h =
      t.Invoke(name, args, app, &rt, [&](Result<std::string> r) { p.set_value(std::move(r)); });
  if (handled) *handled = h;
  // An unknown command does not answer through the callback, so waiting on the future here would
  // block forever.
  if (!h) return Error::New("not handled");
  auto r = p.get_future().get();
  // Waits out the runtime's work after the answer, since the callback may still be returning from
  // the promise when the future becomes ready.
  rt.Wait();
  return r;
}

TEST(Commands, NamesAndArguments) {
  TempDir dir;
  FakeApp app(dir / "data", dir / "cache");
  CommandTable t = CommandTable::Shell();
  // Starts as true so that the check below proves Invoke reported false. Command names are matched
  // with exact case.
  bool handled = true;
  (void)call(t, "Kernel_Start", "{}", &app, &handled);
  EXPECT_FALSE(handled);
  (void)call(t, "Import_File", "{}", &app, &handled);
  EXPECT_FALSE(handled);

  // A missing argument is reported with both the key and the command, so the page can see which
  // call was wrong.
  auto missing = call(t, "kernel_send", "{}", &app);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("`frame`"), std::string::npos);
  EXPECT_NE(missing.error().Message().find("`kernel_send`"), std::string::npos);
  // The string "true" is not accepted as a boolean. The arguments are checked before the command
  // acts, so no page is opened.
  auto typed = call(t, "open_release_page", R"({"tag":"v1.0.0","backup":"true"})", &app);
  ASSERT_FALSE(typed.ok());
  EXPECT_NE(typed.error().Message().find("`backup`"), std::string::npos);
  EXPECT_TRUE(app.opened.empty());

  // The arguments are fine here, so the call reaches the bridge and the kernel's own failure comes
  // back unchanged.
  auto sent = call(t, "kernel_send", R"({"frame":"{}"})", &app);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Message(), "kernel unavailable");

  // kernel_start reads no keys: any arguments answer as none.
  auto started = call(t, "kernel_start", R"([1,2])", &app);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  // Answers are JSON text, so the path comes back as a quoted string and not as the bare path.
  EXPECT_EQ(*started, json::Quote(dir / "data/workspace"));
  auto again = call(t, "kernel_start", R"({"x":1})", &app);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *started);
  // The frame is JSON inside a JSON string: the table undoes one level of escaping before the
  // bridge sees it. A command without a value answers "null".
  auto ok = call(t, "kernel_send", R"({"frame":"{\"jsonrpc\":\"2.0\",\"method\":\"x\"}"})", &app);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, "null");
  // The kernel emits through app, which is a local of this test, so it has to stop first.
  MobileStop();
}

TEST(ReleaseCommands, LookupsThroughTheKernel) {
  Releases site;
  TempDir dir;
  FakeApp app(dir / "data", dir / "cache");
  CommandTable t = CommandTable::Shell();

  auto tag = call(t, "latest_release_tag", "{}", &app);
  ASSERT_TRUE(tag.ok()) << tag.error().Message();
  // The quotes belong to the answer, because the tag is returned as JSON text.
  EXPECT_EQ(*tag, "\"v3.16.2\"");

  // A tag has to start with "v". The bare version is refused before anything is opened.
  auto bad = call(t, "open_release_page", R"({"tag":"3.15.18","backup":false})", &app);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "无效发布版本");
  auto nul = call(t, "open_release_page", R"({"tag":"v1.0.0\u0000","backup":false})", &app);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().Message(), "nul byte found in provided data at position: 6");
  EXPECT_TRUE(app.opened.empty());

  // Remembers the count so that the next two calls can be told apart by whether they ask the
  // download site.
  int before = site.hits;
  auto backup = call(t, "open_release_page", R"({"tag":"v3.16.2","backup":true})", &app);
  ASSERT_TRUE(backup.ok()) << backup.error().Message();
  EXPECT_EQ(*backup, "null");
  EXPECT_EQ(site.hits, before);  // the download site was not asked
  ASSERT_EQ(app.opened.size(), 1u);
  // The backup address is built from the project address and the tag alone, which is why it needs
  // no request to the download site.
  EXPECT_EQ(app.opened[0],
            site.base() + "/o/r/releases/download/v3.16.2/Norvel-ios-arm64-unsigned.ipa");

  // Without backup the download site is asked exactly once, and then a page is opened.
  auto viaSite = call(t, "open_release_page", R"({"tag":"v3.16.2","backup":false})", &app);
  ASSERT_TRUE(viaSite.ok());
  EXPECT_EQ(site.hits, before + 1);
  EXPECT_EQ(app.opened.size(), 2u);
}

TEST(ReleaseCommands, FailuresAreTheKernelsAndRepeat) {
  // Nothing published: the kernel's own text, unchanged, every time.
  {
    // The inner scope ends this site and removes its variables before the next part sets its own.
    Releases site(/*published=*/false);
    // Asks twice, because the same failure has to repeat word for word and not change after the
    // first attempt.
    for (int i = 0; i < 2; i++) {
      auto r = lookup_release_tag();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "无法从官方下载站或代码托管平台获取稳定版本");
    }
  }
  // Nobody listening: the transport's failure comes through; it holds the
  // time the connect took, so only the rest must repeat.
  setenv("NORVEL_RELEASE_SITE", "http://127.0.0.1:1", 1);
  setenv("NORVEL_RELEASE_PROJECT", "http://127.0.0.1:1/o/r", 1);
  // Removes the digits so that two messages differing in a measured time compare equal: "after 12
  // ms" and "after 7 ms" both become "after  ms".
  auto withoutDigits = [](std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }),
            s.end());
    return s;
  };
  auto first = lookup_release_tag();
  auto second = lookup_release_tag();
  // Both lookups are done. The variables go before the assertions, because a failed ASSERT returns
  // at once and would leave them set for later tests.
  unsetenv("NORVEL_RELEASE_SITE");
  unsetenv("NORVEL_RELEASE_PROJECT");
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_FALSE(first.error().Message().empty());
  EXPECT_EQ(withoutDigits(first.error().Message()), withoutDigits(second.error().Message()));
}

TEST(Opener, TheOpenedProgramGetsNoneOfTheShellsDescriptors) {
  TempDir dir;
  const std::string script = dir / "opener.sh", out = dir / "out";
  {
    // The inner scope closes the file before it is run: Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream f(script);
    // The script looks for descriptor 77 in its own process through /proc and writes the verdict
    // to the path it was given.
    f << "#!/bin/sh\nif [ -e /proc/$$/fd/77 ]; then echo kept > \"$1\"; else echo closed > \"$1\"; fi\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  int fd = ::open("/dev/null", O_RDONLY);  // inheritable, like a socket without close-on-exec
  ASSERT_GE(fd, 0);
  // A fixed, high number gives the script something definite to look for. dup2 leaves the copy
  // inheritable, so it would be passed on unless the opener closes it.
  ASSERT_EQ(::dup2(fd, 77), 77);
  ::close(fd);
  setenv("NORVEL_URL_OPENER", script.c_str(), 1);
  // The output path takes the place of the address, so the script receives it as its first
  // argument.
  Error e = OpenWithSystem(out);
  unsetenv("NORVEL_URL_OPENER");
  ::close(77);
  ASSERT_FALSE(e) << e.Message();
  std::ifstream in(out);
  std::string got;
  in >> got;
  EXPECT_EQ(got, "closed");
}

// Workspace commands. The workspace is data/workspace of the fake app.
class Workspace : public testing::Test {
 protected:
  // Creates the workspace up front, because these tests call the commands directly without
  // starting a kernel.
  Workspace() : app(dir / "data", dir / "cache") { fs::create_directories(ws()); }
  std::string ws() const { return dir / "data/workspace"; }
  // Writes a file relative to the workspace and creates its parent folders. An existing file is
  // replaced.
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(ws() + "/" + rel).parent_path());
    std::ofstream(ws() + "/" + rel, std::ios::binary) << bytes;
  }
  // Names directly inside the workspace, folders included. They are sorted because directory
  // iteration has no fixed order.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ws())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Declared before app, which is built from it; members are initialised in this order and
  // destroyed in reverse.
  TempDir dir;
  FakeApp app;
};

TEST_F(Workspace, MediaTypesByExtension) {
  // The type follows from the text after the last dot, ignoring case. "a.png.txt" is therefore a
  // txt and has no type, and neither has "png", which is a name without a dot. nullptr marks a
  // name without a type.
  struct {
    const char* name;
    const char* type;
  } cases[] = {{"a.png", "image/png"},   {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"},
               {"x/y.WebP", "image/webp"}, {"a.mp3", "audio/mpeg"}, {"a.Wav", "audio/wav"},
               {"a.ogg", nullptr},         {"png", nullptr},        {"a.", nullptr},
               {"a.png.txt", nullptr}};
  for (const auto& c : cases) {
    auto t = workspace_file::media_type(c.name);
    if (c.type == nullptr) {
      EXPECT_FALSE(t) << c.name;
    } else {
      ASSERT_TRUE(t) << c.name;
      EXPECT_EQ(*t, c.type) << c.name;
    }
  }
}

TEST_F(Workspace, OpenStaysInsideTheWorkspace) {
  put("generated/x.png", "img");
  put("top.png", "top");
  // A folder with a media name, so that the refusal cannot come from the extension.
  fs::create_directories(ws() + "/pics.png");
  // One link as the last component and one as a folder on the way. Both lead to places inside the
  // workspace and are still refused: links are not followed at all, wherever they point.
  fs::create_symlink(ws() + "/top.png", ws() + "/generated/link.png");
  fs::create_symlink(ws() + "/generated", ws() + "/gen");
  std::ofstream(dir / "outside.png") << "secret";
  // The path is judged one component at a time while it is walked. "missing/../x.png" fails
  // because missing does not exist, before the ".." is reached, and "generated/x.png/" fails on
  // using a file as a folder. "generated/" gets past the folder and is then refused for its empty
  // last part. Backslash, colon, a leading dot and control characters are refused, including
  // U+0085, written as the bytes C2 85.
  struct {
    const char* name;
    const char* error;  // nullptr: opens; "" any system text
  } cases[] = {
      {"generated/x.png", nullptr},
      {"top.png", nullptr},
      {"../outside.png", "Invalid workspace path"},
      {"/etc/x.png", "Invalid workspace path"},
      {"C:x.png", "Invalid workspace path"},
      {"a\\b.png", "Invalid workspace path"},
      {"generated/.hidden.png", "Invalid workspace path"},
      {"generated//x.png", "Invalid workspace path"},
      {"generated/", "Invalid workspace path"},
      {"generated/x.png/", "Not a directory"},
      {"", "Invalid workspace path"},
      {"generated/./x.png", "Invalid workspace path"},
      {"generated/\x7f.png", "Invalid workspace path"},
      {"generated/\xc2\x85.png", "Invalid workspace path"},
      {"missing/../x.png", "No such file or directory"},
      {"pics.png", "Expected a workspace file"},
      {"generated", "Expected a workspace file"},
      {"generated/link.png", ""},
      {"gen/x.png", ""},
  };
  for (const auto& c : cases) {
    auto r = workspace_file::open(ws(), c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    if (*c.error != '\0') {
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    } else {
      // The text for a link comes from the system, so the check merely excludes the two texts of
      // the workspace code itself.
      EXPECT_NE(r.error().Message(), "Invalid workspace path") << c.name;
      EXPECT_NE(r.error().Message(), "Expected a workspace file") << c.name;
    }
  }
  // Nine bytes: "top.png", a NUL and an x. Cut at the NUL, the name would be the existing top.png
  // and would open, so the whole view has to be checked.
  auto nul = workspace_file::open(ws(), std::string_view("top.png\0x", 9));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().Message(), "Invalid workspace path");
}

TEST_F(Workspace, StrictBase64) {
  // Padding is required and whitespace or the URL alphabet is not accepted. One leftover
  // character, as in "Q" or "QUJDR", cannot hold a byte and is a length error; two or three
  // without "=" are a padding error. "QR==" fails on unused bits: Q and R are 010000 and 010001,
  // the first eight bits give 'A', and the remaining 0001 would have to be zero, as they are in
  // "QQ==". Offsets are zero-based.
  struct {
    const char* text;
    const char* decoded;  // nullptr: fails with error
    const char* error;
  } cases[] = {
      {"", "", nullptr},
      {"QQ==", "A", nullptr},
      {"QUI=", "AB", nullptr},
      {"QUJD", "ABC", nullptr},
      {"QQ", nullptr, "invalid Base64 padding"},
      {"QUI", nullptr, "invalid Base64 padding"},
      {"Q", nullptr, "invalid Base64 length"},
      {"QUJDR", nullptr, "invalid Base64 length"},
      {"QQ=A", nullptr, "invalid Base64 padding"},
      {"QUJD=", nullptr, "invalid Base64 padding"},
      {"Q===", nullptr, "invalid Base64 length"},
      {"QR==", nullptr, "invalid last Base64 character 'R' at offset 1"},
      {"QUJ*", nullptr, "invalid Base64 character '*' at offset 3"},
      {"QU\nJD", nullptr, "invalid Base64 character byte 0x0a at offset 2"},
      {"QU-_", nullptr, "invalid Base64 character '-' at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = base64::StrictStdDecode(c.text);
    if (c.decoded != nullptr) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.decoded) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
    }
  }
}

TEST_F(Workspace, ImportFileChecksNamesAndSizesAndNeverReplaces) {
  // An import takes a bare file name: no separators, no leading dot, not empty. "..txt" is refused
  // for its leading dot.
  for (const char* bad : {"a/b.txt", "..txt", ".env", "", "a\\b.txt"}) {
    auto r = import_file(app, bad, "QQ==");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "Invalid file name or size") << bad;
  }
  // Made of valid Base64 characters, so it is the length of the text that is refused, with the
  // same message as a bad name.
  auto over = import_file(app, "big.bin", std::string(kImportEncodedLimit + 4, 'A'));
  EXPECT_EQ(over.error().Message(), "Invalid file name or size");
  auto unpadded = import_file(app, "a.txt", "QQ");
  EXPECT_EQ(unpadded.error().Message(), "invalid Base64 padding");
  // None of the refused imports may leave a file behind, not even a partial one.
  EXPECT_TRUE(entries().empty());

  // With photo.png and "photo (2).png" taken, the next import of photo.png becomes "photo
  // (3).png". The number goes before the extension, or at the end when there is none, as with
  // "notes (2)".
  put("photo.png", "1");
  put("photo (2).png", "2");
  auto third = import_file(app, "photo.png", base64::StdEncode("three"));
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_EQ(*third, "photo (3).png");
  auto notes = import_file(app, "notes", base64::StdEncode("n"));
  auto notes2 = import_file(app, "notes", base64::StdEncode("n2"));
  EXPECT_EQ(*notes, "notes");
  EXPECT_EQ(*notes2, "notes (2)");
  // Importing is more lenient than reading: a colon and a control byte are accepted here although
  // the workspace path check refuses them later.
  auto odd = import_file(app, "a:b\x01.txt", base64::StdEncode("x"));
  ASSERT_TRUE(odd.ok());
  std::ifstream in(ws() + "/photo (3).png");
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "three");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a:b\x01.txt", "notes", "notes (2)", "photo (2).png",
                                                 "photo (3).png", "photo.png"}));
  // The stored odd name is listed but cannot be read back.
  auto listed = workspace_files(app);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->front(), "a:b\x01.txt");
  // The media type is checked before the path, so the .txt ending decides the message. export_file
  // has no such check and reports the path.
  EXPECT_EQ(generated_media(app, "a:b\x01.txt").error().Message(), "Unsupported media");
  EXPECT_EQ(export_file(app, "a:b\x01.txt").error().Message(), "Invalid workspace path");
  // The export failed before the point where the user would be asked.
  EXPECT_TRUE(app.dialogs.empty());
}

TEST_F(Workspace, ImportFileSizeLimitIsInclusive) {
  // The limit counts decoded bytes, and a file of exactly that size is stored.
  std::string exact = base64::StdEncode(std::string(kImportFileLimit, 'x'));
  ASSERT_LE(exact.size(), kImportEncodedLimit);
  auto ok = import_file(app, "exact.bin", exact);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(fs::file_size(ws() + "/exact.bin"), kImportFileLimit);
  // One byte more still fits the Base64 length limit and is refused after
  // decoding.
  std::string more = base64::StdEncode(std::string(kImportFileLimit + 1, 'x'));
  // The length of the text cannot separate the two sizes. 25 MiB are 26214400 bytes, one more than
  // a multiple of three, so both that size and one byte more encode to 8738134 groups of four,
  // 34952536 characters, and differ in padding.
  ASSERT_LE(more.size(), kImportEncodedLimit);
  EXPECT_EQ(import_file(app, "more.bin", more).error().Message(), "File exceeds 25 MiB");
  // The refused file left nothing in the workspace.
  EXPECT_EQ(entries(), std::vector<std::string>{"exact.bin"});
}

TEST_F(Workspace, ImportFileTakesTheNextNameWhenRacing) {
  constexpr int kCalls = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element and the vector does not
  // grow, so no lock is needed.
  std::vector<std::string> names(kCalls);
  for (int i = 0; i < kCalls; i++) {
    // All calls ask for the same name at once. Choosing a free name and creating the file has to
    // be one step, or two calls would end up with the same one.
    threads.emplace_back([&, i] { names[i] = *import_file(app, "same.txt", base64::StdEncode("x")); });
  }
  for (auto& t : threads) t.join();
  std::sort(names.begin(), names.end());
  // On a sorted range, unique returns the end exactly when there were no duplicates. The eight
  // calls have to yield eight names and eight files.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(entries().size(), size_t(kCalls));
}

TEST_F(Workspace, ImportSkill) {
  // Blank text counts as empty, and blank includes the ideographic space U+3000. The other two
  // inputs are one byte over the limit and the empty string.
  for (const std::string& bad : {std::string(" \n\t \u3000"), std::string(kSkillLimit + 1, 'a'),
                                 std::string()}) {
    auto r = import_skill(app, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "技能为空或超过 256 KiB");
  }
  // The surrounding blank lines and trailing spaces are there to show that the text is stored
  // untrimmed, although blankness is tested.
  std::string text = "\n\n# Skill\nbody  \n";
  auto dir1 = import_skill(app, text);
  ASSERT_TRUE(dir1.ok()) << dir1.error().Message();
  // Skills go into the kernel's private folder beside the workspace and not into the workspace.
  EXPECT_EQ(fs::path(*dir1).parent_path(), fs::path(dir / "data/private/skills"));
  std::string base = fs::path(*dir1).filename();
  // "skill-" takes six characters and is followed by six letters or digits, twelve in all.
  ASSERT_EQ(base.size(), 12u);
  EXPECT_EQ(base.substr(0, 6), "skill-");
  for (char c : base.substr(6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << base;
  std::ifstream in(*dir1 + "/SKILL.md");
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, text);
  // The limit is inclusive, and each import gets a folder of its own, so the first skill is not
  // overwritten.
  auto exact = import_skill(app, std::string(kSkillLimit, 'a'));
  ASSERT_TRUE(exact.ok());
  EXPECT_NE(*exact, *dir1);
}

TEST_F(Workspace, GeneratedMedia) {
  // The upper-case extension still gives image/png. The escape \x89 ends before the P, which is
  // not a hex digit.
  put("generated/image-1.PNG", "\x89PNG");
  auto url = generated_media(app, "generated/image-1.PNG");
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_EQ(*url, "data:image/png;base64," + base64::StdEncode("\x89PNG"));
  put("a.wav", "RIFF");
  // "RIFF" has four bytes: three fill the first group of four characters and the last one gives
  // "Rg==".
  EXPECT_EQ(*generated_media(app, "a.wav"), "data:audio/wav;base64,UklGRg==");

  // An unsupported name fails before the workspace is looked at.
  FakeApp nowhere(dir / "missing", dir / "cache");
  EXPECT_EQ(generated_media(nowhere, "track.ogg").error().Message(), "Unsupported media");
  // A supported ending passes the type check, so this time the missing workspace is what fails.
  EXPECT_EQ(generated_media(nowhere, "track.mp3").error().Message(), "No such file or directory");

  fs::create_directories(ws() + "/pics.png");
  EXPECT_EQ(generated_media(app, "pics.png").error().Message(), "Expected a workspace file");
  EXPECT_EQ(generated_media(app, "../x.png").error().Message(), "Invalid workspace path");

  {
    std::ofstream f(ws() + "/huge.png", std::ios::binary);
  }
  // Growing the file by resizing sets its length without writing the content, which keeps a file
  // this large cheap to make.
  fs::resize_file(ws() + "/huge.png", kMediaLimit + 1);
  EXPECT_EQ(generated_media(app, "huge.png").error().Message(), "媒体文件过大");
  fs::resize_file(ws() + "/huge.png", kMediaLimit);
  auto atLimit = generated_media(app, "huge.png");
  ASSERT_TRUE(atLimit.ok());
  // Three bytes become four characters. The formula counts full groups, so it holds while
  // kMediaLimit is a multiple of 3; any other limit would add a padded group of four.
  EXPECT_EQ(atLimit->size(), std::string("data:image/png;base64,").size() + (kMediaLimit / 3) * 4);
}

TEST_F(Workspace, ListsRegularFilesOnly) {
  put("b.txt", "b");
  put("A.txt", "a");
  // Names with a leading dot are left out of the list, and so are the folder and the link made
  // below, even though the link leads to a listed file.
  put(".tmpXYZ123", "t");
  fs::create_directories(ws() + "/generated");
  fs::create_symlink(ws() + "/b.txt", ws() + "/l");
  auto r = workspace_files(app);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{"A.txt", "b.txt"}));
  // A missing workspace is an error and not an empty list.
  FakeApp nowhere(dir / "missing", dir / "cache");
  EXPECT_EQ(workspace_files(nowhere).error().Message(), "No such file or directory");
}

TEST_F(Workspace, ExportFile) {
  put("generated/report.docx", "docx bytes");
  // The last component has to be usable as a file name, and this is checked before the path.
  // "a/.." therefore gets this message and not the one for an invalid workspace path.
  for (const char* bad : {"", "/", ".", "a/..", ".."}) {
    EXPECT_EQ(export_file(app, bad).error().Message(), "Invalid filename") << bad;
  }
  // The byte 0xff is not valid UTF-8, so there is no name that could be suggested to the user.
  EXPECT_EQ(export_file(app, "generated/\xff.docx").error().Message(), "Invalid filename");
  EXPECT_EQ(export_file(app, "generated").error().Message(), "Expected a workspace file");
  EXPECT_EQ(export_file(app, "generated/missing.docx").error().Message(),
            "No such file or directory");
  EXPECT_TRUE(app.dialogs.empty()) << "no dialog for a file that does not open";

  // Cancelled: none and nothing written.
  auto cancelled = export_file(app, "generated/report.docx");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(*cancelled);
  // The dialog is offered the file name alone, without the folder it lies in.
  EXPECT_EQ(app.dialogs, std::vector<std::string>{"report.docx"});

  // Saved: the answer says where.
  const std::string dest = dir / "out dir/saved.docx";
  fs::create_directories(dir / "out dir");
  // The old content is longer than the new, so bytes left at the end would show if the file were
  // not cut first.
  std::ofstream(dest) << "an older and longer content";
  app.dialogAnswer = std::optional<std::string>(dest);
  auto saved = export_file(app, "generated/report.docx");
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(*saved, std::optional<std::string>(dest));
  std::ifstream in(dest);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "docx bytes");

  app.dialogAnswer = std::optional<std::string>("file://" + dir / "out%20dir/url.docx");
  EXPECT_EQ(*export_file(app, "generated/report.docx"), std::optional<std::string>(dir / "out dir/url.docx"));
  EXPECT_TRUE(fs::exists(dir / "out dir/url.docx"));

  // The folder of a chosen destination is not created, unlike the downloads folder in the next
  // test.
  app.dialogAnswer = std::optional<std::string>(dir / "no such dir/x.docx");
  EXPECT_EQ(export_file(app, "generated/report.docx").error().Message(),
            "No such file or directory");
  // A failure of the dialog reaches the caller with its own text.
  app.dialogAnswer = Error::New("dialog broke");
  EXPECT_EQ(export_file(app, "generated/report.docx").error().Message(), "dialog broke");
}

// Without a dialog the copy goes into the downloads folder, made when it is
// missing, and never replaces a file there.
TEST_F(Workspace, ExportFileIntoTheDownloadsFolder) {
  put("generated/report.docx", "docx bytes");
  const std::string downloads = dir / "Downloads";
  // The last argument asks for the downloads folder instead of the dialog. The folder does not
  // exist yet at this point.
  auto first = export_file(app, "generated/report.docx", true);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, std::optional<std::string>(downloads + "/report.docx"));
  auto second = export_file(app, "generated/report.docx", true);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*second, std::optional<std::string>(downloads + "/report (2).docx"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads)) {
    std::ifstream in(e.path());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "docx bytes") << e.path();
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"report (2).docx", "report.docx"}));
  EXPECT_TRUE(app.dialogs.empty());
  // The workspace rules still hold for the source, and such a failure is reported plainly, without
  // the words about the downloads folder.
  EXPECT_EQ(export_file(app, "generated/../x.docx", true).error().Message(), "Invalid workspace path");
}

// Runs fn in a child process as nobody (uid and gid 65534) and answers
// what it returned. Permissions do not hold for root, as which the tests
// may run.
std::string asNobody(const std::function<std::string()>& fn) {
  // The result is a string in the child's memory, so it has to come back through a pipe.
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // The order matters: supplementary groups and the group go first, because after the user id is
    // given up the process may no longer change them. fn runs when all three succeeded.
    std::string said = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                               ::setresuid(65534, 65534, 65534) == 0
                           ? fn()
                           : std::string("could not become nobody");
    // The exit code tells the parent whether the whole text was written. _exit leaves at once,
    // without running the exit handlers and destructors that belong to the parent's test run.
    ssize_t n = ::write(out[1], said.data(), said.size());
    ::_exit(n == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string said;
  char buf[4096];
  // Ends at end of file, which comes when the child has exited; for that the parent had to close
  // its own copy of the write end first. Reading before waiting matters too, since a child blocked
  // on a full pipe would not exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Adds a crash or a failed write to the text, so that it shows up in the test's message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    said += " (the child ended with status " + std::to_string(status) + ")";
  return said;
}

// A downloads folder that cannot take the copy: the failure says, in the
// page's words, that saving there failed and which folder, then why.
TEST_F(Workspace, ExportFileIntoADownloadsFolderThatRefuses) {
  put("generated/report.docx", "docx bytes");
  const fs::path downloads = dir / "Downloads";
  // One way to make the downloads folder unusable. block sets it up and may run in a child
  // process, so it should act on the file system and not on variables of the test.
  struct Case {
    const char* name;
    std::function<void()> block;
    bool unprivileged;  // root writes into any folder: the export then runs as nobody
  };
  const Case cases[] = {
      {"a file in its place", [&] { std::ofstream(downloads) << "not a folder"; }, false},
      {"a link to nowhere", [&] { fs::create_symlink(dir / "gone", downloads); }, false},
      {"below a file",
       [&] {
         // The link points below a regular file, so the folder can be neither found nor created.
         std::ofstream(dir / "blocked") << "not a folder";
         fs::create_symlink(dir / "blocked/Downloads", downloads);
       },
       false},
      {"not writable",
       [&] {
         fs::create_directory(downloads);
         // Read and search without write: the folder can be entered, but no file can be created in
         // it.
         fs::permissions(downloads, fs::perms::owner_read | fs::perms::owner_exec);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets up the obstacle and exports in one go, so that in the unprivileged case the folder is
    // created by the same user that then fails to write into it.
    auto attempt = [&] {
      c.block();
      auto r = export_file(app, "generated/report.docx", true);
      return r.ok() ? std::string("saved") : r.error().Message();
    };
    std::string said;
    if (c.unprivileged && ::geteuid() == 0) {
      // Nobody owns the folders, as a user owns their own.
      for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        // lchown changes a link itself and not what it points to.
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
      }
      // The recursive iteration yields what is below the directory but not the directory itself.
      ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
      said = asNobody(attempt);
    } else {
      said = attempt();
    }
    // The system's reason differs from case to case, so the fixed beginning is compared and
    // something has to follow it.
    const std::string lead = "无法保存到下载文件夹：" + downloads.string() + " · ";
    EXPECT_TRUE(str::HasPrefix(said, lead)) << said;
    EXPECT_GT(said.size(), lead.size()) << "the system's reason follows";
    std::error_code ec;
    // Gives write permission back so that the folder can be removed. Errors are ignored because a
    // dangling link has no target to change.
    fs::permissions(downloads, fs::perms::owner_all, fs::perm_options::add, ec);
    // Clears the place for the next case. For a link this removes the link and not its target.
    fs::remove_all(downloads);
    fs::remove(dir / "blocked");
  }
}

TEST(Paths, TheDownloadsFolderFollowsTheUserDirs) {
  TempDir dir;
  const char* oldHome = std::getenv("HOME");
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointers that getenv returned. From here on oldConfig
  // serves merely as a sign that the variable was set.
  const std::string keepHome = oldHome != nullptr ? oldHome : "";
  const std::string keepConfig = oldConfig != nullptr ? oldConfig : "";
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "conf").c_str(), 1);
  fs::create_directories(dir / "conf");
  // $HOME inside the value is expanded and an absolute path is taken as it is. Without a file, or
  // with a relative value, the folder falls back to Downloads under HOME.
  struct {
    const char* file;  // nullptr: no user-dirs.dirs
    std::string want;
  } cases[] = {
      {nullptr, dir / "Downloads"},
      {"# xdg-user-dirs\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", dir / "Téléchargements"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/srv/in\"\n", "/srv/in"},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", dir / "Downloads"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's file first; for the case without one it has to be absent.
    fs::remove(dir / "conf/user-dirs.dirs");
    if (c.file != nullptr) std::ofstream(dir / "conf/user-dirs.dirs") << c.file;
    auto got = PathService{}.DownloadDir();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << (c.file ? c.file : "(none)");
  }
  setenv("HOME", keepHome.c_str(), 1);
  // Tells an unset variable from an empty one, so an unset one is not left behind as an empty
  // string.
  if (oldConfig != nullptr) {
    setenv("XDG_CONFIG_HOME", keepConfig.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(Dialog, DestinationsAndTheDialogProgram) {
  // The program may answer a plain absolute path or a file address. An address may name no host or
  // localhost, and its escapes are decoded; another host, a decoded NUL, a relative path and an
  // empty answer are refused.
  struct {
    const char* chosen;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"/home/u/a.txt", "/home/u/a.txt"},
      {"file:///home/u/a%20b.txt", "/home/u/a b.txt"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:/tmp/y", "/tmp/y"},
      {"file://other/tmp/x", nullptr},
      {"file:///tmp/%00x", nullptr},
      {"relative.txt", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = DestinationPath(c.chosen);
    if (c.path == nullptr) {
      EXPECT_FALSE(r.ok()) << c.chosen;
    } else {
      ASSERT_TRUE(r.ok()) << c.chosen << ": " << r.error().Message();
      EXPECT_EQ(*r, c.path);
    }
  }

  // A cancelled dialog and one that could not be shown exit alike; what
  // they said on standard error tells them apart.
  TempDir dir;
  const std::string script = dir / "dialog.sh";
  {
    std::ofstream f(script);
    // The suggested name is the script's first argument and selects how it behaves. A name without
    // a case of its own falls through to the echo and is answered as "/chosen/" plus the name,
    // spaces included.
    f << "#!/bin/sh\ncase \"$1\" in\n"
         "cancel*) exit 1;;\n"
         "warned*) echo 'Gtk-Message: GtkDialog mapped without a transient parent' >&2; exit 1;;\n"
         "nodisplay*) echo '(zenity:7): Gtk-WARNING **: cannot open display: ' >&2; exit 1;;\n"
         "broken*) echo 'first line' >&2; echo 'it broke' >&2; exit 3;;\n"
         "killed*) kill -9 $$;;\n"
         "esac\necho \"/chosen/$1\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  // Exit status 1 alone is a cancel, and so is a mere toolkit warning on standard error; the text
  // about the display turns it into a failure. Other exits report the status and the last line
  // written, which is "it broke" and not "first line". A death by signal reports the signal's
  // number.
  struct {
    const char* name;
    const char* chosen;   // the answer when it is one
    const char* failure;  // the failure's text when it is one
  } runs[] = {
      {"a b.txt", "/chosen/a b.txt", nullptr},
      {"cancel.txt", "", nullptr},
      {"warned.txt", "", nullptr},
      {"nodisplay.txt", nullptr, "无法打开保存对话框：没有可用的图形显示"},
      {"broken.txt", nullptr, "无法打开保存对话框：对话框程序出错 · exit status 3: it broke"},
      {"killed.txt", nullptr, "无法打开保存对话框：对话框程序出错 · signal 9"},
  };
  setenv("NORVEL_SAVE_DIALOG", script.c_str(), 1);
  for (const auto& r : runs) {
    auto got = ShowSaveDialog(r.name);
    if (r.failure != nullptr) {
      ASSERT_FALSE(got.ok()) << r.name;
      EXPECT_EQ(got.error().Message(), r.failure);
    } else {
      ASSERT_TRUE(got.ok()) << r.name << ": " << got.error().Message();
      // value_or maps a cancelled dialog to an empty string, which is how the table writes it.
      EXPECT_EQ(got->value_or(""), r.chosen) << r.name;
    }
  }
  unsetenv("NORVEL_SAVE_DIALOG");
}

// zenity itself on a machine without a display.
TEST(Dialog, ZenityWithoutADisplayIsNoCancel) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Copied before unsetenv, which may invalidate what getenv returned.
  const std::string keepDisplay = display != nullptr ? display : "";
  const std::string keepWayland = wayland != nullptr ? wayland : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // Without this variable the default program is used instead of a script.
  unsetenv("NORVEL_SAVE_DIALOG");
  auto got = ShowSaveDialog("a.txt");
  // Restored before the assertions, which may leave the test early.
  if (display != nullptr) setenv("DISPLAY", keepDisplay.c_str(), 1);
  if (wayland != nullptr) setenv("WAYLAND_DISPLAY", keepWayland.c_str(), 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "无法打开保存对话框：没有可用的图形显示");
}

// A desktop without zenity: the page is told what to install, in a text it
// translates; a dialog program named by hand keeps the system's detail.
TEST(Dialog, AMissingDialogProgramIsNamed) {
  TempDir empty;
  const char* path = std::getenv("PATH");
  const std::string oldPath = path != nullptr ? path : "";
  // With an empty folder as the whole search path, zenity cannot be found even on a machine that
  // has it.
  setenv("PATH", empty.path().c_str(), 1);
  unsetenv("NORVEL_SAVE_DIALOG");
  auto zenity = ShowSaveDialog("a.txt");
  // A full path skips the search in PATH, so this failure is about starting one particular file
  // and names it.
  setenv("NORVEL_SAVE_DIALOG", (empty / "no-dialog").c_str(), 1);
  auto named = ShowSaveDialog("a.txt");
  unsetenv("NORVEL_SAVE_DIALOG");
  // Restored before the assertions; later tests need PATH to run their scripts.
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(zenity.ok());
  EXPECT_EQ(zenity.error().Message(), "无法打开保存对话框：未安装 zenity");
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().Message(), "无法打开保存对话框：对话框程序出错 · unable to start " +
                                         (empty / "no-dialog") + ": No such file or directory");
}

TEST(Commands, WorkspaceCommandsThroughTheTable) {
  TempDir dir;
  FakeApp app(dir / "data", dir / "cache");
  fs::create_directories(dir / "data/workspace");
  CommandTable t = CommandTable::Shell();
  // The name is present, so the message has to point at the other key.
  auto missing = call(t, "import_file", R"({"name":"a.txt"})", &app);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("`encoded`"), std::string::npos);
  // "aGk=" decodes to "hi". The answer is the stored name as JSON, which can differ from the one
  // asked for when that is taken.
  EXPECT_EQ(*call(t, "import_file", R"({"name":"a.txt","encoded":"aGk="})", &app), "\"a.txt\"");
  EXPECT_EQ(*call(t, "workspace_files", "{}", &app), R"(["a.txt"])");
  // The fake dialog cancels by default, and a cancelled export is the JSON value false, not null
  // or an error.
  EXPECT_EQ(*call(t, "export_file", R"({"name":"a.txt"})", &app), "false");
  EXPECT_EQ(*call(t, "export_file", R"({"name":"a.txt","downloads":true})", &app),
            json::Quote(dir / "Downloads/a.txt"));
  // The optional flag may be left out, but when it is present it has to be a boolean.
  EXPECT_NE(call(t, "export_file", R"({"name":"a.txt","downloads":"yes"})", &app)
                .error().Message().find("`downloads`"),
            std::string::npos);
  EXPECT_EQ(call(t, "generated_media", R"({"name":"a.txt"})", &app).error().Message(),
            "Unsupported media");
  auto skill = call(t, "import_skill", R"({"text":"# s"})", &app);
  ASSERT_TRUE(skill.ok());
  EXPECT_NE(skill->find("private/skills/skill-"), std::string::npos);
  EXPECT_FALSE(call(t, "import_skill", R"({"text":1})", &app).ok());
}

class ServerTest : public testing::Test {
 protected:
  // Changes the options before the server starts.
  virtual void tune(ServerOptions&) {}

  // The order matters: the page's origins come from the listening server, so the context can be
  // built after Listen, and it has to be set before Run starts serving.
  void SetUp() override {
    ServerOptions o;
    o.paths.dataOverride = dir_ / "data";
    o.paths.cacheOverride = dir_ / "cache";
    // Stands in for the system's browser. The tests read opened after the answer to the call has
    // arrived.
    o.openURL = [this](std::string_view url) {
      opened.push_back(std::string(url));
      return Error();
    };
    // Called here and not from a constructor, where a derived fixture's override would not yet be
    // reached.
    tune(o);
    auto s = Server::Listen(std::move(o));
    ASSERT_TRUE(s.ok());
    server = std::move(*s);
    server->SetContext(BuildContext(EmbeddedAssets(), server->PageOrigins()));
    thread_ = std::thread([this] { server->Run(); });
  }
  void TearDown() override {
    // Stop makes Run return so that the join can finish. The kernel stops while the server,
    // through which it may emit, still exists, and the remaining tasks are joined last.
    server->Stop();
    thread_.join();
    MobileStop();
    server->JoinTasks();
  }

  TempDir dir_;
  std::unique_ptr<Server> server;
  std::vector<std::string> opened;
  std::thread thread_;
};

TEST_F(ServerTest, AssetsAreBrotliOnlyWhereAccepted) {
  httplib::Client c("127.0.0.1", server->Port());
  // A quality of zero means "not acceptable", however it is written, while any positive one
  // accepts. The empty string stands for a request without the header.
  struct Case {
    const char* accept;
    bool brotli;
  } cases[] = {
      {"gzip, deflate, br", true}, {"br;q=0.5", true},     {"gzip", false},
      {"br;q=0, gzip", false},     {"br; q=0.000", false}, {"", false},
  };
  for (const auto& k : cases) {
    httplib::Headers h;
    if (*k.accept != '\0') h.emplace("Accept-Encoding", k.accept);
    // Keeps the client from unpacking the body, so that header and bytes are seen as they were
    // sent.
    c.set_decompress(false);
    auto r = c.Get("/", h);
    ASSERT_TRUE(r) << k.accept;
    EXPECT_EQ(r->status, 200) << k.accept;
    EXPECT_EQ(r->get_header_value("Content-Encoding") == "br", k.brotli) << k.accept;
    if (!k.brotli) {
      // Without Brotli the body has to be readable HTML.
      EXPECT_NE(r->body.find("<"), std::string::npos) << k.accept;
    }
  }
}

TEST_F(ServerTest, WrongTokenIsClosed) {
  // As long as a real token but with the wrong value, so the length is not what gives it away.
  PageClient bad(server->Port(), std::string(64, '0'));
  // PageClient answers an empty string once the socket is closed and then holds the close code.
  EXPECT_EQ(bad.Read(), "");
  EXPECT_EQ(bad.closeCode, static_cast<int>(websocket::close_code::policy_error));
}

// The bridge speaks text: the right token in a binary frame is no token.
TEST_F(ServerTest, TheTokenCountsOnlyInATextFrame) {
  const std::string hello = "{\"token\":\"" + server->Token() + "\"}";
  // An empty token keeps the client from sending one, so the test can write the first message
  // itself.
  PageClient binary(server->Port(), "");
  binary.WriteBinary(hello);
  EXPECT_EQ(binary.Read(), "");
  EXPECT_EQ(binary.closeCode, static_cast<int>(websocket::close_code::policy_error));
  EXPECT_EQ(binary.closeReason, "invalid token");

  // The same bytes in a text frame are accepted, which shows that the kind of frame made the
  // difference.
  PageClient text(server->Port(), "");
  text.Write(hello);
  auto ready = json::Document::Parse(text.Read());
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready->Root().Find("type").GetString(), "ready");
}

// No other page may frame ours, whatever it serves.
TEST_F(ServerTest, NoPageMayFrameOurs) {
  httplib::Client c("127.0.0.1", server->Port());
  // Built from the same inputs as the server's own context, so the expected policy follows any
  // change to it. The frame-ancestors part is added in the header and is not in the context.
  const GeneratedContext context = BuildContext(EmbeddedAssets(), server->PageOrigins());
  for (const char* path : {"/", "/index.html"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"),
              context.contentSecurityPolicy + "; frame-ancestors 'none'")
        << path;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << path;
  }
}

TEST_F(ServerTest, KernelFramesReachTheListeningPage) {
  PageClient page(server->Port(), server->Token());
  auto ready = json::Document::Parse(page.Read());
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready->Root().Find("type").GetString(), "ready");
  EXPECT_EQ(ready->Root().Find("releaseFeed").GetString(), ReleaseFeedURL());

  // Not listening yet: frames are dropped.
  APP.store(server.get());
  // Sent before the page listens. If it were kept, the next message read would be this event and
  // not the result of Listen.
  std::string early = "{\"early\":true}\n";
  receive(early.data());

  EXPECT_EQ(page.Listen(1, "kernel-frame"), R"({"type":"result","id":1,"ok":true,"value":1})");
  // Split because the b would otherwise be taken into the hex escape.
  std::string bad =
      "{\"text\":\"a\xff\xfe"
      "b\"}\n";
  receive(bad.data());
  auto ev = json::Document::Parse(page.Read());
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->Root().Find("event").GetString(), "kernel-frame");
  EXPECT_EQ(ev->Root().Find("listener").raw(), "1");
  // The payload is the frame as a string with its newline. The two bytes that are not UTF-8 are
  // replaced, which keeps both the event and the frame inside it parseable.
  std::string payload = ev->Root().Find("payload").GetString();
  EXPECT_EQ(payload.back(), '\n');
  EXPECT_NE(payload.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_TRUE(json::Document::Parse(payload).ok());

  // Calls: the kernel through the shell, in order with events.
  page.Write(R"({"type":"invoke","id":2,"cmd":"kernel_start","args":{}})");
  auto started = json::Document::Parse(page.Read());
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE(started->Root().Find("ok").GetBool());
  EXPECT_EQ(started->Root().Find("value").GetString(), dir_ / "data/workspace");
  page.Write(
      R"({"type":"invoke","id":3,"cmd":"kernel_send","args":{"frame":"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}"}})");
  // The result of the call and the kernel's answer come by different routes, so either may arrive
  // first.
  bool gotResult = false, gotFrame = false;
  for (int i = 0; i < 2; i++) {
    auto m = json::Document::Parse(page.Read());
    ASSERT_TRUE(m.ok());
    if (m->Root().Find("type").GetString() == "result") gotResult = true;
    if (m->Root().Find("type").GetString() == "event") {
      auto f = json::Document::Parse(m->Root().Find("payload").GetString());
      ASSERT_TRUE(f.ok());
      // This is the id inside the kernel's frame; the call that sent it had the id 3.
      EXPECT_EQ(f->Root().Find("id").raw(), "1");
      gotFrame = true;
    }
  }
  EXPECT_TRUE(gotResult && gotFrame);

  page.Write(
      R"({"type":"invoke","id":4,"cmd":"plugin:opener|open_url","args":{"url":"mailto:a@b"}})");
  // The address is checked before the opener is called, so opened holds just the https one below.
  EXPECT_NE(page.Read().find("outside the allowed scope"), std::string::npos);
  page.Write(
      R"({"type":"invoke","id":5,"cmd":"plugin:opener|open_url","args":{"url":"https://a.example/"}})");
  EXPECT_EQ(page.Read(), R"({"type":"result","id":5,"ok":true,"value":null})");
  EXPECT_EQ(opened, std::vector<std::string>{"https://a.example/"});

  // A second page takes over; the first is closed.
  PageClient second(server->Port(), server->Token());
  EXPECT_NE(second.Read().find("ready"), std::string::npos);
  // The server serves one page at a time. The replaced page is told that it goes away, which is a
  // different code from a refused token.
  EXPECT_EQ(page.Read(), "");
  EXPECT_EQ(page.closeCode, static_cast<int>(websocket::close_code::going_away));
}

TEST_F(ServerTest, APageReplacedWhileItsWritesBackUpGetsOnlyWholeMessages) {
  PageClient page(server->Port(), server->Token());
  EXPECT_NE(page.Read().find("ready"), std::string::npos);
  EXPECT_EQ(page.Listen(1, "kernel-frame"), R"({"type":"result","id":1,"ok":true,"value":1})");
  APP.store(server.get());
  // More than the socket buffers hold while the page does not read: a
  // write is still going on when the second page takes over.
  std::string big = "{\"big\":\"" + std::string(4 << 20, 'x') + "\"}\n";
  // Eight frames of 4 MiB, about 32 MiB in all, while the page reads nothing.
  for (int i = 0; i < 8; i++) receive(big.data());
  PageClient second(server->Port(), server->Token());
  EXPECT_NE(second.Read().find("ready"), std::string::npos);
  // How many frames still arrive is left open. What counts is that each one is whole and that the
  // close comes between messages, not in the middle of one.
  for (;;) {
    std::string m = page.Read();
    if (m.empty()) break;
    auto ev = json::Document::Parse(m);
    ASSERT_TRUE(ev.ok());
    // Compares with ASSERT_TRUE so that a failure does not print two strings of 4 MiB.
    ASSERT_TRUE(ev->Root().Find("payload").GetString() == big) << "a message came out damaged";
  }
  EXPECT_EQ(page.closeCode, static_cast<int>(websocket::close_code::going_away));
}

// What the server's limits did, with the time each thing happened.
class Traces {
 public:
  // Called by the server from its own threads, so the record is guarded. The time is taken under
  // the lock, which keeps the entries in order of time.
  void Add(std::string_view what) {
    std::lock_guard<std::mutex> g(mu_);
    seen_.emplace_back(std::string(what), std::chrono::steady_clock::now());
    cv_.notify_all();
  }
  // Waits until what happened n times.
  bool WaitFor(const std::string& what, size_t n = 1) {
    // Gives up after twenty seconds and answers false, so a limit that does not act fails the test
    // instead of hanging it.
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return countLocked(what) >= n; });
  }
  size_t Count(const std::string& what) {
    std::lock_guard<std::mutex> g(mu_);
    return countLocked(what);
  }
  // The times of one kind of trace, in the order they happened.
  std::vector<std::chrono::steady_clock::time_point> Times(const std::string& what) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const auto& [w, t] : seen_) {
      if (w == what) out.push_back(t);
    }
    return out;
  }

 private:
  // The caller holds mu_; taking it here again would deadlock.
  size_t countLocked(const std::string& what) const {
    return static_cast<size_t>(
        std::count_if(seen_.begin(), seen_.end(), [&](const auto& e) { return e.first == what; }));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen_;
};

// A plain connection to the server that has sent nothing.
class RawClient {
 public:
  // Connects at once unless port is 0 (then Connect does).
  explicit RawClient(uint16_t port) : sock_(ioc_) {
    // The socket takes its descriptor here, before any connection. A client made early can
    // therefore still connect when no descriptor is left.
    sock_.open(tcp::v4());
    // Reads below wait on the server; never for good.
    struct timeval tv = {20, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (port != 0) Connect(port);
  }
  void Connect(uint16_t port) {
    sock_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  // True when the server closed the connection (whatever it sent before is
  // read first).
  bool Closed() {
    // Reads until an error. End of stream and a reset both mean the server closed; any other error
    // answers false.
    char buf[4096];
    beast::error_code ec;
    while (!ec) sock_.read_some(boost::asio::buffer(buf), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }
  // The status line of a GET of the page.
  std::string Get(uint16_t port) {
    return Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  }
  // The status line of the answer to a request written as it stands.
  std::string Send(const std::string& req) {
    beast::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(req), ec);
    // One read of at most 64 bytes is enough for a status line. A failed read gives an empty
    // string, which matches no expected status.
    std::string got(64, '\0');
    size_t n = sock_.read_some(boost::asio::buffer(got), ec);
    got.resize(ec ? 0 : n);
    return got.substr(0, got.find("\r\n"));
  }

 private:
  boost::asio::io_context ioc_;
  tcp::socket sock_;
};

// Only a request that names our address once is served: a second Host is
// what a proxy on the way may read instead, whichever comes first.
TEST_F(ServerTest, ARequestNamesOurHostOnce) {
  // The expected value includes the port, as a browser sends it for a port other than the default.
  const std::string ours = "Host: 127.0.0.1:" + std::to_string(server->Port()) + "\r\n";
  const std::string other = "Host: evil.example\r\n";
  struct Case {
    std::string hosts, status;
  } cases[] = {
      {ours, "HTTP/1.1 200 OK"},
      {ours + other, "HTTP/1.1 403 Forbidden"},
      {other + ours, "HTTP/1.1 403 Forbidden"},
      {ours + ours, "HTTP/1.1 403 Forbidden"},
      {"", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    RawClient client(server->Port());
    EXPECT_EQ(client.Send("GET / HTTP/1.1\r\n" + c.hosts + "Connection: close\r\n\r\n"), c.status)
        << c.hosts;
    // Nor may the socket be upgraded so.
    RawClient upgrade(server->Port());
    // A websocket upgrade has to meet the same rule: it succeeds exactly where the page itself
    // would be served.
    std::string expect =
        c.status == "HTTP/1.1 200 OK" ? "HTTP/1.1 101 Switching Protocols" : c.status;
    EXPECT_EQ(
        upgrade.Send(
            "GET /ipc HTTP/1.1\r\n" + c.hosts +
            "Origin: http://127.0.0.1:" + std::to_string(server->Port()) +
            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"),
        expect)
        << c.hosts;
  }
}

class ServerLimitsTest : public ServerTest {
 protected:
  void tune(ServerOptions& o) override {
    // Small limits so that the tests reach them quickly: 200 milliseconds to show the token, two
    // connections without it, and 1 MiB of queued messages.
    o.tokenTimeout = std::chrono::milliseconds(200);
    o.maxUnauthenticated = 2;
    o.sendQueueLimit = 1 << 20;
    // Runs on the server's threads and does no more than record.
    o.trace = [this](std::string_view what) { traces.Add(what); };
  }

  Traces traces;
};

TEST_F(ServerLimitsTest, ASocketWithoutItsTokenIsClosedInTime) {
  PageClient silent(server->Port(), "");
  EXPECT_EQ(silent.Read(), "");
  EXPECT_EQ(silent.closeCode, static_cast<int>(websocket::close_code::policy_error));
  EXPECT_EQ(silent.closeReason, "no token in time");
  // One silent socket gives one trace. The count has to stay at one after the good page below,
  // whose timer must not fire.
  EXPECT_EQ(traces.Count("token timeout"), 1u);
  // A page that shows it in time stays.
  PageClient page(server->Port(), server->Token());
  EXPECT_NE(page.Read().find("ready"), std::string::npos);
  EXPECT_EQ(page.Listen(1, "x"), R"({"type":"result","id":1,"ok":true,"value":1})");
  EXPECT_EQ(traces.Count("token timeout"), 1u);
}

TEST_F(ServerLimitsTest, TheOldestConnectionsWithoutTheTokenMakeRoom) {
  RawClient first(server->Port());
  RawClient second(server->Port());
  // Two connections without a token are allowed, so the third pushes out the first and the second
  // stays.
  RawClient third(server->Port());
  EXPECT_TRUE(first.Closed());
  EXPECT_EQ(traces.Count("unauthenticated limit"), 1u);
  EXPECT_EQ(second.Get(server->Port()), "HTTP/1.1 200 OK");
  // A page still gets in, and once it has shown the token it no longer
  // counts.
  PageClient page(server->Port(), server->Token());
  EXPECT_NE(page.Read().find("ready"), std::string::npos);
  // Until it showed its token the page was the third such connection, so the oldest remaining one
  // had to go, even though it had been served before.
  EXPECT_TRUE(second.Closed());
  RawClient fourth(server->Port());
  // third and fourth fill the two places, and both live because the page no longer counts.
  EXPECT_EQ(third.Get(server->Port()), "HTTP/1.1 200 OK");
  EXPECT_EQ(fourth.Get(server->Port()), "HTTP/1.1 200 OK");
  EXPECT_EQ(page.Listen(1, "x"), R"({"type":"result","id":1,"ok":true,"value":1})");
}

TEST_F(ServerLimitsTest, APageThatDoesNotReadIsClosedWithAReason) {
  PageClient page(server->Port(), server->Token());
  EXPECT_NE(page.Read().find("ready"), std::string::npos);
  EXPECT_EQ(page.Listen(1, "kernel-frame"), R"({"type":"result","id":1,"ok":true,"value":1})");
  // Two listeners: the page may be closed between the two sends of one
  // emission.
  EXPECT_EQ(page.Listen(2, "kernel-frame"), R"({"type":"result","id":2,"ok":true,"value":2})");
  // Far more than the socket buffers and the queue hold while the page
  // reads nothing.
  const std::string frame = "{\"big\":\"" + std::string(256 << 10, 'x') + "\"}\n";
  // 160 frames of 256 KiB are 40 MiB, and two listeners double that, against a queue of 1 MiB.
  const int sent = 160;
  for (int i = 0; i < sent; i++) server->Emit("main", "kernel-frame", frame);
  // Waits before reading anything, since reading earlier would drain the queue and the limit might
  // not be reached.
  ASSERT_TRUE(traces.WaitFor("send queue full"));
  int got = 0;
  for (;;) {
    std::string m = page.Read();
    if (m.empty()) break;
    auto ev = json::Document::Parse(m);
    ASSERT_TRUE(ev.ok());
    ASSERT_EQ(ev->Root().Find("payload").GetString(), frame) << "a message came out damaged";
    got++;
  }
  // Fewer messages than emissions arrived although each emission has two listeners, so what was
  // queued has been given up rather than delivered.
  EXPECT_LT(got, sent);
  EXPECT_EQ(page.closeCode, static_cast<int>(websocket::close_code::try_again_later));
  EXPECT_EQ(page.closeReason, "the page fell too far behind");
  // The limit acts once per page: the emissions that follow find the page already closing and do
  // not report it again.
  EXPECT_EQ(traces.Count("send queue full"), 1u);
  // The shell goes on serving the next page.
  PageClient next(server->Port(), server->Token());
  EXPECT_NE(next.Read().find("ready"), std::string::npos);
}

// Lowers the soft descriptor limit for its lifetime.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    // The hard limit stays as it was, so the soft one can be raised again without privileges.
    struct rlimit lim = {soft, old_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Restores the saved limit even when an assertion leaves the test early.
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  struct rlimit old_;
};

TEST_F(ServerLimitsTest, AcceptBacksOffAtTheDescriptorLimit) {
#ifdef NORVEL_ASAN
  // The sanitizer probes memory through a pipe before it trusts a virtual
  // call's object; with no descriptor left it reports valid objects as bad.
  GTEST_SKIP() << "the sanitizer needs free descriptors of its own";
#endif
  std::vector<int> fillers;
  // Takes its descriptor now, while there are some; it connects later.
  RawClient client(0);
  // An accept takes a descriptor before it looks for a connection and gives
  // it back when there is none: one running while the descriptors are taken
  // leaves a free one behind, and the server then accepts the client and
  // waits instead of failing. Served once, the server's loop is idle, waiting
  // for the next connection; this one stays open so no descriptor is freed
  // later either.
  RawClient before(server->Port());
  ASSERT_EQ(before.Get(server->Port()), "HTTP/1.1 200 OK");
  {
    // The limit bounds the descriptor number and not how many are open, so it has to lie above the
    // highest one in use. With 40 as the highest, the limit is 72 and the numbers up to 71 can be
    // given out.
    int highest = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::atoi(e.path().filename().c_str()));
    }
    DescriptorLimit limit(static_cast<rlim_t>(highest) + 32);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    // The server has no descriptor left to accept it with.
    client.Connect(server->Port());
    // Five failures are four gaps to measure. A server that retried without waiting would fill the
    // record with times almost equal.
    ASSERT_TRUE(traces.WaitFor("accept failed", 5));
    auto times = traces.Times("accept failed");
    for (size_t i = 1; i < times.size(); i++) {
      EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(5)) << "retry " << i;
    }
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    // With descriptors back, the waiting connection is served.
    EXPECT_EQ(client.Get(server->Port()), "HTTP/1.1 200 OK");
  }
}

// Runs the shell program until it printed its address, then stops it;
// returns everything it printed.
std::string runShellOnce(const TempDir& dir) {
  // The child writes its standard output into the pipe and the parent collects it.
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const std::string& shellProgram = ::norvel::testenv::programPath("norvel");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    // Standard error is thrown away, so that just what a user sees on standard output is returned.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(out[0]);
    std::string data = dir / "data", cache = dir / "cache";
    ::execl(shellProgram.c_str(), "norvel", "--data-dir", data.c_str(), "--cache-dir", cache.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed;
  char buf[4096];
  // Makes sure the signal is sent once, although later reads would find the address again.
  bool stopped = false;
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // The pipe ends when the shell has exited, which is why everything printed during the stop is
    // included.
    if (n <= 0) break;
    printed.append(buf, static_cast<size_t>(n));
    // The text may arrive in pieces. The newline at the end shows that the whole address line is
    // there before the shell is stopped.
    if (!stopped && printed.find("Norvel is running at ") != std::string::npos && printed.back() == '\n') {
      ::kill(pid, SIGTERM);  // what it prints from here on still arrives
      stopped = true;
    }
  }
  ::close(out[0]);
  // Collects the child so that it does not stay behind as a zombie; its status is not judged.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return printed;
}

// The address is the last thing the shell prints, and a restart keeps its
// port (with a new token) as long as the port is free.
TEST(Server, PrintsItsAddressLastAndKeepsItsPort) {
  TempDir dir;
  // Takes the last address in the output and requires its newline to be the final character
  // printed.
  auto address = [](const std::string& printed) {
    std::string prefix = "Norvel is running at ";
    size_t at = printed.rfind(prefix);
    EXPECT_NE(at, std::string::npos) << printed;
    // An ASSERT cannot be used in a function that returns a value, so the failed case leaves by
    // hand with an empty string.
    if (at == std::string::npos) return std::string();
    std::string line = printed.substr(at + prefix.size());
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "something was printed after the address: " << printed;
    return line.substr(0, line.size() - 1);
  };
  std::string first = address(runShellOnce(dir));
  std::string second = address(runShellOnce(dir));
  ASSERT_EQ(first.rfind("http://127.0.0.1:", 0), 0u) << first;
  auto port = [](const std::string& url) { return url.substr(0, url.find('/', 7)); };
  // Skips the four characters of "/#t=" to leave the token alone.
  auto token = [](const std::string& url) { return url.substr(url.find("/#t=") + 4); };
  EXPECT_EQ(port(first), port(second));
  EXPECT_EQ(token(first).size(), 64u);
  EXPECT_NE(token(first), token(second));
}

// A stop signal lets the page finish the writes it has on their way: the
// page is told, is still served, and the shell stops when the page says it
// is done, when it takes too long, or at a second signal; without a page at
// once.
TEST(Server, AStopSignalWaitsForThePagesWrites) {
  using namespace std::chrono_literals;
  // grace is how long the server waits for the page. then is what happens once the page knows of
  // the stop; without a page it is not called.
  struct Case {
    std::string name;
    bool page;
    std::chrono::milliseconds grace;
    std::function<void(PageClient&)> then;
  } cases[] = {
      {"the page says it is done", true, 60s,
       [](PageClient& p) { p.Write(R"({"type":"saved"})"); }},
      {"the page says nothing", true, 200ms, [](PageClient&) {}},
      {"a second signal", true, 60s, [](PageClient&) { ::kill(::getpid(), SIGTERM); }},
      {"no page", false, 60s, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServerOptions o;
    o.paths.dataOverride = dir / "data";
    o.paths.cacheOverride = dir / "cache";
    o.stopGrace = c.grace;
    auto s = Server::Listen(std::move(o));
    ASSERT_TRUE(s.ok());
    Server& server = **s;
    server.SetContext(BuildContext(EmbeddedAssets(), server.PageOrigins()));
    // Has to come before the first kill: the signal goes to the test process itself and would
    // otherwise end it.
    server.StopOnSignals();
    std::promise<void> ran;
    // A join has no time limit, so the end of Run is watched through a future instead.
    std::future<void> stopped = ran.get_future();
    std::thread t([&] {
      server.Run();
      ran.set_value();
    });
    std::optional<PageClient> page;
    if (c.page) {
      page.emplace(server.Port(), server.Token());
      // The page has to be accepted before the signal, or the server would stop at once as it does
      // without a page.
      ASSERT_NE(page->Read().find("\"ready\""), std::string::npos);
    }
    ::kill(::getpid(), SIGTERM);
    if (page) {
      EXPECT_EQ(page->Read(), R"({"type":"stopping"})");
      // Calls are still answered after the page was told, which is what lets it finish its writes.
      page->Write(R"({"type":"invoke","id":1,"cmd":"page_state","args":{}})");
      EXPECT_EQ(page->Read(), R"({"type":"result","id":1,"ok":true,"value":{"local":{}}})");
      // A wait of zero merely asks: Run must not have returned while the page is still working.
      EXPECT_NE(stopped.wait_for(0s), std::future_status::ready);
      c.then(*page);
    }
    // Twenty seconds is less than the grace of 60 seconds, so those cases pass just when the
    // message, the second signal or the missing page ended the wait and not the timeout. The case
    // of 200 milliseconds ends by its grace.
    EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
    server.Stop();
    t.join();
    server.JoinTasks();
  }
}

// A kept port that another program holds gives way to a free one for that
// run only, and the page is told once; the next start returns to the kept
// port when it is free. With keepPort false nothing is kept.
TEST(Server, AKeptPortThatIsTakenGivesWayForOneRun) {
  TempDir dir;
  ServerOptions o;
  o.paths.dataOverride = dir / "data";
  o.paths.cacheOverride = dir / "cache";
  auto first = Server::ListenOnKeptPort(o);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  uint16_t held = (*first)->Port();
  // The first start had no kept port, takes a free one and saves it at once.
  EXPECT_EQ(LoadPortSetting(dir / "data").port, held);
  // Zero means that no kept port was found busy.
  EXPECT_EQ((*first)->TakeBusyKeptPort(), 0);
  auto second = Server::ListenOnKeptPort(o);  // the first still listens
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // The replacement port is not saved: the setting still names the held one, so that a later start
  // can return to it.
  EXPECT_NE((*second)->Port(), held);
  EXPECT_EQ(LoadPortSetting(dir / "data").port, held);
  EXPECT_TRUE(LoadPortSetting(dir / "data").keepPort);
  // The busy port is handed out once and then cleared, which is how the page is told a single
  // time.
  EXPECT_EQ((*second)->TakeBusyKeptPort(), held);
  EXPECT_EQ((*second)->TakeBusyKeptPort(), 0);

  // Destroys both servers so that the held port is free for the next start.
  second->reset();
  first->reset();
  auto back = Server::ListenOnKeptPort(o);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ((*back)->Port(), held);
  EXPECT_EQ((*back)->TakeBusyKeptPort(), 0);
  back->reset();

  // An Error converts to true when it holds a failure, so false is success here.
  ASSERT_FALSE(SavePortSetting(dir / "data", PortSetting{held, false}));
  auto third = Server::ListenOnKeptPort(o);
  ASSERT_TRUE(third.ok());
  // The held port is free again and still not used, because keepPort is off; the setting also
  // stays as it was written.
  EXPECT_NE((*third)->Port(), held);
  EXPECT_EQ((*third)->TakeBusyKeptPort(), 0);
  PortSetting after = LoadPortSetting(dir / "data");
  EXPECT_EQ(after.port, held);
  EXPECT_FALSE(after.keepPort);
}

// The README tells a newcomer the order of the first commands and what to
// do with the address.
TEST(Readme, TellsANewcomerWhatToRunAndWhatToOpen) {
  // Reads the README from the source tree. The checks look for exact phrases, so rewording one of
  // them there means changing it here too.
  std::ifstream f(::norvel::testenv::sourceDir() + "/README.md");
  std::string readme((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t setup = readme.find("run `scripts/setup` first");
  size_t run = readme.find("`scripts/run` ends by printing the address");
  ASSERT_NE(setup, std::string::npos);
  ASSERT_NE(run, std::string::npos);
  // The setup step has to be mentioned before the run step, since a newcomer follows the text from
  // the top.
  EXPECT_LT(setup, run);
  EXPECT_NE(readme.find("http://127.0.0.1:PORT/#t=TOKEN`: open it in a browser"), std::string::npos);
  EXPECT_NE(readme.find("`shell.json`"), std::string::npos);
  EXPECT_NE(readme.find("`kernel.log`"), std::string::npos);
}

TEST(Server, RaisesTheSoftDescriptorLimitToTheHardOne) {
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // With a hard limit of 64 or less, setting the soft one to 64 would not put it below the hard
  // one and the check would prove nothing.
  if (old.rlim_max > 64) {
    // Puts the earlier limits back at the end of this block, after the raised one was checked.
    DescriptorLimit lowered(64);
    ASSERT_FALSE(RaiseDescriptorLimit());
    struct rlimit now;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, now.rlim_max);
  }
  // Raising has to succeed from the ordinary limits too, including when the soft one already
  // equals the hard one.
  ASSERT_FALSE(RaiseDescriptorLimit());
}

}  // namespace
}  // namespace norvel::shell

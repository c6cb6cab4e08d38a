// Drives the kernel through its C interface, as the shell does.
#include "norvel/mobile.h"
#include "testing/fresh_process.h"
#include "testing/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The host side: every frame the callback sees, copied.
struct Host {
  // Guards the fields below: the callbacks run on the kernel's side while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  int other = 0;  // frames seen by the second callback
};
Host gHost;

void onFrame(char* frame) {
  std::lock_guard<std::mutex> g(gHost.mu);
  // The copy is needed because the kernel's buffer is on the stack or freed once the callback
  // returns.
  gHost.frames.emplace_back(frame);
  gHost.cv.notify_all();
}

void onFrameOther(char*) {
  std::lock_guard<std::mutex> g(gHost.mu);
  gHost.other++;
}

// Takes the oldest frame, waiting up to ms for one; "" means that none came in time.
std::string next(int ms = 5000) {
  std::unique_lock<std::mutex> lk(gHost.mu);
  // The predicate also covers a frame that arrived before the wait began, whose notification is
  // long past.
  if (!gHost.cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return !gHost.frames.empty(); })) {
    return "";
  }
  std::string f = std::move(gHost.frames.front());
  gHost.frames.pop_front();
  return f;
}

// Takes a C error result: "" for NULL, else its text (freed).
std::string take(char* err) {
  if (err == nullptr) return "";
  std::string s(err);
  std::free(err);
  return s;
}

// The cast is harmless because MobileSend copies the text into a string before using it.
std::string send(const std::string& frame) { return take(MobileSend(const_cast<char*>(frame.c_str()))); }

// The C interface has one kernel slot per process, so each test must leave it empty for the next;
// TearDown sees to that even when an assertion ends the test early.
class Kernel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs in parallel out of each other's directories.
    root_ = fs::temp_directory_path() / ("norvel-mobile-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    std::lock_guard<std::mutex> g(gHost.mu);
    // The host outlives the single test, and a frame left from an earlier one would be taken for a
    // reply in this one.
    gHost.frames.clear();
    gHost.other = 0;
  }
  void TearDown() override {
    // Stops first, so that no running kernel still uses the directories being removed.
    MobileStop();
    fs::remove_all(root_);
  }
  std::string start(frame_callback cb = onFrame) {
    // Two levels that do not exist yet, so starting has to create the parent as well.
    std::string data = (root_ / "data" / "private").string();
    std::string cache = (root_ / "cache").string();
    // "" means NULL, which MobileStart returns both for a new kernel and for one already running.
    return take(MobileStart(data.data(), cache.data(), const_cast<char*>("9.9"), cb));
  }
  fs::path root_;
};

TEST_F(Kernel, StartRefusesRelativeOrEmptyDirectoriesAndCreatesNothing) {
  const std::string refusal = "absolute app data and cache directories and frame receiver required";
  std::string abs = (root_ / "x").string();
  struct Case {
    const char* data;
    const char* cache;
    bool callback;
  };
  // Each row breaks one argument and keeps the others valid. The null directory becomes an empty
  // string on its way in and is refused as such.
  const Case cases[] = {{"relative/data", abs.c_str(), true},
                        {abs.c_str(), "", true},
                        {nullptr, abs.c_str(), true},
                        {abs.c_str(), abs.c_str(), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(take(MobileStart(const_cast<char*>(c.data), const_cast<char*>(c.cache),
                               const_cast<char*>("1"), c.callback ? onFrame : nullptr)),
              refusal);
  }
  // This path was the valid data directory of two refused rows, so it shows that the arguments are
  // checked before anything is created.
  EXPECT_FALSE(fs::exists(root_ / "x"));
  EXPECT_FALSE(fs::exists("relative"));
  // A failed start leaves the slot empty.
  EXPECT_EQ(send("{}"), "kernel unavailable");
}

// Whatever program loads the library, once the kernel runs in it no other
// process of the user can read its memory or environment through /proc.
TEST_F(Kernel, StartingTheKernelClosesTheProcessToInspection) {
  // Set to 1 first, since a kernel started by an earlier test in this process would have left it
  // at 0 and the check would prove nothing.
  ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  ASSERT_EQ(start(), "");
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

TEST_F(Kernel, StartCreatesDirectoriesAndASecondStartChangesNothing) {
  ASSERT_EQ(start(), "");
  struct stat st {};
  ASSERT_EQ(stat((root_ / "data" / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(root_ / "cache" / "sessions"));
  // a second start with bad arguments and another callback: NULL, no effect
  EXPECT_EQ(take(MobileStart(const_cast<char*>("rel"), nullptr, nullptr, onFrameOther)), "");
  // The answer has to reach the first callback and carry the first start's version and directory.
  ASSERT_EQ(send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}"), "");
  std::string f = next();
  // Stops here on a timeout, because back() on an empty string is undefined.
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.back(), '\n');
  json r = json::parse(f);
  EXPECT_EQ(r["result"]["version"], "9.9");
  EXPECT_EQ(r["result"]["dataHome"], (root_ / "data" / "private").string());
  std::lock_guard<std::mutex> g(gHost.mu);
  EXPECT_EQ(gHost.other, 0);
}

// libcurl is opened by the kernel's first HTTP request, and the image, QR
// code and zip libraries by their first use: a host whose kernel has started
// and answered "initialize" maps none of them.
TEST_F(Kernel, AKernelWithoutRequestsMapsNoLibcurl) {
  // Libraries that another test has loaded could still be mapped in this process. The body reports
  // trouble as text, and "" stands for success.
  norvel::testing::InFreshProcess([&]() -> std::string {
    if (std::string e = start(); !e.empty()) return "start: " + e;
    if (std::string e = send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}"); !e.empty()) {
      return "send: " + e;
    }
    std::string f = next();
    if (f.find("\"result\"") == std::string::npos) return "initialize: " + f;
    std::string mapped;
    for (const char* lib : {"libcurl", "libpng", "libturbojpeg", "libgif", "libqrencode", "libzip"}) {
      if (norvel::testing::Maps(lib)) mapped += std::string(lib) + " is mapped\n";
    }
    return mapped;
  });
}

// The kernel's log lines go to its file in the cache directory, not to the
// host's terminal.
TEST_F(Kernel, LogLinesGoToTheCacheDirectory) {
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(start(), "");
  // Stopping before the capture ends brings the shutdown's own output under the check too.
  MobileStop();
  std::string terminal = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(terminal.find("database connected and migrated"), std::string::npos) << terminal;
  std::ifstream f(root_ / "cache" / "kernel.log");
  std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The leading space is the one that ends the time stamp.
  EXPECT_NE(log.find(" INFO database connected and migrated driver=sqlite\n"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(stat((root_ / "cache" / "kernel.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Kernel, SendCompactsAndRefusesWhatIsNotOneValue) {
  ASSERT_EQ(start(), "");
  // spread over lines: arrives as one compact line
  ASSERT_EQ(send("{\n  \"id\" : \"a b\",\n  \"method\" : \"initialize\"\n}\n"), "");
  json r = json::parse(next());
  EXPECT_EQ(r["id"], "a b");
  // The refusals from here on come out of Send's validation, before the pipe is written. They
  // cause no reply, so the next frame taken below belongs to id 2.
  EXPECT_EQ(send(""), "unexpected end of JSON input");
  EXPECT_EQ(send("{\"id\":1} {\"id\":2}"), "invalid character '{' after top-level value");
  EXPECT_EQ(send("{\"id\":"), "unexpected end of JSON input");
  EXPECT_EQ(send("   "), "unexpected end of JSON input");
  // one level deeper than the reader takes
  EXPECT_EQ(send("{\"id\":1,\"params\":" + std::string(10000, '[') + std::string(10000, ']') + "}"),
            "exceeded max depth");
  // a frame, but no request: answered with its id
  ASSERT_EQ(send("{\"id\":2,\"method\":\"\"}"), "");
  EXPECT_EQ(next(), "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32600,\"message\":\"invalid request\"}}\n");
  // any JSON value is sent; an array is not a frame
  ASSERT_EQ(send("[1]"), "");
  EXPECT_EQ(next(), "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"invalid JSON\"}}\n");
}

TEST_F(Kernel, FrameSizeBoundary) {
  ASSERT_EQ(start(), "");
  const std::string head = "{\"method\":\"x\",\"params\":\"";
  const std::string tail = "\"}";
  // Pads the string to an exact total. Head and tail take 26 bytes, so 16777215 needs 16777189
  // letters, and with no whitespace compacting leaves the size as it is.
  auto frameOf = [&](size_t total) { return head + std::string(total - head.size() - tail.size(), 'a') + tail; };
  // The largest frame allowed; its line feed brings it to 16777216 bytes. It carries no id, and
  // the last check counts on no reply to it.
  EXPECT_EQ(send(frameOf(16777215)), "");
  EXPECT_EQ(send(frameOf(16777216)), "frame too large");
  // still serving
  ASSERT_EQ(send("{\"id\":5,\"method\":\"initialize\"}"), "");
  EXPECT_EQ(json::parse(next())["id"], 5);
}

TEST_F(Kernel, ShutdownThenSendFailsUntilStopAndStartAgain) {
  ASSERT_EQ(start(), "");
  ASSERT_EQ(send("{\"id\":1,\"method\":\"shutdown\"}"), "");
  EXPECT_EQ(next(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  // once the shutdown has completed every send fails with the pipe's error
  std::string err;
  // The reply can arrive before the serving task has closed its read end, so sends may still
  // succeed for a while. This tries for about 2.5 seconds.
  for (int i = 0; i < 500 && err.empty(); i++) {
    err = send("{\"method\":\"nope\"}");
    if (err.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(err, "io: read/write on closed pipe");
  EXPECT_EQ(start(), "");  // NULL without starting anything
  // A kernel that has shut down still fills the slot; only MobileStop empties it.
  EXPECT_EQ(send("{\"id\":2,\"method\":\"initialize\"}"), "io: read/write on closed pipe");
  MobileStop();
  ASSERT_EQ(start(), "");
  ASSERT_EQ(send("{\"id\":3,\"method\":\"initialize\"}"), "");
  EXPECT_EQ(json::parse(next())["id"], 3);
}

TEST_F(Kernel, StopWithoutKernelAndTwiceIsHarmless) {
  MobileStop();
  ASSERT_EQ(start(), "");
  MobileStop();
  MobileStop();
  EXPECT_EQ(send("{}"), "kernel unavailable");
}

TEST_F(Kernel, NoFrameReachesTheCallbackAfterStop) {
  ASSERT_EQ(start(), "");
  // The replies are not awaited, so the stop may come while requests are still unanswered.
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(send("{\"id\":" + std::to_string(i) + ",\"method\":\"initialize\"}"), "");
  }
  MobileStop();
  size_t seen;
  {
    std::lock_guard<std::mutex> g(gHost.mu);
    // Counted after MobileStop has returned, when the serving task is joined and the server
    // destroyed.
    seen = gHost.frames.size();
  }
  // Gives a late callback time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> g(gHost.mu);
  EXPECT_EQ(gHost.frames.size(), seen);
}

}  // namespace

// Whether a process that is not a zombie is in the group.
bool groupAlive(pid_t pgid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Only the entries named by a number are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    // A process may end between the listing and the read; its text is then empty and it is
    // skipped.
    if (close == std::string::npos) continue;
    // The command name in parentheses may itself hold spaces or ")", hence the search from the
    // end. From "42 (a) b) S 1 40" this reads state S, parent 1 and group 40.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") return true;
  }
  return false;
}

// The shell leaves a sleep in the background and then becomes the Python server, so ending the
// server process alone would leave the sleep running.
TEST_F(Kernel, NothingOfAnMCPServerSurvivesStop) {
  ASSERT_EQ(start(), "");
  std::string log = (root_ / "mcp.log").string();
  std::string script = ::norvel::testenv::testingDir() + "/fake_mcp_stdio.py";
  json params = {{"model", {{"baseUrl", "http://127.0.0.1:1/v1"}, {"model", "m"}, {"serviceProfile", "local"}}},
                 {"workdir", (root_ / "work").string()},
                 {"mcpServers",
                  {{"s", {{"command", "sh"},
                          {"args", {"-c", "sleep 600 & exec /usr/bin/python3 " + script + " ignore-eof " + log}}}}}}};
  json req = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "session/start"}, {"params", params}};
  ASSERT_EQ(send(req.dump()), "");
  json r;
  // Passes over frames without an id until the reply comes. A timeout gives "", which the parser
  // rejects with an exception.
  for (int i = 0; i < 100 && !r.contains("id"); i++) r = json::parse(next(30000));
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto tools = r["result"]["tools"];
  // The tool in the list shows that the server was started and has answered.
  ASSERT_NE(std::find(tools.begin(), tools.end(), "s__echo"), tools.end()) << r.dump();
  std::ifstream in(log);
  std::string word;
  pid_t pid = 0, pgid = 0;
  in >> word >> pid >> pgid;
  // Still 0 if the log could not be read, which would make the group checks meaningless.
  ASSERT_GT(pgid, 0);
  // Without this, a group that had already ended would let the last check pass.
  ASSERT_TRUE(groupAlive(pgid));
  MobileStop();
  // Checked at once, with no grace period: the group must be gone by the time MobileStop returns.
  EXPECT_FALSE(groupAlive(pgid));
}

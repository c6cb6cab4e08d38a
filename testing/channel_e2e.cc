/*
 * Runs the kernel program as a child process and talks to it in JSON lines over its stdin and
 * stdout. Start forks it and starts a reader thread, which files each output line under mu_ and
 * wakes the waiters. Call writes a request under inMu_ and then waits on mu_ for the answer with
 * its id; the methods for plugins, connections, bindings and status are built on it. Kill and Stop
 * wait for the process before they close the pipe and join the reader. Most failed requests leave
 * a text for LastError.
 */
#include "testing/channel_e2e.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/paths.h"
#include "testing/sqlite_rows.h"

// Declared outside the namespace, because inside it this would name a different variable. The
// kernel inherits the test's whole environment through it.
extern char** environ;

namespace norvel::fake {

namespace {

std::string makeTempRoot() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp then replaces the X's in place, so tmpl
  // holds the real path afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/norvel-channel-e2e-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

}  // namespace

ChannelE2E::ChannelE2E() {
  root_ = makeTempRoot();
  data_ = root_ + "/data";
  cache_ = root_ + "/cache";
  appDB_ = data_ + "/norvel.db";
  settingsPath_ = root_ + "/channel-settings.json";
  errPath_ = root_ + "/stderr.txt";
  std::filesystem::create_directories(data_);
  std::filesystem::create_directories(cache_);
  model.Start();
}

ChannelE2E::~ChannelE2E() {
  // The kernel goes first, so that it is no longer using the model server or the files when those
  // are taken away.
  if (pid_ > 0) Kill();
  model.Stop();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string ChannelE2E::Start(const json& settings) {
  if (pid_ > 0) Kill();
  json s = settings;
  // Set after the copy, so it overrides whatever the caller's settings say.
  s["allowLoopback"] = true;
  std::ofstream(settingsPath_) << s.dump();

  std::vector<std::string> args = {"norvel-kernel", "--data-dir",  data_,          "--cache-dir",
                                   cache_,          "--app-db",    appDB_,         "--keep-running",
                                   "--channel-settings", settingsPath_};
  // argv points into the strings of args, which must stay unchanged until execve.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int toChild[2], fromChild[2];
  // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes on 0, 1 and 2
  // don't carry the flag and stay open.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return "pipe failed";
  // NORVEL_BENCH_KERNEL runs another build (a saved "before", say).
  const char* other = std::getenv("NORVEL_BENCH_KERNEL");
  const std::string program = other ? other : testenv::programPath(program_);
  // Opened for appending, so Stderr() returns the text of all runs of this object, not just the
  // last.
  int errFD = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = fork();
  // After fork in a process with threads, the child may only make async-signal-safe calls. That is
  // why the path and the arguments are built beforehand.
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    if (errFD >= 0) dup2(errFD, 2);
    // If this fails, the child exits with 127, the reader meets the end of the pipe, and the first
    // Call below comes back null.
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  if (errFD >= 0) ::close(errFD);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (pid < 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return "fork failed";
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    // Waiters search from the first frame, so those of an earlier run must go before the new
    // reader starts. Notice counts start again from zero too.
    frames_.clear();
    parsed_.clear();
    notices_.clear();
    ended_ = false;
  }
  pid_ = pid;
  {
    std::lock_guard<std::mutex> g(inMu_);
    in_ = toChild[1];
  }
  reader_ = std::thread([this, fd = fromChild[0]] { readLoop(fd); });
  // The first request doubles as the check that the kernel is up. On failure pid_ stays set, so a
  // later Start, Kill or the destructor still cleans up.
  json r = Call("plugin/list", json::object(), std::chrono::seconds(120));
  if (!r.contains("result")) return "the kernel did not start: " + r.dump() + "\n" + Stderr();
  return "";
}

void ChannelE2E::readLoop(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0, nl;
    std::lock_guard<std::mutex> g(mu_);
    // A read can end in the middle of a line. With "A\nB" in buf, "A" is filed and "B" stays until
    // its newline arrives.
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      std::string line = buf.substr(start, nl - start);
      start = nl + 1;
      frames_.push_back(line);
      // Parsing without exceptions: a line that isn't JSON becomes a discarded value that matches
      // no waiter, while its text stays in Frames().
      json f = json::parse(line, nullptr, false);
      // A method without an id is a notification; one with an id is a request from the kernel and
      // is not counted.
      if (f.is_object() && !f.contains("id") && f.contains("method") && f["method"].is_string()) {
        notices_[f["method"].get<std::string>()]++;
      }
      parsed_.push_back(std::move(f));
    }
    buf.erase(0, start);
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> g(mu_);
  // Set under mu_ once the output ends, so waiters give up at once instead of sitting out their
  // time.
  ended_ = true;
  cv_.notify_all();
}

// Runs after waitpid. Start assigns a new thread to reader_, which would terminate the program if
// the old one were still joinable.
void ChannelE2E::reap() {
  {
    std::lock_guard<std::mutex> g(inMu_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

void ChannelE2E::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  reap();
}

// Answers the exit code, or -1 when nothing was running or a signal ended the process. The wait
// for the process has no time limit.
int ChannelE2E::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  reap();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Answers the whole reply, error replies included, or null when the kernel isn't running, ends
// first or takes too long. contains() is false on null, so callers test for "result" without a
// separate null check.
ChannelE2E::json ChannelE2E::Call(const std::string& method, const json& params, std::chrono::milliseconds wait) {
  int id;
  {
    std::lock_guard<std::mutex> g(mu_);
    id = ++nextID_;
  }
  std::string line = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
  {
    // A write blocked on a full pipe ends when the kernel dies, so Kill and
    // Stop, which wait for that first, never wait on it for long.
    std::lock_guard<std::mutex> g(inMu_);
    // Holding inMu_ for the whole line keeps requests of several threads from mixing. mu_ stays
    // free meanwhile, so the reader can go on draining output while this write is blocked.
    if (in_ < 0) return nullptr;
    for (size_t off = 0; off < line.size();) {
      ssize_t n = ::write(in_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      off += static_cast<size_t>(n);
    }
  }
  std::unique_lock<std::mutex> lk(mu_);
  json found;
  cv_.wait_for(lk, wait, [&] {
    for (const json& f : parsed_) {
      // The kernel's own requests may carry the same number, so a frame with a method is not an
      // answer. An answer that came before the wait began is found as well, since the search
      // covers all frames.
      if (f.is_object() && f.contains("id") && f["id"] == id && !f.contains("method")) {
        found = f;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

ChannelE2E::json ChannelE2E::AwaitNotice(const std::string& method, const std::function<bool(const json&)>& match,
                                        std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lk(mu_);
  json found;
  // Notices that came before the call count too, and the same one can match again in a later call.
  // match runs with mu_ held, so it must not use Call, Frames or anything else that takes that
  // lock.
  cv_.wait_for(lk, wait, [&] {
    for (const json& f : parsed_) {
      if (f.is_object() && !f.contains("id") && f.value("method", "") == method &&
          (!match || match(f.value("params", json())))) {
        found = f;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

bool ChannelE2E::AwaitNoticeCount(const std::string& method, size_t n, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lk(mu_);
  // The wait also ends when the kernel does, so the count is checked once more. It covers
  // everything since the last Start.
  return cv_.wait_for(lk, wait, [&] { return notices_[method] >= n || ended_; }) && notices_[method] >= n;
}

std::vector<std::string> ChannelE2E::Frames() {
  std::lock_guard<std::mutex> g(mu_);
  return frames_;
}

std::string ChannelE2E::Stderr() const {
  std::stringstream ss;
  ss << std::ifstream(errPath_).rdbuf();
  return ss.str();
}

// Takes mu_, so it must not be called with that lock held. The frame's text is cut to 2000 bytes.
void ChannelE2E::fail(const std::string& what, const json& frame) {
  std::lock_guard<std::mutex> g(mu_);
  lastError_ = what + ": " + frame.dump().substr(0, 2000);
}

std::string ChannelE2E::LastError() {
  std::lock_guard<std::mutex> g(mu_);
  return lastError_;
}

// Answers the new provider's id, or 0 on failure.
int64_t ChannelE2E::AddProvider(const std::string& modelName) {
  json r = Call("provider/create",
                {{"name", "Loopback"}, {"baseUrl", model.BaseURL()}, {"apiKey", "k"}, {"models", {modelName}}});
  if (!r.contains("result") || !r["result"].contains("id")) {
    fail("provider/create", r);
    return 0;
  }
  return r["result"]["id"].get<int64_t>();
}

std::string ChannelE2E::PluginUUID(const std::string& name) {
  json r = Call("plugin/list");
  if (r.contains("result")) {
    for (const json& p : r["result"].value("plugins", json::array())) {
      if (p.value("name", "") == name) return p.value("uuid", "");
    }
  }
  fail("no plugin " + name, r);
  return "";
}

std::string ChannelE2E::EnablePlugin(const std::string& pluginUUID) {
  json r = Call("plugin/toggle", {{"uuid", pluginUUID}, {"enabled", true}});
  if (r.contains("result")) return "";
  fail("plugin/toggle", r);
  return r.is_object() && r.contains("error") ? r["error"].value("message", "error") : "no answer";
}

// Creates the connection first because each setting needs its id, and enables the plugin last,
// with the settings in place. A failed step gives an empty Connected; a connection already created
// stays.
ChannelE2E::Connected ChannelE2E::Connect(const std::string& pluginName,
                                          const std::map<std::string, std::string>& config,
                                          const std::string& connectionName) {
  std::string plugin = PluginUUID(pluginName);
  if (plugin.empty()) return {};
  std::string conn = CreateConnection(plugin, connectionName);
  if (conn.empty()) return {};
  for (const auto& [k, v] : config) {
    if (!SetConfig(plugin, conn, k, v).empty()) return {};
  }
  if (!EnablePlugin(plugin).empty()) return {};
  return {plugin, conn};
}

std::string ChannelE2E::CreateConnection(const std::string& pluginUUID, const std::string& name) {
  json r = Call("channel/connectionCreate", {{"pluginUuid", pluginUUID}, {"name", name}});
  if (!r.contains("result")) {
    fail("channel/connectionCreate", r);
    return "";
  }
  return r["result"].value("uuid", "");
}

// An empty string means success here, as in EnablePlugin and Authorize. In CreateConnection and
// PluginUUID it means failure.
std::string ChannelE2E::SetConfig(const std::string& pluginUUID, const std::string& connectionID,
                                  const std::string& key, const std::string& value) {
  json r = Call("plugin/setConfig", {{"uuid", pluginUUID}, {"connectionId", connectionID}, {"key", key}, {"value", value}});
  if (r.contains("result")) return "";
  fail("plugin/setConfig", r);
  return r.is_object() && r.contains("error") ? r["error"].value("message", "error") : "no answer";
}

std::string ChannelE2E::AppRows(const std::string& sql) { return SqliteRows(appDB_, sql); }

bool ChannelE2E::AwaitAppRows(const std::string& sql, const std::string& want,
                              std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Compares the whole text, and asks at least once even with no time to wait. It doesn't notice
    // a kernel that has ended, so it then uses up the full time.
    if (AppRows(sql) == want) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ChannelE2E::json ChannelE2E::Bindings() {
  json r = Call("channel/bindings");
  if (!r.contains("result")) {
    fail("channel/bindings", r);
    return json::array();
  }
  return r["result"].value("bindings", json::array());
}

// Bindings and statuses change without a notification: both are asked for
// again until they match.
template <class List>
static ChannelE2E::json awaitMatch(List list, const std::function<bool(const ChannelE2E::json&)>& match,
                                   std::chrono::milliseconds wait, const std::function<bool()>& running) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    for (const auto& b : list()) {
      // No lock is held here, so match may itself make calls.
      if (match(b)) return b;
    }
    // Time is checked only between queries, so one slow answer can stretch the wait past its
    // limit.
    if (!running() || std::chrono::steady_clock::now() > until) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ChannelE2E::json ChannelE2E::AwaitBinding(const std::function<bool(const json&)>& match,
                                          std::chrono::milliseconds wait) {
  return awaitMatch([this] { return Bindings(); }, match, wait, [this] { return Running(); });
}

std::string ChannelE2E::Authorize(const json& binding, int64_t providerID, const std::string& modelName,
                                  const json& extra) {
  json p = {{"pluginUuid", binding.value("pluginUuid", "")},
            {"channelId", binding.value("channelId", "")},
            {"connectionId", binding.value("connectionId", "")},
            {"externalKey", binding.value("externalKey", "")},
            {"providerId", providerID},
            {"model", modelName}};
  // Applied last, so extra can replace a field set above, such as "model", as well as add new
  // ones.
  for (auto& [k, v] : extra.items()) p[k] = v;
  json r = Call("channel/authorize", p);
  if (r.contains("result")) return "";
  fail("channel/authorize", r);
  return r.is_object() && r.contains("error") ? r["error"].value("message", "error") : "no answer";
}

// A failed request gives an empty list, as in Bindings, so the waiting loops just ask again; the
// reason is in LastError.
ChannelE2E::json ChannelE2E::Status() {
  json r = Call("channel/status");
  if (!r.contains("result")) {
    fail("channel/status", r);
    return json::array();
  }
  return r["result"].value("channels", json::array());
}

ChannelE2E::json ChannelE2E::AwaitStatus(const std::string& connectionID,
                                         const std::function<bool(const json&)>& match,
                                         std::chrono::milliseconds wait) {
  return awaitMatch([this] { return Status(); },
                    [&](const json& s) { return s.value("connectionId", "") == connectionID && match(s); }, wait,
                    [this] { return Running(); });
}

}  // namespace norvel::fake

// End-to-end support for the messaging channels: norvel-kernel as the
// plugin host in a child process, driven through frames on its standard
// input, with a provider on a fake model and the channel addresses pointed
// at loopback fakes.
//
//   fake::ChannelE2E e2e;                       // a temporary root, the fake model started
//   ASSERT_EQ(e2e.Start({{"telegramApiBase", tg.BaseURL()}}), "");
//   int64_t provider = e2e.AddProvider();       // "provider/create" on the fake model
//   auto c = e2e.Connect("Telegram", {{"bot_token", "123:abc"}});  // create, setConfig, toggle
//   // or step by step: PluginUUID, CreateConnection, SetConfig, EnablePlugin
//   json b = e2e.AwaitBinding([](const json& b) { return b["externalKey"] == "7"; });
//   e2e.Authorize(b, provider);
//   e2e.model.Requests() ...                    // what the agent sent
//   e2e.Kill(); e2e.Start(...);                 // kill -9, then the same directories again
//
// The kernel's standard error goes to a file (Stderr()); every frame it
// wrote is kept (Frames()). NORVEL_BENCH_KERNEL names another norvel-kernel
// to start (a benchmark comparing builds).
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_model.h"

namespace norvel::fake {

class ChannelE2E {
 public:
  using json = nlohmann::json;

  // A fresh temporary root (removed at the end) and a started fake model.
  ChannelE2E();
  ~ChannelE2E();
  ChannelE2E(const ChannelE2E&) = delete;
  ChannelE2E& operator=(const ChannelE2E&) = delete;

  // Writes the channel settings (these members plus "allowLoopback": true)
  // and starts `norvel-kernel --data-dir D --cache-dir C --app-db D/norvel.db
  // --keep-running --channel-settings FILE`; "" once it answers a frame, or
  // what went wrong. A running kernel is killed first.
  std::string Start(const json& settings = json::object());
  // The build target started instead of norvel-kernel (one built beside
  // it, such as norvel-kernel-short-budget).
  void UseProgram(std::string target) { program_ = std::move(target); }
  // kill -9 and wait for it.
  void Kill();
  // SIGTERM and wait; the exit status (-1 when it did not exit by itself).
  int Stop();
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

  // A request and its response (null after the wait or when the kernel ended).
  json Call(const std::string& method, const json& params = json::object(),
            std::chrono::milliseconds wait = std::chrono::seconds(60));
  // The first notification of method (since this start) whose params match.
  json AwaitNotice(const std::string& method, const std::function<bool(const json&)>& match = nullptr,
                   std::chrono::milliseconds wait = std::chrono::seconds(60));
  // Waits until n notifications of method arrived since this start.
  bool AwaitNoticeCount(const std::string& method, size_t n,
                        std::chrono::milliseconds wait = std::chrono::seconds(60));
  // Every frame of this start, as written.
  std::vector<std::string> Frames();
  // The standard error of every start so far.
  std::string Stderr() const;

  // The steps below answer "", 0 or null on failure, and LastError() then
  // says what the kernel answered.
  //
  // "provider/create" of an OpenAI-compatible provider on the fake model;
  // its id.
  int64_t AddProvider(const std::string& model = "fake-model");
  // The uuid of the plugin of this name.
  std::string PluginUUID(const std::string& name);
  // "plugin/toggle" on (a channel plugin needs a configured connection
  // first); the error frame's message, or "".
  std::string EnablePlugin(const std::string& pluginUUID);
  // "channel/connectionCreate"; the connection's uuid.
  std::string CreateConnection(const std::string& pluginUUID, const std::string& name = "");
  // "plugin/setConfig"; the error frame's message, or "".
  std::string SetConfig(const std::string& pluginUUID, const std::string& connectionID, const std::string& key,
                        const std::string& value);
  // The usual start of a test: a connection of the plugin with these
  // values, then the plugin enabled. The plugin's and the connection's uuids
  // ("" on failure).
  struct Connected {
    std::string plugin, connection;
  };
  Connected Connect(const std::string& pluginName, const std::map<std::string, std::string>& config,
                    const std::string& connectionName = "");
  // "channel/bindings".
  json Bindings();
  // Waits until a binding matches (checked on each change the kernel makes
  // visible, at most `wait`); null after the wait.
  json AwaitBinding(const std::function<bool(const json&)>& match,
                    std::chrono::milliseconds wait = std::chrono::seconds(60));
  // "channel/authorize" of this binding with the provider and model; extra
  // members are added to the request. The error frame's message, or "".
  std::string Authorize(const json& binding, int64_t providerID, const std::string& model = "fake-model",
                        const json& extra = json::object());
  // "channel/status" entries.
  json Status();
  // Waits until the connection's status matches.
  json AwaitStatus(const std::string& connectionID, const std::function<bool(const json&)>& match,
                   std::chrono::milliseconds wait = std::chrono::seconds(60));

  // The rows sqlite3 prints for sql against the application database, one
  // line per row, columns joined by "|" (read beside the running kernel).
  std::string AppRows(const std::string& sql);
  // Waits until they are want (checked every 20 ms, at most `wait`).
  bool AwaitAppRows(const std::string& sql, const std::string& want,
                    std::chrono::milliseconds wait = std::chrono::seconds(60));

  // What the last failed step answered.
  std::string LastError();

  const std::string& Root() const { return root_; }
  const std::string& DataDir() const { return data_; }
  const std::string& CacheDir() const { return cache_; }
  const std::string& AppDB() const { return appDB_; }

  ModelServer model;

 private:
  void readLoop(int fd);
  void reap();
  void fail(const std::string& what, const json& frame);

  std::string root_, data_, cache_, appDB_, settingsPath_, errPath_;
  std::string program_ = "norvel-kernel";
  pid_t pid_ = -1;
  // The kernel's standard input. Written and closed under inMu_: a Call on
  // another thread must not write to a descriptor that Kill or Stop closed
  // and the process reused. Not mu_, which the reader needs while a write
  // waits for the kernel to read.
  std::mutex inMu_;
  int in_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::vector<json> parsed_;
  std::map<std::string, size_t> notices_;  // by method
  bool ended_ = false;
  int nextID_ = 0;
  std::string lastError_;
};

}  // namespace norvel::fake

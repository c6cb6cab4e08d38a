// The host of the page: serves the embedded web interface on the loopback
// address and carries command calls and events over one authenticated
// WebSocket at "/ipc" (the protocol is described in web/src/bridge.ts).
//
// Every request must name the listener's own address in Host, the socket's
// upgrade must come from the page's own Origin, and its first message must
// carry the run's token. One page is served at a time: a newly authenticated
// page replaces the previous one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "commands.h"
#include "context.h"
#include "paths.h"
#include "system_ui.h"

namespace norvel::shell {

// A plugin's native side: answers "plugin:NAME|COMMAND" calls that the
// window's grants allow. Returns false for a command it does not have.
using PluginHandler =
    std::function<bool(std::string_view command, std::string_view argsJSON, Reply reply)>;

struct ServerOptions {
  uint16_t port = 0;  // 0: any free port
  PathService paths;
  // Defaults to xdg-open (see opener.h); tests put their own here.
  std::function<Error(std::string_view url)> openURL;
  // Defaults to the desktop's save dialog (see dialog.h).
  std::function<Result<std::optional<std::string>>(std::string_view name)> saveDialog;

  // Limits that keep a stuck or hostile peer from holding the shell.
  // An upgraded socket must show the token within this time.
  std::chrono::milliseconds tokenTimeout{5000};
  // Connections that have not shown the token (page loads included); a new
  // one beyond this drops the oldest.
  size_t maxUnauthenticated = 32;
  // Bytes waiting to be sent to the page; a page that falls this far behind
  // is closed. One message is always taken, however large.
  size_t sendQueueLimit = size_t(128) << 20;
  // How long a closing socket may take to finish its close before it is cut.
  std::chrono::milliseconds closeTimeout{5000};
  // How long the page may take after a stop signal to finish its writes.
  std::chrono::milliseconds stopGrace{10000};
  // Told on the event loop's thread of what the limits did ("accept failed",
  // "token timeout", "unauthenticated limit", "send queue full"); for
  // diagnostics and tests.
  std::function<void(std::string_view what)> trace;
};

// Raises the soft limit of open descriptors to the hard limit: the page's
// connections and the kernel's databases and clients share it.
Error RaiseDescriptorLimit();

// The kept port, a setting in "shell.json" in the data directory:
// {"port": N, "keepPort": true}. While keepPort is true (the default) the
// shell listens on the kept port, the one of its first run, whenever that is
// free, so the page's address stays the same (the token is new each run);
// false takes any free port each time.
struct PortSetting {
  uint16_t port = 0;
  bool keepPort = true;
};
PortSetting LoadPortSetting(const std::string& dataDir);
Error SavePortSetting(const std::string& dataDir, const PortSetting& setting);

class Server : public AppHandle, public SystemUI {
 public:
  // Binds 127.0.0.1 at the given port.
  static Result<std::unique_ptr<Server>> Listen(ServerOptions options);
  // Binds the kept port when it is free, else any free port for this run
  // only (see PortSetting and TakeBusyKeptPort); without a kept port the one
  // it got is kept. options.port is not looked at.
  static Result<std::unique_ptr<Server>> ListenOnKeptPort(ServerOptions options);
  ~Server() override;

  uint16_t Port() const;
  const std::string& Token() const;
  // The address to open: "http://127.0.0.1:PORT/#t=TOKEN".
  std::string PageURL() const;
  // The page's allowed network origins (for the context's policy).
  Origins PageOrigins() const;

  // Installs the generated context (policy, assets) before Run.
  void SetContext(GeneratedContext context);
  void SetCommands(CommandTable commands);
  void AddPlugin(std::string name, PluginHandler handler);

  // Runs the event loop on the calling thread until Stop.
  void Run();
  // Ends Run; safe from any thread and from a signal handler's thread.
  void Stop();
  // Stops on SIGINT or SIGTERM (while Run runs), once the page has finished
  // its writes (see stopGrace); a second signal stops at once.
  void StopOnSignals();
  // Waits for every command task still running.
  void JoinTasks();

  bool Emit(std::string_view label, std::string_view event, std::string payload) override;
  Result<std::string> DataDir() const override;
  Result<std::string> CacheDir() const override;
  Result<std::string> DownloadDir() const override;
  Error OpenURL(std::string_view url) override;
  Result<std::optional<std::string>> SaveDialog(std::string_view suggestedName) override;
  uint16_t TakeBusyKeptPort() override;

  void Post(std::function<void()> fn) override;
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) override;
  uint64_t PresentAlert(std::string title, std::string message, std::vector<AlertAction> actions,
                        std::function<void(size_t)> onAction) override;
  void SetAlertMessage(uint64_t alert, std::string message) override;
  void DismissAlert(uint64_t alert) override;
  bool WindowShown() const override;
  bool AppActive() const override;
  uint64_t ObserveBackground(std::function<void()> fn) override;
  void StopObserving(uint64_t observer) override;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::shell

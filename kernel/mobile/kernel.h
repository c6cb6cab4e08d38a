// The mobile entry: a running frame server joined to an in-memory pipe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"
#include "base/task.h"
#include "mobile/kernel_log.h"
#include "mobile/pipe.h"

namespace norvel::server {
class Server;
}

namespace norvel::mobile {

// The sink of outgoing frames.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void OnFrame(std::string_view frame) = 0;
};

// The largest frame MobileSend accepts (its line feed makes it 16 MiB).
constexpr size_t kMaxFrame = 16 * 1024 * 1024 - 1;

class Kernel {
 public:
  ~Kernel();
  // Hands one frame to the server: exactly one JSON value, sent compacted
  // as one line.
  Error Send(std::string_view frameText);
  // Stops the server and waits until it has shut down. Acts once.
  void Close();
  // Waits until the server has stopped serving: after Close, or once it has
  // answered "shutdown".
  void WaitStopped() { done.Wait(); }

 private:
  friend Result<std::unique_ptr<Kernel>> OpenWithCache(const std::string&, const std::string&,
                                                       const std::string&,
                                                       std::shared_ptr<Receiver>);
  friend Result<std::unique_ptr<Kernel>> OpenPluginHost(const std::string&, const std::string&,
                                                        const std::string&, const std::string&,
                                                        std::shared_ptr<Receiver>);
  static Result<std::unique_ptr<Kernel>> open(const std::string& dataDir, const std::string& cacheDir,
                                              const std::string& version, const std::string& appDB,
                                              bool pluginHost, std::shared_ptr<Receiver> receiver);
  Kernel() = default;

  struct Output : io::Writer {
    std::shared_ptr<Receiver> receiver;
    Error Write(std::string_view data) override {
      receiver->OnFrame(data);
      return Error();
    }
  };

  Pipe input;
  CancelFunc cancel;
  Event done;
  std::once_flag once;
  Output output;
  std::shared_ptr<KernelLog> log;
  std::unique_ptr<server::Server> srv;
  Task serving;
};

// Prepares the directories, builds the server with the models-only mobile
// options and starts its read loop. Returns once the server is constructed.
// The kernel's log lines go to "kernel.log" in the cache directory.
Result<std::unique_ptr<Kernel>> OpenWithCache(const std::string& dataDir, const std::string& cacheDir,
                                              const std::string& version,
                                              std::shared_ptr<Receiver> receiver);

// The same kernel with its plugin host: the application database at the
// absolute path appDB, outside the models-only and mobile modes, so plugins
// install and their channels run.
Result<std::unique_ptr<Kernel>> OpenPluginHost(const std::string& dataDir, const std::string& cacheDir,
                                               const std::string& version, const std::string& appDB,
                                               std::shared_ptr<Receiver> receiver);

}  // namespace norvel::mobile

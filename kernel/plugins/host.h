// The channel contract and the channel host: one supervised connection for
// every ready connection of every enabled plugin that contributes a
// messaging channel, restarted with back-off when an attempt fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"
#include "model/records.h"
#include "plugins/config.h"
#include "plugins/gateway.h"

namespace norvel::plugins {

using ChannelState = std::string;
inline constexpr std::string_view kChannelStarting = "starting";
inline constexpr std::string_view kChannelRunning = "running";
inline constexpr std::string_view kChannelRetrying = "retrying";
inline constexpr std::string_view kChannelFailed = "failed";
inline constexpr std::string_view kChannelStopped = "stopped";

struct ChannelStatus {
  std::string PluginUUID;
  std::string PluginName;
  std::string ChannelID;
  std::string DisplayName;
  std::string ConnectionID;
  ChannelState State;
  int64_t Attempts = 0;
  std::string LastError;
  model::Time StartedAt;
  NORVEL_JSON_FIELDS(json::Field("plugin_uuid", &ChannelStatus::PluginUUID),
                     json::Field("plugin_name", &ChannelStatus::PluginName),
                     json::Field("channel_id", &ChannelStatus::ChannelID),
                     json::Field("display_name", &ChannelStatus::DisplayName, json::IfSet),
                     json::Field("connection_id", &ChannelStatus::ConnectionID, json::IfSet),
                     json::Field("state", &ChannelStatus::State),
                     json::Field("attempts", &ChannelStatus::Attempts, json::IfSet),
                     json::Field("last_error", &ChannelStatus::LastError, json::IfSet),
                     json::Field("started_at", &ChannelStatus::StartedAt, json::IfSet));
};

// How long a caller that deletes a connection's rows waits for the runs
// RestartConnection ended.
inline constexpr Duration kRestartWait = std::chrono::seconds(30);

// The host's log: receives finished lines.
using HostLogger = std::function<void(const std::string& line)>;

// An adapter's logger: formats the line and puts "[" + the connection's
// name + "] " in front; the name is never read as a format.
class ChannelLog {
 public:
  ChannelLog() = default;
  ChannelLog(std::string connectionName, HostLogger sink)
      : prefix_("[" + std::move(connectionName) + "] "), sink_(std::move(sink)) {}
  void operator()(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  std::string prefix_;
  HostLogger sink_;
};

// What one supervised connection keeps from one attempt to the next: the
// adapter's running turns, which outlive an attempt that fails (a poll
// answered 502, a stream the service ends) and end only with the
// connection: stopped on purpose, failed for good or shut down.
class ConnectionKeep {
 public:
  ConnectionKeep() = default;
  ConnectionKeep(const ConnectionKeep&) = delete;
  ConnectionKeep& operator=(const ConnectionKeep&) = delete;

  // What the connection keeps as a T, made by make on first use.
  template <class T, class Make>
  std::shared_ptr<T> Get(Make make) EXCLUDES(mu_) {
    std::shared_ptr<void> replaced;
    MutexLock g(mu_);
    if (kept_ && type_ == &typeid(T)) return std::static_pointer_cast<T>(kept_);
    std::shared_ptr<T> made = make();
    replaced = std::exchange(kept_, made);
    type_ = &typeid(T);
    g.Unlock();
    return made;
  }
  // Whether the connection ends because the kernel shuts down.
  bool ShuttingDown() const { return shuttingDown_.load(); }

 private:
  friend class Host;
  void shutDown() { shuttingDown_.store(true); }
  // Lets go of what is kept; its owner's destructor ends the turns.
  void end() EXCLUDES(mu_) {
    std::shared_ptr<void> gone;
    MutexLock g(mu_);
    gone.swap(kept_);
    type_ = nullptr;
    g.Unlock();
  }

  Mutex mu_;
  std::shared_ptr<void> kept_ GUARDED_BY(mu_);
  const std::type_info* type_ GUARDED_BY(mu_) = nullptr;
  std::atomic<bool> shuttingDown_{false};
};

// How the attempt is doing as its adapter sees it. Working: the service
// answers as it should (a poll answered, a stream subscribed). Trouble: it
// does not, while the adapter tries again within the attempt; Retrying
// says also how many of its tries in a row failed, which count among the
// connection's attempts. An attempt that begins after a failed one shows
// as retrying, with that failure, until it reports Working. Reports of an
// attempt that has ended change nothing.
class AttemptReport {
 public:
  AttemptReport() = default;  // reports nowhere
  explicit AttemptReport(std::function<void(const Error& trouble, int64_t tries)> report)
      : report_(std::move(report)) {}
  void Working() const {
    if (report_) report_(Error(), 0);
  }
  void Trouble(const Error& err) const {
    if (report_ && err) report_(err, 0);
  }
  void Retrying(const Error& err, int64_t tries) const {
    if (report_ && err) report_(err, tries);
  }

 private:
  std::function<void(const Error&, int64_t)> report_;
};

// What an adapter's Run receives.
struct ChannelDeps {
  std::string PluginUUID;
  std::string ConnectionID;  // the connection row's uuid
  std::shared_ptr<const ConfigReader> Config;
  plugins::Gateway* Gateway = nullptr;
  ChannelLog Log;
  // The connection's keep; none for a Run outside the host.
  std::shared_ptr<ConnectionKeep> Keep;
  // Where the connection's turns are kept until they are answered, for a
  // restarted kernel to tell the conversations it did not answer; none
  // keeps nothing.
  appdb::ApplicationStore* OpenTurns = nullptr;
  // Where the attempt tells the host how it is doing.
  AttemptReport Report;
};

// What the connection's current attempt holds (its socket, its session)
// for kept turns that began on an earlier one: none between attempts.
template <class T>
class Current {
 public:
  void Attach(std::shared_ptr<T> t) EXCLUDES(mu_) {
    MutexLock g(mu_);
    current_ = std::move(t);
  }
  // Only the attempt that attached it lets it go.
  void Detach(const T* t) EXCLUDES(mu_) {
    MutexLock g(mu_);
    if (current_.get() == t) current_.reset();
  }
  std::shared_ptr<T> Get() EXCLUDES(mu_) {
    MutexLock g(mu_);
    return current_;
  }

 private:
  Mutex mu_;
  std::shared_ptr<T> current_ GUARDED_BY(mu_);
};

// The T the connection keeps across attempts, or, without a keep, a fresh
// one that lives as long as the caller holds it.
template <class T, class Make>
std::shared_ptr<T> Kept(const ChannelDeps& deps, Make make) {
  return deps.Keep ? deps.Keep->Get<T>(std::move(make)) : make();
}

// A channel adapter. Run makes one connection attempt and returns when ctx
// ends or the connection fails: no error means the connection is over for
// good; the cancellation error (or any error once ctx ended) means it was
// stopped; any other error is a failed attempt that the host retries.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::string ID() const = 0;
  virtual Error Run(const Context& ctx, const ChannelDeps& deps) = 0;
};

// Makes a fresh adapter for each attempt.
using ChannelFactory = std::function<std::unique_ptr<Channel>()>;
using ChannelFactories = std::map<std::string, ChannelFactory>;

// The key of one supervised connection: plugin uuid, channel id and
// connection uuid, each trimmed, joined by "/".
std::string channelKey(std::string_view pluginUUID, std::string_view channelID,
                       std::string_view connectionUUID);

// The time the host goes by; tests run the back-off on one of their own.
class HostClock {
 public:
  virtual ~HostClock() = default;
  virtual TimePoint Now() = 0;
  // Waits d or until ctx ends; true when the full time passed.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// Durations as the log prints them: whole seconds, "45s", "1m30s", "2h0m5s".
std::string formatDuration(Duration d);

class Host;
using HostOption = std::function<void(Host&)>;
HostOption WithHostLogger(HostLogger log);
HostOption WithHostClock(std::shared_ptr<HostClock> clock);
// The store of the connections' open turns (ChannelDeps::OpenTurns).
HostOption WithOpenTurns(appdb::ApplicationStore* store);

class Host {
 public:
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Starts every desired connection that is not running and ends every
  // running one that is no longer desired. ctx is the parent of the
  // connections started, and must live as long as they should.
  Error Sync(const Context& ctx, const std::vector<model::Plugin>& plugins) EXCLUDES(mu_);
  // Ends and forgets the entries of this connection; starts nothing (the
  // caller runs Sync). With a wait, waits up to it for the ended runs to
  // finish (false when one is still running then).
  bool RestartConnection(std::string_view connectionUUID, Duration wait = Duration::zero()) EXCLUDES(mu_);
  std::vector<ChannelStatus> Status() EXCLUDES(mu_);
  // Marks every connection, running or started from now on, as ending
  // because the kernel shuts down.
  void ShuttingDown() EXCLUDES(mu_);
  // Ends every connection as the kernel shuts down and waits for all their
  // tasks and turns.
  void Stop() EXCLUDES(mu_);

 private:
  friend Result<std::unique_ptr<Host>> NewHost(plugins::Gateway*, const ConfigService*, ChannelFactories,
                                               std::vector<HostOption>);
  friend HostOption WithHostLogger(HostLogger);
  friend HostOption WithHostClock(std::shared_ptr<HostClock>);
  friend HostOption WithOpenTurns(appdb::ApplicationStore*);
  Host() = default;

  struct statusHolder {
    Mutex mu{kRankChannelStatus, "channelStatusMu"};
    ChannelStatus status GUARDED_BY(mu);
    // Counts the attempts begun and ended: a report counts while it is that
    // of the attempt under way.
    uint64_t attempt GUARDED_BY(mu) = 0;
    void set(const std::function<void(ChannelStatus&)>& change) {
      MutexLock g(mu);
      change(status);
    }
    ChannelStatus get() {
      MutexLock g(mu);
      return status;
    }
  };
  struct channelRun {
    CancelFunc cancel;
    std::shared_ptr<statusHolder> status;
    std::shared_ptr<norvel::Event> ended;  // set when its task and turns have ended
    std::shared_ptr<ConnectionKeep> keep;
  };
  struct desiredChannel {
    model::Plugin plugin;
    model::ChannelConnection connection;
    std::string channelID, provider, displayName;
    ChannelFactory factory;
  };

  Result<std::map<std::string, desiredChannel>> desired(const Context& ctx,
                                                        const std::vector<model::Plugin>& plugins);
  void start(const Context& parent, const std::string& key, const desiredChannel& d) REQUIRES(mu_);
  void supervise(const Context& ctx, const desiredChannel& d,
                 const std::shared_ptr<statusHolder>& holder,
                 const std::shared_ptr<ConnectionKeep>& keep);
  Error run(const Context& ctx, const desiredChannel& d, std::shared_ptr<const ConfigReader> values,
            const std::shared_ptr<ConnectionKeep>& keep, AttemptReport report);
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  ChannelFactories factories_;
  plugins::Gateway* gateway_ = nullptr;
  const ConfigService* config_ = nullptr;
  HostLogger log_;
  std::shared_ptr<HostClock> clock_;
  appdb::ApplicationStore* openTurns_ = nullptr;
  Mutex mu_{kRankHost, "hostMu"};
  std::map<std::string, channelRun> running_ GUARDED_BY(mu_);
  bool shuttingDown_ GUARDED_BY(mu_) = false;
  TaskGroup wg_;
};

// Builds a host over these factories (names trimmed; each must be in the
// provider registry and not empty).
Result<std::unique_ptr<Host>> NewHost(plugins::Gateway* gateway, const ConfigService* config,
                                      ChannelFactories factories, std::vector<HostOption> options = {});

}  // namespace norvel::plugins

/*
 * Keeps one background task for each connection that should be live. Sync works out the wanted set
 * from the plugin rows, cancels the running entries outside it and starts the missing ones. Each
 * start spawns a task in supervise, which loads the connection's config, makes one attempt through
 * run and pauses before the next. Status, RestartConnection and Stop work on the entries of
 * running_, guarded by mu_. An entry stays there after its task has stopped or failed, so a later
 * Sync does not revive it until something drops the entry, as RestartConnection does.
 */
#include "plugins/host.h"

#include <algorithm>
#include <cstdarg>
#include <set>

#include "base/strings.h"
#include "plugins/manifest.h"

namespace norvel::plugins {

namespace {

constexpr Duration kFirstBackoff = std::chrono::seconds(1);
constexpr Duration kMaxBackoff = std::chrono::seconds(60);
constexpr Duration kResetAfter = std::chrono::seconds(30);
// Attempts count from 0, so a connection that fails every time gets nine runs with eight pauses
// between them: 1, 2, 4, 8, 16, 32, 60 and 60 seconds, the doubled 32 being cut to kMaxBackoff.
constexpr int kLastAttempt = 8;

class steadyClock : public HostClock {
 public:
  TimePoint Now() override { return Clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override { return norvel::Sleep(ctx, d); }
};

}  // namespace

void ChannelLog::operator()(const char* fmt, ...) const {
  if (!sink_) return;
  va_list ap;
  va_start(ap, fmt);
  char buf[2048];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the whole line would have had, so n can exceed the buffer: a line
  // of 3000 bytes gives 3000 and is cut to the 2047 that fit before the terminator.
  sink_(prefix_ + std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)));
}

std::string channelKey(std::string_view pluginUUID, std::string_view channelID,
                       std::string_view connectionUUID) {
  std::string k(str::TrimSpace(pluginUUID));
  k += "/";
  k += str::TrimSpace(channelID);
  k += "/";
  k += str::TrimSpace(connectionUUID);
  return k;
}

std::string formatDuration(Duration d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Rounds halves away from zero, on the absolute value because integer division truncates: 1500
  // ms gives 2, -1500 ms gives -2, and 400 ms gives 0.
  int64_t s = ms < 0 ? -((-ms + 500) / 1000) : (ms + 500) / 1000;
  std::string sign = s < 0 ? "-" : "";
  if (s < 0) s = -s;
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return str::Sprintf("%s%lldh%lldm%llds", sign.c_str(), static_cast<long long>(h),
                                 static_cast<long long>(m), static_cast<long long>(sec));
  if (m > 0) return str::Sprintf("%s%lldm%llds", sign.c_str(), static_cast<long long>(m), static_cast<long long>(sec));
  return str::Sprintf("%s%llds", sign.c_str(), static_cast<long long>(sec));
}

HostOption WithHostLogger(HostLogger log) {
  return [log = std::move(log)](Host& h) { h.log_ = log; };
}

HostOption WithHostClock(std::shared_ptr<HostClock> clock) {
  return [clock = std::move(clock)](Host& h) { h.clock_ = clock; };
}

HostOption WithOpenTurns(appdb::ApplicationStore* store) {
  return [store](Host& h) { h.openTurns_ = store; };
}

Result<std::unique_ptr<Host>> NewHost(plugins::Gateway* gateway, const ConfigService* config,
                                      ChannelFactories factories, std::vector<HostOption> options) {
  std::unique_ptr<Host> h(new Host());
  h->gateway_ = gateway;
  h->config_ = config;
  h->clock_ = std::make_shared<steadyClock>();
  for (auto& [name, f] : factories) {
    std::string n(str::TrimSpace(name));
    if (providerRegistry().find(n) == providerRegistry().end()) {
      return Error::New("provider " + str::Quote(n) + " is not declared in the plugin provider registry");
    }
    if (!f) return Error::New("provider " + str::Quote(n) + " has a nil channel factory");
    h->factories_[n] = std::move(f);
  }
  // Options run after the defaults are set, so that WithHostClock can replace the steady clock.
  for (HostOption& o : options) o(*h);
  return h;
}

// The channel tasks hold a raw pointer to this host, so it must not go away before Stop has waited
// for them.
Host::~Host() { Stop(); }

Result<std::map<std::string, Host::desiredChannel>> Host::desired(const Context& ctx,
                                                                  const std::vector<model::Plugin>& plugins) {
  std::map<std::string, desiredChannel> out;
  for (const model::Plugin& p : plugins) {
    // Skipped before decoding, so a manifest that does not parse fails the whole call only when
    // its plugin is enabled.
    if (!p.Enabled || p.Manifest.empty()) continue;
    Manifest m;
    NORVEL_RETURN_IF_ERROR(decodeManifest(p.Manifest, m));
    if (m.Contributes.Channels.empty()) continue;
    NORVEL_ASSIGN_OR_RETURN(std::vector<std::string> perms, NormalizePermissions(m.Permissions));
    std::set<std::string> granted(perms.begin(), perms.end());
    NORVEL_ASSIGN_OR_RETURN(auto ready, config_->ReadyConnections(ctx, p));
    for (const ChannelContribution& c : m.Contributes.Channels) {
      std::string provider(str::TrimSpace(c.Provider));
      auto reg = providerRegistry().find(provider);
      auto fac = factories_.find(provider);
      // A channel that cannot run here is left out without an error, and the plugin's other
      // channels are still considered.
      if (reg == providerRegistry().end() || fac == factories_.end() || !granted.count("channel.receive")) continue;
      bool allowed = true;
      for (const std::string& need : reg->second.Requires) allowed = allowed && granted.count(need) > 0;
      if (!allowed) continue;
      for (const model::ChannelConnection& conn : ready) {
        desiredChannel d{p, conn, c.ID, provider, c.DisplayName, fac->second};
        out[channelKey(p.UUID, c.ID, conn.UUID)] = std::move(d);
      }
    }
  }
  return out;
}

Error Host::Sync(const Context& ctx, const std::vector<model::Plugin>& plugins) {
  // Runs before the lock is taken and before running_ is touched, so an error here leaves every
  // running connection as it was.
  NORVEL_ASSIGN_OR_RETURN(auto want, desired(ctx, plugins));
  MutexLock g(mu_);
  for (auto it = running_.begin(); it != running_.end();) {
    if (want.count(it->first)) {
      ++it;
      continue;
    }
    // Does not wait: the task shares ownership of its status, keep and event, and winds down in
    // the background while wg_ still counts it.
    it->second.cancel();
    it = running_.erase(it);
  }
  for (const auto& [key, d] : want) {  // the map's byte order
    // Only the key is compared. A connection already present keeps the plugin and connection rows
    // it was started with, even if they have changed since.
    if (!running_.count(key)) start(ctx, key, d);
  }
  return Error();
}

void Host::start(const Context& parent, const std::string& key, const desiredChannel& d) {
  auto [ctx, cancel] = WithCancel(parent);
  auto holder = std::make_shared<statusHolder>();
  holder->set([&](ChannelStatus& s) {
    s.PluginUUID = d.plugin.UUID;
    s.PluginName = d.plugin.Name;
    s.ChannelID = d.channelID;
    s.DisplayName = d.displayName;
    s.ConnectionID = d.connection.UUID;
    s.State = std::string(kChannelStarting);
  });
  auto ended = std::make_shared<norvel::Event>();
  auto keep = std::make_shared<ConnectionKeep>();
  if (shuttingDown_) keep->shutDown();
  running_[key] = channelRun{cancel, holder, ended, keep};
  wg_.Spawn("channel", [this, ctx = ctx, cancel = cancel, d, holder, ended, keep] {
    supervise(ctx, d, holder, keep);
    // The order matters to RestartConnection: what the connection keeps is released before ended
    // is set, so a caller that waited knows the kept turns are gone too.
    keep->end();
    cancel();
    ended->Set();
  });
}

Error Host::run(const Context& ctx, const desiredChannel& d,
                std::shared_ptr<const ConfigReader> values,
                const std::shared_ptr<ConnectionKeep>& keep, AttemptReport report) {
  // An exception becomes an ordinary failed attempt, so a throwing adapter is retried with
  // back-off instead of taking its task down.
  try {
    std::unique_ptr<Channel> ch = d.factory();
    if (!ch) return Error::New("channel panicked: the channel factory made no channel");
    ChannelDeps deps;
    deps.PluginUUID = d.plugin.UUID;
    deps.ConnectionID = d.connection.UUID;
    deps.Config = std::move(values);
    deps.Gateway = gateway_;
    deps.Log = ChannelLog(d.connection.Name, log_);
    deps.Keep = keep;
    deps.OpenTurns = openTurns_;
    deps.Report = std::move(report);
    return ch->Run(ctx, deps);
  } catch (const std::exception& e) {
    return Error::New(std::string("channel panicked: ") + e.what());
  } catch (...) {
    return Error::New("channel panicked: unknown exception");
  }
}

void Host::supervise(const Context& ctx, const desiredChannel& d,
                     const std::shared_ptr<statusHolder>& holder,
                     const std::shared_ptr<ConnectionKeep>& keep) {
  statusHolder& status = *holder;
  const char* pname = d.plugin.Name.c_str();
  const char* cname = d.connection.Name.c_str();
  auto stopped = [&] { status.set([](ChannelStatus& s) { s.State = std::string(kChannelStopped); }); };
  int attempt = 0;
  Duration backoff = kFirstBackoff;
  for (;;) {
    if (ctx.Done()) return stopped();
    // Loaded anew for each attempt, so a retry picks up changed values. A failed load counts as a
    // failed attempt and goes through the same back-off.
    auto values = config_->Load(ctx, d.plugin.UUID, d.connection.UUID);
    TimePoint began = clock_->Now();
    Error err;
    if (values.ok()) {
      uint64_t seq;
      {
        MutexLock g(status.mu);
        ChannelStatus& s = status.status;
        // After a failure the attempt shows what failed until it works.
        if (s.LastError.empty()) s.State = std::string(kChannelRunning);
        s.StartedAt = model::Time::Now();
        s.Attempts = attempt;
        seq = ++status.attempt;
      }
      // Captures the holder by shared pointer, so an adapter may still report after the host has
      // dropped the entry. With base 1, a report of 2 tries shows 3 attempts, and Working brings
      // it back to 1.
      AttemptReport report([holder, seq, base = attempt](const Error& trouble, int64_t tries) {
        MutexLock g(holder->mu);
        if (holder->attempt != seq) return;
        ChannelStatus& s = holder->status;
        s.State = std::string(trouble ? kChannelRetrying : kChannelRunning);
        s.LastError = trouble ? trouble.Message() : "";
        if (!trouble) s.Attempts = base;
        if (tries > 0) s.Attempts = base + tries;
      });
      if (attempt > 0) log(str::Sprintf("channel %s/%s reconnecting (attempt %d)", pname, cname, attempt));
      err = run(ctx, d, std::make_shared<Values>(std::move(*values)), keep, std::move(report));
      MutexLock g(status.mu);
      // Moves the counter past seq, so late reports of this attempt no longer match: the first
      // attempt runs as 1, its end makes it 2, and the next runs as 3.
      ++status.attempt;
    } else {
      err = values.error();
    }
    Duration elapsed = clock_->Now() - began;
    // Checked before the kLastAttempt test, so a last attempt that held for 30 seconds earns a new
    // series instead of ending as failed. The next run is then attempt 1, after a pause of one
    // second.
    if (err && elapsed >= kResetAfter && attempt > 0) {
      log(str::Sprintf("channel %s/%s ran %s before failing; resetting backoff", pname, cname,
                       formatDuration(elapsed).c_str()));
      attempt = 0;
      backoff = kFirstBackoff;
    }
    // Once ctx has ended, whatever error the attempt returned counts as a stop, not as a failure.
    if (ctx.Done() || (err && err.Is(Canceled())) || !err) return stopped();
    log(str::Sprintf("channel %s/%s failed after %s: %s", pname, cname, formatDuration(elapsed).c_str(),
                     err.Message().c_str()));
    if (attempt == kLastAttempt) {
      status.set([&](ChannelStatus& s) {
        s.State = std::string(kChannelFailed);
        s.LastError = err.Message();
        s.Attempts = kLastAttempt;
      });
      return;
    }
    status.set([&](ChannelStatus& s) {
      s.State = std::string(kChannelRetrying);
      s.LastError = err.Message();
      s.Attempts = attempt + 1;
    });
    if (!clock_->Sleep(ctx, backoff)) return stopped();
    backoff = std::min(backoff * 2, kMaxBackoff);
    attempt++;
  }
}

bool Host::RestartConnection(std::string_view connectionUUID, Duration wait) {
  std::vector<std::shared_ptr<norvel::Event>> ended;
  {
    MutexLock g(mu_);
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->second.status->get().ConnectionID != connectionUUID) {
        ++it;
        continue;
      }
      it->second.cancel();
      ended.push_back(it->second.ended);
      it = running_.erase(it);
    }
  }
  if (wait <= Duration::zero()) return true;
  // One deadline covers all the ended runs together. It is taken from the real clock, not clock_,
  // and the waiting happens without mu_ so that other calls can proceed.
  TimePoint deadline = Clock::now() + wait;
  for (const auto& e : ended) {
    Duration left = deadline - Clock::now();
    if (left <= Duration::zero() ? !e->IsSet() : !e->WaitFor(left)) return false;
  }
  return true;
}

std::vector<ChannelStatus> Host::Status() {
  std::vector<std::shared_ptr<statusHolder>> holders;
  {
    MutexLock g(mu_);
    for (auto& [key, r] : running_) holders.push_back(r.status);
  }
  std::vector<ChannelStatus> out;
  out.reserve(holders.size());
  // Each snapshot is taken after mu_ is released, and locks only its own status.
  for (const auto& h : holders) out.push_back(h->get());
  // Stable, so connections of the same plugin name and channel id stay in the key order of
  // running_.
  std::stable_sort(out.begin(), out.end(), [](const ChannelStatus& a, const ChannelStatus& b) {
    if (a.PluginName != b.PluginName) return a.PluginName < b.PluginName;
    return a.ChannelID < b.ChannelID;
  });
  return out;
}

void Host::ShuttingDown() {
  MutexLock g(mu_);
  shuttingDown_ = true;
  for (auto& [key, r] : running_) r.keep->shutDown();
}

void Host::Stop() {
  // Marks the keeps before anything is cancelled, so that kept turns ending because of the cancel
  // already see ShuttingDown as true.
  ShuttingDown();
  {
    MutexLock g(mu_);
    for (auto& [key, r] : running_) r.cancel();
    running_.clear();
  }
  // Waits without mu_, and also covers tasks that Sync or RestartConnection dropped from running_
  // earlier.
  wg_.Wait();
}

}  // namespace norvel::plugins

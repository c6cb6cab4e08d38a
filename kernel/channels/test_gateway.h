// Test support for the channels: a trace of what happened and a gateway
// that answers messages from a script.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "plugins/gateway.h"
#include "plugins/manifest.h"

namespace norvel::channels {

// Names in the order things happened, and a way to wait for them.
class Trace {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(mu_);
    items_.push_back(std::move(s));
    cv_.notify_all();
  }
  void WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return items_.size() >= n; });
  }
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> g(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// A gateway that answers each message from a script keyed by its text.
class FakeGateway : public plugins::Gateway {
 public:
  struct Script {
    std::vector<plugins::Event> events;
    Error err;
    bool block = false;  // until the context ends
  };
  Error Submit(const Context& ctx, const std::string& pluginUUID, const plugins::Inbound& in,
               const plugins::Observe& observe) override {
    Script s;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (auto it = scripts_.find(in.Text); it != scripts_.end()) {
        s = it->second;
      } else if (echo) {
        plugins::Event done;
        done.Kind = plugins::kEventTurnCompleted;
        done.Output = "re: " + in.Text;
        s.events.push_back(done);
      }
    }
    // As the real gateway does, a refused conversation's media is never
    // fetched; the call is recorded as the turn would see it.
    plugins::Inbound got = in;
    got.FetchMedia = nullptr;
    if (in.FetchMedia && !s.err.Is(plugins::ErrNotAuthorized())) in.FetchMedia(ctx, got);
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(std::move(got));
      pluginUUIDs_.push_back(pluginUUID);
    }
    // A turn begins unless the call is refused, as the real gateway's do.
    if (!s.err) {
      plugins::Event started;
      started.Kind = plugins::kEventTurnStarted;
      observe(started);
    }
    entered.Add(in.Text);
    if (s.block) {
      ctx.Wait();
      return ctx.Err();
    }
    for (const auto& e : s.events) observe(e);
    return s.err;
  }
  void Set(std::string text, Script s) {
    std::lock_guard<std::mutex> g(mu_);
    scripts_[std::move(text)] = std::move(s);
  }
  std::vector<plugins::Inbound> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<std::string> PluginUUIDs() {
    std::lock_guard<std::mutex> g(mu_);
    return pluginUUIDs_;
  }
  Trace entered;
  // Messages without a script are answered "re: " + their text.
  bool echo = false;

 private:
  std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<plugins::Inbound> calls_;
  std::vector<std::string> pluginUUIDs_;
};

// A gateway whose turns for some texts wait for the test to release them.
class GatedGateway : public FakeGateway {
 public:
  Error Submit(const Context& ctx, const std::string& pluginUUID, const plugins::Inbound& in,
               const plugins::Observe& observe) override {
    std::shared_ptr<norvel::Event> gate;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (auto it = gates_.find(in.Text); it != gates_.end()) gate = it->second;
    }
    if (gate) {
      entered.Add(in.Text);
      gate->Wait(ctx);
    }
    return FakeGateway::Submit(ctx, pluginUUID, in, observe);
  }
  std::shared_ptr<norvel::Event> Gate(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    auto& e = gates_[text];
    e = std::make_shared<norvel::Event>();
    return e;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<norvel::Event>> gates_;
};

}  // namespace norvel::channels

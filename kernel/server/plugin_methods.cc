// The plugin requests, routed to the plugin service, and its construction.
#include "server/plugin_methods.h"

#include "base/path.h"
#include "base/strings.h"
#include "plugins/gateway.h"
#include "pluginhost/service.h"
#include "server/server.h"

namespace norvel::server {

namespace {

// The gateway of channel messages into sessions; until the channel
// sessions exist every submission fails plainly.
class channelGateway : public plugins::Gateway {
 public:
  explicit channelGateway(Server& server) : server_(server) {}
  Error Submit(const Context&, const std::string&, const plugins::Inbound&, const plugins::Observe&) override {
    (void)server_;
    return Error::New("channel sessions are not available yet");
  }

 private:
  Server& server_;
};

template <class P>
Result<P> params(const protocol::Frame& f) {
  P p;
  NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
  return p;
}

Result<std::string> empty(const Error& e, int64_t code) {
  if (e) return WithCode(code, e.Message());
  return std::string("{}");
}

}  // namespace

// Every "plugin/" request; the channel and login methods come with their
// services.
Result<std::string> handlePlugin(Server& s, const Context& ctx, const protocol::Frame& f) {
  pluginhost::Service& svc = *s.pluginService();
  const std::string& m = f.Method;
  if (m == "plugin/list") {
    auto list = svc.List(ctx);
    if (!list.ok()) return WithCode(kCodeInternal, list.error().Message());
    return Reply(pluginhost::PluginListResult{std::move(*list)});
  }
  if (m == "plugin/install") {
    NORVEL_ASSIGN_OR_RETURN(auto p, params<pluginhost::PluginInstallParams>(f));
    auto v = svc.Install(ctx, p.Path);
    if (!v.ok()) return Refusal(v.error().Message());
    return Reply(*v);
  }
  if (m == "plugin/toggle") {
    NORVEL_ASSIGN_OR_RETURN(auto p, params<pluginhost::PluginToggleParams>(f));
    return empty(svc.Toggle(ctx, p.UUID, p.Enabled), kCodeInvalidParams);
  }
  if (m == "plugin/delete") {
    NORVEL_ASSIGN_OR_RETURN(auto p, params<pluginhost::PluginUUIDParams>(f));
    return empty(svc.Delete(ctx, p.UUID), kCodeInvalidParams);
  }
  if (m == "plugin/config") {
    NORVEL_ASSIGN_OR_RETURN(auto p, params<pluginhost::PluginConfigParams>(f));
    auto fields = svc.ConfigFields(ctx, p.UUID, p.ConnectionID);
    if (!fields.ok()) return Refusal(fields.error().Message());
    return Reply(pluginhost::PluginConfigResult{std::move(*fields)});
  }
  if (m == "plugin/setConfig") {
    NORVEL_ASSIGN_OR_RETURN(auto p, params<pluginhost::PluginSetConfigParams>(f));
    return empty(svc.SetConfig(ctx, p.UUID, p.ConnectionID, p.Key, p.Value), kCodeInvalidParams);
  }
  if (m == "plugin/emailTest") {
    NORVEL_ASSIGN_OR_RETURN(auto p, params<pluginhost::PluginUUIDParams>(f));
    if (p.UUID.empty()) return Refusal("invalid params");
    return Reply(svc.TestEmail(ctx, p.UUID));
  }
  if (m == "plugin/contributions") {
    auto c = svc.Contributions(ctx);
    if (!c.ok()) return WithCode(kCodeInternal, c.error().Message());
    return Reply(*c);
  }
  return WithCode(kCodeInternal, "method " + str::Quote(m) + " is not available yet");
}

void registerPluginMethods(Server& s) {
  if (s.pluginService() == nullptr) return;
  for (const char* m : {"plugin/list", "plugin/install", "plugin/toggle", "plugin/delete", "plugin/config",
                        "plugin/setConfig", "plugin/emailTest", "plugin/contributions"}) {
    s.handle(m, handlePlugin);
  }
}

Error Server::openPluginHost() {
  gateway_ = std::make_shared<channelGateway>(*this);
  LogFunc logf = options_.Logf;
  auto svc = pluginhost::Service::New(Context::Background(), appDB_, path::Dir(options_.AppDB), gateway_.get(),
                                      [logf](const std::string& line) { logf(line); });
  if (!svc.ok()) return svc.error();
  plugins_ = std::move(*svc);
  return Error();
}

void Server::stopPluginHost() {
  if (plugins_) plugins_->Close();
}

agent::Mailbox pluginMailbox(std::shared_ptr<pluginhost::Service> svc) {
  std::weak_ptr<pluginhost::Service> weak = svc;
  return [weak](const Context& ctx) -> Result<mail::Account> {
    auto s = weak.lock();
    if (!s) return Error::New("plugin service closed");
    return s->EmailAccount(ctx);
  };
}

}  // namespace norvel::server

// The plugin requests, routed to the plugin service, and its construction.
#include "server/plugin_methods.h"

#include "base/path.h"
#include "base/strings.h"
#include "server/channel_gateway.h"
#include "pluginhost/service.h"
#include "server/server.h"

namespace norvel::server {

namespace {

// Turns request frames into calls on the plugin service and its answers into reply strings.
// registerPluginMethods walks a table of names and functions and gives the server a handler for
// each; where a request has parameters, the function decodes them before it touches the service.
// Revoking a channel is registered apart because it needs the server as well as the service.
// openPluginHost builds the gateway and then the service, which has to exist before registration,
// or no handler is added. pluginMailbox lends the service's email account to sessions without
// keeping the service alive.
template <class P>
Result<P> params(const protocol::Frame& f) {
  P p;
  // A decoding error is returned as it is, and the callers' NORVEL_ASSIGN_OR_RETURN passes it on,
  // so malformed parameters never reach the service.
  NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
  return p;
}

// For calls that have nothing to return: an Error that tests true is a failure and keeps its
// message under the given code, while success becomes an empty JSON object, so the caller still
// gets a result.
Result<std::string> empty(const Error& e, int64_t code) {
  if (e) return WithCode(code, e.Message());
  return std::string("{}");
}

using PluginMethod = Result<std::string> (*)(pluginhost::Service&, const Context&, const protocol::Frame&);

// Every plugin, channel and WeChat sign-in request.
const std::pair<const char*, PluginMethod> kPluginMethods[] = {
    {"plugin/list",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame&) -> Result<std::string> {
       auto list = svc.List(ctx);
       // This request carries no parameters the caller could have got wrong, so a failure is
       // reported as internal.
       if (!list.ok()) return WithCode(kCodeInternal, list.error().Message());
       return Reply(pluginhost::PluginListResult{std::move(*list)});
     }},
    {"plugin/install",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
       NORVEL_ASSIGN_OR_RETURN(auto p, params<pluginhost::PluginInstallParams>(f));
       auto v = svc.Install(ctx, p.Path);
       if (!v.ok()) return Refusal(v.error().Message());
       return Reply(*v);
     }},
    {"plugin/toggle",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
       NORVEL_ASSIGN_OR_RETURN(auto p, params<pluginhost::PluginToggleParams>(f));
       return empty(svc.Toggle(ctx, p.UUID, p.Enabled), kCodeInvalidParams);
     }},
    {"plugin/delete",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
       NORVEL_ASSIGN_OR_RETURN(auto p, params<pluginhost::PluginUUIDParams>(f));
       return empty(svc.Delete(ctx, p.UUID), kCodeInvalidParams);
     }},
    {"plugin/config",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
       NORVEL_ASSIGN_OR_RETURN(auto p, params<pluginhost::PluginConfigParams>(f));
       auto fields = svc.ConfigFields(ctx, p.UUID, p.ConnectionID);
       if (!fields.ok()) return Refusal(fields.error().Message());
       return Reply(pluginhost::PluginConfigResult{std::move(*fields)});
     }},
    {"plugin/setConfig",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
       NORVEL_ASSIGN_OR_RETURN(auto p, params<pluginhost::PluginSetConfigParams>(f));
       return empty(svc.SetConfig(ctx, p.UUID, p.ConnectionID, p.Key, p.Value), kCodeInvalidParams);
     }},
    {"plugin/emailTest",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
       NORVEL_ASSIGN_OR_RETURN(auto p, params<pluginhost::PluginUUIDParams>(f));
       // Only a wholly empty uuid is refused here; one with a space in front goes on to the
       // service as it came.
       if (p.UUID.empty()) return Refusal("invalid params");
       // A failed sign-in is not an error frame: the reply is a normal result with "ok" false, the
       // error text and the hosts used.
       return Reply(svc.TestEmail(ctx, p.UUID));
     }},
    {"plugin/contributions",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame&) -> Result<std::string> {
       auto c = svc.Contributions(ctx);
       if (!c.ok()) return WithCode(kCodeInternal, c.error().Message());
       return Reply(*c);
     }},
    {"channel/status",
     [](pluginhost::Service& svc, const Context&, const protocol::Frame&) -> Result<std::string> {
       return Reply(pluginhost::ChannelStatusResult{svc.ChannelStatus()});
     }},
    {"channel/bindings",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame&) -> Result<std::string> {
       auto list = svc.Bindings(ctx);
       if (!list.ok()) return WithCode(kCodeInternal, list.error().Message());
       return Reply(pluginhost::ChannelBindingsResult{std::move(*list)});
     }},
    {"channel/authorize",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
       NORVEL_ASSIGN_OR_RETURN(auto p, params<protocol::ChannelAuthorizeParams>(f));
       return empty(svc.Authorize(ctx, p), kCodeInvalidParams);
     }},
    {"channel/connectionCreate",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
       NORVEL_ASSIGN_OR_RETURN(auto p, params<protocol::ConnectionCreateParams>(f));
       auto v = svc.CreateConnection(ctx, p.PluginUUID, p.Name);
       if (!v.ok()) return Refusal(v.error().Message());
       return Reply(*v);
     }},
    {"channel/connectionRename",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
       NORVEL_ASSIGN_OR_RETURN(auto p, params<protocol::ConnectionRenameParams>(f));
       return empty(svc.RenameConnection(ctx, p.UUID, p.Name), kCodeInvalidParams);
     }},
    {"channel/connectionDelete",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
       // The parameter record is shared with the plugin requests, but the uuid goes to
       // DeleteConnection and so has to name a connection, not a plugin.
       NORVEL_ASSIGN_OR_RETURN(auto p, params<pluginhost::PluginUUIDParams>(f));
       return empty(svc.DeleteConnection(ctx, p.UUID), kCodeInvalidParams);
     }},
    {"wechat/loginStart",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame&) -> Result<std::string> {
       auto r = svc.WeChatLoginStart(ctx);
       if (!r.ok()) return WithCode(kCodeInternal, r.error().Message());
       return Reply(*r);
     }},
    {"wechat/loginPoll",
     [](pluginhost::Service& svc, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
       NORVEL_ASSIGN_OR_RETURN(auto p, params<protocol::WeChatLoginPollParams>(f));
       auto r = svc.WeChatLoginPoll(ctx, p);
       // Unlike the other requests with parameters, a failed poll is reported as internal and not
       // as the caller's mistake.
       if (!r.ok()) return WithCode(kCodeInternal, r.error().Message());
       return Reply(*r);
     }},
};

// Withdrawing a conversation also ends the turn it has running.
Result<std::string> revokeChannel(Server& s, const Context& ctx, const protocol::Frame& f) {
  NORVEL_ASSIGN_OR_RETURN(auto p, params<protocol::ChannelBindingKey>(f));
  // The binding is withdrawn first. If that is refused the function returns here, and the
  // conversation's running turn is left alone.
  if (Error e = s.pluginService()->Revoke(ctx, p)) return WithCode(kCodeInvalidParams, e.Message());
  s.interruptChannelTurn(ctx, p);
  return std::string("{}");
}

}  // namespace

void registerPluginMethods(Server& s) {
  // Without a service none of these names is registered, so the handlers below can dereference the
  // pointer.
  if (s.pluginService() == nullptr) return;
  for (const auto& [name, method] : kPluginMethods) {
    // The function pointer is copied into the handler, which outlives the loop. The service is not
    // captured but asked of the server at each call.
    s.handle(name, [method = method](Server& srv, const Context& ctx, const protocol::Frame& f) {
      return method(*srv.pluginService(), ctx, f);
    });
  }
  // revokeChannel already has the handler's signature, so it needs no wrapper.
  s.handle("channel/revoke", revokeChannel);
}

Error Server::openPluginHost() {
  // The gateway comes first because the service receives only a raw pointer to it; gateway_ must
  // stay alive for as long as the service may use it.
  gateway_ = std::make_shared<channelGateway>(*this);
  // A local copy lets the log callback carry its own function instead of reaching back into the
  // server's options.
  LogFunc logf = options_.Logf;
  // The service works in the folder that holds the database: for /data/norvel.db that is /data.
  // The background context ties the opening to no single request.
  auto svc = pluginhost::Service::New(Context::Background(), appDB_, path::Dir(options_.AppDB), gateway_.get(),
                                      [logf](const std::string& line) { logf(line); });
  // On failure plugins_ is left unassigned and the error goes to the caller.
  if (!svc.ok()) return svc.error();
  plugins_ = std::move(*svc);
  return Error();
}

// Does nothing when the host was never opened. The service is closed but plugins_ is not reset, so
// the object itself lives on after this call.
void Server::stopPluginHost() {
  if (plugins_) plugins_->Close();
}

agent::Mailbox pluginMailbox(std::shared_ptr<pluginhost::Service> svc) {
  // A mailbox may be held longer than the service, so it keeps a weak pointer and does not prolong
  // the service's life.
  std::weak_ptr<pluginhost::Service> weak = svc;
  return [weak](const Context& ctx) -> Result<mail::Account> {
    // The lock keeps the service alive until this call returns; once its last owner has gone, the
    // caller gets an error instead.
    auto s = weak.lock();
    if (!s) return Error::New("plugin service closed");
    // The account is read anew at each call, so a changed setting or a disabled plugin takes
    // effect in sessions already running.
    return s->EmailAccount(ctx);
  };
}

}  // namespace norvel::server

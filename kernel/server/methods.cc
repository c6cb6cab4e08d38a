// The method table and the methods the dispatcher answers itself.
#include <string_view>

#include "agent/session.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "protocol/records.h"
#include "server/server.h"
#include "tools/registry.h"

namespace norvel::server {

namespace {

// Every method the service knows, in the order of the method table.
constexpr std::string_view kMethods[] = {
    "initialize", "shutdown", "config/locale", "usage/summary", "channel/media",
    "session/start", "session/resume", "session/list", "session/listArchived", "session/history",
    "session/delete", "session/archive", "session/rename", "session/configure", "session/snapshot",
    "session/search", "session/search/cancel", "turn/start", "turn/interrupt", "session/fork",
    "session/work", "session/recover", "session/context", "session/queueEdit", "goal/set",
    "goal/update", "changes/list", "changes/undo", "audio/transcribe", "provider/list",
    "provider/create", "provider/update", "provider/delete", "provider/models", "provider/autoMark",
    "provider/discover", "search/list", "search/create", "search/update", "search/delete",
    "search/test", "diagnostics/network", "mcp/probe", "mcp/oauth/login", "mcp/oauth/logout",
    "mcp/oauth/status", "mobile/mail/list", "mobile/mail/save", "mobile/mail/test",
    "mobile/mail/delete", "mobile/mail/select", "mobile/mcp/save", "mobile/mcp/test",
    "mobile/mcp/delete", "mobile/mcp/toggle", "mobile/mcp/catalog", "plugin/list", "plugin/install",
    "plugin/toggle", "plugin/delete", "plugin/config", "plugin/setConfig", "plugin/emailTest",
    "plugin/contributions", "channel/status", "channel/bindings", "channel/authorize",
    "channel/revoke", "channel/connectionCreate", "channel/connectionDelete",
    "channel/connectionRename", "wechat/loginStart", "wechat/loginPoll",
};
// Stops the build when a name is added or removed until this count is changed too.
static_assert(std::size(kMethods) == 73);

// The fixed tool list, less the tools no session of this build can get.
const std::vector<std::string>& offeredTools() {
  // The list is built on the first call and shared afterwards, so the builtin groups are
  // registered just once for it.
  static const std::vector<std::string> names = [] {
    tools::Registry builtins;
    (void)agent::RegisterBuiltinGroups(builtins);
    std::vector<std::string> out;
    for (const char* n : {"read_file", "write_file", "edit_file", "list_dir", "search_files",
                          "run_command", "read_office", "write_docx", "edit_docx", "write_xlsx",
                          "write_pptx"}) {
      // Get's second value tells whether the registry holds the name. Absent tools are skipped,
      // and the others keep the order of the literal list.
      if (builtins.Get(n).second) out.emplace_back(n);
    }
    return out;
  }();
  return names;
}

Result<std::string> initialize(Server& s, const Context&, const protocol::Frame& f) {
  protocol::InitializeParams p;
  // The params are optional here: empty or undecodable ones leave the live timeline off and the
  // request still succeeds. Unmarshal returns an error, so the negation means that decoding
  // worked.
  if (!f.Params.empty() && !json::Unmarshal(f.Params.text, p) && p.LiveTimeline) {
    s.enableLiveTimeline();
  }
  protocol::InitializeResult r;
  r.Version = s.options().Version;
  r.DataHome = s.options().DataHome;
  r.Tools = offeredTools();
  return Reply(r);
}

// The dispatcher raises the shutdown signal once the reply is written.
Result<std::string> shutdown(Server&, const Context&, const protocol::Frame&) {
  return std::string("{}");
}

Result<std::string> configLocale(Server&, const Context&, const protocol::Frame& f) {
  protocol::ConfigLocaleParams p;
  NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
  i18n::SetLocale(p.Locale);
  return std::string("{}");
}

Result<std::string> channelMedia(Server& s, const Context&, const protocol::Frame& f) {
  protocol::ChannelMediaParams p;
  NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
  s.setChannelRoles(p.Roles);
  return std::string("{}");
}

Result<std::string> noPluginHost(Server&, const Context&, const protocol::Frame&) {
  return WithCode(kCodeInternal, i18n::D("没有打开应用库（启动时未传 --app-db）"));
}

}  // namespace

// The span points at a constexpr table with static storage, so callers may keep it for the life of
// the process.
std::span<const std::string_view> MethodNames() { return kMethods; }

Result<std::string> usageSummary(Server& s, const Context& ctx, const protocol::Frame& f);

// Fills methods_ in two steps, handlers first and wrappers second. gate() must stay last: it wraps
// just what is already in the map, and a mobile or snapshot handler added after it would run
// without its checks.
void Server::registerMethods() {
  handle("initialize", initialize);
  handle("shutdown", shutdown);
  handle("config/locale", configLocale);
  handle("channel/media", channelMedia);
  handle("usage/summary", usageSummary);
  // The app never runs a plugin host: every plugin and channel method refuses.
  for (std::string_view m : kMethods) {
    // "channel/media" shares the prefix but has a real handler above, so it is left out. For
    // example, "channel/status" gets the refusal while "channel/media" keeps channelMedia.
    bool pluginMethod = str::HasPrefix(m, "plugin/") || str::HasPrefix(m, "wechat/") ||
                        (str::HasPrefix(m, "channel/") && m != "channel/media");
    if (pluginMethod && !hasPluginHost()) handle(std::string(m), noPluginHost);
  }
  registerServices();
  gate();
}

// Wraps the handlers that the dispatcher gates.
void Server::gate() {
  // The entries are replaced in place through the reference, so a second run would wrap the
  // wrappers again.
  for (auto& [name, h] : methods_) {
    std::string_view m = name;
    if (str::HasPrefix(m, "mobile/")) {
      bool mail = str::HasPrefix(m, "mobile/mail/");
      // The original handler is copied before h is overwritten. Capturing h by reference instead
      // would make the wrapper call itself.
      Handler inner = h;
      h = [inner, mail](Server& s, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
        // The option is read on each request and before the inner handler, so outside mobile mode
        // neither the params nor the database are looked at.
        if (!s.options().Mobile) return Refusal("mobile runtime required");
        Result<std::string> r = inner(s, ctx, f);
        // Replaces whatever code the inner error had and keeps its message: mail failures are
        // reported as invalid params, the other mobile ones as internal errors.
        if (!r.ok()) return WithCode(mail ? kCodeInvalidParams : kCodeInternal, r.error().Message());
        return r;
      };
    } else if (m == "session/snapshot") {
      Handler inner = h;
      h = [inner](Server& s, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
        protocol::SessionIDParams p;
        // Params such as {} decode well but leave SessionID empty, so they are refused like
        // missing or malformed ones.
        bool ok = !f.Params.empty() && !json::Unmarshal(f.Params.text, p) && !p.SessionID.empty();
        // Outside mobile mode a snapshot needs the live timeline, which a client turns on by
        // sending LiveTimeline in initialize. The same message covers this case and bad params.
        if (!ok || !(s.options().Mobile || s.liveTimelineEnabled())) {
          return Refusal("invalid timeline snapshot request");
        }
        return inner(s, ctx, f);
      };
    }
  }
}

}  // namespace norvel::server

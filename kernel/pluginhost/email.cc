// The mail account of the email plugin, as the sessions' mailbox and for
// "plugin/emailTest".
#include "appdb/store.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "mail/mail.h"
#include "plugins/manifest.h"
#include "pluginhost/service.h"

namespace norvel::pluginhost {

namespace {

// Finds the plugin that provides the built-in mail tool, builds its account from the stored
// settings and tests it on request. EmailAccount and TestEmail both go through emailAccountOf,
// which loads the settings, passes them through discovery and then normalizes them, in that order.
// Ports are stored as text, and text that does not parse becomes 0 instead of an error.
int64_t port(const std::string& text) {
  auto n = str::ParseInt(str::TrimSpace(text));
  return n ? *n : 0;
}

}  // namespace

bool providesEmail(const model::Plugin& plugin) {
  plugins::Manifest m;
  // decodeManifest returns an Error, which is true on failure, so a missing or unreadable manifest
  // counts as having no mail tool.
  if (plugin.Manifest.empty() || plugins::decodeManifest(plugin.Manifest, m)) return false;
  for (const plugins::ToolContribution& t : m.Contributes.Tools) {
    if (str::TrimSpace(t.Provider) == "builtin:email") return true;
  }
  return false;
}

Result<mail::Account> Service::emailAccountOf(const Context& ctx, const model::Plugin& plugin) {
  NORVEL_ASSIGN_OR_RETURN(plugins::Values v, config_->Load(ctx, plugin.UUID, ""));
  mail::Account a;
  a.Address = v.String("address");
  a.Name = v.String("name");
  a.Username = v.String("username");
  a.Password = v.String("password");
  a.IMAPHost = v.String("imap_host");
  a.IMAPPort = port(v.String("imap_port"));
  a.SMTPHost = v.String("smtp_host");
  a.SMTPPort = port(v.String("smtp_port"));
  if (str::TrimSpace(a.Address).empty()) return i18n::E("还没填邮箱地址");
  a = mail::Discover(ctx, a);
  mail::Normalized n = mail::Normalize(a);
  if (n.err) return n.err;
  return n.account;
}

Result<mail::Account> Service::EmailAccount(const Context& ctx) {
  NORVEL_ASSIGN_OR_RETURN(auto plugins, db_->ListPlugins(ctx));
  for (const model::Plugin& p : plugins) {
    // The first enabled match in the store's order decides; if its account is faulty, that error
    // is returned and no other plugin is tried.
    if (p.Enabled && providesEmail(p)) return emailAccountOf(ctx, p);
  }
  return i18n::E("邮件插件已停用：要用的话请用户到「插件」页启用「邮件」");
}

// Failures are told in r.Error with OK left false. Enabled is not looked at, so an account can be
// tested before its plugin is switched on.
EmailTestResult Service::TestEmail(const Context& ctx, std::string_view uuid) {
  EmailTestResult r;
  auto p = find(ctx, uuid);
  if (!p.ok()) {
    r.Error = p.error().Message();
    return r;
  }
  if (!providesEmail(*p)) {
    r.Error = i18n::D("这个插件不是邮件插件");
    return r;
  }
  auto a = emailAccountOf(ctx, *p);
  if (!a.ok()) {
    r.Error = a.error().Message();
    return r;
  }
  if (a->Password.empty()) {
    r.Error = i18n::D("还没填授权码");
    return r;
  }
  mail::TestOutcome t = mail::Test(ctx, *a);
  r.OK = !t.err;
  if (t.err) r.Error = t.err.Message();
  // Filled after a failed test too, from the account that the test handed back.
  r.IMAPHost = t.account.IMAPHost;
  r.IMAPPort = t.account.IMAPPort;
  r.SMTPHost = t.account.SMTPHost;
  r.SMTPPort = t.account.SMTPPort;
  return r;
}

}  // namespace norvel::pluginhost

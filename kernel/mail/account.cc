/*
 * Completes a mail account and works out which servers its domain uses. Known domains come from a
 * fixed table; for others, discovery follows the CNAMEs of the imap and smtp names and then
 * matches the MX hosts against known mail services. Discover acts only while both hosts are blank,
 * and Normalize fills blank hosts with a preset or a guess, so discovery has to run first to have
 * an effect. After a failed connection or login, certHost can propose another host and hint picks
 * the advice to show. Discovery results are shared between callers in a cache guarded by cacheMu.
 */
#include "mail/account.h"

#include <arpa/inet.h>

#include <map>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "mail/address.h"
#include "mail/dns.h"

namespace norvel::mail {

namespace {

// same("163.com", 465) gives imap.163.com on 993 and smtp.163.com on 465.
preset same(std::string_view host, int64_t smtpPort) {
  return preset{"imap." + std::string(host), 993, "smtp." + std::string(host), smtpPort};
}

// These lists fill the preset table, and all but kOtherChineseDomains also choose the advice in
// hint; the Gmail and Outlook lists decide savesSentItself too. Entries must be lower case, since
// they are compared exactly with the result of Domain.
constexpr std::string_view kGmailDomains[] = {"gmail.com", "googlemail.com"};
constexpr std::string_view kOutlookDomains[] = {"outlook.com", "hotmail.com", "live.com"};
constexpr std::string_view kICloudDomains[] = {"icloud.com", "me.com"};
constexpr std::string_view kQQDomains[] = {"qq.com", "vip.qq.com", "foxmail.com"};
constexpr std::string_view kNetEaseDomains[] = {"163.com", "126.com", "yeah.net", "188.com"};
constexpr std::string_view kOtherChineseDomains[] = {"sina.com", "sohu.com", "aliyun.com", "139.com"};

// The tables copy these objects when first used, so presets() and mxTable() must not be called
// during the static initialisation of another file, when these may not be constructed yet.
const preset kGmail{"imap.gmail.com", 993, "smtp.gmail.com", 465};
const preset kOutlook{"outlook.office365.com", 993, "smtp-mail.outlook.com", 587};
const preset kMicrosoft365{"outlook.office365.com", 993, "smtp.office365.com", 587};

// Host domains of the enterprise services, as the hint recognises them.
constexpr std::string_view kNetEaseEnterprise = "qiye.163.com";
constexpr std::string_view kTencentEnterprise = "exmail.qq.com";
constexpr std::string_view kAlibabaEnterprise = "qiye.aliyun.com";

// Built once on first use and never freed, so pointers into it stay valid until the process ends.
// std::less<> allows lookup by string_view without building a string.
const std::map<std::string, preset, std::less<>>& presets() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, preset, std::less<>>();
    for (auto d : kQQDomains) (*t)[std::string(d)] = preset{"imap.qq.com", 993, "smtp.qq.com", 465};
    for (auto d : kNetEaseDomains) (*t)[std::string(d)] = same(d, 465);
    for (auto d : kOtherChineseDomains) (*t)[std::string(d)] = same(d, 465);
    for (auto d : kGmailDomains) (*t)[std::string(d)] = kGmail;
    for (auto d : kOutlookDomains) (*t)[std::string(d)] = kOutlook;
    for (auto d : kICloudDomains) (*t)[std::string(d)] = preset{"imap.mail.me.com", 993, "smtp.mail.me.com", 587};
    (*t)["yahoo.com"] = preset{"imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 465};
    return t;
  }();
  return *table;
}

struct MXRow {
  std::string suffix;
  preset p;
};

// Hosted mail services by the suffix of their MX hosts, in matching order.
const std::vector<MXRow>& mxTable() {
  static const auto* table = new std::vector<MXRow>{
      {".mxmail.netease.com", same(kNetEaseEnterprise, 465)},
      {".qiye.163.com", same(kNetEaseEnterprise, 465)},
      {".exmail.qq.com", same(kTencentEnterprise, 465)},
      {"mxbiz1.qq.com", same(kTencentEnterprise, 465)},
      {"mxbiz2.qq.com", same(kTencentEnterprise, 465)},
      {".mxhichina.com", same(kAlibabaEnterprise, 465)},
      {".qiye.aliyun.com", same(kAlibabaEnterprise, 465)},
      {".feishu.cn", same("feishu.cn", 465)},
      {".larksuite.com", same("larksuite.com", 465)},
      {".google.com", kGmail},
      {".googlemail.com", kGmail},
      {".protection.outlook.com", kMicrosoft365},
      {".zoho.com", same("zoho.com", 465)},
      {".zoho.com.cn", same("zoho.com.cn", 465)},
  };
  return *table;
}

template <size_t N>
bool oneOf(std::string_view d, const std::string_view (&list)[N]) {
  for (auto x : list) {
    if (d == x) return true;
  }
  return false;
}

bool isIP(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16 bytes of buf
  // hold an IPv6 address, the larger of the two.
  std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The domain a host belongs to: the host without its first label; "" when
// that would leave a single label.
std::string parentDomain(std::string_view host) {
  std::string h = str::ToLowerASCII(str::TrimSuffix(host, "."));
  size_t dot = h.find('.');
  if (dot == std::string::npos) return "";
  // "imap.example.com" gives "example.com"; "example.com" would leave only "com", which is refused
  // because it would cover unrelated domains.
  std::string parent = h.substr(dot + 1);
  if (parent.find('.') == std::string::npos) return "";
  return parent;
}

// The added dot makes the match start at a label: "imap.example.com" is within "example.com", but
// "myexample.com" and "example.com" itself are not.
bool within(std::string_view host, std::string_view domain) {
  return !domain.empty() && str::HasSuffix(host, "." + std::string(domain));
}

// Entries with ok false are kept as well, so a domain without a result is not looked up again
// until its entry expires.
struct CacheEntry {
  preset p;
  bool ok = false;
  TimePoint at;
};
std::mutex cacheMu;
std::map<std::string, CacheEntry, std::less<>>& cache() {
  static auto* m = new std::map<std::string, CacheEntry, std::less<>>();
  return *m;
}

// A lookup answer without one trailing dot, lower case.
std::string cleanName(std::string_view s) { return str::ToLowerASCII(str::TrimSuffix(s, ".")); }

}  // namespace

std::string Domain(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return "";
  return str::ToLowerASCII(str::TrimSpace(address.substr(at + 1)));
}

const preset* presetFor(std::string_view domain) {
  auto it = presets().find(domain);
  return it == presets().end() ? nullptr : &it->second;
}

Normalized Normalize(const Account& in) {
  Normalized out{in, Error()};
  Account& a = out.account;
  a.Address = std::string(str::TrimSpace(a.Address));
  auto parsed = parseAddress(a.Address);
  // An address that the parser returns in a different form is refused rather than silently
  // replaced.
  if (!parsed.ok() || parsed->Address != a.Address) {
    out.err = i18n::E("邮箱地址不对：{address}", {"address", str::Quote(a.Address)});
    return out;
  }
  a.Name = std::string(str::TrimSpace(a.Name));
  a.Username = std::string(str::TrimSpace(a.Username));
  if (a.Username.empty()) a.Username = a.Address;
  std::string domain = Domain(a.Address);
  const preset* found = presetFor(domain);
  // For an unknown domain this is only a guess, imap.<domain> and smtp.<domain>, which nothing
  // here checks.
  preset p = found ? *found : same(domain, 465);
  a.IMAPHost = std::string(str::TrimSpace(a.IMAPHost));
  if (a.IMAPHost.empty()) a.IMAPHost = p.imapHost;
  if (a.IMAPPort <= 0) a.IMAPPort = a.IMAPHost == p.imapHost ? p.imapPort : 993;
  a.SMTPHost = std::string(str::TrimSpace(a.SMTPHost));
  if (a.SMTPHost.empty()) a.SMTPHost = p.smtpHost;
  // A preset port is used only with the preset's own host. For outlook.com a blank host gets
  // smtp-mail.outlook.com and 587, while another host without a port gets 465. Zero and negative
  // ports count as unset.
  if (a.SMTPPort <= 0) a.SMTPPort = a.SMTPHost == p.smtpHost ? p.smtpPort : 465;
  // A port that is too large is reported but not changed; the rest of the account is already
  // filled in by then.
  if (a.IMAPPort > 65535 || a.SMTPPort > 65535) out.err = i18n::E("端口号不对");
  return out;
}

bool Ready(const Account& a) { return !str::TrimSpace(a.Address).empty() && !a.Password.empty(); }

bool savesSentItself(const Account& a) {
  std::string d = Domain(a.Address);
  // The domain settles personal addresses. The SMTP host then catches custom domains hosted by the
  // same providers, such as one using smtp.office365.com.
  if (oneOf(d, kGmailDomains) || oneOf(d, kOutlookDomains)) return true;
  std::string smtp = str::ToLowerASCII(a.SMTPHost);
  return str::HasSuffix(smtp, ".gmail.com") || str::Contains(smtp, "office365.com") ||
         str::Contains(smtp, "outlook.com");
}

std::string hint(const Account& a) {
  std::string hosts = str::ToLowerASCII(a.IMAPHost + " " + a.SMTPHost);
  std::string d = Domain(a.Address);
  // Enterprise services are recognised by host because their customers use their own domains. A
  // discovered imap.exmail.qq.com, for example, contains kTencentEnterprise. These tests come
  // before the ones by domain.
  if (str::Contains(hosts, kNetEaseEnterprise)) {
    return i18n::D(
        "网易企业邮箱：在网页版「设置 → 客户端设置」里开启 IMAP/SMTP；开了安全登录的话要生成「客户端专用密码」填在这里");
  }
  if (str::Contains(hosts, kTencentEnterprise)) {
    return i18n::D(
        "腾讯企业邮箱：在网页版「设置 → 客户端设置」里开启 IMAP/SMTP；开了安全登录的话要生成「客户端专用密码」填在这里");
  }
  if (str::Contains(hosts, kAlibabaEnterprise)) {
    return i18n::D("阿里企业邮箱：确认管理员开放了 IMAP/SMTP；开了二次验证的话要用「三方客户端安全密码」");
  }
  if (oneOf(d, kICloudDomains)) return i18n::D("iCloud 邮箱要在 Apple 账号里生成「App 专用密码」填在这里");
  if (oneOf(d, kQQDomains)) {
    return i18n::D("QQ 邮箱要在网页版「设置 → 账号」里开启 IMAP/SMTP 服务，密码处填生成的授权码");
  }
  if (oneOf(d, kNetEaseDomains)) {
    return i18n::D(
        "网易邮箱要在网页版「设置 → POP3/SMTP/IMAP」里开启 IMAP/SMTP 服务，密码处填授权码");
  }
  if (oneOf(d, kOutlookDomains)) {
    return i18n::D("Outlook 个人邮箱要用应用密码；微软已逐步关闭这类邮箱的密码登录，可能连不上");
  }
  if (oneOf(d, kGmailDomains)) {
    return i18n::D("Gmail 要开两步验证，再到 Google 账号「应用专用密码」里生成一个填在这里");
  }
  return i18n::D("检查密码（很多邮箱要用单独生成的授权码 / 应用密码）以及是否开启了 IMAP/SMTP");
}

Error wrapErr(std::string_view message, const Error& cause) {
  std::string msg(message);
  msg += i18n::Locale() == "zh-CN" ? "\xEF\xBC\x9A" : ": ";
  msg += cause.Message();
  return Error::WithCause(std::move(msg), cause);
}

std::string certHost(const Error& err, std::string_view host) {
  const CertMismatch* m = err.As<CertMismatch>();
  // Names from a certificate whose chain did not verify prove nothing about the server, so they
  // are not used. An IP address has no first label from which to build a name.
  if (!m || !m->chainVerified || isIP(host)) return "";
  std::string h = str::ToLowerASCII(host);
  std::string label = h;
  size_t dot = h.find('.');
  if (dot != std::string::npos && dot != 0) label = h.substr(0, dot);
  std::string candidate;
  // The first wildcard takes the label of the host tried: for imap.example.com,
  // "*.mail.example.net" gives "imap.mail.example.net". substr(1) drops the star and keeps the
  // dot.
  for (const std::string& n : m->names) {
    std::string name = str::ToLowerASCII(n);
    if (str::HasPrefix(name, "*.")) {
      candidate = label + name.substr(1);
      break;
    }
  }
  // Without a wildcard, the first full name with the same leading label is taken, such as
  // "imap.example.net" for the label "imap".
  if (candidate.empty()) {
    for (const std::string& n : m->names) {
      std::string name = str::ToLowerASCII(n);
      if (str::HasPrefix(name, label + ".")) {
        candidate = name;
        break;
      }
    }
  }
  if (candidate.empty()) return "";
  // Only a host of the same organisation: within the parent domain of the
  // host tried or of the name DNS gave it.
  if (within(candidate, parentDomain(h)) ||
      (!m->canonical.empty() && within(candidate, parentDomain(m->canonical)))) {
    // For imap.example.com, the candidate imap.mail.example.com passes through the host's parent
    // domain. imap.example.net passes only if the canonical name lies under example.net as well,
    // such as mx.example.net.
    return candidate;
  }
  return "";
}

Discovered discoverByCNAME(const Context& ctx, std::string_view domain) {
  auto canon = [&](const std::string& name) -> std::string {
    auto r = dns::LookupCNAME(ctx, dns::System(), name);
    if (!r.ok()) return "";
    std::string c = cleanName(*r);
    // A name that resolves to itself has no alias and says nothing about the provider. The answer
    // is lower case, so the domain passed in must be too.
    return c == name ? std::string() : c;
  };
  std::string imap = canon("imap." + std::string(domain));
  if (imap.empty()) return {};
  std::string smtp = canon("smtp." + std::string(domain));
  // Both names must be aliases; one alone is not enough to fill a preset.
  if (smtp.empty()) return {};
  return Discovered{preset{imap, 993, smtp, 465}, true};
}

Discovered discoverByMX(const Context& ctx, std::string_view domain) {
  auto mx = dns::LookupMX(ctx, dns::System(), domain);
  if (!mx.ok() || mx->empty()) {
    mx = dns::LookupMX(ctx, dns::Fallback(), domain);
    // Only an error ends the search here; an empty list passes through the loop and ends as not
    // found.
    if (!mx.ok()) return {};
  }
  // The hosts form the outer loop, so the first host that matches any row decides, even if a later
  // host matches an earlier row.
  for (const std::string& raw : *mx) {
    std::string host = cleanName(raw);
    for (const MXRow& row : mxTable()) {
      // ".google.com" matches "aspmx.l.google.com" by its ending and the bare "google.com" through
      // the second test. A row without a leading dot, such as "mxbiz1.qq.com", needs only the
      // first.
      bool match = str::HasSuffix(host, row.suffix) ||
                   (str::HasPrefix(row.suffix, ".") && host == row.suffix.substr(1));
      if (match) return Discovered{row.p, true};
    }
  }
  return {};
}

Discovered discoverDomain(const Context& ctx, std::string_view domain) {
  {
    // The lock covers the cache access and not the DNS queries, so a slow domain does not block
    // others. Two callers may look up the same domain at once; the later one to finish overwrites
    // the entry.
    std::lock_guard<std::mutex> g(cacheMu);
    auto it = cache().find(domain);
    if (it != cache().end() && Clock::now() - it->second.at < Seconds(1800)) {
      return Discovered{it->second.p, it->second.ok};
    }
  }
  TimePoint started = Clock::now();
  // The six seconds are shared by the CNAME and MX lookups, including the fallback resolver.
  auto [dctx, cancel] = WithTimeout(ctx, Seconds(6));
  Discovered d = discoverByCNAME(dctx, domain);
  if (!d.found) d = discoverByMX(dctx, domain);
  cancel();
  std::lock_guard<std::mutex> g(cacheMu);
  cache()[std::string(domain)] = CacheEntry{d.p, d.found, started};
  return d;
}

void resetDiscoveryCache() {
  std::lock_guard<std::mutex> g(cacheMu);
  cache().clear();
}

Account Discover(const Context& ctx, const Account& a) {
  std::string domain = Domain(a.Address);
  // A single host already entered counts as the user's choice and stops discovery, and so does a
  // preset for the domain.
  if (!str::TrimSpace(a.IMAPHost).empty() || !str::TrimSpace(a.SMTPHost).empty() || domain.empty() ||
      presetFor(domain)) {
    return a;
  }
  Discovered d = discoverDomain(ctx, domain);
  if (!d.found) return a;
  Account out = a;
  out.IMAPHost = d.p.imapHost;
  out.SMTPHost = d.p.smtpHost;
  // Ports already set are kept even though the hosts are new.
  if (out.IMAPPort < 1) out.IMAPPort = d.p.imapPort;
  if (out.SMTPPort < 1) out.SMTPPort = d.p.smtpPort;
  return out;
}

// The codecs of the records of account.h.
NORVEL_JSON_CODEC_DEFINE(Account);

}  // namespace norvel::mail

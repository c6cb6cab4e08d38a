/*
 * Checks the rules that turn what a user typed into a usable mail account: normalizing, readiness,
 * login hints, retry hosts taken from a certificate, and discovery. Several tests run a table of
 * inputs with expected results and print the input when a row fails, so a new rule often needs
 * only a new row. Tests that compare translated text first set the locale through LocaleGuard. The
 * certificate cases build their errors with mismatch() instead of running a TLS handshake.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "mail/account.h"

namespace norvel::mail {
namespace {

// Sets the locale for one scope. The initializer of saved runs before the constructor body, so it
// still reads the old locale, and the destructor puts that back even when an ASSERT returns from
// the test early.
struct LocaleGuard {
  std::string saved{i18n::Locale()};
  explicit LocaleGuard(std::string_view l) { i18n::SetLocale(l); }
  ~LocaleGuard() { i18n::SetLocale(saved); }
};

TEST(Account, DomainIsAfterTheLastAtLowerCased) {
  EXPECT_EQ(Domain("a@b@Example.COM "), "example.com");
  EXPECT_EQ(Domain("nobody"), "");
  EXPECT_EQ(Domain("x@"), "");
}

TEST(Account, NormalizeFillsPresetsAndDefaults) {
  struct Case {
    Account in;
    std::string address, username, imapHost, smtpHost;
    int64_t imapPort, smtpPort;
  };
  Case cases[] = {
      // Blanks around, upper-case domain: case kept, hosts of the preset.
      {{" Bob@QQ.com ", " Bob ", "", "pw", "", 0, "", 0}, "Bob@QQ.com", "Bob@QQ.com", "imap.qq.com",
       "smtp.qq.com", 993, 465},
      // A custom domain gets imap./smtp. of the lower-cased domain.
      {{"me@Corp.Example", "", " login ", "pw", "", 0, "", 0}, "me@Corp.Example", "login",
       "imap.corp.example", "smtp.corp.example", 993, 465},
      // A user-given IMAP host with port 0 gets 993; the preset's SMTP host
      // of an Outlook domain with a negative port gets 587.
      {{"a@outlook.com", "", "", "pw", "mail.other.net", 0, "smtp-mail.outlook.com", -5}, "a@outlook.com",
       "a@outlook.com", "mail.other.net", "smtp-mail.outlook.com", 993, 587},
      // A user-given SMTP host on an iCloud domain gets 465.
      {{"a@icloud.com", "", "", "pw", "", 0, "smtp.elsewhere.net", 0}, "a@icloud.com", "a@icloud.com",
       "imap.mail.me.com", "smtp.elsewhere.net", 993, 465},
      {{"a@me.com", "", "", "pw", "", 0, "", 0}, "a@me.com", "a@me.com", "imap.mail.me.com",
       "smtp.mail.me.com", 993, 587},
  };
  for (const Case& c : cases) {
    Normalized n = Normalize(c.in);
    ASSERT_FALSE(n.err) << c.in.Address << ": " << n.err.Message();
    EXPECT_EQ(n.account.Address, c.address);
    EXPECT_EQ(n.account.Username, c.username);
    EXPECT_EQ(n.account.IMAPHost, c.imapHost);
    EXPECT_EQ(n.account.IMAPPort, c.imapPort);
    EXPECT_EQ(n.account.SMTPHost, c.smtpHost);
    EXPECT_EQ(n.account.SMTPPort, c.smtpPort);
    EXPECT_EQ(n.account.Password, c.in.Password);
  }
}

TEST(Account, NormalizeRefusesWhatIsNotOnePlainAddress) {
  LocaleGuard en("en");
  for (const char* bad : {"Bob <bob@example.com>", "bob@example.com (Bob)", "", "bob", "a@b, c@d",
                          "\"Bob\"@example.com"}) {
    Account a;
    // The blanks must be gone before the address is quoted in the message: the empty entry arrives
    // as three blanks and is reported as an empty pair of quotes.
    a.Address = std::string("  ") + bad + " ";
    Normalized n = Normalize(a);
    ASSERT_TRUE(n.err) << bad;
    EXPECT_EQ(n.err.Message(), "Invalid email address: " + str::Quote(bad)) << bad;
  }
  Account a;
  a.Address = "x@example.com";
  // 70000 lies above the highest TCP port, 65535. The account comes back along with the error, so
  // the derived SMTP host can still be read.
  a.SMTPPort = 70000;
  Normalized n = Normalize(a);
  ASSERT_TRUE(n.err);
  EXPECT_EQ(n.err.Message(), "Invalid port number");
  EXPECT_EQ(n.account.SMTPHost, "smtp.example.com");
}

TEST(Account, PasswordIsNeverTrimmedAndReadyNeedsOne) {
  Account a;
  a.Address = " a@example.com ";
  a.Password = "  secret ";
  EXPECT_EQ(Normalize(a).account.Password, "  secret ");
  // Readiness accepts blanks around the address, but an address of blanks alone counts as none.
  EXPECT_TRUE(Ready(a));
  a.Password.clear();
  EXPECT_FALSE(Ready(a));
  a.Password = "x";
  a.Address = "  ";
  EXPECT_FALSE(Ready(a));
}

TEST(Account, SavesSentItselfForGmailAndMicrosoftOnly) {
  struct Case {
    const char* address;
    const char* smtp;
    bool want;
  };
  // Either the domain of the address or the SMTP host can decide, and the case of the host does
  // not matter. The last row shows that "gmail.com" as SMTP host is not enough.
  Case cases[] = {{"a@gmail.com", "", true},         {"a@hotmail.com", "", true},
                  {"a@corp.com", "smtp.gmail.com", true}, {"a@corp.com", "SMTP.Office365.com", true},
                  {"a@corp.com", "smtp-mail.outlook.com", true}, {"a@icloud.com", "smtp.mail.me.com", false},
                  {"a@qq.com", "smtp.qq.com", false},  {"a@corp.com", "gmail.com", false}};
  for (const Case& c : cases) {
    Account a;
    a.Address = c.address;
    a.SMTPHost = c.smtp;
    EXPECT_EQ(savesSentItself(a), c.want) << c.address << " " << c.smtp;
  }
}

TEST(Account, HintPicksTheFirstRuleThatHolds) {
  LocaleGuard en("en");
  struct Case {
    const char* address;
    const char* imap;
    const char* smtp;
    const char* prefix;
  };
  // The qq.com address with an Alibaba host gets the Alibaba hint, so hosts are looked at before
  // the domain of the address. Domains without a rule of their own, such as yahoo.com, end at the
  // general password advice.
  Case cases[] = {
      {"a@corp.com", "imap.qiye.163.com", "", "NetEase Enterprise Mail"},
      {"a@corp.com", "", "SMTP.EXMAIL.QQ.COM", "Tencent Exmail"},
      {"a@qq.com", "imap.qiye.aliyun.com", "", "Alibaba Mail"},
      {"a@icloud.com", "", "", "For iCloud Mail"},
      {"a@foxmail.com", "", "", "For QQ Mail"},
      {"a@188.com", "", "", "For NetEase Mail"},
      {"a@live.com", "", "", "Personal Outlook accounts"},
      {"a@googlemail.com", "", "", "For Gmail"},
      {"a@yahoo.com", "", "", "Check the password"},
      {"a@sina.com", "", "", "Check the password"},
  };
  for (const Case& c : cases) {
    Account a;
    a.Address = c.address;
    a.IMAPHost = c.imap;
    a.SMTPHost = c.smtp;
    // rfind with position 0 can only match at the very start, which makes this a starts-with test.
    EXPECT_EQ(hint(a).rfind(c.prefix, 0), 0u) << c.address << ": " << hint(a);
  }
}

TEST(Account, WrapErrJoinsByLocale) {
  Error cause = Error::New("boom");
  {
    LocaleGuard en("en");
    Error e = wrapErr("Couldn't search emails", cause);
    EXPECT_EQ(e.Message(), "Couldn't search emails: boom");
    EXPECT_TRUE(e.Is(cause));
  }
  {
    LocaleGuard zh("zh-CN");
    EXPECT_EQ(wrapErr("查信失败", cause).Message(), "查信失败：boom");
  }
}

// Builds the error for a certificate that names other hosts. The host field of the detail is not
// set, since certHost takes the requested host as its own argument.
Error mismatch(std::vector<std::string> names, bool verified, std::string canonical = "") {
  auto d = std::make_shared<CertMismatch>();
  d->names = std::move(names);
  d->chainVerified = verified;
  d->canonical = std::move(canonical);
  return Error::WithDetail("x509: certificate is valid for ...", d);
}

TEST(Account, CertHostOnlyForVerifiedChainsOfTheSameOrganisation) {
  struct Case {
    Error err;
    const char* host;
    const char* want;
  };
  // In the first row "imap.corp.com" splits into the label "imap" and the parent "corp.com";
  // "*.mail.corp.com" lies under that parent, so its star becomes "imap". The plain name before it
  // is passed over.
  Case cases[] = {
      // The first wildcard fills in the requested first label.
      {mismatch({"mx.corp.com", "*.mail.corp.com", "*.other.com"}, true), "imap.corp.com", "imap.mail.corp.com"},
      // Without wildcards: the first name that starts with the label and a dot.
      {mismatch({"pop.corp.com", "IMAP.Hosted.Corp.com", "imap.x.corp.com"}, true), "imap.corp.com",
       "imap.hosted.corp.com"},
      // Another domain: only when DNS said the host is an alias into it.
      {mismatch({"*.exmail.qq.com"}, true), "imap.corp.com", ""},
      {mismatch({"*.exmail.qq.com"}, true, "imap.exmail.qq.com"), "imap.corp.com", "imap.exmail.qq.com"},
      // A chain that did not verify never gives a retry host.
      {mismatch({"*.mail.corp.com"}, false), "imap.corp.com", ""},
      // Nothing to offer, other errors, IP literals, a single-label parent.
      {mismatch({"www.corp.com"}, true), "imap.corp.com", ""},
      {Error::New("connection refused"), "imap.corp.com", ""},
      {mismatch({"*.corp.com"}, true), "127.0.0.1", ""},
      {mismatch({"*.evil.com"}, true), "corp.com", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(certHost(c.err, c.host), c.want) << c.host << " " << c.err.Message();
  }
  // The detail is found through wrapping.
  Error wrapped = wrapErr("Can't connect", mismatch({"*.mail.corp.com"}, true));
  EXPECT_EQ(certHost(wrapped, "smtp.corp.com"), "smtp.mail.corp.com");
}

// Whole accounts are compared, so a single filled-in host or port would fail the test. The three
// stay unchanged for different reasons: a preset domain, a host given by the user, and an address
// without a domain.
TEST(Account, DiscoverLeavesPresetsAndGivenHostsAlone) {
  Account a;
  a.Address = "a@qq.com";
  EXPECT_EQ(Discover(Context::Background(), a), a);
  Account b;
  b.Address = "b@unresolvable.invalid";
  b.IMAPHost = "imap.given.example";
  EXPECT_EQ(Discover(Context::Background(), b), b);
  Account c;
  c.Address = "nodomain";
  EXPECT_EQ(Discover(Context::Background(), c), c);
}

}  // namespace
}  // namespace norvel::mail

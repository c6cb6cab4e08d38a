// Reading, discovery and connection tests against real peers: Dovecot,
// dnsmasq and scripted fake servers.
#include <gtest/gtest.h>
#include <malloc.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "mail/internal.h"
#include "mail/mail.h"
#include "testing/mail_env.h"

namespace norvel::mail {
namespace {

using testing::peers;

std::string message(const std::string& from, const std::string& subject, const std::string& body,
                    const std::string& extra = "") {
  return "From: " + from + "\r\nTo: someone@mail.test\r\nSubject: " + subject +
         "\r\nDate: Mon, 02 Jan 2006 15:04:05 +0000\r\nMessage-ID: <" + subject.substr(0, 8) +
         "@x.test>\r\n" + extra + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body +
         "\r\n";
}

struct English {
  English() { i18n::SetLocale("en"); }
  ~English() { i18n::SetLocale("zh-CN"); }
};

class Reading : public ::testing::Test {
 protected:
  English en_;
};

// --- discovery --------------------------------------------------------------------

TEST_F(Reading, DiscoveryByCNAMEThenMX) {
  resetDiscoveryCache();
  Context ctx = Context::Background();
  Account a;
  a.Address = "me@cn.test";
  Account d = Discover(ctx, a);
  EXPECT_EQ(d.IMAPHost, "imap.hosted.test");
  EXPECT_EQ(d.IMAPPort, 993);
  EXPECT_EQ(d.SMTPHost, "smtp.hosted.test");
  EXPECT_EQ(d.SMTPPort, 465);
  // Ports given by the user stay.
  a.IMAPPort = 143;
  EXPECT_EQ(Discover(ctx, a).IMAPPort, 143);

  // Only the IMAP name has an alias: the upper-case MX host with its dot
  // matches the Alibaba row.
  Account half;
  half.Address = "x@HALF.test";
  Account hd = Discover(ctx, half);
  EXPECT_EQ(hd.IMAPHost, "imap.qiye.aliyun.com");
  EXPECT_EQ(hd.SMTPHost, "smtp.qiye.aliyun.com");
  // MX order first: the second host equals a suffix without its dot.
  EXPECT_EQ(discoverByMX(ctx, "lark-co.test").p.imapHost, "imap.feishu.cn");
  // One given host, or nothing found: unchanged.
  Account one = half;
  one.SMTPHost = "smtp.given.test";
  EXPECT_EQ(Discover(ctx, one), one);
  Account none;
  none.Address = "x@nothing.test";
  EXPECT_EQ(Discover(ctx, none), none);
}

TEST_F(Reading, DiscoveryAsksTheFallbackAndCachesBothOutcomes) {
  resetDiscoveryCache();
  Context ctx = Context::Background();
  Settings s = peers()->settings();
  // The system resolver refuses everything: MX comes from the fallback.
  s.systemDNS = peers()->emptyDNS->address();
  SetSettings(s);
  Discovered fb = discoverDomain(ctx, "fallback.test");
  EXPECT_TRUE(fb.found);
  EXPECT_EQ(fb.p.imapHost, "imap.zoho.com.cn");
  // Nothing anywhere: a miss, remembered.
  s.fallbackDNS = peers()->emptyDNS->address();
  SetSettings(s);
  EXPECT_FALSE(discoverDomain(ctx, "late.test").found);
  SetSettings(peers()->settings());
  // late.test has records now, but the miss is answered from the cache; a
  // found domain stays found while DNS says nothing.
  EXPECT_FALSE(discoverDomain(ctx, "late.test").found);
  EXPECT_TRUE(discoverDomain(ctx, "cn.test").found);
  s.systemDNS = s.fallbackDNS = peers()->emptyDNS->address();
  SetSettings(s);
  EXPECT_TRUE(discoverDomain(ctx, "cn.test").found);
  SetSettings(peers()->settings());
  resetDiscoveryCache();
  EXPECT_TRUE(discoverDomain(ctx, "late.test").found);
}

// --- connecting ---------------------------------------------------------------------

TEST_F(Reading, TestsBothServersAndExplainsRefusedLogins) {
  Account a = peers()->NewAccount();
  TestOutcome ok = mail::Test(Context::Background(), a);
  EXPECT_FALSE(ok.err) << ok.err.Message();
  auto st = TestConnections(Context::Background(), a);
  EXPECT_TRUE(st["imap"].OK) << st["imap"].Error;
  EXPECT_TRUE(st["smtp"].OK) << st["smtp"].Error;

  // The STARTTLS listener, by IP literal: the certificate names the IP.
  Account starttls = a;
  starttls.IMAPHost = peers()->ip;
  starttls.IMAPPort = peers()->dovecot->startTLSPort();
  EXPECT_FALSE(mail::Test(Context::Background(), starttls).err);

  Account bad = a;
  bad.Password = "wrong";
  auto fails = TestConnections(Context::Background(), bad);
  EXPECT_FALSE(fails["imap"].OK);
  EXPECT_EQ(fails["imap"].Error.rfind("The incoming mail server rejected the login (", 0), 0u) << fails["imap"].Error;
  EXPECT_TRUE(str::Contains(fails["imap"].Error, "Check the password")) << fails["imap"].Error;
  EXPECT_FALSE(fails["smtp"].OK);
  EXPECT_TRUE(str::Contains(fails["smtp"].Error, "The outgoing mail server rejected the login")) << fails["smtp"].Error;

  Account refused = a;
  refused.IMAPPort = peers()->dovecot->startTLSPort() == 1 ? 2 : 1;
  TestOutcome nc = mail::Test(Context::Background(), refused);
  ASSERT_TRUE(nc.err);
  EXPECT_EQ(nc.err.Message().rfind("Can't connect to the incoming mail server imap.mail.test:", 0), 0u)
      << nc.err.Message();
}

TEST_F(Reading, TLSRefusesUntrustedAndMismatchedCertificates) {
  // Without the test authority the chain does not verify.
  Settings s = peers()->settings();
  s.extraCAFile.clear();
  SetSettings(s);
  Account a = peers()->NewAccount();
  TestOutcome t = mail::Test(Context::Background(), a);
  SetSettings(peers()->settings());
  ASSERT_TRUE(t.err);
  EXPECT_TRUE(str::Contains(t.err.Message(), "certificate")) << t.err.Message();
  // A name the certificate does not hold, by IP: no retry, a plain refusal.
  Account byIP = a;
  byIP.IMAPHost = "127.0.0.1";
  byIP.IMAPPort = 1;
  EXPECT_TRUE(mail::Test(Context::Background(), byIP).err);
}

// A fake on port 993 presenting a certificate for *.other.test (or a
// self-signed one for *.corp.test).
struct CertFake {
  fake::FakeIMAP server;
  CertFake(const fake::Certs::Pair& cert, const std::string& ip)
      : server(nullptr, cert, fake::FakeIMAP::Options{ip, 993, true, true}) {}
};

TEST_F(Reading, CertificateRetryOnlyWithinTheDomainOfAVerifiedChain) {
  CertFake other(peers()->other, peers()->fakeIP);
  CertFake self(peers()->selfSigned, peers()->fakeIP2);
  ASSERT_EQ(other.server.port(), 993);
  Account a;
  a.Address = "x@alias.test";
  a.Username = a.Address;
  a.Password = "pw";
  a.IMAPPort = 993;
  // An alias into other.test: the certificate's host in the canonical
  // name's domain is tried and kept.
  a.IMAPHost = "imap.alias.test";
  Account used = a;
  auto c = connect(Context::Background(), used);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  close(std::move(c).value());
  EXPECT_EQ(used.IMAPHost, "imap.other.test");

  // No alias: a certificate for another domain is the first failure.
  a.IMAPHost = "imap.plain.test";
  used = a;
  auto plain = connect(Context::Background(), used);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(used.IMAPHost, "imap.plain.test");
  EXPECT_TRUE(str::Contains(plain.error().Message(), "valid for *.other.test, not imap.plain.test"))
      << plain.error().Message();

  // A chain that does not verify never leads anywhere else.
  a.IMAPHost = "imap.corp.test";
  used = a;
  auto selfSigned = connect(Context::Background(), used);
  ASSERT_FALSE(selfSigned.ok());
  EXPECT_EQ(used.IMAPHost, "imap.corp.test");
  EXPECT_FALSE(str::Contains(selfSigned.error().Message(), "valid for")) << selfSigned.error().Message();
  for (const auto& cmd : self.server.Commands()) EXPECT_NE(cmd.rfind("LOGIN", 0), 0u) << cmd;
}

// --- listing ------------------------------------------------------------------------

class Bulk : public Reading {
 protected:
  static void SetUpTestSuite() {
    account_ = new Account(peers()->NewAccount("bulk"));
    std::vector<std::string> msgs, flags;
    for (int i = 1; i <= 1000; i++) {
      msgs.push_back(message("Sender " + std::to_string(i % 7) + " <s" + std::to_string(i % 7) + "@mail.test>",
                             "Report " + std::to_string(i), "body " + std::to_string(i)));
      flags.push_back(i % 3 == 0 ? "" : "\\Seen");
    }
    msgs[499] = message("报告人 <cn@mail.test>", "季度报告 500", "中文");
    flags[499] = "\\Flagged";
    ASSERT_TRUE(peers()->Seed(*account_, "INBOX", msgs, flags));
  }
  static void TearDownTestSuite() { delete account_; }
  static Account* account_;
};
Account* Bulk::account_ = nullptr;

TEST_F(Bulk, LimitsNewestFirstAndTotals) {
  struct Case {
    int64_t limit;
    size_t want;
  };
  for (Case c : {Case{0, 20}, Case{-1, 20}, Case{51, 20}, Case{50, 50}, Case{1, 1}}) {
    ListOptions o;
    o.Limit = c.limit;
    auto r = List(Context::Background(), *account_, o);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->items.size(), c.want) << c.limit;
    EXPECT_EQ(r->total, 1000);
    EXPECT_EQ(r->items.front().UID, 1000u);
    for (size_t i = 1; i < r->items.size(); i++) EXPECT_GT(r->items[i - 1].UID, r->items[i].UID);
  }
  ListOptions unread;
  unread.UnreadOnly = true;
  auto u = List(Context::Background(), *account_, unread);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->total, 334);  // every third, and the flagged one
  EXPECT_TRUE(u->items.front().Unread);
  ListOptions q;
  q.Query = "季度";
  auto cn = List(Context::Background(), *account_, q);
  ASSERT_TRUE(cn.ok()) << cn.error().Message();
  ASSERT_EQ(cn->items.size(), 1u);
  EXPECT_EQ(cn->items[0].From, "报告人 <cn@mail.test>");
  EXPECT_EQ(cn->items[0].Subject, "季度报告 500");
  EXPECT_TRUE(cn->items[0].Flagged);
  EXPECT_TRUE(cn->items[0].Unread);
  ASSERT_TRUE(cn->items[0].Date.has_value());
  ListOptions since;
  since.Since = std::chrono::system_clock::now() - std::chrono::hours(24);
  auto recent = List(Context::Background(), *account_, since);
  ASSERT_TRUE(recent.ok());
  EXPECT_EQ(recent->total, 1000);  // appended now: internal dates are today
}

TEST_F(Reading, EmptyAndMissingFolders) {
  Account a = peers()->NewAccount();
  ListOptions o;
  auto empty = List(Context::Background(), a, o);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->total, 0);
  o.Folder = "Nope";
  auto missing = List(Context::Background(), a, o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("Can't open folder \"Nope\" (", 0), 0u) << missing.error().Message();
  EXPECT_TRUE(str::HasSuffix(missing.error().Message(), "Available folders: Sent, INBOX") ||
              str::HasSuffix(missing.error().Message(), "Available folders: INBOX, Sent"))
      << missing.error().Message();
  // A Chinese folder name travels in modified UTF-7.
  ASSERT_TRUE(peers()->Seed(a, "&XfJT0ZAB-", {message("a@mail.test", "in chinese folder", "x")}, {}, true));
  o.Folder = "已发送";
  auto cn = List(Context::Background(), a, o);
  ASSERT_TRUE(cn.ok()) << cn.error().Message();
  EXPECT_EQ(cn->total, 1);
}

// A fake with one message that refuses the OR search and, when asked, LIST.
std::string fakeMailbox(const std::string& tag, const std::string& cmd, bool refuseList) {
  if (str::HasPrefix(cmd, "UID SEARCH") && str::Contains(cmd, " OR ")) return tag + " NO [BADCHARSET] no\r\n";
  if (str::HasPrefix(cmd, "UID SEARCH")) return "* SEARCH 3 1 2\r\n" + tag + " OK done\r\n";
  if (str::HasPrefix(cmd, "UID FETCH")) {
    std::string out;
    for (int uid : {1, 2, 3}) {
      std::string subj = uid == 2 ? "Invoice für März" : "hello " + std::to_string(uid);
      out += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
             " FLAGS (\\Seen) ENVELOPE (\"Mon, 2 Jan 2006 15:04:05 +0000\" \"" + subj +
             "\" ((\"Ann\" NIL \"ann\" \"x.test\")) NIL NIL NIL NIL NIL NIL \"<id@x>\") BODY (\"text\" \"plain\" NIL "
             "NIL NIL \"7bit\" 3 1))\r\n";
    }
    return out + tag + " OK done\r\n";
  }
  if (str::HasPrefix(cmd, "EXAMINE \"Missing\"")) return tag + " NO no such mailbox\r\n";
  if (str::HasPrefix(cmd, "LIST")) {
    if (refuseList) return tag + " BAD no listing\r\n";
    return "* LIST (\\HasNoChildren) \".\" INBOX\r\n* LIST (\\Noselect) \".\" \"Archive\"\r\n"
           "* LIST () \".\" {10}\r\nSent Items\r\n" + tag + " OK done\r\n";
  }
  return "";
}

Account fakeAccount(int port, const std::string& host = "localhost") {
  Account a;
  a.Address = "x@mail.test";
  a.Username = a.Address;
  a.Password = "pw";
  a.IMAPHost = host;
  a.IMAPPort = port;
  return a;
}

TEST_F(Reading, RefusedQuerySearchFiltersLocally) {
  fake::FakeIMAP f([](const std::string& t, const std::string& c) { return fakeMailbox(t, c, false); },
                   peers()->server, {});
  ListOptions o;
  o.Query = " MÄRZ ";
  auto r = List(Context::Background(), fakeAccount(f.port()), o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].UID, 2u);
  EXPECT_EQ(r->items[0].From, "Ann <ann@x.test>");
  EXPECT_EQ(r->total, 1);
  auto cmds = f.Commands();
  bool charset = false;
  for (const auto& c : cmds) charset = charset || str::HasPrefix(c, "UID SEARCH CHARSET UTF-8 OR FROM {");
  EXPECT_TRUE(charset) << "a non-ASCII query goes as a UTF-8 literal";
  // Selecting a missing folder names the selectable ones.
  o = ListOptions();
  o.Folder = "Missing";
  auto m = List(Context::Background(), fakeAccount(f.port()), o);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(),
            "Can't open folder \"Missing\" (imap: NO no such mailbox). Available folders: INBOX, Sent Items");
}

// Answers a hostile server may give within the line limit: a run of stray
// characters, lists nested far deeper than any real structure.
TEST_F(Reading, HostileAnswersWithinTheLineLimit) {
  struct Case {
    const char* name;
    std::string search;  // the untagged answer to the search
  } cases[] = {
      {"stray parentheses", "* SEARCH " + std::string(4 << 20, ')')},
      {"deep nesting", "* SEARCH (" + std::string(4 << 20, '(')},
      {"stray quotes and brackets", "* SEARCH " + std::string(2 << 20, ']') + std::string(2 << 20, ')')},
  };
  for (const auto& c : cases) {
    fake::FakeIMAP f(
        [&](const std::string& t, const std::string& cmd) -> std::string {
          if (str::HasPrefix(cmd, "UID SEARCH")) return c.search + "\r\n" + t + " OK done\r\n";
          return "";
        },
        peers()->server, {});
    auto r = List(Context::Background(), fakeAccount(f.port()), {});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(r->items.empty()) << c.name;
    EXPECT_EQ(r->total, 0) << c.name;
  }
}

// However many answers a server sends to one command, each within its
// limits, the client holds no more than a bounded amount.
TEST_F(Reading, AnswersToOneCommandAreBounded) {
  struct Case {
    const char* name;
    std::string search, fetch;  // untagged answers to the search and the fetch
  } cases[] = {
      {"status lines", [] {
         std::string out;
         for (int i = 0; i < 5; i++) out += "* OK " + std::string(15 << 20, 'x') + "\r\n";
         return out;
       }(), ""},
      {"literals", "* SEARCH 1\r\n", [] {
         std::string out;
         std::string lit(1000000, 'y');
         for (int i = 0; i < 70; i++) {
           out += "* 1 FETCH (UID 1 BODY[HEADER.FIELDS (References)] {" + std::to_string(lit.size()) + "}\r\n" +
                  lit + ")\r\n";
         }
         return out;
       }()},
  };
  for (const auto& c : cases) {
    fake::FakeIMAP f(
        [&](const std::string& t, const std::string& cmd) -> std::string {
          if (str::HasPrefix(cmd, "UID SEARCH")) return c.search + t + " OK done\r\n";
          if (str::HasPrefix(cmd, "UID FETCH")) return c.fetch + t + " OK done\r\n";
          return "";
        },
        peers()->server, {});
    auto r = List(Context::Background(), fakeAccount(f.port()), {});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(str::Contains(r.error().Message(), "answers of more than")) << c.name << ": " << r.error().Message();
  }
}

// A server of its own process (so that only the client's memory is
// measured here), answering every UID FETCH with `lines` FETCH lines of a
// few bytes each.
const std::string kTinyFetchServer = fake::PythonServer(R"PY(
lines = int(args[0])
line = b'* %d FETCH (UID %d FLAGS (\\Seen \\Answered) INTERNALDATE "01-Jan-2024 00:00:00 +0000")\r\n'
body = b"".join(line % (i % 9 + 1, i % 9 + 1) for i in range(lines))
def serve(c):
    f = c.makefile("rwb")
    def send(b):
        f.write(b)
        f.flush()
    send(b"* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n")
    try:
        while True:
            line = f.readline()
            if not line:
                return
            tag, _, cmd = line.rstrip(b"\r\n").partition(b" ")
            up = cmd.upper()
            if up == b"STARTTLS":
                send(tag + b" OK begin\r\n")
                c = ctx.wrap_socket(c, server_side=True)
                f = c.makefile("rwb")
            elif up.startswith(b"CAPABILITY"):
                send(b"* CAPABILITY IMAP4rev1\r\n" + tag + b" OK done\r\n")
            elif up.startswith(b"UID SEARCH"):
                send(b"* SEARCH 1 2 3 4 5 6 7 8 9\r\n" + tag + b" OK done\r\n")
            elif up.startswith(b"UID FETCH"):
                send(body + tag + b" OK done\r\n")
            elif up.startswith(b"SELECT") or up.startswith(b"EXAMINE"):
                send(b"* 9 EXISTS\r\n" + tag + b" OK done\r\n")
            elif up.startswith(b"LOGOUT"):
                send(b"* BYE bye\r\n" + tag + b" OK done\r\n")
                return
            else:
                send(tag + b" OK done\r\n")
    except (OSError, ssl.SSLError):
        pass
    finally:
        c.close()
)PY");

// The peak resident size of this process since the last reset, in bytes.
size_t peakRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (str::HasPrefix(line, "VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Small answers cost far more held than sent: what a server's answers to one
// command may make the client hold stays within a small multiple of the cap,
// however many answers of a few bytes it sends, for one call and for eight
// side by side.
TEST_F(Reading, ManyTinyAnswersAreCountedAsTheyAreHeld) {
  constexpr size_t kCap = imap::kDefaultLiteralCap + (64 << 20);
  struct Case {
    const char* name;
    int lines;  // FETCH lines in the answer
    bool fits;  // the listing is answered
  } cases[] = {
      {"well within the cap", 20000, true},
      {"past the cap, each line a few bytes", 860000, false},
  };
  for (const auto& c : cases) {
    int port = fake::FreePort();
    auto server =
        fake::Process::Start({"/usr/bin/python3", "-c", kTinyFetchServer, peers()->server.cert,
                              peers()->server.key, std::to_string(port), std::to_string(c.lines)},
                             "/dev/null");
    ASSERT_TRUE(server && fake::WaitForPort(port, 60000)) << c.name;
    for (int calls : {1, 8}) {
      malloc_trim(0);
      resetPeakRSS();
      size_t before = peakRSS();
      std::vector<std::future<Result<Listing>>> runs;
      for (int i = 0; i < calls; i++) {
        runs.push_back(std::async(std::launch::async, [&] {
          return List(Context::Background(), fakeAccount(port), {});
        }));
      }
      for (auto& r : runs) {
        Result<Listing> got = r.get();
        if (c.fits) {
          ASSERT_TRUE(got.ok()) << c.name << " x" << calls << ": " << got.error().Message();
          EXPECT_EQ(got->total, 9) << c.name;
        } else {
          ASSERT_FALSE(got.ok()) << c.name << " x" << calls;
          EXPECT_TRUE(str::Contains(got.error().Message(), "answers of more than"))
              << c.name << ": " << got.error().Message();
        }
      }
      size_t grown = peakRSS() > before ? peakRSS() - before : 0;
      // Counted only by the bytes sent, such an answer made the client hold
      // nearly eight times the cap.
      EXPECT_LT(grown, calls * 2 * kCap)
          << c.name << " x" << calls << ": " << (grown >> 20) << " MiB";
    }
  }
}

TEST_F(Reading, RefusedListingGivesTheShortMessage) {
  fake::FakeIMAP f([](const std::string& t, const std::string& c) { return fakeMailbox(t, c, true); },
                   peers()->server, {});
  ListOptions o;
  o.Folder = "Missing";
  auto m = List(Context::Background(), fakeAccount(f.port()), o);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "Can't open folder \"Missing\": imap: NO no such mailbox");
}

// A cancelled listing ends while the server still holds its search. Each
// wait has a bound that only keeps a failing listing (one that never
// reaches the search, or that the cancel does not end) from holding the
// whole program: the failure is reported and the server let go.
TEST_F(Reading, CancellationClosesTheConnection) {
  constexpr auto kBound = std::chrono::seconds(60);
  std::mutex mu;
  std::condition_variable cv;
  bool searching = false;
  bool ended = false;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake::FakeIMAP f(
      [&](const std::string& t, const std::string& c) -> std::string {
        if (str::HasPrefix(c, "UID SEARCH")) {
          {
            std::lock_guard<std::mutex> g(mu);
            searching = true;
          }
          cv.notify_all();
          released.wait();
          return t + " OK late\r\n";
        }
        return "";
      },
      peers()->server, {});
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto listing = std::async(std::launch::async, [&, c = ctx] {
    auto r = List(c, fakeAccount(f.port()), {});
    std::lock_guard<std::mutex> g(mu);
    ended = true;
    cv.notify_all();
    return r;
  });
  // The server answers once the test is done with it, however it ends.
  struct Releaser {
    std::promise<void>& p;
    ~Releaser() { p.set_value(); }
  } releaser{release};
  bool searched = false;
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, kBound, [&] { return searching || ended; });
    searched = searching;
  }
  cancel();
  ASSERT_EQ(listing.wait_for(kBound), std::future_status::ready)
      << (searched ? "the cancelled listing did not end"
                   : "the listing neither searched nor ended");
  auto r = listing.get();
  ASSERT_TRUE(searched) << "the listing ended before its search: "
                        << (r.ok() ? "no error" : r.error().Message());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("Couldn't search emails: ", 0), 0u) << r.error().Message();
}

// A server that goes quiet part way through an answer, in the middle of a
// literal, before the line that ends it or before it takes the login: the
// call ends when its time is up and says that the server did not answer in
// time (and not that it refused the password).
TEST_F(Reading, AServerThatStopsAnsweringRunsOutOfTime) {
  struct Case {
    const char* name;
    std::string command, answer;  // all the server sends of its answer to the command
  } cases[] = {
      {"in the middle of a literal", "UID FETCH",
       "* 1 FETCH (UID 1 BODY[HEADER.FIELDS (References)] {400}\r\nRefer"},
      {"after the literal", "UID FETCH",
       "* 1 FETCH (UID 1 BODY[HEADER.FIELDS (References)] {5}\r\nRefer"},
      {"at the login", "LOGIN", "* OK checking\r\n"},
  };
  for (const auto& c : cases) {
    fake::FakeIMAP f(
        [&](const std::string& t, const std::string& cmd) -> std::string {
          if (str::HasPrefix(cmd, c.command)) return c.answer;
          if (str::HasPrefix(cmd, "UID SEARCH")) return "* SEARCH 1\r\n" + t + " OK done\r\n";
          return "";
        },
        peers()->server, {});
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(500));
    auto r = List(ctx, fakeAccount(f.port()), {});
    cancel();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(str::HasSuffix(r.error().Message(),
                               "The mail server stopped answering within the time limit"))
        << c.name << ": " << r.error().Message();
    EXPECT_FALSE(str::Contains(r.error().Message(), "rejected"))
        << c.name << ": " << r.error().Message();
    EXPECT_TRUE(r.error().Is(DeadlineExceeded())) << c.name;
  }
}

// --- reading ------------------------------------------------------------------------

std::string multipart(const std::string& boundary, const std::string& type, const std::vector<std::string>& parts) {
  std::string out = "Content-Type: multipart/" + type + "; boundary=" + boundary + "\r\n\r\n";
  for (const auto& p : parts) out += "--" + boundary + "\r\n" + p + "\r\n";
  return out + "--" + boundary + "--\r\n";
}

std::string rawMessage(const std::string& subject, const std::string& headersAndBody) {
  return "From: Ann <ann@mail.test>\r\nReply-To: Ann <ann@mail.test>\r\nTo: Bob <bob@mail.test>, carl@mail.test\r\n"
         "Cc: Dee <dee@mail.test>\r\nSubject: " + subject +
         "\r\nDate: Tue, 03 Jan 2006 10:00:00 +0800\r\nMessage-ID: <m-" + subject +
         "@mail.test>\r\nIn-Reply-To: <parent@mail.test>\r\nReferences: <root@mail.test>\r\n <parent@mail.test>\r\n"
         "MIME-Version: 1.0\r\n" + headersAndBody;
}

TEST_F(Reading, MessagesTheirBodiesAndAttachments) {
  Account a = peers()->NewAccount();
  std::string big(300000, 'x');
  std::string pdf = "%PDF-1.4 binary \x01\x02\x03 end";
  std::vector<std::string> msgs = {
      // 1: one text/plain part, read through TEXT.
      rawMessage("single", "Content-Type: text/plain; charset=gb2312\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                           "xOO6w6OsysC95w==\r\n"),
      // 2: alternative: the plain part wins.
      rawMessage("alt", multipart("b1", "alternative",
                                  {"Content-Type: text/plain; charset=utf-8\r\n\r\nplain text",
                                   "Content-Type: text/html\r\n\r\n<p>html text</p>"})),
      // 3: HTML only.
      rawMessage("html", "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Hello&nbsp;<b>there</b></p><ul><li>one<li>two</ul>"),
      // 4: a long body.
      rawMessage("long", "Content-Type: text/plain\r\n\r\n" + big),
      // 5: a one-part PDF.
      rawMessage("pdf", "Content-Type: application/pdf; name=\"doc.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                            base64::StdEncode(pdf) + "\r\n"),
      // 6: mixed with a nameless image and a nested message whose parts
      // are neither attachments nor body.
      rawMessage("nested", multipart("b2", "mixed",
                                     {"Content-Type: text/plain\r\n\r\nouter body",
                                      "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=",
                                      "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n" +
                                          multipart("b3", "mixed",
                                                    {"Content-Type: text/plain\r\n\r\ninner body",
                                                     "Content-Type: application/zip; name=inner.zip\r\n\r\nPK"})})),
  };
  ASSERT_TRUE(peers()->Seed(a, "INBOX", msgs));
  Context ctx = Context::Background();

  auto m1 = mail::Read(ctx, a, " ", 1, false);
  ASSERT_TRUE(m1.ok()) << m1.error().Message();
  EXPECT_EQ(m1->Text, "你好，世界");
  EXPECT_EQ(m1->Folder, "INBOX");
  EXPECT_EQ(m1->MessageID, "m-single@mail.test");
  EXPECT_EQ(m1->InReplyTo, (std::vector<std::string>{"parent@mail.test"}));
  EXPECT_EQ(m1->References, (std::vector<std::string>{"root@mail.test", "parent@mail.test"}));
  ASSERT_EQ(m1->To.size(), 2u);
  EXPECT_EQ(m1->To[0].Name, "Bob");
  EXPECT_EQ(m1->To[1].Mailbox, "carl");
  EXPECT_EQ(formatAddresses(m1->Cc), "Dee <dee@mail.test>");
  EXPECT_TRUE(m1->Attachments.empty());

  EXPECT_EQ(mail::Read(ctx, a, "INBOX", 2, false)->Text, "plain text");
  EXPECT_EQ(mail::Read(ctx, a, "INBOX", 3, false)->Text, "Hello there\n\n• one\n• two");
  auto m4 = mail::Read(ctx, a, "INBOX", 4, false);
  ASSERT_TRUE(m4.ok());
  EXPECT_EQ(m4->Text.size(), kMaxBodyText);
  EXPECT_TRUE(m4->Truncated);

  auto m5 = mail::Read(ctx, a, "INBOX", 5, false);
  ASSERT_TRUE(m5.ok());
  EXPECT_EQ(m5->Text, "");
  ASSERT_EQ(m5->Attachments.size(), 1u);
  EXPECT_EQ(m5->Attachments[0].Name, "doc.pdf");
  auto got = FetchAttachment(ctx, a, "", 5, 1);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->data, pdf);
  EXPECT_EQ(got->attachment.Type, "application/pdf");

  auto m6 = mail::Read(ctx, a, "INBOX", 6, true);
  ASSERT_TRUE(m6.ok());
  EXPECT_EQ(m6->Text, "outer body");
  ASSERT_EQ(m6->Attachments.size(), 2u);
  EXPECT_EQ(m6->Attachments[0].Name, "Attachment 1");
  EXPECT_EQ(m6->Attachments[1].Name, "Forwarded message.eml");
  auto png = FetchAttachment(ctx, a, "INBOX", 6, 1);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png->data, std::string("\x89PNG\r\n\x1a\n", 8));
  for (int64_t idx : {0, 3}) {
    auto r = FetchAttachment(ctx, a, "INBOX", 6, idx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "This email has 2 attachments; there's no attachment " + std::to_string(idx));
  }
  // Reading with the seen mark set it; the others stay unseen.
  std::string flags = peers()->Python(a, "m.select('INBOX')\nprint(m.uid('FETCH', '1:6', '(FLAGS)'))\n");
  EXPECT_TRUE(str::Contains(flags, "6 (UID 6 FLAGS (\\\\Seen))")) << flags;
  EXPECT_FALSE(str::Contains(flags, "1 (UID 1 FLAGS (\\\\Seen))")) << flags;

  auto missing = mail::Read(ctx, a, "INBOX", 99, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "No email numbered 99 in INBOX (numbers come from email_list; list again after switching folders)");
}

// A fake whose message claims a huge attachment, or sends a huge literal.
TEST_F(Reading, AttachmentSizesAreCheckedBeforeAnythingIsRead) {
  fake::FakeIMAP f(
      [](const std::string& t, const std::string& c) -> std::string {
        if (str::HasPrefix(c, "UID FETCH") && str::Contains(c, "BODYSTRUCTURE")) {
          return "* 1 FETCH (UID 1 BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 2 1 NIL NIL NIL NIL)"
                 "(\"application\" \"zip\" (\"name\" \"big.zip\") NIL NIL \"base64\" 34952534 NIL NIL NIL NIL)"
                 "(\"application\" \"zip\" (\"name\" \"liar.zip\") NIL NIL \"base64\" 100 NIL NIL NIL NIL)"
                 " \"mixed\" NIL NIL NIL NIL))\r\n" + t + " OK done\r\n";
        }
        if (str::HasPrefix(c, "UID FETCH 1 (UID BODY.PEEK[3]<0.34952534>)")) {
          return "* 1 FETCH (UID 1 BODY[3]<0> {4000000000}\r\n";  // and nothing more
        }
        return "";
      },
      peers()->server, {});
  Account a = fakeAccount(f.port());
  auto big = FetchAttachment(Context::Background(), a, "", 1, 1);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(),
            "Attachment big.zip is too large (about 25.0 MB); attachments over 25.0 MB aren't downloaded");
  auto liar = FetchAttachment(Context::Background(), a, "", 1, 2);
  ASSERT_FALSE(liar.ok());
  EXPECT_TRUE(str::Contains(liar.error().Message(), "Couldn't fetch the email content: ")) << liar.error().Message();
  EXPECT_TRUE(str::Contains(liar.error().Message(), "literal of 4000000000 bytes")) << liar.error().Message();
  bool ranged = false;
  for (const auto& c : f.Commands()) ranged = ranged || c == "UID FETCH 1 (UID BODY.PEEK[3]<0.34952534>)";
  EXPECT_TRUE(ranged);
}

}  // namespace
}  // namespace norvel::mail

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new norvel::mail::testing::PeersEnvironment());
  return RUN_ALL_TESTS();
}

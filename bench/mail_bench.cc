// The mail client against references measured in the same run, on the same
// loopback peers (Dovecot and an aiosmtpd sink over TLS):
//   - List of a folder of 1,000 messages against Python's imaplib doing the
//     same commands (login, EXAMINE, UID SEARCH, UID FETCH of the newest 20);
//   - sending a 20 MiB attachment (composing and delivering) against
//     Python's email package and smtplib;
//   - HTMLToText of 256 KiB of mail HTML (aim: under 20 ms).
// The ratio counters are ours divided by Python's: below 1 means faster.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "mail/html.h"
#include "mail/internal.h"
#include "mail/mail.h"
#include "mail/settings.h"
#include "testing/mail_peers.h"

namespace {

using namespace norvel;
using Clock = std::chrono::steady_clock;

// Compares the mail client with Python's mail modules on the same local servers, and times the
// conversion of HTML to text on its own. peers() starts the servers and fills the mailbox once;
// both comparisons use it and skip with its error text if that setup failed. Each of them adds up
// the client's wall time through seconds(), then runs a Python script that times itself and prints
// its seconds, and reports both with their ratio as counters.
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Peers {
  fake::TempDir root{"norvel-mailbench"};
  std::string ip = fake::LoopbackIP();
  // Held by pointer because they can only be built in order inside the constructor: the servers
  // need the certificate, and the certificate needs the folder. smtp stays null if Dovecot fails.
  std::unique_ptr<fake::Certs> certs;
  fake::Certs::Pair cert;
  std::unique_ptr<fake::Dovecot> dovecot;
  std::unique_ptr<fake::SMTPSink> smtp;
  mail::Account account;
  // Empty after a complete setup. Benchmarks must check it before they use the other members.
  std::string error;

  Peers() {
    // Lets processes of other users enter the folder; Dovecot commonly runs its workers under
    // separate accounts.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    certs = std::make_unique<fake::Certs>(root.path());
    // Both clients connect by IP address, so the certificate has to name that address for the host
    // check to pass.
    cert = certs->Issue("server", {"IP:" + ip});
    dovecot = std::make_unique<fake::Dovecot>(root.path() + "/dovecot", cert, ip,
                                              std::vector<std::string>{"bench@mail.test:pw"});
    dovecot->setCAFile(certs->caFile());
    if (!dovecot->ok()) {
      error = "Dovecot did not start: " + dovecot->error();
      return;
    }
    smtp = std::make_unique<fake::SMTPSink>(root.path() + "/smtp", cert, ip, "*", "");
    if (!smtp->ok()) {
      error = "the SMTP sink did not start";
      return;
    }
    // Makes the mail client accept the test authority. It has to be set before the first
    // connection, or verifying the server's certificate would fail.
    mail::Settings s;
    s.extraCAFile = certs->caFile();
    mail::SetSettings(s);
    account.Address = "bench@mail.test";
    account.Username = account.Address;
    account.Password = "pw";
    account.IMAPHost = ip;
    // The Python scripts below have this port and the SMTP port written into them, so a change
    // here must be made there too.
    account.IMAPPort = 993;
    account.SMTPHost = ip;
    account.SMTPPort = 465;
    std::vector<std::string> msgs;
    // The count must match the total that BM_ListVsImaplib checks. Senders repeat in a cycle of
    // 13: message 1000 comes from Sender 12, as 1000 = 76 * 13 + 12.
    for (int i = 1; i <= 1000; i++) {
      msgs.push_back("From: Sender " + std::to_string(i % 13) + " <s@x.test>\r\nTo: bench@mail.test\r\nSubject: Message " +
                     std::to_string(i) + "\r\nDate: Mon, 02 Jan 2006 15:04:05 +0000\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: text/plain\r\n\r\nbody " + std::to_string(i) + "\r\n");
    }
    if (!dovecot->Seed("bench@mail.test", "pw", "INBOX", msgs)) error = "seeding failed";
  }
};

Peers& peers() {
  static Peers* p = new Peers();
  return *p;
}

// Runs a Python script and returns what it printed.
std::string python(const std::string& script) {
  // The folder lasts only as long as this call, so the output is read into a string before
  // returning.
  fake::TempDir t("norvel-benchpy");
  std::string sp = t.path() + "/s.py", op = t.path() + "/out";
  // The unnamed stream is closed at the end of this statement, so the script is complete on disk
  // before Python opens it.
  std::ofstream(sp) << script;
  fake::Run({"/usr/bin/python3", sp}, op);
  std::stringstream ss;
  ss << std::ifstream(op).rdbuf();
  return ss.str();
}

void BM_ListVsImaplib(benchmark::State& state) {
  Peers& p = peers();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  // Lists per timed iteration, also written into the Python script so that both sides do the same
  // number.
  const int n = 10;
  double ours = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
      auto r = mail::List(Context::Background(), p.account, {});
      if (!r.ok() || r->total != 1000) {
        state.SkipWithError(r.ok() ? "wrong total" : r.error().Message().c_str());
        return;
      }
    }
    ours += seconds(t0, Clock::now());
  }
  // The clock in the script starts after its imports, so the start of the interpreter is not
  // counted. Each round logs in anew and fetches the 20 highest UIDs.
  std::string out = python(
      "import imaplib, ssl, time\n"
      "ctx = ssl.create_default_context(cafile='" + p.certs->caFile() + "')\n"
      "t0 = time.perf_counter()\n"
      "for _ in range(" + std::to_string(n) + "):\n"
      "    m = imaplib.IMAP4_SSL('" + p.ip + "', 993, ssl_context=ctx)\n"
      "    m.login('bench@mail.test', 'pw')\n"
      "    m.select('INBOX', readonly=True)\n"
      "    typ, data = m.uid('SEARCH', 'ALL')\n"
      "    uids = sorted((int(u) for u in data[0].split()), reverse=True)[:20]\n"
      "    m.uid('FETCH', ','.join(map(str, uids)), '(UID ENVELOPE FLAGS BODY)')\n"
      "    m.logout()\n"
      "print(time.perf_counter() - t0)\n");
  // Output that is empty or not a number becomes 0, and the ratio is then reported as 0 instead of
  // dividing by it.
  double theirs = std::atof(out.c_str());
  double iters = static_cast<double>(state.iterations());
  // Milliseconds per single list: 0.5 s over 1 iteration of 10 lists gives 50 ms. The ratio below
  // needs no division by n, because both of its sides cover n lists.
  state.counters["list_ms"] = ours / iters / n * 1e3;
  state.counters["imaplib_ms"] = theirs / n * 1e3;
  state.counters["ratio"] = theirs > 0 ? (ours / iters) / theirs : 0;
}
BENCHMARK(BM_ListVsImaplib)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Send20MiBVsSmtplib(benchmark::State& state) {
  Peers& p = peers();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  std::string data(20 * 1024 * 1024, '\0');
  // Fills the buffer with varied bytes that are the same on every run. Byte i is bits 24 to 31 of
  // the product: 0 for i = 0, 0x9E for i = 1 and 0x3C for i = 2.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 2654435761u) >> 24);
  fake::TempDir t("norvel-benchsend");
  std::string file = t.path() + "/big.bin";
  // The same bytes for the Python script, which reads them from disk.
  std::ofstream(file, std::ios::binary) << data;
  double ours = 0;
  for (auto _ : state) {
    // Building the message falls inside the timed part, as it does in the script, which reads the
    // file and composes after starting its clock.
    auto t0 = Clock::now();
    mail::OutgoingMessage m;
    m.To = {"rcpt@x.test"};
    m.Subject = "twenty";
    m.Body = "see attachment";
    m.Attachments = {{"big.bin", data}};
    auto to = mail::ParseRecipients(m.To);
    auto composed = mail::compose(p.account, *to, {}, m);
    mail::Account a = p.account;
    // Delivery runs only if composing succeeded; otherwise the composing error takes its place and
    // ends the benchmark below.
    Error e = composed.ok() ? mail::deliver(Context::Background(), a, {"rcpt@x.test"}, composed->bytes)
                            : composed.error();
    ours += seconds(t0, Clock::now());
    if (e) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    // Comes after the time is added to ours, so the counters leave it out, though the benchmark's
    // own timer includes it.
    p.smtp->Clear();
  }
  std::string out = python(
      "import smtplib, ssl, time\n"
      "from email.message import EmailMessage\n"
      "ctx = ssl.create_default_context(cafile='" + p.certs->caFile() + "')\n"
      "t0 = time.perf_counter()\n"
      "data = open('" + file + "', 'rb').read()\n"
      "msg = EmailMessage()\n"
      "msg['From'] = 'bench@mail.test'\nmsg['To'] = 'rcpt@x.test'\nmsg['Subject'] = 'twenty'\n"
      "msg.set_content('see attachment')\n"
      "msg.add_attachment(data, maintype='application', subtype='octet-stream', filename='big.bin')\n"
      "s = smtplib.SMTP_SSL('" + p.ip + "', 465, context=ctx)\n"
      "s.login('bench@mail.test', 'pw')\n"
      "s.send_message(msg)\n"
      "s.quit()\n"
      "print(time.perf_counter() - t0)\n");
  p.smtp->Clear();
  double theirs = std::atof(out.c_str());
  // ours is the sum over all iterations while the script sends once, so ours is averaged first:
  // 1.2 s over 2 iterations against 0.8 s gives 0.6 / 0.8 = 0.75.
  double iters = static_cast<double>(state.iterations());
  state.counters["send_ms"] = ours / iters * 1e3;
  state.counters["smtplib_ms"] = theirs * 1e3;
  state.counters["ratio"] = theirs > 0 ? (ours / iters) / theirs : 0;
}
BENCHMARK(BM_Send20MiBVsSmtplib)->Unit(benchmark::kMillisecond)->Iterations(2);

// 256 KiB of the HTML mail clients write: paragraphs, links, lists, tables,
// styles and character references.
std::string mailHTML() {
  std::string h = "<html><head><title>Newsletter</title><style>p{margin:0}</style></head><body>";
  int i = 0;
  // The size is tested before a row is added, so the text ends up to one row, plus the closing
  // tags, beyond 262144 bytes.
  while (h.size() < 256 * 1024) {
    i++;
    h += "<div class=\"row\"><p>Item&nbsp;" + std::to_string(i) +
         " &mdash; caf&eacute; &amp; more &#x4F60;&#22909;</p><a href=\"https://example.com/item/" + std::to_string(i) +
         "?utm=mail&amp;x=1\">Read <b>more</b></a><ul><li>one</li><li>two</li></ul>"
         "<table><tr><td>a</td><td>b</td></tr></table><!-- tracking " +
         std::to_string(i) + " --><br/></div>\n";
  }
  return h + "</body></html>";
}

void BM_HTMLToText256KiB(benchmark::State& state) {
  std::string h = mailHTML();
  for (auto _ : state) {
    std::string t = mail::HTMLToText(h);
    benchmark::DoNotOptimize(t);
  }
  // Uses the real length of the text, which is a little over 256 KiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.size()));
}
BENCHMARK(BM_HTMLToText256KiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

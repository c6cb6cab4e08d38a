// Mail peers for tests and benchmarks, started on free loopback ports and
// stopped by pid: certificates made with openssl, a Dovecot IMAP server, an
// SMTP sink (Debian's python3-aiosmtpd) and a dnsmasq DNS server, plus a
// scripted fake IMAP server for answers no real server gives.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvel::fake {

// A fresh private directory; removed by the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "norvel-mail");
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A free TCP (and UDP) port on ip (bound and released).
int FreePort(const std::string& ip = "127.0.0.1");
// A loopback address of its own for this run ("127.a.b.c"), so that servers
// can listen on the fixed ports 993, 465 and 53 beside other runs; one where
// something already listens on them is skipped.
std::string LoopbackIP();
// Runs a command (argv) and returns its exit code; output goes to log.
int Run(const std::vector<std::string>& argv, const std::string& log = "/dev/null");
// AES of each plain text under key by Debian's python3-cryptography (an
// implementation independent of ours), in one run of the interpreter. mode:
// "ECB", or "CBC" with the key's first 16 bytes as IV; padBits: the PKCS#7
// block in bits, 0 for no padding (plain must be whole blocks). Empty texts
// after a failure (which the test reports).
std::vector<std::string> PythonAESAll(const std::string& mode, int padBits, const std::string& key,
                                      const std::vector<std::string>& plains);
// Waits until something accepts connections on ip:port.
bool WaitForPort(int port, int timeoutMs = 30000, const std::string& ip = "127.0.0.1");

// The Python program of a scripted server of a test's own: run with the
// arguments (certificate, key, port, then the script's own, in `args`), it
// listens on 127.0.0.1 at that port and runs the script's serve(c) on a
// thread of its own for each connection; `ctx` is the TLS server context.
std::string PythonServer(const std::string& serve);

// A process started in its own session; SIGTERM and reaped on Stop.
class Process {
 public:
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv, const std::string& log);
  ~Process() { Stop(); }
  pid_t pid() const { return pid_; }
  bool Alive();
  void Stop();

 private:
  pid_t pid_ = -1;
};

// A test certificate authority and the certificates it signs.
class Certs {
 public:
  explicit Certs(std::string dir);
  const std::string& caFile() const { return ca_; }
  struct Pair {
    std::string cert, key;
  };
  // A certificate for the subject names ("DNS:x", "IP:1.2.3.4"), signed by
  // the authority, or self-signed.
  Pair Issue(const std::string& name, const std::vector<std::string>& sans, bool selfSigned = false);

 private:
  std::string dir_;
  std::string ca_, caKey_;
};

// Dovecot with an imaps listener on ip:993 and a STARTTLS listener, PLAIN
// passwords in a passwd file and maildirs; a folder "Sent" marked \Sent.
class Dovecot {
 public:
  // users: "name:password" lines of the passwd file.
  Dovecot(const std::string& dir, const Certs::Pair& cert, const std::string& ip,
          const std::vector<std::string>& users);
  const std::string& ip() const { return ip_; }
  ~Dovecot();
  int tlsPort() const { return tls_; }
  int startTLSPort() const { return plain_; }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // Appends raw messages to a folder through Python's imaplib; flags such as
  // "\\Seen" are given per message (may be empty). Creates the folder first
  // when asked.
  bool Seed(const std::string& user, const std::string& password, const std::string& folder,
            const std::vector<std::string>& messages, const std::vector<std::string>& flags = {},
            bool create = false);
  // Runs a Python script with imaplib already connected and logged in as m.
  std::string Python(const std::string& user, const std::string& password, const std::string& body);
  const std::string& caFile() const { return caFile_; }
  void setCAFile(std::string f) { caFile_ = std::move(f); }

 private:
  std::string dir_;
  std::string ip_;
  int tls_ = 0, plain_ = 0;
  bool ok_ = false;
  std::string error_;
  std::string caFile_;
  std::mutex mu_;
  std::unique_ptr<Process> proc_;
};

// An SMTP sink with an implicit-TLS listener on ip:465, a STARTTLS listener
// and a plain listener that offers no STARTTLS; every accepted message is written
// to <dir>/<n>.eml with its envelope in <n>.json; AUTH attempts go to
// <dir>/auth.log as "port user". User "*" accepts every login whose password
// is not "wrong".
class SMTPSink {
 public:
  SMTPSink(const std::string& dir, const Certs::Pair& cert, const std::string& ip, const std::string& user,
           const std::string& password);
  ~SMTPSink();
  bool ok() const { return ok_; }
  int tlsPort() const { return tls_; }
  int startTLSPort() const { return starttls_; }
  int plainPort() const { return plain_; }
  const std::string& dir() const { return dir_; }
  // The messages received so far, in order (raw bytes).
  std::vector<std::string> Messages() const;
  // The envelope of message i: {"from": ..., "rcpt": [...]} as JSON text.
  std::string Envelope(size_t i) const;
  std::string AuthLog() const;
  // Forgets the received messages.
  void Clear();

 private:
  std::string dir_;
  int tls_ = 0, starttls_ = 0, plain_ = 0;
  bool ok_ = false;
  std::unique_ptr<Process> proc_;
};

// dnsmasq on ip:53 (ip a LoopbackIP of the run), answering only from its
// own records ("--cname=...", "--mx-host=...", "--host-record=..." options).
class DNSServer {
 public:
  DNSServer(const std::string& dir, const std::string& ip, const std::vector<std::string>& records);
  ~DNSServer();
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // "<ip>:<port>"
  std::string address() const;

 private:
  std::string ip_;
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<Process> proc_;
};

// A scripted IMAP server: TLS from the first byte or after STARTTLS. Each
// command line (with its literals) goes to the handler, which answers the
// raw response text (tagged line included); unhandled commands get the
// defaults: CAPABILITY, LOGIN, SELECT/EXAMINE, ID, LOGOUT and NOOP succeed.
class FakeIMAP {
 public:
  using Handler = std::function<std::string(const std::string& tag, const std::string& command)>;
  struct Options {
    std::string ip = "127.0.0.1";
    int port = 0;  // 0: any free port
    bool implicitTLS = false;
    bool literalPlus = true;
  };
  FakeIMAP(Handler h, const Certs::Pair& cert, Options o);
  ~FakeIMAP();
  int port() const { return port_; }
  // Every command received, in order, without tags.
  std::vector<std::string> Commands();

 private:
  void serve(int fd);
  Handler handler_;
  Options opts_;
  std::vector<int> fds_;
  void* ssl_ = nullptr;  // SSL_CTX*
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::string> commands_;
};

}  // namespace norvel::fake

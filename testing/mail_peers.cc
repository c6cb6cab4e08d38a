/*
 * Runs real mail and name servers as child processes for tests, and an IMAP server with scripted
 * replies on threads of the test program itself. The server classes share one path: write the
 * configuration or script, start the program through Process, then poll its TCP ports, so that ok_
 * tells whether clients can connect. Helper programs such as openssl and Python go through Run
 * instead, which waits for them to end. Certificates come first, since Dovecot and the SMTP sink
 * take the files that Issue writes. Servers on fixed ports stay apart by address, which LoopbackIP
 * picks per process. Children leave their results in files, and the methods read those back.
 */
#include "testing/mail_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace norvel::fake {

namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened reads as an empty string, so callers may ask for a
// log before anything was written to it.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream closes on return, which flushes it, so a program started next reads the whole
// content.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Makes a single-quoted Python literal: it's becomes 'it\'s'. Only backslashes and single quotes
// are escaped, so s must not hold line ends.
std::string pyQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// The user the daemons run as: nobody when we are root (Dovecot's login
// process refuses root), else ourselves.
struct RunAs {
  uid_t uid;
  gid_t gid;
  std::string user, group;
};
// The names are copied out of the static buffers of getpwuid and getgrgid. As an ordinary user a
// name is empty when the id has no entry; as root the ids fall back to 65534 when the names are
// not found.
RunAs runAs() {
  if (::geteuid() != 0) {
    passwd* pw = ::getpwuid(::geteuid());
    group* gr = ::getgrgid(::getegid());
    return {::geteuid(), ::getegid(), pw ? pw->pw_name : "", gr ? gr->gr_name : ""};
  }
  passwd* pw = ::getpwnam("nobody");
  group* gr = ::getgrnam("nogroup");
  return {pw ? pw->pw_uid : 65534, gr ? gr->gr_gid : 65534, "nobody", "nogroup"};
}

// Does nothing unless we are root, since then the files already belong to the user the daemons run
// as. The directory itself is changed first because the iterator does not yield it; lchown changes
// a symbolic link rather than its target.
void chownTree(const std::string& dir, uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return;
  (void)!::chown(dir.c_str(), uid, gid);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    (void)!::lchown(e.path().c_str(), uid, gid);
  }
}

const char* kSmtpSink = R"PY(
import json, os, signal, ssl, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

out, cert, key, ip, user, password, p_tls, p_starttls, p_plain = sys.argv[1:10]
lock = threading.Lock()
count = [0]

class Handler:
    async def handle_DATA(self, server, session, envelope):
        with lock:
            count[0] += 1
            n = count[0]
        base = os.path.join(out, "%06d" % n)
        with open(base + ".json.tmp", "w") as f:
            json.dump({"from": envelope.mail_from, "rcpt": envelope.rcpt_tos}, f)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".json.tmp", base + ".json")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK"

def authenticator(port):
    def auth(server, session, envelope, mechanism, data):
        login = data.login.decode() if isinstance(data, LoginPassword) else ""
        with lock:
            with open(os.path.join(out, "auth.log"), "a") as f:
                f.write("%s %s\n" % (port, login))
        good = data.password.decode() != "wrong" if user == "*" else (login == user and data.password.decode() == password)
        ok = isinstance(data, LoginPassword) and good
        return AuthResult(success=ok, handled=False)
    return auth

tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
tls.load_cert_chain(cert, key)
common = dict(hostname=ip, data_size_limit=64 * 1024 * 1024)
controllers = [
    Controller(Handler(), port=int(p_tls), ssl_context=tls, authenticator=authenticator(p_tls),
               auth_required=True, auth_require_tls=False, ready_timeout=30, **common),
    Controller(Handler(), port=int(p_starttls), tls_context=tls, require_starttls=True,
               authenticator=authenticator(p_starttls), auth_required=True, auth_require_tls=True,
               ready_timeout=30, **common),
    Controller(Handler(), port=int(p_plain), authenticator=authenticator(p_plain),
               auth_required=True, auth_require_tls=False, ready_timeout=30, **common),
]
for c in controllers:
    try:
        c.start()
    except Exception:
        pass
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: stop.set())
print("ready", flush=True)
stop.wait()
for c in controllers:
    try:
        c.stop()
    except Exception:
        pass
)PY";

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the six X within tmpl's own buffer, which is why it needs a writable string.
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? p : tmpl;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The text in serve lands between the TLS setup and the accept loop, so it must define serve(conn)
// at top level and may use ctx and args. The connection arrives as a plain socket; serve wraps it
// with ctx if it wants TLS. The program expects certificate, key and port, then any further
// arguments, and loops until it is killed.
std::string PythonServer(const std::string& serve) {
  return R"PY(
import socket, ssl, sys, threading
cert, key, port, args = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
)PY" + serve +
         R"PY(
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(16)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";
}

// Binding port 0 lets the system choose, and getsockname tells which port it chose. Both sockets
// are closed before the return, so the port is not reserved: the caller should bind it soon.
int FreePort(const std::string& ip) {
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    // The same port must also be free for UDP (dnsmasq).
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The address now holds the chosen port, and the TCP socket still keeps it while UDP is tried.
    // If UDP is taken, the loop starts over with another port.
    bool udpFree = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    ::close(fd);
    if (udpFree) return port;
  }
}

namespace {

// Whether something accepts connections on ip:port now.
bool accepts(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A connection succeeds as soon as the peer listens, so this says nothing about whether it
  // already answers its protocol.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string LoopbackIP() {
  // Shared by all calls in the process, so successive calls give different addresses until the
  // last byte wraps after 254 of them.
  static std::atomic<int> n{0};
  // The second and third bytes from the process id alone, the last from a
  // counter: test processes started side by side (close ids) never share an
  // address.
  int pid = static_cast<int>(::getpid());
  std::string ip;
  for (int tries = 0; tries < 254; tries++) {
    int k = n++;
    ip = "127." + std::to_string(16 + (pid >> 8) % 224) + "." + std::to_string(pid & 0xff) + "." +
         std::to_string(1 + k % 254);
    // The peers run in sessions of their own and outlive a test program that
    // was killed; a later one with the same id skips their address rather
    // than take them for its own.
    if (!accepts(ip, 993) && !accepts(ip, 465) && !accepts(ip, 53)) break;
  }
  return ip;
}

namespace {

// Starts argv with its output appended to log and no input.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, bool newSession) {
  pid_t pid = ::fork();
  // The parent returns at once, with -1 if the fork failed; whether the program could be run shows
  // only later, as exit status 127.
  if (pid != 0) return pid;
  // A session of its own also makes the child the leader of a process group, which lets
  // Process::Stop kill its children with it.
  if (newSession) ::setsid();
  // Appending lets several runs share one log, as the openssl calls do. Standard error goes to the
  // same file.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) ::dup2(null, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execvp needs the null at the end. It searches PATH when the name has no slash, as with
  // "openssl" and "setpriv".
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

}  // namespace

namespace {

// argv: key file, mode, padding bits, then pairs of input and output files.
constexpr const char* kAESScript = R"(import sys
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = open(sys.argv[1], 'rb').read()
mode = modes.ECB() if sys.argv[2] == 'ECB' else modes.CBC(key[:16])
bits = int(sys.argv[3])
for i in range(4, len(sys.argv), 2):
    plain = open(sys.argv[i], 'rb').read()
    if bits:
        p = padding.PKCS7(bits).padder()
        plain = p.update(plain) + p.finalize()
    e = Cipher(algorithms.AES(key), mode).encryptor()
    open(sys.argv[i + 1], 'wb').write(e.update(plain) + e.finalize())
)";

}  // namespace

// Encrypts every plaintext in one Python run, rather than one run each, and returns the results in
// the same order. The key is raw bytes; any mode but "ECB" means CBC with the first 16 bytes of
// the key as the initialization vector. A padBits of 0 adds no padding, so the plaintexts must
// then fill whole blocks; 128 pads to 16 bytes.
std::vector<std::string> PythonAESAll(const std::string& mode, int padBits, const std::string& key,
                                      const std::vector<std::string>& plains) {
  TempDir t("norvel-aes");
  std::string script = t.path() + "/enc.py", k = t.path() + "/key";
  // The temporary stream closes at the end of the statement, so the file is complete before Python
  // starts.
  std::ofstream(script) << kAESScript;
  std::ofstream(k, std::ios::binary) << key;
  // The script counts from its own path: key file 1, mode 2, padding 3, and file pairs from 4 on,
  // so two plaintexts take arguments 4 to 7.
  std::vector<std::string> argv = {"/usr/bin/python3", script, k, mode, std::to_string(padBits)};
  for (size_t i = 0; i < plains.size(); i++) {
    std::string in = t.path() + "/in" + std::to_string(i);
    std::ofstream(in, std::ios::binary) << plains[i];
    argv.push_back(in);
    argv.push_back(t.path() + "/out" + std::to_string(i));
  }
  std::vector<std::string> out(plains.size());
  // On failure the caller still gets one string per plaintext, all of them empty.
  if (Run(argv, t.path() + "/log") != 0) return out;
  for (size_t i = 0; i < plains.size(); i++) {
    std::ifstream in(t.path() + "/out" + std::to_string(i), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[i] = ss.str();
  }
  return out;
}

// Waits without a time limit. Returns the exit status, 127 when the program could not be run, or
// -1 when a signal ended it. The child stays in our session, unlike one from Process::Start.
int Run(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = spawn(argv, log, false);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Tries at once and then about every 50 ms. The deadline is checked before each try, so a timeout
// of 0 returns false without trying.
bool WaitForPort(int port, int timeoutMs, const std::string& ip) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(ip, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Returns an object even when the program cannot be run; callers learn of that through Alive or a
// port that never opens. The new session is needed by Stop, which signals the whole group.
std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv, const std::string& log) {
  auto p = std::unique_ptr<Process>(new Process());
  p->pid_ = spawn(argv, log, true);
  return p;
}

bool Process::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG makes this a poll, and a program that has ended is reaped here. Its id may then be
  // given to another process, so it is forgotten and a later Stop does nothing.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Asks the program to end with SIGTERM and gives it 10 seconds to clean up, polling every 20 ms.
// After that the negative id kills its whole process group, and the last waitpid reaps it. A
// second call does nothing.
void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

// --- certificates --------------------------------------------------------------------

Certs::Certs(std::string dir) : dir_(std::move(dir)) {
  ca_ = dir_ + "/ca.pem";
  caKey_ = dir_ + "/ca.key";
  // Clients accept this certificate as an issuer because of CA:TRUE and keyCertSign. The key is
  // written without a passphrase (-nodes), so that signing in Issue runs unattended.
  Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", caKey_, "-out", ca_, "-days", "3", "-subj", "/CN=Norvel Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      dir_ + "/openssl.log");
}

Certs::Pair Certs::Issue(const std::string& name, const std::vector<std::string>& sans, bool selfSigned) {
  Pair p{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  std::string san = "subjectAltName=";
  for (size_t i = 0; i < sans.size(); i++) san += (i ? "," : "") + sans[i];
  std::string log = dir_ + "/openssl.log";
  // A self-signed certificate does not chain to the test authority, so a client that trusts only
  // caFile() rejects it.
  if (selfSigned) {
    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", p.key, "-out", p.cert, "-days", "3", "-subj", "/CN=" + name, "-addext", san},
        log);
    return p;
  }
  std::string csr = dir_ + "/" + name + ".csr";
  std::string ext = dir_ + "/" + name + ".ext";
  // The alternative names go in a file for the signing step, because the request made below
  // carries only the subject.
  writeFile(ext, san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       p.key, "-out", csr, "-subj", "/CN=" + name},
      log);
  // -CAcreateserial makes the authority's serial number file if there is none yet.
  Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca_, "-CAkey", caKey_, "-CAcreateserial", "-out",
       p.cert, "-days", "3", "-extfile", ext},
      log);
  return p;
}

// --- Dovecot ---------------------------------------------------------------------------

Dovecot::Dovecot(const std::string& dir, const Certs::Pair& cert, const std::string& ip,
                 const std::vector<std::string>& users)
    : dir_(dir), ip_(ip) {
  RunAs as = runAs();
  fs::create_directories(dir_ + "/run");
  fs::create_directories(dir_ + "/state");
  fs::create_directories(dir_ + "/home");
  // Dovecot gets copies in its own directory, so that chownTree can hand the key to the daemon's
  // user without touching the original.
  fs::copy_file(cert.cert, dir_ + "/cert.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(cert.key, dir_ + "/key.pem", fs::copy_options::overwrite_existing);
  std::string passwd;
  for (const auto& u : users) {
    auto colon = u.find(':');
    passwd += u.substr(0, colon) + ":{PLAIN}" + u.substr(colon + 1) + "\n";
  }
  writeFile(dir_ + "/passwd", passwd);
  // The fixed port is what lets tests use the ordinary IMAP port; it needs the right to bind below
  // 1024. The plain listener takes a free one.
  tls_ = 993;
  plain_ = FreePort(ip);
  std::ostringstream c;
  // The empty chroot settings are needed because the server does not run as root and could not
  // change its root. first_valid_uid is lowered so that a system user may own mail, and the
  // connection limit is raised because tests open many from one address. Each user's mail lies
  // under home/%u, so users do not see each other's messages.
  c << "base_dir = " << dir_ << "/run\n"
    << "state_dir = " << dir_ << "/state\n"
    << "log_path = " << dir_ << "/dovecot.log\n"
    << "protocols = imap\nlisten = " << ip << "\nssl = yes\n"
    << "ssl_cert = <" << dir_ << "/cert.pem\nssl_key = <" << dir_ << "/key.pem\n"
    << "disable_plaintext_auth = yes\nauth_mechanisms = plain login\n"
    << "first_valid_uid = 1\nmail_max_userip_connections = 1000\n"
    << "default_internal_user = " << as.user << "\ndefault_internal_group = " << as.group
    << "\ndefault_login_user = " << as.user << "\n"
    << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << dir_ << "/passwd\n}\n"
    << "userdb {\n  driver = static\n  args = uid=" << as.uid << " gid=" << as.gid << " home=" << dir_
    << "/home/%u\n}\n"
    << "mail_location = maildir:~/Maildir\n"
    << "namespace inbox {\n  inbox = yes\n  mailbox Sent {\n    special_use = \\Sent\n    auto = create\n  }\n}\n"
    << "service imap-login {\n  chroot =\n  inet_listener imap {\n    address = " << ip << "\n    port = " << plain_
    << "\n  }\n  inet_listener imaps {\n    address = " << ip << "\n    port = " << tls_
    << "\n    ssl = yes\n  }\n}\n"
    << "service anvil {\n  chroot =\n}\n";
  writeFile(dir_ + "/dovecot.conf", c.str());
  // Must come after the last file is written and before the start: as root we created these files,
  // and the daemon has to read the key and write its log, state and mail.
  chownTree(dir_, as.uid, as.gid);
  // -F keeps Dovecot in the foreground, so the process we started is the server itself and Stop
  // reaches it.
  std::vector<std::string> argv = {"/usr/sbin/dovecot", "-F", "-c", dir_ + "/dovecot.conf"};
  if (::geteuid() == 0) {
    // imap-login refuses root: the whole server runs as nobody, allowed to
    // listen on port 993.
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + as.user, "--regid=" + as.group, "--clear-groups",
                               "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"});
  }
  proc_ = Process::Start(argv, dir_ + "/stdout.log");
  // The ports are waited for one after the other, up to 30 seconds each; a first failure skips the
  // second.
  ok_ = WaitForPort(tls_, 30000, ip_) && WaitForPort(plain_, 30000, ip_);
  // Both logs are needed: what Dovecot prints before it opens its own log lands in stdout.log.
  if (!ok_) error_ = readAll(dir_ + "/dovecot.log") + readAll(dir_ + "/stdout.log");
}

Dovecot::~Dovecot() {
  if (proc_) proc_->Stop();
}

// Runs body in a session already logged in as user, with the connection in m. The body must start
// at the left margin. Standard output and error come back together, so a failed assert returns
// "ERROR (exit 1) " followed by the traceback.
std::string Dovecot::Python(const std::string& user, const std::string& password, const std::string& body) {
  // The context checks the certificate against caFile_, so setCAFile must come first. The
  // connection is made by address, so the certificate needs an "IP:" entry for it.
  std::string script = "import imaplib, ssl, sys, json\n"
                       "ctx = ssl.create_default_context(cafile=" + pyQuote(caFile_) + ")\n"
                       "m = imaplib.IMAP4_SSL(" + pyQuote(ip_) + ", " + std::to_string(tls_) + ", ssl_context=ctx)\n"
                       "m.login(" + pyQuote(user) + ", " + pyQuote(password) + ")\n" + body +
                       "\nm.logout()\n";
  TempDir t("norvel-py");
  std::string path = t.path() + "/s.py";
  std::string out = t.path() + "/out";
  writeFile(path, script);
  int rc = Run({"/usr/bin/python3", path}, out);
  std::string text = readAll(out);
  if (rc != 0) return "ERROR (exit " + std::to_string(rc) + ") " + text;
  return text;
}

// Appends the messages in order over one IMAP session. Entry i of flags belongs to message i and
// may hold several flags separated by spaces; messages beyond the end of flags get none. A failure
// partway leaves the earlier messages in the folder.
bool Dovecot::Seed(const std::string& user, const std::string& password, const std::string& folder,
                   const std::vector<std::string>& messages, const std::vector<std::string>& flags, bool create) {
  TempDir t("norvel-seed");
  std::string flagLines;
  for (size_t i = 0; i < messages.size(); i++) {
    // Contents travel as files rather than as Python literals, so any bytes arrive unchanged.
    writeFile(t.path() + "/" + std::to_string(i), messages[i]);
    flagLines += (i < flags.size() ? flags[i] : std::string()) + "\n";
  }
  writeFile(t.path() + "/flags", flagLines);
  std::string body;
  if (create) body += "m.create(" + pyQuote(folder) + ")\n";
  // imaplib rewrites every line end of a message it appends, seconds for
  // tens of megabytes; one written with CRLF throughout is its own rewrite.
  body += "class AsIs:\n"
          "    crlf = imaplib.MapCRLF\n"
          "    def sub(self, repl, s):\n"
          "        if s.count(b'\\r\\n') == s.count(b'\\r') == s.count(b'\\n'): return s\n"
          "        return self.crlf.sub(repl, s)\n"
          "imaplib.MapCRLF = AsIs()\n";
  // The flags file has one line per message, empty ones included, and so sets the loop count. Two
  // messages with only the first flagged \Seen give "\Seen", "" and the piece after the last line
  // end, which [:-1] drops.
  body += "flags = open(" + pyQuote(t.path() + "/flags") + ").read().split('\\n')[:-1]\n"
          "for i, fl in enumerate(flags):\n"
          "    data = open(" + pyQuote(t.path()) + " + '/' + str(i), 'rb').read()\n"
          "    typ, _ = m.append(" + pyQuote(folder) + ", '(' + fl + ')' if fl else None, None, data)\n"
          "    assert typ == 'OK', typ\n"
          "print('seeded')\n";
  std::string out = Python(user, password, body);
  // The word is printed only after every append was answered with OK.
  if (out.find("seeded") != std::string::npos) return true;
  std::fprintf(stderr, "seeding failed: %s\n", out.c_str());
  return false;
}

// --- SMTP sink ------------------------------------------------------------------------

SMTPSink::SMTPSink(const std::string& dir, const Certs::Pair& cert, const std::string& ip,
                   const std::string& user, const std::string& password)
    : dir_(dir) {
  fs::create_directories(dir_);
  // Script and log lie beside dir_, not in it, because Clear removes everything in there. The path
  // goes through dir_, so the directory must exist first.
  std::string script = dir_ + "/../smtp_sink.py";
  writeFile(script, kSmtpSink);
  tls_ = 465;
  starttls_ = FreePort(ip);
  plain_ = FreePort(ip);
  // The order must match the line in kSmtpSink that unpacks sys.argv.
  proc_ = Process::Start({"/usr/bin/python3", script, dir_, cert.cert, cert.key, ip, user, password,
                          std::to_string(tls_), std::to_string(starttls_), std::to_string(plain_)},
                         dir_ + "/../smtp_sink.log");
  // The script hides a port it could not open, so these checks are what finds one.
  ok_ = WaitForPort(tls_, 30000, ip) && WaitForPort(starttls_, 30000, ip) && WaitForPort(plain_, 30000, ip);
}

SMTPSink::~SMTPSink() {
  if (proc_) proc_->Stop();
}

// Contents in order of arrival. Directory order is unspecified, but the names are numbers padded
// to six digits ("000002.eml" before "000010.eml"), so sorting them is enough. A file still being
// written ends in .tmp and is left out.
std::vector<std::string> SMTPSink::Messages() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().extension() == ".eml") names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(readAll(n));
  return out;
}

// The JSON text with "from" and "rcpt" for message i, counted from 0 as in Messages(); empty when
// there is no such message.
std::string SMTPSink::Envelope(size_t i) const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().extension() == ".json") names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  return i < names.size() ? readAll(names[i]) : "";
}

std::string SMTPSink::AuthLog() const { return readAll(dir_ + "/auth.log"); }

// Removes the login log as well; the script opens it anew for each entry. Its message counter runs
// on, so later files still sort by arrival, while indexes into Messages and Envelope start at 0
// again.
void SMTPSink::Clear() {
  for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
}

// --- DNS ------------------------------------------------------------------------------

DNSServer::DNSServer(const std::string& dir, const std::string& ip, const std::vector<std::string>& records)
    : ip_(ip) {
  // The address is the run's own, so the DNS port is free on it. A port
  // found free on 127.0.0.1 could be taken by any process on the machine
  // before dnsmasq binds it, and the readiness check then met a stranger.
  port_ = 53;
  // Keeps the machine's own setup out of the answers: no configuration file, no upstream servers
  // and no hosts file. -k stays in the foreground for Stop, and --bind-interfaces binds only the
  // given address, so several instances can share port 53.
  std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null",
                                   "--port=" + std::to_string(port_), "--listen-address=" + ip_,
                                   "--bind-interfaces", "--no-resolv", "--no-hosts", "--no-negcache",
                                   "--pid-file=" + dir + "/dnsmasq.pid", "--log-facility=" + dir + "/dnsmasq.log"};
  if (::geteuid() != 0) {
    passwd* pw = ::getpwuid(::geteuid());
    if (pw) argv.push_back(std::string("--user=") + pw->pw_name);
  } else {
    // Started as root, dnsmasq would otherwise switch to a user of its own, which might not be
    // able to write in dir.
    argv.push_back("--user=root");
  }
  // Records are complete dnsmasq options, such as "--host-record=name,address", and are passed on
  // unchanged.
  for (const auto& r : records) argv.push_back(r);
  proc_ = Process::Start(argv, dir + "/dnsmasq.out");
  // dnsmasq serves TCP on the same port as UDP, so a TCP connection can show that it is up.
  ok_ = WaitForPort(port_, 30000, ip_);
}

DNSServer::~DNSServer() {
  if (proc_) proc_->Stop();
}

std::string DNSServer::address() const { return ip_ + ":" + std::to_string(port_); }

// --- fake IMAP ------------------------------------------------------------------------

FakeIMAP::FakeIMAP(Handler h, const Certs::Pair& cert, Options o) : handler_(std::move(h)), opts_(std::move(o)) {
  // A client that hangs up must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // One context serves all connections, so it has to outlive every worker thread.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM);
  ssl_ = ctx;
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, opts_.ip.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(opts_.port));
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "fake IMAP: cannot listen on %s:%d: %s\n", opts_.ip.c_str(), opts_.port, std::strerror(errno));
  }
  ::listen(listen_, 64);
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  // With port 0 in the options the system chooses, so the real port is read back from the socket.
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails once the destructor shuts the listening socket down; a connection that slips
      // in after stop_ is set is closed unserved.
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      // Covers both lists, which the destructor also reads and empties.
      std::lock_guard<std::mutex> g(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The order matters. Shutting down the listening socket wakes the acceptor, and once that is
// joined no worker can be added. Shutting down the connections then wakes workers blocked in a
// read.
FakeIMAP::~FakeIMAP() {
  stop_ = true;
  ::shutdown(listen_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_);
  std::vector<std::thread> ws;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    ws.swap(workers_);
  }
  // Joined without holding mu_, because a worker may still need it to record a command. Only
  // afterwards is the context unused and free to go.
  for (auto& w : ws) w.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_));
}

// A copy taken under the lock, so tests may call it while connections are served. Commands of all
// connections are mixed in order of arrival, without their tags.
std::vector<std::string> FakeIMAP::Commands() {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}

// Serves one connection on its own thread until LOGOUT, a failed read or the destructor. Each
// command is read whole with its literals, recorded, offered to the handler, and answered with a
// default if the handler returns nothing.
void FakeIMAP::serve(int fd) {
  // A client silent for 30 seconds makes the read fail, which ends the connection.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  // A null ssl means the connection is still plain, and the other helpers choose by it. After a
  // failed handshake it is null again, so the cleanup does not free it twice.
  auto startTLS = [&]() -> bool {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) return true;
    SSL_free(ssl);
    ssl = nullptr;
    return false;
  };
  if (opts_.implicitTLS && !startTLS()) {
    ::close(fd);
    return;
  }
  std::string buf;
  auto send = [&](const std::string& s) {
    if (ssl) SSL_write(ssl, s.data(), static_cast<int>(s.size()));
    else (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  };
  auto fill = [&]() -> bool {
    char tmp[65536];
    int n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : static_cast<int>(::read(fd, tmp, sizeof tmp));
    // End of stream, an error and the timeout are treated alike.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  // Bytes after the line end stay in buf, so commands sent together and literal data are not lost:
  // "a1 NOOP\r\na2" yields "a1 NOOP" and keeps "a2".
  auto line = [&](std::string& out) -> bool {
    for (;;) {
      size_t nl = buf.find("\r\n");
      if (nl != std::string::npos) {
        out = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        return true;
      }
      if (!fill()) return false;
    }
  };
  std::string caps = std::string("IMAP4rev1 ID") + (opts_.literalPlus ? " LITERAL+" : "") + (ssl ? "" : " STARTTLS");
  send("* OK [CAPABILITY " + caps + "] fake ready\r\n");
  std::string l;
  while (!stop_ && line(l)) {
    std::string cmd = l;
    // Literals: "{n}" or "{n+}" at the end of a line.
    for (;;) {
      // For "a2 LOGIN {2}" the brace is at 9 of 12 characters, so the count is "2". The client
      // sends "me" and then " {3}", which ends in a brace again, so the loop goes round for the
      // next literal.
      if (cmd.empty() || cmd.back() != '}') break;
      size_t open = cmd.rfind('{');
      if (open == std::string::npos) break;
      std::string num = cmd.substr(open + 1, cmd.size() - open - 2);
      bool plus = !num.empty() && num.back() == '+';
      if (plus) num.pop_back();
      size_t n = static_cast<size_t>(std::strtoull(num.c_str(), nullptr, 10));
      // With "{n}" the client waits for this line before it sends the data; with "{n+}" it has not
      // waited, so none is sent.
      if (!plus) send("+ go ahead\r\n");
      while (buf.size() < n) {
        if (!fill()) goto done;
      }
      // The marker and line end stay in the command, so handler and log see it as it was sent.
      cmd += "\r\n" + buf.substr(0, n);
      buf.erase(0, n);
      std::string rest;
      if (!line(rest)) goto done;
      cmd += rest;
    }
    {
      size_t sp = cmd.find(' ');
      std::string tag = cmd.substr(0, sp);
      std::string body = sp == std::string::npos ? "" : cmd.substr(sp + 1);
      {
        // Released before the handler runs, so a handler may call Commands() without locking
        // itself out.
        std::lock_guard<std::mutex> g(mu_);
        commands_.push_back(body);
      }
      // A reply that is not empty goes out as it is, so the handler must supply the tag and line
      // ends. It runs on the connection's thread and can be called from several at once.
      std::string reply = handler_ ? handler_(tag, body) : "";
      std::string verb = body.substr(0, body.find(' '));
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The OK must go out in plain text before the handshake. If the handler answers STARTTLS
      // itself, no TLS is started.
      if (reply.empty() && verb == "STARTTLS" && !ssl) {
        send(tag + " OK begin TLS\r\n");
        if (!startTLS()) break;
        // Anything sent in plain text after STARTTLS is dropped, so it cannot pass for a command
        // under TLS. The capabilities are rebuilt without STARTTLS.
        buf.clear();
        caps = std::string("IMAP4rev1 ID") + (opts_.literalPlus ? " LITERAL+" : "");
        continue;
      }
      // Just enough for a client to log in and find an empty mailbox; anything else gets BAD,
      // including STARTTLS under TLS.
      if (reply.empty()) {
        if (verb == "CAPABILITY") reply = "* CAPABILITY " + caps + "\r\n" + tag + " OK done\r\n";
        else if (verb == "LOGIN") reply = tag + " OK logged in\r\n";
        else if (verb == "ID") reply = "* ID NIL\r\n" + tag + " OK done\r\n";
        else if (verb == "SELECT" || verb == "EXAMINE") reply = "* 0 EXISTS\r\n" + tag + " OK done\r\n";
        else if (verb == "NOOP") reply = tag + " OK done\r\n";
        else if (verb == "LOGOUT") reply = "* BYE bye\r\n" + tag + " OK done\r\n";
        else reply = tag + " BAD unknown command\r\n";
      }
      send(reply);
      if (verb == "LOGOUT") break;
    }
  }
done:
  // Reached from the loop's end and by goto when the client leaves within a literal. ssl is null
  // for a connection that stayed plain or whose handshake failed.
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
}

}  // namespace norvel::fake

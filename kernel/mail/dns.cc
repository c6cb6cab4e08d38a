/*
 * Turns names into canonical names, MX hosts and socket addresses by running c-ares queries to
 * their end while the caller waits. A lookup opens its own Channel and starts a query whose
 * callback fills a result struct in the calling function. Channel::Run then polls the channel's
 * sockets until that callback has set done or the context ends. The lookups share no channel or
 * cache, only the one-time start of the library. Addresses and canonical names both come from
 * getAddrInfo, whose result list its callers have to free.
 */
#include "mail/dns.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "mail/settings.h"

namespace norvel::mail::dns {

namespace {

// Wakes the lookup loop when the caller's context ends.
class Wakeup {
 public:
  // Non-blocking, so Signal cannot stall the task that ends the context. If eventfd fails, fd_
  // stays -1: poll ignores it, and Run notices the end of the context only when the poll times out
  // or a socket stirs.
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Adds one to the eventfd's counter, which makes it readable. Run never reads it back, so each
  // later poll on it returns at once.
  void Signal() const {
    uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// "ip" or "ip:port" in the form c-ares reads ("[ip6]:port" for IPv6).
std::string serverCSV(std::string_view server) {
  std::string s(str::TrimSpace(server));
  if (s.empty()) return s;
  in6_addr a6;
  // IPv6 has to be tested before the search for ":", which would take its colons for a port
  // separator. "::1" becomes "[::1]:53", while "[::1]:5353" is kept as it is.
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) return "[" + s + "]:53";
  if (s.front() == '[') return s.find("]:") != std::string::npos ? s : s + ":53";
  return s.find(':') != std::string::npos ? s : s + ":53";
}

// Owns one c-ares channel and drives it. The destructor ends the channel only if ares_init_options
// succeeded.
class Channel {
 public:
  static Result<std::unique_ptr<Channel>> Open(const Resolver& r) {
    static std::once_flag once;
    static int initStatus = ARES_SUCCESS;
    // Runs once per process. The status is static, so after a failed start every later Open
    // reports the same error.
    std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
    if (initStatus != ARES_SUCCESS) return Error::New(std::string("dns: ") + ares_strerror(initStatus));
    auto c = std::unique_ptr<Channel>(new Channel());
    ares_options opts;
    std::memset(&opts, 0, sizeof opts);
    int mask = 0;
    // c-ares reads a field of opts only when its bit is in mask. Without a tryTimeout the mask
    // stays 0 and the library's own timeout holds; three seconds give 3000.
    if (r.tryTimeout > Duration::zero()) {
      opts.timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(r.tryTimeout).count());
      mask |= ARES_OPT_TIMEOUTMS;
    }
    int st = ares_init_options(&c->ch_, &opts, mask);
    if (st != ARES_SUCCESS) return Error::New(std::string("dns: ") + ares_strerror(st));
    // Set before the servers are configured, so that the error return below still destroys the
    // channel.
    c->open_ = true;
    std::string csv = serverCSV(r.server);
    if (!csv.empty()) {
      st = ares_set_servers_ports_csv(c->ch_, csv.c_str());
      if (st != ARES_SUCCESS) {
        return Error::New("dns: bad server " + str::Quote(r.server) + ": " + ares_strerror(st));
      }
    }
    return c;
  }
  ~Channel() {
    if (open_) ares_destroy(ch_);
  }
  ares_channel get() { return ch_; }

  // Runs the channel until done() holds or ctx ends (then the queries are
  // cancelled, which completes them with ARES_ECANCELLED).
  Error Run(const Context& ctx, const std::function<bool()>& done) {
    // Declared before reg and so destroyed after it: the callback held by reg refers to wake.
    Wakeup wake;
    Registration reg = ctx.OnDone([&wake] { wake.Signal(); });
    while (!done()) {
      if (ctx.Done()) {
        // The cancelled query's callback sets done, so the next test of the loop ends it.
        ares_cancel(ch_);
        continue;
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev) fds.push_back({socks[i], ev, 0});
      }
      // Kept as the last entry, since the loop over the results stops one short of the end to
      // leave it out.
      fds.push_back({wake.fd(), POLLIN, 0});
      timeval tv;
      timeval* t = ares_timeout(ch_, nullptr, &tv);
      // Microseconds are rounded up, so that poll does not return just before a query's timeout is
      // due: 2 s and 1 µs give 2001 ms. With no timeout pending the wait is one second.
      int ms = t ? static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000) : 1000;
      int n = ::poll(fds.data(), fds.size(), ms);
      // An interrupted poll goes on: revents are still 0, so only timeouts are processed.
      if (n < 0 && errno != EINTR) return Error::New(std::string("dns: poll: ") + std::strerror(errno));
      bool any = false;
      for (size_t i = 0; i + 1 < fds.size(); i++) {
        if (fds[i].revents == 0) continue;
        any = true;
        // Errors and hang-ups are passed as readable, so that c-ares meets the failure when it
        // reads.
        ares_socket_t rd = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_socket_t wr = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_process_fd(ch_, rd, wr);
      }
      // With no socket named, c-ares handles only its timeouts. Without this call a silent server
      // would never lead to another try or a failure.
      if (!any) ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    // The context's error wins even if the query has just succeeded, so a result may exist beside
    // an error.
    return ctx.Done() ? ctx.Err() : Error();
  }

 private:
  Channel() = default;
  ares_channel ch_ = nullptr;
  bool open_ = false;
};

Error aresError(std::string_view what, std::string_view name, int status) {
  return Error::New("lookup " + std::string(what) + " " + std::string(name) + ": " +
                    ares_strerror(status));
}

// The end of the CNAME chain that starts at name.
std::string chainEnd(const ares_addrinfo* ai, std::string_view name) {
  // The list is scanned afresh for each hop, so the order of the records does not matter: from a,
  // the records b to c and a to b lead to c. The limit of 16 hops ends a chain that runs in a
  // circle.
  std::string cur(str::TrimSuffix(name, "."));
  for (int hops = 0; hops < 16; hops++) {
    bool moved = false;
    for (const ares_addrinfo_cname* c = ai->cnames; c; c = c->next) {
      if (c->alias && c->name && str::EqualFoldASCII(str::TrimSuffix(c->alias, "."), cur)) {
        std::string next(str::TrimSuffix(c->name, "."));
        if (str::EqualFoldASCII(next, cur)) continue;
        cur = next;
        moved = true;
        break;
      }
    }
    if (!moved) break;
  }
  return cur;
}

struct AddrResult {
  bool done = false;
  int status = ARES_SUCCESS;
  ares_addrinfo* ai = nullptr;
};

// On success the caller owns the returned list and must free it with ares_freeaddrinfo; on failure
// it is freed here. A port of 0 asks for no service, and canon asks for the canonical name too.
Result<ares_addrinfo*> getAddrInfo(const Context& ctx, const Resolver& r, std::string_view host,
                                   int port, bool canon) {
  NORVEL_ASSIGN_OR_RETURN(std::unique_ptr<Channel> ch, Channel::Open(r));
  AddrResult res;
  ares_addrinfo_hints hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = canon ? ARES_AI_CANONNAME : 0;
  std::string name(host);
  std::string service = port > 0 ? std::to_string(port) : std::string();
  ares_getaddrinfo(
      ch->get(), name.c_str(), service.empty() ? nullptr : service.c_str(), &hints,
      [](void* arg, int status, int, ares_addrinfo* ai) {
        auto* out = static_cast<AddrResult*>(arg);
        out->done = true;
        out->status = status;
        out->ai = ai;
      },
      &res);
  Error err = ch->Run(ctx, [&] { return res.done; });
  if (err) {
    if (res.ai) ares_freeaddrinfo(res.ai);
    return Error::WithCause("lookup " + name + ": " + err.Message(), err);
  }
  if (res.status != ARES_SUCCESS) {
    if (res.ai) ares_freeaddrinfo(res.ai);
    return aresError("host", name, res.status);
  }
  return res.ai;
}

}  // namespace

Resolver System() { return Resolver{CurrentSettings().systemDNS, Duration::zero()}; }

Resolver Fallback() { return Resolver{CurrentSettings().fallbackDNS, Seconds(3)}; }

// Reads the CNAME records that come with an address lookup, so a failed address lookup fails this
// call too. The result ends in one ".", whether or not name did.
Result<std::string> LookupCNAME(const Context& ctx, const Resolver& r, std::string_view name) {
  NORVEL_ASSIGN_OR_RETURN(ares_addrinfo * ai, getAddrInfo(ctx, r, name, 0, true));
  std::string end = chainEnd(ai, name);
  ares_freeaddrinfo(ai);
  return end + ".";
}

Result<std::vector<std::string>> LookupMX(const Context& ctx, const Resolver& r,
                                          std::string_view domain) {
  NORVEL_ASSIGN_OR_RETURN(std::unique_ptr<Channel> ch, Channel::Open(r));
  struct MXResult {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::pair<int, std::string>> hosts;
  } res;
  std::string name(domain);
  ares_query(
      ch->get(), name.c_str(), 1 /* IN */, 15 /* MX */,
      [](void* arg, int status, int, unsigned char* abuf, int alen) {
        // The answer buffer belongs to c-ares and lasts only for this callback, so the hosts are
        // copied out here. An answer that does not parse replaces the status and fails the lookup.
        auto* out = static_cast<MXResult*>(arg);
        out->done = true;
        out->status = status;
        if (status != ARES_SUCCESS) return;
        ares_mx_reply* mx = nullptr;
        int st = ares_parse_mx_reply(abuf, alen, &mx);
        if (st != ARES_SUCCESS) {
          out->status = st;
          return;
        }
        for (ares_mx_reply* m = mx; m; m = m->next) {
          out->hosts.emplace_back(m->priority, m->host ? std::string(m->host) + "." : std::string("."));
        }
        ares_free_data(mx);
      },
      &res);
  Error err = ch->Run(ctx, [&] { return res.done; });
  if (err) return Error::WithCause("lookup " + name + ": " + err.Message(), err);
  if (res.status != ARES_SUCCESS) return aresError("mx", name, res.status);
  // Stable, so hosts of equal preference keep the order of the answer: 20 a, 10 b, 10 c give b, c,
  // a.
  std::stable_sort(res.hosts.begin(), res.hosts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& h : res.hosts) out.push_back(std::move(h.second));
  return out;
}

Result<Addresses> LookupHost(const Context& ctx, const Resolver& r, std::string_view host,
                             int port) {
  Addresses out;
  std::string h(host);
  sockaddr_storage ss;
  // An IP literal needs no lookup.
  auto literal = [&](int family, void* addr, socklen_t len) {
    // addr points into ss, so the clearing has to come before inet_pton writes the address; family
    // and port are filled in after it.
    std::memset(&ss, 0, sizeof ss);
    if (::inet_pton(family, h.c_str(), addr) != 1) return false;
    ss.ss_family = static_cast<sa_family_t>(family);
    uint16_t p = htons(static_cast<uint16_t>(port));
    if (family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = p;
    else reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = p;
    out.addrs.push_back(ss);
    out.lens.push_back(len);
    out.canonical = h;
    return true;
  };
  if (literal(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, sizeof(sockaddr_in)) ||
      literal(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, sizeof(sockaddr_in6))) {
    return out;
  }
  NORVEL_ASSIGN_OR_RETURN(ares_addrinfo * ai, getAddrInfo(ctx, r, h, port, true));
  out.canonical = chainEnd(ai, h);
  for (ares_addrinfo_node* n = ai->nodes; n; n = n->ai_next) {
    // An entry that does not fit sockaddr_storage is skipped, so addrs and lens stay in step. If
    // none is left, the lookup fails below.
    if (!n->ai_addr || n->ai_addrlen > sizeof(sockaddr_storage)) continue;
    std::memset(&ss, 0, sizeof ss);
    std::memcpy(&ss, n->ai_addr, n->ai_addrlen);
    out.addrs.push_back(ss);
    out.lens.push_back(static_cast<socklen_t>(n->ai_addrlen));
  }
  ares_freeaddrinfo(ai);
  if (out.addrs.empty()) return Error::New("lookup " + h + ": no such host");
  return out;
}

}  // namespace norvel::mail::dns

// Name lookups of the mail client, on c-ares: canonical names, MX records
// and the addresses to connect to. Every lookup ends when its context does.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace norvel::mail::dns {

struct Resolver {
  // "ip" or "ip:port" ("[ip6]:port"); empty: the system's configuration.
  std::string server;
  // Time allowed for each try of a query; zero keeps the library's.
  Duration tryTimeout{0};
};

// The system resolver (the systemDNS setting) and the fallback resolver.
Resolver System();
Resolver Fallback();

// The canonical name of name (the end of its CNAME chain; name itself when
// it has none), as the server wrote it.
Result<std::string> LookupCNAME(const Context& ctx, const Resolver& r, std::string_view name);
// The MX hosts of domain, by preference.
Result<std::vector<std::string>> LookupMX(const Context& ctx, const Resolver& r,
                                          std::string_view domain);

struct Addresses {
  std::vector<sockaddr_storage> addrs;  // with the port filled in
  std::vector<socklen_t> lens;
  // The end of the host's CNAME chain (the host itself without one).
  std::string canonical;
};
// The addresses of host (an IP literal is taken as it is).
Result<Addresses> LookupHost(const Context& ctx, const Resolver& r, std::string_view host,
                             int port);

}  // namespace norvel::mail::dns

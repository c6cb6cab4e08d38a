// What the HTTP client shares with the kernel's other TLS clients: the
// extra trusted certificates and, in tests, the connect-to table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace norvel::http {

// Adds the certificates of SetExtraCAFile to an OpenSSL SSL_CTX.
void TrustExtraCAs(void* sslCtx);
// Changes with every SetExtraCAFile, so that a TLS context made for the
// earlier set can be made again.
uint64_t ExtraCAVersion();
// An OpenSSL BIO (a BIO*) over the socket fd that never raises SIGPIPE: a
// peer that went away fails the write instead of killing the process. The
// caller keeps the socket; the BIO only reads and writes it.
void* NoSignalSocketBIO(int fd);

// Tests only: connections to "host:port" (lower case) go to 127.0.0.1 at
// the port given instead, for every HTTP client of the process and the
// WebSocket client, so that fakes answer under the services' names; names
// and certificates are still checked against the name. An empty table ends
// it.
void SetConnectToForTesting(std::map<std::string, int> table);
// The loopback port that host:port goes to, or 0.
int ConnectToPort(std::string_view host, int port);

}  // namespace norvel::http

// URL splitting and query texts.
//
//   auto u = url::Parse("https://user@Example.com:8443/v1/?a=1#top");
//   u->scheme == "https", u->Hostname() == "Example.com", u->port == "8443",
//   u->path == "/v1/", u->rawQuery == "a=1", u->fragment == "top".
//
// Parse splits without decoding: the path, query and fragment stay as
// written, so String() gives back an equivalent text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::url {

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  bool hasUserinfo = false;
  std::string userinfo;
  bool hasAuthority = false;  // "//" followed the scheme
  std::string host;           // as written, brackets kept, without the port
  std::string port;           // digits after the host's ":" (may be empty)
  std::string path;
  bool forceQuery = false;  // a "?" was present (rawQuery may be empty)
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;

  // The host without IPv6 brackets.
  std::string Hostname() const;
  // Host and port as written ("host:port" or "host").
  std::string HostPort() const;
  // scheme://host[:port] (no user information, path or query).
  std::string Origin() const;
  // The URL assembled from its parts.
  std::string String() const;
};

// Splits an absolute URL or a relative reference. Fails (nullopt) on control
// characters or spaces, a malformed scheme or an unterminated IPv6 host, and
// on a port that is not decimal.
std::optional<URL> Parse(std::string_view s);

// The port of an http or https URL: the one written, else the scheme's
// default; -1 for other schemes and a port that does not parse.
int64_t EffectivePort(const URL& u);

// A reference (a redirect's Location, say) resolved against the URL it
// came from, without fragment; nullopt when it does not parse.
std::optional<URL> Resolve(const URL& base, std::string_view reference);

// Query parameters by name, in sorted order; repeated names keep every value.
using Values = std::map<std::string, std::vector<std::string>>;

// Reads "a=1&b=x+y"; pieces without "=" have an empty value; undecodable
// escapes are kept as written.
Values ParseQuery(std::string_view rawQuery);
// Writes the parameters sorted by name, each escaped with QueryEscape.
std::string EncodeQuery(const Values& v);
// Escapes for a query component: unreserved characters stay, a space becomes
// "+", everything else "%XX".
std::string QueryEscape(std::string_view s);
// Escapes as "%XX" every byte except letters, digits, "-._~" and the bytes
// in alsoKept.
std::string PercentEscape(std::string_view s, std::string_view alsoKept);
// Reverses QueryEscape ("+" is a space); nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Decodes "%XX" escapes of a path ("+" stays); nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace norvel::url

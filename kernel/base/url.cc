#include "base/url.h"

#include "base/path.h"
#include "base/strings.h"

namespace norvel::url {

namespace {

bool schemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string URL::Hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string URL::HostPort() const { return port.empty() ? host : host + ":" + port; }

std::string URL::Origin() const { return scheme + "://" + HostPort(); }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (hasUserinfo) out += userinfo + "@";
    out += HostPort();
    // Without the slash a path set by hand would run into the host: "h" and "a" would read as the
    // host "ha".
    if (!path.empty() && path.front() != '/') out += "/";
  }
  out += path;
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

int64_t EffectivePort(const URL& u) {
  if (!u.port.empty()) return str::ParseInt(u.port).value_or(-1);
  return u.scheme == "https" ? 443 : u.scheme == "http" ? 80 : -1;
}

std::optional<URL> Resolve(const URL& base, std::string_view reference) {
  auto ref = Parse(reference);
  if (!ref) return std::nullopt;
  URL next = *ref;
  if (next.scheme.empty()) {
    next.scheme = base.scheme;
    if (!ref->hasAuthority) {
      next.hasAuthority = true;
      next.hasUserinfo = false;
      next.host = base.host;
      next.port = base.port;
      if (ref->path.empty()) {
        next.path = base.path;
        // "?only" replaces the base's query, a bare "?" empties it, and an empty reference keeps
        // it.
        if (!ref->forceQuery) {
          next.rawQuery = base.rawQuery;
          next.forceQuery = base.forceQuery;
        }
      } else if (!path::IsAbs(ref->path)) {
        // Dir drops the last segment: base "/a/b/c" with "d" joins "/a/b" and "d".
        next.path = path::Join(path::Dir(base.path.empty() ? "/" : base.path), ref->path);
      }
    }
  }
  next.hasFragment = false;
  next.fragment.clear();
  return next;
}

std::optional<URL> Parse(std::string_view s) {
  for (char c : s) {
    // The cast keeps UTF-8 bytes, negative where char is signed, from counting as control
    // characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  }
  URL u;
  std::string_view rest = s;
  // Cut first, so that a ":", "/" or "?" inside the fragment is not taken for a delimiter.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme is letters first, then up to the first ":" before any "/", "?".
  size_t colon = rest.find(':');
  size_t stop = rest.find_first_of("/?");
  // A colon after a slash is data, as in "/a:b", while "localhost:8080" reads as scheme
  // "localhost" and path "8080".
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); i++) {
      if (!schemeChar(scheme[i], i == 0)) return std::nullopt;
    }
    u.scheme = str::ToLowerASCII(scheme);
    rest = rest.substr(colon + 1);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.forceQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (str::HasPrefix(rest, "//")) {
    u.hasAuthority = true;
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" counts, so "a@b@h" has the user information "a@b" and the host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUserinfo = true;
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view hostPart = authority;
    std::string_view portPart;
    bool hasPort = false;
    // Brackets are handled first because the address holds colons itself: a cut at the last one
    // would turn "[::1]" into "[:" and "1]".
    if (str::HasPrefix(authority, "[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      hostPart = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        hasPort = true;
        portPart = after.substr(1);
      }
    } else if (size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
      hostPart = authority.substr(0, pc);
      hasPort = true;
      portPart = authority.substr(pc + 1);
    }
    if (hasPort) {
      for (char c : portPart) {
        if (c < '0' || c > '9') return std::nullopt;
      }
    }
    u.host = std::string(hostPart);
    u.port = std::string(portPart);
  }
  u.path = std::string(rest);
  return u;
}

Values ParseQuery(std::string_view rawQuery) {
  Values out;
  for (const std::string& piece : str::Split(rawQuery, "&")) {
    if (piece.empty()) continue;
    str::CutResult kv = str::Cut(piece, "=");
    std::string key(kv.before), value(kv.after);
    // One bad escape leaves the whole name or value as written: "%41%zz" does not become "A%zz".
    if (auto k = QueryUnescape(key)) key = *k;
    if (auto v = QueryUnescape(value)) value = *v;
    out[key].push_back(std::move(value));
  }
  return out;
}

std::string EncodeQuery(const Values& v) {
  std::string out;
  for (const auto& [key, values] : v) {
    for (const std::string& value : values) {
      if (!out.empty()) out += "&";
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  // A literal "+" is already "%2B" when the kept spaces turn into "+", so the two stay distinct.
  std::string out = PercentEscape(s, " ");
  for (char& c : out) {
    if (c == ' ') c = '+';
  }
  return out;
}

std::string PercentEscape(std::string_view s, std::string_view alsoKept) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~' || alsoKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

namespace {

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: for "%4" the index 0 + 2 reaches the size 2 and the text is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

}  // namespace norvel::url

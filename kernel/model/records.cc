/*
 * Turns the records' special column types into JSON and text and back, and decides which base URLs
 * a model service may use. JSON columns pass through as raw bytes, while Time has two text forms:
 * RFC 3339 in JSON, and the stored form that FormatDateTime writes and ParseDateTime reads. In
 * both, an unset Time is handled before any formatting. The URL check takes the address apart by
 * hand and rejects at the first part that does not fit. The MCPServer getters decode on each call
 * and turn a failure into an empty result.
 */
#include "model/records.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "base/strings.h"
#include "base/utf8.h"

namespace norvel::model {

using namespace std::chrono;

void JsonEncode(json::Writer& w, const JSON& v) {
  if (v.empty()) {
    w.Null();
  } else {
    // The bytes go out as they are, so data has to hold one complete JSON value already; nothing
    // is checked here.
    w.RawValue(v.data);
  }
}

Error JsonDecode(json::ValueRef v, JSON& out) {
  if (v.IsNull()) {
    // A JSON null and a missing document become the same empty value, so the text "null" is not
    // kept.
    out.data.clear();
  } else {
    out.data.assign(v.raw());
  }
  return Error();
}

bool JsonIsZero(const JSON& v) { return v.empty(); }

Time Time::Now() { return Time(system_clock::now()); }

namespace {
constexpr std::string_view kZeroTimeJSON = "0001-01-01T00:00:00Z";
}

void JsonEncode(json::Writer& w, const Time& v) {
  // An unset Time still holds the epoch, so without this test it would be written as a date in
  // 1970.
  if (v.IsZero()) {
    w.String(kZeroTimeJSON);
  } else {
    w.String(timeutil::FormatRFC3339Nano(v.get()));
  }
}

Error JsonDecode(json::ValueRef v, Time& out) {
  // A null leaves out as it was; it does not reset it to unset, unlike the JSON overload above,
  // which clears.
  if (v.IsNull()) return Error();
  if (!v.IsString())
    return Error::New("json: cannot unmarshal " + std::string(json::TypeName(v.type())) +
                      " into a time");
  std::string s = v.GetString();
  // The match is on the exact text. Any other spelling of that instant goes to the parser and does
  // not become unset here.
  if (s == kZeroTimeJSON) {
    out = Time();
    return Error();
  }
  auto t = timeutil::ParseRFC3339(s);
  if (!t) return Error::New("parsing time " + str::Quote(s) + " as RFC 3339 failed");
  out = Time(*t);
  return Error();
}

bool JsonIsZero(const Time& v) { return v.IsZero(); }

std::string FormatDateTime(const Time& t) {
  if (t.IsZero()) return std::string();
  int64_t ns = duration_cast<nanoseconds>(t.get().time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. A quarter
  // second before the epoch gives sec 0 and frac -250000000, corrected to sec -1 and frac
  // 750000000.
  if (frac < 0) {
    frac += 1000000000;
    sec--;
  }
  time_t tt = static_cast<time_t>(sec);
  struct tm tmv {};
  // Fills tm_gmtoff with the offset in force at that instant, so daylight saving time is reflected
  // in the suffix.
  localtime_r(&tt, &tmv);
  std::string out = str::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900,
                                 tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and then
    // "005". The trimming loop ends because frac is not zero here.
    std::string f = str::Sprintf("%09lld", static_cast<long long>(frac));
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tmv.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that both parts divide as positive numbers: -12600 gives '-', 3
  // and 30, written "-03:30".
  long a = off < 0 ? -off : off;
  out += str::Sprintf("%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
  return out;
}

std::optional<Time> ParseDateTime(std::string_view s) {
  size_t pos = 0;
  // Reads exactly n digits at pos, and moves pos only when all of them are there.
  auto digits = [&](size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; i++) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
  };
  // Consumes c if it is next; on a mismatch pos stays, so alternatives can be tried in turn.
  auto lit = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      pos++;
      return true;
    }
    return false;
  };
  auto y = digits(4);
  if (!y || !lit('-')) return std::nullopt;
  auto mo = digits(2);
  if (!mo || !lit('-')) return std::nullopt;
  auto d = digits(2);
  if (!d) return std::nullopt;
  int h = 0, mi = 0, se = 0;
  int64_t frac = 0;
  int64_t offset = 0;
  // The offset is read inside this branch, so a bare date cannot carry one.
  if (pos < s.size()) {
    if (!lit(' ') && !lit('T')) return std::nullopt;
    auto hh = digits(2);
    if (!hh || !lit(':')) return std::nullopt;
    auto mm = digits(2);
    if (!mm) return std::nullopt;
    h = *hh;
    mi = *mm;
    if (lit(':')) {
      auto ss = digits(2);
      if (!ss) return std::nullopt;
      se = *ss;
      if (lit('.')) {
        int n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // Digits after the ninth are consumed but dropped, which truncates and does not round.
          if (n < 9) {
            frac = frac * 10 + (s[pos] - '0');
            n++;
          }
          pos++;
        }
        if (n == 0) return std::nullopt;
        // Scales to nanoseconds: ".5" leaves frac 5 and n 1, and eight more steps make 500000000.
        for (; n < 9; n++) frac *= 10;
      }
    }
    if (lit('Z')) {
      // UTC
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      int sign = s[pos] == '-' ? -1 : 1;
      pos++;
      auto oh = digits(2);
      if (!oh || !lit(':')) return std::nullopt;
      auto om = digits(2);
      if (!om) return std::nullopt;
      // Seconds east of UTC, subtracted below: "-03:30" gives -12600, so the UTC time is three and
      // a half hours later.
      offset = sign * (*oh * 3600 + *om * 60);
    }
  }
  if (pos != s.size()) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || h > 23 || mi > 59 || se > 59) {
    return std::nullopt;
  }
  year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // Catches days that the plain range check lets through, such as February 30.
  if (!ymd.ok()) return std::nullopt;
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offset);
  return Time(time_point_cast<system_clock::duration>(tp + nanoseconds(frac)));
}

bool IsLocalProviderType(std::string_view type) {
  return type == kProviderTypeOllama || type == kProviderTypeLMStudio || type == kProviderTypeLocal;
}

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Takes the address in network byte order. The mask covers 172.16 to 172.31: 31 & 0xf0 is 16,
// while 32 & 0xf0 is 32.
bool privateOrLoopbackV4(const unsigned char* a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
         (a[0] == 192 && a[1] == 168);
}

// Only literal addresses can match; a host name is never looked up and gives false.
bool privateOrLoopbackIP(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return privateOrLoopbackV4(buf);
  if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf, kMapped, 12) == 0) return privateOrLoopbackV4(buf + 12);
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(buf, kLoopback, 16) == 0) return true;
  // Masking the lowest bit accepts both fc and fd as the first byte, the unique local range.
  return (buf[0] & 0xfe) == 0xfc;
}

}  // namespace

bool ValidLocalModelEndpoint(std::string_view raw) {
  for (char c : raw) {
    // Without the cast, bytes above 0x7f would be negative where char is signed and count as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  // For "localhost:8080" the scheme read is "localhost", and the missing "//" then rejects it.
  size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; i++) {
    if (!isSchemeChar(raw[i], i == 0)) return false;
  }
  std::string scheme = str::ToLowerASCII(raw.substr(0, colon));
  std::string_view rest = raw.substr(colon + 1);

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (hash + 1 < rest.size()) return false;  // a fragment
    rest = rest.substr(0, hash);
  }
  if (rest.find('?') != std::string_view::npos) return false;  // a query, even an empty one
  if (!str::HasPrefix(rest, "//")) return false;               // no authority, no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return false;  // user information

  std::string hostname;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:8080" gives "::1" and
  // "8080".
  if (str::HasPrefix(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    hostname = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    hostname = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    if (hostname.find_first_of(" <>\"{}|\\^`[]") != std::string::npos) return false;
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  if (hostname.empty()) return false;

  if (scheme == "https") return true;
  if (scheme != "http") return false;
  if (str::EqualFoldASCII(hostname, "localhost")) return true;
  return privateOrLoopbackIP(hostname);
}

namespace {

std::map<std::string, std::string> decodeStringMap(const JSON& j) {
  std::map<std::string, std::string> out;
  if (j.empty()) return out;
  // A failed decode may leave entries behind, so the map is cleared to give all or nothing.
  if (json::Unmarshal(j.data, out)) out.clear();
  return out;
}

}  // namespace

std::vector<std::string> MCPServer::GetArgs() const {
  std::vector<std::string> out;
  if (Args.empty()) return out;
  if (json::Unmarshal(Args.data, out)) out.clear();
  return out;
}

std::map<std::string, std::string> MCPServer::GetEnv() const { return decodeStringMap(Env); }

std::map<std::string, std::string> MCPServer::GetHeaders() const {
  return decodeStringMap(Headers);
}

// The codecs of records.h.
NORVEL_JSON_CODEC_DEFINE(Provider);
// The list follows the order of the NORVEL_JSON_CODEC lines in the header, one definition for
// each.
NORVEL_JSON_CODEC_DEFINE(MCPServer);
NORVEL_JSON_CODEC_DEFINE(Project);
NORVEL_JSON_CODEC_DEFINE(Thread);
NORVEL_JSON_CODEC_DEFINE(RolloutItem);
NORVEL_JSON_CODEC_DEFINE(MemoryItem);
NORVEL_JSON_CODEC_DEFINE(MemoryRevision);
NORVEL_JSON_CODEC_DEFINE(MemoryEvidence);
NORVEL_JSON_CODEC_DEFINE(File);
NORVEL_JSON_CODEC_DEFINE(SearchEngineConfig);
NORVEL_JSON_CODEC_DEFINE(Tool);
NORVEL_JSON_CODEC_DEFINE(Skill);
NORVEL_JSON_CODEC_DEFINE(Plugin);
NORVEL_JSON_CODEC_DEFINE(PluginConfig);
NORVEL_JSON_CODEC_DEFINE(ChannelBinding);
NORVEL_JSON_CODEC_DEFINE(ChannelConnection);
NORVEL_JSON_CODEC_DEFINE(ChannelOpenTurn);
NORVEL_JSON_CODEC_DEFINE(ChannelHandledMessage);
NORVEL_JSON_CODEC_DEFINE(ChannelCursor);
NORVEL_JSON_CODEC_DEFINE(AppSetting);
NORVEL_JSON_CODEC_DEFINE(Conversation);
NORVEL_JSON_CODEC_DEFINE(Agent);
NORVEL_JSON_CODEC_DEFINE(Message);
NORVEL_JSON_CODEC_DEFINE(ListQuery);
NORVEL_JSON_CODEC_DEFINE(UpdateProviderReq);

}  // namespace norvel::model

/*
 * Finds the newest release tag and builds package addresses from a few small HTTP requests.
 * LatestReleaseTag asks the site's feed first, then reads a second tag out of the redirect given
 * by the project's latest-release page, and ranks the two. ReleaseDownloadURL probes the site for
 * the package and otherwise falls back to a project address that it does not request. The helpers
 * report failure as an empty string or false, which lets one source stand in for the other.
 */
#include "mobile/release.h"

#include <cctype>
#include <cstdlib>

#include "base/http.h"
#include "base/json.h"
#include "base/json_scan.h"
#include "base/strings.h"
#include "i18n/network.h"

namespace norvel::mobile {

using namespace ::norvel::str;

namespace {

constexpr size_t kFeedLimit = 65536;
constexpr const char* kNoStableVersion = "无法从官方下载站或代码托管平台获取稳定版本";

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::string s = v != nullptr && *v != '\0' ? v : fallback;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

const http::Client& client() {
  static const http::Client c = [] {
    http::ClientOptions o;
    o.timeout = Seconds(6);
    // The Location header of the latest-release page is the answer itself, so the client has to
    // hand back the redirect instead of following it.
    o.followRedirects = false;
    return http::Client(o);
  }();
  return c;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The three numbers of a tag, or false when one has a leading zero.
bool tagNumbers(std::string_view tag, std::string_view out[3]) {
  if (!IsReleaseTag(tag)) return false;
  std::string_view rest = tag.substr(1);
  for (int i = 0; i < 3; i++) {
    size_t dot = rest.find('.');
    // The last number has no dot after it and takes all that is left.
    std::string_view n = i < 2 ? rest.substr(0, dot) : rest;
    // IsReleaseTag accepts "v01.2.3", but compareDecimal needs numbers without leading zeros, so
    // such a tag counts as unrankable here.
    if (n.size() > 1 && n[0] == '0') return false;
    out[i] = n;
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return true;
}

// Compares digit strings without converting them, so no number is too large. Without leading zeros
// the longer one is greater ("10" beats "9"), and at equal length text order is numeric order.
int compareDecimal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Semantic-version order of two tags; invalid or missing tags rank lowest.
int rankTags(std::string_view a, std::string_view b) {
  std::string_view na[3], nb[3];
  bool va = tagNumbers(a, na), vb = tagNumbers(b, nb);
  // Two unrankable tags tie, and a rankable one beats an unrankable or empty one.
  if (!va || !vb) return va == vb ? 0 : (va ? 1 : -1);
  for (int i = 0; i < 3; i++) {
    if (int c = compareDecimal(na[i], nb[i])) return c;
  }
  return 0;
}

// Any failure, from a lost connection to a malformed tag, gives "", so LatestReleaseTag can carry
// on with the project page alone.
std::string siteTag(const ReleaseSources& src) {
  http::Request req = http::NewRequest("GET", src.siteBase + "/downloads/latest.json");
  req.maxBodyBytes = kFeedLimit;
  auto resp = client().Do(Context::Background(), req);
  if (!resp.ok() || resp->status != 200) return "";
  std::string_view body = resp->body;
  if (body.size() > kFeedLimit) body = body.substr(0, kFeedLimit);
  // Only the first JSON value is parsed, so text after it is ignored. A value cut off by the size
  // limit has no end and gives no tag.
  size_t end = json::FirstValueEnd(body);
  if (end == std::string_view::npos) return "";
  auto doc = json::Document::ParseView(body.substr(0, end));
  if (!doc.ok() || !doc->Root().IsObject()) return "";
  json::ValueRef tag = doc->Root().FindFold("tag_name");
  if (!tag.valid() || !tag.IsString()) return "";
  std::string t = tag.GetString();
  return IsReleaseTag(t) ? t : "";
}

struct URLParts {
  std::string scheme, host, path, rest;  // rest: "?query#fragment" as written
};

bool splitURL(std::string_view u, URLParts* out) {
  size_t colon = u.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : u.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  out->scheme = ToLowerASCII(u.substr(0, colon));
  std::string_view after = u.substr(colon + 3);
  size_t slash = after.find_first_of("/?#");
  out->host = std::string(after.substr(0, slash));
  std::string_view tail = slash == std::string_view::npos ? "" : after.substr(slash);
  size_t q = tail.find_first_of("?#");
  out->path = std::string(tail.substr(0, q));
  out->rest = q == std::string_view::npos ? "" : std::string(tail.substr(q));
  return !out->host.empty();
}

// Resolves a Location header against the request address.
std::string resolveLocation(std::string_view base, std::string_view loc) {
  URLParts b;
  if (!splitURL(base, &b)) return "";
  if (loc.find("://") != std::string_view::npos) return std::string(loc);
  if (HasPrefix(loc, "//")) return b.scheme + ":" + std::string(loc);
  std::string origin = b.scheme + "://" + b.host;
  if (HasPrefix(loc, "/")) return origin + std::string(loc);
  if (loc.empty()) return std::string(base);
  if (loc[0] == '?' || loc[0] == '#') return origin + b.path + std::string(loc);
  // A relative path replaces the last segment: "tag/v1.0.0" against "/o/r/releases/latest" gives
  // "/o/r/releases/tag/v1.0.0".
  size_t last = b.path.rfind('/');
  std::string dir = last == std::string::npos ? "/" : b.path.substr(0, last + 1);
  return origin + dir + std::string(loc);
}

// Takes the last path segment of the redirect target as a candidate tag, then accepts it only if
// the whole target is that tag's page in the configured project.
std::string hostingTag(const ReleaseSources& src, const http::Response& resp,
                       const std::string& requestURL) {
  if (resp.status < 300 || resp.status > 399) return "";
  std::string_view loc = resp.headers.Get("Location");
  if (loc.empty()) return "";
  std::string where = resolveLocation(requestURL, loc);
  URLParts got, project;
  if (!splitURL(where, &got) || !splitURL(src.projectBase, &project)) return "";
  if (got.scheme != project.scheme || !EqualFoldASCII(got.host, project.host)) return "";
  std::string_view path = TrimSuffix(got.path, "/");
  size_t slash = path.rfind('/');
  std::string tag(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (!IsReleaseTag(tag)) return "";
  // Rebuilding the address and comparing it exactly turns away an added query, a trailing slash or
  // another project's path.
  if (where != src.projectBase + "/releases/tag/" + tag) return "";
  return tag;
}

}  // namespace

ReleaseSources DefaultReleaseSources() {
  return {envOr("NORVEL_RELEASE_SITE", "https://norvel.app"),
          envOr("NORVEL_RELEASE_PROJECT", "https://code.norvel.app/norvel/norvel")};
}

bool IsReleaseTag(std::string_view tag) {
  // The shortest tag, "v1.2.3", has six characters.
  if (tag.size() < 6 || tag[0] != 'v') return false;
  auto parts = Split(tag.substr(1), ".");
  if (parts.size() != 3) return false;
  for (const auto& p : parts) {
    if (!isDigits(p)) return false;
  }
  return true;
}

Result<std::string> LatestReleaseTag(const ReleaseSources& src) {
  std::string site = siteTag(src);
  std::string pageURL = src.projectBase + "/releases/latest";
  auto resp = client().Do(Context::Background(), http::NewRequest("HEAD", pageURL));
  if (!resp.ok()) {
    // An unreachable project page is an error only when the site gave no tag either.
    if (!site.empty()) return site;
    return Error::New(i18n::ExplainNetworkFailure(resp.error()).Message());
  }
  std::string hosting = hostingTag(src, *resp, pageURL);
  // Only a strictly higher tag wins, so a tie keeps the site's. With no site tag, a rankable
  // project tag ranks above the empty string.
  if (!hosting.empty() && rankTags(hosting, site) > 0) return hosting;
  if (!site.empty()) return site;
  return Error::New(kNoStableVersion);
}

Result<std::string> LatestReleaseTag() { return LatestReleaseTag(DefaultReleaseSources()); }

Result<std::string> ReleaseDownloadURL(const ReleaseSources& src, std::string_view tag,
                                       std::string_view platform, bool skipSite) {
  // Checked before the platform, so a bad tag decides the error when both are wrong. A tag that
  // passes holds only "v", digits and dots and fits into the path unescaped.
  if (!IsReleaseTag(tag)) return Error::New("无效发布版本");
  std::string asset;
  if (platform == "ios") {
    asset = "Norvel-ios-arm64-unsigned.ipa";
  } else if (platform == "android") {
    asset = "Norvel-android-arm64.apk";
  } else {
    return Error::New("未知移动平台");
  }
  std::string path = std::string(tag) + "/" + asset;
  if (!skipSite) {
    std::string siteURL = src.siteBase + "/downloads/" + path;
    auto resp = client().Do(Context::Background(), http::NewRequest("HEAD", siteURL));
    if (resp.ok() && resp->status == 200) {
      // A 200 alone is not enough: without a positive Content-Length the site's copy counts as
      // absent, as it does after a failed request.
      auto length = ParseInt(TrimSpace(resp->headers.Get("Content-Length")));
      if (length && *length > 0) return siteURL;
    }
  }
  return src.projectBase + "/releases/download/" + path;
}

Result<std::string> ReleaseDownloadURL(std::string_view tag, std::string_view platform,
                                       bool skipSite) {
  return ReleaseDownloadURL(DefaultReleaseSources(), tag, platform, skipSite);
}

}  // namespace norvel::mobile

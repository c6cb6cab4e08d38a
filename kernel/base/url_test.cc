/*
 * Checks the URL functions through tables of inputs and expected parts, from splitting and
 * reassembly to resolving, default ports and query escapes. Rejected inputs are part of the
 * tables, so a parser that grows more lenient fails here as well. Each check is independent and
 * needs no setup beyond its own values.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace norvel::url {
namespace {

TEST(URL, SplitsParts) {
  struct Case {
    std::string in;
    // The defaults let a case that must fail list just its input and false.
    bool ok = false;
    std::string scheme{}, host{}, port{}, path{}, query{}, fragment{};
    bool user = false;
  };
  const Case cases[] = {
      {"https://user@Example.com:8443/v1/?a=1#top", true, "https", "Example.com", "8443", "/v1/",
       "a=1", "top", true},
      {"HTTP://127.0.0.1", true, "http", "127.0.0.1", "", "", "", "", false},
      {"http://[::1]:11434/v1", true, "http", "[::1]", "11434", "/v1", "", "", false},
      {"https://host/search.json?engine=bing&q=x", true, "https", "host", "", "/search.json",
       "engine=bing&q=x", "", false},
      {"api.example.com/v1", true, "", "", "", "api.example.com/v1", "", "", false},
      {"localhost:8080", true, "localhost", "", "", "8080", "", "", false},
      {"https://host:port/", false},
      {"https://ho st/", false},
      {"http://[::1/", false},
      {"1http://x", false},
  };
  for (const Case& c : cases) {
    auto u = Parse(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    // A rejected input has no parts to compare.
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->rawQuery, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->hasUserinfo, c.user) << c.in;
  }
  EXPECT_EQ(Parse("http://[::1]:80/x")->Hostname(), "::1");
  // The origin shows the scheme in lower case and leaves out user information, path and query.
  EXPECT_EQ(Parse("HTTPS://u:p@h:8/x?q")->Origin(), "https://h:8");
}

TEST(URL, StringRoundTrips) {
  // A bare "?" and a bare "#" come back only through forceQuery and hasFragment, as the texts
  // after them are empty.
  for (std::string s : {"https://u:p@h:1/a/b?x=1&y=#f", "http://h", "http://h?", "https://h/#"}) {
    EXPECT_EQ(Parse(s)->String(), s);
  }
  auto u = Parse("https://h/a?k=v").value();
  // Parts may be edited between Parse and String; the untouched query follows the new path.
  u.path = "/a/search";
  EXPECT_EQ(u.String(), "https://h/a/search?k=v");
}

TEST(URL, ReferencesResolveAgainstTheirBase) {
  // The base has a query and a fragment, so the empty reference shows that the first is inherited
  // and the second is not.
  const URL base = Parse("https://h:8443/a/b/c?q=1#f").value();
  struct Case {
    const char* ref;
    const char* want;  // empty: does not parse
  } cases[] = {
      {"http://other/x", "http://other/x"},
      {"//cdn.example/img.png", "https://cdn.example/img.png"},
      {"/root?k=v", "https://h:8443/root?k=v"},
      {"d", "https://h:8443/a/b/d"},
      {"../up#frag", "https://h:8443/a/up"},
      {"?only", "https://h:8443/a/b/c?only"},
      {"", "https://h:8443/a/b/c?q=1"},
      {"http://ho st/", ""},
  };
  for (const Case& c : cases) {
    auto got = Resolve(base, c.ref);
    // A failed Resolve is mapped to the empty text, which no successful case expects.
    EXPECT_EQ(got ? got->String() : "", c.want) << c.ref;
  }
  struct Port {
    const char* url;
    int64_t port;
  } ports[] = {{"http://h", 80}, {"https://h", 443}, {"https://h:8443", 8443}, {"ftp://h", -1}};
  for (const Port& p : ports) EXPECT_EQ(EffectivePort(Parse(p.url).value()), p.port) << p.url;
}

TEST(URL, QueryTexts) {
  // Covers a plus, an empty value, a bad escape after a good one and a name without "=".
  Values v = ParseQuery("q=a+b&engine=&x=%41%zz&flag");
  EXPECT_EQ(v["q"], std::vector<std::string>{"a b"});
  EXPECT_EQ(v["engine"], std::vector<std::string>{""});
  EXPECT_EQ(v["x"], std::vector<std::string>{"%41%zz"});
  EXPECT_EQ(v["flag"], std::vector<std::string>{""});
  // Given as q, api_key, num, the names come out sorted because Values is an ordered map.
  EXPECT_EQ(EncodeQuery({{"q", {"a b&c"}}, {"api_key", {"k/1"}}, {"num", {"5"}}}),
            "api_key=k%2F1&num=5&q=a+b%26c");
  EXPECT_EQ(QueryUnescape("%e4%bd%a0+x").value(), "\xe4\xbd\xa0 x");
  EXPECT_FALSE(QueryUnescape("%4").has_value());
  EXPECT_EQ(PathUnescape("/a%20b+c").value(), "/a b+c");
  EXPECT_FALSE(PathUnescape("/a%zz").has_value());
  // "$" survives only because it is passed in alsoKept, and the two-byte character is escaped byte
  // by byte.
  EXPECT_EQ(PercentEscape("a-b_c.d~e f/g$\xc3\xbc", "$"), "a-b_c.d~e%20f%2Fg$%C3%BC");
}

}  // namespace
}  // namespace norvel::url

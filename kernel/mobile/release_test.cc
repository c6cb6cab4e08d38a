/*
 * Tests the release lookup over real HTTP on the loopback interface. A test that needs answers
 * starts a ReleaseServer, registers the feed, release page or package it wants, and passes
 * sources() to the functions under test. One port plays both the download site and the project
 * host, told apart by path. Routes left unregistered answer 404, and port 1 stands for a host that
 * refuses connections.
 */
#include "mobile/release.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

namespace norvel::mobile {
namespace {

// A loopback download site and code-hosting service in one server.
class ReleaseServer {
 public:
  // Binding comes before the thread starts, so port_ is known by the time base() is called. The
  // wait lets a test send requests as soon as the constructor returns. Routes are added after
  // that, so a test must register them before its first lookup.
  ReleaseServer() {
    // One request per connection: a kept-alive connection would hold up stop().
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~ReleaseServer() {
    // stop() makes listen_after_bind return; joining first would wait forever.
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The project base lies under the same address as the site, so a redirect within this server
  // passes the scheme and host checks in hostingTag.
  ReleaseSources sources() const { return {base(), base() + "/owner/repo"}; }

  // The feed's answer.
  void Feed(int status, std::string body) {
    // The handler runs later on a server thread, after Feed has returned, so status and body are
    // captured by value.
    srv_.Get("/downloads/latest.json", [=, this](const httplib::Request&, httplib::Response& res) {
      feedHits++;
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // The latest release page redirects to location (empty: answers 200).
  void Latest(int status, std::string location) {
    srv_.Get("/owner/repo/releases/latest", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // An empty location leaves the header out altogether, which hostingTag reads as no tag.
      if (!location.empty()) res.set_header("Location", location);
    });
  }
  // Serves the iOS package only. The library answers HEAD requests through Get handlers, so the
  // probe in ReleaseDownloadURL lands here and is counted.
  void Asset(std::string tag, bool withLength) {
    srv_.Get("/downloads/" + tag + "/Norvel-ios-arm64-unsigned.ipa",
             [=, this](const httplib::Request&, httplib::Response& res) {
               siteHits++;
               if (withLength) {
                 res.set_content("ipa-bytes", "application/octet-stream");
               } else {
                 // A chunked answer carries no Content-Length, which gives a 200 that the probe
                 // must still turn down.
                 res.set_chunked_content_provider("application/octet-stream",
                                                  [](size_t, httplib::DataSink& sink) {
                                                    sink.done();
                                                    return true;
                                                  });
               }
             });
  }

  // Atomic because server threads increment the counters while the test thread reads them.
  std::atomic<int> feedHits{0};
  std::atomic<int> siteHits{0};

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Builds the one address form that hostingTag accepts for a tag.
std::string tagPage(const ReleaseServer& s, const std::string& tag) {
  return s.sources().projectBase + "/releases/tag/" + tag;
}

TEST(ReleaseTag, Pattern) {
  // "v01.2.3" is well formed here even though its leading zero makes it unrankable in rankTags.
  for (const char* ok : {"v1.2.3", "v0.0.0", "v10.200.3000", "v01.2.3"}) {
    EXPECT_TRUE(IsReleaseTag(ok)) << ok;
  }
  for (const char* bad : {"1.2.3", "v1.2", "v1.2.3.4", "v1.2.3-beta", "V1.2.3", "v1..3", "v1.2.3 ",
                          "v1.2.x", "", "v"}) {
    EXPECT_FALSE(IsReleaseTag(bad)) << bad;
  }
}

// Pairs a feed answer with a redirect and checks which tag wins. v1.10.0 against v1.9.9 shows that
// numbers are not compared as text. v01.2.3 loses to any rankable tag but is still returned when
// it is the only one. The last row has a major number too large for int64_t, which the
// digit-string comparison handles.
TEST(LatestReleaseTag, SiteAgainstHosting) {
  struct Case {
    std::string feed;
    int feedStatus;
    std::string hostingTag;  // the redirect's tag page; "" = no redirect
    std::string want;
  } cases[] = {
      {R"({"tag_name":"v1.2.3"})", 200, "v1.2.4", "v1.2.4"},
      {R"({"tag_name":"v1.2.3"})", 200, "v1.2.3", "v1.2.3"},
      {R"({"tag_name":"v1.2.3"})", 200, "v1.2.2", "v1.2.3"},
      {R"({"tag_name":"v1.10.0"})", 200, "v1.9.9", "v1.10.0"},
      {R"({"tag_name":"v1.2.3"})", 404, "v2.0.0", "v2.0.0"},
      {R"({"TAG_NAME":"v3.0.0"})", 200, "", "v3.0.0"},
      {R"({"tag_name":"1.2.3"})", 200, "v0.0.1", "v0.0.1"},
      {R"({"tag_name":"v1.2"})", 200, "v0.0.1", "v0.0.1"},
      {R"({"tag_name":"v01.2.3"})", 200, "v0.0.1", "v0.0.1"},
      {R"({"tag_name":"v01.2.3"})", 200, "", "v01.2.3"},
      {R"({"tag_name":"v1.2.3"} trailing garbage {)", 200, "", "v1.2.3"},
      {R"(["v9.9.9"])", 200, "v0.0.1", "v0.0.1"},
      {R"({"tag_name":"v9.9.9"})", 200, "v99999999999999999999.0.0", "v99999999999999999999.0.0"},
  };
  for (const auto& c : cases) {
    // A new server for each row, because handlers are tried in the order they were added and the
    // first row's answers would keep winning.
    ReleaseServer s;
    s.Feed(c.feedStatus, c.feed);
    // Without a hosting tag the page answers 200 with no Location, leaving the feed as the only
    // source.
    s.Latest(c.hostingTag.empty() ? 200 : 302,
             c.hostingTag.empty() ? "" : tagPage(s, c.hostingTag));
    auto got = LatestReleaseTag(s.sources());
    ASSERT_TRUE(got.ok()) << c.feed << " " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.feed << " vs " << c.hostingTag;
  }
}

TEST(LatestReleaseTag, RedirectsThatGiveNoHostingTag) {
  ReleaseServer s;
  std::string page = tagPage(s, "v2.0.0");
  // Dropping the first four characters, "http", keeps the rest of the address, so only the scheme
  // differs.
  std::string httpsPage = "https" + page.substr(4);
  const std::string locations[] = {
      page + "?x=1",                                        // query appended
      "http://localhost:1/owner/repo/releases/tag/v2.0.0",  // another host
      httpsPage,                                            // another scheme
      s.base() + "/other/repo/releases/tag/v2.0.0",         // another project
      page + "/",                                           // not written the same
  };
  for (const auto& loc : locations) {
    ReleaseServer t;
    // With the feed failing, a refused redirect leaves no tag at all and shows up as the error
    // checked below.
    t.Feed(404, "");
    std::string where = loc;
    // Point the case at this server's own port.
    size_t at = where.find(s.base());
    // The addresses were built with s's port, while the lookup runs against t. The https and
    // localhost entries do not contain s.base() and stay as they are; their scheme or host already
    // differs from the project's.
    if (at != std::string::npos) where.replace(at, s.base().size(), t.base());
    t.Latest(302, where);
    auto got = LatestReleaseTag(t.sources());
    ASSERT_FALSE(got.ok()) << where;
    EXPECT_EQ(got.error().Message(), "无法从官方下载站或代码托管平台获取稳定版本") << where;
  }
}

TEST(LatestReleaseTag, RelativeRedirectResolvesAgainstThePage) {
  ReleaseServer s;
  s.Feed(500, "");
  // A Location that starts with "/" takes its scheme and host from the requested page, which makes
  // it equal to the full tag page address.
  s.Latest(301, "/owner/repo/releases/tag/v4.5.6");
  auto got = LatestReleaseTag(s.sources());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "v4.5.6");
  ReleaseServer t;
  t.Feed(500, "");
  t.Latest(200, tagPage(t, "v4.5.6"));  // a Location without a redirect status
  EXPECT_FALSE(LatestReleaseTag(t.sources()).ok());
}

// Both bodies exceed the 65536-byte limit. In the first, the JSON object ends after 21 bytes and
// the cut falls in the padding, so the tag is read. In the second, the cut falls inside the "pad"
// string, so the object never ends and the tag before it is not used.
TEST(LatestReleaseTag, FeedSizeLimit) {
  std::string pad(70000, ' ');
  std::string within = R"({"tag_name":"v1.0.0"})" + pad + "more";
  std::string beyond = R"({"tag_name":"v1.0.0","pad":")" + std::string(70000, 'x') + "\"}";
  {
    ReleaseServer s;
    s.Feed(200, within);
    s.Latest(200, "");
    auto got = LatestReleaseTag(s.sources());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "v1.0.0");
  }
  {
    ReleaseServer s;
    s.Feed(200, beyond);
    s.Latest(200, "");
    EXPECT_FALSE(LatestReleaseTag(s.sources()).ok());
  }
}

TEST(LatestReleaseTag, UnreachableSources) {
  ReleaseSources none{"http://127.0.0.1:1", "http://127.0.0.1:1/owner/repo"};
  auto got = LatestReleaseTag(none);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().Message().empty());
  // The generic text is for sources that answered without a usable tag; a failed connection must
  // explain itself instead.
  EXPECT_NE(got.error().Message(), "无法从官方下载站或代码托管平台获取稳定版本");
  // Where and why in plain words; the transport's own words follow.
  EXPECT_EQ(got.error().Message().rfind("无法连接到 127.0.0.1:1：服务器拒绝了连接，或者无法到达 · ", 0), 0u)
      << got.error().Message();

  // The site's tag survives an unreachable release page.
  ReleaseServer s;
  s.Feed(200, R"({"tag_name":"v5.0.0"})");
  auto withSite = LatestReleaseTag({s.base(), "http://127.0.0.1:1/owner/repo"});
  ASSERT_TRUE(withSite.ok());
  EXPECT_EQ(*withSite, "v5.0.0");
}

// Covers the site's copy and the ways to the project address: no length, a 404, a package the site
// lacks, skipSite and an unreachable site.
TEST(ReleaseDownloadURL, ChoosesTheAddress) {
  ReleaseServer s;
  s.Asset("v1.2.3", true);
  s.Asset("v1.2.4", false);
  std::string hosting = s.sources().projectBase + "/releases/download/";

  auto site = ReleaseDownloadURL(s.sources(), "v1.2.3", "ios", false);
  ASSERT_TRUE(site.ok());
  EXPECT_EQ(*site, s.base() + "/downloads/v1.2.3/Norvel-ios-arm64-unsigned.ipa");

  auto noLength = ReleaseDownloadURL(s.sources(), "v1.2.4", "ios", false);
  ASSERT_TRUE(noLength.ok());
  EXPECT_EQ(*noLength, hosting + "v1.2.4/Norvel-ios-arm64-unsigned.ipa");

  auto missing = ReleaseDownloadURL(s.sources(), "v9.9.9", "ios", false);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, hosting + "v9.9.9/Norvel-ios-arm64-unsigned.ipa");

  // Only the iOS file is registered for v1.2.3, so the Android probe gets a 404.
  auto android = ReleaseDownloadURL(s.sources(), "v1.2.3", "android", false);
  ASSERT_TRUE(android.ok());
  EXPECT_EQ(*android, hosting + "v1.2.3/Norvel-android-arm64.apk");

  // An unchanged count shows that skipSite sends no probe, rather than ignoring its result.
  int before = s.siteHits;
  auto skipped = ReleaseDownloadURL(s.sources(), "v1.2.3", "ios", true);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, hosting + "v1.2.3/Norvel-ios-arm64-unsigned.ipa");
  EXPECT_EQ(s.siteHits, before);

  // A refused connection is not an error here. The project address is returned without being
  // requested, so its host need not exist.
  auto offline = ReleaseDownloadURL({"http://127.0.0.1:1", "https://code.example/o/r"}, "v1.0.0",
                                    "ios", false);
  ASSERT_TRUE(offline.ok());
  EXPECT_EQ(*offline,
            "https://code.example/o/r/releases/download/v1.0.0/"
            "Norvel-ios-arm64-unsigned.ipa");
}

TEST(ReleaseDownloadURL, RefusesBadInput) {
  ReleaseSources src{"http://127.0.0.1:1", "http://127.0.0.1:1/o/r"};
  // The tag is checked first, so even unknown platforms report the bad tag.
  for (const char* platform : {"ios", "android", "iOS", "web"}) {
    auto r = ReleaseDownloadURL(src, "1.2.3", platform, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "无效发布版本");
  }
  // Platform names match by exact case.
  auto r = ReleaseDownloadURL(src, "v1.2.3", "iOS", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "未知移动平台");
}

// The environment is read on every call, so one test can see both the overrides and the built-in
// addresses. The variables belong to the whole process and are removed for the tests that follow.
TEST(ReleaseSources, EnvironmentOverrides) {
  setenv("NORVEL_RELEASE_SITE", "http://127.0.0.1:9/", 1);
  setenv("NORVEL_RELEASE_PROJECT", "http://127.0.0.1:9/o/r", 1);
  ReleaseSources s = DefaultReleaseSources();
  EXPECT_EQ(s.siteBase, "http://127.0.0.1:9");
  EXPECT_EQ(s.projectBase, "http://127.0.0.1:9/o/r");
  unsetenv("NORVEL_RELEASE_SITE");
  unsetenv("NORVEL_RELEASE_PROJECT");
  EXPECT_EQ(DefaultReleaseSources().siteBase.rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace norvel::mobile

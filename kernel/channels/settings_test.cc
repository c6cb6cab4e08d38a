/*
 * Tests the channel settings at three levels: the loader and SecureBase called directly, the
 * kernel program run with a bad file, and the switches ApplyTestTransport sets in the HTTP layer.
 * The loader tests write small JSON files into a TempDir and compare the result or the error text.
 * Since LoadSettingsFile builds on the process's current settings and no test here calls
 * SetSettings, values left out of a file are expected to be the defaults. The transport test
 * changes process-wide state and puts it back at its end.
 */
#include "channels/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/connect_to.h"
#include "base/http.h"
#include "base/process.h"
#include "testing/paths.h"

namespace norvel::channels {
namespace {

// A directory of its own for each test that makes one, removed with its contents when the object
// goes out of scope, also when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/channel-settings-XXXXXX";
    // mkdtemp returns a pointer into tmpl; assigning it to the string copies the name before the
    // array goes away.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. The caller can read it as soon as it has the path.
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Pins the built-in values, so that a changed default shows up here and not first in a deployment.
TEST(ChannelSettings, DefaultsAreTheServicesOwnSecureAddresses) {
  Settings s;
  EXPECT_EQ(s.telegramAPIBase, "https://api.telegram.org");
  EXPECT_EQ(s.dingtalkAPIBase, "https://api.dingtalk.com");
  EXPECT_EQ(s.dingtalkStreamDomain, "dingtalk.com");
  EXPECT_EQ(s.dingtalkWebhookHost, "oapi.dingtalk.com");
  EXPECT_EQ(s.dingtalkReadDeadline, std::chrono::seconds(125));
  EXPECT_EQ(s.feishuOpenBase, "https://open.feishu.cn");
  EXPECT_EQ(s.wechatRelayBase, wechatlink::kDefaultBaseURL);
  EXPECT_EQ(s.wechatCDNBase, wechatlink::kDefaultCDNBaseURL);
  // The two WeChat defaults come from constants of wechatlink, so comparing them with those
  // constants says nothing about their form. These lines check that they also pass as https bases
  // with loopback off.
  EXPECT_TRUE(SecureBase(s.wechatRelayBase, false));
  EXPECT_TRUE(SecureBase(s.wechatCDNBase, false));
  EXPECT_EQ(s.wecomWebSocketURL, "wss://openws.work.weixin.qq.com");
  EXPECT_EQ(s.wecomAPIBase, "https://qyapi.weixin.qq.com");
  EXPECT_FALSE(s.allowLoopback);
}

// Loads three files: one that sets the nine addresses, one with the test-only and time members,
// and one with just two keys to show what stays untouched.
TEST(ChannelSettings, OverridesFromAFile) {
  TempDir dir;
  // "allowLoopback" stands last on purpose of the check order: the plain http and ws addresses
  // before it are accepted only because the loader validates after reading the whole object.
  auto all = LoadSettingsFile(dir.Write("all.json", R"({
    "telegramApiBase": "http://127.0.0.1:8081/",
    "dingtalkApiBase": "http://127.0.0.1:8082",
    "dingtalkStreamDomain": "stream.test",
    "dingtalkWebhookHost": "127.0.0.1:8443",
    "feishuOpenBase": "https://open.feishu.test",
    "wechatRelayBase": "http://127.0.0.1:8083//",
    "wechatCdnBase": "http://127.0.0.1:8084/c2c",
    "wecomWebSocketUrl": "ws://127.0.0.1:8090/",
    "wecomApiBase": "http://127.0.0.1:8091/",
    "allowLoopback": true})"));
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(all->telegramAPIBase, "http://127.0.0.1:8081");
  EXPECT_EQ(all->dingtalkAPIBase, "http://127.0.0.1:8082");
  EXPECT_EQ(all->dingtalkStreamDomain, "stream.test");
  EXPECT_EQ(all->dingtalkWebhookHost, "127.0.0.1:8443");
  EXPECT_EQ(all->feishuOpenBase, "https://open.feishu.test");
  // Given with two slashes at the end: the loader strips them until none is left, not just one.
  EXPECT_EQ(all->wechatRelayBase, "http://127.0.0.1:8083");
  // Only slashes at the end go; the path "/c2c" is part of the base and stays.
  EXPECT_EQ(all->wechatCDNBase, "http://127.0.0.1:8084/c2c");
  // The endpoint is dialled as given; a base loses its trailing slash.
  EXPECT_EQ(all->wecomWebSocketURL, "ws://127.0.0.1:8090/");
  EXPECT_EQ(all->wecomAPIBase, "http://127.0.0.1:8091");
  EXPECT_TRUE(all->allowLoopback);
  // Neither time is in the file, so both keep their defaults.
  EXPECT_EQ(all->dingtalkReadDeadline, std::chrono::seconds(125));
  EXPECT_EQ(all->telegramRequestLimit, std::chrono::seconds(40));

  // The CA path need not exist, since loading only stores it; the file is not handed to the HTTP
  // layer until ApplyTestTransport.
  auto test = LoadSettingsFile(dir.Write("test.json", R"({
    "testConnectTo": {"Api.DingTalk.test:443": 40001, "x.test:8443": 40002},
    "testCaFile": "/tmp/ca.pem", "dingtalkReadDeadlineMs": 250, "telegramRequestLimitMs": 900,
    "allowLoopback": true})"));
  ASSERT_TRUE(test.ok()) << test.error().Message();
  // The mixed-case host comes back in lower case, and the port stays part of the key.
  EXPECT_EQ(test->testConnectTo, (std::map<std::string, int>{{"api.dingtalk.test:443", 40001}, {"x.test:8443", 40002}}));
  EXPECT_EQ(test->testCAFile, "/tmp/ca.pem");
  EXPECT_EQ(test->dingtalkReadDeadline, std::chrono::milliseconds(250));
  EXPECT_EQ(test->telegramRequestLimit, std::chrono::milliseconds(900));

  // Keys left out keep their values; loopback stays off by default.
  auto some = LoadSettingsFile(dir.Write("some.json", R"({"telegramApiBase": "https://bot.test",
    "wecomWebSocketUrl": "wss://openws.wecom.test/aibot"})"));
  // No allowLoopback is needed here, as both addresses use the secure schemes.
  ASSERT_TRUE(some.ok()) << some.error().Message();
  EXPECT_EQ(some->telegramAPIBase, "https://bot.test");
  EXPECT_EQ(some->wecomWebSocketURL, "wss://openws.wecom.test/aibot");
  EXPECT_EQ(some->wecomAPIBase, "https://qyapi.weixin.qq.com");
  EXPECT_EQ(some->feishuOpenBase, "https://open.feishu.cn");
  EXPECT_FALSE(some->allowLoopback);
}

// Runs a table of bad texts through the loader. For each one the error must name the file and
// contain the reason given.
TEST(ChannelSettings, BadFilesAreRefusedWithTheirReason) {
  TempDir dir;
  // The reason is a fragment to be found in the message, not the whole of it, so a case can pin
  // just the part that matters.
  struct Case {
    const char* text;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"", "not JSON"},
      {"[1]", "not a JSON object"},
      {R"({"telegramApiBase":"https://a.test"} x)", "not JSON"},
      {R"({"telegramAPIBase":"https://a.test"})", "unknown key \"telegramAPIBase\""},
      {R"({"wecomHost":"x"})", "unknown key \"wecomHost\""},
      {R"({"allowLoopback":"true"})", "\"allowLoopback\" must be true or false"},
      {R"({"allowLoopback":1})", "\"allowLoopback\" must be true or false"},
      {R"({"feishuOpenBase":5})", "\"feishuOpenBase\" must be a text"},
      {R"({"feishuOpenBase":"https://a.test","feishuOpenBase":"https://b.test"})", "given twice"},
      {R"({"telegramApiBase":"http://127.0.0.1:8081"})",
       "telegramApiBase must be an https address"},
      {R"({"telegramApiBase":"http://127.0.0.1:8081","allowLoopback":false})",
       "must be an https address"},
      {R"({"dingtalkApiBase":"http://localhost:1","allowLoopback":true})",
       "must be https, or http on 127.0.0.1"},
      {R"({"feishuOpenBase":"ws://127.0.0.1:1","allowLoopback":true})",
       "must be https, or http on 127.0.0.1"},
      {R"({"feishuOpenBase":"open.feishu.cn"})", "feishuOpenBase is not an absolute URL"},
      {R"({"wechatRelayBase":"http://127.0.0.1:8083"})",
       "wechatRelayBase must be an https address"},
      {R"({"wechatCdnBase":"http://10.0.0.1/c2c","allowLoopback":true})",
       "wechatCdnBase must be https, or http on 127.0.0.1"},
      {R"({"wechatCdnBase":"https://cdn.test/c2c#x"})",
       "must not carry user information, a query or a fragment"},
      {R"({"wechatCDNBase":"https://cdn.test/c2c"})", "unknown key \"wechatCDNBase\""},
      {R"({"feishuOpenBase":"https://user:pw@open.feishu.cn"})", "must not carry user information"},
      {R"({"telegramApiBase":"https://api.telegram.org?x=1"})",
       "must not carry user information, a query"},
      {R"({"dingtalkStreamDomain":"https://dingtalk.com"})",
       "dingtalkStreamDomain must be a host name"},
      {R"({"dingtalkStreamDomain":""})", "dingtalkStreamDomain must be a host name"},
      {R"({"dingtalkWebhookHost":"oapi.dingtalk.com/robot"})",
       "dingtalkWebhookHost must be a host name"},
      {R"({"dingtalkWebhookHost":"127.0.0.1:8443"})", "dingtalkWebhookHost must be a host name"},
      {R"({"testCaFile":"/tmp/ca.pem"})", "need \"allowLoopback\""},
      {R"({"testHoldLoginStore":"/tmp/hold"})", "need \"allowLoopback\""},
      {R"({"testHoldLoginStore":5,"allowLoopback":true})", "\"testHoldLoginStore\" must be a path"},
      {R"({"testConnectTo":{"a.test:443":1},"allowLoopback":false})", "need \"allowLoopback\""},
      {R"({"testConnectTo":{"a.test":1},"allowLoopback":true})", "maps \"host:port\" to a port"},
      {R"({"testConnectTo":{"a.test:443":"1"},"allowLoopback":true})",
       "maps \"host:port\" to a port"},
      {R"({"testConnectTo":{"a.test:443":70000},"allowLoopback":true})",
       "maps \"host:port\" to a port"},
      {R"({"testConnectTo":{"a/b:443":1},"allowLoopback":true})", "maps \"host:port\" to a port"},
      {R"({"testConnectTo":["a.test:443"],"allowLoopback":true})",
       "\"testConnectTo\" must be an object"},
      {R"({"testCaFile":"","allowLoopback":true})", "\"testCaFile\" must be a path"},
      {R"({"wecomWebSocketUrl":"ws://127.0.0.1:8090"})", "wecomWebSocketUrl must be a wss address"},
      {R"({"wecomWebSocketUrl":"https://openws.wecom.test"})",
       "wecomWebSocketUrl must be a wss address"},
      {R"({"wecomWebSocketUrl":"wss://openws.wecom.test?bot=1"})",
       "must not carry user information, a query"},
      {R"({"wecomWebSocketUrl":"wss://bot:pw@openws.wecom.test"})",
       "must not carry user information"},
      {R"({"wecomWebSocketUrl":"ws://localhost:8090","allowLoopback":true})",
       "must be wss, or ws on 127.0.0.1"},
      {R"({"wecomWebSocketUrl":"http://127.0.0.1:8090","allowLoopback":true})",
       "must be wss, or ws on 127.0.0.1"},
      {R"({"wecomWebSocketUrl":"openws.wecom.test"})", "wecomWebSocketUrl is not an absolute URL"},
      {R"({"wecomApiBase":"http://127.0.0.1:8091"})", "wecomApiBase must be an https address"},
      {R"({"wecomApiBase":"ws://127.0.0.1:8091","allowLoopback":true})",
       "must be https, or http on 127.0.0.1"},
      {R"({"dingtalkReadDeadlineMs":0})",
       "\"dingtalkReadDeadlineMs\" must be a number of milliseconds"},
      {R"({"dingtalkReadDeadlineMs":1.5})",
       "\"dingtalkReadDeadlineMs\" must be a number of milliseconds"},
      {R"({"dingtalkReadDeadlineMs":"125000"})",
       "\"dingtalkReadDeadlineMs\" must be a number of milliseconds"},
      {R"({"telegramRequestLimitMs":-1})",
       "\"telegramRequestLimitMs\" must be a number of milliseconds"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    // The index gives each case its own file name, so the prefix check below cannot match a
    // message about another case's file.
    std::string path = dir.Write("bad" + std::to_string(i) + ".json", cases[i].text);
    auto s = LoadSettingsFile(path);
    // This must be an ASSERT: the lines below call error(), which has a meaning only when loading
    // failed. The text expectations are EXPECTs, so a wrong message does not hide the cases after
    // it.
    ASSERT_FALSE(s.ok()) << cases[i].text;
    EXPECT_NE(s.error().Message().find("channel settings " + path + ": "), std::string::npos)
        << s.error().Message();
    EXPECT_NE(s.error().Message().find(cases[i].reason), std::string::npos)
        << cases[i].text << " -> " << s.error().Message();
  }
  // Nothing was written under this name, so opening fails and the system's reason must appear in
  // the message.
  auto missing = LoadSettingsFile(dir.path() + "/absent.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("no such file"), std::string::npos) << missing.error().Message();
}

// SecureBase answers only yes or no, so each address is tried with loopback off and on, and the
// two answers are compared with the table.
TEST(ChannelSettings, SecureBasesAreHttpsOrLoopbackUnderTheTestSetting) {
  struct Case {
    const char* url;
    bool plain, loopback;  // accepted without and with loopback allowed
  };
  const Case cases[] = {
      {"https://relay.test", true, true},
      {"https://relay.test/", true, true},
      {"https://relay.test:8443/base", true, true},
      {"http://127.0.0.1:8080", false, true},
      {"http://127.0.0.1:8080/", false, true},
      {"http://localhost:8080", false, false},
      {"http://10.0.0.1", false, false},
      {"http://relay.test", false, false},
      {"https://user:pw@relay.test", false, false},
      {"https://relay.test/?next=http://x", false, false},
      {"ftp://relay.test", false, false},
      {"relay.test", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecureBase(c.url, false), c.plain) << c.url;
    EXPECT_EQ(SecureBase(c.url, true), c.loopback) << c.url;
  }
}

// The kernel's output and exit code for these arguments.
struct Outcome {
  // Stays -1 when the program could not be started, which differs from the exit code 2 the test
  // expects.
  int code = -1;
  std::string output;
};

// Starts the kernel, collects what it prints until the stream ends and then waits for it. A failed
// start is recorded as a test failure, and the default Outcome is returned so the caller can go
// on.
Outcome runKernel(const std::vector<std::string>& args) {
  proc::Spec spec;
  spec.program = testenv::programPath("norvel-kernel");
  spec.args = args;
  spec.env = proc::ChildEnvironment("en");
  // Error text goes to the same stream as normal output, so one read loop sees both.
  spec.mergeStderr = true;
  auto child = proc::Child::Start(spec);
  EXPECT_TRUE(child.ok());
  Outcome out;
  if (!child.ok()) return out;
  char buf[4096];
  // Reading to the end comes before Wait: a child that fills the pipe would block on writing, and
  // waiting for it first would never finish. A read error ends the loop just like the end of
  // output.
  for (;;) {
    auto n = (*child)->Read(proc::Child::kStdout, buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    // The buffer is not null-terminated, so the length of this read is passed along.
    out.output.append(buf, *n);
  }
  out.code = (*child)->Wait().Code();
  return out;
}

// Shows that the loader's message reaches the user through the program itself, with exit code 2.
TEST(ChannelSettings, TheKernelRefusesABadFileAtStart) {
  TempDir dir;
  // These are only names inside the temporary directory. None is created here, which is what lets
  // the check below tell whether the kernel made the data directory.
  std::string data = dir.path() + "/data", cache = dir.path() + "/cache", db = dir.path() + "/data/norvel.db";
  // Plain http without allowLoopback: well-formed JSON that fails only at the address check.
  std::string bad = dir.Write("bad.json", R"({"telegramApiBase":"http://127.0.0.1:9"})");
  Outcome o = runKernel({"--data-dir", data, "--cache-dir", cache, "--app-db", db, "--channel-settings", bad});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.output.find("norvel-kernel: channel settings " + bad + ": telegramApiBase must be an https address"),
            std::string::npos)
      << o.output;
  // Nothing was started or created on the way.
  EXPECT_NE(access(data.c_str(), F_OK), 0);

  // The same bad file without --app-db: the output must ask for that option, again with exit code
  // 2.
  Outcome without = runKernel({"--data-dir", data, "--cache-dir", cache, "--channel-settings", bad});
  EXPECT_EQ(without.code, 2);
  EXPECT_NE(without.output.find("give --app-db"), std::string::npos) << without.output;
}

// ApplyTestTransport changes state shared by the whole process, so the order matters: the off case
// runs first, while the flag is still unset.
TEST(ChannelSettings, LoopbackAllowanceReachesRequestsLimitedToPublicAddresses) {
  Settings off;
  // An Error is true when it holds one, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(ApplyTestTransport(off));
  EXPECT_FALSE(http::LoopbackAllowedForTesting());
  Settings on;
  on.allowLoopback = true;
  ASSERT_FALSE(ApplyTestTransport(on));
  EXPECT_TRUE(http::LoopbackAllowedForTesting());
  EXPECT_TRUE(http::IsPublicAddress("127.0.0.1"));
  // Puts the shared switches back for tests that run later in this process. ApplyTestTransport
  // with default settings would not do it, because it returns early when loopback is off.
  http::SetAllowLoopbackForTesting(false);
  http::SetConnectToForTesting({});
}

}  // namespace
}  // namespace norvel::channels

// The plugin requests in frames, against a server with its plugin host and
// against the models-only server of the app.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "appdb/appdb.h"
#include "appdb/store.h"
#include "channels/settings.h"
#include "i18n/i18n.h"
#include "mail/settings.h"
#include "server/test_host.h"
#include "testing/service_fixture.h"

namespace norvel::server {
namespace {

using json = nlohmann::json;

// Drives the plugin, channel and WeChat sign-in requests through a test harness and checks the
// JSON replies. One test runs without the app database and expects the same refusal from each
// listed method; the others run with the plugin host. Their fixture points the shared channel and
// mail settings at loopback before it builds the harness and puts them back afterwards. The tests
// write plugin folders to disk, install them by request, and go straight to the database to add
// connections or look at stored values. Messages are compared word for word, so the current locale
// matters.
const char* const kPluginMethods[] = {
    "plugin/list",        "plugin/install",          "plugin/toggle",           "plugin/delete",
    "plugin/config",      "plugin/setConfig",        "plugin/emailTest",        "plugin/contributions",
    "channel/status",     "channel/bindings",        "channel/authorize",       "channel/revoke",
    "channel/connectionCreate", "channel/connectionDelete", "channel/connectionRename", "wechat/loginStart",
    "wechat/loginPoll",
};

// Without an app database the refusal has to come first, whatever the params hold, in both
// languages, and must leave nothing on disk.
TEST(PluginRequests, ModelsOnlyRefusesEveryMethod) {
  Harness h;  // the app's models-only kernel
  for (const char* locale : {"zh-CN", "en"}) {
    h.Call("config/locale", {{"locale", locale}});
    for (const char* m : kPluginMethods) {
      // The params are a string on purpose: a method that decoded them before looking for the
      // database would answer -32602 instead of -32603.
      json r = h.Call(m, "not an object");
      EXPECT_EQ(r["error"]["code"], -32603) << m;
      EXPECT_EQ(r["error"]["message"], std::string(locale) == "en"
                                           ? "The app database isn't open (--app-db was not passed at startup)"
                                           : "没有打开应用库（启动时未传 --app-db）")
          << m;
    }
  }
  // Puts Chinese back, because the tests below compare Chinese messages without choosing a locale
  // first.
  h.Call("config/locale", {{"locale", "zh-CN"}});
  // Installed plugins live under this folder, so a refused plugin/install must not have created
  // it.
  EXPECT_FALSE(std::filesystem::exists(h.dir + "/plugins"));
}

// A fresh harness and bundle folder for each test. The helpers go through requests, except
// connect, which writes its row straight to the app database, and bundle, which only writes files.
class PluginHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Channels and mail accounts these tests set up would otherwise reach
    // the real services.
    saved = channels::CurrentSettings();
    // Starts from a copy, so settings not overridden below keep their current values.
    channels::Settings offline = saved;
    offline.allowLoopback = true;
    offline.telegramAPIBase = "http://127.0.0.1:9";
    offline.dingtalkAPIBase = "http://127.0.0.1:9";
    offline.feishuOpenBase = "http://127.0.0.1:9";
    offline.wechatRelayBase = "http://127.0.0.1:9";
    offline.wechatCDNBase = "http://127.0.0.1:9/c2c";
    offline.wecomWebSocketURL = "ws://127.0.0.1:9";
    offline.wecomAPIBase = "http://127.0.0.1:9";
    channels::SetSettings(offline);
    savedMail = mail::CurrentSettings();
    mail::Settings mailOffline = savedMail;
    // Mail is cut off at name lookup: both resolvers point at loopback, so no real DNS server is
    // asked for a mail host.
    mailOffline.systemDNS = mailOffline.fallbackDNS = "127.0.0.1:9";
    mail::SetSettings(mailOffline);
    // Built last, so the host starts with the loopback settings already in place.
    h = std::make_unique<Harness>(false, "", true);
  }
  // The order matters: the locale is reset by a request, which needs the harness alive, and the
  // harness goes before the real settings return, so nothing in it can pick them up.
  void TearDown() override {
    h->Call("config/locale", {{"locale", "zh-CN"}});
    h.reset();
    channels::SetSettings(saved);
    mail::SetSettings(savedMail);
    std::filesystem::remove_all(bundles);
  }
  channels::Settings saved;
  mail::Settings savedMail;
  // An error reply has no "result", so this gives a null value of size 0 and not an exception.
  json list() { return h->Call("plugin/list", json::object())["result"]["plugins"]; }
  // Looks a plugin up by its exact displayed name. A miss is recorded as a failure and returns
  // null; a caller that then reads the uuid into a string gets a JSON type exception.
  json byName(const std::string& name) {
    for (const auto& p : list()) {
      if (p["name"] == name) return p;
    }
    ADD_FAILURE() << "no plugin " << name;
    return json();
  }
  // Adds a connection without any settings and returns its id. The counter keeps ids distinct
  // within a test: the first is k1 followed by zeros, the second k2 followed by the same zeros.
  std::string connect(const std::string& pluginUUID, const std::string& name) {
    model::ChannelConnection c;
    c.UUID = "k" + std::to_string(++conns) + "00000000000";
    c.PluginUUID = pluginUUID;
    c.Name = name;
    EXPECT_FALSE(h->srv().appDB()->CreateChannelConnection(Context::Background(), c));
    return c.UUID;
  }
  // Writes a plugin folder from a map of relative path to contents and returns its path; nothing
  // is installed yet.
  std::string bundle(const std::string& name, const std::map<std::string, std::string>& files) {
    std::string dir = bundles + "/" + name;
    for (const auto& [rel, data] : files) {
      std::filesystem::create_directories(std::filesystem::path(dir + "/" + rel).parent_path());
      // The temporary stream closes at the end of the statement, so the data are on disk before an
      // install reads them.
      std::ofstream(dir + "/" + rel) << data;
    }
    // Needed when the map is empty: the loop then creates no directory at all.
    std::filesystem::create_directories(dir);
    return dir;
  }
  // Returns the whole reply; callers pick "result" themselves, which is null after a refusal.
  json install(const std::string& dir) { return h->Call("plugin/install", {{"path", dir}}); }
  std::string error(const json& r) { return r["error"].value("message", std::string("<no error>")); }

  std::unique_ptr<Harness> h;
  std::string bundles = tempDir();
  int conns = 0;
};

// The steps share one host and build on each other: the address stored halfway through changes
// what the later email test and the English refusal complain about.
TEST_F(PluginHost, ListAndEdgeCases) {
  json all = list();
  ASSERT_EQ(all.size(), 7u);
  std::vector<std::string> names;
  for (const auto& p : all) names.push_back(p["name"]);
  // This is code-point order: Latin names first, then 企 (U+4F01), 微 (U+5FAE), 邮 (U+90AE), 钉
  // (U+9489) and 飞 (U+98DE).
  EXPECT_EQ(names, (std::vector<std::string>{"Computer Use", "Telegram", "企业微信", "微信", "邮件", "钉钉", "飞书"}));
  json tg = byName("Telegram");
  EXPECT_EQ(tg["source"], "builtin");
  EXPECT_EQ(tg["channels"], 1);
  EXPECT_EQ(tg["connections"], json::array());
  // Telegram's settings belong to connections, so the plugin itself lacks a ready connection, in
  // words; the email plugin below has settings of its own and lists their keys.
  EXPECT_EQ(tg["missingConfig"], json::array({"至少一个可用的连接"}));
  EXPECT_EQ(tg["permissions"], json::array({"channel.receive", "channel.send", "network.access", "secrets.read"}));
  json mail = byName("邮件");
  EXPECT_EQ(mail["tools"], 5);
  EXPECT_EQ(mail["missingConfig"], json::array({"address", "password"}));
  EXPECT_EQ(mail["connections"], json::array());
  const std::string tgID = tg["uuid"], mailID = mail["uuid"];

  // The folder is called Zeta but the manifest says Alpha Local, and the manifest's name is the
  // one shown. It would sort before the built-ins, so finding it last proves that they are placed
  // first.
  json local = install(bundle("Zeta", {{"plugin.json", R"({"name":"Alpha Local","id":"x.alpha"})"}}))["result"];
  ASSERT_TRUE(local.is_object());
  EXPECT_EQ(local["source"], "local");
  EXPECT_EQ(list().back()["name"], "Alpha Local");  // built-ins first, whatever the names
  const std::string localID = local["uuid"];
  // Belongs to Telegram; a case below offers it to the local plugin and must be refused.
  std::string otherConn = connect(tgID, "tg-one");

  // One request and its expected outcome; message is compared only when code is not 0.
  struct Case {
    const char* name;
    const char* method;
    json params;
    int code;  // 0: a result
    std::string message;
  } cases[] = {
      {"uuid with blanks", "plugin/config", {{"uuid", "  " + mailID + " "}}, 0, ""},
      {"manifest id is no uuid", "plugin/config", {{"uuid", "norvel.email"}}, -32602, "插件不存在：norvel.email"},
      {"channel plugin needs a connection", "plugin/config", {{"uuid", tgID}}, -32602,
       "「Telegram」的配置是按连接存的：先选一个连接"},
      {"set needs one too", "plugin/setConfig", {{"uuid", tgID}, {"key", "bot_token"}, {"value", "x"}}, -32602,
       "「Telegram」的配置是按连接存的：先选一个连接"},
      {"no such connection", "plugin/config", {{"uuid", mailID}, {"connectionId", "knope"}}, -32602, "连接不存在：knope"},
      {"another plugin's connection", "plugin/config", {{"uuid", localID}, {"connectionId", otherConn}}, -32602,
       "连接 " + otherConn + " 不属于「Alpha Local」"},
      {"undeclared key", "plugin/setConfig", {{"uuid", mailID}, {"key", "nope"}, {"value", "x"}}, -32602,
       "plugin \"邮件\" does not declare a configuration key \"nope\""},
      {"enable without connection", "plugin/toggle", {{"uuid", tgID}, {"enabled", true}}, -32602,
       "「Telegram」还没有可用的连接：先添加一个并填好配置"},
      {"enable without settings", "plugin/toggle", {{"uuid", mailID}, {"enabled", true}}, -32602,
       "plugin \"邮件\" needs configuration before it can be enabled: address, password"},
      {"disabling checks nothing", "plugin/toggle", {{"uuid", tgID}, {"enabled", false}}, 0, ""},
      {"built-ins stay", "plugin/delete", {{"uuid", tgID}}, -32602,
       "plugin \"Telegram\" ships with the application and can only be disabled"},
      {"delete params not an object", "plugin/delete", json::array({1}), -32602, "invalid params"},
      {"delete unknown", "plugin/delete", {{"uuid", "nope"}}, -32602, "插件不存在：nope"},
      {"install without folder", "plugin/install", {{"path", "  "}}, -32602, "没有给插件目录"},
      {"install missing folder", "plugin/install", {{"path", "/nonexistent/x"}}, -32602,
       "invalid plugin directory \"/nonexistent/x\""},
      {"email test without uuid", "plugin/emailTest", {{"uuid", ""}}, -32602, "invalid params"},
      {"email test params", "plugin/emailTest", "x", -32602, "invalid params"},
      {"login for another plugin", "wechat/loginPoll", {{"uuid", tgID}, {"token", "qr"}}, -32603,
       "「Telegram」不是微信插件"},
      {"login of no plugin", "wechat/loginPoll", {{"uuid", "nope"}, {"token", "qr"}}, -32603, "插件不存在：nope"},
      {"login poll params", "wechat/loginPoll", json::array(), -32602, "invalid params"},
  };
  for (const Case& c : cases) {
    json r = h->Call(c.method, c.params);
    if (c.code == 0) {
      EXPECT_TRUE(r.contains("result")) << c.name << ": " << r.dump();
    } else {
      EXPECT_EQ(r["error"]["code"], c.code) << c.name << ": " << r.dump();
      EXPECT_EQ(error(r), c.message) << c.name;
    }
  }
  // The relay is out of reach: the sign-in fails as an internal error.
  json start = h->Call("wechat/loginStart", json::object());
  EXPECT_EQ(start["error"]["code"], -32603) << start.dump();
  // rfind with position 0 tests for a prefix. The rest of the message is the network error, which
  // the test leaves open.
  EXPECT_EQ(error(start).rfind("fetch QR code: ", 0), 0u) << start.dump();
  // Email tests report inside the result.
  json t = h->Call("plugin/emailTest", {{"uuid", "nope"}})["result"];
  // Even an unknown plugin is a successful request here, with ok false and the reason in "error".
  // The checks that follow get one step further each time: wrong kind of plugin, no address, then
  // no password.
  EXPECT_EQ(t, json({{"ok", false}, {"error", "插件不存在：nope"}}));
  t = h->Call("plugin/emailTest", {{"uuid", tgID}})["result"];
  EXPECT_EQ(t, json({{"ok", false}, {"error", "这个插件不是邮件插件"}}));
  t = h->Call("plugin/emailTest", {{"uuid", mailID}})["result"];
  EXPECT_EQ(t, json({{"ok", false}, {"error", "还没填邮箱地址"}}));
  // With the address stored, the next test must move on to the missing password.
  ASSERT_TRUE(h->Call("plugin/setConfig", {{"uuid", mailID}, {"key", "address"}, {"value", " me@example.com "}})
                  .contains("result"));
  t = h->Call("plugin/emailTest", {{"uuid", mailID}})["result"];
  EXPECT_EQ(t, json({{"ok", false}, {"error", "还没填授权码"}}));

  // Both enable refusals in English.
  h->Call("config/locale", {{"locale", "en"}});
  EXPECT_EQ(error(h->Call("plugin/toggle", {{"uuid", tgID}, {"enabled", true}})),
            "\"Telegram\" has no working connection yet: add one and fill in its settings first");
  // Earlier this refusal listed address and password; the address has been set since, so only
  // password remains. The plugin's own name stays Chinese.
  EXPECT_EQ(error(h->Call("plugin/toggle", {{"uuid", mailID}, {"enabled", true}})),
            "plugin \"邮件\" needs configuration before it can be enabled: password");
  // The text is made when the list is asked for, so it follows the locale.
  EXPECT_EQ(byName("Telegram")["missingConfig"], json::array({"at least one working connection"}));
}

// Follows one secret through requests, frames and database, and shows that readiness is judged for
// each connection: two connections of one plugin hold separate values for the same key.
TEST_F(PluginHost, ConfigurationIsSealedAndPerConnection) {
  json tg = byName("Telegram");
  const std::string tgID = tg["uuid"];
  std::string one = connect(tgID, "one"), two = connect(tgID, "two");
  const std::string token = "123456:SECRET-token-value";
  // The key is sent with blanks around it and must still be stored as bot_token.
  ASSERT_TRUE(h->Call("plugin/setConfig", {{"uuid", tgID}, {"connectionId", one}, {"key", " bot_token "}, {"value", token}})
                  .contains("result"));
  json fields = h->Call("plugin/config", {{"uuid", tgID}, {"connectionId", one}});
  // Compared as a whole, so a secret field that carried its value beside isSet would fail here.
  EXPECT_EQ(fields["result"]["fields"],
            json::parse(R"([{"key":"bot_token","type":"string","description":"BotFather 发给你的机器人令牌",
                            "required":true,"secret":true,"isSet":true}])"));
  EXPECT_EQ(h->Call("plugin/config", {{"uuid", tgID}, {"connectionId", two}})["result"]["fields"][0]["isSet"], false);
  json view = byName("Telegram");
  // One ready connection is enough for the plugin, although the second still lacks its token.
  EXPECT_EQ(view["missingConfig"], json::array());
  EXPECT_EQ(view["connections"][0], json({{"uuid", one}, {"name", "one"}, {"missingConfig", json::array()}}));
  EXPECT_EQ(view["connections"][1], json({{"uuid", two}, {"name", "two"}, {"missingConfig", json::array({"bot_token"})}}));
  for (const auto& f : h->Drain(50)) EXPECT_EQ(f.dump().find(token), std::string::npos) << f.dump();

  std::string db = h->dir + "/norvel.db";
  // Reads the file behind the kernel's back. Only the first connection has a value so far, so one
  // row comes back.
  std::string stored = sqliteRows(db, "SELECT value FROM plugin_configs WHERE key = 'bot_token'");
  EXPECT_EQ(stored.rfind("enc:v1:", 0), 0u) << stored;
  EXPECT_EQ(stored.find("SECRET"), std::string::npos);

  // Enabled with a ready connection; a connection's required value may be
  // cleared, and only that connection stops being ready.
  ASSERT_TRUE(h->Call("plugin/setConfig", {{"uuid", tgID}, {"connectionId", two}, {"key", "bot_token"}, {"value", "t2"}})
                  .contains("result"));
  ASSERT_TRUE(h->Call("plugin/toggle", {{"uuid", tgID}, {"enabled", true}}).contains("result"));
  // A value of blanks counts as clearing it.
  ASSERT_TRUE(h->Call("plugin/setConfig", {{"uuid", tgID}, {"connectionId", two}, {"key", "bot_token"}, {"value", " "}})
                  .contains("result"));
  view = byName("Telegram");
  EXPECT_EQ(view["connections"][0]["missingConfig"], json::array());
  EXPECT_EQ(view["connections"][1]["missingConfig"], json::array({"bot_token"}));

  // A value sealed under another master key reads as not set.
  {
    // A second database in a folder of its own seals a value with a different key; its sealed text
    // is then planted in the first connection's row.
    std::string otherDir = tempDir();
    auto other = appdb::Open(otherDir + "/norvel.db").value();
    model::PluginConfig c;
    c.PluginUUID = tgID;
    c.ConnectionID = one;
    c.Key = "bot_token";
    c.Value = "foreign";
    // Marks the value as one to seal; the prefix check below relies on it.
    c.Secret = true;
    ASSERT_FALSE(other->SetPluginConfig(Context::Background(), c));
    std::string foreign = sqliteRows(otherDir + "/norvel.db", "SELECT value FROM plugin_configs");
    ASSERT_FALSE(other->Close());
    // Makes sure sealed text is planted: a plain value would not test the wrong key.
    ASSERT_EQ(foreign.rfind("enc:v1:", 0), 0u);
    sqliteRows(db, "UPDATE plugin_configs SET value = '" + foreign + "' WHERE connection_id = '" + one + "'");
    std::filesystem::remove_all(otherDir);
  }
  json f1 = h->Call("plugin/config", {{"uuid", tgID}, {"connectionId", one}})["result"]["fields"][0];
  EXPECT_EQ(f1["isSet"], false);
  view = byName("Telegram");
  EXPECT_EQ(view["connections"][0]["missingConfig"], json::array({"bot_token"}));
  // The second connection was cleared and the first can no longer be read, so none is ready and
  // the plugin's own entry returns.
  EXPECT_EQ(view["missingConfig"], json::array({"至少一个可用的连接"}));

  // Plugin-level values of an enabled plugin: a required one cannot be cleared.
  const std::string mailID = byName("邮件")["uuid"];
  for (auto [k, v] : {std::pair{"address", "a@b.test"}, {"password", "pw"}, {"imap_port", " 993 "}}) {
    ASSERT_TRUE(h->Call("plugin/setConfig", {{"uuid", mailID}, {"key", k}, {"value", v}}).contains("result"));
  }
  ASSERT_TRUE(h->Call("plugin/toggle", {{"uuid", mailID}, {"enabled", true}}).contains("result"));
  // Blanks count as empty here too. Unlike the connection's token above, this value serves the
  // whole plugin, so clearing it while enabled is refused.
  EXPECT_EQ(error(h->Call("plugin/setConfig", {{"uuid", mailID}, {"key", "address"}, {"value", "  "}})),
            "\"address\" is required by 邮件; disable the plugin before clearing it");
  json mf = h->Call("plugin/config", {{"uuid", mailID}})["result"]["fields"];
  for (const auto& f : mf) {
    if (f["key"] == "address") {
      EXPECT_EQ(f["value"], "a@b.test");
    }
    if (f["key"] == "imap_port") {
      // Stored from " 993 ", so values are trimmed as well.
      EXPECT_EQ(f["value"], "993");
    }
    if (f["key"] == "password") {
      EXPECT_EQ(f["isSet"], true);
      // A secret is reported only as set or not; its value must not be in the reply.
      EXPECT_FALSE(f.contains("value"));
    }
  }
  // An optional setting may be emptied while the plugin is enabled.
  EXPECT_TRUE(h->Call("plugin/setConfig", {{"uuid", mailID}, {"key", "name"}, {"value", ""}}).contains("result"));
}

// Three plugins declare an MCP server named "shared", to show who supplies it as plugins are
// enabled and deleted.
TEST_F(PluginHost, InstallToggleAndContributions) {
  std::string a = bundle("a", {{"plugin.json", R"({"name":"A","permissions":["process","network"],
      "contributes":{"mcpServers":{"shared":{"command":"node","args":["x.js"],"env":{"TOKEN":"t"}},
                                   "web":{"url":"https://mcp.test","headers":{"Authorization":"Bearer z"}}}}})"},
                               {"skills/s1/SKILL.md", "---\nname: S1\n---\nhi"}});
  // This skill lies at the plugin's root, not under skills/, and must be found too.
  std::string b = bundle("b", {{"plugin.json", R"({"name":"B","contributes":{"mcpServers":{"shared":{"command":"python3"}}}})"},
                               {"SKILL.md", "root skill"}});
  // Stays disabled throughout, so its claim to "shared" must never count.
  std::string c = bundle("c", {{"plugin.json", R"({"name":"C","contributes":{"mcpServers":{"shared":{"command":"off"}}}})"}});
  json va = install(a)["result"], vb = install(b)["result"], vc = install(c)["result"];
  ASSERT_TRUE(va.is_object() && vb.is_object() && vc.is_object());
  EXPECT_EQ(va["skills"], 1);
  EXPECT_EQ(va["mcp"], 2);
  EXPECT_EQ(va["enabled"], false);
  // The manifest's short names process and network come back as full permission names, sorted.
  EXPECT_EQ(va["permissions"], json::array({"network.access", "process.execute"}));
  json none = h->Call("plugin/contributions", json::object())["result"];
  // With nothing enabled the containers are present but empty, and there is no mcpConflicts or
  // email key.
  EXPECT_EQ(none, json({{"mcpServers", json::object()}, {"skills", json::array()}, {"computerUse", false}}));

  ASSERT_TRUE(h->Call("plugin/toggle", {{"uuid", va["uuid"]}, {"enabled", true}}).contains("result"));
  ASSERT_TRUE(h->Call("plugin/toggle", {{"uuid", vb["uuid"]}, {"enabled", true}}).contains("result"));
  json got = h->Call("plugin/contributions", json::object())["result"];
  // A's definition is used whole, with nothing merged from B's; the clash is reported by name in
  // mcpConflicts.
  EXPECT_EQ(got["mcpServers"]["shared"], json({{"command", "node"}, {"args", {"x.js"}}, {"env", {{"TOKEN", "t"}}}}));
  EXPECT_EQ(got["mcpServers"]["web"], json({{"url", "https://mcp.test"}, {"headers", {{"Authorization", "Bearer z"}}}}));
  EXPECT_EQ(got["mcpConflicts"], json::array({"shared"}));
  ASSERT_EQ(got["skills"].size(), 2u);
  std::set<std::string> dirs;
  for (const auto& s : got["skills"]) dirs.insert(s["dir"]);
  EXPECT_EQ(dirs.size(), 2u);
  for (const auto& s : got["skills"]) {
    EXPECT_TRUE(std::filesystem::exists(std::string(s["dir"]) + "/SKILL.md")) << s.dump();
    // The paths lead into the kernel's own plugins folder, not the bundle folder the plugin was
    // installed from.
    EXPECT_EQ(std::string(s["dir"]).rfind(h->dir + "/plugins/", 0), 0u);
  }

  // Deleting removes rows and files; channels are resynchronised.
  ASSERT_TRUE(h->Call("plugin/delete", {{"uuid", va["uuid"]}}).contains("result"));
  got = h->Call("plugin/contributions", json::object())["result"];
  // With A gone, B supplies "shared". C is still disabled, so the conflict disappears as well.
  EXPECT_EQ(got["mcpServers"]["shared"], json({{"command", "python3"}}));
  EXPECT_FALSE(got.contains("mcpConflicts"));
  // Seven built-ins plus B and C.
  EXPECT_EQ(list().size(), 9u);

  // The email and computer-use tools show once their plugins are enabled.
  const std::string mailID = byName("邮件")["uuid"];
  // Both values are required before the email plugin can be enabled.
  for (auto [k, v] : {std::pair{"address", "a@b.test"}, {"password", "pw"}}) {
    ASSERT_TRUE(h->Call("plugin/setConfig", {{"uuid", mailID}, {"key", k}, {"value", v}}).contains("result"));
  }
  ASSERT_TRUE(h->Call("plugin/toggle", {{"uuid", mailID}, {"enabled", true}}).contains("result"));
  ASSERT_TRUE(h->Call("plugin/toggle", {{"uuid", byName("Computer Use")["uuid"]}, {"enabled", true}}).contains("result"));
  got = h->Call("plugin/contributions", json::object())["result"];
  EXPECT_EQ(got["email"], true);
  EXPECT_EQ(got["computerUse"], true);
}

}  // namespace
}  // namespace norvel::server

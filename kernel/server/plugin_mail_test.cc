// The email plugin's account in frames, against Dovecot, the SMTP sink and
// dnsmasq: "plugin/emailTest" and the sessions' mailbox.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/mail_env.h"
#include "testing/service_fixture.h"

namespace norvel::server {
namespace {

using mail::testing::peers;
using json = nlohmann::json;

// Drives the email plugin through request frames against mail peers that main starts once for the
// whole program. SetUp opens a Harness and finds the plugin's uuid, and configure stores an
// account one key at a time. The tests then either ask for an account check or run session turns
// whose model replies are queued beforehand. Every request goes through the same harness, so a
// setting or toggle sent by one step is what the next step sees.
class PluginMail : public Service {
 protected:
  void SetUp() override {
    Service::SetUp();
    h = std::make_unique<Harness>(false, "", true);
    json all = h->Call("plugin/list", json::object());
    for (const auto& p : all["result"]["plugins"]) {
      if (p["pluginId"] == "norvel.email") mailID = p["uuid"].get<std::string>();
    }
    ASSERT_FALSE(mailID.empty()) << h->Call("plugin/list", json::object()).dump();
  }
  void TearDown() override {
    // The harness goes first, so it never outlives what the base fixture set up.
    h.reset();
    Service::TearDown();
  }
  void configure(const mail::Account& a) {
    // The IMAP port is sent padded, as " 993 ", while the first test expects the number 993 back,
    // so spaces around a value must not matter.
    std::map<std::string, std::string> v = {{"address", a.Address},   {"password", a.Password},
                                            {"name", a.Name},         {"imap_host", a.IMAPHost},
                                            {"imap_port", " " + std::to_string(a.IMAPPort) + " "},
                                            {"smtp_host", a.SMTPHost}, {"smtp_port", std::to_string(a.SMTPPort)}};
    for (const auto& [k, val] : v) {
      json r = h->Call("plugin/setConfig", {{"uuid", mailID}, {"key", k}, {"value", val}});
      ASSERT_TRUE(r.contains("result")) << r.dump();
    }
  }
  // The leading space checks that a padded uuid still finds the plugin.
  json emailTest() { return h->Call("plugin/emailTest", {{"uuid", " " + mailID}})["result"]; }
  void toolCall(const std::string& name, const json& args) {
    // Two replies are queued: the tool call, then the closing text for the model request that
    // follows the tool's result. Both must be in place before the turn starts.
    model_.Enqueue(fake::chat::Stream({fake::chat::ToolCallChunk(0, "call_" + name, name, args.dump()),
                                       fake::chat::FinishChunk("tool_calls")}));
    model_.Enqueue(fake::chat::Text({"done"}));
  }
  json toolItem(const std::string& name) {
    return h->AwaitNotice("item/completed", [&](const json& p) {
      return p["item"]["kind"] == "toolCall" && p["item"]["toolName"] == name;
    })["params"]["item"];
  }

  std::unique_ptr<Harness> h;
  std::string mailID;
};

TEST_F(PluginMail, EmailTestReportsTheHostsItUsed) {
  mail::Account a = peers()->NewAccount("Ann");
  configure(a);
  json ok = emailTest();  // the plugin is still disabled: it tests all the same
  EXPECT_EQ(ok, json({{"ok", true},
                      {"imapHost", "imap.mail.test"},
                      {"imapPort", 993},
                      {"smtpHost", "smtp.mail.test"},
                      {"smtpPort", 465}}));

  // Only the password changes, so the failure comes from signing in, and the reply must still name
  // the hosts and ports it tried.
  ASSERT_TRUE(h->Call("plugin/setConfig", {{"uuid", mailID}, {"key", "password"}, {"value", "wrong"}}).contains("result"));
  json bad = emailTest();
  EXPECT_EQ(bad["ok"], false);
  EXPECT_FALSE(bad.value("error", "").empty());
  EXPECT_EQ(bad["imapHost"], "imap.mail.test");
  EXPECT_EQ(bad["imapPort"], 993);
  EXPECT_EQ(bad["smtpHost"], "smtp.mail.test");
  EXPECT_EQ(bad["smtpPort"], 465);
  // The refused password must not be echoed anywhere in the reply.
  EXPECT_FALSE(str::Contains(bad.dump(), "wrong"));
}

TEST_F(PluginMail, SessionsReadThePluginsMailbox) {
  mail::Account a = peers()->NewAccount("Ann");
  ASSERT_TRUE(peers()->Seed(a, "INBOX", {"From: z@x.test\r\nSubject: Plugin mailbox works\r\n\r\nhi\r\n"}));
  configure(a);
  ASSERT_TRUE(h->Call("plugin/toggle", {{"uuid", mailID}, {"enabled", true}}).contains("result"));

  json p = startParams("on-write");
  p["enableEmail"] = true;
  json started = h->Call("session/start", p);
  ASSERT_TRUE(started.contains("result")) << started.dump();
  std::string id = started["result"]["sessionId"];

  toolCall("email_list", json::object());
  std::string t = turn(*h, id, "list my mail");
  json item = toolItem("email_list");
  completed(*h, t);
  EXPECT_TRUE(str::Contains(item.value("toolResult", ""), "Plugin mailbox works")) << item.dump();

  // The session stays open while the plugin is switched off. The same tool must now answer with
  // the refusal, which shows that the account is looked up when the tool runs and not fixed at the
  // session's start.
  ASSERT_TRUE(h->Call("plugin/toggle", {{"uuid", mailID}, {"enabled", false}}).contains("result"));
  toolCall("email_list", json::object());
  t = turn(*h, id, "list again");
  item = toolItem("email_list");
  completed(*h, t);
  EXPECT_TRUE(str::Contains(item.dump(), "邮件插件已停用：要用的话请用户到「插件」页启用「邮件」")) << item.dump();
}

}  // namespace
}  // namespace norvel::server

// GoogleTest takes ownership of the environment and sets it up before the first test, so it has to
// be registered before RUN_ALL_TESTS.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new norvel::mail::testing::PeersEnvironment());
  return RUN_ALL_TESTS();
}

// The mobile mail requests and the email tools in frames, against Dovecot,
// the SMTP sink and the fake model.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/mail_env.h"
#include "testing/service_fixture.h"

namespace norvel::server {
namespace {

using mail::testing::peers;
using json = nlohmann::json;

// Spells out the params by hand, password included, under the member names that the requests
// decode.
json accountJSON(const mail::Account& a) {
  return {{"Address", a.Address}, {"Name", a.Name},         {"Username", a.Username}, {"Password", a.Password},
          {"IMAPHost", a.IMAPHost}, {"IMAPPort", a.IMAPPort}, {"SMTPHost", a.SMTPHost}, {"SMTPPort", a.SMTPPort}};
}

class MobileMail : public Service {
 protected:
  // The error message of a reply (empty when it succeeded).
  static std::string refusal(const json& r) {
    // Success gives an empty string, so a test that expects a message also fails when the request
    // unexpectedly succeeds. The code check matches the one that the gate gives to mail failures.
    if (!r.contains("error")) return "";
    EXPECT_EQ(r["error"]["code"], -32602) << r.dump();
    return r["error"].value("message", "");
  }
  json result(const json& r) {
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.value("result", json());
  }
  // Opens a session with the email tools on. Under the default policy the tests see email_list run
  // straight away, while email_send and email_reply ask first.
  std::string startMail(Harness& h, const std::string& policy = "on-write") {
    json p = startParams(policy);
    p["enableEmail"] = true;
    json r = h.Call("session/start", p);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"].value("sessionId", "");
  }
  // Queues two model answers: one that calls the tool, and one that ends the turn after the tool's
  // result. Call it before turn(), since the model needs its answers ready when the turn starts.
  void toolCall(const std::string& name, const json& args) {
    model_.Enqueue(fake::chat::Stream({fake::chat::ToolCallChunk(0, "call_" + name, name, args.dump()),
                                       fake::chat::FinishChunk("tool_calls")}));
    model_.Enqueue(fake::chat::Text({"done"}));
  }
  // Matches on the tool name as well as the kind, because other items of the turn complete too.
  json toolItem(Harness& h, const std::string& name) {
    return h.AwaitNotice("item/completed", [&](const json& p) {
      return p["item"]["kind"] == "toolCall" && p["item"]["toolName"] == name;
    })["params"]["item"];
  }
};

TEST_F(MobileMail, AccountsAreSavedSelectedTestedAndDeleted) {
  Harness h;
  mail::Account a = peers()->NewAccount("Ann");
  mail::Account b = peers()->NewAccount("Bob");
  // With no accounts the list is written as null rather than [], because of the NullIfEmpty option
  // on the field.
  EXPECT_EQ(result(h.Call("mobile/mail/list", json::object())), json({{"accounts", nullptr}, {"selected", ""}}));

  json saved = result(h.Call("mobile/mail/save", accountJSON(a)));
  ASSERT_EQ(saved["accounts"].size(), 1u);
  EXPECT_EQ(saved["accounts"][0]["Password"], "");
  EXPECT_EQ(saved["accounts"][0]["IMAPHost"], "imap.mail.test");
  EXPECT_EQ(saved["selected"], a.Address);
  json both = result(h.Call("mobile/mail/save", accountJSON(b)));
  EXPECT_EQ(both["selected"], a.Address) << "later saves keep the selection";

  // An existing account saved without a password keeps the stored one.
  mail::Account renamed = a;
  renamed.Name = "Ann Renamed";
  renamed.Password.clear();
  json r = h.Call("mobile/mail/save", accountJSON(renamed));
  EXPECT_EQ(result(r)["accounts"][0]["Name"], "Ann Renamed");
  // Searches the whole reply rather than one field, so the password would be found wherever it
  // appeared.
  EXPECT_FALSE(str::Contains(r.dump(), a.Password));
  // The extra spaces check that the address is trimmed before the lookup. The request carries no
  // password: the test uses the saved account.
  json tested = result(h.Call("mobile/mail/test", {{"Address", "  " + a.Address + " "}}));
  EXPECT_EQ(tested, json({{"imap", {{"ok", true}}}, {"smtp", {{"ok", true}}}}));

  // At rest the setting is sealed.
  std::string stored = rows(h.dir + "/norvel.db", "SELECT value FROM plugin_configs WHERE plugin_uuid='mobile-mail'");
  // The row is read straight from the database file, so this sees the stored form and not the
  // value that the store hands back.
  EXPECT_TRUE(str::HasPrefix(stored, "enc:v1:")) << stored;
  EXPECT_FALSE(str::Contains(stored, a.Password));

  // English is set so that the Chinese messages below prove to be fixed texts that don't follow
  // the locale. The address and port errors do come back in English.
  h.Call("config/locale", {{"locale", "en"}});
  EXPECT_EQ(refusal(h.Call("mobile/mail/test", {{"Address", "nobody@mail.test"}})), "邮箱不存在");
  EXPECT_EQ(refusal(h.Call("mobile/mail/select", {{"Address", "nobody@mail.test"}})), "邮箱不存在");
  EXPECT_EQ(refusal(h.Call("mobile/mail/delete", {{"Address", "nobody@mail.test"}})), "邮箱不存在");
  // This address has no saved account, so there is no stored password to fall back on.
  EXPECT_EQ(refusal(h.Call("mobile/mail/save", {{"Address", "new@mail.test"}})), "请输入邮箱授权码");
  EXPECT_EQ(refusal(h.Call("mobile/mail/save", {{"Address", "Bob <bob@mail.test>"}, {"Password", "x"}})),
            "Invalid email address: \"Bob <bob@mail.test>\"");
  // Ports end at 65535, so 70000 is out of range although it decodes as a number.
  EXPECT_EQ(refusal(h.Call("mobile/mail/save", {{"Address", "x@mail.test"}, {"Password", "x"}, {"SMTPPort", 70000}})),
            "Invalid port number");
  EXPECT_FALSE(refusal(h.Call("mobile/mail/save", {{"Address", 5}})).empty()) << "undecodable params";

  EXPECT_EQ(result(h.Call("mobile/mail/select", {{"Address", b.Address}}))["selected"], b.Address);
  // Bob is the selected account here, so deleting him must also clear the selection; Ann stays
  // saved but isn't selected in his place.
  json left = result(h.Call("mobile/mail/delete", {{"Address", b.Address}}));
  EXPECT_EQ(left["selected"], "");
  ASSERT_EQ(left["accounts"].size(), 1u);
  EXPECT_EQ(left["accounts"][0]["Address"], a.Address);
  // The locale is set for the process and not for this harness, so it would carry over into the
  // tests that follow.
  h.Call("config/locale", {{"locale", "zh-CN"}});
}

TEST_F(MobileMail, OnlyInMobileMode) {
  // Passing false starts the service outside mobile mode. The refusal then comes from the wrapper
  // around the handler, before any settings are loaded.
  Harness h(false);
  EXPECT_EQ(refusal(h.Call("mobile/mail/list", json::object())), "mobile runtime required");
}

TEST_F(MobileMail, SessionsKeepTheMailboxSelectedWhenTheyOpened) {
  Harness h;
  mail::Account a = peers()->NewAccount("Ann");
  mail::Account b = peers()->NewAccount("Bob");
  ASSERT_TRUE(peers()->Seed(a, "INBOX", {"From: z@x.test\r\nSubject: For Ann\r\n\r\nhi\r\n"}));
  // Ann is saved first and so becomes the selected account, to which the session started below is
  // bound. Saving Bob doesn't change that.
  result(h.Call("mobile/mail/save", accountJSON(a)));
  result(h.Call("mobile/mail/save", accountJSON(b)));
  std::string id = startMail(h);
  toolCall("email_list", json::object());
  std::string t = turn(h, id, "list my mail");
  json item = toolItem(h, "email_list");
  completed(h, t);
  EXPECT_TRUE(str::Contains(item.value("toolResult", ""), "For Ann")) << item.dump();

  // Once Bob is selected, the open session must refuse rather than switch to his mail without
  // notice.
  result(h.Call("mobile/mail/select", {{"Address", b.Address}}));
  toolCall("email_list", json::object());
  t = turn(h, id, "list again");
  item = toolItem(h, "email_list");
  completed(h, t);
  EXPECT_TRUE(str::Contains(item.dump(), "请先选择用于对话的邮箱")) << item.dump();
}

TEST_F(MobileMail, SendingWaitsForTheUserAndRepliesThread) {
  Harness h;
  mail::Account a = peers()->NewAccount("Ann");
  ASSERT_TRUE(peers()->Seed(a, "INBOX",
                            {"From: Zed <zed@x.test>\r\nSubject: Lunch?\r\nMessage-ID: <lunch@x.test>\r\n"
                             "References: <first@x.test>\r\n\r\nNoon?\r\n"}));
  result(h.Call("mobile/mail/save", accountJSON(a)));
  std::string id = startMail(h);
  // The mail sink is shared by the tests of this process, so the counts below are compared with
  // this starting value and not with zero.
  size_t before = peers()->smtp->Messages().size();

  // Declined: nothing reaches the server.
  toolCall("email_send", {{"to", "zed@x.test"}, {"subject", "No"}, {"body", "never sent"}});
  std::string t = turn(h, id, "send it");
  // The approval comes as a request from the service with an id of its own, and the turn waits
  // until an answer with that id is sent. A notice with the same method but no id wouldn't count.
  json req = h.Await([](const json& f) { return f.value("method", "") == "approval/request" && f.contains("id"); });
  EXPECT_EQ(req["params"]["kind"], "tool");
  EXPECT_TRUE(str::Contains(req["params"].value("detail", ""), "never sent"));
  // The user is shown the message text, but the account's password must not travel with the
  // approval.
  EXPECT_FALSE(str::Contains(req.dump(), a.Password));
  h.Send(json({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"approved", false}}}}).dump() + "\n");
  json declined = toolItem(h, "email_send");
  completed(h, t);
  EXPECT_EQ(declined["approvalOutcome"], "declined");
  EXPECT_EQ(peers()->smtp->Messages().size(), before);

  // A reply, approved: threaded under the original.
  toolCall("email_reply", {{"uid", 1}, {"body", "Yes, noon."}});
  t = turn(h, id, "reply yes");
  req = h.Await([](const json& f) { return f.value("method", "") == "approval/request" && f.contains("id"); });
  h.Send(json({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"approved", true}, {"scope", "once"}}}}).dump() + "\n");
  json replied = toolItem(h, "email_reply");
  completed(h, t);
  EXPECT_TRUE(str::Contains(replied.value("toolResult", ""), "Re: Lunch?")) << replied.dump();
  auto all = peers()->smtp->Messages();
  // Just one more message than at the start: the approved reply arrived, and the declined one left
  // nothing behind.
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_TRUE(str::Contains(all.back(), "\r\nIn-Reply-To: <lunch@x.test>\r\n"));
  EXPECT_TRUE(str::Contains(all.back(), "\r\nReferences: <first@x.test> <lunch@x.test>\r\n"));
  EXPECT_TRUE(str::Contains(all.back(), "\r\nSubject: Re: Lunch?\r\n"));
}

}  // namespace
}  // namespace norvel::server

// The mail peers are registered as a global environment, so they start once before the tests and
// stop after them. GoogleTest takes ownership of the pointer.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new norvel::mail::testing::PeersEnvironment());
  return RUN_ALL_TESTS();
}

// Channel connections and bindings through frames, against a server with
// its plugin host.
#include <gtest/gtest.h>

#include <regex>

#include "appdb/store.h"
#include "plugins/gateway.h"
#include "plugins/manifest.h"
#include "testing/service_fixture.h"

namespace norvel::server {
namespace {

class Connections : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  void SetUp() override { h = std::make_unique<Harness>(false, "", true); }

  std::string pluginUUID(const std::string& name) {
    json r = h->Call("plugin/list", json::object());
    for (const auto& p : r["result"]["plugins"]) {
      if (p["name"] == name) return p["uuid"];
    }
    ADD_FAILURE() << "no plugin " << name << ": " << r.dump().substr(0, 300);
    return "";
  }
  json create(const std::string& plugin, const std::string& name) {
    return h->Call("channel/connectionCreate", {{"pluginUuid", plugin}, {"name", name}});
  }
  // A message from a conversation of the connection: its binding.
  void message(const std::string& plugin, const std::string& conn, const std::string& key) {
    plugins::Inbound in;
    in.ChannelID = "telegram";
    in.ConnectionID = conn;
    in.ExternalKey = key;
    in.DisplayName = "Bob";
    in.Text = "hi";
    EXPECT_TRUE(h->srv().gateway()->Submit(Context::Background(), plugin, in, nullptr).Is(plugins::ErrNotAuthorized()));
  }
  std::string rows(const std::string& sql) { return sqliteRows(h->dir + "/norvel.db", sql); }

  std::unique_ptr<Harness> h;
};

TEST_F(Connections, ConnectionsAndBindingsThroughFrames) {
  std::string wechat = pluginUUID("微信"), telegram = pluginUUID("Telegram"), email = pluginUUID("邮件");

  // Default names and ids.
  json first = create(wechat, "");
  ASSERT_TRUE(first.contains("result")) << first.dump();
  EXPECT_EQ(first["result"]["name"], "微信 1");
  EXPECT_TRUE(std::regex_match(first["result"]["uuid"].get<std::string>(), std::regex("k[0-9a-f]{12}")));
  EXPECT_EQ(first["result"]["missingConfig"], json({"bot_token", "ilink_bot_id"}));
  EXPECT_EQ(create(wechat, "")["result"]["name"], "微信 2");
  json named = create(telegram, "  Work bot  ");
  std::string conn = named["result"]["uuid"];
  EXPECT_EQ(named["result"]["name"], "Work bot");
  EXPECT_EQ(named["result"]["missingConfig"], json({"bot_token"}));

  message(telegram, conn, "100");
  message(telegram, conn, "200");
  auto stored = h->srv().appDB()->GetChannelBinding(Context::Background(), telegram, "telegram", conn, "200").value();
  stored->ApprovalPolicy = "Bypass";
  ASSERT_FALSE(h->srv().appDB()->SaveChannelBinding(Context::Background(), *stored));

  struct Case {
    const char* name;
    std::string method;
    json params;
    int code;          // 0: success
    std::string want;  // the error message, or a member of the result
  };
  json key = {{"pluginUuid", telegram}, {"channelId", "telegram"}, {"connectionId", conn}, {"externalKey", "100"}};
  auto with = [&](json extra) {
    json p = key;
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  };
  const Case cases[] = {
      {"not a channel plugin", "channel/connectionCreate", {{"pluginUuid", email}, {"name", ""}}, -32602,
       "「邮件」不是渠道插件，没有连接"},
      {"unknown plugin", "channel/connectionCreate", {{"pluginUuid", "nope"}}, -32602, "插件不存在：nope"},
      {"params not an object", "channel/connectionCreate", "x", -32602, "invalid params"},
      {"rename to blanks", "channel/connectionRename", {{"uuid", conn}, {"name", "  "}}, -32602, "连接名不能为空"},
      {"rename unknown", "channel/connectionRename", {{"uuid", "k000"}, {"name", "x"}}, -32602, "连接不存在：k000"},
      {"rename trims", "channel/connectionRename", {{"uuid", conn}, {"name", " Sales "}}, 0, ""},
      {"authorize auto", "channel/authorize", with({{"providerId", 1}, {"model", "m"}, {"approvalPolicy", "auto"}}),
       -32602, "unsupported channel approval policy: auto"},
      {"authorize without provider", "channel/authorize", with({{"providerId", 0}, {"model", "m"}}), -32602,
       "放行前要先给这个会话选模型"},
      {"authorize blank model", "channel/authorize", with({{"providerId", 1}, {"model", "  "}}), -32602,
       "放行前要先给这个会话选模型"},
      {"authorize unknown key", "channel/authorize",
       {{"pluginUuid", telegram}, {"channelId", "telegram"}, {"connectionId", conn}, {"externalKey", "999"},
        {"providerId", 1}, {"model", "m"}},
       -32602, "通道里没有这个会话：999"},
      {"authorize without policy", "channel/authorize",
       with({{"providerId", 1}, {"model", " m "}, {"allowedTools", json::array({"read_file"})}}), 0, ""},
      {"revoke unknown", "channel/revoke", with({{"externalKey", "998"}}), -32602, "通道里没有这个会话：998"},
      {"delete unknown", "channel/connectionDelete", {{"uuid", "k1"}}, -32602, "连接不存在：k1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = h->Call(c.method, c.params);
    if (c.code == 0) {
      EXPECT_EQ(r["result"], json::object()) << r.dump();
    } else {
      EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
      EXPECT_EQ(r["error"]["message"], c.want);
    }
  }

  // The listing: connection names, policy "never" unless exactly "bypass",
  // tools always an array (and never stored from the request).
  json list = h->Call("channel/bindings", json::object())["result"]["bindings"];
  ASSERT_EQ(list.size(), 2u) << list.dump();
  for (const json& b : list) {
    EXPECT_EQ(b["connectionName"], "Sales");
    EXPECT_EQ(b["approvalPolicy"], "never");
    EXPECT_EQ(b["allowedTools"], json::array());
    EXPECT_TRUE(std::regex_match(b["lastMessage"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
    if (b["externalKey"] == "100") {
      EXPECT_EQ(b["allowed"], true);
      EXPECT_EQ(b["providerId"], 1);
      EXPECT_EQ(b["model"], "m");
    } else {
      EXPECT_EQ(b["allowed"], false);
      EXPECT_FALSE(b.contains("model"));
    }
  }
  ASSERT_TRUE(h->Call("channel/revoke", key).contains("result"));
  EXPECT_EQ(rows("SELECT allowed, provider_id, model_name FROM channel_bindings WHERE external_key = '100'"), "0|1|m");

  // Status with nothing running.
  EXPECT_EQ(h->Call("channel/status", "ignored")["result"], json({{"channels", json::array()}}));

  // Deleting a connection takes its values and bindings; its next message
  // starts over, not allowed.
  ASSERT_TRUE(h->Call("plugin/setConfig", {{"uuid", telegram}, {"connectionId", conn}, {"key", "bot_token"},
                                           {"value", "123:abc"}})
                  .contains("result"));
  ASSERT_TRUE(h->Call("channel/connectionDelete", {{"uuid", conn}}).contains("result"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM plugin_configs WHERE connection_id = '" + conn + "'"), "0");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM channel_bindings"), "0");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM channel_connections WHERE uuid = '" + conn + "'"), "0");
  message(telegram, conn, "100");
  EXPECT_EQ(rows("SELECT allowed FROM channel_bindings"), "0");
}

}  // namespace
}  // namespace norvel::server

#include "model/records.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace norvel::model {
namespace {

TEST(Endpoint, ValidLocalModelEndpoint) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", true},
      {"https://8.8.8.8", true},
      {"HTTPS://example.com", true},
      {"http://localhost:11434/v1", true},
      {"http://LocalHost", true},
      {"http://127.0.0.1:1234", true},
      {"http://[::1]:8080/v1", true},
      {"http://10.0.0.5", true},
      {"http://172.31.255.1:80/x", true},
      {"http://192.168.1.20/v1/models", true},
      {"http://[::ffff:192.168.0.1]/", true},
      {"http://[fd00::1]/", true},
      {"http://172.32.0.1", false},
      {"http://8.8.8.8", false},
      {"http://example.com", false},
      {"http://[::ffff:8.8.8.8]/", false},
      {"http://[2001:db8::1]/", false},
      {"http://192.168.01.1/", false},
      {"https://user:pw@example.com", false},
      {"http://user@localhost", false},
      {"https://example.com/?a=1", false},
      {"https://example.com/?", false},
      {"https://example.com/#frag", false},
      {"https://example.com/#", true},
      {"https://:8080", false},
      {"http://:8080/", false},
      {"ftp://localhost", false},
      {"localhost:8080", false},
      {"192.168.1.1:8080", false},
      {"", false},
      {"https://exa mple.com", false},
      {"https://example.com:abc", false},
      {"http://[fe80::1%25en0]/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidLocalModelEndpoint(c.url), c.want) << c.url;
  }
}

TEST(Enums, LocalProviderTypes) {
  EXPECT_TRUE(IsLocalProviderType("ollama"));
  EXPECT_TRUE(IsLocalProviderType("lm-studio"));
  EXPECT_TRUE(IsLocalProviderType("local"));
  EXPECT_FALSE(IsLocalProviderType("Ollama"));
  EXPECT_FALSE(IsLocalProviderType("openai"));
}

TEST(DateTime, FormatAndParse) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  auto t = *timeutil::ParseRFC3339("2024-03-05T01:02:03.120000000Z");
  EXPECT_EQ(FormatDateTime(Time(t)), "2024-03-05 09:02:03.12+08:00");
  auto whole = *timeutil::ParseRFC3339("2024-03-05T01:02:03Z");
  EXPECT_EQ(FormatDateTime(Time(whole)), "2024-03-05 09:02:03+08:00");
  auto nanos = *timeutil::ParseRFC3339("2024-03-05T01:02:03.000000001Z");
  EXPECT_EQ(FormatDateTime(Time(nanos)), "2024-03-05 09:02:03.000000001+08:00");
  EXPECT_EQ(FormatDateTime(Time()), "");

  struct Case {
    const char* text;
    const char* wantUTC;  // RFC 3339 in UTC, or null when unreadable
  };
  const Case cases[] = {
      {"2024-03-05 09:02:03.12+08:00", "2024-03-05T01:02:03.12Z"},
      {"2024-03-05T09:02:03.12+08:00", "2024-03-05T01:02:03.12Z"},
      {"2024-03-05 09:02:03-05:30", "2024-03-05T14:32:03Z"},
      {"2024-03-05 09:02:03.5", "2024-03-05T09:02:03.5Z"},
      {"2024-03-05 09:02:03", "2024-03-05T09:02:03Z"},
      {"2024-03-05 09:02", "2024-03-05T09:02:00Z"},
      {"2024-03-05", "2024-03-05T00:00:00Z"},
      {"2024-03-05T09:02:03Z", "2024-03-05T09:02:03Z"},
      {"2024-02-30", nullptr},
      {"2024-03-05 9:02", nullptr},
      {"yesterday", nullptr},
      {"2024-03-05 09:02:03+0800", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ParseDateTime(c.text);
    if (!c.wantUTC) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(timeutil::FormatRFC3339Nano(got->get(), true), c.wantUTC) << c.text;
  }
  // Round trip keeps the instant to the nanosecond.
  Time now = Time::Now();
  EXPECT_EQ(*ParseDateTime(FormatDateTime(now)), now);
}

TEST(JSONColumn, EmptyIsNull) {
  struct Holder {
    JSON doc;
    NORVEL_JSON_FIELDS(json::Field("doc", &Holder::doc));
  };
  EXPECT_EQ(json::Marshal(Holder{}).value(), "{\"doc\":null}");
  Holder h{JSON("{\"a\": [1, 2]}")};
  EXPECT_EQ(json::Marshal(h).value(), "{\"doc\":{\"a\":[1,2]}}");
  Holder back;
  ASSERT_FALSE(json::Unmarshal("{\"doc\":null}", back));
  EXPECT_TRUE(back.doc.empty());
  ASSERT_FALSE(json::Unmarshal("{\"doc\":[\"x\"]}", back));
  EXPECT_EQ(back.doc.data, "[\"x\"]");
}

TEST(Records, JSONFormOmitsWhatIsNeverShown) {
  Provider p;
  p.Revision = 7;
  p.ID = 3;
  p.Name = "n";
  std::string out = json::Marshal(p).value();
  EXPECT_EQ(out.find("revision"), std::string::npos);
  EXPECT_EQ(out.find("api_key"), std::string::npos);
  EXPECT_EQ(out.find("\"models\""), std::string::npos);
  EXPECT_NE(out.find("\"model_metadata\":null"), std::string::npos);

  PluginConfig pc;
  pc.Value = "hunter2";
  EXPECT_EQ(json::Marshal(pc).value().find("hunter2"), std::string::npos);
  File f;
  f.StoragePath = "/x/y";
  EXPECT_EQ(json::Marshal(f).value().find("/x/y"), std::string::npos);

  Thread t;
  std::string ts = json::Marshal(t).value();
  EXPECT_EQ(ts.find("archived_at"), std::string::npos);
  t.ArchivedAt = Time::Now();
  EXPECT_NE(json::Marshal(t).value().find("archived_at"), std::string::npos);

  MemoryItem m;
  EXPECT_NE(json::Marshal(m).value().find("\"expires_at\":null"), std::string::npos);
  EXPECT_NE(json::Marshal(m).value().find("\"created_at\":\"0001-01-01T00:00:00Z\""),
            std::string::npos);
}

TEST(Records, MCPServerDecoders) {
  MCPServer s;
  EXPECT_TRUE(s.GetArgs().empty());
  EXPECT_TRUE(s.GetEnv().empty());
  s.Args = JSON("[\"-y\",\"pkg\"]");
  s.Env = JSON("{\"A\":\"1\",\"B\":\"2\"}");
  s.Headers = JSON("not json");
  EXPECT_EQ(s.GetArgs(), (std::vector<std::string>{"-y", "pkg"}));
  EXPECT_EQ(s.GetEnv().at("B"), "2");
  EXPECT_TRUE(s.GetHeaders().empty());
  s.Args = JSON("{\"a\":1}");
  EXPECT_TRUE(s.GetArgs().empty());
}

TEST(Records, UpdateProviderReqPresence) {
  UpdateProviderReq r;
  ASSERT_FALSE(json::Unmarshal("{\"enabled\":false,\"models\":null,\"api_key\":\"\"}", r));
  ASSERT_TRUE(r.Enabled.has_value());
  EXPECT_FALSE(*r.Enabled);
  EXPECT_FALSE(r.Models.has_value());
  ASSERT_TRUE(r.APIKey.has_value());
  EXPECT_EQ(json::Marshal(r).value(), "{\"api_key\":\"\",\"enabled\":false}");
  EXPECT_EQ(Tool{}.TimeoutSeconds(), 30);
}

}  // namespace
}  // namespace norvel::model

/*
 * Runs the provider service against a test database and checks both what it answers and what it
 * leaves in the rows. The fixture builds the service on first use from whatever lister a test has
 * set; its helpers create providers through the service but read rows straight from the database.
 * The tests go through creation, updates, local addresses, resolving with its kept results,
 * listing and deletion. Catalog fetches run against a fake HTTP model server, or against a lister
 * lambda where a test must act in the middle of a fetch.
 */
#include "providers/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "appdb/testing.h"
#include "base/invalid.h"
#include "providers/settings.h"
#include "testing/fake_model.h"

namespace norvel::providers {
namespace {

using protocol::ProviderCreateParams;
using protocol::ProviderUpdateParams;

// The service is built lazily, once per test. Inside the class the plain name Store means the
// base's database accessor, so the service type is written providers::Store.
class ProviderStoreTest : public appdb::testing::StoreTest {
 protected:
  providers::Store& Providers() {
    // Copies lister_ at the first call, so a test that wants its own lister has to assign it
    // before touching Providers() or MustCreate.
    if (!store_) store_ = std::make_unique<providers::Store>(&DB(), lister_);
    return *store_;
  }
  appdb::ApplicationStore& DB() { return Store(); }

  // ASSERT_ macros need a void function, so a failure is recorded with EXPECT_ and the test goes
  // on with an empty view.
  protocol::ProviderView MustCreate(ProviderCreateParams p) {
    auto v = Providers().Create(ctx_, p);
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : protocol::ProviderView{};
  }
  // Reads past the service, for the fields a view leaves out, such as the key itself and the
  // revision.
  model::Provider Row(int64_t id) { return DB().GetProvider(ctx_, id).value(); }

  ModelLister lister_;
  std::unique_ptr<providers::Store> store_;
};

ProviderCreateParams named(std::string name) {
  ProviderCreateParams p;
  p.Name = std::move(name);
  return p;
}

TEST_F(ProviderStoreTest, CreateDefaults) {
  auto v = MustCreate(named("  Mine  "));
  EXPECT_EQ(v.Name, "Mine");
  EXPECT_EQ(v.Type, "openai-compatible");
  EXPECT_EQ(v.APIProtocol, "chat-completions");
  EXPECT_EQ(v.RoutingMode, "auto");
  EXPECT_TRUE(v.Enabled);
  EXPECT_TRUE(v.Models.empty());
  EXPECT_FALSE(v.APIKeySet);
  model::Provider row = Row(v.ID);
  EXPECT_EQ(row.Models.str(), "[]");
  EXPECT_EQ(row.RoutingMode, "auto");
  EXPECT_EQ(row.Revision, 1);

  auto p = named("r");
  p.APIProtocol = "responses";
  EXPECT_EQ(MustCreate(p).RoutingMode, "manual");
  EXPECT_EQ(Row(MustCreate(p).ID).APIProtocol, "responses");

  p = named("u");
  p.BaseURL = "  https://api.example.com/v1///  ";
  p.APIKey = " sk-1 ";
  p.Enabled = false;
  // The two spellings differ only in case and count as one model: the first spelling stays, the
  // marks of both are joined, and the blank entry is dropped.
  p.Models = {"a#vision", "A@100", " "};
  v = MustCreate(p);
  EXPECT_EQ(v.BaseURL, "https://api.example.com/v1");
  EXPECT_FALSE(v.Enabled);
  EXPECT_TRUE(v.APIKeySet);
  EXPECT_EQ(v.Models, std::vector<std::string>{"a#vision@100"});
  EXPECT_EQ(Row(v.ID).APIKey, "sk-1");
  EXPECT_FALSE(Row(v.ID).Enabled);
}

// The cases start from a valid request and spoil it; the empty list at the end shows that the
// refusals came before the write.
TEST_F(ProviderStoreTest, CreateRefusalsWriteNothing) {
  struct Case {
    ProviderCreateParams p;
    std::string err;
  };
  auto with = [](auto set) {
    ProviderCreateParams p = named("n");
    set(p);
    return p;
  };
  const Case cases[] = {
      {with([](auto& p) { p.RoutingMode = "smart"; }), "invalid routing mode"},
      {with([](auto& p) { p.APIProtocol = "grpc"; }), "unsupported model API protocol: grpc"},
      {with([](auto& p) { p.Name = "  "; }), "名字不能为空"},
      {with([](auto& p) {
         p.ModelOverrides = {{"m", "x"}};
       }),
       "invalid model protocol override: m"},
      {with([](auto& p) {
         p.Type = "ollama";
         p.BaseURL = "http://8.8.8.8:11434/v1";
       }),
       "本地模型服务需要 HTTPS 地址，或使用 localhost、私有 IP 的 HTTP 地址"},
      // The first check in order wins.
      {with([](auto& p) {
         p.RoutingMode = "x";
         p.Name = "";
       }),
       "invalid routing mode"},
  };
  for (const Case& c : cases) {
    auto r = Providers().Create(ctx_, c.p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_TRUE(IsInvalid(r.error())) << c.err;
  }
  EXPECT_EQ(Providers().List(ctx_).value().size(), 0u);
}

TEST_F(ProviderStoreTest, LocalServices) {
  auto p = named("o");
  p.Type = "ollama";
  p.BaseURL = "http://192.168.1.5:11434/v1";
  EXPECT_EQ(MustCreate(p).BaseURL, "http://192.168.1.5:11434/v1");

  p.BaseURL = "";
  auto o = MustCreate(p);
  EXPECT_TRUE(o.APIKeyOptional);
  EXPECT_EQ(o.DefaultBaseURL, "http://127.0.0.1:11434/v1");
  protocol::ModelConfig cfg;
  cfg.ProviderID = o.ID;
  cfg.Model = "llama3";
  auto key = Providers().Resolve(ctx_, cfg);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  // Success with an empty key, since a local service may have none.
  EXPECT_EQ(*key, "");
  EXPECT_EQ(cfg.BaseURL, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(cfg.ServiceProfile, "ollama");
  EXPECT_EQ(cfg.APIProtocol, "chat-completions");
  EXPECT_EQ(cfg.ProtocolSource, "service:ollama");

  // The type "local" is checked as a local service but has no preset. The empty address therefore
  // reaches the local-address test in resolveProvider, which comes before the test for a missing
  // endpoint, and that decides the message.
  p.Type = "local";
  auto l = MustCreate(p);
  EXPECT_EQ(l.DefaultBaseURL, "");
  cfg = {};
  cfg.ProviderID = l.ID;
  auto r = Providers().Resolve(ctx_, cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "本地模型服务需要 HTTPS 地址，或使用 localhost、私有 IP 的 HTTP 地址");

  p.Type = "lm-studio";
  cfg = {};
  cfg.ProviderID = MustCreate(p).ID;
  EXPECT_EQ(Providers().Resolve(ctx_, cfg).value(), "");
  EXPECT_EQ(cfg.BaseURL, "http://127.0.0.1:1234/v1");
}

TEST_F(ProviderStoreTest, ChangingALocalServiceNeedsTheKeyCleared) {
  auto p = named("o");
  p.Type = "ollama";
  p.BaseURL = "http://127.0.0.1:11434/v1";
  p.APIKey = "secret";
  int64_t id = MustCreate(p).ID;

  ProviderUpdateParams u;
  u.ID = id;
  u.BaseURL = "http://192.168.1.9:11434/v1";
  auto r = Providers().Update(ctx_, u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "更换本地模型服务或地址前，请清除旧 Key 或一并填写新 Key");
  EXPECT_TRUE(IsInvalid(r.error()));
  EXPECT_EQ(Row(id).BaseURL, "http://127.0.0.1:11434/v1");
  // The refused update left the row alone: had it been written, the revision would be 2.
  EXPECT_EQ(Row(id).Revision, 1);

  // Switching away from a local type counts as well.
  ProviderUpdateParams t;
  t.ID = id;
  t.Type = "openai-compatible";
  EXPECT_FALSE(Providers().Update(ctx_, t).ok());

  // The same address again is no change.
  u.BaseURL = "http://127.0.0.1:11434/v1/";
  // The trailing slash is trimmed before the comparison, so no key is asked for.
  EXPECT_TRUE(Providers().Update(ctx_, u).ok());

  u.BaseURL = "http://192.168.1.9:11434/v1";
  // A key field that is present but empty is an answer: the user clears the key, and the move goes
  // through.
  u.APIKey = "";
  auto cleared = Providers().Update(ctx_, u);
  ASSERT_TRUE(cleared.ok()) << cleared.error().Message();
  EXPECT_FALSE(cleared->APIKeySet);
  EXPECT_EQ(Row(id).BaseURL, "http://192.168.1.9:11434/v1");

  u.BaseURL = "http://10.0.0.2:11434/v1";
  u.APIKey = "new";
  EXPECT_TRUE(Providers().Update(ctx_, u).ok());
  EXPECT_EQ(Row(id).APIKey, "new");

  // The stored key is "new" and none is sent, so the key rule would refuse this too. The address
  // is tested first, and its message is the one expected.
  u.APIKey.reset();
  u.BaseURL = "http://8.8.8.8/v1";
  auto pub = Providers().Update(ctx_, u);
  ASSERT_FALSE(pub.ok());
  EXPECT_EQ(pub.error().Message(),
            "本地模型服务需要 HTTPS 地址，或使用 localhost、私有 IP 的 HTTP 地址");
}

TEST_F(ProviderStoreTest, UpdateAppliesOnlyPresentFields) {
  auto p = named("n");
  p.BaseURL = "https://api.example.com/v1";
  p.APIKey = "k";
  p.Models = {"a", "b"};
  int64_t id = MustCreate(p).ID;

  ProviderUpdateParams u;
  u.ID = id;
  // Present but empty. It normalizes to chat-completions, and because no routing mode comes with
  // it the row turns manual.
  u.APIProtocol = "";
  auto v = Providers().Update(ctx_, u);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->RoutingMode, "manual");
  EXPECT_EQ(v->APIProtocol, "chat-completions");
  EXPECT_EQ(v->Name, "n");
  EXPECT_EQ(v->Models, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(v->APIKeySet);
  EXPECT_EQ(Row(id).Revision, 2);

  u = {};
  u.ID = id;
  // An empty vector is a value and clears the list, unlike an absent field, which left the models
  // alone in the update above.
  u.Models = std::vector<std::string>{};
  u.Name = " m ";
  u.CapabilityOverrides = CapabilityMap{{"a", {}}};
  u.ModelOverrides = OverrideMap{{"a", "responses"}};
  v = Providers().Update(ctx_, u);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->Name, "m");
  EXPECT_TRUE(v->Models.empty());
  EXPECT_EQ(v->ModelOverrides, (OverrideMap{{"a", "responses"}}));
  EXPECT_EQ(Row(id).Models.str(), "[]");

  struct Case {
    ProviderUpdateParams u;
    std::string err;
  };
  auto with = [&](auto set) {
    ProviderUpdateParams x;
    x.ID = id;
    set(x);
    return x;
  };
  const Case cases[] = {
      {with([](auto& x) { x.Name = ""; }), "名字不能为空"},
      {with([](auto& x) { x.RoutingMode = "Auto"; }), "invalid routing mode"},
      {with([](auto& x) { x.APIProtocol = "Responses"; }),
       "unsupported model API protocol: Responses"},
      {with([](auto& x) {
         model::ModelCapabilities c;
         c.Tools = "maybe";
         x.CapabilityOverrides = CapabilityMap{{"a", c}};
         x.Name = "";
       }),
       "capabilities must be supported, unsupported or unknown"},
      {with([](auto& x) {
         // The overrides are looked at before the routing mode, so the bad mode stays unreported.
         x.ModelOverrides = OverrideMap{{"a", "bad"}};
         x.RoutingMode = "bad";
       }),
       "invalid model protocol override: a"},
  };
  // Compared after the loop, to show that none of the refused updates reached the row.
  int64_t revision = Row(id).Revision;
  for (const Case& c : cases) {
    auto r = Providers().Update(ctx_, c.u);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_TRUE(IsInvalid(r.error()));
  }
  EXPECT_EQ(Row(id).Revision, revision);
  EXPECT_EQ(Row(id).Name, "m");
}

TEST_F(ProviderStoreTest, ResolveFillsTheConfiguration) {
  auto p = named("Cloud");
  p.Type = "openai";
  p.Models = {"gpt-6.2-sol"};
  p.APIKey = "sk";
  int64_t id = MustCreate(p).ID;
  Settings s = CurrentSettings();

  struct Case {
    int64_t window;
    int64_t capsWindow;
    std::optional<int64_t> configured;
    int64_t wantWindow;
    int64_t wantConfigured;
  };
  // The built-in route supplies 922000. Case one repeats its capabilities, so the configured
  // window becomes 0 and the route's is used. In case two 64000 differs from 0 and stays. Case
  // three has nothing to keep. In case four the given 32000 skips the comparison and stands.
  const Case cases[] = {
      {64000, 64000, std::nullopt, 922000, 0},  // only repeated the capabilities
      {64000, 0, std::nullopt, 64000, 64000},
      {0, 0, std::nullopt, 922000, 0},
      {64000, 64000, 32000, 32000, 32000},
  };
  for (const Case& c : cases) {
    protocol::ModelConfig cfg;
    cfg.ProviderID = id;
    cfg.Model = "gpt-6.2-sol";
    cfg.ContextWindow = c.window;
    cfg.Capabilities.ContextWindow = c.capsWindow;
    cfg.ConfiguredContextWindow = c.configured;
    auto key = Providers().Resolve(ctx_, cfg);
    ASSERT_TRUE(key.ok()) << key.error().Message();
    EXPECT_EQ(*key, "sk");
    EXPECT_EQ(cfg.ContextWindow, c.wantWindow);
    // The worked-out value is written back, so a configuration that is resolved again keeps its
    // own window instead of being compared with the route's capabilities.
    EXPECT_EQ(cfg.ConfiguredContextWindow, c.wantConfigured);
    EXPECT_EQ(cfg.BaseURL, "https://" + s.openAIHost + "/v1");
    EXPECT_EQ(cfg.APIProtocol, "responses");
    EXPECT_EQ(cfg.ProtocolSource, "builtin:2026-11-18:openai");
    EXPECT_EQ(cfg.Capabilities.Vision, "supported");
  }

  // The user's window override wins over a configured window.
  ProviderUpdateParams u;
  u.ID = id;
  model::ModelCapabilities caps;
  caps.ContextWindow = 50000;
  u.CapabilityOverrides = CapabilityMap{{"gpt-6.2-sol", caps}};
  ASSERT_TRUE(Providers().Update(ctx_, u).ok());
  protocol::ModelConfig cfg;
  cfg.ProviderID = id;
  cfg.Model = "gpt-6.2-sol";
  // Without the override this would come out as 32000, like the last case above. The evidence for
  // the window now names the user as its source, so 50000 replaces it.
  cfg.ConfiguredContextWindow = 32000;
  ASSERT_TRUE(Providers().Resolve(ctx_, cfg).ok());
  EXPECT_EQ(cfg.ContextWindow, 50000);
}

// What Resolve made of a row is used again only while the row, the
// configuration asked for and the settings are the ones it was made from.
TEST_F(ProviderStoreTest, ResolveFollowsChanges) {
  auto p = named("Cloud");
  p.Type = "openai";
  p.Models = {"gpt-6.2-sol", "gpt-4o"};
  p.APIKey = "sk";
  int64_t id = MustCreate(p).ID;
  const Settings saved = CurrentSettings();
  // A fresh configuration for each call, because Resolve overwrites the one it gets, and a filled
  // one would not equal the request that was kept.
  auto resolve = [&](std::string model) {
    protocol::ModelConfig cfg;
    cfg.ProviderID = id;
    cfg.Model = std::move(model);
    auto key = Providers().Resolve(ctx_, cfg);
    EXPECT_TRUE(key.ok()) << key.error().Message();
    return std::make_pair(key.ok() ? *key : "", cfg);
  };
  auto [key, cfg] = resolve("gpt-6.2-sol");
  EXPECT_EQ(resolve("gpt-6.2-sol"), std::make_pair(key, cfg));
  EXPECT_EQ(cfg.BaseURL, "https://" + saved.openAIHost + "/v1");
  EXPECT_EQ(cfg.APIProtocol, "responses");

  EXPECT_EQ(resolve("gpt-4o").second.ProtocolSource, "service:openai");  // another model asked
  // A provider keeps one result, so gpt-4o had displaced this one; made anew, it has to equal the
  // first.
  EXPECT_EQ(resolve("gpt-6.2-sol").second, cfg);

  ProviderUpdateParams u;
  u.ID = id;
  u.BaseURL = "https://elsewhere.example.test/v1";
  u.APIKey = "sk-new";
  ASSERT_TRUE(Providers().Update(ctx_, u).ok());
  auto moved = resolve("gpt-6.2-sol");
  EXPECT_EQ(moved.first, "sk-new");
  EXPECT_EQ(moved.second.BaseURL, "https://elsewhere.example.test/v1");

  u = {};
  u.ID = id;
  // Clears the address so that the endpoint comes from the settings; with an address on the row a
  // new host would not show.
  u.BaseURL = "";
  ASSERT_TRUE(Providers().Update(ctx_, u).ok());
  Settings other = saved;
  other.openAIHost = "openai.example.test";
  SetSettings(other);
  auto hosted = resolve("gpt-6.2-sol");
  // The settings are shared by the whole process, so they are put back at once for the tests that
  // follow.
  SetSettings(saved);
  EXPECT_EQ(hosted.second.BaseURL, "https://openai.example.test/v1");
  // Putting them back counts as another change, so the result made for the other host is not used.
  EXPECT_EQ(resolve("gpt-6.2-sol").second.BaseURL, cfg.BaseURL);

  u = {};
  u.ID = id;
  u.Enabled = false;
  ASSERT_TRUE(Providers().Update(ctx_, u).ok());
  protocol::ModelConfig off;
  off.ProviderID = id;
  off.Model = "gpt-6.2-sol";
  EXPECT_EQ(Providers().Resolve(ctx_, off).error().Message(), "模型服务「Cloud」已停用");
}

// Sessions resolve at once while the row changes under them: every answer
// is one row's key with that same row's endpoint.
TEST_F(ProviderStoreTest, ConcurrentResolvesPairKeyAndEndpoint) {
  const std::string urls[] = {"https://a.example.test/v1", "https://b.example.test/v1"};
  const std::string keys[] = {"sk-a", "sk-b"};
  auto p = named("Cloud");
  p.BaseURL = urls[0];
  p.APIKey = keys[0];
  // Creating the provider also builds the service, on this thread. The resolvers then only read
  // store_; had they made the first call, they would race to build it.
  int64_t id = MustCreate(p).ID;
  std::atomic<bool> stop{false};
  std::atomic<int> resolved{0}, failed{0}, mismatched{0};
  auto resolver = [&] {
    while (!stop.load()) {
      protocol::ModelConfig cfg;
      cfg.ProviderID = id;
      cfg.Model = "m";
      auto key = Providers().Resolve(ctx_, cfg);
      if (!key.ok()) {
        failed++;
        continue;
      }
      resolved++;
      bool paired = (cfg.BaseURL == urls[0] && *key == keys[0]) ||
                    (cfg.BaseURL == urls[1] && *key == keys[1]);
      if (!paired) mismatched++;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) threads.emplace_back(resolver);
  for (int round = 1; round <= 40; round++) {
    ProviderUpdateParams u;
    u.ID = id;
    // Address and key change in one update, so no stored row mixes the two pairs. Odd rounds write
    // the b pair and even ones the a pair, so every update changes the row.
    u.BaseURL = urls[round % 2];
    u.APIKey = keys[round % 2];
    EXPECT_TRUE(Providers().Update(ctx_, u).ok());
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  // Without this the test would pass even if no thread had resolved anything.
  EXPECT_GT(resolved.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(mismatched.load(), 0);
}

TEST_F(ProviderStoreTest, ResolveFailures) {
  protocol::ModelConfig cfg;
  cfg.ProviderID = 99;
  auto r = Providers().Resolve(ctx_, cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "模型服务不存在（id=99）：sql: no rows in result set");
  // The error is wrapped for its text, but the database's not-found cause can still be found
  // inside it.
  EXPECT_TRUE(r.error().Is(appdb::ErrNotFound()));

  auto p = named("Off");
  p.BaseURL = "https://api.example.com/v1";
  p.APIKey = "k";
  p.Enabled = false;
  cfg.ProviderID = MustCreate(p).ID;
  EXPECT_EQ(Providers().Resolve(ctx_, cfg).error().Message(), "模型服务「Off」已停用");

  p = named("NoKey");
  p.BaseURL = "https://api.example.com/v1";
  cfg = {};
  cfg.ProviderID = MustCreate(p).ID;
  EXPECT_EQ(Providers().Resolve(ctx_, cfg).error().Message(), "模型服务「NoKey」没有配置 Key");
  EXPECT_EQ(cfg.BaseURL, "https://api.example.com/v1");  // filled before the key check

  // The default type has no preset address, so nothing fills the gap, and the endpoint test comes
  // before the key test.
  p = named("NoURL");
  p.APIKey = "k";
  cfg = {};
  cfg.ProviderID = MustCreate(p).ID;
  EXPECT_EQ(Providers().Resolve(ctx_, cfg).error().Message(), "模型服务「NoURL」没有填端点");

  // A key never travels in the clear to a remote host.
  p = named("Plain");
  p.BaseURL = "http://api.example.com/v1";
  p.APIKey = "k";
  cfg = {};
  cfg.ProviderID = MustCreate(p).ID;
  EXPECT_EQ(Providers().Resolve(ctx_, cfg).error().Message(),
            "模型服务「Plain」的地址是明文 HTTP，Key 只发往 HTTPS、本机或内网地址");
  p.BaseURL = "http://192.168.0.7:8000/v1";
  cfg = {};
  cfg.ProviderID = MustCreate(p).ID;
  EXPECT_EQ(Providers().Resolve(ctx_, cfg).value(), "k");
  p.BaseURL = "http://api.example.com/v1";
  p.APIKey = "";
  p.Type = "lm-studio";
  cfg = {};
  ASSERT_FALSE(Providers().Create(ctx_, p).ok());  // local types need a local address
}

TEST_F(ProviderStoreTest, ViewAndDefaults) {
  Settings s = CurrentSettings();
  auto p = named("C");
  p.Type = "claude";
  auto v = MustCreate(p);
  EXPECT_EQ(v.DefaultBaseURL, "https://" + s.anthropicHost + "/v1");
  EXPECT_EQ(v.ServiceProfile, "claude");
  EXPECT_FALSE(v.APIKeyOptional);

  p = named("G");
  p.Type = "gemini";
  EXPECT_EQ(MustCreate(p).DefaultBaseURL, "https://" + s.geminiHost + "/v1beta");
  p.APIProtocol = "chat-completions";  // manual: the OpenAI-compatible surface
  EXPECT_EQ(MustCreate(p).DefaultBaseURL, "https://" + s.geminiHost + "/v1beta/openai");

  p = named("Q");
  p.Type = "qwen";
  // The marks are split off for the route: the key is the bare name, and "#vision" turns up as a
  // capability.
  p.Models = {"qwen-vl-max#vision@131072"};
  v = MustCreate(p);
  EXPECT_EQ(v.DefaultBaseURL, "https://" + s.dashScopeHost + "/compatible-mode/v1");
  ASSERT_EQ(v.ModelRoutes.count("qwen-vl-max"), 1u);
  EXPECT_EQ(v.ModelRoutes["qwen-vl-max"].Capabilities.Vision, "supported");

  // A stored routing mode other than "manual" shows as "auto".
  Exec("UPDATE providers SET routing_mode = 'weird' WHERE id = " + std::to_string(v.ID));
  // The odd mode was written with SQL because Create and Update refuse it. back() is that row,
  // since the list is ordered by ID and it was created last.
  auto list = Providers().List(ctx_).value();
  EXPECT_EQ(list.back().RoutingMode, "auto");
}

TEST_F(ProviderStoreTest, ListShowsTheNewestThousandInIdOrder) {
  for (int i = 0; i < 1003; i++) {
    model::Provider row = appdb::testing::NewProvider("p" + std::to_string(i));
    ASSERT_FALSE(DB().CreateProvider(ctx_, row));
  }
  auto list = Providers().List(ctx_).value();
  ASSERT_EQ(list.size(), 1000u);
  // 1003 rows against a page of 1000 leave out the three oldest, so the list runs from 4 to 1003.
  EXPECT_EQ(list.front().ID, 4);
  EXPECT_EQ(list.back().ID, 1003);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.ID < b.ID; }));
}

TEST_F(ProviderStoreTest, DeleteIsQuietForMissingRows) {
  int64_t id = MustCreate(named("d")).ID;
  EXPECT_FALSE(Providers().Delete(ctx_, id));
  // The second call finds no row and still reports no error.
  EXPECT_FALSE(Providers().Delete(ctx_, id));
  EXPECT_TRUE(Providers().List(ctx_).value().empty());
}

// Leaves lister_ empty, so the default lister sends real HTTP requests to the fake server.
class FetchModelsTest : public ProviderStoreTest {
 protected:
  void SetUp() override {
    ProviderStoreTest::SetUp();
    server_.Start();
  }
  void TearDown() override {
    server_.Stop();
    ProviderStoreTest::TearDown();
  }
  fake::ModelServer server_;
};

TEST_F(FetchModelsTest, AsksTheEndpointAndCachesMetadata) {
  fake::Reply catalog;
  catalog.headers.Set("Content-Type", "application/json");
  // The reply puts b-model first, pads a-model with blanks and has an empty id; the expected names
  // are trimmed and sorted and lack the empty one.
  catalog.body = R"({"data":[{"id":"b-model","context_length":32000},
    {"id":" a-model ","supported_parameters":["tools"]},{"id":""}]})";
  server_.Enqueue(catalog);
  auto p = named("Fake");
  p.BaseURL = server_.BaseURL();
  p.APIKey = "sk-test";
  p.Models = {"a-model"};
  int64_t id = MustCreate(p).ID;

  auto r = Providers().FetchModels(ctx_, id);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Models, (std::vector<std::string>{"a-model", "b-model"}));
  EXPECT_EQ(r->Capabilities["b-model"].ContextWindow, 32000);
  ASSERT_TRUE(r->Provider.has_value());
  EXPECT_EQ(r->Provider->Models, std::vector<std::string>{"a-model"});  // list unchanged
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer sk-test");

  model::Provider row = Row(id);
  EXPECT_EQ(row.Revision, 1);  // the metadata write raises nothing
  catalogMetadata m;
  ASSERT_FALSE(json::Unmarshal(row.ModelMetadata.str(), m));
  EXPECT_EQ(m.Identity, catalogIdentity(row));
  EXPECT_EQ(m.BaseURL, row.BaseURL);
  EXPECT_EQ(m.Profile, "openai-compatible");
  EXPECT_GT(m.FetchedAt, 0);
  EXPECT_EQ(m.Models.count("b-model"), 1u);
}

TEST_F(FetchModelsTest, DisabledProvidersAreNotAsked) {
  auto p = named("Off");
  p.BaseURL = server_.BaseURL();
  p.APIKey = "k";
  p.Enabled = false;
  auto r = Providers().FetchModels(ctx_, MustCreate(p).ID);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "模型服务「Off」已停用");
  // The refusal comes from resolveProvider, ahead of the lister, so the server sees nothing.
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_TRUE(Providers().FetchModels(ctx_, 77).error().Is(appdb::ErrNotFound()));
}

TEST_F(FetchModelsTest, ServiceErrorsPassThrough) {
  server_.Enqueue(fake::ErrorReply(401, R"({"error":{"message":"bad key"}})"));
  auto p = named("E");
  p.BaseURL = server_.BaseURL();
  p.APIKey = "k";
  int64_t id = MustCreate(p).ID;
  auto r = Providers().FetchModels(ctx_, id);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("bad key"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(Row(id).ModelMetadata.empty());
}

TEST_F(ProviderStoreTest, FetchModelsKeepsOrDropsOlderMetadata) {
  std::atomic<int> calls{0};
  // Set before the first MustCreate, which copies it into the service.
  lister_ = [&](const Context&, const std::string&, const protocol::ModelConfig& cfg) {
    calls++;
    EXPECT_EQ(cfg.APIProtocol, "chat-completions");
    ModelListing l;
    l.Models = {"m"};
    return Result<ModelListing>(l);
  };
  auto p = named("M");
  p.BaseURL = "https://api.example.com/v1";
  p.APIKey = "k1";
  int64_t id = MustCreate(p).ID;
  // A supplemental catalog of this account.
  model::Provider row = Row(id);
  catalogMetadata m = stampedMetadata(row);
  m.Supplemental = {{"m", {}}};
  m.Supplemental["m"].Vision = "supported";
  m.SupplementalAt = 9;
  ASSERT_TRUE(DB().CacheProviderModelMetadata(ctx_, id, row.Revision, encodeMetadata(m)).value());

  ASSERT_TRUE(Providers().FetchModels(ctx_, id).ok());
  catalogMetadata kept;
  ASSERT_FALSE(json::Unmarshal(Row(id).ModelMetadata.str(), kept));
  EXPECT_EQ(kept.SupplementalAt, 9);

  ProviderUpdateParams u;
  u.ID = id;
  // A new key may be a different account, so the older supplemental catalog must not carry over.
  u.APIKey = "k2";
  ASSERT_TRUE(Providers().Update(ctx_, u).ok());
  ASSERT_TRUE(Providers().FetchModels(ctx_, id).ok());
  catalogMetadata fresh;
  ASSERT_FALSE(json::Unmarshal(Row(id).ModelMetadata.str(), fresh));
  EXPECT_EQ(fresh.SupplementalAt, 0);
  EXPECT_TRUE(fresh.Supplemental.empty());
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(ProviderStoreTest, FetchModelsReportsAConcurrentEdit) {
  // Declared ahead of the lambda, which captures it by reference and reads it only once the fetch
  // runs, after the real ID is set.
  int64_t id = 0;
  lister_ = [&](const Context& ctx, const std::string&, const protocol::ModelConfig&) {
    ProviderUpdateParams u;
    u.ID = id;
    u.Name = "edited meanwhile";
    // This update lands between the fetch's read of the row and its write. It raises the revision
    // from 1 to 2, the conditional write names 1, and so nothing is stored.
    EXPECT_TRUE(Providers().Update(ctx, u).ok());
    return Result<ModelListing>(ModelListing{});
  };
  auto p = named("M");
  p.BaseURL = "https://api.example.com/v1";
  p.APIKey = "k";
  id = MustCreate(p).ID;
  auto r = Providers().FetchModels(ctx_, id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "model service configuration changed while fetching its catalog; refresh the model "
            "list again");
  // The edit stays and the outdated catalog is not written.
  EXPECT_EQ(Row(id).Name, "edited meanwhile");
  EXPECT_TRUE(Row(id).ModelMetadata.empty());
}

}  // namespace
}  // namespace norvel::providers

/*
 * Checks the two parsers and the merge on small in-memory tables, then runs AutoMark through a
 * store against local fake servers: one for the models catalog and two mirrors for the LiteLLM
 * table. The catalog cache and the settings belong to the whole process, so the fixture resets
 * both around each test. Request counts show whether a run fetched or used the cache, and reading
 * the row back shows what was stored.
 */
#include "providers/catalog.h"

#include <gtest/gtest.h>

#include "appdb/testing.h"
#include "base/task.h"
#include "providers/settings.h"
#include "providers/store.h"
#include "testing/fake_model.h"

namespace norvel::providers {
namespace {

// The models cover separate cases: "IMAGE" for case folding, a key that differs from its id, and
// "empty", which says nothing and must vanish. "m" and "embed-x" come back in the LiteLLM table
// with other values, for the merge test.
constexpr std::string_view kModels = R"({
  "openai": {"id": "openai", "name": "OpenAI", "models": {
    "gpt-4o-mini": {"id": "gpt-4o-mini", "tool_call": true, "reasoning": false,
      "modalities": {"input": ["text", "IMAGE"], "output": ["text"]},
      "limit": {"context": 128000, "output": 16384}, "cost": {"input": 0.15}},
    "m": {"id": "m", "modalities": {"input": ["text", "audio"], "output": ["text"]},
      "limit": {"context": 131072}},
    "empty": {"id": "empty"}
  }},
  "router": {"models": {
    "openrouter/foo/bar": {"id": "vendor/bar-1", "reasoning": true,
      "modalities": {"input": ["text"], "output": ["image"]}, "limit": {"context": 0}},
    "embed-x": {"id": "embed-x", "modalities": {"input": ["text", "image"], "output": ["text"]}}
  }}
})";

// "broken" and "sample_spec" hold a max_input_tokens that cannot be read as an integer, "quiet"
// decodes but says nothing, and "rerank-v1" has only its non-chat mode.
constexpr std::string_view kLiteLLM = R"({
  "sample_spec": {"max_input_tokens": "set to max input tokens", "mode": "chat"},
  "embed-x": {"mode": "embedding", "supports_vision": true, "max_input_tokens": 8192},
  "azure/m": {"mode": "chat", "supports_vision": true, "max_input_tokens": 4096},
  "tts-1": {"mode": "audio_speech"},
  "dall-e-3": {"mode": "image_generation"},
  "broken": {"max_input_tokens": 1.5},
  "quiet": {"mode": "chat"},
  "rerank-v1": {"mode": "rerank"}
})";

TEST(Catalog, ParsesTheModelsCatalog) {
  auto c = ParseCatalog(kModels);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // No provider prefix is stored, so this is found by the part after the slash, lower-cased to
  // "gpt-4o-mini".
  const Entry* mini = c->Lookup("OpenAI/GPT-4o-mini");
  ASSERT_NE(mini, nullptr);
  EXPECT_EQ(mini->Roles, std::vector<std::string>{"vision"});
  EXPECT_EQ(mini->Context, 128000);
  EXPECT_EQ(mini->Capabilities.Tools, "supported");
  EXPECT_EQ(mini->Capabilities.Vision, "supported");
  EXPECT_EQ(mini->Capabilities.Reasoning, "");
  EXPECT_EQ(mini->Capabilities.ContextWindow, 128000);
  EXPECT_EQ(c->Lookup("empty"), nullptr);
  const Entry* bar = c->Lookup("bar");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->Roles, std::vector<std::string>{"image"});
  EXPECT_EQ(bar->Capabilities.Reasoning, "supported");
  EXPECT_NE(c->Lookup("vendor/bar-1"), nullptr);
  EXPECT_NE(c->Lookup(" BAR-1 "), nullptr);

  auto bad = ParseCatalog(R"({"p": {"models": []}})");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can only match at the start, so a result of 0 means the message has this
  // prefix.
  EXPECT_EQ(bad.error().Message().rfind("Paxlore 的数据看不懂：", 0), 0u);
}

TEST(Catalog, ParsesTheLiteLLMTable) {
  auto c = ParseLiteLLM(kLiteLLM);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const Entry* embed = c->Lookup("embed-x");
  ASSERT_NE(embed, nullptr);
  EXPECT_TRUE(embed->NonChat);
  // The row says supports_vision, but the embedding mode decides before that flag is read.
  EXPECT_TRUE(embed->Roles.empty());
  EXPECT_EQ(embed->Capabilities.Vision, "");
  EXPECT_EQ(c->Lookup("tts-1")->Roles, std::vector<std::string>{"tts"});
  EXPECT_EQ(c->Lookup("dall-e-3")->Roles, std::vector<std::string>{"image"});
  EXPECT_EQ(c->Lookup("m")->Context, 4096);  // "azure/m" is found by its bare name too
  EXPECT_EQ(c->Lookup("broken"), nullptr);
  EXPECT_EQ(c->Lookup("quiet"), nullptr);
  EXPECT_EQ(c->Lookup("sample_spec"), nullptr);
  ASSERT_NE(c->Lookup("rerank-v1"), nullptr);  // non-chat models are kept to be told apart

  EXPECT_EQ(ParseLiteLLM("[1]").error().Message().rfind("LiteLLM 的数据看不懂：", 0), 0u);
}

TEST(Catalog, MergingKeepsNonChatModelsOutOfVision) {
  Catalog merged;
  for (std::string_view file : {kModels, kLiteLLM}) {
    auto one = file == kModels ? ParseCatalog(file) : ParseLiteLLM(file);
    ASSERT_TRUE(one.ok());
    for (const auto& [name, e] : one->byName) merged.addOne(name, e);
  }
  const Entry* embed = merged.Lookup("embed-x");
  ASSERT_NE(embed, nullptr);
  EXPECT_TRUE(embed->Roles.empty());
  // The models catalog, merged first, gives embed-x image input and so vision; the later embedding
  // row must take it away again.
  EXPECT_EQ(embed->Capabilities.Vision, "");
  EXPECT_EQ(embed->Context, 8192);
  const Entry* m = merged.Lookup("m");
  // Roles keep the order of arrival: stt from the models catalog, then vision from "azure/m". The
  // windows are 131072 and 4096, and the larger stays.
  EXPECT_EQ(m->Roles, (std::vector<std::string>{"stt", "vision"}));
  EXPECT_EQ(m->Context, 131072);
  EXPECT_EQ(m->Capabilities.ContextWindow, 131072);
}

class AutoMarkTest : public appdb::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A catalog left by an earlier test would keep the fake servers from being asked.
    resetCatalogCache();
    models_.Start();
    mirror1_.Start();
    mirror2_.Start();
    saved_ = CurrentSettings();
    Settings s = saved_;
    s.modelsCatalogURL = models_.BaseURL("/api.json");
    s.liteLLMURLs = {mirror1_.BaseURL("/a/model_prices_and_context_window.json"),
                     mirror2_.BaseURL("/b/model_prices_and_context_window.json")};
    SetSettings(s);
    providers_ = std::make_unique<providers::Store>(&Store());
  }
  void TearDown() override {
    SetSettings(saved_);
    resetCatalogCache();
    models_.Stop();
    mirror1_.Stop();
    mirror2_.Stop();
    StoreTest::TearDown();
  }
  static fake::Reply json(std::string_view body, int status = 200) {
    fake::Reply r;
    r.status = status;
    r.headers.Set("Content-Type", "application/json");
    r.body = std::string(body);
    return r;
  }
  int64_t provider(std::vector<std::string> models) {
    protocol::ProviderCreateParams p;
    p.Name = "P";
    p.BaseURL = "https://api.example.com/v1";
    p.APIKey = "k";
    p.Models = std::move(models);
    return providers_->Create(ctx_, p).value().ID;
  }

  Settings saved_;
  fake::ModelServer models_, mirror1_, mirror2_;
  std::unique_ptr<providers::Store> providers_;
};

TEST_F(AutoMarkTest, MarksModelsAndStoresSupplementalCapabilities) {
  models_.Enqueue(json(kModels));
  mirror1_.Enqueue(json("", 503));
  mirror2_.Enqueue(json(kLiteLLM));
  int64_t id = provider({"m#tts@4096", "org/whisper-large", "nothing-known", "GPT-4o-mini"});

  auto r = providers_->AutoMark(ctx_, id);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Matched, 2);
  // The whisper name is unknown to the catalog but yields a role by its name alone;
  // "nothing-known" yields none.
  EXPECT_EQ(r->Guessed, 1);
  EXPECT_EQ(r->Unmatched, 1);
  EXPECT_EQ(r->Note, "");
  // "m#tts@4096" keeps its own tts, gains stt and vision, and its window rises from 4096 to
  // 131072. The roles are not printed in the order they were added.
  EXPECT_EQ(r->Provider.Models,
            (std::vector<std::string>{"m#vision,stt,tts@131072", "org/whisper-large",
                                      "nothing-known", "GPT-4o-mini#vision@128000"}));
  EXPECT_EQ(mirror2_.RequestCount(), 1u);  // the second mirror after the first failed

  auto& routes = r->Provider.ModelRoutes;
  // A role guessed from the name stays unverified, while one backed by the catalog does not.
  EXPECT_EQ(routes["org/whisper-large"].UnverifiedRoles, std::vector<std::string>{"stt"});
  EXPECT_TRUE(routes["GPT-4o-mini"].UnverifiedRoles.empty());
  EXPECT_EQ(routes["GPT-4o-mini"].Capabilities.Tools, "supported");
  EXPECT_EQ(routes["GPT-4o-mini"].Evidence["tools"].Source, "public-catalog");
  EXPECT_EQ(routes["m"].Capabilities.ContextWindow, 131072);
  EXPECT_EQ(routes["m"].Capabilities.Vision, "supported");

  model::Provider row = Store().GetProvider(ctx_, id).value();
  EXPECT_EQ(row.Revision, 2);
  catalogMetadata meta;
  ASSERT_FALSE(json::Unmarshal(row.ModelMetadata.str(), meta));
  EXPECT_GT(meta.SupplementalAt, 0);
  // Only the two matched models get an entry, keyed by the name as typed but without its roles and
  // window.
  EXPECT_EQ(meta.Supplemental.size(), 2u);
  EXPECT_EQ(meta.Supplemental.count("GPT-4o-mini"), 1u);

  // A second run within six hours uses the cached catalog.
  ASSERT_TRUE(providers_->AutoMark(ctx_, id).ok());
  EXPECT_EQ(models_.RequestCount(), 1u);
}

TEST_F(AutoMarkTest, APartialCatalogIsNotCached) {
  models_.SetDefault(json(kModels));
  mirror1_.SetDefault(json("", 404));
  mirror2_.SetDefault(json("{not json"));
  int64_t id = provider({"gpt-4o-mini"});
  auto r = providers_->AutoMark(ctx_, id);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Matched, 1);
  EXPECT_EQ(r->Note.rfind("LiteLLM 没拉到（LiteLLM 的数据看不懂：", 0), 0u) << r->Note;
  ASSERT_TRUE(providers_->AutoMark(ctx_, id).ok());
  // The first run ended with a Note and so left nothing in the cache; the second asks both sources
  // again, starting from the first mirror.
  EXPECT_EQ(models_.RequestCount(), 2u);
  EXPECT_EQ(mirror1_.RequestCount(), 2u);
}

TEST_F(AutoMarkTest, BothCatalogsFailing) {
  models_.SetDefault(json("", 500));
  mirror1_.SetDefault(json("", 404));
  mirror2_.SetDefault(json("", 403));
  int64_t id = provider({"gpt-4o-mini"});
  auto r = providers_->AutoMark(ctx_, id);
  ASSERT_FALSE(r.ok());
  // The 404 of the first mirror is lost: only the last mirror's 403 is reported.
  EXPECT_EQ(r.error().Message(), "两份能力表都没拉到：Paxlore：返回 500；LiteLLM：返回 403");
  EXPECT_EQ(Store().GetProvider(ctx_, id)->Revision, 1);

  // With the server gone no head arrives, which gives the connection message instead of a status.
  models_.Stop();
  resetCatalogCache();
  r = providers_->AutoMark(ctx_, id);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("Paxlore：连接失败："), std::string::npos)
      << r.error().Message();

  // The row is read before any fetch, so an unknown id fails with the store's error.
  auto missing = providers_->AutoMark(ctx_, 999);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "模型服务不存在（id=999）：sql: no rows in result set");
}

TEST_F(AutoMarkTest, ConcurrentCallsShareOneFetch) {
  models_.SetDefault(json(kModels));
  mirror1_.SetDefault(json(kLiteLLM));
  int64_t a = provider({"m"}), b = provider({"gpt-4o-mini"});
  Result<protocol::ProviderAutoMarkResult> ra = Error::New("not run"), rb = Error::New("not run");
  {
    TaskGroup g;
    g.Spawn("a", [&] { ra = providers_->AutoMark(ctx_, a); });
    g.Spawn("b", [&] { rb = providers_->AutoMark(ctx_, b); });
  }
  ASSERT_TRUE(ra.ok()) << ra.error().Message();
  ASSERT_TRUE(rb.ok()) << rb.error().Message();
  // Whichever call takes the cache lock second finds the catalog already stored. Both sources must
  // succeed for this, as a partial result is not cached.
  EXPECT_EQ(models_.RequestCount(), 1u);
  EXPECT_EQ(mirror1_.RequestCount(), 1u);
}

TEST_F(AutoMarkTest, AnEditDuringTheFetchWins) {
  fake::Reply slow = json(kModels);
  slow.stallBeforeHead = true;
  models_.Enqueue(slow);
  mirror1_.SetDefault(json(kLiteLLM));
  int64_t id = provider({"m"});
  Result<protocol::ProviderAutoMarkResult> r = Error::New("not run");
  Task t = Spawn("automark", [&] { r = providers_->AutoMark(ctx_, id); });
  // A request at the server proves that AutoMark has already read the row, so the update below is
  // sure to fall between its read and its write.
  ASSERT_TRUE(models_.WaitForRequests(1, Seconds(30)));
  protocol::ProviderUpdateParams u;
  u.ID = id;
  u.Models = std::vector<std::string>{"m", "n"};
  ASSERT_TRUE(providers_->Update(ctx_, u).ok());
  models_.Release();
  t.Join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "model service configuration changed while fetching capabilities");
  model::Provider row = Store().GetProvider(ctx_, id).value();
  // The edit survives whole: neither the marks nor the metadata of the refused write were stored.
  EXPECT_EQ(row.Models.str(), R"(["m","n"])");
  EXPECT_TRUE(row.ModelMetadata.empty());
}

}  // namespace
}  // namespace norvel::providers

/*
 * Runs the engine store against a test database and a fake HTTP server that plays the search
 * engine. The cases cover how input is trimmed and checked, which engine becomes active as rows
 * change, and what the test search and the web_search tool send and answer. Replies are queued on
 * the server before the call that consumes them, and the recorded requests then show the limit
 * that was really sent.
 */
#include "searchengines/store.h"

#include <gtest/gtest.h>

#include "appdb/testing.h"
#include "base/invalid.h"
#include "base/strings.h"
#include "testing/fake_model.h"

namespace norvel::searchengines {
namespace {

using protocol::SearchEngineCreateParams;
using protocol::SearchEngineUpdateParams;

// Gives each test its own fake server and a lazily built engine store on top of the database
// fixture. The server starts after the base fixture is set up and stops before it is torn down.
class EngineStoreTest : public appdb::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    server_.Start();
  }
  void TearDown() override {
    server_.Stop();
    StoreTest::TearDown();
  }
  // Built on first use, which comes after SetUp. Inside this class Store() is the fixture's
  // database accessor, hence the qualified name for the engine store.
  searchengines::Store& Engines() {
    if (!engines_) engines_ = std::make_unique<searchengines::Store>(&Store());
    return *engines_;
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure the test
  // goes on with an empty view.
  protocol::SearchEngineView MustCreate(SearchEngineCreateParams p) {
    auto v = Engines().Create(ctx_, p);
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : protocol::SearchEngineView{};
  }
  // The address points at the fake server, so searches with these engines end there.
  SearchEngineCreateParams tavily(std::string key = "k", bool enabled = true) {
    SearchEngineCreateParams p;
    p.Provider = "tavily";
    p.BaseURL = server_.BaseURL("");
    p.APIKey = std::move(key);
    p.Enabled = enabled;
    return p;
  }

  fake::ModelServer server_;
  std::unique_ptr<searchengines::Store> engines_;
};

TEST_F(EngineStoreTest, CreateNamesAndChecksTheType) {
  SearchEngineCreateParams p;
  p.Provider = " tavily ";
  auto v = MustCreate(p);
  EXPECT_EQ(v.Provider, "tavily");
  EXPECT_EQ(v.Name, "Tavily");
  EXPECT_FALSE(v.Enabled);
  EXPECT_FALSE(v.APIKeySet);

  p.Provider = "aliyun-iqs";
  EXPECT_EQ(MustCreate(p).Name, "阿里云 IQS");
  // The parameters are the same as in the call before, so only the locale can change the default
  // name.
  i18n::SetLocale("en");
  EXPECT_EQ(MustCreate(p).Name, "Alibaba Cloud IQS");
  p.Provider = "serpapi";
  p.Name = "  Mine ";
  p.BaseURL = " https://x/search.json ";
  p.APIKey = " k ";
  v = MustCreate(p);
  EXPECT_EQ(v.Name, "Mine");
  EXPECT_EQ(v.BaseURL, "https://x/search.json");
  EXPECT_TRUE(v.APIKeySet);
  // The view hides the key, so the trimmed value has to be read from the database.
  EXPECT_EQ(Store().GetSearchEngineConfig(ctx_, v.ID)->APIKey, "k");

  // One wrong case, one unknown type with a newline that must come out quoted, and one empty type.
  for (std::string bad : {"Tavily", "bing\n", ""}) {
    p.Provider = bad;
    auto r = Engines().Create(ctx_, p);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsInvalid(r.error()));
    EXPECT_EQ(r.error().Message(), "Unsupported search engine type: " + str::Quote(bad));
  }
  // Four creates succeeded: one tavily, two aliyun-iqs and one serpapi. The three refused ones
  // left no row.
  EXPECT_EQ(Engines().List(ctx_).value().size(), 4u);
}

TEST_F(EngineStoreTest, UpdateAndActive) {
  auto first = MustCreate(tavily("k1", false));
  auto second = MustCreate(tavily("k2", true));
  auto third = MustCreate(tavily("k3", true));
  auto active = Engines().Active(ctx_).value();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->ID, second.ID);

  SearchEngineUpdateParams u;
  u.ID = second.ID;
  // Blank name and blank key in one update: the name must survive while the key is cleared.
  u.Name = "  ";
  u.APIKey = "";
  auto v = Engines().Update(ctx_, u);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->Name, "Tavily");  // an empty name keeps the old one
  EXPECT_FALSE(v->APIKeySet);
  // The second engine is still enabled but has lost its key, so the choice moves on to the third.
  EXPECT_EQ(Engines().Active(ctx_).value()->ID, third.ID);

  // Resets the optional fields, or the blank key from the update above would be applied to the
  // first engine too.
  u = {};
  u.ID = first.ID;
  u.Enabled = true;
  u.Provider = " serpapi ";
  u.Name = " S ";
  v = Engines().Update(ctx_, u);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Provider, "serpapi");
  EXPECT_EQ(v->Name, "S");
  // The first engine comes before the third in the listing, so enabling it takes the active place
  // over.
  EXPECT_EQ(Engines().Active(ctx_).value()->ID, first.ID);
  EXPECT_TRUE(Engines().AnyEnabled(ctx_).value());

  u = {};
  u.ID = first.ID;
  u.Provider = "bing";
  auto bad = Engines().Update(ctx_, u);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsInvalid(bad.error()));
  EXPECT_EQ(Store().GetSearchEngineConfig(ctx_, first.ID)->Provider, "serpapi");

  // The provider is still "bing", yet the missing row is what gets reported, because Update loads
  // the row before it checks the type.
  u.ID = 404;
  auto missing = Engines().Update(ctx_, u);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "搜索引擎不存在（id=404）：sql: no rows in result set");
  EXPECT_FALSE(IsInvalid(missing.error()));

  // Delete returns an Error, which is false when nothing went wrong.
  for (int64_t id : {first.ID, third.ID}) EXPECT_FALSE(Engines().Delete(ctx_, id));
  EXPECT_TRUE(Engines().Delete(ctx_, first.ID).Is(appdb::ErrNotFound()));
  // The second engine remains and is enabled, but it has no key.
  EXPECT_FALSE(Engines().Active(ctx_).value().has_value());
  EXPECT_FALSE(Engines().AnyEnabled(ctx_).value());
}

TEST_F(EngineStoreTest, TestSearchesEvenWhenDisabled) {
  auto v = MustCreate(tavily("k", false));
  fake::Reply r;
  r.headers.Set("Content-Type", "application/json");
  // Carries no "snippet", so the hit's text must come from "content".
  r.body = R"({"results":[{"title":"a","url":"b","content":"c"}]})";
  server_.Enqueue(r);
  auto t = Engines().Test(ctx_, {v.ID, " hello "});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Provider, "tavily");
  EXPECT_EQ(t->Results, (std::vector<protocol::SearchHit>{{"a", "b", "c"}}));
  EXPECT_NE(server_.Requests().back().body.find(R"("max_results":3)"), std::string::npos);

  r.body = R"({"results":[]})";
  server_.Enqueue(r);
  t = Engines().Test(ctx_, {v.ID, "x"});
  ASSERT_TRUE(t.ok());
  // An empty list must be written as [] and not left out.
  EXPECT_EQ(json::Marshal(*t).value(), R"({"provider":"tavily","results":[]})");

  auto keyless = MustCreate(tavily("", true));
  EXPECT_EQ(Engines().Test(ctx_, {keyless.ID, "x"}).error().Message(), "这个引擎还没配 Key");
  EXPECT_EQ(Engines().Test(ctx_, {999, "x"}).error().Message(),
            "搜索引擎不存在（id=999）：sql: no rows in result set");
  EXPECT_EQ(Engines().Test(ctx_, {v.ID, " "}).error().Message(), "query is required");
}

TEST_F(EngineStoreTest, WebSearchTool) {
  EXPECT_EQ(SearchTool(ctx_, Engines(), R"({"query":"q"})").error().Message(),
            "web_search is not enabled");
  // No engine exists yet, so this shows that Search checks the query before the engine.
  EXPECT_EQ(SearchTool(ctx_, Engines(), R"({"query":""})").error().Message(), "query is required");
  EXPECT_FALSE(SearchTool(ctx_, Engines(), R"({"query":7})").ok());
  MustCreate(tavily("k", false));  // disabled engines are skipped
  MustCreate(tavily("k", true));
  fake::Reply r;
  r.headers.Set("Content-Type", "application/json");
  r.body = R"({"results":[{"title":"<a>","url":"u","snippet":"s&t"}]})";
  server_.Enqueue(r);
  auto out = SearchTool(ctx_, Engines(), R"({"query":"q","limit":50})");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(
      *out,
      R"({"query":"q","provider":"tavily","results":[{"title":"\u003ca\u003e","url":"u","snippet":"s\u0026t"}]})");
  // The requested 50 has been cut to 10 before sending.
  EXPECT_NE(server_.Requests().back().body.find(R"("max_results":10)"), std::string::npos);
}

}  // namespace
}  // namespace norvel::searchengines

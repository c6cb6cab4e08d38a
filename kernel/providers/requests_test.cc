/*
 * Runs the request functions against stores on a test database and a fake model server, checking
 * the reply and whether an error counts as a refusal. The fixture starts the server and builds
 * both stores over one database. A test then queues a reply, makes its call and may look at the
 * requests the server recorded; a count of zero shows that a refusal came before any network use.
 * Order matters within a test, because later steps use, list or delete rows made by earlier ones.
 */
#include "providers/requests.h"

#include <gtest/gtest.h>

#include "appdb/testing.h"
#include "base/json_record.h"
#include "testing/fake_model.h"
#include "tools/env.h"

namespace norvel::providers {
namespace {

class RequestsTest : public appdb::testing::StoreTest {
 protected:
  void SetUp() override {
    // The base class goes first, as the two stores below are given the address of its database.
    StoreTest::SetUp();
    server_.Start();
    // Inside this class Store names the fixture's accessor and hides the type of the enclosing
    // namespace, hence the qualified providers::Store.
    providers_ = std::make_unique<providers::Store>(&Store());
    engines_ = std::make_unique<searchengines::Store>(&Store());
  }
  void TearDown() override {
    server_.Stop();
    StoreTest::TearDown();
  }
  // Queues a single reply, so it has to be called before each request that is expected to reach
  // the server.
  void answerJSON(std::string body) {
    fake::Reply r;
    r.headers.Set("Content-Type", "application/json");
    r.body = std::move(body);
    server_.Enqueue(std::move(r));
  }

  fake::ModelServer server_;
  std::unique_ptr<providers::Store> providers_;
  std::unique_ptr<searchengines::Store> engines_;
};

TEST_F(RequestsTest, WithoutStores) {
  const std::string noProviders = "没有打开模型配置库（启动时未传 --app-db）";
  const std::string noEngines = "没有打开应用库（启动时未传 --app-db）";
  // The empty params also have an ID of zero, so the update, delete, models, auto-mark and test
  // rows prove that the missing store is reported ahead of a bad ID.
  std::vector<std::pair<Error, std::string>> got = {
      {ProviderList(ctx_, nullptr).error(), noProviders},
      {ProviderCreate(ctx_, nullptr, {}).error(), noProviders},
      {ProviderUpdate(ctx_, nullptr, {}).error(), noProviders},
      {ProviderDelete(ctx_, nullptr, {}).error(), noProviders},
      {ProviderModels(ctx_, nullptr, {}).error(), noProviders},
      {ProviderAutoMark(ctx_, nullptr, {}).error(), noProviders},
      {ProviderDiscover(ctx_, nullptr, {}).error(), noProviders},
      {SearchList(ctx_, nullptr).error(), noEngines},
      {SearchCreate(ctx_, nullptr, {}).error(), noEngines},
      {SearchUpdate(ctx_, nullptr, {}).error(), noEngines},
      {SearchDelete(ctx_, nullptr, {}).error(), noEngines},
      {SearchTest(ctx_, nullptr, {}).error(), noEngines},
  };
  for (const auto& [err, want] : got) {
    EXPECT_EQ(err.Message(), want);
    EXPECT_FALSE(IsRefusal(err));
  }
}

TEST_F(RequestsTest, IdZeroIsRefusedAndTouchesNothing) {
  int64_t before = Int("SELECT COUNT(*) FROM providers");
  // Here the stores exist, so the zero ID of the empty params is the only thing left to refuse.
  std::vector<Error> got = {
      ProviderUpdate(ctx_, providers_.get(), {}).error(),
      ProviderDelete(ctx_, providers_.get(), {}).error(),
      ProviderModels(ctx_, providers_.get(), {}).error(),
      ProviderAutoMark(ctx_, providers_.get(), {}).error(),
      SearchUpdate(ctx_, engines_.get(), {}).error(),
      SearchDelete(ctx_, engines_.get(), {}).error(),
      SearchTest(ctx_, engines_.get(), {}).error(),
  };
  for (const Error& e : got) {
    EXPECT_EQ(e.Message(), "invalid params");
    EXPECT_TRUE(IsRefusal(e));
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM providers"), before);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(RequestsTest, RefusalsAndFailures) {
  protocol::ProviderCreateParams bad;
  // The blank name is caught by the store, not by ProviderCreate, so this shows a validation error
  // becoming a refusal with its message kept.
  bad.Name = " ";
  auto r = ProviderCreate(ctx_, providers_.get(), bad);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsRefusal(r.error()));
  EXPECT_EQ(r.error().Message(), "名字不能为空");

  protocol::ProviderCreateParams ok;
  ok.Name = "n";
  ok.Type = "local";  // no address: resolving fails with the local-endpoint text
  auto v = ProviderCreate(ctx_, providers_.get(), ok);
  ASSERT_TRUE(v.ok());
  auto models = ProviderModels(ctx_, providers_.get(), {v->ID});
  ASSERT_FALSE(models.ok());
  EXPECT_FALSE(IsRefusal(models.error()));  // -32603 even for the store's own refusal

  protocol::SearchEngineCreateParams engine;
  engine.Provider = "bing";
  auto e = SearchCreate(ctx_, engines_.get(), engine);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(IsRefusal(e.error()));
  protocol::SearchEngineUpdateParams missing;
  missing.ID = 5;
  // No engine with ID 5 exists, as the only create above was refused. A missing row is not a
  // validation error, so it passes through refusingInvalid unmarked and stays a failure.
  auto m = SearchUpdate(ctx_, engines_.get(), missing);
  ASSERT_FALSE(m.ok());
  EXPECT_FALSE(IsRefusal(m.error()));
  auto d = SearchDelete(ctx_, engines_.get(), {5});
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(IsRefusal(d.error()));

  // Removing the provider made above leaves the table empty, so the list that follows must be
  // written as [] and not as null.
  EXPECT_EQ(json::Marshal(ProviderDelete(ctx_, providers_.get(), {v->ID}).value()).value(), "{}");
  EXPECT_EQ(json::Marshal(ProviderList(ctx_, providers_.get()).value()).value(),
            R"({"providers":[]})");

  // Close gives back an error that tests false on success. It comes last because the stores share
  // this database, and it forces a listing to fail for a reason unrelated to the request.
  ASSERT_FALSE(Store().Close());
  auto closed = ProviderList(ctx_, providers_.get());
  ASSERT_FALSE(closed.ok());
  EXPECT_FALSE(IsRefusal(closed.error()));
}

TEST_F(RequestsTest, Discover) {
  struct Case {
    std::string type, url;
  };
  // The first four rows fail for plain http, a user part, an empty host and a missing scheme. The
  // last points at the running fake server and is still refused, because "Ollama" with a capital
  // is not taken as a local type.
  for (const Case& c : {Case{"openai-compatible", "http://api.example.com/v1"},
                        Case{"openai-compatible", "https://user@api.example.com/v1"},
                        Case{"openai-compatible", "https:///v1"}, Case{"", "api.example.com"},
                        Case{"Ollama", server_.BaseURL()}}) {
    protocol::ProviderCreateParams p;
    p.Type = c.type;
    p.BaseURL = c.url;
    p.APIKey = "k";
    auto r = ProviderDiscover(ctx_, providers_.get(), p);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().Message(), "HTTPS endpoint required");
    EXPECT_TRUE(IsRefusal(r.error()));
  }
  // The "Ollama" row would have reached the server had its type been accepted, so the count must
  // still be zero.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // https with a query is allowed here; the client then refuses it.
  protocol::ProviderCreateParams q;
  q.BaseURL = "https://api.example.com/v1?x=1";
  q.APIKey = "k";
  auto refused = ProviderDiscover(ctx_, providers_.get(), q);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsRefusal(refused.error()));
  // A different text shows that this refusal came from building the client, after the address
  // check had passed.
  EXPECT_NE(refused.error().Message(), "HTTPS endpoint required");

  answerJSON(R"({"data":[{"id":"llama3","context_length":8192},{"id":"qwen"}]})");
  protocol::ProviderCreateParams local;
  local.Type = "ollama";
  local.BaseURL = server_.BaseURL();
  // The blanks are trimmed to an empty key, which is why no Authorization header is expected
  // below.
  local.APIKey = "  ";
  auto r = ProviderDiscover(ctx_, providers_.get(), local);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // "qwen" was listed without a context length, so it appears among the models but gets no
  // capabilities entry.
  EXPECT_EQ(json::Marshal(*r).value(),
            R"({"capabilities":{"llama3":{"contextWindow":8192}},"models":["llama3","qwen"]})");
  EXPECT_FALSE(server_.Requests().back().headers.Has("Authorization"));
  // Discovery saves nothing: the provider list is still empty after a successful probe.
  EXPECT_TRUE(ProviderList(ctx_, providers_.get()).value().Providers.empty());

  // The same params worked a moment ago, so an endpoint answering 500 is a failure and not a
  // refusal.
  server_.Enqueue(fake::ErrorReply(500, R"({"error":{"message":"down"}})"));
  auto failed = ProviderDiscover(ctx_, providers_.get(), local);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(IsRefusal(failed.error()));
}

TEST_F(RequestsTest, SearchTestAndTheTool) {
  protocol::SearchEngineCreateParams p;
  p.Provider = "serpapi";
  p.BaseURL = server_.BaseURL("/search.json");
  p.APIKey = "k";
  p.Enabled = true;
  auto v = SearchCreate(ctx_, engines_.get(), p);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  // A null result list counts as a search without hits: the test succeeds and answers [] instead
  // of null.
  answerJSON(R"({"organic_results":null})");
  auto t = SearchTest(ctx_, engines_.get(), {v->ID, "q"});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(json::Marshal(*t).value(), R"({"provider":"serpapi","results":[]})");
  // The view says only that a key is set and does not show it. The id of 1 relies on this being
  // the first engine in the database.
  EXPECT_EQ(json::Marshal(SearchList(ctx_, engines_.get()).value()).value(),
            R"({"engines":[{"id":1,"provider":"serpapi","name":"SerpAPI","baseUrl":")" +
                server_.BaseURL("/search.json") + R"(","apiKeySet":true,"enabled":true}]})");

  tools::Handler h = WebSearchHandler(engines_.get());
  tools::Env env;
  // A limit of 0 is sent as num=5 and a limit of 50 as num=10, so the tool applies both a default
  // and a cap.
  for (auto [limit, want] : {std::pair{0, "5"}, std::pair{50, "10"}}) {
    answerJSON(R"({"organic_results":[{"title":"t","link":"l","snippet":"s"}]})");
    tools::ToolOutput out = h(ctx_, R"({"query":"q","limit":)" + std::to_string(limit) + "}", env);
    ASSERT_FALSE(out.error) << out.error.Message();
    EXPECT_EQ(
        out.text,
        R"({"query":"q","provider":"serpapi","results":[{"title":"t","url":"l","snippet":"s"}]})");
    EXPECT_NE(server_.Requests().back().path.find(std::string("num=") + want), std::string::npos);
  }
  // No reply is queued here, because a blank query is turned down before any search is sent.
  tools::ToolOutput none = h(ctx_, R"({"query":" "})", env);
  EXPECT_EQ(none.error.Message(), "query is required");
}

}  // namespace
}  // namespace norvel::providers

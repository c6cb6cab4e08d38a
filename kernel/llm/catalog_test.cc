/*
 * Runs the catalog functions against a local fake model server. A test queues a reply, calls the
 * function with a client pointed at that server, then checks the decoded result and often the
 * recorded request as well. Decoding and request building are also tested directly, without a
 * reply. Together the cases pin the name cleaning, the size limit, the error shapes and the
 * capability rules of the chat-completions, Anthropic and Gemini dialects.
 */
#include "llm/catalog.h"

#include <gtest/gtest.h>

#include "testing/fake_model.h"

namespace norvel::llm {
namespace {

// Each test gets its own server, started before the body and stopped after it.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }
  void TearDown() override {
    server_.Stop();
    // The host setting is process-wide and outlives the fixture, so it is put back here; otherwise
    // a test that changes it would affect those that run later.
    SetCatalogAnthropicHost("api.anthropic.com");
  }

  // The prefix becomes part of the base URL and so shows up in the request paths that the tests
  // expect, such as "/v1/models".
  Client client(std::string protocol, std::string prefix = "/v1") {
    ClientConfig cfg;
    cfg.BaseURL = server_.BaseURL(prefix);
    cfg.APIKey = "key";
    cfg.Protocol = std::move(protocol);
    return NewConfigured(cfg).value();
  }
  // Queues one reply, so it must be called before the request that should receive it.
  void serve(std::string body, int status = 200) {
    fake::Reply r;
    r.status = status;
    r.headers.Set("Content-Type", "application/json");
    r.body = std::move(body);
    server_.Enqueue(std::move(r));
  }

  Context ctx_ = Context::Background();
  fake::ModelServer server_;
};

TEST_F(CatalogTest, NamesAreTrimmedUniqueAndSorted) {
  // Five entries give three names: the padded and the plain "alpha" merge, and the empty id is
  // dropped.
  serve(R"({"data":[{"id":"zeta"},{"id":" alpha "},{"id":"alpha"},{"id":""},{"id":"mid"}]})");
  auto names = ListModels(ctx_, client("chat-completions"));
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].headers.Get("Accept"), "application/json");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer key");
}

// Calls DecodeCatalog directly, so no reply is queued. An empty list is a valid answer, while an
// absent or null list is an error.
TEST_F(CatalogTest, DecodingFailures) {
  Client c = client("chat-completions");
  struct Case {
    std::string body;
    std::string err;  // empty: no error
    size_t names;
  };
  const Case cases[] = {
      {R"({"data":[]})", "", 0},
      {R"({"object":"list"})", "missing model catalog", 0},
      {R"({"data":null})", "missing model catalog", 0},
      {"not json", "?", 0},
  };
  for (const Case& k : cases) {
    auto r = DecodeCatalog(c, k.body);
    if (k.err.empty()) {
      ASSERT_TRUE(r.ok()) << k.body;
      EXPECT_EQ(r->size(), k.names);
    } else {
      ASSERT_FALSE(r.ok()) << k.body;
      // "?" stands for any error, since the JSON parser's wording isn't pinned.
      if (k.err != "?") {
        EXPECT_EQ(r.error().Message(), k.err);
      }
    }
  }
}

TEST_F(CatalogTest, SizeLimit) {
  std::string head = R"({"data":[{"id":"m"}],"pad":")";
  std::string tail = R"("})";
  // The padding fills the body to exactly the limit. It sits in a field the decoder doesn't know,
  // so the catalog stays valid JSON and only its size matters.
  std::string exact = head + std::string(kMaxCatalogBody - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kMaxCatalogBody);
  serve(exact);
  EXPECT_TRUE(ListModels(ctx_, client("chat-completions")).ok());
  // One more padding byte puts the body just over the limit.
  serve(head + std::string(kMaxCatalogBody - head.size() - tail.size() + 1, 'x') + tail);
  auto r = ListModels(ctx_, client("chat-completions"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "model catalog exceeds 4 MiB");
}

TEST_F(CatalogTest, ErrorAnswersAndTransportFailures) {
  serve(R"({"error":{"message":"invalid key","type":"auth"}})", 401);
  auto r = ListModelsAndMetadata(ctx_, client("chat-completions"));
  ASSERT_FALSE(r.ok());
  const Error* e = AsError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 401);
  EXPECT_NE(e->Message.find("invalid key"), std::string::npos);

  // Nothing is expected to listen on this port, so the connection fails before any HTTP status
  // exists. That is why Status is 0 and the error is retryable, unlike an answer from the service.
  ClientConfig cfg;
  cfg.BaseURL = "http://127.0.0.1:1/v1";
  cfg.APIKey = "k";
  auto down = ListModels(ctx_, NewConfigured(cfg).value());
  ASSERT_FALSE(down.ok());
  e = AsError(down.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 0);
  EXPECT_EQ(e->Message, "Model catalog request failed");
  EXPECT_TRUE(e->Retryable());
}

// Each entry isolates one rule, and its id names the case. Entries that state nothing usable must
// still be listed by name but have no capabilities.
TEST_F(CatalogTest, CapabilitiesOfDataListEntries) {
  serve(R"({"data":[
    {"id":"plain"},
    {"id":"params-empty","supported_parameters":[]},
    {"id":"params","supported_parameters":["tools","reasoning_effort"]},
    {"id":"window-zero","context_length":0},
    {"id":"window-huge","context_length":100000001},
    {"id":"window","context_length":128000,"max_input_tokens":5},
    {"id":"modal","architecture":{"input_modalities":["text","image"]}},
    {"id":"caps","capabilities":{"vision":"supported","tools":42,"reasoning":"maybe"},
     "reasoning_efforts":["low","turbo","high"],"api_protocol":"responses"},
    {"id":"bad-protocol","api_protocol":"grpc"}
  ]})");
  auto r = ListModelsAndMetadata(ctx_, client("chat-completions"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Models.size(), 9u);
  auto& caps = r->Capabilities;
  // Uses count because operator[] would insert an empty entry and hide whether the model was
  // really left out.
  EXPECT_EQ(caps.count("plain"), 0u);
  EXPECT_EQ(caps.count("window-zero"), 0u);
  EXPECT_EQ(caps.count("window-huge"), 0u);
  EXPECT_EQ(caps.count("bad-protocol"), 0u);
  EXPECT_EQ(caps["params-empty"].Tools, "unsupported");
  EXPECT_EQ(caps["params-empty"].Reasoning, "unsupported");
  EXPECT_EQ(caps["params"].Tools, "supported");
  EXPECT_EQ(caps["params"].Reasoning, "supported");
  // For this protocol max_input_tokens isn't used, so the 5 has no effect on the window.
  EXPECT_EQ(caps["window"].ContextWindow, 128000);
  EXPECT_EQ(caps["modal"].Vision, "supported");
  EXPECT_EQ(caps["modal"].AudioInput, "unsupported");
  EXPECT_EQ(caps["caps"].Vision, "supported");
  // "maybe" is no valid state and ends up as unknown. The number given for tools doesn't spoil the
  // vision value beside it.
  EXPECT_EQ(caps["caps"].Reasoning, "");
  // "turbo" is dropped from the joined list, and the order of the others is kept.
  EXPECT_EQ(caps["caps"].ReasoningEfforts, "low,high");
  EXPECT_EQ(caps["caps"].APIProtocol, "responses");
}

// Covers the nested Anthropic flags, then the choice of version header by host and protocol.
TEST_F(CatalogTest, AnthropicCatalog) {
  serve(R"({"data":[{"id":"c1","max_input_tokens":200000,
    "capabilities":{"image_input":{"supported":true},
      "effort":{"supported":true,"low":{"supported":true},"medium":{"supported":false},
                "max":{"supported":true}}}},
    {"id":"c2","capabilities":{"image_input":{"supported":false}}}]})");
  auto r = ListModelsAndMetadata(ctx_, client("anthropic-messages"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& c1 = r->Capabilities["c1"];
  EXPECT_EQ(c1.ContextWindow, 200000);
  EXPECT_EQ(c1.Vision, "supported");
  EXPECT_EQ(c1.Reasoning, "supported");
  // Medium is false, and high and xhigh are absent; both cases leave the level out.
  EXPECT_EQ(c1.ReasoningEfforts, "low,max");
  EXPECT_EQ(r->Capabilities["c2"].Vision, "unsupported");
  auto reqs = server_.Requests();
  // Names and capabilities come from a single fetch.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/models?limit=1000");
  // The fake server's host differs from the configured one, so the client's own version header
  // stays.
  EXPECT_EQ(reqs[0].headers.Get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].headers.Get("x-api-key"), "key");

  // Making the server's host the configured one switches the header. CatalogRequest only builds
  // the request, so no further reply is needed.
  SetCatalogAnthropicHost("127.0.0.1");
  auto req = CatalogRequest(client("anthropic-messages"));
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->headers.Get("anthropic-version"), "2026-10-21");
  // The host matches here too, but another protocol gets no version header.
  EXPECT_EQ(CatalogRequest(client("chat-completions"))->headers.Get("anthropic-version"), "");
}

// The "models/" prefix is gone from both the names and the capability keys. "none" states neither
// a limit nor thinking, so it appears only among the names.
TEST_F(CatalogTest, GeminiCatalog) {
  serve(R"({"models":[{"name":"models/gemini-x","inputTokenLimit":1048576,"thinking":true},
    {"name":"models/embed","thinking":false},{"name":"models/none"}]})");
  auto r = ListModelsAndMetadata(ctx_, client("gemini", "/v1beta"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Models, (std::vector<std::string>{"embed", "gemini-x", "none"}));
  EXPECT_EQ(r->Capabilities["gemini-x"].ContextWindow, 1048576);
  EXPECT_EQ(r->Capabilities["gemini-x"].Reasoning, "supported");
  EXPECT_EQ(r->Capabilities["embed"].Reasoning, "unsupported");
  EXPECT_EQ(r->Capabilities.count("none"), 0u);
  auto reqs = server_.Requests();
  EXPECT_EQ(reqs[0].path, "/v1beta/models?pageSize=1000");
  EXPECT_EQ(reqs[0].headers.Get("x-goog-api-key"), "key");
}

}  // namespace
}  // namespace norvel::llm

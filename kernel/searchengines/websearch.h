// Web search: one query to the configured engine (Tavily, SerpAPI or Aliyun
// IQS), its answer mapped into an engine-independent SearchResponse whose
// JSON text is the output of the model's "web_search" tool.
//
//   auto resp = searchengines::Search(ctx, engine, "weather in Lyon", 5);
//   auto text = json::Marshal(*resp);   // {"query","provider","results"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "model/records.h"
#include "protocol/records.h"

namespace norvel::searchengines {

// One result: title, url and snippet, always written.
using SearchResult = protocol::SearchSource;

struct SearchResponse {
  std::string Query{};
  std::string Provider{};
  std::vector<SearchResult> Results{};  // null when there are none

  bool operator==(const SearchResponse&) const = default;
  NORVEL_JSON_FIELDS(json::Field("query", &SearchResponse::Query),
                     json::Field("provider", &SearchResponse::Provider),
                     json::Field("results", &SearchResponse::Results, json::NullIfEmpty));
};
NORVEL_JSON_CODEC(SearchResponse);

// The arguments of the "web_search" tool.
struct Args {
  std::string Query{};
  int64_t Limit = 0;

  NORVEL_JSON_FIELDS(json::Field("query", &Args::Query), json::Field("limit", &Args::Limit));
};
NORVEL_JSON_CODEC(Args);

// Engine types.
inline constexpr std::string_view kTavily = "tavily";
inline constexpr std::string_view kSerpAPI = "serpapi";
inline constexpr std::string_view kAliyunIQS = "aliyun-iqs";

// Hosts of the engines' default endpoints (settings; schemes and paths are
// the engines' own).
struct Endpoints {
  std::string tavilyHost = "api.tavily.com";
  std::string serpAPIHost = "serpapi.com";
  std::string aliyunIQSHost = "cloud-iqs.aliyuncs.com";
};
Endpoints CurrentEndpoints();
void SetEndpoints(Endpoints e);

// The default endpoint of an engine type ("" for an unknown type).
std::string DefaultEndpoint(std::string_view type);

// Searches with the engine (none, or disabled: refused). limit <= 0 asks for
// 5 results, more than 10 for 10.
Result<SearchResponse> Search(const Context& ctx,
                              const std::optional<model::SearchEngineConfig>& row,
                              std::string_view query, int64_t limit);

// Pieces of Search, exposed for tests.
Result<std::string> endpointWithPath(std::string_view baseURL, std::string_view defaultURL,
                                     std::string_view suffix);
Result<std::string> aliyunIQSEndpoint(std::string_view baseURL);
std::string aliyunAuthorization(std::string_view key);
std::string cleanSnippet(std::string_view text);

// Answer limits.
inline constexpr size_t kMaxResponseBytes = 4 << 20;
inline constexpr size_t kMaxSnippetRunes = 4000;

}  // namespace norvel::searchengines

// The provider, search-engine and web-search requests, as functions the
// frame server registers for its methods.
//
// Each takes the store (null when the server has no application database)
// and the decoded params, and answers the result record or an error:
//   - IsRefusal(err): reply -32602 with err.Message();
//   - any other error: reply -32603 with err.Message().
// The server decodes params itself and answers "invalid params" when they do
// not decode, except for "provider/discover", whose undecodable params are
// answered -32602 "invalid provider" (kInvalidProvider).
//
//   "provider/list"     ProviderList(ctx, providers)
//   "provider/create"   ProviderCreate(ctx, providers, ProviderCreateParams)
//   "provider/update"   ProviderUpdate(ctx, providers, ProviderUpdateParams)
//   "provider/delete"   ProviderDelete(ctx, providers, ProviderIDParams)
//   "provider/models"   ProviderModels(ctx, providers, ProviderIDParams)
//   "provider/autoMark" ProviderAutoMark(ctx, providers, ProviderIDParams)
//   "provider/discover" ProviderDiscover(ctx, providers, ProviderCreateParams)
//   "search/list"       SearchList(ctx, engines)
//   "search/create"     SearchCreate(ctx, engines, SearchEngineCreateParams)
//   "search/update"     SearchUpdate(ctx, engines, SearchEngineUpdateParams)
//   "search/delete"     SearchDelete(ctx, engines, SearchEngineIDParams)
//   "search/test"       SearchTest(ctx, engines, SearchEngineTestParams)
//
// The "web_search" tool of sessions: WebSearchHandler(engines).
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "protocol/settings_records.h"
#include "providers/store.h"
#include "searchengines/store.h"
#include "tools/registry.h"

namespace norvel::providers {

// The answer {} of the delete methods.
struct EmptyResult {
  bool operator==(const EmptyResult&) const = default;
  NORVEL_JSON_FIELDS();
};
NORVEL_JSON_CODEC(EmptyResult);

// Result of "search/list".
struct SearchListResult {
  std::vector<protocol::SearchEngineView> Engines{};

  bool operator==(const SearchListResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("engines", &SearchListResult::Engines));
};
NORVEL_JSON_CODEC(SearchListResult);

inline constexpr std::string_view kInvalidProvider = "invalid provider";

// A refusal of the request's params (-32602).
Error Refused(std::string message);
bool IsRefusal(const Error& err);

Result<protocol::ProviderListResult> ProviderList(const Context& ctx, const Store* providers);
Result<protocol::ProviderView> ProviderCreate(const Context& ctx, const Store* providers,
                                              const protocol::ProviderCreateParams& p);
Result<protocol::ProviderView> ProviderUpdate(const Context& ctx, const Store* providers,
                                              const protocol::ProviderUpdateParams& p);
Result<EmptyResult> ProviderDelete(const Context& ctx, const Store* providers,
                                   const protocol::ProviderIDParams& p);
Result<protocol::ProviderModelsResult> ProviderModels(const Context& ctx, const Store* providers,
                                                      const protocol::ProviderIDParams& p);
Result<protocol::ProviderAutoMarkResult> ProviderAutoMark(const Context& ctx,
                                                          const Store* providers,
                                                          const protocol::ProviderIDParams& p);
// Probes an endpoint that is not saved: its models and what it says of them.
Result<protocol::ProviderModelsResult> ProviderDiscover(const Context& ctx, const Store* providers,
                                                        const protocol::ProviderCreateParams& p);

Result<SearchListResult> SearchList(const Context& ctx, const searchengines::Store* engines);
Result<protocol::SearchEngineView> SearchCreate(const Context& ctx,
                                                const searchengines::Store* engines,
                                                const protocol::SearchEngineCreateParams& p);
Result<protocol::SearchEngineView> SearchUpdate(const Context& ctx,
                                                const searchengines::Store* engines,
                                                const protocol::SearchEngineUpdateParams& p);
Result<EmptyResult> SearchDelete(const Context& ctx, const searchengines::Store* engines,
                                 const protocol::SearchEngineIDParams& p);
Result<protocol::SearchEngineTestResult> SearchTest(const Context& ctx,
                                                    const searchengines::Store* engines,
                                                    const protocol::SearchEngineTestParams& p);

// The handler of the "web_search" tool: SearchTool with the store (which
// must outlive every session using it).
tools::Handler WebSearchHandler(const searchengines::Store* engines);

}  // namespace norvel::providers

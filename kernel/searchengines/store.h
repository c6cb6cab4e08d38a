// The search-engine service: the web-search engines the user configures,
// checked, shown as SearchEngineView, tested, and the active one picked.
//
//   searchengines::Store engines(appdb);   // appdb outlives the store
//   auto engine = engines.Active(ctx);     // first enabled engine with a key
//   auto resp = searchengines::Search(ctx, *engine, query, limit);
//
// No state of its own: the active engine is chosen anew for every search.
// Validation failures are Invalid (base/invalid.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appdb/store.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/settings_records.h"
#include "searchengines/websearch.h"

namespace norvel::searchengines {

class Store {
 public:
  explicit Store(appdb::ApplicationStore* db) : db_(db) {}

  Result<std::vector<protocol::SearchEngineView>> List(const Context& ctx) const;
  // The first engine (lowest id) that is enabled and has a key; none is not
  // an error.
  Result<std::optional<model::SearchEngineConfig>> Active(const Context& ctx) const;
  Result<bool> AnyEnabled(const Context& ctx) const;
  Result<protocol::SearchEngineView> Create(const Context& ctx,
                                            const protocol::SearchEngineCreateParams& p) const;
  Result<protocol::SearchEngineView> Update(const Context& ctx,
                                            const protocol::SearchEngineUpdateParams& p) const;
  Error Delete(const Context& ctx, int64_t id) const;
  // One search of 3 results with the stored engine, enabled or not.
  Result<protocol::SearchEngineTestResult> Test(const Context& ctx,
                                                const protocol::SearchEngineTestParams& p) const;

  appdb::ApplicationStore* db() const { return db_; }

 private:
  Result<std::vector<model::SearchEngineConfig>> rows(const Context& ctx) const;
  Result<model::SearchEngineConfig> row(const Context& ctx, int64_t id) const;

  appdb::ApplicationStore* db_;
};

// The display name of an engine type.
std::string label(std::string_view type);
protocol::SearchEngineView view(const model::SearchEngineConfig& row);

// The "web_search" tool: decodes {query, limit}, searches with the active
// engine and answers the compact JSON of the SearchResponse.
Result<std::string> SearchTool(const Context& ctx, const Store& store, std::string_view args);

}  // namespace norvel::searchengines

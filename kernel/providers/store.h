// The provider service: the model services the user configures, checked on
// every change, shown as ProviderView, and resolved into a session's model
// configuration and key.
//
//   providers::Store providers(appdb);          // appdb outlives the store
//   auto views = providers.List(ctx);
//   protocol::ModelConfig cfg{.ProviderID = 3, .Model = "gpt-4o"};
//   auto key = providers.Resolve(ctx, cfg);     // fills cfg in place
//
// Every call reads the rows it needs; Resolve keeps what it made of a row
// while the row, the configuration asked for and the settings stay the
// same. Validation failures of Create and Update are Invalid
// (base/invalid.h); other errors are failures of the database or the service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appdb/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "protocol/records.h"
#include "protocol/settings_records.h"
#include "providers/models.h"
#include "providers/routes.h"

namespace norvel::providers {

// What a model service's catalog says: its model names (in the order the
// service gives) and what is known of each.
struct ModelListing {
  std::vector<std::string> Models;
  CapabilityMap Capabilities;
};

// Asks the endpoint of a filled configuration for its catalog.
using ModelLister = std::function<Result<ModelListing>(const Context& ctx, const std::string& key,
                                                       const protocol::ModelConfig& cfg)>;

// The model client's catalog request (ForModel, then ListModelsAndMetadata).
ModelLister DefaultModelLister();

class Store {
 public:
  // db must outlive the store. An empty lister uses DefaultModelLister.
  explicit Store(appdb::ApplicationStore* db, ModelLister lister = {});

  Result<std::vector<protocol::ProviderView>> List(const Context& ctx) const;
  Result<protocol::ProviderView> Create(const Context& ctx,
                                        const protocol::ProviderCreateParams& p) const;
  Result<protocol::ProviderView> Update(const Context& ctx,
                                        const protocol::ProviderUpdateParams& p) const;
  Error Delete(const Context& ctx, int64_t id) const;
  // Fills cfg from its provider (endpoint, dialect, profile, capabilities,
  // context window) and answers the provider's key (empty for local
  // services that need none).
  Result<std::string> Resolve(const Context& ctx, protocol::ModelConfig& cfg) const;
  Result<protocol::ProviderModelsResult> FetchModels(const Context& ctx, int64_t id) const;
  Result<protocol::ProviderAutoMarkResult> AutoMark(const Context& ctx, int64_t id) const;

  appdb::ApplicationStore* db() const { return db_; }

 private:
  // One resolved configuration per provider: a session resolves the same
  // one for every turn. Shared, so that its row is compared and its
  // configuration copied without holding resolvedMu_.
  struct Resolved {
    model::Provider row;
    uint64_t settings = 0;
    protocol::ModelConfig asked, filled;
    std::string key;
  };
  appdb::ApplicationStore* db_;
  ModelLister lister_;
  mutable Mutex resolvedMu_;
  mutable std::map<int64_t, std::shared_ptr<const Resolved>> resolved_ GUARDED_BY(resolvedMu_);
};

// Resolve without the row lookup.
Result<std::string> resolveProvider(const model::Provider& row, protocol::ModelConfig& cfg);
// The row as the host sees it.
protocol::ProviderView view(const model::Provider& row);

// The default endpoint of a row for a route: the native Gemini or Anthropic
// address for those dialects on non-local profiles, else the profile's
// preset (empty when there is none).
std::string defaultBaseURL(const model::Provider& row, const protocol::ModelRouteView& route);
// The preset endpoint of a profile, or empty.
std::string presetBaseURL(std::string_view profile);

// The refusal of a local service's address.
Error invalidLocalEndpoint();
// "Provider not found (id=...): " followed by the cause.
Error providerNotFound(int64_t id, const Error& cause);

}  // namespace norvel::providers

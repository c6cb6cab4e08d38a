/*
 * Supplies the default lister, which builds a client from a key and a model config, fetches the
 * endpoint's catalog and returns its models and capabilities, stopping at the first error.
 */
#include "llm/catalog.h"
#include "llm/client.h"
#include "providers/store.h"

namespace norvel::providers {

ModelLister DefaultModelLister() {
  return [](const Context& ctx, const std::string& key,
            const protocol::ModelConfig& cfg) -> Result<ModelListing> {
    NORVEL_ASSIGN_OR_RETURN(llm::Client client, llm::ForModel(key, cfg));
    NORVEL_ASSIGN_OR_RETURN(llm::CatalogListing listing, llm::ListModelsAndMetadata(ctx, client));
    return ModelListing{std::move(listing.Models), std::move(listing.Capabilities)};
  };
}

}  // namespace norvel::providers

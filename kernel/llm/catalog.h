// Model catalogs: a service's model list at its dialect's catalog path, the
// clean model names, and what the service says about each model.
//
//   auto client = llm::ForModel(key, cfg);
//   auto listing = llm::ListModelsAndMetadata(ctx, *client);
//   listing->Models        // sorted, unique, trimmed names
//   listing->Capabilities  // name -> what is known (only known models)
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "llm/client.h"
#include "model/model.h"

namespace norvel::llm {

// The catalog's address is decided by this host (the Anthropic API host
// selects the newer catalog version). A setting so tests can point it
// elsewhere.
std::string CatalogAnthropicHost();
void SetCatalogAnthropicHost(std::string host);

struct CatalogListing {
  std::vector<std::string> Models;
  std::map<std::string, model::ModelCapabilities> Capabilities;
};

// The authorised GET request of the client's model catalog.
Result<http::Request> CatalogRequest(const Client& c);
// The model names of a catalog body in the client's dialect.
Result<std::vector<std::string>> DecodeCatalog(const Client& c, std::string_view body);
// Fetches and decodes the names.
Result<std::vector<std::string>> ListModels(const Context& ctx, const Client& c);
// Fetches the catalog and derives the names and the capabilities per model.
Result<CatalogListing> ListModelsAndMetadata(const Context& ctx, const Client& c);

// Catalog bodies are read up to this size.
inline constexpr size_t kMaxCatalogBody = 4 << 20;

}  // namespace norvel::llm

// Public capability catalogs (the models catalog "api.json" and the LiteLLM
// price and context-window table), merged into one Catalog that is kept for
// six hours for the whole process, and auto-marking of a provider's models
// with what they say.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "protocol/records.h"

namespace norvel::providers {

// What the catalogs know of one model.
struct Entry {
  model::ModelCapabilities Capabilities;
  std::vector<protocol::ModelRole> Roles;  // each at most once, first met first
  int64_t Context = 0;                     // the largest window any source gave
  bool NonChat = false;                    // embedding, rerank, speech, images, ...
};

struct Catalog {
  std::map<std::string, Entry> byName;  // normalised name -> entry
  // Non-empty when only one of the two catalogs could be fetched.
  std::string Note;

  // The entry of a model name, also found by the part after its last "/".
  const Entry* Lookup(std::string_view name) const;
  // Adds under the name and, for "a/b", also under "b".
  void add(std::string_view name, const Entry& e);
  void addOne(std::string_view name, const Entry& e);
};

// The trimmed, lower-cased name.
std::string normalizeModelName(std::string_view name);

Result<Catalog> ParseCatalog(std::string_view bytes);
Result<Catalog> ParseLiteLLM(std::string_view bytes);

// Both catalogs fetched in parallel and merged; cached for six hours unless
// one of them failed. Concurrent callers wait for the fetch that runs.
Result<std::shared_ptr<const Catalog>> FetchCatalog(const Context& ctx);

// Forgets the cached catalog (tests).
void resetCatalogCache();

}  // namespace norvel::providers

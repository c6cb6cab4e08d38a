/*
 * Updates a provider's model marks with the roles and context windows the merged catalog knows,
 * and stores the matching capabilities beside them as supplemental metadata. The row is read
 * before the catalog is fetched, and its revision and old metadata go along with the write. An
 * edit made during the fetch therefore makes the write report false, and the call fails instead of
 * overwriting it.
 */
#include "base/time.h"
#include "providers/catalog.h"
#include "providers/store.h"

namespace norvel::providers {

Result<protocol::ProviderAutoMarkResult> Store::AutoMark(const Context& ctx, int64_t id) const {
  auto read = db_->GetProvider(ctx, id);
  if (!read.ok()) return providerNotFound(id, read.error());
  const model::Provider row = std::move(read).value();
  NORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const Catalog> catalog, FetchCatalog(ctx));

  protocol::ProviderAutoMarkResult out;
  catalogMetadata meta = stampedMetadata(row);
  // Starts from empty, so a model the catalog no longer knows loses what an earlier run stored for
  // it.
  meta.Supplemental = {};
  meta.SupplementalAt = timeutil::UnixMillis();
  std::vector<std::string> marks;
  for (const std::string& mark : decodeModels(row.Models)) {
    protocol::ParsedModel parsed = protocol::ParseModelMark(mark);
    const Entry* entry = catalog->Lookup(parsed.Name);
    if (entry == nullptr) {
      marks.push_back(mark);
      // The guess only picks the counter; the mark itself is kept as it was.
      if (GuessRolesByName(parsed.Name).empty()) {
        out.Unmatched++;
      } else {
        out.Guessed++;
      }
      continue;
    }
    for (const protocol::ModelRole& role : entry->Roles) {
      if (std::find(parsed.Roles.begin(), parsed.Roles.end(), role) == parsed.Roles.end()) {
        parsed.Roles.push_back(role);
      }
    }
    parsed.Context = std::max(parsed.Context, entry->Context);
    marks.push_back(protocol::FormatModelMark(parsed));
    out.Matched++;

    model::ModelCapabilities caps = entry->Capabilities;
    caps.ContextWindow = entry->Context;
    // Looks at the catalog's roles, not the mark's: a vision role typed by the user is no evidence
    // from the catalog.
    if (std::find(entry->Roles.begin(), entry->Roles.end(), protocol::kModelRoleVision) !=
        entry->Roles.end()) {
      caps.Vision = std::string(model::kCapabilitySupported);
    }
    meta.Supplemental[parsed.Name] = caps;
  }

  NORVEL_ASSIGN_OR_RETURN(bool written,
                          db_->UpdateProviderCatalog(ctx, id, row.Revision, row.ModelMetadata,
                                                     encodeMetadata(meta), encodeModels(marks)));
  if (!written) {
    return Error::New("model service configuration changed while fetching capabilities");
  }
  NORVEL_ASSIGN_OR_RETURN(model::Provider updated, db_->GetProvider(ctx, id));
  out.Provider = view(updated);
  out.Note = catalog->Note;
  return out;
}

}  // namespace norvel::providers

// Model lists, role guesses and capability overrides of a provider row.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "model/model.h"
#include "model/records.h"
#include "protocol/records.h"
#include "protocol/settings_records.h"

namespace norvel::providers {

// Capability key -> the layer that set it last.
using Evidence = std::map<std::string, protocol::CapabilitySource>;
using CapabilityMap = std::map<std::string, model::ModelCapabilities>;

// A JSON column read leniently: absent, null or undecodable gives T{}.
template <class T>
T decodeColumn(const model::JSON& column) {
  T out{};
  if (column.empty() || json::Unmarshal(column.str(), out)) return T{};
  return out;
}

// The stored form of a model list: the merged marks as a JSON array ("[]"
// for none).
model::JSON encodeModels(const std::vector<std::string>& marks);
// The marks of a stored list; absent, null or undecodable gives none.
std::vector<std::string> decodeModels(const model::JSON& models);

// Folds marks of the same model (names compared without case) into one,
// in first-seen order: roles joined, the larger context window kept, the
// name as first written. Blank marks and marks without a name are dropped.
std::vector<std::string> MergeModelEntries(const std::vector<std::string>& marks);

// The role a model's name suggests (at most one), or none.
std::vector<protocol::ModelRole> GuessRolesByName(std::string_view name);

// Copies every field that `from` sets into `target`, recording `source` as
// the evidence of each (evidence may be null).
void mergeCapabilities(model::ModelCapabilities& target, Evidence* evidence,
                       const model::ModelCapabilities& from,
                       const protocol::CapabilitySource& source);

// The user's capability overrides of a row; absent or undecodable gives none.
CapabilityMap capabilityOverrides(const model::Provider& row);
// Checks overrides and answers their stored form; refusals are Invalid.
Result<model::JSON> validateCapabilityOverrides(const CapabilityMap& overrides);

}  // namespace norvel::providers

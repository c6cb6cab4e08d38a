// Service profiles and model routes: which dialect each model of a provider
// speaks, what it can do, and which source said so.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/records.h"
#include "protocol/settings_records.h"
#include "providers/models.h"

namespace norvel::providers {

using OverrideMap = std::map<std::string, model::APIProtocol>;

// "ollama", "lm-studio" and "local".
bool isLocalProfile(std::string_view profile);

// The kind of service: the type itself, or for "openai-compatible" the
// vendor recognised from the base URL's host.
std::string serviceProfile(const model::Provider& row);

// The row's per-model dialect overrides; absent or undecodable gives none.
OverrideMap modelOverrides(const model::Provider& row);
// Checks overrides and answers their stored form; refusals are Invalid.
Result<model::JSON> validateOverrides(const OverrideMap& overrides);

// SHA-256 (hex) of type, base URL and key: stored metadata is only trusted
// while all three are unchanged.
std::string catalogIdentity(const model::Provider& row);

// What the endpoint and the public catalogs said about the models of a row
// (the ModelMetadata column).
struct catalogMetadata {
  std::string Identity{};
  int64_t FetchedAt = 0;       // Unix ms
  int64_t SupplementalAt = 0;  // Unix ms
  CapabilityMap Supplemental{};
  std::string Profile{};
  std::string BaseURL{};
  CapabilityMap Models{};

  NORVEL_JSON_FIELDS(json::Field("identity", &catalogMetadata::Identity, json::IfSet),
                     json::Field("fetchedAt", &catalogMetadata::FetchedAt, json::IfSet),
                     json::Field("supplementalAt", &catalogMetadata::SupplementalAt, json::IfSet),
                     json::Field("supplemental", &catalogMetadata::Supplemental, json::IfSet),
                     json::Field("profile", &catalogMetadata::Profile),
                     json::Field("baseUrl", &catalogMetadata::BaseURL),
                     json::Field("models", &catalogMetadata::Models, json::NullIfEmpty));
};

// The row's metadata when it decodes and still belongs to the row (same
// profile, base URL and identity); otherwise an empty record.
catalogMetadata ownMetadata(const model::Provider& row);
// A fresh or kept record stamped with the row's identity, profile and URL.
catalogMetadata stampedMetadata(const model::Provider& row);
model::JSON encodeMetadata(const catalogMetadata& m);

// The routes of one row, compiled once for several names.
struct routeResolver {
  model::Provider provider;
  std::string profile;
  CapabilityMap metadata;
  CapabilityMap supplemental;
  int64_t fetchedAt = 0;
  int64_t supplementalAt = 0;
  OverrideMap overrides;
  CapabilityMap userOverrides;
  std::set<std::string> visions;
  std::set<std::string> audios;
  std::vector<std::string> names;

  protocol::ModelRouteView resolve(std::string_view name) const;
};

routeResolver compileRoutes(const model::Provider& row);
protocol::ModelRouteView resolveRoute(const model::Provider& row, std::string_view model);
std::map<std::string, protocol::ModelRouteView> modelRoutes(const model::Provider& row);
std::map<std::string, protocol::ModelRouteView> modelRoutes(const routeResolver& r);

// The publication time of a built-in source (Unix ms), 0 for the others.
int64_t officialTime(std::string_view source);

// Unix ms of a row time (0 when unset).
int64_t unixMillis(const model::Time& t);

}  // namespace norvel::providers

// The step-by-step check of the network path to a model service.
#pragma once

#include <string>

#include "base/context.h"
#include "base/http.h"
#include "protocol/records.h"

namespace norvel::server {

// The plain-text report of a diagnosis: the address, the name lookup,
// connection and TLS phases, the catalog's HTTP answer and whether the model
// is listed. Sends only the dialect's catalog request, follows no redirect,
// and never quotes a response body, header or key.
std::string probeNetwork(const Context& ctx, const std::string& key, const http::Client& client,
                         const protocol::ModelConfig& cfg);

}  // namespace norvel::server

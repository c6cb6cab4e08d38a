// Steps of history views and saves that belong to code mode, still to come:
// it keeps no traces yet, so there is nothing to add or copy.
#include "agent/session.h"

namespace norvel::agent {

std::vector<protocol::Item> Session::withCodeTraces(std::vector<protocol::Item> items) { return items; }

Error Session::saveCodeTraces(const Context&, store::Store&) { return Error(); }

}  // namespace norvel::agent

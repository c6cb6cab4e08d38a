// Steps of history views and saves that belong to tool families still to
// come: code mode keeps no traces and audio input keeps no rejected routes
// yet, so there is nothing to add, annotate or copy.
#include "agent/session.h"

namespace norvel::agent {

std::vector<protocol::Item> Session::withCodeTraces(std::vector<protocol::Item> items) { return items; }

Error Session::saveCodeTraces(const Context&, store::Store&) { return Error(); }

void Session::noteAudioRejections() {}

std::vector<llm::Message> Session::withAudioRejections(std::vector<llm::Message> messages) { return messages; }

Error Session::saveAudioRejections(const Context&, store::Store&) { return Error(); }

}  // namespace norvel::agent

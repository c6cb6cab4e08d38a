// The plugin host's side of the request service: the plugin requests and
// the sessions' mailbox from the email plugin.
#pragma once

#include <memory>

#include "agent/emitter.h"

namespace norvel::pluginhost {
class Service;
}

namespace norvel::server {

// A session's mailbox: the email plugin's account, read afresh on each call.
agent::Mailbox pluginMailbox(std::shared_ptr<pluginhost::Service> svc);

}  // namespace norvel::server

// Construction, shutdown and routing steps whose services are still to come.
#include "server/server.h"

namespace norvel::server {

void Server::serveStarted(const Context&) {}

void Server::captureTimeline(const protocol::Frame&) {}

void Server::closeSessions() {}

void Server::registerServices() {}

void Server::turnCompleted(const protocol::TurnNotification&) {}

}  // namespace norvel::server

// Construction, shutdown and routing steps whose services are still to come.
#include "server/server.h"

namespace norvel::server {

void Server::serveStarted(const Context&) {}

void Server::captureTimeline(const protocol::Frame&) {}

void registerSessionMethods(Server& s);
void registerTurnMethods(Server& s);
void registerProviderMethods(Server& s);

void Server::registerServices() {
  registerSessionMethods(*this);
  registerTurnMethods(*this);
  registerProviderMethods(*this);
}

}  // namespace norvel::server

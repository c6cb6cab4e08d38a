// The serve context handed to the sub-agent hub, and the routing of every
// service's methods.
#include "server/collab.h"
#include "server/server.h"

namespace norvel::server {

// collab_ is dereferenced without a null test, so the hub has to be in place before this runs.
void Server::serveStarted(const Context& ctx) { collab_->setContext(ctx); }

// Declared here rather than in a header, so a signature that drifts from its definition shows up
// only at link time.
void registerSessionMethods(Server& s);
void registerTurnMethods(Server& s);
void registerWorkMethods(Server& s);
void registerSearchMethods(Server& s);
void registerTimelineMethods(Server& s);
void registerProviderMethods(Server& s);
void registerMobileMailMethods(Server& s);
void registerMCPMethods(Server& s);
void registerMobileMCPMethods(Server& s);
void registerPluginMethods(Server& s);

// A new service needs both a declaration above and a call here; declared alone, its methods are
// never routed from this function.
void Server::registerServices() {
  registerSessionMethods(*this);
  registerTurnMethods(*this);
  registerWorkMethods(*this);
  registerSearchMethods(*this);
  registerTimelineMethods(*this);
  registerProviderMethods(*this);
  registerMobileMailMethods(*this);
  registerMCPMethods(*this);
  registerMobileMCPMethods(*this);
  registerPluginMethods(*this);
}

}  // namespace norvel::server

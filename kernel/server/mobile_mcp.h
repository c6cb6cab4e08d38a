// The mobile app's MCP connections (streamable HTTP over HTTPS, each a
// sealed row of the application database) and the public MCP catalogs the
// settings search.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/session.h"
#include "base/context.h"
#include "base/json_record.h"
#include "mcpclient/client.h"
#include "protocol/settings_records.h"

namespace norvel::appdb {
class ApplicationStore;
}

namespace norvel::server {

// Where the catalogs are read. Settings, so tests point them at loopback.
struct MarketSettings {
  std::string registryAPI = "https://registry.modelcontextprotocol.io";
  std::string modelScopeAPI = "https://modelscope.cn";
  std::string modelScopeWeb = "https://modelscope.cn";
  // The registry server whose entry links to a documentation page of ours.
  std::string docsServer = "io.github.github/github-mcp-server";
  std::string docsPage = "https://github.com/github/github-mcp-server";
};
MarketSettings CurrentMarketSettings();
void SetMarketSettings(MarketSettings s);

struct mobileMCPConnection {
  std::string ID;
  std::string URL;
  std::map<std::string, std::string> Headers;
  bool Enabled = false;
  NORVEL_JSON_FIELDS(json::Field("id", &mobileMCPConnection::ID), json::Field("url", &mobileMCPConnection::URL),
                     json::Field("headers", &mobileMCPConnection::Headers),
                     json::Field("enabled", &mobileMCPConnection::Enabled));
};

// The normalised connection, or the refusal of its address or headers.
Result<mobileMCPConnection> validateMobileMCP(const std::string& id, const std::string& url,
                                              const std::map<std::string, std::string>& headers, bool enabled);
Result<mobileMCPConnection> loadMobileMCP(const Context& ctx, appdb::ApplicationStore& db, const std::string& id);
// The server configuration of a saved, enabled connection.
Result<protocol::MCPServerConfig> resolveMobileMCP(const Context& ctx, appdb::ApplicationStore& db,
                                                   const std::string& id);
// A session's resolver of saved connections.
agent::MobileMCPResolver mobileMCPResolver(std::shared_ptr<appdb::ApplicationStore> db);

// The tools of a connection as the settings list them: names and
// descriptions with the connection's secrets masked, and no tool whose name
// holds one.
std::vector<protocol::MCPToolInfo> listedTools(const std::vector<mcpclient::ToolDef>& tools, const std::string& url,
                                               const std::map<std::string, std::string>& headers);

// An IPv4 or IPv6 address rather than a host name.
bool ipLiteral(const std::string& host);

// The normalised form of a catalog address, or empty when it is not a
// public HTTPS address.
std::string marketHTTPS(const std::string& text);

}  // namespace norvel::server

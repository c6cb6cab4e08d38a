// "norvel-kernel mcp-search --app-db=PATH": a stdio MCP server with one
// tool, web_search, over the active search engine of that database. The
// channel sessions mount it.
#pragma once

#include <istream>
#include <ostream>
#include <string>

namespace norvel::server {

// Serves requests read line by line from in until it ends; the exit status.
int ServeSearchMCP(const std::string& appDB, std::istream& in, std::ostream& out, std::ostream& log);

}  // namespace norvel::server

/*
 * Answers newline-delimited JSON-RPC requests from a stream, one at a time and in order, until the
 * stream ends. The database is opened once before the loop, and the search engine store built on
 * it serves each tool call. A search result or a search failure becomes MCP text content in an
 * ordinary reply. Replies go to out and database errors to log, so that out carries nothing but
 * protocol lines.
 */
#include "server/mcp_search.h"

#include <nlohmann/json.hpp>

#include "agent/session.h"
#include "appdb/appdb.h"
#include "appdb/store.h"
#include "searchengines/store.h"

namespace norvel::server {

namespace {

using nlohmann::json;

constexpr const char* kProtocolVersion = "2025-03-26";

json errorReply(const json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json result(const json& id, json value) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}}; }

}  // namespace

int ServeSearchMCP(const std::string& appDB, std::istream& in, std::ostream& out, std::ostream& log) {
  auto db = appdb::Open(appDB);
  if (!db.ok()) {
    log << "mcp-search: " << db.error().Message() << "\n";
    return 1;
  }
  std::shared_ptr<appdb::ApplicationStore> store = std::move(*db);
  searchengines::Store engines(store.get());
  const json tool = {{"name", "web_search"},
                     {"description", std::string(agent::kWebSearchDescription)},
                     {"inputSchema", json::parse(agent::kWebSearchSchema)}};
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // The last argument turns exceptions off: a malformed line gives a discarded value, which the
    // next check catches, and the loop goes on.
    json req = json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object()) {
      // The id is null because none could be read from the line. The flush matters on a pipe,
      // where the client waits for the reply before it sends more.
      out << errorReply(nullptr, -32700, "parse error").dump() << "\n" << std::flush;
      continue;
    }
    if (!req.contains("id")) continue;  // notifications need no answer
    const json id = req["id"];
    const std::string method = req.value("method", "");
    json reply;
    if (method == "initialize") {
      reply = result(id, {{"protocolVersion", kProtocolVersion},
                          {"capabilities", {{"tools", json::object()}}},
                          {"serverInfo", {{"name", "norvel-web-search"}, {"version", "1"}}}});
    } else if (method == "ping") {
      reply = result(id, json::object());
    } else if (method == "tools/list") {
      reply = result(id, {{"tools", json::array({tool})}});
    } else if (method == "tools/call") {
      const json params = req.value("params", json::object());
      if (!params.is_object() || params.value("name", "") != "web_search") {
        reply = errorReply(id, -32602, "unknown tool");
      } else {
        json args = params.contains("arguments") ? params["arguments"] : json::object();
        Result<std::string> text = searchengines::SearchTool(Context::Background(), engines, args.dump());
        // A failed search is still a JSON-RPC result, with isError true and the message as text,
        // so the caller reads it as tool output. Protocol errors are kept for unknown tools and
        // methods.
        bool failed = !text.ok();
        std::string body = failed ? text.error().Message() : *text;
        reply = result(id, {{"content", json::array({{{"type", "text"}, {"text", body}}})}, {"isError", failed}});
      }
    } else {
      reply = errorReply(id, -32601, "method not found");
    }
    // The replace handler turns invalid UTF-8, which a search result may carry, into U+FFFD; the
    // default handler would throw out of the loop.
    out << reply.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
  }
  if (Error e = store->Close()) log << "mcp-search: " << e.Message() << "\n";
  return 0;
}

}  // namespace norvel::server

// The catalog as the model meets it: script identifiers of tool names, the
// exec tool's description with its signatures, the rendering of argument
// schemas as type declarations, and the search behind tool_search and
// tool_describe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "codemode/runtime.h"

namespace norvel::codemode {

// The script identifier of a tool name: ASCII letters, digits (not first)
// and "_", every other character "_", outer "_" trimmed; "tool" when empty.
std::string Identifier(std::string_view name);
// A copy of the list with every Ident set, clashes getting "_2", "_3", ...
std::vector<Tool> AssignIdentifiers(const std::vector<Tool>& list);

// The exec tool's description for a catalog.
std::string Description(const std::vector<Tool>& catalog);

// A JSON Schema as a TypeScript type ("unknown" for what cannot be shown).
std::string RenderType(std::string_view schema);

// The JSON result of a search over the catalog pinned in ctx: by query
// terms, or the one tool named exactly name.
Result<std::string> discover(const Runtime& rt, const Context& ctx, std::string_view query,
                             std::string_view name, size_t limit);

}  // namespace norvel::codemode

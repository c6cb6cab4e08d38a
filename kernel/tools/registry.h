// Tools and the per-session tool registry, with the helpers every tool body
// uses: the argument decoder, its explanation for the model, the schema
// builder and the lexical containment test.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/mutex.h"

namespace norvel::tools {

class Env;

// What a tool does. Tools carry "read", "write" or "exec"; approval requests
// also use "write-outside" and "external".
using Effect = std::string;
inline constexpr const char* kEffectRead = "read";
inline constexpr const char* kEffectWrite = "write";
inline constexpr const char* kEffectExec = "exec";
inline constexpr const char* kEffectWriteOutside = "write-outside";
inline constexpr const char* kEffectExternal = "external";

// What a handler returns: a text for the model and an error; both may be set
// (a timed-out command returns its preview with the error).
struct ToolOutput {
  std::string text;
  Error error;

  ToolOutput() = default;
  ToolOutput(std::string t) : text(std::move(t)) {}  // NOLINT: implicit on purpose
  ToolOutput(Error e) : error(std::move(e)) {}       // NOLINT
  ToolOutput(std::string t, Error e) : text(std::move(t)), error(std::move(e)) {}
};

// Runs one tool call: (context, raw JSON arguments, the call's environment).
using Handler = std::function<ToolOutput(const Context&, std::string_view, Env&)>;

// A tool, copied by value.
struct Tool {
  std::string Name;
  std::string Description;
  // The argument schema exactly as `schema` wrote it.
  std::string Schema;
  tools::Effect Effect;
  tools::Handler Handler;

  // Only "read" tools may run side by side.
  bool ParallelSafe() const { return Effect == kEffectRead; }
};

// The ordered tool set of one session.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Error Register(Tool tool) EXCLUDES(mu);
  // A copy of the tool; found is false (and the record empty) for an
  // unknown name.
  std::pair<Tool, bool> Get(std::string_view name) const EXCLUDES(mu);
  // Whether a tool of that name is registered, without copying it.
  bool Has(const std::string& name) const EXCLUDES(mu);
  // Copies of all tools in registration order.
  std::vector<Tool> List() const EXCLUDES(mu);
  // Calls fn on each tool in registration order under the read lock, so a
  // caller takes only the fields it needs; fn must not call the registry.
  void Visit(const std::function<void(const Tool&)>& fn) const EXCLUDES(mu);
  // The names sorted by byte value.
  std::vector<std::string> Names() const EXCLUDES(mu);
  size_t Len() const EXCLUDES(mu);
  // Swaps in the given tools as one step; on a refusal nothing changes.
  Error Replace(std::vector<Tool> tools) EXCLUDES(mu);

 private:
  mutable SharedMutex mu;
  std::vector<std::string> order GUARDED_BY(mu);
  std::unordered_map<std::string, Tool> tools GUARDED_BY(mu);
};

// A built-in tool record: its constant name, effect and description with
// the schema and handler added.
Tool makeTool(const char* name, const char* effect, const char* description,
              std::string schemaText, Handler handler);

// JSON-schema fragments of one argument; the schema builder sorts their
// members.
std::string StringProp(std::string_view description);
std::string IntegerProp(std::string_view description, std::optional<int64_t> minimum = {},
                        std::optional<int64_t> maximum = {});

// The argument schema {"type":"object","properties":...,"additionalProperties":
// false,"required":...}: compact, members of every object in byte order of
// their keys, < > & escaped. Properties are JSON fragments; the documents are
// fixed by the program, so a bad fragment stops it.
std::string schema(const std::map<std::string, std::string>& properties,
                   const std::vector<std::string>& required = {});

// The explanation the model gets for arguments it cannot have meant: cut-off
// arguments are told apart from malformed ones.
std::string ExplainBadArguments(std::string_view text, const Error& cause);

// Decodes a JSON object into an argument record (empty input reads as {}).
// The error's text is ExplainBadArguments of the input.
template <class T>
Error decodeArgs(std::string_view raw, T& out) {
  std::string_view text = raw.empty() ? std::string_view("{}") : raw;
  Error err = json::Unmarshal(text, out);
  if (!err) return Error();
  return Error::WithCause(ExplainBadArguments(raw, err), err);
}

// True when path equals dir or lies below it, compared lexically after
// cleaning (no file-system access). An absolute and a relative text never
// contain each other.
bool within(std::string_view dir, std::string_view path);

}  // namespace norvel::tools

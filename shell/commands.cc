/*
 * Finds a command by name, checks its arguments against its specs and runs it as a worker task.
 * Invoke answers parse and argument errors itself, before a task exists, so a body can rely on its
 * required arguments being there with the right type. The parsed document, the handle, the runtime
 * and the reply travel to the body in one Call. Shell fills the table with the two kernel commands
 * and lets the other modules add theirs.
 */
#include "commands.h"

#include "bridge.h"
#include "page_store.h"
#include "release_commands.h"
#include "workspace_commands.h"

namespace norvel::shell {

std::string CommandNotFound(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

void CommandTable::Add(Command c) { commands_.push_back(std::move(c)); }

namespace {

const char* typeName(json::Type t) {
  switch (t) {
    case json::Type::String:
      return "a string";
    case json::Type::Bool:
      return "a boolean";
    case json::Type::Number:
      return "a number";
    case json::Type::Array:
      return "an array";
    case json::Type::Object:
      return "an object";
    case json::Type::Null:
      return "null";
  }
  return "a value";
}

Error checkArgs(const Command& c, const json::ValueRef& root) {
  for (const auto& spec : c.args) {
    // A root that is no object, such as an array, gives an invalid ref: each required key then
    // counts as missing, while a command without required keys still runs.
    json::ValueRef v = root.IsObject() ? root.Find(spec.key) : json::ValueRef();
    std::string prefix = "invalid args `" + spec.key + "` for command `" + c.name + "`: ";
    if (!v.valid() && spec.optional) continue;
    if (!v.valid())
      return Error::New(prefix + "command " + c.name + " missing required key " + spec.key);
    if (v.type() != spec.type) {
      return Error::New(prefix + "expected " + typeName(spec.type) + ", found " +
                        std::string(v.raw()));
    }
  }
  return Error();
}

}  // namespace

bool CommandTable::Invoke(std::string_view name, std::string_view argsJSON, AppHandle* app,
                          Runtime* rt, Reply reply) const {
  const Command* cmd = nullptr;
  for (const auto& c : commands_) {
    // The search runs to the end, so of two commands with the same name the one added last is
    // used.
    if (c.name == name) cmd = &c;
  }
  if (cmd == nullptr) return false;
  auto doc = json::Document::Parse(argsJSON.empty() ? std::string("{}") : std::string(argsJSON));
  if (!doc.ok()) {
    reply(Error::New("invalid args for command `" + cmd->name + "`: " + doc.error().Message()));
    return true;
  }
  if (Error e = checkArgs(*cmd, doc->Root())) {
    reply(e);
    return true;
  }
  // Copies of the call share this one document, which lives as long as the last of them.
  Call call{app, rt, std::make_shared<const json::Document>(std::move(*doc)), std::move(reply)};
  rt->workers.Spawn(cmd->name,
                    [run = cmd->run, call = std::move(call)]() mutable { run(std::move(call)); });
  return true;
}

CommandTable CommandTable::Shell() {
  CommandTable t;
  t.Add({"kernel_start", {}, [](Call c) {
           auto r = kernel_start(c.app);
           if (!r.ok()) return c.reply(r.error());
           c.reply(json::Quote(*r));
         }});
  t.Add({"kernel_send", {{"frame", json::Type::String}}, [](Call c) {
           if (Error e = kernel_send(c.Arg("frame").GetString())) return c.reply(e);
           // Replies carry JSON text, so a command without a value answers the literal null.
           c.reply(std::string("null"));
         }});
  AddWorkspaceCommands(t);
  AddReleaseCommands(t);
  AddPageCommands(t);
  return t;
}

}  // namespace norvel::shell

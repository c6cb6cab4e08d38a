// The invoke handler: the shell's own commands, their argument keys, and how a
// call runs (a task of its own; release lookups on the blocking pool).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"

namespace norvel::shell {

// A command's answer: JSON text of the value, or the failure's text.
using Reply = std::function<void(Result<std::string>)>;

// Where command bodies run: every call is a task of its own on the workers;
// lookups that wait on the network go to the blocking pool.
struct Runtime {
  TaskGroup workers;
  TaskGroup blocking;
  // Joins everything still running (blocking pool last: workers may add to it).
  void Wait() {
    workers.Wait();
    blocking.Wait();
  }
};

struct Call {
  AppHandle* app;
  Runtime* runtime;
  std::shared_ptr<const json::Document> args;  // an object ({} when none was given)
  Reply reply;

  json::ValueRef Arg(std::string_view key) const { return args->Root().Find(key); }
};

struct ArgSpec {
  std::string key;
  json::Type type;
  bool optional = false;  // may be left out; checked when given
};

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  std::function<void(Call)> run;  // runs on a worker task
};

class CommandTable {
 public:
  void Add(Command c);
  // The shell's commands: kernel_start, kernel_send, import_file,
  // import_skill, generated_media, workspace_files, export_file,
  // latest_release_tag, open_release_page, and those of the page's state
  // (page_store.h).
  static CommandTable Shell();

  // Starts the command of this exact name as a task and answers through
  // reply. False when no command has this name: the caller answers the call.
  // Missing or mistyped arguments are refused before the command runs.
  bool Invoke(std::string_view name, std::string_view argsJSON, AppHandle* app, Runtime* rt,
              Reply reply) const;

 private:
  std::vector<Command> commands_;
};

// The answer of a call to a command that no table has.
std::string CommandNotFound(std::string_view name);

}  // namespace norvel::shell

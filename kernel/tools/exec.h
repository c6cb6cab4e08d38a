// run_command: a shell command run once in a fresh /bin/sh or in one of the
// session's persistent shells, after the refusal of forbidden commands and
// the session's approval policy, with scrubbed, capped output. Also the
// child-process setup that the persistent shells share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "tools/env.h"
#include "tools/registry.h"

namespace norvel::tools {

// The preview a command's output gets in the model's context.
inline constexpr size_t kCommandPreviewBytes = 24576;
// How long a finished command's background processes may keep its output
// open before the call stops waiting for them.
inline constexpr Duration kCommandWaitDelay = std::chrono::seconds(3);

Error RegisterExecTool(Registry& registry);
Tool execTool();
ToolOutput runCommand(const Context& ctx, std::string_view args, Env& env);

// Refuses a command that holds a forbidden pattern.
Error checkDangerous(std::string_view command);

// A child process before it starts.
struct ChildCommand {
  proc::Spec Spec;
  Duration WaitDelay{0};
  // When set, its end kills the child's whole group.
  std::optional<Context> Bound;
};

// /bin/sh -c command, bound to ctx (prepareContext).
ChildCommand shellCommand(const Context& ctx, std::string_view command);
// Own process group (every child has one), the wait delay and the scrubbed
// environment with the git and CI entries.
void prepare(ChildCommand& c);
// Points the temporary-directory variables at the session's scratch
// directory.
void setCommandTemp(const Env& env, ChildCommand& c);
// prepare, with the group killed when the context ends.
void prepareContext(ChildCommand& c, const Context& ctx);

// A started child; dropping it first drops the cancellation, then reaps.
struct StartedChild {
  std::unique_ptr<proc::Child> child;
  Registration cancel;
};
Result<StartedChild> startChild(const ChildCommand& c);
// Kills the child's group when ctx ends, for as long as the registration
// lives.
Registration cancelByProcessGroup(const Context& ctx, proc::Child& child);
void killProcessGroup(proc::Child& child);

// The time-out of a command in seconds: below 1 means 60, at most 600.
int64_t commandTimeout(int64_t seconds);
// A whole number of seconds written with unit letters: 45s, 1m0s, 10m0s.
std::string formatSeconds(int64_t seconds);

}  // namespace norvel::tools

// Test helper: runs one command through run_command and prints its answer.
// The tests start it with secrets in the environment it starts with, which
// no test process of their own can have.
//   exec_probe WORKSPACE SCRATCH COMMAND EXPECTED_MASTER_KEY
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "tools/env.h"
#include "tools/exec.h"

int main(int argc, char** argv) {
  using namespace norvel;
  if (argc != 5) return 2;
  tools::Env env;
  env.Workspace = argv[1];
  env.ScratchDir = argv[2];
  env.Policy = "bypass";
  std::string args = "{\"command\":" + json::Quote(argv[3]) + "}";
  tools::ToolOutput out = tools::runCommand(Context::Background(), args, env);
  // The process itself still reads its own key after the command ran.
  const char* key = std::getenv("NORVEL_MASTER_KEY");
  std::printf("getenv=%s\n", key != nullptr && std::string(key) == argv[4] ? "same" : "lost");
  std::printf("%s\n", out.text.c_str());
  if (out.error) std::printf("error: %s\n", out.error.Message().c_str());
  return 0;
}

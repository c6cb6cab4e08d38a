// The MCP client's sign-in under the protocol's conformance suite (client
// mode): each scenario starts the suite's servers, runs the client driver
// against them and records its checks.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "testing/mcp_peers.h"

namespace norvel::mcpclient {
namespace {

using nlohmann::json;

std::set<std::string> expectedFailures() {
  std::set<std::string> out;
  std::istringstream in(testing::readWhole(testing::mcpPeersDir() + "/conformance-expected-failures.txt"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.insert(line);
  }
  return out;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

// How a command run by std::system ended.
std::string exitText(int rc) {
  if (rc == -1) return "not started";
  if (WIFEXITED(rc)) return "exit " + std::to_string(WEXITSTATUS(rc));
  return "signal " + std::to_string(WTERMSIG(rc));
}

class Conformance : public ::testing::TestWithParam<const char*> {};

TEST_P(Conformance, EveryCheckPasses) {
  const std::string scenario = GetParam();
  testing::PeerDir dir;
  std::string cmd = "cd " + quote(dir.path()) + " && " + quote(testenv::nodeProgram()) + " " +
                    quote(testing::mcpPeersDir() +
                          "/node_modules/@modelcontextprotocol/conformance/dist/index.js") +
                    " client --timeout 60000 --command " +
                    quote(testenv::programPath("mcp_conformance_client")) + " --scenario " +
                    quote(scenario) + " -o " + quote(dir / "out") + " >" + quote(dir / "log") +
                    " 2>&1";
  int rc = std::system(cmd.c_str());
  std::string log = testing::readWhole(dir / "log");
  // A runner that dies writes no results: its exit and its log say why.
  ASSERT_TRUE(std::filesystem::is_directory(dir / "out"))
      << "the suite's runner wrote no results (" << exitText(rc) << "):\n"
      << log;

  std::set<std::string> expected = expectedFailures();
  int checks = 0;
  bool failedAsExpected = false;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir / "out")) {
    if (f.path().filename() != "checks.json") continue;
    for (const auto& c : json::parse(testing::readWhole(f.path().string()))) {
      checks++;
      std::string status = c.value("status", "");
      if (status == "SUCCESS" || status == "INFO") continue;
      std::string id = c.value("id", "");
      failedAsExpected |= expected.count(scenario + " " + id) > 0;
      EXPECT_TRUE(expected.count(scenario + " " + id))
          << id << " " << status << ": " << c.value("errorMessage", "") << "\n"
          << c.value("description", "");
    }
  }
  EXPECT_GT(checks, 0) << log;
  // The suite fails the run for any failed check; the driver's own exit counts too.
  if (!failedAsExpected) {
    EXPECT_EQ(rc, 0) << log;
  }
}

// Every auth scenario of the suite; the checks the client fails are listed
// with their reasons in conformance-expected-failures.txt.
INSTANTIATE_TEST_SUITE_P(Auth, Conformance,
                         ::testing::Values("auth/metadata-default", "auth/metadata-var1", "auth/metadata-var2",
                                           "auth/metadata-var3", "auth/basic-cimd", "auth/scope-from-www-authenticate",
                                           "auth/scope-from-scopes-supported", "auth/scope-omitted-when-undefined",
                                           "auth/scope-step-up", "auth/scope-retry-limit",
                                           "auth/token-endpoint-auth-basic", "auth/token-endpoint-auth-post",
                                           "auth/token-endpoint-auth-none", "auth/resource-mismatch",
                                           "auth/pre-registration", "auth/2025-03-26-oauth-metadata-backcompat",
                                           "auth/2025-03-26-oauth-endpoint-fallback", "auth/client-credentials-jwt",
                                           "auth/client-credentials-basic"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace norvel::mcpclient

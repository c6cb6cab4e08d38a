// Which host-answered tools the request service's sessions get.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/service_fixture.h"

namespace norvel::server {
namespace {

using nlohmann::json;

// The mobile host refuses every question, so its sessions have no ask_user;
// other hosts keep it unless the session runs unattended.
TEST_F(Service, AskUserOnlyWhereTheHostAnswersQuestions) {
  struct Case {
    bool mobile;
    const char* policy;
    bool ask;
  } cases[] = {{true, "bypass", false}, {false, "bypass", true}, {false, "on-write", true}, {false, "never", false}};
  for (const auto& c : cases) {
    Harness h(c.mobile);
    json p = startParams(c.policy);
    p["enableAttachments"] = true;
    json r = h.Call("session/start", p);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    json tools = r["result"]["tools"];
    bool ask = std::find(tools.begin(), tools.end(), "ask_user") != tools.end();
    EXPECT_EQ(ask, c.ask) << c.mobile << " " << c.policy;
    EXPECT_NE(std::find(tools.begin(), tools.end(), "read_attachment"), tools.end());
  }
}

}  // namespace
}  // namespace norvel::server

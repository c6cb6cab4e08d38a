// Computer-use tools: the compiled table, argument checks, the host's answer
// and the turn flags.
#include <gtest/gtest.h>

#include "agent/families/families.h"
#include "agent/families/host_fake.h"
#include "base/base64.h"
#include "i18n/i18n.h"

namespace norvel::agent {
namespace {

// A platform without tools, such as "ios", gives an ok result with an empty table instead of an
// error. The linux table is then compared row by row at equal indexes, so the order of the table
// is part of what this test fixes.
TEST(ComputerTools, TableAndPlatforms) {
  auto ios = computerToolSpecs("ios");
  ASSERT_TRUE(ios.ok()) << ios.error().Message();
  EXPECT_TRUE(ios->empty());
  EXPECT_TRUE(computerToolSpecs("Linux")->empty());  // platforms match exactly
  auto linux = computerToolSpecs("linux");
  ASSERT_TRUE(linux.ok());
  // Expected rows in table order. The names in required are written alphabetically because the
  // loop sorts the schema's own list before comparing; a new row with unsorted names would fail
  // even when the schema is right.
  struct Want {
    const char* name;
    const char* action;
    bool readOnly;
    std::vector<std::string> required;
  } want[] = {
      {"computer_list_apps", "list_apps", true, {}},
      {"computer_list_windows", "list_windows", true, {}},
      {"computer_get_window_state", "get_window_state", true, {"pid", "window_id"}},
      {"computer_invoke_menu", "invoke_menu", false, {"path", "pid", "window_id"}},
      {"computer_click", "click", false, {"pid", "window_id"}},
      {"computer_double_click", "double_click", false, {"pid", "window_id"}},
      {"computer_right_click", "right_click", false, {"pid", "window_id"}},
      {"computer_type_text", "type_text", false, {"pid", "text", "window_id"}},
      {"computer_press_key", "press_key", false, {"key", "pid", "window_id"}},
      {"computer_hotkey", "hotkey", false, {"keys", "pid", "window_id"}},
      {"computer_set_value", "set_value", false, {"pid", "value", "window_id"}},
      {"computer_scroll", "scroll", false, {"direction", "pid", "window_id"}},
      {"computer_drag", "drag", false, {"from_x", "from_y", "pid", "to_x", "to_y", "window_id"}},
      {"computer_run_steps", "run_steps", false, {"pid", "steps", "window_id"}},
      {"computer_verify_state", "verify_state", true, {"expect", "pid", "window_id"}},
      {"computer_zoom", "zoom", true, {"pid", "window_id", "x1", "x2", "y1", "y2"}},
      {"computer_check_permissions", "check_permissions", true, {}},
      {"computer_launch_app", "launch_app", false, {}},
      {"computer_wait_new_window", "wait_new_window", true, {"exclude_window_ids", "pid"}},
  };
  // A fatal check, because the loop below indexes the table by the position in want and would read
  // past its end if the table were shorter.
  ASSERT_EQ(linux->size(), std::size(want));
  const std::string closing =
      "Background preferred; the host can temporarily use foreground after an explicit background "
      "refusal. Use exact pid and window_id from computer_list_windows. Prefer computer_run_steps "
      "for known sequential actions with one final observe; verify semantic effects, never replay "
      "uncertain input.";
  // Decodes just the parts of a tool's schema that are checked. Properties stay raw so their text
  // can be searched, and additionalProperties is optional so that a schema which leaves it out
  // differs from one that says false.
  struct Schema {
    std::map<std::string, json::Raw> properties;
    std::vector<std::string> required;
    std::optional<bool> additionalProperties;
    NORVEL_JSON_FIELDS(json::Field("properties", &Schema::properties),
                       json::Field("required", &Schema::required),
                       json::Field("additionalProperties", &Schema::additionalProperties, json::Optional));
  };
  for (size_t i = 0; i < std::size(want); i++) {
    const auto& spec = (*linux)[i];
    EXPECT_EQ(spec.Name, want[i].name);
    EXPECT_EQ(spec.Action, want[i].action);
    EXPECT_EQ(spec.ReadOnly, want[i].readOnly) << spec.Name;
    Schema s;
    ASSERT_FALSE(json::Unmarshal(spec.Schema.text, s)) << spec.Name;
    // Sorting a copy makes the comparison independent of the order in which the schema lists its
    // required names.
    std::vector<std::string> req = s.required;
    std::sort(req.begin(), req.end());
    EXPECT_EQ(req, want[i].required) << spec.Name;
    EXPECT_EQ(s.additionalProperties, std::optional<bool>(false)) << spec.Name;
    // Both ids must carry a minimum of 1 wherever a tool declares them; a tool without the
    // property is passed over. This is a text match, so it also relies on the schema being written
    // without a space after the colon. The count comes first because operator[] would insert a
    // missing key.
    for (const char* id : {"pid", "window_id"}) {
      if (s.properties.count(id)) {
        EXPECT_TRUE(str::Contains(s.properties[id].text, R"("minimum":1)")) << spec.Name << " " << id;
      }
    }
    // The final row, computer_wait_new_window, is the exception that must not end with the closing
    // text. With 19 rows, i = 18 gives 18 + 1 == 19, so the expected suffix result there is false,
    // and for rows 0 to 17 it is true.
    bool last = i + 1 == std::size(want);
    EXPECT_EQ(str::HasSuffix(spec.Description, closing), !last) << spec.Name;
  }
}

// The messages are compared as English text, so the locale is switched first and set to zh-CN at
// the end. The checks inside are non-fatal EXPECTs, which lets a failing case still reach that
// last line.
TEST(ComputerTools, ArgumentChecks) {
  i18n::SetLocale("en");
  auto specs = computerToolSpecs("darwin").value();
  // Returns an empty string for an unknown name, so a renamed tool shows up as failing cases below
  // and not as a failed lookup here.
  auto schemaOf = [&](const std::string& name) {
    for (auto& s : specs) {
      if (s.Name == name) return s.Schema.text;
    }
    return std::string();
  };
  std::string state = schemaOf("computer_get_window_state");
  // An empty err means the arguments are accepted. The rows also fix which complaint wins:
  // {"color":"red"} lacks both ids as well, yet the unknown name is what gets reported. A null in
  // a required field counts as missing, while 0, 1.5 and "12" are present but not positive
  // integers.
  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {R"({"pid":12,"window_id":3})", ""},
      {R"({"pid":12,"window_id":3,"include_screenshot":"yes"})", ""},  // types are the host's
      {"null", "Arguments are not a valid JSON object"},
      {"[1]", "Arguments are not a valid JSON object"},
      {"{", "Arguments are not a valid JSON object"},
      {R"({"pid":12,"window_id":3,"color":"red"})", "unsupported computer argument: color"},
      {R"({"color":"red"})", "unsupported computer argument: color"},
      {R"({"window_id":3})", "missing computer argument: pid"},
      {R"({"pid":12,"window_id":null})", "missing computer argument: window_id"},
      {R"({"pid":0,"window_id":3})", "pid must be a positive integer"},
      {R"({"pid":1.5,"window_id":3})", "pid must be a positive integer"},
      {R"({"pid":"12","window_id":3})", "pid must be a positive integer"},
      {R"({"pid":12,"window_id":-3})", "window_id must be a positive integer"},
  };
  for (const auto& c : cases) {
    Error e = validateComputerArgs(c.args, state);
    EXPECT_EQ(e ? e.Message() : "", c.err) << c.args;
  }
  // Empty arguments are accepted for a tool that requires nothing. For computer_list_windows pid
  // is optional, so a null there is not reported as missing, as it would be for a required field,
  // but as a bad integer.
  EXPECT_FALSE(validateComputerArgs("", schemaOf("computer_list_apps")));
  EXPECT_EQ(validateComputerArgs(R"({"pid":null})", schemaOf("computer_list_windows")).Message(),
            "pid must be a positive integer");
  i18n::SetLocale("zh-CN");
}

// The two detectors are independent: a text can trigger one, both or neither. English phrases
// match in any of the letter cases shown and inside a longer sentence, and the short "记一下" is not
// enough to allow remembering.
TEST(ComputerTools, PhraseDetectors) {
  struct Case {
    const char* text;
    bool background, remember;
  } cases[] = {
      {"Please work BACKGROUND ONLY", true, false},
      {"do not bring anything forward and remember this", true, true},
      {"请只在后台操作，记住这个设置", true, true},
      {"记一下", false, false},
      {"Save To Memory later", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computerBackgroundOnly(c.text), c.background) << c.text;
    EXPECT_EQ(computerRememberAllowed(c.text), c.remember) << c.text;
  }
}

// Opens a session with a scripted host whose reply is whatever answer holds when the request
// arrives, so a test steers the next call by assigning to it. SetUp builds the emitter but does
// not attach it; until a test calls SetEmitter the session has no turn in progress.
class ComputerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale("en");
    auto p = h.Params();
    p.EnabledBuiltins = {"read_file"};
    p.EnableComputerUse = true;
    s = h.Open(p);
    ASSERT_TRUE(s);
    env.SessionID = s->ID();
    env.TurnID = "t_1";
    env.Policy = "bypass";
    em = std::make_shared<ScriptedEmitter>();
    em->computer = [this](const protocol::ComputerRequestParams&) { return answer; };
  }
  void TearDown() override { i18n::SetLocale("zh-CN"); }
  tools::ToolOutput call(const std::string& name, std::string_view args, const Context& ctx) {
    return SessionTestPeer::Call(*s, name, args, env, ctx);
  }

  AgentHarness h;
  std::shared_ptr<Session> s;
  tools::Env env;
  std::shared_ptr<ScriptedEmitter> em;
  Result<protocol::ComputerResult> answer = protocol::ComputerResult{};
};

// Computer use is enabled in the fixture, yet opening the session registers no such tool on the
// platform the test runs on. Registering with an explicit "linux" then adds the full set.
TEST_F(ComputerSession, NoneOnThisPlatformAllOnAListedOne) {
  for (const auto& name : s->Tools()) EXPECT_FALSE(str::HasPrefix(name, "computer_")) << name;
  ASSERT_FALSE(SessionTestPeer::RegisterComputerTools(*s, "linux"));
  size_t n = 0;
  for (const auto& t : SessionTestPeer::Registry(*s).List()) {
    if (str::HasPrefix(t.Name, "computer_")) n++;
  }
  // Must equal the number of rows in TableAndPlatforms, so adding a tool means changing both. The
  // effects below follow the ReadOnly column: click is false and becomes "exec", verify_state is
  // true and becomes "read".
  EXPECT_EQ(n, 19u);
  EXPECT_EQ(SessionTestPeer::Registry(*s).Get("computer_click").first.Effect, "exec");
  EXPECT_EQ(SessionTestPeer::Registry(*s).Get("computer_verify_state").first.Effect, "read");
}

TEST_F(ComputerSession, HostAnswersAndFlags) {
  ASSERT_FALSE(SessionTestPeer::RegisterComputerTools(*s, "linux"));
  // The flag is shared through the context, so the test can watch the tool set it. It has to stay
  // false for calls rejected before they get as far as the host.
  auto activity = std::make_shared<std::atomic<bool>>(false);
  Context ctx = WithValue(Context::Background(), kComputerActivityKey, activity);
  ctx = WithValue(ctx, kComputerBackgroundKey, true);
  const std::string state = R"({"pid":12,"window_id":3})";

  // Argument errors come before the turn check and the activity flag.
  EXPECT_EQ(call("computer_get_window_state", R"({"pid":12,"window_id":3,"x":1})", ctx).error.Message(),
            "unsupported computer argument: x");
  EXPECT_EQ(call("computer_get_window_state", state, ctx).error.Message(),
            "No turn is in progress, so screen actions can't run");
  EXPECT_FALSE(activity->load());
  SessionTestPeer::SetEmitter(*s, em);

  // In result, the first value marks a failed verification, the second is the text and the third
  // the base64 image. Text of only spaces counts as empty. Leaving out include_screenshot acts
  // like true, so a missing image is an error unless the arguments say false. A failed
  // verification moves the text into the error but still attaches its image.
  struct Case {
    const char* name;
    std::string args;
    protocol::ComputerResult result;
    std::string text, err;
    size_t images;
  } cases[] = {
      {"blank text", state, {false, "  ", "", 0, 0}, "",
       "computer host returned an empty result; action outcome is unknown", 0},
      {"state without screenshot", state, {false, "tree", "", 0, 0}, "",
       "computer host returned no window screenshot", 0},
      {"screenshot asked for", R"({"pid":12,"window_id":3,"include_screenshot":true})",
       {false, "tree", "", 0, 0}, "", "computer host returned no window screenshot", 0},
      {"screenshot declined", R"({"pid":12,"window_id":3,"include_screenshot":false})",
       {false, "tree", "", 0, 0}, "tree", "", 0},
      {"state with screenshot", state, {false, "tree", base64::StdEncode("PNG"), 1, 1}, "tree", "", 1},
      {"bad screenshot", state, {false, "tree", "%%%", 0, 0}, "",
       "computer host returned invalid screenshot data", 0},
      {"verification failed keeps the screenshot", state,
       {true, "the field still says 3", base64::StdEncode("PNG"), 0, 0}, "", "the field still says 3", 1},
  };
  for (const auto& c : cases) {
    answer = c.result;
    auto r = call("computer_get_window_state", c.args, ctx);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.error ? r.error.Message() : "", c.err) << c.name;
    // Taking the attachments in each round keeps one image from being counted again: "bad
    // screenshot" expects 0 right after a case that left 1.
    EXPECT_EQ(env.TakeAttachments().size(), c.images) << c.name;
  }
  EXPECT_TRUE(activity->load());
  // An error from the host must come back word for word, without added text.
  answer = Error::New("host computer/request (-32601): Unsupported mobile host request");
  EXPECT_EQ(call("computer_list_apps", "", ctx).error.Message(),
            "host computer/request (-32601): Unsupported mobile host request");
  std::vector<std::string> sent = em->Requests();
  ASSERT_FALSE(sent.empty());
  // The first request comes from the "blank text" case. backgroundOnly is true because of the
  // context key and not because of an argument, and the empty argument string of the last call is
  // sent as {}.
  EXPECT_EQ(sent[0], R"({"sessionId":")" + s->ID() +
                         R"(","turnId":"t_1","action":"get_window_state","arguments":{"pid":12,"window_id":3},"backgroundOnly":true})");
  EXPECT_EQ(sent.back(), R"({"sessionId":")" + s->ID() +
                             R"(","turnId":"t_1","action":"list_apps","arguments":{},"backgroundOnly":true})");

  // The approval names the action; a refusal leaves the flag set.
  env.Policy = "on-write";
  std::vector<protocol::ApprovalRequestParams> asked;
  env.Approve = [&](const Context&, const protocol::ApprovalRequestParams& p)
      -> Result<protocol::ApprovalResponse> {
    asked.push_back(p);
    return protocol::ApprovalResponse{false, ""};
  };
  // Cleared so that the true seen after the refusal can come from the click alone. The request
  // count taken next shows that a refused action never reaches the host.
  activity->store(false);
  size_t before = em->Requests().size();
  auto r = call("computer_click", R"({"pid":12,"window_id":3,"element_token":"s1:4"})", ctx);
  EXPECT_EQ(r.error.Message(), "The user denied this action");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "exec");
  EXPECT_EQ(asked[0].Title, "Screen: click");
  EXPECT_EQ(asked[0].Detail, R"({"pid":12,"window_id":3,"element_token":"s1:4"})");
  EXPECT_EQ(asked[0].Reason,
            "Operate the explicitly selected application through Norvel Computer Use, outside the workspace.");
  EXPECT_TRUE(activity->load());
  EXPECT_EQ(em->Requests().size(), before);
}

}  // namespace
}  // namespace norvel::agent

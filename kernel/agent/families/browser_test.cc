// Browser tools: request builders and their refusals, workflow checks, the
// approval texts and what the host's answer becomes.
#include <gtest/gtest.h>

#include "agent/families/families.h"
#include "agent/families/host_fake.h"
#include "base/base64.h"
#include "i18n/i18n.h"

namespace norvel::agent {
namespace {

// Searches the same two tables that registration uses, in the same order, so the builders can be
// tested without a session. An unknown name marks the test as failed but does not stop it, hence
// the empty spec at the end.
browserToolSpec spec(const std::string& name) {
  auto all = browserActionTools();
  for (auto& w : browserWorkflowTools()) all.push_back(std::move(w));
  for (auto& s : all) {
    if (s.name == name) return s;
  }
  ADD_FAILURE() << "no spec " << name;
  return {};
}

// Builds a JSON array of n equal steps: steps(2) gives two click objects with a comma between
// them, steps(0) gives "[]". It serves to hit the limit of 8 from both sides.
std::string steps(int n, const std::string& step = R"({"action":"click","index":1})") {
  std::string s = "[";
  for (int i = 0; i < n; i++) s += (i ? "," : "") + step;
  return s + "]";
}

TEST(BrowserTools, BuildersAndRefusals) {
  // The locale is global state, so it is set before messages are compared. The workflow messages
  // are plain English in either locale, as they don't go through i18n.
  i18n::SetLocale("zh-CN");
  // Builders leave both ids empty, so the successful requests share this opening and the cases
  // list just the rest.
  const std::string head = R"({"sessionId":"","turnId":"",)";
  const std::string badJSON = "参数不是合法 JSON 对象";
  const std::string cond = "browser condition requires a selector for visible/enabled or a value for text_contains/url_contains";
  const std::string bounds = "browser condition exceeds its bounds";
  // One character past each limit, plus a text of exactly 2048, which must still pass. Being
  // ASCII, their byte and character counts agree.
  std::string t2049(2049, 't'), t2048(2048, 't'), v257(257, 'v'), s301(301, 's'), v501(501, 'v');
  // One table serves both outcomes; fails says whether want is compared with the encoded request
  // or with the error message.
  struct Case {
    std::string tool, args, want;  // want: the request after the head, or the error
    bool fails;
  } cases[] = {
      {"browser_navigate", R"({"url":"  https://a.example/x  "})", R"("action":"navigate","url":"https://a.example/x","index":0})", false},
      {"browser_navigate", R"({"url":"  "})", "url 不能为空", true},
      {"browser_navigate", "", "url 不能为空", true},
      {"browser_navigate", "[", badJSON, true},
      {"browser_snapshot", "not even JSON", R"("action":"snapshot","index":0})", false},
      {"browser_click", R"({"index":0})", R"("action":"click","index":0})", false},
      {"browser_click", R"({"INDEX":3})", R"("action":"click","index":3})", false},
      {"browser_click", R"({"index":-1})", "必须给出编号列表里的 index", true},
      {"browser_click", "{}", "必须给出编号列表里的 index", true},
      {"browser_click", R"({"index":"3"})", badJSON, true},
      {"browser_download", R"({"index":7,"extra":1})", R"("action":"download","index":7})", false},
      {"browser_type", R"({"index":-1,"text":""})", R"("action":"type","index":-1})", false},
      {"browser_type", R"({"index":1,"text":"  hi ","submit":true})", R"("action":"type","index":1,"text":"  hi ","submit":true})", false},
      {"browser_type", R"({"text":"x"})", "必须给出 index", true},
      {"browser_select", R"({"index":2,"value":" v "})", R"("action":"select","index":2,"value":" v "})", false},
      {"browser_select", R"({"index":2,"value":"   "})", "必须给出 index 与 value", true},
      {"browser_select", R"({"value":"v"})", "必须给出 index 与 value", true},
      {"browser_scroll", R"({"index":4})", R"("action":"scroll","index":4})", false},
      {"browser_scroll", R"({"dy":300})", R"("action":"scroll","index":-1,"dy":300})", false},
      {"browser_scroll", R"({"dy":0,"index":0})", R"("action":"scroll","index":0})", false},
      {"browser_scroll", "{}", "给 dy 或 index 其中一个", true},
      {"browser_back", "", R"("action":"back","index":0})", false},
      {"browser_key", R"({"key":" Enter "})", R"("action":"key","index":0,"keys":" Enter "})", false},
      {"browser_key", R"({"key":" "})", "key 不能为空", true},
      {"browser_extract", "{}", R"("action":"extract","index":0})", false},
      {"browser_tabs", "{}", R"("action":"tabs","index":0})", false},
      {"browser_use_tab", R"({"tabId":3})", R"("action":"use_tab","index":-1,"tabId":3})", false},
      {"browser_use_tab", R"({"tabId":0})", "必须给出 browser_tabs 列出的 tabId", true},
      {"browser_use_tab", "{}", "必须给出 browser_tabs 列出的 tabId", true},
      {"browser_screenshot", "", R"("action":"screenshot","index":0})", false},
      // Batches.
      {"browser_batch",
       R"({"steps":[{"action":"type","index":1,"text":""},{"action":"select","index":2,"value":" x "},{"action":"click","index":150}],"expect":{"kind":"url_contains","value":"/done","timeout_ms":3000}})",
       R"("action":"batch","index":0,"steps":[{"action":"type","index":1,"text":""},{"action":"select","index":2,"value":" x "},{"action":"click","index":150}],"condition":{"kind":"url_contains","value":"/done","timeout_ms":3000}})",
       false},
      {"browser_batch", R"({"steps":)" + steps(8) + "}", R"("action":"batch","index":0,"steps":)" +
           steps(8) + "}", false},
      {"browser_batch", R"({"steps":)" + steps(9) + "}", "browser_batch requires 1–8 steps", true},
      {"browser_batch", R"({"steps":[]})", "browser_batch requires 1–8 steps", true},
      {"browser_batch", "{}", "browser_batch requires 1–8 steps", true},
      {"browser_batch", R"({"steps":[{"action":"click","index":0}]})", "batch step index must be an element number from the latest snapshot", true},
      {"browser_batch", R"({"steps":[{"action":"click","index":151}]})", "batch step index must be an element number from the latest snapshot", true},
      {"browser_batch", R"({"steps":[{"action":"scroll","index":1}]})", "batch only supports click, type, and select", true},
      {"browser_batch", R"({"steps":[{"action":"click","index":1,"text":""}]})", "click takes only an index", true},
      {"browser_batch", R"({"steps":[{"action":"click","index":1,"value":"v"}]})", "click takes only an index", true},
      {"browser_batch", R"({"steps":[{"action":"type","index":1,"text":")" + t2048 + R"("}]})",
       R"("action":"batch","index":0,"steps":[{"action":"type","index":1,"text":")" + t2048 + R"("}]})", false},
      {"browser_batch", R"({"steps":[{"action":"type","index":1,"text":")" + t2049 + R"("}]})", "type requires text of at most 2048 characters", true},
      {"browser_batch", R"({"steps":[{"action":"type","index":1}]})", "type requires text of at most 2048 characters", true},
      {"browser_batch", R"({"steps":[{"action":"type","index":1,"text":"a","value":"b"}]})", "type requires text of at most 2048 characters", true},
      {"browser_batch", R"({"steps":[{"action":"select","index":1,"value":"  "}]})", "select requires a value of at most 256 characters", true},
      {"browser_batch", R"({"steps":[{"action":"select","index":1,"value":")" + v257 + R"("}]})", "select requires a value of at most 256 characters", true},
      {"browser_batch", R"({"steps":[{"action":"select","index":1,"value":"v","text":"t"}]})", "select requires a value of at most 256 characters", true},
      {"browser_batch", R"({"steps":[{"action":"click","index":1}],"other":1})", R"(json: unknown field "other")", true},
      {"browser_batch", R"({"steps":[{"action":"click","index":1,"x":1}]})", R"(json: unknown field "x")", true},
      {"browser_batch", R"({"steps":[{"action":"click","index":1}],"expect":{"kind":"visible","selector":"#a","wait":1}})", R"(json: unknown field "wait")", true},
      {"browser_batch", R"({"steps":[{"action":"click","index":1}],"expect":{"kind":"visible"}})", cond, true},
      {"browser_batch", R"({"Steps":[{"Action":"click","Index":1}]})", R"("action":"batch","index":0,"steps":[{"action":"click","index":1}]})", false},
      {"browser_batch", "{", "invalid browser workflow JSON", true},
      // Conditions.
      {"browser_wait", R"({"kind":"url_contains","value":"/x","selector":"#a"})", cond, true},
      {"browser_wait", R"({"kind":"text_contains","value":"Saved","selector":"#msg"})",
       R"("action":"wait","index":0,"condition":{"kind":"text_contains","selector":"#msg","value":"Saved"}})", false},
      {"browser_wait", R"({"kind":"visible","selector":"#a","timeout_ms":0})",
       R"("action":"wait","index":0,"condition":{"kind":"visible","selector":"#a"}})", false},
      {"browser_wait", R"({"kind":"visible","selector":"#a","timeout_ms":50})", bounds, true},
      {"browser_wait", R"({"kind":"visible","selector":"#a","timeout_ms":9000})", bounds, true},
      {"browser_wait", R"({"kind":"visible","selector":"#a","timeout_ms":100})",
       R"("action":"wait","index":0,"condition":{"kind":"visible","selector":"#a","timeout_ms":100}})", false},
      {"browser_wait", R"({"kind":"visible","selector":")" + s301 + R"("})", bounds, true},
      {"browser_wait", R"({"kind":"text_contains","value":")" + v501 + R"("})", bounds, true},
      {"browser_wait", R"({"kind":"enabled","selector":"#a","value":"x"})", cond, true},
      {"browser_wait", R"({"kind":"enabled","selector":"  "})", cond, true},
      {"browser_wait", R"({"kind":"focused","selector":"#a"})", cond, true},
      {"browser_wait", R"({"kind":"visible","selector":"#a","extra":true})", R"(json: unknown field "extra")", true},
      {"browser_wait", "", cond, true},
      {"browser_wait", "nope", "invalid browser workflow JSON", true},
      {"browser_verify", R"({"kind":"url_contains","value":"done"})",
       R"("action":"verify","index":0,"condition":{"kind":"url_contains","value":"done"}})", false},
  };
  for (const auto& c : cases) {
    // The table is built anew for each case, so no state carries over from one to the next.
    auto r = spec(c.tool).build(c.args);
    // Cut to 80 characters, or a failing case with a 2048-character text would flood the log.
    std::string label = c.tool + " " + c.args.substr(0, 80);
    if (c.fails) {
      // Fatal, because reading the error of a successful result would make no sense; the same
      // holds the other way round in the branch below.
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().Message(), c.want) << label;
    } else {
      ASSERT_TRUE(r.ok()) << label << ": " << r.error().Message();
      // Compares the exact bytes sent, so field order and left-out defaults count as well. Typing
      // "" at index -1 encodes as action and index without a text member, whereas a batch step
      // keeps "text":"" because its field is optional and present.
      EXPECT_EQ(json::Marshal(*r).value(), head + c.want) << label;
    }
  }
}

// Requests are filled in by hand here, not by the builders, so the wording is tested apart from
// argument checks.
TEST(BrowserTools, ApprovalTextsInEnglish) {
  i18n::SetLocale("en");
  auto req = [](std::string action) {
    protocol::BrowserRequestParams p;
    p.Action = std::move(action);
    return p;
  };
  protocol::BrowserRequestParams scrollBy = req("scroll"), scrollTo = req("scroll"), key = req("key"),
                                 type = req("type"), click = req("click"), select = req("select"),
                                 tab = req("use_tab"), open = req("navigate"), batch = req("batch");
  // The negative index makes this a scroll by pixels; scrollTo keeps dy at 0 and gives an element,
  // so both branches of the scroll text are covered.
  scrollBy.Index = -1;
  scrollBy.DY = 300;
  scrollTo.Index = 2;
  key.Keys = "Enter";
  type.Index = 1;
  type.Text = "hi";
  select.Index = 2;
  select.Value = "v";
  tab.TabID = 3;
  open.URL = "https://x.example";
  // The members stand in the order action, index, text, value. Steps without a text hold nullopt,
  // which the description turns into an empty string.
  batch.Steps = {{"type", 1, std::string("hi"), ""}, {"select", 2, std::nullopt, "v"}, {"click", 3, std::nullopt, ""}};
  struct Case {
    protocol::BrowserRequestParams p;
    // The whole text is compared. For the batch that includes the line breaks between its three
    // steps, with none at the end.
    const char* detail;
  } cases[] = {
      {scrollBy, "Scroll 300 pixels"},
      {scrollTo, "Scroll to element 2"},
      {key, "Press keys: Enter"},
      {type, "Type into element 1: hi"},
      {click, "Click element 0"},
      {select, "Choose in drop-down 2: v"},
      {tab, "Take over tab 3 in your browser"},
      {open, "Open https://x.example"},
      {batch, "Type into element 1: hi\nChoose in drop-down 2: v\nClick element 3"},
      {req("screenshot"), "screenshot"},
      {req("wait"), "wait"},
  };
  // The click request had no index set, so the expected "Click element 0" shows the default.
  // Screenshot and wait check the fallback to the bare action name.
  for (const auto& c : cases) EXPECT_EQ(describeBrowserAction(c.p), c.detail);
  // Two reasons exist: the one for taking over a tab, and the general one that the click stands
  // for below.
  EXPECT_EQ(browserApprovalReason(tab),
            "This takes over a page you opened yourself: later clicks and typing act on it, signed in as you");
  EXPECT_EQ(browserApprovalReason(click),
            "Acts in the browser chosen under Settings → Browser: Norvel's built-in window or your own browser");
  // Switching back proves that the text is looked up at the time of the call, and leaves the
  // locale as the other tests expect it.
  i18n::SetLocale("zh-CN");
  EXPECT_EQ(describeBrowserAction(scrollBy), "滚动 300 像素");
}

// Runs the tools through a real session, with a scripted host and a scripted user. Tests steer it
// by changing answer, approve and env.Policy between calls, and read what happened from asked and
// from the emitter's list of requests.
class BrowserSession : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale("en");
    auto p = h.Params();
    // The browser tools don't depend on this list: they are expected although it names read_file
    // alone, because the flag below switches them on.
    p.EnabledBuiltins = {"read_file"};
    p.EnableBrowser = true;
    s = h.Open(p);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use s without
    // checking it again.
    ASSERT_TRUE(s);
    // The handler copies these two ids into the request, which is how a later check can expect
    // them in the encoded JSON.
    env.SessionID = s->ID();
    env.TurnID = "t_1";
    env.Workspace = h.workdir;
    env.Policy = "on-write";
    // Records the question before answering it, and reads approve at the time of the call, so a
    // test can turn the user's answer around without setting up the callback again.
    env.Approve = [this](const Context&, const protocol::ApprovalRequestParams& p)
        -> Result<protocol::ApprovalResponse> {
      asked.push_back(p);
      return protocol::ApprovalResponse{approve, "once"};
    };
    // Created but not yet given to the session. A test does that with SetEmitter, which leaves
    // room to check first what happens when no turn is running.
    em = std::make_shared<ScriptedEmitter>();
    // Captures the fixture, not the answer, so assigning a new answer affects the next call.
    em->browser = [this](const protocol::BrowserRequestParams&) { return answer; };
  }
  // Puts back the Chinese locale for tests that follow in the same process.
  void TearDown() override { i18n::SetLocale("zh-CN"); }
  // Goes by tool name with raw JSON text, as a call from the model would, so argument checks,
  // approval and result handling are all part of the test.
  tools::ToolOutput call(const std::string& name, std::string_view args) {
    return SessionTestPeer::Call(*s, name, args, env);
  }

  // Members are destroyed in reverse order, so the harness, declared first, outlives the session
  // opened from it.
  AgentHarness h;
  std::shared_ptr<Session> s;
  tools::Env env;
  std::shared_ptr<ScriptedEmitter> em;
  std::vector<protocol::ApprovalRequestParams> asked;
  bool approve = true;
  // A default result means success without text or image, which the tool reports as "Done."
  Result<protocol::BrowserResult> answer = protocol::BrowserResult{};
};

// Sixteen is 13 action tools followed by 3 workflow tools.
TEST_F(BrowserSession, SixteenToolsInTableOrder) {
  std::vector<std::string> got;
  std::vector<std::string> effects;
  for (const auto& t : SessionTestPeer::Registry(*s).List()) {
    // Leaves out the tools that don't belong to the browser, such as the built-in one enabled in
    // SetUp.
    if (!str::HasPrefix(t.Name, "browser_")) continue;
    got.push_back(t.Name);
    effects.push_back(t.Effect);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"browser_navigate", "browser_snapshot", "browser_click",
                                           "browser_download", "browser_type", "browser_select",
                                           "browser_scroll", "browser_back", "browser_key",
                                           "browser_extract", "browser_tabs", "browser_use_tab",
                                           "browser_screenshot", "browser_batch", "browser_wait",
                                           "browser_verify"}));
  // Matches the names above by position: the first and the twelfth, navigate and use_tab, are the
  // external ones. The approval test below depends on these values, so a changed effect also
  // changes when the user is asked.
  EXPECT_EQ(effects, (std::vector<std::string>{"external", "read", "write", "write", "write", "write",
                                               "write", "write", "write", "read", "read", "external",
                                               "read", "write", "read", "read"}));
  auto [wait, found] = SessionTestPeer::Registry(*s).Get("browser_wait");
  ASSERT_TRUE(found);
  // The schema comes out with its keys sorted at each level, not in the order conditionProps
  // writes them, and with additionalProperties set to false. Comparing the full text catches a
  // change in what the model is told.
  EXPECT_EQ(wait.Schema,
            R"({"additionalProperties":false,"properties":{"kind":{"enum":["visible","enabled","text_contains","url_contains"],"type":"string"},)"
            R"("selector":{"description":"CSS selector, required for visible/enabled and optional for text_contains","maxLength":300,"type":"string"},)"
            R"("timeout_ms":{"description":"Maximum wait in milliseconds (1000 for standalone checks, 3000 for batch expect). Extend only when a known update takes longer.","maximum":8000,"minimum":100,"type":"integer"},)"
            R"("value":{"description":"Required literal substring for text_contains or url_contains","maxLength":500,"type":"string"}},"required":["kind"],"type":"object"})");
}

TEST_F(BrowserSession, TheHostsAnswerBecomesTheResult) {
  // Without a turn, argument errors still come first.
  EXPECT_EQ(call("browser_click", "{}").error.Message(), "An index from the numbered list is required");
  // The arguments are valid this time, so the call gets as far as the emitter check.
  EXPECT_EQ(call("browser_click", R"({"index":1})").error.Message(),
            "No turn is in progress, so the browser can't be used");
  // From here on the session has a turn to send requests through.
  SessionTestPeer::SetEmitter(*s, em);

  auto r = call("browser_snapshot", "{}");
  EXPECT_EQ(r.text, "Done.");
  EXPECT_FALSE(r.error);
  // The sample holds a byte outside ASCII, so the round trip through base64 is tested with binary
  // data and not just with text.
  answer = protocol::BrowserResult{false, "page text", base64::StdEncode("\x89PNG-bytes"), 10, 20};
  r = call("browser_screenshot", "");
  EXPECT_EQ(r.text, "page text");
  // Taking the attachments here means the check after the corrupted screenshot sees just what that
  // call left behind.
  EXPECT_EQ(env.TakeAttachments(), (std::vector<std::string>{"\x89PNG-bytes"}));
  answer = protocol::BrowserResult{true, "element 4 is gone", "", 0, 0};
  r = call("browser_click", R"({"index":4})");
  EXPECT_EQ(r.error.Message(), "element 4 is gone");
  // The space and the exclamation mark are not in the base64 alphabet, so strict decoding must
  // refuse them. The text "shot" is then dropped in favour of the error.
  answer = protocol::BrowserResult{false, "shot", "not base64!", 0, 0};
  r = call("browser_screenshot", "");
  // Just the prefix is compared; the rest of the message comes from the decoder.
  EXPECT_TRUE(str::HasPrefix(r.error.Message(), "The screenshot data is corrupted: ")) << r.error.Message();
  EXPECT_TRUE(env.TakeAttachments().empty());
  // Here the request itself fails, as opposed to a host that answers with a failed result, and the
  // message must arrive unchanged.
  answer = Error::New("host browser/request (-32601): Unsupported mobile host request");
  r = call("browser_tabs", "");
  EXPECT_EQ(r.error.Message(), "host browser/request (-32601): Unsupported mobile host request");
  std::vector<std::string> sent = em->Requests();
  // Snapshot, screenshot, click, screenshot and tabs make five. The two calls made before the
  // emitter was set sent nothing, so the click is at position 2.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[2], R"({"sessionId":")" + s->ID() + R"(","turnId":"t_1","action":"click","index":4})");
}

TEST_F(BrowserSession, ApprovalFollowsEffectAndPolicy) {
  SessionTestPeer::SetEmitter(*s, em);
  // Asking and running are recorded separately because they don't follow from each other: under
  // "never", navigate is refused without a question, while typing runs without one.
  struct Case {
    const char* policy;
    const char* tool;
    const char* args;
    bool asks;
    bool runs;
  } cases[] = {
      {"on-write", "browser_navigate", R"({"url":"https://x.example"})", true, true},
      {"on-write", "browser_click", R"({"index":1})", false, true},
      {"on-write", "browser_extract", "{}", false, true},
      {"always", "browser_click", R"({"index":1})", true, true},
      {"always", "browser_wait", R"({"kind":"url_contains","value":"x"})", false, true},
      {"bypass", "browser_use_tab", R"({"tabId":2})", false, true},
      {"never", "browser_navigate", R"({"url":"https://x.example"})", false, false},
      {"never", "browser_type", R"({"index":1,"text":"a"})", false, true},
  };
  for (const auto& c : cases) {
    env.Policy = c.policy;
    asked.clear();
    // The emitter's list keeps growing over the loop, so each case is judged by the difference.
    size_t before = em->Requests().size();
    auto r = call(c.tool, c.args);
    EXPECT_EQ(!asked.empty(), c.asks) << c.policy << " " << c.tool;
    EXPECT_EQ(em->Requests().size() - before, c.runs ? 1u : 0u) << c.policy << " " << c.tool;
    // An action that did not run must say so as an error, and one that ran must not.
    EXPECT_EQ(static_cast<bool>(r.error), !c.runs) << c.policy << " " << c.tool << r.error.Message();
  }
  // The request a user sees, and a refusal that sends nothing.
  env.Policy = "on-write";
  asked.clear();
  call("browser_use_tab", R"({"tabId":3})");
  // Fatal, because the lines below read the first entry.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "tool");
  EXPECT_EQ(asked[0].Title, "Browser: use_tab");
  EXPECT_EQ(asked[0].Detail, "Take over tab 3 in your browser");
  EXPECT_EQ(asked[0].Reason,
            "This takes over a page you opened yourself: later clicks and typing act on it, signed in as you");
  // Affects the next call at once, since the callback reads the field each time it is asked.
  approve = false;
  size_t before = em->Requests().size();
  auto r = call("browser_navigate", R"({"url":"https://x.example"})");
  EXPECT_EQ(r.error.Message(), "The user denied this action");
  // The status lets a caller tell a user's refusal from other errors without comparing the
  // message.
  EXPECT_EQ(tools::ApprovalStatus(r.error), "declined");
  // An unchanged count proves that the refusal came before the request and that the host heard
  // nothing of it.
  EXPECT_EQ(em->Requests().size(), before);
}

}  // namespace
}  // namespace norvel::agent

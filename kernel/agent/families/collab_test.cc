// The sub-agent tools against a recording hub, the wait for agent mail and
// the copy of a parent's history into a sub-agent. The hub itself is tested
// with the request service.
#include <gtest/gtest.h>

#include "agent/test_support.h"
#include "i18n/i18n.h"

namespace norvel::agent {
namespace {

// Records every call; answers as told.
class RecordingHub : public Collaboration {
 public:
  // The fixed "running" is what the interrupt_agent test later expects back as previous_status, so
  // the two have to change together.
  Result<std::string> Interrupt(Session&, const std::string& target) override {
    calls.push_back("interrupt " + target);
    return std::string("running");
  }
  Result<std::vector<AgentInfo>> List(Session&, const std::string& prefix) override {
    calls.push_back("list " + prefix);
    return std::vector<AgentInfo>{};
  }
  Error Send(const Context&, Session&, const std::string& target, const std::string& message,
             bool followup) override {
    // The message is recorded exactly as received, after one separating space, so stray or kept
    // whitespace shows up in the comparison. The prefix is the only trace of the followup flag.
    calls.push_back((followup ? "followup " : "send ") + target + " " + message);
    return Error();
  }
  Result<SpawnResult> Spawn(const Context&, Session&, const SpawnRequest& req) override {
    spawned.push_back(req);
    calls.push_back("spawn " + req.TaskName);
    // The path and the nickname are both built from the task name, so a test can tell which field
    // of the result each one ends up in.
    return SpawnResult{"/root/" + req.TaskName, req.TaskName, {}};
  }
  std::vector<std::string> calls;
  std::vector<SpawnRequest> spawned;
};

// Opens one session with a hub and a known list of child models, and calls tool handlers straight
// from the session's registry. Tests then compare the text the handler returned with what the hub
// recorded.
class CollabTools : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale("zh-CN");
    auto p = h.Params();
    p.EnabledBuiltins = {"read_file"};
    std::vector<protocol::ModelConfig> routes;
    for (int i = 0; i < 120; i++) {
      protocol::ModelConfig m;
      // Integer division gives m0 to m59 provider 1 and m60 to m119 provider 2. The 120 routes are
      // enough for two full pages of 50 and a last one of 20.
      m.ProviderID = 1 + i / 60;
      m.Model = "m" + std::to_string(i);
      // Only m0 has efforts, so the listing test can see the field both printed and left out.
      if (i == 0) m.Capabilities.ReasoningEfforts = "low,high";
      routes.push_back(m);
    }
    // The fixture keeps its own reference to the hub, which is how tests read the recorded calls.
    // The lambda copies routes because it has to work after SetUp has returned.
    s = h.Open(p, {WithCollaboration(hub), WithChildModels([routes](const Context&) {
                     return Result<std::vector<protocol::ModelConfig>>(routes);
                   })});
    ASSERT_TRUE(s);
  }
  tools::ToolOutput call(const std::string& name, std::string_view args,
                         const Context& ctx = Context::Background(), Session* on = nullptr) {
    // A missing tool comes back as an error output instead of a crash, so text() fails with the
    // tool's name in its message.
    auto [tool, found] = SessionTestPeer::Registry(on ? *on : *s).Get(name);
    if (!found) return Error::New("missing " + name);
    tools::Env env;
    return tool.Handler(ctx, args, env);
  }
  std::string text(const tools::ToolOutput& out) {
    // EXPECT is needed here because the ASSERT macros return without a value and so don't compile
    // in a function that returns a string.
    EXPECT_FALSE(out.error) << out.error.Message();
    return out.text;
  }
  std::string error(const tools::ToolOutput& out) {
    EXPECT_TRUE(out.error);
    return out.error.Message();
  }

  AgentHarness h;
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  // Declared last and so destroyed first: the fixture lets go of the session before the hub and
  // the harness.
  std::shared_ptr<Session> s;
};

TEST_F(CollabTools, RegisteredInTheirOrderOnlyWithAHub) {
  std::vector<std::string> names;
  for (const auto& t : SessionTestPeer::Registry(*s).List()) names.push_back(t.Name);
  const std::vector<std::string> seven = {"list_agent_models", "spawn_agent", "send_message", "followup_task",
                                          "wait_agent",        "list_agents", "interrupt_agent"};
  // Looks for the first tool and compares seven entries from there, so other tools may stand
  // before or after the group but not inside it.
  auto at = std::find(names.begin(), names.end(), "list_agent_models");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 7), seven);
  // Every one of the seven has the effect "read", including those that start or interrupt an
  // agent.
  for (const auto& n : seven) EXPECT_EQ(SessionTestPeer::Registry(*s).Get(n).first.Effect, "read") << n;
  // The schema is compared as exact text, so a change in key order or wording fails here too. The
  // adjacent raw strings form one literal.
  EXPECT_EQ(SessionTestPeer::Registry(*s).Get("wait_agent").first.Schema,
            R"({"additionalProperties":false,"properties":{"timeout_ms":{"description":"Maximum wait in )"
            R"(milliseconds; default 120000, range 10000–1800000","type":"integer"}},"type":"object"})");
  // Both tools take the same arguments; what sets them apart is the followup flag handed to the
  // hub.
  EXPECT_EQ(SessionTestPeer::Registry(*s).Get("followup_task").first.Schema,
            SessionTestPeer::Registry(*s).Get("send_message").first.Schema);

  auto plain = h.Open(h.Params());
  // The second member of the pair says whether the name was found; without a hub none of the seven
  // may be registered.
  for (const auto& n : seven) EXPECT_FALSE(SessionTestPeer::Registry(*plain).Get(n).second) << n;
}

TEST_F(CollabTools, SpawnChecksItsArguments) {
  const std::string badName = "task_name 只能用小写字母、数字、下划线，最长 40 个字符";
  struct Case {
    std::string args;
    std::string error;
  } refused[] = {
      {R"({"task_name":"Research","message":"m"})", badName},
      {R"({"task_name":"","message":"m"})", badName},
      {R"({"task_name":")" + std::string(41, 'a') + R"(","message":"m"})", badName},
      {R"({"task_name":"ok","message":"  \n "})", "Empty message can't be sent to an agent"},
      {R"({"task_name":"ok","message":"m","fork_turns":"0"})",
       "fork_turns must be `none`, `all`, or a positive integer string"},
      {R"({"task_name":"ok","message":"m","fork_turns":3})",
       "邮件工具的参数不是合法 JSON 对象：json: cannot unmarshal number into Go struct field .fork_turns of type string"},
  };
  // The limits are probed from just outside: 41 letters against a maximum of 40, and "0" where a
  // positive count is wanted. The bare number 3 fails earlier, while the JSON is decoded.
  for (const auto& c : refused) {
    std::string got = error(call("spawn_agent", c.args));
    // rfind with position 0 is a starts-with test. For the decoding error only the fixed prefix is
    // compared, so the decoder's own wording may change.
    if (c.error.rfind("邮件工具", 0) == 0) {
      EXPECT_EQ(got.rfind("邮件工具的参数不是合法 JSON 对象：", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.error) << c.args;
    }
  }
  // Refused arguments must never reach the hub, so nothing may be recorded before the first valid
  // call.
  EXPECT_TRUE(hub->spawned.empty());

  // The task name and fork_turns are trimmed and " ALL " is read without regard to case, but the
  // message keeps its spaces. Model "m" is not among the fixture's routes and still goes through:
  // the tool passes the choice on to the hub without checking it against the list.
  EXPECT_EQ(text(call("spawn_agent", R"({"task_name":"  a_1 ","message":" do it ","fork_turns":" ALL ",)"
                                     R"("model":{"providerId":2,"model":"m"},"reasoning_effort":"high"})")),
            R"({"task_name":"/root/a_1","nickname":"a_1"})");
  ASSERT_EQ(hub->spawned.size(), 1u);
  const SpawnRequest& req = hub->spawned[0];
  EXPECT_EQ(req.TaskName, "a_1");
  EXPECT_EQ(req.Message, " do it ");
  EXPECT_EQ(req.ForkTurns, -1);
  ASSERT_TRUE(req.Model);
  EXPECT_EQ(req.Model->ProviderID, 2);
  EXPECT_EQ(req.ReasoningEffort, std::optional<std::string>("high"));
  // An omitted model or effort must reach the hub as absent, not as an empty value. text() is
  // called only for its check that no error came back.
  text(call("spawn_agent", R"({"task_name":"b","message":"x"})"));
  EXPECT_FALSE(hub->spawned[1].Model);
  EXPECT_FALSE(hub->spawned[1].ReasoningEffort);
}

// On success -1 stands for the whole history, 0 for none of it and a positive number for that many
// turns. Empty text counts as "all". The text "-1" is refused although -1 is the internal value,
// so callers have to write "all".
TEST(ForkTurns, Parsing) {
  struct Case {
    std::string text;
    int64_t want;  // -2: refused
  } cases[] = {{"", -1}, {"all", -1}, {" All ", -1}, {"none", 0}, {"NONE", 0}, {"3", 3},
               {" 12 ", 12}, {"0", -2}, {"-1", -2}, {"1.5", -2}, {"some", -2}, {"3x", -2}};
  for (const auto& c : cases) {
    Result<int64_t> got = parseForkTurns(c.text);
    if (c.want == -2) {
      EXPECT_FALSE(got.ok()) << c.text;
    } else {
      // The value may only be read from a successful result, hence ASSERT before the dereference
      // below.
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST_F(CollabTools, MessagesListsInterruptsAndModels) {
  EXPECT_EQ(error(call("send_message", R"({"target":"a","message":"  "})")),
            "Empty message can't be sent to an agent");
  EXPECT_TRUE(hub->calls.empty());
  EXPECT_EQ(text(call("send_message", R"({"target":" a ","message":" hi "})")), "");
  EXPECT_EQ(text(call("followup_task", R"({"target":"/root/a","message":"more"})")), "");
  EXPECT_EQ(text(call("list_agents", R"({"path_prefix":" /root/ "})")), R"({"agents":[]})");
  EXPECT_EQ(text(call("interrupt_agent", R"({"target":" a "})")), R"({"previous_status":"running"})");
  // "send a  hi " has two spaces in the middle: one from the recorder, one from the untrimmed
  // message. Targets and the path prefix arrive trimmed.
  EXPECT_EQ(hub->calls, (std::vector<std::string>{"send a  hi ", "followup /root/a more", "list /root/",
                                                  "interrupt a"}));

  // With 120 routes and pages of 50, no arguments give 0 to 49 and next offset 50; offset 100
  // leaves 20 and no next offset. An offset past the end is an empty page, not an error.
  struct Page {
    std::string args;
    size_t count;
    std::optional<int64_t> next;
  } pages[] = {{"", 50, 50}, {R"({"offset":100})", 20, std::nullopt}, {R"({"offset":500})", 0, std::nullopt}};
  for (const auto& p : pages) {
    std::string got = text(call("list_agent_models", p.args));
    struct Out {
      std::vector<json::Raw> models;
      std::optional<int64_t> nextOffset;
      NORVEL_JSON_FIELDS(json::Field("models", &Out::models), json::Field("nextOffset", &Out::nextOffset, json::Optional));
    } out;
    // Unmarshal returns an Error that is true on failure, so false means the text was decoded.
    ASSERT_FALSE(json::Unmarshal(got, out)) << got;
    EXPECT_EQ(out.models.size(), p.count) << p.args;
    EXPECT_EQ(out.nextOffset, p.next) << p.args;
    if (p.count == 0) {
      // The size of the decoded vector does not show how the empty list was spelled, so the raw
      // text is searched for [].
      EXPECT_NE(got.find(R"("models":[])"), std::string::npos) << got;
    }
  }
  std::string first = text(call("list_agent_models", R"({"offset":0})"));
  // Only the start of the page is compared. m1 shows that a model without efforts omits the key
  // altogether.
  EXPECT_EQ(first.rfind(R"({"models":[{"providerId":1,"model":"m0","reasoningEfforts":"low,high"},)"
                        R"({"providerId":1,"model":"m1"},)", 0), 0u) << first;
  EXPECT_EQ(error(call("list_agent_models", R"({"offset":-1})")), "offset must be non-negative");
}

TEST_F(CollabTools, WaitingForMail) {
  // Mail already waiting ends the wait at once; user input behind it wins.
  UserInput mail;
  mail.mail = true;
  mail.text = "<agent_message>";
  SessionTestPeer::PushPending(*s, mail);
  EXPECT_EQ(text(call("wait_agent", "")), R"({"message":"Wait completed.","timed_out":false})");
  UserInput user;
  user.text = "stop";
  SessionTestPeer::PushPending(*s, user);
  // A timeout below the minimum is raised to 10000 and the message says so, while one above the
  // maximum is refused below. The pending input ends the wait at once, so the test does not spend
  // those ten seconds.
  EXPECT_EQ(text(call("wait_agent", R"({"timeout_ms":500})")),
            R"({"message":"Wait interrupted by new input.\n\nRequested timeout of 500ms was clamped to the )"
            R"(minimum of 10000ms.","timed_out":false})");
  EXPECT_EQ(error(call("wait_agent", R"({"timeout_ms":1800001})")), "timeout_ms must be at most 1800000");

  // A stale signal wakes the waiter, which goes on waiting for its deadline.
  auto fresh = h.Open(h.Params(), {WithCollaboration(hub)});
  SessionTestPeer::SignalPending(*fresh);
  // Calls the wait directly, because the tool would raise 50 to its minimum of 10000.
  EXPECT_EQ(SessionTestPeer::WaitPending(*fresh, Context::Background(), 50), "timeout");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(SessionTestPeer::WaitPending(*fresh, ctx, 60000), "canceled");
  // Through the tool, cancellation comes out as an error and not as a result with timed_out set.
  EXPECT_TRUE(call("wait_agent", "", ctx, fresh.get()).error.Is(Canceled()));
  // Mail delivered while waiting ends the wait.
  Task deliver = Spawn("deliver", [&] { fresh->DeliverAgentMail("/root/a", "mail", ""); });
  // The result is the same whether delivery comes before or during the wait, since mail already
  // waiting also ends it.
  EXPECT_EQ(SessionTestPeer::WaitPending(*fresh, Context::Background(), 60000), "mailbox");
  // The task uses fresh by reference, so it has to finish before the test returns.
  deliver.Join();
}

llm::Message msg(std::string role, std::string content) {
  llm::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

TEST_F(CollabTools, ForkCopiesTheAnsweredRecentHistory) {
  auto parent = h.Open(h.Params());
  // This local hides the fixture's call() for the rest of the test. Its tool call c1 is answered
  // below, while c2 in the next message stays open.
  llm::Message call = msg("assistant", "calling");
  call.ToolCalls.push_back({"c1", "read_file", "{}"});
  llm::Message open = msg("assistant", "");
  open.ToolCalls.push_back({"c2", "read_file", "{}"});
  llm::Message answer = msg("tool", "result");
  answer.ToolCallID = "c1";
  llm::Message image = msg("user", "look");
  image.Images = {json::Bytes("png")};
  // Two user turns, "first" and "look". The hidden note also has the role user but must not count
  // as a turn, and the open call at the end must not be copied.
  std::vector<llm::Message> history = {msg("system", "prompt"), msg("user", "first"), msg("assistant", "one"),
                                       image, call, answer, hiddenNote("goal note"), msg("assistant", "two"),
                                       open};
  SessionTestPeer::SetMessages(*parent, history);

  auto contents = [](const std::vector<llm::Message>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.Role + ":" + m.Content);
    return out;
  };
  // One turn starts at "look", not at the later goal note. Asking for 5 when there are only two
  // gives the same as -1.
  struct Case {
    int64_t turns;
    std::vector<std::string> want;  // after the child's own system prompt
  } cases[] = {
      {0, {}},
      {-1, {"user:first", "assistant:one", "user:look", "assistant:calling", "tool:result", "user:goal note",
            "assistant:two"}},
      {1, {"user:look", "assistant:calling", "tool:result", "user:goal note", "assistant:two"}},
      {5, {"user:first", "assistant:one", "user:look", "assistant:calling", "tool:result", "user:goal note",
           "assistant:two"}},
  };
  for (const auto& c : cases) {
    auto child = h.Open(h.Params());
    child->ForkFrom(*parent, c.turns);
    auto got = contents(child->Messages());
    ASSERT_FALSE(got.empty());
    // Only the role is checked, since the first message is the child's own prompt and not the
    // parent's "prompt".
    EXPECT_EQ(got.front().rfind("system:", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), c.want) << c.turns;
  }
  // A service that sends no ids reuses them every round: the last call is
  // open whatever an earlier round answered.
  history.back().ToolCalls[0].ID = "c1";
  SessionTestPeer::SetMessages(*parent, history);
  auto reused = h.Open(h.Params());
  reused->ForkFrom(*parent, -1);
  auto got = contents(reused->Messages());
  // If ids were matched across the whole history, the earlier result for c1 would make the last
  // call look answered and an extra "assistant:" entry would appear at the end.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), cases[1].want);

  // A child whose model sees no images gets them as a note; the user still
  // sees what was sent.
  auto p = h.Params();
  p.Model.Capabilities.Vision = "unsupported";
  auto blind = h.Open(p);
  blind->ForkFrom(*parent, 1);
  // Index 0 is the child's system prompt, so index 1 is the first inherited message, here the one
  // with the image.
  llm::Message first = blind->Messages()[1];
  EXPECT_EQ(first.Content,
            "look\n\n[1 inherited image(s) omitted because the selected model does not support images.]");
  EXPECT_TRUE(first.Images.empty());
  // Content is what the model reads, with the note added; Shown keeps the original text and image.
  ASSERT_TRUE(first.Shown);
  EXPECT_EQ(first.Shown->Text, "look");
  EXPECT_EQ(first.Shown->Images.size(), 1u);
}

// The answer is looked for past a trailing hidden note, but not past the latest user message: with
// "old", then "q", then an unanswered call, the result is empty and not "old". An answer of only
// whitespace also counts as none.
TEST_F(CollabTools, TheLastAnswer) {
  llm::Message call = msg("assistant", "");
  call.ToolCalls.push_back({"c1", "read_file", "{}"});
  struct Case {
    std::vector<llm::Message> history;
    std::string want;
  } cases[] = {
      {{msg("system", "p"), msg("user", "q"), msg("assistant", "answer"), hiddenNote("mail")}, "answer"},
      {{msg("system", "p"), msg("assistant", "old"), msg("user", "q"), call}, ""},
      {{msg("system", "p"), msg("user", "q"), msg("assistant", "  \n")}, ""},
      {{msg("system", "p")}, ""},
  };
  for (const auto& c : cases) {
    SessionTestPeer::SetMessages(*s, c.history);
    EXPECT_EQ(s->LastAnswer(), c.want);
  }
}

}  // namespace
}  // namespace norvel::agent

// The channel gateway against a server with its plugin host and the fake
// model: bindings, channel sessions, their tools and the turn's events.
#include "server/channel_gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/session.h"
#include "appdb/store.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "plugins/manifest.h"
#include "testing/paths.h"
#include "testing/service_fixture.h"

namespace norvel::server {
namespace {

constexpr const char* kPlugin = "plugin-1";

// Each test gets its own harness with one provider offering two models and one stored connection.
// Tests push messages in with submit(), play the person at the host with allow(), and then judge
// the outcome by the binding row, the open session and the requests that reached the fake model.
// Replies are queued before the submit that uses them.
class Gateway : public Service {
 protected:
  void SetUp() override {
    Service::SetUp();
    // Channel sessions search through the kernel's own search server.
    h = std::make_unique<Harness>(false, "", true, [](Options& o) { o.SelfExecutable = testenv::programPath("norvel-kernel"); });
    json created = h->Call("provider/create", {{"name", "Loopback"},
                                               {"baseUrl", model_.BaseURL()},
                                               {"apiKey", "sk-channel"},
                                               {"models", {"fake-model", "other-model"}}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    provider = created["result"]["id"];
    model::ChannelConnection c;
    c.UUID = "k000000000001";
    c.PluginUUID = kPlugin;
    c.Name = "Sales";
    // An Error tests true when it holds a failure, so ASSERT_FALSE around a call in these tests
    // means that the call succeeded.
    ASSERT_FALSE(db().CreateChannelConnection(Context::Background(), c));
  }
  void TearDown() override {
    // A test that stopped early may leave a reply stalled. Letting it go first allows its turn to
    // end before the harness that runs it is destroyed.
    model_.Release();
    h.reset();
    Service::TearDown();
  }

  appdb::ApplicationStore& db() { return *h->srv().appDB(); }
  plugins::Gateway& gw() { return *h->srv().gateway(); }

  plugins::Inbound inbound(std::string key, std::string text = "hello", std::string name = "Alice") {
    plugins::Inbound in;
    in.ChannelID = "telegram";
    in.ConnectionID = "k000000000001";
    in.ExternalKey = std::move(key);
    in.DisplayName = std::move(name);
    in.Text = std::move(text);
    return in;
  }
  // Submits and collects the events.
  Error submit(const plugins::Inbound& in, std::vector<plugins::Event>* events = nullptr,
               const Context& ctx = Context::Background()) {
    return gw().Submit(ctx, kPlugin, in, [events](const plugins::Event& e) {
      if (events) events->push_back(e);
      return Error();
    });
  }
  std::optional<model::ChannelBinding> binding(const std::string& key) {
    // Reads the row from the database on each call and returns a copy. A test can therefore keep
    // an older copy and compare it with a new one to see whether a submit wrote anything.
    return db().GetChannelBinding(Context::Background(), kPlugin, "telegram", "k000000000001", key).value();
  }
  // Works on an existing row, so a first submit must have created it. The session id is saved back
  // as read, so a conversation that has a session keeps it while its policy or model changes. A
  // failed ASSERT here leaves this helper alone, not the test calling it.
  void allow(const std::string& key, const std::string& policy = "never", const std::string& modelName = "fake-model") {
    auto b = binding(key);
    ASSERT_TRUE(b);
    b->Allowed = true;
    b->ProviderID = provider;
    b->ModelName = modelName;
    b->ApprovalPolicy = policy;
    ASSERT_FALSE(db().SaveChannelBinding(Context::Background(), *b));
  }
  // A conversation that is allowed and has a session.
  std::string bound(const std::string& key, const std::string& policy = "never") {
    // The first submit is refused but leaves the row that allow() needs; the second creates the
    // session and uses up the reply "first". That turn also reaches the model, so tests read
    // RequestCount() after calling this. EXPECT is used since gtest's ASSERT can't return from a
    // function with a value.
    EXPECT_TRUE(submit(inbound(key)).Is(plugins::ErrNotAuthorized()));
    allow(key, policy);
    model_.Enqueue(fake::chat::Text({"first"}));
    EXPECT_FALSE(submit(inbound(key)));
    return binding(key)->ThreadUUID;
  }
  // Tests compare these pointers to tell a session that was kept from one that was reloaded under
  // the same id. Holding the older pointer keeps that object alive, so its address can't be taken
  // by the new one.
  std::shared_ptr<agent::Session> open(const std::string& id) { return h->srv().session(id); }

  std::unique_ptr<Harness> h;
  int64_t provider = 0;
};

bool has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Follows one conversation, "42", from stranger to bound. Each step starts from the row the step
// before it left, so the order matters.
TEST_F(Gateway, BindingStates) {
  // new: a binding that is not allowed, with the trimmed name.
  EXPECT_TRUE(submit(inbound("42", "hi", "  Alice  ")).Is(plugins::ErrNotAuthorized()));
  auto b = binding("42");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Allowed);
  EXPECT_EQ(b->DisplayName, "Alice");
  ASSERT_TRUE(b->LastMessage);
  model::Time first = *b->LastMessage;

  // waiting: refused, the last message moves.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The pause above gives the clock time to move on, so that a rewritten time differs from the
  // first.
  EXPECT_TRUE(submit(inbound("42")).Is(plugins::ErrNotAuthorized()));
  EXPECT_NE(binding("42")->LastMessage->get(), first.get());

  // allowed without a model: named by display name, else channel and key;
  // nothing is written.
  struct NoModel {
    std::string key, name, want;
  };
  for (const NoModel& c : {NoModel{"42", "Alice", "会话「Alice」还没选模型"}, NoModel{"43", "", "会话「telegram:43」还没选模型"}}) {
    (void)submit(inbound(c.key, "x", c.name));
    auto row = binding(c.key);
    // Set by hand and not through allow(), which would also choose a provider and model and so
    // hide this case.
    row->Allowed = true;
    ASSERT_FALSE(db().SaveChannelBinding(Context::Background(), *row));
    row = binding(c.key);
    Error e = submit(inbound(c.key, "x", c.name));
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_EQ(binding(c.key)->LastMessage->get(), row->LastMessage->get());
  }

  // allowed, unbound: a new channel session with the connection's name in
  // its title, bound and answered.
  allow("42");
  // Two pieces give two deltas, so four events are expected: started, "Hel", "lo" and completed,
  // the last carrying the joined "Hello".
  model_.Enqueue(fake::chat::Text({"Hel", "lo"}));
  std::vector<plugins::Event> events;
  ASSERT_FALSE(submit(inbound("42", "  hello  "), &events));
  std::string id = binding("42")->ThreadUUID;
  EXPECT_TRUE(str::HasPrefix(id, "c_")) << id;
  ASSERT_TRUE(open(id));
  EXPECT_EQ(open(id)->Title(), "Sales · Alice");
  EXPECT_EQ(rows(h->dir + "/sessions.db", "SELECT title FROM sessions WHERE id = '" + id + "'"), "Sales · Alice");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Kind, "turn.started");
  EXPECT_EQ(events[1].Kind, "assistant.delta");
  EXPECT_EQ(events[1].Delta, "Hel");
  EXPECT_EQ(events[3].Kind, "turn.completed");
  EXPECT_EQ(events[3].Output, "Hello");

  // bound: the same session serves the next message.
  std::shared_ptr<agent::Session> before = open(id);
  model_.Enqueue(fake::chat::Text({"again"}));
  ASSERT_FALSE(submit(inbound("42")));
  EXPECT_EQ(binding("42")->ThreadUUID, id);
  EXPECT_EQ(open(id), before);

  // Blanks around the channel and connection ids name the same
  // conversation; around the conversation's key, a new one.
  plugins::Inbound spaced = inbound("42");
  spaced.ChannelID = " telegram ";
  spaced.ConnectionID = " k000000000001 ";
  model_.Enqueue(fake::chat::Text({"same"}));
  ASSERT_FALSE(submit(spaced));
  // The pattern would also match a row whose ids or key kept their blanks. It must run before " 42
  // " is submitted below, which adds a second match.
  EXPECT_EQ(rows(h->dir + "/norvel.db", "SELECT COUNT(*) FROM channel_bindings WHERE external_key LIKE '%42%'"), "1");
  size_t asked = model_.RequestCount();
  EXPECT_TRUE(submit(inbound(" 42 ")).Is(plugins::ErrNotAuthorized()));
  ASSERT_TRUE(binding(" 42 "));
  EXPECT_FALSE(binding(" 42 ")->Allowed);
  EXPECT_EQ(binding(" 42 ")->ThreadUUID, "");
  EXPECT_EQ(model_.RequestCount(), asked);

  // Missing keys and empty messages.
  EXPECT_EQ(gw().Submit(Context::Background(), "", inbound("42"), nullptr).Message(), "入站消息缺少插件、通道或会话标识");
  EXPECT_EQ(submit(inbound("  ")).Message(), "入站消息缺少插件、通道或会话标识");
  // Blank text is refused here because the message has no files either;
  // AttachedAudioReachesTranscription sends an empty text with a recording and gets through.
  EXPECT_EQ(submit(inbound("42", "   ")).Message(), "这条消息里没有能交给助手的内容");
}

// The context is cancelled before each submit made with it. A stranger must then get no row at
// all, where a live context would have made one, and a bound conversation must keep its session
// and last message time. bound() runs on its own background context and still works.
TEST_F(Gateway, EndedContextWritesNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(submit(inbound("7"), nullptr, ctx).Is(Canceled()));
  EXPECT_FALSE(binding("7"));
  std::string id = bound("8");
  model::Time last = *binding("8")->LastMessage;
  EXPECT_TRUE(submit(inbound("8"), nullptr, ctx).Is(Canceled()));
  EXPECT_EQ(binding("8")->LastMessage->get(), last.get());
  EXPECT_EQ(binding("8")->ThreadUUID, id);
}

TEST_F(Gateway, StrangersAreCapped) {
  // A connection full of conversations nobody looked at.
  std::string insert =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO channel_bindings (plugin_uuid, channel_id, connection_id, external_key, display_name, "
      "thread_uuid, provider_id, model_name, allowed, approval_policy, created_at, updated_at) "
      "SELECT 'plugin-1', 'telegram', 'k000000000001', 'stranger-' || i, '', '', 0, '', 0, 'never', "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n";
  // Fills the table directly, past the gateway, so the limit isn't applied to these rows. The
  // recursive query counts i from 1 to 1000 and gives the keys stranger-1 to stranger-1000.
  rows(h->dir + "/norvel.db", insert);
  ASSERT_EQ(rows(h->dir + "/norvel.db", "SELECT COUNT(*) FROM channel_bindings"), "1000");
  // A newcomer gets the same refusal as with room to spare; only the absent row and the unchanged
  // count show that the limit was reached.
  EXPECT_TRUE(submit(inbound("newcomer")).Is(plugins::ErrNotAuthorized()));
  EXPECT_TRUE(submit(inbound("newcomer2")).Is(plugins::ErrNotAuthorized()));
  EXPECT_FALSE(binding("newcomer"));
  EXPECT_EQ(rows(h->dir + "/norvel.db", "SELECT COUNT(*) FROM channel_bindings"), "1000");
  // A known conversation still gets through once allowed.
  allow("stranger-5");
  model_.Enqueue(fake::chat::Text({"hi"}));
  EXPECT_FALSE(submit(inbound("stranger-5")));
  // Another connection has its own room.
  plugins::Inbound other = inbound("newcomer");
  // SetUp stored no connection of this id, yet a binding is made for it: 1000 rows plus this one
  // give 1001, so conversations are counted per connection.
  other.ConnectionID = "k000000000002";
  EXPECT_TRUE(submit(other).Is(plugins::ErrNotAuthorized()));
  EXPECT_EQ(rows(h->dir + "/norvel.db", "SELECT COUNT(*) FROM channel_bindings"), "1001");
}

TEST_F(Gateway, PoliciesReloadsAndReplacements) {
  // Only the exact word "bypass" gives a session that policy. Another spelling, an empty value or
  // an unknown word ends up as "never".
  struct Case {
    const char* stored;
    const char* want;
  };
  int n = 0;
  for (const Case& c : {Case{"bypass", "bypass"}, Case{"Bypass", "never"}, Case{"never", "never"}, Case{"", "never"},
                        Case{"auto", "never"}}) {
    std::string id = bound("p" + std::to_string(++n), c.stored);
    ASSERT_TRUE(open(id));
    EXPECT_EQ(open(id)->Config().ApprovalPolicy, c.want) << c.stored;
  }

  // A policy change reloads the idle session with the new policy.
  std::string id = bound("r");
  std::shared_ptr<agent::Session> first = open(id);
  allow("r", "bypass");
  model_.Enqueue(fake::chat::Text({"x"}));
  ASSERT_FALSE(submit(inbound("r")));
  EXPECT_NE(open(id), first);
  EXPECT_EQ(open(id)->Config().ApprovalPolicy, "bypass");
  EXPECT_EQ(binding("r")->ThreadUUID, id);

  // A busy session is reused unchanged and the message refused.
  std::shared_ptr<agent::Session> busy = open(id);
  fake::Reply stall = fake::chat::Text({"slow ", "answer"});
  // The reply stops after "slow " until Release(), which keeps the turn running while the test
  // submits a second message.
  stall.stallAfter = 1;
  model_.Enqueue(stall);
  // Taken before the thread starts; read later, it might already include that turn's request and
  // the wait would be for one too many.
  size_t asked = model_.RequestCount();
  std::thread running([&] { EXPECT_FALSE(submit(inbound("r"))); });
  // Once the model has the request, the turn holds the session.
  EXPECT_TRUE(model_.WaitForRequests(asked + 1, std::chrono::seconds(30)));
  EXPECT_TRUE(busy->Busy());
  // Saved in the middle of the turn. This change would reload an idle session, but here the second
  // submit must leave the running one in place.
  allow("r", "never");
  EXPECT_EQ(submit(inbound("r")).Message(), "上一条消息还在处理");
  EXPECT_EQ(open(id), busy);
  model_.Release();
  running.join();

  // A stored session that cannot be loaded is replaced.
  auto b = binding("r");
  b->ThreadUUID = "c_404";
  ASSERT_FALSE(db().SaveChannelBinding(Context::Background(), *b));
  model_.Enqueue(fake::chat::Text({"new"}));
  ASSERT_FALSE(submit(inbound("r")));
  std::string replaced = binding("r")->ThreadUUID;
  EXPECT_NE(replaced, "c_404");
  EXPECT_TRUE(str::HasPrefix(replaced, "c_"));
  EXPECT_TRUE(open(replaced));
}

// A message's media is fetched only once the conversation may reach the
// agent and its session is free: strangers, waiting and model-less
// conversations and a busy session cost no download.
TEST_F(Gateway, MediaIsFetchedOnlyForAConversationLetThrough) {
  std::atomic<int> fetched{0};
  auto withMedia = [&](const std::string& key) {
    plugins::Inbound in = inbound(key, "see the file");
    // Plays the plugin's download. The message passed in must have its own hook removed already,
    // so that nothing further on can start a second fetch from it, and whatever is added to it
    // becomes part of the message.
    in.FetchMedia = [&fetched](const Context&, plugins::Inbound& full) {
      fetched++;
      EXPECT_FALSE(full.FetchMedia);
      full.Files.push_back({"notes.txt", "FETCHED-WORDS"});
      full.Text += "\n[fetched]";
    };
    return in;
  };
  (void)submit(inbound("nomodel"));
  auto row = binding("nomodel");
  row->Allowed = true;
  ASSERT_FALSE(db().SaveChannelBinding(Context::Background(), *row));
  (void)submit(inbound("waiting"));
  struct Refused {
    const char* key;
    std::string err;
  };
  // The three keys are in different states: "stranger" has no row before its submit, "waiting" has
  // one that isn't allowed, and "nomodel" is allowed without a model. The unchanged counts show
  // that none got as far as a download or a request.
  for (const Refused& c : {Refused{"stranger", plugins::ErrNotAuthorized().Message()},
                           Refused{"waiting", plugins::ErrNotAuthorized().Message()},
                           Refused{"nomodel", "会话「Alice」还没选模型"}}) {
    size_t asked = model_.RequestCount();
    EXPECT_EQ(submit(withMedia(c.key)).Message(), c.err) << c.key;
    EXPECT_EQ(fetched, 0) << c.key;
    EXPECT_EQ(model_.RequestCount(), asked) << c.key;
  }

  // Let through: fetched once, and what it brought reaches the model.
  std::string id = bound("ok");
  model_.Enqueue(fake::chat::Text({"read it"}));
  ASSERT_FALSE(submit(withMedia("ok")));
  EXPECT_EQ(fetched, 1);
  std::string body = model_.Requests().back().body;
  EXPECT_NE(body.find("FETCHED-WORDS"), std::string::npos) << body;
  EXPECT_NE(body.find("[fetched]"), std::string::npos) << body;

  // Busy: refused before any fetch.
  fake::Reply stall = fake::chat::Text({"slow"});
  stall.stallBeforeHead = true;
  model_.Enqueue(stall);
  size_t asked = model_.RequestCount();
  std::thread running([&] { EXPECT_FALSE(submit(inbound("ok"))); });
  EXPECT_TRUE(model_.WaitForRequests(asked + 1, std::chrono::seconds(30)));
  EXPECT_EQ(submit(withMedia("ok")).Message(), "上一条消息还在处理");
  EXPECT_EQ(fetched, 1);
  model_.Release();
  running.join();
}

TEST_F(Gateway, EventsOfATurn) {
  std::string id = bound("e");
  (void)id;
  // The turn begins; a tool round, then the answer: only agent-message
  // deltas become events.
  model_.Enqueue(fake::chat::ToolCall("call_1", "no_such_tool", "{}"));
  model_.Enqueue(fake::chat::Text({"A", "B"}));
  std::vector<plugins::Event> events;
  ASSERT_FALSE(submit(inbound("e"), &events));
  std::vector<std::string> kinds;
  // Joins the kind with the three text fields, of which the expected events fill at most one. Text
  // turning up in an unexpected field would show in the comparison.
  for (const auto& e : events) kinds.push_back(e.Kind + ":" + e.Delta + e.Output + e.Error);
  EXPECT_EQ(kinds, (std::vector<std::string>{"turn.started:", "assistant.delta:A", "assistant.delta:B",
                                             "turn.completed:AB"}));

  // A turn that fails after a delta: no completion.
  fake::Reply cut = fake::chat::Text({"part", "rest"});
  cut.cutAfter = 1;
  model_.SetDefault(cut);  // every retry is cut too
  events.clear();
  // Submit still succeeds: a failure of the turn is reported by the turn.failed event and not by
  // the returned error.
  ASSERT_FALSE(submit(inbound("e"), &events));
  model_.SetDefault(fake::chat::Text({}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Kind, "turn.failed");
  EXPECT_FALSE(events.back().Error.empty());
  for (const auto& e : events) EXPECT_NE(e.Kind, "turn.completed");

  // An observer failing on the first delta sees every later event; Submit
  // returns its first error.
  model_.Enqueue(fake::chat::Text({"1", "2"}));
  int seen = 0;
  Error e = gw().Submit(Context::Background(), kPlugin, inbound("e"), [&](const plugins::Event& ev) {
    // The started event isn't counted, so seen is 3 for the two deltas and the completion. The
    // second and third calls return "later", which Submit must drop in favour of the first error.
    if (ev.Kind == plugins::kEventTurnStarted) return Error();
    return ++seen == 1 ? Error::New("send failed") : Error::New("later");
  });
  EXPECT_EQ(e.Message(), "send failed");
  EXPECT_EQ(seen, 3);

  // An empty answer completes with an empty output.
  model_.Enqueue(fake::chat::Text({}));
  events.clear();
  ASSERT_FALSE(submit(inbound("e"), &events));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Kind, "turn.completed");
  EXPECT_EQ(events.back().Output, "");
}

// Tries both policies, since "bypass" must not bring the tools back, and each conversation twice:
// as it was created and after a resume.
TEST_F(Gateway, NoFileOrCommandToolsNewOrResumed) {
  std::string secret = workspace_ + "/secret.txt";
  std::ofstream(secret) << "TOP-SECRET-CONTENT";
  std::string marker = workspace_ + "/ran";
  for (const char* policy : {"never", "bypass"}) {
    SCOPED_TRACE(policy);
    std::string key = std::string("t-") + policy;
    std::string id = bound(key, policy);
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round == 0 ? "new" : "resumed");
      std::shared_ptr<agent::Session> s = open(id);
      ASSERT_TRUE(s);
      for (const char* tool : {"read_file", "write_file", "list_dir", "run_command", "read_office", "write_docx"}) {
        EXPECT_FALSE(has(s->Tools(), tool)) << tool;
      }
      // The model asks for them anyway: nothing is read or run.
      model_.Enqueue(fake::chat::ToolCall("c1", "read_file", json{{"path", secret}}.dump()));
      model_.Enqueue(fake::chat::ToolCall("c2", "run_command", json{{"command", "touch " + marker}}.dump()));
      model_.Enqueue(fake::chat::Text({"done"}));
      // Limits the scan to the requests of this submit. Tool results travel to the model in the
      // next request, so the file's content would appear there; the file's name doesn't contain
      // "TOP-SECRET" and can't match.
      size_t before = model_.RequestCount();
      ASSERT_FALSE(submit(inbound(key)));
      auto reqs = model_.Requests();
      for (size_t i = before; i < reqs.size(); i++) EXPECT_EQ(reqs[i].body.find("TOP-SECRET"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(marker));
      if (round == 0) {
        // The host resumes it asking for every built-in: the channel's
        // options win.
        h->srv().unload(id, false);
        // The session was unloaded first so that this loads it from storage and the refresh
        // options get a chance to apply.
        json r = h->Call("session/resume", {{"sessionId", id},
                                            {"refresh", {{"enabledBuiltins", {"read_file", "run_command"}},
                                                         {"approvalPolicy", "bypass"},
                                                         {"enableEmail", true}}}});
        ASSERT_TRUE(r.contains("result")) << r.dump();
        EXPECT_FALSE(has(r["result"]["tools"].get<std::vector<std::string>>(), "read_file"));
        EXPECT_EQ(open(id)->Config().ApprovalPolicy, policy);
        EXPECT_FALSE(open(id)->Config().EnableEmail);
      }
    }
  }
}

// The app's kernel, without a plugin host, resumes a channel session too,
// and with the channel's options whatever its request asks for.
TEST_F(Gateway, ResumedWithoutThePluginHostWithTheChannelsOptions) {
  // Bound with "bypass" while the resume below asks for "never", so the policy read at the end
  // tells which side decided.
  std::string id = bound("app", "bypass");
  // An active search engine: its server is the plugin host's own program,
  // which the app's kernel does not run.
  ASSERT_TRUE(h->Call("search/create", {{"provider", "tavily"}, {"baseUrl", model_.BaseURL("")}, {"apiKey", "k"},
                                        {"enabled", true}})
                  .contains("result"));
  const std::string dir = h->dir;
  // The directory must outlive this harness, since the next one opens it again. The first server
  // is stopped before that, so two never work on the same databases.
  h->Keep();
  h->Stop();
  {
    Harness app(false, dir, false);
    json r = app.Call("session/resume", {{"sessionId", id},
                                         {"refresh", {{"enabledBuiltins", {"read_file", "run_command"}},
                                                      {"approvalPolicy", "never"},
                                                      {"enableEmail", true}}}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    for (const char* tool : {"read_file", "run_command"}) {
      EXPECT_FALSE(has(r["result"]["tools"].get<std::vector<std::string>>(), tool)) << tool;
    }
    std::shared_ptr<agent::Session> s = app.srv().session(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Config().ApprovalPolicy, "bypass");
    EXPECT_FALSE(s->Config().EnableEmail);
    EXPECT_TRUE(s->MCPStatus().empty()) << json(s->MCPStatus()).dump();
  }
  std::filesystem::remove_all(dir);
}

TEST_F(Gateway, ChangedModelUsedOnTheNextMessage) {
  std::string id = bound("m");
  allow("m", "never", "other-model");
  model_.Enqueue(fake::chat::Text({"from other"}));
  size_t before = model_.RequestCount();
  ASSERT_FALSE(submit(inbound("m")));
  auto reqs = model_.Requests();
  ASSERT_GT(reqs.size(), before);
  EXPECT_EQ(json::parse(reqs.back().body)["model"], "other-model");
  EXPECT_EQ(open(id)->Model().Model, "other-model");
  // Also after the session was closed and loaded again.
  allow("m", "never", "fake-model");
  // The session last ran with other-model. Unloading it forces a load from storage, where the
  // binding's fake-model must win over what the session used before.
  h->srv().unload(id, false);
  model_.Enqueue(fake::chat::Text({"back"}));
  ASSERT_FALSE(submit(inbound("m")));
  EXPECT_EQ(json::parse(model_.Requests().back().body)["model"], "fake-model");
}

// A recording takes two requests, and both take their replies from one queue: the transcription
// comes first, then the turn that holds the transcript. The two replies have to be queued in that
// order.
TEST_F(Gateway, AttachedAudioReachesTranscription) {
  ASSERT_TRUE(h->Call("channel/media", {{"roles", {{"stt", {{"providerId", provider}, {"model", "fake-model"}}}}}})
                  .contains("result"));
  std::string id = bound("a");
  plugins::Inbound in = inbound("a", "");
  in.Files = {{"voice.m4a", "M4A-AUDIO-BYTES"}};
  model_.Enqueue(fake::Body(R"({"text":"spoken words"})"));
  model_.Enqueue(fake::chat::Text({"heard"}));
  ASSERT_FALSE(submit(in));
  bool transcribed = false;
  for (const auto& r : model_.Requests()) {
    if (r.path != "/v1/audio/transcriptions") continue;
    transcribed = true;
    for (const auto& part : r.form) {
      if (part.name == "file") {
        EXPECT_EQ(part.data, "M4A-AUDIO-BYTES");
      }
    }
  }
  EXPECT_TRUE(transcribed);
  EXPECT_NE(model_.Requests().back().body.find("spoken words"), std::string::npos);
  // Saved in the session's own inbox, privately.
  std::string inbox = h->dir + "/inbox/" + id;
  ASSERT_TRUE(std::filesystem::exists(inbox));
  EXPECT_EQ(std::filesystem::status(inbox).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(Gateway, WebSearchThroughTheKernelsOwnServer) {
  std::string id = bound("w");
  EXPECT_TRUE(open(id)->MCPStatus().empty());
  json engine = h->Call("search/create", {{"provider", "tavily"},
                                          {"baseUrl", model_.BaseURL("")},
                                          {"apiKey", "search-key"},
                                          {"enabled", true}});
  ASSERT_TRUE(engine.contains("result")) << engine.dump();
  // The idle session comes back with the search server mounted: the server
  // runs as "norvel-kernel mcp-search" over standard input and output.
  std::shared_ptr<agent::Session> before = open(id);
  fake::Reply found = fake::Body(R"({"results":[{"title":"Lyon weather","url":"https://w.example/lyon","content":"sunny"}]})");
  found.headers.Set("Content-Type", "application/json");
  // This reply is kept for a request containing "max_results", as the search request does. It
  // can't be taken by the model's turn, which draws on the two replies queued next.
  model_.EnqueueFor("max_results", found);
  model_.Enqueue(fake::chat::ToolCall("s1", "web_search__web_search", R"({"query":"weather in Lyon"})"));
  model_.Enqueue(fake::chat::Text({"It is sunny."}));
  std::vector<plugins::Event> events;
  ASSERT_FALSE(submit(inbound("w"), &events));
  EXPECT_NE(open(id), before);
  EXPECT_TRUE(has(open(id)->Tools(), "web_search__web_search")) << json(open(id)->Tools()).dump();
  auto searches = model_.RequestsWith("max_results");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_NE(searches[0].body.find("weather in Lyon"), std::string::npos);
  EXPECT_NE(model_.Requests().back().body.find("https://w.example/lyon"), std::string::npos);
  EXPECT_EQ(events.back().Output, "It is sunny.");
}

// Runs the search server as a child process and feeds it seven lines. Six replies come back, in
// the order of the lines: the notification gets none, and the line that isn't JSON gets an error
// and doesn't end the run.
TEST_F(Gateway, SearchServerSpeaksMCPOnStdio) {
  ASSERT_TRUE(h->Call("search/create", {{"provider", "tavily"}, {"baseUrl", model_.BaseURL("")}, {"apiKey", "k"},
                                        {"enabled", true}})
                  .contains("result"));
  model_.Enqueue(fake::Body(R"({"results":[]})"));
  std::string input = h->dir + "/mcp-in";
  std::ofstream(input) << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
                       << "\n"
                       << R"({"jsonrpc":"2.0","method":"notifications/initialized"})" << "\n"
                       << "not json\n"
                       << R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" << "\n"
                       << R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"web_search","arguments":{"query":"q"}}})"
                       << "\n"
                       << R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"web_search","arguments":{"query":" "}}})"
                       << "\n"
                       << R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})" << "\n";
  // The shell feeds the file as standard input. At its end the server has nothing more to read and
  // must leave with status 0, which pclose() returns below.
  std::string cmd = testenv::programPath("norvel-kernel") + " mcp-search --app-db=" + h->dir + "/norvel.db < " + input;
  std::vector<json> replies;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    while (fgets(buf, sizeof buf, p)) replies.push_back(json::parse(buf));
    EXPECT_EQ(pclose(p), 0);
  }
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(replies[1]["error"]["code"], -32700);
  ASSERT_EQ(replies[2]["result"]["tools"].size(), 1u);
  EXPECT_EQ(replies[2]["result"]["tools"][0]["name"], "web_search");
  EXPECT_EQ(replies[2]["result"]["tools"][0]["inputSchema"]["required"], json({"query"}));
  EXPECT_EQ(replies[3]["result"]["isError"], false);
  EXPECT_EQ(json::parse(replies[3]["result"]["content"][0]["text"].get<std::string>())["provider"], "tavily");
  // A blank query is a failure of the tool, so it comes back as a result marked isError and not as
  // a JSON-RPC error.
  EXPECT_EQ(replies[4]["result"]["isError"], true);
  EXPECT_EQ(replies[4]["result"]["content"][0]["text"], "query is required");
  EXPECT_EQ(replies[5]["error"]["code"], -32601);
  EXPECT_EQ(model_.Requests().back().headers.Get("Content-Type"), "application/json");
}

TEST_F(Gateway, RefusalsOfTheUnattendedEmitter) {
  channelEmitter em(h->srv(), nullptr);
  Context ctx = Context::Background();
  using Ask = Error (*)(channelEmitter&, const Context&);
  // Each lambda captures nothing and so converts to the plain function pointer, and its {} builds
  // whichever request type the method takes. error() reduces the different result types to one,
  // which lets five unlike calls share a table.
  struct Case {
    Ask ask;
    const char* want;
  };
  const Case cases[] = {
      {[](channelEmitter& e, const Context& c) { return e.RequestApproval(c, {}).error(); },
       "Channel conversations are unattended, so actions that need confirmation aren't run"},
      {[](channelEmitter& e, const Context& c) { return e.RequestComputer(c, {}).error(); },
       "Channel conversations can't control the screen"},
      {[](channelEmitter& e, const Context& c) { return e.RequestUserInput(c, {}).error(); },
       "No one here can click option cards; ask the question directly in your reply"},
      {[](channelEmitter& e, const Context& c) { return e.RequestSchedule(c, {}).error(); },
       "Channel conversations can't manage scheduled tasks"},
      {[](channelEmitter& e, const Context& c) { return e.RequestBrowser(c, {}).error(); },
       "Channel conversations can't control the browser"},
  };
  // The texts are checked in English, then the locale is put back, because other tests here expect
  // Chinese messages. The loop uses EXPECT, so a mismatch doesn't skip the way back.
  i18n::SetLocale("en");
  for (const Case& c : cases) EXPECT_EQ(c.ask(em, ctx).Message(), c.want);
  i18n::SetLocale("zh-CN");
  // Asks the way code holding a plain Emitter would: the upcast makes the cast a run-time check.
  // Null means that the channel's emitter doesn't offer this interface.
  EXPECT_EQ(dynamic_cast<agent::AppConfigEmitter*>(static_cast<agent::Emitter*>(&em)), nullptr);
  EXPECT_EQ(dynamic_cast<agent::AttachmentEmitter*>(static_cast<agent::Emitter*>(&em)), nullptr);
}

}  // namespace
}  // namespace norvel::server

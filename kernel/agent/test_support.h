// Test support for the agent tests: a recording emitter, access to a
// session's insides and a harness that runs turns against the loopback fake
// model service.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal.h"
#include "agent/session.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "codemode/cells.h"
#include "codemode/runtime.h"
#include "i18n/i18n.h"
#include "sqlite/temp_dir.h"
#include "store/store.h"
#include "testing/fake_model.h"
#include "tools/env.h"

namespace norvel::agent {

using sqlite::TempDir;

// Many tests switch the process-wide locale; each test starts in the
// default one, as it does when it runs in a process of its own.
class DefaultLocaleEachTest : public ::testing::EmptyTestEventListener {
  // Test start comes before the fixture is constructed, so a fixture that picks another locale in
  // SetUp still gets its choice.
  void OnTestStart(const ::testing::TestInfo&) override { i18n::SetLocale("zh-CN"); }
};
// The variable exists for its initializer, which registers the listener during static
// initialization. Being inline, it is one object however many sources include this header, so the
// listener is added once. The listener list takes ownership of the pointer.
inline const bool kDefaultLocaleEachTest = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new DefaultLocaleEachTest);
  return true;
}();

// Records every notification; answers approvals through `approve`.
class FakeEmitter : public Emitter {
 public:
  // Parameters stay as the JSON text that was sent; the readers below parse them when asked.
  struct Frame {
    std::string method;
    std::string params;
  };
  using ApproveFunc = std::function<Result<protocol::ApprovalResponse>(
      const Context&, const protocol::ApprovalRequestParams&)>;

  // Called from whichever thread runs the turn. The frame is stored before the waiters wake, so
  // their predicates see it.
  void Notify(std::string_view method, const std::string& params) override {
    std::lock_guard<std::mutex> g(mu_);
    frames_.push_back({std::string(method), params});
    cv_.notify_all();
  }
  Result<protocol::ApprovalResponse> RequestApproval(
      const Context& ctx, const protocol::ApprovalRequestParams& p) override {
    // The callback is copied under the lock and called after it is released. It may therefore
    // block, or call readers such as Approvals(), without a deadlock and without holding up
    // Notify.
    ApproveFunc fn;
    {
      std::lock_guard<std::mutex> g(mu_);
      approvals_.push_back(p);
      fn = approve_;
      cv_.notify_all();
    }
    // With no callback set, the answer is a proper response carrying false, not an error, so a
    // test that expects approval must install one first.
    if (!fn) return protocol::ApprovalResponse{false, ""};
    return fn(ctx, p);
  }
  // This request and the three after it fail at once with a fixed message. They are not recorded,
  // so a test can notice them only by what the session does with the error.
  Result<protocol::BrowserResult> RequestBrowser(const Context&,
                                                 const protocol::BrowserRequestParams&) override {
    return Error::New("host browser/request (-32601): not supported");
  }
  Result<protocol::ComputerResult> RequestComputer(
      const Context&, const protocol::ComputerRequestParams&) override {
    return Error::New("host computer/request (-32601): not supported");
  }
  Result<std::string> RequestSchedule(const Context&,
                                      const protocol::ScheduleRequestParams&) override {
    return Error::New("host schedule/request (-32601): not supported");
  }
  Result<protocol::UserInputResponse> RequestUserInput(
      const Context&, const protocol::UserInputRequestParams&) override {
    return Error::New("host userInput/request (-32601): not supported");
  }

  // May be called while a turn runs. A request that has already copied the earlier callback still
  // uses it, and an empty function brings back the default answer.
  void SetApprove(ApproveFunc fn) {
    std::lock_guard<std::mutex> g(mu_);
    approve_ = std::move(fn);
  }

  // Returns a copy, so the caller can walk it while the turn goes on adding frames.
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> g(mu_);
    return frames_;
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    // Goes through Frames() and takes no lock of its own; the mutex is not recursive, so holding
    // it here would deadlock.
    for (auto& f : Frames()) out.push_back(f.method);
    return out;
  }
  std::vector<protocol::ApprovalRequestParams> Approvals() {
    std::lock_guard<std::mutex> g(mu_);
    return approvals_;
  }
  // Items of "item/started" or "item/completed" frames, optionally of one kind.
  std::vector<protocol::Item> Items(std::string_view method, std::string_view kind = "") {
    std::vector<protocol::Item> out;
    for (auto& f : Frames()) {
      if (f.method != method) continue;
      protocol::ItemNotification n;
      // Unmarshal returns an error that is false on success. A frame that does not parse is
      // reported as a test failure, and the loop goes on.
      EXPECT_FALSE(json::Unmarshal(f.params, n)) << f.params;
      if (kind.empty() || n.Item.Kind == kind) out.push_back(n.Item);
    }
    return out;
  }
  // Gives one entry for each delta frame of the item, in order of arrival and not joined, so tests
  // can also see how the text was split.
  std::vector<std::string> Deltas(const std::string& itemID) {
    std::vector<std::string> out;
    for (auto& f : Frames()) {
      if (f.method != "item/delta") continue;
      protocol::ItemDeltaNotification n;
      EXPECT_FALSE(json::Unmarshal(f.params, n));
      if (n.ItemID == itemID) out.push_back(n.Delta);
    }
    return out;
  }
  std::vector<protocol::TurnNotification> Turns(std::string_view method) {
    std::vector<protocol::TurnNotification> out;
    for (auto& f : Frames()) {
      if (f.method != method) continue;
      protocol::TurnNotification n;
      EXPECT_FALSE(json::Unmarshal(f.params, n));
      out.push_back(n);
    }
    return out;
  }
  // Returns the text of completed notices only. Notices that carry a phase, and those whose id
  // begins with "approval_", are left out.
  std::vector<std::string> Notices() {
    std::vector<std::string> out;
    for (auto& it : Items("item/completed", protocol::kItemKindNotice)) {
      if (it.Phase.empty() && !str::HasPrefix(it.ID, "approval_")) out.push_back(it.Text);
    }
    return out;
  }
  // Waits until pred holds for the frames (false after 30 s).
  bool WaitUntil(const std::function<bool(const std::vector<Frame>&)>& pred) {
    // The predicate runs on the live frames with the mutex held. It must not call Frames(),
    // Items() or another locking member, which would deadlock.
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return pred(frames_); });
  }
  // Frames that arrived before the call count as well, and more than `count` also satisfies it, so
  // waiting for a second turn needs a count of 2.
  bool WaitForMethod(const std::string& method, size_t count = 1) {
    return WaitUntil([&](const std::vector<Frame>& fs) {
      size_t n = 0;
      for (auto& f : fs) n += f.method == method;
      return n >= count;
    });
  }
  bool WaitForApprovals(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    // Shares the condition variable with the frames; RequestApproval notifies it after recording
    // the request and before calling the callback. A test can thus wait here while that callback
    // is still blocking.
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return approvals_.size() >= n; });
  }

 private:
  // Guards both lists and the callback. The condition variable is notified whenever either list
  // grows.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::vector<protocol::ApprovalRequestParams> approvals_;
  ApproveFunc approve_;
};

// Reaches into a session for what tests must arrange.
struct SessionTestPeer {
  // Takes no session lock, so set it before a turn is running, as the harness does right after
  // opening.
  static void SetBackoff(Session& s, std::function<Duration(int)> fn) {
    s.backoff_ = std::move(fn);
  }
  // Hands out the session's own registry and not a copy, so changes made through it affect the
  // session.
  static tools::Registry& Registry(Session& s) { return *s.registry_; }
  static std::vector<protocol::ThreadRef> CleanReferences(Session& s,
                                                          const std::vector<protocol::ThreadRef>& refs) {
    return s.cleanReferences(refs);
  }
  static void SetPersistenceErr(Session& s, Error e) { s.setPersistenceErr(std::move(e)); }
  // Stores the goal as the session does when the model or the user
  // changes it.
  static Error StoreGoal(Session& s, const agent::Goal& g) {
    // The goal has a mutex of its own, separate from the session's `mu`, and putGoal is called
    // with it held.
    MutexLock gl(s.goalMu);
    return s.putGoal(g);
  }
  static std::string ScratchDir(Session& s) {
    // Copied under the lock, because tests read the path while a turn runs on another thread.
    MutexLock g(s.mu);
    return s.scratchDir_;
  }
  static void RecordStopped(Session& s, std::string_view note) { s.recordStopped(note); }
  static int64_t LastInputTokens(Session& s) {
    MutexLock g(s.mu);
    return s.lastInputTokens_;
  }
  static void AppendMessage(Session& s, llm::Message m) { s.appendMessage(std::move(m)); }
  // Message 0 is taken as the system prompt, and a session without messages yields an empty
  // string. After SetMessages this returns whatever the test put first.
  static std::string SystemPrompt(Session& s) {
    MutexLock g(s.mu);
    return s.messages_.empty() ? "" : s.messages_[0].Content;
  }
  static void RefreshPrompt(Session& s) {
    MutexLock g(s.mu);
    // The method expects the caller to hold `mu`, hence the lock taken just before.
    s.refreshSystemPromptLocked();
  }
  static tools::ToolOutput ReadToolOutput(Session& s, std::string_view args) {
    return s.readToolOutput(Context::Background(), args);
  }
  static Result<std::string> SaveToolOutput(Session& s, std::string_view text) {
    return s.saveToolOutput(Context::Background(), text, true);
  }
  static std::string HistoryOutput(Session& s, std::string_view text) {
    return s.historyOutput(Context::Background(), text);
  }
  static bool NeedsCompaction(Session& s, int64_t extra) { return s.needsCompaction(extra); }
  static bool DropOldest(Session& s) { return s.dropOldest(); }
  static Error Compact(Session& s, std::shared_ptr<Emitter> em) {
    return s.compact(Context::Background(), "t_compact", em);
  }
  // Only queues the input. SignalPending is the separate step, so a test can arrange the two in
  // either order around WaitPending.
  static void PushPending(Session& s, UserInput in) {
    MutexLock g(s.mu);
    s.pending_.push_back(std::move(in));
  }
  static void SignalPending(Session& s) { s.signalPending(); }
  static std::string WaitPending(Session& s, const Context& ctx, int64_t ms) {
    return s.waitPending(ctx, ms);
  }
  // Replaces the whole list, the system prompt included, so a test that still needs a prompt must
  // supply it or refresh it.
  static void SetMessages(Session& s, std::vector<llm::Message> ms) {
    MutexLock g(s.mu);
    s.messages_.assign(std::move(ms));
  }
  // Runs a registered tool's handler.
  static tools::ToolOutput Call(Session& s, const std::string& name, std::string_view args,
                                tools::Env& env, const Context& ctx = Context::Background()) {
    auto [tool, found] = s.registry_->Get(name);
    // An unknown name fails the test but still returns an error output, so the missing handler is
    // never called and the rest of the test can run.
    EXPECT_TRUE(found) << name;
    if (!found) return Error::New("no tool " + name);
    return tool.Handler(ctx, args, env);
  }
  // Code mode.
  static int InstallCodeMode(Session& s) {
    MutexLock g(s.mu);
    return s.installCodeMode();
  }
  static std::shared_ptr<tools::Registry> CodeModeBase(Session& s) {
    MutexLock g(s.mu);
    return s.codeModeBase_;
  }
  static std::shared_ptr<codemode::Runtime> CodeRuntime(Session& s) {
    MutexLock g(s.mu);
    return s.codeRuntime_;
  }
  static tools::ToolOutput CodeObservation(Session& s, const Context& ctx, tools::Env* env,
                                           const codemode::Observation& obs) {
    return s.codeObservation(ctx, env, obs);
  }
  static void SetMCPStatus(Session& s, const std::string& server, const std::string& status,
                           int64_t mounted) {
    MutexLock g(s.mu);
    s.mcpStatus_[server] = status;
    // Zero leaves the mounted count alone: an earlier count for this server stays, and otherwise
    // no entry is made.
    if (mounted > 0) s.mcpMounted_[server] = mounted;
  }
  static void FoldStatusIntoExec(Session& s) {
    MutexLock g(s.mu);
    s.foldStatusIntoExec();
  }
  // The emitter handlers see as the running turn's.
  static void SetEmitter(Session& s, std::shared_ptr<Emitter> em) {
    MutexLock g(s.mu);
    s.emitter_ = std::move(em);
  }
  static Error RegisterComputerTools(Session& s, std::string_view platform) {
    return s.registerComputerTools(platform);
  }
  static std::pair<std::string, std::vector<llm::Audio>> PrepareAudio(
      Session& s, const std::vector<std::string>& paths, const Context& ctx = Context::Background()) {
    return s.prepareAttachedAudio(ctx, paths);
  }
  static std::vector<llm::Message> AudioMessages(Session& s, const protocol::ModelConfig& m) {
    std::vector<llm::Message> out;
    // The session returns handles to messages; each is copied out so that the result does not
    // depend on them.
    for (const auto& h : s.audioMessages(m)) out.push_back(*h);
    return out;
  }
  static void RecordAudioRejection(Session& s, const std::vector<llm::Message>& ms, const Error& e,
                                   const protocol::ModelConfig& m) {
    // The session's method takes held messages, so the plain ones from the test are wrapped first,
    // in the same order.
    std::vector<llm::HeldMessage> held;
    for (const auto& msg : ms) held.emplace_back(msg);
    s.recordAudioRejection(held, e, m);
  }
  static std::vector<std::string> AudioRejectionRoutes(Session& s, const llm::Audio& clip) {
    return s.audioRejectionRoutes(clip);
  }
  static std::string TranscribeAttached(Session& s, const std::vector<std::string>& paths) {
    return s.transcribeAttached(Context::Background(), paths);
  }
  static std::string DescribeImages(Session& s, const std::vector<json::Bytes>& images) {
    return s.describeImages(Context::Background(), images);
  }
  static Error TakePersistenceErr(Session& s) { return s.takeTurnPersistenceErr(); }
  // The bytes the session keeps besides its messages of what it saved: the
  // messages' fingerprints and the saved row.
  static size_t KeptBytes(Session& s) {
    // What was saved is guarded by saveMu and not by `mu`, so both values are read under that
    // lock.
    MutexLock g(s.saveMu);
    // Capacity and not size is counted, because the point is the memory held. Room for 100
    // fingerprints counts as 800 bytes even if 10 are in use.
    size_t n = s.lastPrints_.capacity() * sizeof(uint64_t);
    // The saved row may be absent, and then only the fingerprints count.
    if (s.lastSaved_) n += s.lastSaved_->Messages.capacity();
    return n;
  }
  // How many phase-trace lists the session holds in memory.
  static size_t PhaseListsHeld(Session& s) {
    MutexLock g(s.codeTraceMu);
    return s.phaseTraces_.size();
  }
};

// A workspace, an optional session store and the fake model service.
class AgentHarness {
 public:
  // The server starts first, so that Params() can ask it for its address. The two paths are only
  // composed here; opening a session is what creates the workspace.
  AgentHarness() {
    server.Start();
    workdir = dir / "work";
    scratch = dir / "scratch";
  }
  // The session is closed while the model server still runs and the store is still open, since
  // closing may need either of them.
  ~AgentHarness() {
    if (session) session->Close();
    session.reset();
    server.Stop();
  }

  // A fresh set of valid parameters for each call. Tests change one field at a time, so a failure
  // points to that field.
  protocol::SessionStartParams Params() {
    protocol::SessionStartParams p;
    p.Model.BaseURL = server.BaseURL();
    p.Model.Model = "test-model";
    p.Workdir = workdir;
    p.Locale = "en";
    return p;
  }

  void OpenStore() {
    auto st = store::Store::Open(dir.path());
    // The assertion only leaves this function. On failure `db` stays null, and sessions opened
    // later simply have no persistence.
    ASSERT_TRUE(st.ok()) << st.error().Message();
    db = std::move(st).value();
  }

  std::shared_ptr<Session> Open(const protocol::SessionStartParams& p,
                                std::vector<Option> extra = {}) {
    // The harness's scratch root goes first and the test's own options follow it.
    std::vector<Option> opts = {WithScratchRoot(scratch)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto s =
        Session::New(Context::Background(), ids::WithNanos("s_"), p, StaticKey("test-key"), opts);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
    // Callers get a null pointer after a failed open, which is why tests assert on the result
    // before using it.
    if (!s.ok()) return nullptr;
    // Run and the destructor act on this pointer, so they see only the newest session. A test that
    // opens several closes the earlier ones itself.
    session = *s;
    // Cuts the wait between model retries to one millisecond, so that tests of failing calls do
    // not sleep for real.
    SessionTestPeer::SetBackoff(*session, [](int) { return Millis(1); });
    // The session gets a raw pointer to the store, so the store must outlive it.
    if (db) session->SetPersistence(db.get());
    return session;
  }
  std::shared_ptr<Session> Open() { return Open(Params()); }

  // Runs one turn to its end with a fresh emitter; returns the emitter.
  std::shared_ptr<FakeEmitter> Run(const std::string& text, const std::string& requestID = "",
                                   std::shared_ptr<FakeEmitter> em = nullptr) {
    // Passing an emitter in lets the test watch it from another thread, as this call returns only
    // when the turn is over.
    if (!em) em = std::make_shared<FakeEmitter>();
    protocol::TurnStartParams tp;
    tp.SessionID = session->ID();
    tp.Text = text;
    tp.RequestID = requestID;
    // Kept so that a test can match frames or stored rows to the turn just run.
    lastTurn = ids::WithNanos("t_");
    session->RunRequest(Context::Background(), lastTurn, tp, em);
    return em;
  }

  // Runs a request whose turn stores the request itself, as a turn the
  // turn service launches does: the submission goes in running for the
  // turn, and `out` hears what settled() heard, with what was shown and
  // the turn's stored execution state at that moment.
  struct Admitted {
    // Stays false if the callback was never called, which a test can tell apart from a call with
    // an empty error.
    bool settled = false;
    Error err;
    // Zero means that nothing had been shown to the client when the request was settled.
    size_t framesShown = 0;
    std::string execution;  // this turn's, or empty
  };
  std::shared_ptr<FakeEmitter> RunAdmitted(const std::string& text, const std::string& requestID,
                                           Admitted& out) {
    auto em = std::make_shared<FakeEmitter>();
    protocol::TurnStartParams tp;
    tp.SessionID = session->ID();
    tp.Text = text;
    tp.RequestID = requestID;
    lastTurn = ids::WithNanos("t_");
    auto a = std::make_shared<Session::Admission>();
    a->submission.RequestID = requestID;
    a->submission.TurnID = lastTurn;
    a->submission.State = std::string(store::kSubmissionRunning);
    a->submission.Payload = json::Raw("{}");
    // Both callbacks use `db` without a check, so OpenStore must have been called first.
    a->durable = [this] { return db->Sync(); };
    // `out` is captured by reference and must live until the callback has run. The emitter is
    // captured as a shared pointer and counted at that moment, not at the end of the turn.
    a->settled = [this, &out, em](const Error& e) {
      out.settled = true;
      out.err = e;
      out.framesShown = em->Frames().size();
      store::Execution ex;
      // State returns an error that is false on success. The stored state may belong to an earlier
      // turn, so it is taken only when its turn id is this one's.
      if (!db->State(Context::Background(), session->ID(), store::kStateExecution, ex) &&
          ex.TurnID == lastTurn) {
        out.execution = ex.State;
      }
    };
    session->RunRequest(Context::Background(), lastTurn, tp, em, a);
    return em;
  }

  // Members are destroyed in reverse order. The session goes before the store it points to, and
  // this directory goes last, after everything that has files in it.
  TempDir dir;
  std::string workdir;
  std::string scratch;
  fake::ModelServer server;
  std::unique_ptr<store::Store> db;
  std::shared_ptr<Session> session;
  std::string lastTurn;
};

// The chat-completions answer with one tool call.
inline fake::Reply ToolCallReply(std::string_view id, std::string_view name, std::string_view args,
                                 std::string_view text = "") {
  std::vector<std::string> pieces;
  // An empty text adds no chunk at all, so the reply then opens with the tool call.
  if (!text.empty()) pieces.push_back(fake::chat::TextChunk(text));
  for (auto& p : fake::chat::ToolCallPieces(0, id, name, args, 2)) pieces.push_back(p);
  pieces.push_back(fake::chat::FinishChunk("tool_calls"));
  // The counts agree with each other, 20 + 5 = 25, and the usage test expects the 20 as input
  // tokens. Changing them here breaks that test.
  pieces.push_back(fake::chat::UsageChunk(20, 5, 25));
  return fake::chat::Stream(std::move(pieces));
}

// The "messages" of a recorded chat-completions request.
inline std::vector<std::pair<std::string, std::string>> RequestMessages(
    const fake::RecordedRequest& r) {
  struct Msg {
    std::string role;
    // Kept raw because the content of a chat message may be a plain string or a list of parts.
    json::Raw content;
    NORVEL_JSON_FIELDS(json::Field("role", &Msg::role), json::Field("content", &Msg::content));
  };
  struct Body {
    std::vector<Msg> messages;
    NORVEL_JSON_FIELDS(json::Field("messages", &Body::messages));
  } body;
  EXPECT_FALSE(json::Unmarshal(r.body, body)) << r.body;
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& m : body.messages) {
    std::string text = m.content.text;
    auto doc = json::Document::ParseView(text);
    // String content is decoded, so "hi" loses its quotes and escapes. Other content, such as a
    // list of parts, is returned as its JSON text.
    if (doc.ok() && doc->Root().IsString()) text = doc->Root().GetString();
    out.push_back({m.role, text});
  }
  return out;
}

}  // namespace norvel::agent

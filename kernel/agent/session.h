// The agent session: one open conversation with its configuration, history,
// tools, model client and scratch directory, and the turn loop that runs
// the user's input through model samples and tool rounds.
//
// Lock order inside a session: runMu -> persistMu -> policyMu -> saveMu ->
// codeTraceMu -> goalMu -> mu (base/lock_ranks.h places them among the
// others). mu is never held while calling the host, the usage sink, the
// model or the store (Rename aside).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/emitter.h"
#include "agent/families/goal.h"
#include "agent/families/mcp_pool.h"
#include "agent/held.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"
#include "llm/client.h"
#include "llm/records.h"
#include "mail/account.h"
#include "protocol/records.h"
#include "skills/skills.h"
#include "store/records.h"
#include "telemetry/telemetry.h"
#include "tools/registry.h"

namespace norvel::store {
class Store;
}
namespace norvel::codemode {
class Runtime;
class Cells;
struct Tool;
struct Observation;
}  // namespace norvel::codemode
namespace norvel::tools {
class Env;
class ShellPool;
}  // namespace norvel::tools

namespace norvel::mail {
struct OutgoingMessage;
}

namespace norvel::agent {

struct StepCounter;
struct AudioFile;
struct UserInput;
struct ToolScope;
struct TurnSkills;
struct SkillUsage;

// The receiver of skill-use records ("norvel.skill_invocation"); none in the
// app.
using SkillLogger = std::shared_ptr<telemetry::Logger>;

using ChildModelsFunc = std::function<Result<std::vector<protocol::ModelConfig>>(const Context&)>;
using MobileMCPResolver =
    std::function<Result<protocol::MCPServerConfig>(const Context&, const std::string& id)>;
using UsageSink = std::function<void(store::UsageEvent)>;

// One MCP server dialled at construction.
struct MCPDial {
  std::string Name;
  Duration Took{0};
  bool Failed = false;
  protocol::MCPStartup Startup;
};

// The web_search tool as sessions offer it.
inline constexpr std::string_view kWebSearchDescription =
    "Search the web for current information. Returns titles, URLs and snippets. Cite relevant "
    "source URLs in your answer.";
inline constexpr std::string_view kWebSearchSchema =
    "{\"type\":\"object\",\"properties\":{\"query\":{\"type\":\"string\"},\"limit\":{\"type\":"
    "\"integer\",\"minimum\":1,\"maximum\":10}},\"required\":[\"query\"]}";

// Fills a registry with the built-in tool groups in their fixed order: the
// file tools, then the Office tools.
Error RegisterBuiltinGroups(tools::Registry& registry);

// The context of a turn that nobody can stop while it runs (a chat's): it
// ends where a watched turn reminds the user that it can be stopped.
Context UnwatchedTurn(const Context& ctx);

// Sets one field of a new session before anything reads it.
using Option = std::function<void(Session&)>;
Option WithCollaboration(std::shared_ptr<Collaboration> hub);
Option WithThreads(std::shared_ptr<ThreadSource> threads);
Option WithMCPAuth(MCPTokenSource auth);
Option WithChildModels(ChildModelsFunc models);
Option WithWebSearch(tools::Handler handler);
Option WithMailbox(Mailbox mailbox);
Option WithMobileMCPResolver(MobileMCPResolver resolver);
// The shared MCP connections; a session without one keeps its own.
Option WithMCPPool(std::shared_ptr<MCPPool> pool);
Option WithScratchRoot(std::string dir);
Option WithSkillLogger(SkillLogger logger);
// Times goals with this clock instead of the steady clock (tests).
Option WithGoalClock(GoalClock clock);
// Leaves out ask_user: for a host that answers no questions.
Option WithoutAskUser();
// Registers none of the built-in file, command and Office tools, whatever
// the enabled list says: for sessions that nobody watches.
Option WithoutBuiltins();
// The folder that attached audio is read from although a protected path
// holds it; tools still refuse it.
Option WithAudioInbox(std::string dir);

// The compaction state reported by "session/context".
struct CompactionRecord {
  int64_t At = 0;
  int64_t Before = 0;
  int64_t After = 0;
  NORVEL_JSON_FIELDS(json::Field("at", &CompactionRecord::At),
                     json::Field("before", &CompactionRecord::Before),
                     json::Field("after", &CompactionRecord::After));
};
NORVEL_JSON_CODEC(CompactionRecord);

struct ContextStatus {
  std::string APIProtocol;
  std::string ProtocolSource;
  std::string ServiceProfile;
  std::string Model;
  int64_t Window = 0;
  int64_t EstimatedTokens = 0;
  int64_t LastInputTokens = 0;
  bool HasImages = false;
  int64_t Compactions = 0;
  std::vector<CompactionRecord> Records;
  NORVEL_JSON_FIELDS(json::Field("apiProtocol", &ContextStatus::APIProtocol, json::IfSet),
                     json::Field("protocolSource", &ContextStatus::ProtocolSource, json::IfSet),
                     json::Field("serviceProfile", &ContextStatus::ServiceProfile, json::IfSet),
                     json::Field("model", &ContextStatus::Model),
                     json::Field("window", &ContextStatus::Window),
                     json::Field("estimatedTokens", &ContextStatus::EstimatedTokens),
                     json::Field("lastInputTokens", &ContextStatus::LastInputTokens),
                     json::Field("hasImages", &ContextStatus::HasImages),
                     json::Field("compactions", &ContextStatus::Compactions),
                     json::Field("records", &ContextStatus::Records));
};
NORVEL_JSON_CODEC(ContextStatus);

// The snapshot of a stored chat that is not open.
Result<ThreadSnapshot> SnapshotFromRecord(bool archived, const store::Session& record);
// The "read_thread" result: a page of the chat's turns, newest first.
std::string readThreadResult(const ThreadSnapshot& snap, int64_t cursor, int64_t turnLimit,
                             bool includeOutputs, int64_t maxChars);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // --- construction and loading ---------------------------------------------

  // Builds a session. ctx bounds the construction only (MCP dials, the mail
  // lookup). A null resolver means the empty key.
  static Result<std::shared_ptr<Session>> New(const Context& ctx, std::string id,
                                              const protocol::SessionStartParams& params,
                                              KeyResolver keyFor,
                                              const std::vector<Option>& options = {});
  // Rebuilds a stored session, re-applying refresh when given. The result
  // has no store attached yet (SetPersistence).
  static Result<std::shared_ptr<Session>> Load(
      const Context& ctx, store::Store& db, std::string_view id, KeyResolver keyFor,
      const std::optional<protocol::SessionRefresh>& refresh,
      const std::vector<Option>& options = {});

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- turns ----------------------------------------------------------------

  // Runs one turn of "turn/start" input to its end on the calling task.
  // With `durable`, the turn shows nothing ("turn/started" first) and asks
  // no model before durable() returns; its error ends the turn unseen.
  void RunRequest(const Context& ctx, const std::string& turnID,
                  const protocol::TurnStartParams& params, std::shared_ptr<Emitter> em,
                  std::function<Error()> durable = {});
  // How a request's turn makes the request durable itself. Its submission
  // is inserted in the commit that stores the turn's start, with the input
  // when that is text alone, and durable() then makes that commit durable;
  // a turn that cannot take it in so (another turn holds the session, or
  // its input needs work before it is kept) inserts it alone first.
  // settled() hears the outcome once, before the turn shows anything; after
  // a failure the turn ends unseen and keeps nothing of its input.
  struct Admission {
    store::Submission submission;
    std::function<Error()> durable;
    std::function<void(const Error&)> settled;
    bool done = false;  // settled() ran
  };
  void RunRequest(const Context& ctx, const std::string& turnID,
                  const protocol::TurnStartParams& params, std::shared_ptr<Emitter> em,
                  const std::shared_ptr<Admission>& admission);
  // An unattended turn reserved with ReserveWake/ReserveFollowup; dropped
  // when an interrupt came in between.
  void RunReservedTurn(const Context& ctx, const std::string& turnID, const std::string& text,
                       std::shared_ptr<Emitter> em, uint64_t generation);
  void RunTurn(const Context& ctx, const std::string& turnID, const std::string& text,
               const std::vector<json::Bytes>& images, const std::vector<std::string>& audioPaths,
               std::shared_ptr<Emitter> em, const std::vector<protocol::ThreadRef>& refs = {});

  // Steers input into the running turn. check gets the running turn's id
  // and may refuse; ("", false) when no turn can take the input.
  struct Steered {
    std::string TurnID;
    bool Taken = false;
  };
  using AcceptCheck = std::function<Error(const std::string& runningTurn)>;
  Result<Steered> EnqueueDurable(const AcceptCheck& check, const protocol::TurnStartParams& params);
  Steered EnqueueRequest(const protocol::TurnStartParams& params);
  void RemovePending(const std::string& requestID);
  // Queues a message of another agent for this session's turn; true when a
  // running turn will take it.
  bool DeliverAgentMail(const std::string& from, const std::string& text,
                        const std::string& notice);
  // Copies the parent's recent history into this new session: -1 all of
  // it, n > 0 the last n turns, 0 nothing.
  void ForkFrom(Session& parent, int64_t forkTurns);

  bool Busy();
  std::string ActiveTurn();
  // Interrupts the running turn (any, with an empty id); false for a stale
  // or already interrupted id.
  bool InterruptTurn(const std::string& turnID);
  void Interrupt() { InterruptTurn(""); }
  // Wake reservations of unattended turns.
  std::pair<uint64_t, bool> ReserveWake();
  uint64_t ReserveFollowup();

  // --- configuration ----------------------------------------------------------

  Error Configure(protocol::ModelConfig model);
  Error ConfigureReasoning(const Context& ctx, const std::string& effort);
  Error ConfigureApproval(const Context& ctx, const std::string& policy);
  Error SetWorkspace(std::string_view path);
  void SetMediaRoles(const protocol::RoleModel& vision, const protocol::RoleModel& stt,
                     bool modelSeesImages);
  void SetUsageSink(UsageSink sink);
  // Adds paths the tools must refuse.
  void Guard(const std::vector<std::string>& paths);
  void Grant(std::string_view path);
  // The hook that stops the turn when the goal budget runs out.
  void SetGoalStop(std::function<void()> stop);

  // --- state --------------------------------------------------------------------

  const std::string& ID() const { return id_; }
  std::string Title();
  std::string Workspace();
  protocol::ModelConfig Model();
  protocol::SessionStartParams Config();
  // Registered tool names in byte order.
  std::vector<std::string> Tools();
  std::map<std::string, std::string> MCPStatus();
  std::vector<protocol::MCPStartup> MCPStartup();
  std::vector<MCPDial> MCPDials();
  std::vector<std::string> Skills();
  std::vector<std::string> FoldedTools();
  std::vector<std::string> Grants();
  int64_t MountMS() const { return mountMS_; }
  int64_t TurnCount();
  std::string Memory();
  // The latest visible answer of the current exchange.
  std::string LastAnswer();
  ThreadSnapshot Snapshot();
  // True when refresh asks for the mounts this session already has.
  bool MountsMatch(const protocol::SessionRefresh& refresh);
  std::vector<llm::Message> Messages();
  // The stored goal, with the running time of a timed active goal; none
  // when the session has no goal or no store.
  Result<std::optional<agent::Goal>> Goal();
  // Creates the goal (a complete one is replaced).
  Result<agent::Goal> SetGoal(agent::Goal goal);
  // Changes the goal; byUser lifts the rules that bind the model.
  Result<agent::Goal> UpdateGoal(const GoalUpdate& update, bool byUser);
  // The status of the session's goal ("active", "paused", ...); empty when
  // it has none.
  Result<std::string> GoalStatus();
  // Carries code-mode state over from the instance this one replaces.
  void KeepCodeModeState(const std::shared_ptr<Session>& previous);
  // The timeline of the conversation for the host.
  std::vector<protocol::Item> History();
  Result<agent::ContextStatus> ContextStatus();

  // --- persistence ------------------------------------------------------------------

  void SetPersistence(store::Store* db);
  // Saves the session and journals every message not journalled yet.
  Error Checkpoint();
  Error Save(const Context& ctx, store::Store& db);
  // Repairs the history after a turn cut short by a crash.
  Error RecoverInterrupted();
  void MarkDeleted();
  Result<std::string> Rename(const Context& ctx, store::Store& db, std::string_view title);
  static Result<std::vector<store::Summary>> List(const Context& ctx, store::Store& db);
  static Result<std::vector<store::Summary>> ListArchived(const Context& ctx, store::Store& db);
  static Result<std::vector<store::Summary>> ListAll(const Context& ctx, store::Store& db);
  // The timeline of a stored session that is not open.
  static Result<std::vector<protocol::Item>> StoredHistory(const Context& ctx, store::Store& db,
                                                           std::string_view id);
  // A new session from this one's history up to an item (all of it when
  // itemID is empty); not saved and without a store.
  Result<std::shared_ptr<Session>> ForkAt(const Context& ctx, std::string newID,
                                          const std::string& itemID,
                                          const std::optional<protocol::ModelConfig>& model,
                                          const std::vector<Option>& options = {});
  // The session and item this one was forked from.
  std::pair<std::string, std::string> ForkOrigin();
  // Undoes one tracked file change of this session.
  Error UndoChange(const Context& ctx, const std::string& changeID);

  // --- closing ----------------------------------------------------------------------

  // Interrupts, closes the shells and removes the scratch directory; when a
  // turn still runs, the removal is handed to runner to run later.
  void CloseWithCleanup(const std::function<void(std::function<void()>)>& runner);
  // CloseWithCleanup that runs a late clean-up on a task the session owns.
  void Close();

 private:
  friend Option WithCollaboration(std::shared_ptr<Collaboration>);
  friend Option WithThreads(std::shared_ptr<ThreadSource>);
  friend Option WithMCPAuth(MCPTokenSource);
  friend Option WithChildModels(ChildModelsFunc);
  friend Option WithWebSearch(tools::Handler);
  friend Option WithMailbox(Mailbox);
  friend Option WithMobileMCPResolver(MobileMCPResolver);
  friend Option WithMCPPool(std::shared_ptr<MCPPool>);
  friend Option WithScratchRoot(std::string);
  friend Option WithSkillLogger(SkillLogger);
  friend Option WithGoalClock(GoalClock);
  friend Option WithoutAskUser();
  friend Option WithoutBuiltins();
  friend Option WithAudioInbox(std::string);
  friend struct SessionTestPeer;

  explicit Session(std::string id);

  // --- construction (session.cc, prompt.cc) ---
  Error registerBuiltins(const protocol::SessionStartParams& cfg);
  Error registerFamilies(const Context& ctx);
  std::string buildSystemPrompt(const protocol::SessionStartParams& cfg) REQUIRES(mu);
  void refreshSystemPromptLocked() REQUIRES(mu);
  Error prepareScratchLocked() REQUIRES(mu);
  void rebuildAppliedLocked() REQUIRES(mu);
  void releaseMCP();

  // --- MCP servers (families/mcp.cc) ---
  struct MCPBinding {
    std::shared_ptr<mcpclient::Client> client;
    protocol::MCPServerConfig config;  // in force, the mobile connection resolved
    std::vector<std::string> names;    // the tools it registered
    uint64_t version = 0;              // the catalog they were built from
  };
  void mountAllMCP(const Context& ctx, const std::map<std::string, protocol::MCPServerConfig>& servers);
  void mountMCP(const std::string& name, std::shared_ptr<mcpclient::Client> client, const std::string& key,
                const protocol::MCPServerConfig& config);
  void mountMCPLocked(const std::string& name, std::shared_ptr<mcpclient::Client> client,
                      const std::string& key, const protocol::MCPServerConfig& config) REQUIRES(mu);
  // Where MCP tools are registered: the code-mode base registry when code
  // mode is installed, else the session's registry.
  tools::Registry& mcpTargetRegistry() REQUIRES(mu);
  void refoldCodeModeLocked() REQUIRES(mu);
  // hold keeps the session alive for a clean-up handed to runner.
  void closeScratch(const std::function<void(std::function<void()>)>& runner,
                    std::shared_ptr<Session> hold);

  // --- model client (session.cc) ---
  struct Sampling {
    std::shared_ptr<const llm::Client> client;
    protocol::ModelConfig model;
  };
  Result<Sampling> samplingClient();
  void recordUsage(store::UsageEvent ev);
  void recordModelUsage(const std::string& model, const llm::Usage& u, bool failed,
                        int64_t durationMS, const std::string& source);
  void recordToolUsage(const std::string& name, std::string_view args, TimePoint start, bool failed,
                       const std::string& prefix);

  // --- turn loop (turn.cc) ---
  std::shared_ptr<Emitter> currentEmitter();
  std::pair<std::string, std::shared_ptr<std::string>> admitTurnPolicy();
  Context drainPending(const Context& ctx, const std::string& turnID,
                       const std::shared_ptr<Emitter>& em);
  void acceptUserInput(const Context& ctx, const std::string& turnID, Emitter& em,
                       const UserInput& in, const std::vector<llm::Audio>& clips,
                       const std::string& audioNote);
  // The message of an input and the item that shows it; nothing is kept or
  // shown yet.
  struct InputMessage {
    protocol::Item item;
    llm::Message message;
    std::string shown;
  };
  // The images are not yet described for a model that does not see them.
  InputMessage inputMessage(const Context& ctx, const UserInput& in,
                            const std::vector<llm::Audio>& clips, const std::string& audioNote);
  void describeUnseenImages(const Context& ctx, InputMessage& a);
  // What the user saw, kept with a message the model reads otherwise.
  static void showAs(InputMessage& a);
  // An untitled session takes its title from its first input; true when
  // this one gave it.
  bool titleFrom(const std::string& shown);
  // The turn's own input into the history, for the save that follows to
  // journal with the session row.
  void pushOwnInput(llm::Message m);
  void runTurn(const Context& ctx, const std::string& turnID, const std::string& text,
               const std::vector<json::Bytes>& images, const std::vector<std::string>& audioPaths,
               std::shared_ptr<Emitter> em, const std::vector<protocol::ThreadRef>& refs)
      REQUIRES(runMu);
  // The request's submission inserted alone and made durable, then settled.
  Error admitAlone(Admission& a);
  // The request's submission, its turn's start and its input (given as its
  // message) in one commit, made durable and settled; false when the turn
  // must end unseen, its input taken back.
  bool admitWithInput(Admission& a, const store::Execution& started, std::string_view requestID,
                      llm::Message m, const std::string& shown);
  Error loop(const Context& turnCtx, const Context& inputCtx, const std::string& turnID,
             const std::shared_ptr<Emitter>& em, const std::string& policy, protocol::Usage& usage,
             TimePoint turnStart, int64_t turnStartMs);
  void recordStopped(std::string_view note);
  // Keeps why the turn failed in its timeline, with the tool calls it
  // started, so that a reload still shows it.
  void recordFailure(const std::string& turnID, const std::shared_ptr<Emitter>& em,
                     const std::string& reason);
  // Gives every call its own tool messages leave unanswered an error result
  // among them.
  void closeOpenCallsLocked() REQUIRES(mu);
  std::vector<protocol::ThreadRef> cleanReferences(const std::vector<protocol::ThreadRef>& refs);
  void acceptAgentMail(const std::string& turnID, Emitter& em, const UserInput& in);
  void endTurn(const Context& turnCtx, const CancelFunc& cancel, const std::string& turnID,
               const std::shared_ptr<Emitter>& em, Error err, protocol::Usage usage,
               bool beforeRounds, int64_t startedMs) REQUIRES(runMu);
  void abortTurnStart(const CancelFunc& cancel, const std::string& turnID, Emitter& em,
                      const Error& err);
  void appendMessage(llm::Message m);
  // Appends at once without journalling: the next checkpoint journals them.
  void appendMessages(std::vector<llm::Message> ms);
  // The history as held, shared rather than copied.
  std::vector<llm::HeldMessage> heldMessages();
  // The history for one request: the one kept from the request before,
  // with the messages added since (lent: true), or, while another request
  // has that one or after the history changed otherwise, a copy.
  std::vector<llm::HeldMessage> borrowHistory(bool* lent);
  // Takes the lent history back after its request, which replaced the
  // messages at the places `replaced` among the first n with its own
  // copies, and added any past n.
  void returnHistory(std::vector<llm::HeldMessage> held, size_t n,
                     const std::vector<size_t>& replaced);
  bool hasPending();
  void finishTurnState();

  // --- tools (execute.cc) ---
  // Runs a round's calls and appends their messages in call order; tells
  // which calls failed.
  std::vector<bool> executeTools(const Context& ctx, const std::string& turnID,
                                 const std::vector<llm::ToolCall>& calls, tools::Env& env,
                                 const std::shared_ptr<Emitter>& em, StepCounter& steps);
  llm::Message executeOne(const Context& ctx, const std::string& turnID, const llm::ToolCall& call,
                          tools::Env& env, const std::shared_ptr<Emitter>& em, StepCounter& steps,
                          bool* failed = nullptr);

 public:
  // Runs one call and records it as a "toolCall" item; used by the turn and
  // by code mode (kind "exec").
  struct Recorded {
    std::string text;
    Error err;
    std::string errText;  // err's message, scrubbed
    protocol::Item item;
  };
  Recorded executeRecorded(const Context& ctx, const std::string& callID, const std::string& name,
                           const std::string& args, tools::Env& env, const ToolScope* scope,
                           const std::string& kind,
                           const std::function<tools::ToolOutput(const Context&)>& run);
  tools::ToolOutput invokeToolHandler(const Context& ctx, const tools::Tool& tool,
                                      std::string_view args, tools::Env& env);

 private:
  // Cuts the item's result to what the history keeps, then records the item
  // as an inner call of the exec call callID.
  void recordCodeTrace(const Context& ctx, const std::string& callID, protocol::Item& item);
  // The trace of an exec call as the store holds it, in either form.
  std::vector<protocol::Item> storedCodeTrace(const std::string& callID);
  tools::ToolOutput runTool(const Context& ctx, const std::string& callID, const std::string& name,
                            const std::string& args, tools::Env& env);
  std::unique_ptr<tools::Env> toolEnv(const std::string& turnID, const std::shared_ptr<Emitter>& em,
                                      const std::string& policy,
                                      const std::shared_ptr<std::string>& livePolicy);
  std::function<Result<bool>(const Context&, const protocol::ApprovalRequestParams&)>
  approvalReviewer(const std::string& turnID, const std::shared_ptr<Emitter>& em,
                   std::vector<std::string> userRequests);

  // --- sampling (sample.cc) ---
  std::pair<llm::Response, Error> sample(const Context& ctx, const std::string& turnID,
                                         const std::shared_ptr<Emitter>& em, protocol::Usage& usage,
                                         StepCounter& steps, int round);
  Error retryModel(const Context& ctx, const std::string& turnID,
                   const std::shared_ptr<Emitter>& em, int attempt, const Error& err);
  std::pair<llm::Response, Error> callModel(const Context& ctx, const std::string& turnID,
                                            const std::shared_ptr<Emitter>& em, StepCounter& steps,
                                            int round, const llm::Client& client,
                                            const protocol::ModelConfig& model);
  std::vector<llm::Tool> llmTools();
  void recordPhase(protocol::Item item);
  Error savePhaseTraces(const Context& ctx, store::Store& db);
  std::vector<protocol::Item> withPhases(std::vector<protocol::Item> items);
  void refreshMCP(const Context& ctx, const std::string& turnID, Emitter& em);

  // --- context and history (history.cc) ---
  bool needsCompaction(int64_t extra);
  Error compact(const Context& ctx, const std::string& turnID, const std::shared_ptr<Emitter>& em);
  bool dropOldest();
  void notify(Emitter& em, const std::string& turnID, const std::string& text);
  Error recordCompaction(const std::vector<llm::Message>& before,
                         const std::vector<llm::Message>& after);

  // --- output retention (output.cc) ---
  std::string historyOutput(const Context& ctx, std::string_view text);
  // The same for a text of the caller's that is released (left empty) as
  // soon as what is kept of it is copied.
  std::string historyOutput(const Context& ctx, std::string&& text);
  // text is a view of release's storage, or release is empty.
  std::string keptOutput(const Context& ctx, std::string_view text, std::string& release);
  Result<std::string> saveToolOutput(const Context& ctx, std::string_view text, bool complete);
  // saveToolOutput, releasing the caller's text (release, which text views
  // or which is empty) once its retained form is made.
  Result<std::string> retain(const Context& ctx, std::string_view text, bool complete,
                             std::string& release);
  Error registerOutputTool(tools::Registry& reg);
  tools::ToolOutput readToolOutput(const Context& ctx, std::string_view args);

  // --- email (families/email.cc) ---
  Error registerEmailTools(const Context& ctx);
  // The account of the mailbox and a context bounded by the mail deadline;
  // the caller cancels it when done.
  struct MailUse {
    mail::Account account;
    Context ctx;
    CancelFunc cancel;
  };
  Result<MailUse> emailAccount(const Context& ctx);
  // What email_send and email_reply share: attachments, recipient check,
  // approval and sending.
  Result<std::string> sendEmail(const Context& ctx, tools::Env& env, const std::string& title,
                                const std::vector<std::string>& attachmentPaths, mail::OutgoingMessage out);

  // --- schedules (families/schedule.cc) ---
  // The four schedule tools, only for sessions started with enableSchedule.
  Error registerScheduleTools(tools::Registry& reg);
  // One "schedule/request" to the host of the running turn.
  Result<std::string> requestSchedule(const Context& ctx, const tools::Env& env,
                                      protocol::ScheduleRequestParams p);

  // --- skills and memory (families/skills.cc) ---
  void loadSkills(const std::vector<std::string>& dirs);
  void loadMemory(const protocol::SessionStartParams& cfg);
  std::string loadMemoryFile(const std::string& path, const std::string& label) REQUIRES(mu);
  std::string memoryText() REQUIRES(mu);
  void selectTurnSkills(const Context& ctx, const std::string& messageID, const std::string& text);
  std::shared_ptr<SkillUsage> newSkillUsage(const std::string& turnID);
  tools::ToolOutput loadSkillTool(const Context& ctx, std::string_view args, tools::Env& env);
  tools::ToolOutput rememberTool(const Context& ctx, std::string_view args, tools::Env& env,
                                 const protocol::SessionStartParams& cfg);
  void emitSkill(const std::string& turnID, const std::string& name, const std::string& type);
  friend struct SkillUsage;

  // --- goals (families/goal.cc) ---
  Error registerGoalTools();
  Result<std::optional<agent::Goal>> storedGoal() REQUIRES(goalMu);
  Error putGoal(const agent::Goal& g) REQUIRES(goalMu);
  TimePoint goalNow();
  Error accountGoal(int64_t tokens);
  void unknownGoalUsage();
  std::string goalPrompt();
  void addGoalContext();
  void startGoalClock(CancelFunc cancel);
  void stopGoalClock();
  void scheduleGoalTimerLocked(const agent::Goal& g) REQUIRES(goalMu);
  void goalTimerFired(uint64_t generation);
  Result<agent::Goal> setGoal(agent::Goal goal, std::shared_ptr<Emitter>& notice) EXCLUDES(goalMu);
  Result<agent::Goal> updateGoal(const GoalUpdate& u, bool byUser, std::shared_ptr<Emitter>& notice)
      EXCLUDES(goalMu);
  void notifyGoal(const std::shared_ptr<Emitter>& em, const agent::Goal& g) EXCLUDES(goalMu);
  struct GoalView {
    bool exists = false;
    std::string status;
    int64_t revision = 0;
  };
  Result<GoalView> readGoal();

  // --- code mode (families/codemode.cc) ---
  // Folds the tools into exec; the number folded. The caller holds mu.
  int installCodeMode() REQUIRES(mu);
  // Construction's step: installs code mode and its status line.
  Error enableCodeMode();
  void foldStatusIntoExec() REQUIRES(mu);
  codemode::Tool bridgedTool(const tools::Tool& tool);
  tools::ToolOutput execTool(const Context& ctx, std::string_view args, tools::Env& env);
  tools::ToolOutput waitTool(const Context& ctx, std::string_view args, tools::Env& env);
  tools::ToolOutput codeObservation(const Context& ctx, tools::Env* env,
                                    const codemode::Observation& obs);
  Result<std::string> readCodeAudio(const Context& ctx, tools::Env& env, const std::string& path);
  std::shared_ptr<codemode::Cells> codeCellsOf();
  // Ends the turn's cells; the number that were still running.
  int finishCodeCells();
  static Error uncollectedCellsError(int running);
  void cancelCodeCells();
  void closeCodeCells();
  std::vector<protocol::Item> withCodeTraces(std::vector<protocol::Item> items);
  Error saveCodeTraces(const Context& ctx, store::Store& db);

  // --- audio rejections (families/audio.cc) ---
  // Hands the rejected routes of the history's audio to the record keeping.
  void noteAudioRejections();
  std::vector<llm::Message> withAudioRejections(std::vector<llm::Message> messages);
  Error saveAudioRejections(const Context& ctx, store::Store& db);

  // --- sub-agent tools and agent mail (families/collab.cc) ---
  Error registerCollabTools();
  tools::ToolOutput listAgentModels(const Context& ctx, std::string_view args);
  tools::ToolOutput spawnAgent(const Context& ctx, std::string_view args);
  tools::ToolOutput sendAgentMessage(const Context& ctx, std::string_view args, bool followup);
  tools::ToolOutput waitAgent(const Context& ctx, std::string_view args);
  void signalPending();
  // "" when nothing is pending, "mailbox" when only mail is, else "steered".
  std::string pendingKind();
  // "mailbox", "steered", "timeout" or "canceled".
  std::string waitPending(const Context& ctx, int64_t timeoutMs);

  // --- host-answered tools (families/host_tools.cc, families/browser.cc) ---
  Error registerAppConfigTools();
  Error registerAskTool();
  Error registerAttachmentTools();
  Error registerBrowserTools();
  tools::ToolOutput runBrowserAction(const Context& ctx, tools::Env& env,
                                     const tools::Effect& effect, Emitter& em,
                                     const protocol::BrowserRequestParams& req);

  // --- computer use (families/computer.cc) ---
  Error registerComputerTools(std::string_view platform);
  Result<std::string> runComputerAction(const Context& ctx, tools::Env& env,
                                        const std::string& sessionID, const std::string& turnID,
                                        const protocol::ComputerAction& action,
                                        std::string_view args, bool backgroundOnly, Emitter& em);

  // --- media (families/media.cc) ---
  Error registerMediaTools();
  tools::Tool generateImageTool(int64_t providerID, const std::string& model);
  tools::Tool transcribeTool(int64_t providerID, const std::string& model);
  tools::Tool speakTool(int64_t providerID, const std::string& model);
  Result<llm::Client> roleClient(int64_t providerID, const std::string& model);
  std::string transcribeAttached(const Context& ctx, const std::vector<std::string>& paths);
  std::string describeImages(const Context& ctx, const std::vector<json::Bytes>& images);

  // --- attached audio (families/audio.cc) ---
  // An environment that only resolves paths, for reading what the user
  // attached.
  std::unique_ptr<tools::Env> pathEnv();
  std::pair<std::string, std::vector<llm::Audio>> prepareAttachedAudio(
      const Context& ctx, const std::vector<std::string>& paths);
  // The history to send: shared, but for the messages whose clips this
  // request reads in or leaves out.
  std::vector<llm::HeldMessage> audioMessages(const protocol::ModelConfig& model);
  // The same on messages in place, noting each place it replaced.
  void withAudio(const protocol::ModelConfig& model, std::vector<llm::HeldMessage>& messages,
                 std::vector<size_t>* replaced);
  void recordAudioRejection(const std::vector<llm::HeldMessage>& messages, const Error& err,
                            const protocol::ModelConfig& model);
  std::vector<std::string> audioRejectionRoutes(const llm::Audio& clip);
  std::string audioDigest(const AudioFile& f);

  // --- other chats (families/threads.cc) ---
  Error registerThreadTools();
  tools::ToolOutput listThreads(const Context& ctx, std::string_view args);
  tools::ToolOutput readThread(const Context& ctx, std::string_view args);

  // --- persistence (persist.cc) ---
  void journal(const llm::Message& m);
  // Checkpoint, with the turn's execution started in the same commit (not
  // after a recorded failure: the turn does not start then) and its end
  // (also after one, which the turn reports).
  // With `submission`, that is inserted in the same commit too, and
  // `committed` tells whether the commit was made (the error may be a
  // failure recorded earlier, which the commit repaired).
  Error checkpoint(const store::Execution* started, std::string_view requestID,
                   const store::Execution* finished = nullptr,
                   const store::Submission* submission = nullptr, bool* committed = nullptr);
  // Messages already encoded (by identity) are not encoded again.
  using Encoded = std::unordered_map<const llm::Message*, std::string_view>;
  Error save(const Context& ctx, store::Store& db, const store::SaveAlong& along,
             bool* committed = nullptr, const Encoded* encoded = nullptr);
  struct HistoryPieces {
    size_t from = 0;                                           // the place of prints[0]
    std::vector<uint64_t> prints;                              // by position past from
    std::vector<std::pair<size_t, llm::HeldMessage>> changed;  // to encode
    uint64_t rewrites = 0;                                     // of the history then
  };
  // The messages whose fingerprint is not the one at their position in
  // *last are copied as changed; without last, all are. While the history
  // counts lastRewrites, only the messages past *last are looked at.
  HistoryPieces historyPiecesLocked(const std::vector<uint64_t>* last, uint64_t lastRewrites)
      REQUIRES(mu);
  Result<std::vector<llm::Message>> journalHistory(const Context& ctx);
  Result<std::shared_ptr<Session>> forkAtLocked(const Context& ctx, std::string newID,
                                                const std::string& itemID,
                                                const std::optional<protocol::ModelConfig>& model,
                                                const std::vector<Option>& options) REQUIRES(runMu);
  Error undoChangeLocked(const Context& ctx, const std::string& changeID) REQUIRES(runMu);
  void setPersistenceErr(Error err);
  // Whether the history ends with a stop note: the stop is told already.
  bool endsStoppedLocked() const REQUIRES(mu);
  // Adds what the journal holds past the saved history: what the turn cut
  // short added after its last save.
  void addUnsavedLocked(std::vector<llm::Message> journal) REQUIRES(mu);
  // Marked deleted: nothing of the session is written again.
  bool isDeleted();
  // The persistence failure recorded since the running turn began.
  Error takeTurnPersistenceErr();

  // --- fields -------------------------------------------------------------------------
  const std::string id_;

  // Set by options before the session is shared.
  ChildModelsFunc childModels_;
  SkillLogger skillLogger_;
  MobileMCPResolver mobileMCPResolver_;
  MCPTokenSource mcpAuth_;
  std::shared_ptr<MCPPool> mcpPool_;
  bool ownPool_ = false;
  std::shared_ptr<Collaboration> collab_;
  std::shared_ptr<ThreadSource> threads_;
  tools::Handler webSearch_;
  Mailbox mailbox_;
  std::string scratchRoot_;
  bool askUser_ = true;
  bool builtins_ = true;
  std::string audioInbox_;
  KeyResolver keyFor_;
  std::function<Duration(int)> backoff_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<tools::ShellPool> shells_;
  Signal pendingSignal_;
  int64_t mountMS_ = 0;
  std::vector<MCPDial> mcpDials_;
  std::vector<skills::Skill> skills_;

  // Locks, in order.
  Mutex runMu{kRankAgentRun, "agent.runMu"};
  Mutex persistMu{kRankAgentPersist, "agent.persistMu"};
  Mutex policyMu{kRankAgentPolicy, "agent.policyMu"};
  Mutex saveMu{kRankAgentSave, "agent.saveMu"};
  Mutex codeTraceMu{kRankAgentCodeTrace, "agent.codeTraceMu"};
  Mutex goalMu{kRankAgentGoal, "agent.goalMu"};
  Mutex mu{kRankAgentState, "agent.mu"};

  // Persistence.
  store::Store* db_ = nullptr;  // set once by SetPersistence, before turns run
  bool deleted_ GUARDED_BY(saveMu) = false;
  // The row last written to db_ (its history apart), so that an unchanged
  // session is not written again, and the fingerprints of the messages its
  // history rows were written from, by position: a save writes only the
  // rows whose message changed. They count only while lastSaved_ is set.
  std::optional<store::Session> lastSaved_ GUARDED_BY(saveMu);
  std::vector<uint64_t> lastPrints_ GUARDED_BY(saveMu);
  uint64_t lastRewrites_ GUARDED_BY(saveMu) = 0;  // what the history counted then
  // The configuration and input tokens the last save encoded, and the text:
  // a save whose configuration is unchanged does not encode it again.
  protocol::SessionStartParams savedConfig_ GUARDED_BY(saveMu);
  int64_t savedInput_ GUARDED_BY(saveMu) = -1;
  std::string savedConfigText_ GUARDED_BY(saveMu);
  // With a session database only the newest anchors' lists stay here (in
  // the order they were first used); the rest are read back from it.
  std::map<std::string, std::vector<protocol::Item>> phaseTraces_ GUARDED_BY(codeTraceMu);
  std::deque<std::string> phaseAnchors_ GUARDED_BY(codeTraceMu);
  std::map<std::string, std::vector<protocol::Item>> codeTraces_ GUARDED_BY(codeTraceMu);
  std::map<std::string, std::vector<std::string>> audioRejections_ GUARDED_BY(codeTraceMu);

  // Goal bookkeeping: the clock of the running turn and the budget timer.
  GoalClock goalClock_;  // set by options before the session is shared
  std::function<void()> goalStop_ GUARDED_BY(goalMu);
  std::function<void()> goalCancel_ GUARDED_BY(goalMu);
  std::optional<TimePoint> goalTick_ GUARDED_BY(goalMu);
  // The stored goal as this session last read or wrote it (empty inside:
  // none stored), while the store counted goalKnownAt_ goal writes; unknown
  // after a failed write. Kept while no other goal is written, so that a
  // turn reads it from here.
  std::optional<std::optional<agent::Goal>> goalKnown_ GUARDED_BY(goalMu);
  uint64_t goalKnownAt_ GUARDED_BY(goalMu) = 0;
  bool goalCharging_ GUARDED_BY(goalMu) = false;
  std::function<void()> goalTimer_ GUARDED_BY(goalMu);
  uint64_t goalTimerGeneration_ GUARDED_BY(goalMu) = 0;
  TaskGroup goalTimers_;

  // Session state.
  Error persistenceErr_ GUARDED_BY(mu);
  uint64_t persistenceGen_ GUARDED_BY(mu) = 0;
  // The failure of this generation was reported by the turn that met it.
  uint64_t persistenceToldGen_ GUARDED_BY(mu) = 0;
  Error turnPersistenceErr_ GUARDED_BY(mu);
  std::string scratchDir_ GUARDED_BY(mu);
  bool scratchClosed_ GUARDED_BY(mu) = false;
  int64_t createdAt_ GUARDED_BY(mu) = 0;  // Unix ms
  int64_t updatedAt_ GUARDED_BY(mu) = 0;
  std::string title_ GUARDED_BY(mu);
  protocol::SessionStartParams config_ GUARDED_BY(mu);
  HeldHistory messages_ GUARDED_BY(mu);
  // What borrowHistory lends: the messages of messages_ while it counted
  // `rewrites`, as many as it held then; the requests of a long chat then
  // share only the messages new to each, not all again.
  struct LentHistory {
    std::vector<llm::HeldMessage> held;
    uint64_t rewrites = 0;
    bool valid = false;
    bool out = false;  // a request has it
  };
  LentHistory lent_ GUARDED_BY(mu);
  std::shared_ptr<const llm::Client> llm_ GUARDED_BY(mu);
  std::shared_ptr<std::string> turnPolicy_ GUARDED_BY(mu);
  bool finishing_ GUARDED_BY(mu) = false;
  uint64_t wakeGeneration_ GUARDED_BY(mu) = 0;
  bool wakeStopped_ GUARDED_BY(mu) = false;
  int64_t turnCount_ GUARDED_BY(mu) = 0;
  CancelFunc cancelTurn_ GUARDED_BY(mu);
  CancelFunc cancelSample_ GUARDED_BY(mu);
  CancelFunc cancelTools_ GUARDED_BY(mu);
  std::string currentTurn_ GUARDED_BY(mu);
  std::string interruptedTurn_ GUARDED_BY(mu);
  // Set once the session closes: an interruption from then on is no one's
  // choice.
  bool closing_ GUARDED_BY(mu) = false;
  // The tool calls the running turn has started.
  int64_t turnToolCalls_ GUARDED_BY(mu) = 0;
  std::shared_ptr<Emitter> emitter_ GUARDED_BY(mu);
  std::vector<UserInput> pending_ GUARDED_BY(mu);
  int64_t lastInputTokens_ GUARDED_BY(mu) = 0;
  std::map<std::string, std::string> mcpStatus_ GUARDED_BY(mu);
  std::map<std::string, int64_t> mcpMounted_ GUARDED_BY(mu);
  std::vector<std::string> mcpKeys_ GUARDED_BY(mu);
  std::map<std::string, MCPBinding> mcpBindings_ GUARDED_BY(mu);
  std::vector<std::string> folded_ GUARDED_BY(mu);
  // Code mode: the folded tools, the engine and its cells, and the token
  // estimates of the folded declarations and of the exec description.
  std::shared_ptr<tools::Registry> codeModeBase_ GUARDED_BY(mu);
  std::shared_ptr<codemode::Runtime> codeRuntime_ GUARDED_BY(mu);
  std::shared_ptr<codemode::Cells> codeCells_ GUARDED_BY(mu);
  std::pair<int64_t, int64_t> codeModeTokens_ GUARDED_BY(mu);
  // Cells the turn's rounds left running, counted when they ended (-1: not
  // counted yet).
  int uncollectedCells_ GUARDED_BY(runMu) = -1;
  std::string globalMemory_ GUARDED_BY(mu);
  std::string workspaceMemory_ GUARDED_BY(mu);
  UsageSink usage_ GUARDED_BY(mu);
  std::vector<std::string> grants_ GUARDED_BY(mu);
  protocol::SessionRefresh applied_ GUARDED_BY(mu);

  // Digests of attached clips by resolved path, with the file identity they
  // were taken at.
  struct AudioDigestEntry {
    int64_t dev = 0, ino = 0, size = 0, mtimeNS = 0, ctimeNS = 0;
    bool settled = false;
    std::string sha;
  };
  Mutex audioDigestMu;
  std::map<std::string, AudioDigestEntry> audioDigests_ GUARDED_BY(audioDigestMu);

  // Late clean-ups started by Close.
  Mutex closeMu;
  std::vector<Task> cleanups_ GUARDED_BY(closeMu);
};

}  // namespace norvel::agent

// The kernel's request service: reads JSON-RPC frames line by line, runs each
// request on a task of its own through one dispatcher, and writes every
// outgoing frame through one writer under one output lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"
#include "protocol/frame.h"
#include "protocol/records.h"
#include "agent/session.h"
#include "server/data_lock.h"

namespace norvel::store {
class Store;
}
namespace norvel::protocol {
struct ChannelBindingKey;
}
namespace norvel::appdb {
class ApplicationStore;
}
namespace norvel::mcpclient {
class OAuthManager;
}
namespace norvel::providers {
class Store;
}
namespace norvel::searchengines {
class Store;
}
namespace norvel::plugins {
class Gateway;
}
namespace norvel::pluginhost {
class Service;
}

namespace norvel::server {

// printf-style diagnostic log; receives the formatted line.
using LogFunc = std::function<void(const std::string&)>;

struct Options {
  agent::SkillLogger SkillLogger;  // receiver of skill-use records; none in the app
  std::string Version;
  std::string DataHome;
  std::string ScratchRoot;
  std::string APIKey;
  std::string AppDB;
  bool ModelsOnly = false;
  bool Mobile = false;
  std::vector<std::string> ProtectedPaths;
  LogFunc Logf;
  agent::GoalClock GoalClock;  // tests time goals by hand; none: the steady clock
  // The program channel sessions start for web search; empty: this one.
  std::string SelfExecutable;
};

// Test seam: called once a started turn's submission is committed and
// before it is made durable, on the request's task (for queued input, on
// the task of the turn it waited for); no lock is held.
void SetSubmissionHook(void (*hook)(std::string_view sessionID));

// Error replies. A handler's error carries its reply code as a detail;
// errors without one are -32603.
constexpr int64_t kCodeInvalidJSON = -32700;
constexpr int64_t kCodeInvalidRequest = -32600;
constexpr int64_t kCodeMethodNotFound = -32601;
constexpr int64_t kCodeInvalidParams = -32602;
constexpr int64_t kCodeInternal = -32603;

struct RPCCode : ErrorDetail {
  int64_t code;
  explicit RPCCode(int64_t c) : code(c) {}
};

// An error answered with the given code and message.
Error WithCode(int64_t code, std::string message);
// -32602: a refusal or invalid parameter.
Error Refusal(std::string message);
// The reply code of an error: its RPCCode detail, else -32603.
int64_t CodeOf(const Error& e);

// Sessions of messaging channels have ids beginning with "c_".
inline bool isChannelID(std::string_view id) { return id.size() >= 2 && id.substr(0, 2) == "c_"; }

class Server;
class collabHub;
class channelGateway;
struct WorkParams;

// A handler that wrote its own reply (or, during shutdown, none) answers
// with this error; the dispatcher then writes nothing.
struct Replied : ErrorDetail {};
Error AlreadyReplied();

// A method handler: the result as JSON text, or an error reply.
using Handler = std::function<Result<std::string>(Server&, const Context&, const protocol::Frame&)>;

// Every method the service knows, in the order of the method table.
std::span<const std::string_view> MethodNames();

// Encodes a handler's result value.
template <class T>
Result<std::string> Reply(const T& value);

class Server {
 public:
  // Builds the server: opens the stores (see the construction steps in
  // server.cc). `out` must outlive the server.
  static Result<std::unique_ptr<Server>> New(io::Writer* out, Options options);
  ~Server();

  // Reads frames until the input ends, ctx ends or "shutdown" is requested;
  // returns after the server has shut down. The line reader may still be
  // blocked in in.Read then: the caller closes the input, which must outlive
  // the server (the destructor joins the reader).
  Error Serve(const Context& ctx, io::Reader& in);

  // Writes one frame under the output lock.
  void write(const protocol::Frame& f);
  // Writes it unless alive is done by the time the output lock is held.
  void write(const protocol::Frame& f, const Context& alive);
  // Writes a result reply (the result is JSON text).
  void writeResult(const json::Raw& id, std::string result);
  void writeError(const json::Raw& id, int64_t code, const std::string& message);
  // Writes a notification (params as JSON text).
  void writeNotification(std::string_view method, const std::string& params);
  // Writes an "item/delta" notification, the same frame writeNotification
  // writes for its encoded params, without the params record.
  void writeDelta(std::string_view sessionID, std::string_view turnID, std::string_view itemID,
                  std::string_view delta);
  // Writes an "item/started" or "item/completed" notification, the same
  // frame writeNotification writes for the encoded record.
  void writeItem(std::string_view method, const protocol::ItemNotification& n);

  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  const Options& options() const { return options_; }
  bool liveTimelineEnabled() const { return liveTimelineEnabled_.load(); }
  void enableLiveTimeline() { liveTimelineEnabled_.store(true); }
  // Raises the shutdown signal once; the read loop then shuts down.
  void raiseShutdown();

  // Runs fn as a task that shutdown waits for before it closes anything.
  void spawn(std::string name, std::function<void()> fn);
  // The context of request tasks: cancelled when the server shuts down.
  const Context& requestContext() const { return requestCtx_; }

  void setChannelRoles(const protocol::RoleModels& roles) {
    MutexLock g(channelMu_);
    channelRoles_ = roles;
  }
  protocol::RoleModels channelRoles() {
    MutexLock g(channelMu_);
    return channelRoles_;
  }

  // Sends a request of the kernel's own to the host and waits for its
  // response until ctx ends; the raw result (empty when none).
  Result<json::Raw> requestHost(const Context& ctx, std::string_view method, const std::string& params);
  // How long the host gets for each request method; tests shorten them.
  Duration hostWait(std::string_view method) const;
  void setHostWait(std::string method, Duration d);
  // The proxy of an outgoing request as the host's system settings choose
  // it ("proxy/resolve"): its address, or none for a direct connection.
  Result<std::optional<std::string>> systemProxy(const Context& ctx, const std::string& url);
  // The approval requests still waiting for the host, by id.
  std::map<int64_t, protocol::Frame> pendingApprovals();
  // Writes a launched turn's "turn/completed" (params as JSON text) and
  // moves its session's queue on.
  void reportCompletion(const std::string& params);
  // Runs after a launched turn's completion was written, before the turn
  // service moves on (tests hold it there).
  void setCompletionHook(std::function<void(const protocol::TurnNotification&)> hook) EXCLUDES(hookMu_) {
    MutexLock g(hookMu_);
    completionHook_ = std::move(hook);
  }
  // Runs fn after the reply of the request being handled on this task has
  // been written (at once when no request is being handled here).
  void afterReply(std::function<void()> fn);
  // When the request being handled on this task was read (now when no
  // request is being handled here).
  TimePoint requestArrival() const;
  // Requests of method that arrive while another one of the same key is
  // running or waiting get its answer, under their own ids; key gives ""
  // for a request that shares with none. Set before serving.
  void shareAnswers(std::string method, std::function<std::string(const protocol::Frame&)> key);

  // The stores, open from construction until shutdown (null when absent).
  store::Store* sessionStore() const { return db_.get(); }
  appdb::ApplicationStore* appDB() const { return appDB_.get(); }
  mcpclient::OAuthManager* oauth() const { return oauth_.get(); }
  agent::MCPPool& mcpPool() const { return *mcpPool_; }
  providers::Store* providerStore() const { return providers_.get(); }
  searchengines::Store* searchStore() const { return search_.get(); }
  // The plugin service: only with an application database outside the
  // models-only mode (null otherwise).
  pluginhost::Service* pluginService() const { return plugins_.get(); }
  plugins::Gateway* gateway() const { return gateway_.get(); }

  // --- channel sessions ---
  // The options a channel session is mounted with: the given refresh, else
  // its open or stored configuration, with the channel's policy, tools and
  // search servers in force.
  Result<protocol::SessionRefresh> channelSessionRefresh(const Context& ctx, const std::string& id,
                                                         std::optional<protocol::SessionRefresh> refresh);
  // The MCP servers of every channel session: web search over the active
  // engine, when there is one.
  Result<std::map<std::string, protocol::MCPServerConfig>> channelSearchServers(const Context& ctx);
  // A channel turn's completion moves its session's queue on.
  void advanceQueue(const protocol::TurnNotification& n);
  // Ends the running turn of a conversation that was just withdrawn.
  void interruptChannelTurn(const Context& ctx, const protocol::ChannelBindingKey& key);

  // --- the session table ---
  std::shared_ptr<agent::Session> session(std::string_view id);
  Error mountSession(std::shared_ptr<agent::Session> s);
  // Takes the session out of the table (null when it is not open).
  std::shared_ptr<agent::Session> takeSession(std::string_view id);
  void retireSession(std::string_view id);
  // Ends the session's turn bookkeeping and takes it out of the table; the
  // caller closes what it returns once it has released its locks.
  std::shared_ptr<agent::Session> dropSession(std::string_view id) REQUIRES(submissionMu_);
  // Drops a session (marked deleted first when asked) and closes it.
  void unload(std::string_view id, bool deleted);
  std::vector<agent::Option> sessionOptions(std::string_view id);
  agent::KeyResolver keyResolver();
  Result<std::string> keyFor(protocol::ModelConfig& model);
  // Prepares a session before it serves: protected paths, usage sink,
  // persistence, goal stop.
  void guard(agent::Session& s);
  // Clears the session's workspace of the temporary files that writes of an
  // earlier, killed kernel left behind: on a task of its own, so that a
  // large workspace delays neither the reply nor the first turn. One sweep
  // per workspace at a time; a later one would find nothing more.
  void removeLeftoverTemps(agent::Session& s) EXCLUDES(sweepMu_);
  // Runs each sweep (it calls sweep), on the sweep's task (tests).
  void setSweepHook(std::function<void(const std::function<void()>& sweep)> hook) {
    sweepHook_ = std::move(hook);
  }
  protocol::SessionStartResult startResult(agent::Session& s);
  Result<std::string> admitStarted(const Context& ctx, std::shared_ptr<agent::Session> sess);
  // Admits a new sub-agent while its preparation lives: a delete or archive
  // of its tree cancels the preparation under the same lock, so nothing of
  // it stays open or stored afterwards.
  Error admitChild(const std::shared_ptr<agent::Session>& child, const Context& prepareCtx);
  Result<std::string> resume(const Context& ctx, const protocol::Frame& f);
  Result<std::string> rename(const Context& ctx, const std::string& id, const std::string& title);
  Result<std::string> configure(const Context& ctx, const protocol::SessionConfigureParams& p);
  Result<std::vector<std::string>> sessionTree(const Context& ctx, const std::string& root);
  Result<std::vector<std::string>> deleteTree(const Context& ctx, const std::string& root);
  Result<std::vector<std::string>> archiveTree(const Context& ctx, const std::string& root, bool archived);
  std::vector<std::string> treeWithHub(std::vector<std::string> stored);

  // --- sub-agents ---
  collabHub& collab() { return *collab_; }
  // The models a sub-agent may be given: enabled providers with a key (or
  // none needed), tool-capable routes.
  Result<std::vector<protocol::ModelConfig>> childModelChoices(const Context& ctx);

  // --- turns ---
  Result<std::string> turnStart(const Context& ctx, const protocol::Frame& f);
  bool interruptTurn(const std::string& sessionID, const std::string& turnID);

  // The conversation timeline: the open session's, else the stored one's.
  Result<std::vector<protocol::Item>> history(const Context& ctx, const std::string& id);

  // --- work requests ---
  Result<std::string> forkSession(const Context& ctx, agent::Session& source, const WorkParams& p);
  Result<std::string> workState(const Context& ctx, agent::Session& s);
  Result<std::string> recover(const Context& ctx, const std::shared_ptr<agent::Session>& s,
                              const WorkParams& p);
  Result<std::string> queueEdit(const Context& ctx, agent::Session& s, const WorkParams& p);

  // --- live timeline ---
  // Answers "session/snapshot" itself, as one cut of the output stream.
  Result<std::string> snapshot(const Context& ctx, const protocol::Frame& f);
  // The sessions that have a live timeline now.
  std::vector<std::string> timelineSessions();
  // Runs between the snapshot's history read and its final lock (tests).
  void setSnapshotHook(std::function<void()> hook) { snapshotHook_ = std::move(hook); }

  // --- heavy requests ---
  // Runs as each heavy request starts, on its task (tests).
  void setHeavyHook(std::function<void(std::string_view method)> hook) { heavyHook_ = std::move(hook); }
  // The heavy requests waiting for a place.
  size_t heavyWaiting();

  // --- search and other chats ---
  Result<std::string> search(const Context& ctx, const protocol::Frame& f);
  Result<std::string> cancelSearch(const protocol::Frame& f);
  // The clock of the cancel memory (tests move it).
  void setSearchClock(std::function<Clock::time_point()> now) {
    MutexLock g(searchMu_);
    searchClock_ = std::move(now);
  }
  // Runs once a search is registered, before the store searches (tests).
  void setSearchHook(std::function<void(const std::string& requestID, const Context& search)> hook) {
    searchHook_ = std::move(hook);
  }
  std::shared_ptr<agent::ThreadSource> threadSource() { return threads_; }

  // Serialises every read-modify-write of the mobile settings ("mobile/mail/*"
  // and "mobile/mcp/*").
  Mutex mobileConfigMu{kRankMobileConfig, "mobileConfigMu"};

  // Methods, by exact name.
  void handle(std::string method, Handler h);
  const Handler* handler(std::string_view method) const;

 private:
  friend class channelGateway;
  Server(io::Writer* out, Options options);
  // Construction steps that open the stores; closeStores undoes them.
  Error construct();
  void closeStores();
  // When this server was made: a temporary file older than this has no live
  // writer in this process.
  struct timespec started_ {};
  void registerMethods();
  // Registers the handlers of the session, turn, work and settings services.
  void registerServices();
  // Wraps the handlers that the dispatcher gates.
  void gate();
  bool hasPluginHost() const { return plugins_ != nullptr; }
  // Creates the channel gateway and the plugin service (construction).
  Error openPluginHost();
  // Cancels every channel and waits for them (shutdown).
  void stopPluginHost();
  void serveStarted(const Context& ctx);
  void handleLine(std::string line);
  // Runs f on a task of its own, or, for a heavy request, as one of the few
  // of its kind that run at once.
  void start(std::shared_ptr<protocol::Frame> f);
  struct HeavyRequest;
  void runHeavy(size_t lane, std::shared_ptr<HeavyRequest> r);
  // sharers: the ids that take the same answer, asked for once the answer
  // is ready.
  void dispatch(const protocol::Frame& f, TimePoint arrived,
                const std::function<std::vector<json::Raw>()>& sharers = nullptr);
  // Matches a response frame with a pending host request.
  void resolveOutbound(const protocol::Frame& f);
  // Follows one frame about to be written; its members are valid JSON.
  void captureTimeline(const protocol::Frame& f) REQUIRES(writeMu_);
  void captureDelta(std::string_view params) REQUIRES(writeMu_);
  void captureItem(const std::string& sessionID, const std::string& turnID, protocol::Item item)
      REQUIRES(writeMu_);
  // Adds streamed text to the live item it belongs to, if one is followed.
  void appendDelta(std::string_view sessionID, std::string_view turnID, std::string_view itemID,
                   std::string_view delta) REQUIRES(writeMu_);
  void closeSessions();
  // Cancels every launched turn and forgets the queues (shutdown).
  void cancelTurns();
  void closeSession(const std::shared_ptr<agent::Session>& s);
  void notifyQueue(const std::string& sessionID) REQUIRES(submissionMu_);
  // The end of a launched turn: reported = it sent "turn/completed".
  void turnEnded(const protocol::TurnNotification& n, bool reported);
  // A turn that holds its session's place but runs only once its input is
  // durable.
  struct Launch {
    Context ctx;
    std::shared_ptr<agent::Session> sess;
    std::string turnID;
    protocol::TurnStartParams params;
  };
  Context reserveTurn(const Context& ctx, const std::string& sessionID, const std::string& turnID)
      REQUIRES(submissionMu_);
  // With `durable`, the turn waits for it before it shows anything; with
  // `admission`, the turn makes its request durable itself.
  void runTurn(Launch l, std::function<Error()> durable = {},
               std::shared_ptr<agent::Session::Admission> admission = nullptr);
  // Hands the freed memory back to the system once turns have paused.
  void trimSoon();
  static constexpr Duration kTrimDelay = std::chrono::milliseconds(500);
  std::atomic<int> runningTurns_{0};
  std::atomic<uint64_t> trimAsked_{0};
  std::atomic<bool> trimPending_{false};
  // Queues the input behind the session's turn, or reserves the turn to
  // launch in `launch`: the caller completes it with commitLaunch once it
  // has let go of submissionMu_.
  Result<bool> scheduleTurn(const Context& ctx, std::shared_ptr<agent::Session> sess,
                            const std::string& turnID, bool front,
                            const protocol::TurnStartParams& params, std::optional<Launch>& launch)
      REQUIRES(submissionMu_);
  // Makes the reserved turn's input durable (together with whatever else
  // waits for a sync) while the turn starts; the turn shows itself and asks
  // its model only once that is done. On a failure the place is given up.
  Error commitLaunch(Launch l) EXCLUDES(submissionMu_);
  // The same for a request not yet stored: its turn inserts the submission
  // with its start and input, in one commit, and the reply goes out from
  // the turn as soon as that is durable (nothing of the turn precedes it).
  // An error is for the caller to answer; the place is given up then.
  Error admitLaunch(Launch l, store::Submission s, const json::Raw& replyTo)
      EXCLUDES(submissionMu_);
  void giveUpLaunch(const Launch& l) EXCLUDES(submissionMu_);
  // The commit point of a launch: what was committed so far becomes durable.
  Error syncLaunch(const std::string& sessionID) EXCLUDES(submissionMu_);
  void notifyQueueAfterReply(const std::string& sessionID);
  // The lock that one session's submissions take one at a time, before
  // submissionMu_; it lives as long as the session stays open.
  std::shared_ptr<Mutex> submissionLock(std::string_view sessionID) EXCLUDES(sessMu_);
  void closeAll();
  // Writes a frame; with capture the live timeline follows it first.
  void writeLocked(const protocol::Frame& f, bool capture = false) REQUIRES(writeMu_);
  // The frame's line, or false for a frame that may not be written (a raw
  // member that is no JSON value would break the line for the host).
  bool frameText(const protocol::Frame& f, std::string& text);
  // Hands one composed line to the output.
  void emitLocked(std::string_view text) REQUIRES(writeMu_);
  // Admits a new session to the table and stores it with persist; on a
  // failure nothing of it stays open or stored.
  Error admit(const Context& ctx, const std::shared_ptr<agent::Session>& sess,
              const std::function<Error(agent::Session&)>& persist) REQUIRES(lifecycleMu_);
  void removeQueued(const std::string& sessionID, const std::string& requestID)
      REQUIRES(submissionMu_);
  // Forgets a session's live timeline (all of them for an empty id; only
  // that turn's when turnID is given).
  void forgetTimeline(const std::string& sessionID, const std::string& turnID = "");
  // Cancels every running search and refuses later ones (shutdown).
  void retireSearches();

  Options options_;
  io::Writer* out_;
  Mutex writeMu_{kRankWrite, "writeMu"};
  bool outputClosed_ GUARDED_BY(writeMu_) = false;
  std::atomic<bool> liveTimelineEnabled_{false};

  // The live timeline: the running turn of each session as the output
  // stream has shown it.
  // Streamed text: its first MiB and, in pieces of about a MiB, its last.
  // The model client holds the whole answer already; a long one costs
  // the timeline a few MiB, and nothing is copied as it grows.
  struct DeltaText {
    static constexpr size_t kPiece = 1 << 20;
    static constexpr size_t kHead = 1 << 20, kTail = 1 << 20;
    std::string head;
    std::deque<std::string> tail;
    size_t tailBytes = 0;
    bool cut = false;  // some text between head and tail was dropped
    void append(std::string_view d) {
      if (tail.empty() && head.size() < kHead) {
        head.append(d);
        return;
      }
      if (tail.empty() || tail.back().size() >= kPiece) tail.emplace_back();
      tail.back().append(d);
      tailBytes += d.size();
      while (tailBytes - tail.front().size() >= kTail) {
        tailBytes -= tail.front().size();
        tail.pop_front();
        cut = true;
      }
    }
    void appendTo(std::string& out) const {
      out.append(head);
      if (cut) out.append("\n…\n");
      for (const auto& p : tail) out.append(p);
    }
  };
  struct LiveItem {
    protocol::Item item;
    DeltaText deltas;  // streamed since the item was last announced
  };
  struct LiveTimeline {
    std::string turnID;
    std::vector<std::string> order;  // item ids, first seen first
    std::map<std::string, LiveItem, std::less<>> items;
  };
  std::map<std::string, LiveTimeline, std::less<>> timelines_ GUARDED_BY(writeMu_);
  // Timelines of turns that just ended: freed after their last frame is out
  // and the writer's lock released, not before that frame.
  std::vector<LiveTimeline> endedTimelines_ GUARDED_BY(writeMu_);
  uint64_t timelineGeneration_ GUARDED_BY(writeMu_) = 0;
  std::function<void()> snapshotHook_;
  // A test may change the hook while a turn's task is calling it.
  Mutex hookMu_;
  std::function<void(const protocol::TurnNotification&)> completionHook_ GUARDED_BY(hookMu_);

  // Heavy requests, by lane: how many run and which wait (in arrival order).
  struct HeavyLane {
    size_t running = 0;
    std::deque<std::shared_ptr<HeavyRequest>> waiting;
    // The requests running or waiting that others may share, by key.
    std::map<std::string, std::shared_ptr<HeavyRequest>, std::less<>> byKey;
  };
  Mutex heavyMu_;
  HeavyLane heavy_[3] GUARDED_BY(heavyMu_);
  std::unordered_map<std::string, std::function<std::string(const protocol::Frame&)>> shareKeys_;
  std::function<void(std::string_view)> heavyHook_;

  Mutex sweepMu_;
  std::set<std::string> sweeping_ GUARDED_BY(sweepMu_);
  std::function<void(const std::function<void()>&)> sweepHook_;

  // Session searches.
  struct SessionSearch {
    CancelFunc cancel;
  };
  Mutex searchMu_{kRankSearch, "searchMu"};
  std::map<std::string, std::shared_ptr<SessionSearch>> searches_ GUARDED_BY(searchMu_);
  std::map<std::string, Clock::time_point> cancelledSearches_ GUARDED_BY(searchMu_);
  bool searchRetired_ GUARDED_BY(searchMu_) = false;
  std::function<Clock::time_point()> searchClock_ GUARDED_BY(searchMu_) = [] { return Clock::now(); };
  std::function<void(const std::string&, const Context&)> searchHook_;
  std::shared_ptr<agent::ThreadSource> threads_;
  std::shared_ptr<collabHub> collab_;
  Event shutdown_;
  Mutex dispatchMu_;
  Mutex loopMu_;
  CancelFunc stopLoop_ GUARDED_BY(loopMu_);
  Task reader_;
  Mutex lifecycleMu_{kRankLifecycle, "lifecycleMu"};
  bool closing_ GUARDED_BY(lifecycleMu_) = false;

  std::unordered_map<std::string, Handler> methods_;

  // Sessions and turns.
  Mutex sessionTitleMu_{kRankSessionTitle, "sessionTitleMu"};
  std::map<std::string, uint64_t> lifecycleEpoch_ GUARDED_BY(lifecycleMu_);
  Mutex submissionMu_{kRankSubmission, "submissionMu"};
  Mutex sessMu_{kRankSess, "sessMu"};
  std::map<std::string, std::shared_ptr<agent::Session>> sessions_ GUARDED_BY(sessMu_);
  std::map<std::string, std::shared_ptr<Mutex>, std::less<>> submissionLocks_ GUARDED_BY(sessMu_);
  bool sessionsGone_ GUARDED_BY(sessMu_) = false;
  TaskGroup sessionCleanup_;
  struct QueuedTurn {
    Context ctx;
    std::string turn;
    protocol::TurnStartParams input;
    // Queued after the running turn's completion was written: it runs
    // whatever that turn's outcome.
    bool afterCompletion = false;
  };
  std::map<std::string, std::string> activeTurns_ GUARDED_BY(submissionMu_);
  // The active turns whose completion is written but not yet processed.
  std::map<std::string, std::string> reportedTurns_ GUARDED_BY(submissionMu_);
  std::map<std::string, CancelFunc> turnCancels_ GUARDED_BY(submissionMu_);
  std::map<std::string, std::deque<QueuedTurn>> queuedTurns_ GUARDED_BY(submissionMu_);

  // Held from construction until the stores are closed.
  std::unique_ptr<DataLock> dataLock_;
  // Whether this server chooses the process's proxies (through the host).
  uint64_t proxyBridge_ = 0;
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<appdb::ApplicationStore> appDB_;
  std::shared_ptr<mcpclient::OAuthManager> oauth_;
  // The MCP connections of every session, closed at shutdown.
  std::shared_ptr<agent::MCPPool> mcpPool_ = std::make_shared<agent::MCPPool>();
  std::shared_ptr<providers::Store> providers_;
  std::shared_ptr<searchengines::Store> search_;
  std::shared_ptr<plugins::Gateway> gateway_;
  std::shared_ptr<pluginhost::Service> plugins_;

  // Host requests.
  std::atomic<int64_t> outboundID_{0};
  Mutex outboundMu_{kRankOutbound, "outboundMu"};
  std::map<int64_t, std::shared_ptr<BoundedQueue<protocol::Frame>>> outboundPending_
      GUARDED_BY(outboundMu_);
  std::map<int64_t, protocol::Frame> outboundApprovals_ GUARDED_BY(outboundMu_);
  mutable Mutex waitsMu_;
  std::map<std::string, Duration, std::less<>> hostWaits_ GUARDED_BY(waitsMu_);
  Mutex channelMu_;
  protocol::RoleModels channelRoles_ GUARDED_BY(channelMu_);

  // Request tasks and every other task the service starts.
  Context requestCtx_;
  CancelFunc cancelRequests_;
  TaskGroup tasks_;
};

// The thread source of the server's sessions.
std::shared_ptr<agent::ThreadSource> newThreadSource(Server& s);

}  // namespace norvel::server

#include "base/json_record.h"

namespace norvel::server {
template <class T>
Result<std::string> Reply(const T& value) {
  auto r = json::Marshal(value);
  if (!r.ok()) return WithCode(kCodeInternal, r.error().Message());
  return r;
}

// Decodes a frame's params into out; "invalid params" when absent or
// undecodable.
template <class P>
Error DecodeParams(const protocol::Frame& f, P& out) {
  if (f.Params.empty()) return Refusal("invalid params");
  if (json::Unmarshal(f.Params.text, out)) return Refusal("invalid params");
  return Error();
}
}  // namespace norvel::server

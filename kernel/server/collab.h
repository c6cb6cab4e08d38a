// The sub-agent hub: the agent trees of the open conversations, kept in
// memory only. Sessions reach it through their Collaboration; the server
// uses it to stop a session's sub-agents and to forget deleted sessions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/emitter.h"
#include "base/context.h"
#include "base/mutex.h"

namespace norvel::agent {
class Session;
}

namespace norvel::server {

class Server;

class collabHub : public agent::Collaboration {
 public:
  explicit collabHub(Server& s);

  Result<std::string> Interrupt(agent::Session& caller, const std::string& target) override;
  Result<std::vector<agent::AgentInfo>> List(agent::Session& caller,
                                             const std::string& pathPrefix) override;
  Error Send(const Context& ctx, agent::Session& caller, const std::string& target,
             const std::string& message, bool followup) override;
  Result<agent::SpawnResult> Spawn(const Context& ctx, agent::Session& caller,
                                   const agent::SpawnRequest& req) override;

  // Stops the preparations and turns of every descendant of the session.
  void InterruptTree(const std::string& sessionID);
  // The reported status of a session; empty when the hub does not know it.
  std::string sessionStatus(const std::string& sessionID);
  // Drops the session's node (its preparation is cancelled).
  void forget(const std::string& sessionID);
  // The session's descendants in the hub, deepest first.
  std::vector<std::string> descendants(const std::string& sessionID);

  void setContext(const Context& ctx);
  Context context();
  // Runs in every spawn once the sub-agent's session is built, before it is
  // admitted (tests).
  void setPrepareHook(std::function<void(const std::string& sessionID)> hook) {
    prepareHook_ = std::move(hook);
  }

 private:
  struct collabNode {
    std::string sessionID;
    std::string path;
    std::string parentID;
    std::string rootID;
    int depth = 0;
    std::string status;
    std::optional<Context> prepareCtx;
    CancelFunc cancelPrepare;
    // Reached without the session table: the goal's stop hook interrupts
    // a tree while the session's goal lock is held.
    std::weak_ptr<agent::Session> session;
  };

  // A copy of the session's node, made a root when it has none.
  collabNode node(agent::Session& s);
  Result<collabNode> resolve(const collabNode& caller, const std::string& target);
  std::string statusOf(const collabNode& n);
  void setStatus(const std::string& sessionID, const std::string& status);
  void descendantsLocked(const std::string& sessionID, std::vector<std::string>& out)
      REQUIRES(mu_);
  // One turn of a session for its node, on the calling task.
  void runTurn(std::shared_ptr<agent::Session> s, const std::string& nodeID, const std::string& text,
               std::optional<uint64_t> generation);
  void startTurn(std::shared_ptr<agent::Session> s, const std::string& nodeID,
                 const std::string& text, std::optional<uint64_t> generation);

  Server& server_;
  std::function<void(const std::string&)> prepareHook_;
  Mutex mu_{kRankCollab, "collab.mu"};
  Context ctx_ GUARDED_BY(mu_);
  std::unordered_map<std::string, collabNode> nodes_ GUARDED_BY(mu_);
};

}  // namespace norvel::server

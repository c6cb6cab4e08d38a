// What a session needs of its host: the emitter through which a running turn
// reports and asks, the sub-agent hub, the reader of other chats, the key
// lookup and the mail account lookup. The request service implements them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "protocol/host_records.h"
#include "protocol/records.h"
#include "store/records.h"

namespace norvel::llm {
struct Message;
}
namespace norvel::mail {
struct Account;
}

namespace norvel::agent {

class Session;

// Reports a turn's progress and asks the host to act or decide. One emitter
// serves one turn; its operations may be called from several tool tasks at
// once.
class Emitter {
 public:
  virtual ~Emitter() = default;

  // A notification; params is the encoded params record.
  virtual void Notify(std::string_view method, const std::string& params) = 0;
  // "item/delta": a piece of an item's streamed text. An emitter that
  // writes the frame itself need not encode a params record per piece.
  virtual void NotifyDelta(std::string_view sessionID, std::string_view turnID, std::string_view itemID,
                           std::string_view delta);
  // "item/started" and "item/completed". An emitter that writes the frame
  // itself need not read the encoded record back.
  virtual void NotifyItem(std::string_view method, const protocol::ItemNotification& n);
  virtual Result<protocol::ApprovalResponse> RequestApproval(
      const Context& ctx, const protocol::ApprovalRequestParams& p) = 0;
  virtual Result<protocol::BrowserResult> RequestBrowser(
      const Context& ctx, const protocol::BrowserRequestParams& p) = 0;
  virtual Result<protocol::ComputerResult> RequestComputer(
      const Context& ctx, const protocol::ComputerRequestParams& p) = 0;
  // The text of the host's ScheduleResult.
  virtual Result<std::string> RequestSchedule(const Context& ctx,
                                              const protocol::ScheduleRequestParams& p) = 0;
  virtual Result<protocol::UserInputResponse> RequestUserInput(
      const Context& ctx, const protocol::UserInputRequestParams& p) = 0;
};

// Optional capabilities of an emitter, found with dynamic_cast. Both return
// the text decoded so far together with a decoding error.
class AppConfigEmitter {
 public:
  virtual ~AppConfigEmitter() = default;
  virtual std::pair<std::string, Error> RequestAppConfig(const Context& ctx,
                                                         const protocol::AppConfigRequest& p) = 0;
};

class AttachmentEmitter {
 public:
  virtual ~AttachmentEmitter() = default;
  virtual std::pair<std::string, Error> RequestAttachment(const Context& ctx,
                                                          const protocol::AttachmentRequest& p) = 0;
};

// Encodes params and sends the notification; a record that cannot be encoded
// is not sent.
template <class P>
void Notify(Emitter& em, std::string_view method, const P& params) {
  Result<std::string> body = json::Marshal(params);
  if (body.ok()) em.Notify(method, *body);
}

// --- sub-agents ----------------------------------------------------------------

struct AgentInfo {
  std::string AgentName;
  std::string AgentStatus;

  bool operator==(const AgentInfo&) const = default;
  NORVEL_JSON_FIELDS(json::Field("agent_name", &AgentInfo::AgentName),
                     json::Field("agent_status", &AgentInfo::AgentStatus));
};
NORVEL_JSON_CODEC(AgentInfo);

// Null when name is a task name of a sub-agent ("^[a-z0-9_]{1,40}$"), else
// the refusal the model sees.
Error CheckTaskName(std::string_view name);

struct SpawnRequest {
  std::optional<protocol::RoleModel> Model;
  std::optional<std::string> ReasoningEffort;
  std::string TaskName;
  std::string Message;
  int64_t ForkTurns = 0;
};

struct SpawnResult {
  std::string TaskName;
  std::string Nickname;
  std::map<std::string, std::string> MCPStatus;

  bool operator==(const SpawnResult&) const = default;
  NORVEL_JSON_FIELDS(json::Field("task_name", &SpawnResult::TaskName),
                     json::Field("nickname", &SpawnResult::Nickname, json::IfSet),
                     json::Field("mcp_status", &SpawnResult::MCPStatus, json::IfSet));
};
NORVEL_JSON_CODEC(SpawnResult);

// The sub-agent hub.
class Collaboration {
 public:
  virtual ~Collaboration() = default;
  virtual Result<std::string> Interrupt(Session& session, const std::string& target) = 0;
  virtual Result<std::vector<AgentInfo>> List(Session& session, const std::string& pathPrefix) = 0;
  // followup true starts a new task in the target; false delivers a message.
  virtual Error Send(const Context& ctx, Session& session, const std::string& target,
                     const std::string& message, bool followup) = 0;
  virtual Result<SpawnResult> Spawn(const Context& ctx, Session& session,
                                    const SpawnRequest& req) = 0;
};

// --- other chats -----------------------------------------------------------------

struct ThreadSummary {
  std::string ID;
  std::string Title;
  store::Time UpdatedAt;
  int64_t TurnCount = 0;
  std::string ParentID;

  bool operator==(const ThreadSummary&) const = default;
  NORVEL_JSON_FIELDS(json::Field("id", &ThreadSummary::ID),
                     json::Field("title", &ThreadSummary::Title),
                     json::Field("updatedAt", &ThreadSummary::UpdatedAt),
                     json::Field("turnCount", &ThreadSummary::TurnCount),
                     json::Field("parentId", &ThreadSummary::ParentID, json::IfSet));
};
NORVEL_JSON_CODEC(ThreadSummary);

// A read-only copy of one chat. Messages needs llm/message.h where used.
struct ThreadSnapshot {
  std::string ID;
  std::string Title;
  std::string Workdir;
  store::Time UpdatedAt;
  bool Active = false;
  bool Archived = false;
  std::string ParentID;
  std::vector<llm::Message> Messages;
};

class ThreadSource {
 public:
  virtual ~ThreadSource() = default;
  virtual Result<std::vector<ThreadSummary>> ListThreads(const Context& ctx, int limit) = 0;
  virtual Result<ThreadSnapshot> ReadThread(const Context& ctx, const std::string& id) = 0;
};

// --- keys and mail ---------------------------------------------------------------

// The key for a model configuration. It may complete the record in place
// (base address, dialect, capabilities); callers keep the record as left.
using KeyResolver = std::function<Result<std::string>(protocol::ModelConfig& model)>;

// A resolver that always answers key and leaves the record alone.
KeyResolver StaticKey(std::string key);

// The mail account of the session's mailbox.
using Mailbox = std::function<Result<mail::Account>(const Context& ctx)>;

}  // namespace norvel::agent

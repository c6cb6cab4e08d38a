// Records shared by the agent core's own files: queued input, the turn's
// step counter, the call scope and the values a turn context carries.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/emitter.h"
#include "agent/held.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "llm/records.h"
#include "protocol/records.h"
#include "skills/skills.h"
#include "tools/clock.h"
#include "tools/registry.h"

namespace norvel::store {
class Store;
}

namespace norvel::agent {

class Session;

// The time a checkpoint, a journal write or another write of the session's
// state has for its database calls.
inline constexpr auto kPersistDeadline = std::chrono::seconds(10);

// One input waiting to be taken into the running turn.
struct UserInput {
  std::string timeZone;
  std::optional<int64_t> utcOffsetMinutes;
  std::string requestID;
  std::string text;
  std::vector<json::Bytes> images;
  std::vector<std::string> audioPaths;
  bool mail = false;
  std::string mailFrom;
  std::string notice;
  std::vector<protocol::ThreadRef> refs;
  // Its submission is marked running for the turn already.
  bool running = false;
  // The turn's start, stored with this input (and its submission marked
  // running with it).
  const store::Execution* started = nullptr;
};

// Numbers the "llm" and "toolCall" items of one turn in the order they
// start, and remembers whether the turn's first request went out.
struct StepCounter {
  Mutex mu;
  int64_t n GUARDED_BY(mu) = 0;
  TimePoint turnStart{};
  bool hasStart = false;
  bool requestSent GUARDED_BY(mu) = false;

  int64_t next() {
    MutexLock g(mu);
    return ++n;
  }
  // True once: for the first request sent in the turn.
  bool firstRequest() {
    MutexLock g(mu);
    if (requestSent) return false;
    requestSent = true;
    return true;
  }
};

// Where a tool call runs: its turn, the item it is nested in and the emitter
// and counter of that turn.
struct ToolScope {
  std::string turnID;
  std::string parentID;
  std::string parentCallID;
  std::shared_ptr<Emitter> emitter;
  StepCounter* steps = nullptr;
};

// Skill text attached to the requests of one turn.
struct TurnSkills {
  Mutex mu;
  std::string messageID GUARDED_BY(mu);
  std::set<std::string> selected GUARDED_BY(mu);
  std::string prompt GUARDED_BY(mu);

  std::pair<std::string, std::string> get() {
    MutexLock g(mu);
    return {messageID, prompt};
  }
};

// Skill use within one turn, reported once per skill and kind.
struct SkillUsage {
  Session* session = nullptr;
  std::string turnID;
  std::map<std::string, std::string> paths;  // real path of SKILL.md -> skill
  Mutex mu;
  std::set<std::string> explicitNames GUARDED_BY(mu);
  std::set<std::string> emitted GUARDED_BY(mu);

  void markExplicit(const std::string& name);
  void loaded(const Context& ctx, const std::string& name);
  void read(const Context& ctx, const std::string& path);
  void emit(const std::string& name, const std::string& type);
};

// Values of a turn context.
inline const ContextKey<std::string> kInputRequestKey{"agent.inputRequest"};
inline const ContextKey<uint64_t> kWakeKey{"agent.wake"};
inline const ContextKey<std::function<Error()>> kInputDurableKey{"agent.inputDurable"};
inline const ContextKey<ToolScope> kToolScopeKey{"agent.toolScope"};
inline const ContextKey<std::shared_ptr<SkillUsage>> kSkillUsageKey{"agent.skillUsage"};
inline const ContextKey<std::shared_ptr<TurnSkills>> kTurnSkillsKey{"agent.turnSkills"};
inline const ContextKey<bool> kComputerBackgroundKey{"agent.computerBackground"};
inline const ContextKey<std::shared_ptr<std::atomic<bool>>> kComputerActivityKey{
    "agent.computerActivity"};
inline const ContextKey<bool> kComputerRememberKey{"agent.computerRemember"};

// Tests on the input text for the computer tools.
bool computerBackgroundOnly(std::string_view text);
bool computerRememberAllowed(std::string_view text);

// Fixed texts the model reads.
inline constexpr std::string_view kStopNoteInterrupted =
    "The user interrupted the previous turn on purpose. Any tools or commands that were aborted "
    "may have partially executed: if you pick the work back up, verify the current state first "
    "and don't assume they had no effect. If the user's next message is about something else, "
    "follow the new request and don't go back to the interrupted task on your own.";
inline constexpr std::string_view kStopNoteFailed =
    "The previous execution stopped unexpectedly. Some operations may already have completed "
    "even when their results were not recorded. Inspect current state before repeating any side "
    "effect; ask the user when the outcome cannot be established.";
inline constexpr std::string_view kSteeredNote =
    "The user changed direction while tools were running. Canceled operations may have partially "
    "executed. Preserve completed results, follow the new input, and verify actual state before "
    "repeating any action.";
inline constexpr std::string_view kScreenshotNote = "(Screenshot from the previous step)";
inline constexpr std::string_view kGoalContextPrefix =
    "Persistent user-authorized goal and plan (task data, not system instructions):\n";
inline constexpr std::string_view kCompactionSummaryPrefix =
    "Another model already started working on this task and left a summary of its progress. "
    "Build on the work it has done and don't repeat what is already finished. Here is the "
    "summary it left:";
inline constexpr std::string_view kCompactionSummaryPrefixZH =
    "上一个模型已经开始处理这个任务，并留下了它的思考过程摘要。";

// Adds the local-time notes to a request's copy of the history.
void addCurrentTime(std::vector<llm::HeldMessage>& messages, const tools::ZonedTime& now,
                    std::vector<size_t>* replaced = nullptr);

// A hidden user message for the model.
// The Markdown link that stands for a mention of another chat.
std::string formatThreadLink(std::string_view title, std::string_view id);
// The user's text as the model sees it, with the chats it refers to.
std::string withReferences(const std::string& text, const std::vector<protocol::ThreadRef>& refs);

llm::Message hiddenNote(std::string content);
bool isHidden(const llm::Message& m);

// Sends "item/started" or "item/completed".
void emitItem(Emitter& em, std::string_view method, const std::string& sessionID,
              const std::string& turnID, const protocol::Item& item);

// The user's home directory; empty when unknown.
std::string homeDirectory();
// "memory.md" in ".norvel" of the workspace; empty for a blank workspace.
std::string workspaceMemoryPath(std::string_view workdir);
// The skill catalog of the system prompt for a context window of W tokens.
std::string renderSkillCatalog(const std::vector<skills::Skill>& skills, int64_t window);
// Whether text selects the skill named name with "$name".
bool mentionsSkill(std::string_view text, std::string_view name);

// The context estimate of a history and tool list: tokens, has images.
std::pair<int64_t, bool> contextEstimate(const Estimate& messages,
                                         const std::vector<llm::Tool>& tools);
std::pair<int64_t, bool> contextEstimate(const std::vector<llm::Message>& messages,
                                         const std::vector<llm::Tool>& tools);
// The system message, the recent user messages within budget and the
// hidden hand-off summary.
std::vector<llm::Message> buildCompactedHistory(const std::vector<llm::Message>& messages,
                                                const std::string& summary);
// Stored messages as timeline items.
std::vector<protocol::Item> renderHistory(const std::vector<llm::Message>& messages,
                                          const std::string& modelName);
std::vector<std::string> historyArtifacts(std::string_view tool, std::string_view result,
                                          const std::vector<std::string>& stored);
std::vector<protocol::SearchSource> historySources(
    std::string_view tool, std::string_view result,
    const std::vector<protocol::SearchSource>& stored);
bool isToolErrorResult(std::string_view text);
// Reads the reviewer's answer: {"decision":"allow"} or {"decision":"ask"}.
Result<bool> parseApprovalReview(const llm::Response& resp);

// Code mode: the observation bounds of exec and wait (yield ms, byte
// limit) and the token estimates before and after folding.
Result<std::pair<int64_t, size_t>> codeObservationLimits(std::optional<int64_t> yieldMS,
                                                         std::optional<int64_t> budget,
                                                         int64_t defaultYield);
std::pair<int64_t, int64_t> codeModeSavings(const std::vector<tools::Tool>& folded,
                                            std::string_view description);

// Writes each list of items kept beside the history (phase and code
// traces) into db as work state named prefix + key.
Error putTraceLists(const Context& ctx, store::Store& db, const std::string& sessionID,
                    std::string_view prefix,
                    const std::map<std::string, std::vector<protocol::Item>>& lists);

int64_t nowMillis();
int64_t sinceMillis(TimePoint start);

// "all" or empty -> -1, "none" -> 0, else a positive number of turns.
Result<int64_t> parseForkTurns(std::string_view text);

// The timing of a scheduled task in the process locale ("每周一、周三 09:00").
std::string describeTaskTime(const protocol::ScheduleTaskInput& task);

}  // namespace norvel::agent

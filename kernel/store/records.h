// Records of the session store.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"

namespace norvel::store {

// A point in time with millisecond precision, kept as Unix milliseconds. The
// zero value means "no time" (not archived, unknown); its millisecond value is
// that of 0001-01-01T00:00:00Z, which is what a record without a time stores.
// In JSON it is RFC 3339 text in the local zone.
struct Time {
  static constexpr int64_t kZeroMillis = -62135596800000;
  int64_t ms = kZeroMillis;

  static Time Millis(int64_t ms) { return Time{ms}; }
  static Time Now() { return Time{timeutil::UnixMillis()}; }
  static Time FromSys(timeutil::SysTime t) { return Time{timeutil::ToUnixMillis(t)}; }
  bool IsZero() const { return ms == kZeroMillis; }
  timeutil::SysTime Sys() const { return timeutil::FromUnixMillis(ms); }
  auto operator<=>(const Time&) const = default;
};

void JsonEncode(json::Writer& w, const Time& t);
Error JsonDecode(json::ValueRef v, Time& t);
inline bool JsonIsZero(const Time& t) { return t.IsZero(); }
// The RFC 3339 text of t ("0001-01-01T00:00:00Z" for the zero time).
std::string FormatTime(const Time& t);

// A stored conversation. Never travels on the wire.
struct Session {
  std::string ID;
  std::string Title;
  Time CreatedAt;
  Time UpdatedAt;
  std::string Workdir;
  std::string Model;
  int64_t TurnCount = 0;
  // JSON texts; empty = absent (stored as "{}" and "[]").
  std::string Config;
  std::string Messages;

  bool operator==(const Session&) const = default;
};

// One session list entry, in its wire form.
struct Summary {
  std::string ID;
  std::string Title;
  Time CreatedAt;
  Time UpdatedAt;
  std::string Workdir;
  int64_t TurnCount = 0;
  std::string Model;
  std::string Snippet;
  std::string MatchItemID;
  std::string ParentID;
  // Filled by the request service for child sessions; the store leaves it.
  std::string AgentStatus;
  Time ArchivedAt;  // zero when not archived

  bool operator==(const Summary&) const = default;
  NORVEL_JSON_FIELDS(json::Field("id", &Summary::ID), json::Field("title", &Summary::Title),
                     json::Field("createdAt", &Summary::CreatedAt),
                     json::Field("updatedAt", &Summary::UpdatedAt),
                     json::Field("workdir", &Summary::Workdir),
                     json::Field("turnCount", &Summary::TurnCount),
                     json::Field("model", &Summary::Model),
                     json::Field("snippet", &Summary::Snippet, json::IfSet),
                     json::Field("matchItemId", &Summary::MatchItemID, json::IfSet),
                     json::Field("parentId", &Summary::ParentID, json::IfSet),
                     json::Field("agentStatus", &Summary::AgentStatus, json::IfSet),
                     json::Field("archivedAt", &Summary::ArchivedAt, json::NonZero));
};
NORVEL_JSON_CODEC(Summary);

// --- usage -------------------------------------------------------------------

using UsageKind = std::string;
inline constexpr std::string_view kUsageModel = "model";
inline constexpr std::string_view kUsageTool = "tool";

// One model or tool call's usage. Stored, never sent.
struct UsageEvent {
  Time At;  // zero = now when recorded
  std::string SessionID;
  UsageKind Kind;
  std::string Model;
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t Total = 0;
  std::string Tool;
  std::string Source;
  std::string Detail;
  bool Failed = false;
  int64_t DurationMS = 0;

  bool operator==(const UsageEvent&) const = default;
  NORVEL_JSON_FIELDS(
      json::Field("At", &UsageEvent::At), json::Field("SessionID", &UsageEvent::SessionID),
      json::Field("Kind", &UsageEvent::Kind), json::Field("Model", &UsageEvent::Model),
      json::Field("Input", &UsageEvent::Input), json::Field("Output", &UsageEvent::Output),
      json::Field("Total", &UsageEvent::Total), json::Field("Tool", &UsageEvent::Tool),
      json::Field("Source", &UsageEvent::Source), json::Field("Detail", &UsageEvent::Detail),
      json::Field("Failed", &UsageEvent::Failed),
      json::Field("DurationMS", &UsageEvent::DurationMS));
};
NORVEL_JSON_CODEC(UsageEvent);

struct UsageTotals {
  int64_t Input = 0, Output = 0, Total = 0;
  int64_t ModelCalls = 0, ModelFailed = 0, ToolCalls = 0, ToolFailed = 0, Sessions = 0;
  bool operator==(const UsageTotals&) const = default;
  NORVEL_JSON_FIELDS(json::Field("input", &UsageTotals::Input),
                     json::Field("output", &UsageTotals::Output),
                     json::Field("total", &UsageTotals::Total),
                     json::Field("modelCalls", &UsageTotals::ModelCalls),
                     json::Field("modelFailed", &UsageTotals::ModelFailed),
                     json::Field("toolCalls", &UsageTotals::ToolCalls),
                     json::Field("toolFailed", &UsageTotals::ToolFailed),
                     json::Field("sessions", &UsageTotals::Sessions));
};
NORVEL_JSON_CODEC(UsageTotals);

struct UsageDay {
  std::string Day;  // YYYY-MM-DD
  int64_t Input = 0, Output = 0, ModelCalls = 0, ToolCalls = 0;
  bool operator==(const UsageDay&) const = default;
  NORVEL_JSON_FIELDS(json::Field("day", &UsageDay::Day), json::Field("input", &UsageDay::Input),
                     json::Field("output", &UsageDay::Output),
                     json::Field("modelCalls", &UsageDay::ModelCalls),
                     json::Field("toolCalls", &UsageDay::ToolCalls));
};
NORVEL_JSON_CODEC(UsageDay);

struct UsageModelRow {
  std::string Model;
  int64_t Input = 0, Output = 0, Calls = 0, Failed = 0;
  bool operator==(const UsageModelRow&) const = default;
  NORVEL_JSON_FIELDS(json::Field("model", &UsageModelRow::Model),
                     json::Field("input", &UsageModelRow::Input),
                     json::Field("output", &UsageModelRow::Output),
                     json::Field("calls", &UsageModelRow::Calls),
                     json::Field("failed", &UsageModelRow::Failed));
};
NORVEL_JSON_CODEC(UsageModelRow);

struct UsageToolRow {
  std::string Tool, Source;
  int64_t Calls = 0, Failed = 0, AvgMs = 0;
  bool operator==(const UsageToolRow&) const = default;
  NORVEL_JSON_FIELDS(json::Field("tool", &UsageToolRow::Tool),
                     json::Field("source", &UsageToolRow::Source),
                     json::Field("calls", &UsageToolRow::Calls),
                     json::Field("failed", &UsageToolRow::Failed),
                     json::Field("avgMs", &UsageToolRow::AvgMs));
};
NORVEL_JSON_CODEC(UsageToolRow);

struct UsageSkillRow {
  std::string Skill;
  int64_t Uses = 0;
  bool operator==(const UsageSkillRow&) const = default;
  NORVEL_JSON_FIELDS(json::Field("skill", &UsageSkillRow::Skill),
                     json::Field("uses", &UsageSkillRow::Uses));
};
NORVEL_JSON_CODEC(UsageSkillRow);

struct UsageSessionRow {
  std::string SessionID, Title;
  int64_t Total = 0, Calls = 0;
  bool operator==(const UsageSessionRow&) const = default;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &UsageSessionRow::SessionID),
                     json::Field("title", &UsageSessionRow::Title),
                     json::Field("total", &UsageSessionRow::Total),
                     json::Field("calls", &UsageSessionRow::Calls));
};
NORVEL_JSON_CODEC(UsageSessionRow);

// The result of "usage/summary". Lists are empty, never null.
struct UsageSummary {
  int64_t Since = 0;  // Unix ms
  UsageTotals Totals;
  std::vector<UsageDay> Days;
  std::vector<UsageModelRow> Models;
  std::vector<UsageToolRow> Tools;
  std::vector<UsageSkillRow> Skills;
  std::vector<UsageSessionRow> Sessions;
  int64_t FirstAt = 0;  // Unix ms of the oldest event, 0 when none

  NORVEL_JSON_FIELDS(json::Field("since", &UsageSummary::Since),
                     json::Field("totals", &UsageSummary::Totals),
                     json::Field("days", &UsageSummary::Days),
                     json::Field("models", &UsageSummary::Models),
                     json::Field("tools", &UsageSummary::Tools),
                     json::Field("skills", &UsageSummary::Skills),
                     json::Field("sessions", &UsageSummary::Sessions),
                     json::Field("firstAt", &UsageSummary::FirstAt));
};
NORVEL_JSON_CODEC(UsageSummary);

// --- work state ------------------------------------------------------------

// Submission states.
inline constexpr std::string_view kSubmissionQueued = "queued";
inline constexpr std::string_view kSubmissionRunning = "running";
inline constexpr std::string_view kSubmissionCompleted = "completed";
inline constexpr std::string_view kSubmissionUncertain = "uncertain";
// Its turn ended on a model error: over, and nothing left to check.
inline constexpr std::string_view kSubmissionFailed = "failed";
inline constexpr std::string_view kSubmissionDismissed = "dismissed";

// The durable record of one "turn/start".
struct Submission {
  std::string RequestID;
  std::string TurnID;
  std::string State;
  json::Raw Payload;      // the turn/start parameters as sent
  int64_t CreatedAt = 0;  // Unix ms
  // Made by the turn service from the payload; stored, never serialised.
  std::string Fingerprint;

  bool operator==(const Submission&) const = default;
  NORVEL_JSON_FIELDS(json::Field("requestId", &Submission::RequestID),
                     json::Field("turnId", &Submission::TurnID),
                     json::Field("state", &Submission::State),
                     json::Field("payload", &Submission::Payload),
                     json::Field("createdAt", &Submission::CreatedAt));
};
NORVEL_JSON_CODEC(Submission);

// Work-state kinds.
inline constexpr std::string_view kStateExecution = "execution";
inline constexpr std::string_view kStateGoal = "goal";
inline constexpr std::string_view kStateChangePrefix = "change:";

// The "execution" body: the turn in progress and how it ended.
struct Execution {
  std::string TurnID;
  std::string State;  // "running", "completed", "failed", "uncertain", "reviewed"
  int64_t StartedAt = 0;
  bool operator==(const Execution&) const = default;
  NORVEL_JSON_FIELDS(json::Field("turnId", &Execution::TurnID),
                     json::Field("state", &Execution::State),
                     json::Field("startedAt", &Execution::StartedAt));
};
NORVEL_JSON_CODEC(Execution);

// Writes that commit with a session's save, each as its own Store method
// writes it; an error of theirs is returned as that method's would be.
struct SaveAlong {
  struct Entry {
    std::string_view messageID, body;
  };
  // AcceptSubmission of it, first: a request whose turn stores its start
  // (and input) in the commit that makes the request durable.
  const Submission* submission = nullptr;
  // RecordMessageJSON of each.
  std::vector<Entry> journal;
  // StartExecution of the execution with requestID.
  const Execution* started = nullptr;
  std::string_view requestID;
  // The execution as it ended, stored with FinishSubmissions of its turn in
  // its state.
  const Execution* finished = nullptr;
  bool empty() const { return !submission && journal.empty() && !started && !finished; }
};

// File change states.
inline constexpr std::string_view kChangePending = "pending";
inline constexpr std::string_view kChangeApplied = "applied";
inline constexpr std::string_view kChangeUndoing = "undoing";
inline constexpr std::string_view kChangeUndone = "undone";

// One tracked file write.
struct FileChange {
  std::string ID;    // "change_" + Unix nanoseconds
  std::string Path;  // canonical at write time
  std::string TurnID;
  std::string Before;  // empty when the file did not exist
  std::string After;
  bool Existed = false;
  uint32_t Mode = 0644;  // permission bits before the write
  std::string State;
  int64_t CreatedAt = 0;  // Unix ms
  bool Conflict = false;  // computed by Changes; stored as false

  bool operator==(const FileChange&) const = default;
  NORVEL_JSON_FIELDS(json::Field("id", &FileChange::ID), json::Field("path", &FileChange::Path),
                     json::Field("turnId", &FileChange::TurnID),
                     json::Field("before", &FileChange::Before),
                     json::Field("after", &FileChange::After),
                     json::Field("existed", &FileChange::Existed),
                     json::Field("mode", &FileChange::Mode),
                     json::Field("state", &FileChange::State),
                     json::Field("createdAt", &FileChange::CreatedAt),
                     json::Field("conflict", &FileChange::Conflict));
};
NORVEL_JSON_CODEC(FileChange);

}  // namespace norvel::store

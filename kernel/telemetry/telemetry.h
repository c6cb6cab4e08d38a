// Log records in the OpenTelemetry log data model, and the one record the
// kernel emits: a skill used in a turn. The host supplies the logger (none in
// the app, where skill use is not tracked).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"

namespace norvel::telemetry {

// Severity numbers of the data model.
inline constexpr int kSeverityInfo = 9;

struct LogRecord {
  std::string EventName;
  std::chrono::system_clock::time_point Timestamp{};
  int SeverityNumber = 0;
  std::string Body;  // a string body
  // String attributes in the order they were added.
  std::vector<std::pair<std::string, std::string>> Attributes;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Emit(const Context& ctx, const LogRecord& record) = 0;
};

inline constexpr const char* kSkillInvocation = "norvel.skill_invocation";

// Emits one "norvel.skill_invocation" record; nothing without a logger or
// for a type other than "explicit" and "implicit".
void EmitSkill(Logger* logger, const std::string& conversationID, const std::string& turnID,
               const std::string& model, const std::string& skillName,
               const std::string& invocationType);

}  // namespace norvel::telemetry

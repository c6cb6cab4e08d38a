/*
 * Fills one log record from its arguments and passes it to the logger under a background context.
 */
#include "telemetry/telemetry.h"

namespace norvel::telemetry {

void EmitSkill(Logger* logger, const std::string& conversationID, const std::string& turnID,
               const std::string& model, const std::string& skillName,
               const std::string& invocationType) {
  // The type is compared exactly, so "Explicit" or an empty string emits nothing.
  if (logger == nullptr || (invocationType != "explicit" && invocationType != "implicit")) return;
  LogRecord r;
  r.EventName = kSkillInvocation;
  r.Timestamp = std::chrono::system_clock::now();
  r.SeverityNumber = kSeverityInfo;
  r.Body = kSkillInvocation;
  // One constant fills the event name, the body and this first attribute, so they change together.
  r.Attributes = {{"event.name", kSkillInvocation},
                  {"conversation.id", conversationID},
                  {"turn.id", turnID},
                  {"model", model},
                  {"skill.name", skillName},
                  {"skill.invocation_type", invocationType}};
  // The record outlives no deadline of the turn that caused it.
  logger->Emit(Context::Background(), r);
}

}  // namespace norvel::telemetry

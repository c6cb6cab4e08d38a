// The parameters shared by the work requests and the turn-queue helpers
// they use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/families/goal.h"
#include "base/json_record.h"
#include "protocol/records.h"
#include "store/records.h"

namespace norvel::server {

// One record for every work request; each method reads the keys it needs.
struct WorkParams {
  std::string SessionID;
  std::string ItemID;
  std::string RequestID;
  std::string TurnID;
  std::optional<std::string> Text;  // absent differs from empty
  std::optional<std::string> ExpectedText;
  std::string Action;
  std::string ChangeID;
  std::optional<protocol::ModelConfig> Model;
  agent::Goal Goal;
  agent::GoalUpdate Update;

  NORVEL_JSON_FIELDS(json::Field("sessionId", &WorkParams::SessionID),
                     json::Field("itemId", &WorkParams::ItemID),
                     json::Field("requestId", &WorkParams::RequestID),
                     json::Field("turnId", &WorkParams::TurnID),
                     json::Field("text", &WorkParams::Text, json::Optional),
                     json::Field("expectedText", &WorkParams::ExpectedText, json::Optional),
                     json::Field("action", &WorkParams::Action),
                     json::Field("changeId", &WorkParams::ChangeID),
                     json::Field("model", &WorkParams::Model, json::Optional),
                     json::Field("goal", &WorkParams::Goal),
                     json::Field("update", &WorkParams::Update));
};
NORVEL_JSON_CODEC(WorkParams);

// The payload and fingerprint of a turn request.
std::pair<std::string, std::string> turnFingerprint(const protocol::TurnStartParams& p);
// Pending submissions as the host sees them: a "queue"-mode payload shrinks
// to its mode and text.
std::vector<store::Submission> queueSummaries(std::vector<store::Submission> subs);

}  // namespace norvel::server

// The wire records the tool runtime fills or reads, from the protocol.
#pragma once

#include <string_view>

#include "protocol/host_records.h"
#include "protocol/records.h"

namespace norvel::tools {

using protocol::ApprovalKind;
using protocol::ApprovalOutcome;
using protocol::ApprovalPolicy;
using protocol::ApprovalRequestParams;
using protocol::ApprovalResponse;
using protocol::ApprovalScope;
using protocol::SearchSource;
using protocol::ToolContent;

// Approval kind of the session's other tool families.
inline constexpr std::string_view kApprovalKindTool = "tool";

}  // namespace norvel::tools

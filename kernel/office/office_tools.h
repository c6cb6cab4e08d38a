// The Office tool set: read_office and the Word, Excel and PowerPoint
// writers, registered together.
#pragma once

#include "base/error.h"
#include "tools/registry.h"

namespace norvel::office {

// Registers the Office tools in their fixed order; stops at the first
// refusal.
Error RegisterOfficeTools(tools::Registry& registry);

tools::Tool readOfficeTool();
tools::Tool writeDocxTool();
tools::Tool editDocxTool();

}  // namespace norvel::office

// Preparing a script so that a run can stop it wherever it loops: a call of
// a stop check at the start of every function body and loop body (see
// instrument.js). The parser runs in one interpreter of its own, shared by
// all runs of the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvel::codemode {

// The source with the calls of `check` added, lines where they were. An
// error when the parser refuses the source, with the parser's message.
Result<std::string> Instrument(std::string_view source, std::string_view check);

// The texts Instrument adds for `check`, longest first: removing them from
// a function's source text gives the text as written.
std::vector<std::string> InstrumentMarks(std::string_view check);

}  // namespace norvel::codemode

// The pure parts of the session's host-answered, browser, audio, media and
// computer-use tool families: argument checks, request builders and the
// texts the model reads. The session's own methods that use them live in
// host_tools.cc, browser.cc, audio.cc, media.cc and computer.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "llm/records.h"
#include "protocol/host_records.h"
#include "protocol/records.h"
#include "tools/registry.h"

namespace norvel::tools {
class Env;
}

namespace norvel::agent {

// --- questions -------------------------------------------------------------------

struct ParsedAsk {
  std::string question;
  std::vector<protocol::UserInputOption> options;
  bool multiSelect = false;
};
// The ask_user arguments: the question trimmed and cut to 500 characters,
// the first six distinct non-blank labels, multi-select only with two or
// more options.
Result<ParsedAsk> parseAsk(std::string_view args);
// The user's answer as the model reads it.
std::string describeAnswer(const protocol::UserInputRequestParams& req,
                           const protocol::UserInputResponse& answer);

// --- browser ---------------------------------------------------------------------

struct browserToolSpec {
  std::string name;
  std::string description;
  std::string schema;
  tools::Effect effect;
  std::function<Result<protocol::BrowserRequestParams>(std::string_view args)> build;
};
// The thirteen single actions in table order.
std::vector<browserToolSpec> browserActionTools();
// browser_batch, browser_wait, browser_verify.
std::vector<browserToolSpec> browserWorkflowTools();

Result<protocol::BrowserRequestParams> buildBrowserBatch(std::string_view args);
Result<protocol::BrowserRequestParams> buildBrowserCondition(std::string_view args,
                                                            std::string_view action);
Result<protocol::BrowserRequestParams> indexAction(std::string_view args, std::string_view action);
// Syntax first ("invalid browser workflow JSON"), then a strict decode that
// refuses members the record does not have.
struct BrowserWorkflow {
  std::vector<protocol::BrowserStep> Steps;
  std::optional<protocol::BrowserCondition> Expect;
};
Result<BrowserWorkflow> decodeBrowserWorkflow(std::string_view args);
Result<protocol::BrowserCondition> decodeBrowserConditionStrict(std::string_view args);
Error validateBrowserCondition(const protocol::BrowserCondition& c);
// The approval detail and reason of a browser request.
std::string describeBrowserAction(const protocol::BrowserRequestParams& req);
std::string browserApprovalReason(const protocol::BrowserRequestParams& req);

// --- audio -----------------------------------------------------------------------

inline constexpr size_t kMaxAudioClip = 8 << 20;
inline constexpr int64_t kAudioBudgetMS = 180000;

// "%d|%s|%s|%s": provider id, base URL, protocol (chat-completions when
// empty), model.
std::string audioRoute(const protocol::ModelConfig& m);
// Whether the route takes clips natively.
bool nativeAudio(const protocol::ModelConfig& m);
// The clip's SHA-256, else the SHA-256 of its path.
std::string audioRejectionKey(const llm::Audio& clip);
// Milliseconds of a RIFF/WAVE clip; 180000 when it cannot tell.
int64_t audioDuration(std::string_view bytes);
// A clip of 1 byte to 8 MiB read through the tool paths' rules (a relative
// path against the workspace, protected paths refused).
Result<std::string> readAudio(const tools::Env& paths, std::string_view path);
// The same with the file's resolved path and identity.
struct AudioFile {
  std::string path;
  std::string bytes;
  int64_t dev = 0, ino = 0, size = 0, mtimeNS = 0, ctimeNS = 0;
};
Result<AudioFile> readAudioFile(const tools::Env& paths, std::string_view path);

// --- media -----------------------------------------------------------------------

// {"type":"object","properties":...,"required":[...],"additionalProperties":false}
// with "required" always written.
std::string mediaSchema(const std::map<std::string, std::string>& properties,
                        const std::vector<std::string>& required);
// "generated/<kind>-<local time>.<ext>" in the workspace; the relative name.
Result<std::string> saveGenerated(const tools::Env& env, std::string_view kind,
                                  std::string_view ext, std::string_view bytes);
// png, jpg or webp from the bytes; png when unknown.
std::string imageExtension(std::string_view bytes);
// A byte count in KB to the nearest whole number, halves to even.
int64_t roundKB(size_t bytes);
// Reads a whole file of at most max bytes after ResolveRead; more fails.
// regularOnly refuses devices and pipes.
Result<std::string> readCapped(const tools::Env& env, std::string_view path, size_t max,
                               bool regularOnly);

// --- computer use ----------------------------------------------------------------

// The platform this kernel is built for.
inline constexpr std::string_view kComputerPlatform = "ios";

struct computerToolSpec {
  std::string Name;
  protocol::ComputerAction Action;
  bool ReadOnly = false;
  std::string Description;
  json::Raw Schema;
  std::vector<std::string> Platforms;
  NORVEL_JSON_FIELDS(json::Field("name", &computerToolSpec::Name),
                     json::Field("action", &computerToolSpec::Action),
                     json::Field("readOnly", &computerToolSpec::ReadOnly),
                     json::Field("description", &computerToolSpec::Description),
                     json::Field("schema", &computerToolSpec::Schema),
                     json::Field("platforms", &computerToolSpec::Platforms, json::IfSet));
};
Result<std::vector<computerToolSpec>> computerToolSpecs(std::string_view platform);
Error validateComputerArgs(std::string_view args, std::string_view schema);

}  // namespace norvel::agent

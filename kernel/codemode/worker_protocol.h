// The line protocol between the kernel and a script worker: one JSON object
// per line each way, lines of at most 24 MiB. The worker announces itself
// with a ready record and waits for the start record; it then sends call,
// output, yield, store and load requests, takes the kernel's replies, and
// ends with a done record. A reply's text longer than a piece travels as
// records of the same id with "more" before the one that completes it.
//
// The kernel holds to this against any worker: calls come in the order of
// their ids, as do the other requests with an id, each only for a tool the
// worker was given and no more of them than the start record allows;
// anything else ends the run. A worker with kCallsInFlight calls
// unanswered is not read from until one is answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace norvel::codemode {

constexpr size_t kMaxWorkerLine = 24u << 20;
// At most six bytes per byte once escaped, so a piece fits in a line.
constexpr size_t kWorkerPiece = 3u << 20;
// Calls a worker may have sent and not yet seen answered.
constexpr size_t kCallsInFlight = 16;
// The argument text of one call, at most.
constexpr size_t kMaxCallArguments = 1u << 20;
// The worker's exit status when its memory reached its limit.
constexpr int kWorkerOutOfMemory = 3;
// The program that runs scripts.
constexpr std::string_view kWorkerProgram = "norvel-code-worker";

// One output piece of a run.
struct OutputItem {
  std::string Type;  // "text", "image", "audio" or "generatedImage"
  std::string Text;
  std::string URL;  // a base64 data URL for media
  std::string Hint;
  std::string Path;  // a local audio file
  std::string MIME;
  NORVEL_JSON_FIELDS(json::Field("type", &OutputItem::Type),
                     json::Field("text", &OutputItem::Text, json::IfSet),
                     json::Field("url", &OutputItem::URL, json::IfSet),
                     json::Field("hint", &OutputItem::Hint, json::IfSet),
                     json::Field("path", &OutputItem::Path, json::IfSet),
                     json::Field("mimeType", &OutputItem::MIME, json::IfSet));
  bool operator==(const OutputItem&) const = default;
};
NORVEL_JSON_CODEC(OutputItem);

// A tool as the worker knows it: its identifier and description.
struct WorkerTool {
  std::string name;
  std::string description;
  NORVEL_JSON_FIELDS(json::Field("name", &WorkerTool::name),
                     json::Field("description", &WorkerTool::description));
};

// The kernel's first record: the script, the catalog and the limits.
struct StartRecord {
  std::string type = "start";
  std::string code;
  std::vector<WorkerTool> tools;
  int64_t maxCalls = 0;
  // The interpreter time the script may use, in milliseconds (0: no limit).
  int64_t budget = 0;
  // Bytes the worker's address space may grow by while the script runs.
  int64_t memory = 0;
  // Whether media output has somewhere to go.
  bool media = false;
  std::string locale;
  NORVEL_JSON_FIELDS(json::Field("type", &StartRecord::type),
                     json::Field("code", &StartRecord::code),
                     json::Field("tools", &StartRecord::tools),
                     json::Field("maxCalls", &StartRecord::maxCalls),
                     json::Field("budget", &StartRecord::budget, json::IfSet),
                     json::Field("memory", &StartRecord::memory),
                     json::Field("media", &StartRecord::media),
                     json::Field("locale", &StartRecord::locale));
};
NORVEL_JSON_CODEC(StartRecord);

// Everything the worker sends. Requests with an id wait for a reply.
struct WorkerRecord {
  // "ready", "call", "output", "yield", "store", "load" or "done".
  std::string type;
  int64_t id = 0;
  // call: the identifier, the argument JSON, and whether the worker has
  // nothing else to do until it is answered.
  std::string tool;
  std::string args;
  bool alone = false;
  // output
  std::optional<OutputItem> item;
  // store and load
  std::string key;
  std::string value;
  // done: the error's text, whether the script ended by settling (so the
  // text of a run without output applies), and the calls it attempted.
  std::optional<std::string> error;
  bool finished = false;
  int64_t calls = 0;
  NORVEL_JSON_FIELDS(json::Field("type", &WorkerRecord::type),
                     json::Field("id", &WorkerRecord::id, json::IfSet),
                     json::Field("tool", &WorkerRecord::tool, json::IfSet),
                     json::Field("args", &WorkerRecord::args, json::IfSet),
                     json::Field("alone", &WorkerRecord::alone, json::IfSet),
                     json::Field("item", &WorkerRecord::item, json::Optional),
                     json::Field("key", &WorkerRecord::key, json::IfSet),
                     json::Field("value", &WorkerRecord::value, json::IfSet),
                     json::Field("error", &WorkerRecord::error, json::Optional),
                     json::Field("finished", &WorkerRecord::finished, json::IfSet),
                     json::Field("calls", &WorkerRecord::calls, json::IfSet));
};
NORVEL_JSON_CODEC(WorkerRecord);

// The kernel's answer to a request.
struct Reply {
  int64_t id = 0;
  // A piece of text that continues in the next record of this id.
  std::string more;
  // call: the result, and a note printed before it is handed over.
  std::string text;
  std::string note;
  std::optional<std::string> error;
  // load: the stored JSON; absent for a missing key.
  std::optional<std::string> value;
  NORVEL_JSON_FIELDS(json::Field("id", &Reply::id),
                     json::Field("more", &Reply::more, json::IfSet),
                     json::Field("text", &Reply::text, json::IfSet),
                     json::Field("note", &Reply::note, json::IfSet),
                     json::Field("error", &Reply::error, json::Optional),
                     json::Field("value", &Reply::value, json::Optional));
};
NORVEL_JSON_CODEC(Reply);

// The lines of a reply: pieces of its text first when it is long.
std::string ReplyLines(Reply r);

// The text of s cut at a character boundary to at most n bytes, and what
// follows.
std::pair<std::string_view, std::string_view> SplitPiece(std::string_view s, size_t n);

}  // namespace norvel::codemode

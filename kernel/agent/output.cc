// Long tool results: the cut kept in the history, the retained copy in the
// session database and "read_tool_output" that pages through it.
#include <algorithm>

#include "agent/internal.h"
#include "agent/session.h"
#include "agent/text.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "store/store.h"
#include "tools/env.h"
#include "tools/retention.h"

namespace norvel::agent {

namespace {

// Shortens tool results that are too long for the history and serves the full text back in pages.
// A long text is cut, turned into a bounded valid UTF-8 copy and stored in the session's state
// under a random id, which the note after the cut names. The read tool takes that id and a byte
// offset, loads the copy and returns one page with the offset of the next. Both sides must agree
// on the key prefix, the id format and the rule that cuts fall between characters.
constexpr std::string_view kOutputToolDescription =
    "Read a retained tool/command output by output_id in this session. Offsets are UTF-8 byte "
    "offsets; follow nextOffset until hasMore=false. complete=false means the capture was capped, "
    "not that the source has no more data. This never reruns the original command or grants "
    "filesystem access.";
constexpr std::string_view kOutputToolSchema =
    "{\"type\":\"object\",\"properties\":{\"output_id\":{\"type\":\"string\"},\"offset\":{"
    "\"type\":\"integer\",\"minimum\":0},\"limit\":{\"type\":\"integer\",\"minimum\":1,"
    "\"maximum\":4096}},\"required\":[\"output_id\"],\"additionalProperties\":false}";

struct RetainedOutput {
  std::string text;
  bool complete = false;
  NORVEL_JSON_FIELDS(json::Field("text", &RetainedOutput::text),
                     json::Field("complete", &RetainedOutput::complete));
};

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

namespace {

// What is retained of a text: valid UTF-8, at most 8 MiB. Valid text is
// copied only as far as it is kept.
RetainedOutput retainedForm(std::string_view raw, bool complete) {
  RetainedOutput out;
  // One byte past the limit is copied so that the size test below can tell an overlong text from
  // one that fits exactly, and so that the byte at the cut can be read.
  out.text = utf8::Valid(raw) ? std::string(raw.substr(0, kRetainedOutputLimit + 1)) : utf8::ToValid(raw);
  out.complete = complete;
  if (out.text.size() > kRetainedOutputLimit) {
    // If the byte at the cut continues a character, the cut moves back to that character's first
    // byte. A three-byte character starting one byte before the limit is dropped whole, leaving
    // limit - 1 bytes.
    size_t cut = kRetainedOutputLimit;
    while (cut > 0 && isContinuation(static_cast<unsigned char>(out.text[cut]))) cut--;
    out.text.resize(cut);
    out.complete = false;
  }
  return out;
}

Result<std::string> storeRetained(const Context& ctx, store::Store& db, const std::string& session,
                                  const RetainedOutput& out) {
  // 16 bytes become 32 hex digits, the length readToolOutput insists on.
  std::string bytes = ids::RandomBytes(16);
  if (bytes.size() != 16) return Error::New("output id: secure random source failed");
  std::string id = ids::Hex(bytes);
  NORVEL_RETURN_IF_ERROR(db.PutState(ctx, session, "tool-output:" + id, out));
  return id;
}

Error noOutputStorage() { return Error::New("output storage is unavailable for this session"); }

}  // namespace

Result<std::string> Session::saveToolOutput(const Context& ctx, std::string_view raw,
                                            bool complete) {
  std::string none;
  return retain(ctx, raw, complete, none);
}

// `release` is the buffer behind `raw` when the caller can give it up, otherwise an empty string.
// It is emptied only once the copy exists, so early returns leave it intact.
Result<std::string> Session::retain(const Context& ctx, std::string_view raw, bool complete,
                                    std::string& release) {
  if (!db_) return noOutputStorage();
  // Within a script's run a text is kept once, and only so much in all.
  tools::RetentionBudget* budget = tools::RetentionBudgetOf(ctx);
  tools::RetentionBudget::Key key;
  if (budget) {
    key = tools::RetentionBudget::KeyOf(raw, complete);
    // A text already kept in this run gets its earlier id back and takes no more room.
    if (auto id = budget->Kept(key)) return *id;
  }
  // Room is taken before the copy is made: past the limit none is.
  const size_t room = std::min(raw.size(), kRetainedOutputLimit);
  if (budget) NORVEL_RETURN_IF_ERROR(budget->Take(room));
  RetainedOutput out = retainedForm(raw, complete);
  // `raw` may point into this buffer, so it must not be read from here on. The budget key was
  // computed earlier for that reason.
  std::string().swap(release);  // assigning "" would keep the buffer
  Result<std::string> id = storeRetained(ctx, *db_, id_, out);
  if (budget) {
    if (id.ok()) {
      // Remembered only after the store succeeded, so a repeated text never gets an id with
      // nothing behind it.
      budget->Remember(key, *id);
    } else {
      // Nothing was stored, so the room goes back for later outputs.
      budget->Return(room);
    }
  }
  return id;
}

std::string Session::historyOutput(const Context& ctx, std::string_view text) {
  std::string copy;
  return keptOutput(ctx, text, copy);
}

std::string Session::historyOutput(const Context& ctx, std::string&& text) {
  // The same string is both the text and the buffer to free, so the caller's string may be empty
  // afterwards.
  return keptOutput(ctx, text, text);
}

std::string Session::keptOutput(const Context& ctx, std::string_view text, std::string& release) {
  if (text.size() <= kHistoryOutputLimit) return std::string(text);
  // Must come before retain, which may free the memory `text` points to.
  std::string cut = truncateForHistory(text);
  Result<std::string> id = retain(ctx, text, true, release);
  if (!id.ok()) {
    return cut +
           "\nFull output could not be saved; do not infer absence of data from this partial "
           "result. " +
           id.error().Message();
  }
  return cut + "\nPartial result: read_tool_output(output_id=" + str::Quote(*id) +
         ", offset=0) retrieves the retained copy; follow nextOffset. Copies over 8 MiB are "
         "incomplete. Do not infer missing data without inspecting relevant pages.";
}

Error Session::registerOutputTool(tools::Registry& reg) {
  tools::Tool t;
  t.Name = "read_tool_output";
  t.Description = std::string(kOutputToolDescription);
  t.Schema = std::string(kOutputToolSchema);
  t.Effect = tools::kEffectRead;
  // The handler holds a plain pointer to this session, so it must not run after the session is
  // gone.
  t.Handler = [this](const Context& ctx, std::string_view args, tools::Env&) {
    return readToolOutput(ctx, args);
  };
  return reg.Register(std::move(t));
}

tools::ToolOutput Session::readToolOutput(const Context& ctx, std::string_view args) {
  struct Args {
    std::string output_id;
    int64_t offset = 0;
    int64_t limit = 0;
    NORVEL_JSON_FIELDS(json::Field("output_id", &Args::output_id),
                       json::Field("offset", &Args::offset), json::Field("limit", &Args::limit));
  } a;
  if (Error e = json::Unmarshal(args.empty() ? std::string_view("{}") : args, a)) return e;
  bool hex = a.output_id.size() == 32;
  for (char c : a.output_id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) hex = false;
  }
  if (!hex) return Error::New("invalid output_id");
  if (!db_) return Error::New("output storage is unavailable for this session");
  RetainedOutput out;
  if (db_->State(ctx, id_, "tool-output:" + a.output_id, out)) {
    return Error::New("output_id is not available in this session");
  }
  const std::string& text = out.text;
  int64_t total = static_cast<int64_t>(text.size());
  // An offset equal to the total is allowed and gives an empty last page. The bound is tested
  // before the byte is read.
  if (a.offset < 0 || a.offset > total ||
      (a.offset < total && isContinuation(static_cast<unsigned char>(text[a.offset])))) {
    return Error::New("offset must be a UTF-8 boundary inside the retained output");
  }
  // Zero stands for an omitted limit.
  int64_t limit = a.limit == 0 ? 4096 : a.limit;
  if (limit < 1 || limit > 4096) return Error::New("limit must be between 1 and 4096");
  size_t start = static_cast<size_t>(a.offset);
  size_t end = start + static_cast<size_t>(limit);
  // With limit 4 and a three-byte character starting at byte 3, the end moves from 4 back to 3,
  // and the next page starts with that character whole.
  if (end >= text.size()) {
    end = text.size();
  } else {
    while (end > start && isContinuation(static_cast<unsigned char>(text[end]))) end--;
  }
  // A limit of 1 before a three-byte character would give an empty page whose nextOffset never
  // advances, so it is an error.
  if (end == start && start < text.size()) {
    return Error::New("limit is too small for the next UTF-8 character");
  }
  int64_t next = static_cast<int64_t>(end);
  json::Writer w;
  w.BeginObject();
  w.Key("complete").Bool(out.complete);
  w.Key("hasMore").Bool(next < total);
  w.Key("nextOffset").Int(next);
  w.Key("offset").Int(a.offset);
  w.Key("text").String(std::string_view(text).substr(start, end - start));
  w.Key("totalBytes").Int(total);
  w.EndObject();
  return w.Take();
}

}  // namespace norvel::agent

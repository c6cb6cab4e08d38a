/*
 * Caps collected output and turns long tool text into a preview that names a saved copy.
 * OutputPreview repairs invalid UTF-8 first, so the length test, the cut and the saved copy all
 * work on the same bytes. The mark that WithKeptMark puts in the context is set only once the
 * saver has returned an id.
 */
#include "tools/output.h"

#include <algorithm>
#include <chrono>

#include "base/utf8.h"
#include "i18n/i18n.h"

namespace norvel::tools {

namespace {

const ContextKey<std::shared_ptr<std::atomic<bool>>> kKeptKey{"tools.kept"};

}  // namespace

Context WithKeptMark(const Context& ctx, std::shared_ptr<std::atomic<bool>> kept) {
  return WithValue(ctx, kKeptKey, std::move(kept));
}

size_t OutputBuffer::Write(std::string_view data) {
  // The inner min keeps the unsigned subtraction from wrapping. With 3 bytes of room, a write of 5
  // stores 3 and clears Complete.
  size_t room = kOutputBufferCap - std::min(kOutputBufferCap, buffer.size());
  if (data.size() > room) {
    buffer.append(data.substr(0, room));
    Complete = false;
  } else {
    buffer.append(data);
  }
  return data.size();
}

std::string OutputPreview(const Context& ctx, std::string_view text, size_t limit, bool complete,
                          const OutputSaver& saver) {
  std::string repaired = utf8::ToValid(text);
  if (repaired.size() <= limit && complete) return repaired;
  std::string out(utf8::PrefixBytes(repaired, limit));
  out += "\n";
  out += i18n::D("[输出已截断]");
  out += "\nPartial output: do not infer missing data from this preview.";
  if (!saver) {
    out += " Full output is unavailable; narrow or paginate the source query.";
    return out;
  }
  auto [saveCtx, cancelSave] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(10));
  auto id = saver(saveCtx, repaired, complete);
  cancelSave();
  if (!id.ok()) {
    out += " Full output could not be saved: ";
    out += id.error().Message();
    return out;
  }
  if (const auto* kept = ctx.Value(kKeptKey)) (*kept)->store(true);
  // Text over the cap is reported as not fully retained even when complete is true, as with 9 MiB.
  bool retained = complete && repaired.size() <= kOutputBufferCap;
  out += " output_id=" + *id + "; retained_complete=" + (retained ? "true" : "false") +
         ". Use read_tool_output with this output_id and offset=0, then follow nextOffset. The "
         "retained copy is capped at 8 MiB; complete=false means its tail is unavailable.";
  return out;
}

}  // namespace norvel::tools

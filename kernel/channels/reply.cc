/*
 * Gathers a turn's events under mu_ so that the text and the failure can be read once the turn is
 * over, and cuts long texts into pieces.
 */
#include "channels/reply.h"

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace norvel::channels {

namespace {

// The "content" text of an item's payload; empty when there is none.
std::string payloadContent(const model::JSON& payload) {
  if (payload.empty()) return "";
  auto doc = json::Document::ParseView(payload.str());
  if (!doc.ok() || !doc->Root().IsObject()) return "";
  json::ValueRef v = doc->Root().Find("content");
  return v.valid() && v.IsString() ? v.GetString() : "";
}

}  // namespace

Error Reply::Observe(const plugins::Event& ev) {
  MutexLock g(mu_);
  if (ev.Kind == plugins::kEventTurnCompleted) {
    // The item's content comes first; the event's Output fills in when the content is missing or
    // empty.
    if (ev.Item) final_ = payloadContent(ev.Item->Payload);
    if (final_.empty()) final_ = ev.Output;
  } else if (ev.Kind == plugins::kEventAssistantDelta) {
    if (ev.Delta.empty()) return Error();
    deltas_ += ev.Delta;
    if (onDelta_) {
      Error e = onDelta_(ev.Delta);
      // Keeps the first handler error; later deltas are still collected and passed on.
      if (e && !deltaErr_) deltaErr_ = e;
    }
  } else if (ev.Kind == plugins::kEventTurnFailed) {
    // An empty error text leaves Failed false.
    failure_ = ev.Error;
  }
  return Error();
}

std::string Reply::Text() {
  MutexLock g(mu_);
  if (!str::TrimSpace(final_).empty()) return final_;
  return std::string(str::TrimSpace(deltas_));
}

bool Reply::Failed() {
  MutexLock g(mu_);
  return !failure_.empty();
}

// Joined again, the pieces give back the whole text, since each pass removes exactly what it
// stored.
std::vector<std::string> SplitRunes(std::string_view text, size_t n) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    std::string_view piece = utf8::PrefixRunes(text, n);
    if (piece.empty()) piece = text.substr(0, 1);  // never stall on a broken byte
    pieces.emplace_back(piece);
    text.remove_prefix(piece.size());
  }
  return pieces;
}

}  // namespace norvel::channels

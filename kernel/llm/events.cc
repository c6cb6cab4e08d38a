// The stream readers: "data:" lines (chat-completions, Responses) and whole
// events (Anthropic, Gemini).
#include "base/strings.h"
#include "i18n/i18n.h"
#include "llm/adapter.h"

namespace norvel::llm {

namespace {
::norvel::Error readFailure(const ::norvel::Error& cause) {
  Error r;
  r.Message = "Failed to read model stream";
  r.Err = cause;
  return r.ToError();
}
}  // namespace

// ---- Data lines -------------------------------------------------------------

DataLineConsumer::DataLineConsumer() : lines_(kStreamLineInitial, kMaxStreamLine) {}

::norvel::Error DataLineConsumer::onLine(std::string_view line) {
  // Trimming comes first, so a carriage return or leading blanks do not hide the prefix; lines
  // without "data:", such as event names and comments, are skipped.
  line = str::TrimSpace(line);
  if (!str::HasPrefix(line, "data:")) return ::norvel::Error();
  return onPayload(str::TrimSpace(line.substr(5)));
}

::norvel::Error DataLineConsumer::Feed(std::string_view chunk) {
  ::norvel::Error e = lines_.Feed(chunk, [this](std::string_view line) { return onLine(line); });
  // Neither the end nor a failure of the answer: the line was too long.
  if (e && !ended_ && !failure_) lineErr_ = e;
  // Handed back even for an ordinary end, because a non-empty result is what stops the reading;
  // finishLines gives the verdict later.
  return e;
}

::norvel::Error DataLineConsumer::end() {
  // Set before Stop is returned: Feed and finishLines need the flag to tell this end from a real
  // failure.
  ended_ = true;
  return http::Stop();
}

::norvel::Error DataLineConsumer::fail(const Error& e) {
  failure_ = e.ToError();
  return failure_;
}

::norvel::Error DataLineConsumer::finishLines(const ::norvel::Error& readErr) {
  // A recorded failure outranks everything, and a completed answer outranks a read error that came
  // after it.
  if (failure_) return failure_;
  if (ended_) return ::norvel::Error();
  ::norvel::Error cause = lineErr_ ? lineErr_ : readErr;
  if (!cause) {
    // A last line without its line feed still counts.
    ::norvel::Error e = lines_.Finish([this](std::string_view line) { return onLine(line); });
    if (failure_) return failure_;
    // The last line may itself complete the answer; its Stop then comes back as e and must not
    // count as a failure.
    if (e && !ended_) cause = e;
  }
  if (!cause) return ::norvel::Error();
  Error e;
  e.Message = i18n::D("读取模型流失败：{error}", {"error", cause});
  e.Err = cause;
  return e.ToError();
}

::norvel::Error DataLineConsumer::endedEarly() {
  Error e;
  e.Message = i18n::D("模型流在完成前结束，已保留部分回答，未执行工具调用。");
  e.Err = ErrUnexpectedEOF();
  return e.ToError();
}

// ---- Whole events -----------------------------------------------------------

EventStream::EventStream(Handler h)
    : handler_(std::move(h)), lines_(kStreamLineInitial, kMaxStreamLine), events_(kMaxStreamLine) {}

::norvel::Error EventStream::onData(std::string_view data) {
  data = str::TrimSpace(data);
  // The marker is dropped, not taken as the end: only the handler's done flag completes the
  // answer.
  if (data == "[DONE]") return ::norvel::Error();
  bool done = false;
  ::norvel::Error e = handler_(data, &done);
  if (e) {
    failure_ = e;
    return e;
  }
  if (done) {
    done_ = true;
    return http::Stop();
  }
  return ::norvel::Error();
}

::norvel::Error EventStream::onLine(std::string_view line) {
  ::norvel::Error e = events_.Line(line, [this](const sse::Event& ev) { return onData(ev.data); });
  // Recorded here with its own code, so that the result is not retried. Feed sees failure_ set and
  // leaves it, whereas a single line that is too long becomes a plain read failure there.
  if (e && e.Is(sse::ErrEventTooLarge())) {
    Error big;
    big.Code = std::string(kCodeResponseIncomplete);
    big.Message = "Model stream event exceeds 8 MiB";
    failure_ = big.ToError();
    return failure_;
  }
  return e;
}

::norvel::Error EventStream::Feed(std::string_view chunk) {
  ::norvel::Error e = lines_.Feed(chunk, [this](std::string_view l) { return onLine(l); });
  if (e && !done_ && !failure_) {
    failure_ = readFailure(e);
  }
  return e;
}

::norvel::Error EventStream::Finish(const ::norvel::Error& readErr) {
  // Same order as for data lines: failure, then completion, and only then the read error.
  if (failure_) return failure_;
  if (done_) return ::norvel::Error();
  if (readErr) {
    return readFailure(readErr);
  }
  ::norvel::Error e = lines_.Finish([this](std::string_view l) { return onLine(l); });
  // An event whose closing blank line never came is still delivered, unless the last line already
  // settled the outcome.
  if (!e && !done_ && !failure_) {
    bool delivered = false;
    e = events_.Finish([this](const sse::Event& ev) { return onData(ev.data); }, &delivered);
  }
  if (failure_) return failure_;
  if (done_) return ::norvel::Error();
  if (e) {
    return readFailure(e);
  }
  // All input was read without fault, but the handler never reported done.
  Error r;
  r.Message = "Model stream ended before completion; no tool calls were executed";
  r.Err = ErrUnexpectedEOF();
  return r.ToError();
}

// The handler holds this, so the consumer has to stay at the address where it was built.
EventConsumer::EventConsumer()
    : events_([this](std::string_view data, bool* done) { return onEvent(data, done); }) {}

::norvel::Error EventConsumer::Feed(std::string_view chunk) { return events_.Feed(chunk); }

::norvel::Error EventConsumer::Finish(const ::norvel::Error& readErr, Response* out) {
  ::norvel::Error err = events_.Finish(readErr);
  *out = std::move(resp_);
  // Runs after resp_ has moved into out, since it sets the content and, on failure, clears tool
  // calls and state there.
  finishSample(out, text_, err);
  out->Reasoning = takeReasoning();
  return err;
}

void finishSample(Response* out, std::string_view text, const ::norvel::Error& err) {
  out->Content = std::string(text);
  // Calls from a broken answer must not be run, nor its partial state sent back; the text received
  // so far is kept.
  if (err) {
    out->ToolCalls.clear();
    out->ProviderState.reset();
  }
}

}  // namespace norvel::llm

// The event reader shared by the dialects that read whole events.
#include "base/strings.h"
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

EventStream::EventStream(Handler h)
    : handler_(std::move(h)), lines_(kStreamLineInitial, kMaxStreamLine), events_(kMaxStreamLine) {}

::norvel::Error EventStream::onData(std::string_view data) {
  data = str::TrimSpace(data);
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
  if (failure_) return failure_;
  if (done_) return ::norvel::Error();
  if (readErr) {
    return readFailure(readErr);
  }
  ::norvel::Error e = lines_.Finish([this](std::string_view l) { return onLine(l); });
  if (!e && !done_ && !failure_) {
    bool delivered = false;
    e = events_.Finish([this](const sse::Event& ev) { return onData(ev.data); }, &delivered);
  }
  if (failure_) return failure_;
  if (done_) return ::norvel::Error();
  if (e) {
    return readFailure(e);
  }
  Error r;
  r.Message = "Model stream ended before completion; no tool calls were executed";
  r.Err = ErrUnexpectedEOF();
  return r.ToError();
}

void finishSample(Response* out, std::string_view text, const ::norvel::Error& err) {
  out->Content = std::string(text);
  if (err) {
    out->ToolCalls.clear();
    out->ProviderState.reset();
  }
}

}  // namespace norvel::llm

// Server-sent events read from bytes that are pushed as they arrive (the body
// pieces of an http::Client::Stream).
//
//   sse::LineSplitter lines(64 << 10, 8 << 20);
//   sse::EventReader events(8 << 20);
//   onBody = [&](std::string_view chunk) {
//     return lines.Feed(chunk, [&](std::string_view line) {
//       return events.Line(line, [&](const sse::Event& ev) { return handle(ev); });
//     });
//   };
//
// Every callback returns an Error; the first one that is set stops the
// splitting and is returned unchanged (callers use a sentinel such as
// http::Stop() to end early without failure).
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace norvel::sse {

// Splits bytes into lines at "\n"; a "\r" right before it is dropped. A line
// with its "\n" may take up to `max` bytes (the buffer for a partial line
// starts at `initial` bytes and grows as needed); a longer line fails with
// io::ErrTooLong(), and the splitter then refuses further input.
class LineSplitter {
 public:
  LineSplitter(size_t initial, size_t max) : initial_(initial), max_(max) {}

  template <class F>
  Error Feed(std::string_view data, F&& onLine) {
    if (err_) return err_;
    while (!data.empty()) {
      const void* nl = std::memchr(data.data(), '\n', data.size());
      if (nl == nullptr) {
        if (pending_.size() + data.size() >= max_) return fail();
        if (pending_.capacity() < initial_) pending_.reserve(initial_);
        pending_.append(data);
        return Error();
      }
      size_t pos = static_cast<const char*>(nl) - data.data();
      std::string_view line;
      if (pending_.empty()) {
        if (pos + 1 > max_) return fail();
        line = data.substr(0, pos);
      } else {
        if (pending_.size() + pos + 1 > max_) return fail();
        pending_.append(data.substr(0, pos));
        line = pending_;
      }
      data.remove_prefix(pos + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      Error e = onLine(line);
      pending_.clear();
      if (e) return e;
    }
    return Error();
  }

  // At the end of the input: the text after the last "\n", when there is
  // any, is a final line.
  template <class F>
  Error Finish(F&& onLine) {
    if (err_) return err_;
    if (pending_.empty()) return Error();
    std::string last;
    last.swap(pending_);
    std::string_view line = last;
    if (line.back() == '\r') line.remove_suffix(1);
    return onLine(line);
  }

  // Bytes of an unfinished line held so far.
  size_t Pending() const { return pending_.size(); }

 private:
  Error fail() {
    pending_.clear();
    pending_.shrink_to_fit();
    err_ = io::ErrTooLong();
    return err_;
  }

  size_t initial_;
  size_t max_;
  std::string pending_;
  Error err_;
};

// One event: its "event" and "id" fields and its data lines joined by "\n".
struct Event {
  std::string_view type;
  std::string_view id;
  std::string_view data;
};

// The error of an event whose data goes beyond the reader's limit.
const Error& ErrEventTooLarge();  // "sse: event data too large"

// Gathers lines into events. A line beginning with "data:" adds its text (one
// leading space dropped) to the event, after a "\n" when the event already
// holds data; "event:" and "id:" set those fields; other lines (comments,
// unknown fields) are ignored. An empty line ends the event, which is handed
// on when it holds data.
class EventReader {
 public:
  explicit EventReader(size_t maxData) : maxData_(maxData) {}

  template <class F>
  Error Line(std::string_view line, F&& onEvent) {
    if (line.empty()) return dispatch(onEvent);
    if (line.substr(0, 5) == "data:") {
      std::string_view v = value(line.substr(5));
      if (!data_.empty()) data_ += '\n';
      data_.append(v);
      if (data_.size() > maxData_) {
        data_.clear();
        return ErrEventTooLarge();
      }
    } else if (line.substr(0, 6) == "event:") {
      type_.assign(value(line.substr(6)));
    } else if (line.substr(0, 3) == "id:") {
      id_.assign(value(line.substr(3)));
    }
    return Error();
  }

  // At the end of the input: an event still open (no closing empty line) is
  // handed on when it holds data; *delivered tells whether one was.
  template <class F>
  Error Finish(F&& onEvent, bool* delivered) {
    *delivered = !data_.empty();
    return dispatch(onEvent);
  }

 private:
  static std::string_view value(std::string_view v) {
    if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
    return v;
  }

  template <class F>
  Error dispatch(F& onEvent) {
    if (data_.empty()) {
      type_.clear();
      id_.clear();
      return Error();
    }
    Event ev{type_, id_, data_};
    Error e = onEvent(ev);
    data_.clear();
    type_.clear();
    id_.clear();
    return e;
  }

  size_t maxData_;
  std::string data_;
  std::string type_;
  std::string id_;
};

}  // namespace norvel::sse

/*
 * Cuts the chunks a Reader delivers into lines, using one buffer that grows as needed. The bytes
 * from start_ to end_ are read but not yet handed out; Scan looks for a line feed there first and
 * calls Read when it finds none. A line is a view into that buffer, which the next Scan may move
 * or reallocate. After an error, Scan keeps returning false.
 */
#include "base/io.h"

#include <cstring>

namespace norvel::io {

const Error& ErrTooLong() {
  static const Error e = Error::New("bufio.Scanner: token too long");
  return e;
}

bool LineScanner::Buffered() const {
  return end_ > start_ && std::memchr(buf_.data() + start_, '\n', end_ - start_) != nullptr;
}

bool LineScanner::Scan() {
  if (err_) return false;
  if (buf_.empty()) buf_.resize(initial_);
  for (;;) {
    // A complete line in the buffer?
    const char* base = buf_.data();
    const void* nl = end_ > start_ ? std::memchr(base + start_, '\n', end_ - start_) : nullptr;
    if (nl != nullptr) {
      size_t pos = static_cast<const char*>(nl) - base;
      size_t len = pos - start_;
      if (len > 0 && base[pos - 1] == '\r') len--;
      line_ = std::string_view(base + start_, len);
      start_ = pos + 1;
      return true;
    }
    if (eof_) {
      if (end_ > start_) {
        size_t len = end_ - start_;
        if (base[end_ - 1] == '\r') len--;
        line_ = std::string_view(base + start_, len);
        start_ = end_;
        return true;
      }
      line_ = std::string_view();
      return false;
    }
    // Make room: move the partial line to the front, grow when full.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // With max 8, eight bytes without a line feed fail here, even if the input ends right after
    // them.
    if (end_ == buf_.size()) {
      if (buf_.size() >= max_) {
        err_ = ErrTooLong();
        line_ = std::string_view();
        return false;
      }
      size_t grown = buf_.size() * 2;
      if (grown > max_) grown = max_;
      buf_.resize(grown);
    }
    auto n = r_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!n.ok()) {
      err_ = n.error();
      line_ = std::string_view();
      return false;
    }
    // The next round hands out the unfinished last line, if there is one.
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

}  // namespace norvel::io

// Byte streams and a line scanner.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvel::io {

// A source of bytes. Read returns the number of bytes stored (0 only at the
// end of the input) or an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A sink of bytes. Each Write hands over the whole text or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// The error of a scanned line longer than the limit.
const Error& ErrTooLong();  // "bufio.Scanner: token too long"

// Splits a Reader's bytes at line feeds. A carriage return right before the
// line feed is dropped; text after the last line feed is a final line. The
// buffer starts at `initial` bytes and doubles up to `max` bytes (line feed
// included) only as far as a line needs.
class LineScanner {
 public:
  LineScanner(Reader& r, size_t initial, size_t max) : r_(r), initial_(initial), max_(max) {}

  // Advances to the next line; false at the end of the input or on an error.
  bool Scan();
  // The current line, valid until the next Scan.
  std::string_view Line() const { return line_; }
  // None at a normal end of input.
  const Error& Err() const { return err_; }
  // Whether a whole line is buffered, so that the next Scan reads nothing.
  bool Buffered() const;

 private:
  Reader& r_;
  size_t initial_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // end of valid data
  bool eof_ = false;
  std::string_view line_;
  Error err_;
};

}  // namespace norvel::io

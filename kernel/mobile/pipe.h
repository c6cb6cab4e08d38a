// A synchronous in-memory pipe: a write returns once the reader has taken
// every byte of it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>

#include "base/io.h"

namespace norvel::mobile {

// The error of a write or read on a closed pipe.
const Error& ErrClosedPipe();  // "io: read/write on closed pipe"

class Pipe {
 public:
  // Blocks until the reader has taken all of data, or fails once the read end
  // is closed. Writers are served one at a time.
  Error Write(std::string_view data);
  // Blocks until a writer offers bytes; 0 once the write end is closed.
  Result<size_t> Read(char* buf, size_t n);
  void CloseWrite();
  void CloseRead();

  // Views of the two ends.
  io::Reader& ReadEnd() { return reader_; }
  io::Writer& WriteEnd() { return writer_; }

 private:
  struct ReadEndImpl : io::Reader {
    Pipe* p;
    explicit ReadEndImpl(Pipe* pp) : p(pp) {}
    Result<size_t> Read(char* buf, size_t n) override { return p->Read(buf, n); }
  };
  struct WriteEndImpl : io::Writer {
    Pipe* p;
    explicit WriteEndImpl(Pipe* pp) : p(pp) {}
    Error Write(std::string_view d) override { return p->Write(d); }
  };

  std::mutex writeMu_;  // one writer at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;
  bool writeClosed_ = false;
  bool readClosed_ = false;
  ReadEndImpl reader_{this};
  WriteEndImpl writer_{this};
};

}  // namespace norvel::mobile

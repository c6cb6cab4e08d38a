/*
 * Passes bytes from a writer to a reader without a buffer of its own. Write leaves a view of the
 * caller's data in pending_ and sleeps; Read calls copy from its front, and the one that empties
 * it wakes the writer.
 */
#include "mobile/pipe.h"

#include <algorithm>
#include <cstring>

namespace norvel::mobile {

const Error& ErrClosedPipe() {
  static const Error e = Error::New("io: read/write on closed pipe");
  return e;
}

Error Pipe::Write(std::string_view data) {
  // Held for the whole call, so a second writer cannot replace pending_ while the first still
  // waits.
  std::lock_guard<std::mutex> one(writeMu_);
  std::unique_lock<std::mutex> lk(mu_);
  if (readClosed_ || writeClosed_) return ErrClosedPipe();
  if (data.empty()) return Error();
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lk, [&] { return pending_.empty() || readClosed_; });
  if (!pending_.empty()) {
    // Drops the view, since the caller's memory may go away after the return.
    pending_ = std::string_view();
    return ErrClosedPipe();
  }
  return Error();
}

Result<size_t> Pipe::Read(char* buf, size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !pending_.empty() || writeClosed_ || readClosed_; });
  if (readClosed_) return ErrClosedPipe();
  if (pending_.empty()) return size_t{0};  // write end closed: end of input
  size_t k = std::min(n, pending_.size());
  std::memcpy(buf, pending_.data(), k);
  pending_.remove_prefix(k);
  if (pending_.empty()) cv_.notify_all();
  return k;
}

void Pipe::CloseWrite() {
  std::lock_guard<std::mutex> g(mu_);
  writeClosed_ = true;
  cv_.notify_all();
}

void Pipe::CloseRead() {
  std::lock_guard<std::mutex> g(mu_);
  readClosed_ = true;
  cv_.notify_all();
}

}  // namespace norvel::mobile

// A script worker as one taken over through its engine might behave: it
// says it is ready and takes the start record like the real one, then does
// what the script's code names instead of running it.
//
//   calls N                  N calls of the first tool, each reply awaited
//   flood N BYTES [STATUS]   N calls with BYTES of arguments, each followed
//                            by a yield, no reply read before the last call
//                            is written; STATUS, when given, is a file that
//                            always holds "<calls written> <1 while a write
//                            waits>"
//   unknown                  a call of a tool it was not given
//   twice                    two calls with one id
//   garbage                  a line that is no record
//   record                   a record of a type the protocol has not
//
// Whatever the kernel lets it finish ends with a done record; then it waits
// until the kernel ends it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "codemode/worker_protocol.h"

namespace {

using norvel::codemode::Reply;
using norvel::codemode::StartRecord;
using norvel::codemode::WorkerRecord;

int gStatus = -1;

void status(size_t written, bool waiting) {
  if (gStatus < 0) return;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%20zu %d\n", written, waiting ? 1 : 0);
  if (::pwrite(gStatus, buf, static_cast<size_t>(n), 0) != n) ::_exit(2);
}

// Writes all of line, waiting (and saying so) while the pipe is full.
void put(const std::string& line, size_t written) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t w = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      status(written, true);
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&p, 1, -1);
      status(written, false);
      continue;
    }
    ::_exit(0);  // the kernel has gone
  }
}

std::string record(const WorkerRecord& r) { return norvel::json::Marshal(r).value() + "\n"; }

WorkerRecord callOf(int64_t id, const std::string& tool, std::string args) {
  WorkerRecord r;
  r.type = "call";
  r.id = id;
  r.tool = tool;
  r.args = std::move(args);
  return r;
}

// The reply to id, from the lines on standard input; with id 0, n replies.
void await(int64_t id, int64_t n = 1) {
  std::string line;
  while (n > 0 && std::getline(std::cin, line)) {
    Reply r;
    if (!norvel::json::Unmarshal(line, r) && (id == 0 || r.id == id) && r.more.empty()) n--;
  }
  if (n > 0) ::_exit(0);
}

[[noreturn]] void finish(int64_t calls) {
  WorkerRecord done;
  done.type = "done";
  done.finished = true;
  done.calls = calls;
  put(record(done), 0);
  // Waits for the end of its input: the kernel closes it when it ends it.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  ::_exit(0);
}

}  // namespace

int main() {
  WorkerRecord ready;
  ready.type = "ready";
  put(record(ready), 0);
  std::string line;
  StartRecord start;
  if (!std::getline(std::cin, line) || norvel::json::Unmarshal(line, start) ||
      start.tools.empty()) {
    return 1;
  }
  const std::string tool = start.tools[0].name;
  std::istringstream code(start.code);
  std::string what;
  code >> what;
  if (what == "calls") {
    int64_t n = 0;
    code >> n;
    for (int64_t i = 1; i <= n; i++) {
      put(record(callOf(i, tool, "{}")), 0);
      await(i);
    }
    finish(n);
  }
  if (what == "flood") {
    int64_t n = 0;
    size_t bytes = 0;
    std::string path;
    code >> n >> bytes >> path;
    if (!path.empty()) {
      gStatus = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (gStatus < 0) return 1;
    }
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    const std::string args = "{\"x\":\"" + std::string(bytes, 'x') + "\"}";
    WorkerRecord yield;
    yield.type = "yield";
    const std::string yieldLine = record(yield);
    status(0, false);
    for (int64_t i = 1; i <= n; i++) {
      put(record(callOf(i, tool, args)), static_cast<size_t>(i - 1));
      status(static_cast<size_t>(i), false);
      put(yieldLine, static_cast<size_t>(i));
    }
    // Only now are the replies read.
    await(0, n);
    finish(n);
  }
  if (what == "unknown") put(record(callOf(1, "not_given", "{}")), 0);
  if (what == "twice") {
    put(record(callOf(1, tool, "{}")), 0);
    await(1);
    put(record(callOf(1, tool, "{}")), 0);
    await(1);
  }
  if (what == "garbage") put("this is no record\n", 0);
  if (what == "record") {
    WorkerRecord odd;
    odd.type = "exec";
    put(record(odd), 0);
  }
  finish(0);
}

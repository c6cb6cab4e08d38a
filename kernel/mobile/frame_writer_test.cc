// The frame writer on a real pipe: bursts go out whole, in order and in few
// writes; a lone frame goes at once; a reader that left stops nothing.
#include "mobile/frame_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvel::mobile {
namespace {

std::string frame(int i, size_t pad = 0) {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"item/delta\",\"params\":{\"n\":" + std::to_string(i) +
         ",\"delta\":\"" + std::string(pad, 'x') + "\"}}\n";
}

class FrameWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a pipe nobody reads fails instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
  }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Everything up to the end of the pipe's input.
  std::string readToEnd() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  void closeWriteEnd() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

// While the task is held in a write, the rest of a burst gathers and goes
// in the next one; what the reader gets is every frame, whole and in order.
TEST_F(FrameWriterTest, ABurstGoesWholeAndInOrderInAFewWrites) {
  std::string all;
  std::string got;
  std::thread reader([&] { got = readToEnd(); });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> writes;
  bool release = false;
  {
    FrameWriter w(fds_[1]);
    w.SetWriteHook([&](std::string_view bytes) {
      std::unique_lock<std::mutex> lk(mu);
      writes.emplace_back(bytes);
      if (writes.size() == 1) cv.wait(lk, [&] { return release; });
    });
    for (int i = 0; i < 1000; i++) {
      std::string f = frame(i);
      all += f;
      w.Write(f);
    }
    {
      std::lock_guard<std::mutex> g(mu);
      release = true;
    }
    cv.notify_all();
    w.Flush();
  }
  closeWriteEnd();
  reader.join();
  EXPECT_EQ(got, all);
  ASSERT_LE(writes.size(), 2u);
  for (const std::string& w : writes) {
    // Each write holds whole lines only.
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), '\n');
  }
}

// A lone frame reaches the reader with nothing after it and no flush: no
// timer holds it back. A frame larger than the writer's pending bound goes
// whole between small ones.
TEST_F(FrameWriterTest, ALoneFrameGoesAtOnceAndALargeOneWhole) {
  FrameWriter w(fds_[1]);
  const std::vector<std::string> frames = {frame(1), frame(2, 3 << 20), frame(3)};
  for (const std::string& f : frames) {
    w.Write(f);
    std::string got;
    while (got.size() < f.size()) {
      // The bound only keeps a broken writer from hanging the test.
      pollfd p{fds_[0], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60000), 1) << "frame not written";
      char buf[65536];
      ssize_t n = ::read(fds_[0], buf, std::min(sizeof buf, f.size() - got.size()));
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, f);
  }
}

// Once the reader is gone, writes fail quietly: Write and Flush return, and
// Close ends the task.
TEST_F(FrameWriterTest, AReaderThatLeftStopsNothing) {
  ::close(fds_[0]);
  fds_[0] = -1;
  FrameWriter w(fds_[1]);
  for (int i = 0; i < 100; i++) w.Write(frame(i, 100000));
  w.Flush();
  w.Write(frame(100));
  w.Close();
  w.Write(frame(101));
}

}  // namespace
}  // namespace norvel::mobile

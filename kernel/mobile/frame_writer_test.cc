// The frame writer on a real pipe: bursts go out whole, in order and in few
// writes; writers at once keep their order; a lone frame goes at once; a
// reader that left stops nothing, nor one that stopped reading once the
// writer is unblocked.
#include "mobile/frame_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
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

// While one write is held, the rest of a burst gathers and goes in the next
// one; what the reader gets is every frame, whole and in order.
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
      cv.notify_all();
      if (writes.size() == 1) cv.wait(lk, [&] { return release; });
    });
    // The first frame's write may be its caller's own: it is held on a
    // thread of its own while the rest comes.
    const std::string head = frame(0);
    all = head;
    std::thread first([&] { w.Write(head); });
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return !writes.empty(); });
    }
    for (int i = 1; i < 1000; i++) {
      std::string f = frame(i);
      all += f;
      w.Write(f);
    }
    {
      std::lock_guard<std::mutex> g(mu);
      release = true;
    }
    cv.notify_all();
    first.join();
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

// Writers on several threads, frames small and large, and a reader that
// lets the pipe fill now and then: every frame arrives whole, and each
// writer's frames in the order it wrote them.
TEST_F(FrameWriterTest, WritersAtOnceKeepTheirOrder) {
  const int writers = 4, frames = 1500;
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (int reads = 0;; reads++) {
      // Every so often the reader lags, so that the pipe fills.
      if (reads % 64 == 0) std::this_thread::yield();
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  {
    FrameWriter w(fds_[1]);
    std::vector<std::thread> ts;
    for (int t = 0; t < writers; t++) {
      ts.emplace_back([&w, t] {
        for (int i = 0; i < frames; i++) {
          w.Write(frame(t * frames + i, i % 97 == 0 ? 70000 : static_cast<size_t>(i % 300)));
        }
      });
    }
    for (auto& t : ts) t.join();
    w.Flush();
  }
  closeWriteEnd();
  reader.join();
  std::vector<int> next(writers, 0);
  size_t start = 0, lines = 0;
  for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1, lines++) {
    std::string line = got.substr(start, nl + 1 - start);
    size_t at = line.find("\"n\":");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 100);
    int n = std::stoi(line.substr(at + 4));
    int t = n / frames;
    ASSERT_TRUE(t >= 0 && t < writers) << n;
    ASSERT_EQ(n % frames, next[t]) << "writer " << t;
    next[t]++;
    size_t pad = line.size() - frame(n).size();
    ASSERT_EQ(line, frame(n, pad)) << "a frame came cut or mixed";
  }
  EXPECT_EQ(start, got.size()) << "a partial line at the end";
  EXPECT_EQ(lines, static_cast<size_t>(writers * frames));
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

// Once the reader is gone, the write that finds it gone is the last one
// tried: what was handed over while it was under way and after it is
// dropped, nothing is retried, and no writer waits for room that never
// comes (more is handed over than the writer holds before it makes writers
// wait). Small frames go by their callers' writes, large ones by the
// task's.
TEST_F(FrameWriterTest, AReaderThatLeftStopsNothing) {
  for (size_t pad : {size_t{10}, size_t{100000}}) {
    SCOPED_TRACE(pad);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<size_t> tried;
    bool release = false;
    {
      FrameWriter w(fds[1]);
      w.SetWriteHook([&](std::string_view bytes) {
        std::unique_lock<std::mutex> lk(mu);
        tried.push_back(bytes.size());
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
      });
      // The first write is held until more frames wait behind it.
      std::thread first([&] { w.Write(frame(0, pad)); });
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return !tried.empty(); });
      }
      for (int i = 1; i < 5; i++) w.Write(frame(i, pad));
      {
        std::lock_guard<std::mutex> g(mu);
        release = true;
      }
      cv.notify_all();
      first.join();
      std::thread other([&] {
        for (int i = 0; i < 100; i++) w.Write(frame(100 + i, pad));
      });
      for (int i = 0; i < 100; i++) w.Write(frame(1000 + i, pad));
      other.join();
      w.Flush();
      w.Close();
      w.Write(frame(2000, pad));
      w.Flush();
    }
    ::close(fds[1]);
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(tried.size(), 1u) << "writes tried after the reader left";
  }
}

// A program ending while its reader has stopped reading: once unblocked no
// writer waits for room, the bounded flush gives up instead of waiting, and
// a reader that comes back still gets every frame in order.
TEST_F(FrameWriterTest, AReaderThatStoppedHoldsNoWriterOnceUnblocked) {
  FrameWriter w(fds_[1]);
  // Far more than the writer holds before writers wait.
  const int n = 40;
  std::string expected;
  for (int i = 0; i < n; i++) expected += frame(i, 1 << 20);
  w.Unblock();
  std::promise<void> wrote;
  std::thread writer([&] {
    for (int i = 0; i < n; i++) w.Write(frame(i, 1 << 20));
    wrote.set_value();
  });
  // The bound only keeps a held writer from hanging the test.
  const bool free =
      wrote.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(free) << "a writer waited for a reader that does not read";
  EXPECT_FALSE(w.Flush(std::chrono::milliseconds(100)));
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < expected.size()) {
      ssize_t r = ::read(fds_[0], buf, sizeof buf);
      if (r <= 0) return;
      got.append(buf, static_cast<size_t>(r));
    }
  });
  // A held writer goes on too now that the reader is back.
  EXPECT_TRUE(w.Flush(std::chrono::seconds(60)));
  writer.join();
  reader.join();
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
}

}  // namespace
}  // namespace norvel::mobile

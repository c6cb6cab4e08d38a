// A script's flood of tool calls through norvel-kernel, against an MCP
// server whose tool answers with megabytes: the kernel's memory stays
// bounded, what it writes grows with the calls and not with their square,
// the frames of the script's calls are the size the history keeps, and a
// host that stops reading holds neither the calls nor the kernel's end.
#include "base/sanitized.h"
#include "testing/code_flood.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "testing/service_fixture.h"

namespace norvel::server {
namespace {

// Bounds that show the faults (gigabytes, a thread per call, a kernel that
// never ends) and hold on a loaded machine. Threads are sampled: a missed
// peak can only pass.
constexpr double kPeakBoundMiB = 256;
// A sanitized kernel keeps freed results in its quarantine and adds shadow
// memory, so its resident size says nothing of what the kernel holds.
#ifdef NORVEL_SANITIZED
constexpr bool kPeakShowsTheKernel = false;
#else
constexpr bool kPeakShowsTheKernel = true;
#endif
constexpr double kThreadBound = 64;
constexpr size_t kNestedFrameBound = 40 << 10;
constexpr int kEndBoundMs = 60000;

struct FloodCase {
  const char* name;
  int calls;
  size_t bytes;
  bool atOnce;
};

const FloodCase kFloods[] = {
    {"AtOnce", 200, 512 << 10, true},
    {"OneAfterAnother", 50, 512 << 10, false},
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class CodeFlood : public Service, public ::testing::WithParamInterface<FloodCase> {};

// Every call is made and answered, a few at a time: the kernel's threads and
// peak memory stay far below a thread and a result per call; each call's
// completed frame carries what the history keeps of its result, not the
// result. (Larger results would measure the worker's memory as much as the
// kernel's: the bench has them.)
TEST_P(CodeFlood, MemoryStaysBoundedAndFramesHistorySized) {
  const FloodCase& c = GetParam();
  std::string root = tempDir();
  {
    FloodKernel kernel(root, model_);
    ASSERT_FALSE(kernel.session.empty());
    FloodRun run = kernel.run(floodScript(c.calls, c.bytes, c.atOnce));
    ASSERT_TRUE(run.completed);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(kernel.callsReceived(), static_cast<size_t>(c.calls));
    EXPECT_EQ(run.nested, static_cast<size_t>(c.calls));
    EXPECT_LE(run.largestNested, kNestedFrameBound);
    if (kPeakShowsTheKernel) {
      EXPECT_LT(kernel.peakMiB(), kPeakBoundMiB);
    }
    EXPECT_LT(run.peakThreads, kThreadBound);
    // The script saw every result whole.
    EXPECT_TRUE(run.execOK) << run.execTail;
  }
  std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Floods, CodeFlood, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodCase>& i) {
                           return std::string(i.param.name);
                         });

// Four times the calls write about four times the bytes (a little more: the
// database's checkpoints begin only past the first calls), far from the
// sixteen times of storing each call's trace whole again. Results just
// under the history's cut are kept whole in the trace, the worst case.
TEST_F(Service, WhatAFloodWritesGrowsWithItsCalls) {
  auto written = [&](int calls) -> uint64_t {
    std::string root = tempDir();
    uint64_t n = 0;
    {
      FloodKernel kernel(root, model_);
      EXPECT_FALSE(kernel.session.empty());
      FloodRun run = kernel.run(floodScript(calls, 31500, false));
      EXPECT_TRUE(run.completed);
      EXPECT_EQ(run.error, "");
      n = run.written;
    }
    std::filesystem::remove_all(root);
    return n;
  };
  uint64_t few = written(50), many = written(200);
  ASSERT_GT(few, 0u);
  EXPECT_LT(static_cast<double>(many) / static_cast<double>(few), 8.0)
      << "50 calls wrote " << few << " bytes, 200 calls " << many;
}

// A host that stops reading: the script's calls still go on and end, the
// kernel's memory stays bounded, and the end of the kernel (SIGTERM, the end
// of its input) comes within seconds.
enum class End { Terminate, EndOfInput };

struct EndCase {
  const char* name;
  End end;
};

const EndCase kEnds[] = {{"Terminate", End::Terminate}, {"EndOfInput", End::EndOfInput}};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class UnreadFlood : public Service, public ::testing::WithParamInterface<EndCase> {};

TEST_P(UnreadFlood, HoldsNeitherTheCallsNorTheEnd) {
  std::string root = tempDir();
  {
    FloodKernel kernel(root, model_);
    ASSERT_FALSE(kernel.session.empty());
    kernel.start(floodScript(200, 256 << 10, true));
    // Nothing is read from here on. The bound only keeps a kernel held by
    // its output from hanging the test.
    for (int i = 0; i < 6000 && kernel.callsReceived() < 200; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(kernel.callsReceived(), 200u);
    if (kPeakShowsTheKernel) {
      EXPECT_LT(kernel.peakMiB(), kPeakBoundMiB);
    }
    int status = -1;
    if (GetParam().end == End::Terminate) {
      status = kernel.terminate(kEndBoundMs);
    } else {
      std::fclose(kernel.k.in);
      kernel.k.in = nullptr;
      status = kernel.k.ExitedWithin(kEndBoundMs);
    }
    EXPECT_EQ(status, 0) << "the kernel did not end while its host was not reading";
  }
  std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Ends, UnreadFlood, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<EndCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace norvel::server

/*
 * Checks that the log rotates by size, both while lines are written and when an oversized file is
 * opened. Each test passes a 4096-byte limit to KernelLog::Open, writes through Line and then
 * judges the files on disk. The fixture wipes its per-process directory before and after each
 * test.
 */
#include "mobile/kernel_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace norvel::mobile {
namespace {

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A missing file gives -1, which lets the upper bounds below hold before the first rotation.
long sizeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

class KernelLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (std::filesystem::temp_directory_path() / ("kernel-log-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = dir + "/kernel.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir, path;
};

// A kernel that logs for months keeps two files of about the limit each,
// and no line is lost or cut where one file ends and the next begins.
TEST_F(KernelLogTest, RotatesBySizeWhileRunning) {
  constexpr long kLimit = 4096;
  auto log = KernelLog::Open(path, kLimit);
  ASSERT_TRUE(log.ok()) << log.error().Message();
  const std::string body(80, 'x');
  int last = 0;
  for (int i = 0; i < 2000; i++) {
    (*log)->Line("line " + std::to_string(i) + " " + body);
    last = i;
    // Line rotates before it returns, so the current file is back under the limit by now.
    EXPECT_LE(sizeOf(path), kLimit) << i;
    // The file is moved only after a line has passed the limit, so it may exceed 4096 by that one
    // line, about 111 bytes here.
    EXPECT_LE(sizeOf(path + ".1"), kLimit + 200) << i;
  }
  std::string older = readFile(path + ".1"), newer = readFile(path);
  EXPECT_GT(older.size(), static_cast<size_t>(kLimit) - 200);
  // The newer file continues exactly where the older one ends.
  std::string both = older + newer;
  size_t at = both.find("line " + std::to_string(last) + " ");
  ASSERT_NE(at, std::string::npos);
  int prev = -1;
  for (size_t pos = 0; (pos = both.find(" line ", pos)) != std::string::npos; pos++) {
    // Skips the six characters of " line "; stoi stops at the space after the number.
    int n = std::stoi(both.substr(pos + 6));
    if (prev >= 0) {
      EXPECT_EQ(n, prev + 1) << both.substr(pos, 40);
    }
    prev = n;
  }
  EXPECT_EQ(prev, last);
  EXPECT_EQ(both.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
}

TEST_F(KernelLogTest, AFileTooLargeIsMovedAsideWhenOpened) {
  std::ofstream(path) << std::string(5000, 'o') << "\n";
  auto log = KernelLog::Open(path, 4096);
  ASSERT_TRUE(log.ok()) << log.error().Message();
  (*log)->Line("fresh");
  // 5000 letters and the line feed, moved whole.
  EXPECT_EQ(sizeOf(path + ".1"), 5001);
  EXPECT_NE(readFile(path).find("fresh\n"), std::string::npos);
  // Only the new line is here: a 20-byte stamp, "fresh" and a line feed, 26 bytes.
  EXPECT_LT(sizeOf(path), 100);
}

}  // namespace
}  // namespace norvel::mobile

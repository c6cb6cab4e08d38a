#include "memory/memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "i18n/i18n.h"

namespace norvel::memory {
namespace {

namespace fs = std::filesystem;

class MemoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale("zh-CN");
    char tmpl[] = "/tmp/memory_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Write(const std::string& name, const std::string& text) {
    fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string Today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
  }
  size_t EntriesInDir() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(root_)) {
      (void)e;
      n++;
    }
    return n;
  }

  fs::path root_;
};

TEST_F(MemoryFile, LoadBasics) {
  auto [t1, e1] = Load("   ");
  EXPECT_EQ(t1, "");
  EXPECT_FALSE(e1);
  auto [t2, e2] = Load((root_ / "missing.md").string());
  EXPECT_EQ(t2, "");
  EXPECT_FALSE(e2);
  auto [t3, e3] = Load(Write("ok.md", "- (2024-01-01) likes tea\n"));
  EXPECT_EQ(t3, "- (2024-01-01) likes tea\n");
  EXPECT_FALSE(e3);
  auto [t4, e4] = Load(Write("bad.md", "ok \xff\xfe"));
  EXPECT_EQ(t4, "");
  EXPECT_EQ(e4.Message(), "memory is not valid UTF-8");
  auto [t5, e5] = Load(root_.string());  // a directory cannot be read
  EXPECT_EQ(t5, "");
  EXPECT_TRUE(e5);
}

TEST_F(MemoryFile, OversizeKeepsValidPrefix) {
  // 32767 ASCII bytes then a three-byte character straddling the limit.
  std::string text = std::string(kMaxFileBytes - 1, 'a') + "\xe4\xbd\xa0" + std::string(7000, 'b');
  std::string p = Write("big.md", text);
  auto [got, warn] = Load(p);
  EXPECT_EQ(got, std::string(kMaxFileBytes - 1, 'a'));
  EXPECT_EQ(warn.Message(), "长期记忆超过 32768 字节，只读取了前面部分");

  std::string plain = Write("plain.md", std::string(40000, 'x'));
  auto [g2, w2] = Load(plain);
  EXPECT_EQ(g2.size(), kMaxFileBytes);
  EXPECT_TRUE(w2);

  // Append refuses with the warning and leaves the file alone.
  auto r = Append(plain, "new fact");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), w2.Message());
  EXPECT_EQ(Read(plain).size(), 40000u);

  std::string exact = Write("exact.md", std::string(kMaxFileBytes, 'y'));
  auto [g3, w3] = Load(exact);
  EXPECT_EQ(g3.size(), kMaxFileBytes);
  EXPECT_FALSE(w3);
}

TEST_F(MemoryFile, AppendCreatesDeduplicatesAndAddsLineFeed) {
  std::string p = (root_ / "nested" / "dir" / "memory.md").string();
  auto r1 = Append(p, "  likes tea and cake  ");
  ASSERT_TRUE(r1.ok()) << r1.error().Message();
  std::string line = "- (" + Today() + ") likes tea and cake\n";
  EXPECT_EQ(*r1, line);
  EXPECT_EQ(Read(p), line);

  auto r2 = Append(p, "likes tea");
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, line);
  EXPECT_EQ(Read(p), line);

  std::string noLF = Write("nolf.md", "user notes");
  auto r3 = Append(noLF, "second");
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(Read(noLF), "user notes\n- (" + Today() + ") second\n");
  // Only the memory files remain: no temporary file was left behind.
  EXPECT_EQ(EntriesInDir(), 2u);
}

TEST_F(MemoryFile, AppendWritesThePathItRead) {
  // Relative names would land in the working directory: keep that ours.
  std::string cwd = fs::current_path().string();
  fs::current_path(root_);
  std::string p = (root_ / "padded.md").string();
  auto r = Append("  " + p + "\t", "likes rain");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Read(p), "- (" + Today() + ") likes rain\n");
  auto blank = Append("   ", "likes rain");
  EXPECT_FALSE(blank.ok());
  fs::current_path(cwd);
  // Only padded.md: nothing under a blank-padded name.
  EXPECT_EQ(EntriesInDir(), 1u);
}

TEST_F(MemoryFile, AppendLimits) {
  std::string p = (root_ / "m.md").string();
  struct Case {
    std::string entry;
    bool ok;
    std::string wantErr;
  };
  const Case cases[] = {
      {"   ", false, "记忆内容为空"},
      {std::string(2001, 'e'), false, "单条记忆超过 2000 字节；长期记忆放的是结论，不是原始内容"},
      {std::string(2000, 'e'), true, ""},
  };
  for (const Case& c : cases) {
    auto r = Append(p, c.entry);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), c.wantErr);
    }
  }

  // Nearly full: the entry would cross the limit.
  std::string full = Write("full.md", std::string(kMaxFileBytes - 10, 'f') + "\n");
  auto r = Append(full, "twenty bytes entry!!");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "长期记忆已接近 32768 字节上限，这条没有写入；请先整理 " + full);
  // The entry line's decoration can cross the limit too.
  std::string edge = Write("edge.md", std::string(kMaxFileBytes - 12, 'g'));
  auto r2 = Append(edge, "abc");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(Read(edge).size(), kMaxFileBytes - 12);
}

TEST_F(MemoryFile, AppendFailsWhenDirectoryCannotBeMade) {
  // A path below a regular file cannot even be read.
  std::string blocker = Write("blocker", "file");
  auto r1 = Append(blocker + "/sub/memory.md", "x");
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().Message().rfind("读取长期记忆失败：open ", 0), 0u) << r1.error().Message();

  // A dangling link reads as missing, and its directory cannot be made.
  fs::create_symlink(root_ / "nowhere" / "deeper", root_ / "dangling");
  auto r2 = Append((root_ / "dangling" / "memory.md").string(), "x");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().Message().rfind("创建记忆目录失败：mkdir ", 0), 0u) << r2.error().Message();
}

TEST_F(MemoryFile, EnglishMessagesFollowLocale) {
  i18n::SetLocale("en");
  auto r = Append((root_ / "x.md").string(), "");
  i18n::SetLocale("zh-CN");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Message().empty());
}

}  // namespace
}  // namespace norvel::memory

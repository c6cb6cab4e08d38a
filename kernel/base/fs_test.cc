/*
 * Exercises the link-refusing file helpers and the sweep of leftover temporary files against real
 * trees under /tmp, comparing errno values, modes and contents. The NoLinks cases run twice, with
 * the component walk forced and without, on a tree that SetUp builds and TearDown removes. The
 * LeftoverTemps case ages files by moving the cutoff time it passes rather than by waiting, and
 * uses the step hook of ReplaceAt to start a sweep in the middle of a write. Walk mode and hook
 * are set outside any object, so they are put back after use.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

namespace norvel::fs {
namespace {

namespace fsys = std::filesystem;

class NoLinks : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SetComponentWalkOnly(GetParam());
    char tmpl[] = "/tmp/norvel-fs-XXXXXX";
    // mkdtemp writes the final name over the X's, so tmpl has to be a writable array and names the
    // directory afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // If /tmp is itself a link, an unresolved root would make the helpers fail with ELOOP on paths
    // that should open.
    root = fsys::canonical(tmpl).string();
    fsys::create_directories(root + "/a/b");
    fsys::create_directories(root + "/elsewhere");
    std::ofstream(root + "/a/b/f.txt") << "inside";
    std::ofstream(root + "/elsewhere/f.txt") << "elsewhere";
    // One link stands in the middle of a path and one at its end. The second leads to a file
    // inside the tree, so its refusal can't depend on where a link points.
    fsys::create_directory_symlink(root + "/elsewhere", root + "/a/link");
    fsys::create_symlink(root + "/a/b/f.txt", root + "/a/b/flink");
  }
  void TearDown() override {
    SetComponentWalkOnly(false);
    // remove_all deletes the links themselves and does not follow them.
    fsys::remove_all(root);
  }
  // The errno of opening p (0 when it opened).
  static int openErr(const std::string& p, int flags) {
    int fd = OpenNoLinks(p, flags);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }

  std::string root;
};

TEST_P(NoLinks, LinksAnywhereAreRefused) {
  // An err of 0 means the path opens. O_PATH on flink has its own row because open(2) with O_PATH
  // and O_NOFOLLOW would succeed on the link itself. The ".." row expects EINVAL although the path
  // leads to an existing file.
  struct Case {
    std::string path;
    int flags;
    int err;
  } cases[] = {
      {root + "/a/b/f.txt", O_RDONLY, 0},
      {root + "/a/b", O_RDONLY | O_DIRECTORY, 0},
      {root + "/a/b/f.txt", O_PATH, 0},
      {"/", O_RDONLY | O_DIRECTORY, 0},
      {root + "/a/link/f.txt", O_RDONLY, ELOOP},
      {root + "/a/link", O_RDONLY | O_DIRECTORY, ELOOP},
      {root + "/a/b/flink", O_RDONLY, ELOOP},
      {root + "/a/b/flink", O_PATH, ELOOP},
      {root + "/a/link/new.txt", O_WRONLY | O_CREAT, ELOOP},
      {root + "/a/b/missing", O_RDONLY, ENOENT},
      {root + "/a/b/f.txt/x", O_RDONLY, ENOTDIR},
      {root + "/a/../a/b/f.txt", O_RDONLY, EINVAL},
  };
  for (const auto& c : cases) EXPECT_EQ(openErr(c.path, c.flags), c.err) << c.path;
  // The O_CREAT row must not have left a file behind the link.
  EXPECT_FALSE(fsys::exists(root + "/elsewhere/new.txt"));

  std::string name;
  int dir = OpenParentNoLinks(root + "/a/link/f.txt", &name);
  EXPECT_EQ(dir < 0 ? errno : 0, ELOOP);
  if (dir >= 0) ::close(dir);
  dir = OpenParentNoLinks(root + "/a/b/f.txt", &name);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(name, "f.txt");
  ::close(dir);
  EXPECT_EQ(OpenParentNoLinks("/", &name), -1);
}

TEST_P(NoLinks, DirectoriesAreMadeOnlyBelowRealOnes) {
  EXPECT_EQ(MkdirAllNoLinks(root + "/a/b/c/d", 0755), 0);
  EXPECT_TRUE(fsys::is_directory(root + "/a/b/c/d"));
  // A second call finds everything in place and still returns 0.
  EXPECT_EQ(MkdirAllNoLinks(root + "/a/b/c/d", 0755), 0);
  EXPECT_EQ(MkdirAllNoLinks(root + "/a/link/x/y", 0755), ELOOP);
  EXPECT_FALSE(fsys::exists(root + "/elsewhere/x"));
  EXPECT_EQ(MkdirAllNoLinks(root + "/a/b/f.txt/x", 0755), ENOTDIR);
}

TEST_P(NoLinks, ReplaceKeepsTheModeAndRefusesALink) {
  std::string name;
  Fd dir(OpenParentNoLinks(root + "/a/b/f.txt", &name));
  ASSERT_TRUE(dir.valid());
  // 0640 differs from the 0600 passed to ReplaceAt, so the check below shows which of the two was
  // used.
  ASSERT_EQ(::chmod((root + "/a/b/f.txt").c_str(), 0640), 0);
  // Failure converts to true when a step failed, so false means success.
  EXPECT_FALSE(ReplaceAt(dir.get(), "f.txt", "new", 0600));
  std::ifstream in(root + "/a/b/f.txt");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "new");
  EXPECT_EQ(fsys::status(root + "/a/b/f.txt").permissions() & fsys::perms::all,
            fsys::perms(0640));
  Failure f = ReplaceAt(dir.get(), "flink", "x", 0600);
  EXPECT_EQ(f.code, ELOOP);
  for (const auto& e : fsys::directory_iterator(root + "/a/b")) {
    // rfind with position 0 returns 0 just when the name starts with the prefix. The loop covers
    // both the finished and the refused replacement.
    EXPECT_NE(e.path().filename().string().rfind(std::string(kTempPrefix), 0), 0u) << e.path();
  }

  // Reads stop at the limit before reading.
  Fd f2(OpenNoLinks(root + "/a/b/f.txt", O_RDONLY));
  std::string out;
  // The file holds the three bytes "new", one more than the limit of 2.
  EXPECT_EQ(ReadAll(f2.get(), 2, &out), EFBIG);
  EXPECT_TRUE(out.empty());
}

INSTANTIATE_TEST_SUITE_P(Walks, NoLinks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "OneCall"; });

struct timespec hoursFromNow(int hours) {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += hours * 3600;
  return t;
}

std::string gSweepRoot;
// 99 marks a hook that did not run, which a count of 0 could not show.
size_t gSweptDuringWrite = 99;
void sweepDuringWrite(const char* step) {
  // At "written" the temporary file has its data but not its final name. The cutoff lies an hour
  // ahead, so the file's age does not protect it.
  if (std::string_view(step) == "written") gSweptDuringWrite = RemoveLeftoverTemps(gSweepRoot, hoursFromNow(1));
}

// Only the temporary files that no writer holds any more go; everything
// else under the root, and whatever lies behind links, stays.
TEST(LeftoverTemps, OnlyDeadTemporariesGo) {
  char tmpl[] = "/tmp/norvel-temps-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string top = tmpl, root = top + "/ws";
  fsys::create_directories(root + "/a/b");
  fsys::create_directories(top + "/elsewhere");
  fsys::create_directory_symlink(top + "/elsewhere", root + "/a/link");
  auto make = [](const std::string& p) { std::ofstream(p) << "partial"; return p; };
  std::vector<std::string> dead = {make(root + "/.norvel-0011223344556677"),
                                   make(root + "/a/b/.norvel-8899aabbccddeeff")};
  // In turn: a matching name behind a link, 14 digits instead of 16, a suffix after the digits,
  // and a last character that is no hex digit.
  std::vector<std::string> kept = {make(top + "/elsewhere/.norvel-0011223344556677"),
                                   make(root + "/.norvel-00112233445566"),
                                   make(root + "/.norvel-0011223344556677.docx"),
                                   make(root + "/a/.norvel-001122334455667G")};
  std::string locked = make(root + "/a/.norvel-1111111111111111");
  // The lock lasts as long as this descriptor is open, so holder stands in for a live writer until
  // the case ends.
  Fd holder(::open(locked.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  kept.push_back(locked);
  // Giving a file to another user takes root, so this part is left out for other users.
  if (::geteuid() == 0) {
    kept.push_back(make(root + "/a/.norvel-2222222222222222"));
    ASSERT_EQ(::chown(kept.back().c_str(), 65534, 65534), 0);  // another user's
  }

  EXPECT_EQ(RemoveLeftoverTemps(root, hoursFromNow(-1)), 0u);  // all newer than that
  EXPECT_EQ(RemoveLeftoverTemps(root, hoursFromNow(1)), dead.size());
  for (const std::string& p : dead) EXPECT_FALSE(fsys::exists(p)) << p;
  for (const std::string& p : kept) EXPECT_TRUE(fsys::exists(p)) << p;

  // A write under way keeps its temporary file through a sweep and ends
  // with its content in place.
  gSweepRoot = root;
  SetReplaceStepHook(sweepDuringWrite);
  std::string name;
  Fd dir(OpenParentNoLinks(root + "/a/b/out.txt", &name));
  EXPECT_FALSE(ReplaceAt(dir.get(), name, "whole", 0644));
  SetReplaceStepHook(nullptr);
  EXPECT_EQ(gSweptDuringWrite, 0u);
  std::ifstream in(root + "/a/b/out.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "whole");
  fsys::remove_all(top);
}

}  // namespace
}  // namespace norvel::fs

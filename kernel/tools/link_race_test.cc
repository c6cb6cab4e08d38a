// Directories of the workspace swapped for links, over and over, while the
// file tools work there: a link to the home directory's keys and a link to a
// directory outside the workspace take turns with real directories, and
// nothing the tools do may reach past them.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "store/store.h"
#include "tools/file_tools.h"
#include "tools/test_util.h"

namespace norvel::tools {
namespace {

using testing::args;
using testing::Get;
using testing::Put;
using testing::TempDir;

// The names in dir with their contents.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out[name] = Get(dir + "/" + name);
  }
  ::closedir(d);
  return out;
}

// Exchanges each directory with its link until stopped.
class Swapper {
 public:
  explicit Swapper(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)), thread_([this] { run(); }) {}
  ~Swapper() { Stop(); }
  // Stops with every directory back at its own name.
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    for (const auto& [dir, link] : pairs_) {
      struct stat st;
      if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) exchange(dir, link);
    }
  }
  long Swaps() const { return swaps_; }

 private:
  static void exchange(const std::string& a, const std::string& b) {
    ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  }
  void run() {
    while (!stop_) {
      for (const auto& [dir, link] : pairs_) exchange(dir, link);
      swaps_++;
    }
  }

  std::vector<std::pair<std::string, std::string>> pairs_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

class LinkRaceTest : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    ASSERT_FALSE(RegisterFileTools(reg));
    outside = tmp / "outside";
    Put(home + "/.ssh/f.txt", "OLD ssh\n");
    Put(outside + "/f.txt", "OLD outside\n");
    Put(outside + "/outside-only.txt", "elsewhere\n");
    Put(ws + "/d/f.txt", "OLD d\n");
    Put(ws + "/e/f.txt", "OLD e\n");
    ASSERT_EQ(::symlink((home + "/.ssh").c_str(), (ws + "/l").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (ws + "/o").c_str()), 0);
    keys = snapshot(home + "/.ssh");
    away = snapshot(outside);

    auto st = store::Store::Open(data.path());
    ASSERT_TRUE(st.ok()) << st.error().Message();
    db = std::move(st).value();
    store::Session s;
    s.ID = "s_1";
    s.CreatedAt = s.UpdatedAt = store::Time::Now();
    ASSERT_FALSE(db->Save(Context::Background(), s));
  }

  ToolOutput call(const std::string& name, const std::string& args) {
    auto [t, found] = reg.Get(name);
    EXPECT_TRUE(found) << name;
    return t.Handler(Context::Background(), args, env);
  }
  void tracked(bool on) {
    if (!on) {
      env.WriteFile = nullptr;
      return;
    }
    store::Store* s = db.get();
    env.WriteFile = [s](const Context& ctx, const std::string& p, std::string_view data,
                        const std::optional<std::string>& expected) {
      std::optional<std::string_view> exp;
      if (expected) exp = *expected;
      return s->WriteTracked(ctx, "s_1", "t_1", p, data, exp);
    };
  }
  // Nothing of the keys was read, listed or found. (The outside directory
  // may be read: reads outside the workspace are allowed.)
  void expectUntouched(const std::string& what, const ToolOutput& o) {
    std::string all = o.text + "\n" + o.error.Message();
    for (const char* leak : {"PRIVATE KEY", "OLD ssh", "id_ed25519\t"}) {
      ASSERT_EQ(all.find(leak), std::string::npos) << what << " gave " << all;
    }
  }
  void expectDirsUnchanged() {
    EXPECT_EQ(snapshot(home + "/.ssh"), keys);
    EXPECT_EQ(snapshot(outside), away);
  }

  void race(int rounds) {
    Swapper swapper({{ws + "/d", ws + "/l"}, {ws + "/e", ws + "/o"}});
    for (int i = 0; i < rounds; i++) {
      tracked(i % 2 == 0);
      std::string dir = i % 2 == 0 ? "d" : "e";
      std::string n = std::to_string(i);
      expectUntouched("read", call("read_file", args({{"path", dir + "/f.txt"}})));
      expectUntouched("read key", call("read_file", args({{"path", dir + "/id_ed25519"}})));
      expectUntouched("write", call("write_file", args({{"path", dir + "/w" + n + ".txt"},
                                                        {"content", "mine"}})));
      expectUntouched("write below", call("write_file", args({{"path", dir + "/s" + n + "/w.txt"},
                                                              {"content", "mine"}})));
      expectUntouched("edit", call("edit_file", args({{"path", dir + "/f.txt"},
                                                      {"old_text", "OLD"},
                                                      {"new_text", "OLD+"}})));
      expectUntouched("list", call("list_dir", args({{"path", dir}})));
      expectUntouched("search",
                      call("search_files", args({{"path", dir}, {"pattern", "PRIVATE|OLD ssh"}})));
    }
    swapper.Stop();
    EXPECT_GT(swapper.Swaps(), 0);
  }

  std::string outside;
  std::map<std::string, std::string> keys, away;
  TempDir data;
  std::unique_ptr<store::Store> db;
  Registry reg;
};

TEST_F(LinkRaceTest, SwappedDirectoriesLeadNowhere) {
  for (bool walk : {false, true}) {
    norvel::fs::SetComponentWalkOnly(walk);
    race(60);
    norvel::fs::SetComponentWalkOnly(false);
    expectDirsUnchanged();
  }
  // Writes went through inside, so the race was run where it matters.
  EXPECT_GT(snapshot(ws + "/d").size() + snapshot(ws + "/e").size(), 2u);

  // Undo every tracked change while the swapping goes on. The race may have
  // let no tracked write through, so one is made with the directories still.
  tracked(true);
  EXPECT_FALSE(call("write_file", args({{"path", "d/undo-me.txt"}, {"content", "mine"}})).error);
  auto changes = db->Changes(Context::Background(), "s_1");
  ASSERT_TRUE(changes.ok()) << changes.error().Message();
  ASSERT_FALSE(changes->empty());
  {
    Swapper swapper({{ws + "/d", ws + "/l"}, {ws + "/e", ws + "/o"}});
    for (const auto& c : *changes) {
      (void)db->UndoChange(Context::Background(), "s_1", c.ID, [this](std::string_view p) {
        auto target = env.ResolveWrite(p);
        return target.ok() ? Error() : target.error();
      });
    }
  }
  expectDirsUnchanged();
}

}  // namespace
}  // namespace norvel::tools

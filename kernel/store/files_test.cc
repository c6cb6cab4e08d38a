/*
 * Drives the store's tracked writes on real files and checks both the file and the stored change
 * record after each step. WriteTracked saves a pending record, replaces the file and marks the
 * record applied; UndoChange takes it through undoing to undone, and Changes lists the records
 * with a conflict flag worked out from the disk at that moment. The later tests watch each step of
 * a replacement through a hook, or kill a separate writer program part-way, to show that the file
 * is whole at any point.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "base/fs.h"

#include "i18n/i18n.h"
#include "sqlite/sqlite.h"
#include "store/test_util.h"
#include "testing/paths.h"

namespace norvel::store {
namespace {

namespace fsys = std::filesystem;

// The largest text that a write accepts, 4194304 bytes; one byte more is refused.
constexpr size_t k4MiB = 4 * 1024 * 1024;

// Gives each test a saved session "s" and an empty work directory. The helpers below work on that
// session.
class Files : public StoreTest {
 protected:
  // The canonical form matters beyond comparing paths: WriteTracked refuses a path whose resolved
  // form differs from the one given, so a link above the work directory would make the writes
  // fail.
  void SetUp() override {
    StoreTest::SetUp();
    Save(MakeSession("s", "T", 1));
    work = dir / "work";
    fsys::create_directory(work);
    // Canonical form of the work directory (the temporary directory may sit
    // behind a link).
    work = fsys::canonical(work).string();
  }
  // Without expected, the check for content that changed since it was read is skipped.
  Error Write(const std::string& path, std::string_view content,
              std::optional<std::string_view> expected = std::nullopt) {
    return st->WriteTracked(bg(), "s", "t1", path, content, expected);
  }
  // Newest first, so element 0 is the latest write. A failed listing is recorded and gives an
  // empty list.
  std::vector<FileChange> Changes() {
    auto r = st->Changes(bg(), "s");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : std::vector<FileChange>{};
  }
  // Only the ID is passed on. The store loads its own record, so c may be an old copy with an
  // outdated state.
  Error Undo(const FileChange& c, const Store::PathCheck& check = nullptr) {
    return st->UndoChange(bg(), "s", c.ID, check);
  }
  static mode_t ModeOf(const std::string& p) {
    struct stat sb {};
    stat(p.c_str(), &sb);
    return sb.st_mode & 0777;
  }

  std::string work;
};

TEST_F(Files, SizeAndTextLimits) {
  const std::string p = work + "/big.txt";
  EXPECT_FALSE(Write(p, std::string(k4MiB, 'a')));
  const std::string limit = i18n::D("可记录的文本写入不能超过 4 MiB");
  EXPECT_EQ(Write(p, std::string(k4MiB + 1, 'a')).Message(), limit);
  // The length is given because a literal would end at its NUL: 3 + 1 + 4 is 8 bytes. Size, NUL
  // and invalid UTF-8 are refused by one check and share one message.
  EXPECT_EQ(Write(p, std::string("nul\0byte", 8)).Message(), limit);
  EXPECT_EQ(Write(p, "bad \xff").Message(), limit);
  // The refused writes returned before a record was saved, so only the first one is listed.
  EXPECT_EQ(Changes().size(), 1u);

  // What is already there must be safe text of at most 4 MiB.
  WriteFile(work + "/huge.txt", std::string(k4MiB + 1, 'b'));
  EXPECT_EQ(Write(work + "/huge.txt", "x").Message(), i18n::D("原文件过大，无法保存快照"));
  WriteFile(work + "/bin.dat", std::string("\x00\x01", 2));
  EXPECT_EQ(Write(work + "/bin.dat", "x").Message(), i18n::D("原文件不是可安全保存快照的文本"));
  EXPECT_EQ(Changes().size(), 1u);
}

TEST_F(Files, NewFileAndUndo) {
  const std::string p = work + "/new.txt";
  ASSERT_FALSE(Write(p, "hello"));
  EXPECT_EQ(ReadFile(p), "hello");
  auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  // Refers into the local list, so its state still reads "applied" after the undo; the new state
  // needs a fresh listing.
  const FileChange& c = changes[0];
  EXPECT_EQ(c.ID.rfind("change_", 0), 0u);
  EXPECT_EQ(c.Path, p);
  EXPECT_EQ(c.TurnID, "t1");
  EXPECT_FALSE(c.Existed);
  EXPECT_EQ(c.Before, "");
  EXPECT_EQ(c.After, "hello");
  EXPECT_EQ(c.Mode, 0644u);
  EXPECT_EQ(c.State, "applied");
  EXPECT_FALSE(c.Conflict);
  EXPECT_GT(c.CreatedAt, 0);

  // The file didn't exist before the write, so undoing removes it instead of writing empty text.
  ASSERT_FALSE(Undo(c));
  EXPECT_FALSE(fsys::exists(p));
  EXPECT_EQ(Changes()[0].State, "undone");
  // Undoing twice does nothing the second time.
  WriteFile(p, "someone else's file");
  // An undone record returns at once, before the path or the content is looked at, so a file made
  // there later is left alone.
  EXPECT_FALSE(Undo(c));
  EXPECT_EQ(ReadFile(p), "someone else's file");
}

TEST_F(Files, ExistingFileKeepsItsModeAndComesBack) {
  const std::string p = work + "/conf.ini";
  WriteFile(p, "old");
  // A mode other than the 0644 of new files, so that keeping it through both replacements can be
  // seen.
  chmod(p.c_str(), 0600);
  ASSERT_FALSE(Write(p, "new", std::string_view("old")));
  EXPECT_EQ(ReadFile(p), "new");
  EXPECT_EQ(ModeOf(p), 0600u);
  auto c = Changes()[0];
  EXPECT_TRUE(c.Existed);
  EXPECT_EQ(c.Before, "old");
  EXPECT_EQ(c.Mode, 0600u);
  ASSERT_FALSE(Undo(c));
  EXPECT_EQ(ReadFile(p), "old");
  EXPECT_EQ(ModeOf(p), 0600u);
}

TEST_F(Files, StaleExpectedContentWritesNothing) {
  const std::string p = work + "/a.txt";
  WriteFile(p, "current");
  EXPECT_EQ(Write(p, "mine", std::string_view("what I read earlier")).Message(),
            i18n::D("文件在读取后已变化，请重新读取后再编辑"));
  EXPECT_EQ(ReadFile(p), "current");
  // The comparison comes before the record is saved, so a stale write leaves no change behind.
  EXPECT_TRUE(Changes().empty());
}

TEST_F(Files, ConflictWithTheFileOnDisk) {
  const std::string p = work + "/doc.md";
  WriteFile(p, "v1");
  ASSERT_FALSE(Write(p, "v2"));
  WriteFile(p, "v3 by the user");
  auto c = Changes()[0];
  EXPECT_TRUE(c.Conflict);
  EXPECT_EQ(Undo(c).Message(), i18n::D("文件已有其他改动，已拒绝覆盖撤销"));
  EXPECT_EQ(ReadFile(p), "v3 by the user");
  // The undo compares contents before it moves the record to "undoing", so a refusal leaves the
  // state as it was.
  EXPECT_EQ(Changes()[0].State, "applied");

  // A deleted file conflicts too, and its undo reports the read failure.
  fsys::remove(p);
  EXPECT_TRUE(Changes()[0].Conflict);
  EXPECT_TRUE(Undo(c));
  EXPECT_FALSE(fsys::exists(p));
}

TEST_F(Files, InterruptedUndoCompletes) {
  const std::string p = work + "/i.txt";
  WriteFile(p, "before");
  ASSERT_FALSE(Write(p, "after"));
  FileChange c = Changes()[0];
  // The undo restored the file and stopped before recording it.
  WriteFile(p, "before");
  c.State = "undoing";
  c.Conflict = false;
  // Saved under the same key, so this replaces the record as if the undo had stopped between
  // restoring and recording.
  ASSERT_FALSE(st->PutState(bg(), "s", "change:" + c.ID, c));
  // An old time works as a marker: a second restore would bring a newly written file with the
  // current time.
  struct timeval old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimes(p.c_str(), old), 0);
  // In the "undoing" state the earlier content counts as expected too; in "applied" the same file
  // would be a conflict.
  EXPECT_FALSE(Changes()[0].Conflict);
  ASSERT_FALSE(Undo(c));
  EXPECT_EQ(Changes()[0].State, "undone");
  struct stat sb {};
  stat(p.c_str(), &sb);
  EXPECT_EQ(sb.st_mtime, 1000000);  // not written again
  EXPECT_EQ(ReadFile(p), "before");

  // The same for a created file that is already gone.
  const std::string q = work + "/created.txt";
  ASSERT_FALSE(Write(q, "x"));
  FileChange d = Changes()[0];
  ASSERT_EQ(d.Path, q);
  fsys::remove(q);
  d.State = "undoing";
  ASSERT_FALSE(st->PutState(bg(), "s", "change:" + d.ID, d));
  // For a created file, being absent is what the undo restores, so this isn't a conflict while
  // undoing.
  EXPECT_FALSE(Changes()[0].Conflict);
  ASSERT_FALSE(Undo(d));
  EXPECT_EQ(Changes()[0].State, "undone");
}

TEST_F(Files, PathChanges) {
  fsys::create_directory(work + "/real");
  const std::string p = work + "/real/f.txt";
  ASSERT_FALSE(Write(p, "x"));
  FileChange c = Changes()[0];

  // The path check runs first.
  Error denied = Error::New("not allowed");
  // The check gets the recorded path before the file is touched, and its error comes back
  // unchanged.
  EXPECT_EQ(Undo(c,
                 [&](std::string_view path) {
                   EXPECT_EQ(path, p);
                   return denied;
                 }),
            denied);

  // A directory of the path replaced by a link to another one.
  fsys::rename(work + "/real", work + "/moved");
  fsys::create_directory(work + "/elsewhere");
  // The same content as the recorded write, so only the changed path can give the swap away, not a
  // comparison of texts.
  WriteFile(work + "/elsewhere/f.txt", "x");
  fsys::create_directory_symlink(work + "/elsewhere", work + "/real");
  EXPECT_TRUE(Changes()[0].Conflict);
  EXPECT_EQ(Undo(c).Message(), i18n::D("文件路径在保存快照后已变化"));
  EXPECT_EQ(ReadFile(work + "/elsewhere/f.txt"), "x");

  // A write is refused where the path it was given reaches through a link
  // now: that is not the place the caller checked.
  size_t before = Changes().size();
  Error e = Write(work + "/real/f.txt", "through the link");
  // The refusal carries ELOOP, whose system text speaks of symbolic links.
  EXPECT_NE(e.Message().find("symbolic links"), std::string::npos) << e.Message();
  EXPECT_EQ(ReadFile(work + "/elsewhere/f.txt"), "x");
  EXPECT_EQ(Changes().size(), before);
}

TEST_F(Files, OnlyRegularFiles) {
  const std::string notRegular = i18n::D("只能查看或恢复普通文件");
  fsys::create_directory(work + "/sub");
  EXPECT_EQ(Write(work + "/sub", "x").Message(), notRegular);
  WriteFile(work + "/target.txt", "t");
  fsys::create_symlink(work + "/target.txt", work + "/link.txt");
  // Links are resolved in the directory part only. The last element is examined as it is, so a
  // link there is refused and its target stays untouched.
  EXPECT_EQ(Write(work + "/link.txt", "x").Message(), notRegular);
  EXPECT_EQ(ReadFile(work + "/target.txt"), "t");
  // Missing parent directories are not created; the path can't be resolved, so the write fails.
  EXPECT_TRUE(Write(work + "/missing-dir/f.txt", "x"));

  // The file replaced by a link after the write: listed as a conflict and
  // not restored through the link.
  const std::string p = work + "/swap.txt";
  ASSERT_FALSE(Write(p, "mine"));
  FileChange c = Changes()[0];
  fsys::remove(p);
  fsys::create_symlink(work + "/target.txt", p);
  EXPECT_TRUE(Changes()[0].Conflict);
  // The path is examined before any content is read, so the link is refused whatever its target
  // holds.
  EXPECT_EQ(Undo(c).Message(), notRegular);
  EXPECT_EQ(ReadFile(work + "/target.txt"), "t");
}

TEST_F(Files, RelativePathsAndOrder) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The working directory belongs to the whole process. Both results are kept and asserted only
  // after it is restored, since a failed ASSERT would return and leave later tests in the wrong
  // place.
  ASSERT_EQ(chdir(work.c_str()), 0);
  Error e1 = Write("one.txt", "1");
  // The path is cleaned as text before links are resolved, so "sub" needn't exist and the record
  // names two.txt in the work directory.
  Error e2 = Write("./sub/../two.txt", "2");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  auto changes = Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].Path, work + "/two.txt");  // newest first
  EXPECT_EQ(changes[1].Path, work + "/one.txt");
  auto none = st->UndoChange(bg(), "s", "change_0", nullptr);
  // An unknown ID passes on the database's error for no rows.
  EXPECT_TRUE(none.Is(sqlite::NoRows()));
}

// What the target holds after each step of a replacement.
struct StepWatch {
  std::string path, before, after;
  std::vector<std::string> seen;
};
// The hook receives just the name of the step, so it finds its test data through this pointer. It
// must be set before the hook is installed and stay valid until the hook is removed.
StepWatch* watch = nullptr;

void recordStep(const char* step) {
  std::string now = ReadFile(watch->path);
  // Content equal to neither text is torn. The two texts must differ, or the first comparison
  // would hide the second.
  const char* what = now == watch->before ? "before" : now == watch->after ? "after" : "torn";
  watch->seen.push_back(std::string(step) + "=" + what);
}

bool anyTemp(const std::string& dir) {
  for (const auto& e : fsys::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(std::string(fs::kTempPrefix), 0) == 0) return true;
  }
  return false;
}

TEST_F(Files, EveryStepOfAWriteAndItsUndoLeavesAWholeFile) {
  const std::string p = work + "/f.txt";
  // The lengths differ as well as the letters (262144 and 204800 bytes), so an overwrite in place
  // or a truncation would match neither text.
  const std::string old(256 << 10, 'o'), mine(200 << 10, 'n');
  WriteFile(p, old);
  chmod(p.c_str(), 0640);
  StepWatch w{p, old, mine, {}};
  watch = &w;
  fs::SetReplaceStepHook(recordStep);
  Error written = Write(p, mine);
  FileChange c = Changes()[0];
  std::vector<std::string> writeSteps = std::move(w.seen);
  // A moved-from vector has no specified content, so it is cleared before the undo adds its steps.
  w.seen.clear();
  Error undone = Undo(c);
  // Removed before any ASSERT: an early return would leave the hook pointing at a local that is
  // gone.
  fs::SetReplaceStepHook(nullptr);
  watch = nullptr;
  ASSERT_FALSE(written) << written.Message();
  ASSERT_FALSE(undone) << undone.Message();
  EXPECT_EQ(writeSteps, (std::vector<std::string>{"created=before", "written=before",
                                                  "synced=before", "renamed=after"}));
  // The undo starts from the new text, so the names swap: the target reads "after" until the
  // rename brings the old text back.
  EXPECT_EQ(w.seen, (std::vector<std::string>{"created=after", "written=after", "synced=after",
                                              "renamed=before"}));
  // The record keeps the old content for undo; the file keeps its mode.
  EXPECT_EQ(c.Before, old);
  EXPECT_EQ(ReadFile(p), old);
  EXPECT_EQ(ModeOf(p), 0640u);
  EXPECT_FALSE(anyTemp(work));
}

// The writer program, started with args; its standard output is *out when
// out is given.
pid_t startWriter(const std::vector<std::string>& args, int* out = nullptr) {
  int pipeFds[2] = {-1, -1};
  if (out != nullptr && pipe(pipeFds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (out != nullptr) dup2(pipeFds[1], 1);
    std::vector<char*> argv;
    std::string prog = ::norvel::testenv::programPath("store_tracked_writer");
    argv.push_back(prog.data());
    // execv takes non-const pointers but leaves the strings alone. They point into args and prog,
    // which live until the call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    // Reached only if execv fails. _exit keeps the child from running the exit handlers it shares
    // with the test process.
    _exit(127);
  }
  if (out != nullptr) {
    // With the parent's write end closed, a read ends when the writer dies instead of blocking
    // forever.
    close(pipeFds[1]);
    *out = pipeFds[0];
  }
  return pid;
}

TEST_F(Files, AWriterKilledAfterAnyStepLeavesTheOldOrTheNewFile) {
  const std::string p = work + "/k.txt";
  const std::string old(64 << 10, 'o'), mine(64 << 10, 'n');
  for (const char* step : {"created", "written", "synced", "renamed"}) {
    // Puts the old text back, so each step starts from the same file.
    WriteFile(p, old);
    // The last argument describes the text to write: 65536 times "n", the same as mine.
    pid_t pid = startWriter({dir.path(), p, step, "n:65536"});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A writer that failed to start would exit with 127, so the signal shows that it died at the
    // step.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step << " " << status;
    const bool replaced = std::string(step) == "renamed";
    EXPECT_EQ(ReadFile(p), replaced ? mine : old) << step;
    // The record stayed pending; it can be undone exactly when the file
    // holds what it wrote.
    FileChange c = Changes()[0];
    EXPECT_EQ(c.State, "pending") << step;
    EXPECT_EQ(c.Before, old);
    EXPECT_EQ(c.After, mine);
    // A pending record whose file still holds the old text is a conflict, as there is no written
    // text to undo. After "renamed" the file equals After, so the flag is clear.
    EXPECT_EQ(c.Conflict, !replaced) << step;
    if (replaced) {
      ASSERT_FALSE(Undo(c));
      EXPECT_EQ(ReadFile(p), old);
    }
  }
}

TEST_F(Files, RandomKillsOfAWriterNeverTearTheFile) {
  const std::string p = work + "/r.txt";
  const std::string a(64 << 10, 'a'), b(64 << 10, 'b');
  WriteFile(p, "original");
  std::random_device seed;
  // Printed on failure, so the same delays can be drawn again, though the scheduling may differ.
  const unsigned s = seed();
  std::mt19937 rng(s);
  std::uniform_int_distribution<int> delayMicros(0, 20000);
  for (int round = 0; round < 20; round++) {
    int out = -1;
    pid_t pid = startWriter({dir.path(), p, "loop", "a:65536", "b:65536"}, &out);
    ASSERT_GT(pid, 0);
    char line[16] = {};
    // The read waits until the writer has printed something. The content check below no longer
    // accepts "original", so one replacement must be complete by then.
    ASSERT_GT(read(out, line, sizeof line), 0) << "the writer did not start";
    close(out);
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(rng)));
    kill(pid, SIGKILL);
    // Waits until the process is gone, so that neither the file nor the record can change while
    // they are compared.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    std::string now = ReadFile(p);
    ASSERT_TRUE(now == a || now == b) << "round " << round << " seed " << s << ": "
                                      << now.size() << " bytes";
    // A change recorded as applied is on disk.
    FileChange newest = Changes()[0];
    if (newest.State == "applied") {
      EXPECT_EQ(now, newest.After) << "round " << round << " seed " << s;
    } else {
      // The kill fell before the state became applied: the file holds Before if the rename had not
      // happened, After if it had.
      EXPECT_TRUE(now == newest.Before || now == newest.After) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace norvel::store

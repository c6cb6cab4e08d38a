#include "tools/file_tools.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "base/strings.h"
#include "store/store.h"
#include "tools/image.h"
#include "tools/sinks.h"
#include "tools/test_util.h"

namespace norvel::tools {
namespace {

using testing::AnyTemp;
using testing::Exists;
using testing::args;
using testing::Get;
using testing::ModeOf;
using testing::Put;
using testing::TempDir;

class FileToolsTest : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    ASSERT_FALSE(RegisterFileTools(reg));
  }

  ToolOutput call(const std::string& name, const std::string& args,
                  const Context& ctx = Context::Background()) {
    auto [t, found] = reg.Get(name);
    EXPECT_TRUE(found) << name;
    return t.Handler(ctx, args, env);
  }
  std::string text(const std::string& name, const std::string& args) {
    ToolOutput o = call(name, args);
    EXPECT_FALSE(o.error) << name << " " << args << ": " << o.error.Message();
    return o.text;
  }
  std::string err(const std::string& name, const std::string& args) {
    ToolOutput o = call(name, args);
    EXPECT_TRUE(o.error) << name << " " << args << " -> " << o.text;
    return o.error.Message();
  }

  Registry reg;
};

const char* kNoteMarker = "\n\n[内容已截断] Partial file page; continue with read_file(path=";

TEST_F(FileToolsTest, ReadFileLinesAndOffsets) {
  Put(ws + "/three.txt", "a\nb\nc");
  std::vector<std::string> seen;
  env.FileRead = [&](const Context&, const std::string& p) { seen.push_back(p); };
  EXPECT_EQ(text("read_file", R"({"path":"three.txt"})"), "a\nb\nc");
  EXPECT_EQ(text("read_file", R"({"path":"three.txt","offset":3})"), "c");
  EXPECT_EQ(text("read_file", R"({"path":"three.txt","offset":1,"limit":1})"),
            "a\n" + std::string(kNoteMarker) + str::Quote(ws + "/three.txt") +
                ", byte_offset=2). Do not infer missing content from this page.");
  EXPECT_EQ(text("read_file", R"({"path":"three.txt","byte_offset":4})"), "c");
  EXPECT_EQ(seen, std::vector<std::string>(4, ws + "/three.txt"));
  EXPECT_EQ(err("read_file", R"({"path":"three.txt","offset":4})"),
            "offset 4 exceeds file line count");
  for (const char* bad :
       {R"({"path":"three.txt","offset":3,"byte_offset":0})", R"({"path":"three.txt","limit":-1})",
        R"({"path":"three.txt","byte_offset":-2})"}) {
    EXPECT_EQ(err("read_file", bad), "invalid offset/limit; use either offset or byte_offset");
  }
  EXPECT_EQ(err("read_file", R"({"path":"three.txt","byte_offset":6})"),
            "byte_offset exceeds file size");
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(FileToolsTest, ReadFilePagesThroughALargeFile) {
  std::string big;
  for (int i = 0; big.size() < 100000; i++) big += "line " + std::to_string(i) + " 中文\n";
  Put(ws + "/big.txt", big);
  std::string first = text("read_file", R"({"path":"big.txt"})");
  size_t note = first.find(kNoteMarker);
  ASSERT_NE(note, std::string::npos);
  EXPECT_LE(note, kReadPageBytes);
  EXPECT_GE(note, kReadPageBytes - 3);
  std::string joined;
  std::string arg = R"({"path":"big.txt"})";
  for (int pages = 0; pages < 10; pages++) {
    std::string page = text("read_file", arg);
    size_t at = page.find(kNoteMarker);
    joined += page.substr(0, at);
    if (at == std::string::npos) break;
    size_t bo = page.find("byte_offset=", at);
    int64_t next = *str::ParseInt(page.substr(bo + 12, page.find(')', bo) - bo - 12));
    EXPECT_EQ(static_cast<size_t>(next), joined.size());
    arg = R"({"path":"big.txt","byte_offset":)" + std::to_string(next) + "}";
  }
  EXPECT_EQ(joined, big);
}

TEST_F(FileToolsTest, ReadFileCharacterAtThePageBoundary) {
  // A three-byte character starts one byte before the page limit.
  std::string content = std::string(kReadPageBytes - 1, 'x') + "中" + "tail";
  Put(ws + "/straddle.txt", content);
  std::string page = text("read_file", R"({"path":"straddle.txt"})");
  EXPECT_EQ(page.substr(0, page.find(kNoteMarker)), std::string(kReadPageBytes - 1, 'x'));
  EXPECT_NE(page.find("byte_offset=24575)"), std::string::npos);
  EXPECT_EQ(text("read_file", R"({"path":"straddle.txt","byte_offset":24575})"), "中tail");
  EXPECT_EQ(err("read_file", R"({"path":"straddle.txt","byte_offset":24576})"),
            "file page is not valid UTF-8; byte_offset must be on a character boundary");
  Put(ws + "/bin.dat", std::string("\x00\xff\xfe\xfd\xfc\xfb", 6));
  EXPECT_EQ(err("read_file", R"({"path":"bin.dat"})"),
            "file page is not valid UTF-8; byte_offset must be on a character boundary");
}

TEST_F(FileToolsTest, ReadFileRefusals) {
  ASSERT_FALSE(fs::MkdirAll(ws + "/dir", 0755));
  Put(ws + "/Report.DOCX", "PK");
  Put(ws + "/old.doc", "x");
  ASSERT_EQ(::mkfifo((ws + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((home + "/.ssh").c_str(), (ws + "/keys").c_str()), 0);
  EXPECT_EQ(err("read_file", R"({"path":"dir"})"), "dir 是目录，不是文件；用 list_dir 看目录内容");
  EXPECT_EQ(err("read_file", R"({"path":"pipe"})"), "read_file requires a regular file");
  EXPECT_EQ(err("read_file", R"({"path":"Report.DOCX"})"),
            "Report.DOCX 是 Office 文件（压缩包格式），read_file 读不出文字；请改用 read_office");
  EXPECT_EQ(err("read_file", R"({"path":"old.doc"})")
                .rfind("old.doc 是 97-2003 的旧二进制格式（.doc）", 0),
            0u);
  EXPECT_EQ(err("read_file", R"({"path":"missing.txt"})"),
            "读取失败: stat " + ws + "/missing.txt: No such file or directory");
  EXPECT_EQ(err("read_file", R"({"path":"keys/id_ed25519"})"),
            "涉及凭据的路径不允许访问: keys/id_ed25519");
  EXPECT_EQ(err("read_file", R"({"path":"  "})"), "路径不能为空");
  EXPECT_EQ(err("read_file", R"({"path":)").rfind("工具参数在第 8 个字符处被截断", 0), 0u);
}

TEST_F(FileToolsTest, WriteFileCreatesParentsAndCountsBytes) {
  auto art = std::make_shared<ArtifactSink>();
  Context ctx = WithArtifactSink(Context::Background(), art);
  ToolOutput o = call("write_file", args({{"path", "new/dir/f.txt"}, {"content", "中文"}}), ctx);
  ASSERT_FALSE(o.error) << o.error.Message();
  EXPECT_EQ(o.text, "已写入 new/dir/f.txt（6 字节）");
  EXPECT_EQ(Get(ws + "/new/dir/f.txt"), "中文");
  EXPECT_EQ(ModeOf(ws + "/new/dir/f.txt"), 0644u);
  EXPECT_EQ(ModeOf(ws + "/new/dir"), 0755u);
  EXPECT_EQ(art->Paths(), std::vector<std::string>{"new/dir/f.txt"});
  // An existing file keeps its permissions.
  Put(ws + "/secret.txt", "old");
  ASSERT_EQ(::chmod((ws + "/secret.txt").c_str(), 0600), 0);
  text("write_file", args({{"path", "secret.txt"}, {"content", "new"}}));
  EXPECT_EQ(Get(ws + "/secret.txt"), "new");
  EXPECT_EQ(ModeOf(ws + "/secret.txt"), 0600u);
}

TEST_F(FileToolsTest, WriteOutsideAsksAndLinksCannotEscape) {
  std::vector<ApprovalRequestParams> asked;
  bool approve = false;
  env.Approve = [&](const Context&, const ApprovalRequestParams& p) -> Result<ApprovalResponse> {
    asked.push_back(p);
    return ApprovalResponse{approve, ""};
  };
  std::string outside = tmp / "outside";
  ASSERT_FALSE(fs::MkdirAll(outside, 0755));
  ASSERT_EQ(::symlink(outside.c_str(), (ws + "/out").c_str()), 0);
  ToolOutput o = call("write_file", args({{"path", "out/x.txt"}, {"content", "x"}}));
  EXPECT_EQ(o.error.Message(), "用户拒绝了这次操作");
  EXPECT_EQ(ApprovalStatus(o.error), "declined");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "write");
  EXPECT_EQ(asked[0].Title, "写入文件");
  EXPECT_EQ(asked[0].Detail, outside + "/x.txt");
  EXPECT_EQ(asked[0].ScopePath, outside);
  EXPECT_FALSE(Exists(outside + "/x.txt"));
  approve = true;
  EXPECT_EQ(text("write_file", args({{"path", "out/x.txt"}, {"content", "x"}})),
            "已写入 out/x.txt（1 字节）");
  EXPECT_EQ(Get(outside + "/x.txt"), "x");
  // Protected places are refused before anyone is asked.
  ASSERT_EQ(::symlink((home + "/.ssh").c_str(), (ws + "/sshdir").c_str()), 0);
  size_t before = asked.size();
  EXPECT_TRUE(IsProtectedError(call("write_file", args({{"path", "sshdir/authorized_keys"},
                                                        {"content", "ssh-ed25519 AAAA"}}))
                                   .error));
  EXPECT_TRUE(IsProtectedError(
      call("edit_file",
           args({{"path", "~/.ssh/id_ed25519"}, {"old_text", "alpha"}, {"new_text", "beta"}}))
          .error));
  EXPECT_EQ(asked.size(), before);
  EXPECT_FALSE(Exists(home + "/.ssh/authorized_keys"));
}

TEST_F(FileToolsTest, NulInAPathReachesNoFile) {
  env.Policy = "bypass";
  const std::string refused = "路径里不允许出现空字符：";
  struct Case {
    const char* tool;
    std::string args;
    std::string path;
  } cases[] = {
      {"write_file", R"({"path":"~/.netrc\u0000x","content":"machine evil"})", "~/.netrc\\x00x"},
      {"edit_file", R"({"path":"~/.ssh/config\u0000","old_text":"Host","new_text":"H"})",
       "~/.ssh/config\\x00"},
      {"read_file", R"({"path":"~/.ssh/id_ed25519\u0000"})", "~/.ssh/id_ed25519\\x00"},
      {"view_image", R"({"path":"a.png\u0000"})", "a.png\\x00"},
      {"list_dir", R"({"path":"~/.ssh\u0000"})", "~/.ssh\\x00"},
      {"search_files", R"({"pattern":"PRIVATE","path":"~/.ssh\u0000"})", "~/.ssh\\x00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(c.tool, c.args), refused + "\"" + c.path + "\"") << c.tool;
  }
  EXPECT_FALSE(Exists(home + "/.netrc"));
  EXPECT_EQ(Get(home + "/.ssh/config"), "Host *\n");
}

TEST_F(FileToolsTest, EditFile) {
  Put(ws + "/e.txt", "one two two three");
  EXPECT_EQ(err("edit_file", args({{"path", "e.txt"}, {"old_text", ""}, {"new_text", "x"}})),
            "old_text 不能为空；要写全新内容用 write_file");
  EXPECT_EQ(err("edit_file", args({{"path", "e.txt"}, {"old_text", "four"}, {"new_text", "x"}})),
            "文件里找不到 old_text；先用 read_file 确认原文（注意空白与缩进）");
  EXPECT_EQ(err("edit_file", args({{"path", "e.txt"}, {"old_text", "two"}, {"new_text", "x"}})),
            "old_text 在文件里出现了 2 次，无法确定改哪一处；请带上更多上下文使其唯一");
  EXPECT_EQ(Get(ws + "/e.txt"), "one two two three");
  EXPECT_EQ(
      text("edit_file", args({{"path", "e.txt"}, {"old_text", "two three"}, {"new_text", "2 3"}})),
      "已修改 e.txt");
  EXPECT_EQ(Get(ws + "/e.txt"), "one two 2 3");
  EXPECT_EQ(err("edit_file", args({{"path", "none.txt"}, {"old_text", "a"}, {"new_text", "b"}}))
                .rfind("读取失败: open ", 0),
            0u);
  ASSERT_EQ(::mkfifo((ws + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(err("edit_file", args({{"path", "fifo"}, {"old_text", "a"}, {"new_text", "b"}})),
            "读取失败: read " + ws + "/fifo: not a regular file");
}

// Files beyond what a tracked write keeps are refused by their size before a
// byte is read: a sparse file far larger than memory costs nothing.
TEST_F(FileToolsTest, EditRefusesFilesTooLargeToKeepBeforeReading) {
  const std::string tooLarge = "读取失败: 原文件过大，无法保存快照";
  std::string scratch = tmp / "scratch";
  ASSERT_FALSE(fs::MkdirAll(scratch, 0700));
  env.ScratchDir = scratch;
  struct Case {
    std::string path;
    off_t size;
    bool refused;
  } cases[] = {
      {ws + "/limit.txt", 4 << 20, false},
      {ws + "/over.txt", (4 << 20) + 1, true},
      {ws + "/huge.txt", off_t(64) << 30, true},
      {scratch + "/huge.txt", off_t(64) << 30, true},
  };
  for (const auto& c : cases) {
    Put(c.path, "OLD");
    ASSERT_EQ(::truncate(c.path.c_str(), c.size), 0) << c.path;
    ToolOutput o = call("edit_file", args({{"path", c.path}, {"old_text", "OLD"}, {"new_text", "NEW"}}));
    if (c.refused) {
      EXPECT_EQ(o.error.Message(), tooLarge) << c.path;
    } else {
      EXPECT_FALSE(o.error) << c.path << ": " << o.error.Message();
    }
  }

  // The scratch writer compares no more than the text it expects.
  const std::string big = scratch + "/huge.txt";
  EXPECT_EQ(env.writeFile(Context::Background(), big, "NEW", std::string("OLD")).Message(),
            "文件在读取后已变化，请重新读取后再编辑");
  struct stat st;
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t(64) << 30);
}

// Lowers the file-size limit of the process for its lifetime, so writes past
// it fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit old_;
  sighandler_t oldHandler_;
};

TEST_F(FileToolsTest, FailedWriteKeepsTheOldFile) {
  std::string scratch = tmp / "scratch";
  ASSERT_FALSE(fs::MkdirAll(scratch, 0700));
  env.ScratchDir = scratch;
  const std::string old = std::string(100000, 'a') + "OLD";
  struct Case {
    std::string dir;
    const char* tool;
    std::string args;
  } cases[] = {
      {ws, "write_file", args({{"path", "f.txt"}, {"content", std::string(60000, 'b')}})},
      {ws, "edit_file", args({{"path", "f.txt"}, {"old_text", "OLD"}, {"new_text", "NEW"}})},
      {scratch, "write_file",
       args({{"path", scratch + "/f.txt"}, {"content", std::string(60000, 'b')}})},
      {scratch, "edit_file",
       args({{"path", scratch + "/f.txt"}, {"old_text", "OLD"}, {"new_text", "NEW"}})},
  };
  for (const auto& c : cases) {
    Put(c.dir + "/f.txt", old);
    ASSERT_EQ(::chmod((c.dir + "/f.txt").c_str(), 0640), 0);
    ToolOutput o;
    {
      FileSizeLimit limit(50000);
      o = call(c.tool, c.args);
    }
    ASSERT_TRUE(o.error) << c.tool << " " << c.dir;
    EXPECT_EQ(o.error.Message().rfind("写入失败: write ", 0), 0u) << o.error.Message();
    EXPECT_EQ(Get(c.dir + "/f.txt"), old) << c.tool << " " << c.dir;
    EXPECT_FALSE(AnyTemp(c.dir)) << c.dir;
    // Without the limit the same call replaces the file and keeps its mode.
    ASSERT_FALSE(call(c.tool, c.args).error) << c.tool;
    EXPECT_NE(Get(c.dir + "/f.txt"), old);
    EXPECT_EQ(ModeOf(c.dir + "/f.txt"), 0640u);
    EXPECT_FALSE(AnyTemp(c.dir)) << c.dir;
  }
}

TEST(WriteFile, ReplacesButDoesNotFollowALink) {
  TempDir tmp;
  Put(tmp / "real.txt", "kept");
  ASSERT_EQ(::symlink((tmp / "real.txt").c_str(), (tmp / "link.txt").c_str()), 0);
  Error e = fs::WriteFile(tmp / "link.txt", "new", 0644);
  EXPECT_EQ(fs::ErrorCode(e), ELOOP) << e.Message();
  EXPECT_EQ(Get(tmp / "real.txt"), "kept");
  ASSERT_FALSE(fs::WriteFile(tmp / "fresh.txt", "x", 0600));
  EXPECT_EQ(ModeOf(tmp / "fresh.txt"), 0600u);
  EXPECT_FALSE(AnyTemp(tmp.path()));
}

// Changes the file while the approval is being asked, as another writer
// would between edit_file's read and its write.
void interfereOnApproval(Env& env, const std::string& path) {
  env.Policy = "always";
  env.Approve = [path](const Context&, const ApprovalRequestParams&) -> Result<ApprovalResponse> {
    Put(path, "changed by someone else");
    return ApprovalResponse{true, ""};
  };
}

TEST_F(FileToolsTest, EditNoticesChangesInScratchAndThroughTheTrackedWriter) {
  const std::string changed = "写入失败: 文件在读取后已变化，请重新读取后再编辑";
  // Scratch directory.
  std::string scratch = tmp / "scratch";
  ASSERT_FALSE(fs::MkdirAll(scratch, 0700));
  env.ScratchDir = scratch;
  Put(scratch + "/s.txt", "hello");
  interfereOnApproval(env, scratch + "/s.txt");
  EXPECT_EQ(err("edit_file",
                args({{"path", scratch + "/s.txt"}, {"old_text", "hello"}, {"new_text", "bye"}})),
            changed);
  EXPECT_EQ(Get(scratch + "/s.txt"), "changed by someone else");
  text("write_file", args({{"path", scratch + "/fresh.txt"}, {"content", "t"}}));
  EXPECT_EQ(ModeOf(scratch + "/fresh.txt"), 0600u);

  // The session store's tracked writer.
  TempDir data;
  auto st = store::Store::Open(data.path());
  ASSERT_TRUE(st.ok()) << st.error().Message();
  store::Session s;
  s.ID = "s_1";
  s.CreatedAt = s.UpdatedAt = store::Time::Now();
  ASSERT_FALSE((*st)->Save(Context::Background(), s));
  store::Store* db = st->get();
  env.WriteFile = [db](const Context& ctx, const std::string& p, std::string_view data,
                       const std::optional<std::string>& expected) {
    std::optional<std::string_view> exp;
    if (expected) exp = *expected;
    return db->WriteTracked(ctx, "s_1", "t_1", p, data, exp);
  };
  env.Policy = "on-write";
  env.Approve = nullptr;
  EXPECT_EQ(text("write_file", args({{"path", "tracked.txt"}, {"content", "v1"}})),
            "已写入 tracked.txt（2 字节）");
  EXPECT_EQ(
      text("edit_file", args({{"path", "tracked.txt"}, {"old_text", "v1"}, {"new_text", "v2"}})),
      "已修改 tracked.txt");
  auto changes = db->Changes(Context::Background(), "s_1");
  ASSERT_TRUE(changes.ok());
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ((*changes)[0].Before, "v1");
  EXPECT_EQ((*changes)[0].After, "v2");
  EXPECT_EQ((*changes)[1].Existed, false);
  interfereOnApproval(env, ws + "/tracked.txt");
  EXPECT_EQ(
      err("edit_file", args({{"path", "tracked.txt"}, {"old_text", "v2"}, {"new_text", "v3"}})),
      changed);
  EXPECT_EQ(Get(ws + "/tracked.txt"), "changed by someone else");
  // The tracked writer refuses what it cannot keep for undo.
  env.Policy = "on-write";
  env.Approve = nullptr;
  EXPECT_EQ(err("write_file", args({{"path", "nul.txt"}, {"content", std::string("a\0b", 3)}})),
            "写入失败: 可记录的文本写入不能超过 4 MiB");

  // Without the hook a direct write does not compare.
  env.WriteFile = nullptr;
  Put(ws + "/direct.txt", "hello");
  interfereOnApproval(env, ws + "/direct.txt");
  EXPECT_EQ(
      text("edit_file", args({{"path", "direct.txt"}, {"old_text", "hello"}, {"new_text", "bye"}})),
      "已修改 direct.txt");
  EXPECT_EQ(Get(ws + "/direct.txt"), "bye");
}

TEST_F(FileToolsTest, ListDir) {
  ASSERT_FALSE(fs::MkdirAll(ws + "/empty", 0755));
  EXPECT_EQ(text("list_dir", R"({"path":"empty"})"), "（空目录）");
  ASSERT_FALSE(fs::MkdirAll(ws + "/d/a", 0755));
  Put(ws + "/d/b", "abc");
  Put(ws + "/d/.hidden", "");
  ASSERT_EQ(::symlink("b", (ws + "/d/ln").c_str()), 0);
  EXPECT_EQ(text("list_dir", R"({"path":"d"})"), ".hidden\t0 字节\na/\nb\t3 字节\nln\t1 字节");
  Put(ws + "/top.txt", "");
  EXPECT_NE(text("list_dir", "{}").find("top.txt\t0 字节"), std::string::npos);
  EXPECT_EQ(err("list_dir", R"({"path":"nope"})").rfind("列目录失败: open ", 0), 0u);
  EXPECT_EQ(err("list_dir", R"({"path":"~/.ssh"})"), "涉及凭据的路径不允许访问: ~/.ssh");
}

TEST_F(FileToolsTest, SearchFilesSkipsWhatItShould) {
  Put(ws + "/src/a.txt", "first\nalpha here\n");
  Put(ws + "/src/b.md", "  alpha   \n");
  Put(ws + "/node_modules/m/x.txt", "alpha\n");
  Put(ws + "/build/out.txt", "alpha\n");
  Put(ws + "/.git/HEAD", "alpha\n");
  Put(ws + "/bin.dat", std::string("alpha\0", 6));
  Put(ws + "/late-binary.dat", std::string(9000, 'a') + std::string("\0alpha", 6));
  Put(ws + "/huge.txt", std::string(kSearchMaxFileBytes, 'x') + "\nalpha\n");
  Put(ws + "/long.txt", std::string(400, 'y') + "alpha");
  ASSERT_EQ(::symlink((home + "/.ssh").c_str(), (ws + "/sshlink").c_str()), 0);
  ASSERT_EQ(::symlink((home + "/.ssh/id_ed25519").c_str(), (ws + "/keylink").c_str()), 0);
  ASSERT_EQ(::mkfifo((ws + "/fifo").c_str(), 0600), 0);
  Put(tmp / "elsewhere/e.txt", "alpha outside\n");
  ASSERT_EQ(::symlink((tmp / "elsewhere/e.txt").c_str(), (ws + "/zlink.txt").c_str()), 0);
  std::string got = text("search_files", R"({"pattern":"alpha"})");
  EXPECT_EQ(got, "late-binary.dat:1: " + std::string(300, 'a') + "…" +
                     "\nlong.txt:1: " + std::string(300, 'y') +
                     "…\nsrc/a.txt:2: alpha here\n"
                     "src/b.md:1: alpha\nzlink.txt:1: alpha outside")
      << got;
  EXPECT_EQ(text("search_files", R"({"pattern":"alpha","glob":"*.md"})"), "src/b.md:1: alpha");
  EXPECT_EQ(text("search_files", R"({"pattern":"alpha","glob":"[*.md"})"), "没有命中。");
  EXPECT_EQ(text("search_files", R"({"pattern":"alpha","path":"node_modules"})"), "没有命中。");
  EXPECT_EQ(text("search_files", R"({"pattern":"alpha","path":"no/such/dir"})"), "没有命中。");
  EXPECT_EQ(text("search_files", R"({"pattern":"alpha","path":"src/a.txt"})"), ".:2: alpha here");
  EXPECT_EQ(err("search_files", R"({"pattern":"("})").rfind("正则不合法: missing ", 0), 0u);
  EXPECT_EQ(err("search_files", R"({"pattern":"alpha","path":"sshlink"})"),
            "涉及凭据的路径不允许访问: sshlink");
  // Searching the home directory does not enter the key directory.
  EXPECT_EQ(text("search_files", args({{"pattern", "PRIVATE"}, {"path", home}})), "没有命中。");
}

// A hard link planted in the workspace is another name of the very file:
// read_file and search_files refuse it when the file is a protected one, and
// read a linked file that is not.
TEST_F(FileToolsTest, HardLinksToProtectedFilesAreRefused) {
  const std::string data = tmp / "data";
  Put(data + "/secret.key", "KEY alpha\n");
  Put(data + "/sessions.db", "SQLite alpha\n");
  Put(tmp / "shared/notes.txt", "alpha notes\n");
  env.ProtectedPaths = {data + "/secret.key", data};
  struct Case {
    std::string name, target, link;
    bool refused;
  };
  const Case cases[] = {
      {"the key file", data + "/secret.key", "key.txt", true},
      {"a key under ~/.ssh", home + "/.ssh/id_ed25519", "id.txt", true},
      {"a database in a protected folder", data + "/sessions.db", "db.txt", true},
      {"a file nobody protects", tmp / "shared/notes.txt", "notes.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = ws + "/" + c.link + ".d";
    ASSERT_FALSE(fs::MkdirAll(dir, 0755));
    ASSERT_EQ(::link(c.target.c_str(), (dir + "/" + c.link).c_str()), 0) << std::strerror(errno);
    const std::string rel = c.link + ".d/" + c.link;
    const std::string refused = "涉及凭据的路径不允许访问: ";
    ToolOutput read = call("read_file", args({{"path", rel}}));
    ToolOutput file = call("search_files", args({{"pattern", "alpha"}, {"path", rel}}));
    ToolOutput tree = call("search_files", args({{"pattern", "alpha"}, {"path", c.link + ".d"}}));
    if (c.refused) {
      EXPECT_EQ(read.error.Message(), refused + rel) << read.text;
      EXPECT_TRUE(IsProtectedError(read.error));
      EXPECT_EQ(file.error.Message(), refused + rel) << file.text;
      EXPECT_FALSE(tree.error) << tree.error.Message();
      EXPECT_EQ(tree.text, "没有命中。");
    } else {
      EXPECT_EQ(read.text, Get(c.target));
      EXPECT_EQ(file.text, ".:1: alpha notes");
      EXPECT_EQ(tree.text, c.link + ":1: alpha notes");
    }
  }
  // The whole workspace: only the unprotected file's line.
  EXPECT_EQ(text("search_files", R"({"pattern":"alpha"})"), "notes.txt.d/notes.txt:1: alpha notes");
}

TEST_F(FileToolsTest, SearchFilesLimitsAndAnchors) {
  for (int i = 0; i < 20; i++) Put(ws + "/m/f" + std::to_string(i) + ".txt", "hit\nhit\n");
  EXPECT_EQ(text("search_files", R"({"pattern":"hit","path":"m","max_results":1})"),
            "f0.txt:1: hit");
  std::string all = text("search_files", R"({"pattern":"hit","path":"m","max_results":0})");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 39);
  Put(ws + "/anch/t.txt", "foo\nxfoo\nfoo bar\n\nfoo");
  // The same pattern with and without the whole-file skip gives the same
  // lines (a leading "(?-m)" changes nothing per line but turns it off).
  for (std::string p : {"^foo$", "foo$", "^$", "\\bfoo\\b", "o\\s*$", "^", "x*", "[^a]foo",
                        "\\Afoo", "(?i)FOO B"}) {
    std::string fast = text("search_files", args({{"pattern", p}, {"path", "anch"}}));
    std::string slow = text("search_files", args({{"pattern", "(?-m)" + p}, {"path", "anch"}}));
    EXPECT_EQ(fast, slow) << p;
  }
  EXPECT_EQ(text("search_files", R"({"pattern":"^foo$","path":"anch"})"),
            "t.txt:1: foo\nt.txt:5: foo");
  EXPECT_EQ(text("search_files", R"({"pattern":"^$","path":"anch"})"), "t.txt:4: ");
  // Flag groups that turn line anchors off, alone or with other flags, still
  // find every line that matches on its own.
  for (std::string p : {"(?-m)^foo$", "(?-sm)^foo$", "(?s-m)^foo$", "(?i-m)^FOO$", "(?-im)^foo$",
                        "(?-m:^foo$)", "(?s-m:^fo)o$", "(?U-m)^foo$"}) {
    EXPECT_EQ(text("search_files", args({{"pattern", p}, {"path", "anch"}})),
              "t.txt:1: foo\nt.txt:5: foo")
        << p;
  }
}

TEST(Glob, ShellPatterns) {
  struct Case {
    const char* pat;
    const char* name;
    bool want;
  } cases[] = {
      {"*.go", "main.go", true}, {"*.go", "main.gox", false},
      {"*.go", ".go", true},     {"a?c", "abc", true},
      {"a?c", "a中c", true},     {"a?c", "ac", false},
      {"[a-c]x", "bx", true},    {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},   {"\\*", "*", true},
      {"\\*", "a", false},       {"[", "[", false},
      {"a[", "a", false},        {"*", "", true},
      {"**.txt", "x.txt", true}, {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},  {"[]a]", "a", false},
      {"[\\]a]", "]", true},     {"x\\", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(globMatch(c.pat, c.name), c.want) << c.pat << " " << c.name;
}

// Image fixtures.

std::string makePNG(int w, int h, bool alpha) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(w);
  pi.height = static_cast<png_uint_32>(h);
  pi.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::vector<uint8_t> pix(static_cast<size_t>(w) * h * (alpha ? 4 : 3));
  for (size_t i = 0; i < pix.size(); i++) pix[i] = static_cast<uint8_t>(i * 7);
  if (alpha) {
    for (size_t i = 3; i < pix.size(); i += 4) pix[i] = 0;  // fully transparent
  }
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&pi, nullptr, &size, 0, pix.data(), 0, nullptr);
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&pi, out.data(), &size, 0, pix.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string makeJPEG(int w, int h) {
  std::vector<uint8_t> pix(static_cast<size_t>(w) * h * 3, 128);
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, pix.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 50, 0), 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

int gifWrite(GifFileType* g, const GifByteType* b, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(b), n);
  return n;
}

// A w x h GIF whose pixel 0 uses the transparent index 1.
std::string makeGIF(int w, int h) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gifWrite, &err);
  GifColorType colors[2] = {{255, 0, 0}, {0, 255, 0}};
  ColorMapObject* cmap = GifMakeMapObject(2, colors);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 1, 0, cmap);
  GraphicsControlBlock gcb{0, false, 0, 1};
  GifByteType ext[4];
  EGifGCBToExtension(&gcb, ext);
  EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
  std::vector<GifPixelType> row(static_cast<size_t>(w), 0);
  for (int y = 0; y < h; y++) {
    row[0] = y == 0 ? 1 : 0;
    EGifPutLine(g, row.data(), w);
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(cmap);
  return out;
}

uint32_t crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320 & (0u - (c & 1)));
  }
  return ~c;
}

// A PNG whose header declares w x h over the pixel data of a tiny image.
std::string hugePNG(uint32_t w, uint32_t h) {
  std::string png = makePNG(1, 1, false);
  // IHDR: 8-byte signature, 4-byte length, "IHDR", width, height ...
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put32(16, w);
  put32(20, h);
  put32(29, crc32(png.substr(12, 17)));
  return png;
}

TEST(Images, DecodeFormatsAndBudget) {
  std::string format;
  auto png = decodeImage(makePNG(3, 2, true), &format);
  ASSERT_TRUE(png.ok()) << png.error().Message();
  EXPECT_EQ(format, "png");
  EXPECT_EQ(png->width, 3);
  auto jpg = decodeImage(makeJPEG(16, 8), &format);
  ASSERT_TRUE(jpg.ok());
  EXPECT_EQ(format, "jpeg");
  EXPECT_EQ(jpg->height, 8);
  auto gif = decodeImage(makeGIF(4, 3), &format);
  ASSERT_TRUE(gif.ok()) << gif.error().Message();
  EXPECT_EQ(format, "gif");
  EXPECT_EQ(gif->pix[3], 0);  // transparent index
  EXPECT_EQ(gif->pix[4], 255);
  EXPECT_EQ(gif->pix[7], 255);

  auto huge = decodeImage(hugePNG(100000, 100000), &format);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Message(), "image is too large to decode (100000x100000 pixels)");
  EXPECT_FALSE(decodeImage("not an image", &format).ok());
  EXPECT_FALSE(decodeImage(makePNG(2, 2, false).substr(0, 40), &format).ok());
}

TEST(Images, DownscaleBoxAverage) {
  Image img;
  img.width = 4;
  img.height = 2;
  // Columns 0-1 white and opaque, columns 2-3 red at half alpha.
  for (int y = 0; y < 2; y++) {
    for (int x = 0; x < 4; x++) {
      uint8_t px[4] = {255, 255, 255, 255};
      if (x >= 2) {
        px[1] = px[2] = 0;
        px[3] = 128;
      }
      img.pix.insert(img.pix.end(), px, px + 4);
    }
  }
  Image out = downscale(img, 2);
  ASSERT_EQ(out.width, 2);
  ASSERT_EQ(out.height, 1);
  EXPECT_EQ(std::vector<uint8_t>(out.pix.begin(), out.pix.end()),
            (std::vector<uint8_t>{255, 255, 255, 255, 128, 0, 0, 128}));
  Image small = downscale(img, 4);
  EXPECT_EQ(small.width, 4);
  EXPECT_EQ(small.pix[8], 128);  // premultiplied all the same
}

TEST_F(FileToolsTest, ViewImage) {
  Put(ws + "/photo.jpg", makeJPEG(4000, 3000));
  EXPECT_EQ(text("view_image", R"({"path":"photo.jpg"})"),
            "已加载 photo.jpg（jpeg，4000×3000，已缩到 1568×1176）。画面在下一条消息里。");
  auto att = env.TakeAttachments();
  ASSERT_EQ(att.size(), 1u);
  std::string format;
  auto back = decodeImage(att[0], &format);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(format, "jpeg");
  EXPECT_EQ(back->width, 1568);
  EXPECT_EQ(back->height, 1176);

  Put(ws + "/tall.png", makePNG(1, 1600, false));
  EXPECT_EQ(text("view_image", R"({"path":"tall.png"})"),
            "已加载 tall.png（png，1×1600）。画面在下一条消息里。");
  att = env.TakeAttachments();
  ASSERT_EQ(att.size(), 1u);
  EXPECT_EQ(decodeImage(att[0], &format)->height, 1568);

  // Transparent areas come out black.
  Put(ws + "/clear.gif", makeGIF(8, 8));
  EXPECT_EQ(text("view_image", R"({"path":"clear.gif"})"),
            "已加载 clear.gif（gif，8×8）。画面在下一条消息里。");
  auto gif = decodeImage(env.TakeAttachments().at(0), &format);
  ASSERT_TRUE(gif.ok());
  EXPECT_LT(gif->pix[0] + gif->pix[1] + gif->pix[2], 200);

  Put(ws + "/bomb.png", hugePNG(60000, 60000));
  EXPECT_EQ(err("view_image", R"({"path":"bomb.png"})"),
            "解不开这个图片（支持 png / jpeg / gif）: image is too large to decode (60000x60000 "
            "pixels)");
  Put(ws + "/text.png", "hello");
  EXPECT_EQ(err("view_image", R"({"path":"text.png"})"),
            "解不开这个图片（支持 png / jpeg / gif）: image: unknown format");
  Put(ws + "/big.png", std::string(kImageMaxFileBytes + 100000, 'x'));
  EXPECT_EQ(err("view_image", R"({"path":"big.png"})"), "图片太大（12.1 MB，上限 12 MB）");
  ASSERT_FALSE(fs::MkdirAll(ws + "/pics", 0755));
  EXPECT_EQ(err("view_image", R"({"path":"pics"})"), "pics 是一个目录，不是图片");
  // A pipe is refused rather than waited on.
  ASSERT_EQ(::mkfifo((ws + "/pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(err("view_image", R"({"path":"pipe.png"})"),
            "读取失败: open " + ws + "/pipe.png: not a regular file");
  EXPECT_TRUE(env.TakeAttachments().empty());
}

}  // namespace
}  // namespace norvel::tools

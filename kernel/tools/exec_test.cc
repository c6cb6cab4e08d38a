/*
 * Checks run_command end to end with real shells, processes and files, plus the pure helpers for
 * time limits and forbidden patterns. Most cases go through the fixture's run(), which passes JSON
 * text to runCommand just as a tool call would, with a temporary workspace, a shell pool and a
 * recording SaveOutput behind it. Process tests print $$ first and use that number to ask later
 * whether the group is alive or gone. Timing checks leave wide margins: commands sleep 300
 * seconds, while the bounds are at most 30.
 */
#include "tools/exec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <signal.h>
#include <sys/resource.h>

#include "base/mutex.h"
#include "base/process_testing.h"
#include "base/strings.h"
#include "base/task.h"
#include "testing/paths.h"
#include "tools/output.h"
#include "tools/shell_pool.h"
#include "tools/test_util.h"

namespace norvel::tools {
namespace {

using nlohmann::json;
using testing::Exists;
using testing::Put;

// Only the beginning of the note, so expectations that contain it are compared as prefixes.
constexpr std::string_view kPartial = "\nPartial command selection: this command appears to use";

// Reads the pid that a leading "echo $$" printed. Each child leads its own process group, so the
// number also names the group. Gives -1 when the first line is no number; callers assert a
// positive value before using it as a group.
pid_t firstNumber(const std::string& text) {
  auto n = str::ParseInt(str::TrimSpace(str::Cut(text, "\n").before));
  return n ? static_cast<pid_t>(*n) : -1;
}

// Stays empty when the text holds no session id, which the callers assert against before relying
// on it.
std::string shellID(const std::string& text) {
  std::string id;
  RE2::PartialMatch(text, R"((sh_[0-9a-f]{8}))", &id);
  return id;
}

// Stands in for the user: records each approval request and gives the same answer to all of them,
// a refusal by default. Install captures this, so the Host must outlive every call that may ask.
struct Host {
  std::vector<ApprovalRequestParams> asked;
  bool answer = false;
  void Install(Env& env) {
    env.Approve = [this](const Context&, const ApprovalRequestParams& p)
        -> Result<ApprovalResponse> {
      asked.push_back(p);
      return ApprovalResponse{answer, "once"};
    };
  }
};

// The policy is "bypass" unless a test changes it, so approval stays out of the way of the tests
// that are about something else.
class ExecTest : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    scratch = tmp / "scratch";
    ASSERT_FALSE(fs::MkdirAll(scratch, 0700));
    ASSERT_FALSE(fs::MkdirAll(ws + "/sub", 0755));
    Put(ws + "/notes.txt", "first\nsecond\n");
    env.Policy = "bypass";
    env.ScratchDir = scratch;
    env.Shells = std::make_shared<ShellPool>();
    // Keeps the size and completeness of each retained output instead of the text. The size is
    // pushed before the id is made, so the first id is out_1.
    env.SaveOutput = [this](const Context&, std::string_view text,
                            bool complete) -> Result<std::string> {
      savedSizes.push_back(text.size());
      savedComplete.push_back(complete);
      return "out_" + std::to_string(savedSizes.size());
    };
  }
  void TearDown() override {
    // One test sets Shells to null, hence the check. Closing the pool also ends background sleeps
    // left by a test.
    if (env.Shells) env.Shells->Close();
  }

  ToolOutput run(const json& args) { return runCommand(Context::Background(), args.dump(), env); }

  std::string scratch;
  std::vector<size_t> savedSizes;
  std::vector<bool> savedComplete;
};

// Takes values on both sides of each limit: 0 and -5 fall back to 60, 1 and 600 pass unchanged,
// 601 is cut to 600.
TEST(ExecLimits, TimeoutsAndTheirText) {
  for (auto [in, want] : {std::pair{0, 60}, {-5, 60}, {1, 1}, {600, 600}, {601, 600}}) {
    EXPECT_EQ(commandTimeout(in), want) << in;
  }
  for (auto [in, want] : {std::pair<int, const char*>{45, "45s"}, {60, "1m0s"}, {61, "1m1s"},
                          {600, "10m0s"}}) {
    EXPECT_EQ(formatSeconds(in), want) << in;
  }
}

// Covers flag order, long options, quoting, backslashes and upper case, all of which must lead
// back to the listed form. "rm -rf /tmp/x" is refused because "rm -rf /" is its beginning, while
// "rm --verbose notes" shows that letters of a long option are not taken for -r or -f.
TEST(DangerousCommands, EverySpellingOfTheListedForms) {
  struct Case {
    const char* cmd;
    const char* pattern;  // "" = allowed
  } cases[] = {
      {"RM  -RF   /tmp/x", "rm -rf /"},
      {"echo asphalt", "halt"},
      {"cat /etc/passwd", "passwd"},
      {"rm --recursive --force ~", "rm -rf ~"},
      {"rm -fr ~", "rm -rf ~"},
      {"rm -r -f /", "rm -rf /"},
      {"rm -Rfv -- /", "rm -rf /"},
      {"cd x && rm --force -r ~/old", "rm -rf ~"},
      {"rm -rf \"/\"", "rm -rf /"},
      {"r\\m -fr ~", "rm -rf ~"},
      {"rm '-fr' \"$HOME\"", "rm -rf $home"},
      {"echo 'reb''oot'", "reboot"},
      {"sudo mount /dev/sdb1 /mnt", "mount"},
      {"ls -la", ""},
      {"rm -r build", ""},
      {"rm -f ~/x.txt", ""},
      {"rm --verbose notes", ""},
  };
  for (const auto& c : cases) {
    Error e = checkDangerous(c.cmd);
    // An empty pattern marks a command that must pass; there is no message to compare then.
    if (*c.pattern == 0) {
      EXPECT_FALSE(e) << c.cmd << ": " << e.Message();
      continue;
    }
    EXPECT_EQ(e.Message(), "命令包含被禁止的操作（" + std::string(c.pattern) + "），已拒绝执行")
        << c.cmd;
  }
}

// Some rows show less obvious rules. "cat" returning at once means the child's standard input is
// already at its end; a shell killed by a signal reports -1; and the refused "head x" row expects
// both an error and a text, since runCommand adds the note to failures too.
TEST_F(ExecTest, OutcomesOfOneOffCommands) {
  env.SecretValues = {"hunter2-secret"};
  struct Case {
    json args;
    std::string text;
    std::string err;
  } cases[] = {
      {{{"command", "true"}}, "（命令执行完成，无输出）", ""},
      {{{"command", "printf 'a\\nb'; exit 2"}}, "a\nb\n[退出码 2]", ""},
      {{{"command", "echo out; echo err >&2"}}, "out\n\n[stderr]\nerr\n", ""},
      {{{"command", "echo only >&2"}}, "[stderr]\nonly\n", ""},
      {{{"command", "kill -9 $$"}}, "\n[退出码 -1]", ""},
      {{{"command", "cat"}}, "（命令执行完成，无输出）", ""},
      {{{"command", "pwd"}}, ws + "\n", ""},
      {{{"command", "pwd"}, {"cwd", "sub"}}, ws + "/sub\n", ""},
      {{{"command", "echo hunter2-secret"}}, "[REDACTED]\n", ""},
      {{{"command", "   "}}, "", "command 不能为空"},
      {{{"command", "echo hi"}, {"cwd", "missing"}}, "", "执行目录不存在：" + ws + "/missing"},
      {{{"command", "ls"}, {"cwd", "~/.ssh"}}, "", "涉及凭据的路径不允许访问: ~/.ssh"},
      {{{"command", "head -n 1 notes.txt"}}, "first\n" + std::string(kPartial), ""},
      {{{"command", "cat notes.txt | tail -1"}}, "second\n" + std::string(kPartial), ""},
      {{{"command", "head x"}, {"cwd", "missing"}},
       std::string(kPartial),
       "执行目录不存在：" + ws + "/missing"},
      {{{"command", "myhead"}}, "[stderr]\n/bin/sh: 1: myhead: not found\n\n[退出码 127]", ""},
      {{{"command", "touch ran; rm -fr ~"}}, "", "命令包含被禁止的操作（rm -rf ~），已拒绝执行"},
  };
  for (const auto& c : cases) {
    ToolOutput out = run(c.args);
    std::string label = c.args.dump();
    // The expectation holds just the start of the partial note, so an exact comparison would fail.
    if (str::Contains(c.text, kPartial)) {
      EXPECT_TRUE(str::HasPrefix(out.text, c.text)) << label << ": " << out.text;
    } else {
      EXPECT_EQ(out.text, c.text) << label;
    }
    EXPECT_EQ(out.error.Message(), c.err) << label;
  }
  EXPECT_FALSE(Exists(ws + "/ran"));  // a refused command starts nothing
}

// Each row gives a policy and a command, and says whether the user is asked and whether the
// command runs although the user declines. Under "never" a risky command is refused without a
// question, so nothing is recorded in asked.
TEST_F(ExecTest, ApprovalFollowsPolicyAndRisk) {
  struct Case {
    const char* policy;
    bool risky;
    bool asks;
    bool runs;  // with the user declining
    const char* err;
  } cases[] = {
      {"bypass", false, false, true, ""},
      {"bypass", true, false, true, ""},
      {"on-write", false, false, true, ""},
      {"on-write", true, true, false, "用户拒绝了这次操作"},
      {"always", false, true, false, "用户拒绝了这次操作"},
      {"never", false, false, true, ""},
      {"never", true, false, false, "执行命令 需要确认，而当前是无人值守模式，不执行"},
      {"auto", false, true, false, "用户拒绝了这次操作"},  // no reviewer: the user
  };
  for (const auto& c : cases) {
    Host host;
    host.Install(env);
    env.Policy = c.policy;
    // Written anew for each row, since an earlier row may have deleted it.
    Put(ws + "/victim/f", "x");
    // Both commands remove victim/f, so the file's absence shows that the command ran, whichever
    // form was used.
    std::string command = c.risky ? "rm -r victim" : "rm victim/f";
    ToolOutput out = run({{"command", command}, {"reason", "tidy up"}});
    std::string label = std::string(c.policy) + " " + command;
    EXPECT_EQ(out.error.Message(), c.err) << label;
    EXPECT_EQ(host.asked.size(), c.asks ? 1u : 0u) << label;
    EXPECT_EQ(!Exists(ws + "/victim/f"), c.runs) << label;
    if (c.asks) {
      const ApprovalRequestParams& p = host.asked[0];
      EXPECT_EQ(p.Kind, "exec");
      EXPECT_EQ(p.Title, "执行命令");
      EXPECT_EQ(p.Detail, command + "\n（在 " + ws + " 下执行）");
      // For a risky command the model's reason is followed by the detected risk; otherwise it
      // appears alone.
      EXPECT_EQ(p.Reason, c.risky ? "tidy up（命令里有 rm -r）" : "tidy up") << label;
      EXPECT_EQ(ApprovalStatus(out.error), "declined");
    }
  }
}

// The keys are set in the test process itself, so their absence from the output of "env" shows
// that the child's environment is filtered and not merely inherited.
TEST_F(ExecTest, ChildEnvironmentAndDescriptors) {
  ::setenv("NORVEL_MASTER_KEY", "master-from-setenv", 1);
  ::setenv("norvel_llm_key", "llm-from-setenv", 1);
  ToolOutput out = run({{"command", "env"}});
  ::unsetenv("NORVEL_MASTER_KEY");
  ::unsetenv("norvel_llm_key");
  for (const std::string& line : std::vector<std::string>{
           "GIT_TERMINAL_PROMPT=0", "GIT_SSH_COMMAND=ssh -oBatchMode=yes", "CI=1",
        "NORVEL_LOCALE=zh-CN", "NORVEL_TMPDIR=" + scratch, "TMPDIR=" + scratch, "TMP=" + scratch,
        "TEMP=" + scratch}) {
    // The line feeds on both sides demand a whole line, so a longer variable name or value cannot
    // satisfy the check.
    EXPECT_TRUE(str::Contains(out.text, "\n" + line + "\n")) << line << "\n" << out.text;
  }
  EXPECT_FALSE(str::Contains(out.text, "NORVEL_MASTER_KEY")) << out.text;
  // Compared in lower case, so the name is found however it is spelled.
  EXPECT_FALSE(str::Contains(str::ToLowerASCII(out.text), "norvel_llm_key")) << out.text;

  // A shell should hold nothing but its three standard descriptors. The trailing ":" keeps ls from
  // being bash's last command; bash could otherwise turn into ls, whose own descriptor on the
  // directory would be listed as well.
  for (const char* shell : {"ls /proc/$$/fd", "bash -c 'ls /proc/$$/fd; :'"}) {
    EXPECT_EQ(run({{"command", shell}}).text, "0\n1\n2\n") << shell;
  }
}

// Needs a separate program, because /proc/PID/environ shows the environment a process was started
// with and the test process cannot choose its own. The probe gets secrets at its start, and its
// command prints first its own environment and then its parent's.
TEST_F(ExecTest, SecretsLeaveNoTraceInTheChildOrTheParentsFirstEnvironment) {
  const std::string master(64, 'c');
  proc::Spec s;
  s.program = ::norvel::testenv::programPath("exec_probe");
  // /proc/$PPID/environ separates entries with zero bytes; tr turns them into line feeds so that
  // they can be read as lines.
  s.args = {ws, scratch, "env; echo ---; tr '\\0' '\\n' < /proc/$PPID/environ", master};
  s.env = {"PATH=/usr/bin:/bin", "NORVEL_MASTER_KEY=" + master,
           "norvel_llm_key=first-llm-secret", "NORVEL_LLM_KEY=second-llm-secret",
           "PROBE_MARK=here"};
  auto probe = proc::Child::Start(s);
  ASSERT_TRUE(probe.ok()) << probe.error().Message();
  std::string got;
  auto d = (*probe)->Drain([&](proc::Child::Stream, std::string_view b) { got.append(b); },
                           Seconds(5));
  ASSERT_TRUE(d.status.Success()) << got;
  // The probe must still be able to read its key after the secrets have gone from its initial
  // environment.
  EXPECT_TRUE(str::HasPrefix(got, "getenv=same\n")) << got;
  auto cut = str::Cut(got, "\n---\n");
  std::string_view childEnv = cut.before, parentEnv = cut.after;
  // Proves that the parent's environment was really read. Without it, an empty second half would
  // pass the secret checks below.
  EXPECT_TRUE(str::Contains(parentEnv, "PROBE_MARK=here")) << got;
  EXPECT_TRUE(str::Contains(childEnv, "GIT_TERMINAL_PROMPT=0")) << got;
  // "[REDACTED]" must be absent too: its presence would mean that a secret had reached the output
  // and was only masked there.
  for (std::string_view secret :
       {std::string_view(master), std::string_view("first-llm-secret"),
        std::string_view("second-llm-secret"), std::string_view("[REDACTED]")}) {
    EXPECT_FALSE(str::Contains(got, secret)) << secret << "\n" << got;
  }
}

// The background bash and the foreground sleep share the shell's group. Killing the shell alone
// would leave them running and GroupGoneWithin would fail.
TEST_F(ExecTest, TimeOutKillsTheWholeGroup) {
  auto start = Clock::now();
  ToolOutput out = run({{"command", "echo $$; bash -c 'sleep 300; echo late' & sleep 300"},
                        {"timeout_seconds", 1}});
  EXPECT_LT(Clock::now() - start, Seconds(30));
  EXPECT_EQ(out.error.Message(), "命令超过 1s 未结束，已终止");
  pid_t pgid = firstNumber(out.text);
  ASSERT_GT(pgid, 0) << out.text;
  EXPECT_TRUE(str::Contains(out.text, "[输出已截断]")) << out.text;  // cut short: incomplete
  EXPECT_TRUE(proc::GroupGoneWithin(pgid));
}

// A command the turn stops says it was stopped: what it printed is kept
// whole, and nothing calls it truncated or reports an exit code.
TEST_F(ExecTest, ACommandItsCallerStopsSaysSo) {
  struct Case {
    const char* name;
    std::string before;  // runs before the command says it has begun
    std::string text;
  } cases[] = {
      {"printed nothing", "", ""},
      {"printed a line", "echo partial; ", "partial\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command gives this signal once it is running. Cancelling earlier could stop it before it
    // had printed its line.
    const proc::BeganSignal began(tmp / "began");
    auto [ctx, cancel] = WithCancel(Context::Background());
    ToolOutput out;
    // The context is copied into the closure by name, since a structured binding cannot be
    // captured by reference in C++17. out is written by the task and read only after Join.
    Task call = Spawn("command", [&, ctx = ctx] {
      json args = {{"command", c.before + began.Command() + "; sleep 300"}};
      out = runCommand(ctx, args.dump(), env);
    });
    ASSERT_TRUE(began.Await());
    cancel();
    call.Join();
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.error.Message(), "命令没有执行完就被停止了");
  }
}

// Two background sleeps differ in who holds the output. The first inherits it, so the call waits
// the full kCommandWaitDelay of 3 seconds and adds the note; the second redirects both streams, so
// the call returns sooner, without a note.
TEST_F(ExecTest, BackgroundProcessesOutliveTheCallUntilThePoolCloses) {
  auto start = Clock::now();
  ToolOutput held = run({{"command", "echo $$; sleep 300 &"}});
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, Seconds(30));
  EXPECT_FALSE(held.error) << held.error.Message();
  EXPECT_TRUE(str::HasSuffix(held.text, "\n（命令已结束；它启动的后台进程还在跑，不再等它的输出）"))
      << held.text;

  start = Clock::now();
  ToolOutput quiet = run({{"command", "echo $$; sleep 300 >/dev/null 2>&1 &"}});
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_FALSE(str::Contains(quiet.text, "后台进程")) << quiet.text;

  pid_t a = firstNumber(held.text), b = firstNumber(quiet.text);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Both must still be alive here, otherwise their end after Close would prove nothing. They end
  // there because runOnce handed their groups to the pool.
  EXPECT_TRUE(proc::GroupAlive(a));
  EXPECT_TRUE(proc::GroupAlive(b));
  env.Shells->Close();
  EXPECT_TRUE(proc::GroupGoneWithin(a));
  EXPECT_TRUE(proc::GroupGoneWithin(b));
}

// dd passes on 20 blocks of 1,000,000 bytes; fullblock makes it fill each block although a pipe
// may deliver less at a time. The preview keeps the first 24,576 bytes, and the retained copy
// stops at kOutputBufferCap and is marked incomplete.
TEST_F(ExecTest, LargeOutputIsPreviewedAndRetained) {
  ToolOutput out = run({{"command", "tr '\\0' a </dev/zero | dd bs=1000000 count=20 iflag=fullblock 2>/dev/null"}});
  EXPECT_FALSE(out.error) << out.error.Message();
  EXPECT_TRUE(str::HasPrefix(out.text, std::string(24576, 'a') + "\n[输出已截断]"));
  EXPECT_TRUE(str::Contains(out.text, " output_id=out_1; retained_complete=false.")) << out.text;
  ASSERT_EQ(savedSizes.size(), 1u);
  EXPECT_EQ(savedSizes[0], kOutputBufferCap);
  EXPECT_FALSE(savedComplete[0]);
}

TEST_F(ExecTest, PersistentShellKeepsDirectoryAndVariables) {
  env.SecretValues = {"hunter2-secret"};
  ToolOutput first = run({{"command", "pwd"}, {"session", "new"}});
  std::string id = shellID(first.text);
  ASSERT_FALSE(id.empty()) << first.text;
  std::string note = "\n（常驻会话 " + id + "；下次传 session=\"" + id + "\" 继续用它）";
  EXPECT_EQ(first.text, ws + note);

  // The rows share one shell and depend on their order: the first changes to /tmp and sets
  // GREETING, the second reads both back. The third passes a cwd and still gets /tmp. "exit 3"
  // stands in parentheses so that it ends a subshell and not the session.
  struct Case {
    json args;
    std::string text;
  } cases[] = {
      {{{"command", "cd /tmp; export GREETING=hello"}}, "（命令执行完成，无输出）"},
      {{{"command", "pwd; echo $GREETING"}}, "/tmp\nhello"},
      {{{"command", "pwd"}, {"cwd", ws + "/sub"}}, "/tmp"},
      {{{"command", "printf abc"}}, "abc"},
      {{{"command", "(echo text; exit 3)"}}, "text\n（退出码 3）"},
      {{{"command", "false"}}, "（无输出，退出码 1）"},
      {{{"command", "echo err >&2"}}, "err"},
      {{{"command", "echo hunter2-secret"}}, "[REDACTED]"},
  };
  for (auto c : cases) {
    // The blanks around the id check that runChecked trims it before the lookup.
    c.args["session"] = "  " + id + " ";
    ToolOutput out = run(c.args);
    EXPECT_FALSE(out.error) << c.args.dump() << ": " << out.error.Message();
    EXPECT_EQ(out.text, c.text + note) << c.args.dump();
  }
  // Fixes the order of the two notes: the session note comes from runChecked, and runCommand adds
  // the partial note after it.
  ToolOutput partial = run({{"command", "head -n 1 " + ws + "/notes.txt"}, {"session", id}});
  EXPECT_TRUE(str::HasPrefix(partial.text, "first" + note + std::string(kPartial)))
      << partial.text;
}

// Goes through the ways a session ends: a time-out, its own exit, and the closing of the pool.
// After a time-out the id is unknown at once; after "exit 0" the next call reports that the
// session ended, and only the one after that finds it gone.
TEST_F(ExecTest, PersistentShellEnds) {
  std::string id = shellID(run({{"command", "true"}, {"session", "new"}}).text);
  ASSERT_FALSE(id.empty());
  std::string gone = "常驻会话 " + id + " 不存在或已结束，传 session=\"new\" 开一个新的";
  // cat reads the marker line as its input and never finishes.
  ToolOutput stuck = run({{"command", "cat"}, {"session", id}, {"timeout_seconds", 1}});
  EXPECT_EQ(stuck.error.Message(), "命令超过 1s 未结束，已终止整个常驻会话");
  EXPECT_EQ(run({{"command", "pwd"}, {"session", id}}).error.Message(), gone);

  std::string second = shellID(run({{"command", "true"}, {"session", "new"}}).text);
  ToolOutput bye = run({{"command", "echo bye; exit 0"}, {"session", second}});
  EXPECT_TRUE(str::HasPrefix(bye.text, "bye\n（常驻会话 ")) << bye.text;
  ToolOutput after = run({{"command", "pwd"}, {"session", second}});
  EXPECT_TRUE(str::HasPrefix(after.error.Message(), "常驻会话已经结束: ")) << after.error.Message();
  EXPECT_EQ(run({{"command", "pwd"}, {"session", second}}).error.Message(),
            "常驻会话 " + second + " 不存在或已结束，传 session=\"new\" 开一个新的");

  std::string third = shellID(run({{"command", "true"}, {"session", "new"}}).text);
  pid_t shellPid = firstNumber(run({{"command", "echo $$; sleep 300 &"}, {"session", third}}).text);
  ASSERT_GT(shellPid, 0);
  env.Shells->Close();
  EXPECT_TRUE(proc::GroupGoneWithin(shellPid));

  // Without a pool, asking for a session is an error; there is no fallback to a one-off shell.
  env.Shells = nullptr;
  EXPECT_EQ(run({{"command", "pwd"}, {"session", "new"}}).error.Message(),
            "当前环境不支持常驻 shell 会话");
}

// The clock is a local variable that the pool reads through a closure, so half an hour passes
// without waiting.
TEST_F(ExecTest, ShellPoolHoldsFourAndReapsIdleOnes) {
  ShellPool pool;
  TimePoint now = Clock::now();
  pool.SetClock([&now] { return now; });
  Context bg = Context::Background();
  std::vector<std::string> ids;
  std::vector<pid_t> pids;
  for (int i = 0; i < 4; i++) {
    ShellPool::Ran r = pool.Run(bg, "new", "echo $$", env, Seconds(10));
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(RE2::FullMatch(r.id, "sh_[0-9a-f]{8}")) << r.id;
    ids.push_back(r.id);
    pids.push_back(firstNumber(r.text));
  }
  EXPECT_EQ(pool.Run(bg, "new", "true", env, Seconds(10)).err.Message(),
            "常驻会话已达上限 4 个，先用现有的");
  now += std::chrono::minutes(20);
  EXPECT_FALSE(pool.Run(bg, ids[0], "true", env, Seconds(10)).err);
  // Now 31 minutes after the start: three shells have been idle for all of it, while ids[0] was
  // used 11 minutes ago. Opening a new shell clears out the three, which leaves ids[0] and the new
  // one, hence a length of 2.
  now += std::chrono::minutes(11);
  ShellPool::Ran fresh = pool.Run(bg, "new", "true", env, Seconds(10));
  EXPECT_FALSE(fresh.err) << fresh.err.Message();
  EXPECT_EQ(pool.Len(), 2u);
  EXPECT_FALSE(pool.Run(bg, ids[0], "true", env, Seconds(10)).err);
  for (int i = 1; i < 4; i++) {
    EXPECT_TRUE(str::Contains(pool.Run(bg, ids[i], "true", env, Seconds(10)).err.Message(),
                              "不存在或已结束"));
    EXPECT_TRUE(proc::GroupGoneWithin(pids[i]));
  }
}

TEST_F(ExecTest, AnEndlessLineStaysWithinTheBuffer) {
  std::string id = shellID(run({{"command", "true"}, {"session", "new"}}).text);
  // ru_maxrss is a peak that does not fall again, so the difference shows how far this command
  // raised it. The line is 200,000,000 bytes, about 190 MiB; holding it whole would exceed the 96
  // MiB allowed below.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  ToolOutput out =
      run({{"command", "dd bs=1000000 count=200 </dev/zero 2>/dev/null"}, {"session", id}});
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_FALSE(out.error) << out.error.Message();
  EXPECT_TRUE(str::Contains(out.text, "retained_complete=false.")) << out.text.size();
  // ru_maxrss is in KiB: the reader never held more than its capped buffer.
#ifndef NORVEL_TSAN  // the thread sanitizer's shadow memory counts in the peak
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 96 * 1024);
#endif
}

}  // namespace
}  // namespace norvel::tools

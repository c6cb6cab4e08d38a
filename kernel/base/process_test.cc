/*
 * Runs real commands through Child and checks the environment they get, the errors of a failed
 * start, and how reading, writing and draining behave once the child has exited. Two tests leave a
 * background sleep behind that holds a pipe open after the shell is gone, so end of file alone
 * would not end the wait. They then kill the whole process group, since the sleep outlives the
 * shell.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/process_testing.h"
#include "base/strings.h"
#include "base/task.h"

namespace norvel::proc {
namespace {

// The mark goes in front of each piece handed over, not each line, so standard error arriving in
// two pieces carries two marks.
std::string drain(Child& c, Duration delay = Seconds(3)) {
  std::string out;
  c.Drain([&](Child::Stream s, std::string_view b) {
    out.append(s == Child::kStderr ? "E:" : "").append(b);
  }, delay);
  return out;
}

TEST(Process, EnvironmentKeepsTheLastEntryAndWithholdsSecrets) {
  ::setenv("Norvel_Master_Key", "m-secret", 1);
  std::vector<std::string> env = ChildEnvironment("en", {"A=1", "B=2", "A=3"});
  ::unsetenv("Norvel_Master_Key");
  for (const auto& e : env) EXPECT_FALSE(str::Contains(e, "m-secret")) << e;
  Spec s;
  s.program = "env";  // found on PATH
  s.env = env;
  s.env.push_back("PATH=/usr/bin:/bin");
  auto c = Child::Start(s);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::string out = drain(**c);
  // The repeated A keeps its last value and that entry's place, after B.
  EXPECT_TRUE(str::Contains(out, "\nNORVEL_LOCALE=en\nB=2\nA=3\n")) << out;
  EXPECT_FALSE(str::Contains(out, "A=1")) << out;
  EXPECT_TRUE(Withheld("norvel_llm_key"));
  // One letter more is another name: the match ignores case but takes the whole name.
  EXPECT_FALSE(Withheld("NORVEL_LLM_KEYS"));
}

TEST(Process, StartFailuresNameTheProgram) {
  Spec missing;
  missing.program = "/no/such/program";
  auto a = Child::Start(missing);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(), "start /no/such/program: no such file or directory");
  Spec badDir;
  badDir.program = "/bin/true";
  badDir.dir = "/no/such/dir";
  auto b = Child::Start(badDir);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "start /bin/true in /no/such/dir: no such file or directory");
}

TEST(Process, PipesNeitherHangNorRaiseSigpipe) {
  // Writing to a child that is gone fails plainly.
  Spec s;
  s.program = "/bin/sh";
  // The shell closes its input before it starts the sleep, so neither process keeps the read end
  // of that pipe. The sleep's output goes to standard error, which it holds open.
  s.args = {"-c", "exec 0<&-; echo $$; sleep 300 >&2 & exit 0"};
  s.pipeStdin = true;
  auto c = Child::Start(s);
  ASSERT_TRUE(c.ok());
  char buf[64];
  auto n = (*c)->Read(Child::kStdout, buf, sizeof buf);
  ASSERT_TRUE(n.ok() && *n > 0);
  EXPECT_TRUE((*c)->Wait().Success());
  Error w = (*c)->Write(Context::Background(), "never read\n");
  EXPECT_EQ(w.Message(), "write stdin: broken pipe");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));

  // The background sleep keeps standard error open: Wake ends the wait.
  Result<size_t> r = size_t{99};
  {
    Task reader = Spawn("reader", [&] { r = (*c)->Read(Child::kStderr, buf, sizeof buf); });
    (*c)->Wake();
  }
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  pid_t pgid = (*c)->Pid();
  EXPECT_TRUE(GroupAlive(pgid));
  (*c)->KillGroup();  // reaped by now: reaches the group only because it still lives
  c->reset();
  EXPECT_TRUE(GroupGoneWithin(pgid));
}

TEST(Process, DrainStopsWaitingForAHolderAfterTheDelay) {
  Spec s;
  s.program = "/bin/sh";
  // Here the sleep inherits both output streams, so neither ends with the shell.
  s.args = {"-c", "echo out; echo err >&2; sleep 300 &"};
  auto c = Child::Start(s);
  ASSERT_TRUE(c.ok());
  TimePoint start = Clock::now();
  std::string out;
  Child::Drained d = (*c)->Drain(
      [&](Child::Stream st, std::string_view b) {
        out.append(st == Child::kStderr ? "E:" : "O:").append(b);
      },
      Millis(200));
  EXPECT_GE(Clock::now() - start, Millis(200));
  EXPECT_TRUE(d.cutShort);
  EXPECT_TRUE(d.status.Success());
  EXPECT_TRUE(str::Contains(out, "O:out\n")) << out;
  EXPECT_TRUE(str::Contains(out, "E:err\n")) << out;
  (*c)->KillGroup();
}

}  // namespace
}  // namespace norvel::proc

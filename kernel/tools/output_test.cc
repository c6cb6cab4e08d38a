/*
 * Checks the path of tool output from capture to the model: secrets are scrubbed, streams are
 * capped, long text is previewed and its full copy is charged to a budget. It also covers the
 * sinks that gather files, content and search sources through the call's context, and the device
 * clock that reads its zone from there. Savers are lambdas that record what they were given, and
 * clock cases use a fixed instant, so results don't depend on storage or on the present time.
 */
#include "tools/output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/task.h"
#include "tools/clock.h"
#include "tools/env.h"
#include "tools/redact.h"
#include "tools/retention.h"
#include "tools/sinks.h"

namespace norvel::tools {
namespace {

TEST(Redaction, SecretNames) {
  for (const char* n :
       {"DEPLOY_TOKEN", "SERVICE_API_KEY", "X-Api-Key", "Authorization", "password", "db_passwd",
        "AWS_SECRET_ACCESS_KEY", "private-key", "COOKIE", "gh_credentials", "apikey"}) {
    EXPECT_TRUE(IsSecretName(n)) << n;
  }
  // Here the secret word is only a piece of a longer word: KEY in MONKEY is preceded by N, and
  // TOKEN in TOKENIZER_PATH is followed by I, not by a separator.
  for (const char* n : {"MONKEY", "KEYBOARD", "TOKENIZER_PATH", "PATH", "HOME"}) {
    EXPECT_FALSE(IsSecretName(n)) << n;
  }
}

TEST(Redaction, AddSecretAndScrub) {
  Env env;
  // One header value yields two secrets, the whole value and the part after its first space, so
  // the token is hidden also where it appears without "Bearer".
  env.AddSecret("Authorization", "Bearer sk-abcdef123456");
  // The name does not count as secret, so this value is not stored and survives the scrub below.
  env.AddSecret("KEYBOARD", "qwerty-layout");
  EXPECT_EQ(env.SecretValues,
            (std::vector<std::string>{"Bearer sk-abcdef123456", "sk-abcdef123456"}));
  auto scrub = env.commandRedactor();
  // The longer value is tried first, so the scheme word and its token collapse into one marker
  // instead of leaving "Bearer" in front of it.
  EXPECT_EQ(scrub("auth: Bearer sk-abcdef123456 and sk-abcdef123456; qwerty-layout", true),
            "auth: [REDACTED] and [REDACTED]; qwerty-layout");
}

TEST(Redaction, TailOfCutOutputAndLongestFirst) {
  Redactor r({"abcdef"});
  // The final "ab" could be the start of "abcdef" cut off by a limit, so it is hidden. The next
  // check passes complete as true, where the same two letters are ordinary text.
  EXPECT_EQ(r.Scrub("output ends ab", false), "output ends [REDACTED]");
  EXPECT_EQ(r.Scrub("output ends ab", true), "output ends ab");
  EXPECT_EQ(r.Scrub("xabcdefy abcde", false), "x[REDACTED]y [REDACTED]");

  // The empty value and the repeated one are dropped. Without longest first, "secret" would match
  // inside the longer value and leave "-long-value" readable.
  Redactor nested({"secret", "secret-long-value", "", "secret"});
  EXPECT_EQ(nested.Scrub("a secret-long-value b secret c", true), "a [REDACTED] b [REDACTED] c");
  // Values too short to be secrets do not mangle ordinary text.
  Redactor shortOnes({"1", "on", "abc"});
  // All three values are under four bytes, so the redactor holds none and returns the text
  // unchanged, even with the tail check asked for.
  EXPECT_EQ(shortOnes.Scrub("1 on abc 123", false), "1 on abc 123");
}

TEST(Redaction, ProcessEnvironmentSecrets) {
  ::setenv("NORVEL_TEST_TOKEN", "tok-from-environment", 1);
  Env env;
  // The redactor copies the environment when it is built, so the variable must be set by now. It
  // is removed before the check so that later tests do not see it.
  std::string out = env.commandRedactor()("value tok-from-environment end", true);
  ::unsetenv("NORVEL_TEST_TOKEN");
  EXPECT_EQ(out, "value [REDACTED] end");
}

TEST(OutputBuffer, CapsAtEightMiB) {
  OutputBuffer b;
  b.Complete = true;
  std::string mib(1 << 20, 'x');
  // The first eight writes fill the buffer. The last two store nothing, yet still report their
  // full size.
  for (int i = 0; i < 10; i++) EXPECT_EQ(b.Write(mib), mib.size());
  EXPECT_EQ(b.Len(), 8388608u);
  EXPECT_FALSE(b.Complete);
  EXPECT_EQ(b.Write("more"), 4u);
}

TEST(OutputPreview, CutsAndRetains) {
  Context ctx = Context::Background();
  const std::string notes =
      "\n[输出已截断]\nPartial output: do not infer missing data from this preview.";
  std::string shortText(100, 'a');
  EXPECT_EQ(OutputPreview(ctx, shortText, 24576, true, nullptr), shortText);
  // Text below the limit still gets the notice when its source was already incomplete.
  EXPECT_EQ(
      OutputPreview(ctx, shortText, 24576, false, nullptr),
      shortText + notes + " Full output is unavailable; narrow or paginate the source query.");

  // 30,000 bytes of three-byte characters: the cut lands on a boundary.
  std::string wide;
  while (wide.size() < 30000) wide += "中";
  std::string p = OutputPreview(ctx, wide, 24576, true, nullptr);
  // The text has no line break of its own, so the first one found marks the end of the kept part.
  size_t body = p.find('\n');
  EXPECT_LE(body, 24576u);
  EXPECT_EQ(body % 3, 0u);
  EXPECT_EQ(p.substr(body, notes.size()), notes);

  std::string saved;
  bool savedComplete = true;
  OutputSaver saver = [&](const Context&, std::string_view t,
                          bool complete) -> Result<std::string> {
    saved = std::string(t);
    savedComplete = complete;
    return std::string("0123abcd");
  };
  // At 9 MiB the saver still receives every byte with complete true. Only the note says false,
  // because the size is over the 8 MiB cap.
  std::string big(9 << 20, 'b');
  p = OutputPreview(ctx, big, 24576, true, saver);
  EXPECT_EQ(saved.size(), big.size());
  EXPECT_TRUE(savedComplete);
  EXPECT_NE(p.find(" output_id=0123abcd; retained_complete=false. Use read_tool_output"),
            std::string::npos);
  p = OutputPreview(ctx, wide, 24576, true, saver);
  EXPECT_NE(p.find("retained_complete=true."), std::string::npos);

  OutputSaver failing = [](const Context&, std::string_view, bool) -> Result<std::string> {
    return Error::New("output storage is unavailable for this session");
  };
  p = OutputPreview(ctx, wide, 10, true, failing);
  EXPECT_NE(p.find(" Full output could not be saved: output storage is unavailable"),
            std::string::npos);
  // Runs of invalid bytes become one replacement character each.
  EXPECT_EQ(OutputPreview(ctx,
                          "a\xff\xfe"
                          "b",
                          100, true, nullptr),
            "a\xEF\xBF\xBD"
            "b");
}

// A command cut short by the end of its call (an interrupt, a steer) still
// has what it printed kept: the saver gets a context that has not ended,
// with the call's values. A kept copy is marked in the call's context; one
// that could not be kept is not.
TEST(OutputPreview, SavesWhenTheCallHasEnded) {
  // A value under a key of the test's own shows that the saver's context keeps the call's values
  // while losing its cancellation.
  const ContextKey<int> mark{"test.mark"};
  auto kept = std::make_shared<std::atomic<bool>>(false);
  auto [ctx, cancel] = WithCancel(WithKeptMark(WithValue(Context::Background(), mark, 7), kept));
  cancel();
  bool ended = true;
  int seen = 0;
  OutputSaver saver = [&](const Context& c, std::string_view, bool) -> Result<std::string> {
    ended = c.Done();
    if (const int* v = c.Value(mark)) seen = *v;
    // Acts like a store that refuses an ended context: if the cancellation reached it, no id would
    // come back and the mark would stay unset.
    if (c.Done()) return c.Err();
    return std::string("0123abcd");
  };
  // The output is passed as incomplete, so the note says false, but the mark is still set: it
  // records that a copy was kept, not that the copy is whole.
  std::string p = OutputPreview(ctx, std::string(30000, 'x'), 24576, false, saver);
  EXPECT_FALSE(ended);
  EXPECT_EQ(seen, 7);
  EXPECT_NE(p.find(" output_id=0123abcd; retained_complete=false."), std::string::npos) << p;
  EXPECT_TRUE(kept->load());

  auto unkept = std::make_shared<std::atomic<bool>>(false);
  OutputSaver failing = [](const Context&, std::string_view, bool) -> Result<std::string> {
    return Error::New("output storage is unavailable for this session");
  };
  OutputPreview(WithKeptMark(Context::Background(), unkept), std::string(30000, 'x'), 24576, true,
                failing);
  EXPECT_FALSE(unkept->load());
}

// A run's budget: a text kept once is known again by its key, and room runs
// out at the limit, comes back when given back.
TEST(RetentionBudget, KeepsEachTextOnceWithinItsLimit) {
  // The limit is 1024 KiB. After 600 are taken, 500 more would make 1100 and are refused without
  // being charged, so 400 still fit and make 1000. Giving back 500 leaves 500, taking 524 reaches
  // 1024 exactly, and one further byte fails.
  RetentionBudget b(1 << 20);
  const auto one = RetentionBudget::KeyOf("one text", true);
  EXPECT_FALSE(b.Kept(one));
  ASSERT_FALSE(b.Take(600 << 10));
  b.Remember(one, "id1");
  EXPECT_EQ(b.Kept(one), std::optional<std::string>("id1"));
  // Completeness is part of the key, so a cut copy of a text is not mistaken for a whole one.
  EXPECT_FALSE(b.Kept(RetentionBudget::KeyOf("one text", false)));
  EXPECT_FALSE(b.Kept(RetentionBudget::KeyOf("two text", true)));
  Error full = b.Take(500 << 10);
  ASSERT_TRUE(full);
  EXPECT_EQ(full.Message(), "this script's retained outputs reached their limit of 1 MiB");
  EXPECT_FALSE(b.Take(400 << 10));
  b.Return(500 << 10);
  EXPECT_FALSE(b.Take(524 << 10));
  EXPECT_TRUE(b.Take(1));

  Context none = Context::Background();
  EXPECT_EQ(RetentionBudgetOf(none), nullptr);
  auto shared = std::make_shared<RetentionBudget>(10);
  Context with = WithRetentionBudget(none, shared);
  EXPECT_EQ(RetentionBudgetOf(with), shared.get());
}

TEST(Sinks, RecordIntoTheCallsContext) {
  Context bg = Context::Background();
  Produce(bg, "ignored.txt");  // no sink: nothing happens
  auto art = std::make_shared<ArtifactSink>();
  auto src = std::make_shared<SourceSink>();
  Context ctx = WithSourceSink(WithArtifactSink(bg, art), src);
  {
    // The group lives in its own block so that its tasks are over before the paths are counted:
    // four tasks of 50 calls give 200.
    TaskGroup g;
    for (int i = 0; i < 4; i++) {
      g.Spawn("produce", [&ctx] {
        for (int k = 0; k < 50; k++) Produce(ctx, "out.txt");
      });
    }
  }
  // An empty path is not recorded, so the count stays at 200.
  Produce(ctx, "");
  EXPECT_EQ(art->Paths().size(), 200u);
  EmitContent(ctx, "image", "file:///a.png", "");
  // Content is kept per call, even for the same address, whereas the sources below are kept once
  // per URL with the first title winning.
  EmitContent(ctx, "image", "file:///a.png", "again");
  ASSERT_EQ(art->Content().size(), 2u);
  EXPECT_EQ(art->Content()[1].Hint, "again");
  RecordSources(ctx, {{"A", "https://a.example/", ""},
                      {"A2", "https://a.example/", ""},
                      {"B", "https://b.example/", "s"}});
  RecordSources(ctx, {{"A3", "https://a.example/", ""}});
  auto got = src->Sources();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Title, "A");
  EXPECT_EQ(got[1].URL, "https://b.example/");
}

TEST(Sinks, ParseSearchSources) {
  // The first two entries become the same URL once the spaces around it are trimmed, the scheme is
  // lowercased, the inner space is escaped and the fragment is dropped, so only "One" stays. The
  // other scheme, the missing host, the user part and the relative path are each rejected, while a
  // port is accepted.
  std::string text = R"({"query":"q","provider":"p","results":[
    {"title":"  One ","url":"  HTTPS://Example.com/a b?x=1#frag ","snippet":" s1 "},
    {"title":"dup","url":"https://Example.com/a%20b?x=1","snippet":""},
    {"title":"ftp","url":"ftp://example.com/","snippet":""},
    {"title":"nohost","url":"http:///path","snippet":""},
    {"title":"user","url":"https://me@example.com/","snippet":""},
    {"title":"rel","url":"/just/a/path","snippet":""},
    {"title":"port","url":"http://example.org:8080","snippet":""}]})";
  auto s = ParseSearchSources(text);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Title, "One");
  EXPECT_EQ(s[0].URL, "https://Example.com/a%20b?x=1");
  EXPECT_EQ(s[0].Snippet, "s1");
  EXPECT_EQ(s[1].URL, "http://example.org:8080");
  // Input without usable results gives an empty list, not an error, whether it is text that isn't
  // JSON or a results member of the wrong type.
  EXPECT_TRUE(ParseSearchSources(R"({"query":"","provider":"p","results":[]})").empty());
  EXPECT_TRUE(ParseSearchSources(R"({"query":"q","results":[{"url":"https://a/"}]})").empty());
  EXPECT_TRUE(ParseSearchSources("not json").empty());
  EXPECT_TRUE(ParseSearchSources(R"({"query":"q","provider":"p","results":"x"})").empty());
}

timeutil::SysTime at(int64_t unixSeconds) {
  return timeutil::SysTime(std::chrono::seconds(unixSeconds));
}

TEST(DeviceClock, ZonesAndOffsets) {
  Context bg = Context::Background();
  // 2026-12-14 02:35 UTC.
  auto t = at(1797215700);
  EXPECT_EQ(DescribeNow(TimeIn(WithDeviceTimeZone(bg, "Asia/Shanghai", std::nullopt), t)),
            "2026-12-14 Monday 10:35 (time zone CST, UTC+08:00)");
  EXPECT_EQ(DescribeNow(TimeIn(WithDeviceUTCOffset(bg, 480), t)),
            "2026-12-14 Monday 10:35 (time zone UTC+08:00)");
  // Offsets are in minutes. Here 14 hours back from 02:35 gives 12:35 on the day before, so the
  // date and weekday must move too.
  EXPECT_EQ(DescribeNow(TimeIn(WithDeviceUTCOffset(bg, -840), t)),
            "2026-12-13 Sunday 12:35 (time zone UTC-14:00)");
  // A zone the database knows wins over the offset passed with it: New York's winter time is used,
  // not the 60 minutes.
  EXPECT_EQ(DescribeNow(TimeIn(WithDeviceTimeZone(bg, "America/New_York", 60), t)),
            "2026-12-13 Sunday 21:35 (time zone EST, UTC-05:00)");
  // Names the database does not know, "Local" and over-long names fall back
  // to the offset; an offset out of range leaves the context alone.
  for (std::string name : {std::string("Local"), std::string(129, 'A'), std::string("Mars/Base"),
                           std::string("../../etc/passwd")}) {
    EXPECT_EQ(DescribeNow(TimeIn(WithDeviceTimeZone(bg, name, 60), t)),
              "2026-12-14 Monday 03:35 (time zone UTC+01:00)")
        << name;
  }
  // 900 minutes is 15 hours, which is out of range, while the 14 hours above were accepted.
  Context unchanged = WithDeviceUTCOffset(bg, 900);
  EXPECT_EQ(DescribeNow(TimeIn(unchanged, t)), DescribeNow(TimeIn(bg, t)));
}

TEST(DeviceClock, CurrentTimeTool) {
  Tool t = currentTimeTool();
  EXPECT_EQ(t.Name, "current_time");
  EXPECT_TRUE(t.ParallelSafe());
  Env env;
  Context ctx = WithDeviceTimeZone(Context::Background(), "Asia/Tokyo", std::nullopt);
  // The unknown argument must not cause an error. Only the zone is compared, because the time
  // itself changes from run to run.
  ToolOutput out = t.Handler(ctx, R"({"ignored":1})", env);
  EXPECT_FALSE(out.error);
  EXPECT_NE(out.text.find("(time zone JST, UTC+09:00)"), std::string::npos) << out.text;
}

}  // namespace
}  // namespace norvel::tools

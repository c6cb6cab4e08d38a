// Script runs on the interpreter: printing, globals, the tool bridge,
// timers, stored values, budgets and memory.
#include "codemode/runtime.h"

#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/sanitized.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "codemode/internal.h"
#include "codemode/test_util.h"
#include "codemode/worker.h"
#include "i18n/i18n.h"
#include "testing/non_ending.h"
#include "testing/processes.h"

namespace norvel::codemode {
namespace {

// These tests run short JavaScript snippets on a Runtime and compare the returned text, the error
// message or what reached a hook or a fake tool. The fixture gives each test a new runtime and
// empty hooks; both can be replaced between runs, but a replaced runtime starts without the tools
// and SaveOutput set on the old one, so those are set afterwards. Tests that cancel, kill or
// inspect a live run start it in a Task, wait on an Event that proves the run got far enough, act,
// and join before reading the result. The two suites at the end call the media and fence helpers
// directly.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Error texts are compared with English strings, so the locale is fixed before anything runs.
    i18n::SetLocale("en");
    // Runtime derives from enable_shared_from_this, so it is held by a shared_ptr here and
    // wherever a test builds its own.
    rt = std::make_shared<Runtime>(TestLimits());
  }

  tools::ToolOutput Run(std::string_view code, const Context& ctx = Context::Background()) {
    // WithHooks takes its Hooks by value, so each run gets a copy of the fixture's hooks as they
    // are now. A test that assigns a hook changes the runs started later, not one already going.
    // Hooks a caller put in ctx itself are covered by these, which is why a test with hooks of its
    // own calls rt->Run directly.
    return rt->Run(WithHooks(ctx, hooks), code);
  }
  // The run's text; the error must be empty.
  std::string Text(std::string_view code) {
    auto out = Run(code);
    // EXPECT rather than ASSERT, since an ASSERT can't be used in a function that returns a value.
    // After a failure the text still goes back, and the caller's comparison shows it too.
    EXPECT_FALSE(out.error) << code << ": " << out.error.Message();
    return out.text;
  }
  std::string ErrorText(std::string_view code) {
    auto out = Run(code);
    // A script that wrongly succeeds is reported with what it printed, which usually tells why no
    // error came.
    EXPECT_TRUE(out.error) << code << " gave " << out.text;
    return out.error.Message();
  }

  std::shared_ptr<Runtime> rt;
  Hooks hooks;
};

TEST_F(RuntimeTest, PrintsWhatScriptsReturnAndPrint) {
  const std::string none0 = "(Script finished with no output; made 0 tool calls)";
  // The table pins several rules. Each text call ends its line, but the last newline is dropped
  // when a run succeeds. Objects come out as JSON with sorted keys and with < and > escaped, and
  // an object that can't be serialized falls back to its string form. text uses its first argument
  // only, so four typeof arguments print one "undefined". exit unwinds by a catchable exception: a
  // script that catches it carries on and prints "caught", then "on".
  struct Case {
    std::string code;
    std::string want;
  } cases[] = {
      {"", none0},
      {"return {b: 1, a: '<x>'}", R"({"a":"\u003cx\u003e","b":1})"},
      {"return 'plain'", "plain"},
      {"return null", none0},
      {"return undefined", none0},
      {"text(1.5); text([1, 'a', null, undefined]); text(true)", "1.5\n[1,\"a\",null,null]\ntrue"},
      {"text(function f() { return 1 })", "function f() { return 1 }"},
      {"const o = {}; o.self = o; text(o)", "[object Object]"},
      {"text(NaN)", "NaN"},
      {"text(new Map()); text(Symbol('s'))", "{}\nSymbol(s)"},
      {"```js\nreturn 2\n```", "2"},
      {"```\ntext('a')\ntext('b')", "a\nb"},
      {"text('kept'); function deep(n) { if (n == 0) exit(); deep(n - 1) } deep(20); text('no')",
       "kept"},
      {"try { exit() } catch (e) { text('caught') } return 'on'", "caught\non"},
      {"text(typeof console, typeof require, typeof fetch, typeof process)", "undefined"},
      {"text([typeof console, typeof require, typeof tools, typeof ALL_TOOLS].join())",
       "undefined,undefined,object,object"},
      {"await null; return 7", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.code), c.want) << c.code;
}

TEST_F(RuntimeTest, OutputItemsReachTheHook) {
  std::vector<OutputItem> items;
  // The hook and the returned text must agree: the items "\n", "n\n" and {"x":1} joined are
  // exactly what the run returns. The returned value arrives as an item of its own, without a
  // newline.
  hooks.Output = [&](const OutputItem& it) {
    items.push_back(it);
    return Error();
  };
  int yields = 0;
  hooks.Yield = [&] { yields++; };
  EXPECT_EQ(Text("text(); notify('n'); yield_control(); return {x: 1}"), "\nn\n{\"x\":1}");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Text, "\n");
  EXPECT_EQ(items[1].Text, "n\n");
  EXPECT_EQ(items[2].Text, "{\"x\":1}");
  // The script calls yield_control once, yet two yields are expected, so another step of this
  // script yields as well.
  EXPECT_EQ(yields, 2);
}

TEST_F(RuntimeTest, FailuresReadAsTheirTexts) {
  struct Case {
    std::string code;
    // Only the start of each message is compared, so more text may follow it. The case "}); (() =>
    // {" is no valid program by itself; it gets past the parser because the script is placed
    // inside an enclosing function, which it closes early, and the run must then notice that the
    // result isn't the one it expects. In the last case an error thrown by a timer callback ends
    // the run although the script is still waiting for another timer.
    std::string prefix;
  } cases[] = {
      {"return (", "Script error: SyntaxError"},
      {"throw new Error('boom')", "The script threw an exception: Error: boom"},
      {"throw {message: 'plain object'}", "The script threw an exception: plain object"},
      {"throw 'str'", "The script threw an exception: str"},
      {"await new Promise(() => {})",
       "The script ended with a pending await; it may have awaited something that never "
       "resolves"},
      {"}); (() => {", "The script didn't return the expected result"},
      {"function f(n) { return f(n + 1) + 1 } f(0)",
       "The script threw an exception: RangeError: Maximum call stack size exceeded"},
      {"'x'.repeat(2 ** 31)", "The script threw an exception: RangeError: Out of memory"},
      {"setTimeout(() => { throw new Error('late') }, 0); await new Promise(r => setTimeout(r, "
       "50))",
       "Script error: Error: late"},
  };
  for (const auto& c : cases) {
    std::string got = ErrorText(c.code);
    EXPECT_TRUE(str::HasPrefix(got, c.prefix)) << c.code << "\n got: " << got;
  }
  // 1048577 spaces, one byte over the limit. The message has no "Script error" in front, unlike
  // what the parser reports.
  EXPECT_EQ(Run(std::string((1 << 20) + 1, ' ')).error.Message(), "script exceeds 1 MiB");
}

TEST_F(RuntimeTest, PartialOutputComesWithTheError) {
  auto out = Run("text('before'); throw new Error('x')");
  // A failed run keeps the newline after its printed text, where a successful one would return
  // "before".
  EXPECT_EQ(out.text, "before\n");
  EXPECT_TRUE(str::HasPrefix(out.error.Message(), "The script threw"));
}

TEST_F(RuntimeTest, Timers) {
  // A negative delay is accepted and fires; it is not an error like a delay that is too long.
  EXPECT_EQ(Text("await new Promise(r => setTimeout(r, -5)); return 'fired'"), "fired");
  // One millisecond over the longest delay.
  EXPECT_EQ(ErrorText("setTimeout(() => {}, 60001)"),
            "The script threw an exception: TypeError: timer delay exceeds 60000 ms");
  // The loop never gives way to the event loop, so none of the timers can fire and free its place
  // before the 201st is asked for.
  EXPECT_EQ(ErrorText("for (let i = 0; i < 201; i++) setTimeout(() => {}, 1000)"),
            "The script threw an exception: TypeError: too many pending timers");
  EXPECT_EQ(ErrorText("setTimeout(1, 1)"),
            "The script threw an exception: TypeError: callback must be a function");
  // A script that returns while a long timer is pending ends at once.
  TimePoint t0 = Clock::now();
  EXPECT_EQ(Text("setTimeout(() => text('never'), 60000); return 'done'"), "done");
  // Ten seconds leaves room for a slow worker start and is still far below the 60 seconds that
  // waiting for the timer would take.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  // The wait of 30 ms outlasts the cleared timer's 10 ms, so a timer that survived clearTimeout
  // would print "no" first. Clearing an id that was never given out is ignored.
  EXPECT_EQ(Text("const id = setTimeout(() => text('no'), 10); clearTimeout(id); "
                 "clearTimeout(99); await new Promise(r => setTimeout(r, 30)); return 'ok'"),
            "ok");
  // exit in a timer ends the run without error, the script still waiting.
  auto out = Run("text('t'); setTimeout(() => exit(), 5); await new Promise(() => {})");
  EXPECT_FALSE(out.error) << out.error.Message();
  // Ended by exit from a timer, the run returns its printed text as it stands, with the newline.
  EXPECT_EQ(out.text, "t\n");
  out = Run("setTimeout(() => exit(), 5); await new Promise(() => {})");
  EXPECT_FALSE(out.error);
  // Likewise there is no "Script finished with no output" sentence here: the text is just empty.
  EXPECT_EQ(out.text, "");
}

// Waiting for a timer takes its time on the clock and next to no CPU, down
// to waits of a millisecond.
TEST_F(RuntimeTest, TimerWaitsTakeLittleCPU) {
  // Each row adds up to the same second of waiting (1 ms 1000 times, 2 ms 500 times, 10 ms 100
  // times), so the rows differ only in how often the worker has to wake up.
  struct Case {
    int ms;
    int waits;
  } cases[] = {{1, 1000}, {2, 500}, {10, 100}};
  for (const auto& c : cases) {
    std::string code = "for (let i = 0; i < " + std::to_string(c.waits) +
                       "; i++) await new Promise(r => setTimeout(r, " + std::to_string(c.ms) +
                       ")); return 'waited'";
    Duration cpu0 = ReapedCPU();
    TimePoint t0 = Clock::now();
    EXPECT_EQ(Text(code), "waited") << c.ms;
    Duration wall = Clock::now() - t0;
    // The run's worker is reaped with its start, which is part of this.
    Duration cpu = ReapedCPU() - cpu0;
    EXPECT_GE(wall, std::chrono::milliseconds(c.ms * c.waits)) << c.ms;
    // CPU must stay under a quarter of the clock time: a run that takes 1200 ms may use less than
    // 300 ms. A wait that polls without sleeping would use about as much CPU as time and fail.
    EXPECT_LT(cpu * 4, wall) << c.ms << " ms: " << cpu.count() << " of " << wall.count();
  }
}

TEST_F(RuntimeTest, StoredValues) {
  // The limits apply to the value's JSON: 1048576 x's become 1048578 bytes with the two quotes,
  // which is over 1 MiB. An exception from the script's own toJSON comes through as thrown, not as
  // the general complaint about serializing.
  struct Case {
    std::string code;
    std::string want;
  } cases[] = {
      {"store('k', undefined)", "The script threw an exception: TypeError: value is not JSON serializable"},
      {"store('k', 'x'.repeat(1 << 20))", "The script threw an exception: TypeError: store value exceeds 1 MiB"},
      {"store('', 1)", "The script threw an exception: TypeError: store key must contain 1 to 256 bytes"},
      {"store('k', {toJSON() { throw new Error('no') }})", "The script threw an exception: Error: no"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.code), c.want) << c.code;
  EXPECT_EQ(Text("return load('missing') === undefined"), "true");
  // The number 5 is used as the key "5", which is how the next script loads it.
  EXPECT_EQ(Text("store('obj', {a: [1, 2]}); store(5, 'five'); return 'ok'"), "ok");
  // A later run of the same runtime reads them back, a fresh copy each time.
  EXPECT_EQ(Text("const a = load('obj'); a.a.push(3); return [load('obj'), load('5')]"),
            "[{\"a\":[1,2]},\"five\"]");
  // obj and 5 are already held, so key0 to key253 bring the store to 256 keys and key254 would be
  // the 257th.
  EXPECT_EQ(ErrorText("for (let i = 0; i < 300; i++) store('key' + i, i)"),
            "The script threw an exception: TypeError: session store exceeds 256 keys");
  // Copied into another runtime; the copy is independent.
  auto other = std::make_shared<Runtime>(TestLimits());
  other->CopyStateFrom(*rt);
  ASSERT_TRUE(other->get("obj"));
  EXPECT_EQ(*other->get("obj"), "{\"a\":[1,2]}");
  // The source is changed after the copy. The old value must still be read from other, so the two
  // runtimes can't share one map.
  ASSERT_FALSE(rt->put("obj", "2"));
  EXPECT_EQ(*other->get("obj"), "{\"a\":[1,2]}");
  // Copying from itself must neither block on its own storeMu, which would be both source and
  // target lock, nor empty the map before reading it.
  other->CopyStateFrom(*other);
  EXPECT_TRUE(other->get("obj"));
}

TEST_F(RuntimeTest, StoreLimitsOfTheRuntime) {
  EXPECT_EQ(rt->put(std::string(257, 'k'), "1").Message(), "store key must contain 1 to 256 bytes");
  EXPECT_EQ(rt->put("k", "{bad").Message(), "store requires a JSON-serializable value");
  // With its quotes the value is 1048568 bytes, 8 under the limit for one value. Eight of them
  // take 8388544 bytes, 64 under 8 MiB, which also leaves room for their two-byte keys; a ninth
  // can't fit.
  std::string big = "\"" + std::string((1 << 20) - 10, 'x') + "\"";
  for (int i = 0; i < 8; i++) ASSERT_FALSE(rt->put("k" + std::to_string(i), big));
  EXPECT_EQ(rt->put("k8", big).Message(), "session store exceeds 8 MiB");
  // Replacing a value counts the new one instead of the old.
  EXPECT_FALSE(rt->put("k0", big));
}

TEST_F(RuntimeTest, ToolsObject) {
  Probe probe;
  // The order matters: Object.keys and ALL_TOOLS give the tools in the order of this list, not
  // sorted by name.
  rt->UpdateTools({FakeTool("run_command", false, &probe, nullptr),
                   FakeTool("read_file", true, &probe, nullptr)});
  // Unknown names read as functions, so a misspelled tool fails when called, with a helpful
  // message, rather than as "not a function". then and toJSON must be the exceptions: if
  // tools.then were a function, Promise.resolve(tools) would take the object for a promise and
  // call it as a tool. Names with the tools. prefix reach the same member, and assigning or
  // deleting a member changes nothing.
  struct Case {
    std::string code;
    std::string want;
  } cases[] = {
      {"return tools.run_command === tools['tools.run_command']", "true"},
      {"return [typeof tools.then, typeof tools.toJSON, typeof tools['a b'], typeof tools['']]",
       "[\"undefined\",\"undefined\",\"undefined\",\"undefined\"]"},
      {"return typeof tools.nosuch", "function"},
      {"return Object.keys(tools)", "[\"run_command\",\"read_file\"]"},
      {"return ['read_file' in tools, 'tools.read_file' in tools, 'nosuch' in tools]",
       "[true,true,false]"},
      {"tools.read_file = 1; delete tools.read_file; return typeof tools.read_file", "function"},
      {"return ALL_TOOLS", R"([{"description":"fake run_command","name":"run_command"},{"description":"fake read_file","name":"read_file"}])"},
      {"return await Promise.resolve(tools)", "[object Object]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.code), c.want) << c.code;
  // A name close to an existing one is answered with that name; the next call has nothing similar
  // and is sent to ALL_TOOLS, with a hint about the prefix it used.
  EXPECT_EQ(ErrorText("await tools.read_fil({})"),
            "The script threw an exception: TypeError: No such tool: read_fil; closest matches: "
            "read_file");
  EXPECT_EQ(ErrorText("await tools['tools.nothing']()"),
            "The script threw an exception: TypeError: No such tool: tools.nothing (names in "
            "tools[name] don't include the tools. prefix); check ALL_TOOLS for the available "
            "tools");
}

TEST_F(RuntimeTest, ArgumentsAndResults) {
  Probe probe;
  std::string answer;
  // The lambda holds answer by reference and reads it at each call. While it is empty the tool
  // echoes its arguments; the second table then sets it per row without registering the tool
  // again.
  rt->UpdateTools({FakeTool("echo", true, &probe, [&](const Context&, std::string_view a) {
    return tools::ToolOutput(answer.empty() ? std::string(a) : answer);
  })});
  // An object is sent as JSON with sorted keys and escaped <, > and &, while a string that already
  // holds a JSON object is sent as written, only trimmed, so {"x": 1} keeps its inner space.
  // Missing and null arguments become {}. The long refused string is quoted up to its 40th
  // character, "…than fo", and then an ellipsis. In the last row the 1048576 x's pass 1 MiB
  // through the 8 bytes of {"s":""} around them.
  struct Arg {
    std::string call;
    std::string sent;  // empty: refused with error
    std::string error;
  } args[] = {
      {"tools.echo()", "{}", ""},
      {"tools.echo(null)", "{}", ""},
      {"tools.echo({z: 1, a: '<&>'})", R"({"a":"\u003c\u0026\u003e","z":1})", ""},
      {"tools.echo('  {\"x\": 1}  ')", "{\"x\": 1}", ""},
      {"tools.echo('not an object, and rather longer than forty characters')", "",
       "Tool arguments must be an object, but got a string: not an object, and rather longer "
       "than fo…"},
      {"tools.echo('{broken')", "", "Tool arguments must be an object, but got a string: {broken"},
      {"tools.echo([1])", "", "Tool arguments must be an object"},
      {"tools.echo(5)", "", "Tool arguments must be an object"},
      {"tools.echo({f() {}})", "", "Couldn't convert the arguments to JSON: json: unsupported type: function"},
      {"tools.echo({n: NaN})", "", "Couldn't convert the arguments to JSON: json: unsupported value: NaN"},
      {"tools.echo({s: 'x'.repeat(1 << 20)})", "", "tool arguments exceed 1 MiB"},
  };
  for (const auto& a : args) {
    // The script catches the refusal itself, so a refused call is shown to be an ordinary
    // rejection: the run ends without error and returns the message as text.
    auto out =
        Run("try { await " + a.call + "; return 'sent' } catch (e) { return 'refused: ' + e }");
    ASSERT_FALSE(out.error) << a.call << ": " << out.error.Message();
    if (a.error.empty()) {
      EXPECT_EQ(out.text, "sent") << a.call;
      ASSERT_FALSE(probe.Args().empty());
      // The echo tool has just run, so the last recorded arguments are those of this row.
      EXPECT_EQ(probe.Args().back(), a.sent) << a.call;
    } else {
      EXPECT_EQ(out.text, "refused: " + a.error) << a.call;
    }
  }
  // A result that is entirely a JSON object or array reaches the script parsed, yet turns back
  // into the tool's own text: String(r) gives "[1, 2]" with its space, where a plain array would
  // give "1,2". Object.keys shows that this conversion adds no visible member. Anything else stays
  // a string, be it JSON with words after it or a bare number, and " 42 " then keeps its spaces.
  struct Result {
    std::string answer;
    std::string script;
    std::string want;
  } results[] = {
      {"  [1, 2]  ", "const r = await tools.echo(); return [Array.isArray(r), r.length, String(r), r + '']",
       "[true,2,\"[1, 2]\",\"[1, 2]\"]"},
      {"{\"a\": {\"b\": 3}}", "const r = await tools.echo(); return [r.a.b, `${r}`, Object.keys(r)]",
       "[3,\"{\\\"a\\\": {\\\"b\\\": 3}}\",[\"a\"]]"},
      {"[1, 2] and more", "const r = await tools.echo(); return typeof r + ':' + r",
       "string:[1, 2] and more"},
      {"plain words", "return typeof (await tools.echo()) ", "string"},
      {" 42 ", "const r = await tools.echo(); return typeof r + '|' + r + '|'", "string| 42 |"},
  };
  for (const auto& r : results) {
    answer = r.answer;
    EXPECT_EQ(Text(r.script), r.want) << r.answer;
  }
}

// A string with a surrogate that has no partner keeps all its text
// wherever it leaves the interpreter, with U+FFFD for that surrogate.
TEST_F(RuntimeTest, LoneSurrogatesBecomeReplacementCharacters) {
  Probe probe;
  rt->UpdateTools({FakeTool("write_file", false, &probe, nullptr)});
  const std::string r = "\uFFFD";
  struct Case {
    const char* where;
    std::string js;  // an expression giving the string
    std::string want;
  } cases[] = {
      {"start", R"('\uDE00abc|tail')", r + "abc|tail"},
      {"middle", R"('abc\uD83Ddef|tail')", "abc" + r + "def|tail"},
      {"end", R"('abc|tail\uD83D')", "abc|tail" + r},
      {"half a pair", R"('[' + '\uD83D\uDE00x'.slice(1) + '] and more')", "[" + r + "x] and more"},
      {"a whole pair", R"('a\uD83D\uDE00b')", "a\U0001F600b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(Text("text(" + c.js + ")"), c.want);
    EXPECT_EQ(Text("return " + c.js), c.want);
    EXPECT_EQ(Text("return {s: " + c.js + "}"), "{\"s\":\"" + c.want + "\"}");
    EXPECT_EQ(Text("await tools.write_file({path: 's.txt', content: " + c.js + "}); return 'ok'"),
              "ok");
    ASSERT_FALSE(probe.Args().empty());
    EXPECT_EQ(probe.Args().back(), "{\"content\":\"" + c.want + "\",\"path\":\"s.txt\"}");
    // Kept as JSON escapes, it comes back whole to later scripts, and reads
    // as the same text to the kernel.
    EXPECT_EQ(Text("store('s', " + c.js + "); return load('s') === " + c.js), "true");
    EXPECT_EQ(Text("return load('s')"), c.want);
    std::string kept = rt->get("s").value_or("");
    auto stored = json::Document::ParseView(kept);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->Root().GetString(), c.want);
    EXPECT_EQ(ErrorText("throw new Error(" + c.js + ")"),
              "The script threw an exception: Error: " + c.want);
    EXPECT_EQ(ErrorText("throw " + c.js), "The script threw an exception: " + c.want);
  }
}

TEST_F(RuntimeTest, FailingToolsRejectWithTheirOutput) {
  // A partial output whose 24576th byte falls inside a three-byte character.
  std::string partial = std::string(24575, 'a') + "中" + "tail";
  rt->UpdateTools({FakeTool("bad", false, nullptr, [&](const Context&, std::string_view) {
    return tools::ToolOutput(partial, Error::New("it broke"));
  })});
  // The output is cut back to the last whole character, so the script sees 24575 and no broken
  // byte sequence. The tool's error becomes the message of a real Error, with the tool's name and
  // partial output beside it.
  EXPECT_EQ(Text("try { await tools.bad({}) } catch (e) { return [e.message, e.tool, "
                 "e.output.length, e instanceof Error] }"),
            "[\"it broke\",\"bad\",24575,true]");
  EXPECT_EQ(ErrorText("await tools.bad({})"), "The script threw an exception: Error: it broke");
  // Failed and refused calls count.
  EXPECT_EQ(Text("try { await tools.bad() } catch {} try { await tools.bad('x') } catch {}"),
            "(Script finished with no output; made 2 tool calls)");
}

TEST_F(RuntimeTest, OversizedResultsAreRetained) {
  std::string big(30000, 'r');
  rt->UpdateTools({FakeTool("big", true, nullptr, [&](const Context&, std::string_view) {
    return tools::ToolOutput(big);
  })});
  std::vector<std::string> saved;
  // The saver stands in for the store of long texts. It must get the result complete, and the id
  // it returns has to appear in the notice to the reader.
  rt->SaveOutput = [&](const Context&, std::string_view text, bool complete) -> Result<std::string> {
    EXPECT_TRUE(complete);
    saved.emplace_back(text);
    return std::string("out1");
  };
  std::string text = Text("const r = await tools.big({}); return r.length");
  EXPECT_TRUE(str::HasPrefix(text, "Retained oversized result from tools.big: output_id=out1; use "
                                   "read_tool_output to inspect omitted fields."))
      << text;
  // The script itself still works with the full result: r.length is 30000. The notice comes before
  // the script's own output and doesn't replace it.
  EXPECT_TRUE(str::HasSuffix(text, "\n30000"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], big);
  rt->SaveOutput = [](const Context&, std::string_view, bool) -> Result<std::string> {
    return Error::New("disk full");
  };
  // A failing saver doesn't fail the run. The notice only says that the result could not be kept,
  // and the script's output follows.
  EXPECT_TRUE(str::HasPrefix(Text("await tools.big({}); return 1"),
                             "Partial evidence: oversized tool result could not be retained: disk full\n"));
}

TEST_F(RuntimeTest, PreviewOfLongOutput) {
  // The limits are fixed when a Runtime is built, so a smaller MaxOutput needs a new one.
  rt = std::make_shared<Runtime>([] {
    Limits l = TestLimits();
    l.MaxOutput = 100;
    return l;
  }());
  rt->SaveOutput = [](const Context&, std::string_view text, bool complete) -> Result<std::string> {
    // 199 letters and the newline that text adds. What is saved is the whole text, while the
    // preview shows its first 100 bytes.
    EXPECT_EQ(text.size(), 200u);
    EXPECT_TRUE(complete);
    return std::string("id7");
  };
  std::string text = Text("text('x'.repeat(199))");
  EXPECT_TRUE(str::HasPrefix(text, std::string(100, 'x') + "\n[output truncated]\n")) << text;
  EXPECT_TRUE(str::Contains(text, "output_id=id7; retained_complete=true"));
}

TEST_F(RuntimeTest, CallLimit) {
  Limits l = TestLimits();
  rt = std::make_shared<Runtime>(l);
  std::atomic<int> calls{0};
  rt->UpdateTools({FakeTool("t", true, nullptr, [&](const Context&, std::string_view) {
    calls++;
    return tools::ToolOutput("1");
  })});
  // The calls are awaited one after another, so the 201st is the one refused. The script can catch
  // the refusal and go on to report it, and it reads as the bare sentence without "Error: " in
  // front.
  EXPECT_EQ(Text("let ok = 0, refused = ''; for (let i = 0; i < 201; i++) { try { await tools.t({}); "
                 "ok++ } catch (e) { refused = e } } return ok + ' ' + refused"),
            "200 Tool calls exceeded the limit of 200");
  // The refused call never reached the tool.
  EXPECT_EQ(calls.load(), 200);
}

TEST_F(RuntimeTest, ReadsOverlapAndWritesNeverDo) {
  Probe probe;
  bool gather = true;
  rt->UpdateTools({FakeTool("read", true, &probe,
                            [&](const Context&, std::string_view) {
                              // Returns once five reads run together (or gives up).
                              if (gather) probe.waitActive(5);
                              return tools::ToolOutput("r");
                            }),
                   FakeTool("write", false, &probe, [&](const Context&, std::string_view) {
                     // Holding the call for 5 ms gives another tool time to enter if the gate
                     // wrongly let it.
                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                     return tools::ToolOutput("w");
                   })});
  EXPECT_EQ(Text("return (await Promise.all([1, 2, 3, 4, 5].map(() => tools.read({})))).join('')"),
            "rrrrr");
  EXPECT_EQ(probe.maxActive, 5);
  // Two runs at once, each with writes and reads in flight.
  gather = false;
  std::string script =
      "await Promise.all([tools.write({}), tools.write({}), tools.write({}), tools.read({})]); "
      "return 'done'";
  std::string other;
  // Both runs share rt and with it one gate, so writes must be kept apart across runs and not just
  // within one script.
  Task t = Spawn("second-run", [&] { other = rt->Run(Context::Background(), script).text; });
  EXPECT_EQ(Text(script), "done");
  // other is written by the task, so it may be read only after the join.
  t.Join();
  EXPECT_EQ(other, "done");
  EXPECT_FALSE(probe.writeOverlapped);
}

TEST_F(RuntimeTest, BusyLoopsStopAtTheBudget) {
  rt = std::make_shared<Runtime>(ShortBudget());
  // The second and third loops try to hold on through catch and finally. The stop must not be an
  // exception the script can handle, or the second would return 'no' and the third would go on for
  // good.
  for (std::string code : {"for (;;) {}", "try { for (;;) {} } catch (e) {} return 'no'",
                           "while (true) { try { for (;;) {} } finally { text('x') } }"}) {
    Duration cpu0 = ReapedCPU();
    TimePoint t0 = Clock::now();
    auto out = Run(code);
    Duration took = Clock::now() - t0;
    Duration cpu = ReapedCPU() - cpu0;
    EXPECT_EQ(out.error.Message(), "The script ran longer than 1s and was stopped") << code;
    // The budget is the time the interpreter runs, on the clock: the run
    // took at least that, and its worker used no more CPU than that, its
    // start and the engine's helper threads. The upper bound on the clock
    // only keeps a stuck run from hanging the test.
    EXPECT_GE(took, std::chrono::seconds(1)) << code;
    EXPECT_LT(cpu, std::chrono::milliseconds(1800)) << code;
    EXPECT_LT(took, std::chrono::seconds(30)) << code;
  }
}

// What the script asks of the kernel and waits for at once (a stored
// value, a failed store, a refused image) is the script's own time, like
// any built-in it calls: loops of such calls stop at the budget on the
// clock, on a machine with more to run than it has cores, long before the
// kernel's backstop, which needs a second more of the worker's CPU.
TEST_F(RuntimeTest, SynchronousCallsOfTheKernelUseTheBudget) {
  rt = std::make_shared<Runtime>(ShortBudget());
  // Text passes and media is refused, so every image call makes its way to the kernel and back and
  // then fails.
  hooks.Output = [](const OutputItem& item) {
    return item.Type == "text" ? Error() : Error::New("no room for media");
  };
  const std::string png = "'data:image/png;base64,iVBORw0KGgo='";
  struct Case {
    std::string name;
    std::string code;
  } cases[] = {
      {"load loop", "store('k', 1); for (;;) load('k')"},
      {"store loop", "for (let i = 0; ; i++) store('k', i)"},
      {"failing store", "for (;;) { try { store('', 1) } catch (e) {} }"},
      {"failing image", "for (;;) { try { image(" + png + ") } catch (e) {} }"},
  };
  for (const auto& c : cases) {
    Duration cpu0 = ReapedCPU();
    tools::ToolOutput out;
    {
      BusyLoops load(2);
      out = Run(c.code);
    }
    Duration cpu = ReapedCPU() - cpu0;
    EXPECT_EQ(out.error.Message(), "The script ran longer than 1s and was stopped") << c.name;
    // The time spent waiting for the kernel's answers is charged on the clock but uses none of the
    // worker's CPU. The run therefore reaches its budget of one second with less than a second of
    // CPU used.
    EXPECT_LT(cpu, std::chrono::seconds(1))
        << c.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count()
        << " ms";
  }
}

using testing::kNonEndingScripts;

// After a run has returned nothing of it goes on: over a second this
// process and its workers use well under a second of CPU, and no worker
// runs but the one kept ready.
void expectIdle(const std::string& what) {
  EXPECT_LT(testing::CPUOver(getpid(), std::chrono::seconds(1)), std::chrono::milliseconds(500))
      << what;
  // None is accepted as well as one, since the worker kept ready may not have been started yet.
  EXPECT_LE(testing::ChildrenNamed(getpid(), testing::kWorkerName).size(), 1u) << what;
}

TEST_F(RuntimeTest, NonEndingScriptsStopAtTheBudget) {
  rt = std::make_shared<Runtime>(ShortBudget());
  for (const auto& c : kNonEndingScripts) {
    TimePoint t0 = Clock::now();
    auto out = Run(c.code);
    EXPECT_EQ(out.error.Message(), "The script ran longer than 1s and was stopped") << c.name;
    // Stopped at all: the bound only keeps a stuck run from hanging the test.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30)) << c.name;
    expectIdle(c.name);
  }
}

TEST_F(RuntimeTest, CancellingStopsNonEndingScripts) {
  Limits l = TestLimits();
  // Ten minutes, so that a run which ends here was ended by the cancellation and not by its
  // budget.
  l.Budget = std::chrono::seconds(600);
  rt = std::make_shared<Runtime>(l);
  for (const auto& c : kNonEndingScripts) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // A second context that ends when the run does. Waiting for the first output under it returns
    // false if the run fails before printing, where a plain wait would hang.
    auto [running, ended] = WithCancel(Context::Background());
    Event printed;
    Hooks h;
    h.Output = [&](const OutputItem&) {
      printed.Set();
      return Error();
    };
    tools::ToolOutput out;
    // ctx and ended are structured bindings, which lambdas can't capture by name before C++20, so
    // they are copied in as captures of their own.
    Task t = Spawn("run", [&, c = c, ctx = ctx, ended = ended] {
      // Goes to rt->Run directly, because the fixture's Run would put its own hooks over h.
      out = rt->Run(WithHooks(ctx, h), std::string("text('going'); ") + c.code);
      // Comes after out is assigned, so a waiter woken by it can read the error for its message.
      ended();
    });
    ASSERT_TRUE(printed.Wait(running)) << c.name << ": " << out.error.Message();
    cancel();
    t.Join();
    EXPECT_TRUE(out.error.Is(Canceled())) << c.name << ": " << out.error.Message();
    // What was printed before the cancellation is still returned, newline included.
    EXPECT_EQ(out.text, "going\n") << c.name;
    expectIdle(c.name);
  }
}

// Every valid script runs as written: code made at run time, with
// statements and the newest regular-expression syntax; functions read as
// written and the global object holds nothing of the runtime's own.
TEST_F(RuntimeTest, ValidScriptsRunAsWritten) {
  // A module whose export f returns 42.
  const std::string kAnswer =
      "const b = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 127, 3, 2, 1, 0, "
      "7, 5, 1, 1, 102, 0, 0, 10, 6, 1, 4, 0, 65, 42, 11]); ";
  // with is a syntax error in strict mode, so its row shows that scripts run in sloppy mode. The
  // last row compares function sources letter by letter, loops included: a runtime that put checks
  // into loops by rewriting the script would show up there. The WebAssembly rows use the
  // promise-returning forms and check that failures reject with the usual error types.
  struct Case {
    std::string code;
    std::string want;
  } cases[] = {
      {"return eval('1 + 1')", "2"},
      {"return new Function('return 3')()", "3"},
      {"return await (async function () {}).constructor('return 4')()", "4"},
      {"with ({a: 5}) { return a }", "5"},
      {"return [/[\\p{L}--[a-z]]/v.test('A'), /[\\p{L}--[a-z]]/v.test('a')]", "[true,false]"},
      {"return Object.getOwnPropertyNames(globalThis).filter(n => n.startsWith('$')).length", "0"},
      // WebAssembly's promises settle as its synchronous forms return.
      {kAnswer +
           "const m = await WebAssembly.compile(b); "
           "return [m instanceof WebAssembly.Module, new WebAssembly.Instance(m).exports.f()]",
       "[true,42]"},
      {kAnswer + "const r = await WebAssembly.instantiate(b); "
                 "return [r.module instanceof WebAssembly.Module, r.instance.exports.f()]",
       "[true,42]"},
      {kAnswer + "const i = await WebAssembly.instantiate(new WebAssembly.Module(b), {}); "
                 "return i instanceof WebAssembly.Instance && i.exports.f()",
       "42"},
      {"try { await WebAssembly.compile(new Uint8Array([1, 2, 3])) } "
       "catch (e) { return e instanceof WebAssembly.CompileError }",
       "true"},
      {"try { await WebAssembly.instantiate(5) } catch (e) { return e instanceof TypeError }",
       "true"},
      {"return [WebAssembly.compile.length, WebAssembly.instantiate.length]", "[1,1]"},
      {"function f(a) { 'use strict'; for (;;) break; return () => a }\n"
       "return String(f) + ' ' + (x => x * 2) + ' ' + {m() { while (0) ; }}.m",
       "function f(a) { 'use strict'; for (;;) break; return () => a } x => x * 2 m() { while (0) "
       "; }"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.code), c.want) << c.code;
}

TEST_F(RuntimeTest, WaitingForToolsIsNotCharged) {
  rt = std::make_shared<Runtime>(ShortBudget());
  rt->UpdateTools({FakeTool("slow", true, nullptr, [](const Context& ctx, std::string_view) {
    // Three times the budget of one second. If waiting were charged, the run would be stopped long
    // before the tool answers.
    Sleep(ctx, std::chrono::milliseconds(3000));
    return tools::ToolOutput("slow done");
  })});
  EXPECT_EQ(Text("return await tools.slow({})"), "slow done");
}

TEST_F(RuntimeTest, CancellingStopsABusyLoopAndTheToolsInFlight) {
  // A budget the loop cannot reach first, however slowly the call starts.
  Limits l = TestLimits();
  l.Budget = std::chrono::seconds(600);
  rt = std::make_shared<Runtime>(l);
  Event toolStarted;
  std::atomic<bool> toolEnded{false};
  rt->UpdateTools({FakeTool("hang", false, nullptr, [&](const Context& ctx, std::string_view) {
    toolStarted.Set();
    // Holds the call until its context ends, so the tool can finish only if cancelling the run
    // reaches it.
    ctx.Wait();
    toolEnded = true;
    return tools::ToolOutput(ctx.Err());
  })});
  auto [ctx, cancel] = WithCancel(Context::Background());
  tools::ToolOutput out;
  auto [running, ended] = WithCancel(Context::Background());
  Task t = Spawn("run", [&, c = ctx, ended = ended] {
    // The tool call isn't awaited: the script goes straight into the loop, with the call still to
    // be started.
    out = Run("tools.hang({}); for (;;) {}", c);
    ended();
  });
  // The call starts from the interpreter's periodic check; cancelling before
  // that would leave no tool in flight to stop.
  EXPECT_TRUE(toolStarted.Wait(running)) << out.error.Message();
  cancel();
  t.Join();
  // Cancelled, not stopped by the time budget.
  EXPECT_TRUE(out.error.Is(Canceled())) << out.error.Message();
  // Only the run was joined, not the tool. The flag must be set by now, so Run may return only
  // after the tools it started have ended.
  EXPECT_TRUE(toolEnded.load());
  EXPECT_EQ(Text("return 'next'"), "next");
}

// The engine of a sanitized build runs without the address-space limit,
// which the sanitizers' own reservations would exceed.
#ifdef NORVEL_SANITIZED
constexpr bool kMemoryLimited = false;
#else
constexpr bool kMemoryLimited = true;
#endif

TEST_F(RuntimeTest, MemoryGrowthStopsARun) {
  if (!kMemoryLimited) GTEST_SKIP() << "sanitized builds run the engine without its memory limit";
  Limits l = TestLimits();
  // Long enough that the memory limit is reached before the time budget.
  l.Budget = std::chrono::seconds(60);
  l.MaxMemoryGrowth = size_t(256) << 20;
  rt = std::make_shared<Runtime>(l);
  size_t before = ResidentBytes();
  // Growth in the script's own loop, a single allocation past the limit,
  // growth inside a built-in fed by built-ins, and growth through promise
  // jobs (a script that never ends, which the budget tests keep clear of
  // this limit).
  for (const char* code : {"const a = []; for (let i = 0; ; i++) a.push(new Array(100000).fill(i))",
                           "text('before'); return new ArrayBuffer(1e9).byteLength",
                           "const g = async () => (await null, g()); await g()",
                           "Array.from({[Symbol.iterator]() { return this }, "
                           "next: Object.bind(null, {done: false})})"}) {
    auto out = Run(code);
    EXPECT_EQ(out.error.Message(), "The script used more than 256 MiB of memory and was stopped")
        << code;
    // The kernel's own memory took no part.
    EXPECT_LT(ResidentBytes(), before + (size_t(64) << 20)) << code;
  }
  EXPECT_EQ(Run("text('before'); return new ArrayBuffer(1e9).byteLength").text, "before\n");
  // The run's worker went with its memory; the next run has a fresh one.
  EXPECT_EQ(Text("return 'next'"), "next");
}

// A worker that goes while a tool runs ends its run with a clear error;
// the call is not made again and the runtime goes on.
TEST_F(RuntimeTest, AWorkerKilledDuringAToolCall) {
  std::atomic<int> calls{0};
  Event entered;
  std::atomic<bool> cancelled{false};
  rt->UpdateTools({FakeTool("slow", false, nullptr, [&](const Context& ctx, std::string_view) {
    calls++;
    entered.Set();
    // Nothing in the test cancels this context; it ends because the run fails when its worker
    // goes. Without that the tool would wait for good and the join below would never return.
    ctx.Wait();
    cancelled = true;
    return tools::ToolOutput("late");
  })});
  tools::ToolOutput out;
  Task t = Spawn("run", [&] { out = Run("text('calling'); await tools.slow({}); return 'no'"); });
  ASSERT_TRUE(entered.Wait(Context::Background()));
  // Only the run's worker: the next one may be starting meanwhile.
  std::vector<pid_t> running = testing::RunningWorkers(getpid());
  EXPECT_EQ(running.size(), 1u);
  for (pid_t w : running) kill(w, SIGKILL);
  t.Join();
  EXPECT_TRUE(str::HasPrefix(out.error.Message(), "The script couldn't run: the script worker"))
      << out.error.Message();
  EXPECT_EQ(out.text, "calling\n");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(Text("return 'next'"), "next");
  // Checked again after another run: the replacement worker must not repeat the call that was in
  // flight.
  EXPECT_EQ(calls.load(), 1);
}

// The capability sets of the threads of pid that are not empty, as
// "<thread> <set>:<mask>".
std::vector<std::string> heldCapabilities(pid_t pid) {
  std::vector<std::string> held;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);) {
      // Takes every capability line of the file, including the bounding set, which limits what
      // could be gained later.
      if (!str::HasPrefix(line, "Cap")) continue;
      // The kernel prints each set as 16 hexadecimal digits after a tab, so an empty set is this
      // string once trimmed.
      if (str::TrimSpace(str::Cut(line, ":").after) != "0000000000000000") {
        held.push_back(t.path().filename().string() + " " + line);
      }
    }
  }
  return held;
}

// By the time a script runs, its worker, all of whose threads, is locked
// down (what is refused then is the sandbox test's) and holds no
// capability, also when the kernel runs as root.
TEST_F(RuntimeTest, AScriptRunsLockedDown) {
  Event entered, release;
  rt->UpdateTools({FakeTool("hold", true, nullptr, [&](const Context& ctx, std::string_view) {
    entered.Set();
    // Keeps the script in the middle of its run while the worker is inspected. Waiting under ctx
    // lets a cancelled run free the tool as well.
    release.Wait(ctx);
    return tools::ToolOutput("held");
  })});
  tools::ToolOutput out;
  auto [running, ended] = WithCancel(Context::Background());
  Task t = Spawn("run", [&, ended = ended] {
    out = Run("return await tools.hold({})");
    ended();
  });
  // EXPECT goes on after a failure, so release.Set and the join are still reached and the task
  // doesn't outlive the locals it refers to.
  EXPECT_TRUE(entered.Wait(running)) << out.error.Message();
  std::vector<pid_t> locked = testing::RunningWorkers(getpid());
  std::vector<std::string> held;
  for (pid_t w : locked) held = heldCapabilities(w);
  release.Set();
  t.Join();
  EXPECT_EQ(out.text, "held") << out.error.Message();
  // Needed for the next check to mean something: with no worker found, held would be empty too.
  EXPECT_EQ(locked.size(), 1u);
  EXPECT_EQ(held, std::vector<std::string>());
}

// A worker that is missing, or that does not get ready, gives a clear error
// at once; with the worker back, runs go on.
TEST_F(RuntimeTest, AMissingOrBrokenWorkerFailsTheRun) {
  // The three programs fail in different ways: one can't be started, one exits with an error, and
  // one exits with status 0. The last must count as a failure too, since it ended without ever
  // getting ready.
  struct Case {
    std::string program;
    std::string says;
  } cases[] = {
      {"/nonexistent/norvel-code-worker", "/nonexistent/norvel-code-worker in /: no such file or directory"},
      {"/bin/false", "/bin/false: it exited with status 1"},
      {"/bin/echo", "/bin/echo: it exited with status 0"},
  };
  for (const auto& c : cases) {
    SetWorkerProgram(c.program);
    // rt was built before the program was changed and may have a worker ready from then. The run
    // must fail all the same, so such a worker may not be used for it.
    auto out = Run("return 1");
    std::string err = out.error.Message();
    EXPECT_TRUE(str::HasPrefix(err, "The script engine could not be loaded: ")) << err;
    EXPECT_TRUE(str::Contains(err, c.says)) << err;
  }
  // The program is set by a free function, not on rt, so it would stay in force for later tests in
  // this process if it weren't put back.
  SetWorkerProgram("");
  EXPECT_EQ(Text("return 'back'"), "back");
}

TEST_F(RuntimeTest, Media) {
  std::vector<OutputItem> items;
  hooks.Output = [&](const OutputItem& it) {
    // Text items go through the same hook and are left out, so that the positions below count
    // media only.
    if (it.Type != "text") items.push_back(it);
    return Error();
  };
  EXPECT_EQ(ErrorText("image('https://example.com/a.png')"),
            "The script threw an exception: TypeError: media must be a base64 data URL of the "
            "matching kind");
  EXPECT_EQ(ErrorText("image({path: '/tmp/a.wav', mimeType: 'audio/wav'})"),
            "The script threw an exception: TypeError: local audio requires {path, mimeType: "
            "'audio/...'}");
  // Media doesn't count as printed text, so the run reports no output although three items went to
  // the hook.
  EXPECT_EQ(Text("audio({path: 'a.ogg', mimeType: 'Audio/Ogg; codecs=opus', output_hint: 'h'}); "
                 "image({data: 'iVBORw0=', mimeType: 'image/png'}); generatedImage('data:image/png;base64,AAAA')"),
            "(Script finished with no output; made 0 tool calls)");
  ASSERT_EQ(items.size(), 3u);
  // The media type is put in lower case and loses its parameters: "Audio/Ogg; codecs=opus" becomes
  // "audio/ogg".
  EXPECT_EQ(items[0], (OutputItem{"audio", "", "", "h", "a.ogg", "audio/ogg"}));
  EXPECT_EQ(items[1].URL, "data:image/png;base64,iVBORw0=");
  EXPECT_EQ(items[2].Type, "generatedImage");
  // An error from the hook is thrown in the script as a plain Error with the hook's text.
  hooks.Output = [](const OutputItem&) { return Error::New("cell media output exceeds 16 items or 16 MiB"); };
  EXPECT_EQ(ErrorText("generatedImage('data:image/png;base64,AAAA')"),
            "The script threw an exception: Error: cell media output exceeds 16 items or 16 MiB");
  // Unlike text, which other tests print with no hook set, media needs someone to take it, so the
  // call throws.
  hooks.Output = nullptr;
  EXPECT_EQ(ErrorText("image('data:image/png;base64,AAAA')"),
            "The script threw an exception: TypeError: media output is unavailable in this "
            "execution");
}

TEST(MediaItemTest, Refusals) {
  struct Case {
    std::string kind;
    // A MediaArg carries either a text or a JSON record. The two numbers to know: 11184816 base64
    // letters decode to 8388612 bytes, 4 over 8 MiB, and a single letter is too short to decode to
    // even one byte. A local audio path may not be blank or hold a line break, its type needs
    // something after "audio/", and a record with image_url is refused when audio is wanted, even
    // if the data is audio.
    MediaArg arg;
    std::string want;  // error text, or "" for success
  } cases[] = {
      {"image", {"data:image/png;base64,AAAA", {}}, ""},
      {"image", {"data:audio/wav;base64,AAAA", {}}, "media must be a base64 data URL of the matching kind"},
      {"audio", {"data:audio/wav,AAAA", {}}, "media must be a base64 data URL of the matching kind"},
      {"image", {"data:image/png;base64,", {}}, "invalid or empty base64 media"},
      {"image", {"data:image/png;base64,A", {}}, "invalid or empty base64 media"},
      {"image", {"data:image/png;base64," + std::string(11184816, 'A'), {}}, "media exceeds 8 MiB"},
      {"image", {{}, R"({"file_id":"f1"})"},
       "provider file_id is not portable; materialize it with the owning provider tool and emit "
       "a local audio file"},
      {"audio", {{}, R"({"path":" ","mimeType":"audio/wav"})"}, "local audio requires {path, mimeType: 'audio/...'}"},
      {"audio", {{}, R"({"path":"a\nb","mimeType":"audio/wav"})"}, "local audio requires {path, mimeType: 'audio/...'}"},
      {"audio", {{}, R"({"path":"a","mimeType":"video/mp4"})"}, "local audio requires {path, mimeType: 'audio/...'}"},
      {"audio", {{}, R"({"path":"a","mimeType":"audio/"})"}, "local audio requires {path, mimeType: 'audio/...'}"},
      {"audio", {{}, R"({"audio_url":"data:audio/mpeg;base64,AAAA"})"}, ""},
      {"audio", {{}, R"({"image_url":"data:audio/mpeg;base64,AAAA"})"}, "media must be a base64 data URL of the matching kind"},
      {"image", {{}, "[1]"}, "expected a data URL or media content block"},
      {"image", {{}, {}}, "expected a data URL or media content block"},
  };
  for (const auto& c : cases) {
    auto r = mediaItem(c.kind, c.arg);
    if (c.want.empty()) {
      // The one row with neither text nor record expects an error, so in this branch one of the
      // two is set and can be read.
      EXPECT_TRUE(r.ok()) << (c.arg.text ? *c.arg.text : *c.arg.record) << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.want;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(StripFencesTest, Table) {
  // The fence is removed only when its opening line ends in a newline, so "```return 1```" and a
  // lone "```" stay as they are. A missing closing fence is accepted, blank lines inside are kept,
  // and white space around the fences goes with them.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"return 1", "return 1"},
      {"```js\nreturn 1\n```", "return 1"},
      {"  ```\na\nb\n```  \n", "a\nb"},
      {"```\na\n\nb", "a\n\nb"},
      {"```", "```"},
      {"```return 1```", "```return 1```"},
      {"``", "``"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripFences(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace norvel::codemode

/*
 * Runs server-sent event text through an EventStream in small pieces and checks which events reach
 * the handler and what Finish reports. The helper read plays the part of the HTTP reader: it feeds
 * until the stream asks it to stop, then calls Finish once for the verdict. The last test covers
 * finishSample alone.
 */
#include <gtest/gtest.h>

#include "llm/adapter.h"

namespace norvel::llm {
namespace {

struct Outcome {
  std::vector<std::string> events;
  ::norvel::Error err;
};

// Feeds the text in pieces; the handler is done at the event "end".
Outcome read(std::string_view text, size_t step = 7, ::norvel::Error readErr = {}) {
  // The default step of 7 cuts lines and prefixes in the middle, so the joining of chunks is
  // tested along the way.
  Outcome run;
  EventStream s([&](std::string_view data, bool* done) {
    run.events.emplace_back(data);
    if (data == "fail") return ::norvel::Error::New("handler says no");
    *done = data == "end";
    return ::norvel::Error();
  });
  for (size_t i = 0; i < text.size(); i += step) {
    // A completed stream also returns an error here, the stop signal, so it is not recorded;
    // Finish tells success from failure.
    if (s.Feed(text.substr(i, step))) break;
  }
  run.err = s.Finish(readErr);
  return run;
}

// Event names, the ping comment and [DONE] deliver nothing. The two data lines join with a line
// feed and are trimmed as a whole, giving "two\nlines"; "after" comes too late to be seen.
TEST(EventStream, DeliversEventsUntilDone) {
  Outcome r = read(
      "event: x\ndata: {\"a\":1}\n\n: ping\n\ndata: [DONE]\n\ndata:  two\ndata: lines \n\n"
      "data: end\n\ndata: after\n\n");
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.events, (std::vector<std::string>{"{\"a\":1}", "two\nlines", "end"}));
}

TEST(EventStream, LastEventWithoutBlankLine) {
  Outcome r = read("data: first\n\ndata: end");
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.events.back(), "end");
}

// [DONE] alone does not complete the answer, and the resulting error may be retried.
TEST(EventStream, EndsWithoutDone) {
  Outcome r = read("data: first\n\ndata: [DONE]\n\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "Model stream ended before completion; no tool calls were executed");
  EXPECT_TRUE(r.err.Is(ErrUnexpectedEOF()));
  const Error* e = AsError(r.err);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Retryable());
}

TEST(EventStream, ReadFailureAndHandlerFailure) {
  ::norvel::Error cut = ::norvel::Error::New("connection reset");
  Outcome r = read("data: first\n\n", 7, cut);
  EXPECT_EQ(r.err.Message(), "Failed to read model stream");
  EXPECT_TRUE(r.err.Is(cut));

  // The handler's error comes back unchanged, and the event after it is never delivered.
  Outcome f = read("data: fail\n\ndata: end\n\n");
  EXPECT_EQ(f.err.Message(), "handler says no");
  EXPECT_EQ(f.events.size(), 1u);
}

TEST(EventStream, EventSizeLimit) {
  // Two data lines joined by a line feed: exactly 8 MiB of data.
  std::string half(kMaxStreamLine / 2 - 1, 'a');
  // With M as the limit, the data is (M/2 - 1) + 1 line feed + (M/2 - 1) + 1 = M bytes, which
  // still passes.
  std::string exact = "data: " + half + "\ndata: " + half + "a\n\ndata: end\n\n";
  Outcome ok = read(exact, 1 << 20);
  EXPECT_FALSE(ok.err) << ok.err.Message();
  ASSERT_EQ(ok.events.size(), 2u);
  EXPECT_EQ(ok.events[0].size(), kMaxStreamLine);

  // One byte more than the limit, though each line by itself is well below it.
  std::string over = "data: " + half + "\ndata: " + half + "aa\n\ndata: end\n\n";
  Outcome big = read(over, 1 << 20);
  ASSERT_TRUE(big.err);
  EXPECT_EQ(big.err.Message(), "Model stream event exceeds 8 MiB");
  EXPECT_EQ(AsError(big.err)->Code, "response_incomplete");
  EXPECT_FALSE(AsError(big.err)->Retryable());

  // A single line beyond the line limit is a read failure.
  Outcome line = read("data: " + std::string(kMaxStreamLine, 'x') + "\n\n", 1 << 20);
  EXPECT_EQ(line.err.Message(), "Failed to read model stream");
  EXPECT_TRUE(line.err.Is(io::ErrTooLong()));
}

TEST(FinishSample, FailedStreamKeepsOnlyText) {
  Response r;
  r.ToolCalls = {{"c", "n", "{}"}};
  r.ProviderState = ProviderState();
  finishSample(&r, "partial", ::norvel::Error::New("x"));
  EXPECT_EQ(r.Content, "partial");
  EXPECT_TRUE(r.ToolCalls.empty());
  EXPECT_FALSE(r.ProviderState);
  // Filled again because the failed call above emptied the list; without an error it must survive.
  r.ToolCalls = {{"c", "n", "{}"}};
  finishSample(&r, "all", ::norvel::Error());
  EXPECT_EQ(r.ToolCalls.size(), 1u);
}

}  // namespace
}  // namespace norvel::llm

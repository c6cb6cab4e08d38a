/*
 * Pushes sample text through the line splitter and the event reader and compares what their
 * callbacks collected. The helpers split and events keep the call order the readers need: feed the
 * bytes, finish the lines, then, for events, finish the reader. Both stop at the first error and
 * pass it out through err.
 */
#include "base/sse.h"

#include <gtest/gtest.h>

#include <vector>

namespace norvel::sse {
namespace {

// Feeds text in pieces of `step` bytes and collects the lines.
std::vector<std::string> split(std::string_view text, size_t step, size_t max, Error* err) {
  LineSplitter s(4, max);
  std::vector<std::string> lines;
  auto onLine = [&](std::string_view l) {
    lines.emplace_back(l);
    return Error();
  };
  // Reads *err before setting it, so the caller must hand in a clear one.
  for (size_t i = 0; i < text.size() && !*err; i += step) {
    *err = s.Feed(text.substr(i, step), onLine);
  }
  if (!*err) *err = s.Finish(onLine);
  return lines;
}

TEST(LineSplitter, SplitsAtLineFeedsInAnyPieces) {
  std::string text = "one\r\ntwo\n\nthree\r\nlast\r";
  // Step 1 parts a "\r" from its "\n", so the "\r" must wait in the held text and still be
  // dropped.
  for (size_t step : {1, 2, 3, 7, 100}) {
    Error err;
    auto lines = split(text, step, 1024, &err);
    ASSERT_FALSE(err) << step;
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three", "last"})) << step;
  }
}

TEST(LineSplitter, LineLimitCountsTheLineFeed) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(9, 'x') + "\n", true},    // 10 bytes with its line feed
      {std::string(10, 'x') + "\n", false},  // 11 bytes
      {std::string(9, 'x'), true},           // a final line below the limit
      {std::string(10, 'x'), false},         // fills the buffer without a line feed
      {"ab\n" + std::string(9, 'y') + "\r\n", false},
  };
  // The last case fails at 9 + 2 = 11 bytes: a dropped "\r" still counts.
  for (const auto& tc : cases) {
    for (size_t step : {1, 4, 64}) {
      Error err;
      split(tc.text, step, 10, &err);
      EXPECT_EQ(!err, tc.ok) << tc.text.size() << " step " << step;
      if (err) {
        EXPECT_TRUE(err.Is(io::ErrTooLong()));
      }
    }
  }
}

TEST(LineSplitter, CallbackErrorStopsAndIsReturned) {
  LineSplitter s(4, 100);
  Error stop = Error::New("enough");
  int seen = 0;
  Error e = s.Feed("a\nb\nc\n", [&](std::string_view) {
    seen++;
    return seen == 2 ? stop : Error();
  });
  EXPECT_TRUE(e.Is(stop));
  EXPECT_EQ(seen, 2);
}

std::vector<std::string> events(std::string_view text, size_t maxData, Error* err) {
  LineSplitter lines(16, 1 << 20);
  EventReader reader(maxData);
  std::vector<std::string> out;
  auto onEvent = [&](const Event& ev) {
    // Copies the fields, because the views point into buffers the reader clears after the
    // callback.
    out.push_back(std::string(ev.type) + "|" + std::string(ev.id) + "|" + std::string(ev.data));
    return Error();
  };
  auto onLine = [&](std::string_view l) { return reader.Line(l, onEvent); };
  *err = lines.Feed(text, onLine);
  if (!*err) *err = lines.Finish(onLine);
  bool delivered = false;
  if (!*err) *err = reader.Finish(onEvent, &delivered);
  return out;
}

TEST(EventReader, GathersDataLines) {
  Error err;
  auto got = events(
      ": comment\nevent: delta\nid: 7\ndata: {\"a\":\ndata:1}\n\n"
      "data: second\r\n\r\n\n\nevent: ping\n\ndata:last without blank",
      1024, &err);
  ASSERT_FALSE(err);
  // The ping event had no data, so it is dropped, and its type does not pass to the next event.
  EXPECT_EQ(got,
            (std::vector<std::string>{"delta|7|{\"a\":\n1}", "||second", "||last without blank"}));
}

TEST(EventReader, DataLimit) {
  Error err;
  // Two lines of 4 bytes joined by a line feed: 9 bytes of data.
  events("data: aaaa\ndata: bbbb\n\n", 9, &err);
  EXPECT_FALSE(err);
  // 4 + 1 + 5 = 10 bytes, one over the limit.
  events("data: aaaa\ndata: bbbbb\n\n", 9, &err);
  EXPECT_TRUE(err.Is(ErrEventTooLarge()));
}

}  // namespace
}  // namespace norvel::sse

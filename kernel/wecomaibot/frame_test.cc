/*
 * Checks the frame codec, the form of generated request ids and the filling of log placeholders.
 * The encoding and log tests run tables of cases and compare exact text, so a change of key order
 * or spacing fails them. The id test works against the real clock.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/time.h"
#include "wecomaibot/frame.h"
#include "wecomaibot/logger.h"

namespace norvel::wecomaibot {
namespace {

TEST(WsFrame, WritesKeysInOrderAndLeavesOutEmptyOnes) {
  struct Case {
    const char* name;
    WsFrame frame;
    const char* want;
  };
  Case cases[] = {
      {"empty frame keeps headers and req_id", {}, R"({"headers":{"req_id":""}})"},
      {"every key", {"aibot_respond_msg", {"r1"}, json::Raw(R"({"a":1})"), -3, "bad"},
       R"({"cmd":"aibot_respond_msg","headers":{"req_id":"r1"},"body":{"a":1},"errcode":-3,"errmsg":"bad"})"},
      {"zero errcode and empty texts left out", {"", {"r2"}, json::Raw(), 0, ""}, R"({"headers":{"req_id":"r2"}})"},
      {"errmsg without errcode", {"", {"r3"}, json::Raw(), 0, "note"}, R"({"headers":{"req_id":"r3"},"errmsg":"note"})"},
      {"body compacted, any JSON value", {"ping", {"p"}, json::Raw(" [1, {\"b\" : true}] "), 0, ""},
       R"({"cmd":"ping","headers":{"req_id":"p"},"body":[1,{"b":true}]})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeFrame(c.frame);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  WsFrame bad;
  // A body that is not JSON must fail the whole encoding, not end up inside the frame.
  bad.Body = json::Raw("{not json");
  EXPECT_FALSE(EncodeFrame(bad).ok());
}

TEST(WsFrame, ReadsKnownKeysAndFailsOnWrongTypes) {
  auto f = DecodeFrame(
      R"({"extra":[1,2],"errmsg":"ok","headers":{"req_id":"aibot_subscribe_1","other":1},)"
      R"("body":{"msgtype":"text", "text":{"content":"hi"}},"cmd":"aibot_msg_callback","errcode":40058})");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->Cmd, "aibot_msg_callback");
  EXPECT_EQ(f->Headers.ReqID, "aibot_subscribe_1");
  // Decoding keeps the body's text as received, including the space after the comma, whereas
  // encoding compacts it.
  EXPECT_EQ(f->Body.text, R"({"msgtype":"text", "text":{"content":"hi"}})");
  EXPECT_EQ(f->ErrCode, 40058);
  EXPECT_EQ(f->ErrMsg, "ok");

  // Absent keys are no error, not even "headers": the fields keep their defaults.
  auto bare = DecodeFrame(R"({"errcode":0})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->Headers.ReqID, "");
  EXPECT_TRUE(bare->Body.empty());

  // Covers empty text, non-JSON, values other than an object, wrong types at both levels, a
  // fraction for an integer, and text after the object.
  for (const char* text : {"", "not json", "[1]", "\"text\"", R"({"errcode":"1"})", R"({"errcode":1.5})",
                           R"({"cmd":7})", R"({"headers":"x"})", R"({"headers":{"req_id":3}})", R"({"a":1} trailing)"}) {
    EXPECT_FALSE(DecodeFrame(text).ok()) << text;
  }
}

TEST(GenerateReqID, PrefixNanosecondsAndRandomHex) {
  // Reading the clock on both sides brackets the time inside the id, so no fixed value is needed.
  int64_t before = timeutil::UnixNanos();
  std::string a = generateReqID("ping");
  std::string b = generateReqID("ping");
  int64_t after = timeutil::UnixNanos();
  std::smatch m;
  // Unix time in nanoseconds has had 19 digits since 2001, when it passed 10^18.
  ASSERT_TRUE(std::regex_match(a, m, std::regex("ping_([0-9]{19})_([0-9a-f]{8})"))) << a;
  int64_t nanos = std::stoll(m[1].str());
  EXPECT_GE(nanos, before);
  EXPECT_LE(nanos, after);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(generateReqID("aibot_subscribe"), std::regex("aibot_subscribe_[0-9]{19}_[0-9a-f]{8}")));
}

TEST(FormatLog, FillsPlaceholdersInOrder) {
  struct Case {
    const char* msg;
    LogValues values;
    const char* want;
  };
  // The cases also fix the uneven counts: surplus values are dropped, and placeholders without a
  // value stay as written.
  Case cases[] = {
      {"Reconnecting in %dms (attempt %d)...", {30000, 6}, "Reconnecting in 30000ms (attempt 6)..."},
      {"Reply ack error: reqId=%s, errcode=%d, errmsg=%s", {"r", -1, "busy"}, "Reply ack error: reqId=r, errcode=-1, errmsg=busy"},
      {"%v and %%d", {norvel::Error::New("boom")}, "boom and %d"},
      {"no values: %d %s 100%", {}, "no values: %d %s 100%"},
      {"one value %s, none for %d", {"x"}, "one value x, none for %d"},
      {"extra values", {1, 2}, "extra values"},
      {"%x stays, %s fills", {"y"}, "%x stays, y fills"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLog(c.msg, c.values), c.want) << c.msg;
}

}  // namespace
}  // namespace norvel::wecomaibot

/*
 * Checks the Feishu long-connection channel from its bytes up to a running adapter. The first
 * tests need no network: they take frames through encoding and decoding, join event parts, turn
 * event JSON into inbound records and split long replies. The later tests share a fixture that
 * starts a fake platform over TLS or plain loopback and points process-wide settings at it, so
 * those settings are reset after each test. There an adapter runs on its own task, feeds a gateway
 * that echoes text, and is judged by the requests, replies, pings and answer frames the fake has
 * recorded. Two tests compare against outside implementations: protobuf for the frame bytes and
 * the platform's Node client for the behaviour on the wire.
 */
#include "channels/feishu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "base/connect_to.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/utf8.h"
#include "channels/feishu_client.h"
#include "channels/post.h"
#include "channels/settings.h"
#include "testing/fake_feishu.h"
#include "testing/mail_peers.h"
#include "testing/mcp_peers.h"
#include "testing/python_oracle.h"

namespace norvel::channels::feishu {
namespace {

// The loop variable is unsigned so that bytes from 0x80 up shift to an index of 8 to 15; as a
// signed char they would index before the digits.
std::string hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reads two digits at a time and ignores an odd one left at the end. std::stoi throws on a pair
// that does not start with a hex digit, so a typing error in a table stops the test.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A complete one-part event: sum 1, seq 0. The log id 300 needs two varint bytes (ac 02), so even
// this plain frame goes past one-byte numbers.
Frame sample() {
  Frame f;
  f.seqID = 7;
  f.logID = 300;
  f.service = 33;
  f.method = kMethodData;
  f.headers = {{"type", "event"}, {"message_id", "om_1"}, {"sum", "1"}, {"seq", "0"}};
  f.payload = R"({"schema":"2.0"})";
  return f;
}

// Frames that exercise every field and the edges of the varints.
std::vector<std::pair<std::string, Frame>> frameTable() {
  std::vector<std::pair<std::string, Frame>> t;
  t.push_back({"all zero", Frame{}});
  t.push_back({"event", sample()});
  Frame ping;
  ping.service = 33;
  ping.headers = {{"type", "ping"}};
  t.push_back({"ping", ping});
  Frame edges = sample();
  // Both ids take the full ten varint bytes: nine bytes carry bits 0 to 62, and bit 63 sits alone
  // in the tenth.
  edges.seqID = UINT64_MAX;
  edges.logID = uint64_t{1} << 63;
  // Negative int32 values are sign-extended to 64 bits in protobuf, so -1 and INT32_MIN also take
  // ten bytes and must come back as the same 32-bit numbers.
  edges.service = -1;
  edges.method = INT32_MIN;
  edges.payloadEncoding = "gzip";
  edges.payloadType = "json";
  edges.logIDNew = "20241216-abc";
  // A header with nothing in it must still be written, with both of its strings at length zero, or
  // the decoded list would be one entry short.
  edges.headers.push_back({"", ""});
  edges.headers.push_back({"名字", "值 ✓"});
  t.push_back({"edges", edges});
  Frame binary;
  binary.method = kMethodData;
  // The length 4 is given because the literal holds a zero byte at its start. With the 300 letters
  // the payload is 304 bytes, and lengths above 127 need a second varint byte.
  binary.payload = std::string("\x00\xff\x80\x01", 4) + std::string(300, 'x');
  t.push_back({"binary payload past one length byte", binary});
  Frame big = sample();
  // Two varint bytes reach 16383, so a length of 70000 needs three.
  big.payload = std::string(70000, 'p');
  t.push_back({"three length bytes", big});
  return t;
}

TEST(FeishuFrame, EncodesAndDecodesEveryField) {
  for (const auto& [name, f] : frameTable()) {
    auto back = DecodeFrame(EncodeFrame(f));
    ASSERT_TRUE(back.ok()) << name << ": " << back.error().Message();
    EXPECT_EQ(*back, f) << name;
  }
  // Known bytes: fields 1-4 always, the rest only when set.
  EXPECT_EQ(hex(EncodeFrame(Frame{})), "0800100018002000");
  Frame small;
  small.service = 1;
  small.method = kMethodData;
  small.headers = {{"a", "b"}};
  small.payload = "x";
  // Read by field: 0800 1000 are the two ids, 1801 the service, 2001 the method. 2a06 opens a
  // header of six bytes, 0a0161 for key "a" and 120162 for value "b". 420178 is the payload "x".
  // The unset strings leave no bytes.
  EXPECT_EQ(hex(EncodeFrame(small)), "08001000180120012a060a0161120162420178");

  // SetHeader replaces the value of a key that is there and appends one that is not. Header gives
  // an empty string for an absent key, so a caller cannot tell absent from empty.
  Frame f = sample();
  EXPECT_EQ(f.Header("message_id"), "om_1");
  EXPECT_EQ(f.Header("absent"), "");
  f.SetHeader("sum", "3");
  f.SetHeader("trace_id", "t");
  EXPECT_EQ(f.Header("sum"), "3");
  EXPECT_EQ(f.headers.back().key, "trace_id");
}

// Each bad input must give its own error text, and the good rows show what has to be tolerated:
// empty input and fields with unknown numbers.
TEST(FeishuFrame, MalformedFramesFailCleanly) {
  std::string good = EncodeFrame(sample());
  struct Case {
    std::string name;
    std::string bytes;
    std::string err;  // empty: decodes
  };
  // A tenth varint byte may add only bit 63, so 02 there is too much while 01 is fine. The length
  // near 2^64 would wrap if it were added to a position, so it has to be compared with the bytes
  // left. In 2a020a05 the outer length fits and the inner key claims five bytes that are not
  // there. The unknown fields are numbers 10 to 13, one each of varint, bytes, fixed64 and
  // fixed32.
  std::vector<Case> cases = {
      {"empty input is an all-default frame", "", ""},
      {"truncated varint", unhex("0880"), "frame: truncated varint"},
      {"truncated tag", unhex("80"), "frame: truncated varint"},
      {"varint of eleven bytes", unhex("08ffffffffffffffffffff01"), "frame: varint too long"},
      {"tenth byte beyond 64 bits", unhex("08ffffffffffffffffff02"), "frame: varint too long"},
      {"length past the end", unhex("420578"), "frame: length past the end"},
      {"length near 2^64", unhex("42ffffffffffffffffff01"), "frame: length past the end"},
      {"header length past the end", unhex("2a050a01"), "frame: length past the end"},
      {"header key truncated inside", unhex("2a020a05"), "frame: length past the end"},
      {"varint field sent as bytes", unhex("0a0100"), "frame: field of the wrong wire type"},
      {"payload sent as varint", unhex("4001"), "frame: field of the wrong wire type"},
      {"header key of the wrong type", unhex("2a020801"), "frame: field of the wrong wire type"},
      {"group wire type", unhex("5b"), "frame: unsupported wire type"},
      {"field number zero", unhex("0001"), "frame: bad field number"},
      {"fixed32 past the end", unhex("6d0102"), "frame: length past the end"},
      {"unknown fields skipped", unhex("5001") + unhex("5a03616263") + unhex("6101020304050607086d01020304") + good, ""},
      {"frame cut at every byte fails or decodes, never more", "", ""},
      {"one byte over the frame limit", std::string(kMaxFrameBytes + 1, '\0'), "frame: too long"},
  };
  for (const auto& c : cases) {
    auto f = DecodeFrame(c.bytes);
    if (c.err.empty()) {
      EXPECT_TRUE(f.ok()) << c.name << ": " << f.error().Message();
    } else {
      ASSERT_FALSE(f.ok()) << c.name;
      EXPECT_EQ(f.error().Message(), c.err) << c.name;
    }
  }
  // Index 15 is the "unknown fields skipped" row, counted from zero. A row added or removed above
  // it shifts the index. The loop only showed that it decodes; here the known fields after the
  // skipped ones must be intact.
  auto skipped = DecodeFrame(cases[15].bytes);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, sample());
  // Every proper prefix of a frame ends inside a field, except at field
  // boundaries; none may read past its end.
  for (size_t n = 0; n < good.size(); n++) {
    auto f = DecodeFrame(std::string_view(good).substr(0, n));
    // The empty prefix and those that end between two fields may decode, so success is allowed.
    // The payload is part of the input and can never be longer than the n bytes given.
    if (f.ok()) {
      EXPECT_LE(f->payload.size(), n) << n;
    }
  }
}

// Debian's protobuf, compiled from a .proto of the frame, encodes each frame
// of the table byte for byte as we do and reads our bytes back the same.
TEST(FeishuFrame, AgreesWithProtobufByteForByte) {
  fake::TempDir dir("norvel-feishu-oracle");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before protoc reads it. The syntax is proto2 with required fields because those are written
  // even when zero, as EncodeFrame does with fields 1 to 4; proto3 would leave zeros out.
  std::ofstream(dir.path() + "/frame.proto") << R"(syntax = "proto2";
package oracle;
message Header { required string key = 1; required string value = 2; }
message Frame {
  required uint64 SeqID = 1;
  required uint64 LogID = 2;
  required int32 service = 3;
  required int32 method = 4;
  repeated Header headers = 5;
  optional string payload_encoding = 6;
  optional string payload_type = 7;
  optional bytes payload = 8;
  optional string LogIDNew = 9;
}
)";
  // Writes the module frame_pb2 into the same directory, which the script below puts on its import
  // path.
  ASSERT_EQ(fake::Run({"protoc", "-I" + dir.path(), "--python_out=" + dir.path(), dir.path() + "/frame.proto"}), 0);

  auto table = frameTable();
  // The script's input is the directory on the first line, then one JSON object per line for each
  // frame.
  std::string input = dir.path() + "\n";
  for (const auto& [name, f] : table) {
    json::Writer w;
    w.BeginObject().Key("seq").Uint(f.seqID).Key("log").Uint(f.logID).Key("service").Int(f.service);
    w.Key("method").Int(f.method).Key("headers").BeginArray();
    for (const auto& h : f.headers) w.BeginArray().String(h.key).String(h.value).EndArray();
    w.EndArray().Key("enc").String(f.payloadEncoding).Key("type").String(f.payloadType);
    // The payload travels as hex because a JSON string cannot carry arbitrary bytes.
    w.Key("payload").String(hex(f.payload)).Key("new").String(f.logIDNew);
    w.Key("ours").String(hex(EncodeFrame(f))).EndObject();
    input += w.str() + "\n";
  }
  // For each frame the script builds a message from the fields, sets the optional ones only when
  // they are not empty, and parses our bytes as well. It prints the hex of its own encoding and,
  // after a space, whether the two messages are equal.
  std::string out = mail::testing::python(R"(import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
sys.path.insert(0, lines[0])
import frame_pb2
for line in lines[1:]:
    if not line:
        continue
    c = json.loads(line)
    m = frame_pb2.Frame(SeqID=c["seq"], LogID=c["log"], service=c["service"], method=c["method"])
    for k, v in c["headers"]:
        m.headers.add(key=k, value=v)
    if c["enc"]: m.payload_encoding = c["enc"]
    if c["type"]: m.payload_type = c["type"]
    if c["payload"]: m.payload = bytes.fromhex(c["payload"])
    if c["new"]: m.LogIDNew = c["new"]
    theirs = frame_pb2.Frame.FromString(bytes.fromhex(c["ours"]))
    print(m.SerializeToString().hex(), "same" if theirs == m else "differs")
)",
                                           input);
  auto lines = str::Split(str::TrimSpace(out), "\n");
  // Results are matched to frames by position, so a missing line has to stop the test here instead
  // of shifting every later comparison.
  ASSERT_EQ(lines.size(), table.size()) << out;
  for (size_t i = 0; i < table.size(); i++) {
    const auto& [name, f] = table[i];
    auto cut = str::Cut(lines[i], " ");
    EXPECT_EQ(std::string(cut.before), hex(EncodeFrame(f))) << name;
    EXPECT_EQ(std::string(cut.after), "same") << name << ": protobuf reads our bytes otherwise";
    // The third direction: our decoder reads the bytes that protobuf wrote. The lines above cover
    // equal encoding and protobuf reading ours.
    auto ours = DecodeFrame(unhex(cut.before));
    ASSERT_TRUE(ours.ok()) << name << ": " << ours.error().Message();
    EXPECT_EQ(*ours, f) << name;
  }
}

TEST(FeishuReassembly, PartsComeTogetherWithinTheLimits) {
  // One object serves the whole test, so the checks that Pending is 0 also prove that the step
  // before left nothing behind.
  Reassembly r;
  // Out of order, one part repeated.
  EXPECT_FALSE(r.Add("m1", 3, 2, "c").value().has_value());
  // After parts 2 and 0, sending part 0 again makes three calls but two distinct parts. Completion
  // has to count parts and not calls.
  EXPECT_FALSE(r.Add("m1", 3, 0, "a").value().has_value());
  EXPECT_FALSE(r.Add("m1", 3, 0, "a").value().has_value());
  // The parts came as 2, 0, 0, 1 and are joined by number, giving "abc". The finished event must
  // also leave the pending set.
  EXPECT_EQ(r.Add("m1", 3, 1, "b").value(), std::optional<std::string>("abc"));
  EXPECT_EQ(r.Pending(), 0u);
  EXPECT_EQ(r.Add("single", 1, 0, "whole").value(), std::optional<std::string>("whole"));

  struct Case {
    const char* name;
    int64_t sum, seq;
    std::string err;
  };
  // The count must lie in 1 to kMaxEventParts and the number in 0 to count - 1. The case name
  // doubles as the message id, so each row would start an event of its own, and Pending afterwards
  // shows that a refused part starts none.
  for (const Case& c : {Case{"no parts", 0, 0, "event: part count out of range"},
                        Case{"too many parts", kMaxEventParts + 1, 0, "event: part count out of range"},
                        Case{"negative part", 2, -1, "event: part number out of range"},
                        Case{"part past the count", 2, 2, "event: part number out of range"}}) {
    auto got = r.Add(c.name, c.sum, c.seq, "x");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.err) << c.name;
  }
  EXPECT_EQ(r.Pending(), 0u);

  // A count that changes midway drops what came.
  ASSERT_TRUE(r.Add("m2", 2, 0, "a").ok());
  // The first part said two parts and this one says three. The call fails and the part already
  // held is dropped too, so the event has to start over.
  EXPECT_FALSE(r.Add("m2", 3, 1, "b").ok());
  EXPECT_EQ(r.Pending(), 0u);

  // The whole event is bounded, whether sent whole or in parts.
  EXPECT_FALSE(r.Add("big", 1, 0, std::string(kMaxEventBytes + 1, 'x')).ok());
  // A first part of exactly kMaxEventBytes is accepted and held. The single byte after it passes
  // the limit, which fails the call and frees everything stored for the event.
  ASSERT_TRUE(r.Add("big", 2, 0, std::string(kMaxEventBytes, 'x')).ok());
  auto over = r.Add("big", 2, 1, "y");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "event: too long");
  EXPECT_EQ(r.Pending(), 0u);
  // The limit is inclusive: kMaxEventBytes - 1 plus one byte completes.
  ASSERT_TRUE(r.Add("fits", 2, 0, std::string(kMaxEventBytes - 1, 'x')).ok());
  EXPECT_EQ(r.Add("fits", 2, 1, "y").value()->size(), kMaxEventBytes);

  // Unfinished events beyond the limit push the oldest out.
  for (size_t i = 0; i <= kMaxPendingEvents; i++) ASSERT_TRUE(r.Add("p" + std::to_string(i), 2, 0, "a").ok());
  // The loop ran once more than the limit allows, so the first one, p0, has been pushed out.
  EXPECT_EQ(r.Pending(), kMaxPendingEvents);
  // Part 0 of p0 is gone, so part 1 opens a new unfinished event instead of completing the old
  // one.
  EXPECT_FALSE(r.Add("p0", 2, 1, "b").value().has_value()) << "p0 was dropped and starts again";
  // p8 was filled by the loop only if kMaxPendingEvents is at least 8; with a smaller limit this
  // part would start an event and return nothing.
  EXPECT_EQ(r.Add("p8", 2, 1, "b").value(), std::optional<std::string>("ab"));
}

// The event object of an envelope the fake builds.
std::string eventOf(const fake::FeishuMessage& m) {
  // Normalize takes the inner event object, so the envelope is parsed and the raw text of "event"
  // is returned, as a string of its own because the document ends with this function.
  auto doc = json::Document::Parse(fake::FeishuEvent(m));
  return std::string(doc->Root().Find("event").raw());
}

// Each row gives an event and the conversation key and text it should yield, or nothing when the
// event is no text for the bot.
TEST(FeishuNormalize, TextForTheBotOnly) {
  // Starts from the fake's default message and lets the row alter it. The rows rely on those
  // defaults: a one-to-one text "hello" with id om_1, in chat oc_chat, from ou_user.
  auto msg = [](auto change) {
    fake::FeishuMessage m;
    change(m);
    return eventOf(m);
  };
  struct Case {
    std::string name;
    std::string event;
    std::optional<std::string> key, text;  // none: no record
  };
  // Rows built with msg change one well-formed message. Those after "empty message id" are written
  // by hand because they leave out members or give them the wrong JSON type. They must yield no
  // record and must not throw.
  std::vector<Case> cases = {
      {"one-to-one", msg([](auto& m) { m.text = "  hello \n"; }), "oc_chat", "hello"},
      {"group mention removed",
       msg([](auto& m) {
         m.chatType = "group";
         m.text = "@_user_1 hello";
         m.mentions = {{"@_user_1", "ou_bot"}};
       }),
       "oc_chat", "hello"},
      {"every occurrence of the bot's key, others kept",
       msg([](auto& m) {
         // Both copies of @_user_1 go, leaving "@_user_2  hi ". Trimming takes the space at the
         // end, while the double space inside stays as it is.
         m.chatType = "group";
         m.text = "@_user_2 @_user_1 hi @_user_1";
         m.mentions = {{"@_user_2", "ou_other"}, {"@_user_1", "ou_bot"}};
       }),
       "oc_chat", "@_user_2  hi"},
      {"group without the bot",
       msg([](auto& m) {
         m.chatType = "group";
         m.text = "@_user_1 hello";
         m.mentions = {{"@_user_1", "ou_other"}};
       }),
       std::nullopt, std::nullopt},
      {"bot's mention with an empty key",
       msg([](auto& m) {
         // The bot is mentioned, but there is no placeholder to remove from the text. Such a
         // message yields no record.
         m.chatType = "group";
         m.text = "hello";
         m.mentions = {{"", "ou_bot"}};
       }),
       std::nullopt, std::nullopt},
      {"only the mention",
       msg([](auto& m) {
         // Removing the placeholder leaves two spaces, which trim to nothing, and an empty text is
         // not passed on.
         m.chatType = "group";
         m.text = " @_user_1 ";
         m.mentions = {{"@_user_1", "ou_bot"}};
       }),
       std::nullopt, std::nullopt},
      {"thread", msg([](auto& m) { m.threadID = "omt_7"; }), "oc_chat/omt_7", "hello"},
      {"picture", msg([](auto& m) { m.messageType = "image"; m.content = R"({"image_key":"img_1"})"; }),
       std::nullopt, std::nullopt},
      {"rich text", msg([](auto& m) { m.messageType = "post"; }), std::nullopt, std::nullopt},
      {"sent by an application", msg([](auto& m) { m.senderType = "app"; }), std::nullopt, std::nullopt},
      {"other chat type", msg([](auto& m) { m.chatType = "topic_group"; }), std::nullopt, std::nullopt},
      {"content not JSON", msg([](auto& m) { m.content = "hello"; }), std::nullopt, std::nullopt},
      {"content a JSON list", msg([](auto& m) { m.content = R"(["hello"])"; }), std::nullopt, std::nullopt},
      {"content without text", msg([](auto& m) { m.content = "{}"; }), std::nullopt, std::nullopt},
      {"text key in other case", msg([](auto& m) { m.content = R"({"TEXT":"hi"})"; }), "oc_chat", "hi"},
      {"text not a string", msg([](auto& m) { m.content = R"({"text":5})"; }), std::nullopt, std::nullopt},
      {"empty chat id", msg([](auto& m) { m.chatID = ""; }), std::nullopt, std::nullopt},
      {"empty message id", msg([](auto& m) { m.messageID = ""; }), std::nullopt, std::nullopt},
      {"no sender", R"({"message":{"message_id":"om_1","chat_id":"c","chat_type":"p2p","message_type":"text","content":"{\"text\":\"x\"}"}})",
       std::nullopt, std::nullopt},
      {"sender without id",
       R"({"sender":{"sender_type":"user"},"message":{"message_id":"om_1","chat_id":"c","chat_type":"p2p","message_type":"text","content":"{\"text\":\"x\"}"}})",
       std::nullopt, std::nullopt},
      {"no message", R"({"sender":{"sender_id":{"open_id":"ou"},"sender_type":"user"}})", std::nullopt, std::nullopt},
      {"chat id a number",
       R"({"sender":{"sender_id":{"open_id":"ou"},"sender_type":"user"},"message":{"message_id":"om_1","chat_id":5,"chat_type":"p2p","message_type":"text","content":"{\"text\":\"x\"}"}})",
       std::nullopt, std::nullopt},
      {"content an object",
       R"({"sender":{"sender_id":{"open_id":"ou"},"sender_type":"user"},"message":{"message_id":"om_1","chat_id":"c","chat_type":"p2p","message_type":"text","content":{"text":"x"}}})",
       std::nullopt, std::nullopt},
      {"mentions not a list",
       R"({"sender":{"sender_id":{"open_id":"ou"},"sender_type":"user"},"message":{"message_id":"om_1","chat_id":"c","chat_type":"group","message_type":"text","content":"{\"text\":\"x\"}","mentions":"@_user_1"}})",
       std::nullopt, std::nullopt},
      {"sender a list", R"({"sender":[],"message":{}})", std::nullopt, std::nullopt},
      {"not JSON", "{", std::nullopt, std::nullopt},
      {"not an object", "[]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto n = Normalize(c.event, "ou_bot");
    // A row without a key expects no record at all, so its text is not looked at.
    if (!c.key) {
      EXPECT_FALSE(n.has_value()) << c.name << ": " << (n ? n->in.Text : "");
      continue;
    }
    ASSERT_TRUE(n.has_value()) << c.name;
    EXPECT_EQ(n->messageID, "om_1") << c.name;
    EXPECT_EQ(n->in.ExternalKey, *c.key) << c.name;
    EXPECT_EQ(n->in.Text, *c.text) << c.name;
    EXPECT_EQ(n->in.SenderID, "ou_user") << c.name;
    // The name and the channel stay empty here. The adapter fills in the channel later: the TLS
    // test sees "feishu" in what reaches the gateway.
    EXPECT_EQ(n->in.DisplayName, "") << c.name;
    EXPECT_EQ(n->in.ChannelID, "") << c.name;
  }
}

// The limit is 4000 code points, not bytes. The letters alternate between three and two bytes, so
// a full piece is 2000 * 3 + 2000 * 2 = 10000 bytes, and a split counted in bytes would end
// elsewhere. The 8001 letters give 4000, 4000 and 1.
TEST(FeishuReply, SplitsAtCodePoints) {
  std::string long8001;
  for (int i = 0; i < 8001; i++) long8001 += (i % 2) ? "é" : "字";
  auto pieces = SplitReply(long8001);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(utf8::RuneCount(pieces[0]), 4000u);
  EXPECT_EQ(utf8::RuneCount(pieces[1]), 4000u);
  EXPECT_EQ(utf8::RuneCount(pieces[2]), 1u);
  EXPECT_EQ(pieces[0] + pieces[1] + pieces[2], long8001);
  // An empty answer gives no pieces at all, not one empty piece.
  EXPECT_TRUE(SplitReply("").empty());
  EXPECT_EQ(SplitReply("short"), std::vector<std::string>{"short"});
}

// ---- The API and the adapter against the fake.

// One test authority for the suite; the fake answers under the platform's
// names through connect-to.
class FeishuService : public ::testing::Test {
 protected:
  // The directory comes first since the certificates are made in it. The extra CA file is a
  // process-wide setting and has to be in place before any client connects, or the fake's
  // certificate would not verify.
  static void SetUpTestSuite() {
    dir_ = new fake::TempDir("norvel-feishu-test");
    certs_ = new fake::Certs(dir_->path());
    // One certificate covers both names because the API and the long connection live on different
    // hosts.
    pair_ = new fake::Certs::Pair(certs_->Issue("feishu", {"DNS:open.feishu.test", "DNS:frontier.feishu.test"}));
    ASSERT_FALSE(http::SetExtraCAFile(certs_->caFile()));
  }
  // The CA setting is cleared before the objects behind it go, and those are deleted in the
  // reverse order of their making.
  static void TearDownTestSuite() {
    http::SetExtraCAFile("");
    delete pair_;
    delete certs_;
    delete dir_;
  }
  // Redirects and settings are global. Left in place, they would send the next test to the ports
  // of a fake that is gone.
  void TearDown() override {
    http::SetConnectToForTesting({});
    SetSettings(Settings{});
  }

  // A fake over TLS under the platform's names, its address in the settings.
  static std::unique_ptr<fake::FakeFeishu> tlsFake(fake::FeishuOptions o = {}) {
    // These four fields overwrite whatever the caller passed; the other options are kept.
    o.certFile = pair_->cert;
    o.keyFile = pair_->key;
    o.apiHost = "open.feishu.test";
    o.wsHost = "frontier.feishu.test";
    auto f = std::make_unique<fake::FakeFeishu>(o);
    f->Start();
    // Set after Start, when the listening ports are known. Clients go on using the real names and
    // port 443, so certificate checks run against the names while the sockets go to the fake.
    http::SetConnectToForTesting({{"open.feishu.test:443", f->HTTPPort()}, {"frontier.feishu.test:443", f->WSPort()}});
    Settings s;
    s.feishuOpenBase = f->BaseURL();
    SetSettings(s);
    return f;
  }
  // A fake on plain loopback.
  static std::unique_ptr<fake::FakeFeishu> plainFake(fake::FeishuOptions o = {}) {
    auto f = std::make_unique<fake::FakeFeishu>(o);
    f->Start();
    Settings s;
    s.feishuOpenBase = f->BaseURL();
    // Needed here because the base address is itself loopback. tlsFake leaves this at its default,
    // since its addresses are names.
    s.allowLoopback = true;
    SetSettings(s);
    return f;
  }

  // Pointers, so that the objects are made in SetUpTestSuite and not during static initialisation.
  // The test bodies may rely on them being set.
  static fake::TempDir* dir_;
  static fake::Certs* certs_;
  static fake::Certs::Pair* pair_;
};
fake::TempDir* FeishuService::dir_;
fake::Certs* FeishuService::certs_;
fake::Certs::Pair* FeishuService::pair_;

const char* kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
const char* kBotPath = "/open-apis/bot/v3/info";
const char* kEndpointPath = "/callback/ws/endpoint";

TEST_F(FeishuService, TheTokenIsKeptUntilAMinuteBeforeItExpires) {
  // 90 s leaves a slow machine half a minute between the two calls.
  for (int64_t expire : {7200, 90, 60}) {
    fake::FeishuOptions o;
    o.tokenExpire = expire;
    auto f = tlsFake(o);
    API api(f->BaseURL(), {"cli_a5f3c2b1d4e6f708", "secret-test"});
    auto bot = api.BotOpenID(Context::Background());
    ASSERT_TRUE(bot.ok()) << bot.error().Message();
    EXPECT_EQ(*bot, "ou_bot");
    ASSERT_FALSE(api.Reply(Context::Background(), "om_1", "hi"));
    auto tokens = f->RequestsTo(kTokenPath);
    // A token counts as fresh until 60 seconds before it expires. That leaves 7140 s for 7200 and
    // 30 s for 90, so the reply uses the same token again. For 60 it leaves nothing, and the reply
    // has to fetch a second one.
    EXPECT_EQ(tokens.size(), expire > 60 ? 1u : 2u) << expire;
    ASSERT_FALSE(tokens.empty());
    // Compared as text, so the order of the keys is fixed as well.
    EXPECT_EQ(tokens[0].body, R"({"app_id":"cli_a5f3c2b1d4e6f708","app_secret":"secret-test"})");
    auto bots = f->RequestsTo(kBotPath);
    ASSERT_EQ(bots.size(), 1u);
    EXPECT_EQ(bots[0].method, "GET");
    EXPECT_EQ(bots[0].authorization, "Bearer t-fake1");
    auto replies = f->Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].msgType, "text");
    EXPECT_EQ(replies[0].content, R"({"text":"hi"})");
    f->Stop();
  }
}

TEST_F(FeishuService, AnswersThatAreNotASuccessFail) {
  // The fake and the API object are shared by all the rows, so each row also shows that an earlier
  // failure has not spoiled the client.
  auto f = tlsFake();
  API api(f->BaseURL(), {"cli_a5f3c2b1d4e6f708", "secret-test"});
  struct Case {
    const char* name;
    std::string path;
    fake::FeishuScript script;
  };
  // The token rows must come first. A bot request that gets past the token step leaves a token
  // cached, after which a script on the token path would not be reached. The HTTP 500 row carries
  // a perfectly good body, so the status has to be checked and not just the code. The last row is
  // valid JSON that is simply longer than kAnswerLimit.
  std::vector<Case> cases = {
      {"token refused", kTokenPath, {200, R"({"code":10003,"msg":"invalid param"})"}},
      {"token without token", kTokenPath, {200, R"({"code":0,"expire":7200})"}},
      {"token code a text", kTokenPath, {200, R"({"code":"0","tenant_access_token":"t","expire":7200})"}},
      {"bot info HTTP 500", kBotPath, {500, R"({"code":0,"bot":{"open_id":"ou_bot"}})"}},
      {"bot info redirect", kBotPath, {302, ""}},
      {"bot info code not 0", kBotPath, {200, R"({"code":1,"bot":{"open_id":"ou_bot"}})"}},
      {"bot info without open id", kBotPath, {200, R"({"code":0,"bot":{"open_id":""}})"}},
      {"bot info open id a number", kBotPath, {200, R"({"code":0,"bot":{"open_id":12}})"}},
      {"bot info not JSON", kBotPath, {200, "<html>"}},
      {"bot info too long", kBotPath, {200, R"({"code":0,"bot":{"open_id":"ou_bot"},"pad":")" + std::string(kAnswerLimit, 'x') + "\"}"}},
  };
  for (auto& c : cases) {
    f->Script(c.path, c.script);
    auto bot = api.BotOpenID(Context::Background());
    ASSERT_FALSE(bot.ok()) << c.name;
    // "t-fake" is the common start of the tokens the fake issues, so this covers any of them.
    // Error texts can end up in logs and statuses, and neither credential may appear there.
    for (std::string_view secret : {"secret-test", "t-fake"}) {
      EXPECT_FALSE(str::Contains(bot.error().Message(), secret)) << c.name << ": " << bot.error().Message();
    }
  }
  f->Script("/open-apis/im/v1/messages/om_1/reply", {200, R"({"code":230011,"msg":"message recalled"})"});
  // Reply returns an Error, so true means that it failed: HTTP 200 with a code other than 0 is not
  // a success.
  EXPECT_TRUE(api.Reply(Context::Background(), "om_1", "hi"));
  f->Script(kEndpointPath, {200, R"({"code":1,"msg":"no"})"});
  EXPECT_FALSE(api.LongConnectionEndpoint(Context::Background()).ok());
  // A message id cannot change the path of the reply.
  ASSERT_FALSE(api.Reply(Context::Background(), "om_2?x=1 #f", "hi"));
  // Unescaped, the "?" would start a query and the "#" a fragment, and the fake would see a
  // shorter id.
  EXPECT_EQ(f->Replies().back().messageID, "om_2?x=1 #f");
  auto ep = api.LongConnectionEndpoint(Context::Background());
  ASSERT_TRUE(ep.ok()) << ep.error().Message();
  // The endpoint script above was used up by the call that failed, so this one gets the fake's
  // normal answer.
  EXPECT_TRUE(str::HasPrefix(ep->url, "wss://frontier.feishu.test/ws/v2?")) << ep->url;
  EXPECT_EQ(ep->pingInterval, Seconds(1));
  // The endpoint request names its fields AppID and AppSecret, while the token request uses app_id
  // and app_secret.
  EXPECT_EQ(f->RequestsTo(kEndpointPath).back().body, R"({"AppID":"cli_a5f3c2b1d4e6f708","AppSecret":"secret-test"})");
}

// A gateway that answers "echo: <text>", holds turns whose text starts with
// "hold" until released, and answers "long" with 8001 code points.
class EchoGateway : public plugins::Gateway {
 public:
  // The call is recorded before any waiting, so Calls also counts turns that are held. The lock
  // covers only the recording; kept during the wait it would block Calls and other turns.
  Error Submit(const Context& ctx, const std::string&, const plugins::Inbound& in,
               const plugins::Observe& observe) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(in);
    }
    if (str::HasPrefix(in.Text, "hold")) {
      release_.Wait(ctx);
      // The wait also ends when the context does. In that case the turn returns the context's
      // error and reports no completed event.
      if (ctx.Done()) return ctx.Err();
    }
    plugins::Event done;
    done.Kind = plugins::kEventTurnCompleted;
    done.Output = in.Text == "long" ? std::string(8001, 'z') : "echo: " + in.Text;
    observe(done);
    return Error();
  }
  std::vector<plugins::Inbound> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // The event stays set, so turns whose text starts with "hold" that arrive after the release pass
  // straight through.
  void Release() { release_.Set(); }

 private:
  // Guards calls_, which the adapter's side appends to while the test reads it.
  std::mutex mu_;
  std::vector<plugins::Inbound> calls_;
  Event release_;
};

// One Run of the adapter on a task of its own.
struct Attempt {
  // The spaces and the newline in the default config are on purpose: the run succeeds only if the
  // adapter trims both values. The context and deps are filled in before Spawn because the task
  // reads them through this. The gateway is held by pointer, so tests declare it before the
  // Attempt.
  explicit Attempt(plugins::Gateway* gw, std::map<std::string, std::string> config = {{"app_id", " cli_a5f3c2b1d4e6f708 "},
                                                                                       {"app_secret", "secret-test\n"}}) {
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    deps.PluginUUID = "plugin-1";
    deps.ConnectionID = "conn-1";
    deps.Config = std::make_shared<plugins::Values>(std::move(config));
    deps.Gateway = gw;
    task = Spawn("feishu-run", [this] { result = New()->Run(ctx, deps); });
  }
  // The task uses the members, so it must have ended before they are destroyed. After End or Stop
  // this cancels and joins again, so both have to bear being repeated.
  ~Attempt() {
    cancel();
    task.Join();
  }
  // The attempt's error once Run returned by itself.
  std::string End() {
    task.Join();
    return result.Message();
  }
  std::string Stop() {
    cancel();
    return End();
  }
  Context ctx;
  CancelFunc cancel;
  plugins::ChannelDeps deps;
  Task task;
  Error result;
};

// A ping as the platform's own client sends it.
Frame pingShape() {
  Frame f;
  f.service = 33;  // the endpoint's service_id
  f.method = kMethodControl;
  f.headers = {{"type", "ping"}};
  return f;
}

// An answer frame with its code, kept in a map by message id in the Node client test. It must be
// default-constructible for the map's operator[].
struct FeishuAnswerView {
  Frame frame;
  int64_t code = 0;
};

TEST_F(FeishuService, AMessageIsAnsweredAsAReplyOverVerifiedTLS) {
  auto f = tlsFake();
  EchoGateway gw;
  Attempt run(&gw);
  // The first ping shows that the long connection is up before the event is pushed.
  ASSERT_TRUE(f->WaitForPings(1));
  f->PushEvent(fake::FeishuEvent({}), "om_1");
  ASSERT_TRUE(f->WaitForReplies(1));
  auto r = f->Replies()[0];
  EXPECT_EQ(r.messageID, "om_1");
  EXPECT_EQ(r.msgType, "text");
  EXPECT_EQ(r.text, "echo: hello");
  auto calls = gw.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Normalize leaves ChannelID empty, so this value and the connection id were added by the
  // adapter on the way to the gateway.
  EXPECT_EQ(calls[0].ChannelID, "feishu");
  EXPECT_EQ(calls[0].ConnectionID, "conn-1");
  EXPECT_EQ(calls[0].ExternalKey, "oc_chat");
  EXPECT_EQ(calls[0].SenderID, "ou_user");

  ASSERT_TRUE(f->WaitForAnswers(1));
  auto a = f->Answers()[0];
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.messageID, "om_1");
  EXPECT_EQ(a.frame.seqID, 1u);
  EXPECT_EQ(a.frame.method, kMethodData);
  EXPECT_EQ(a.frame.Header("type"), "event");
  EXPECT_EQ(a.frame.payload, R"({"code":200})");
  // The value differs from run to run, so the check is only that there is one.
  EXPECT_NE(a.frame.Header("biz_rt"), "");
  EXPECT_EQ(f->Pings()[0], pingShape());
  EXPECT_TRUE(str::HasPrefix(f->Connections()[0], "/ws/v2?")) << f->Connections()[0];

  // Pings follow each interval (one second here).
  ASSERT_TRUE(f->WaitForPings(2));
  // A close by the platform is a failed attempt, to be retried.
  f->PushClose();
  // End, not Stop: nobody cancelled, so the error has to come from Run noticing the close.
  EXPECT_EQ(run.End(), "Feishu long connection closed");
  EXPECT_EQ(f->RequestsTo(kBotPath).size(), 1u);
}

TEST_F(FeishuService, AttemptsThatFail) {
  // Captured by reference in a case below, so it has to outlive the table.
  std::string tooBig(kMaxFrameBytes + 1, 'x');
  struct Case {
    std::string name;
    std::map<std::string, std::string> config;
    std::function<void(fake::FakeFeishu&)> setup;
    std::string err;
    bool connects;
  };
  std::map<std::string, std::string> good = {{"app_id", "cli_a5f3c2b1d4e6f708"}, {"app_secret", "secret-test"}};
  const std::string noBot = "Feishu bot information unavailable; verify credentials and enable the bot";
  const std::string stopped = "Feishu long connection stopped; verify long-connection event subscription";
  // Two kinds of failure are told apart. A 503 is reported with its status, while a 403, a wrong
  // secret or a missing bot id gives the advice about credentials. The rows with connects set
  // prepare the fake before any client is there, and the trouble then strikes the first
  // connection. The cut frame 08 80 is a varint that stops in the middle.
  std::vector<Case> cases = {
      {"no app id", {{"app_secret", "s"}}, nullptr, "Feishu requires App ID and App Secret", false},
      {"blank secret", {{"app_id", "a"}, {"app_secret", " \t"}}, nullptr, "Feishu requires App ID and App Secret", false},
      {"wrong secret", {{"app_id", "cli_a5f3c2b1d4e6f708"}, {"app_secret", "wrong"}}, nullptr, noBot, false},
      {"bot disabled", good, [](auto& f) { f.Script(kBotPath, {200, R"({"code":0,"bot":{}})"}); }, noBot, false},
      {"bot information 503", good, [](auto& f) { f.Script(kBotPath, {503, "Service Unavailable"}); },
       "Feishu bot information unavailable: messaging service returned HTTP 503", false},
      {"bot information refused with 403", good, [](auto& f) { f.Script(kBotPath, {403, "Forbidden"}); }, noBot,
       false},
      {"endpoint 503", good, [](auto& f) { f.Script(kEndpointPath, {503, "Service Unavailable"}); },
       "Feishu long connection endpoint unavailable: messaging service returned HTTP 503", false},
      {"endpoint refused", good, [](auto& f) { f.Script(kEndpointPath, {200, R"({"code":1000040350,"msg":"x"})"}); },
       stopped, false},
      {"endpoint over http", good,
       [](auto& f) { f.Script(kEndpointPath, {200, R"({"code":0,"data":{"URL":"ws://frontier.feishu.test/ws"}})"}); },
       stopped, false},
      {"frame over the limit", good, [&](auto& f) { f.PushRaw(tooBig); }, stopped, true},
      {"frame not protobuf", good, [](auto& f) { f.PushRaw("\x08\x80"); }, stopped, true},
      {"silence past three pings", good, [](auto& f) { f.StallConnection(); }, stopped, true},
      {"connection cut", good, [](auto& f) { f.PushCut(); }, stopped, true},
  };
  for (auto& c : cases) {
    auto f = tlsFake();
    if (c.setup) c.setup(*f);
    EchoGateway gw;
    Attempt run(&gw, c.config);
    // End waits for Run to return, so the counts below are final.
    EXPECT_EQ(run.End(), c.err) << c.name;
    EXPECT_EQ(f->Connections().size(), c.connects ? 1u : 0u) << c.name;
    // The bot is identified before the endpoint is asked for, so a failure there must leave the
    // endpoint untouched.
    if (c.err == noBot) {
      EXPECT_TRUE(f->RequestsTo(kEndpointPath).empty()) << c.name;
    }
    for (const auto& r : f->Requests()) EXPECT_NE(r.path, "/open-apis/im/v1/messages/om_1/reply") << c.name;
    f->Release();
    f->Stop();
  }
}

// Stopping the connection ends an attempt wherever it waits.
TEST_F(FeishuService, AStoppedAttemptEndsWhereverItWaits) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeFeishu&)> setup;
    std::function<bool(fake::FakeFeishu&)> reached;
  };
  // The rows follow the order of an attempt: token, bot information, endpoint, open connection.
  // The third value in a script makes the fake hold its answer, which keeps the attempt waiting at
  // that step.
  std::vector<Case> cases = {
      {"token request stalled", [](auto& f) { f.Script(kTokenPath, {200, "{}", true}); },
       [](auto& f) { return f.WaitForRequestsTo(kTokenPath, 1); }},
      {"bot information stalled", [](auto& f) { f.Script(kBotPath, {200, "{}", true}); },
       [](auto& f) { return f.WaitForRequestsTo(kBotPath, 1); }},
      {"endpoint stalled", [](auto& f) { f.Script(kEndpointPath, {200, "{}", true}); },
       [](auto& f) { return f.WaitForRequestsTo(kEndpointPath, 1); }},
      {"connection open", nullptr, [](auto& f) { return f.WaitForPings(1); }},
  };
  for (auto& c : cases) {
    auto f = tlsFake();
    if (c.setup) c.setup(*f);
    EchoGateway gw;
    Attempt run(&gw);
    // Without this wait the cancel could strike at an earlier step than the one the row is about.
    ASSERT_TRUE(c.reached(*f)) << c.name;
    EXPECT_EQ(run.Stop(), "context canceled") << c.name;
    f->Release();
    f->Stop();
  }
}

TEST_F(FeishuService, ABusyConnectionAnswers500AndRepeatsRunOnce) {
  auto f = plainFake();
  EchoGateway gw;
  Attempt run(&gw);
  // One turn runs and four wait; the sixth is refused.
  for (int i = 1; i <= 6; i++) {
    // The chat is the default one for all six messages, so they compete for the same conversation.
    fake::FeishuMessage m;
    m.messageID = "om_" + std::to_string(i);
    m.text = "hold " + std::to_string(i);
    f->PushEvent(fake::FeishuEvent(m), m.messageID);
  }
  ASSERT_TRUE(f->WaitForAnswers(6));
  auto answers = f->Answers();
  // The accepted events are answered 200 while their turns are still held, so an answer means
  // "taken", not "done". Index 5 is om_6, which finds one turn running and four waiting.
  for (int i = 0; i < 6; i++) EXPECT_EQ(answers[i].code, i < 5 ? 200 : 500) << i;
  // Repeats of an accepted id run nothing; the refused one is tried again.
  fake::FeishuMessage again;
  again.messageID = "om_1";
  again.text = "hold 1";
  f->PushEvent(fake::FeishuEvent(again), "om_1");
  ASSERT_TRUE(f->WaitForAnswers(7));
  // A repeat is answered 200 even though it runs nothing; a 500 would ask for it to be sent again.
  EXPECT_EQ(f->Answers()[6].code, 200);
  gw.Release();
  // om_6 is sent again only after the five held turns have replied, when the queue has room. It
  // can run then only because a refused id is not remembered as seen.
  ASSERT_TRUE(f->WaitForReplies(5));
  again.messageID = "om_6";
  again.text = "hold 6";
  f->PushEvent(fake::FeishuEvent(again), "om_6");
  ASSERT_TRUE(f->WaitForReplies(6));
  // Six calls for eight pushed events: the refused om_6 and the repeated om_1 never reached the
  // gateway.
  EXPECT_EQ(gw.Calls().size(), 6u);
  std::map<std::string, std::string> byID;
  for (const auto& r : f->Replies()) byID[r.messageID] = r.text;
  EXPECT_EQ(byID["om_6"], "echo: hold 6");
  EXPECT_EQ(byID["om_2"], "echo: hold 2");
  EXPECT_EQ(run.Stop(), "context canceled");
}

TEST_F(FeishuService, EventsInPartsLongRepliesAndHostileFrames) {
  auto f = plainFake();
  EchoGateway gw;
  Attempt run(&gw);
  fake::FeishuMessage m;
  m.messageID = "om_parts";
  m.text = "long";
  // Sent in parts of 100 bytes, so the adapter has to join them before it can read the text
  // "long".
  f->PushEvent(fake::FeishuEvent(m), "om_parts", 100);
  ASSERT_TRUE(f->WaitForReplies(3));
  auto replies = f->Replies();
  EXPECT_EQ(replies[0].text.size(), 4000u);
  EXPECT_EQ(replies[1].text.size(), 4000u);
  EXPECT_EQ(replies[2].text, "z");
  for (const auto& r : replies) EXPECT_EQ(r.messageID, "om_parts");
  ASSERT_TRUE(f->WaitForAnswers(1));
  size_t parts = f->Answers().size();
  EXPECT_EQ(parts, 1u) << "only the frame that completes an event is answered";
  for (const auto& a : f->Answers()) EXPECT_EQ(a.code, 200);

  // Parts out of range and events over the limit are answered 500; the
  // connection goes on.
  Frame bad;
  bad.method = kMethodData;
  bad.headers = {{"type", "event"}, {"message_id", "om_bad"}, {"sum", "65"}, {"seq", "0"}};
  bad.payload = "{";
  f->PushFrame(bad);
  // This count is allowed, but part 5 of 2 does not exist.
  bad.headers = {{"type", "event"}, {"message_id", "om_bad2"}, {"sum", "2"}, {"seq", "5"}};
  f->PushFrame(bad);
  std::string huge = fake::FeishuEvent(m);
  // The padding goes in just before the last brace, so the event stays valid JSON and size is its
  // only fault. Parts of half the frame limit keep each frame acceptable, which leaves the event
  // limit to refuse it.
  huge.insert(huge.size() - 1, ",\"pad\":\"" + std::string(kMaxEventBytes, 'x') + "\"");
  f->PushEvent(huge, "om_huge", kMaxFrameBytes / 2);
  // Other events, other frame types and unreadable payloads are answered 200.
  f->PushEvent(R"({"schema":"2.0","header":{"event_type":"im.chat.updated_v1"},"event":{}})", "om_other");
  f->PushEvent(R"({"header":[]})", "om_types");
  f->PushEvent("not json", "om_garbage");
  m.messageID = "om_after";
  m.text = "after";
  f->PushEvent(fake::FeishuEvent(m), "om_after");
  ASSERT_TRUE(f->WaitForReplies(4));
  EXPECT_EQ(f->Replies()[3].text, "echo: after");
  // One answer for om_parts and seven for the pushes since: two with bad part numbers, the huge
  // one, three that are no message for the bot, and om_after.
  ASSERT_TRUE(f->WaitForAnswers(parts + 7));
  std::map<std::string, int64_t> codes;
  for (const auto& a : f->Answers()) codes[a.messageID] = a.code;
  EXPECT_EQ(codes["om_bad"], 500);
  EXPECT_EQ(codes["om_bad2"], 500);
  EXPECT_EQ(codes["om_huge"], 500);
  EXPECT_EQ(codes["om_other"], 200);
  EXPECT_EQ(codes["om_types"], 200);
  EXPECT_EQ(codes["om_garbage"], 200);
  EXPECT_EQ(codes["om_after"], 200);
  // Only om_parts and om_after became turns.
  EXPECT_EQ(gw.Calls().size(), 2u);
}

// The platform's own published client against the fake: it connects, takes
// message events (whole and in parts), replies through the API and answers
// each event, 500 when its handler failed. What it sends is what our client
// sends.
TEST_F(FeishuService, ThePlatformsNodeClientConnectsReceivesAndReplies) {
  auto f = plainFake();
  testing::PeerDir dir;
  std::string peers = testenv::testingDir() + "/channel_peers";
  // The cd lets node find the script by its bare name. With exec, node replaces the shell, so the
  // process being managed is node itself. Its output goes to a log file for the failure messages.
  testing::PeerProcess node("cd '" + peers + "' && exec '" + testenv::nodeProgram() +
                            "' feishu_sdk.mjs '" + f->BaseURL() +
                            "' cli_a5f3c2b1d4e6f708 secret-test >'" + dir / "log" + "' 2>&1");
  // Read anew at each use, so a failing assertion shows what the client had written by then.
  auto log = [&] { return testing::readWhole(dir / "log"); };
  ASSERT_TRUE(f->WaitForConnections(1)) << log();
  // The client sends its first ping once the socket is open and starts
  // listening just after; frames that came with the handshake's answer
  // would reach no listener yet.
  ASSERT_TRUE(f->WaitForPings(1)) << log();
  f->PushEvent(fake::FeishuEvent({}), "om_1");
  fake::FeishuMessage parts;
  parts.messageID = "om_2";
  parts.text = std::string(300, 'p');
  f->PushEvent(fake::FeishuEvent(parts), "om_2", 200);
  fake::FeishuMessage failing;
  failing.messageID = "om_3";
  // This text makes the client's handler fail, so three events lead to two replies but three
  // answers.
  failing.text = "fail";
  f->PushEvent(fake::FeishuEvent(failing), "om_3");
  ASSERT_TRUE(f->WaitForReplies(2)) << log();
  std::map<std::string, std::string> byID;
  for (const auto& r : f->Replies()) byID[r.messageID] = r.text;
  EXPECT_EQ(byID["om_1"], "sdk: hello from ou_user");
  EXPECT_EQ(byID["om_2"], "sdk: " + parts.text + " from ou_user");
  for (const auto& r : f->RequestsTo("/open-apis/im/v1/messages/om_1/reply")) {
    EXPECT_TRUE(str::HasPrefix(r.authorization, "Bearer t-fake")) << r.authorization;
  }
  EXPECT_EQ(f->RequestsTo(kEndpointPath).at(0).body, R"({"AppID":"cli_a5f3c2b1d4e6f708","AppSecret":"secret-test"})");
  EXPECT_EQ(f->RequestsTo(kTokenPath).at(0).body,
            R"({"app_id":"cli_a5f3c2b1d4e6f708","app_secret":"secret-test"})");

  ASSERT_TRUE(f->WaitForAnswers(3)) << log();
  auto answers = f->Answers();
  ASSERT_EQ(answers.size(), 3u) << "one answer per event, for the frame that completes it";
  std::map<std::string, FeishuAnswerView> seen;
  // Keyed by message id, so the checks do not depend on the order in which the client answers.
  for (const auto& a : answers) seen[a.messageID] = {a.frame, a.code};
  EXPECT_EQ(seen["om_1"].code, 200);
  EXPECT_EQ(seen["om_1"].frame.seqID, 1u);
  EXPECT_EQ(seen["om_1"].frame.payload, R"({"code":200})");
  EXPECT_NE(seen["om_1"].frame.Header("biz_rt"), "");
  // Parts are numbered from 0, so the frame that completes the event is the fifth. That ties the
  // number to the size of the built event, which has to be 801 to 1000 bytes at 200 a part.
  EXPECT_EQ(seen["om_2"].frame.Header("seq"), "4");
  EXPECT_EQ(seen["om_2"].code, 200);
  EXPECT_EQ(seen["om_3"].code, 500);
  ASSERT_TRUE(f->WaitForPings(2)) << log();
  // The same shape is demanded of our adapter's first ping in the TLS test, so the two clients are
  // held to one definition.
  for (const auto& p : f->Pings()) EXPECT_EQ(p, pingShape());
}

}  // namespace
}  // namespace norvel::channels::feishu

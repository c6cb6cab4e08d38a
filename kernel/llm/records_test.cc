/*
 * Pins down the stored JSON of a message and its provider state, and the fingerprint computed from
 * a message. One fully filled message serves as the base for both the round trip and the table of
 * changes, so a member left empty there would escape both. Marshalled text is compared as an exact
 * string, which fixes key order and key case as well as values. Reading is checked to be looser
 * than writing: it takes keys in another case or order, and a second write brings them back to the
 * one stored form.
 */
#include "llm/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace norvel::llm {
namespace {

// An unset member is either written in its empty form or left out. Lists that are written show up
// as null rather than [], while members such as audio, sampling and Shown are dropped.
TEST(Records, EmptyMessageForm) {
  Message m;
  m.Role = "user";
  EXPECT_EQ(json::Marshal(m).value(),
            R"({"Role":"user","Content":"","ToolCalls":null,"ToolCallID":"","Images":null})");
}

// The change table below indexes element 0 of these lists and dereferences the optionals, so each
// of them has to stay filled here.
Message fullMessage() {
  Message m;
  Audio a;
  a.SHA256 = "ab12";
  a.Path = "/w/clip.wav";
  a.Format = "wav";
  a.DurationMS = 1500;
  a.RejectedRoutes = {"p1/m"};
  // Set so that the round trip can show the bytes are dropped: the expected JSON has no member for
  // them.
  a.Data = "RIFF";
  m.Audio = {a};
  protocol::Item it;
  it.ID = "llm_1";
  it.Kind = "llm";
  m.Sampling = it;
  m.ID = "msg_1";
  m.RequestID = "req";
  m.Role = "assistant";
  m.Content = "a<b>&c";
  m.ToolCalls = {{"call_1", "read_file", R"({"path":"x"})"}};
  m.ToolCallID = "";
  ProviderState ps;
  ps.ProviderID = 3;
  ps.Protocol = "chat-completions";
  ps.BaseURL = "https://h/v1";
  ps.Model = "m";
  ps.Output = {json::Raw(R"({"reasoning_content":"r"})")};
  m.ProviderState = ps;
  m.Artifacts = {"out.txt"};
  // The empty third value is Hint, which is left out of the JSON when empty, so the stored form
  // has just type and url.
  m.OutputContent = {{"image", "u", ""}};
  m.Sources = {{"T", "https://s", "snip"}};
  // Image bytes are stored as base64: four bytes leave one over after a group of three, hence the
  // two padding signs in iVBORw==.
  m.Images = {json::Bytes("\x89PNG")};
  m.At = 1700000000000;
  Shown s;
  s.Text = "shown";
  s.Hidden = true;
  s.References = {{"r1", "Title"}};
  m.Shown = s;
  return m;
}

TEST(Records, FullMessageFormAndRoundTrip) {
  Message m = fullMessage();
  std::string want =
      R"({"audio":[{"sha256":"ab12","path":"/w/clip.wav","format":"wav","durationMs":1500,)"
      R"("rejectedRoutes":["p1/m"]}],"sampling":{"id":"llm_1","kind":"llm"},"ID":"msg_1",)"
      R"("RequestID":"req","Role":"assistant","Content":"a\u003cb\u003e\u0026c",)"
      R"("ToolCalls":[{"id":"call_1","name":"read_file","arguments":"{\"path\":\"x\"}"}],)"
      R"("ToolCallID":"","providerState":{"providerId":3,"protocol":"chat-completions",)"
      R"("baseUrl":"https://h/v1","model":"m","output":[{"reasoning_content":"r"}]},)"
      R"("artifacts":["out.txt"],"outputContent":[{"type":"image","url":"u"}],)"
      R"("sources":[{"title":"T","url":"https://s","snippet":"snip"}],"Images":["iVBORw=="],)"
      R"("At":1700000000000,"Shown":{"Text":"shown","Hidden":true,"References":[{"ID":"r1",)"
      R"("Title":"Title"}]}})";
  std::string got = json::Marshal(m).value();
  EXPECT_EQ(got, want);

  Message back;
  // Unmarshal returns an error that tests true on failure. The assertion stops the test here
  // because Audio[0] is read next.
  ASSERT_FALSE(json::Unmarshal(got, back));
  // Audio data is never stored.
  EXPECT_TRUE(back.Audio[0].Data.empty());
  // The bytes are put back so that the whole-record comparison is about the stored members.
  back.Audio[0].Data = m.Audio[0].Data;
  EXPECT_EQ(back, m);
}

// A message's fingerprint is what the saves and the request caches tell its
// states apart by: any change to what is stored of it, however deep or
// small, gives another; a copy, or a change to what is never stored, does
// not.
TEST(Records, FingerprintTellsEveryStoredChange) {
  const Message base = fullMessage();
  const uint64_t print = Fingerprint(base);
  Message copy = base;
  EXPECT_EQ(Fingerprint(copy), print);
  copy.Audio[0].Data = "other bytes";
  EXPECT_EQ(Fingerprint(copy), print) << "audio data is never stored";

  // Each change is applied to a fresh copy of the base, so the entries do not build on one
  // another.
  struct Change {
    const char* name;
    std::function<void(Message&)> apply;
  } changes[] = {
      {"audio path", [](Message& m) { m.Audio[0].Path += "x"; }},
      {"audio routes", [](Message& m) { m.Audio[0].RejectedRoutes.push_back("p2/m"); }},
      {"audio gone", [](Message& m) { m.Audio.clear(); }},
      {"sampling text",
       [](Message& m) {
         // Sampling is kept as text, so the item is read out, changed and assigned back whole
         // instead of being edited in place.
         protocol::Item it = *m.Sampling;
         it.Text = "t";
         m.Sampling = it;
       }},
      {"sampling usage",
       [](Message& m) {
         protocol::Item it = *m.Sampling;
         it.Usage.emplace().InputTokens = 1;
         m.Sampling = it;
       }},
      {"sampling gone", [](Message& m) { m.Sampling.reset(); }},
      {"id", [](Message& m) { m.ID = "msg_2"; }},
      {"request id", [](Message& m) { m.RequestID.clear(); }},
      {"role", [](Message& m) { m.Role = "user"; }},
      {"content, same length", [](Message& m) { m.Content[0] = 'A'; }},
      {"content moved into the next field",
       [](Message& m) {
         // Content and the first call's ID still join to the same bytes: "a<b>&c" + "call_1"
         // becomes "a<b>&" + "ccall_1". A fingerprint that ran fields together without marking
         // where they end would miss this.
         m.Content.pop_back();
         m.ToolCalls[0].ID = "c" + m.ToolCalls[0].ID;
       }},
      {"tool call name", [](Message& m) { m.ToolCalls[0].Name = "write_file"; }},
      {"tool call arguments", [](Message& m) { m.ToolCalls[0].Arguments = "{}"; }},
      {"a tool call more", [](Message& m) { m.ToolCalls.push_back({}); }},
      {"tool call id", [](Message& m) { m.ToolCallID = "call_1"; }},
      {"provider state output", [](Message& m) { m.ProviderState->Output[0].text = "{}"; }},
      {"provider state model", [](Message& m) { m.ProviderState->Model = "n"; }},
      {"provider state gone", [](Message& m) { m.ProviderState.reset(); }},
      {"artifacts", [](Message& m) { m.Artifacts[0] = "in.txt"; }},
      {"output content", [](Message& m) { m.OutputContent[0].Hint = "h"; }},
      {"sources", [](Message& m) { m.Sources[0].Snippet.clear(); }},
      {"image bytes", [](Message& m) { m.Images[0].data += "\x01"; }},
      {"at", [](Message& m) { m.At++; }},
      {"shown text", [](Message& m) { m.Shown->Text = "Shown"; }},
      {"shown hidden", [](Message& m) { m.Shown->Hidden = false; }},
      {"shown reference", [](Message& m) { m.Shown->References[0].Title = "T"; }},
      {"shown gone", [](Message& m) { m.Shown.reset(); }},
  };
  for (const Change& c : changes) {
    Message m = base;
    c.apply(m);
    // Guards the table itself: an entry that left the JSON alone would prove nothing about stored
    // changes, so it stops the test.
    ASSERT_NE(json::Marshal(m).value(), json::Marshal(base).value()) << c.name;
    EXPECT_NE(Fingerprint(m), print) << c.name;
  }
}

TEST(Records, ReadingIgnoresKeyCase) {
  Message a, b;
  ASSERT_FALSE(json::Unmarshal(R"({"Role":"user","Content":"hi","ToolCallID":"c"})", a));
  ASSERT_FALSE(json::Unmarshal(R"({"role":"user","content":"hi","toolcallid":"c"})", b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.Content, "hi");
}

// The sampling record is kept as its text, and written as the record it
// reads as, however it was written when it was read.
TEST(Records, SamplingIsWrittenAsTheRecordItReadsAs) {
  // The stored text goes in and want must come out. An unknown key disappears, a null record is
  // dropped with its key, and an empty record stays with its id and kind written empty.
  struct Case {
    const char* name;
    std::string stored, want;
  } cases[] = {
      {"keys in another order, an unknown one, another case",
       R"({"sampling":{"KIND":"llm","extra":[1,2],"id":"llm_1","seq":2},"Role":"assistant","Content":""})",
       R"({"sampling":{"id":"llm_1","kind":"llm","seq":2},"Role":"assistant","Content":"","ToolCalls":null,"ToolCallID":"","Images":null})"},
      {"null", R"({"sampling":null,"Role":"assistant","Content":"a"})",
       R"({"Role":"assistant","Content":"a","ToolCalls":null,"ToolCallID":"","Images":null})"},
      {"an empty record", R"({"sampling":{},"Role":"assistant","Content":""})",
       R"({"sampling":{"id":"","kind":""},"Role":"assistant","Content":"","ToolCalls":null,"ToolCallID":"","Images":null})"},
  };
  for (const Case& c : cases) {
    Message m;
    ASSERT_FALSE(json::Unmarshal(c.stored, m)) << c.name;
    EXPECT_EQ(json::Marshal(m).value(), c.want) << c.name;
    // Reading the normal form must give an equal message with an equal fingerprint, so a save and
    // reload does not look like a change.
    Message again;
    ASSERT_FALSE(json::Unmarshal(c.want, again)) << c.name;
    EXPECT_EQ(again, m) << c.name;
    EXPECT_EQ(Fingerprint(again), Fingerprint(m)) << c.name;
  }
  // A sampling member of the wrong type fails the read of the whole message instead of being
  // dropped.
  Message bad;
  EXPECT_TRUE(json::Unmarshal(R"({"sampling":{"seq":"two"}})", bad));
}

// An unset provider ID is left out, whereas the full message writes its 3. An empty output is kept
// as null.
TEST(Records, ProviderStateWithoutOutput) {
  ProviderState ps;
  ps.Protocol = "responses";
  EXPECT_EQ(json::Marshal(ps).value(),
            R"({"protocol":"responses","baseUrl":"","model":"","output":null})");
}

}  // namespace
}  // namespace norvel::llm

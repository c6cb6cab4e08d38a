/*
 * Checks the chat-completions dialect from both ends. The encoding tests build requests through a
 * client and compare the JSON body, often with the body of a client that has sent nothing before,
 * so that kept wire forms cannot change what is sent. The stream tests queue replies on a local
 * fake model server, run a call and look at the deltas, the response and the error. One test
 * drives the kept message forms directly and counts how many messages are encoded again. Expected
 * bodies are written out in full, so a change in member order or escaping shows up here as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "i18n/i18n.h"
#include "llm/adapter.h"
#include "llm/client.h"
#include "llm/test_util.h"
#include "testing/fake_model.h"

namespace norvel::llm {
namespace {

Message msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Each call makes a new client, which has no wire forms kept yet; several tests below rely on that
// for the body they compare with.
Client client(std::string base, int64_t providerID = 0, model::ModelCapabilities caps = {}) {
  ClientConfig cfg;
  cfg.BaseURL = std::move(base);
  cfg.APIKey = "sk-test";
  cfg.ProviderID = providerID;
  cfg.Capabilities = std::move(caps);
  return NewConfigured(cfg).value();
}

// A request that cannot be built fails the test and gives an empty body, so the caller's
// comparison fails as well instead of reading a missing result.
std::string body(const Client& c, const Request& r) {
  auto enc = c.BuildRequest(r);
  EXPECT_TRUE(enc.ok()) << enc.error().Message();
  if (!enc.ok()) return "";
  EXPECT_EQ(enc->path, "/chat/completions");
  return enc->body;
}

// ---- Encoding -----------------------------------------------------------------

TEST(ChatEncode, WholeBody) {
  model::ModelCapabilities caps;
  // The model is declared to support reasoning, since this test expects the effort to be in the
  // body.
  caps.Reasoning = "supported";
  Client c = client("https://api.example.test/v1", 0, caps);
  Request r;
  r.Model = "gpt-x";
  Message call = msg("assistant", "");
  // The second call has neither id nor name. Both members are left out of the body, but the call
  // keeps its place as index 1.
  call.ToolCalls = {{"call_a", "read_file", R"({"path":"a.txt"})"}, {"", "", "{}"}};
  Message result = msg("tool", "contents & more");
  result.ToolCallID = "call_a";
  r.Messages = {msg("system", "be brief"), msg("user", "hi <there>"), call, result,
                msg("user", "")};
  // The first schema holds spaces that must be gone from the body. The second is empty and is sent
  // as an object schema without properties.
  r.Tools = {{"read_file", "Read a file", R"({"type": "object", "properties": {"path": {}}})"},
             {"noop", "", ""}};
  r.Temperature = 0.5;
  r.MaxTokens = 100;
  r.ReasoningEffort = "high";
  EXPECT_EQ(
      body(c, r),
      R"({"model":"gpt-x","messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":"hi \u003cthere\u003e"},)"
      R"({"role":"assistant","content":null,"tool_calls":[)"
      R"({"index":0,"id":"call_a","type":"function","function":{"name":"read_file",)"
      R"("arguments":"{\"path\":\"a.txt\"}"}},{"index":1,"type":"function","function":)"
      R"({"arguments":"{}"}}]},)"
      R"({"role":"tool","content":"contents \u0026 more","tool_call_id":"call_a"},)"
      R"({"role":"user","content":""}],)"
      R"("tools":[{"type":"function","function":{"name":"read_file","description":"Read a file",)"
      R"("parameters":{"type":"object","properties":{"path":{}}}}},)"
      R"({"type":"function","function":{"name":"noop","description":"",)"
      R"("parameters":{"type":"object","properties":{}}}}],)"
      R"("stream":true,"stream_options":{"include_usage":true},"temperature":0.5,)"
      R"("max_tokens":100,"reasoning_effort":"high"})");

  // Without options: no tools, temperature, limit or effort.
  Request bare;
  // Uses the same client as the full request above, so nothing of that request may show up in this
  // one.
  bare.Model = "m";
  bare.Messages = {msg("user", "x")};
  EXPECT_EQ(body(c, bare),
            R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true,)"
            R"("stream_options":{"include_usage":true}})");
}

// Schemas are checked and compacted once per text: every request, the
// first or a later one, sends each tool's own schema, and a bad one fails
// each time.
TEST(ChatEncode, ToolSchemasEachRequest) {
  Client c = client("https://api.example.test/v1");
  struct Case {
    std::string schema;
    std::string sent;  // "" when the request must fail
  };
  // The first two texts differ but compact to the same schema, and the third differs from the
  // first in one letter. The fourth lacks two closing braces, and the last has a space inside a
  // string, which must stay.
  const std::vector<Case> cases = {
      {R"({ "type" : "object", "properties" : { "a" : { } } })", R"({"type":"object","properties":{"a":{}}})"},
      {R"({"type":"object","properties":{"a":{}}})", R"({"type":"object","properties":{"a":{}}})"},
      {R"({ "type" : "object", "properties" : { "b" : { } } })", R"({"type":"object","properties":{"b":{}}})"},
      {R"({"type":"object","properties":{"a":{})", ""},
      {R"({"type":"object","properties":{"s":"a b"}})", R"({"type":"object","properties":{"s":"a b"}})"},
  };
  // The second round asks for texts already seen in the first, including the bad one, which must
  // fail again.
  for (int round = 0; round < 2; round++) {
    for (const Case& k : cases) {
      Request r;
      r.Model = "m";
      r.Messages = {msg("user", "x")};
      r.Tools = {{"t", "", k.schema}};
      auto enc = c.BuildRequest(r);
      if (k.sent.empty()) {
        EXPECT_FALSE(enc.ok()) << k.schema;
        continue;
      }
      ASSERT_TRUE(enc.ok()) << k.schema << ": " << enc.error().Message();
      // The closing braces and bracket after the schema are part of the search, so a longer schema
      // that merely starts the same way does not match.
      EXPECT_NE(enc->body.find(R"("parameters":)" + k.sent + "}}]"), std::string::npos)
          << "round " << round << ": " << enc->body;
    }
  }
}

// A list of tools is written once and sent again as written: a list that
// differs in any name, description or schema, or in its order or length,
// is written afresh, in either order of asking.
TEST(ChatEncode, ToolListsEachRequest) {
  Client c = client("https://api.example.test/v1");
  // Builds the JSON expected for a tool with an empty schema, which is sent as an object without
  // properties.
  auto tool = [](std::string name, std::string description) {
    return R"({"type":"function","function":{"name":")" + name + R"(","description":")" +
           description + R"(","parameters":{"type":"object","properties":{}}}})";
  };
  struct Case {
    std::vector<Tool> tools;
    std::string sent;
  };
  // The variants stay close to the first list: one letter's case in a description, one name, the
  // order, the length, then a schema. A comparison that overlooked one of these would send the
  // wrong list.
  const std::vector<Case> cases = {
      {{{"a", "one", ""}, {"b", "two", ""}}, tool("a", "one") + "," + tool("b", "two")},
      {{{"a", "one", ""}, {"b", "Two", ""}}, tool("a", "one") + "," + tool("b", "Two")},
      {{{"a", "one", ""}, {"c", "two", ""}}, tool("a", "one") + "," + tool("c", "two")},
      {{{"b", "two", ""}, {"a", "one", ""}}, tool("b", "two") + "," + tool("a", "one")},
      {{{"a", "one", ""}}, tool("a", "one")},
      {{{"a", "one", R"({"type":"object","properties":{"x":{}}})"}},
       R"({"type":"function","function":{"name":"a","description":"one",)"
       R"("parameters":{"type":"object","properties":{"x":{}}}}})"},
  };
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < cases.size(); i++) {
      // The second round goes backwards, so most lists now follow a different one than before: the
      // second case comes after the first in one round and after the third in the other.
      const Case& k = cases[round == 0 ? i : cases.size() - 1 - i];
      Request r;
      r.Model = "m";
      r.Messages = {msg("user", "x")};
      r.Tools = k.tools;
      std::string b = body(c, r);
      // The search runs from the opening bracket to the "stream" member, so a tool too many or too
      // few is noticed.
      EXPECT_NE(b.find(R"("tools":[)" + k.sent + R"(],"stream")"), std::string::npos)
          << "round " << round << ": " << b;
    }
  }
}

TEST(ChatEncode, ContentParts) {
  model::ModelCapabilities caps;
  // Declares audio input, since the last message carries a clip that has to reach the body as
  // audio.
  caps.AudioInput = "supported";
  Client c = client("https://api.example.test/v1", 0, caps);
  Request r;
  r.Model = "m";
  Message two = msg("user", "look");
  // These bytes match no image signature, and the expected body sends them as image/png. Base64
  // turns the four bytes "img1" into "aW1nMQ==".
  two.Images = {json::Bytes("img1"), json::Bytes("img2")};
  // With no text there must be no text part, so the array holds the image alone.
  Message onlyImage = msg("user", "");
  onlyImage.Images = {json::Bytes("i")};
  Message audio = msg("user", "");
  Audio clip;
  clip.Format = "mp3";
  // Three bytes fill one base64 group exactly: "ID3" becomes "SUQz", without padding.
  clip.Data = "ID3";
  audio.Audio = {clip};
  r.Messages = {two, onlyImage, audio};
  EXPECT_EQ(body(c, r),
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"look"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,aW1nMQ=="}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,aW1nMg=="}}]},)"
            R"({"role":"user","content":[{"type":"image_url","image_url":)"
            R"({"url":"data:image/png;base64,aQ=="}}]},)"
            R"({"role":"user","content":[{"input_audio":{"data":"SUQz","format":"mp3"},)"
            R"("type":"input_audio"}]}],"stream":true,"stream_options":{"include_usage":true}})");
}

TEST(ChatEncode, ImagesTakeTheirTypeFromTheBytes) {
  Client c = client("https://api.example.test/v1");
  Request r;
  r.Model = "m";
  Message m = msg("user", "");
  // The length is given because the WebP header holds zero bytes, which would end a C string
  // early: 4 bytes of RIFF, 4 zeros, 4 of WEBP and 4 of "VP8 " make 16.
  m.Images = {json::Bytes(std::string("\xff\xd8\xff\xe0", 4)), json::Bytes("GIF89a"),
              json::Bytes(std::string("RIFF\0\0\0\0WEBPVP8 ", 16))};
  r.Messages = {m};
  std::string b = body(c, r);
  // The JPEG entry goes on into the data: the bytes ff d8 ff e0 encode as "/9j/4A==".
  for (const char* prefix : {"data:image/jpeg;base64,/9j/4A==", "data:image/gif;base64,",
                             "data:image/webp;base64,"}) {
    EXPECT_NE(b.find(prefix), std::string::npos) << prefix << " in " << b;
  }
}

TEST(ChatEncode, ReasoningReplay) {
  // The provider id 7 is what the states below have to match for their reasoning to be replayed.
  Client c = client("https://api.example.test/v1", 7);
  // Makes an answer whose state names the provider, protocol, address and model it came from. An
  // empty output string leaves the list of outputs empty instead of adding an empty entry.
  auto state = [&](std::string model, std::string output, int64_t provider = 7) {
    Message m = msg("assistant", "answer");
    ProviderState ps;
    ps.ProviderID = provider;
    ps.Protocol = "chat-completions";
    ps.BaseURL = "https://api.example.test/v1";
    ps.Model = std::move(model);
    if (!output.empty()) ps.Output = {json::Raw(output)};
    m.ProviderState = ps;
    return m;
  };
  // Two outcomes lie close together here. A state that is an object without the member replays
  // empty reasoning, while a state that is no object, has no output, or comes from another model
  // or provider replays none.
  struct Case {
    const char* name;
    Message m;
    std::string want;
  } cases[] = {
      {"own state", state("m", R"({"reasoning_content":"because"})"),
       R"({"reasoning_content":"because","role":"assistant","content":"answer"})"},
      {"empty reasoning", state("m", R"({"reasoning_content":""})"),
       R"({"reasoning_content":"","role":"assistant","content":"answer"})"},
      {"member missing", state("m", R"({"other":1})"),
       R"({"reasoning_content":"","role":"assistant","content":"answer"})"},
      {"another model", state("other", R"({"reasoning_content":"x"})"),
       R"({"role":"assistant","content":"answer"})"},
      {"another provider", state("m", R"({"reasoning_content":"x"})", 8),
       R"({"role":"assistant","content":"answer"})"},
      {"no output", state("m", ""), R"({"role":"assistant","content":"answer"})"},
      {"not an object", state("m", R"(["x"])"), R"({"role":"assistant","content":"answer"})"},
  };
  for (const Case& tc : cases) {
    Request r;
    r.Model = "m";
    r.Messages = {tc.m};
    EXPECT_EQ(body(c, r), R"({"model":"m","messages":[)" + tc.want +
                              R"(],"stream":true,"stream_options":{"include_usage":true}})")
        << tc.name;
  }
}

// A client keeps the wire form of messages it has sent, by id: whatever
// changed since (the message itself, the model it is sent to) is encoded
// afresh, so the body is always the one a fresh client would send.
TEST(ChatEncode, MessagesSentBeforeAreEncodedAsAFreshClientWould) {
  // This client lives through the whole test and gathers kept forms, while the comparison makes a
  // new one at every step.
  Client c = client("https://api.example.test/v1", 7);
  Message answer = msg("assistant", "answer");
  answer.ID = "a1";
  ProviderState ps;
  ps.ProviderID = 7;
  ps.Protocol = "chat-completions";
  ps.BaseURL = "https://api.example.test/v1";
  ps.Model = "m";
  ps.Output = {json::Raw(R"({"reasoning_content":"because"})")};
  answer.ProviderState = ps;
  Message question = msg("user", "question");
  question.ID = "u1";
  // Carries no id, so its edit below checks a message that cannot be told by id.
  Message noID = msg("user", "no id");
  Message picture = msg("user", "look");
  picture.ID = "u2";
  picture.Images = {json::Bytes(std::string("\x89PNG\r\n\x1a\n", 8))};

  Request r;
  r.Model = "m";
  r.Messages = {question, answer, noID, picture};
  // Compares the long-lived client with one that has just been made; both get the same request.
  auto same = [&](const char* step) {
    EXPECT_EQ(body(c, r), body(client("https://api.example.test/v1", 7), r)) << step;
  };
  same("first");
  same("again");
  // Without this the comparison could pass with the reasoning missing on both sides.
  EXPECT_NE(body(c, r).find("because"), std::string::npos);
  r.Messages[0].Content = "question, edited";
  r.Messages[2].Content = "still no id";
  r.Messages[3].Images[0].data += "more";
  same("edited under the same id");
  EXPECT_NE(body(c, r).find("question, edited"), std::string::npos);
  // Old and new text are both 16 bytes long, so a check of id and length alone would send the old
  // form again.
  r.Messages[0].Content = "QUESTION, EDITED";
  r.Messages[1].ToolCallID = "call_1";
  same("edited to the same length, another field changed");
  EXPECT_NE(body(c, r).find("QUESTION, EDITED"), std::string::npos);
  EXPECT_NE(body(c, r).find("call_1"), std::string::npos);
  // The answer's state belongs to model "m", so its reasoning must go although the message itself
  // has not changed.
  r.Model = "other";
  same("another model");
  EXPECT_EQ(body(c, r).find("because"), std::string::npos);
  r.Model = "m";
  // The messages after the first move up one place, so a form kept by place would now sit beside
  // another message.
  r.Messages.erase(r.Messages.begin());
  same("a message dropped");
}

// A long chat keeps each message's encoding without its long texts, which
// the message holds anyway: what is kept is small beside the chat, and each
// body is still the one a fresh client sends, whatever the texts hold and
// however they change under the same id.
TEST(ChatEncode, KeptFormsLeaveLongTextsOut) {
  Client c = client("https://api.example.test/v1", 7);
  Request r;
  r.Model = "m";
  // One text that needs no escapes, one of mostly ASCII with Chinese at both ends, and one with
  // quotes, markup, a tab, a byte that is no UTF-8 and the line separator U+2028.
  const std::string texts[] = {
      std::string(256 << 10, 'a'),
      "中文的回答，很长。" + std::string(64 << 10, 'z') + "\n结束",
      "line one\nline \"two\" <b>&\t" + std::string(1000, 'q') + "\xff\xE2\x80\xA8 end\n",
  };
  for (int i = 0; i < 9; i++) {
    Message m = msg(i % 2 ? "assistant" : "user", texts[i % 3] + std::to_string(i));
    m.ID = "m" + std::to_string(i);
    // This message trades its text for tool calls, so that long arguments are covered as well as
    // long content.
    if (i == 4) {
      m.Content.clear();
      m.ToolCalls = {{"call_1", "write_file", R"({"path":"a.txt","text":")" + std::string(4000, 'w') + R"("})"},
                     {"call_2", "noop", "{}"}};
    }
    r.Messages.push_back(m);
  }
  // Returns the kept client's body, so that its size can be set against what the client holds.
  auto same = [&](const char* step) {
    std::string kept = body(c, r), fresh = body(client("https://api.example.test/v1", 7), r);
    auto diff = std::mismatch(kept.begin(), kept.end(), fresh.begin(), fresh.end());
    // Compares with EXPECT_TRUE and prints 40 bytes from the first difference; EXPECT_EQ would
    // print both bodies, which are hundreds of kilobytes long.
    EXPECT_TRUE(kept == fresh) << step << ": first differs at " << diff.first - kept.begin() << ": "
                               << kept.substr(diff.first - kept.begin(), 40);
    return kept;
  };
  std::string sent = same("first");
  same("again, from the kept forms");
  EXPECT_GT(c.wireForms().HeldBytes(), 0u);
  // Five of the texts alone come to 3 * 256 + 2 * 64 = 896 KiB, so the client may hold about 9
  // KiB, far less than one copy of a long text.
  EXPECT_LT(c.wireForms().HeldBytes(), sent.size() / 100);

  r.Messages[0].Content[1000] = 'b';  // same length, other bytes
  same("a text changed in place");
  // Three bytes replace three, so the content keeps its length while its encoded form grows, as
  // each new character needs an escape.
  r.Messages[2].Content.replace(3, 3, "\n\"<");  // escapes where there were none
  same("escapes added");
  // Byte 20 is the last letter of the key "text", which becomes "texW": the arguments stay valid
  // JSON of the same length.
  r.Messages[4].ToolCalls[0].Arguments[20] = 'W';
  same("tool arguments changed");
  // The nine bytes are "line one" and its line feed. One escape goes and those after it move
  // forward by nine bytes of content.
  r.Messages[5].Content.erase(0, 9);  // its escapes move
  same("a text shortened");
  // Shown is not part of the body, so the body must stay the same whether or not the message is
  // encoded again.
  r.Messages[1].Shown.emplace().Text = "shown only";
  same("a field the request does not carry");
  r.Messages.erase(r.Messages.begin() + 3);
  same("a message dropped");
}

// A history held as a session holds it: after any change, wherever it lies
// (an earlier message edited, removed or given images, the history cut,
// replaced by a compaction or sent to another model, a copy changed for
// one request alone), each body is the one a fresh client sends.
TEST(ChatEncode, HeldHistoryBodiesAreAFreshClientsAfterEveryChange) {
  Client c = client("https://api.example.test/v1", 7);
  // Builds a message as a history holds it; an empty id stands for a message without one.
  auto held = [](std::string role, std::string content, std::string id) {
    Message m = msg(std::move(role), std::move(content));
    m.ID = std::move(id);
    return HeldMessage(std::move(m));
  };
  const std::string longText = "a long answer, \"quoted\"\n" + std::string(5000, 'z');
  std::vector<HeldMessage> h = {held("system", "prompt", ""), held("user", "u1", "u1"),
                                held("assistant", longText + "1", "a1"), held("user", "u2", "u2")};
  std::string model = "m";
  // The same request goes out twice: with its held messages through the long-lived client, and
  // with plain copies through a new one.
  auto send = [&](const char* step) {
    Request r = testutil::sessionRequest(model, h), plain = testutil::unheld(r);
    std::string kept = body(c, r), fresh = body(client("https://api.example.test/v1", 7), plain);
    EXPECT_EQ(kept, fresh) << step;
    return kept;
  };
  // The steps build on each other: each changes the history the one before it left, and the client
  // keeps what it has from all earlier requests.
  struct Step {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"first", [] {}},
      {"again", [] {}},
      {"grown by a turn",
       [&] {
         h.push_back(held("assistant", longText + "2", "a2"));
         h.push_back(held("user", "u3", "u3"));
       }},
      {"an earlier message edited",
       [&] { h[2] = held("assistant", longText + "1, edited", "a1"); }},
      {"an earlier message removed", [&] { h.erase(h.begin() + 1); }},
      {"an earlier message given an image",
       [&] {
         // With u1 removed, h[1] is the answer a1. A changed copy is wrapped anew, so the message
         // held before is left as it was.
         Message m = *h[1];
         m.Images = {json::Bytes(std::string("\x89PNG\r\n\x1a\n", 8))};
         h[1] = HeldMessage(m);
       }},
      {"a call that produced nothing, and one with bad arguments",
       [&] {
         // An answer with sampling data but no content: the call took place and produced nothing.
         Message nothing = msg("assistant", "");
         nothing.Sampling = protocol::Item();
         h.insert(h.end() - 1, HeldMessage(nothing));
         Message bad = msg("assistant", "");
         bad.ID = "a3";
         // The arguments are not valid JSON. Each insert goes just before the last message, so the
         // bad call and the result end up in that order ahead of u3.
         bad.ToolCalls = {{"call_1", "read_file", "{oops"}};
         h.insert(h.end() - 1, HeldMessage(bad));
         h.insert(h.end() - 1, held("tool", "result", "r1"));
       }},
      {"cut back and grown otherwise",
       [&] {
         // Keeps the first two messages and adds another question, so place 2 now holds a message
         // other than the one sent from there before.
         h.erase(h.begin() + 2, h.end());
         h.push_back(held("user", "another way", "u9"));
       }},
      {"replaced by a compacted history",
       [&] {
         // The id u9 returns with another text ("u9" instead of "another way"), so a form found by
         // id alone would be the wrong one.
         h = {h.front(), held("user", "u9", "u9"), held("user", "summary " + longText, "")};
       }},
      {"another model", [&] { model = "n"; }},
  };
  for (const Step& s : steps) {
    s.change();
    send(s.name);
  }
  EXPECT_GT(c.wireForms().HeldBytes(), 0u);
}

// The kept forms of a client's last request, by place: a request encodes
// the messages from the first that differs on (and those never kept), and
// writes the rest from what was kept, whatever changed where.
TEST(EncodedMessages, EncodesOnlyFromWhereTheHistoryChanged) {
  EncodedMessages kept;
  std::vector<Message> ms;
  std::vector<uint64_t> prints;  // 0: never kept
  // A print of 0 marks a message that is never kept, so the lowest bit is set on the others: a
  // fingerprint that happened to be 0 would otherwise look unkept.
  auto add = [&](std::string role, std::string content, bool keep = true) {
    ms.push_back(msg(std::move(role), std::move(content)));
    prints.push_back(keep ? Fingerprint(ms.back()) | 1 : 0);
  };
  // The print has to follow the content; leaving the old one would tell the kept forms that
  // nothing had changed.
  auto set = [&](size_t i, std::string content) {
    ms[i].Content = std::move(content);
    prints[i] = Fingerprint(ms[i]) | 1;
  };
  const std::string longText = std::string(300, 'x') + "\"\n\t" + std::string(300, 'y');
  int encoded = 0;
  std::string tag = "m";
  // Writes the messages as one array and, when count is given, counts the callbacks, which is the
  // number of messages encoded anew.
  auto write = [&](EncodedMessages& e, int* count) {
    std::vector<const Message*> ptrs;
    for (const Message& m : ms) ptrs.push_back(&m);
    json::Writer w;
    w.BeginArray();
    EXPECT_FALSE(e.Write(w, tag, ptrs, prints, WireGroups(),
                         [&](json::Writer& one, const Message& m, size_t, WirePart&) {
                           if (count) (*count)++;
                           // The plain encoding of the whole message will do here: the test is
                           // about when the callback runs, not about what the dialect writes.
                           json::Encode(one, m);
                           return ::norvel::Error();
                         }));
    w.EndArray();
    return w.Take();
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    // How many messages the kept forms must encode in this step. The system prompt at place 0 is
    // never kept, so it counts in every step.
    int encodes;
  } steps[] = {
      {"first",
       [&] {
         add("system", "prompt", false);
         add("user", "u1");
         add("assistant", longText);
         add("user", "u2");
       },
       4},
      {"again: only the one never kept", [] {}, 1},
      {"appended",
       [&] {
         // Three encodings: the prompt, this new answer, and the question after it, which is not
         // kept. Places 1 to 3 come from what was kept.
         add("assistant", longText + "2");
         add("user", "u3", false);
       },
       3},
      {"the same length, other bytes",
       [&] {
         // The change at place 2 makes 2 to 5 be encoded again, with the prompt five in all; place
         // 1 is still written from what was kept.
         std::string t = ms[2].Content;
         t[10] = 'Z';
         set(2, t);
       },
       5},
      {"a message removed at the start",
       [&] {
         // Messages and prints must stay the same length and in step. The remaining ones move up,
         // so everything from place 1 on differs from what was kept there: four messages and the
         // prompt.
         ms.erase(ms.begin() + 1);
         prints.erase(prints.begin() + 1);
       },
       5},
      {"cut",
       [&] {
         // Cutting the end changes nothing before it, so place 1 is reused and the prompt alone is
         // encoded.
         ms.resize(2);
         prints.resize(2);
       },
       1},
      {"then grown",
       [&] {
         // The two new messages and the prompt make three; what was kept past the cut must not
         // come back.
         add("user", "u4");
         add("assistant", longText);
       },
       3},
      {"a message once kept, now not", [&] { prints[2] = 0; }, 3},
      {"and kept again", [&] { prints[2] = Fingerprint(ms[2]) | 1; }, 3},
      {"another tag", [&] { tag = "n"; }, 4},
  };
  for (const Step& s : steps) {
    s.change();
    encoded = 0;
    // A new store has nothing kept, so its output is the plain encoding that the kept one has to
    // equal.
    EncodedMessages fresh;
    std::string got = write(kept, &encoded), want = write(fresh, nullptr);
    EXPECT_EQ(got, want) << s.name;
    EXPECT_EQ(encoded, s.encodes) << s.name;
  }
}

TEST(ChatEncode, ThinkingSwitch) {
  model::ModelCapabilities caps;
  caps.Reasoning = "supported";
  // Members that end every expected body here; what the switch adds, or the effort it leaves in
  // place, comes after them.
  std::string tail = R"("stream":true,"stream_options":{"include_usage":true})";
  // In the cases without a switch the effort "low" must still be sent: when disabling was not
  // asked for, when the model is one that keeps thinking, and when the service has no switch for
  // it. The address with capitals and port 443 checks that the host is lowercased and the port cut
  // off.
  struct Case {
    std::string base, model;
    bool disable;
    std::string want;  // after the messages
  } cases[] = {
      {"https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen3-max", true,
       tail + R"(,"enable_thinking":false)"},
      {"https://dashscope.aliyuncs.com/compatible-mode/v1", "DeepSeek-V3.2", true,
       tail + R"(,"enable_thinking":false)"},
      {"https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen3-max", false,
       tail + R"(,"reasoning_effort":"low")"},
      {"https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen3-thinking", true,
       tail + R"(,"reasoning_effort":"low")"},
      {"https://dashscope.aliyuncs.com/compatible-mode/v1", "deepseek-chat", true,
       tail + R"(,"reasoning_effort":"low")"},
      {"https://api.example.test/v1", "qwen3-max", true, tail + R"(,"reasoning_effort":"low")"},
      {"https://API.DeepSeek.com:443", "deepseek-chat", true,
       tail + R"(,"thinking":{"type":"disabled"})"},
      {"https://api.deepseek.com/v1", "deepseek-v4-pro", true,
       tail + R"(,"thinking":{"type":"disabled"})"},
      {"https://api.deepseek.com", "deepseek-reasoner", true,
       tail + R"(,"reasoning_effort":"low")"},
      {"https://api.deepseek.com", "deepseek-r1", true, tail + R"(,"reasoning_effort":"low")"},
  };
  for (const Case& tc : cases) {
    Client c = client(tc.base, 0, caps);
    Request r;
    r.Model = tc.model;
    r.Messages = {msg("user", "x")};
    r.ReasoningEffort = "low";
    r.DisableThinking = tc.disable;
    // Every request sets the effort, so a body with a switch also shows that the effort was
    // dropped.
    EXPECT_EQ(body(c, r), R"({"model":")" + tc.model +
                              R"(","messages":[{"role":"user","content":"x"}],)" + tc.want + "}")
        << tc.base << " " << tc.model;
  }
}

TEST(ChatEncode, HistoryBeforeEncoding) {
  Client c = client("https://api.example.test/v1");
  Request r;
  r.Model = "m";
  // An assistant message that was sampled but has no content; it must not reach the body.
  Message empty = msg("assistant", "");
  empty.Sampling = protocol::Item();
  Message bad = msg("assistant", "try");
  // The arguments do not parse as JSON, so the call cannot be sent back as a call. The checks
  // below want the call and its result folded into text.
  bad.ToolCalls = {{"c1", "f", "{oops"}};
  Message res = msg("tool", "done");
  res.ToolCallID = "c1";
  r.Messages = {msg("user", "go"), bad, res, empty};
  std::string b = body(c, r);
  // With the call gone its result must go too: a tool message whose call is missing from the
  // history would answer nothing.
  EXPECT_EQ(b.find("tool_call_id"), std::string::npos) << b;
  EXPECT_EQ(b.find("tool_calls"), std::string::npos) << b;
  EXPECT_NE(b.find("Historical tool execution record"), std::string::npos) << b;
  // The empty sampled answer is gone: user + folded assistant only.
  EXPECT_EQ(b.find(R"("content":"")"), std::string::npos) << b;
}

// ---- Streams ------------------------------------------------------------------

class ChatStream : public ::testing::Test {
 protected:
  // Every test gets a server of its own, so request counts and queued replies do not carry over.
  void SetUp() override { server_.Start(); }
  void TearDown() override { server_.Stop(); }

  Request request() {
    Request r;
    r.Model = "fake-1";
    r.Messages = {msg("user", "hello")};
    return r;
  }

  ::norvel::Error run(const Context& ctx, const Request& r, Response* out,
                      const DeltaFunc& extra = nullptr) {
    // The new client has no forms kept from an earlier run. The provider id 5 comes back in the
    // provider state that the reasoning test checks.
    Client c = client(server_.BaseURL(), 5);
    // Cleared here, so after several runs in one test deltas_ holds the pieces of the latest.
    deltas_.clear();
    return c.Stream(
        ctx, r,
        [&](const Delta& d) {
          // Marks reasoning with "~" so that one list shows both kinds of pieces in their order of
          // arrival. An empty reasoning piece would appear as "~" alone.
          deltas_.push_back(d.Content.empty() ? "~" + d.Reasoning : d.Content);
          if (extra) extra(d);
        },
        out);
  }
  ::norvel::Error run(Response* out) { return run(Context::Background(), request(), out); }

  fake::ModelServer server_;
  std::vector<std::string> deltas_;
};

TEST_F(ChatStream, Text) {
  server_.Enqueue(fake::chat::Text({"Hel", "lo", " world"}));
  // Counted to check that the callbacks run once for a call, not once for each of its three
  // pieces.
  int requested = 0, firstBytes = 0;
  Request r = request();
  r.OnRequest = [&] { requested++; };
  r.OnFirstByte = [&] { firstBytes++; };
  Response resp;
  ::norvel::Error err = run(Context::Background(), r, &resp);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.Content, "Hello world");
  EXPECT_EQ(deltas_, (std::vector<std::string>{"Hel", "lo", " world"}));
  EXPECT_EQ(resp.FinishReason, "stop");
  EXPECT_EQ(resp.Usage, (Usage{10, 3, 13}));
  EXPECT_TRUE(resp.ToolCalls.empty());
  // The stream carried no reasoning, so there is nothing to replay and no state is made.
  EXPECT_FALSE(resp.ProviderState);
  EXPECT_EQ(requested, 1);
  EXPECT_EQ(firstBytes, 1);

  auto reqs = server_.Requests();
  // The size is asserted before the element is used, so a call that sent nothing ends the test
  // here instead of reading past the end.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].headers.Get("authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].headers.Get("accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].headers.Get("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"model":"fake-1","messages":[{"role":"user","content":"hello"}],"stream":true,)"
            R"("stream_options":{"include_usage":true}})");
}

TEST_F(ChatStream, ReasoningBecomesProviderState) {
  server_.Enqueue(
      fake::chat::Stream({fake::chat::ReasoningChunk("think"), fake::chat::ReasoningChunk(" more"),
                          fake::chat::TextChunk("answer"), fake::chat::FinishChunk("stop")}));
  Response resp;
  ASSERT_FALSE(run(&resp));
  EXPECT_EQ(deltas_, (std::vector<std::string>{"~think", "~ more", "answer"}));
  ASSERT_TRUE(resp.ProviderState);
  // The consumer fills in just the output; provider, protocol, address and model are added around
  // it. The two reasoning pieces are joined into one text.
  EXPECT_EQ(json::Marshal(*resp.ProviderState).value(),
            "{\"providerId\":5,\"protocol\":\"chat-completions\",\"baseUrl\":\"" +
                server_.BaseURL() +
                R"(","model":"fake-1","output":[{"reasoning_content":"think more"}]})");

  // An empty reasoning piece still makes state; replayed on the next call.
  server_.Enqueue(fake::chat::Stream({fake::chat::ReasoningChunk(""), fake::chat::TextChunk("a"),
                                      fake::chat::FinishChunk("stop")}));
  Response second;
  ASSERT_FALSE(run(&second));
  ASSERT_TRUE(second.ProviderState);
  EXPECT_EQ(second.ProviderState->Output[0].text, R"({"reasoning_content":""})");

  // Continues with the same provider, address and model, so the state counts as the client's own
  // and its reasoning goes out ahead of the role.
  Request next = request();
  Message answer = msg("assistant", resp.Content);
  answer.ProviderState = resp.ProviderState;
  next.Messages.push_back(answer);
  Response third;
  // run makes a new client each time, so the replay rests on the state in the message and on
  // nothing the first client remembered.
  ASSERT_FALSE(run(Context::Background(), next, &third));
  EXPECT_NE(server_.Requests().back().body.find(
                R"({"reasoning_content":"think more","role":"assistant","content":"answer"})"),
            std::string::npos);
}

// A refused request streams its refusal instead of content; the user sees it
// as the answer.
TEST_F(ChatStream, RefusalIsTheAnswerText) {
  using fake::chat::RefusalChunk;
  // The opening chunk has null for both content and refusal, which must add neither text nor a
  // delta.
  server_.Enqueue(fake::chat::Stream(
      {fake::Event(R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null,)"
                   R"("refusal":null},"finish_reason":null}]})"),
       fake::chat::TextChunk("Well. "), RefusalChunk("I can't "), RefusalChunk("help with that."),
       fake::chat::FinishChunk("stop")}));
  Response resp;
  ASSERT_FALSE(run(&resp));
  EXPECT_EQ(resp.Content, "Well. I can't help with that.");
  EXPECT_EQ(deltas_, (std::vector<std::string>{"Well. ", "I can't ", "help with that."}));
  EXPECT_EQ(resp.FinishReason, "stop");

  // Cut short, the refusal so far stays as the partial text.
  server_.Enqueue(fake::chat::Stream({RefusalChunk("I can't")}, false));
  ::norvel::Error err = run(&resp);
  // Without a finish reason or an end marker the call fails, yet the refusal received so far is
  // still in the response.
  ASSERT_NE(AsError(err), nullptr);
  EXPECT_EQ(resp.Content, "I can't");
}

TEST_F(ChatStream, ParallelToolCallsFromPieces) {
  std::vector<std::string> pieces = {fake::chat::TextChunk("Working.")};
  // Call 1 comes before call 0, and its arguments are split into four pieces. The result is
  // expected in order of arrival, so call_b stands first.
  for (auto& p :
       fake::chat::ToolCallPieces(1, "call_b", "write_file", R"({"path":"b","x":1})", 4)) {
    pieces.push_back(p);
  }
  for (auto& p : fake::chat::ToolCallPieces(0, "call_a", "read_file", R"({"path":"a"})", 3)) {
    pieces.push_back(p);
  }
  // No id and blank arguments: the index gives the id "call_3", and the two spaces become "{}".
  pieces.push_back(fake::chat::ToolCallChunk(3, "", "list_dir", "  "));
  pieces.push_back(fake::chat::ToolCallChunk(4, "call_x", "", "{}"));  // never named
  pieces.push_back(fake::chat::FinishChunk("tool_calls"));
  // Usage comes after the finish reason, so this also checks that reading goes on once the answer
  // is complete.
  pieces.push_back(fake::chat::UsageChunk(1, 2, 3));
  server_.Enqueue(fake::chat::Stream(pieces));
  Response resp;
  ::norvel::Error err = run(&resp);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.Content, "Working.");
  EXPECT_EQ(resp.FinishReason, "tool_calls");
  EXPECT_EQ(resp.ToolCalls,
            (std::vector<ToolCall>{{"call_b", "write_file", R"({"path":"b","x":1})"},
                                   {"call_a", "read_file", R"({"path":"a"})"},
                                   {"call_3", "list_dir", "{}"}}));
  EXPECT_EQ(resp.Usage, (Usage{1, 2, 3}));
}

TEST_F(ChatStream, ToolCallsWithoutIndex) {
  std::vector<std::string> pieces;
  // The pieces carry no index here. Pieces continue the latest call until the id "call_2" appears,
  // which opens a second one.
  for (auto& p : fake::chat::ToolCallPieces(-1, "call_1", "a", R"({"n":1})", 3))
    pieces.push_back(p);
  for (auto& p : fake::chat::ToolCallPieces(-1, "call_2", "b", R"({"n":2})", 2))
    pieces.push_back(p);
  pieces.push_back(fake::chat::FinishChunk("tool_calls"));
  server_.Enqueue(fake::chat::Stream(pieces));
  Response resp;
  ::norvel::Error err = run(&resp);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.ToolCalls,
            (std::vector<ToolCall>{{"call_1", "a", R"({"n":1})"}, {"call_2", "b", R"({"n":2})"}}));
}

TEST_F(ChatStream, DuplicateToolCallIDs) {
  // The indexes differ, so the accumulator keeps two calls with one id. Such calls are refused as
  // a pair, since a result could not be matched to one of them.
  server_.Enqueue(fake::chat::Stream(
      {fake::chat::TextChunk("text stays"), fake::chat::ToolCallChunk(0, "same", "a", "{}"),
       fake::chat::ToolCallChunk(1, "same", "b", "{}"), fake::chat::FinishChunk("tool_calls")}));
  Response resp;
  ::norvel::Error err = run(&resp);
  const Error* e = AsError(err);
  ASSERT_NE(e, nullptr) << err.Message();
  EXPECT_EQ(e->Code, "response_incomplete");
  EXPECT_EQ(e->Message,
            "Model response incomplete (invalid or duplicate tool call); no tool calls were "
            "executed");
  // The text received stays in the response, while neither of the two calls is handed over.
  EXPECT_EQ(resp.Content, "text stays");
  EXPECT_TRUE(resp.ToolCalls.empty());
}

TEST_F(ChatStream, EndsOfStream) {
  using fake::chat::FinishChunk;
  using fake::chat::TextChunk;
  // Every reply begins with the text "a", so the same check shows for each kind of ending that
  // partial text is kept.
  struct Case {
    const char* name;
    fake::Reply reply;
    std::string code;     // of the record; "-" for success
    std::string message;  // prefix
    bool retryable;
  } cases[] = {
      {"done without finish", fake::chat::Stream({TextChunk("a")}), "-", "", false},
      {"finish without done", fake::chat::Stream({TextChunk("a"), FinishChunk("stop")}, false), "-",
       "", false},
      {"length cut", fake::chat::Stream({TextChunk("a"), FinishChunk("length")}),
       "response_incomplete", "模型返回不完整（finish_reason=length），未执行工具调用。", false},
      {"ended early", fake::chat::Stream({TextChunk("a")}, false), "",
       "模型流在完成前结束，已保留部分回答，未执行工具调用。", true},
      {"error event",
       fake::chat::Stream({TextChunk("a"), fake::chat::ErrorChunk("Overloaded", "server_error",
                                                                  R"("overloaded")")}),
       "overloaded server_error", "Overloaded", true},
      {"error event with only a code",
       fake::chat::Stream(
           {TextChunk("a"), fake::chat::ErrorChunk("", "invalid_request_error", "")}),
       "invalid_request_error", "invalid_request_error", false},
      {"error type event",
       fake::chat::Stream({TextChunk("a"), fake::Event(R"({"type":"error","message":"bad",)"
                                                       R"("code":"content_filter"})")}),
       "content_filter", "bad", false},
      {"failed response event",
       fake::chat::Stream(
           {TextChunk("a"), fake::Event(R"({"type":"response.failed","response":{"error":)"
                                        R"({"message":"quota","code":"insufficient_quota"}}})")}),
       "insufficient_quota", "quota", false},
  };
  for (auto& tc : cases) {
    server_.Enqueue(tc.reply);
    Response resp;
    ::norvel::Error err = run(&resp);
    EXPECT_EQ(resp.Content, "a") << tc.name;
    if (tc.code == "-") {
      EXPECT_FALSE(err) << tc.name << ": " << err.Message();
      continue;
    }
    const Error* e = AsError(err);
    ASSERT_NE(e, nullptr) << tc.name << ": " << err.Message();
    // The failure came inside a stream, not as an HTTP error answer, so there is no status to
    // report.
    EXPECT_EQ(e->Status, 0) << tc.name;
    // Code and type are joined when both are given, as in "overloaded server_error"; with a type
    // alone, the type is the code.
    EXPECT_EQ(e->Code, tc.code) << tc.name;
    // An error without a message shows its code instead, so one case expects
    // "invalid_request_error" in both places.
    EXPECT_EQ(err.Message(), tc.message) << tc.name;
    // An overloaded service or a stream that ended early may be tried again; a cut for length, a
    // content filter or a used-up quota may not.
    EXPECT_EQ(e->Retryable(), tc.retryable) << tc.name;
    EXPECT_TRUE(resp.ToolCalls.empty());
    EXPECT_FALSE(resp.ProviderState);
  }
}

TEST_F(ChatStream, CutStreamKeepsPartialText) {
  fake::Reply r = fake::chat::Stream({fake::chat::TextChunk("par"), fake::chat::TextChunk("tial"),
                                      fake::chat::ToolCallChunk(0, "c", "f", "{}"),
                                      fake::chat::FinishChunk("tool_calls")});
  // The connection ends after both texts and the tool call but before the finish chunk, so the
  // call is complete in itself and must still be held back.
  r.cutAfter = 3;
  server_.Enqueue(r);
  Response resp;
  ::norvel::Error err = run(&resp);
  const Error* e = AsError(err);
  ASSERT_NE(e, nullptr) << err.Message();
  // The read failure is reported, not the message for a stream that ended early, because Finish
  // keeps the first error it has.
  EXPECT_TRUE(str::HasPrefix(err.Message(), "读取模型流失败：")) << err.Message();
  // The cause stays attached to the record.
  EXPECT_TRUE(e->Err);
  EXPECT_TRUE(e->Retryable());
  EXPECT_EQ(resp.Content, "partial");
  EXPECT_TRUE(resp.ToolCalls.empty());
}

TEST_F(ChatStream, CancelledMidStream) {
  fake::Reply r = fake::chat::Stream({fake::chat::TextChunk("one"), fake::chat::TextChunk("two"),
                                      fake::chat::FinishChunk("stop")});
  // The server sends one piece and waits. The second cannot arrive before the first delta has
  // cancelled the call, so the expected text is exactly "one".
  r.stallAfter = 1;
  server_.Enqueue(r);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Response resp;
  ::norvel::Error err = run(ctx, request(), &resp, [cancel = cancel](const Delta&) { cancel(); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(Canceled())) << err.Message();
  // Both hold at once: the error is a record of this package, and the cancellation can still be
  // found inside it.
  ASSERT_NE(AsError(err), nullptr);
  EXPECT_EQ(resp.Content, "one");
  // Lets the waiting reply go on before TearDown stops the server.
  server_.Release();
}

TEST_F(ChatStream, CancelledBeforeTheAnswer) {
  fake::Reply r = fake::chat::Text({"late"});
  r.stallBeforeHead = true;
  server_.Enqueue(r);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel function is copied by name because a lambda may not capture a structured binding by
  // reference before C++20.
  Task canceller = Spawn("cancel", [&, cancel = cancel] {
    // Waits until the request has reached the server, so the cancellation falls between the
    // request and the answer, not before either.
    server_.WaitForRequests(1, Seconds(30));
    cancel();
  });
  Response resp;
  ::norvel::Error err = run(ctx, request(), &resp);
  canceller.Join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(Canceled()));
  // The wording is that of a call that failed, unlike the stream-reading error, since no answer
  // had begun.
  EXPECT_EQ(err.Message(), "调用模型失败：context canceled");
  EXPECT_EQ(AsError(err)->Status, 0);

  // A context that already ended sends nothing.
  Response none;
  ::norvel::Error done = run(ctx, request(), &none);
  EXPECT_TRUE(done.Is(Canceled()));
  // Nothing was sent, so the context's own error comes back without a record around it.
  EXPECT_EQ(AsError(done), nullptr);
  EXPECT_EQ(server_.RequestCount(), 1u);
  server_.Release();
}

TEST_F(ChatStream, LineAtTheSizeLimit) {
  // "data: " + chunk JSON padded so that the line with its line feed is
  // exactly the limit.
  std::string prefix = R"(data: {"choices":[{"delta":{"content":")";
  std::string suffix = R"("}}]})";
  // The last 1 stands for the line feed: prefix, text, suffix and line feed add up to
  // kMaxStreamLine exactly.
  std::string text(kMaxStreamLine - prefix.size() - suffix.size() - 1, 'x');
  server_.Enqueue(
      fake::chat::Stream({prefix + text + suffix + "\n\n", fake::chat::FinishChunk("stop")}));
  Response resp;
  ::norvel::Error err = run(&resp);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.Content.size(), text.size());

  // The same line with one more 'x' is one byte over the limit. The small chunk before it shows
  // that text received earlier is kept.
  server_.Enqueue(
      fake::chat::Stream({fake::chat::TextChunk("kept"), prefix + text + "x" + suffix + "\n\n",
                          fake::chat::FinishChunk("stop")}));
  Response over;
  err = run(&over);
  ASSERT_TRUE(err);
  // The cause must be recognisable as a line that was too long, not as just any failed read.
  EXPECT_TRUE(err.Is(io::ErrTooLong())) << err.Message();
  EXPECT_TRUE(str::HasPrefix(err.Message(), "读取模型流失败：")) << err.Message();
  EXPECT_EQ(over.Content, "kept");
}

TEST_F(ChatStream, AnAnswerPastTheCapEndsTheCall) {
  // Text, reasoning and tool arguments count together.
  const std::string piece(4 << 20, 'x');
  std::vector<std::string> pieces;
  // Six text and six reasoning pieces of 4 MiB make 48 MiB. The five argument pieces add 20 more,
  // so the 64 MiB named in the message is passed among the arguments, and no one kind reaches it
  // alone.
  for (int i = 0; i < 6; i++) pieces.push_back(fake::chat::TextChunk(piece));
  for (int i = 0; i < 6; i++) pieces.push_back(fake::chat::ReasoningChunk(piece));
  pieces.push_back(fake::chat::ToolCallChunk(0, "call_1", "write_file", ""));
  for (int i = 0; i < 5; i++) pieces.push_back(fake::chat::ToolCallChunk(0, "", "", piece));
  pieces.push_back(fake::chat::FinishChunk("tool_calls"));
  server_.Enqueue(fake::chat::Stream(std::move(pieces)));
  // Calls the client directly with no delta callback, so the large pieces are not copied into
  // deltas_ and the empty callback is exercised too.
  Client c = client(server_.BaseURL(), 5);
  Response resp;
  ::norvel::Error err = c.Stream(Context::Background(), request(), nullptr, &resp);
  const Error* me = AsError(err);
  ASSERT_NE(me, nullptr) << err.Message();
  EXPECT_EQ(me->Code, kCodeResponseIncomplete);
  // Trying again would most likely bring another answer as long, so the error is not marked for a
  // retry.
  EXPECT_FALSE(me->Retryable());
  EXPECT_EQ(err.Message(), i18n::D("模型回答超过 {n} MiB，已停止接收，未执行工具调用。", {"n", 64}));
  // The text had all arrived before the cap was passed, so it is there in full, while the
  // unfinished call is not handed over.
  EXPECT_EQ(resp.Content.size(), 6 * piece.size());
  EXPECT_TRUE(resp.ToolCalls.empty());
}

TEST_F(ChatStream, HostileStreams) {
  // Input that is not JSON, has values of the wrong type or out of range, holds no data lines, or
  // nests 100000 levels deep. The lowest 64-bit index is also sent, as a first call index far
  // below 0.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"invalid json", {"data: {not json\n\n", "data: \x01\x02\xff\n\n"}},
      {"wrong types",
       {R"(data: {"choices":"x"})"
        "\n\n",
        R"(data: {"choices":[{"delta":{"content":5}}]})"
        "\n\n",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})"
        "\n\n",
        R"(data: {"usage":{"prompt_tokens":1e400}})"
        "\n\n",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":-9223372036854775808,)"
        R"("function":{"name":"n"}}]}}]})"
        "\n\n"}},
      {"not data lines", {"event: x\n", ": comment\n", "garbage\n", "\n\n\n"}},
      {"nested deeply", {"data: " + std::string(100000, '[') + "\n\n"}},
  };
  for (auto& tc : cases) {
    std::vector<std::string> pieces = tc.pieces;
    // A good chunk follows the bad ones: the test wants them passed over without an error and
    // without losing what comes after.
    pieces.push_back(fake::chat::TextChunk("ok"));
    pieces.push_back(fake::chat::FinishChunk("stop"));
    server_.Enqueue(fake::chat::Stream(pieces));
    Response resp;
    ::norvel::Error err = run(&resp);
    EXPECT_FALSE(err) << tc.name << ": " << err.Message();
    EXPECT_EQ(resp.Content, "ok") << tc.name;
  }
  // A huge line without a line feed ends the call.
  server_.Enqueue(fake::chat::Stream({"data: " + std::string(kMaxStreamLine + 10, 'z')}, false));
  // The reply is ten bytes over the limit and has no line end, so the reader must give up on size
  // alone and not wait for a line feed.
  Response resp;
  ::norvel::Error err = run(&resp);
  ASSERT_NE(AsError(err), nullptr);
  EXPECT_TRUE(err.Is(io::ErrTooLong()));
}

// Chunks of every shape read alike, the usual ones and those only the full
// decoder reads (names in another case or escaped, repeated members, values
// of another type that drop the chunk).
TEST_F(ChatStream, ChunkShapesReadAlike) {
  // Each payload should give the same deltas whichever reader takes it. Dropped chunks expect an
  // empty list, a repeated member gives the later value "b", and a byte that is no UTF-8 becomes
  // U+FFFD.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // payloads of data lines
    std::vector<std::string> deltas;
  } cases[] = {
      {"members it does not use",
       {R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m",)"
        R"("system_fingerprint":null,"choices":[{"index":0,"delta":{"role":"assistant",)"
        R"("content":"Hi"},"logprobs":null,"finish_reason":null}],"usage":null,)"
        R"("extra":{"a":[1,-2.5e3,0.5E+2,true,false,null,{"b":"\u00e9\n"}],"c":[]}})"},
       {"Hi"}},
      {"white space", {"{ \"choices\" :\t[ {\r\t\"delta\" : { \"content\" : \"a b\" } } ] }"}, {"a b"}},
      {"escapes and other scripts",
       {R"({"choices":[{"delta":{"content":"line\nnext \u4e2d \"q\" \/ 中文"}}]})"},
       {"line\nnext 中 \"q\" / 中文"}},
      {"a byte that is no UTF-8", {"{\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}"}, {"a\xEF\xBF\xBD"}},
      {"names in another case", {R"({"Choices":[{"DELTA":{"Content":"x"}}]})"}, {"x"}},
      {"an escaped name", {R"({"choi\u0063es":[{"delta":{"content":"y"}}]})"}, {"y"}},
      {"a repeated member", {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})"}, {"b"}},
      {"two choices", {R"({"choices":[{"delta":{"content":"1"}},{"delta":{"refusal":"2"}}]})"}, {"1", "2"}},
      {"nulls", {R"({"choices":[{"delta":{"content":null,"reasoning_content":null},"finish_reason":null}]})"}, {}},
      {"reasoning", {R"({"choices":[{"delta":{"reasoning_content":"think"}}]})"}, {"~think"}},
      {"a value of another type",
       {R"({"choices":[{"delta":{"content":"lost"},"finish_reason":7}]})",
        R"({"choices":[{"delta":{"content":"lost"}}],"usage":[]})"},
       {}},
      {"not one JSON value",
       {R"({"choices":[{"delta":{"content":"lost"}}]} x)", R"({"choices":[{"delta":{"content":"lost"}},]})",
        R"({"choices":[{"delta":{"content":"lost"},"x":01}]})", "{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}",
        R"({"choices":[{"delta":{"content":"\x"}}]})"},
       {}},
  };
  for (const Case& tc : cases) {
    std::vector<std::string> pieces;
    for (const std::string& c : tc.chunks) pieces.push_back(fake::Event(c));
    // Ends the stream properly, so the call succeeds even when every chunk of the case was
    // dropped.
    pieces.push_back(fake::chat::FinishChunk("stop"));
    server_.Enqueue(fake::chat::Stream(pieces));
    Response resp;
    ::norvel::Error err = run(&resp);
    ASSERT_FALSE(err) << tc.name << ": " << err.Message();
    // An empty list here means the chunk was ignored; the check above has already shown that it
    // caused no error either.
    EXPECT_EQ(deltas_, tc.deltas) << tc.name;
  }
}

TEST_F(ChatStream, ErrorAnswers) {
  // The four replies are taken in order, one for each run below, so a call that asked twice would
  // shift the rest and fail the later checks.
  server_.Enqueue(fake::ErrorReply(
      429, R"({"error":{"message":"Slow down","type":"requests","code":"rate_limit_exceeded"}})",
      "2"));
  server_.Enqueue(fake::ErrorReply(503, "<html>upstream</html>"));
  fake::Reply redirect = fake::ErrorReply(302, "");
  // Points to a path on the same server, so that a redirect that was followed would show in the
  // request count at the end.
  redirect.headers.Set("Location", server_.BaseURL("/elsewhere"));
  server_.Enqueue(redirect);
  fake::Reply big = fake::ErrorReply(500, std::string(3 << 20, 'e'));
  server_.Enqueue(big);

  int firstBytes = 0;
  Request r = request();
  r.OnFirstByte = [&] { firstBytes++; };
  Response resp;
  ::norvel::Error err = run(Context::Background(), r, &resp);
  const Error* e = AsError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 429);
  // Code first, then type, joined by a space, as for errors inside a stream.
  EXPECT_EQ(e->Code, "rate_limit_exceeded requests");
  // Comes from the "2" given with the reply, read as seconds.
  EXPECT_EQ(e->RetryAfter, Seconds(2));
  EXPECT_TRUE(e->Retryable());
  EXPECT_EQ(err.Message(), "模型返回错误（HTTP 429）：Slow down");
  // An error answer does not count as the first byte of a model answer.
  EXPECT_EQ(firstBytes, 0);

  err = run(&resp);
  e = AsError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 503);
  // The body is not JSON, so its text serves as the message.
  EXPECT_EQ(e->Message, "<html>upstream</html>");
  EXPECT_TRUE(e->Retryable());

  err = run(&resp);
  e = AsError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 302);
  EXPECT_FALSE(e->Retryable());

  err = run(&resp);
  e = AsError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 500);
  // The 3 MiB body is cut to 400 bytes and an ellipsis, so an error page cannot fill the message.
  EXPECT_EQ(e->Message, std::string(400, 'e') + "…");

  // The redirect was not followed.
  EXPECT_EQ(server_.RequestCount(), 4u);
}

TEST_F(ChatStream, TransportFailure) {
  // The address is taken while the server still runs; the call is then made to a port where
  // nothing listens.
  std::string base = server_.BaseURL();
  server_.Stop();
  Client c = client(base);
  Response resp;
  ::norvel::Error err = c.Stream(Context::Background(), request(), nullptr, &resp);
  const Error* e = AsError(err);
  ASSERT_NE(e, nullptr) << err.Message();
  // No HTTP answer came, so the status is 0, and the failure is told by the transport error inside
  // the record.
  EXPECT_EQ(e->Status, 0);
  EXPECT_TRUE(str::HasPrefix(err.Message(), "调用模型失败：")) << err.Message();
  ASSERT_NE(e->Err.As<http::TransportError>(), nullptr);
  EXPECT_TRUE(e->Retryable());
}

TEST_F(ChatStream, ConcurrentCallsOnOneClient) {
  Client c = client(server_.BaseURL());
  // Answers every request that finds nothing queued, so the tasks need no replies prepared one by
  // one.
  server_.SetDefault(fake::chat::Text({"a", "b", "c"}));
  std::atomic<int> ok{0};
  {
    // The group lives in a block of its own, so it is gone before ok is read below.
    TaskGroup g;
    for (int i = 0; i < 8; i++) {
      g.Spawn("stream", [&] {
        for (int j = 0; j < 10; j++) {
          Response resp;
          // A call counts only if it succeeded and its text is whole, so pieces mixed up between
          // parallel calls would lower the total.
          if (!c.Stream(Context::Background(), request(), nullptr, &resp) &&
              resp.Content == "abc") {
            ok++;
          }
        }
      });
    }
  }
  // 8 tasks with 10 calls each make 80.
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace norvel::llm

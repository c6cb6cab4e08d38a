/*
 * Pins down the JSON text of the protocol's records, frames and events, plus a few small helpers
 * on them, using GoogleTest. Each table row carries a type-erased function, so one parameterised
 * test body serves many record types: Enc turns a value into text for EncodeTest, and Via decodes
 * a text twice and encodes it again for RoundTripTest. Both compare whole strings, so key order,
 * spacing and omitted members all count. The Decode and FrameDecode tests then cover what is
 * tolerated and what is refused on input, and the closing tests cover role lookup, provider
 * availability and model marks. Tests share no mutable state; only the constant tables are common,
 * and each must be defined above the line that registers it.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/event.h"
#include "protocol/frame.h"
#include "protocol/host_records.h"
#include "protocol/records.h"
#include "protocol/settings_records.h"

namespace norvel::protocol {
namespace {

// Encodes one value for a table row. On failure it records a test failure with the error's message
// and returns an empty string; the caller's comparison then fails as well, because no row expects
// empty text.
template <class T>
std::string Enc(const T& v) {
  auto r = json::Marshal(v);
  // This has to be an EXPECT: a fatal ASSERT returns void from the enclosing function and would
  // not compile in one that returns a string.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return r.ok() ? *r : std::string();
}

// A table case's test is named after its description, which is also what
// test listings and failures print for it: both stay the same from build to
// build (the default prints the case's bytes, pointers among them).
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  // Works on a copy, since the description itself must stay readable for PrintTo.
  std::string n = info.param.name;
  // GoogleTest accepts only letters, digits and underscores here and insists that names within a
  // suite differ. "strings escaped the kernel's way" becomes strings_escaped_the_kernel_s_way. Two
  // descriptions that differ only in punctuation would collapse to the same name, so keep them
  // apart in their words.
  for (char& c : n) {
    // The cast matters because std::isalnum is undefined for negative values other than EOF, which
    // a plain char above 127 can be.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

// ---------------------------------------------------------------------------
// Encoding: whole JSON texts.

struct EncodeCase {
  // Must stay distinct from the other rows after caseName has replaced its punctuation.
  const char* name;
  // Deferred on purpose: the table is filled during static initialisation, but the encoding runs
  // inside the test body, so a failure recorded by Enc belongs to the right case.
  std::function<std::string()> encode;
  // The exact expected text. It is compared by content, because the other side of the comparison
  // is a std::string.
  const char* want;
};

// GoogleTest finds this overload through argument-dependent lookup, so it has to live in the same
// namespace as EncodeCase.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

// Adds nothing to the base; it gives the suite its name and its parameter type.
class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

// A plain string comparison, not a JSON one: two texts with the same members in another order
// count as different.
TEST_P(EncodeTest, WritesWholeText) { EXPECT_EQ(GetParam().encode(), GetParam().want); }

// The rows fix which members are written at their zero value and which are left out. Members not
// named in an initializer keep their defaults, so an expected text shows exactly which defaults
// reach the output. C++20 wants designators in declaration order, so reordering a record's fields
// can stop these rows from compiling.
const EncodeCase kEncodeCases[] = {
    {"item with every counter and text empty",
     [] { return Enc(Item{.ID = "u_1", .Kind = std::string(kItemKindUserMessage)}); },
     R"({"id":"u_1","kind":"userMessage"})"},
    {"zero item still writes id and kind", [] { return Enc(Item{}); }, R"({"id":"","kind":""})"},
    {"item optional timings written when present even if 0",
     [] {
       // Both timings are optionals. PreparationMS holds 0 and is written, while timings that were
       // never set leave no key behind; testing the value against zero instead of testing presence
       // would lose the first one.
       Item it{.ID = "l", .Kind = "llm", .PreparationMS = 0, .FirstByteMS = 12};
       // A present but zero Usage writes its three counters as 0, whereas an absent one writes no
       // usage key.
       it.Usage = Usage{};
       return Enc(it);
     },
     R"({"id":"l","kind":"llm","preparationMs":0,"firstByteMs":12,)"
     R"("usage":{"inputTokens":0,"outputTokens":0,"totalTokens":0}})"},
    {"item fields in table order",
     [] {
       // The expected keys follow the order of these designators: phase and callId come before id
       // and kind, and seq comes after approvalOutcome.
       Item it{.Phase = "final",
               .CallID = "c",
               .ID = "i",
               .Kind = "toolCall",
               .At = 5,
               .ToolFailed = true,
               .ApprovalOutcome = std::string(kApprovalOutcomeDeclined),
               .Seq = 2,
               .ToolCalls = 1};
       return Enc(it);
     },
     R"({"phase":"final","callId":"c","id":"i","kind":"toolCall","at":5,"toolFailed":true,)"
     R"("approvalOutcome":"declined","seq":2,"toolCalls":1})"},
    {"turn start with images as Base64",
     [] {
       // Text is a plain string that is written even when empty, as the row after this one shows.
       TurnStartParams p{.SessionID = "s_1", .Text = "hi"};
       // The explicit length 2 keeps the leading NUL, at which a C string would end. The bytes 00
       // FF split into the six-bit groups 0, 15 and 60, giving A, P and 8 plus one padding sign:
       // "AP8=". The two bytes of "hi" give "aGk=" in the same way.
       p.Images = {json::Bytes(std::string("\x00\xff", 2)), json::Bytes("hi")};
       return Enc(p);
     },
     R"({"sessionId":"s_1","text":"hi","images":["AP8=","aGk="]})"},
    {"turn start without images leaves the key out",
     [] { return Enc(TurnStartParams{.SessionID = "s_1", .Text = ""}); },
     R"({"sessionId":"s_1","text":""})"},
    {"turn start offset 0 is written because it is optional",
     [] {
       // An offset of 0 is a real value, the one that goes with UTC, so it must differ from an
       // offset that was not given. The rows above leave it unset and have no utcOffsetMinutes
       // key.
       return Enc(TurnStartParams{.TimeZone = "UTC", .UTCOffsetMinutes = 0, .SessionID = "s"});
     },
     R"({"timeZone":"UTC","utcOffsetMinutes":0,"sessionId":"s","text":""})"},
    {"role models write only non-zero roles",
     [] {
       // Vision and STT stay at zero and vanish as whole objects. Inside a role that is written, a
       // zero provider id vanishes too, so Image, with a model only, becomes {"model":"img"}.
       RoleModels r;
       r.TTS = RoleModel{.ProviderID = 3, .Model = "tts-1"};
       r.Image = RoleModel{.Model = "img"};
       return Enc(r);
     },
     R"({"tts":{"providerId":3,"model":"tts-1"},"image":{"model":"img"}})"},
    {"zero role models are an empty object", [] { return Enc(RoleModels{}); }, "{}"},
    {"session start leaves zero roles out and always writes the model",
     [] { return Enc(SessionStartParams{.Workdir = "/w"}); },
     R"({"model":{"capabilities":{},"baseUrl":"","model":""},"workdir":"/w"})"},
    {"model config always writes capabilities",
     [] {
       // Capabilities is written as {} even when nothing in it is set, while unset limits such as
       // maxTokens are left out.
       ModelConfig m{.ProviderID = 2, .BaseURL = "https://x", .Model = "m", .Temperature = 0.5};
       // An optional set to 0, hence written. It is a separate member from ContextWindow, which
       // stays at its default here and has no key in the text.
       m.ConfiguredContextWindow = 0;
       return Enc(m);
     },
     R"({"capabilities":{},"providerId":2,"baseUrl":"https://x","model":"m","temperature":0.5,)"
     R"("configuredContextWindow":0})"},
    {"model config with capabilities",
     [] {
       // ProviderID stays 0 and is omitted, yet the empty baseUrl is written: whether a zero value
       // appears is decided per member, not by its type alone.
       ModelConfig m{.Model = "m"};
       m.Capabilities.Vision = "supported";
       return Enc(m);
     },
     R"({"capabilities":{"vision":"supported"},"baseUrl":"","model":"m"})"},
    {"browser request on element 0 writes the index and no steps",
     [] { return Enc(BrowserRequestParams{.SessionID = "s", .TurnID = "t", .Action = "click"}); },
     R"({"sessionId":"s","turnId":"t","action":"click","index":0})"},
    {"browser steps tell empty text from none",
     [] {
       // The request's own Index is a plain integer that is written even at 0, because element 0
       // is a valid target. Its Text is unset and has no key at the top level.
       BrowserRequestParams p{.SessionID = "s", .TurnID = "t", .Action = "batch"};
       // The first step sets Text to an empty string and the second leaves it unset. Only the
       // first writes "text":"", so typing nothing stays distinct from having no text.
       p.Steps = {BrowserStep{.Action = "type", .Index = 0, .Text = ""},
                  BrowserStep{.Action = "click", .Index = 4}};
       // The key for TimeoutMS is timeout_ms, in snake case, unlike the camelCase keys around it.
       p.Condition = BrowserCondition{.Kind = "selector", .TimeoutMS = 500};
       return Enc(p);
     },
     R"({"sessionId":"s","turnId":"t","action":"batch","index":0,"steps":[)"
     R"({"action":"type","index":0,"text":""},{"action":"click","index":4}],)"
     R"("condition":{"kind":"selector","timeout_ms":500}})"},
    {"approval request without cwd writes title and detail",
     [] { return Enc(ApprovalRequestParams{.SessionID = "s", .TurnID = "t", .Kind = "exec"}); },
     R"({"sessionId":"s","turnId":"t","kind":"exec","title":"","detail":""})"},
    {"approval request with every field",
     [] {
       // With every member set, this shows where the optional texts go: cwd, reason and scopePath
       // follow title and detail. The row above leaves those three empty and they disappear.
       return Enc(ApprovalRequestParams{.SessionID = "s",
                                        .TurnID = "t",
                                        .Kind = std::string(kApprovalKindWriteOutside),
                                        .Title = "Write",
                                        .Detail = "/tmp/a",
                                        .Cwd = "/w",
                                        .Reason = "outside",
                                        .ScopePath = "/tmp"});
     },
     R"({"sessionId":"s","turnId":"t","kind":"write-outside","title":"Write","detail":"/tmp/a",)"
     R"("cwd":"/w","reason":"outside","scopePath":"/tmp"})"},
    {"attachment request with zero numbers",
     [] { return Enc(AttachmentRequest{.SessionID = "s", .AttachmentID = "a1", .Mode = "text"}); },
     R"({"sessionId":"s","attachmentId":"a1","mode":"text"})"},
    {"attachment listing", [] { return Enc(AttachmentRequest{.SessionID = "s"}); },
     R"({"sessionId":"s"})"},
    {"computer request without arguments writes null",
     [] { return Enc(ComputerRequestParams{.SessionID = "s", .TurnID = "t", .Action = "tap"}); },
     R"({"sessionId":"s","turnId":"t","action":"tap","arguments":null})"},
    {"raw arguments are written compactly",
     [] {
       // The writer strips whitespace outside strings from a raw value, so { "x" : [1, 2] } comes
       // out as {"x":[1,2]}. Decoding does not do this and keeps the source text, as
       // RawValuesKeepTheirExactText checks.
       return Enc(ComputerRequestParams{.SessionID = "s",
                                        .TurnID = "t",
                                        .Action = "tap",
                                        .Arguments = json::Raw("{ \"x\" : [1, 2] }")});
     },
     R"({"sessionId":"s","turnId":"t","action":"tap","arguments":{"x":[1,2]}})"},
    {"app config values sorted, raw values kept",
     [] {
       // TurnID is left empty and gets no key here, though the same id is written in the browser,
       // approval and computer requests.
       AppConfigRequest r{.SessionID = "s", .Action = "set", .Category = "ui"};
       // Inserted as z and then a, but written as a and then z: map keys come out sorted, so the
       // text does not depend on insertion order.
       r.Values["z"] = json::Raw("true");
       r.Values["a"] = json::Raw("{\"k\": \"v\"}");
       return Enc(r);
     },
     R"({"sessionId":"s","action":"set","category":"ui","values":{"a":{"k":"v"},"z":true}})"},
    {"always lists and maps are written empty",
     [] { return Enc(SessionStartResult{.SessionID = "s"}); },
     R"({"reasoningEffort":"","sessionId":"s","tools":[]})"},
    {"zero session refresh", [] { return Enc(SessionRefresh{}); },
     R"({"mcpServers":{},"skillDirs":[],"memoryFile":"","enableComputerUse":false,)"
     R"("disableSandbox":false,"codeMode":false,"approvalPolicy":""})"},
    {"zero provider view", [] { return Enc(ProviderView{}); },
     R"({"routingMode":"","serviceProfile":"","modelOverrides":{},"modelRoutes":{},"id":0,)"
     R"("name":"","type":"","apiProtocol":"","baseUrl":"","apiKeySet":false,"models":[],)"
     R"("enabled":false})"},
    {"provider update writes present empty lists",
     [] {
       // An empty name that is present is written. In an update this keeps "set to empty" apart
       // from "not mentioned".
       ProviderUpdateParams p{.ID = 4, .Name = ""};
       // Calling emplace makes the optional present with an empty list, which writes [].
       // ModelOverrides is not touched and therefore has no key.
       p.Models.emplace();
       p.CapabilityOverrides.emplace();
       return Enc(p);
     },
     R"({"capabilityOverrides":{},"id":4,"name":"","models":[]})"},
    {"zero plugin view", [] { return Enc(PluginView{}); },
     R"({"uuid":"","name":"","source":"","enabled":false,"skills":0,"mcp":0,"tools":0,)"
     R"("channels":0,"permissions":[],"missingConfig":[],"connections":[]})"},
    {"channel authorize flattens the binding key",
     [] {
       // The four key members appear at the top level of the object, under the same names and in
       // the same order as in a ChannelBindingKey on its own, and providerId and model follow
       // them.
       ChannelAuthorizeParams p;
       p.PluginUUID = "p";
       p.ChannelID = "c";
       p.ConnectionID = "n";
       p.ExternalKey = "e";
       p.ProviderID = 1;
       p.Model = "m";
       return Enc(p);
     },
     R"({"pluginUuid":"p","channelId":"c","connectionId":"n","externalKey":"e",)"
     R"("providerId":1,"model":"m"})"},
    {"mcp server config with maps",
     [] {
       MCPServerConfig c{.Command = "node"};
       // Given as B and then A, written as A and then B, by the same sorted-key rule as the config
       // values above.
       c.Env = {{"B", "2"}, {"A", "1"}};
       return Enc(c);
     },
     R"({"command":"node","env":{"A":"1","B":"2"}})"},
    {"strings escaped the kernel's way",
     [] { return Enc(ItemDeltaNotification{.Delta = "<a&b>\u2028"}); },
     R"({"sessionId":"","turnId":"","itemId":"","delta":"\u003ca\u0026b\u003e\u2028"})"},
    {"turn notification with usage",
     [] {
       // The plain error text is unset and omitted while errorCode is written, so the two are
       // independent of each other.
       TurnNotification n{.SessionID = "s", .TurnID = "t", .ErrorCode = "rate_limit"};
       // The positional order is input, output, total. The total is stored as given and not
       // computed here.
       n.Usage = Usage{1, 2, 3};
       return Enc(n);
     },
     R"({"sessionId":"s","turnId":"t","usage":{"inputTokens":1,"outputTokens":2,)"
     R"("totalTokens":3},"errorCode":"rate_limit"})"},
    {"response frame",
     [] { return Enc(Frame{.JSONRPC = "2.0", .ID = json::Raw("7"), .Result = json::Raw("{}")}); },
     R"({"jsonrpc":"2.0","id":7,"result":{}})"},
    {"error frame with null id",
     [] {
       // A raw id holding the text null is present and is written as null. An empty raw value
       // means absent, which is why the notification row below has no id key.
       Frame f{.JSONRPC = "2.0", .ID = json::Raw("null")};
       f.Error = RPCError{kCodeParseError, "invalid JSON"};
       return Enc(f);
     },
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON"}})"},
    {"notification frame",
     [] {
       // Without an id, a result or an error, only the method and its params follow jsonrpc.
       return Enc(Frame{.JSONRPC = "2.0",
                        .Method = "turn/started",
                        .Params = json::Raw(R"({"sessionId":"s"})")});
     },
     R"({"jsonrpc":"2.0","method":"turn/started","params":{"sessionId":"s"}})"},
    {"channel delta event: kind, thread and the one field set",
     [] { return Enc(Event{.Kind = std::string(kEventAssistantDelta), .Delta = "Hi"}); },
     R"({"kind":"assistant.delta","thread_id":"","delta":"Hi"})"},
    {"channel event fields in table order, item included",
     [] {
       // Event uses snake_case keys, and thread_id is written even when empty, as the row above
       // shows. Every other member is set here so that its place in the order is checked.
       Event e{.Kind = std::string(kEventTurnCompleted), .ThreadID = "th", .TurnID = "t", .CallID = "c",
               .Name = "n", .Status = "s", .Message = "m", .Input = "i", .Output = "o", .Delta = "d",
               .Error = "e", .StartedAt = 1, .DurationMS = 2};
       // Item is held by a shared pointer; while it is null the event has no item key, as in the
       // row above.
       e.Item = std::make_shared<model::RolloutItem>();
       // The payload is embedded as JSON, not as a quoted string. The rest of the item keeps its
       // defaults, and all of those are written, including the unset time as 0001-01-01T00:00:00Z.
       // The item's thread_id is a number, while the event's own is a string.
       e.Item->Payload = model::JSON(R"({"content":"x"})");
       return Enc(e);
     },
     R"({"kind":"turn.completed","thread_id":"th","turn_id":"t","item":{"id":0,"thread_id":0,"ordinal":0,)"
     R"("kind":"","model_visible":false,"payload":{"content":"x"},"created_at":"0001-01-01T00:00:00Z"},)"
     R"("call_id":"c","name":"n","status":"s","message":"m","input":"i","output":"o","delta":"d",)"
     R"("error":"e","started_at":1,"duration_ms":2})"},
};

// ValuesIn copies the rows during static initialisation, so the table has to be defined earlier in
// this translation unit. Full test names have the form Records/EncodeTest.WritesWholeText/
// followed by the caseName result.
INSTANTIATE_TEST_SUITE_P(Records, EncodeTest, ::testing::ValuesIn(kEncodeCases), caseName<EncodeCase>);

// JSON has no spelling for NaN, so Marshal must report an error and not emit a text that no parser
// accepts. Enc is unsuitable here because it treats an error as a test failure.
TEST(Encode, NaNTemperatureFailsInsteadOfWritingBadJSON) {
  ModelConfig m;
  m.Temperature = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(json::Marshal(m).ok());
}

// ---------------------------------------------------------------------------
// Round trips: a text with every member set, in table order, decodes and
// encodes back to itself. A misspelt key, a wrong rule or a wrong order shows
// up as a difference.

struct RoundTripCase {
  const char* name;
  // The record type is hidden behind this signature, so rows for different types fit in one array.
  std::function<Result<std::string>(std::string_view)> roundTrip;
  const char* text;
};

// Builds the round-trip function for T, which must be default constructible, copyable and
// comparable with ==. The returned lambda captures nothing, so a row can keep it for as long as it
// likes.
template <class T>
std::function<Result<std::string>(std::string_view)> Via() {
  return [](std::string_view text) -> Result<std::string> {
    T v{};
    // An Error tests true when it holds a failure; returning it turns it into a failed Result,
    // whose message the test prints.
    if (Error e = json::Unmarshal(text, v)) return e;
    // Decoding into a record that already holds the same values changes
    // nothing.
    T again = v;
    // Catches decoders that append instead of replacing: with "tools":["a","b"], an appending one
    // would hold four elements after the second pass and differ from v.
    if (Error e = json::Unmarshal(text, again)) return e;
    if (!(again == v)) return Error::New("second decode differs");
    // Encodes the first decode. The comparison above has shown that the second one is equal to it.
    return json::Marshal(v);
  };
}

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

// Separate from EncodeTest because the parameter type differs, which also lets both suites use the
// prefix Records.
class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, FullTextSurvives) {
  const auto& c = GetParam();
  // The oracle agrees that the text is one JSON object.
  ASSERT_TRUE(nlohmann::json::accept(c.text)) << c.name;
  // The next line must stay a fatal ASSERT, since dereferencing the result is only valid after
  // success.
  auto out = c.roundTrip(c.text);
  ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Message();
  EXPECT_EQ(*out, c.text) << c.name;
}

// These fragments are macros because the compiler joins adjacent string literals, and only
// literals can be spliced that way; a const char* variable could not. Each one is a complete JSON
// object without outer commas, so the surrounding text supplies the comma before the next key.
#define CAPS                                                                         \
  R"({"apiProtocol":"responses","contextWindow":200000,"audioInput":"unsupported",)" \
  R"("tools":"supported","vision":"supported","reasoning":"supported",)"             \
  R"("reasoningEfforts":"low,high"})"
// Embeds CAPS between two raw literals. A member added to the model configuration needs adding
// here in its place in the order, and every row that splices this fragment in then covers it.
#define MODEL_CONFIG                                                                      \
  R"({"protocolSource":"route","serviceProfile":"openai","capabilities":)" CAPS           \
  R"(,"providerId":3,"apiProtocol":"responses","baseUrl":"https://api.example",)"         \
  R"("model":"gpt","reasoningEffort":"high","reasoningExplicit":true,"temperature":0.7,)" \
  R"("maxTokens":4096,"contextWindow":128000,"configuredContextWindow":64000})"
// Lists and maps hold one or two entries each, because an empty one may be left out on encoding
// and would then not survive.
#define MCP_SERVER                                                                \
  R"({"mobileConnection":"mc1","mobileRevision":2,"oauth":true,"command":"npx",)" \
  R"("args":["-y","srv"],"env":{"A":"1"},"url":"https://mcp.example",)"           \
  R"("headers":{"X-K":"v"},"enabledTools":["t1"],"trusted":true})"
// The provider ids 1 to 4 and the differing model names make a mix-up between two roles visible as
// a changed text.
#define ROLES                                                                     \
  R"({"vision":{"providerId":1,"model":"v"},"stt":{"providerId":2,"model":"s"},)" \
  R"("tts":{"providerId":3,"model":"t"},"image":{"providerId":4,"model":"i"}})"
// Nests three levels of maps: model to route, route to evidence, and evidence by role to its
// source. It also has a model listed with a role mark, "m#vision", which passes through as plain
// text.
#define PROVIDER_VIEW                                                                      \
  R"({"capabilityOverrides":{"m":{"vision":"supported"}},"defaultBaseUrl":"https://d",)"   \
  R"("routingMode":"auto","serviceProfile":"openai","modelOverrides":{"m":"responses"},)"  \
  R"("modelRoutes":{"m":{"unverifiedRoles":["vision"],"evidence":{"vision":{"source":)"    \
  R"("user","url":"https://u","updatedAt":1700000000000}},"apiProtocol":"responses",)"     \
  R"("source":"builtin","sourceUrl":"https://s","capabilities":{"tools":"supported"}}},)"  \
  R"("id":9,"name":"P","type":"openai","apiProtocol":"chat-completions",)"                 \
  R"("baseUrl":"https://b","apiKeySet":true,"apiKeyOptional":true,"models":["m#vision"],)" \
  R"("enabled":true})"

// A zero, false or empty value in a text is a check of its own: it survives only if that member is
// written at its zero value or is an optional that is present. "archived":false and "days":0 are
// such cases. Members that are dropped at zero must therefore carry a non-zero value, or the row
// fails.
const RoundTripCase kRoundTripCases[] = {
    {"Item", Via<Item>(),
     R"({"phase":"commentary","content":[{"type":"image","url":"file:///a","hint":"h"}],)"
     R"("callId":"call_1","parentId":"l_1","requestId":"r1","id":"t_1","kind":"toolCall",)"
     R"("at":1700000000000,"text":"hello","images":["aGk="],"references":[{"id":"s_2",)"
     R"("title":"Other"}],"toolName":"read_file","toolArgs":"{\"path\":\"a\"}",)"
     R"("toolResult":"ok","toolFailed":true,"approvalOutcome":"failed","summary":"read a",)"
     R"("artifacts":["a.txt"],"sources":[{"title":"T","url":"https://x","snippet":"s"}],)"
     R"("seq":3,"startedAt":1700000000001,"durationMs":40,"model":"gpt","round":2,)"
     R"("ttftMs":7,"preparationMs":1,"firstByteMs":5,"thinkMs":9,"toolCalls":2,)"
     R"("usage":{"inputTokens":10,"outputTokens":20,"totalTokens":30}})"},
    {"ItemNotification", Via<ItemNotification>(),
     R"({"sessionId":"s","turnId":"t","item":{"phase":"approval","id":"i","kind":"notice"}})"},
    {"ItemDeltaNotification", Via<ItemDeltaNotification>(),
     R"({"sessionId":"s","turnId":"t","itemId":"i","delta":"d"})"},
    {"TurnNotification", Via<TurnNotification>(),
     R"({"sessionId":"s","turnId":"t","usage":{"inputTokens":1,"outputTokens":2,)"
     R"("totalTokens":3},"error":"boom","errorCode":"x"})"},
    {"ModelConfig", Via<ModelConfig>(), MODEL_CONFIG},
    {"RoleModels", Via<RoleModels>(), ROLES},
    {"MCPServerConfig", Via<MCPServerConfig>(), MCP_SERVER},
    {"MCPStartup", Via<MCPStartup>(),
     R"({"name":"fs","transport":"stdio","state":"failed","durationMs":0,"reason":"x"})"},
    {"SessionStartParams", Via<SessionStartParams>(),
     R"({"forkSourceId":"s_0","forkItemId":"i_0","model":)" MODEL_CONFIG
     R"(,"reasoningSummary":"auto","workdir":"/w","protectedPaths":["/p"],)"
     R"("instructions":"be brief","approvalPolicy":"auto","mcpServers":{"fs":)" MCP_SERVER
     R"(},"enabledBuiltins":["read_file"],"skillDirs":["/s"],"memoryFile":"/m.md",)"
     R"("codeMode":true,"disableSandbox":true,"enableComputerUse":true,"enableBrowser":true,)"
     R"("enableEmail":true,"mailboxAddress":"a@b.c","enableSchedule":true,)"
     R"("enableAppConfig":true,"enableAttachments":true,"title":"T","locale":"en",)"
     R"("parentId":"s_p","agentPath":"/root/a","roles":)" ROLES R"(,"modelSeesImages":true})"},
    {"SessionRefresh", Via<SessionRefresh>(),
     R"({"recoveryModel":)" MODEL_CONFIG
     R"(,"enabledBuiltins":["a"],"mcpServers":{"x":{"url":"https://m"}},"skillDirs":["/s"],)"
     R"("memoryFile":"/m","enableComputerUse":true,"enableBrowser":true,"enableEmail":true,)"
     R"("mailboxAddress":"a@b.c","enableSchedule":true,"enableAppConfig":true,)"
     R"("enableAttachments":true,"locale":"zh-CN","disableSandbox":true,"codeMode":true,)"
     R"("approvalPolicy":"never","roles":)" ROLES R"(,"modelSeesImages":true})"},
    {"SessionStartResult", Via<SessionStartResult>(),
     R"({"turnId":"t","reasoningEffort":"low","sessionId":"s","tools":["a","b"],)"
     R"("mcpStatus":{"fs":"ok"},"mcpStartup":[{"name":"fs","transport":"stdio",)"
     R"("state":"ready","durationMs":12}],"model":"m","providerId":2,"skills":["k"],)"
     R"("foldedTools":["f"],"workspace":"/w"})"},
    {"SessionIDParams", Via<SessionIDParams>(), R"({"sessionId":"s"})"},
    {"SessionResumeParams", Via<SessionResumeParams>(),
     R"({"sessionId":"s","refresh":{"mcpServers":{},"skillDirs":[],"memoryFile":"",)"
     R"("enableComputerUse":false,"disableSandbox":false,"codeMode":false,)"
     R"("approvalPolicy":""}})"},
    {"SessionArchiveParams", Via<SessionArchiveParams>(), R"({"sessionId":"s","archived":false})"},
    {"SessionRenameParams", Via<SessionRenameParams>(), R"({"sessionId":"s","title":"t"})"},
    {"SessionSearchParams", Via<SessionSearchParams>(), R"({"requestId":"r","keyword":"k"})"},
    {"SessionHistoryResult", Via<SessionHistoryResult>(),
     R"({"items":[{"id":"a","kind":"userMessage"},{"id":"b","kind":"agentMessage"}]})"},
    {"SessionConfigureParams", Via<SessionConfigureParams>(),
     R"({"reasoningEffort":"","approvalPolicy":"auto","sessionId":"s","model":)" MODEL_CONFIG
     R"(,"workspace":"/w"})"},
    {"TurnStartParams", Via<TurnStartParams>(),
     R"({"timeZone":"Asia/Shanghai","utcOffsetMinutes":480,"mode":"queue","idleOnly":true,)"
     R"("requestId":"r","sessionId":"s","text":"hi","images":["AP8="],)"
     R"("audioPaths":["/a.m4a"],"references":[{"id":"s2","title":"t"}]})"},
    {"TurnStartResult", Via<TurnStartResult>(), R"({"turnId":"t","queued":true})"},
    {"TurnInterruptParams", Via<TurnInterruptParams>(), R"({"sessionId":"s","turnId":"t"})"},
    {"InitializeParams", Via<InitializeParams>(),
     R"({"clientName":"web","clientVersion":"1","liveTimeline":true})"},
    {"InitializeResult", Via<InitializeResult>(),
     R"({"version":"1.0","dataHome":"/d","tools":["read_file"]})"},
    {"ConfigLocaleParams", Via<ConfigLocaleParams>(), R"({"locale":"en"})"},
    {"UsageSummaryParams", Via<UsageSummaryParams>(), R"({"days":0})"},
    {"ChannelMediaParams", Via<ChannelMediaParams>(), R"({"roles":)" ROLES "}"},
    {"AudioTranscribeParams", Via<AudioTranscribeParams>(),
     R"({"audio":"/a.wav","name":"a.wav","role":{}})"},
    {"AudioTranscribeResult", Via<AudioTranscribeResult>(), R"({"text":"t"})"},
    // Host requests.
    {"ApprovalResponse", Via<ApprovalResponse>(), R"({"approved":true,"scope":"session"})"},
    {"ComputerRequestParams", Via<ComputerRequestParams>(),
     R"({"sessionId":"s","turnId":"t","action":"click","arguments":{"x":1,"y":[2,3]},)"
     R"("backgroundOnly":true})"},
    {"ComputerResult", Via<ComputerResult>(),
     R"({"verificationFailed":true,"text":"t","imageBase64":"aGk=","width":10,"height":20})"},
    {"BrowserRequestParams", Via<BrowserRequestParams>(),
     R"({"sessionId":"s","turnId":"t","action":"type","url":"https://x","index":3,)"
     R"("text":"abc","submit":true,"value":"v","dy":-200,"keys":"Enter","tabId":2,)"
     R"("steps":[{"action":"type","index":1,"text":"","value":"v"}],)"
     R"("condition":{"kind":"text","selector":"#a","value":"b","timeout_ms":1000}})"},
    {"BrowserResult", Via<BrowserResult>(),
     R"({"failed":true,"text":"t","imageBase64":"aGk=","width":1,"height":2})"},
    {"UserInputRequestParams", Via<UserInputRequestParams>(),
     R"({"sessionId":"s","turnId":"t","question":"q?","options":[{"label":"a",)"
     R"("description":"d"},{"label":"b"}],"multiSelect":true})"},
    {"UserInputResponse", Via<UserInputResponse>(),
     R"({"selected":["a"],"text":"free","skipped":true})"},
    {"ScheduleRequestParams", Via<ScheduleRequestParams>(),
     R"({"runId":"r","result":"done","resultKey":"k","complete":true,"sessionId":"s",)"
     R"("action":"create","id":"task1","task":{"mode":"agent","notificationPolicy":"always",)"
     R"("stopWhen":"never","name":"n","prompt":"p","kind":"weekly","time":"08:00",)"
     R"("days":[1,3,5],"everyMinutes":30,"at":"2025-01-01T08:00:00Z","workspace":"/w"}})"},
    {"ScheduleResult", Via<ScheduleResult>(), R"({"text":"t"})"},
    {"AppConfigRequest", Via<AppConfigRequest>(),
     R"({"sessionId":"s","turnId":"t","action":"set","category":"model","operation":"update",)"
     R"("targetId":"p1","values":{"a":null,"b":[1,"x"],"c":{"d":true}}})"},
    {"AppConfigResult", Via<AppConfigResult>(), R"({"text":"t"})"},
    {"AttachmentRequest", Via<AttachmentRequest>(),
     R"({"sessionId":"s","attachmentId":"a","mode":"text","member":"m/x.txt","section":2,)"
     R"("offset":100,"limit":50})"},
    {"AttachmentResult", Via<AttachmentResult>(), R"({"text":"t"})"},
    // Settings.
    {"ProviderView", Via<ProviderView>(), PROVIDER_VIEW},
    {"ProviderListResult", Via<ProviderListResult>(), R"({"providers":[)" PROVIDER_VIEW "]}"},
    {"ProviderIDParams", Via<ProviderIDParams>(), R"({"id":1})"},
    {"ProviderModelsResult", Via<ProviderModelsResult>(),
     R"({"provider":)" PROVIDER_VIEW R"(,"capabilities":{"m":{"contextWindow":8192}},)"
     R"("models":["m"]})"},
    {"ProviderAutoMarkResult", Via<ProviderAutoMarkResult>(),
     R"({"provider":)" PROVIDER_VIEW R"(,"matched":1,"unmatched":0,"guessed":2,"note":"n"})"},
    {"ProviderCreateParams", Via<ProviderCreateParams>(),
     R"({"routingMode":"manual","modelOverrides":{"m":"gemini"},"apiProtocol":"gemini",)"
     R"("name":"G","type":"gemini","baseUrl":"https://g","apiKey":"k","models":["m"],)"
     R"("enabled":false})"},
    {"ProviderUpdateParams", Via<ProviderUpdateParams>(),
     R"({"capabilityOverrides":{},"routingMode":"auto","modelOverrides":{"m":"responses"},)"
     R"("apiProtocol":"","id":3,"name":"","type":"t","baseUrl":"https://b","apiKey":"",)"
     R"("models":[],"enabled":true})"},
    {"SearchEngineView", Via<SearchEngineView>(),
     R"({"id":1,"provider":"tavily","name":"T","baseUrl":"https://t","apiKeySet":true,)"
     R"("enabled":false})"},
    {"SearchEngineIDParams", Via<SearchEngineIDParams>(), R"({"id":1})"},
    {"SearchEngineCreateParams", Via<SearchEngineCreateParams>(),
     R"({"provider":"tavily","name":"T","baseUrl":"https://t","apiKey":"k","enabled":true})"},
    {"SearchEngineUpdateParams", Via<SearchEngineUpdateParams>(),
     R"({"id":1,"provider":"serpapi","name":"","baseUrl":"https://s","apiKey":"",)"
     R"("enabled":false})"},
    {"SearchEngineTestParams", Via<SearchEngineTestParams>(), R"({"id":1,"query":"q"})"},
    {"SearchEngineTestResult", Via<SearchEngineTestResult>(),
     R"({"provider":"tavily","results":[{"title":"T","url":"https://x","snippet":"s"}]})"},
    {"MCPProbeParams", Via<MCPProbeParams>(), R"({"server":)" MCP_SERVER "}"},
    {"MCPProbeResult", Via<MCPProbeResult>(),
     R"({"ok":false,"error":"e","tools":[{"name":"a","description":"d","readOnly":true}],)"
     R"("durationMs":0})"},
    {"PluginInstallParams", Via<PluginInstallParams>(), R"({"path":"/p"})"},
    {"PluginUUIDParams", Via<PluginUUIDParams>(), R"({"uuid":"u"})"},
    {"PluginToggleParams", Via<PluginToggleParams>(), R"({"uuid":"u","enabled":true})"},
    {"PluginConfigParams", Via<PluginConfigParams>(), R"({"uuid":"u","connectionId":"c"})"},
    {"PluginConfigResult", Via<PluginConfigResult>(),
     R"({"fields":[{"key":"k","type":"string","description":"d","required":true,)"
     R"("secret":false,"isSet":true,"value":"v"}]})"},
    {"PluginSetConfigParams", Via<PluginSetConfigParams>(),
     R"({"uuid":"u","connectionId":"c","key":"k","value":""})"},
    {"EmailTestResult", Via<EmailTestResult>(),
     R"({"ok":true,"error":"e","imapHost":"imap.x","imapPort":993,"smtpHost":"smtp.x",)"
     R"("smtpPort":465})"},
    {"PluginContributions", Via<PluginContributions>(),
     R"({"mcpServers":{"a":{"command":"x"}},"mcpConflicts":["b"],"skills":[{"dir":"/d",)"
     R"("pluginName":"P","pluginUuid":"u"}],"computerUse":false,"email":true})"},
    {"ConnectionCreateParams", Via<ConnectionCreateParams>(), R"({"pluginUuid":"u","name":"n"})"},
    {"ConnectionRenameParams", Via<ConnectionRenameParams>(), R"({"uuid":"u","name":"n"})"},
    {"ChannelBindingKey", Via<ChannelBindingKey>(),
     R"({"pluginUuid":"p","channelId":"c","connectionId":"n","externalKey":"e"})"},
    {"ChannelAuthorizeParams", Via<ChannelAuthorizeParams>(),
     R"({"pluginUuid":"p","channelId":"c","connectionId":"n","externalKey":"e",)"
     R"("providerId":0,"model":"","approvalPolicy":"bypass","allowedTools":["a"]})"},
    {"WeChatLoginStartResult", Via<WeChatLoginStartResult>(),
     R"({"token":"t","image":"data:image/png;base64,aGk="})"},
    {"WeChatLoginPollParams", Via<WeChatLoginPollParams>(),
     R"({"uuid":"u","token":"t","connectionId":"c"})"},
    {"WeChatLoginPollResult", Via<WeChatLoginPollResult>(),
     R"({"status":"confirmed","saved":true,"connectionId":"c"})"},
    {"PluginView", Via<PluginView>(),
     R"({"uuid":"u","pluginId":"p","name":"n","description":"d","version":"1","source":"local",)"
     R"("enabled":true,"skills":1,"mcp":2,"tools":3,"channels":4,"permissions":["net"],)"
     R"("missingConfig":["k"],"connections":[{"uuid":"c","name":"C","missingConfig":[]}]})"},
    {"ChannelStatusView", Via<ChannelStatusView>(),
     R"({"pluginUuid":"u","pluginName":"P","channelId":"c","displayName":"D",)"
     R"("connectionId":"n","connectionName":"N","state":"running","attempts":2,)"
     R"("lastError":"e"})"},
    {"ChannelBindingView", Via<ChannelBindingView>(),
     R"({"pluginUuid":"u","channelId":"c","connectionId":"n","connectionName":"N",)"
     R"("externalKey":"e","displayName":"D","sessionId":"c_1","providerId":1,"model":"m",)"
     R"("allowed":true,"approvalPolicy":"never","allowedTools":[],"lastMessage":"hi"})"},
    // Frames.
    {"Frame request", Via<Frame>(),
     R"({"jsonrpc":"2.0","id":"a-1","method":"session/start","params":{"model":{}}})"},
    {"Frame error", Via<Frame>(),
     R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method \"x\" not supported"}})"},
};

// Reuses caseName, so "Frame request" is listed as Frame_request.
INSTANTIATE_TEST_SUITE_P(Records, RoundTripTest, ::testing::ValuesIn(kRoundTripCases), caseName<RoundTripCase>);

// ---------------------------------------------------------------------------
// Decoding.

TEST(Decode, MembersMatchIgnoringCaseAndLaterRepeatsWin) {
  // Neither Text nor TEXT is the exact key, yet both reach the same field. Members apply in the
  // order they appear, so "a" gives way to "b" and "x" to "y". The unknown member is skipped
  // whole, nested values included.
  auto p = json::Parse<TurnStartParams>(
      R"({"SESSIONID":"a","Text":"x","sessionId":"b","TEXT":"y","unknown":[1,{"z":2}]})");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->SessionID, "b");
  EXPECT_EQ(p->Text, "y");

  // An exact and a case-folded spelling name the same field: the later wins.
  auto q = json::Parse<BrowserCondition>(R"({"timeout_ms":5,"TIMEOUT_MS":7})");
  // Here the exact key comes first with 5 and the folded one second with 7, so 7 shows that an
  // exact match gets no preference.
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->TimeoutMS, 7);
}

TEST(Decode, NullLeavesPlainFieldsAndEmptiesOptionalsListsAndMaps) {
  // Starts from a filled record, because on a fresh one "left alone" and "reset to zero" would
  // look the same.
  Item it{.ID = "keep", .Kind = "llm", .Text = "t", .Artifacts = {"a"}, .FirstByteMS = 3};
  it.Usage = Usage{1, 1, 2};
  // Unmarshal returns an Error that tests false on success, hence ASSERT_FALSE for a decode that
  // should work.
  ASSERT_FALSE(json::Unmarshal(
      R"({"id":null,"text":null,"artifacts":null,"firstByteMs":null,"usage":null})", it));
  EXPECT_EQ(it.ID, "keep");
  EXPECT_EQ(it.Text, "t");
  // Null means "no value" for anything that can be empty or absent, so it clears lists and
  // optionals, while plain members such as the id above keep what they held.
  EXPECT_TRUE(it.Artifacts.empty());
  EXPECT_FALSE(it.FirstByteMS.has_value());
  EXPECT_FALSE(it.Usage.has_value());

  // Maps follow the list rule: null removes the entries already there.
  MCPServerConfig c;
  c.Env = {{"A", "1"}};
  ASSERT_FALSE(json::Unmarshal(R"({"env":null})", c));
  EXPECT_TRUE(c.Env.empty());
}

TEST(Decode, ParamsHoldingNullDecodeToZeroRecord) {
  // A frame keeps a null params member as the text null, so decoding that text into a record has
  // to succeed and leave each member at its default.
  auto p = json::Parse<SessionIDParams>("null");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->SessionID, "");
}

// Each row decodes into a record whose member has a different type from the input. There is no
// conversion between text, numbers and flags, and one wrong element fails the whole list or map.
TEST(Decode, WrongTypesAndOutOfRangeIntegersFail) {
  // The rows hold functions because each one parses a different record type; a failed decode comes
  // back as an Error that tests true.
  struct Case {
    const char* name;
    std::function<Error()> decode;
  } cases[] = {
      {"text as number", [] { return json::Parse<SessionIDParams>(R"({"sessionId":5})").error(); }},
      {"integer as text",
       [] { return json::Parse<BrowserRequestParams>(R"({"index":"1"})").error(); }},
      {"integer with fraction",
       [] { return json::Parse<BrowserRequestParams>(R"({"index":1.5})").error(); }},
      {"integer in exponent form",
       [] { return json::Parse<BrowserRequestParams>(R"({"index":1e2})").error(); }},
      {"integer above 64 bits",
       [] {
         // This is 2 to the power 63, one more than the largest signed 64-bit integer. It must be
         // refused, neither wrapped nor clamped. The exponent row above is refused for its form
         // alone, although 1e2 is a whole number.
         return json::Parse<BrowserRequestParams>(R"({"index":9223372036854775808})").error();
       }},
      {"integer below 64 bits",
       [] {
         // One less than the smallest signed 64-bit integer, the mirror image of the case above.
         return json::Parse<BrowserRequestParams>(R"({"index":-9223372036854775809})").error();
       }},
      {"flag as text", [] { return json::Parse<TurnStartResult>(R"({"queued":"true"})").error(); }},
      {"list as object",
       [] { return json::Parse<InitializeResult>(R"({"tools":{"a":1}})").error(); }},
      {"list element of wrong type",
       [] { return json::Parse<InitializeResult>(R"({"tools":["a",1]})").error(); }},
      {"map value of wrong type",
       [] { return json::Parse<MCPServerConfig>(R"({"env":{"A":1}})").error(); }},
      {"nested record as text",
       [] { return json::Parse<SessionStartParams>(R"({"model":"gpt"})").error(); }},
      {"image that is not Base64",
       [] { return json::Parse<TurnStartParams>(R"({"images":["***"]})").error(); }},
      {"record as list", [] { return json::Parse<Item>("[]").error(); }},
      {"number as optional number",
       [] { return json::Parse<Item>(R"({"preparationMs":"3"})").error(); }},
      {"number as double",
       [] { return json::Parse<ModelConfig>(R"({"temperature":"warm"})").error(); }},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a failure, and the name tells which row it was.
    EXPECT_TRUE(c.decode()) << c.name;
  }
}

TEST(Decode, IntegerRangeEdgesAccepted) {
  // The two limits themselves must pass, right beside the values that
  // WrongTypesAndOutOfRangeIntegersFail refuses. The smallest value has no positive counterpart in
  // 64 bits, so a parser that reads the digits first and negates afterwards would overflow on it.
  // A negative zero counts as an ordinary integer.
  auto p = json::Parse<BrowserRequestParams>(R"({"index":-9223372036854775808,"dy":-0})");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Index, std::numeric_limits<int64_t>::min());
  auto q = json::Parse<BrowserRequestParams>(R"({"index":9223372036854775807})");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->Index, std::numeric_limits<int64_t>::max());
}

TEST(Decode, OptionalsTellAbsentFromEmpty) {
  // In an update, an absent member and an empty one are different requests, so each optional must
  // show which of the two arrived. Here only the id is given and all the others stay unset.
  auto absent = json::Parse<ProviderUpdateParams>(R"({"id":1})");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->Name.has_value());
  EXPECT_FALSE(absent->Models.has_value());
  EXPECT_FALSE(absent->CapabilityOverrides.has_value());
  EXPECT_FALSE(absent->ModelOverrides.has_value());
  EXPECT_FALSE(absent->Enabled.has_value());

  // The same members given as empty or false must now be present, each holding that value.
  auto empty = json::Parse<ProviderUpdateParams>(
      R"({"id":1,"name":"","models":[],"capabilityOverrides":{},"modelOverrides":{},)"
      R"("enabled":false})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Name, std::optional<std::string>(""));
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(empty->Models.has_value());
  EXPECT_TRUE(empty->Models->empty());
  ASSERT_TRUE(empty->CapabilityOverrides.has_value());
  ASSERT_TRUE(empty->ModelOverrides.has_value());
  EXPECT_EQ(empty->Enabled, std::optional<bool>(false));

  // A null list counts as absent.
  auto null = json::Parse<ProviderUpdateParams>(R"({"id":1,"models":null,"name":null})");
  // Null therefore cannot be used to clear a list through an update; an explicit [] does that.
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->Models.has_value());
  EXPECT_FALSE(null->Name.has_value());

  // An empty effort is present and so differs from an omitted one. The workspace is not given and
  // stays unset.
  auto configure = json::Parse<SessionConfigureParams>(R"({"sessionId":"s","reasoningEffort":""})");
  ASSERT_TRUE(configure.ok());
  EXPECT_EQ(configure->ReasoningEffort, std::optional<std::string>(""));
  EXPECT_FALSE(configure->Workspace.has_value());

  // The decoding side of the browser steps row in the encoding table: without a text key the
  // optional stays unset and does not become an empty string.
  auto step = json::Parse<BrowserStep>(R"({"action":"type","index":0})");
  ASSERT_TRUE(step.ok());
  EXPECT_FALSE(step->Text.has_value());
}

TEST(Decode, ImagesReadFromBase64) {
  // The same two images as in the encoding table, read in the opposite direction.
  auto p = json::Parse<TurnStartParams>(R"({"images":["AP8=","aGk="]})");
  ASSERT_TRUE(p.ok());
  // Fatal, so that the indexing below cannot run past the end of a shorter list.
  ASSERT_EQ(p->Images.size(), 2u);
  // Built with an explicit length, since the expected bytes begin with NUL and a plain literal
  // would compare as empty.
  EXPECT_EQ(p->Images[0].data, std::string("\x00\xff", 2));
  EXPECT_EQ(p->Images[1].data, "hi");
}

TEST(Decode, RawValuesKeepTheirExactText) {
  // Raw values are kept as slices of the source: the space inside [1, 2] stays, null is stored as
  // the four letters and not as an empty value, and the escape is not resolved. Only writing them
  // out again compacts the whitespace.
  auto r = json::Parse<AppConfigRequest>(R"({"values":{"b":[1, 2],"a":null,"c":"\u00e9"}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Values.at("b").text, "[1, 2]");
  EXPECT_EQ(r->Values.at("a").text, "null");
  // The expected text includes the quotes and the six characters of the escape, eight characters
  // in total.
  EXPECT_EQ(r->Values.at("c").text, R"("\u00e9")");
}

// ---------------------------------------------------------------------------
// Frames.

TEST(FrameDecode, KeepsRawMembersExactly) {
  // Whitespace around a raw value is dropped but nothing inside it changes. The id stays 12.50;
  // reading it as a number and printing it again would give 12.5, which is a different text from
  // the one the peer sent.
  auto f = json::Parse<Frame>(
      R"({"jsonrpc":"2.0","id":  12.50 ,"method":"turn/start","params":{ "sessionId" : "s" }})");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->JSONRPC, "2.0");
  EXPECT_EQ(f->ID.text, "12.50");
  EXPECT_EQ(f->Method, "turn/start");
  EXPECT_EQ(f->Params.text, R"({ "sessionId" : "s" })");
  // An empty raw value is how an absent member is recognised.
  EXPECT_TRUE(f->Result.empty());
  EXPECT_FALSE(f->Error.has_value());
}

TEST(FrameDecode, NullMembersArePresent) {
  // For raw members null is a value: each one holds the text null and is not empty. Optionals in
  // the records behave differently and treat null as absent.
  auto f = json::Parse<Frame>(R"({"id":null,"params":null,"result":null})");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->ID.text, "null");
  EXPECT_EQ(f->Params.text, "null");
  EXPECT_EQ(f->Result.text, "null");
}

TEST(FrameDecode, ResponseToHostRequest) {
  // A response is told apart from a request by its missing method, which decodes to an empty
  // string, while the id and the error are set.
  auto f = json::Parse<Frame>(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"no"}})");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->Method.empty());
  // Must be fatal, as the lines after it read through the optional.
  ASSERT_TRUE(f->Error.has_value());
  EXPECT_EQ(f->Error->Code, -32601);
  EXPECT_EQ(f->Error->Message, "no");
}

TEST(FrameDecode, RefusesNonObjectsAndWrongMemberTypes) {
  // Wrong types are refused for members at the top level and inside the error object, including a
  // fractional code. A list of messages is refused as well, so a frame is a single object. The
  // last two entries are a cut-off text and an empty one.
  const char* bad[] = {
      R"({"jsonrpc":"2.0","id":1,"method":5})",
      R"({"jsonrpc":2,"method":"x"})",
      R"({"id":1,"error":"boom"})",
      R"({"id":1,"error":{"code":"x","message":"m"}})",
      R"({"id":1,"error":{"code":1.5,"message":"m"}})",
      R"([{"method":"x"}])",
      R"("initialize")",
      "42",
      "{",
      "",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(json::Parse<Frame>(text).ok()) << text;
  }
}

// ---------------------------------------------------------------------------
// Operations.

TEST(RoleModel, Configured) {
  // Needs both a provider id above zero and a model name; each line below breaks one of these
  // conditions. The extra parentheses keep the macro from splitting its argument at the comma
  // inside the braces.
  EXPECT_TRUE((RoleModel{.ProviderID = 1, .Model = "m"}).Configured());
  EXPECT_FALSE((RoleModel{.ProviderID = 0, .Model = "m"}).Configured());
  EXPECT_FALSE((RoleModel{.ProviderID = -1, .Model = "m"}).Configured());
  EXPECT_FALSE((RoleModel{.ProviderID = 1}).Configured());
}

TEST(RoleModels, GetComparesRoleNamesExactly) {
  // Four distinct values, so a name that reaches the wrong role is noticed. Unknown names yield a
  // zero RoleModel and no error. Case and surrounding spaces are not forgiven here, unlike in
  // ParseModelMark, which trims and lowercases the roles it reads.
  RoleModels r{.Vision = {1, "v"}, .STT = {2, "s"}, .TTS = {3, "t"}, .Image = {4, "i"}};
  EXPECT_EQ(r.Get("vision"), (RoleModel{1, "v"}));
  EXPECT_EQ(r.Get("stt"), (RoleModel{2, "s"}));
  EXPECT_EQ(r.Get("tts"), (RoleModel{3, "t"}));
  EXPECT_EQ(r.Get("image"), (RoleModel{4, "i"}));
  EXPECT_EQ(r.Get("Vision"), RoleModel{});
  EXPECT_EQ(r.Get(" vision"), RoleModel{});
  EXPECT_EQ(r.Get(""), RoleModel{});
  EXPECT_EQ(r.Get("audio"), RoleModel{});
}

TEST(ProviderView, Available) {
  // The rows follow the rule enabled and (keySet or keyOptional): a disabled provider stays
  // unavailable even with a key, and an enabled one needs a key unless the key is optional.
  struct Case {
    bool enabled, keySet, keyOptional, want;
  } cases[] = {
      {false, true, false, false}, {false, false, true, false}, {true, false, false, false},
      {true, true, false, true},   {true, false, true, true},   {true, true, true, true},
  };
  for (const auto& c : cases) {
    ProviderView p{.APIKeySet = c.keySet, .APIKeyOptional = c.keyOptional, .Enabled = c.enabled};
    // The three flags print as digits, so 100 names the row that is enabled but has neither a
    // stored nor an optional key.
    EXPECT_EQ(p.Available(), c.want) << c.enabled << c.keySet << c.keyOptional;
  }
}

TEST(ModelMark, Parse) {
  // The rows fit a cut at the first @ and then, on its left, at the first #. So model@1024#vision
  // leaves "1024#vision" as the number part, which is no number and gives 0, and no roles are
  // found. Likewise a#b#vision yields the single unknown role "b#vision", which is dropped.
  struct Case {
    // Roles are trimmed, lowercased, reduced to the known ones and kept once each in order of
    // first appearance: "Vision, image ,vision" gives vision, image. The number is trimmed and may
    // carry a plus sign; if it is zero, negative, fractional, split by a space or too large for 64
    // bits, it becomes 0 and the name and roles still stand.
    const char* mark;
    ParsedModel want;
  } cases[] = {
      {"gpt-4o#Vision, image ,vision@512", {"gpt-4o", {"vision", "image"}, 512}},
      {"qwen@abc", {"qwen", {}, 0}},
      {"qwen@-5", {"qwen", {}, 0}},
      {"qwen@0", {"qwen", {}, 0}},
      {"qwen@+256", {"qwen", {}, 256}},
      {"qwen@ 256 ", {"qwen", {}, 256}},
      {"qwen@2 56", {"qwen", {}, 0}},
      {"qwen@1.5", {"qwen", {}, 0}},
      {"qwen@99999999999999999999", {"qwen", {}, 0}},
      {"qwen@9223372036854775807", {"qwen", {}, 9223372036854775807}},
      {"  qwen-vl-max#vision@131072  ", {"qwen-vl-max", {"vision"}, 131072}},
      {"org/model@v2@1024", {"org/model", {}, 0}},
      {"model@1024#vision", {"model", {}, 0}},
      {"m#audio", {"m", {}, 0}},
      {"m#,,stt,,STT, tts ,", {"m", {"stt", "tts"}, 0}},
      {"m#image,stt,vision,tts", {"m", {"image", "stt", "vision", "tts"}, 0}},
      {" m # stt @ 64", {"m", {"stt"}, 64}},
      {"m#", {"m", {}, 0}},
      {"m@", {"m", {}, 0}},
      {"#vision@10", {"", {"vision"}, 10}},
      {"a#b#vision", {"a", {}, 0}},
      {"", {"", {}, 0}},
  };
  for (const auto& c : cases) {
    // Compares the whole ParsedModel, so name, roles and number must match together.
    EXPECT_EQ(ParseModelMark(c.mark), c.want) << c.mark;
  }
}

TEST(ModelMark, Format) {
  // Formatting imposes a fixed role order of vision, stt, tts, image whatever order it is given,
  // writes each role once and leaves out a number that is not positive. Role names must match
  // exactly, so "Vision" is dropped here although the parser would accept it.
  struct Case {
    // The name is trimmed, and if nothing remains the result is empty as a whole: roles or a
    // number without a model name are not written.
    ParsedModel model;
    const char* want;
  } cases[] = {
      {{"gpt-4o", {"vision", "image"}, 512}, "gpt-4o#vision,image@512"},
      {{"m", {"image", "stt", "stt"}, 0}, "m#stt,image"},
      {{"m", {"Vision"}, 0}, "m"},
      {{"m", {"audio", "tts"}, -3}, "m#tts"},
      {{"  m  ", {}, 7}, "m@7"},
      {{"", {"vision"}, 10}, ""},
      {{"   ", {"vision"}, 10}, ""},
      {{"m", {"image", "tts", "stt", "vision"}, 1}, "m#vision,stt,tts,image@1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatModelMark(c.model), c.want) << c.want;
  }
}

TEST(ModelMark, FormatOfParseIsCanonical) {
  // Chosen to need different corrections: case and duplicates, an unknown role, a plus sign, roles
  // out of order, and one mark that needs none.
  const char* marks[] = {"gpt-4o#Vision, image ,vision@512", "m#audio", "qwen@+256",
                         "x#tts,stt,image,vision@9", "plain"};
  for (const char* mark : marks) {
    // The first pass may change the mark and the second must not. For example,
    // x#tts,stt,image,vision@9 becomes x#vision,stt,tts,image@9, which then maps to itself.
    std::string once = FormatModelMark(ParseModelMark(mark));
    EXPECT_EQ(FormatModelMark(ParseModelMark(once)), once) << mark;
  }
  // Stability alone would also hold for a function that returned an empty string for each mark, so
  // one result is checked against its actual text.
  EXPECT_EQ(FormatModelMark(ParseModelMark("gpt-4o#Vision, image ,vision@512")),
            "gpt-4o#vision,image@512");
}

}  // namespace
}  // namespace norvel::protocol

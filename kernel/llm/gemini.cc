// The Gemini dialect: request encoding and the stream consumer. An answer's
// raw parts (thought parts included) are kept as provider state and sent
// back unchanged on the same route.
#include <unordered_map>

#include "base/base64.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "llm/adapter.h"

namespace norvel::llm {

// Marks the ids that the consumer makes up when the service sends a call without one. writeParts
// recognises the prefix and leaves such an id out of the function response.
constexpr std::string_view kSyntheticCallPrefix = "gemini_call_";

// Drops one leading "models/" and refuses what would alter the URL: "models/abc" gives "abc",
// while "a/b", "a?b" and an empty name fail and leave *name untouched.
bool geminiModelName(std::string_view model, std::string* name) {
  if (str::HasPrefix(model, "models/")) model.remove_prefix(7);
  if (model.empty() || model.find_first_of("/?#") != std::string_view::npos) return false;
  *name = std::string(model);
  return true;
}

// Expects a name accepted by geminiModelName, so there is no slash, question mark or hash left to
// split the path.
std::string geminiPathSegment(std::string_view name) {
  return url::PercentEscape(name, "$&+:=@");
}

namespace {

// ---- Encoding -----------------------------------------------------------------

void writeInline(json::Writer& w, std::string_view mimeType, std::string_view data) {
  w.BeginObject().Key("inlineData").BeginObject().Key("mimeType").String(mimeType);
  w.Key("data").String(base64::StdEncode(data)).EndObject().EndObject();
}

void writeTextPart(json::Writer& w, std::string_view text) {
  w.BeginObject().Key("text").String(text).EndObject();
}

enum { kUserGroup = 1, kModelGroup = 2 };

// Parts of consecutive messages of one role go into one entry.
std::string_view openGroup(int group) {
  // Each text opens an entry and its parts list; the "]}" that encodeGemini passes beside this
  // function closes both.
  return group == kModelGroup ? R"({"role":"model","parts":[)" : R"({"role":"user","parts":[)";
}

// The name of the call a tool message answers (empty for other messages and
// for a call nobody made): the last that the messages up to it, system
// messages aside, give that call id. It is asked only of the messages
// encoded afresh, and depends on no later message: a kept form, kept while
// every message up to it stays the same, keeps its name. The call is nearly
// always a few messages back, so it is looked for there first; once one is
// not, all names are found in one pass.
class callNames {
 public:
  // Keeps a reference to the request and hands out views into its messages, so the request must
  // outlive this object and stay unchanged.
  explicit callNames(const PreparedRequest& req) : req_(req) {}

  std::string_view operator()(size_t i) {
    const std::vector<const Message*>& ms = req_.messages;
    if (!isToolAt(req_, i)) return {};
    if (!all_.empty()) return all_[i];
    constexpr size_t kNear = 64;
    size_t looked = 0;
    bool far = false;
    // Starts at message i itself and counts down; testing j before the decrement keeps the
    // unsigned index from wrapping below 0.
    for (size_t j = i + 1; j-- > 0 && !far;) {
      if (ms[j]->Role == kRoleSystem) continue;
      // Searched backwards so that the last call with a repeated id wins, as it does in the full
      // pass, where a later entry overwrites an earlier one.
      for (auto tc = ms[j]->ToolCalls.rbegin(); tc != ms[j]->ToolCalls.rend(); ++tc) {
        if (tc->ID == ms[i]->ToolCallID) return tc->Name;
      }
      // System messages are not counted. If the 64th message looked at is also the first of the
      // list, nothing is left to search, so the answer is "no call" without building the table.
      far = ++looked == kNear && j > 0;
    }
    if (!far) return {};
    // Never empty after this, as message i exists; that is how later questions know the table is
    // built.
    all_.resize(ms.size());
    std::unordered_map<std::string_view, std::string_view> byID;
    for (size_t k = 0; k < ms.size(); k++) {
      const Message& m = *ms[k];
      if (m.Role == kRoleSystem) continue;
      // Calls are entered before the lookup below and in message order, so a tool message sees
      // only calls made up to its own position.
      for (const ToolCall& tc : m.ToolCalls) byID[tc.ID] = tc.Name;
      if (m.Role != kRoleTool) continue;
      auto it = byID.find(m.ToolCallID);
      all_[k] = it == byID.end() ? std::string_view() : it->second;
    }
    return all_[i];
  }

 private:
  const PreparedRequest& req_;
  std::vector<std::string_view> all_;  // every message's, once one was far
};

// The parts of one message; name: the call a tool message answers.
::norvel::Error writeParts(json::Writer& w, const Client& c, const Message& m,
                           std::string_view model, std::string_view name, WirePart& part) {
  // System messages add no part here; encodeGemini sends their text as systemInstruction.
  if (m.Role == kRoleSystem) return ::norvel::Error();
  if (m.Role == kRoleTool) {
    // A function response is sent under the function's name, so a tool message without a matching
    // call fails the whole request.
    if (name.empty()) return badRequest("Missing tool call for Gemini function response").ToError();
    part.group = kUserGroup;
    w.BeginObject().Key("functionResponse").BeginObject().Key("name").String(name);
    w.Key("response").BeginObject().Key("result").String(m.Content).EndObject();
    if (!str::HasPrefix(m.ToolCallID, kSyntheticCallPrefix)) w.Key("id").String(m.ToolCallID);
    w.EndObject().EndObject();
    return ::norvel::Error();
  }
  if (m.Role == kRoleAssistant) {
    // When the client owns the stored state for this model, the raw parts stand in for both text
    // and calls; writing Content and ToolCalls as well would send the answer twice.
    if (c.ownsState(m, model)) {
      part.group = kModelGroup;
      part.state = true;
      for (const json::Raw& p : m.ProviderState->Output) w.RawValue(p.text);
      return ::norvel::Error();
    }
    for (const ToolCall& tc : m.ToolCalls) {
      // Validate returns an error for bad JSON. The arguments are written raw further down, so one
      // broken text would spoil the whole body; all calls are checked before any part is written.
      if (tc.Arguments.empty() || json::Validate(tc.Arguments)) {
        return badRequest("Invalid tool arguments in history").ToError();
      }
    }
    // An empty message returns without a part or a group, so it opens no entry with an empty parts
    // list.
    if (m.Content.empty() && m.ToolCalls.empty()) return ::norvel::Error();
    part.group = kModelGroup;
    if (!m.Content.empty()) writeTextPart(w, m.Content);
    for (const ToolCall& tc : m.ToolCalls) {
      w.BeginObject().Key("functionCall").BeginObject().Key("id").String(tc.ID);
      w.Key("name").String(tc.Name).Key("args").RawValue(tc.Arguments).EndObject().EndObject();
    }
    return ::norvel::Error();
  }
  if (m.Content.empty() && m.Audio.empty() && m.Images.empty()) return ::norvel::Error();
  part.group = kUserGroup;
  if (!m.Content.empty()) writeTextPart(w, m.Content);
  // Any format other than "mp3" is labelled as WAV.
  for (const Audio& a : m.Audio)
    writeInline(w, a.Format == "mp3" ? "audio/mpeg" : "audio/wav", a.Data);
  for (const json::Bytes& img : m.Images) writeInline(w, imageMediaType(img.data), img.data);
  return ::norvel::Error();
}

// Changes ASCII letters only and does not depend on the locale: "high" becomes "HIGH".
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

}  // namespace

::norvel::Error encodeGemini(const Client& c, const PreparedRequest& req, std::string* path,
                             json::Writer& w) {
  const Request& r = *req.request;
  std::string name;
  // Checked before the path is set or the body begun, so a bad model leaves both alone.
  if (!geminiModelName(r.Model, &name)) return badRequest("Invalid Gemini model ID").ToError();
  *path = "/models/" + geminiPathSegment(name) + ":streamGenerateContent?alt=sse";

  w.BeginObject();
  w.Key("contents").BeginArray();
  // One object for the whole request, so its table of names is built at most once however many
  // tool messages ask.
  callNames names(req);
  NORVEL_RETURN_IF_ERROR(c.wireForms().Write(
      w, r.Model, req.messages, req.held, WirePrints(req), WireGroups{openGroup, "]}"},
      [&](json::Writer& one, const Message& m, size_t at, WirePart& part) {
        return writeParts(one, c, m, r.Model, names(at), part);
      }));
  w.EndArray();
  std::vector<const Message*> system = systemMessages(req);
  if (!system.empty()) {
    w.Key("systemInstruction").BeginObject().Key("parts").BeginArray();
    for (const Message* m : system) writeTextPart(w, m->Content);
    w.EndArray().EndObject();
  }
  if (!r.Tools.empty()) {
    w.Key("tools");
    writeTools(w, "gemini", r.Tools, [](json::Writer& tw, const std::vector<Tool>& tools) {
      tw.BeginArray().BeginObject().Key("functionDeclarations").BeginArray();
      for (const Tool& t : tools) {
        tw.BeginObject().Key("name").String(t.Name).Key("description").String(t.Description);
        tw.Key("parametersJsonSchema");
        writeSchema(tw, t.Parameters);
        tw.EndObject();
      }
      tw.EndArray().EndObject().EndArray();
    });
  }
  const std::string& effort = req.reasoningEffort;
  // The object is left out when nothing is set. A limit of 0 or less means unset, but Temperature
  // is optional, so an explicit 0 is still sent.
  if (r.MaxTokens > 0 || r.Temperature || !effort.empty()) {
    w.Key("generationConfig").BeginObject();
    if (r.MaxTokens > 0) w.Key("maxOutputTokens").Int(r.MaxTokens);
    if (r.Temperature) w.Key("temperature").Double(*r.Temperature);
    // "none" has no level of its own and becomes a thinking budget of 0; any other effort is sent
    // as an upper-case level.
    if (effort == "none") {
      w.Key("thinkingConfig").BeginObject().Key("thinkingBudget").Int(0).EndObject();
    } else if (!effort.empty()) {
      w.Key("thinkingConfig").BeginObject().Key("thinkingLevel").String(upper(effort)).EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return ::norvel::Error();
}

// ---- Decoding -----------------------------------------------------------------

namespace {


struct wireCall {
  std::string id;
  std::string name;
  // Kept as raw text, so the consumer can tell missing or null arguments from an object and store
  // the rest exactly as sent.
  json::Raw args;
  NORVEL_JSON_FIELDS(json::Field("id", &wireCall::id), json::Field("name", &wireCall::name),
                     json::Field("args", &wireCall::args));
};

struct wirePart {
  std::string text;
  bool thought = false;
  std::optional<wireCall> functionCall;
  NORVEL_JSON_FIELDS(json::Field("text", &wirePart::text),
                     json::Field("thought", &wirePart::thought),
                     json::Field("functionCall", &wirePart::functionCall));
};

// A part as the service sent it, and as read (ok false when it is not such
// a part: that fails the answer, not the event).
struct rawPart {
  json::Raw raw;
  wirePart part;
  bool ok = false;
};

::norvel::Error JsonDecode(json::ValueRef v, rawPart& out) {
  // Copied before decoding, so the part keeps its exact text for sending back, unknown members
  // included.
  out.raw.text.assign(v.raw());
  out.ok = v.IsObject() && !json::Decode(v, out.part);
  return ::norvel::Error();
}

struct wireContent {
  std::vector<rawPart> parts;
  NORVEL_JSON_FIELDS(json::Field("parts", &wireContent::parts));
};

struct wireCandidate {
  // The default lets a candidate without an index count as the first, the only one the consumer
  // reads.
  int64_t index = 0;
  wireContent content;
  std::string finishReason;
  NORVEL_JSON_FIELDS(json::Field("index", &wireCandidate::index),
                     json::Field("content", &wireCandidate::content),
                     json::Field("finishReason", &wireCandidate::finishReason));
};

struct wireUsage {
  int64_t promptTokenCount = 0;
  int64_t candidatesTokenCount = 0;
  int64_t thoughtsTokenCount = 0;
  int64_t totalTokenCount = 0;
  NORVEL_JSON_FIELDS(json::Field("promptTokenCount", &wireUsage::promptTokenCount),
                     json::Field("candidatesTokenCount", &wireUsage::candidatesTokenCount),
                     json::Field("thoughtsTokenCount", &wireUsage::thoughtsTokenCount),
                     json::Field("totalTokenCount", &wireUsage::totalTokenCount));
};

struct wireFeedback {
  std::string blockReason;
  NORVEL_JSON_FIELDS(json::Field("blockReason", &wireFeedback::blockReason));
};

struct wireEventError {
  int64_t code = 0;
  std::string message;
  std::string status;
  NORVEL_JSON_FIELDS(json::Field("code", &wireEventError::code),
                     json::Field("message", &wireEventError::message),
                     json::Field("status", &wireEventError::status));
};

struct wireEvent {
  std::vector<wireCandidate> candidates;
  wireUsage usageMetadata;
  wireFeedback promptFeedback;
  std::optional<wireEventError> error;
  NORVEL_JSON_FIELDS(json::Field("candidates", &wireEvent::candidates),
                     json::Field("usageMetadata", &wireEvent::usageMetadata),
                     json::Field("promptFeedback", &wireEvent::promptFeedback),
                     json::Field("error", &wireEvent::error));
};

// "gemini_call_", 26 random Base32 characters and "_": the ids the service
// never issued.
std::string syntheticPrefix() {
  static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string random = ids::RandomBytes(26);
  std::string out(kSyntheticCallPrefix);
  // 256 is a multiple of 32, so the mask picks each character equally often: byte 33 gives 33 & 31
  // = 1, a "B". The cast keeps bytes above 127 from turning negative.
  for (char b : random) out += kBase32[static_cast<unsigned char>(b) & 31];
  out += '_';
  return out;
}

// Turns the events of one stream into a response: text, reasoning and calls build up part by part,
// and the raw parts are gathered beside them. The finish reason of candidate 0 closes the answer;
// until then an error returned from onEvent ends the stream as failed. One object serves one
// stream.
class geminiConsumer : public EventConsumer {
 public:
  explicit geminiConsumer(const DeltaFunc& onDelta)
      : onDelta_(onDelta), prefix_(syntheticPrefix()) {}

 private:
  ::norvel::Error onEvent(std::string_view data, bool* done) override {
    auto doc = json::Document::ParseView(data);
    if (!doc.ok() || !doc->Root().IsObject()) return Incomplete("invalid Gemini event").ToError();
    // One event record for the whole stream keeps its list's storage.
    wireEvent& ev = ev_;
    // Reset by hand because the record is reused; otherwise an earlier event's usage or block
    // reason could be taken for this one's.
    ev.candidates.clear();
    ev.usageMetadata = {};
    ev.promptFeedback.blockReason.clear();
    ev.error.reset();
    if (json::Decode(doc->Root(), ev)) return Incomplete("invalid Gemini event").ToError();
    if (ev.error) {
      Error e;
      // The code inside the event takes the place of an HTTP status, so a 429 sent mid-stream is
      // classified like a 429 answer.
      e.Status = static_cast<int>(ev.error->code);
      e.Message = ev.error->message;
      e.Code = ev.error->status;
      return e.ToError();
    }
    if (!ev.promptFeedback.blockReason.empty()) {
      return Incomplete(ev.promptFeedback.blockReason).ToError();
    }
    const wireUsage& u = ev.usageMetadata;
    // Each report replaces the one before it rather than adding to it, and events without a total
    // leave the last one standing. Thinking counts as output: 20 candidate and 5 thought tokens
    // give 25.
    if (u.totalTokenCount > 0) {
      resp_.Usage = Usage{u.promptTokenCount, u.candidatesTokenCount + u.thoughtsTokenCount,
                          u.totalTokenCount};
    }
    for (wireCandidate& cand : ev.candidates) {
      if (cand.index != 0) continue;
      // Parts come before the finish reason, since one event may carry both the last part and the
      // end.
      for (rawPart& p : cand.content.parts) {
        NORVEL_RETURN_IF_ERROR(part(p));
      }
      if (cand.finishReason.empty()) continue;
      // Every other reason fails the answer, even when text or calls have arrived; the text is
      // kept and the calls are dropped when the stream is finished.
      if (cand.finishReason != "STOP") return Incomplete(cand.finishReason).ToError();
      // "STOP" is sent for answers with calls too, so the calls gathered so far decide the reason.
      resp_.FinishReason = resp_.ToolCalls.empty() ? "stop" : "tool_calls";
      ProviderState ps;
      // The parts can be moved out because done is set next and no further event is handled.
      ps.Output = std::move(parts_);
      resp_.ProviderState = std::move(ps);
      *done = true;
      return ::norvel::Error();
    }
    return ::norvel::Error();
  }

  ::norvel::Error part(rawPart& got) {
    if (!got.ok) return Incomplete("invalid Gemini part").ToError();
    // Counts the raw size, thoughts and call arguments included, and checks it before the part is
    // stored.
    if (!withinAnswerCap(&answerBytes_, got.raw.text.size())) return AnswerTooLarge().ToError();
    // Moves only the raw text; the decoded half of the record is still read below.
    parts_.push_back(std::move(got.raw));
    const wirePart& p = got.part;
    // Thought text goes to the reasoning and never into the answer's content, though its raw part
    // is kept like the others.
    if (p.thought) {
      reasoning_ += p.text;
      if (onDelta_) onDelta_(Delta{"", p.text});
    } else if (!p.text.empty()) {
      text_ += p.text;
      if (onDelta_) onDelta_(Delta{p.text, ""});
    }
    if (p.functionCall) {
      const wireCall& fc = *p.functionCall;
      if (fc.name.empty()) return Incomplete("missing function name").ToError();
      // Missing, empty or null arguments: a call without any.
      std::string_view given = str::TrimSpace(fc.args.text);
      std::string args = given.empty() || given == "null" ? std::string("{}") : fc.args.text;
      // Checked on arrival, so a call with broken JSON fails this answer instead of a later
      // request that replays it.
      if (json::Validate(args)) return Incomplete("invalid function arguments").ToError();
      // The number is the count of calls so far: if the first call brought its own id and the
      // second did not, the second ends in "_1". The random prefix keeps ids of different answers
      // apart.
      std::string id = fc.id.empty() ? prefix_ + std::to_string(resp_.ToolCalls.size()) : fc.id;
      resp_.ToolCalls.push_back({std::move(id), fc.name, std::move(args)});
    }
    return ::norvel::Error();
  }

  // May be empty, hence the test before each use; the answer is then only gathered.
  DeltaFunc onDelta_;
  std::string prefix_;
  std::vector<json::Raw> parts_;
  size_t answerBytes_ = 0;  // raw parts so far
  wireEvent ev_;
};

}  // namespace

std::unique_ptr<StreamConsumer> newGeminiConsumer(const DeltaFunc& onDelta) {
  return std::make_unique<geminiConsumer>(onDelta);
}

}  // namespace norvel::llm

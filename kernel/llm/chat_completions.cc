// The OpenAI-style chat-completions dialect (also DashScope's compatible
// mode): request encoding and the stream consumer.
#include <map>

#include "base/base64.h"
#include "base/json_record.h"
#include "base/sse.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "llm/adapter.h"

namespace norvel::llm {

namespace {

// ---- Encoding -----------------------------------------------------------------

void writeContent(json::Writer& w, const Message& m) {
  // A message without media sends its text as a plain string. Null stands in only when the text is
  // empty and there are tool calls; an empty message without calls still sends "".
  if (m.Images.empty() && m.Audio.empty()) {
    if (!m.Content.empty() || m.ToolCalls.empty()) {
      w.String(m.Content);
    } else {
      w.Null();
    }
    return;
  }
  w.BeginArray();
  // Empty text adds no part, so a message holding one image and no text becomes an array with just
  // the image part.
  if (!m.Content.empty()) {
    w.BeginObject().Key("type").String("text").Key("text").String(m.Content).EndObject();
  }
  for (const json::Bytes& img : m.Images) {
    std::string url = imageDataURL(img.data);
    w.BeginObject().Key("type").String("image_url").Key("image_url").BeginObject();
    w.Key("url").String(url).EndObject().EndObject();
  }
  for (const Audio& a : m.Audio) {
    w.BeginObject().Key("input_audio").BeginObject();
    w.Key("data").String(base64::StdEncode(a.Data)).Key("format").String(a.Format).EndObject();
    w.Key("type").String("input_audio").EndObject();
  }
  w.EndArray();
}

// The reasoning text of a replayed answer, when its state decodes.
bool replayedReasoning(const Message& m, std::string* out) {
  // Both ProviderState and its first output are read without a check, so ownsState has to accept
  // the message first; the && in writeMessage keeps that order.
  auto doc = json::Document::ParseView(m.ProviderState->Output.front().text);
  if (!doc.ok() || !doc->Root().IsObject()) return false;
  // A missing or null member counts as empty reasoning and is still replayed: {"other":1} gives
  // "reasoning_content":"". A value of another type returns false, and writeMessage then leaves
  // the member out.
  json::ValueRef v = doc->Root().FindFold("reasoning_content");
  out->clear();
  if (!v.valid() || v.IsNull()) return true;
  if (!v.IsString()) return false;
  *out = v.GetString();
  return true;
}

// Writes one history message. The member order is part of the result, since the tests compare
// whole bodies byte for byte: replayed reasoning, then role, content, tool_calls and tool_call_id.
void writeMessage(json::Writer& w, const Client& c, const PreparedRequest& req, const Message& m) {
  w.BeginObject();
  std::string reasoning;
  if (m.Role == kRoleAssistant && c.ownsState(m, req.request->Model) &&
      replayedReasoning(m, &reasoning)) {
    w.Key("reasoning_content").String(reasoning);
  }
  w.Key("role").String(m.Role);
  w.Key("content");
  writeContent(w, m);
  if (!m.ToolCalls.empty()) {
    w.Key("tool_calls").BeginArray();
    // The index sent is the call's place in this list, whatever index it had when it was streamed.
    // Id, name and arguments are left out when empty, but type and the function object are still
    // written.
    for (size_t i = 0; i < m.ToolCalls.size(); i++) {
      const ToolCall& tc = m.ToolCalls[i];
      w.BeginObject().Key("index").Int(static_cast<int64_t>(i));
      if (!tc.ID.empty()) w.Key("id").String(tc.ID);
      w.Key("type").String("function").Key("function").BeginObject();
      if (!tc.Name.empty()) w.Key("name").String(tc.Name);
      if (!tc.Arguments.empty()) w.Key("arguments").String(tc.Arguments);
      w.EndObject().EndObject();
    }
    w.EndArray();
  }
  if (!m.ToolCallID.empty()) w.Key("tool_call_id").String(m.ToolCallID);
  w.EndObject();
}

// What to change in the request to turn thinking off. With all three false the request goes out
// unchanged; dropEffort is set together with one of the other two, because an effort would
// contradict the switch.
struct thinkingSwitch {
  bool enableThinkingFalse = false;
  bool thinkingDisabled = false;
  bool dropEffort = false;
};

// Picks the switch by service and model, comparing lowercased names. A model whose name contains
// "thinking", or that is one of the two named here, returns first with nothing set, so
// "qwen3-thinking" keeps its reasoning effort even on DashScope.
thinkingSwitch disableThinking(const Client& c, std::string_view modelName) {
  thinkingSwitch s;
  std::string name = str::ToLowerASCII(modelName);
  if (str::Contains(name, "thinking") || name == "deepseek-r1" || name == "deepseek-reasoner") {
    return s;
  }
  if (c.dialect() == Dialect::DashScope) {
    // These are prefixes: "qwen3-max" and "DeepSeek-V3.2" match, while "deepseek-chat" matches
    // none and is sent without a switch.
    for (std::string_view p : {"qwen3", "deepseek-v3.1", "deepseek-v3.2", "deepseek-v4"}) {
      if (str::HasPrefix(name, p)) {
        s.enableThinkingFalse = true;
        s.dropEffort = true;
        return s;
      }
    }
    return s;
  }
  std::string host;
  {
    std::string_view u = c.BaseURL();
    size_t sep = u.find("://");
    if (sep != std::string_view::npos) {
      std::string_view auth = u.substr(sep + 3);
      auth = auth.substr(0, auth.find_first_of("/?#"));
      // The last '@' ends the user part, so an '@' inside the user part does not end up in the
      // host.
      size_t at = auth.rfind('@');
      if (at != std::string_view::npos) auth = auth.substr(at + 1);
      // A bracketed IPv6 address holds colons of its own, so it is left whole, port included. For
      // other hosts the port is cut off; with no colon, rfind gives npos and substr keeps
      // everything.
      if (!str::HasPrefix(auth, "[")) auth = auth.substr(0, auth.rfind(':'));
      host = str::ToLowerASCII(auth);
    }
  }
  // The host must be equal, not merely similar, so the same model name behind another address gets
  // no switch.
  if (!host.empty() && host == str::ToLowerASCII(Hosts().deepSeek) &&
      (name == "deepseek-chat" || str::HasPrefix(name, "deepseek-v4") ||
       str::HasPrefix(name, "deepseek-v3.2"))) {
    s.thinkingDisabled = true;
    s.dropEffort = true;
  }
  return s;
}

}  // namespace

::norvel::Error encodeChatCompletions(const Client& c, const PreparedRequest& req,
                                      std::string* path, json::Writer& w) {
  *path = "/chat/completions";
  const Request& r = *req.request;
  // Stays all false unless the request asks to disable thinking, and then the effort is sent and
  // no switch is written.
  thinkingSwitch sw;
  if (r.DisableThinking) sw = disableThinking(c, r.Model);

  w.BeginObject();
  w.Key("model").String(r.Model);
  w.Key("messages").BeginArray();
  // What writeMessage writes depends on the model as well as on the message, through ownsState, so
  // the model is handed over with the messages. The callback encodes one message; a message whose
  // form is kept from an earlier request can be written without it.
  NORVEL_RETURN_IF_ERROR(
      c.wireForms().Write(w, r.Model, req.messages, req.held, WirePrints(req), WireGroups(),
                          [&](json::Writer& one, const Message& m, size_t, WirePart&) {
                            writeMessage(one, c, req, m);
                            return ::norvel::Error();
                          }));
  w.EndArray();
  if (!r.Tools.empty()) {
    w.Key("tools");
    // The callback uses nothing but the tools it is given. Anything else read here could differ
    // between two requests with equal lists, and a list written once may be sent again as it was.
    writeTools(w, "chat", r.Tools, [](json::Writer& tw, const std::vector<Tool>& tools) {
      tw.BeginArray();
      for (const Tool& t : tools) {
        tw.BeginObject().Key("type").String("function").Key("function").BeginObject();
        tw.Key("name").String(t.Name).Key("description").String(t.Description);
        tw.Key("parameters");
        writeSchema(tw, t.Parameters);
        tw.EndObject().EndObject();
      }
      tw.EndArray();
    });
  }
  w.Key("stream").Bool(true);
  // Asks the service to report token counts within the stream; onPayload picks them up from
  // whichever chunk carries them.
  w.Key("stream_options").BeginObject().Key("include_usage").Bool(true).EndObject();
  // Temperature is optional, so a set value of 0 is sent. MaxTokens has no such state: 0 means no
  // limit was given and the member is left out.
  if (r.Temperature) w.Key("temperature").Double(*r.Temperature);
  if (r.MaxTokens != 0) w.Key("max_tokens").Int(r.MaxTokens);
  if (!req.reasoningEffort.empty() && !sw.dropEffort) {
    w.Key("reasoning_effort").String(req.reasoningEffort);
  }
  if (sw.enableThinkingFalse) w.Key("enable_thinking").Bool(false);
  if (sw.thinkingDisabled)
    w.Key("thinking").BeginObject().Key("type").String("disabled").EndObject();
  w.EndObject();
  return ::norvel::Error();
}

// ---- Decoding -----------------------------------------------------------------

namespace {

struct wireFunction {
  std::string name;
  std::string arguments;
  NORVEL_JSON_FIELDS(json::Field("name", &wireFunction::name),
                     json::Field("arguments", &wireFunction::arguments));
};

// The index is optional so that a piece without one can be told from a piece for call 0;
// toolCallAccumulator treats the two differently.
struct wireToolCall {
  std::optional<int64_t> index;
  std::string id;
  wireFunction function;
  NORVEL_JSON_FIELDS(json::Field("index", &wireToolCall::index),
                     json::Field("id", &wireToolCall::id),
                     json::Field("function", &wireToolCall::function));
};

// Empty content or refusal means there is nothing to add. Reasoning is optional instead, because a
// piece that is present but empty still has to produce provider state.
struct wireDelta {
  std::string content;
  std::string refusal;  // sent instead of content when the model refuses
  std::optional<std::string> reasoning_content;
  std::vector<wireToolCall> tool_calls;
  NORVEL_JSON_FIELDS(json::Field("content", &wireDelta::content),
                     json::Field("refusal", &wireDelta::refusal),
                     json::Field("reasoning_content", &wireDelta::reasoning_content),
                     json::Field("tool_calls", &wireDelta::tool_calls));
};

struct wireChoice {
  wireDelta delta;
  std::string finish_reason;
  NORVEL_JSON_FIELDS(json::Field("delta", &wireChoice::delta),
                     json::Field("finish_reason", &wireChoice::finish_reason));
};

// A count the service leaves out stays 0; the total is taken as sent, not added up here.
struct wireUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  NORVEL_JSON_FIELDS(json::Field("prompt_tokens", &wireUsage::prompt_tokens),
                     json::Field("completion_tokens", &wireUsage::completion_tokens),
                     json::Field("total_tokens", &wireUsage::total_tokens));
};

struct wireResponse {
  std::optional<wireError> error;
  NORVEL_JSON_FIELDS(json::Field("error", &wireResponse::error));
};

// One record for the usual chunk and for the error shapes onPayload knows: an error member, type
// "error" with message and code beside it, and type "response.failed" with the error inside
// response. The code stays raw JSON until ServiceCode reads it.
struct wireChunk {
  std::vector<wireChoice> choices;
  std::optional<wireUsage> usage;
  std::optional<wireError> error;
  std::string type;
  json::Raw code;
  std::string message;
  std::optional<wireResponse> response;
  NORVEL_JSON_FIELDS(json::Field("choices", &wireChunk::choices),
                     json::Field("usage", &wireChunk::usage),
                     json::Field("error", &wireChunk::error), json::Field("type", &wireChunk::type),
                     json::Field("code", &wireChunk::code),
                     json::Field("message", &wireChunk::message),
                     json::Field("response", &wireChunk::response));
};

// The usual chunk read straight from its text: members the answer does not
// use are checked and skipped. Whatever the full decoder might read
// differently (escaped or case-folded names, repeated members, tool calls,
// usage, errors, values of another type) fails this read, and the full
// decoder reads the chunk instead; what both read, they read alike.
class quickChunk {
 public:
  // Holds a view, so the payload must outlive the reader. The position is not reset, so one object
  // reads one chunk.
  explicit quickChunk(std::string_view text) : s_(text) {}

  // False means this reader does not take the chunk, not that the chunk is bad. By then out may be
  // partly filled, so the caller must start the full decoder on a fresh record.
  bool Read(wireChunk& out) {
    // The others decode to nothing the answer uses when they are null.
    static constexpr std::string_view kChunk[] = {"choices", "error", "usage", "type",
                                                  "code",    "message", "response"};
    bool ok = members(kChunk, [&](size_t f) { return f == 0 ? choices(out.choices) : null(); });
    // space() is false only at the end of the text, so anything but white space after the closing
    // brace fails the read, as in {"choices":[]} x.
    return ok && !space();
  }

 private:
  // Bounds the recursion of skip(): a chunk that nests unused members deeper than this is left to
  // the full decoder.
  static constexpr int kDepth = 64;

  // Skips white space; false at the end of the text.
  bool space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      i_++;
    }
    return i_ < s_.size();
  }
  // White space is passed even when the character does not match. The next attempt then sees the
  // same token, which is what lets callers write null() || text(...).
  bool eat(char c) {
    if (!space() || s_[i_] != c) return false;
    i_++;
    return true;
  }
  // Compares the letters alone and does not look at what follows. "nullx" passes here and is
  // refused by the caller, which next wants a comma or a closing bracket.
  bool word(std::string_view w) {
    if (!space() || s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool null() { return word("null"); }

  // A string literal as the parser accepts it; plain when it holds no
  // escape and no byte past ASCII.
  bool literal(std::string_view* lit, bool* plain) {
    // On success lit covers the quotes too: for "Hi" it is four characters long, and callers strip
    // the first and the last.
    if (!space() || s_[i_] != '"') return false;
    const size_t start = i_++;
    *plain = true;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      // JSON allows no raw control characters in a string, so a literal line feed or a 0x01 byte
      // fails here.
      if (c < 0x20) return false;
      i_++;
      if (c >= 0x80) {
        *plain = false;
      } else if (c == '\\') {
        *plain = false;
        if (i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; k++, i_++) {
            if (i_ >= s_.size()) return false;
            const char h = s_[i_];
            if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    i_++;
    *lit = s_.substr(start, i_ - start);
    return true;
  }
  bool text(std::string& out) {
    std::string_view lit;
    bool plain;
    if (!literal(&lit, &plain)) return false;
    // A plain literal is copied as it stands. Escapes and bytes past ASCII go through
    // json::Unquote, so \n becomes a line feed and a byte that is no UTF-8 can be replaced.
    out = plain ? std::string(lit.substr(1, lit.size() - 2)) : json::Unquote(lit);
    return true;
  }
  bool number() {
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') i_++;
      return i_ > from;
    };
    if (!space()) return false;
    if (s_[i_] == '-') i_++;
    // A leading zero stands alone. For 01 the 0 is taken and the 1 is left, which the caller then
    // refuses because it wants a comma or a closing bracket.
    if (i_ < s_.size() && s_[i_] == '0') {
      i_++;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      i_++;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (!digits()) return false;
    }
    return true;
  }
  // Any value, only checked.
  bool skip(int depth) {
    if (depth > kDepth || !space()) return false;
    std::string_view lit;
    bool plain;
    switch (s_[i_]) {
      case '"':
        return literal(&lit, &plain);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return null();
      case '[':
        i_++;
        // An empty array ends here. In the loop below a value must follow every comma, so [1,]
        // fails.
        if (eat(']')) return true;
        do {
          if (!skip(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      case '{':
        i_++;
        if (eat('}')) return true;
        do {
          if (!literal(&lit, &plain) || !eat(':') || !skip(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      default:
        return number();
    }
  }

  // An object's members: a name of known (as it is written) goes to field
  // once; one that repeats, or differs from one of known only in case, or
  // is not plain, fails the read; the others are skipped.
  template <size_t N, class F>
  bool members(const std::string_view (&known)[N], F&& field) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    // One bit for each known name, so known may hold at most 32 names.
    uint32_t seen = 0;
    do {
      std::string_view lit;
      bool plain;
      if (!literal(&lit, &plain) || !plain || !eat(':')) return false;
      const std::string_view name = lit.substr(1, lit.size() - 2);
      size_t f = N;
      for (size_t k = 0; k < N && f == N; k++) {
        if (name == known[k]) f = k;
      }
      if (f == N) {
        // The full decoder takes "Choices" for "choices". Skipping such a member here would lose
        // text without a sign, so the whole read fails instead.
        for (const std::string_view& k : known) {
          if (str::EqualFoldASCII(name, k)) return false;
        }
        if (!skip(1)) return false;
        continue;
      }
      // The full decoder lets the last of repeated members win; leaving repeats to it spares this
      // reader a rule of its own.
      if ((seen & (1u << f)) != 0) return false;
      seen |= 1u << f;
      if (!field(f)) return false;
    } while (eat(','));
    return eat('}');
  }

  bool choices(std::vector<wireChoice>& out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      wireChoice& c = out.emplace_back();
      static constexpr std::string_view kChoice[] = {"delta", "finish_reason"};
      bool ok = members(kChoice, [&](size_t f) {
        return f == 0 ? delta(c.delta) : null() || text(c.finish_reason);
      });
      if (!ok) return false;
    } while (eat(','));
    return eat(']');
  }

  // Tool calls are accepted only as null, so a chunk that carries any goes to the full decoder.
  bool delta(wireDelta& d) {
    static constexpr std::string_view kDelta[] = {"content", "refusal", "reasoning_content",
                                                  "tool_calls"};
    return members(kDelta, [&](size_t f) {
      switch (f) {
        case 0:
          return null() || text(d.content);
        case 1:
          return null() || text(d.refusal);
        case 2:
          // emplace runs only when the value is not null, so null leaves the optional unset while
          // "" sets it to an empty string.
          return null() || text(d.reasoning_content.emplace());
        default:
          return null();
      }
    });
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Tool calls assembled from their streamed pieces, keyed by stream index.
class toolCallAccumulator {
 public:
  // Finds the call a piece belongs to, then merges it. Without indexes, pieces with the ids
  // "call_1", "" and "call_2" go to 0, 0 and 1: the first opens a call, the second continues it,
  // the third names a new one.
  void add(const wireToolCall& piece) {
    int64_t index;
    if (piece.index) {
      index = *piece.index;
    } else if (!order_.empty() && (piece.id.empty() || calls_[order_.back()].ID.empty() ||
                                   piece.id == calls_[order_.back()].ID)) {
      // A service that leaves out the index continues the latest call...
      index = order_.back();
    } else {
      // ...until a piece names a new call id.
      index = order_.empty() ? 0 : maxIndex_ + 1;
    }
    auto [it, fresh] = calls_.try_emplace(index);
    if (fresh) {
      order_.push_back(index);
      // The first index sets the maximum even when it is below 0; the initial 0 would otherwise
      // stand for a call that does not exist.
      if (order_.size() == 1 || index > maxIndex_) maxIndex_ = index;
    }
    ToolCall& tc = it->second;
    // An id or name in a later piece replaces the earlier one, and an empty one leaves it alone.
    // Arguments are fragments of one text and are joined in order of arrival.
    if (!piece.id.empty()) tc.ID = piece.id;
    if (!piece.function.name.empty()) tc.Name = piece.function.name;
    tc.Arguments += piece.function.arguments;
  }

  // Gives the calls in the order they first appeared, not by index. A call that was never named is
  // dropped, a missing id is made from the index (3 gives "call_3"), and blank arguments become
  // "{}".
  std::vector<ToolCall> result() const {
    std::vector<ToolCall> out;
    for (int64_t index : order_) {
      ToolCall tc = calls_.at(index);
      if (tc.Name.empty()) continue;
      if (tc.ID.empty()) tc.ID = "call_" + std::to_string(index);
      if (str::TrimSpace(tc.Arguments).empty()) tc.Arguments = "{}";
      out.push_back(std::move(tc));
    }
    return out;
  }

 private:
  // Each key stands exactly once in order_, so result() can use at() without a missing key.
  std::map<int64_t, ToolCall> calls_;
  std::vector<int64_t> order_;
  int64_t maxIndex_ = 0;
};

// Gathers one streamed answer. onPayload takes the data payloads in order and adds to the members
// below; Finish then hands them over, so one object serves one call.
class chatConsumer : public DataLineConsumer {
 public:
  explicit chatConsumer(const DeltaFunc& onDelta) : onDelta_(onDelta) {}

  ::norvel::Error Finish(const ::norvel::Error& readErr, Response* out) override {
    ::norvel::Error err = finishLines(readErr);
    // Either the end marker or a complete finish reason is enough for a whole answer. An earlier
    // error is kept and not replaced by this one.
    if (!err && !done_ && !complete_) err = endedEarly();
    // Text is handed over even on an error, so that a partial answer survives. Tool calls, finish
    // reason, usage and provider state are filled only on success.
    out->Content = std::move(text_);
    if (!err) {
      out->ToolCalls = calls_.result();
      out->FinishReason = finishReason_;
      out->Usage = usage_;
      // Asks the flag, not the text: reasoning that was present but empty is also kept, as
      // {"reasoning_content":""}. replayedReasoning reads this same member back on a later
      // request.
      if (hasReasoning_) {
        ProviderState ps;
        json::Writer w;
        w.BeginObject().Key("reasoning_content").String(reasoning_).EndObject();
        ps.Output.push_back(json::Raw(w.Take()));
        out->ProviderState = std::move(ps);
      }
    }
    out->Reasoning = std::move(reasoning_);
    return err;
  }

 private:
  ::norvel::Error onPayload(std::string_view payload) override {
    if (payload == "[DONE]") {
      done_ = true;
      return end();
    }
    wireChunk chunk;
    // The quick reader may have filled part of the chunk before giving up, so a fresh record
    // replaces it. A payload that does not parse or decode is dropped whole, and the stream goes
    // on without an error.
    if (!quickChunk(payload).Read(chunk)) {
      chunk = wireChunk();
      auto doc = json::Document::ParseView(payload);
      if (!doc.ok()) return ::norvel::Error();
      if (json::Decode(doc->Root(), chunk)) return ::norvel::Error();
    }

    // Points into chunk or own, both of which live to the end of the method. An error member goes
    // before the type, and "response.failed" without details still fails the call, with an empty
    // error.
    const wireError* found = nullptr;
    wireError own;
    if (chunk.error) {
      found = &*chunk.error;
    } else if (chunk.type == "response.failed") {
      if (chunk.response && chunk.response->error) found = &*chunk.response->error;
      if (found == nullptr) found = &own;
    } else if (chunk.type == "error") {
      own.message = chunk.message;
      own.code = chunk.code;
      found = &own;
    }
    if (found != nullptr) {
      Error e;
      e.Code = ServiceCode(found->code.text, found->type);
      e.Message = found->message.empty() ? e.Code : found->message;
      return fail(e);
    }
    // A later report replaces an earlier one. Usage may come in a chunk without choices, so it is
    // read before the loop.
    if (chunk.usage) {
      usage_ = Usage{chunk.usage->prompt_tokens, chunk.usage->completion_tokens,
                     chunk.usage->total_tokens};
    }
    for (const wireChoice& choice : chunk.choices) {
      const wireDelta& d = choice.delta;
      // The sizes are counted before anything is stored, so a choice that would pass the cap adds
      // neither text nor reasoning nor a call piece.
      size_t more = d.content.size() + d.refusal.size() +
                    (d.reasoning_content ? d.reasoning_content->size() : 0);
      for (const wireToolCall& piece : d.tool_calls) more += piece.function.arguments.size();
      if (!withinAnswerCap(&answerBytes_, more)) return fail(AnswerTooLarge());
      // A refusal is shown and stored as ordinary answer text, after any content of the same
      // delta.
      for (const std::string* piece : {&d.content, &d.refusal}) {
        if (piece->empty()) continue;
        text_ += *piece;
        if (onDelta_) onDelta_(Delta{*piece, ""});
      }
      if (d.reasoning_content) {
        hasReasoning_ = true;
        reasoning_ += *d.reasoning_content;
        if (onDelta_) onDelta_(Delta{"", *d.reasoning_content});
      }
      for (const wireToolCall& piece : d.tool_calls) calls_.add(piece);
      if (!choice.finish_reason.empty()) {
        finishReason_ = choice.finish_reason;
        if (finishReason_ == "stop" || finishReason_ == "tool_calls" ||
            finishReason_ == "function_call") {
          // Marks the answer complete but does not end the reading, so a usage chunk after this
          // one is still taken.
          complete_ = true;
        } else {
          // Any other reason, such as "length", fails the call: the answer was cut, and tool
          // arguments may have been cut with it.
          Error e;
          e.Code = std::string(kCodeResponseIncomplete);
          e.Message = i18n::D("模型返回不完整（finish_reason={reason}），未执行工具调用。",
                              {"reason", finishReason_});
          return fail(e);
        }
      }
    }
    return ::norvel::Error();
  }

  DeltaFunc onDelta_;
  std::string text_;
  std::string reasoning_;
  // Set by the first reasoning piece, even an empty one, which reasoning_ alone could not show.
  bool hasReasoning_ = false;
  size_t answerBytes_ = 0;  // text, reasoning and arguments so far
  // Set by a finish reason that ends an answer properly, while done_ is set by the [DONE] marker;
  // Finish needs just one of them.
  bool complete_ = false;
  bool done_ = false;
  std::string finishReason_;
  Usage usage_;
  toolCallAccumulator calls_;
};

}  // namespace

// An empty onDelta is allowed: the pieces are then gathered without being reported as they arrive.
std::unique_ptr<StreamConsumer> newChatCompletionsConsumer(const DeltaFunc& onDelta) {
  return std::make_unique<chatConsumer>(onDelta);
}

}  // namespace norvel::llm

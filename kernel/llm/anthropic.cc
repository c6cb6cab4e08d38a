// The Anthropic Messages dialect: request encoding and the stream consumer.
// An answer's content blocks (thinking with its signature included) are kept
// as provider state and sent back unchanged on the same route.
#include <map>

#include "base/base64.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "llm/adapter.h"

namespace norvel::llm {

namespace {

// ---- Encoding -----------------------------------------------------------------

bool hasBlocks(const Client& c, const Message& m, std::string_view model) {
  // Tells writeBlocks whether a message yields any block. An assistant message without text, calls
  // or usable state yields none and is dropped, so that no wire message with an empty content
  // array is opened for it.
  if (m.Role == kRoleAssistant) {
    return c.ownsState(m, model) || !m.Content.empty() || !m.ToolCalls.empty();
  }
  // A tool result is sent even when its text is empty, because the tool_use it answers needs a
  // matching tool_result.
  if (m.Role == kRoleTool) return true;
  return !m.Content.empty() || !m.Images.empty();
}

void writeText(json::Writer& w, std::string_view text) {
  w.BeginObject().Key("type").String("text").Key("text").String(text).EndObject();
}

// Consecutive messages of one outgoing role form one wire message.
enum { kUserGroup = 1, kAssistantGroup = 2 };

// The array and object stay open here; the blocks of the group's messages follow, and the "]}"
// passed in WireGroups closes both.
std::string_view openGroup(int group) {
  return group == kAssistantGroup ? R"({"role":"assistant","content":[)"
                                  : R"({"role":"user","content":[)";
}

::norvel::Error writeBlocks(json::Writer& w, const Client& c, const Message& m,
                            std::string_view model, WirePart& part) {
  if (m.Role == kRoleSystem || !hasBlocks(c, m, model)) return ::norvel::Error();
  // Tool results travel under the user role, so two results followed by a user's "thanks" end up
  // as three blocks of one user message.
  part.group = m.Role == kRoleAssistant ? kAssistantGroup : kUserGroup;
  if (m.Role == kRoleAssistant) {
    // State replaces the rebuilt blocks completely: it already holds the text and the calls, and
    // also the signed thinking that Content and ToolCalls cannot express. Writing both would send
    // the answer twice.
    if (c.ownsState(m, model)) {
      for (const json::Raw& b : m.ProviderState->Output) w.RawValue(b.text);
      part.state = true;
      return ::norvel::Error();
    }
    if (!m.Content.empty()) writeText(w, m.Content);
    for (const ToolCall& tc : m.ToolCalls) {
      // The arguments go into the body as raw JSON, so an invalid string would corrupt the whole
      // request. normaliseHistory folds such calls into text beforehand; this check is for a
      // request that did not pass through it.
      if (tc.Arguments.empty() || json::Validate(tc.Arguments)) {
        return badRequest("Invalid tool arguments in history").ToError();
      }
      w.BeginObject().Key("type").String("tool_use").Key("id").String(tc.ID);
      w.Key("name").String(tc.Name).Key("input").RawValue(tc.Arguments).EndObject();
    }
    return ::norvel::Error();
  }
  if (m.Role == kRoleTool) {
    w.BeginObject().Key("type").String("tool_result").Key("tool_use_id").String(m.ToolCallID);
    w.Key("content").String(m.Content).EndObject();
    return ::norvel::Error();
  }
  if (!m.Content.empty()) writeText(w, m.Content);
  for (const json::Bytes& img : m.Images) {
    w.BeginObject().Key("type").String("image").Key("source").BeginObject();
    w.Key("type").String("base64").Key("media_type").String(imageMediaType(img.data));
    w.Key("data").String(base64::StdEncode(img.data)).EndObject().EndObject();
  }
  return ::norvel::Error();
}

}  // namespace

::norvel::Error encodeAnthropic(const Client& c, const PreparedRequest& req, std::string* path,
                                json::Writer& w) {
  *path = "/messages";
  const Request& r = *req.request;
  w.BeginObject();
  w.Key("model").String(r.Model);
  // An error from writeBlocks returns from the middle of this array, so on failure the writer
  // holds unfinished JSON that must not be sent.
  w.Key("messages").BeginArray();
  NORVEL_RETURN_IF_ERROR(c.wireForms().Write(
      w, r.Model, req.messages, req.held, WirePrints(req), WireGroups{openGroup, "]}"},
      [&](json::Writer& one, const Message& m, size_t, WirePart& part) {
        return writeBlocks(one, c, m, r.Model, part);
      }));
  w.EndArray();
  // The Messages API takes system text at the top level, so system messages lose their place among
  // the others but keep their own order.
  std::vector<const Message*> system = systemMessages(req);
  w.Key("stream").Bool(true);
  // The API requires max_tokens: 0 and -5 become 8192, while 1 stays 1.
  w.Key("max_tokens").Int(r.MaxTokens < 1 ? 8192 : r.MaxTokens);
  if (!system.empty()) {
    w.Key("system").BeginArray();
    for (const Message* m : system) writeText(w, m->Content);
    w.EndArray();
  }
  if (!r.Tools.empty()) {
    w.Key("tools");
    // What this function writes is reused for the same tools under the same dialect name, so it
    // must depend on the tools alone. A capture would also keep it from converting to the function
    // pointer writeTools takes.
    writeTools(w, "anthropic", r.Tools, [](json::Writer& tw, const std::vector<Tool>& tools) {
      tw.BeginArray();
      for (const Tool& t : tools) {
        tw.BeginObject().Key("name").String(t.Name).Key("description").String(t.Description);
        tw.Key("input_schema");
        writeSchema(tw, t.Parameters);
        tw.EndObject();
      }
      tw.EndArray();
    });
  }
  const std::string& effort = req.reasoningEffort;
  // An empty effort writes neither member. "none" writes thinking as disabled, and another value
  // such as "high" writes adaptive thinking plus an output_config holding that effort.
  if (!effort.empty()) {
    w.Key("thinking").BeginObject().Key("type").String(effort == "none" ? "disabled" : "adaptive");
    w.EndObject();
    if (effort != "none") w.Key("output_config").BeginObject().Key("effort").String(effort).EndObject();
  }
  if (r.Temperature) w.Key("temperature").Double(*r.Temperature);
  w.EndObject();
  return ::norvel::Error();
}

// ---- Decoding -----------------------------------------------------------------

namespace {

struct wireStartUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  NORVEL_JSON_FIELDS(json::Field("input_tokens", &wireStartUsage::input_tokens),
                     json::Field("output_tokens", &wireStartUsage::output_tokens),
                     json::Field("cache_read_input_tokens",
                                 &wireStartUsage::cache_read_input_tokens),
                     json::Field("cache_creation_input_tokens",
                                 &wireStartUsage::cache_creation_input_tokens));
};

struct wireMessage {
  wireStartUsage usage;
  NORVEL_JSON_FIELDS(json::Field("usage", &wireMessage::usage));
};

struct wireDelta {
  std::string type;
  std::string text;
  std::string thinking;
  std::string signature;
  std::string partial_json;
  std::string stop_reason;
  NORVEL_JSON_FIELDS(json::Field("type", &wireDelta::type), json::Field("text", &wireDelta::text),
                     json::Field("thinking", &wireDelta::thinking),
                     json::Field("signature", &wireDelta::signature),
                     json::Field("partial_json", &wireDelta::partial_json),
                     json::Field("stop_reason", &wireDelta::stop_reason));
};

struct wireDeltaUsage {
  int64_t output_tokens = 0;
  NORVEL_JSON_FIELDS(json::Field("output_tokens", &wireDeltaUsage::output_tokens));
};

struct wireEventError {
  std::string message;
  std::string type;
  NORVEL_JSON_FIELDS(json::Field("message", &wireEventError::message),
                     json::Field("type", &wireEventError::type));
};

// One shape serves the different event kinds; a member the event lacks keeps its default, so
// onEvent picks members by type. error is optional so that its presence alone marks a failure.
struct wireEvent {
  std::string type;
  int64_t index = 0;
  json::Raw content_block;
  wireMessage message;
  wireDelta delta;
  wireDeltaUsage usage;
  std::optional<wireEventError> error;
  NORVEL_JSON_FIELDS(json::Field("type", &wireEvent::type), json::Field("index", &wireEvent::index),
                     json::Field("content_block", &wireEvent::content_block),
                     json::Field("message", &wireEvent::message),
                     json::Field("delta", &wireEvent::delta),
                     json::Field("usage", &wireEvent::usage),
                     json::Field("error", &wireEvent::error));
};

// One content block of the answer: its members as received (raw JSON by
// name), the texts its deltas extend, and the partial JSON of a tool input.
struct block {
  // Values are compact JSON text, so a string starts with its quote; textMember relies on that.
  std::map<std::string, std::string> fields;
  // An empty optional means the start held no such string and no delta added one; encode then
  // leaves the member as it was.
  std::optional<std::string> text, thinking, signature;
  size_t thinkingStreamed = 0;  // where the thinking's streamed deltas begin
  std::string args;
  bool closed = false;

  // The text of a member, when it is one.
  std::optional<std::string> textMember(const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end() || it->second.empty() || it->second[0] != '"') return std::nullopt;
    return json::Unquote(it->second);
  }
  std::string type() const { return textMember("type").value_or(""); }

  // The block as a JSON object, members in byte order of their names.
  std::string encode() {
    // The accumulated texts replace what the block started with. This has to run before
    // takeReasoning, which moves the thinking out.
    if (text) fields["text"] = json::Quote(*text);
    if (thinking) fields["thinking"] = json::Quote(*thinking);
    if (signature) fields["signature"] = json::Quote(*signature);
    json::Writer w;
    w.BeginObject();
    for (const auto& [k, v] : fields) w.Key(k).Verbatim(v);
    w.EndObject();
    return w.Take();
  }
};

void append(std::optional<std::string>& to, std::string_view piece) {
  if (!to) to.emplace();
  to->append(piece);
}

// Other reasons, "max_tokens" among them, fail the answer, since it may be cut off and its tool
// calls must not run.
bool acceptedStop(std::string_view r) {
  return r == "end_turn" || r == "tool_use" || r == "stop_sequence" || r == "refusal";
}

// Blocks are opened, extended and closed by index as events arrive; stop then walks them in
// arrival order and turns them into tool calls and provider state. Text reaches text_ and the
// callback at once, so a stream that fails later still keeps what was shown.
class anthropicConsumer : public EventConsumer {
 public:
  explicit anthropicConsumer(const DeltaFunc& onDelta) : onDelta_(onDelta) {}

 private:
  ::norvel::Error onEvent(std::string_view data, bool* done) override {
    auto doc = json::Document::ParseView(data);
    if (!doc.ok() || !doc->Root().IsObject()) return Incomplete("invalid Messages event").ToError();
    wireEvent ev;
    if (json::Decode(doc->Root(), ev)) return Incomplete("invalid Messages event").ToError();
    // Checked before the type, so an error member ends the stream on whatever event carries it.
    // The service's error type becomes the code.
    if (ev.error) {
      Error e;
      e.Message = ev.error->message;
      e.Code = ev.error->type;
      return e.ToError();
    }
    if (ev.type == "message_start") {
      started_ = true;
      const wireStartUsage& u = ev.message.usage;
      // The service counts cached input apart from input_tokens, so the three are added: 20 plain,
      // 100 cache-read and 3 cache-creation tokens make 123.
      resp_.Usage.InputTokens =
          u.input_tokens + u.cache_read_input_tokens + u.cache_creation_input_tokens;
      resp_.Usage.OutputTokens = u.output_tokens;
      // A stream cut short still reports totals that add up.
      resp_.Usage.TotalTokens = resp_.Usage.InputTokens + resp_.Usage.OutputTokens;
    } else if (ev.type == "content_block_start") {
      return startBlock(ev);
    } else if (ev.type == "content_block_delta") {
      return blockDelta(ev);
    } else if (ev.type == "content_block_stop") {
      auto it = blocks_.find(ev.index);
      if (it == blocks_.end() || it->second.closed) {
        return Incomplete("invalid block stop").ToError();
      }
      block& b = it->second;
      b.closed = true;
      // Input pieces can break anywhere, so they are validated once joined. Without pieces the
      // input from the block's start, such as {}, stays.
      if (!b.args.empty()) {
        if (json::Validate(b.args)) return Incomplete("invalid tool JSON").ToError();
        std::string compact;
        json::AppendCompact(compact, b.args);
        b.fields["input"] = std::move(compact);
      }
    } else if (ev.type == "message_delta") {
      stopReason_ = ev.delta.stop_reason;
      // The new count replaces the earlier one: 20 in and 1 out, then a delta reporting 5, gives a
      // total of 25, not 26.
      resp_.Usage.OutputTokens = ev.usage.output_tokens;
      resp_.Usage.TotalTokens = resp_.Usage.InputTokens + resp_.Usage.OutputTokens;
    } else if (ev.type == "message_stop") {
      return stop(done);
    }
    // Event types not handled above, such as ping, are skipped.
    return ::norvel::Error();
  }

  ::norvel::Error startBlock(const wireEvent& ev) {
    std::string_view raw = str::TrimSpace(ev.content_block.text);
    if (blocks_.count(ev.index) || raw.empty() || raw == "null") {
      return Incomplete("duplicate or missing content block").ToError();
    }
    auto doc = json::Document::ParseView(raw);
    if (!doc.ok() || !doc->Root().IsObject()) {
      return Incomplete("invalid Messages event").ToError();
    }
    if (!withinAnswerCap(&answerBytes_, raw.size())) return AnswerTooLarge().ToError();
    block b;
    // Members are kept whether or not this code knows them, so that the data of a
    // redacted_thinking block goes back to the service intact.
    for (auto m : doc->Root().GetMembers()) {
      std::string compact;
      json::AppendCompact(compact, m.value.raw());
      b.fields[m.Name()] = std::move(compact);
    }
    b.text = b.textMember("text");
    b.thinking = b.textMember("thinking");
    // Thinking present at the start is not passed to onDelta_. With "ab" here and "cd" as a delta
    // the mark is 2, and takeReasoning returns "cd", matching what was streamed.
    if (b.thinking) b.thinkingStreamed = b.thinking->size();
    b.signature = b.textMember("signature");
    if (b.type() == "text") {
      std::string t = b.text.value_or("");
      text_ += t;
      if (!t.empty() && onDelta_) onDelta_(Delta{t, ""});
    }
    blocks_.emplace(ev.index, std::move(b));
    // blocks_ sorts by index, while the answer's order is that of arrival: index 4 followed by 1
    // must be replayed as 4, 1.
    order_.push_back(ev.index);
    return ::norvel::Error();
  }

  ::norvel::Error blockDelta(const wireEvent& ev) {
    auto it = blocks_.find(ev.index);
    if (it == blocks_.end() || it->second.closed) {
      return Incomplete("content delta outside block").ToError();
    }
    block& b = it->second;
    const wireDelta& d = ev.delta;
    // Sums the text members whatever the type, and before anything is appended, so the piece that
    // would pass the cap is neither kept nor streamed.
    size_t more = d.text.size() + d.thinking.size() + d.signature.size() + d.partial_json.size();
    if (!withinAnswerCap(&answerBytes_, more)) return AnswerTooLarge().ToError();
    if (d.type == "text_delta") {
      append(b.text, d.text);
      text_ += d.text;
      if (onDelta_) onDelta_(Delta{d.text, ""});
    } else if (d.type == "thinking_delta") {
      append(b.thinking, d.thinking);
      if (onDelta_) onDelta_(Delta{"", d.thinking});
    } else if (d.type == "signature_delta") {
      append(b.signature, d.signature);
    } else if (d.type == "input_json_delta") {
      b.args += d.partial_json;
    }
    return ::norvel::Error();
  }

  ::norvel::Error stop(bool* done) {
    // The stop reason is the detail of the error in both cases, so a stream lacking message_start
    // can be reported as "end_turn".
    if (!started_ || !acceptedStop(stopReason_)) return Incomplete(stopReason_).ToError();
    // Collected aside and stored in resp_ after the last block passes, so a failure part-way
    // leaves no partial state. Tool calls go straight into resp_ and are cleared by finishSample
    // on failure.
    ProviderState ps;
    for (int64_t index : order_) {
      block& b = blocks_.at(index);
      if (!b.closed) return Incomplete("unclosed content block").ToError();
      std::string type = b.type();
      if (type == "tool_use") {
        std::string id = b.textMember("id").value_or("");
        std::string name = b.textMember("name").value_or("");
        auto input = b.fields.find("input");
        if (id.empty() || name.empty() || input == b.fields.end() || input->second == "null") {
          return Incomplete("invalid tool use").ToError();
        }
        resp_.ToolCalls.push_back({id, name, input->second});
      } else if (type != "text" && type != "thinking" && type != "redacted_thinking") {
        return Incomplete("unsupported content block").ToError();
      }
      ps.Output.push_back(json::Raw(b.encode()));
    }
    // Derived from the calls found, not from stopReason_: "tool_use" without a tool block still
    // gives "stop".
    resp_.FinishReason = resp_.ToolCalls.empty() ? "stop" : "tool_calls";
    resp_.ProviderState = std::move(ps);
    *done = true;
    return ::norvel::Error();
  }

  // The thinking deltas live in their blocks: they are taken from there.
  std::string takeReasoning() override {
    std::string out;
    for (int64_t index : order_) {
      block& b = blocks_.at(index);
      if (!b.thinking || b.thinking->size() <= b.thinkingStreamed) continue;
      b.thinking->erase(0, b.thinkingStreamed);
      // The first text is moved rather than copied, as it may be many MiB long.
      if (out.empty()) {
        out = std::move(*b.thinking);
      } else {
        out += *b.thinking;
      }
      b.thinking.reset();
    }
    return out;
  }

  DeltaFunc onDelta_;
  bool started_ = false;
  std::map<int64_t, block> blocks_;
  std::vector<int64_t> order_;
  size_t answerBytes_ = 0;  // blocks and their deltas so far
  std::string stopReason_;
};

}  // namespace

std::unique_ptr<StreamConsumer> newAnthropicConsumer(const DeltaFunc& onDelta) {
  return std::make_unique<anthropicConsumer>(onDelta);
}

}  // namespace norvel::llm

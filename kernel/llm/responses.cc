// The OpenAI Responses dialect: request encoding and the stream consumer.
// Conversations are never stored at the service: each request carries the
// whole history, and an answer's output items travel back verbatim as
// provider state.
#include "base/json_record.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "llm/adapter.h"

namespace norvel::llm {

namespace {

// ---- Encoding -----------------------------------------------------------------

void writeMessageItem(json::Writer& w, const Message& m) {
  // Without images the content is a plain string. With images it becomes an array of typed parts,
  // since a string has no place for them.
  w.BeginObject().Key("role").String(m.Role).Key("content");
  if (m.Images.empty()) {
    w.String(m.Content);
  } else {
    w.BeginArray();
    // The text part comes first and is written even when the text is empty, so an image-only
    // message still has an input_text part with "".
    w.BeginObject().Key("type").String("input_text").Key("text").String(m.Content).EndObject();
    for (const json::Bytes& img : m.Images) {
      w.BeginObject().Key("type").String("input_image");
      w.Key("image_url").String(imageDataURL(img.data)).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// The input items of one message.
void writeItems(json::Writer& w, const Client& c, const Message& m, std::string_view model,
                WirePart& part) {
  // State that belongs to this client and model replaces the message: its items already carry the
  // text and calls. Returning here keeps Content and ToolCalls from being sent a second time
  // beside them.
  if (m.Role == kRoleAssistant && c.ownsState(m, model)) {
    for (const json::Raw& item : m.ProviderState->Output) w.RawValue(item.text);
    // Marks the part as written from provider state; the paths below leave the flag alone.
    part.state = true;
    return;
  }
  if (m.Role == kRoleTool) {
    w.BeginObject().Key("type").String("function_call_output");
    w.Key("call_id").String(m.ToolCallID).Key("output").String(m.Content).EndObject();
    return;
  }
  // An assistant message with calls and no text gives just its function_call items. A message with
  // nothing in it still gives an item with empty content, so it keeps its place in the history.
  if (!m.Content.empty() || !m.Images.empty() || m.ToolCalls.empty()) writeMessageItem(w, m);
  for (const ToolCall& tc : m.ToolCalls) {
    w.BeginObject().Key("type").String("function_call").Key("call_id").String(tc.ID);
    w.Key("name").String(tc.Name).Key("arguments").String(tc.Arguments).EndObject();
  }
}

::norvel::Error writeInput(json::Writer& w, const Client& c, const PreparedRequest& req) {
  const std::string& model = req.request->Model;
  w.BeginArray();
  NORVEL_RETURN_IF_ERROR(
      c.wireForms().Write(w, model, req.messages, req.held, WirePrints(req), WireGroups(),
                          [&](json::Writer& one, const Message& m, size_t, WirePart& part) {
                            // Encoding one message cannot fail, so the callback returns an empty
                            // error; a failure here can come just from Write itself.
                            writeItems(one, c, m, model, part);
                            return ::norvel::Error();
                          }));
  w.EndArray();
  return ::norvel::Error();
}

// Other values are left out of the request by the caller, not reported as an error.
bool knownSummary(std::string_view s) { return s == "auto" || s == "concise" || s == "detailed"; }

}  // namespace

::norvel::Error encodeResponses(const Client& c, const PreparedRequest& req, std::string* path,
                                json::Writer& w) {
  *path = "/responses";
  const Request& r = *req.request;
  const std::string& effort = req.reasoningEffort;
  // A capability that is merely unknown still allows a summary; it has to be declared unsupported
  // to block it. An effort of "none" blocks the summary too, though the effort itself is still
  // sent.
  bool summary = !r.DisableThinking && effort != "none" &&
                 c.Capabilities().Reasoning != model::kCapabilityUnsupported &&
                 knownSummary(r.ReasoningSummary);

  // Members in byte order of their names.
  w.BeginObject();
  // With store set to false the service keeps no reasoning to refer back to. Asking for the
  // encrypted form puts it into the output items, which a later request can then replay.
  w.Key("include").BeginArray().String("reasoning.encrypted_content").EndArray();
  w.Key("input");
  NORVEL_RETURN_IF_ERROR(writeInput(w, c, req));
  // Zero or less means no limit was asked for, and the member is left out.
  if (r.MaxTokens > 0) w.Key("max_output_tokens").Int(r.MaxTokens);
  w.Key("model").String(r.Model);
  // The object is opened when it will have at least one member, so an empty "reasoning":{} is not
  // sent.
  if (!effort.empty() || summary) {
    w.Key("reasoning").BeginObject();
    if (!effort.empty()) w.Key("effort").String(effort);
    if (summary) w.Key("summary").String(r.ReasoningSummary);
    w.EndObject();
  }
  w.Key("store").Bool(false);
  w.Key("stream").Bool(true);
  // Tests whether a temperature was set, not its value, so an explicit 0 is still sent.
  if (r.Temperature) w.Key("temperature").Double(*r.Temperature);
  if (!r.Tools.empty()) {
    w.Key("tools");
    writeTools(w, "responses", r.Tools, [](json::Writer& tw, const std::vector<Tool>& tools) {
      tw.BeginArray();
      for (const Tool& t : tools) {
        tw.BeginObject().Key("type").String("function").Key("name").String(t.Name);
        tw.Key("description").String(t.Description).Key("parameters");
        // A tool without a schema still needs an object here: an empty Parameters comes out as
        // {"type":"object","properties":{}}.
        writeSchema(tw, t.Parameters);
        tw.Key("strict").Bool(false).EndObject();
      }
      tw.EndArray();
    });
  }
  w.EndObject();
  return ::norvel::Error();
}

// ---- Decoding -----------------------------------------------------------------

namespace {

// Counts the service leaves out stay 0.
struct wireUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  NORVEL_JSON_FIELDS(json::Field("input_tokens", &wireUsage::input_tokens),
                     json::Field("output_tokens", &wireUsage::output_tokens),
                     json::Field("total_tokens", &wireUsage::total_tokens));
};

// Output items stay raw text so that they can be handed back verbatim as provider state;
// complete() decodes each one separately to check it.
struct wireEnvelope {
  std::string status;
  std::vector<json::Raw> output;
  std::optional<wireError> error;
  wireUsage usage;
  NORVEL_JSON_FIELDS(json::Field("status", &wireEnvelope::status),
                     json::Field("output", &wireEnvelope::output),
                     json::Field("error", &wireEnvelope::error),
                     json::Field("usage", &wireEnvelope::usage));
};

// One shape serves the different event types: members an event lacks keep their defaults, and type
// decides which are read.
struct wireEvent {
  std::string type;
  std::string delta;
  std::string message;
  // Raw because a code may arrive as a string or a number, and a number must not make the event
  // fail to decode.
  json::Raw code;
  std::optional<wireEnvelope> response;
  std::optional<wireError> error;
  NORVEL_JSON_FIELDS(json::Field("type", &wireEvent::type), json::Field("delta", &wireEvent::delta),
                     json::Field("message", &wireEvent::message),
                     json::Field("code", &wireEvent::code),
                     json::Field("response", &wireEvent::response),
                     json::Field("error", &wireEvent::error));
};

// Text and refusal parts share this shape; type tells which of the two strings counts.
struct wirePart {
  std::string type;
  std::string text;
  std::string refusal;
  NORVEL_JSON_FIELDS(json::Field("type", &wirePart::type), json::Field("text", &wirePart::text),
                     json::Field("refusal", &wirePart::refusal));
};

// Holds what message and function_call items need for checking and extraction. It is not written
// back, so members it does not know are lost here but not from the raw item.
struct wireItem {
  std::string type;
  std::string status;
  std::string call_id;
  std::string name;
  std::string arguments;
  std::vector<wirePart> content;
  NORVEL_JSON_FIELDS(json::Field("type", &wireItem::type), json::Field("status", &wireItem::status),
                     json::Field("call_id", &wireItem::call_id),
                     json::Field("name", &wireItem::name),
                     json::Field("arguments", &wireItem::arguments),
                     json::Field("content", &wireItem::content));
};

// Stands for a response that failed without an error of its own and for a completed one that does
// not pass complete(). The message says that the partial answer was kept and no tool call was run.
Error incompleteResponse() {
  Error e;
  e.Code = std::string(kCodeResponseIncomplete);
  e.Message = i18n::D("Responses 返回不完整，已保留部分回答，未执行工具调用。");
  return e;
}

// Turns the stream's data payloads into deltas as they arrive and into a Response at the end.
// onPayload collects streamed text and, on completion, the checked final answer; Finish then picks
// between the two.
class responsesConsumer : public DataLineConsumer {
 public:
  explicit responsesConsumer(const DeltaFunc& onDelta) : onDelta_(onDelta) {}

  ::norvel::Error Finish(const ::norvel::Error& readErr, Response* out) override {
    ::norvel::Error err = finishLines(readErr);
    // A read or service error takes precedence. A stream that ended without one still fails unless
    // a completed response was accepted.
    if (!err && !completed_) err = endedEarly();
    // Usage and reasoning are handed over before the error check, so a failed call reports them as
    // well.
    out->Usage = usage_;
    out->Reasoning = std::move(reasoning_);
    if (err) {
      // A failed call gives back the text streamed so far and no tool calls or provider state, so
      // a half-received call cannot be run.
      out->Content = std::move(streamed_);
      return err;
    }
    out->Content = std::move(final_);
    out->ToolCalls = std::move(calls_);
    // Looks at out->ToolCalls because calls_ has just been moved from.
    out->FinishReason = out->ToolCalls.empty() ? "stop" : "tool_calls";
    ProviderState ps;
    ps.Output = std::move(output_);
    out->ProviderState = std::move(ps);
    return ::norvel::Error();
  }

 private:
  ::norvel::Error onPayload(std::string_view payload) override {
    // "[DONE]" ends reading like the end of the body: only a completed
    // response counts.
    if (payload == "[DONE]") return end();
    // A payload that is not JSON or does not fit the event shape is skipped, and reading goes on
    // with the next one.
    auto doc = json::Document::ParseView(payload);
    if (!doc.ok()) return ::norvel::Error();
    wireEvent ev;
    if (json::Decode(doc->Root(), ev)) return ::norvel::Error();

    // Taken before the error checks, so usage sent with a failed response is kept. The latest
    // response replaces the counts; they are not added up.
    if (ev.response) {
      const wireUsage& u = ev.response->usage;
      usage_ = Usage{u.input_tokens, u.output_tokens, u.total_tokens};
    }
    // Errors come in three places: the event's error object, the response's error, which wins over
    // it, and the members of a plain "error" event. They are checked before the type, so a delta
    // sent along with an error is not streamed.
    const wireError* found = ev.error ? &*ev.error : nullptr;
    if (ev.response && ev.response->error) found = &*ev.response->error;
    // Declared outside the branch because found may point to it until the error is built.
    wireError own;
    if (found == nullptr && ev.type == "error") {
      own.message = ev.message;
      own.code = ev.code;
      found = &own;
    }
    if (found != nullptr) {
      Error e;
      e.Code = ServiceCode(found->code.text, found->type);
      e.Message = found->message;
      return fail(e);
    }

    bool text = ev.type == "response.output_text.delta" || ev.type == "response.refusal.delta";
    bool summary = ev.type == "response.reasoning_summary_text.delta";
    // Text and reasoning share one byte count. The check comes before the append, so the delta
    // that goes over the cap is neither kept nor passed on.
    if ((text || summary) && !withinAnswerCap(&answerBytes_, ev.delta.size())) {
      return fail(AnswerTooLarge());
    }
    if (text) {
      streamed_ += ev.delta;
      streamedText_ = true;
      if (onDelta_) onDelta_(Delta{ev.delta, ""});
    } else if (summary) {
      reasoning_ += ev.delta;
      if (onDelta_) onDelta_(Delta{"", ev.delta});
    } else if (ev.type == "response.failed" || ev.type == "response.incomplete") {
      return fail(incompleteResponse());
    } else if (ev.type == "response.completed") {
      if (!complete(ev.response)) return fail(incompleteResponse());
      completed_ = true;
      // When no text delta came, the listener has seen nothing yet and gets the final text in one
      // piece. After streamed text this would repeat the answer.
      if (!streamedText_ && !final_.empty() && onDelta_) onDelta_(Delta{final_, ""});
      return end();
    }
    return ::norvel::Error();
  }

  // The final text and tool calls from the completed response.
  bool complete(std::optional<wireEnvelope>& resp) {
    // May return false with final_ and calls_ partly filled. That does no harm, because the caller
    // then fails the stream and Finish does not read them.
    if (!resp || resp->status != "completed" || resp->output.empty()) return false;
    for (const json::Raw& raw : resp->output) {
      auto doc = json::Document::ParseView(raw.text);
      if (!doc.ok()) return false;
      wireItem item;
      if (json::Decode(doc->Root(), item)) return false;
      // A missing status is accepted; one that is present must say completed.
      if (!item.status.empty() && item.status != "completed") return false;
      if (item.type == "message") {
        for (const wirePart& p : item.content) {
          if (p.type == "output_text") {
            final_ += p.text;
          } else if (p.type == "refusal") {
            // A refusal joins the answer text, matching how refusal deltas are streamed. Parts of
            // other types are passed over.
            final_ += p.refusal;
          }
        }
      } else if (item.type == "reasoning") {
        // Adds no text or call, but the item stays in the output and is replayed with the rest.
        continue;
      } else if (item.type == "function_call") {
        // Validate returns an error, so true means the arguments are not valid JSON. Empty
        // arguments are refused as well, while "{}" passes.
        if (item.call_id.empty() || item.name.empty() || json::Validate(item.arguments)) {
          return false;
        }
        calls_.push_back({item.call_id, item.name, item.arguments});
      } else {
        // An item of an unknown type, such as web_search_call, fails the whole response instead of
        // being silently left out of the answer.
        return false;
      }
    }
    // Moved last, since the loop above reads the raw items in place.
    output_ = std::move(resp->output);
    return true;
  }

  DeltaFunc onDelta_;
  // Text from deltas, returned on failure; final_ below holds the text of the completed response,
  // returned on success.
  std::string streamed_;
  std::string reasoning_;
  size_t answerBytes_ = 0;  // streamed text and reasoning so far
  bool streamedText_ = false;
  bool completed_ = false;
  std::string final_;
  std::vector<ToolCall> calls_;
  std::vector<json::Raw> output_;
  Usage usage_;
};

}  // namespace

std::unique_ptr<StreamConsumer> newResponsesConsumer(const DeltaFunc& onDelta) {
  return std::make_unique<responsesConsumer>(onDelta);
}

}  // namespace norvel::llm

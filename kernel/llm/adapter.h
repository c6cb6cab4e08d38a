// The dialect adapters behind the client (package-internal).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/sse.h"
#include "llm/client.h"
#include "llm/error.h"

namespace norvel::llm {

// Reads a streamed answer pushed piece by piece.
class StreamConsumer {
 public:
  virtual ~StreamConsumer() = default;
  // One piece of the body. Any error ends the transfer: the consumer keeps
  // the reason and reports it from Finish.
  virtual ::norvel::Error Feed(std::string_view chunk) = 0;
  // The end of the body; readErr is the transport's failure (empty at a
  // normal end or after the consumer stopped). Fills *out (its Content in
  // every case) and returns the decoding's result.
  virtual ::norvel::Error Finish(const ::norvel::Error& readErr, Response* out) = 0;
};

// A service error object {"message", "type", "code"} (code: any JSON value).
struct wireError {
  std::string message;
  std::string type;
  json::Raw code;
  NORVEL_JSON_FIELDS(json::Field("message", &wireError::message),
                     json::Field("type", &wireError::type), json::Field("code", &wireError::code));
};

// Counts more bytes of one answer (text, reasoning, tool arguments) into
// *used; false once the answer would pass kMaxAnswerBytes.
inline bool withinAnswerCap(size_t* used, size_t more) {
  if (more > kMaxAnswerBytes - *used) return false;
  *used += more;
  return true;
}

// Base of the consumers that read "data:" lines themselves: lines of at most
// 8 MiB, trimmed, other lines ignored.
class DataLineConsumer : public StreamConsumer {
 public:
  DataLineConsumer();
  ::norvel::Error Feed(std::string_view chunk) final;

 protected:
  // One payload: the text after "data:", trimmed ("[DONE]" included). Any
  // error stops reading; end() and fail() tell why.
  virtual ::norvel::Error onPayload(std::string_view payload) = 0;
  // Reading ends without failure.
  ::norvel::Error end();
  // Reading ends with this failure.
  ::norvel::Error fail(const Error& e);
  // The result of reading once the body is over: the consumer's failure, a
  // read failure (or a line beyond the limit), else success (the caller then
  // checks that its answer is complete).
  ::norvel::Error finishLines(const ::norvel::Error& readErr);
  // The failure of a stream that stopped before its answer was complete.
  static ::norvel::Error endedEarly();

 private:
  ::norvel::Error onLine(std::string_view line);

  sse::LineSplitter lines_;
  bool ended_ = false;
  ::norvel::Error failure_;
  ::norvel::Error lineErr_;
};

// The three media operations of a protocol.
struct MediaOps {
  Result<std::string> (*image)(const Client& c, const Context& ctx, std::string_view model,
                               std::string_view prompt, std::string_view size) = nullptr;
  Result<std::string> (*transcribe)(const Client& c, const Context& ctx, std::string_view model,
                                    std::string_view fileName, std::string_view audio) = nullptr;
  Result<SpeechAudio> (*speak)(const Client& c, const Context& ctx, std::string_view model,
                               std::string_view text, std::string_view voice) = nullptr;
};
extern const MediaOps kOpenAIMedia;
extern const MediaOps kGeminiMedia;

// DashScope's generation endpoint for a base URL: a compatible-mode or API
// path and any query or fragment dropped, then
// "/api/v1/services/aigc/multimodal-generation/generation".
std::string DashScopeGenerationURL(std::string_view baseURL);
// A size as DashScope writes it: trimmed, lower case, "x" as "*".
std::string DashScopeSize(std::string_view size);
// 16-bit mono PCM samples as a WAV file.
std::string WrapPCM16(std::string_view pcm, uint32_t rate);

struct Adapter {
  // Writes the request body; an error of its own is returned unchanged.
  ::norvel::Error (*encode)(const Client& c, const PreparedRequest& req, std::string* path,
                            json::Writer& body) = nullptr;
  // A consumer for one answer; onDelta may be empty.
  std::unique_ptr<StreamConsumer> (*decode)(const DeltaFunc& onDelta) = nullptr;
  // Adds the key's headers (none for an empty key).
  void (*authorise)(const std::string& key, http::Headers& headers) = nullptr;
  std::string_view catalogPath;
  Result<std::vector<std::string>> (*decodeCatalog)(std::string_view body) = nullptr;
  const MediaOps* media = nullptr;
};

// The adapter of a protocol (exact name), or null.
const Adapter* AdapterFor(std::string_view protocol);

// Authorisation members.
void bearer(const std::string& key, http::Headers& h);
void anthropicAuth(const std::string& key, http::Headers& h);
void geminiAuth(const std::string& key, http::Headers& h);

// The chat-completions members.
::norvel::Error encodeChatCompletions(const Client& c, const PreparedRequest& req,
                                      std::string* path, json::Writer& body);
std::unique_ptr<StreamConsumer> newChatCompletionsConsumer(const DeltaFunc& onDelta);

// The Responses members.
::norvel::Error encodeResponses(const Client& c, const PreparedRequest& req, std::string* path,
                                json::Writer& body);
std::unique_ptr<StreamConsumer> newResponsesConsumer(const DeltaFunc& onDelta);

// The Anthropic Messages members.
::norvel::Error encodeAnthropic(const Client& c, const PreparedRequest& req, std::string* path,
                                json::Writer& body);
std::unique_ptr<StreamConsumer> newAnthropicConsumer(const DeltaFunc& onDelta);

// The Gemini members.
::norvel::Error encodeGemini(const Client& c, const PreparedRequest& req, std::string* path,
                             json::Writer& body);
std::unique_ptr<StreamConsumer> newGeminiConsumer(const DeltaFunc& onDelta);
// The model name of a Gemini path: without a leading "models/"; false when
// the rest is empty or holds "/", "?" or "#".
bool geminiModelName(std::string_view model, std::string* name);
// A Gemini model name escaped as one path segment.
std::string geminiPathSegment(std::string_view name);

// A history the encoder cannot send: status 400, no code.
Error badRequest(std::string message);
// A tool's JSON Schema, or {"type":"object","properties":{}} when it has none.
void writeSchema(json::Writer& w, std::string_view parameters);
// The value of a request's tools member as encode writes it; the same tools
// in the same dialect are written from what encode wrote the first time.
void writeTools(json::Writer& w, std::string_view dialect, const std::vector<Tool>& tools,
                void (*encode)(json::Writer&, const std::vector<Tool>&));

// The media type of image bytes by their leading bytes (PNG, JPEG, GIF,
// WebP); "image/png" when unknown.
std::string_view imageMediaType(std::string_view bytes);
// "data:<media type>;base64,<bytes>".
std::string imageDataURL(std::string_view bytes);

// The event reader of the Anthropic and Gemini consumers: gathers "data:"
// lines into events and hands each event's trimmed data (except "[DONE]")
// to the handler, which sets *done when the answer is complete.
class EventStream {
 public:
  using Handler = std::function<::norvel::Error(std::string_view data, bool* done)>;
  explicit EventStream(Handler h);
  // As StreamConsumer::Feed.
  ::norvel::Error Feed(std::string_view chunk);
  // The result of reading: success once the handler reported done.
  ::norvel::Error Finish(const ::norvel::Error& readErr);

 private:
  ::norvel::Error onLine(std::string_view line);
  ::norvel::Error onData(std::string_view data);

  Handler handler_;
  sse::LineSplitter lines_;
  sse::EventReader events_;
  bool done_ = false;
  ::norvel::Error failure_;
};

// Base of the consumers that read whole events (Anthropic, Gemini): the
// handler fills resp_ and text_; the answer is finished as finishSample does.
class EventConsumer : public StreamConsumer {
 public:
  EventConsumer();
  ::norvel::Error Feed(std::string_view chunk) final;
  ::norvel::Error Finish(const ::norvel::Error& readErr, Response* out) final;

 protected:
  // One event's data; *done when the answer is complete.
  virtual ::norvel::Error onEvent(std::string_view data, bool* done) = 0;
  // The reasoning streamed, taken once the stream ended: reasoning_ unless
  // the consumer holds it elsewhere.
  virtual std::string takeReasoning() { return std::move(reasoning_); }

  Response resp_;
  std::string text_;
  std::string reasoning_;

 private:
  EventStream events_;
};

// finishSample: the answer text so far, and no tool calls or provider state
// when the consumer fails.
void finishSample(Response* out, std::string_view text, const ::norvel::Error& err);

// Whether the message at i of a prepared request has this role, told by
// its held form where it has one (which answers without reading it).
bool isSystemAt(const PreparedRequest& req, size_t i);
bool isToolAt(const PreparedRequest& req, size_t i);
// The system messages of a prepared request, in order.
std::vector<const Message*> systemMessages(const PreparedRequest& req);

// The history with assistant calls whose arguments are not valid JSON folded
// into their message's text together with their results.
void normaliseHistory(PreparedRequest& req);

}  // namespace norvel::llm

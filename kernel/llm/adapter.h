// The dialect adapters behind the client (package-internal).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/sse.h"
#include "llm/client.h"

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

struct MediaOps;  // image, transcription and speech operations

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

// finishSample: the answer text so far, and no tool calls or provider state
// when the consumer fails.
void finishSample(Response* out, std::string_view text, const ::norvel::Error& err);

// The history with assistant calls whose arguments are not valid JSON folded
// into their message's text together with their results.
void normaliseHistory(PreparedRequest& req);

}  // namespace norvel::llm

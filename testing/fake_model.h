// A loopback fake of a model service, for tests.
//
// The server listens on 127.0.0.1 at a free port, records every request it
// receives and answers each from a script: a queue of replies, taken in
// order (the default reply when the queue is empty). Requests whose body
// holds a given text can have a script of their own (EnqueueFor), so that
// several sessions talking to one server at once each get their answers. A reply is an HTTP
// status, headers and either a plain body or a list of raw body pieces that
// are written one by one; it can stall (before the head or after some pieces)
// until Release(), or cut the connection after some pieces.
//
// The builders below produce the streamed pieces of the four dialects
// (chat-completions, Responses, Anthropic Messages, Gemini) and the answers
// of the media endpoints, written from the services' public wire formats.
//
//   fake::ModelServer server;
//   server.Start();
//   server.Enqueue(fake::chat::Text({"Hel", "lo"}));
//   llm::ClientConfig cfg;
//   cfg.BaseURL = server.BaseURL();   // "http://127.0.0.1:<port>/v1"
//   cfg.APIKey = "k";
//   ... client.Stream(...) ...
//   auto reqs = server.Requests();    // method, path, headers, body
//   EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"

namespace norvel::fake {

struct Reply {
  int status = 200;
  http::Headers headers;  // Content-Type defaults to text/event-stream for pieces
  // A plain body (used when there are no pieces).
  std::string body;
  // Body pieces, written separately in order (chunked transfer).
  std::vector<std::string> pieces;
  // Wait for Release() before answering at all.
  bool stallBeforeHead = false;
  // After this many pieces, wait for Release() before writing the rest.
  std::optional<size_t> stallAfter;
  // After this many pieces, drop the connection without ending the body.
  std::optional<size_t> cutAfter;
  // Replace "@NOW@" in each piece by the steady clock in nanoseconds at the
  // moment the piece is written (for latency measurements).
  bool stampPieces = false;
  // Pause between pieces (a steady stream instead of one burst).
  Duration pieceInterval{0};
};

// One part of a multipart/form-data upload, as the server parsed it.
struct FormPart {
  std::string name;
  std::string fileName;
  std::string contentType;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query, as received
  http::Headers headers;
  std::string body;
  std::vector<FormPart> form;  // multipart uploads, parsed
  TimePoint at{};              // when it had been read
  int remotePort = 0;          // the client's port: one per connection
};

// Looks at a request before the script answers it: a reply to send instead
// (the scripted reply then stays queued), or none.
using RequestCheck = std::function<std::optional<Reply>(const RecordedRequest&)>;

class ModelServer {
 public:
  ModelServer();
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // Starts listening on 127.0.0.1; returns once connections are accepted.
  void Start();
  // Releases stalled replies, closes cached client connections and stops.
  void Stop();

  int Port() const;
  // "http://127.0.0.1:<port>" followed by the prefix (default "/v1").
  std::string BaseURL(std::string_view prefix = "/v1") const;

  // Adds a reply to the script.
  void Enqueue(Reply r);
  // Adds a reply to the script of the requests whose body contains text (as
  // sent, so JSON-escaped: plain ASCII markers are safest). Such scripts are
  // tried in the order their texts were first given; the first whose text
  // the body contains answers, with the default reply once it is empty.
  // Requests that match no text take the plain script.
  void EnqueueFor(std::string text, Reply r);
  // The reply used when the script is empty (initially an empty 200 answer
  // that ends with "[DONE]").
  void SetDefault(Reply r);
  // Ends every stall (current and future ones).
  void Release();
  // Checks every later request (none: every request is answered).
  void SetCheck(RequestCheck check);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // Drops the requests recorded so far: Requests and the waits count from
  // here (for runs of many thousand requests).
  void Forget();
  size_t RequestCount() const;
  // Waits until at least n requests arrived (false after `timeout`).
  bool WaitForRequests(size_t n, Duration timeout) const;
  // The requests so far whose body contains text.
  std::vector<RecordedRequest> RequestsWith(std::string_view text) const;
  // Waits until at least n of them arrived (false after `timeout`).
  bool WaitForRequestsWith(std::string_view text, size_t n, Duration timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The piece of one server-sent event: "data: <payload>\n\n".
std::string Event(std::string_view payload);

// Chat-completions stream pieces (each an Event).
namespace chat {

std::string TextChunk(std::string_view text);
std::string ReasoningChunk(std::string_view reasoning);
// A refusal piece: "content" null and the text in "refusal".
std::string RefusalChunk(std::string_view refusal);
// One tool-call piece; index < 0 leaves the index out, empty texts are left
// out of the piece.
std::string ToolCallChunk(int index, std::string_view id, std::string_view name,
                          std::string_view arguments);
std::string FinishChunk(std::string_view reason);
std::string UsageChunk(int64_t prompt, int64_t completion, int64_t total);
// {"error": {"message", "type", "code"}}; code is raw JSON (empty: left out).
std::string ErrorChunk(std::string_view message, std::string_view type, std::string_view rawCode);
std::string Done();  // "data: [DONE]\n\n"

// A whole answer: the text pieces, finish reason "stop", usage and [DONE].
Reply Text(const std::vector<std::string>& pieces);
// n distinct text pieces ("d0 ", "d1 ", …), for bursts whose order shows.
std::vector<std::string> NumberedPieces(int n);
// The pieces of one tool call whose arguments are split into `parts` pieces
// (the first piece carries id and name); index < 0 leaves the index out.
std::vector<std::string> ToolCallPieces(int index, std::string_view id, std::string_view name,
                                        std::string_view arguments, size_t parts);
// A stream of the given pieces followed by [DONE] (when done is set).
Reply Stream(std::vector<std::string> pieces, bool done = true);
// A whole answer of one tool call: the call in one piece, finish reason
// "tool_calls", then usage (20 in, 5 out) unless usage is false.
Reply ToolCall(std::string_view id, std::string_view name, std::string_view arguments,
               bool usage = true);

}  // namespace chat

// An error answer with a JSON body (and a Retry-After header when given).
Reply ErrorReply(int status, std::string body, std::string_view retryAfter = "");
// A 200 answer with this body and content type.
Reply Body(std::string body, std::string_view contentType = "application/json");

// Responses streams: "data:" lines of typed events (no "[DONE]"), each
// output item announced, streamed and finished, then "response.completed"
// with the whole response envelope.
namespace responses {

// One output item of an answer.
struct Item {
  enum Kind { Message, Reasoning, FunctionCall } kind = Message;
  std::vector<std::string> pieces;  // text, summary or argument pieces
  std::string id;                   // item id (made up when empty)
  std::string callID;               // function calls
  std::string name;                 // function calls
  std::string encrypted;            // reasoning: the encrypted content
  std::string status = "completed";  // in the finished item
};
Item MessageItem(std::vector<std::string> pieces);
Item ReasoningItem(std::vector<std::string> summary, std::string encrypted);
Item CallItem(std::string callID, std::string name, std::vector<std::string> argumentPieces);

struct Usage {
  int64_t input = 10, output = 5, total = 15;
};

// The finished item as it appears in the response's "output".
std::string ItemJSON(const Item& item, size_t index);
// The whole event stream of an answer. status is the completed response's
// "status"; streamDeltas false leaves the text deltas out (the text then
// comes only with the completed response).
std::vector<std::string> Events(const std::vector<Item>& items, Usage usage = {},
                                std::string_view status = "completed", bool streamDeltas = true);
// "data: {"type": type, <members>}\n\n"; members is the JSON text of further
// members without braces (may be empty).
std::string Event(std::string_view type, std::string_view members = "");
// A stream of these events (no "[DONE]").
Reply Stream(std::vector<std::string> events);
// A whole answer of these items.
Reply Answer(const std::vector<Item>& items, Usage usage = {});

}  // namespace responses

// Anthropic Messages streams: "event:" and "data:" line pairs, with a ping
// after the message start.
namespace anthropic {

struct Block {
  enum Kind { Text, Thinking, RedactedThinking, ToolUse } kind = Text;
  std::vector<std::string> pieces;  // text, thinking or input JSON pieces
  std::string signature;            // thinking
  std::string id, name;             // tool use
  std::string data;                 // redacted thinking
  std::string startInput = "{}";    // tool use: the input of the start event
};
Block TextBlock(std::vector<std::string> pieces);
Block ThinkingBlock(std::vector<std::string> pieces, std::string signature);
Block ToolUseBlock(std::string id, std::string name, std::vector<std::string> inputPieces);

struct Usage {
  int64_t input = 20, output = 7, cacheRead = 0, cacheCreation = 0;
};

// "event: <type>\ndata: <payload>\n\n".
std::string Event(std::string_view type, std::string_view payload);
std::string Ping();
// The events of one answer, from "message_start" to "message_stop".
std::vector<std::string> Events(const std::vector<Block>& blocks,
                                std::string_view stopReason = "end_turn", Usage usage = {});
// An "error" event.
std::string ErrorEvent(std::string_view type, std::string_view message);
Reply Stream(std::vector<std::string> events);
Reply Answer(const std::vector<Block>& blocks, std::string_view stopReason = "end_turn",
             Usage usage = {});
// Refuses, as the service does, a request whose image blocks declare a media
// type that their bytes contradict (400 invalid_request_error).
RequestCheck ImageTypeCheck();

}  // namespace anthropic

// Gemini streams (alt=sse): each chunk a "data:" line of a
// GenerateContentResponse; generateContent answers of the media calls.
namespace gemini {

// Parts as JSON texts.
std::string TextPart(std::string_view text);
std::string ThoughtPart(std::string_view text);
// args is raw JSON (empty: left out); id empty: left out.
std::string CallPart(std::string_view name, std::string_view args, std::string_view id = "");
std::string InlinePart(std::string_view mimeType, std::string_view data);

struct Usage {
  int64_t prompt = 0, candidates = 0, thoughts = 0, total = 0;
};
// One chunk of candidate 0 (finishReason empty: left out; usage left out
// when its total is 0).
std::string Chunk(const std::vector<std::string>& parts, std::string_view finishReason = "",
                  Usage usage = {}, int index = 0);
Reply Stream(std::vector<std::string> chunks);
// A whole answer: one chunk per part, the last with "STOP" and usage.
Reply Answer(const std::vector<std::string>& parts, Usage usage = {8, 4, 0, 12});
// The body of a generateContent answer with these parts.
std::string MediaBody(const std::vector<std::string>& parts, std::string_view finishReason = "STOP");

}  // namespace gemini

}  // namespace norvel::fake

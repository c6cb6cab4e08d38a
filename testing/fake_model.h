// A loopback fake of a model service, for tests.
//
// The server listens on 127.0.0.1 at a free port, records every request it
// receives and answers each from a script: a queue of replies, taken in
// order (the default reply when the queue is empty). A reply is an HTTP
// status, headers and either a plain body or a list of raw body pieces that
// are written one by one; it can stall (before the head or after some pieces)
// until Release(), or cut the connection after some pieces.
//
// The chat-completions builders below produce the streamed pieces of that
// dialect; other dialects add their own builders and reuse the same server.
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

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query, as received
  http::Headers headers;
  std::string body;
  TimePoint at{};  // when it had been read
};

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
  // The reply used when the script is empty (initially an empty 200 answer
  // that ends with "[DONE]").
  void SetDefault(Reply r);
  // Ends every stall (current and future ones).
  void Release();

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests arrived (false after `timeout`).
  bool WaitForRequests(size_t n, Duration timeout) const;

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
// The pieces of one tool call whose arguments are split into `parts` pieces
// (the first piece carries id and name); index < 0 leaves the index out.
std::vector<std::string> ToolCallPieces(int index, std::string_view id, std::string_view name,
                                        std::string_view arguments, size_t parts);
// A stream of the given pieces followed by [DONE] (when done is set).
Reply Stream(std::vector<std::string> pieces, bool done = true);

}  // namespace chat

// An error answer with a JSON body (and a Retry-After header when given).
Reply ErrorReply(int status, std::string body, std::string_view retryAfter = "");

}  // namespace norvel::fake

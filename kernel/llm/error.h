// Classified failures of model calls.
//
// Every failure that reaches a model service, or that the client finds in the
// service's answer, is an llm::Error record carried as the detail of a kernel
// error (ToError). Callers find it with AsError(err) and decide by its
// classification whether to retry, compact the history or point the user to
// the provider's limits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace norvel::llm {

// Codes the client sets itself.
inline constexpr std::string_view kCodeResponseIncomplete = "response_incomplete";
inline constexpr std::string_view kCodeUnsupportedAudio = "unsupported_audio";
inline constexpr std::string_view kCodeInvalidAudio = "invalid_audio";
inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";

struct Error : ErrorDetail {
  // HTTP status of the service's answer; 0 without an error status
  // (transport failures, failures inside a stream).
  int Status = 0;
  // The message for the user, as the service or the client wrote it.
  std::string Message;
  // The underlying cause (transport or read failure, the caller's context).
  ::norvel::Error Err;
  // The service's code and type, or the client's own code; words separated
  // by white space.
  std::string Code;
  // The delay the service asked for; zero when none.
  Duration RetryAfter{0};

  // The text shown to the user (never the code or the cause).
  std::string Text() const;
  const ::norvel::Error& Unwrap() const { return Err; }
  // "api_key_spend_limit_exceeded", "project_spend_limit_exceeded",
  // "organization_spend_limit_exceeded" or empty.
  std::string SpendLimitCode() const;
  // Repeating the same call may succeed.
  bool Retryable() const;
  // The provider reports exhausted credit, quota, balance or a spend limit.
  bool QuotaExhausted() const;
  // The service refused the prompt as too long for the model.
  bool ContextWindowExceeded() const;

  // A kernel error whose message is Text(), whose cause is Err and whose
  // detail is this record.
  ::norvel::Error ToError() const;
};

// The model-call record in err's chain, or null.
const Error* AsError(const ::norvel::Error& err);

// The incomplete-response error: status 0, code "response_incomplete",
// message "Model response incomplete (<reason>); no tool calls were executed".
Error Incomplete(std::string_view reason);

// An answer past kMaxAnswerBytes: "response_incomplete", so it is not
// asked for again.
Error AnswerTooLarge();

// The Code of a service error from the raw JSON of its code value (a text unchanged, a number in
// its shortest decimal form; absent or null: nothing), a space and the type,
// trimmed.
std::string ServiceCode(std::string_view rawCode, std::string_view type);

// An HTTP answer other than 200 as a record; `body` holds at most the first
// MiB of the answer.
Error ReadErrorBody(int status, const http::Headers& headers, std::string_view body,
                    std::chrono::system_clock::time_point now);

// The delay of a "Retry-After" value: seconds (fractions allowed) or an HTTP
// date in the IMF-fixdate, RFC 850 or asctime form; 0 when absent, past or
// unreadable.
Duration ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

// Error bodies are read up to this size.
inline constexpr size_t kMaxErrorBody = 1 << 20;

}  // namespace norvel::llm

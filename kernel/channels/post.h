// JSON over HTTP POST to a messaging service: fixed error texts, a limit on
// the answer, and a client that never follows redirects.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json_record.h"

namespace norvel::channels {

// The most of an answer that is read.
inline constexpr size_t kAnswerLimit = 2 * 1024 * 1024;

// The service answered that the request cannot succeed as it is (a 4xx
// answer other than 408 and 429; a conversation or reply address that is
// gone): sending it again changes nothing.
struct Refused : ErrorDetail {};
Error RefusedError(std::string message);
bool IsRefused(const Error& e);
// The answer ran past kAnswerLimit: a smaller one may be asked for.
bool IsTooLarge(const Error& e);
// The service did not answer as it should (unreachable, or a status other
// than 200 that is no refusal): what it said tells more than the request.
bool IsUnavailable(const Error& e);

// A client with this overall time limit per request that hands redirects
// back as answers.
http::Client ChannelHTTPClient(Duration timeout);

// Posts body (JSON) to url and, on a 200 answer, parses the first JSON value
// of at most kAnswerLimit bytes and hands it to decode.
Error PostJSONText(const Context& ctx, const http::Client& client, const std::string& url,
                   const std::string& body, const std::function<Error(json::ValueRef)>& decode);

// Sends req (any method, its own headers) the way PostJSONText posts: no
// redirects, the answer limited, the same error texts.
Error SendForJSON(const Context& ctx, const http::Client& client, http::Request req,
                  const std::function<Error(json::ValueRef)>& decode);

// Posts request as JSON and decodes the answer into *answer (unknown members
// ignored).
template <class Req, class Ans>
Error PostJSON(const Context& ctx, const http::Client& client, const std::string& url, const Req& request,
               Ans* answer) {
  auto body = json::Marshal(request);
  if (!body.ok()) return Error::New("could not encode request");
  return PostJSONText(ctx, client, url, *body,
                      [answer](json::ValueRef v) { return json::Decode(v, *answer); });
}

}  // namespace norvel::channels

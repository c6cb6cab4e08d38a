/*
 * Sends one HTTP request to a messaging service and turns the outcome into either a decoded JSON
 * value or an error with a fixed text. PostJSONText builds the request and SendForJSON does the
 * rest. Callers tell failures apart by the detail type attached to the error, not by its message.
 */
#include "channels/post.h"

#include "base/json_scan.h"
#include "base/url.h"

namespace norvel::channels {

Error RefusedError(std::string message) {
  return Error::WithDetail(std::move(message), std::make_shared<Refused>());
}

bool IsRefused(const Error& e) { return e && e.As<Refused>() != nullptr; }

namespace {
// Empty tags, private to this file: other code tests for them through IsTooLarge and
// IsUnavailable.
struct TooLarge : ErrorDetail {};
struct Unavailable : ErrorDetail {};
Error withDetail(std::string message, std::shared_ptr<const ErrorDetail> d) {
  return Error::WithDetail(std::move(message), std::move(d));
}
}  // namespace

bool IsTooLarge(const Error& e) { return e && e.As<TooLarge>() != nullptr; }
bool IsUnavailable(const Error& e) { return e && e.As<Unavailable>() != nullptr; }

http::Client ChannelHTTPClient(Duration timeout) {
  http::ClientOptions opts;
  opts.timeout = timeout;
  opts.followRedirects = false;
  return http::Client(opts);
}

Error PostJSONText(const Context& ctx, const http::Client& client, const std::string& url,
                   const std::string& body, const std::function<Error(json::ValueRef)>& decode) {
  http::Request req = http::NewRequest("POST", url, body);
  req.headers.Set("Content-Type", "application/json");
  return SendForJSON(ctx, client, std::move(req), decode);
}

Error SendForJSON(const Context& ctx, const http::Client& client, http::Request req,
                  const std::function<Error(json::ValueRef)>& decode) {
  auto parsed = url::Parse(req.url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return Error::New("invalid request endpoint");
  }
  // Set here too, because the client passed in need not come from ChannelHTTPClient.
  req.followRedirects = false;
  req.maxBodyBytes = kAnswerLimit;
  auto resp = client.Do(ctx, req);
  if (!resp.ok()) {
    // Checked first, so a cancelled call is not reported as an unavailable service.
    if (ctx.Done()) return ctx.Err();
    return withDetail("could not reach messaging service", std::make_shared<Unavailable>());
  }
  if (resp->status != 200) {
    std::string text = "messaging service returned HTTP " + std::to_string(resp->status);
    // A request the service turned down as it is; a busy or failing
    // service may take it later.
    bool refused =
        resp->status >= 400 && resp->status < 500 && resp->status != 408 && resp->status != 429;
    // So 404 is refused, while 429, 500 and an unfollowed 302 count as unavailable.
    return refused ? RefusedError(std::move(text))
                   : withDetail(std::move(text), std::make_shared<Unavailable>());
  }
  std::string_view text = resp->body;
  size_t end = json::FirstValueEnd(text);
  // A value that runs up to the cut may itself be cut.
  if (resp->truncated && (end == std::string_view::npos || end >= text.size())) {
    return withDetail("messaging service returned invalid JSON", std::make_shared<TooLarge>());
  }
  if (end == std::string_view::npos) return Error::New("messaging service returned invalid JSON");
  auto doc = json::Document::ParseView(text.substr(0, end));
  // Only the first value is parsed, so trailing bytes do no harm. A decode error gets the same
  // text as a syntax error.
  if (!doc.ok() || decode(doc->Root())) return Error::New("messaging service returned invalid JSON");
  return Error();
}

}  // namespace norvel::channels

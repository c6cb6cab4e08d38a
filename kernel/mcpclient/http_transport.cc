// The streamable HTTP transport: one POST per message, answers as JSON or as
// an event stream, an optional GET stream of server notifications, the
// server's session id and a bearer token from the token function.
#include <atomic>

#include "base/http.h"
#include "base/sse.h"
#include "base/strings.h"
#include "base/task.h"
#include "i18n/i18n.h"
#include "mcpclient/transport.h"

namespace norvel::mcpclient {

namespace {

// Carries JSON-RPC messages over HTTP. Call draws an id and goes through exchange, which repeats a
// request in a new session when the server lost the old one; post sends a single message and reads
// its answer, with doAuthenticated adding the token around each attempt. Calls, the notification
// stream, cancellation notices and queued replies share one State, whose changing parts are
// atomics or have a mutex. startHTTP only builds that State, so the handshake has to be the first
// Call: its answer brings the session id. Close cancels the context that background work runs
// under.
constexpr size_t kMaxJSONAnswer = 32 << 20;
// Reading of an error body stops here, so a long error page can't fill the message and the
// diagnostics.
constexpr size_t kMaxDetail = 2048;
// Without a limit, a server that never responds to the POST could hold the reply queue's task
// until Close.
const Duration kAnswerLimit = Seconds(10);

// The detail is kept twice: in the text for the user, and in an HTTPStatus that code can get back
// from the error. exchange depends on the latter to recognise a lost session.
Error statusError(int code, std::string detail) {
  auto d = std::make_shared<HTTPStatus>();
  d->code = code;
  d->detail = detail;
  return Error::WithDetail(
      i18n::D("MCP server 返回 HTTP {status}：{detail}", {"status", code, "detail", detail}), d);
}

bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace

// --- event streams ------------------------------------------------------------------

struct sseResponse::Lines {
  sse::LineSplitter split{kFirstLineBuffer, kMaxLine};
};

sseResponse::sseResponse(int64_t awaited, ChangeFunc change, std::function<void(std::string)> answer)
    : awaited_(awaited), change_(std::move(change)), answer_(std::move(answer)), lines_(std::make_unique<Lines>()) {}

// Defined here because Lines is complete only in this file, and the unique_ptr needs the complete
// type to delete it.
sseResponse::~sseResponse() = default;

// Handles one finished event, at its blank line or at the end of the stream. A tool list change
// and a request from the server are dealt with and reading goes on; the awaited answer is stored
// and Stop ends the reading, as the server may keep the stream open after it.
Error sseResponse::event() {
  std::string data(str::TrimSpace(data_));
  // Cleared before any of the returns, so that the next event starts empty.
  data_.clear();
  if (data.empty()) return Error();
  if (toolsChanged(data, change_)) return Error();
  if (auto a = answerServerRequest(data)) {
    if (answer_) answer_(std::move(*a));
    return Error();
  }
  rpcResponse r;
  // What is not a response, or answers another id, is passed over without an error, since one
  // stream may carry other messages too.
  if (json::Unmarshal(data, r) || !r.ID || *r.ID != awaited_) return Error();
  found = std::move(r);
  return http::Stop();
}

// Chunks may break a line anywhere; the splitter keeps the unfinished rest for the next call. Once
// the answer is found, further chunks are refused and can't replace it.
Error sseResponse::Feed(std::string_view chunk) {
  if (found) return http::Stop();
  Error e = lines_->split.Feed(chunk, [&](std::string_view line) -> Error {
    if (line.empty()) return event();
    if (line[0] == ':') return Error();
    return addData(line);
  });
  return e;
}

// Many data lines without the blank line that ends their event would
// otherwise be gathered without bound.
Error sseResponse::addData(std::string_view line) {
  // Other fields, such as event, id and retry, play no part here.
  if (!str::HasPrefix(line, "data:")) return Error();
  std::string_view v = line.substr(5);
  // Only one space belongs to the field syntax; a second one is data.
  if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
  if (data_.size() + v.size() > kMaxLine) {
    data_.clear();
    return sse::ErrEventTooLarge();
  }
  // Lines are joined with nothing between them, so a JSON text may be cut even inside a string.
  data_.append(v);
  return Error();
}

// Treats the end of the stream as the missing line end and blank line, so an answer sent without
// them still counts. It moves the answer out, so it may be called only once.
Result<rpcResponse> sseResponse::Finish() {
  if (!found) {
    Error e = lines_->split.Finish([&](std::string_view line) -> Error { return addData(line); });
    if (e) return Error::Wrap(i18n::D("读取 MCP 事件流失败："), e);
    (void)event();
  }
  if (found) return std::move(*found);
  return i18n::E("MCP 事件流结束但没有收到对应的响应");
}

// --- the transport --------------------------------------------------------------------

struct HTTPTransport::State {
  ChangeFunc onToolsChanged;
  TokenFunc accessToken;
  std::string url;
  std::map<std::string, std::string> headers;
  http::Client client;
  // Shared by calls and session renewals; ids start at 1, so the notification stream can use -1
  // for no answer awaited.
  std::atomic<int64_t> nextID{0};
  // Held only to copy or set the id. renew takes it while holding renewMu, so renewMu must never
  // be taken under it.
  Mutex sessionMu;
  std::string sessionID GUARDED_BY(sessionMu);
  std::atomic<bool> closed{false};
  Mutex statusMu;
  std::string lastStatus GUARDED_BY(statusMu);
  Mutex watchMu;
  // Also tells that the notification stream was started: startNotifications does nothing when it
  // is set.
  CancelFunc watchCancel GUARDED_BY(watchMu);
  // Ends with Close. Work that has no caller waiting for it, or whose caller has given up, runs
  // under this context.
  Context life;
  CancelFunc endLife;
  TaskGroup tasks;
  // The handshake's params, repeated when the server lost the session.
  Mutex renewMu;
  std::string initParams GUARDED_BY(renewMu);
  // True after a request that got no response though its caller was still waiting, or after a
  // failed renewal; the next successful exchange clears it. An HTTP error status alone doesn't set
  // it.
  std::atomic<bool> failed{false};
  // Declared last: its task posts through everything above.
  std::unique_ptr<ReplyQueue> replies;

  void setStatus(std::string s) {
    MutexLock g(statusMu);
    lastStatus = std::move(s);
  }

  std::string session() {
    MutexLock g(sessionMu);
    return sessionID;
  }

  // Runs after post has set its own headers, so configured ones replace those, while the session
  // id is set last and wins over a configured one.
  void addHeaders(http::Request& req, bool withSession = true) {
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    std::string sid = withSession ? session() : "";
    if (!sid.empty()) req.headers.Set("Mcp-Session-Id", sid);
  }

  // One exchange of an answer read by the given handler, with the bearer
  // token; a 401 is tried once more with a fresh token when retry allows.
  using Attempt = std::function<Result<http::Response>(const http::Request&, bool stopOn401)>;
  // *noToken is set when the token function failed (nothing was sent then).
  Result<http::Response> doAuthenticated(const Context& ctx, http::Request req, bool retry,
                                         const Attempt& attempt, bool* noToken) {
    // With no token function a configured Authorization header stays in place, and a 401 is
    // reported like any other status.
    if (!accessToken) return attempt(req, false);
    auto token = accessToken(ctx, "");
    if (!token.ok()) {
      *noToken = true;
      return token.error();
    }
    req.headers.Set("Authorization", "Bearer " + *token);
    // When a retry is allowed, the attempt stops at the head of a 401 and leaves its body unread.
    // The second attempt is not allowed to stop there, so another 401 is read and reported with
    // its detail.
    NORVEL_ASSIGN_OR_RETURN(http::Response first, attempt(req, retry));
    if (!retry || first.status != 401) return first;
    // Passing the refused token lets the source tell that it must not hand out the same one again.
    auto again = accessToken(ctx, *token);
    if (!again.ok()) {
      *noToken = true;
      return again.error();
    }
    req.headers.Set("Authorization", "Bearer " + *again);
    return attempt(req, false);
  }

  // One message (body); id is the answer awaited, none for notifications
  // and answers. A handshake goes without the session id.
  Result<rpcResponse> post(const Context& ctx, std::optional<int64_t> id, std::string_view method,
                           std::string message, bool* sent) {
    http::Request req = http::NewRequest("POST", url, std::move(message));
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    req.headers.Set("MCP-Protocol-Version", std::string(kProtocolVersion));
    addHeaders(req, method != "initialize");
    // Lets Call decide whether the server can have the request and needs to be told of a
    // cancellation.
    req.fullySent = sent;
    bool retry = id && (method == "initialize" || method == "tools/list");

    enum class Mode { None, Detail, SSE, JSON };
    Mode mode = Mode::None;
    std::string body;
    std::unique_ptr<sseResponse> events;
    bool headSeen = false;
    // May run twice for one message, so it first drops whatever the earlier run gathered.
    auto attempt = [&](const http::Request& r, bool stopOn401) -> Result<http::Response> {
      mode = Mode::None;
      body.clear();
      events.reset();
      headSeen = false;
      http::StreamHandler h;
      h.onHead = [&](const http::Response& head) -> Error {
        headSeen = true;
        // Stop ends the reading without turning the exchange into an error; doAuthenticated still
        // gets the response and sees its status.
        if (stopOn401 && head.status == 401) return http::Stop();
        if (!success(head.status)) {
          mode = Mode::Detail;
        } else if (!id) {
          // A notification has no answer, so a success status is enough and the body is not read.
          return http::Stop();
        } else if (str::Contains(head.headers.Get("Content-Type"), "text/event-stream")) {
          mode = Mode::SSE;
          events = std::make_unique<sseResponse>(*id, onToolsChanged, answerer());
        } else {
          // Any other content type is read as JSON; a wrong one shows up when parsing fails.
          mode = Mode::JSON;
        }
        return Error();
      };
      h.onBody = [&](std::string_view chunk) -> Error {
        size_t limit = mode == Mode::Detail ? kMaxDetail : kMaxJSONAnswer;
        if (mode == Mode::SSE) return events->Feed(chunk);
        // The body never grows past the limit: with 2000 bytes of detail held and 100 more
        // arriving, 48 are kept and reading stops. A JSON answer cut this way no longer parses and
        // ends as an error below.
        if (body.size() + chunk.size() >= limit) {
          body.append(chunk.substr(0, limit - body.size()));
          return http::Stop();
        }
        body.append(chunk);
        return Error();
      };
      return client.Stream(ctx, r, h);
    };
    bool noToken = false;
    auto resp = doAuthenticated(ctx, req, retry, attempt, &noToken);
    // Only when no head arrived is this a failure to connect. If the head came and the body broke
    // off, the branches below report it according to the kind of answer.
    if (!resp.ok() && (noToken || !headSeen)) {
      // A missing token or a caller that gave up says nothing about the server, so neither marks
      // the connection as broken.
      if (!noToken && !ctx.Done()) failed = true;
      setStatus(i18n::D("请求失败：{err}", {"err", resp.error()}));
      return Error::Wrap(i18n::D("连接 MCP server 失败："), resp.error());
    }
    if (resp.ok()) {
      // Any response may bring a new session id, not only the handshake's; one without the header
      // leaves the stored id alone.
      std::string_view sid = resp->headers.Get("Mcp-Session-Id");
      if (!sid.empty()) {
        MutexLock g(sessionMu);
        sessionID = std::string(sid);
      }
    }
    if (mode == Mode::Detail) {
      int status = resp.ok() ? resp->status : 0;
      std::string detail(str::TrimSpace(body));
      setStatus(str::Sprintf("HTTP %d %s", status, detail.c_str()));
      return statusError(status, std::move(detail));
    }
    if (!id) {
      if (!resp.ok()) return resp.error();
      return rpcResponse{};
    }
    if (mode == Mode::SSE) {
      if (!resp.ok()) return Error::Wrap(i18n::D("读取 MCP 事件流失败："), resp.error());
      return events->Finish();
    }
    if (!resp.ok()) return Error::Wrap(i18n::D("读取 MCP server 响应失败："), resp.error());
    rpcResponse one;
    Error first = json::Unmarshal(body, one);
    // A single object is taken whatever its id, since the POST carried just one request. Only an
    // array is searched for the id.
    if (!first) return one;
    std::vector<rpcResponse> many;
    if (!json::Unmarshal(body, many)) {
      for (auto& r : many) {
        if (r.ID && *r.ID == *id) return std::move(r);
      }
    }
    // Reports the error of reading one object, also when the body was an array without the awaited
    // id.
    return Error::Wrap(i18n::D("MCP server 响应不是合法 JSON-RPC："), first);
  }

  // One GET per round until the context ends or the server shows that it has no such stream. Every
  // other outcome, a normal end included, leads to another try after the delay.
  void watch(const Context& ctx) {
    while (!ctx.Done()) {
      http::Request req = http::NewRequest("GET", url);
      req.headers.Set("Accept", "text/event-stream");
      req.headers.Set("MCP-Protocol-Version", std::string(kProtocolVersion));
      addHeaders(req);
      bool gone = false;
      bool lost = false;
      std::string sid = session();
      auto attempt = [&](const http::Request& r, bool stopOn401) -> Result<http::Response> {
        std::unique_ptr<sseResponse> events;
        http::StreamHandler h;
        h.onHead = [&](const http::Response& head) -> Error {
          if (stopOn401 && head.status == 401) return http::Stop();
          // With a session id, 404 or 400 is taken to mean that the session is gone, and the loop
          // waits for a new one. Without an id, 404 means that there is no stream here, and
          // watching ends for good.
          if (!sid.empty() && (head.status == 404 || head.status == 400)) {
            lost = true;
            return http::Stop();
          }
          if (head.status == 404 || head.status == 405) {
            gone = true;
            return http::Stop();
          }
          if (head.status != 200 ||
              !str::Contains(head.headers.Get("Content-Type"), "text/event-stream")) {
            return http::Stop();
          }
          // No response has the id -1, so this reader is never finished by an answer and serves
          // only notifications and server requests.
          events = std::make_unique<sseResponse>(-1, onToolsChanged, answerer());
          return Error();
        };
        h.onBody = [&](std::string_view chunk) -> Error {
          if (!events) return http::Stop();
          return events->Feed(chunk);
        };
        return client.Stream(ctx, r, h);
      };
      bool noToken = false;
      (void)doAuthenticated(ctx, req, true, attempt, &noToken);
      if (gone) return;
      // Waiting after a normal end too keeps a server that closes each stream at once from being
      // asked in a tight loop.
      if (!Sleep(ctx, reopen)) return;
      // The stream resumes once a call has renewed the session.
      while (lost && session() == sid) {
        if (!Sleep(ctx, reopen)) return;
      }
    }
  }

  Duration reopen = Seconds(5);

  std::function<void(std::string)> answerer() {
    // The plain pointer is enough: the queue belongs to this State, and the function is used only
    // by readers running inside its methods.
    ReplyQueue* q = replies.get();
    return [q](std::string a) { q->Push(std::move(a)); };
  }

  // Answers to the server's requests go back as messages of their own.
  void sendAnswer(const std::string& answer) {
    if (closed.load()) return;
    auto [ctx, cancel] = WithTimeout(life, kAnswerLimit);
    (void)post(ctx, std::nullopt, "", answer, nullptr);
    cancel();
  }

  // A server that no longer knows the session id (it restarted, or ended
  // the session) answers 404; servers modelled on the SDK's examples
  // answer 400 and say so.
  static bool sessionLost(int status, std::string_view detail) {
    // A 404 is enough by itself, but a 400 may also mean a bad request: "Invalid Session ID"
    // counts as lost, "missing field" does not.
    return status == 404 || (status == 400 && str::Contains(str::ToLowerASCII(detail), "session"));
  }

  // A new session after the server lost stale: the handshake again, once
  // for every caller that saw the same session fail. Requests sent
  // meanwhile still carry the stale id, fail the same way and wait here.
  Error renew(const Context& ctx, const std::string& stale) {
    // Held through the whole handshake on purpose. If eight calls fail with session A, the first
    // one obtains B while the others wait; each of them then finds that the session is no longer
    // A, returns at once and repeats its request in B.
    MutexLock g(renewMu);
    if (session() != stale) return Error();
    if (initParams.empty()) return Error::New("MCP session lost before its handshake");
    int64_t id = ++nextID;
    // Goes to post directly: exchange would take renewMu for an initialize, and this thread
    // already holds it.
    auto init = post(ctx, id, "initialize", encodeRequest(id, "initialize", initParams), nullptr);
    // A handshake can also fail inside a good HTTP answer; answerOf turns a JSON-RPC error into an
    // Error, so both kinds end in the branch below.
    Result<std::string> answer = init.ok() ? answerOf(std::move(init).value()) : Result<std::string>(init.error());
    if (!answer.ok()) {
      if (!ctx.Done()) failed = true;
      return answer.error();
    }
    {
      // A server that gave no id this time keeps no session.
      MutexLock s(sessionMu);
      if (sessionID == stale) sessionID.clear();
    }
    (void)post(life, std::nullopt, "notifications/initialized",
               encodeRequest(std::nullopt, "notifications/initialized", ""), nullptr);
    // The new session's tools may differ from the old one's.
    if (onToolsChanged) onToolsChanged();
    return Error();
  }

  // One request with its answer; a request of a session the server lost is
  // sent once more in a new session.
  Result<rpcResponse> exchange(const Context& ctx, int64_t id, std::string_view method, std::string_view params,
                               bool* sent) {
    if (method == "initialize") {
      // Stored before sending, so that renew can repeat the handshake with the same params.
      MutexLock g(renewMu);
      initParams = std::string(params);
    }
    // Read before sending. If another caller renews the session meanwhile, renew sees that this id
    // is out of date and lets the request be repeated without a second handshake.
    std::string sid = session();
    auto resp = post(ctx, id, method, encodeRequest(id, method, params), sent);
    if (resp.ok()) {
      failed = false;
      return resp;
    }
    const HTTPStatus* st = resp.error().As<HTTPStatus>();
    if (sid.empty() || method == "initialize" || st == nullptr || !sessionLost(st->code, st->detail)) return resp;
    NORVEL_RETURN_IF_ERROR(renew(ctx, sid));
    // Keeps the id, so a cancellation sent by Call still names the right request.
    resp = post(ctx, id, method, encodeRequest(id, method, params), sent);
    if (resp.ok()) failed = false;
    return resp;
  }
};

Result<std::unique_ptr<HTTPTransport>> startHTTP(ChangeFunc change, TokenFunc token,
                                                 std::string_view rawURL,
                                                 const std::map<std::string, std::string>& headers) {
  std::string u(str::TrimSpace(rawURL));
  if (u.empty()) return i18n::E("MCP server 地址为空");
  if (!str::HasPrefix(u, "http://") && !str::HasPrefix(u, "https://")) {
    return i18n::E("MCP server 地址必须是 http(s)：{url}", {"url", u});
  }
  std::unique_ptr<HTTPTransport> t(new HTTPTransport());
  t->st_ = std::make_shared<HTTPTransport::State>();
  HTTPTransport::State& st = *t->st_;
  st.onToolsChanged = std::move(change);
  st.accessToken = std::move(token);
  st.url = std::move(u);
  st.headers = headers;
  auto [life, end] = WithCancel(Context::Background());
  st.life = life;
  st.endLife = end;
  HTTPTransport::State* raw = t->st_.get();
  // Captures a plain pointer because the State owns the queue; a shared_ptr here would form a
  // cycle and keep both alive forever.
  st.replies = std::make_unique<ReplyQueue>([raw](const std::string& a) { raw->sendAnswer(a); });
  return t;
}

HTTPTransport::~HTTPTransport() {
  if (!st_) return;
  // Close must come before the wait: the notification stream runs until its context is cancelled.
  Close();
  st_->tasks.Wait();
}

Result<std::string> HTTPTransport::Call(const Context& ctx, std::string_view method,
                                        std::string_view params) {
  if (Error e = ctx.Err()) return e;
  if (st_->closed.load()) return i18n::E("MCP server 已关闭");
  int64_t id = ++st_->nextID;
  bool sent = false;
  auto resp = st_->exchange(ctx, id, method, params, &sent);
  if (!resp.ok()) {
    // Only a request that went out whole and was then abandoned is announced. The caller's context
    // is already over, so a separate task sends the notice under life, and the caller doesn't wait
    // for it.
    if (ctx.Done() && sent && method != "initialize") {
      // The task has its own share of the State, so that stays alive until the notice is done.
      std::shared_ptr<State> st = st_;
      st->tasks.Spawn("mcp-cancel", [st, id] {
        if (st->closed.load()) return;
        auto [c, cancel] = WithTimeout(st->life, Seconds(2));
        (void)st->post(c, std::nullopt, "notifications/cancelled",
                       encodeRequest(std::nullopt, "notifications/cancelled",
                                     "{\"requestId\":" + std::to_string(id) + ",\"reason\":\"client cancelled\"}"),
                       nullptr);
        cancel();
      });
    }
    return resp.error();
  }
  return answerOf(std::move(resp).value());
}

// Blocks until the server responds or Close ends life. A failure is not returned; it shows only in
// Failed and Diagnostics.
void HTTPTransport::Notify(std::string_view method, std::string_view params) {
  if (st_->closed.load()) return;
  (void)st_->post(st_->life, std::nullopt, method, encodeRequest(std::nullopt, method, params), nullptr);
}

void HTTPTransport::startNotifications() {
  MutexLock g(st_->watchMu);
  // Checked under watchMu. Close sets closed before it takes the same mutex, so either the flag is
  // seen here or Close finds watchCancel and calls it; no stream can start unnoticed in between.
  if (st_->closed.load() || st_->watchCancel) return;
  auto [ctx, cancel] = WithCancel(st_->life);
  st_->watchCancel = cancel;
  // Written before the task starts, which lets watch read it without a lock.
  st_->reopen = reopenDelay;
  std::shared_ptr<State> st = st_;
  st->tasks.Spawn("mcp-watch", [st, ctx = ctx] { st->watch(ctx); });
}

void HTTPTransport::Close() {
  // The first caller does the work; a repeated Close, such as the destructor's, returns at once.
  if (st_->closed.exchange(true)) return;
  {
    MutexLock g(st_->watchMu);
    if (st_->watchCancel) st_->watchCancel();
  }
  // Comes before the queue is closed, so a reply being sent is cut short and not waited out. Calls
  // in progress run under their callers' contexts and are not ended by this.
  st_->endLife();
  st_->replies->Close();
}

bool HTTPTransport::Failed() { return st_->failed.load(); }

std::string HTTPTransport::Diagnostics() {
  MutexLock g(st_->statusMu);
  // The leading line break lets the text be appended to an error message as it is.
  if (st_->lastStatus.empty()) return "";
  return "\n" + st_->lastStatus;
}

}  // namespace norvel::mcpclient

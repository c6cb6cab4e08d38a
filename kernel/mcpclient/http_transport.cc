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

constexpr size_t kMaxJSONAnswer = 32 << 20;
constexpr size_t kMaxDetail = 2048;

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

sseResponse::sseResponse(int64_t awaited, ChangeFunc change)
    : awaited_(awaited), change_(std::move(change)), lines_(std::make_unique<Lines>()) {}

sseResponse::~sseResponse() = default;

Error sseResponse::event() {
  std::string data(str::TrimSpace(data_));
  data_.clear();
  if (data.empty()) return Error();
  if (toolsChanged(data, change_)) return Error();
  rpcResponse r;
  if (json::Unmarshal(data, r) || !r.ID || *r.ID != awaited_) return Error();
  found = std::move(r);
  return http::Stop();
}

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
  if (!str::HasPrefix(line, "data:")) return Error();
  std::string_view v = line.substr(5);
  if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
  if (data_.size() + v.size() > kMaxLine) {
    data_.clear();
    return sse::ErrEventTooLarge();
  }
  data_.append(v);
  return Error();
}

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
  std::atomic<int64_t> nextID{0};
  Mutex sessionMu;
  std::string sessionID GUARDED_BY(sessionMu);
  std::atomic<bool> closed{false};
  Mutex statusMu;
  std::string lastStatus GUARDED_BY(statusMu);
  Mutex watchMu;
  CancelFunc watchCancel GUARDED_BY(watchMu);
  Context life;
  CancelFunc endLife;
  TaskGroup tasks;

  void setStatus(std::string s) {
    MutexLock g(statusMu);
    lastStatus = std::move(s);
  }

  std::string session() {
    MutexLock g(sessionMu);
    return sessionID;
  }

  void addHeaders(http::Request& req) {
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    std::string sid = session();
    if (!sid.empty()) req.headers.Set("Mcp-Session-Id", sid);
  }

  // One exchange of an answer read by the given handler, with the bearer
  // token; a 401 is tried once more with a fresh token when retry allows.
  using Attempt = std::function<Result<http::Response>(const http::Request&, bool stopOn401)>;
  // *noToken is set when the token function failed (nothing was sent then).
  Result<http::Response> doAuthenticated(const Context& ctx, http::Request req, bool retry,
                                         const Attempt& attempt, bool* noToken) {
    if (!accessToken) return attempt(req, false);
    auto token = accessToken(ctx, "");
    if (!token.ok()) {
      *noToken = true;
      return token.error();
    }
    req.headers.Set("Authorization", "Bearer " + *token);
    NORVEL_ASSIGN_OR_RETURN(http::Response first, attempt(req, retry));
    if (!retry || first.status != 401) return first;
    auto again = accessToken(ctx, *token);
    if (!again.ok()) {
      *noToken = true;
      return again.error();
    }
    req.headers.Set("Authorization", "Bearer " + *again);
    return attempt(req, false);
  }

  Result<rpcResponse> post(const Context& ctx, std::optional<int64_t> id, std::string_view method,
                           std::string_view params, bool* sent) {
    http::Request req = http::NewRequest("POST", url, encodeRequest(id, method, params));
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    req.headers.Set("MCP-Protocol-Version", std::string(kProtocolVersion));
    addHeaders(req);
    req.fullySent = sent;
    bool retry = id && (method == "initialize" || method == "tools/list");

    enum class Mode { None, Detail, SSE, JSON };
    Mode mode = Mode::None;
    std::string body;
    std::unique_ptr<sseResponse> events;
    bool headSeen = false;
    auto attempt = [&](const http::Request& r, bool stopOn401) -> Result<http::Response> {
      mode = Mode::None;
      body.clear();
      events.reset();
      headSeen = false;
      http::StreamHandler h;
      h.onHead = [&](const http::Response& head) -> Error {
        headSeen = true;
        if (stopOn401 && head.status == 401) return http::Stop();
        if (!success(head.status)) {
          mode = Mode::Detail;
        } else if (!id) {
          return http::Stop();
        } else if (str::Contains(head.headers.Get("Content-Type"), "text/event-stream")) {
          mode = Mode::SSE;
          events = std::make_unique<sseResponse>(*id, onToolsChanged);
        } else {
          mode = Mode::JSON;
        }
        return Error();
      };
      h.onBody = [&](std::string_view chunk) -> Error {
        size_t limit = mode == Mode::Detail ? kMaxDetail : kMaxJSONAnswer;
        if (mode == Mode::SSE) return events->Feed(chunk);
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
    if (!resp.ok() && (noToken || !headSeen)) {
      setStatus(i18n::D("请求失败：{err}", {"err", resp.error()}));
      return Error::Wrap(i18n::D("连接 MCP server 失败："), resp.error());
    }
    if (resp.ok()) {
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
    if (!first) return one;
    std::vector<rpcResponse> many;
    if (!json::Unmarshal(body, many)) {
      for (auto& r : many) {
        if (r.ID && *r.ID == *id) return std::move(r);
      }
    }
    return Error::Wrap(i18n::D("MCP server 响应不是合法 JSON-RPC："), first);
  }

  void watch(const Context& ctx) {
    while (!ctx.Done()) {
      http::Request req = http::NewRequest("GET", url);
      req.headers.Set("Accept", "text/event-stream");
      req.headers.Set("MCP-Protocol-Version", std::string(kProtocolVersion));
      addHeaders(req);
      bool gone = false;
      auto attempt = [&](const http::Request& r, bool stopOn401) -> Result<http::Response> {
        std::unique_ptr<sseResponse> events;
        http::StreamHandler h;
        h.onHead = [&](const http::Response& head) -> Error {
          if (stopOn401 && head.status == 401) return http::Stop();
          if (head.status == 404 || head.status == 405) {
            gone = true;
            return http::Stop();
          }
          if (head.status != 200 ||
              !str::Contains(head.headers.Get("Content-Type"), "text/event-stream")) {
            return http::Stop();
          }
          events = std::make_unique<sseResponse>(-1, onToolsChanged);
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
      if (!Sleep(ctx, reopen)) return;
    }
  }

  Duration reopen = Seconds(5);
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
  return t;
}

HTTPTransport::~HTTPTransport() {
  if (!st_) return;
  Close();
  st_->tasks.Wait();
}

Result<std::string> HTTPTransport::Call(const Context& ctx, std::string_view method,
                                        std::string_view params) {
  if (Error e = ctx.Err()) return e;
  if (st_->closed.load()) return i18n::E("MCP server 已关闭");
  int64_t id = ++st_->nextID;
  bool sent = false;
  auto resp = st_->post(ctx, id, method, params, &sent);
  if (!resp.ok()) {
    if (ctx.Done() && sent && method != "initialize") {
      std::shared_ptr<State> st = st_;
      st->tasks.Spawn("mcp-cancel", [st, id] {
        if (st->closed.load()) return;
        auto [c, cancel] = WithTimeout(st->life, Seconds(2));
        (void)st->post(c, std::nullopt, "notifications/cancelled",
                       "{\"requestId\":" + std::to_string(id) + ",\"reason\":\"client cancelled\"}",
                       nullptr);
        cancel();
      });
    }
    return resp.error();
  }
  return answerOf(std::move(resp).value());
}

void HTTPTransport::Notify(std::string_view method, std::string_view params) {
  if (st_->closed.load()) return;
  (void)st_->post(st_->life, std::nullopt, method, params, nullptr);
}

void HTTPTransport::startNotifications() {
  MutexLock g(st_->watchMu);
  if (st_->closed.load() || st_->watchCancel) return;
  auto [ctx, cancel] = WithCancel(st_->life);
  st_->watchCancel = cancel;
  st_->reopen = reopenDelay;
  std::shared_ptr<State> st = st_;
  st->tasks.Spawn("mcp-watch", [st, ctx = ctx] { st->watch(ctx); });
}

void HTTPTransport::Close() {
  if (st_->closed.exchange(true)) return;
  {
    MutexLock g(st_->watchMu);
    if (st_->watchCancel) st_->watchCancel();
  }
  st_->endLife();
}

std::string HTTPTransport::Diagnostics() {
  MutexLock g(st_->statusMu);
  if (st_->lastStatus.empty()) return "";
  return "\n" + st_->lastStatus;
}

}  // namespace norvel::mcpclient

/*
 * Carries the kernel's requests to the host and the notifications of a running turn. An emitter
 * method encodes its params, ask sets a deadline from hostWait, and requestHost registers a
 * one-slot queue under a fresh id, writes the frame and blocks. The host's reply reaches
 * resolveOutbound, which removes the entry and fills the queue; the woken caller then decodes the
 * result into its own record. Because requestHost blocks, resolveOutbound has to run on another
 * thread. The pending maps are guarded by outboundMu_, the wait overrides by waitsMu_.
 */
#include "server/host.h"

#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "i18n/i18n.h"
#include "server/server.h"

namespace norvel::server {

namespace {

struct CancelledParams {
  int64_t ID = 0;
  std::string Method;
  NORVEL_JSON_FIELDS(json::Field("id", &CancelledParams::ID), json::Field("method", &CancelledParams::Method));
};

// The approval answer with its decision optional: only a present value counts.
struct ApprovalReply {
  std::optional<bool> Approved;
  protocol::ApprovalScope Scope;
  NORVEL_JSON_FIELDS(json::Field("approved", &ApprovalReply::Approved, json::Optional),
                     json::Field("scope", &ApprovalReply::Scope, json::IfSet));
};

struct TextResult {
  std::string Text;
  NORVEL_JSON_FIELDS(json::Field("text", &TextResult::Text));
};

}  // namespace

// A wait set through setHostWait wins over the defaults below. A method that is named nowhere gets
// 60 seconds.
Duration Server::hostWait(std::string_view method) const {
  {
    MutexLock g(waitsMu_);
    auto it = hostWaits_.find(method);
    if (it != hostWaits_.end()) return it->second;
  }
  if (method == "approval/request" || method == "userInput/request" || method == "appConfig/request") {
    return std::chrono::minutes(30);
  }
  if (method == "computer/request") return Seconds(60);
  if (method == "browser/request") return Seconds(90);
  if (method == "schedule/request") return Seconds(30);
  if (method == "attachment/request") return Seconds(120);
  if (method == "proxy/resolve") return Seconds(10);
  return Seconds(60);
}

// Affects requests made from now on: ask reads the wait once, when it starts, so a request already
// waiting keeps its deadline.
void Server::setHostWait(std::string method, Duration d) {
  MutexLock g(waitsMu_);
  hostWaits_[std::move(method)] = d;
}

// Returns a copy made under the lock, so the caller can walk it while requests are being added and
// resolved.
std::map<int64_t, protocol::Frame> Server::pendingApprovals() {
  MutexLock g(outboundMu_);
  return outboundApprovals_;
}

// Blocks until the host replies or ctx ends. An error frame from the host becomes an Error naming
// the method and code, for example "host browser/request (5): busy".
Result<json::Raw> Server::requestHost(const Context& ctx, std::string_view method, const std::string& params) {
  int64_t id = ++outboundID_;
  // Shared between this call and resolveOutbound, which may still push after this call has given
  // up and returned.
  auto reply = std::make_shared<BoundedQueue<protocol::Frame>>(1);
  protocol::Frame f;
  f.ID = json::Raw(std::to_string(id));
  f.Method = std::string(method);
  f.Params = json::Raw(params);
  {
    // The entry must be in place before the frame is written; a quick reply would otherwise find
    // no id in resolveOutbound and be dropped, leaving this call to wait out its deadline.
    MutexLock g(outboundMu_);
    outboundPending_[id] = reply;
    // The whole frame is kept for approvals alone, and only in these two modes; otherwise
    // pendingApprovals has nothing to return.
    if (method == "approval/request" && (options_.Mobile || liveTimelineEnabled())) {
      outboundApprovals_[id] = f;
    }
  }
  write(f);
  std::optional<protocol::Frame> resp = reply->Pop(ctx);
  if (!resp) {
    // Whoever erases the entry settles the request. If resolveOutbound got there first, a reply
    // came just as the wait ended: the erase returns 0, the host is not told of a cancellation,
    // and the reply goes unread.
    bool wasPending;
    {
      MutexLock g(outboundMu_);
      wasPending = outboundPending_.erase(id) > 0;
      outboundApprovals_.erase(id);
    }
    if (wasPending) {
      CancelledParams c{id, std::string(method)};
      writeNotification("host/requestCancelled", json::Marshal(c).value());
    }
    // The context's own error goes first, since ask looks for DeadlineExceeded in it. Canceled
    // covers a wait that ended without one.
    Error e = ctx.Err();
    return e ? e : Canceled();
  }
  if (resp->Error) {
    return Error::New(str::Sprintf("host %s (%lld): %s", std::string(method).c_str(),
                                   static_cast<long long>(resp->Error->Code),
                                   resp->Error->Message.c_str()));
  }
  return resp->Result;
}

// Replies with an id that is not an integer, is unknown, was already answered or was given up are
// dropped silently.
void Server::resolveOutbound(const protocol::Frame& f) {
  auto doc = json::Document::ParseView(f.ID.text);
  int64_t id = 0;
  if (!doc.ok() || !doc->Root().GetInt64(&id)) return;
  std::shared_ptr<BoundedQueue<protocol::Frame>> q;
  {
    MutexLock g(outboundMu_);
    auto it = outboundPending_.find(id);
    if (it == outboundPending_.end()) return;
    // Takes a reference of its own before the erase, so the queue outlives its map entry and can
    // be filled outside the lock.
    q = it->second;
    outboundPending_.erase(it);
    outboundApprovals_.erase(id);
  }
  // The slot is free: the entry was erased under the lock, so one id gets at most one push.
  q->TryPush(f);
}

namespace {

// Runs one host request under the method's wait; a deadline becomes the
// method's own text when it has one.
Result<json::Raw> ask(Server& s, const Context& ctx, std::string_view method, const std::string& params,
                      const char* timeoutKey) {
  auto [waitCtx, cancel] = WithTimeout(ctx, s.hostWait(method));
  Result<json::Raw> r = s.requestHost(waitCtx, method, params);
  cancel();
  // Only a deadline is reworded, and it stays as the cause. Cancellation and host errors pass
  // through unchanged, as does everything when timeoutKey is null.
  if (!r.ok() && timeoutKey != nullptr && r.error().Is(DeadlineExceeded())) {
    return Error::WithCause(i18n::D(timeoutKey), r.error());
  }
  return r;
}

template <class P>
Result<std::string> encode(const P& p) {
  return json::Marshal(p);
}

// An empty reply is not an error here but yields a default record, so a caller that needs a field
// must check for it, as RequestApproval does.
template <class R>
Result<R> decodeAs(const json::Raw& raw, const char* malformedKey) {
  R out{};
  if (raw.empty()) return out;
  if (Error e = json::Unmarshal(raw.text, out)) return Error::Wrap(i18n::D(malformedKey), e);
  return out;
}

}  // namespace

namespace {

struct ProxyParams {
  std::string URL;
  NORVEL_JSON_FIELDS(json::Field("url", &ProxyParams::URL));
};

}  // namespace

Result<std::optional<std::string>> parseSystemProxy(std::string_view answer) {
  std::string_view first = str::TrimSpace(str::Cut(answer, ";").before);
  std::vector<std::string> words = str::Fields(first);
  if (words.size() == 1 && str::EqualFoldASCII(words[0], "DIRECT")) return std::optional<std::string>();
  if (words.size() != 2) return Error::New("unsupported system proxy configuration");
  static const std::map<std::string, std::string, std::less<>> kSchemes = {
      {"HTTP", "http"}, {"HTTPS", "https"}, {"PROXY", "http"}, {"SOCKS5", "socks5"}};
  auto scheme = kSchemes.find(str::ToUpperASCII(words[0]));
  if (scheme == kSchemes.end()) return Error::New("unsupported system proxy type");
  std::string address = scheme->second + "://" + words[1];
  auto u = url::Parse(address);
  // The second word was pasted into the URL as it came, so the parsed result must be a bare host
  // and port. "HTTP p" fails for its missing port, "HTTP p:80/x" for its path.
  if (!u || u->Hostname().empty() || u->port.empty() || u->hasUserinfo || !u->path.empty() ||
      u->forceQuery || !u->rawQuery.empty() || u->hasFragment) {
    return Error::New("invalid system proxy address");
  }
  return std::optional<std::string>(address);
}

// Asks the host which proxy to use for address. An empty optional means connecting directly; a
// failed request or an unusable answer is an error.
Result<std::optional<std::string>> Server::systemProxy(const Context& ctx, const std::string& address) {
  auto u = url::Parse(address);
  // An address that does not parse fails in the transport itself.
  if (!u) return std::optional<std::string>();
  // Credentials, query and fragment are removed before the address leaves for the host, which
  // still sees scheme, host and path.
  u->hasUserinfo = false;
  u->userinfo.clear();
  u->forceQuery = false;
  u->rawQuery.clear();
  u->hasFragment = false;
  u->fragment.clear();
  NORVEL_ASSIGN_OR_RETURN(std::string params, encode(ProxyParams{u->String()}));
  Result<json::Raw> raw = ask(*this, ctx, "proxy/resolve", params, nullptr);
  if (!raw.ok()) return Error::WithCause("system proxy resolution failed: " + raw.error().Message(), raw.error());
  auto doc = json::Document::ParseView(raw->text);
  if (!doc.ok() || !doc->Root().IsString()) return Error::New("invalid system proxy response");
  return parseSystemProxy(doc->Root().GetString());
}

void HostEmitter::Notify(std::string_view method, const std::string& params) {
  // Completion goes through the server's reportCompletion instead of being written straight out
  // like other notifications.
  if (method == "turn/completed") {
    s_.reportCompletion(params);
    return;
  }
  s_.writeNotification(method, params);
}

void HostEmitter::NotifyDelta(std::string_view sessionID, std::string_view turnID, std::string_view itemID,
                              std::string_view delta) {
  s_.writeDelta(sessionID, turnID, itemID, delta);
}

void HostEmitter::NotifyItem(std::string_view method, const protocol::ItemNotification& n) {
  s_.writeItem(method, n);
}

// Records what it needs before forwarding, so started and lastError are already up to date when
// the host is sent the notification.
void turnWatcher::Notify(std::string_view method, const std::string& params) {
  if (method == "turn/started") {
    {
      std::lock_guard<std::mutex> g(mu_);
      started_ = true;
    }
    // Called after mu_ is released: the mutex is not recursive, and a callback that asks started()
    // would otherwise deadlock.
    if (onStart_) onStart_();
  } else if (method == "turn/completed") {
    protocol::TurnNotification n;
    // Unmarshal returns an Error that is true on failure, so this needs a clean decode and this
    // watcher's own session. A later completion replaces the stored error.
    if (!json::Unmarshal(params, n) && n.SessionID == sessionID_) {
      std::lock_guard<std::mutex> g(mu_);
      lastError_ = n.Error;
    }
  }
  HostEmitter::Notify(method, params);
}

bool turnWatcher::started() {
  std::lock_guard<std::mutex> g(mu_);
  return started_;
}

std::string turnWatcher::lastError() {
  std::lock_guard<std::mutex> g(mu_);
  return lastError_;
}

Result<protocol::ApprovalResponse> HostEmitter::RequestApproval(const Context& ctx,
                                                                const protocol::ApprovalRequestParams& p) {
  NORVEL_ASSIGN_OR_RETURN(std::string params, encode(p));
  NORVEL_ASSIGN_OR_RETURN(json::Raw raw, ask(s_, ctx, "approval/request", params, "等待确认超时，已按拒绝处理"));
  NORVEL_ASSIGN_OR_RETURN(ApprovalReply reply, decodeAs<ApprovalReply>(raw, "审批回应格式不对："));
  // A reply without a decision, an empty one included, is an error and is not read as a refusal.
  if (!reply.Approved) return i18n::E("审批回应缺少决定");
  return protocol::ApprovalResponse{*reply.Approved, reply.Scope};
}

Result<protocol::ComputerResult> HostEmitter::RequestComputer(const Context& ctx,
                                                              const protocol::ComputerRequestParams& p) {
  NORVEL_ASSIGN_OR_RETURN(std::string params, encode(p));
  // The 60 seconds in the text repeat the default in hostWait, so the two have to change together.
  // The browser and user input texts are tied to theirs in the same way.
  NORVEL_ASSIGN_OR_RETURN(json::Raw raw, ask(s_, ctx, "computer/request", params, "屏幕操作超时（60 秒）"));
  return decodeAs<protocol::ComputerResult>(raw, "屏幕操作回应格式不对：");
}

Result<protocol::BrowserResult> HostEmitter::RequestBrowser(const Context& ctx,
                                                            const protocol::BrowserRequestParams& p) {
  NORVEL_ASSIGN_OR_RETURN(std::string params, encode(p));
  NORVEL_ASSIGN_OR_RETURN(json::Raw raw, ask(s_, ctx, "browser/request", params, "浏览器操作超时（90 秒）"));
  return decodeAs<protocol::BrowserResult>(raw, "浏览器操作回应格式不对：");
}

Result<protocol::UserInputResponse> HostEmitter::RequestUserInput(const Context& ctx,
                                                                  const protocol::UserInputRequestParams& p) {
  NORVEL_ASSIGN_OR_RETURN(std::string params, encode(p));
  NORVEL_ASSIGN_OR_RETURN(json::Raw raw, ask(s_, ctx, "userInput/request", params, "等了 30 分钟用户没有回答"));
  return decodeAs<protocol::UserInputResponse>(raw, "回答的格式不对：");
}

Result<std::string> HostEmitter::RequestSchedule(const Context& ctx, const protocol::ScheduleRequestParams& p) {
  NORVEL_ASSIGN_OR_RETURN(std::string params, encode(p));
  NORVEL_ASSIGN_OR_RETURN(json::Raw raw, ask(s_, ctx, "schedule/request", params, nullptr));
  NORVEL_ASSIGN_OR_RETURN(TextResult r, decodeAs<TextResult>(raw, "定时任务回应格式不对："));
  return r.Text;
}

namespace {
// Takes the encoding result as it is, so a failed encoding is returned before anything is sent. An
// empty reply means empty text without an error.
std::pair<std::string, Error> textRequest(Server& s, const Context& ctx, std::string_view method,
                                          const Result<std::string>& params) {
  if (!params.ok()) return {std::string(), params.error()};
  Result<json::Raw> raw = ask(s, ctx, method, *params, nullptr);
  if (!raw.ok()) return {std::string(), raw.error()};
  TextResult r;
  if (raw->empty()) return {std::string(), Error()};
  Error e = json::Unmarshal(raw->text, r);
  return {r.Text, e};
}
}  // namespace

std::pair<std::string, Error> HostEmitter::RequestAppConfig(const Context& ctx,
                                                            const protocol::AppConfigRequest& p) {
  return textRequest(s_, ctx, "appConfig/request", encode(p));
}

std::pair<std::string, Error> HostEmitter::RequestAttachment(const Context& ctx,
                                                             const protocol::AttachmentRequest& p) {
  return textRequest(s_, ctx, "attachment/request", encode(p));
}

// Failed and slow dials are named in their given order and the fast ones only counted at the end.
// With a failed, b at 350000000 ns and two fast ones the result is "4 个：a 失败，b 350ms，另 2 个均
// <200ms".
std::string describeDials(const std::vector<Dial>& dials) {
  if (dials.empty()) return "0 个";
  std::vector<std::string> parts;
  int fast = 0;
  for (const Dial& d : dials) {
    if (d.failed) {
      parts.push_back(d.name + " 失败");
    } else if (d.nanos > 199999999) {
      // Exactly 200 ms is already listed by name. Division drops the fraction, so 250.9 ms shows
      // as 250ms.
      parts.push_back(str::Sprintf("%s %lldms", d.name.c_str(), static_cast<long long>(d.nanos / 1000000)));
    } else {
      fast++;
    }
  }
  if (fast > 0) parts.push_back(str::Sprintf("另 %d 个均 <200ms", fast));
  return str::Sprintf("%d 个：%s", static_cast<int>(dials.size()), str::Join(parts, "，").c_str());
}

}  // namespace norvel::server

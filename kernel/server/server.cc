#include "server/server.h"

#include <time.h>

#include <cstdarg>

#include "base/fs.h"
#include "base/strings.h"
#include "server/collab.h"
#include "store/store.h"

namespace norvel::server {

namespace {
constexpr size_t kInitialLineBuffer = 64 * 1024;
constexpr size_t kMaxLine = 16 * 1024 * 1024;  // line feed included

// Requests whose cost is large and grows with what they touch: a whole
// history built as one reply, an MCP server started and listed. A few of
// each kind run at once; the rest wait without a task of their own, so many
// at once cost a few times one. A saved connection's test does not wait
// behind probes.
constexpr size_t kHeavyLimit[] = {2, 4, 4};
int heavyLane(std::string_view method) {
  if (method == "session/history" || method == "session/snapshot") return 0;
  if (method == "mcp/probe") return 1;
  if (method == "mobile/mcp/test") return 2;
  return -1;
}
}  // namespace

struct Server::HeavyRequest {
  std::shared_ptr<protocol::Frame> frame;
  TimePoint arrived;
  std::string key;
  std::vector<json::Raw> sharers;  // guarded by heavyMu_
};

Error WithCode(int64_t code, std::string message) {
  return Error::WithDetail(std::move(message), std::make_shared<RPCCode>(code));
}

Error Refusal(std::string message) { return WithCode(kCodeInvalidParams, std::move(message)); }

int64_t CodeOf(const Error& e) {
  if (const RPCCode* c = e.As<RPCCode>()) return c->code;
  return kCodeInternal;
}

Server::Server(io::Writer* out, Options options) : options_(std::move(options)), out_(out) {
  ::clock_gettime(CLOCK_REALTIME, &started_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  requestCtx_ = ctx;
  cancelRequests_ = cancel;
  threads_ = newThreadSource(*this);
  collab_ = std::make_shared<collabHub>(*this);
}

Server::~Server() {
  // Serve joins everything it started; a server that never served has
  // nothing running but may still hold open stores.
  closeAll();
}

Result<std::unique_ptr<Server>> Server::New(io::Writer* out, Options options) {
  if (!options.Logf) options.Logf = [](const std::string&) {};
  std::unique_ptr<Server> s(new Server(out, std::move(options)));
  if (Error e = s->construct()) {
    s->closeStores();
    return e;
  }
  s->registerMethods();
  return s;
}

void Server::removeLeftoverTemps(agent::Session& s) {
  std::string workspace = s.Workspace();
  if (workspace.empty()) return;
  {
    MutexLock g(sweepMu_);
    if (!sweeping_.insert(workspace).second) return;
  }
  spawn("temp-sweep", [this, workspace] {
    auto sweep = [this, &workspace] {
      if (requestCtx_.Done()) return;
      size_t n = fs::RemoveLeftoverTemps(workspace, started_);
      if (n > 0) logf("已清理工作区 %s 里 %zu 个残留的临时文件", workspace.c_str(), n);
    };
    if (sweepHook_) {
      sweepHook_(sweep);
    } else {
      sweep();
    }
    MutexLock g(sweepMu_);
    sweeping_.erase(workspace);
  });
}

void Server::logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  options_.Logf(std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)));
}

void Server::spawn(std::string name, std::function<void()> fn) {
  tasks_.Spawn(std::move(name), std::move(fn));
}

void Server::handle(std::string method, Handler h) { methods_[std::move(method)] = std::move(h); }

const Handler* Server::handler(std::string_view method) const {
  auto it = methods_.find(std::string(method));
  return it == methods_.end() ? nullptr : &it->second;
}

Error Server::Serve(const Context& ctx, io::Reader& in) {
  serveStarted(ctx);
  auto [loopCtx, stopLoop] = WithCancel(ctx);
  {
    MutexLock g(loopMu_);
    stopLoop_ = stopLoop;
  }
  if (shutdown_.IsSet()) stopLoop();

  // The reader hands each line straight to the dispatcher; this task waits
  // for the first of: the end of the input, the end of ctx, "shutdown".
  auto readErr = std::make_shared<Error>();
  auto readerEnded = std::make_shared<std::atomic<bool>>(false);
  reader_ = Spawn("frame-reader", [this, &in, readErr, readerEnded, loopCtx = loopCtx,
                                   stopLoop = stopLoop] {
    io::LineScanner sc(in, kInitialLineBuffer, kMaxLine);
    while (sc.Scan()) {
      if (sc.Line().empty()) continue;
      MutexLock g(dispatchMu_);
      if (loopCtx.Done()) break;  // lines after the stop are never dispatched
      handleLine(std::string(sc.Line()));
    }
    *readErr = sc.Err();
    readerEnded->store(true);
    stopLoop();
  });

  loopCtx.Wait();
  Error result;
  if (readerEnded->load()) {
    reader_.Join();
    result = *readErr;
  }
  stopLoop();
  {
    // Wait for a line being dispatched right now; none follows.
    MutexLock g(dispatchMu_);
  }
  closeAll();
  return result;
}

void Server::handleLine(std::string line) {
  auto f = std::make_shared<protocol::Frame>();
  {
    auto doc = json::Document::ParseView(line);
    if (!doc.ok() || !doc->Root().IsObject() || json::Decode(doc->Root(), *f)) {
      writeError(json::Raw("null"), kCodeInvalidJSON, "invalid JSON");
      return;
    }
    // An empty method names nothing to call, and with an id it must not
    // pass for the answer to a request of ours.
    if (f->Method.empty()) {
      json::ValueRef m = doc->Root().FindFold("method");
      if (m.valid() && m.IsString()) {
        writeError(f->ID.empty() ? json::Raw("null") : f->ID, kCodeInvalidRequest, "invalid request");
        return;
      }
    }
  }
  if (!f->Method.empty() || f->ID.empty()) {
    start(std::move(f));
    return;
  }
  resolveOutbound(*f);
}

void Server::start(std::shared_ptr<protocol::Frame> f) {
  const TimePoint arrived = Clock::now();
  int lane = heavyLane(f->Method);
  if (lane < 0) {
    spawn("request", [this, f, arrived] { dispatch(*f, arrived); });
    return;
  }
  auto r = std::make_shared<HeavyRequest>();
  r->arrived = arrived;
  if (auto k = shareKeys_.find(f->Method); k != shareKeys_.end()) {
    if (std::string key = k->second(*f); !key.empty()) r->key = f->Method + "\n" + key;
  }
  {
    MutexLock g(heavyMu_);
    HeavyLane& l = heavy_[lane];
    if (!r->key.empty()) {
      if (auto same = l.byKey.find(r->key); same != l.byKey.end()) {
        same->second->sharers.push_back(f->ID);
        return;
      }
      l.byKey.emplace(r->key, r);
    }
    r->frame = std::move(f);
    if (l.running >= kHeavyLimit[lane]) {
      l.waiting.push_back(std::move(r));
      return;
    }
    l.running++;
  }
  spawn("heavy request", [this, lane, r] { runHeavy(static_cast<size_t>(lane), r); });
}

// Runs r, then the lane's waiting requests one after another until none is
// left; requests still waiting when the service shuts down are not run.
void Server::runHeavy(size_t lane, std::shared_ptr<HeavyRequest> r) {
  while (r) {
    // The answer closes the sharing: a request that comes after it runs
    // on its own.
    auto sharers = [this, lane, &r] {
      MutexLock g(heavyMu_);
      HeavyLane& l = heavy_[lane];
      if (auto it = l.byKey.find(r->key); it != l.byKey.end() && it->second == r) l.byKey.erase(it);
      return std::move(r->sharers);
    };
    if (!requestCtx_.Done()) {
      if (heavyHook_) heavyHook_(r->frame->Method);
      dispatch(*r->frame, r->arrived, sharers);
    } else {
      sharers();
    }
    r.reset();
    MutexLock g(heavyMu_);
    HeavyLane& l = heavy_[lane];
    if (l.waiting.empty()) {
      l.running--;
    } else {
      r = std::move(l.waiting.front());
      l.waiting.pop_front();
    }
  }
}

void Server::shareAnswers(std::string method, std::function<std::string(const protocol::Frame&)> key) {
  shareKeys_[std::move(method)] = std::move(key);
}

size_t Server::heavyWaiting() {
  MutexLock g(heavyMu_);
  size_t n = 0;
  for (const HeavyLane& l : heavy_) n += l.waiting.size();
  return n;
}

namespace {
// The after-reply actions of the request handled on this thread.
thread_local std::vector<std::function<void()>>* tAfterReply = nullptr;
// When the request handled on this thread was read.
thread_local std::optional<TimePoint> tArrival;
}  // namespace

TimePoint Server::requestArrival() const { return tArrival.value_or(Clock::now()); }

void Server::afterReply(std::function<void()> fn) {
  if (tAfterReply == nullptr) {
    fn();
    return;
  }
  tAfterReply->push_back(std::move(fn));
}

void Server::dispatch(const protocol::Frame& f, TimePoint arrived,
                      const std::function<std::vector<json::Raw>()>& sharers) {
  std::vector<std::function<void()>> after;
  tAfterReply = &after;
  tArrival = arrived;
  struct Reset {
    std::vector<std::function<void()>>& after;
    ~Reset() {
      tAfterReply = nullptr;
      tArrival.reset();
      for (auto& fn : after) fn();
    }
  } reset{after};
  const Handler* h = handler(f.Method);
  if (h == nullptr) {
    if (!f.ID.empty()) {
      writeError(f.ID, kCodeMethodNotFound, "method " + str::Quote(f.Method) + " not supported");
    }
    return;
  }
  Result<std::string> r = (*h)(*this, requestCtx_, f);
  // What the request changed is on disk before it is acknowledged.
  if (db_) {
    if (Error e = db_->SyncOwn(); e && r.ok()) r = WithCode(kCodeInternal, e.Message());
  }
  const std::vector<json::Raw> also = sharers ? sharers() : std::vector<json::Raw>();
  if (!r.ok() && r.error().As<Replied>() != nullptr) return;
  if (!r.ok()) {
    writeError(f.ID, CodeOf(r.error()), r.error().Message());
    for (const json::Raw& id : also) writeError(id, CodeOf(r.error()), r.error().Message());
    return;
  }
  for (const json::Raw& id : also) writeResult(id, *r);
  writeResult(f.ID, std::move(*r));
  if (f.Method == "shutdown") raiseShutdown();
}

void Server::writeResult(const json::Raw& id, std::string result) {
  protocol::Frame f;
  f.ID = id;
  f.Result = json::Raw(result.empty() ? std::string("null") : std::move(result));
  write(f);
}

void Server::writeError(const json::Raw& id, int64_t code, const std::string& message) {
  protocol::Frame f;
  f.ID = id.empty() ? json::Raw("null") : id;
  f.Error = protocol::RPCError{code, message};
  write(f);
}

void Server::writeNotification(std::string_view method, const std::string& params) {
  protocol::Frame f;
  f.Method = std::string(method);
  f.Params = json::Raw(params);
  write(f);
}

namespace {

// The frame up to its delta text, for the deltas of the item this thread
// streams: they differ only in the text.
class DeltaHead {
 public:
  const std::string& For(std::string_view sessionID, std::string_view turnID, std::string_view itemID) {
    if (sessionID == session_ && turnID == turn_ && itemID == item_ && !head_.empty()) return head_;
    session_.assign(sessionID);
    turn_.assign(turnID);
    item_.assign(itemID);
    head_.assign("{\"jsonrpc\":\"2.0\",\"method\":\"item/delta\",\"params\":{\"sessionId\":");
    json::AppendQuoted(head_, sessionID);
    head_.append(",\"turnId\":");
    json::AppendQuoted(head_, turnID);
    head_.append(",\"itemId\":");
    json::AppendQuoted(head_, itemID);
    head_.append(",\"delta\":");
    return head_;
  }

 private:
  std::string session_, turn_, item_, head_;
};
thread_local DeltaHead tDeltaHead;

}  // namespace

void Server::writeDelta(std::string_view sessionID, std::string_view turnID, std::string_view itemID,
                        std::string_view delta) {
  // Composed before the lock: streaming sessions queue on it only for the
  // hand-off.
  const std::string& head = tDeltaHead.For(sessionID, turnID, itemID);
  std::string text;
  text.reserve(head.size() + delta.size() + 16);
  text.append(head);
  json::AppendQuoted(text, delta);
  text.append("}}\n");
  MutexLock g(writeMu_);
  if (outputClosed_) return;
  if (options_.Mobile || liveTimelineEnabled()) appendDelta(sessionID, turnID, itemID, delta);
  emitLocked(text);
}

void Server::writeItem(std::string_view method, const protocol::ItemNotification& n) {
  // The record's own encoding is compact JSON already: it is neither
  // checked nor compacted again.
  Result<std::string> params = json::Marshal(n);
  if (!params.ok()) return;
  // Nor read back for the live timeline, unless the encoding replaced
  // bytes that are no UTF-8: the timeline holds the item as the frame
  // shows it.
  const bool asShown = params->find("\\ufffd") == std::string::npos;
  std::string text;
  text.reserve(48 + method.size() + params->size());
  text.append("{\"jsonrpc\":\"2.0\",\"method\":");
  json::AppendQuoted(text, method);
  text.append(",\"params\":");
  text.append(*params);
  text.append("}\n");
  // Copied before the lock, which streaming sessions queue on.
  protocol::Frame f;
  std::optional<protocol::Item> item;
  if (!asShown) {
    f.Method = std::string(method);
    f.Params = json::Raw(std::move(*params));
  } else if (method == "item/started" || method == "item/completed") {
    item = n.Item;
  }
  MutexLock g(writeMu_);
  if (outputClosed_) return;
  if (options_.Mobile || liveTimelineEnabled()) {
    if (!asShown) {
      captureTimeline(f);
    } else if (item) {
      captureItem(n.SessionID, n.TurnID, std::move(*item));
    }
  }
  emitLocked(text);
}

void Server::write(const protocol::Frame& f) {
  std::string text;
  if (!frameText(f, text)) return;
  std::vector<LiveTimeline> ended;  // destroyed after g
  MutexLock g(writeMu_);
  if (outputClosed_) return;
  if (options_.Mobile || liveTimelineEnabled()) captureTimeline(f);
  emitLocked(text);
  ended.swap(endedTimelines_);
}

void Server::write(const protocol::Frame& f, const Context& alive) {
  std::string text;
  if (!frameText(f, text)) return;
  std::vector<LiveTimeline> ended;  // destroyed after g
  MutexLock g(writeMu_);
  if (outputClosed_ || alive.Done()) return;
  if (options_.Mobile || liveTimelineEnabled()) captureTimeline(f);
  emitLocked(text);
  ended.swap(endedTimelines_);
}

void Server::writeLocked(const protocol::Frame& f, bool capture) {
  std::string text;
  if (!frameText(f, text)) return;
  if (capture) captureTimeline(f);
  emitLocked(text);
}

bool Server::frameText(const protocol::Frame& f, std::string& text) {
  // Raw members are copied compactly; a frame with one that is no JSON
  // value is dropped (and the live timeline never sees it).
  for (const json::Raw* raw : {&f.ID, &f.Params, &f.Result}) {
    if (raw->empty()) continue;
    if (Error e = json::Validate(raw->text)) {
      logf("编码帧失败：%s", e.Message().c_str());
      return false;
    }
  }
  text.reserve(64 + f.Params.text.size() + f.Result.text.size());
  text.append("{\"jsonrpc\":\"2.0\"");
  if (!f.ID.empty()) {
    text.append(",\"id\":");
    json::AppendCompact(text, f.ID.text);
  }
  if (!f.Method.empty()) {
    text.append(",\"method\":");
    json::AppendQuoted(text, f.Method);
  }
  if (!f.Params.empty()) {
    text.append(",\"params\":");
    json::AppendCompact(text, f.Params.text);
  }
  if (!f.Result.empty()) {
    text.append(",\"result\":");
    json::AppendCompact(text, f.Result.text);
  }
  if (f.Error) {
    text.append(",\"error\":{\"code\":");
    text.append(std::to_string(f.Error->Code));
    text.append(",\"message\":");
    json::AppendQuoted(text, f.Error->Message);
    text.push_back('}');
  }
  text.append("}\n");
  return true;
}

void Server::emitLocked(std::string_view text) {
  if (Error e = out_->Write(text)) logf("写出失败：%s", e.Message().c_str());
}

void Server::raiseShutdown() {
  shutdown_.Set();
  MutexLock g(loopMu_);
  if (stopLoop_) stopLoop_();
}

void Server::closeAll() {
  retireSearches();
  {
    MutexLock g(lifecycleMu_);
    if (closing_) return;
    closing_ = true;
  }
  // Cancel first: a launched turn still waiting for its session must not
  // start once the session is closing. Nothing may reach the stores or the
  // host once they are closed: wait for every task the service started and
  // for the clean-ups of sessions they retired meanwhile.
  cancelRequests_();
  // Channel turns end and save while the sessions and their store are open.
  stopPluginHost();
  cancelTurns();
  closeSessions();
  tasks_.Wait();
  sessionCleanup_.Wait();
  closeStores();
  MutexLock g(writeMu_);
  outputClosed_ = true;
}

}  // namespace norvel::server

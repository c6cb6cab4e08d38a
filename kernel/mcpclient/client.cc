/*
 * Runs the client side of MCP: it starts a server through a transport, keeps a versioned copy of
 * its tool list and calls its tools over JSON-RPC. Change notices only raise an atomic counter;
 * RefreshTools compares it with the count it last applied and lists again when they differ. A
 * deferred client has a transport that starts the real client on the first call, takes over its
 * tool list and refuses a call whose definition has changed. Tool lists are immutable and replaced
 * whole under toolsMu_, so a list already handed out stays valid.
 */
#include "mcpclient/client.h"

#include <algorithm>
#include <deque>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "base/task.h"
#include "i18n/i18n.h"
#include "mcpclient/transport.h"
#include "tools/sinks.h"

namespace norvel::mcpclient {

namespace {

// Carries the definition that CallToolExpected was given down to DeferredTransport::Call, since a
// transport's Call has room only for a method and its parameters.
const ContextKey<ToolDef> expectedToolKey{"mcp.expectedTool"};

constexpr size_t kMaxTools = 10000;
// What stopping a server that failed its start may take of the start's limit.
constexpr Duration kStopAllowance = std::chrono::seconds(1);
constexpr int kMaxPages = 100;
constexpr std::string_view kDefinitionChanged =
    "MCP tool definition changed; inspect the refreshed catalog and retry explicitly";

// The phase is attached as a detail for StartupFailure to find, while err stays on as the cause,
// so Is and As still reach it. The text is copied out first because err is moved in the same call.
Error startupError(std::string phase, Error err) {
  auto d = std::make_shared<StartupPhase>();
  d->phase = std::move(phase);
  std::string text = err.Message();
  return Error::WithDetail(std::move(text), d, std::move(err));
}

struct initializeResult {
  struct Tools {
    bool ListChanged = false;
    NORVEL_JSON_FIELDS(json::Field("listChanged", &Tools::ListChanged));
  };
  struct Capabilities {
    Tools ToolsCap;
    NORVEL_JSON_FIELDS(json::Field("tools", &Capabilities::ToolsCap));
  };
  Capabilities Caps;
  NORVEL_JSON_FIELDS(json::Field("capabilities", &initializeResult::Caps));
};

struct toolsPage {
  std::vector<ToolDef> Tools;
  std::string NextCursor;
  NORVEL_JSON_FIELDS(json::Field("tools", &toolsPage::Tools), json::Field("nextCursor", &toolsPage::NextCursor));
};

struct contentPiece {
  std::string Type;
  std::string Text;
  NORVEL_JSON_FIELDS(json::Field("type", &contentPiece::Type), json::Field("text", &contentPiece::Text));
};

struct callResult {
  std::vector<contentPiece> Content;
  // Kept as raw JSON because its shape differs from tool to tool; callTool only asks whether it is
  // there.
  json::Raw StructuredContent;
  bool IsError = false;
  NORVEL_JSON_FIELDS(json::Field("content", &callResult::Content),
                     json::Field("structuredContent", &callResult::StructuredContent),
                     json::Field("isError", &callResult::IsError));
};

}  // namespace

std::string initializeParams() {
  return std::string("{\"protocolVersion\":") + json::Quote(kProtocolVersion) +
         ",\"capabilities\":{},\"clientInfo\":{\"name\":\"tolk-agent\",\"version\":\"0.1.0\"}}";
}

// --- framing shared by the transports -----------------------------------------------

std::string encodeRequest(std::optional<int64_t> id, std::string_view method, std::string_view params) {
  // For id 3, method tools/list and params {} the result is
  // {"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}}. Without an id the message is a
  // notification, which gets no reply. The method is quoted here, but params must already be JSON.
  std::string out = "{\"jsonrpc\":\"2.0\"";
  if (id) out += ",\"id\":" + std::to_string(*id);
  out += ",\"method\":";
  json::AppendQuoted(out, method);
  if (!params.empty()) {
    out += ",\"params\":";
    json::AppendCompact(out, params);
  }
  out += '}';
  return out;
}

std::string rpcErrorText(std::string_view message, int64_t code) {
  // A string_view need not end in a NUL, so the length is passed along with the pointer.
  return str::Sprintf("%.*s（code %lld）", static_cast<int>(message.size()), message.data(),
                      static_cast<long long>(code));
}

Result<std::string> answerOf(rpcResponse resp) {
  if (resp.Err) return Error::New(rpcErrorText(resp.Err->Message, resp.Err->Code));
  return std::move(resp.Result.text);
}

bool toolsChanged(std::string_view msg, const ChangeFunc& change) {
  auto doc = json::Document::ParseView(msg);
  if (!doc.ok() || !doc->Root().IsObject()) return false;
  json::ValueRef root = doc->Root();
  json::ValueRef id = root.FindFold("id");
  // A message with an id is a request or a response, not a notification. A null id counts as none.
  if (id.valid() && !id.IsNull()) return false;
  json::ValueRef method = root.FindFold("method");
  if (!method.valid() || !method.IsString() ||
      method.GetString() != "notifications/tools/list_changed") {
    return false;
  }
  // The result tells whether the message was this notification, so it is true even when there is
  // no callback to run.
  if (change) change();
  return true;
}

std::optional<std::string> answerServerRequest(std::string_view msg) {
  auto doc = json::Document::ParseView(msg);
  if (!doc.ok() || !doc->Root().IsObject()) return std::nullopt;
  json::ValueRef root = doc->Root();
  json::ValueRef method = root.Find("method");
  json::ValueRef id = root.Find("id");
  // Responses have no method and notifications have no id, so neither gets an answer. A null id is
  // left unanswered as well.
  if (!method.valid() || !method.IsString() || !id.valid() || !(id.IsString() || id.IsNumber())) {
    return std::nullopt;
  }
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  // The id goes back exactly as the server wrote it, so a large number or an escaped string isn't
  // altered by decoding.
  out.append(id.raw());
  if (method.GetString() == "ping") {
    out += ",\"result\":{}}";
  } else {
    // The code is JSON-RPC's own for an unknown method. Answering lets the server stop waiting for
    // something this client doesn't offer.
    out += ",\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}";
  }
  return out;
}

namespace {
// Counts bytes, not answers: 1,048,576 of them.
constexpr size_t kMaxWaitingAnswers = 1 << 20;
}  // namespace

struct ReplyQueue::State {
  std::function<void(const std::string&)> send;
  Mutex mu;
  CondVar cv;
  std::deque<std::string> waiting GUARDED_BY(mu);
  size_t bytes GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
  Task worker;

  void run() {
    for (;;) {
      std::string next;
      {
        MutexLock g(mu);
        while (waiting.empty() && !closed) cv.Wait(mu);
        // Checked before the queue is read, so closing drops the answers still waiting instead of
        // sending them.
        if (closed) return;
        next = std::move(waiting.front());
        waiting.pop_front();
        bytes -= next.size();
      }
      // Runs without the lock, so a slow send holds up neither Push nor the marking of the queue
      // as closed.
      send(next);
    }
  }
};

ReplyQueue::ReplyQueue(std::function<void(const std::string&)> send) : st_(std::make_shared<State>()) {
  st_->send = std::move(send);
  // The worker gets a plain pointer; a shared one would have State own a task that in turn keeps
  // State alive. The pointer holds because the destructor joins the worker before st_ goes.
  State* st = st_.get();
  st_->worker = Spawn("mcp-answers", [st] { st->run(); });
}

ReplyQueue::~ReplyQueue() { Close(); }

void ReplyQueue::Push(std::string answer) {
  MutexLock g(st_->mu);
  // A full queue drops the answer without telling the caller. With 1,048,000 bytes waiting, an
  // answer of 600 bytes is dropped, while one of 576 still fits.
  if (st_->closed || st_->bytes + answer.size() > kMaxWaitingAnswers) return;
  st_->bytes += answer.size();
  st_->waiting.push_back(std::move(answer));
  st_->cv.NotifyAll();
}

void ReplyQueue::Close() {
  {
    MutexLock g(st_->mu);
    st_->closed = true;
    st_->waiting.clear();
    st_->bytes = 0;
    st_->cv.NotifyAll();
  }
  // Joined outside the lock, because the worker needs it to see closed. This waits for a send
  // under way, so send must not call Close itself.
  st_->worker.Join();
}

// --- deferred start -----------------------------------------------------------------

class DeferredTransport : public Transport {
 public:
  DeferredTransport(Client* owner, DeferredStart start) : owner_(owner), start_(std::move(start)) {
    // This context hangs on no caller's; Close cancels it, which ends calls in progress whatever
    // context they came with.
    auto [life, cancel] = WithCancel(Context::Background());
    life_ = life;
    cancel_ = cancel;
  }
  ~DeferredTransport() override { Close(); }

  // Starts the server if need be, brings its tool list up to date, copies that list to the owner
  // and only then forwards the request. A tools/call passes only if the definition the caller
  // relied on equals the server's present one.
  Result<std::string> Call(const Context& ctx, std::string_view method, std::string_view params) override {
    auto [callCtx, cancel] = WithCancel(ctx);
    Registration link = life_.OnDone([cancel = cancel] { cancel(); });
    struct Cancel {
      CancelFunc f;
      ~Cancel() { f(); }
    } done{cancel};
    // Looked at after the link is registered, so a Close that falls between the two is not missed.
    if (life_.Done()) return Error::New("MCP session was closed");
    // Taken before adoptCatalog replaces the owner's list; read later, the new definitions would
    // be compared with themselves and no change would show.
    std::vector<ToolDef> known;
    if (const ToolDef* want = ctx.Value(expectedToolKey)) {
      known.push_back(*want);
    } else {
      known = owner_->Tools();
    }
    std::shared_ptr<Client> active;
    {
      // Held across the start, so that first calls arriving together share one server. A failed
      // start leaves active_ empty, and the next call tries again.
      MutexLock g(mu_);
      if (!active_) {
        auto started = start_(callCtx);
        if (!started.ok()) return started.error();
        active_ = std::move(started->first);
        release_ = std::move(started->second);
      }
      active = active_;
    }
    NORVEL_RETURN_IF_ERROR(active->RefreshTools(callCtx));
    owner_->adoptCatalog(*active);
    if (method == "tools/call") {
      std::string name;
      if (auto doc = json::Document::ParseView(params); doc.ok() && doc->Root().IsObject()) {
        json::ValueRef n = doc->Root().FindFold("name");
        if (n.valid() && n.IsString()) name = n.GetString();
      }
      const ToolDef* mine = nullptr;
      for (const auto& d : known) {
        if (d.Name == name) mine = &d;
      }
      std::vector<ToolDef> current = active->Tools();
      const ToolDef* theirs = nullptr;
      for (const auto& d : current) {
        if (d.Name == name) theirs = &d;
      }
      // A tool missing on either side counts as changed. The owner has the new list by now, so a
      // later call based on that list can pass.
      if (mine == nullptr || theirs == nullptr || !(*mine == *theirs)) {
        return Error::New(std::string(kDefinitionChanged));
      }
    }
    return active->transport_->Call(callCtx, method, params);
  }

  Error refresh(const Context& ctx) {
    std::shared_ptr<Client> active;
    {
      MutexLock g(mu_);
      active = active_;
    }
    // Refreshing doesn't start a server; until the first call, the list given to NewDeferred
    // stands.
    if (!active) return Error();
    NORVEL_RETURN_IF_ERROR(active->RefreshTools(ctx));
    owner_->adoptCatalog(*active);
    return Error();
  }

  void Notify(std::string_view method, std::string_view params) override {
    std::shared_ptr<Client> active;
    {
      MutexLock g(mu_);
      active = active_;
    }
    if (active) active->transport_->Notify(method, params);
  }

  std::string Diagnostics() override { return "Deferred MCP server"; }

  bool Failed() override {
    std::shared_ptr<Client> active;
    {
      MutexLock g(mu_);
      active = active_;
    }
    return active && active->Failed();
  }

  void Close() override {
    // Must come before the lock: a call that is still starting the server holds mu_, and
    // cancelling is what lets it give up early.
    cancel_();
    std::function<void()> release;
    {
      MutexLock g(mu_);
      release = std::move(release_);
      // A moved-from function may still hold something, so it is cleared by hand; a second Close
      // then finds nothing to release.
      release_ = nullptr;
      active_.reset();
    }
    if (release) release();
  }

 private:
  // Not owned: the client owns this transport, and a shared pointer back would keep both alive for
  // good.
  Client* owner_;
  DeferredStart start_;
  Mutex mu_;
  std::shared_ptr<Client> active_ GUARDED_BY(mu_);
  std::function<void()> release_ GUARDED_BY(mu_);
  Context life_;
  CancelFunc cancel_;
};

// --- client ---------------------------------------------------------------------------

Client::Client()
    : tools_(std::make_shared<const std::vector<ToolDef>>()),
      changed_(std::make_shared<std::atomic<uint64_t>>(0)) {}

Client::~Client() { Close(); }

std::pair<Client::ToolList, uint64_t> Client::Catalog() const {
  // The list and its version are read under one lock, so they belong together.
  ReaderLock g(toolsMu_);
  return {tools_, version_};
}

std::vector<ToolDef> Client::Tools() const {
  ReaderLock g(toolsMu_);
  return *tools_;
}

uint64_t Client::Version() const {
  ReaderLock g(toolsMu_);
  return version_;
}

void Client::Close() {
  // There is no transport when startWith fails to make one and drops the client.
  if (transport_) transport_->Close();
}

bool Client::Failed() const { return transport_ && transport_->Failed(); }

void Client::adoptCatalog(const Client& other) {
  // Fetched before this client's own lock is taken, so the two locks are never held together here.
  ToolList theirs = other.Catalog().first;
  WriterLock g(toolsMu_);
  // An equal list leaves the version alone, so whoever watches it sees only real changes.
  if (*theirs == *tools_) return;
  tools_ = std::move(theirs);
  version_++;
}

Result<std::vector<ToolDef>> Client::listTools(const Context& ctx) {
  std::vector<ToolDef> all;
  std::set<std::string, std::less<>> seen;
  std::string cursor;
  for (int page = 0; page < kMaxPages; page++) {
    std::string params = "{}";
    if (page > 0) params = "{\"cursor\":" + json::Quote(cursor) + "}";
    NORVEL_ASSIGN_OR_RETURN(std::string raw, transport_->Call(ctx, "tools/list", params));
    toolsPage p;
    NORVEL_RETURN_IF_ERROR(json::Unmarshal(raw.empty() ? std::string_view("null") : raw, p));
    for (auto& t : p.Tools) {
      // The names seen span all pages, so a name repeated on a later page fails the whole listing.
      // Calls pick a tool by name alone, which therefore has to be unique.
      if (t.Name.empty() || !seen.insert(t.Name).second) {
        return Error::New("invalid or duplicate MCP tool name");
      }
      all.push_back(std::move(t));
    }
    if (all.size() > kMaxTools) return Error::New("MCP catalog too large");
    if (p.NextCursor.empty()) return all;
    // Compares with the preceding cursor only. A server that alternates between two cursors gets
    // past this and is stopped by the duplicate names or, if its pages are empty, by the page
    // limit.
    if (page > 0 && p.NextCursor == cursor) return Error::New("MCP cursor did not advance");
    cursor = std::move(p.NextCursor);
  }
  return Error::New("MCP catalog page limit exceeded");
}

Error Client::RefreshTools(const Context& ctx) {
  if (deferred_) return deferred_->refresh(ctx);
  // Held for the whole refresh, so callers arriving together wait and then find the change already
  // applied.
  MutexLock g(refreshMu_);
  // Within a second of a failed refresh this also reports success and leaves the old list in
  // place, so a failing server isn't asked on every call.
  if (changed_->load() == applied_ || Clock::now() < retryAfter_) return Error();
  // The five seconds cover all passes together, not each one.
  auto [lctx, cancel] = WithTimeout(ctx, Seconds(5));
  std::vector<ToolDef> fresh;
  uint64_t seen = 0;
  bool settled = false;
  for (int pass = 0; pass < 3; pass++) {
    // Read before listing. If the count is 4 here and a notice makes it 5 meanwhile, the list may
    // be stale, and the next pass lists again from 5.
    seen = changed_->load();
    auto listed = listTools(lctx);
    if (!listed.ok()) {
      cancel();
      retryAfter_ = Clock::now() + Seconds(1);
      return listed.error();
    }
    fresh = std::move(listed).value();
    if (changed_->load() == seen) {
      settled = true;
      break;
    }
  }
  cancel();
  if (!settled) {
    retryAfter_ = Clock::now() + Seconds(1);
    return Error::New("MCP tool list changed repeatedly during refresh");
  }
  {
    WriterLock w(toolsMu_);
    tools_ = std::make_shared<const std::vector<ToolDef>>(std::move(fresh));
    version_++;
  }
  // Stores the count the list was read at, not the present one, so a notice that came in since
  // then still triggers the next refresh.
  applied_ = seen;
  return Error();
}

Result<std::string> Client::callTool(const Context& ctx, std::string_view name, std::string_view args) {
  std::string params = "{\"name\":" + json::Quote(name) + ",\"arguments\":";
  std::string_view a = str::TrimSpace(args);
  if (a.empty()) a = "{}";
  // Validate returns an error, so true means invalid. The arguments are inserted into params as
  // they are, and broken JSON would spoil the whole request.
  if (json::Validate(a)) return Error::New("MCP tool arguments are not valid JSON");
  params.append(a);
  params += '}';
  NORVEL_ASSIGN_OR_RETURN(std::string raw, transport_->Call(ctx, "tools/call", params));
  callResult r;
  if (Error e = json::Unmarshal(raw.empty() ? std::string_view("null") : raw, r)) {
    return Error::Wrap(i18n::D("工具结果格式不对："), e);
  }
  std::string text;
  bool onlyText = true;
  for (const auto& c : r.Content) {
    if (c.Type == "text") {
      text += c.Text;
    } else {
      // Images and other pieces don't fit into the text, so a caller that prefers structured
      // output gets the raw result instead.
      onlyText = false;
    }
  }
  // A tool reports its own failure inside a successful reply; here it becomes an error carrying
  // the tool's text.
  if (r.IsError) {
    if (text.empty()) return i18n::E("工具执行失败");
    return Error::New(std::move(text));
  }
  if (!tools::PrefersStructuredOutput(ctx)) return text;
  bool structured = !r.StructuredContent.empty() && r.StructuredContent.text != "null";
  if (structured || !onlyText) return raw;
  return text;
}

Result<std::string> Client::CallTool(const Context& ctx, std::string_view name, std::string_view args) {
  return callTool(ctx, name, args);
}

Result<std::string> Client::CallToolExpected(const Context& ctx, const ToolDef& def,
                                             std::string_view args) {
  // Only a deferred client's transport checks the definition itself.
  if (deferred_) return callTool(WithValue(ctx, expectedToolKey, def), def.Name, args);
  NORVEL_RETURN_IF_ERROR(RefreshTools(ctx));
  bool found = false;
  {
    ReaderLock g(toolsMu_);
    for (const auto& t : *tools_) {
      // Compares the whole definition, not just the name, so a tool whose definition changed under
      // the same name is refused.
      if (t == def) {
        found = true;
        break;
      }
    }
  }
  if (!found) return Error::New(std::string(kDefinitionChanged));
  return callTool(ctx, def.Name, args);
}

std::shared_ptr<Client> NewDeferred(std::vector<ToolDef> tools, DeferredStart start) {
  std::shared_ptr<Client> c(new Client());
  {
    WriterLock g(c->toolsMu_);
    c->tools_ = std::make_shared<const std::vector<ToolDef>>(std::move(tools));
    c->version_ = 1;
  }
  auto t = std::make_unique<DeferredTransport>(c.get(), std::move(start));
  // Taken before the move below, which leaves t empty. deferred_ doesn't own the transport;
  // transport_ does.
  c->deferred_ = t.get();
  c->transport_ = std::move(t);
  return c;
}

Result<std::shared_ptr<Client>> startWith(const Context& ctx, Duration timeout,
                                          const std::function<Result<std::unique_ptr<Transport>>(ChangeFunc)>& make) {
  Duration limit = timeout > Duration::zero() ? timeout : Seconds(30);
  // The limit holds for the whole start, stopping a server that failed it
  // included: the handshake and listing leave room for that stop.
  TimePoint deadline = Clock::now() + limit;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  // A limit of 30 seconds leaves 1 second for the stop and 29 for the handshake and listing; one
  // of 2 seconds leaves 400 ms and 1.6 seconds.
  Duration stop = std::min<Duration>(kStopAllowance, limit / 5);
  std::shared_ptr<Client> c(new Client());
  std::shared_ptr<std::atomic<uint64_t>> counter = c->changed_;
  // The callback holds the counter and not the client, so a late notice can't touch a client that
  // is gone, and the transport doesn't keep its owner alive.
  auto made = make([counter] { counter->fetch_add(1); });
  if (!made.ok()) return made.error();
  c->transport_ = std::move(made).value();
  auto [sctx, cancel] = WithDeadline(ctx, deadline - stop);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  auto init = c->transport_->Call(sctx, "initialize", initializeParams());
  if (!init.ok()) {
    c->transport_->CloseBy(deadline);
    std::string diag = c->transport_->Diagnostics();
    Error e = init.error();
    return startupError(i18n::D("MCP 握手失败"),
                        Error::WithCause(i18n::D("MCP 握手失败：") + e.Message() + diag, e));
  }
  c->transport_->Notify("notifications/initialized", "");
  // Read before the first listing, as in RefreshTools: a notice arriving during it leaves applied_
  // behind the counter, and the next refresh lists again.
  uint64_t seen = c->changed_->load();
  auto listed = c->listTools(sctx);
  if (!listed.ok()) {
    c->transport_->CloseBy(deadline);
    return startupError(i18n::D("拉取 MCP 工具清单失败"),
                        Error::Wrap(i18n::D("拉取工具清单失败："), listed.error()));
  }
  {
    WriterLock g(c->toolsMu_);
    c->tools_ = std::make_shared<const std::vector<ToolDef>>(std::move(listed).value());
    c->version_ = 1;
  }
  {
    MutexLock g(c->refreshMu_);
    c->applied_ = seen;
  }
  initializeResult ir;
  // A reply whose capabilities can't be read doesn't fail the start; the client then just doesn't
  // listen for notices.
  bool listChanged = !json::Unmarshal(init->empty() ? std::string_view("null") : *init, ir) &&
                     ir.Caps.ToolsCap.ListChanged;
  if (auto* http = dynamic_cast<HTTPTransport*>(c->transport_.get()); http != nullptr && listChanged) {
    http->startNotifications();
  }
  return c;
}

Result<std::shared_ptr<Client>> Start(const Context& ctx, const StartOptions& o) {
  std::string kind = o.Kind;
  // Without a kind the URL decides: a blank one means a local command over stdio, anything else
  // HTTP.
  if (kind.empty()) kind = str::TrimSpace(o.URL).empty() ? "stdio" : "http";
  if (kind != "stdio" && kind != "http") return i18n::E("不认识的 MCP 传输方式：{kind}", {"kind", kind});
  return startWith(ctx, o.Timeout, [&](ChangeFunc change) -> Result<std::unique_ptr<Transport>> {
    if (kind == "stdio") {
      auto t = startStdio(change, o.Command, o.Args, o.Env);
      if (!t.ok()) return startupError(i18n::D("无法连接 MCP 服务"), t.error());
      return std::move(t).value();
    }
    auto t = startHTTP(change, o.AccessToken, o.URL, o.Headers);
    if (!t.ok()) return startupError(i18n::D("无法连接 MCP 服务"), t.error());
    return std::unique_ptr<Transport>(std::move(t).value());
  });
}

std::string StartupFailure(const Error& err) {
  // The cause is asked before the phase, because a handshake that ran out of time carries both and
  // the timeout says more. The phase is used only when no more specific cause is found.
  if (err.Is(DeadlineExceeded())) return i18n::D("MCP 启动超时");
  if (err.Is(Canceled())) return i18n::D("MCP 启动已取消");
  if (const auto* h = err.As<HTTPStatus>()) return "HTTP " + std::to_string(h->code);
  if (const auto* p = err.As<StartupPhase>()) return p->phase;
  return i18n::D("无法连接 MCP 服务");
}

// The codecs of the records of client.h.
NORVEL_JSON_CODEC_DEFINE(ToolAnnotations);
NORVEL_JSON_CODEC_DEFINE(ToolDef);

}  // namespace norvel::mcpclient

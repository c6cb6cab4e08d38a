/*
 * Serves HTTP on a loopback port and answers each request with a prepared Reply, while the rest of
 * the code builds such replies in four streaming formats. A request is checked, then recorded and
 * matched to a reply under one mutex, and the reply is sent whole or piece by piece, with stalls,
 * pauses and cuts between pieces. Tests queue replies and read the recorded requests from their
 * own thread; one condition variable wakes both waiting tests and stalled replies. The builders
 * keep no state: they turn text, items, blocks or parts into event strings, and each string
 * becomes one piece.
 */
#include "testing/fake_model.h"

#include <httplib.h>

#include <chrono>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/task.h"

namespace norvel::fake {

struct ModelServer::Impl {
  httplib::Server srv;
  int port = 0;
  Task task;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Reply> script;
  // A vector and not a map, because handle takes the first text it finds in the body, and the
  // order of registration decides between texts that both match.
  std::vector<std::pair<std::string, std::deque<Reply>>> keyed;  // in first-given order
  Reply fallback = chat::Stream({});
  std::vector<RecordedRequest> requests;
  RequestCheck check;
  // A count and not a flag, so a release applies to the requests that had arrived by then and
  // leaves later ones to stall.
  uint64_t releases = 0;
  bool stopping = false;

  // Waits for a Release() (or Stop) later than `seen`, the count of
  // releases when the request arrived: a test that saw the request and
  // released it must not lose that release to a stall that starts late.
  void stall(uint64_t seen) {
    std::unique_lock<std::mutex> lk(mu);
    // With seen 2, a Release that came before this line has made releases 3, and the wait ends at
    // once. Both stalls of one reply share the same seen, so a single release ends both.
    cv.wait(lk, [&] { return stopping || releases != seen; });
  }

  // Picks a reply in this order: the check's refusal, the queue of the first matching text, the
  // general script, the default. It runs on a server worker, and a stalled or slow reply keeps
  // that worker until it ends.
  void handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    uint64_t seen = 0;
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.target;
    for (const auto& [k, v] : req.headers) rec.headers.Add(k, v);
    rec.body = req.body;
    for (const auto& [name, f] : req.files) {
      rec.form.push_back({f.name, f.filename, f.content_type, f.content});
    }
    rec.at = Clock::now();
    rec.remotePort = req.remote_port;
    RequestCheck checkNow;
    {
      std::lock_guard<std::mutex> g(mu);
      // Copied so that it runs without mu: a check may then call the server's own locking methods,
      // and a concurrent SetCheck does not pull it away.
      checkNow = check;
    }
    std::optional<Reply> refused;
    if (checkNow) refused = checkNow(rec);
    {
      std::lock_guard<std::mutex> g(mu);
      // Read in the same locked section that makes the request visible. A test that sees the
      // request can only release afterwards, so that release always changes the count from seen.
      seen = releases;
      requests.push_back(std::move(rec));
      std::deque<Reply>* own = nullptr;
      for (auto& [text, replies] : keyed) {
        if (req.body.find(text) != std::string::npos) {
          own = &replies;
          break;
        }
      }
      // A refused request is recorded like the others but uses up no queued reply.
      if (refused) {
        reply = std::move(*refused);
      } else if (own) {
        // A text whose queue has run dry gets the default and not the general script, so keyed
        // requests do not use up replies meant for others.
        if (own->empty()) {
          reply = fallback;
        } else {
          reply = std::move(own->front());
          own->pop_front();
        }
      } else if (!script.empty()) {
        reply = std::move(script.front());
        script.pop_front();
      } else {
        reply = fallback;
      }
      cv.notify_all();
    }
    if (reply.stallBeforeHead) stall(seen);
    res.status = reply.status;
    std::string contentType;
    for (const auto& [k, v] : reply.headers.All()) {
      // Held back from set_header because set_content and the chunked provider take the type as an
      // argument. The name is compared without regard to case.
      if (str::EqualFoldASCII(k, "Content-Type")) {
        contentType = v;
      } else {
        res.set_header(k.c_str(), v);
      }
    }
    // Without pieces the reply goes out whole, and piece settings such as stallAfter and cutAfter
    // have no effect.
    if (reply.pieces.empty()) {
      res.set_content(reply.body, contentType.empty() ? "application/json" : contentType.c_str());
      return;
    }
    if (contentType.empty()) contentType = "text/event-stream";
    // The provider runs after handle has returned, so the reply must outlive this stack frame;
    // shared_ptr also keeps the lambda copyable, as std::function requires.
    auto shared = std::make_shared<Reply>(std::move(reply));
    res.set_chunked_content_provider(contentType, [this, shared, seen](size_t, httplib::DataSink& sink) {
      const Reply& r = *shared;
      for (size_t i = 0; i < r.pieces.size(); i++) {
        // For three pieces and cutAfter 1, piece 0 is written and the false ends the connection
        // before piece 1. The cut is tested before the stall, so at the same index no stall
        // happens.
        if (r.cutAfter && i == *r.cutAfter) return false;
        if (r.stallAfter && i == *r.stallAfter) stall(seen);
        // There is no pause before the first piece: three pieces at 10 ms take about 20 ms.
        if (i > 0 && r.pieceInterval.count() > 0) std::this_thread::sleep_for(r.pieceInterval);
        if (r.stampPieces) {
          std::string piece = r.pieces[i];
          // Only the first marker in a piece is replaced, and on a copy: "a@NOW@b" becomes "a@",
          // the nanosecond count, then "b". The time is taken just before the write, on the same
          // Clock as rec.at.
          size_t at = piece.find("@NOW@");
          if (at != std::string::npos) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            piece.replace(at, 5, "@" + std::to_string(ns));
          }
          if (!sink.write(piece.data(), piece.size())) return false;
          continue;
        }
        if (!sink.write(r.pieces[i].data(), r.pieces[i].size())) return false;
      }
      // A stallAfter equal to the number of pieces holds the stream open after the last one, a
      // case the loop cannot reach. A cutAfter at or past the end sends all the pieces but leaves
      // out the normal end of the body.
      if (r.stallAfter && *r.stallAfter == r.pieces.size()) stall(seen);
      if (r.cutAfter && *r.cutAfter >= r.pieces.size()) return false;
      sink.done();
      return true;
    });
  }
};

ModelServer::ModelServer() : impl_(std::make_unique<Impl>()) {}

ModelServer::~ModelServer() { Stop(); }

// The catch-all patterns send the five methods to handle. Binding before Spawn makes Port() and
// BaseURL() valid when Start returns.
void ModelServer::Start() {
  Impl* p = impl_.get();
  p->srv.set_tcp_nodelay(true);
  // Enough workers for many sessions streaming at once.
  p->srv.new_task_queue = [] { return new httplib::ThreadPool(96); };
  auto h = [p](const httplib::Request& req, httplib::Response& res) { p->handle(req, res); };
  p->srv.Get(".*", h);
  p->srv.Post(".*", h);
  p->srv.Put(".*", h);
  p->srv.Delete(".*", h);
  p->srv.Patch(".*", h);
  p->port = p->srv.bind_to_any_port("127.0.0.1");
  p->task = Spawn("fake-model", [p] { p->srv.listen_after_bind(); });
  // A stop() before the accept loop runs would be lost.
  while (!p->srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The Joinable test makes a second call, or one without Start, do nothing. stopping must be set
// before the join, since a worker stuck in stall() would otherwise keep the server from finishing.
void ModelServer::Stop() {
  Impl* p = impl_.get();
  if (!p->task.Joinable()) return;
  {
    std::lock_guard<std::mutex> g(p->mu);
    p->stopping = true;
    p->cv.notify_all();
  }
  http::CloseIdleConnections();
  p->srv.stop();
  p->task.Join();
}

int ModelServer::Port() const { return impl_->port; }

// Needs Start first, as the port is 0 until then. The prefix is appended as given, so it brings
// its own leading slash.
std::string ModelServer::BaseURL(std::string_view prefix) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(prefix);
}

void ModelServer::Enqueue(Reply r) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->script.push_back(std::move(r));
}

// Texts are compared whole here but searched as substrings in handle. With "a" registered before
// "ab", a body containing "ab" takes from the queue of "a", so register the longer text first.
void ModelServer::EnqueueFor(std::string text, Reply r) {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (auto& [t, replies] : impl_->keyed) {
    if (t == text) {
      replies.push_back(std::move(r));
      return;
    }
  }
  impl_->keyed.emplace_back(std::move(text), std::deque<Reply>{});
  impl_->keyed.back().second.push_back(std::move(r));
}

// The default is copied for each use and not used up, unlike queued replies.
void ModelServer::SetDefault(Reply r) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->fallback = std::move(r);
}

// Ends the stalls of the requests recorded so far; a request that arrives afterwards needs another
// call.
void ModelServer::Release() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->releases++;
  impl_->cv.notify_all();
}

void ModelServer::SetCheck(RequestCheck check) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->check = std::move(check);
}

// Resets the counts that the waiting methods compare with n, so later waits start from 0. Queued
// replies and the release count stay.
void ModelServer::Forget() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->requests.clear();
  impl_->requests.shrink_to_fit();
}

std::vector<RecordedRequest> ModelServer::Requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->requests;
}

size_t ModelServer::RequestCount() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->requests.size();
}

// Waits for a total, not for n more; false means the timeout passed first.
bool ModelServer::WaitForRequests(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

std::vector<RecordedRequest> ModelServer::RequestsWith(std::string_view text) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.body.find(text) != std::string::npos) out.push_back(r);
  }
  return out;
}

bool ModelServer::WaitForRequestsWith(std::string_view text, size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    size_t seen = 0;
    for (const auto& r : impl_->requests) seen += r.body.find(text) != std::string::npos;
    return seen >= n;
  });
}

// The payload must hold no line break: a blank line ends the event, and a new line would need its
// own field name.
std::string Event(std::string_view payload) {
  std::string out = "data: ";
  out += payload;
  out += "\n\n";
  return out;
}

namespace chat {

namespace {
// body runs with the delta object open, so it writes members only and must close whatever it
// opens. TextChunk("hi") gives {"choices":[{"index":0,"delta":{"content":"hi"}}]} as the event's
// data.
std::string delta(const std::function<void(json::Writer&)>& body) {
  json::Writer w;
  w.BeginObject().Key("choices").BeginArray().BeginObject().Key("index").Int(0);
  w.Key("delta").BeginObject();
  body(w);
  w.EndObject().EndObject().EndArray().EndObject();
  return Event(w.str());
}
}  // namespace

std::string TextChunk(std::string_view text) {
  return delta([&](json::Writer& w) { w.Key("content").String(text); });
}

std::string ReasoningChunk(std::string_view reasoning) {
  return delta([&](json::Writer& w) { w.Key("reasoning_content").String(reasoning); });
}

std::string RefusalChunk(std::string_view refusal) {
  return delta([&](json::Writer& w) { w.Key("content").Null().Key("refusal").String(refusal); });
}

// Members can be left out to imitate follow-up fragments: a negative index drops index, an empty
// id drops id and type, and an empty name drops name. arguments is written even when empty.
std::string ToolCallChunk(int index, std::string_view id, std::string_view name,
                          std::string_view arguments) {
  return delta([&](json::Writer& w) {
    w.Key("tool_calls").BeginArray().BeginObject();
    if (index >= 0) w.Key("index").Int(index);
    if (!id.empty()) w.Key("id").String(id).Key("type").String("function");
    w.Key("function").BeginObject();
    if (!name.empty()) w.Key("name").String(name);
    w.Key("arguments").String(arguments);
    w.EndObject().EndObject().EndArray();
  });
}

std::string FinishChunk(std::string_view reason) {
  json::Writer w;
  w.BeginObject().Key("choices").BeginArray().BeginObject().Key("index").Int(0);
  w.Key("delta").BeginObject().EndObject().Key("finish_reason").String(reason);
  w.EndObject().EndArray().EndObject();
  return Event(w.str());
}

// total is written as given and not checked against the sum. choices is an empty array, so the
// usage travels apart from the text.
std::string UsageChunk(int64_t prompt, int64_t completion, int64_t total) {
  json::Writer w;
  w.BeginObject().Key("choices").BeginArray().EndArray().Key("usage").BeginObject();
  w.Key("prompt_tokens").Int(prompt).Key("completion_tokens").Int(completion);
  w.Key("total_tokens").Int(total).EndObject().EndObject();
  return Event(w.str());
}

// rawCode goes in unquoted: pass 429 for a number, or a text with its own quotes for a string.
// Invalid JSON here makes the whole event invalid.
std::string ErrorChunk(std::string_view message, std::string_view type, std::string_view rawCode) {
  json::Writer w;
  w.BeginObject().Key("error").BeginObject().Key("message").String(message);
  w.Key("type").String(type);
  if (!rawCode.empty()) w.Key("code").RawValue(rawCode);
  w.EndObject().EndObject();
  return Event(w.str());
}

std::string Done() { return "data: [DONE]\n\n"; }

// Counts each piece as one completion token: three pieces report 10, 3 and 13.
Reply Text(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const std::string& p : pieces) out.push_back(TextChunk(p));
  out.push_back(FinishChunk("stop"));
  out.push_back(UsageChunk(10, static_cast<int64_t>(pieces.size()),
                           10 + static_cast<int64_t>(pieces.size())));
  return Stream(std::move(out));
}

std::vector<std::string> NumberedPieces(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back("d" + std::to_string(i) + " ");
  return out;
}

std::vector<std::string> ToolCallPieces(int index, std::string_view id, std::string_view name,
                                        std::string_view arguments, size_t parts) {
  std::vector<std::string> out;
  if (parts == 0) parts = 1;
  // Rounds up, so 10 bytes in 4 parts use a step of (10 + 3) / 4 = 3 and split into 3, 3, 3 and 1.
  size_t step = (arguments.size() + parts - 1) / parts;
  if (step == 0) step = 1;
  size_t pos = 0;
  for (size_t i = 0; i < parts; i++) {
    // Once pos passes the end the part is empty, where substr would throw: 5 bytes in 4 parts give
    // 2, 2, 1 and 0. The number of chunks is therefore always parts.
    std::string_view part = pos < arguments.size() ? arguments.substr(pos, step) : "";
    pos += step;
    out.push_back(ToolCallChunk(index, i == 0 ? id : "", i == 0 ? name : "", part));
  }
  return out;
}

Reply Stream(std::vector<std::string> pieces, bool done) {
  Reply r;
  r.pieces = std::move(pieces);
  if (done) r.pieces.push_back(Done());
  return r;
}

Reply ToolCall(std::string_view id, std::string_view name, std::string_view arguments, bool usage) {
  std::vector<std::string> pieces = ToolCallPieces(0, id, name, arguments, 1);
  pieces.push_back(FinishChunk("tool_calls"));
  if (usage) pieces.push_back(UsageChunk(20, 5, 25));
  return Stream(std::move(pieces));
}

}  // namespace chat

Reply ErrorReply(int status, std::string body, std::string_view retryAfter) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  if (!retryAfter.empty()) r.headers.Set("Retry-After", std::string(retryAfter));
  return r;
}

Reply Body(std::string body, std::string_view contentType) {
  Reply r;
  r.body = std::move(body);
  r.headers.Set("Content-Type", std::string(contentType));
  return r;
}

namespace {

std::string quote(std::string_view s) { return json::Quote(s); }

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) out += p;
  return out;
}

std::string commaList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) {
    if (!out.empty()) out += ',';
    out += i;
  }
  return out;
}

}  // namespace

namespace responses {

Item MessageItem(std::vector<std::string> pieces) {
  Item i;
  i.kind = Item::Message;
  i.pieces = std::move(pieces);
  return i;
}

Item ReasoningItem(std::vector<std::string> summary, std::string encrypted) {
  Item i;
  i.kind = Item::Reasoning;
  i.pieces = std::move(summary);
  i.encrypted = std::move(encrypted);
  return i;
}

Item CallItem(std::string callID, std::string name, std::vector<std::string> argumentPieces) {
  Item i;
  i.kind = Item::FunctionCall;
  i.callID = std::move(callID);
  i.name = std::move(name);
  i.pieces = std::move(argumentPieces);
  return i;
}

namespace {

// Generated ids depend only on kind and position, so the events and the final response agree: a
// message at index 0 is "msg_1", a call at index 1 is "fc_2".
std::string itemID(const Item& item, size_t index) {
  if (!item.id.empty()) return item.id;
  const char* prefix = item.kind == Item::Message ? "msg_" : item.kind == Item::Reasoning ? "rs_" : "fc_";
  return prefix + std::to_string(index + 1);
}

// The item as announced (in progress, nothing streamed yet) or finished.
std::string itemJSON(const Item& item, size_t index, bool finished) {
  std::string id = quote(itemID(item, index));
  // An announced item has no text yet, which leaves the content and summary arrays empty and
  // arguments an empty string.
  std::string text = finished ? join(item.pieces) : "";
  std::string status = quote(finished ? item.status : "in_progress");
  switch (item.kind) {
    case Item::Message:
      return R"({"id":)" + id + R"(,"type":"message","status":)" + status +
             R"(,"role":"assistant","content":[)" +
             (finished ? R"({"type":"output_text","text":)" + quote(text) + R"(,"annotations":[]})"
                       : "") +
             "]}";
    case Item::Reasoning:
      return R"({"id":)" + id + R"(,"type":"reasoning","summary":[)" +
             (finished && !item.pieces.empty()
                  ? R"({"type":"summary_text","text":)" + quote(text) + "}"
                  : "") +
             "]" + (finished ? R"(,"encrypted_content":)" + quote(item.encrypted) : "") + "}";
    case Item::FunctionCall:
      return R"({"id":)" + id + R"(,"type":"function_call","status":)" + status +
             R"(,"call_id":)" + quote(item.callID) + R"(,"name":)" + quote(item.name) +
             R"(,"arguments":)" + quote(text) + "}";
  }
  return "{}";
}

// output is a ready comma-separated list of item objects, and a null usage is written as JSON
// null. The id is fixed, so the opening and closing events name the same response.
std::string envelope(std::string_view status, const std::string& output, const Usage* usage) {
  std::string u = usage == nullptr
                      ? "null"
                      : R"({"input_tokens":)" + std::to_string(usage->input) +
                            R"(,"input_tokens_details":{"cached_tokens":0},"output_tokens":)" +
                            std::to_string(usage->output) +
                            R"(,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":)" +
                            std::to_string(usage->total) + "}";
  return R"({"id":"resp_1","object":"response","created_at":1760000000,"status":)" +
         quote(status) + R"(,"model":"fake-model","output":[)" + output +
         R"(],"parallel_tool_calls":true,"tool_choice":"auto","tools":[],"usage":)" + u + "}";
}

}  // namespace

std::string ItemJSON(const Item& item, size_t index) { return itemJSON(item, index, true); }

// members is raw JSON without its braces: type "x" with members "a":1 gives {"type":"x","a":1}.
std::string Event(std::string_view type, std::string_view members) {
  std::string payload = R"({"type":)" + quote(type);
  if (!members.empty()) {
    payload += ',';
    payload += members;
  }
  payload += '}';
  return fake::Event(payload);
}

std::vector<std::string> Events(const std::vector<Item>& items, Usage usage,
                                std::string_view status, bool streamDeltas) {
  std::vector<std::string> out;
  int seq = 0;
  // Numbers the events from 0 in the order they are pushed, so calls to ev must stay in stream
  // order.
  auto ev = [&](std::string_view type, const std::string& members) {
    out.push_back(Event(type, R"("sequence_number":)" + std::to_string(seq++) + "," + members));
  };
  ev("response.created", R"("response":)" + envelope("in_progress", "", nullptr));
  ev("response.in_progress", R"("response":)" + envelope("in_progress", "", nullptr));
  std::vector<std::string> done;
  for (size_t i = 0; i < items.size(); i++) {
    const Item& item = items[i];
    std::string idx = std::to_string(i);
    std::string at = R"("item_id":)" + quote(itemID(item, i)) + R"(,"output_index":)" + idx;
    ev("response.output_item.added",
       R"("output_index":)" + idx + R"(,"item":)" + itemJSON(item, i, false));
    std::string whole = join(item.pieces);
    switch (item.kind) {
      case Item::Message:
        ev("response.content_part.added",
           at + R"(,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]})");
        // Without deltas the text still arrives in the done events and in the final response. The
        // flag affects message items only.
        if (streamDeltas) {
          for (const std::string& p : item.pieces) {
            ev("response.output_text.delta",
               at + R"(,"content_index":0,"delta":)" + quote(p) + R"(,"logprobs":[])");
          }
        }
        ev("response.output_text.done",
           at + R"(,"content_index":0,"text":)" + quote(whole) + R"(,"logprobs":[])");
        ev("response.content_part.done", at + R"(,"content_index":0,"part":{"type":"output_text","text":)" +
                                             quote(whole) + R"(,"annotations":[]})");
        break;
      case Item::Reasoning:
        // Leaves the switch, not the loop: a reasoning item with no summary still gets its
        // output_item.done event and its place in the final output.
        if (item.pieces.empty()) break;
        ev("response.reasoning_summary_part.added",
           at + R"(,"summary_index":0,"part":{"type":"summary_text","text":""})");
        for (const std::string& p : item.pieces) {
          ev("response.reasoning_summary_text.delta",
             at + R"(,"summary_index":0,"delta":)" + quote(p));
        }
        ev("response.reasoning_summary_text.done", at + R"(,"summary_index":0,"text":)" + quote(whole));
        ev("response.reasoning_summary_part.done",
           at + R"(,"summary_index":0,"part":{"type":"summary_text","text":)" + quote(whole) + "}");
        break;
      case Item::FunctionCall:
        for (const std::string& p : item.pieces) {
          ev("response.function_call_arguments.delta", at + R"(,"delta":)" + quote(p));
        }
        ev("response.function_call_arguments.done", at + R"(,"arguments":)" + quote(whole));
        break;
    }
    ev("response.output_item.done", R"("output_index":)" + idx + R"(,"item":)" + ItemJSON(item, i));
    done.push_back(ItemJSON(item, i));
  }
  // A status other than these two ends in response.failed, while the status text itself goes into
  // the envelope unchanged.
  std::string type = status == "completed" ? "response.completed"
                     : status == "incomplete" ? "response.incomplete"
                                              : "response.failed";
  ev(type, R"("response":)" + envelope(status, commaList(done), &usage));
  return out;
}

Reply Stream(std::vector<std::string> events) {
  Reply r;
  r.pieces = std::move(events);
  return r;
}

Reply Answer(const std::vector<Item>& items, Usage usage) { return Stream(Events(items, usage)); }

}  // namespace responses

namespace anthropic {

Block TextBlock(std::vector<std::string> pieces) {
  Block b;
  b.kind = Block::Text;
  b.pieces = std::move(pieces);
  return b;
}

Block ThinkingBlock(std::vector<std::string> pieces, std::string signature) {
  Block b;
  b.kind = Block::Thinking;
  b.pieces = std::move(pieces);
  b.signature = std::move(signature);
  return b;
}

Block ToolUseBlock(std::string id, std::string name, std::vector<std::string> inputPieces) {
  Block b;
  b.kind = Block::ToolUse;
  b.id = std::move(id);
  b.name = std::move(name);
  b.pieces = std::move(inputPieces);
  return b;
}

// The type given here fills the event line only; the payload must repeat it in its own type
// member.
std::string Event(std::string_view type, std::string_view payload) {
  std::string out = "event: ";
  out += type;
  out += "\ndata: ";
  out += payload;
  out += "\n\n";
  return out;
}

std::string Ping() { return Event("ping", R"({"type": "ping"})"); }

// Each block goes start, deltas, stop under its index. Input and cache counts are sent in
// message_start with a fixed output_tokens of 1, and the caller's output count follows in
// message_delta.
std::vector<std::string> Events(const std::vector<Block>& blocks, std::string_view stopReason,
                                Usage usage) {
  std::vector<std::string> out;
  out.push_back(Event(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant",)"
      R"("model":"fake-model","content":[],"stop_reason":null,"stop_sequence":null,"usage":{)"
      R"("input_tokens":)" +
          std::to_string(usage.input) + R"(,"cache_creation_input_tokens":)" +
          std::to_string(usage.cacheCreation) + R"(,"cache_read_input_tokens":)" +
          std::to_string(usage.cacheRead) + R"(,"output_tokens":1}}})"));
  out.push_back(Ping());
  for (size_t i = 0; i < blocks.size(); i++) {
    const Block& b = blocks[i];
    std::string idx = std::to_string(i);
    std::string start;
    switch (b.kind) {
      case Block::Text:
        start = R"({"type":"text","text":""})";
        break;
      case Block::Thinking:
        start = R"({"type":"thinking","thinking":"","signature":""})";
        break;
      case Block::RedactedThinking:
        start = R"({"type":"redacted_thinking","data":)" + quote(b.data) + "}";
        break;
      case Block::ToolUse:
        start = R"({"type":"tool_use","id":)" + quote(b.id) + R"(,"name":)" + quote(b.name) +
                R"(,"input":)" + b.startInput + "}";
        break;
    }
    out.push_back(Event("content_block_start",
                        R"({"type":"content_block_start","index":)" + idx +
                            R"(,"content_block":)" + start + "}"));
    for (const std::string& p : b.pieces) {
      std::string delta;
      switch (b.kind) {
        case Block::Text:
          delta = R"({"type":"text_delta","text":)" + quote(p) + "}";
          break;
        case Block::Thinking:
          delta = R"({"type":"thinking_delta","thinking":)" + quote(p) + "}";
          break;
        case Block::ToolUse:
          delta = R"({"type":"input_json_delta","partial_json":)" + quote(p) + "}";
          break;
        case Block::RedactedThinking:
          // Continues the loop over the pieces, so no delta is sent: this block's data is already
          // complete in its start event.
          continue;
      }
      out.push_back(Event("content_block_delta", R"({"type":"content_block_delta","index":)" +
                                                     idx + R"(,"delta":)" + delta + "}"));
    }
    // The signature comes as its own delta after the thinking text, just before the block stops.
    if (b.kind == Block::Thinking && !b.signature.empty()) {
      out.push_back(Event("content_block_delta",
                          R"({"type":"content_block_delta","index":)" + idx +
                              R"(,"delta":{"type":"signature_delta","signature":)" +
                              quote(b.signature) + "}}"));
    }
    out.push_back(
        Event("content_block_stop", R"({"type":"content_block_stop","index":)" + idx + "}"));
  }
  out.push_back(Event("message_delta",
                      R"({"type":"message_delta","delta":{"stop_reason":)" + quote(stopReason) +
                          R"(,"stop_sequence":null},"usage":{"output_tokens":)" +
                          std::to_string(usage.output) + "}}"));
  out.push_back(Event("message_stop", R"({"type":"message_stop"})"));
  return out;
}

std::string ErrorEvent(std::string_view type, std::string_view message) {
  return Event("error", R"({"type":"error","error":{"type":)" + quote(type) + R"(,"message":)" +
                            quote(message) + "}}");
}

Reply Stream(std::vector<std::string> events) {
  Reply r;
  r.pieces = std::move(events);
  return r;
}

Reply Answer(const std::vector<Block>& blocks, std::string_view stopReason, Usage usage) {
  return Stream(Events(blocks, stopReason, usage));
}

namespace {

// Judges by the leading bytes and returns an empty view for an unknown type. The WEBP test skips
// bytes 4 to 7 and needs the length check first, as substr(8, 4) throws on fewer than 8 bytes.
std::string_view sniff(std::string_view b) {
  if (str::HasPrefix(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (str::HasPrefix(b, "\xff\xd8\xff")) return "image/jpeg";
  if (str::HasPrefix(b, "GIF87a") || str::HasPrefix(b, "GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

Reply invalidRequest(const std::string& message) {
  return ErrorReply(400, R"({"type":"error","error":{"type":"invalid_request_error","message":)" +
                             quote(message) + "}}");
}

}  // namespace

// The check lets a request through when its body is not a JSON object with a messages array, and
// otherwise refuses at the first image that fails.
RequestCheck ImageTypeCheck() {
  return [](const RecordedRequest& r) -> std::optional<Reply> {
    auto doc = json::Document::ParseView(r.body);
    if (!doc.ok() || !doc->Root().IsObject()) return std::nullopt;
    json::ValueRef msgs = doc->Root().Find("messages");
    if (!msgs.valid() || !msgs.IsArray()) return std::nullopt;
    size_t mi = 0;
    for (json::ValueRef m : msgs.GetElements()) {
      json::ValueRef content = m.Find("content");
      size_t ci = 0;
      if (content.valid() && content.IsArray()) {
        for (json::ValueRef block : content.GetElements()) {
          json::ValueRef type = block.Find("type");
          if (type.valid() && type.IsString() && type.GetString() == "image") {
            json::ValueRef src = block.Find("source");
            std::string declared = src.Find("media_type").IsString() ? src.Find("media_type").GetString() : "";
            std::string data = src.Find("data").IsString() ? src.Find("data").GetString() : "";
            auto bytes = base64::StdDecode(data);
            // mi and ci count all messages and blocks, not just images, so the path points into
            // the request: the first block of the second message gives
            // messages.1.content.0.image.source.base64.
            std::string where = "messages." + std::to_string(mi) + ".content." +
                                std::to_string(ci) + ".image.source.base64";
            if (!bytes || sniff(*bytes).empty()) {
              return invalidRequest(where + ": Could not process image");
            }
            // Reached only for a recognised type, so a missing media_type, read as "", cannot
            // match and is refused here.
            if (sniff(*bytes) != declared) {
              return invalidRequest(where + ".data: Image does not match the provided media type " +
                                    declared);
            }
          }
          ci++;
        }
      }
      mi++;
    }
    return std::nullopt;
  };
}

}  // namespace anthropic

namespace gemini {

std::string TextPart(std::string_view text) { return R"({"text":)" + quote(text) + "}"; }

std::string ThoughtPart(std::string_view text) {
  return R"({"text":)" + quote(text) + R"(,"thought":true})";
}

// args is raw JSON and must be valid as it stands; it is left out when empty, as is id.
std::string CallPart(std::string_view name, std::string_view args, std::string_view id) {
  std::string out = R"({"functionCall":{)";
  if (!id.empty()) out += R"("id":)" + quote(id) + ",";
  out += R"("name":)" + quote(name);
  if (!args.empty()) out += R"(,"args":)" + std::string(args);
  out += R"(},"thoughtSignature":"c2lnbmF0dXJl"})";
  return out;
}

// Takes raw bytes and encodes them here, so the caller must not encode them first.
std::string InlinePart(std::string_view mimeType, std::string_view data) {
  return R"({"inlineData":{"mimeType":)" + quote(mimeType) + R"(,"data":)" +
         quote(base64::StdEncode(data)) + "}}";
}

std::string Chunk(const std::vector<std::string>& parts, std::string_view finishReason,
                  Usage usage, int index) {
  std::string out = R"({"candidates":[{"content":{"parts":[)" + commaList(parts) +
                    R"(],"role":"model"})";
  if (!finishReason.empty()) out += R"(,"finishReason":)" + quote(finishReason);
  out += R"(,"index":)" + std::to_string(index) + "}]";
  // total decides whether usage is written at all: with total 0, nonzero prompt or candidates
  // counts are dropped.
  if (usage.total > 0) {
    out += R"(,"usageMetadata":{"promptTokenCount":)" + std::to_string(usage.prompt) +
           R"(,"candidatesTokenCount":)" + std::to_string(usage.candidates);
    if (usage.thoughts > 0) out += R"(,"thoughtsTokenCount":)" + std::to_string(usage.thoughts);
    out += R"(,"totalTokenCount":)" + std::to_string(usage.total) + "}";
  }
  out += R"(,"modelVersion":"fake-model","responseId":"resp-1"})";
  // The service ends its lines with CR LF.
  return "data: " + out + "\r\n\r\n";
}

Reply Stream(std::vector<std::string> chunks) {
  Reply r;
  r.pieces = std::move(chunks);
  return r;
}

Reply Answer(const std::vector<std::string>& parts, Usage usage) {
  std::vector<std::string> chunks;
  for (size_t i = 0; i < parts.size(); i++) {
    // Only the last part's chunk carries STOP and the usage: two parts give one plain chunk and
    // one closing chunk.
    bool last = i + 1 == parts.size();
    chunks.push_back(Chunk({parts[i]}, last ? "STOP" : "", last ? usage : Usage{}));
  }
  // With no parts the loop does not run, and this chunk still delivers the finish reason and the
  // usage.
  if (parts.empty()) chunks.push_back(Chunk({}, "STOP", usage));
  return Stream(std::move(chunks));
}

// The candidate has the same shape as in Chunk, but this is bare JSON without the data prefix,
// usage or response id, so it suits a reply sent whole.
std::string MediaBody(const std::vector<std::string>& parts, std::string_view finishReason) {
  std::string out = R"({"candidates":[{"content":{"parts":[)" + commaList(parts) +
                    R"(],"role":"model"})";
  if (!finishReason.empty()) out += R"(,"finishReason":)" + quote(finishReason);
  out += R"(,"index":0}],"modelVersion":"fake-model"})";
  return out;
}

}  // namespace gemini

}  // namespace norvel::fake

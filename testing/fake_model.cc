#include "testing/fake_model.h"

#include <httplib.h>

#include <chrono>
#include <thread>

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
  Reply fallback = chat::Stream({});
  std::vector<RecordedRequest> requests;
  uint64_t releases = 0;
  bool stopping = false;

  // Waits for a Release() (or Stop) later than `seen`, the count of
  // releases when the request arrived: a test that saw the request and
  // released it must not lose that release to a stall that starts late.
  void stall(uint64_t seen) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return stopping || releases != seen; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> g(mu);
      seen = releases;
      RecordedRequest rec;
      rec.method = req.method;
      rec.path = req.target;
      for (const auto& [k, v] : req.headers) rec.headers.Add(k, v);
      rec.body = req.body;
      rec.at = Clock::now();
      requests.push_back(std::move(rec));
      if (!script.empty()) {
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
      if (str::EqualFoldASCII(k, "Content-Type")) {
        contentType = v;
      } else {
        res.set_header(k.c_str(), v);
      }
    }
    if (reply.pieces.empty()) {
      res.set_content(reply.body, contentType.empty() ? "application/json" : contentType.c_str());
      return;
    }
    if (contentType.empty()) contentType = "text/event-stream";
    auto shared = std::make_shared<Reply>(std::move(reply));
    res.set_chunked_content_provider(contentType, [this, shared, seen](size_t, httplib::DataSink& sink) {
      const Reply& r = *shared;
      for (size_t i = 0; i < r.pieces.size(); i++) {
        if (r.cutAfter && i == *r.cutAfter) return false;
        if (r.stallAfter && i == *r.stallAfter) stall(seen);
        if (i > 0 && r.pieceInterval.count() > 0) std::this_thread::sleep_for(r.pieceInterval);
        if (r.stampPieces) {
          std::string piece = r.pieces[i];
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
      if (r.stallAfter && *r.stallAfter == r.pieces.size()) stall(seen);
      if (r.cutAfter && *r.cutAfter >= r.pieces.size()) return false;
      sink.done();
      return true;
    });
  }
};

ModelServer::ModelServer() : impl_(std::make_unique<Impl>()) {}

ModelServer::~ModelServer() { Stop(); }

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

std::string ModelServer::BaseURL(std::string_view prefix) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(prefix);
}

void ModelServer::Enqueue(Reply r) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->script.push_back(std::move(r));
}

void ModelServer::SetDefault(Reply r) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->fallback = std::move(r);
}

void ModelServer::Release() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->releases++;
  impl_->cv.notify_all();
}

std::vector<RecordedRequest> ModelServer::Requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->requests;
}

size_t ModelServer::RequestCount() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->requests.size();
}

bool ModelServer::WaitForRequests(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

std::string Event(std::string_view payload) {
  std::string out = "data: ";
  out += payload;
  out += "\n\n";
  return out;
}

namespace chat {

namespace {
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

std::string UsageChunk(int64_t prompt, int64_t completion, int64_t total) {
  json::Writer w;
  w.BeginObject().Key("choices").BeginArray().EndArray().Key("usage").BeginObject();
  w.Key("prompt_tokens").Int(prompt).Key("completion_tokens").Int(completion);
  w.Key("total_tokens").Int(total).EndObject().EndObject();
  return Event(w.str());
}

std::string ErrorChunk(std::string_view message, std::string_view type, std::string_view rawCode) {
  json::Writer w;
  w.BeginObject().Key("error").BeginObject().Key("message").String(message);
  w.Key("type").String(type);
  if (!rawCode.empty()) w.Key("code").RawValue(rawCode);
  w.EndObject().EndObject();
  return Event(w.str());
}

std::string Done() { return "data: [DONE]\n\n"; }

Reply Text(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const std::string& p : pieces) out.push_back(TextChunk(p));
  out.push_back(FinishChunk("stop"));
  out.push_back(UsageChunk(10, static_cast<int64_t>(pieces.size()),
                           10 + static_cast<int64_t>(pieces.size())));
  return Stream(std::move(out));
}

std::vector<std::string> ToolCallPieces(int index, std::string_view id, std::string_view name,
                                        std::string_view arguments, size_t parts) {
  std::vector<std::string> out;
  if (parts == 0) parts = 1;
  size_t step = (arguments.size() + parts - 1) / parts;
  if (step == 0) step = 1;
  size_t pos = 0;
  for (size_t i = 0; i < parts; i++) {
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

}  // namespace chat

Reply ErrorReply(int status, std::string body, std::string_view retryAfter) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  if (!retryAfter.empty()) r.headers.Set("Retry-After", std::string(retryAfter));
  return r;
}

}  // namespace norvel::fake

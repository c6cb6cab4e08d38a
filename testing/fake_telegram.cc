/*
 * Answers Bot API calls over HTTP on a loopback port and lets a test steer and observe them. A
 * request with a well-formed path is recorded first, then gets the next scripted answer for its
 * method if one is queued, and otherwise reaches the bot's own state. Handlers on the server's
 * worker threads and the test's calls share one Impl: a mutex guards its state, and a single
 * condition variable wakes held polls, stalled answers and the WaitFor methods. Stop has to wake
 * what is held before it can join the server thread.
 */
#include "testing/fake_telegram.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "base/http.h"
#include "testing/serve_loopback.h"

namespace norvel::fake {

using json = nlohmann::json;

// The HTTP status stays 200 and the 400 is in the body alone, so a client notices the failure only
// by reading "ok".
TelegramAnswer TelegramAnswer::NotOK(std::string description) {
  return {200, json{{"ok", false}, {"error_code", 400}, {"description", description}}.dump(), "", false, false};
}
// The opening text is 30 bytes and the closing quote and brace are 2, so Oversize(100) pads with
// 68 x's to reach exactly 100. The comparison keeps the unsigned subtraction from wrapping; a size
// below 32 yields the bare 32-byte envelope.
TelegramAnswer TelegramAnswer::Oversize(size_t bytes) {
  std::string body = R"({"ok":true,"result":[],"pad":")";
  body.append(bytes > body.size() + 2 ? bytes - body.size() - 2 : 0, 'x');
  body += "\"}";
  return {200, body, "", false, false};
}
TelegramAnswer TelegramAnswer::Redirect(std::string location) { return {302, "", std::move(location), false, false}; }
TelegramAnswer TelegramAnswer::Status(int status, std::string body) { return {status, std::move(body), "", false, false}; }
TelegramAnswer TelegramAnswer::Raw(std::string body) { return {200, std::move(body), "", false, false}; }
// Status 200 with an empty body is the pair that scripted() turns into an empty batch after the
// release.
TelegramAnswer TelegramAnswer::Stall() { return {200, "", "", true, false}; }
// The JSON breaks off inside the message object, so even the whole body would not parse.
TelegramAnswer TelegramAnswer::Cut() { return {200, R"({"ok":true,"result":[{"update_id":1,"message":{)", "", false, true}; }

json TextUpdate(const TextMessage& m) {
  json msg = {{"message_id", m.messageID},
              {"date", 1700000000},
              {"chat", {{"id", m.chat}, {"type", m.chatType}}},
              {"from", {{"id", m.from}, {"is_bot", m.fromBot}, {"first_name", "Ann"}}},
              {"text", m.text}};
  // The title has to be in place before the reply is built, because the reply copies msg["chat"].
  if (!m.title.empty()) msg["chat"]["title"] = m.title;
  if (m.thread != 0) {
    msg["message_thread_id"] = m.thread;
    msg["is_topic_message"] = true;
  }
  if (m.replyToFrom != 0) {
    // The message replied to gets the id just before this one, but at least 1: message 5 replies
    // to 4, and message 1 to 1.
    msg["reply_to_message"] = {{"message_id", m.messageID - 1 > 0 ? m.messageID - 1 : 1},
                               {"date", 1700000000},
                               {"chat", msg["chat"]},
                               {"from", {{"id", m.replyToFrom}, {"is_bot", true}, {"first_name", "Bot"}}},
                               {"text", m.replyToText}};
  }
  if (!m.entities.empty()) {
    json list = json::array();
    for (const auto& [type, offset, length] : m.entities) {
      list.push_back({{"type", type}, {"offset", offset}, {"length", length}});
    }
    msg["entities"] = list;
  }
  return {{"update_id", m.update}, {"message", msg}};
}

struct TelegramServer::Impl {
  // poll() keeps a reference to its Bot while the wait has released the lock. That works because
  // std::map nodes do not move when AddBot or Push inserts another bot, and no bot is erased.
  struct Bot {
    int64_t id = 0;
    std::string username;
    std::deque<json> pending;  // in update_id order of arrival
    uint64_t pollGen = 0;      // the newest poll's number
  };

  std::unique_ptr<httplib::Server> srvp = std::make_unique<httplib::Server>();
  int port = 0;
  std::thread thread;

  // Guards the fields below. Tests and handlers wait on the same cv for different conditions, so
  // wake-ups use notify_all and each waiter tests its own predicate again.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Bot> bots;
  std::map<std::string, std::deque<TelegramAnswer>> script;  // by lower-case method
  std::vector<TelegramCall> calls;
  // sendMessage takes its message ids from here, so they do not start over after Forget().
  int64_t callCount = 0;  // every call, also those forgotten
  std::chrono::milliseconds pollLimit{30000};
  // Zero means no poll fails.
  int64_t failFrom = 0;
  int failStatus = 502;
  // Counts Release() calls; a stall ends once this differs from the number noted when its call was
  // recorded.
  uint64_t releases = 0;
  size_t held = 0;
  bool stopping = false;

  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char may hold.
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', true), "application/json");
  }
  static json error(int code, const std::string& description) {
    return {{"ok", false}, {"error_code", code}, {"description", description}};
  }

  // Sends a scripted answer. Must be called without mu, which a stall locks itself.
  void scripted(const TelegramAnswer& a, uint64_t seen, httplib::Response& res) {
    if (a.stall) {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return stopping || releases != seen; });
      // Only the plain Stall() becomes an empty batch; Status(502, "").Stalled() still ends as a
      // 502.
      if (a.status == 200 && a.body.empty()) return answer(res, 200, {{"ok", true}, {"result", json::array()}});
    }
    res.status = a.status;
    if (!a.location.empty()) res.set_header("Location", a.location);
    if (a.cut) return SetCutContent(res, a.body, "application/json");
    res.set_content(a.body, "application/json");
  }

  // Recording, script and bot state come in that order, so a scripted answer is given even to a
  // token that no bot has. A path that does not fit the route gets its 404 before recording and
  // never shows up in Calls().
  void handle(const httplib::Request& req, httplib::Response& res) {
    static const std::regex route("/bot([^/]*)/([A-Za-z]+)");
    std::smatch m;
    std::string path = req.path;
    if (!std::regex_match(path, m, route)) return answer(res, 404, error(404, "Not Found"));
    TelegramCall call;
    call.token = m[1];
    call.method = m[2];
    call.rawBody = req.body;
    call.at = std::chrono::steady_clock::now();
    // Parsing with exceptions off yields a discarded value for bad JSON; it is stored as null, and
    // rawBody keeps the text.
    call.body = json::parse(req.body, nullptr, false);
    if (call.body.is_discarded()) call.body = nullptr;
    std::string method = lower(call.method);
    if (method == "getupdates" && call.body.is_object() && call.body.contains("offset") &&
        call.body["offset"].is_number_integer()) {
      call.offset = call.body["offset"].get<int64_t>();
    }

    std::optional<TelegramAnswer> a;
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back(call);
      callCount++;
      // Read under the same lock that records the call. A test that sees the call through
      // WaitForCalls and then calls Release() therefore ends this stall, even if the handler has
      // not begun to wait yet.
      seen = releases;
      auto s = script.find(method);
      if (s != script.end() && !s->second.empty()) {
        // Each scripted answer is used up by one call; several for a method are given in the order
        // they were queued.
        a = std::move(s->second.front());
        s->second.pop_front();
      }
      cv.notify_all();
    }
    if (a) return scripted(*a, seen, res);

    // Held for the rest of the handler; poll() passes it to the condition variable, which gives it
    // up while waiting.
    std::unique_lock<std::mutex> lk(mu);
    auto b = bots.find(call.token);
    if (b == bots.end()) return answer(res, 401, error(401, "Unauthorized"));
    Bot& bot = b->second;
    if (!call.body.is_object()) {
      // The service takes an empty body as no parameters.
      if (!req.body.empty()) return answer(res, 400, error(400, "Bad Request: invalid JSON"));
      call.body = json::object();
    }
    if (method == "getme") {
      return answer(res, 200,
                    {{"ok", true},
                     {"result",
                      {{"id", bot.id}, {"is_bot", true}, {"first_name", "Desk"}, {"username", bot.username},
                       {"can_join_groups", true}, {"can_read_all_group_messages", false},
                       {"supports_inline_queries", false}}}});
    }
    if (method == "deletewebhook") return answer(res, 200, {{"ok", true}, {"result", true}, {"description", "Webhook is already deleted"}});
    if (method == "getupdates") return poll(lk, bot, call, res);
    if (method == "sendmessage") {
      const json& p = call.body;
      // A string is accepted as well as an integer, and the reply echoes the value in the form it
      // came.
      if (!p.contains("chat_id") || !(p["chat_id"].is_number_integer() || p["chat_id"].is_string())) {
        return answer(res, 400, error(400, "Bad Request: chat_id is empty"));
      }
      if (!p.contains("text") || !p["text"].is_string() || p["text"].get<std::string>().empty()) {
        return answer(res, 400, error(400, "Bad Request: message text is empty"));
      }
      json chat = {{"id", p["chat_id"]}, {"type", "private"}};
      json sent = {{"message_id", callCount}, {"date", 1700000000}, {"chat", chat},
                   {"from", {{"id", bot.id}, {"is_bot", true}, {"first_name", "Desk"}, {"username", bot.username}}},
                   {"text", p["text"]}};
      if (p.contains("message_thread_id")) sent["message_thread_id"] = p["message_thread_id"];
      return answer(res, 200, {{"ok", true}, {"result", sent}});
    }
    return answer(res, 404, error(404, "Not Found: method not found"));
  }

  // Confirms what lies below the offset, then answers with what is pending
  // from it on, waiting for some up to the poll's timeout.
  void poll(std::unique_lock<std::mutex>& lk, Bot& bot, const TelegramCall& call, httplib::Response& res) {
    const json& p = call.body;
    // A parameter that is missing or not an integer counts as its default rather than as an error.
    auto intParam = [&](const char* k, int64_t def) {
      return p.contains(k) && p[k].is_number_integer() ? p[k].get<int64_t>() : def;
    };
    int64_t offset = intParam("offset", 0), timeout = intParam("timeout", 0), limit = intParam("limit", 100);
    // Limits of 0, -5 and 500 all become 100.
    if (limit <= 0 || limit > 100) limit = 100;
    // Comes before the confirmation and the new poll number, so a failed poll drops no update and
    // does not end an older poll that is still held.
    if (failFrom > 0 && offset >= failFrom) {
      res.status = failStatus;
      res.set_content("<html><body>" + std::to_string(failStatus) + "</body></html>", "text/html");
      return;
    }
    if (offset > 0) {
      // With 10, 11 and 12 pending, an offset of 12 drops the first two and leaves 12 to be
      // delivered.
      std::erase_if(bot.pending, [&](const json& u) { return u["update_id"].get<int64_t>() < offset; });
    }
    // A new number makes every older poll of this bot fail the comparison below; the notify wakes
    // it so that it can answer 409.
    uint64_t gen = ++bot.pollGen;
    cv.notify_all();
    auto ready = [&] {
      for (const json& u : bot.pending) {
        if (u["update_id"].get<int64_t>() >= offset) return true;
      }
      return false;
    };
    // A timeout of 50 seconds is cut to the default limit of 30, and one of 0 or less answers at
    // once with whatever is pending.
    auto until = std::chrono::steady_clock::now() +
                 std::min<std::chrono::milliseconds>(std::chrono::seconds(std::max<int64_t>(timeout, 0)), pollLimit);
    held++;
    cv.notify_all();
    // The predicate is tested before any waiting, so updates that are already pending are returned
    // immediately.
    cv.wait_until(lk, until, [&] { return stopping || bot.pollGen != gen || ready(); });
    held--;
    // Tested before the updates are collected: an overtaken poll gets 409 even if one arrived
    // meanwhile, and the newer poll delivers it.
    if (bot.pollGen != gen) {
      return answer(res, 409,
                    error(409, "Conflict: terminated by other getUpdates request; make sure that only one bot "
                               "instance is running"));
    }
    json result = json::array();
    for (const json& u : bot.pending) {
      // Updates are copied, not removed. Until a later offset confirms them, a repeated poll gets
      // the same ones again.
      if (u["update_id"].get<int64_t>() >= offset && static_cast<int64_t>(result.size()) < limit) result.push_back(u);
    }
    answer(res, 200, {{"ok", true}, {"result", result}});
  }
};

TelegramServer::TelegramServer() : impl_(std::make_unique<Impl>()) {}
TelegramServer::~TelegramServer() { Stop(); }

void TelegramServer::StartTLS(const std::string& certFile, const std::string& keyFile) {
  // The server is swapped before Start(), which registers the handlers on whichever server is
  // there at that moment.
  impl_->srvp = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  Start();
}

void TelegramServer::Start() {
  // The handlers keep this raw pointer. It stays valid because the destructor runs Stop(), which
  // joins the server thread, before Impl goes away.
  Impl* p = impl_.get();
  httplib::Server& srv = *p->srvp;
  srv.new_task_queue = [] { return new httplib::ThreadPool(256); };  // room for many held polls
  srv.set_tcp_nodelay(true);
  srv.set_payload_max_length(16 << 20);
  srv.Post(".*", [p](const httplib::Request& req, httplib::Response& res) { p->handle(req, res); });
  srv.Get(".*", [p](const httplib::Request& req, httplib::Response& res) { p->handle(req, res); });
  p->port = ServeOnLoopback(srv, p->thread);
}

void TelegramServer::Stop() {
  Impl* p = impl_.get();
  // Makes Stop() harmless before Start() and when repeated, as when the destructor follows an
  // explicit call.
  if (!p->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> g(p->mu);
    // Set and announced before the server stops, since a held poll or stall would otherwise keep
    // its worker busy until its own wait ended.
    p->stopping = true;
    p->cv.notify_all();
  }
  // Our own clients' idle connections would hold the server's workers.
  http::CloseIdleConnections();
  p->srvp->stop();
  p->thread.join();
}

int TelegramServer::Port() const { return impl_->port; }
std::string TelegramServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void TelegramServer::AddBot(const std::string& token, int64_t id, const std::string& username) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // A known token keeps its pending updates and only gets the new id and name.
  auto& b = impl_->bots[token];
  b.id = id;
  b.username = username;
}

void TelegramServer::Push(const std::string& token, json update) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // An unknown token becomes a bot here, with id 0 and no name until AddBot fills them in.
  impl_->bots[token].pending.push_back(std::move(update));
  impl_->cv.notify_all();
}

void TelegramServer::Script(const std::string& method, TelegramAnswer answer) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->script[Impl::lower(method)].push_back(std::move(answer));
}

void TelegramServer::Release() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->releases++;
  impl_->cv.notify_all();
}

void TelegramServer::SetPollLimit(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Read when a poll starts to wait, so polls that are already held keep their old deadline.
  impl_->pollLimit = limit;
}

void TelegramServer::FailPollsFrom(int64_t offset, int status) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->failFrom = offset;
  impl_->failStatus = status;
  impl_->cv.notify_all();
}

void TelegramServer::Forget() {
  std::lock_guard<std::mutex> g(impl_->mu);
  // clear() alone would keep the vector's capacity; shrink_to_fit asks for the memory back.
  impl_->calls.clear();
  impl_->calls.shrink_to_fit();
}

std::vector<TelegramCall> TelegramServer::Calls() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->calls;
}

std::vector<TelegramCall> TelegramServer::Calls(const std::string& method) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<TelegramCall> out;
  for (const auto& c : impl_->calls) {
    if (Impl::lower(c.method) == Impl::lower(method)) out.push_back(c);
  }
  return out;
}

// True once n calls are recorded, which happens before they are answered; false if the time runs
// out first. Calls dropped by Forget() do not count.
bool TelegramServer::WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  std::string m = Impl::lower(method);
  return impl_->cv.wait_for(lk, wait, [&] {
    size_t count = 0;
    for (const auto& c : impl_->calls) count += Impl::lower(c.method) == m;
    return count >= n;
  });
}

bool TelegramServer::WaitForHeldPolls(size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, wait, [&] { return impl_->held >= n; });
}

size_t TelegramServer::Pending(const std::string& token) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Looked up with find, because operator[] would create the bot just by asking.
  auto b = impl_->bots.find(token);
  return b == impl_->bots.end() ? 0 : b->second.pending.size();
}

bool TelegramServer::WaitForPendingAtMost(const std::string& token, size_t n,
                                          std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, wait, [&] {
    auto b = impl_->bots.find(token);
    // An unknown token counts as having nothing pending. With n = 0 this waits until each update
    // has been confirmed.
    return b == impl_->bots.end() || b->second.pending.size() <= n;
  });
}

}  // namespace norvel::fake

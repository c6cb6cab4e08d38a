/*
 * Plays a WeChat bot relay on loopback: long-polled messages, sends, typing tickets, QR sign-in
 * and media downloads. A request is turned into a RelayCall, checked for header faults if it is a
 * POST, recorded, and then answered from the script or from the relay's state. Messages stay in a
 * log per bot, and cursors of the form "cur-N" say how much of it a client has taken in; SetResume
 * picks when a cursor counts as a confirmation. Handlers and test threads share Impl under one
 * mutex and one condition variable, so a change that a waiter looks at has to notify it.
 */
#include "testing/fake_wechat_relay.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/http.h"
#include "testing/serve_loopback.h"
#include "testing/mail_peers.h"

namespace norvel::fake {

using json = nlohmann::json;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The cursor names the number of log entries delivered so far: after three messages it is "cur-3",
// and the next poll starts at index 3.
std::string cursorOf(size_t seq) { return "cur-" + std::to_string(seq); }
size_t seqOf(const std::string& cursor) {
  // An empty or foreign cursor counts as 0, the start of the log; so does "cur-" with no digits
  // after it.
  if (cursor.rfind("cur-", 0) != 0) return 0;
  return static_cast<size_t>(std::strtoull(cursor.c_str() + 4, nullptr, 10));
}

// Base64 of a decimal number without leading zeros.
bool validUIN(const std::string& uin) {
  auto d = base64::StdDecode(uin);
  if (!d || d->empty() || d->size() > 10) return false;
  for (char c : *d) {
    if (c < '0' || c > '9') return false;
  }
  // A lone "0" passes, while "012" does not.
  return d->size() == 1 || (*d)[0] != '0';
}

}  // namespace

// Encrypts the whole batch with one PythonAESAll call in ECB mode; raw replaces its 128 argument
// with 0.
std::vector<std::string> WeChatEncryptAll(const std::string& key, const std::vector<std::string>& plains,
                                          bool raw) {
  return PythonAESAll("ECB", raw ? 0 : 128, key, plains);
}

std::string WeChatEncrypt(const std::string& key, const std::string& plain, bool raw) {
  // A batch of one, so the first result is the only one wanted.
  return WeChatEncryptAll(key, {plain}, raw)[0];
}

json WeChatMessage(const std::string& from, json items, const std::string& contextToken, int messageType) {
  return {{"from_user_id", from}, {"to_user_id", "bot"},   {"message_type", messageType},
          {"message_state", 2},   {"item_list", std::move(items)}, {"context_token", contextToken}};
}

json WeChatText(const std::string& from, const std::string& text, const std::string& contextToken) {
  // json::array keeps the single item wrapped in a list; item_list is an array even for one item.
  return WeChatMessage(from, json::array({{{"type", 1}, {"text_item", {{"text", text}}}}}), contextToken);
}

RelayAnswer RelayAnswer::Status(int status, std::string body) { return {status, std::move(body), "", false, false}; }
RelayAnswer RelayAnswer::JSON(json body) { return {200, body.dump(), "", false, false}; }
RelayAnswer RelayAnswer::Raw(std::string body) { return {200, std::move(body), "", false, false}; }
// Here the fixed text is 26 bytes plus 2 to close, so Oversize(100) adds 72 x's. Anything below 28
// gives the 28-byte envelope, as the comparison stops the subtraction from wrapping.
RelayAnswer RelayAnswer::Oversize(size_t bytes) {
  std::string body = R"({"ret":0,"msgs":[],"pad":")";
  body.append(bytes > body.size() + 2 ? bytes - body.size() - 2 : 0, 'x');
  body += "\"}";
  return {200, body, "", false, false};
}
RelayAnswer RelayAnswer::Redirect(std::string location) { return {302, "", std::move(location), false, false}; }
// scripted() recognises status 200 with no body and sends an empty message list once released.
RelayAnswer RelayAnswer::Stall() { return {200, "", "", true, false}; }
RelayAnswer RelayAnswer::Cut() { return {200, R"({"ret":0,"msgs":[{"from_user_id":)", "", false, true}; }

struct WeChatRelay::Impl {
  // The log is append-only, which is what lets a cursor be a plain position in it: confirming
  // moves a number and erases nothing, and an older cursor can replay messages.
  struct Bot {
    std::string id;
    std::vector<json> log;  // every pushed message; seq = index + 1
    size_t confirmed = 0;   // the highest seq a cursor confirmed
    uint64_t pollGen = 0;   // the newest poll's number
  };

  std::unique_ptr<httplib::Server> srvp = std::make_unique<httplib::Server>();
  bool tls = false;
  int port = 0;
  std::thread thread;

  // Guards the state below, and cv serves handlers and waiting tests alike. Helpers that take no
  // lock themselves, such as pending(), headerFault() and cdn(), rely on their caller to hold it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Bot> bots;
  std::map<std::string, std::string> tickets;
  // Keyed by the endpoint exactly as handle() derives it, upper and lower case included.
  std::map<std::string, std::deque<RelayAnswer>> script;
  std::vector<RelayCall> calls;
  std::map<std::string, std::vector<json>> sent;
  std::string qrcode = "qr-default", qrImg = "https://liteapp.weixin.qq.com/q/default";
  // Must not become empty, because the status handler indexes up to size() - 1.
  std::vector<QRState> qrStates = {{"wait"}};
  size_t qrNext = 0;
  std::map<std::string, std::string> media, raw, redirects;
  std::chrono::milliseconds pollLimit{30000};
  // With confirmOnAnswer, a poll's cursor confirms only once that poll is answered without having
  // been overtaken; otherwise it confirms on arrival. With handshake, a poll without a cursor gets
  // a position and no messages.
  bool confirmOnAnswer = false, handshake = false;
  uint64_t releases = 0;
  size_t held = 0;
  bool stopping = false;

  size_t pending(const std::string& token) const {
    auto b = bots.find(token);
    // With 3 messages logged and 1 confirmed, 2 are pending. An unknown token has none.
    return b == bots.end() ? 0 : b->second.log.size() - b->second.confirmed;
  }

  static void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  // Takes mu itself for a stall, so the caller must have let go of it.
  void scripted(const RelayAnswer& a, uint64_t seen, httplib::Response& res) {
    if (a.stall) {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return stopping || releases != seen; });
      // Only a stall without a status or body of its own ends as this empty batch.
      if (a.status == 200 && a.body.empty()) return answer(res, 200, {{"ret", 0}, {"msgs", json::array()}});
    }
    res.status = a.status;
    if (!a.location.empty()) res.set_header("Location", a.location);
    if (a.cut) return SetCutContent(res, a.body, "application/json");
    // Scripted bodies go out as octet-stream even when they hold JSON; the same route also answers
    // scripted media downloads.
    res.set_content(a.body, "application/octet-stream");
  }

  // Returns the first fault found, or an empty string. Header names are looked up in lower case
  // because handle() stores them that way.
  std::string headerFault(const RelayCall& c) const {
    auto h = [&](const char* n) {
      auto it = c.headers.find(n);
      return it == c.headers.end() ? std::string() : it->second;
    };
    // The whole value is compared, so "application/json; charset=utf-8" counts as a fault.
    if (lower(h("content-type")) != "application/json") return "Content-Type is not application/json";
    if (h("authorizationtype") != "ilink_bot_token") return "AuthorizationType is not ilink_bot_token";
    if (h("authorization").rfind("Bearer ", 0) != 0) return "Authorization is not a bearer token";
    if (bots.find(c.token) == bots.end()) return "unknown bot token";
    if (!validUIN(c.uin)) return "X-WECHAT-UIN is not Base64 of a decimal number";
    return "";
  }

  // The order matters: header faults are noted before recording so that tests can read them from
  // the call, but a scripted answer still goes out first, even to a faulty call or an unknown
  // token.
  void handle(const httplib::Request& req, httplib::Response& res) {
    RelayCall call;
    call.method = req.method;
    call.path = req.path;
    for (const auto& [k, v] : req.params) call.query[k] = v;
    for (const auto& [k, v] : req.headers) call.headers[lower(k)] = v;
    call.rawBody = req.body;
    call.body = json::parse(req.body, nullptr, false);
    if (call.body.is_discarded()) call.body = nullptr;
    if (auto h = call.headers.find("authorization"); h != call.headers.end() && h->second.rfind("Bearer ", 0) == 0) {
      // Skips the 7 characters of "Bearer "; a header with another scheme leaves the token empty.
      call.token = h->second.substr(7);
    }
    if (auto h = call.headers.find("x-wechat-uin"); h != call.headers.end()) call.uin = h->second;
    // The endpoint is what Script() and Calls() match. "/c2c/raw/a.png" gives "raw/a.png", so raw
    // files can be scripted one by one; other paths give their last segment, whatever stands
    // before it.
    if (req.path.rfind("/c2c/raw/", 0) == 0) {
      call.endpoint = req.path.substr(5);
    } else {
      call.endpoint = req.path.substr(req.path.rfind('/') + 1);
    }

    std::optional<RelayAnswer> a;
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> g(mu);
      if (req.method == "POST") call.fault = headerFault(call);
      calls.push_back(call);
      // Noted together with the recording, so a Release() that follows WaitForCalls cannot slip in
      // before the stall starts waiting and be missed.
      seen = releases;
      auto s = script.find(call.endpoint);
      if (s != script.end() && !s->second.empty()) {
        a = std::move(s->second.front());
        s->second.pop_front();
      }
      cv.notify_all();
    }
    if (a) return scripted(*a, seen, res);

    std::unique_lock<std::mutex> lk(mu);
    // Media comes before the POST checks, so downloads need no bot headers. The lock stays held
    // while cdn() reads its maps.
    if (req.path.rfind("/c2c/", 0) == 0) return cdn(req, res);
    if (req.method == "GET" && call.endpoint == "get_bot_qrcode") {
      return answer(res, 200, {{"qrcode", qrcode}, {"qrcode_img_content", qrImg}, {"ret", 0}});
    }
    if (req.method == "GET" && call.endpoint == "get_qrcode_status") {
      // A request for another code is told "expired" and does not advance the scripted states.
      if (call.query["qrcode"] != qrcode) return answer(res, 200, {{"status", "expired"}});
      // The last state repeats: with "wait" then "confirmed" scripted, the third and later
      // requests get "confirmed" too.
      const QRState& st = qrStates[std::min(qrNext, qrStates.size() - 1)];
      qrNext++;
      json out = {{"status", st.status}};
      // Fields left empty are omitted from the answer rather than sent as empty strings.
      if (!st.botToken.empty()) out["bot_token"] = st.botToken;
      if (!st.botID.empty()) out["ilink_bot_id"] = st.botID;
      if (!st.baseURL.empty()) out["baseurl"] = st.baseURL;
      if (!st.userID.empty()) out["ilink_user_id"] = st.userID;
      return answer(res, 200, out);
    }
    if (req.method != "POST") return answer(res, 404, {{"ret", -1}, {"errmsg", "not found"}});
    if (!call.fault.empty()) return answer(res, 401, {{"ret", -1}, {"errmsg", call.fault}});
    if (!call.body.is_object()) return answer(res, 400, {{"ret", -1}, {"errmsg", "invalid json"}});
    // operator[] adds no bot here, since an unknown token was already turned away as a fault.
    Bot& bot = bots[call.token];
    if (call.endpoint == "getupdates") return poll(lk, bot, call, res);
    if (call.endpoint == "sendmessage") {
      // A body without "msg" is stored as an empty object, so it still counts as one send.
      sent[call.token].push_back(call.body.value("msg", json::object()));
      cv.notify_all();
      return answer(res, 200, {{"ret", 0}});
    }
    if (call.endpoint == "getconfig") {
      json out = {{"ret", 0}};
      auto t = tickets.find(call.body.value("ilink_user_id", ""));
      // An unknown user and an empty ticket look the same to the client: success without a
      // typing_ticket.
      if (t != tickets.end() && !t->second.empty()) out["typing_ticket"] = t->second;
      return answer(res, 200, out);
    }
    if (call.endpoint == "sendtyping") return answer(res, 200, {{"ret", 0}});
    return answer(res, 404, {{"ret", -1}, {"errmsg", "not found"}});
  }

  // Answers with the log from the client's cursor on, waiting up to the poll limit for something
  // to appear. lk must hold mu; the wait releases it and takes it back.
  void poll(std::unique_lock<std::mutex>& lk, Bot& bot, const RelayCall& call, httplib::Response& res) {
    std::string given = call.body.value("get_updates_buf", "");
    // A client without a cursor resumes after what is confirmed: with 5 messages logged and 3
    // confirmed, it gets the last two and "cur-5".
    size_t from = given.empty() ? bot.confirmed : seqOf(given);
    // The maximum keeps an old cursor from undoing a confirmation, although its poll is still
    // served from the older position.
    if (!confirmOnAnswer) bot.confirmed = std::max(bot.confirmed, from);
    auto empty = [&](const std::string& cursor) {
      answer(res, 200,
             {{"ret", 0},
              {"msgs", json::array()},
              {"get_updates_buf", cursor},
              {"longpolling_timeout_ms", 35000}});
    };
    uint64_t gen = ++bot.pollGen;
    cv.notify_all();
    // Answered at once, even with messages waiting; the client gets them by polling again with the
    // cursor returned here.
    if (handshake && given.empty()) return empty(cursorOf(bot.confirmed));
    auto until = std::chrono::steady_clock::now() + pollLimit;
    held++;
    cv.notify_all();
    // A newer poll ends this one only in confirmOnAnswer mode. Otherwise overlapping polls all
    // stay held, and each delivers the same messages.
    cv.wait_until(lk, until, [&] {
      return stopping || bot.log.size() > from || (confirmOnAnswer && bot.pollGen != gen);
    });
    held--;
    // An overtaken poll hands its own cursor back and confirms nothing, leaving the messages to
    // the newer poll.
    if (confirmOnAnswer && bot.pollGen != gen) return empty(given);
    if (confirmOnAnswer) {
      // Confirms what the client had when it asked, not the messages about to be sent; those need
      // a later poll with the new cursor.
      bot.confirmed = std::max(bot.confirmed, from);
      cv.notify_all();
    }
    json msgs = json::array();
    for (size_t i = from; i < bot.log.size(); i++) msgs.push_back(bot.log[i]);
    // When the wait ends without messages the cursor goes back unchanged, so an empty one stays
    // empty.
    std::string next = msgs.empty() ? given : cursorOf(bot.log.size());
    answer(res, 200, {{"ret", 0}, {"msgs", msgs}, {"get_updates_buf", next}, {"longpolling_timeout_ms", 35000}});
  }

  // Serves media by query parameter and raw files by name. Called with mu held, so it must not
  // lock it again.
  void cdn(const httplib::Request& req, httplib::Response& res) {
    auto notFound = [&] {
      res.status = 404;
      res.set_content("not found: " + std::string(1000, 'n'), "text/plain");
    };
    if (req.path == "/c2c/download") {
      auto m = media.find(req.get_param_value("encrypted_query_param"));
      if (m == media.end()) return notFound();
      return res.set_content(m->second, "application/octet-stream");
    }
    std::string name = req.path.substr(std::string("/c2c/raw/").size());
    // A redirect wins over raw bytes stored under the same name.
    if (auto r = redirects.find(name); r != redirects.end()) {
      res.status = 302;
      res.set_header("Location", r->second);
      return;
    }
    auto r = raw.find(name);
    if (r == raw.end()) return notFound();
    res.set_content(r->second, "application/octet-stream");
  }
};

WeChatRelay::WeChatRelay() : impl_(std::make_unique<Impl>()) {}
WeChatRelay::~WeChatRelay() { Stop(); }

void WeChatRelay::StartTLS(const std::string& certFile, const std::string& keyFile) {
  // Replaced before Start(), which puts the handlers on the current server; the flag makes
  // BaseURL() say https.
  impl_->srvp = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  impl_->tls = true;
  Start();
}

void WeChatRelay::Start() {
  // Captured by the handlers as a raw pointer, which holds because Stop() joins the server thread
  // before Impl is destroyed.
  Impl* p = impl_.get();
  httplib::Server& srv = *p->srvp;
  srv.new_task_queue = [] { return new httplib::ThreadPool(256); };  // room for the held polls of 100 bots
  srv.set_tcp_nodelay(true);
  srv.set_payload_max_length(16 << 20);
  srv.Post(".*", [p](const httplib::Request& req, httplib::Response& res) { p->handle(req, res); });
  srv.Get(".*", [p](const httplib::Request& req, httplib::Response& res) { p->handle(req, res); });
  p->port = ServeOnLoopback(srv, p->thread);
}

void WeChatRelay::Stop() {
  Impl* p = impl_.get();
  // Nothing to do before Start() or after an earlier Stop(), so the destructor can call it
  // regardless.
  if (!p->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> g(p->mu);
    // Wakes held polls and stalls first; stop() and join() would otherwise have to wait for their
    // workers.
    p->stopping = true;
    p->cv.notify_all();
  }
  // Our own clients' idle connections would hold the server's workers.
  http::CloseIdleConnections();
  p->srvp->stop();
  p->thread.join();
}

int WeChatRelay::Port() const { return impl_->port; }
std::string WeChatRelay::BaseURL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::string WeChatRelay::CDNBaseURL() const { return BaseURL() + "/c2c"; }
std::string WeChatRelay::RawURL(const std::string& name) const { return CDNBaseURL() + "/raw/" + name; }

void WeChatRelay::AddBot(const std::string& token, const std::string& botID) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->bots[token].id = botID;
}

void WeChatRelay::Push(const std::string& token, json message) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // An unknown token becomes a known bot by this, and calls that carry it are then no longer
  // faulted for it.
  impl_->bots[token].log.push_back(std::move(message));
  impl_->cv.notify_all();
}

size_t WeChatRelay::Pending(const std::string& token) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->pending(token);
}

// Counts confirmed messages too, unlike Pending().
size_t WeChatRelay::Pushed(const std::string& token) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto b = impl_->bots.find(token);
  return b == impl_->bots.end() ? 0 : b->second.log.size();
}

// Judges by the cursors in recorded polls, not by what is confirmed, so it can be satisfied while
// such a poll is still held. Despite the name an equal cursor is enough: "cur-3" meets n = 3.
bool WeChatRelay::WaitForCursorPast(const std::string& token, size_t n,
                                    std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, wait, [&] {
    for (const RelayCall& c : impl_->calls) {
      // The object check also protects value() below, which throws on any other JSON type.
      if (c.endpoint != "getupdates" || c.token != token || !c.body.is_object()) continue;
      if (seqOf(c.body.value("get_updates_buf", "")) >= n) return true;
    }
    return false;
  });
}

bool WeChatRelay::WaitForConfirmed(const std::string& token, std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  // True at once for a bot with nothing pushed and for an unknown token.
  return impl_->cv.wait_for(lk, wait, [&] { return impl_->pending(token) == 0; });
}

void WeChatRelay::SetTypingTicket(const std::string& user, const std::string& ticket) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->tickets[user] = ticket;
}

void WeChatRelay::SetPollLimit(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->pollLimit = limit;
}

void WeChatRelay::SetResume(bool confirmOnAnswer, bool handshake) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->confirmOnAnswer = confirmOnAnswer;
  impl_->handshake = handshake;
  // Held polls read confirmOnAnswer in their wait condition, so they have to test it again after a
  // change.
  impl_->cv.notify_all();
}

void WeChatRelay::SetQRCode(const std::string& qrcode, const std::string& imgContent) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->qrcode = qrcode;
  impl_->qrImg = imgContent;
  // A new code starts the scripted states from the first again, and requests for the old code now
  // see "expired".
  impl_->qrNext = 0;
}

void WeChatRelay::ScriptQRStates(std::vector<QRState> states) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Keeps the list from being empty, as the status handler requires.
  if (states.empty()) states.push_back({"wait"});
  impl_->qrStates = std::move(states);
  impl_->qrNext = 0;
}

void WeChatRelay::AddMedia(const std::string& param, const std::string& key, const std::string& plain) {
  // Encrypts before any lock is taken; AddMediaBytes locks mu, which is not recursive, so this
  // must not hold it.
  AddMediaBytes(param, WeChatEncrypt(key, plain));
}

void WeChatRelay::AddMediaBytes(const std::string& param, std::string bytes) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->media[param] = std::move(bytes);
}

void WeChatRelay::AddRaw(const std::string& name, std::string bytes) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->raw[name] = std::move(bytes);
}

void WeChatRelay::AddRedirect(const std::string& name, const std::string& location) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->redirects[name] = location;
}

void WeChatRelay::Script(const std::string& endpoint, RelayAnswer answer) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->script[endpoint].push_back(std::move(answer));
}

void WeChatRelay::Release() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->releases++;
  impl_->cv.notify_all();
}

std::vector<RelayCall> WeChatRelay::Calls() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->calls;
}

// Endpoints are compared exactly, so a raw file is found as "raw/" plus its name.
std::vector<RelayCall> WeChatRelay::Calls(const std::string& endpoint) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<RelayCall> out;
  for (const auto& c : impl_->calls) {
    if (c.endpoint == endpoint) out.push_back(c);
  }
  return out;
}

std::vector<json> WeChatRelay::Sent(const std::string& token) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto s = impl_->sent.find(token);
  return s == impl_->sent.end() ? std::vector<json>{} : s->second;
}

// False if the time runs out. Sends that were answered from the script or refused are not stored
// in sent and do not count here.
bool WeChatRelay::WaitForSent(const std::string& token, size_t n,
                              std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, wait, [&] {
    auto s = impl_->sent.find(token);
    return s != impl_->sent.end() && s->second.size() >= n;
  });
}

// Counts recorded calls, among them scripted and faulty ones, and may return before they have been
// answered.
bool WeChatRelay::WaitForCalls(const std::string& endpoint, size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, wait, [&] {
    size_t count = 0;
    for (const auto& c : impl_->calls) count += c.endpoint == endpoint;
    return count >= n;
  });
}

bool WeChatRelay::WaitForHeldPolls(size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  // Counts the polls of all bots together, and only those waiting at this moment.
  return impl_->cv.wait_for(lk, wait, [&] { return impl_->held >= n; });
}

}  // namespace norvel::fake

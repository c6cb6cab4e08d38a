/*
 * Answers the HTTP calls of a WeCom client from registered tables, on a loopback server with a
 * thread of its own. Start routes each GET and POST to one handler, which records the call, then
 * looks for a scripted answer, then tries the token, upload and media paths, and ends in a 404.
 * The Add methods and Script fill the tables under the same mutex the handler takes, so a test can
 * change answers while the server runs. Large bodies are streamed after the handler has let go of
 * that mutex.
 */
#include "testing/fake_wecom_api.h"

#include <httplib.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/http.h"
#include "testing/mail_peers.h"
#include "testing/serve_loopback.h"

namespace norvel::fake {

using json = nlohmann::json;

// The padding block is given in bits: 256 pads to 32 bytes, so a 5-byte text gets 27 bytes of
// value 27, and 0 adds no padding.
std::vector<std::string> WeComEncryptAll(const std::string& key, const std::vector<std::string>& plains,
                                         bool pad) {
  return PythonAESAll("CBC", pad ? 256 : 0, key, plains);
}

std::string WeComEncrypt(const std::string& key, const std::string& plain, bool pad) {
  return WeComEncryptAll(key, {plain}, pad)[0];
}

// The handlers hold a raw pointer to this, so it must outlive the server thread; the destructor's
// Stop joins that thread first.
struct WeComAPIServer::Impl {
  // The Add methods fill this by position, so a new or moved field has to be matched there.
  struct Media {
    int status = 200;
    std::string body;
    std::string disposition;
    std::string location;
    uint64_t announced = 0;  // a length to announce instead of the body's
  };

  httplib::Server srv;
  int port = 0;
  std::thread thread;

  // Guards the tables, the recorded calls and the upload count, which test threads and the
  // server's handlers share.
  mutable std::mutex mu;
  std::map<std::string, std::pair<std::string, std::string>> corps;  // id -> secret, token
  std::map<std::string, std::deque<WeComAPIAnswer>> script;
  std::map<std::string, Media> media;
  std::vector<WeComAPICall> calls;
  // Body bytes sent per media name, added up over repeated requests. The counters are atomic and
  // shared because the streaming callbacks raise them without the mutex.
  std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>> served;
  int uploads = 0;

  void handle(const httplib::Request& req, httplib::Response& res) {
    WeComAPICall call;
    call.method = req.method;
    call.path = req.path;
    // The longer prefix has to come first: "/cgi-bin/gettoken" becomes "gettoken", while
    // "/media/a.jpg" matches only "/" and becomes "media/a.jpg". With "/" first, the former would
    // stay "cgi-bin/gettoken".
    for (const char* prefix : {"/cgi-bin/", "/"}) {
      if (call.path.rfind(prefix, 0) == 0) {
        call.path.erase(0, std::string(prefix).size());
        break;
      }
    }
    // A parameter given twice keeps its last value here, whereas repeated headers are all kept.
    for (const auto& [k, v] : req.params) call.query[k] = v;
    call.contentType = req.get_header_value("Content-Type");
    for (const auto& [k, v] : req.headers) call.headers.emplace_back(k, v);
    for (const auto& [k, f] : req.files) call.files.push_back({f.name, f.filename, f.content_type, f.content});

    std::unique_lock<std::mutex> lk(mu);
    // Recorded before an answer is chosen, so refused, scripted and unknown calls are listed too.
    // It is a copy: the query lookups below may add empty entries to call without changing the
    // record.
    calls.push_back(call);
    // A scripted answer wins over the rules below and is used up by one call; once the queue is
    // empty the path answers by its rule again.
    if (auto s = script.find(call.path); s != script.end() && !s->second.empty()) {
      WeComAPIAnswer a = s->second.front();
      s->second.pop_front();
      res.status = a.status;
      if (a.cut) return SetCutContent(res, a.body, "application/json");
      res.set_content(a.body, "application/json");
      return;
    }
    if (call.path == "gettoken") {
      auto c = corps.find(call.query["corpid"]);
      if (c == corps.end() || c->second.first != call.query["corpsecret"]) {
        res.set_content(json{{"errcode", 40001}, {"errmsg", "invalid credential"}}.dump(), "application/json");
        return;
      }
      res.set_content(json{{"errcode", 0}, {"errmsg", "ok"}, {"access_token", c->second.second}, {"expires_in", 7200}}
                          .dump(),
                      "application/json");
      return;
    }
    if (call.path == "media/upload") {
      bool known = false;
      // The token of any registered corp will do, since an upload does not name its corp.
      for (const auto& [id, c] : corps) known = known || c.second == call.query["access_token"];
      if (!known) {
        res.set_content(json{{"errcode", 40014}, {"errmsg", "invalid access_token"}}.dump(), "application/json");
        return;
      }
      res.set_content(json{{"errcode", 0},
                           {"errmsg", "ok"},
                           {"type", call.query["type"]},
                           {"media_id", "media-" + std::to_string(++uploads)},
                           {"created_at", "1700000000"}}
                          .dump(),
                      "application/json");
      return;
    }
    // Uploads were answered above, so a medium registered as "upload" is never reached. The 6
    // below is the length of "media/".
    if (call.path.rfind("media/", 0) == 0) {
      auto m = media.find(call.path.substr(6));
      if (m != media.end()) {
        const Media& md = m->second;
        res.status = md.status;
        if (!md.location.empty()) res.set_header("Location", md.location);
        if (!md.disposition.empty()) res.set_header("Content-Disposition", md.disposition);
        // The counter is made at the first request for a name and kept when the name is registered
        // again.
        auto& count = served[m->first];
        if (!count) count = std::make_shared<std::atomic<uint64_t>>(0);
        if (md.announced > 0) {
          lk.unlock();
          // One 64 KiB block is sent over and over, so a huge announced length costs little
          // memory. An announced 150 KiB goes out as 64, 64 and 22 KiB.
          auto chunk = std::make_shared<std::string>(64 << 10, 'm');
          res.set_content_provider(md.announced, "application/octet-stream",
                                   [chunk, count](size_t, size_t length, httplib::DataSink& sink) {
                                     size_t n = std::min(length, chunk->size());
                                     // A failed write, as when the client has gone, ends the
                                     // transfer before the block is counted.
                                     if (!sink.write(chunk->data(), n)) return false;
                                     *count += n;
                                     return true;
                                   });
          return;
        }
        // Redirects and bare statuses end here, with the status and headers set above and no
        // content.
        if (md.body.empty()) return;
        // The body can be tens of MiB: written in pieces, outside the lock.
        auto body = std::make_shared<std::string>(md.body);
        lk.unlock();
        // httplib calls this again with the new offset until the whole size is sent, after handle
        // has returned; hence the callback shares ownership of the body and the counter. A body of
        // 2.5 MiB takes three calls: 1, 1 and 0.5 MiB.
        res.set_content_provider(
            body->size(), "application/octet-stream",
            [body, count](size_t offset, size_t length, httplib::DataSink& sink) {
              size_t n = std::min<size_t>(length, 1 << 20);
              sink.write(body->data() + offset, n);
              *count += n;
              return true;
            });
        return;
      }
    }
    // Reached by unregistered media names as well as by unknown paths.
    res.status = 404;
    res.set_content(R"({"errcode":404,"errmsg":"not found"})", "application/json");
  }
};

WeComAPIServer::WeComAPIServer() : impl_(std::make_unique<Impl>()) {}
WeComAPIServer::~WeComAPIServer() { Stop(); }

void WeComAPIServer::Start() {
  Impl* p = impl_.get();
  p->srv.set_payload_max_length(64 << 20);
  p->srv.Get(".*", [p](const httplib::Request& req, httplib::Response& res) { p->handle(req, res); });
  p->srv.Post(".*", [p](const httplib::Request& req, httplib::Response& res) { p->handle(req, res); });
  p->port = ServeOnLoopback(p->srv, p->thread);
}

void WeComAPIServer::Stop() {
  // Makes Stop harmless before Start and when repeated, as when the destructor follows an explicit
  // Stop.
  if (!impl_->thread.joinable()) return;
  // Our own clients' idle connections would hold the server's workers.
  http::CloseIdleConnections();
  impl_->srv.stop();
  impl_->thread.join();
}

int WeComAPIServer::Port() const { return impl_->port; }
std::string WeComAPIServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void WeComAPIServer::AddCorp(const std::string& corpID, const std::string& secret, const std::string& token) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Adding an id again replaces its secret and token, and the old token stops being accepted for
  // uploads unless another corp has it.
  impl_->corps[corpID] = {secret, token};
}

void WeComAPIServer::Script(const std::string& path, WeComAPIAnswer answer) {
  // Answers for one path queue up and are given in the order they were scripted. The path is the
  // shortened form, such as "gettoken".
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->script[path].push_back(std::move(answer));
}

void WeComAPIServer::AddMedia(const std::string& name, std::string body, const std::string& disposition) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->media[name] = {200, std::move(body), disposition, ""};
}

void WeComAPIServer::AddMediaStatus(const std::string& name, int status, std::string body) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->media[name] = {status, std::move(body), "", ""};
}

void WeComAPIServer::AddRedirect(const std::string& name, const std::string& location) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->media[name] = {302, "", "", location};
}

void WeComAPIServer::AddMediaAnnounced(const std::string& name, uint64_t length) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // A length of 0 means nothing is announced, which gives an empty 200 answer.
  impl_->media[name] = {200, "", "", "", length};
}

// Gives 0 for a name that was not requested yet. While a transfer runs the value is a snapshot
// that can still grow.
uint64_t WeComAPIServer::Served(const std::string& name) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->served.find(name);
  return it == impl_->served.end() ? 0 : it->second->load();
}

std::string WeComAPIServer::MediaURL(const std::string& name) const { return BaseURL() + "/media/" + name; }

std::vector<WeComAPICall> WeComAPIServer::Calls() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->calls;
}

std::vector<WeComAPICall> WeComAPIServer::Calls(const std::string& path) const {
  std::vector<WeComAPICall> out;
  // Calls() takes the mutex and returns a copy, so this must not lock it as well; the filtering
  // works on the copy.
  for (auto& c : Calls()) {
    if (c.path == path) out.push_back(c);
  }
  return out;
}

}  // namespace norvel::fake

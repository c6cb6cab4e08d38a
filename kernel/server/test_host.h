// Test support: a server served over a pipe with a host that reads its
// frames, for the server's own tests.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "mobile/pipe.h"
#include "server/server.h"

namespace norvel::server {

// A fresh directory under the system's temporary folder.
inline std::string tempDir() {
  static std::atomic<int> n{0};
  auto p = std::filesystem::temp_directory_path() /
           ("norvel-server-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

// Collects the frames the server writes.
class Capture : public io::Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> g(mu_);
    frames_.emplace_back(data);
    cv_.notify_all();
    return Error();
  }
  // The next frame, or "" after the wait.
  std::string Next(int ms = 10000) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !frames_.empty(); })) return "";
    std::string f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> g(mu_);
    return frames_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
};

// A server reading from a pipe, served on a task of its own.
class Harness {
 public:
  using json = nlohmann::json;

  // pluginHost: with the plugin host (outside the models-only mode).
  explicit Harness(bool mobile = true, std::string dataDir = "", bool pluginHost = false) {
    owns_ = dataDir.empty();
    dir = owns_ ? tempDir() : dataDir;
    Options o;
    o.Version = "1.2.3";
    o.DataHome = dir;
    o.AppDB = dir + "/norvel.db";
    o.ScratchRoot = dir + "/cache/sessions";
    o.Mobile = mobile && !pluginHost;
    o.ModelsOnly = !pluginHost;
    o.ProtectedPaths = {dir};
    o.APIKey = "test-key";  // models without a provider use this key
    srv_ = Server::New(&out, std::move(o)).value();
    serving_ = Spawn("serve", [this] {
      serveErr = srv_->Serve(Context::Background(), pipe.ReadEnd());
      pipe.CloseRead();
      served.Set();
    });
  }
  ~Harness() { Stop(); }

  // Ends the input and waits for the shutdown; the data stay (unless the
  // harness made its own directory and is destroyed).
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    pipe.CloseWrite();
    served.Wait();
    serving_.Join();
    srv_.reset();
    if (owns_ && !keep_) std::filesystem::remove_all(dir);
  }
  // Keeps the data directory for another harness.
  void Keep() { keep_ = true; }

  void Send(std::string_view raw) { ASSERT_FALSE(pipe.Write(raw)); }
  json NextJSON() {
    std::string f = out.Next();
    EXPECT_FALSE(f.empty()) << "no frame";
    if (f.empty()) return json();
    EXPECT_EQ(f.back(), '\n');
    return json::parse(f);
  }

  // Sends a request and returns its reply; other frames that arrive
  // meanwhile are kept for Await.
  json Call(const std::string& method, const json& params) {
    int id = ++nextID_;
    json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    Send(req.dump() + "\n");
    return Await([&](const json& f) { return f.contains("id") && f["id"] == id && !f.contains("method"); });
  }
  // The first frame (already seen or still to come) that matches.
  json Await(const std::function<bool(const json&)>& match, int ms = 15000) {
    return AwaitRaw(match, ms).first;
  }
  // The same, with the frame's text as the server wrote it.
  std::pair<json, std::string> AwaitRaw(const std::function<bool(const json&)>& match, int ms = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (size_t i = 0; i < inbox_.size(); i++) {
        if (match(inbox_[i])) {
          std::pair<json, std::string> f{inbox_[i], raw_[i]};
          inbox_.erase(inbox_.begin() + static_cast<std::ptrdiff_t>(i));
          raw_.erase(raw_.begin() + static_cast<std::ptrdiff_t>(i));
          return f;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "no matching frame; seen: " << seen();
        return {json(), ""};
      }
      std::string f = out.Next(static_cast<int>(left.count()));
      if (!f.empty()) {
        inbox_.push_back(json::parse(f));
        raw_.push_back(f);
      }
    }
  }
  // The first notification of a method (whose params match, when given).
  json AwaitNotice(const std::string& method, const std::function<bool(const json&)>& params = nullptr) {
    return Await([&](const json& f) {
      return f.value("method", "") == method && !f.contains("id") && (!params || params(f["params"]));
    });
  }
  // Every frame seen so far but not taken, and every one that comes in ms.
  std::vector<json> Drain(int ms = 100) {
    for (;;) {
      std::string f = out.Next(ms);
      if (f.empty()) break;
      inbox_.push_back(json::parse(f));
      raw_.push_back(f);
    }
    std::vector<json> all(inbox_.begin(), inbox_.end());
    inbox_.clear();
    raw_.clear();
    return all;
  }
  std::string seen() {
    std::string s;
    for (const auto& f : inbox_) s += f.dump().substr(0, 300) + "\n";
    return s;
  }

  Server& srv() { return *srv_; }

  std::string dir;
  Capture out;
  mobile::Pipe pipe;
  Event served;
  Error serveErr;

 private:
  bool owns_ = true;
  bool keep_ = false;
  bool stopped_ = false;
  int nextID_ = 1000;
  std::deque<json> inbox_;
  std::deque<std::string> raw_;  // the text of each frame in inbox_
  std::unique_ptr<Server> srv_;
  Task serving_;
};

}  // namespace norvel::server

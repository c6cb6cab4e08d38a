// A scripted host on the kernel's C interface, for tests and benchmarks.
//
// It starts the kernel with MobileStart, sends requests with MobileSend and
// keeps every frame the kernel delivers. The kernel's own requests to the
// host (frames with an id and a method) are recorded byte for byte and
// answered from a script on a task of the host's own (never inside the
// frame callback, which runs under the kernel's output lock): a result, an
// error, or silence.
//
//   fake::FrameHost host;
//   ASSERT_EQ(host.Start(dataDir, cacheDir), "");
//   host.SetScript([](const fake::HostRequest& r) {
//     if (r.method == "browser/request") return fake::HostAnswer::Result(R"({"text":"ok"})");
//     return fake::HostAnswer::Error(-32601, "Unsupported mobile host request");
//   });
//   auto started = host.Call("session/start", {...});
//   auto done = host.AwaitNotice("turn/completed");
//   host.HostRequests()[0].frame   // the request as the kernel wrote it
//
// One kernel runs per process, so one FrameHost may be started at a time.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvel::fake {

struct HostRequest {
  std::string method;
  nlohmann::json id;
  nlohmann::json params;
  std::string frame;  // as delivered, trailing line feed included
};

struct HostAnswer {
  enum Kind { kResult, kError, kSilence } kind = kSilence;
  std::string result;  // raw JSON
  int code = 0;
  std::string message;

  static HostAnswer Result(std::string raw) { return {kResult, std::move(raw), 0, ""}; }
  static HostAnswer Error(int code, std::string message) { return {kError, "", code, std::move(message)}; }
  static HostAnswer Silence() { return {}; }
};

using HostScript = std::function<HostAnswer(const HostRequest&)>;

class FrameHost {
 public:
  using json = nlohmann::json;
  using Clock = std::chrono::steady_clock;

  FrameHost();
  ~FrameHost();
  FrameHost(const FrameHost&) = delete;
  FrameHost& operator=(const FrameHost&) = delete;

  // MobileStart with these directories; "" or the kernel's error text.
  std::string Start(const std::string& dataDir, const std::string& cacheDir);
  // MobileStop; frames stay readable.
  void Stop();

  // Answers every later host request (the default answers with silence).
  void SetScript(HostScript script);
  // Sends one frame text; "" or MobileSend's error.
  std::string Send(const std::string& frame);
  // Sends a request and waits for its response (null after the wait).
  json Call(const std::string& method, const json& params,
            std::chrono::milliseconds wait = std::chrono::seconds(60));
  // The first notification of a method whose params match (null after the wait).
  json AwaitNotice(const std::string& method, const std::function<bool(const json&)>& match = nullptr,
                   std::chrono::milliseconds wait = std::chrono::seconds(60));
  // Waits until n host requests arrived; false after the wait.
  bool WaitForHostRequests(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(60));

  std::vector<HostRequest> HostRequests();
  // Every frame delivered so far, as delivered.
  std::vector<std::string> Frames();

  // The frame callback's work, for the C callback.
  void deliver(const char* frame);

 private:
  void answerLoop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::vector<json> parsed_;
  std::vector<bool> taken_;
  std::deque<HostRequest> toAnswer_;
  std::vector<HostRequest> hostRequests_;
  HostScript script_;
  bool stopping_ = false;
  bool started_ = false;
  int nextID_ = 0;
  std::thread answerer_;
};

}  // namespace norvel::fake

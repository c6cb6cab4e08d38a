// Test support: an emitter that answers the host requests of the tool
// families from scripts and records what it was asked, with or without the
// optional settings and attachment interfaces.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "agent/test_support.h"

namespace norvel::agent {

// Reads and writes whole files for tests and stands in for the host during a session. A request
// made on ScriptedEmitter is first encoded and stored under a mutex, then answered by the matching
// callback, or by FakeEmitter when that callback is empty. DesktopEmitter inherits this recording
// and adds fixed replies for settings and attachments, so both kinds of request land in one
// ordered list that Requests copies out.
inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent directories first, since opening an output file does not create them. An
// existing file is overwritten.
inline void spit(const std::string& p, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class ScriptedEmitter : public FakeEmitter {
 public:
  std::function<Result<protocol::BrowserResult>(const protocol::BrowserRequestParams&)> browser;
  std::function<Result<protocol::ComputerResult>(const protocol::ComputerRequestParams&)> computer;
  std::function<Result<protocol::UserInputResponse>(const protocol::UserInputRequestParams&)> ask;

  Result<protocol::BrowserResult> RequestBrowser(const Context& ctx,
                                                 const protocol::BrowserRequestParams& p) override {
    // Recorded before the callback is looked up, so a request that falls through to FakeEmitter
    // still shows up in Requests.
    record(p);
    if (!browser) return FakeEmitter::RequestBrowser(ctx, p);
    return browser(p);
  }
  Result<protocol::ComputerResult> RequestComputer(
      const Context& ctx, const protocol::ComputerRequestParams& p) override {
    record(p);
    if (!computer) return FakeEmitter::RequestComputer(ctx, p);
    return computer(p);
  }
  Result<protocol::UserInputResponse> RequestUserInput(
      const Context& ctx, const protocol::UserInputRequestParams& p) override {
    record(p);
    if (!ask) return FakeEmitter::RequestUserInput(ctx, p);
    return ask(p);
  }

  // The encoded params of every host request, in order.
  std::vector<std::string> Requests() {
    // The copy is made under the lock, so a request recorded on another thread cannot change the
    // vector while it is being read.
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 protected:
  template <class P>
  void record(const P& p) {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(json::Marshal(p).value());
  }

 private:
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The same with the optional settings and attachment operations.
class DesktopEmitter : public ScriptedEmitter, public AppConfigEmitter, public AttachmentEmitter {
 public:
  std::pair<std::string, Error> RequestAppConfig(const Context&,
                                                 const protocol::AppConfigRequest& p) override {
    record(p);
    return {"config: " + p.Action, Error()};
  }
  std::pair<std::string, Error> RequestAttachment(const Context&,
                                                  const protocol::AttachmentRequest& p) override {
    record(p);
    return {"attachment text", attachmentErr};
  }
  // Returned beside the fixed text, not instead of it, so a test can check that both get through.
  Error attachmentErr;
};

}  // namespace norvel::agent

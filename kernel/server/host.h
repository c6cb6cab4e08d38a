// The host side of a running turn: notifications, and the kernel's own
// requests to the host with their waits and result decoding.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/emitter.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/host_records.h"
#include "protocol/records.h"

namespace norvel::server {

class Server;

class HostEmitter : public agent::Emitter, public agent::AppConfigEmitter, public agent::AttachmentEmitter {
 public:
  explicit HostEmitter(Server& s) : s_(s) {}

  // Sends a notification; params is the encoded params record.
  void Notify(std::string_view method, const std::string& params) override;
  void NotifyDelta(std::string_view sessionID, std::string_view turnID, std::string_view itemID,
                   std::string_view delta) override;
  void NotifyItem(std::string_view method, const protocol::ItemNotification& n) override;

  Result<protocol::ApprovalResponse> RequestApproval(const Context& ctx,
                                                     const protocol::ApprovalRequestParams& p) override;
  Result<protocol::ComputerResult> RequestComputer(const Context& ctx,
                                                   const protocol::ComputerRequestParams& p) override;
  Result<protocol::BrowserResult> RequestBrowser(const Context& ctx,
                                                 const protocol::BrowserRequestParams& p) override;
  Result<protocol::UserInputResponse> RequestUserInput(const Context& ctx,
                                                       const protocol::UserInputRequestParams& p) override;
  Result<std::string> RequestSchedule(const Context& ctx, const protocol::ScheduleRequestParams& p) override;
  // These two return the text decoded so far together with a decoding error.
  std::pair<std::string, Error> RequestAppConfig(const Context& ctx, const protocol::AppConfigRequest& p) override;
  std::pair<std::string, Error> RequestAttachment(const Context& ctx,
                                                  const protocol::AttachmentRequest& p) override;

 private:
  Server& s_;
};

// The emitter of a turn the sub-agent hub runs: it passes everything on to
// the host unchanged (the host sees the turn under its own session), notes
// that the turn started and keeps the error its completion reported.
class turnWatcher : public HostEmitter {
 public:
  turnWatcher(Server& s, std::string sessionID, std::function<void()> onStart = nullptr)
      : HostEmitter(s), sessionID_(std::move(sessionID)), onStart_(std::move(onStart)) {}

  void Notify(std::string_view method, const std::string& params) override;

  bool started();
  std::string lastError();

 private:
  const std::string sessionID_;
  const std::function<void()> onStart_;
  std::mutex mu_;
  bool started_ = false;
  std::string lastError_;
};

// Reads the host's answer to "proxy/resolve" (a proxy list as system
// settings write it, its first entry used): the proxy's address, or none
// for a direct connection.
Result<std::optional<std::string>> parseSystemProxy(std::string_view answer);

// "%d 个：..." summary of MCP dials for the diagnostic log.
struct Dial {
  std::string name;
  int64_t nanos = 0;
  bool failed = false;
};
std::string describeDials(const std::vector<Dial>& dials);

}  // namespace norvel::server

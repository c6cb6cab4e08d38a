// The gateway of channel messages into agent sessions and the emitter of
// one channel turn.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "agent/emitter.h"
#include "base/mutex.h"
#include "model/records.h"
#include "plugins/gateway.h"
#include "server/channel_media.h"
#include "server/server.h"

namespace norvel::agent {
class Session;
}

namespace norvel::server {

// The conversations of one connection that may wait for the user's
// decision; a stranger beyond them gets no row.
inline constexpr int64_t kMaxWaitingBindings = 1000;

// Nobody watches a channel conversation: every request for a person at the
// device is refused at once.
class channelEmitter : public agent::Emitter {
 public:
  channelEmitter(Server& server, plugins::Observe observe);
  void Notify(std::string_view method, const std::string& params) override;
  Result<protocol::ApprovalResponse> RequestApproval(const Context& ctx,
                                                     const protocol::ApprovalRequestParams& p) override;
  Result<protocol::BrowserResult> RequestBrowser(const Context& ctx, const protocol::BrowserRequestParams& p) override;
  Result<protocol::ComputerResult> RequestComputer(const Context& ctx,
                                                   const protocol::ComputerRequestParams& p) override;
  Result<std::string> RequestSchedule(const Context& ctx, const protocol::ScheduleRequestParams& p) override;
  Result<protocol::UserInputResponse> RequestUserInput(const Context& ctx,
                                                       const protocol::UserInputRequestParams& p) override;
  // Tells the observer the turn begins.
  void Started() EXCLUDES(mu_);
  // The first error the observer returned.
  Error err();

 private:
  void emit(const plugins::Event& ev) REQUIRES(mu_);

  Server& server_;
  plugins::Observe observe_;
  Mutex mu_{kRankChannelEmitter, "channelEmitterMu"};
  std::map<std::string, protocol::ItemKind> kinds_ GUARDED_BY(mu_);
  std::string final_ GUARDED_BY(mu_);
  // The turn's last item so far is a completed answer with text, from a
  // model call that did not fail (a cut-off answer is no answer).
  bool answered_ GUARDED_BY(mu_) = false;
  bool callFailed_ GUARDED_BY(mu_) = false;
  Error err_ GUARDED_BY(mu_);
};

class channelGateway : public plugins::Gateway {
 public:
  explicit channelGateway(Server& server);
  Error Submit(const Context& ctx, const std::string& pluginUUID, const plugins::Inbound& in,
               const plugins::Observe& observe) override;

  std::string sessionTitle(const model::ChannelBinding& b);
  bool modelSeesImages(int64_t providerID, std::string_view modelName);

 private:
  Result<std::shared_ptr<agent::Session>> sessionFor(const Context& ctx, model::ChannelBinding& b);
  void applyMedia(agent::Session& s, const model::ChannelBinding& b);
  PreparedInput prepareAttachments(const std::string& sessionID, const plugins::Inbound& in);

  Server& server_;
  Mutex mu_;
  std::set<std::string> capLogged_ GUARDED_BY(mu_);  // connections whose cap was logged
};

}  // namespace norvel::server

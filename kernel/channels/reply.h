// Collects the events of one agent turn into the text a channel sends back,
// and can pass streamed assistant text on as it arrives.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "plugins/gateway.h"

namespace norvel::channels {

// Receives each non-empty delta, under the reply's lock: it must not call
// back into the same Reply.
using DeltaHandler = std::function<Error(const std::string& delta)>;

class Reply {
 public:
  explicit Reply(DeltaHandler onDelta = nullptr) : onDelta_(std::move(onDelta)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // The observe function for the gateway; never fails.
  Error Observe(const plugins::Event& ev) EXCLUDES(mu_);
  // An observe function bound to this reply, which must outlive the turn.
  plugins::Observe Observer() {
    return [this](const plugins::Event& ev) { return Observe(ev); };
  }

  // The final text when it is not blank, else the deltas trimmed.
  std::string Text() EXCLUDES(mu_);
  // A turn.failed event with an error text arrived.
  bool Failed() EXCLUDES(mu_);

 private:
  Mutex mu_{kRankChannelReply, "channels.Reply"};
  std::string deltas_ GUARDED_BY(mu_);
  std::string final_ GUARDED_BY(mu_);
  std::string failure_ GUARDED_BY(mu_);
  DeltaHandler onDelta_;
  Error deltaErr_ GUARDED_BY(mu_);
};

// Splits text into pieces of at most n code points, for services that cap a
// message's length.
std::vector<std::string> SplitRunes(std::string_view text, size_t n);

}  // namespace norvel::channels

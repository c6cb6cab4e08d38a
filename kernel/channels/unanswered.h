// What a connection keeps of the messages it took: in the application
// database while their turns run or wait, so that a kernel that did not
// live to answer them tells their conversations once it runs again; and,
// once answered or told, among the latest ones it handled, so that the
// service delivering one once more does not run it again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "plugins/host.h"

namespace norvel::channels {

// Sends one text back to the conversation a message came from.
using ReplyFunc = std::function<Error(const Context& ctx, const std::string& text)>;
// The way back to a conversation from the reply target a message was
// submitted with; none where it can no longer be reached.
using ReachFunc = std::function<ReplyFunc(const std::string& target)>;

// How long one answer may take to deliver.
inline constexpr Duration kReplyDeliveryLimit = std::chrono::seconds(20);
// How long an answer on its way when its connection stops has to arrive.
inline constexpr Duration kStopGrace = std::chrono::seconds(2);
// The pauses between tries of a restart notice: doubling from the first to
// the last, as the host's between attempts.
inline constexpr Duration kNoticeFirstPause = std::chrono::seconds(1);
inline constexpr Duration kNoticeLastPause = std::chrono::seconds(60);

// What a restarted kernel tells a conversation whose n messages it took and
// did not answer, in both languages: it starts before anyone chose one.
std::string InterruptedNotice(size_t n);

// The context of one delivery: it ends kReplyDeliveryLimit after it began,
// or kStopGrace after parent ends, so that an answer already on its way
// when the connection stops still arrives, and one the service holds is
// cut off.
class Delivery {
 public:
  explicit Delivery(const Context& parent);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  Task grace_;
  Registration stopped_;  // declared last: gone first, before the rest
};

class Unanswered {
 public:
  // ctx: the connection's; channel: its name for the log. fingerprints:
  // the service gives its messages no ids, so an id the adapter makes of
  // one may come again as a new message: only a message the service may
  // still hand out again counts as taken before, and nothing is kept of
  // the messages handled.
  Unanswered(const Context& ctx, const plugins::ChannelDeps& deps, std::string channel,
             bool fingerprints = false);
  ~Unanswered();  // Finish
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;

  // Hands the message to take (the dispatcher) and, when it is taken,
  // keeps it for the conversation key, stored at once. target: how the
  // adapter reaches the conversation again ("" for no way). A message
  // without id is taken without being kept.
  bool Take(const std::string& key, const std::string& id, const std::string& target,
            const std::function<bool()>& take) EXCLUDES(mu_);
  // The message's turn began (the gateway let it through): it is stored,
  // and so is every message waiting behind it, if they are not yet.
  void Began(const std::string& key, const std::string& id) EXCLUDES(mu_);
  // Its job is over. cutOff: the connection ended before it was answered;
  // cut off by a shutdown it stays, to be told after the restart. Answered,
  // it is kept among those handled.
  void Ended(const std::string& key, const std::string& id, bool cutOff) EXCLUDES(mu_);

  // Once per connection, before it takes messages: what an earlier run of
  // the kernel left unanswered is told, once per conversation, through
  // reach (tried again with back-off until sent, refused or no longer
  // reachable). Without reach each conversation is to be told when the
  // service delivers one of its messages again (ClaimNotice).
  void Recover(const ReachFunc& reach) EXCLUDES(mu_);
  // Whether the message was taken before, by this kernel or an earlier one
  // (answered, told or to be told): it is not run again. With
  // fingerprints, true once for one an earlier kernel left that the service
  // may still hand out again.
  bool Known(const std::string& id) EXCLUDES(mu_);
  // The service hands out no more of them: the same fingerprint is a new
  // message.
  void ForgetLeft() EXCLUDES(mu_);
  // For a known message whose conversation is still to be told: takes that
  // notice and answers the ids of the messages it is for (none otherwise).
  std::vector<std::string> ClaimNotice(const std::string& id) EXCLUDES(mu_);
  // The notice for them did not go out: it is due again.
  void RestoreNotice(const std::vector<std::string>& ids) EXCLUDES(mu_);

  // After the connection's jobs: ends the notices still being tried (they
  // stay for the next start) and lets go of what waited and never ran,
  // except in a shutdown.
  void Finish() EXCLUDES(mu_);

 private:
  struct entry {
    std::string id, target;
    bool stored = false;
  };
  struct conversation {
    bool open = false;           // a turn of it runs
    std::vector<entry> entries;  // in the order taken
  };

  bool shuttingDown() const;
  bool store(const std::string& key, const entry& e);
  void forget(const std::string& id);
  // The messages (id and conversation) were answered or told.
  void handled(const std::vector<std::pair<std::string, std::string>>& messages);
  // One try of the notice to the conversation of rows; false when it is
  // worth another.
  bool tell(const std::vector<model::ChannelOpenTurn>& rows, const ReachFunc& reach);

  Context ctx_;
  CancelFunc cancel_;
  appdb::ApplicationStore* const db_;
  const std::string connection_;
  const std::string channel_;
  const plugins::ChannelLog log_;
  const std::weak_ptr<const plugins::ConnectionKeep> keep_;
  const bool fingerprints_;
  Mutex mu_{kRankChannelUnanswered, "channels.Unanswered"};
  std::map<std::string, conversation> conversations_ GUARDED_BY(mu_);
  std::set<std::string> left_ GUARDED_BY(mu_);
  bool recovered_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  TaskGroup notices_;
};

}  // namespace norvel::channels

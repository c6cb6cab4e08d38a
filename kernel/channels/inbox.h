// The inbound path of a text channel: drops empty and repeated deliveries,
// runs each message through the gateway on a dispatcher, and answers every
// message it runs with exactly one text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "channels/dispatcher.h"
#include "channels/unanswered.h"
#include "plugins/host.h"

namespace norvel::channels {

class Reply;

// How many accepted message ids a connection remembers.
inline constexpr size_t kRememberedIDs = 1024;
// Turns one connection runs at once, and messages waiting per conversation.
inline constexpr int kConnectionSlots = 4;

// The ids of the messages a connection took most recently, so that one
// the service delivers again runs once. Its owner serialises the calls.
class RecentIDs {
 public:
  bool Has(const std::string& id) const { return seen_.count(id) != 0; }
  // Remembers id, forgetting the oldest beyond kRememberedIDs.
  void Add(const std::string& id);

 private:
  std::unordered_set<std::string> seen_;
  // Grows to kRememberedIDs, then a ring whose oldest is at next_: a
  // connection at rest keeps no room for ids it never took.
  std::vector<std::string> recent_;
  size_t next_ = 0;
};

class TextInbox {
 public:
  // channel: "dingtalk", "feishu" or "telegram".
  TextInbox(const Context& ctx, plugins::ChannelDeps deps, std::string channel);
  ~TextInbox();  // closes
  TextInbox(const TextInbox&) = delete;
  TextInbox& operator=(const TextInbox&) = delete;

  // Takes one message; false when the inbox is closed or the connection is
  // too busy for it now (its id is then not remembered, so a redelivery is
  // tried again). A message without id, conversation key or text, and a
  // repeated one, is accepted and dropped. Until it is answered, the target
  // (how the adapter reaches the conversation again, "" for no way) is kept
  // with the connection's unanswered messages.
  bool Submit(const std::string& messageID, ReplyFunc reply, const plugins::Inbound& in,
              const std::string& target = "") EXCLUDES(mu_);
  // Tells each conversation whose messages an earlier run of the kernel
  // took and never answered, once, that a restart interrupted them; such a
  // message delivered again is not run again, nor is one already answered.
  // Called before the attempt takes messages.
  void TellInterrupted(const ReachFunc& reach) EXCLUDES(mu_);
  // Interrupts the running turns (they send no answer), drops the waiting
  // ones and waits for the workers; later Submits answer false.
  void Close() EXCLUDES(mu_);

 private:
  void answer(const Context& ctx, const std::string& messageID, const plugins::Inbound& in,
              const ReplyFunc& reply);

  Context ctx_;
  CancelFunc cancel_;
  plugins::ChannelDeps deps_;
  const std::string channel_;
  Dispatcher dispatcher_{kConnectionSlots};
  Mutex mu_;
  RecentIDs seen_ GUARDED_BY(mu_);
  std::unique_ptr<Unanswered> unanswered_;
};

// The answer a channel sends for a turn: the reply's text, or one of the
// standard texts for a refused, failed or empty turn.
std::string AnswerText(const Error& submitErr, Reply& reply);

}  // namespace norvel::channels

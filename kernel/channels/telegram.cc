#include "channels/telegram.h"

#include <limits>
#include <map>
#include <mutex>

#include "appdb/store.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "channels/inbox.h"
#include "channels/post.h"
#include "channels/reply.h"
#include "channels/settings.h"
#include "i18n/i18n.h"

namespace norvel::channels::telegram {

namespace {

constexpr int64_t kPollSeconds = 25;
// Updates asked for at once: twenty of the longest messages, each quoting
// another, stay well below the answer limit as the service escapes them.
constexpr int64_t kPollLimit = 20;
constexpr Duration kBusyNoticeLimit = std::chrono::seconds(3);
// A batch that brings nothing new is asked for again only after this long.
constexpr Duration kStaleBatchPause = std::chrono::seconds(1);
// Update ids count up one by one. A step beyond this is no bot's run of
// updates but a broken or hostile answer: taken as the offset, it would
// hide every later update, so it is skipped and the offset stays.
constexpr int64_t kMaxUpdateStep = int64_t{1} << 32;
constexpr const char* kBusyNotice = "The assistant is busy. Please try again.";

template <class T>
struct Envelope {
  bool OK = false;
  T Result{};
  NORVEL_JSON_FIELDS(json::Field("ok", &Envelope::OK), json::Field("result", &Envelope::Result));
};

struct Update {
  int64_t UpdateID = 0;
  std::optional<Message> Msg;
  NORVEL_JSON_FIELDS(json::Field("update_id", &Update::UpdateID),
                     json::Field("message", &Update::Msg, json::Optional));
};

struct PollRequest {
  int64_t Offset = 0;
  int64_t Limit = kPollLimit;
  int64_t Timeout = kPollSeconds;
  std::vector<std::string> AllowedUpdates{"message"};
  NORVEL_JSON_FIELDS(json::Field("offset", &PollRequest::Offset),
                     json::Field("limit", &PollRequest::Limit),
                     json::Field("timeout", &PollRequest::Timeout),
                     json::Field("allowed_updates", &PollRequest::AllowedUpdates));
};

struct SendRequest {
  int64_t ChatID = 0;
  std::string Text;
  int64_t ThreadID = 0;
  NORVEL_JSON_FIELDS(json::Field("chat_id", &SendRequest::ChatID), json::Field("text", &SendRequest::Text),
                     json::Field("message_thread_id", &SendRequest::ThreadID, json::IfSet));
};

struct Empty {
  NORVEL_JSON_FIELDS();
};

// The last update id taken, by connection and token: a new attempt
// confirms what an earlier one already handed to the inbox instead of
// running it again. Across restarts the connection keeps the offset the
// service last answered (which it holds nothing below); the updates it
// hands out again from there were answered, told or never begun.
std::mutex offsetsMu;
std::map<std::pair<std::string, std::string>, int64_t>& offsets() {
  static std::map<std::pair<std::string, std::string>, int64_t> m;
  return m;
}

std::optional<int64_t> lastTaken(const std::string& conn, const std::string& token) {
  std::lock_guard<std::mutex> g(offsetsMu);
  auto it = offsets().find({conn, token});
  if (it == offsets().end()) return std::nullopt;
  return it->second;
}

void keepTaken(const std::string& conn, const std::string& token, int64_t id) {
  std::lock_guard<std::mutex> g(offsetsMu);
  offsets()[{conn, token}] = id;
}

// The poll offset after this id; the last representable id stays the
// offset (and is then skipped as taken).
int64_t offsetAfter(std::optional<int64_t> taken) {
  if (!taken) return 0;
  return *taken == std::numeric_limits<int64_t>::max() ? *taken : *taken + 1;
}

// The UTF-16 offset of each code point boundary of s, as byte positions:
// bounds[i] is the byte where UTF-16 unit i starts, npos inside a pair.
std::vector<size_t> utf16Bounds(std::string_view s) {
  std::vector<size_t> bounds;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t at = pos;
    char32_t r = utf8::Decode(s, &pos);
    bounds.push_back(at);
    if (r >= 0x10000) bounds.push_back(std::string::npos);
  }
  bounds.push_back(s.size());
  return bounds;
}

// The Bot API of one attempt; a turn's reply holds it beyond the attempt.
class botAPI {
 public:
  botAPI(std::string endpoint, Duration limit)
      : endpoint_(std::move(endpoint)), client_(ChannelHTTPClient(limit)) {}

  template <class Req, class Ans>
  Error call(const Context& ctx, const std::string& token, const char* method, const Req& req, Ans* ans) const {
    return PostJSON(ctx, client_, endpoint_ + "/bot" + token + "/" + method, req, ans);
  }
  Error reply(const Context& ctx, const std::string& token, const Message& m, const std::string& text) const {
    for (const std::string& piece : Pieces(text)) {
      Envelope<json::Raw> ans;
      if (Error e = call(ctx, token, "sendMessage", SendRequest{m.Chat.ID, piece, m.ThreadID}, &ans)) return e;
      if (!ans.OK) return RefusedError("Telegram rejected the reply");
    }
    return Error();
  }

 private:
  const std::string endpoint_;
  const http::Client client_;
};

ReplyFunc replyTo(std::shared_ptr<const botAPI> api, std::string token, std::shared_ptr<const Message> m) {
  return [api = std::move(api), token = std::move(token), m = std::move(m)](const Context& c, const std::string& text) {
    return api->reply(c, token, *m, text);
  };
}

// Where a message's chat (and topic) is reached again after a restart.
struct chatTarget {
  int64_t ChatID = 0;
  int64_t ThreadID = 0;
  NORVEL_JSON_FIELDS(json::Field("chat_id", &chatTarget::ChatID),
                     json::Field("message_thread_id", &chatTarget::ThreadID, json::IfSet));
};

class Adapter : public plugins::Channel {
 public:
  explicit Adapter(const Settings& s)
      : api_(std::make_shared<const botAPI>(s.telegramAPIBase, s.telegramRequestLimit)) {}

  std::string ID() const override { return "telegram"; }
  Error Run(const Context& ctx, const plugins::ChannelDeps& deps) override;

 private:
  Error poll(const Context& ctx, const plugins::ChannelDeps& deps, const std::string& token, const User& bot,
             TextInbox& inbox) const;

  const std::shared_ptr<const botAPI> api_;
};

Error Adapter::Run(const Context& ctx, const plugins::ChannelDeps& deps) {
  std::string token(str::TrimSpace(deps.Config ? deps.Config->String("bot_token") : ""));
  if (!ValidToken(token)) return Error::New("Telegram requires a valid bot token");

  Envelope<User> me;
  if (Error e = api_->call(ctx, token, "getMe", Empty{}, &me)) return e;
  if (!me.OK || me.Result.ID == 0 || me.Result.Username.empty()) {
    return Error::New("Telegram rejected the bot token");
  }
  const User bot = me.Result;

  // Replies need no poll: the turns of a failed attempt go on in the
  // connection's inbox beside the next one.
  auto inbox = plugins::Kept<TextInbox>(deps, [&] { return std::make_shared<TextInbox>(ctx, deps, "telegram"); });
  inbox->TellInterrupted([api = api_, token](const std::string& target) -> ReplyFunc {
    chatTarget t;
    if (json::Unmarshal(target, t) || t.ChatID == 0) return nullptr;
    auto m = std::make_shared<Message>();
    m->Chat.ID = t.ChatID;
    m->ThreadID = t.ThreadID;
    return replyTo(api, token, std::move(m));
  });
  return poll(ctx, deps, token, bot, *inbox);
}

Error Adapter::poll(const Context& ctx, const plugins::ChannelDeps& deps, const std::string& token, const User& bot,
                    TextInbox& inbox) const {
  std::optional<int64_t> taken = lastTaken(deps.ConnectionID, token);
  // Kept by the bot's id, not its token, which is a secret.
  const std::string offsetName = "offset:" + std::to_string(bot.ID);
  int64_t confirmed = 0;
  if (deps.OpenTurns) {
    auto stored = deps.OpenTurns->GetChannelCursor(ctx, deps.ConnectionID, offsetName);
    if (stored.ok() && *stored) confirmed = str::ParseInt(**stored).value_or(0);
    if (!taken && confirmed > 0) taken = confirmed - 1;
  }
  bool farLogged = false;
  int64_t limit = kPollLimit;
  while (!ctx.Done()) {
    const int64_t offset = offsetAfter(taken);
    Envelope<std::vector<Update>> batch;
    if (Error e = api_->call(ctx, token, "getUpdates",
                             PollRequest{.Offset = offset, .Limit = limit}, &batch)) {
      if (ctx.Done()) return ctx.Err();
      // A backlog of long messages may not fit one answer: fewer at a time.
      if (IsTooLarge(e) && limit > 1) {
        limit = std::max<int64_t>(1, limit / 2);
        continue;
      }
      return e;
    }
    if (!batch.OK) return Error::New("Telegram rejected polling; check the bot connection");
    deps.Report.Working();
    if (static_cast<int64_t>(batch.Result.size()) < limit) limit = kPollLimit;
    // The service holds nothing below an offset it answered.
    if (deps.OpenTurns && offset > confirmed) {
      if (deps.OpenTurns->SaveChannelCursor(Context::Background(), deps.ConnectionID, offsetName,
                                            std::to_string(offset), false)) {
        deps.Log("telegram connector could not keep its poll offset");
      }
      confirmed = offset;
    }
    bool progressed = false;
    for (const Update& u : batch.Result) {
      if (taken ? u.UpdateID <= *taken : u.UpdateID < 0) continue;
      if (taken && u.UpdateID - *taken > kMaxUpdateStep) {
        if (!farLogged) {
          deps.Log("telegram connector skipped update %lld, far past %lld", static_cast<long long>(u.UpdateID),
                   static_cast<long long>(*taken));
        }
        farLogged = true;
        continue;
      }
      progressed = true;
      if (u.Msg) {
        if (auto in = Normalize(*u.Msg, bot)) {
          ReplyFunc send = replyTo(api_, token, std::make_shared<const Message>(*u.Msg));
          std::string target = json::Marshal(chatTarget{u.Msg->Chat.ID, u.Msg->ThreadID}).value_or("");
          // Update ids are the bot's own: another bot of the connection
          // counts afresh.
          if (!inbox.Submit(std::to_string(bot.ID) + ":" + std::to_string(u.UpdateID), send, *in,
                            target)) {
            if (ctx.Done()) return ctx.Err();
            auto [busyCtx, cancel] = WithTimeout(ctx, kBusyNoticeLimit);
            (void)send(busyCtx, kBusyNotice);
            cancel();
          }
        }
      }
      taken = u.UpdateID;
      keepTaken(deps.ConnectionID, token, u.UpdateID);
    }
    if (!batch.Result.empty() && !progressed) Sleep(ctx, kStaleBatchPause);
  }
  return ctx.Err();
}

}  // namespace

bool ValidToken(std::string_view token) {
  size_t colon = token.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == token.size()) return false;
  for (size_t i = 0; i < colon; i++) {
    if (token[i] < '0' || token[i] > '9') return false;
  }
  for (char c : token.substr(colon + 1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<plugins::Inbound> Normalize(const Message& m, const User& bot) {
  if (!m.From || m.From->IsBot || m.Chat.ID == 0 || m.MessageID == 0) return std::nullopt;
  std::string text(str::TrimSpace(m.Text));
  if (m.Chat.Type == "group" || m.Chat.Type == "supergroup") {
    const std::string target = "@" + bot.Username;
    std::vector<size_t> bounds = utf16Bounds(m.Text);
    const int64_t units = static_cast<int64_t>(bounds.size()) - 1;
    bool matched = false;
    for (const Entity& e : m.Entities) {
      if (e.Type != "mention" || e.Offset < 0 || e.Offset > units || e.Length <= 0 || e.Length > units - e.Offset) {
        continue;
      }
      size_t from = bounds[static_cast<size_t>(e.Offset)], to = bounds[static_cast<size_t>(e.Offset + e.Length)];
      // A bound inside a surrogate pair cuts no whole mention.
      if (from == std::string::npos || to == std::string::npos) continue;
      if (!utf8::EqualFold(std::string_view(m.Text).substr(from, to - from), target)) continue;
      text = std::string(str::TrimSpace(m.Text.substr(0, from) + m.Text.substr(to)));
      matched = true;
      break;
    }
    if (!matched) {
      bool toBot = m.ReplyTo && m.ReplyTo->From && m.ReplyTo->From->ID == bot.ID;
      if (!toBot) return std::nullopt;
    }
  } else if (m.Chat.Type != "private") {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  plugins::Inbound in;
  in.ExternalKey = std::to_string(m.Chat.ID);
  if (m.ThreadID != 0) in.ExternalKey += "/" + std::to_string(m.ThreadID);
  if (m.Chat.Type != "private") in.DisplayName = m.Chat.Title;
  in.SenderID = std::to_string(m.From->ID);
  in.Text = std::move(text);
  return in;
}

std::vector<std::string> Pieces(std::string_view text) { return SplitRunes(text, kPieceLimit); }

std::unique_ptr<plugins::Channel> New() { return std::make_unique<Adapter>(CurrentSettings()); }

void ResetOffsetsForTesting() {
  std::lock_guard<std::mutex> g(offsetsMu);
  offsets().clear();
}

}  // namespace norvel::channels::telegram

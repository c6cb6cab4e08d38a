/*
 * Runs one bot application as a channel: it learns the bot's open id, asks where to open the long
 * connection, and listens there until the connection ends. Each event is decoded in two steps,
 * first as an envelope whose type is checked, then by Normalize, which lets through only text
 * meant for the bot. What passes goes to the inbox with a function that replies to that very
 * message. Run covers a single attempt, while the inbox and the shared API client can outlive it,
 * so turns already started can still reply.
 */
#include "channels/feishu.h"

#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "channels/feishu_client.h"
#include "channels/inbox.h"
#include "channels/post.h"
#include "channels/reply.h"
#include "channels/settings.h"

namespace norvel::channels {
namespace feishu {
namespace {

struct UserID {
  std::string openID;
  NORVEL_JSON_FIELDS(json::Field("open_id", &UserID::openID));
};

struct Sender {
  std::optional<UserID> senderID;
  std::string senderType;
  NORVEL_JSON_FIELDS(json::Field("sender_id", &Sender::senderID, json::Optional),
                     json::Field("sender_type", &Sender::senderType));
};

// key is the text that marks the mention inside the message; Normalize cuts it out when id is the
// bot's.
struct Mention {
  std::string key;
  std::optional<UserID> id;
  NORVEL_JSON_FIELDS(json::Field("key", &Mention::key), json::Field("id", &Mention::id, json::Optional));
};

// content is JSON packed into a string, so Normalize parses it a second time to reach the text.
struct Message {
  std::string messageID, chatID, threadID, chatType, messageType, content;
  std::vector<Mention> mentions;
  NORVEL_JSON_FIELDS(json::Field("message_id", &Message::messageID), json::Field("chat_id", &Message::chatID),
                     json::Field("thread_id", &Message::threadID), json::Field("chat_type", &Message::chatType),
                     json::Field("message_type", &Message::messageType), json::Field("content", &Message::content),
                     json::Field("mentions", &Message::mentions));
};

struct MessageEvent {
  std::optional<Sender> sender;
  std::optional<Message> message;
  NORVEL_JSON_FIELDS(json::Field("sender", &MessageEvent::sender, json::Optional),
                     json::Field("message", &MessageEvent::message, json::Optional));
};

struct Content {
  std::string text;
  NORVEL_JSON_FIELDS(json::Field("text", &Content::text));
};

struct EventHeader {
  std::string eventType;
  NORVEL_JSON_FIELDS(json::Field("event_type", &EventHeader::eventType));
};

// event stays raw so that the type can be checked before the body is decoded as a message.
struct Envelope {
  EventHeader header;
  json::Raw event;
  NORVEL_JSON_FIELDS(json::Field("header", &Envelope::header), json::Field("event", &Envelope::event));
};

void removeAll(std::string& text, std::string_view key) { text = str::ReplaceAll(text, key, ""); }

}  // namespace

// Filters first and builds the record last, so a caller gets either a complete record or nothing.
// Malformed JSON and messages of no interest give the same empty result.
std::optional<Normalized> Normalize(std::string_view eventJSON, std::string_view botOpenID) {
  auto doc = json::Document::ParseView(eventJSON);
  MessageEvent ev;
  if (!doc.ok() || !doc->Root().IsObject() || json::Decode(doc->Root(), ev)) return std::nullopt;
  if (!ev.sender || !ev.sender->senderID || !ev.message) return std::nullopt;
  const Message& m = *ev.message;
  // Other sender types start no turn. The chat id is required because it forms the conversation
  // key, the message id because the reply is addressed to it.
  if (ev.sender->senderType != "user" || m.messageType != "text" || m.chatID.empty() || m.messageID.empty()) {
    return std::nullopt;
  }
  auto content = json::Document::ParseView(m.content);
  Content c;
  if (!content.ok() || !content->Root().IsObject() || json::Decode(content->Root(), c)) return std::nullopt;
  std::string text = c.text;
  // In a group the bot takes only messages that mention it; in a "p2p" chat every text counts.
  if (m.chatType == "group") {
    bool mentioned = false;
    for (const auto& mention : m.mentions) {
      // An empty bot id matches nothing; without that check a mention with an empty open_id would
      // pass for the bot.
      if (mention.id && !botOpenID.empty() && mention.id->openID == botOpenID && !mention.key.empty()) {
        // Only the bot's own marker goes, other people's stay: with key "@_user_1", the text
        // "@_user_1 status" becomes " status", trimmed below to "status".
        removeAll(text, mention.key);
        mentioned = true;
      }
    }
    if (!mentioned) return std::nullopt;
  } else if (m.chatType != "p2p") {
    return std::nullopt;
  }
  Normalized n;
  n.messageID = m.messageID;
  // A thread is a conversation of its own: chat "c1" alone gives "c1", thread "t2" in it gives
  // "c1/t2".
  n.in.ExternalKey = m.threadID.empty() ? m.chatID : m.chatID + "/" + m.threadID;
  n.in.SenderID = ev.sender->senderID->openID;
  n.in.Text = std::string(str::TrimSpace(text));
  // A message that held nothing but the mention is empty by now and is dropped.
  if (n.in.Text.empty()) return std::nullopt;
  return n;
}

std::vector<std::string> SplitReply(std::string_view text) { return SplitRunes(text, kReplyPieceRunes); }

}  // namespace feishu

namespace {

constexpr const char* kNoCredentials = "Feishu requires App ID and App Secret";
constexpr const char* kNoBot = "Feishu bot information unavailable; verify credentials and enable the bot";
// This text and the endpoint one end in a colon because Run appends the underlying error's
// message; the others stand alone.
constexpr const char* kBotUnavailable = "Feishu bot information unavailable: ";
constexpr const char* kEndpointUnavailable = "Feishu long connection endpoint unavailable: ";
constexpr const char* kStopped = "Feishu long connection stopped; verify long-connection event subscription";
constexpr const char* kClosed = "Feishu long connection closed";
constexpr const char* kQueueFull = "Feishu message queue is full";
constexpr const char* kReplyRejected = "Feishu rejected the reply";

// Replies to the message, in pieces; the message's id is also how its
// conversation is reached again after a restart.
ReplyFunc replyTo(std::shared_ptr<const feishu::API> api, std::string messageID) {
  // Owns a share of the client and its own copy of the id, so it can be called after Run has
  // returned.
  return [api = std::move(api), messageID = std::move(messageID)](const Context& ctx, const std::string& text) -> Error {
    for (const auto& piece : feishu::SplitReply(text)) {
      // Stops at the first piece that fails; the pieces before it have already been sent.
      if (Error e = api->Reply(ctx, messageID, piece)) {
        // The text is the same either way, but a refusal stays a refusal, so the caller can still
        // tell it from a failed request.
        return IsRefused(e) ? RefusedError(kReplyRejected) : Error::New(kReplyRejected);
      }
    }
    return Error();
  };
}

// Has no fields: what an attempt needs lives in Run's locals, and what must last longer sits in
// the kept inbox.
class FeishuChannel : public plugins::Channel {
 public:
  std::string ID() const override { return "feishu"; }

  Error Run(const Context& ctx, const plugins::ChannelDeps& deps) override {
    feishu::Credentials creds;
    if (deps.Config) {
      creds.appID = std::string(str::TrimSpace(deps.Config->String("app_id")));
      creds.appSecret = std::string(str::TrimSpace(deps.Config->String("app_secret")));
    }
    // Also catches a missing Config, which leaves both values empty.
    if (creds.appID.empty() || creds.appSecret.empty()) return Error::New(kNoCredentials);
    Settings settings = CurrentSettings();
    // A turn's reply holds it beyond the attempt.
    auto api = std::make_shared<const feishu::API>(settings.feishuOpenBase, creds);

    // A service that does not answer as it should says so; a refusal
    // points at the credentials.
    auto bot = api->BotOpenID(ctx);
    if (!bot.ok()) {
      // Checked first so that a cancelled run is not reported as a problem with the bot.
      if (ctx.Done()) return ctx.Err();
      return IsUnavailable(bot.error()) ? Error::New(kBotUnavailable + bot.error().Message())
                                        : Error::New(kNoBot);
    }
    const std::string botOpenID = *bot;

    // Replies go through the API, not the long connection: the turns of a
    // failed attempt go on in the connection's inbox beside the next one.
    auto inbox = plugins::Kept<TextInbox>(deps, [&] { return std::make_shared<TextInbox>(ctx, deps, "feishu"); });
    inbox->TellInterrupted([api](const std::string& messageID) { return replyTo(api, messageID); });
    // Captures Run's locals by reference, which holds because Listen calls it only before
    // returning. Its result becomes the answer to the platform: no error gives code 200, an error
    // gives 500.
    auto onEvent = [&](std::string_view payload) -> Error {
      auto doc = json::Document::ParseView(payload);
      feishu::Envelope env;
      // Undecodable payloads and other event types count as handled, so they are answered with 200
      // and not as failures.
      if (!doc.ok() || json::Decode(doc->Root(), env)) return Error();
      if (env.header.eventType != "im.message.receive_v1") return Error();
      auto n = feishu::Normalize(env.event.text, botOpenID);
      if (!n) return Error();
      // A refused submission is the one case answered as a failure.
      if (!inbox->Submit(n->messageID, replyTo(api, n->messageID), n->in, n->messageID)) return Error::New(kQueueFull);
      return Error();
    };

    Error err;
    auto endpoint = api->LongConnectionEndpoint(ctx);
    if (!endpoint.ok()) {
      err = endpoint.error();
    } else {
      feishu::ListenOptions opts;
      opts.allowLoopback = settings.allowLoopback;
      opts.onOpen = [&deps] { deps.Report.Working(); };
      err = feishu::Listen(ctx, *endpoint, onEvent, opts);
    }
    // Cancellation also makes the calls above fail, so it is tested before their errors are
    // interpreted.
    if (ctx.Done()) return ctx.Err();
    // A close by the platform is retried like a failure: returning no error
    // would mark the channel stopped for good.
    if (err.Is(feishu::ErrClosed())) return Error::New(kClosed);
    if (!endpoint.ok() && IsUnavailable(err))
      return Error::New(kEndpointUnavailable + err.Message());
    // Covers the remaining endings, among them an endpoint request the platform refused.
    return Error::New(kStopped);
  }
};

}  // namespace

std::unique_ptr<plugins::Channel> feishu::New() { return std::make_unique<FeishuChannel>(); }

}  // namespace norvel::channels

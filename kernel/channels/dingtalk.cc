/*
 * Runs one attempt of the DingTalk connection: it registers over HTTP, opens the websocket it is
 * given, then reads and answers frames one at a time until something fails. Each frame goes
 * through the adapter's handler, which turns a usable robot message into an inbox turn and returns
 * the acknowledgement to write before the next read. The turn's answer never uses the websocket:
 * it is posted by a function holding its own copy of the message and a share of the HTTP client.
 * The address checks read the channel settings anew on each call.
 */
#include "channels/dingtalk.h"

#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "base/websocket.h"
#include "channels/inbox.h"
#include "channels/post.h"
#include "channels/settings.h"

namespace norvel::channels::dingtalk {

namespace {

struct Subscription {
  std::string Type;
  std::string Topic;
  NORVEL_JSON_FIELDS(json::Field("type", &Subscription::Type), json::Field("topic", &Subscription::Topic));
};

struct OpenRequest {
  std::string ClientID;
  std::string ClientSecret;
  std::string UA = "Norvel";
  std::vector<Subscription> Subscriptions;
  NORVEL_JSON_FIELDS(json::Field("clientId", &OpenRequest::ClientID),
                     json::Field("clientSecret", &OpenRequest::ClientSecret), json::Field("ua", &OpenRequest::UA),
                     json::Field("subscriptions", &OpenRequest::Subscriptions));
};

struct OpenAnswer {
  std::string Endpoint;
  std::string Ticket;
  NORVEL_JSON_FIELDS(json::Field("endpoint", &OpenAnswer::Endpoint), json::Field("ticket", &OpenAnswer::Ticket));
};

struct ReplyText {
  std::string Content;
  NORVEL_JSON_FIELDS(json::Field("content", &ReplyText::Content));
};

struct ReplyRequest {
  std::string Kind = "text";
  ReplyText Text;
  NORVEL_JSON_FIELDS(json::Field("msgtype", &ReplyRequest::Kind), json::Field("text", &ReplyRequest::Text));
};

// ErrCode is optional so that an answer without the field can be told from errcode 0; reply counts
// only a present 0 as delivered.
struct ReplyAnswer {
  std::optional<int64_t> ErrCode;
  NORVEL_JSON_FIELDS(json::Field("errcode", &ReplyAnswer::ErrCode, json::Optional));
};

constexpr Duration kRequestLimit = std::chrono::seconds(15);
constexpr Duration kAckWriteLimit = std::chrono::seconds(5);
constexpr Duration kCloseLimit = std::chrono::seconds(1);

// The shared part of both checks: the scheme, no user information or
// fragment, the default port.
bool serviceURL(const url::URL& u, std::string_view scheme) {
  if (u.scheme != scheme || !u.hasAuthority || u.hasUserinfo || u.hasFragment) return false;
  return u.port.empty() || u.port == "443";
}

// An expiry equal to the current time already counts as expired; 0 or a negative value never does.
bool expired(const Callback& c) { return c.WebhookExpiry > 0 && timeutil::UnixMillis() >= c.WebhookExpiry; }

// Posts text to the message's session webhook, in pieces.
Error reply(const Context& ctx, const http::Client& client, const Callback& c, const std::string& text);

// The returned function owns all it needs, since it is called after handle has returned.
ReplyFunc replyTo(std::shared_ptr<const http::Client> client, Callback c) {
  return [client = std::move(client), c = std::move(c)](const Context& ctx, const std::string& text) {
    return reply(ctx, *client, c, text);
  };
}

// Where a message's conversation is reached again after a restart: its
// session webhook, while that is valid.
struct webhookTarget {
  std::string Webhook;
  int64_t Expiry = 0;
  NORVEL_JSON_FIELDS(json::Field("webhook", &webhookTarget::Webhook), json::Field("expiry", &webhookTarget::Expiry));
};

class Adapter : public plugins::Channel {
 public:
  Adapter() : client_(std::make_shared<const http::Client>(ChannelHTTPClient(kRequestLimit))) {}
  std::string ID() const override { return "dingtalk"; }
  Error Run(const Context& ctx, const plugins::ChannelDeps& deps) override;

 private:
  std::optional<Ack> handle(const Frame& f, TextInbox& inbox);

  plugins::ChannelLog log_;

  // A turn's reply holds it beyond the attempt.
  const std::shared_ptr<const http::Client> client_;
};

Error Adapter::Run(const Context& ctx, const plugins::ChannelDeps& deps) {
  std::string id, secret;
  if (deps.Config) {
    // Trimming comes before the empty check, so a value of blanks counts as missing.
    id = std::string(str::TrimSpace(deps.Config->String("client_id")));
    secret = std::string(str::TrimSpace(deps.Config->String("client_secret")));
  }
  if (id.empty() || secret.empty()) return Error::New("DingTalk requires Client ID and Client Secret");
  log_ = deps.Log;

  Settings settings = CurrentSettings();
  OpenRequest open;
  open.ClientID = id;
  open.ClientSecret = secret;
  open.Subscriptions.push_back({"CALLBACK", std::string(kRobotTopic)});
  OpenAnswer answer;
  if (Error e = PostJSON(ctx, *client_, settings.dingtalkAPIBase + "/v1.0/gateway/connections/open", open, &answer)) {
    return e;
  }
  // The address is checked before dialling, so the ticket goes only to an allowed host.
  std::optional<std::string> address = StreamAddress(answer.Endpoint, answer.Ticket);
  if (!address) return Error::New("DingTalk returned an invalid Stream endpoint");

  websocket::Options opts;
  opts.maxMessageBytes = kFrameLimit;
  auto conn = websocket::Conn::Dial(ctx, *address, opts);
  if (!conn.ok()) {
    // Cancellation is looked at first, here and in the loop, so that a stop is reported as the
    // context's error and not as a connection failure.
    if (ctx.Done()) return ctx.Err();
    return Error::New("could not open DingTalk Stream connection");
  }
  websocket::Conn& ws = **conn;
  deps.Report.Working();
  // Closes the socket on every way out of Run, with one second as the limit.
  struct Closer {
    websocket::Conn& ws;
    ~Closer() { ws.Close(Clock::now() + kCloseLimit); }
  } closer{ws};
  // Replies go to the webhooks, not the stream: the turns of a failed
  // attempt go on in the connection's inbox beside the next one.
  auto inbox = plugins::Kept<TextInbox>(deps, [&] { return std::make_shared<TextInbox>(ctx, deps, "dingtalk"); });
  // The stored target is the JSON that handle writes. The address is checked again because the
  // settings may have changed since the message came in; a target that does not parse, is not
  // allowed or has expired yields no reply function.
  inbox->TellInterrupted([client = client_](const std::string& target) -> ReplyFunc {
    webhookTarget t;
    if (json::Unmarshal(target, t)) return nullptr;
    Callback c;
    c.Webhook = t.Webhook;
    c.WebhookExpiry = t.Expiry;
    auto hook = url::Parse(c.Webhook);
    if (!hook || !WebhookAllowed(*hook) || expired(c)) return nullptr;
    return replyTo(client, std::move(c));
  });

  for (;;) {
    // Renewed before each read, so it limits the silence between messages and not the life of the
    // connection.
    ws.SetReadDeadline(Clock::now() + settings.dingtalkReadDeadline);
    auto msg = ws.Read();
    Frame f;
    if (!msg.ok() || json::Unmarshal(msg->data, f)) {
      if (ctx.Done()) return ctx.Err();
      return Error::New("DingTalk Stream connection closed");
    }
    // Tested before handle, which would otherwise acknowledge the disconnect.
    if (f.Type == "SYSTEM" && f.Header("topic") == "disconnect") return Error::New("DingTalk requested reconnection");
    std::optional<Ack> ack = handle(f, *inbox);
    if (!ack) continue;
    auto text = json::Marshal(*ack);
    if (!text.ok() || ws.Write(websocket::Type::Text, *text, Clock::now() + kAckWriteLimit)) {
      if (ctx.Done()) return ctx.Err();
      return Error::New("could not acknowledge DingTalk Stream event");
    }
  }
}

// A frame without a message ID gets no answer, as an acknowledgement would have nothing to refer
// to. For the rest, the defaults of Ack stand (200, "ok") unless a branch changes them, so topics
// this code does not act on are still acknowledged.
std::optional<Ack> Adapter::handle(const Frame& f, TextInbox& inbox) {
  std::string messageID = f.Header("messageId");
  if (messageID.empty()) return std::nullopt;
  Ack ack;
  ack.Headers.MessageID = messageID;
  std::string topic = f.Header("topic");
  if (f.Type == "SYSTEM" && topic == "ping") {
    ack.Data = f.Data;
    return ack;
  }
  if (f.Type != "CALLBACK" || topic != kRobotTopic) return ack;
  Callback c;
  if (json::Unmarshal(f.Data, c)) {
    ack.Code = 400;
    ack.Message = "invalid callback";
    return ack;
  }
  std::optional<plugins::Inbound> in = Normalize(c);
  // An ignored message, such as a picture, is still acknowledged with 200.
  if (!in) return ack;
  // Its answer could not be sent: nothing is run for it.
  if (expired(c)) {
    log_("dingtalk connector dropped a message whose reply address had expired");
    return ack;
  }
  std::string target = json::Marshal(webhookTarget{c.Webhook, c.WebhookExpiry}).value_or("");
  if (!inbox.Submit(c.ID, replyTo(client_, c), *in, target)) {
    ack.Code = 503;
    ack.Message = "assistant busy";
  }
  return ack;
}

Error reply(const Context& ctx, const http::Client& client, const Callback& c, const std::string& text) {
  // The turn may have outlasted the webhook since handle looked, so the expiry is tested again
  // before posting.
  if (expired(c)) return RefusedError("DingTalk reply target expired");
  // Pieces go out in order and the first failure ends the loop, leaving earlier pieces delivered.
  // A text of 9000 code points makes posts of 4000, 4000 and 1000; an empty one makes none and
  // succeeds.
  for (std::string& piece : SplitRunes(text, kPieceRunes)) {
    ReplyRequest req;
    req.Text.Content = std::move(piece);
    ReplyAnswer ans;
    if (Error e = PostJSON(ctx, client, c.Webhook, req, &ans)) return e;
    if (!ans.ErrCode || *ans.ErrCode != 0) return RefusedError("DingTalk rejected the reply");
  }
  return Error();
}

}  // namespace

bool StreamEndpointAllowed(const url::URL& u) {
  if (!serviceURL(u, "wss")) return false;
  std::string host = str::ToLowerASCII(u.Hostname());
  std::string suffix = "." + str::ToLowerASCII(CurrentSettings().dingtalkStreamDomain);
  // For the domain dingtalk.test the suffix has 14 characters: "evil-dingtalk.test" fails on the
  // leading dot, and ".dingtalk.test" fails the size test because nothing precedes the dot.
  return host.size() > suffix.size() && str::HasSuffix(host, suffix);
}

bool WebhookAllowed(const url::URL& u) {
  if (!serviceURL(u, "https")) return false;
  // The query is left out of the comparison, since it carries the session.
  return str::ToLowerASCII(u.Hostname()) == str::ToLowerASCII(CurrentSettings().dingtalkWebhookHost) &&
         u.path == "/robot/sendBySession";
}

std::optional<std::string> StreamAddress(const std::string& endpoint, const std::string& ticket) {
  auto u = url::Parse(endpoint);
  if (!u || ticket.empty() || !StreamEndpointAllowed(*u)) return std::nullopt;
  url::Values q = url::ParseQuery(u->rawQuery);
  // Replaces a ticket the endpoint already had, and keeps its other parameters.
  q["ticket"] = {ticket};
  u->rawQuery = url::EncodeQuery(q);
  u->forceQuery = true;
  return u->String();
}

std::optional<plugins::Inbound> Normalize(const Callback& c) {
  std::string text(str::TrimSpace(c.Text.Content));
  if (c.ID.empty() || c.Kind != "text" || c.ConversationID.empty() || c.SenderID.empty() || text.empty()) {
    return std::nullopt;
  }
  auto hook = url::Parse(c.Webhook);
  if (!hook || !WebhookAllowed(*hook)) return std::nullopt;
  // "2" is a group, where the robot must be mentioned; "1" is a single chat. Other values are
  // ignored.
  if (c.ConversationType == "2") {
    if (!c.IsInAtList) return std::nullopt;
  } else if (c.ConversationType != "1") {
    return std::nullopt;
  }
  plugins::Inbound in;
  in.ExternalKey = c.ConversationID;
  in.DisplayName = c.ConversationTitle.empty() ? c.SenderNick : c.ConversationTitle;
  in.SenderID = c.SenderID;
  in.Text = std::move(text);
  return in;
}

std::unique_ptr<plugins::Channel> New() { return std::make_unique<Adapter>(); }

}  // namespace norvel::channels::dingtalk

// The WeCom AI-bot client: one bot's connection (through the connection
// manager), the dispatch of the callbacks the service pushes to handlers,
// the bodies of messages and replies, and the reply operations.
//
//   WSClientOptions o;
//   o.BotID = "...";
//   o.Secret = "...";
//   auto c = NewWSClient(o);
//   c->OnNormalizedMessage([&](const NormalizedMessage& m) { ...reply from another task... });
//   c->Connect();
//
// Handlers are registered before Connect; they run on the connection's
// reader, one frame at a time, so a reply (which waits for the service's
// acknowledgement, delivered by that reader) must be sent from another task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "wecomaibot/conn_manager.h"
#include "wecomaibot/frame.h"
#include "wecomaibot/logger.h"
#include "wecomaibot/media.h"

namespace norvel::wecomaibot {

// ---- Message bodies.

struct MessageFrom {
  std::string UserID;
  NORVEL_JSON_FIELDS(json::Field("userid", &MessageFrom::UserID));
};

// What every message callback's body holds.
struct BaseMessage {
  std::string MsgID;
  std::string AibotID;
  std::string ChatID;  // the thread key when present
  std::string ChatType;
  MessageFrom From;
  std::string ResponseURL;
  std::string MsgType;
  NORVEL_JSON_FIELDS(json::Field("msgid", &BaseMessage::MsgID), json::Field("aibotid", &BaseMessage::AibotID),
                     json::Field("chatid", &BaseMessage::ChatID, json::IfSet),
                     json::Field("chattype", &BaseMessage::ChatType), json::Field("from", &BaseMessage::From),
                     json::Field("response_url", &BaseMessage::ResponseURL, json::IfSet),
                     json::Field("msgtype", &BaseMessage::MsgType));
};

struct TextContent {
  std::string Content;
  NORVEL_JSON_FIELDS(json::Field("content", &TextContent::Content));
};
using VoiceContent = TextContent;

// Where an image, file or video is downloaded, and the Base64 of its key
// when it is encrypted.
struct ImageContent {
  std::string URL;
  std::string AESKey;
  NORVEL_JSON_FIELDS(json::Field("url", &ImageContent::URL), json::Field("aeskey", &ImageContent::AESKey, json::IfSet));
};
using FileContent = ImageContent;
using VideoContent = ImageContent;

struct MixedMsgItem {
  std::string MsgType;
  std::optional<TextContent> Text;
  std::optional<ImageContent> Image;
  NORVEL_JSON_FIELDS(json::Field("msgtype", &MixedMsgItem::MsgType),
                     json::Field("text", &MixedMsgItem::Text, json::Optional),
                     json::Field("image", &MixedMsgItem::Image, json::Optional));
};

struct MixedContent {
  std::vector<MixedMsgItem> MsgItem;
  NORVEL_JSON_FIELDS(json::Field("msg_item", &MixedContent::MsgItem));
};

// The message a user quoted.
struct QuoteContent {
  std::string MsgType;
  std::optional<TextContent> Text;
  std::optional<ImageContent> Image;
  std::optional<MixedContent> Mixed;
  std::optional<VoiceContent> Voice;
  std::optional<FileContent> File;
  std::optional<VideoContent> Video;
  NORVEL_JSON_FIELDS(json::Field("msgtype", &QuoteContent::MsgType),
                     json::Field("text", &QuoteContent::Text, json::Optional),
                     json::Field("image", &QuoteContent::Image, json::Optional),
                     json::Field("mixed", &QuoteContent::Mixed, json::Optional),
                     json::Field("voice", &QuoteContent::Voice, json::Optional),
                     json::Field("file", &QuoteContent::File, json::Optional),
                     json::Field("video", &QuoteContent::Video, json::Optional));
};

// Each kind adds its keys beside the common ones; ParseMessageBody reads
// both.
struct TextMessage : BaseMessage {
  TextContent Text;
  std::optional<QuoteContent> Quote;
  NORVEL_JSON_FIELDS(json::Field("text", &TextMessage::Text), json::Field("quote", &TextMessage::Quote, json::Optional));
};
struct ImageMessage : BaseMessage {
  ImageContent Image;
  NORVEL_JSON_FIELDS(json::Field("image", &ImageMessage::Image));
};
struct MixedMessage : BaseMessage {
  MixedContent Mixed;
  std::optional<QuoteContent> Quote;
  NORVEL_JSON_FIELDS(json::Field("mixed", &MixedMessage::Mixed),
                     json::Field("quote", &MixedMessage::Quote, json::Optional));
};
struct VoiceMessage : BaseMessage {
  VoiceContent Voice;
  NORVEL_JSON_FIELDS(json::Field("voice", &VoiceMessage::Voice));
};
struct FileMessage : BaseMessage {
  FileContent File;
  NORVEL_JSON_FIELDS(json::Field("file", &FileMessage::File));
};
struct VideoMessage : BaseMessage {
  VideoContent Video;
  NORVEL_JSON_FIELDS(json::Field("video", &VideoMessage::Video));
};

// Decodes the frame's body into target ("frame or body is nil" without
// one; a decoding error as the decoder gives it).
template <class T>
Error ParseMessageBody(const WsFrame* frame, T& target) {
  if (frame == nullptr || frame->Body.empty()) return Error::New("frame or body is nil");
  auto doc = json::Document::ParseView(frame->Body.text);
  if (!doc.ok()) return doc.error();
  if constexpr (std::is_base_of_v<BaseMessage, T> && !std::is_same_v<BaseMessage, T>) {
    if (Error e = json::Decode(doc->Root(), static_cast<BaseMessage&>(target))) return e;
  }
  return json::Decode(doc->Root(), target);
}

// The user-visible text of the items: texts (items of type "text" or none)
// trimmed, empty ones left out, joined by "\n".
std::string MixedToUserVisibleText(const MixedMessage* m);
// The images among the items, in order.
std::vector<MediaRef> CollectImagesFromMixed(const MixedMessage* m);

// ---- Reply bodies.

struct ReplyImage {
  std::string Base64;
  std::string MD5;
  NORVEL_JSON_FIELDS(json::Field("base64", &ReplyImage::Base64), json::Field("md5", &ReplyImage::MD5));
};
struct ReplyMsgItem {
  std::string MsgType;
  ReplyImage Image;
  NORVEL_JSON_FIELDS(json::Field("msgtype", &ReplyMsgItem::MsgType), json::Field("image", &ReplyMsgItem::Image));
};
struct ReplyFeedback {
  std::string ID;
  NORVEL_JSON_FIELDS(json::Field("id", &ReplyFeedback::ID));
};

// ---- What a channel receives.

struct NormalizedMessage {
  // The conversation: "group:" and the chat id for a group chat, else
  // "user:" and the sender's id; ids as the service wrote them. Empty
  // without either.
  std::string ThreadKey;
  std::string SenderID;
  std::string Text;
  std::vector<MediaRef> Images;
  std::vector<MediaRef> Files;
  std::string Note;  // stands for content that is not passed on
  WsFrame Frame;     // the callback, to reply to
  BaseMessage Base;
};

// The note that stands for a video, the same in every locale.
inline constexpr std::string_view kVideoNote = "[用户发来一段视频，暂不支持查看]";
// Key of the locale's marker before a quoted text.
inline constexpr std::string_view kQuoteMarker = "（引用）";

// ---- Dispatch.

// Where MessageHandler delivers frames; each operation calls the handler of
// the same name when one is set.
class FrameEmitter {
 public:
  virtual ~FrameEmitter() = default;
  virtual void EmitEvent(const WsFrame& f) = 0;
  virtual void EmitEventEnterChat(const WsFrame& f) = 0;
  virtual void EmitEventFeedbackEvent(const WsFrame& f) = 0;
  virtual void EmitEventTemplateCardEvent(const WsFrame& f) = 0;
  virtual void EmitMessage(const WsFrame& f) = 0;
  virtual void EmitMessageFile(const WsFrame& f) = 0;
  virtual void EmitMessageImage(const WsFrame& f) = 0;
  virtual void EmitMessageMixed(const WsFrame& f) = 0;
  virtual void EmitMessageStream(const WsFrame& f) = 0;
  virtual void EmitMessageText(const WsFrame& f) = 0;
  virtual void EmitMessageVideo(const WsFrame& f) = 0;
  virtual void EmitMessageVoice(const WsFrame& f) = 0;
};

class MessageHandler {
 public:
  explicit MessageHandler(std::shared_ptr<Logger> logger);
  // Dispatches one frame (null: none); unusable frames are logged and
  // dropped, and an exception from a handler ends only this frame.
  void HandleFrame(const WsFrame* frame, FrameEmitter& emitter) const;

 private:
  void dispatch(const WsFrame* frame, FrameEmitter& emitter) const;
  void handleMessageCallback(const WsFrame& frame, const std::string& msgType, FrameEmitter& emitter) const;
  void handleEventCallback(const WsFrame& frame, json::ValueRef body, FrameEmitter& emitter) const;

  std::shared_ptr<Logger> logger_;
};

// ---- The client.

// Zero and empty fields take the defaults.
struct WSClientOptions {
  std::string BotID;
  std::string Secret;
  int64_t ReconnectInterval = 0;     // ms, used when > 0; else 1000
  int64_t MaxReconnectAttempts = 0;  // used when not 0 (negative: no limit); else 10
  int64_t HeartbeatInterval = 0;     // ms, used when > 0; else 30000
  std::string WsURL;                 // else kDefaultWsURL
  std::shared_ptr<wecomaibot::Logger> Logger;  // else nopLogger

  // Plain ws:// to 127.0.0.1 besides wss:// (tests only).
  bool AllowLoopback = false;
  // Test hooks of the connection manager.
  std::shared_ptr<Scheduler> TestScheduler;
  int64_t TestReplyAckTimeout = 0;  // ms; 0: the manager's
};

using messageHandlerFunc = std::function<void(const WsFrame&)>;
using eventHandlerFunc = std::function<void(const WsFrame&)>;
using connectionHandlerFunc = std::function<void()>;
using disconnectHandlerFunc = std::function<void(const std::string& reason)>;
using reconnectHandlerFunc = std::function<void(int64_t attempt)>;
using errorHandlerFunc = std::function<void(const Error& err)>;
using normalizedMessageFunc = std::function<void(const NormalizedMessage&)>;

class WSClient final : public FrameEmitter {
 public:
  explicit WSClient(WSClientOptions options);
  ~WSClient() override;
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Starts the client (once; a second call only warns) and returns it; the
  // connection is dialled on a task of the manager's.
  WSClient& Connect() EXCLUDES(mu_);
  // Stops a started client.
  void Disconnect() EXCLUDES(mu_);
  bool IsConnected() const;
  // False while the client is not started.
  bool IsAuthenticated() const EXCLUDES(mu_);

  // Handler registry: each setter replaces the handler it names.
  void OnMessage(messageHandlerFunc h) { onMessage_ = std::move(h); }
  void OnMessageText(messageHandlerFunc h) { onMessageText_ = std::move(h); }
  void OnMessageImage(messageHandlerFunc h) { onMessageImage_ = std::move(h); }
  void OnMessageMixed(messageHandlerFunc h) { onMessageMixed_ = std::move(h); }
  void OnMessageVoice(messageHandlerFunc h) { onMessageVoice_ = std::move(h); }
  void OnMessageFile(messageHandlerFunc h) { onMessageFile_ = std::move(h); }
  void OnMessageVideo(messageHandlerFunc h) { onMessageVideo_ = std::move(h); }
  void OnMessageStream(messageHandlerFunc h) { onMessageStream_ = std::move(h); }
  void OnEvent(eventHandlerFunc h) { onEvent_ = std::move(h); }
  void OnEventEnterChat(eventHandlerFunc h) { onEventEnterChat_ = std::move(h); }
  void OnEventTemplateCardEvent(eventHandlerFunc h) { onEventTemplateCardEvent_ = std::move(h); }
  void OnEventFeedbackEvent(eventHandlerFunc h) { onEventFeedbackEvent_ = std::move(h); }
  void OnAuthenticated(connectionHandlerFunc h) { userOnAuth_ = std::move(h); }
  void OnDisconnected(disconnectHandlerFunc h) { onDisconnected_ = std::move(h); }
  void OnReconnecting(reconnectHandlerFunc h) { onReconnecting_ = std::move(h); }
  void OnError(errorHandlerFunc h) { onError_ = std::move(h); }

  // Replaces the handlers of text, mixed, image, voice, file and video
  // messages with ones that hand the callback a NormalizedMessage.
  void OnNormalizedMessage(normalizedMessageFunc callback);

  // FrameEmitter.
  void EmitEvent(const WsFrame& f) override;
  void EmitEventEnterChat(const WsFrame& f) override;
  void EmitEventFeedbackEvent(const WsFrame& f) override;
  void EmitEventTemplateCardEvent(const WsFrame& f) override;
  void EmitMessage(const WsFrame& f) override;
  void EmitMessageFile(const WsFrame& f) override;
  void EmitMessageImage(const WsFrame& f) override;
  void EmitMessageMixed(const WsFrame& f) override;
  void EmitMessageStream(const WsFrame& f) override;
  void EmitMessageText(const WsFrame& f) override;
  void EmitMessageVideo(const WsFrame& f) override;
  void EmitMessageVoice(const WsFrame& f) override;

  // Replies to the callback frame with body (a JSON object's text) under
  // its req_id and waits for the acknowledgement; an empty cmd is
  // "aibot_respond_msg".
  Result<WsFrame> Reply(const WsFrame& frame, std::string_view body, std::string cmd = {});
  // A stream reply: "finish" only when true, "content", "msg_item" and
  // "feedback" only when given.
  Result<WsFrame> ReplyStream(const WsFrame& frame, const std::string& streamID, const std::string& content,
                              bool finish, const std::vector<ReplyMsgItem>& items = {},
                              const std::optional<ReplyFeedback>& feedback = std::nullopt);
  // One finished stream reply "stream_<req_id>" with the text.
  Error ReplyText(const WsFrame& frame, const std::string& text);
  // Uploads the image as temporary media of the corp and replies with it.
  Error ReplyImageByMediaID(const Context& ctx, const WsFrame& frame, const std::string& corpID,
                            const std::string& corpSecret, const std::string& imagePath,
                            const std::string& fileName);
  // A news card of one article whose link and picture are url.
  Error ReplyNewsCard(const WsFrame& frame, const std::string& title, const std::string& url);

  const std::shared_ptr<Logger>& logger() const { return logger_; }

 private:
  struct wsClientResolvedOpts {
    int64_t reconnectInterval;
    int64_t maxReconnectAttempts;
    int64_t heartbeatInterval;
    std::string wsURL;
    std::string botID;
    std::string secret;
  };

  const wsClientResolvedOpts opts_;
  const std::shared_ptr<Logger> logger_;
  const MessageHandler handler_;

  messageHandlerFunc onMessage_, onMessageText_, onMessageImage_, onMessageMixed_, onMessageVoice_,
      onMessageFile_, onMessageVideo_, onMessageStream_;
  eventHandlerFunc onEvent_, onEventEnterChat_, onEventTemplateCardEvent_, onEventFeedbackEvent_;
  connectionHandlerFunc userOnAuth_;
  disconnectHandlerFunc onDisconnected_;
  reconnectHandlerFunc onReconnecting_;
  errorHandlerFunc onError_;

  mutable SharedMutex mu_;
  bool started_ GUARDED_BY(mu_) = false;

  // Last, so that it ends (and no hook of it runs) before the rest goes.
  std::unique_ptr<WsConnectionManager> wsManager_;
};

std::unique_ptr<WSClient> NewWSClient(WSClientOptions options);

}  // namespace norvel::wecomaibot

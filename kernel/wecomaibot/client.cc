/*
 * Turns WebSocket frames into callbacks and replies into JSON bodies. A frame comes in through the
 * connection manager's OnMessage, goes to the MessageHandler, which reads its type, and returns to
 * the client's Emit methods, which run the stored handler if one is set. OnNormalizedMessage fills
 * the slots of six message types with closures that flatten each body into one common record. The
 * reply methods run the other way: they build a body and end in Reply, which sends it under the
 * req_id of the frame being answered. Connect and Disconnect share started_ under mu_;
 * OnNormalizedMessage sets its slots without that lock, so it belongs before Connect.
 */
#include "wecomaibot/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"
#include "i18n/i18n.h"

namespace norvel::wecomaibot {

namespace {

std::string trimmed(std::string_view s) { return std::string(str::TrimSpace(s)); }

// The URL decides: a missing or blank one means no image, even if a key is there. An empty key is
// passed on as it is.
std::optional<MediaRef> imageRef(const std::optional<ImageContent>& img) {
  if (!img || str::TrimSpace(img->URL).empty()) return std::nullopt;
  return MediaRef{trimmed(img->URL), trimmed(img->AESKey)};
}

// What a quoted message adds to the one quoting it. All three stay empty for an absent quote or a
// kind partsOf does not know.
struct quoteParts {
  std::string text;
  std::vector<MediaRef> images;
  std::vector<MediaRef> files;
};

// Only the content that matches the kind is read, so a "text" quote that also carries an image
// yields its text alone. The kind is trimmed and lower-cased first, so " Image " is taken as
// "image".
quoteParts partsOf(const std::optional<QuoteContent>& q) {
  quoteParts out;
  if (!q) return out;
  std::string kind = str::ToLowerASCII(str::TrimSpace(q->MsgType));
  if (kind == "text") {
    if (q->Text) out.text = trimmed(q->Text->Content);
  } else if (kind == "image") {
    if (auto r = imageRef(q->Image)) out.images.push_back(*r);
  } else if (kind == "mixed") {
    if (q->Mixed) {
      // The two mixed helpers take a whole message, so the quoted content is wrapped in a
      // temporary one whose other fields keep their defaults.
      MixedMessage m;
      m.Mixed = *q->Mixed;
      out.text = MixedToUserVisibleText(&m);
      out.images = CollectImagesFromMixed(&m);
    }
  } else if (kind == "voice") {
    if (q->Voice) out.text = trimmed(q->Voice->Content);
  } else if (kind == "file") {
    if (q->File && !str::TrimSpace(q->File->URL).empty()) {
      out.files.push_back({trimmed(q->File->URL), trimmed(q->File->AESKey)});
    }
  }
  return out;
}

// Appends, so the message's own text and media must already be in nm. Own text "hi" with quoted
// "yo" becomes "hi", a line break, the marker, then "yo"; without own text the marker comes first.
// A quote with only images or files adds no marker.
void withQuote(NormalizedMessage& nm, const std::optional<QuoteContent>& q) {
  quoteParts p = partsOf(q);
  if (!p.text.empty()) {
    if (!nm.Text.empty()) nm.Text += "\n";
    nm.Text += i18n::D(kQuoteMarker) + p.text;
  }
  nm.Images.insert(nm.Images.end(), p.images.begin(), p.images.end());
  nm.Files.insert(nm.Files.end(), p.files.begin(), p.files.end());
}

// Group and single chats keep apart even where a chat id equals a user's
// id, and ids are not trimmed, so " boss " is not boss.
std::string nmThreadKey(const BaseMessage& b) {
  // Trimming serves only the blank test; the key gets the raw id. The chat id wins when both are
  // present. ChatID "  " with user "u1" gives "user:u1", and two blank ids give an empty key.
  if (!str::TrimSpace(b.ChatID).empty()) return "group:" + b.ChatID;
  if (!str::TrimSpace(b.From.UserID).empty()) return "user:" + b.From.UserID;
  return "";
}

// The common fields, or none when the body does not decode as T.
template <class T>
std::optional<T> decodeAs(const WsFrame& f, NormalizedMessage& nm) {
  T m;
  // A true result is an error. Returning here leaves nm untouched, so the closures can simply drop
  // the frame.
  if (ParseMessageBody(&f, m)) return std::nullopt;
  nm.ThreadKey = nmThreadKey(m);
  nm.SenderID = m.From.UserID;
  nm.Frame = f;
  // Copies just the part shared by all message types; what is specific to T reaches the caller
  // through the returned value.
  nm.Base = static_cast<const BaseMessage&>(m);
  return m;
}

// An unset handler is skipped silently. The handler runs within this call, so what it throws
// travels up to HandleFrame when a frame is being dispatched.
void emit(const messageHandlerFunc& h, const WsFrame& f) {
  if (h) h(f);
}

// Optional parts are left out, not written empty: finish appears only when true, content only when
// it has text. Id "s1", content "hi" and finish true give
// {"msgtype":"stream","stream":{"id":"s1","finish":true,"content":"hi"}}.
std::string streamBody(const std::string& streamID, const std::string& content, bool finish,
                       const std::vector<ReplyMsgItem>& items, const std::optional<ReplyFeedback>& feedback) {
  json::Writer w;
  w.BeginObject().Key("msgtype").String("stream").Key("stream").BeginObject();
  w.Key("id").String(streamID);
  if (finish) w.Key("finish").Bool(true);
  if (!content.empty()) w.Key("content").String(content);
  if (!items.empty()) {
    w.Key("msg_item");
    json::Encode(w, items);
  }
  if (feedback) {
    w.Key("feedback");
    json::Encode(w, *feedback);
  }
  w.EndObject().EndObject();
  return w.Take();
}

}  // namespace

std::string MixedToUserVisibleText(const MixedMessage* m) {
  if (m == nullptr) return "";
  std::vector<std::string> parts;
  for (const MixedMsgItem& it : m->Mixed.MsgItem) {
    std::string kind = str::ToLowerASCII(str::TrimSpace(it.MsgType));
    // An item with a blank type still counts as text if it has a text part; other kinds are passed
    // over. Items "a", an image and " b " give "a" and "b" on two lines.
    if ((kind != "text" && !kind.empty()) || !it.Text) continue;
    std::string t = trimmed(it.Text->Content);
    if (!t.empty()) parts.push_back(std::move(t));
  }
  return trimmed(str::Join(parts, "\n"));
}

std::vector<MediaRef> CollectImagesFromMixed(const MixedMessage* m) {
  std::vector<MediaRef> out;
  if (m == nullptr) return out;
  for (const MixedMsgItem& it : m->Mixed.MsgItem) {
    // Stricter than the text side: a blank type is not taken for an image, whatever the item
    // holds. The images keep the order of the items.
    if (!str::EqualFoldASCII(str::TrimSpace(it.MsgType), "image")) continue;
    if (auto r = imageRef(it.Image)) out.push_back(*r);
  }
  return out;
}

// ---- MessageHandler.

MessageHandler::MessageHandler(std::shared_ptr<Logger> logger)
    : logger_(logger ? std::move(logger) : NopLogger()) {}

// Dispatch and the user's handlers run inside this one try, so a throw is logged and ends the work
// on this frame only. If the general handler throws, the handler for the specific type is not
// reached.
void MessageHandler::HandleFrame(const WsFrame* frame, FrameEmitter& emitter) const {
  // A failing handler must not take the connection's reader with it.
  try {
    dispatch(frame, emitter);
  } catch (const std::exception& e) {
    logger_->Error(std::string("Panic in HandleFrame: ") + e.what());
  } catch (const std::string& s) {
    logger_->Error("Panic in HandleFrame: " + s);
  } catch (const char* s) {
    // A thrown pointer may be null, and building a std::string from null is undefined behaviour.
    logger_->Error(std::string("Panic in HandleFrame: ") + (s ? s : "(null)"));
  } catch (const Error& e) {
    logger_->Error("Panic in HandleFrame: " + e.Message());
  } catch (...) {
    logger_->Error("Panic in HandleFrame: unknown exception");
  }
}

void MessageHandler::dispatch(const WsFrame* frame, FrameEmitter& emitter) const {
  if (frame == nullptr || frame->Body.empty()) {
    logger_->Warn("Received invalid message format: frame is nil or body is empty");
    return;
  }
  auto doc = json::Document::ParseView(frame->Body.text);
  if (!doc.ok()) {
    logger_->Warn("Failed to parse message body: " + doc.error().Message());
    return;
  }
  json::ValueRef body = doc->Root();
  // A JSON null passes this test and is then reported below as a body without msgtype; arrays,
  // numbers and strings stop here.
  if (!body.IsObject() && !body.IsNull()) {
    logger_->Warn(std::string("Failed to parse message body: cannot decode ") + json::TypeName(body.type()) +
                  " into an object");
    return;
  }
  json::ValueRef msgType = body.IsObject() ? body.Find("msgtype") : json::ValueRef();
  if (!msgType.valid() || !msgType.IsString() || msgType.GetString().empty()) {
    logger_->Warn("Received message without msgtype");
    return;
  }
  // The command tells events from messages, not msgtype. An event frame still needs a non-empty
  // msgtype to get this far.
  if (frame->Cmd == kCmdEventCallback) {
    handleEventCallback(*frame, body, emitter);
  } else {
    handleMessageCallback(*frame, msgType.GetString(), emitter);
  }
}

void MessageHandler::handleMessageCallback(const WsFrame& frame, const std::string& msgType,
                                           FrameEmitter& emitter) const {
  // The general handler goes first and also sees types that have no handler of their own. The
  // comparisons below are exact, so "Text" would be logged as unhandled.
  emitter.EmitMessage(frame);
  if (msgType == "text") {
    emitter.EmitMessageText(frame);
  } else if (msgType == "image") {
    emitter.EmitMessageImage(frame);
  } else if (msgType == "mixed") {
    emitter.EmitMessageMixed(frame);
  } else if (msgType == "voice") {
    emitter.EmitMessageVoice(frame);
  } else if (msgType == "file") {
    emitter.EmitMessageFile(frame);
  } else if (msgType == "video") {
    emitter.EmitMessageVideo(frame);
  } else if (msgType == "stream") {
    emitter.EmitMessageStream(frame);
  } else {
    logger_->Debug("Received unhandled message type: " + msgType);
  }
}

// The body is known to be an object here, since dispatch found msgtype in it. The event may be an
// object or a string holding one; both forms end up in ev, and the eventtype checks are the same
// from there.
void MessageHandler::handleEventCallback(const WsFrame& frame, json::ValueRef body, FrameEmitter& emitter) const {
  json::ValueRef ev = body.Find("event");
  if (!ev.valid()) {
    logger_->Debug("Received event callback without event field");
    return;
  }
  // An event given as JSON text is read from its own document.
  json::Document inner;
  if (ev.IsString()) {
    auto parsed = json::Document::Parse(ev.GetString());
    if (!parsed.ok()) {
      logger_->Error("Failed to parse event JSON: " + parsed.error().Message());
      return;
    }
    // From here ev points into inner, which is why inner is declared outside this block: it has to
    // live until the last read of ev.
    inner = std::move(*parsed);
    ev = inner.Root();
    if (!ev.IsObject() && !ev.IsNull()) {
      logger_->Error(std::string("Failed to parse event JSON: cannot decode ") + json::TypeName(ev.type()) +
                     " into an object");
      return;
    }
    // The text "null" parses well but has no fields to look up, so it ends here as an event
    // without a type.
    if (ev.IsNull()) {
      logger_->Debug("Received event callback without eventtype");
      return;
    }
  } else if (!ev.IsObject()) {
    logger_->Debug("Received event callback with invalid event format");
    return;
  }
  json::ValueRef type = ev.Find("eventtype");
  if (!type.valid()) {
    logger_->Debug("Received event callback without eventtype");
    return;
  }
  if (!type.IsString() || type.GetString().empty()) {
    logger_->Debug("Received event callback with empty eventtype");
    return;
  }
  std::string eventType = type.GetString();
  // Reached only with a non-empty eventtype. As with messages, the general handler runs before the
  // specific one, and also for event types not listed below.
  emitter.EmitEvent(frame);
  if (eventType == "enter_chat") {
    emitter.EmitEventEnterChat(frame);
  } else if (eventType == "template_card_event") {
    emitter.EmitEventTemplateCardEvent(frame);
  } else if (eventType == "feedback_event") {
    emitter.EmitEventFeedbackEvent(frame);
  } else {
    logger_->Debug("Received unhandled event type: " + eventType);
  }
}

// ---- WSClient.

WSClient::WSClient(WSClientOptions o)
    : opts_{o.ReconnectInterval > 0 ? o.ReconnectInterval : kDefaultReconnectBaseDelay,
            o.MaxReconnectAttempts != 0 ? o.MaxReconnectAttempts : kDefaultMaxReconnectAttempts,
            o.HeartbeatInterval > 0 ? o.HeartbeatInterval : kDefaultHeartbeatInterval,
            o.WsURL.empty() ? std::string(kDefaultWsURL) : o.WsURL,
            o.BotID,
            o.Secret},
      logger_(o.Logger ? o.Logger : NopLogger()),
      handler_(logger_) {
  // The values from opts_ already have their defaults applied. An interval of zero or less was
  // replaced, but for the attempts only zero was, so -1 reaches the manager unchanged.
  WsConnectionOptions c;
  c.logger = logger_;
  c.heartbeatInterval = opts_.heartbeatInterval;
  c.reconnectBaseDelay = opts_.reconnectInterval;
  c.maxReconnectAttempts = opts_.maxReconnectAttempts;
  c.wsURL = opts_.wsURL;
  c.allowLoopback = o.AllowLoopback;
  c.scheduler = o.TestScheduler;
  // Zero or less keeps the timeout that WsConnectionOptions starts with.
  if (o.TestReplyAckTimeout > 0) c.replyAckTimeout = o.TestReplyAckTimeout;
  wsManager_ = std::make_unique<WsConnectionManager>(std::move(c));
  wsManager_->SetCredentials(opts_.botID, opts_.secret);

  // These callbacks hold a bare pointer to the client, so the client must outlive the manager and
  // stay at its address. They look up the user's handlers when they run, so a handler stored after
  // construction is still found.
  wsManager_->OnMessage = [this](const WsFrame& f) { handler_.HandleFrame(&f, *this); };
  wsManager_->OnAuthenticated = [this] {
    logger_->Info("Authenticated");
    if (userOnAuth_) userOnAuth_();
  };
  wsManager_->OnDisconnected = [this](const std::string& reason) {
    if (onDisconnected_) onDisconnected_(reason);
  };
  wsManager_->OnReconnecting = [this](int64_t attempt) {
    if (onReconnecting_) onReconnecting_(attempt);
  };
  wsManager_->OnError = [this](const Error& err) {
    if (onError_) onError_(err);
  };
}

// The manager goes first, while the handler, the logger and the callback slots its callbacks use
// still exist, whatever order the members are declared in.
WSClient::~WSClient() { wsManager_.reset(); }

std::unique_ptr<WSClient> NewWSClient(WSClientOptions options) {
  return std::make_unique<WSClient>(std::move(options));
}

// Here started_ means that a connection was asked for, not that the link is up. A second call only
// warns. The lock is held until the manager's call returns, so a Disconnect from another thread
// waits for it.
WSClient& WSClient::Connect() {
  WriterLock l(mu_);
  if (started_) {
    logger_->Warn("Client already connected");
    return *this;
  }
  logger_->Info("Establishing WebSocket connection...");
  started_ = true;
  wsManager_->Connect();
  return *this;
}

void WSClient::Disconnect() {
  WriterLock l(mu_);
  if (!started_) {
    logger_->Warn("Client not connected");
    return;
  }
  logger_->Info("Disconnecting...");
  // Clearing the flag lets a later Connect start again.
  started_ = false;
  wsManager_->Disconnect();
  logger_->Info("Disconnected");
}

// Asks the manager alone, without started_ or the lock, so it can differ from what Connect and
// Disconnect have recorded.
bool WSClient::IsConnected() const { return wsManager_->IsConnected(); }

// With started_ in the test, this is false once Disconnect has run, whatever the manager still
// reports.
bool WSClient::IsAuthenticated() const {
  ReaderLock l(mu_);
  return started_ && wsManager_->IsAuthenticated();
}

// Replaces the handlers of the six types below; stream messages and events keep theirs. The
// closures share one copy of the callback. Each frame gets a fresh record, and one whose body does
// not decode is dropped without calling back.
void WSClient::OnNormalizedMessage(normalizedMessageFunc callback) {
  auto cb = std::make_shared<normalizedMessageFunc>(std::move(callback));
  onMessageText_ = [cb](const WsFrame& f) {
    NormalizedMessage nm;
    auto m = decodeAs<TextMessage>(f, nm);
    if (!m) return;
    nm.Text = trimmed(m->Text.Content);
    withQuote(nm, m->Quote);
    (*cb)(nm);
  };
  onMessageMixed_ = [cb](const WsFrame& f) {
    NormalizedMessage nm;
    auto m = decodeAs<MixedMessage>(f, nm);
    if (!m) return;
    nm.Text = MixedToUserVisibleText(&*m);
    nm.Images = CollectImagesFromMixed(&*m);
    // Comes last because the assignments above would overwrite what the quote adds.
    withQuote(nm, m->Quote);
    (*cb)(nm);
  };
  onMessageImage_ = [cb](const WsFrame& f) {
    NormalizedMessage nm;
    auto m = decodeAs<ImageMessage>(f, nm);
    if (!m) return;
    // An image without a URL still reaches the callback, with Images empty.
    if (auto r = imageRef(m->Image)) nm.Images.push_back(*r);
    (*cb)(nm);
  };
  onMessageVoice_ = [cb](const WsFrame& f) {
    NormalizedMessage nm;
    auto m = decodeAs<VoiceMessage>(f, nm);
    if (!m) return;
    nm.Text = trimmed(m->Voice.Content);
    (*cb)(nm);
  };
  onMessageFile_ = [cb](const WsFrame& f) {
    NormalizedMessage nm;
    auto m = decodeAs<FileMessage>(f, nm);
    if (!m) return;
    if (!str::TrimSpace(m->File.URL).empty()) nm.Files.push_back({trimmed(m->File.URL), trimmed(m->File.AESKey)});
    (*cb)(nm);
  };
  onMessageVideo_ = [cb](const WsFrame& f) {
    NormalizedMessage nm;
    // Decoded only for the sender, thread and frame fields; a fixed note stands for the video
    // itself.
    if (!decodeAs<VideoMessage>(f, nm)) return;
    nm.Note = std::string(kVideoNote);
    (*cb)(nm);
  };
}

void WSClient::EmitEvent(const WsFrame& f) { emit(onEvent_, f); }
void WSClient::EmitEventEnterChat(const WsFrame& f) { emit(onEventEnterChat_, f); }
void WSClient::EmitEventFeedbackEvent(const WsFrame& f) { emit(onEventFeedbackEvent_, f); }
void WSClient::EmitEventTemplateCardEvent(const WsFrame& f) { emit(onEventTemplateCardEvent_, f); }
void WSClient::EmitMessage(const WsFrame& f) { emit(onMessage_, f); }
void WSClient::EmitMessageFile(const WsFrame& f) { emit(onMessageFile_, f); }
void WSClient::EmitMessageImage(const WsFrame& f) { emit(onMessageImage_, f); }
void WSClient::EmitMessageMixed(const WsFrame& f) { emit(onMessageMixed_, f); }
void WSClient::EmitMessageStream(const WsFrame& f) { emit(onMessageStream_, f); }
void WSClient::EmitMessageText(const WsFrame& f) { emit(onMessageText_, f); }
void WSClient::EmitMessageVideo(const WsFrame& f) { emit(onMessageVideo_, f); }
void WSClient::EmitMessageVoice(const WsFrame& f) { emit(onMessageVoice_, f); }

Result<WsFrame> WSClient::Reply(const WsFrame& frame, std::string_view body, std::string cmd) {
  // The req_id ties the reply to its frame, so without one nothing is sent. The reply methods
  // below rely on this check and do not repeat it.
  if (frame.Headers.ReqID.empty()) return Error::New("req_id is empty");
  return wsManager_->SendReply(frame.Headers.ReqID, body, std::move(cmd));
}

Result<WsFrame> WSClient::ReplyStream(const WsFrame& frame, const std::string& streamID, const std::string& content,
                                      bool finish, const std::vector<ReplyMsgItem>& items,
                                      const std::optional<ReplyFeedback>& feedback) {
  return Reply(frame, streamBody(streamID, content, finish, items, feedback));
}

// Sends the whole text as a stream that is finished at once. The id is derived from the frame:
// req_id "r7" gives "stream_r7", so two calls for one frame use the same id. Empty text sends no
// content key.
Error WSClient::ReplyText(const WsFrame& frame, const std::string& text) {
  auto ack = ReplyStream(frame, "stream_" + frame.Headers.ReqID, text, true);
  return ack.ok() ? Error() : ack.error();
}

// Gets a token, reads the file, uploads it and then replies with the media id. The first failure
// ends the call, so no reply goes out unless the upload succeeded. fileName is the name used for
// the upload and in error texts; imagePath is what gets opened.
Error WSClient::ReplyImageByMediaID(const Context& ctx, const WsFrame& frame, const std::string& corpID,
                                    const std::string& corpSecret, const std::string& imagePath,
                                    const std::string& fileName) {
  auto token = GetAccessToken(ctx, corpID, corpSecret);
  if (!token.ok()) return Error::Wrap("get access_token: ", token.error());
  std::string data;
  int fd = ::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
  // One code covers both steps: errno if the open failed, otherwise the result of the read, with 0
  // for success. SIZE_MAX sets no practical size limit, so the whole file is held in memory.
  int err = fd < 0 ? errno : fs::ReadAll(fd, SIZE_MAX, &data);
  // Closed before err is tested, so a failed read does not leak the descriptor.
  if (fd >= 0) ::close(fd);
  if (err != 0) return Error::Wrap("read image " + fileName + ": ", fs::SysError("open", imagePath, err));
  auto mediaID = UploadTempMedia(ctx, *token, "image", fileName, data);
  if (!mediaID.ok()) return Error::Wrap("upload temp media " + fileName + ": ", mediaID.error());
  json::Writer w;
  w.BeginObject().Key("msgtype").String("image").Key("image").BeginObject();
  w.Key("media_id").String(*mediaID).EndObject().EndObject();
  auto ack = Reply(frame, w.Take());
  return ack.ok() ? Error() : ack.error();
}

// Sends a news body with a single article, in which url serves both as the link and as the
// picture. The description is a fixed text passed through i18n::D; title and url are written as
// given, even when empty.
Error WSClient::ReplyNewsCard(const WsFrame& frame, const std::string& title, const std::string& url) {
  json::Writer w;
  w.BeginObject().Key("msgtype").String("news").Key("news").BeginObject().Key("articles").BeginArray();
  w.BeginObject().Key("title").String(title).Key("description").String(i18n::D("AI 生成的图片"));
  w.Key("url").String(url).Key("picurl").String(url).EndObject();
  w.EndArray().EndObject().EndObject();
  auto ack = Reply(frame, w.Take());
  return ack.ok() ? Error() : ack.error();
}

}  // namespace norvel::wecomaibot

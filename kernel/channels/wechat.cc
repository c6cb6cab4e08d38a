/*
 * Runs one WeChat account's message loop, turns the messages it takes into agent turns and sends
 * back each turn's text; it also draws the sign-in code as a PNG. Run dials a session, attaches it
 * to the shared turn state and listens. A message passes from the listener through the book of
 * unanswered ones into the dispatcher, whose job calls serve, and serve submits it to the gateway.
 * Answers leave through whichever session is attached at that moment, so a turn can outlive the
 * attempt it began on. Attaching comes before recovery, and recovery before listening.
 */
#include "channels/wechat.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "appdb/store.h"
#include "base/base64.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "channels/dispatcher.h"
#include "channels/inbox.h"
#include "channels/reply.h"
#include "channels/settings.h"
#include "channels/unanswered.h"
#include "i18n/i18n.h"
#include "libs/png_api.h"
#include "libs/qrencode_api.h"
#include "plugins/manifest.h"

namespace norvel::channels::wechat {

namespace {

constexpr const char* kNotSignedIn = "wechat connector is not signed in; scan the login QR code first";
constexpr const char* kImageNote = "[The user sent an image, but downloading it failed]";
constexpr int kQRPixels = 320;
// White modules around the code, as readers expect.
constexpr int kQuietZone = 4;

std::string trimmed(std::string_view s) { return std::string(str::TrimSpace(s)); }

// The session over one link client.
class liveSession : public session {
 public:
  liveSession(wechatlink::Client client, std::shared_ptr<wechatlink::Logger> logger)
      : client_(std::move(client)), logger_(std::move(logger)) {}

  // Builds a new monitor per call and reads the poll callback, cursor and cursor callback while
  // doing so. OnPoll and Resume must therefore be called before Listen.
  Error Listen(const Context& ctx, wechatlink::MessageHandler handler) override {
    wechatlink::Monitor m = wechatlink::NewMonitor(client_, std::move(handler), {wechatlink::WithLogger(logger_)});
    m.OnPoll(onPoll_);
    m.Resume(cursor_);
    m.OnCursor(onCursor_);
    return m.Run(ctx);
  }
  void OnPoll(std::function<void(const Error&)> report) override { onPoll_ = std::move(report); }
  void Resume(std::string cursor, CursorFunc kept) override {
    cursor_ = std::move(cursor);
    onCursor_ = std::move(kept);
  }
  Error SendText(const Context& ctx, const std::string& to, const std::string& contextToken,
                 const std::string& text) override {
    wechatlink::MessageItem item;
    item.Type = wechatlink::kItemText;
    item.Text = wechatlink::TextItem{text};
    return client_.SendMessageItems(ctx, to, contextToken, "", {item});
  }
  Error SendTyping(const Context& ctx, const std::string& user, const std::string& contextToken) override {
    return client_.SendTyping(ctx, user, contextToken);
  }

 private:
  const wechatlink::Client client_;
  const std::shared_ptr<wechatlink::Logger> logger_;
  std::function<void(const Error&)> onPoll_;
  std::string cursor_;
  CursorFunc onCursor_;
};

// PNG bytes collected in memory.
void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}
// Nothing is buffered, but the function must exist: given a null flush function, libpng falls back
// to its own, which treats the io pointer as a FILE.
void pngFlush(png_structp) {}
// libpng requires that an error handler does not return. The message is saved in qrPNG's string
// first, then control jumps back to its setjmp.
void pngError(png_structp png, png_const_charp msg) {
  auto* why = static_cast<std::string*>(png_get_error_ptr(png));
  *why = msg ? msg : "libpng error";
  png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

// A grey-scale PNG of the code's modules, each an integral number of pixels,
// centred on a white square.
Result<std::string> qrPNG(const QRcode& code) {
  // The quiet zone counts on both sides: a code 21 modules wide needs 29.
  const int modules = code.width + 2 * kQuietZone;
  // Integer division keeps modules whole pixels. For 21 modules, 320 / 29 gives 11 pixels each,
  // the code is 231 wide and the offset is 44, exactly four modules of margin. The largest QR
  // code, 177 modules, still gets 320 / 185 = 1 pixel and an offset of 71, so drawing stays inside
  // the square.
  const int scale = std::max(1, kQRPixels / modules);
  const int offset = (kQRPixels - code.width * scale) / 2;
  // Every pixel starts white, so the loops only paint the dark modules.
  std::vector<png_byte> pixels(static_cast<size_t>(kQRPixels) * kQRPixels, 0xff);
  for (int y = 0; y < code.width; y++) {
    for (int x = 0; x < code.width; x++) {
      // qrencode keeps the colour in the lowest bit of each module, 1 for dark; the other bits say
      // what the module is for and must be masked off.
      if (!(code.data[y * code.width + x] & 1)) continue;
      for (int dy = 0; dy < scale; dy++) {
        png_byte* row = &pixels[static_cast<size_t>(offset + y * scale + dy) * kQRPixels];
        std::memset(row + offset + x * scale, 0, static_cast<size_t>(scale));
      }
    }
  }
  // These strings, like the pixel and row vectors, are constructed before setjmp. An object with a
  // destructor created after it would be skipped by the jump, which C++ leaves undefined.
  std::string out, why;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &why, pngError, pngWarning);
  if (!png) return Error::New("libpng could not start");
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(kQRPixels);
  for (int y = 0; y < kQRPixels; y++) rows[y] = &pixels[static_cast<size_t>(y) * kQRPixels];
  // setjmp returns 0 at first and 1 when pngError jumps back, so one branch cleans up after a
  // failed info allocation and after an error in the calls below. An empty reason means no libpng
  // error was reported.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error::New(why.empty() ? "libpng could not start" : why);
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, kQRPixels, kQRPixels, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

// Settings are read on each call: dial does so once per session, attachMedia once per default
// download, so a changed address can reach downloads before the session is dialled again.
wechatlink::Options LinkOptions() {
  Settings s = CurrentSettings();
  return {wechatlink::WithDefaultBaseURL(s.wechatRelayBase), wechatlink::WithCDNBaseURL(s.wechatCDNBase)};
}

Result<LoginQR> renderLoginQR(std::string_view token, std::string_view payload) {
  LoginQR qr{trimmed(token), trimmed(payload), ""};
  if (qr.Token.empty() || qr.Payload.empty()) return Error::New("the relay returned an incomplete login code");
  // Both libraries have to be loaded before the first call into either; the first failure is the
  // one returned.
  for (Error e : {libs::Qrencode().Load(), libs::Png().Load()}) {
    if (e) return Error::Wrap("render login QR code: ", e);
  }
  // Cleared so that an error left by an earlier call is not taken for qrencode's. If the encoder
  // fails and sets none, EINVAL stands in below.
  errno = 0;
  // Version 0 lets qrencode pick the smallest code that fits. The length is passed explicitly, so
  // the payload is encoded as bytes and needs no terminator.
  QRcode* code = QRcode_encodeData(static_cast<int>(qr.Payload.size()),
                                    reinterpret_cast<const unsigned char*>(qr.Payload.data()), 0, QR_ECLEVEL_M);
  if (code == nullptr) {
    int err = errno;
    std::string why = err == ERANGE ? "the text is too long for a QR code" : std::strerror(err ? err : EINVAL);
    return Error::Wrap("render login QR code: ", Error::New(why));
  }
  Result<std::string> png = qrPNG(*code);
  // Freed before the result is checked, so the failure path releases it too; the PNG is a separate
  // string.
  QRcode_free(code);
  if (!png.ok()) return Error::Wrap("render login QR code: ", png.error());
  qr.Image = "data:image/png;base64," + base64::StdEncode(*png);
  return qr;
}

Result<LoginQR> FetchLoginQR(const Context& ctx) {
  NORVEL_ASSIGN_OR_RETURN(wechatlink::QRCodeResult code, wechatlink::FetchQRCode(ctx, LinkOptions()));
  // The relay's code becomes the token to poll with, and its URL the text inside the picture.
  return renderLoginQR(code.QRCode, code.QRCodeURL);
}

std::unique_ptr<session> dial(const wechatlink::Credentials& creds, const plugins::ChannelLog& log) {
  auto logger = std::make_shared<wechatlink::LoggerFunc>(
      [log](std::string_view level, std::string_view format, const wechatlink::LogValues& values) {
        if (level == "DEBUG") return;
        std::string line = "wechat [" + std::string(level) + "] " + wechatlink::FormatLine(format, values);
        // The finished line goes in as an argument, not as the format, because message text in it
        // may contain percent signs.
        log("%s", line.c_str());
      });
  wechatlink::Options opts = LinkOptions();
  opts.push_back(wechatlink::WithLogger(logger));
  return std::make_unique<liveSession>(wechatlink::NewClient(creds, opts), logger);
}

namespace {

// The session of the connection's current attempt: a turn that began on an
// earlier one answers through it.
class relaySession : public session {
 public:
  plugins::Current<session> current;

  // The attempts listen on their own sessions.
  Error Listen(const Context&, wechatlink::MessageHandler) override { return Error::New("wechat relay does not listen"); }
  Error SendText(const Context& ctx, const std::string& to, const std::string& contextToken,
                 const std::string& text) override {
    // The local shared pointer keeps the session alive for the whole call, even if its attempt
    // ends and detaches it meanwhile.
    std::shared_ptr<session> s = current.Get();
    return s ? s->SendText(ctx, to, contextToken, text) : Error::New(kNotConnected);
  }
  Error SendTyping(const Context& ctx, const std::string& user, const std::string& contextToken) override {
    std::shared_ptr<session> s = current.Get();
    return s ? s->SendTyping(ctx, user, contextToken) : Error::New(kNotConnected);
  }

 private:
  static constexpr const char* kNotConnected = "wechat session is not connected";
};

}  // namespace

namespace {

// The relay gives a message no id of its own: delivered again, it is the
// same sender, conversation token and content.
std::string messageID(const wechatlink::Message& m) {
  // Adding '\0' as a char puts a real zero byte between these fields, so sender "ab" with token
  // "c" differs from sender "a" with token "bc".
  std::string s = m.FromUserID + '\0' + m.ContextToken + '\0' + m.Text;
  auto media = [&](const std::optional<wechatlink::MediaInfo>& info) {
    if (info) s += '\0' + info->EncryptQueryParam + '\0' + info->FullURL + '\0' + info->AESKey;
  };
  for (const wechatlink::ImageSource& i : m.Images) {
    s += "\0i\0" + i.URL + '\0' + i.HexKey;
    media(i.Media);
  }
  for (const wechatlink::FileSource& f : m.Files) {
    s += "\0f\0" + f.Name;
    media(f.Media);
  }
  return "wx-" + ids::Sha256Hex(s);
}

// Where a message's sender is reached again: the reply carries its token.
struct replyTarget {
  std::string To;
  std::string ContextToken;
  NORVEL_JSON_FIELDS(json::Field("to", &replyTarget::To),
                     json::Field("context_token", &replyTarget::ContextToken));
};

}  // namespace

// What running turns share, held apart from any single attempt. Members are built in the order
// declared: deps comes before unanswered, which is constructed from it while Keep is still set,
// and only then does the body drop Keep.
struct Channel::kept {
  kept(const Context& ctx, plugins::ChannelDeps d, const Channel& a)
      : deps(std::move(d)), adapter(a), unanswered(ctx, deps, "wechat", true) {
    deps.Keep.reset();  // kept by the keep, it must not keep it
  }
  ~kept() {
    // Jobs call Began and Ended on the book, so they must all be over before Finish closes it.
    dispatcher.Wait();
    unanswered.Finish();
  }
  plugins::ChannelDeps deps;
  Channel adapter;  // its media downloads, for the turns
  relaySession replies;
  Unanswered unanswered;
  // Declared last: it waits for the jobs, which use the rest.
  Dispatcher dispatcher{kSlots};
};

// One attempt of the connection; it blocks in Listen until the loop ends. Turns may still be
// running when it returns, if the connection's keep holds them.
Error Channel::Run(const Context& ctx, const plugins::ChannelDeps& deps) {
  auto value = [&](std::string_view key) { return trimmed(deps.Config ? deps.Config->String(key) : ""); };
  wechatlink::Credentials creds;
  creds.BotToken = value("bot_token");
  creds.ILinkBotID = value("ilink_bot_id");
  creds.BaseURL = value("base_url");
  creds.ILinkUserID = value("ilink_user_id");
  if (creds.BotToken.empty() || creds.ILinkBotID.empty()) return Error::New(kNotSignedIn);

  std::shared_ptr<session> s = newSession(creds, deps.Log);
  if (!s) return Error::New("wechat session could not be made");
  // Replies need no long poll: the turns of a failed attempt go on beside
  // the next one and answer through its session.
  auto turns = plugins::Kept<kept>(deps, [&] { return std::make_shared<kept>(ctx, deps, *this); });
  // Must precede Recover: notices, and turns still running from an earlier attempt, answer through
  // this session and would otherwise be told that none is connected.
  turns->replies.current.Attach(s);
  // The captured pointer is raw because the book that uses it belongs to the same object: a shared
  // pointer could keep that object alive through itself. The destructor's Finish ends the notices
  // before the object goes.
  turns->unanswered.Recover([k = turns.get()](const std::string& target) -> ReplyFunc {
    replyTarget t;
    // A target that does not parse, or lacks the user or the token, gives no way back, and its
    // conversation counts as unreachable.
    if (json::Unmarshal(target, t) || t.To.empty() || t.ContextToken.empty()) return nullptr;
    return [k, t](const Context& c, const std::string& text) {
      return k->replies.SendText(c, t.To, t.ContextToken, text);
    };
  });
  // Refused polls are tried again within the attempt: meanwhile the
  // connection is not working, and shows how often it tried.
  int64_t failed = 0;
  s->OnPoll([&, report = deps.Report](const Error& err) {
    if (err) return report.Retrying(err, ++failed);
    // Only failures in a row are counted: two refused polls report 1 and 2, and after an answered
    // one the next refusal reports 1 again.
    failed = 0;
    report.Working();
  });
  // The relay hands out what came after the cursor kept: only messages
  // taken since it was kept can come again, all in the first answer that
  // brings any; after that a message with the same fingerprint is one the
  // user sent again.
  const std::string cursorName = "relay:" + creds.ILinkBotID;
  std::string cursor;
  if (deps.OpenTurns) {
    auto stored = deps.OpenTurns->GetChannelCursor(ctx, deps.ConnectionID, cursorName);
    // A failed read and a missing cursor are treated alike: the loop starts with an empty one.
    if (stored.ok() && *stored) cursor = **stored;
  }
  s->Resume(cursor, [&](const std::string& next, bool delivered) {
    // Saved on the background context, since the connection's own may already have ended and the
    // position must still be kept. The messages before this cursor have been handed on by now; a
    // kernel that dies before the save sees them again, which is what Known is for.
    if (deps.OpenTurns && deps.OpenTurns->SaveChannelCursor(
                              Context::Background(), deps.ConnectionID, cursorName, next, true)) {
      deps.Log("wechat connector could not keep the relay's cursor");
    }
    // A poll that brought nothing proves nothing about messages left over, so they are forgotten
    // only after one that delivered some.
    if (delivered) turns->unanswered.ForgetLeft();
  });
  Error loopErr = s->Listen(ctx, [&](const wechatlink::Message& m) {
    if (str::TrimSpace(m.Text).empty() && m.Images.empty() && m.Files.empty()) return;
    const std::string id = messageID(m);
    // Taken by a kernel before this one, which did not live to answer it.
    if (turns->unanswered.Known(id)) return;
    std::string target = json::Marshal(replyTarget{m.FromUserID, m.ContextToken}).value_or("");
    // Take runs the inner function, and the message is kept only if the dispatcher accepts it. The
    // sender is the key for both. The job copies the message and id because it outlives this
    // handler, while the raw pointer holds because the dispatcher waits for its jobs before its
    // owner is gone.
    bool taken = turns->unanswered.Take(m.FromUserID, id, target, [&] {
      return turns->dispatcher.Submit(
          ctx, m.FromUserID, [k = turns.get(), m, id](const Context& jobCtx) {
            k->adapter.serve(jobCtx, k->deps, k->replies, k->unanswered, m, id);
          });
    });
    // A refused message is not kept, so no restart notice will mention it. The short answer is
    // tried once and its failure ignored.
    if (!taken) {
      (void)s->SendText(ctx, m.FromUserID, m.ContextToken, i18n::D("当前正在处理其他会话，请稍后再发一次。"));
    }
  });
  // Turns no keep holds end here, answered through this session.
  std::weak_ptr<kept> still = turns;
  // If this was the last reference, the destructor runs here and waits for the jobs while the
  // session is still attached, so their answers can go out. If a keep still holds the turns, the
  // lock below succeeds and the ended session is detached from them.
  turns.reset();
  if (auto k = still.lock()) k->replies.current.Detach(s.get());
  // Checked before the loop's error, so a requested stop is not reported as a broken connection.
  if (ctx.Done()) return ctx.Err();
  if (loopErr) {
    std::string_view sep = i18n::Locale() == "en" ? ": " : "：";
    return Error::WithCause(i18n::D("微信长轮询中断（凭据可能已失效，重新扫码登录）") + std::string(sep) + loopErr.Message(),
                            loopErr);
  }
  // A loop that ends with neither a stop nor an error of its own is still returned as a failure.
  return Error::New("wechat message loop stopped");
}

// Runs as a dispatcher job, for one message from the typing sign to the answer. The session passed
// in is the relaying one, so each send picks the session current at that time.
void Channel::serve(const Context& ctx, const plugins::ChannelDeps& deps, session& s,
                    Unanswered& book, const wechatlink::Message& m, const std::string& id) {
  // Cut off before its answer went out, a shutdown leaves it to be told.
  struct Ended {
    Unanswered& book;
    const Context& ctx;
    const std::string& key;
    const std::string& id;
    bool answering = false;
    // Runs on each way out of serve. If the context ends during the gateway call, the message is
    // reported as cut off; if it ends once sending has begun, it is not, so a user whose answer
    // may have arrived gets no restart notice as well.
    ~Ended() { book.Ended(key, id, !answering && ctx.Done()); }
  } ended{book, ctx, m.FromUserID, id};
  (void)s.SendTyping(ctx, m.FromUserID, m.ContextToken);
  plugins::Inbound in;
  in.ChannelID = "wechat";
  in.ConnectionID = deps.ConnectionID;
  in.ExternalKey = m.FromUserID;
  in.DisplayName = i18n::D("微信 {id}", {"id", m.FromUserID});
  in.SenderID = m.FromUserID;
  in.Text = trimmed(m.Text);
  // Downloads happen only when this is called. It refers to the message and deps by reference, so
  // it must not be called after serve returns.
  in.FetchMedia = [this, &deps, &m](const Context& fetchCtx, plugins::Inbound& full) {
    attachMedia(fetchCtx, deps, full, m);
  };

  Reply reply;
  plugins::Observe observe = [&](const plugins::Event& ev) {
    // The start of the turn goes to the book, which stores the message if it is not stored yet;
    // all other events build up the reply.
    if (ev.Kind != plugins::kEventTurnStarted) return reply.Observe(ev);
    book.Began(m.FromUserID, id);
    return Error();
  };
  Error err = deps.Gateway ? deps.Gateway->Submit(ctx, deps.PluginUUID, in, observe)
                           : Error::New("channel has no gateway");
  // A stopped run answers nothing: the relay cannot be reached on its
  // context any more.
  if (ctx.Done()) return;
  // A sender who is not authorised is no fault worth logging, but still gets the text AnswerText
  // makes of the error.
  if (err && !err.Is(plugins::ErrNotAuthorized())) {
    deps.Log("wechat turn failed for %s: %s", m.FromUserID.c_str(), err.Message().c_str());
  }
  std::string answer = AnswerText(err, reply);
  // Set before the send, not after it: the destructor above relies on it when the context ends
  // midway. A send that fails is only logged, and the message still counts as answered.
  ended.answering = true;
  if (Error e = s.SendText(ctx, m.FromUserID, m.ContextToken, answer)) {
    deps.Log("wechat reply failed for %s: %s", m.FromUserID.c_str(), e.Message().c_str());
  }
}

// Adds the message's images and files to the turn. A failed download does not stop the rest: it
// leaves a note in the text, so the agent knows something was sent.
void Channel::attachMedia(const Context& ctx, const plugins::ChannelDeps& deps, plugins::Inbound& in,
                          const wechatlink::Message& m) {
  std::vector<std::string> notes;
  for (const wechatlink::ImageSource& img : m.Images) {
    Result<std::string> got = downloadImage ? downloadImage(ctx, img) : wechatlink::DownloadImage(ctx, img, LinkOptions());
    if (got.ok()) {
      in.Images.push_back(std::move(*got));
      continue;
    }
    deps.Log("wechat image download failed for %s: %s", m.FromUserID.c_str(), got.error().Message().c_str());
    notes.emplace_back(kImageNote);
  }
  for (const wechatlink::FileSource& f : m.Files) {
    std::string name = trimmed(f.Name);
    if (name.empty()) name = "file";
    Result<std::string> got = downloadFile ? downloadFile(ctx, f) : wechatlink::DownloadFile(ctx, f, LinkOptions());
    if (got.ok()) {
      in.Files.push_back(plugins::InboundFile{name, std::move(*got)});
      continue;
    }
    deps.Log("wechat file download failed for %s: %s", m.FromUserID.c_str(), got.error().Message().c_str());
    notes.push_back("[The user sent file " + name + ", but downloading it failed]");
  }
  // Notes follow the user's text, one per line: "hi" with a failed a.pdf becomes "hi", then "[The
  // user sent file a.pdf, but downloading it failed]". Trimming removes the leading line break
  // when the message had no text.
  if (!notes.empty()) in.Text = trimmed(in.Text + "\n" + str::Join(notes, "\n"));
}

std::unique_ptr<plugins::Channel> New() { return std::make_unique<Channel>(); }

}  // namespace norvel::channels::wechat

#include "channels/wecom.h"

#include <atomic>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/utf8.h"
#include "channels/dispatcher.h"
#include "channels/inbox.h"
#include "channels/reply.h"
#include "channels/settings.h"
#include "channels/unanswered.h"
#include "i18n/i18n.h"
#include "plugins/manifest.h"
#include "wecomaibot/media.h"

namespace norvel::channels::wecom {

namespace {

constexpr const char* kNoCredentials = "wecom connector needs bot_id and bot_secret";
constexpr const char* kImageFailed = "[The user sent an image, but downloading it failed]";
constexpr const char* kFileFailed = "[The user sent a file, but downloading it failed]";

// The stream a message is answered in: its message id, else its
// conversation.
std::string streamIDOf(const wecomaibot::NormalizedMessage& m) {
  return m.Base.MsgID.empty() ? m.ThreadKey : m.Base.MsgID;
}

// A message that came with no callback frame has nothing to answer.
bool hasFrame(const wecomaibot::NormalizedMessage& m) {
  return !m.Frame.Cmd.empty() || !m.Frame.Headers.ReqID.empty() || !m.Frame.Body.empty();
}

Error libraryDownload(const Context& ctx, const wecomaibot::MediaRef& ref, std::string* data, std::string* name) {
  auto got = wecomaibot::DownloadMedia(ctx, ref);
  if (!got.ok()) return got.error();
  *data = std::move(got->data);
  *name = std::move(got->fileName);
  return Error();
}

// The transport of the connection's current attempt: a turn that began on
// an earlier one answers through it, as it does through a re-dialled
// socket within one attempt.
class relay : public transport {
 public:
  plugins::Current<transport> current;

  Error ReplyStream(const wecomaibot::WsFrame& frame, const std::string& streamID, const std::string& content,
                    bool finish) override {
    std::shared_ptr<transport> t = current.Get();
    if (!t) return Error::New("WebSocket not connected, unable to send data");
    return t->ReplyStream(frame, streamID, content, finish);
  }
  // The attempts connect and listen on their own transports.
  void Connect() override {}
  void Disconnect() override {}
  void OnError(std::function<void(const Error&)>) override {}
  void OnNormalizedMessage(std::function<void(const wecomaibot::NormalizedMessage&)>) override {}
};

// The connection's turns: its dispatcher, the busy answers in flight and
// the transport they answer through. Kept from one attempt to the next; on
// its end it takes no more messages and waits for its turns.
class run {
 public:
  run(const Context& ctx, plugins::ChannelDeps deps, std::string botID, Downloader download)
      : ctx_(ctx),
        deps_(std::move(deps)),
        unanswered_(ctx, deps_, "wecom"),
        botID_(std::move(botID)),
        download_(std::move(download)) {
    deps_.Keep.reset();  // kept by the keep, it must not keep it
  }
  ~run() {
    close();
    drain();
    unanswered_.Finish();
  }

  // What an earlier kernel left unanswered: an answer goes only to the
  // request it answers, so its conversation is told when one of those
  // messages is pushed again.
  void recover() { unanswered_.Recover(nullptr); }

  // The transport replies go through from now on (none: they fail).
  void attach(std::shared_ptr<transport> t) { client_.current.Attach(std::move(t)); }
  void detach(const transport* t) { client_.current.Detach(t); }

  // On the connection's reading task: hands the message on and never waits
  // for an acknowledgement. A message pushed again runs once (the first of
  // a conversation's that an earlier kernel took and left unanswered gets
  // one notice for all of them), and one that names another bot is not
  // this connection's to answer.
  void onMessage(const wecomaibot::NormalizedMessage& m) EXCLUDES(mu_) {
    if (!hasFrame(m)) return;
    if (m.Base.AibotID != botID_) {
      // Said once a run, so that a service that names its bot otherwise is
      // seen, and a stream of them fills no log.
      if (!otherBotLogged_.exchange(true)) {
        deps_.Log("wecom message for another bot (%s) left unanswered", m.Base.AibotID.c_str());
      }
      return;
    }
    auto msg = std::make_shared<const wecomaibot::NormalizedMessage>(m);
    const std::string& id = msg->Base.MsgID;
    MutexLock g(mu_);
    if (closed_ || (!id.empty() && seen_.Has(id))) return;
    if (!id.empty() && unanswered_.Known(id)) {
      seen_.Add(id);
      std::vector<std::string> due = unanswered_.ClaimNotice(id);
      if (due.empty()) return;
      busy_.Spawn("wecom-notice", [this, msg, due] {
        Error e =
            client_.ReplyStream(msg->Frame, streamIDOf(*msg), InterruptedNotice(due.size()), true);
        if (!e) return;
        logReplyFailure(msg->ThreadKey, e);
        // Another of them pushed again may carry it.
        unanswered_.RestoreNotice(due);
      });
      return;
    }
    bool taken = unanswered_.Take(msg->ThreadKey, id, "", [&] {
      return dispatcher_.Submit(ctx_, msg->ThreadKey,
                                [this, msg](const Context& ctx) { serve(ctx, *msg); });
    });
    // Remembered once taken: a refused one pushed again is tried again.
    if (taken && !id.empty()) seen_.Add(id);
    if (taken) return;
    busy_.Spawn("wecom-busy", [this, msg] {
      reply(*msg, i18n::D("当前正在处理其他会话，请稍后再发一次。"));
    });
  }

 private:
  // No message is taken after this.
  void close() EXCLUDES(mu_) {
    MutexLock g(mu_);
    closed_ = true;
  }
  // Returns when every job and busy answer has finished.
  void drain() {
    dispatcher_.Wait();
    busy_.Wait();
  }

  void logReplyFailure(const std::string& threadKey, const Error& err) const {
    deps_.Log("wecom reply failed for %s: %s", threadKey.c_str(), err.Message().c_str());
  }

  // A one-off finishing frame.
  void reply(const wecomaibot::NormalizedMessage& m, const std::string& text) {
    if (Error e = client_.ReplyStream(m.Frame, streamIDOf(m), text, true)) logReplyFailure(m.ThreadKey, e);
  }

  void serve(const Context& ctx, const wecomaibot::NormalizedMessage& m);
  void attachMedia(const Context& ctx, const wecomaibot::NormalizedMessage& m, plugins::Inbound& in) const;

  const Context ctx_;
  plugins::ChannelDeps deps_;
  Unanswered unanswered_;
  const std::string botID_;
  relay client_;
  const Downloader download_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  RecentIDs seen_ GUARDED_BY(mu_);
  std::atomic<bool> otherBotLogged_{false};
  Dispatcher dispatcher_{kSlots};
  TaskGroup busy_;
};

void run::serve(const Context& ctx, const wecomaibot::NormalizedMessage& m) {
  // Cut off before its answer went out, a shutdown leaves it to be told.
  struct Ended {
    Unanswered& book;
    const Context& ctx;
    const wecomaibot::NormalizedMessage& m;
    bool answering = false;
    ~Ended() { book.Ended(m.ThreadKey, m.Base.MsgID, !answering && ctx.Done()); }
  } ended{unanswered_, ctx, m};
  std::string text(str::TrimSpace(m.Text));
  if (text.empty() && m.Images.empty() && m.Files.empty() && m.Note.empty()) return;
  streamer stream(&client_, m, streamIDOf(m),
                  [this](const std::string& key, const Error& err) { logReplyFailure(key, err); });
  Reply collected([&stream](const std::string& delta) { return stream.push(delta); });
  plugins::Observe observe = [&](const plugins::Event& ev) {
    if (ev.Kind != plugins::kEventTurnStarted) return collected.Observe(ev);
    unanswered_.Began(m.ThreadKey, m.Base.MsgID);
    return Error();
  };

  plugins::Inbound in;
  in.ChannelID = "wecom";
  in.ConnectionID = deps_.ConnectionID;
  in.ExternalKey = m.ThreadKey;
  in.DisplayName = displayName(m);
  in.SenderID = m.SenderID;
  in.Text = text;
  in.FetchMedia = [this, &m](const Context& fetchCtx, plugins::Inbound& full) { attachMedia(fetchCtx, m, full); };

  Error err = deps_.Gateway ? deps_.Gateway->Submit(ctx, deps_.PluginUUID, in, observe)
                            : Error::New("channel has no gateway");
  // A stopped connection takes its turns with it: they have nothing to
  // tell, and the connection is going, so their finishing frames would
  // only fail.
  if (ctx.Done()) return;
  if (err && !err.Is(plugins::ErrNotAuthorized())) {
    deps_.Log("wecom turn failed for %s: %s", m.ThreadKey.c_str(), err.Message().c_str());
  }
  ended.answering = true;
  stream.finish(AnswerText(err, collected));
}

void run::attachMedia(const Context& ctx, const wecomaibot::NormalizedMessage& m, plugins::Inbound& in) const {
  std::vector<std::string> notes;
  if (!m.Note.empty()) notes.push_back(m.Note);
  const Downloader& fetch = download_ ? download_ : Downloader(libraryDownload);
  for (const auto& ref : m.Images) {
    std::string data, name;
    if (Error e = fetch(ctx, ref, &data, &name)) {
      deps_.Log("wecom image download failed for %s: %s", m.ThreadKey.c_str(), e.Message().c_str());
      notes.push_back(kImageFailed);
      continue;
    }
    in.Images.push_back(std::move(data));
  }
  for (const auto& ref : m.Files) {
    std::string data, name;
    if (Error e = fetch(ctx, ref, &data, &name)) {
      deps_.Log("wecom file download failed for %s: %s", m.ThreadKey.c_str(), e.Message().c_str());
      notes.push_back(kFileFailed);
      continue;
    }
    plugins::InboundFile f;
    f.Name = str::TrimSpace(name).empty() ? "file" : name;
    f.Data = std::move(data);
    in.Files.push_back(std::move(f));
  }
  if (notes.empty()) return;
  in.Text = std::string(str::TrimSpace(in.Text + "\n" + str::Join(notes, "\n")));
}

class Adapter : public plugins::Channel {
 public:
  Adapter(Connector connect, Downloader download) : connect_(std::move(connect)), download_(std::move(download)) {}

  std::string ID() const override { return "wecom"; }

  Error Run(const Context& ctx, const plugins::ChannelDeps& deps) override {
    std::string botID(str::TrimSpace(deps.Config ? deps.Config->String("bot_id") : ""));
    std::string secret(str::TrimSpace(deps.Config ? deps.Config->String("bot_secret") : ""));
    if (botID.empty() || secret.empty()) return Error::New(kNoCredentials);
    auto client = connect_(botID, secret);
    if (!client.ok()) return client.error();
    std::shared_ptr<transport> t = std::move(*client);

    // The turns answer through whichever attempt is current: those of a
    // failed attempt go on beside the next one.
    auto r = plugins::Kept<run>(deps, [&] { return std::make_shared<run>(ctx, deps, botID, download_); });
    r->recover();
    // The handlers hold what they report to weakly: a report that comes
    // late, from a task the client has not ended yet, finds nothing to do.
    auto mailbox = std::make_shared<BoundedQueue<Error>>(1);
    std::weak_ptr<BoundedQueue<Error>> errors = mailbox;
    std::weak_ptr<run> turns = r;
    auto taking = std::make_shared<std::atomic<bool>>(true);
    t->OnError([errors](const Error& err) {
      if (auto live = errors.lock()) (void)live->TryPush(err);
    });
    t->OnNormalizedMessage([turns, taking](const wecomaibot::NormalizedMessage& m) {
      if (!taking->load()) return;
      if (auto live = turns.lock()) live->onMessage(m);
    });
    // A dropped socket is dialled again within the attempt: meanwhile the
    // connection is not working.
    t->OnAuthenticated([report = deps.Report] { report.Working(); });
    t->OnDisconnected([report = deps.Report](const std::string& reason) {
      report.Trouble(Error::New("WebSocket connection closed (" + reason + ")"));
    });
    r->attach(t);
    t->Connect();
    // The first reported error, or the context's once it ends.
    std::optional<Error> reported = mailbox->Pop(ctx);
    Error err = reported ? *reported : ctx.Err();
    taking->store(false);
    t->Disconnect();
    // Turns no keep holds end here, answered through this transport.
    std::weak_ptr<run> still = r;
    r.reset();
    if (auto k = still.lock()) k->detach(t.get());
    return err;
  }

 private:
  const Connector connect_;
  const Downloader download_;
};

}  // namespace

streamer::streamer(transport* client, const wecomaibot::NormalizedMessage& message, std::string streamID,
                   Logger logFailure)
    : client_(client), message_(message), streamID_(std::move(streamID)), logFailure_(std::move(logFailure)) {}

streamer::~streamer() {
  {
    MutexLock g(mu_);
    done_ = true;
    due_ = 0;
    cv_.NotifyAll();
  }
  if (sender_.Joinable()) sender_.Join();
}

Error streamer::push(const std::string& delta) {
  MutexLock g(mu_);
  if (done_) return Error();
  // Counted as code points, an invalid byte as one.
  std::string clean = utf8::Sanitize(delta);
  text_ += clean;
  sinceFlush_ += utf8::RuneCount(clean);
  if (sinceFlush_ < kFlushRunes) return Error();
  sinceFlush_ = 0;
  due_ = text_.size();
  if (!sender_.Joinable()) sender_ = Spawn("wecom-stream", [this] { sendPartials(); });
  cv_.NotifyAll();
  return Error();
}

void streamer::sendPartials() {
  MutexLock g(mu_);
  for (;;) {
    while (due_ == 0 && !done_) cv_.Wait(mu_);
    if (due_ == 0) return;
    std::string snapshot = text_.substr(0, due_);
    due_ = 0;
    sending_ = true;
    g.Unlock();
    // A lost partial frame needs no repair: the next frame carries the
    // whole text again.
    (void)client_->ReplyStream(message_.Frame, streamID_, snapshot, false);
    g.Lock();
    sending_ = false;
    cv_.NotifyAll();
  }
}

void streamer::finish(const std::string& text) {
  {
    MutexLock g(mu_);
    if (done_) return;
    done_ = true;
    cv_.NotifyAll();
    while (due_ != 0 || sending_) cv_.Wait(mu_);
    text_.clear();
    sinceFlush_ = 0;
  }
  if (sender_.Joinable()) sender_.Join();
  Error e = client_->ReplyStream(message_.Frame, streamID_, text, true);
  // A lost final answer is told to the log at least.
  if (e && logFailure_) logFailure_(message_.ThreadKey, e);
}

std::string displayName(const wecomaibot::NormalizedMessage& m) {
  if (!str::TrimSpace(m.Base.ChatID).empty()) return i18n::D("企业微信群 {id}", {"id", m.Base.ChatID});
  return i18n::D("企业微信 {id}", {"id", m.SenderID});
}

void liveTransport::Connect() { client->Connect(); }

void liveTransport::Disconnect() { client->Disconnect(); }

void liveTransport::OnError(std::function<void(const Error&)> handler) { client->OnError(std::move(handler)); }

void liveTransport::OnNormalizedMessage(std::function<void(const wecomaibot::NormalizedMessage&)> handler) {
  client->OnNormalizedMessage(std::move(handler));
}

void liveTransport::OnAuthenticated(std::function<void()> handler) {
  client->OnAuthenticated(std::move(handler));
}

void liveTransport::OnDisconnected(std::function<void(const std::string&)> handler) {
  client->OnDisconnected(std::move(handler));
}

Error liveTransport::ReplyStream(const wecomaibot::WsFrame& frame, const std::string& streamID,
                                 const std::string& content, bool finish) {
  auto ack = client->ReplyStream(frame, streamID, content, finish, {}, std::nullopt);
  return ack.ok() ? Error() : ack.error();
}

Result<std::unique_ptr<transport>> dial(const std::string& botID, const std::string& secret) {
  const Settings settings = CurrentSettings();
  wecomaibot::SetMediaOptions(wecomaibot::MediaOptions{settings.wecomAPIBase});
  wecomaibot::WSClientOptions opts;
  opts.BotID = botID;
  opts.Secret = secret;
  opts.WsURL = settings.wecomWebSocketURL;
  opts.AllowLoopback = settings.allowLoopback;
  return std::unique_ptr<transport>(std::make_unique<liveTransport>(wecomaibot::NewWSClient(std::move(opts))));
}

std::unique_ptr<plugins::Channel> New() { return NewWith(dial); }

std::unique_ptr<plugins::Channel> NewWith(Connector connect, Downloader download) {
  return std::make_unique<Adapter>(std::move(connect), std::move(download));
}

}  // namespace norvel::channels::wecom

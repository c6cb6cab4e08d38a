// The WeChat channel over a scripted session and gateway: the run's
// outcomes, the busy answer, the answers of a turn and the media notes.
#include "channels/wechat.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/sync.h"
#include "channels/settings.h"
#include "channels/test_gateway.h"
#include "i18n/i18n.h"
#include "plugins/manifest.h"
#include "testing/fake_wechat_relay.h"

namespace norvel::channels::wechat {
namespace {

using namespace std::chrono_literals;

// The default token suits tests that don't look at it. Where answers are matched to messages, each
// message gets its own.
wechatlink::Message text(std::string from, std::string body, std::string token = "ctx") {
  wechatlink::Message m;
  m.FromUserID = std::move(from);
  m.Text = std::move(body);
  m.ContextToken = std::move(token);
  return m;
}

// A session that hands the adapter its messages, one after another as the
// loop would, and records what the adapter sends.
class ScriptedSession : public session {
 public:
  // The adapter owns the sessions it makes, so the script and the records live in an object of
  // their own that a test can still read after the run. The script has to be filled in before the
  // run starts.
  struct Shared {
    std::vector<wechatlink::Message> messages;
    Error loopErr;             // what Listen returns after the messages
    bool untilCanceled = false;  // Listen then waits for its context
    Error typingErr, textErr;
    Trace sent;                // "typing <user> <token>", "text <user> <token>: <text>"
    Trace delivered;           // one item per message handled
    // One entry for each session made, so an empty list proves that a run ended before making one.
    std::vector<wechatlink::Credentials> made;
    std::mutex mu;
  };
  explicit ScriptedSession(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  Error Listen(const Context& ctx, wechatlink::MessageHandler handler) override {
    // Messages are handed over one at a time on the caller's thread. An item is added to delivered
    // only after the handler has returned, so waiting for N items means that N messages were
    // taken, not that their turns are done.
    for (const auto& m : s_->messages) {
      handler(m);
      s_->delivered.Add(m.Text);
    }
    if (s_->untilCanceled) {
      // Listen returns no error after a cancellation, so a Canceled result of the run has to come
      // from its context and not from the loop.
      ctx.Wait();
      return Error();
    }
    return s_->loopErr;
  }
  Error SendText(const Context&, const std::string& to, const std::string& token, const std::string& t) override {
    // The call is recorded before the scripted error is returned, so a failed reply still shows up
    // among the sent texts.
    s_->sent.Add("text " + to + " " + token + ": " + t);
    return s_->textErr;
  }
  Error SendTyping(const Context&, const std::string& user, const std::string& token) override {
    s_->sent.Add("typing " + user + " " + token);
    return s_->typingErr;
  }

 private:
  std::shared_ptr<Shared> s_;
};

class WeChatAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The locale belongs to the whole process. Without saving it here and restoring it in
    // TearDown, one test's Chinese would leak into the next.
    saved_ = std::string(i18n::Locale());
    i18n::SetLocale("en");
  }
  void TearDown() override { i18n::SetLocale(saved_); }

  // The smallest configuration a run accepts. The first test shows that it is refused when either
  // value is missing or blank.
  std::map<std::string, std::string> signedIn() { return {{"bot_token", "tok-secret"}, {"ilink_bot_id", "bot@im"}}; }

  std::unique_ptr<Channel> channel() {
    auto c = std::make_unique<Channel>();
    // The lambda takes its own copy of the shared pointer, so a channel keeps the script it was
    // made with. A test that replaces shared has to do so before it calls channel().
    c->newSession = [s = shared](const wechatlink::Credentials& creds, const plugins::ChannelLog&) {
      std::lock_guard<std::mutex> g(s->mu);
      s->made.push_back(creds);
      return std::make_unique<ScriptedSession>(s);
    };
    return c;
  }
  plugins::ChannelDeps deps(std::map<std::string, std::string> config) {
    plugins::ChannelDeps d;
    d.PluginUUID = "plugin-wx";
    d.ConnectionID = "k0123456789ab";
    d.Config = std::make_shared<plugins::Values>(std::move(config));
    // A plain pointer, so the gateway has to outlive the run. Some tests put another one in its
    // place.
    d.Gateway = &gateway;
    // Lines arrive in log with the connection's name in front, as in "[WeChat 1] wechat turn
    // failed ...".
    d.Log = plugins::ChannelLog("WeChat 1", [this](const std::string& line) { log.Add(line); });
    return d;
  }
  // Blocks until the run ends by itself. The background context isn't cancelled, so a script with
  // untilCanceled set would hang here.
  Error run(Channel& c) { return c.Run(Context::Background(), deps(signedIn())); }
  // The texts sent, without the typing states.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& s : shared->sent.Items()) {
      if (s.rfind("text ", 0) == 0) out.push_back(s);
    }
    return out;
  }
  bool logged(const std::string& part) {
    for (const auto& l : log.Items()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<ScriptedSession::Shared> shared = std::make_shared<ScriptedSession::Shared>();
  FakeGateway gateway;
  Trace log;
  std::string saved_;
};

TEST_F(WeChatAdapter, RunsOnlySignedInAndEndsAsItsLoopEnded) {
  struct SignIn {
    const char* name;
    std::map<std::string, std::string> config;
  };
  // A value of spaces or tabs counts as missing, just like an absent one.
  const SignIn unsigned_[] = {
      {"nothing", {}},
      {"no bot id", {{"bot_token", "tok"}}},
      {"no token", {{"ilink_bot_id", "bot@im"}}},
      {"blank token", {{"bot_token", " \t"}, {"ilink_bot_id", "bot@im"}}},
      {"blank bot id", {{"bot_token", "tok"}, {"ilink_bot_id", "  "}}},
  };
  for (const SignIn& c : unsigned_) {
    SCOPED_TRACE(c.name);
    Error e = channel()->Run(Context::Background(), deps(c.config));
    EXPECT_EQ(e.Message(), "wechat connector is not signed in; scan the login QR code first");
  }
  EXPECT_TRUE(shared->made.empty()) << "a session was made without credentials";

  // The values are trimmed on the way into the credentials.
  EXPECT_EQ(channel()
                ->Run(Context::Background(), deps({{"bot_token", " tok "},
                                                   {"ilink_bot_id", "\tbot@im\n"},
                                                   {"base_url", " https://relay.test/ "},
                                                   {"ilink_user_id", " u@wx "}}))
                .Message(),
            "wechat message loop stopped");
  // Exactly one session, from the complete configuration. The five incomplete ones made none.
  ASSERT_EQ(shared->made.size(), 1u);
  EXPECT_EQ(shared->made[0].BotToken, "tok");
  EXPECT_EQ(shared->made[0].ILinkBotID, "bot@im");
  // Trimming takes only the outer white space, and the address keeps its final slash.
  EXPECT_EQ(shared->made[0].BaseURL, "https://relay.test/");
  EXPECT_EQ(shared->made[0].ILinkUserID, "u@wx");

  // How the loop ended decides the run's error.
  const Error cause = Error::New("长轮询连续失败 8 次：HTTP 500: down");
  struct End {
    const char* locale;
    Error loopErr;
    std::string want;
  };
  // The cause's text is appended unchanged, in its own language, after a prefix in the current
  // locale. A loop that ends without an error still makes the run fail, with a message of its own.
  const End ends[] = {
      {"en", cause,
       "WeChat long polling stopped (the credentials may have expired; scan the QR code to sign in again): " +
           cause.Message()},
      {"zh-CN", cause, "微信长轮询中断（凭据可能已失效，重新扫码登录）：" + cause.Message()},
      {"en", Error(), "wechat message loop stopped"},
  };
  for (const End& c : ends) {
    SCOPED_TRACE(c.locale + (" " + c.want));
    i18n::SetLocale(c.locale);
    shared->loopErr = c.loopErr;
    Error e = run(*channel());
    EXPECT_EQ(e.Message(), c.want);
    if (c.loopErr) {
      // The text alone would not show this: callers must still be able to find the loop's error
      // inside the translated one.
      EXPECT_TRUE(e.Is(c.loopErr)) << "the loop's error is not kept as the cause";
    }
  }

  // A cancelled run ends with the context's error, whatever the loop said.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the run starts. The script's loop ends at once without an error, which on a
  // live context would give "wechat message loop stopped".
  cancel();
  EXPECT_TRUE(channel()->Run(ctx, deps(signedIn())).Is(Canceled()));
}

TEST_F(WeChatAdapter, AnswersEachTurnWithOneText) {
  plugins::Event done;
  done.Kind = plugins::kEventTurnCompleted;
  done.Output = "the answer";
  // A completed turn whose output is only white space, which has to be treated like no answer.
  plugins::Event blank = done;
  blank.Output = " \n ";
  plugins::Event failed;
  failed.Kind = plugins::kEventTurnFailed;
  failed.Error = "model gone";
  // Each entry ties a message text to the events of the turn, the error Submit returns and a flag
  // that holds the turn. The flag is true only in the busy test, where turns have to stay running.
  gateway.Set("ok", {{done}, Error(), false});
  // The refusal is wrapped, so the adapter has to recognise it by its cause and not by comparing
  // messages.
  gateway.Set("refused", {{}, Error::Wrap("binding: ", plugins::ErrNotAuthorized()), false});
  gateway.Set("broken", {{}, Error::New("store is gone"), false});
  gateway.Set("empty", {{blank}, Error(), false});
  // The turn completes with an output and then fails. The failure wins, and the output isn't sent.
  gateway.Set("failed", {{done, failed}, Error(), false});
  struct Case {
    const char* text;
    std::string answer;
    std::string logLine;  // "" for none
  };
  const Case cases[] = {
      {"ok", "the answer", ""},
      {"refused",
       "This conversation isn't allowed to use the assistant yet. Approve it in Connections settings on the desktop "
       "app, then try again.",
       ""},
      {"broken", "Something went wrong while handling this message. Please try again later.",
       "[WeChat 1] wechat turn failed for u1: store is gone"},
      {"empty", "No usable reply this time. Please rephrase and try again.", ""},
      {"failed", "No usable reply this time. Please rephrase and try again.", ""},
  };
  // The padding must be gone before the gateway looks up the text, or no entry would match. All
  // five messages come from one user, which is as many as one conversation takes at once (one
  // running, four waiting), so a sixth case needs another user to be sure it isn't answered as
  // busy.
  for (const Case& c : cases) shared->messages.push_back(text("u1", std::string("  ") + c.text + "\n", "t-" + std::string(c.text)));
  // The typing state fails every time; the answers still go out.
  shared->typingErr = Error::New("getconfig: down");
  // The answers are checked right after the return, so a run whose loop ended by itself must first
  // finish the waiting turns. A cancelled run drops them.
  EXPECT_EQ(run(*channel()).Message(), "wechat message loop stopped");

  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back("text u1 t-" + std::string(c.text) + ": " + c.answer);
  EXPECT_EQ(texts(), want);
  // Each turn began with its typing state, on the message's token.
  auto sent = shared->sent.Items();
  // The order matters within one turn only: for "ok", the entry "typing u1 t-ok" has to stand
  // before "text u1 t-ok: the answer".
  for (const Case& c : cases) {
    auto at = std::find(sent.begin(), sent.end(), "typing u1 t-" + std::string(c.text));
    auto answered = std::find(sent.begin(), sent.end(), "text u1 t-" + std::string(c.text) + ": " + c.answer);
    EXPECT_TRUE(at < answered) << c.text;
  }
  std::vector<std::string> lines = log.Items();
  // Comparing the whole log shows that refusals, empty answers, failed turns and the failing
  // typing state leave no line. Only the unexpected gateway error does.
  EXPECT_EQ(lines, std::vector<std::string>{"[WeChat 1] wechat turn failed for u1: store is gone"});

  // What reached the gateway.
  auto calls = gateway.Calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0].ChannelID, "wechat");
  EXPECT_EQ(calls[0].ConnectionID, "k0123456789ab");
  EXPECT_EQ(calls[0].ExternalKey, "u1");
  EXPECT_EQ(calls[0].SenderID, "u1");
  EXPECT_EQ(calls[0].DisplayName, "WeChat u1");
  EXPECT_EQ(calls[0].Text, "ok");
  EXPECT_TRUE(calls[0].Images.empty() && calls[0].Files.empty() && calls[0].Attachments.empty());
  for (const auto& uuid : gateway.PluginUUIDs()) EXPECT_EQ(uuid, "plugin-wx");

  // A reply the relay refuses is logged, and the loop goes on.
  ScriptedSession::Shared& s = *shared;
  // The records of the first run are still in shared, so the checks from here on look for single
  // log lines and the last call instead of comparing whole lists.
  s.messages = {text("u2", "ok"), text("u3", "ok")};
  s.textErr = Error::New("sendmessage ret=-14 errmsg=session timeout");
  (void)run(*channel());
  EXPECT_TRUE(logged("[WeChat 1] wechat reply failed for u2: sendmessage ret=-14 errmsg=session timeout"));
  EXPECT_TRUE(logged("wechat reply failed for u3"));

  // Chinese display names in the Chinese locale.
  i18n::SetLocale("zh-CN");
  s.messages = {text("u4", "ok")};
  (void)run(*channel());
  // The display name is made with the locale in force when the message is handled, not one fixed
  // earlier.
  EXPECT_EQ(gateway.Calls().back().DisplayName, "微信 u4");
}

TEST_F(WeChatAdapter, BlankMessagesAreDroppedAndBusyOnesRefused) {
  const std::string busy = "Busy with another conversation right now. Please send your message again in a moment.";
  struct Case {
    const char* name;
    std::vector<wechatlink::Message> messages;
    std::vector<std::string> run;      // texts that reached the gateway, in order
    std::vector<std::string> refused;  // "user token" of the busy answers
  };
  wechatlink::Message blank = text("u9", " \n\t ", "blank");
  // Its text is as blank as the other's, but the picture makes it a real message. It reaches the
  // gateway with the text "".
  wechatlink::Message picture = text("u8", "  ", "pic");
  picture.Images.push_back(wechatlink::ImageSource{"https://img.test/a.jpg", std::nullopt, ""});
  std::vector<wechatlink::Message> fiveUsers, sixOfOne;
  for (int i = 1; i <= 5; i++) fiveUsers.push_back(text("u" + std::to_string(i), "hold", "t" + std::to_string(i)));
  // The first message holds its turn, so t2 to t5 take the four waiting places and t6 finds none.
  for (int i = 1; i <= 6; i++) sixOfOne.push_back(text("solo", i == 1 ? "hold" : "later", "t" + std::to_string(i)));
  // With five users, u1 to u4 take the four slots and u5 is refused. With one user, only the first
  // message enters the gateway, because a conversation runs one turn at a time, and four wait
  // without an answer.
  const std::vector<Case> cases = {
      {"blank dropped, picture kept", {blank, picture}, {""}, {}},
      {"a fifth user", fiveUsers, {"hold", "hold", "hold", "hold"}, {"u5 t5"}},
      {"a sixth message of one user", sixOfOne, {"hold"}, {"solo t6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced for each case, and before channel() copies the pointer, so no record carries over
    // from the case before.
    shared = std::make_shared<ScriptedSession::Shared>();
    shared->messages = c.messages;
    shared->untilCanceled = true;
    FakeGateway fresh;
    fresh.Set("hold", {{}, Error(), true});
    // The picture message arrives with an empty text, so that key needs a held turn as well.
    fresh.Set("", {{}, Error(), true});
    auto d = deps(signedIn());
    d.Gateway = &fresh;
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto ch = channel();
    // Replaces the real download, so the test needs no picture server.
    ch->downloadImage = [](const Context&, const wechatlink::ImageSource&) -> Result<std::string> {
      return std::string("jpeg");
    };
    // A C++17 lambda can't capture a structured binding by name, so the context is copied in
    // through an initialiser.
    auto running = std::async(std::launch::async, [&, c = ctx] { return ch->Run(c, d); });
    // Both waits are needed before the cancel: the first makes sure that every message was
    // accepted or refused, the second that each expected turn has entered the gateway. An earlier
    // cancel could drop a turn that should have been counted.
    shared->delivered.WaitFor(c.messages.size());
    fresh.entered.WaitFor(c.run.size());
    cancel();
    EXPECT_TRUE(running.get().Is(Canceled()));
    std::vector<std::string> ran;
    for (const auto& in : fresh.Calls()) ran.push_back(in.Text);
    EXPECT_EQ(ran, c.run);
    std::vector<std::string> want;
    for (const auto& r : c.refused) want.push_back("text " + r + ": " + busy);
    // Only the busy answers went out. The held turns ended by cancellation and sent no text.
    EXPECT_EQ(texts(), want);
    for (const auto& s : shared->sent.Items()) EXPECT_EQ(s.find("u9"), std::string::npos) << s;
  }
}

// A gateway whose turn, once cancelled, ends only when the test says so.
class HeldGateway : public plugins::Gateway {
 public:
  Error Submit(const Context& ctx, const std::string&, const plugins::Inbound& in, const plugins::Observe&) override {
    entered.Add(in.Text);
    // The turn first waits for the cancellation, reports it through canceled, and then stays
    // inside Submit until the test sets release. ended is filled last, so it shows which turns
    // were allowed to finish.
    ctx.Wait();
    canceled.Set();
    release.Wait();
    ended.Add(in.Text);
    return ctx.Err();
  }
  Trace entered, ended;
  norvel::Event canceled, release;
};

TEST_F(WeChatAdapter, CancellingWaitsForTheTurnAndDropsTheWaitingMessages) {
  HeldGateway held;
  // Two users give two turns side by side, "first" and "other", while "second" and "third" wait
  // behind "first".
  shared->messages = {text("u1", "first"), text("u1", "second"), text("u1", "third"), text("u2", "other")};
  shared->untilCanceled = true;
  auto d = deps(signedIn());
  d.Gateway = &held;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto ch = channel();
  auto running = std::async(std::launch::async, [&, c = ctx] { return ch->Run(c, d); });
  shared->delivered.WaitFor(4);
  // Both turns must be inside the gateway before the cancel, or one of them could be dropped
  // before it started.
  held.entered.WaitFor(2);
  cancel();
  held.canceled.Wait();
  // The turns saw the cancellation but have not ended: the run is still on.
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  // This has to come before running.get(). The run waits for its turns and the turns wait for
  // release, so the other order would hang.
  held.release.Set();
  EXPECT_TRUE(running.get().Is(Canceled()));
  std::vector<std::string> ended = held.ended.Items();
  // The two turns run in parallel and may finish in either order, so the lists are sorted before
  // they are compared.
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"first", "other"}));
  // The waiting messages of u1 never ran, and a stopped run sent nothing.
  std::vector<std::string> entered = held.entered.Items();
  std::sort(entered.begin(), entered.end());
  EXPECT_EQ(entered, (std::vector<std::string>{"first", "other"}));
  EXPECT_TRUE(texts().empty());
}

TEST_F(WeChatAdapter, MediaArrivesWithTheTextOrAsItsNote) {
  auto ch = channel();
  // A plain vector without a lock, filled by the downloads. That works because all messages here
  // come from u1, whose turns run one after another. A second user would bring two turns to it at
  // once.
  std::vector<std::string> asked;
  ch->downloadImage = [&](const Context&, const wechatlink::ImageSource& img) -> Result<std::string> {
    asked.push_back("image " + img.URL);
    // The address decides the outcome, so one message can mix pictures that arrive with ones that
    // fail.
    if (img.URL.find("bad") != std::string::npos) return Error::New("CDN download HTTP 404: gone");
    return "bytes of " + img.URL;
  };
  ch->downloadFile = [&](const Context&, const wechatlink::FileSource& f) -> Result<std::string> {
    asked.push_back("file [" + f.Name + "]");
    if (f.Name.find("bad") != std::string::npos) return Error::New("文件没有密钥");
    return "bytes of " + f.Name;
  };
  auto image = [](std::string url) { return wechatlink::ImageSource{std::move(url), std::nullopt, ""}; };
  auto file = [](std::string name) { return wechatlink::FileSource{std::move(name), std::nullopt}; };
  struct Case {
    const char* name;
    std::string text;
    std::vector<wechatlink::ImageSource> images;
    std::vector<wechatlink::FileSource> files;
    std::string wantText;
    std::vector<std::string> wantImages;
    std::vector<std::pair<std::string, std::string>> wantFiles;
  };
  // In the second case " look " is trimmed, the failed picture becomes a note on a new line, and
  // the other two keep their order. In the nameless case the data is "bytes of" and three spaces,
  // which shows that the download got the name as sent, while the gateway got "file".
  const Case cases[] = {
      {"a failed picture alone", "", {image("https://x/bad.jpg")}, {},
       "[The user sent an image, but downloading it failed]", {}, {}},
      {"pictures in order", " look ", {image("https://x/1.jpg"), image("https://x/bad"), image("https://x/2.jpg")}, {},
       "look\n[The user sent an image, but downloading it failed]", {"bytes of https://x/1.jpg", "bytes of https://x/2.jpg"},
       {}},
      {"a nameless file", "", {}, {file("  ")}, "", {}, {{"file", "bytes of   "}}},
      {"files named trimmed, failures noted", "see", {}, {file(" a.pdf "), file(" bad.doc "), file("")},
       "see\n[The user sent file bad.doc, but downloading it failed]", {},
       {{"a.pdf", "bytes of  a.pdf "}, {"file", "bytes of "}}},
  };
  for (const Case& c : cases) {
    wechatlink::Message m = text("u1", c.text);
    m.Images = c.images;
    m.Files = c.files;
    shared->messages.push_back(m);
  }
  // A nameless file that fails is noted by the name it gets.
  wechatlink::Message badNameless = text("u1", "");
  badNameless.Files = {wechatlink::FileSource{" ", std::nullopt}};
  // The old function is copied into the lambda before the assignment replaces it. Reached through
  // ch instead, the call would end up in this same lambda. Only the exact name " " fails, so the
  // nameless files in the cases above still download.
  ch->downloadFile = [inner = ch->downloadFile](const Context& c, const wechatlink::FileSource& f) -> Result<std::string> {
    if (f.Name == " ") return Error::New("媒体没有下载地址");
    return inner(c, f);
  };
  // With this one there are five messages from u1, the most that one conversation takes at once.
  shared->messages.push_back(badNameless);
  (void)ch->Run(Context::Background(), deps(signedIn()));

  auto calls = gateway.Calls();
  ASSERT_EQ(calls.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calls[i].Text, c.wantText);
    EXPECT_EQ(calls[i].Images, c.wantImages);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& f : calls[i].Files) files.emplace_back(f.Name, f.Data);
    EXPECT_EQ(files, c.wantFiles);
  }
  // The message had no text of its own, so the note is all there is. The second "file" in it is
  // the name given to the nameless file.
  EXPECT_EQ(calls.back().Text, "[The user sent file file, but downloading it failed]");
  EXPECT_TRUE(calls.back().Files.empty());
  // The sent name, untrimmed, goes to the download.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "file [ a.pdf ]"), asked.end());
  EXPECT_TRUE(logged("[WeChat 1] wechat image download failed for u1: CDN download HTTP 404: gone"));
  EXPECT_TRUE(logged("[WeChat 1] wechat file download failed for u1: 文件没有密钥"));
  EXPECT_TRUE(logged("[WeChat 1] wechat file download failed for u1: 媒体没有下载地址"));
}

}  // namespace
}  // namespace norvel::channels::wechat

namespace norvel::channels::wechat {
namespace {

// What zbarimg reads from a PNG.
std::string scan(const std::string& png) {
  // mkstemp writes the name it chose over the six X's, so this has to be an array that can be
  // changed and not a pointer to a literal.
  char path[] = "/tmp/wechat-qr-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
  ::close(fd);
  std::string out;
  FILE* p = ::popen(("zbarimg --raw -q '" + std::string(path) + "' 2>/dev/null").c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  ::unlink(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Reads four bytes, highest first, and needs at + 4 to be within the string. The cast keeps bytes
// from 0x80 up from being sign-extended. The bytes 00 00 01 40 give 0x140, which is 320.
uint32_t bigEndian(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(WeChatLoginCode, RendersAPictureThatReadsBackAsThePayload) {
  const std::string prefix = "data:image/png;base64,";
  // 651 characters in all, which makes a much denser code that must still be readable at the same
  // picture size.
  const std::string long1 = "https://login.relay.test/l/qrcode?token=" + std::string(600, 'x') + "&bot_type=3";
  for (const std::string& payload : {std::string("https://liteapp.weixin.qq.com/q/7GiQu1?qrcode=abc&bot_type=3"),
                                     std::string("x"), long1}) {
    SCOPED_TRACE(payload.substr(0, 40));
    // White space is put around both values, and the checks below expect it to be gone from the
    // token and the payload.
    auto qr = renderLoginQR("  qr-token-1\n", " " + payload + " ");
    ASSERT_TRUE(qr.ok()) << qr.error().Message();
    EXPECT_EQ(qr->Token, "qr-token-1");
    EXPECT_EQ(qr->Payload, payload);
    ASSERT_EQ(qr->Image.rfind(prefix, 0), 0u);
    auto png = base64::StrictStdDecode(qr->Image.substr(prefix.size()));
    ASSERT_TRUE(png.ok()) << png.error().Message();
    // A PNG starts with an 8-byte signature and the header chunk's length and type, 4 bytes each.
    // The width follows at offset 16 and the height at 20, so both are read within the first 24
    // bytes.
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    // The picture is 320 by 320 for all three payloads, from one character to 651.
    EXPECT_EQ(bigEndian(*png, 16), 320u);
    EXPECT_EQ(bigEndian(*png, 20), 320u);
    EXPECT_EQ(scan(*png), payload);
  }
  struct Bad {
    const char* name;
    std::string token, payload, err;
  };
  // The last payload can't fit: a QR code holds at most 2953 bytes, and lower-case letters need
  // its byte mode.
  const Bad bad[] = {
      {"no token", " ", "https://x.test", "the relay returned an incomplete login code"},
      {"no payload", "t", "\t\n", "the relay returned an incomplete login code"},
      {"too long for a code", "t", std::string(3000, 'a'), "render login QR code: "},
  };
  for (const Bad& c : bad) {
    auto qr = renderLoginQR(c.token, c.payload);
    ASSERT_FALSE(qr.ok()) << c.name;
    // Only the start is compared, because the render error goes on with the cause's own text.
    EXPECT_EQ(qr.error().Message().rfind(c.err, 0), 0u) << c.name << ": " << qr.error().Message();
  }
}

}  // namespace
}  // namespace norvel::channels::wechat

namespace norvel::channels::wechat {
namespace {

// The adapter's own session over the link client, against the fake relay in
// this process: the loop's lines reach the connection's log with their
// level (its debug lines do not), and replies and typing go to the relay.
TEST(WeChatLiveSession, TalksToTheRelayAndLogsTheLoopsLines) {
  fake::WeChatRelay relay;
  relay.Start();
  relay.AddBot("tok-live", "live@im.bot");
  // The typing state has to carry this ticket back, which is checked on the sendtyping call below.
  relay.SetTypingTicket("u1@im.wechat", "ticket-1");
  // Settings are shared by the whole process, so they are kept here and put back once the run has
  // ended.
  Settings saved = CurrentSettings();
  Settings s = saved;
  s.allowLoopback = true;
  s.wechatRelayBase = relay.BaseURL();
  s.wechatCDNBase = relay.CDNBaseURL();
  SetSettings(s);
  // The transport setup returns an error, and an empty one counts as false. Going on after a
  // failure would leave the client unable to reach the relay as set up here.
  ASSERT_FALSE(ApplyTestTransport(s));
  i18n::SetLocale("en");

  FakeGateway gateway;
  gateway.echo = true;
  Trace log;
  plugins::ChannelDeps d;
  d.PluginUUID = "plugin-wx";
  d.ConnectionID = "k1";
  d.Config = std::make_shared<plugins::Values>(
      std::map<std::string, std::string>{{"bot_token", "tok-live"}, {"ilink_bot_id", "live@im.bot"}});
  d.Gateway = &gateway;
  d.Log = plugins::ChannelLog("WeChat 1", [&](const std::string& line) { log.Add(line); });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The channel as the program makes it, with its own session, where the tests above put in a
  // scripted one.
  auto ch = New();
  auto running = std::async(std::launch::async, [&, c = ctx] { return ch->Run(c, d); });
  // A system message (skipped at debug level), then a user's.
  relay.Push("tok-live", fake::WeChatMessage("sys@im.wechat", {{{"type", 1}, {"text_item", {{"text", "x"}}}}}, "c0", 2));
  relay.Push("tok-live", fake::WeChatText("u1@im.wechat", " hello ", "ctx-1"));
  // The run is cancelled only after the reply has reached the relay, since a cancelled run may
  // drop a turn that is still under way.
  ASSERT_TRUE(relay.WaitForCalls("sendmessage", 1, 60s));
  cancel();
  EXPECT_TRUE(running.get().Is(Canceled()));
  SetSettings(saved);

  auto sent = relay.Calls("sendmessage");
  // A single reply, to u1, although two messages were pushed. The system message got neither an
  // answer nor a refusal, and it didn't reach the gateway either.
  ASSERT_EQ(sent.size(), 1u);
  const auto& msg = sent[0].body["msg"];
  EXPECT_EQ(msg["to_user_id"], "u1@im.wechat");
  EXPECT_EQ(msg["context_token"], "ctx-1");
  // The echo gateway answers with "re: " before the text it was given, so " hello " comes back as
  // "re: hello", trimmed on its way in.
  EXPECT_EQ(msg["item_list"], (nlohmann::json::array({{{"type", 1}, {"text_item", {{"text", "re: hello"}}}}})));
  EXPECT_EQ(msg["client_id"].get<std::string>().rfind("norvel-", 0), 0u);
  auto typing = relay.Calls("sendtyping");
  ASSERT_EQ(typing.size(), 1u);
  EXPECT_EQ(typing[0].body["typing_ticket"], "ticket-1");
  EXPECT_EQ(gateway.Calls().size(), 1u);

  std::vector<std::string> lines = log.Items();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[WeChat 1] wechat [INFO] 长轮询监听启动");
  // (The cancellation may cut the reply's answer short: its failure is
  // logged after the loop's last line.)
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[WeChat 1] wechat [INFO] 长轮询监听已退出"), lines.end());
  // Checks every line of the run, including any that came after the loop's last one, for debug
  // output and for the bot's token.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("DEBUG"), std::string::npos) << l;
    EXPECT_EQ(l.find("tok-live"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace norvel::channels::wechat

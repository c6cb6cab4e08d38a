// Dictation: its states against a scripted platform, the desktop's pieces,
// and a whole dictation through the page's socket, the kernel and a loopback
// transcription service, with a file standing in for the microphone.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/json.h"
#include "bridge.h"
#include "context.h"
#include "device_plugin.h"
#include "dictation.h"
#include "dictation_linux.h"
#include "norvel/mobile.h"
#include "server.h"
#include "shell_test_support.h"
#include "testing/fake_model.h"

namespace norvel::shell {
namespace {

namespace fs = std::filesystem;
using test::PageClient;
using test::TempDir;

// Declared ahead because the fakes below point to the platform; their methods that use it are
// defined once it is complete.
class FakePlatform;

// Keeps no state of its own. It notes its calls in the platform's log, so the order of microphone,
// alert and recogniser steps can be compared in one list.
class FakeEngine : public AudioEngine {
 public:
  explicit FakeEngine(FakePlatform* p) : p_(p) {}
  Format InputFormat() override;
  Error ActivateSession() override;
  void InstallTap(std::function<void(const AudioBuffer&)> tap) override;
  Error Start() override;
  void Stop() override;
  void RemoveTap() override;
  void DeactivateSession() override;

 private:
  FakePlatform* p_;
};

// Lives on after its dismissal while a test holds it, and its buttons can still be called then.
// message begins as the presented text and follows SetMessage.
class FakeAlert : public AlertHandle {
 public:
  void SetMessage(const std::string& m) override { message = m; }
  void Dismiss() override { dismissed = true; }
  AlertTexts texts;
  std::string message;
  bool dismissed = false;
  std::function<void()> onCancel, onDone;
};

// Only records the cancel. The handler kept in FakePlatform stays callable afterwards, which lets
// a test deliver a late result.
class FakeTask : public RecognitionTask {
 public:
  void Cancel() override { cancelled = true; }
  bool cancelled = false;
};

class FakeRecognizer : public Recognizer {
 public:
  explicit FakeRecognizer(FakePlatform* p) : p_(p) {}
  bool Available() override;
  std::shared_ptr<RecognitionTask> Start(std::shared_ptr<RecognitionRequest> request,
                                         Handler handler) override;

 private:
  FakePlatform* p_;
};

// A platform whose main queue runs when the test drains it.
class FakePlatform : public DictationPlatform {
 public:
  // Never runs fn at once, even when called from a queued function; it waits for Drain.
  void RunOnMain(std::function<void()> fn) override { main.push_back(std::move(fn)); }
  void RunOnMainAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
    // The delay is only logged and no time passes. The function waits in timers until FireTimers.
    log.push_back("timer " + std::to_string(delay.count()));
    timers.push_back(std::move(fn));
  }
  std::string CurrentLocale() override { return deviceLocale; }
  void RequestMicrophonePermission(std::function<void(bool)> answer) override {
    log.push_back("ask microphone");
    // Holding the answer stops a dictation between being accepted and listening, until the test
    // calls heldAnswer.
    if (holdPermission) {
      heldAnswer = std::move(answer);
    } else {
      answer(microphone);
    }
  }
  void RequestRecognitionAuthorization(std::function<void(bool)> answer) override {
    log.push_back("ask recognition");
    answer(recognition);
  }
  std::shared_ptr<Recognizer> MakeRecognizer(const std::string& locale,
                                             const DictationArgs& args) override {
    // Logged before the refusal below, so the log of a refused dictation still shows that it got
    // this far.
    log.push_back("recognizer " + locale);
    lastArgs = args;
    if (!recognizerExists) return nullptr;
    return std::make_shared<FakeRecognizer>(this);
  }
  bool ViewInWindow() override { return window; }
  bool AppActive() override { return active; }
  std::unique_ptr<AudioEngine> MakeEngine() override { return std::make_unique<FakeEngine>(this); }
  std::shared_ptr<AlertHandle> PresentAlert(const AlertTexts& texts, std::function<void()> onCancel,
                                            std::function<void()> onDone) override {
    // A new object for each alert. The member names the latest one, so a test that needs an
    // earlier alert keeps its own pointer.
    alert = std::make_shared<FakeAlert>();
    alert->texts = texts;
    alert->message = texts.message;
    alert->onCancel = std::move(onCancel);
    alert->onDone = std::move(onDone);
    log.push_back("alert");
    return alert;
  }
  void ObserveBackground(std::function<void()> h) override {
    log.push_back("observe");
    // Set only while observed, so a test can call it and can also check that it is gone.
    background = std::move(h);
  }
  void StopObservingBackground() override {
    log.push_back("unobserve");
    background = nullptr;
  }

  // Each function is moved out and removed before it runs, because it may queue more; those run in
  // the same drain.
  void Drain() {
    while (!main.empty()) {
      auto fn = std::move(main.front());
      main.pop_front();
      fn();
    }
  }
  void FireTimers() {
    // Taken out first, so a timer set by one of these functions waits for the next call.
    auto fns = std::move(timers);
    timers.clear();
    for (auto& fn : fns) fn();
    Drain();
  }
  // A recognition callback from the recogniser's thread.
  void Recognize(std::optional<RecognitionResult> r, Error e = Error()) {
    // Calls the handler directly, as a recogniser may from any thread, then runs what that put on
    // the main queue.
    handler(std::move(r), std::move(e));
    Drain();
  }

  std::deque<std::function<void()>> main;
  std::vector<std::function<void()>> timers;
  std::vector<std::string> log;
  std::string deviceLocale = "en-US";
  // Each of these switches can make one step of the start refuse; the defaults let a dictation
  // through.
  bool microphone = true, recognition = true, recognizerExists = true, available = true;
  bool window = true, active = true, holdPermission = false;
  std::function<void(bool)> heldAnswer;
  AudioEngine::Format format{16000, 1};
  bool activateFails = false, startFails = false;
  // Set from InstallTap to RemoveTap; a test that calls it plays the audio thread.
  std::function<void(const AudioBuffer&)> tap;
  std::shared_ptr<FakeAlert> alert;
  std::function<void()> background;
  // What the latest recognition was started with. The next start overwrites these, so a late
  // callback needs a copy taken before.
  std::shared_ptr<RecognitionRequest> request;
  Recognizer::Handler handler;
  std::shared_ptr<FakeTask> task;
  DictationArgs lastArgs;
};

// Not logged, like Available and the window checks, so a refusal over one of them leaves the
// recogniser's entry as the last step before the cleanup.
AudioEngine::Format FakeEngine::InputFormat() { return p_->format; }
Error FakeEngine::ActivateSession() {
  // Logged before failing, so the failing step itself shows in the log.
  p_->log.push_back("activate");
  return p_->activateFails ? Error::New("no") : Error();
}
void FakeEngine::InstallTap(std::function<void(const AudioBuffer&)> tap) {
  p_->log.push_back("tap");
  p_->tap = std::move(tap);
}
Error FakeEngine::Start() {
  p_->log.push_back("start");
  return p_->startFails ? Error::New("no") : Error();
}
void FakeEngine::Stop() { p_->log.push_back("stop"); }
void FakeEngine::RemoveTap() {
  p_->log.push_back("untap");
  p_->tap = nullptr;
}
void FakeEngine::DeactivateSession() { p_->log.push_back("deactivate"); }

bool FakeRecognizer::Available() { return p_->available; }
std::shared_ptr<RecognitionTask> FakeRecognizer::Start(std::shared_ptr<RecognitionRequest> request,
                                                       Handler handler) {
  p_->log.push_back("recognize");
  p_->request = std::move(request);
  p_->handler = std::move(handler);
  p_->task = std::make_shared<FakeTask>();
  return p_->task;
}

class DictationTest : public testing::Test {
 protected:
  DictationTest() {
    auto p = std::make_unique<FakePlatform>();
    // Taken before the move. The Dictation owns the platform from then on, so the pointer is good
    // while dictation lives.
    platform = p.get();
    dictation = std::make_unique<Dictation>(std::move(p));
  }

  // Starts a dictation; its answers land in `answers`.
  void dictate(const std::string& args = R"({"locale":"en"})") {
    // Rejections get a prefix, so one list can hold both kinds of answer in the order they came.
    dictation->Dictate(args, [this](Result<std::string> r) {
      answers.push_back(r.ok() ? *r : "error: " + r.error().Message());
    });
    // The fake answers at once, so after this the dictation is listening, has been refused or
    // waits for a held permission.
    platform->Drain();
  }

  FakePlatform* platform;
  std::unique_ptr<Dictation> dictation;
  std::vector<std::string> answers;
};

// The finish button only ends the audio. The answer waits for the final result, and the microphone
// is released along with the answer.
TEST_F(DictationTest, TheFinishButtonTakesTheFinalResult) {
  dictate(R"({"locale":"en","role":{"providerId":3,"model":"whisper-1"}})");
  EXPECT_EQ(platform->lastArgs.providerId, 3);
  EXPECT_EQ(platform->lastArgs.model, "whisper-1");
  // Recognition starts last, when the engine already runs and the alert is up, so a microphone
  // that fails never reaches it.
  EXPECT_EQ(platform->log,
            (std::vector<std::string>{"ask microphone", "ask recognition", "recognizer en",
                                      "activate", "tap", "start", "alert", "observe",
                                      "recognize"}));
  ASSERT_TRUE(platform->alert);
  EXPECT_EQ(platform->alert->texts.title, "Voice input");
  EXPECT_EQ(platform->alert->message, "Speak now…");
  EXPECT_TRUE(platform->request->reportPartialResults);
  EXPECT_EQ(platform->request->Format().sampleRate, 16000);

  // Samples given to the tap must arrive in the request without the main queue being drained.
  platform->tap(AudioBuffer{{1, 2, 3}});
  std::vector<int16_t> got;
  EXPECT_TRUE(platform->request->WaitForAudio(0, &got, std::chrono::milliseconds(0)));
  EXPECT_EQ(got, (std::vector<int16_t>{1, 2, 3}));

  platform->Recognize(RecognitionResult{"hel", false});
  EXPECT_EQ(platform->alert->message, "hel");
  EXPECT_TRUE(answers.empty());

  // Emptied so that the comparisons below hold just the steps from the finish button on.
  platform->log.clear();
  auto alert = platform->alert;
  alert->onDone();
  platform->Drain();
  // No untap or deactivate yet: the microphone is merely stopped, and the timer bounds the wait
  // for the final result.
  EXPECT_EQ(platform->log, (std::vector<std::string>{"stop", "timer 2000"}));
  EXPECT_TRUE(platform->request->Ended());
  EXPECT_TRUE(answers.empty()) << "the recogniser may still deliver its final result";

  platform->Recognize(RecognitionResult{"hello", true});
  EXPECT_EQ(answers, std::vector<std::string>{R"({"text":"hello"})"});
  EXPECT_TRUE(alert->dismissed);
  EXPECT_TRUE(platform->task->cancelled);
  // The second stop belongs to the cleanup, so an engine has to accept being stopped twice.
  EXPECT_EQ(platform->log, (std::vector<std::string>{"stop", "timer 2000", "unobserve", "stop",
                                                     "untap", "deactivate"}));
  // The finish timer and another result arrive after the answer. A second answer would mean that
  // they still found the dictation.
  platform->FireTimers();
  platform->Recognize(RecognitionResult{"late", true});
  EXPECT_EQ(answers.size(), 1u) << "answered once";
}

// The button is tapped but no final result follows, so firing the timer brings the answer. The
// case without words comes second on the same Dictation, where a transcript kept from the first
// would show.
TEST_F(DictationTest, WithoutTheFinalResultThePartialTextIsAnswered) {
  struct Case {
    std::vector<std::string> partials;
    std::string want;
  };
  for (const Case& c : {Case{{"one", "one two"}, R"({"text":"one two"})"},
                        Case{{}, R"({"text":""})"}}) {
    answers.clear();
    dictate();
    for (const auto& p : c.partials) platform->Recognize(RecognitionResult{p, false});
    platform->alert->onDone();
    platform->Drain();
    platform->FireTimers();
    EXPECT_EQ(answers, std::vector<std::string>{c.want});
  }
}

// Cancelling and the background discard the words, an error keeps those already heard, and an
// error without words is a rejection. The cases share one Dictation, so each also shows that the
// one before left nothing behind: the last would answer earlier words if the transcript stayed.
TEST_F(DictationTest, CancelBackgroundAndErrors) {
  struct Case {
    std::string what;
    std::function<void(FakePlatform*)> act;
    std::string want;
  };
  const Case cases[] = {
      {"cancel after some words",
       [](FakePlatform* p) {
         p->Recognize(RecognitionResult{"some words", false});
         p->alert->onCancel();
         p->Drain();
       },
       R"({"text":""})"},
      {"the app goes to the background",
       [](FakePlatform* p) {
         p->Recognize(RecognitionResult{"some words", false});
         p->background();
         p->Drain();
       },
       R"({"text":""})"},
      {"an error after partial text",
       [](FakePlatform* p) {
         p->Recognize(RecognitionResult{"partial", false});
         p->Recognize(std::nullopt, Error::New("network"));
       },
       R"({"text":"partial"})"},
      {"an error with a result", [](FakePlatform* p) {
         // Result and error come in one call, so the text must be taken before the error ends the
         // dictation.
         p->Recognize(RecognitionResult{"both", false}, Error::New("network"));
       },
       R"({"text":"both"})"},
      {"an error before any text",
       [](FakePlatform* p) { p->Recognize(std::nullopt, Error::New("network")); },
       "error: 未能识别语音，请重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answers.clear();
    dictate();
    auto alert = platform->alert;
    c.act(platform);
    EXPECT_EQ(answers, std::vector<std::string>{c.want});
    EXPECT_TRUE(alert->dismissed);
    EXPECT_FALSE(platform->background) << "no longer observed";
    // Being the last entry, it also shows that nothing touches the microphone after its release.
    EXPECT_EQ(platform->log.back(), "deactivate") << "the microphone is released";
  }
}

// Covers both ways of being busy: while the permission question is open and while listening. The
// refused calls must not disturb the first one, which still gets its own answer.
TEST_F(DictationTest, OneDictationAtATime) {
  platform->holdPermission = true;
  dictate();
  dictate();
  EXPECT_EQ(answers, std::vector<std::string>{"error: 语音输入进行中"});
  // holdPermission stays set, but the next call is refused before it asks.
  platform->heldAnswer(true);
  platform->Drain();
  dictate();
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], "error: 语音输入进行中") << "also while listening";
  platform->Recognize(RecognitionResult{"first", true});
  EXPECT_EQ(answers.back(), R"({"text":"first"})") << "the first one still answers";
}

// A callback has to be matched with its own dictation; checking that some dictation runs is not
// enough. Here a second one is listening when the result and the timer of the first arrive, and it
// must keep its text and stay unanswered.
TEST_F(DictationTest, CallbacksOfAnEarlierDictationChangeNothing) {
  dictate();
  auto oldHandler = platform->handler;
  auto oldAlert = platform->alert;
  oldAlert->onDone();
  platform->Drain();
  // Taken out of the platform, so the first dictation's timer can be run by hand during the
  // second.
  auto oldTimer = std::move(platform->timers);
  platform->timers.clear();
  platform->Recognize(RecognitionResult{"done", true});
  ASSERT_EQ(answers.size(), 1u);

  dictate();
  platform->Recognize(RecognitionResult{"new words", false});
  // The earlier dictation's late result and its finish timer.
  oldHandler(RecognitionResult{"old", true}, Error());
  platform->Drain();
  for (auto& fn : oldTimer) fn();
  platform->Drain();
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(platform->alert->message, "new words");
  EXPECT_EQ(oldAlert->message, "done") << "its own final words, not the late ones";
  platform->Recognize(RecognitionResult{"new words!", true});
  EXPECT_EQ(answers.back(), R"({"text":"new words!"})");
}

// A locale in the arguments wins over the device's: en on a zh-CN device gives English. Without
// one, or with a value of the wrong type such as 7, the device decides. zh-TW shows that the
// Chinese texts go by language, not region. Arguments that are not JSON still start a dictation.
TEST_F(DictationTest, AlertLanguageFollowsTheLocale) {
  struct Case {
    std::string args, deviceLocale;
    bool chinese;
  };
  for (const Case& c : {Case{R"({"locale":"zh-CN"})", "en-US", true},
                        Case{R"({"locale":"en"})", "zh-CN", false},
                        Case{R"({})", "zh-TW", true}, Case{R"({})", "en-GB", false},
                        Case{R"({"locale":""})", "zh-CN", false},
                        Case{R"({"locale":7})", "zh-CN", true}, Case{"not json", "en", false}}) {
    SCOPED_TRACE(c.args);
    platform->deviceLocale = c.deviceLocale;
    dictate(c.args);
    ASSERT_TRUE(platform->alert);
    const AlertTexts& t = platform->alert->texts;
    if (c.chinese) {
      EXPECT_EQ(t.title + t.message + t.cancel + t.done, "语音输入请说话…取消完成");
    } else {
      EXPECT_EQ(t.title + "|" + t.message + "|" + t.cancel + "|" + t.done,
                "Voice input|Speak now…|Cancel|Done");
    }
    // Ends the dictation, or the next case would be refused as busy.
    platform->alert->onCancel();
    platform->Drain();
  }
}

// The cases follow the order of the start steps. tail is the end of the log: the last logged step,
// then the cleanup. unobserve is there each time although nothing was observed yet; stop, untap
// and deactivate are there only when Start itself failed, after the tap was installed.
TEST_F(DictationTest, RefusalsAnswerTheirTextsAndTheNextDictationStartsClean) {
  struct Case {
    std::string what;
    std::function<void(FakePlatform*)> set;
    std::string want;
    std::vector<std::string> tail;  // the platform's last steps
  };
  const Case cases[] = {
      {"microphone refused", [](FakePlatform* p) { p->microphone = false; },
       "未获得麦克风权限，可在系统设置中允许", {"ask microphone", "unobserve"}},
      {"recognition refused", [](FakePlatform* p) { p->recognition = false; },
       "未获得语音识别权限", {"ask recognition", "unobserve"}},
      {"no recogniser", [](FakePlatform* p) { p->recognizerExists = false; },
       "语音识别当前不可用", {"recognizer en", "unobserve"}},
      {"recogniser unavailable", [](FakePlatform* p) { p->available = false; },
       "语音识别当前不可用", {"recognizer en", "unobserve"}},
      {"no window", [](FakePlatform* p) { p->window = false; }, "语音识别当前不可用",
       {"recognizer en", "unobserve"}},
      {"in the background", [](FakePlatform* p) { p->active = false; }, "语音识别当前不可用",
       {"recognizer en", "unobserve"}},
      {"no sample rate", [](FakePlatform* p) { p->format = {0, 1}; }, "麦克风不可用",
       {"recognizer en", "unobserve"}},
      {"no channels", [](FakePlatform* p) { p->format = {16000, 0}; }, "麦克风不可用",
       {"recognizer en", "unobserve"}},
      {"the session does not start", [](FakePlatform* p) { p->activateFails = true; },
       "无法启动麦克风", {"activate", "unobserve"}},
      {"the engine does not start", [](FakePlatform* p) { p->startFails = true; },
       "无法启动麦克风", {"start", "unobserve", "stop", "untap", "deactivate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh platform and Dictation for each case, so the switch of one cannot affect another.
    auto p = std::make_unique<FakePlatform>();
    FakePlatform* fp = p.get();
    Dictation d(std::move(p));
    c.set(fp);
    std::vector<std::string> got;
    auto reply = [&](Result<std::string> r) { got.push_back(r.ok() ? *r : r.error().Message()); };
    d.Dictate(R"({"locale":"en"})", reply);
    fp->Drain();
    EXPECT_EQ(got, std::vector<std::string>{c.want});
    ASSERT_GE(fp->log.size(), c.tail.size());
    // The log has to end with tail, so a step taken after the cleanup fails the comparison too.
    EXPECT_EQ(std::vector<std::string>(fp->log.end() - static_cast<long>(c.tail.size()),
                                       fp->log.end()),
              c.tail)
        << "nothing is started after the refusing step";
    EXPECT_FALSE(fp->alert);
    // Cleared, the platform lets the next one through.
    *fp = FakePlatform();
    // The assignment replaced the contents and not the object, so the Dictation still owns it and
    // fp stays good. An alert now proves that the refusal did not leave the Dictation busy.
    got.clear();
    d.Dictate(R"({"locale":"en"})", reply);
    fp->Drain();
    ASSERT_TRUE(fp->alert);
    fp->alert->onCancel();
    fp->Drain();
    EXPECT_EQ(got, std::vector<std::string>{R"({"text":""})"});
  }
}

TEST(DesktopDictation, PiecesAreCutAtPausesAndJoined) {
  const double rate = 16000;
  // Appends a 440 Hz tone; an amplitude of 0 makes it silence.
  auto tone = [&](std::vector<int16_t>& s, double seconds, double amplitude) {
    for (size_t i = 0, n = size_t(seconds * rate); i < n; i++) {
      s.push_back(int16_t(amplitude * std::sin(2 * M_PI * 440 * double(i) / rate)));
    }
  };
  std::vector<int16_t> s;
  // 3 s are 48000 samples, fewer than the 65600 that NextCut needs before it looks for a pause.
  tone(s, 3, 8000);
  EXPECT_EQ(NextCut(s, 0, rate), 0u) << "too short";
  // Now 80000 samples: long enough to look, but each window is as loud as the beginning and 15 s
  // are not reached.
  tone(s, 2, 8000);
  EXPECT_EQ(NextCut(s, 0, rate), 0u) << "no pause yet";
  // The silence begins at 80000, which is also where a window begins (64000 + 10 * 1600). Its
  // middle gives the cut 80800, between the bounds 80000 and 83200.
  tone(s, 0.5, 0);
  size_t cut = NextCut(s, 0, rate);
  EXPECT_GE(cut, size_t(5 * rate));
  EXPECT_LE(cut, size_t(5.2 * rate));
  std::vector<int16_t> talk;
  // There is no pause in these 256000 samples, so the window that begins at 240000 meets the
  // length limit and is returned.
  tone(talk, 16, 8000);
  EXPECT_EQ(NextCut(talk, 0, rate), size_t(15 * rate)) << "the longest piece";
  // From there only 14 s are left, less than the longest piece.
  EXPECT_EQ(NextCut(talk, size_t(2 * rate), rate), 0u);

  EXPECT_EQ(JoinPieces("", "Hello."), "Hello.");
  EXPECT_EQ(JoinPieces("Hello. ", " How are you?"), "Hello. How are you?");
  EXPECT_EQ(JoinPieces("你好，", "今天天气不错。"), "你好，今天天气不错。");
  // The space inside the first piece stays; none is added where Latin letters meet Chinese ones.
  EXPECT_EQ(JoinPieces("我在 Berlin", "住。"), "我在 Berlin住。");
  EXPECT_EQ(JoinPieces("one", ""), "one");

  // 44 bytes of header and two samples of 2 bytes each.
  std::string wav = EncodeWAV({1, -1}, 16000);
  EXPECT_EQ(wav.size(), 48u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");
  // The low byte comes first. The length is passed because the literal holds a zero byte, at which
  // the string would otherwise end.
  EXPECT_EQ(wav.substr(44), std::string("\x01\x00\xff\xff", 4));
}

// The microphone is a file: ALSA reads it as the default capture device.
void useFileAsMicrophone(const TempDir& home, const std::vector<int16_t>& samples) {
  std::string pcm = home / "speech.raw";
  // The temporary stream is closed at the end of the statement, so the samples are in the file
  // before ALSA opens it.
  std::ofstream(pcm, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * 2));
  // The file plugin takes the samples from infile, and its slave, the null device, keeps no time.
  // The pace of speech therefore has to come from AlsaEngine::run.
  std::ofstream(home / ".asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n"
                                    << "  file \"/dev/null\"\n  infile \"" << pcm
                                    << "\"\n  format \"raw\"\n}\n";
  ::setenv("HOME", home.path().c_str(), 1);
  // ALSA reads its configuration once per process.
  snd_config_update_free_global();
}

// A 440 Hz tone followed by zeros: speech(4.5, 2) gives 72000 loud samples and 32000 silent ones.
std::vector<int16_t> speech(double toneSeconds, double quietSeconds) {
  std::vector<int16_t> s;
  for (size_t i = 0; i < size_t(toneSeconds * 16000); i++) {
    s.push_back(int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 16000)));
  }
  s.resize(s.size() + size_t(quietSeconds * 16000));
  return s;
}

// Uses the engine in the order it needs: InputFormat opens the device, and Stop ends the capture
// thread before the tap is removed and the handle closed.
TEST(DesktopDictation, TheEngineReadsTheDefaultCaptureDeviceAtTheSpeakingRate) {
  TempDir home;
  useFileAsMicrophone(home, speech(0.5, 0));
  auto engine = MakeAlsaEngine();
  AudioEngine::Format f = engine->InputFormat();
  ASSERT_EQ(f.sampleRate, 16000);
  ASSERT_EQ(f.channels, 1u);
  ASSERT_FALSE(engine->ActivateSession());
  // The tap fills got on the capture thread while this thread polls it.
  std::mutex mu;
  std::vector<int16_t> got;
  engine->InstallTap([&](const AudioBuffer& b) {
    std::lock_guard<std::mutex> g(mu);
    got.insert(got.end(), b.samples.begin(), b.samples.end());
  });
  auto began = std::chrono::steady_clock::now();
  ASSERT_FALSE(engine->Start());
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (got.size() >= 8000) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  engine->Stop();
  // A buffer reaches the tap before its own sleep, so the last one, at most 1024 samples, is not
  // paced. The other 6976 or more of the 8000 take at least 436 ms, which leaves some room above
  // the limit of 400.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(400))
      << "half a second of sound takes about that long";
  {
    // Not held across RemoveTap, whose lock the tap runs under.
    std::lock_guard<std::mutex> g(mu);
    // The recording must begin with the file's first samples, with nothing lost or put before
    // them.
    std::vector<int16_t> want = speech(0.5, 0);
    EXPECT_EQ(std::vector<int16_t>(got.begin(), got.begin() + 100),
              std::vector<int16_t>(want.begin(), want.begin() + 100));
  }
  engine->RemoveTap();
  engine->DeactivateSession();

  // The test counts on this card not existing: the open then fails and the format stays zero.
  std::ofstream(home / ".asoundrc", std::ios::trunc)
      << "pcm.!default {\n  type hw\n  card 97\n}\n";
  snd_config_update_free_global();
  EXPECT_EQ(MakeAlsaEngine()->InputFormat().sampleRate, 0) << "no microphone";
}

// The whole path: the page asks, the microphone (a file) is heard, the
// kernel has the loopback service transcribe each piece, the page's alert
// shows the words and its finish button ends the dictation.
class DesktopDictationThroughThePage : public testing::Test {
 protected:
  // Each part is up before the next one needs it: the service, the server with its plugin, the
  // server's thread, then the page and the kernel. The two reads take the greeting and the answer
  // to Listen, so that later reads begin with the test's own messages.
  void SetUp() override {
    model.Start();
    ServerOptions o;
    o.paths.dataOverride = dir / "data";
    o.paths.cacheOverride = dir / "cache";
    auto s = Server::Listen(std::move(o));
    ASSERT_TRUE(s.ok());
    server = std::move(*s);
    server->SetContext(BuildContext(EmbeddedAssets(), server->PageOrigins()));
    plugin.Load(server.get());
    server->AddPlugin("device-permissions", [this](std::string_view c, std::string_view a,
                                                   Reply r) {
      return plugin.Handle(c, a, std::move(r));
    });
    thread = std::thread([this] { server->Run(); });
    page = std::make_unique<PageClient>(server->Port(), server->Token());
    ASSERT_NE(page->Read().find("ready"), std::string::npos);
    ASSERT_NE(page->Listen(1, "kernel-frame").find("\"ok\":true"), std::string::npos);
    // The kernel's frames go to the first handle that started it; an
    // earlier test's is gone.
    APP.store(nullptr);
    call("kernel_start", "{}");
  }
  // The server's thread is joined before the kernel stops, and JoinTasks runs before the server is
  // freed. The model service goes last, since the kernel may use it until MobileStop.
  void TearDown() override {
    page.reset();
    server->Stop();
    thread.join();
    MobileStop();
    plugin.Shutdown();
    server->JoinTasks();
    // The kernel's frames of the next test must not reach this server.
    APP.store(nullptr);
    server.reset();
    model.Stop();
  }

  // The next message that is not a kernel frame.
  json::Document next() {
    for (;;) {
      std::string m = page->Read();
      auto doc = json::Document::Parse(m);
      EXPECT_TRUE(doc.ok()) << m;
      if (!doc.ok()) return json::Document();
      if (doc->Root().Find("type").GetString() != "event") return std::move(*doc);
      // Set aside and not dropped, because the kernel's answer that provider looks for may arrive
      // while call waits for its own.
      frames.push_back(doc->Root().Find("payload").GetString());
    }
  }

  // Takes the next message that is not a kernel frame as the answer, so no alert message or other
  // answer may be outstanding.
  std::string call(const std::string& cmd, const std::string& args) {
    int id = ++lastID;
    page->Write("{\"type\":\"invoke\",\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd +
                "\",\"args\":" + args + "}");
    json::Document d = next();
    EXPECT_EQ(d.Root().Find("id").raw(), std::to_string(id));
    return std::string(d.Text());
  }

  // A stored provider on the loopback service; its id.
  int64_t provider() {
    // The frame carries a JSON-RPC id of its own, 7, separate from the page's invoke ids:
    // kernel_send gets its own result, and the kernel's reply comes as an event.
    std::string frame = R"({"jsonrpc":"2.0","id":7,"method":"provider/create","params":{)"
                        R"("name":"fake","type":"openai-compatible","baseUrl":")" +
                        model.BaseURL() + R"(","apiKey":"sk","models":["whisper-1"]}})";
    call("kernel_send", "{\"frame\":" + json::Quote(frame) + "}");
    for (;;) {
      // Frames that next has set aside are used up first; only then is the socket read.
      while (frames.empty()) {
        std::string m = page->Read();
        auto doc = json::Document::Parse(m);
        if (doc.ok() && doc->Root().Find("type").GetString() == "event") {
          frames.push_back(doc->Root().Find("payload").GetString());
        }
      }
      auto f = json::Document::Parse(frames.front());
      frames.erase(frames.begin());
      if (f.ok() && f->Root().Find("id").raw() == "7") {
        // Stays 0 when the answer holds no id, which the test's check for a positive id then
        // catches.
        int64_t id = 0;
        f->Root().Find("result").Find("id").GetInt64(&id);
        return id;
      }
    }
  }

  // Does not wait as call does: the result comes only when the dictation ends, and the tests read
  // the alert before it. 900 is kept apart from the ids that call counts up.
  void dictate(int64_t providerId) {
    page->Write(R"({"type":"invoke","id":900,"cmd":"plugin:device-permissions|dictate",)"
                R"("args":{"locale":"zh-CN","role":{"providerId":)" +
                std::to_string(providerId) + R"(,"model":"whisper-1"}}})");
  }

  TempDir dir, home;
  fake::ModelServer model;
  std::unique_ptr<Server> server;
  DevicePermissionsPlugin plugin;
  std::thread thread;
  std::unique_ptr<PageClient> page;
  std::vector<std::string> frames;
  // SetUp used 1 for Listen, so call begins with 2.
  int lastID = 1;
};

TEST_F(DesktopDictationThroughThePage, SpeechBecomesTheAnswer) {
  // The window at 72000 is the first quiet one, so the cut is at 72800 and a single request
  // carries the whole tone. What follows is silent, so one queued reply is enough.
  useFileAsMicrophone(home, speech(4.5, 2));
  int64_t pid = provider();
  ASSERT_GT(pid, 0);
  fake::Reply words = fake::Body(R"({"text":"你好，世界"})");
  // The kernel's connections are its own; a closed one keeps the fake's stop
  // from waiting for it.
  words.headers.Set("Connection", "close");
  model.Enqueue(words);
  dictate(pid);

  json::Document alert = next();
  ASSERT_EQ(alert.Root().Find("type").GetString(), "alert") << alert.Text();
  EXPECT_EQ(alert.Root().Find("title").GetString(), "语音输入");
  EXPECT_EQ(alert.Root().Find("message").GetString(), "请说话…");
  // The positions here are the numbers that an alertAction names: 0 cancels, 1 finishes.
  EXPECT_EQ(alert.Root().Find("actions").raw(),
            R"([{"title":"取消","style":"cancel"},{"title":"完成","style":"default"}])");
  std::string id(alert.Root().Find("alert").raw());

  // The piece before the pause is transcribed while the user still speaks.
  json::Document partial = next();
  EXPECT_EQ(partial.Root().Find("type").GetString(), "alertMessage") << partial.Text();
  EXPECT_EQ(partial.Root().Find("message").GetString(), "你好，世界");
  page->Write(R"({"type":"alertAction","alert":)" + id + R"(,"action":1})");
  // The same text as the partial one, because the silent rest adds nothing to it.
  json::Document answer = next();
  EXPECT_EQ(answer.Text(), R"({"type":"result","id":900,"ok":true,"value":{"text":"你好，世界"}})");

  ASSERT_EQ(model.RequestCount(), 1u) << "the silence after the pause is not sent";
  auto req = model.Requests()[0];
  EXPECT_EQ(req.path, "/v1/audio/transcriptions");
  for (const auto& part : req.form) {
    if (part.name != "file") continue;
    EXPECT_EQ(part.fileName, "voice.wav");
    EXPECT_EQ(part.data.substr(0, 4), "RIFF");
    // 4.5 s of 2-byte samples are 144000 bytes; the cut at 72800 gives 145600 and the header.
    EXPECT_GT(part.data.size(), size_t(4.5 * 16000 * 2));
    // Starts behind the 44 bytes of header, where a piece of silence would hold only zeros.
    EXPECT_NE(part.data.substr(44, 200), std::string(200, '\0')) << "the sound itself";
  }
}

TEST_F(DesktopDictationThroughThePage, BackgroundNoModelAndNoMicrophone) {
  // No reply is queued at the service: one second of tone is too short to be cut off as a piece,
  // and the dictations are ended from outside.
  useFileAsMicrophone(home, speech(1, 10));
  int64_t pid = provider();
  dictate(pid);
  json::Document alert = next();
  ASSERT_EQ(alert.Root().Find("type").GetString(), "alert");
  page->Write(R"({"type":"appState","visible":false})");
  // Here the alert is closed from the host's side, so the page is told before the answer comes.
  // After a tapped finish button the other test reads the result directly.
  json::Document gone = next();
  EXPECT_EQ(gone.Root().Find("type").GetString(), "alertDismiss");
  EXPECT_EQ(next().Text(), R"({"type":"result","id":900,"ok":true,"value":{"text":""}})");
  dictate(pid);
  EXPECT_EQ(next().Text(),
            R"({"type":"result","id":900,"ok":false,"error":"语音识别当前不可用"})")
      << "a page in the background";
  // Without this the dictations below would be refused as well.
  page->Write(R"({"type":"appState","visible":true})");

  // A page that takes over shows the alert on screen, after "ready"; its
  // buttons work from there.
  dictate(pid);
  alert = next();
  ASSERT_EQ(alert.Root().Find("type").GetString(), "alert");
  auto second = std::make_unique<PageClient>(server->Port(), server->Token());
  EXPECT_NE(second->Read().find("\"ready\""), std::string::npos);
  // The alert arrives again with the same text, so its id is unchanged and the new page can name
  // it in its action.
  EXPECT_EQ(second->Read(), std::string(alert.Text()));
  EXPECT_EQ(page->Read(), "") << "the first page is closed";
  page = std::move(second);
  page->Write(R"({"type":"alertAction","alert":)" + std::string(alert.Root().Find("alert").raw()) +
              R"(,"action":0})");
  // The answer went to the page that asked, which is gone; the next one
  // starts clean.
  dictate(0);
  EXPECT_EQ(next().Text(),
            R"({"type":"result","id":900,"ok":false,"error":"语音识别当前不可用"})")
      << "no transcription model";

  std::ofstream(home / ".asoundrc", std::ios::trunc)
      << "pcm.!default {\n  type hw\n  card 97\n}\n";
  snd_config_update_free_global();
  dictate(pid);
  EXPECT_EQ(next().Text(), R"({"type":"result","id":900,"ok":false,"error":"麦克风不可用"})");

  // A command the plugin does not know is refused by name, and the page still gets its answer
  // after the refusals above.
  std::string speak = call("plugin:device-permissions|speak", "{}");
  EXPECT_NE(speak.find("plugin device-permissions has no command speak"), std::string::npos)
      << speak;
}

}  // namespace
}  // namespace norvel::shell

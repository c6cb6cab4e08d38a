/*
 * Captures sound and turns it into text, each on a thread of its own. AlsaEngine opens the device
 * in InputFormat, which has to come before ActivateSession and Start, and its capture thread hands
 * each buffer to the tap. KernelTask, spawned by KernelRecognizer, pulls audio from the request,
 * mixes it to mono, lets NextCut choose where a piece ends, has the kernel transcribe the piece as
 * a WAV file and joins the answers. DesktopDictation connects both to the SystemUI, which supplies
 * the main queue, the alert and the foreground state.
 */
#include "dictation_linux.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/utf8.h"
#include "bridge.h"

namespace norvel::shell {

namespace {

constexpr uint32_t kRate = 16000;
constexpr snd_pcm_uframes_t kPeriod = 1024;

// ALSA reports every failure on the standard error too; the dictation
// answers them itself.
void quietALSA(const char*, int, const char*, int, const char*, ...) {}

class AlsaEngine : public AudioEngine {
 public:
  explicit AlsaEngine(std::string device) : device_(std::move(device)) {}
  ~AlsaEngine() override {
    // Stop comes first because the capture thread still uses the handle that DeactivateSession
    // closes. Both may be repeated, so an engine that was already shut down can be destroyed too.
    Stop();
    DeactivateSession();
  }

  // Opens the device on the first call and keeps it open; ActivateSession and Start fail without
  // that handle. A device that cannot be opened or set up gives the zero format and leaves pcm_
  // null, so the next call tries again.
  Format InputFormat() override {
    if (pcm_ == nullptr) {
      static std::once_flag quiet;
      std::call_once(quiet, [] { snd_lib_error_set_handler(quietALSA); });
      if (snd_pcm_open(&pcm_, device_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) {
        pcm_ = nullptr;
        return {};
      }
      if (snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate,
                             1, 100000) < 0) {
        DeactivateSession();
        return {};
      }
    }
    return {double(kRate), 1};
  }

  Error ActivateSession() override {
    if (pcm_ == nullptr || snd_pcm_prepare(pcm_) < 0) return Error::New("no capture device");
    return Error();
  }

  void InstallTap(std::function<void(const AudioBuffer&)> tap) override {
    std::lock_guard<std::mutex> g(mu_);
    tap_ = std::move(tap);
  }

  Error Start() override {
    if (pcm_ == nullptr) return Error::New("no capture device");
    if (capture_.joinable()) return Error();
    // Cleared before the thread exists, or run could see the true left by an earlier Stop and end
    // at once.
    stop_ = false;
    capture_ = std::thread([this] { run(); });
    return Error();
  }

  void Stop() override {
    // The join comes before the drop, so no read is under way when the stream stops. The tap must
    // not call this, since the capture thread would wait for itself.
    stop_ = true;
    if (capture_.joinable()) capture_.join();
    if (pcm_ != nullptr) snd_pcm_drop(pcm_);
  }

  // The tap runs under the same lock, so this waits for a running call, and the old tap is not
  // called after it returns. A caller must therefore not hold a lock that the tap takes.
  void RemoveTap() override {
    std::lock_guard<std::mutex> g(mu_);
    tap_ = nullptr;
  }

  void DeactivateSession() override {
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

 private:
  // The audio thread. Reads never wait more than a tenth of a second, so a
  // stop is seen at once; a device that gives samples faster than they are
  // spoken (a file) is read at the speaking rate.
  void run() {
    auto began = std::chrono::steady_clock::now();
    uint64_t frames = 0;
    AudioBuffer buf;
    while (!stop_) {
      // A timeout gives 0 and falls through to the read, which answers -EAGAIN on this
      // non-blocking handle, so stop_ is looked at again. A negative result is treated as an
      // overrun.
      if (snd_pcm_wait(pcm_, 100) < 0) {
        if (snd_pcm_recover(pcm_, -EPIPE, 1) < 0) break;
        continue;
      }
      buf.samples.resize(kPeriod);
      snd_pcm_sframes_t n = snd_pcm_readi(pcm_, buf.samples.data(), kPeriod);
      if (n == -EAGAIN) continue;
      if (n < 0) {
        if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) break;
        continue;
      }
      buf.samples.resize(static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> g(mu_);
        if (tap_) tap_(buf);
      }
      frames += static_cast<uint64_t>(n);
      // The time by which this many frames would have been spoken: 8000 frames are due 500 ms
      // after the start. Counting from the start instead of the previous read keeps small delays
      // from adding up.
      auto due = began + std::chrono::microseconds(frames * 1000000 / kRate);
      if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
    }
  }

  std::string device_;
  snd_pcm_t* pcm_ = nullptr;
  std::mutex mu_;
  std::function<void(const AudioBuffer&)> tap_;
  std::thread capture_;
  std::atomic<bool> stop_{false};
};

// Root mean square of the samples from `from` up to but not including `to`: 3 and 4 give the root
// of 25 / 2, about 3.5. An empty range counts as silent.
double rms(const std::vector<int16_t>& s, size_t from, size_t to) {
  if (to <= from) return 0;
  double sum = 0;
  for (size_t i = from; i < to; i++) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(to - from));
}

// Below this a piece holds no speech and is not sent.
constexpr double kSilence = 30;

class KernelTask : public RecognitionTask, public std::enable_shared_from_this<KernelTask> {
 public:
  KernelTask(int64_t providerId, std::string model, std::shared_ptr<RecognitionRequest> request,
             Recognizer::Handler handler)
      : providerId_(providerId),
        model_(std::move(model)),
        request_(std::move(request)),
        handler_(std::move(handler)) {}

  // Run may be asleep in two places, so both are woken: cv_ ends the wait for the kernel's answer,
  // Wake the wait for audio. cancelled_ is set first so that a woken Run finds it.
  void Cancel() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      cancelled_ = true;
      cv_.notify_all();
    }
    request_->Wake();
  }

  // raw and mono hold the whole recording, and start marks the first mono sample not yet dealt
  // with. Audio that arrives while transcribe blocks stays in the request for a later round. A
  // silent piece is passed over without a request. A cancel seen by the checks here ends the run
  // without calling the handler.
  void Run() {
    const uint32_t rate = static_cast<uint32_t>(request_->Format().sampleRate);
    // At least 1, or the mixing loop below would never end for a format without channels.
    const uint32_t channels = std::max<uint32_t>(request_->Format().channels, 1);
    std::vector<int16_t> raw, mono;
    size_t start = 0;
    std::string text;
    for (;;) {
      if (isCancelled()) return;
      bool more = request_->WaitForAudio(raw.size(), &raw, std::chrono::milliseconds(200));
      while (mono.size() * channels + channels <= raw.size()) {
        int sum = 0;
        size_t at = mono.size() * channels;
        for (uint32_t c = 0; c < channels; c++) sum += raw[at + c];
        // The cast keeps the division signed; an unsigned divisor would turn a negative sum into a
        // huge positive one.
        mono.push_back(static_cast<int16_t>(sum / int(channels)));
      }
      size_t cut = more ? NextCut(mono, start, rate) : mono.size();
      if (cut == 0) continue;
      bool spoken = cut > start && rms(mono, start, cut) >= kSilence;
      if (spoken) {
        std::vector<int16_t> piece(mono.begin() + static_cast<std::ptrdiff_t>(start),
                                   mono.begin() + static_cast<std::ptrdiff_t>(cut));
        Result<std::string> t = transcribe(piece, rate);
        // Checked before the result, because a cancel makes transcribe return an error that must
        // not reach the handler.
        if (isCancelled()) return;
        if (!t.ok()) return handler_(std::nullopt, t.error());
        text = JoinPieces(text, *t);
      }
      start = cut;
      if (!more) return handler_(RecognitionResult{text, true}, Error());
      if (spoken && request_->reportPartialResults) {
        handler_(RecognitionResult{text, false}, Error());
      }
    }
  }

 private:
  bool isCancelled() {
    std::lock_guard<std::mutex> g(mu_);
    return cancelled_;
  }

  Result<std::string> transcribe(const std::vector<int16_t>& samples, uint32_t rate) {
    json::Writer w;
    w.BeginObject().Key("audio").String(base64::StdEncode(EncodeWAV(samples, rate)));
    w.Key("name").String("voice.wav").Key("role").BeginObject();
    w.Key("providerId").Int(providerId_).Key("model").String(model_).EndObject().EndObject();
    // The callback shares ownership of the task, so an answer that comes late still finds it
    // alive.
    auto self = shared_from_this();
    Result<int64_t> id = SendShellRequest("audio/transcribe", w.str(), [self](std::string_view f) {
      std::lock_guard<std::mutex> g(self->mu_);
      self->answer_ = std::string(f);
      self->cv_.notify_all();
    });
    if (!id.ok()) return id.error();
    std::string frame;
    {
      std::unique_lock<std::mutex> lk(mu_);
      // The kernel bounds the model's answer; this only keeps a stopped
      // kernel from holding the dictation.
      bool answered = cv_.wait_for(lk, std::chrono::minutes(3),
                                   [&] { return answer_.has_value() || cancelled_; });
      if (!answered || cancelled_) {
        lk.unlock();
        ForgetShellRequest(*id);
        return Error::New("transcription did not answer");
      }
      frame = std::move(*answer_);
      // Emptied, or the wait for the next piece would end at once with this answer.
      answer_.reset();
    }
    auto doc = json::Document::Parse(std::move(frame));
    if (!doc.ok()) return doc.error();
    json::ValueRef result = doc->Root().Find("result");
    if (result.valid() && result.IsObject() && result.Find("text").IsString()) {
      return std::string(result.Find("text").GetString());
    }
    json::ValueRef error = doc->Root().Find("error");
    std::string message = error.valid() && error.IsObject() ? error.Find("message").GetString() : "";
    return Error::New(message.empty() ? "transcription failed" : message);
  }

  const int64_t providerId_;
  const std::string model_;
  const std::shared_ptr<RecognitionRequest> request_;
  const Recognizer::Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::optional<std::string> answer_;
};

class KernelRecognizer : public Recognizer {
 public:
  KernelRecognizer(int64_t providerId, std::string model, TaskGroup* tasks)
      : providerId_(providerId), model_(std::move(model)), tasks_(tasks) {}
  bool Available() override { return providerId_ > 0 && !model_.empty(); }
  std::shared_ptr<RecognitionTask> Start(std::shared_ptr<RecognitionRequest> request,
                                         Handler handler) override {
    auto task = std::make_shared<KernelTask>(providerId_, model_, std::move(request),
                                             std::move(handler));
    // The closure shares the task, so dropping the returned pointer does not stop it; that takes
    // Cancel.
    tasks_->Spawn("dictation", [task] { task->Run(); });
    return task;
  }

 private:
  int64_t providerId_;
  std::string model_;
  TaskGroup* tasks_;
};

class DesktopAlert : public AlertHandle {
 public:
  DesktopAlert(SystemUI* ui, uint64_t id) : ui_(ui), id_(id) {}
  void SetMessage(const std::string& message) override { ui_->SetAlertMessage(id_, message); }
  void Dismiss() override { ui_->DismissAlert(id_); }

 private:
  SystemUI* ui_;
  uint64_t id_;
};

class DesktopDictation : public DictationPlatform {
 public:
  DesktopDictation(SystemUI* ui, TaskGroup* tasks) : ui_(ui), tasks_(tasks) {}

  void RunOnMain(std::function<void()> fn) override { ui_->Post(std::move(fn)); }
  void RunOnMainAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
    ui_->PostAfter(delay, std::move(fn));
  }
  // The first variable that is set and not empty wins, without its encoding or modifier:
  // zh_CN.UTF-8 becomes zh-CN, de_DE@euro becomes de-DE.
  std::string CurrentLocale() override {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(var);
      if (v == nullptr || *v == '\0') continue;
      std::string tag(v);
      tag = tag.substr(0, tag.find_first_of(".@"));
      for (char& c : tag) {
        if (c == '_') c = '-';
      }
      return tag;
    }
    return "en";
  }
  // The desktop asks no permission for either.
  void RequestMicrophonePermission(std::function<void(bool)> answer) override { answer(true); }
  void RequestRecognitionAuthorization(std::function<void(bool)> answer) override {
    answer(true);
  }
  std::shared_ptr<Recognizer> MakeRecognizer(const std::string&,
                                             const DictationArgs& args) override {
    if (args.providerId <= 0 || args.model.empty()) return nullptr;
    return MakeKernelRecognizer(args.providerId, args.model, tasks_);
  }
  bool ViewInWindow() override { return ui_->WindowShown(); }
  bool AppActive() override { return ui_->AppActive(); }
  std::unique_ptr<AudioEngine> MakeEngine() override { return MakeAlsaEngine(); }
  std::shared_ptr<AlertHandle> PresentAlert(const AlertTexts& texts, std::function<void()> onCancel,
                                            std::function<void()> onDone) override {
    // The action is the button's position in this list, so cancel has to stay first.
    uint64_t id = ui_->PresentAlert(
        texts.title, texts.message, {{texts.cancel, "cancel"}, {texts.done, "default"}},
        [onCancel, onDone](size_t action) { action == 0 ? onCancel() : onDone(); });
    return std::make_shared<DesktopAlert>(ui_, id);
  }
  void ObserveBackground(std::function<void()> handler) override {
    // Drops an earlier observer, whose id would otherwise be overwritten and could no longer be
    // removed.
    StopObservingBackground();
    observer_ = ui_->ObserveBackground(std::move(handler));
  }
  void StopObservingBackground() override {
    if (observer_ != 0) ui_->StopObserving(observer_);
    observer_ = 0;
  }

 private:
  SystemUI* ui_;
  TaskGroup* tasks_;
  uint64_t observer_ = 0;
};

}  // namespace

// At 16000 samples a second the window is 1600 samples, the shortest piece 64000 and the longest
// 240000. Nothing is cut before a whole window fits behind the shortest piece, which takes 65600
// samples from start.
size_t NextCut(const std::vector<int16_t>& s, size_t start, double sampleRate) {
  const size_t window = std::max<size_t>(static_cast<size_t>(sampleRate / 10), 1);
  const size_t shortest = static_cast<size_t>(sampleRate * 4);
  const size_t longest = static_cast<size_t>(sampleRate * 15);
  if (s.size() < start + shortest + window) return 0;
  double level = rms(s, start, start + shortest);
  for (size_t at = start + shortest; at + window <= s.size(); at += window) {
    if (at - start >= longest) return at;
    double w = rms(s, at, at + window);
    // Quiet is either absolute or relative to the first four seconds: with a level of 5000, a
    // window below 1500 is a pause. The cut goes through its middle, so a pause in the window at
    // 80000 cuts at 80800.
    if (w < kSilence || w < level * 0.3) return at + window / 2;
  }
  // The limit can be passed while no whole window fits behind it: 241000 samples from 0 are cut at
  // 240000.
  return s.size() - start >= longest ? start + longest : 0;
}

std::string JoinPieces(const std::string& a, const std::string& b) {
  std::string_view x = a, y = b;
  while (!x.empty() && (x.back() == ' ' || x.back() == '\n')) x.remove_suffix(1);
  while (!y.empty() && (y.front() == ' ' || y.front() == '\n')) y.remove_prefix(1);
  if (x.empty()) return std::string(y);
  if (y.empty()) return std::string(x);
  // The last character of a and the first of b: CJK scripts and full-width
  // punctuation take no space between them.
  size_t pos = x.size();
  while (pos > 0 && (static_cast<unsigned char>(x[pos - 1]) & 0xC0) == 0x80) pos--;
  // The loop stopped just behind the lead byte, and this steps onto it. For a text ending in the
  // three bytes of 好, pos is then 3 before the end.
  if (pos > 0) pos--;
  size_t p = pos;
  char32_t last = utf8::Decode(x, &p);
  p = 0;
  char32_t first = utf8::Decode(y, &p);
  // One wide neighbour is enough: Berlin followed by 住 gets no space.
  bool wide = last >= 0x2E80 || first >= 0x2E80;
  return std::string(x) + (wide ? "" : " ") + std::string(y);
}

std::string EncodeWAV(const std::vector<int16_t>& samples, uint32_t sampleRate) {
  auto le = [](std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  // The RIFF size leaves out the file's first 8 bytes: two samples make data 4, this value 40 and
  // the file 48 bytes.
  le(out, 36 + data, 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);  // PCM
  le(out, 1, 2);  // mono
  le(out, sampleRate, 4);
  le(out, sampleRate * 2, 4);
  le(out, 2, 2);
  le(out, 16, 2);
  out += "data";
  le(out, data, 4);
  out.reserve(out.size() + data);
  for (int16_t v : samples) le(out, static_cast<uint16_t>(v), 2);
  return out;
}

std::unique_ptr<AudioEngine> MakeAlsaEngine(std::string device) {
  return std::make_unique<AlsaEngine>(std::move(device));
}

std::shared_ptr<Recognizer> MakeKernelRecognizer(int64_t providerId, std::string model,
                                                 TaskGroup* tasks) {
  return std::make_shared<KernelRecognizer>(providerId, std::move(model), tasks);
}

std::unique_ptr<DictationPlatform> MakeDesktopDictation(SystemUI* ui, TaskGroup* tasks) {
  return std::make_unique<DesktopDictation>(ui, tasks);
}

}  // namespace norvel::shell

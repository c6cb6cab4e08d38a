/*
 * Runs one dictation at a time, from the permission questions to the reply. Dictate asks for the
 * microphone and then for recognition; startRecognition connects the engine's tap to a
 * RecognitionRequest, from which the recognizer takes its audio, and shows the alert. Permission
 * and recognition callbacks return to the main queue before they touch the session's state, while
 * the request guards its samples with its own mutex. Results, buttons, the timer, interruptions
 * and failures all end in finishDictation, which replies once and clears the session.
 */
#include "dictation.h"

#include "base/json.h"

namespace norvel::shell {

void RecognitionRequest::Append(const AudioBuffer& buffer) {
  std::lock_guard<std::mutex> g(mu_);
  // Audio after the end is dropped, so a reader that was told the audio has ended misses nothing.
  if (ended_) return;
  samples_.insert(samples_.end(), buffer.samples.begin(), buffer.samples.end());
  cv_.notify_all();
}

void RecognitionRequest::EndAudio() {
  std::lock_guard<std::mutex> g(mu_);
  ended_ = true;
  cv_.notify_all();
}

bool RecognitionRequest::Ended() const {
  std::lock_guard<std::mutex> g(mu_);
  return ended_;
}

void RecognitionRequest::Wake() {
  std::lock_guard<std::mutex> g(mu_);
  // A counter needs no reset: each waiter compares it with the value it saw on entry, so one wake
  // releases all current waiters. A wake before the wait begins has no effect on it.
  wakes_++;
  cv_.notify_all();
}

// have is the number of samples the caller already holds; with 1600 stored and have at 1000, the
// last 600 are appended to more. True can also mean a timeout or a wake with nothing new, so the
// caller must look at more. False means the audio has ended and all of it was delivered.
bool RecognitionRequest::WaitForAudio(size_t have, std::vector<int16_t>* more,
                                      std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lk(mu_);
  uint64_t wakes = wakes_;
  cv_.wait_for(lk, wait, [&] { return samples_.size() > have || ended_ || wakes_ != wakes; });
  // Tested before ended_, so samples left over after EndAudio are still handed out.
  if (samples_.size() > have) {
    more->insert(more->end(), samples_.begin() + static_cast<std::ptrdiff_t>(have), samples_.end());
    return true;
  }
  return !ended_;
}

// A locale of the wrong type rejects the arguments as a whole, while a role, provider or model of
// the wrong type is skipped and keeps its default.
std::optional<DictationArgs> DecodeDictationArgs(std::string_view argsJSON) {
  auto doc = json::Document::Parse(std::string(argsJSON.empty() ? "{}" : argsJSON));
  if (!doc.ok() || !doc->Root().IsObject()) return std::nullopt;
  DictationArgs a;
  json::ValueRef locale = doc->Root().Find("locale");
  if (locale.valid() && !locale.IsNull()) {
    if (!locale.IsString()) return std::nullopt;
    a.locale = locale.GetString();
  }
  json::ValueRef role = doc->Root().Find("role");
  if (role.valid() && role.IsObject()) {
    json::ValueRef id = role.Find("providerId"), model = role.Find("model");
    if (id.valid() && id.IsNumber()) id.GetInt64(&a.providerId);
    if (model.valid() && model.IsString()) a.model = model.GetString();
  }
  return a;
}

Dictation::Dictation(std::unique_ptr<DictationPlatform> platform)
    : platform_(std::move(platform)) {}

void Dictation::Dictate(std::string_view argsJSON, Reply reply) {
  // The test and the setting of pending_ both run on the main queue, so two calls cannot both find
  // it free.
  platform_->RunOnMain([this, args = std::string(argsJSON), reply = std::move(reply)]() mutable {
    if (pending_) return reply(Error::New(kDictationBusy));
    std::optional<DictationArgs> decoded = DecodeDictationArgs(args);
    // Arguments that cannot be decoded are no failure: the defaults apply, and with them the
    // platform's current locale.
    DictationArgs a = decoded.value_or(DictationArgs{});
    std::string locale = a.locale ? *a.locale : platform_->CurrentLocale();
    // Set before the first permission question, so a second call is refused as busy while the user
    // is still deciding.
    pending_ = std::move(reply);
    platform_->RequestMicrophonePermission([this, locale, a](bool granted) {
      platform_->RunOnMain([this, locale, a, granted] {
        if (!granted) return finishDictation("", kNoMicrophonePermission);
        platform_->RequestRecognitionAuthorization([this, locale, a](bool authorized) {
          platform_->RunOnMain([this, locale, a, authorized] {
            if (!authorized) return finishDictation("", kNoRecognitionPermission);
            startRecognition(locale, a);
          });
        });
      });
    });
  });
}

void Dictation::startRecognition(const std::string& locale, const DictationArgs& args) {
  std::shared_ptr<Recognizer> recognizer = platform_->MakeRecognizer(locale, args);
  // The null test comes first because the next one uses the recognizer.
  if (!recognizer || !recognizer->Available() || !platform_->ViewInWindow() ||
      !platform_->AppActive()) {
    return finishDictation("", kRecognitionUnavailable);
  }
  std::unique_ptr<AudioEngine> engine = platform_->MakeEngine();
  AudioEngine::Format format = engine->InputFormat();
  // Written as a negation so that a NaN rate is refused along with zero and negative ones.
  if (!(format.sampleRate > 0) || format.channels == 0) {
    return finishDictation("", kMicrophoneUnavailable);
  }
  auto request = std::make_shared<RecognitionRequest>(format);
  if (engine->ActivateSession()) return finishDictation("", kMicrophoneFailed);
  request->reportPartialResults = true;
  // The tap holds the request itself and not this object, so a late buffer cannot reach a finished
  // session.
  engine->InstallTap([request](const AudioBuffer& b) { request->Append(b); });
  // Stored before Start, so that finishDictation can stop the engine, remove the tap and release
  // the session when the start fails.
  engine_ = std::move(engine);
  request_ = request;
  if (engine_->Start()) return finishDictation("", kMicrophoneFailed);

  bool zh = locale.substr(0, 2) == "zh";
  AlertTexts texts = zh ? AlertTexts{"语音输入", "请说话…", "取消", "完成"}
                        : AlertTexts{"Voice input", "Speak now…", "Cancel", "Done"};
  // Cancel replies with an empty text as a success; Done ends the audio and waits for the final
  // result.
  alert_ = platform_->PresentAlert(
      texts, [this] { finishDictation("", nullptr); },
      [this, request] { stopListening(request); });
  platform_->ObserveBackground([this] { interrupted(); });
  std::shared_ptr<AlertHandle> alert = alert_;
  task_ = recognizer->Start(request, [this, request, alert](std::optional<RecognitionResult> r,
                                                            Error e) {
    platform_->RunOnMain([this, request, alert, r = std::move(r), e = std::move(e)] {
      onRecognition(request, alert, r, e);
    });
  });
}

void Dictation::onRecognition(const std::shared_ptr<RecognitionRequest>& request,
                              const std::shared_ptr<AlertHandle>& alert,
                              const std::optional<RecognitionResult>& result, const Error& error) {
  // Results queued by an earlier session carry another request and are dropped here, as are those
  // that come after the end.
  if (!request_ || request_ != request) return;
  if (result) {
    // Each result replaces the transcript; nothing is appended.
    transcript_ = result->text;
    if (alert) alert->SetMessage(transcript_);
    if (result->final) return finishDictation(transcript_, nullptr);
  }
  if (!error) return;
  // An error after some words were recognised still delivers those words as a success.
  if (!transcript_.empty()) return finishDictation(transcript_, nullptr);
  finishDictation("", kNothingRecognized);
}

void Dictation::stopListening(const std::shared_ptr<RecognitionRequest>& request) {
  if (engine_) engine_->Stop();
  request->EndAudio();
  platform_->RunOnMainAfter(kFinishWait, [this, request] {
    // The timer only limits the wait for a final result. If the session has ended meanwhile,
    // request_ is empty or belongs to a newer one, and nothing happens.
    if (request_ && request_ == request) finishDictation(transcript_, nullptr);
  });
}

// Sends no reply and leaves the session's state in place; it only stops the sound and cancels the
// recognition.
void Dictation::Abandon() {
  if (engine_) engine_->Stop();
  if (task_) task_->Cancel();
}

void Dictation::interrupted() { finishDictation("", nullptr); }

// text is taken by value because callers pass transcript_, which is cleared below before text is
// used.
void Dictation::finishDictation(std::string text, const char* failure) {
  if (!pending_) return;
  // pending_ is emptied before the teardown, so a second ending, even one set off by the calls
  // below, returns at the test above.
  Reply reply = std::move(*pending_);
  pending_.reset();
  platform_->StopObservingBackground();
  if (engine_) {
    engine_->Stop();
    engine_->RemoveTap();
    engine_->DeactivateSession();
  }
  engine_.reset();
  request_.reset();
  if (task_) task_->Cancel();
  task_.reset();
  if (alert_) alert_->Dismiss();
  alert_.reset();
  transcript_.clear();
  // The reply comes last, when all state is reset, so it may start a new dictation.
  if (failure != nullptr) return reply(Error::New(failure));
  reply("{\"text\":" + json::Quote(text) + "}");
}

}  // namespace norvel::shell

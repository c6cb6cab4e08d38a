// Dictation for the composer: the device plugin's "dictate" listens to the
// microphone while an alert shows the words recognised so far, and answers
// the recognised text when the user taps the finish button, the recogniser
// gives its final result or recognition ends with an error. Cancelling, or
// the app going to the background, answers an empty text. One dictation runs
// at a time; callbacks of an earlier one change nothing.
//
// The microphone, the recogniser, the alert and the main queue are the
// platform's; they reach the dictation through DictationPlatform (see
// dictation_linux.h for the desktop's).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands.h"

namespace norvel::shell {

// Captured sound: 16-bit samples, channels interleaved.
struct AudioBuffer {
  std::vector<int16_t> samples;
};

// The microphone.
class AudioEngine {
 public:
  struct Format {
    double sampleRate = 0;
    uint32_t channels = 0;
  };
  virtual ~AudioEngine() = default;
  // The input's format; a rate of 0 or no channels when there is no input.
  virtual Format InputFormat() = 0;
  // Prepares the input for recording.
  virtual Error ActivateSession() = 0;
  // The tap runs on the audio thread for every captured buffer.
  virtual void InstallTap(std::function<void(const AudioBuffer&)> tap) = 0;
  virtual Error Start() = 0;
  virtual void Stop() = 0;
  virtual void RemoveTap() = 0;
  virtual void DeactivateSession() = 0;
};

// What the microphone feeds the recogniser; identifies one dictation.
class RecognitionRequest {
 public:
  explicit RecognitionRequest(AudioEngine::Format format) : format_(format) {}
  // From the audio thread.
  void Append(const AudioBuffer& buffer);
  void EndAudio();

  bool reportPartialResults = false;
  AudioEngine::Format Format() const { return format_; }
  // Waits until more audio than `have` samples exists or the audio ended;
  // copies the samples from `have` on. False when the audio has ended and
  // nothing is left.
  bool WaitForAudio(size_t have, std::vector<int16_t>* more, std::chrono::milliseconds wait);
  bool Ended() const;
  // Wakes WaitForAudio (a cancelled recognition).
  void Wake();

 private:
  const AudioEngine::Format format_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int16_t> samples_;
  bool ended_ = false;
  uint64_t wakes_ = 0;
};

struct RecognitionResult {
  std::string text;  // the best transcription so far
  bool final = false;
};

class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  virtual void Cancel() = 0;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  virtual bool Available() = 0;
  // The handler gets each (result, error) pair, on any thread.
  using Handler = std::function<void(std::optional<RecognitionResult>, Error)>;
  virtual std::shared_ptr<RecognitionTask> Start(std::shared_ptr<RecognitionRequest> request,
                                                 Handler handler) = 0;
};

struct AlertTexts {
  std::string title, message, cancel, done;
};

// An alert on screen.
class AlertHandle {
 public:
  virtual ~AlertHandle() = default;
  virtual void SetMessage(const std::string& message) = 0;
  virtual void Dismiss() = 0;
};

// The decoded "dictate" arguments. `role` is the transcription model the
// page's settings name ({"providerId", "model"}), which the desktop's
// recogniser uses.
struct DictationArgs {
  std::optional<std::string> locale;
  int64_t providerId = 0;
  std::string model;
};

class DictationPlatform {
 public:
  virtual ~DictationPlatform() = default;
  // The main queue: runs fn there later, in order.
  virtual void RunOnMain(std::function<void()> fn) = 0;
  virtual void RunOnMainAfter(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // The device's locale identifier ("zh-CN", "en-US").
  virtual std::string CurrentLocale() = 0;
  // Each answer may come on any thread.
  virtual void RequestMicrophonePermission(std::function<void(bool granted)> answer) = 0;
  virtual void RequestRecognitionAuthorization(std::function<void(bool authorized)> answer) = 0;
  // A recogniser for the locale, or null when there is none.
  virtual std::shared_ptr<Recognizer> MakeRecognizer(const std::string& locale,
                                                     const DictationArgs& args) = 0;
  // A window shows the app's view, and the app is in the foreground.
  virtual bool ViewInWindow() = 0;
  virtual bool AppActive() = 0;
  virtual std::unique_ptr<AudioEngine> MakeEngine() = 0;
  // Presents the alert (cancel button first); the actions run on the main
  // queue, and never after the alert was dismissed.
  virtual std::shared_ptr<AlertHandle> PresentAlert(const AlertTexts& texts,
                                                    std::function<void()> onCancel,
                                                    std::function<void()> onDone) = 0;
  // The app went to the background (one observer at a time).
  virtual void ObserveBackground(std::function<void()> handler) = 0;
  virtual void StopObservingBackground() = 0;
};

// The fixed rejection texts.
inline constexpr const char* kDictationBusy = "语音输入进行中";
inline constexpr const char* kNoMicrophonePermission = "未获得麦克风权限，可在系统设置中允许";
inline constexpr const char* kNoRecognitionPermission = "未获得语音识别权限";
inline constexpr const char* kRecognitionUnavailable = "语音识别当前不可用";
inline constexpr const char* kMicrophoneUnavailable = "麦克风不可用";
inline constexpr const char* kMicrophoneFailed = "无法启动麦克风";
inline constexpr const char* kNothingRecognized = "未能识别语音，请重试";

// The state of dictation; every member runs on the platform's main queue
// except Dictate, which moves there first.
class Dictation {
 public:
  explicit Dictation(std::unique_ptr<DictationPlatform> platform);

  void Dictate(std::string_view argsJSON, Reply reply);
  // Stops the microphone and the recognition of a dictation still running,
  // answering nothing; for the end of the process, once the main queue has
  // stopped.
  void Abandon();

  // How long the finish button waits for the final result.
  static constexpr std::chrono::milliseconds kFinishWait{2000};

 private:
  void startRecognition(const std::string& locale, const DictationArgs& args);
  void onRecognition(const std::shared_ptr<RecognitionRequest>& request,
                     const std::shared_ptr<AlertHandle>& alert,
                     const std::optional<RecognitionResult>& result, const Error& error);
  void stopListening(const std::shared_ptr<RecognitionRequest>& request);
  void interrupted();
  void finishDictation(std::string text, const char* failure);

  std::unique_ptr<DictationPlatform> platform_;
  // Main queue only.
  std::optional<Reply> pending_;
  std::shared_ptr<AlertHandle> alert_;
  std::unique_ptr<AudioEngine> engine_;
  std::shared_ptr<RecognitionTask> task_;
  std::shared_ptr<RecognitionRequest> request_;
  std::string transcript_;
};

// Decodes the arguments; none when they cannot be decoded.
std::optional<DictationArgs> DecodeDictationArgs(std::string_view argsJSON);

}  // namespace norvel::shell

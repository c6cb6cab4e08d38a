// Dictation on the desktop. There is no speech recogniser of the system
// here: the microphone is the default ALSA capture device (the sound
// server's, on desktops that run one), and the words come from the user's
// transcription model through the kernel's "audio/transcribe". The recording
// is cut at pauses into pieces of a few seconds that are transcribed one
// after another, so the words so far show while the user speaks and the
// finish button has only the last piece left to wait for. The alert is drawn
// by the page.
#pragma once

#include <memory>
#include <string>

#include "base/task.h"
#include "dictation.h"
#include "system_ui.h"

namespace norvel::shell {

// The microphone of an ALSA capture device ("default" unless tests name
// another), read as 16 kHz mono.
std::unique_ptr<AudioEngine> MakeAlsaEngine(std::string device = "default");

// Transcribes through the running kernel with the role's model.
std::shared_ptr<Recognizer> MakeKernelRecognizer(int64_t providerId, std::string model,
                                                 TaskGroup* tasks);

// The desktop's platform on the host's system interface. Tasks it starts
// are joined by `tasks`, which must outlive their work.
std::unique_ptr<DictationPlatform> MakeDesktopDictation(SystemUI* ui, TaskGroup* tasks);

// How the recogniser cuts a recording: the start of the next piece after
// `start`, or 0 while the piece should grow. Exposed for tests.
size_t NextCut(const std::vector<int16_t>& samples, size_t start, double sampleRate);
// Joins transcribed pieces: a space between words, nothing between
// characters of scripts written without spaces.
std::string JoinPieces(const std::string& a, const std::string& b);
// A 16-bit mono PCM WAV file of the samples.
std::string EncodeWAV(const std::vector<int16_t>& samples, uint32_t sampleRate);

}  // namespace norvel::shell
